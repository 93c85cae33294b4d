// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

#include "zorkd/store/lock.h"
#include "zorkd/store/statfile.h"

struct ConsumerTree;

// Opens the allocation data stream; 0, or -1 (only logged).
int streamInit();
void closeStream();
// After each distribution pass: the data stream, then the allocation snapshot.
void allocation_datastream();
void allocation_snapshot();
// One policy tree's consumer status file.
void consumertree_snapshot(ConsumerTree *tree);

// Recovery of the kinds this layer keeps; 0, or -1 when a file exists and
// cannot be opened.
int client_recover();
int cns_recover();
int allocation_recover();
int metadata_recover();
