/*
 * Loads named settings into null-terminated tables of heap-copied values: genParams_, sudoParams_
 * and any table a caller passes. A read finds qmt.conf and tav.conf, parses KEY=value lines and
 * drops TAV_ keys that qmt.conf may not hold. The environment then overrides the file values, and
 * the privileged settings come from root-owned sudoers files. The first initenv_ does the whole
 * setup through firstInit: it calls the optional hooks in qmEnvServices_ and reconciles the paired
 * QMT_/TAV_ keys by whether TAV is enabled. Later calls only fill a caller's table, and a failed
 * first call keeps failing. The found file paths are cached until freeConfPaths_, and the table
 * values live until freeConfParams_.
 */
#include "base/core/qm_conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/core/encodings.h"
#include "base/core/mbstring.h"
#include "base/core/misc.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"

// Indexed by the header's key constants, as in genParams_[QMT_TMPDIR]. An entry's position is its
// key, so the order here must keep step with those constants.
confParam genParams_[GEN_PARAM_COUNT + 1] = {
    {"QMT_CONFDIR", nullptr},
    {"QMT_SERVERDIR", nullptr},
    {"QMT_LDM_DEBUG", nullptr},
    {"QMT_WEX_DEBUG", nullptr},
    {"QMT_STRIP_DOMAIN", nullptr},
    {"QMT_LDM_PORT", nullptr},
    {"QMT_WEX_PORT", nullptr},
    {"QMT_LOG_MASK", nullptr},
    {"QMT_SERVER_HOSTS", nullptr},
    {"QMT_AFS_CELLNAME", nullptr},
    {"QMT_KRB_SERVICE", nullptr},
    {"QMT_KRB_SRVTAB_FILE", nullptr},
    {"QMT_AUTH", nullptr},
    {"QMT_USE_HOSTEQUIV", nullptr},
    {"QMT_ID_PORT", nullptr},
    {"QMT_DCE_KEYFILE", nullptr},
    {"QMT_DCE_PRINCIPAL", nullptr},
    {"QMT_WEX_TIMEOUT", nullptr},
    {"QMT_API_CONNTIMEOUT", nullptr},
    {"QMT_API_RECVTIMEOUT", nullptr},
    {"QMT_AM_OPTIONS", nullptr},
    {"QMT_TMPDIR", nullptr},
    {"QMT_LOGDIR", nullptr},
    {"QMT_CLUSTER_ID", nullptr},
    {"QMT_DB_HOST", nullptr},
    {"QMT_EVENT_RECEIVER", nullptr},
    {"QMT_EVENT_PROGRAM", nullptr},
    {"QMT_SECUREDIR", nullptr},
    {"QMT_DHCP_ENV", nullptr},
    {"QMT_SYMBOLIC_LINK", nullptr},
    {"QMT_MASTER_LIST", nullptr},
    {"QMT_MLS_LOG", nullptr},
    {"QMT_ULDB_DOMAIN", nullptr},
    {"QMT_ENABLE_CSA", nullptr},
    {"QMT_INTERACTIVE_STDERR", nullptr},
    {"QMT_USER_DOMAIN", nullptr},
    {"QMT_LOG_MASK_WIN", nullptr},
    {"QMT_USE_PWM", nullptr},
    {"QMT_XC_NON_PRIVILEGED_PORTS", nullptr},
    {"QMT_GET_CONF", nullptr},
    {"QMT_GETCONF_MAX", nullptr},
    {"QMT_SECURE_COMM", nullptr},
    {"QMT_DEBUG_LDM", nullptr},
    {"QMT_TIME_LDM", nullptr},
    {"QMT_RSH", nullptr},
    {"QMT_STRICT_CHECKING", nullptr},
    {"QMT_XC_ALLOW_ADDRESS_MAPPING", nullptr},
    {"QMT_HOST_NET_FILTER", nullptr},
    {"QMT_DT_CLUSTER_WINDOW", nullptr},
    {"QMT_DT_CLUSTER_EVALUATE_INTERVAL", nullptr},
    {"QMT_NON_PRIVILEGED_PORTS", nullptr},
    {"QMT_USE_PWD_WIN", nullptr},
    {"QMT_LOGDIR_USE_WIN_REG", nullptr},
    {"QMT_SLURM_TMPDIR", nullptr},
    {"QMT_HOST_CACHE_DISABLE", nullptr},
    {"QMT_SHIFT_JIS_INPUT", nullptr},
    {"TAV_CONFDIR", nullptr},
    {"TAV_SERVERDIR", nullptr},
    {"TAV_LDM_DEBUG", nullptr},
    {"TAV_STRIP_DOMAIN", nullptr},
    {"TAV_LDM_PORT", nullptr},
    {"TAV_LOG_MASK", nullptr},
    {"TAV_MASTER_LIST", nullptr},
    {"TAV_LDM_CONNTIMEOUT", nullptr},
    {"TAV_LDM_RECVTIMEOUT", nullptr},
    {"TAV_TMPDIR", nullptr},
    {"TAV_LOGDIR", nullptr},
    {"TAV_CLUSTER_ID", nullptr},
    {"TAV_GET_CONF", nullptr},
    {"TAV_GETCONF_MAX", nullptr},
    {"TAV_DEBUG_LDM", nullptr},
    {"TAV_TIME_LDM", nullptr},
    {"TAV_PREFERRED_IP_MASK", nullptr},
    {"TAV_QMT_CONFDIR", nullptr},
    {"TAV_QMT_ENVDIR", nullptr},
    {"TAV_HOST_CACHE_DISABLE", nullptr},
    {"TAV_RSH", nullptr},
    {"QMT_DUALSTACK_PREFER_IPV6", nullptr},
    {"QMT_HOST_CACHE_PTTL", nullptr},
    {"QMT_HOST_CACHE_NTTL", nullptr},
    {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
    {"TAV_HOST_CACHE_PTTL", nullptr},
    {"TAV_HOST_CACHE_NTTL", nullptr},
    {"QMT_LINUX_LEGACY_ACCT", nullptr},
    {"TAV_DHCP_ENV", nullptr},
    {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
    {"QMT_ENABLE_SUPPORT_IPV6", nullptr},
    {"QMT_DT_CLUSTER_DISPATCH_WINDOW_ENH", nullptr},
    {"QMT_TAV_ENVDIR", nullptr},
    {"QMT_UNIT_FOR_LIMITS", nullptr},
    {"SIMU_LARGE_MEMINFO_FILE", nullptr},
    {"SIMU_LARGE_KXMINFO_MULTIPLIED_BY", nullptr},
    {"QMT_GETPASSWD_RETRY_COUNT", nullptr},
    {"TAV_LOGDIR_USE_WIN_REG", nullptr},
    {"QMT_LOAD_USER_PROFILE", nullptr},
    {"QMT_IO_TIMEOUT", nullptr},
    {"QMT_LDM_API_NTRIES", nullptr},
    {"TAV_SIMPLIFIED_WEM", nullptr},
    {"QMT_TAMB_PORT_RANGE", nullptr},
    {"TAV_PREDEFINED_RESOURCES", nullptr},
    {"QMT_ENABLE_TAV", nullptr},
    {"QMT_STRICT_RESREQ", nullptr},
    {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
    {"QMT_EXEC_PASSWORD_CIPHER", nullptr},
    {"TAV_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},
    {"DAEMON_SHUTDOWN_DELAY", nullptr},
    {"QMT_CRAY_PS_CLIENT", nullptr},
    {"TAV_LOGFILE_OWNER", nullptr},
    {"QMT_LOGFILE_OWNER", nullptr},
    {"TAV_TMPDIR_USE_WIN_REG", nullptr},
    {"QMT_TMPDIR_USE_WIN_REG", nullptr},
    {"QMT_SIMULATION", nullptr},
    {"QMT_JOB_PROC_CHKINTERVAL", nullptr},
    {"QMT_SIMU_DISABLE_AUTODNS", nullptr},
    {"QMB_UPPERCASE_DOMAIN_NAME", nullptr},
    {"QMT_SAVE_OLD_FORMAT_PASSWD", nullptr},
    {"QMT_PASSWD_DIR", nullptr},
    {"QMT_REMOTE_COPY_CMD", nullptr},
    {"QMT_KXM_LINUX_ENHANCE", nullptr},
    {"QMT_WINDOWS_HOST_TYPES", nullptr},
    {"QMT_KXM_REDHAT_LINUX_ENHANCE", nullptr},
    {"QMT_FORWARD_USER_TGT", nullptr},
    {"QMT_GETPWNAM_RETRY", nullptr},
    {nullptr, nullptr},
};

// Indexed like genParams_. Within this file it is filled only by readSudoers and by
// mergeStartupUsers.
confParam sudoParams_[SUDO_PARAM_COUNT + 1] = {
    {"QMT_STARTUP_USERS", nullptr},
    {"QMT_STARTUP_PATH", nullptr},
    {"QMB_PRE_POST_EXEC_USER", nullptr},
    {"QMT_YEXEC_USER", nullptr},
    {"QMT_YAUTH_USER", nullptr},
    {"QMT_YAUTH_KEY", nullptr},
    {"QMT_LOAD_PLUGINS", nullptr},
    {"QMB_PRE_POST_EXEC_LABEL", nullptr},
    {"TAV_STARTUP_USERS", nullptr},
    {"TAV_STARTUP_PATH", nullptr},
    {"QMT_AUDIT_ENABLE", nullptr},
    {"QMT_AUDIT_DIR", nullptr},
    {"QMT_TAV_ADMIN_USER", nullptr},
    {"QMT_TAV_ADMIN_PASSWD", nullptr},
    {"TAV_STARTUP_ALTERNATE_PATHS", nullptr},
    {nullptr, nullptr},
};

// The only TAV_ keys whose qmt.conf values survive readConfEnv_.
const char *const qmt_tav_params[] = {"TAV_PREDEFINED_RESOURCES",
                                      "TAV_WORKDIR",
                                      "TAV_DAEMONS_CPUS",
                                      "TAV_DEFINE_NCPUS",
                                      "TAV_SLAVE_CTRL_REMOTE_HOST",
                                      "TAV_KXM_SWAP_REPORT",
                                      "TAV_DISABLE_UNRESOLVABLE_HOST",
                                      "TAV_ESLDM_TIMEOUT",
                                      "TAV_ENABLE_AUTO_DAEMON_SHUTDOWN",
                                      nullptr};

// Cleared when QMT_ENABLE_TAV reads "n". Nothing in this file sets it back to 1.
int tavEnabled = 1;
int masterTavEnabled = 1;
int getldmconfTries = 90;
// The first bad line of the last readConfFile_ call, or 0.
int errLineNum_ = 0;
// Chosen once by fixTmpDir.
char *qmTmpDir_ = nullptr;
// Owned; replaced by each result of the configureHostCache hook.
char *stripDomains_ = nullptr;

namespace {

constexpr int kLineBufSize = 4096;  // a line of kLineBufSize - 1 characters or more is refused
constexpr int kPathSize = 256;      // room for a configuration file's path
// Log classes tested against logclass.
constexpr int LC_TRACE = 0x4;
constexpr int LC_COMM = 0x8;

// Counts only while tavEnabled holds; see isTavDaemon_.
int tavDaemon = 0;
int getConfFromLdm = 1;
// Consumed and cleared by the next readConfEnv_. While set, that call searches the environment's
// directories for qmt.conf even when a directory is given.
int envDirsFirst = 0;
// Makes readConfEnv_ take QMT_ENABLE_TAV from the first entry of its table instead of genParams_.
int enableCheckOnly = 0;
int confOption = 0;
int ipv6Enabled = 0;
int nonPrivPorts = -1;  // not yet known
uint16_t ldmPort = 0;   // network order; 0 until known

bool initialised = false;
// A failed first initenv_ leaves the tables half set: every later call reports the failure.
bool initFailed = false;
int initErrno = 0;

// Cached results of findQmtConfPath_ and findTavConfPath_.
char *qmtConfPath = nullptr;
char *tavConfPath = nullptr;
// Set by setSudoersDir_; names the directory of both sudoers files.
const char *sudoersDir = "/etc";

// Linear search by exact name; -1 when the key is absent or the table is null.
int slotIndex(const confParam *table, const char *key) {
    for (int i = 0; table && table[i].name; i++)
        if (strcmp(table[i].name, key) == 0) return i;
    return -1;
}

// A null prefix never matches, so readConfFile_ with no skipPrefix skips nothing.
bool startsWith(const char *text, const char *prefix) {
    return prefix && strncmp(text, prefix, strlen(prefix)) == 0;
}

bool isTavKeptInQmtConf(const char *key) {
    for (const char *const *k = qmt_tav_params; *k; k++)
        if (strcmp(*k, key) == 0) return true;
    return false;
}

// A null table counts as empty.
bool anySet(const confParam *table) {
    for (const confParam *p = table; p && p->name; p++)
        if (p->value) return true;
    return false;
}

// Replaces a slot's value by a copy of text (null unsets); false without memory.
bool setValue(confParam *slot, const char *text) {
    char *copy = nullptr;
    // The old value is freed only after the copy succeeds, so a failure leaves the slot as it was.
    if (text && !(copy = strdup(text))) return false;
    free(slot->value);
    slot->value = copy;
    return true;
}

bool fileExists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool isDirectory(const char *path) {
    struct stat st;
    // A null or empty path is not a directory.
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// "dir/name" into buf, or false when it does not fit.
bool joinPath(char *buf, const char *dir, const char *name) {
    // snprintf returns the length it wanted, so n >= kPathSize means the text was cut.
    int n = snprintf(buf, kPathSize, "%s/%s", dir, name);
    return n >= 0 && n < kPathSize;
}

// Keeps the first path found for the process; null with qmerrno 23 without memory.
const char *keepPath(char **cache, const char *path) {
    // After a failure the cache stays null, so the next lookup searches again.
    if (!(*cache = strdup(path))) qmerrno = QME_NO_MEM;
    return *cache;
}

bool isSudoersPath(const char *path) {
    char tav[kPathSize], qmt[kPathSize];
    // Compares the texts exactly with the two file names under sudoersDir.
    return (joinPath(tav, sudoersDir, "tav.sudoers") && strcmp(path, tav) == 0) ||
           (joinPath(qmt, sudoersDir, "qmt.sudoers") && strcmp(path, qmt) == 0);
}

// The privileged settings are trusted only from a file root owns and no one else can read or
// change; the checks are made on the descriptor that is then read.
FILE *openSudoers(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        qmerrno = QME_SUDOERS_OPEN;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        qmerrno = QME_SUDOERS_OPEN;
        return nullptr;
    }
    // Mask 077 refuses any group or other permission bit, and S_ISREG refuses directories and
    // devices. An ownership failure reports QME_SUDOERS_ROOT, which keeps it apart from a failure
    // to open.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        qmerrno = QME_SUDOERS_ROOT;
        return nullptr;
    }
    // On success the FILE owns fd, and fclose in readConfFile_ closes it.
    FILE *file = fdopen(fd, "r");
    if (!file) {
        close(fd);
        qmerrno = QME_SUDOERS_OPEN;
    }
    return file;
}

// Case does not matter, but only "n" itself counts; "no" does not.
bool isN(const char *value) {
    return value && strcasecmp(value, "n") == 0;
}

// The pairs kept in step while TAV is on: (QMT key, TAV key), the TAV value wins.
constexpr int kTavOnPairs[][2] = {
    {QMT_LDM_DEBUG, TAV_LDM_DEBUG},
    {QMT_STRIP_DOMAIN, TAV_STRIP_DOMAIN},
    {QMT_LDM_PORT, TAV_LDM_PORT},
    {QMT_MASTER_LIST, TAV_MASTER_LIST},
    {QMT_API_CONNTIMEOUT, TAV_LDM_CONNTIMEOUT},
    {QMT_API_RECVTIMEOUT, TAV_LDM_RECVTIMEOUT},
    {QMT_CLUSTER_ID, TAV_CLUSTER_ID},
    {QMT_GET_CONF, TAV_GET_CONF},
    {QMT_GETCONF_MAX, TAV_GETCONF_MAX},
    {QMT_DEBUG_LDM, TAV_DEBUG_LDM},
    {QMT_TIME_LDM, TAV_TIME_LDM},
    {QMT_HOST_CACHE_DISABLE, TAV_HOST_CACHE_DISABLE},
    {QMT_RSH, TAV_RSH},
    {QMT_DUALSTACK_PREFER_IPV6, TAV_DUALSTACK_PREFER_IPV6},
    {QMT_HOST_CACHE_PTTL, TAV_HOST_CACHE_PTTL},
    {QMT_HOST_CACHE_NTTL, TAV_HOST_CACHE_NTTL},
    {QMT_DHCP_ENV, TAV_DHCP_ENV},
    {QMT_HOST_NET_FILTER, TAV_PREFERRED_IP_MASK},
    {QMT_ENABLE_SUPPORT_IPV6, TAV_ENABLE_SUPPORT_IPV6},
};
// While TAV is on, these TAV keys take the QMT value only when unset or empty.
constexpr int kTavFallbacks[][2] = {
    {TAV_LOGDIR, QMT_LOGDIR},
    {TAV_LOG_MASK, QMT_LOG_MASK},
    {TAV_TMPDIR, QMT_TMPDIR},
};
// While TAV is off: (TAV key, QMT key), the QMT value wins.
constexpr int kTavOffPairs[][2] = {
    {TAV_CLUSTER_ID, QMT_CLUSTER_ID},
    {TAV_DEBUG_LDM, QMT_DEBUG_LDM},
    {TAV_DHCP_ENV, QMT_DHCP_ENV},
    {TAV_DUALSTACK_PREFER_IPV6, QMT_DUALSTACK_PREFER_IPV6},
    {TAV_GETCONF_MAX, QMT_GETCONF_MAX},
    {TAV_GET_CONF, QMT_GET_CONF},
    {TAV_HOST_CACHE_DISABLE, QMT_HOST_CACHE_DISABLE},
    {TAV_HOST_CACHE_NTTL, QMT_HOST_CACHE_NTTL},
    {TAV_HOST_CACHE_PTTL, QMT_HOST_CACHE_PTTL},
    {TAV_LDM_CONNTIMEOUT, QMT_API_CONNTIMEOUT},
    {TAV_LDM_RECVTIMEOUT, QMT_API_RECVTIMEOUT},
    {TAV_MASTER_LIST, QMT_MASTER_LIST},
    {TAV_PREFERRED_IP_MASK, QMT_HOST_NET_FILTER},
    {TAV_RSH, QMT_RSH},
    {TAV_TIME_LDM, QMT_TIME_LDM},
    {TAV_LDM_DEBUG, QMT_LDM_DEBUG},
    {TAV_LDM_PORT, QMT_LDM_PORT},
    {TAV_STRIP_DOMAIN, QMT_STRIP_DOMAIN},
    {TAV_CONFDIR, QMT_TAV_ENVDIR},
    {TAV_LOG_MASK, QMT_LOG_MASK},
    {TAV_LOGDIR, QMT_LOGDIR},
    {TAV_SERVERDIR, QMT_SERVERDIR},
    {TAV_TMPDIR, QMT_TMPDIR},
    {TAV_QMT_CONFDIR, QMT_CONFDIR},
    {TAV_ENABLE_SUPPORT_IPV6, QMT_ENABLE_SUPPORT_IPV6},
    {TAV_LOGDIR_USE_WIN_REG, QMT_LOGDIR_USE_WIN_REG},
    {TAV_TMPDIR_USE_WIN_REG, QMT_TMPDIR_USE_WIN_REG},
};

// The TAV list of startup users also admits the QMT ones.
void mergeStartupUsers() {
    const char *qmt = sudoParams_[QMT_STARTUP_USERS].value;
    // A reference to the slot, so the assignment below updates sudoParams_ itself.
    char *&tav = sudoParams_[TAV_STARTUP_USERS].value;
    if (!qmt) return;
    if (!tav) {
        setValue(&sudoParams_[TAV_STARTUP_USERS], qmt);
        return;
    }
    // Room for "tav qmt": both texts, one blank and the NUL. Without memory the TAV list is kept
    // as it was.
    size_t len = strlen(tav) + 1 + strlen(qmt) + 1;
    if (char *joined = static_cast<char *>(malloc(len))) {
        snprintf(joined, len, "%s %s", tav, qmt);
        free(tav);
        tav = joined;
    }
}

void reconcilePairs() {
    if (tavEnabled) {
        mergeStartupUsers();
        // syncParamPair_ lets its second slot win, here the TAV key. With only QMT_LDM_PORT=6878
        // set, TAV_LDM_PORT becomes 6878.
        for (const auto &p : kTavOnPairs) syncParamPair_(&genParams_[p[0]], &genParams_[p[1]]);
        for (const auto &p : kTavFallbacks) {
            const char *v = genParams_[p[0]].value;
            // An unset or empty TAV value is replaced by the QMT value when that is set. When the
            // QMT key is unset, an empty TAV value is copied into it instead.
            if (!v || !*v) syncParamPair_(&genParams_[p[0]], &genParams_[p[1]]);
        }
    } else {
        for (const auto &p : kTavOffPairs) syncParamPair_(&genParams_[p[0]], &genParams_[p[1]]);
    }
}

void quotesToBlanks(char *text) {
    // In place: "\"h1 h2\"" becomes " h1 h2 ".
    for (; text && *text; text++)
        if (*text == '"') *text = ' ';
}

// The temporary directory: QMT_TMPDIR, else the environment's TMPDIR, when it is a directory;
// else /tmp.
void fixTmpDir() {
    // Once chosen, the directory is kept for the process.
    if (qmTmpDir_) return;
    const char *dir = genParams_[QMT_TMPDIR].value;
    if (!isDirectory(dir)) dir = getenv("TMPDIR");
    if (!isDirectory(dir)) dir = "/tmp";
    // Without memory qmTmpDir_ stays null, and the next call chooses again.
    qmTmpDir_ = strdup(dir);
}

int readSudoers() {
    char tav[kPathSize], qmt[kPathSize];
    // Both paths must fit before either file is read.
    if (!joinPath(tav, sudoersDir, "tav.sudoers") || !joinPath(qmt, sudoersDir, "qmt.sudoers"))
        return -1;
    // A missing or refused file leaves its keys unset.
    if (tavEnabled) readConfFile_(sudoParams_, nullptr, tav, "QMT_");
    // Each file skips the other family's keys: tav.sudoers drops QMT_ lines and qmt.sudoers drops
    // TAV_ lines. tav.sudoers is read only while TAV is on, and the return values are not checked.
    readConfFile_(sudoParams_, nullptr, qmt, "TAV_");
    return 0;
}

int firstInit(confParam *appTable, const char *confDir) {
    const qmEnvServices &svc = qmEnvServices_;
    // The hook runs before anything is read, and its failure is reported as no memory.
    if (svc.libStartup && svc.libStartup() < 0) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    // The first read searches the environment's directories for qmt.conf before confDir.
    envDirsFirst = 1;
    if (readConfEnv_(genParams_, appTable, confDir) < 0) return -1;
    if (applyEnvOverrides_(genParams_) < 0) return -1;
    // Set before the later checks. A failure after this point is kept by initFailed in initenv_.
    initialised = true;
    // A failed override of the caller's table does not stop the setup. Its qmerrno is saved
    // because later steps overwrite it, and it is reported at the end.
    const bool appFailed = appTable && applyEnvOverrides_(appTable) < 0;
    const int appErr = qmerrno;

    // A TAV daemon needs the TAV directories; any other process needs the QMT ones.
    if (isTavDaemon_()) {
        if (!genParams_[TAV_CONFDIR].value || !genParams_[TAV_SERVERDIR].value) {
            qmerrno = QME_BAD_TAV_ENV;
            return -1;
        }
    } else if (!genParams_[QMT_CONFDIR].value || !genParams_[QMT_SERVERDIR].value) {
        qmerrno = QME_BAD_ENV;
        return -1;
    }
    readSudoers();
    reconcilePairs();
    // Defaults apply only when neither a file nor the environment set these keys.
    if (!genParams_[QMT_KRB_SERVICE].value) setValue(&genParams_[QMT_KRB_SERVICE], "qmtd");
    if (!genParams_[QMT_KRB_SRVTAB_FILE].value)
        setValue(&genParams_[QMT_KRB_SRVTAB_FILE], "/etc/krb-srvtab");
    quotesToBlanks(genParams_[QMT_SERVER_HOSTS].value);
    if (svc.setPreferredIPMasks &&
        svc.setPreferredIPMasks(genParams_[TAV_PREFERRED_IP_MASK].value) < 0) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    fixTmpDir();
    const char *sjis = genParams_[QMT_SHIFT_JIS_INPUT].value;
    // Only "y" in any case turns multibyte mode on.
    if (sjis && strcasecmp(sjis, "y") == 0) setMultiByteMode_(1);
    setIpv6Enabled_(genParams_[TAV_ENABLE_SUPPORT_IPV6].value);
    if (svc.configureHostCache) {
        char *strip = svc.configureHostCache();
        free(stripDomains_);
        stripDomains_ = strip;
    }
    setUnifiedUnit_(genParams_[QMT_UNIT_FOR_LIMITS].value);
    if (appFailed) {
        qmerrno = appErr;
        return -1;
    }
    // Success clears any qmerrno left by steps whose failures are ignored.
    qmerrno = QME_NO_ERR;
    return 0;
}

// A failed read hands back no half-read values: the caller's table is emptied.
int failWithEmptyTable(confParam *appTable) {
    for (confParam *p = appTable; p && p->name; p++) {
        free(p->value);
        p->value = nullptr;
    }
    return -1;
}

}  // namespace

int initenv_(confParam *appTable, const char *confDir) {
    // Every call after a failed first initialisation fails with that first call's error.
    if (initFailed) {
        qmerrno = initErrno;
        return -1;
    }
    // A repeat call without a table has nothing to do.
    if (initialised && !appTable) return 0;
    // A table must come in empty; one that does not is refused before anything is read.
    if (anySet(appTable)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // Later calls read only the caller's table, from the same files through the cached path
    // lookups.
    if (initialised) {
        envDirsFirst = 1;
        if (readConfEnv_(nullptr, appTable, confDir) < 0 || applyEnvOverrides_(appTable) < 0)
            return failWithEmptyTable(appTable);
        return 0;
    }
    // Only this first full setup can fail for good.
    if (firstInit(appTable, confDir) == 0) return 0;
    initFailed = true;
    initErrno = qmerrno;
    return failWithEmptyTable(appTable);
}

int readConfEnv_(confParam *table, confParam *appTable, const char *confDir) {
    // Read and cleared first, so the flag applies to this call alone, even one that fails early.
    const bool dirsFirst = envDirsFirst;
    envDirsFirst = 0;
    if (anySet(table) || anySet(appTable)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }

    char path[kPathSize];
    const char *qmtPath;
    // With the flag set or no confDir, the file is searched for and the result cached. Otherwise
    // confDir/qmt.conf is read directly.
    if (dirsFirst || !confDir) {
        if (!(qmtPath = findQmtConfPath_(confDir))) return -1;
    } else {
        qmtPath = joinPath(path, confDir, "qmt.conf") ? path : nullptr;
    }
    int qmtRc = qmtPath ? readConfFile_(table, appTable, qmtPath, nullptr) : -1;
    if (!qmtPath) qmerrno = QME_NO_QMT_CONF;
    // Saved because the steps below may change qmerrno.
    const int qmtErr = qmerrno;

    // In check-only mode the caller's first entry (QMT_ENABLE_TAV in readEnableTavOnly_) decides,
    // else the genParams_ slot does.
    const char *enable =
        enableCheckOnly ? (table ? table[0].value : nullptr) : genParams_[QMT_ENABLE_TAV].value;
    if (isN(enable)) tavEnabled = 0;

    // TAV settings come from tav.conf and the environment, except the few qmt.conf may hold.
    for (confParam *t : {table, appTable}) {
        for (confParam *p = t; p && p->name; p++) {
            if (p->value && startsWith(p->name, "TAV_") && !isTavKeptInQmtConf(p->name)) {
                free(p->value);
                p->value = nullptr;
            }
        }
    }
    // A qmt.conf failure is fatal except for a TAV daemon whose qmt.conf is missing. The TAV_ keys
    // above are cleared in either case.
    if (qmtRc < 0 && !(isTavDaemon_() && qmtErr == QME_NO_QMT_CONF)) {
        qmerrno = qmtErr;
        return -1;
    }

    if (tavEnabled) {
        const char *tavPath;
        // A TAV daemon given confDir without the flag reads confDir/tav.conf directly; otherwise
        // the file is searched for.
        if (!dirsFirst && confDir && isTavDaemon_()) {
            tavPath = joinPath(path, confDir, "tav.conf") ? path : nullptr;
        } else if (!(tavPath = findTavConfPath_(confDir))) {
            return -1;
        }
        if (!tavPath || readConfFile_(table, appTable, tavPath, "QMT_") < 0) {
            if (!tavPath) qmerrno = QME_NO_QMT_CONF;
            // Errors map to their TAV forms. A missing tav.conf makes fopen fail with
            // QME_NO_QMT_CONF, which becomes QME_NO_TAV_CONF.
            if (qmerrno == QME_NO_QMT_CONF)
                qmerrno = QME_NO_TAV_CONF;
            else if (qmerrno == QME_BAD_ENV)
                qmerrno = QME_BAD_TAV_ENV;
            else if (qmerrno == QME_CONF_SYNTAX)
                qmerrno = QME_TAV_CONF_SYNTAX;
            return -1;
        }
    }

    const qmEnvServices &svc = qmEnvServices_;
    // The optional hook runs last, after both files.
    return svc.fetchMasterConf ? svc.fetchMasterConf(table, appTable, confDir) : 0;
}

int readConfFile_(confParam *table, confParam *appTable, const char *path, const char *skipPrefix) {
    errLineNum_ = 0;
    if (!path) {
        qmerrno = QME_NO_QMT_CONF;
        return -1;
    }
    FILE *file;
    // The sudoers files go through the ownership checks of openSudoers. Mode "re" opens the others
    // close-on-exec.
    if (isSudoersPath(path)) {
        if (!(file = openSudoers(path))) return -1;
    } else if (!(file = fopen(path, "re"))) {
        qmerrno = QME_NO_QMT_CONF;
        return -1;
    }

    int count = 0, badErr = 0;
    for (;;) {
        // Taken before readLine_ moves count on, so errLineNum_ names the line where the bad entry
        // starts.
        const int firstLine = count + 1;
        char *line = readLine_(file, &count, 1);
        // A null line counts as the end of the file unless qmerrno says memory ran out.
        if (!line && qmerrno == QME_NO_MEM) {
            fclose(file);
            return -1;
        }
        if (!line) break;
        // A line of spaces only is skipped.
        if (!line[strspn(line, " ")]) continue;
        char *key, *value;
        // A bad line does not stop the read. The lines after it are still stored, and only the
        // first bad line's number and error are kept for the -1 at the end.
        if (parseConfLine_(line, &key, &value) < 0) {
            if (!errLineNum_) {
                errLineNum_ = firstLine;
                badErr = qmerrno;
            }
            continue;
        }
        if (startsWith(key, skipPrefix)) continue;
        // With onlyUnset 0 a later line overwrites an earlier one. A key that neither table knows
        // returns 0 and is ignored.
        if (storeConfValue_(table, appTable, key, value, 0) < 0) {
            fclose(file);
            return -1;
        }
    }
    fclose(file);
    if (errLineNum_) {
        qmerrno = badErr;
        return -1;
    }
    return 0;
}

int parseConfLine_(const char *line, char **key, char **value) {
    // Static, so key and value are overwritten by the next call; storeConfValue_ copies them
    // first.
    static char keyBuf[kLineBufSize], valueBuf[kLineBufSize];
    keyBuf[0] = valueBuf[0] = '\0';
    *key = keyBuf;
    *value = valueBuf;
    // A line of 4095 characters or more is refused with QME_BAD_ENV.
    if (strlen(line) >= kLineBufSize - 1) {
        qmerrno = QME_BAD_ENV;
        return -1;
    }
    static char work[kLineBufSize];
    strcpy(work, line);
    char *p = work + strspn(work, " ");
    // The key is the first word up to "=", and the value starts right after it.
    const size_t wordLen = strcspn(p, " ");
    char *eq = static_cast<char *>(memchr(p, '=', wordLen));
    // The first word must hold '=' after a non-empty key, with no blank right after it. "KEY= x"
    // and "KEY = x" fail, while "KEY=" gives an empty value.
    if (!eq || eq == p || eq[1] == ' ') {
        qmerrno = QME_CONF_SYNTAX;
        return -1;
    }
    memcpy(keyBuf, p, static_cast<size_t>(eq - p));
    keyBuf[eq - p] = '\0';
    char *cursor = eq + 1;
    if (*cursor) {
        const char *v = nextValueList_(&cursor, '"', '"');
        if (!v) {
            qmerrno = QME_CONF_SYNTAX;
            return -1;
        }
        strcpy(valueBuf, v);
        // Anything but spaces after the value that nextValueList_ returns is a syntax error.
        if (cursor[strspn(cursor, " ")]) {
            qmerrno = QME_CONF_SYNTAX;
            return -1;
        }
    }
    return 0;
}

int storeConfValue_(confParam *table, confParam *appTable, const char *key, const char *value,
                    int onlyUnset) {
    int found = 0;
    // Every slot with the key, in either table, gets the value. With onlyUnset, set slots are kept
    // but still count as found.
    for (confParam *t : {table, appTable}) {
        for (confParam *p = t; p && p->name; p++) {
            if (strcmp(p->name, key) != 0) continue;
            found = 1;
            if (onlyUnset && p->value) continue;
            if (!setValue(p, value)) {
                qmerrno = QME_NO_MEM;
                return -1;
            }
        }
    }
    return found;
}

int applyEnvOverrides_(confParam *table) {
    const char *noPack = getenv("QMB_INTERNAL_DISABLE_PACK_ENV");
    // When that variable is non-empty, the three pack keys keep their file values.
    const bool skipPack = noPack && *noPack;
    for (confParam *p = table; p && p->name; p++) {
        // TAV keys are not overridden while TAV is off.
        if (!tavEnabled && startsWith(p->name, "TAV_")) continue;
        if (skipPack &&
            (strcmp(p->name, "QMB_PACK_MYSUB") == 0 || strcmp(p->name, "QMB_MAX_PACK_JOBS") == 0 ||
             strcmp(p->name, "QMB_PACK_SKIP_ERROR") == 0))
            continue;
        const char *env = getenv(p->name);
        // A variable set to "" still overrides, storing "".
        if (env && !setValue(p, env)) {
            qmerrno = QME_NO_MEM;
            return -1;
        }
    }
    return 0;
}

const char *findQmtConfPath_(const char *dir) {
    // The first result is kept for the process, even when a later call passes a different dir.
    if (qmtConfPath) return qmtConfPath;
    char path[kPathSize];
    const char *envDir = getenv("QMT_ENVDIR");
    if (envDir && joinPath(path, envDir, "qmt.conf") && fileExists(path))
        return keepPath(&qmtConfPath, path);
    if (dir && joinPath(path, dir, "qmt.conf") && fileExists(path))
        return keepPath(&qmtConfPath, path);
    // The fallback is not checked for existence, so a missing file is reported by readConfFile_.
    return keepPath(&qmtConfPath, "/etc/qmt.conf");
}

const char *findTavConfPath_(const char *dir) {
    if (tavConfPath) return tavConfPath;
    char path[kPathSize];
    // Searched in order: TAV_ENVDIR, TAV_CONFDIR, the QMT_TAV_ENVDIR setting, then dir.
    const char *dirs[] = {getenv("TAV_ENVDIR"), getenv("TAV_CONFDIR"),
                          genParams_[QMT_TAV_ENVDIR].value, dir};
    for (const char *d : dirs)
        if (d && joinPath(path, d, "tav.conf") && fileExists(path))
            return keepPath(&tavConfPath, path);
    return keepPath(&tavConfPath, "/etc/tav.conf");
}

void setGetConfFromLdm_(int flag) {
    getConfFromLdm = flag;
}
int getConfFromLdm_() {
    return getConfFromLdm;
}
void setTavDaemon_() {
    tavDaemon = 1;
}
void clearTavDaemon_() {
    tavDaemon = 0;
}
int isTavDaemon_() {
    // Daemon status counts only while TAV is enabled.
    return tavDaemon && tavEnabled;
}
void setEnvDirsFirst_(int flag) {
    envDirsFirst = flag;
}
int envDirsFirst_() {
    return envDirsFirst;
}
void setEnableCheckOnly_(int flag) {
    enableCheckOnly = flag;
}
int enableCheckOnly_() {
    return enableCheckOnly;
}
void setConfOption_(int n) {
    confOption = n;
}
int getConfOption_() {
    return confOption;
}

int readEnableTavOnly_(confParam *appTable, const char *confDir) {
    // A throwaway one-entry table; its value is freed before returning. The call can still clear
    // tavEnabled, read tav.conf and fill appTable.
    confParam table[] = {{"QMT_ENABLE_TAV", nullptr}, {nullptr, nullptr}};
    enableCheckOnly = 1;
    int rc = readConfEnv_(table, appTable, confDir);
    enableCheckOnly = 0;
    free(table[0].value);
    return rc;
}

int syncParamPair_(confParam *a, confParam *b) {
    if (!a || !b) return -1;
    // The second slot wins when set; otherwise the first slot's value is copied into it. When both
    // are unset nothing changes.
    if (b->value) return setValue(a, b->value) ? 0 : -1;
    if (a->value) return setValue(b, a->value) ? 0 : -1;
    return 0;
}

int nonPrivilegedPorts() {
    // Decided once; later changes to the settings are not seen.
    if (nonPrivPorts >= 0) return nonPrivPorts;
    const char *wem = genParams_[TAV_SIMPLIFIED_WEM].value;
    const char *ports = genParams_[QMT_NON_PRIVILEGED_PORTS].value;
    int logClass = 0;
    // Either setting "y" turns the choice on. The setting that decided picks the log class that
    // allows the debug message.
    if (wem && strcasecmp(wem, "y") == 0)
        logClass = LC_TRACE;
    else if (ports && strcasecmp(ports, "y") == 0)
        logClass = LC_COMM;
    nonPrivPorts = logClass ? 1 : 0;
    if (logClass & logclass)
        qm_log(LOG_DEBUG, "nonPrivilegedPorts: QMT will not use privileged ports to communicate");
    return nonPrivPorts;
}

int ipv6Enabled_() {
    return ipv6Enabled;
}

void setIpv6Enabled_(const char *value) {
    ipv6Enabled = value && (value[0] == 'y' || value[0] == 'Y');
    if (qmEnvServices_.setIPv6Support) qmEnvServices_.setIPv6Support(ipv6Enabled);
}

uint16_t ldmPortNet_() {
    // Cached in network order. A port that fails the checks is not cached, so each call tries
    // again and returns 0.
    if (ldmPort) return ldmPort;
    syncParamPair_(&genParams_[QMT_LDM_PORT], &genParams_[TAV_LDM_PORT]);
    const char *text = genParams_[TAV_LDM_PORT].value;
    // Digits only, and strToIntInRange_ keeps values strictly between 0 and 65536. "6878" is kept,
    // while "0" and "70000" give INFINIT_INT.
    const int port = text && isDigitStr_(text) ? strToIntInRange_(text, 65536, 0) : INFINIT_INT;
    if (port != INFINIT_INT) ldmPort = htons(static_cast<uint16_t>(port));
    return ldmPort;
}

void setTavLdmPort_(const char *text) {
    if (!text) return;
    setValue(&genParams_[TAV_LDM_PORT], text);
    ldmPort = 0;  // the next ldmPortNet_ reads the new port
}

void setQmtStrictChecking_(const char *text) {
    if (text) setValue(&genParams_[QMT_STRICT_CHECKING], text);
}

int setGenParam_(const char *key, const char *value, confParam *table) {
    confParam *t = table ? table : genParams_;
    // 1 only when the key exists and the copy succeeded. A null value unsets the slot.
    const int i = key ? slotIndex(t, key) : -1;
    return i >= 0 && setValue(&t[i], value) ? 1 : 0;
}

int optionWordsMask_(const char *text) {
    static const struct {
        const char *word;
        int bit;
    } kWords[] = {
        {"SHORT_PIDLIST", 0x1},
        {"SHORT_EVENTFILE", 0x2},
        {"TV_SGIPAM", 0x4},
        {"CUMULATIVE_RUSAGE", 0x8},
        {"DISP_RES_USAGE_LIMITS", 0x10},
        {"RESERVE_BY_STARTTIME", 0x20},
        {"BRUN_WITH_TOPOLOGY", 0x40},
        {"QMB_POE_AUTHENTICATION", 0x80},
        {"QMB_POE_ALLOCATION", 0x100},
        {"TASK_SWAPLIMIT", 0x200},
        {"TASK_MEMLIMIT", 0x400},
        {"SCH_SERIAL_JOB_SAME", 0x800},
        {"QMB_HCLOSE_BY_WEX", 0x1000},
        {"PAM_REQUEUE_SELECT_TIMEOUT", 0x2000},
        {"PAM_WEX_PING_ENH", 0x4000},
        {"HOST_RUSAGE", 0x8000},
    };
    if (!text) return 0;
    int mask = 0;
    char buf[kLineBufSize];
    // Cut to 4095 characters. Words are matched without regard to case, and unknown ones are
    // ignored: "short_pidlist HOST_RUSAGE" gives 0x8001.
    strncpyTerm_(buf, text, sizeof buf);
    char *cursor = buf;
    while (const char *word = nextWord_(&cursor))
        for (const auto &w : kWords)
            if (strcasecmp(word, w.word) == 0) mask |= w.bit;
    return mask;
}

void freeConfParams_() {
    // Only the two library tables are emptied. Caller tables, qmTmpDir_, stripDomains_ and the
    // cached paths are left alone.
    for (confParam *t : {genParams_, sudoParams_}) {
        for (confParam *p = t; p->name; p++) {
            free(p->value);
            p->value = nullptr;
        }
    }
}

void freeConfPaths_() {
    // After this the next path lookup searches again.
    free(qmtConfPath);
    free(tavConfPath);
    qmtConfPath = tavConfPath = nullptr;
}

void setSudoersDir_(const char *dir) {
    // Null restores "/etc". Both readSudoers and the sudoers check in readConfFile_ build their
    // paths from this directory.
    sudoersDir = dir ? dir : "/etc";
}
