// The daemon log: one log per process, written to "<dir>/<name>.log.<host>",
// to the standard error stream or to the system log, with a level threshold,
// log classes, per-object debug filters and repeat suppression. Also the
// allocators that log their own failures.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <syslog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

// Levels 0 (LOG_EMERG) to 7 (LOG_DEBUG) are the system log's; 8 is ours.
#define LOG_TRACE 8

// Bits of zorlogclass; code that logs detail of a class tests its bit first.
enum : int {
    ZOR_LC_TRACE = 0x1,
    ZOR_LC_COMM = 0x2,
    ZOR_LC_AUTH = 0x4,
    ZOR_LC_MEM = 0x8,
    ZOR_LC_SYS = 0x10,
    ZOR_LC_PERF = 0x20,
    ZOR_LC_RSRC = 0x40,
    ZOR_LC_ALLOC = 0x80,
    ZOR_LC_CONTAINER = 0x100,
    ZOR_LC_ACTIVITY = 0x100,
    ZOR_LC_RXM = 0x200,
    ZOR_LC_CLIENT = 0x400,
    ZOR_LC_EVENT = 0x800,
    ZOR_LC_QUERY = 0x1000,
    ZOR_LC_RECOVER = 0x2000,
    ZOR_LC_CONF = 0x4000,
    ZOR_LC_CIPHER = 0x8000,
};

// Flags of a log stream.
enum : int {
    LOGSTREAM_SYSLOG = 0x1,
    LOGSTREAM_FILE = 0x2,
    LOGSTREAM_STDERR = 0x4,
    LOGSTREAM_KEEPOPEN = 0x8,
    LOGSTREAM_NOREPEAT = 0x10,
};

// Kinds of objects that per-object debug filters select.
enum : int {
    ZOR_DBGKIND_NONE = 0,  // always passes
    ZOR_DBGKIND_ALLOC = 1,
    ZOR_DBGKIND_CONTAINER = 2,
    ZOR_DBGKIND_CONSUMER = 3,
    ZOR_DBGKIND_USER = 4,
    ZOR_DBGKIND_HOST = 5,
};

enum { ZOR_LOGMSG_SIZE = 16384 };

struct logstream_t {
    int flags;
    char *logdir;  // or null
    char *tmpdir;
    char *name;
    FILE *file;  // while open
    pthread_mutex_t mutex;
    int repeats;      // times the remembered message came again unwritten
    time_t lasttime;  // when it was last seen
    char lastmsg[ZOR_LOGMSG_SIZE];
};

struct logrec_t {
    time_t time;
    int level;
    const char *text;
};

struct logdest_t {
    char *name;
    int (*append)(logdest_t *dest, logrec_t *rec);
    logstream_t stream;
};

// One per-object filter: a kind name ("alloc", "container", ...) and an
// object name, or "all" for every object of the kind.
struct zor_logfilter_t {
    char *kind;
    char *object;
};

extern int zorlogclass;
extern int zortiminglevel;
// Virtual-cluster mode and its host name: when both are set, log file names
// carry that name instead of the resolved own host name.
extern int vCluster;
extern char *vHostname;

void zor_openlog(const char *name, const char *dir, int flags, const char *mask);
void zor_openlog_daemon(const char *name, const char *dir, int foreground, const char *mask);
void zor_openlog_syslog(const char *name, const char *mask);
void zor_closelog();

// printf-style; "%M" gives the current kernel error text, "%m" the system's.
void zor_syslog(int level, const char *fmt, ...);
void zor_vsyslog(int level, const char *fmt, va_list ap);
void zor_tracelog(int kind, const char *object, const char *fmt, ...);
void zor_objlog(int level, int kind, const char *object, const char *fmt, ...);
// The message followed by the text of kernel error `code` (the system's
// error text for 31).
void zor_syslog_errno(int level, int code, const char *fmt, ...);
// Writes one record to one destination with repeat suppression; 0, or -1
// when it was not written.
int syslog_append(logdest_t *dest, logrec_t *rec);

// Level of a LOG_ name; 4 for null, -1 for any other text.
int zor_loglevel(const char *name);
int zor_setlogclass(const char *text);
int zor_checklogclass(const char *text);
int zor_settiminglevel(int n);
int zor_setdebugfilter(int count, const zor_logfilter_t *pairs);

// The host name used in log file names; 0, or -1 when it cannot be had.
int loghostname(char *buf, int len);
// A new copy (free()) of the temporary directory to use.
char *zor_tmpdir(const char *path);
// Owner and group of tav.conf; 0, or -1.
int confowner(uid_t *uid, gid_t *gid);

void *zor_malloc(int size, const char *caller);
void *zor_realloc(void *ptr, int size, const char *caller);
void *zor_calloc(int count, int size, const char *caller);

// Where system-log messages go: the system's syslog(3) unless replaced.
struct zorSyslogOps {
    void (*open)(const char *ident, int option, int facility);
    void (*send)(int priority, const char *text);
    void (*close)();
};
// Replaces the system-log calls; null puts the system's back.
void zor_setsyslogops(const zorSyslogOps *ops);
