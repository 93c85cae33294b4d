/*
 * Tests the string-keyed hash table: table sizes taken from a fixed list, the hash that picks a
 * bucket, adding and finding entries, and growth once the load reaches one and a half. It also
 * covers walk order, deleting entries during a walk, freeing versus clearing, single-chain tables
 * and merging one table into another. Each bucket is a circular doubly linked list with a sentinel
 * head that points to itself when empty. A walk state hWalk carries the position between
 * h_firstEnt_ and h_nextEnt_. The fixture owns one table and destroys it, values included, after
 * each test.
 */
#include "base/core/htab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// "k0", "k1", ...; appended rather than "k" + std::to_string(i), which g++ 12
// flags with a false -Wrestrict when optimising.
std::string numberedKey(int i) {
    return std::string("k").append(std::to_string(i));
}

// Owns one table for a test and frees it (values included) at the end.
class HTabTest : public ::testing::Test {
  protected:
    void TearDown() override { h_destroyTab_(&tab); }

    hEnt *add(const std::string &key, int *isNew = nullptr) {
        return h_addEnt_(&tab, key.c_str(), isNew);
    }

    // Keys come back in the table's own walk order, which several tests compare.
    std::vector<std::string> walkKeys() {
        std::vector<std::string> keys;
        hWalk walk;
        for (hEnt *e = h_firstEnt_(&tab, &walk); e; e = h_nextEnt_(&walk)) keys.push_back(e->key);
        return keys;
    }

    // The helper follows each bucket's ring from its sentinel until it finds the entry's links,
    // and returns -1 if the entry is in no bucket.
    int bucketOf(const hEnt *ent) {
        for (int i = 0; i < tab.size; i++)
            for (hLinks *l = tab.buckets[i].forw; l != &tab.buckets[i]; l = l->forw)
                if (l == &ent->links) return i;
        return -1;
    }

    hTab tab{};
};

TEST_F(HTabTest, RequestedSizeRoundsUpToTheNextPrimeRow) {
    struct Case {
        int request;
        int size;
    } cases[] = {{0, 17},        {-5, 17},       {16, 17},          {17, 17},
                 {18, 37},       {38, 79},       {5120, 5471},      {10000, 10949},
                 {10949, 10949}, {10950, 21911}, {1000000, 1403641}};
    for (const auto &c : cases) {
        hTab t{};
        h_initTab(&t, c.request);
        EXPECT_EQ(c.size, t.size) << c.request;
        EXPECT_EQ(0, t.count);
        ASSERT_NE(nullptr, t.buckets);
        // The loop samples about eight buckets across the array and checks that each is an empty
        // ring.
        for (int i = 0; i < t.size; i += t.size / 7 + 1)
            EXPECT_TRUE(t.buckets[i].forw == &t.buckets[i] && t.buckets[i].back == &t.buckets[i]);
        h_destroyTab_(&t);
    }
}

TEST_F(HTabTest, KeysLandInTheBucketOfTheirHash) {
    // ab: (97 * 128 + 98) mod n; a byte of 0xE9 counts as -23, wrapping at 32 bits.
    struct Case {
        int size;
        std::string key;
        int bucket;
    } cases[] = {
        {17, "ab", 2}, {37, "ab", 8}, {37, "\xE9", 21}, {17, "", 0}, {17, "a", 12}, {17, "r", 12},
    };
    // Worked hashes: "ab" is 12514, which leaves 2 mod 17 and 8 mod 37. "a" (97) and "r" (114)
    // both leave 12 mod 17. "\xE9" is 2^32 - 23 = 4294967273, which leaves 21 mod 37, and the
    // empty key lands in 0.
    for (const auto &c : cases) {
        h_destroyTab_(&tab);
        h_initTab(&tab, c.size);
        ASSERT_EQ(c.size, tab.size);
        hEnt *e = add(c.key);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.bucket, bucketOf(e)) << c.key << " in " << c.size;
    }
}

TEST_F(HTabTest, AddFindsOrCreatesAndKeepsTheValue) {
    h_initTab(&tab, 0);
    int isNew = -1;
    hEnt *e = add("node001", &isNew);
    ASSERT_NE(nullptr, e);
    // A new entry starts with a null value, which the caller then sets.
    EXPECT_EQ(1, isNew);
    EXPECT_EQ(nullptr, e->value);
    e->value = strdup("payload");

    std::string key = "node001";
    EXPECT_EQ(e, h_addEnt_(&tab, key.c_str(), &isNew));
    EXPECT_EQ(0, isNew);
    EXPECT_STREQ("payload", static_cast<char *>(e->value));
    EXPECT_NE(key.c_str(), e->key) << "the table keeps its own copy of the key";
    EXPECT_EQ(1, tab.count);

    EXPECT_EQ(e, h_getEnt_(&tab, "node001"));
    EXPECT_EQ(nullptr, h_getEnt_(&tab, "NODE001")) << "keys compare with case";
    EXPECT_EQ(nullptr, h_getEnt_(&tab, "node00"));
    EXPECT_NE(nullptr, add("node002"));  // no out-flag is fine
    EXPECT_EQ(2, tab.count);
    EXPECT_EQ(0, h_isEmptyTab_(&tab));
}

TEST_F(HTabTest, GrowsOnlyOnceTheLoadReachesOneAndAHalf) {
    h_initTab(&tab, 17);
    for (int i = 0; i < 26; i++) ASSERT_NE(nullptr, add(numberedKey(i)));
    EXPECT_EQ(17, tab.size) << "26 entries fit 17 buckets";
    ASSERT_NE(nullptr, add("k26"));
    EXPECT_EQ(37, tab.size);
    EXPECT_EQ(27, tab.count);
    hWalk walk;
    int seen = 0;
    // After the rehash every entry is still found under its own key, and the walk yields all 27.
    for (hEnt *e = h_firstEnt_(&tab, &walk); e; e = h_nextEnt_(&walk), seen++) {
        EXPECT_EQ(e, h_getEnt_(&tab, e->key));
    }
    EXPECT_EQ(27, seen);

    hTab small{};
    h_initTab(&small, 17);
    for (int i = 0; i < 26; i++) h_addEnt_(&small, numberedKey(i).c_str(), nullptr);
    EXPECT_EQ(17, small.size) << "the 26th entry joins 25 without growth";
    h_destroyTab_(&small);
}

TEST_F(HTabTest, WalkGoesByBucketNewestFirstAndGrowthReversesAChain) {
    h_initTab(&tab, 17);
    // a and r share bucket 12, b is alone in 13.
    add("b");
    add("a");
    add("r");
    // The walk goes by bucket index and takes the newest entry first within a bucket: r before a
    // in bucket 12, then b in 13.
    EXPECT_EQ((std::vector<std::string>{"r", "a", "b"}), walkKeys());

    // AA and F6 share a bucket at 17 and at 37 (their values differ by 17 * 37).
    h_destroyTab_(&tab);
    h_initTab(&tab, 17);
    add("AA");
    add("F6");
    hEnt *aa = h_getEnt_(&tab, "AA");
    ASSERT_EQ(bucketOf(aa), bucketOf(h_getEnt_(&tab, "F6")));
    // These 24 keys bring the count to 26, one short of growth.
    for (int i = 0; i < 24; i++) add(numberedKey(i));
    auto before = walkKeys();
    auto pos = [](const std::vector<std::string> &v, const char *k) {
        return std::find(v.begin(), v.end(), k) - v.begin();
    };
    // Before the growth, F6, added after AA, walks ahead of it.
    EXPECT_LT(pos(before, "F6"), pos(before, "AA"));

    add("k24");  // the 27th key: rehash takes each old chain front first
    ASSERT_EQ(37, tab.size);
    auto after = walkKeys();
    EXPECT_EQ(bucketOf(h_getEnt_(&tab, "AA")), bucketOf(h_getEnt_(&tab, "F6")));
    // After the rehash the order is reversed: AA now walks ahead of F6 in the new bucket.
    EXPECT_LT(pos(after, "AA"), pos(after, "F6"));
}

TEST_F(HTabTest, EntryJustReturnedMayBeDroppedDuringTheWalk) {
    h_initTab(&tab, 0);
    for (int i = 0; i < 200; i++) {
        hEnt *e = add("host" + std::to_string(i));
        e->value = malloc(8);
    }
    std::set<std::string> seen;
    hWalk walk;
    // Deleting the entry just returned still lets h_nextEnt_ go on, so all 200 are seen. h_delEnt_
    // also frees the value, which is why these values are malloc'd.
    for (hEnt *e = h_firstEnt_(&tab, &walk); e; e = h_nextEnt_(&walk)) {
        seen.insert(e->key);
        h_delEnt_(&tab, e);
    }
    EXPECT_EQ(200u, seen.size());
    EXPECT_EQ(0, tab.count);
    EXPECT_EQ(1, h_isEmptyTab_(&tab));
    EXPECT_TRUE(walkKeys().empty());

    // Unlinking leaves the value with the caller.
    int kept = 0;
    add("x")->value = &kept;
    add("y")->value = &kept;
    // Unlinking removes the entries but does not free their values, here the address of a local.
    for (hEnt *e = h_firstEnt_(&tab, &walk); e; e = h_nextEnt_(&walk)) h_unlinkEnt_(&tab, e);
    EXPECT_EQ(0, tab.count);
    add("z");
    h_removeEnt_(&tab, h_getEnt_(&tab, "z"));
    EXPECT_EQ(0, tab.count);
    // A null entry is ignored by both calls.
    h_delEnt_(&tab, nullptr);
    h_unlinkEnt_(&tab, nullptr);
    EXPECT_EQ(0, tab.count);
}

// Counts the values handed to the release callback.
int released = 0;
void countingRelease(void *value) {
    released++;
    free(value);
}

TEST_F(HTabTest, FreeKeepsTheSizeAndClearDropsIt) {
    h_initTab(&tab, 100);
    add("a")->value = malloc(4);
    add("b")->value = malloc(4);
    add("c");  // a null value is not released
    released = 0;
    // h_initTab was asked for 100 and got 163 buckets. Freeing passes each non-null value to the
    // callback, so 2 of the 3 are released; it drops the buckets but leaves size at 163.
    h_freeTab_(&tab, countingRelease);
    EXPECT_EQ(2, released);
    EXPECT_EQ(nullptr, tab.buckets);
    EXPECT_EQ(0, tab.count);
    EXPECT_EQ(163, tab.size);
    EXPECT_EQ(nullptr, h_getEnt_(&tab, "a"));
    EXPECT_EQ(nullptr, add("a")) << "a freed table refuses additions until initialised";
    hWalk walk;
    EXPECT_EQ(nullptr, h_firstEnt_(&tab, &walk));
    h_freeTab_(&tab, countingRelease);  // again: nothing
    h_freeTab_(nullptr, nullptr);

    h_initTab(&tab, 0);
    int a = 1, b = 2;
    add("a")->value = &a;  // clearing must not free these
    add("b")->value = &b;
    // Clearing drops the buckets and sets size to 0, but does not free the values.
    h_clearTab_(&tab);
    EXPECT_EQ(nullptr, tab.buckets);
    EXPECT_EQ(0, tab.size);
    EXPECT_EQ(0, tab.count);
    EXPECT_EQ(nullptr, h_getEnt_(&tab, "a"));

    // A zero-initialised table, never set up, answers lookups and walks with nullptr.
    hTab never{};  // no bucket array at all
    EXPECT_EQ(nullptr, h_getEnt_(&never, "a"));
    EXPECT_EQ(nullptr, h_firstEnt_(&never, &walk));
    EXPECT_EQ(nullptr, h_nextEnt_(&walk));
}

TEST_F(HTabTest, SingleChainTablesNeverGrow) {
    h_initTab(&tab, 0);
    // Chain additions put all 100 entries in one chain, newest first, and the table reports a size
    // of 1 however many entries it holds.
    for (int i = 0; i < 100; i++)
        ASSERT_NE(nullptr, h_addEntChain_(&tab, std::to_string(i).c_str(), nullptr));
    EXPECT_EQ(1, tab.size);
    EXPECT_EQ(100, tab.count);
    auto keys = walkKeys();
    ASSERT_EQ(100u, keys.size());
    EXPECT_EQ("99", keys.front());
    EXPECT_EQ("0", keys.back());
    int isNew = -1;
    // Adding a key that is already there returns the existing entry with isNew 0.
    EXPECT_EQ(h_getEnt_(&tab, "42"), h_addEntChain_(&tab, "42", &isNew));
    EXPECT_EQ(0, isNew);
}

// Copies a string value for h_copyTab_; a null value stays null.
void *dupText(void *value) {
    return value ? strdup(static_cast<char *>(value)) : nullptr;
}

TEST_F(HTabTest, CopyMergesIntoTheDestination) {
    h_initTab(&tab, 0);
    add("a")->value = strdup("src-a");
    add("b")->value = strdup("src-b");

    hTab *fresh = nullptr;
    // A null destination pointer makes h_copyTab_ allocate a 17-bucket table, which the caller
    // later destroys and frees. dupText gives it separate copies of the values.
    h_copyTab_(&fresh, &tab, dupText);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(17, fresh->size);
    EXPECT_EQ(2, fresh->count);
    EXPECT_STREQ("src-a", static_cast<char *>(h_getEnt_(fresh, "a")->value));
    EXPECT_NE(h_getEnt_(&tab, "a")->value, h_getEnt_(fresh, "a")->value);

    // An existing value is freed and replaced; other entries stay.
    hTab dest{};
    h_initTab(&dest, 0);
    hTab *destp = &dest;
    h_addEnt_(&dest, "a", nullptr)->value = strdup("old-a");
    h_addEnt_(&dest, "z", nullptr)->value = strdup("dest-z");
    // The copy merges: "a" gets the source's duplicate in place of its old value, and "z" is kept,
    // so the count is 3.
    h_copyTab_(&destp, &tab, dupText);
    EXPECT_EQ(3, dest.count);
    EXPECT_STREQ("src-a", static_cast<char *>(h_getEnt_(&dest, "a")->value));
    EXPECT_STREQ("dest-z", static_cast<char *>(h_getEnt_(&dest, "z")->value));

    // A null destination holder or a null source changes nothing.
    h_copyTab_(nullptr, &tab, dupText);
    h_copyTab_(&destp, nullptr, dupText);
    EXPECT_EQ(3, dest.count);
    h_destroyTab_(&dest);
    h_destroyTab_(fresh);
    free(fresh);
}

TEST_F(HTabTest, CopyingAgainWithoutDuplicatesKeepsSharedValuesAlive) {
    h_initTab(&tab, 0);
    add("a")->value = strdup("shared");
    hTab other{};
    h_initTab(&other, 0);
    hTab *otherp = &other;
    // Without a copy function the destination shares the source's value pointer. The second copy
    // replaces a value with the same pointer, which must leave it readable.
    h_copyTab_(&otherp, &tab, nullptr);
    h_copyTab_(&otherp, &tab, nullptr);  // the shared value must not be freed here
    EXPECT_EQ(h_getEnt_(&tab, "a")->value, h_getEnt_(&other, "a")->value);
    EXPECT_STREQ("shared", static_cast<char *>(h_getEnt_(&other, "a")->value));

    hTab *self = &tab;
    // Copying a table onto itself leaves the value readable as "shared".
    h_copyTab_(&self, &tab, dupText);
    EXPECT_STREQ("shared", static_cast<char *>(h_getEnt_(&tab, "a")->value));
    h_clearTab_(&other);  // values belong to tab
}

}  // namespace
