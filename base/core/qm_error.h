// The base library's error number, its texts, and the line writer every base log line goes
// through. Separate from the kernel error numbers (shared/rt/zor_error.h): never mix the two.
#pragma once

#include <cstdarg>
#include <cstdio>

// Process-wide cause of the last base-library failure; 0 means none. Plain global: the base
// library runs on one thread.
extern int qmerrno;

// Number of codes: 0 to 129.
inline constexpr int qm_nerr = 130;

// Text of each code, indexed by code; null where a code has no text of its own.
extern const char *const qm_errmsg[qm_nerr];

// Set by the ldm call layer when the master refused the connection; changes the text of code 5.
extern int masterLdmDown;

// Version text written into every log line; the caller of setLogVersion_ keeps it alive.
extern const char *LOG_VERSION;
void setLogVersion_(const char *version);

// Codes of qmerrno.
enum {
    QME_NO_ERR = 0,
    QME_XDR = 1,
    QME_MSG_SYS = 2,
    QME_BAD_ARGS = 3,
    QME_MASTER_UNKNOWN = 4,
    QME_LDM_DOWN = 5,
    QME_LDM_PROTOCOL = 6,
    QME_SOCK_SYS = 7,
    QME_ACCEPT_SYS = 8,
    QME_BAD_TASKF = 9,
    QME_NO_HOSTS = 10,
    QME_NO_ELIGIBLE_HOST = 11,
    QME_TIME_OUT = 12,
    QME_TAMB_DOWN = 13,
    QME_LDM_DENIED = 14,
    QME_LDM_IGNORE = 15,
    QME_UNKNOWN_HOST = 16,
    QME_HOST_LOCKED = 17,
    QME_HOST_UNLOCKED = 18,
    QME_UNKNOWN_MODEL = 19,
    QME_SIG_SYS = 20,
    QME_BAD_RESREQ = 21,
    QME_NO_RCHILD = 22,
    QME_NO_MEM = 23,
    QME_NO_QMT_CONF = 24,
    QME_BAD_ENV = 25,
    QME_LDM_NOT_REGISTERED = 26,
    QME_WEX_NOT_REGISTERED = 27,
    QME_WEX_TOO_MANY = 28,
    QME_BAD_USER = 29,
    QME_ROOT_DENIED = 30,
    QME_USER_DENIED = 31,
    QME_BAD_OPCODE = 32,
    QME_WEX_PROTOCOL = 33,
    QME_WEX_CALLBACK = 34,
    QME_WEX_MALLOC = 35,
    QME_WEX_FATAL = 36,
    QME_WEX_PTY = 37,
    QME_WEX_SOCKPAIR = 38,
    QME_WEX_FORK = 39,
    QME_NO_PRIV_SOCKS = 40,
    QME_GETWD = 41,
    QME_CONN_LOST = 42,
    QME_NO_SUCH_CHILD = 43,
    QME_PERMISSION = 44,
    QME_PTY_MODE = 45,
    QME_BAD_HOST = 46,
    QME_TAMB_PROTOCOL = 47,
    QME_WAIT_SYS = 48,
    QME_SETSTDIN = 49,
    QME_RPID_LIST_LEN = 50,
    QME_BAD_CLUSTER = 51,
    QME_TTY_VERSION = 52,
    QME_EXECV_SYS = 53,
    QME_NO_DIR = 54,
    QME_DIR_ACCESS = 55,
    QME_BAD_SERVICE_ID = 56,
    QME_FOREIGN_HOST = 57,
    QME_UNKNOWN_RES_NAME = 58,
    QME_UNKNOWN_RES_VALUE = 59,
    QME_TASK_EXISTS = 60,
    QME_NO_TASK = 61,
    QME_TASK_TABLE_FULL = 62,
    QME_RLIMIT_SYS = 63,
    QME_BAD_INDEX_LIST = 64,
    QME_LDM_MALLOC = 66,
    QME_NIO_INIT = 67,
    QME_CONF_SYNTAX = 68,
    QME_FILE_SYS = 69,
    QME_CONNECT_SYS = 70,
    QME_SELECT_SYS = 71,
    QME_EOF = 72,
    QME_ACCT_FORMAT = 73,
    QME_BAD_TIME = 74,
    QME_FORK = 75,
    QME_PIPE = 76,
    QME_YSUB_FILE = 77,
    QME_DCE_EXEC = 78,
    QME_EAUTH = 79,
    QME_NO_FILE = 80,
    QME_NO_CHAN = 81,
    QME_BAD_CHAN = 82,
    QME_INTERNAL = 83,
    QME_PROTOCOL = 84,
    QME_THREAD_SYS = 85,
    QME_MISC_SYS = 86,
    QME_LOGON_FAIL = 87,
    QME_RUSAGE_SYS = 88,
    QME_NO_SHARED_RES = 89,
    QME_BAD_RES_NAME = 90,
    QME_WEX_PARENT = 91,
    QME_NO_PASSWORD = 92,
    QME_SUDOERS_OPEN = 93,
    QME_SUDOERS_ROOT = 94,
    QME_I18N_SETLOCALE = 95,
    QME_I18N_CATOPEN = 96,
    QME_I18N_NOMEM = 97,
    QME_CANNOT_ALLOC = 98,
    QME_REGISTRY_SYS = 99,
    QME_NULL_FILE = 100,
    QME_SLAVE_NOT_READY = 101,
    QME_MASTER_DOWN = 102,
    QME_LABEL_INVALID = 103,
    QME_LABEL_ABOVE = 104,
    QME_LABEL_REJECTED = 105,
    QME_LABEL_NOT_DOMINATE = 106,
    QME_NET_UNREACHABLE = 108,
    QME_SERVER_HOSTS = 109,
    QME_TS_SESSION = 110,
    QME_ADDHOST_DENIED = 111,
    QME_NO_TAV_CONF = 113,
    QME_BAD_TAV_ENV = 114,
    QME_TAV_CONF_SYNTAX = 115,
    QME_MASTER_LIST = 116,
    QME_NAME_LOOKUP = 117,
    QME_BAD_PASSWORD = 118,
    QME_NO_PASSWD_USER = 119,
    QME_NOT_WINDOWS_HOST = 120,
    QME_NOT_MASTER_CANDIDATE = 121,
    QME_BAD_STRING = 122,
    QME_NOT_MASTER_OR_LOCAL = 123,
    QME_UNRESOLVABLE_HOST = 124,
    QME_NOT_CONSUMABLE = 125,
    QME_HOST_EXITING = 126,
    QME_LIVECONF_PERSIST = 127,
    QME_LIVECONF_FAILED = 128,
    QME_BAD_HOST_TYPE = 129,
};

// Size of the buffer expandErrFormat_ writes into.
inline constexpr int QM_ERRFMT_SIZE = 4096;

// Text for the current qmerrno: a static text, or a static buffer the next call overwrites.
const char *qm_errtext();

// Writes "prefix: text\n" (or "text\n" without a prefix) to standard error.
void qm_printerr(const char *prefix);

// Expands the first "%M" (else the first "%m", else the first "%k") of format into buffer
// (QM_ERRFMT_SIZE bytes), err being the saved errno; returns format itself when it has none.
// Percent signs of the inserted text are doubled, so the result stays a safe format.
const char *expandErrFormat_(int err, const char *format, char *buffer);

// Writes one stamped log line to stream, suppressing lines repeated within 600 seconds.
// level < 0 leaves the level out of the line. format takes "%M" and "%m" as above.
void qm_logline(int level, FILE *stream, const char *format, va_list args);

// qm_logline without a level.
void qm_logfile(FILE *stream, const char *format, ...);
