// Least body until rebalance is built.
#include "zorkd/sched/rebalance.h"

int rebalance(ConsumerTree *) {
    return 0;
}
