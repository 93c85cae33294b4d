// Rebalance at the start of each pass: use beyond ownership, share limit,
// borrow limit and lending is recalled from the consumer's allocations; the
// recalls are booked as reserves so that the next pass does not ask again.
#include "zorkd/sched/rebalance.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/store.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/recall_util.h"
#include "zorkd/sched/sched.h"
#include "zorkd/sched/shares.h"
#include "zorkd/sched/walks.h"

namespace {

// The unavailable-host reclaim runs once per daemon life.
bool unavailDone = false;
// Time of the first `rebalance` call that found the unavailable-host reclaim still pending; 0
// until then. The reclaim is measured from it.
time_t unavailFirst = 0;

// Short form used throughout; it calls `nodeweight` on every use.
weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// The tree's leaves in pre-order after a stable sort by descending Priority;
// the pass's own order (ascending) is put back afterwards.
std::vector<ConsumerNode *> leavesByPriority(ConsumerTree *t) {
    // `treesort` reorders the tree in place. The returned vector keeps the descending order even
    // after the second sort restores the pass's order.
    treesort(t, priorityDescCmp);
    std::vector<ConsumerNode *> out = leavesPreorder(t);
    treesort(t, prioritycmp2);
    return out;
}

// Use moves between baskets without counting as new usage.
void moveUse(ConsumerNode *n, int d, int from, int to) {
    // The same move is applied to the node and every ancestor up to the root. `from` and `to` are
    // indexes into this five-entry array.
    for (ConsumerNode *p = n; p; p = p->parent) {
        basket *b[] = {&W(p)->totalBasket, &W(p)->ownBasket, &W(p)->shareBasket,
                       &W(p)->borrowBasket, &W(p)->lendBasket};
        b[from]->use -= d;
        b[to]->use += d;
    }
}

// Leaves without a host node or weight always rebalance; otherwise the host node's `rebalance`
// property must be non-zero.
bool rebalanceOn(const ConsumerNode *leaf) {
    return !leaf->hnode || !leaf->hnode->w || nodeprops(leaf->hnode)->rebalance != 0;
}

// Positive fields are slots over a limit; zero or negative means nothing to recall.
struct Excess {
    int own, share, borrow;
    bool any() const { return own > 0 || share > 0 || borrow > 0; }
};

// Differences are taken in `long long` before `capInt`. Example: own use 10, ownership 6 and
// reserve 2 give an own excess of 2.
Excess excessOf(const ConsumerNode *n) {
    const weight *w = W(n);
    return {
        capInt(static_cast<long long>(w->ownBasket.use) - w->ownBasket.own - w->ownBasket.reserve),
        capInt(static_cast<long long>(w->shareBasket.use) - w->shareBasket.beingReserved -
               w->shareBasket.shareLimit),
        capInt(static_cast<long long>(w->borrowBasket.use) - w->borrowBasket.borrowLimit -
               w->borrowBasket.reserve)};
}

// Recalls the positive excesses from the leaf and books them as reserves.
bool shrinkExcess(ConsumerNode *leaf, const Excess &e, int shareCap) {
    static const char fname[] = "rebalance()";
    weight *w = W(leaf);
    zor_syslog(LOG_DEBUG, "%s: try rebalance %s branch %s by own %d share %d borrow %d", fname,
               leaf->name, leaf->path, e.own, e.share, e.borrow);
    bool did = false;
    if (e.own > 0) {
        // With a null lender, slot type 2 is tried before type 1. Only the part of the recall not
        // yet reserved is booked. Example: 4 recalled with use 10 and reserve 8 books 2.
        const int k = shrinkAllSlotTypes(nullptr, leaf, e.own, OWN_BASKET);
        const int m = std::min(k, w->ownBasket.use - w->ownBasket.reserve);
        if (m > 0) updBasketsUp(leaf, m, BASKET_RESERVE, OWN_BASKET);
        did = did || k > 0;
    }
    // The first sweep passes `INT_MAX`; the ancestor sweep caps the share recall at the leaf's
    // share use above its plan.
    const int share = std::min(e.share, shareCap);
    if (share > 0) {
        const int k = shrinkAllSlotTypes(nullptr, leaf, share, SHARE_BASKET);
        const int m = std::min(k, w->shareBasket.use - w->shareBasket.beingReserved);
        if (m > 0) updBasketsUp(leaf, m, BASKET_BEINGRESERVED, SHARE_BASKET);
        did = did || k > 0;
    }
    if (e.borrow > 0) {
        const int k = shrinkAllSlotTypes(nullptr, leaf, e.borrow, BORROW_BASKET);
        const int m = std::min(k, w->borrowBasket.use - w->borrowBasket.reserve);
        if (m > 0) updBasketsUp(leaf, m, BASKET_RESERVE, BORROW_BASKET);
        did = did || k > 0;
    }
    return did;
}

// Use below ownership is taken from share use; own use beyond ownership
// (not already being recalled) moves to share while the share limit allows.
bool exchangeOwnShare(ConsumerNode *leaf) {
    // At most one move per call. Example: ownership 6, own use 4, share use 3, being reserved 1
    // moves 2 from share to own. Ownership 6, use 9, reserve 1, with share use 3 and limit 4,
    // moves 1 from own to share.
    weight *w = W(leaf);
    const long long shortfall = static_cast<long long>(w->ownBasket.use) - w->ownBasket.own;
    const int shareFree = w->shareBasket.use - w->shareBasket.beingReserved;
    if (shortfall < 0 && shareFree > 0) {
        const int d = capInt(std::min<long long>(-shortfall, shareFree));
        moveUse(leaf, d, SHARE_BASKET, OWN_BASKET);
        // Direction 1 moves share to own in the allocation records; direction 2 moves own to
        // share, matching the basket move.
        updateUsageInAllocationRec(leaf, d, 1);
        forest.updPTree = 1;
        return true;
    }
    if (shortfall - w->ownBasket.reserve > 0 && w->shareBasket.use < w->shareBasket.shareLimit) {
        const int d = capInt(std::min<long long>(
            shortfall - w->ownBasket.reserve,
            static_cast<long long>(w->shareBasket.shareLimit) - w->shareBasket.use));
        moveUse(leaf, d, OWN_BASKET, SHARE_BASKET);
        updateUsageInAllocationRec(leaf, d, 2);
        forest.updPTree = 1;
        return true;
    }
    return false;
}

// Whether any node of the tree has something for the sweeps to do: use
// beyond a limit, a loan, or own and share use to exchange. The sweeps sort
// the tree, which a pass over a large idle tree should not pay for.
bool sweepsHaveWork(ConsumerTree *t) {
    bool work = false;
    eachNode(t, [&work, t](ConsumerNode *n) {
        // The root is skipped, and once work is found the remaining nodes return at once.
        if (work || n == t->root) return;
        const weight *w = W(n);
        if (excessOf(n).any() || w->lendBasket.lent > 0) work = true;
        // A leaf whose own use differs from its ownership, and which has share use or is over
        // ownership, gives `exchangeOwnShare` something to move.
        if (!n->child && w->ownBasket.use != w->ownBasket.own &&
            (w->shareBasket.use > 0 || w->ownBasket.use > w->ownBasket.own))
            work = true;
    });
    return work;
}

// Affinity of the lender's `brother`; 0 without a lender or brother.
int affinityOf(ConsumerNode *lender) {
    return lender && lender->brother ? consumerAffinity(lender->brother) : 0;
}

}  // namespace

// Lets the one-time unavailable-host reclaim run again, timed afresh.
void resetUnavailableReclaim() {
    unavailDone = false;
    unavailFirst = 0;
}

// The group-level account for the same host name, from the busy table first and then the free
// table; null without a group.
HostAcct *groupHostAcct(const HostAcct *h) {
    HostGroup *g = h ? h->group : nullptr;
    if (!g) return nullptr;
    const char *name = hacctName(h);
    auto *acct = static_cast<HostAcct *>(hashlookup(g->busyTab, name));
    return acct ? acct : static_cast<HostAcct *>(hashlookup(g->freeTab, name));
}

// `ignoreHostState` overrides the check; otherwise the host must exist, be `HOST_OK` and not be
// flagged LDM-unavailable.
bool reclaimHostOk(const HostAcct *h) {
    if (zkd && zkd->ignoreHostState) return true;
    if (!h->host) return false;
    return h->host->state == HOST_OK && !(h->host->status & HOST_STAT_LDM_UNAVAIL);
}

// Moves up to `n` slots between `ownuse` and `shareuse` across the consumer's allocations in
// order. Both the per-node record and the allocation totals are changed. Direction 1 moves share
// to own, any other value moves own to share.
void updateUsageInAllocationRec(ConsumerNode *node, int n, int direction) {
    for (Allocation *a : consumerAllocs(node->brother)) {
        if (n <= 0) break;
        AcctRec *r = getAllocAcctRec(a, node);
        if (!r) {
            zor_syslog(LOG_DEBUG, "%s: allocation %s doesn't live in %s",
                       "updateUsageInAllocationRec", a->id, node->path);
            continue;
        }
        const int t = std::min(n, direction == 1 ? r->shareuse : r->ownuse);
        if (t <= 0) continue;
        const int sign = direction == 1 ? 1 : -1;
        r->ownuse += sign * t;
        r->shareuse -= sign * t;
        a->ownuse += sign * t;
        a->shareuse -= sign * t;
        n -= t;
    }
}

// Only computes a count. Type 2 is bounded by free slots and by group affinity minus host
// affinity, type 1 gives `n`, and any other type gives 0. Example: n 5, free 3, group affinity 4,
// host affinity 2 gives 2.
int shrinkNslots(HostAcct *g, HostAcct *h, int n, int slotType) {
    int k = 0;
    if (slotType == 2)
        k = std::max(0,
                     std::min({n, h->slots.numFree, g->slots.numAffinity - h->slots.numAffinity}));
    else if (slotType == 1)
        k = n;
    zor_syslog(LOG_DEBUG, "%s: hostAcct %s, shrink %d from %s, slot type %d.", "shrinkNslots()",
               hacctName(h), k, h->policyNode ? h->policyNode->path : "", slotType);
    return k;
}

// Type 0 needs a receiving account and recalls its unrecalled affinity slots. Type 1 takes free
// slots not recalled and not held for unrecalled group affinity. Types 2 and 3 take all `n`, and
// type 2 also marks up to the remaining room as recalled affinity. Other types give 0.
int recallNslots(HostAcct *recv, HostAcct *h, HostAcct *g, int n, int basketNo, int slotType) {
    int k = 0;
    switch (slotType) {
        case 0:
            if (recv) {
                k = std::max(
                    0, std::min(n, recv->slots.numAffinity - recv->slots.numRecalledAffinity));
                recv->slots.numRecalledAffinity += k;
                g->slots.numRecalledAffinity += k;
            }
            break;
        case 1:
            k = std::max(0, std::min(n, h->slots.numFree - h->slots.numRecalled -
                                            (g->slots.numAffinity - g->slots.numRecalledAffinity)));
            break;
        case 2: {
            k = n;
            // Only affinity slots not yet recalled can be marked recalled.
            const int room = std::max(0, g->slots.numAffinity - g->slots.numRecalledAffinity);
            g->slots.numRecalledAffinity += std::min(k, room);
            break;
        }
        case 3:
            k = n;
            break;
        default:
            break;
    }
    zor_syslog(LOG_DEBUG, "%s: hostAcct %s, recall %d from %s, basket type %d, slot type %d.",
               "recallNslots()", hacctName(h), k, h->policyNode ? h->policyNode->path : "",
               basketNo, slotType);
    return k;
}

// Walks the consumer's allocations, recalling up to `n` slots of the basket's use, host by host.
// Each allocation with a recall gets a queued `Reclamation` and a deadline. Returns the slots
// recalled.
int shrinkBySlotType(ConsumerNode *lender, ConsumerNode *node, int n, int basketNo, int slotType) {
    static const char fname[] = "shrink()";
    ConsumerNode *f = node ? node->brother : nullptr;
    if (!f || n <= 0) return 0;
    const bool preferAffinity = policyEnabled("PreferReclaimAffinity");
    int total = 0;
    for (Allocation *a : consumerAllocs(f)) {
        // With `PreferReclaimAffinity` on, flag 2 is cleared, so every allocation is treated as
        // non-selective.
        if (preferAffinity) a->flags &= ~2;
        const bool selective = a->flags & 2;
        if (!allocClientConnected(a)) {
            zor_syslog(LOG_DEBUG,
                       "%s: from allocation %s cannot reclaim %d slots client %s not connected",
                       fname, a->id, n, a->client && a->client->name ? a->client->name : "");
            continue;
        }
        AcctRec *r = getAllocAcctRec(a, node);
        if (!r) {
            zor_syslog(LOG_DEBUG, "%s: allocation %s doesn't live in %s", fname, a->id, node->path);
            continue;
        }
        // One outstanding recall per allocation and node.
        if (r->recalled > 0) return total;
        const int u = basketNo == OWN_BASKET     ? r->ownuse
                      : basketNo == SHARE_BASKET ? r->shareuse
                                                 : r->borrowuse;
        if (u <= 0) continue;
        int take = std::min(u, n);
        Reclamation *rec = nullptr;
        int fromA = 0;
        auto *rc = static_cast<ResReq *>(a->compiledResReq);
        for (HostAcct *h : listItems<HostAcct>(a->hosts)) {
            if (h->policyNode != node || isLostAndFound(h->group)) continue;
            if (!reclaimHostOk(h)) {
                zor_syslog(LOG_DEBUG, "%s: host %s status 0x%x != HOST_OK or ldm is unavailable",
                           fname, hacctName(h), h->host ? h->host->state : -1);
                continue;
            }
            // Slots on this host still free to recall; with a resource requirement and no flag
            // 0x4, `getSlotsByRes` may lower it.
            int z = h->slots.numFree - h->slots.numRecalled;
            if (rc && rc->rusage && !(h->flags & 0x4)) z = getSlotsByRes(a, h, z);
            if (z < 0) {
                ZOR_ASSERT(h->flags & 0x4);
                z = 0;
            }
            if (z == 0) continue;
            // Created at the first usable host, and freed below when nothing was taken from this
            // allocation.
            if (!rec) {
                rec = newReclamation();
                rec->node = node;
            }
            int k;
            if (selective) {
                k = std::min(z, take);
            } else {
                HostAcct *g = groupHostAcct(h);
                ZOR_ASSERT(g != nullptr);
                const int ask = std::min(z, take);
                k = lender ? recallNslots(findConsumerHostAcct(lender, hacctName(h), h->group), h,
                                          g, ask, basketNo, slotType)
                           : shrinkNslots(g, h, ask, slotType);
            }
            // A host flagged 0x1 is recalled whole, taking all `z` slots even beyond what was
            // asked.
            if (k > 0 && (h->flags & 0x1) && take > 0) k = z;  // an exclusive host goes whole
            if (k > 0) {
                take = std::max(take - k, 0);
                h->slots.numTransfer += k;
                h->slots.numRecalled += k;
                r->recalled += k;
                ZOR_ASSERT(r->use - r->recalled >= 0);
                n -= k;
                fromA += k;
                hashinstall(rec->hosts, hacctName(h), recalledCopy(h, k));
                zor_syslog(LOG_DEBUG, " %s: allocation %s host %s recalled %d", fname, a->id,
                           hacctName(h), k);
            } else if (selective && take == 0 && !hashlookup(rec->candidates, hacctName(h))) {
                hashinstall(rec->candidates, hacctName(h), reinterpret_cast<void *>(1));
            }
            // Non-selective allocations stop at the first host that exhausts `n` or `take`;
            // selective ones visit every host, to gather candidates.
            if (n <= 0 && !selective) break;
            if (!selective && take == 0) break;
        }
        if (fromA == 0) {
            freeReclamation(rec);
        } else {
            a->deadline = reclaimDeadline(a->consumer);
            zor_syslog(LOG_DEBUG, "%s: 1 allocation %s shrank by %d slots", fname, a->id, fromA);
            queueReclamation(a, rec);
            total += fromA;
        }
        if (n <= 0) break;
    }
    return total;
}

// Without a lender the order is type 2 then type 1. With one, types run from 0 (when the lender's
// affinity is at least 1) or 1 up to 2, stopping once `n` is reached.
int shrinkAllSlotTypes(ConsumerNode *lender, ConsumerNode *node, int n, int basketNo) {
    int sum = 0;
    if (!lender) {
        for (int type : {2, 1})
            if (sum < n) sum += shrinkBySlotType(nullptr, node, n - sum, basketNo, type);
        return sum;
    }
    for (int type = affinityOf(lender) >= 1 ? 0 : 1; type <= 2 && sum < n; type++)
        sum += shrinkBySlotType(lender, node, n - sum, basketNo, type);
    return sum;
}

// First recalls each borrower's excess over its individual lend limit. Then, when the lender needs
// slots back for its own use or exceeds its total lend limit, it recalls more from borrowers in
// list order. Each recall is booked as reserve on both sides.
int rebalancelent(ConsumerNode *leaf) {
    static const char fname[] = "rebalancelent()";
    weight *w = W(leaf);
    bool did = false;
    link_t *cursor;
    initLinkWalk(w->lendTo, &cursor);
    while (auto *rec = static_cast<basket *>(walkLink(&cursor))) {
        // Example: lent 5, lend limit 3, reserve 1 gives an excess of 1.
        const int ex = capInt(static_cast<long long>(rec->lent) - rec->lend - rec->reserve);
        if (ex <= 0 || !rec->node) continue;
        zor_syslog(LOG_DEBUG, "%s: individual lent %d lend %d recalled %d rebalancing consumer %s",
                   fname, rec->lent, rec->lend, rec->reserve, rec->node->path);
        const int m = std::min(shrinkAllSlotTypes(leaf, rec->node, ex, BORROW_BASKET), ex);
        if (m <= 0) continue;
        updBasketsUp(rec->node, m, BASKET_RESERVE, BORROW_BASKET);
        rec->reserve += m;
        w->lendBasket.reserve += m;
        did = true;
    }
    // `a` is how much of the loan must return for own use to fit its ownership, net of reserves;
    // `b` is the excess over the total lend limit. Example: lent 4, own use 3, ownership 5, lend
    // reserve 1 gives `a` 1; with a limit of 2, `b` is 1. So `d` is 1, within the 3 unreserved.
    const long long a = static_cast<long long>(w->lendBasket.lent) + w->ownBasket.use -
                        w->ownBasket.own - w->ownBasket.reserve - w->lendBasket.reserve;
    const long long b = static_cast<long long>(w->lendBasket.lent) - w->lendBasket.reserve -
                        w->lendBasket.lendLimit;
    int d = capInt(std::min<long long>(std::max(a, b), w->lendBasket.lent - w->lendBasket.reserve));
    if (d > 0) {
        zor_syslog(
            LOG_DEBUG,
            "%s: global lent %d lend %d recalled %d taking second round to rebalance borrowers.",
            fname, w->lendBasket.lent, w->lendBasket.lendLimit, w->lendBasket.reserve);
        initLinkWalk(w->lendTo, &cursor);
        while (d > 0) {
            auto *rec = static_cast<basket *>(walkLink(&cursor));
            if (!rec) break;
            const int room = rec->lent - rec->reserve;
            // A record with room for all of `d` is asked for `d`, otherwise for all its room.
            const int asked = room >= d ? d : std::max(room, 0);
            // Records with nothing to give are passed over; the loop ends when the list runs out
            // or `d` is covered.
            if (asked <= 0 || !rec->node) continue;
            const int k =
                std::min(shrinkAllSlotTypes(leaf, rec->node, asked, BORROW_BASKET), asked);
            zor_syslog(LOG_DEBUG, "%s: recalled %d from consumer %s.", fname, k, rec->node->path);
            if (k <= 0) continue;
            updBasketsUp(rec->node, k, BASKET_RESERVE, BORROW_BASKET);
            rec->reserve += k;
            w->lendBasket.reserve += k;
            d -= k;
            did = true;
        }
    }
    return did ? 1 : 0;
}

int rebalanceshare(ConsumerTree *tree) {
    weight *rw = W(tree->root);
    // The pool is share use beyond the spare capacity, total minus ownership. Example: total 100,
    // ownership 80 and share use 30 give a pool of 10. With no spare, all share use is the pool.
    const long long spare = static_cast<long long>(rw->totalBasket.total) - rw->ownBasket.own;
    long long pool = spare > 0 ? rw->shareBasket.use - spare : rw->shareBasket.use;
    if (pool <= 0) return 0;
    // A dynamic plan follows share use, which the own/share exchange may have
    // moved since the pass planned; static plans rest on nothing it touches.
    if (zkd && zkd->dynamicPlan) shareplans(tree);
    zor_syslog(LOG_DEBUG, "%s: share usage - size of share pool is %d.", "rebalanceshare()",
               capInt(pool));
    bool met = false;
    for (ConsumerNode *leaf : leavesByPriority(tree)) {
        if (pool <= 0) break;
        weight *w = W(leaf);
        // Share use above plan and above what is already being reserved.
        const int a = w->shareBasket.use - w->shareBasket.beingReserved - w->shareBasket.planned;
        if (a <= 0) continue;
        // Counts as rebalancing work once any leaf is over plan, even if nothing ends up recalled.
        met = true;
        const int k =
            shrinkAllSlotTypes(nullptr, leaf, capInt(std::min<long long>(a, pool)), SHARE_BASKET);
        const int m = std::min(k, w->shareBasket.use - w->shareBasket.beingReserved);
        if (m <= 0) continue;
        updBasketsUp(leaf, m, BASKET_BEINGRESERVED, SHARE_BASKET);
        pool -= m;
    }
    return met ? 1 : 0;
}

void reclaimUnavailableHosts(ConsumerTree *tree) {
    static const char fname[] = "reclaimUnavailableHosts()";
    zor_syslog(LOG_DEBUG, "%s: entered, tree %s", fname, tree->name);
    link_t *cursor;
    initLinkWalk(tree->leaves, &cursor);
    while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        for (Allocation *a : consumerAllocs(leaf->brother)) {
            std::vector<std::string> hosts;
            // Host names are collected before any reclaim call, so the reclaims run outside the
            // walk over `a->hosts`.
            for (HostAcct *h : listItems<HostAcct>(a->hosts))
                if (h->policyNode == leaf && isLostAndFound(h->group))
                    hosts.emplace_back(hacctName(h));
            for (const std::string &host : hosts) {
                const int n = reclaimAllocHostAcct(a, host.c_str(), 0);
                zor_syslog(LOG_WARNING,
                           "%s: allocation %s was reduced by %d slots on host %s from the "
                           "LOST_AND_FOUND resource group.",
                           fname, a->id, n, host.c_str());
            }
        }
    }
}

// Reclaims every leaf allocation from each of its hosts outside LOST_AND_FOUND, passing 1 to
// `reclaimAllocHostAcct`, in descending priority order. It logs and snapshots only when something
// was reclaimed.
int reclaimAllForcibly(ConsumerTree *tree) {
    bool any = false;
    for (ConsumerNode *leaf : leavesByPriority(tree)) {
        for (Allocation *a : consumerAllocs(leaf->brother)) {
            std::vector<std::string> hosts;
            for (HostAcct *h : listItems<HostAcct>(a->hosts))
                if (h->policyNode == leaf && !isLostAndFound(h->group))
                    hosts.emplace_back(hacctName(h));
            for (const std::string &host : hosts) {
                reclaimAllocHostAcct(a, host.c_str(), 1);
                any = true;
            }
        }
    }
    if (any) {
        zor_syslog(LOG_WARNING,
                   "%s: The allocation policy of <%s> resource group has changed. All existing "
                   "allocations of this resource group have been forcibly reclaimed without a "
                   "reclaim grace period.",
                   "reclaimAllForcibly", tree->name);
        allocationsTouchedByPass();
        consumertree_snapshot(tree);
    }
    return 0;
}

void ReclaimAllocBaskets(HostAcct *h, Allocation *a, int n) {
    // The allocation is marked in the journal even when nothing is booked below.
    journalMarkAllocation(a ? a->id : nullptr);
    ConsumerNode *node = h ? h->policyNode : nullptr;
    // Books `n` recalled slots as reserves: borrow first, then share, then own. Each share is
    // capped by the record's use and the basket's unreserved use, and the rest passes on. Example:
    // n 5 with borrow use 2 books 2 there, leaving 3.
    if (!node || !node->w || n <= 0) return;
    AcctRec *r = getAllocAcctRec(a, node);
    if (!r) return;
    r->recalled += n;
    weight *w = W(node);
    if (r->borrowuse > 0 && w->borrowBasket.use > 0) {
        const int b =
            std::clamp(std::min(r->borrowuse, w->borrowBasket.use) - w->borrowBasket.reserve, 0, n);
        if (b > 0) updBasketsUp(node, b, BASKET_RESERVE, BORROW_BASKET);
        n -= b;
    }
    if (r->shareuse > 0 && w->shareBasket.use != 0) {
        const int s = std::clamp(
            std::min(r->shareuse, w->shareBasket.use) - w->shareBasket.beingReserved, 0, n);
        if (s > 0) updBasketsUp(node, s, BASKET_BEINGRESERVED, SHARE_BASKET);
        n -= s;
    }
    if (r->ownuse > 0 && w->ownBasket.use > 0) {
        const int o =
            std::clamp(std::min(r->ownuse, w->ownBasket.use) - w->ownBasket.reserve, 0, n);
        if (o > 0) updBasketsUp(node, o, BASKET_RESERVE, OWN_BASKET);
    }
}

// Two leaf sweeps, the one-time unavailable-host reclaim, and the share-pool recall, with one
// snapshot if anything changed.
int rebalance(ConsumerTree *tree) {
    if (!tree || !tree->root) return 0;
    std::vector<ConsumerNode *> leaves;
    // Without work, `leaves` stays empty, so both sweeps do nothing and the tree is not sorted.
    if (sweepsHaveWork(tree)) leaves = leavesByPriority(tree);
    bool did = false;
    for (ConsumerNode *leaf : leaves) {
        if (!rebalanceOn(leaf)) continue;
        // Per leaf, loans come first, then the own/share exchange, then any excess still left at
        // the leaf itself.
        did = rebalancelent(leaf) != 0 || did;
        did = exchangeOwnShare(leaf) || did;
        if (Excess e = excessOf(leaf); e.any()) did = shrinkExcess(leaf, e, INT_MAX) || did;
    }
    for (ConsumerNode *leaf : leaves) {
        if (!rebalanceOn(leaf)) continue;
        Excess most{0, 0, 0};
        // Takes the largest excess of each kind among the ancestors below the root and recalls
        // that from the leaf.
        for (ConsumerNode *p = leaf->parent; p && p != tree->root; p = p->parent) {
            const Excess e = excessOf(p);
            most = {std::max(most.own, e.own), std::max(most.share, e.share),
                    std::max(most.borrow, e.borrow)};
        }
        if (!most.any()) continue;
        const weight *w = W(leaf);
        did = shrinkExcess(leaf, most, w->shareBasket.use - w->shareBasket.planned) || did;
    }
    if (!unavailDone) {
        const time_t now = zor_time();
        if (unavailFirst == 0) unavailFirst = now;
        // The reclaim is dropped for good when there are no groupless hosts and no unavailable
        // hosts. Otherwise it runs once 1200 seconds after the first check, over every tree.
        if ((!resGroups.groupless || resGroups.groupless->nentries == 0) &&
            hostTable.statusSummary[HOST_UNAVAIL] == 0) {
            unavailDone = true;
        } else if (now - unavailFirst >= 1200) {
            for (ConsumerTree *t = forest.pcb; t; t = t->next) reclaimUnavailableHosts(t);
            unavailDone = true;
            did = true;
        }
    }
    // Share-pool recall starts only once the unavailable-host step is settled.
    if (unavailDone) did = rebalanceshare(tree) != 0 || did;
    if (did) {
        allocationsTouchedByPass();
        consumertree_snapshot(tree);
    }
    return 0;
}
