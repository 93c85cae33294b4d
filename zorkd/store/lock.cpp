/*
 * Takes, keeps and gives up the daemon directory's lock file using only its contents and
 * modification time. getlock first tries an exclusive create. When a file is already there, it
 * reads the holder's "<host>:<pid>". Unless that process is known to be dead on this host, it
 * polls the file's modification time until the file vanishes or stays still, then rewrites it with
 * this daemon's text. refreshlock, run after getlock, checks that the file still holds exactly
 * this daemon's text and rewrites its first byte so the time moves for any waiting daemon. The
 * path, host and held flag that getlock sets are shared file-scope state, and held decides whether
 * refreshing or unlinking does anything.
 */
#include "zorkd/store/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/names/hostcache.h"
#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/ownfile.h"
#include "zorkd/store/statfile.h"

namespace {

// Upper bound on how much of a lock file is read; readText's buffer has one spare byte beyond it.
constexpr size_t kMaxLockText = 1023;
// Polls that see the same modification time before the holder counts as gone.
constexpr int kQuietPolls = 5;

// Set once by getlock and read by refreshlock, waitForHolder and unlinkLockFile.
std::string lockPath;
std::string myHost;
// True only between a successful getlock and either unlinkLockFile or a refresh that finds the
// file taken over.
bool held = false;

std::string lockText() {
    return myHost + ":" + std::to_string(getpid());
}

bool sameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads at most kMaxLockText bytes of an open lock file.
std::string readText(int fd, ssize_t *n) {
    // A longer file is cut at kMaxLockText bytes, so it can never equal lockText and is treated as
    // another holder's.
    char buf[kMaxLockText + 1];
    *n = read(fd, buf, kMaxLockText);
    return *n > 0 ? std::string(buf, static_cast<size_t>(*n)) : std::string();
}

// Whether the holder named by `text` is a process of this host that is
// gone. Only ESRCH says so: a live holder of another user answers EPERM.
bool holderGoneFromThisHost(const char *fname, const std::string &text) {
    // Text without a colon, such as an empty file being written, cannot name a local process, so
    // the caller falls back to waiting.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (!zor_samehost(host.c_str(), myHost.c_str())) {
        zor_syslog(LOG_DEBUG, "%s: previous zorkd ran on another host %s, let's give it some time",
                   fname, host.c_str());
        return false;
    }
    // strtol stops at the first non-digit; a pid outside 1..INT32_MAX (for example "0" or "-1") is
    // refused, because kill with such a value would signal a process group rather than one
    // process.
    long pid = strtol(text.c_str() + colon + 1, nullptr, 10);
    if (pid <= 0 || pid > INT32_MAX) return false;
    // Signal 0 only probes: success or any errno but ESRCH means the process may exist, so the
    // lock is not taken over.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    zor_syslog(LOG_WARNING,
               "%s: last owner of lock file was on this host with pid <%d>; attempting to take "
               "over lock file",
               fname, static_cast<int>(pid));
    return true;
}

// Waits until the file goes away or stops changing; 0 to take it over, -1
// after logging.
int waitForHolder(const char *fname) {
    struct stat st;
    if (stat(lockPath.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        zor_syslog(LOG_ERR, "%s: failed to get stat of lock file %s", fname, lockPath.c_str());
        return -1;
    }
    // Each later stat is compared with this time; any change starts the quiet count again.
    timespec last = st.st_mtim;
    int quiet = 0;
    bool told = false;
    for (;;) {
        // The sleep is the daemon's systemTimer when a daemon object exists, otherwise 1000.
        zor_millisleep(zkd ? zkd->systemTimer : 1000);
        checkParent();
        if (stat(lockPath.c_str(), &st) != 0) {
            if (errno == ENOENT) return 0;
            zor_syslog(LOG_ERR, "%s: failed to get stat of lock file %s", fname, lockPath.c_str());
            return -1;
        }
        if (sameTime(st.st_mtim, last)) {
            // Take-over needs six polls in a row with an unchanged time: polls 1 to 5 raise quiet
            // from 0 to 5, and poll 6 sees quiet >= 5.
            if (quiet >= kQuietPolls) {
                zor_syslog(LOG_WARNING,
                           "%s: previous zorkd appears to be dead; attempting to take over lock "
                           "file",
                           fname);
                return 0;
            }
            quiet++;
            continue;
        }
        // A holder that keeps refreshing is logged once, and the loop then waits without limit.
        if (!told) {
            zor_syslog(LOG_ERR, "%s: another zorkd is accessing lock file; waiting...", fname);
            told = true;
        }
        last = st.st_mtim;
        quiet = 0;
    }
}

}  // namespace

// The normal path uses O_EXCL so two starting daemons cannot both create the file. A take-over
// goes through openStoreFile without O_EXCL, truncating in place instead of unlinking.
int writeLockFile(const char *path, int takeover) {
    // Never O_EXCL's remove-first: an existing lock file is another daemon's.
    int fd = takeover ? openStoreFile(path, O_RDWR | O_CREAT | O_TRUNC, kStoreFileMode)
                      : open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kStoreFileMode);
    if (fd < 0) return -1;
    std::string text = lockText();
    ssize_t n = write(fd, text.data(), text.size());
    // errno is saved before close so that a failed write's error reaches the caller; a short write
    // also returns -1.
    int saved = errno;
    close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

int getlock() {
    static const char fname[] = "getlock";
    // With no daemon directory there is nothing to lock, and held stays false.
    if (!zorkdDir.path) return 0;
    lockPath = std::string(zorkdDir.path) + "/#status.lock";
    const char *host = qm_getmyhostname2();
    if (!host) {
        zor_syslog(LOG_ERR, "%s: qm_getmyhostname2() failed", fname);
        return -1;
    }
    myHost = host;
    const char *path = lockPath.c_str();
    // Only EEXIST leads to the take-over path; any other create failure ends startup.
    if (writeLockFile(path, 0) != 0) {
        if (errno != EEXIST) {
            zor_syslog(LOG_ERR, "%s: failed to create lock file %s (%m)", fname, path);
            return -1;
        }
        int fd = openStoreFile(path, O_RDONLY, kStoreFileMode);
        // A file that vanished between the create and this open is taken over straight away,
        // without reading or waiting.
        bool gone = fd < 0 && errno == ENOENT;
        if (fd < 0 && !gone) {
            zor_syslog(LOG_ERR, "%s: failed to open existing lock file <%s> (%m)", fname, path);
            return -1;
        }
        if (!gone) {
            ssize_t n = 0;
            std::string text = readText(fd, &n);
            close(fd);
            // A holder proven dead on this host skips the wait, because of the short-circuit
            // evaluation.
            if (!holderGoneFromThisHost(fname, text) && waitForHolder(fname) != 0) return -1;
        }
        // Truncating the file and writing it again replaces the old holder's text with this
        // daemon's.
        if (writeLockFile(path, 1) != 0) return -1;
    }
    zor_syslog(LOG_INFO, "%s: get lock file %s", fname, path);
    held = true;
    return 0;
}

int refreshlock() {
    static const char fname[] = "refreshlock";
    if (!held) return 0;
    // The guard lives for the whole refresh, and its destructor runs at every return below.
    SigchldBlock blocked;
    const char *path = lockPath.c_str();
    int fd = openStoreFile(path, O_RDWR, kStoreFileMode);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // Out of descriptors for the moment: the lock is still ours, and the
        // next round tries again once connections have closed.
        zor_syslog(LOG_WARNING, "%s: cannot open lock file %s now (%m), trying again later", fname,
                   path);
        return 0;
    }
    if (fd < 0) {
        zor_syslog(LOG_ERR, "%s: failed to open lock file %s (%m)", fname, path);
        return -1;
    }
    // Saves errno around close so that the %m in the logged text reports the failing call rather
    // than close.
    auto fail = [&](const char *text) {
        int saved = errno;
        close(fd);
        errno = saved;
        zor_syslog(LOG_ERR, text, fname, path);
        return -1;
    };
    if (lseek(fd, 0, SEEK_SET) < 0) return fail("%s: lseek() failed on lock file %s (%m)");
    ssize_t n = 0;
    std::string text = readText(fd, &n);
    if (n < 0) return fail("%s: failed to read from lock file %s (%m)");
    // The comparison covers the whole file, so the same host with a different pid also counts as a
    // take-over.
    if (text != lockText()) {
        // Another daemon took the lock over (an empty file is one it is
        // writing now): stop writing beside it, and leave its file in place
        // at exit.
        held = false;
        close(fd);
        zor_syslog(LOG_ERR, "%s: lock file %s names <%s>, not this zorkd; the lock was taken over",
                   fname, path, text.c_str());
        return -1;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) return fail("%s: lseek() failed on lock file %s (%m)");
    // Rewriting the first byte with the same value leaves the content unchanged but moves the
    // modification time that waitForHolder watches.
    ssize_t w = write(fd, text.data(), 1);
    if (w < 0) return fail("%s: failed to write to lock file %s (%m)");
    // A zero-byte write sets no errno, so this message has no %m.
    if (w == 0) return fail("%s: failed to write to lock file %s");
    if (close(fd) != 0) {
        zor_syslog(LOG_ERR, "%s: the system failed to close lock file %s (%m)", fname, path);
        return -1;
    }
    return 0;
}

void unlinkLockFile() {
    // After a take-over, held is false, so the other daemon's file is left in place.
    if (!held) return;
    unlink(lockPath.c_str());
    held = false;
}
