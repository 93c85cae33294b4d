/*
 * Keeps two pieces of process state, the cross-platform answer and a list of owned administrator
 * names, next to the call that releases the library's caches. isMasterCrossPlatform asks for the
 * master's name and then both host types, and stores its answer only when every query succeeded.
 * loadClusterAdmins_ replaces the list with copies of what the admin source returned, and
 * isClusterAdmin_ only searches that list, so it sees nothing until a load has run.
 */
#include "base/conf/base_library.h"

#include <strings.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/auth/identity.h"
#include "base/auth/yauth.h"
#include "base/conf/task_list.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_query.h"
#include "base/names/hostcache.h"
#include "base/names/hostent_cache.h"
#include "base/net/channel.h"

namespace {

// -1 until both host types have been had, then 0 or 1.
int32_t crossPlatform = -1;

// Owned copies of the administrators' names.
std::vector<char *> clusterAdmins;

void clearAdmins() {
    // Each name is freed before the vector is emptied, so the vector never holds a freed pointer.
    for (char *name : clusterAdmins) free(name);
    clusterAdmins.clear();
}

bool isNtType(const char *type) {
    // Only the first two characters are compared, ignoring case: "nt" and "NTx86" match, "N" and
    // an empty type do not.
    return strncasecmp(type, "NT", 2) == 0;
}

// The host type of host (null: this host) as an owned text; false (logged) when the ldm does
// not tell it.
bool hostType(const char *fn, const char *host, std::string *type) {
    const char *answer = qm_gethosttype(host);
    if (!answer) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "qm_gethosttype", qm_errtext());
        return false;
    }
    // The answer lies in a buffer that the next query overwrites.
    *type = answer;
    return true;
}

}  // namespace

int isMasterCrossPlatform() {
    static const char fn[] = "isMasterCrossPlatform()";
    // Once a value is stored, no further ldm queries are made.
    if (crossPlatform >= 0) return crossPlatform;
    const char *master = qm_getmastername();
    if (!master) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "qm_getmastername", qm_errtext());
        return 0;
    }
    // The name is copied so that it stays usable while the two host-type queries run.
    std::string masterName = master;
    std::string masterType, localType;
    // Either failure returns 0 without storing it, so the next call asks again.
    if (!hostType(fn, masterName.c_str(), &masterType) || !hostType(fn, nullptr, &localType))
        return 0;
    // Master "NTX86" with local "LINUX" gives 1; two NT hosts or two non-NT hosts give 0.
    crossPlatform = isNtType(masterType.c_str()) != isNtType(localType.c_str()) ? 1 : 0;
    return crossPlatform;
}

int loadClusterAdmins_() {
    const char *cluster = qmtAdminSourceDefault_.clusterName();
    if (!cluster) return -1;
    int nAdmins = 0;
    char **admins = nullptr;
    const char *manager = nullptr;
    // The old list is cleared only after the source answered, so a failed query keeps it.
    if (qmtAdminSourceDefault_.clusterAdmins(cluster, &nAdmins, &admins, &manager) < 0) return -1;
    clearAdmins();
    for (int i = 0; i < nAdmins; ++i) {
        // A null name is handled like a failed copy and empties the whole list.
        char *copy = admins[i] ? strdup(admins[i]) : nullptr;
        if (!copy) {
            // A list with names missing would refuse administrators silently.
            clearAdmins();
            break;
        }
        clusterAdmins.push_back(copy);
    }
    return 0;
}

int isClusterAdmin_(const char *user) {
    if (!user) return 0;
    // Domains are stripped only when the QMT_USER_DOMAIN parameter has a value.
    const bool domains = genParams_[QMT_USER_DOMAIN].value != nullptr;
    const char *wanted = domains ? stripDomainName_(user) : user;
    for (const char *admin : clusterAdmins) {
        const char *name = domains ? stripDomainName_(admin) : admin;
        // With domains on, "DOM\alice" matches a stored "alice", and the reverse.
        if (strcmp(wanted, name) == 0) return 1;
    }
    return 0;
}

int freeBaseLibrary_() {
    freeHostNSCache();
    chanTableFree_();
    ns_freeCache_();
    freeInfoBufs_();
    freeScanBuffers_();
    freeConfPaths_();
    freeTaskTables_();
    ns_freeHostsDir_();
    freeLdmHostList_();
    freePlaceReply_();
    return 0;
}
