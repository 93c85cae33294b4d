// Framing of kernel messages (a 28-byte header and an XDR body) and the
// primitive codings every record coder stands on.
#pragma once

#include <arpa/inet.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/net/xdr_mem.h"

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

// Memory streams are coded in place (base/net/xdr_mem.h): words and strings
// are written or read at the stream's cursor, not through the stream's
// function table one word at a time. Any other stream takes the ordinary
// path; the bytes are the same.
namespace zor_xdr_detail {
using xdr_mem::getWord;
using xdr_mem::inPlace;
using xdr_mem::putWord;
using xdr_mem::take;
}  // namespace zor_xdr_detail

// xdr_int and xdr_u_int, in place on memory streams.
inline bool_t zor_xdr_int(XDR *xdrs, int *value) {
    return xdr_mem::codeInt(xdrs, value);
}
inline bool_t zor_xdr_u_int(XDR *xdrs, u_int *value) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    char *p = zor_xdr_detail::take(xdrs, 4);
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
    if (xdrs->x_op == XDR_FREE) return TRUE;
    char *p = zor_xdr_detail::take(xdrs, 8);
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

// A string: its length, then its bytes padded to a word; null encodes as "".
// Decoding allocates (malloc) and terminates what it reads. Inline, so that
// coding a record's strings on a memory stream costs no call per string.
namespace zor_xdr_detail {
bool_t string2Stream(XDR *xdrs, char **sp);
}
inline bool_t xdr_string2(XDR *xdrs, char **sp) {
    if (xdrs->x_op == XDR_ENCODE) {
        const char *s = *sp ? *sp : "";
        if (xdr_mem::putString(xdrs, s, strlen(s))) return TRUE;
    } else if (xdrs->x_op == XDR_DECODE) {
        int rc = xdr_mem::getString(xdrs, sp, ~0u);
        if (rc == 0) *sp = nullptr;
        if (rc >= 0) return rc;
    } else {
        free(*sp);
        *sp = nullptr;
        return TRUE;
    }
    return zor_xdr_detail::string2Stream(xdrs, sp);
}
bool_t xdr_zor_int64(XDR *xdrs, int64_t *value);
bool_t xdr_zor_longlong(XDR *xdrs, long long *value);
bool_t xdr_zor_uint64(XDR *xdrs, uint64_t *value);
bool_t xdr_zor_lendata(XDR *xdrs, zor_lendata_t *block, zor_msghdr *header);
int xdrlen_zor_lendata(const zor_lendata_t *block);

// Size-estimate terms shared by every record's estimator.
inline int xdrlen_string(const char *s) {
    if (!s) return 8;
    return ((static_cast<int>(strlen(s)) + 1) & ~3) + 8;
}
constexpr int XDRLEN_INT = 4;
constexpr int XDRLEN_INT64 = 8;
constexpr int XDRLEN_SECTION = 4;

// Bytes left in a memory stream; decoders refuse counts that cannot fit
// before they allocate for them.
inline unsigned zor_xdr_remaining(const XDR *xdrs) {
    return xdrs->x_handy;
}
// 1 when `count` elements of at least `minSize` bytes each can still be read.
inline bool_t zor_xdr_countfits(const XDR *xdrs, int count, int minSize) {
    if (count < 0) return FALSE;
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    return static_cast<uint64_t>(count) * static_cast<uint64_t>(minSize < 1 ? 1 : minSize) <=
           zor_xdr_remaining(xdrs);
}

// Type-erased cores behind the typed wrappers below.
namespace zor_xdr_detail {
using Thunk = bool_t (*)(XDR *, void *record, zor_msghdr *, const void *coder, void *extra);
bool_t encodeMsg(XDR *xdrs, void *body, zor_msghdr *header, Thunk thunk, const void *coder);
bool_t section(XDR *xdrs, void *element, zor_msghdr *header, Thunk thunk, const void *coder,
               void *extra);
// A decoded element ran past its own section: releases what it holds; FALSE.
bool_t sectionOverran(void *element, zor_msghdr *header, Thunk thunk, const void *coder,
                      void *extra);
void freeRecord(void *record, zor_msghdr *header, Thunk thunk, const void *coder);

// A section in place in a memory stream, with the element's coder called
// directly: the length word is filled in or checked through the cursor. -1
// when the stream is not one for the in-place path (nothing was read).
template <class Code, class Overran>
[[gnu::always_inline]] inline int sectionInPlace(XDR *xdrs, Code code, Overran overran) {
    if (!inPlace(xdrs) || xdrs->x_handy < 4) return -1;
    char *start = static_cast<char *>(xdrs->x_private);
    if (xdrs->x_op == XDR_ENCODE) {
        take(xdrs, 4);
        if (!code()) return FALSE;
        putWord(start, static_cast<uint32_t>(static_cast<char *>(xdrs->x_private) - start));
        return TRUE;
    }
    if (xdrs->x_op != XDR_DECODE) return -1;
    take(xdrs, 4);
    uint32_t declared = getWord(start);
    // The length counts its own word; anything shorter or past the end is malformed.
    if (declared < 4 || declared > 0x7fffffffu || declared - 4 > xdrs->x_handy) return FALSE;
    if (!code()) return FALSE;
    auto used = static_cast<size_t>(static_cast<char *>(xdrs->x_private) - start);
    if (used > declared) return overran();
    return used == declared || take(xdrs, static_cast<u_int>(declared - used)) != nullptr;
}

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
inline bool_t xdr_zor_section(XDR *xdrs, T *element, zor_msghdr *header, zor_coder_t<T> coder) {
    using namespace zor_xdr_detail;
    if (xdrs->x_op == XDR_FREE) return coder(xdrs, element, header);
    const void *erased = reinterpret_cast<const void *>(coder);
    int rc = sectionInPlace(
        xdrs, [&] { return coder(xdrs, element, header); },
        [&] { return sectionOverran(element, header, call<T>, erased, nullptr); });
    if (rc >= 0) return rc;
    return section(xdrs, element, header, call<T>, erased, nullptr);
}
template <class T, class E>
inline bool_t xdr_zor_section(XDR *xdrs, T *element, zor_msghdr *header,
                              zor_coder_extra_t<T, E> coder, E *extra) {
    using namespace zor_xdr_detail;
    if (xdrs->x_op == XDR_FREE) return coder(xdrs, element, header, extra);
    const void *erased = reinterpret_cast<const void *>(coder);
    int rc = sectionInPlace(
        xdrs, [&] { return coder(xdrs, element, header, extra); },
        [&] { return sectionOverran(element, header, callExtra<T, E>, erased, extra); });
    if (rc >= 0) return rc;
    return section(xdrs, element, header, callExtra<T, E>, erased, extra);
}

// Releases what a decode allocated in `record`.
template <class T>
void xdr_freeRecord(zor_coder_t<T> coder, T *record, zor_msghdr *header) {
    zor_xdr_detail::freeRecord(record, header, zor_xdr_detail::call<T>,
                               reinterpret_cast<const void *>(coder));
}
