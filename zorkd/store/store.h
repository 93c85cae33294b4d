// Persistence: work directory and status files with recovery, the lock file,
// snapshots and the allocation data stream.
#pragma once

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
