// Instance control requests: stop the instances of a host or a service,
// restart, hold or remove single instances, migrate hosts away from a
// service and take hosts off its block list. Kills of one request go to the
// kernel in one chunk, whose results are paired with the queued instances.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/main/tsc_admin.h"

namespace {

bool isSet(const char *s) {
    return s != nullptr && *s != '\0';
}

const char *str(const char *s) {
    return s ? s : "";
}

// The ring of instances is copied into a vector before any instance is acted on, so the callers'
// walk does not rely on the ring staying as it was while instances are stopped or removed.
std::vector<tsc_serviceInstance_t *> instancesOf(tsc_service_t *s) {
    std::vector<tsc_serviceInstance_t *> out;
    for (list_ *p = s->siList->forw; p != s->siList; p = p->forw)
        out.push_back(reinterpret_cast<tsc_serviceInstance_t *>(p));
    return out;
}

// An instance counts as used up when it is in ERROR, or in FINISH with restarts at or above a
// non-negative maxRestarts. With maxRestarts 3, a finished instance with 3 restarts qualifies and
// one with 2 does not; a negative limit or a missing policy means no limit.
bool exhausted(const tsc_serviceInstance_t *in) {
    const tsc_service_policy *p = in->service ? in->service->policy : nullptr;
    int max = p ? p->maxRestarts : -1;
    return (in->state == SI_FINISH && max >= 0 && in->restarts >= max) || in->state == SI_ERROR;
}

// Stops one instance and moves its count.
void stopOne(tsc_service_t *s, tsc_serviceInstance_t *in) {
    // Such an instance is flagged SI_RESTARTED before the stop. The earlier state is saved so that
    // updateInstanceCounts can move the count from the old state to the new one.
    if (exhausted(in)) in->flags |= SI_RESTARTED;
    int old = in->state;
    stopServiceInstance(in);
    updateInstanceCounts(s, in, old);
}

// The instance loses its container and goes to `state`, its count moved.
void detachTo(tsc_service_t *s, tsc_serviceInstance_t *in, int state) {
    int old = in->state;
    in->container = nullptr;
    in->errorCode = 0;
    setServiceInstanceState(in, state);
    updateInstanceCounts(s, in, old);
}

}  // namespace

int checkHAErrorMigrateConflict(const char *service, int flags) {
    static const char fname[] = "checkHAErrorMigrateConflict";
    if (!isSet(service)) return TSCE_BAD_ARG;
    tsc_service_t *s = findService(service);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: service <%s> does not exist", fname, service);
        return TSCE_NO_SERVICE;
    }
    // A migration is refused while the service carries SVC_HA_MIGRATE; requests without the
    // migrate flag pass.
    if ((s->statusFlags & SVC_HA_MIGRATE) && (flags & TSC_LOC_MIGRATE))
        return TSCE_MIGRATE_TOO_OFTEN;
    return 0;
}

// With TSC_LOC_HOST every service is visited. A service that does not hold the host only counts as
// lacking, and the request fails only when no service holds it. With TSC_LOC_HOST_SERVICE only the
// named service is handled, and an unknown or frozen service, or a host it lacks, fails the
// request. With TSC_LOC_MIGRATE the host is taken from the service and blocked; otherwise its
// instances are only stopped.
int stopSIOnHost(const char *host, const char *service, int flags, int kind) {
    static const char fname[] = "stopSIOnHost";
    if (!isSet(host) || (kind == TSC_LOC_HOST_SERVICE && !isSet(service))) return TSCE_BAD_ARG;
    if (kind == TSC_LOC_HOST && tsc->sbList->forw == tsc->sbList) {
        zor_syslog(LOG_DEBUG, "%s:No service in SC to stop", fname);
        return 0;
    }
    bool found = false;
    int lacking = 0, total = 0;
    // The services are copied first so that the walk does not depend on the service ring while
    // hosts and instances change.
    std::vector<tsc_service_t *> services;
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw)
        services.push_back(reinterpret_cast<tsc_service_t *>(p));
    for (tsc_service_t *s : services) {
        if (kind == TSC_LOC_HOST_SERVICE && strcmp(tsc_serviceName(s), service) != 0) continue;
        if (kind == TSC_LOC_HOST_SERVICE) {
            found = true;
            if (s->state == SVC_FROZEN) return TSCE_MIGRATE_FROZEN;
        }
        total++;
        char stored[1024] = "";
        tsc_allocatedHost_t *h =
            s->allocation ? findAllocatedHost(s->allocation->hosts, host, stored, sizeof stored)
                          : nullptr;
        if (h == nullptr) {
            if (kind == TSC_LOC_HOST_SERVICE) {
                zor_syslog(LOG_ERR,
                           s->allocation ? "%s: No such allocated hostname<%s> of service<%s>"
                                         : "%s: No such allocated hostname <%s> of service <%s>",
                           fname, host, tsc_serviceName(s));
                return TSCE_NO_RESOURCE;
            }
            lacking++;
            continue;
        }
        if (flags & TSC_LOC_MIGRATE) {
            // Any held instance on the host ends the whole request with TSCE_MIGRATE_HOLD;
            // services handled earlier in a TSC_LOC_HOST walk keep their changes.
            for (tsc_serviceInstance_t *in : hostInstances(h))
                if (in->state == SI_HOLD) {
                    zor_syslog(LOG_ERR,
                               "%s: Fail to migrate host <%s> of service <%s> because there are "
                               "hold service instances running on it",
                               fname, host, tsc_serviceName(s));
                    return TSCE_MIGRATE_HOLD;
                }
            // The host leaves the hosts table and is released to the kernel as blocked. It is then
            // recorded in the blocked table with the marker 1, at most once. h->name is read until
            // the free, which must come last.
            releaseHostInstances(s, h);
            hashremove(s->allocation->hosts, h->name);
            releaseHost(s, h, ZOR_RELEASE_BLOCKED);
            if (!hashlookup(s->allocation->blocked, h->name))
                hashinstall(s->allocation->blocked, h->name, reinterpret_cast<void *>(1));
            tsc_free_allocatedHost(h);
        } else {
            for (tsc_serviceInstance_t *in : hostInstances(h)) stopOne(s, in);
        }
        if (kind == TSC_LOC_HOST_SERVICE) break;
    }
    if (kind == TSC_LOC_HOST_SERVICE && !found) {
        zor_syslog(LOG_ERR, "%s: BAD service name <%s>", fname, service);
        return TSCE_NO_SERVICE;
    }
    // With an empty service ring the early return above already gave 0, so total is at least one
    // here; lacking equals total only when no service holds the host.
    if (kind == TSC_LOC_HOST && lacking == total) {
        zor_syslog(LOG_ERR, "%s: No such allocated hostname<%s>", fname, host);
        return TSCE_NO_RESOURCE;
    }
    return 0;
}

int stopSIOfService(const char *service, const char *seqno, int flags, int kind) {
    static const char fname[] = "stopSIOfService";
    if (!isSet(service) || (kind == TSC_LOC_INSTANCE && !isSet(seqno))) return TSCE_BAD_ARG;
    tsc_service_t *s = findService(service);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: BAD service name <%s>", fname, service);
        return TSCE_NO_SERVICE;
    }
    if (s->state == SVC_DEALLOCATING) {
        zor_syslog(LOG_ERR, "%s: service <%s> is in DEALLOCATING state", fname, service);
        return TSCE_DEALLOCATING;
    }
    int rc = 0;
    bool matched = false;
    for (tsc_serviceInstance_t *in : instancesOf(s)) {
        // Seqnos are compared as decimal text: seqno 7 matches "7" but not "07".
        if (kind == TSC_LOC_INSTANCE && std::to_string(in->seqno) != seqno) continue;
        matched = true;
        // flags is compared whole to TSC_LOC_REMOVE, so a request carrying other bits as well
        // stops the instances instead of removing them.
        if (flags == TSC_LOC_REMOVE) {
            // Removal stops the instance for good and lowers MaxInstances; rc holds the result of
            // the last removal made.
            rc = adjustServiceMaxByOne(s, in);
            updateInstanceCounts(s, nullptr, -1);
        } else {
            stopOne(s, in);
        }
        if (kind == TSC_LOC_INSTANCE) break;
    }
    if (kind == TSC_LOC_INSTANCE && !matched) {
        zor_syslog(LOG_ERR, "%s: BAD instance seqno <%s>", fname, seqno);
        return TSCE_NO_INSTANCE;
    }
    return rc;
}

int removeBhostFromSalloc(const char *service, const char *host, int) {
    static const char fname[] = "removeBhostFromSalloc";
    if (!isSet(service) || !isSet(host)) return TSCE_BAD_ARG;
    tsc_service_t *s = findService(service);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: service <%s> does not exist", fname, service);
        return TSCE_NO_SERVICE;
    }
    if (s->allocation == nullptr) {
        zor_syslog(LOG_ERR, "%s: service <%s> has no allocation", fname, service);
        return TSCE_NO_ALLOCATION;
    }
    char stored[1024] = "";
    // findAllocatedHost fills stored, and that name, rather than the request's text, is passed to
    // the kernel and to the removal below.
    if (findAllocatedHost(s->allocation->blocked, host, stored, sizeof stored) == nullptr) {
        zor_syslog(LOG_INFO, "%s: host <%s> was not in the block list of the service <%s> alloc",
                   fname, host, service);
        return TSCE_HOST_NOT_BLOCKED;
    }
    char *names[] = {stored, nullptr};
    // The name array ends with a null entry. The local blocked entry is dropped only after the
    // kernel accepted the whitelist, so a failure leaves the host blocked on both sides.
    if (zor_whitelist(tsc->zor, s->allocation->id, names) < 0) {
        zor_syslog(LOG_ERR,
                   "%s: remove host <%s> from allocation <%s> of service <%s> error, reason <%s>",
                   fname, stored, str(s->allocation->id), service, zor_strerror(zor_errno));
        return TSCE_UNBLOCK_FAILED;
    }
    hashremove(s->allocation->blocked, stored);
    return 0;
}

int do_controlInstance(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_controlInstance";
    if (chan == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    // When the client lacks the right, the handler returns 0 without sending a status from here.
    if (!tsc_allowed(chan, header, fname,
                     "client<%s> does not have right to control service instance"))
        return 0;
    int rc = 0;
    tsc_service_instance_location loc{};
    int kind = -1;
    // The decoder fills loc and sets kind, which picks the operation; a decode failure, or a kind
    // outside the five handled here, is answered with TSCE_XDR.
    if (!xdr_tsc_service_instance_location(xdrs, &loc, &kind, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_tsc_service_instance_location() failed", fname);
        return tsc_replyStatus(chan, header, TSCE_XDR);
    }
    switch (kind) {
        case TSC_LOC_HOST:
            rc = stopSIOnHost(loc.host, nullptr, loc.flags, TSC_LOC_HOST);
            break;
        case TSC_LOC_HOST_SERVICE:
            // Migrating one host of one service is checked against an ongoing HA migration first,
            // and goes ahead only when that check returns 0.
            rc = (loc.flags & TSC_LOC_MIGRATE) ? checkHAErrorMigrateConflict(loc.service, loc.flags)
                                               : 0;
            if (rc == 0) rc = stopSIOnHost(loc.host, loc.service, loc.flags, TSC_LOC_HOST_SERVICE);
            break;
        case TSC_LOC_SERVICE:
            rc = stopSIOfService(loc.service, nullptr, loc.flags, TSC_LOC_SERVICE);
            break;
        case TSC_LOC_INSTANCE:
            rc = stopSIOfService(loc.service, loc.seqno, loc.flags, TSC_LOC_INSTANCE);
            break;
        case TSC_LOC_BLOCKED_HOST:
            rc = removeBhostFromSalloc(loc.service, loc.host, loc.flags);
            break;
        default:
            rc = TSCE_XDR;
    }
    // The decoded strings are released before the reply, which carries the operation's status.
    tsc_clear_location(&loc);
    return tsc_replyStatus(chan, header, rc);
}

// ---- Restart, hold and migrate ----------------------------------------------

int stopSI4Service(const char *service, hashtab_t *seqnos) {
    // Stops every instance of the service whose decimal seqno is a key of seqnos; a null or empty
    // set returns 0 before the service is looked up. A held instance that is stopped also loses
    // its entry in s->held, and the metadata is written once at the end, only when such an entry
    // was dropped.
    static const char fname[] = "stopSI4Service";
    if (!isSet(service)) return TSCE_BAD_ARG;
    if (seqnos == nullptr || seqnos->nentries == 0) return 0;
    tsc_service_t *s = findService(service);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: BAD service name <%s>", fname, service);
        return TSCE_NO_SERVICE;
    }
    if (s->state == SVC_DEALLOCATING) {
        zor_syslog(LOG_ERR, "%s: service <%s> is in DEALLOCATING state", fname, service);
        return TSCE_DEALLOCATING;
    }
    bool heldDropped = false;
    for (tsc_serviceInstance_t *in : instancesOf(s)) {
        const std::string key = std::to_string(in->seqno);
        if (!hashlookup(seqnos, key.c_str())) continue;
        bool wasHeld = in->state == SI_HOLD;
        stopOne(s, in);
        if (wasHeld && hashremove(s->held, key.c_str())) heldDropped = true;
    }
    if (heldDropped) updateMetadata(s);
    return 0;
}

int migrateHost(tsc_service_instance_control_req *req) {
    static const char fname[] = "migrateHost";
    // The service is taken from the first location only, while every location supplies a host.
    if (req->count < 1 || !req->locations || !req->locations[0]) return TSCE_BAD_ARG;
    if (tsc->sbList->forw == tsc->sbList) {
        zor_syslog(LOG_DEBUG, "%s:No service in SC to stop", fname);
        return 0;
    }
    const char *name = str(req->locations[0]->service);
    tsc_service_t *s = nullptr;
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList && !s; p = p->forw)
        if (strcmp(tsc_serviceName(reinterpret_cast<tsc_service_t *>(p)), name) == 0)
            s = reinterpret_cast<tsc_service_t *>(p);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: BAD service name <%s>", fname, name);
        return TSCE_NO_SERVICE;
    }
    if (s->allocation == nullptr) {
        zor_syslog(LOG_ERR, "%s: No such allocated resource of service <%s>", fname, name);
        return TSCE_NO_RESOURCE;
    }
    if (s->state == SVC_FROZEN) return TSCE_MIGRATE_FROZEN;
    tsc_allocation_t *alloc = s->allocation;
    std::vector<tsc_allocatedHost_t *> held;
    // Hosts that are unknown, carry a held instance, or have only FINISH instances are logged and
    // skipped, and the rest of the request proceeds. A host with no instances does not count as
    // all finished and is migrated.
    for (int i = 0; i < req->count; i++) {
        const char *host = req->locations[i] ? str(req->locations[i]->host) : "";
        char stored[1024] = "";
        tsc_allocatedHost_t *h = findAllocatedHost(alloc->hosts, host, stored, sizeof stored);
        if (h == nullptr) {
            zor_syslog(LOG_ERR, "%s: No such allocated hostname<%s> of service<%s>", fname, host,
                       name);
            continue;
        }
        std::vector<tsc_serviceInstance_t *> ins = hostInstances(h);
        bool anyHeld = false, allFinished = !ins.empty();
        for (tsc_serviceInstance_t *in : ins) {
            anyHeld = anyHeld || in->state == SI_HOLD;
            allFinished = allFinished && in->state == SI_FINISH;
        }
        if (anyHeld) {
            zor_syslog(LOG_ERR,
                       "%s: Fail to migrate host <%s> of service <%s> because there are hold "
                       "service instances running on it",
                       fname, host, name);
            continue;
        }
        if (allFinished) {
            zor_syslog(LOG_ERR,
                       "%s: Fail to migrate host <%s> of service <%s> because all service "
                       "instances are in FINSIH state on the host",
                       fname, host, name);
            continue;
        }
        // The host's slots come off the allocation's count and it is blocked at once, while its
        // release to the kernel waits for the single request below.
        releaseHostInstances(s, h);
        hashremove(alloc->hosts, h->name);
        alloc->slots -= h->slots;
        if (!hashlookup(alloc->blocked, h->name))
            hashinstall(alloc->blocked, h->name, reinterpret_cast<void *>(1));
        held.push_back(h);
    }
    if (!held.empty()) {
        std::vector<zor_host_t> entries;
        for (tsc_allocatedHost_t *h : held) entries.push_back({h->name, h->slots});
        // One release request carries every migrated host with its slot count, marked
        // ZOR_RELEASE_BLOCKED. A kernel failure is only logged; the hosts are freed and the
        // metadata written in either case.
        zor_releasereq_t rr{
            alloc->id, static_cast<int>(entries.size()), entries.data(), ZOR_RELEASE_BLOCKED, 0,
            nullptr};
        if (zor_releasereq(tsc->zor, &rr) < 0)
            zor_syslog(LOG_ERR, "%s: cannot release host from allocation <%s>: %s", fname,
                       str(alloc->id), zor_strerror(zor_errno));
        // The entries point at the hosts' names, so the hosts are freed only after zor_releasereq
        // has used them.
        for (tsc_allocatedHost_t *h : held) tsc_free_allocatedHost(h);
        updateMetadata(s);
    }
    return 0;
}

namespace {

// Pairs the results of a chunk of kills with the queued instances; a
// restarted instance goes NULL, a held one HOLD.
void pairKillResults(tsc_service_t *s, bool hold) {
    static const char fname[] = "do_controlInstance2";
    const int ended = hold ? SI_HOLD : SI_NULL;
    // closeChunkEntries closes the chunk that do_controlInstance2 opened with zor_startchunk, and
    // entries lists the queued instances in the order of their results. On a return of 1 nothing
    // is paired. Any other non-zero return treats every entry as failed with status -1 and leaves
    // no results to free.
    zor_chunkresult **results = nullptr;
    int count = 0;
    std::vector<void *> entries;
    int rc = closeChunkEntries(&results, &count, &entries);
    if (rc == 1) return;
    for (size_t i = 0; i < entries.size(); i++) {
        auto *in = static_cast<tsc_serviceInstance_t *>(entries[i]);
        // An instance without a service of its own is counted against s.
        tsc_service_t *owner = in->service ? in->service : s;
        int status = rc == 0 ? results[i]->status : -1;
        // A status of 0 means the kill was accepted, and the instance is only flagged as held on
        // request or stopped by the administrator, keeping its state and container.
        if (status == 0) {
            in->flags |= hold ? SI_HOLD_REQUESTED : SI_STOPPED_BY_ADMIN;
            continue;
        }
        tsc_container_t *c = in->container;
        // When the kernel reports that the container has no activity or has finished, the
        // container is dropped; on any other failure it is handed to containerToDelcb. In both
        // cases the instance then loses its container and ends in HOLD for a kill request or in
        // NULL for a restart.
        if (c && (status == ZORE_NO_ACTIVITY || status == ZORE_CONTAINER_FINISHED)) {
            zor_syslog(LOG_WARNING, "%s: cannot terminate container <%s> for seqno <%d>: %s", fname,
                       c->id, in->seqno, zor_strerror(status));
            containerDrop(c);
        } else if (c) {
            containerToDelcb(c);
        }
        detachTo(owner, in, ended);
    }
    if (rc == 0) zor_freechunkresults(results, count);
}

}  // namespace

int do_controlInstance2(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_controlInstance2";
    if (chan == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (!tsc_allowed(chan, header, fname,
                     "client<%s> does not have right to control service instance"))
        return 0;
    int rc = 0;
    tsc_service_instance_control_req req{};
    if (!xdr_tsc_service_instance_control_req(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_tsc_service_instance_control_req() failed", fname);
        return tsc_replyStatus(chan, header, TSCE_XDR);
    }
    // The status sent back is 0 for every migrate, restart and kill request, whatever the called
    // functions return; only an unknown kind gives TSCE_XDR.
    if (req.kind == TSC_ACTION_MIGRATE) {
        migrateHost(&req);
    } else if (req.kind == TSC_ACTION_RESTART || req.kind == TSC_ACTION_KILL) {
        // The seqnos form a set in a 101-bucket table. A repeated seqno keeps its first location,
        // and locations without a seqno are skipped.
        hashtab_t *set = hashmake(101);
        if (set == nullptr) tscexit(TSC_EXIT_FATAL);
        for (int i = 0; i < req.count && req.locations; i++)
            if (req.locations[i] && req.locations[i]->seqno &&
                !hashlookup(set, req.locations[i]->seqno))
                hashinstall(set, req.locations[i]->seqno, req.locations[i]);
        const char *name =
            req.count > 0 && req.locations && req.locations[0] ? req.locations[0]->service : "";
        tsc_service_t *s = findService(str(name));
        // Kills issued by stopSI4Service or killSI are gathered in one chunk, opened here and
        // closed by pairKillResults on every path, including an unknown service.
        zor_startchunk(tsc->zor);
        if (req.kind == TSC_ACTION_RESTART)
            stopSI4Service(name, set);
        else if (s == nullptr)
            zor_syslog(LOG_ERR, "%s: BAD service name <%s>", "killSI", str(name));
        else
            killSI(s, set);
        // TSC_ACTION_KILL is the hold case: its instances end in HOLD, while those of a restart
        // end in NULL.
        pairKillResults(s, req.kind == TSC_ACTION_KILL);
        hashdestroy(set);
    } else {
        rc = TSCE_XDR;
    }
    tsc_clear_control_req(&req);
    return tsc_replyStatus(chan, header, rc);
}
