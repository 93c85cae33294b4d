// The slot allocator: books slots on hosts for the waiting allocations of a
// leaf consumer, out of its own, share and borrow baskets.
#pragma once

#include <string>
#include <vector>

#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"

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

// One host of a grant: the slots granted there and the allocation's account
// of it as booked (group, whole-host flag, standby slots), which the grant
// notice describes. `booked` is a copy without name, links or bookings.
struct GrantedHost {
    std::string host;
    int slots;
    HostAcct booked;
};

// The hosts one allocation was granted by one allocator call, in the order
// the hunt found them. The booking is done and marked for the journal; the
// client is told by whoever receives the grant (the grant notice).
struct Grant {
    Allocation *alloc;
    std::vector<GrantedHost> hosts;
};
using GrantList = std::vector<Grant>;

// What one allocator call booked: the slots by basket and the grants.
struct AllocResult {
    AllocTotals totals{};
    GrantList grants;
};

// Serves the waiting allocations of a leaf in the phase `mode` at preference
// level `level`.
AllocResult allocate2(ConsumerNode *node, int mode, int level);
// Moves the grants of one call to the end of a longer list (a pass's).
void appendGrants(GrantList &to, GrantList &&from);
