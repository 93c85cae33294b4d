// The services of the layers above base/core that the configuration environment and the base log
// writer call through the table base/core declares.
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>

#include "base/auth/identity.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_log.h"
#include "base/ldm/ldm_conf.h"
#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "base/net/startup.h"

namespace {

// An unparsable list fails with -1 and keeps the current preferred list. A parse that yields no
// list also keeps it. Only a new list replaces the old one, and the old one is freed.
int setPreferredIPMasks(const char *masks) {
    ipMaskList *list = nullptr;
    if (parseIPMaskList_(masks, &list) < 0) return -1;
    if (list) {
        if (tavPreferredIPMaskList) freeIPMaskList_(tavPreferredIPMaskList);
        tavPreferredIPMaskList = list;
    }
    return 0;
}

void hostCacheLogFunc_(int level, const char *text) {
    if (text) qm_log(level, "%s", text);
}

// The whole path must fit the buffer and stat must succeed; any entry named hosts counts, a
// directory included.
bool hostsFileIn(const char *dir) {
    char path[4096];
    int n = snprintf(path, sizeof path, "%s%s%s", dir, "/", "hosts");
    struct stat st;
    return n > 0 && static_cast<size_t>(n) < sizeof path && stat(path, &st) == 0;
}

// Hosts come from QMT_CONFDIR unless tav is enabled and TAV_CONFDIR holds a hosts file. The IPv6
// preference goes in only when IPv6 is enabled, else null. Returns the strip-domains setting as
// the host cache reports it after taking the parameters.
char *configureHostCache() {
    hostCacheParams params{};
    const char *tavConfDir = genParams_[TAV_CONFDIR].value;
    params.hostsDir = genParams_[QMT_CONFDIR].value;
    if (tavEnabled) {
        if (tavConfDir && *tavConfDir && hostsFileIn(tavConfDir))
            params.hostsDir = tavConfDir;
        else
            qm_log(LOG_NOTICE,
                   "initenv_: could not find a hosts file in TAV_CONFDIR, using QMT_CONFDIR.");
    }
    params.positiveTtl = genParams_[TAV_HOST_CACHE_PTTL].value;
    params.negativeTtl = genParams_[TAV_HOST_CACHE_NTTL].value;
    params.cacheDisable = genParams_[TAV_HOST_CACHE_DISABLE].value;
    params.dhcpEnv = genParams_[TAV_DHCP_ENV].value;
    params.stripDomains = genParams_[TAV_STRIP_DOMAIN].value;
    params.preferIPv6 = ipv6Enabled_() ? genParams_[TAV_DUALSTACK_PREFER_IPV6].value : nullptr;
    params.preferredIPMask = genParams_[TAV_PREFERRED_IP_MASK].value;
    params.logFunc = hostCacheLogFunc_;
    params.logFlags = logclass;
    ns_setParams_(&params);
    return ns_getStripDomains_();
}

const char *localHostName() {
    return qm_getmyhostname2();
}

struct passwd *lookupUser(const char *clusterName) {
    return getpwqmtuser_(stripDomainName_(clusterName));
}

// Returns 0 without reading when fetching from the ldm is not wanted or no server hosts are set.
// The ldm configuration log is opened only when a read follows.
int fetchMasterConf(confParam *table, confParam *appTable, const char *confDir) {
    // Whether it is wanted is asked first: it brings TAV_GET_CONF into step.
    if (!getConfFromLdmWanted_() || !genParams_[QMT_SERVER_HOSTS].value) return 0;
    openLdmConfLog_();
    return readldmconfenv(table, appTable, confDir);
}

}  // namespace

// Filled by position, so these seven entries must follow the member order of qmEnvServices.
const qmEnvServices qmEnvServices_ = {
    libStartup_,   setPreferredIPMasks, setIPv6Support_, configureHostCache,
    localHostName, lookupUser,          fetchMasterConf,
};
