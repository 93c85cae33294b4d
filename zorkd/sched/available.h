// What a consumer uses and could still get, read from the counters the last
// distribution pass left in the policy trees. Changes nothing.
#pragma once

#include "shared/tree2/tree.h"

struct AvailSums {
    long long inUse;
    long long availableNow;
    long long obtainable;
    long long reclaimable;
};

// Adds one leaf's values to the sums (an inner node adds nothing).
void availForNode(ConsumerNode *node, AvailSums *sums);
// Slots the node's lenders could lend it now.
long long borrowable(ConsumerNode *node);
// The smallest ShareLimit of the node and its ancestors, `limit` included.
int minShareLimit(int limit, ConsumerNode *node);
// The sums for the consumer (a path below the root or a bare name) in the
// tree bound to the named resource group, or summed over every tree bound to
// a group when the name is empty: 0, 78 for no such group, 30 for no such
// consumer (or none of the trees holds it).
int availForConsumer(const char *consumer, const char *group, AvailSums *sums);
