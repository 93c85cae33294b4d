// The slot allocator: books slots on hosts for the waiting allocations of a
// leaf consumer, out of its own, share and borrow baskets.
#pragma once

#include "shared/tree2/tree.h"

// Slots booked by one allocator call, by basket.
struct AllocTotals {
    int own;
    int share;
    int borrow;
};

// Serves the waiting allocations of a leaf in the phase `mode` at preference
// level `level`; the totals are held by the allocator until its next call.
const AllocTotals *allocate2(ConsumerNode *node, int mode, int level);
