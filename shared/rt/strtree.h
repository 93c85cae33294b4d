// Unbalanced binary search tree keyed by strings, and binary search over a
// sorted array of strings. Not locked.
#pragma once

// A node. The first node is also the tree's handle: it holds the key count,
// and its key is null while the tree is empty.
struct strtree_t {
    strtree_t *left;
    strtree_t *right;
    int count;    // number of keys; kept in the first node only
    char *key;    // own copy
    void *value;  // the caller's pointer
};

typedef void (*strtree_fn)(const char *key, void *value, void *arg);

// A new empty tree; null when memory runs out.
strtree_t *strtree_new();
// Value of `key`, or null.
void *strtree_lookup(strtree_t *t, const char *key);
// Adds `key` and returns `value`; when the key is already there, returns its
// value and changes nothing; null for a null tree or when memory runs out.
void *strtree_insert(strtree_t *t, const char *key, void *value);
// Removes `key` and returns its value; null when it is absent. The entries
// below it are hung back into the tree, children before parents.
void *strtree_remove(strtree_t *t, const char *key);
// fn(key, value, arg) for every key in ascending order (recursive).
void strtree_walk_inorder(strtree_t *t, strtree_fn fn, void *arg);
// fn(key, value, arg) for every key, children before their parent (recursive).
void strtree_walk_postorder(strtree_t *t, strtree_fn fn, void *arg);
// Ascending order without recursion, then one final fn(null, null, arg).
// 0, or -1 (the walk stopped, no final call) when no queue cell is available.
int strtree_iter_inorder(strtree_t *t, strtree_fn fn, void *arg);
// Parents before children without recursion, then fn(null, null, arg); 0 or -1
// as above.
int strtree_iter_preorder(strtree_t *t, strtree_fn fn, void *arg);
// In ascending order hands every key to fn(key, value, null) and frees the node,
// the first one included; then fn(null, null, null). `fn` may be null.
void strtree_destroy(strtree_t *t, strtree_fn fn);

// Index of `key` in a sorted array of `n` strings, or -1.
int strarray_search(int n, const char *const *array, const char *key);
