/*
 * Sends base log lines to one of three places: a per-host file named from a directory, the ident
 * and the host; standard error; or syslog. qm_logopen and qm_perflogopen choose the place through
 * logOpen, which records the ident, parses the mask and tries the file, then a temporary-directory
 * file, then falls back to syslog. qm_log and qm_perflog go through writeLog, which reopens the
 * file for each line and switches to syslog whenever it cannot. Both logs share one state, mask,
 * ident and lock; only the file path is per log. Syslog calls go through a replaceable qmSyslogOps
 * table, and identical syslog messages are thinned.
 */
#include "base/core/qm_log.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>

#include "base/core/escape.h"
#include "base/core/mbstring.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/scanners.h"
#include "base/core/signals.h"

// Bit mask of the debug classes setLogClass_ last selected.
int logclass = 0;
// '1' at the position of each selected class, 0 elsewhere.
char logclassArray[LOG_CLASS_POSITIONS];
int timinglevel = 0;

namespace {

constexpr int kPathSize = 4096;
constexpr int kSyslogMsgSize = 32768;
// Of a run of identical syslog messages, one in this many more is sent (the 1st, 12th, 23rd...).
constexpr int kSyslogRepeatGap = 10;
constexpr int kIdentSize = 10;  // syslog ident: 9 characters and the NUL

// The main log and the performance log each have a path; the rest is shared by both.
struct LogInstance {
    char path[kPathSize];
    const char *nameFormat;
};
LogInstance mainLog{"", "%s/%s.log.%s"};
LogInstance perfLog{"", "%s/%s.perflog.%s"};

// Shared by both logs, so opening one changes where the other writes unless it has its own path.
int logState = QM_LOG_SYSLOG;
// Bit n enables level n. It is 0 until logOpen or setLogMask_ sets it, so every level is off
// before then.
int logMask = 0;
// syslog keeps the ident pointer it was opened with: both texts live in static buffers.
char identBase[kPathSize];
char syslogIdent[kIdentSize];
// Lock handle for initCs_, enterCs_ and leaveCs_, set up by logOpen.
int sysLogCs = 0;

struct {
    bool sent = false;
    char text[kSyslogMsgSize];
    int repeats = 0;
} lastSyslog;

// The text is passed as an argument to "%s", so percent signs in a message are never read as
// conversions.
void systemSend(int priority, const char *text) {
    syslog(priority, "%s", text);
}
// The default table; setSyslogOps_ with null restores it.
const qmSyslogOps systemOps = {openlog, setlogmask, systemSend, closelog};
const qmSyslogOps *syslogOps = &systemOps;

void openSyslog(const char *ident) {
    // LOG_PID and the daemon facility, then the shared mask is applied again. For syslog, bit p
    // passes priority p, so 0x1f lets priorities 0 to 4 through.
    syslogOps->open(ident, LOG_PID, LOG_DAEMON);
    syslogOps->setMask(logMask);
}

// Clearing the path sends later writes of this log down writeLog's syslog branch.
void toSyslogMode(LogInstance &log) {
    logState = QM_LOG_SYSLOG;
    log.path[0] = '\0';
    openSyslog(identBase);
}

bool isN(const char *value) {
    return value && strcasecmp(value, "n") == 0;
}

// Whether a directory is one every user may write to.
bool inSharedDirectory(const char *path) {
    const char *dir = dirName_(path);
    struct stat st;
    // False when the directory name cannot be taken or stat fails.
    return dir && stat(dir, &st) == 0 && (st.st_mode & S_IWOTH);
}

// Whether an existing log file may be written: ours, or the configured log owner's.
bool trustedOwner(const struct stat &st) {
    uid_t uid;
    gid_t gid;
    // The log owner counts only when logFileOwner_ can find one.
    return st.st_uid == geteuid() || (logFileOwner_(&uid, &gid) == 0 && st.st_uid == uid);
}

// Opens a log file for appending without following a link at its name. An existing file is
// used only when it is a regular file with one link, and in a directory every user may write
// only when it belongs to us or to the log owner: another user's file there is theirs to swap.
// A new file gets mode 0644 and, as root, the log owner; an existing one is made 0644 when
// chmodExisting.
FILE *openLogFile(const char *path, bool chmodExisting) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The first open has no O_CREAT. O_NONBLOCK keeps a FIFO at the name from blocking the open.
    int fd = open(path, flags);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes creation fail rather than reuse a file that appeared since the first open.
        // On EEXIST, that file is opened plainly and then checked like any other.
        fd = open(path, flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            created = true;
        else if (errno == EEXIST)
            fd = open(path, flags);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    // A link count other than 1 rejects a hard link to another file. A failed check closes the
    // descriptor and reports EPERM.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (!created && inSharedDirectory(path) && !trustedOwner(st))) {
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    if (created || chmodExisting) fchmod(fd, 0644);
    uid_t uid;
    gid_t gid;
    // The ownership change is tried only for a file this call created, and only as root.
    if (created && geteuid() == 0 && logFileOwner_(&uid, &gid) == 0 && fchown(fd, uid, gid) != 0) {
        // The file stays root's; it is still usable.
    }
    FILE *file = fdopen(fd, "a");
    // On failure fdopen does not take the descriptor, so it is closed here.
    if (!file) close(fd);
    return file;
}

// Tries the file at path; true (state file, path kept) when it can be had.
bool useLogFile(LogInstance &log, const char *path) {
    // The file is opened only to prove it usable (and to chmod an existing one), then closed.
    // writeLog reopens it for every line.
    FILE *file = openLogFile(path, true);
    if (!file) return false;
    fclose(file);
    // The pointer check skips copying when path is already log.path, as it would be an overlapping
    // copy.
    if (log.path != path) strncpyTerm_(log.path, path, sizeof log.path);
    logState = QM_LOG_FILE;
    return true;
}

// The same name in the temporary directory, for a log directory that cannot be used.
bool useTmpLogFile(LogInstance &log, const char *host) {
    char path[kPathSize];
    // qmTmpDir_ when set, otherwise "/tmp".
    const char *dir = qmTmpDir_ ? qmTmpDir_ : "/tmp";
    if (snprintfChecked_(path, sizeof path, log.nameFormat, dir, identBase, host) < 0) return false;
    return useLogFile(log, path);
}

void logOpen(LogInstance &log, const char *ident, const char *logDir, int toStderr,
             const char *maskName) {
    // A null ident gives an empty identBase.
    const char *slash = ident ? mbsrchr(ident, '/') : nullptr;
    strncpyTerm_(identBase, slash ? slash + 1 : (ident ? ident : ""), sizeof identBase);
    // A directory longer than kPathSize returns before syslogIdent and logMask are set, so both
    // keep their earlier values.
    if (logDir && strlen(logDir) > kPathSize) {
        toSyslogMode(log);
        return;
    }
    strncpyTerm_(syslogIdent, identBase, sizeof syslogIdent);
    initCs_(&sysLogCs);
    const char *maskText = nullptr;
    // A warning about a bad mask is logged only at the end, once the destination is chosen, so it
    // lands where later lines go.
    logMask = parseLogMask_(&maskText, maskName);
    if (toStderr) {
        logState = QM_LOG_STDERR;
        return;
    }

    // Without a host name, a directory or a formattable path, no file is tried and the log goes to
    // syslog.
    const char *host = qmEnvServices_.localHostName ? qmEnvServices_.localHostName() : nullptr;
    char path[kPathSize];
    bool done = false;
    if (logDir && *logDir && host &&
        snprintfChecked_(path, sizeof path, log.nameFormat, logDir, identBase, host) == 0) {
        struct stat st;
        // lstat does not follow a link. An existing name that is not a single-link regular file, a
        // symlink included, goes straight to syslog without the temporary fallback.
        if (lstat(path, &st) == 0) {
            done = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   (useLogFile(log, path) || useTmpLogFile(log, host));
        } else if (errno == ENOENT) {
            done = useLogFile(log, path) || useTmpLogFile(log, host);
        } else {
            done = useTmpLogFile(log, host);
        }
    }
    if (!done) toSyslogMode(log);
    if (maskText) qm_log(LOG_ERR, "%s", maskText);
}

// Sends one message to syslog; a run of identical messages is thinned.
void sendSyslog(int level, int err, const char *format, va_list args) {
    // Levels above LOG_DEBUG, which the LOG_DEBUG1 to LOG_DEBUG3 masks enable, are sent at
    // LOG_DEBUG.
    if (level > LOG_DEBUG) level = LOG_DEBUG;
    char expanded[QM_ERRFMT_SIZE];
    const char *fmt = expandErrFormat_(err, format, expanded);
    static char formatted[kSyslogMsgSize], message[kSyslogMsgSize];
    // A "%m" left in the format refers to the caller's error.
    errno = err;
    vsnprintf(formatted, sizeof formatted, fmt, args);
    escapeLogMessage_(formatted, message, sizeof message);
    // The first message is sent and its repeats 1 to 10 are dropped. Repeat 11 is sent and resets
    // the count, so a different message always goes through.
    if (lastSyslog.sent && strcmp(message, lastSyslog.text) == 0) {
        if (++lastSyslog.repeats <= kSyslogRepeatGap) return;
    } else {
        memcpy(lastSyslog.text, message, sizeof lastSyslog.text);
        lastSyslog.sent = true;
    }
    lastSyslog.repeats = 0;
    // Each message opens and closes the connection, so the ident is always ours.
    openSyslog(syslogIdent);
    syslogOps->send(level, message);
    syslogOps->close();
}

// Set while a line is written: a message the writer's own lookups produce is dropped.
bool writing = false;

void writeLog(LogInstance &log, int level, const char *format, va_list args) {
    // A level is written only when it is 0 to 30 and its own bit is set. LOG_INFO (6) under mask
    // 0x1f is dropped, because bit 6 is clear.
    const bool enabled = level >= 0 && level < 31 && (logMask >> level) & 1;
    if (!enabled || writing) return;
    writing = true;
    const int err = errno;
    // Standard error takes priority over any stored path.
    if (logState == QM_LOG_STDERR) {
        enterCs_(&sysLogCs);
        qm_logline(level, stderr, format, args);
        leaveCs_(&sysLogCs);
    } else if (log.path[0]) {
        enterCs_(&sysLogCs);
        // Reopened for each line, without the chmod, so a rotated or removed file is picked up
        // again. A successful open while in syslog mode returns the state to file.
        FILE *file = openLogFile(log.path, false);
        const bool opened = file != nullptr;
        if (opened) {
            if (logState == QM_LOG_SYSLOG) {
                syslogOps->close();
                logState = QM_LOG_FILE;
            }
            // openLogFile may have changed errno, and qm_logline reads it for "%m" and "%M".
            errno = err;
            qm_logline(level, file, format, args);
            fclose(file);
        } else if (logState == QM_LOG_FILE) {
            logState = QM_LOG_SYSLOG;
            openSyslog(syslogIdent);
        }
        leaveCs_(&sysLogCs);
        // The failed line still goes out through syslog, sent after the lock is released.
        if (!opened) sendSyslog(level, err, format, args);
    } else {
        sendSyslog(level, err, format, args);
    }
    writing = false;
    // The caller's errno is left as it was on entry.
    errno = err;
}

// Debug classes: each has an LC_ and an LC2_ name; some share a bit and differ only by position.
struct LogClass {
    const char *name;  // without its prefix
    int bit;
    int position;
    bool lc2Only;
};
constexpr LogClass kLogClasses[] = {
    {"SCHED", 0x1, 1, false},
    {"EXEC", 0x2, 2, false},
    {"TRACE", 0x4, 3, false},
    {"COMM", 0x8, 4, false},
    {"XDR", 0x10, 5, false},
    {"CHKPNT", 0x20, 6, false},
    {"FILE", 0x80, 9, false},
    {"AFS", 0x100, 10, false},
    {"AUTH", 0x200, 11, false},
    {"HANG", 0x400, 12, false},
    {"MULTI", 0x800, 13, false},
    {"SIGNAL", 0x1000, 14, false},
    {"DCE", 0x2000, 15, false},
    {"KXM", 0x4000, 16, false},
    {"MEMORY", 0x4000, 17, false},
    {"SYS", 0x8000, 18, false},
    {"JLIMIT", 0x10000, 19, false},
    {"FAIR", 0x20000, 20, false},
    {"PREEMPT", 0x40000, 21, false},
    {"PEND", 0x80000, 22, false},
    {"EEVENTD", 0x100000, 23, false},
    {"LOADINDX", 0x200000, 24, false},
    {"RESOURCE", 0x200000, 25, false},
    {"JGRP", 0x400000, 26, false},
    {"JARRAY", 0x800000, 27, false},
    {"MPI", 0x1000000, 28, false},
    {"ELDM", 0x2000000, 29, false},
    {"M_LOG", 0x4000000, 30, false},
    {"PERFM", 0x8000000, 31, false},
    {"DLOG", 0x10000000, 32, false},
    {"HPC", 0x20000000, 33, false},
    {"XDRVERSION", static_cast<int>(0x80000000u), 35, false},
    {"ADVRSV", 0x10000000, 37, false},
    {"RESREQ", 0x4000000, 38, false},
    {"USER1", 0, 39, true},
    {"USER2", 0, 40, true},
    {"SCHMOD_DEFAULT", 0, 41, true},
    {"SCHMOD_FCFS", 0, 42, true},
    {"SCHMOD_FAIRSHARE", 0, 43, true},
    {"SCHMOD_LIMIT", 0, 44, true},
    {"SCHMOD_PARALLEL", 0, 45, true},
    {"SCHMOD_RESERVE", 0, 46, true},
    {"SCHMOD_PREEMPTION", 0, 48, true},
    {"SCHMOD_ADVRSV", 0, 49, true},
    {"SCHMOD_PS", 0, 50, true},
    {"SCHMOD_APS", 0, 51, true},
    {"SCHMOD_CPUSET", 0, 52, true},
    {"GUARANTEE", 0, 53, true},
    {"INTERNAL_TEST", 0, 54, true},
    {"LIVECONF", 0, 55, true},
    {"PERFTIME", 0, 56, true},
};

bool namesClass(const char *word, const LogClass &c) {
    // Any class matches its "LC2_" name, but only classes that are not lc2Only match "LC_".
    // "LC_USER1" selects nothing, while "LC2_SCHED" sets bit 0x1 and position 1.
    if (strncmp(word, "LC2_", 4) == 0) return strcmp(word + 4, c.name) == 0;
    return !c.lc2Only && strncmp(word, "LC_", 3) == 0 && strcmp(word + 3, c.name) == 0;
}

// Owner of dir/name; false when it cannot be looked at.
bool fileOwner(const char *dir, const char *name, uid_t *uid, gid_t *gid) {
    char path[kPathSize + 16];
    struct stat st;
    // dir was checked to be at most kPathSize, so the extra 16 bytes fit the slash and either file
    // name.
    if (snprintfChecked_(path, sizeof path, "%s/%s", dir, name) < 0 || stat(path, &st) != 0)
        return false;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
}

}  // namespace

void qm_logopen(const char *ident, const char *logDir, int toStderr, const char *maskName) {
    logOpen(mainLog, ident, logDir, toStderr, maskName);
}

void qm_perflogopen(const char *ident, const char *logDir, int toStderr, const char *maskName) {
    // Shares the ident, mask, state and lock with the main log. Only perfLog's path is set
    // separately.
    logOpen(perfLog, ident, logDir, toStderr, maskName);
}

void qm_log(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLog(mainLog, level, format, args);
    va_end(args);
}

void qm_perflog(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeLog(perfLog, level, format, args);
    va_end(args);
}

void closeLog_() {
    // In file or stderr mode no syslog connection is open.
    if (logState == QM_LOG_SYSLOG) syslogOps->close();
}

int setLogMask_(int mask) {
    logMask = mask;
    // Returns the syslog ops' result, which for setlogmask is the previous mask.
    return syslogOps->setMask(mask);
}

void clearLogPath_() {
    // With the path cleared, the main log goes to syslog on later writes unless the state is
    // stderr.
    mainLog.path[0] = '\0';
}

const char *getLogPath_() {
    return mainLog.path;
}

void setLogPath_(const char *path) {
    strncpyTerm_(mainLog.path, path ? path : "", sizeof mainLog.path);
}

void restrictLog_(int flag) {
    // Runs only for flag 1, with a path, and when the mask is below 0xff or at least 0x800. The
    // file is made 0644 through a read-only descriptor.
    if (flag != 1 || !mainLog.path[0] || (logMask >= 0xff && logMask < 0x800)) return;
    int fd = open(mainLog.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0644);
    if (fd >= 0) close(fd);
    // The path is kept, so the next writeLog that opens the file sets the state back to file.
    logState = QM_LOG_SYSLOG;
}

int getLogState_() {
    return logState;
}

void setLogState_(int state) {
    // The value is stored without a check.
    logState = state;
}

int getLogClass_() {
    return logclass;
}

int isLogLevelOn_(int level) {
    if (level < 0) return 1;
    if (level > 30) return 0;
    // Compares the mask as a number rather than testing one bit. Level 3 needs at least 15, so
    // mask 0x1f (31) passes and 0x7 fails.
    return static_cast<long long>(logMask) >= (1LL << (level + 1)) - 1;
}

// Starts from nothing on each call. The timing level is set only when timingText is an integer,
// and unknown class words are ignored.
int setLogClass_(const char *classNames, const char *timingText) {
    timinglevel = 0;
    int mask = 0;
    memset(logclassArray, 0, sizeof logclassArray);
    if (timingText && isIntStr_(timingText)) timinglevel = atoi(timingText);
    if (classNames) {
        std::string copy(classNames);
        // nextWord_ advances a cursor into this private copy, not into classNames.
        char *cursor = copy.data();
        while (const char *word = nextWord_(&cursor)) {
            for (const LogClass &c : kLogClasses) {
                if (!namesClass(word, c)) continue;
                mask |= c.bit;
                logclassArray[c.position] = '1';
            }
        }
    }
    logclass = mask;
    return logclass;
}

int parseLogMask_(const char **textOut, const char *maskName) {
    static const struct {
        const char *name;
        int mask;
    } kMasks[] = {
        {"LOG_EMERG", 0x1},    {"LOG_ALERT", 0x3},    {"LOG_CRIT", 0x7},     {"LOG_ERR", 0xf},
        {"LOG_WARNING", 0x1f}, {"LOG_NOTICE", 0x3f},  {"LOG_INFO", 0x7f},    {"LOG_DEBUG", 0xff},
        {"LOG_DEBUG1", 0x1ff}, {"LOG_DEBUG2", 0x3ff}, {"LOG_DEBUG3", 0x7ff},
    };
    static char text[1024];
    if (textOut) *textOut = nullptr;
    // No mask name gives LOG_WARNING's 0x1f and no message.
    if (!maskName) return 0x1f;
    for (const auto &m : kMasks)
        if (strcmp(maskName, m.name) == 0) return m.mask;
    if (strcmp(maskName, "LOG_TRACE") == 0) {
        snprintf(text, sizeof text, "%s",
                 "Ldm not supported the log mask setting of LOG_TRACE. The log mask has now been "
                 "automatically set to LOG_DEBUG.");
        if (textOut) *textOut = text;
        return 0xff;
    }
    // The message names tav.conf or qmt.conf according to tavEnabled. The static text is
    // overwritten by the next call.
    const char *file = tavEnabled ? "tav.conf" : "qmt.conf";
    snprintf(text, sizeof text,
             "Invalid log mask %s defined in the %s file, system will default to %s. To change "
             "the log mask, modify the %s setting in the %s file.",
             maskName, file, "LOG_WARNING", tavEnabled ? "TAV_LOG_MASK" : "QMT_LOG_MASK", file);
    if (textOut) *textOut = text;
    return 0x1f;
}

int logFileOwner_(uid_t *uid, gid_t *gid) {
    // Tried in order: the TAV then the QMT log-owner parameter, resolved through lookupUser; the
    // owner of tav.conf; then the owner of qmt.conf. Returns 0 when one is found and -1 otherwise.
    const char *owner = genParams_[TAV_LOGFILE_OWNER].value;
    if (!owner) owner = genParams_[QMT_LOGFILE_OWNER].value;
    if (owner && qmEnvServices_.lookupUser) {
        if (struct passwd *pw = qmEnvServices_.lookupUser(owner)) {
            *uid = pw->pw_uid;
            *gid = pw->pw_gid;
            return 0;
        }
    }
    // tav.conf is skipped only when QMT_ENABLE_TAV is "n" in any case; unset counts as enabled.
    if (!isN(genParams_[QMT_ENABLE_TAV].value)) {
        const char *dir = getenv("TAV_CONFDIR");
        if (!dir) dir = "/etc";
        if (strlen(dir) > kPathSize) return -1;
        if (fileOwner(dir, "tav.conf", uid, gid)) return 0;
    }
    const char *dir = getenv("QMT_ENVDIR");
    if (!dir) dir = "/etc";
    if (strlen(dir) > kPathSize) return -1;
    return fileOwner(dir, "qmt.conf", uid, gid) ? 0 : -1;
}

char *joinArgs_(int argc, char **argv) {
    // Static buffer, overwritten by each call. Joining stops at the first null argument or at the
    // first piece strcatBounded_ rejects, so ("a", "b") gives "a b".
    static char buf[128];
    buf[0] = '\0';
    for (int i = 0; i < argc && argv[i]; i++) {
        if ((i > 0 && strcatBounded_(buf, sizeof buf, " ") < 0) ||
            strcatBounded_(buf, sizeof buf, argv[i]) < 0)
            break;
    }
    return buf;
}

void setSyslogOps_(const qmSyslogOps *ops) {
    // Null restores the system syslog functions.
    syslogOps = ops ? ops : &systemOps;
}
