// The kernel parameters: the table of tav.conf keys, the load of `zkd` with
// each key's default, check and message, the configuration chain and the
// request that returns the table as read.
#include "zorkd/frame/params.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <cstring>
#include <utility>

#include "base/core/secopts.h"
#include "base/names/hostcache.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/events.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/queries.h"
#include "zorkd/frame/zkd.h"

// Every reader here dereferences it without a test, so it must point to a record before
// `initparams` runs.
ZorkdRecord *zkd = nullptr;
// Holds the few switches that other parts read from here rather than from `zkd`.
ParamCopies paramCopies;

namespace {

// The function name that every log line of the load carries.
const char fname[] = "initparams";

// The units differ: the system timer is in milliseconds, the snapshot default in seconds and the
// data size in megabytes. The container event default is in kilobytes, and the connect and read
// time-outs are in seconds.
enum {
    DEFAULT_SYSTEM_TIMER = 1000,
    DEFAULT_RESOURCE_UPDATE = 60,
    DEFAULT_SNAPSHOT_INTERVAL = 3600,
    DEFAULT_CLEAN_PERIOD = 300,
    DEFAULT_MAX_CONTAINER_ID = 1000000,
    DEFAULT_DATA_MAXSIZE = 10,
    DEFAULT_CONTAINER_EVENT_MAXSIZE = 10240,  // KB
    DEFAULT_DISCIPLINE_TIMEOUT = 120,
    DEFAULT_RXM_CONN_TIMEOUT = 5,
    DEFAULT_KD_CONN_TIMEOUT = 5,   // the clients' connect time-out
    DEFAULT_KD_READ_TIMEOUT = 60,  // the clients' read time-out
    DEFAULT_PREFERENCE_LEVEL = 4,
    MAX_PREFERENCE_LEVEL = 99,
    DEFAULT_CHUNK_SIZE = 100,
    DEFAULT_MAX_CONN = 15360,
};

// The keys, in the order get-conf returns them.
confParam params[] = {
    {"TAV_MASTER_LIST", nullptr},
    {"TAV_KD_PORT", nullptr},
    {"TAV_KD_DEBUG", nullptr},
    {"TAV_SYSTEM_TIMER", nullptr},
    {"TAV_DISTRIBUTION_INTERVAL", nullptr},
    {"TAV_WORKDIR", nullptr},
    {"TAV_SNAPSHOT_INTERVAL", nullptr},
    {"TAV_KEEP_EVENTFILE", nullptr},
    {"TAV_CONTAINER_CLEANPERIOD", nullptr},
    {"TAV_MAX_CONTAINER_ID", nullptr},
    {"TAV_RXM_PORT", nullptr},
    {"TAV_RXM_IGNORE_RUNAWAY_CONTAINER", nullptr},
    {"TAV_LOGDIR", nullptr},
    {"TAV_LOG_MASK", nullptr},
    {"TAV_DEBUG_KD", nullptr},
    {"TAV_TIME_KD", nullptr},
    {"TAV_TMPDIR", nullptr},
    {"TAV_CLUSTER_ID", nullptr},
    {"TAV_SERVERDIR", nullptr},
    {"TAV_LIBDIR", nullptr},
    {"TAV_SEC_PLUGIN", nullptr},
    {"TAV_SEC_CONF", nullptr},
    {"TAV_RESOURCE_UPDATE_INTERVAL", nullptr},
    {"TAV_DISABLE_AUTOSTART", nullptr},
    {"TAV_LDM_PORT", nullptr},
    {"TAV_EVENT_PLUGIN", nullptr},
    {"TAV_EVENT_MASK", nullptr},
    {"TAV_DUP_SELF", nullptr},
    {"TAV_MEM_PROFILE", nullptr},
    {"TAV_SHARE_EXTRA_SLOTS", nullptr},
    {"TAV_PREFERRED_IP_MASK", nullptr},
    {"TAV_MAX_CONN", nullptr},
    {"TAV_DATA_ENABLE", nullptr},
    {"TAV_DATA_FILE", nullptr},
    {"TAV_DATA_MAXSIZE", nullptr},
    {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
    {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
    {"TAV_TRANSPORT_SECURITY", nullptr},
    {"TAV_KD_TS_PORT", nullptr},
    {"TAV_KD_TS_PARAMS", nullptr},
    {"TAV_DEFAULT_TS_PARAMS", nullptr},
    {"TAV_IGNORE_HOST_STATE", nullptr},
    {"TAV_RECLAIM_SHARE", nullptr},
    {"TAV_AUDIT_LOGDIR", nullptr},
    {"TAV_AUDIT_LOG", nullptr},
    {"TAV_CONFDIR", nullptr},
    {"TAV_DISCIPLINE_TIMEOUT", nullptr},
    {"TAV_ENABLE_FSYNC", nullptr},
    {"TAV_JOURNAL_MAX_SIZE", nullptr},
    {"TAV_JOURNAL_MAX_AGE", nullptr},
    {"TAV_LOGDIR_USE_WIN_REG", nullptr},
    {"TAV_PARENT_QUOTA", nullptr},
    {"TAV_SIMPLIFIED_WEM", nullptr},
    {"TAV_DISABLE_EXECPASSWD_SECURITY", nullptr},
    {"TAV_ENABLE_DYNAMIC_SHARES", nullptr},
    {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
    {"TAV_RECLAIM_FROM_SIBLINGS", nullptr},
    {"TAV_ENABLE_DYNAMIC_PLAN", nullptr},
    {"TAV_ADJUST_SHARE_TO_WORKLOAD", nullptr},
    {"TAV_ENABLE_BASE_QUOTA", nullptr},
    {"TAV_AUDIT_LOG_INHERIT_PERMISSION", nullptr},
    {"TAV_PERF_LOG_INTERVAL", nullptr},
    {"TAV_PERF_LOG_OPCODE", nullptr},
    {"TAV_ENABLE_CHAN_KEEPALIVE", nullptr},
    {"TAV_RXM_CONN_TIMEOUT", nullptr},
    {"TAV_KD_CONN_TIMEOUT", nullptr},
    {"TAV_KD_READ_TIMEOUT", nullptr},
    {"TAV_MINIMAL_RECLAIMLENT", nullptr},
    {"TAV_MINIMUM_SLOTS_ALERT", nullptr},
    {"TAV_RUSAGE_DYNAMIC_METRICS", nullptr},
    {"TAV_MAX_CHUNK_SIZE", nullptr},
    {"TAV_ENABLE_BORROW_ONLY_CONSUMER", nullptr},
    {"TAV_ENABLE_RG_PREFERENCE", nullptr},
    {"TAV_MAX_PREFERENCE_LEVEL", nullptr},
    {"TAV_AUTH_PLUGIN", nullptr},
    {"TAV_AUTH_ZORKD_PRINCIPAL", nullptr},
    {"TAV_AUTH_RXM_PRINCIPAL", nullptr},
    {"TAV_AUTH_CONF", nullptr},
    {"TAV_CONTAINER_EVENT_MAXSIZE", nullptr},
    {nullptr, nullptr},
};

// The base library's QMT_LDM_PORT, kept for virtual-cluster mode.
char *baseLdmPort = nullptr;

// A linear search of the table. It returns null for an unknown key and for a key without a value;
// the pointer belongs to the table and changes when the table is reloaded.
const char *value(const char *key) {
    for (confParam *p = params; p->name; p++)
        if (strcmp(p->name, key) == 0) return p->value;
    return nullptr;
}

// Gives the table entry itself, so a caller can replace its value; null for an unknown key.
confParam *slot(const char *key) {
    for (confParam *p = params; p->name; p++)
        if (strcmp(p->name, key) == 0) return p;
    return nullptr;
}

// A new copy of `text` into `*field` (null stays null); false when memory ran out.
bool copyText(char **field, const char *text) {
    // The old value is freed before copying, so after a failed copy the field is null rather than
    // stale.
    free(*field);
    *field = nullptr;
    if (!text) return true;
    *field = strdup(text);
    if (*field) return true;
    reportNoMemory(fname, "strdup() failed");
    return false;
}

bool copyKey(char **field, const char *key) {
    return copyText(field, value(key));
}

// A key that must be set: copied, else fatal with `message` and the pointer
// to its setting.
int requiredText(char **field, const char *key, const char *message) {
    // Returns -1 both when memory runs out and when the key is unset; only the unset case logs
    // `message` and points to the setting.
    if (!copyKey(field, key)) return -1;
    if (*field) return 0;
    zor_syslog(LOG_ERR, message, fname);
    checkSettingMsg(fname, key);
    return -1;
}

// Only the whole value "y" or "Y" turns the switch on; "yes" leaves it off.
bool ySwitch(const char *key) {
    const char *v = value(key);
    return v && strcasecmp(v, "y") == 0;
}

// Any value at all turns the switch on, even "n".
bool setSwitch(const char *key) {
    return value(key) != nullptr;
}

const char *orUndefined(const char *text) {
    return text ? text : "(undefined)";
}

// A count from its key: `*out` takes it when the key is set, else stays.
bool readInt(const char *key, int *out) {
    const char *v = value(key);
    if (!v) return false;
    *out = atoi(v);
    return true;
}

// A time-out in seconds from its key as milliseconds: the default when unset
// or not above 0 (logged).
int readSeconds(const char *key, int fallback) {
    // For example, "30" gives 30000 and "0" warns and gives 5000 with a fallback of 5. An unset
    // key also gives the fallback, and a very large value is capped at `INT_MAX`.
    int seconds = fallback;
    if (readInt(key, &seconds) && seconds <= 0) {
        zor_syslog(LOG_WARNING, "%s: %s (%s) is unsupported value, using default value %d",
                   fname, key, value(key), fallback);
        seconds = fallback;
    }
    long long ms = static_cast<long long>(seconds) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Seconds or hours scaled to a smaller unit, kept within an int.
int scaled(int n, int factor) {
    // For example, 2 hours gives 7200 seconds. 700000 times 3600 would be 2520000000, which is
    // above `INT_MAX` and so is capped.
    long long product = static_cast<long long>(n) * factor;
    return product > INT_MAX ? INT_MAX : static_cast<int>(product);
}

// The host cache's text is passed as an argument, not as the format, so a `%` in it is printed as
// it stands.
void logHostCache(int level, const char *text) {
    if (text) zor_syslog(level, "%s", text);
}

// A port from its key, or from the services database when the key is absent.
int readPort(const char *key, const char *service, const char *echo, int *port) {
    // A value in tav.conf wins and must pass `validPort`. Otherwise the port comes from the
    // services database, whose `s_port` is in network byte order and is converted with `ntohs`.
    if (const char *v = value(key)) {
        *port = atoi(v);
        if (!validPort(fname, *port, key)) return -1;
        confCheckLog(echo, fname, *port);
        return 0;
    }
    zor_syslog(LOG_INFO, "%s: %s is not defined, attempting to get port by service name", fname,
               key);
    struct servent *se = getservbyname(service, "tcp");
    if (!se) {
        zor_syslog(LOG_ERR, "%s: %s not defined and %s/tcp service not registered", fname, key,
                   service);
        checkSettingMsg(fname, key);
        return -1;
    }
    *port = ntohs(static_cast<uint16_t>(se->s_port));
    zor_syslog(LOG_INFO, "%s: use registered %d as %s port", fname, *port, service);
    return 0;
}

// Steps 1 to 7 of the load: the file, the directories and the real log.
int readFileAndOpenLog(const char *envDir) {
    // `snprintf` cuts a longer path at 4096 bytes.
    char path[4096];
    snprintf(path, sizeof path, "%s/tav.conf", envDir);
    checkPath(fname, path, 0, 1);
    char *baseWorkDir = nullptr;
    // Cleared on every load, so a port from an earlier load does not last into this one.
    free(baseLdmPort);
    baseLdmPort = nullptr;
    if (readBaseEnv(envDir, &baseWorkDir, &baseLdmPort) < 0) {
        zor_syslog(LOG_ERR, "%s: initenv_() failed", fname);
        return -1;
    }
    // On this path the base work directory is freed here; on the success path the table takes it
    // over.
    if (!baseTavEnabled()) {
        free(baseWorkDir);
        zor_syslog(LOG_ERR, "%s: The administrator has disabled TAV. You cannot run ZORKD.", fname);
        return -1;
    }
    ns_setLogFunc_(logHostCache);
    // The table is filled once per load; a slot that still held a value would
    // make the reader skip the file.
    zor_freeconf(params);
    // Cleared first, so `readError` reflects only this read.
    zor_errno = ZORE_OK;
    zor_readconf(path, params);
    int readError = zor_errno;
    // The base library's work directory overrides the TAV_WORKDIR read from tav.conf. The table
    // slot takes ownership of the string, so it is not freed here.
    if (baseWorkDir) {
        confParam *workDir = slot("TAV_WORKDIR");
        free(workDir->value);
        workDir->value = baseWorkDir;
    }

    // Without TAV_CONFDIR, the directory that holds tav.conf is used.
    const char *confDir = value("TAV_CONFDIR");
    if (!copyText(&zkd->confDir, confDir ? confDir : envDir)) return -1;
    confCheckLog("%s: Using TAV configuration directory %s", fname, zkd->confDir);
    if (!checkPath(fname, zkd->confDir, 1, 1)) return -1;

    if (const char *logDir = value("TAV_LOGDIR")) {
        if (!copyText(&zkd->logDir, logDir)) return -1;
        confCheckLog("%s: TAV log directory: %s (TAV_LOGDIR)", fname, zkd->logDir);
    } else {
        free(zkd->logDir);
        // Without TAV_LOGDIR, the log directory comes from `zor_tmpdir`, given TAV_TMPDIR.
        zkd->logDir = zor_tmpdir(value("TAV_TMPDIR"));
        confCheckLog("%s: TAV log directory: %s (TAV_TMPDIR)", fname, zkd->logDir);
    }
    checkFreeDiskSpace(zkd->logDir, 2048);
    // The mask is chosen in this order: a configuration check forces LOG_INFO; otherwise
    // TAV_LOG_MASK is used; otherwise LOG_DEBUG applies at debug level 1 or more, and LOG_WARNING
    // below that.
    const char *mask = zkdProcess.checkConfiguration ? "LOG_INFO"
                       : value("TAV_LOG_MASK")       ? value("TAV_LOG_MASK")
                       : zkd->debug >= 1             ? "LOG_DEBUG"
                                                     : "LOG_WARNING";
    if (!copyText(&zkd->logMask, mask)) return -1;
    // Lines logged before this go to the log that was open before; everything after goes to the
    // daemon log in `zkd->logDir`.
    zor_closelog();
    zor_openlog_daemon("zorkd", zkd->logDir, zkd->debug > 1, zkd->logMask);
    if (const char *classes = value("TAV_DEBUG_KD")) zor_setlogclass(classes);
    zor_syslog(LOG_INFO, "%s: zorkd version 1.0", fname);
    ns_setLogClass_((zorlogclass & 3) << 2);
    if (const char *maskError = ns_getIPMaskError_()) zor_syslog(LOG_ERR, "%s", maskError);
    // A read error is reported only now, once the real log is open.
    if (readError)
        zor_syslog(LOG_WARNING,
                   "%s: Error reading TAV parameters from tav.conf and environment variables (%s)",
                   fname, zor_strerror(readError));
    return 0;
}

int readAuthentication() {
    zkd->chanAuthState = 1;
    if (!copyKey(&zkd->authPlugin, "TAV_AUTH_PLUGIN")) return -1;
    // With no plugin the principals and the configuration path are left as they were, and the load
    // goes on.
    if (!zkd->authPlugin) {
        confCheckLog("%s: TAV authentication plugin: undefined.", fname);
        return 0;
    }
    confCheckLog("%s: TAV authentication plugin: %s", fname, zkd->authPlugin);
    const char *zorkdPrincipal = value("TAV_AUTH_ZORKD_PRINCIPAL");
    const char *rxmPrincipal = value("TAV_AUTH_RXM_PRINCIPAL");
    // Defaults are used for the principals, but the configuration path may stay null.
    if (!copyText(&zkd->zorkdPrincipal, zorkdPrincipal ? zorkdPrincipal : "zorkd/clustername") ||
        !copyText(&zkd->rxmPrincipal, rxmPrincipal ? rxmPrincipal : "rxm/clustername") ||
        !copyKey(&zkd->authConf, "TAV_AUTH_CONF"))
        return -1;
    confCheckLog("%s: TAV_AUTH_ZORKD_PRINCIPAL: %s", fname, zkd->zorkdPrincipal);
    confCheckLog("%s: TAV_AUTH_RXM_PRINCIPAL: %s", fname, zkd->rxmPrincipal);
    if (zkd->authConf) confCheckLog("%s: TAV_AUTH_CONF: %s", fname, zkd->authConf);
    return 0;
}

// The open-file limit follows the connection maximum; raising it may need
// root for the moment.
void readMaxConn() {
    // A value in the range 1024 to 60000 is used; one outside it falls back to 15360. Without the
    // key, `ChanMaxConn` keeps the value it already had.
    const char *v = value("TAV_MAX_CONN");
    if (v) {
        int n = atoi(v);
        if (n >= 1024 && n <= 60000) {
            ChanMaxConn = n;
            zor_syslog(LOG_INFO, "%s: Maximum network connections: %d (TAV_MAX_CONN)", fname, n);
        } else {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_MAX_CONN is invalid (%d), correct range is between 1024 and 60000, "
                       "using default value %d.  Check setting in tav.conf",
                       fname, n, DEFAULT_MAX_CONN);
            ChanMaxConn = DEFAULT_MAX_CONN;
        }
    }
    if (ChanMaxConn > 1024) {
        uid_t euid = geteuid();
        // Takes root only when the daemon is not root already and `seteuid(0)` succeeds;
        // `becameRoot` records whether it must switch back.
        bool becameRoot = euid != 0 && seteuid(0) == 0;
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(ChanMaxConn);
        // Sets both the soft and the hard limit. Without privilege the call can fail, and the
        // current hard limit is then logged and stays in force.
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
            struct rlimit now = {};
            getrlimit(RLIMIT_NOFILE, &now);
            zor_syslog(LOG_WARNING,
                       "%s: setrlimit for RLIMIT_NOFILE=%d failed (%m), TAV may be running under "
                       "the single workload execution mode. The user you are logged on as does "
                       "not have enough privileges to modify setrlimit(). The existing value(%ld) "
                       "will continue to be applied.",
                       fname, ChanMaxConn, static_cast<long>(now.rlim_max));
        }
        if (becameRoot && seteuid(euid) < 0)
            zor_syslog(LOG_ERR, "%s: seteuid(%d) failed (%m)", fname, static_cast<int>(euid));
        // Turns core dumps back on, since Linux turns them off after a change of effective user
        // id.
        prctl(PR_SET_DUMPABLE, 1);
    }
    if (!v) zor_syslog(LOG_INFO, "%s: Maximum network connections: %d", fname, ChanMaxConn);
}

int readWorkDir() {
    if (requiredText(&zkd->workDir, "TAV_WORKDIR",
                     "%s: TAV_WORKDIR is not defined; unable to proceed") < 0)
        return -1;
    confCheckLog("%s: TAV work directory: %s: (TAV_WORKDIR)", fname, zkd->workDir);
    // A path that does not check out is only a warning, because the directory is created later;
    // free space is checked only on a path that passes.
    if (!checkPath(fname, zkd->workDir, 1, 0)) {
        zor_syslog(LOG_WARNING,
                   "%s: Unable to validate the TAV work directory (%s). Zorkd will try to create "
                   "this directory.",
                   fname, zkd->workDir);
    } else {
        checkFreeDiskSpace(zkd->workDir, 2048);
    }
    return 0;
}

// The periods and counts of the frame, the store and the container manager.
void readTimers() {
    // `n` is shared by the keys below. Each branch acts only when its own `readInt` succeeded, so
    // no stale value is carried from one key to the next.
    int n = 0;
    if (readInt("TAV_SYSTEM_TIMER", &n)) {
        // Zero counts as invalid as well, not only negative values: a timer of 0 would give the
        // poll no wait at all.
        if (n <= 0) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_SYSTEM_TIMER (%s) is negative value, using default value %d", fname,
                       value("TAV_SYSTEM_TIMER"), DEFAULT_SYSTEM_TIMER);
            n = DEFAULT_SYSTEM_TIMER;
        }
        zkd->systemTimer = n;
        confCheckLog("%s: TAV_SYSTEM_TIMER: %dms (TAV_SYSTEM_TIMER)", fname, n);
    } else {
        zkd->systemTimer = DEFAULT_SYSTEM_TIMER;
        zor_syslog(LOG_INFO, "%s: TAV_SYSTEM_TIMER not defined; using default (%dms)", fname,
                   DEFAULT_SYSTEM_TIMER);
    }

    // Zero, the default, makes every call of `passDue` due.
    zkd->distributionInterval = 0;
    if (readInt("TAV_DISTRIBUTION_INTERVAL", &n)) {
        if (n < 0) {
            zor_syslog(
                LOG_WARNING,
                "%s: TAV_DISTRIBUTION_INTERVAL (%s) is negative value, using default value %d",
                fname, value("TAV_DISTRIBUTION_INTERVAL"), 0);
            n = 0;
        }
        zkd->distributionInterval = n;
        confCheckLog("%s: Distribution interval: %ds (TAV_DISTRIBUTION_INTERVAL)", fname, n);
    } else {
        zor_syslog(LOG_INFO, "%s: Distribution interval: %ds (default)", fname, 0);
    }

    zkd->snapshotInterval = DEFAULT_SNAPSHOT_INTERVAL;
    if (readInt("TAV_SNAPSHOT_INTERVAL", &n)) {
        if (n < 0) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_SNAPSHOT_INTERVAL (%s) is negative value, using default value %d",
                       fname, value("TAV_SNAPSHOT_INTERVAL"), DEFAULT_SNAPSHOT_INTERVAL);
        } else {
            // The key is in hours and is stored as seconds: 2 gives 7200. A negative value keeps
            // the default of 3600 seconds.
            zkd->snapshotInterval = scaled(n, 3600);
            confCheckLog("%s: Snapshot interval: every %d seconds (TAV_SNAPSHOT_INTERVAL)", fname,
                         zkd->snapshotInterval);
        }
    } else {
        confCheckLog("%s: Snapshot interval: every %d seconds (default)", fname,
                     zkd->snapshotInterval);
    }

    // The journal of the status files is compacted into whole snapshots past
    // either bound.
    for (auto [key, out, def] : {std::tuple{"TAV_JOURNAL_MAX_SIZE", &zkd->journalMaxKb, 16384},
                                 std::tuple{"TAV_JOURNAL_MAX_AGE", &zkd->journalMaxAge, 300}}) {
        *out = def;
        // An unset key keeps its default, which is 16384 KB for the size bound. A value of 0 or
        // below warns and also keeps the default.
        if (!readInt(key, &n)) continue;
        if (n <= 0) {
            zor_syslog(LOG_WARNING, "%s: %s (%s) must be a positive value; using default (%d)",
                       fname, key, value(key), def);
            continue;
        }
        *out = n;
        confCheckLog("%s: %s: %d", fname, key, n);
    }

    zkd->containerEventMaxKb = DEFAULT_CONTAINER_EVENT_MAXSIZE;
    if (readInt("TAV_CONTAINER_EVENT_MAXSIZE", &n)) {
        if (n <= 0) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_CONTAINER_EVENT_MAXSIZE (%s) must be a positive value, using "
                       "default value %d",
                       fname, value("TAV_CONTAINER_EVENT_MAXSIZE"),
                       DEFAULT_CONTAINER_EVENT_MAXSIZE);
        } else {
            zkd->containerEventMaxKb = n;
            confCheckLog(
                "%s: Container event file compacted past %d KB "
                "(TAV_CONTAINER_EVENT_MAXSIZE)",
                fname, n);
        }
    }

    zkd->keepEventFile = ySwitch("TAV_KEEP_EVENTFILE");
    if (zkd->keepEventFile)
        confCheckLog("%s: Event files will be kept (TAV_KEEP_EVENTFILE)", fname);

    // Zero is accepted here; only a negative value falls back to 300. The period is logged either
    // way.
    zkd->containerCleanPeriod = DEFAULT_CLEAN_PERIOD;
    if (readInt("TAV_CONTAINER_CLEANPERIOD", &n)) {
        if (n < 0) {
            zor_syslog(
                LOG_WARNING,
                "%s: TAV_CONTAINER_CLEANPERIOD (%s) is negative value, using default value %d",
                fname, value("TAV_CONTAINER_CLEANPERIOD"), DEFAULT_CLEAN_PERIOD);
        } else {
            zkd->containerCleanPeriod = n;
        }
        confCheckLog("%s: Container clean period: %d seconds (TAV_CONTAINER_CLEANPERIOD)", fname,
                     zkd->containerCleanPeriod);
    } else {
        confCheckLog("%s: Container clean period: %d seconds (default)", fname,
                     zkd->containerCleanPeriod);
    }

    // No id could ever be handed out below 1: every container start would fail.
    zkd->maxContainerId = DEFAULT_MAX_CONTAINER_ID;
    // Both 0 and negative values keep the default of 1000000; the line is logged only when the key
    // is set.
    if (readInt("TAV_MAX_CONTAINER_ID", &n)) {
        if (n < 0) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_MAX_CONTAINER_ID (%s) is negative value, using default value %d",
                       fname, value("TAV_MAX_CONTAINER_ID"), DEFAULT_MAX_CONTAINER_ID);
        } else if (n == 0) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_MAX_CONTAINER_ID (%s) is not a positive value, using default "
                       "value %d",
                       fname, value("TAV_MAX_CONTAINER_ID"), DEFAULT_MAX_CONTAINER_ID);
        } else {
            zkd->maxContainerId = n;
        }
        confCheckLog("%s: Max. activity ID: %d (TAV_MAX_CONTAINER_ID)", fname, zkd->maxContainerId);
    }
}

int readLibrariesAndPlugins() {
    // The launcher reads it from the environment.
    if (const char *serverDir = value("TAV_SERVERDIR"))
        if (!getenv("TAV_SERVERDIR")) zor_setenv("TAV_SERVERDIR", serverDir);
    paramCopies.rxmconfig = ySwitch("TAV_RXM_IGNORE_RUNAWAY_CONTAINER");
    if (paramCopies.rxmconfig)
        confCheckLog("%s: Runaway activities will be ignored (TAV_RXM_IGNORE_RUNAWAY_CONTAINER)",
                     fname);
    if (requiredText(&zkd->libDir, "TAV_LIBDIR",
                     "%s: Error: TAV_LIBDIR not defined; unable to proceed") < 0)
        return -1;
    confCheckLog("%s: TAV lib directory: %s (TAV_LIBDIR)", fname, zkd->libDir);
    if (!copyKey(&zkd->secPlugin, "TAV_SEC_PLUGIN")) return -1;
    confCheckLog("%s: TAV_SEC_PLUGIN: %s", fname, orUndefined(zkd->secPlugin));
    zkd->rusageDynamicMetrics = ySwitch("TAV_RUSAGE_DYNAMIC_METRICS");
    confCheckLog("%s: TAV_RUSAGE_DYNAMIC_METRICS: %i", fname, zkd->rusageDynamicMetrics);
    if (!copyKey(&zkd->secConf, "TAV_SEC_CONF")) return -1;
    confCheckLog("%s: TAV_SEC_CONF: %s", fname, orUndefined(zkd->secConf));

    int n = 0;
    // A value of 0 or below logs an error and keeps 60.
    zkd->resourceUpdateInterval = DEFAULT_RESOURCE_UPDATE;
    if (readInt("TAV_RESOURCE_UPDATE_INTERVAL", &n)) {
        if (n > 0) {
            zkd->resourceUpdateInterval = n;
            confCheckLog("%s: Resource update interval: every %ds (TAV_RESOURCE_UPDATE_INTERVAL)",
                         fname, n);
        } else {
            zor_syslog(LOG_ERR,
                       "%s: invalid %s TAV_RESOURCE_UPDATE_INTERVAL specified, reset to 60 seconds",
                       fname, value("TAV_RESOURCE_UPDATE_INTERVAL"));
        }
    } else {
        confCheckLog("%s: Resource update interval: every %ds (default)", fname,
                     zkd->resourceUpdateInterval);
    }

    const char *autostart = value("TAV_DISABLE_AUTOSTART");
    // Any value that contains "tavsc", such as "tavsc,other", turns the service controller's
    // autostart off.
    zkd->startTavsc = !(autostart && strstr(autostart, "tavsc"));
    if (!zkd->startTavsc)
        confCheckLog("%s: TAV service controller is disabled (TAV_DISABLE_AUTOSTART)", fname);
    // Unlike the fields above, these two are not copied: they share the table's strings.
    zkd->eventPlugin = value("TAV_EVENT_PLUGIN");
    if (zkd->eventPlugin)
        confCheckLog("%s: TAV event plugin: %s (TAV_EVENT_PLUGIN)", fname, zkd->eventPlugin);
    zkd->eventMask = value("TAV_EVENT_MASK");
    if (zkd->eventMask)
        confCheckLog("%s: TAV event mask: %s (TAV_EVENT_MASK)", fname, zkd->eventMask);
    return 0;
}

int readTransportSecurity() {
    zkd->tsListenSock = -1;
    zkd->transportSecurity = 0;
    const char *ts = value("TAV_TRANSPORT_SECURITY");
    if (!ts) return 0;
    // Only the exact text "SSL" is accepted; any other value fails the load.
    if (strcmp(ts, "SSL") != 0) {
        zor_syslog(LOG_ERR, "%s: unrecognized value <%s> for TAV_TRANSPORT_SECURITY", fname, ts);
        return -1;
    }
    zkd->transportSecurity = 1;
    confCheckLog("%s: TAV transport security: %s (TAV_TRANSPORT_SECURITY)", fname, ts);
    const char *port = value("TAV_KD_TS_PORT");
    // An unset port reads as 0, and `validPort` decides whether that is accepted.
    zkd->tsPort = port ? atoi(port) : 0;
    if (!validPort(fname, zkd->tsPort, "TAV_KD_TS_PORT")) return -1;
    confCheckLog("%s: zorkd SSL port: %d (TAV_KD_TS_PORT)", fname, zkd->tsPort);
    // Both strings are checked when set; the kernel's own wins.
    struct {
        const char *key;
        const char *message;
    } const strings[] = {
        {"TAV_KD_TS_PARAMS", "%s: TAV_KD_TS_PARAMS setting is invalid"},
        {"TAV_DEFAULT_TS_PARAMS", "%s: TAV_DEFAULT_TS_PARAMS is invalid"},
    };
    // Reset on every load. Both keys are validated when set, and the first valid one is kept;
    // since the kernel's key comes first in the list, it wins.
    free(zkd->tsParams);
    zkd->tsParams = nullptr;
    for (const auto &s : strings) {
        const char *v = value(s.key);
        if (!v) continue;
        if (getOptionValue_(v, &SSLMeta, nullptr, nullptr, 0) < 0) {
            zor_syslog(LOG_ERR, s.message, fname);
            checkSettingMsg(fname, s.key);
            return -1;
        }
        if (!zkd->tsParams && !copyText(&zkd->tsParams, v)) return -1;
        confCheckLog("%s: %s: %s", fname, s.key, v);
    }
    return 0;
}

int readVirtualCluster() {
    // Without a virtual cluster the LDM port is not read at all.
    if (!vCluster) return 0;
    confCheckLog("%s: Virtual cluster is enabled", fname);
    const char *port = value("TAV_LDM_PORT");
    // TAV_LDM_PORT from tav.conf comes first, and the base library's value is used only without
    // it.
    if (!port) port = baseLdmPort;
    int ldmPort = port ? atoi(port) : 0;
    if (!validPort(fname, ldmPort, "TAV_LDM_PORT")) return -1;
    setBaseLdmPort(ldmPort);
    confCheckLog("%s: TAV_LDM_PORT: %d", fname, ldmPort);
    return 0;
}

int readDataStream() {
    zkd->dataEnable = 1;
    const char *enable = value("TAV_DATA_ENABLE");
    // The value must be a single character. "N" or "n" turns the stream off, and any other single
    // character leaves it on; a longer value is ignored with a warning.
    if (enable && strlen(enable) != 1) {
        zor_syslog(LOG_WARNING, "%s: Ignoring invalid value (%s) for TAV_DATA_ENABLE", fname,
                   enable);
        checkSettingMsg(fname, "TAV_DATA_ENABLE");
    } else if (enable && (enable[0] == 'N' || enable[0] == 'n')) {
        zkd->dataEnable = 0;
    }
    zor_syslog(LOG_INFO, "%s: TAV data stream is %s%s", fname,
               zkd->dataEnable ? "enabled" : "disabled", enable ? "" : " (default)");

    char defaultFile[4096];
    // Built from `zkd->workDir`, so `readWorkDir` must run before this.
    snprintf(defaultFile, sizeof defaultFile, "%s/data/tav.stream", zkd->workDir);
    const char *file = value("TAV_DATA_FILE");
    if (!zkd->dataEnable && file)
        zor_syslog(LOG_WARNING, "%s: TAV data stream is disabled; ignoring TAV_DATA_FILE", fname);
    // TAV_DATA_FILE counts only while the stream is enabled; otherwise the default path is stored.
    bool own = zkd->dataEnable && file;
    if (!copyText(&zkd->dataFile, own ? file : defaultFile)) return -1;
    if (own) {
        confCheckLog("%s: Data file path: %s (TAV_DATA_FILE)", fname, zkd->dataFile);
    } else if (zkd->dataEnable) {
        zor_syslog(LOG_INFO, "%s: Data file path: %s (default)", fname, zkd->dataFile);
    }

    zkd->dataMaxSize = DEFAULT_DATA_MAXSIZE;
    const char *size = value("TAV_DATA_MAXSIZE");
    if (!zkd->dataEnable) {
        if (size)
            zor_syslog(LOG_WARNING, "%s: TAV data stream is disabled; ignoring TAV_DATA_MAXSIZE",
                       fname);
    } else if (!size) {
        zor_syslog(LOG_INFO, "%s: TAV_DATA_MAXSIZE is not defined; using default (%dMB)", fname,
                   DEFAULT_DATA_MAXSIZE);
    } else if (atoi(size) <= 0) {
        zor_syslog(LOG_WARNING,
                   "%s: TAV_DATA_MAXSIZE must be a positive value; using default (%dMB)", fname,
                   DEFAULT_DATA_MAXSIZE);
        checkSettingMsg(fname, "TAV_DATA_MAXSIZE");
    } else {
        zkd->dataMaxSize = atoi(size);
    }

    const char *ipv6 = value("TAV_ENABLE_SUPPORT_IPV6");
    // Only the first character is compared, so "yes" turns IPv6 on here, unlike `ySwitch`.
    zkd->ipv6 = ipv6 && strncasecmp(ipv6, "y", 1) == 0;
    if (zkd->ipv6) {
        zor_syslog(LOG_INFO, "%s: IPv6 support is enabled (TAV_ENABLE_SUPPORT_IPV6)", fname);
    } else {
        zor_syslog(LOG_INFO, "%s: IPv6 support is %s (default)", fname, "disabled");
    }
    return 0;
}

// The whole value as a non-negative decimal number that fits an int.
bool wholeNonNegative(const char *text, int *out) {
    if (!*text) return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (*end || errno || n < 0 || n > INT_MAX) return false;
    *out = static_cast<int>(n);
    return true;
}

void readDiscipline() {
    zkd->disciplineTimeout = DEFAULT_DISCIPLINE_TIMEOUT;
    const char *v = value("TAV_DISCIPLINE_TIMEOUT");
    if (!v) {
        confCheckLog("%s: Discipline timeout: %ds (default)", fname, zkd->disciplineTimeout);
        return;
    }
    if (!wholeNonNegative(v, &zkd->disciplineTimeout)) {
        zkd->disciplineTimeout = DEFAULT_DISCIPLINE_TIMEOUT;
        zor_syslog(LOG_WARNING,
                   "%s: Invalid value (%s) for TAV_DISCIPLINE_TIMEOUT; using default (%ds)", fname,
                   v, DEFAULT_DISCIPLINE_TIMEOUT);
        checkSettingMsg(fname, "TAV_DISCIPLINE_TIMEOUT");
    }
    confCheckLog("%s: Discipline timeout: %ds (TAV_DISCIPLINE_TIMEOUT)", fname,
                 zkd->disciplineTimeout);
}

// A Y-switch with the line it logs when on: under the configuration check
// only (echo), or always at info level.
int announced(const char *key, bool echo, const char *line) {
    int on = ySwitch(key);
    if (!on) return 0;
    if (echo) {
        confCheckLog(line, fname);
    } else {
        zor_syslog(LOG_INFO, line, fname);
    }
    return 1;
}

void readPolicySwitches() {
    zkd->enableFsync = announced("TAV_ENABLE_FSYNC", true,
                                 "%s: Snapshot data I/O will be synchronous (TAV_ENABLE_FSYNC)");
    zkd->parentQuota =
        announced("TAV_PARENT_QUOTA", true, "%s: Parent quota is enabled (TAV_PARENT_QUOTA)");
    paramCopies.disablepasswdsecurity =
        announced("TAV_DISABLE_EXECPASSWD_SECURITY", true,
                  "%s: the security of TAV password, tav.passwd file, is disabled "
                  "(TAV_DISABLE_EXECPASSWD_SECURITY)");
    zkd->dynamicShares = announced("TAV_ENABLE_DYNAMIC_SHARES", true,
                                   "%s: TAV_ENABLE_DYNAMIC_SHARES configured in tav.conf");
    zkd->passwordCipher = 1;
    zkd->reclaimFromSiblings = ySwitch("TAV_RECLAIM_FROM_SIBLINGS");
    int plan = announced("TAV_ENABLE_DYNAMIC_PLAN", false,
                         "%s: TAV_ENABLE_DYNAMIC_PLAN is configured in tav.conf");
    int adjust = announced("TAV_ADJUST_SHARE_TO_WORKLOAD", false,
                           "%s: TAV_ADJUST_SHARE_TO_WORKLOAD is configured in tav.conf");
    // Either of the two keys turns dynamic planning on.
    zkd->dynamicPlan = plan || adjust;
    zkd->baseQuota = announced("TAV_ENABLE_BASE_QUOTA", false,
                               "%s: TAV_ENABLE_BASE_QUOTA is configured in tav.conf");
    zkd->auditInheritPermission =
        announced("TAV_AUDIT_LOG_INHERIT_PERMISSION", false,
                  "%s: TAV_AUDIT_LOG_INHERIT_PERMISSION is configured in tav.conf");

    // Zero keeps performance logging off, since `perfOn` needs a value above 0. A negative value
    // logs an error and is reset to 0.
    zkd->perfLogInterval = 0;
    if (readInt("TAV_PERF_LOG_INTERVAL", &zkd->perfLogInterval) && zkd->perfLogInterval < 0) {
        zor_syslog(LOG_ERR, "%s: invalid %s TAV_PERF_LOG_INTERVAL specified, reset to 0 seconds",
                   fname, value("TAV_PERF_LOG_INTERVAL"));
        zkd->perfLogInterval = 0;
    }
    zkd->chanKeepAlive = announced("TAV_ENABLE_CHAN_KEEPALIVE", true,
                                   "%s: TAV_ENABLE_CHAN_KEEPALIVE configured in tav.conf");

    zkd->rgPreference = announced("TAV_ENABLE_RG_PREFERENCE", true,
                                  "%s: TAV_ENABLE_RG_PREFERENCE configured in tav.conf");
    // The level stays 0 unless resource-group preference is on. Then it defaults to 4, and a key
    // from 0 to 99 replaces that.
    zkd->maxPreferenceLevel = 0;
    if (zkd->rgPreference) {
        zkd->maxPreferenceLevel = DEFAULT_PREFERENCE_LEVEL;
        int level = 0;
        if (readInt("TAV_MAX_PREFERENCE_LEVEL", &level)) {
            if (level >= 0 && level <= MAX_PREFERENCE_LEVEL) {
                zkd->maxPreferenceLevel = level;
            } else {
                zor_syslog(LOG_WARNING,
                           "%s: TAV_MAX_PREFERENCE_LEVEL (%s) is not in the valid range of [0,%d], "
                           "using default value %d",
                           fname, value("TAV_MAX_PREFERENCE_LEVEL"), MAX_PREFERENCE_LEVEL,
                           DEFAULT_PREFERENCE_LEVEL);
            }
        }
    }
    zkd->borrowOnlyConsumer =
        announced("TAV_ENABLE_BORROW_ONLY_CONSUMER", true,
                  "%s: TAV_ENABLE_BORROW_ONLY_CONSUMER configured in tav.conf");
    paramCopies.enableBorrowOnlyConsumer = zkd->borrowOnlyConsumer;

    // The key is in seconds, and only 1 to 5 is accepted; the result is stored in milliseconds.
    // For example, "3" gives 3000, and "10" keeps 5000.
    zkd->rxmConnTimeout = DEFAULT_RXM_CONN_TIMEOUT * 1000;
    int seconds = 0;
    if (readInt("TAV_RXM_CONN_TIMEOUT", &seconds)) {
        long long ms = static_cast<long long>(seconds) * 1000;
        if (ms < 1000 || ms > 5000) {
            zor_syslog(LOG_WARNING,
                       "%s: TAV_RXM_CONN_TIMEOUT (%s) is unsupported value, using default value %d",
                       fname, value("TAV_RXM_CONN_TIMEOUT"), DEFAULT_RXM_CONN_TIMEOUT);
        } else {
            zkd->rxmConnTimeout = static_cast<int>(ms);
        }
    }
    // Peers that have proved nothing: closed when silent or stalled.
    zkd->connIdleTimeout = readSeconds("TAV_KD_CONN_TIMEOUT", DEFAULT_KD_CONN_TIMEOUT);
    zkd->readStallTimeout = readSeconds("TAV_KD_READ_TIMEOUT", DEFAULT_KD_READ_TIMEOUT);
    zkd->minimalReclaimLent = announced("TAV_MINIMAL_RECLAIMLENT", false,
                                        "%s: TAV_MINIMAL_RECLAIMLENT configured in tav.conf");
    zkd->minimumSlotsAlert = announced("TAV_MINIMUM_SLOTS_ALERT", false,
                                       "%s: TAV_MINIMUM_SLOTS_ALERT is configured in tav.conf");

    // A chunk size below 1 would never let a chunk finish.
    zkd->maxChunkSize = DEFAULT_CHUNK_SIZE;
    int chunk = 0;
    // Only a value of 1 or more replaces the default of 100.
    if (readInt("TAV_MAX_CHUNK_SIZE", &chunk)) {
        if (chunk >= 1) {
            zkd->maxChunkSize = chunk;
        } else {
            zor_syslog(
                LOG_WARNING,
                "%s: TAV_MAX_CHUNK_SIZE (%s) is not a positive value, using default value %d",
                fname, value("TAV_MAX_CHUNK_SIZE"), DEFAULT_CHUNK_SIZE);
        }
    }
}

}  // namespace

// Steps run in a fixed order. The file and log come first, so later lines reach the daemon log,
// and the work directory is read before the data stream path that depends on it. A missing or bad
// required setting returns -1 at once; most other bad values fall back to defaults with a warning.
int initparams(const char *envDir) {
    if (readFileAndOpenLog(envDir) < 0 || readAuthentication() < 0) return -1;

    zkd->simplifiedWem = ySwitch("TAV_SIMPLIFIED_WEM");
    zor_syslog(LOG_INFO,
               zkd->simplifiedWem ? "%s: ZORKD is running in simplified workload execution mode."
                                  : "%s: ZORKD is running in advanced workload execution mode.",
               fname);

    const char *master = value("TAV_MASTER_LIST");
    // A blank string fails just like an unset key.
    if (!master || !*master) {
        zor_syslog(LOG_ERR, "%s: TAV_MASTER_LIST is not defined or defined as blank string", fname);
        return -1;
    }
    if (!copyText(&zkd->masterList, master) || !copyKey(&zkd->logClass, "TAV_DEBUG_KD")) return -1;
    if (zkd->logClass) confCheckLog("%s: Log class: %s (TAV_DEBUG_KD)", fname, zkd->logClass);
    zkd->timingLevel = 0;
    // A negative level is clamped to 0. `timeStep` measures only at level 2 or more.
    if (readInt("TAV_TIME_KD", &zkd->timingLevel)) {
        if (zkd->timingLevel < 0) zkd->timingLevel = 0;
        confCheckLog("%s: Timing level: %d (TAV_TIME_KD)", fname, zkd->timingLevel);
    }
    zor_settiminglevel(zkd->timingLevel);

    readMaxConn();
    if (readPort("TAV_KD_PORT", "zorkd", "%s: ZORKD port: %d (TAV_KD_PORT)", &zkd->port) < 0 ||
        readPort("TAV_RXM_PORT", "rxm", "%s: RXM port: %d (TAV_RXM_PORT)", &zkd->rxmPort) < 0)
        return -1;
    // A debug level already set before the load wins over TAV_KD_DEBUG.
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
    if (readWorkDir() < 0) return -1;
    readTimers();
    if (readLibrariesAndPlugins() < 0 || readTransportSecurity() < 0 || readVirtualCluster() < 0)
        return -1;

    zkd->preferredIpMask = value("TAV_PREFERRED_IP_MASK");
    zkd->dupSelf = setSwitch("TAV_DUP_SELF");
    zkd->memProfile = setSwitch("TAV_MEM_PROFILE");
    if (zkd->memProfile)
        confCheckLog("%s: Memory and cache profiler is enabled (TAV_MEM_PROFILE)", fname);
    zkd->shareExtraSlots = setSwitch("TAV_SHARE_EXTRA_SLOTS");
    if (zkd->shareExtraSlots)
        confCheckLog("%s: Extra shares will be distributed by round robin (TAV_SHARE_EXTRA_SLOTS)",
                     fname);
    if (readDataStream() < 0) return -1;

    // Fails only when the host list cannot be copied; an unresolvable host is logged and the load
    // goes on.
    if (!validateMasterHostList(zkd->masterList)) return -1;
    confCheckLog("%s: Hosts in TAV_MASTER_LIST validated successfully", fname);

    zkd->ignoreHostState = setSwitch("TAV_IGNORE_HOST_STATE");
    if (zkd->ignoreHostState) confCheckLog("%s: Ignoring host state", fname);
    zkd->auditDir = value("TAV_AUDIT_LOGDIR");
    zkd->auditLog = ySwitch("TAV_AUDIT_LOG");
    if (zkd->auditLog)
        confCheckLog("%s: Using audit log directory %s (TAV_AUDIT_LOG)", fname,
                     zkd->auditDir ? zkd->auditDir : "");
    readDiscipline();
    readPolicySwitches();
    return 0;
}

int validateMasterHostList(const char *list) {
    static const char name[] = "validateMasterHostList";
    char *copy = list ? strdup(list) : nullptr;
    if (!copy) {
        reportNoMemory(name, "strdup() failed");
        return 0;
    }
    char *save = nullptr;
    int count = 0;
    // Hosts are separated by spaces and tabs, and at most 256 are checked.
    for (char *host = strtok_r(copy, " \t", &save); host && count < 256;
         host = strtok_r(nullptr, " \t", &save), count++) {
        zor_syslog(LOG_INFO, "%s: Validating master candidate: %s", name, host);
        struct addrinfo *addresses = ns_getAddrinfoByName_(host);
        if (!addresses) {
            zor_syslog(LOG_ERR,
                       "%s: Unable to resolve host %s, check TAV_MASTER_LIST setting in tav.conf",
                       name, host);
            continue;
        }
        freeDupAddrinfo(addresses);
    }
    free(copy);
    return 1;
}

namespace {

// Carries no data: the coder reads the parameter table directly.
struct ConfList {};

// The parameters that have a value: a count, then name and value of each.
// The reply has always ended in zero bytes, one word for each text whose
// length leaves its padding short of a spare word (its length is counted
// that way); readers may rely on its length, so the fill stays.
bool_t codeConfList(XDR *xdrs, ConfList *, zor_msghdr *) {
    // Gives 4 when the length modulo 4 is 0 or 3, and 0 otherwise. For length 4: (5 & ~3) + 8 =
    // 12, and 4 + (7 & ~3) = 8, so the fill is 4. For length 5: (6 & ~3) + 8 = 12, and 4 + (8 &
    // ~3) = 12, so the fill is 0.
    auto fill = [](const char *text) {
        const u_int len = static_cast<u_int>(strlen(text));
        return (((len + 1) & ~3u) + 8) - (4 + ((len + 3) & ~3u));
    };
    int count = 0;
    u_int zeros = 0;
    // The counting loop and the writing loop must skip the same unset values, or the count would
    // not match the pairs written.
    for (confParam *p = params; p->name; p++)
        if (p->value) {
            count++;
            zeros += fill(p->name) + fill(p->value);
        }
    if (!xdr_int(xdrs, &count)) return FALSE;
    for (confParam *p = params; p->name; p++) {
        if (!p->value) continue;
        char *key = const_cast<char *>(p->name);
        if (!xdr_string2(xdrs, &key) || !xdr_string2(xdrs, &p->value)) return FALSE;
    }
    static char none[8];
    // The zeros are written from a static buffer at most 8 bytes at a time: 12 zeros go out as 8
    // and then 4.
    for (; zeros > 0; zeros -= std::min<u_int>(zeros, sizeof none))
        if (!XDR_PUTBYTES(xdrs, none, std::min<u_int>(zeros, sizeof none))) return FALSE;
    return TRUE;
}

}  // namespace

// The reply echoes the request's opcode. When encoding fails, a header-only reply with that opcode
// is still queued, and -1 is returned.
int zorgetconf(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char name[] = "zorgetconf";
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = header->opcode;
    ConfList list;
    EncodedMsg msg = encodeMessage(&h, &list, codeConfList);
    if (!msg.ok()) {
        zor_syslog(LOG_ERR, "%s: failed to encode the parameters", name);
        zor_msghdr reply;
        zor_initheader(&reply);
        reply.opcode = header->opcode;
        enqueueheader2(chan, &reply);
        return -1;
    }
    return sendReply(chan, std::move(msg));
}

namespace {

const char *willOrNot(int on) {
    return on ? "will" : "will not";
}

}  // namespace

// Fails on a bad environment directory or a failed `initparams`. A failure of the event module is
// only logged.
int paramsinit(const char *envDir) {
    static const char cname[] = "confinit";
    if (!checkPath(cname, envDir, 1, 1)) return -1;
    if (initparams(envDir) < 0) {
        zor_syslog(LOG_ERR, "%s: Failed to initialize TAV configuration parameters.", cname);
        return -1;
    }
    if (!zkdProcess.checkConfiguration) zor_syslog(LOG_INFO, "zorkd: starting...");
    if (eventinit(zkd->libDir, zkd->eventPlugin, zkd->eventMask) < 0)
        zor_syslog(LOG_ERR, "%s: failed to initialize event module", cname);
    ns_logIPv6Options();
    return 0;
}

void logSettings() {
    // Null strings print as "null" rather than going to `%s` as null pointers.
    auto orNull = [](const char *s) { return s ? s : "null"; };
    zor_syslog(LOG_INFO, "Cluster name: %s, master: %s, %d hosts", orNull(zkd->clusterName),
               orNull(zkd->masterName), zkd->numHosts);
    zor_syslog(LOG_INFO, "ZORKD is listening on port: %d", zkd->port);
    zor_syslog(LOG_INFO, "Debug level: %d", zkd->debug);
    zor_syslog(LOG_INFO, "System timer: %d ms", zkd->systemTimer);
    zor_syslog(LOG_INFO, "Work directory: %s", orNull(zkd->workDir));
    zor_syslog(LOG_INFO, "Event file %s be retained", willOrNot(zkd->keepEventFile));
    zor_syslog(LOG_INFO, "Activity clean period: every %d seconds", zkd->containerCleanPeriod);
    zor_syslog(LOG_INFO, "Maximum activity IDs: %d", zkd->maxContainerId);
    zor_syslog(LOG_INFO, "Resource update interval: %d seconds", zkd->resourceUpdateInterval);
    zor_syslog(LOG_INFO, "ZORKD %s fork", willOrNot(zkd->dupSelf));
    zor_syslog(LOG_INFO, "Extra shares %s be distributed by round robin",
               willOrNot(zkd->shareExtraSlots));
}
