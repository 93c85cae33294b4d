// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

#include <functional>
#include <string>

#include "shared/rt/hash.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/datastream.h"
#include "zorkd/store/lock.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"

struct ConsumerTree;

// The allocation snapshot: the id counter `lastId` in the header, then what
// `write` (the scheduler's records) writes. A snapshot whose records and id
// counter equal what the file already holds is not written again.
void writeAllocationSnapshot(int lastId, int (*write)(lexer_t *lx));
// One policy tree's consumer status file, its records written by `write`.
void writeConsumerSnapshot(ConsumerTree *tree, int (*write)(lexer_t *lx, ConsumerTree *tree));
// The client status file: the record of each client `eachName` names, in
// its order, as `writeOne` writes it.
void writeClientStatusSnapshot(int (*writeOne)(lexer_t *lx, const char *name),
                               void (*eachName)(void (*fn)(const char *name)));
// Appends what the record writer `write` writes, through an in-memory lexer
// named `name`, to `out`: the writer's result, or STORE_ENOMEM without memory.
int renderRecords(std::string *out, const char *name, const std::function<int(lexer_t *)> &write);
// Forgets what the file holds (false), so the next snapshot writes; tests.
void allocationSnapshotWritten(bool written);
// A change that may touch any allocation: every allocation is compared at
// the turn's commit. Without the journal there is no work directory, and
// nothing is kept.
void allocationsTouched();
// One allocation changed, or its metadata: the same, for one key.
void allocationTouched(const char *id);
void metadataTouched(const char *client, const char *allocId);

// Allocation metadata: key "<client>#<allocation id>" -> entry. An entry is
// one block: free() releases it.
struct MetadataEntry {
    char *client;
    char *allocId;
    char *text;
};
extern hashtab_t *metadataTab;
std::string metadataKey(const char *client, const char *allocId);
// Enters or replaces the client's text for the allocation.
void setMetadata(const char *client, const char *allocId, const char *text);
// Splits the key at its last '#' into new copies of both parts (the second
// null when nothing follows); 0, or -1 when there is no '#'.
int splitMetadata(const char *key, char **first, char **second);
// Rewrites the metadata status file; a failure ends the daemon.
void write_metadata();
// Enters one entry read from the file; -1 when the key is there already.
int recoveryMetadata(const char *client, MetadataStatusRecord *rec);
// A policy tree's counters changed: they go with the turn's commit.
void consumertree_snapshot(ConsumerTree *tree);

// Reads the allocation status file: the id counter of its header goes to
// `setLastId`, each record to `rebuild` (given the file's format version; 0
// taken, -1 refused). 0, or -1 when the file exists and cannot be opened.
int allocation_recover(void (*setLastId)(int last),
                       const std::function<int(AllocStatusRecord *rec, int version)> &rebuild);
// Recovery of the metadata, this layer's own; the same results.
int metadata_recover();
