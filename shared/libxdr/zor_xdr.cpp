/*
 * Codes the kernel protocol's message header, strings, 64-bit integers and length-prefixed byte
 * blocks over Sun RPC XDR streams, and frames whole messages. encodeMsg reserves the header's
 * space, codes the body after it, then rewinds to write the header with the body's length. section
 * wraps an element in a length word, so a decoder skips trailing bytes the element did not read
 * and rejects one that ran past its length. Release runs the same coders over an XDR_FREE memory
 * stream.
 */
#include "shared/libxdr/zor_xdr.h"

#include <climits>
#include <cstdlib>
#include <cstring>

using zor_xdr_detail::putWord;
using zor_xdr_detail::take;

zor_msghdr *zor_initheader(zor_msghdr *header) {
    // Every field but version starts at 0.
    memset(header, 0, sizeof *header);
    header->version = ZOR_PROTOCOL_VERSION;
    return header;
}

bool_t xdr_header(XDR *xdrs, zor_msghdr *header) {
    // The seven words go in this fixed order in both directions; && stops at the first failing
    // word.
    return zor_xdr_int(xdrs, &header->version) && zor_xdr_int(xdrs, &header->opcode) &&
           zor_xdr_int(xdrs, &header->length) && zor_xdr_int(xdrs, &header->seqno) &&
           zor_xdr_int(xdrs, &header->status) && zor_xdr_int(xdrs, &header->reserved0) &&
           zor_xdr_int(xdrs, &header->reserved1);
}

bool_t zor_xdr_detail::string2Stream(XDR *xdrs, char **sp) {
    switch (xdrs->x_op) {
        case XDR_FREE:
            free(*sp);
            *sp = nullptr;
            return TRUE;
        case XDR_ENCODE: {
            // A null string is sent as an empty one.
            const char *s = *sp ? *sp : "";
            size_t len = strlen(s);
            // Keeps n + 3 and 4 + padded from wrapping in u_int.
            if (len > UINT_MAX - 8) return FALSE;
            u_int n = static_cast<u_int>(len);
            u_int padded = (n + 3) & ~3u;
            // When take hands out room for the length word and padded text, they are written
            // directly; otherwise the generic xdr_u_int and xdr_opaque path below codes the same
            // bytes.
            if (char *p = take(xdrs, 4 + padded)) {
                putWord(p, n);
                // Skipped for an empty string, where p + padded would be the length word. For
                // "abcde" (n 5, padded 8) the zero word covers bytes 8 to 11, the text fills 4 to
                // 8, and bytes 9 to 11 stay zero.
                if (padded > 0)
                    putWord(p + padded, 0);  // the padding, before the text covers the rest
                memcpy(p + 4, s, n);
                return TRUE;
            }
            return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, const_cast<char *>(s), n);
        }
        case XDR_DECODE: {
            *sp = nullptr;
            u_int len;
            if (!zor_xdr_u_int(xdrs, &len)) return FALSE;
            // The length is checked against the bytes left before allocating, so a corrupt length
            // cannot request a huge buffer, and the UINT_MAX bound keeps len + 3 from wrapping.
            if (len > zor_xdr_remaining(xdrs) || len > UINT_MAX - 3) return FALSE;
            // One extra byte for the terminator; text holding a zero byte reads as ending there.
            char *buf = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
            if (!buf) return FALSE;
            if (const char *p = take(xdrs, (len + 3) & ~3u)) {
                memcpy(buf, p, len);
            } else if (!xdr_opaque(xdrs, buf, len)) {
                free(buf);
                return FALSE;
            }
            buf[len] = '\0';
            *sp = buf;
            return TRUE;
        }
    }
    return FALSE;
}

bool_t xdr_zor_int64(XDR *xdrs, int64_t *value) {
    if (!xdrs || !value) return FALSE;
    // Sent low 32 bits first, then high, unlike XDR's own hyper order, so both ends must use this
    // coder; 0x100000002 goes as 2 then 1.
    u_int low = static_cast<u_int>(static_cast<uint64_t>(*value) & 0xffffffffu);
    u_int high = static_cast<u_int>(static_cast<uint64_t>(*value) >> 32);
    if (!zor_xdr_u_int(xdrs, &low) || !zor_xdr_u_int(xdrs, &high)) return FALSE;
    if (xdrs->x_op == XDR_DECODE)
        *value = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    return TRUE;
}

bool_t xdr_zor_longlong(XDR *xdrs, long long *value) {
    if (!value) return FALSE;
    // long long and int64_t are distinct types here: code through a copy.
    int64_t copy = *value;
    if (!xdr_zor_int64(xdrs, &copy)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *value = copy;
    return TRUE;
}

bool_t xdr_zor_uint64(XDR *xdrs, uint64_t *value) {
    if (!xdrs || !value) return FALSE;
    // The bits are reinterpreted, so the wire form matches the signed coder's.
    int64_t copy = static_cast<int64_t>(*value);
    if (!xdr_zor_int64(xdrs, &copy)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *value = static_cast<uint64_t>(copy);
    return TRUE;
}

bool_t xdr_zor_lendata(XDR *xdrs, zor_lendata_t *block, zor_msghdr *) {
    if (!block) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(block->data);
        block->data = nullptr;
        block->count = 0;
        return TRUE;
    }
    // A block that claims bytes it does not hold is not sent (the bytes would
    // be read through a null pointer).
    if (xdrs->x_op == XDR_ENCODE && (block->count < 0 || (block->count > 0 && !block->data)))
        return FALSE;
    if (!xdr_int(xdrs, &block->count)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        block->data = nullptr;
        // The count is checked against the bytes left before allocating.
        if (block->count < 0 || static_cast<u_int>(block->count) > zor_xdr_remaining(xdrs)) {
            block->count = 0;
            return FALSE;
        }
        // A zero-count block still gets one byte, so a decoded block never has a null data
        // pointer.
        block->data = static_cast<char *>(malloc(block->count > 0 ? block->count : 1));
        if (!block->data) {
            block->count = 0;
            return FALSE;
        }
    }
    u_int len = static_cast<u_int>(block->count);
    char *data = block->data;
    // The buffer is already allocated, so the bytes are read into it, with the decoded count as
    // the maximum.
    if (!xdr_bytes(xdrs, &data, &len, static_cast<u_int>(block->count))) {
        if (xdrs->x_op == XDR_DECODE) {
            free(block->data);
            block->data = nullptr;
            block->count = 0;
        }
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) block->count = static_cast<int32_t>(len);
    return TRUE;
}

int xdrlen_zor_lendata(const zor_lendata_t *block) {
    if (!block) return 0;
    // For count 5 this gives 16, where the exact size is 12 (length word plus 8 padded bytes); the
    // result is never below the exact size.
    return (block->count & ~3) + 12;
}

namespace zor_xdr_detail {

bool_t encodeMsg(XDR *xdrs, void *body, zor_msghdr *header, Thunk thunk, const void *coder) {
    if (!xdrs || !header) return FALSE;
    // Positions are absolute, so the message must start at stream position 0; the body is coded
    // after the header's space.
    if (!xdr_setpos(xdrs, ZOR_MSGHDR_SIZE)) return FALSE;
    header->version = ZOR_PROTOCOL_VERSION;
    // A null body gives a header-only message with length 0.
    if (body && !thunk(xdrs, body, header, coder, nullptr)) return FALSE;
    u_int end = xdr_getpos(xdrs);
    header->length = static_cast<int32_t>(end - ZOR_MSGHDR_SIZE);
    // The header is written last, once the body's length is known, then the stream returns to the
    // message's end.
    if (!xdr_setpos(xdrs, 0) || !xdr_header(xdrs, header)) return FALSE;
    return xdr_setpos(xdrs, end);
}

// The decoded element ran past its own section: the sender and we disagree on
// its form. Releases what it holds.
bool_t sectionOverran(void *element, zor_msghdr *header, Thunk thunk, const void *coder,
                      void *extra) {
    XDR freeing;
    // A memory stream in XDR_FREE mode needs no buffer; the coder only releases what the element
    // holds.
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    thunk(&freeing, element, header, coder, extra);
    xdr_destroy(&freeing);
    return FALSE;
}

// The section path of streams other than memory streams (the typed wrappers
// code memory streams in place): the length word is written by repositioning.
bool_t section(XDR *xdrs, void *element, zor_msghdr *header, Thunk thunk, const void *coder,
               void *extra) {
    if (xdrs->x_op == XDR_FREE) return thunk(xdrs, element, header, coder, extra);
    u_int start = xdr_getpos(xdrs);
    int declared = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        // Space for the length word is skipped and filled once the element's size is known.
        if (!xdr_setpos(xdrs, start + 4)) return FALSE;
    } else {
        if (!xdr_int(xdrs, &declared)) return FALSE;
        // The length counts its own word; anything shorter or past the end is malformed.
        if (declared < 4 || static_cast<u_int>(declared) - 4 > zor_xdr_remaining(xdrs))
            return FALSE;
    }
    if (!thunk(xdrs, element, header, coder, extra)) return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        u_int end = xdr_getpos(xdrs);
        // The length counts its own word: a 12-byte element gives 16.
        int length = static_cast<int>(end - start);
        return xdr_setpos(xdrs, start) && xdr_int(xdrs, &length) && xdr_setpos(xdrs, end);
    }
    if (xdr_getpos(xdrs) > start + static_cast<u_int>(declared))
        return sectionOverran(element, header, thunk, coder, extra);
    // Jumping to the declared end skips trailing bytes the element's coder did not read.
    return xdr_setpos(xdrs, start + static_cast<u_int>(declared));
}

void freeRecord(void *record, zor_msghdr *header, Thunk thunk, const void *coder) {
    XDR xdrs;
    // Runs the record's coder in free mode over a memory stream that needs no buffer.
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    thunk(&xdrs, record, header, coder, nullptr);
    xdr_destroy(&xdrs);
}

}  // namespace zor_xdr_detail

bool_t xdr_encodeMsg(XDR *xdrs, std::nullptr_t, zor_msghdr *header) {
    // A message with no body: only the header, with length 0.
    return zor_xdr_detail::encodeMsg(xdrs, nullptr, header, nullptr, nullptr);
}
