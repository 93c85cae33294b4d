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

// After each distribution pass, after the data stream, and after each change
// of an allocation: the allocation snapshot. A snapshot whose records and id
// counter equal what the file already holds is not written again.
void allocation_snapshot();
// Appends what the record writer `write` writes, through an in-memory lexer
// named `name`, to `out`: the writer's result, or STORE_ENOMEM without memory.
int renderRecords(std::string *out, const char *name, const std::function<int(lexer_t *)> &write);
// Forgets what the file holds (false), so the next snapshot writes; tests.
void allocationSnapshotWritten(bool written);
// A change that may touch any allocation: with the journal open every
// allocation is compared at the turn's commit, else the snapshot is written.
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
// One policy tree's consumer status file.
void consumertree_snapshot(ConsumerTree *tree);

// Recovery of the kinds this layer keeps; 0, or -1 when a file exists and
// cannot be opened.
int allocation_recover();
int metadata_recover();
