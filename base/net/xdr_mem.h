// Coding in place on memory streams: words and byte runs are written or read
// at the stream's cursor, not through the stream's function table one word at
// a time. Any other stream, and a memory stream whose layout is not the one
// recognised here, takes the XDR library's ordinary path; the bytes are the
// same either way.
#pragma once

#include <arpa/inet.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace xdr_mem {

struct MemOps {
    const void *aligned;
    const void *unaligned;
};
// The function tables of memory streams over aligned and unaligned buffers;
// null (never matching) when a memory stream does not keep its cursor in
// x_private and the bytes left in x_handy.
extern const MemOps memOps;

// Whether the stream is a memory stream coded in place.
inline bool inPlace(const XDR *xdrs) {
    return xdrs->x_ops == memOps.aligned || xdrs->x_ops == memOps.unaligned;
}
// `n` bytes at the cursor of a memory stream, the cursor moved past them; null
// for other streams or when fewer than `n` bytes are left.
inline char *take(XDR *xdrs, u_int n) {
    if (!inPlace(xdrs) || xdrs->x_handy < n) return nullptr;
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

// xdr_int in place on memory streams; as xdr_int, the free pass has nothing
// to release.
inline bool_t codeInt(XDR *xdrs, int *value) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    char *p = take(xdrs, 4);
    if (!p) return xdr_int(xdrs, value);
    if (xdrs->x_op == XDR_ENCODE)
        putWord(p, static_cast<uint32_t>(*value));
    else
        *value = static_cast<int>(getWord(p));
    return TRUE;
}

// A string of `len` bytes at `s` (its length word, the bytes, zero padding
// to a word) written in place: false, with nothing written, when the stream is
// not coded in place or has no room.
inline bool putString(XDR *xdrs, const char *s, size_t len) {
    size_t padded = (len + 3) & ~size_t{3};
    if (!inPlace(xdrs) || padded + 4 > xdrs->x_handy) return false;
    char *p = take(xdrs, static_cast<u_int>(padded + 4));
    putWord(p, static_cast<uint32_t>(len));
    if (padded > 0) putWord(p + padded, 0);  // the padding, before the text covers the rest
    memcpy(p + 4, s, len);
    return true;
}

// A string read in place into a new buffer (malloc, NUL-terminated) that
// *out receives; the length and its padded bytes must lie in what is left and
// the length must not exceed `maxLen`. 1 when read, 0 when refused (*out
// untouched), -1 when the stream is not coded in place or holds less than a
// word (nothing read).
inline int getString(XDR *xdrs, char **out, u_int maxLen) {
    if (!inPlace(xdrs) || xdrs->x_handy < 4) return -1;
    const char *p = static_cast<const char *>(xdrs->x_private);
    uint32_t len = getWord(p);
    if (len > maxLen || len > xdrs->x_handy - 4 || ((len + 3) & ~3u) > xdrs->x_handy - 4) return 0;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!buf) return 0;
    memcpy(buf, p + 4, len);
    buf[len] = '\0';
    take(xdrs, 4 + ((len + 3) & ~3u));
    *out = buf;
    return 1;
}

}  // namespace xdr_mem
