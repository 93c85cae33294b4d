// The controller's records of services, the allocations it holds at the
// kernel, the hosts of each allocation, service instances and containers;
// their lookups, their release, and getting and giving back an allocation
// or one host of it. Main thread only.
#pragma once

#include <ctime>

#include "shared/libxdr/zor_release.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"
#include "shared/rt/set.h"
#include "tavsc/engine/tsc_context.h"
#include "tavsc/proto/tsc_proto.h"

struct tsc_allocation_t;
struct tsc_serviceInstance_t;

// Bits of tsc_service_t::adminFlags.
enum { SVC_DISABLED = 1, SVC_REMOVING = 2, SVC_RECONFIG_PENDING = 4 };
// Bits of tsc_service_t::statusFlags.
enum { SVC_WENT_DOWN = 4, SVC_HA_MIGRATE = 8 };
// Bits of tsc_serviceInstance_t::flags.
enum { SI_STOPPED_BY_ADMIN = 1, SI_HOLD_REQUESTED = 2, SI_RESTARTED = 4 };
// Release flag: the released host is also blocked for the allocation.
constexpr int ZOR_RELEASE_BLOCKED = 2;

// The environment entry that carries the controller's credential.
#define TSC_CREDENTIAL_ENV "SYN_HBLJGIX_OOYAXCRWRP"

struct tsc_service_t {
    tsc_service_t *forw, *back;  // member of sbList
    char *path;                  // the definition file
    tsc_service_context *definition;
    tsc_service_policy *policy;
    int state;  // tsc_service_state
    int adminFlags;
    tsc_allocation_t *allocation;
    list_ *siList;                        // "service instances", newest first
    int counts[TSC_NUM_INSTANCE_STATES];  // instances in each state
    set_t *seqnos;                        // bit n: sequence number n+1 in use
    int lowestFree;                       // the next sequence number is lowestFree + 1
    time_t stateTime;
    zor_allocreq_t *allocReqCopy;
    char *xmlText;
    hashtab_t *held;  // HOLD instances by decimal sequence number
    int statusFlags;
};

struct tsc_allocation_t {
    tsc_allocation_t *forw, *back;  // not used
    char *id;
    hashtab_t *hosts;  // tsc_allocatedHost_t by host name
    int slots;
    hashtab_t *blocked;  // names of hosts blocked for the allocation
    tsc_service_t *service;
};

struct tsc_allocatedHost_t {
    char *name;
    char *hostType;  // "unknown" when the host has no type
    int slots;
    int activity;       // ActivityDescription used here; -1 for none
    link_t *instances;  // newest first
    char *rgroup;       // resource group, or null
};

struct tsc_container_t {
    tsc_container_t *forw, *back;  // member of delcbList while it waits to be terminated
    char *id;
    zor_container_t *info;
    tsc_serviceInstance_t *instance;  // or null
};

struct tsc_serviceInstance_t {
    tsc_serviceInstance_t *forw, *back;  // member of the service's siList
    int state;                           // tsc_instance_state
    tsc_service_t *service;
    char *host;
    tsc_container_t *container;
    time_t lastHeartbeat;
    time_t unknownSince;
    int missedHeartbeats;
    int seqno;  // from 1
    int indexPerHost;
    int errorCode;
    time_t startTime;
    int restarts;
    int flags;
    int stopMark;
    char *rgroup;
};

// Lookups; null for a null key.
tsc_service_t *findService(const char *name);
tsc_allocation_t *findAllocation(const char *id);
tsc_container_t *findContainer(const char *id);
tsc_service_t *findServiceByAllocId(const char *id);
// The host of the table by exact name, else the first the kernel calls the
// same host; its stored name is copied into buf (at most size and 1024 bytes,
// always terminated).
tsc_allocatedHost_t *findAllocatedHost(hashtab_t *hosts, const char *name, char *buf, int size);

// Enters a service with a name into the table and into sbList at its place.
void addService(tsc_service_t *service);

// Releases.
void tsc_free_allocatedHost(tsc_allocatedHost_t *host);
void allocationClear(tsc_allocation_t *alloc);
void allocationFree(tsc_allocation_t *alloc);
void containerRecordFree(tsc_container_t *container);
void tsc_free_serviceInstance(tsc_serviceInstance_t *instance);
void instanceForget(tsc_serviceInstance_t *instance);
void serviceFree(tsc_service_t *service);
void serviceDestroy(tsc_service_t *service);

// Allocations: 0 granted; -1 a passing failure; -2 refused for good.
int acquireAllocation(tsc_service_t *service);
int releaseAllocation(tsc_allocation_t *alloc);
tsc_allocatedHost_t *allocatedHostNew(const zor_host_t *host, const zor_hostattr_t *attrs);
int findActivityDescription(const tsc_service_t *service, const char *hostType);
int releaseHost(tsc_service_t *service, tsc_allocatedHost_t *host, int flags);
// Logs a refused release. A host the kernel no longer knows (it left the
// ldm) holds nothing to give back, so that refusal is only a debug line.
void logReleaseFailure(const char *fname, const char *allocId, int err);
int updatecred(tsc_service_t *service, const char *credential);

// Kills every live instance of the service (the instance operations).
int releaseAllInstances(tsc_service_t *service);
