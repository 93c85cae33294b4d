// Least bodies: the snapshots and recovery of allocations, consumer trees and
// metadata write and read nothing yet.
#include "zorkd/store/store.h"

#include <cstdlib>
#include <cstring>

hashtab_t *metadataTab = nullptr;

void allocation_snapshot() {}

void consumertree_snapshot(ConsumerTree *) {}

int splitMetadata(const char *key, char **first, char **second) {
    const char *mark = key ? strrchr(key, '#') : nullptr;
    if (!mark) return -1;
    *first = strndup(key, static_cast<size_t>(mark - key));
    *second = strdup(mark + 1);
    return 0;
}

void write_metadata() {}

int cns_recover() {
    return 0;
}

int allocation_recover() {
    return 0;
}

int metadata_recover() {
    return 0;
}
