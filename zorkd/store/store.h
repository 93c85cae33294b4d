// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

#include <ctime>
#include <functional>

#include "shared/misc/token_file.h"
#include "shared/rt/hash.h"
#include "zorkd/frame/records.h"

struct ConsumerTree;

// Work directory, lock file, recovery and first snapshots; nonzero ends the
// daemon (cause 102).
int stat_init();
// Housekeeping: refreshes the lock file; 0, or -1 (the daemon then ends).
int refreshlock();
// Removes the lock file when it is held; called by the exit routine.
void unlinkLockFile();
// Opens the allocation data stream; 0, or -1 (only logged).
int streamInit();
void closeStream();
// After each distribution pass: the data stream, then the allocation snapshot.
void allocation_datastream();
void allocation_snapshot();

// Data-stream record types of one allocation.
enum { DS_ALLOC_CREATED = 1, DS_ALLOC_STATE = 2, DS_ALLOC_FREED = 3 };
// Writes one allocation event to the data stream when it is open.
void writeDataStream(int type, Allocation *alloc);
// Rewrites the status file of one policy tree.
void consumertree_snapshot(ConsumerTree *tree);

// Allocation metadata: key "<client>#<rest>" -> text.
extern hashtab_t *metadataTab;
// Splits the key at its last '#' into new copies of both parts; 0, or -1
// when there is no '#'.
int splitMetadata(const char *key, char **first, char **second);
// Rewrites the metadata status file.
void write_metadata();

// ---- Status files ----

// One kind of persisted object; a null `statusPath` means it is not persisted.
struct StatusKind {
    const char *name;
    char *statusPath = nullptr;
};
extern StatusKind clientStore;

// Writes a kind's status file whole through its temporary file: the header
// with `extra`, then the records by `writeRecords` (0, or a kernel error
// number); 0 or -1.
int writeSnapshot(StatusKind &kind, const char *statusPath, const char *extra, const char *tree,
                  const std::function<int(lexer_t *)> &writeRecords);

// The reading loop of a kind's recovery: each record read by `read` is
// applied by `apply` and released by `release` when `apply` refuses it.
// 0, 1 when the file does not exist, -1 when it cannot be opened or read.
struct StatusReader {
    const char *fname;
    const char *word;
    const char *recoverWord;
    const char *missing;
    std::function<void(time_t created, const char *rest)> header;
    std::function<int(lexer_t *)> read;
    std::function<int(lexer_t *)> apply;
    std::function<void()> release;
};
int readStatusFile(const char *path, const StatusReader &reader);

// One client of the client status file.
struct ClientStatusRecord {
    char *name;
    int state;  // 1 registered, 2 zombie
    int flags;
    int keepAlive;
    int ztime;
    char *description;
    char *user;
};
int writeClientRecord(lexer_t *lx, const ClientStatusRecord *rec);
int readClientRecord(lexer_t *lx, ClientStatusRecord *rec);
void freeClientRecord(ClientStatusRecord *rec);
