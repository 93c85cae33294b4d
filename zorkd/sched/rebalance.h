// Rebalance of a policy tree: slots held beyond a consumer's ownership, share
// limit, borrow limit or lending are recalled from its allocations, use moves
// between the own and share baskets, and hosts stranded in LOST_AND_FOUND are
// reclaimed once. The recalls wait in each allocation's reclaiming records
// until the pass's notice phase sends them.
#pragma once

#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"

int rebalance(ConsumerTree *tree);
int rebalancelent(ConsumerNode *leaf);
int rebalanceshare(ConsumerTree *tree);
// Moves n slots of the node's allocations' use from share to own (direction
// 1) or from own to share (2).
void updateUsageInAllocationRec(ConsumerNode *node, int n, int direction);

// Recalls up to n slots of basket 1 (own), 2 (share) or 3 (borrow) from the
// allocations of `node`, for `lender` (null: the node is over its limits).
int shrinkAllSlotTypes(ConsumerNode *lender, ConsumerNode *node, int n, int basket);
int shrinkBySlotType(ConsumerNode *lender, ConsumerNode *node, int n, int basket, int slotType);
// What may be recalled on one host by slot type (0 affinity of the receiver,
// 1 plain, 2 any with affinity booked, 3 any).
int shrinkNslots(HostAcct *groupAcct, HostAcct *allocAcct, int n, int slotType);
int recallNslots(HostAcct *receiverAcct, HostAcct *allocAcct, HostAcct *groupAcct, int n,
                 int basket, int slotType);

void reclaimUnavailableHosts(ConsumerTree *tree);
int reclaimAllForcibly(ConsumerTree *tree);
// Books n slots that leave the allocation on that host into its node's
// reserves: borrow first, then share, then own.
void ReclaimAllocBaskets(HostAcct *acct, Allocation *alloc, int n);

// The group's own account of the host an allocation account names, or null.
HostAcct *groupHostAcct(const HostAcct *acct);
// Whether shrinking may use the host: state OK and the ldm reachable, or
// host states ignored by configuration.
bool reclaimHostOk(const HostAcct *acct);
// Forgets that the unavailable-host reclaim ran (tests).
void resetUnavailableReclaim();
