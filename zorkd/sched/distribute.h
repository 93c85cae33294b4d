// The distribution pass: once per main-loop turn, per policy tree, the slot
// totals are refreshed from the resource group, plans switched by time
// window, demands computed, and owned and shared slots handed down the tree
// for the allocator, borrowing and reclaim; repeated per preference level in
// use, so demand spills to less preferred groups only after the preferred
// ones are exhausted.
#pragma once

#include <string>

#include "shared/tree2/tree.h"
#include "zorkd/sched/allocator.h"

struct Allocation;

// Phase bits of scheduleforest, run in this order; the last two are the
// pass's tail, which finishPass runs.
enum {
    PHASE_LEVEL_TOTALS = 0x1,
    PHASE_AFFINITY = 0x2,
    PHASE_OWN = 0x4,
    PHASE_BASE_SHARE = 0x8,
    PHASE_PLAN_SHARE = 0x10,
    PHASE_EXTRA_SHARE = 0x20,
    PHASE_STATIC_SHARE = 0x40,
    PHASE_RECLAIM_LENT = 0x80,
    PHASE_RECLAIM_BASE = 0x100,
    PHASE_RECLAIM_PLAN = 0x200,
    PHASE_RECLAIM_STATIC = 0x400,
    PHASE_BORROW = 0x800,
    PHASE_ALERT = 0x1000,
    PHASE_NOTIFY = 0x2000,
    PHASE_SNAPSHOT = 0x4000,
};
constexpr int LEVEL_ALL = 0xfffffff;
constexpr int NUM_PHASES = 15;

// Allocator modes the pass hands to the leaf drivers.
enum {
    ALLOC_AFFINITY = ALLOC_MODE_AFFINITY_ONLY,
    ALLOC_OWN = ALLOC_MODE_EXCLUSIVE_REUSE,
    ALLOC_PLAN = ALLOC_MODE_PLAN,
    ALLOC_PLAN_EXTRA = ALLOC_MODE_PLAN | ALLOC_MODE_EXCLUSIVE_WHOLE,
    ALLOC_EXTRA = ALLOC_MODE_EXCLUSIVE_WHOLE | ALLOC_MODE_MARK_SHARE,
};

// Index of a phase bit in the level array.
int flagindex(int value);
// The grants of the phases run are appended to `granted`.
int scheduleforest(int flag, const int *levels, GrantList &granted);
int scheduleAffinity(int level, GrantList &granted);
int getready(ConsumerTree *tree);
int updtreeres(ConsumerTree *tree);
int warmup(ConsumerTree *tree);
int computedemand(ConsumerTree *tree, int level);
// Whether computedemand reuses a leaf's demand while no allocation changed
// (on by default); switching drops what was kept.
void setDemandCache(bool on);
void levelReserves(int level);
int consumerAlertCheck();
// Records that a reclaim for `a` started at `level` of this pass (the
// allocator holds it back at that level and after). The next pass clears the
// marks; it walks the allocations for that only when one was set.
void noteReclaimRound(Allocation *a, int level);
int branchworkload(ConsumerNode *leaf);

// The rules every pass leaves true: empty when they hold, else the first
// broken one. Run after every pass in tests, the benchmark and debug builds.
std::string passcheck();
