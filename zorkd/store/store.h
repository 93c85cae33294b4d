// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

#include "shared/rt/hash.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/datastream.h"
#include "zorkd/store/lock.h"
#include "zorkd/store/statfile.h"

struct ConsumerTree;

// After each distribution pass, after the data stream: the allocation snapshot.
void allocation_snapshot();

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
