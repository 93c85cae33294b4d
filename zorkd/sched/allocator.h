// The slot allocator: books slots on hosts for the waiting allocations of a
// leaf consumer, out of its own, share and borrow baskets.
#pragma once

#include "shared/tree2/tree.h"

// The phase bits of allocate2's mode; the pass combines them (distribute.h).
enum AllocModeBit {
    // Serve only allocations that hold affinity slots.
    ALLOC_MODE_AFFINITY_ONLY = 0x1,
    // The borrowing phase: an exclusive tree boosts the borrow basket for a
    // host it cannot use.
    ALLOC_MODE_BORROW = 0x2,
    // An exclusive tree serves allocations already on exclusive hosts even
    // with empty baskets.
    ALLOC_MODE_EXCLUSIVE_REUSE = 0x4,
    // An exclusive tree may take a host larger than what remains; what the
    // baskets cannot cover goes to the share take.
    ALLOC_MODE_EXCLUSIVE_WHOLE = 0x8,
    // A node whose share take fell below its entry is marked satisfied, its
    // tree as wanting more share.
    ALLOC_MODE_MARK_SHARE = 0x10,
    // The first plan pass: share is taken from the root's share basket only.
    ALLOC_MODE_PLAN = 0x20,
};

// Slots booked by one allocator call, by basket.
struct AllocTotals {
    int own;
    int share;
    int borrow;
};

// Serves the waiting allocations of a leaf in the phase `mode` at preference
// level `level`; the totals are held by the allocator until its next call.
const AllocTotals *allocate2(ConsumerNode *node, int mode, int level);
