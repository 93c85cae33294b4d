// Least bodies: no ldm is asked yet, so the table stays empty and the start
// never waits for one.
#include "zorkd/hosts/hosttable.h"

int qmtinit() {
    return 0;
}

int updHostControlBlock() {
    return 0;
}
