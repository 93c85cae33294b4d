// Least body until borrowing is built: nothing is lent.
#include "zorkd/sched/borrowing.h"

int borrowandlend(ConsumerTree *, int) {
    return 0;
}
