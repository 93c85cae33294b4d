// Instance control the engine needs itself: holding instances, stopping
// surplus instances, and the metadata text kept with each allocation.
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_machine.h"

namespace {

// Same decimal form as the keys in held and in the tables passed to killSI.
void seqnoKey(int seqno, char *buf, size_t size) {
    snprintf(buf, size, "%d", seqno);
}

// The instance loses its container; errorCode 0, HOLD, count moved.
void holdNow(tsc_service_t *s, tsc_serviceInstance_t *in) {
    int old = in->state;
    in->container = nullptr;
    in->errorCode = 0;
    setServiceInstanceState(in, SI_HOLD);
    updateInstanceCounts(s, in, old);
}

}  // namespace

// Writes "0 state count" and then " seqno host group" for each held instance; one held seqno 3 on
// hostA in rg1 gives "0 2 1 3 hostA rg1" for state 2. The result comes from strdup, so the caller
// frees it. parseMetadata reads it back.
char *constructMetadata(tsc_service_t *service) {
    std::string text = std::to_string(0) + " " + std::to_string(service->state) + " ";
    std::string tail;
    int count = 0;
    if (service->held) {
        hashwalk_t walk;
        hashwalkinit(service->held, &walk);
        while (auto *in = static_cast<tsc_serviceInstance_t *>(hashwalk(&walk))) {
            tail += ' ';
            tail += std::to_string(in->seqno);
            tail += ' ';
            tail += in->host ? in->host : "";
            tail += ' ';
            tail += in->rgroup ? in->rgroup : "";
            count++;
        }
        hashwalkend(&walk);
    }
    text += std::to_string(count) + tail;
    char *out = strdup(text.c_str());
    if (!out) zor_syslog(LOG_WARNING, "%s: calloc failed.", "constructMetadata");
    return out;
}

// Stores the text under the allocation id. Returns 0 when there is no allocation, and
// TSCE_STATUS_UPDATE when the store fails.
int updateMetadata(tsc_service_t *service) {
    if (!service || !service->allocation || !service->allocation->id) return 0;
    char *text = constructMetadata(service);
    zor_metadata_info_t entry{service->allocation->id, text};
    zor_metadata_req_t req{0, 1, &entry};
    int rc = zor_setmetadata(tsc->zor, &req);
    free(text);
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s; Failed to persist meta data. %s.\n", "updateMetadata()",
                   zor_strerror(zor_errno));
        return TSCE_STATUS_UPDATE;
    }
    return 0;
}

// Holds the RUN instances whose decimal seqno is a key in seqnos. Instances already in HOLD are
// skipped, and any other state is logged.
int killSI(tsc_service_t *service, hashtab_t *seqnos) {
    static const char fname[] = "killSI";
    if (!service) {
        zor_syslog(LOG_ERR, "%s: BAD service name <%s>", fname, "");
        return TSCE_NO_SERVICE;
    }
    if (service->state == SVC_DEALLOCATING) return TSCE_DEALLOCATING;
    std::vector<tsc_serviceInstance_t *> chosen;
    for (list_ *p = service->siList ? service->siList->forw : nullptr; p && p != service->siList;
         p = p->forw) {
        auto *in = reinterpret_cast<tsc_serviceInstance_t *>(p);
        char key[16];
        seqnoKey(in->seqno, key, sizeof key);
        if (seqnos && hashlookup(seqnos, key)) chosen.push_back(in);
    }
    for (tsc_serviceInstance_t *in : chosen) {
        if (in->state == SI_HOLD) continue;
        if (in->state != SI_RUN) {
            zor_syslog(LOG_ERR,
                       "%s: Fail to hold service instance seqno <%d>: only service instance with "
                       "RUN status can be hold",
                       fname, in->seqno);
            continue;
        }
        // The instance goes into held before the kill, so the metadata written at the end includes
        // it.
        in->restarts = 0;
        in->startTime = 0;
        char key[16];
        seqnoKey(in->seqno, key, sizeof key);
        if (!hashlookup(service->held, key)) hashinstall(service->held, key, in);
        tsc_container_t *c = in->container;
        int err = c ? killContainer(c->id) : ZORE_NO_ACTIVITY;
        // An accepted kill leaves the state unchanged but sets SI_HOLD_REQUESTED, and the counts
        // are updated with the flag set.
        if (err == 0) {
            int old = in->state;
            in->flags |= SI_HOLD_REQUESTED;
            updateInstanceCounts(service, in, old);
            continue;
        }
        if (err == ZORE_IN_CHUNK) {
            chunkLinkAppend(in);
            continue;
        }
        // In any other outcome the container is dropped, or moved to delcbList for checkContainer,
        // and the instance is held at once.
        if (c && (err == ZORE_NO_ACTIVITY || err == ZORE_CONTAINER_FINISHED)) {
            zor_syslog(LOG_WARNING, "%s: cannot terminate container <%s> for seqno <%d>: %s", fname,
                       c->id, in->seqno, zor_strerror(err));
            containerDrop(c);
        } else if (c) {
            containerToDelcb(c);
        }
        holdNow(service, in);
    }
    // The metadata is stored once for all the changes; a failure here is not returned.
    updateMetadata(service);
    return 0;
}

// Releases up to *count instances, lowering *count for each one. Mode 0 takes instances with
// stopMark, mode 1 takes those on hosts whose instance count is not a multiple of perSlot, and
// mode 2 takes any. Slots that are no longer needed are then released.
int stopInstance(tsc_service_t *service, int *count, int mode) {
    static const char fname[] = "stopInstance";
    if (!service || !service->allocation || !count) return 0;
    tsc_allocation_t *alloc = service->allocation;
    int perSlot =
        service->definition->maxInstancesPerSlot > 0 ? service->definition->maxInstancesPerSlot : 1;
    std::vector<tsc_allocatedHost_t *> hosts;
    hashwalk_t walk;
    hashwalkinit(alloc->hosts, &walk);
    while (auto *h = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk))) hosts.push_back(h);
    hashwalkend(&walk);
    std::vector<tsc_allocatedHost_t *> empty;
    for (tsc_allocatedHost_t *host : hosts) {
        if (*count <= 0) break;
        std::vector<tsc_serviceInstance_t *> victims;
        link_t *cursor;
        initLinkWalk(host->instances, &cursor);
        // Evaluated once, before any instance on the host is removed.
        bool uneven = host->instances->num % perSlot != 0;
        while (auto *in = static_cast<tsc_serviceInstance_t *>(walkLink(&cursor))) {
            if (static_cast<int>(victims.size()) >= *count) break;
            if ((mode == 0 && in->stopMark) || (mode == 1 && uneven) || mode == 2)
                victims.push_back(in);
        }
        for (tsc_serviceInstance_t *in : victims) {
            removeLink(host->instances, in);
            releaseInstance(in, 0);
            (*count)--;
        }
        int n = host->instances->num;
        // The slots still needed are n divided by perSlot, rounded up: perSlot 2, 3 instances and
        // 3 slots need 2, so 1 slot is released.
        int surplus = host->slots - (n + perSlot - 1) / perSlot;
        if (surplus > 0) {
            host->slots -= surplus;
            alloc->slots -= surplus;
            zor_host_t entry{host->name, surplus};
            zor_releasereq_t req{alloc->id, 1, &entry, 1, 0, nullptr};
            if (zor_releasereq(tsc->zor, &req) < 0) {
                int err = zor_errno;
                zor_syslog(LOG_ERR, "    %s: cannot release host for allocation <%s>: %s", fname,
                           alloc->id, zor_strerror(err));
                // On failure the slot counts are restored and the error is returned at once; later
                // hosts are not visited.
                host->slots += surplus;
                alloc->slots += surplus;
                return err;
            }
        }
        if (host->slots == 0) empty.push_back(host);
    }
    // Hosts left with no slots are removed only after the walk is over.
    for (tsc_allocatedHost_t *host : empty) {
        hashremove(alloc->hosts, host->name);
        tsc_free_allocatedHost(host);
    }
    return 0;
}
