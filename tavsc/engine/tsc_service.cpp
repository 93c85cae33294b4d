/*
 * Keeps the controller's tables of services, allocations and containers in the global tsc, with
 * the lookup, release and teardown helpers around them. Lookups by name go through hash tables;
 * findServiceByAllocId instead scans sbList, and findAllocatedHost falls back to walking the hosts
 * for an equivalent name. addService enters a service in the table and in sbList by descending
 * priority. acquireAllocation gets an allocation from the kernel and registers it, and
 * releaseAllocation hands it back and unregisters it. Teardown is layered: instanceForget unhooks
 * an instance from its service's set, list, table and host queue before freeing it, and
 * serviceDestroy unregisters a named service and returns its allocation before serviceFree.
 */
#include "tavsc/engine/tsc_service.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/libzor/zor_calls.h"

// The controller state every function here reads; while it is null each lookup returns null.
tsc_t *tsc = nullptr;

namespace {

// A release error that is logged at debug level only, and that releaseHost counts as success.
constexpr int kHostUnknown = 18;  // "Host is unknown or unresolved"
// Bucket count for each allocation's hosts and blocked tables.
constexpr int kTableSize = 101;
// Caps what findAllocatedHost copies into the caller's buffer.
constexpr int kMaxHostName = 1024;

// Unlinks a list member and marks it as outside every list.
template <class T>
void unlink(list_ *list, T *elem) {
    // A null forw marks an element outside every list, so a second unlink does nothing; clearing
    // both links below keeps that so.
    if (!list || !elem || !elem->forw) return;
    listremove(list, elem);
    elem->forw = elem->back = nullptr;
}

// Removes the table's entry of `key` only when it holds `value`.
void removeEntry(hashtab_t *table, const char *key, const void *value) {
    // When the key has since been taken by another object, that object's entry stays.
    if (table && key && hashlookup(table, key) == value) hashremove(table, key);
}

const char *serviceName(const tsc_service_t *service) {
    return service && service->definition && service->definition->name ? service->definition->name
                                                                       : "";
}

void freeHostValue(void *host) {
    tsc_free_allocatedHost(static_cast<tsc_allocatedHost_t *>(host));
}

// The name of an environment entry is the text before its "=".
bool entryNamed(const char *entry, const char *name) {
    // With name "AB", "AB=1" matches, while "ABC=1" and a bare "AB" do not.
    size_t n = strlen(name);
    return entry && strncmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

tsc_service_t *findService(const char *name) {
    // Each lookup gives null on a null key or before tsc and its table exist.
    if (!name || !tsc || !tsc->services) return nullptr;
    return static_cast<tsc_service_t *>(hashlookup(tsc->services, name));
}

tsc_allocation_t *findAllocation(const char *id) {
    if (!id || !tsc || !tsc->allocations) return nullptr;
    return static_cast<tsc_allocation_t *>(hashlookup(tsc->allocations, id));
}

tsc_container_t *findContainer(const char *id) {
    if (!id || !tsc || !tsc->containers) return nullptr;
    return static_cast<tsc_container_t *>(hashlookup(tsc->containers, id));
}

tsc_service_t *findServiceByAllocId(const char *id) {
    if (!id || !tsc || !tsc->sbList) return nullptr;
    // sbList's head is a sentinel, and each member is cast straight to a service, so the list link
    // must sit at the start of tsc_service_t.
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw) {
        auto *service = reinterpret_cast<tsc_service_t *>(p);
        if (service->allocation && service->allocation->id &&
            strcmp(service->allocation->id, id) == 0)
            return service;
    }
    return nullptr;
}

tsc_allocatedHost_t *findAllocatedHost(hashtab_t *hosts, const char *name, char *buf, int size) {
    if (!hosts || !name) return nullptr;
    auto *host = static_cast<tsc_allocatedHost_t *>(hashlookup(hosts, name));
    // On an exact-name miss, the walk takes the first host that zor_samehost judges the same as
    // name, in table order.
    if (!host) {
        hashwalk_t walk;
        hashwalkinit(hosts, &walk);
        while (void *value = hashwalk(&walk)) {
            auto *candidate = static_cast<tsc_allocatedHost_t *>(value);
            if (zor_samehost(candidate->name, name)) {
                host = candidate;
                break;
            }
        }
        hashwalkend(&walk);
    }
    if (host && buf && size > 0) {
        // The copy is cut at the smaller of size and kMaxHostName and ends with a NUL; an unnamed
        // host gives "".
        size_t room = static_cast<size_t>(std::min(size, kMaxHostName));
        snprintf(buf, room, "%s", host->name ? host->name : "");
    }
    return host;
}

void addService(tsc_service_t *service) {
    // A service without a name is entered nowhere.
    if (!service || !service->definition || !service->definition->name || !tsc) return;
    hashinstall(tsc->services, service->definition->name, service);
    // Before the first service of lower or equal Priority: the newer of two
    // equals stands first.
    int priority = service->definition->priority;
    // Example: with priorities 5, 3, 3 listed, a new 3 goes before the first 3, giving 5, new 3,
    // 3, 3.
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw) {
        auto *other = reinterpret_cast<tsc_service_t *>(p);
        if (other->definition && other->definition->priority <= priority) {
            listinsert(tsc->sbList, other, service);
            return;
        }
    }
    // Reached when every listed service has a higher priority, or the list is empty.
    listpush(tsc->sbList, service);
}

// ---------------------------------------------------------------------------
// Releases

void tsc_free_allocatedHost(tsc_allocatedHost_t *host) {
    if (!host) return;
    free(host->name);
    free(host->hostType);
    freeLink(host->instances);
    free(host->rgroup);
    free(host);
}

void allocationClear(tsc_allocation_t *alloc) {
    if (!alloc) return;
    free(alloc->id);
    alloc->id = nullptr;
    // hosts owns its values, which freeHostValue frees; the pointers are nulled so nothing later
    // reaches the freed tables.
    hashfree(alloc->hosts, freeHostValue);
    alloc->hosts = nullptr;
    hashdestroy(alloc->blocked);  // the values are markers, not allocations
    alloc->blocked = nullptr;
    alloc->service = nullptr;
    alloc->slots = 0;
}

void allocationFree(tsc_allocation_t *alloc) {
    if (!alloc) return;
    allocationClear(alloc);
    free(alloc);
}

void containerRecordFree(tsc_container_t *container) {
    if (!container) return;
    free(container->id);
    zor_free_container(container->info);
    free(container);
}

void tsc_free_serviceInstance(tsc_serviceInstance_t *instance) {
    if (!instance) return;
    // Freed directly, an instance takes its container record with it, first out of the containers
    // table and delcbList so neither keeps a pointer to freed memory.
    if (tsc_container_t *container = instance->container) {
        if (tsc) {
            removeEntry(tsc->containers, container->id, container);
            unlink(tsc->delcbList, container);
        }
        containerRecordFree(container);
    }
    free(instance->host);
    free(instance->rgroup);
    free(instance);
}

void instanceForget(tsc_serviceInstance_t *instance) {
    if (!instance) return;
    // The container record outlives the instance until it is dropped.
    if (instance->container) instance->container->instance = nullptr;
    instance->container = nullptr;
    tsc_service_t *service = instance->service;
    if (service) {
        // Sequence numbers start at 1 and map to bit seqno - 1. Freeing a bit below lowestFree
        // lowers it: freeing seqno 3 while lowestFree is 5 sets it to 2.
        int bit = instance->seqno - 1;
        if (bit >= 0 && service->seqnos) delset(service->seqnos, bit);
        if (bit >= 0 && bit < service->lowestFree) service->lowestFree = bit;
        unlink(service->siList, instance);
        // held is keyed by the decimal seqno; the entry goes only when it still holds this
        // instance.
        char key[16];
        snprintf(key, sizeof key, "%d", instance->seqno);
        removeEntry(service->held, key, instance);
        // The host queue is found by the instance's host name; a host no longer in the allocation
        // leaves nothing to remove.
        if (service->allocation && instance->host) {
            auto *host = static_cast<tsc_allocatedHost_t *>(
                hashlookup(service->allocation->hosts, instance->host));
            if (host) removeLink(host->instances, instance);
        }
    }
    tsc_free_serviceInstance(instance);
}

void serviceFree(tsc_service_t *service) {
    if (!service) return;
    free(service->path);
    free(service->xmlText);
    tsc_free_definition(service->definition);
    tsc_free_policy(service->policy);
    allocationFree(service->allocation);
    // Instances are freed without instanceForget here, since the set, table and allocation they
    // would be unhooked from go with the service.
    if (service->siList) {
        while (auto *instance = static_cast<tsc_serviceInstance_t *>(listdeque(service->siList)))
            tsc_free_serviceInstance(instance);
        listfree(service->siList, nullptr);
    }
    freeset(service->seqnos);
    zor_free_allocreq(service->allocReqCopy);
    hashdestroy(service->held);  // holds instances, freed above
    free(service);
}

void serviceDestroy(tsc_service_t *service) {
    if (!service) return;
    // A service without a name was never entered by addService, so only its memory is freed.
    // Otherwise it leaves the table and sbList, and its allocation is returned before serviceFree,
    // which then finds none.
    if (service->definition && service->definition->name && tsc) {
        removeEntry(tsc->services, service->definition->name, service);
        unlink(tsc->sbList, service);
        releaseAllocation(service->allocation);
        allocationFree(service->allocation);
        service->allocation = nullptr;
    }
    serviceFree(service);
}

// ---------------------------------------------------------------------------
// Allocations

int acquireAllocation(tsc_service_t *service) {
    static const char fname[] = "acquireAllocation";
    if (!service || !service->definition || !tsc) return -1;
    char *id = nullptr;
    // Returns -1 when the kernel reports no allocation id or no memory, and -2 for any other
    // failure.
    if (zor_allocreq(tsc->zor, service->definition->allocReq, &id) < 0 || !id) {
        int err = zor_errno;
        zor_syslog(LOG_ERR, "%s: service %s failed to get allocation %s", fname,
                   serviceName(service), zor_strerror(err));
        return err == ZORE_NO_ALLOC_ID || err == ZORE_NO_MEM ? -1 : -2;
    }
    auto *alloc = static_cast<tsc_allocation_t *>(calloc(1, sizeof(tsc_allocation_t)));
    // The kernel has already granted the id, so it is handed back before giving up.
    if (!alloc) {
        zor_allocfree(tsc->zor, &id);
        free(id);
        return -1;
    }
    alloc->id = id;
    alloc->service = service;
    alloc->hosts = hashmake(kTableSize);
    alloc->blocked = hashmake(kTableSize);
    if (!alloc->hosts || !alloc->blocked) {
        // hosts is made first, so when it exists the blocked table is the one that failed.
        zor_syslog(LOG_ERR,
                   alloc->hosts ? "%s: hashmake blocklist error" : "%s: hashmake hashTab error",
                   fname);
        zor_allocfree(tsc->zor, &alloc->id);
        allocationFree(alloc);
        return -1;
    }
    service->allocation = alloc;
    // Registered under the id string the allocation owns.
    hashinstall(tsc->allocations, id, alloc);
    return 0;
}

int releaseAllocation(tsc_allocation_t *alloc) {
    if (!alloc || !alloc->id) return 0;
    // Even when the kernel refuses, the allocation is unregistered and its id freed; rc tells the
    // caller.
    int rc = zor_allocfree(tsc ? tsc->zor : nullptr, &alloc->id);
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s: cannot free allocation <%s> for service <%s>: %s",
                   "releaseAllocation", alloc->id, serviceName(alloc->service),
                   zor_strerror(zor_errno));
        // The kernel may have dropped it already: its instances go too.
        if (alloc->service) releaseAllInstances(alloc->service);
    }
    if (tsc) removeEntry(tsc->allocations, alloc->id, alloc);
    free(alloc->id);
    alloc->id = nullptr;
    return rc;
}

tsc_allocatedHost_t *allocatedHostNew(const zor_host_t *entry, const zor_hostattr_t *attrs) {
    if (!entry || !entry->host) return nullptr;
    auto *host = static_cast<tsc_allocatedHost_t *>(calloc(1, sizeof(tsc_allocatedHost_t)));
    if (!host) return nullptr;
    host->slots = entry->slots;
    // The same -1 that findActivityDescription gives for no match.
    host->activity = -1;
    host->name = strdup(entry->host);
    if (attrs && attrs->attributes)
        for (int i = 0; i < attrs->count; i++) {
            const zor_attribute_t &a = attrs->attributes[i];
            if (!a.name || a.value.type != ZOR_VALUE_STRING || !a.value.value.str) continue;
            char **field = strcmp(a.name, "type") == 0     ? &host->hostType
                           : strcmp(a.name, "rgroup") == 0 ? &host->rgroup
                                                           : nullptr;
            // Only the first string-valued "type" and "rgroup" attributes count; later duplicates
            // and other value types are skipped.
            if (field && !*field && !(*field = strdup(a.value.value.str))) {
                tsc_free_allocatedHost(host);
                return nullptr;
            }
        }
    // A host with no type gets "unknown", so only an activity for "unknown" or the "all" one can
    // match it.
    if (!host->hostType) host->hostType = strdup("unknown");
    host->instances = initLink();
    if (!host->name || !host->hostType || !host->instances) {
        tsc_free_allocatedHost(host);
        return nullptr;
    }
    return host;
}

int findActivityDescription(const tsc_service_t *service, const char *hostType) {
    if (!service || !service->definition || !service->definition->activities || !hostType)
        return -1;
    const tsc_service_context *def = service->definition;
    // An exact, case-sensitive match wins; only then the first "all" entry, compared ignoring
    // case. Hosts types "x86", "all" with host type "arm" give 1.
    for (int i = 0; i < def->numActivities; i++)
        if (def->activities[i] && def->activities[i]->hostType &&
            strcmp(def->activities[i]->hostType, hostType) == 0)
            return i;
    for (int i = 0; i < def->numActivities; i++)
        if (def->activities[i] && def->activities[i]->hostType &&
            strcasecmp(def->activities[i]->hostType, "all") == 0)
            return i;
    return -1;
}

void logReleaseFailure(const char *fname, const char *allocId, int err) {
    // Chooses the log level the way releaseHost does.
    zor_syslog(err == kHostUnknown ? LOG_DEBUG : LOG_ERR,
               "%s: cannot release host for allocation <%s>: %s", fname, allocId ? allocId : "",
               zor_strerror(err));
}

int releaseHost(tsc_service_t *service, tsc_allocatedHost_t *host, int flags) {
    if (!service || !service->allocation || !host) return -1;
    tsc_allocation_t *alloc = service->allocation;
    // The slots are subtracted before the request, so they stay subtracted when the release fails.
    alloc->slots -= host->slots;
    zor_host_t entry{host->name, host->slots};
    zor_releasereq_t req{alloc->id, 1, &entry, flags, 0, nullptr};
    if (zor_releasereq(tsc ? tsc->zor : nullptr, &req) < 0) {
        int err = zor_errno;
        zor_syslog(err == kHostUnknown ? LOG_DEBUG : LOG_ERR,
                   "%s: cannot release host <%s> from allocation <%s>: %s", "releaseHost",
                   host->name, alloc->id ? alloc->id : "", zor_strerror(err));
        // A host the kernel does not know counts as released.
        return err == kHostUnknown ? 0 : -1;
    }
    return 0;
}

int updatecred(tsc_service_t *service, const char *credential) {
    // Nothing changes unless the service needs a credential, and the result is then 0.
    if (!service || !service->definition || !service->definition->needCredential ||
        !service->definition->activities)
        return 0;
    tsc_service_context *def = service->definition;
    for (int i = 0; i < def->numActivities; i++) {
        zor_container_spec_t *spec =
            def->activities[i] ? def->activities[i]->containerSpec : nullptr;
        if (!spec) continue;
        // Room for "NAME=value" and the NUL; a null credential gives an empty value.
        size_t len = strlen(TSC_CREDENTIAL_ENV) + 1 + (credential ? strlen(credential) : 0) + 1;
        char *entry = static_cast<char *>(malloc(len));
        if (!entry) return -1;
        snprintf(entry, len, "%s=%s", TSC_CREDENTIAL_ENV, credential ? credential : "");
        int found = -1;
        for (int j = 0; j < spec->envCount && found < 0; j++)
            if (entryNamed(spec->env[j], TSC_CREDENTIAL_ENV)) found = j;
        // Example: env A, CRED, B becomes A, B and the new CRED entry.
        if (found >= 0) {
            // The last entry takes the old one's place; the new one goes last.
            free(spec->env[found]);
            spec->env[found] = spec->env[spec->envCount - 1];
            spec->env[spec->envCount - 1] = entry;
            continue;
        }
        // On failure the old array stays intact and -1 returns, with earlier specs already
        // updated.
        auto **env = static_cast<char **>(
            realloc(spec->env, (static_cast<size_t>(spec->envCount) + 1) * sizeof(char *)));
        if (!env) {
            free(entry);
            return -1;
        }
        spec->env = env;
        spec->env[spec->envCount++] = entry;
    }
    return 0;
}
