/*
 * Pattern lists are cut to 2047 characters and split into blank-separated words, and each word and
 * the address are classified into a family together with the fields to compare: IPv6 texts are
 * expanded so that "::" becomes zero fields, and mapped texts keep only their IPv4 part. Matching
 * walks the fields of word and address side by side through compareAddrValues. Validation counts a
 * word's fields against its family's limit and checks each one with validateAddrField_.
 * Classification lower-cases its text in place, so every caller hands it a writable copy and never
 * the caller's own string.
 */
#include "base/net/addr_range.h"

#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/qm_log.h"

namespace {

// Pattern and address texts are worked on in buffers of this size.
constexpr size_t kTextBuf = 2048;
constexpr const char *kMappedPrefix = "::ffff:";
constexpr size_t kMappedLen = 7;

// At most kTextBuf - 1 = 2047 characters are kept; every pattern and address text goes through
// this cut.
std::string workingCopy(std::string_view text) {
    return std::string(text.substr(0, kTextBuf - 1));
}

// Decimal digits for IPv4 fields, hexadecimal digits for any other kind.
bool isKindDigit(char c, int kind) {
    return kind == ADDR_KIND_IPV4 ? isdigit(static_cast<unsigned char>(c))
                                  : isxdigit(static_cast<unsigned char>(c));
}

int kindMax(int kind) {
    return kind == ADDR_KIND_IPV4 ? 255 : 0xffff;
}

// Value of a run of digits of the kind; -1 when it is empty or holds anything else. Large values
// stop growing just above any field maximum, so they compare as too big without overflowing.
long long digitsValue(std::string_view s, int kind) {
    // Example for IPv6: "1aF" gives 1, then 1*16 + 10 = 26, then 26*16 + 15 = 431. For IPv4, "1a"
    // gives -1 at the 'a'.
    if (s.empty()) return -1;
    const int base = kind == ADDR_KIND_IPV4 ? 10 : 16;
    long long v = 0;
    for (char c : s) {
        if (!isKindDigit(c, kind)) return -1;
        const int d = isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        v = v * base + d;
        // The cap of 0x100000000 lies above both field maxima (255 and 0xffff), so "99999999999"
        // still reads as too large, and multiplying the capped value by 16 stays far inside a long
        // long.
        if (v > 0x100000000LL) v = 0x100000000LL;
    }
    return v;
}

// Fields of a text split at sep, empty fields kept.
std::vector<std::string_view> splitFields(std::string_view text, char sep) {
    // With '.', "1..2" gives "1", "" and "2", and an empty text gives one empty field, so there is
    // always at least one field.
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Any whitespace separates words, and runs of it give no empty words. A blank or empty list gives
// none, and a word crossing the 2047-character cut is shortened.
std::vector<std::string> blankWords(const char *list) {
    std::vector<std::string> words;
    std::string text = workingCopy(list);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A text's family and the part of it that carries the fields (an IPv6 text expanded, the IPv4
// part of a mapped text); kind 0 when it is of no family.
struct Classified {
    int kind = 0;
    std::string fields;
};

Classified classify(std::string text) {
    if (isIPv4RangeText_(text.data())) return {ADDR_KIND_IPV4, text.c_str()};
    // The expanded text is copied into the result at once, so the next call's overwrite of
    // expandIPv6Text_'s static buffer does no harm.
    if (isIPv6RangeText_(text.c_str())) return {ADDR_KIND_IPV6, expandIPv6Text_(text.c_str())};
    if (isMappedRangeText_(text.data())) return {ADDR_KIND_IPV4, text.c_str() + kMappedLen};
    return {};
}

bool wordMatches(const Classified &word, const Classified &addr) {
    const char sep = addr.kind == ADDR_KIND_IPV4 ? '.' : ':';
    std::vector<std::string_view> w = splitFields(word.fields, sep);
    std::vector<std::string_view> a = splitFields(addr.fields, sep);
    for (size_t i = 0; i < w.size() && i < a.size(); i++) {
        if (!compareAddrValues(std::string(w[i]).c_str(), std::string(a[i]).c_str(), addr.kind))
            return false;
    }
    return true;
}

// Field count of an IPv6 word and whether it is well formed as to its "::": at most one, and at
// most 7 fields when it stands after the start.
bool ipv6FieldLimit(const std::string &word, size_t *limit) {
    // ":::" counts as two "::" (found at 0 and again at 1) and fails. "fe80::1" has its gap after
    // the start and may hold at most 7 written fields, while "::1" or a word without a gap may
    // hold 8.
    size_t first = word.find("::");
    if (first != std::string::npos && word.find("::", first + 1) != std::string::npos) return false;
    *limit = first != std::string::npos && first > 0 ? 7 : 8;
    return true;
}

// A word of neither family keeps the IPv6 defaults: one field, checked as hexadecimal, so "*" or
// "10-20" pass as bare words. The classifiers lower-case their argument, so they work on a copy
// and messages show the word as it was written.
bool validWord(const std::string &original) {
    std::string word = original;
    int kind = ADDR_KIND_IPV6;
    char sep = ':';
    size_t limit = 1;
    std::string_view part = word;
    if (isIPv4RangeText_(word.data())) {
        kind = ADDR_KIND_IPV4, sep = '.', limit = 4;
    } else if (isIPv6RangeText_(word.c_str())) {
        if (!ipv6FieldLimit(word, &limit)) return false;
    } else if (isMappedRangeText_(word.data())) {
        kind = ADDR_KIND_IPV4, sep = '.', limit = 4;
        part.remove_prefix(kMappedLen);
    }
    // The empty fields around "::" are skipped only when the word has one. Anywhere else an empty
    // field, as in "10..1", reaches validateAddrField_ and fails, because an empty side reads as
    // -1.
    const bool hasGap = kind == ADDR_KIND_IPV6 && word.find("::") != std::string::npos;
    size_t count = 0;
    for (std::string_view field : splitFields(part, sep)) {
        if (field.empty() && hasGap) continue;  // the sides of "::"
        if (++count > limit) {
            qm_log(LOG_ERR, "%s: too many fields in address range <%s>", "validateAddrRange",
                   original.c_str());
            return false;
        }
        if (!validateAddrField_(std::string(field).c_str(), kind)) return false;
    }
    // A word that is only "::" yields three empty fields, all of them skipped, and fails on a
    // count of 0.
    return count > 0;
}

}  // namespace

// The mapped test lower-cases the text as a side effect. A null text gives 0.
int isIPv4RangeText_(char *text) {
    return text && strchr(text, '.') && !isMappedRangeText_(text) ? 1 : 0;
}

int isIPv6RangeText_(const char *text) {
    return text && strchr(text, ':') && !strchr(text, '.') ? 1 : 0;
}

// The whole text is lower-cased before the prefix test, so "::FFFF:" is recognised. The rest must
// itself pass the IPv4 test.
int isMappedRangeText_(char *text) {
    if (!text) return 0;
    for (char *p = text; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return strncmp(text, kMappedPrefix, kMappedLen) == 0 && isIPv4RangeText_(text + kMappedLen) ? 1
                                                                                                : 0;
}

// Only the first "::" is replaced. fieldsOf counts a side's fields as one more than its colons,
// and "0:" is added for each field missing from 8. "::1" gives "0:0:0:0:0:0:0:1". "fe80::" gives
// "fe80:" plus seven "0:", and dropping the trailing colon leaves "fe80:0:0:0:0:0:0:0". A text
// without "::" comes back unchanged.
char *expandIPv6Text_(const char *text) {
    static char expanded[kTextBuf];
    std::string in = workingCopy(text ? text : "");
    size_t gap = in.find("::");
    std::string out;
    if (gap == std::string::npos) {
        out = in;
    } else {
        std::string before = in.substr(0, gap), after = in.substr(gap + 2);
        auto fieldsOf = [](const std::string &s) -> size_t {
            return s.empty() ? 0 : 1 + std::count(s.begin(), s.end(), ':');
        };
        const size_t present = fieldsOf(before) + fieldsOf(after);
        out = before;
        if (!before.empty()) out += ':';
        for (size_t n = present; n < 8; n++) out += "0:";
        if (after.empty() && !out.empty() && out.back() == ':') out.pop_back();
        out += after;
    }
    snprintf(expanded, sizeof expanded, "%s", out.c_str());
    return expanded;
}

// Without a dash, both sides are the whole field. A side starting with '*' stands for 0 as the low
// side and 0x7fffffffffff as the high side, so "*" matches any value, and an empty low side counts
// as 0. Example for IPv4: "10-20" with "15" gives 1, with "21" gives 0, and an address field that
// is not decimal gives 0.
int compareAddrValues(const char *rangeField, const char *addrField, int kind) {
    if ((kind != ADDR_KIND_IPV4 && kind != ADDR_KIND_IPV6) || !rangeField || !addrField) return 0;
    const long long value = digitsValue(addrField, kind);
    if (value < 0) return 0;
    std::string_view range = rangeField;
    size_t dash = range.find('-');
    std::string_view lowSide = dash == std::string_view::npos ? range : range.substr(0, dash);
    std::string_view highSide = dash == std::string_view::npos ? range : range.substr(dash + 1);
    auto side = [kind](std::string_view s, long long star) -> long long {
        if (!s.empty() && s[0] == '*') return star;
        return s.empty() ? 0 : digitsValue(s, kind);
    };
    const long long low = side(lowSide, 0), high = side(highSide, 0x7fffffffffffLL);
    if (low < 0 || high < 0) return 0;
    return low <= value && value <= high ? 1 : 0;
}

// Only the first dash splits the field, so "1-2-3" has the high side "2-3", which is not digits
// and fails. An empty low side means 0, and an empty or "*" high side means the maximum, so "-"
// covers the whole range. For IPv4, "10-300" fails because 300 > 255, and "200-100" fails because
// its high side is below its low side.
int validateAddrField_(const char *field, int kind) {
    if ((kind != ADDR_KIND_IPV4 && kind != ADDR_KIND_IPV6) || !field) return 0;
    const long long max = kindMax(kind);
    // A side: "*" alone, or digits of the kind within the maximum; -1 when malformed.
    auto side = [kind, max](std::string_view s, long long star) -> long long {
        if (s == "*") return star;
        long long v = digitsValue(s, kind);
        return v > max ? -1 : v;
    };
    std::string_view text = field;
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) return side(text, 0) >= 0 ? 1 : 0;
    std::string_view lowSide = text.substr(0, dash), highSide = text.substr(dash + 1);
    const long long low = lowSide.empty() ? 0 : side(lowSide, 0);
    const long long high = highSide.empty() ? max : side(highSide, max);
    return low >= 0 && high >= 0 && high >= low ? 1 : 0;
}

// An empty or blank list has no words and passes. Words are checked in order, and the first bad
// one ends the check.
int validateAddrRange(const char *rangeList) {
    if (!rangeList) return 1;
    for (const std::string &word : blankWords(rangeList)) {
        if (!validWord(word)) {
            qm_log(LOG_ERR, "%s: invalid address range <%s>\n", "validateAddrRange", word.c_str());
            return 0;
        }
    }
    return 1;
}

int addrInRangeList_(const char *rangeList, const char *addr) {
    // A null list matches before the address is looked at, so even a null address matches it.
    if (!rangeList) return 1;
    if (!addr || !*addr) return 0;
    const Classified address = classify(workingCopy(addr));
    // An address of no family, such as a plain host name, matches nothing.
    if (!address.kind) return 0;
    for (const std::string &text : blankWords(rangeList)) {
        Classified word = classify(text);
        if (!word.kind) {
            // A bare field: the address's family when it reads as decimal, or as nothing.
            const bool decimal = validateAddrField_(text.c_str(), ADDR_KIND_IPV4);
            const bool hex = validateAddrField_(text.c_str(), ADDR_KIND_IPV6);
            word = {decimal || !hex ? address.kind : ADDR_KIND_IPV6, text};
        }
        if (word.kind == address.kind && wordMatches(word, address)) return 1;
    }
    return 0;
}

// The first word that qualifies ends the walk. "10.*.*.* fe80::*" gives 1 for both families, while
// "::ffff:10.*.*.*" gives 1 only for AF_INET. A bare word such as "*" counts for both. Any other
// family value, or an empty list, gives 0.
int rangeListHasFamily_(const char *rangeList, int family) {
    if (!rangeList) return 0;
    for (std::string word : blankWords(rangeList)) {
        const bool ipv4 = isIPv4RangeText_(word.data());
        const bool ipv6 = !ipv4 && isIPv6RangeText_(word.c_str());
        const bool mapped = !ipv4 && !ipv6 && isMappedRangeText_(word.data());
        if (family == AF_INET && !ipv6) return 1;
        if (family == AF_INET6 && (ipv6 || (!ipv4 && !mapped))) return 1;
    }
    return 0;
}
