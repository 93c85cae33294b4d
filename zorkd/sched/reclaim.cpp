// Reclaim for starving consumers: a leaf below its plan (or its lending) gets
// slots recalled from leaves above theirs, only on hosts its waiting
// allocations can use, in whole tiles and whole exclusive hosts.
#include "zorkd/sched/reclaim.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/store.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/rebalance.h"
#include "zorkd/sched/recall_util.h"
#include "zorkd/sched/sched.h"
#include "zorkd/sched/shares.h"
#include "zorkd/sched/walks.h"

namespace {

// Every weight in this file is read through this wrapper, as the node's own weight or, via a
// node's brother, as its forest record's weight.
weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// A distribute policy of 2 makes recallFrom treat each host as whole: one that cannot be taken in
// full is passed over, and the first recall on a host takes all its free slots.
bool exclusiveTree(const ConsumerTree *t) {
    return t && t->distributePolicy == 2;
}

// Slots held or coming in beyond the plan, less those already going out.
int obesity(const ConsumerNode *n) {
    // For example reserve 3, use 10, beingReserved 2 and planned 8 give 3 slots of excess; zero or
    // less means the node is no victim.
    const basket &s = W(n)->shareBasket;
    return s.reserve + s.use - s.beingReserved - s.planned;
}

// With PreferReclaimAffinity on, a pass without RECLAIM_AFFINITY starts at slot type 1 and leaves
// out type 0, the receiver's affinity; otherwise the walk starts at type 0.
int firstSlotType(int flags) {
    return policyEnabled("PreferReclaimAffinity") && !(flags & RECLAIM_AFFINITY) ? 1 : 0;
}

// Returns `any` unchanged, so a caller can book the pass and snapshot the tree in the same
// expression that ends it; nothing is done when `any` is false.
bool snapshotWhen(ConsumerTree *tree, bool any) {
    // A reclaim reaches allocations all over the tree.
    if (any) allocationsTouchedByPass();
    if (any) consumertree_snapshot(tree);
    return any;
}

// Share reclaim needs a victim using share slots: a tree where nobody does
// (its root's share use is 0) is passed over without a walk.
bool shareInUse(const ConsumerTree *t) {
    // A null tree or root also counts as not in use.
    return t && t->root && W(t->root)->shareBasket.use > 0;
}

// Leaves from the last to the first of the tree's leaf queue.
std::vector<ConsumerNode *> leavesBackward(ConsumerTree *t) {
    // The leaf queue is read front to back into a vector and then reversed, so later removals from
    // the queue do not disturb a walk over the result.
    std::vector<ConsumerNode *> out;
    link_t *cursor;
    initLinkWalk(t->leaves, &cursor);
    while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor))) out.push_back(n);
    std::reverse(out.begin(), out.end());
    return out;
}

// Queue order, first leaf to last; the reclaim entry points serve starving leaves in this order.
std::vector<ConsumerNode *> leavesForward(ConsumerTree *t) {
    std::vector<ConsumerNode *> out = leavesBackward(t);
    std::reverse(out.begin(), out.end());
    return out;
}

// Set through setRecallLeafWalk; while true, RecallVictims hands out every leaf on each call and
// never caches.
bool plainLeafWalk = false;

// The leaves a starving leaf's recall visits, last to first: those above
// their plan (the walk skips every other one). A recall only lowers its
// victims' excess and raises the receiver's, which skips itself, so the list
// holds through one recall and, until a recall moves slots, through the next
// starving leaf's too: the leaves are walked once per pass instead of once
// per starving leaf. Tests switch to the walk of every leaf.
class RecallVictims {
  public:
    explicit RecallVictims(ConsumerTree *t) : tree_(t) {}
    // In plain mode the list is rebuilt on every call and not filtered, so non-obese leaves come
    // back too; recallLeafs drops them by checking obesity itself. Otherwise the filtered list is
    // kept until moved() is called.
    const std::vector<ConsumerNode *> &leaves() {
        if (plainLeafWalk) {
            list_ = leavesBackward(tree_);
        } else if (!fresh_) {
            list_.clear();
            for (ConsumerNode *l : leavesBackward(tree_))
                if (obesity(l) > 0) list_.push_back(l);
            fresh_ = true;
        }
        return list_;
    }
    // Slots moved between leaves: the excesses are to be read again.
    void moved() { fresh_ = false; }

  private:
    ConsumerTree *tree_;
    std::vector<ConsumerNode *> list_;
    // False at the start, so the first call to leaves() builds the list.
    bool fresh_ = false;
};

// Whether an allocation of the victim already gives back slots on the host:
// what the shared resources there will free is not known until it does.
bool victimRecallingOn(ConsumerNode *v, const char *host) {
    // Walks every reclaiming record of every allocation in the victim's forest record. It sets a
    // flag instead of returning from inside the hash walk, so hashwalkend runs for each walk that
    // is started.
    for (Allocation *y : consumerAllocs(v->brother))
        for (auto *rec : listItems<Reclamation>(y->reclaimingRecords)) {
            if (!rec->hosts) continue;
            hashwalk_t walk;
            hashwalkinit(rec->hosts, &walk);
            bool found = false;
            while (auto *c = static_cast<HostAcct *>(hashwalk(&walk)))
                if (c->slots.numRecalled > 0 && strcasecmp(hacctName(c), host) == 0) found = true;
            hashwalkend(&walk);
            if (found) return true;
        }
    return false;
}

// Recalls from one victim allocation for one waiting allocation; what it
// counts against the recall (whole exclusive hosts in full).
int recallFrom(ConsumerNode *s, ConsumerNode *v, Allocation *a, Allocation *x, int n, int basketNo,
               int slotType, int level, int *nhosts) {
    // The log tag is the name of the public entry point, recall2, which is the only caller.
    static const char fname[] = "recall2()";
    weight *f = W(s->brother);
    ConsumerTree *t = v->tree;
    const bool excl = exclusiveTree(t);
    // With PreferReclaimAffinity on, bit 2 is cleared on the victim allocation itself, so such
    // recalls are never selective. A selective recall walks every host and notes the hosts it
    // skips as candidates.
    if (policyEnabled("PreferReclaimAffinity")) x->flags &= ~2;
    const bool selective = x->flags & 2;
    // A victim whose client is not connected gives nothing, as there would be no one to send the
    // recall to.
    if (!allocClientConnected(x)) {
        zor_syslog(LOG_DEBUG, "%s: cannot reclaim allocation %s client %s not connected", fname,
                   x->id, x->client && x->client->name ? x->client->name : "");
        return 0;
    }
    AcctRec *r = getAllocAcctRec(x, v);
    if (!r) {
        zor_syslog(LOG_DEBUG, "%s: allocation %s doesn't live in %s", fname, x->id, v->path);
        return 0;
    }
    // Only the borrow and share baskets can be recalled here; the own basket (1) gives a use of 0,
    // so the call returns 0.
    const int use = basketNo == BORROW_BASKET  ? r->borrowuse
                    : basketNo == SHARE_BASKET ? r->shareuse
                                               : 0;
    if (use <= 0) {
        zor_syslog(LOG_DEBUG, "%s: allocation %s does not use resource from target basket", fname,
                   x->id);
        return 0;
    }
    // For example use 5, n 8 and tile 4 give want 5, which is at least one tile; with a tile of 6
    // the call would return at once. The second cap then keeps out slots already under recall.
    int want = std::min(use, n);
    if (want < a->tile) return 0;
    // Slots already under recall on the allocation stay out of this one.
    want = std::min(want, r->use - r->recalled);
    if (want <= 0) return 0;
    Reclamation *rec = nullptr;
    int counted = 0, marked = 0;
    auto *rc = static_cast<ResReq *>(a->compiledResReq);
    // A host is used only if its account belongs to node v, is not in LOST_AND_FOUND and passes
    // hostOk for the waiting allocation. Where the waiting allocation already holds the host, both
    // accounts must be in the same group.
    for (HostAcct *h : listItems<HostAcct>(x->hosts)) {
        const char *name = hacctName(h);
        if (h->policyNode != v || isLostAndFound(h->group) || !hostOk(a, h, 1, 0)) continue;
        if (HostAcct *own = allocHostAcct(a, name); own && own->group != h->group) continue;
        // Starts from the free slots on the victim's host account that are not already recalled.
        int z = h->slots.numFree - h->slots.numRecalled;
        const bool wholeHost =
            (h->flags & 0x1) || (a->flags & 0x1) || excl;  // exclusive hosts asked
        // With shared resources configured and a resource usage in the request, a non-whole host
        // is trimmed to what those resources allow. It counts as 0 while the victim already gives
        // slots back there.
        if (hostTable.nsharedres_list > 0 && rc && rc->rusage && !wholeHost)
            z = victimRecallingOn(v, name) ? 0 : getSlotsByRes(a, h, z);
        // A negative count is only expected on hosts with flag 0x4, and is treated as nothing to
        // take.
        if (z < 0) {
            ZOR_ASSERT(h->flags & 0x4);
            z = 0;
        }
        zor_syslog(LOG_DEBUG, "%s: alloc %s, Z %d, host %s, numFree %d, numRecalled %d", fname,
                   a->id, z, name, h->slots.numFree, h->slots.numRecalled);
        // Skips hosts that give less than one tile, hosts outside the waiting allocation's group,
        // and empty hosts unless the recall is selective.
        if ((z == 0 && !selective) || z < a->tile || (a->group && a->group != h->group)) continue;
        // A whole host larger than what is still wanted is not taken. The boost words are set only
        // on the first such host, with nothing reserved yet, in an exclusive tree. For example
        // euse 2, z 4, want 3 and a total boost of 0 lower the share boost to at most 6 - 3 + 0 =
        // 3.
        if (wholeHost && want < h->slots.euse + z) {
            // A whole host cannot be split: the boost words say how many more
            // slots the next attempt must ask for.
            if (f->totalBasket.reserve == 0 && excl && counted == 0 && want > 0 &&
                h->slots.euse + z > f->totalBasket.boost) {
                W(s)->totalBasket.boost = 1;
                f->shareBasket.boost =
                    std::min(f->shareBasket.boost, h->slots.euse + z - want + f->totalBasket.boost);
                noteReclaimRound(a, level);
            }
            // The host is noted as a candidate only when a reclamation record already exists, that
            // is, after an earlier host was taken.
            if (selective && rec && !hashlookup(rec->candidates, name))
                hashinstall(rec->candidates, name, reinterpret_cast<void *>(1));
            continue;
        }
        // The record is made when the first host is taken; it is freed below if nothing ends up
        // marked.
        if (!rec) {
            rec = newReclamation();
            rec->node = v;
        }
        int k;
        int charge;
        // A tiled allocation takes exactly one tile per host and uses up one of the hosts it still
        // has room for.
        if (a->tile > 0) {
            k = charge = a->tile;
            want -= a->tile;
            (*nhosts)--;
        } else {
            // A selective recall books the count directly; the other paths ask recallNslots how
            // much the slot type allows, for the receiver's account on that host and the group's
            // account.
            if (selective) {
                k = std::min(z, want);
            } else {
                HostAcct *g = groupHostAcct(h);
                ZOR_ASSERT(g != nullptr);
                k = recallNslots(allocHostAcct(a, name), h, g, std::min(z, want), basketNo,
                                 slotType);
                // Slots recalled for affinity are counted on the waiting allocation. On a whole
                // host the count is widened back to the full amount, since the host goes in one
                // piece.
                if (k > 0 && slotType == 0) {
                    a->affinityRecalled += k;
                    if (wholeHost) k = std::min(z, want);
                }
            }
            charge = k;
            // In an exclusive tree the first recall on a host takes all of its free slots and
            // charges the host's euse as well. For example euse 2 and z 4 mark 4 slots and charge
            // 6.
            if (k > 0 && excl && h->slots.numRecalled == 0) {
                k = z;
                charge = h->slots.euse + z;
            }
            want = std::max(0, want - charge);
        }
        // Marks the slots on the host account and keeps a copy of that account, holding k, in the
        // record for the notice phase.
        if (k > 0) {
            h->slots.numRecalled += k;
            h->slots.numTransfer += k;
            counted += charge;
            marked += k;
            hashinstall(rec->hosts, name, recalledCopy(h, k));
            zor_syslog(LOG_DEBUG, " %s: allocation %s host %s recalled %d", fname, x->id, name, k);
            // Boost already granted covers part of what is still wanted. A dynamic-plan share
            // recall lowers the forest record's total boost by the charge; other recalls clear
            // both total boosts. The share boost is always cleared.
            want -= std::min(f->totalBasket.boost, want);
            if (basketNo == SHARE_BASKET && (zkd && (zkd->dynamicPlan)))
                f->totalBasket.boost -= std::min(f->totalBasket.boost, charge);
            else
                f->totalBasket.boost = W(s)->totalBasket.boost = 0;
            f->shareBasket.boost = 0;
        } else if (!hashlookup(rec->candidates, name)) {
            hashinstall(rec->candidates, name, reinterpret_cast<void *>(1));
        }
        // A selective recall goes on to the last host so that every candidate is noted.
        if ((want <= 0 || *nhosts <= 0) && !selective) break;
    }
    // Nothing was marked, so the record, if one was made, is released and no deadline is set.
    if (marked == 0) {
        zor_syslog(LOG_DEBUG, "%s: no slots can be reclaimed from allocation %s", fname, x->id);
        freeReclamation(rec);
        return 0;
    }
    // The account record is raised by the slots actually marked, while the caller gets `counted`,
    // which also holds whole-host charges.
    queueReclamation(x, rec);
    r->recalled += marked;
    ZOR_ASSERT(r->use - r->recalled >= 0);
    x->deadline = reclaimDeadline(x->consumer);
    zor_syslog(LOG_DEBUG, "%s: allocation %s recalled %d ttl %dsec", fname, x->id, counted,
               static_cast<int>(x->deadline - zor_time()));
    return counted;
}

// n and limit are shared with the recursion, so each recall lowers what later siblings and
// subtrees may take. Children are walked from last to first.
int recallRootWalk(ConsumerNode *s, ConsumerNode *root, int *n, int slotType, int *limit,
                   int flags) {
    static const char fname[] = "recallRoot()";
    int sum = 0;
    weight *f = W(s->brother);
    for (ConsumerNode *c = root->lastchild; c && *n > 0; c = c->left) {
        const int ob = obesity(c);
        // An inner node with no excess is skipped with its whole subtree, even when one of its
        // leaves is over plan.
        if (ob <= 0) continue;
        int d = std::min(ob, *n);
        if (c->child) {
            sum += recallRootWalk(s, c, n, slotType, limit, flags);
            continue;
        }
        // In a boost pass on an exclusive tree, the leaf's share is raised by the forest record's
        // boost, up to the limit. A leaf whose share already equals the remaining limit is
        // skipped.
        if ((flags & RECLAIM_BOOST) && exclusiveTree(c->tree) && W(s)->totalBasket.boost > 0) {
            if (*limit == d) continue;
            d = std::min(d + f->totalBasket.boost, *limit);
        }
        const int k = recall2(s, c, d, SHARE_BASKET, slotType, 0);
        if (k <= 0) continue;
        // The starving leaf books the slots as reserve and the victim as being reserved, each up
        // through its ancestors.
        updBasketsUp(s, k, BASKET_RESERVE, SHARE_BASKET);
        updBasketsUp(c, k, BASKET_BEINGRESERVED, SHARE_BASKET);
        zor_syslog(LOG_DEBUG, "%s: obese %s dieted by %d slots total to recall %d", fname, c->path,
                   k, *n);
        sum += k;
        *n = std::max(0, *n - k);
        *limit = std::max(0, *limit - k);
    }
    return sum;
}

// Slot types run from 0 (only for a leaf with affinity) or 1, up to 0 in an affinity pass or 2
// otherwise. For example a normal pass for a leaf without affinity tries types 1 and 2, and an
// affinity pass tries type 0 alone.
int recallLeafs(ConsumerNode *s, ConsumerTree *tree, int n, int flags, int level,
                RecallVictims &victims) {
    static const char fname[] = "recallleafs()";
    if (!s || !s->brother || n <= 0) return 0;
    weight *f = W(s->brother);
    const bool affinityPass = flags & RECLAIM_AFFINITY;
    const bool wantsAffinity = consumerAffinity(s->brother) > 0;
    if (affinityPass && !wantsAffinity) return 0;
    const int first = wantsAffinity ? 0 : 1;
    const int last = affinityPass ? 0 : 2;
    int sum = 0;
    for (int type = first; type <= last && n > 0; type++) {
        for (ConsumerNode *leaf : victims.leaves()) {
            if (leaf == s) continue;
            int d = obesity(leaf);
            if (d <= 0) continue;
            if ((flags & RECLAIM_BOOST) && exclusiveTree(tree) && W(s)->totalBasket.boost > 0)
                d += f->totalBasket.boost;
            d = std::min(n, d);
            if (!affinityPass) {
                // Slots already on their way to the leaf go to the starving one.
                const int g = std::min(d, W(leaf)->shareBasket.reserve);
                if (g > 0) {
                    updBasketsUp(s, g, BASKET_RESERVE, SHARE_BASKET);
                    updBasketsUp(leaf, -g, BASKET_RESERVE, SHARE_BASKET);
                    n -= g;
                    d -= g;
                    sum += g;
                    if (n <= 0) return sum;
                    if (d <= 0) continue;
                }
            }
            // The victim list is not refreshed here; serveStarving calls moved() once this returns
            // with slots.
            const int k = recall2(s, leaf, d, SHARE_BASKET, type, level);
            if (k <= 0) continue;
            updBasketsUp(s, k, BASKET_RESERVE, SHARE_BASKET);
            updBasketsUp(leaf, k, BASKET_BEINGRESERVED, SHARE_BASKET);
            zor_syslog(LOG_DEBUG, "%s: obese %s dieted by %d slots total to recall %d", fname,
                       leaf->path, k, n);
            sum += k;
            n -= k;
            if (n <= 0) return sum;
        }
    }
    return sum;
}

// One starving leaf of the dynamic-plan reclaims; what it got.
int serveStarving(ConsumerNode *s, ConsumerTree *tree, int flags, int level, bool base,
                  RecallVictims &victims, const char *fname) {
    // Leaves without a forest weight, and leaves whose preference level is above the pass level,
    // wait for a later level.
    if (!s->brother || !s->brother->w || s->preferenceLevel > level) return 0;
    weight *f = W(s->brother);
    const basket &sb = W(s)->shareBasket;
    const int plan = base ? sb.staticPlanned : sb.planned;
    // Starving means the forest record reserves less than it needs and the leaf holds less than
    // its plan. For example need 10, total reserve 4, plan 8, use 3 and reserve 2 give want =
    // min(6, 3) = 3.
    if (!(f->totalBasket.reserve < f->totalBasket.need && sb.reserve + sb.use < plan)) return 0;
    const int want =
        std::min(f->totalBasket.need - f->totalBasket.reserve, plan - sb.use - sb.reserve);
    zor_syslog(LOG_DEBUG,
               base ? "%s: starving node %s staticplanned %d use %d reserve %d being reserved %d "
                      "demand %d totalreserve %d"
                    : "%s: starving node %s planned %d use %d reserve %d being reserved %d demand "
                      "%d totalreserve %d",
               fname, s->path, plan, sb.use, sb.reserve, sb.beingReserved, f->totalBasket.need,
               f->totalBasket.reserve);
    int got = recallLeafs(s, tree, want, flags, level, victims);
    // A boost retry is made only against the dynamic plan, in an exclusive tree, when both the
    // leaf and its forest record carry boost.
    if (!base && got == 0 && exclusiveTree(tree) && W(s)->totalBasket.boost > 0 &&
        f->totalBasket.boost > 0)
        got = recallLeafs(s, tree, want, flags | RECLAIM_BOOST, level, victims);
    if (got > 0) victims.moved();
    // Recalled slots count as reserved for the forest record at once, before the victims have
    // given them back.
    f->totalBasket.reserve += got;
    return got;
}

}  // namespace

// Waiting allocations of the starving leaf are served in queue order. Each one is matched against
// the victim's allocations until n is met or it has no room for more hosts.
int recall2(ConsumerNode *s, ConsumerNode *v, int n, int basketNo, int slotType, int level) {
    if (!s || !v || n <= 0 || !s->brother || !s->brother->w || !v->brother) return 0;
    int total = 0;
    for (Allocation *a : queueItems(W(s->brother)->walloc)) {
        if (!a->hostTab) continue;
        // Slot type 0 recalls for affinity, so only allocations that have affinity take part.
        if (!(a->affinity > 0 || slotType != 0)) continue;
        // An allocation whose reclaim round is from 1 up to the current level is passed over at
        // this level.
        if (!(a->reclaimRound < 1 || a->reclaimRound > level)) continue;
        // For example max 16, use 8 and tile 4 leave room for 2 more hosts; an untiled allocation
        // has no host limit.
        int nhosts = a->tile > 0 ? (a->max - a->use) / a->tile : INT_MAX;
        if (nhosts <= 0) continue;
        for (Allocation *x : consumerAllocs(v->brother)) {
            if (x == a) continue;
            const int got = recallFrom(s, v, a, x, n - total, basketNo, slotType, level, &nhosts);
            total += got;
            if (total >= n || nhosts <= 0) break;
        }
        if (total >= n) break;
    }
    return total;
}

int recallRoot(ConsumerNode *s, ConsumerNode *root, int n, int slotType, int limit, int flags) {
    if (!s || !root || n <= 0) return 0;
    // The local copies of n and limit are what the walk lowers.
    return recallRootWalk(s, root, &n, slotType, &limit, flags);
}

int recallleafs(ConsumerNode *s, ConsumerTree *tree, int n, int flags, int level) {
    // A fresh victim list for each call, so its cache is never reused across calls.
    RecallVictims victims(tree);
    return recallLeafs(s, tree, n, flags, level, victims);
}

void setRecallLeafWalk(bool plain) {
    plainLeafWalk = plain;
}

// A lender that reserves no share slots, has lent some and is short of its need takes back from
// its borrowers, one lending record after another, slot type by slot type. The return is always 0.
int reclaimlent(ConsumerTree *tree, int flags) {
    static const char fname[] = "reclaimlent()";
    // Nothing is lent anywhere in the tree: nothing to take back.
    if (!tree || !tree->root || W(tree->root)->lendBasket.lent <= 0) return 0;
    const bool minimal = zkd && zkd->minimalReclaimLent;
    bool any = false;
    for (ConsumerNode *l : leavesForward(tree)) {
        weight *w = W(l);
        if (!l->brother || !l->brother->w) continue;
        if (w->shareBasket.reserve > 0 || w->lendBasket.lent <= 0) continue;
        weight *f = W(l->brother);
        int diff = f->totalBasket.need - f->totalBasket.reserve;
        if (diff <= 0) continue;
        // What each lending record gave in this call, over all slot types:
        // a minimal lender takes back no more than its Ownership per record.
        std::map<basket *, int> given;
        for (int type = firstSlotType(flags); type <= 2 && diff > 0; type++) {
            link_t *cursor;
            initLinkWalk(w->lendTo, &cursor);
            while (auto *r = static_cast<basket *>(walkLink(&cursor))) {
                if (r->lent <= 0 || !r->node) continue;
                // Only what is lent and not already taken back can be recalled from this borrower.
                const int d1 = r->lent - r->reserve;
                ZOR_ASSERT(d1 >= 0);
                if (d1 == 0) continue;
                // For example own 4, 3 already taken back on this record and diff 5 allow 1 more
                // for a minimal lender; otherwise the full shortfall may be asked for.
                const int a = minimal ? std::min(w->ownBasket.own - given[r], diff) : diff;
                if (a <= 0) continue;
                const int k = std::min(a, d1);
                zor_syslog(LOG_DEBUG,
                           "%s: %s recalling %d of %d lend %d lent %d recalled %d slots from %s",
                           fname, l->path, k, diff, r->lend, r->lent, r->reserve, r->node->path);
                int got = recall2(l, r->node, k, BORROW_BASKET, type, 0);
                // The retry may ask for boost beyond d1, but what it books is capped at d1.
                if (got == 0 && f->totalBasket.boost > 0 && w->totalBasket.boost > 0)
                    got = std::min(recall2(l, r->node, std::min(a, f->totalBasket.boost + d1),
                                           BORROW_BASKET, type, 0),
                                   d1);
                if (got <= 0) continue;
                any = true;
                given[r] += got;
                f->totalBasket.reserve += got;
                // The record, the lender's lend basket and the forest record all take the slots as
                // reserve. The borrower and its ancestors book them against the borrow basket.
                r->reserve += got;
                w->lendBasket.reserve += got;
                updBasketsUp(r->node, got, BASKET_RESERVE, BORROW_BASKET);
                diff -= got;
                if (diff <= 0) break;
            }
            // An affinity pass stops after the first slot type.
            if (flags & RECLAIM_AFFINITY) break;
        }
    }
    snapshotWhen(tree, any);
    return 0;
}

// Serves the first starving leaf, in queue order, that gets any slots, then stops. A leaf that is
// still getting lent slots back is left out.
int reclaimshares(ConsumerTree *tree, int flags) {
    static const char fname[] = "reclaimshares()";
    if (!shareInUse(tree)) return 0;
    for (ConsumerNode *s : leavesForward(tree)) {
        if (!s->brother || !s->brother->w) continue;
        weight *f = W(s->brother);
        const basket &sb = W(s)->shareBasket;
        const int diff = f->totalBasket.need - f->totalBasket.reserve;
        const int gap = sb.planned - sb.use;
        if (gap <= 0 || diff <= 0 || W(s)->lendBasket.reserve > 0 || sb.reserve >= gap) continue;
        int want = std::min(diff, gap - sb.reserve);
        zor_syslog(LOG_DEBUG,
                   "%s: starving node %s planned %d use %d reserve %d being reserved %d demand %d "
                   "totalreserve %d",
                   fname, s->path, sb.planned, sb.use, sb.reserve, sb.beingReserved,
                   f->totalBasket.need, f->totalBasket.reserve);
        // Climbs toward the root while each ancestor has room under its plan, narrowing want to
        // that room. For example want 5, a parent room of 3 and no room on the grandparent give
        // want 3, recalled from below the grandparent.
        ConsumerNode *root = s->parent;
        while (root && root != tree->root) {
            const basket &pb = W(root)->shareBasket;
            const int room = pb.planned + pb.beingReserved - pb.reserve - pb.use;
            if (room <= 0) break;
            want = std::min(want, room);
            root = root->parent;
        }
        if (!root) root = tree->root;
        zor_syslog(LOG_DEBUG,
                   "%s: obese subtree root %s use %d planned %d reserved %d being reserved %d",
                   fname, root->path, W(root)->shareBasket.use, W(root)->shareBasket.planned,
                   W(root)->shareBasket.reserve, W(root)->shareBasket.beingReserved);
        int sum = 0;
        // Plain recalls go type by type. If they get nothing, an exclusive tree with boost on both
        // sides tries a boost pass of type 3. Then, with reclaimFromSiblings, each ancestor's
        // subtree in turn is tried.
        for (int type = firstSlotType(flags); type <= 2 && sum < want; type++) {
            sum += recallRoot(s, root, want - sum, type, want - sum, 0);
            if (flags & RECLAIM_AFFINITY) break;
        }
        if (sum == 0 && exclusiveTree(tree) && W(s)->totalBasket.boost > 0 &&
            f->totalBasket.boost > 0)
            sum = recallRoot(s, root, want, 3, want, RECLAIM_BOOST);
        if (sum == 0 && zkd && zkd->reclaimFromSiblings)
            for (ConsumerNode *p = s->parent; p && sum == 0; p = p->parent)
                sum = recallRoot(s, p, want, 3, want, 0);
        // The forest record's reserve grows even when sum is 0, which leaves it unchanged.
        f->totalBasket.reserve += sum;
        if (sum > 0) {
            snapshotWhen(tree, true);
            break;  // one starving leaf per call
        }
    }
    return 0;
}

// Demands are recomputed first, then the first node breadth-first that has demand and room below
// its plan is served from its parent's subtree.
int reclaimshares2(ConsumerTree *tree) {
    static const char fname[] = "reclaimshares2()";
    if (!shareInUse(tree)) return 0;
    recomputedemands(tree);
    ConsumerNode *n = nullptr;
    std::deque<ConsumerNode *> queue{tree->root};
    while (!queue.empty() && !n) {
        ConsumerNode *c = queue.front();
        queue.pop_front();
        const basket &sb = W(c)->shareBasket;
        if (c != tree->root && W(c)->totalBasket.need != 0 && sb.planned - sb.use > sb.reserve)
            n = c;
        for (ConsumerNode *k = c->child; k; k = k->right) queue.push_back(k);
    }
    if (!n || !n->parent) return 0;
    // The budget is the node's starvation level less what it already reserves, capped by its need.
    int b = std::min(W(n)->totalBasket.starve - W(n)->shareBasket.reserve, W(n)->totalBasket.need);
    bool any = false;
    auto serve = [&](ConsumerNode *leaf, int d, const char *tag, bool boostRetry) {
        if (!leaf->brother || !leaf->brother->w || d <= 0) return 0;
        weight *f = W(leaf->brother);
        const basket &sb = W(leaf)->shareBasket;
        // Type 3 is used for every recall made here, from the subtree of the chosen node's parent.
        int c = recallRoot(leaf, n->parent, d, 3, d, 0);
        if (c == 0 && boostRetry && exclusiveTree(tree) && W(leaf)->totalBasket.boost > 0 &&
            f->totalBasket.boost > 0)
            c = recallRoot(leaf, n->parent, d, 3, d, RECLAIM_BOOST);
        zor_syslog(LOG_DEBUG,
                   "%s%s: starving node %s planned %d use %d reserve %d being reserved %d demand "
                   "%d sub-root to be recalled %s",
                   fname, tag, leaf->path, sb.planned, sb.use, sb.reserve, sb.beingReserved,
                   W(leaf)->totalBasket.need, n->parent->name);
        if (c >= 1) {
            f->totalBasket.reserve += c;
            // A served leaf's need drops by what it got, so the later passes over the leaves see
            // less need.
            W(leaf)->totalBasket.need -= c;
            any = true;
        }
        return c;
    };
    // A leaf node is served alone. Under an inner node, a first pass brings each leaf up to its
    // starvation level without boost, and a second pass serves what need is left, with the boost
    // retry, both within the same budget.
    if (!n->child) {
        serve(n, b, "1", true);
    } else {
        std::vector<ConsumerNode *> leaves;
        std::deque<ConsumerNode *> q{n};
        while (!q.empty()) {
            ConsumerNode *c = q.front();
            q.pop_front();
            if (!c->child) leaves.push_back(c);
            for (ConsumerNode *k = c->child; k; k = k->right) q.push_back(k);
        }
        for (ConsumerNode *l : leaves) {
            if (b < 1) break;
            const basket &tb = W(l)->totalBasket;
            if (tb.need <= 0 || W(l)->shareBasket.reserve >= tb.starve) continue;
            b -=
                serve(l, std::min({tb.starve - W(l)->shareBasket.reserve, tb.need, b}), "2", false);
        }
        for (ConsumerNode *l : leaves) {
            if (b < 1) break;
            if (W(l)->totalBasket.need <= 0) continue;
            b -= serve(l, std::min(W(l)->totalBasket.need, b), "3", true);
        }
    }
    snapshotWhen(tree, any);
    return 0;
}

int reclaimSharesByDynamicPlan(ConsumerTree *tree, int flags, int level) {
    if (!tree || !tree->root) return 0;
    // Share left free on the nodes (after an affinity round, say) goes back
    // to the root and the plan is made for the larger total. Right after the
    // pass's own replan nothing is found and this does nothing.
    if (zkd && zkd->reclaimFromSiblings) {
        long long found = 0;
        eachNode(tree, [&found, tree](ConsumerNode *c) {
            if (c != tree->root) found += W(c)->shareBasket.free;
        });
        // The recomputation is logged together with the new total plan.
        if (found > 0) {
            replantree(tree);
            const basket &rsb = W(tree->root)->shareBasket;
            zor_syslog(LOG_DEBUG,
                       "%s: %d free slots found on the leaf node, recompute the dynamic shares, "
                       "total plan %d",
                       "reclaimSharesByDynamicPlan()", capInt(found), rsb.planned);
        }
    }
    if (!shareInUse(tree)) return 0;
    RecallVictims victims(tree);
    // Only the first leaf that gets any slots is served; the snapshot is taken and 0 returned
    // either way.
    for (ConsumerNode *s : leavesForward(tree))
        if (serveStarving(s, tree, flags, level, false, victims, "reclaimSharesByDynamicPlan()") >
            0)
            return snapshotWhen(tree, true) ? 0 : 0;
    return 0;
}

// Every starving leaf is served against its static plan, all sharing one victim list, and the
// snapshot is taken once at the end.
int reclaimBaseSharesByDynamicPlan(ConsumerTree *tree, int flags, int level) {
    if (!shareInUse(tree)) return 0;
    bool any = false;
    RecallVictims victims(tree);
    for (ConsumerNode *s : leavesForward(tree))
        any = serveStarving(s, tree, flags, level, true, victims,
                            "reclaimBaseSharesByDynamicPlan()") > 0 ||
              any;
    snapshotWhen(tree, any);
    return 0;
}
