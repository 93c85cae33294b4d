// Service and instance states, their counts, the service handlers and the
// notifications pushed to subscribers.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libzor/zor_calls.h"
#include "shared/misc/events.h"
#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_machine.h"

int enableIndexPerHost = 0;
// Selects how events are logged. With 0, every start of a service or instance is logged, and so is
// every fall from STARTED. Otherwise a service's up event is logged only after it has been in
// ERROR. An instance's up event is logged only when SI_RESTARTED is set. Down and failure events
// then depend on how long the instance ran.
int eventType = 0;
link_t *chunkLink = nullptr;
// Subscriber channels keyed by name. broadcast sends each notification to every entry and removes
// channels whose send queue stays full.
hashtab_t *notifyChanTab = nullptr;
int stopContainerImmediately = 0;
// Run by tscEngineExit just before _exit. _exit runs no atexit handlers and flushes no stdio
// buffers, so any last work must happen here.
void (*tscExitHook)(int cause) = nullptr;
// When set, broadcast hands each dropped subscriber channel to this hook. Without it the channel
// is only marked CHAN_DORMANT.
void (*tscForgetChannelHook)(channel_t *chan) = nullptr;

// Does not return: the hook, if any, runs first, then the process ends at once with cause as its
// exit status.
void tscEngineExit(int cause) {
    if (tscExitHook) tscExitHook(cause);
    _exit(cause);
}

namespace {

// Event ids for zor_logevent, always logged with kSource as the source.
constexpr int kEventSvcDown = 7;
constexpr int kEventSvcUp = 8;
constexpr int kEventInstDown = 9;
constexpr int kEventInstUp = 10;
constexpr int kEventInstStop = 18;
constexpr int kEventSvcFrozen = 19;
constexpr int kEventInstStartFail = 20;
// An instance that ends less than this many seconds after its startTime counts as a brief run.
// logErrorReason also quotes this window.
constexpr int kStableSeconds = 300;
constexpr char kSource[] = "tav_sc";
// Service name whose stopping instance shuts down the DNS server on its host, instead of removing
// the instance's location record.
constexpr char kDirector[] = "ServiceDirector";

// Empty string when there is no context or no cluster name, so every log format still gets a
// string.
const char *cluster() {
    return tsc && tsc->clusterName ? tsc->clusterName : "";
}
// 0 without a definition. ruleState's first test, RUN+HOLD >= 0, then always passes, so such a
// service rates STARTED.
int minOf(const tsc_service_t *s) {
    return s->definition ? s->definition->minInstances : 0;
}
int maxOf(const tsc_service_t *s) {
    return s->definition ? s->definition->maxInstances : 0;
}

// Recounts from siList. A state outside 0..TSC_NUM_INSTANCE_STATES-1 is not counted, so the totals
// can fall short of siList->num.
void countAll(const tsc_service_t *s, int *counts) {
    for (int i = 0; i < TSC_NUM_INSTANCE_STATES; i++) counts[i] = 0;
    if (!s->siList) return;
    for (list_ *p = s->siList->forw; p != s->siList; p = p->forw) {
        int st = reinterpret_cast<tsc_serviceInstance_t *>(p)->state;
        if (st >= 0 && st < TSC_NUM_INSTANCE_STATES) counts[st]++;
    }
}

int numInstances(const tsc_service_t *s) {
    return s->siList ? s->siList->num : 0;
}

// True when ERROR, FINISH, HOLD and NULL together cover every instance. With no instances it is 0
// >= 0, true, so deallocation can finish at once.
bool allDown(const tsc_service_t *s) {
    const int *c = s->counts;
    return c[SI_ERROR] + c[SI_FINISH] + c[SI_HOLD] + c[SI_NULL] >= numInstances(s);
}

// The state the instance rule gives.
int ruleState(const tsc_service_t *s) {
    // The order decides ties: STARTED beats HANG, and ERROR needs ERROR+FINISH to equal max
    // exactly. Example with min 2, max 3: RUN 1 and HOLD 1 give STARTED; RUN 1 and HANG 1 give
    // HANG; ERROR 2 and FINISH 1 give ERROR; RUN 1 and ERROR 1 stay ALLOCATING.
    const int *c = s->counts;
    if (c[SI_RUN] + c[SI_HOLD] >= minOf(s)) return SVC_STARTED;
    if (c[SI_RUN] + c[SI_HANG] >= minOf(s)) return SVC_HANG;
    if (c[SI_ERROR] + c[SI_FINISH] == maxOf(s)) return SVC_ERROR;
    return SVC_ALLOCATING;
}

// Gives the allocation back at the kernel but keeps the local record; releaseAllocation's result
// is not checked. stateTime moves only when an allocation existed.
void giveBack(tsc_service_t *s) {
    if (!s->allocation) return;
    releaseAllocation(s->allocation);
    s->stateTime = zor_time();
}

// Nulls the pointer after freeing, so later giveBack and freeze calls see no allocation.
void freeAllocationRecord(tsc_service_t *s) {
    allocationFree(s->allocation);
    s->allocation = nullptr;
}

void clearCounts(tsc_service_t *s) {
    for (int &c : s->counts) c = 0;
}

// Every instance goes; ZOMBIE containers wait on delcbList to be ended.
void cleanUp(tsc_service_t *s) {
    // Takes instances off siList until it is empty; a null siList ends the loop at once.
    while (auto *in =
               static_cast<tsc_serviceInstance_t *>(s->siList ? listdeque(s->siList) : nullptr)) {
        // The instance is already dequeued, so its links are cleared before instanceForget.
        in->forw = in->back = nullptr;
        if (tsc_container_t *c = in->container) {
            // A container the kernel reports as ZOMBIE is queued to be terminated later; any other
            // container is dropped now.
            if (c->info && c->info->state == KC_ZOMBIE)
                containerToDelcb(c);
            else
                containerDrop(c);
        }
        // Already out of siList: instanceForget drops it from the other tables.
        instanceForget(in);
    }
    // Counts are zeroed and the allocation record freed before the state change. The DEFINED
    // notification therefore carries no allocation id.
    s->stateTime = zor_time();
    clearCounts(s);
    freeAllocationRecord(s);
    setServiceState(s, SVC_DEFINED);
}

// Called on each instance change while DEALLOCATING; it cleans up only once allDown holds, so it
// can run many times harmlessly.
int finishDeallocation(tsc_service_t *s) {
    if (allDown(s)) cleanUp(s);
    return 0;
}

// Gives the allocation back; DEFINED at once when every instance is down.
int deallocate(tsc_service_t *s) {
    // The release comes first. A service whose instances are all down then skips DEALLOCATING and
    // goes straight to DEFINED.
    giveBack(s);
    if (allDown(s))
        cleanUp(s);
    else
        setServiceState(s, SVC_DEALLOCATING);
    return 0;
}

// Logs the event and returns -1 without touching the state.
int unexpected(tsc_service_t *s, int event) {
    zor_syslog(LOG_ERR, "%s: unexpected event %d for service %s in %s state", "serviceEvent", event,
               tsc_serviceName(s), tsc_serviceStateName(static_cast<unsigned>(s->state)));
    return -1;
}

// Always passes through DEALLOCATING before the allDown check. Example: a STARTED service whose
// instances are all HOLD sends two notifications, STARTED to DEALLOCATING and then DEALLOCATING to
// DEFINED.
int stopDeallocating(tsc_service_t *s) {
    giveBack(s);
    setServiceState(s, SVC_DEALLOCATING);
    return finishDeallocation(s);
}

// ENABLE clears SVC_HA_MIGRATE and moves to INIT; DISABLE changes nothing. REMOVE destroys the
// service, so the caller must not touch it afterwards.
int serviceDEFINED(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_ENABLE:
            s->statusFlags &= ~SVC_HA_MIGRATE;
            setServiceState(s, SVC_INIT);
            return 0;
        case SVC_EVT_DISABLE:
            return 0;
        case SVC_EVT_REMOVE:
            serviceDestroy(s);
            return 0;
    }
    return unexpected(s, event);
}

int serviceINIT(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_ALLOCATED:
            // ALLOCATED without an allocation record returns -1 and leaves the service in INIT.
            if (!s->allocation) return -1;
            setServiceState(s, SVC_ALLOCATING);
            return 0;
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            // The same steps as cleanUp, minus the instance loop.
            giveBack(s);
            s->stateTime = zor_time();
            clearCounts(s);
            freeAllocationRecord(s);
            setServiceState(s, SVC_DEFINED);
            return 0;
        case SVC_EVT_ERROR:
            // ERROR gives the allocation back but keeps the record; serviceERROR tests its id
            // later.
            giveBack(s);
            setServiceState(s, SVC_ERROR);
            return 0;
    }
    return unexpected(s, event);
}

int serviceALLOCATING(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            return deallocate(s);
        case SVC_EVT_INSTANCE_CHANGE: {
            // Only a rule result other than ALLOCATING moves the service, so repeated instance
            // changes cost nothing.
            int next = ruleState(s);
            if (next != SVC_ALLOCATING) setServiceState(s, next);
            return 0;
        }
        case SVC_EVT_FREEZE: {
            // Without an allocation, FREEZE returns 0 and the service stays ALLOCATING. Otherwise
            // mode 1 caps the kernel's max slots at the current count, and FROZEN is entered only
            // when that succeeds.
            if (!s->allocation) return 0;
            int rc = adjustAllocation(s, 1);
            if (rc == 0) setServiceState(s, SVC_FROZEN);
            return rc;
        }
    }
    return unexpected(s, event);
}

int serviceSTARTED(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            return stopDeallocating(s);
        case SVC_EVT_INSTANCE_CHANGE:
            // setServiceState ignores an unchanged state, so passing the rule result straight in
            // only acts on a real change.
            setServiceState(s, ruleState(s));
            return 0;
        case SVC_EVT_FREEZE: {
            if (!s->allocation) return 0;
            int rc = 0;
            // A kernel call is needed only while the definition allows more slots than are held.
            // Example: max 8 with 5 slots reallocates to 5; with 8 slots the service goes FROZEN
            // without a call.
            if (s->definition->allocReq && s->allocation->slots < s->definition->allocReq->max)
                rc = adjustAllocation(s, 1);
            if (rc == 0) setServiceState(s, SVC_FROZEN);
            return rc;
        }
    }
    return unexpected(s, event);
}

// DISABLE or REMOVE while deallocating is already under way, so it returns 0.
int serviceDEALLOCATING(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_INSTANCE_CHANGE:
            return finishDeallocation(s);
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            return 0;
    }
    return unexpected(s, event);
}

int serviceERROR(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            return deallocate(s);
        case SVC_EVT_INSTANCE_CHANGE:
            // Leaves ERROR for ALLOCATING once ERROR+FINISH no longer equals max and the
            // allocation still has an id. An example is an instance that is started again.
            if (s->counts[SI_ERROR] + s->counts[SI_FINISH] != maxOf(s) && s->allocation &&
                s->allocation->id)
                setServiceState(s, SVC_ALLOCATING);
            return 0;
    }
    return unexpected(s, event);
}

int serviceHANG(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            // Unlike stopDeallocating, this does not test allDown now. Cleanup waits for the next
            // instance change, which finishDeallocation handles.
            giveBack(s);
            setServiceState(s, SVC_DEALLOCATING);
            return 0;
        case SVC_EVT_INSTANCE_CHANGE:
            setServiceState(s, ruleState(s));
            return 0;
    }
    return unexpected(s, event);
}

int serviceFROZEN(tsc_service_t *s, int event) {
    switch (event) {
        case SVC_EVT_DISABLE:
        case SVC_EVT_REMOVE:
            return stopDeallocating(s);
        case SVC_EVT_INSTANCE_CHANGE:
            // Counts are still kept by updateInstanceCounts, but no state follows from them until
            // UNFREEZE.
            return 0;
        case SVC_EVT_UNFREEZE: {
            // On failure the service stays FROZEN and the code is returned.
            int rc = adjustAllocation(s, 2);
            if (rc != 0) return rc;
            const int *c = s->counts;
            // The same tests as ruleState without HANG, and ERROR also covers more than max ended.
            // Example with min 2, max 3: RUN 1 and ERROR 1 give ALLOCATING; ERROR 3 gives ERROR.
            if (c[SI_RUN] + c[SI_HOLD] >= minOf(s))
                setServiceState(s, SVC_STARTED);
            else if (c[SI_ERROR] + c[SI_FINISH] < maxOf(s))
                setServiceState(s, SVC_ALLOCATING);
            else
                setServiceState(s, SVC_ERROR);
            return 0;
        }
    }
    return unexpected(s, event);
}

// Encodes one notification message; the buffer is the caller's to free.
template <class T>
char *encodeNotice(int opcode, T *body, zor_coder_t<T> coder, int bodyLen, int *len) {
    // The buffer is sized for the header plus the body. calloc zeroes it, and the returned length
    // is the XDR position, meaning the bytes actually encoded.
    int size = bodyLen + ZOR_MSGHDR_SIZE;
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (!buf) return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.version = 5;
    header.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, body, &header, coder);
    *len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed to xdr encode %d bytes", "encodeNotice", size);
        free(buf);
        return nullptr;
    }
    return buf;
}

// A copy of the message to every subscriber.
void broadcast(const char *buf, int len) {
    hashwalk_t walk;
    hashwalkinit(notifyChanTab, &walk);
    std::string dropped;
    char key[32];
    while (void *value = hashwalkkey(&walk, key, sizeof key)) {
        auto *chan = static_cast<channel_t *>(value);
        // Notifications leave at the main loop's poll, so in a burst of
        // events a subscriber that reads reaches the bound as well: what the
        // sockets take goes out first.
        if (chan->send && chan->send->num >= TSC_MAX_NOTIFY_QUEUE) _chanFlush_();
        // Checked again after the flush: only a queue still at the bound marks its subscriber as
        // dropped.
        if (chan->send && chan->send->num >= TSC_MAX_NOTIFY_QUEUE) {
            // A subscriber that stopped reading must not make us hold its
            // notifications without bound.
            zor_syslog(LOG_WARNING, "%s: subscriber <%s> does not read its notifications, dropped",
                       "broadcast", key);
            // Each dropped key is followed by one space, which the loop below splits on.
            dropped += key;
            dropped += ' ';
            continue;
        }
        sendBuftoChan(chan, buf, len);
    }
    // Removal waits until the walk has ended, so the table does not change under it.
    hashwalkend(&walk);
    size_t at = 0;
    // Example: "a b " gives key "a" (at 0, end 1), then "b" (at 2, end 3), and stops at 4, the
    // size.
    while (at < dropped.size()) {
        size_t end = dropped.find(' ', at);
        std::string key2 = dropped.substr(at, end - at);
        // A key no longer in the table yields null and is skipped.
        if (auto *chan = static_cast<channel_t *>(hashremove(notifyChanTab, key2.c_str()))) {
            if (tscForgetChannelHook)
                tscForgetChannelHook(chan);
            else
                chan->state = CHAN_DORMANT;
        }
        at = end + 1;
    }
}

// True when the table has any entry; a null table means no subscribers. It lets the notify
// functions skip encoding entirely.
bool subscribers() {
    if (!notifyChanTab) return false;
    hashwalk_t walk;
    hashwalkinit(notifyChanTab, &walk);
    bool any = hashwalk(&walk) != nullptr;
    hashwalkend(&walk);
    return any;
}

// The format must take the service name, sequence number, host and cluster, in that order.
void instanceEvent(int id, const char *fmt, tsc_serviceInstance_t *in) {
    zor_logevent(kSource, id, fmt, tsc_serviceName(in->service), in->seqno,
                 in->host ? in->host : "", cluster());
}

}  // namespace

namespace {

// The move into ERROR is what an operator must act on, so it says why and
// what brings the service back.
void logErrorReason(const tsc_service_t *s) {
    // down is ERROR+FINISH. Without a policy maxRestarts is -1, so no per-instance reason is
    // added.
    std::string why;
    int down = s->counts[SI_ERROR] + s->counts[SI_FINISH];
    int maxRestarts = s->policy ? s->policy->maxRestarts : -1;
    if (s->siList)
        for (list_ *p = s->siList->forw; p != s->siList; p = p->forw) {
            auto *in = reinterpret_cast<const tsc_serviceInstance_t *>(p);
            if (in->state != SI_FINISH && in->state != SI_ERROR) continue;
            // Example: restarts 3 with MaxRestarts 3 reads "ended 4 times within 300 seconds".
            if (maxRestarts >= 0 && in->restarts >= maxRestarts)
                why += "; instance <" + std::to_string(in->seqno) + "> ended " +
                       std::to_string(in->restarts + 1) + " times within " +
                       std::to_string(kStableSeconds) + " seconds of its start (MaxRestarts " +
                       std::to_string(maxRestarts) + ")";
        }
    zor_syslog(LOG_WARNING,
               "%s: service <%s> is in ERROR: %d of its %d instances ended and are not "
               "restarted%s; disable and enable it to start it again",
               "setServiceState", tsc_serviceName(s), down, numInstances(s), why.c_str());
}

}  // namespace

// A null service returns -1. A state without a handler is logged by unexpected.
int serviceEvent(tsc_service_t *service, int event) {
    if (!service) return -1;
    switch (service->state) {
        case SVC_DEFINED:
            return serviceDEFINED(service, event);
        case SVC_INIT:
            return serviceINIT(service, event);
        case SVC_ALLOCATING:
            return serviceALLOCATING(service, event);
        case SVC_STARTED:
            return serviceSTARTED(service, event);
        case SVC_DEALLOCATING:
            return serviceDEALLOCATING(service, event);
        case SVC_ERROR:
            return serviceERROR(service, event);
        case SVC_HANG:
            return serviceHANG(service, event);
        case SVC_FROZEN:
            return serviceFROZEN(service, event);
    }
    return unexpected(service, event);
}

void setServiceState(tsc_service_t *service, int state) {
    // An unchanged state returns before any log, event or notification.
    if (!service || service->state == state) return;
    int old = service->state;
    zor_syslog(LOG_DEBUG, "%s: service <%s> state transition (%s -> %s)", "setServiceState",
               tsc_serviceName(service), tsc_serviceStateName(static_cast<unsigned>(old)),
               tsc_serviceStateName(static_cast<unsigned>(state)));
    service->state = state;
    // WENT_DOWN and the reason log come before the event log, which with a nonzero eventType reads
    // the flag.
    if (state == SVC_ERROR) {
        service->statusFlags |= SVC_WENT_DOWN;
        logErrorReason(service);
    }
    const char *name = tsc_serviceName(service);
    // eventType 0: up on every entry to STARTED, frozen only when the move is from STARTED, and
    // down for any other move away from STARTED.
    if (eventType == 0) {
        if (state == SVC_STARTED)
            zor_logevent(kSource, kEventSvcUp,
                         "Service <%s> is started or restarted in cluster <%s>", name, cluster());
        else if (old == SVC_STARTED && state == SVC_FROZEN)
            zor_logevent(kSource, kEventSvcFrozen, "Service <%s> is frozen in cluster <%s>", name,
                         cluster());
        else if (old == SVC_STARTED)
            zor_logevent(kSource, kEventSvcDown, "Service <%s> went down in cluster <%s>", name,
                         cluster());
    } else {
        // Otherwise up is logged only after an ERROR and clears the flag, so a second STARTED
        // stays silent. Down is logged only on entering ERROR.
        if (state == SVC_STARTED && (service->statusFlags & SVC_WENT_DOWN)) {
            zor_logevent(kSource, kEventSvcUp,
                         "Service <%s> is started or restarted in cluster <%s>", name, cluster());
            service->statusFlags &= ~SVC_WENT_DOWN;
        } else if (state == SVC_ERROR) {
            zor_logevent(kSource, kEventSvcDown, "Service <%s> went down in cluster <%s>", name,
                         cluster());
        }
    }
    // Sent last, after the new state is stored, because the notification reads service->state.
    notifyServiceStateChg(service, old);
}

void setServiceInstanceState(tsc_serviceInstance_t *in, int state) {
    static const char fname[] = "setServiceInstanceState";
    // An instance without a service or without a change is ignored.
    if (!in || !in->service || in->state == state) return;
    int old = in->state;
    tsc_service_t *s = in->service;
    zor_syslog(LOG_DEBUG, "%s: container <%s> state transition (%s -> %s)", fname,
               in->container && in->container->id ? in->container->id : "null",
               tsc_instanceStateName(static_cast<unsigned>(old)),
               tsc_instanceStateName(static_cast<unsigned>(state)));
    in->state = state;
    // Subscribers are told before events are logged or location records change.
    notifyServInstStateChg(s, in, old);
    const char *host = in->host ? in->host : "";
    if (state == SI_RUN) {
        // The up event fires only once per SI_RESTARTED marking, because the flag is cleared here.
        if (eventType == 0 || (in->flags & SI_RESTARTED)) {
            instanceEvent(kEventInstUp,
                          "Service instance <%s:%d> started or restarted on host <%s> in cluster "
                          "<%s>",
                          in);
            in->flags &= ~SI_RESTARTED;
        }
        // Registers the instance's location; a failure is only logged and RUN stands.
        if (dns_upServiceInstance(in, 1) < 0)
            zor_syslog(LOG_WARNING,
                       "%s: failed to add service instance location information. service: <%s>; "
                       "host: <%s>",
                       fname, tsc_serviceName(s), host);
        return;
    }
    // Only leaving RUN logs a stop and removes the location, so a move such as ALLOCATING to ERROR
    // only notifies.
    if (old != SI_RUN) return;
    bool byAdmin = in->flags & (SI_STOPPED_BY_ADMIN | SI_HOLD_REQUESTED);
    if (eventType == 0) {
        if ((suppressEventLog && byAdmin) || s->state == SVC_DEALLOCATING)
            instanceEvent(kEventInstStop,
                          "Service instance <%s:%d> stopped by admin on host <%s> in cluster <%s>",
                          in);
        else
            instanceEvent(kEventInstDown,
                          "Service instance <%s:%d> went down on host <%s> in cluster <%s>", in);
    } else {
        // Example: an instance started at t that ends at t+120 is brief.
        bool brief = zor_time() - in->startTime < kStableSeconds;
        if (brief || byAdmin) {
            int maxRestarts = s->policy ? s->policy->maxRestarts : -1;
            // Without a policy maxRestarts is -1, so every brief stop not made by an admin logs
            // the failed-startup event.
            if (in->restarts >= maxRestarts && !(in->flags & SI_STOPPED_BY_ADMIN))
                zor_logevent(kSource, kEventInstStartFail,
                             "Service instance <%s:%d> failed to startup after <%d> retries on "
                             "host <%s> in cluster <%s>",
                             tsc_serviceName(s), in->seqno, in->restarts, host, cluster());
        } else {
            instanceEvent(kEventInstDown,
                          "Service instance <%s:%d> went down on host <%s> in cluster <%s>", in);
        }
    }
    // For the director the host's DNS server is shut down; any other service has its instance's
    // location removed.
    if (strcmp(tsc_serviceName(s), kDirector) == 0) {
        if (dns_shutdownSDDNSServer(host) < 0)
            zor_syslog(LOG_WARNING,
                       "%s: failed to finalize SD DNS Server. SD DNS Server is running on host "
                       "<%s>",
                       fname, host);
    } else if (dns_upServiceInstance(in, 0) < 0) {
        zor_syslog(LOG_WARNING,
                   "%s: failed to delete service instance location information. service: <%s>; "
                   "host: <%s>",
                   fname, tsc_serviceName(s), host);
    }
}

// With an instance, index is its previous state: one count moves from index to the current state.
// Example: RUN to ERROR gives counts[RUN]-1 and counts[ERROR]+1. No instance with -1 recounts
// everything; no instance with a valid index drops one count. Every path ends in INSTANCE_CHANGE.
int updateInstanceCounts(tsc_service_t *service, tsc_serviceInstance_t *instance, int index) {
    if (!service) return -1;
    if (instance) {
        if (index >= 0 && index < TSC_NUM_INSTANCE_STATES) service->counts[index]--;
        if (instance->state >= 0 && instance->state < TSC_NUM_INSTANCE_STATES)
            service->counts[instance->state]++;
    } else if (index == -1) {
        countAll(service, service->counts);
    } else if (index >= 0 && index < TSC_NUM_INSTANCE_STATES) {
        service->counts[index]--;
    }
    serviceEvent(service, SVC_EVT_INSTANCE_CHANGE);
    return 0;
}

// 1 when the kept counts equal a fresh recount, else 0.
int instanceCountsConsistent(const tsc_service_t *service) {
    int counts[TSC_NUM_INSTANCE_STATES];
    countAll(service, counts);
    for (int i = 0; i < TSC_NUM_INSTANCE_STATES; i++)
        if (counts[i] != service->counts[i]) return 0;
    return 1;
}

int serviceEnable(tsc_service_t *service) {
    if (!service) return -1;
    // DEALLOCATING is refused. Any other state except DEFINED counts as already enabled and
    // returns 0 with no change.
    if (service->state == SVC_DEALLOCATING) return -1;
    if (service->state != SVC_DEFINED) return 0;
    service->adminFlags &= ~SVC_DISABLED;
    serviceEvent(service, SVC_EVT_ENABLE);
    return 0;
}

int serviceDisable(tsc_service_t *service) {
    if (!service) return -1;
    // The flag is set even in states whose handler ignores DISABLE.
    service->adminFlags |= SVC_DISABLED;
    serviceEvent(service, SVC_EVT_DISABLE);
    return 0;
}

int removeService(tsc_service_t *service) {
    if (!service) return -1;
    service->adminFlags |= SVC_REMOVING;
    // The definition file goes first. A failed unlink is only logged, and the removal goes on.
    if (service->path && unlink(service->path) < 0)
        zor_syslog(LOG_ERR, "%s: can not delete service <%s> definition file (errno = %d)",
                   "removeService", tsc_serviceName(service), errno);
    serviceEvent(service, SVC_EVT_REMOVE);
    return 0;
}

int serviceRemovePending(tsc_service_t *service) {
    // REMOVE outside DEFINED deallocates back to DEFINED without destroying the service; this call
    // completes the removal once it is there.
    if (service && service->state == SVC_DEFINED) serviceEvent(service, SVC_EVT_REMOVE);
    return 0;
}

int serviceFreeze(tsc_service_t *service) {
    if (!service) return -1;
    if (service->state == SVC_ALLOCATING || service->state == SVC_STARTED)
        return serviceEvent(service, SVC_EVT_FREEZE);
    // A service already FROZEN counts as success.
    return service->state == SVC_FROZEN ? 0 : TSCE_FREEZE_STATE;
}

int serviceUnfreeze(tsc_service_t *service) {
    if (!service) return -1;
    return service->state == SVC_FROZEN ? serviceEvent(service, SVC_EVT_UNFREEZE)
                                        : TSCE_UNFREEZE_STATE;
}

int initService(tsc_service_t *service) {
    static const char fname[] = "initService";
    // Needs INIT and no allocation yet; the log accepts a null service.
    if (!service || service->state != SVC_INIT || service->allocation) {
        zor_syslog(LOG_ERR, "%s: service <%s> is in wrong state", fname, tsc_serviceName(service));
        return -1;
    }
    tsc_dependency_vector *deps = service->policy && service->policy->dependencies
                                      ? service->policy->dependencies->vector
                                      : nullptr;
    // Dependencies are checked in order, and a missing one puts this service into ERROR.
    for (int i = 0; deps && i < deps->count; i++) {
        const char *dep = deps->names ? deps->names[i] : nullptr;
        if (!dep) continue;
        tsc_service_t *other = findService(dep);
        if (!other) {
            zor_syslog(LOG_ERR,
                       "%s: service <%s> does not exist, dependent service <%s> is set as error",
                       fname, dep, tsc_serviceName(service));
            serviceEvent(service, SVC_EVT_ERROR);
            return -1;
        }
        // The first dependency not yet STARTED ends this call with 0 and the service still in
        // INIT. A DEFINED dependency is enabled first, and a later call must try again.
        if (other->state == SVC_STARTED) continue;
        if (other->state == SVC_DEFINED) {
            serviceEnable(other);
            zor_syslog(LOG_DEBUG, "%s: service <%s> is enabled by dependent service <%s>", fname,
                       dep, tsc_serviceName(service));
        } else {
            zor_syslog(LOG_INFO,
                       "%s: service <%s> is not started <%d>, dependent service <%s> is waiting",
                       fname, dep, other->state, tsc_serviceName(service));
        }
        return 0;
    }
    // A passing failure (-1) leaves the service in INIT for a retry. Whatever the result, 0 is
    // returned.
    int rc = acquireAllocation(service);
    if (rc == 0)
        serviceEvent(service, SVC_EVT_ALLOCATED);
    else if (rc == -2)
        serviceEvent(service, SVC_EVT_ERROR);
    return 0;
}

int adjustAllocation(tsc_service_t *service, int mode) {
    static const char fname[] = "adjustAllocation";
    if (!service || !service->allocation || !service->definition) return TSCE_REALLOC;
    tsc_allocation_t *alloc = service->allocation;
    zor_allocreq_t *req = service->definition->allocReq;
    int maxSlots = alloc->slots;
    // Mode 2 restores the definition's max. If that max is below the slots now held, it is changed
    // through reconfiguration with max raised to the held slots, not through a kernel call.
    // Example: 6 held with max 4 takes the reconfiguration path; with max 8 it reallocates to 8.
    if (mode == 2) {
        if (req && req->max < alloc->slots) {
            zor_allocreq_t old = *req;
            old.max = alloc->slots;
            if (adjustDynamicReconfig(service, &old, 0) != 0) {
                zor_syslog(LOG_WARNING,
                           "%s: Failed to adjust dynamic reconfiguration for service <%s>", fname,
                           tsc_serviceName(service));
                // A failed reconfiguration only sets RECONFIG_PENDING; the unfreeze still
                // succeeds.
                service->adminFlags |= SVC_RECONFIG_PENDING;
            }
            return 0;
        }
        maxSlots = req ? req->max : alloc->slots;
    }
    // Mode 1 leaves maxSlots at the slots held, freezing growth; the log reports min slot 0.
    zor_reallocreq_t rq{alloc->id, 0, maxSlots, 0, 0, nullptr};
    if (zor_reallocreq(tsc->zor, &rq) < 0) {
        zor_syslog(LOG_ERR,
                   "%s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s",
                   fname, alloc->id ? alloc->id : "", maxSlots, 0, zor_strerror(zor_errno));
        return TSCE_REALLOC;
    }
    return 0;
}

int notifyServiceStateChg(tsc_service_t *service, int oldState) {
    if (!service || !subscribers()) return 0;
    // Null when the service has no allocation, for example after cleanUp.
    const char *allocId = service->allocation ? service->allocation->id : nullptr;
    zor_syslog(LOG_INFO,
               "%s: the state of service<%s> for allocation <%s> has changed from %s to %s",
               "notifyServiceStateChg", tsc_serviceName(service), allocId ? allocId : "no alloc",
               tsc_serviceStateName(static_cast<unsigned>(oldState)),
               tsc_serviceStateName(static_cast<unsigned>(service->state)));
    tsc_service_statechange body{const_cast<char *>(tsc_serviceName(service)), oldState,
                                 service->state, const_cast<char *>(allocId)};
    int len = 0;
    char *buf = encodeNotice(TSC_SERVICE_STATECHANGE, &body, xdr_tsc_service_statechange,
                             xdrlen_tsc_statechange(&body), &len);
    if (!buf) return -1;
    broadcast(buf, len);
    free(buf);
    return 0;
}

int notifyServInstStateChg(tsc_service_t *service, tsc_serviceInstance_t *in, int oldState) {
    if (!service || !in || !subscribers()) return 0;
    // The error text is sent only for a nonzero errorCode.
    const char *cid = in->container ? in->container->id : nullptr;
    zor_syslog(LOG_INFO,
               "%s: the instance<%d> of service<%s> on host <%s> corresponding to container "
               "<%s>has changed from %s to %s, errorNo <%d> ",
               "notifyServInstStateChg", in->seqno, tsc_serviceName(service),
               in->host ? in->host : "", cid ? cid : "no containerid",
               tsc_instanceStateName(static_cast<unsigned>(oldState)),
               tsc_instanceStateName(static_cast<unsigned>(in->state)), in->errorCode);
    tsc_service_instance_statechange body{
        const_cast<char *>(tsc_serviceName(service)),
        in->seqno,
        in->host,
        oldState,
        in->state,
        const_cast<char *>(cid),
        in->errorCode ? const_cast<char *>(zor_strerror(in->errorCode)) : nullptr};
    int len = 0;
    char *buf =
        encodeNotice(TSC_SERVICE_INSTANCE_STATECHANGE, &body, xdr_tsc_service_instance_statechange,
                     xdrlen_tsc_instance_statechange(&body), &len);
    if (!buf) return -1;
    broadcast(buf, len);
    free(buf);
    return 0;
}

int sendBuftoChan(channel_t *chan, const char *buf, int size) {
    // A zero size still allocates one byte, so calloc never fails just for a zero-length request.
    char *copy = static_cast<char *>(calloc(1, static_cast<size_t>(size > 0 ? size : 1)));
    if (!copy) {
        zor_syslog(LOG_ERR, "%s: calloc failed (%m)", "sendBuftoChan");
        return -1;
    }
    memcpy(copy, buf, static_cast<size_t>(size));
    // The copy is not freed here; it goes to the channel's send queue. Each subscriber gets its
    // own buffer, and the caller can free buf.
    return _chanEnque_(chan, copy, size);
}

int updateMaxInstances(tsc_service_t *service, int count) {
    static const char fname[] = "updateMaxInstances";
    if (!service || !service->path) return -1;
    // Read here and parsed from memory: the program refuses every outside
    // resource to the parser, the document's own file included.
    std::string content;
    // An unreadable file leaves content empty, which is then reported as a parse error.
    if (FILE *f = fopen(service->path, "rbe")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        fclose(f);
    }
    // The parser takes an int length, so larger content is refused.
    xmlDocPtr doc = content.empty() || content.size() > INT_MAX
                        ? nullptr
                        : zorXmlReadMemory(content.data(), static_cast<int>(content.size()),
                                           nullptr, 0);
    if (!doc) {
        zor_syslog(LOG_ERR, "%s: error parsing file %s", fname, service->path);
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        zor_syslog(LOG_ERR, "%s: file %s is empty", fname, service->path);
        xmlFreeDoc(doc);
        return -1;
    }
    if (xmlStrcmp(root->name, BAD_CAST "ServiceDefinition") != 0) {
        zor_syslog(LOG_ERR, "%s: no %s section in %s", fname, "ServiceDefinition", service->path);
        xmlFreeDoc(doc);
        return -1;
    }
    xmlNodePtr node = nullptr;
    // MaxInstances is searched among the root's children first, then one level deeper. If it is
    // found nowhere, the file is still rewritten unchanged.
    for (xmlNodePtr n = root->children; n && !node; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "MaxInstances") == 0)
            node = n;
    for (xmlNodePtr stack = root->children; !node && stack; stack = stack->next)
        for (xmlNodePtr n = stack->children; n && !node; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "MaxInstances") == 0)
                node = n;
    if (node) {
        char text[16];
        // 16 bytes hold any int in decimal with its sign and terminator.
        snprintf(text, sizeof text, "%d", count);
        xmlNodeSetContent(node, BAD_CAST text);
    }
    // Through a synced ".bak" and a rename, so a crash leaves the old or the
    // new file whole, never half of one.
    std::string bak = std::string(service->path) + ".bak";
    // A leftover ".bak" is removed first because O_EXCL refuses an existing file, and O_NOFOLLOW
    // refuses a link.
    unlink(bak.c_str());
    xmlChar *mem = nullptr;
    int memLen = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &memLen, "UTF-8", 1);
    xmlFreeDoc(doc);
    if (!mem) return -1;
    int fd = open(bak.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // Partial writes continue from where they stopped, and EINTR retries. A write of 0 bytes
    // counts as failure.
    for (int done = 0; ok && done < memLen;) {
        ssize_t n = write(fd, mem + done, static_cast<size_t>(memLen - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<int>(n);
    }
    if (ok && fsync(fd) < 0) ok = false;
    if (fd >= 0) close(fd);
    // Done only after the data is synced, so the definition file is replaced whole.
    if (ok && rename(bak.c_str(), service->path) < 0) ok = false;
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: cannot write %s: %m", fname, service->path);
        unlink(bak.c_str());
        xmlFree(mem);
        return -1;
    }
    // xmlText changes only after the file is written. If strdup fails, the old text stays although
    // the file holds the new count.
    char *text = strdup(reinterpret_cast<char *>(mem));
    xmlFree(mem);
    if (text) {
        free(service->xmlText);
        service->xmlText = text;
    }
    return 0;
}
