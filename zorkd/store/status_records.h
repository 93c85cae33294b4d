// What the status files hold for the layers above the store: the records of
// the allocations, the clients and the policy trees are theirs, the files
// the store's. zorkd/main hands these writers down with each commit,
// compaction and first snapshot, so the store never calls upward.
#pragma once

struct ConsumerTree;
struct lexer_t;

struct StatusRecords {
    // The allocation-id counter, kept in the allocation file's header so that
    // ids go on after a restart.
    int lastAllocationId = 0;
    // Every allocation's record in snapshot order; one allocation's record by
    // id (0 written, -1 no such allocation, else a kernel error number); the
    // ids of those the snapshot writes, in its order.
    int (*writeAllocations)(lexer_t *lx) = nullptr;
    int (*writeOneAllocation)(lexer_t *lx, const char *id) = nullptr;
    void (*eachAllocationId)(void (*fn)(const char *id)) = nullptr;
    // One client's record by name (the same results), and every client's name
    // in file order.
    int (*writeOneClient)(lexer_t *lx, const char *name) = nullptr;
    void (*eachClientName)(void (*fn)(const char *name)) = nullptr;
    // The policy trees in file order (chained by `next`), and one tree's
    // consumer records.
    ConsumerTree *trees = nullptr;
    int (*writeConsumerRecords)(lexer_t *lx, ConsumerTree *tree) = nullptr;
};
