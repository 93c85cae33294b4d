// Small helpers shared by borrowing, rebalance, reclaim and reclaim notices:
// snapshots of intrusive lists and queues (so a walk survives removals), the
// policy parameters, and leaves in tree order.
#pragma once

#include <cstring>
#include <vector>

#include "shared/rt/link.h"
#include "shared/rt/list.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"
#include "zorkd/sched/forest.h"

// The elements of an intrusive list, front to back.
template <class T>
std::vector<T *> listItems(list_ *l) {
    std::vector<T *> out;
    if (!l) return out;
    for (auto *e = reinterpret_cast<T *>(l->forw); e != reinterpret_cast<T *>(l); e = e->forw)
        out.push_back(e);
    return out;
}

// The allocations of a queue, in order.
inline std::vector<Allocation *> queueItems(link_t *q) {
    std::vector<Allocation *> out;
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) out.push_back(a);
    return out;
}

// The allocations of a forest record, served ones first; records without
// host lists (not pooled) are left out.
inline std::vector<Allocation *> consumerAllocs(ConsumerNode *forestRecord) {
    std::vector<Allocation *> out;
    if (!forestRecord || !forestRecord->w) return out;
    for (link_t *q : {nodeweight(forestRecord)->ralloc, nodeweight(forestRecord)->walloc})
        for (Allocation *a : queueItems(q))
            if (a->acctRecs && a->hosts) out.push_back(a);
    return out;
}

inline bool policyEnabled(const char *name) {
    for (policyparam_t *p = policyparams; p && p->name; p++)
        if (strcmp(p->name, name) == 0) return p->enable == 1;
    return false;
}

// The leaves below the root in pre-order.
inline std::vector<ConsumerNode *> leavesPreorder(ConsumerTree *t) {
    std::vector<ConsumerNode *> out;
    std::vector<ConsumerNode *> stack{t->root};
    while (!stack.empty()) {
        ConsumerNode *n = stack.back();
        stack.pop_back();
        if (n != t->root && !n->child) out.push_back(n);
        std::vector<ConsumerNode *> kids;
        for (ConsumerNode *c = n->child; c; c = c->right) kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return out;
}
