// The client table: registration (with take-over of a record that outlived
// its channel), unregistration, removal, the socket-down callback and the
// housekeeping that turns disconnected clients into zombies and expires them.
#include "zorkd/clients/clients.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"
#include "zorkd/sched/alloc_store.h"
#include "zorkd/store/store.h"

// The global table: the circular list ccb of client blocks, clientTab keyed by name, and ctab
// keyed by channel.
ClientTable clientTable;

namespace {

// Grows with every automatic name tried and is never reset, so names skipped because they were in
// use are not tried again.
int autoNameCounter = 0;

// What a run of removals owes the status files; a housekeeping pass writes
// each of them once, after all its removals.
struct Owed {
    bool allocations = false;
    bool metadata = false;
};

// Adapter with the shape atsockdown expects; the result of clientstroke is dropped.
void strokeCallback(channel_t *chan) {
    clientstroke(chan);
}

// Nulling the pointer makes a later free or freeText on the same field do nothing.
void freeText(char *&text) {
    free(text);
    text = nullptr;
}

// The allocation snapshot is written only without the journal, but every consumer tree of the
// forest is always snapshotted. At timing level 2 and above, each tree write is timed on its own.
void writeAllocationSnapshots() {
    // Each removed allocation was marked as it went (getBackAlloc).
    if (!journalOn()) timeStep("allocation_snapshot()", allocation_snapshot);
    for (ConsumerTree *tree = forest.pcb; tree; tree = tree->next) {
        if (zortiminglevel < 2) {
            consumertree_snapshot(tree);
            continue;
        }
        // The lambda captures nothing, so the tree reaches it through this static.
        static ConsumerTree *current;
        current = tree;
        timeStep("consumertree_snapshot()", [] { consumertree_snapshot(current); });
    }
}

// With the journal open each changed client is marked where it changes.
void writeClientSnapshot() {
    if (journalOn()) return;
    timeStep("client_snapshot()", client_snapshot);
}

// Deletes the metadata of the client's allocations; true when any went.
bool dropMetadata(const char *client) {
    // Keys are collected during the walk and removed only after it ends, so the table never
    // changes mid-walk. With the journal on, each key is split at its last '#' into the two parts
    // given to journalMarkMetadata; for example "x#y#z" gives "x#y" and "z".
    if (!metadataTab) return false;
    std::vector<std::string> keys;
    hashwalk_t walk;
    hashwalkinit(metadataTab, &walk);
    while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
        if (strcmp(e->client, client) == 0) keys.push_back(metadataKey(e->client, e->allocId));
    hashwalkend(&walk);
    for (const std::string &k : keys) free(hashremove(metadataTab, k.c_str()));
    if (journalOn())
        for (const std::string &k : keys) {
            const size_t mark = k.rfind('#');
            journalMarkMetadata(k.substr(0, mark).c_str(), k.substr(mark + 1).c_str());
        }
    return !keys.empty();
}

// Unbinds the client from its channel: the channel key leaves ctab and the socket-down callback is
// cleared, while the record stays in the name table. Does nothing when there is no channel.
void detach(ClientControlBlock *client) {
    if (!client->chan) return;
    SockKey key(client->chan);
    hashremove(clientTable.ctab, key.text);
    atsockdown(client->chan->fd, nullptr);
    client->chan = nullptr;
    allocsChanged();
}

// Frees one client and everything it holds, leaving the status writes in owed for the caller to
// pay once for a whole run. Each waiting allocation leaves both the client's table and the global
// one, is reported freed on the data stream, and is given back.
void removeClient(ClientControlBlock *client, Owed *owed) {
    while (auto *alloc = static_cast<Allocation *>(listpop(client->wait))) {
        hashremove(client->allocTab, alloc->id);
        if (acbTab) hashremove(acbTab, alloc->id);
        writeDataStream(DS_ALLOC_FREED, alloc);
        getBackAlloc(alloc);
    }
    cm_clearClientRef(client);
    journalMarkClient(client->name);
    owed->allocations = true;
    if (dropMetadata(client->name)) owed->metadata = true;
    // The name leaves the table before it is freed, because the removal needs the text as its key.
    hashremove(clientTable.clientTab, client->name);
    freeText(client->name);
    freeText(client->description);
    client->ztime = 0;
    client->lastheartbeat = 0;
    // Detaching before the block is unlinked and put back clears the channel lookup and callback
    // that would otherwise still reach the block.
    detach(client);
    listremove(clientTable.ccb, client);
    putCcb(client);
}

// Metadata is written only without the journal, because dropMetadata has already marked each entry
// when the journal is on.
void pay(const Owed &owed) {
    if (owed.allocations) writeAllocationSnapshots();
    if (owed.metadata && !journalOn()) write_metadata();
}

// Uses the configured discipline time when it is positive, and 120 otherwise.
int disciplineTimeout() {
    return zkd && zkd->disciplineTimeout > 0 ? zkd->disciplineTimeout : 120;
}

const char *hostNameOf(const HostAcct *acct) {
    return acct->host ? acct->host->hostName : acct->name;
}

// Counts the reclaim records over all of the client's allocations to size the reply arrays;
// entries left empty later mean fewer may be filled.
int totalReclaims(ClientControlBlock *client) {
    int total = 0;
    for (auto *a = reinterpret_cast<Allocation *>(client->wait->forw);
         a != reinterpret_cast<Allocation *>(client->wait); a = a->forw)
        if (a->reclaimedRecords) total += a->reclaimedRecords->num;
    return total;
}

// Fills the recalled hosts of one reclaim record into an entry's host array;
// the number filled.
int fillRecalledHosts(const ClientControlBlock *client, const Allocation *alloc, Reclamation *rec,
                      zor_host_t **hosts) {
    // The logs carry the name of the public fill function that calls this.
    static const char fname[] = "fillReclaimInfoReply4Client";
    *hosts = nullptr;
    if (!rec->hosts || rec->hosts->nentries == 0) return 0;
    *hosts = static_cast<zor_host_t *>(
        gcalloc(static_cast<size_t>(rec->hosts->nentries), sizeof(zor_host_t)));
    int n = 0;
    hashwalk_t walk;
    hashwalkinit(rec->hosts, &walk);
    while (auto *acct = static_cast<HostAcct *>(hashwalk(&walk))) {
        zor_host_t &h = (*hosts)[n++];
        h.host = gstrdup(hostNameOf(acct));
        // The slots reported are those recalled minus those in transfer; for example 5 recalled
        // with 2 in transfer report 3.
        h.slots = acct->slots.numRecalled - acct->slots.numTransfer;
        zor_syslog(LOG_DEBUG, "%s: reclaim client (%s) alloc(%s), host(%s), slots(%d)", fname,
                   client->name, alloc->id, h.host, h.slots);
    }
    hashwalkend(&walk);
    return n;
}

// The entry's timeout, moving the allocation's deadline on so the client
// gets at least the discipline time.
int reclaimTimeout(Allocation *alloc) {
    // The reported timeout is whatever remains beyond the discipline time. With a discipline time
    // of 120, a deadline 300 s away is kept and reports 180. A deadline 50 s away, or already
    // past, is moved to now + 120 and reports 0.
    time_t now = zor_time();
    time_t t = std::max<time_t>(disciplineTimeout(), alloc->deadline - now);
    alloc->deadline = now + t;
    int timeout = static_cast<int>(t - disciplineTimeout());
    zor_syslog(LOG_DEBUG, "%s: reclaim alloc(%s) timeout(%d)", "fillReclaimInfoReply4Client",
               alloc->id, timeout);
    return timeout;
}

// Walks every reclaim record of the client's allocations, in list order.
template <class Fn>
void eachReclaim(ClientControlBlock *client, Fn fn) {
    for (auto *a = reinterpret_cast<Allocation *>(client->wait->forw);
         a != reinterpret_cast<Allocation *>(client->wait); a = a->forw) {
        if (!a->reclaimedRecords) continue;
        for (auto *r = reinterpret_cast<Reclamation *>(a->reclaimedRecords->forw);
             r != reinterpret_cast<Reclamation *>(a->reclaimedRecords); r = r->forw)
            fn(a, r);
    }
}

// Appends the counter to autoAssignedClient until the name is not in the table.
std::string autoName() {
    for (;;) {
        std::string name = "autoAssignedClient" + std::to_string(autoNameCounter++);
        if (!hashlookup(clientTable.clientTab, name.c_str())) return name;
    }
}

// Another record that this channel carries gives it up: a channel is one
// client's at a time.
void releaseChannel(channel_t *chan, ClientControlBlock *keep) {
    // The other record becomes a zombie as of now, so housekeeping expires it later; it loses only
    // its channel binding here, and the socket-down callback is not cleared.
    ClientControlBlock *other = clientbychan(chan);
    if (!other || other == keep) return;
    other->state = CLIENT_ZOMBIE;
    other->ztime = zor_time();
    journalMarkClient(other->name);
    SockKey key(chan);
    hashremove(clientTable.ctab, key.text);
    other->chan = nullptr;
    allocsChanged();
}

// Owns the reply arrays built by fill. It does not own the container entries' texts and specs, or
// the client name and description.
struct RegisterReply {
    zor_registerreply_t r{};
    bool extended = false;

    ~RegisterReply() {
        for (int i = 0; i < r.allocations.count; i++) freezoralloc(&r.allocations.allocations[i]);
        free(r.allocations.allocations);
        // The container entries borrow the blocks' texts and specs.
        free(r.containers.containers);
        zor_free_reclaim_info_reply(&r.reclaims);
        zor_free_reclaim_ext_info_reply(&r.reclaimsExt);
    }

    // The request is copied struct-wise, so its other texts stay owned by req and its FreeReq;
    // name and description then come from the client record. The allocation array is sized to the
    // waiting list, and count advances only when mkzoralloc succeeds, so a failed entry's slot is
    // reused. The registration kind in regFlags decides which reclaim reply is filled.
    void fill(ClientControlBlock *client, const zor_registerreq_t &req) {
        r.client = req;
        r.client.name = client->name;
        r.client.description = client->description;
        r.client.callbacks = nullptr;
        int n = client->wait->num;
        if (n > 0)
            r.allocations.allocations = static_cast<zor_allocation_t *>(
                gcalloc(static_cast<size_t>(n), sizeof(zor_allocation_t)));
        for (auto *a = reinterpret_cast<Allocation *>(client->wait->forw);
             a != reinterpret_cast<Allocation *>(client->wait); a = a->forw)
            if (mkzoralloc(a, &r.allocations.allocations[r.allocations.count]) == 0)
                r.allocations.count++;
        cm_fillContainerInfo(&r.containers, client);
        extended = client->regFlags & CLIENT_REG_EXTENDED;
        if (extended)
            fillReclaimExtInfoReply4Client(&r.reclaimsExt, client);
        else
            fillReclaimInfoReply4Client(&r.reclaims, client);
    }

    // The name and description belong to the client record.
    void release() {
        r.client.name = nullptr;
        r.client.description = nullptr;
    }
};

}  // namespace

// All four tables are sized to half the channel limit. Returns the result of secinit.
int clientinit() {
    int size = ChanMaxConn / 2;
    clientTable.ccb = listmake("client control block");
    socketContexts.stab = hashmake(size);
    socketContexts.rfstab = hashmake(size);
    clientTable.ctab = hashmake(size);
    clientTable.clientTab = hashmake(size);
    return secinit();
}

// Registers this table of requests with the dispatcher, then has each other request family
// register its own rows.
void clientHandlers() {
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_CLIENT_REGISTER, zorregister, ZOR_CLIENT_REGISTER, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CLIENT_REGISTER_EXT, zorregister, ZOR_CLIENT_REGISTER_EXT, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CLIENT_UNREGISTER, zorunregister, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CLIENT_REMOVE, zorclientremove},
        {ZOR_LOGON, zorlogon, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_LOGOFF, zorlogoff, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_REFRESH_CREDENTIAL, zorrefreshcredential, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CLIENT_INFO, zorclientinfo, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CLIENT_LOCATE, zorlocate, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_WHITELIST, zorwhitelist, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_VERIFY_RESREQ, zorverifyresreq, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_VERIFY_CONSUMER_PATH, zorverifyconsumerpath, ZOR_ROW_REFUSED_ON_PLAIN},
        // The password request never closes the channel, whatever its result.
        {ZOR_SETPASS, zorsetpass, ZOR_ROW_REFUSED_ON_PLAIN | ZOR_ROW_RESULT_IGNORED},
        {ZOR_USER_ADD_REQ, zoruseradd, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_USER_MODIFY_REQ, zorusermodify, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_USER_DEL_REQ, zoruserdel, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_USER_INFO_REQ, zoruserlist, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ROLES_USER_REQ, zorgetroles4user, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_USERS_ROLE_REQ, zorgetusers4role, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ADD_ROLEUSER_REQ, zoradddelroleuser, ZOR_ADD_ROLEUSER_REQ, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_DEL_ROLEUSER_REQ, zoradddelroleuser, ZOR_DEL_ROLEUSER_REQ, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_PERMISSION_INFO, zorgetpermissions, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CHECK_RBAC_PERMISSON, zorcheckrbacpermission, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_RBACROLE_ADD, zormodifyrbacrole, 1, ZOR_ROW_REFUSED_ON_PLAIN},  // add
        {ZOR_RBACROLE_MODIFY, zormodifyrbacrole, 0, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_RBACROLE_DEL, zordelrbacrole, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_RBACROLES_USER, zorgetrbacroles, 0, ZOR_ROW_REFUSED_ON_PLAIN},  // the selector
        {ZOR_RBACROLES_USER2, zorgetrbacroles, 1, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_USERS_RBACROLE, zorgetusers4rbacrole, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ASSIGN_RBAC_ROLE_FOR_USER, zorassignusers2rbacrole, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_UNASSIGN_RBAC_ROLE_FOR_USER, zorunassignusers4rbacrole, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
    allocHandlers();
    metadataHandlers();
    consumerHandlers();
    planHandlers();
    groupHandlers();
    hostControlHandlers();
}

// A decoding failure returns -1 without a reply, and an empty name gets an automatic one. An
// existing record of that name can be taken only when it is a zombie, has no channel, or the
// request sets CLIENT_TAKEOVER. If the record also holds a user, the channel's user must match it.
// When no record exists, a new block is listed and installed under the name.
int zorregister(channel_t *chan, XDR *xdrs, zor_msghdr *header, int opcode) {
    static const char fname[] = "zorregister";
    zor_registerreq_t req{};
    if (!xdr_zor_registerreq(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr client registration request failed", fname);
        return -1;
    }
    struct FreeReq {
        zor_registerreq_t &r;
        ~FreeReq() { xdr_freeRecord(xdr_zor_registerreq, &r, nullptr); }
    } freeReq{req};
    Replier reply(chan, header, ZOR_CLIENT_REGISTER_ACK, fname);

    bool automatic = !req.name || !*req.name;
    std::string name = automatic ? autoName() : req.name;
    auto *client =
        static_cast<ClientControlBlock *>(hashlookup(clientTable.clientTab, name.c_str()));
    if (client) {
        bool free =
            client->state == CLIENT_ZOMBIE || !client->chan || (req.flags & CLIENT_TAKEOVER);
        if (!free) return reply.status(ZORE_CLIENT_NAME_IN_USE);
        if (client->user && *client->user) {
            const char *user = channelUser(chan);
            if (!user || strcmp(user, client->user) != 0) {
                zor_syslog(LOG_INFO,
                           "%s: current client does not have right to recover from client <%s>",
                           fname, name.c_str());
                return reply.status(ZORE_NO_PRIVILEGE);
            }
        }
        // On its own channel the record is refreshed in place: closing that
        // channel would drop the reply and the caller's logon with it.
        if (client->chan && client->chan != chan) closeChannel(client->chan);
        freeText(client->name);
        freeText(client->description);
        freeText(client->user);
    } else {
        client = getCcb();
        listprepend(clientTable.ccb, client);
        hashinstall(clientTable.clientTab, name.c_str(), client);
    }
    // Any other record bound to this channel gives it up before this client takes it.
    releaseChannel(chan, client);

    const char *user = channelUser(chan);
    client->name = gstrdup(name.c_str());
    client->description = gstrdup(req.description ? req.description : "");
    client->user = gstrdup(user ? user : "");
    // CLIENT_RECOVERABLE is always added, so a later socket-down keeps the record as a zombie
    // instead of removing it.
    client->flags = static_cast<unsigned>(req.flags) | CLIENT_RECOVERABLE;
    if (opcode == ZOR_CLIENT_REGISTER_EXT)
        client->regFlags |= CLIENT_REG_EXTENDED;
    else
        client->regFlags &= ~static_cast<unsigned>(CLIENT_REG_EXTENDED);
    // keepAlive is -1 unless the request gives one; housekeeping reads it as minutes.
    client->keepAlive = (req.flags & CLIENT_KEEPALIVE_GIVEN) ? req.timeout : -1;
    client->state = CLIENT_REGISTERED;
    // A registered client lives under its keep-alive, with the full reply bound.
    _chanSetKnown_(chan);
    allocsChanged();
    journalMarkClient(client->name);
    client->ztime = 0;
    client->lastheartbeat = 0;
    // Binding only when the channel differs avoids a second ctab entry and callback for a client
    // that re-registers on its own channel.
    if (client->chan != chan) {
        client->chan = chan;
        SockKey key(chan);
        hashinstall(clientTable.ctab, key.text, client);
        atsockdown(chan->fd, strokeCallback);
    }
    writeClientSnapshot();
    zor_syslog(LOG_INFO, "%s: client %s chan %d from %s registered ok", fname, client->name,
               chan->fd, chan->peerText);

    RegisterReply body;
    body.fill(client, req);
    int rc = body.extended ? reply.body(&body.r, xdr_zor_registerreply_ext, true)
                           : reply.body(&body.r, xdr_zor_registerreply, true);
    body.release();
    // The reclaim table is notified only after the reply has been sent.
    if (rc == 0) notifyReclaimTab(forest.reclaimtab);
    return rc;
}

// Only a channel that carries a client can unregister, and that client is removed at once.
int zorunregister(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zorunregister";
    Replier reply(chan, header, ZOR_CLIENT_UNREGISTER_ACK, fname);
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return reply.status(ZORE_UNREGISTERED_CLIENT);
    clientcleanup(client);
    writeClientSnapshot();
    return reply.status(ZORE_OK);
}

// Requires cluster administration. Only a client without a channel is removed. A connected one is
// answered with ZORE_CLIENT_NAME_IN_USE, and an unknown name with ZORE_NO_CLIENT.
int zorclientremove(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorclientremove";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    Replier reply(chan, header, ZOR_CLIENT_REMOVE_ACK, fname);
    if (int code = checkAccess(chan, ACCESS_CLUSTER_ADMIN, nullptr)) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to remove client", fname,
                   chan->peerText);
        return reply.status(code);
    }
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) {
        zor_syslog(LOG_ERR, "%s: xdr client remove request failed", fname);
        return reply.status(ZORE_XDR);
    }
    ClientControlBlock *client = clientbyname(name);
    int status = ZORE_OK;
    if (!client) {
        status = ZORE_NO_CLIENT;
    } else if (client->chan) {
        zor_syslog(LOG_DEBUG, "%s: client %s is connected", fname, name);
        status = ZORE_CLIENT_NAME_IN_USE;
    } else {
        clientcleanup(client);
        writeClientSnapshot();
    }
    free(name);
    return reply.status(status);
}

// Handles a socket going down by turning the channel's client into a zombie as of now. A
// recoverable client keeps its record, detached from the dead channel, until housekeeping expires
// it. Any other client is removed at once. A channel without a client does nothing.
int clientstroke(channel_t *chan) {
    static const char fname[] = "clientstroke";
    ClientControlBlock *client = clientbychan(chan);
    if (!client) return 0;
    client->ztime = zor_time();
    client->state = CLIENT_ZOMBIE;
    allocsChanged();
    journalMarkClient(client->name);
    zor_syslog(LOG_INFO, "%s: client %s chan %d from %s got stroke at time %d ", fname,
               client->name, chan->fd, chan->peerText, static_cast<int>(client->ztime));
    if (client->flags & CLIENT_RECOVERABLE) {
        detach(client);
    } else {
        zor_syslog(LOG_INFO, "%s: client %s keep alive expired", fname, client->name);
        clientcleanup(client);
    }
    writeClientSnapshot();
    return 0;
}

// Makes one pass over all clients, writing the snapshots once after it. A zombie is removed when
// it is not recoverable or has outlived its keep time, which is keepAlive minutes when given (5
// gives 300 s) and CLIENT_ZOMBIE_KEEP otherwise. A registered client with no channel whose last
// heartbeat is older than CLIENT_ZOMBIE_DELAY becomes a zombie as of now.
void client_housekeeping() {
    static const char fname[] = "client_housekeeping";
    if (!clientTable.ccb) return;
    time_t now = zor_time();
    bool changed = false;
    Owed owed;
    for (auto *c = reinterpret_cast<ClientControlBlock *>(clientTable.ccb->forw);
         c != reinterpret_cast<ClientControlBlock *>(clientTable.ccb);) {
        // next is read first because removeClient frees the current block.
        auto *next = c->forw;
        if (c->state == CLIENT_ZOMBIE) {
            time_t keep = (c->flags & CLIENT_KEEPALIVE_GIVEN)
                              ? static_cast<time_t>(c->keepAlive) * 60
                              : static_cast<time_t>(CLIENT_ZOMBIE_KEEP);
            if (!(c->flags & CLIENT_RECOVERABLE) || now - c->ztime >= keep) {
                zor_syslog(LOG_INFO, "%s: client %s keep alive expired", fname, c->name);
                removeClient(c, &owed);
                changed = true;
            }
        } else if (c->state == CLIENT_REGISTERED && !c->chan &&
                   now - c->lastheartbeat > CLIENT_ZOMBIE_DELAY) {
            zor_syslog(LOG_INFO, "%s: client %s changed to zombie", fname, c->name);
            c->state = CLIENT_ZOMBIE;
            allocsChanged();
            journalMarkClient(c->name);
            c->ztime = now;
            changed = true;
        }
        c = next;
    }
    pay(owed);
    if (changed) writeClientSnapshot();
}

// Removes one client and writes what its removal owes right away.
void clientcleanup(ClientControlBlock *client) {
    Owed owed;
    removeClient(client, &owed);
    pay(owed);
}

// Returns null for a null channel or an unmade table; clientbyname and the two lookups below
// follow the same rule.
ClientControlBlock *clientbychan(channel_t *chan) {
    if (!chan || !clientTable.ctab) return nullptr;
    SockKey key(chan);
    return static_cast<ClientControlBlock *>(hashlookup(clientTable.ctab, key.text));
}

ClientControlBlock *clientbyname(const char *name) {
    if (!name || !clientTable.clientTab) return nullptr;
    return static_cast<ClientControlBlock *>(hashlookup(clientTable.clientTab, name));
}

Allocation *clientallocbyid(ClientControlBlock *client, const char *allocId) {
    if (!client || !allocId || !client->allocTab) return nullptr;
    return static_cast<Allocation *>(hashlookup(client->allocTab, allocId));
}

HostAcct *allochacctbyhost(Allocation *alloc, const char *host) {
    if (!alloc || !host || !alloc->hostTab) return nullptr;
    return static_cast<HostAcct *>(hashlookup(alloc->hostTab, host));
}

// The entry and timeout arrays are sized to every reclaim record. A record with no recalled hosts
// is reset and its slot reused, so count may end below that size. Each kept entry's timeout comes
// from reclaimTimeout, which may move the allocation's deadline. Returns -1 only for null
// arguments.
int fillReclaimInfoReply4Client(zor_reclaim_info_reply_t *reply, ClientControlBlock *client) {
    if (!reply || !client) return -1;
    *reply = zor_reclaim_info_reply_t{};
    int total = totalReclaims(client);
    if (total == 0) return 0;
    reply->entries = static_cast<zor_reclaim_entry_t *>(
        gcalloc(static_cast<size_t>(total), sizeof(zor_reclaim_entry_t)));
    reply->timeouts = static_cast<int *>(gcalloc(static_cast<size_t>(total), sizeof(int)));
    eachReclaim(client, [&](Allocation *alloc, Reclamation *rec) {
        zor_reclaim_entry_t &e = reply->entries[reply->count];
        e.count = fillRecalledHosts(client, alloc, rec, &e.hosts);
        if (e.count == 0) {
            free(e.hosts);
            e = zor_reclaim_entry_t{};
            return;
        }
        e.allocId = gstrdup(alloc->id);
        e.consumer = gstrdup(alloc->consumer ? alloc->consumer : "");
        reply->timeouts[reply->count++] = reclaimTimeout(alloc);
    });
    return 0;
}

// Works like the plain reply, but each entry is allocated on its own and also carries the record's
// candidate hosts. An entry with no recalled hosts is freed and not counted.
int fillReclaimExtInfoReply4Client(zor_reclaim_ext_info_reply_t *reply,
                                   ClientControlBlock *client) {
    static const char fname[] = "fillReclaimExtInfoReply4Client";
    if (!reply || !client) return -1;
    *reply = zor_reclaim_ext_info_reply_t{};
    int total = totalReclaims(client);
    if (total == 0) return 0;
    reply->entries = static_cast<zor_reclaim_ext_entry_t **>(
        gcalloc(static_cast<size_t>(total), sizeof(zor_reclaim_ext_entry_t *)));
    reply->timeouts = static_cast<int *>(gcalloc(static_cast<size_t>(total), sizeof(int)));
    eachReclaim(client, [&](Allocation *alloc, Reclamation *rec) {
        auto *e =
            static_cast<zor_reclaim_ext_entry_t *>(gcalloc(1, sizeof(zor_reclaim_ext_entry_t)));
        e->count = fillRecalledHosts(client, alloc, rec, &e->hosts);
        if (e->count == 0) {
            free(e->hosts);
            free(e);
            return;
        }
        e->allocId = gstrdup(alloc->id);
        e->consumer = gstrdup(alloc->consumer ? alloc->consumer : "");
        // The candidate array is sized to the table's entry count, and candidateCount grows with
        // each key the walk yields.
        if (rec->candidates && rec->candidates->nentries > 0) {
            e->candidates = static_cast<char **>(
                gcalloc(static_cast<size_t>(rec->candidates->nentries), sizeof(char *)));
            hashwalk_t walk;
            hashwalkinit(rec->candidates, &walk);
            char host[64];
            while (hashwalkkey(&walk, host, sizeof host)) {
                e->candidates[e->candidateCount++] = gstrdup(host);
                zor_syslog(LOG_DEBUG, "%s: reclaim client (%s) alloc(%s), candidate host(%s)",
                           fname, client->name, alloc->id, host);
            }
            hashwalkend(&walk);
        }
        reply->entries[reply->count] = e;
        reply->timeouts[reply->count++] = reclaimTimeout(alloc);
    });
    return 0;
}
