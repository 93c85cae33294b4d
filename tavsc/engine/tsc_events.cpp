// The handlers of the kernel's events: granted slots become started
// instances, reclaimed slots are given back, and container state changes
// move instances on under the restart policy.
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_machine.h"

namespace {

// An instance that finishes within this many seconds of its start counts as a recent failure and
// uses up a restart. An older one has its restart count reset.
constexpr int kStableSeconds = 300;

// These are the start failures that blame the host rather than the instance. startContainer tests
// the same four codes, and there they return -2.
bool hostReason(int status) {
    return status == ZORE_RXM_UNREACHABLE || status == ZORE_UNKNOWN_HOST ||
           status == ZORE_NOT_IN_ALLOC || status == ZORE_HOST_UNAVAIL;
}

// Gives hosts of the service back and drops them with their instances.
void dropHost(tsc_service_t *s, tsc_allocatedHost_t *host, int releaseFlags, bool block) {
    // The instances are released while the host is still in the allocation's table. Only then is
    // it removed, handed back with releaseFlags and freed. When block is set, the host name goes
    // into the blocked table with the marker value 1 before the record is freed.
    releaseHostInstances(s, host);
    hashremove(s->allocation->hosts, host->name);
    releaseHost(s, host, releaseFlags);
    if (block) hashinstall(s->allocation->blocked, host->name, reinterpret_cast<void *>(1));
    tsc_free_allocatedHost(host);
}

// Takes bits 8 to 15 of a wait-style status. For example, 0x0300 gives exit code 3.
int exitCode(int status) {
    return (status >> 8) & 0xff;
}

}  // namespace

// Collects the results of one chunk of library calls. Each entry is an instance or a container
// that was queued by chunkLinkAppend after a call returned ZORE_IN_CHUNK. Returns 1 when there is
// nothing to handle, -1 on failure with zor_errno set, and 0 when results[k] belongs to entries[k]
// for every k.
int closeChunkEntries(zor_chunkresult ***results, int *count, std::vector<void *> *entries) {
    static const char fname[] = "closeChunkEntries";
    *results = nullptr;
    *count = 0;
    // Entries are popped before the chunk is closed. Callers then rely on the k-th popped entry
    // matching the k-th result.
    entries->clear();
    while (void *e = popLink(chunkLink)) entries->push_back(e);
    // The error is captured right after zor_endchunk so that it can be restored in zor_errno on
    // the failure path.
    int rc = zor_endchunk(tsc->zor, results, count);
    int err = zor_errno;
    // Nothing queued: whatever the library says about the empty chunk is stale.
    if (entries->empty()) {
        if (rc == 0) zor_freechunkresults(*results, *count);
        *results = nullptr;
        *count = 0;
        return 1;
    }
    // ZORE_NO_STARTCHUNK is treated like the empty case and returns 1, not an error.
    if (rc < 0) {
        zor_errno = err;
        return err == ZORE_NO_STARTCHUNK ? 1 : -1;
    }
    // If the result count does not equal the queued count, the pairing by index cannot be trusted.
    // The results are freed and the call reports ZORE_XDR.
    if (*count != static_cast<int>(entries->size())) {
        zor_syslog(LOG_ERR, "%s: chunk returned %d results for %d requests", fname, *count,
                   static_cast<int>(entries->size()));
        zor_freechunkresults(*results, *count);
        *results = nullptr;
        *count = 0;
        zor_errno = ZORE_XDR;
        return -1;
    }
    return 0;
}

// Finishes queued container starts, where entries are instances queued by startContainer. When
// moveCounts is set, each settled instance has its count moved with SI_NULL passed as the old
// state.
void handleStartContainerResults(tsc_service_t *s, int rc, zor_chunkresult **results, int count,
                                 const std::vector<void *> &entries, bool moveCounts) {
    static const char fname[] = "handleStartContainerResults";
    // The whole chunk failed, so every queued instance is put into ERROR with the same error code.
    if (rc < 0) {
        int err = zor_errno;
        for (void *e : entries) {
            auto *in = static_cast<tsc_serviceInstance_t *>(e);
            in->errorCode = err;
            setServiceInstanceState(in, SI_ERROR);
            if (moveCounts) updateInstanceCounts(s, in, SI_NULL);
        }
        return;
    }
    // Hosts that failed for a host reason are gathered without duplicates. For example, three
    // failed starts on one unreachable host yield one entry, so its slots are released and
    // subtracted only once.
    std::vector<tsc_allocatedHost_t *> hosts;
    for (int i = 0; i < count; i++) {
        auto *in = static_cast<tsc_serviceInstance_t *>(entries[static_cast<size_t>(i)]);
        int status = results[i]->status;
        // A start that succeeded is recognised only by status 0 together with a returned container
        // id.
        if (status == 0 && results[i]->containerId) {
            zor_syslog(LOG_INFO, "%s: start container <%s> in host <%s> for service <%s>", fname,
                       results[i]->containerId, in->host, tsc_serviceName(s));
            if (!attachStartedContainer(in, results[i]->containerId))
                tscEngineExit(TSC_EXIT_NO_MEMORY);
            if (moveCounts) updateInstanceCounts(s, in, SI_NULL);
            continue;
        }
        zor_syslog(LOG_ERR,
                   "%s: fail to start container on host <%s> for service <%s>, allocId <%s> :<%s>",
                   fname, in->host, tsc_serviceName(s), s->allocation->id ? s->allocation->id : "",
                   zor_strerror(status));
        if (hostReason(status)) {
            auto *host =
                static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, in->host));
            if (host && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
                hosts.push_back(host);
        } else {
            in->errorCode = status;
            setServiceInstanceState(in, SI_ERROR);
            if (moveCounts) updateInstanceCounts(s, in, SI_NULL);
        }
    }
    // Only host-reason failures go past this point.
    if (hosts.empty()) return;
    std::vector<zor_host_t> list;
    for (tsc_allocatedHost_t *h : hosts) {
        zor_syslog(LOG_INFO, "%s: releasing hosts %s slots %d for alloc<%s>", fname, h->name,
                   h->slots, s->allocation->id);
        list.push_back({h->name, h->slots});
        // The allocation's slot total drops by each released host's full slot count, not only by
        // the failed starts.
        s->allocation->slots -= h->slots;
    }
    // One release request covers every failed host. The host records are dropped afterwards, even
    // if the request fails.
    zor_releasereq_t req{
        s->allocation->id, static_cast<int>(list.size()), list.data(), 0, 0, nullptr};
    if (zor_releasereq(tsc->zor, &req) < 0)
        zor_syslog(LOG_ERR, "%s: failed to release slots for alloc<%s>: %s", fname,
                   s->allocation->id, zor_strerror(zor_errno));
    for (tsc_allocatedHost_t *h : hosts) {
        releaseHostInstances(s, h);
        hashremove(s->allocation->hosts, h->name);
        tsc_free_allocatedHost(h);
    }
}

// Places slots granted by the kernel into the service's allocation. A grant for an unknown
// allocation or service is freed at once and returns 0. The result is 1 when the chunk-size limit
// stopped the placement; in that case the rest of the reply is not released here. Otherwise it is
// 0, after slots beyond what the service wants have been released back.
int do_addResource(zor_allocreply_t *reply) {
    static const char fname[] = "do_addResource";
    if (!reply || !reply->allocId) {
        zor_syslog(LOG_WARNING, "%s: allocation id is NULL", fname);
        return -1;
    }
    tsc_allocation_t *alloc = findAllocation(reply->allocId);
    // The allocation may have been dropped while the grant was on its way, so the id is handed
    // back to the library.
    if (!alloc || !alloc->service) {
        zor_syslog(LOG_WARNING,
                   "%s: cannot find allocation <%s> made by service controller, the service may "
                   "be disabled before",
                   fname, reply->allocId);
        char *id = reply->allocId;
        zor_allocfree(tsc->zor, &id);
        return 0;
    }
    tsc_service_t *s = alloc->service;
    zor_syslog(LOG_DEBUG, "%s: get allocation id <%s> for service <%s>", fname, alloc->id,
               tsc_serviceName(s));
    // Container starts made while slots are added get queued with ZORE_IN_CHUNK until
    // closeChunkEntries ends the chunk below.
    zor_startchunk(tsc->zor);
    // max limits the slots taken from one reply, and 0 or less means no limit. wanted is the
    // request's maximum slot count, or 0 without a request.
    int max = tsc->maxChunkSize;
    int wanted = s->definition->allocReq ? s->definition->allocReq->max : 0;
    int taken = 0;
    bool stopped = false;
    int i = 0;
    // The loop stops after the entry that hits the chunk limit. When the service's wanted count is
    // reached it breaks at that entry instead, and i then points at it. For example, with max 4
    // and entries of 3 and 3 slots, the first entry gives 3 and the second gives 1. That leaves 2
    // slots in reply->hosts[1], and the result is 1.
    for (; i < reply->count && !stopped; i++) {
        zor_host_t &entry = reply->hosts[i];
        zor_hostattr_t *attrs = reply->hostattrs ? &reply->hostattrs[i] : nullptr;
        int n = entry.slots;
        if (max > 0 && taken + n > max) {
            n = max - taken;
            stopped = true;
        }
        if (n == 0) continue;
        // addResource2Alloc raises alloc->slots, so room shrinks as the loop goes on. For example,
        // with wanted 5, 3 slots held and an entry of 4, room is 2. Two slots are added, and the
        // entry keeps 2, which are released as surplus.
        int room = wanted - alloc->slots;
        if (room < n) {
            entry.slots -= std::max(room, 0);
            if (room > 0) {
                zor_host_t part{entry.host, room};
                addResource2Alloc(alloc, &part, attrs);
            }
            // Reaching the wanted count overrides the chunk limit, so the surplus release below
            // still runs.
            stopped = false;
            break;
        }
        taken += n;
        entry.slots -= n;
        zor_host_t part{entry.host, n};
        addResource2Alloc(alloc, &part, attrs);
        if (stopped) break;
    }
    zor_chunkresult **results = nullptr;
    int count = 0;
    std::vector<void *> entries;
    int rc = closeChunkEntries(&results, &count, &entries);
    // rc 1 means nothing was queued, so there are no results to match.
    if (rc <= 0) handleStartContainerResults(s, rc, results, count, entries);
    zor_freechunkresults(results, count);
    if (stopped) {
        updateInstanceCounts(s, nullptr, -1);
        return 1;
    }
    // What is left from the current entry on is more than the service wants.
    std::vector<zor_host_t> surplus;
    // From index i on, every entry with slots left is returned in one release request.
    for (int j = i; j < reply->count; j++)
        if (reply->hosts[j].slots > 0) surplus.push_back(reply->hosts[j]);
    if (!surplus.empty() && s->allocation) {
        zor_releasereq_t req{alloc->id, static_cast<int>(surplus.size()), surplus.data(), 1, 0,
                             nullptr};
        if (zor_releasereq(tsc->zor, &req) < 0)
            logReleaseFailure(fname, alloc->id, zor_errno);
    }
    updateInstanceCounts(s, nullptr, -1);
    return 0;
}

// Applies the kernel's reclaim of slots, allocation by allocation. Instances above what is left on
// a host are killed inside a chunk. Containers whose kill has settled are dropped, and the others
// are kept on the delete list. The reclaimed slots are then confirmed to the kernel with a release
// request. Entries without an id, allocation, service or hosts are skipped.
int do_reclaimResource(zor_reclaim_t *reclaim) {
    static const char fname[] = "do_reclaimResource";
    if (!reclaim || reclaim->count <= 0 || !reclaim->entries) return -1;
    for (int e = 0; e < reclaim->count; e++) {
        zor_reclaim_entry_t &entry = reclaim->entries[e];
        if (!entry.allocId) continue;
        tsc_allocation_t *alloc = findAllocation(entry.allocId);
        if (!alloc || !alloc->service) {
            zor_syslog(LOG_WARNING, "%s: cannot find allocation <%s> made by service controller",
                       fname, entry.allocId);
            continue;
        }
        // The service is read only after the allocation lookup has succeeded.
        if (entry.count <= 0 || !entry.hosts) continue;
        tsc_service_t *s = alloc->service;
        std::vector<std::string> names;
        std::vector<zor_host_t> list;
        // Both vectors are reserved to the entry's host count. If reservation fails with
        // bad_alloc, the engine exits.
        try {
            names.reserve(static_cast<size_t>(entry.count));
            list.reserve(static_cast<size_t>(entry.count));
        } catch (const std::bad_alloc &) {
            tscEngineExit(TSC_EXIT_NO_MEMORY);
        }
        // Kills issued by releaseFront through releaseInstance during the reclaim queue their
        // containers in this chunk.
        zor_startchunk(tsc->zor);
        for (int h = 0; h < entry.count; h++) {
            if (reclaimResource2Alloc(alloc, &entry.hosts[h]) < 0) {
                zor_syslog(LOG_DEBUG,
                           "%s: cannot find host <%s> for allocation <%s> made by service "
                           "controller",
                           fname, entry.hosts[h].host ? entry.hosts[h].host : "", entry.allocId);
                continue;
            }
            // The host name is copied before the host record can be freed by
            // reclaimResource2Alloc.
            names.emplace_back(entry.hosts[h].host);
            list.push_back({nullptr, entry.hosts[h].slots});
            updateInstanceCounts(s, nullptr, -1);
        }
        zor_chunkresult **results = nullptr;
        int count = 0;
        std::vector<void *> queued;
        int rc = closeChunkEntries(&results, &count, &queued);
        // Entries here are containers, queued by releaseInstance. On chunk failure every status is
        // -1, so each goes to the delete list.
        for (size_t k = 0; rc <= 0 && k < queued.size(); k++) {
            auto *c = static_cast<tsc_container_t *>(queued[k]);
            int status = rc < 0 ? -1 : results[k]->status;
            // A container counts as settled when it was killed, or was already finished or had no
            // activity. Any other status keeps it on the delete list.
            if (status == 0 || status == ZORE_NO_ACTIVITY || status == ZORE_CONTAINER_FINISHED)
                containerDrop(c);
            else
                containerToDelcb(c);
        }
        zor_freechunkresults(results, count);
        if (list.empty()) continue;
        // Host pointers are filled in only after names has stopped growing, so they point at
        // storage that no longer moves.
        for (size_t k = 0; k < list.size(); k++) list[k].host = names[k].data();
        // The fourth field is 1 only for a frozen service.
        zor_releasereq_t req{alloc->id,   static_cast<int>(list.size()),
                             list.data(), s->state == SVC_FROZEN ? 1 : 0,
                             0,           nullptr};
        if (zor_releasereq(tsc->zor, &req) < 0)
            logReleaseFailure(fname, alloc->id, zor_errno);
    }
    return 0;
}

namespace {

// The restart policy for an instance that has just entered FINISH. True when
// the handler is done (the count was moved, and the instance may be gone).
bool restartPolicy(tsc_service_t *s, tsc_serviceInstance_t *in, int old, int exitStatus) {
    static const char fname[] = "restartPolicy";
    time_t now = zor_time();
    tsc_service_policy *policy = s->policy;
    int maxRestarts = policy ? policy->maxRestarts : -1;
    // A start counts as recent only when it was within kStableSeconds and was not ended by an
    // admin kill. A start outside that window clears the restart count and the admin flag.
    bool recent = now - in->startTime <= kStableSeconds && !(in->flags & SI_STOPPED_BY_ADMIN);
    if (!recent) {
        in->restarts = 0;
        in->flags &= ~SI_STOPPED_BY_ADMIN;
    }
    // Returning false leaves the caller to move the instance's count, and no restart is tried
    // while deallocating.
    if (s->state == SVC_DEALLOCATING) return false;
    // An exit code on the policy's list ends the instance for good. The host is also released and
    // blocked once no other live instance remains on it.
    if (policy && policy->exitValues)
        for (int i = 0; i < policy->numExitValues; i++)
            if (policy->exitValues[i] == exitCode(exitStatus)) {
                updateInstanceCounts(s, in, old);
                siExitWithSpecifiedValue(s, in);
                return true;
            }
    zor_syslog(LOG_DEBUG,
               "%s: service <%s> flag <%d> instance <%d> on host <%s> nRestarts <%d> maxRestarts "
               "<%d>",
               fname, tsc_serviceName(s), s->statusFlags, in->seqno, in->host, in->restarts,
               maxRestarts);
    tsc_service_instance_def *first =
        s->definition->numActivities > 0 ? s->definition->activities[0] : nullptr;
    zor_container_spec_t *spec = first ? first->containerSpec : nullptr;
    // HA migration happens when restarts are used up and the first activity's environment holds
    // both exact entries. With no policy, maxRestarts is -1, so the restart test always passes
    // here.
    if (in->restarts >= maxRestarts && spec &&
        findEnvVar(spec->env, spec->envCount, "TAV_APP_TYPE=YOV_HA") &&
        findEnvVar(spec->env, spec->envCount, "TAV_APP_ERROR_MIGRATE=ENABLED")) {
        updateInstanceCounts(s, in, old);
        // Migration runs once per service, tracked by SVC_HA_MIGRATE. It needs more than one
        // distinct host in the select clause; countSelectHost returning -1 on a bad request also
        // stops it.
        if ((s->statusFlags & SVC_HA_MIGRATE) || countSelectHost(s->definition->allocReq) <= 1)
            return true;
        s->statusFlags |= SVC_HA_MIGRATE;
        // The name is copied because dropping the host releases this instance.
        std::string hostName = in->host ? in->host : "";
        zor_syslog(LOG_WARNING, "%s: release host <%s> to the block list of service <%s>", fname,
                   hostName.c_str(), tsc_serviceName(s));
        auto *host = s->allocation ? static_cast<tsc_allocatedHost_t *>(
                                         hashlookup(s->allocation->hosts, hostName.c_str()))
                                   : nullptr;
        if (host) {
            dropHost(s, host, ZOR_RELEASE_BLOCKED, true);
        } else {
            zor_syslog(LOG_WARNING, "%s: host <%s> doesn't belong to service <%s>", fname,
                       hostName.c_str(), tsc_serviceName(s));
            updateInstanceCounts(s, nullptr, -1);
        }
        return true;
    }
    // A recent instance that has used all its restarts stays in FINISH, and its count is moved by
    // the caller.
    if (recent && maxRestarts >= 0 && in->restarts >= maxRestarts) return false;
    // A zombie container goes to the delete list to wait for its end. Any other container is
    // dropped before the restart.
    if (tsc_container_t *c = in->container) {
        if (c->info && c->info->state == KC_ZOMBIE)
            containerToDelcb(c);
        else
            containerDrop(c);
    }
    std::string hostName = in->host ? in->host : "";
    // The restart counter grows only for recent starts. So an instance that ran past
    // kStableSeconds restarts with the counter left at 0.
    int rc = startContainer(in);
    if (rc == 0 && recent) in->restarts++;
    // -2 means the host is gone or unusable, so the host and all its instances are removed and the
    // counts are rebuilt.
    if (rc != -2) return false;
    auto *host =
        s->allocation
            ? static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, hostName.c_str()))
            : nullptr;
    if (host) {
        hashremove(s->allocation->hosts, host->name);
        releaseHostInstances(s, host);
        tsc_free_allocatedHost(host);
    } else {
        zor_syslog(LOG_INFO,
                   "%s: host <%s> has already been removed from zorkd and invalid for service <%s>",
                   fname, hostName.c_str(), tsc_serviceName(s));
    }
    updateInstanceCounts(s, nullptr, -1);
    return true;
}

}  // namespace

// Applies one container state event. An unknown container that is still alive is killed; every
// unknown container returns -1. A container without an instance is on the delete list and is
// dropped on FINISH. Otherwise the instance's state follows the container, and its count is moved
// from the old state unless restartPolicy has already done it.
int do_containerStateChange(zor_containerstatechg_t *chg) {
    static const char fname[] = "do_containerStateChange";
    if (!chg || !chg->containerId || chg->state == KC_NULL) return 0;
    zor_syslog(LOG_DEBUG, "%s: receive container <%s> : state <%s>", fname, chg->containerId,
               zor_containerstate_name(chg->state));
    tsc_container_t *c = findContainer(chg->containerId);
    bool ended = chg->state == KC_FINISH || chg->state == KC_ZOMBIE;
    // Containers that are unknown but already ended are only reported with -1.
    if (!c) {
        if (!ended) {
            zor_syslog(LOG_DEBUG,
                       "%s: container <%s> does not belong to service controller, ignoring", fname,
                       chg->containerId);
            killContainer(chg->containerId);
        }
        return -1;
    }
    // A ZOMBIE event leaves a detached container on the delete list until a FINISH event arrives.
    if (!c->instance) {
        if (chg->state == KC_FINISH) containerDrop(c);
        return 0;
    }
    tsc_serviceInstance_t *in = c->instance;
    tsc_service_t *s = in->service;
    if (!s) {
        zor_syslog(LOG_ERR, "%s: cannot find service for container <%s>", fname, chg->containerId);
        containerDrop(c);
        return -1;
    }
    // A kill counts as admin-stopped. That keeps the restart counter from growing and lowers the
    // log level.
    if (chg->state == KC_FINISH && chg->exitReason == ZOR_EXIT_KILLED)
        in->flags |= SI_STOPPED_BY_ADMIN;
    int old = in->state;
    // An expected end is logged at debug, and others at warning. For a zombie, status 0 is logged
    // in place of an exit code.
    if (ended) {
        bool expected =
            (in->flags & (SI_STOPPED_BY_ADMIN | SI_HOLD_REQUESTED)) || s->state == SVC_DEALLOCATING;
        int status = chg->state == KC_ZOMBIE ? 0 : exitCode(chg->exitStatus);
        zor_syslog(
            expected ? LOG_DEBUG : LOG_WARNING,
            "%s: on host <%s>, the container <%s> belongs to instance <%d> of service <%s> "
            "terminated, reason <%s>, status <%d>",
            fname, in->host, chg->containerId, in->seqno, tsc_serviceName(s),
            chg->state == KC_ZOMBIE ? "Container Zombie" : zor_startfailure_name(chg->exitReason),
            status);
        if (c->info) c->info->state = chg->state;
        // An instance that dies before it reached RUN goes to ERROR. A pending hold request turns
        // the end into HOLD.
        if (old == SI_START) {
            setServiceInstanceState(in, SI_ERROR);
        } else if (in->flags & SI_HOLD_REQUESTED) {
            in->flags &= ~SI_HOLD_REQUESTED;
            setServiceInstanceState(in, SI_HOLD);
        } else {
            setServiceInstanceState(in, SI_FINISH);
        }
    } else {
        if (c->info) c->info->state = chg->state;
        // For events that are not ends, the container state value is used directly as the instance
        // state.
        setServiceInstanceState(in, chg->state);
    }
    // The switch acts on the new state. Any state with no case here just has its count moved.
    switch (in->state) {
        case SI_UNKNOWN:
            in->unknownSince = zor_time();
            break;
        case SI_HOLD:
            containerDrop(c);
            break;
        case SI_FINISH:
            // When restartPolicy returns true it has already moved the counts, and the instance
            // may be gone, so nothing here touches it again.
            if (restartPolicy(s, in, old, chg->exitStatus)) return 0;
            break;
    }
    updateInstanceCounts(s, in, old);
    return 0;
}

// Returns 0 on every path. The host is dropped and blocked only when no other instance on it is in
// a state other than FINISH or ERROR.
int siExitWithSpecifiedValue(tsc_service_t *s, tsc_serviceInstance_t *in) {
    static const char fname[] = "siExitWithSpecifiedValue";
    auto *host =
        s->allocation
            ? static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, in->host))
            : nullptr;
    if (!host) {
        zor_syslog(LOG_WARNING, "%s: host <%s> doesn't belong to service <%s>", fname, in->host,
                   tsc_serviceName(s));
        return 0;
    }
    link_t *cursor;
    initLinkWalk(host->instances, &cursor);
    while (auto *other = static_cast<tsc_serviceInstance_t *>(walkLink(&cursor)))
        if (other != in && other->state != SI_FINISH && other->state != SI_ERROR) return 0;
    dropHost(s, host, ZOR_RELEASE_BLOCKED, true);
    return 0;
}

// Counts the distinct names inside the first select(...) of the resource request. Returns -1 when
// the request, its resreq or the parentheses are missing.
int countSelectHost(const zor_allocreq_t *req) {
    static const char fname[] = "countSelectHost";
    if (!req) {
        zor_syslog(LOG_ERR, "%s: service allocReq does not exist", fname);
        return -1;
    }
    if (!req->resreq) {
        zor_syslog(LOG_ERR, "%s: service resreq does not exist", fname);
        return -1;
    }
    const char *open = strstr(req->resreq, "select(");
    const char *close = open ? strchr(open + 7, ')') : nullptr;
    if (!open || !close) {
        zor_syslog(LOG_ERR, "%s: service resreq is invalid", fname);
        return -1;
    }
    std::string text(open + 7, close);
    int count = 0;
    size_t at = 0;
    // Names are separated by spaces and bars. A name is counted only when its text does not occur
    // again after it. For example, "a || b || a" counts b and the last a, which gives 2.
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" |", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" |", start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        if (text.find(token, end) == std::string::npos) count++;
        at = end;
    }
    return count;
}

// Compares whole entries, so text must be the full NAME=value string. A null env returns 0 after a
// warning.
int findEnvVar(char **env, int count, const char *text) {
    if (!env) {
        zor_syslog(LOG_WARNING, "%s: service spec does not exist", "findEnvVar");
        return 0;
    }
    for (int i = 0; i < count; i++)
        if (env[i] && strcmp(env[i], text) == 0) {
            zor_syslog(LOG_DEBUG, "%s: env var <%s> found in spec", "findEnvVar", text);
            return 1;
        }
    return 0;
}

// Returns nullptr for a count or size of zero or less. An allocation failure exits the engine
// instead of returning.
void *gcalloc(int count, int size) {
    if (count <= 0 || size <= 0) return nullptr;
    void *p = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
    if (!p) {
        zor_syslog(LOG_EMERG,
                   "gcalloc: calloc failed %m. The number of members to be allocated from memory "
                   "is %d. The size of each member is %d byte(s).",
                   count, size);
        tscEngineExit(TSC_EXIT_NO_MEMORY);
    }
    return p;
}

// Allocates through gcalloc with at least 1 byte, so a non-null text never gives nullptr back.
char *gstrdup(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(gcalloc(static_cast<int>(n), 1));
    memcpy(copy, text, n);
    return copy;
}
