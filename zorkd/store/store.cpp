// Least bodies: nothing is written or locked yet.
#include "zorkd/store/store.h"

#include <cstdlib>
#include <cstring>

hashtab_t *metadataTab = nullptr;

int stat_init() {
    return 0;
}

int refreshlock() {
    return 0;
}

void unlinkLockFile() {}

int streamInit() {
    return 0;
}

void closeStream() {}

void allocation_datastream() {}

void allocation_snapshot() {}

void writeDataStream(int, Allocation *) {}

void consumertree_snapshot(ConsumerTree *) {}

int splitMetadata(const char *key, char **first, char **second) {
    const char *mark = key ? strrchr(key, '#') : nullptr;
    if (!mark) return -1;
    *first = strndup(key, static_cast<size_t>(mark - key));
    *second = strdup(mark + 1);
    return 0;
}

void write_metadata() {}

StatusKind clientStore{"client"};

int writeSnapshot(StatusKind &, const char *, const char *, const char *,
                  const std::function<int(lexer_t *)> &) {
    return 0;
}

int readStatusFile(const char *, const StatusReader &) {
    return 1;
}

int writeClientRecord(lexer_t *, const ClientStatusRecord *) {
    return 0;
}

int readClientRecord(lexer_t *, ClientStatusRecord *) {
    return 1;
}

void freeClientRecord(ClientStatusRecord *rec) {
    free(rec->name);
    free(rec->description);
    free(rec->user);
    *rec = ClientStatusRecord{};
}
