// Least body until the slot allocator is built: nothing is booked.
#include "zorkd/sched/allocator.h"

const AllocTotals *allocate2(ConsumerNode *, int, int) {
    static AllocTotals none{};
    none = AllocTotals{};
    return &none;
}
