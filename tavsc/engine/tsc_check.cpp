// The periodic pass over the services and the orphan containers, and the
// rebuild of the controller's state from the registration reply and the
// metadata texts after a restart.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_release.h"
#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_machine.h"

namespace {

// An instance counts as stably started in handleHAErrorMigrate once it has been in RUN for at
// least this many seconds since its startTime.
constexpr int kStableSeconds = 300;
// checkContainer retries terminations at most once per this many seconds, unless
// stopContainerImmediately forces a pass sooner.
constexpr int kContainerCheckSeconds = 300;
// A service that has stayed in DEALLOCATING this many seconds, measured from its stateTime, has
// all its instances released.
constexpr int kDeallocTimeout = 3600;
// After this many failed SD DNS start-ups in a row, sdDnsServerState becomes -1 and the failure is
// logged.
constexpr int kDnsFailLimit = 5;
constexpr char kDirector[] = "ServiceDirector";
// Padding that parseMetadata and recoveryMetadata put in front of their recovery log lines.
constexpr char kBlanks[] = "                                ";  // 32

// The instances from the oldest to the newest.
std::vector<tsc_serviceInstance_t *> oldestFirst(tsc_service_t *s) {
    // The list is circular with siList as its head. New instances are prepended, so walking back
    // from the head gives the oldest first. The vector is a snapshot, so callers can release
    // instances while they iterate over it.
    std::vector<tsc_serviceInstance_t *> out;
    if (!s->siList) return out;
    out.reserve(static_cast<size_t>(s->siList->num));
    // The cast relies on the instance record beginning with its list link.
    for (list_ *p = s->siList->back; p != s->siList; p = p->back)
        out.push_back(reinterpret_cast<tsc_serviceInstance_t *>(p));
    return out;
}

// Takes the host out of the allocation and releases its instances without
// kill; their pointers are noted in `gone`.
void dropHostInstances(tsc_service_t *s, tsc_allocatedHost_t *host,
                       std::unordered_set<void *> *gone) {
    // The host leaves the allocation table before its instances are released; the caller frees the
    // host record afterwards. Each instance pointer is noted first, so later loops over an older
    // snapshot can skip it.
    hashremove(s->allocation->hosts, host->name);
    link_t *cursor;
    initLinkWalk(host->instances, &cursor);
    while (void *in = walkLink(&cursor)) gone->insert(in);
    releaseHostInstances(s, host);
}

// These are the errors after which a container record is dropped instead of retried.
// checkContainer applies them both to direct kill results and to chunked ones.
bool containerGone(int err) {
    return err == ZORE_NO_ACTIVITY || err == ZORE_CONTAINER_FINISHED || err == ZORE_XDR ||
           err == ZORE_NO_MEM;
}

// Reset on a successful start, whenever the director is not in a state to try, and after the limit
// has been reached and logged.
int dnsFailures = 0;

void checkDeallocating(tsc_service_t *s) {
    if (zor_time() - s->stateTime >= kDeallocTimeout) releaseAllInstances(s);
}

}  // namespace

// One periodic pass over every service in sbList, dispatching on its state. It always returns 0
// and does nothing when there is no context or no service list.
int checkService() {
    static const char fname[] = "checkService";
    if (!tsc || !tsc->sbList) return 0;
    // next is read before the service is handled, so the walk never reads p after a handler has
    // unlinked it.
    for (list_ *p = tsc->sbList->forw, *next; p != tsc->sbList; p = next) {
        next = p->forw;
        auto *s = reinterpret_cast<tsc_service_t *>(p);
        // For the director only, DNS start-up is retried on the oldest instance's host each pass
        // while sdDnsServerState is 0. Failures 1 to 4 leave the state at 0. The fifth sets it to
        // -1, which stops the retries, and zeroes the counter.
        if (strcmp(tsc_serviceName(s), kDirector) == 0) {
            if (s->state == SVC_STARTED && sdDnsServerState == 0 && s->siList &&
                s->siList->num > 0) {
                // siList->back is the oldest instance.
                auto *oldest = reinterpret_cast<tsc_serviceInstance_t *>(s->siList->back);
                if (dns_startupSDDNSServer(oldest->host) < 0) {
                    if (++dnsFailures >= kDnsFailLimit) {
                        sdDnsServerState = -1;
                        zor_syslog(LOG_ERR,
                                   "%s: failed to initialize SD DNS Server. SD DNS Server is "
                                   "running on host <%s>",
                                   fname, oldest->host);
                        dnsFailures = 0;
                    }
                } else {
                    dnsFailures = 0;
                }
            } else {
                dnsFailures = 0;
            }
        }
        switch (s->state) {
            // A DEFINED service is either finished being removed or, when it is not disabled and
            // its policy asks for automatic start, enabled.
            case SVC_DEFINED:
                if (s->adminFlags & SVC_REMOVING)
                    serviceRemovePending(s);
                else if (!(s->adminFlags & SVC_DISABLED) && s->policy &&
                         s->policy->startType == TSC_START_AUTOMATIC)
                    serviceEnable(s);
                break;
            case SVC_INIT:
                initService(s);
                break;
            case SVC_DEALLOCATING:
                checkDeallocating(s);
                break;
            case SVC_ERROR:
                break;
            case SVC_FROZEN:
                checkSI(s);
                break;
            // Covers STARTED and any other state not listed. Order per pass: the HA migrate check,
            // then a retry of any pending reconfiguration, then the instance check.
            default:
                if (s->state == SVC_STARTED && (s->statusFlags & SVC_HA_MIGRATE))
                    handleHAErrorMigrate(s);
                if (s->adminFlags & SVC_RECONFIG_PENDING) {
                    // Without a copy of an earlier request the current one
                    // stands for it.
                    zor_allocreq_t *old =
                        s->allocReqCopy ? s->allocReqCopy : s->definition->allocReq;
                    // The pending flag is cleared only on success, so a failed adjustment is
                    // retried on the next pass.
                    if (adjustDynamicReconfig(s, old, 0) == 0)
                        s->adminFlags &= ~SVC_RECONFIG_PENDING;
                }
                checkSI(s);
                break;
        }
    }
    return 0;
}

// Starts containers for NULL instances, fails over hosts whose instances stay UNKNOWN too long,
// and counts missed heartbeats. It always returns 0.
int checkSI(tsc_service_t *s) {
    static const char fname[] = "checkSI";
    if (!s || !s->siList || s->siList->num == 0) return 0;
    tsc_service_policy *policy = s->policy;
    // Heartbeat checks need a positive interval and a non-negative limit; without a policy both
    // are -1, so the checks are off.
    int hb = policy ? policy->heartbeatInterval : -1;
    int maxMissed = policy ? policy->maxMissedHeartbeats : -1;
    bool heartbeats = hb > 0 && maxMissed >= 0;
    // Returns early when nothing is NULL or UNKNOWN and no running instance has heartbeats to
    // watch.
    if (s->counts[SI_NULL] == 0 && s->counts[SI_UNKNOWN] == 0 &&
        (s->counts[SI_RUN] == 0 || !heartbeats))
        return 0;
    bool recount = false;
    // Released instances stay in the oldestFirst snapshots. Both loops therefore skip anything in
    // gone rather than touching a released record.
    std::unordered_set<void *> gone;
    // The container starts of this pass are batched into one chunk; closeChunkEntries then
    // collects their results together with the matching entries.
    zor_startchunk(tsc->zor);
    for (tsc_serviceInstance_t *in : oldestFirst(s)) {
        if (gone.count(in) || in->state != SI_NULL) continue;
        int rc = startContainer(in);
        // On -2, the instance's host is dropped from the allocation with all its instances, and
        // the counts are recomputed at the end. If the host is not in the allocation, only this
        // instance is released and the NULL count is lowered by hand.
        if (rc == -2) {
            auto *host =
                s->allocation
                    ? static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, in->host))
                    : nullptr;
            if (host) {
                dropHostInstances(s, host, &gone);
                tsc_free_allocatedHost(host);
                recount = true;
            } else {
                s->counts[SI_NULL]--;
                gone.insert(in);
                releaseInstance(in, 1);
            }
            continue;
        }
        // When startContainer moved the instance out of NULL, one count moves from SI_NULL to its
        // new state.
        if (in->state != SI_NULL) updateInstanceCounts(s, in, SI_NULL);
    }
    zor_chunkresult **results = nullptr;
    int count = 0;
    std::vector<void *> entries;
    int rc = closeChunkEntries(&results, &count, &entries);
    // Results are handled only when closeChunkEntries returns zero or less; they are freed in
    // every case.
    if (rc <= 0) handleStartContainerResults(s, rc, results, count, entries, true);
    zor_freechunkresults(results, count);
    time_t now = zor_time();
    int failover = policy ? policy->hostFailoverInterval : -1;
    for (tsc_serviceInstance_t *in : oldestFirst(s)) {
        if (gone.count(in)) continue;
        // Example with an interval of 60: unknownSince 100 and now 161 gives 61 > 60. The host is
        // then released at the kernel with all its instances and freed. A negative interval turns
        // failover off.
        if (in->state == SI_UNKNOWN && failover >= 0 && now - in->unknownSince > failover) {
            auto *host =
                s->allocation
                    ? static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, in->host))
                    : nullptr;
            if (host) {
                zor_syslog(LOG_INFO,
                           "%s:release the host <%s> from service <%s>, because si <%d> is in "
                           "UNKNOWN state for <%d> seconds",
                           fname, host->name, tsc_serviceName(s), in->seqno,
                           static_cast<int>(now - in->unknownSince));
                dropHostInstances(s, host, &gone);
                releaseHost(s, host, 0);
                tsc_free_allocatedHost(host);
                recount = true;
            } else {
                zor_syslog(LOG_INFO,
                           "%s: host <%s> has already been removed from zorkd and invalid for "
                           "service <%s>",
                           fname, in->host, tsc_serviceName(s));
                s->counts[SI_UNKNOWN]--;
                gone.insert(in);
                releaseInstance(in, 1);
            }
        } else if (in->state == SI_RUN && heartbeats && now - in->lastHeartbeat > hb) {
            if (++in->missedHeartbeats > maxMissed) {
                in->state = SI_HANG;
                updateInstanceCounts(s, in, SI_RUN);
            }
        }
    }
    // Dropping a host removes many instances at once, so the counts are rebuilt in full instead of
    // being moved one by one.
    if (recount) updateInstanceCounts(s, nullptr, -1);
    return 0;
}

// Retries termination of the containers in delcbList, skipping zombies. Containers whose kill
// fails with a containerGone error are dropped, whether the kill is direct or chunked.
int checkContainer() {
    static const char fname[] = "checkContainer";
    if (!tsc || !tsc->delcbList || tsc->delcbList->num == 0) return 0;
    time_t now = zor_time();
    if (now - tsc->lastContainerCheck < kContainerCheckSeconds && !stopContainerImmediately)
        return 0;
    // The force flag is consumed by this pass.
    stopContainerImmediately = 0;
    tsc->lastContainerCheck = now;
    zor_startchunk(tsc->zor);
    std::vector<tsc_container_t *> records;
    // Snapshot oldest first, because containerDrop may unlink records during the loop.
    for (list_ *p = tsc->delcbList->back; p != tsc->delcbList; p = p->back)
        records.push_back(reinterpret_cast<tsc_container_t *>(p));
    for (tsc_container_t *c : records) {
        if (c->info && c->info->state == KC_ZOMBIE) continue;
        int err = killContainer(c->id);
        // Inside a chunk the kill is deferred. The record is appended so that entries[i] pairs
        // with results[i] below.
        if (err == ZORE_IN_CHUNK) {
            chunkLinkAppend(c);
        } else if (containerGone(err)) {
            zor_syslog(LOG_INFO, "%s: cannot terminate container <%s>: %s", fname, c->id,
                       zor_strerror(err));
            containerDrop(c);
        }
    }
    zor_chunkresult **results = nullptr;
    int count = 0;
    std::vector<void *> entries;
    // Any nonzero return from closeChunkEntries ends the pass without reading the results.
    if (closeChunkEntries(&results, &count, &entries) != 0) return 0;
    for (int i = 0; i < count; i++) {
        auto *c = static_cast<tsc_container_t *>(entries[static_cast<size_t>(i)]);
        if (containerGone(results[i]->status)) {
            zor_syslog(LOG_INFO, "%s: cannot terminate container <%s>: %s", fname, c->id,
                       zor_strerror(results[i]->status));
            containerDrop(c);
        }
    }
    zor_freechunkresults(results, count);
    return 0;
}

// Once at least minInstances instances have been in RUN for 300 seconds, every blocked host is
// whitelisted again and the migrate flag is cleared. With minInstances 3, two stable instances
// change nothing; a later pass with three empties the blocklist.
int handleHAErrorMigrate(tsc_service_t *s) {
    static const char fname[] = "handleHAErrorMigrate";
    if (!s || s->state != SVC_STARTED || !(s->statusFlags & SVC_HA_MIGRATE)) return 0;
    time_t now = zor_time();
    int stable = 0;
    for (tsc_serviceInstance_t *in : oldestFirst(s))
        if (in->state == SI_RUN && now - in->startTime >= kStableSeconds) stable++;
    zor_syslog(LOG_DEBUG, "%s: service <%s> instance stably started <%d>, minInstances <%d>", fname,
               tsc_serviceName(s), stable, s->definition->minInstances);
    if (stable < s->definition->minInstances || !s->allocation) return 0;
    char key[1100];
    // hashpopkey removes each key it returns, so the loop ends when the blocked table is empty.
    while (hashpopkey(s->allocation->blocked, key, sizeof key)) {
        // zor_whitelist takes a null-terminated host array; here it gets one host per call.
        char *hosts[2] = {key, nullptr};
        zor_whitelist(tsc->zor, s->allocation->id, hosts);
    }
    s->statusFlags &= ~SVC_HA_MIGRATE;
    zor_syslog(LOG_DEBUG, "%s: blocklist emptied for service <%s>", fname, tsc_serviceName(s));
    return 0;
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

char *dupOrNull(const char *s) {
    return s ? strdup(s) : nullptr;
}

// Deep copy of the four texts and the scalar fields, with the subdemand flag cleared. Returns null
// for a null request or a failed calloc.
zor_allocreq_t *copyAllocReq(const zor_allocreq_t *req) {
    if (!req) return nullptr;
    auto *copy = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
    if (!copy) return nullptr;
    copy->name = dupOrNull(req->name);
    copy->consumer = dupOrNull(req->consumer);
    copy->resourceGroup = dupOrNull(req->resourceGroup);
    copy->resreq = dupOrNull(req->resreq);
    copy->min = req->min;
    copy->max = req->max;
    copy->flags = req->flags & ~ZOR_SUBDEMAND_FLAG;
    copy->multiple = req->multiple;
    return copy;
}

// Builds or resets the service's allocation record from the kernel's allocation. It gives it fresh
// host and blocked tables and its slot total, keeps a copy of the request as allocReqCopy, and
// registers the record under its id. checkService and postRecovery pass that copy to
// adjustDynamicReconfig as the earlier request.
void assignAllocation(tsc_service_t *s, zor_allocation_t *a) {
    static const char fname[] = "assignAllocation";
    tsc_allocation_t *alloc = s->allocation;
    // An existing record is cleared and reused rather than replaced.
    if (alloc)
        allocationClear(alloc);
    else
        alloc = static_cast<tsc_allocation_t *>(gcalloc(1, sizeof(tsc_allocation_t)));
    alloc->id = gstrdup(a->allocId);
    alloc->service = s;
    zor_free_allocreq(s->allocReqCopy);
    s->allocReqCopy = copyAllocReq(a->request);
    alloc->hosts = hashmake(101);
    alloc->blocked = hashmake(101);
    // Repeated host entries merge into one record: host A with 2 slots and then host A with 3
    // gives one record of 5, and alloc->slots grows by 5.
    for (int i = 0; i < a->count && a->host; i++) {
        zor_host_t &entry = a->host[i];
        if (!entry.host) continue;
        alloc->slots += entry.slots;
        auto *host = static_cast<tsc_allocatedHost_t *>(hashlookup(alloc->hosts, entry.host));
        if (host) {
            host->slots += entry.slots;
            continue;
        }
        // hostattr runs parallel to host by index.
        host = allocatedHostNew(&entry, a->hostattr ? &a->hostattr[i] : nullptr);
        // The slots already added for this entry are taken back, so alloc->slots matches the hosts
        // in the table.
        if (!host) {
            zor_syslog(LOG_ERR, "%s: cannot get allocated host <%s>", fname, entry.host);
            alloc->slots -= entry.slots;
            continue;
        }
        host->activity = findActivityDescription(s, host->hostType);
        hashinstall(alloc->hosts, host->name, host);
    }
    for (int i = 0; i < a->blockedCount && a->blocked; i++)
        if (a->blocked[i]) hashinstall(alloc->blocked, a->blocked[i], reinterpret_cast<void *>(1));
    s->allocation = alloc;
    hashinstall(tsc->allocations, alloc->id, alloc);
}

void freeAtKernel(const char *id) {
    char *copy = const_cast<char *>(id);
    // The id is passed as a one-element array; the call takes a non-const pointer, hence the cast.
    zor_allocfree(tsc->zor, &copy);
}

// Allocations without an id are skipped, and ones already known are ignored. Those whose request
// names no service, or an unknown one, are freed at the kernel.
void recoveryAllocation(zor_allocation_t *a) {
    static const char fname[] = "recoveryAllocation";
    if (!a->allocId) return;
    if (findAllocation(a->allocId)) {
        zor_syslog(LOG_ERR, "%s: allocation <%s> exists, ignoring ...", fname, a->allocId);
        return;
    }
    if (!a->request || !a->request->name) {
        zor_syslog(LOG_ERR, "%s: cannot map allocation <%s> to any service, free allocation", fname,
                   a->allocId);
        freeAtKernel(a->allocId);
        return;
    }
    tsc_service_t *s = findService(a->request->name);
    if (!s) {
        zor_syslog(LOG_ERR, "%s: cannot find service <%s> for allocation <%s>, free allocation",
                   fname, a->request->name, a->allocId);
        freeAtKernel(a->allocId);
        return;
    }
    assignAllocation(s, a);
}

// Each reclaimed host is applied to the allocation, and then all of them are released in a single
// request. An unknown allocation or an empty list sends nothing.
void recoveryReclaim(zor_reclaim_entry_t *r) {
    static const char fname[] = "recoveryReclaim";
    tsc_allocation_t *alloc = findAllocation(r->allocId);
    if (!alloc) {
        zor_syslog(LOG_ERR, "%s: allocation <%s> does not exist, ignoring ...", fname,
                   r->allocId ? r->allocId : "");
        return;
    }
    std::vector<zor_host_t> list;
    for (int i = 0; i < r->count && r->hosts; i++) {
        reclaimResource2Alloc(alloc, &r->hosts[i]);
        list.push_back(r->hosts[i]);
    }
    if (list.empty()) return;
    zor_releasereq_t req{alloc->id, static_cast<int>(list.size()), list.data(), 0, 0, nullptr};
    if (zor_releasereq(tsc->zor, &req) < 0)
        logReleaseFailure(fname, alloc->id, zor_errno);
}

// The sequence number and index of a container name: "seqno" or "seqno:index".
void parseName(const char *name, int *seqno, int *index, bool *hasIndex) {
    *seqno = 0;
    *index = 0;
    *hasIndex = false;
    if (!name) return;
    char *end = nullptr;
    errno = 0;
    long v = strtol(name, &end, 10);
    // The seqno is taken only when it is positive and fits an int; otherwise it stays 0 and
    // becomes 1 at the end. "7:2" gives 7, 2 and an index; "abc" gives 1; "5:" gives an index flag
    // with index 0.
    if (errno == 0 && end != name && v > 0 && v <= INT_MAX) *seqno = static_cast<int>(v);
    const char *colon = strchr(name, ':');
    if (colon) {
        *hasIndex = true;
        errno = 0;
        long i = strtol(colon + 1, &end, 10);
        if (errno == 0 && end != colon + 1 && i > 0 && i <= INT_MAX) *index = static_cast<int>(i);
    }
    if (*seqno <= 0) *seqno = 1;
}

// Recreates the container record and, unless the container is a zombie, its instance on the host.
// A zombie goes straight to delcbList, for checkContainer to terminate.
void assignContainer(tsc_service_t *s, tsc_allocatedHost_t *host, zor_container_t *kc) {
    static const char fname[] = "assignContainer";
    auto *c = static_cast<tsc_container_t *>(gcalloc(1, sizeof(tsc_container_t)));
    c->id = gstrdup(kc->id);
    c->info = static_cast<zor_container_t *>(gcalloc(1, sizeof(zor_container_t)));
    c->info->id = gstrdup(kc->id);
    c->info->state = kc->state;
    hashinstall(tsc->containers, c->id, c);
    if (kc->state == KC_ZOMBIE) {
        listprepend(tsc->delcbList, c);
        return;
    }
    int seqno, index;
    bool hasIndex;
    parseName(kc->name, &seqno, &index, &hasIndex);
    // With index per host enabled, every recovered container name must carry an index; otherwise
    // the engine exits fatally.
    if (enableIndexPerHost && !hasIndex) {
        zor_syslog(LOG_ERR,
                   "%s: TAV Service instance index per host feature cannot be enabled. Restart "
                   "the whole cluster to enable it",
                   fname);
        tscEngineExit(TSC_EXIT_FATAL);
    }
    auto *in = static_cast<tsc_serviceInstance_t *>(gcalloc(1, sizeof(tsc_serviceInstance_t)));
    in->container = c;
    c->instance = in;
    // The heartbeat age and, for UNKNOWN, the failover timer of checkSI both start counting from
    // recovery.
    in->lastHeartbeat = zor_time();
    if (kc->state == KC_UNKNOWN) in->unknownSince = in->lastHeartbeat;
    in->service = s;
    in->host = gstrdup(host->name);
    in->seqno = seqno;
    in->indexPerHost = index;
    if (!s->seqnos) s->seqnos = newset(2);
    // The seqno set is zero-based: seqno 1 is bit 0. postRecovery scans it for lowestFree.
    addset(s->seqnos, seqno - 1);
    if (!s->siList) s->siList = listmake("service instances");
    // Prepended, so the front is the newest; oldestFirst depends on this.
    listprepend(s->siList, in);
    pushLink(host->instances, in);
    // The resource group is the host's, else the resource group of the service's allocation
    // request, else "unknown".
    in->rgroup = gstrdup(host->rgroup ? host->rgroup
                         : s->definition->allocReq && s->definition->allocReq->resourceGroup
                             ? s->definition->allocReq->resourceGroup
                             : "unknown");
    // Only START, RUN, SUSPEND and UNKNOWN are applied. Any other state is logged, and the
    // instance keeps its zeroed initial state.
    switch (kc->state) {
        case KC_START:
        case KC_RUN:
        case KC_SUSPEND:
        case KC_UNKNOWN:
            setServiceInstanceState(in, kc->state);
            break;
        default:
            zor_syslog(LOG_ERR, "%s: Does not expect container <%s> state <%s> for service <%s>",
                       fname, kc->id, zor_containerstate_name(kc->state), tsc_serviceName(s));
    }
}

// Finished and NULL containers are skipped, and duplicates are ignored. Containers that map to no
// allocation, service or host are killed.
void recoveryContainer(zor_container_t *kc) {
    static const char fname[] = "recoveryContainer";
    if (!kc->id || kc->state == KC_FINISH || kc->state == KC_NULL) return;
    if (findContainer(kc->id)) {
        zor_syslog(LOG_ERR, "%s: container <%s> exists, ignoring ...", fname, kc->id);
        return;
    }
    if (!kc->allocId) {
        zor_syslog(LOG_ERR, "%s: cannot map the container <%s> to any services, terminating it",
                   fname, kc->id);
        killContainer(kc->id);
        return;
    }
    tsc_allocation_t *alloc = findAllocation(kc->allocId);
    if (!alloc || !alloc->service) {
        zor_syslog(LOG_ERR,
                   "%s: cannot find allocation <%s> for container <%s>, terminate container", fname,
                   kc->allocId, kc->id);
        killContainer(kc->id);
        return;
    }
    tsc_allocatedHost_t *host = findAllocatedHost(alloc->hosts, kc->host, nullptr, 0);
    if (!host) {
        zor_syslog(LOG_ERR, "%s: cannot find host <%s> for container <%s>, terminate container",
                   fname, kc->host ? kc->host : "", kc->id);
        killContainer(kc->id);
        return;
    }
    assignContainer(alloc->service, host, kc);
}

// If a RUN instance with this seqno is already on the host, it is held again through killSI.
// Otherwise a HOLD placeholder without a container is made and recorded in held. Nothing happens
// without an allocation or a known host.
void recoverHeldInstance(tsc_service_t *s, int seqno, const char *hostName, const char *group) {
    if (!s->allocation) return;
    tsc_allocatedHost_t *host = findAllocatedHost(s->allocation->hosts, hostName, nullptr, 0);
    if (!host) return;
    char key[16];
    snprintf(key, sizeof key, "%d", seqno);
    link_t *cursor;
    initLinkWalk(host->instances, &cursor);
    while (auto *in = static_cast<tsc_serviceInstance_t *>(walkLink(&cursor)))
        if (in->seqno == seqno && in->state == SI_RUN) {
            // killSI takes a table of seqno keys, so a temporary one-key table is built.
            hashtab_t *set = hashmake(101);
            hashinstall(set, key, reinterpret_cast<void *>(1));
            killSI(s, set);
            hashdestroy(set);
            return;
        }
    auto *in = static_cast<tsc_serviceInstance_t *>(gcalloc(1, sizeof(tsc_serviceInstance_t)));
    in->seqno = seqno;
    in->lastHeartbeat = zor_time();
    in->service = s;
    in->host = gstrdup(host->name);
    in->rgroup = gstrdup(group);
    in->state = SI_HOLD;
    if (!s->seqnos) s->seqnos = newset(2);
    addset(s->seqnos, seqno - 1);
    if (!s->siList) s->siList = listmake("service instances");
    listprepend(s->siList, in);
    pushLink(host->instances, in);
    // Only the first instance recorded for a seqno is kept in held.
    if (!hashlookup(s->held, key)) hashinstall(s->held, key, in);
}

// Reads one metadata text; the fields are bounded by the text itself.
void parseMetadata(tsc_service_t *s, const char *text) {
    static const char fname[] = "recoveryMetadata";
    // The text is "version state count", then "seqno host group" triplets, as constructMetadata
    // writes it; for example "0 2 1 3 hostA rg1".
    std::vector<std::string> fields;
    // Fields are split on spaces, and runs of spaces are skipped.
    for (const char *p = text; *p;) {
        while (*p == ' ') p++;
        const char *start = p;
        while (*p && *p != ' ') p++;
        if (p > start) fields.emplace_back(start, p);
    }
    auto number = [](const std::string &f, long *out) {
        char *end = nullptr;
        errno = 0;
        long v = strtol(f.c_str(), &end, 10);
        // A field counts only when the whole of it is a number in int range.
        if (errno || end == f.c_str() || *end || v < INT_MIN || v > INT_MAX) return false;
        *out = v;
        return true;
    };
    long version, state, count;
    // Texts with too few fields, or any version other than 0, are ignored without a log.
    if (fields.size() < 3 || !number(fields[0], &version) || version != 0) return;
    // The state must be 0 to 7, and only FROZEN is applied; any other state leaves the service as
    // it is.
    if (!number(fields[1], &state) || state < 0 || state > 7) {
        zor_syslog(LOG_ERR, "%s%s: fail to recover service <%s>. Invalid service status.", kBlanks,
                   fname, tsc_serviceName(s));
        return;
    }
    if (state == SVC_FROZEN) setServiceState(s, SVC_FROZEN);
    // A count of 0, or an unreadable one, stops here. Otherwise triplets are read until the fields
    // run out, and a triplet with a bad seqno is skipped.
    if (!number(fields[2], &count) || count == 0) return;
    for (size_t i = 3; i + 3 <= fields.size(); i += 3) {
        long seqno;
        if (!number(fields[i], &seqno) || seqno <= 0) continue;
        recoverHeldInstance(s, static_cast<int>(seqno), fields[i + 1].c_str(),
                            fields[i + 2].c_str());
    }
}

}  // namespace

// Asks in one request for the metadata of every known allocation and parses each returned text for
// its service. Returns -1 when the request fails, and 0 otherwise, including when there are no
// allocations.
int recoveryMetadata() {
    static const char fname[] = "recoveryMetadata";
    std::vector<zor_metadata_info_t> keys;
    hashwalk_t walk;
    hashwalkinit(tsc->allocations, &walk);
    while (auto *alloc = static_cast<tsc_allocation_t *>(hashwalk(&walk)))
        keys.push_back({alloc->id, nullptr});
    hashwalkend(&walk);
    if (keys.empty()) return 0;
    zor_metadata_req_t req{0, static_cast<int>(keys.size()), keys.data()};
    zor_metadata_reply_t reply{};
    if (zor_getmetadata(tsc->zor, &req, &reply) < 0) {
        zor_syslog(LOG_ERR, "%s: fail to retrieve meta data. %s", fname, zor_strerror(zor_errno));
        return -1;
    }
    for (int i = 0; i < reply.count && reply.entries; i++) {
        zor_metadata_info_t &e = reply.entries[i];
        tsc_service_t *s = findServiceByAllocId(e.key);
        if (!s) {
            zor_syslog(LOG_ERR,
                       "%s%s: fail to find allocation <%s>. Recovery info will be ignore...",
                       kBlanks, fname, e.key ? e.key : "");
            continue;
        }
        if (e.value) parseMetadata(s, e.value);
    }
    // Freed only after every text is parsed; the fields were copied into strings, and the host and
    // group are duplicated by recoverHeldInstance.
    zor_free_metadata_reply(&reply);
    return 0;
}

// lowestFree is the first unset seqno bit below maxInstances: seqnos {1,2,4} set bits 0, 1 and 3,
// which gives 2. For services with an allocation, INIT and DEFINED ones are enabled and
// reconfigured, and FROZEN ones get the instances their hosts still lack.
int postRecovery() {
    static const char fname[] = "postRecovery";
    for (list_ *p = tsc->sbList->forw, *next; p != tsc->sbList; p = next) {
        next = p->forw;
        auto *s = reinterpret_cast<tsc_service_t *>(p);
        int max = s->definition->maxInstances;
        int bit = 0;
        while (bit < max && s->seqnos && inset(s->seqnos, bit)) bit++;
        s->lowestFree = bit;
        if (!s->allocation) continue;
        if (s->state == SVC_INIT || s->state == SVC_DEFINED) {
            if (s->state == SVC_DEFINED) serviceEnable(s);
            serviceEvent(s, SVC_EVT_ALLOCATED);
            zor_allocreq_t *old = s->allocReqCopy ? s->allocReqCopy : s->definition->allocReq;
            // On failure the pending flag is set, so checkService retries the reconfiguration on
            // each pass.
            if (adjustDynamicReconfig(s, old, 0) != 0) {
                zor_syslog(LOG_WARNING,
                           "%s: refuse to update service <%s> configuration, failed to adjust "
                           "dynamic reconfiguration parameters",
                           fname, tsc_serviceName(s));
                s->adminFlags |= SVC_RECONFIG_PENDING;
                updateInstanceCounts(s, nullptr, -1);
            }
        } else if (s->state == SVC_FROZEN) {
            // The hosts are collected first, so the table walk is over before any instance is
            // made.
            std::vector<tsc_allocatedHost_t *> hosts;
            hashwalk_t walk;
            hashwalkinit(s->allocation->hosts, &walk);
            while (auto *h = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk)))
                hosts.push_back(h);
            hashwalkend(&walk);
            for (tsc_allocatedHost_t *h : hosts) {
                // With a capacity of 4 and 3 instances, one instance is made and started; a
                // negative result starts nothing.
                int missing = hostCapacity(s, h) - h->instances->num;
                for (int i = 0; i < missing; i++)
                    if (tsc_serviceInstance_t *in = makeInstance(s, h, 0)) startContainer(in);
            }
            // A frozen service gets its counts here; no state handler recounts them.
            updateInstanceCounts(s, nullptr, -1);
        } else {
            zor_syslog(LOG_WARNING, "%s: service <%s> state <%s> does not expect", fname,
                       tsc_serviceName(s), tsc_serviceStateName(static_cast<unsigned>(s->state)));
        }
    }
    return 0;
}

// The order matters. Allocations come first, so reclaims and containers find them. Containers come
// before metadata, so recoverHeldInstance sees the RUN instances. postRecovery comes last and uses
// the seqnos they set. It returns -1 only without a context.
int recoverFromRegistration(zor_allocation_info_reply_t *allocs, zor_reclaim_info_reply_t *reclaims,
                            zor_container_info_reply_t *containers) {
    if (!tsc) return -1;
    for (int i = 0; allocs && i < allocs->count && allocs->allocations; i++)
        recoveryAllocation(&allocs->allocations[i]);
    for (int i = 0; reclaims && i < reclaims->count && reclaims->entries; i++)
        recoveryReclaim(&reclaims->entries[i]);
    for (int i = 0; containers && i < containers->count && containers->containers; i++)
        recoveryContainer(&containers->containers[i]);
    recoveryMetadata();
    postRecovery();
    return 0;
}
