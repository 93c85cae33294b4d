// One call per controller request, and the subscription to notifications.
#include <poll.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "tavsc/proto/client/tsc_client.h"
#include "tavsc/proto/client/tsc_client_internal.h"

namespace {

// A null pointer and an empty string both count as unset, so tsc_controlInstance and
// tsc_checkFilter treat "" in a location or filter field the same as a missing field.
bool isSet(const char *text) {
    return text && *text;
}

// The message of request `opcode` with `body` (none when null), in a buffer
// sized by the estimate; empty with tscerrno set when it does not encode.
template <class T>
std::string encodeRequest(int opcode, T *body, zor_coder_t<T> coder, int estimate) {
    // The buffer holds the header plus the caller's estimate of the body. An allocation failure is
    // caught here and reported as TSCE_NO_MEM, so no exception crosses the C-style API.
    std::string buf;
    try {
        buf.resize(static_cast<size_t>(ZOR_MSGHDR_SIZE + estimate));
    } catch (...) {
        tscerrno = TSCE_NO_MEM;
        return {};
    }
    XDR xdrs;
    // Encoding goes straight into the string's storage and is bounded by buf.size(). An estimate
    // that is too small makes the encode fail with TSCE_XDR instead of writing past the buffer.
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    // With a null body only the header is encoded; tsc_subscribe relies on this with an estimate
    // of 0.
    bool ok =
        body ? xdr_encodeMsg(&xdrs, body, &header, coder) : xdr_encodeMsg(&xdrs, nullptr, &header);
    xdr_destroy(&xdrs);
    if (!ok) {
        tscerrno = TSCE_XDR;
        return {};
    }
    // The encoder leaves the body's encoded size in header.length, and the unused slack of the
    // estimate is cut off. For example, an estimate of 40 with a body that encodes to 24 bytes
    // leaves ZOR_MSGHDR_SIZE + 24 bytes to send.
    buf.resize(static_cast<size_t>(ZOR_MSGHDR_SIZE + header.length));
    return buf;
}

// One exchange on `conn`; 0 with the reply's header and body, or -1 with
// tscerrno set (the reply's status when it carries one).
int request(tsc_conn_t *conn, std::string &msg, int expected, zor_msghdr *reply, char **body) {
    // tsc_exchange has already set tscerrno for a transport failure or a reply with the wrong
    // opcode.
    if (tsc_exchange(conn, msg.data(), static_cast<int>(msg.size()), reply, body, expected) < 0)
        return -1;
    // A nonzero status means the controller refused the request, and its own code becomes
    // tscerrno.
    if (reply->status != 0) {
        tscerrno = reply->status;
        return -1;
    }
    return 0;
}

// An authenticated call: log on, one request, release of the logon, close.
template <class T>
int authCall(tsc_auth_t *auth, int opcode, T *body, zor_coder_t<T> coder, int estimate) {
    if (!auth) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    // The request is encoded before connecting, so a body that does not encode costs neither a
    // connection nor a logon.
    std::string msg = encodeRequest(opcode, body, coder, estimate);
    if (msg.empty()) return -1;
    // On success the logon may replace auth->credential with a newly exported malloc'd string,
    // which is why the example program frees auth.credential after the call.
    tsc_conn_t *conn = tsc_authenticate(auth->user, auth->password, &auth->credential);
    if (!conn) return -1;
    zor_msghdr reply;
    char *replyBody = nullptr;
    // Each reply opcode is one above its request opcode, so request N is answered by N + 1.
    int rc = request(conn, msg, opcode + 1, &reply, &replyBody);
    // These calls use only the reply's status; any reply body is discarded.
    free(replyBody);
    // tscerrno is saved before tsc_releaseSecurity, because that call may overwrite it with an
    // error of its own.
    int err = tscerrno;
    tsc_releaseSecurity(conn);
    tsc_closeConnection(conn);
    // A successful request returns 0 with tscerrno 0 even when releasing the logon afterwards
    // failed; on failure, the request's error is restored.
    tscerrno = rc == 0 ? 0 : err;
    return rc;
}

int stringCall(int opcode, const char *text, tsc_auth_t *auth) {
    if (!text || !auth) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    // The cast only fits the coder's char ** signature; the text is encoded from, not changed.
    char *body = const_cast<char *>(text);
    // xdrlen_tsc_string_msg sizes the whole message, and encodeRequest adds the header itself, so
    // the header size is subtracted here.
    return authCall(auth, opcode, &body, xdr_tsc_string,
                    xdrlen_tsc_string_msg(text) - ZOR_MSGHDR_SIZE);
}

// A location with its kind, coded as request 18 carries it.
struct KindedLocation {
    // The kind chosen in tsc_controlInstance travels beside the location, because the location
    // coder takes the kind as a separate argument.
    int kind;
    tsc_service_instance_location *loc;
};
bool_t xdr_kinded(XDR *xdrs, KindedLocation *k, zor_msghdr *header) {
    return xdr_tsc_service_instance_location(xdrs, k->loc, &k->kind, header);
}

// The query2 body: the filter, then the most instances per service.
struct Query2Request {
    tsc_service_filter *filter;
    int maxInstances;
};
// The filter is encoded first and then the int; this matches the estimate in tsc_queryService2,
// which is the filter's length plus XDRLEN_INT.
bool_t xdr_query2(XDR *xdrs, Query2Request *q, zor_msghdr *header) {
    return xdr_tsc_service_filter(xdrs, q->filter, header) && xdr_int(xdrs, &q->maxInstances);
}

// A query: one exchange without logon, the reply decoded with its own header.
template <class Req, class Reply>
int query(int opcode, Req *body, zor_coder_t<Req> coder, int estimate, Reply *reply,
          zor_coder_t<Reply> replyCoder) {
    std::string msg = encodeRequest(opcode, body, coder, estimate);
    if (msg.empty()) return -1;
    // Queries connect without a logon, so no credential is needed.
    tsc_conn_t *conn = tsc_connect();
    if (!conn) return -1;
    zor_msghdr header;
    char *replyBody = nullptr;
    int rc = request(conn, msg, opcode + 1, &header, &replyBody);
    // The connection is closed as soon as the reply is read, because decoding needs only the body
    // buffer.
    tsc_closeConnection(conn);
    if (rc == 0) {
        XDR xdrs;
        // A reply without a body gives an empty stream, so the coder never receives a null buffer
        // with a nonzero length.
        xdrmem_create(&xdrs, replyBody, static_cast<u_int>(replyBody ? header.length : 0),
                      XDR_DECODE);
        if (!replyCoder(&xdrs, reply, &header)) {
            tscerrno = TSCE_XDR;
            rc = -1;
        }
        xdr_destroy(&xdrs);
    }
    free(replyBody);
    // Success resets tscerrno to TSCE_OK; a failure keeps what the failing step set.
    if (rc == 0) tscerrno = TSCE_OK;
    return rc;
}

}  // namespace

int tsc_createService(const char *xml, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_CREATE, xml, auth);
}
int tsc_updateService(const char *xml, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_UPDATE, xml, auth);
}
int tsc_enableService(const char *name, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_ENABLE, name, auth);
}
int tsc_disableService(const char *name, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_DISABLE, name, auth);
}
int tsc_removeService(const char *name, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_REMOVE, name, auth);
}
int tsc_freezeService(const char *name, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_FREEZE, name, auth);
}
int tsc_unfreezeService(const char *name, tsc_auth_t *auth) {
    return stringCall(TSC_SERVICE_UNFREEZE, name, auth);
}

int tsc_controlInstance(tsc_service_instance_location *loc, tsc_auth_t *auth) {
    if (!loc || !auth) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    int f = loc->flags;
    bool migrate = f & TSC_LOC_MIGRATE, unblock = f & TSC_LOC_UNBLOCK, remove = f & TSC_LOC_REMOVE;
    // At most one of MIGRATE, UNBLOCK and REMOVE may be set; any two of them together are refused.
    if ((migrate && unblock) || (unblock && remove) || (migrate && remove)) {
        tscerrno = TSCE_CONFLICTING_FLAGS;
        return -1;
    }
    bool host = isSet(loc->host), service = isSet(loc->service), seqno = isSet(loc->seqno);
    int kind;
    // The branches are tried in order. A host without a service gives HOST; a host and service
    // with UNBLOCK give BLOCKED_HOST; a service with a seqno gives INSTANCE whether or not a host
    // is set; a host and service give HOST_SERVICE; a service alone gives SERVICE. For example,
    // host "h1", service "s" and seqno "3" give INSTANCE, but with UNBLOCK set they give
    // BLOCKED_HOST, because that branch comes first.
    if (host && !service)
        kind = TSC_LOC_HOST;
    else if (host && unblock)
        kind = TSC_LOC_BLOCKED_HOST;
    else if (service && seqno)
        kind = TSC_LOC_INSTANCE;
    else if (host)
        kind = TSC_LOC_HOST_SERVICE;
    else if (service)
        kind = TSC_LOC_SERVICE;
    else {
        // This branch is reached with a seqno alone or with no field set at all; it is logged as a
        // warning and refused.
        zor_syslog(LOG_WARNING, "%s: not supported yet", "tsc_controlInstance");
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    // REMOVE is accepted only when a single instance is addressed.
    if (remove && kind != TSC_LOC_INSTANCE) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    KindedLocation body{kind, loc};
    // The size estimate is computed with the same kind that the coder will encode.
    return authCall(auth, TSC_SERVICE_INSTANCE_STOP, &body, xdr_kinded,
                    xdrlen_tsc_location(loc, kind, nullptr));
}

int tsc_controlInstance2(tsc_service_instance_control_req *req, tsc_auth_t *auth) {
    // A control request must name at least one location and have a non-null locations array.
    if (!req || !auth || req->count < 1 || !req->locations) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    return authCall(auth, TSC_SERVICE_INSTANCE_CTRL2, req, xdr_tsc_service_instance_control_req,
                    xdrlen_tsc_control_req(req));
}

int tsc_configService(tsc_config_service_req *req, tsc_auth_t *auth) {
    if (!req || !auth) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    return authCall(auth, TSC_SERVICE_CONFIG, req, xdr_tsc_config_service_req,
                    xdrlen_tsc_config_req(req));
}

int tsc_queryService(const char *name, tsc_service_info_reply *reply) {
    if (!reply) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    // A null name is not refused: it is sent as an empty string.
    char *body = const_cast<char *>(name ? name : "");
    return query(TSC_SERVICE_QUERY, &body, xdr_tsc_string,
                 xdrlen_tsc_string_msg(body) - ZOR_MSGHDR_SIZE, reply, xdr_tsc_service_info_reply);
}

int tsc_checkFilter(const tsc_service_filter *filter) {
    // Unlike the other entry points, tsc_checkFilter returns -1 without setting tscerrno;
    // tsc_queryService2 turns a refused filter into TSCE_BAD_ARG.
    if (!filter) return -1;
    // A seqno cannot be combined with a host or with a nonzero state mask.
    if (isSet(filter->seqno) && (isSet(filter->host) || filter->stateMask != 0)) return -1;
    return 0;
}

int tsc_queryService2(tsc_service_filter *filter, int maxInstances,
                      tsc_service_info2_reply *reply) {
    if (!filter || !reply || tsc_checkFilter(filter) < 0) {
        tscerrno = TSCE_BAD_ARG;
        return -1;
    }
    Query2Request body{filter, maxInstances};
    return query(TSC_SERVICE_QUERY2, &body, xdr_query2, xdrlen_tsc_filter(filter) + XDRLEN_INT,
                 reply, xdr_tsc_service_info2_reply);
}

// ---------------------------------------------------------------------------
// Notifications

namespace {

bool stopAsked(tsc_conn_t *conn) {
    // conn->stop is written by tsc_unsubscribe on another thread, so it is read under conn->mutex.
    pthread_mutex_lock(&conn->mutex);
    bool stop = conn->stop;
    pthread_mutex_unlock(&conn->mutex);
    return stop;
}

// Readable within timeoutMs: 1, 0 (nothing yet), or -1 (the wait failed).
int waitInput(tsc_conn_t *conn, int timeoutMs) {
    // TLS may already hold decrypted bytes that poll on the socket would not report, so pending
    // data counts as readable without waiting.
    if (tsc_connpending(conn)) return 1;
    pollfd p{conn->sock, POLLIN | POLLPRI, 0};
    int n = poll(&p, 1, timeoutMs);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

// A notification is decoded into a zero-initialized record and handed to the callback on the
// notification thread. The record is freed when the callback returns, so a callback must copy
// anything it keeps. A null callback means the record is decoded and freed without delivery.
template <class T>
void deliver(const char *body, zor_msghdr *header, zor_coder_t<T> coder, void (*callback)(T *)) {
    T record{};
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(body), static_cast<u_int>(header->length), XDR_DECODE);
    bool ok = coder(&xdrs, &record, header);
    xdr_destroy(&xdrs);
    if (!ok) return;  // a notification that does not decode is dropped
    if (callback) callback(&record);
    xdr_freeRecord(coder, &record, nullptr);
}

void *notifyThread(void *arg) {
    auto *conn = static_cast<tsc_conn_t *>(arg);
    for (;;) {
        // Each wait lasts at most 1000 ms, so a stop request is noticed within about a second even
        // when no notifications arrive. A failed wait ends the thread.
        if (waitInput(conn, 1000) < 0 || stopAsked(conn)) break;
        // The second check, made with no wait, holds conn->mutex, the same lock that
        // tsc_readmessage takes around each read when lock is true.
        pthread_mutex_lock(&conn->mutex);
        int ready = waitInput(conn, 0);
        pthread_mutex_unlock(&conn->mutex);
        if (ready < 0) break;
        if (ready == 0) continue;
        zor_msghdr header;
        char *body = nullptr;
        // Any read error ends the thread, after which tsc_subscriptionStatus reports -1.
        if (tsc_readmessage(conn, &header, &body, true) != 0) break;
        // A header-only message has nothing to decode, and messages with other opcodes are read
        // and dropped.
        if (!body) continue;
        if (header.opcode == TSC_SERVICE_STATECHANGE)
            deliver(body, &header, xdr_tsc_service_statechange,
                    conn->callbacks->serviceStateChange);
        else if (header.opcode == TSC_SERVICE_INSTANCE_STATECHANGE)
            deliver(body, &header, xdr_tsc_service_instance_statechange,
                    conn->callbacks->instanceStateChange);
        free(body);
    }
    // ended is set under the mutex so that tsc_subscriptionStatus sees it from another thread.
    pthread_mutex_lock(&conn->mutex);
    conn->ended = 1;
    pthread_mutex_unlock(&conn->mutex);
    return nullptr;
}

}  // namespace

tsc_conn_t *tsc_subscribe(tsc_callbacks_t *callbacks) {
    if (!callbacks) {
        tscerrno = TSCE_BAD_ARG;
        return nullptr;
    }
    // The subscribe request is header-only; the template argument exists only to pick a coder type
    // for the null body.
    std::string msg = encodeRequest<char *>(TSC_SERVICE_SUBSCRIBE, nullptr, xdr_tsc_string, 0);
    if (msg.empty()) return nullptr;
    tsc_conn_t *conn = tsc_connect();
    if (!conn) return nullptr;
    zor_msghdr reply;
    char *body = nullptr;
    int rc = request(conn, msg, TSC_SERVICE_SUBSCRIBE_REPLY, &reply, &body);
    free(body);
    if (rc < 0) {
        tsc_closeConnection(conn);
        return nullptr;
    }
    // hasThread stays 0 until pthread_create succeeds, so tsc_unsubscribe joins only a thread that
    // exists.
    conn->hasThread = 0;
    conn->stop = conn->ended = 0;
    // The callbacks are copied, so the caller's struct need not outlive this call;
    // tsc_closeConnection frees the copy.
    conn->callbacks = static_cast<tsc_callbacks_t *>(malloc(sizeof(tsc_callbacks_t)));
    if (!conn->callbacks) {
        tscerrno = TSCE_NO_MEM;
        tsc_closeConnection(conn);
        return nullptr;
    }
    *conn->callbacks = *callbacks;
    // The mutex must be initialized before the thread starts, because the thread locks it at once.
    pthread_mutex_init(&conn->mutex, nullptr);
    if (pthread_create(&conn->thread, nullptr, notifyThread, conn) != 0) {
        tscerrno = TSCE_THREAD;
        pthread_mutex_destroy(&conn->mutex);
        tsc_closeConnection(conn);
        return nullptr;
    }
    conn->hasThread = 1;
    tscerrno = TSCE_OK;
    return conn;
}

void tsc_unsubscribe(tsc_conn_t *conn) {
    if (!conn) return;
    pthread_mutex_lock(&conn->mutex);
    // The join can take up to the one-second wait in notifyThread. The mutex is destroyed only
    // after the thread has ended.
    conn->stop = 1;
    pthread_mutex_unlock(&conn->mutex);
    if (conn->hasThread) pthread_join(conn->thread, nullptr);
    pthread_mutex_destroy(&conn->mutex);
    tsc_closeConnection(conn);
}

int tsc_subscriptionStatus(tsc_conn_t *conn) {
    // A null connection or a running thread gives 0. Once the thread has ended, for any reason
    // including a stop, the result is -1.
    if (!conn) return 0;
    pthread_mutex_lock(&conn->mutex);
    int ended = conn->ended;
    pthread_mutex_unlock(&conn->mutex);
    return ended ? -1 : 0;
}
