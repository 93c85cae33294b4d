// The work directory of the kernel daemon and the one frame of its status
// files: a header line "#<version> <creation time>[ <extra>]", one record per
// line and the closing check line of zorkd/store/checkframe.h. A status file is only ever replaced
// whole: written to "status.tmp", synced, renamed over "status", and the directory synced, so a
// crash leaves the old file or the new one, never a mixture.
#pragma once

#include <signal.h>

#include <ctime>
#include <functional>

#include "shared/misc/token_file.h"

struct ConsumerTree;

// Keeps the child-reaping handler out of a file operation.
class SigchldBlock {
  public:
    SigchldBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigchldBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigchldBlock(const SigchldBlock &) = delete;
    SigchldBlock &operator=(const SigchldBlock &) = delete;

  private:
    sigset_t old_;
};

// The messages of one kind's snapshot, in the order create, write, fsync,
// close, rename. Each takes the function name and the path; the consumer
// kind's take the policy tree's name after the path; rename takes the
// temporary path, the status path and the system's error text.
struct SnapshotTexts {
    const char *create;
    const char *write;
    const char *fsync;
    const char *close;
    const char *rename;
};

// One kind of persisted object. A null `dir` means the kind is not persisted.
struct StatusKind {
    const char *name;  // object directory name, and the kind's word in messages
    const SnapshotTexts *texts;
    bool hasEvents;   // host and container keep an event file and its history
    bool fatalWrite;  // any snapshot failure ends the daemon, not only the create
    char *dir = nullptr;
    char *statusPath = nullptr;
    char *tmpPath = nullptr;
    char *eventPath = nullptr;
    char *histPath = nullptr;
    lexer_t *eventFile = nullptr;  // the open event file, or null
};

extern StatusKind hostStore;
extern StatusKind containerStore;
extern StatusKind clientStore;
extern StatusKind allocationStore;
extern StatusKind consumerStore;
extern StatusKind metadataStore;

// The daemon's own part of the work directory, in one record.
struct ZorkdDir {
    // TAV_WORKDIR/zorkd once stat_init has made it, else null.
    char *path = nullptr;
    // Set at start when the directory shows an earlier run (a lock file, the
    // journal, any status or event file): a status file missing then is an
    // error, not a first start.
    bool ranBefore = false;
};
extern ZorkdDir zorkdDir;

// 3: closed by a checked line (zorkd/store/checkframe.h); 2 is still read.
enum { STATUS_FORMAT_VERSION = 3 };

// Work directory, object directories, lock file and the journal's replay;
// 0, or -1 (the daemon then ends with cause 102). 0 at once without a work
// directory. zorkd/main then recovers each kind and writes the first
// snapshots.
int stat_init();
// "<daemon directory>/<kind>", made with mode 0755 when missing; a new string
// (free()), or null after logging.
char *mkobjdir(const char *kind);
// Sets up the kind's directory and paths; 0, or -1 with the kind disabled.
int objdirinit(StatusKind &kind);
// Forgets the kind's paths and closes its event file (the kind is disabled).
void objdirfree(StatusKind &kind);

// Opens `path` for writing (truncated, mode 0644) and writes the header;
// 0 with the handle, else the kernel error number (also in zor_errno): 1, the
// open's 31 or 2, or 31 when the header cannot be written (the file is then
// removed, errno kept).
int writeStatusHeader(const char *path, lexer_t **handle, const char *extra);
// Opens a status file and checks its header; 0 with the handle positioned at
// the first record (its version kept in the handle), the creation time and
// what follows the two numbers (valid until the next line is read). Else 1,
// the open's 31 (errno ENOENT for a missing file) or 2, or 33 for a missing
// or malformed header (logged; the file is closed).
int openstatusfile(const char *path, lexer_t **handle, time_t *created, char **rest);

// Writes a kind's status file through the temporary file: the header with
// `extra`, the records by `writeRecords` (0, or a kernel error number), fsync,
// close, rename, directory sync, then the retirement of the kind's event file.
// `statusPath` is the kind's own or, for consumer trees, the tree's file, and
// `tree` its name for the messages. Failing to create the temporary file
// ends the daemon (cause 102), as does any failure of a kind with
// `fatalWrite`; otherwise a failure is logged, the temporary file removed and
// -1 returned. SIGCHLD is blocked throughout.
int writeSnapshot(StatusKind &kind, const char *statusPath, const char *extra, const char *tree,
                  const std::function<int(lexer_t *)> &writeRecords);

// Whether a snapshot of the kind taken now would get the same creation
// second as its current event file: the event file would then not read as
// older than the new status file, and a crash before its retirement would
// replay its events twice. The host and container snapshots wait a second
// while this holds.
bool snapshotSharesSecond(const StatusKind &kind);

// The reading loop of a kind's recovery: opens the status file, hands the
// header to `header` (creation time and the rest of the header line), then
// reads records with `read` and applies each with `apply`, freeing it with
// `release` when `apply` refuses it (nonzero). A malformed record is skipped
// with a warning; any other read error ends the file. `missing` is the debug
// line for a file that does not exist (function name, path). 0, 1 when the
// file does not exist, -1 when it cannot be opened or read.
struct StatusReader {
    const char *fname;
    const char *word;         // "client", "metadata", ... in the reading messages
    const char *recoverWord;  // in the refusal message; null: `word`
    const char *missing;      // format for a missing file
    std::function<void(time_t created, const char *rest)> header;
    std::function<int(lexer_t *)> read;   // reads one record into the caller's slot
    std::function<int(lexer_t *)> apply;  // 0 applied; else the record is released
    std::function<void()> release;
    // A file that cannot be read whole is renamed aside before the first
    // snapshot can replace it, so what it held stays for inspection.
    bool keepAside = false;
};
int readStatusFile(const char *path, const StatusReader &reader);
// The same without keeping a bad file aside.
int readStatusFileOnce(const char *path, const StatusReader &reader);
