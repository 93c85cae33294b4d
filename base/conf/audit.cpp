/*
 * Keeps an audit trail of configuration changes: one-line log entries per subject and host, and
 * snapshots of the tracked configuration files. auditInit_ decides once, under auditLogLock,
 * whether auditing is on: QMT_AUDIT_ENABLE must match, and the audit directory, timestamp file and
 * snapshot root must be made, and the cluster and batch configuration directories found. auditOn_
 * triggers that decision on first use. auditLog_ appends one escaped, stamped line, and
 * snapshotConfig_ copies each tracked file whose modification time differs from its slot in the
 * timestamp file, then writes the new time back. Trail files are opened without following links
 * and owned by the log file owner.
 */
#include "base/conf/audit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/conf/conf_internal.h"
#include "base/core/clock.h"
#include "base/core/escape.h"
#include "base/core/mbstring.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/signals.h"
#include "base/names/hostcache.h"
#include "base/net/fixed_io.h"

namespace {

constexpr int kDirSize = 256;
// Each tracked file has one 8-byte slot in the timestamp file, so this is its exact size; with 11
// files that is 88 bytes.
constexpr int kStampBytes = AUDIT_TRACKED_FILES * 8;

// AUDIT_UNDECIDED until auditInit_ decides; after that it stays fixed for the life of the process.
int auditState = AUDIT_UNDECIDED;
// Guards the decision and each append to a trail file.
int auditLogLock = 0;
// Emptied unless auditing is on.
char auditDir[kDirSize];
char clusterConfDir[kDirSize];
char batchConfDir[kDirSize];
// Filled by findTrackedDirs. Entries of trackedFiles point into these buffers, so their names and
// directories are valid only after the decision.
char clusterFileName[kDirSize];

struct trackedFile {
    const char *name;
    const char *dir;
};

// The tracked files in timestamp order: eight batch files, then three cluster files.
trackedFile trackedFiles[AUDIT_TRACKED_FILES] = {
    {"qmb.hosts", batchConfDir},          {"qmb.modules", batchConfDir},
    {"qmb.nqsmaps", batchConfDir},        {"qmb.params", batchConfDir},
    {"qmb.queues", batchConfDir},         {"qmb.resources", batchConfDir},
    {"qmb.serviceclasses", batchConfDir}, {"qmb.users", batchConfDir},
    {"qmt.conf", clusterConfDir},         {"qmt.shared", clusterConfDir},
    {clusterFileName, clusterConfDir},
};

// Falls back to the process's own ids when the log file owner is unknown.
void auditOwner(uid_t *uid, gid_t *gid) {
    if (logFileOwner_(uid, gid) < 0) {
        *uid = getuid();
        *gid = getgid();
    }
}

// SIGCHLD held back for the life of the object.
class ChildSignalBlock {
  public:
    ChildSignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~ChildSignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    ChildSignalBlock(const ChildSignalBlock &) = delete;
    ChildSignalBlock &operator=(const ChildSignalBlock &) = delete;

  private:
    sigset_t old_;
};

// Opens an existing file of the trail without following a link, and only when it is a regular
// file with one name: another user must not make the trail write elsewhere.
int openTrailFile(const char *path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The checks use the opened descriptor itself, so the file checked is the file that gets
    // written.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// False for a null value or one that strncpyChecked_ rejects.
bool setDir(char *buf, const char *value) {
    return value && strncpyChecked_(buf, value, kDirSize) == 0;
}

// The timestamp file: kept when it has its size, else made anew with zero times.
bool readyTimestampFile(const char *path, uid_t uid, gid_t gid) {
    struct stat st;
    // A regular file of the wrong size is removed and made again; a link, a directory or anything
    // else fails.
    if (lstat(path, &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size == kStampBytes) return true;
        if (!S_ISREG(st.st_mode) || unlink(path) < 0) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    // Made anew with zero times, so the next snapshotConfig_ finds changed times and copies the
    // tracked files.
    if (mkOwned_(path, uid, gid, 0644, 1) != 0) return false;
    int fd = openTrailFile(path, O_WRONLY | O_TRUNC);
    char zeros[kStampBytes] = {};
    bool ok = fd >= 0 && write(fd, zeros, sizeof zeros) == static_cast<ssize_t>(sizeof zeros);
    if (fd >= 0) close(fd);
    // A partly written file is removed.
    if (!ok) unlink(path);
    return ok;
}

// The local cluster among those the shared file lists: fills the cluster file name and the
// batch configuration directory. Reads the configuration for the two directories first.
bool findTrackedDirs() {
    // initenv_ fills the two values, which are freed at the end on every path; the null entry ends
    // the table.
    confParam table[] = {{"QMT_CONFDIR", nullptr}, {"QMB_CONFDIR", nullptr}, {nullptr, nullptr}};
    // The configuration directory is TAV_ENVDIR, else TAV_CONFDIR, else /etc.
    const char *confDir = getenv("TAV_ENVDIR");
    if (!confDir) confDir = getenv("TAV_CONFDIR");
    if (!confDir) confDir = "/etc";
    bool found = false;
    if (initenv_(table, confDir) == 0 && setDir(clusterConfDir, table[0].value) && table[1].value) {
        std::string shared = std::string(clusterConfDir) + "/" + "qmt.shared";
        if (sharedConf *sc = qm_readshared(shared.c_str())) {
            // Stops at the first cluster whose file lists this host.
            for (int i = 0; i < sc->numCls && !found; ++i) {
                const char *name = sc->clusterNames[i];
                std::string file = std::string(clusterConfDir) + "/" + "qmt.cluster." + name;
                if (!findLocalCluster_(file.c_str(), sc)) continue;
                // QMB_CONFDIR, the cluster name and configdir: "/b" and cluster "c1" give
                // "/b/c1/configdir".
                std::string batch = std::string(table[1].value) + "/" + name + "/" + "configdir";
                found = snprintfChecked_(clusterFileName, kDirSize, "%s%s", "qmt.cluster.", name) ==
                            0 &&
                        setDir(batchConfDir, batch.c_str());
            }
        }
    }
    free(table[0].value);
    free(table[1].value);
    return found;
}

int decide() {
    const char *enable = sudoParams_[QMT_AUDIT_ENABLE].value;
    // Any value other than the on value, compared without case, turns auditing off without
    // touching the disk.
    if (!enable || strcasecmp(enable, QMT_AUDIT_ON) != 0) return AUDIT_OFF;
    uid_t uid;
    gid_t gid;
    auditOwner(&uid, &gid);
    const char *configured = sudoParams_[QMT_AUDIT_DIR].value;
    // The configured directory is tried first, then defaultAuditDir; one of them must be made, or
    // already be a real directory, and take the owner.
    if (!(setDir(auditDir, configured) && mkOwned_(auditDir, uid, gid, 0755, 2) == 0) &&
        !(setDir(auditDir, defaultAuditDir) && mkOwned_(auditDir, uid, gid, 0755, 2) == 0))
        return AUDIT_OFF;
    std::string stamps = std::string(auditDir) + "/" + timestampFile;
    if (!readyTimestampFile(stamps.c_str(), uid, gid)) return AUDIT_OFF;
    std::string root = std::string(auditDir) + "/" + snapshotRootDir;
    if (mkOwned_(root.c_str(), uid, gid, 0755, 2) != 0) return AUDIT_OFF;
    return findTrackedDirs() ? AUDIT_ON : AUDIT_OFF;
}

// The snapshot directory of this run: the stamped name, or it with ".1" to ".97" when taken.
bool makeSnapshotDir(std::string *dir, uid_t uid, gid_t gid) {
    // The stamp is local time as eight date digits, an underscore and six time digits.
    time_t now = clockNow_();
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%.04d%.2d%.2d_%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string base =
        std::string(auditDir) + "/" + snapshotRootDir + "/" + snapshotDirPrefix + stamp;
    std::string name = base;
    struct stat st;
    // Two runs in the same second get different names; once the ".97" name is also taken, no
    // snapshot is made.
    for (int i = 1; lstat(name.c_str(), &st) == 0; ++i) {
        if (i > 97) return false;
        name = base + "." + std::to_string(i);
    }
    if (mkOwned_(name.c_str(), uid, gid, 0755, 2) != 0) return false;
    *dir = name;
    return true;
}

// A write lock on the whole timestamp file, asked for up to 100 times half a second apart.
bool lockTimestamps(int fd) {
    // Zero l_start and l_len lock the whole file. F_SETLK never waits, so the loop gives up after
    // about 50 seconds (100 tries, 0.5 s apart).
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    for (int i = 0; i < 100; ++i) {
        if (fcntl(fd, F_SETLK, &lk) == 0) return true;
        sleepMs_(500);
    }
    return false;
}

}  // namespace

int auditInit_() {
    // The lock keeps two threads from deciding at the same time; a decided state is only returned.
    enterCs_(&auditLogLock);
    if (auditState == AUDIT_UNDECIDED) {
        ChildSignalBlock block;
        auditState = decide();
        // When auditing is off the directory is cleared, so auditDir_ gives an empty string.
        if (auditState != AUDIT_ON) auditDir[0] = '\0';
    }
    leaveCs_(&auditLogLock);
    return auditState;
}

int auditOn_() {
    // Unlocked first check; auditInit_ checks again under the lock.
    if (auditState == AUDIT_UNDECIDED) auditInit_();
    return auditState == AUDIT_ON;
}

const char *auditDir_() {
    return auditDir;
}

int auditLog_(int kind, const char *format, const char *subject, ...) {
    if (!auditOn_()) return 0;
    // The subject becomes part of a file name, so a "/", an empty subject or ".." is refused, as
    // is a kind outside 1 to 9.
    if (kind < 1 || kind > 9 || !format || !subject || !*subject || strchr(subject, '/') ||
        strcmp(subject, "..") == 0)
        return -1;
    const char *host = qm_getmyhostname2();
    // The file is the audit directory, then subject, infix and host joined by dots: subject "s" on
    // host "h1" gives "s.<infix>.h1".
    std::string path =
        std::string(auditDir) + "/" + subject + "." + auditLogInfix + "." + (host ? host : "");
    uid_t uid;
    gid_t gid;
    auditOwner(&uid, &gid);
    struct stat st;
    // Created once with mode 0600; an entry that exists is checked later by openTrailFile.
    if (lstat(path.c_str(), &st) < 0) {
        if (errno != ENOENT || mkOwned_(path.c_str(), uid, gid, 0600, 1) != 0) return -1;
    }

    char message[4096];
    va_list args;
    va_start(args, subject);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Kind 1 formats the subject alone and kind 6 the subject and one int; the other kinds take
    // their values after subject straight from the list.
    if (kind == 1) {
        snprintf(message, sizeof message, format, subject);
    } else if (kind == 6) {
        int value = va_arg(args, int);
        snprintf(message, sizeof message, format, subject, value);
    } else {
        vsnprintf(message, sizeof message, format, args);
    }
#pragma GCC diagnostic pop
    va_end(args);
    char safe[4096];
    // Control characters are escaped so that each call writes exactly one line.
    escapeControls_(message, safe, sizeof safe);

    time_t now = clockNow_();
    char stamp[41];
    strncpyTerm_(stamp, i18nCTime_(0, 2, &now), sizeof stamp);
    char prefix[256];
    snprintf(prefix, sizeof prefix, "%s %ld %s", stamp, static_cast<long>(getpid()),
             LOG_VERSION ? LOG_VERSION : "");

    // The append runs under the audit lock with SIGCHLD held, and O_APPEND puts each line at the
    // end.
    ChildSignalBlock block;
    enterCs_(&auditLogLock);
    int fd = openTrailFile(path.c_str(), O_WRONLY | O_APPEND);
    int rc = -1;
    if (fd >= 0) {
        std::string line = std::string(prefix) + " " + safe + "\n";
        // A short write counts as a failure.
        rc = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : -1;
        close(fd);
    }
    leaveCs_(&auditLogLock);
    return rc;
}

int snapshotConfig_() {
    if (!auditOn_()) return 0;
    uid_t uid;
    gid_t gid;
    auditOwner(&uid, &gid);
    std::string stamps = std::string(auditDir) + "/" + timestampFile;
    // Opened for reading and writing: the stored times are read, then new ones written into their
    // slots.
    int fd = openTrailFile(stamps.c_str(), O_RDWR);
    if (fd < 0) return -1;
    if (!lockTimestamps(fd)) {
        close(fd);
        return -1;
    }
    int64_t stored[AUDIT_TRACKED_FILES] = {};
    // A short read resets every stored time to 0, so each file is seen as changed.
    if (read(fd, stored, sizeof stored) != static_cast<ssize_t>(sizeof stored))
        memset(stored, 0, sizeof stored);

    int result = 0;
    std::string snapshotDir;
    for (int i = 0; i < AUDIT_TRACKED_FILES; ++i) {
        // Slot i starts at byte 8 * i. Seeking before each file means an unchanged file leaves its
        // slot as it is.
        if (lseek(fd, static_cast<off_t>(8) * i, SEEK_SET) < 0) {
            result = -1;
            break;
        }
        const trackedFile &tf = trackedFiles[i];
        std::string path = std::string(tf.dir) + "/" + tf.name;
        struct stat st;
        // A tracked file that cannot be examined marks the result failed but does not stop the
        // others.
        if (stat(path.c_str(), &st) < 0) {
            result = -1;
            continue;
        }
        int64_t mtime = st.st_mtime;
        if (mtime == stored[i]) continue;
        // The snapshot directory is made at the first change and shared by all changed files; if
        // it cannot be made the loop stops.
        if (snapshotDir.empty() && !makeSnapshotDir(&snapshotDir, uid, gid)) break;
        std::string copy = snapshotDir + "/" + tf.name;
        // The time is stored only after a good copy, so a failed copy is tried again on the next
        // run.
        if (copyFile_(path.c_str(), copy.c_str()) == 0) {
            if (write(fd, &mtime, sizeof mtime) != static_cast<ssize_t>(sizeof mtime)) result = -1;
            if (lchown(copy.c_str(), uid, gid) < 0 && (logclass & CONF_LC_TRACE))
                qm_log(CONF_LOG_DEBUG, "%s: lchown(%s) failed, %m", "snapshotConfig_",
                       copy.c_str());
        }
    }
    close(fd);
    return result;
}

int copyFile_(const char *from, const char *to) {
    // from == to compares the pointers only.
    if (!from || !to || from == to) return -1;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    // The target is created or emptied, and never followed when it is a link.
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    char block[512];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break;
        }
        if (b_write_fix(out, block, static_cast<int>(n)) != n) {
            rc = -1;
            break;
        }
    }
    close(in);
    if (close(out) < 0) rc = -1;
    // On any failure the partial copy is removed.
    if (rc < 0) unlink(to);
    return rc;
}

int mkOwned_(const char *path, uid_t uid, gid_t gid, mode_t mode, int flags) {
    if (!path) return -1;
    // Flag 1 asks for a file and flag 2 for a directory, with 2 winning when both are set; 4 skips
    // the ownership change. Neither 1 nor 2 gives -2.
    if (!(flags & (1 | 2))) return -2;
    bool wantDir = (flags & 2) != 0;
    int made;
    if (wantDir) {
        made = mkdir(path, mode);
    } else {
        // O_EXCL makes creation fail with EEXIST rather than open a file that exists.
        made = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (made >= 0) made = close(made);
    }
    if (made < 0) {
        if (errno != EEXIST) return -3;
        // What is there already must be of the kind asked for, and not a link to one.
        struct stat st;
        if (lstat(path, &st) < 0 || (wantDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            return -3;
    }
    if (!(flags & 4) && lchown(path, uid, gid) < 0) return -4;
    return 0;
}

// Returns the parsed cluster only when this host's name is one of its hosts, else null.
clusterConf *findLocalCluster_(const char *clusterFile, sharedConf *shared) {
    const char *me = qm_getmyhostname2();
    if (!me) {
        qm_printerr("qm_getmyhostname2");
        return nullptr;
    }
    std::string local = me;
    qmerrno = 0;
    clusterConf *cc = qm_readcluster(clusterFile, shared ? shared->info : nullptr);
    if (!cc) {
        if (logclass & CONF_LC_TRACE)
            qm_log(CONF_LOG_DEBUG, "qm_readcluster <%s> failed: %s", clusterFile, qm_errtext());
        // A read failure that set no error is reported as a bad environment.
        if (qmerrno == 0) qmerrno = QME_BAD_ENV;
        return nullptr;
    }
    for (int i = 0; i < cc->numHosts; ++i) {
        if (logclass & CONF_LC_TRACE)
            qm_log(CONF_LOG_DEBUG, " Host[%d]: %s", i, cc->hosts[i].hostName);
        if (strcmp(cc->hosts[i].hostName, local.c_str()) != 0) continue;
        if (logclass & CONF_LC_TRACE) {
            int nAdmins = cc->clinfo ? cc->clinfo->nAdmins : 0;
            qm_log(CONF_LOG_DEBUG, "Local host %s belongs to cluster %s, nAdmins %d", local.c_str(),
                   cc->clinfo ? cc->clinfo->clusterName : "", nAdmins);
            for (int a = 0; a < nAdmins; ++a)
                qm_log(CONF_LOG_DEBUG, "Admin[%d]: %s", a, cc->clinfo->admins[a]);
        }
        return cc;
    }
    return nullptr;
}
