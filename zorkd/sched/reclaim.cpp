// Least bodies until reclaim is built: nothing is taken back.
#include "zorkd/sched/reclaim.h"

int reclaimlent(ConsumerTree *, int) {
    return 0;
}

int reclaimshares(ConsumerTree *, int) {
    return 0;
}

int reclaimshares2(ConsumerTree *) {
    return 0;
}

int reclaimSharesByDynamicPlan(ConsumerTree *, int, int) {
    return 0;
}

int reclaimBaseSharesByDynamicPlan(ConsumerTree *, int, int) {
    return 0;
}
