// Least bodies until reclaim notices are built: nothing is outstanding.
#include "zorkd/sched/enforce.h"

int getBackRecalled(Allocation *, HostAcct *, int) {
    return 0;
}

int reclaimRemain4Exclusive(Allocation *, const char *) {
    return 0;
}
