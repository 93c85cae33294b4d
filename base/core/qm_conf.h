// The base library's configuration environment: the process-wide parameter table genParams_,
// whose positions other code addresses by the names below, and initenv_, which fills it once
// per process from qmt.conf, tav.conf (while TAV is on), optionally the master ldm's file, the
// environment, and the privileged settings of the sudoers files (sudoParams_).
#pragma once

#include <cstdint>

#include "base/core/conf_param.h"

// Positions in genParams_; the order is part of the interface.
enum genParamIndex {
    QMT_CONFDIR = 0,
    QMT_SERVERDIR = 1,
    QMT_LDM_DEBUG = 2,
    QMT_WEX_DEBUG = 3,
    QMT_STRIP_DOMAIN = 4,
    QMT_LDM_PORT = 5,
    QMT_WEX_PORT = 6,
    QMT_LOG_MASK = 7,
    QMT_SERVER_HOSTS = 8,
    QMT_AFS_CELLNAME = 9,
    QMT_KRB_SERVICE = 10,
    QMT_KRB_SRVTAB_FILE = 11,
    QMT_AUTH = 12,
    QMT_USE_HOSTEQUIV = 13,
    QMT_ID_PORT = 14,
    QMT_DCE_KEYFILE = 15,
    QMT_DCE_PRINCIPAL = 16,
    QMT_WEX_TIMEOUT = 17,
    QMT_API_CONNTIMEOUT = 18,
    QMT_API_RECVTIMEOUT = 19,
    QMT_AM_OPTIONS = 20,
    QMT_TMPDIR = 21,
    QMT_LOGDIR = 22,
    QMT_CLUSTER_ID = 23,
    QMT_DB_HOST = 24,
    QMT_EVENT_RECEIVER = 25,
    QMT_EVENT_PROGRAM = 26,
    QMT_SECUREDIR = 27,
    QMT_DHCP_ENV = 28,
    QMT_SYMBOLIC_LINK = 29,
    QMT_MASTER_LIST = 30,
    QMT_MLS_LOG = 31,
    QMT_ULDB_DOMAIN = 32,
    QMT_ENABLE_CSA = 33,
    QMT_INTERACTIVE_STDERR = 34,
    QMT_USER_DOMAIN = 35,
    QMT_LOG_MASK_WIN = 36,
    QMT_USE_PWM = 37,
    QMT_XC_NON_PRIVILEGED_PORTS = 38,
    QMT_GET_CONF = 39,
    QMT_GETCONF_MAX = 40,
    QMT_SECURE_COMM = 41,
    QMT_DEBUG_LDM = 42,
    QMT_TIME_LDM = 43,
    QMT_RSH = 44,
    QMT_STRICT_CHECKING = 45,
    QMT_XC_ALLOW_ADDRESS_MAPPING = 46,
    QMT_HOST_NET_FILTER = 47,
    QMT_DT_CLUSTER_WINDOW = 48,
    QMT_DT_CLUSTER_EVALUATE_INTERVAL = 49,
    QMT_NON_PRIVILEGED_PORTS = 50,
    QMT_USE_PWD_WIN = 51,
    QMT_LOGDIR_USE_WIN_REG = 52,
    QMT_SLURM_TMPDIR = 53,
    QMT_HOST_CACHE_DISABLE = 54,
    QMT_SHIFT_JIS_INPUT = 55,
    TAV_CONFDIR = 56,
    TAV_SERVERDIR = 57,
    TAV_LDM_DEBUG = 58,
    TAV_STRIP_DOMAIN = 59,
    TAV_LDM_PORT = 60,
    TAV_LOG_MASK = 61,
    TAV_MASTER_LIST = 62,
    TAV_LDM_CONNTIMEOUT = 63,
    TAV_LDM_RECVTIMEOUT = 64,
    TAV_TMPDIR = 65,
    TAV_LOGDIR = 66,
    TAV_CLUSTER_ID = 67,
    TAV_GET_CONF = 68,
    TAV_GETCONF_MAX = 69,
    TAV_DEBUG_LDM = 70,
    TAV_TIME_LDM = 71,
    TAV_PREFERRED_IP_MASK = 72,
    TAV_QMT_CONFDIR = 73,
    TAV_QMT_ENVDIR = 74,
    TAV_HOST_CACHE_DISABLE = 75,
    TAV_RSH = 76,
    QMT_DUALSTACK_PREFER_IPV6 = 77,
    QMT_HOST_CACHE_PTTL = 78,
    QMT_HOST_CACHE_NTTL = 79,
    TAV_DUALSTACK_PREFER_IPV6 = 80,
    TAV_HOST_CACHE_PTTL = 81,
    TAV_HOST_CACHE_NTTL = 82,
    QMT_LINUX_LEGACY_ACCT = 83,
    TAV_DHCP_ENV = 84,
    TAV_ENABLE_SUPPORT_IPV6 = 85,
    QMT_ENABLE_SUPPORT_IPV6 = 86,
    QMT_DT_CLUSTER_DISPATCH_WINDOW_ENH = 87,
    QMT_TAV_ENVDIR = 88,
    QMT_UNIT_FOR_LIMITS = 89,
    SIMU_LARGE_MEMINFO_FILE = 90,
    SIMU_LARGE_KXMINFO_MULTIPLIED_BY = 91,
    QMT_GETPASSWD_RETRY_COUNT = 92,
    TAV_LOGDIR_USE_WIN_REG = 93,
    QMT_LOAD_USER_PROFILE = 94,
    QMT_IO_TIMEOUT = 95,
    QMT_LDM_API_NTRIES = 96,
    TAV_SIMPLIFIED_WEM = 97,
    QMT_TAMB_PORT_RANGE = 98,
    TAV_PREDEFINED_RESOURCES = 99,
    QMT_ENABLE_TAV = 100,
    QMT_STRICT_RESREQ = 101,
    TAV_EXEC_PASSWORD_CIPHER = 102,
    QMT_EXEC_PASSWORD_CIPHER = 103,
    TAV_ENABLE_AUTO_DAEMON_SHUTDOWN = 104,
    DAEMON_SHUTDOWN_DELAY = 105,
    QMT_CRAY_PS_CLIENT = 106,
    TAV_LOGFILE_OWNER = 107,
    QMT_LOGFILE_OWNER = 108,
    TAV_TMPDIR_USE_WIN_REG = 109,
    QMT_TMPDIR_USE_WIN_REG = 110,
    QMT_SIMULATION = 111,
    QMT_JOB_PROC_CHKINTERVAL = 112,
    QMT_SIMU_DISABLE_AUTODNS = 113,
    QMB_UPPERCASE_DOMAIN_NAME = 114,
    QMT_SAVE_OLD_FORMAT_PASSWD = 115,
    QMT_PASSWD_DIR = 116,
    QMT_REMOTE_COPY_CMD = 117,
    QMT_KXM_LINUX_ENHANCE = 118,
    QMT_WINDOWS_HOST_TYPES = 119,
    QMT_KXM_REDHAT_LINUX_ENHANCE = 120,
    QMT_FORWARD_USER_TGT = 121,
    QMT_GETPWNAM_RETRY = 122,
    GEN_PARAM_COUNT = 123
};

// GEN_PARAM_COUNT slots and the null-named end slot.
extern confParam genParams_[GEN_PARAM_COUNT + 1];

// Positions in sudoParams_, read from the sudoers files alone.
enum sudoParamIndex {
    QMT_STARTUP_USERS = 0,
    QMT_STARTUP_PATH = 1,
    QMB_PRE_POST_EXEC_USER = 2,
    QMT_YEXEC_USER = 3,
    QMT_YAUTH_USER = 4,
    QMT_YAUTH_KEY = 5,
    QMT_LOAD_PLUGINS = 6,
    QMB_PRE_POST_EXEC_LABEL = 7,
    TAV_STARTUP_USERS = 8,
    TAV_STARTUP_PATH = 9,
    QMT_AUDIT_ENABLE = 10,
    QMT_AUDIT_DIR = 11,
    QMT_TAV_ADMIN_USER = 12,
    QMT_TAV_ADMIN_PASSWD = 13,
    TAV_STARTUP_ALTERNATE_PATHS = 14,
    SUDO_PARAM_COUNT = 15
};
extern confParam sudoParams_[SUDO_PARAM_COUNT + 1];

// The TAV_ keys that keep their value when qmt.conf sets them; null-terminated.
extern const char *const qmt_tav_params[];

// Process-wide switches. tavEnabled only ever goes from 1 to 0 (QMT_ENABLE_TAV "n");
// masterTavEnabled is what the master's configuration says.
extern int tavEnabled;
extern int masterTavEnabled;
// Retries of the configuration fetch from the master ldm.
extern int getldmconfTries;
// Line number of the first bad line of the last file read; 0 when none.
extern int errLineNum_;
// The temporary directory, fixed by the first initenv_.
extern char *qmTmpDir_;
// Copy of the host-name cache's compiled strip-domain list (length-prefixed suffixes).
extern char *stripDomains_;

// Reads the configuration once per process into genParams_ and fills appTable (may be null)
// the same way; confDir is tried after QMT_ENVDIR and may be null. Later calls read the files
// into appTable alone. 0, or -1 with qmerrno and appTable emptied (a table that came in with
// values is left alone); a failed first call is remembered, and every later call gives -1 with
// the same qmerrno.
int initenv_(confParam *appTable, const char *confDir);

// Reads qmt.conf (and tav.conf while TAV is on) into table and appTable, both of which must
// come in empty (else qmerrno 3), and fetches the master's file when that is asked for.
int readConfEnv_(confParam *table, confParam *appTable, const char *confDir);
// Reads one file: every good line stores its value into the slots of that name in table and
// appTable; keys starting with skipPrefix (may be null) are ignored. Lines that do not parse
// are skipped; the first one's number goes to errLineNum_ and its qmerrno is the result.
// The sudoers files must be owned by root and closed to group and others (93, 94).
int readConfFile_(confParam *table, confParam *appTable, const char *path, const char *skipPrefix);
// Splits one configuration line, KEY=value or KEY="words", into two static 4096-byte
// buffers that the next call overwrites. 0, or -1 with qmerrno 25 (a line of 4095 characters
// or more) or 68 (bad syntax).
int parseConfLine_(const char *line, char **key, char **value);
// Stores value into every slot called key of table and appTable; onlyUnset keeps slots that
// already hold a value. 1 when a slot has the key, 0 when none has, -1 without memory (23).
int storeConfValue_(confParam *table, confParam *appTable, const char *key, const char *value,
                    int onlyUnset);
// Applies the environment: a variable of a slot's name, even empty, replaces its value.
int applyEnvOverrides_(confParam *table);

// Where qmt.conf and tav.conf are looked for; the first answer is kept for the process.
// Null with qmerrno 23 without memory.
const char *findQmtConfPath_(const char *dir);
const char *findTavConfPath_(const char *dir);

// The fetch from the master ldm.
void setGetConfFromLdm_(int flag);
int getConfFromLdm_();
// A TAV daemon requires TAV_CONFDIR and TAV_SERVERDIR instead of the QMT_ pair, and goes on
// without qmt.conf. isTavDaemon_ also needs TAV on.
void setTavDaemon_();
void clearTavDaemon_();
int isTavDaemon_();
// Modes of the next read: the environment's directories first, and reading QMT_ENABLE_TAV alone.
void setEnvDirsFirst_(int flag);
int envDirsFirst_();
void setEnableCheckOnly_(int flag);
int enableCheckOnly_();
void setConfOption_(int n);
int getConfOption_();
// Reads QMT_ENABLE_TAV (and appTable) alone to learn whether TAV is on; the read's result.
int readEnableTavOnly_(confParam *appTable, const char *confDir);

// Keeps two slots in step: b's value is copied into a when b has one, else a's into b. -1 when
// either is null or a copy fails.
int syncParamPair_(confParam *a, confParam *b);

// 1 when sockets should use non-privileged ports (TAV_SIMPLIFIED_WEM or
// QMT_NON_PRIVILEGED_PORTS "Y"); the first answer holds for the process.
int nonPrivilegedPorts();
// The IPv6 switch: a value that begins with y or Y turns it on.
int ipv6Enabled_();
void setIpv6Enabled_(const char *value);
// The ldm port in network byte order from TAV_LDM_PORT, kept once known; 0 when unset.
uint16_t ldmPortNet_();
void setTavLdmPort_(const char *text);
void setQmtStrictChecking_(const char *text);
// Sets key in table (genParams_ when null): 1, or 0 without memory.
int setGenParam_(const char *key, const char *value, confParam *table);
// The bit mask of a blank-separated list of option words.
int optionWordsMask_(const char *text);
// Where tav.sudoers and qmt.sudoers are read from: "/etc" (null puts it back). Only tests move it.
void setSudoersDir_(const char *dir);
// Releases the values of genParams_ and sudoParams_, and the found file paths.
void freeConfParams_();
void freeConfPaths_();

// What the configuration environment and the base log writer need from the layers above this
// one. Every program reaches the environment through initenv_, which the libraries call lazily
// from any layer on first use (a client program has no start-up of its own that could do it), so
// the first read is the one place where the network start, the address and host-cache settings
// and the master's configuration can be applied; and the log writer, opened before any other
// layer is ready, names its file after the local host and gives it to the configured owner. The
// table is declared here and defined by base/ldm (env_services.cpp), the lowest layer that sees
// every service it names; each entry may be null, and is then skipped.
struct passwd;
struct qmEnvServices {
    int (*libStartup)();  // 0, or -1 with qmerrno
    // Parses the preferred networks of TAV_PREFERRED_IP_MASK; 0, or -1.
    int (*setPreferredIPMasks)(const char *masks);
    void (*setIPv6Support)(int on);
    // Hands the host-cache settings of genParams_ to the host-name cache; returns a new copy of
    // its compiled strip-domain list (null when there is none).
    char *(*configureHostCache)();
    const char *(*localHostName)();  // null when unknown
    // The account of a cluster user name after its domain prefix is stripped; null when none.
    struct passwd *(*lookupUser)(const char *clusterName);
    // When the configuration asks for the master's file and there are server hosts: opens the
    // ldm log and fetches the master's file into the unset slots (0, or -1 with qmerrno).
    // Otherwise 0 and nothing is read.
    int (*fetchMasterConf)(confParam *table, confParam *appTable, const char *confDir);
};
extern const qmEnvServices qmEnvServices_;
