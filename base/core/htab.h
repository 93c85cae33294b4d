// The base library's string-keyed hash table: chained buckets of prime
// count, newest entry first in each chain, growth by doubling once the load
// reaches 1.5 entries per bucket. Several outputs follow its walk order, so
// the hash, the sizes and the growth rule must not change.
#pragma once

// Chain links; a bucket is a circular list head whose empty form points at itself.
struct hLinks {
    hLinks *back;
    hLinks *forw;
};

struct hEnt {
    hLinks links;  // first, so that a chain link is the entry itself
    void *value;   // the caller's; null when the entry is created
    char *key;     // private copy
};

struct hTab {
    hLinks *buckets;  // null before initialisation and after freeing or clearing
    int count;
    int size;
};

struct hWalk {
    hTab *table;
    int nextBucket;
    hLinks *nextEntry;  // follower of the entry last returned, or its chain head
    hLinks *currentHead;
};

void h_initTab(hTab *tab, int requestedSize);

hEnt *h_addEnt_(hTab *tab, const char *key, int *isNew);
hEnt *h_addEntChain_(hTab *tab, const char *key, int *isNew);
hEnt *h_getEnt_(hTab *tab, const char *key);

void h_delEnt_(hTab *tab, hEnt *ent);
void h_unlinkEnt_(hTab *tab, hEnt *ent);
void h_removeEnt_(hTab *tab, hEnt *ent);

void h_freeTab_(hTab *tab, void (*freeValue)(void *));
void h_destroyTab_(hTab *tab);
void h_clearTab_(hTab *tab);
int h_isEmptyTab_(hTab *tab);

hEnt *h_firstEnt_(hTab *tab, hWalk *walk);
hEnt *h_nextEnt_(hWalk *walk);

void h_copyTab_(hTab **dest, hTab *src, void *(*dupValue)(void *));
