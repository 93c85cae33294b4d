// The records that come and go fastest in the kernel daemon: host accounts,
// client blocks, allocations and their accounting records. They are taken from
// the pools of pools.h; the layers above (hosts, sched, clients) fill and read
// them. Each begins with its list links, so it can sit in a list_.
#pragma once

#include <ctime>

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"

struct HostRecord;
struct HostGroup;
struct ConsumerNode;
struct Allocation;

// One host's slot counts, in a group or in an allocation.
struct SlotBlock {
    int numSlots;
    int numFree;
    int numRecalled;
    int numTransfer;
    int slotSource;  // 0 configured count, 1 one per CPU, 2 slot formula
    int maxCpus;
    int numAffinity;
    int numRecalledAffinity;
    int euse;
    link_t *rusage;  // shared-resource amounts booked on the account, or null
};

// One host's slots in one resource group, or in one allocation.
struct HostAcct {
    HostAcct *forw;
    HostAcct *back;
    char *name;  // owned; used when `host` is null
    HostRecord *host;
    HostGroup *group;
    SlotBlock slots;
    link_t *allocs;  // entries of the allocations holding slots through this account
    ConsumerNode *policyNode;
    unsigned flags;
};

// Where a client record stands: in the pool, registered, or a zombie whose
// allocations wait for the client to come back.
enum ClientState { CLIENT_FREE = 0, CLIENT_REGISTERED = 1, CLIENT_ZOMBIE = 2 };

// One registered client.
struct ClientControlBlock {
    ClientControlBlock *forw;
    ClientControlBlock *back;
    int state;  // a ClientState
    unsigned flags;
    channel_t *chan;
    char *name;
    char *description;
    int keepAlive;  // minutes, -1 when none was given
    list_ *wait;    // the client's allocations
    hashtab_t *allocTab;
    time_t ztime;
    time_t lastheartbeat;
    char *user;
    unsigned regFlags;
};

// One allocation's use of one policy node.
struct AcctRec {
    AcctRec *forw;
    AcctRec *back;
    ConsumerNode *node;
    int use;
    int ownuse;
    int shareuse;
    int borrowuse;
    int recalled;
};
static_assert(sizeof(AcctRec) == 48, "accounting records are 48 bytes");

// One allocation of slots to a client.
struct Allocation {
    Allocation *forw;
    Allocation *back;
    char *id;
    ClientControlBlock *client;
    char *name;
    HostGroup *group;
    char *resreq;
    int min;
    int max;
    int tile;
    int use;
    int ownuse;
    int shareuse;
    int borrowuse;
    list_ *acctRecs;  // "accounting records"
    int flags;
    list_ *hosts;  // the allocation's own host accounts
    hashtab_t *hostTab;
    void *compiledResReq;
    hashtab_t *blocked;
    char *consumer;
    time_t deadline;
    hashtab_t *subDemands;
    list_ *reclaimedRecords;
    list_ *reclaimingRecords;
    int affinity;  // slots given back that keep a claim to their host
    int affinityRecalled;
    int euse;          // released slots of exclusive hosts still held
    int reclaimRound;  // preference level + 1 of a reclaim started this pass, else 0
};

// The change counters the distribution pass compares, in one record.
struct ChangeEpochs {
    // Bumped by every change of what an allocation wants or holds, of the queue
    // it waits in, of its group or of its client's connection: the distribution
    // pass reuses the demand it computed while the count stays the same.
    unsigned long long alloc = 0;
    // Bumped by whatever may change what the next distribution pass sees or does:
    // a request other than a keep-alive, a host's status, housekeeping, a pass
    // that wrote, notified or logged something. A turn that finds it unchanged
    // since a pass that itself changed nothing, within the same second, skips
    // the pass: it would only repeat the last one.
    unsigned long long state = 0;
};
extern ChangeEpochs epochs;
inline void stateTouched() {
    epochs.state++;
}
inline void allocsChanged() {
    epochs.alloc++;
    stateTouched();
}
