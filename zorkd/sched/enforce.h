// Reclaim notices and their enforcement: slots recalled from allocations.
#pragma once

#include "zorkd/frame/records.h"

// Settles the recalls of the allocation on that host after n slots came back; 0.
int getBackRecalled(Allocation *alloc, HostAcct *acct, int n);
// After a partial release of a whole exclusive host, recalls the rest; 0.
int reclaimRemain4Exclusive(Allocation *alloc, const char *host);
