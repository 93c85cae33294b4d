// Consumer trees, the policy forest, the distribution pass, allocations and
// reclaim enforcement.
#pragma once

#include <libxml/tree.h>

#include <ctime>

#include "shared/libxdr/zor_records_client.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"
#include "zorkd/sched/allocator.h"

// One reclaim of slots from an allocation: the recalled host accounts (copies,
// by host name) and the hosts the daemon would prefer back.
struct Reclamation {
    Reclamation *forw;
    Reclamation *back;
    Allocation *alloc;
    ConsumerNode *node;
    hashtab_t *hosts;
    hashtab_t *candidates;
    time_t deadline;
};

extern hashtab_t *acbTab;  // allocations by id

// Everything the policy forest holds, in one record: freepolicyforest
// releases it and puts back a fresh one.
struct PolicyForest {
    // The consumer hierarchy of ConsumerTrees.xml; null before it is read.
    ConsumerTree *ctree = nullptr;
    ConsumerTree *pcb = nullptr;        // the first policy tree, chained by `next`
    hashtab_t *ptab = nullptr;          // policy trees by name
    hashtab_t *changedTrees = nullptr;  // policy trees whose share or borrow use changed
    hashtab_t *reclaimtab = nullptr;    // allocations with reclaims outstanding
    hashtab_t *forestleafs = nullptr;   // one forest record per leaf consumer name
    int updPTree = 0;                   // a policy value changed since the policy state was written
};
extern PolicyForest forest;

// The in-memory hierarchy document follows the roles of `forest.ctree` and the
// cluster administrators; ConsumerTrees.xml is rewritten from it (0, 2 or 31).
void refreshXmlHierarchyTree();
void refreshXmlClusterAdmin();
int updConsumerConfFile(const char *path);
// The policy document follows the removal of a policy tree and the policy
// parameters.
void delXmlPolicyTree(ConsumerTree *tree);
void refreshXmlPolicyParams();

// Gives every host of the allocation back to its groups.
void getBackAlloc(Allocation *alloc);
// The client form of an allocation; 0 or -1. freezoralloc frees its contents.
int mkzoralloc(Allocation *alloc, zor_allocation_t *out);
void freezoralloc(zor_allocation_t *alloc);
// Sends the reclaim notices still due for the allocations of the table.
void notifyReclaimTab(hashtab_t *table);
// The forest record of the consumer (by the last component of the path, or
// the whole text without "/"), or null.
ConsumerNode *getforestleaf(const char *path);
// The consumer path a container list shows for a forest record: its
// hierarchy node's path below the root, or null when the hierarchy has none.
const char *forestleafconsumer(void *leaf);
// Writes a hierarchy node into `element`: for the root a ConsumerHierarchy
// element with everything below it, else the node's Consumer element; 0 or -1.
int mkXmlConsumerTree(xmlNodePtr element, ConsumerNode *node);

// The parts of ConsumerTrees.xml, in the order the start reads them; 0 or -1.
int xmlpolicyinit(const char *path);
int policyparaminit(const char *path);
int hierarchyinit(const char *path);
// Binds the policy forest after the groups are populated.
void syncpolicyforest();
int allocinit();
// What a distribution pass booked: the grants in the order booked, and the
// tail it leaves to its caller (phase bits of distribute.h).
struct PassResult {
    GrantList grants;
    int tail = 0;
};
// One distribution pass over every preference level, up to its tail.
PassResult scheduleAllPreference();
// The pass's tail, run by its caller once the grant notices are queued, so a
// client hears of its grants before the reclaim notices of the same pass:
// the reclaim notices, the snapshots of the changed trees and, in debug
// builds, the pass's checker.
void finishPass(const PassResult &pass);
// Housekeeping: takes back recalled slots that are overdue.
void discipline();

// Takes the host from the allocation: mode 0 with a grace period, 1 at once;
// the slots newly recalled, or -1 for no allocation or a host not its own.
int reclaimAllocHostAcct(Allocation *alloc, const char *host, int mode);
// Returns the record's host-account copies and frees it (null is ignored).
void freeReclamation(Reclamation *rec);
// Strikes a host gone from the cluster from the allocation's reclaims; a
// reclaim left without hosts is freed.
void forgetReclaimedHost(Allocation *alloc, const char *host);
