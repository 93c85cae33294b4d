/*
 * Tests address-range lists: matching address text against space-separated patterns, validating
 * lists and single fields, comparing a value with a range field, expanding "::" in IPv6 text,
 * classifying text by family, and the length cut on long input. Each test is a table checked entry
 * by entry, with the inputs printed on failure.
 */
#include "base/net/addr_range.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace {

// A pattern may be a prefix of the address, and each field may be a value, "*", a-b, -b or a-*.
// IPv4-mapped text counts as IPv4 on either side. A null list matches everything, while an empty
// list or empty address matches nothing.
TEST(AddrRange, MatchingTable) {
    struct {
        const char *list;
        const char *addr;
        int expected;
    } cases[] = {
        {"10.*.*.*", "10.1.2.3", 1},
        {"10.*.*.*", "11.1.2.3", 0},
        {"10.1", "10.1.2.3", 1},  // a prefix
        {"10.2", "10.1.2.3", 0},
        {"192.168.1.10-20", "192.168.1.15", 1},
        {"192.168.1.10-20", "192.168.1.21", 0},
        {"192.168.1.10-20", "192.168.1.10", 1},
        {"192.168.1.-20", "192.168.1.0", 1},
        {"192.168.1.*-20", "192.168.1.20", 1},
        {"192.168.1.200-*", "192.168.1.255", 1},
        {"192.168.1.200-*", "192.168.1.199", 0},
        {"fe80::*-ffff", "fe80::1", 1},
        {"fe80::*-ffff", "fe81::1", 0},
        {"FE80::1", "fe80:0:0:0:0:0:0:1", 1},
        {"::1", "::1", 1},
        {"::2", "::1", 0},
        {"fe80::*-ffff", "10.1.2.3", 0},  // an IPv4 address never matches an IPv6 pattern
        {"10.*.*.*", "fe80::1", 0},
        {"10.*.*.*", "::ffff:10.1.2.3", 1},  // mapped address counts as IPv4
        {"10.*.*.*", "::FFFF:10.1.2.3", 1},
        {"::ffff:10.*.*.*", "10.9.9.9", 1},  // mapped pattern too
        {"fe80::* 2001::*", "10.1.2.3", 0},  // all words of the other family
        {"11.*.*.* 10.1.*.*", "10.1.2.3", 1},
        {"*", "10.1.2.3", 1},  // a bare field takes the address's family
        {"10", "10.1.2.3", 1},
        {"fe80", "fe80::1", 1},  // hexadecimal only: an IPv6 field
        {"fe80", "10.1.2.3", 0},
        {"10.x.*.*", "10.1.2.3", 0},  // unreadable fields match nothing
        {"10.*.*.*", "10.a.2.3", 0},
        {"10.*.*.*", "hostname", 0},
        {"", "10.1.2.3", 0},
        {"   ", "10.1.2.3", 0},
        {nullptr, "10.1.2.3", 1},
        {nullptr, "anything", 1},
        {"*", "", 0},
        {"*", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, addrInRangeList_(c.list, c.addr))
            << (c.list ? c.list : "null") << " / " << (c.addr ? c.addr : "null");
}

// 1 means a valid list and 0 an invalid one. Empty and null lists count as valid, though an empty
// list matches no address.
TEST(AddrRange, ValidationTable) {
    struct {
        const char *list;
        int expected;
    } cases[] = {
        {"256.1.1.1", 0},
        {"1.2.3.4.5", 0},
        {"10-*-3", 0},
        {"a::b::c", 0},
        {"a:::b", 0},
        {"g::1", 0},
        {"20-10", 0},
        {"1.2.3.x", 0},
        {"1..3", 0},
        {"10.*.*.* 1.2.3.4.5", 0},
        {"1:2:3:4:5:6:7:8::", 0},
        {"::ffff:300.1.1.1", 0},
        {"1:2:3:4:5:6:7:8:9", 0},
        {"*", 1},
        {"1-*", 1},
        {"10.*.*.*", 1},
        {"fe80::*", 1},
        {"-", 1},
        {"*-5", 1},
        {"192.168.1.10-20 fe80::*-ffff", 1},
        {"::1", 1},
        {"fe80::", 1},
        {"::FFFF:10.*.*.*", 1},
        {"1:2:3:4:5:6:7:8", 1},
        {"::1:2:3:4:5:6:7:8", 1},
        {"", 1},
        {nullptr, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, validateAddrRange(c.list)) << (c.list ? c.list : "null");
}

// As the cases expect, kind 1 holds decimal fields up to 255 and kind 2 holds hexadecimal fields
// up to ffff. Kinds 0 and 3 are refused, and a bare "-" covers 0 but not 1. "10" fails a-f under
// kind 2 because it reads as 16.
TEST(AddrRange, FieldsAndExpansion) {
    struct {
        const char *range;
        const char *value;
        int kind;
        int expected;
    } compare[] = {
        {"5", "5", 1, 1},   {"5", "6", 1, 0},    {"1-9", "9", 1, 1}, {"*", "99999", 1, 1},
        {"a-f", "c", 2, 1}, {"a-f", "10", 2, 0}, {"5", "5", 3, 0},   {"5", "-5", 1, 0},
        {"x-9", "5", 1, 0}, {"-", "0", 1, 1},    {"-", "1", 1, 0},
    };
    for (const auto &c : compare)
        EXPECT_EQ(c.expected, compareAddrValues(c.range, c.value, c.kind))
            << c.range << " " << c.value << " kind " << c.kind;

    struct {
        const char *field;
        int kind;
        int expected;
    } fields[] = {
        {"255", 1, 1}, {"256", 1, 0}, {"ffff", 2, 1}, {"10000", 2, 0}, {"ff", 1, 0}, {"*", 2, 1},
        {"**", 1, 0},  {"3-1", 1, 0}, {"1-", 1, 1},   {"", 1, 0},      {"1", 0, 0},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.expected, validateAddrField_(f.field, f.kind)) << f.field << " kind " << f.kind;

    // "::" becomes as many zero groups as bring the count to eight, and text without "::" comes
    // back unchanged.
    struct {
        const char *in;
        const char *out;
    } expand[] = {
        {"fe80::1", "fe80:0:0:0:0:0:0:1"}, {"::1", "0:0:0:0:0:0:0:1"},
        {"fe80::", "fe80:0:0:0:0:0:0:0"},  {"::", "0:0:0:0:0:0:0:0"},
        {"1:2::7:8", "1:2:0:0:0:0:7:8"},   {"1:2:3:4", "1:2:3:4"},
    };
    for (const auto &e : expand) EXPECT_STREQ(e.out, expandIPv6Text_(e.in)) << e.in;
}

// isIPv4RangeText_ lower-cases its argument in place, so writable arrays are passed instead of
// literals. Mapped text is classified as neither IPv4 nor IPv6, and "*" counts for IPv6.
TEST(AddrRange, ClassificationAndFamilies) {
    char mapped[] = "::FFFF:10.1.2.3";
    EXPECT_EQ(0, isIPv4RangeText_(mapped));
    EXPECT_STREQ("::ffff:10.1.2.3", mapped);  // lower-cased in place
    EXPECT_EQ(1, isMappedRangeText_(mapped));
    EXPECT_EQ(0, isIPv6RangeText_(mapped));
    char v4[] = "10.1";
    EXPECT_EQ(1, isIPv4RangeText_(v4));
    EXPECT_EQ(1, isIPv6RangeText_("fe80::1"));

    EXPECT_EQ(1, rangeListHasFamily_("fe80::* 10.*", AF_INET));
    EXPECT_EQ(0, rangeListHasFamily_("fe80::*", AF_INET));
    EXPECT_EQ(1, rangeListHasFamily_("fe80::*", AF_INET6));
    EXPECT_EQ(0, rangeListHasFamily_("10.* ::ffff:1.*", AF_INET6));
    EXPECT_EQ(1, rangeListHasFamily_("*", AF_INET6));
}

// At most 2,047 characters are read. 2,047 leading spaces put the pattern at index 2,047, just
// past the cut, while 2,031 spaces leave all of it inside.
TEST(AddrRange, TextsAreCutAt2047Characters) {
    // A pattern whose second word starts beyond the cut is never seen.
    std::string list = std::string(2046, ' ') + " 10.*.*.*";
    EXPECT_EQ(0, addrInRangeList_(list.c_str(), "10.1.2.3"));
    list = std::string(2030, ' ') + " 10.*.*.*";
    EXPECT_EQ(1, addrInRangeList_(list.c_str(), "10.1.2.3"));
    // Over-long words and addresses are handled without overrunning anything.
    std::string longWord(5000, '1');
    EXPECT_EQ(0, addrInRangeList_(longWord.c_str(), "10.1.2.3"));
    EXPECT_EQ(0, validateAddrRange(longWord.c_str()));
    std::string longAddr = "fe80" + std::string(5000, ':');
    EXPECT_EQ(0, addrInRangeList_("fe80::*", longAddr.c_str()));
    EXPECT_NE(nullptr, expandIPv6Text_(longAddr.c_str()));
}

}  // namespace
