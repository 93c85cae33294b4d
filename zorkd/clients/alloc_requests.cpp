// The four requests on allocations: create (8), change the demand (45),
// release some slots (47) and free (10), and the grant notice (27) of what
// the distribution pass granted.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/link.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/datastream.h"
#include "zorkd/store/journal.h"
#include "zorkd/sched/alloc_store.h"
#include "zorkd/store/store.h"

namespace {

const char *peerOf(const channel_t *chan) {
    return chan ? chan->peerText : "";
}

// Snapshots each tree on the forest.pcb chain in turn.
void snapshotTrees() {
    for (ConsumerTree *t = forest.pcb; t; t = t->next) consumertree_snapshot(t);
}

void treesSnapshot() {
    timeStep("consumertree_snapshot()", snapshotTrees);
}

// With the journal on, only the allocation id is marked. Otherwise the full allocation snapshot is
// taken and timed.
void allocSnapshot(const char *id) {
    if (journalOn()) {
        journalMarkAllocation(id);
        return;
    }
    timeStep("allocation_snapshot()", allocation_snapshot);
}

// 1 when every word of the text names a resource group.
bool groupFilterOk(const char *text) {
    // Null, empty or all-blank text passes. Words are split on spaces and tabs, and with no group
    // table any word fails.
    if (!text) return true;
    std::string s(text);
    size_t at = 0;
    while (at < s.size()) {
        const size_t b = s.find_first_not_of(" \t", at);
        if (b == std::string::npos) break;
        const size_t e = s.find_first_of(" \t", b);
        const std::string word = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!resGroups.hgtab || !hashlookup(resGroups.hgtab, word.c_str())) return false;
        at = e == std::string::npos ? s.size() : e;
    }
    return true;
}

// Sub-demands from the wire must carry a count that is not negative and a
// total that fits an int.
bool subDemandsSane(zor_alloc_sub_demand_t **subs, int count) {
    // The running sum is kept in long long so that two large counts cannot wrap. For example,
    // INT_MAX plus 1 is refused on the second entry. A null entry fails too.
    long long sum = 0;
    for (int i = 0; i < count; i++) {
        if (!subs[i] || subs[i]->slots < 0) return false;
        sum += subs[i]->slots;
        if (sum > INT_MAX) return false;
    }
    return true;
}

// The sub-demand of that key, made when missing: null when its text is invalid
// (logged with `level` at the two messages).
SubDemand *subDemandFor(Allocation *a, zor_alloc_sub_demand_t *in, int level, int *err) {
    const char *key = in->filter ? in->filter : "";
    // An existing sub-demand with the same filter key is returned as is, and the new entry's
    // resreq is not compiled.
    if (auto *s = static_cast<SubDemand *>(hashlookup(a->subDemands, key))) return s;
    auto *s = static_cast<SubDemand *>(gcalloc(1, sizeof(SubDemand)));
    if (in->resreq && *in->resreq) {
        s->compiledResReq = compileResReq(in->resreq);
        if (!s->compiledResReq) {
            zor_syslog(level, "%s: resource requirement (%s) is invalid", "subDemandFor",
                       in->resreq);
            free(s);
            *err = ZORE_BAD_RESREQ;
            return nullptr;
        }
        s->resreq = gstrdup(in->resreq);
    }
    if (!groupFilterOk(key)) {
        zor_syslog(level, "%s: resource group filter (%s) is invalid", "subDemandFor", key);
        if (s->compiledResReq) {
            auto *r = static_cast<ResReq *>(s->compiledResReq);
            freeResReq(&r);
        }
        free(s->resreq);
        free(s);
        *err = ZORE_NO_RESOURCE_GROUP;
        return nullptr;
    }
    s->groups = gstrdup(key);
    // The record is installed under its own copy of the key, s->groups. *err is written only on
    // the two failure paths.
    hashinstall(a->subDemands, s->groups, s);
    return s;
}

// The forest record whose lists hold the allocation.
ConsumerNode *recordOf(const Allocation *a) {
    // The consumer's forest leaf is used when there is one. Otherwise the lost-and-found leaf is
    // used, and null results only when neither exists.
    ConsumerNode *f = a->consumer ? getforestleaf(a->consumer) : nullptr;
    if (!f && getforestleafs())
        f = static_cast<ConsumerNode *>(hashlookup(getforestleafs(), LOST_AND_FOUND));
    return f;
}

// The change mark is set even when no record is found. The allocation is pushed onto the waiting
// list only if it is not already there.
void moveToWaiting(Allocation *a) {
    allocsChanged();
    if (ConsumerNode *f = recordOf(a)) {
        removeLink(nodeweight(f)->ralloc, a);
        if (!findLink(nodeweight(f)->walloc, a)) pushLink(nodeweight(f)->walloc, a);
    }
}

void moveToRunning(Allocation *a) {
    allocsChanged();
    if (ConsumerNode *f = recordOf(a)) {
        removeLink(nodeweight(f)->walloc, a);
        if (!findLink(nodeweight(f)->ralloc, a)) pushLink(nodeweight(f)->ralloc, a);
    }
}

Allocation *clientAlloc(ClientControlBlock *client, const char *id) {
    // Only the requesting client's own table is searched, so an id belonging to another client
    // gives null.
    return client->allocTab && id ? static_cast<Allocation *>(hashlookup(client->allocTab, id))
                                  : nullptr;
}

int checkRights(channel_t *chan, const char *consumer, int *code) {
    *code = checkAccess(chan, ACCESS_CLUSTER_ADMIN, nullptr);
    // Rights are tried as cluster admin, then consumer admin, then consumer user. The first
    // success returns 0; if all fail, the last check's code is returned.
    if (*code == 0) return 0;
    *code = checkAccess(chan, ACCESS_CONSUMER_ADMIN, consumer);
    if (*code == 0) return 0;
    *code = checkAccess(chan, ACCESS_CONSUMER_USER, consumer);
    return *code;
}

// The stored consumer path: as written with a "/", else the node's path
// without the root's component.
char *consumerPath(const char *requested, ConsumerNode *hnode) {
    // For example, "Team" on a node with path "/Top/Dept/Team" is stored as "/Dept/Team".
    // "/Dept/Team" is kept as written, and a root path "/Top" stays whole.
    if (strchr(requested, '/')) return gstrdup(requested);
    const char *p = hnode->path ? hnode->path : "";
    const char *rest = p[0] == '/' ? strchr(p + 1, '/') : nullptr;
    return gstrdup(rest ? rest : p);
}

}  // namespace

int zorallocreq(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorallocreq";
    Replier reply(chan, header, ZOR_ALLOC_REQ_ACK, fname);
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return reply.status(ZORE_UNREGISTERED_CLIENT);
    DecodedRequest<zor_allocreq_t> decoded(xdrs, xdr_zor_allocreq, header);
    if (!decoded.ok()) {
        zor_syslog(LOG_ERR, "%s: decode allocreq failed from %s", fname, peerOf(chan));
        return -1;
    }
    zor_allocreq_t &req = *decoded;
    const bool subs = req.flags & ZOR_SUBDEMAND_FLAG;
    // A multiple of 0 or less turns off the divisibility test. For example, min 2, max 6 and
    // multiple 4 is refused because 6 % 4 is 2.
    if (req.max < 0 || req.min > req.max || req.min < 0 ||
        (req.multiple > 0 && (req.max % req.multiple || req.min % req.multiple)) ||
        (subs && !subDemandsSane(req.subDemands, req.count)))
        return reply.status(ZORE_BAD_ARG);
    const char *consumer = req.consumer ? req.consumer : "";
    if (int code; checkRights(chan, consumer, &code) != 0) {
        zor_syslog(LOG_ERR, "%s: client %s does not have right to alloc for consumer %s", fname,
                   client->name, consumer);
        return reply.status(code);
    }
    ConsumerNode *hnode = forest.ctree && *consumer ? nodelookup(forest.ctree, consumer) : nullptr;
    if (!hnode) return reply.status(ZORE_NO_CONSUMER);
    // The consumer must exist in the hierarchy and also be a leaf of the forest.
    ConsumerNode *f = getforestleaf(consumer);
    if (!f) return reply.status(ZORE_NOT_LEAF);
    Allocation *a = getAllocRec();
    // Every refusal after the record is taken frees it before replying.
    auto refuse = [&](int code) {
        freeAllocation(a);
        return reply.status(code);
    };
    if (req.resourceGroup && *req.resourceGroup) {
        auto *g = resGroups.hgtab
                      ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, req.resourceGroup))
                      : nullptr;
        if (!g) return refuse(29);
        // The named group must exist, and the consumer must be a leaf of that group's policy tree.
        ConsumerNode *n = g->policy ? nodelookup(g->policy, consumer) : nullptr;
        if (!n || n->child) return refuse(88);
        a->group = g;
    }
    if (subs) {
        for (int i = 0; i < req.count; i++) {
            int err = 0;
            SubDemand *s = subDemandFor(a, req.subDemands[i], LOG_ERR, &err);
            if (!s) return refuse(err);
            // Entries with the same filter key merge into one sub-demand and add their slot
            // counts.
            s->num += req.subDemands[i]->slots;
        }
    }
    a->consumer = consumerPath(consumer, hnode);
    a->id = newAllocationId();
    if (!a->id) return refuse(23);
    a->name = gstrdup(req.name ? req.name : "");
    a->resreq = gstrdup(req.resreq ? req.resreq : "");
    a->client = client;
    a->min = req.min;
    a->max = req.max;
    a->flags = req.flags;
    a->tile = req.multiple;
    if (*a->resreq) {
        a->compiledResReq = compileResReq(a->resreq);
        if (!a->compiledResReq) {
            zor_syslog(LOG_ERR, "%s: resource request %s is invalid", fname, a->resreq);
            return refuse(38);
        }
    }
    zor_syslog(LOG_INFO, "%s: client %s consumer %s alloc id %s max %d min %d resreq %s from %s",
               fname, client->name, consumer, a->id, a->max, a->min,
               *a->resreq ? a->resreq : "none", peerOf(chan));
    // The allocation is registered in the client's wait list, the client's table and the global
    // acbTab. With max 0 there is nothing to grant, so it goes straight onto the running list;
    // otherwise it is queued as waiting.
    listprepend(client->wait, a);
    hashinstall(client->allocTab, a->id, a);
    hashinstall(acbTab, a->id, a);
    if (a->max <= 0)
        pushLink(nodeweight(f)->ralloc, a);
    else
        enqueueLink(nodeweight(f)->walloc, a);
    allocsChanged();
    writeDataStream(DS_ALLOC_CREATED, a);
    allocSnapshot(a->id);
    zor_allocreply_t out{};
    out.allocId = a->id;
    out.consumer = f->name;
    out.client = const_cast<char *>("");
    // The reply carries the new id and the leaf's name with an empty client field. An encoding
    // failure returns -1 without a status reply.
    Replier ack(chan, header, ZOR_ALLOC_REQ_ACK, fname);
    zor_msghdr h = ack.header(0);
    EncodedMsg msg = encodeMessage(&h, &out, xdr_allocreply);
    if (msg.error() == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: encode allocreply failed from %s", fname, peerOf(chan));
    if (!msg.ok()) return -1;
    return ack.send(std::move(msg));
}

int zorreallocreq(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorreallocreq";
    Replier reply(chan, header, ZOR_REALLOC_REQ_REPLY, fname);
    DecodedRequest<zor_reallocreq_t> decoded(xdrs, xdr_zor_reallocreq, header);
    if (!decoded.ok()) return reply.status(ZORE_XDR);
    zor_reallocreq_t &req = *decoded;
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return reply.status(ZORE_UNREGISTERED_CLIENT);
    Allocation *a = clientAlloc(client, req.allocId);
    if (!a) return reply.status(ZORE_NO_ALLOC);
    // Whether the allocation was satisfied is taken before the range changes. The list moves below
    // compare against it.
    const bool satisfied = a->use == a->max;
    long long min = req.min, max = req.max;
    // For example, with a->min 2, a->max 4 and use 4, an increment of min 0 and max 2 gives min 2
    // and max 6. Since it was satisfied and 4 < 6, it moves to waiting.
    if (req.flags & ZOR_REALLOC_INCREMENT) {
        min += a->min;
        max += a->max;
    }
    // Max is never lowered below the slots already in use.
    if (max < a->use) max = a->use;
    if (!(max >= min && min >= 0 && max <= INT_MAX) ||
        (a->tile > 0 && (max % a->tile || (min > 0 && min % a->tile))))
        return reply.status(ZORE_BAD_RANGE);
    if (req.flags & ZOR_SUBDEMAND_FLAG) {
        long long sum = 0;
        for (int i = 0; i < req.count; i++) sum += req.subDemands[i] ? req.subDemands[i]->use : 0;
        // The client's reported total is only compared with a->use for a debug log; it does not
        // change the counts.
        if (sum > a->use)
            zor_syslog(
                LOG_DEBUG,
                "%s: the client of allocation %s thinks it has %d slots but zorkd only assign %d",
                fname, a->id, static_cast<int>(std::min<long long>(sum, INT_MAX)), a->use);
        else if (sum < a->use)
            zor_syslog(LOG_DEBUG,
                       "%s: the client of allocation %s thinks it has %d slots but zorkd already "
                       "assigned %d",
                       fname, a->id, static_cast<int>(sum), a->use);
        hashwalk_t walk;
        hashwalkinit(a->subDemands, &walk);
        while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) s->num = s->clientCount = 0;
        hashwalkend(&walk);
        for (int i = 0; i < req.count; i++) {
            zor_alloc_sub_demand_t *in = req.subDemands[i];
            // Negative or overflowing counts from the wire are skipped.
            if (!in || in->slots < 0 || in->use < 0) continue;
            int err = 0;
            SubDemand *s = subDemandFor(a, in, LOG_WARNING, &err);
            if (!s) continue;
            if (static_cast<long long>(s->num) + in->slots > INT_MAX ||
                static_cast<long long>(s->clientCount) + in->use > INT_MAX)
                continue;
            s->num += in->slots;
            s->clientCount += in->use;
        }
        hashwalkinit(a->subDemands, &walk);
        // Each sub-demand's use becomes the smaller of the demand and the client's count.
        while (auto *s = static_cast<SubDemand *>(hashwalk(&walk)))
            s->use = std::min(s->num, s->clientCount);
        hashwalkend(&walk);
    }
    // The list moves, data stream entry and snapshot happen only when min or max actually changed.
    if (min != a->min || max != a->max) {
        if (satisfied && a->use < max) moveToWaiting(a);
        a->min = static_cast<int>(min);
        a->max = static_cast<int>(max);
        if (!satisfied && a->use >= a->max) moveToRunning(a);
        writeDataStream(DS_ALLOC_STATE, a);
        allocSnapshot(a->id);
    }
    allocsChanged();
    return reply.status(ZORE_OK);
}

int zorreleasereq(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorreleasereq";
    Replier reply(chan, header, ZOR_RELEASE_REQ_REPLY, fname);
    DecodedRequest<zor_releasereq_t> decoded(xdrs, xdr_zor_releasereq, header);
    if (!decoded.ok()) return reply.status(ZORE_XDR);
    zor_releasereq_t &req = *decoded;
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return reply.status(ZORE_UNREGISTERED_CLIENT);
    Allocation *a = clientAlloc(client, req.allocId);
    if (!a) return reply.status(ZORE_NO_ALLOC);
    const char *consumer = a->consumer ? a->consumer : "";
    // Every entry is checked before a slot moves; one host's entries count
    // together, so naming a host twice cannot release more than it holds.
    std::vector<std::pair<HostAcct *, long long>> sums;
    // Every entry is validated before any slot is released, so a refused request changes nothing.
    for (int i = 0; i < req.count; i++) {
        const zor_host_t &e = req.hosts[i];
        HostAcct *h = allocHostAcct(a, e.host ? e.host : "");
        if (!h) return reply.status(ZORE_UNKNOWN_HOST);
        if (e.slots < 0) {
            zor_syslog(LOG_WARNING,
                       "%s: Client release request is invalid. Allocation release request refused: "
                       "cannot release a negative number of slots. Allocation id: %s, request to "
                       "release: %d slots, allocated slots: %d, consumer: %s",
                       fname, a->id, e.slots, h->slots.numFree, consumer);
            return reply.status(ZORE_BAD_RANGE);
        }
        auto it = std::find_if(sums.begin(), sums.end(), [h](auto &p) { return p.first == h; });
        if (it == sums.end()) it = sums.insert(sums.end(), {h, 0});
        it->second += e.slots;
        const long long limit =
            (req.flags & REL_AFFINITY) ? h->slots.numAffinity : h->slots.numFree;
        // Only non-affinity releases are checked against the host's free slots. For example, a
        // host with numFree 3 named twice with 2 slots sums to 4 and is refused.
        if (!(req.flags & REL_AFFINITY) && it->second > limit) {
            zor_syslog(LOG_WARNING,
                       "%s: Client release request is invalid. Allocation release request refused: "
                       "cannot release more slots than are currently allocated. Allocation id: %s, "
                       "host: %s, request to release: %d slots, allocated slots: %d, consumer: %s",
                       fname, a->id, e.host,
                       static_cast<int>(std::min<long long>(it->second, INT_MAX)), h->slots.numFree,
                       consumer);
            return reply.status(ZORE_BAD_RANGE);
        }
    }
    // An affinity release lowers affinity per host and replies without touching the lists, demand
    // or snapshots.
    if (req.flags & REL_AFFINITY) {
        for (auto &[h, n] : sums)
            if (n != 0)
                decreaseSomeAffinity(a, hacctName(h),
                                     static_cast<int>(std::min<long long>(n, INT_MAX)));
        return reply.status(ZORE_OK);
    }
    bool satisfied = a->use >= a->max;
    long long released = 0;
    for (auto &[h, n] : sums) {
        if (n == 0) continue;
        const std::string host = hacctName(h);
        const int before = h->slots.numFree;
        // A failed release is logged and the loop goes on to the next host.
        if (getBackSomeAlloc(a, host.c_str(), static_cast<int>(n), req.flags) < 0)
            zor_syslog(LOG_ERR, "%s: failed to release resources on host %s slots %d", fname,
                       host.c_str(), static_cast<int>(n));
        if ((req.flags & REL_BLOCK) && !hashlookup(a->blocked, host.c_str()))
            hashinstall(a->blocked, host.c_str(), gstrdup(host.c_str()));
        // Released counts at most the free slots the host had before, so demand is lowered only by
        // slots that were actually held.
        released += std::min<long long>(n, before);
        reclaimRemain4Exclusive(a, host.c_str());
    }
    // Giving slots back makes a satisfied allocation wait for more, unless REL_LOWER_MAX lowers
    // its demand instead.
    if (satisfied && released > 0 && !(req.flags & REL_LOWER_MAX)) {
        moveToWaiting(a);
        satisfied = false;
    }
    if (req.flags & REL_SHRINK) {
        if (!satisfied) moveToRunning(a);
        a->max = a->use;
        a->min = std::min(a->min, a->max);
    } else if (req.flags & REL_LOWER_MAX) {
        // For example, with max 10, 3 released and use 5 at this point, max becomes max(5, 7) = 7.
        a->max = static_cast<int>(std::max<long long>(a->use, a->max - released));
        a->min = std::min(a->min, a->max);
        if (a->use >= a->max) moveToRunning(a);
    }
    writeDataStream(DS_ALLOC_STATE, a);
    if (req.flags & ZOR_SUBDEMAND_FLAG) {
        for (int i = 0; i < req.subCount; i++) {
            zor_alloc_sub_demand_t *in = req.subDemands[i];
            if (!in || in->slots < 0) continue;
            auto *s =
                static_cast<SubDemand *>(hashlookup(a->subDemands, in->filter ? in->filter : ""));
            if (!s) {
                zor_syslog(LOG_WARNING, "%s: sub demand specified non-exist hgroups(%s)", fname,
                           in->filter ? in->filter : "");
                continue;
            }
            // A sub-demand's use never goes below 0. REL_SHRINK sets its demand to that use, and
            // REL_LOWER_MAX lowers the demand by the released slots.
            s->use = std::max(0, s->use - in->slots);
            if (req.flags & REL_SHRINK)
                s->num = s->use;
            else if (req.flags & REL_LOWER_MAX)
                s->num = std::max(0, s->num - in->slots);
        }
    }
    if (a->subDemands->nentries > 0 && (req.flags & (REL_SHRINK | REL_LOWER_MAX))) {
        long long total = 0;
        hashwalk_t walk;
        hashwalkinit(a->subDemands, &walk);
        while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) total += s->num;
        hashwalkend(&walk);
        // For example, with max 5 and sub-demands A (num 4, use 3) and B (num 3, use 2), the total
        // is 7 and the excess is 2. Pass 0 takes unused demand, 1 from each. Pass 1 would cut used
        // slots only if excess remained. Which entries are cut first follows the hash walk's
        // order.
        long long excess = total - a->max;
        for (int pass = 0; pass < 2 && excess > 0; pass++) {
            hashwalkinit(a->subDemands, &walk);
            while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) {
                if (excess <= 0) break;
                const int avail = pass == 0 ? s->num - s->use : s->use;
                const int t = static_cast<int>(std::min<long long>(excess, std::max(0, avail)));
                if (pass == 0) {
                    s->num -= t;
                } else {
                    s->use -= t;
                    s->num = s->use;
                }
                excess -= t;
            }
            hashwalkend(&walk);
        }
    }
    allocsChanged();
    allocSnapshot(a->id);
    treesSnapshot();
    return reply.status(ZORE_OK);
}

int zorallocfree(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorallocfree";
    Replier reply(chan, header, ZOR_ALLOC_FREE_ACK, fname);
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return reply.status(ZORE_UNREGISTERED_CLIENT);
    char *id = nullptr;
    if (!xdr_string2(xdrs, &id)) {
        zor_syslog(LOG_ERR, "%s: error decoding allocation ID from %s %s", fname, client->name,
                   peerOf(chan));
        return reply.status(ZORE_XDR);
    }
    Allocation *a = clientAlloc(client, id);
    free(id);
    if (!a) return reply.status(ZORE_NO_ALLOC);
    zor_syslog(LOG_INFO, "%s: alloc %s (%s) client %s from %s nalloc %d", fname, a->id, a->name,
               client->name, peerOf(chan), client->wait ? client->wait->num : 0);
    // The metadata key "client#id" and a copy of the id are taken before the record is unlinked
    // and its slots are returned.
    std::string key = std::string(client->name ? client->name : "") + "#" + a->id;
    const std::string freed = a->id;
    // The id is removed from the tables and the wait list before the data stream entry and
    // getBackAlloc run.
    hashremove(client->allocTab, a->id);
    hashremove(acbTab, a->id);
    listremove(client->wait, a);
    writeDataStream(DS_ALLOC_FREED, a);
    getBackAlloc(a);
    allocSnapshot(freed.c_str());
    treesSnapshot();
    // Metadata listeners are told only when an entry existed for this allocation.
    if (metadataTab && hashlookup(metadataTab, key.c_str())) {
        free(hashremove(metadataTab, key.c_str()));
        metadataTouched(client->name, freed.c_str());
    }
    return reply.status(ZORE_OK);
}

namespace {

// The grant notice of one grant; 0, or -1 when it could not be encoded.
int callback_(const Grant &g) {
    static const char fname[] = "callback_";
    Allocation *a = g.alloc;
    ClientControlBlock *client = a->client;
    const char *peerName = client && client->name ? client->name : "";
    const int count = static_cast<int>(g.hosts.size());
    // Both arrays hold at least one element, so data() is non-null even for a grant with no hosts.
    std::vector<zor_host_t> hosts(static_cast<size_t>(std::max(1, count)));
    std::vector<zor_hostattr_t> hostattrs(static_cast<size_t>(std::max(1, count)));
    for (int i = 0; i < count; i++) {
        const GrantedHost &granted = g.hosts[static_cast<size_t>(i)];
        hosts[static_cast<size_t>(i)].host = const_cast<char *>(granted.host.c_str());
        hosts[static_cast<size_t>(i)].slots = granted.slots;
        // Each host's booking is copied with the name set to the granted host, so fillHostAttr
        // reads that name.
        HostAcct booked = granted.booked;
        booked.name = const_cast<char *>(granted.host.c_str());
        fillHostAttr(&hostattrs[static_cast<size_t>(i)], &booked);
    }
    zor_allocreply_t reply{};
    reply.allocId = a->id;
    reply.consumer = a->consumer ? a->consumer : const_cast<char *>("");
    reply.client = const_cast<char *>(peerName);
    reply.count = count;
    reply.hosts = hosts.data();
    reply.hostattrs = hostattrs.data();
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = ZOR_ALLOC_REPLY;
    EncodedMsg msg = encodeMessage(&h, &reply, xdr_allocreply);
    // The attribute strings that fillHostAttr made are freed whether or not encoding succeeded.
    for (int i = 0; i < count; i++) {
        zor_hostattr_t &attrs = hostattrs[static_cast<size_t>(i)];
        for (int k = 0; k < attrs.count; k++) {
            free(attrs.attributes[k].name);
            if (attrs.attributes[k].value.type == ZOR_VALUE_STRING)
                free(attrs.attributes[k].value.value.str);
        }
        free(attrs.attributes);
    }
    if (!msg.ok()) {
        zor_syslog(LOG_ERR, "%s: encode allocreply failed from %s", fname, peerName);
        // The booking stands once the pass is over: rather than a grant its
        // client never hears of, the daemon ends before the turn commits it.
        if (msg.error() == ZORE_NO_MEM) zorkdexit(ZORKD_EXIT_NOMEM);
        return -1;
    }
    zor_syslog(LOG_INFO, "%s: notify client %s of alloc %s done at %s", fname, peerName, a->id,
               peerName);
    // Without a channel the notice is dropped, yet 0 is still returned.
    if (client && client->chan) enqueueMsg(client->chan, std::move(msg));
    return 0;
}

}  // namespace

void sendGrantNotices(const GrantList &grants) {
    // A failed notice is logged and the remaining grants are still sent.
    for (const Grant &g : grants)
        if (callback_(g) < 0)
            zor_syslog(LOG_ERR, "%s: failed to notify client %s about allocation %s", "allocate2",
                       g.alloc->client && g.alloc->client->name ? g.alloc->client->name : "",
                       g.alloc->id);
}

void allocHandlers() {
    // Registers the four request handlers by opcode; each row carries ZOR_ROW_REFUSED_ON_PLAIN.
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_ALLOC_REQ, zorallocreq, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_REALLOC_REQ, zorreallocreq, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_RELEASE_REQ, zorreleasereq, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ALLOC_FREE, zorallocfree, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
}
