/*
 * Opens, creates and narrows the daemon's own files and folders so that nothing planted at a path
 * is written through and what is written stays owner-only. openStoreFile is the single opening
 * path. It clears a leftover name for exclusive creates, opens without following links or
 * blocking, checks the descriptor, fixes its mode, and only then truncates. openStoreLexer wraps
 * that descriptor in a lexer stream. ensureStoreDir and narrowStoreModes apply the same owner-only
 * modes to folders and to what earlier runs left; narrowStoreModes does this through a file-scope
 * walk state that the nftw callback reads.
 */
#include "zorkd/store/ownfile.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"

namespace {

// zor_errno values that openStoreLexer sets when lexer_alloc fails and when opening or fdopen
// fails.
constexpr int kErrNoMem = 2;
constexpr int kErrSystem = 31;

// Expects lstat data, so a link is reported as a link; the link count is only looked at for
// regular files.
const char *kindOf(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return st.st_nlink != 1 ? "a file with other links" : "a file";
}

// The state of one narrowStoreModes walk (nftw passes no user data).
const char *walkName = nullptr;
// Reset before each walk and returned by narrowStoreModes; the walk is not reentrant.
int walkNarrowed = 0;

int narrowEntry(const char *path, const struct stat *st, int type, struct FTW *) {
    mode_t want;
    // Folders (FTW_D, FTW_DP) get 0700 and regular files get 0600; links and special files pass
    // through untouched.
    if (type == FTW_D || type == FTW_DP) {
        want = kStoreDirMode;
    } else if (type == FTW_F && S_ISREG(st->st_mode)) {
        want = kStoreFileMode;
    } else {
        return 0;  // links are never followed, nor changed
    }
    const mode_t had = st->st_mode & 07777;
    // Only extra bits are removed, and only on entries the effective user owns. For example, 0644
    // becomes 0600 and 0755 becomes 0700, while a 0400 file has no extra bits and stays as it is.
    if (!(had & ~want) || st->st_uid != geteuid()) return 0;
    if (chmod(path, had & want) != 0) {
        zor_syslog(LOG_WARNING, "%s: cannot narrow the mode %04o of %s (%m)", walkName,
                   static_cast<unsigned>(had), path);
        // Returning 0 keeps nftw going, so one failed chmod does not stop the rest of the walk.
        return 0;
    }
    zor_syslog(LOG_WARNING, "%s: %s had mode %04o from an earlier run, narrowed to %04o", walkName,
               path, static_cast<unsigned>(had), static_cast<unsigned>(had & want));
    walkNarrowed++;
    return 0;
}

}  // namespace

int openStoreFile(const char *path, int flags, mode_t mode) {
    static const char fname[] = "openStoreFile";
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // The unlink removes only the directory entry, so a link's target is never reached; ENOENT
    // from a concurrent removal is tolerated.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && lstat(path, &st) == 0) {
        // A temporary file left behind, or something planted in its place:
        // only the name goes, never what a link points to.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            zor_syslog(LOG_WARNING, "%s: %s was %s; removed to write the file afresh", fname, path,
                       kindOf(st));
        if (unlink(path) != 0 && errno != ENOENT) return -1;
    }
    // The truncation waits for the checks (it would reach a hard link's
    // file), and a planted pipe must not block the open.
    const bool truncate = flags & O_TRUNC;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps a FIFO from blocking the
    // open until the type check rejects it.
    int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (st.st_nlink != 1) {
        err = EMLINK;
    } else if ((st.st_mode & 07777 & ~mode) && st.st_uid == geteuid() && fchmod(fd, mode) != 0) {
        err = errno;
    } else if (truncate && ftruncate(fd, 0) != 0) {
        err = errno;
    } else if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        err = errno;
    }
    // On any failed check, the descriptor is closed and errno carries the first error found.
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

lexer_t *openStoreLexer(const char *path, int flags, mode_t mode, const char *stdioMode) {
    int fd = openStoreFile(path, flags, mode);
    if (fd < 0) {
        zor_errno = kErrSystem;
        return nullptr;
    }
    lexer_t *lx = lexer_alloc(path, 0);
    // fdopen is skipped when lexer_alloc failed, and the two failures set different zor_errno
    // values below.
    FILE *file = lx ? fdopen(fd, stdioMode) : nullptr;
    if (!file) {
        // errno is kept across close and lexer_release so the caller sees why fdopen failed.
        int saved = errno;
        close(fd);
        lexer_release(lx);
        errno = saved;
        zor_errno = lx ? kErrSystem : kErrNoMem;
        return nullptr;
    }
    lx->file = file;
    lx->fd = fd;
    return lx;
}

int ensureStoreDir(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        // The folder is narrowed only when it has extra bits and is owned by this user; a chmod
        // failure is ignored.
        if ((st.st_mode & 07777 & ~kStoreDirMode) && st.st_uid == geteuid())
            chmod(path, st.st_mode & kStoreDirMode);
        return 0;
    }
    if (errno != ENOENT) return -1;
    if (mkdir(path, kStoreDirMode) == 0) return 0;
    // EEXIST means something appeared after the lstat, so the checks run again on it.
    if (errno != EEXIST) return -1;
    return ensureStoreDir(path);
}

int narrowStoreModes(const char *fname, const char *path, bool below) {
    walkName = fname;
    walkNarrowed = 0;
    struct stat st;
    if (path && below) {
        // FTW_PHYS keeps nftw from following links, and up to 16 descriptors are held open; nftw's
        // own result is ignored.
        nftw(path, narrowEntry, 16, FTW_PHYS);
    } else if (path && lstat(path, &st) == 0) {
        // Without `below`, only `path` itself is narrowed; a link gets FTW_SL, which narrowEntry
        // leaves alone.
        narrowEntry(path, &st, S_ISDIR(st.st_mode) ? FTW_D : S_ISREG(st.st_mode) ? FTW_F : FTW_SL,
                    nullptr);
    }
    walkName = nullptr;
    return walkNarrowed;
}
