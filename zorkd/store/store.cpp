// Least bodies: the snapshots and recovery of clients, allocations, consumer
// trees and metadata, and the data stream, write and read nothing yet.
#include "zorkd/store/store.h"

int streamInit() {
    return 0;
}

void closeStream() {}

void allocation_datastream() {}

void allocation_snapshot() {}

void consumertree_snapshot(ConsumerTree *) {}

int client_recover() {
    return 0;
}

int cns_recover() {
    return 0;
}

int allocation_recover() {
    return 0;
}

int metadata_recover() {
    return 0;
}
