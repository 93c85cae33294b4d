// Allocation records: ids, release of a record, the return of hosts to their
// resource groups and the record of a grant.
#pragma once

#include "shared/libxdr/zor_records_alloc.h"
#include "zorkd/frame/records.h"

// The highest id; ids run 1 .. limit and wrap to 1.
extern int allocIdLimit;
// Allocations whose reclaim notice reached the client, by id.
extern hashtab_t *reclaimed;

// A new id text (the caller owns it), or null when every id is in use.
char *newAllocationId();
int getLastAllocationId();
void setLastAllocationId(int n);

// Releases the record and everything it owns back to the pools.
void freeAllocation(Allocation *alloc);
// Gives `slots` slots of one host back under the release flags; 0, or -1
// when the host is not one of the allocation's.
int getBackSomeAlloc(Allocation *alloc, const char *host, int slots, int flags);
// Gives the affinity slots of one host up; 0, or -1 for an unknown host.
int decreaseSomeAffinity(Allocation *alloc, const char *host, int slots);

// Release flags.
enum {
    REL_SHRINK = 0x1,
    REL_BLOCK = 0x2,
    REL_LOWER_MAX = 0x4,
    REL_SUBDEMANDS = 0x8,
    REL_KEEP_AFFINITY = 0x10,
    REL_AFFINITY = 0x20,
};
