// One request and its reply on a connection; kernel messages that arrive
// while a call waits are queued for the event thread.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"

namespace {

// After a message was cut short either way, or a header announced an
// impossible body, the stream cannot be followed any more: the socket is
// shut, so every later read fails and the event thread reports the
// connection lost.
void abandonStream(zorConn *conn) {
    // Acts only when a socket is open, and stops both reads and writes.
    if (conn->sock >= 0) shutdown(conn->sock, SHUT_RDWR);
}

}  // namespace

// Decodes exactly the 28 header bytes; the body is read separately by its announced length.
bool zor_decodeheader(const char *bytes, zor_msghdr *header) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(bytes), ZOR_MSGHDR_SIZE, XDR_DECODE);
    bool ok = xdr_header(&xdrs, header);
    xdr_destroy(&xdrs);
    return ok;
}

// Counts bytes already decrypted and buffered in the TLS object. Plain sockets report 0, since the
// poll sees their data.
int zor_connpending(zorConn *conn) {
    return conn->transport == CHAN_TRANSPORT_SSL && conn->ssl ? SSL_pending(conn->ssl) : 0;
}

// All-or-nothing readers: callers treat any result other than n as a broken stream.
int zor_connread(zorConn *conn, char *buf, int n) {
    if (conn->transport == CHAN_TRANSPORT_SSL) return _sslReadAll_(conn->ssl, buf, n);
    return _chanReadAll_(conn->sock, buf, n);
}

int zor_connwrite(zorConn *conn, const char *buf, int n) {
    if (conn->transport == CHAN_TRANSPORT_SSL) return _sslWriteAll_(conn->ssl, buf, n);
    return _chanWriteAll_(conn->sock, buf, n);
}

// Encodes a bodyless message with the given opcode into a malloc'd 28-byte buffer that the caller
// frees; null on failure.
char *zor_headeronly(int opcode, int *len) {
    auto *buf = static_cast<char *>(malloc(ZOR_MSGHDR_SIZE));
    if (!buf) return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, nullptr, &header);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return nullptr;
    }
    *len = ZOR_MSGHDR_SIZE;
    return buf;
}

// With no request, only the next message is read, and callzorkdlocked relies on that for every
// message after the first.
int callzorkd_helper(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body) {
    if (request && len > 0) {
        if (zor_connwrite(conn, request, len) != len) {
            abandonStream(conn);
            zor_errno = ZORE_SOCKET;
            return -1;
        }
        // awaiting marks a sent request whose reply is still due. It is cleared only after a whole
        // message was read.
        conn->lastTraffic = zor_time();
        conn->awaiting = 1;
    }
    // Under TLS a whole reply may already sit in the TLS object while the
    // socket itself has nothing more to read.
    if (zor_connpending(conn) <= 0 &&
        _chanWaitRead_(conn->sock, conn->conf.readTimeout * 1000) <= 0) {
        // A timeout consumed nothing, so the stream stays usable and is not shut.
        zor_errno = ZORE_TIMEOUT;
        return -1;
    }
    char head[ZOR_MSGHDR_SIZE];
    if (zor_connread(conn, head, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) {
        abandonStream(conn);
        zor_errno = ZORE_SOCKET;
        return -1;
    }
    if (!zor_decodeheader(head, reply)) {
        zor_errno = ZORE_XDR;
        return -1;
    }
    // A negative or oversized length leaves the rest of the stream unframeable, so it is shut. The
    // limit also caps the allocation below.
    if (reply->length < 0 || reply->length > ZOR_CLIENT_MAXBODY) {
        abandonStream(conn);
        zor_errno = ZORE_XDR;
        return -1;
    }
    // A zero-length message leaves *body as the caller set it.
    if (reply->length > 0) {
        auto *buf = static_cast<char *>(malloc(static_cast<size_t>(reply->length)));
        if (!buf) {
            abandonStream(conn);
            zor_errno = ZORE_NO_MEM;
            return -1;
        }
        if (zor_connread(conn, buf, reply->length) != reply->length) {
            free(buf);
            abandonStream(conn);
            zor_errno = ZORE_SOCKET;
            return -1;
        }
        *body = buf;
    }
    conn->lastTraffic = zor_time();
    conn->awaiting = 0;
    // Returns the body length, 0 for a header-only message.
    return reply->length;
}

int callzorkd(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body, int expected) {
    if (!conn || !reply) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // The lock covers sending and the whole reply wait, so two callers on one connection cannot
    // take each other's replies.
    ZorConnLock lock(conn);
    return callzorkdlocked(conn, request, len, reply, body, expected);
}

// For callers that already hold the connection's lock.
int callzorkdlocked(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body,
                    int expected) {
    if (!conn || !reply) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // No call is made while the connection is recovering.
    if (conn->recovering) {
        zor_errno = ZORE_RECOVERING;
        return -1;
    }
    // The request goes out only on the first pass. Later passes read further messages until the
    // expected reply or a general ack arrives.
    for (bool first = true;; first = false) {
        char *got = nullptr;
        int n = callzorkd_helper(conn, first ? request : nullptr, first ? len : 0, reply, &got);
        if (n < 0) return -1;
        // A general ack in place of the expected reply ends the call, with its status as
        // zor_errno.
        if (reply->opcode == ZOR_GENERAL_ACK) {
            free(got);
            zor_errno = reply->status;
            return -1;
        }
        // A set-password request also accepts the AES form of the reply.
        if (reply->opcode == expected ||
            (expected == ZOR_SETPASS && reply->opcode == ZOR_AESSETPASS)) {
            if (body)
                *body = got;
            else
                free(got);
            // A release refused for an unknown host still released the others,
            // and an allocation the kernel no longer knows is gone all the same.
            if (reply->status == ZORE_OK ||
                (reply->status == ZORE_UNKNOWN_HOST && expected == ZOR_RELEASE_REQ_REPLY) ||
                (reply->status == ZORE_NO_ALLOC && expected == ZOR_ALLOC_FREE_ACK))
                zor_queuebackupupdate(conn, request, len, expected);
            // A non-zero status still returns the length; callers check reply->status themselves.
            return n;
        }
        // Any other message is an event for the event thread. It is decoded now, so its body can
        // be freed here.
        zor_queueevent(conn, reply, got);
        free(got);
    }
}

int zor_eventkind(zorConn *conn, int opcode) {
    switch (opcode) {
        case ZOR_ALLOC_REPLY:
            return ZOR_EVENT_ALLOCREPLY;
        case ZOR_ALLOC_RECLAIM:
            // Reclaims are decoded in the extended form when the connection registered with
            // ZOR_CONN_REG_EXT.
            return conn->regFlags & ZOR_CONN_REG_EXT ? ZOR_EVENT_RECLAIM_EXT : ZOR_EVENT_RECLAIM;
        case ZOR_CONTAINER_STATE_CHG:
            return ZOR_EVENT_CONTAINERSTATECHG;
        case ZOR_HOST_STATE_CHANGE:
            return ZOR_EVENT_HOSTSTATECHANGE;
        default:
            // Opcodes that are not events map to 0.
            return 0;
    }
}

int zor_decodeevent(zorConn *conn, zorEvent *event, zor_msghdr *header, char *body) {
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(header->length), XDR_DECODE);
    event->kind = zor_eventkind(conn, header->opcode);
    switch (event->kind) {
        case ZOR_EVENT_ALLOCREPLY:
            event->record = xdr_new_allocreply(&xdrs, header);
            break;
        case ZOR_EVENT_RECLAIM:
            event->record = xdr_new_reclaim(&xdrs, header);
            break;
        case ZOR_EVENT_RECLAIM_EXT:
            event->record = xdr_new_reclaim_ext(&xdrs, header);
            break;
        case ZOR_EVENT_CONTAINERSTATECHG:
            event->record = xdr_new_containerstatechg(&xdrs, header);
            break;
        case ZOR_EVENT_HOSTSTATECHANGE:
            event->record = xdr_new_hoststatechange(&xdrs, header);
            break;
        default:
            // Kind 0 yields no record and so fails as ZORE_XDR below.
            event->record = nullptr;
            break;
    }
    xdr_destroy(&xdrs);
    if (!event->record) {
        zor_errno = ZORE_XDR;
        return -1;
    }
    return 0;
}

int zor_queueevent(zorConn *conn, zor_msghdr *header, char *body) {
    // Bodyless messages are dropped with -1, and zor_errno is left untouched.
    if (!body || header->length <= 0) return -1;
    auto *event = static_cast<zorEvent *>(calloc(1, sizeof(zorEvent)));
    if (!event) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    if (zor_decodeevent(conn, event, header, body) < 0) {
        free(event);
        return -1;
    }
    if (enqueueLink(conn->events, event) < 0) {
        // Freed through zor_free_event, since the event now holds a decoded record.
        zor_free_event(event);
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    // The event thread may already be waiting on a socket this call has
    // drained: it is woken, or the event would wait out its poll.
    wakeEventThread(conn);
    return 0;
}
