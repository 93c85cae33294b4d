// Basket counters, share fractions and the debug dumps of policy nodes.
#include <cmath>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_assert.h"
#include "shared/tree2/tree.h"

namespace {

// Maps a basket number to that basket inside the weight; any number outside the five baskets fails
// the assertion instead of yielding a pointer.
basket *basketOf(weight *w, int basketno) {
    switch (basketno) {
        case TOTAL_BASKET:
            return &w->totalBasket;
        case OWN_BASKET:
            return &w->ownBasket;
        case SHARE_BASKET:
            return &w->shareBasket;
        case BORROW_BASKET:
            return &w->borrowBasket;
        case LEND_BASKET:
            return &w->lendBasket;
        default:
            zor_assert_fail("basket number in range", __FILE__, __LINE__, __func__);
    }
}

// A node without a weight counts as share 0, so it adds nothing to its sibling group's sum.
int shareOf(const ConsumerNode *n) {
    const weight *w = nodeweight(n);
    return w ? w->shareBasket.share : 0;
}

// A node without a weight is skipped, so it keeps no dshare at all.
void setDshare(ConsumerNode *n, double d) {
    if (weight *w = nodeweight(n)) w->shareBasket.dshare = d;
}

// Whether the node's brother marks its branch as having work.
bool hasWork(const ConsumerNode *n) {
    // A node with no brother, or whose brother has no weight, counts as idle, and so does a
    // workload of exactly 0.
    return n->brother && nodeweight(n->brother) && nodeweight(n->brother)->totalBasket.workload > 0;
}

// Level order over the subtree of `top`, sharing within each sibling group.
void sharesBelow(ConsumerNode *top, bool weighted) {
    // The vector is a queue read by index and never popped, so each level's children are appended
    // after the current level and visited in turn; `top`'s own dshare is never changed, only those
    // of its descendants.
    std::vector<ConsumerNode *> queue{top};
    for (size_t i = 0; i < queue.size(); i++) {
        ConsumerNode *n = queue[i];
        if (!n->child) continue;
        // The plain split always runs first; when weighted, recomputeweightDB overwrites it,
        // except for groups whose first child has no brother, which keep the plain split.
        sharesplit(n->child);
        if (weighted) recomputeweightDB(n->child);
        for (ConsumerNode *c = n->child; c; c = c->right) queue.push_back(c);
    }
}

}  // namespace

void basketadd(basket *b, int amount, int kind) {
    static const double decay = std::pow(10.0, -0.05);
    switch (kind) {
        case BASKET_USE:
            b->use += amount;
            // `use` follows both signs, while `usage` only grows on positive amounts and shrinks
            // only by decay.
            if (amount > 0) b->usage += amount;
            break;
        case BASKET_RESERVE:
            b->reserve += amount;
            // Reserve never goes below 0, so releasing more than was reserved leaves 0 rather than
            // a debt.
            if (b->reserve < 0) b->reserve = 0;
            break;
        case BASKET_DECAY:
            b->usage *= decay;
            break;
        case BASKET_NEED:
            b->need += amount;
            break;
        case BASKET_USAGE:
            b->usage += amount;
            break;
        case BASKET_FREE:
            b->free += amount;
            break;
        case BASKET_STARVE:
            b->starve += amount;
            break;
        case BASKET_LENT:
            b->lent += amount;
            break;
        case BASKET_BEINGRESERVED:
            b->beingReserved += amount;
            // Clamped at 0 like reserve; the other kinds take any sign unchecked.
            if (b->beingReserved < 0) b->beingReserved = 0;
            break;
        default:
            ZOR_ASSERT(!"basket change kind out of range");
    }
}

// Applies the same change to the node and then to every ancestor up to the root, so each
// ancestor's basket sums its subtree; every node on the way must have a weight.
void updBasketsUp(ConsumerNode *n, int amount, int kind, int basketno) {
    ZOR_ASSERT(basketno >= TOTAL_BASKET && basketno <= LEND_BASKET);
    ZOR_ASSERT(kind >= BASKET_USE && kind <= BASKET_BEINGRESERVED);
    for (ConsumerNode *p = n; p; p = p->parent) {
        ZOR_ASSERT(p->w != nullptr);
        basketadd(basketOf(nodeweight(p), basketno), amount, kind);
    }
}

// The sum is a long long so many large shares cannot overflow an int. Shares 1, 3 and 0 give sum 4
// and dshares 0.25, 0.75 and 0; a share of 0 or less gets 0 without dividing.
void sharesplit(ConsumerNode *first) {
    long long sum = 0;
    for (ConsumerNode *c = first; c; c = c->right) sum += shareOf(c);
    for (ConsumerNode *c = first; c; c = c->right) {
        const int share = shareOf(c);
        setDshare(c, share > 0 ? static_cast<double>(share) / static_cast<double>(sum) : 0.0);
    }
}

void treeshares(ConsumerTree *t, int weighted) {
    if (t && t->root) sharesBelow(t->root, weighted != 0);
}

void subtreeshares(ConsumerNode *n) {
    if (n) sharesBelow(n, false);
}

// A group without a first node, or whose first node has no brother, keeps the dshares it already
// has. Only siblings with work count: shares 2 and 6 with work only on the second give sum 6 and
// dshares 0 and 1.00.
void recomputeweightDB(ConsumerNode *first) {
    if (!first || !first->brother) return;
    long long sum = 0;
    for (ConsumerNode *c = first; c; c = c->right)
        if (hasWork(c)) sum += shareOf(c);
    for (ConsumerNode *c = first; c; c = c->right) {
        const int share = shareOf(c);
        const double d =
            hasWork(c) && share > 0 ? static_cast<double>(share) / static_cast<double>(sum) : 0.0;
        setDshare(c, d);
        zor_syslog(LOG_DEBUG, "%s: node %s shares %d dshares %4.2f total of shares %d",
                   "recomputeweightDB()", c->name, share, d, static_cast<int>(sum));
    }
}

// Ignores its tree and pointer arguments and always returns 0.
int pnode(ConsumerNode *n, ConsumerTree *, void *) {
    if (n) zor_syslog(LOG_DEBUG, "%s: node %s %p", "pnode()", n->name, static_cast<void *>(n));
    return 0;
}

// Prints nothing for a null node or a node without a weight.
void pnode2(ConsumerNode *n, ConsumerTree *, const char *prefix) {
    if (!n || !n->w) return;
    const char *p = prefix ? prefix : "";
    const weight *w = nodeweight(n);
    zor_syslog(LOG_DEBUG, "%s: %s %s priority %d", p, n->name, n->path ? n->path : "", w->priority);
    // Slot totals are printed only for the root, with free derived as total minus use.
    if (!n->parent) {
        zor_syslog(LOG_DEBUG, "%s: total slots %d use %d free %d", p, w->totalBasket.total,
                   w->totalBasket.use, w->totalBasket.total - w->totalBasket.use);
    }
    const basket &own = w->ownBasket;
    zor_syslog(LOG_DEBUG, "%s: own %d free %d use %d total %d", p, own.own, own.free, own.use,
               own.total);
    const basket &sh = w->shareBasket;
    zor_syslog(LOG_DEBUG,
               "%s: share %d dshare %4.2f planned %d dplanned %4.2f used %d free %d total %d", p,
               sh.share, sh.dshare, sh.planned, sh.dplanned, sh.use, sh.free, sh.free + sh.use);
    zor_syslog(LOG_DEBUG, "%s: borrow %d use", p, w->borrowBasket.use);
    // The lent records are looked up by path, so a node without one prints nothing more.
    if (!n->path) return;
    link_t *cursor;
    initLinkWalk(w->lendTo, &cursor);
    while (walkLink(&cursor)) {
        auto *rec = static_cast<basket *>(hashlookup(w->lentTab, n->path));
        if (!rec) continue;
        // The borrower is named by its node's path when there is one, otherwise by the record's
        // own name.
        const char *borrower = rec->node && rec->node->path ? rec->node->path : rec->name;
        zor_syslog(LOG_DEBUG, "%s: lent2 %s lend %d lent %d recalled %d", p,
                   borrower ? borrower : "", rec->lend, rec->lent, rec->reserve);
    }
}
