// Start-up, the tav.conf keys of the controller, signals and the exit routine.
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>

#include "base/names/hostcache.h"
#include "shared/channel/channel_tls.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_logon.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/misc/audit.h"
#include "shared/misc/events.h"
#include "shared/misc/zor_hostaddr.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/main/tsc_main.h"

// Set in tsc_main to 1 when TAV_ENABLE_SUPPORT_IPV6 starts with y or Y, else 0.
int enableIPv6 = 0;
// Set the same way from TAV_AUDIT_LOG_INHERIT_PERMISSION and handed to audit_init as its last
// argument.
int auditLogInherit = 0;
// Null until security_init makes a 101-bucket table. It is made whether the plugin loaded or the
// controller fell back to running without security.
hashtab_t *sectab = nullptr;
// Written only by tscSigHandler, which stores TSC_EXIT_SIGNALLED there. The kernel-connect retry
// loop in tsc_init polls it, and tsc_main passes it to tscexit when the main loop returns.
volatile sig_atomic_t exitFlagbySig = 0;
// The -2 option sets it to 2. Above 1, tsc_init keeps the inherited descriptors and standard
// streams open and opens the log at LOG_DEBUG.
int debug = 0;

namespace {

// zor_readconffile fills the values from tav.conf, and a key missing there keeps a null value. The
// null name at the end stops lookupConfParam's scan.
confParam tscParams[] = {
    {"TAV_ESRVDIR", nullptr},
    {"TAV_LIBDIR", nullptr},
    {"TAV_EVENT_PLUGIN", nullptr},
    {"TAV_EVENT_MASK", nullptr},
    {"TAV_SEC_PLUGIN", nullptr},
    {"TAV_SEC_CONF", nullptr},
    {"TAV_PREFERRED_IP_MASK", nullptr},
    {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
    {"TAV_HOST_CACHE_PTTL", nullptr},
    {"TAV_HOST_CACHE_NTTL", nullptr},
    {"TAV_HOST_CACHE_DISABLE", nullptr},
    {"TAV_DHCP_ENV", nullptr},
    {"TAV_STRIP_DOMAIN", nullptr},
    {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
    {"TAV_AUDIT_LOGDIR", nullptr},
    {"TAV_CONFDIR", nullptr},
    {"TAV_TOP", nullptr},
    {"TAV_AUDIT_LOG_INHERIT_PERMISSION", nullptr},
    {"TAV_SERVICE_INDEX_PER_HOST", nullptr},
    {"TAV_SERVICE_EVENT_TYPE", nullptr},
    {nullptr, nullptr},
};

// Empty until tsc_readconf runs, so tsc_tavconfpath gives null before that.
std::string tavConfPath;

const char *param(const char *name) {
    return lookupConfParam(name);
}

// A null value or any other first letter counts as no: "yes" and "Y" are yes, while "no" and
// "true" are no.
bool startsWithY(const char *v) {
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

// Removes at most one slash, so "/opt/tav//" becomes "/opt/tav/".
void stripSlash(std::string &s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
}

// Only stores the cause. The process exits later, from the loop that sees the flag.
void tscSigHandler(int) {
    exitFlagbySig = TSC_EXIT_SIGNALLED;
}

// The signal is masked while its own handler runs. With no SA_RESTART flag, a blocking call the
// signal interrupts fails with EINTR.
void setSignal(int sig, void (*handler)(int)) {
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    act.sa_flags = 0;
    sigaction(sig, &act, nullptr);
}

// With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the process.
// SIGTERM and SIGINT only set exitFlagbySig.
void setSignals() {
    for (int sig : {SIGALRM, SIGHUP, SIGCHLD, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP})
        setSignal(sig, SIG_IGN);
    setSignal(SIGTERM, tscSigHandler);
    setSignal(SIGINT, tscSigHandler);
}

// Exits 0 when the usage was asked for (-h), 1 on a wrong option.
[[noreturn]] void usage(int status = 1) {
    fprintf(stderr, "Usage: tavsc [-h] [-V] [-d conf_dir] [-C tsc_conf_dir] \n");
    exit(status);
}

// Printed by -V and logged as the first line at start-up.
const char versionBanner[] = "Service Controller 1.0";

// tavsc.pid in the log directory: the controller of this cluster, found
// without matching process names that another cluster's controller shares.
std::string pidFile;

// Does nothing until the state has a log directory. O_NOFOLLOW refuses a symbolic link at that
// path, and O_TRUNC drops an earlier pid. A failed or short write clears pidFile, so removePidFile
// leaves the file alone.
void writePidFile() {
    if (!tsc || !tsc->logDir) return;
    pidFile = std::string(tsc->logDir) + "/tavsc.pid";
    int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string text = std::to_string(getpid()) + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        zor_syslog(LOG_WARNING, "%s: cannot write %s (%m)", "writePidFile", pidFile.c_str());
        pidFile.clear();
    }
    if (fd >= 0) close(fd);
}

// The controller that a restarted kernel replaces may still hold the port
// for a moment (it sees the kernel's end on its next turn, up to 2 s later):
// a port in use is tried again for a few seconds before giving up.
int listenOnPort() {
    // Attempts come every 100 ms until 5000 ms of waiting: 51 tries in all, with 50 sleeps between
    // them.
    constexpr int kRetryMs = 100, kWaitMs = 5000;
    for (int waited = 0;; waited += kRetryMs) {
        // Cleared so that an EADDRINUSE left over from an earlier call cannot cause a retry when
        // the socket call fails for another reason.
        errno = 0;
        int fd = tsc->ssl ? _chanServSocketSSL_(tsc->port, tsc->tsParams)
                          : _chanServSocket_(tsc->port, tsc->port);
        if (fd >= 0 || errno != EADDRINUSE || waited >= kWaitMs) return fd;
        // The warning is logged once, on the first refusal only.
        if (waited == 0)
            zor_syslog(LOG_WARNING, "%s: TCP port %d is in use; trying again for %d seconds",
                       "tsc_init()", tsc->port, kWaitMs / 1000);
        zor_millisleep(kRetryMs);
    }
}

// Only our own: a controller started since may have written its pid there.
void removePidFile() {
    // Empty when the pid file was never written or its write failed.
    if (pidFile.empty()) return;
    FILE *f = fopen(pidFile.c_str(), "r");
    long pid = 0;
    // The file is removed only when its first number equals our pid. An unreadable file or another
    // pid leaves it in place.
    if (f && fscanf(f, "%ld", &pid) == 1 && pid == getpid()) unlink(pidFile.c_str());
    if (f) fclose(f);
    pidFile.clear();
}

// Handles -C. It always returns 0, so the check exits with status 0. A configuration that
// loadTSCConf rejects ends the process inside tsc_state_new, through tscexit.
int checkConfDir(const char *dir) {
    zor_openlog_daemon("tsc", nullptr, 1, "LOG_INFO");
    if (dir == nullptr) {
        fprintf(stderr, "No configuration path specified \n");
        return 0;
    }
    std::string d = dir;
    stripSlash(d);
    tsc_t *ctx = tsc_state_new(d.c_str());
    if (ctx == nullptr) {
        fprintf(stderr, "fatal error occur when check TSC configure file \n");
        return 0;
    }
    loadServices(ctx, d.c_str());
    return 0;
}

// The host-name settings of tav.conf. The client library's cache gets them
// too, because the TLS peer check of the kernel connection reads its strip
// domains; that instance keeps quiet, as it does in every client.
void applyHostCacheSettings() {
    // Zero-initialised, so any field not set below is null or zero.
    hostCacheParams params{};
    params.hostsDir = param("TAV_CONFDIR");
    params.positiveTtl = param("TAV_HOST_CACHE_PTTL");
    params.negativeTtl = param("TAV_HOST_CACHE_NTTL");
    params.cacheDisable = param("TAV_HOST_CACHE_DISABLE");
    params.dhcpEnv = param("TAV_DHCP_ENV");
    params.stripDomains = param("TAV_STRIP_DOMAIN");
    params.preferIPv6 = param("TAV_DUALSTACK_PREFER_IPV6");
    params.preferredIPMask = param("TAV_PREFERRED_IP_MASK");
    params.logFunc = hostCacheLog;
    // The low two bits of zorlogclass are moved up by two; for example, zorlogclass 7 gives 3 << 2
    // = 12.
    params.logFlags = (zorlogclass & 3) << 2;
    ns_setParams_(&params);
    params.logFunc = nullptr;
    zor_sethostcacheparams(&params);
}

}  // namespace

// Passing the text as an argument to "%s" keeps any '%' in it from being read as a format.
void hostCacheLog(int level, const char *text) {
    if (text != nullptr) zor_syslog(level, "%s", text);
}

const char *lookupConfParam(const char *name) {
    if (name == nullptr) return nullptr;
    for (confParam *p = tscParams; p->name != nullptr; ++p)
        if (strcmp(p->name, name) == 0) return p->value;
    return nullptr;
}

const char *tsc_tavconfpath() {
    return tavConfPath.empty() ? nullptr : tavConfPath.c_str();
}

// The path becomes "<dir>/tav.conf". On a read failure the environment step is skipped and -1 is
// returned, and tsc_main then exits with 255.
int tsc_readconf(const char *dir) {
    tavConfPath = std::string(dir) + "/tav.conf";
    if (zor_readconffile(tavConfPath.c_str(), tscParams) < 0) return -1;
    zor_confenv(tscParams);
    return 0;
}

// calloc zeroes every field not set here. Failing to load the TSC configuration ends the process
// instead of returning null.
tsc_t *tsc_state_new(const char *confDir) {
    auto *ctx = static_cast<tsc_t *>(calloc(1, sizeof(tsc_t)));
    if (ctx == nullptr) return nullptr;
    ctx->services = hashmake(101);
    ctx->sbList = listmake("service");
    ctx->allocations = hashmake(101);
    ctx->containers = hashmake(101);
    ctx->delcbList = listmake("delcontainer");
    ctx->events = listmake("events");
    pthread_mutex_init(&ctx->eventsLock, nullptr);
    ctx->confDir = strdup(confDir);
    // -1 keeps tscexit from closing a descriptor when no listening port was opened yet.
    ctx->listenFd = -1;
    if (ctx->confDir == nullptr) {
        free(ctx);
        return nullptr;
    }
    // Published before loadTSCConf, so a tscexit during the load finds this state.
    tsc = ctx;
    if (loadTSCConf(ctx, confDir) < 0) tscexit(TSC_EXIT_FATAL);
    return ctx;
}

// Copies the three settings into the state and loads "<dir>/<plugin>.so", or "<plugin>.so" without
// a directory; with no plugin, dir "/opt/lib" gives "/opt/lib/sec_tav_default.so". A named plugin
// that fails to load gives -1. The default plugin failing only logs a warning and returns 0.
int security_init(const char *dir, const char *plugin, const char *paramText) {
    static const char fname[] = "security_init";
    // A null value leaves the slot untouched and counts as success. Only a failed strdup stops the
    // chain.
    auto copy = [&](char **slot, const char *v) {
        if (v == nullptr) return true;
        *slot = strdup(v);
        if (*slot == nullptr) zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
        return *slot != nullptr;
    };
    if (!copy(&tsc->secLibDir, dir) || !copy(&tsc->secPlugin, plugin) ||
        !copy(&tsc->secConf, paramText))
        return -1;
    std::string name = plugin ? plugin : "sec_tav_default";
    std::string lib = dir ? std::string(dir) + "/" + name + ".so" : name + ".so";
    if (sec_loaddefault(lib.c_str(), paramText) != SEC_OK) {
        if (plugin != nullptr) {
            zor_syslog(LOG_ERR, "%s: failed to initialize security module.", fname);
            return -1;
        }
        zor_syslog(LOG_WARNING,
                   "%s: failed to initialize security module.  Working without security features",
                   fname);
    } else if (plugin == nullptr) {
        // Records the default name only when no plugin was named and the default loaded.
        tsc->secPlugin = strdup("sec_tav_default");
    }
    sectab = hashmake(101);
    return 0;
}

// Returns 0 at once when a connection is already open, so the retry loop can call it repeatedly.
int openzor(tsc_t *ctx) {
    static const char fname[] = "openzor";
    if (ctx->zor != nullptr) return 0;
    ctx->zor = zor_open(nullptr);
    if (ctx->zor == nullptr) {
        zor_syslog(LOG_WARNING, "%s: failed to open zor", fname);
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: Service Controller is connected to ZOR", fname);
    return 0;
}

// Needs an open connection and a credential; otherwise it returns -1. A copy is passed because
// zor_logon can hand back a different string through the pointer.
int logonzor(tsc_t *ctx) {
    static const char fname[] = "logonzor";
    if (ctx->zor == nullptr || ctx->credential == nullptr) return -1;
    char *cred = strdup(ctx->credential);
    int rc = zor_logon(ctx->zor, nullptr, nullptr, &cred);
    if (rc < 0) zor_syslog(LOG_ERR, "%s: cannot log on : %s", fname, zor_strerror(zor_errno));
    // The renewed credential is the one to present next time and to hand
    // to the services' containers.
    if (rc == 0 && cred != nullptr && strcmp(cred, ctx->credential) != 0) {
        free(ctx->credential);
        ctx->credential = cred;
        cred = nullptr;
    }
    // Frees the copy, or the string the call returned when it was not adopted.
    free(cred);
    return rc;
}

int logoffzor(tsc_t *ctx) {
    if (ctx->zor == nullptr) return -1;
    return zor_logoff(ctx->zor);
}

// Announces the controller as "url=<hostName>:<port>", for example "url=nodeA:7870", so tsc_init
// must have resolved the host name first. The allocations, containers and reclaims in the reply go
// to recoverFromRegistration and are freed afterwards.
int registerzor(tsc_t *ctx) {
    static const char fname[] = "registerzor";
    static const char clientName[] = "TAV_SERVICE_CONTROLLER";
    std::string desc = "url=" + std::string(ctx->hostName) + ":" + std::to_string(ctx->port);
    auto *cbs = static_cast<zorCallbacks *>(calloc(1, sizeof(zorCallbacks)));
    // tscexit ends the process with _exit and does not return.
    if (cbs == nullptr) tscexit(TSC_EXIT_NO_MEMORY);
    cbs->allocReply = callback_addResource;
    cbs->reclaim = callback_reclaimForce;
    cbs->containerStateChg = callback_containerStateChg;
    cbs->hostStateChange = callback_hostStateChg;
    cbs->connectionLost = callback_connectionLost;
    zor_registerreq_t req{};
    req.name = const_cast<char *>(clientName);
    req.description = desc.data();
    req.callbacks = cbs;
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    zor_reclaim_info_reply_t reclaims{};
    int rc = zor_register2(ctx->zor, &req, &allocs, &containers, &reclaims);
    free(cbs);
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s: failed to register client %s: %s", fname, clientName,
                   zor_strerror(zor_errno));
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: client <%s> is registered to ZOR", fname, clientName);
    recoverFromRegistration(&allocs, &reclaims, &containers);
    zor_free_allocation_info_reply(&allocs);
    zor_free_container_info_reply(&containers);
    zor_free_reclaim_info_reply(&reclaims);
    return 0;
}

namespace {
// The parent pid at start. It stays 0 until tsc_main or the first tsc_startparent call sets it.
pid_t startParent = 0;
}

pid_t tsc_startparent() {
    // A controller driven in-process without tsc_main takes its parent now.
    if (startParent == 0) startParent = getppid();
    return startParent;
}

// The steps run in a set order: descriptors closed, state and log, pid file, limits and signals,
// standard streams, working directory, transport and listening port, host name, kernel connection
// and logon, services, cluster name, events, chunking, and registration last. Every failure that
// is fatal ends in tscexit; the function itself only returns 0.
int tsc_init(const char *confDir) {
    static const char fname[] = "tsc_init()";
    if (debug <= 1) {
        long high = sysconf(_SC_OPEN_MAX);
        // Closes every descriptor from OPEN_MAX-1 down to 3, using 1024 when sysconf gives no
        // limit.
        for (long fd = (high > 0 ? high : 1024) - 1; fd >= 3; --fd) close(static_cast<int>(fd));
    }
    // A lambda without captures converts to the plain function pointer that the hook takes.
    tscExitHook = [](int cause) { tscexit(cause); };
    tscForgetChannelHook = forgetChannel;
    if (tsc_state_new(confDir) == nullptr) tscexit(TSC_EXIT_FATAL);
    if (debug > 1)
        zor_openlog_daemon("tsc", tsc->logDir, 1, "LOG_DEBUG");
    else
        zor_openlog_daemon("tsc", tsc->logDir, 0, tsc->logMask);
    zor_syslog(LOG_INFO, "%s: %s", fname, versionBanner);
    zor_syslog(LOG_INFO, "%s: Service Controller starting...", fname);
    if (const char *maskError = ns_getIPMaskError_()) zor_syslog(LOG_ERR, "%s", maskError);
    writePidFile();
    umask(022);
    struct rlimit rl;
    // Raises the soft core-file limit to the hard limit.
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_CORE, &rl);
    }
    setSignals();
    if (debug <= 1) {
        close(0);
        close(1);
        close(2);
        // open returns the lowest free descriptor, which is 0 just after the closes. It then
        // becomes stdout and stderr too. The dup2 branch covers any other number.
        int fd = open("/dev/null", O_RDWR);
        if (fd > 0) {
            dup2(fd, 0);
            close(fd);
        }
        dup2(0, 1);
        dup2(0, 2);
    }
    if (chdir(tsc->workDir) < 0) {
        zor_syslog(LOG_ERR, "%s:chdir(%s) fails", fname, tsc->workDir);
        tscexit(TSC_EXIT_FATAL);
    }
    if (nioinit(tsc) < 0) tscexit(TSC_EXIT_FATAL);
    // Frees the value that zor_getconfvalue returned. A missing key compares as false.
    auto caseEq = [](char *v, const char *want) {
        bool eq = v != nullptr && strcasecmp(v, want) == 0;
        free(v);
        return eq;
    };
    const char *conf = tsc_tavconfpath();
    tsc->ssl = caseEq(zor_getconfvalue("TAV_TRANSPORT_SECURITY", conf), "SSL");
    suppressEventLog = caseEq(zor_getconfvalue("TAV_SUPPRESS_EVENT_LOG", conf), "Y");
    // The default TLS parameters apply only when SSL is on and no parameters are set yet.
    if (tsc->ssl && tsc->tsParams == nullptr)
        tsc->tsParams = zor_getconfvalue("TAV_DEFAULT_TS_PARAMS", conf);
    // Peers that have proved nothing are closed when silent or stalled.
    auto seconds = [conf](const char *key, int fallback) {
        char *v = zor_getconfvalue(key, conf);
        int n = v != nullptr ? atoi(v) : fallback;
        if (v != nullptr && n <= 0) {
            zor_syslog(LOG_WARNING, "%s: %s (%s) is unsupported value, using default value %d",
                       fname, key, v, fallback);
            n = fallback;
        }
        free(v);
        // Converts seconds to milliseconds. Text that atoi reads as zero or below, such as "abc"
        // or "-3", is warned about and replaced by the fallback. Values above INT_MAX/1000
        // (2147483) are clamped to INT_MAX.
        return n > INT_MAX / 1000 ? INT_MAX : n * 1000;
    };
    _chanSetConnectTimeout_(seconds("TAV_TSC_CONN_TIMEOUT", 5));
    _chanSetReadTimeout_(seconds("TAV_TSC_READ_TIMEOUT", 60));
    // Both branches open the port the same way through listenOnPort. Only the log lines differ.
    if (tsc->ssl) {
        tsc->listenFd = listenOnPort();
        if (tsc->listenFd < 0) {
            zor_syslog(LOG_ERR,
                       "%s: cannot initialize the listening SSL TCP port %d, SSL error=<%M>", fname,
                       tsc->port);
            tscexit(TSC_EXIT_FATAL);
        }
        zor_syslog(LOG_INFO, "%s: initialized the listening SSL TCP port %d, SSL params<%s>", fname,
                   tsc->port, tsc->tsParams ? tsc->tsParams : "not specified");
    } else {
        tsc->listenFd = listenOnPort();
        if (tsc->listenFd < 0) {
            zor_syslog(LOG_ERR, "%s: cannot initialize the listening TCP port %d", fname,
                       tsc->port);
            tscexit(TSC_EXIT_FATAL);
        }
    }
    char host[64];
    if (gethostname(host, sizeof host) < 0) {
        zor_syslog(LOG_ERR, "%s: gethostname() fails, errno=%d", fname, errno);
        strcpy(host, "localhost");
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to '\0'.
    host[sizeof host - 1] = '\0';
    char official[NS_NAME_BUFSIZE];
    // Uses the name the lookup returns when it succeeds, and the local name otherwise.
    tsc->hostName =
        strdup(ns_getHostNameByName_(host, official, sizeof official) ? official : host);
    if (tsc->hostName == nullptr) {
        zor_syslog(LOG_ERR, "%s: malloc() fails, errno=%d", fname, errno);
        tscexit(TSC_EXIT_FATAL);
    }
    // An orphan must neither retry for ever nor register as the live
    // controller later.
    while (openzor(tsc) < 0) {
        // Retried once a second. It stops when the starting parent has gone or a termination
        // signal has arrived.
        if (getppid() != tsc_startparent()) tscexit(TSC_EXIT_KERNEL_DOWN);
        if (exitFlagbySig != 0) tscexit(exitFlagbySig);
        zor_millisleep(1000);
    }
    // A credential in this environment variable is copied and logged on with at once; a copy or
    // logon failure is fatal.
    if (const char *cred = getenv("SYN_HBLJGIX_OOYAXCRWRP")) {
        tsc->credential = strdup(cred);
        if (tsc->credential == nullptr || logonzor(tsc) < 0) tscexit(TSC_EXIT_FATAL);
    }
    // TAV_ESRVDIR defaults to "."; the daemon's settings are read from
    // "<esrv>/tsd/conf/tavsd_conf.xml".
    std::string esrv = param("TAV_ESRVDIR") ? param("TAV_ESRVDIR") : ".";
    std::string tsdConf = esrv + "/tsd/conf/tavsd_conf.xml";
    tsd_init(param("TAV_LIBDIR"), tsdConf.c_str());
    loadServices(tsc, confDir);
    zorname_t *name = zor_uname(tsc->zor);
    if (name == nullptr) {
        zor_syslog(LOG_ERR, "%s: call to get cluster name failed, zor_uname() failed (%s)", fname,
                   zor_strerror(zor_errno));
        tscexit(TSC_EXIT_FATAL);
    }
    // A missing cluster name is stored as "".
    tsc->clusterName = strdup(name->cluster ? name->cluster : "");
    zor_free_zorname(name);
    if (tsc->clusterName == nullptr) {
        zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
        tscexit(TSC_EXIT_FATAL);
    }
    if (eventinit(param("TAV_LIBDIR"), param("TAV_EVENT_PLUGIN"), param("TAV_EVENT_MASK")) < 0)
        zor_syslog(LOG_WARNING, "%s: eventinit() failed, event notification is not enabled",
                   fname);
    // Matched case-insensitively: EVENT_ALL gives 0 and EVENT_FAILURE gives 1. Any other value is
    // logged and leaves eventType unchanged.
    if (const char *et = param("TAV_SERVICE_EVENT_TYPE")) {
        if (strcasecmp(et, "EVENT_ALL") == 0)
            eventType = 0;
        else if (strcasecmp(et, "EVENT_FAILURE") == 0)
            eventType = 1;
        else
            zor_syslog(LOG_ERR,
                       "%s: TAV_SERVICE_EVENT_TYPE value <%s> is not valid; it should be "
                       "<EVENT_ALL> or <EVENT_FAILURE>.",
                       fname, et);
    }
    chunkLink = initLink();
    if (char *chunk = zor_getconfvalue("TAV_MAX_CHUNK_SIZE", conf)) {
        tsc->maxChunkSize = atoi(chunk);
        free(chunk);
    }
    // Chunking is turned on only for a positive size. Text that atoi reads as 0 leaves it off.
    if (tsc->maxChunkSize > 0) zor_enablechunk(tsc->zor);
    // Runs after loadServices, so the registration reply is handled with the service definitions
    // already loaded.
    if (registerzor(tsc) < 0) tscexit(TSC_EXIT_FATAL);
    notifyChanTab = hashmake(10);
    return 0;
}

// Every cause ends with _exit(0): the exit status is 0 whatever the cause, and atexit handlers and
// stdio flushing are skipped. The pid file is removed and the listening socket closed before
// anything is logged.
void tscexit(int cause) {
    static const char fname[] = "tscexit";
    removePidFile();
    if (tsc != nullptr && tsc->listenFd >= 0) close(tsc->listenFd);
    const char *host = tsc != nullptr && tsc->hostName != nullptr ? tsc->hostName : "localhost";
    // Causes 1 to 99 are reported as signal numbers.
    if (cause >= 1 && cause <= 99)
        zor_syslog(LOG_ERR, "%s: TAVSC on host <%s> received signal <%d>; exiting", fname, host,
                   cause);
    else if (cause == TSC_EXIT_FATAL)
        zor_syslog(LOG_ERR,
                   "%s: TAVSC on host <%s> dying; fatal error - see above messages for reason",
                   fname, host);
    else if (cause == TSC_EXIT_NO_MEMORY)
        zor_syslog(LOG_ERR,
                   "%s: TAVSC on host <%s> failed in memory allocation; fatal error - exiting",
                   fname, host);
    else if (cause == TSC_EXIT_RESTARTED)
        zor_syslog(LOG_WARNING, "%s: TAVSC on host <%s> is restarted - exiting", fname, host);
    else if (cause == TSC_EXIT_KERNEL_DOWN)
        zor_syslog(LOG_WARNING, "%s: ZORKD on host <%s> down - TAVSC exiting", fname, host);
    else if (cause == TSC_EXIT_KERNEL_LOST)
        zor_syslog(LOG_WARNING,
                   "%s: The communication between ZORKD and TAVSC on host <%s> is broken - TAVSC "
                   "exiting",
                   fname, host);
    else if (cause == TSC_EXIT_SIGNALLED)
        zor_syslog(LOG_INFO, "%s: terminated by signal - TAVSC on host <%s> exiting", fname, host);
    else if (cause == TSC_EXIT_LOGOFF)
        zor_syslog(LOG_INFO, "%s: terminated by LOGOFF event", fname);
    else if (cause == TSC_EXIT_CTRL_BREAK)
        zor_syslog(LOG_INFO, "%s: CTRL_BREAK_EVENT/CTRL_C_EVENT received, exiting", fname);
    else
        zor_syslog(LOG_ERR, "%s: TAVSC on host <%s> exiting; cause code <%d> unknown", fname, host,
                   cause);
    // With the kernel down or the link broken nobody takes the goodbye, and
    // closing would wait for the event thread's reconnect attempts.
    if (tsc != nullptr && tsc->zor != nullptr && cause != TSC_EXIT_KERNEL_DOWN &&
        cause != TSC_EXIT_KERNEL_LOST)
        zor_close(tsc->zor);
    // The daemon stop and the security plugin unload run for every cause.
    tsd_stop();
    sec_unloaddefault();
    _exit(0);
}

// Records the parent first, for the orphan check. Getopt prints nothing; unknown options go to
// usage with status 1. -p is accepted and its argument ignored.
int tsc_main(int argc, char **argv) {
    xmlSetGenericErrorFunc(nullptr, tscXmlError);
    startParent = getppid();
    opterr = 0;
    std::string envDir;
    const char *checkDir = nullptr;
    bool check = false;
    int c;
    // getopt returns '?' with optopt 'C' when -C has no argument.
    while ((c = getopt(argc, argv, "hV2C:d:p:")) != -1) {
        switch (c) {
            case 'V':
                fprintf(stderr, "%s\n", versionBanner);
                exit(0);
            case 'h':
                usage(0);
            case '2':
                debug = 2;
                break;
            case 'd':
                envDir = optarg;
                stripSlash(envDir);
                break;
            case 'p':
                break;
            case 'C':
                check = true;
                checkDir = optarg;
                break;
            default:
                // A -C without a directory still runs the check, which then reports that no path
                // was given.
                if (c == '?' && optopt == 'C') {
                    check = true;
                    break;
                }
                usage();
        }
    }
    // Without -d, the directory comes from TAV_ENVDIR, then TAV_CONFDIR, then "/etc".
    if (envDir.empty()) {
        const char *e = getenv("TAV_ENVDIR");
        if (e == nullptr) e = getenv("TAV_CONFDIR");
        envDir = e ? e : "/etc";
    }
    // The check runs before tav.conf is read and never reaches tsc_init.
    if (check) exit(checkConfDir(checkDir));
    if (tsc_readconf(envDir.c_str()) < 0) exit(255);
    std::string esrv = param("TAV_ESRVDIR") ? param("TAV_ESRVDIR") : ".";
    // These settings must be read before applyHostCacheSettings and tsc_init, which depend on
    // them.
    enableIPv6 = startsWithY(param("TAV_ENABLE_SUPPORT_IPV6"));
    auditLogInherit = startsWithY(param("TAV_AUDIT_LOG_INHERIT_PERMISSION"));
    enableIndexPerHost = startsWithY(param("TAV_SERVICE_INDEX_PER_HOST"));
    applyHostCacheSettings();
    // "/opt/tav/" gives the service configuration directory "/opt/tav/tsc/conf".
    stripSlash(esrv);
    std::string confDir = esrv + "/tsc/conf";
    tsc_init(confDir.c_str());
    // Audit starts only when the loaded configuration turned it on, which is why it comes after
    // tsc_init.
    if (tsc->audit) audit_init("tavservice.audit", param("TAV_AUDIT_LOGDIR"), auditLogInherit);
    // A failure here is only logged; the controller runs on.
    if (security_init(param("TAV_LIBDIR"), param("TAV_SEC_PLUGIN"), param("TAV_SEC_CONF")) < 0)
        zor_syslog(LOG_WARNING, "%s: security initialized failed", "tsc/main");
    ns_logIPv6Options();
    tsc_mainloop();
    // Passes whatever the signal handler stored once the main loop has returned.
    tscexit(exitFlagbySig);
}
