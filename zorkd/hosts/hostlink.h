// What the container manager and the rxm link use of the host table: the
// status bits and flag they read and write, the lookup by name and the one
// entry for changing a status bit.
#pragma once

#include "zorkd/hosts/hosttable.h"

// Host status bits of the rxm link.
enum : unsigned {
    CMH_LDM_UNAVAIL = 0x1,
    CMH_RXM_UNAVAIL = 0x2,
    CMH_RXM_HANGS = 0x4,
    CMH_AUTH_FAILED = 0x8000,
};
// Host flag: a full synchronisation with the host's rxm is owed.
enum : unsigned { CMH_SYNC_OWED = 0x2 };

// Exact lookup in hcb, else the first host of the same name by zor_samehost.
HostRecord *findHostByName(const char *name);
// Sets (clear 0) or clears (clear 1) one status bit and recomputes the state.
int setHostStatus(HostRecord *host, unsigned bit, int clear);
// The reactions to a change of a host's state or status bits.
void createHostEvent(HostRecord *host, int previousState, unsigned previousBits);
