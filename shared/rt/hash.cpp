#include "shared/rt/hash.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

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

// Every bucket header shares this name; headers never free it.
char kBucketName[] = "ulist";

hashent_t *entryOf(list_ *p) {
    return reinterpret_cast<hashent_t *>(p);
}
list_ *linkOf(hashent_t *e) {
    return reinterpret_cast<list_ *>(e);
}

struct KeyHash {
    uint64_t hash;  // before the modulo
    size_t len;
};

uint64_t signedByte(char c) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
}

// Hash and length of `key` in one pass. Each byte makes h = fold(h * 16 + c),
// where fold moves bits 28-31 down to 4-7 and clears them; bytes count as
// signed, and the bits above 31 stay until they are shifted out, so that every
// key lands where it always has. The loop keeps h unfolded and forms
// fold(h) * 16 directly, a shorter chain of dependent steps per byte.
inline KeyHash hashKey(const char *key) {
    if (!*key) return {0, 0};
    const char *c = key;
    uint64_t h = signedByte(*c);
#pragma GCC unroll 4
    for (c++; *c; c++)
        h = (((h << 4) & ~(uint64_t{0xF0000000} << 4)) ^ ((h >> 20) & 0xF00)) + signedByte(*c);
    uint64_t g = h & 0xF0000000u;
    return {(h & ~g) ^ (g >> 24), static_cast<size_t>(c - key)};
}

inline int bucketNumber(uint64_t hash, int size) {
    // Nearly every hash fits 32 bits, and that division is the cheaper one.
    if (hash <= UINT32_MAX)
        return static_cast<int>(static_cast<uint32_t>(hash) % static_cast<uint32_t>(size));
    return static_cast<int>(hash % static_cast<uint64_t>(size));
}
}  // namespace

// Bucket headers are carved from blocks that double in size up to a limit, so
// a small table stays small and a large one makes few allocations; they are
// all freed together when the bucket array is replaced or the table freed.
struct hashheads_t {
    hashheads_t *next;
    int capacity;
    int used;
    list_ *at(int i) { return reinterpret_cast<list_ *>(this + 1) + i; }  // they follow the block
};

namespace {
constexpr int kFirstHeads = 8;
constexpr int kMaxHeads = 4096;

// A new empty bucket list in `*blocks`.
list_ *newHead(hashheads_t **blocks) {
    hashheads_t *b = *blocks;
    if (!b || b->used == b->capacity) {
        int capacity = b ? std::min(2 * b->capacity, kMaxHeads) : kFirstHeads;
        auto *fresh = static_cast<hashheads_t *>(
            malloc(sizeof(hashheads_t) + sizeof(list_) * static_cast<size_t>(capacity)));
        ZOR_ASSERT(fresh != nullptr);
        *fresh = hashheads_t{b, capacity, 0};
        *blocks = b = fresh;
    }
    list_ *h = b->at(b->used++);
    h->forw = h;
    h->back = h;
    h->num = 0;
    h->name = kBucketName;
    return h;
}

void freeHeads(hashheads_t *blocks) {
    while (blocks) {
        hashheads_t *next = blocks->next;
        free(blocks);
        blocks = next;
    }
}

// The bucket arrays of one size: the lists and each list's oldest entry.
struct Arrays {
    list_ **buckets;
    hashent_t **oldest;
    hashheads_t *heads;
};

// Large arrays are mapped on their own and asked for huge pages: a lookup
// lands anywhere in them, and small pages would cost a page-table walk each.
constexpr size_t kMappedArray = size_t{4} << 20;

size_t arrayBytes(int size) {
    return sizeof(void *) * static_cast<size_t>(size);
}

void *newArray(int size) {
    size_t bytes = arrayBytes(size);
    if (bytes < kMappedArray) return calloc(1, bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void freeArray(void *p, int size) {
    if (!p) return;
    size_t bytes = arrayBytes(size);
    if (bytes < kMappedArray)
        free(p);
    else
        munmap(p, bytes);
}

Arrays newArrays(int size) {
    Arrays a{static_cast<list_ **>(newArray(size)), static_cast<hashent_t **>(newArray(size)),
             nullptr};
    ZOR_ASSERT(a.buckets != nullptr && a.oldest != nullptr);
    return a;
}

void freeArrays(hashtab_t *t) {
    freeArray(t->buckets, t->size);
    freeArray(t->oldest, t->size);
    freeHeads(t->heads);
    t->buckets = nullptr;
    t->oldest = nullptr;
    t->heads = nullptr;
}

// Puts `e` at the front of bucket `index`, making the bucket on first use.
void addEntry(Arrays &a, int index, hashent_t *e) {
    list_ *h = a.buckets[index];
    if (!h) h = a.buckets[index] = newHead(&a.heads);
    list_ *p = linkOf(e);
    p->forw = h->forw;
    p->back = h;
    h->forw->back = p;
    h->forw = p;
    h->num++;
    if (!a.oldest[index]) a.oldest[index] = e;
}

// Unlinks `e` from bucket `index`.
void dropEntry(hashtab_t *t, int index, hashent_t *e) {
    list_ *h = t->buckets[index];
    list_ *p = linkOf(e);
    if (t->oldest[index] == e) t->oldest[index] = p->back != h ? entryOf(p->back) : nullptr;
    p->back->forw = p->forw;
    p->forw->back = p->back;
    h->num--;
}

void copyKey(const char *key, char *buf, int len) {
    if (buf && len > 0) snprintf(buf, len, "%s", key);
}

// The key copy is part of the entry's block.
void freeEntry(hashent_t *e) {
    free(e);
}

// Frees every entry, oldest first within each bucket (and its value through
// `fn` when `freeValues`), the buckets and the arrays.
void freeAll(hashtab_t *t, bool freeValues, void (*fn)(void *)) {
    for (int i = 0; i < t->size; i++) {
        list_ *h = t->buckets[i];
        if (!h) continue;
        for (list_ *p = h->back; p != h;) {
            hashent_t *e = entryOf(p);
            p = p->back;
            if (freeValues) {
                if (fn)
                    fn(e->value);
                else
                    free(e->value);
            }
            freeEntry(e);
        }
    }
    freeArrays(t);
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
    Arrays a = newArrays(t->size);
    t->buckets = a.buckets;
    t->oldest = a.oldest;
    return t;
}

int hashindex(const char *key, int size) {
    uint64_t h = hashKey(key).hash;
    return size > 0 ? bucketNumber(h, size) : static_cast<int>(h % static_cast<uint64_t>(size));
}

void *hashlookup(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    uint64_t hash = hashKey(key).hash;
    int index = bucketNumber(hash, t->size);
    hashent_t *e = t->oldest[index];
    if (!e) return nullptr;
    // Oldest first: a key installed twice is found in its first entry.
    if (e->hash == hash && strcmp(e->key, key) == 0) return e->value;
    list_ *h = t->buckets[index];
    for (list_ *p = linkOf(e)->back; p != h; p = p->back) {
        e = entryOf(p);
        if (e->hash == hash && strcmp(e->key, key) == 0) return e->value;
    }
    return nullptr;
}

void *hashinstall(hashtab_t *t, const char *key, void *value) {
    ZOR_ASSERT(t != nullptr);
    ZOR_ASSERT(key != nullptr);
    growForInstall(t);
    KeyHash k = hashKey(key);
    // The key copy lives in the entry's own block: one allocation, and one
    // cache miss less per comparison.
    auto *e = static_cast<hashent_t *>(malloc(sizeof(hashent_t) + k.len + 1));
    ZOR_ASSERT(e != nullptr);
    e->key = reinterpret_cast<char *>(e + 1);
    memcpy(e->key, key, k.len + 1);
    e->value = value;
    e->serial = ++t->nextSerial;
    e->hash = k.hash;
    Arrays a{t->buckets, t->oldest, t->heads};
    addEntry(a, bucketNumber(k.hash, t->size), e);
    t->heads = a.heads;
    t->nentries++;
    return value;
}

void *hashremove(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    uint64_t hash = hashKey(key).hash;
    int index = bucketNumber(hash, t->size);
    list_ *h = t->buckets[index];
    if (!h) return nullptr;
    // Newest first: of a key installed twice, the later entry goes.
    for (list_ *p = h->forw; p != h; p = p->forw) {
        hashent_t *e = entryOf(p);
        if (e->hash == hash && strcmp(e->key, key) == 0) {
            dropEntry(t, index, e);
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
    Arrays a = newArrays(size);
    // Entries move oldest first to the front of their new bucket, so every
    // bucket keeps its oldest entry at the back. The stored hash spares
    // reading the keys again.
    for (int i = 0; i < t->size; i++) {
        list_ *old = t->buckets[i];
        if (!old) continue;
        for (list_ *p = old->back; p != old;) {
            hashent_t *e = entryOf(p);
            p = p->back;
            addEntry(a, bucketNumber(e->hash, size), e);
        }
    }
    freeArrays(t);
    t->buckets = a.buckets;
    t->oldest = a.oldest;
    t->heads = a.heads;
    t->size = size;
    t->layout++;
}

void hashfree(hashtab_t *t, void (*fn)(void *)) {
    if (!t) return;
    freeAll(t, true, fn);
    free(t);
}

void hashdestroy(hashtab_t *t) {
    if (!t) return;
    freeAll(t, false, nullptr);
    free(t);
}

void hashclear(hashtab_t *t) {
    if (!t) return;
    for (int i = 0; i < t->size; i++) {
        list_ *h = t->buckets[i];
        if (!h) continue;
        for (list_ *p = h->back; p != h;) {
            hashent_t *e = entryOf(p);
            p = p->back;
            freeEntry(e);
        }
        h->forw = h;
        h->back = h;
        h->num = 0;
        t->oldest[i] = nullptr;
    }
    t->nentries = 0;
}

void *hashpopkey(hashtab_t *t, char *buf, int len) {
    if (!t) return nullptr;
    for (int i = 0; i < t->size; i++) {
        hashent_t *e = t->oldest[i];
        if (!e) continue;
        dropEntry(t, i, e);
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
