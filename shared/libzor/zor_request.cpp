// The common request of the client library's calls: encode one body behind a
// header, exchange it through callzorkd, turn the reply status into zor_errno
// and decode the reply body.
#include <cstdlib>
#include <cstring>

#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"

// Builds the header and body in one zeroed buffer. The body is encoded first, starting at offset
// ZOR_MSGHDR_SIZE, and the header goes in last at offset 0, because only then is the encoded body
// length known. bodySize only bounds the body coder: a body that encodes larger fails as ZORE_XDR.
// *len is the header plus the bytes actually encoded, so it can be less than ZOR_MSGHDR_SIZE +
// bodySize. The caller frees the result.
char *zor_encoderequest(int opcode, int bodySize, const ZorCoderFn &body, int *len) {
    if (bodySize < 0 || bodySize > ZOR_CLIENT_MAXBODY) {
        zor_errno = ZORE_XDR;
        return nullptr;
    }
    int size = ZOR_MSGHDR_SIZE + bodySize;
    auto *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (!buf) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    // A null body coder leaves the position at the header's end, so header.length comes out as 0.
    bool ok = xdr_setpos(&xdrs, ZOR_MSGHDR_SIZE) && (!body || body(&xdrs, &header));
    if (ok) {
        header.length = static_cast<int>(xdr_getpos(&xdrs)) - ZOR_MSGHDR_SIZE;
        ok = xdr_setpos(&xdrs, 0) && xdr_header(&xdrs, &header);
    }
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        zor_errno = ZORE_XDR;
        return nullptr;
    }
    *len = ZOR_MSGHDR_SIZE + header.length;
    return buf;
}

// When kind.failure is nonzero it replaces whatever zor_errno callzorkd left. Argument and
// encoding errors keep their own codes.
int zor_exchange(zorConn *conn, const ZorRequestKind &kind, int bodySize, const ZorCoderFn &body,
                 zor_msghdr *reply, char **replyBody) {
    *replyBody = nullptr;
    if (!conn) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    int len = 0;
    // A request without a body coder reserves no body space, whatever bodySize says.
    char *msg = zor_encoderequest(kind.opcode, body ? bodySize : 0, body, &len);
    if (!msg) return -1;
    int n = callzorkd(conn, msg, len, reply, replyBody, kind.reply);
    free(msg);
    if (n < 0) {
        if (kind.failure) zor_errno = kind.failure;
        return -1;
    }
    return n;
}

// A nonzero reply status becomes zor_errno unchanged. The n reply bytes are decoded only when a
// decoder is given. From here on, the reply body is freed on every path, and zor_errno is set to
// ZORE_OK only on full success.
int zor_request(zorConn *conn, const ZorRequestKind &kind, int bodySize, const ZorCoderFn &body,
                const ZorCoderFn &decode) {
    zor_msghdr reply;
    char *replyBody = nullptr;
    int n = zor_exchange(conn, kind, bodySize, body, &reply, &replyBody);
    if (n < 0) return -1;
    if (reply.status != 0) {
        free(replyBody);
        zor_errno = reply.status;
        return -1;
    }
    if (decode) {
        XDR xdrs;
        xdrmem_create(&xdrs, replyBody, static_cast<u_int>(n), XDR_DECODE);
        bool ok = decode(&xdrs, &reply);
        xdr_destroy(&xdrs);
        if (!ok) {
            free(replyBody);
            zor_errno = ZORE_XDR;
            return -1;
        }
    }
    free(replyBody);
    zor_errno = ZORE_OK;
    return 0;
}

// Blocks from zor_allocblock come from malloc, so zor_free or free releases them.
void *zor_allocblock(size_t size) {
    return malloc(size);
}

void zor_free(void *block) {
    free(block);
}
