/*
 * Sets up the kernel daemon's directory under the work directory and one object directory per
 * persisted kind, writes each kind's status file as a whole snapshot, and reads one back record by
 * record during recovery. stat_init must run first: it makes the directories, sets zorkdDir.path
 * (which mkobjdir needs), fills each StatusKind's paths through objdirinit, takes the lock and
 * opens the journal. writeSnapshot chains writeStatusHeader, the caller's record writer, the check
 * trailer, fsync, the renames and the directory sync. readStatusFile picks the file to read with
 * statusFileToRead, then readStatusFileOnce checks the header through openstatusfile and loops the
 * caller's read and apply callbacks. The six StatusKind globals and zorkdDir are the state all of
 * these share.
 */
#include "zorkd/store/statfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/checkframe.h"
#include "zorkd/store/events.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/lock.h"
#include "zorkd/store/ownfile.h"
#include "zorkd/store/records.h"
#include "zorkd/store/store.h"

namespace {

// writeSnapshot passes every format the function name, the path and the tree name, and rename gets
// the temporary path, the status path and strerror text; arguments a format does not use are
// evaluated and ignored.
const SnapshotTexts hostTexts = {
    "%s: failed to create host status temporary file %s",
    "%s: failed to write host record to status file %s",
    "%s: failed to copy in-core parts of host tmp status file %s to disk, %m",
    "%s: failed to close host tmp status file %s, %m",
    "%s: failed to rename host tmp status file %s to status file %s, %s",
};
const SnapshotTexts containerTexts = {
    "%s: failed to create container temporary status file %s",
    "%s: failed to write container record to container status file %s",
    "%s: failed to copy in-core parts of container tmp status file %s to disk, %m",
    "%s: failed to close container tmp status file %s, %m",
    "%s: failed to rename container tmp status file %s to status file %s, %s",
};
const SnapshotTexts clientTexts = {
    "%s: failed to create client status temporary file %s",
    "%s: failed to write client record to status file %s",
    "%s: failed to copy in-core parts of client tmp status file %s to disk (%m)",
    "%s: failed to close client tmp status file %s (%m)",
    "%s: failed to rename client tmp status file %s to status file %s (%s)",
};
const SnapshotTexts allocationTexts = {
    "%s: failed to create allocation status temporary file %s",
    "%s: failed to write allocation record to status file %s",
    "%s: failed to copy in-core parts of allocation tmp status file %s to disk (%m)",
    "%s: failed to close allocation tmp status file %s, %m",
    "%s: failed to rename allocation tmp status file %s to status file %s (%s)",
};
// Only these formats place the policy tree's name after the path; their rename format takes the
// same three arguments as the other kinds'.
const SnapshotTexts consumerTexts = {
    "%s: failed to create consumer status temporary file %s for policy tree %s",
    "%s: failed to write consumer record to status file %s for policy tree %s",
    "%s: failed to copy in-core parts of consumer tmp status file %s to disk for policy tree %s "
    "(%m)",
    "%s: failed to close consumer tmp status file %s for policy tree %s (%m)",
    "%s: failed to rename consumer tmp status file %s to status file %s (%s)",
};
const SnapshotTexts metadataTexts = {
    "%s: failed to create metadata status temporary file %s",
    "%s: failed to write metadata record to status file %s",
    "%s: failed to copy in-core parts of metadata tmp status file %s to disk (%m)",
    "%s: failed to close metadata tmp status file %s (%m)",
    "%s: failed to rename metadata tmp status file %s to status file %s (%s)",
};

// The bound stat_init checks the daemon directory path against, its terminator included.
constexpr int kMaxPath = 4096;

// Makes `path` a directory (0755) unless it is one; 0, or -1 with errno set
// (ENOTDIR when something else stands there). A link to a folder is taken:
// the work directory may live elsewhere.
int ensureDirectory(const char *path) {
    // stat follows symbolic links, so a link to a directory counts as a directory here.
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Any stat failure other than a missing entry, such as EACCES, is returned with its errno
    // intact.
    if (errno != ENOENT) return -1;
    // A creation by someone else between the stat and the mkdir shows as EEXIST and is taken as
    // success.
    if (mkdir(path, kStoreDirMode) == 0 || errno == EEXIST) return 0;
    return -1;
}

// Creates the work or daemon directory; false after logging.
bool makeTopDirectory(const char *fname, const char *path, const char *failure) {
    if (ensureDirectory(path) == 0) return true;
    // The failure format gets the function name and path and may use %m, which reads the errno
    // left by ensureDirectory.
    if (errno == ENOTDIR)
        zor_syslog(LOG_ERR, "%s: %s exists, but is not a directory", fname, path);
    else
        zor_syslog(LOG_ERR, failure, fname, path);
    return false;
}

// A new string the caller frees, or null when strdup cannot allocate; every caller checks for
// null.
char *joinPath(const char *dir, const char *name) {
    std::string path = std::string(dir) + "/" + name;
    return strdup(path.c_str());
}

// The directory part of a path, for the sync after a rename.
std::string parentOf(const char *path) {
    // Worked cases: "a/b/status" gives "a/b", "status" gives ".", and "/status" gives "/".
    const char *slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// A rename is only durable once the directory that holds it is synced.
int syncDirectory(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // fsync's errno is kept over the close, so a caller's %m reports why the sync failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

class IoTimer {
  public:
    // Whether perf logging is on is decided once at construction, so perfIoEnd is called exactly
    // when perfIoBegin was, even if the setting changes in between.
    IoTimer() : on_(zkd && zkd->perfLogInterval > 0) {
        if (on_) perfIoBegin();
    }
    ~IoTimer() {
        if (on_) perfIoEnd();
    }
    IoTimer(const IoTimer &) = delete;
    IoTimer &operator=(const IoTimer &) = delete;

  private:
    bool on_;
};

// Parses "#<int> <int>" at the start of a header line; the end of the
// second number, or null.
char *parseHeader(char *line, int *version, time_t *created) {
    // For "#3 1234 x" this sets version 3 and created 1234 and returns a pointer to " x"; strtol
    // skips leading blanks, so the numbers may be separated by any white space.
    if (line[0] != '#') return nullptr;
    char *p = line + 1;
    errno = 0;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    // errno is cleared before the first conversion and checked after each one; the range check
    // matters where long is wider than the 32-bit version field.
    if (end == p || errno || v < INT32_MIN || v > INT32_MAX) return nullptr;
    p = end;
    long long t = strtoll(p, &end, 10);
    if (end == p || errno) return nullptr;
    *version = static_cast<int>(v);
    *created = static_cast<time_t>(t);
    return end;
}

}  // namespace

// The fields are name, texts, hasEvents, fatalWrite: host and container keep event files and
// survive a failed write, while the other four end the daemon on any snapshot failure.
StatusKind hostStore = {"host", &hostTexts, true, false};
StatusKind containerStore = {"container", &containerTexts, true, false};
StatusKind clientStore = {"client", &clientTexts, false, true};
StatusKind allocationStore = {"allocation", &allocationTexts, false, true};
StatusKind consumerStore = {"consumer", &consumerTexts, false, true};
StatusKind metadataStore = {"metadata", &metadataTexts, false, true};

ZorkdDir zorkdDir;

char *mkobjdir(const char *kind) {
    static const char fname[] = "mkobjdir";
    // Null until stat_init has made the daemon directory, so no object directory can be made
    // before then.
    if (!zorkdDir.path || !kind) return nullptr;
    char *path = joinPath(zorkdDir.path, kind);
    if (!path) {
        zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
        return nullptr;
    }
    if (ensureStoreDir(path) == 0) return path;
    // The errno left by ensureStoreDir selects the message; the path is freed on every failure, so
    // the caller only ever sees null.
    if (errno == ENOTDIR)
        zor_syslog(LOG_ERR, "%s: %s exists, but is not a directory", fname, path);
    else if (errno == ELOOP)
        zor_syslog(LOG_ERR, "%s: %s is a symbolic link, not a directory", fname, path);
    else
        zor_syslog(LOG_ERR, "%s: failed to create directory %s for persistence object %s (%m)",
                   fname, path, kind);
    free(path);
    return nullptr;
}

void objdirfree(StatusKind &kind) {
    // The event file is forgotten while its handle is still open, then closed.
    forgetEventFile(kind.eventFile);
    if (kind.eventFile) lexer_close(kind.eventFile);
    kind.eventFile = nullptr;
    // Each pointer is freed and nulled, so a second call, or a call on a never-initialised kind,
    // does nothing; a null dir is what marks the kind as not persisted.
    for (char **p : {&kind.dir, &kind.statusPath, &kind.tmpPath, &kind.eventPath, &kind.histPath}) {
        free(*p);
        *p = nullptr;
    }
}

int objdirinit(StatusKind &kind) {
    // Clearing first keeps a repeated init from leaking the earlier paths.
    objdirfree(kind);
    kind.dir = mkobjdir(kind.name);
    if (!kind.dir) return -1;
    kind.statusPath = joinPath(kind.dir, "status");
    kind.tmpPath = joinPath(kind.dir, "status.tmp");
    bool ok = kind.statusPath && kind.tmpPath;
    // Only kinds with events get event and history paths; for the others both stay null, which
    // snapshotSharesSecond relies on.
    if (kind.hasEvents) {
        kind.eventPath = joinPath(kind.dir, "event");
        kind.histPath = joinPath(kind.dir, "hist");
        ok = ok && kind.eventPath && kind.histPath;
    }
    if (ok) return 0;
    zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", "mkobjdir");
    // A partial allocation failure frees everything, leaving the kind disabled instead of half set
    // up.
    objdirfree(kind);
    return -1;
}

int writeStatusHeader(const char *path, lexer_t **handle, const char *extra) {
    if (!path || !handle) return zor_errno = STORE_EBADARGS;
    // A temporary file: whatever an earlier run (or anyone) left at the name goes.
    lexer_t *lx = openStoreLexer(path, O_WRONLY | O_CREAT | O_EXCL, kStoreFileMode, "w");
    if (!lx) return zor_errno;
    // The line is "#<version> <seconds>" with " <extra>" appended when extra is given, ended by a
    // newline.
    int rc = extra ? fprintf(lx->file, "#%d %" PRId64 " %s\n", STATUS_FORMAT_VERSION,
                             static_cast<int64_t>(zor_time()), extra)
                   : fprintf(lx->file, "#%d %" PRId64 "\n", STATUS_FORMAT_VERSION,
                             static_cast<int64_t>(zor_time()));
    // A file without a header is removed at once, and errno is restored after the close and unlink
    // so the caller's message reports the failed write.
    if (rc < 0) {
        int saved = errno;
        lexer_close(lx);
        unlink(path);
        errno = saved;
        return zor_errno = STORE_ESYSTEM;
    }
    *handle = lx;
    return 0;
}

namespace {

int openWithHeader(const char *fname, const char *path, lexer_t **handle, time_t *created,
                   char **rest, const char *emptyText, const char *badText) {
    if (!path || !handle) return zor_errno = STORE_EBADARGS;
    lexer_t *lx = lexer_open(path, "r", 0);
    if (!lx) return zor_errno;
    char *line = lexer_getline(lx);
    // A null line with 34 means an empty file and is reported as a bad header below; any other
    // read error is passed on with errno preserved over the close.
    if (!line && zor_errno != STORE_EEOF) {
        int code = zor_errno;
        int saved = errno;
        lexer_close(lx);
        errno = saved;
        return zor_errno = code;
    }
    int version = 0;
    time_t when = 0;
    // end points into the lexer's line buffer, which is why `rest` is only valid until the next
    // line is read.
    char *end = line ? parseHeader(line, &version, &when) : nullptr;
    if (!end) {
        if (!line)
            zor_syslog(LOG_ERR, emptyText, fname, path);
        else
            zor_syslog(LOG_ERR, badText, fname, path);
        lexer_close(lx);
        return zor_errno = STORE_EBADFORMAT;
    }
    // Record readers consult the version kept in the handle to accept the older layouts.
    lx->version = version;
    if (created) *created = when;
    if (rest) *rest = end;
    *handle = lx;
    return 0;
}

}  // namespace

int openstatusfile(const char *path, lexer_t **handle, time_t *created, char **rest) {
    return openWithHeader("openstatusfile", path, handle, created, rest,
                          "%s: header of status file %s is empty",
                          "%s: incorrect status file header in status file %s");
}

int openeventfile(const char *path, lexer_t **handle, time_t *created, char **rest) {
    static const char damaged[] =
        "%s: The rxm daemon could not obtain container state information from the rxm event "
        "file. This may be due to lack of disk space, file system unavailability, or a corrupt "
        "status file.";
    // The same text serves for an empty and a malformed header.
    return openWithHeader("openeventfile", path, handle, created, rest, damaged, damaged);
}

int writeSnapshot(StatusKind &kind, const char *statusPath, const char *extra, const char *tree,
                  const std::function<int(lexer_t *)> &writeRecords) {
    static const char fname[] = "writeSnapshot";
    // A kind that is not persisted, or a call without a path, writes nothing and counts as
    // success.
    if (!kind.dir || !statusPath) return 0;
    const SnapshotTexts &t = *kind.texts;
    // A file of its own (a policy tree's) has its own temporary file, so a
    // write cut between its two renames can be finished at the next start.
    const std::string ownTmp = std::string(statusPath) + ".tmp";
    // The kind's own file uses its status.tmp; any other path "P" gets "P.tmp" beside it.
    const char *tmp =
        kind.statusPath && strcmp(statusPath, kind.statusPath) == 0 ? kind.tmpPath : ownTmp.c_str();
    const char *treeName = tree ? tree : "";
    int result = 0;
    int failure = 0;  // errno of the failed step, for the exit cause
    {
        // The signal block and the I/O timer end at the closing brace, before any zorkdexit below.
        SigchldBlock blocked;
        IoTimer timer;
        lexer_t *lx = nullptr;
        int rc = writeStatusHeader(tmp, &lx, extra);
        if (rc != 0) {
            failure = errno;
            zor_syslog_errno(LOG_ERR, rc, t.create, fname, tmp, treeName);
            // -2 marks a failed create, which ends the daemon whatever the kind.
            result = -2;
        } else if ((rc = writeRecords(lx)) != 0 ||
                   (rc = appendStatusTrailer(lx, tmp) != 0 ? STORE_ESYSTEM : 0) != 0) {
            failure = errno;
            zor_syslog_errno(LOG_ERR, rc, t.write, fname, tmp, treeName);
            result = -1;
        } else if (fflush(lx->file) != 0 || fsync(lx->fd) != 0) {
            failure = errno;
            zor_syslog(LOG_ERR, t.fsync, fname, tmp, treeName);
            result = -1;
        }
        if (lx) {
            int saved = errno;
            // The handle is closed on every path once opened; a close failure is reported only
            // when nothing failed earlier.
            if (lexer_close(lx) != 0 && result == 0) {
                failure = errno;
                zor_syslog(LOG_ERR, t.close, fname, tmp, treeName);
                result = -1;
            }
            errno = saved;
        }
        // The file replaced stays as the previous copy, read when the new one
        // is found damaged.
        struct stat current;
        // lstat, so a link standing at the status path counts as an existing file.
        const bool first = lstat(statusPath, &current) != 0;
        // Only a regular file is moved to its previous copy; failing to move it only warns and the
        // snapshot still goes ahead.
        if (result == 0 && !first && S_ISREG(current.st_mode) &&
            rename(statusPath, previousCopy(statusPath).c_str()) != 0)
            zor_syslog(LOG_WARNING, "%s: failed to keep %s as its previous copy (%m)", fname,
                       statusPath);
        if (result == 0 && rename(tmp, statusPath) != 0) {
            int saved = errno;
            struct stat st;
            // The rename happened when the temporary file is gone.
            if (stat(tmp, &st) == 0 || errno != ENOENT) {
                zor_syslog(LOG_ERR, t.rename, fname, tmp, statusPath, strerror(saved));
                result = -1;
            }
        }
        // After -2 no temporary file is left to remove: it was never created, or writeStatusHeader
        // already removed it.
        if (result == -1) unlink(tmp);
        if (result == 0) {
            std::string dir = parentOf(statusPath);
            // A directory that cannot be synced only warns; the new file is already in place.
            if (syncDirectory(dir) != 0)
                zor_syslog(LOG_WARNING, "%s: failed to sync directory %s (%m)", fname, dir.c_str());
            // A kind with events may have no status file after a run (its
            // event file alone), a consumer tree none for a tree added since:
            // the first one is copied as its previous copy too, so that one
            // missing later is told from one never written.
            if ((kind.hasEvents || &kind == &consumerStore) && first &&
                copyStatusFile(statusPath) != 0)
                zor_syslog(LOG_WARNING, "%s: failed to keep %s as its previous copy (%m)", fname,
                           statusPath);
            // The event file is retired only after a snapshot has fully replaced the status file.
            if (kind.hasEvents) retireEventFile(kind);
        }
    }
    // The errno of the failed step, captured at each failure, picks the exit cause.
    if (result == -2 || (result != 0 && kind.fatalWrite)) zorkdexit(writeFailureCause(failure));
    return result;
}

bool snapshotSharesSecond(const StatusKind &kind) {
    // False for kinds without an event file path and whenever the event file cannot be opened,
    // including when it is missing.
    if (!kind.eventPath) return false;
    lexer_t *lx = nullptr;
    time_t created = 0;
    if (openeventfile(kind.eventPath, &lx, &created, nullptr) != 0) return false;
    lexer_close(lx);
    // For an event file created in second 100 and a clock reading 100 this is true; a clock
    // reading behind the creation time also gives true.
    return created >= zor_time();
}

namespace {

void keepAside(const StatusReader &r, const char *path) {
    // The aside name is "<path>.bad.<seconds>", so files set aside at different seconds do not
    // collide.
    const std::string aside = std::string(path) + ".bad." + std::to_string(zor_time());
    if (rename(path, aside.c_str()) == 0)
        zor_syslog(LOG_ERR, "%s: %s status file %s could not be read whole, kept as %s", r.fname,
                   r.word, path, aside.c_str());
    else
        zor_syslog(LOG_ERR, "%s: failed to keep %s status file %s aside (%m)", r.fname, r.word,
                   path);
}

}  // namespace

int readStatusFile(const char *path, const StatusReader &r) {
    // The allocation, client and metadata files are written at every start
    // (the consumer trees' only for the trees configured then): missing after
    // a run, they were lost. A tree's file may be missing for a tree added
    // since; a tree and a kind with events have a previous copy once written.
    bool expected = false;
    // Only the own files of these three kinds are expected; a consumer tree's file or a kind with
    // events may be missing without being lost.
    for (const StatusKind *kind : {&allocationStore, &clientStore, &metadataStore})
        if (kind->statusPath && strcmp(path, kind->statusPath) == 0) expected = true;
    bool lost = false;
    const std::string use = statusFileToRead(r.fname, r.word, path, expected, &lost);
    // A file judged lost is not read at all and the recovery gets -1.
    if (lost) return -1;
    if (use.empty()) return readStatusFileOnce(path, r);  // missing: logged as before
    const int rc = readStatusFileOnce(use.c_str(), r);
    // Only negative results set the file aside; a missing file (1) or a clean read stays where it
    // is.
    if (rc < 0 && r.keepAside) keepAside(r, use.c_str());
    return rc;
}

int readStatusFileOnce(const char *path, const StatusReader &r) {
    lexer_t *lx = nullptr;
    time_t created = 0;
    char *rest = nullptr;
    int rc = openstatusfile(path, &lx, &created, &rest);
    // A missing file is a normal first start and is logged only at debug level.
    if (rc == STORE_ESYSTEM && errno == ENOENT) {
        zor_syslog(LOG_DEBUG, r.missing, r.fname, path);
        return 1;
    }
    if (rc != 0) {
        std::string text = std::string("%s: failed to open ") + r.word + " status file %s";
        zor_syslog_errno(LOG_ERR, rc, text.c_str(), r.fname, path);
        return -1;
    }
    // The header callback runs before the first record is read, while `rest` still points into the
    // header line.
    if (r.header) r.header(created, rest);
    const char *recoverWord = r.recoverWord ? r.recoverWord : r.word;
    // `word` becomes part of these format strings, so it must hold no % sign.
    std::string skipped = std::string("%s: failed to read ") + r.word +
                          " record at line %d of file %s, %s, ignore it";
    std::string failed =
        std::string("%s: failed to read ") + r.word + " record at line %d of file %s";
    std::string refused = std::string("%s: failed to recover ") + recoverWord +
                          " record at line %d of file %s, ignore it";
    int result = 0;
    for (;;) {
        rc = r.read(lx);
        if (rc == STORE_EEOF) break;
        // The record reader has already freed what it filled, so skipping needs no release.
        if (rc == STORE_EBADFORMAT) {
            zor_syslog(LOG_WARNING, skipped.c_str(), r.fname, lx->line, path, zor_strerror(rc));
            continue;
        }
        if (rc != 0) {
            // Records applied before this point stay applied; only the rest of the file is lost.
            zor_syslog_errno(LOG_ERR, rc, failed.c_str(), r.fname, lx->line, path);
            result = -1;
            break;
        }
        // A refused record does not change the result, so refusals never make the file count as
        // unreadable.
        if (r.apply(lx) != 0) {
            zor_syslog(LOG_WARNING, refused.c_str(), r.fname, lx->line, path);
            if (r.release) r.release();
        }
    }
    lexer_close(lx);
    return result;
}

int stat_init() {
    static const char fname[] = "stat_init";
    const char *work = zkd ? zkd->workDir : nullptr;
    // Without a work directory every kind keeps a null dir, so writeSnapshot then writes nothing
    // and returns 0.
    if (!work) return 0;
    // A path too long for the daemon directory is refused before anything is made.
    if (strlen(work) + 7 > kMaxPath) {
        zor_syslog(LOG_ERR,
                   "%s: length of working directory path is too long, must be within %d "
                   "characters",
                   fname, kMaxPath - 1);
        return -1;
    }
    if (!makeTopDirectory(fname, work,
                          "%s: Failed to create TAV work directory %s (%m). Fatal error. Change "
                          "the TAV_WORKDIR setting in the tav.conf file, or check that the "
                          "directory is accessible."))
        return -1;
    std::string dir = std::string(work) + "/zorkd";
    if (!makeTopDirectory(fname, dir.c_str(),
                          "%s: Failed to create TAV work directory %s (%m). Fatal error. Change "
                          "the TAV_WORKDIR setting in tav.conf file or check that the directory "
                          "is accessible."))
        return -1;
    // Files of older runs were made readable to all; they hold credentials.
    narrowStoreModes(fname, work, false);
    narrowStoreModes(fname, dir.c_str());
    narrowStoreModes(fname, (std::string(work) + "/data").c_str(), false);
    // The old path is freed first, so a repeated call does not leak it.
    free(zorkdDir.path);
    zorkdDir.path = strdup(dir.c_str());
    if (!zorkdDir.path) {
        zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
        return -1;
    }
    // A kind that cannot be persisted would lose its state at the next start.
    // Before this run leaves its own traces: a file missing now was lost.
    noteEarlierRun(zorkdDir.path);
    // The first kind that fails stops the loop with -1; kinds already initialised keep their
    // paths.
    for (StatusKind *kind : {&consumerStore, &containerStore, &clientStore, &hostStore,
                             &allocationStore, &metadataStore})
        if (objdirinit(*kind) != 0) return -1;
    if (getlock() != 0) return -1;
    // What the last run's journal holds goes into the snapshots first, so
    // each kind's recovery reads one whole file.
    setJournalBounds(static_cast<long>(zkd->journalMaxKb) * 1024L, zkd->journalMaxAge);
    return journalOpen() != 0 ? -1 : 0;
}
