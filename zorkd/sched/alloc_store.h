// The scheduler's side of the allocation and consumer status files: the
// records an allocation snapshot writes, the rebuilding of each allocation
// (its host accounts, reclaims, blocked hosts, consumer accounting and
// sub-demands) at a restart, and the per-consumer counters and lending
// records of each policy tree. The store owns the files; these writers go
// down to it (zorkd/main hands them over with each commit and compaction),
// and zorkd/main runs the rebuilding after the store has read each record.
// The texts inside the records are zorkd/store/alloc_codec's.
#pragma once

#include "shared/misc/token_file.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/records.h"

// Writes one record per allocation queued at a forest leaf, running ones
// first; 0 or the writer's error.
int writeAllocationRecords(lexer_t *lx);
// The allocation snapshot now: the id counter and every allocation's record.
void allocation_snapshot();
// Rebuilds one allocation from its record, linked to the client that
// `clientNamed` finds by the record's client name; 0, or -1 when it is refused.
int recoverAllocation_(AllocStatusRecord *rec, int version,
                       ClientControlBlock *(*clientNamed)(const char *name));
// Adds the leaves' basket counters to their ancestors after recovery; 0.
int updConsumerTrees_();
// The host's account in the LOST_AND_FOUND group, made when missing; null
// without that group.
HostAcct *addHost2LostAndFound(const char *host);

// One allocation's record by id (0, -1 when there is none, else the
// writer's error), and the ids of those the snapshot writes, in its order.
int writeOneAllocation(lexer_t *lx, const char *id);
void eachAllocationId(void (*fn)(const char *id));

// The consumer status file of one policy tree, and its records alone.
void writeConsumerTree(ConsumerTree *tree);
int writeConsumerRecords(lexer_t *lx, ConsumerTree *tree);
// Reads every consumer status file; 0, or -1 when the directory cannot be read.
int readConsumerTrees();
// Reads one tree's file; 0, or -1 on a read error.
int consumertree_recover(ConsumerTree *tree, const char *path);
// Applies the lending records of one consumer record to the lender.
void decodeLendBaskets(const char *text, ConsumerNode *lender);
