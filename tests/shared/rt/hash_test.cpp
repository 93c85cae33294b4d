/*
 * Checks the string-keyed hash table in shared/rt/hash.h: prime sizing, the bucket index function,
 * growth on install, duplicate keys, resumable walks, pop, statistics, clearing and release of
 * values. Fixed case tables and FNV-1a fingerprints pin exact bucket numbers and walk order, so
 * any change to the hash, the growth rule or the order entries are relinked shows up here.
 * HashWalkTest builds a 13-bucket table whose six keys collide in known buckets. HashModel is a
 * plain reference table that is driven with the same random calls as the real one and compared
 * with it at intervals.
 */
#include "shared/rt/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
// Requests at or below 13 give 13, a listed prime gives itself (96851, 1000003), and anything
// above a prime moves to the next listed one, so 14 gives 31 and 1437356742 gives INT_MAX.
TEST(HashPrimeSize, FirstListedPrimeNotBelowTheRequest) {
    const std::pair<int, int> cases[] = {
        {-5, 13},
        {0, 13},
        {13, 13},
        {14, 31},
        {39, 53},
        {3770, 4637},
        {8168, 9239},
        {96851, 96851},
        {99224, 111697},
        {195198, 200003},
        {1000003, 1000003},
        {16000098, 1437356741},
        {1437356741, 1437356741},
        {1437356742, 2147483647},
        {INT_MAX, 2147483647},
    };
    // Streaming the request into the failure message names the row that failed.
    for (auto [request, size] : cases) EXPECT_EQ(size, hashprimesize(request)) << request;
}

TEST(HashIndex, BucketNumbers) {
    // Bytes count as signed and bits above 31 stay until shifted out: the
    // "\xff" and UTF-8 rows differ from a 32-bit or unsigned-byte hash.
    struct Case {
        const char *key;
        int size;
        int bucket;
    } cases[] = {
        {"", 13, 0},
        {"a", 13, 6},
        {"hostA", 53, 4},
        {"abcdefghijklmnop", 101, 4},
        {"node000123.cluster.example", 1000003, 638689},
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 2147483647, 214747450},
        {"\xff", 13, 3},
        {"\xc3\xa9t\xc3\xa9", 31, 4},
    };
    // The key is printed on failure; rows with raw high bytes may print unreadably, so the size
    // column helps to tell them apart.
    for (const Case &c : cases) EXPECT_EQ(c.bucket, hashindex(c.key, c.size)) << c.key;
}

// Each 64-bit FNV-1a step folds one bucket number into the running value, so a single changed
// bucket anywhere changes the final constant.
TEST(HashIndex, BucketNumbersOfRandomKeysAreUnchanged) {
    // Keys of any bytes (signed, carrying into the high bits) and lengths;
    // the fingerprint was taken from the bucket numbers as they have always been.
    std::mt19937 rng(7);
    // Standard 64-bit FNV offset basis; 1099511628211 below is the matching FNV prime.
    uint64_t fnv = 1469598103934665603u;
    for (int i = 0; i < 5000; i++) {
        std::string key;
        // Lengths run from 0 to 47 and bytes from 1 to 255, so no key holds a NUL that would cut
        // it short at c_str().
        for (int n = static_cast<int>(rng() % 48); n > 0; n--)
            key += static_cast<char>(1 + rng() % 255);
        // The two largest sizes make the bits above 31 of the hash matter, while 13 checks the
        // small modulus.
        for (int size : {2147483647, 1437356741, 1000003, 13})
            fnv = (fnv ^ static_cast<uint64_t>(hashindex(key.c_str(), size))) * 1099511628211u;
    }
    EXPECT_EQ(0xbb0df1209f7a537bu, fnv);
}

// hashmake rounds the request with the same prime table, starts with zero counters, and leaves
// every bucket pointer null until an entry lands there.
TEST(HashMake, SizesAndAbsentBuckets) {
    for (auto [request, size] : {std::pair{0, 13}, {13, 13}, {14, 31}}) {
        hashtab_t *t = hashmake(request);
        EXPECT_EQ(size, t->size);
        EXPECT_EQ(0, t->nentries);
        EXPECT_EQ(0, t->nrehash);
        for (int i = 0; i < t->size; i++) EXPECT_EQ(nullptr, t->buckets[i]);
        hashdestroy(t);
    }
}

std::string keyOf(int i) {
    return "host" + std::to_string(i);
}

// Before each install the table grows to hashprimesize(3 * size) once nentries reaches 0.9 * size:
// at 12 entries 12 >= 11.7 and 3 * 13 = 39 gives 53, then 48 >= 47.7 gives 293, 264 >= 263.7 gives
// 941, and 847 >= 846.9 gives 2953.
TEST(HashGrowth, TriplesBeforePassingNinetyPercent) {
    hashtab_t *t = hashmake(13);
    std::vector<int> values(1000);
    std::vector<std::pair<int, int>> growth;  // entries before the install, new size
    for (int i = 0; i < 1000; i++) {
        int before = t->size;
        hashinstall(t, keyOf(i).c_str(), &values[i]);
        // Records the entry count before the install that grew the table, together with the new
        // size.
        if (t->size != before) growth.emplace_back(i, t->size);
    }
    EXPECT_EQ((std::vector<std::pair<int, int>>{{12, 53}, {48, 293}, {264, 941}, {847, 2953}}),
              growth);
    EXPECT_EQ(4, t->nrehash);
    EXPECT_EQ(1000, t->nentries);
    // Every key must still be found after four rehashes, each pointing at its own value slot.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(&values[i], hashlookup(t, keyOf(i).c_str())) << i;
    hashdestroy(t);
}

// An explicit rehash(t, 100) resizes to hashprimesize(100) = 101 and relinks all entries without
// touching the growth counter.
TEST(HashGrowth, ExplicitRehashMovesEveryEntry) {
    hashtab_t *t = hashmake(0);
    int values[10];
    for (int i = 0; i < 10; i++) hashinstall(t, keyOf(i).c_str(), &values[i]);
    rehash(t, 100);
    EXPECT_EQ(101, t->size);
    EXPECT_EQ(10, t->nentries);
    EXPECT_EQ(0, t->nrehash);  // only growth on install counts
    for (int i = 0; i < 10; i++) EXPECT_EQ(&values[i], hashlookup(t, keyOf(i).c_str()));
    hashdestroy(t);
}

// hashinstall returns the value and never replaces an existing key, so a duplicate adds a second
// entry. lookup finds the oldest one, while remove takes the newest first.
TEST(HashEntries, KeyInstalledTwiceIsFoundOldestFirstAndRemovedNewestFirst) {
    hashtab_t *t = hashmake(0);
    int one = 1, two = 2;
    EXPECT_EQ(&one, hashinstall(t, "a", &one));
    EXPECT_EQ(&two, hashinstall(t, "a", &two));
    EXPECT_EQ(2, t->nentries);
    EXPECT_EQ(&one, hashlookup(t, "a"));
    EXPECT_EQ(&two, hashremove(t, "a"));
    EXPECT_EQ(&one, hashremove(t, "a"));
    EXPECT_EQ(nullptr, hashremove(t, "a"));
    EXPECT_EQ(nullptr, hashlookup(t, "a"));
    EXPECT_EQ(0, t->nentries);
    hashdestroy(t);
}

// The table keeps its own copy of the key, so changing the caller's buffer afterwards does not
// move or hide the entry; matching is exact, so case, prefix and extension all miss.
TEST(HashEntries, KeysAreCopiedAndCompareExactly) {
    hashtab_t *t = hashmake(0);
    int v = 0;
    char key[] = "Node1";
    hashinstall(t, key, &v);
    key[0] = 'X';
    EXPECT_EQ(&v, hashlookup(t, "Node1"));
    EXPECT_EQ(nullptr, hashlookup(t, "node1"));
    EXPECT_EQ(nullptr, hashlookup(t, "Node"));
    EXPECT_EQ(nullptr, hashlookup(t, "Node12"));
    hashdestroy(t);
}

// Six keys in 13 buckets: k29, k8 and k36 share bucket 0, k9 and k10 bucket
// 1, k11 is alone in bucket 2.
class HashWalkTest : public ::testing::Test {
  public:
    // The install order matters: within bucket 0, k29 is the oldest and k36 the newest, and the
    // walk and pop tests depend on that.
    void SetUp() override {
        t = hashmake(0);
        for (const char *k : {"k29", "k9", "k8", "k11", "k36", "k10"}) install(k);
    }
    void TearDown() override { hashdestroy(t); }
    void install(const std::string &key) {
        keys.push_back(key);
        // Every entry shares the value &keys; the vector object's address stays fixed even when
        // its contents reallocate.
        hashinstall(t, key.c_str(), &keys);  // values are not looked at here
    }
    // Key of the next resumed step, "" for null.
    std::string next(hashwalk_t *w, int resume = 1) {
        char buf[32];
        return hashwalkresume(w, buf, sizeof buf, resume) ? buf : "";
    }
    std::vector<std::string> drain(hashwalk_t *w) {
        std::vector<std::string> out;
        for (std::string k = next(w); !k.empty(); k = next(w)) out.push_back(k);
        return out;
    }
    hashtab_t *t = nullptr;
    std::vector<std::string> keys;
};

// The walk visits buckets in ascending order and each bucket oldest first. After the end it keeps
// returning null, and hashwalkend clears the table pointer so later calls also return null.
TEST_F(HashWalkTest, BucketsInOrderOldestEntryFirst) {
    hashwalk_t w;
    hashwalkinit(t, &w);
    std::vector<std::string> seen;
    char buf[32];
    while (hashwalkkey(&w, buf, sizeof buf)) seen.push_back(buf);
    EXPECT_EQ((std::vector<std::string>{"k29", "k8", "k36", "k9", "k10", "k11"}), seen);
    EXPECT_EQ(nullptr, hashwalk(&w));
    EXPECT_EQ(nullptr, hashwalk(&w));
    hashwalkend(&w);
    EXPECT_EQ(nullptr, w.table);
    EXPECT_EQ(nullptr, hashwalk(&w));
}

// Each case starts from a fresh fixture, takes some keys, changes the table, then resumes.
// Removing the entry due next, growing, clearing, or removing it and refilling its bucket all end
// the walk. Removing entries already handed out or further ahead, or adding ahead in the current
// bucket, lets it continue.
TEST_F(HashWalkTest, ResumedWalkAcrossChanges) {
    struct Case {
        const char *what;
        int stepsBefore;  // keys taken before the change
        void (*change)(HashWalkTest *);
        std::vector<std::string> after;  // what resumed calls give, up to the first null
    } cases[] = {
        {"nothing changed", 1, [](HashWalkTest *) {}, {"k8", "k36", "k9", "k10", "k11"}},
        {"entry handed out next removed", 1, [](HashWalkTest *f) { hashremove(f->t, "k8"); }, {}},
        {"entry already handed out removed",
         2,
         [](HashWalkTest *f) { hashremove(f->t, "k29"); },
         {"k36", "k9", "k10", "k11"}},
        {"entry ahead removed",
         1,
         [](HashWalkTest *f) { hashremove(f->t, "k9"); },
         {"k8", "k36", "k10", "k11"}},
        {"last entry of a used-up bucket removed",
         3,
         [](HashWalkTest *f) { hashremove(f->t, "k36"); },
         {"k9", "k10", "k11"}},
        {"entry ahead added to the current bucket",
         1,
         [](HashWalkTest *f) { f->install("k43"); },
         {"k8", "k36", "k43", "k9", "k10", "k11"}},
        {"next entry removed and another put in its bucket",
         1,
         [](HashWalkTest *f) {
             hashremove(f->t, "k8");
             f->install("k43");
         },
         {}},
        {"table grew",
         1,
         [](HashWalkTest *f) {
             for (int i = 0; i < 10; i++) f->install("grow" + std::to_string(i));
         },
         {}},
        {"table cleared", 1, [](HashWalkTest *f) { hashclear(f->t); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case changed the table, so the fixture is torn down and rebuilt; keys is
        // cleared so that it holds only this case's installs.
        TearDown();
        keys.clear();
        SetUp();
        hashwalk_t w;
        hashwalkinit(t, &w);
        // ASSERT stops the case if the walk ends before reaching the point of the change.
        for (int i = 0; i < c.stepsBefore; i++) ASSERT_FALSE(next(&w).empty());
        c.change(this);
        EXPECT_EQ(c.after, drain(&w));
    }
}

// After a resumed walk ends because its next entry vanished, hashwalkinit starts over at bucket 0
// instead of carrying on from where the old walk stood.
TEST_F(HashWalkTest, NewWalkAfterAResumedOneEndsStartsFromTheFirstBucket) {
    hashwalk_t w;
    hashwalkinit(t, &w);
    next(&w);
    hashremove(t, "k8");
    EXPECT_EQ("", next(&w));
    hashwalkinit(t, &w);
    EXPECT_EQ((std::vector<std::string>{"k29", "k36", "k9", "k10", "k11"}), drain(&w));
}

// Pop follows the same order as the walk: the first bucket holding entries, oldest entry first.
TEST_F(HashWalkTest, PopTakesTheOldestEntryOfTheFirstUsedBucket) {
    std::vector<std::string> popped;
    char buf[32];
    while (hashpopkey(t, buf, sizeof buf)) popped.push_back(buf);
    EXPECT_EQ((std::vector<std::string>{"k29", "k8", "k36", "k9", "k10", "k11"}), popped);
    EXPECT_EQ(0, t->nentries);
    EXPECT_EQ(nullptr, hashpop(t));
}

// usedbuckets counts buckets that were ever made, not those that still hold entries; collisions
// counts entries beyond the first in each bucket, so 2 + 1 + 0 = 3 for this fixture.
TEST_F(HashWalkTest, StatisticsCountUsedBucketsAndCollisions) {
    hashstats_t *s = hashstats(t);
    EXPECT_EQ(13, s->size);
    EXPECT_EQ(6, s->nentries);
    EXPECT_EQ(3, s->usedbuckets);
    EXPECT_EQ(3, s->collisions);  // two beyond the first in bucket 0, one in bucket 1
    EXPECT_EQ(0, s->nrehash);
    while (hashpop(t)) {
    }
    s = hashstats(t);
    EXPECT_EQ(3, s->usedbuckets);  // emptied buckets stay
    EXPECT_EQ(0, s->collisions);
}

// hashclear drops the entries but keeps the bucket allocations, so bucket 0 stays non-null and new
// installs work at once.
TEST_F(HashWalkTest, ClearKeepsTheBucketsAndTheTableUsable) {
    hashclear(t);
    EXPECT_EQ(0, t->nentries);
    EXPECT_EQ(nullptr, hashlookup(t, "k8"));
    hashwalk_t w;
    hashwalkinit(t, &w);
    EXPECT_EQ(nullptr, hashwalk(&w));
    EXPECT_NE(nullptr, t->buckets[0]);
    install("k8");
    EXPECT_EQ(&keys, hashlookup(t, "k8"));
    EXPECT_EQ(1, t->nentries);
}

// 200 installs grow 13 to 53 to 293, and a stable sort of the install order by bucket index must
// equal the walk, so every rehash relinks each bucket oldest first.
TEST(HashWalk, AfterGrowthEveryBucketStillKeepsInstallOrder) {
    hashtab_t *t = hashmake(0);
    std::vector<std::string> keys;
    std::vector<int> values(200);
    for (int i = 0; i < 200; i++) {
        // 7919 shares no factor with 1000, so i * 7919 % 1000 is distinct for i below 200 and
        // every key is new.
        keys.push_back("node" + std::to_string(i * 7919 % 1000) + ".cluster.example");
        hashinstall(t, keys.back().c_str(), &values[i]);
    }
    ASSERT_EQ(293, t->size);
    std::vector<std::string> expected = keys;
    std::stable_sort(expected.begin(), expected.end(), [&](const auto &a, const auto &b) {
        return hashindex(a.c_str(), t->size) < hashindex(b.c_str(), t->size);
    });
    hashwalk_t w;
    hashwalkinit(t, &w);
    std::vector<std::string> seen;
    char buf[64];
    while (hashwalkkey(&w, buf, sizeof buf)) seen.push_back(buf);
    EXPECT_EQ(expected, seen);
    hashdestroy(t);
}

// 2000 distinct keys grow the table to 2953. Removing every seventh index drops 286, leaving 1714,
// and reinstalling keys[0], keys[3] and so on adds 300 more (duplicates included), giving 2014.
// The peak of 2014 never reaches 0.9 * 2953, so the size stays put.
TEST(HashWalk, OrderOfAGrownThinnedAndRefilledTableIsUnchanged) {
    // Reports and status files list tables in walk order: this fingerprint
    // was taken from the table as it has always walked.
    hashtab_t *t = hashmake(0);
    std::vector<std::string> keys;
    int v = 0;
    for (int i = 0; i < 2000; i++) {
        keys.push_back("node" + std::to_string(i * 7919 % 2000) + ".cluster.example");
        hashinstall(t, keys.back().c_str(), &v);
    }
    for (int i = 0; i < 2000; i += 7) hashremove(t, keys[i].c_str());
    for (int i = 0; i < 300; i++) hashinstall(t, keys[i * 3].c_str(), &v);
    hashwalk_t w;
    hashwalkinit(t, &w);
    std::vector<std::string> seen;
    uint64_t fnv = 1469598103934665603u;
    char buf[64];
    while (hashwalkkey(&w, buf, sizeof buf)) {
        seen.push_back(buf);
        for (const char *c = buf; *c; c++)
            fnv = (fnv ^ static_cast<unsigned char>(*c)) * 1099511628211u;
        // A 0xff separator after each key keeps the key boundaries in the fingerprint, so "ab","c"
        // and "a","bc" hash differently.
        fnv = (fnv ^ 0xff) * 1099511628211u;
    }
    EXPECT_EQ(2953, t->size);
    ASSERT_EQ(2014u, seen.size());
    // node1569 appears twice because it was still present when it was installed again.
    EXPECT_EQ((std::vector<std::string>{"node1468.cluster.example", "node1569.cluster.example",
                                        "node151.cluster.example", "node1569.cluster.example"}),
              std::vector<std::string>(seen.begin(), seen.begin() + 4));
    EXPECT_EQ(0xc9199f13ebc6b62du, fnv);
    hashdestroy(t);
}

// hashpopkey copies at most len - 1 bytes plus a terminator: len 4 gives "abc" and len 1 gives "".
// len 0 or below leaves the buffer untouched, and a null buffer still pops and returns the value.
TEST(HashPopKey, CopiesTheKeyWithinTheGivenLength) {
    struct Case {
        int len;
        const char *copied;
    } cases[] = {{4, "abc"}, {7, "abcdef"},    {64, "abcdef"},
                 {1, ""},    {0, "untouched"}, {-1, "untouched"}};
    for (const Case &c : cases) {
        hashtab_t *t = hashmake(0);
        int v = 0;
        hashinstall(t, "abcdef", &v);
        char buf[64] = "untouched";
        EXPECT_EQ(&v, hashpopkey(t, buf, c.len)) << c.len;
        EXPECT_STREQ(c.copied, buf) << c.len;
        hashdestroy(t);
    }
    hashtab_t *t = hashmake(0);
    int v = 0;
    hashinstall(t, "abcdef", &v);
    EXPECT_EQ(&v, hashpopkey(t, nullptr, 10));
    hashdestroy(t);
}

// The counter is global because the release function gets only the value pointer and no context.
int freedValues = 0;
void countFree(void *p) {
    freedValues++;
    free(p);
}

// With a function, hashfree hands each of the 40 values to it. With null the counter stays 0, and
// any value the allocator was not given back is left for the leak checker to report.
TEST(HashFree, ReleasesValuesThroughTheFunctionOrTheAllocator) {
    for (bool withFunction : {true, false}) {
        hashtab_t *t = hashmake(0);
        for (int i = 0; i < 40; i++) hashinstall(t, keyOf(i).c_str(), malloc(8));
        freedValues = 0;
        hashfree(t, withFunction ? countFree : nullptr);  // the leak checker sees the rest
        EXPECT_EQ(withFunction ? 40 : 0, freedValues);
    }
    // Null tables are accepted by both hashfree and hashdestroy.
    hashfree(nullptr, countFree);
    hashdestroy(nullptr);
}

// hashdestroy releases the table and its key copies but not the values. Here each value is also
// the caller's key buffer, which works only because installed keys are copied.
TEST(HashFree, DestroyLeavesValuesToTheCaller) {
    hashtab_t *t = hashmake(0);
    std::vector<char *> values;
    for (int i = 0; i < 5; i++) {
        values.push_back(strdup(keyOf(i).c_str()));
        hashinstall(t, values.back(), values.back());
    }
    hashdestroy(t);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(keyOf(i), values[i]);
        free(values[i]);
    }
}
// A plain model of the table: per bucket, entries newest first, and whether
// the bucket was ever made. The table must match it after any mix of calls.
class HashModel {
  public:
    // The size comes from the same prime table, and every bucket starts unmade, matching hashmake.
    explicit HashModel(int request) : size_(hashprimesize(request)), buckets_(size_) {}

    void install(const std::string &key, int value) {
        // This mirrors the table's growth check, done before the insert; it grows only when a
        // larger prime exists.
        if (n_ >= 0.9 * size_ && hashprimesize(3 * size_) > size_) {
            move(hashprimesize(3 * size_));
            nrehash_++;
        }
        Bucket &b = buckets_[hashindex(key.c_str(), size_)];
        b.made = true;
        // Front is newest, so lookup and walk read from the back to get oldest first.
        b.entries.emplace_front(key, value);
        n_++;
    }
    // Old buckets are visited in order and each oldest first, with push_front into the new bucket,
    // so install order within every new bucket is kept, as AfterGrowth requires.
    void move(int size) {
        std::vector<Bucket> old = std::move(buckets_);
        size_ = size;
        buckets_.assign(size, Bucket{});
        for (Bucket &b : old) {
            for (auto it = b.entries.rbegin(); it != b.entries.rend(); ++it) {
                Bucket &to = buckets_[hashindex(it->first.c_str(), size_)];
                to.made = true;
                to.entries.push_front(*it);
            }
        }
    }
    // Scans oldest first, so with duplicates the first-installed value wins; -1 means absent.
    int lookup(const std::string &key) const {
        const auto &entries = buckets_[hashindex(key.c_str(), size_)].entries;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->first == key) return it->second;
        return -1;
    }
    // Scans newest first, so a duplicate key loses its latest entry, as in the table.
    int remove(const std::string &key) {
        auto &entries = buckets_[hashindex(key.c_str(), size_)].entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first != key) continue;
            int value = it->second;
            entries.erase(it);
            n_--;
            return value;
        }
        return -1;
    }
    // Takes the oldest entry of the first bucket holding entries; an empty model gives {"", -1},
    // the shape the random test builds for a null pop.
    std::pair<std::string, int> pop() {
        for (Bucket &b : buckets_) {
            if (b.entries.empty()) continue;
            auto e = b.entries.back();
            b.entries.pop_back();
            n_--;
            return e;
        }
        return {"", -1};
    }
    // The made flags survive clearing, because the table keeps its emptied buckets and still
    // counts them as used.
    void clear() {
        for (Bucket &b : buckets_) b.entries.clear();
        n_ = 0;
    }
    // Concatenates buckets in index order, each oldest first, which is the table's walk order.
    std::vector<std::pair<std::string, int>> walk() const {
        std::vector<std::pair<std::string, int>> out;
        for (const Bucket &b : buckets_)
            out.insert(out.end(), b.entries.rbegin(), b.entries.rend());
        return out;
    }
    hashstats_t stats() const {
        // The positional initializer follows the declared field order of hashstats_t.
        hashstats_t s{size_, n_, 0, 0, nrehash_};
        for (const Bucket &b : buckets_) {
            s.usedbuckets += b.made;
            if (b.entries.size() > 1) s.collisions += static_cast<int>(b.entries.size()) - 1;
        }
        return s;
    }

  private:
    // made is set the first time an entry lands in the bucket and is never reset, which tracks
    // usedbuckets.
    struct Bucket {
        bool made = false;
        std::deque<std::pair<std::string, int>> entries;
    };
    int size_;
    std::vector<Bucket> buckets_;
    int n_ = 0;
    int nrehash_ = 0;
};

// Every value installed by the random test points into values, so the pointer difference recovers
// the step that installed it.
std::vector<std::pair<std::string, int>> walkOf(hashtab_t *t, const std::vector<int> &values) {
    std::vector<std::pair<std::string, int>> out;
    hashwalk_t w;
    hashwalkinit(t, &w);
    char buf[128];
    while (void *v = hashwalkkey(&w, buf, sizeof buf))
        out.emplace_back(buf, static_cast<int>(static_cast<const int *>(v) - values.data()));
    return out;
}

TEST(HashModel, RandomCallsKeepOrderBucketsAndStatistics) {
    // Keys with bytes above 127 give hashes beyond 32 bits; a small pool makes
    // duplicates and removals of present keys common, a large one makes the
    // lookup index grow and remove from long runs of its slots. Keys of every
    // length up to 67 bytes cover each way the index hash reads a key's tail.
    struct Case {
        int request;
        int poolSize;
        int steps;
        int checkEvery;  // steps between full comparisons
    } cases[] = {{0, 400, 3000, 97}, {300, 400, 3000, 97}, {0, 5000, 6000, 997}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.request << " " << c.poolSize);
        std::vector<std::string> pool;
        // Prefixes cycle through two multibyte forms and "n". Every fifth key gets a long suffix,
        // padding of i % 41 x's varies the length, and for every seventh key substr drops up to
        // four leading bytes, which can split a multibyte prefix.
        for (int i = 0; i < c.poolSize; i++)
            pool.push_back(((i % 3 == 0   ? "\xc3\xa9"
                             : i % 3 == 1 ? "\xff\xfe"
                                          : "n") +
                            std::to_string(i) + (i % 5 == 0 ? ".cluster.example.com" : "") +
                            std::string(i % 41, 'x'))
                               .substr(i % 7 == 0 ? (i / 7) % 5 : 0));
        // The empty key is included, so it is hashed, installed and removed like any other.
        pool.push_back("");
        std::vector<int> values(c.steps);
        // A fixed seed makes any failing step reproducible by its number.
        std::mt19937 rng(2026);
        hashtab_t *t = hashmake(c.request);
        HashModel model(c.request);
        for (int step = 0; step < c.steps; step++) {
            const std::string &key = pool[rng() % pool.size()];
            // Roughly 60% install, 25% remove, 5% pop, 1% clear or rehash, and the remaining 9%
            // only run the lookup below.
            unsigned op = rng() % 100;
            auto valueOf = [&](void *v) {
                return v ? static_cast<int>(static_cast<int *>(v) - values.data()) : -1;
            };
            if (op < 60) {
                // Each step installs its own slot, so the model's value is the step number.
                hashinstall(t, key.c_str(), &values[step]);
                model.install(key, step);
            } else if (op < 85) {
                ASSERT_EQ(model.remove(key), valueOf(hashremove(t, key.c_str()))) << step;
            } else if (op < 90) {
                char buf[128] = "";
                int value = valueOf(hashpopkey(t, buf, sizeof buf));
                // A null pop leaves buf as "", and the pair built here then matches the model's
                // empty result.
                ASSERT_EQ(model.pop(), std::make_pair(std::string(value < 0 ? "" : buf), value))
                    << step;
            } else if (op < 91 && step % 2 == 0) {
                hashclear(t);
                model.clear();
            } else if (op < 91) {
                // rehash to size + 1 moves to the next listed prime, and the model reads t->size
                // afterwards so both use the same new size.
                rehash(t, t->size + 1);
                model.move(t->size);
            }
            ASSERT_EQ(model.lookup(key), valueOf(hashlookup(t, key.c_str()))) << step;
            if (step % c.checkEvery == 0 || step == c.steps - 1) {
                ASSERT_EQ(model.walk(), walkOf(t, values)) << step;
                for (const std::string &k : pool) {
                    ASSERT_EQ(model.lookup(k), valueOf(hashlookup(t, k.c_str()))) << step << k;
                    // No pool key contains '?', so each of these lookups must miss.
                    ASSERT_EQ(nullptr, hashlookup(t, (k + "?").c_str())) << step << k;
                }
                hashstats_t want = model.stats(), got = *hashstats(t);
                ASSERT_EQ(
                    std::tie(want.size, want.nentries, want.usedbuckets, want.collisions,
                             want.nrehash),
                    std::tie(got.size, got.nentries, got.usedbuckets, got.collisions, got.nrehash))
                    << step;
            }
        }
        hashdestroy(t);
    }
}
}  // namespace
