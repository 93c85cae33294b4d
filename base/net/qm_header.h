// The base message header of the load-information daemon's protocol: the record, its wire form
// (16 bytes, or 24 with a check word under strict checking), and the calls that frame a whole
// message through a caller's read or write function.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <type_traits>

struct qmHeader {
    int16_t reqCode;      // request code, or reply code (1 is success)
    uint16_t seqNo;       // request sequence number; a reply carries its request's
    uint8_t version;      // the sender's protocol version
    uint8_t reserved8;    // 0
    uint16_t reserved16;  // 0
    uint32_t length;      // bytes after the header
    uint32_t flags;       // request flags
    uint32_t extra;       // on the wire only under strict checking
    uint32_t check;       // on the wire only under strict checking
};

// The version every header this library writes carries.
inline constexpr int QM_HEADER_VERSION = 24;
inline constexpr int QM_HEADER_SIZE_NORMAL = 16;
inline constexpr int QM_HEADER_SIZE_STRICT = 24;

// encodeQmMsg_ option: keep the length the caller set in the header.
inline constexpr int QM_MSG_KEEP_LENGTH = 0x1;

// Zeroes seqNo, reserved8, reserved16, length and flags and sets version 24; reqCode is left.
void initQmHeader_(qmHeader *header);

// Strict checking (QMT_STRICT_CHECKING, else QMT_SECURE_COMM, equal to "y" in either case) is
// decided at the first call of either and kept for the process.
int qmStrictChecking_();
int qmHeaderSize_();

void packQmHeader_(const qmHeader *header, uint32_t *w0, uint32_t *w1, uint32_t *w2, uint32_t *w3);
uint32_t qmHeaderCheck_(const qmHeader *header);
void setQmHeaderCheck_(qmHeader *header);
// 1 when the header's check word matches its fields.
int checkQmHeader_(const qmHeader *header);

// Codes the header in the stream's mode; encoding sets version 24 (and the check word).
bool_t xdr_qmHeader(XDR *xdrs, qmHeader *header);
// Copies the encoded header (qmHeaderSize_() bytes) to dest; 1, or 0 with qmerrno 1.
int encodeQmHeader_(char *dest, qmHeader *header);

// A read or write function moves count bytes and returns how many it moved (b_read_fix,
// b_write_fix, the channel calls).
using qmReadFunc_t = int (*)(int fd, char *buffer, int count);
using qmWriteFunc_t = int (*)(int fd, const char *buffer, int count);

// Coders of records: (stream, record, header), in the stream's mode; 1 or 0.
template <class T>
using qmXdrCoder_t = bool_t (*)(XDR *, T *, qmHeader *);
// Coders that take no header, such as xdr_int or xdr_pidInfo.
template <class T>
using qmXdrPlainCoder_t = bool_t (*)(XDR *, T *);
template <class T, class E>
using qmXdrExtraCoder_t = bool_t (*)(XDR *, T *, qmHeader *, E *);

struct qmtAuth;

namespace qm_xdr_detail {
using AnyFn = void (*)();
using Thunk = bool_t (*)(XDR *, void *record, qmHeader *, AnyFn coder, void *extra);
template <class T>
bool_t call(XDR *xdrs, void *record, qmHeader *header, AnyFn coder, void *) {
    return reinterpret_cast<qmXdrCoder_t<T>>(coder)(xdrs, static_cast<T *>(record), header);
}
template <class T>
bool_t callPlain(XDR *xdrs, void *record, qmHeader *, AnyFn coder, void *) {
    return reinterpret_cast<qmXdrPlainCoder_t<T>>(coder)(xdrs, static_cast<T *>(record));
}
template <class T, class E>
bool_t callExtra(XDR *xdrs, void *record, qmHeader *header, AnyFn coder, void *extra) {
    return reinterpret_cast<qmXdrExtraCoder_t<T, E>>(coder)(xdrs, static_cast<T *>(record), header,
                                                            static_cast<E *>(extra));
}
// A record with its coder, type-erased so the framing code is written once.
struct Body {
    void *record = nullptr;
    Thunk thunk = nullptr;
    AnyFn coder = nullptr;
    void *extra = nullptr;
    bool_t run(XDR *xdrs, qmHeader *header) const {
        return thunk(xdrs, record, header, coder, extra);
    }
};
template <class T>
Body body(T *record, qmXdrCoder_t<T> coder) {
    return {record, call<T>, reinterpret_cast<AnyFn>(coder), nullptr};
}

bool_t encodeMsg(XDR *xdrs, const Body *body, qmHeader *header, int options, qmtAuth *auth);
int readDecodeBody(int fd, char *buffer, qmHeader *header, qmReadFunc_t readFn, XDR *xdrs,
                   const Body *body, qmtAuth *auth);
int writeMsg(int fd, char *buffer, int size, qmHeader *header, const Body *body,
             qmWriteFunc_t writeFn, int options);
void freeRecord(const Body &body, qmHeader *header);
}  // namespace qm_xdr_detail

// Encodes a whole message into the memory stream (positioned at the message start): room for
// the header, the authentication block and the body (each may be null), then the header with
// the body's length (kept as the caller set it under QM_MSG_KEEP_LENGTH). The stream is left
// after the message. 1 or 0.
template <class T>
bool_t encodeQmMsg_(XDR *xdrs, std::type_identity_t<T> *body, qmHeader *header,
                    qmXdrCoder_t<T> coder, int options, qmtAuth *auth) {
    qm_xdr_detail::Body b = qm_xdr_detail::body<T>(body, coder);
    return qm_xdr_detail::encodeMsg(xdrs, body && coder ? &b : nullptr, header, options, auth);
}
inline bool_t encodeQmMsg_(XDR *xdrs, qmHeader *header, int options, qmtAuth *auth) {
    return qm_xdr_detail::encodeMsg(xdrs, nullptr, header, options, auth);
}

// Reads qmHeaderSize_() bytes into buffer and decodes them with xdrs (a stream over buffer).
// 0; -1 with qmerrno 1 when the header does not decode; -2 with qmerrno 2 on a short read.
int readDecodeHdr_(int fd, char *buffer, qmReadFunc_t readFn, XDR *xdrs, qmHeader *header);

// Reads the header's length of bytes into buffer, then decodes the authentication block (when
// given) and the body from the start of xdrs, a memory stream over buffer. A length beyond the
// stream's buffer is refused before anything is read. 0; -2 with qmerrno 2 on a short read; -1
// with qmerrno 1 when the length does not fit or a decode fails.
template <class T>
int readDecodeQmBody_(int fd, char *buffer, qmHeader *header, qmReadFunc_t readFn, XDR *xdrs,
                      std::type_identity_t<T> *body, qmXdrCoder_t<T> coder, qmtAuth *auth) {
    qm_xdr_detail::Body b = qm_xdr_detail::body<T>(body, coder);
    return qm_xdr_detail::readDecodeBody(fd, buffer, header, readFn, xdrs,
                                         body && coder ? &b : nullptr, auth);
}

// Encodes the message into buffer (size bytes, no authentication block) and writes it.
// 0; -1 with qmerrno 1 when encoding fails; -2 with qmerrno 2 on a short write.
template <class T>
int writeQmMsg_(int fd, char *buffer, int size, qmHeader *header, std::type_identity_t<T> *body,
                qmWriteFunc_t writeFn, qmXdrCoder_t<T> coder, int options) {
    qm_xdr_detail::Body b = qm_xdr_detail::body<T>(body, coder);
    return qm_xdr_detail::writeMsg(fd, buffer, size, header, body && coder ? &b : nullptr, writeFn,
                                   options);
}

// Sets length 0 and writes the header alone. 0; -1 with qmerrno 1; -2 with qmerrno 2.
int writeQmHeader_(int fd, qmHeader *header, qmWriteFunc_t writeFn);

// Runs the coder over the record in free mode, releasing what decoding allocated.
template <class T>
void xdrFreeRecord_(qmXdrCoder_t<T> coder, T *record, qmHeader *header) {
    qm_xdr_detail::freeRecord(qm_xdr_detail::body<T>(record, coder), header);
}
template <class T>
void xdrFreeRecord_(qmXdrPlainCoder_t<T> coder, T *record, qmHeader *) {
    qm_xdr_detail::freeRecord({record, qm_xdr_detail::callPlain<T>,
                               reinterpret_cast<qm_xdr_detail::AnyFn>(coder), nullptr},
                              nullptr);
}

// Bytes left to decode in a memory stream; UINT32_MAX for other streams, whose size is not
// known. Decoders refuse counts and lengths that cannot fit before they allocate.
uint32_t qmXdrLeft_(const XDR *xdrs);
