// Creation, release, structure, lookups and walks of the consumer tree.
#include "shared/tree2/tree.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_assert.h"

namespace {

char *copyText(const char *text) {
    // Null stays null instead of reaching strdup, so optional names and paths can be copied
    // blindly.
    return text ? strdup(text) : nullptr;
}

void freeQueueTexts(link_t *q) {
    while (void *text = popLink(q)) free(text);
}

ConsumerNode *leftmost(ConsumerNode *n) {
    while (n->child) n = n->child;
    return n;
}

// Frees a subtree bottom-up without recursion, so any depth is safe: each
// child subtree first, left to right, then the node is unlinked and freed.
void freeSubtree(ConsumerNode *top, void (*freeNode)(ConsumerNode *)) {
    if (!top) return;
    ConsumerNode *n = leftmost(top);
    for (;;) {
        const bool last = n == top;
        // `next` is worked out before n is freed. It is the leftmost leaf of the right sibling's
        // subtree if there is one, else the parent, whose children are then all gone. E.g. top A
        // with children B(C) and D frees C, B, D, A.
        ConsumerNode *next = last ? nullptr : (n->right ? leftmost(n->right) : n->parent);
        // Unlinking keeps the links of top's parent consistent when the top node itself leaves the
        // tree.
        treetrim(n);
        freeNode(n);
        if (last) return;
        n = next;
    }
}

void releaseNameQueues(hashtab_t *table) {
    hashwalk_t walk;
    hashwalkinit(table, &walk);
    while (void *q = hashwalk(&walk)) freeLink(static_cast<link_t *>(q));
    hashwalkend(&walk);
    hashclear(table);
}

void emptyQueue(link_t *q) {
    // Drops entries without freeing them: the queue does not own its nodes.
    while (popLink(q)) {
    }
}

// The path of n from the root down: "/" before each name, root first. The
// parent's path, when made, is the prefix (level order makes it first).
std::string buildPath(const ConsumerNode *n) {
    // Fast path: parent "/T/a" gives "/T/a/b". Otherwise the chain up to the root is climbed. The
    // root's own name is the first component, and a null name adds an empty one.
    if (n->parent && n->parent->path) return std::string(n->parent->path) + "/" + n->name;
    std::vector<const ConsumerNode *> chain;
    for (const ConsumerNode *p = n; p; p = p->parent) chain.push_back(p);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += '/';
        path += (*it)->name ? (*it)->name : "";
    }
    return path;
}

weight *dupWeight(const weight *src) {
    weight *w = weightnew();
    if (w && src) wcp(w, src);
    return w;
}

// A copy of one node of a policy tree: name, path, weight and policies.
ConsumerNode *dupNode(const ConsumerNode *src, ConsumerTree *copy) {
    // Only the name, path, the first three baskets with the window (wcp) and each policy are
    // copied. A failure at any step frees the partial node.
    ConsumerNode *n = nodenew(src->name);
    if (!n) return nullptr;
    n->tree = copy;
    n->path = copyText(src->path);
    n->w = dupWeight(nodeweight(src));
    bool ok = (n->path || !src->path) && n->w;
    link_t *cursor;
    initLinkWalk(src->policies, &cursor);
    while (ok) {
        auto *p = static_cast<weight *>(walkLink(&cursor));
        if (!p) break;
        weight *c = dupWeight(p);
        ok = c && enqueueLink(n->policies, c) == 0;
        // weightfree returns at once on null, so a failed dupWeight needs no separate branch.
        if (!ok) weightfree(c);
    }
    if (!ok) {
        nodefree(n);
        return nullptr;
    }
    return n;
}

}  // namespace

// At record level only the name is copied; every other field stays zero from calloc.
ConsumerTree *treenew(const char *name) {
    auto *t = static_cast<ConsumerTree *>(calloc(1, sizeof(ConsumerTree)));
    if (!t) return nullptr;
    t->name = copyText(name);
    t->nodebyname = hashmake(111);
    t->nodebypath = hashmake(10);
    t->leaves = initLink();
    t->groups = initLink();
    // A null name is allowed; a failure counts only when a given name could not be copied.
    if ((name && !t->name) || !t->leaves || !t->groups) {
        treerecfree(t);
        return nullptr;
    }
    return t;
}

ConsumerNode *nodenew(const char *name) {
    auto *n = static_cast<ConsumerNode *>(calloc(1, sizeof(ConsumerNode)));
    if (!n) return nullptr;
    n->name = copyText(name);
    n->policies = initLink();
    if ((name && !n->name) || !n->policies) {
        free(n->name);
        freeLink(n->policies);
        free(n);
        return nullptr;
    }
    return n;
}

weight *weightnew() {
    auto *w = static_cast<weight *>(calloc(1, sizeof(weight)));
    if (!w) return nullptr;
    // INT_MAX marks a limit as not set. All counters start at zero from calloc.
    w->shareBasket.shareLimit = INT_MAX;
    w->borrowBasket.borrowLimit = INT_MAX;
    w->lendBasket.lendLimit = INT_MAX;
    w->walloc = initLink();
    w->ralloc = initLink();
    w->borrowFrom = initLink();
    w->borrowers = initLink();
    w->lendTo = initLink();
    w->borrowTab = hashmake(11);
    w->lentTab = hashmake(11);
    if (!w->walloc || !w->ralloc || !w->borrowFrom || !w->borrowers || !w->lendTo) {
        weightfree(w);
        return nullptr;
    }
    return w;
}

void weightfree(weight *w) {
    if (!w) return;
    // These queues are freed without their entries, which are not owned. lendTo is different: each
    // lending record and its name are freed. borrowFrom texts are freed only by weightfreeall.
    freeLink(w->walloc);
    freeLink(w->ralloc);
    freeLink(w->borrowFrom);
    freeLink(w->borrowers);
    if (w->borrowTab) hashdestroy(w->borrowTab);
    while (auto *rec = static_cast<basket *>(popLink(w->lendTo))) {
        free(rec->name);
        free(rec);
    }
    freeLink(w->lendTo);
    if (w->lentTab) hashdestroy(w->lentTab);
    free(w->when);
    free(w);
}

void weightfreeall(weight *w) {
    if (!w) return;
    freeQueueTexts(w->borrowFrom);
    weightfree(w);
}

ConsumerProperties *propsnew() {
    auto *p = static_cast<ConsumerProperties *>(calloc(1, sizeof(ConsumerProperties)));
    if (!p) return nullptr;
    p->admins = hashmake(11);
    p->users = hashmake(11);
    // Rebalance is on by default; every other property starts at zero.
    p->rebalance = 1;
    return p;
}

void propsfree(ConsumerProperties *p) {
    if (!p) return;
    hashfree(p->admins, nullptr);
    hashfree(p->users, nullptr);
    free(p->execUser);
    free(p);
}

namespace {
void nodefreeWith(ConsumerNode *n, void (*freeWeight)(weight *)) {
    if (!n) return;
    // The current weight and every policy are released by the same function, so the "all" variant
    // also reaches the texts of each policy.
    freeWeight(nodeweight(n));
    while (auto *p = static_cast<weight *>(popLink(n->policies))) freeWeight(p);
    freeLink(n->policies);
    free(n->name);
    free(n->path);
    free(n);
}
}  // namespace

void nodefree(ConsumerNode *n) {
    nodefreeWith(n, weightfree);
}

void nodefreeall(ConsumerNode *n) {
    nodefreeWith(n, weightfreeall);
}

void nodefreeprops(ConsumerNode *n) {
    if (!n) return;
    propsfree(nodeprops(n));
    // On a hierarchy node, w holds ConsumerProperties. It is cleared so that nodefree's weightfree
    // gets null and returns, instead of treating the properties as a weight.
    n->w = nullptr;
    nodefree(n);
}

void subtreefree(ConsumerNode *n) {
    freeSubtree(n, nodefree);
}

void subtreefreeall(ConsumerNode *n) {
    freeSubtree(n, nodefreeall);
}

void subtreefreeprops(ConsumerNode *n) {
    freeSubtree(n, nodefreeprops);
}

// Nodes are found through their links, not through the tables, which may be
// stale (a node added or removed since the last rebuild).
void treefree(ConsumerTree *t) {
    if (!t) return;
    // Frees every node through the links, clears the root, then the record.
    subtreefree(t->root);
    t->root = nullptr;
    treerecfree(t);
}

void treerecfree(ConsumerTree *t) {
    // Nodes are not freed. The group entries are freed as texts, which is correct only while they
    // are still texts.
    if (!t) return;
    free(t->name);
    free(t->version);
    if (t->nodebyname) {
        releaseNameQueues(t->nodebyname);
        hashdestroy(t->nodebyname);
    }
    if (t->nodebypath) hashdestroy(t->nodebypath);
    freeLink(t->leaves);
    freeQueueTexts(t->groups);
    freeLink(t->groups);
    free(t);
}

void treelistfree(ConsumerTree *t) {
    // Frees each tree record of the chain, leaving all nodes.
    while (t) {
        ConsumerTree *next = t->next;
        treerecfree(t);
        t = next;
    }
}

// Appends as the last child in constant time through lastchild. The tables are not touched, so
// treemakehashes must follow.
void nodeappend(ConsumerNode *parent, ConsumerNode *n) {
    n->parent = parent;
    n->right = nullptr;
    n->left = parent->lastchild;
    if (parent->lastchild) {
        parent->lastchild->right = n;
    } else {
        parent->child = n;
    }
    parent->lastchild = n;
}

// Unlinks n from its siblings and from the parent's end pointers. n's own parent, left and right
// are left as they were. A root is a no-op. The asserts check that the first child has no left and
// the last child no right.
void treetrim(ConsumerNode *n) {
    ConsumerNode *p = n->parent;
    if (!p) return;
    ZOR_ASSERT(!p->child || !p->child->left);
    ZOR_ASSERT(!p->lastchild || !p->lastchild->right);
    if (n->left) {
        n->left->right = n->right;
    } else if (p->child == n) {
        p->child = n->right;
    }
    if (n->right) {
        n->right->left = n->left;
    } else if (p->lastchild == n) {
        p->lastchild = n->left;
    }
}

int makepaths(ConsumerNode *n, ConsumerTree *t, void *) {
    // The end call of a walk arrives with a null node and is ignored.
    if (!n) return 0;
    n->tree = t;
    const bool root = n->parent == nullptr;
    if (!root) {
        if (hashlookup(t->nodebyname, n->name)) {
            zor_syslog(LOG_ERR, "makepaths(): duplicated consumer name %s", n->name);
            return -1;
        }
        // Each name gets a one-node queue, so nodebyname never holds two nodes under one name
        // here.
        link_t *q = initLink();
        if (!q) return -1;
        enqueueLink(q, n);
        hashinstall(t->nodebyname, n->name, q);
    }
    if (!n->path) {
        n->path = strdup(buildPath(n).c_str());
        if (!n->path) return -1;
    }
    if (root) return 0;
    // A name holding "/" could give two nodes one path; such a tree is
    // refused like a duplicated name instead of stopping the daemon.
    const char *below = strchr(n->path + 1, '/');
    if (hashlookup(t->nodebypath, n->path) || (below && hashlookup(t->nodebypath, below))) {
        zor_syslog(LOG_ERR, "makepaths(): duplicated consumer path %s", n->path);
        return -1;
    }
    hashinstall(t->nodebypath, n->path, n);
    if (below) hashinstall(t->nodebypath, below, n);
    zor_syslog(LOG_DEBUG, "node %s path %s in table", n->name, n->path);
    // Pushing at the front during a level-order walk yields the leaves in reverse level order. The
    // root never counts as a leaf.
    if (!n->child) pushLink(t->leaves, n);
    return 0;
}

int treemakehashes(ConsumerTree *t) {
    // All three derived structures are cleared before the walk. A walk that fails leaves them
    // partly filled.
    emptyQueue(t->leaves);
    hashclear(t->nodebypath);
    releaseNameQueues(t->nodebyname);
    return treewalk(t, makepaths, nullptr);
}

void treemakeleafs(ConsumerTree *t) {
    emptyQueue(t->leaves);
    treewalkpre(
        t,
        [](ConsumerNode *n, ConsumerTree *tree, void *) {
            // The root is excluded even when it has no children. Appending at the tail keeps
            // pre-order.
            if (n && n->parent && !n->child) enqueueLink(tree->leaves, n);
            return 0;
        },
        nullptr);
}

ConsumerNode *nodelookup(ConsumerTree *t, const char *key) {
    if (!t || !key) return nullptr;
    if (key[0] == '\0' || strcmp(key, "/") == 0) return t->root;
    if (strchr(key, '/')) return static_cast<ConsumerNode *>(hashlookup(t->nodebypath, key));
    auto *q = static_cast<link_t *>(hashlookup(t->nodebyname, key));
    // A name lookup gives the first node queued under that name.
    return q ? static_cast<ConsumerNode *>(peekLink(q)) : nullptr;
}

// A merge sort that takes the right-hand element first only when it compares
// below the left-hand one: the order of a stable insertion sort, in n log n
// comparisons, and never out of bounds whatever the comparison answers.
void sortChildren(ConsumerNode *n, ConsumerTree *, nodecmp_fn cmp) {
    if (!n || !n->child || !n->child->right) return;
    std::vector<ConsumerNode *> kids;
    for (ConsumerNode *c = n->child; c; c = c->right) kids.push_back(c);
    std::vector<ConsumerNode *> merged(kids.size());
    for (size_t width = 1; width < kids.size(); width *= 2) {
        for (size_t lo = 0; lo < kids.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, kids.size());
            const size_t hi = std::min(lo + 2 * width, kids.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                merged[k++] = cmp(kids[j], kids[i]) < 0 ? kids[j++] : kids[i++];
            while (i < mid) merged[k++] = kids[i++];
            while (j < hi) merged[k++] = kids[j++];
        }
        kids.swap(merged);
    }
    n->child = kids.front();
    n->lastchild = kids.back();
    // The sibling links are rebuilt from the sorted order; parent links are unchanged.
    for (size_t i = 0; i < kids.size(); i++) {
        kids[i]->left = i > 0 ? kids[i - 1] : nullptr;
        kids[i]->right = i + 1 < kids.size() ? kids[i + 1] : nullptr;
    }
}

void treesort(ConsumerTree *t, nodecmp_fn cmp) {
    treewalk(
        t,
        [](ConsumerNode *n, ConsumerTree *tree, void *arg) {
            // cmp travels by address because the walk passes only a void pointer; the end call's
            // null node is skipped.
            if (n) sortChildren(n, tree, *static_cast<nodecmp_fn *>(arg));
            return 0;
        },
        &cmp);
}

ConsumerTree *treedup(ConsumerTree *t) {
    if (!t || !t->root) return nullptr;
    ConsumerTree *copy = treenew(t->name);
    if (!copy) return nullptr;
    copy->root = dupNode(t->root, copy);
    if (!copy->root) {
        treefree(copy);
        return nullptr;
    }
    // Level order, each source node beside its copy.
    std::vector<std::pair<ConsumerNode *, ConsumerNode *>> queue{{t->root, copy->root}};
    for (size_t i = 0; i < queue.size(); i++) {
        auto [src, dst] = queue[i];
        for (ConsumerNode *c = src->child; c; c = c->right) {
            ConsumerNode *d = dupNode(c, copy);
            link_t *q = d ? initLink() : nullptr;
            if (!q) {
                nodefree(d);
                treefree(copy);
                return nullptr;
            }
            nodeappend(dst, d);
            enqueueLink(q, d);
            hashinstall(copy->nodebyname, d->name, q);
            if (d->path) hashinstall(copy->nodebypath, d->path, d);
            if (!c->child) pushLink(copy->leaves, d);
            queue.emplace_back(c, d);
        }
    }
    return copy;
}

void wcp(weight *dst, const weight *src) {
    // The borrow and lend baskets, the priority and every queue of dst are left untouched. dst's
    // old window is freed before the new one is copied.
    dst->totalBasket = src->totalBasket;
    dst->ownBasket = src->ownBasket;
    dst->shareBasket = src->shareBasket;
    free(dst->when);
    dst->when = nullptr;
    if (src->when) {
        dst->when = static_cast<TimeWindow *>(malloc(sizeof(TimeWindow)));
        ZOR_ASSERT(dst->when != nullptr);
        cpwindoz(dst->when, src->when);
    }
}

int treewalk(ConsumerTree *t, treewalk_fn f, void *arg) {
    if (!t || !t->root) return -1;
    std::vector<ConsumerNode *> queue{t->root};
    // The vector grows while being read, which gives level order without recursion. A negative
    // result stops the walk before the end call, and a negative end call is returned too.
    for (size_t i = 0; i < queue.size(); i++) {
        ConsumerNode *n = queue[i];
        const int rc = f(n, t, arg);
        if (rc < 0) return rc;
        for (ConsumerNode *c = n->child; c; c = c->right) queue.push_back(c);
    }
    const int rc = f(nullptr, nullptr, arg);
    return rc < 0 ? rc : 0;
}

int treewalkpre(ConsumerTree *t, treewalk_fn f, void *arg) {
    if (!t || !t->root) return -1;
    ConsumerNode *root = t->root;
    for (ConsumerNode *n = root; n;) {
        if (f(n, t, arg) < 0) return -1;
        if (n->child) {
            n = n->child;
            continue;
        }
        while (n && n != root && !n->right) n = n->parent;
        n = (n && n != root) ? n->right : nullptr;
    }
    const int rc = f(nullptr, nullptr, arg);
    return rc < 0 ? rc : 0;
}

int treewalkpost(ConsumerTree *t, treewalk_fn f, void *arg) {
    if (!t || !t->root) return -1;
    ConsumerNode *root = t->root;
    ConsumerNode *n = leftmost(root);
    for (;;) {
        const bool last = n == root;
        // `next` is taken before f runs, so f may unlink or free n, as freeSubtree does.
        ConsumerNode *next = last ? nullptr : (n->right ? leftmost(n->right) : n->parent);
        const int rc = f(n, t, arg);
        if (rc < 0) return rc;
        if (last) return 0;
        n = next;
    }
}

int childrenwalk(ConsumerNode *n, ConsumerTree *t, treewalk_fn f, treewalk_fn g, void *arg) {
    if (!n) return 0;
    for (ConsumerNode *c = n->child; c && f;) {
        // Each sibling pointer is saved before the call, so f and g may unlink or free the child
        // they get. A null f or g skips that pass.
        ConsumerNode *next = c->right;
        const int rc = f(c, t, arg);
        if (rc < 0) return rc;
        c = next;
    }
    for (ConsumerNode *c = n->lastchild; c && g;) {
        ConsumerNode *next = c->left;
        const int rc = g(c, t, arg);
        if (rc < 0) return rc;
        c = next;
    }
    return 0;
}
