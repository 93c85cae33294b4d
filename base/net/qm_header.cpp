/*
 * Frames base-protocol messages over XDR. Strict checking is decided once per process and fixes
 * the header at 16 or 24 bytes for every later call. The header's fields are packed into four
 * 32-bit words, and a check word is derived from them. To write a message, the code reserves the
 * header's room, codes the authentication block and the body, then returns to write the header
 * with the measured length. Reading takes two calls: readDecodeHdr_ for the header, then
 * readDecodeBody for the length the header carries.
 */
#include "base/net/qm_header.h"

#include <strings.h>
#include <syslog.h>

#include <climits>
#include <cstring>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/log_classes.h"
#include "base/net/qm_xdr.h"
#include "base/net/xdr_mem.h"

namespace {

using namespace qm_net_log;

int strictChecking = -1;  // -1 until decided

// QMT_STRICT_CHECKING wins whenever it is set, even to a value other than "y"; QMT_SECURE_COMM is
// consulted only when it is unset. The answer is cached, so later changes to either parameter have
// no effect, and both peers must agree because it changes the header size.
void decideStrictChecking() {
    if (strictChecking >= 0) return;
    const char *value = genParams_[QMT_STRICT_CHECKING].value;
    if (!value) value = genParams_[QMT_SECURE_COMM].value;
    strictChecking = value && strcasecmp(value, "y") == 0 ? 1 : 0;
    if (logclass & LC_COMM)
        qm_log(LOG_DEBUG, "%s",
               strictChecking ? "QMT uses strict checking" : "QMT uses normal communication");
}

// A memory stream over a private buffer that is destroyed on every path.
struct MemStream {
    XDR xdrs;
    MemStream(char *buffer, u_int size, xdr_op op) { xdrmem_create(&xdrs, buffer, size, op); }
    ~MemStream() { xdr_destroy(&xdrs); }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
};

}  // namespace

// x_handy is the count of bytes the in-place memory stream still holds; other streams report
// UINT32_MAX, so size checks never refuse on them.
uint32_t qmXdrLeft_(const XDR *xdrs) {
    if (!xdr_mem::inPlace(xdrs)) return UINT32_MAX;
    return xdrs->x_handy;
}

void initQmHeader_(qmHeader *header) {
    if (!header) return;
    header->seqNo = 0;
    header->reserved8 = 0;
    header->reserved16 = 0;
    header->length = 0;
    header->flags = 0;
    header->version = QM_HEADER_VERSION;
}

int qmStrictChecking_() {
    decideStrictChecking();
    return strictChecking;
}

int qmHeaderSize_() {
    return qmStrictChecking_() ? QM_HEADER_SIZE_STRICT : QM_HEADER_SIZE_NORMAL;
}

// Example: reqCode -1 and seqNo 5 give w0 0xFFFF0005, the cast to uint16_t keeping the sign out of
// the low half; version 24 with zero reserved fields gives w1 0x18000000.
void packQmHeader_(const qmHeader *h, uint32_t *w0, uint32_t *w1, uint32_t *w2, uint32_t *w3) {
    *w0 = static_cast<uint32_t>(static_cast<uint16_t>(h->reqCode)) << 16 | h->seqNo;
    *w1 = static_cast<uint32_t>(h->version) << 24 | static_cast<uint32_t>(h->reserved8) << 16 |
          h->reserved16;
    *w2 = h->length;
    *w3 = h->flags;
}

uint32_t qmHeaderCheck_(const qmHeader *header) {
    uint32_t w0, w1, w2, w3;
    // Example: w0 0x00010002, w2 16, extra 0, w1 0x18000000 and w3 0 give 0x00010012 | 0x18000000
    // = 0x18010012.
    packQmHeader_(header, &w0, &w1, &w2, &w3);
    // OR between the halves, as every peer computes it.
    return (w2 ^ w0 ^ header->extra) | (w3 ^ w1);
}

void setQmHeaderCheck_(qmHeader *header) {
    header->check = qmHeaderCheck_(header);
}

int checkQmHeader_(const qmHeader *header) {
    return header->check == qmHeaderCheck_(header) ? 1 : 0;
}

bool_t xdr_qmHeader(XDR *xdrs, qmHeader *header) {
    uint32_t w[4] = {0, 0, 0, 0};
    // Encoding forces the current version before packing, so the check word covers the version
    // actually sent.
    if (xdrs->x_op == XDR_ENCODE) {
        header->version = QM_HEADER_VERSION;
        packQmHeader_(header, &w[0], &w[1], &w[2], &w[3]);
    }
    for (uint32_t &word : w)
        if (!xdr_u_int(xdrs, &word)) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!qmStrictChecking_()) return TRUE;
        setQmHeaderCheck_(header);
        // extra goes out as the caller left it and is part of the check, so the receiver
        // recomputes the same value from the decoded fields.
        return xdr_u_int(xdrs, &header->extra) && xdr_u_int(xdrs, &header->check);
    }
    // The top half of w0 is read back as int16_t, so 0xFFFF returns as reqCode -1.
    header->reqCode = static_cast<int16_t>(w[0] >> 16);
    header->seqNo = static_cast<uint16_t>(w[0]);
    header->version = static_cast<uint8_t>(w[1] >> 24);
    header->reserved8 = static_cast<uint8_t>(w[1] >> 16);
    header->reserved16 = static_cast<uint16_t>(w[1]);
    header->length = w[2];
    header->flags = w[3];
    if (logclass & LC_XDRVERSION)
        qm_log(LOG_DEBUG, "XDR Version of the operation(%d) is %d", header->reqCode,
               header->version);
    if (!qmStrictChecking_()) return TRUE;
    if (!xdr_u_int(xdrs, &header->extra) || !xdr_u_int(xdrs, &header->check)) return FALSE;
    return checkQmHeader_(header);
}

int encodeQmHeader_(char *dest, qmHeader *header) {
    // Sized for the strict form so either header size fits; only qmHeaderSize_() bytes are copied
    // out.
    char buffer[QM_HEADER_SIZE_STRICT];
    MemStream s(buffer, sizeof buffer, XDR_ENCODE);
    if (!xdr_qmHeader(&s.xdrs, header)) {
        qmerrno = QME_XDR;
        return 0;
    }
    memcpy(dest, buffer, qmHeaderSize_());
    return 1;
}

int readDecodeHdr_(int fd, char *buffer, qmReadFunc_t readFn, XDR *xdrs, qmHeader *header) {
    int size = qmHeaderSize_();
    int cc = readFn(fd, buffer, size);
    // A failing readFn returns -1, which is also reported as a short read (-2).
    if (cc != size) {
        if (logclass & LC_COMM) qm_log(LOG_DEBUG2, "%s: read only %d bytes", "readDecodeHdr_", cc);
        qmerrno = QME_MSG_SYS;
        return -2;
    }
    if (!xdr_qmHeader(xdrs, header)) {
        qmerrno = QME_XDR;
        return -1;
    }
    return 0;
}

int writeQmHeader_(int fd, qmHeader *header, qmWriteFunc_t writeFn) {
    char buffer[QM_HEADER_SIZE_STRICT];
    // The header goes out with no body, so its length must say 0 whatever the caller left there.
    header->length = 0;
    if (!encodeQmHeader_(buffer, header)) {
        qmerrno = QME_XDR;
        return -1;
    }
    int size = qmHeaderSize_();
    if (writeFn(fd, buffer, size) != size) {
        qmerrno = QME_MSG_SYS;
        return -2;
    }
    return 0;
}

namespace qm_xdr_detail {

bool_t encodeMsg(XDR *xdrs, const Body *body, qmHeader *header, int options, qmtAuth *auth) {
    // Example: from start 0 with a strict 24-byte header and a 40-byte body, the stream ends at 64
    // and length becomes 64 - 0 - 24 = 40; it then seeks back to 0 for the header and forward to
    // 64 again.
    u_int start = xdr_getpos(xdrs);
    u_int size = static_cast<u_int>(qmHeaderSize_());
    if (!xdr_setpos(xdrs, start + size)) return FALSE;
    // Set before the authentication and body coders run, since version-dependent coders read
    // header->version to choose what to write.
    header->version = QM_HEADER_VERSION;
    if (auth && !xdr_qmtAuth(xdrs, auth, header)) return FALSE;
    if (body && !body->run(xdrs, header)) return FALSE;
    u_int end = xdr_getpos(xdrs);
    if (!(options & QM_MSG_KEEP_LENGTH)) header->length = end - start - size;
    if (!xdr_setpos(xdrs, start) || !xdr_qmHeader(xdrs, header)) return FALSE;
    return xdr_setpos(xdrs, end);
}

int readDecodeBody(int fd, char *buffer, qmHeader *header, qmReadFunc_t readFn, XDR *xdrs,
                   const Body *body, qmtAuth *auth) {
    // The buffer behind the stream bounds what may be read into it.
    uint32_t left = qmXdrLeft_(xdrs);
    // For an in-place memory stream, position plus bytes left is the buffer's size: position 0
    // with 4096 left refuses a length of 5000 before any read. INT_MAX bounds it because readFn
    // takes an int.
    uint64_t capacity = left == UINT32_MAX ? UINT64_MAX : uint64_t{xdr_getpos(xdrs)} + left;
    if (header->length > capacity || header->length > INT_MAX) {
        qmerrno = QME_XDR;
        return -1;
    }
    int length = static_cast<int>(header->length);
    if (length > 0 && readFn(fd, buffer, length) != length) {
        qmerrno = QME_MSG_SYS;
        return -2;
    }
    // The body was read to the buffer's start, so decoding restarts at position 0, the
    // authentication block first.
    if (!xdr_setpos(xdrs, 0) || (auth && !xdr_qmtAuth(xdrs, auth, header)) ||
        (body && !body->run(xdrs, header))) {
        qmerrno = QME_XDR;
        return -1;
    }
    return 0;
}

int writeMsg(int fd, char *buffer, int size, qmHeader *header, const Body *body,
             qmWriteFunc_t writeFn, int options) {
    if (size < 0) {
        qmerrno = QME_XDR;
        return -1;
    }
    int length;
    {
        // The stream is scoped so it is destroyed before the bytes go out; its final position,
        // header plus body, is the length written.
        MemStream s(buffer, static_cast<u_int>(size), XDR_ENCODE);
        if (!encodeMsg(&s.xdrs, body, header, options, nullptr)) {
            qmerrno = QME_XDR;
            return -1;
        }
        length = static_cast<int>(xdr_getpos(&s.xdrs));
    }
    if (writeFn(fd, buffer, length) != length) {
        qmerrno = QME_MSG_SYS;
        return -2;
    }
    return 0;
}

void freeRecord(const Body &body, qmHeader *header) {
    // A free-mode stream needs no buffer; the coders only release what decoding allocated, and
    // their result is ignored.
    MemStream s(nullptr, 0, XDR_FREE);
    body.run(&s.xdrs, header);
}

}  // namespace qm_xdr_detail
