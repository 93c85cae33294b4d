// Least bodies: nothing is written or locked yet.
#include "zorkd/store/store.h"

int stat_init() {
    return 0;
}

int refreshlock() {
    return 0;
}

void unlinkLockFile() {}

int streamInit() {
    return 0;
}

void closeStream() {}

void allocation_datastream() {}

void allocation_snapshot() {}
