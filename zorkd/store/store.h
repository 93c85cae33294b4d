// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

#include "shared/rt/hash.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/lock.h"
#include "zorkd/store/statfile.h"

struct ConsumerTree;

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
// Allocation metadata: key "<client>#<rest>" -> text.
extern hashtab_t *metadataTab;
// Splits the key at its last '#' into new copies of both parts; 0, or -1
// when there is no '#'.
int splitMetadata(const char *key, char **first, char **second);
// Rewrites the metadata status file.
void write_metadata();
// One policy tree's consumer status file.
void consumertree_snapshot(ConsumerTree *tree);

// Recovery of the kinds this layer keeps; 0, or -1 when a file exists and
// cannot be opened.
int cns_recover();
int allocation_recover();
int metadata_recover();
