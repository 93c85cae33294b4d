// The one message encoder: scratch first, a counting pass for what does not
// fit.
#include "zorkd/frame/message.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "zorkd/frame/pools.h"

namespace {

// Most replies and notices are a few hundred bytes; a host or allocation
// dump may be megabytes and is counted instead.
constexpr u_int kScratchSize = 64 * 1024;

// A stream that writes nothing and counts what it would have written; the
// coders' in-place paths are for memory streams, so this one takes the XDR
// library's ordinary path, whose bytes are the same.
struct Count {
    unsigned long long pos = 0;
    unsigned long long end = 0;
    void advance(unsigned long long n) {
        pos += n;
        end = std::max(end, pos);
    }
};
Count *countOf(XDR *xdrs) {
    return static_cast<Count *>(xdrs->x_private);
}
bool_t countLong(XDR *xdrs, const long *) {
    countOf(xdrs)->advance(BYTES_PER_XDR_UNIT);
    return TRUE;
}
bool_t countBytes(XDR *xdrs, const char *, u_int n) {
    countOf(xdrs)->advance(n);
    return TRUE;
}
u_int countPos(XDR *xdrs) {
    return static_cast<u_int>(std::min<unsigned long long>(countOf(xdrs)->pos, UINT_MAX));
}
bool_t countSetPos(XDR *xdrs, u_int pos) {
    Count *c = countOf(xdrs);
    c->pos = pos;
    c->end = std::max(c->end, c->pos);
    return TRUE;
}
bool_t noGetLong(XDR *, long *) {
    return FALSE;
}
bool_t noGetBytes(XDR *, char *, u_int) {
    return FALSE;
}
int32_t *noInline(XDR *, u_int) {
    return nullptr;
}
void noDestroy(XDR *) {}
bool_t noControl(XDR *, int, void *) {
    return FALSE;
}
const XDR::xdr_ops countOps = {noGetLong,   countLong, noGetBytes, countBytes, countPos,
                               countSetPos, noInline,  noDestroy,  noControl};

// The bytes the message takes, or -1 when its body does not encode.
long long countMessage(zor_msghdr *header, void *body, zor_xdr_detail::Thunk thunk,
                       const void *coder) {
    Count count;
    XDR xdrs{};
    xdrs.x_op = XDR_ENCODE;
    xdrs.x_ops = &countOps;
    xdrs.x_private = &count;
    if (!zor_xdr_detail::encodeMsg(&xdrs, body, header, thunk, coder)) return -1;
    return static_cast<long long>(count.end);
}

// Codes the message into `size` bytes at `buf`; its length, or -1.
long long codeInto(char *buf, u_int size, zor_msghdr *header, void *body,
                   zor_xdr_detail::Thunk thunk, const void *coder) {
    XDR xdrs;
    xdrmem_create(&xdrs, buf, size, XDR_ENCODE);
    const bool ok = zor_xdr_detail::encodeMsg(&xdrs, body, header, thunk, coder);
    const long long len = ok ? static_cast<long long>(xdr_getpos(&xdrs)) : -1;
    xdr_destroy(&xdrs);
    return len;
}

}  // namespace

namespace zor_msg_detail {

EncodedMsg encode(zor_msghdr *header, void *body, zor_xdr_detail::Thunk thunk, const void *coder) {
    alignas(8) static thread_local char scratch[kScratchSize];
    long long len = codeInto(scratch, kScratchSize, header, body, thunk, coder);
    if (len >= 0) {
        auto *buf = static_cast<char *>(malloc(static_cast<size_t>(std::max(1LL, len))));
        if (!buf) return EncodedMsg::failed(ZORE_NO_MEM);
        memcpy(buf, scratch, static_cast<size_t>(len));
        return EncodedMsg(buf, static_cast<int>(len));
    }
    // Too large for the scratch, or a body that does not encode at all:
    // the count tells which.
    const long long need = countMessage(header, body, thunk, coder);
    if (need < 0 || need > INT_MAX) return EncodedMsg::failed(ZORE_XDR);
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(std::max(1LL, need))));
    if (!buf) return EncodedMsg::failed(ZORE_NO_MEM);
    len = codeInto(buf, static_cast<u_int>(need), header, body, thunk, coder);
    if (len < 0) {
        free(buf);
        return EncodedMsg::failed(ZORE_XDR);
    }
    return EncodedMsg(buf, static_cast<int>(len));
}

}  // namespace zor_msg_detail

bool_t codeRawBytes(XDR *xdrs, RawBytes *body, zor_msghdr *) {
    if (xdrs->x_op != XDR_ENCODE) return FALSE;
    return body->len == 0 || XDR_PUTBYTES(xdrs, const_cast<char *>(body->data), body->len);
}

EncodedMsg encodeHeader(const zor_msghdr *header) {
    auto *buf = static_cast<char *>(gcalloc(ZOR_MSGHDR_SIZE, 1));
    zor_msghdr h = *header;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    const bool ok = xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return EncodedMsg::failed(ZORE_XDR);
    }
    return EncodedMsg(buf, ZOR_MSGHDR_SIZE);
}

int enqueueMsg(channel_t *chan, EncodedMsg msg) {
    if (!msg.ok()) return -1;
    const int len = msg.size();
    char *buf = msg.release();
    if (_chanEnque_(chan, buf, len) < 0) {
        free(buf);
        return -1;
    }
    return 0;
}
