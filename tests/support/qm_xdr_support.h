// Helpers for tests of the base library's coders: a header of a given version, and encode,
// decode and free passes over memory streams.
#pragma once

#include <functional>

#include "base/net/qm_header.h"
#include "tests/support/xdr_support.h"

inline qmHeader headerOf(int version) {
    qmHeader h{};
    h.version = static_cast<uint8_t>(version);
    return h;
}

using QmCode = std::function<bool_t(XDR *)>;

// While set, encodeWith and decodeWith give their memory streams a copy of the
// stream's function table: the coders then take the XDR library's word-by-word
// path instead of coding in place.
inline bool &qmWordByWord() {
    static bool on = false;
    return on;
}
inline void qmStreamPath(XDR *x, XDR::xdr_ops *copy) {
    if (qmWordByWord()) useWordByWord(x, copy);
}

// The bytes the code writes; empty when it fails.
inline Bytes encodeWith(const QmCode &code, u_int capacity = 1 << 16) {
    Bytes buf(capacity);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), capacity, XDR_ENCODE);
    XDR::xdr_ops ops;
    qmStreamPath(&x, &ops);
    bool ok = code(&x);
    u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) return {};
    buf.resize(n);
    return buf;
}

// Runs the code over the bytes in decode mode; consumed receives how far it read.
inline bool decodeWith(Bytes bytes, const QmCode &code, u_int *consumed = nullptr) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(bytes.data()), bytes.size(), XDR_DECODE);
    XDR::xdr_ops ops;
    qmStreamPath(&x, &ops);
    bool ok = code(&x);
    if (consumed) *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok;
}

inline void freeWith(const QmCode &code) {
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    code(&x);
    xdr_destroy(&x);
}
