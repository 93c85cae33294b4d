// String-keyed chained hash table of the kernel runtime. Keys are copied in;
// values are the caller's pointers. Sizes come from a fixed table of primes;
// an installation that finds 0.9 entries per bucket or more first triples the
// size (to the next listed prime). Within a bucket the newest entry stands at
// the front. Walks visit buckets in order and, within a bucket, the oldest
// entry first. Not locked: one thread uses a table at a time.
#pragma once

#include <cstdint>

#include "shared/rt/list.h"

// An entry is an element of its bucket list: it begins with the list links.
struct hashent_t {
    list_ *forw;
    list_ *back;
    char *key;             // the table's own copy
    void *value;           // the caller's pointer
    unsigned long serial;  // tells a reused entry address from the entry a walk left off at
    uint64_t hash;         // the key's hash before the modulo: hashindex(key, n) == hash % n
};

struct hashheads_t;

// A slot of the lookup index: a key's oldest entry and the key's index hash.
struct hashslot_t {
    uint64_t hash;
    hashent_t *entry;  // null while the slot is free
};

struct hashtab_t {
    int size;  // number of buckets, always one of the listed primes
    int nentries;
    int nrehash;               // how many times the table has grown
    list_ **buckets;           // `size` bucket lists named "ulist", each made on first use
    unsigned long nextSerial;  // serial of the next entry
    unsigned long layout;      // changes whenever the bucket array is replaced
    hashheads_t *heads;        // the blocks the bucket lists are carved from
    // Lookup index beside the buckets: one slot per distinct key, pointing at
    // its oldest entry, open addressing by a hash that reads the key a word
    // at a time. The bucket hash reads it a byte at a time, and that many
    // steps per key leave a lookup little room to overlap its memory misses
    // with the next one's. The buckets alone decide walks and bucket numbers.
    hashslot_t *slots;
    unsigned long slotMask;  // number of slots - 1, a power of two - 1
    unsigned long nkeys;     // slots in use
};

// A walk cursor, owned by the caller.
struct hashwalk_t {
    int bucket;  // the bucket being walked
    list_ *cur;  // next entry to hand out in that bucket, its header when used up, or null
    hashtab_t *table;
    unsigned long serial;  // serial of `cur` when it is an entry
    unsigned long layout;  // the table's layout when `cur` was set
};

struct hashstats_t {
    int size;
    int nentries;
    int collisions;   // entries beyond the first in each bucket, summed
    int usedbuckets;  // buckets that exist
    int nrehash;
};

// A new table of hashprimesize(n) buckets, all absent; stops the process when
// memory runs out.
hashtab_t *hashmake(int n);
// The first listed prime not below `n`; 2147483647 above them all.
int hashprimesize(int n);
int hashindex(const char *key, int size);
// Value of the oldest entry with that key, or null.
void *hashlookup(hashtab_t *t, const char *key);
// Adds an entry without looking for one of the same key; returns `value`.
void *hashinstall(hashtab_t *t, const char *key, void *value);
// Removes the newest entry of that key and returns its value; null when none.
void *hashremove(hashtab_t *t, const char *key);
// Moves every entry into a new array of hashprimesize(n) buckets.
void rehash(hashtab_t *t, int n);
// Frees every value through `fn` (free when null) and the whole table.
void hashfree(hashtab_t *t, void (*fn)(void *));
// Frees the table; values are left to the caller.
void hashdestroy(hashtab_t *t);
// Removes every entry; values are left to the caller, buckets stay.
void hashclear(hashtab_t *t);
// Removes the oldest entry of the first non-empty bucket and returns its
// value, copying its key into `buf` (terminated within `len` bytes) when
// given; null when the table is empty.
void *hashpopkey(hashtab_t *t, char *buf, int len);
void *hashpop(hashtab_t *t);

void hashwalkinit(hashtab_t *t, hashwalk_t *w);
void hashwalkend(hashwalk_t *w);
// Next value of the walk, null at the end.
void *hashwalk(hashwalk_t *w);
void *hashwalkkey(hashwalk_t *w, char *buf, int len);
// With `resume` nonzero, a walk kept across changes of the table answers null
// once the entry it would hand out next is gone (or the table has grown); the
// caller then starts a new walk.
void *hashwalkresume(hashwalk_t *w, char *buf, int len, int resume);

// Statistics of `t`, valid until the next call.
hashstats_t *hashstats(hashtab_t *t);
