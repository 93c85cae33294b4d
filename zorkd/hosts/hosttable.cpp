// Least bodies: no ldm is asked yet, so the table stays empty and the start
// never waits for one.
#include "zorkd/hosts/hosttable.h"

hashtab_t *hcb = nullptr;
list_ *hostList = nullptr;
qmInfo *qmtinfo = nullptr;
SharedRes *sharedres_list = nullptr;
int nsharedres_list = 0;

int qmtinit() {
    return 0;
}

int updHostControlBlock() {
    return 0;
}
