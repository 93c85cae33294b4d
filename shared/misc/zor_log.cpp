/*
 * Logs messages for a process. The zor_syslog family filters by level, and object messages also by
 * a debug filter of kinds and names. It then expands %M or %m, escapes the text and hands one
 * record to each destination in the current list. zor_openlog builds that list with one
 * destination, whose stream writes to stderr, to a per-host file or to the system log, falling
 * back to the system log when no file opens. currentList, currentDest and filterTable are
 * process-wide, replaced by zor_openlog and freed by zor_closelog. Only the stream write and the
 * host-name cache take locks.
 */
#include "shared/misc/zor_log.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/escape.h"
#include "base/names/hostcache.h"
#include "shared/rt/clock.h"
#include "shared/misc/conf_file.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"
#include "shared/misc/zor_hostaddr.h"

// vCluster with a non-null vHostname makes loghostname use vHostname in place of the system host
// name.
int zorlogclass = 0;
int zortiminglevel = 0;
int vCluster = 0;
char *vHostname = nullptr;

namespace {

struct loglist_t {
    int level;      // threshold: a message is written when its level is at most this
    link_t *dests;  // logdest_t pointers, newest first
};

struct debugkind_t {
    int flags;         // 0x1: every object of the kind
    hashtab_t *names;  // object names, each value a copy of its key
};

constexpr int kRepeatWindow = 600;  // seconds within which an equal text is only counted
constexpr int kKindAll = 0x1;
constexpr int kHostNameMax = 1024;

// The list and its single destination installed by zor_openlog; filterTable maps a kind name from
// kKindNames to its debugkind_t.
loglist_t *currentList = nullptr;
logdest_t *currentDest = nullptr;
hashtab_t *filterTable = nullptr;

// The host name for log file names, worked out once by loghostname and copied out under hostMutex
// on every call.
pthread_mutex_t hostMutex = PTHREAD_MUTEX_INITIALIZER;
bool hostComputed = false;
char hostCache[kHostNameMax + 1];

void systemSend(int priority, const char *text) {
    syslog(priority, "%s", text);
}
const zorSyslogOps systemOps = {openlog, systemSend, closelog};
// Atomic so zor_setsyslogops can swap the open/send/close table while other threads log; every
// system-log call loads it afresh.
std::atomic<const zorSyslogOps *> syslogOps{&systemOps};

struct LevelName {
    const char *mask;
    const char *line;
};
// A level is its index here: zor_loglevel returns the position of the mask name and levelLineName
// maps the number back. Messages compare that number with loglist_t::level, so the order must
// follow the syslog priorities, with LOG_TRACE after LOG_DEBUG.
constexpr LevelName kLevels[] = {
    {"LOG_EMERG", "EMERG"}, {"LOG_ALERT", "ALERT"},  {"LOG_CRIT", "CRIT"},
    {"LOG_ERR", "ERROR"},   {"LOG_WARNING", "WARN"}, {"LOG_NOTICE", "NOTICE"},
    {"LOG_INFO", "INFO"},   {"LOG_DEBUG", "DEBUG"},  {"LOG_TRACE", "TRACE"},
};
constexpr int kNumLevels = sizeof kLevels / sizeof kLevels[0];

struct ClassName {
    const char *name;
    int bit;
};
constexpr ClassName kClasses[] = {
    {"LC_TRACE", ZOR_LC_TRACE},
    {"LC_COMM", ZOR_LC_COMM},
    {"LC_AUTH", ZOR_LC_AUTH},
    {"LC_MEM", ZOR_LC_MEM},
    {"LC_SYS", ZOR_LC_SYS},
    {"LC_PERF", ZOR_LC_PERF},
    {"LC_RSRC", ZOR_LC_RSRC},
    {"LC_ALLOC", ZOR_LC_ALLOC},
    {"LC_CONTAINER", ZOR_LC_CONTAINER},
    {"LC_ACTIVITY", ZOR_LC_ACTIVITY},
    {"LC_RXM", ZOR_LC_RXM},
    {"LC_CLIENT", ZOR_LC_CLIENT},
    {"LC_EVENT", ZOR_LC_EVENT},
    {"LC_QUERY", ZOR_LC_QUERY},
    {"LC_RECOVER", ZOR_LC_RECOVER},
    {"LC_CONF", ZOR_LC_CONF},
    {"LC_CIPHER", ZOR_LC_CIPHER},
};

// Indexed by debug kind number; slot 0 has no name and kMaxKind is the last index, so both must
// follow any change here.
const char *const kKindNames[] = {nullptr,          "alloc",      "container",
                                  "debug_consumer", "debug_user", "debug_host"};
constexpr int kMaxKind = 5;

int classBit(const char *word) {
    for (const ClassName &c : kClasses) {
        if (strcmp(c.name, word) == 0) return c.bit;
    }
    return -1;
}

const char *levelLineName(int level) {
    return level >= 0 && level < kNumLevels ? kLevels[level].line : "UNKNOWN";
}

void formatTime(time_t t, char *out, size_t size) {
    struct tm tm;
    // The milliseconds field is a fixed .000; a failed conversion leaves an empty stamp.
    if (!localtime_r(&t, &tm) || strftime(out, size, "%Y-%m-%d %H:%M:%S.000 %Z", &tm) == 0) {
        out[0] = '\0';
    }
}

// The first real "%<conv>" directive of `fmt` ("%%" escapes are skipped).
const char *findDirective(const char *fmt, char conv) {
    // Steps two bytes past each '%', so a "%%" pair or another directive such as "%d" is never
    // matched. In "100%%m %m" the first '%' is skipped and the one before the final m is returned.
    for (const char *p = fmt; (p = strchr(p, '%')); p += 2) {
        if (p[1] == conv) return p;
        if (p[1] == '\0') return nullptr;
    }
    return nullptr;
}

// Appends `text` to a format with every '%' doubled, so that an error text
// never acts as a directive.
void appendLiteral(std::string &out, const char *text) {
    for (; *text; text++) {
        if (*text == '%') out += '%';
        out += *text;
    }
}

// Formats a message: the first "%M" gives the current kernel error text, or
// else the first "%m" the text of the saved system error number.
void formatMessage(char *out, size_t size, const char *fmt, va_list ap, int savedErrno) {
    if (!fmt) {
        out[0] = '\0';
        return;
    }
    const char *at = findDirective(fmt, 'M');
    const char *insert = nullptr;
    char number[32];
    // %M wins: when both appear, only %M is replaced here, and a remaining %m is left to
    // vsnprintf, which on glibc expands it from errno.
    if (at) {
        insert = zor_strerror(zor_errno);
    } else if ((at = findDirective(fmt, 'm'))) {
        insert = strerrordesc_np(savedErrno);
        if (!insert) {
            snprintf(number, sizeof number, "error %d", savedErrno);
            insert = number;
        }
    }
    // errno is restored before each vsnprintf because the work in between may change it, and a %m
    // left in the format reads it.
    errno = savedErrno;
    if (!at) {
        vsnprintf(out, size, fmt, ap);
        return;
    }
    std::string expanded;
    try {
        // For "open %s: %m" with ENOENT saved, the format becomes "open %s: No such file or
        // directory", with %s still taking the first argument.
        expanded.assign(fmt, at - fmt);
        appendLiteral(expanded, insert);
        expanded += at + 2;
    } catch (const std::bad_alloc &) {
        // Without memory for the expanded format, the raw format is written as plain text and the
        // arguments are unused.
        snprintf(out, size, "%s", fmt);
        return;
    }
    errno = savedErrno;
    vsnprintf(out, size, expanded.c_str(), ap);
}

// Messages of no kind always pass. Otherwise the kind must have been registered by
// zor_setdebugfilter, and then it passes if set to "all", if the object is named "all", or if the
// object is in its name table.
bool filterPasses(int kind, const char *object) {
    if (kind == ZOR_DBGKIND_NONE) return true;
    if (kind < 0 || kind > kMaxKind || !object || !filterTable) return false;
    auto *k = static_cast<debugkind_t *>(hashlookup(filterTable, kKindNames[kind]));
    if (!k) return false;
    return (k->flags & kKindAll) || strcmp(object, "all") == 0 ||
           (k->names && hashlookup(k->names, object));
}

void dispatch(loglist_t *list, int level, const char *text) {
    logrec_t rec = {zor_time(), level, text};
    link_t *cursor;
    initLinkWalk(list->dests, &cursor);
    while (auto *dest = static_cast<logdest_t *>(walkLink(&cursor))) dest->append(dest, &rec);
}

void logMessage(int level, int kind, const char *object, const char *fmt, va_list ap) {
    loglist_t *list = currentList;
    if (!list || level > list->level) return;
    if (!filterPasses(kind, object)) return;
    // Saved before any work so %m describes the caller's error, and restored so logging leaves
    // errno unchanged.
    int savedErrno = errno;
    char text[ZOR_LOGMSG_SIZE], line[ZOR_LOGMSG_SIZE];
    formatMessage(text, sizeof text, fmt, ap, savedErrno);
    // Arguments may be a peer's text: its control characters must not start a forged line.
    dispatch(list, level, escapeLogMessage_(text, line, sizeof line));
    errno = savedErrno;
}

// Whether a log file belongs to this process's user or to the owner of tav.conf
// (who gets the files the log creates).
bool ownLogFile(const struct stat &st) {
    uid_t confUid;
    return st.st_uid == geteuid() || (confowner(&confUid, nullptr) == 0 && st.st_uid == confUid);
}

// Opens a log file for appending without following a link at its name; an
// existing file is used only when it is a regular file with one link, and in
// a directory every user may write (`shared`) only when it is our own file:
// another user's file there could be read or rewritten by that user. A new
// file gets mode 0644 and the owner of tav.conf.
FILE *openLogFile(const char *path, bool shared) {
    // O_NONBLOCK keeps open from waiting on a FIFO at that name; fstat below then refuses it as
    // not regular.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes creation fail instead of reusing a file made meanwhile; on EEXIST that file
        // is opened and checked like any existing one.
        fd = open(path, flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd = open(path, flags);
        }
    }
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (shared && !created && !ownLogFile(st))) {
        close(fd);
        return nullptr;
    }
    if (created) {
        // fchmod is not narrowed by the umask, as open's mode is.
        fchmod(fd, 0644);
        uid_t uid;
        gid_t gid;
        if (confowner(&uid, &gid) == 0 && fchown(fd, uid, gid) != 0) {
            // Not being able to hand the file over leaves it ours; it is still usable.
        }
    }
    FILE *fp = fdopen(fd, "a");
    if (!fp) close(fd);
    return fp;
}

FILE *openInDirectory(const char *dir, const char *name, const char *host, bool shared) {
    char path[4096];
    // For dir /var/log, name sched and host h1 this gives /var/log/sched.log.h1; a path that does
    // not fit gives null.
    int n = snprintf(path, sizeof path, "%s/%s.log.%s", dir, name, host);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    return openLogFile(path, shared);
}

// Settles where the next message of the stream goes: its file (opened here),
// or the system log when no file can be had.
int openDestination(logstream_t *s) {
    // Stderr needs no opening. A file is tried in logdir and then in tmpdir as a shared directory.
    // An empty host name, or both attempts failing, sets LOGSTREAM_SYSLOG for good, so later calls
    // skip the file search.
    if (s->flags & LOGSTREAM_STDERR) return 0;
    if ((s->flags & LOGSTREAM_FILE) && !(s->flags & LOGSTREAM_SYSLOG)) {
        char host[kHostNameMax + 1] = "";
        loghostname(host, sizeof host);
        if (host[0]) {
            if (s->logdir) s->file = openInDirectory(s->logdir, s->name, host, false);
            if (!s->file && s->tmpdir) s->file = openInDirectory(s->tmpdir, s->name, host, true);
        }
        if (!s->file) s->flags |= LOGSTREAM_SYSLOG;
    }
    if (s->flags & LOGSTREAM_SYSLOG) {
        syslogOps.load()->open(s->name, LOG_PID | LOG_NOWAIT, LOG_DAEMON);
    }
    return 0;
}

int writeLine(FILE *fp, const logstream_t *s, const logrec_t *rec) {
    char stamp[128];
    int pid = static_cast<int>(getpid());
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    // Pending repeats are reported first, stamped with the time of the last repeat.
    if (s->repeats > 0) {
        formatTime(s->lasttime, stamp, sizeof stamp);
        fprintf(fp, "%s [%d:%lu] ", stamp, pid, tid);
        fprintf(fp, "Last message repeated %d time(s).\n", s->repeats);
    }
    formatTime(rec->time, stamp, sizeof stamp);
    fprintf(fp, "%s %s [%d:%lu] ", stamp, levelLineName(rec->level), pid, tid);
    fprintf(fp, "%s\n", rec->text);
    return fflush(fp) == 0 && !ferror(fp) ? 0 : -1;
}

int writeRecord(logstream_t *s, const logrec_t *rec) {
    if (s->flags & LOGSTREAM_STDERR) return writeLine(stderr, s, rec);
    // A kept-open file is written directly. Otherwise the destination is settled again and the
    // file is closed after this record, so each message reopens it and a removed file is created
    // anew.
    if ((s->flags & LOGSTREAM_KEEPOPEN) && s->file) return writeLine(s->file, s, rec);
    if (openDestination(s) < 0) return -1;
    if (s->flags & LOGSTREAM_SYSLOG) {
        // Levels above LOG_DEBUG, such as trace, go to the system log as LOG_DEBUG.
        syslogOps.load()->send(rec->level > LOG_DEBUG ? LOG_DEBUG : rec->level, rec->text);
        return 0;
    }
    if (!s->file) return -1;
    int rc = writeLine(s->file, s, rec);
    if (!(s->flags & LOGSTREAM_KEEPOPEN)) {
        fclose(s->file);
        s->file = nullptr;
    }
    return rc;
}

void releaseDestination(logdest_t *dest) {
    logstream_t *s = &dest->stream;
    if (s->flags & LOGSTREAM_SYSLOG) syslogOps.load()->close();
    if (s->file) fclose(s->file);
    pthread_mutex_destroy(&s->mutex);
    free(s->logdir);
    free(s->tmpdir);
    free(s->name);
    free(dest->name);
    free(dest);
}

void freeKind(void *value) {
    auto *k = static_cast<debugkind_t *>(value);
    if (k->names) hashfree(k->names, nullptr);
    free(k);
}

bool isDirectory(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void zor_setsyslogops(const zorSyslogOps *ops) {
    syslogOps.store(ops ? ops : &systemOps);
}

void zor_openlog(const char *name, const char *dir, int flags, const char *mask) {
    // Whatever the caller left open is released, not leaked.
    if (currentList || filterTable) zor_closelog();

    auto *list = static_cast<loglist_t *>(calloc(1, sizeof(loglist_t)));
    if (!list || !(list->dests = initLink())) {
        free(list);
        return;
    }
    list->level = LOG_WARNING;

    auto *dest = static_cast<logdest_t *>(calloc(1, sizeof(logdest_t)));
    logstream_t *s = dest ? &dest->stream : nullptr;
    // A dir that is null, empty or starts with '0' leaves logdir null, so only the temporary
    // directory can hold the file.
    if (!dest || !(dest->name = strdup("SYSLOG")) || !(s->name = strdup(name ? name : "")) ||
        !(s->tmpdir = zor_tmpdir(nullptr)) ||
        (dir && dir[0] && dir[0] != '0' && !(s->logdir = strdup(dir)))) {
        if (dest) {
            free(dest->name);
            free(s->name);
            free(s->tmpdir);
            free(dest);
        }
        freeLink(list->dests);
        free(list);
        return;
    }
    dest->append = syslog_append;
    s->flags = flags | LOGSTREAM_NOREPEAT;
    pthread_mutex_init(&s->mutex, nullptr);
    // Tried once at opening, so a stream that cannot get its file switches to the system log
    // before the first message; the file is closed again unless kept open.
    openDestination(s);
    if (!(s->flags & LOGSTREAM_KEEPOPEN) && s->file) {
        fclose(s->file);
        s->file = nullptr;
    }

    int level = zor_loglevel(mask);
    list->level = level < 0 ? LOG_WARNING : level;
    if (pushLink(list->dests, dest) < 0) {
        releaseDestination(dest);
        freeLink(list->dests);
        free(list);
        return;
    }
    currentList = list;
    currentDest = dest;
    // Reported only after the list is installed, so it goes through the new log at the default
    // threshold, which LOG_ERR passes.
    if (level < 0) {
        zor_syslog(LOG_ERR, "zor_openlog: Incorrect TAV_LOG_MASK=%s defined, use default %s", mask,
                   "LOG_WARNING");
    }
}

void zor_openlog_daemon(const char *name, const char *dir, int foreground, const char *mask) {
    zor_openlog(name, dir, foreground ? LOGSTREAM_STDERR : LOGSTREAM_FILE, mask);
}

void zor_openlog_syslog(const char *name, const char *mask) {
    zor_openlog(name, nullptr, LOGSTREAM_SYSLOG, mask);
}

void zor_closelog() {
    // The debug filter goes too; a later zor_openlog starts without one.
    if (filterTable) hashfree(filterTable, freeKind);
    filterTable = nullptr;
    if (currentList) {
        if (currentDest) {
            removeLink(currentList->dests, currentDest);
            releaseDestination(currentDest);
        }
        freeLink(currentList->dests);
        free(currentList);
    }
    currentList = nullptr;
    currentDest = nullptr;
}

void zor_vsyslog(int level, const char *fmt, va_list ap) {
    logMessage(level, ZOR_DBGKIND_NONE, nullptr, fmt, ap);
}

void zor_syslog(int level, const char *fmt, ...) {
    loglist_t *list = currentList;
    // Checked before va_start so suppressed messages cost no argument handling.
    if (!list || level > list->level) return;
    va_list ap;
    va_start(ap, fmt);
    logMessage(level, ZOR_DBGKIND_NONE, nullptr, fmt, ap);
    va_end(ap);
}

void zor_tracelog(int kind, const char *object, const char *fmt, ...) {
    loglist_t *list = currentList;
    if (!list || LOG_TRACE > list->level) return;
    va_list ap;
    va_start(ap, fmt);
    logMessage(LOG_TRACE, kind, object, fmt, ap);
    va_end(ap);
}

void zor_objlog(int level, int kind, const char *object, const char *fmt, ...) {
    loglist_t *list = currentList;
    if (!list || level > list->level) return;
    va_list ap;
    va_start(ap, fmt);
    logMessage(level, kind, object, fmt, ap);
    va_end(ap);
}

void zor_syslog_errno(int level, int code, const char *fmt, ...) {
    int savedErrno = errno;
    loglist_t *list = currentList;
    if (!list || level > list->level) return;
    char text[ZOR_LOGMSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    formatMessage(text, sizeof text, fmt, ap, savedErrno);
    va_end(ap);
    // Code 31 appends the saved errno's text through %m, and any other code appends
    // zor_strerror(code). The formatted text is passed as a %s argument, so a '%' in it is not
    // read again.
    if (code == 31) {
        errno = savedErrno;
        zor_syslog(level, "%s due to system error, %m", text);
    } else {
        zor_syslog(level, "%s, %s", text, zor_strerror(code));
    }
    errno = savedErrno;
}

int syslog_append(logdest_t *dest, logrec_t *rec) {
    if (!dest || !rec || !rec->text) return -1;
    logstream_t *s = &dest->stream;
    pthread_mutex_lock(&s->mutex);
    bool suppress = s->flags & LOGSTREAM_NOREPEAT;
    // An equal text within 600 seconds of its previous occurrence is only counted, and lasttime
    // moves with each repeat. Texts at 0, 500 and 1000 seconds are written once, then counted
    // twice.
    if (suppress && strcmp(rec->text, s->lastmsg) == 0 && rec->time < s->lasttime + kRepeatWindow) {
        s->repeats++;
        s->lasttime = rec->time;
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    int rc = writeRecord(s, rec);
    // lastmsg and the count change only after a successful write.
    if (rc == 0 && suppress) {
        snprintf(s->lastmsg, sizeof s->lastmsg, "%s", rec->text);
        s->repeats = 0;
        s->lasttime = rec->time;
    }
    pthread_mutex_unlock(&s->mutex);
    return rc;
}

int zor_loglevel(const char *name) {
    // A null mask means LOG_WARNING; an unknown name gives -1, which zor_openlog replaces by
    // LOG_WARNING and reports.
    if (!name) return LOG_WARNING;
    for (int i = 0; i < kNumLevels; i++) {
        if (strcmp(kLevels[i].mask, name) == 0) return i;
    }
    return -1;
}

int zor_setlogclass(const char *text) {
    int mask = 0;
    if (text) {
        std::string copy(text);
        // The word buffer is as long as the whole text, so any word fits. Unknown words are
        // skipped: "LC_COMM LC_FOO" sets only ZOR_LC_COMM. A null text clears the mask.
        std::string word(copy.size() + 1, '\0');
        char *cursor = copy.data();
        while (getWordBuf(&cursor, word.data())) {
            int bit = classBit(word.c_str());
            if (bit > 0) mask |= bit;
        }
    }
    zorlogclass = mask;
    return zorlogclass;
}

int zor_checklogclass(const char *text) {
    if (!text) return 0;
    std::string copy(text);
    std::string word(copy.size() + 1, '\0');
    char *cursor = copy.data();
    while (getWordBuf(&cursor, word.data())) {
        if (classBit(word.c_str()) < 0) return -1;
    }
    return 0;
}

int zor_settiminglevel(int n) {
    zortiminglevel = n > 0 ? n : 0;
    return zortiminglevel;
}

int zor_setdebugfilter(int count, const zor_logfilter_t *pairs) {
    if (count <= 0 || !pairs) return -1;
    if (!filterTable) filterTable = hashmake(101);
    for (int i = 0; i < count; i++) {
        const char *kindName = pairs[i].kind;
        const char *object = pairs[i].object;
        if (!kindName || !object) continue;
        auto *k = static_cast<debugkind_t *>(hashlookup(filterTable, kindName));
        if (!k) {
            k = static_cast<debugkind_t *>(calloc(1, sizeof(debugkind_t)));
            if (!k) return -1;
            hashinstall(filterTable, kindName, k);
        }
        // A kind set to "all" ignores later names, and duplicate names are skipped. An allocation
        // failure returns -1 with the earlier pairs already installed.
        if (k->flags & kKindAll) continue;
        if (strcmp(object, "all") == 0) {
            k->flags |= kKindAll;
            continue;
        }
        if (!k->names) k->names = hashmake(101);
        if (hashlookup(k->names, object)) continue;
        char *copy = strdup(object);
        if (!copy) return -1;
        hashinstall(k->names, object, copy);
    }
    return 0;
}

int loghostname(char *buf, int len) {
    if (!buf || len <= 0) return -1;
    int rc = 0;
    pthread_mutex_lock(&hostMutex);
    if (!hostComputed) {
        // Set before the name is worked out, so only the first call can return -1; later calls
        // copy whatever hostCache holds.
        hostComputed = true;
        if (vCluster && vHostname) {
            snprintf(hostCache, sizeof hostCache, "%s", vHostname);
        } else {
            char system[kHostNameMax + 1];
            if (gethostname(system, sizeof system) != 0) {
                rc = -1;
            } else {
                system[kHostNameMax] = '\0';
                // The lookup may read tav.conf; the caller's error numbers stay as they were.
                int savedZorErrno = zor_errno;
                int savedErrno = errno;
                struct addrinfo *answer = zor_gethostaddrinfo(system);
                zor_errno = savedZorErrno;
                errno = savedErrno;
                // No answer gives "localhost", and an answer without a canonical name gives the
                // system name; the result is stored in lower case.
                const char *name = "localhost";
                if (answer) name = answer->ai_canonname ? answer->ai_canonname : system;
                snprintf(hostCache, sizeof hostCache, "%s", name);
                freeDupAddrinfoMT(answer);
                zor_strtolower(hostCache);
            }
        }
    }
    snprintf(buf, len, "%s", hostCache);
    pthread_mutex_unlock(&hostMutex);
    return rc;
}

// A new copy for the caller to free: path if it names a directory, else TMPDIR if that does, else
// /tmp.
char *zor_tmpdir(const char *path) {
    if (isDirectory(path)) return strdup(path);
    const char *env = getenv("TMPDIR");
    if (isDirectory(env)) return strdup(env);
    return strdup("/tmp");
}

int confowner(uid_t *uid, gid_t *gid) {
    const char *dir = getenv("TAV_ENVDIR");
    if (!dir) dir = getenv("TAV_CONFDIR");
    if (!dir) dir = "/etc";
    if (strlen(dir) > 4096) return -1;
    std::string path = std::string(dir) + "/tav.conf";
    struct stat st;
    // lstat reports the owner of a link at that name, not of its target.
    if (lstat(path.c_str(), &st) != 0) return -1;
    if (uid) *uid = st.st_uid;
    if (gid) *gid = st.st_gid;
    return 0;
}

void *zor_malloc(int size, const char *caller) {
    void *p = malloc(static_cast<size_t>(size));
    if (!p) zor_syslog(LOG_ERR, "%s:malloc() failed for size %d", caller, size);
    return p;
}

void *zor_realloc(void *ptr, int size, const char *caller) {
    void *p = realloc(ptr, static_cast<size_t>(size));
    // realloc may return null for size 0 without failing, so that case is not logged.
    if (!p && size != 0) zor_syslog(LOG_ERR, "%s:realloc() failed for size %d", caller, size);
    return p;
}

void *zor_calloc(int count, int size, const char *caller) {
    void *p = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
    if (!p) zor_syslog(LOG_ERR, "%s:calloc() failed for count %d size %d", caller, count, size);
    return p;
}
