#include "shared/rt/strtree.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "shared/rt/link.h"

namespace {
bool isEmpty(const strtree_t *t) {
    return t->key == nullptr;
}

// Hangs a detached node, whose key is not in the tree, under the last node
// visited on its way down.
void hangNode(strtree_t *t, strtree_t *node) {
    node->left = nullptr;
    node->right = nullptr;
    node->count = 0;
    if (isEmpty(t)) {  // the first node takes it over
        t->key = node->key;
        t->value = node->value;
        free(node);
        return;
    }
    for (strtree_t *p = t;;) {
        strtree_t **next = strcmp(node->key, p->key) < 0 ? &p->left : &p->right;
        if (!*next) {
            *next = node;
            return;
        }
        p = *next;
    }
}

// Nodes of the subtree under `root` in postorder (children before parents).
std::vector<strtree_t *> postorder(strtree_t *root) {
    std::vector<strtree_t *> pending;
    std::vector<strtree_t *> out;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        strtree_t *node = pending.back();
        pending.pop_back();
        out.push_back(node);
        if (node->left) pending.push_back(node->left);
        if (node->right) pending.push_back(node->right);
    }
    return {out.rbegin(), out.rend()};
}

void callEnd(strtree_fn fn, void *arg) {
    if (fn) fn(nullptr, nullptr, arg);
}
}  // namespace

strtree_t *strtree_new() {
    return static_cast<strtree_t *>(calloc(1, sizeof(strtree_t)));
}

void *strtree_lookup(strtree_t *t, const char *key) {
    if (!t || !key || isEmpty(t)) return nullptr;
    for (strtree_t *p = t; p;) {
        int c = strcmp(key, p->key);
        if (c == 0) return p->value;
        p = c < 0 ? p->left : p->right;
    }
    return nullptr;
}

void *strtree_insert(strtree_t *t, const char *key, void *value) {
    if (!t || !key) return nullptr;
    if (isEmpty(t)) {
        t->key = strdup(key);
        if (!t->key) return nullptr;
        t->value = value;
        t->count = 1;
        return value;
    }
    for (strtree_t *p = t;;) {
        int c = strcmp(key, p->key);
        if (c == 0) return p->value;
        strtree_t **next = c < 0 ? &p->left : &p->right;
        if (*next) {
            p = *next;
            continue;
        }
        auto *node = static_cast<strtree_t *>(calloc(1, sizeof(strtree_t)));
        if (!node) return nullptr;
        node->key = strdup(key);
        if (!node->key) {
            free(node);
            return nullptr;
        }
        node->value = value;
        *next = node;
        t->count++;
        return value;
    }
}

void *strtree_remove(strtree_t *t, const char *key) {
    if (!t || !key || isEmpty(t)) return nullptr;
    strtree_t *parent = nullptr;
    strtree_t *node = t;
    while (node) {
        int c = strcmp(key, node->key);
        if (c == 0) break;
        parent = node;
        node = c < 0 ? node->left : node->right;
    }
    if (!node) return nullptr;

    // The nodes below are moved, not copied, so hanging them back cannot fail;
    // only listing them can, and that happens before the tree changes.
    std::vector<strtree_t *> below;
    try {
        below = postorder(node);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    below.pop_back();  // the removed node itself comes last

    void *value = node->value;
    int count = t->count;
    free(node->key);
    if (parent) {
        if (parent->left == node)
            parent->left = nullptr;
        else
            parent->right = nullptr;
        free(node);
    } else {
        // The first node is the handle and stays; it takes the first entry
        // hung back, as an empty tree's first insertion does.
        t->key = nullptr;
        t->value = nullptr;
        t->left = nullptr;
        t->right = nullptr;
    }
    for (strtree_t *moved : below) hangNode(t, moved);
    t->count = count - 1;
    return value;
}

namespace {
void inorder(strtree_t *node, strtree_fn fn, void *arg) {
    if (!node) return;
    inorder(node->left, fn, arg);
    fn(node->key, node->value, arg);
    inorder(node->right, fn, arg);
}

void postorderWalk(strtree_t *node, strtree_fn fn, void *arg) {
    if (!node) return;
    postorderWalk(node->left, fn, arg);
    postorderWalk(node->right, fn, arg);
    fn(node->key, node->value, arg);
}
}  // namespace

void strtree_walk_inorder(strtree_t *t, strtree_fn fn, void *arg) {
    if (t && !isEmpty(t) && fn) inorder(t, fn, arg);
}

void strtree_walk_postorder(strtree_t *t, strtree_fn fn, void *arg) {
    if (t && !isEmpty(t) && fn) postorderWalk(t, fn, arg);
}

int strtree_iter_inorder(strtree_t *t, strtree_fn fn, void *arg) {
    link_t *stack = initLink();
    if (!stack) return -1;
    strtree_t *node = t && !isEmpty(t) ? t : nullptr;
    while (node || stack->num > 0) {
        for (; node; node = node->left) {
            if (pushLink(stack, node) != 0) {
                freeLink(stack);
                return -1;
            }
        }
        node = static_cast<strtree_t *>(popLink(stack));
        if (fn) fn(node->key, node->value, arg);
        node = node->right;
    }
    freeLink(stack);
    callEnd(fn, arg);
    return 0;
}

int strtree_iter_preorder(strtree_t *t, strtree_fn fn, void *arg) {
    link_t *stack = initLink();
    if (!stack) return -1;
    if (t && !isEmpty(t) && pushLink(stack, t) != 0) {
        freeLink(stack);
        return -1;
    }
    while (auto *node = static_cast<strtree_t *>(popLink(stack))) {
        if (fn) fn(node->key, node->value, arg);
        if ((node->right && pushLink(stack, node->right) != 0) ||
            (node->left && pushLink(stack, node->left) != 0)) {
            freeLink(stack);
            return -1;
        }
    }
    freeLink(stack);
    callEnd(fn, arg);
    return 0;
}

void strtree_destroy(strtree_t *t, strtree_fn fn) {
    if (!t) return;
    // Rotating each left child up turns the tree into an ascending chain of
    // right links without any extra memory, however deep the tree is.
    strtree_t *node = t;
    while (node) {
        if (strtree_t *left = node->left) {
            node->left = left->right;
            left->right = node;
            node = left;
            continue;
        }
        strtree_t *next = node->right;
        if (fn && node->key) fn(node->key, node->value, nullptr);
        free(node->key);
        free(node);
        node = next;
    }
    callEnd(fn, nullptr);
}

int strarray_search(int n, const char *const *array, const char *key) {
    int low = 0;
    int high = n - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        // The first bytes decide most probes without a full comparison.
        int c = static_cast<signed char>(key[0]) - static_cast<signed char>(array[mid][0]);
        if (c == 0) c = strcmp(key, array[mid]);
        if (c == 0) return mid;
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -1;
}
