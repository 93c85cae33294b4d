// The ldm side of the administrator lookup of external authentication (base/auth/yauth.h).
#include <string>

#include "base/auth/yauth.h"
#include "base/ldm/ldm_query.h"
#include "base/ldm/ldm_records.h"

namespace {

const char *clusterName() {
    return qm_getclustername();
}

// The name is copied because the list takes non-const pointers. The admins and manager handed back
// point into the record qm_clusterinfo returns.
int clusterAdmins(const char *cluster, int *nAdmins, char ***admins, const char **manager) {
    std::string name(cluster);
    char *list[] = {name.data()};
    int count = 1;
    clusterInfo *info = qm_clusterinfo(nullptr, &count, list, 1, 0);
    if (!info || count < 1) return -1;
    *nAdmins = info->nAdmins;
    *admins = info->admins;
    *manager = info->managerName;
    return 0;
}

}  // namespace

// Gives both lookups to the authentication layer through its table.
const qmtAdminSource qmtAdminSourceDefault_ = {clusterName, clusterAdmins};
