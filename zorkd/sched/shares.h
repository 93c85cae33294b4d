// Share arithmetic of the distribution pass: owned slots, the harvest of
// share left over, base, static, need and extra share, the dynamic plan (a
// water-filling of the root's slots by shares, demand and share limits) and
// the drivers that run the slot allocator over a tree's leaves.
#pragma once

#include "shared/tree2/tree.h"
#include "zorkd/sched/allocator.h"

// Sibling order of the pass: ascending Priority value.
int prioritycmp2(ConsumerNode *a, ConsumerNode *b);
// Sibling order of the sibling-reclaim variant: least share use per share first.
int usageShareCmp(ConsumerNode *a, ConsumerNode *b);

int distributeown(ConsumerTree *tree);
// Demands and starvation recomputed bottom-up; free share collected into the
// root's pool (free2) or, for the base variant, its share free. Both return
// the collected total.
int harvestfreeshare(ConsumerTree *tree);
int harvestfreebaseshare(ConsumerTree *tree);
// The harvest walk without collecting: demands only.
void recomputedemands(ConsumerTree *tree);

int distributebaseshare(ConsumerTree *tree);
int distributeshare(ConsumerTree *tree);
int distributeShareByDynamicPlan(ConsumerTree *tree);
int distributeshare2(ConsumerTree *tree);
void distributeneedshare(ConsumerTree *tree);
int moreshare(ConsumerTree *tree);

// Plans by ratio: every node's `planned` (or `staticPlanned`) from its
// parent's and its share fraction, within ShareLimit and the parent's value.
void staticplans(ConsumerTree *tree, bool baseQuota);
void replantree(ConsumerTree *tree);
// The share plan of every node for the tree's slots now: the dynamic plan
// over the root's free and used share, or the static one by ratio.
void shareplans(ConsumerTree *tree);
int cptdplan4trees(ConsumerTree *tree, int amount);
// 0, or -1 when its work array cannot be had.
int distributeExtShareByDynamicPlan(ConsumerTree *tree);
int checkShareLimitOfAncestor(ConsumerTree *tree, ConsumerNode *node);

// Slots booked over the tree's leaves, their grants appended to `granted`;
// the last -1 when the tree copy fails.
int allocateLeafs(ConsumerTree *tree, int mode, int level, GrantList &granted);
int allocateByPlan(ConsumerTree *tree, int mode, int level, GrantList &granted);
int distribute_allocate_reclaimSibling(ConsumerTree *tree, int mode, int level, GrantList &granted);
