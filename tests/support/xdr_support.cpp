/*
 * Converts between hex fixture text and byte vectors. hexBytes reads pairs of hex digits into
 * bytes, skipping blanks and '|', and throws on any other character. toHex prints each byte as two
 * lowercase digits, with single spaces between them.
 */
#include "tests/support/xdr_support.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

Bytes hexBytes(const std::string &hex) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : hex) {
        if (isspace(static_cast<unsigned char>(c)) || c == '|') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument(hex);
        value = value * 16 +
                (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    if (nibbles) throw std::invalid_argument(hex);
    return out;
}

std::string toHex(const Bytes &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        // Four bytes hold the longest piece, " ff", plus its terminator.
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        out += buf;
    }
    return out;
}
