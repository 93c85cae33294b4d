// Reclaim for starving consumers: lent slots, static shares and dynamic plans.
#pragma once

#include "shared/tree2/tree.h"

// Flags of the reclaim calls.
enum { RECLAIM_AFFINITY = 0x1 };

int reclaimlent(ConsumerTree *tree, int flags);
int reclaimshares(ConsumerTree *tree, int flags);
int reclaimshares2(ConsumerTree *tree);
int reclaimSharesByDynamicPlan(ConsumerTree *tree, int flags, int level);
int reclaimBaseSharesByDynamicPlan(ConsumerTree *tree, int flags, int level);
