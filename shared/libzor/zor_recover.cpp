// Backups of what a registered client holds (allocations with their hosts,
// containers, host states), kept from the events it was handed and the
// requests it made, and the recovery after a lost master: reconnect, log on,
// register again and hand over the differences as events.
#include "shared/libzor/zor_recover.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/libzor/zor_logon.h"
#include "shared/misc/zor_hostaddr.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"

namespace {

// A backed-up release entry that gives the whole allocation back.
constexpr int kWholeAllocation = 1;

// One host of an allocation backup. Its slots are those granted and not yet released.
struct BackupHost {
    std::string host;
    int slots;
    int state;  // host state as last reported, 0 at first
};

// Host names match by zor_samehost, which only ever pairs names with the
// same first label: the label, case-folded, is the key of every host index.
std::string hostKey(const char *name) {
    // Keeps the bytes up to the first '.', folded to lower case: "Node7.lab" gives "node7". A null
    // name gives "".
    std::string key;
    for (const char *p = name ? name : ""; *p && *p != '.'; p++)
        key += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return key;
}

// Positions of host names by key, in order, for first-match (or last-match)
// lookups without scanning every host.
class HostIndex {
  public:
    // Positions are stored, not names. nameOf(i) must return the name at position i for as long as
    // the index is used.
    template <class F>
    HostIndex(size_t n, F nameOf) {
        for (size_t i = 0; i < n; i++) byKey_[hostKey(nameOf(i))].push_back(i);
    }
    // Appending keeps each key's positions in ascending order, provided positions are added in
    // increasing order.
    void add(const char *name, size_t i) { byKey_[hostKey(name)].push_back(i); }
    // The first (or last) position not in `gone` whose name matches `name`; -1 for none.
    template <class F>
    long find(const char *name, F nameOf, bool fromLast = false,
              const std::vector<bool> *gone = nullptr) const {
        // Only positions under the same key are tried, and zor_samehost makes the final match.
        // With fromLast they are tried from the newest. gone, indexed by position, hides positions
        // already used.
        auto it = byKey_.find(hostKey(name));
        if (it == byKey_.end()) return -1;
        const std::vector<size_t> &v = it->second;
        for (size_t k = 0; k < v.size(); k++) {
            size_t i = fromLast ? v[v.size() - 1 - k] : v[k];
            if (gone && (*gone)[i]) continue;
            if (zor_samehost(nameOf(i), name)) return static_cast<long>(i);
        }
        return -1;
    }

  private:
    std::unordered_map<std::string, std::vector<size_t>> byKey_;
};

// Stored in data->allocs under its id. Each of its hosts has a hostBackup in data->hosts that
// points back to it.
struct allocBackup {
    std::string id;
    std::string consumer;
    std::vector<BackupHost> hosts;
    std::optional<HostIndex> index;  // of hosts: built at first need, dropped when hosts change
};

// The allocations holding one host.
struct hostBackup {
    // allocs points at allocBackups owned by data->allocs. dropHost removes the link before an
    // allocation is deleted.
    std::string host;
    std::vector<allocBackup *> allocs;
};

// Host backups whose names share a case-folded first label.
using HostBucket = std::vector<hostBackup *>;

// Stored in data->containers under its id; state is the last one seen.
struct containerBackup {
    std::string id;
    int state;
    std::string allocId;  // the third text of the state change
};

// The index is built on first need over ab.hosts. Code that removes or reorders hosts must reset
// it, because it stores positions; appending code keeps it current with add instead.
HostIndex &indexOf(allocBackup &ab) {
    if (!ab.index)
        ab.index.emplace(ab.hosts.size(), [&](size_t i) { return ab.hosts[i].host.c_str(); });
    return *ab.index;
}

// True only when both the event and the recover log classes are on.
bool logEventRecover() {
    return (zorlogclass & (ZOR_LC_EVENT | ZOR_LC_RECOVER)) == (ZOR_LC_EVENT | ZOR_LC_RECOVER);
}

hostBackup *findHost(zorRecoverData *data, const char *name) {
    // The bucket holds every hostBackup with the same key. The first one zor_samehost pairs with
    // name is returned.
    auto *bucket = static_cast<HostBucket *>(hashlookup(data->hosts, hostKey(name).c_str()));
    if (!bucket) return nullptr;
    for (hostBackup *hb : *bucket)
        if (zor_samehost(hb->host.c_str(), name)) return hb;
    return nullptr;
}

void addHost(zorRecoverData *data, const std::string &name, allocBackup *ab) {
    // A host already known gets ab added to its list. Otherwise the bucket is made on first use
    // and a new hostBackup holding only ab is appended to it.
    if (hostBackup *hb = findHost(data, name.c_str())) {
        hb->allocs.push_back(ab);
        return;
    }
    std::string key = hostKey(name.c_str());
    auto *bucket = static_cast<HostBucket *>(hashlookup(data->hosts, key.c_str()));
    if (!bucket)
        bucket = static_cast<HostBucket *>(hashinstall(data->hosts, key.c_str(), new HostBucket));
    bucket->push_back(new hostBackup{name, {ab}});
}

// Removes ab from the matching host only. A hostBackup left with no allocations is deleted, and an
// emptied bucket is removed from the table and deleted.
void dropHost(zorRecoverData *data, const std::string &name, allocBackup *ab) {
    std::string key = hostKey(name.c_str());
    auto *bucket = static_cast<HostBucket *>(hashlookup(data->hosts, key.c_str()));
    if (!bucket) return;
    for (size_t i = 0; i < bucket->size(); i++) {
        hostBackup *hb = (*bucket)[i];
        if (!zor_samehost(hb->host.c_str(), name.c_str())) continue;
        auto it = std::find(hb->allocs.begin(), hb->allocs.end(), ab);
        // A matching host that does not hold ab is passed over, and the search goes on through the
        // bucket.
        if (it == hb->allocs.end()) continue;
        hb->allocs.erase(it);
        if (hb->allocs.empty()) {
            delete hb;
            bucket->erase(bucket->begin() + static_cast<long>(i));
            if (bucket->empty())
                delete static_cast<HostBucket *>(hashremove(data->hosts, key.c_str()));
        }
        return;
    }
}

// Unlinks each of ab's hosts from the host table before deleting ab, so no hostBackup keeps a
// pointer to it. Callers take ab out of data->allocs themselves.
void deleteAlloc(zorRecoverData *data, allocBackup *ab) {
    for (const BackupHost &h : ab->hosts) dropHost(data, h.host, ab);
    delete ab;
}

void freeAllocBackup(void *p) {
    delete static_cast<allocBackup *>(p);
}
void freeContainerBackup(void *p) {
    delete static_cast<containerBackup *>(p);
}
// The buckets own their hostBackups, so these are deleted together with the vector.
void freeHostBucket(void *p) {
    auto *bucket = static_cast<HostBucket *>(p);
    for (hostBackup *hb : *bucket) delete hb;
    delete bucket;
}

// Allocation backups are deleted here without unlinking their hosts. That works only because the
// host table, which holds the links, is freed in the same step.
void clearBackups(zorRecoverData *data) {
    hashfree(data->allocs, freeAllocBackup);
    hashfree(data->containers, freeContainerBackup);
    hashfree(data->hosts, freeHostBucket);
    data->allocs = hashmake(17);
    data->containers = hashmake(17);
    data->hosts = hashmake(17);
}

allocBackup *newAllocBackup(zorRecoverData *data, const char *id, const char *consumer) {
    // A null id or consumer is stored as an empty string.
    auto *ab = new allocBackup{id ? id : "", consumer ? consumer : "", {}, {}};
    // The key passed is ab->id's own buffer, which lives as long as ab.
    hashinstall(data->allocs, ab->id.c_str(), ab);
    return ab;
}

// Maps null to "" so that names can go into std::string and lookups.
const char *str(const char *s) {
    return s ? s : "";
}

// ---- Recovery ----

struct Diff {
    std::vector<zor_host_t> lost;    // names borrowed from the backup
    std::vector<zor_host_t> gained;  // names borrowed from the kernel's list
    std::vector<int> gainedAt;       // kernel position of each gained host
};

// One reconnection round's outcome.
enum class Round { Done, Again };

}  // namespace

// Matches hosts by zor_samehost. A backup host the kernel lacks is lost whole; one the kernel
// holds with more slots is gained by the difference, with fewer slots lost by it, and with equal
// slots it goes to unchanged when asked for. Kernel hosts without a backup match are gained whole.
// Backup {h1:4, h2:2} against kernel {h1:6, h3:1} gives gained h1:2 and h3:1, and lost h2:2.
int diffHostLists(const std::vector<BackupHost> &backup, const zor_host_t *kernel, int count,
                  std::vector<zor_host_t> *unchanged, std::vector<zor_host_t> *lost,
                  std::vector<zor_host_t> *gained, std::vector<int> *gainedAt) {
    // A null kernel list or a count of zero or less is treated as empty.
    size_t n = count > 0 && kernel ? static_cast<size_t>(count) : 0;
    auto kernelName = [&](size_t i) { return kernel[i].host; };
    HostIndex kernelIndex(n, kernelName);
    HostIndex backupIndex(backup.size(), [&](size_t i) { return backup[i].host.c_str(); });
    for (const BackupHost &b : backup) {
        // Lost entries borrow the backup's strings and stay valid only while backup is left
        // unchanged.
        auto *name = const_cast<char *>(b.host.c_str());
        long k = kernelIndex.find(name, kernelName);
        if (k < 0) {
            lost->push_back({name, b.slots});
            continue;
        }
        int have = kernel[k].slots;
        if (have == b.slots) {
            if (unchanged) unchanged->push_back({name, b.slots});
        } else if (have > b.slots) {
            // gainedAt records the kernel position of each gained host so that the caller can take
            // the matching attributes.
            gained->push_back({kernel[k].host, have - b.slots});
            gainedAt->push_back(static_cast<int>(k));
        } else {
            lost->push_back({name, b.slots - have});
        }
    }
    // Each kernel host without a backup match is gained with all of its slots.
    for (size_t k = 0; k < n; k++) {
        if (backupIndex.find(kernel[k].host, [&](size_t i) { return backup[i].host.c_str(); }) <
            0) {
            gained->push_back({kernel[k].host, kernel[k].slots});
            gainedAt->push_back(static_cast<int>(k));
        }
    }
    // The result is always 0.
    return 0;
}

int zor_initrecoverdata(zorRecoverData *data) {
    // user and password are nulled before any failure path runs, so zor_freerecoverdata below
    // frees null pointers rather than stale ones.
    data->allocs = hashmake(17);
    data->containers = hashmake(17);
    data->hosts = hashmake(17);
    data->user = nullptr;
    data->password = nullptr;
    if (data->allocs && data->containers && data->hosts) return 0;
    zor_freerecoverdata(data);
    return -1;
}

// Null tables are skipped, and every pointer is nulled afterwards, so a second call frees nothing.
void zor_freerecoverdata(zorRecoverData *data) {
    if (data->allocs) hashfree(data->allocs, freeAllocBackup);
    if (data->containers) hashfree(data->containers, freeContainerBackup);
    if (data->hosts) hashfree(data->hosts, freeHostBucket);
    data->allocs = data->containers = data->hosts = nullptr;
    free(data->user);
    // The password stays secret after the connection ends.
    if (data->password) OPENSSL_cleanse(data->password, strlen(data->password));
    free(data->password);
    data->user = nullptr;
    data->password = nullptr;
}

int initRecoverData(zorConn *conn, zor_allocation_info_reply_t *allocs,
                    zor_container_info_reply_t *containers) {
    zorRecoverData *data = &conn->recoverData;
    // Every earlier backup is dropped. The lists from registration replace them completely.
    clearBackups(data);
    for (int i = 0; allocs && i < allocs->count; i++) {
        const zor_allocation_t &a = allocs->allocations[i];
        allocBackup *ab =
            newAllocBackup(data, a.allocId, a.request ? a.request->consumer : nullptr);
        for (int k = 0; a.host && k < a.count; k++) {
            // Host states start at 0, because these lists carry none.
            ab->hosts.push_back({str(a.host[k].host), a.host[k].slots, 0});
            // addHost is given the stored copy of the name, not the kernel's string.
            addHost(data, ab->hosts.back().host, ab);
        }
        // The index is left unbuilt; indexOf later makes it over the final host list.
        ab->index.reset();
    }
    for (int i = 0; containers && i < containers->count; i++) {
        const zor_container_t &c = containers->containers[i];
        // Each container is backed up with its state and its allocation id, keyed by its id.
        hashinstall(data->containers, str(c.id),
                    new containerBackup{str(c.id), c.state, str(c.allocId)});
    }
    return 0;
}

// Merges a grant into its backup. A host already held gains the slots; a new host is appended,
// indexed and linked into the host table. Backup {h1:2} plus grant {h1:1, h2:3} gives {h1:3,
// h2:3}. An unknown id starts a new backup.
int addAllocBackup(zorConn *conn, zor_allocreply_t *reply) {
    if (!reply || !reply->allocId) return -1;
    zorRecoverData *data = &conn->recoverData;
    auto *ab = static_cast<allocBackup *>(hashlookup(data->allocs, reply->allocId));
    if (!ab) ab = newAllocBackup(data, reply->allocId, reply->consumer);
    // The index is fetched once. Because index.add keeps it current, a host appended earlier in
    // this reply is matched again by a later entry of the same reply.
    HostIndex &index = indexOf(*ab);
    auto name = [&](size_t i) { return ab->hosts[i].host.c_str(); };
    for (int i = 0; reply->hosts && i < reply->count; i++) {
        const zor_host_t &h = reply->hosts[i];
        long k = index.find(str(h.host), name);
        if (k >= 0) {
            ab->hosts[static_cast<size_t>(k)].slots += h.slots;
            continue;
        }
        ab->hosts.push_back({str(h.host), h.slots, 0});
        index.add(str(h.host), ab->hosts.size() - 1);
        addHost(data, ab->hosts.back().host, ab);
    }
    return 0;
}

int containerStateChgBackup(zorConn *conn, zor_containerstatechg_t *chg) {
    if (!chg || !chg->containerId) return -1;
    hashtab_t *t = conn->recoverData.containers;
    // A change to ZOR_CONTAINER_NULL removes the backup. Deleting the null result for an unknown
    // id does nothing.
    if (chg->state == ZOR_CONTAINER_NULL) {
        delete static_cast<containerBackup *>(hashremove(t, chg->containerId));
        return 0;
    }
    auto *cb = static_cast<containerBackup *>(hashlookup(t, chg->containerId));
    // A new backup takes its allocation id from this change. Later changes update only the state.
    if (!cb) {
        cb = new containerBackup{chg->containerId, chg->state, str(chg->allocId)};
        hashinstall(t, chg->containerId, cb);
        if (logEventRecover())
            zor_syslog(LOG_DEBUG, "%s: create container %s new state %d", "containerStateChgBackup",
                       chg->containerId, chg->state);
    }
    cb->state = chg->state;
    return 0;
}

// An unknown allocation returns -1. An allocation that lacks the host returns 0 with nothing
// changed.
int hostStateChgBackup(zorConn *conn, zor_hoststatechange_t *chg) {
    if (!chg) return -1;
    auto *ab = static_cast<allocBackup *>(hashlookup(conn->recoverData.allocs, str(chg->allocId)));
    if (!ab) {
        if (logEventRecover())
            zor_syslog(LOG_ERR, "%s: failed search allocations for alloc %s", "hostStateChgBackup",
                       str(chg->allocId));
        return -1;
    }
    long k = indexOf(*ab).find(str(chg->host), [&](size_t i) { return ab->hosts[i].host.c_str(); });
    if (k >= 0) ab->hosts[static_cast<size_t>(k)].state = chg->state;
    return 0;
}

int zor_queuebackupupdate(zorConn *conn, char *request, int len, int expected) {
    // Only registered clients with callbacks, and only free and release requests, produce an
    // update; all other calls return 0.
    if (!conn->registration || !conn->registration->callbacks) return 0;
    if (expected != ZOR_ALLOC_FREE_ACK && expected != ZOR_RELEASE_REQ_REPLY) return 0;
    XDR xdrs;
    // request is a whole message, so decoding starts past its ZOR_MSGHDR_SIZE header bytes.
    xdrmem_create(&xdrs, request + ZOR_MSGHDR_SIZE, static_cast<u_int>(len - ZOR_MSGHDR_SIZE),
                  XDR_DECODE);
    zor_msghdr header;
    // A fresh header is given to the coders; the request's own header is not decoded.
    zor_initheader(&header);
    zor_reclaim_ext_entry_t entry{};
    bool ok;
    if (expected == ZOR_ALLOC_FREE_ACK) {
        ok = xdr_string2(&xdrs, &entry.allocId);
        // A free request always gives the whole allocation back.
        entry.flags = kWholeAllocation;
    } else {
        zor_releasereq_t rel{};
        ok = xdr_zor_releasereq(&xdrs, &rel, &header);
        // A release with that flag bit set produces no entry, so nothing is queued.
        if (ok && !(rel.flags & 0x20)) {
            entry.allocId = rel.allocId;
            entry.count = rel.count;
            entry.hosts = rel.hosts;
            // allocId and hosts move into the entry and are nulled in rel. The free below then
            // releases the rest of rel but not them.
            rel.allocId = nullptr;
            rel.hosts = nullptr;
            rel.count = 0;
        }
        xdr_freeRecord(xdr_zor_releasereq, &rel, &header);
    }
    xdr_destroy(&xdrs);
    if (!ok || !entry.allocId) {  // nothing to change, or nothing readable
        free(entry.allocId);
        return 0;
    }
    auto *event = static_cast<zorEvent *>(calloc(1, sizeof(zorEvent)));
    // The event's shape follows the registration: extended clients get a list of entry pointers,
    // the others an array of plain entries.
    if (conn->regFlags & ZOR_CONN_REG_EXT) {
        auto *list = static_cast<zor_reclaim_ext_t *>(calloc(1, sizeof(zor_reclaim_ext_t)));
        auto *e = static_cast<zor_reclaim_ext_entry_t *>(malloc(sizeof entry));
        auto **entries = static_cast<zor_reclaim_ext_entry_t **>(malloc(sizeof e));
        if (event && list && e && entries) {
            *e = entry;
            entries[0] = e;
            *list = {1, entries, nullptr, 0};
            *event = {ZOR_EVENT_BACKUP_EXT, list};
            // Clearing entry marks its texts as handed to the event. An allocId still set below
            // means an allocation failed.
            entry = {};
        } else {
            free(list);
            free(e);
            free(entries);
        }
    } else {
        auto *list = static_cast<zor_reclaim_t *>(calloc(1, sizeof(zor_reclaim_t)));
        auto *e = static_cast<zor_reclaim_entry_t *>(calloc(1, sizeof(zor_reclaim_entry_t)));
        if (event && list && e) {
            *e = {entry.allocId, nullptr, entry.count, entry.hosts, entry.flags};
            *list = {1, e, nullptr, 0};
            *event = {ZOR_EVENT_BACKUP, list};
            entry = {};
        } else {
            free(list);
            free(e);
        }
    }
    if (entry.allocId) {  // no memory: the update is skipped
        free(event);
        free(entry.allocId);
        // The host names and the array came from the decoded request, so they are owned here until
        // handed over.
        for (int i = 0; i < entry.count; i++) free(entry.hosts[i].host);
        free(entry.hosts);
        return -1;
    }
    // If the event cannot be queued, it is released with zor_free_event, entry included.
    if (enqueueLink(conn->events, event) < 0) {
        zor_free_event(event);
        return -1;
    }
    return 0;
}

// Applies a reclaim list to the backups. A whole-allocation entry deletes the backup. Otherwise
// each listed host loses its slots, and a host that loses all of them leaves the allocation.
// Backup {h1:4, h2:2} with entry {h1:1, h2:2} gives {h1:3}. A backup left without hosts is
// deleted.
int releaseBackup(zorConn *conn, void *update) {
    if (!update) return -1;
    zorRecoverData *data = &conn->recoverData;
    // The shape follows the registration, as when the update was queued.
    std::vector<zor_reclaim_entry_t> entries;
    if (conn->regFlags & ZOR_CONN_REG_EXT) {
        auto *list = static_cast<zor_reclaim_ext_t *>(update);
        for (int i = 0; i < list->count; i++)
            if (zor_reclaim_ext_entry_t *e = list->entries[i])
                entries.push_back({e->allocId, e->consumer, e->count, e->hosts, e->flags});
    } else {
        auto *list = static_cast<zor_reclaim_t *>(update);
        // The plain entries are copied by value, so their pointers are still borrowed from update.
        entries.assign(list->entries, list->entries + list->count);
    }
    for (const zor_reclaim_entry_t &e : entries) {
        auto *ab = static_cast<allocBackup *>(hashlookup(data->allocs, str(e.allocId)));
        // Entries for allocations with no backup are ignored.
        if (!ab) continue;
        // Only an exact flags value of kWholeAllocation deletes the whole backup.
        if (e.flags == kWholeAllocation) {
            hashremove(data->allocs, ab->id.c_str());
            deleteAlloc(data, ab);
            continue;
        }
        HostIndex &index = indexOf(*ab);
        std::vector<bool> gone(ab->hosts.size(), false);
        auto name = [&](size_t i) { return ab->hosts[i].host.c_str(); };
        for (int i = 0; e.hosts && i < e.count; i++) {
            // The search runs from the last position and skips hosts already gone, so a name
            // listed twice reaches distinct backup hosts.
            long k = index.find(str(e.hosts[i].host), name, true, &gone);
            if (k < 0) continue;
            BackupHost &h = ab->hosts[static_cast<size_t>(k)];
            // Releasing as many slots as are held, or more, drops the host.
            if (e.hosts[i].slots < h.slots) {
                h.slots -= e.hosts[i].slots;
            } else {
                gone[static_cast<size_t>(k)] = true;
                dropHost(data, h.host, ab);
            }
        }
        // Hosts are compacted only after the loop, so positions, and with them gone and the index,
        // stay valid while the loop runs.
        std::vector<BackupHost> kept;
        for (size_t k = 0; k < ab->hosts.size(); k++)
            if (!gone[k]) kept.push_back(std::move(ab->hosts[k]));
        ab->hosts = std::move(kept);
        // The hosts moved, so the position index is dropped.
        ab->index.reset();
        if (ab->hosts.empty()) {
            hashremove(data->allocs, ab->id.c_str());
            delete ab;
        }
    }
    return 0;
}

int getHostInfo(zorConn *conn, zor_hostinforeq_t *req, zor_hostinfo_t **hosts, char ***attrNames) {
    if (!conn || !req || !hosts || !attrNames) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    int len = 0;
    char *msg = zor_encoderequest(
        ZOR_HOST_INFO, xdrlen_zor_hostinforeq(req),
        [req](XDR *x, zor_msghdr *h) { return xdr_zor_hostinforeq(x, req, h); }, &len);
    if (!msg) return -1;
    zor_msghdr reply;
    char *body = nullptr;
    int n = callzorkd_helper(conn, msg, len, &reply, &body);
    free(msg);
    // Messages other than the host info reply are queued as events under the connection lock, and
    // the read goes on; this way events that arrive meanwhile still reach the client.
    while (n >= 0 && reply.opcode != ZOR_HOST_INFO_REPLY) {
        {
            ZorConnLock lock(conn);
            zor_queueevent(conn, &reply, body);
        }
        free(body);
        body = nullptr;
        n = callzorkd_helper(conn, nullptr, 0, &reply, &body);
    }
    if (n < 0) return -1;
    // A non-zero reply status becomes zor_errno.
    if (reply.status != 0) {
        free(body);
        zor_errno = reply.status;
        return -1;
    }
    zor_hostinfo_reply_t info{};
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    bool ok = xdr_zor_hostinfo_reply(&xdrs, &info, &reply);
    xdr_destroy(&xdrs);
    free(body);
    if (!ok) {
        zor_errno = ZORE_XDR;
        return -1;
    }
    *hosts = info.hosts;
    *attrNames = info.attrNames;
    return info.hostCount;
}

// Compares the backups with the kernel's lists from the new registration and delivers the
// differences as events. Every event is built first. If any allocation fails, nothing is
// dispatched and ZORE_NO_MEM is returned.
int recoverEvents(zorConn *conn, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers) {
    zorRecoverData *data = &conn->recoverData;
    bool ext = conn->regFlags & ZOR_CONN_REG_EXT;
    std::string clientName;
    {
        ZorConnLock lock(conn);
        // The name is copied under the lock. Every event built below points into this copy through
        // client.
        if (conn->registration && conn->registration->name) clientName = conn->registration->name;
    }
    char *client = clientName.data();

    std::vector<zor_allocreply_t *> grants;
    std::vector<zor_hoststatechange_t *> hostChanges;
    std::vector<zor_containerstatechg_t *> containerChanges;
    // Reclaim entries; their texts and host arrays are copies owned here.
    std::vector<zor_reclaim_entry_t> reclaims;
    bool ok = true;
    // Allocates n + 1 zeroed hosts. A failed strdup clears ok but the array is kept, so the
    // cleanup frees what was made.
    auto copyHosts = [&](const zor_host_t *hosts, size_t n) {
        auto *copy = static_cast<zor_host_t *>(calloc(n + 1, sizeof(zor_host_t)));
        if (!copy) {
            ok = false;
            return copy;
        }
        for (size_t i = 0; i < n; i++)
            if (!(copy[i] = {strdup(str(hosts[i].host)), hosts[i].slots}).host) ok = false;
        return copy;
    };
    // whole is 1 when the whole allocation is reclaimed and 0 for a partial one. The entry is kept
    // even when a copy failed, so the cleanup frees it.
    auto addReclaim = [&](const std::string &id, const std::string &consumer,
                          const std::vector<zor_host_t> &hosts, int whole) {
        zor_reclaim_entry_t e{strdup(id.c_str()), strdup(consumer.c_str()),
                              static_cast<int>(hosts.size()), copyHosts(hosts.data(), hosts.size()),
                              whole};
        if (!e.allocId || !e.consumer) ok = false;
        reclaims.push_back(e);
    };
    // Each grant is duplicated, so the views can point at borrowed kernel and backup data.
    auto addGrant = [&](zor_allocreply_t view) {
        zor_allocreply_t *g = zor_dup_allocreply(&view);
        if (!g) ok = false;
        grants.push_back(g);
    };

    // 1-3: allocations.
    std::vector<allocBackup *> setAside;
    for (int i = 0; allocs && i < allocs->count; i++) {
        zor_allocation_t &a = allocs->allocations[i];
        // hashremove takes out the backup of each allocation the kernel has. After this loop the
        // table holds only allocations the kernel lacks.
        auto *ab = static_cast<allocBackup *>(hashremove(data->allocs, str(a.allocId)));
        // An allocation with no backup is granted to the client whole.
        if (!ab) {
            addGrant({a.allocId, a.request ? a.request->consumer : nullptr, a.count, a.host,
                      a.hostattr, client});
            continue;
        }
        Diff d;
        // Gained slots become a grant, and lost slots become a partial reclaim of this allocation.
        diffHostLists(ab->hosts, a.host, a.count, nullptr, &d.lost, &d.gained, &d.gainedAt);
        if (!d.gained.empty()) {
            // Each gained host keeps the attributes the kernel lists for it.
            std::vector<zor_hostattr_t> attrs;
            for (int k : d.gainedAt)
                attrs.push_back(a.hostattr ? a.hostattr[k] : zor_hostattr_t{0, nullptr});
            addGrant({a.allocId, const_cast<char *>(ab->consumer.c_str()),
                      static_cast<int>(d.gained.size()), d.gained.data(), attrs.data(), client});
        }
        // Lost hosts are reclaimed with whole set to 0.
        if (!d.lost.empty()) addReclaim(ab->id, ab->consumer, d.lost, 0);
        setAside.push_back(ab);
    }
    {
        // Allocations the kernel no longer has stay until the client frees them.
        hashwalk_t walk;
        // Every backup still in the table is reclaimed whole with all its hosts.
        hashwalkinit(data->allocs, &walk);
        while (auto *ab = static_cast<allocBackup *>(hashwalk(&walk))) {
            std::vector<zor_host_t> all;
            for (BackupHost &h : ab->hosts) all.push_back({h.host.data(), h.slots});
            addReclaim(ab->id, ab->consumer, all, 1);
        }
        hashwalkend(&walk);
    }
    // The matched backups go back into the table unchanged; their hosts still show the slots from
    // before recovery.
    for (allocBackup *ab : setAside) hashinstall(data->allocs, ab->id.c_str(), ab);

    // 4: containers.
    auto addContainerChange = [&](zor_containerstatechg_t view) {
        zor_containerstatechg_t *c = zor_dup_containerstatechg(&view);
        if (!c) ok = false;
        containerChanges.push_back(c);
    };
    std::vector<containerBackup *> keptContainers;
    for (int i = 0; containers && i < containers->count; i++) {
        zor_container_t &c = containers->containers[i];
        // Containers follow the same remove, compare and reinstall pattern as allocations.
        auto *cb = static_cast<containerBackup *>(hashremove(data->containers, str(c.id)));
        // A container without a backup, or with a different state, is reported with the kernel's
        // state and exit data.
        if (!cb || cb->state != c.state)
            addContainerChange({c.id, c.state, c.allocId, client, c.exitStatus, c.exitReason});
        if (cb) keptContainers.push_back(cb);
    }
    {
        hashwalk_t walk;
        hashwalkinit(data->containers, &walk);
        while (auto *cb = static_cast<containerBackup *>(hashwalk(&walk)))
            addContainerChange({cb->id.data(), 0, cb->allocId.data(), client, 0, 0});
        hashwalkend(&walk);
    }
    for (containerBackup *cb : keptContainers) hashinstall(data->containers, cb->id.c_str(), cb);

    // 5: host states.
    char empty[] = "";
    zor_hostinforeq_t req{empty, 0, nullptr};
    zor_hostinfo_t *hosts = nullptr;
    char **names = nullptr;
    int n = getHostInfo(conn, &req, &hosts, &names);
    // If no host info comes back, host state changes are skipped and recovery goes on.
    if (n <= 0) {
        zor_syslog(LOG_ERR, "%s: getHostInfo return %d", "recoverEvents", n);
    } else {
        for (int i = 0; i < n; i++) {
            hostBackup *hb = findHost(data, str(hosts[i].host));
            if (!hb) continue;
            // Each allocation that holds the host gets its own change when its saved state
            // differs. The saved states are not updated here.
            for (allocBackup *ab : hb->allocs) {
                long k = indexOf(*ab).find(str(hosts[i].host),
                                           [&](size_t j) { return ab->hosts[j].host.c_str(); });
                if (k < 0 || ab->hosts[static_cast<size_t>(k)].state == hosts[i].state) continue;
                zor_hoststatechange_t view{
                    hosts[i].host, hosts[i].state,      ab->id.data(),
                    client,        ab->consumer.data(), ab->hosts[static_cast<size_t>(k)].slots};
                zor_hoststatechange_t *h = zor_dup_hoststatechange(&view);
                if (!h) ok = false;
                hostChanges.push_back(h);
            }
        }
    }
    // Freed for any n; a failed call passes a count of 0.
    zor_free_hostattrs(names, hosts, n > 0 ? n : 0);

    zor_reclaim_t *plain = nullptr;
    zor_reclaim_ext_t *extended = nullptr;
    // All reclaim entries go out as one event, in the shape of the registration.
    if (ok && !reclaims.empty()) {
        int count = static_cast<int>(reclaims.size());
        char *name = strdup(client);
        if (ext) {
            extended = static_cast<zor_reclaim_ext_t *>(calloc(1, sizeof(zor_reclaim_ext_t)));
            auto **list = static_cast<zor_reclaim_ext_entry_t **>(
                calloc(reclaims.size(), sizeof(zor_reclaim_ext_entry_t *)));
            ok = extended && list && name;
            for (int i = 0; ok && i < count; i++)
                if (!(list[i] = static_cast<zor_reclaim_ext_entry_t *>(
                          calloc(1, sizeof(zor_reclaim_ext_entry_t)))))
                    ok = false;
            if (ok) {
                for (int i = 0; i < count; i++) {
                    const zor_reclaim_entry_t &e = reclaims[i];
                    *list[i] = {e.allocId, e.consumer, e.count, e.hosts, e.flags, 0, nullptr};
                }
                // Clearing reclaims hands the entries' texts to the event, so the cleanup below
                // does not free them a second time.
                reclaims.clear();
                *extended = {count, list, name, 0};
            } else {
                // On failure the entries stay in reclaims and are freed in the cleanup; only the
                // containers built here are released.
                for (int i = 0; list && i < count; i++) free(list[i]);
                free(list);
                free(extended);
                extended = nullptr;
                free(name);
            }
        } else {
            plain = static_cast<zor_reclaim_t *>(calloc(1, sizeof(zor_reclaim_t)));
            auto *list = static_cast<zor_reclaim_entry_t *>(
                calloc(reclaims.size(), sizeof(zor_reclaim_entry_t)));
            ok = plain && list && name;
            if (ok) {
                // Plain entries are copied by value, and clearing reclaims gives their texts to
                // the list.
                std::copy(reclaims.begin(), reclaims.end(), list);
                reclaims.clear();
                *plain = {count, list, name, 0};
            } else {
                free(list);
                free(plain);
                plain = nullptr;
                free(name);
            }
        }
    }

    // 6: delivery in order.
    if (ok) {
        // Host state changes go first, then container changes, then the single reclaim event, then
        // grants. Everything dispatched is freed below, so dispatchEvent must not keep these
        // objects.
        for (zor_hoststatechange_t *h : hostChanges)
            dispatchEvent(conn, ZOR_EVENT_HOSTSTATECHANGE, h);
        for (zor_containerstatechg_t *c : containerChanges)
            dispatchEvent(conn, ZOR_EVENT_CONTAINERSTATECHG, c);
        if (extended) dispatchEvent(conn, ZOR_EVENT_RECLAIM_EXT, extended);
        if (plain) dispatchEvent(conn, ZOR_EVENT_RECLAIM, plain);
        for (zor_allocreply_t *g : grants) dispatchEvent(conn, ZOR_EVENT_ALLOCREPLY, g);
    }
    for (zor_hoststatechange_t *h : hostChanges) zor_free_hoststatechange(h);
    for (zor_containerstatechg_t *c : containerChanges) zor_free_containerstatechg(c);
    for (zor_allocreply_t *g : grants) zor_free_allocreply(g);
    for (zor_reclaim_entry_t &e : reclaims) zor_free_reclaim_entry(&e);
    zor_free_reclaim(plain);
    zor_free_reclaim_ext(extended);
    if (!ok) zor_errno = ZORE_NO_MEM;
    // The failure result is the code ZORE_NO_MEM, not -1.
    return ok ? 0 : ZORE_NO_MEM;
}

namespace {

// Waits a second before another round, or less when the connection is closed.
void pauseBeforeRound(zorConn *conn) {
    // Waits up to 1000 ms on the wake descriptor. If it becomes readable, its counter is read
    // until a read returns nothing, so the next wait does not end at once.
    pollfd p{conn->wakeFd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
        uint64_t count;
        while (read(conn->wakeFd, &count, sizeof count) > 0) {
        }
    }
}

bool stopping(zorConn *conn) {
    ZorConnLock lock(conn);
    // stop is read under the connection lock.
    return conn->stop != 0;
}

// Connects to the first master of the list that accepts: 1 connected, 0 none
// did, -1 stop was set, -2 no socket (26).
int reconnect(zorConn *conn) {
    std::vector<std::string> masters;
    {
        std::string list = conn->conf.masterList ? conn->conf.masterList : "";
        size_t at = 0;
        // The master list is split on spaces, tabs and newlines: " m1  m2\n" gives "m1" and "m2".
        while ((at = list.find_first_not_of(" \t\n", at)) != std::string::npos) {
            size_t end = list.find_first_of(" \t\n", at);
            masters.push_back(list.substr(at, end == std::string::npos ? end : end - at));
            at = end;
        }
    }
    // Every master is tried on the port of the previous peer.
    int port = sockaddr_getPort(&conn->peer);
    for (const std::string &master : masters) {
        struct addrinfo *ai = zor_gethostaddrinfo(master.c_str());
        if (!ai) continue;
        struct sockaddr_storage addr {};
        {
            ZorConnLock lock(conn);
            // stop is checked under the lock before the old socket is replaced, so a stop set
            // while a name was resolving ends the round.
            if (conn->stop) {
                freeDupAddrinfoMT(ai);
                return -1;
            }
            // The old TLS state and socket are dropped before a socket of the new address family
            // is made.
            if (conn->ssl) sslfree(conn->ssl);
            conn->ssl = nullptr;
            if (conn->sock >= 0) close(conn->sock);
            conn->sock = _chanClientSocket_(ai->ai_family, 0);
            if (conn->sock < 0) {
                freeDupAddrinfoMT(ai);
                return -2;
            }
        }
        // The copy is limited to the size of sockaddr_storage.
        memcpy(&addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof addr));
        freeDupAddrinfoMT(ai);
        sockaddr_setPort(&addr, port);
        // A failed connect moves on to the next master; its socket is closed when the next master
        // replaces it.
        if (_chanConnect_(conn->sock, &addr, conn->conf.connTimeout * 1000) < 0) continue;
        ZorConnLock lock(conn);
        // The new peer keeps the port for later rounds.
        conn->peer = addr;
        return 1;
    }
    return 0;
}

// The registration again on the new connection: 0 with the two lists filled,
// 1 to start another round, or the error code that ends recovery.
int registerAgain(zorConn *conn, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers) {
    zor_registerreq_t *reg;
    {
        ZorConnLock lock(conn);
        reg = conn->registration;
    }
    if (!reg) return ZORE_UNREGISTERED_CLIENT;
    // The opcode follows the registration that was made first: extended or plain.
    int opcode = conn->regFlags & ZOR_CONN_REG_EXT ? ZOR_CLIENT_REGISTER_EXT : ZOR_CLIENT_REGISTER;
    int saved = reg->flags;
    // The takeover bit is cleared only for this encoding and restored right after, so the stored
    // registration keeps its flags.
    reg->flags &= ~ZOR_REGISTER_TAKEOVER;
    int len = 0;
    char *msg = zor_encoderequest(
        opcode, xdrlen_zor_registerreq(reg),
        [reg](XDR *x, zor_msghdr *h) { return xdr_zor_registerreq(x, reg, h); }, &len);
    reg->flags = saved;
    // An encoding failure ends recovery with ZORE_NO_MEM or ZORE_XDR.
    if (!msg) return zor_errno == ZORE_NO_MEM ? ZORE_NO_MEM : ZORE_XDR;
    zor_msghdr reply;
    char *body = nullptr;
    int n = callzorkd_helper(conn, msg, len, &reply, &body);
    free(msg);
    // Messages before the register ack are discarded here, unlike getHostInfo, which queues them.
    while (n >= 0 && reply.opcode != ZOR_CLIENT_REGISTER_ACK) {
        free(body);
        body = nullptr;
        n = callzorkd_helper(conn, nullptr, 0, &reply, &body);
    }
    if (n < 0) {
        zor_syslog(LOG_DEBUG, "%s: callzorkd_helper failed", "recover");
        // A lost connection while waiting starts another round.
        return 1;
    }
    // A refused registration ends recovery.
    if (reply.status != 0) {
        free(body);
        zor_errno = reply.status;
        return ZORE_UNREGISTERED_CLIENT;
    }
    zor_registerreq_t echoed{};
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    const char *failed = nullptr;
    // The ack carries three sections in order: the echoed registration, the allocations and the
    // containers.
    if (!xdr_zor_section(&xdrs, &echoed, &reply, xdr_zor_registerreq))
        failed = "%s: xdr error for register";
    else if (!xdr_zor_section(&xdrs, allocs, &reply, xdr_zor_allocation_info_reply))
        failed = "%s: xdr error for allocation info";
    else if (!xdr_zor_section(&xdrs, containers, &reply, xdr_zor_container_info_reply))
        failed = "%s: xdr error for container info";
    xdr_destroy(&xdrs);
    free(body);
    // The echoed registration is dropped; the stored one stays.
    xdr_freeRecord(xdr_zor_registerreq, &echoed, &reply);
    if (failed) {
        // Lists decoded in part are freed before another round is started.
        zor_free_allocation_info_reply(allocs);
        zor_free_container_info_reply(containers);
        zor_syslog(LOG_ERR, failed, "recover");
        return 1;
    }
    return 0;
}

}  // namespace

// Runs rounds until a registration succeeds or an error ends recovery. The result is 0 when stop
// ends it, ZORE_SOCKET, ZORE_AUTH_FAILED or a registration error code, or else recoverEvents'
// result.
int recover(zorConn *conn) {
    for (bool first = true;; first = false) {
        // Every round after the first waits, so that a master that keeps
        // refusing is not asked again at once.
        if (!first) pauseBeforeRound(conn);
        int connected = reconnect(conn);
        // Stop was set during the reconnect.
        if (connected == -1) return 0;
        if (connected == -2) return ZORE_SOCKET;
        if (connected == 0) {
            // When no master accepted, stop is checked before the next round.
            if (stopping(conn)) return 0;
            zor_syslog(LOG_DEBUG, "%s: retrying to connect to zorkd ...", "recover");
            continue;
        }
        _sockNoDelay_(conn->sock);
        // On a TLS connection a failed handshake starts another round.
        if (conn->transport == CHAN_TRANSPORT_SSL &&
            chanSSLConnect(conn->sslCtx, &conn->ssl, conn->tsParams, "zorkd", conn->conf.masterList,
                           conn->sock, conn->conf.readTimeout * 1000) < 0) {
            zor_syslog(LOG_DEBUG,
                       "%s: chanSSLConnect failed (%M), retrying to connect to zorkd ...",
                       "recover");
            continue;
        }
        zor_boundsocketwaits(conn->sock, conn->conf.readTimeout);
        bool loggedOn;
        {
            ZorConnLock lock(conn);
            // A logon is repeated only when the connection had one before.
            loggedOn = conn->logonCtx != nullptr;
        }
        if (loggedOn) {
            int rc = recover_logon(conn);
            // A refused logon ends recovery; any other failure starts another round.
            if (rc == -2) return ZORE_AUTH_FAILED;
            if (rc < 0) continue;
        }
        zor_allocation_info_reply_t allocs{};
        zor_container_info_reply_t containers{};
        int rc = registerAgain(conn, &allocs, &containers);
        // A failure during the exchange starts another round, and any other code ends recovery.
        if (rc == 1) continue;
        if (rc != 0) return rc;
        rc = recoverEvents(conn, &allocs, &containers);
        // recoverEvents duplicates everything it dispatches, so both lists are freed here whatever
        // it returned.
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
        return rc;
    }
}
