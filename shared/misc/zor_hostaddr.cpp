#include "shared/misc/zor_hostaddr.h"

#include <cstdlib>

#include "base/names/hostcache.h"
#include "shared/misc/zor_confvalue.h"

namespace {
// Set once the cache has its settings; never redone, and not locked: the
// first lookup happens before a client starts its threads.
int paramsApplied = 0;
}  // namespace

void zor_sethostcacheparams(const hostCacheParams *params) {
    ns_setParamsMT(params);
    paramsApplied = 1;
}

struct addrinfo *zor_gethostaddrinfo(const char *name) {
    if (!paramsApplied) {
        char *hostsDir = zor_getconfvalue("TAV_CONFDIR", nullptr);
        char *ipMask = zor_getconfvalue("TAV_PREFERRED_IP_MASK", nullptr);
        hostCacheParams params{};
        params.hostsDir = hostsDir;
        params.preferredIPMask = ipMask;
        ns_setParamsMT(&params);
        free(hostsDir);
        free(ipMask);
        paramsApplied = 1;
    }
    return ns_getAddrinfoByNameMT(name);
}
