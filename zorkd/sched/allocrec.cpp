// Allocation records: ids, record release, hosts given back to their groups
// and the record of a grant.
#include "zorkd/sched/allocrec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/link.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/frame/pools.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/store/datastream.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"

// The highest id newAllocationId hands out before it wraps back to 1; allocinit sets it to the
// same value, 0x3fffffff.
int allocIdLimit = 1073741823;
// Reclaimed allocations keyed by id; forgetReclaims removes an entry only when that entry maps to
// the allocation being freed.
hashtab_t *reclaimed = nullptr;

namespace {

// The last numeric id handed out, read and set through getLastAllocationId and
// setLastAllocationId.
int lastAllocId = 0;

// Returns the first element of an intrusive ring, or null for a null or empty list; the list head
// itself is the ring's end marker, so walks stop when they come back to it.
template <class T>
T *first(list_ *l) {
    return l && l->num ? static_cast<T *>(static_cast<void *>(l->forw)) : nullptr;
}

// Releases the sub-demand's strings and its compiled requirement, then the sub-demand itself.
void freeSubDemand(SubDemand *s) {
    free(s->resreq);
    free(s->groups);
    if (s->compiledResReq) {
        auto *r = static_cast<ResReq *>(s->compiledResReq);
        freeRusageQ(r->rusage);  // not part of what freeResReq releases
        freeResReq(&r);
    }
    free(s);
}

// The host leaves the allocation: out of its lists, its containers killed,
// the allocation off the group account's holders.
void dropAllocHost(Allocation *a, HostAcct *h, HostAcct *groupAcct) {
    // The host name from hacctName(h) is read for both table removals before putHAcct releases the
    // account.
    journalMarkAllocation(a ? a->id : nullptr);
    listremove(a->hosts, h);
    hashremove(a->hostTab, hacctName(h));
    dropUnannouncedHost(a, hacctName(h));
    cm_killcontainerOnHAcct(h);
    if (groupAcct && groupAcct->allocs) removeLink(groupAcct->allocs, a);
    putHAcct(h);
}

// The group's account of the host: in its busy or free table.
HostAcct *groupAcctOf(const HostAcct *h) {
    // Without a group there is no group account; the busy table is searched before the free table.
    HostGroup *g = h->group;
    if (!g) return nullptr;
    const char *name = hacctName(h);
    auto *acct = static_cast<HostAcct *>(hashlookup(g->busyTab, name));
    return acct ? acct : static_cast<HostAcct *>(hashlookup(g->freeTab, name));
}

// A LOST_AND_FOUND account without slots is dropped; true when it was.
bool dropEmptyLostAndFound(HostAcct *groupAcct) {
    // Only a LOST_AND_FOUND account with neither plain nor affinity slots is dropped; it leaves
    // the group's free list and table and its host's account list before it is released.
    if (!groupAcct || !isLostAndFound(groupAcct->group)) return false;
    if (groupAcct->slots.numSlots > 0 || groupAcct->slots.numAffinity > 0) return false;
    HostGroup *g = groupAcct->group;
    listremove(g->freeList, groupAcct);
    hashremove(g->freeTab, hacctName(groupAcct));
    zor_syslog(LOG_INFO, "%s:host %s removed from group LOST_AND_FOUND", "getBackSomeAlloc",
               hacctName(groupAcct));
    if (groupAcct->host) removeLink(groupAcct->host->hostAccts, groupAcct);
    putHAcct(groupAcct);
    return true;
}

// Leaves the reclaim tables and the lenders' borrower lists.
void forgetReclaims(Allocation *a) {
    journalMarkAllocation(a ? a->id : nullptr);
    if (a->id) {
        // Each removal checks that the entry maps to this allocation, so an entry under the same
        // id that belongs to another allocation stays.
        if (forest.reclaimtab && hashlookup(forest.reclaimtab, a->id) == a)
            hashremove(forest.reclaimtab, a->id);
        if (reclaimed && hashlookup(reclaimed, a->id) == a) hashremove(reclaimed, a->id);
    }
    // Walks the allocation's accounting records; records whose node has no weight are skipped, the
    // others leave that lender's borrower list and table.
    for (AcctRec *r = first<AcctRec>(a->acctRecs);
         r && r != reinterpret_cast<AcctRec *>(a->acctRecs); r = r->forw) {
        if (!r->node || !r->node->w) continue;
        weight *w = nodeweight(r->node);
        if (w->borrowers) removeLink(w->borrowers, a);
        if (w->borrowTab && a->id && hashlookup(w->borrowTab, a->id) == a)
            hashremove(w->borrowTab, a->id);
    }
    // Both reclamation lists are drained and each record freed.
    for (list_ *l : {a->reclaimedRecords, a->reclaimingRecords})
        while (auto *rec = static_cast<Reclamation *>(listdeque(l))) freeReclamation(rec);
}

}  // namespace

int getLastAllocationId() {
    return lastAllocId;
}

void setLastAllocationId(int n) {
    lastAllocId = n;
}

char *newAllocationId() {
    static const char fname[] = "newAllocationId";
    const int limit = std::max(1, allocIdLimit);
    // At most `limit` candidates are tried; each step advances the counter and wraps to 1 past the
    // limit or when it is negative (limit 3, last 3 gives 1; if "1" is in acbTab, 2 is tried
    // next). When every id is taken, null is returned; a strdup failure also returns null. The
    // caller owns the returned text.
    for (int tries = 0; tries < limit; tries++) {
        lastAllocId = lastAllocId >= limit || lastAllocId < 0 ? 1 : lastAllocId + 1;
        const std::string id = std::to_string(lastAllocId);
        if (acbTab && hashlookup(acbTab, id.c_str())) continue;
        char *text = strdup(id.c_str());
        if (!text) zor_syslog(LOG_ERR, "%s: failed to create allocation id (%m)", fname);
        return text;
    }
    zor_syslog(LOG_ERR, "%s: Too many allocations in ZOR, cannot accept new allocation", fname);
    return nullptr;
}

// Tables made by an earlier call are kept; -1 only when acbTab could not be made.
int allocinit() {
    if (!acbTab) acbTab = hashmake(111);
    if (!reclaimed) reclaimed = hashmake(111);
    allocIdLimit = 0x3fffffff;
    return acbTab ? 0 : -1;
}

void freeAllocation(Allocation *a) {
    // forgetReclaims runs first, while the id it looks up by is still set.
    forgetReclaims(a);
    free(a->id);
    free(a->name);
    free(a->resreq);
    free(a->consumer);
    a->id = a->name = a->resreq = a->consumer = nullptr;
    a->min = a->max = a->tile = a->use = a->ownuse = a->shareuse = a->borrowuse = 0;
    a->flags = a->affinity = a->affinityRecalled = a->euse = a->reclaimRound = 0;
    a->client = nullptr;
    a->group = nullptr;
    a->deadline = 0;
    while (void *name = hashpop(a->blocked)) free(name);  // the names are owned copies
    if (a->compiledResReq) {
        auto *r = static_cast<ResReq *>(a->compiledResReq);
        freeRusageQ(r->rusage);  // not part of what freeResReq releases
        freeResReq(&r);
        a->compiledResReq = nullptr;
    }
    while (auto *r = static_cast<AcctRec *>(listdeque(a->acctRecs))) putAcctRec(r);
    while (auto *s = static_cast<SubDemand *>(hashpop(a->subDemands))) freeSubDemand(s);
    while (auto *h = static_cast<HostAcct *>(listdeque(a->hosts))) putHAcct(h);
    // The hostTab entries are only popped; their values are not freed here.
    while (hashpop(a->hostTab)) {
    }
    putAllocRec(a);
}

// Returns `slots` on `host` from the allocation; -1 when the allocation has no account there.
int getBackSomeAlloc(Allocation *a, const char *host, int slots, int flags) {
    static const char fname[] = "getBackSomeAlloc";
    journalMarkAllocation(a ? a->id : nullptr);
    HostAcct *h = allocHostAcct(a, host);
    if (!h) return -1;
    allocsChanged();
    // Unless REL_SUBDEMANDS is set, the slots are charged against sub-demands in two passes: first
    // those whose groups equal the host's group, then those whose group list contains it. Each
    // loses min(use, remaining). For example, with 5 slots, "g" using 3 and "g h" using 4: the
    // first pass leaves 2 and the second leaves 0. Any remainder is only logged.
    if (a->subDemands && a->subDemands->nentries > 0 && !(flags & REL_SUBDEMANDS)) {
        int n = slots;
        const char *gname = h->group ? h->group->name : "";
        for (int pass = 0; pass < 2 && n > 0; pass++) {
            hashwalk_t walk;
            hashwalkinit(a->subDemands, &walk);
            while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) {
                if (n <= 0) break;
                const char *groups = s->groups ? s->groups : "";
                const bool match = pass == 0
                                       ? strcmp(groups, gname) == 0
                                       : strcmp(groups, gname) != 0 && inGroupList(groups, gname);
                if (!match) continue;
                const int t = std::min(s->use, n);
                s->use -= t;
                n -= t;
                // REL_SHRINK sets the demand to what is still used; REL_LOWER_MAX lowers it by the
                // slots taken, floored at 0.
                if (flags & REL_SHRINK)
                    s->num = s->use;
                else if (flags & REL_LOWER_MAX)
                    s->num = std::max(0, s->num - t);
            }
            hashwalkend(&walk);
        }
        if (n > 0)
            zor_syslog(LOG_DEBUG, "%s:host %s doesn't match sub-demand, slots=%d, num=%d", fname,
                       host, slots, n);
    }
    // With flag 0x4 and fewer slots than the account holds, the slots move from use to euse on
    // both the allocation and the account, nothing returns to the baskets, and the call ends here.
    if ((h->flags & 0x4) && slots < h->slots.numFree) {
        forest.updPTree = 1;
        a->use -= slots;
        a->euse += slots;
        h->slots.numFree -= slots;
        h->slots.euse += slots;
        if (flags & REL_KEEP_AFFINITY) {
            feedHostGroup(h, 0, slots, flags, a);
            h->slots.numAffinity += slots;
            a->affinity += slots;
        }
        return 0;
    }
    // Only slots the allocation holds can leave.
    slots = std::min(slots, h->slots.numFree);
    // A copy that carries only the slots being returned feeds the baskets, so feedBackBaskets sees
    // this part alone; the copy is released afterwards.
    HostAcct *copy = dupHAcct(h);
    copy->slots.numFree = slots;
    copy->slots.euse = h->slots.euse;
    copy->flags = h->flags;
    feedBackBaskets(copy, a);
    putHAcct(copy);
    // With flag 0x4, the whole numFree+euse goes back to the group and the account is emptied; a
    // group account outside LOST_AND_FOUND is refilled to numSlots.
    if (h->flags & 0x4) {
        const int all = h->slots.numFree + h->slots.euse;
        feedHostGroup(h, all, slots, flags, a);
        getBackRecalled(a, h, all);
        h->slots.numFree = 0;
        h->slots.euse = 0;
        if (HostAcct *ga = groupAcctOf(h); ga && !isLostAndFound(ga->group))
            ga->slots.numFree = ga->slots.numSlots;
    } else {
        feedHostGroup(h, slots, slots, flags, a);
        getBackRecalled(a, h, slots);
        h->slots.numFree -= slots;
    }
    // REL_KEEP_AFFINITY keeps the returned slots as affinity slots on both the account and the
    // allocation.
    if (flags & REL_KEEP_AFFINITY) {
        h->slots.numAffinity += slots;
        a->affinity += slots;
    }
    // The host stays while it still holds free slots. Otherwise the group account loses bits 0x1
    // and 0x4, and the host is dropped unless it keeps affinity slots or the group account itself
    // was dropped. In the latter case null is passed, so the released account is not touched.
    if (h->slots.numFree > 0) return 0;
    HostAcct *ga = groupAcctOf(h);
    if (ga) ga->flags &= ~0x5u;
    const bool dropped = dropEmptyLostAndFound(ga);
    if (h->slots.numAffinity == 0 || dropped) dropAllocHost(a, h, dropped ? nullptr : ga);
    return 0;
}

int decreaseSomeAffinity(Allocation *a, const char *host, int slots) {
    journalMarkAllocation(a ? a->id : nullptr);
    HostAcct *h = allocHostAcct(a, host);
    if (!h) return -1;
    // Clamped to 0..numAffinity: asking 5 of 3 takes 3, a negative request takes 0.
    const int n = std::max(0, std::min(slots, h->slots.numAffinity));
    feedHostGroup(h, 0, n, REL_AFFINITY, a);
    h->slots.numAffinity -= n;
    a->affinity -= n;
    a->affinityRecalled = std::max(0, a->affinityRecalled - n);
    // The host leaves the allocation once it holds neither free nor affinity slots.
    if (h->slots.numFree == 0 && h->slots.numAffinity == 0) {
        HostAcct *ga = groupAcctOf(h);
        const bool dropped = dropEmptyLostAndFound(ga);
        dropAllocHost(a, h, dropped ? nullptr : ga);
    }
    return 0;
}

// Returns every host whole and then releases the allocation; `a` must not be used after this call.
void getBackAlloc(Allocation *a) {
    static const char fname[] = "getBackAlloc";
    journalMarkAllocation(a ? a->id : nullptr);
    if (forest.reclaimtab && a->id && hashlookup(forest.reclaimtab, a->id) == a)
        hashremove(forest.reclaimtab, a->id);
    while (auto *h = static_cast<HostAcct *>(listpop(a->hosts))) {
        feedBackBaskets(h, a);
        zor_syslog(LOG_DEBUG, "%s: alloc %s group %s consumer %s host %s slots %d", fname, a->id,
                   h->group ? h->group->name : "", a->consumer ? a->consumer : "", hacctName(h),
                   h->slots.numFree);
        hashremove(a->hostTab, hacctName(h));
        const bool whole = h->flags & 0x4;
        // Accounts with flag 0x4 also return their euse slots.
        const int back = h->slots.numFree + (whole ? h->slots.euse : 0);
        HostAcct *ga = feedHostGroup(h, back, h->slots.numAffinity, REL_AFFINITY, a);
        if (ga && whole && h->slots.numFree > 0 && !isLostAndFound(ga->group))
            ga->slots.numFree = ga->slots.numSlots;
        if (ga && ga->allocs) removeLink(ga->allocs, a);
        if (ga && back > 0) ga->flags &= ~0x5u;
        // Recalled slots are handed back only when the count is not negative.
        if (h->slots.numRecalled >= 0) getBackRecalled(a, h, h->slots.numRecalled);
        cm_killcontainerOnHAcct(h);
        dropEmptyLostAndFound(ga);
        putHAcct(h);
    }
    // Without the consumer's own leaf, the LOST_AND_FOUND leaf is used, so the allocation still
    // leaves a leaf's ralloc and walloc lists.
    ConsumerNode *f = a->consumer ? getforestleaf(a->consumer) : nullptr;
    if (!f && getforestleafs()) {
        f = static_cast<ConsumerNode *>(hashlookup(getforestleafs(), LOST_AND_FOUND));
        if (f)
            zor_syslog(LOG_DEBUG, "%s: alloc %s is under lost and found consumer.", fname, a->id);
    }
    if (f && f->w) {
        removeLink(nodeweight(f)->ralloc, a);
        removeLink(nodeweight(f)->walloc, a);
    }
    allocsChanged();
    freeAllocation(a);
}

// Builds the grant without changing `granted`, and records the allocation id in the data stream.
Grant grantOf(Allocation *a, list_ *granted) {
    journalMarkAllocation(a ? a->id : nullptr);
    Grant grant{a, {}};
    grant.hosts.reserve(static_cast<size_t>(std::max(0, granted->num)));
    // From the last element: the order in which the hunt found them.
    for (auto *k = static_cast<HostAcct *>(static_cast<void *>(granted->back));
         k != reinterpret_cast<HostAcct *>(granted); k = k->back) {
        // The copy has its links, name, holders and rusage cleared, so a GrantedHost shares none
        // of them with the live account; its slots come from numFree.
        HostAcct booked = *k;
        booked.forw = booked.back = nullptr;
        booked.name = nullptr;
        booked.allocs = nullptr;
        booked.slots.rusage = nullptr;
        grant.hosts.push_back(GrantedHost{hacctName(k), k->slots.numFree, booked});
    }
    addAllocToStream(a->id);
    return grant;
}
