// Texts for tests, built by appending. gcc 12's optimiser warns (-Wrestrict, a
// false positive inside std::string) on "literal" + std::string temporaries,
// so tests write cat("h", i) instead of "h" + std::to_string(i).
#pragma once

#include <string>
#include <type_traits>

namespace text_detail {
inline void put(std::string &s, const std::string &p) { s += p; }
inline void put(std::string &s, const char *p) { s += p; }
inline void put(std::string &s, char c) { s += c; }
template <class N>
    requires std::is_arithmetic_v<N>
void put(std::string &s, N n) {
    s += std::to_string(n);
}
}  // namespace text_detail

template <class... Parts>
std::string cat(const Parts &...parts) {
    std::string s;
    (text_detail::put(s, parts), ...);
    return s;
}
