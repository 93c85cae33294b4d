// Instance placement on allocated hosts, container start and stop, and
// bringing the instances in line with the allocation after a change.
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_machine.h"

namespace {

// These variables are set on the shared container spec only for the length of one start call.
constexpr char kSeqnoVar[] = "TAVSC_INSTANCE_SEQNO";
constexpr char kIndexVar[] = "TAVSC_INSTANCE_INDEX_PER_HOST";
constexpr char kGroupVar[] = "TAVSC_INSTANCE_RESOURCE_GROUP";
// Releasing a RUN instance of the service with this exact name also shuts down the SD DNS server
// on its host.
constexpr char kDirector[] = "ServiceDirector";

const char *allocIdOf(const tsc_service_t *s) {
    return s && s->allocation && s->allocation->id ? s->allocation->id : "";
}
// Instances per slot is never below 1, while a missing definition makes the per-host limit -1,
// which means no limit.
int perSlot(const tsc_service_t *s) {
    return s->definition && s->definition->maxInstancesPerSlot > 0
               ? s->definition->maxInstancesPerSlot
               : 1;
}
int perHost(const tsc_service_t *s) {
    return s->definition ? s->definition->maxInstancesPerHost : -1;
}
int maxInstances(const tsc_service_t *s) {
    return s->definition ? s->definition->maxInstances : 0;
}
int numInstances(const tsc_service_t *s) {
    return s->siList ? s->siList->num : 0;
}

// Returns null when the allocation, its host table or the name is missing.
tsc_allocatedHost_t *hostOf(tsc_service_t *s, const char *name) {
    if (!s->allocation || !s->allocation->hosts || !name) return nullptr;
    return static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, name));
}

// A missing container or missing info reads as KC_NULL.
int containerState(const tsc_container_t *c) {
    return c && c->info ? c->info->state : KC_NULL;
}

// Sets NAME=value in the list: in place when present, else appended.
int setEnv(zor_container_spec_t *spec, const char *name, const char *value) {
    // The entry is built before the search, so replacing a value and appending one both hand it
    // over. It is freed only when the list cannot grow.
    size_t len = strlen(name) + strlen(value) + 2;
    char *entry = static_cast<char *>(malloc(len));
    if (!entry) return -1;
    snprintf(entry, len, "%s=%s", name, value);
    size_t n = strlen(name);
    for (int i = 0; i < spec->envCount; i++)
        if (spec->env[i] && strncmp(spec->env[i], name, n) == 0 && spec->env[i][n] == '=') {
            free(spec->env[i]);
            spec->env[i] = entry;
            return 0;
        }
    // The realloc adds two places, one for the new entry and one for the null terminator kept
    // after it.
    auto **env = static_cast<char **>(
        realloc(spec->env, (static_cast<size_t>(spec->envCount) + 2) * sizeof(char *)));
    if (!env) {
        free(entry);
        return -1;
    }
    spec->env = env;
    spec->env[spec->envCount++] = entry;
    spec->env[spec->envCount] = nullptr;
    return 0;
}

// Takes NAME out when it is the list's last entry.
void unsetLast(zor_container_spec_t *spec, const char *name) {
    // startContainer appends seqno, index and group, then removes them in reverse, so each is the
    // last entry when it is removed.
    if (spec->envCount <= 0) return;
    char *last = spec->env[spec->envCount - 1];
    size_t n = strlen(name);
    if (last && strncmp(last, name, n) == 0 && last[n] == '=') {
        free(last);
        spec->env[--spec->envCount] = nullptr;
    }
}

// The container record and its info each own a copy of the id. Nothing is leaked if any of the
// four allocations fails.
tsc_container_t *newContainer(const char *id, tsc_serviceInstance_t *in) {
    auto *c = static_cast<tsc_container_t *>(calloc(1, sizeof(tsc_container_t)));
    auto *info = static_cast<zor_container_t *>(calloc(1, sizeof(zor_container_t)));
    char *id1 = strdup(id);
    char *id2 = strdup(id);
    if (!c || !info || !id1 || !id2) {
        free(c);
        free(info);
        free(id1);
        free(id2);
        return nullptr;
    }
    info->id = id2;
    info->state = KC_START;
    c->id = id1;
    c->info = info;
    c->instance = in;
    return c;
}

// Releases `n` instances with kill from the front of the host's queue.
int releaseFront(tsc_allocatedHost_t *host, int n) {
    // Stops early when the queue runs empty and returns how many were released. The counts are not
    // touched here.
    int done = 0;
    while (done < n) {
        auto *in = static_cast<tsc_serviceInstance_t *>(peekLink(host->instances));
        if (!in) break;
        removeLink(host->instances, in);
        releaseInstance(in, 1);
        done++;
    }
    return done;
}

// The table entry is removed only when it maps to this very record, but the record is freed in
// either case.
void removeHost(tsc_service_t *s, tsc_allocatedHost_t *host) {
    if (s->allocation && s->allocation->hosts &&
        hashlookup(s->allocation->hosts, host->name) == host)
        hashremove(s->allocation->hosts, host->name);
    tsc_free_allocatedHost(host);
}

}  // namespace

// Returns "" for a missing service, definition or name, so it can go straight into %s.
const char *tsc_serviceName(const tsc_service_t *s) {
    return s && s->definition && s->definition->name ? s->definition->name : "";
}

// Unlinks the container from its instance, the containers table and the delete list before freeing
// it. A non-null forw marks membership of the delete list.
void containerDrop(tsc_container_t *c) {
    if (!c) return;
    if (c->instance && c->instance->container == c) c->instance->container = nullptr;
    if (tsc->containers && c->id && hashlookup(tsc->containers, c->id) == c)
        hashremove(tsc->containers, c->id);
    if (c->forw) {
        listremove(tsc->delcbList, c);
        c->forw = c->back = nullptr;
    }
    containerRecordFree(c);
}

// The container stays recorded but detached. forw keeps it from being prepended twice.
void containerToDelcb(tsc_container_t *c) {
    if (!c) return;
    if (c->instance && c->instance->container == c) c->instance->container = nullptr;
    c->instance = nullptr;
    if (!c->forw) listprepend(tsc->delcbList, c);
}

// The queue is created on first use. closeChunkEntries pops it in the same order.
void chunkLinkAppend(void *entry) {
    if (!chunkLink) chunkLink = initLink();
    enqueueLink(chunkLink, entry);
}

// For example, with 2 slots, 3 instances per slot and a per-host limit of 4, the capacity is
// min(6, 4) = 4.
int hostCapacity(const tsc_service_t *service, const tsc_allocatedHost_t *host) {
    int cap = host->slots * perSlot(service);
    if (perHost(service) > 0) cap = std::min(cap, perHost(service));
    return std::max(cap, 0);
}

// Returns null on allocation failure, leaving the instance unchanged.
tsc_container_t *attachStartedContainer(tsc_serviceInstance_t *in, const char *id) {
    tsc_container_t *c = newContainer(id, in);
    if (!c) return nullptr;
    hashinstall(tsc->containers, c->id, c);
    in->container = c;
    setServiceInstanceState(in, SI_START);
    return c;
}

// Adds granted slots on one host and starts up to slots times perSlot instances there. A new host
// without a matching activity is released, blocked and freed, and that still returns 0. Returns -1
// only for bad input or a host record that cannot be made.
int addResource2Alloc(tsc_allocation_t *alloc, zor_host_t *entry, zor_hostattr_t *attrs) {
    static const char fname[] = "addResource2Alloc";
    if (!alloc || !alloc->service || !entry || !entry->host) return -1;
    tsc_service_t *s = alloc->service;
    // The allocation's total is raised first and taken back only when the host record cannot be
    // created.
    alloc->slots += entry->slots;
    auto *host = static_cast<tsc_allocatedHost_t *>(hashlookup(alloc->hosts, entry->host));
    bool isNew = false;
    if (host) {
        host->slots += entry->slots;
    } else {
        host = allocatedHostNew(entry, attrs);
        if (!host) {
            zor_syslog(LOG_ERR, "%s: cannot get allocated host <%s>", fname, entry->host);
            alloc->slots -= entry->slots;
            return -1;
        }
        hashinstall(alloc->hosts, host->name, host);
        host->activity = findActivityDescription(s, host->hostType);
        isNew = true;
    }
    // The activity check is only needed for a host record that was just made; an existing host
    // keeps its earlier result.
    if (isNew && host->activity < 0) {
        zor_syslog(LOG_ERR,
                   "%s: fail to find container definition <hostType=%s> on host <%s> for service "
                   "<%s>",
                   fname, host->hostType, host->name, tsc_serviceName(s));
        releaseHost(s, host, ZOR_RELEASE_BLOCKED);
        zor_syslog(LOG_INFO,
                   "%s: release host <%s> with ZOR_RELEASE_BLOCKED flag from service <%s>", fname,
                   host->name, tsc_serviceName(s));
        hashremove(alloc->hosts, host->name);
        hashinstall(alloc->blocked, host->name, reinterpret_cast<void *>(1));
        tsc_free_allocatedHost(host);
        return 0;
    }
    // Each try stops at the service maximum, at the host's limit, or when the host turns out
    // unusable.
    int tries = entry->slots * perSlot(s);
    for (int i = 0; i < tries; i++) {
        if (numInstances(s) >= maxInstances(s)) {
            zor_syslog(LOG_INFO,
                       "%s: Cannot start instance for Service <%s>: (reach the max instances or "
                       "max restart times)",
                       fname, tsc_serviceName(s));
            break;
        }
        if (hostInstancesFull(s, host->name)) {
            zor_syslog(LOG_INFO,
                       "%s: instances of service <%s> on host<%s> has reached the "
                       "MaxInstancesPerHost<%d>",
                       fname, tsc_serviceName(s), host->name, perHost(s));
            break;
        }
        // -2 means the host cannot be used, so its instances and the record itself are dropped.
        if (acquireInstance(s, host) == -2) {
            releaseHostInstances(s, host);
            removeHost(s, host);
            break;
        }
    }
    return 0;
}

// A host that is not in the allocation counts as full. For example, with 2 slots and perSlot 2,
// the third instance is refused because 2 × 2 = 4 is not yet reached only up to the fourth, so a
// host holding 4 instances reports full.
int hostInstancesFull(tsc_service_t *service, const char *hostName) {
    tsc_allocatedHost_t *host = hostOf(service, hostName);
    if (!host) return 1;
    int n = host->instances ? host->instances->num : 0;
    if (perHost(service) > 0 && n >= perHost(service)) return 1;
    return n >= host->slots * perSlot(service) ? 1 : 0;
}

// Takes slots back from one host. A reclaim larger than the host holds is cut down to what it has.
// Instances beyond the remaining capacity are killed from the front of its queue. Returns -1 when
// the host is not in the allocation.
int reclaimResource2Alloc(tsc_allocation_t *alloc, zor_host_t *entry) {
    static const char fname[] = "reclaimResource2Alloc";
    if (!alloc || !alloc->service || !entry || !entry->host) return -1;
    tsc_service_t *s = alloc->service;
    auto *host = static_cast<tsc_allocatedHost_t *>(hashlookup(alloc->hosts, entry->host));
    if (!host) return -1;
    int slots = entry->slots;
    if (host->slots < slots) {
        zor_syslog(LOG_DEBUG,
                   "%s: the current slots of host <%s> in allocation <%s> is less than the slots "
                   "to be reclaimed",
                   fname, host->name, alloc->id ? alloc->id : "");
        slots = host->slots;
    }
    alloc->slots -= slots;
    // For example, a host with 4 slots losing 1, with perSlot 2 and perHost 5, keeps min(6, 5) =
    // 5, so 8 instances would lose 3.
    int keep = (host->slots - slots) * perSlot(s);
    if (perHost(s) > 0) keep = std::min(keep, perHost(s));
    keep = std::max(keep, 0);
    int surplus = host->instances->num - keep;
    if (surplus > 0) releaseFront(host, surplus);
    // When nothing can run on the host any more, it is removed instead of having its slots
    // lowered.
    if (keep == 0)
        removeHost(s, host);
    else
        host->slots -= slots;
    return 0;
}

// Falls back to "unknown" when neither the host nor the request names a resource group. The new
// instance starts in SI_NULL.
tsc_serviceInstance_t *makeInstance(tsc_service_t *service, tsc_allocatedHost_t *host,
                                    int withIndex) {
    auto *in = static_cast<tsc_serviceInstance_t *>(calloc(1, sizeof(tsc_serviceInstance_t)));
    if (!in) return nullptr;
    in->service = service;
    in->host = strdup(host->name);
    // A host without a resource group runs its instances in the request's.
    const char *group =
        host->rgroup ? host->rgroup
        : service->definition->allocReq && service->definition->allocReq->resourceGroup
            ? service->definition->allocReq->resourceGroup
            : "unknown";
    in->rgroup = strdup(group);
    if (!in->host || !in->rgroup) {
        free(in->host);
        free(in->rgroup);
        free(in);
        return nullptr;
    }
    // The per-host index is taken before the instance joins the host's queue, so it does not count
    // against itself.
    in->state = SI_NULL;
    in->seqno = nextSeqno(service);
    if (withIndex) in->indexPerHost = nextIndexPerHost(host);
    if (!service->siList) service->siList = listmake("service instances");
    listprepend(service->siList, in);
    pushLink(host->instances, in);
    return in;
}

// Returns -2 when the host is unusable, -1 on other failures, and otherwise whatever
// startContainer returns.
int acquireInstance(tsc_service_t *service, tsc_allocatedHost_t *host) {
    static const char fname[] = "acquireInstance";
    if (!service || !service->allocation || !host) return -1;
    if (!service->siList) service->siList = listmake("service instances");
    // The test is strictly above the maximum. addResource2Alloc checks for reaching it before
    // calling.
    if (numInstances(service) > maxInstances(service)) {
        zor_syslog(LOG_DEBUG, "%s: cannot create over <%d> instances for service <%s>", fname,
                   maxInstances(service), tsc_serviceName(service));
        return -1;
    }
    tsc_serviceInstance_t *in = makeInstance(service, host, enableIndexPerHost);
    if (!in) return -1;
    // For an auto-detect host type, the instance is created and the host released. The -2 then
    // lets the caller drop the host's instances and record.
    if (host->hostType && strcasecmp(host->hostType, "UNKNOWN_AUTO_DETECT") == 0) {
        releaseHost(service, host, 0);
        zor_syslog(LOG_INFO,
                   "%s:release the host <%s> because of the hosttype <%s> from service <%s>", fname,
                   host->name, host->hostType, tsc_serviceName(service));
        return -2;
    }
    return startContainer(in);
}

// Sequence numbers are the lowest free bit plus 1, so they start at 1.
int nextSeqno(tsc_service_t *service) {
    if (!service) return -1;
    if (!service->seqnos) service->seqnos = newset(2);
    // For example, with bits 0 and 2 taken, lowestFree 1 and a maximum of 5, bit 1 is taken. 3
    // becomes the lowest free bit, and the call returns 2.
    int bit = service->lowestFree;
    addset(service->seqnos, bit);
    int max = maxInstances(service);
    int next = bit + 1;
    while (next < max && inset(service->seqnos, next)) next++;
    service->lowestFree = next < max ? next : max;
    return bit + 1;
}

// Returns the smallest index from 1 up that no NULL, START or RUN instance on the host uses. For
// example, 1, 2 and 4 in use gives 3.
int nextIndexPerHost(tsc_allocatedHost_t *host) {
    // The table is static and cleared on each call. It is doubled past the largest index seen.
    static std::vector<char> used(64);
    std::fill(used.begin(), used.end(), 0);
    link_t *cursor;
    initLinkWalk(host->instances, &cursor);
    while (auto *in = static_cast<tsc_serviceInstance_t *>(walkLink(&cursor))) {
        if (in->state != SI_NULL && in->state != SI_START && in->state != SI_RUN) continue;
        int idx = in->indexPerHost;
        if (idx <= 0) continue;
        if (static_cast<size_t>(idx) >= used.size()) used.resize(static_cast<size_t>(idx) * 2);
        used[static_cast<size_t>(idx)] = 1;
    }
    for (size_t i = 1; i < used.size(); i++)
        if (!used[i]) return static_cast<int>(i);
    return static_cast<int>(used.size());
}

// Returns 0 when the container started or was queued in a chunk, -2 when the host is missing or
// unusable, and -1 on any other failure.
int startContainer(tsc_serviceInstance_t *in) {
    static const char fname[] = "startContainer";
    if (!in || !in->service) return -1;
    tsc_service_t *s = in->service;
    // A previous container is detached and dropped before the new start.
    if (in->container) {
        tsc_container_t *c = in->container;
        in->container = nullptr;
        c->instance = nullptr;
        containerDrop(c);
    }
    // A host missing from the allocation returns -2 without touching the instance.
    tsc_allocatedHost_t *host = hostOf(s, in->host);
    if (!host) {
        zor_syslog(LOG_INFO,
                   "%s: host <%s> has already been removed from zorkd and invalid for service <%s>",
                   fname, in->host ? in->host : "", tsc_serviceName(s));
        return -2;
    }
    // A host without an activity gets one more lookup. If that also fails, the host is released,
    // blocked and reported as unusable.
    if (host->activity < 0) host->activity = findActivityDescription(s, host->hostType);
    if (host->activity < 0) {
        releaseHost(s, host, ZOR_RELEASE_BLOCKED);
        hashinstall(s->allocation->blocked, host->name, reinterpret_cast<void *>(1));
        zor_syslog(LOG_ERR,
                   "%s: fail to find container definition <hostType=%s> on host <%s> for service "
                   "<%s>",
                   fname, host->hostType, host->name, tsc_serviceName(s));
        zor_syslog(LOG_INFO,
                   "%s: release host <%s> with ZOR_RELEASE_BLOCKED flag from service <%s>", fname,
                   host->name, tsc_serviceName(s));
        return -2;
    }
    // The spec is shared by every instance of that activity, so the variables are added and later
    // removed around this one call.
    zor_container_spec_t *spec = s->definition->activities[host->activity]->containerSpec;
    char num[16];
    snprintf(num, sizeof num, "%d", in->seqno);
    if (setEnv(spec, kSeqnoVar, num) < 0) return -1;
    if (enableIndexPerHost) {
        char idx[16];
        snprintf(idx, sizeof idx, "%d", in->indexPerHost);
        if (setEnv(spec, kIndexVar, idx) < 0) return -1;
    }
    if (setEnv(spec, kGroupVar, in->rgroup ? in->rgroup : "") < 0) return -1;
    // The container name is "seqno:index" when per-host indexing is on, otherwise just the seqno.
    char name[32];
    if (enableIndexPerHost)
        snprintf(name, sizeof name, "%d:%d", in->seqno, in->indexPerHost);
    else
        snprintf(name, sizeof name, "%d", in->seqno);
    zor_container_start_req_t req{s->allocation->id, host->name, name,    spec, 0,
                                  nullptr,           0,          nullptr, 0};
    char *id = nullptr;
    int rc = zor_startcontainer(tsc->zor, &req, &id);
    int err = rc < 0 ? zor_errno : 0;
    // startTime is set even when the start fails, and restartPolicy's recent test uses it.
    in->startTime = zor_time();
    unsetLast(spec, kGroupVar);
    unsetLast(spec, kIndexVar);
    unsetLast(spec, kSeqnoVar);
    if (rc == 0 && id) {
        zor_syslog(LOG_INFO, "%s: start container <%s> in host <%s> for service <%s>", fname, id,
                   host->name, tsc_serviceName(s));
        tsc_container_t *c = attachStartedContainer(in, id);
        free(id);
        return c ? 0 : -1;
    }
    free(id);
    // The queued instance is finished later by handleStartContainerResults.
    if (err == ZORE_IN_CHUNK) {
        chunkLinkAppend(in);
        return 0;
    }
    zor_syslog(LOG_ERR,
               "%s: fail to start container on host <%s> for service <%s>, allocId <%s> :<%s>",
               fname, host->name, tsc_serviceName(s), allocIdOf(s), zor_strerror(err));
    // The host is released but left in the allocation's table. Callers remove it when they see -2.
    if (err == ZORE_RXM_UNREACHABLE || err == ZORE_UNKNOWN_HOST || err == ZORE_NOT_IN_ALLOC ||
        err == ZORE_HOST_UNAVAIL) {
        releaseHost(s, host, 0);
        zor_syslog(LOG_INFO, "%s: release host <%s> from service <%s>", fname, host->name,
                   tsc_serviceName(s));
        return -2;
    }
    in->errorCode = err;
    setServiceInstanceState(in, SI_ERROR);
    return -1;
}

// RUN instances are taken out of DNS first. The container is then dropped, queued, or kept on the
// delete list, and the instance is forgotten in every case. When kill is 0, the container is not
// signalled.
int releaseInstance(tsc_serviceInstance_t *in, int kill) {
    static const char fname[] = "releaseInstance";
    if (!in || !in->service) return -1;
    tsc_service_t *s = in->service;
    if (in->state == SI_RUN) {
        if (dns_upServiceInstance(in, 0) < 0)
            zor_syslog(LOG_WARNING,
                       "%s: failed to delete service instance location information(%d). service: "
                       "<%s>; host: <%s>",
                       fname, -1, tsc_serviceName(s), in->host ? in->host : "");
        if (strcmp(tsc_serviceName(s), kDirector) == 0 && dns_shutdownSDDNSServer(in->host) < 0)
            zor_syslog(
                LOG_WARNING,
                "%s: failed to finalize SD DNS Server. SD DNS Server is running on host <%s>",
                fname, in->host ? in->host : "");
    }
    if (tsc_container_t *c = in->container) {
        int state = containerState(c);
        if (state == KC_FINISH) {
            containerDrop(c);
        } else {
            // A zombie, or a release without kill, gives err 0, as does a successful kill. The
            // container then waits on the delete list for its FINISH event.
            int err = state != KC_ZOMBIE && kill ? killContainer(c->id) : 0;
            // The container is queued detached, and do_reclaimResource decides from the chunk
            // result whether to drop it.
            if (err == ZORE_IN_CHUNK) {
                in->container = nullptr;
                c->instance = nullptr;
                chunkLinkAppend(c);
            } else if (err == ZORE_NO_ACTIVITY || err == ZORE_CONTAINER_FINISHED) {
                zor_syslog(LOG_WARNING, "%s: cannot terminate container <%s> for service <%s>: %s",
                           fname, c->id, tsc_serviceName(s), zor_strerror(err));
                containerDrop(c);
            } else {
                containerToDelcb(c);
            }
        }
    }
    instanceForget(in);
    return 0;
}

// Stops an instance but keeps it. After a successful kill, its state is left for the FINISH event,
// which sees SI_STOPPED_BY_ADMIN.
int stopServiceInstance(tsc_serviceInstance_t *in) {
    static const char fname[] = "stopServiceInstance";
    if (!in) return 0;
    in->restarts = 0;
    in->startTime = 0;
    if (tsc_container_t *c = in->container) {
        int state = containerState(c);
        if (state == KC_FINISH) {
            containerDrop(c);
        } else if (state != KC_ZOMBIE) {
            int err = killContainer(c->id);
            if (err == 0) {
                in->flags |= SI_STOPPED_BY_ADMIN;
                return 0;
            }
            // The instance is queued, not the container, and its state stays as it was.
            if (err == ZORE_IN_CHUNK) {
                chunkLinkAppend(in);
                return 0;
            }
            if (err == ZORE_NO_ACTIVITY || err == ZORE_CONTAINER_FINISHED) {
                zor_syslog(LOG_WARNING, "%s: cannot terminate container <%s> for seqno <%d>: %s",
                           fname, c->id, in->seqno, zor_strerror(err));
                containerDrop(c);
            } else {
                containerToDelcb(c);
            }
        } else {
            containerToDelcb(c);
        }
    }
    // Every path that did not return early ends in SI_NULL with no error code.
    in->errorCode = 0;
    setServiceInstanceState(in, SI_NULL);
    return 0;
}

// Sends signal 9. Returns 0 on success, otherwise zor_errno, or -1 when zor_errno is 0.
int killContainer(const char *containerId) {
    zor_container_signal_req_t req{const_cast<char *>(containerId), 9, 0};
    return zor_signalcontainer(tsc->zor, &req) < 0 ? (zor_errno ? zor_errno : -1) : 0;
}

// Only START, RUN, SUSPEND and UNKNOWN instances are released with kill. The counts are then
// rebuilt.
int releaseAllInstances(tsc_service_t *service) {
    if (!service || !service->siList) return 0;
    for (list_ *p = service->siList->forw; p != service->siList;) {
        auto *in = reinterpret_cast<tsc_serviceInstance_t *>(p);
        // The next link is read before the release, since releasing can unlink the current
        // instance.
        p = p->forw;
        if (in->state == SI_START || in->state == SI_RUN || in->state == SI_SUSPEND ||
            in->state == SI_UNKNOWN)
            releaseInstance(in, 1);
    }
    return updateInstanceCounts(service, nullptr, -1);
}

// Drains the host's queue without killing, and lowers the count of each released instance's state
// directly.
int releaseHostInstances(tsc_service_t *service, tsc_allocatedHost_t *host) {
    if (!service || !host) return -1;
    bool any = false;
    while (auto *in = static_cast<tsc_serviceInstance_t *>(popLink(host->instances))) {
        int state = in->state;
        releaseInstance(in, 0);
        if (state >= 0 && state < TSC_NUM_INSTANCE_STATES) service->counts[state]--;
        any = true;
    }
    // One event for the lot: a state change between two releases could end
    // the service's allocation under this host.
    if (any) serviceEvent(service, SVC_EVT_INSTANCE_CHANGE);
    return 0;
}

// Starts or stops instances on one host until it matches hostCapacity, with starts capped by the
// service maximum. *count gets the net change. For example, with capacity 6, 4 instances, a
// maximum of 10 and 9 in the service, only 1 is started.
int adjustHostInstances(tsc_service_t *service, tsc_allocatedHost_t *host, int *count) {
    *count = 0;
    int wanted = hostCapacity(service, host) - host->instances->num;
    if (wanted > 0)
        wanted = std::min(wanted, std::max(maxInstances(service) - numInstances(service), 0));
    for (int i = 0; i < wanted; i++) {
        // The net count is lowered by every instance the host loses. The host record is left for
        // the caller to remove, since the caller is in the middle of a hash walk.
        if (acquireInstance(service, host) == -2) {
            *count -= host->instances->num;
            releaseHostInstances(service, host);
            return -1;
        }
        (*count)++;
    }
    if (wanted < 0) *count -= releaseFront(host, -wanted);
    return 0;
}

// Applies a changed allocation request. It may stop instances when the maximum shrank, asks the
// kernel to reallocate, fits each host to its capacity, and releases instances above the service
// target. Returns -1 on bad input or when the reallocation fails.
int adjustDynamicReconfig(tsc_service_t *service, zor_allocreq_t *oldRequest, int keep) {
    static const char fname[] = "adjustDynamicReconfig";
    if (!service || !service->allocation || !service->definition || !service->definition->allocReq)
        return -1;
    tsc_allocation_t *alloc = service->allocation;
    zor_allocreq_t *req = service->definition->allocReq;
    int level = LOG_ERR;
    // A reallocation failure is logged as a warning, not an error, only when surplus instances
    // were stopped first.
    if (oldRequest && req->max <= oldRequest->max) {
        int surplus = numInstances(service) - maxInstances(service);
        if (alloc->slots > req->max && surplus > 0) {
            if (keep) {
                stopInstance(service, &surplus, 0);
            } else {
                stopInstance(service, &surplus, 1);
                stopInstance(service, &surplus, 2);
            }
            level = LOG_WARNING;
        }
    }
    zor_reallocreq_t rq{alloc->id, req->min, req->max, 0, 0, nullptr};
    if (zor_reallocreq(tsc->zor, &rq) < 0) {
        zor_syslog(level,
                   "%s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s",
                   fname, alloc->id ? alloc->id : "", req->max, req->min, zor_strerror(zor_errno));
        updateInstanceCounts(service, nullptr, -1);
        return -1;
    }
    // Hosts that failed adjustment are removed after the walk ends, not during it.
    std::vector<tsc_allocatedHost_t *> gone;
    hashwalk_t walk;
    hashwalkinit(alloc->hosts, &walk);
    while (void *value = hashwalk(&walk)) {
        auto *host = static_cast<tsc_allocatedHost_t *>(value);
        int count = 0;
        if (adjustHostInstances(service, host, &count) < 0) gone.push_back(host);
        if (count != 0)
            zor_syslog(LOG_DEBUG, "%s: Adjusted resource instances of service <%s>: %d", fname,
                       tsc_serviceName(service), count);
    }
    hashwalkend(&walk);
    for (tsc_allocatedHost_t *host : gone) removeHost(service, host);
    // With a per-host limit, capacity is hosts times that limit; otherwise it is slots times
    // perSlot. For example, 3 hosts with a limit of 2 give 6.
    int capacity = alloc->slots * perSlot(service);
    if (perHost(service) > 0) {
        int hosts = 0;
        hashwalkinit(alloc->hosts, &walk);
        while (hashwalk(&walk)) hosts++;
        hashwalkend(&walk);
        capacity = hosts * perHost(service);
    }
    int target = std::min(maxInstances(service), capacity);
    // A negative surplus is only logged. A surplus above one slot's worth of instances is logged
    // as excess.
    int surplus = numInstances(service) - target;
    if (surplus < 0)
        zor_syslog(LOG_ERR,
                   "%s: The number of instance and the number of allocated resource of service "
                   "<%s> are not consistent, %d",
                   fname, tsc_serviceName(service), surplus);
    if (surplus > perSlot(service))
        zor_syslog(LOG_ERR, "%s: The service <%s> holds more resources than it needs, %d", fname,
                   tsc_serviceName(service), surplus - perSlot(service));
    // Instances over the target are released from the front of each host's queue, in hash-walk
    // order.
    if (surplus > 0) {
        hashwalkinit(alloc->hosts, &walk);
        while (surplus > 0) {
            auto *host = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk));
            if (!host) break;
            surplus -= releaseFront(host, std::min(surplus, host->instances->num));
        }
        hashwalkend(&walk);
    }
    updateInstanceCounts(service, nullptr, -1);
    return 0;
}
