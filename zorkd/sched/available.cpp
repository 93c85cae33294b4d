// Available resources for a consumer, from the last pass's counters.
#include "zorkd/sched/available.h"

#include <algorithm>
#include <climits>

#include "shared/rt/link.h"
#include "shared/rt/zor_error.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/sched.h"

namespace {

// Returns the weight record of the node unchanged; the helper only keeps the arithmetic below
// short.
weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// Whether the tree is bound to the group (a tree answers for the group it is
// bound to, not for a group that merely shares its name).
bool boundTo(ConsumerTree *t, const HostGroup *g) {
    // Compares group pointers, so a group that merely has the same name as one in the tree's list
    // does not count.
    link_t *cursor;
    initLinkWalk(t->groups, &cursor);
    while (auto *x = static_cast<HostGroup *>(walkLink(&cursor)))
        if (x == g) return true;
    return false;
}

// A tree counts as bound when its group list exists and holds at least one group.
bool bound(ConsumerTree *t) {
    return t->groups && t->groups->num > 0;
}

// Climbs from the node to the root and answers false at the first node with a share of 0, so any
// zero share on the path blocks climbing past it.
bool sharesAllTheWay(const ConsumerNode *n) {
    for (; n; n = n->parent)
        if (W(n)->shareBasket.share == 0) return false;
    return true;
}

}  // namespace

// For example, a limit of 10, a node ShareLimit of 8 and a parent ShareLimit of 5 give 5.
int minShareLimit(int limit, ConsumerNode *node) {
    for (ConsumerNode *n = node; n; n = n->parent)
        limit = std::min(limit, W(n)->shareBasket.shareLimit);
    return limit;
}

// Each lender in the node's borrowFrom list adds the smallest of three amounts. These are the room
// left on its lending record for this borrower (found by the borrower's path), the root's lending
// room and the lender's free owned slots. A lender without such a record adds nothing. For
// example, a record with lend 6 and lent 2, a root room of 10 and 3 free owned slots add 3.
long long borrowable(ConsumerNode *node) {
    const weight *root = W(node->tree->root);
    // The root's room is computed once and caps each lender's amount separately, not their sum.
    const long long rootRoom =
        static_cast<long long>(root->lendBasket.lendLimit) - root->lendBasket.lent;
    long long sum = 0;
    link_t *cursor;
    initLinkWalk(W(node)->borrowFrom, &cursor);
    while (auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        const weight *lw = W(lender);
        auto *r =
            lw->lentTab ? static_cast<basket *>(hashlookup(lw->lentTab, node->path)) : nullptr;
        if (!r) continue;
        sum += std::min({static_cast<long long>(r->lend) - r->lent, rootRoom,
                         static_cast<long long>(lw->ownBasket.free)});
    }
    return sum;
}

void availForNode(ConsumerNode *node, AvailSums *s) {
    // Null nodes, inner nodes and the root add nothing.
    if (!node || node->child || node == node->tree->root) return;
    const weight *w = W(node);
    const weight *root = W(node->tree->root);
    const basket &sb = w->shareBasket;
    s->inUse += static_cast<long long>(sb.use) + w->ownBasket.use + w->borrowBasket.use;
    // Slots of the whole tree that are neither owned nor used under share, floored at 0.
    const long long pool = std::max<long long>(0, static_cast<long long>(root->totalBasket.total) -
                                                      root->ownBasket.own - root->shareBasket.use);
    // Share room left under the smaller of ShareLimit and the planned share, floored at 0. For
    // example, ShareLimit 40, planned 35 and use 10 give 25.
    const long long room = std::max<long long>(
        0, static_cast<long long>(std::min(sb.shareLimit, sb.planned)) - sb.use);
    // With a pool of 30 and a room of 25, 25 slots are available now, plus any free owned slots.
    const long long now = std::min(room, pool);
    s->availableNow += now + w->ownBasket.free;
    // Room up to the smallest ShareLimit on the path to the root; it counts only when no share on
    // that path is 0.
    const long long climb =
        std::max<long long>(0, static_cast<long long>(minShareLimit(sb.shareLimit, node)) - sb.use);
    const long long extra = sharesAllTheWay(node) ? std::min(pool, climb) - now : 0;
    // Negative extras are dropped. Borrowing is capped by what the BorrowLimit still allows.
    s->obtainable +=
        std::max<long long>(0, extra) +
        std::min(borrowable(node),
                 static_cast<long long>(w->borrowBasket.borrowLimit) - w->borrowBasket.use);
    // Share room the pool cannot cover now, plus slots lent out, could be taken back.
    s->reclaimable += std::max<long long>(room - now, 0) + w->lendBasket.lent;
}

int availForConsumer(const char *consumer, const char *group, AvailSums *sums) {
    *sums = AvailSums{};
    const bool all = !group || !*group;
    HostGroup *g = all ? nullptr : findHostGroup(group);
    // The group is checked before the consumer, so an unknown group reports 78 even when the
    // consumer is unknown too.
    if (!all && !g) return ZORE_GROUP_NOT_EXIST;
    if (!forest.ctree || !consumer || !nodelookup(forest.ctree, consumer)) return ZORE_NO_CONSUMER;
    bool found = false;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        // With no group name, every bound tree takes part; with one, only the tree bound to that
        // exact group.
        if (all ? !bound(t) : !boundTo(t, g)) continue;
        ConsumerNode *n = nodelookup(t, consumer);
        if (!n) {
            // In single-group mode a consumer missing from the bound tree fails at once. In
            // summing mode that tree is simply skipped.
            if (!all) return ZORE_NO_CONSUMER;
            continue;
        }
        availForNode(n, sums);
        found = true;
        if (!all) break;
    }
    return found ? 0 : ZORE_NO_CONSUMER;
}
