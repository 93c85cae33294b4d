// Registration with callbacks, the event thread with its keep-alive and loss
// detection, the dispatch of kernel events, and unregistration.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/clock.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"

namespace {

// Keep-alive minutes that still fit an int once made seconds.
constexpr int kMaxKeepAliveMinutes = 35791394;

// The message `req` encoded behind a header of `opcode`; null with zor_errno set.
char *encodeRequest(zor_registerreq_t *req, int opcode, int *len) {
    // The length is computed up front from the record and passed with an encoder closure, so
    // zor_encoderequest can size the buffer before it calls xdr_zor_registerreq with the header it
    // builds.
    return zor_encoderequest(
        opcode, xdrlen_zor_registerreq(req),
        [req](XDR *x, zor_msghdr *h) { return xdr_zor_registerreq(x, req, h); }, len);
}

// The reclaim list is optional: zor_register passes null, zor_register2 a plain list and
// zor_registerext an extended one, so `ext` picks the struct size.
void clearReclaims(void *reclaims, bool ext) {
    if (!reclaims) return;
    if (ext)
        memset(reclaims, 0, sizeof(zor_reclaim_ext_info_reply_t));
    else
        memset(reclaims, 0, sizeof(zor_reclaim_info_reply_t));
}

// Same dispatch on `ext` as clearReclaims. It is used only on the decode failure path.
void freeReclaims(void *reclaims, bool ext) {
    if (!reclaims) return;
    if (ext)
        zor_free_reclaim_ext_info_reply(static_cast<zor_reclaim_ext_info_reply_t *>(reclaims));
    else
        zor_free_reclaim_info_reply(static_cast<zor_reclaim_info_reply_t *>(reclaims));
}

// Decodes the registration reply into a new record and the caller's lists;
// on failure everything decoded so far is released again.
zor_registerreq_t *decodeRegistration(char *body, int len, zor_msghdr *header,
                                      zor_allocation_info_reply_t *allocs,
                                      zor_container_info_reply_t *containers, void *reclaims,
                                      bool ext) {
    // calloc leaves every field of the record null, so xdr_freeRecord after a partial decode finds
    // no unset pointers.
    auto *rec = static_cast<zor_registerreq_t *>(calloc(1, sizeof(zor_registerreq_t)));
    if (!rec) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    // The caller's lists are zeroed before decoding so that, if a later section fails, the free
    // calls below release only what this decode stored and no earlier contents.
    memset(allocs, 0, sizeof *allocs);
    memset(containers, 0, sizeof *containers);
    clearReclaims(reclaims, ext);
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(len), XDR_DECODE);
    // The sections must be decoded in the kernel's order: registration record, allocations,
    // containers, then the optional reclaims. The && chain stops at the first failure.
    bool ok = xdr_zor_section(&xdrs, rec, header, xdr_zor_registerreq) &&
              xdr_zor_section(&xdrs, allocs, header, xdr_zor_allocation_info_reply) &&
              xdr_zor_section(&xdrs, containers, header, xdr_zor_container_info_reply);
    // Kernels before header version 4 send no reclaim list.
    if (ok && reclaims && header->version >= 4) {
        ok = ext ? xdr_zor_section(&xdrs, static_cast<zor_reclaim_ext_info_reply_t *>(reclaims),
                                   header, xdr_zor_reclaim_ext_info_reply)
                 : xdr_zor_section(&xdrs, static_cast<zor_reclaim_info_reply_t *>(reclaims), header,
                                   xdr_zor_reclaim_info_reply);
    }
    // The stream is destroyed on both paths. `body` stays owned by the caller, who frees it after
    // this returns.
    xdr_destroy(&xdrs);
    if (ok) return rec;
    // On failure everything is unwound in reverse, so the caller gets no half-filled output and
    // only zor_errno.
    xdr_freeRecord(xdr_zor_registerreq, rec, header);
    free(rec);
    zor_free_allocation_info_reply(allocs);
    zor_free_container_info_reply(containers);
    freeReclaims(reclaims, ext);
    zor_errno = ZORE_XDR;
    return nullptr;
}

// Header-only keep-alive; false when it could not be written whole. No memory
// or an encoding failure only skips this turn (true, nothing sent).
bool sendKeepAlive(zorConn *conn) {
    int len = 0;
    // ZOR_CLIENT_SYNC carries no body, so only the header is sent. The kernel answers with
    // ZOR_CLIENT_SYNC_ACK, which zor_readevent reports as -2.
    char *msg = zor_headeronly(ZOR_CLIENT_SYNC, &len);
    if (!msg) return true;
    bool ok = zor_connwrite(conn, msg, len) == len;
    free(msg);
    if (ok) {
        // `awaiting` stays set until zor_readevent reads any message header. If the next quiet
        // period ends while it is still set, eventTurn treats the connection as lost.
        conn->lastTraffic = zor_time();
        conn->awaiting = 1;
    }
    return ok;
}

std::string clientName(zorConn *conn) {
    // The name is copied under the mutex. It is empty when there is no registration, for example
    // after zor_unregister freed it.
    ZorConnLock lock(conn);
    return conn->registration && conn->registration->name ? conn->registration->name : "";
}

// Loss of the connection: reported, recovered, and the outcome reported.
// False when the event thread must end.
bool handleLoss(zorConn *conn, const zorCallbacks &cbs) {
    std::string name = clientName(conn);
    // The callbacks take a `char *`, so the name is copied into a writable, NUL-terminated buffer.
    // The same buffer serves all three callbacks even if recovery replaces the registration.
    std::vector<char> arg(name.begin(), name.end());
    arg.push_back('\0');
    if (cbs.connectionLost) cbs.connectionLost(arg.data());
    // recover runs without the mutex held. Meanwhile `recovering`, set by markLost, keeps other
    // calls from using the old socket.
    int rc = recover(conn);
    {
        ZorConnLock lock(conn);
        conn->recovering = 0;
        // A zor_unregister during recovery sets `stop`. It is consumed here and the thread ends
        // without calling recoverFailed or recoverDone.
        if (conn->stop) {
            conn->stop = 0;
            return false;
        }
    }
    if (rc != 0) {
        if (cbs.recoverFailed) cbs.recoverFailed(arg.data(), rc);
        return false;
    }
    if (cbs.recoverDone) cbs.recoverDone(arg.data());
    // The quiet period restarts after a successful recovery, and no keep-alive is outstanding on
    // the new socket.
    ZorConnLock lock(conn);
    conn->lastTraffic = zor_time();
    conn->awaiting = 0;
    return true;
}

enum class Turn { Next, Lost, Stop };

// Under the mutex. Whatever is left in a lost connection's stream cannot be
// trusted (it may stop in the middle of a message), so no call reads it any
// more: calls fail until recovery has put a new socket in place.
void markLost(zorConn *conn) {
    // Shutting the socket down rather than closing it keeps the descriptor valid while it makes
    // reads and writes blocked on it return.
    conn->recovering = 1;
    if (conn->sock >= 0) shutdown(conn->sock, SHUT_RDWR);
}

// One pass of the event thread after its wait: reads one message, or sends
// the keep-alive, or finds the connection lost.
Turn eventTurn(zorConn *conn, int waited, int waitErrno) {
    // The whole pass holds the mutex, except for dispatch, so calls on other threads cannot read
    // the socket at the same time.
    pthread_mutex_lock(&conn->mutex);
    if (conn->stop) {
        pthread_mutex_unlock(&conn->mutex);
        return Turn::Stop;
    }
    if (waited > 0) {
        // A call may have taken the input meanwhile.
        if (zor_waiteventlocked(conn, 0) <= 0) {
            pthread_mutex_unlock(&conn->mutex);
            return Turn::Next;
        }
        zorEvent event{};
        // A result of -2 (sync acknowledgement) or 0 with no record, as for an empty body, reaches
        // the Next path without a dispatch.
        int rc = zor_readevent(conn, &event);
        if (rc == -1) {
            markLost(conn);
            pthread_mutex_unlock(&conn->mutex);
            return Turn::Lost;
        }
        // The mutex is released before dispatch, because callbacks and the backup updates run
        // outside it.
        pthread_mutex_unlock(&conn->mutex);
        if (rc == 0 && event.record) {
            dispatchEvent(conn, event.kind, event.record);
            zor_clear_event(&event);
        }
        return Turn::Next;
    }
    Turn turn = Turn::Next;
    // EINTR is what zor_waitevent reports for a wake-up alone, so only other wait errors count as
    // loss.
    if (waited < 0 && waitErrno != EINTR) {
        turn = Turn::Lost;
    } else if (zor_time() - conn->lastTraffic >= conn->conf.readTimeout) {
        // Quiet for a read time-out: ask for a sign of life, or give up when
        // the last request or keep-alive is still unanswered.
        if (conn->awaiting || !sendKeepAlive(conn)) turn = Turn::Lost;
    }
    // markLost runs under the same lock as the checks above, so no call can slip in between
    // finding the loss and marking it.
    if (turn == Turn::Lost) markLost(conn);
    pthread_mutex_unlock(&conn->mutex);
    return turn;
}

}  // namespace

int zor_waiteventlocked(zorConn *conn, int timeoutMs) {
    // Queued events and bytes that zor_connpending reports count first, since poll on the socket
    // alone would not report input already taken off it.
    if (conn->events && conn->events->num > 0) return 1;
    if (zor_connpending(conn) > 0) return 1;
    pollfd p{conn->sock, POLLIN, 0};
    return poll(&p, 1, timeoutMs);
}

int zor_waitevent(zorConn *conn, struct timeval *limit) {
    if (!conn || !limit) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    int sock;
    {
        ZorConnLock lock(conn);
        // Same precheck as zor_waiteventlocked, done under the mutex. The socket is then polled
        // without the mutex, so calls are not held up during the wait.
        if ((conn->events && conn->events->num > 0) || zor_connpending(conn) > 0) return 1;
        sock = conn->sock;
    }
    pollfd p[2] = {{sock, POLLIN, 0}, {conn->wakeFd, POLLIN, 0}};
    // The limit is rounded down to milliseconds; the event thread's {1, 0} gives 1000.
    int ms = static_cast<int>(limit->tv_sec * 1000 + limit->tv_usec / 1000);
    int rc = poll(p, 2, ms);
    if (rc > 0 && (p[1].revents & POLLIN)) {
        // Drained before the queue is looked at, so a wake that comes after
        // the look is still pending at the next wait.
        uint64_t count;
        while (read(conn->wakeFd, &count, sizeof count) > 0) {
        }
    }
    // If the socket itself was not readable, the poll returned because of the wake descriptor
    // alone.
    if (rc > 0 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ZorConnLock lock(conn);
        if (conn->events && conn->events->num > 0) return 1;  // a call queued an event
        errno = EINTR;  // only woken: the caller looks at its stop flag
        return -1;
    }
    return rc;
}

// The caller holds the mutex. Events queued by other calls are handed out before anything is read
// from the socket, in queue order.
int zor_readevent(zorConn *conn, zorEvent *event) {
    if (auto *queued = static_cast<zorEvent *>(popLink(conn->events))) {
        *event = *queued;
        free(queued);
        return 0;
    }
    event->kind = 0;
    event->record = nullptr;
    char head[ZOR_MSGHDR_SIZE];
    if (zor_connread(conn, head, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) {
        zor_errno = ZORE_SOCKET;
        return -1;
    }
    // Any message header counts as a sign of life and answers an outstanding keep-alive, not just
    // the sync acknowledgement.
    conn->lastTraffic = zor_time();
    conn->awaiting = 0;
    zor_msghdr header;
    if (!zor_decodeheader(head, &header)) {
        zor_errno = ZORE_XDR;
        return -1;
    }
    // The keep-alive reply carries nothing to dispatch; its only effect is the reset of `awaiting`
    // above.
    if (header.opcode == ZOR_CLIENT_SYNC_ACK) return -2;
    if (!zor_eventkind(conn, header.opcode)) {
        zor_errno = ZORE_BAD_PROTOCOL;
        return -1;
    }
    if (header.length == 0) return 0;  // nothing to hand on
    // The length is checked before allocating, so a negative or oversized length is rejected as a
    // protocol error instead of being allocated.
    if (header.length < 0 || header.length > ZOR_CLIENT_MAXBODY) {
        zor_errno = ZORE_BAD_PROTOCOL;
        return -1;
    }
    std::vector<char> body;
    try {
        body.resize(static_cast<size_t>(header.length));
    } catch (const std::bad_alloc &) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    // A short read leaves the stream in the middle of a message, so it is reported as a socket
    // error and eventTurn then marks the connection lost.
    if (zor_connread(conn, body.data(), header.length) != header.length) {
        zor_errno = ZORE_SOCKET;
        return -1;
    }
    return zor_decodeevent(conn, event, &header, body.data());
}

// Returns -1 without calling anything when the registration or its callbacks are gone, for example
// after zor_unregister.
int dispatchEvent(zorConn *conn, int kind, void *record) {
    zorCallbacks cbs;
    {
        ZorConnLock lock(conn);
        if (!conn->registration || !conn->registration->callbacks) return -1;
        // The callbacks are copied under the mutex and called after it is released, so they run
        // without the mutex held.
        cbs = *conn->registration->callbacks;
    }
    switch (kind) {
        case ZOR_EVENT_ALLOCREPLY:
            if (cbs.allocReply) cbs.allocReply(static_cast<zor_allocreply_t *>(record));
            // The client callback runs before the backup update. recoverEvents later compares
            // these backups with the kernel's lists after a reconnect.
            addAllocBackup(conn, static_cast<zor_allocreply_t *>(record));
            break;
        case ZOR_EVENT_RECLAIM:
            if (cbs.reclaim) cbs.reclaim(static_cast<zor_reclaim_t *>(record));
            break;
        case ZOR_EVENT_CONTAINERSTATECHG:
            if (cbs.containerStateChg)
                cbs.containerStateChg(static_cast<zor_containerstatechg_t *>(record));
            containerStateChgBackup(conn, static_cast<zor_containerstatechg_t *>(record));
            break;
        case ZOR_EVENT_HOSTSTATECHANGE:
            if (cbs.hostStateChange)
                cbs.hostStateChange(static_cast<zor_hoststatechange_t *>(record));
            hostStateChgBackup(conn, static_cast<zor_hoststatechange_t *>(record));
            break;
        case ZOR_EVENT_RECLAIM_EXT:
            if (cbs.reclaimExt) cbs.reclaimExt(static_cast<zor_reclaim_ext_t *>(record));
            break;
        case ZOR_EVENT_BACKUP:
        case ZOR_EVENT_BACKUP_EXT:
            // Backup events reach no client callback; they only update the recovery backups.
            releaseBackup(conn, record);
            break;
        default:
            break;
    }
    return 0;
}

void *zorEventThread(void *arg) {
    auto *conn = static_cast<zorConn *>(arg);
    zorCallbacks cbs;
    {
        ZorConnLock lock(conn);
        // A registration without callbacks gets no event thread. zor_register3 returns before
        // creating one in that case.
        if (conn->stop || !conn->registration || !conn->registration->callbacks) return nullptr;
        cbs = *conn->registration->callbacks;
    }
    for (;;) {
        // The one-second wait means stop, the quiet period and loss are checked at least once a
        // second even when no messages arrive.
        struct timeval second = {1, 0};
        int waited = zor_waitevent(conn, &second);
        // errno is read right after the wait, before eventTurn makes other calls.
        Turn turn = eventTurn(conn, waited, waited < 0 ? errno : 0);
        if (turn == Turn::Stop) break;
        // The callbacks copied at start-up are used for the loss callbacks for the whole life of
        // the thread.
        if (turn == Turn::Lost && !handleLoss(conn, cbs)) break;
    }
    return nullptr;
}

int zor_register3(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers, void *reclaims, int opcode) {
    if (!conn || !req || !allocs || !containers ||
        (opcode != ZOR_CLIENT_REGISTER && opcode != ZOR_CLIENT_REGISTER_EXT)) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    pthread_t ended;
    bool joinEnded = false;
    {
        ZorConnLock lock(conn);
        if (conn->registration) {
            zor_errno = ZORE_BAD_ARG;
            return -1;
        }
        // The thread of an earlier registration was told to stop; it is
        // collected before another one starts.
        if (conn->hasEventThread) {
            ended = conn->eventThread;
            conn->hasEventThread = 0;
            joinEnded = true;
        }
    }
    if (joinEnded) {
        // The old thread is woken so that its one-second wait returns early and it sees `stop`.
        // Its wakes are then drained so they do not wake the new thread's first wait.
        wakeEventThread(conn);
        zor_thread_join(ended, nullptr);
        uint64_t count;
        while (read(conn->wakeFd, &count, sizeof count) > 0) {
        }
    }
    // 35791394 minutes times 60 is 2147483640 seconds, just below INT_MAX (2147483647).
    if ((req->flags & ZOR_REGISTER_TIMEOUT_VALID) &&
        (req->timeout < 0 || req->timeout > kMaxKeepAliveMinutes)) {
        zor_errno = ZORE_BAD_RANGE;
        return -1;
    }
    if (opcode == ZOR_CLIENT_REGISTER_EXT) {
        ZorConnLock lock(conn);
        conn->regFlags |= ZOR_CONN_REG_EXT;
    }
    bool ext = opcode == ZOR_CLIENT_REGISTER_EXT;
    int len = 0;
    char *msg = encodeRequest(req, opcode, &len);
    if (!msg) return -1;
    zor_msghdr reply;
    char *body = nullptr;
    // callzorkd returns the body length, which becomes the decode length.
    int n = callzorkd(conn, msg, len, &reply, &body, ZOR_CLIENT_REGISTER_ACK);
    free(msg);
    if (n < 0) return -1;
    if (reply.status != 0) {
        free(body);
        // A non-zero reply status is passed on to the caller as zor_errno.
        zor_errno = reply.status;
        return -1;
    }
    zor_registerreq_t *rec = decodeRegistration(body, n, &reply, allocs, containers, reclaims, ext);
    free(body);
    if (!rec) return -1;

    if (req->callbacks) {
        // The callbacks are copied into memory owned by the record, so the caller's struct need
        // not outlive the registration.
        rec->callbacks = static_cast<zorCallbacks *>(malloc(sizeof(zorCallbacks)));
        if (!rec->callbacks) {
            zor_free_registration(rec);
            zor_errno = ZORE_NO_MEM;
            return -1;
        }
        *rec->callbacks = *req->callbacks;
    }
    if (!req->name && rec->name) req->name = strdup(rec->name);

    // The lock is held until return, through thread creation. The new thread's first lock waits
    // until the registration is fully in place.
    ZorConnLock lock(conn);
    if (conn->registration) {  // another thread registered meanwhile
        zor_free_registration(rec);
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    conn->registration = rec;
    // Without callbacks the registration is stored but no recovery data is set up and no thread is
    // started.
    if (!rec->callbacks) return 0;
    conn->stop = 0;
    // The quiet period is counted from here, before the thread first looks.
    conn->lastTraffic = zor_time();
    conn->awaiting = 0;
    // The backups start from the lists the kernel sent with the registration reply.
    initRecoverData(conn, allocs, containers);
    if (zor_thread_create(&conn->eventThread, zorEventThread, conn) != 0) {
        // On thread failure the registration is undone, so a later zor_register3 call can try
        // again.
        zor_free_registration(rec);
        conn->registration = nullptr;
        conn->hasEventThread = 0;
        zor_errno = ZORE_THREAD;
        return -1;
    }
    conn->hasEventThread = 1;
    return 0;
}

int zor_register(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                 zor_container_info_reply_t *containers) {
    return zor_register3(conn, req, allocs, containers, nullptr, ZOR_CLIENT_REGISTER);
}

int zor_register2(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers, zor_reclaim_info_reply_t *reclaims) {
    return zor_register3(conn, req, allocs, containers, reclaims, ZOR_CLIENT_REGISTER);
}

int zor_registerext(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                    zor_container_info_reply_t *containers,
                    zor_reclaim_ext_info_reply_t *reclaims) {
    return zor_register3(conn, req, allocs, containers, reclaims, ZOR_CLIENT_REGISTER_EXT);
}

int zor_unregister(zorConn *conn) {
    if (!conn) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    std::string name;
    {
        ZorConnLock lock(conn);
        if (!conn->registration) {
            zor_errno = ZORE_UNREGISTERED_CLIENT;
            return -1;
        }
        if (conn->registration->name) name = conn->registration->name;
    }
    char *text = name.data();
    // The message is the header plus the XDR-encoded registration name (empty when there is none).
    // The length actually sent below comes from `header.length` after encoding.
    int size = ZOR_MSGHDR_SIZE + xdrlen_string(text);
    std::vector<char> msg(static_cast<size_t>(size));
    XDR xdrs;
    xdrmem_create(&xdrs, msg.data(), static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = ZOR_CLIENT_UNREGISTER;
    bool ok = xdr_encodeMsg(
        &xdrs, &text, &header, +[](XDR *x, char **s, zor_msghdr *) { return xdr_string2(x, s); });
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_errno = ZORE_XDR;
        return -1;
    }
    zor_msghdr reply;
    if (callzorkd(conn, msg.data(), ZOR_MSGHDR_SIZE + header.length, &reply, nullptr,
                  ZOR_CLIENT_UNREGISTER_ACK) < 0)
        return -1;
    if (reply.status != 0) {
        zor_errno = reply.status;
        return -1;
    }
    {
        ZorConnLock lock(conn);
        // The registration is freed only after the kernel acknowledges. On any failure above, the
        // client stays registered.
        zor_free_registration(conn->registration);
        conn->registration = nullptr;
        // The thread is not joined here: `stop` and the wake end it, and the next zor_register3
        // call joins it.
        conn->stop = 1;
    }
    wakeEventThread(conn);
    return 0;
}
