/*
 * Copies untrusted text with control bytes written as four-character escapes; escapeLogMessage_
 * escapes all but a closing newline, which it appends after the escaped body.
 */
#include "base/core/escape.h"

#include <cstring>

namespace {

// Bytes from 0x80 up pass unchanged, so multi-byte text survives.
bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Escapes the first len bytes of text into out (size bytes, size above 0); the length written.
size_t escapeInto(const char *text, size_t len, char *out, size_t size) {
    static const char digits[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t need = isControl(c) ? 4 : 1;
        // One byte is always kept for the NUL, and an escape is written whole or not at all: with
        // size 5, "a\x01" copies only "a", since 1 + 4 >= 5.
        if (n + need >= size) break;
        if (need == 1) {
            out[n++] = text[i];
            continue;
        }
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = digits[c >> 4];
        out[n++] = digits[c & 15];
    }
    out[n] = '\0';
    return n;
}

}  // namespace

char *escapeControls_(const char *text, char *out, size_t size) {
    if (!out || size == 0) return out;
    if (!text) text = "";
    escapeInto(text, strlen(text), out, size);
    return out;
}

char *escapeLogMessage_(const char *text, char *out, size_t size) {
    if (!out || size == 0) return out;
    if (!text) text = "";
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n' || size < 2) return escapeControls_(text, out, size);
    // One byte is held back so that the newline fits even when the body is cut.
    size_t n = escapeInto(text, len - 1, out, size - 1);
    out[n] = '\n';
    out[n + 1] = '\0';
    return out;
}
