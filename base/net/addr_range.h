// Address-range patterns: blank-separated words, each a set of IPv4 or IPv6 addresses written
// field by field ("10.*.*.*", "192.168.1.10-20", "fe80::*-ffff", "::ffff:10.1.*.*"), and the
// calls that validate a list of them and test an address text against it.
//
// A field is "*", a value, or low-high where either side may be "*" or empty. IPv4 fields are
// decimal up to 255, IPv6 fields hexadecimal up to 0xffff. A word with fewer fields than the
// address matches on its fields only (a prefix). Texts longer than 2047 characters are cut there.
// Malformed words never fail a match, they simply match nothing; only validateAddrRange reports.
#pragma once

// Field kinds of compareAddrValues and validateAddrField_.
enum { ADDR_KIND_IPV4 = 1, ADDR_KIND_IPV6 = 2 };

// 1 when the address matches one of the patterns. A null list matches every address; an empty
// list, or a null or empty address, matches nothing.
int addrInRangeList_(const char *rangeList, const char *addr);

// 1 when the address field's value (decimal for kind 1, hexadecimal for kind 2) lies within the
// range field.
int compareAddrValues(const char *rangeField, const char *addrField, int kind);

// 1 when the field is well formed for its kind and its high side is not below its low side.
int validateAddrField_(const char *field, int kind);

// 1 when every word of the list is a well-formed pattern (a null list too); otherwise logs the
// first bad word and gives 0.
int validateAddrRange(const char *rangeList);

// Classification of a pattern or address text. isMappedRangeText_ lower-cases its text in place,
// and isIPv4RangeText_ through it.
int isIPv4RangeText_(char *text);
int isIPv6RangeText_(const char *text);
int isMappedRangeText_(char *text);

// The IPv6 text with "::" replaced by its missing zero fields ("fe80::1" gives
// "fe80:0:0:0:0:0:0:1"); static text, overwritten by the next call.
char *expandIPv6Text_(const char *text);

// AF_INET: 1 when some word is not a plain IPv6 pattern. AF_INET6: 1 when some word is a plain
// IPv6 pattern or neither IPv4 nor mapped. 0 otherwise.
int rangeListHasFamily_(const char *rangeList, int family);
