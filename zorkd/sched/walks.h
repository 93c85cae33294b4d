// Walks and counter helpers shared by the distribution pass and its share
// arithmetic.
#pragma once

#include <algorithm>
#include <climits>
#include <vector>

#include "shared/rt/link.h"
#include "shared/tree2/tree.h"

// A 64-bit sum brought back into the counters' range.
inline int capInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Level order from the root, siblings in their order.
template <class Fn>
void eachNode(ConsumerTree *t, Fn fn) {
    if (!t || !t->root) return;
    std::vector<ConsumerNode *> queue{t->root};
    for (size_t i = 0; i < queue.size(); i++) {
        ConsumerNode *n = queue[i];
        fn(n);
        for (ConsumerNode *c = n->child; c; c = c->right) queue.push_back(c);
    }
}

// The tree's leaf queue in its order.
template <class Fn>
void eachLeaf(ConsumerTree *t, Fn fn) {
    link_t *cursor;
    initLinkWalk(t->leaves, &cursor);
    while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor))) fn(leaf);
}
