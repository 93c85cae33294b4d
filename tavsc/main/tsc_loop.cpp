// The main loop: periodic checks, request intake on the controller's port and
// the kernel events the client library's event thread queues.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "shared/libxdr/zor_names.h"
#include "shared/libzor/zor_calls.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tavsc/main/tsc_admin.h"

namespace {

const char mainName[] = "tsc/main";

// Seconds between refreshes of the controller's credential.
constexpr time_t kCredentialRefresh = 25200;

// Set when an event could not be queued: a lost event would leave the
// controller's picture wrong for ever, so it ends and a new one rebuilds.
volatile sig_atomic_t eventLost = 0;

// Passed as the channel layer's header validator in nioinit; returns nonzero for opcodes from 0
// through TSC_SERVICE_CONFIG_REPLY inclusive and zero for anything else, such as a negative
// opcode.
int checkHeaderOpcode(zor_msghdr *header) {
    return header->opcode >= 0 && header->opcode <= TSC_SERVICE_CONFIG_REPLY;
}

// One row per request the controller serves; replies and pushed events have
// none.
struct HandlerRow {
    int opcode;
    tsc_handler_t handler;
};
constexpr HandlerRow kHandlerRows[] = {
    {TSC_SERVICE_CREATE, do_createService},
    {TSC_SERVICE_ENABLE, do_enableService},
    {TSC_SERVICE_DISABLE, do_disableService},
    {TSC_SERVICE_REMOVE, do_removeService},
    {TSC_SERVICE_QUERY, do_queryService},
    {TSC_SECURITY_CONTEXT, do_securityContext},
    {TSC_SECURITY_CONTEXT_RELEASE, do_releaseSecurityContext},
    {TSC_SERVICE_SUBSCRIBE, do_notification},
    {TSC_SERVICE_INSTANCE_STOP, do_controlInstance},
    {TSC_SERVICE_UPDATE, do_updateService},
    {TSC_SERVICE_INSTANCE_CTRL2, do_controlInstance2},
    {TSC_SERVICE_QUERY2, do_queryService2},
    {TSC_SERVICE_FREEZE, do_freezeService},
    {TSC_SERVICE_UNFREEZE, do_unfreezeService},
    {TSC_SERVICE_CONFIG, do_configService},
};

// Linear scan of kHandlerRows; returns null for any opcode without a row, and processMsg logs that
// as an unknown request.
tsc_handler_t handlerOf(int opcode) {
    for (const HandlerRow &r : kHandlerRows)
        if (r.opcode == opcode) return r.handler;
    return nullptr;
}

// The callback_* functions call this with a freshly duplicated event. A null copy (the duplicate
// failed) or a failed node allocation sets eventLost instead of queuing, and houseKeeping then
// ends the loop with TSC_EXIT_NO_MEMORY. On success the node holds the copy until freeEvent.
int queueEvent(int kind, void *copy) {
    if (copy == nullptr) {
        eventLost = 1;
        return -1;
    }
    auto *node = static_cast<tsc_event_t *>(calloc(1, sizeof(tsc_event_t)));
    if (node == nullptr) {
        eventLost = 1;
        return -1;
    }
    node->kind = kind;
    node->event = copy;
    // The lock guards tsc->events against dozorkd and tsc_mainloop, which also touch the queue.
    pthread_mutex_lock(&tsc->eventsLock);
    listprepend(tsc->events, node);
    pthread_mutex_unlock(&tsc->eventsLock);
    return 0;
}

// Frees the event copy with the free routine that matches its kind, then the node; an unknown kind
// frees only the node.
void freeEvent(tsc_event_t *node) {
    switch (node->kind) {
        case TSC_EVENT_ALLOCATION:
            zor_free_allocreply(static_cast<zor_allocreply_t *>(node->event));
            break;
        case TSC_EVENT_RECLAIM:
            zor_free_reclaim(static_cast<zor_reclaim_t *>(node->event));
            break;
        case TSC_EVENT_CONTAINER_STATE:
            zor_free_containerstatechg(static_cast<zor_containerstatechg_t *>(node->event));
            break;
        case TSC_EVENT_HOST_STATE:
            zor_free_hoststatechange(static_cast<zor_hoststatechange_t *>(node->event));
            break;
        default:
            break;
    }
    free(node);
}

// Returns do_addResource's result for allocations, 0 after a reclaim or a container change, 0 for
// host-state events (which get no action here) and -1 for an unknown kind; dozorkd requeues a node
// only on a result of 1.
int dispatchZorEvent(tsc_event_t *node) {
    switch (node->kind) {
        case TSC_EVENT_ALLOCATION:
            return do_addResource(static_cast<zor_allocreply_t *>(node->event));
        case TSC_EVENT_RECLAIM:
            do_reclaimResource(static_cast<zor_reclaim_t *>(node->event));
            return 0;
        case TSC_EVENT_CONTAINER_STATE:
            do_containerStateChange(static_cast<zor_containerstatechg_t *>(node->event));
            return 0;
        case TSC_EVENT_HOST_STATE:
            return 0;
        default:
            return -1;
    }
}

}  // namespace

int nioinit(tsc_t *) {
    // Zero-initialised, so every parameter not set below stays zero.
    zorChanParams params{};
    params.ipv6 = enableIPv6;
    params.validator = checkHeaderOpcode;
    // A pass writes this many messages to a channel, so that a subscriber
    // keeps up with a burst of notifications.
    params.writeBatchLimit = 100;
    if (_chanInit_(&params) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot initialize socket layer", "nioinit");
        return -1;
    }
    return 0;
}

// Runs once per loop turn before polling. Each failed check sets exitFlagbySig and returns at
// once, and tsc_mainloop leaves at its next test of the flag.
void houseKeeping() {
    // A parent pid that differs from the one recorded at start means the starting parent has gone.
    if (getppid() != tsc_startparent()) {
        exitFlagbySig = TSC_EXIT_KERNEL_DOWN;
        return;
    }
    if (tsc->zor == nullptr) {
        exitFlagbySig = TSC_EXIT_KERNEL_LOST;
        return;
    }
    if (eventLost) {
        exitFlagbySig = TSC_EXIT_NO_MEMORY;
        return;
    }
    // Both timers start at 0, so the first turn runs the checks and the refresh.
    time_t now = zor_time();
    if (now - tsc->lastCheck >= tsc->checkInterval) {
        tsc->lastCheck = now;
        checkService();
        checkContainer();
    }
    if (now - tsc->lastCredCheck >= kCredentialRefresh) {
        tsc->lastCredCheck = now;
        checkServiceCred();
    }
}

// Marks the channel dormant, drops its security context and removes its subscription. The key is
// the descriptor in decimal, the same text do_notification installs under; 16 bytes hold any int's
// digits and sign.
void forgetChannel(channel_t *chan) {
    char key[16];
    snprintf(key, sizeof key, "%d", chan->fd);
    chan->state = CHAN_DORMANT;
    releaseChannelSecurity(chan);
    if (notifyChanTab != nullptr) hashremove(notifyChanTab, key);
}

void donio(list_ *ready) {
    // The entries of the ready list are used directly as channels.
    for (list_ *e = ready->forw; e != ready; e = e->forw) {
        auto *chan = reinterpret_cast<channel_t *>(e);
        // An error wins over readiness, so a channel with both bits set is dropped without being
        // read.
        if (chan->event & CHAN_EV_ERROR) {
            forgetChannel(chan);
        } else if (chan->event & CHAN_EV_READY) {
            // A ready channel that is not yet connected goes to _chanAccept_; a failure there is
            // only logged and the walk goes on.
            if (!chan->connected) {
                if (_chanAccept_(chan) == nullptr)
                    zor_syslog(LOG_ERR, "%s: _chanAccept_() failed", "donio");
            } else {
                processMsg(chan);
            }
        }
    }
}

int processMsg(channel_t *chan) {
    static const char fname[] = "processMsg";
    // Takes one message per call. A failed dequeue drops the channel, and so does a header that
    // will not decode below.
    chanbuf_t *msg = chanDequeue_(chan);
    if (msg == nullptr) {
        zor_syslog(LOG_ERR, "%s: chanDequeue_() failed", fname);
        forgetChannel(chan);
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, msg->data, static_cast<u_int>(msg->len), XDR_DECODE);
    zor_msghdr header{};
    if (!xdr_header(&xdrs, &header)) {
        zor_syslog(LOG_ERR, "%s: xdr_header() fails", fname);
        _chanFreeBuf_(msg);
        xdr_destroy(&xdrs);
        forgetChannel(chan);
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: received msg <%d>", fname, header.opcode);
    // The two reserved opcodes are decoded and then discarded without a reply. An opcode with no
    // handler is logged and also gets no reply, and processMsg still returns 0.
    if (header.opcode != TSC_RESERVED && header.opcode != TSC_RESERVED_REPLY) {
        tsc_handler_t h = handlerOf(header.opcode);
        if (h != nullptr)
            h(&xdrs, chan, &header);
        else
            zor_syslog(LOG_ERR, "%s: Unknown request type <%d>", fname, header.opcode);
    }
    // Freed only after the handler returns, because the XDR stream decodes out of msg->data.
    _chanFreeBuf_(msg);
    xdr_destroy(&xdrs);
    return 0;
}

// Encodes a bare header into a buffer of sizeof(zor_msghdr) bytes and queues it. Returns -1 when
// allocation or encoding fails, otherwise _chanEnque_'s result; the buffer is not freed here once
// queued.
int sendReplyHeader(channel_t *chan, zor_msghdr *header) {
    char *buf = static_cast<char *>(malloc(sizeof(zor_msghdr)));
    if (buf == nullptr) return -1;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(zor_msghdr), XDR_ENCODE);
    bool ok = xdr_header(&xdrs, header);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return -1;
    }
    return _chanEnque_(chan, buf, sizeof(zor_msghdr));
}

void dozorkd() {
    static const char fname[] = "dozorkd";
    time_t start = time(nullptr);
    // trylock: while another thread holds the lock, this turn is skipped rather than blocked, and
    // the events stay queued for a later turn.
    int err = pthread_mutex_trylock(&tsc->eventsLock);
    if (err != 0) {
        zor_syslog(LOG_DEBUG, "%s: ZORKD message Queue cannot be locked: %d", fname, err);
        return;
    }
    while (tsc->events->num > 0) {
        auto *node = static_cast<tsc_event_t *>(listpop(tsc->events));
        // The lock is released while a handler runs, so the event thread can keep queuing.
        pthread_mutex_unlock(&tsc->eventsLock);
        // Only do_addResource can yield 1. Its node goes back on the queue with listpush and is
        // dispatched again later in this pass or on a later turn.
        if (dispatchZorEvent(node) == 1) {
            pthread_mutex_lock(&tsc->eventsLock);
            listpush(tsc->events, node);
            pthread_mutex_unlock(&tsc->eventsLock);
        } else {
            freeEvent(node);
        }
        err = pthread_mutex_trylock(&tsc->eventsLock);
        if (err != 0) {
            zor_syslog(LOG_DEBUG, "%s: ZORKD message Queue cannot be locked: %d", fname, err);
            return;
        }
        // Stops once the whole-second clock has moved by at least 2, that is after more than one
        // and less than three seconds of work.
        if (time(nullptr) - start > 1) break;
    }
    // On every way out of the loop except the trylock failures, the lock is held at this point.
    pthread_mutex_unlock(&tsc->eventsLock);
}

void tsc_mainloop() {
    while (exitFlagbySig == 0) {
        houseKeeping();
        if (exitFlagbySig != 0) break;
        // The timeout stays 0 when the lock is busy, so the poll returns at once and dozorkd gets
        // another chance soon.
        int timeout = 0;
        int err = pthread_mutex_trylock(&tsc->eventsLock);
        if (err != 0) {
            zor_syslog(LOG_DEBUG, "%s: ZORKD message Queue cannot be locked: %d", mainName, err);
        } else {
            // With no events queued the poll waits up to 2000 ms. With events waiting it does not
            // block, so dozorkd runs on this turn.
            timeout = tsc->events->num == 0 ? 2000 : 0;
            pthread_mutex_unlock(&tsc->eventsLock);
        }
        list_ *ready = nullptr;
        int n = _chanPoll_(nullptr, 0, &ready, timeout);
        if (n < 0) {
            // An interrupted poll retries at once, after houseKeeping has checked the exit
            // conditions again.
            if (errno == EINTR) continue;
            zor_syslog(LOG_ERR, "%s: _chanPoll_() errno: %d", mainName, errno);
            // A persistent poll error must not spin, even with events waiting.
            zor_millisleep(timeout < 100 ? 100 : timeout);
            continue;
        }
        if (n > 0)
            donio(ready);
        else
            zor_syslog(LOG_DEBUG, "%s: timer run...", mainName);
        dozorkd();
    }
}

// Queues a duplicate of the reply rather than the reply itself; a null reply is ignored and
// returns 0.
int callback_addResource(zor_allocreply_t *reply) {
    if (reply == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: receive allocation <%s> : num <%d>", "callback_addResource",
               reply->allocId ? reply->allocId : "", reply->count);
    return queueEvent(TSC_EVENT_ALLOCATION, zor_dup_allocreply(reply));
}

int callback_reclaimForce(zor_reclaim_t *reclaim) {
    if (reclaim == nullptr) return 0;
    return queueEvent(TSC_EVENT_RECLAIM, zor_dup_reclaim(reclaim));
}

int callback_containerStateChg(zor_containerstatechg_t *chg) {
    if (chg == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: receive container <%s> : state <%s>", "callback_containerStateChg",
               chg->containerId ? chg->containerId : "", zor_containerstate_name(chg->state));
    return queueEvent(TSC_EVENT_CONTAINER_STATE, zor_dup_containerstatechg(chg));
}

int callback_hostStateChg(zor_hoststatechange_t *chg) {
    if (chg == nullptr) return 0;
    return queueEvent(TSC_EVENT_HOST_STATE, zor_dup_hoststatechange(chg));
}

// Only sets the exit cause; the main loop acts on it at its next test of exitFlagbySig.
int callback_connectionLost(char *) {
    exitFlagbySig = TSC_EXIT_KERNEL_LOST;
    return 0;
}
