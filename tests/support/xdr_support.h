// Helpers for coder tests: encode to bytes, decode from bytes, hex fixtures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/libxdr/zor_xdr.h"

using Bytes = std::vector<uint8_t>;

// "00 00 00 05 ab" -> bytes; blanks, newlines and '|' separators are ignored.
Bytes hexBytes(const std::string &hex);
std::string toHex(const Bytes &bytes);

// Encodes `value` with `coder` as a bare body (no header); empty on failure.
template <class T>
Bytes encodeBody(zor_coder_t<T> coder, T *value, int capacity = 1 << 20, int version = 5) {
    Bytes buf(capacity);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), capacity, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.version = version;
    bool ok = coder(&xdrs, value, &header);
    u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) return {};
    buf.resize(len);
    return buf;
}

// The same as a byte string, as request bodies are built.
template <class T>
std::string encodeText(zor_coder_t<T> coder, T *value) {
    Bytes b = encodeBody(coder, value);
    return {b.begin(), b.end()};
}

// Decodes `bytes` into `value` with `coder`; on success, `consumed` is the
// number of bytes the coder read.
template <class T>
bool decodeBody(zor_coder_t<T> coder, const Bytes &bytes, T *value, int version = 5,
                unsigned *consumed = nullptr) {
    Bytes copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.version = version;
    bool ok = coder(&xdrs, value, &header);
    if (consumed) *consumed = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

// Encodes a whole message (header and body) into a buffer of exactly the
// estimate plus the header, as senders do.
template <class T>
Bytes encodeMessage(zor_coder_t<T> coder, T *body, int opcode, int estimate) {
    Bytes buf(ZOR_MSGHDR_SIZE + estimate);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, body, &header, coder);
    xdr_destroy(&xdrs);
    if (!ok) return {};
    buf.resize(ZOR_MSGHDR_SIZE + header.length);
    return buf;
}

// Encodes a whole message through a stdio stream: the XDR library's own
// word-by-word path, where memory streams are coded in place. Empty on failure.
template <class T>
Bytes encodeMessageViaFile(zor_coder_t<T> coder, T *body, int opcode) {
    FILE *f = tmpfile();
    if (!f) return {};
    XDR xdrs;
    xdrstdio_create(&xdrs, f, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, body, &header, coder);
    xdr_destroy(&xdrs);
    Bytes out(ok ? ZOR_MSGHDR_SIZE + header.length : 0);
    rewind(f);
    ok = ok && fread(out.data(), 1, out.size(), f) == out.size();
    fclose(f);
    return ok ? out : Bytes{};
}

// Decodes a whole message from a buffer at an odd address (memory streams over
// unaligned buffers have their own function table) and encodes the record
// back into one; empty when either fails.
template <class T>
Bytes reencodeUnaligned(zor_coder_t<T> coder, const Bytes &msg, int estimate) {
    // The output buffer holds junk, so that padding left unwritten shows.
    std::vector<char> in(msg.size() + 1), out(ZOR_MSGHDR_SIZE + estimate + 1, '\xa5');
    std::copy(msg.begin(), msg.end(), in.begin() + 1);
    XDR xdrs;
    xdrmem_create(&xdrs, in.data() + 1, static_cast<u_int>(msg.size()), XDR_DECODE);
    zor_msghdr header;
    T record{};
    bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, &record, &header);
    xdr_destroy(&xdrs);
    if (!ok) return {};
    xdrmem_create(&xdrs, out.data() + 1, static_cast<u_int>(out.size() - 1), XDR_ENCODE);
    ok = xdr_encodeMsg(&xdrs, &record, &header, coder);
    xdr_destroy(&xdrs);
    xdr_freeRecord(coder, &record, nullptr);
    if (!ok) return {};
    return Bytes(out.begin() + 1, out.begin() + 1 + ZOR_MSGHDR_SIZE + header.length);
}

// Encodes a decoded record into a buffer of exactly its estimate plus the
// header and aborts when it does not fit: the decoders' fuzz harness uses
// this to catch estimators that fall short of what a decoder accepts.
template <class T>
void mustFitEstimate(T *record, zor_coder_t<T> coder, int estimate, const char *what) {
    if (encodeMessage(coder, record, 0, estimate).empty()) {
        fprintf(stderr, "%s: decoded record does not encode within its estimate %d\n", what,
                estimate);
        abort();
    }
}
