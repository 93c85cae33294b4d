// The store's start as the daemon composes it: the directories, lock and
// journal, each kind recovered in its fixed order, the first snapshots.
#pragma once

// 0, or -1 when the store cannot start.
int storeStart();
// Recovery of every kind in its fixed order (hosts, clients, consumers,
// allocations, containers and what follows them, metadata); the steps'
// results are not looked at. Nothing without a daemon directory.
void recover();
