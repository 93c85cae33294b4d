// Reclaims that name one host: giving a host back and forgetting a host that
// left the cluster.
#include <syslog.h>

#include <cstdlib>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/pools.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/store/datastream.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/rebalance.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"

// Takes a host's slots back from one allocation, and strikes a departed host from the reclaim
// records an allocation keeps. reclaimAllocHostAcct marks the newly recalled slots on the host
// account and queues a Reclamation holding a copy of them. Mode 0 then moves the slots between
// baskets and sets a deadline, which gives the client a grace period. Mode 1 gives the host back
// at once and moves the allocation from its forest record's ralloc list to the walloc queue.
// freeReclamation returns the host-account copies a record holds, and forgetReclaimedHost uses it
// to free any record left with no host.
int reclaimAllocHostAcct(Allocation *alloc, const char *host, int mode) {
    static const char fname[] = "reclaimAllocHostAcct";
    journalMarkAllocation(alloc ? alloc->id : nullptr);
    if (!alloc || !host) return -1;
    HostAcct *h =
        alloc->hostTab ? static_cast<HostAcct *>(hashlookup(alloc->hostTab, host)) : nullptr;
    if (!h) {
        zor_syslog(LOG_ERR, "%s: host %s is not part of allocation id %s", fname, host,
                   alloc->id ? alloc->id : "");
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: reclaiming host %s from allocation id %s", fname, host, alloc->id);
    int n = 0;
    // Only slots that are free but not yet recalled count as new. With numFree 5 and numRecalled
    // 2, n is 3, numTransfer grows by 3 and numRecalled becomes 5, so a repeat call recalls 0.
    if (h->slots.numFree > h->slots.numRecalled) {
        n = h->slots.numFree - h->slots.numRecalled;
        h->slots.numTransfer += n;
        h->slots.numRecalled = h->slots.numFree;
    }
    // An unknown mode keeps the counter updates above and returns n, but queues no record and
    // sends no notice.
    if (mode != 0 && mode != 1) {
        zor_syslog(LOG_ERR, "%s: unsupported reclaim flag %d", fname, mode);
        return n;
    }
    ConsumerNode *f = alloc->consumer ? getforestleaf(alloc->consumer) : nullptr;
    // A grace reclaim that recalls nothing new makes no record: an earlier
    // recall of the host already carries its slots.
    if (n > 0) {
        Reclamation *rec = newReclamation();
        rec->node = f;
        hashinstall(rec->hosts, hacctName(h), recalledCopy(h, n));
        queueReclamation(alloc, rec);
        // The tables are told whether notifying the client succeeded (notifyEatenClient returning
        // 0).
        if (mode == 0) {
            ReclaimAllocBaskets(h, alloc, n);
            alloc->deadline = reclaimDeadline(alloc->consumer);
            noticeTables(alloc, notifyEatenClient(alloc) == 0);
        } else {
            notifyEatenClient(alloc);
        }
    }
    if (mode == 1) {
        // Every free slot of the host goes back at once, and the allocation is written to the
        // stream.
        getBackSomeAlloc(alloc, host, h->slots.numFree, 0);
        addAllocToStream(alloc->id);
        // An allocation whose consumer has no forest record falls under the LOST_AND_FOUND record.
        if (!f && getforestleafs())
            f = static_cast<ConsumerNode *>(hashlookup(getforestleafs(), LOST_AND_FOUND));
        if (!f || !f->w) return n;
        // Only an allocation found on the ralloc list is moved to the walloc queue.
        if (findLink(nodeweight(f)->ralloc, alloc)) {
            removeLink(nodeweight(f)->ralloc, alloc);
            enqueueLink(nodeweight(f)->walloc, alloc);
        }
    }
    return n;
}

void freeReclamation(Reclamation *rec) {
    if (!rec) return;
    // Only the record's pointers are cleared; the allocation and node they point to are not freed
    // here.
    rec->alloc = nullptr;
    rec->node = nullptr;
    if (rec->hosts) {
        while (auto *a = static_cast<HostAcct *>(hashpop(rec->hosts))) putHAcct(a);
        hashdestroy(rec->hosts);
    }
    if (rec->candidates) hashdestroy(rec->candidates);
    free(rec);
}

void forgetReclaimedHost(Allocation *alloc, const char *host) {
    journalMarkAllocation(alloc ? alloc->id : nullptr);
    if (!alloc || !host) return;
    // Both record lists are searched. Each list is circular, and its head doubles as the end
    // sentinel.
    for (list_ *l : {alloc->reclaimedRecords, alloc->reclaimingRecords}) {
        if (!l) continue;
        auto *r = reinterpret_cast<Reclamation *>(l->forw);
        while (r != reinterpret_cast<Reclamation *>(l)) {
            // The successor is read first because the record may be freed below.
            Reclamation *next = r->forw;
            if (r->hosts)
                while (auto *a = static_cast<HostAcct *>(hashremove(r->hosts, host))) putHAcct(a);
            // A record with no host table, or one left empty, is unlinked and freed.
            if (!r->hosts || r->hosts->nentries == 0) {
                listremove(l, r);
                freeReclamation(r);
            }
            r = next;
        }
    }
}
