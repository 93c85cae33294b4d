// The small client requests (client list, locate, block-list removal, the
// requirement and consumer-path checks), the host attributes of allocated
// hosts, and the host and container state changes pushed to clients.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/events.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/store.h"

namespace {

// Event numbers handed to zor_logevent by notifyHostStateChange, one for each kind of host event
// it records.
enum {
    EVENT_SYS_HOST_UNAVAIL = 4,
    EVENT_SYS_HOST_CLOSED = 6,
    EVENT_SYS_HOST_CLOSED_RECLAIM = 15,
};

// Maps a null text to an empty literal so it can be encoded or duplicated; that literal is shared
// and must never be freed.
const char *orEmpty(const char *text) {
    return text ? text : "";
}

// Calls fn on each client of the circular client list, whose head block serves as the sentinel,
// and does nothing before clientinit has made the list. fn must leave the current client in the
// list, because its forw is read after fn returns.
template <class Fn>
void eachClient(Fn fn) {
    if (!clientTable.ccb) return;
    for (auto *c = reinterpret_cast<ClientControlBlock *>(clientTable.ccb->forw);
         c != reinterpret_cast<ClientControlBlock *>(clientTable.ccb); c = c->forw)
        fn(c);
}

// The client list: a count, then seven fields per client.
struct ClientList {};

// The record borrows the block's own pointers, so it must not outlive the client. A client without
// a channel reports channel -1, and a null user is sent as an empty text.
zor_clientstat_t statOf(ClientControlBlock *c) {
    zor_clientstat_t s{};
    s.name = c->name;
    s.description = c->description;
    s.channel = c->chan ? c->chan->fd : -1;
    s.state = c->state;
    s.flags = static_cast<int>(c->flags);
    s.user = c->user ? c->user : const_cast<char *>("");
    s.timeout = c->keepAlive;
    return s;
}

// The ClientList argument carries nothing, since the list comes from the global table. The count
// is taken from the list head. Once one client fails to encode, the rest are skipped and FALSE is
// returned.
bool_t codeClientList(XDR *xdrs, ClientList *, zor_msghdr *header) {
    int count = clientTable.ccb ? clientTable.ccb->num : 0;
    if (!xdr_int(xdrs, &count)) return FALSE;
    bool_t ok = TRUE;
    eachClient([&](ClientControlBlock *c) {
        zor_clientstat_t s = statOf(c);
        if (ok && !xdr_zor_clientstat(xdrs, &s, header)) ok = FALSE;
    });
    return ok;
}

// Queues a message that no request asked for; 0, -1 when it does not encode,
// -2 without memory (logged with `bufferFailure`), -3 when it is not queued.
template <class T>
int push(channel_t *chan, int opcode, T *record, bool_t (*coder)(XDR *, T *, zor_msghdr *),
         const char *fname, const char *bufferFailure) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    EncodedMsg msg = encodeMessage(&h, record, coder);
    if (!msg.ok()) {
        if (msg.error() != ZORE_NO_MEM) return -1;
        zor_syslog(LOG_ERR, bufferFailure, fname);
        return -2;
    }
    return enqueueMsg(chan, std::move(msg)) < 0 ? -3 : 0;
}

// Prefers the name of the host record the account points to, and falls back on the account's own
// name.
const char *hostNameOf(const HostAcct *acct) {
    return acct->host ? acct->host->hostName : acct->name;
}

// Finds the account that the account's host group keeps for the same host. It searches the group's
// free table first and the busy table only when that misses. Returns null without a group or when
// neither table holds the host.
HostAcct *groupAcct(const HostAcct *acct) {
    const HostGroup *g = acct->group;
    if (!g) return nullptr;
    const char *name = hostNameOf(acct);
    HostAcct *found = g->freeTab ? static_cast<HostAcct *>(hashlookup(g->freeTab, name)) : nullptr;
    if (!found && g->busyTab) found = static_cast<HostAcct *>(hashlookup(g->busyTab, name));
    return found;
}

// A positive slot count on the account wins. Otherwise the result is the larger of the group
// account's slot count and used plus free slots; for example numSlots 0, a group account with 4,
// euse 2 and numFree 1 give max(4, 3) = 4.
int maxSlots(const HostAcct *acct) {
    if (acct->slots.numSlots >= 1) return acct->slots.numSlots;
    const HostAcct *member = groupAcct(acct);
    return std::max(member ? member->slots.numSlots : 0, acct->slots.euse + acct->slots.numFree);
}

// Both name and value are fresh copies owned by the attribute, and a null value becomes an empty
// string.
void setString(zor_attribute_t &a, const char *name, const char *value) {
    a.name = gstrdup(name);
    a.value.type = ZOR_VALUE_STRING;
    a.value.value.str = gstrdup(orEmpty(value));
}

void setInt(zor_attribute_t &a, const char *name, int value) {
    a.name = gstrdup(name);
    a.value.type = ZOR_VALUE_INT;
    a.value.value.i = value;
}

}  // namespace

// A memory failure while encoding is answered with a ZORE_NO_MEM status. Any other encoding
// failure is logged and returns -1 without sending a reply.
int zorclientinfo(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zorclientinfo";
    Replier reply(chan, header, ZOR_CLIENT_INFO_REPLY, fname);
    zor_msghdr h = reply.header(0);
    ClientList list;
    EncodedMsg msg = encodeMessage(&h, &list, codeClientList);
    if (msg.error() == ZORE_NO_MEM) return reply.status(ZORE_NO_MEM);
    if (!msg.ok()) {
        zor_syslog(LOG_ERR, "%s: xdr encode client failed to %s", fname, chan->peerText);
        return -1;
    }
    return reply.send(std::move(msg));
}

// Makes two passes over the client list: the first counts the matches so one array of that size is
// allocated, and the second fills it with copied texts. A null or empty name matches every client.
// With no match the reply stays zeroed and 0 is returned; -1 means a null reply or no memory, and
// the reply then holds nothing to free.
int fillClientInfoReply(zor_client_info_reply_t *reply, const char *name) {
    if (!reply) return -1;
    *reply = zor_client_info_reply_t{};
    bool all = !name || !*name;
    int n = 0;
    eachClient([&](ClientControlBlock *c) {
        if (all || strcmp(c->name, name) == 0) n++;
    });
    if (n == 0) return 0;
    reply->clients =
        static_cast<zor_clientinfo_t *>(calloc(static_cast<size_t>(n), sizeof(zor_clientinfo_t)));
    if (!reply->clients) return -1;
    eachClient([&](ClientControlBlock *c) {
        if (!all && strcmp(c->name, name) != 0) return;
        // count advances with each filled entry, so it ends equal to n as long as the list is
        // unchanged between the passes.
        zor_clientinfo_t &e = reply->clients[reply->count++];
        e.name = gstrdup(c->name);
        e.peer = gstrdup(c->chan ? c->chan->peerText : "");
        e.description = gstrdup(orEmpty(c->description));
    });
    return 0;
}

// The decoded name is freed right after the search. The reply list is freed after encoding, and
// also when filling it fails.
int zorlocate(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorlocate";
    Replier reply(chan, header, ZOR_CLIENT_LOCATE_REPLY, fname);
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) {
        zor_syslog(LOG_ERR, "%s: xdr client locate request failed", fname);
        return reply.status(ZORE_XDR);
    }
    zor_client_info_reply_t list{};
    int rc = fillClientInfoReply(&list, name);
    free(name);
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s: fillClientInfoReply() failed", fname);
        zor_free_client_info_reply(&list);
        return reply.status(ZORE_NO_MEM);
    }
    rc = reply.body(&list, xdr_zor_client_info_reply, false,
                    "%s: failed to encode container information reply");
    zor_free_client_info_reply(&list);
    return rc;
}

// Removes hosts from an allocation's block list as one step: every named host must be on the list,
// or the request fails with nothing removed.
int zorwhitelist(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorwhitelist";
    if (!chan) return -1;
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    Replier reply(chan, header, ZOR_WHITELIST_ACK, fname);
    char *id = nullptr;
    int count = 0;
    // Each name takes at least its 4-byte length.
    if (!xdr_string2(xdrs, &id) || !xdr_int(xdrs, &count) || count < 0 ||
        !zor_xdr_countfits(xdrs, count, 4)) {
        free(id);
        zor_syslog(LOG_ERR, "%s: xdr failed", fname);
        return reply.status(ZORE_XDR);
    }
    auto *alloc = acbTab ? static_cast<Allocation *>(hashlookup(acbTab, id)) : nullptr;
    free(id);
    if (!alloc) return reply.status(ZORE_NO_ALLOC);
    // A cluster administrator passes outright. Anyone else must be an administrator of the
    // allocation's consumer, and that check's code becomes the reply status.
    if (checkAccess(chan, ACCESS_CLUSTER_ADMIN, nullptr) != 0) {
        if (int code = checkAccess(chan, ACCESS_CONSUMER_ADMIN, alloc->consumer))
            return reply.status(code);
    }
    std::vector<char *> names;
    // Frees every decoded name on each return path, including the early failures inside the loop.
    struct FreeNames {
        std::vector<char *> &v;
        ~FreeNames() {
            for (char *n : v) free(n);
        }
    } freeNames{names};
    names.reserve(static_cast<size_t>(count));
    // Each name is checked as it is decoded. The first decode failure or the first host that is
    // not blocked ends the request before anything is removed.
    for (int i = 0; i < count; i++) {
        char *host = nullptr;
        if (!xdr_string2(xdrs, &host)) return reply.status(ZORE_XDR);
        names.push_back(host);
        if (!alloc->blocked || !hashlookup(alloc->blocked, host))
            return reply.status(ZORE_HOST_NOT_BLOCKED);
    }
    // Reached only after every name passed the check, so the blocked table exists here; each
    // removed entry is freed.
    for (char *host : names) free(hashremove(alloc->blocked, host));
    // Writes the allocation's new state to the data stream and flags it as changed.
    writeDataStream(DS_ALLOC_STATE, alloc);
    allocationTouched(alloc->id);
    return reply.status(ZORE_OK);
}

// Only checks that the requirement text compiles. The compiled form, including the usage queue
// that is released separately from freeResReq, is freed at once, and the reply is ZORE_OK or
// ZORE_BAD_RESREQ.
int zorverifyresreq(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorverifyresreq";
    if (!chan) return -1;
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    Replier reply(chan, header, ZOR_VERIFY_RESREQ_ACK, fname);
    char *text = nullptr;
    if (!xdr_string2(xdrs, &text)) {
        zor_syslog(LOG_ERR, "%s: xdr decode resource requirement failed", fname);
        return reply.status(ZORE_XDR);
    }
    ResReq *compiled = compileResReq(text);
    free(text);
    if (!compiled) return reply.status(ZORE_BAD_RESREQ);
    freeRusageQ(compiled->rusage);
    freeResReq(&compiled);
    return reply.status(ZORE_OK);
}

int zorverifyconsumerpath(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorverifyconsumerpath";
    if (!chan) return -1;
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    Replier reply(chan, header, ZOR_VERIFY_CONSUMER_PATH_ACK, fname);
    char *path = nullptr;
    char *group = nullptr;
    bool decoded = xdr_string2(xdrs, &path) && xdr_string2(xdrs, &group);
    // The status is computed in one place so that path and group are freed after it on every
    // outcome. The path must name a leaf consumer in the forest. An empty group then suffices;
    // otherwise the group must exist and the path must be a childless node of that group's policy
    // tree.
    auto status = [&]() -> int {
        if (!decoded) {
            zor_syslog(LOG_ERR, "%s: xdr failed", fname);
            return ZORE_XDR;
        }
        if (!nodelookup(forest.ctree, path)) return ZORE_NO_CONSUMER;
        if (!getforestleaf(path)) return ZORE_NOT_LEAF;
        if (!*group) return 0;
        auto *g = resGroups.hgtab ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, group))
                                  : nullptr;
        if (!g) return ZORE_NO_RESOURCE_GROUP;
        ConsumerNode *node = nodelookup(g->policy, path);
        return node && !node->child ? 0 : ZORE_NOT_LEAF_IN_GROUP;
    }();
    free(path);
    free(group);
    return reply.status(status);
}

// Allocates room for six attributes. An account with a host record fills all six, starting with
// cpuf and type; one without fills only the last four. Missing host info gives cpuf 0 and an empty
// type. Returns -1 only for null arguments.
int fillHostAttr(zor_hostattr_t *attrs, HostAcct *acct) {
    if (!attrs || !acct) return -1;
    *attrs = zor_hostattr_t{};
    attrs->attributes = static_cast<zor_attribute_t *>(gcalloc(6, sizeof(zor_attribute_t)));
    int &n = attrs->count;
    if (acct->host) {
        const HostInfo *info = acct->host->info;
        zor_attribute_t &cpuf = attrs->attributes[n++];
        cpuf.name = gstrdup("cpuf");
        cpuf.value.type = ZOR_VALUE_FLOAT;
        cpuf.value.value.f = info ? info->cpuFactor : 0.0f;
        setString(attrs->attributes[n++], "type", info ? info->hostType : nullptr);
    }
    setString(attrs->attributes[n++], "rgroup", acct->group ? acct->group->name : nullptr);
    // Set to "exclusive" when the account's flag bit of value 4 is set, and empty otherwise.
    setString(attrs->attributes[n++], "distribute", (acct->flags & 4) ? "exclusive" : "");
    setInt(attrs->attributes[n++], "numstandby", acct->slots.numAffinity);
    setInt(attrs->attributes[n++], "maxslots", maxSlots(acct));
    return 0;
}

// Logs the change and records a system event for the unavailable and closed states; for a closed
// host the event kind depends on whether its status is one of the two reclaim closings. Then each
// allocation on each account of the host whose client has a channel is sent a state change.
// Returns how many were sent, including those whose push failed. A null host gives 0.
int notifyHostStateChange(HostRecord *host, int state) {
    static const char fname[] = "notifyHostStateChange";
    if (!host) return 0;
    zor_syslog(LOG_INFO, "%s: notify client host %s state has changed to %s", fname, host->hostName,
               zor_hoststate_name(state));
    const char *cluster = orEmpty(zkd ? zkd->clusterName : nullptr);
    if (state == HOST_UNAVAIL) {
        zor_logevent("tav_zorkd", EVENT_SYS_HOST_UNAVAIL,
                     "Host <%s> has become unavailable in cluster <%s>", host->hostName, cluster);
    } else if (state == HOST_CLOSED) {
        if (host->status == HOST_STAT_CLOSED_RECLAIM_SCAV ||
            host->status == HOST_STAT_CLOSED_RECLAIM_ADMIN)
            zor_logevent("tav_zorkd", EVENT_SYS_HOST_CLOSED_RECLAIM,
                         "Host <%s> has been closed and its work will be reclaimed in cluster <%s>",
                         host->hostName, cluster);
        else
            zor_logevent("tav_zorkd", EVENT_SYS_HOST_CLOSED,
                         "Host <%s> has become closed in cluster <%s>", host->hostName, cluster);
    }
    int notified = 0;
    link_t *accts = nullptr;
    initLinkWalk(host->hostAccts, &accts);
    while (auto *acct = static_cast<HostAcct *>(walkLink(&accts))) {
        link_t *allocs = nullptr;
        initLinkWalk(acct->allocs, &allocs);
        while (auto *alloc = static_cast<Allocation *>(walkLink(&allocs))) {
            // Allocations whose client is gone or has no channel are skipped and not counted.
            if (!alloc->client || !alloc->client->chan) continue;
            HostAcct *own = allochacctbyhost(alloc, host->hostName);
            zor_hoststatechange_t chg{};
            chg.host = host->hostName;
            chg.state = state;
            chg.allocId = alloc->id;
            chg.client = alloc->client->name;
            chg.consumer = const_cast<char *>(orEmpty(alloc->consumer));
            // The slots sent are those free on the allocation's own account for this host, or 0
            // when it holds none there.
            chg.slots = own ? own->slots.numFree : 0;
            if (notifyAllocHostStateChange(alloc, &chg) < 0)
                zor_syslog(LOG_ERR, "%s: failed notifying client %s allocation %s", fname,
                           alloc->client->name, alloc->id);
            notified++;
        }
    }
    return notified;
}

// Folds the return codes of push into -1 or 0. Only the encoding failure is logged here, since
// push logs a memory failure itself. A client without a channel gives 0 and nothing is sent.
int notifyAllocHostStateChange(Allocation *alloc, zor_hoststatechange_t *chg) {
    static const char fname[] = "notifyAllocHostStateChange";
    if (!alloc || !chg) return -1;
    if (!alloc->client || !alloc->client->chan) return 0;
    int rc = push(alloc->client->chan, ZOR_HOST_STATE_CHANGE, chg, xdr_hoststatechange, fname,
                  "%s: calloc() failed (%m)");
    if (rc == -1)
        zor_syslog(LOG_ERR, "%s: failed to encode %s state %d", fname, chg->host, chg->state);
    return rc < 0 ? -1 : 0;
}

// Sends the change to the container's client, or returns 0 and sends nothing when there is no
// client or it has no channel. Exit status and reason are sent only for the finish state; for
// other states they stay zero.
int notifyContainerStateChg(ContainerControlBlock *container, int state) {
    static const char fname[] = "notifyContainerStateChg";
    if (!container) return -1;
    zor_syslog(LOG_INFO, "%s: notify client container %s state has changed to %s", fname,
               container->id, zor_containerstate_name(state));
    ClientControlBlock *client = container->cref;
    if (!client || !client->chan) return 0;
    zor_containerstatechg_t chg{};
    chg.containerId = container->id;
    chg.state = state;
    chg.allocId = const_cast<char *>(orEmpty(container->allocId));
    chg.client = client->name;
    if (state == CONTAINER_FINISH) {
        chg.exitStatus = container->exec.exitStatus;
        chg.exitReason = container->exec.exitReason;
    }
    int rc = push(client->chan, ZOR_CONTAINER_STATE_CHG, &chg, xdr_containerstatechg, fname,
                  "%s: calloc failed (%m)");
    // The logged size is the encoded record length plus the message header.
    if (rc == -1)
        zor_syslog(LOG_ERR, "%s: failed to xdr encode %d bytes to %s", fname,
                   xdrlen_containerstatechg(&chg) + ZOR_MSGHDR_SIZE, client->chan->peerText);
    return rc < 0 ? -1 : 0;
}
