// The link to the rxm of each host: one node per channel, requests numbered
// per node and matched with their replies, pending requests failed when a
// channel goes down, and the messages the rxm sends on its own.
#include "zorkd/hosts/rxm_link.h"

#include <netdb.h>
#include <sys/resource.h>

#include <cstdlib>
#include <algorithm>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "base/ldm/ldm_conf.h"
#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/channel/channel_auth.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/link.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"

namespace {

// Number of node blocks rxm_init puts in the node cache ahead of time; nodes taken from it have
// heap 0 and go back to the cache when freed instead of to free().
constexpr int kNodeCache = 400;
// Number of request blocks rxm_init puts in the request cache ahead of time, reused by
// allocRxmRequest in the same way as the node cache.
constexpr int kRequestCache = 800;
// Bucket count for the two node tables chanTab and hostTab; each node's own reqTab is made
// separately with 17.
constexpr int kTableSize = 400;

// Every registered node, inbound and outbound; rxmConnections reports its length, and
// rxm_closeHost and rxm_fini walk it.
list_ *rxmNodes = nullptr;
list_ *nodeCache = nullptr;
list_ *requestCache = nullptr;
// Nodes keyed by the decimal text of their channel's fd, so each handler finds the node of the
// channel a message arrived on.
hashtab_t *chanTab = nullptr;
// Nodes keyed by host name, holding only outbound nodes made by connectToRxm; inbound nodes are
// never installed here, so findRxmNodeByHost never returns them.
hashtab_t *hostTab = nullptr;

// Turns an int (fd or seqno) into the decimal text the hash tables use as a key; 16 bytes hold any
// 32-bit value, since "-2147483648" needs 12 with its terminator.
struct Key {
    char text[16];
    explicit Key(int n) { snprintf(text, sizeof text, "%d", n); }
};

// Takes the node out of rxmNodes and both tables without freeing it. The forw test lets a caller
// that already dequeued the node skip listremove, and clearing RXMNODE_OUTBOUND makes a second
// call leave hostTab alone. It must run before freeRxmNode, because the hostTab key is node->host,
// which freeRxmNode frees.
void unregisterNode(RxmNode *node) {
    if (node->forw) listremove(rxmNodes, node);
    node->forw = node->back = nullptr;
    if (node->chan) hashremove(chanTab, Key(node->chan->fd).text);
    if ((node->flags & RXMNODE_OUTBOUND) && node->host) hashremove(hostTab, node->host);
    node->flags &= ~RXMNODE_OUTBOUND;
}

// Forgets an answered request: drops it from the seqno table and the pending list, then releases
// it, which also disposes of its context.
void removeRequest(RxmNode *node, RxmRequest *req) {
    hashremove(node->reqTab, Key(req->seqno).text);
    listremove(node->reqList, req);
    releaseRxmRequest(req);
}

// Adapts rxmdown to the callback type atsockdown takes, so a channel that dies fails its pending
// requests.
void downCallback(channel_t *chan) {
    rxmdown(chan);
}

// The channel completed authentication with the rxm: inbound, its peer
// proved the rxm's principal; outbound, the rxm we connected to answered the
// exchange. A peer that skipped or failed it has proved nothing.
bool authenticatedAsRxm(const channel_t *chan) {
    // The refusal flags are checked before the outbound shortcut, so even a channel we opened
    // counts as unauthenticated once it is marked refused, unauthenticated or failing integrity.
    if (!chan->authCtx || (chan->flags & (CHAN_FLAG_UNAUTH | CHAN_FLAG_AUTHREFUSED |
                                          CHAN_FLAG_INTEGRITY)))
        return false;
    if (chan->flags & CHAN_FLAG_AUTHCLIENT) return true;
    // Inbound channels must carry the peer name the exchange established, equal to the configured
    // rxm principal; with either one unset the answer is false.
    return chan->authUser && zkd && zkd->rxmPrincipal &&
           strcmp(chan->authUser, zkd->rxmPrincipal) == 0;
}

// The channel's peer is one of the host's addresses (its record, else the
// host-name cache).
bool fromHostAddress(const channel_t *chan, HostRecord *host) {
    // The record's stored address is tried first, when set (a nonzero family), so a name lookup
    // happens only when it does not match.
    if (host->addr.ss_family != 0 && sockaddr_cmpAddrMapped(&chan->peer, &host->addr) == 0)
        return true;
    struct addrinfo *list = ns_getAddrinfoByName_(host->hostName);
    bool match = false;
    // Each resolved address is copied into a zeroed storage before comparing; the loop stops at
    // the first match.
    for (struct addrinfo *a = list; a && !match; a = a->ai_next) {
        sockaddr_storage addr{};
        memcpy(&addr, a->ai_addr, a->ai_addrlen);
        match = sockaddr_cmpAddrMapped(&chan->peer, &addr) == 0;
    }
    freeDupAddrinfo(list);
    return match;
}

// Whether a message naming `host` may come from this channel: always from
// one of the host's addresses, so that the rxm of one host cannot speak for
// another; with an authentication plug-in also only over a channel that
// authenticated as the rxm, since anyone on the host can use its address.
bool fromHost(channel_t *chan, HostRecord *host) {
    // The address test always applies; without an authentication plug-in it is the only test.
    if (!fromHostAddress(chan, host)) return false;
    return !(zkd && zkd->authPlugin) || authenticatedAsRxm(chan);
}

// The host an rxm message names, when the channel may speak for it; else
// logs and answers null (the handler then closes the channel).
HostRecord *verifiedHost(const char *fname, channel_t *chan, const char *name) {
    // An unknown name yields null without a log line; only a known host reached from the wrong
    // channel is logged as refused.
    HostRecord *host = findHostByName(name);
    if (!host) return nullptr;
    if (fromHost(chan, host)) return host;
    zor_syslog(LOG_ERR, "%s: message for host %s from %s refused: not the host's rxm", fname, name,
               chan->peerText);
    return nullptr;
}

// The node of the channel, or a new inbound node for the host the message names.
RxmNode *nodeFor(const char *fname, channel_t *chan, zor_msghdr *header, const char *rxmHost) {
    // A channel that already has a node keeps it whatever rxmHost says, so its host cannot change
    // after the first message.
    RxmNode *node = findRxmNodeByChan(chan);
    // With no node yet, an inbound one is made under rxmHost; a null rxmHost makes connectFromRxm
    // return null, which is logged below.
    if (!node) node = connectFromRxm(chan, header, rxmHost);
    if (!node)
        zor_syslog(LOG_INFO, "%s: failed to create rxm node for rxm request from chan %d host %s",
                   fname, chan->fd, rxmHost ? rxmHost : "");
    return node;
}

// What a container list keeps for a peer that has not proved it is the
// host's rxm: copies of the specifications without the credential entry of
// their environments, which would let it log on as the service user.
struct WithoutSecrets {
    // Deques, because emplace_back on a deque leaves earlier elements where they are: the list
    // entries point at these spec copies and env arrays, so this object must outlive the sync info
    // that uses them.
    std::deque<zor_container_spec_t> specs;
    std::deque<std::vector<char *>> envs;

    // Returns a shallow copy of spec whose env array lists only the non-null entries that
    // isServiceCredentialEntry rejects; every other field, including string pointers, is shared
    // with the original.
    zor_container_spec_t *strip(zor_container_spec_t *spec) {
        if (!spec) return nullptr;
        std::vector<char *> &env = envs.emplace_back();
        for (int i = 0; spec->env && i < spec->envCount; i++)
            if (spec->env[i] && !isServiceCredentialEntry(spec->env[i]))
                env.push_back(spec->env[i]);
        zor_container_spec_t &copy = specs.emplace_back(*spec);
        copy.envCount = static_cast<int>(env.size());
        // A spec left with no entries gets a null env rather than a pointer into an empty vector.
        copy.env = env.empty() ? nullptr : env.data();
        return &copy;
    }
};

// Adds the container to the list; `strip` (when given) leaves out the
// execution user's password and the environment's credential.
int addHContainers(ContainerControlBlock *ccb, int total, rxm_syncinfo_t *info,
                   WithoutSecrets *strip = nullptr) {
    static const char fname[] = "addHContainers";
    // The first call for a list allocates room for exactly `total` entries; later calls fill the
    // next slot. A total of zero or less leaves the list empty and reports success.
    if (!info->containers) {
        zor_syslog(LOG_DEBUG, "%s: total containers %d", fname, total);
        if (total <= 0) return 0;
        info->containers = static_cast<rxm_containerinfo_t *>(
            calloc(static_cast<size_t>(total), sizeof(rxm_containerinfo_t)));
        if (!info->containers) return -1;
        info->count = 0;
    }
    // Once count reaches total the list is full and the caller is told to stop adding.
    if (info->count >= total) return -1;
    zor_syslog(LOG_DEBUG, "%s: add container %s total %d num %d", fname, ccb->id, total,
               info->count);
    rxm_containerinfo_t &c = info->containers[info->count];
    // The entry borrows the block's id, name, host and (unstripped) spec strings; only exec and
    // passwd are owned by the entry, which is what releaseSharedSyncInfo frees.
    c = {};
    c.id = ccb->id;
    // A container whose state is unknown is reported with its previous state instead.
    c.state = static_cast<int>(ccb->state == CONTAINER_UNKNOWN ? ccb->prestate : ccb->state);
    c.name = ccb->name;
    c.allocId = ccb->allocId;
    c.host = ccb->host;
    c.spec = strip ? strip->strip(ccb->spec) : ccb->spec;
    c.startTime = static_cast<uint64_t>(ccb->startTime);
    c.nextseq = ccb->nextseq;
    rxm_init_execinfo(&c.exec);
    if (rxm_copy_execinfo(&c.exec, &ccb->exec) != 0) return -1;
    const char *user = ccb->spec ? ccb->spec->execUser : nullptr;
    // The password is fetched only when not stripping; pass_get's result is owned here and freed
    // below.
    char *pw = user && !strip && cmHooks.pass_get ? cmHooks.pass_get(user) : nullptr;
    if (pw) {
        // The password goes into a zero-filled buffer of fixed length RXM_PASSWD_LEN and passwdLen
        // is always that length; a 5-byte password gives 5 bytes then zeros, a longer one is cut
        // to the buffer size.
        c.passwd = static_cast<char *>(calloc(1, RXM_PASSWD_LEN));
        if (c.passwd) {
            memcpy(c.passwd, pw, strnlen(pw, RXM_PASSWD_LEN));
            c.passwdLen = RXM_PASSWD_LEN;
        }
        free(pw);
    }
    // count advances only after the entry is complete, so a failed entry is not counted in the
    // list that is sent.
    info->count++;
    return 0;
}

// Releases a sync info whose entries share the blocks' strings and spec.
void releaseSharedSyncInfo(rxm_syncinfo_t *info) {
    // Frees only what addHContainers allocated per entry, then the array, leaving the borrowed
    // strings and spec to their owners; it accepts an info that never got an array.
    for (int i = 0; info->containers && i < info->count; i++) {
        free(info->containers[i].passwd);
        rxm_clear_execinfo(&info->containers[i].exec);
    }
    free(info->containers);
    info->containers = nullptr;
    info->count = 0;
}

}  // namespace

int rxm_init() {
    static const char fname[] = "rxm_init";
    rxmNodes = listmake("active rxmnode control block list");
    nodeCache = listmake("rxmnode control block cache");
    requestCache = listmake("rxmrequest cache");
    chanTab = hashmake(kTableSize);
    hostTab = hashmake(kTableSize);
    // Cached blocks are zeroed by calloc and have heap 0, so freeing them returns them to these
    // caches.
    for (int i = 0; i < kNodeCache; i++) listpush(nodeCache, calloc(1, sizeof(RxmNode)));
    for (int i = 0; i < kRequestCache; i++) listpush(requestCache, calloc(1, sizeof(RxmRequest)));
    zor_syslog(LOG_DEBUG, "%s: rxmPort %d rxmMaxConn %d cachesize %d", fname,
               zkd ? zkd->rxmPort : 0, 300, kNodeCache);
    return 0;
}

void rxm_fini() {
    // Nodes are dequeued one by one; forw is cleared because listdeque already unlinked the node,
    // so unregisterNode only removes it from the tables.
    if (rxmNodes)
        while (auto *node = static_cast<RxmNode *>(listdeque(rxmNodes))) {
            node->forw = nullptr;
            unregisterNode(node);
            freeRxmNode(node);
        }
    // rxmNodes is empty by now, so no element function is needed; the caches still hold blocks,
    // which free() releases.
    listfree(rxmNodes, nullptr);
    listfree(nodeCache, free);
    listfree(requestCache, free);
    rxmNodes = nodeCache = requestCache = nullptr;
    if (chanTab) hashdestroy(chanTab);
    if (hostTab) hashdestroy(hostTab);
    chanTab = hostTab = nullptr;
}

// Does nothing; nodes and requests have no periodic cleanup here.
void rxm_housekeeping() {}

// The connection ceiling is the smaller of ChanMaxConn and the soft open-file limit, minus a
// reserve of a quarter of it but at least 64, and never below 1.
int rxmConnLimit() {
    long limit = ChanMaxConn;
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<long>(limit, static_cast<long>(rl.rlim_cur));
    // For example a limit of 1024 leaves 1024 - 256 = 768, 200 leaves 200 - 64 = 136, and 50 would
    // go negative and so gives 1.
    return static_cast<int>(std::max<long>(limit - std::max<long>(limit / 4, 64), 1));
}

int rxmConnections() {
    return rxmNodes ? rxmNodes->num : 0;
}

RxmNode *allocRxmNode() {
    static const char fname[] = "allocRxmNode";
    // The cache is used first; only when it is empty is a block allocated, and that block is
    // marked heap so freeRxmNode frees it rather than growing the cache.
    RxmNode *node =
        nodeCache && nodeCache->num ? static_cast<RxmNode *>(listdeque(nodeCache)) : nullptr;
    if (!node) {
        node = static_cast<RxmNode *>(calloc(1, sizeof(RxmNode)));
        if (!node) {
            zor_syslog(LOG_ERR, "%s: failed to create reqlist or reqTab", fname);
            return nullptr;
        }
        node->heap = 1;
    }
    node->forw = node->back = nullptr;
    // Each node gets a fresh pending list and a seqno table; the other fields are zero, either
    // from calloc or from the reset in freeRxmNode, so seq starts over at 0.
    node->reqList = listmake("rxm node");
    node->reqTab = hashmake(17);
    return node;
}

// Releases any pending requests without telling anyone they failed; rxmdown sends those failures
// before it calls this.
void freeRxmNode(RxmNode *node) {
    if (!node) return;
    free(node->host);
    if (node->reqList)
        while (auto *req = static_cast<RxmRequest *>(listdeque(node->reqList)))
            releaseRxmRequest(req);
    listfree(node->reqList, nullptr);
    if (node->reqTab) hashdestroy(node->reqTab);
    // heap is read before the block is reset, since the reset clears it; after rxm_fini has
    // dropped the cache the block is freed in any case.
    short heap = node->heap;
    *node = RxmNode{};
    if (heap || !nodeCache)
        free(node);
    else
        listpush(nodeCache, node);
}

// Takes a block from the cache or the heap and gives it the next seqno of the node. Seqnos run
// from 1 to RXM_MAX_SEQNO and then start again at 1, since seq is reset to 0 first; 0 is never
// handed out.
RxmRequest *allocRxmRequest(RxmNode *node) {
    RxmRequest *req = requestCache && requestCache->num
                          ? static_cast<RxmRequest *>(listdeque(requestCache))
                          : nullptr;
    if (!req) {
        req = static_cast<RxmRequest *>(calloc(1, sizeof(RxmRequest)));
        if (!req) return nullptr;
        req->heap = 1;
    }
    req->forw = req->back = nullptr;
    if (node->seq >= RXM_MAX_SEQNO) node->seq = 0;
    req->seqno = ++node->seq;
    return req;
}

void releaseRxmRequest(RxmRequest *req) {
    if (!req) return;
    // The context is passed to the request's release hook if one was set, else to free(), so a
    // context without a hook must come from malloc or strdup; every caller in this file passes no
    // hook.
    if (req->release)
        req->release(req->context);
    else
        free(req->context);
    short heap = req->heap;
    *req = RxmRequest{};
    if (heap || !requestCache)
        free(req);
    else
        listpush(requestCache, req);
}

RxmNode *findRxmNodeByChan(const channel_t *chan) {
    if (!chan || !chanTab) return nullptr;
    // Looks the node up under the decimal text of the channel's fd, the same key connectToRxm and
    // connectFromRxm install.
    return static_cast<RxmNode *>(hashlookup(chanTab, Key(chan->fd).text));
}

RxmNode *findRxmNodeByHost(const char *host) {
    if (!host || !hostTab) return nullptr;
    // An exact name is tried first; the walk then compares each node's host with zor_samehost, so
    // two spellings of the same host find the same node.
    if (auto *node = static_cast<RxmNode *>(hashlookup(hostTab, host))) return node;
    hashwalk_t w;
    hashwalkinit(hostTab, &w);
    RxmNode *found = nullptr;
    while (auto *node = static_cast<RxmNode *>(hashwalk(&w)))
        if (zor_samehost(node->host, host)) {
            found = node;
            break;
        }
    hashwalkend(&w);
    return found;
}

// Counts the pending requests with the given opcode by walking the circular list from its head,
// treating each entry as an RxmRequest; a null list counts 0.
int countRxmRequests(list_ *reqList, int opcode) {
    if (!reqList) return 0;
    int n = 0;
    for (auto *p = reqList->forw; p != reqList; p = p->forw)
        if (reinterpret_cast<RxmRequest *>(p)->opcode == opcode) n++;
    return n;
}

int connectToRxm(HostRecord *host, RxmNode **out) {
    static const char fname[] = "connectToRxm";
    zor_syslog(LOG_DEBUG, "%s: entering..., host = <%s>", fname,
               host && host->hostName ? host->hostName : "NULL");
    if (!host || !host->hostName || !out) return ZORE_BAD_ARG;
    RxmNode *node = allocRxmNode();
    if (!node) {
        zor_syslog(LOG_ERR, "%s: allocRxmNode() failed", fname);
        return ZORE_NO_MEM;
    }
    // By default the rxm is reached at the configured rxmPort under the full host name.
    int port = zkd ? zkd->rxmPort : 0;
    std::string name = host->hostName;
    // In a vCluster the port comes from the host name and the name is cut at its first colon, so
    // "hostA:7000" is looked up as "hostA"; a name with no colon stays whole, because find returns
    // npos and min keeps the full size.
    if (vCluster) {
        port = zor_addrport(host->hostName, 1, ldm_conf_port);
        zor_syslog(LOG_DEBUG, "%s: rxm port is: %d", fname, port);
        name.resize(std::min(name.find(':'), name.size()));
    }
    sockaddr_storage addr{};
    // The first resolved address wins; the record's own address is used only when the lookup fails
    // and that address is IPv4 or IPv6.
    if (struct addrinfo *list = ns_getAddrinfoByName_(name.c_str())) {
        memcpy(&addr, list->ai_addr, list->ai_addrlen);
        freeDupAddrinfo(list);
    } else if (host->addr.ss_family == AF_INET || host->addr.ss_family == AF_INET6) {
        addr = host->addr;
    } else {
        zor_syslog(LOG_ERR, "%s: socket failed when connect to %s, set host unavailable.", fname,
                   host->hostName);
        freeRxmNode(node);
        return ZORE_UNKNOWN_HOST;
    }
    sockaddr_setPort(&addr, htons(static_cast<uint16_t>(port)));
    // The connect timeout in milliseconds is the configured one when positive, else 5000.
    int timeoutMs = zkd && zkd->rxmConnTimeout > 0 ? zkd->rxmConnTimeout : 5000;
    // With an authentication plug-in the channel runs the exchange naming both zorkd's and the
    // rxm's principal. Either way the connect completes later in rxmconnect.
    channel_t *chan = zkd && zkd->authPlugin
                          ? _chanOpenAsyncAuth_(&addr, timeoutMs, rxmconnect, zkd->zorkdPrincipal,
                                                zkd->rxmPrincipal,
                                                static_cast<const char *>(zkd->authHandle))
                          : _chanOpenAsync_(&addr, timeoutMs, rxmconnect);
    if (!chan) {
        freeRxmNode(node);
        return ZORE_RXM_UNREACHABLE;
    }
    node->chan = chan;
    node->host = strdup(host->hostName);
    // On a failed copy of the name the channel, which is already open, is set dormant before the
    // node is freed.
    if (!node->host) {
        chan->state = CHAN_DORMANT;
        freeRxmNode(node);
        return ZORE_NO_MEM;
    }
    // Registration order: the active list, chanTab by fd, then hostTab by the node's own copy of
    // the name, which is why that copy must stay alive until unregisterNode runs.
    listpush(rxmNodes, node);
    hashinstall(chanTab, Key(chan->fd).text, node);
    hashinstall(hostTab, node->host, node);
    node->flags |= RXMNODE_OUTBOUND;
    char text[64];
    zor_syslog(LOG_DEBUG, "%s: create rxmnode to rxm %s(%s) chan %d", fname, host->hostName,
               sockaddr_ntop(&addr, text, sizeof text, 0) ? text : "<unknown>", chan->fd);
    *out = node;
    return 0;
}

void rxmconnect(channel_t *chan, int ok) {
    static const char fname[] = "rxmconnect";
    // The node is looked up before anything else, since the failure path below takes it apart.
    RxmNode *node = findRxmNodeByChan(chan);
    if (ok) {
        // Only a completed connect gets the down callback; a failed one is torn down right here.
        atsockdown(chan->fd, downCallback);
        // Only a finished connect shows the rxm answers.
        if (node)
            if (HostRecord *host = findHostByName(node->host))
                setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 1);
        return;
    }
    if (!node) return;
    zor_syslog(LOG_DEBUG, "%s: rxm host %s channel %d connect failed, nreq %d", fname, node->host,
               chan->fd, node->reqTab ? node->reqTab->nentries : 0);
    // The host is found before rxmdown, because rxmdown frees the node and with it the name used
    // for the lookup.
    HostRecord *host = findHostByName(node->host);
    // rxmdown fails every request queued while the connect was pending, then the host is marked
    // with 0 for rxm availability, the same value callrxm uses when it cannot reach the rxm.
    rxmdown(chan);
    if (host) setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 0);
}

RxmNode *connectFromRxm(channel_t *chan, zor_msghdr *, const char *rxmHost) {
    static const char fname[] = "connectFromRxm";
    if (!chan || !rxmHost) return nullptr;
    RxmNode *node = allocRxmNode();
    if (!node) return nullptr;
    node->host = strdup(rxmHost);
    if (!node->host) {
        freeRxmNode(node);
        return nullptr;
    }
    // An inbound node gets no RXMNODE_OUTBOUND flag and no hostTab entry, so callrxm still opens
    // its own outbound channel to this host.
    node->chan = chan;
    // The host's rxm, as the caller checked.
    _chanSetKnown_(chan);
    listpush(rxmNodes, node);
    hashinstall(chanTab, Key(chan->fd).text, node);
    atsockdown(chan->fd, downCallback);
    zor_syslog(LOG_DEBUG, "%s: create rxmnode from rxm %s chan %d", fname, rxmHost, chan->fd);
    return node;
}

int rxmdown(channel_t *chan) {
    static const char fname[] = "rxmdown";
    if (!chan) return -1;
    // The down callback is removed first so it cannot run rxmdown a second time for this fd.
    atsockdown(chan->fd, nullptr);
    RxmNode *node = findRxmNodeByChan(chan);
    if (!node) return -1;
    HostRecord *host = findHostByName(node->host);
    // A channel that ended with a refused exchange or a failed integrity check sets
    // HOST_STAT_AUTH_FAILED, which makes callrxm refuse every later request to the host.
    if (host && (chan->flags & (CHAN_FLAG_AUTHREFUSED | CHAN_FLAG_INTEGRITY)))
        setHostStatus(host, HOST_STAT_AUTH_FAILED, 0);
    zor_syslog(LOG_DEBUG, "%s: rxm host %s channel %d is down, nreq %d", fname, node->host,
               chan->fd, node->reqTab->nentries);
    // The node leaves all tables before the failure callbacks run, so nothing they do can find it
    // by channel or host.
    unregisterNode(node);
    while (auto *req = static_cast<RxmRequest *>(listdeque(node->reqList))) {
        zor_syslog(LOG_DEBUG, "%s: opcode %d seqno %d starttime %d", fname, req->opcode, req->seqno,
                   static_cast<int>(req->sendTime));
        hashremove(node->reqTab, Key(req->seqno).text);
        auto *id = static_cast<const char *>(req->context);
        // Each pending request is answered as ZORE_RXM_UNREACHABLE in the form its opcode expects;
        // a start or signal context is the container id.
        if (req->opcode == ZOR_SIGNAL_CONTAINER) {
            cm_signalContainerAck(ZORE_RXM_UNREACHABLE, node->host, req->seqno, id);
        } else if (req->opcode == ZOR_START_CONTAINER) {
            cm_startContainerAck(ZORE_RXM_UNREACHABLE, node->host, id, nullptr);
        } else if (req->opcode == RXM_SYNC && req->context &&
                   !(*static_cast<int *>(req->context) & RXM_SYNC_POLL)) {
            if (host) host->flags |= HOST_FLAG_SYNC_OWED;
        }
        releaseRxmRequest(req);
    }
    freeRxmNode(node);
    return 0;
}

// Closes every channel whose node names this host, inbound and outbound, with the name compared by
// zor_samehost.
void rxm_closeHost(HostRecord *host) {
    if (!host || !rxmNodes) return;
    std::vector<channel_t *> chans;
    // Channels are collected before any is closed, so nothing closeChannel does to rxmNodes can
    // disturb the walk.
    for (auto *p = rxmNodes->forw; p != rxmNodes; p = p->forw) {
        auto *node = reinterpret_cast<RxmNode *>(p);
        if (zor_samehost(node->host, host->hostName)) chans.push_back(node->chan);
    }
    for (channel_t *chan : chans) closeChannel(chan);
}

namespace {

// Sends one request to the host's rxm and leaves it pending until the reply with its seqno
// arrives. The record is encoded by coder as it is queued, so it may be a local of the caller.
// context and release are taken over only when 0 is returned; on failure the caller still owns
// context, and seqOut gets the seqno on success.
template <class T>
int callrxm(HostRecord *host, int opcode, T *record, bool_t (*coder)(XDR *, T *, zor_msghdr *),
            void *context, void (*release)(void *), int *seqOut) {
    static const char fname[] = "callrxm";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    if (!host) return ZORE_BAD_ARG;
    unsigned st = host->status;
    // A hung rxm, a host whose ldm and rxm are both down, or a host that failed authentication
    // gets ZORE_RXM_UNREACHABLE without any connect attempt.
    if ((st & HOST_STAT_RXM_HANG) ||
        ((st & HOST_STAT_LDM_UNAVAIL) && (st & HOST_STAT_RXM_UNAVAIL)) ||
        (st & HOST_STAT_AUTH_FAILED))
        return ZORE_RXM_UNREACHABLE;
    RxmNode *node = findRxmNodeByHost(host->hostName);
    if (!node) {
        int rc = connectToRxm(host, &node);
        if (rc != 0) {
            // Only a host that cannot be resolved or reached is marked rxm-unavailable; an
            // allocation failure leaves its status alone.
            if (rc == ZORE_UNKNOWN_HOST || rc == ZORE_RXM_UNREACHABLE)
                setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 0);
            zor_syslog(LOG_DEBUG, "%s: failed to connect to rxm on host %s", fname, host->hostName);
            return rc;
        }
    }
    time_t now = zor_time();
    // The count walks every pending request: it comes last, so a host with
    // its ldm up never pays for it on each send.
    if ((st & HOST_STAT_LDM_UNAVAIL) && (node->lastSyncAck == 0 || now - node->lastSyncAck > 900) &&
        countRxmRequests(node->reqList, RXM_SYNC) > 30) {
        setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 0);
        zor_syslog(LOG_DEBUG, "%s: ldm unavailable, marking rxm unavailable, host %s", fname,
                   host->hostName);
        return ZORE_RXM_UNREACHABLE;
    }
    // The seqno is taken before queueing because it goes into the message header.
    RxmRequest *req = allocRxmRequest(node);
    if (!req) return ZORE_NO_MEM;
    req->opcode = opcode;
    req->sendTime = now;
    int rc = queueMessage(node->chan, opcode, req->seqno, 0, record, coder);
    if (rc == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: failed to encode request opcode %d for rxm %s", fname, opcode,
                   host->hostName);
    // A request that could not be queued is released before its context is attached, so the
    // caller's context is not freed here.
    if (rc != 0) {
        releaseRxmRequest(req);
        return rc;
    }
    req->context = context;
    req->release = release;
    // The request is registered in both the list (for rxmdown and countRxmRequests) and the seqno
    // table (for validateRxmAck).
    listpush(node->reqList, req);
    hashinstall(node->reqTab, Key(req->seqno).text, req);
    node->lastMsg = now;
    zor_syslog(LOG_DEBUG, "%s: enqueue request %d seqno %d to rxm %s chan %d", fname, opcode,
               req->seqno, host->hostName, node->chan->fd);
    if (seqOut) *seqOut = req->seqno;
    return 0;
}

}  // namespace

// Checks that a reply belongs to this link: the channel must have a node, the seqno must be
// pending on it, and the pending request's opcode must be the one the handler expects. Any failure
// returns -1, on which the logs say the channel is closed; the outputs are set only on success.
int validateRxmAck(channel_t *chan, int seqno, int opcode, RxmNode **nodeOut, RxmRequest **reqOut) {
    static const char fname[] = "validateRxmAck";
    RxmNode *node = findRxmNodeByChan(chan);
    if (!node) {
        zor_syslog(LOG_ERR, "%s: channel %d is not rxm connection, closing due to bad protocol",
                   fname, chan->fd);
        return -1;
    }
    auto *req = static_cast<RxmRequest *>(hashlookup(node->reqTab, Key(seqno).text));
    if (!req) {
        zor_syslog(LOG_ERR,
                   "%s: unexpected sequence number %d from channel %d rxm host %s, closing", fname,
                   seqno, chan->fd, node->host);
        return -1;
    }
    if (req->opcode != opcode) {
        zor_syslog(LOG_ERR,
                   "%s: rxm request opcode %d from %s doesn't match expected opcode %d, closing "
                   "channel",
                   fname, req->opcode, node->host, opcode);
        return -1;
    }
    *nodeOut = node;
    *reqOut = req;
    return 0;
}

int rxm_startcontainer(ContainerControlBlock *ccb) {
    static const char fname[] = "rxm_startcontainer";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    if (!ccb || !ccb->host || !ccb->id) return ZORE_BAD_ARG;
    const char *user = ccb->spec ? ccb->spec->execUser : nullptr;
    // The stored password is copied into a zeroed buffer of RXM_PASSWD_LEN bytes, cut to that
    // length, and the returned copy is freed right after the request is built.
    char *stored = user && cmHooks.pass_get ? cmHooks.pass_get(user) : nullptr;
    char passwd[RXM_PASSWD_LEN] = {};
    if (stored) memcpy(passwd, stored, strnlen(stored, RXM_PASSWD_LEN));
    if (zorlogclass & ZOR_LC_CIPHER)
        zor_syslog(LOG_DEBUG,
                   "%s: Starting container <%d>, execuser is <%s>, execpasswd is %sset, CIPHER is "
                   "<%s>",
                   fname, atoi(ccb->id), user ? user : "", stored ? "" : "NOT ", "AES128");
    // When the container asks for the DES form and the hook exists, the buffer is converted in
    // place before it is sent.
    if (stored && (ccb->option & ZOR_CONTAINER_OPT_DES_PASSWORD) && cmHooks.pass_aes2des) {
        cmHooks.pass_aes2des(passwd);
        if (zorlogclass & ZOR_LC_CIPHER)
            zor_syslog(LOG_DEBUG, "ZOR_CONTAINER_OPT_DES_PASSWORD is on for activity %s", ccb->id);
    }
    zor_container_start_req_t req{};
    // A null allocId or name is sent as an empty string.
    req.allocId = ccb->allocId ? ccb->allocId : const_cast<char *>("");
    req.host = ccb->host;
    req.name = ccb->name ? ccb->name : const_cast<char *>("");
    req.spec = ccb->spec;
    req.option = static_cast<int>(ccb->option);
    req.containerId = ccb->id;
    req.passwdLen = stored ? RXM_PASSWD_LEN : 0;
    req.passwd = stored ? passwd : nullptr;
    req.priority = ccb->href ? ccb->href->priority : 0;
    free(stored);
    // The context is the container id, which the reply handler compares with the id in the reply
    // and rxmdown passes to the failure ack.
    char *context = strdup(ccb->id);
    if (!context) return ZORE_NO_MEM;
    // The coder takes a pointer to the request pointer, so the address of a pointer variable is
    // passed.
    auto *p = &req;
    // Opcode 14 here is the value zorstartcontainerack expects in validateRxmAck.
    int rc = callrxm(ccb->href, 14, &p, xdr_zor_container_start_req, context, nullptr, nullptr);
    // The plaintext buffer is wiped once the message has been encoded, whatever the result.
    memset(passwd, 0, sizeof passwd);
    // callrxm took over the context only on success; on failure it is freed here.
    if (rc != 0) free(context);
    return rc;
}

int rxm_signalcontainer(ContainerControlBlock *ccb, PendingSignal *sig) {
    if (!ccb || !ccb->host || !ccb->id || !sig) return ZORE_BAD_ARG;
    zor_container_signal_req_t req{ccb->id, sig->sigIndex, sig->option};
    char *context = strdup(ccb->id);
    if (!context) return ZORE_NO_MEM;
    auto *p = &req;
    int seq = -1;
    // Opcode 16 is the value zorsignalcontainerack expects; the seqno is fetched so the pending
    // signal can be matched to its reply.
    int rc = callrxm(ccb->href, 16, &p, xdr_zor_container_signal_req, context, nullptr, &seq);
    if (rc != 0) {
        free(context);
        return rc;
    }
    // The seqno is stored in the signal so the later ack, which carries the request's seqno, can
    // be tied to this signal.
    sig->seqno = seq;
    return 0;
}

namespace {

// The containers of the host as a container list; `strip` as for addHContainers.
int fillSyncInfo(HostRecord *host, rxm_syncinfo_t *info, WithoutSecrets *strip) {
    // Null arguments give 1; otherwise 0 is returned, including when an entry could not be added,
    // and the list holds the entries added so far.
    if (!host || !info) return 1;
    if (host->containers && host->containers->num > 0) {
        // The array is sized by the host's container count, and every container on the host's list
        // is added.
        int total = host->containers->num;
        link_t *walk;
        initLinkWalk(host->containers, &walk);
        while (auto *ccb = static_cast<ContainerControlBlock *>(walkLink(&walk)))
            if (addHContainers(ccb, total, info, strip) != 0) return 0;
        return 0;
    }
    // The host came back: its containers of before are found by the stored name.
    std::vector<ContainerControlBlock *> found;
    if (containerTable.ccbTab) {
        hashwalk_t w;
        // Containers not yet finished whose stored host name equals this host's name are collected
        // first, then relinked, so the table is not walked while it is being used.
        hashwalkinit(containerTable.ccbTab, &w);
        while (auto *ccb = static_cast<ContainerControlBlock *>(hashwalk(&w)))
            if (ccb->state != CONTAINER_FINISH && ccb->host && host->hostName &&
                strcmp(ccb->host, host->hostName) == 0)
                found.push_back(ccb);
        hashwalkend(&w);
    }
    for (ContainerControlBlock *ccb : found) {
        // Each found container is pointed back at this host and put on its container list, so the
        // next sync takes the path above.
        ccb->href = host;
        if (!host->containers) host->containers = initLink();
        if (host->containers) pushLink(host->containers, ccb);
        if (addHContainers(ccb, static_cast<int>(found.size()), info, strip) != 0) break;
    }
    return 0;
}

}  // namespace

int fillRxmSyncInfo(HostRecord *host, rxm_syncinfo_t *info) {
    // Builds the full list with passwords and credentials included, for a sync the rxm receives
    // over callrxm.
    return fillSyncInfo(host, info, nullptr);
}

int rxm_sync(HostRecord *host, int flags) {
    static const char fname[] = "rxm_sync";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    if (!host) return ZORE_BAD_ARG;
    rxm_syncinfo_t info{};
    info.flags = flags;
    // A poll sends no container list, only the flags and the config.
    if (!(flags & RXM_SYNC_POLL)) {
        int rc = fillRxmSyncInfo(host, &info);
        if (rc != 0) {
            releaseSharedSyncInfo(&info);
            return rc;
        }
    }
    info.config = paramCopies.rxmconfig;
    // The context is a heap copy of the flags, which rxmdown reads to tell a full sync from a
    // poll.
    auto *context = static_cast<int *>(malloc(sizeof(int)));
    if (!context) {
        releaseSharedSyncInfo(&info);
        return ZORE_NO_MEM;
    }
    *context = flags;
    int rc = callrxm(host, RXM_SYNC, &info, xdr_rxm_sync_info, context, nullptr, nullptr);
    if (rc != 0) free(context);
    // The list can be released right after callrxm because the message was encoded while being
    // queued; the borrowed strings stay with their containers.
    releaseSharedSyncInfo(&info);
    return rc;
}

int rxm_debug(zor_debugreq_t *req) {
    if (!req || !req->host) return ZORE_BAD_ARG;
    HostRecord *host = findHostByName(req->host);
    if (!host) return ZORE_UNKNOWN_HOST;
    // A host known to be unavailable is refused before any connect; the request has no context to
    // track.
    if (host->state == HOST_UNAVAIL) return ZORE_HOST_UNAVAIL;
    return callrxm(host, RXM_DEBUG, &req, xdr_zor_debugreq, nullptr, nullptr, nullptr);
}

// ---- Replies and messages from the rxm ----

int zorstartcontainerack(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorstartcontainerack";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    RxmNode *node;
    RxmRequest *req;
    if (validateRxmAck(chan, header->seqno, 14, &node, &req) != 0) return -1;
    zor_container_start_reply_t *reply = nullptr;
    if (!xdr_zor_container_start_reply(xdrs, &reply, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_zor_container_start_reply() failed", fname);
        return -1;
    }
    zor_syslog(LOG_DEBUG,
               "%s: receive container start reply id %s from rxm %s seqno %d replycode %d", fname,
               reply->containerId, node->host, header->seqno, header->status);
    // The reply must name the container the request was for; a mismatch closes the channel without
    // acknowledging and leaves the request pending.
    auto *expected = static_cast<const char *>(req->context);
    if (!expected || strcmp(expected, reply->containerId) != 0) {
        zor_syslog(LOG_ERR,
                   "%s: unexpected container start reply from rxm host %s, request id %s reply id "
                   "%s, closing channel",
                   fname, node->host, expected ? expected : "null", reply->containerId);
        zor_free_container_start_reply(reply);
        return -1;
    }
    // The reply's status code from the header is passed on with the decoded reply, which is freed
    // after the ack.
    cm_startContainerAck(header->status, node->host, reply->containerId, reply);
    zor_free_container_start_reply(reply);
    // The acknowledgement may have closed nothing; the node is still ours.
    removeRequest(node, req);
    return 0;
}

int zorsignalcontainerack(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsignalcontainerack";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    RxmNode *node;
    RxmRequest *req;
    if (validateRxmAck(chan, header->seqno, 16, &node, &req) != 0) return -1;
    zor_container_signal_reply_t *reply = nullptr;
    if (!xdr_zor_container_signal_reply(xdrs, &reply, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_zor_container_signal_reply() failed", fname);
        return -1;
    }
    zor_syslog(LOG_DEBUG,
               "%s: received container signal reply id %s from rxm %s seqno %d replycode %d", fname,
               reply->containerId, node->host, header->seqno, header->status);
    auto *expected = static_cast<const char *>(req->context);
    // Same container check as for start replies: the reply id must equal the id stored with the
    // request.
    if (!expected || strcmp(expected, reply->containerId) != 0) {
        zor_syslog(LOG_ERR,
                   "%s: unexpected container signal reply from rxm host %s, request id %s reply "
                   "id %s, closing channel",
                   fname, node->host, expected ? expected : "null", reply->containerId);
        zor_free_container_signal_reply(reply);
        return -1;
    }
    // The ack carries the request's seqno, the one rxm_signalcontainer stored in the pending
    // signal.
    cm_signalContainerAck(header->status, node->host, req->seqno, reply->containerId);
    zor_free_container_signal_reply(reply);
    // Only a matched reply removes the request; a failed decode or id mismatch returns -1 and
    // leaves it pending.
    removeRequest(node, req);
    return 0;
}

int zorcontainerstatupd(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorcontainerstatupd";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    rxm_statusreq_t upd{};
    if (!xdr_container_status_req(xdrs, &upd, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_container_status_req() failed", fname);
        return -1;
    }
    RxmNode *node = findRxmNodeByChan(chan);
    // Once a channel has a node, the node's host is verified, not the name in the message, so a
    // channel cannot switch hosts by naming another.
    const char *name = node ? node->host : upd.rxmHost;
    HostRecord *host = verifiedHost(fname, chan, name);
    if (!host || !(node = nodeFor(fname, chan, header, upd.rxmHost))) {
        rxm_clear_statusreq(&upd);
        return -1;
    }
    // A status update is proof the rxm answers, so the host is marked available before the update
    // is applied.
    setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 1);
    zor_syslog(LOG_DEBUG,
               "%s: received status update from rxm %s seqno %d for container %s state %s:", fname,
               node->host, header->seqno, upd.containerId, zor_containerstate_name(upd.state));
    if (zorlogclass & ZOR_LC_CONTAINER) {
        const rxm_execinfo_t &e = upd.exec;
        zor_syslog(LOG_INFO,
                   "%s: rxmpid %d, rxmpgid %d, pid %d, pgid <%d>, execUid <%d>, execGid <%d>, "
                   "execUser <%s>, execHome <%s>, execCwd <%s>, exitStatus <%d>, exitReason <%d>",
                   "dumpContainerExecInfo", e.rxmpid, e.rxmpgid, e.pid, e.pgid, e.execUid,
                   e.execGid, e.execUser, e.execHome, e.execCwd, e.exitStatus, e.exitReason);
    }
    // The update's result goes back as the reply's status under the update's own seqno, with the
    // container id echoed.
    int result = cm_statusUpdate(host, header->seqno, &upd);
    node->lastMsg = zor_time();
    rxm_statusreply_t reply{upd.containerId};
    int rc = queueMessage(chan, RXM_STATUS_REPLY, header->seqno, result, &reply,
                          xdr_container_status_reply);
    if (rc == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: failed to encode container %s status reply", fname,
                   upd.containerId);
    rxm_clear_statusreq(&upd);
    // Any failure to queue the reply, encoding or other, is reported as -1.
    return rc == 0 ? 0 : -1;
}

int zorrxmstartup(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorrxmstartup";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    rxm_startup_req_t req{};
    if (!xdr_rxmstartup_req(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_rxmstartup_req() failed", fname);
        return -1;
    }
    RxmNode *node = findRxmNodeByChan(chan);
    HostRecord *host = verifiedHost(fname, chan, node ? node->host : req.rxmHost);
    // Verification uses the node's host when there is one, else the name the rxm gives; the name
    // string is freed on every path.
    if (!host || !(node = nodeFor(fname, chan, header, req.rxmHost))) {
        free(req.rxmHost);
        return -1;
    }
    free(req.rxmHost);
    zor_syslog(LOG_DEBUG, "%s: received rxm start up request from %s chan %d", fname, node->host,
               chan->fd);
    node->lastMsg = zor_time();
    setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 1);
    // The startup reply carries a full sync, so any sync owed to the host is settled here, and the
    // poll time starts again from now.
    host->flags &= ~HOST_FLAG_SYNC_OWED;
    host->rxmPollTime = zor_time();
    rxm_syncinfo_t info{};
    info.flags = RXM_SYNC_FULL;
    // Passwords and credentials go only to a channel that proved it is the
    // host's rxm; without a plug-in nothing proves it.
    WithoutSecrets stripped;
    // The result is ignored: with valid arguments fillSyncInfo reports success even for a partial
    // list.
    fillSyncInfo(host, &info, authenticatedAsRxm(chan) ? nullptr : &stripped);
    info.config = paramCopies.rxmconfig;
    int rc = queueMessage(chan, RXM_STARTUP_REPLY, header->seqno, 0, &info, xdr_rxm_sync_info);
    if (rc == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: failed to encode rxm %s startup reply", fname, host->hostName);
    // The stripped copies live until this function returns, after the reply has been encoded.
    releaseSharedSyncInfo(&info);
    return rc == 0 ? 0 : -1;
}

int zorsyncack(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsyncack";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    RxmNode *node;
    RxmRequest *req;
    if (validateRxmAck(chan, header->seqno, RXM_SYNC, &node, &req) != 0) return -1;
    HostRecord *host = findHostByName(node->host);
    rxm_syncreply_t reply{};
    if (!xdr_rxm_sync_reply(xdrs, &reply, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_rxm_sync_reply() failed", fname);
        // A reply that cannot be decoded leaves the host owing a sync, and the request stays
        // pending.
        if (host) host->flags |= HOST_FLAG_SYNC_OWED;
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: received rxm sync acknowledge from %s seqno %d replycode %d", fname,
               node->host, header->seqno, header->status);
    cm_syncack(header->status, node->host, &reply);
    rxm_clear_syncreply(&reply);
    // The time of this reply is what callrxm compares with its 900-second window before refusing
    // sends to a host whose ldm is down.
    node->lastSyncAck = zor_time();
    // Through the status entry, so the host's state and its containers follow.
    if (host) setHostStatus(host, HOST_STAT_RXM_UNAVAIL, 1);
    removeRequest(node, req);
    return 0;
}

int zorhostscvgup(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorhostscvgup";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    host_scgv_status_req_t req{};
    if (!xdr_host_scgv_status_req_t(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_host_scgv_status_req_t()failed ", fname);
        return -1;
    }
    // An unknown host is logged with the code it reported before the channel check, which would
    // refuse it without saying why.
    if (!findHostByName(req.host)) {
        zor_syslog(LOG_ERR, "%s: received load index scode %d from unkown host <%s>", fname,
                   req.code, req.host);
        free(req.host);
        return -1;
    }
    HostRecord *host = verifiedHost(fname, chan, req.host);
    // The name can be freed once verified, since the host pointer comes from the host table, not
    // from the message.
    free(req.host);
    if (!host) return -1;
    updatehostscvg(host, req.code);
    return 0;
}

void rxmHandlers() {
    // Each row ties an opcode to its handler; only the host scvg row carries
    // ZOR_ROW_REFUSED_ON_PLAIN.
    static constexpr zorDispatchRow kRows[] = {
        // The rxm's replies and reports are served on any channel.
        {ZOR_START_CONTAINER_ACK, zorstartcontainerack},
        {ZOR_SIGNAL_CONTAINER_ACK, zorsignalcontainerack},
        {RXM_STATUS_UPDATE, zorcontainerstatupd},
        {RXM_STARTUP, zorrxmstartup},
        {RXM_SYNC_REPLY, zorsyncack},
        {RXM_HOST_SCVG, zorhostscvgup, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
}
