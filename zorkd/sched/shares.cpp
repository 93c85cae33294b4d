// Share arithmetic of the distribution pass. Counters live in the weight
// records of the policy nodes; the forest record (`brother`) of a leaf holds
// the consumer's demand. Sums are taken in 64 bits and capped at INT_MAX, so
// demands near INT_MAX never wrap.
#include "zorkd/sched/shares.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/allocator.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/walks.h"

namespace {

weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// INT_MAX marks a basket with no share limit.
bool hasShareLimit(const basket &b) {
    return b.shareLimit != INT_MAX;
}

// Children are visited left to right and each subtree before its parent, so a parent sees its
// children's finished totals.
template <class Fn>
void eachPost(ConsumerNode *n, Fn &fn) {
    for (ConsumerNode *c = n->child; c; c = c->right) eachPost(c, fn);
    fn(n);
}

// Zeroes need and starve on every node; the share steps call it once they have handed out their
// pool.
void clearNeeds(ConsumerTree *t) {
    eachNode(t, [](ConsumerNode *n) {
        W(n)->totalBasket.need = 0;
        W(n)->totalBasket.starve = 0;
    });
}

// Share moves from parent to child: both counters of a non-root node move
// together; the root hands down its pool (free2) and keeps its share free.
void receive(ConsumerNode *n, int g) {
    W(n)->shareBasket.free += g;
    W(n)->shareBasket.free2 += g;
}

// Share free collected from every node during a harvest.
struct Harvest {
    long long total = 0;
};

// One node of the harvest; children before parents.
void harvestNode(ConsumerNode *n, Harvest *acc) {
    basket &sb = W(n)->shareBasket;
    basket &tb = W(n)->totalBasket;
    // With an accumulator, the node's share free moves into it and both free counters are cleared.
    // Without one (recomputedemands), only the demand counters are rebuilt.
    if (acc) {
        acc->total += sb.free;
        sb.free = 0;
        sb.free2 = 0;
    }
    tb.need = tb.starve = tb.unreserved = 0;
    // room is the part of the plan neither used nor held free: planned 10, use 6 and free 1 give
    // 3.
    const long long room = static_cast<long long>(sb.planned) - sb.use - sb.free;
    if (!n->child) {
        // A leaf with no parent or no forest record keeps zero demand.
        if (!n->parent || !n->brother) return;
        const basket &f = W(n->brother)->totalBasket;
        // A satisfied leaf asks for nothing more, yet its starve below still follows the
        // consumer's demand.
        long long need = (n->flags & NODE_SATISFIED) ? 0 : f.need;
        // The share limit caps need. Limit 8, use 5 and free 1 leave at most 2.
        if (hasShareLimit(sb))
            need =
                std::min<long long>(need, static_cast<long long>(sb.shareLimit) - sb.use - sb.free);
        tb.need = capInt(std::max<long long>(need, 0));
        // starve is the consumer's demand bounded by room, so room 3 and demand 7 give 3.
        tb.starve = capInt(std::max<long long>(std::min<long long>(room, f.need), 0));
        // unreserved is the lesser of the consumer's demand beyond its reserve and the need beyond
        // the basket's reserve, never below 0.
        tb.unreserved = capInt(
            std::max<long long>(std::min<long long>(static_cast<long long>(f.need) - f.reserve,
                                                    static_cast<long long>(tb.need) - sb.reserve),
                                0));
        return;
    }
    long long need = 0, unreserved = 0;
    // An inner node sums its children's need and unreserved, each capped at INT_MAX.
    for (ConsumerNode *c = n->child; c; c = c->right) {
        need += W(c)->totalBasket.need;
        unreserved += W(c)->totalBasket.unreserved;
    }
    need = std::min<long long>(need, INT_MAX);
    unreserved = std::min<long long>(unreserved, INT_MAX);
    // An inner node's starve is taken before its share limit trims need.
    tb.starve = capInt(std::max<long long>(std::min(room, need), 0));
    if (hasShareLimit(sb)) {
        need = std::max<long long>(
            std::min<long long>(need, static_cast<long long>(sb.shareLimit) - sb.free - sb.use), 0);
        // unreserved may not exceed need less the node's reserve.
        unreserved = std::max<long long>(std::min<long long>(unreserved, need - sb.reserve), 0);
    }
    tb.need = capInt(need);
    tb.unreserved = capInt(unreserved);
}

// Returns the harvested total, or 0 with no accumulator or an empty tree.
long long harvest(ConsumerTree *t, Harvest *acc) {
    if (!t || !t->root) return 0;
    auto fn = [acc](ConsumerNode *n) { harvestNode(n, acc); };
    eachPost(t->root, fn);
    return acc ? acc->total : 0;
}

// The give step of base and static share: up to the node's value (minus
// what it uses) within its share limit, out of the parent's share free.
void giveStep(ConsumerNode *n, bool useStatic) {
    // The root is never given to, and an empty parent pool ends the step.
    if (!n->parent) return;
    basket &psb = W(n->parent)->shareBasket;
    if (psb.free == 0) return;
    basket &sb = W(n)->shareBasket;
    // a is the plan above use, and c also keeps use plus the take within the share limit. Plan 10,
    // use 4, limit 8 and parent free 5 give a 6, c 4 and take 4.
    const long long a = static_cast<long long>(useStatic ? sb.staticPlanned : sb.planned) - sb.use;
    if (a <= 0) return;
    const long long c = std::min<long long>(a, static_cast<long long>(sb.shareLimit) - sb.use);
    if (c <= 0) return;
    const int take = capInt(std::min<long long>(c, psb.free));
    if (take <= 0) return;
    receive(n, take);
    psb.free -= take;
    // A root parent's free2 is left alone; only a non-root parent's free2 drops with its free.
    if (n->parent->parent) psb.free2 -= take;
    sb.total = sb.use + sb.free;
}

// Children of x take what they starve for out of x's pool.
void feedStarving(ConsumerNode *x) {
    basket &xsb = W(x)->shareBasket;
    // Children are served in sibling order until the pool is empty. A child whose free2 already
    // covers its starve is skipped.
    for (ConsumerNode *y = x->child; y; y = y->right) {
        if (xsb.free2 <= 0) break;
        basket &ysb = W(y)->shareBasket;
        basket &ytb = W(y)->totalBasket;
        if (ytb.starve <= 0 || ysb.free2 >= ytb.starve) continue;
        // A child gets only the gap: starve 5 with free2 2 and pool 10 takes 3.
        const int g = std::min(ytb.starve - ysb.free2, xsb.free2);
        receive(y, g);
        ytb.need -= g;
        xsb.free2 -= g;
        if (x->parent) xsb.free -= g;
    }
}

// A starving node pulls share from the nearest ancestors holding pool.
void escalate(ConsumerNode *x, bool parentQuota) {
    static const char fname[] = "giveshare2";
    // An inner node escalates only when parent quota is on.
    if (x->child && !parentQuota) return;
    basket &xsb = W(x)->shareBasket;
    const int starve = W(x)->totalBasket.starve;
    if (starve <= 0) return;
    if (x->parent && xsb.free2 < starve) {
        zor_syslog(LOG_DEBUG, "%s: node %s starving factor is %d, share free is %d, escalating...",
                   fname, x->name, starve, xsb.free2);
        // r is the shortfall still to find. Ancestors are tried toward the root, each giving all
        // of r or all of its pool.
        long long r = static_cast<long long>(starve) - xsb.free2;
        for (ConsumerNode *a = x->parent; a && r > 0; a = a->parent) {
            basket &asb = W(a)->shareBasket;
            // Starve 6 with free2 1 makes r 5. An ancestor holding 2 empties into x and leaves r
            // at 3.
            if (asb.free2 > 0 && asb.free2 < r) {
                zor_syslog(LOG_DEBUG,
                           "%s2: node %s starving factor is %d, share free is %d, get %d free from "
                           "ancestor %s",
                           fname, x->name, starve, xsb.free, asb.free2, a->name);
                receive(x, asb.free2);
                if (a->parent) asb.free -= asb.free2;
                r -= asb.free2;
                asb.free2 = 0;
            } else if (asb.free2 >= r) {
                zor_syslog(LOG_DEBUG,
                           "%s1: node %s starving factor is %d, share free is %d, get %d free from "
                           "ancestor %s",
                           fname, x->name, starve, xsb.free, static_cast<int>(r), a->name);
                receive(x, static_cast<int>(r));
                if (a->parent) asb.free -= static_cast<int>(r);
                asb.free2 -= static_cast<int>(r);
                r = 0;
            } else if (hasShareLimit(asb)) {
                long long below = 0;
                for (ConsumerNode *c = a->child; c; c = c->right) below += W(c)->shareBasket.free;
                const long long room = std::max<long long>(
                    static_cast<long long>(asb.shareLimit) - below - asb.free - asb.use, 0);
                // An ancestor with no headroom ends the escalation.
                if (room == 0) {
                    zor_syslog(LOG_DEBUG, "%s: reached sharelim of ancestor %s, stop escalating...",
                               fname, a->name);
                    break;
                }
                if (room < r) {
                    zor_syslog(LOG_DEBUG,
                               "%s: adjust remaining need based on ancestor %s share limit", fname,
                               a->name);
                    r = room;
                }
            }
        }
    }
    // Once an inner node has pulled share, it passes it on to its starving children.
    if (x->child) feedStarving(x);
}

}  // namespace

// Returns -1, 0 or 1 as a's priority is below, equal to or above b's.
int prioritycmp2(ConsumerNode *a, ConsumerNode *b) {
    const int pa = W(a)->priority, pb = W(b)->priority;
    return (pa > pb) - (pa < pb);
}

// Nodes with a dynamic share compare by use per share, so use 4 at dshare 0.5 ranks as 8. A node
// with a share comes before one without, and two without fall back to priority.
int usageShareCmp(ConsumerNode *a, ConsumerNode *b) {
    const basket &x = W(a)->shareBasket, &y = W(b)->shareBasket;
    if (x.dshare > 0 && y.dshare > 0) {
        const double ux = x.use / x.dshare, uy = y.use / y.dshare;
        return (ux > uy) - (ux < uy);
    }
    if (x.dshare > 0) return -1;
    if (y.dshare > 0) return 1;
    return prioritycmp2(a, b);
}

int distributeown(ConsumerTree *tree) {
    zor_syslog(LOG_DEBUG, "%s: Entering", "distributeown");
    treesort(tree, prioritycmp2);
    treemakeleafs(tree);
    if (!tree->root) return 0;
    const basket &rob = W(tree->root)->ownBasket;
    // Nothing moves unless the root has own slots and own free.
    if (rob.own <= 0 || rob.free <= 0) return 0;
    eachNode(tree, [](ConsumerNode *n) {
        if (!n->parent) return;
        weight *w = W(n);
        // A child asks for its own count less lent and used, and takes up to its parent's own
        // free. Own 10, lent 2 and use 3 ask 5; with parent free 4 it takes 4.
        const long long a =
            static_cast<long long>(w->ownBasket.own) - w->lendBasket.lent - w->ownBasket.use;
        if (a <= 0) return;
        basket &pob = W(n->parent)->ownBasket;
        const int take = capInt(std::min<long long>(a, pob.free));
        if (take <= 0) return;
        w->ownBasket.free += take;
        pob.free -= take;
        w->ownBasket.total = w->ownBasket.use + w->ownBasket.free;
    });
    return 0;
}

// Rebuilds need, starve and unreserved across the tree without moving any free share.
void recomputedemands(ConsumerTree *tree) {
    harvest(tree, nullptr);
}

int harvestfreeshare(ConsumerTree *tree) {
    if (!tree || !tree->root) return 0;
    basket &rsb = W(tree->root)->shareBasket;
    rsb.free2 = 0;
    Harvest acc;
    // The harvest gathers every node's share free, the root's included, so the whole pool lands in
    // the root's free2 and its share free ends at 0.
    harvest(tree, &acc);
    rsb.free2 = capInt(acc.total + rsb.free);
    rsb.free = 0;
    zor_syslog(LOG_DEBUG, "%s: %d slots to redistribute for total demand %d", "harvestfreeshare",
               rsb.free2, W(tree->root)->totalBasket.need);
    return rsb.free2;
}

int harvestfreebaseshare(ConsumerTree *tree) {
    if (!tree || !tree->root) return 0;
    basket &rsb = W(tree->root)->shareBasket;
    Harvest acc;
    harvest(tree, &acc);
    // Unlike harvestfreeshare, the pool lands in the root's share free, and the harvest leaves its
    // free2 at 0.
    rsb.free = capInt(acc.total + rsb.free);
    zor_syslog(LOG_DEBUG, "%s: %d slots to redistribute for total demand %d",
               "harvestfreebaseshare", rsb.free, W(tree->root)->totalBasket.need);
    return rsb.free;
}

namespace {

// Base or static share handed down by plan while the root holds free share.
int giveShares(ConsumerTree *tree, const char *fname, bool useStatic) {
    zor_syslog(LOG_DEBUG, "%s: Entering", fname);
    // Skipped when the root has no share free to hand down.
    if (!tree->root || W(tree->root)->shareBasket.free <= 0) return 0;
    treemakeleafs(tree);
    eachNode(tree, [useStatic](ConsumerNode *n) { giveStep(n, useStatic); });
    return 0;
}

}  // namespace

int distributebaseshare(ConsumerTree *tree) {
    return giveShares(tree, "distributebaseshare", true);
}

int distributeshare(ConsumerTree *tree) {
    return giveShares(tree, "distributeshare", false);
}

int distributeShareByDynamicPlan(ConsumerTree *tree) {
    // Unlike giveShares, it runs even when the root holds nothing, gives by the current plan, then
    // clears demands.
    eachNode(tree, [](ConsumerNode *n) { giveStep(n, false); });
    clearNeeds(tree);
    return 0;
}

int distributeshare2(ConsumerTree *tree) {
    zor_syslog(LOG_DEBUG, "%s: Entering", "distributeshare2");
    if (!tree->root) return 0;
    // The harvested pool feeds starving nodes by escalation. What stays in the root's free2
    // becomes its share free.
    harvestfreeshare(tree);
    basket &rsb = W(tree->root)->shareBasket;
    if (rsb.free2 > 0) {
        const bool parentQuota = zkd && zkd->parentQuota;
        eachNode(tree, [parentQuota](ConsumerNode *n) { escalate(n, parentQuota); });
        clearNeeds(tree);
    }
    rsb.free = rsb.free2;
    return 0;
}

void distributeneedshare(ConsumerTree *tree) {
    static const char fname[] = "distributeneedshare";
    zor_syslog(LOG_DEBUG, "%s: Entering", fname);
    if (!tree->root) return;
    harvestfreeshare(tree);
    basket &rsb = W(tree->root)->shareBasket;
    if (rsb.free2 > 0) {
        treemakeleafs(tree);
        eachNode(tree, [](ConsumerNode *x) {
            zor_syslog(LOG_DEBUG, "%s: visiting name=%s path=%s", fname, x->name, x->path);
            basket &xsb = W(x)->shareBasket;
            if (xsb.free2 <= 0) {
                zor_syslog(LOG_DEBUG, "%s: nothing to give", fname);
                return;
            }
            // Starving children are fed first; the rest of the pool is then split evenly among
            // children with need.
            feedStarving(x);
            for (;;) {
                if (xsb.free2 <= 0) {
                    zor_syslog(LOG_DEBUG, "%s: nothing to give", fname);
                    return;
                }
                int needy = 0;
                for (ConsumerNode *y = x->child; y; y = y->right)
                    if (W(y)->totalBasket.need > 0) needy++;
                if (needy == 0) {
                    zor_syslog(LOG_DEBUG, "%s: no needy children", fname);
                    return;
                }
                // The quotient is taken in single precision; each round
                // still gives at least one slot, so the loop ends.
                const long long q = std::max<long long>(
                    1, static_cast<long long>(
                           std::ceil(static_cast<float>(xsb.free2) / static_cast<float>(needy))));
                for (ConsumerNode *y = x->child; y && xsb.free2 > 0; y = y->right) {
                    basket &ytb = W(y)->totalBasket;
                    if (ytb.need <= 0) continue;
                    // Pool 10 over 3 needy children gives q 4, so needs 2, 9 and 9 receive 2, 4
                    // and 4 and the pool is spent.
                    const int g = capInt(std::min<long long>({q, xsb.free2, ytb.need}));
                    receive(y, g);
                    ytb.need -= g;
                    xsb.free2 -= g;
                    if (x->parent) xsb.free -= g;
                }
            }
        });
        zor_syslog(LOG_DEBUG, "%s: node or tree is NULL, ok if last", fname);
        clearNeeds(tree);
    }
    rsb.free = rsb.free2;
}

int moreshare(ConsumerTree *tree) {
    zor_syslog(LOG_DEBUG, "%s: Entering", "moreshare");
    if (!tree->root) return 0;
    harvestfreeshare(tree);
    if (W(tree->root)->shareBasket.free2 <= 0) return 0;
    // Each non-root node gets its dshare fraction of its parent's pool as it stands, bounded by
    // need, limit headroom and the pool. Later siblings therefore take a fraction of less.
    eachNode(tree, [](ConsumerNode *x) {
        if (!x->parent) return;
        basket &psb = W(x->parent)->shareBasket;
        basket &xsb = W(x)->shareBasket;
        const int need = W(x)->totalBasket.need;
        if (psb.free2 <= 0 || need == 0) return;
        // dshare 0.3 of a pool of 10 rounds up to 3.
        long long g = static_cast<long long>(std::ceil(xsb.dshare * psb.free2));
        g = std::min<long long>(
            {g, need, static_cast<long long>(xsb.shareLimit) - xsb.use, psb.free2});
        if (g <= 0) return;
        receive(x, static_cast<int>(g));
        // A root parent keeps its share free; only its free2 drops.
        if (x->parent->parent) psb.free -= static_cast<int>(g);
        psb.free2 -= static_cast<int>(g);
        xsb.total = xsb.use + xsb.free;
    });
    clearNeeds(tree);
    return 0;
}

void staticplans(ConsumerTree *tree, bool baseQuota) {
    auto field = [baseQuota](ConsumerNode *n) -> int & {
        return baseQuota ? W(n)->shareBasket.staticPlanned : W(n)->shareBasket.planned;
    };
    // Each child's plan is its dshare of the parent's, rounded up and capped by the share limit,
    // and a child is cut back once siblings would exceed the parent. For parent 10 and three
    // children at 0.35, the plans are 4, 4 and 2.
    eachNode(tree, [&field](ConsumerNode *p) {
        const long long parentValue = field(p);
        long long sum = 0;
        for (ConsumerNode *c = p->child; c; c = c->right) {
            const basket &sb = W(c)->shareBasket;
            const long long x = static_cast<long long>(std::ceil(parentValue * sb.dshare));
            long long value = x < sb.shareLimit ? x : sb.shareLimit;
            sum += value;
            if (sum > parentValue) {
                const long long excess = sum - parentValue;
                value -= excess;
                sum -= excess;
            }
            const int v = capInt(value);
            // Any changed value flags the policy state for rewriting.
            if (field(c) != v) forest.updPTree = 1;
            field(c) = v;
        }
    });
}

void replantree(ConsumerTree *tree) {
    if (!tree->root) return;
    Harvest acc;
    // All share free gathers in the root, and the tree is replanned over the root's free plus its
    // use.
    harvest(tree, &acc);
    basket &rsb = W(tree->root)->shareBasket;
    rsb.free = capInt(rsb.free + acc.total);
    cptdplan4trees(tree, capInt(static_cast<long long>(rsb.free) + rsb.use));
}

namespace {

// Water-filling of the parent's plan over one sibling group.
void planGroup(ConsumerNode *parent) {
    std::vector<ConsumerNode *> kids;
    for (ConsumerNode *c = parent->child; c; c = c->right) kids.push_back(c);
    const basket &psb = W(parent)->shareBasket;
    std::vector<ConsumerNode *> eligible;
    // Each round either completes the group or takes a sibling out of the
    // eligible set; the bound is a guard, never the normal end.
    for (size_t round = 0; round <= 2 * kids.size() + 2; round++) {
        eligible.clear();
        long long S = 0, Pe = 0, Pa = 0;
        int B = 0;
        for (ConsumerNode *c : kids) {
            const basket &sb = W(c)->shareBasket;
            Pa += sb.planned;
            // Every sibling's plan counts toward Pa. A sibling is eligible only while it has need
            // and its plan is under its limit.
            if (W(c)->totalBasket.need <= 0 || sb.planned >= sb.shareLimit) continue;
            eligible.push_back(c);
            S += sb.share;
            Pe += sb.planned;
            // B counts eligible borrow-only siblings with no share. They split evenly only when no
            // eligible sibling has share.
            if (sb.share == 0 && sb.borrowOnly != 0) B++;
        }
        if (S == 0 && B == 0) return;
        for (ConsumerNode *c : eligible) {
            basket &sb = W(c)->shareBasket;
            sb.dplanned = S ? psb.dplanned * sb.share / static_cast<double>(S) : psb.dplanned / B;
        }
        // rest is the parent's plan not yet placed among all siblings. V spreads it together with
        // the eligible siblings' current plans.
        const long long rest = psb.planned - Pa;
        if (rest <= 0) return;
        const long long V = Pe + rest;
        long long sum = 0;
        // For parent plan 10 and two eligible siblings with shares 1 and 3 and plans 0, V is 10.
        // The targets ceil(2.5)=3 and ceil(7.5)=8 sum to 11 and are trimmed from the last to 3 and
        // 7.
        for (ConsumerNode *c : eligible) {
            basket &sb = W(c)->shareBasket;
            // V x share is formed first, so a whole quotient stays whole.
            const double t =
                S ? std::ceil(static_cast<double>(V) * sb.share / static_cast<double>(S))
                  : std::ceil(static_cast<double>(V) / B);
            sb.target = capInt(static_cast<long long>(t));
            sum += sb.target;
        }
        // Trimmed until the targets sum to V: one pass may not be enough when
        // several siblings share the borrow-only part.
        for (long long excess = sum - V; excess > 0;) {
            bool trimmed = false;
            for (auto it = eligible.rbegin(); it != eligible.rend() && excess > 0; ++it) {
                basket &sb = W(*it)->shareBasket;
                if (sb.target <= 0) continue;
                sb.target--;
                excess--;
                trimmed = true;
            }
            if (!trimmed) break;
        }
        bool changed = false;
        for (ConsumerNode *c : kids) {
            basket &sb = W(c)->shareBasket;
            basket &tb = W(c)->totalBasket;
            // A sibling moves by the least of its distance to target, its remaining need and its
            // limit headroom, and need shrinks by what the plan gains.
            const long long g =
                std::min<long long>({static_cast<long long>(sb.target) - sb.planned, tb.need,
                                     static_cast<long long>(sb.shareLimit) - sb.planned});
            if (g == 0) continue;
            sb.planned = capInt(sb.planned + g);
            tb.need = capInt(tb.need - g);
            changed = true;
        }
        // A round that moves nothing ends the group.
        if (!changed) return;
    }
}

}  // namespace

void shareplans(ConsumerTree *tree) {
    if (!tree || !tree->root) return;
    // Dynamic planning rebuilds plans from fresh demands over the root's free plus use; otherwise
    // each plan is a static fraction of its parent's.
    if (zkd && zkd->dynamicPlan) {
        recomputedemands(tree);
        const basket &rsb = W(tree->root)->shareBasket;
        cptdplan4trees(tree, capInt(static_cast<long long>(rsb.free) + rsb.use));
    } else {
        staticplans(tree, false);
    }
}

int cptdplan4trees(ConsumerTree *tree, int amount) {
    // A negative amount or an empty tree plans nothing.
    if (amount < 0 || !tree->root) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering", "cptdplan4trees");
    eachNode(tree, [](ConsumerNode *n) {
        weight *w = W(n);
        // Use is added back into need so that plans cover what is already held. Plans are then
        // cleared, and the root's amount is water-filled down group by group.
        w->totalBasket.need =
            capInt(static_cast<long long>(w->totalBasket.need) + w->shareBasket.use);
        w->shareBasket.planned = 0;
        w->shareBasket.target = 0;
        w->shareBasket.dplanned = 0;
    });
    basket &rsb = W(tree->root)->shareBasket;
    rsb.planned = amount;
    rsb.dplanned = amount;
    eachNode(tree, [](ConsumerNode *n) {
        if (n->child) planGroup(n);
    });
    return 0;
}

int checkShareLimitOfAncestor(ConsumerTree *, ConsumerNode *node) {
    long long least = INT_MAX;
    // The smallest share-limit headroom (limit less use) over the node's ancestors, the root
    // excluded. It is INT_MAX when there is no such ancestor.
    for (ConsumerNode *a = node ? node->parent : nullptr; a && a->parent; a = a->parent) {
        const basket &sb = W(a)->shareBasket;
        least = std::min<long long>(least, static_cast<long long>(sb.shareLimit) - sb.use);
    }
    zor_syslog(LOG_DEBUG, "%s: Leaving for node %s with value %d.", "checkShareLimitOfAncestor",
               node ? node->name : "", capInt(least));
    return capInt(least);
}

int distributeExtShareByDynamicPlan(ConsumerTree *tree) {
    static const char fname[] = "distributeExtShareByDynamicPlan";
    zor_syslog(LOG_DEBUG, "%s: Entering", fname);
    if (!tree->root) return 0;
    // tree->leaves must be set; its count sizes the list of leaves given to.
    const int n = tree->leaves->num;
    harvestfreebaseshare(tree);
    basket &rsb = W(tree->root)->shareBasket;
    if (rsb.free <= 0 || n == 0) return 0;
    std::vector<ConsumerNode *> given;
    try {
        given.reserve(n);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    double T = 0;
    // T sums the dynamic plans of needy leaves. Each needy leaf then gets the pool in proportion
    // to its plan, rounded up.
    eachLeaf(tree, [&T](ConsumerNode *leaf) {
        if (W(leaf)->totalBasket.need > 0) T += W(leaf)->shareBasket.dplanned;
    });
    // No needy leaf has a plan to weigh by: nothing is handed out.
    if (!(T > 0)) return 0;
    long long sum = 0;
    const long long pool = rsb.free;
    eachLeaf(tree, [&](ConsumerNode *leaf) {
        weight *w = W(leaf);
        if (w->totalBasket.need == 0) return;
        // Pool 10 over plans 1 and 2 (T 3) gives ceil(3.33)=4 and ceil(6.67)=7, 11 in all, when
        // needs and limits allow.
        long long g = static_cast<long long>(std::ceil(pool * w->shareBasket.dplanned / T));
        g = std::min<long long>(
            {g, w->totalBasket.need,
             static_cast<long long>(w->shareBasket.shareLimit) - w->shareBasket.use});
        // The ancestors' share-limit headroom also bounds each grant.
        if (g > 0) g = std::min<long long>(g, checkShareLimitOfAncestor(tree, leaf));
        if (g <= 0) return;
        w->shareBasket.free = w->shareBasket.free2 = static_cast<int>(g);
        sum += g;
        given.push_back(leaf);
    });
    // Rounding up can overshoot the pool. The excess is taken back one slot per leaf from the last
    // given, and each final grant is taken from the root's share free.
    long long excess = sum - pool;
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
        basket &sb = W(*it)->shareBasket;
        if (excess > 0) {
            sb.free--;
            sb.free2--;
            excess--;
        }
        rsb.free -= sb.free;
    }
    return 0;
}

int allocateLeafs(ConsumerTree *tree, int mode, int level, GrantList &granted) {
    long long booked = 0;
    // Runs allocate2 on each leaf and returns the own, share and borrow slots booked, capped at
    // INT_MAX, with grants appended in leaf order.
    eachLeaf(tree, [&](ConsumerNode *leaf) {
        AllocResult r = allocate2(leaf, mode, level);
        booked += static_cast<long long>(r.totals.own) + r.totals.share + r.totals.borrow;
        appendGrants(granted, std::move(r.grants));
    });
    return capInt(booked);
}

namespace {

// Serves the leaves in order, each within its plan, out of the root's pool.
// The tree whose leaves are walked may be a copy; `live` maps to the node served.
template <class Live>
int servePlans(ConsumerTree *tree, ConsumerTree *order, int mode, int level, GrantList &granted,
               Live live) {
    if (!tree->root) return 0;
    basket &rsb = W(tree->root)->shareBasket;
    // pool follows the root's share free. Each leaf borrows an allowance for its allocate2 call,
    // and what it leaves unbooked goes back because the root's free is reset from pool.
    long long pool = rsb.free;
    long long booked = 0;
    link_t *cursor;
    initLinkWalk(order->leaves, &cursor);
    while (auto *copy = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        if (pool <= 0) break;
        ConsumerNode *leaf = live(copy);
        if (!leaf) continue;
        basket &sb = W(leaf)->shareBasket;
        // A leaf over its plan gets nothing, never a negative allowance.
        const int allowance = capInt(std::max<long long>(
            std::min<long long>(static_cast<long long>(sb.planned) - sb.use, pool), 0));
        sb.free = allowance;
        rsb.free -= allowance;
        AllocResult r = allocate2(leaf, mode, level);
        pool -= r.totals.share;
        booked += static_cast<long long>(r.totals.own) + r.totals.share + r.totals.borrow;
        appendGrants(granted, std::move(r.grants));
        rsb.free = capInt(pool);
        // The leaf's free is cleared so that none of the allowance stays held by the leaf.
        sb.free = 0;
    }
    return capInt(booked);
}

}  // namespace

int allocateByPlan(ConsumerTree *tree, int mode, int level, GrantList &granted) {
    // Leaves are served in the tree's own leaf order.
    return servePlans(tree, tree, mode, level, granted, [](ConsumerNode *n) { return n; });
}

int distribute_allocate_reclaimSibling(ConsumerTree *tree, int mode, int level,
                                       GrantList &granted) {
    ConsumerTree *copy = treedup(tree);
    if (!copy) {
        zor_syslog(LOG_ERR, "%s:failed to duplicate policy tree.",
                   "distribute_allocate_reclaimSibling");
        return -1;
    }
    // Leaves are served in the order of a copy sorted by usageShareCmp, while slots are booked on
    // the live nodes found by path.
    treesort(copy, usageShareCmp);
    treemakeleafs(copy);
    const int booked = servePlans(tree, copy, mode, level, granted, [tree](ConsumerNode *n) {
        return static_cast<ConsumerNode *>(hashlookup(tree->nodebypath, n->path));
    });
    // The copy is freed whatever was booked.
    treefree(copy);
    return booked;
}
