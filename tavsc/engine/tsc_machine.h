// The service machine: service and instance states and their counts, the
// notifications to subscribers, instance placement and container control,
// the periodic checks, the metadata kept with each allocation, the rebuild
// after a restart, and the handlers of kernel events. Main thread only.
#pragma once

#include <vector>

#include "shared/channel/channel.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_client.h"
#include "tavsc/engine/tsc_service.h"
#include "tavsc/engine/tsd_director.h"

// Process-wide switches set at start-up.
extern int enableIndexPerHost;
extern int eventType;             // 0 EVENT_ALL, 1 EVENT_FAILURE
extern int suppressEventLog;      // kept by the event layer
extern link_t *chunkLink;         // entries of the open chunk, in request order
extern hashtab_t *notifyChanTab;  // subscribed connections by socket number
extern int stopContainerImmediately;

// Exit causes of the controller beyond a signal number (1 to 99).
enum {
    TSC_EXIT_FATAL = 101,      // see the messages before
    TSC_EXIT_NO_MEMORY = 102,  // also: a kernel event could not be queued
    TSC_EXIT_RESTARTED = 103,
    TSC_EXIT_KERNEL_DOWN = 104,  // the parent kernel daemon is gone
    TSC_EXIT_KERNEL_LOST = 105,  // the connection to the kernel daemon broke
    TSC_EXIT_SIGNALLED = 106,
    TSC_EXIT_LOGOFF = 107,
    TSC_EXIT_CTRL_BREAK = 108,
};

// Ends the controller; the program sets it to its exit routine at start-up.
extern void (*tscExitHook)(int cause);
[[noreturn]] void tscEngineExit(int cause);
// Forgets a connection that is being closed, with everything the program
// keeps for it (its security context); the program sets it at start-up.
// Unset, the connection is only marked for closing.
extern void (*tscForgetChannelHook)(channel_t *chan);

// Notifications a subscriber may have queued before it is dropped.
constexpr int TSC_MAX_NOTIFY_QUEUE = 4096;

// Kernel container states.
enum { KC_NULL = 0, KC_START, KC_RUN, KC_SUSPEND, KC_FINISH, KC_UNKNOWN, KC_ZOMBIE };

enum {
    SVC_EVT_ENABLE = 1,
    SVC_EVT_ALLOCATED = 2,
    SVC_EVT_DISABLE = 3,
    SVC_EVT_ERROR = 4,
    SVC_EVT_REMOVE = 5,
    SVC_EVT_INSTANCE_CHANGE = 7,
    SVC_EVT_FREEZE = 9,
    SVC_EVT_UNFREEZE = 10,
};

// ---- State machine ----
int serviceEvent(tsc_service_t *service, int event);
void setServiceState(tsc_service_t *service, int state);
void setServiceInstanceState(tsc_serviceInstance_t *instance, int state);
int updateInstanceCounts(tsc_service_t *service, tsc_serviceInstance_t *instance, int index);
int serviceEnable(tsc_service_t *service);
int serviceDisable(tsc_service_t *service);
int removeService(tsc_service_t *service);
int serviceRemovePending(tsc_service_t *service);
int serviceFreeze(tsc_service_t *service);
int serviceUnfreeze(tsc_service_t *service);
int initService(tsc_service_t *service);
int adjustAllocation(tsc_service_t *service, int mode);
int notifyServiceStateChg(tsc_service_t *service, int oldState);
int notifyServInstStateChg(tsc_service_t *service, tsc_serviceInstance_t *instance, int oldState);
int sendBuftoChan(channel_t *chan, const char *buf, int size);
int updateMaxInstances(tsc_service_t *service, int count);
// 1 when the nine counts equal a recount of the instance list.
int instanceCountsConsistent(const tsc_service_t *service);

// ---- Placement and containers ----
int addResource2Alloc(tsc_allocation_t *alloc, zor_host_t *hostEntry, zor_hostattr_t *attrs);
int hostInstancesFull(tsc_service_t *service, const char *hostName);
int reclaimResource2Alloc(tsc_allocation_t *alloc, zor_host_t *hostEntry);
// A new NULL instance on the host with the next sequence number (and the
// next per-host index when asked), at the front of siList and of the host's
// queue; null without memory.
tsc_serviceInstance_t *makeInstance(tsc_service_t *service, tsc_allocatedHost_t *host,
                                    int withIndex);
int acquireInstance(tsc_service_t *service, tsc_allocatedHost_t *host);
int nextSeqno(tsc_service_t *service);
int nextIndexPerHost(tsc_allocatedHost_t *host);
int startContainer(tsc_serviceInstance_t *instance);
int releaseInstance(tsc_serviceInstance_t *instance, int kill);
int stopServiceInstance(tsc_serviceInstance_t *instance);
int killContainer(const char *containerId);
int releaseHostInstances(tsc_service_t *service, tsc_allocatedHost_t *host);
int adjustHostInstances(tsc_service_t *service, tsc_allocatedHost_t *host, int *count);
int adjustDynamicReconfig(tsc_service_t *service, zor_allocreq_t *oldRequest, int keep);
// Makes the record of a container just started for the instance, enters it
// in the container table and sets the instance START; null without memory.
tsc_container_t *attachStartedContainer(tsc_serviceInstance_t *instance, const char *id);
// The service's name, "" for none.
const char *tsc_serviceName(const tsc_service_t *service);
// Takes a container record out of the container table and delcbList,
// detaches it from its instance and frees it.
void containerDrop(tsc_container_t *container);
// Detaches a container record from its instance and puts it at the front of
// delcbList, where the orphan pass ends it.
void containerToDelcb(tsc_container_t *container);
// Appends an entry to the open chunk's queue.
void chunkLinkAppend(void *entry);
// A host's capacity for the service.
int hostCapacity(const tsc_service_t *service, const tsc_allocatedHost_t *host);

// ---- Instance control and metadata ----
int updateMetadata(tsc_service_t *service);
// The metadata text of the service; null without memory. Free it.
char *constructMetadata(tsc_service_t *service);
int killSI(tsc_service_t *service, hashtab_t *seqnos);
int stopInstance(tsc_service_t *service, int *count, int mode);
// Logs the whole controller state (diagnostic; nothing calls it).
void dump_tsc(const tsc_t *ctx);

// ---- Periodic checks and recovery ----
int checkService();
int checkSI(tsc_service_t *service);
int checkContainer();
int handleHAErrorMigrate(tsc_service_t *service);
int recoverFromRegistration(zor_allocation_info_reply_t *allocs, zor_reclaim_info_reply_t *reclaims,
                            zor_container_info_reply_t *containers);
int recoveryMetadata();
int postRecovery();

// ---- Kernel events ----
int do_addResource(zor_allocreply_t *reply);
int do_reclaimResource(zor_reclaim_t *reclaim);
int do_containerStateChange(zor_containerstatechg_t *chg);
// Closes the open chunk and takes the entries of chunkLink: 0 with one result
// per entry, 1 when nothing is to be paired (no chunk, or nothing queued),
// -1 when the chunk failed or its results cannot be paired (zor_errno holds
// the cause). The results are the caller's to free.
int closeChunkEntries(zor_chunkresult ***results, int *count, std::vector<void *> *entries);
// Pairs the results of a chunk of starts with the queued instances.
// With moveCounts each instance's count moves from NULL as it changes.
void handleStartContainerResults(tsc_service_t *service, int rc, zor_chunkresult **results,
                                 int count, const std::vector<void *> &entries,
                                 bool moveCounts = false);
int siExitWithSpecifiedValue(tsc_service_t *service, tsc_serviceInstance_t *instance);
int countSelectHost(const zor_allocreq_t *req);
int findEnvVar(char **env, int count, const char *text);
void *gcalloc(int count, int size);
char *gstrdup(const char *text);

