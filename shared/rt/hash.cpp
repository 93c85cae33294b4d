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

uint64_t load64(const char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint64_t load32(const char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Both halves of the 128-bit product, folded: every input bit reaches the
// low bits that pick a slot.
inline uint64_t fold(uint64_t a, uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Hash of the lookup index: 16 bytes per step, the last 1 to 16 bytes read
// as two words that may overlap.
inline uint64_t indexHash(const char *key, size_t len) {
    constexpr uint64_t kSeed = 0x9e3779b97f4a7c15u, kOdd = 0xbf58476d1ce4e5b9u,
                       kLast = 0x94d049bb133111ebu;
    uint64_t h = kSeed ^ len;
    const char *p = key;
    size_t n = len;
    for (; n > 16; p += 16, n -= 16) h = fold(load64(p) ^ kOdd, load64(p + 8) ^ h);
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = uint64_t{static_cast<unsigned char>(p[0])} << 16 |
            uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
            static_cast<unsigned char>(p[n - 1]);
    }
    return fold(a ^ kOdd, b ^ h ^ kLast);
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

// The bucket array of one size and the blocks of its lists.
struct Arrays {
    list_ **buckets;
    hashheads_t *heads;
};

// Large arrays are mapped on their own and asked for huge pages: a lookup
// lands anywhere in them, and small pages would cost a page-table walk each.
constexpr size_t kMappedArray = size_t{4} << 20;

void *newArray(size_t bytes) {
    if (bytes < kMappedArray) return calloc(1, bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void freeArray(void *p, size_t bytes) {
    if (!p) return;
    if (bytes < kMappedArray)
        free(p);
    else
        munmap(p, bytes);
}

size_t bucketBytes(int size) {
    return sizeof(list_ *) * static_cast<size_t>(size);
}

Arrays newArrays(int size) {
    Arrays a{static_cast<list_ **>(newArray(bucketBytes(size))), nullptr};
    ZOR_ASSERT(a.buckets != nullptr);
    return a;
}

void freeArrays(hashtab_t *t) {
    freeArray(t->buckets, bucketBytes(t->size));
    freeHeads(t->heads);
    t->buckets = nullptr;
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
}

// Unlinks `e` from bucket `index`.
void dropEntry(hashtab_t *t, int index, hashent_t *e) {
    list_ *p = linkOf(e);
    p->back->forw = p->forw;
    p->forw->back = p->back;
    t->buckets[index]->num--;
}

// The lookup index. At most half its slots are used, so a probe meets a free
// slot soon.
constexpr unsigned long kFirstSlots = 16;
constexpr unsigned long kMostFirstSlots = 1ul << 21;

size_t slotBytes(unsigned long nslots) {
    return sizeof(hashslot_t) * nslots;
}

void newSlots(hashtab_t *t, unsigned long nslots) {
    t->slots = static_cast<hashslot_t *>(newArray(slotBytes(nslots)));
    ZOR_ASSERT(t->slots != nullptr);
    t->slotMask = nslots - 1;
}

void freeSlots(hashtab_t *t) {
    freeArray(t->slots, slotBytes(t->slotMask + 1));
    t->slots = nullptr;
}

// The slot that holds `key`, else the free slot where it would go.
inline hashslot_t *findSlot(const hashtab_t *t, const char *key, uint64_t hash) {
    for (unsigned long i = hash & t->slotMask;; i = (i + 1) & t->slotMask) {
        hashslot_t *s = &t->slots[i];
        if (!s->entry || (s->hash == hash && strcmp(s->entry->key, key) == 0)) return s;
    }
}

void growSlots(hashtab_t *t) {
    if (2 * (t->nkeys + 1) <= t->slotMask + 1) return;
    hashslot_t *old = t->slots;
    unsigned long oldCount = t->slotMask + 1;
    newSlots(t, 2 * oldCount);
    for (unsigned long i = 0; i < oldCount; i++) {
        if (!old[i].entry) continue;
        unsigned long j = old[i].hash & t->slotMask;
        while (t->slots[j].entry) j = (j + 1) & t->slotMask;
        t->slots[j] = old[i];
    }
    freeArray(old, slotBytes(oldCount));
}

// Indexes a new entry, of index hash `hash`, unless an older entry of its key
// is indexed already.
void indexEntry(hashtab_t *t, hashent_t *e, uint64_t hash) {
    hashslot_t *s = findSlot(t, e->key, hash);
    if (s->entry) return;
    *s = hashslot_t{hash, e};
    t->nkeys++;
}

// Frees slot `i`, moving later slots of its run back so that no probe stops
// short of them.
void eraseSlot(hashtab_t *t, unsigned long i) {
    const unsigned long mask = t->slotMask;
    for (unsigned long j = (i + 1) & mask; t->slots[j].entry; j = (j + 1) & mask) {
        unsigned long home = t->slots[j].hash & mask;
        if (((j - home) & mask) >= ((j - i) & mask)) {  // i lies on the way from home to j
            t->slots[i] = t->slots[j];
            i = j;
        }
    }
    t->slots[i] = hashslot_t{};
    t->nkeys--;
}

// The next newer entry of `e`'s key in bucket list `head`, or null.
hashent_t *newerTwin(list_ *head, hashent_t *e) {
    for (list_ *p = linkOf(e)->back; p != head; p = p->back) {
        hashent_t *n = entryOf(p);
        if (n->hash == e->hash && strcmp(n->key, e->key) == 0) return n;
    }
    return nullptr;
}

// Takes `e`, about to leave bucket list `head`, out of the index: its key's
// next newer entry takes its slot, or the slot is freed.
void unindexEntry(hashtab_t *t, list_ *head, hashent_t *e) {
    unsigned long i = indexHash(e->key, strlen(e->key)) & t->slotMask;
    while (t->slots[i].entry != e) {
        if (!t->slots[i].entry) return;  // an older entry of the key is indexed
        i = (i + 1) & t->slotMask;
    }
    if (hashent_t *n = newerTwin(head, e))
        t->slots[i].entry = n;
    else
        eraseSlot(t, i);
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
    freeSlots(t);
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
    t->buckets = newArrays(t->size).buckets;
    // Room for as many keys as the buckets take before they grow, up to a
    // limit: past it the index grows as keys come.
    unsigned long nslots = kFirstSlots;
    while (nslots < kMostFirstSlots && nslots < 2 * (static_cast<unsigned long>(t->size) / 10 * 9))
        nslots *= 2;
    newSlots(t, nslots);
    return t;
}

int hashindex(const char *key, int size) {
    uint64_t h = hashKey(key).hash;
    return size > 0 ? bucketNumber(h, size) : static_cast<int>(h % static_cast<uint64_t>(size));
}

void *hashlookup(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    // The index holds a key's oldest entry: a key installed twice is found in
    // its first entry.
    hashent_t *e = findSlot(t, key, indexHash(key, strlen(key)))->entry;
    return e ? e->value : nullptr;
}

void *hashinstall(hashtab_t *t, const char *key, void *value) {
    ZOR_ASSERT(t != nullptr);
    ZOR_ASSERT(key != nullptr);
    growForInstall(t);
    growSlots(t);
    KeyHash k = hashKey(key);
    int index = bucketNumber(k.hash, t->size);
    uint64_t slotHash = indexHash(key, k.len);
    // Both places are far apart in memory: let their loads overlap the
    // allocation.
    __builtin_prefetch(&t->buckets[index], 1);
    __builtin_prefetch(&t->slots[slotHash & t->slotMask], 1);
    // The key copy lives in the entry's own block: one allocation, and one
    // cache miss less per comparison.
    auto *e = static_cast<hashent_t *>(malloc(sizeof(hashent_t) + k.len + 1));
    ZOR_ASSERT(e != nullptr);
    e->key = reinterpret_cast<char *>(e + 1);
    memcpy(e->key, key, k.len + 1);
    e->value = value;
    e->serial = ++t->nextSerial;
    e->hash = k.hash;
    Arrays a{t->buckets, t->heads};
    addEntry(a, index, e);
    t->heads = a.heads;
    indexEntry(t, e, slotHash);
    t->nentries++;
    return value;
}

void *hashremove(hashtab_t *t, const char *key) {
    if (!t || !key) return nullptr;
    hashslot_t *s = findSlot(t, key, indexHash(key, strlen(key)));
    hashent_t *e = s->entry;
    if (!e) return nullptr;
    // Newest first: of a key installed twice, the later entry goes. All its
    // entries share a bucket, newer ones nearer the front.
    int index = bucketNumber(e->hash, t->size);
    list_ *head = t->buckets[index];
    for (hashent_t *n = newerTwin(head, e); n; n = newerTwin(head, n)) e = n;
    if (e == s->entry) eraseSlot(t, static_cast<unsigned long>(s - t->slots));
    dropEntry(t, index, e);
    void *value = e->value;
    freeEntry(e);
    t->nentries--;
    return value;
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
    }
    memset(static_cast<void *>(t->slots), 0, slotBytes(t->slotMask + 1));
    t->nkeys = 0;
    t->nentries = 0;
}

void *hashpopkey(hashtab_t *t, char *buf, int len) {
    if (!t) return nullptr;
    for (int i = 0; i < t->size; i++) {
        list_ *h = t->buckets[i];
        if (!h || h->back == h) continue;
        hashent_t *e = entryOf(h->back);  // the oldest
        unindexEntry(t, h, e);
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
