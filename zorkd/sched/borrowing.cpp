// The borrowing phase of the distribution pass.
#include "zorkd/sched/borrowing.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/sched/allocator.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/recall_util.h"
#include "zorkd/sched/shares.h"

namespace {

// Returns the weight record of the node unchanged.
weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

}  // namespace

// Three limits apply: the room on the lending record, the lender's LendingLimit left and its free
// owned slots. For example, a record room of 5, 7 left under the LendingLimit and 3 free give 3.
// *record is set before any test, so the caller gets the record even when the answer is 0.
int lendLP(ConsumerNode *lender, ConsumerNode *borrower, basket **record) {
    weight *lw = W(lender);
    auto *r =
        lw->lentTab ? static_cast<basket *>(hashlookup(lw->lentTab, borrower->path)) : nullptr;
    ZOR_ASSERT(r != nullptr);
    if (record) *record = r;
    const long long byRecord = static_cast<long long>(r->lend) - r->lent;
    const long long byLender =
        static_cast<long long>(lw->lendBasket.lendLimit) - lw->lendBasket.lent;
    if (byRecord <= 0 || byLender <= 0) return 0;
    return static_cast<int>(std::max<long long>(
        0, std::min({byRecord, byLender, static_cast<long long>(lw->ownBasket.free)})));
}

int borrowandlend(ConsumerTree *tree, int level, GrantList &granted) {
    static const char fname[] = "borrowandlend()";
    // A tree with no root, or no leaf that names lenders, has nothing to borrow, and the pass
    // returns before sorting.
    if (!tree || !tree->root) return 0;
    const bool reclaimFirst = policyEnabled("ReclaimBeforeBorrow");
    const bool exclusive = tree->distributePolicy == 2;
    bool borrowers = false;
    link_t *leafCursor;
    initLinkWalk(tree->leaves, &leafCursor);
    while (auto *l = static_cast<ConsumerNode *>(walkLink(&leafCursor)))
        borrowers = borrowers || (W(l)->borrowFrom && W(l)->borrowFrom->num > 0);
    if (!borrowers) return 0;
    treesort(tree, prioritycmp2);  // leaves by ascending Priority
    for (ConsumerNode *leaf : leavesPreorder(tree)) {
        weight *w = W(leaf);
        if (!leaf->brother || !leaf->brother->w) continue;
        // Under ReclaimBeforeBorrow a leaf that still holds lend or share reserves does not borrow
        // this pass.
        if (reclaimFirst && (w->lendBasket.reserve > 0 || w->shareBasket.reserve > 0)) continue;
        const long long room =
            static_cast<long long>(w->borrowBasket.borrowLimit) - w->borrowBasket.use;
        if (!w->borrowFrom || w->borrowFrom->num == 0 || room <= 0) continue;
        // Capped at INT_MAX so the narrowing to int cannot overflow.
        const int plan = static_cast<int>(std::min<long long>(room, INT_MAX));
        // Demand comes from the leaf's brother record. A leaf whose brother has no need, or that
        // has no BorrowLimit room, is skipped.
        int want = std::min(plan, W(leaf->brother)->totalBasket.need);
        if (want <= 0) continue;
        link_t *cursor;
        initLinkWalk(w->borrowFrom, &cursor);
        // Lenders are tried in list order until the demand is met or the list runs out.
        while (want > 0) {
            auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor));
            if (!lender) break;
            // A lender with demand of its own keeps its slots this pass.
            if (lender->brother && lender->brother->w && W(lender->brother)->walloc &&
                W(lender->brother)->walloc->num > 0)
                continue;
            basket *rec = nullptr;
            const int x = lendLP(lender, leaf, &rec);
            if (x == 0) continue;
            const int z = std::min(want, x);
            // The borrow basket offers exactly z slots for this one allocator call. boost is set
            // to INT_MAX before the call, so the retry below runs only when the allocator changed
            // it.
            w->borrowBasket.free = z;
            w->borrowBasket.boost = INT_MAX;
            zor_syslog(LOG_DEBUG, "%s: %s attempts to borrow %d slots from %s", fname, leaf->path,
                       z, lender->path);
            // Only the slots taken from the borrow basket are the lender's:
            // the allocator may also book the borrower's own and share slots.
            AllocResult r = allocate2(leaf, ALLOC_MODE_BORROW, level);
            int k = r.totals.borrow;
            appendGrants(granted, std::move(r.grants));
            // Under distribution policy 2, a first attempt that borrowed nothing is retried once
            // with boost more slots offered. This happens only if the lender's headroom still
            // covers them. For example, x 8, plan 10, z 3 and boost 4 give 5 ≥ 4, so 7 slots are
            // offered.
            if (k == 0 && exclusive) {
                const int boost = w->borrowBasket.boost;
                zor_syslog(LOG_DEBUG, "%s: second borrow attempt boost %d plan %d X %d Z %d", fname,
                           boost, plan, x, z);
                if (boost != INT_MAX && static_cast<long long>(std::min(x, plan)) - z >= boost) {
                    w->borrowBasket.free += boost;
                    AllocResult again = allocate2(leaf, 0, level);
                    k = again.totals.borrow;
                    appendGrants(granted, std::move(again.grants));
                }
            }
            // Reset so no borrow slots stay offered once this lender is done, whether or not it
            // lent.
            w->borrowBasket.free = 0;
            if (k <= 0) continue;
            // Only what was actually booked is charged: to the lending record, to the lender's
            // free owned slots and to the lent counters up the lender's ancestors.
            rec->lent += k;
            W(lender)->ownBasket.free -= k;
            ZOR_ASSERT(W(lender)->ownBasket.free >= 0);
            updBasketsUp(lender, k, BASKET_LENT, LEND_BASKET);
            // The demand shrinks by what was booked, so the next lender is asked only for the
            // rest.
            want -= k;
        }
    }
    return 0;
}
