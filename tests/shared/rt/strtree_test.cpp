/*
 * Tests the string-keyed binary search tree: insertion, lookup, duplicate keys, key copying, four
 * walk orders, removal, destruction, and strarray_search over a sorted array. Each test value is
 * the key's own text, so record can check that every walk hands back a matching key and value. The
 * iterative walks (strtree_iter_*) return 0 and end with one call of null key and null value,
 * which record turns into "<end>". The recursive walks (strtree_walk_*) make no such final call.
 * The tree handle itself holds the root entry, as t->key shows.
 */
#include "shared/rt/strtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Every call of a walk: the key, or "<end>" for the final null call.
void record(const char *key, void *value, void *arg) {
    // The walk's void argument carries the output vector.
    auto *out = static_cast<std::vector<std::string> *>(arg);
    if (!key) {
        EXPECT_EQ(nullptr, value);
        out->push_back("<end>");
        return;
    }
    EXPECT_EQ(key, std::string(static_cast<const char *>(value)));  // values are the key texts
    out->push_back(key);
}

using Walk = std::vector<std::string>;

// Gives each test a fresh tree. TearDown passes a null callback to strtree_destroy because the
// values here are string literals that need no freeing.
class StrTreeTest : public ::testing::Test {
  protected:
    void SetUp() override { t = strtree_new(); }
    void TearDown() override { strtree_destroy(t, nullptr); }
    // Each key's value is its own text.
    void insert(std::initializer_list<const char *> keys) {
        // For a new key, strtree_insert returns the value just passed, so this ASSERT also checks
        // that no key was already present.
        for (const char *k : keys) ASSERT_EQ(k, strtree_insert(t, k, const_cast<char *>(k)));
    }
    Walk preorder() {
        Walk out;
        EXPECT_EQ(0, strtree_iter_preorder(t, record, &out));
        return out;
    }
    Walk inorder() {
        Walk out;
        EXPECT_EQ(0, strtree_iter_inorder(t, record, &out));
        return out;
    }
    strtree_t *t = nullptr;
};

// m(f(c, h(g)), t(p, w))
constexpr std::initializer_list<const char *> kSample = {"m", "f", "t", "c", "h", "p", "w", "g"};

// An empty tree has a null key in its handle and a count of 0. The iterative walks still make
// their closing null call, while the recursive walks make no call at all.
TEST_F(StrTreeTest, EmptyTree) {
    EXPECT_EQ(nullptr, t->key);
    EXPECT_EQ(0, t->count);
    EXPECT_EQ(nullptr, strtree_lookup(t, "a"));
    EXPECT_EQ(nullptr, strtree_remove(t, "a"));
    EXPECT_EQ(Walk{"<end>"}, inorder());
    EXPECT_EQ(Walk{"<end>"}, preorder());
    Walk walked;
    strtree_walk_inorder(t, record, &walked);
    strtree_walk_postorder(t, record, &walked);
    EXPECT_EQ(Walk{}, walked);
}

TEST_F(StrTreeTest, InsertAndLookup) {
    insert(kSample);
    EXPECT_EQ(8, t->count);
    EXPECT_STREQ("m", t->key);  // the first insertion fills the handle
    for (const char *k : kSample) EXPECT_STREQ(k, static_cast<char *>(strtree_lookup(t, k)));
    // The misses include the empty string and "mm", a longer key sharing its first letter with the
    // key "m".
    for (const char *k : {"", "a", "n", "z", "mm"}) EXPECT_EQ(nullptr, strtree_lookup(t, k)) << k;
}

// A second insert of "key" keeps the first value and returns it, so a caller can spot a duplicate
// by comparing the result with what it passed. The count stays at 1. A null tree or a null key
// gives null.
TEST_F(StrTreeTest, InsertOfAnExistingKeyReturnsTheOldValue) {
    int first = 1, second = 2;
    EXPECT_EQ(&first, strtree_insert(t, "key", &first));
    EXPECT_EQ(&first, strtree_insert(t, "key", &second));
    EXPECT_EQ(&first, strtree_lookup(t, "key"));
    EXPECT_EQ(1, t->count);
    EXPECT_EQ(nullptr, strtree_insert(nullptr, "key", &first));
    EXPECT_EQ(nullptr, strtree_insert(t, nullptr, &first));
}

// Changing the caller's buffer after insertion leaves "alpha" findable, so the tree keeps its own
// copy of the key.
TEST_F(StrTreeTest, KeysAreCopied) {
    char key[] = "alpha";
    int v = 0;
    strtree_insert(t, key, &v);
    key[0] = 'X';
    EXPECT_EQ(&v, strtree_lookup(t, "alpha"));
}

// For the shape m(f(c, h(g)), t(p, w)): inorder gives sorted order, preorder visits each parent
// before its children, and postorder visits it after them.
TEST_F(StrTreeTest, WalkOrders) {
    insert(kSample);
    EXPECT_EQ((Walk{"c", "f", "g", "h", "m", "p", "t", "w", "<end>"}), inorder());
    EXPECT_EQ((Walk{"m", "f", "c", "h", "g", "t", "p", "w", "<end>"}), preorder());
    Walk recursive;
    strtree_walk_inorder(t, record, &recursive);
    EXPECT_EQ((Walk{"c", "f", "g", "h", "m", "p", "t", "w"}), recursive);
    Walk post;
    strtree_walk_postorder(t, record, &post);
    EXPECT_EQ((Walk{"c", "g", "h", "f", "p", "w", "t", "m"}), post);
}

TEST_F(StrTreeTest, RemoveHangsTheEntriesBelowBackChildrenFirst) {
    // Each row starts from the sample tree; the shape after removal shows the
    // order in which the entries below the removed node went back in.
    struct Case {
        const char *removed;
        Walk preorderAfter;
    } cases[] = {
        {"g", {"m", "f", "c", "h", "t", "p", "w", "<end>"}},
        {"f", {"m", "c", "g", "h", "t", "p", "w", "<end>"}},
        {"t", {"m", "f", "c", "h", "g", "p", "w", "<end>"}},
        {"m", {"c", "g", "f", "h", "p", "w", "t", "<end>"}},  // the handle survives
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed);
        // The fixture hooks are called by hand so that every row starts from a new sample tree.
        TearDown();
        SetUp();
        insert(kSample);
        // The returned value is the removed key's text, since each value is its own key.
        EXPECT_STREQ(c.removed, static_cast<char *>(strtree_remove(t, c.removed)));
        EXPECT_EQ(7, t->count);
        EXPECT_EQ(nullptr, strtree_lookup(t, c.removed));
        EXPECT_EQ(c.preorderAfter, preorder());
    }
}

TEST_F(StrTreeTest, RemovingEveryKeyLeavesAnEmptyReusableTree) {
    insert(kSample);
    // This order takes out inner nodes, the root and leaves. A second removal of the same key
    // returns null. Once the tree is empty, the handle's key is null again and new inserts still
    // build a tree.
    for (const char *k : {"f", "m", "w", "c", "h", "t", "p", "g"}) {
        EXPECT_STREQ(k, static_cast<char *>(strtree_remove(t, k)));
        EXPECT_EQ(nullptr, strtree_remove(t, k));
    }
    EXPECT_EQ(0, t->count);
    EXPECT_EQ(nullptr, t->key);
    EXPECT_EQ(Walk{"<end>"}, inorder());
    insert({"b", "a"});
    EXPECT_EQ((Walk{"a", "b", "<end>"}), inorder());
}

TEST(StrTreeDestroy, HandsOutEveryKeyAscendingThenTheEnd) {
    strtree_t *t = strtree_new();
    // A deep, lopsided tree: a left spine with a right spine hanging under it.
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++) {
        char key[16];
        // Zero padding to five digits makes string order the same as numeric order, so the keys
        // vector is already ascending.
        snprintf(key, sizeof key, "k%05d", i);
        keys.emplace_back(key);
    }
    // k01999 down to k01000 form a left spine. Then k00000 to k00999 all fall left of k01000, each
    // one right of the one before. The result is a single path 2000 nodes long.
    for (int i = 1999; i >= 1000; i--) strtree_insert(t, keys[i].c_str(), keys[i].data());
    for (int i = 0; i < 1000; i++) strtree_insert(t, keys[i].c_str(), keys[i].data());
    // static because the callback is a capture-free lambda converted to a function pointer, so it
    // cannot capture a local. arg arrives as null because strtree_destroy takes no argument for
    // it.
    static Walk seen;
    seen.clear();
    strtree_destroy(t, [](const char *key, void *value, void *arg) {
        EXPECT_EQ(nullptr, arg);
        record(key, value, &seen);
    });
    Walk expected(keys.begin(), keys.end());
    expected.push_back("<end>");
    EXPECT_EQ(expected, seen);
}

TEST(StrArraySearch, FindsIndexesInASortedArray) {
    const char *array[] = {"alpha", "bravo", "charlie", "delta", "echo", "echoes", "foxtrot"};
    const int n = 7;
    struct Case {
        const char *key;
        int index;
    } cases[] = {
        {"alpha", 0},     {"foxtrot", 6}, {"delta", 3}, {"echo", 4}, {"echoes", 5},
        {"aardvark", -1}, {"zulu", -1},   {"dog", -1},  {"ech", -1}, {"", -1},
    };
    // "echo" and "echoes" check that a whole-string compare separates a key from its extension.
    // "ech" and "" check that a prefix of a member is not found.
    for (const Case &c : cases) EXPECT_EQ(c.index, strarray_search(n, array, c.key)) << c.key;
    // With a count of 0 nothing is searched, even though "alpha" is in the array. A count of 1
    // searches only the first element.
    EXPECT_EQ(-1, strarray_search(0, array, "alpha"));
    EXPECT_EQ(0, strarray_search(1, array, "alpha"));
}
}  // namespace
