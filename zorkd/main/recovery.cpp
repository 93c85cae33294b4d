/*
 * Rebuilds the daemon's state from its work directory, one kind at a time in a fixed order, each
 * step timed under its name by timeStep. Once recovery is done, the first snapshots are written
 * and the journal is compacted. statusRecords gathers the writers and walkers the store calls back
 * into. Without a work directory, every step is skipped.
 */
#include "zorkd/main/recovery.h"

#include "zorkd/clients/clients.h"
#include "zorkd/frame/loop.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/sched/alloc_store.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

void recover() {
    if (!zorkdDir.path) return;
    timeStep("hcb_recover()", [] { hcb_recover(); });
    timeStep("client_recover()", [] { client_recover(); });
    timeStep("cns_recover()", [] { readConsumerTrees(); });
    timeStep("allocation_recover()", [] {
        // The counter of allocation ids is restored through setLastAllocationId. Each record is
        // replayed with clientbyname, so it finds clients already recovered in the earlier step.
        allocation_recover(setLastAllocationId, [](AllocStatusRecord *rec, int version) {
            return recoverAllocation_(rec, version, clientbyname);
        });
        // Runs in the same timed step, after the allocation records are replayed.
        updConsumerTrees_();
    });
    timeStep("cm_recover()", [] { cm_recover(); });
    // Passed as it is, with no wrapping lambda.
    timeStep("cm_postrecover()", cm_postrecover);
    timeStep("metadata_recover()", [] { metadata_recover(); });
}

StatusRecords statusRecords() {
    StatusRecords r;
    r.lastAllocationId = getLastAllocationId();
    r.writeAllocations = writeAllocationRecords;
    r.writeOneAllocation = writeOneAllocation;
    r.eachAllocationId = eachAllocationId;
    r.writeOneClient = writeOneClient;
    r.eachClientName = eachClientName;
    r.trees = forest.pcb;
    r.writeConsumerRecords = writeConsumerRecords;
    return r;
}

namespace {

// Carries the tree to the lambda given to timeStep, so that the lambda captures nothing. It is
// reset to null after the loop.
ConsumerTree *treeToSnapshot = nullptr;

}  // namespace

void firstSnapshots() {
    if (!zorkdDir.path) return;
    timeStep("allocation_snapshot()", [] {
        allocationSnapshotWritten(false);
        allocation_snapshot();
    });
    for (ConsumerTree *tree = forest.pcb; tree; tree = tree->next) {
        treeToSnapshot = tree;
        timeStep("consumertree_snapshot()", [] { writeConsumerTree(treeToSnapshot); });
    }
    treeToSnapshot = nullptr;
    timeStep("journalCompact()", [] { journalCompact(statusRecords()); });
}

int storeStart() {
    // A failing stat_init stops the start. A missing work directory is not an error.
    if (stat_init() != 0) return -1;
    // Without a work directory nothing is persisted, so nothing is recovered.
    if (!zorkdDir.path) return 0;
    timeStep("recover()", recover);
    firstSnapshots();
    return 0;
}
