// The least the spine needs of the parameter load: the keys it uses, with
// their defaults and checks. The full table of keys, get-conf and the check
// of execution users come with the kernel-parameter work.
#include "zorkd/frame/params.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/secopts.h"
#include "base/names/hostcache.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/events.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"

ZorkdRecord *zkd = nullptr;

namespace {

const char fname[] = "initparams";

enum {
    DEFAULT_SYSTEM_TIMER = 1000,
    DEFAULT_RESOURCE_UPDATE = 60,
    DEFAULT_CHUNK_SIZE = 100,
    DEFAULT_MAX_CONN = 15360,
};

confParam params[] = {
    {"TAV_MASTER_LIST", nullptr},
    {"TAV_KD_PORT", nullptr},
    {"TAV_KD_DEBUG", nullptr},
    {"TAV_SYSTEM_TIMER", nullptr},
    {"TAV_DISTRIBUTION_INTERVAL", nullptr},
    {"TAV_WORKDIR", nullptr},
    {"TAV_LOGDIR", nullptr},
    {"TAV_TMPDIR", nullptr},
    {"TAV_LOG_MASK", nullptr},
    {"TAV_DEBUG_KD", nullptr},
    {"TAV_TIME_KD", nullptr},
    {"TAV_LIBDIR", nullptr},
    {"TAV_SEC_PLUGIN", nullptr},
    {"TAV_SEC_CONF", nullptr},
    {"TAV_RESOURCE_UPDATE_INTERVAL", nullptr},
    {"TAV_EVENT_PLUGIN", nullptr},
    {"TAV_EVENT_MASK", nullptr},
    {"TAV_TRANSPORT_SECURITY", nullptr},
    {"TAV_KD_TS_PORT", nullptr},
    {"TAV_KD_TS_PARAMS", nullptr},
    {"TAV_DEFAULT_TS_PARAMS", nullptr},
    {"TAV_MEM_PROFILE", nullptr},
    {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
    {"TAV_AUDIT_LOG", nullptr},
    {"TAV_AUDIT_LOGDIR", nullptr},
    {"TAV_CONFDIR", nullptr},
    {"TAV_PERF_LOG_INTERVAL", nullptr},
    {"TAV_ENABLE_CHAN_KEEPALIVE", nullptr},
    {"TAV_MAX_CONN", nullptr},
    {"TAV_MAX_CHUNK_SIZE", nullptr},
    {"TAV_AUTH_PLUGIN", nullptr},
    {"TAV_AUTH_ZORKD_PRINCIPAL", nullptr},
    {"TAV_AUTH_RXM_PRINCIPAL", nullptr},
    {"TAV_AUTH_CONF", nullptr},
    {"TAV_KEEP_EVENTFILE", nullptr},
    {"TAV_ENABLE_FSYNC", nullptr},
    {nullptr, nullptr},
};

const char *value(const char *key) {
    for (confParam *p = params; p->name; p++)
        if (strcmp(p->name, key) == 0) return p->value;
    return nullptr;
}

char *copyOf(const char *key) {
    const char *v = value(key);
    return v ? strdup(v) : nullptr;
}

bool ySwitch(const char *key) {
    const char *v = value(key);
    return v && strcasecmp(v, "y") == 0;
}

// A port from its key, or from the services database when the key is absent.
int readPort(const char *key, const char *service, int *port) {
    if (const char *v = value(key)) {
        *port = atoi(v);
        return validPort(fname, *port, key) ? 0 : -1;
    }
    zor_syslog(LOG_INFO, "%s: %s is not defined, attempting to get port by service name", fname,
               key);
    struct servent *se = getservbyname(service, "tcp");
    if (!se) {
        zor_syslog(LOG_ERR, "%s: %s not defined and %s/tcp service not registered", fname, key,
                   service);
        return -1;
    }
    *port = ntohs(static_cast<uint16_t>(se->s_port));
    zor_syslog(LOG_INFO, "%s: use registered %d as %s port", fname, *port, service);
    return 0;
}

// Steps 1 to 7 of the load: the file, the directories and the real log.
int readFileAndOpenLog(const char *envDir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/tav.conf", envDir);
    checkPath(fname, path, 0, 1);
    char *baseWorkDir = nullptr;
    char *ldmPort = nullptr;
    if (readBaseEnv(envDir, &baseWorkDir, &ldmPort) < 0) {
        zor_syslog(LOG_ERR, "%s: initenv_() failed", fname);
        return -1;
    }
    free(ldmPort);
    zor_errno = 0;
    zor_readconf(path, params);
    int readError = zor_errno;
    if (baseWorkDir) {
        for (confParam *p = params; p->name; p++) {
            if (strcmp(p->name, "TAV_WORKDIR") != 0) continue;
            free(p->value);
            p->value = baseWorkDir;
            baseWorkDir = nullptr;
        }
    }
    free(baseWorkDir);

    const char *confDir = value("TAV_CONFDIR");
    zkd->confDir = strdup(confDir ? confDir : envDir);
    confCheckLog("%s: Using TAV configuration directory %s", fname, zkd->confDir);
    if (!checkPath(fname, zkd->confDir, 1, 1)) return -1;

    if (const char *logDir = value("TAV_LOGDIR")) {
        zkd->logDir = strdup(logDir);
        confCheckLog("%s: TAV log directory: %s (TAV_LOGDIR)", fname, zkd->logDir);
    } else {
        zkd->logDir = zor_tmpdir(value("TAV_TMPDIR"));
        confCheckLog("%s: TAV log directory: %s (TAV_TMPDIR)", fname, zkd->logDir);
    }
    checkFreeDiskSpace(zkd->logDir, 2048);
    const char *mask = checkConfiguration      ? "LOG_INFO"
                       : value("TAV_LOG_MASK") ? value("TAV_LOG_MASK")
                       : zkd->debug >= 1       ? "LOG_DEBUG"
                                               : "LOG_WARNING";
    zkd->logMask = strdup(mask);
    zor_closelog();
    zor_openlog_daemon("zorkd", zkd->logDir, zkd->debug > 1, zkd->logMask);
    if (const char *classes = value("TAV_DEBUG_KD")) zor_setlogclass(classes);
    zor_syslog(LOG_INFO, "%s: zorkd version 1.0", fname);
    if (const char *maskError = ns_getIPMaskError_()) zor_syslog(LOG_ERR, "%s", maskError);
    if (readError)
        zor_syslog(LOG_WARNING,
                   "%s: Error reading TAV parameters from tav.conf and environment variables (%s)",
                   fname, zor_strerror(readError));
    return 0;
}

int readTransportSecurity() {
    const char *ts = value("TAV_TRANSPORT_SECURITY");
    if (!ts) return 0;
    if (strcmp(ts, "SSL") != 0) {
        zor_syslog(LOG_ERR, "%s: unrecognized value <%s> for TAV_TRANSPORT_SECURITY", fname, ts);
        return -1;
    }
    zkd->transportSecurity = 1;
    confCheckLog("%s: TAV transport security: %s (TAV_TRANSPORT_SECURITY)", fname, ts);
    const char *port = value("TAV_KD_TS_PORT");
    zkd->tsPort = port ? atoi(port) : 0;
    if (!validPort(fname, zkd->tsPort, "TAV_KD_TS_PORT")) return -1;
    // Both strings are checked when set; the kernel's own wins.
    struct {
        const char *key;
        const char *message;
    } const strings[] = {
        {"TAV_KD_TS_PARAMS", "%s: TAV_KD_TS_PARAMS setting is invalid"},
        {"TAV_DEFAULT_TS_PARAMS", "%s: TAV_DEFAULT_TS_PARAMS is invalid"},
    };
    for (const auto &s : strings) {
        const char *v = value(s.key);
        if (!v) continue;
        if (getOptionValue_(v, &SSLMeta, nullptr, nullptr, 0) < 0) {
            zor_syslog(LOG_ERR, s.message, fname);
            checkSettingMsg(fname, s.key);
            return -1;
        }
        if (!zkd->tsParams) zkd->tsParams = strdup(v);
        confCheckLog("%s: %s: %s", fname, s.key, v);
    }
    return 0;
}

// A count that must be positive, else its default, logged at `level` with
// `message` (the name, the value as written, the default).
int positiveOr(const char *key, int fallback, int level, const char *message) {
    const char *v = value(key);
    if (!v) return fallback;
    int n = atoi(v);
    if (n >= 1) return n;
    zor_syslog(level, message, fname, v, fallback);
    return fallback;
}

}  // namespace

int initparams(const char *envDir) {
    if (readFileAndOpenLog(envDir) < 0) return -1;
    zkd->chanAuthState = 1;
    if ((zkd->authPlugin = copyOf("TAV_AUTH_PLUGIN"))) {
        zkd->zorkdPrincipal = copyOf("TAV_AUTH_ZORKD_PRINCIPAL");
        if (!zkd->zorkdPrincipal) zkd->zorkdPrincipal = strdup("zorkd/clustername");
        zkd->rxmPrincipal = copyOf("TAV_AUTH_RXM_PRINCIPAL");
        if (!zkd->rxmPrincipal) zkd->rxmPrincipal = strdup("rxm/clustername");
        zkd->authConf = copyOf("TAV_AUTH_CONF");
    }

    const char *master = value("TAV_MASTER_LIST");
    if (!master || !*master) {
        zor_syslog(LOG_ERR, "%s: TAV_MASTER_LIST is not defined or defined as blank string", fname);
        return -1;
    }
    zkd->masterList = strdup(master);
    zkd->logClass = copyOf("TAV_DEBUG_KD");
    if (const char *t = value("TAV_TIME_KD")) zkd->timingLevel = atoi(t) < 0 ? 0 : atoi(t);
    zor_settiminglevel(zkd->timingLevel);

    if (const char *v = value("TAV_MAX_CONN")) {
        int n = atoi(v);
        if (n >= 1024 && n <= 60000) {
            ChanMaxConn = n;
        } else {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_MAX_CONN is invalid (%d), correct range is between 1024 and 60000, "
                       "using default value %d.  Check setting in tav.conf",
                       fname, n, DEFAULT_MAX_CONN);
        }
    }
    if (readPort("TAV_KD_PORT", "zorkd", &zkd->port) < 0) return -1;
    if (zkd->debug < 1) {
        if (const char *v = value("TAV_KD_DEBUG")) {
            zkd->debug = atoi(v);
            if (zkd->debug < 0) {
                zor_syslog(LOG_INFO, "%s: TAV_KD_DEBUG (%s) is negative value, ignore it", fname,
                           v);
                zkd->debug = 0;
            }
        }
    }

    zkd->workDir = copyOf("TAV_WORKDIR");
    if (!zkd->workDir) {
        zor_syslog(LOG_ERR, "%s: TAV_WORKDIR is not defined; unable to proceed", fname);
        checkSettingMsg(fname, "TAV_WORKDIR");
        return -1;
    }
    zkd->systemTimer =
        positiveOr("TAV_SYSTEM_TIMER", DEFAULT_SYSTEM_TIMER, LOG_WARNING,
                   "%s: TAV_SYSTEM_TIMER (%s) is negative value, using default value %d");
    if (const char *v = value("TAV_DISTRIBUTION_INTERVAL")) {
        zkd->distributionInterval = atoi(v);
        if (zkd->distributionInterval < 0) {
            zor_syslog(
                LOG_WARNING,
                "%s: TAV_DISTRIBUTION_INTERVAL (%s) is negative value, using default value %d",
                fname, v, 0);
            zkd->distributionInterval = 0;
        }
    }

    zkd->keepEventFile = ySwitch("TAV_KEEP_EVENTFILE");
    zkd->libDir = copyOf("TAV_LIBDIR");
    if (!zkd->libDir) {
        zor_syslog(LOG_ERR, "%s: Error: TAV_LIBDIR not defined; unable to proceed", fname);
        checkSettingMsg(fname, "TAV_LIBDIR");
        return -1;
    }
    zkd->secPlugin = copyOf("TAV_SEC_PLUGIN");
    zkd->secConf = copyOf("TAV_SEC_CONF");
    zkd->resourceUpdateInterval =
        positiveOr("TAV_RESOURCE_UPDATE_INTERVAL", DEFAULT_RESOURCE_UPDATE, LOG_ERR,
                   "%s: invalid %s TAV_RESOURCE_UPDATE_INTERVAL specified, reset to %d seconds");
    zkd->startTavsc = 1;
    zkd->eventPlugin = value("TAV_EVENT_PLUGIN");
    zkd->eventMask = value("TAV_EVENT_MASK");
    zkd->tsListenSock = -1;
    if (readTransportSecurity() < 0) return -1;
    zkd->memProfile = value("TAV_MEM_PROFILE") != nullptr;
    const char *ipv6 = value("TAV_ENABLE_SUPPORT_IPV6");
    zkd->ipv6 = ipv6 && (ipv6[0] == 'y' || ipv6[0] == 'Y');
    zkd->auditDir = value("TAV_AUDIT_LOGDIR");
    zkd->auditLog = ySwitch("TAV_AUDIT_LOG");
    zkd->enableFsync = ySwitch("TAV_ENABLE_FSYNC");
    zkd->passwordCipher = 1;
    if (const char *v = value("TAV_PERF_LOG_INTERVAL")) {
        zkd->perfLogInterval = atoi(v);
        if (zkd->perfLogInterval < 0) {
            zor_syslog(LOG_ERR,
                       "%s: invalid %s TAV_PERF_LOG_INTERVAL specified, reset to 0 seconds", fname,
                       v);
            zkd->perfLogInterval = 0;
        }
    }
    zkd->chanKeepAlive = ySwitch("TAV_ENABLE_CHAN_KEEPALIVE");
    // A chunk size below 1 would never let a chunk finish.
    zkd->maxChunkSize =
        positiveOr("TAV_MAX_CHUNK_SIZE", DEFAULT_CHUNK_SIZE, LOG_WARNING,
                   "%s: TAV_MAX_CHUNK_SIZE (%s) is not a positive value, using default value %d");
    return 0;
}

int syncmodules() {
    zor_syslog(LOG_DEBUG, "%s: Entering ...", "syncmodules");
    if (zorkdHooks.populateHostGroups) zorkdHooks.populateHostGroups();
    if (zorkdHooks.syncpolicyforest) zorkdHooks.syncpolicyforest();
    return 0;
}

namespace {

// One module of the chain: an empty hook succeeds.
int runModule(int (*module)(const char *), const char *path) {
    return module ? module(path) : 0;
}

int readConsumerTrees(const char *cname) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ConsumerTrees.xml", zkd->confDir);
    if (!checkPath(cname, path, 0, 1)) return -1;
    if (runModule(zorkdHooks.xmlpolicyinit, path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read consumer tree configuration from file %s", cname,
                   path);
        return -1;
    }
    if (runModule(zorkdHooks.policyparaminit, path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read distribution policy parameters from file %s", cname,
                   path);
        return -1;
    }
    if (runModule(zorkdHooks.clusadmininit, path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read cluster administrator", cname);
        return -1;
    }
    if (runModule(zorkdHooks.hierarchyinit, path) < 0) {
        zor_syslog(LOG_ERR,
                   "%s: failed to initialize consumer hierarchy configuration from file %s", cname,
                   path);
        return -1;
    }
    if (zkd->simplifiedWem) runModule(zorkdHooks.xmlcheckexecutionuser, path);
    return 0;
}

int readResourceGroups(const char *cname) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ResourceGroups.xml", zkd->confDir);
    if (!checkPath(cname, path, 0, 1)) return -1;
    if (runModule(zorkdHooks.xmlresgroupinit, path) < 0) {
        zor_syslog(LOG_ERR, "%s: no resource groups or configuration error", cname);
        return -1;
    }
    return 0;
}

}  // namespace

int confinit(const char *envDir) {
    static const char cname[] = "confinit";
    if (!checkPath(cname, envDir, 1, 1)) return -1;
    if (initparams(envDir) < 0) {
        zor_syslog(LOG_ERR, "%s: Failed to initialize TAV configuration parameters.", cname);
        return -1;
    }
    if (!checkConfiguration) zor_syslog(LOG_INFO, "zorkd: starting...");
    if (eventinit(zkd->libDir, zkd->eventPlugin, zkd->eventMask) < 0)
        zor_syslog(LOG_ERR, "%s: failed to initialize event module", cname);
    ns_logIPv6Options();

    char path[4096];
    snprintf(path, sizeof path, "%s/passwd.tav", zkd->confDir);
    if (runModule(zorkdHooks.pass_load, path) < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize password file", cname);
        return -1;
    }
    if (zorkdHooks.qmtinit && zorkdHooks.qmtinit() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize host control module", cname);
        return -1;
    }
    if (zorkdHooks.resreqinit) zorkdHooks.resreqinit();
    if (readConsumerTrees(cname) < 0 || readResourceGroups(cname) < 0) return -1;
    if (checkConfiguration) return 0;

    if (nioinit() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize network I/O module", cname);
        return -1;
    }
    makeCaches();
    syncmodules();
    auto orNull = [](const char *s) { return s ? s : "null"; };
    zor_syslog(LOG_INFO, "Cluster name: %s, master: %s, %d hosts", orNull(zkd->clusterName),
               orNull(zkd->masterName), zkd->numHosts);
    zor_syslog(LOG_INFO, "ZORKD is listening on port: %d", zkd->port);
    zor_syslog(LOG_INFO, "Debug level: %d", zkd->debug);
    zor_syslog(LOG_INFO, "System timer: %d ms", zkd->systemTimer);
    zor_syslog(LOG_INFO, "Work directory: %s", orNull(zkd->workDir));
    zor_syslog(LOG_INFO, "Resource update interval: %d seconds", zkd->resourceUpdateInterval);
    return 0;
}
