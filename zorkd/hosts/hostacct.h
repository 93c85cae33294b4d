// Host accounts: one host's slots in a resource group or in an allocation,
// and the slot accounting the scheduler uses to take and give back slots.
#pragma once

#include "shared/rt/hash.h"
#include "zorkd/frame/records.h"

struct HostRecord;
struct HostGroup;


// One shared-resource booking on an account; the name lives in the same block,
// so one free releases it.
struct RusageBooking {
    char *name;
    long long amount;
};

inline constexpr const char *LOST_AND_FOUND = "LOST_AND_FOUND";

// A host's slot count is cut to this, whatever configured or computed it, so
// the totals of a group of a hundred thousand hosts still fit an int.
inline constexpr int HOST_SLOTS_MAX = 10000;
// v cut to HOST_SLOTS_MAX, with a warning naming the host when it is cut.
int boundHostSlots(int v, const char *host);

// A new zero-filled host account with an empty allocs queue.
HostAcct *makehostacct();
// The account of that host in the table: exact name first, else the first
// whose name is the same host.
HostAcct *findHostAcct(const char *name, hashtab_t *table);
// Installs an entry in a table that findHostAcct searches, keeping its index
// current; a table's index is dropped before the table is freed.
void installHostAcct(hashtab_t *table, const char *name, HostAcct *acct);
void forgetHostAcctIndex(const hashtab_t *table);
// Creates the host's account in the group, sized by its configured entry,
// the group's formula, the group's count or the host's CPUs; null on failure.
HostAcct *addHostAcct2Group(HostGroup *group, HostRecord *host);
// Recomputes the group's totals; adds {all, free} to totals when given.
void updHostGroupSlots(HostGroup *group, int *totals);
void updAllHostGroupSlots();
// Takes up to n slots of the given type from a group account; the number taken.
int eatNslots(HostGroup *group, HostAcct *acct, int n, int slotType, Allocation *alloc);
// Gives n slots (b of them affinity) of an allocation's account back to its
// group; the group's account.
HostAcct *feedHostGroup(HostAcct *allocAcct, int n, int b, int flags, Allocation *alloc);
// Books n slots' worth of the allocation's shared-resource use (n may be negative).
void upResOnHost(HostAcct *acct, Allocation *alloc, int n);
// n limited by the shared resources the allocation asks for on the host.
int getSlotsByRes(Allocation *alloc, HostAcct *acct, int n);
// Follows a CPU count change in one-per-CPU accounts.
void updHostAcctsInGroups(HostRecord *host, HostRecord *fresh);
// Re-evaluates slot formulas after the host's attributes changed.
void updHostAcctsSlotsByExpr(HostRecord *host);

// Moves between a group's free and busy sets, keeping list and table together.
void hacctToBusy(HostGroup *group, HostAcct *acct);
void hacctToFree(HostGroup *group, HostAcct *acct);
// The account's host name (its host's, or its own name).
const char *hacctName(const HostAcct *acct);
bool isLostAndFound(const HostGroup *group);
// An exclusive policy tree hands out whole hosts, so shared-resource use
// neither limits nor books on its group's accounts.
bool groupExclusive(const HostGroup *group);
