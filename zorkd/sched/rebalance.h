// Rebalance of a policy tree: slots held beyond a consumer's plan are marked
// for return to consumers below theirs.
#pragma once

#include "shared/tree2/tree.h"

int rebalance(ConsumerTree *tree);
