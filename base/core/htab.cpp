#include "base/core/htab.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Each row is the first prime at or above twice the one before, so growth
// always moves exactly one row down.
constexpr int kPrimes[] = {17,        37,        79,         163,       331,      673,
                           1361,      2729,      5471,       10949,     21911,    43853,
                           87719,     175447,    350899,     701819,    1403641,  2807303,
                           5614657,   11229331,  22458671,   44917381,  89834777, 179669557,
                           359339171, 718678369, 1437356741, 2147483647};
constexpr int kDefaultRequest = 16;

int primeAtLeast(long long request) {
    if (request <= 0) request = kDefaultRequest;
    for (int prime : kPrimes)
        if (prime >= request) return prime;
    return kPrimes[std::size(kPrimes) - 1];
}

// x mod d for any 32-bit x and d > 0, exactly, by multiplying with a
// reciprocal prepared once per key (Lemire's direct remainder). The hash
// takes one remainder per key byte; a division each made inserts ~40% slower.
struct Remainder {
    explicit Remainder(uint32_t d) : d(d), m(UINT64_MAX / d + 1) {}
    uint32_t of(uint32_t x) const {
        return static_cast<uint32_t>((static_cast<unsigned __int128>(m * x) * d) >> 64);
    }
    uint32_t d;
    uint64_t m;
};

// Bytes count as signed values and everything wraps at 32 bits.
unsigned hashKey(const char *key, int size) {
    const Remainder mod(static_cast<uint32_t>(size));
    uint32_t h = 0;
    for (const char *p = key; *p; ++p)
        h = mod.of(h * 128u +
                   static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p))));
    return h;
}

void emptyChain(hLinks *head) {
    head->back = head->forw = head;
}

void insertFront(hLinks *head, hLinks *link) {
    link->forw = head->forw;
    link->back = head;
    head->forw->back = link;
    head->forw = link;
}

void unlink(hLinks *link) {
    link->back->forw = link->forw;
    link->forw->back = link->back;
    link->back = link->forw = link;
}

hLinks *allocBuckets(int size) {
    auto *buckets = static_cast<hLinks *>(malloc(sizeof(hLinks) * static_cast<size_t>(size)));
    if (buckets)
        for (int i = 0; i < size; i++) emptyChain(&buckets[i]);
    return buckets;
}

hEnt *findInChain(hLinks *head, const char *key) {
    for (hLinks *l = head->forw; l != head; l = l->forw) {
        auto *ent = reinterpret_cast<hEnt *>(l);
        if (strcmp(ent->key, key) == 0) return ent;
    }
    return nullptr;
}

// Moves every entry to a table one row larger. When the larger array cannot
// be had the table simply stays at its size; adding still works.
void grow(hTab *tab) {
    if (tab->size >= kPrimes[std::size(kPrimes) - 1]) return;
    int newSize = primeAtLeast(2LL * tab->size);
    hLinks *newBuckets = allocBuckets(newSize);
    if (!newBuckets) return;

    hLinks *oldBuckets = tab->buckets;
    int oldSize = tab->size;
    tab->buckets = newBuckets;
    tab->size = newSize;
    tab->count = 0;
    for (int i = 0; i < oldSize; i++) {
        hLinks *head = &oldBuckets[i];
        while (head->forw != head) {
            hLinks *l = head->forw;
            unlink(l);
            auto *ent = reinterpret_cast<hEnt *>(l);
            insertFront(&tab->buckets[hashKey(ent->key, tab->size)], l);
            tab->count++;
        }
    }
    free(oldBuckets);
}

hEnt *addEntry(hTab *tab, const char *key, int *isNew, bool mayGrow) {
    if (!tab || !tab->buckets || !key) return nullptr;
    if (hEnt *ent = findInChain(&tab->buckets[hashKey(key, tab->size)], key)) {
        if (isNew) *isNew = 0;
        return ent;
    }
    // Allocated before any growth, so that a failure leaves the table as it was.
    auto *ent = static_cast<hEnt *>(malloc(sizeof(hEnt)));
    if (!ent) return nullptr;
    ent->key = strdup(key);
    if (!ent->key) {
        free(ent);
        return nullptr;
    }
    ent->value = nullptr;
    if (mayGrow && static_cast<double>(tab->count) >= 1.5 * static_cast<double>(tab->size))
        grow(tab);
    insertFront(&tab->buckets[hashKey(key, tab->size)], &ent->links);
    tab->count++;
    if (isNew) *isNew = 1;
    return ent;
}

void dropEntry(hTab *tab, hEnt *ent, bool freeValue) {
    unlink(&ent->links);
    free(ent->key);
    if (freeValue && ent->value) free(ent->value);
    free(ent);
    if (tab) tab->count--;
}

}  // namespace

void h_initTab(hTab *tab, int requestedSize) {
    if (!tab) return;
    int size = primeAtLeast(requestedSize);
    tab->count = 0;
    tab->buckets = allocBuckets(size);
    // Without buckets the table reads as empty and refuses additions.
    tab->size = tab->buckets ? size : 0;
}

hEnt *h_addEnt_(hTab *tab, const char *key, int *isNew) {
    return addEntry(tab, key, isNew, true);
}

hEnt *h_addEntChain_(hTab *tab, const char *key, int *isNew) {
    if (tab && tab->buckets && tab->size > 1) tab->size = 1;
    return addEntry(tab, key, isNew, false);
}

hEnt *h_getEnt_(hTab *tab, const char *key) {
    if (!tab || tab->count == 0 || !tab->buckets || !key) return nullptr;
    return findInChain(&tab->buckets[hashKey(key, tab->size)], key);
}

void h_delEnt_(hTab *tab, hEnt *ent) {
    if (ent) dropEntry(tab, ent, true);
}

void h_unlinkEnt_(hTab *tab, hEnt *ent) {
    if (ent) dropEntry(tab, ent, false);
}

void h_removeEnt_(hTab *tab, hEnt *ent) {
    h_unlinkEnt_(tab, ent);
}

void h_freeTab_(hTab *tab, void (*freeValue)(void *)) {
    if (!tab || !tab->buckets) return;
    hWalk walk;
    for (hEnt *ent = h_firstEnt_(tab, &walk); ent; ent = h_nextEnt_(&walk)) {
        unlink(&ent->links);
        free(ent->key);
        if (ent->value) {
            if (freeValue)
                freeValue(ent->value);
            else
                free(ent->value);
        }
        free(ent);
    }
    free(tab->buckets);
    tab->buckets = nullptr;
    tab->count = 0;
}

void h_destroyTab_(hTab *tab) {
    h_freeTab_(tab, nullptr);
}

void h_clearTab_(hTab *tab) {
    if (!tab) return;
    if (tab->buckets) {
        hWalk walk;
        for (hEnt *ent = h_firstEnt_(tab, &walk); ent; ent = h_nextEnt_(&walk)) {
            unlink(&ent->links);
            free(ent->key);
            free(ent);
        }
        free(tab->buckets);
    }
    tab->buckets = nullptr;
    tab->count = 0;
    tab->size = 0;
}

int h_isEmptyTab_(hTab *tab) {
    return !tab || tab->count == 0 ? 1 : 0;
}

hEnt *h_firstEnt_(hTab *tab, hWalk *walk) {
    if (!walk) return nullptr;
    walk->table = tab;
    walk->nextBucket = 0;
    walk->nextEntry = nullptr;
    walk->currentHead = nullptr;
    if (!tab || !tab->buckets || tab->count == 0) return nullptr;
    return h_nextEnt_(walk);
}

hEnt *h_nextEnt_(hWalk *walk) {
    if (!walk || !walk->table || !walk->table->buckets) return nullptr;
    hTab *tab = walk->table;
    hLinks *l = walk->nextEntry;
    if (!l || l == walk->currentHead) {
        l = nullptr;
        while (walk->nextBucket < tab->size) {
            hLinks *head = &tab->buckets[walk->nextBucket++];
            if (head->forw != head) {
                walk->currentHead = head;
                l = head->forw;
                break;
            }
        }
        if (!l) return nullptr;
    }
    // The follower is taken now so that the caller may drop this entry.
    walk->nextEntry = l->forw;
    return reinterpret_cast<hEnt *>(l);
}

void h_copyTab_(hTab **dest, hTab *src, void *(*dupValue)(void *)) {
    if (!dest || !src) return;
    if (!*dest) {
        auto *tab = static_cast<hTab *>(malloc(sizeof(hTab)));
        if (!tab) return;
        h_initTab(tab, 0);
        *dest = tab;
    }
    // Merging a table into itself would free every value it then copies.
    if (*dest == src) return;
    hWalk walk;
    for (hEnt *from = h_firstEnt_(src, &walk); from; from = h_nextEnt_(&walk)) {
        int isNew = 0;
        hEnt *to = h_addEnt_(*dest, from->key, &isNew);
        if (!to) continue;
        // A value shared with the source by an earlier copy is still the
        // source's: freeing it here would leave both tables dangling.
        if (!isNew && to->value && to->value != from->value) free(to->value);
        to->value = nullptr;
        to->value = dupValue ? dupValue(from->value) : from->value;
    }
}
