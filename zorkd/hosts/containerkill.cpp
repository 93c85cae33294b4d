// Least body until containers run on hosts: there is nothing to kill.
#include "zorkd/hosts/containerkill.h"

int cm_killcontainerOnHAcct(HostAcct *, Allocation *) {
    return 0;
}
