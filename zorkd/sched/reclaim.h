// Reclaim for starving consumers: lent slots, static shares and dynamic plans.
#pragma once

#include "shared/tree2/tree.h"

// Flags of the reclaim calls: the affinity pass (slot type 0 only), and the
// retry that asks for the extra slots a whole exclusive host needs.
enum { RECLAIM_AFFINITY = 0x1, RECLAIM_BOOST = 0x8 };

int reclaimlent(ConsumerTree *tree, int flags);
int reclaimshares(ConsumerTree *tree, int flags);
int reclaimshares2(ConsumerTree *tree);
int reclaimSharesByDynamicPlan(ConsumerTree *tree, int flags, int level);
int reclaimBaseSharesByDynamicPlan(ConsumerTree *tree, int flags, int level);

// Recalls up to n slots of basket 2 (share) or 3 (borrow) from the victim
// leaf's allocations for the receiver's waiting allocations; the slots
// recalled (whole exclusive hosts count in full).
int recall2(ConsumerNode *receiver, ConsumerNode *victim, int n, int basket, int slotType,
            int level);
// From the obese leaves under subRoot, children last to first.
int recallRoot(ConsumerNode *receiver, ConsumerNode *subRoot, int n, int slotType, int limit,
               int flags);
// From the tree's obese leaves, last to first.
int recallleafs(ConsumerNode *receiver, ConsumerTree *tree, int n, int flags, int level);
// Tests: recalls walk every leaf instead of the obese ones the dynamic-plan
// reclaims keep between starving leaves.
void setRecallLeafWalk(bool plain);
