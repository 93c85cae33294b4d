/*
 * Wraps four kernel requests (asking for an allocation, giving one back, releasing hosts of one,
 * and locating registered clients) as one request and its reply each on a kernel connection. Each
 * public call checks its arguments, then hands its body, coder and size estimate to exchange,
 * which encodes the message into a buffer, sends it through callzorkd and turns a non-zero reply
 * status into zor_errno. Calls that expect data pass the reply body to decodeReply and move the
 * wanted field out to the caller.
 */
#include "tavsc/proto/tsc_kernel.h"

#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/rt/zor_error.h"

namespace {

// Adapts xdr_string2 to the coder shape exchange expects; the header is ignored, so a bare string
// can serve as a request body.
bool_t xdr_text(XDR *xdrs, char **text, zor_msghdr *) {
    return xdr_string2(xdrs, text);
}

// Sends `body` (none when null) as request `opcode` and waits for `expected`.
// 0 with the reply body (the caller frees it; null when it has none), else
// -1 with the kernel's error in zor_errno.
template <class T>
int exchange(zorConn *conn, int opcode, T *body, zor_coder_t<T> coder, int estimate, int expected,
             zor_msghdr *reply, char **replyBody) {
    *replyBody = nullptr;
    // The buffer holds the header plus the estimator's bound; a body larger than the estimate runs
    // out of room in the fixed memory stream and fails the encode.
    int size = ZOR_MSGHDR_SIZE + estimate;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!buf) {
        zor_errno = 2;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, body, &header, coder);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        zor_errno = 3;
        return -1;
    }
    // Only the header size plus the header.length left by the encode is sent, not the whole
    // buffer.
    int n = callzorkd(conn, buf, ZOR_MSGHDR_SIZE + header.length, reply, replyBody, expected);
    free(buf);
    // A transport failure returns here without setting zor_errno.
    if (n < 0) return -1;
    // A non-zero status is the kernel's refusal: the body is freed and nulled so the caller never
    // sees it, and the status becomes zor_errno.
    if (reply->status != 0) {
        free(*replyBody);
        *replyBody = nullptr;
        zor_errno = reply->status;
        return -1;
    }
    return 0;
}

// Decodes a reply body into `record`; false (zor_errno 3) when it does not.
template <class T>
bool decodeReply(char *body, zor_msghdr *reply, T *record, zor_coder_t<T> coder) {
    XDR xdrs;
    // A null body decodes from an empty stream, so it succeeds only when the coder needs no bytes.
    xdrmem_create(&xdrs, body, static_cast<u_int>(body ? reply->length : 0), XDR_DECODE);
    bool ok = coder(&xdrs, record, reply);
    xdr_destroy(&xdrs);
    if (!ok) zor_errno = 3;
    return ok;
}

}  // namespace

int tsc_kernelAllocReq(zorConn *conn, zor_allocreq_t *req, char **allocId) {
    if (!conn || !req || !allocId) {
        zor_errno = 1;
        return -1;
    }
    *allocId = nullptr;
    zor_msghdr reply;
    char *body = nullptr;
    if (exchange(conn, ZOR_ALLOC_REQ, req, xdr_zor_allocreq, xdrlen_zor_allocreq(req),
                 ZOR_ALLOC_REQ_ACK, &reply, &body) < 0)
        return -1;
    zor_allocreply_t granted{};
    bool ok = decodeReply(body, &reply, &granted, xdr_allocreply);
    free(body);
    if (!ok) return -1;
    *allocId = granted.allocId;
    // The id is moved to the caller and nulled here, so freeing the rest of the record leaves it
    // alive.
    granted.allocId = nullptr;
    xdr_freeRecord(xdr_allocreply, &granted, nullptr);
    return 0;
}

int tsc_kernelAllocFree(zorConn *conn, char **allocId) {
    if (!conn || !allocId || !*allocId) {
        zor_errno = 1;
        return -1;
    }
    zor_msghdr reply;
    char *body = nullptr;
    // The caller's string pointer is the body itself; it is neither freed nor cleared here, even
    // on success.
    int rc = exchange(conn, ZOR_ALLOC_FREE, allocId, xdr_text, xdrlen_string(*allocId),
                      ZOR_ALLOC_FREE_ACK, &reply, &body);
    free(body);
    return rc;
}

int tsc_kernelReleaseReq(zorConn *conn, zor_releasereq_t *req) {
    if (!conn || !req) {
        zor_errno = 1;
        return -1;
    }
    // A release with no allocation id is refused before any traffic.
    if (!req->allocId) {
        zor_errno = 23;
        return -1;
    }
    zor_msghdr reply;
    char *body = nullptr;
    int rc = exchange(conn, ZOR_RELEASE_REQ, req, xdr_zor_releasereq, xdrlen_zor_releasereq(req),
                      ZOR_RELEASE_REQ_REPLY, &reply, &body);
    free(body);
    return rc;
}

int tsc_kernelLocate(zorConn *conn, const char *name, zor_clientinfo_t **clients) {
    if (!conn || !clients) {
        zor_errno = 1;
        return -1;
    }
    *clients = nullptr;
    // A null name is sent as an empty string; the cast only suits the coder's signature, since
    // encoding does not write through it.
    char *text = const_cast<char *>(name ? name : "");
    zor_msghdr reply;
    char *body = nullptr;
    if (exchange(conn, ZOR_CLIENT_LOCATE, &text, xdr_text, xdrlen_string(text),
                 ZOR_CLIENT_LOCATE_REPLY, &reply, &body) < 0)
        return -1;
    zor_client_info_reply_t list{};
    bool ok = decodeReply(body, &reply, &list, xdr_zor_client_info_reply);
    free(body);
    if (!ok) return -1;
    *clients = list.clients;
    return list.count;
}
