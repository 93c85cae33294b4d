// Framing of kernel messages (a 28-byte header and an XDR body) and the
// primitive codings every record coder stands on.
#pragma once

#include <arpa/inet.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>

// Seven XDR ints on the wire, in this order.
struct zor_msghdr {
    int32_t version;
    int32_t opcode;
    int32_t length;  // body bytes after the header
    int32_t seqno;
    int32_t status;  // kernel error number in replies
    int32_t reserved0;
    int32_t reserved1;
};
static_assert(sizeof(zor_msghdr) == 28, "the header is 28 bytes in memory and on the wire");

enum {
    ZOR_PROTOCOL_VERSION = 5,
    ZOR_MSGHDR_SIZE = 28,
};

// Counted bytes: security tokens and wrapped messages. The count stands twice on the wire.
struct zor_lendata_t {
    int32_t count;
    char *data;
};

// A record coder encodes, decodes (allocating what it reads) or frees,
// following the stream's operation; 1 for success, 0 for failure.
template <class T>
using zor_coder_t = bool_t (*)(XDR *, T *, zor_msghdr *);
template <class T, class E>
using zor_coder_extra_t = bool_t (*)(XDR *, T *, zor_msghdr *, E *);

zor_msghdr *zor_initheader(zor_msghdr *header);
bool_t xdr_header(XDR *xdrs, zor_msghdr *header);

// Memory streams are coded in place: words and strings are written or read
// at the stream's cursor, not through the stream's function table one word at
// a time. Any other stream, and a memory stream whose layout this library does
// not recognise, takes the ordinary path; the bytes are the same.
namespace zor_xdr_detail {
struct MemOps {
    const void *aligned;
    const void *unaligned;
};
// The function tables of memory streams over aligned and unaligned buffers;
// null (never matching) when the in-place path is off.
extern const MemOps memOps;

// `n` bytes at the cursor of a memory stream, the cursor moved past them; null
// for other streams or when fewer than `n` bytes are left.
inline char *take(XDR *xdrs, u_int n) {
    if ((xdrs->x_ops != memOps.aligned && xdrs->x_ops != memOps.unaligned) || xdrs->x_handy < n)
        return nullptr;
    char *p = static_cast<char *>(xdrs->x_private);
    xdrs->x_private = p + n;
    xdrs->x_handy -= n;
    return p;
}
inline void putWord(char *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}
inline uint32_t getWord(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}
// A word in place when the stream allows it; null when the caller takes the
// ordinary path.
inline char *wordAt(XDR *xdrs) {
    return xdrs->x_op == XDR_FREE ? nullptr : take(xdrs, 4);
}
}  // namespace zor_xdr_detail

// xdr_int and xdr_u_int, in place on memory streams.
inline bool_t zor_xdr_int(XDR *xdrs, int *value) {
    char *p = zor_xdr_detail::wordAt(xdrs);
    if (!p) return xdr_int(xdrs, value);
    if (xdrs->x_op == XDR_ENCODE)
        zor_xdr_detail::putWord(p, static_cast<uint32_t>(*value));
    else
        *value = static_cast<int>(zor_xdr_detail::getWord(p));
    return TRUE;
}
inline bool_t zor_xdr_u_int(XDR *xdrs, u_int *value) {
    char *p = zor_xdr_detail::wordAt(xdrs);
    if (!p) return xdr_u_int(xdrs, value);
    if (xdrs->x_op == XDR_ENCODE)
        zor_xdr_detail::putWord(p, *value);
    else
        *value = zor_xdr_detail::getWord(p);
    return TRUE;
}

// xdr_double in place on memory streams: the IEEE bits, most significant
// word first.
inline bool_t zor_xdr_double(XDR *xdrs, double *value) {
    char *p = xdrs->x_op == XDR_FREE ? nullptr : zor_xdr_detail::take(xdrs, 8);
    if (!p) return xdr_double(xdrs, value);
    uint64_t bits;
    if (xdrs->x_op == XDR_ENCODE) {
        memcpy(&bits, value, 8);
        zor_xdr_detail::putWord(p, static_cast<uint32_t>(bits >> 32));
        zor_xdr_detail::putWord(p + 4, static_cast<uint32_t>(bits));
    } else {
        bits = static_cast<uint64_t>(zor_xdr_detail::getWord(p)) << 32 |
               zor_xdr_detail::getWord(p + 4);
        memcpy(value, &bits, 8);
    }
    return TRUE;
}

bool_t xdr_string2(XDR *xdrs, char **sp);
bool_t xdr_zor_int64(XDR *xdrs, int64_t *value);
bool_t xdr_zor_longlong(XDR *xdrs, long long *value);
bool_t xdr_zor_uint64(XDR *xdrs, uint64_t *value);
bool_t xdr_zor_lendata(XDR *xdrs, zor_lendata_t *block, zor_msghdr *header);
int xdrlen_zor_lendata(const zor_lendata_t *block);

// Size-estimate terms shared by every record's estimator.
int xdrlen_string(const char *s);
constexpr int XDRLEN_INT = 4;
constexpr int XDRLEN_INT64 = 8;
constexpr int XDRLEN_SECTION = 4;

// Bytes left in a memory stream; decoders refuse counts that cannot fit
// before they allocate for them.
unsigned zor_xdr_remaining(const XDR *xdrs);
// 1 when `count` elements of at least `minSize` bytes each can still be read.
bool_t zor_xdr_countfits(const XDR *xdrs, int count, int minSize);

// Type-erased cores behind the typed wrappers below.
namespace zor_xdr_detail {
using Thunk = bool_t (*)(XDR *, void *record, zor_msghdr *, const void *coder, void *extra);
bool_t encodeMsg(XDR *xdrs, void *body, zor_msghdr *header, Thunk thunk, const void *coder);
bool_t section(XDR *xdrs, void *element, zor_msghdr *header, Thunk thunk, const void *coder,
               void *extra);
void freeRecord(void *record, zor_msghdr *header, Thunk thunk, const void *coder);

template <class T>
bool_t call(XDR *xdrs, void *record, zor_msghdr *header, const void *coder, void *) {
    return reinterpret_cast<zor_coder_t<T>>(const_cast<void *>(coder))(
        xdrs, static_cast<T *>(record), header);
}
template <class T, class E>
bool_t callExtra(XDR *xdrs, void *record, zor_msghdr *header, const void *coder, void *extra) {
    return reinterpret_cast<zor_coder_extra_t<T, E>>(const_cast<void *>(coder))(
        xdrs, static_cast<T *>(record), header, static_cast<E *>(extra));
}
}  // namespace zor_xdr_detail

// Encodes header and body (body may be null) into a memory stream; the header
// gets version 5 and the body's length. 1 for success.
template <class T>
bool_t xdr_encodeMsg(XDR *xdrs, T *body, zor_msghdr *header, zor_coder_t<T> coder) {
    return zor_xdr_detail::encodeMsg(xdrs, body, header, zor_xdr_detail::call<T>,
                                     reinterpret_cast<const void *>(coder));
}
bool_t xdr_encodeMsg(XDR *xdrs, std::nullptr_t, zor_msghdr *header);

// Codes one element inside a length-prefixed section, so a decoder that knows
// fewer trailing fields resumes after the section.
template <class T>
bool_t xdr_zor_section(XDR *xdrs, T *element, zor_msghdr *header, zor_coder_t<T> coder) {
    return zor_xdr_detail::section(xdrs, element, header, zor_xdr_detail::call<T>,
                                   reinterpret_cast<const void *>(coder), nullptr);
}
template <class T, class E>
bool_t xdr_zor_section(XDR *xdrs, T *element, zor_msghdr *header, zor_coder_extra_t<T, E> coder,
                       E *extra) {
    return zor_xdr_detail::section(xdrs, element, header, zor_xdr_detail::callExtra<T, E>,
                                   reinterpret_cast<const void *>(coder), extra);
}

// Releases what a decode allocated in `record`.
template <class T>
void xdr_freeRecord(zor_coder_t<T> coder, T *record, zor_msghdr *header) {
    zor_xdr_detail::freeRecord(record, header, zor_xdr_detail::call<T>,
                               reinterpret_cast<const void *>(coder));
}
