#include "shared/rt/hash.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/rt/zor_assert.h"

namespace {
// Table sizes. The bucket numbers of existing keys, and so the walk order that
// later outputs follow, depend on these exact values.
// clang-format off
constexpr int kPrimes[] = {
    13,     31,     53,     101,    293,    691,     941,     1427,    2153,    2953,
    3769,   4637,   5483,   6337,   7237,   8167,    9239,    10313,   11383,   12451,
    13513,  14591,  15647,  16729,  17783,  18859,   19927,   21001,   22063,   23131,
    24197,  25301,  26339,  27407,  28477,  29537,   30631,   31687,   32749,   33811,
    34883,  35951,  37019,  38113,  39157,  40231,   41299,   42359,   43427,   44497,
    45569,  46633,  47701,  48779,  49843,  50909,   51977,   53047,   54121,   55201,
    56249,  57329,  58391,  59467,  60527,  61603,   62683,   63737,   64811,   65867,
    66943,  68023,  69073,  70139,  71209,  72277,   73351,   74413,   75503,   76561,
    77621,  78691,  79757,  80831,  81899,  82963,   84047,   85103,   86171,   87251,
    88321,  89381,  90469,  91513,  92581,  93683,   94723,   95783,   96851,   98081,
    99223,  111697, 123377, 135193, 147011, 158909,  171077,  183119,  195197,  200003,
    312371, 453659, 532159, 652261, 773393, 868531,  978727,  1000003, 1556003, 2000003,
    4000093, 8000099, 16000097, 1437356741, 2147483647,
};
// clang-format on
static_assert(sizeof kPrimes / sizeof kPrimes[0] == 125);

constexpr const char *kBucketName = "ulist";

hashent_t *entryOf(list_ *p) {
    return reinterpret_cast<hashent_t *>(p);
}
list_ *linkOf(hashent_t *e) {
    return reinterpret_cast<list_ *>(e);
}

list_ *bucketOf(hashtab_t *t, const char *key) {
    return t->buckets[hashindex(key, t->size)];
}

void copyKey(const char *key, char *buf, int len) {
    if (buf && len > 0) snprintf(buf, len, "%s", key);
}

// The key copy is part of the entry's block.
void freeEntry(hashent_t *e) {
    free(e);
}

list_ **newBucketArray(int size) {
    auto **buckets = static_cast<list_ **>(calloc(size, sizeof(list_ *)));
    ZOR_ASSERT(buckets != nullptr);
    return buckets;
}

// Frees every entry (and its value through `fn` when `freeValues`), every
// bucket and the array.
void freeBuckets(hashtab_t *t, bool freeValues, void (*fn)(void *)) {
    for (int i = 0; i < t->size; i++) {
        list_ *b = t->buckets[i];
        if (!b) continue;
        while (list_ *p = static_cast<list_ *>(listpop(b))) {
            hashent_t *e = entryOf(p);
            if (freeValues) {
                if (fn)
                    fn(e->value);
                else
                    free(e->value);
            }
            freeEntry(e);
        }
        listfree(b, nullptr);
    }
    free(t->buckets);
    t->buckets = nullptr;
}

// Growth: three times the size, to the next listed prime. A table already at
// the largest prime stays as it is.
void growForInstall(hashtab_t *t) {
    if (static_cast<double>(t->nentries) < 0.9 * static_cast<double>(t->size)) return;
    long long wanted = 3LL * t->size;
    int request = wanted > INT_MAX ? INT_MAX : static_cast<int>(wanted);
    if (hashprimesize(request) <= t->size) return;
    rehash(t, request);
    t->nrehash++;
}
}  // namespace

int hashprimesize(int n) {
    for (int prime : kPrimes) {
        if (prime >= n) return prime;
    }
    return kPrimes[sizeof kPrimes / sizeof kPrimes[0] - 1];
}

hashtab_t *hashmake(int n) {
    auto *t = static_cast<hashtab_t *>(calloc(1, sizeof(hashtab_t)));
    ZOR_ASSERT(t != nullptr);
    t->size = hashprimesize(n);
    t->buckets = newBucketArray(t->size);
    return t;
}

int hashindex(const char *key, int size) {
    // Bytes count as signed, and the bits above 31 stay until they are shifted
    // out, so that every key lands where it always has.
    uint64_t h = 0;
    for (const char *c = key; *c; c++) {
        h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*c)));
        uint64_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return static_cast<int>(h % static_cast<uint64_t>(size));
}

void *hashlookup(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    list_ *b = bucketOf(t, key);
    if (!b) return nullptr;
    for (list_ *p = b->back; p != b; p = p->back) {
        if (strcmp(entryOf(p)->key, key) == 0) return entryOf(p)->value;
    }
    return nullptr;
}

void *hashinstall(hashtab_t *t, const char *key, void *value) {
    ZOR_ASSERT(t != nullptr);
    ZOR_ASSERT(key != nullptr);
    growForInstall(t);
    int index = hashindex(key, t->size);
    // The key copy lives in the entry's own block: one allocation, and one
    // cache miss less per comparison.
    size_t keyBytes = strlen(key) + 1;
    auto *e = static_cast<hashent_t *>(malloc(sizeof(hashent_t) + keyBytes));
    ZOR_ASSERT(e != nullptr);
    e->key = reinterpret_cast<char *>(e + 1);
    memcpy(e->key, key, keyBytes);
    e->value = value;
    e->serial = ++t->nextSerial;
    if (!t->buckets[index]) t->buckets[index] = listmake(kBucketName);
    t->nentries++;
    listprepend(t->buckets[index], linkOf(e));
    return value;
}

void *hashremove(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    list_ *b = bucketOf(t, key);
    if (!b) return nullptr;
    for (list_ *p = b->forw; p != b; p = p->forw) {
        hashent_t *e = entryOf(p);
        if (strcmp(e->key, key) == 0) {
            listremove(b, p);
            void *value = e->value;
            freeEntry(e);
            t->nentries--;
            return value;
        }
    }
    return nullptr;
}

void rehash(hashtab_t *t, int n) {
    if (!t) return;
    int size = hashprimesize(n);
    list_ **buckets = newBucketArray(size);
    // Entries move oldest first to the front of their new bucket, so every
    // bucket keeps its oldest entry at the back.
    for (int i = 0; i < t->size; i++) {
        list_ *old = t->buckets[i];
        if (!old) continue;
        while (list_ *p = static_cast<list_ *>(listpop(old))) {
            int index = hashindex(entryOf(p)->key, size);
            if (!buckets[index]) buckets[index] = listmake(kBucketName);
            listprepend(buckets[index], p);
        }
        listfree(old, nullptr);
    }
    free(t->buckets);
    t->buckets = buckets;
    t->size = size;
    t->layout++;
}

void hashfree(hashtab_t *t, void (*fn)(void *)) {
    if (!t) return;
    freeBuckets(t, true, fn);
    free(t);
}

void hashdestroy(hashtab_t *t) {
    if (!t) return;
    freeBuckets(t, false, nullptr);
    free(t);
}

void hashclear(hashtab_t *t) {
    if (!t) return;
    for (int i = 0; i < t->size; i++) {
        list_ *b = t->buckets[i];
        if (!b) continue;
        while (list_ *p = static_cast<list_ *>(listpop(b))) freeEntry(entryOf(p));
    }
    t->nentries = 0;
}

void *hashpopkey(hashtab_t *t, char *buf, int len) {
    if (!t) return nullptr;
    for (int i = 0; i < t->size; i++) {
        list_ *b = t->buckets[i];
        if (!b || b->num == 0) continue;
        hashent_t *e = entryOf(static_cast<list_ *>(listpop(b)));
        copyKey(e->key, buf, len);
        void *value = e->value;
        freeEntry(e);
        t->nentries--;
        return value;
    }
    return nullptr;
}

void *hashpop(hashtab_t *t) {
    return hashpopkey(t, nullptr, 0);
}

void hashwalkinit(hashtab_t *t, hashwalk_t *w) {
    *w = hashwalk_t{};
    w->table = t;
    if (t) w->layout = t->layout;
}

void hashwalkend(hashwalk_t *w) {
    *w = hashwalk_t{};
}

void *hashwalk(hashwalk_t *w) {
    return hashwalkresume(w, nullptr, 0, 0);
}

void *hashwalkkey(hashwalk_t *w, char *buf, int len) {
    return hashwalkresume(w, buf, len, 0);
}

namespace {
// Whether the position a kept cursor left off at still exists: the bucket's
// header, or the very entry it pointed at (not a new one at a reused address).
bool cursorStillValid(const hashwalk_t *w) {
    hashtab_t *t = w->table;
    if (w->layout != t->layout) return false;
    list_ *b = t->buckets[w->bucket];
    if (!b) return false;
    if (w->cur == b) return true;
    for (list_ *p = b->forw; p != b; p = p->forw) {
        if (p == w->cur) return entryOf(p)->serial == w->serial;
    }
    return false;
}
}  // namespace

void *hashwalkresume(hashwalk_t *w, char *buf, int len, int resume) {
    hashtab_t *t = w->table;
    if (!t) return nullptr;
    if (resume && w->cur && w->bucket < t->size && !cursorStillValid(w)) return nullptr;

    list_ *b = nullptr;
    while (w->bucket < t->size) {
        b = t->buckets[w->bucket];
        if (!b || b->num == 0 || w->cur == b) {
            w->bucket++;
            w->cur = nullptr;
            continue;
        }
        if (!w->cur) w->cur = b->back;  // the oldest entry
        break;
    }
    if (w->bucket >= t->size) return nullptr;

    hashent_t *e = entryOf(w->cur);
    w->cur = w->cur->back;  // the next newer entry, or the header
    w->serial = w->cur != b ? entryOf(w->cur)->serial : 0;
    w->layout = t->layout;
    copyKey(e->key, buf, len);
    return e->value;
}

hashstats_t *hashstats(hashtab_t *t) {
    static hashstats_t stats;
    stats = hashstats_t{};
    if (!t) return &stats;
    stats.size = t->size;
    stats.nentries = t->nentries;
    stats.nrehash = t->nrehash;
    for (int i = 0; i < t->size; i++) {
        list_ *b = t->buckets[i];
        if (!b) continue;
        stats.usedbuckets++;
        if (b->num > 1) stats.collisions += b->num - 1;
    }
    return &stats;
}
