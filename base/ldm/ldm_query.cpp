#include "base/ldm/ldm_query.h"

#include "base/core/qm_error.h"

// The call layer is not built yet: the ldm is reported as unreachable.
char *qm_getclustername() {
    qmerrno = QME_LDM_DOWN;
    return nullptr;
}

clusterInfo *qm_clusterinfo(char *, int *numClusters, char **, int, int) {
    if (numClusters) *numClusters = 0;
    qmerrno = QME_LDM_DOWN;
    return nullptr;
}
