// The checked allocator and the record pools of the kernel daemon.
//
// gcalloc never returns null: when memory runs out the daemon ends in order
// (cause 105). The four records that come and go fastest are kept in pools
// filled at start-up, refilled in fixed steps when empty and never shrunk;
// a taken record goes back with its put function. An optional profiler
// (TAV_MEM_PROFILE) counts allocations by size for the memory-status text.
#pragma once

#include <cstddef>

#include "zorkd/frame/records.h"

struct PoolStats {
    const char *name;
    int size;     // records made so far
    int get;      // records taken
    int realloc;  // refills
    int back;     // records returned
};

// Records made per refill of the client, allocation and accounting pools.
enum { POOL_STEP = 1024 };

void *gcalloc(size_t count, size_t size);
char *gstrdup(const char *text);

// Fills the four pools; called once after the host table is loaded.
void makeCaches();

HostAcct *getHAcct();
void putHAcct(HostAcct *acct);
HostAcct *dupHAcct(const HostAcct *acct);
void newchapter();

ClientControlBlock *getCcb();
void putCcb(ClientControlBlock *ccb);
Allocation *getAllocRec();
void putAllocRec(Allocation *rec);
AcctRec *getAcctRec();
void putAcctRec(AcctRec *rec);

// The statistics of the four pools, null-terminated, in their fixed order.
extern PoolStats *poolStats[5];

int mprofile();
void mrpfile(size_t bytes);
// The memory-status text: the profiler's histogram and the pool statistics,
// or "kernel memory profiler not enabled\n". One static buffer, overwritten
// by the next call.
const char *memProfileText();
