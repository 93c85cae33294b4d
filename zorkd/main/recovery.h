// The store's start as the daemon composes it: the directories, lock and
// journal, each kind recovered in its fixed order, the first snapshots.
#pragma once

#include "zorkd/store/status_records.h"

// 0, or -1 when the store cannot start.
int storeStart();
// Recovery of every kind in its fixed order (hosts, clients, consumers,
// allocations, containers and what follows them, metadata); the steps'
// results are not looked at. Nothing without a daemon directory.
void recover();
// What the status files hold that the scheduler and the clients own: their
// record writers, the policy trees and the allocation-id counter as it is
// now, for the store's commit, compaction and first snapshots.
StatusRecords statusRecords();
// The first snapshots after recovery: the allocations and each policy tree
// whole, then the journal compacted. Nothing without a daemon directory.
void firstSnapshots();
