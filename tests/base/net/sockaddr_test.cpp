/*
 * Checks the address helpers: text in and out, address kinds, comparisons, ports, mapping between
 * IPv4 and mapped IPv6, the resolver wrapper, the IPv4 and IPv6 probes, and the preferred-network
 * lists with the orderings built on them. Addresses come from addr() and unixAddr(). Two pieces of
 * global state are shared: the IPv6 switch, which IPv6Switch sets and turns off again, and the
 * FakeHost record `fake`, which the injected socket, bind and resolver calls read and count. Probe
 * results are kept for the life of the process, so every test that probes runs in a child and
 * installs its fake host first.
 */
#include "base/net/sockaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

// An address of either family from its text, with a port in host order.
sockaddr_storage addr(const char *text, uint16_t port = 0) {
    // Zeroed so the scope id and the unused bytes are 0; IPv4 is tried first, and "::ffff:..."
    // text falls to the IPv6 branch because IPv4 parsing refuses it.
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    } else {
        ADD_FAILURE() << "bad test address " << text;
    }
    return ss;
}

// Only the family is set: an address of a family the helpers refuse.
sockaddr_storage unixAddr() {
    sockaddr_storage ss{};
    ss.ss_family = AF_UNIX;
    return ss;
}

// 64 bytes hold any IPv6 text; the port is left out, and "(null)" turns a failure into text the
// comparisons can report.
std::string text(const sockaddr_storage &ss) {
    char buf[64];
    const char *t = sockaddr_ntop(&ss, buf, sizeof buf, 0);
    return t ? t : "(null)";
}

// Sets the IPv6 switch for one test and turns it off again.
struct IPv6Switch {
    // The destructor always sets 0 rather than the earlier value, so tests rely on the switch
    // being off by default.
    explicit IPv6Switch(int on) { setIPv6Support_(on); }
    ~IPv6Switch() { setIPv6Support_(0); }
};

TEST(SockaddrText, NtopAppendsThePortOnlyWhenItFits) {
    struct Case {
        const char *addr;
        uint16_t port;
        int size;
        int withPort;
        const char *expect;  // null: no text
    } cases[] = {
        {"10.1.2.3", 7869, 14, 1, "10.1.2.3:7869"},
        {"10.1.2.3", 7869, 13, 1, "10.1.2.3"},
        {"10.1.2.3", 0, 46, 1, "10.1.2.3"},
        {"10.1.2.3", 7869, 46, 0, "10.1.2.3"},
        {"10.1.2.3", 7869, 46, 2, "10.1.2.3"},
        {"::1", 7869, 46, 1, "::1:7869"},
        {"fe80::1:2", 65535, 46, 1, "fe80::1:2:65535"},
        {"::ffff:10.0.0.1", 0, 46, 1, "::ffff:10.0.0.1"},
        {"10.1.2.3", 7869, 8, 1, nullptr},  // the address alone does not fit
        {"10.1.2.3", 7869, 0, 1, nullptr},
    };
    for (const auto &c : cases) {
        sockaddr_storage ss = addr(c.addr, c.port);
        char buf[64];
        // The buffer is filled with 'X' so a missing terminator shows up in the string check.
        memset(buf, 'X', sizeof buf);
        const char *got = sockaddr_ntop(&ss, buf, c.size, c.withPort);
        if (!c.expect) {
            EXPECT_EQ(nullptr, got) << c.addr << " size " << c.size;
            continue;
        }
        // On success the caller's buffer itself is returned.
        ASSERT_EQ(buf, got) << c.addr;
        EXPECT_STREQ(c.expect, got) << c.addr << " size " << c.size;
    }
    char buf[46];
    sockaddr_storage un = unixAddr();
    // AF_UNIX, a null address and a null buffer all give null.
    EXPECT_EQ(nullptr, sockaddr_ntop(&un, buf, sizeof buf, 1));
    EXPECT_EQ(nullptr, sockaddr_ntop(nullptr, buf, sizeof buf, 1));
    sockaddr_storage v4 = addr("10.0.0.1");
    EXPECT_EQ(nullptr, sockaddr_ntop(&v4, nullptr, 46, 1));
}

TEST(SockaddrText, PtonTakesStrictIPv4AndIPv6OnlyWhenSwitchedOn) {
    struct Case {
        const char *text;
        int ipv6;
        int result;
        int family;
    } cases[] = {
        {"10.1.2.3", 0, 0, AF_INET},
        {"10.1.2", 0, -1, 0},
        {"010.1.2.3", 0, -1, 0},
        {"10.1.2.3 ", 0, -1, 0},
        {"0x0a.1.2.3", 0, -1, 0},
        {"", 0, -1, 0},
        {"fe80::1", 0, -1, 0},
        {"fe80::1", 1, 0, AF_INET6},
        {"::ffff:1.2.3.4", 1, 0, AF_INET6},
        {"10.1.2.3", 1, 0, AF_INET},
        {"fe80::1::2", 1, -1, 0},
        {"host.example", 1, -1, 0},
    };
    for (const auto &c : cases) {
        IPv6Switch sw(c.ipv6);
        sockaddr_storage ss{};
        // Family and port are preset; sin_port and sin6_port share one offset, so reading 99 back
        // in either family proves pton writes only the family and the address.
        ss.ss_family = AF_UNIX;
        reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(99);
        EXPECT_EQ(c.result, sockaddr_pton(&ss, c.text)) << c.text;
        if (c.result != 0) continue;
        EXPECT_EQ(c.family, ss.ss_family) << c.text;
        EXPECT_EQ(htons(99), sockaddr_getPort(&ss)) << "the port is not written";
        // The text reads back unchanged, so these inputs are already in the form ntop writes.
        EXPECT_EQ(c.text, text(ss));
    }
    sockaddr_storage ss{};
    EXPECT_EQ(-1, sockaddr_pton(&ss, nullptr));
    EXPECT_EQ(-1, sockaddr_pton(nullptr, "10.0.0.1"));
}

TEST(SockaddrText, TextChecksAndLengths) {
    EXPECT_EQ(1, isIPv4Text_("192.168.0.1"));
    EXPECT_EQ(0, isIPv4Text_("192.168.0"));
    EXPECT_EQ(0, isIPv4Text_("::1"));
    EXPECT_EQ(1, isIPv6Text_("::1"));
    EXPECT_EQ(0, isIPv6Text_("192.168.0.1"));
    EXPECT_EQ(0, isIPv4Text_(nullptr));
    EXPECT_EQ(0, isIPv6Text_(nullptr));

    sockaddr_storage v4 = addr("10.0.0.1"), v6 = addr("::1"), un = unixAddr();
    // The sizes of sockaddr_in and sockaddr_in6; other families and null give -1.
    EXPECT_EQ(16, sockaddr_len(&v4));
    EXPECT_EQ(28, sockaddr_len(&v6));
    EXPECT_EQ(-1, sockaddr_len(&un));
    EXPECT_EQ(-1, sockaddr_len(nullptr));
}

TEST(SockaddrTypes, LoopbackAndAny) {
    struct Case {
        const char *addr;
        int type;
        int expect;
    } cases[] = {
        {"0.0.0.0", 2, 1},          {"::", 2, 1},  {"127.0.0.1", 1, 1},
        {"127.0.0.2", 1, 0},        {"::1", 1, 1}, {"::ffff:127.0.0.1", 1, 1},
        {"::ffff:127.0.0.2", 1, 0}, {"::2", 1, 0}, {"10.0.0.1", 2, 0},
        {"0.0.0.0", 1, 0},          {"::1", 2, 0}, {"127.0.0.1", 3, 0},
    };
    for (const auto &c : cases) {
        sockaddr_storage ss = addr(c.addr);
        EXPECT_EQ(c.expect, sockaddr_isAddrType(&ss, c.type)) << c.addr << " type " << c.type;
    }
    sockaddr_storage un = unixAddr();
    EXPECT_EQ(0, sockaddr_isAddrType(&un, 1));
    EXPECT_EQ(0, sockaddr_isAddrType(nullptr, 1));
}

TEST(SockaddrTypes, SetWritesTheFamilysAddressAndKeepsThePort) {
    struct Case {
        const char *from;
        int type;
        const char *expect;
    } cases[] = {{"10.1.2.3", 1, "127.0.0.1"},
                 {"10.1.2.3", 2, "0.0.0.0"},
                 {"fe80::7", 1, "::1"},
                 {"fe80::7", 2, "::"}};
    // The family's loopback or any address is written in place and the port 7869 is kept.
    for (const auto &c : cases) {
        sockaddr_storage ss = addr(c.from, 7869);
        ASSERT_EQ(0, sockaddr_setAddrType(&ss, c.type));
        EXPECT_EQ(c.expect, text(ss));
        EXPECT_EQ(htons(7869), sockaddr_getPort(&ss));
    }
    sockaddr_storage v4 = addr("10.1.2.3"), un = unixAddr();
    EXPECT_EQ(-1, sockaddr_setAddrType(&v4, 3));
    EXPECT_EQ(-1, sockaddr_setAddrType(&un, 1));
    EXPECT_EQ(-1, sockaddr_setAddrType(nullptr, 1));
}

TEST(SockaddrCompare, PlainAndMapped) {
    struct Case {
        const char *a;
        const char *b;
        int plain;  // 0, -1, or 2 for "the bytes differ" (any nonzero result)
        int mapped;
    } cases[] = {
        {"::ffff:10.0.0.1", "10.0.0.1", -1, 0},
        {"10.0.0.1", "::ffff:10.0.0.1", -1, 0},
        {"::ffff:10.0.0.2", "10.0.0.1", -1, 2},
        {"10.0.0.1", "10.0.0.1", 0, 0},
        {"10.0.0.1", "10.0.0.2", 2, 2},
        {"::1", "::1", 0, 0},
        {"::1", "::2", 2, 2},
        {"::1", "127.0.0.1", -1, -1},        // not a mapped address
        {"::10.0.0.1", "10.0.0.1", -1, -1},  // compatible form is not mapped
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 0, 0},
    };
    // 2 means any nonzero result, since the sign of a byte difference is not pinned down.
    auto check = [](int want, int got) { return want == 2 ? got != 0 : want == got; };
    for (const auto &c : cases) {
        // Ports 1 and 2 differ on purpose: equal results show ports are ignored.
        sockaddr_storage a = addr(c.a, 1), b = addr(c.b, 2);  // ports are ignored
        // The plain compare gives -1 when the families differ. The mapped compare also matches
        // ::ffff:a.b.c.d against a.b.c.d, but not the ::a.b.c.d form or ::1 against 127.0.0.1.
        EXPECT_TRUE(check(c.plain, sockaddr_cmpAddr(&a, &b))) << c.a << " vs " << c.b;
        EXPECT_TRUE(check(c.mapped, sockaddr_cmpAddrMapped(&a, &b))) << c.a << " vs " << c.b;
    }
    sockaddr_storage v4 = addr("10.0.0.1"), un = unixAddr();
    EXPECT_EQ(-1, sockaddr_cmpAddr(&v4, nullptr));
    EXPECT_EQ(-1, sockaddr_cmpAddr(nullptr, &v4));
    // AF_UNIX gives -1 even when both arguments are the same address.
    EXPECT_EQ(-1, sockaddr_cmpAddr(&un, &un));
    EXPECT_EQ(-1, sockaddr_cmpAddrMapped(&un, &un));
    EXPECT_EQ(-1, sockaddr_cmpAddrMapped(nullptr, &v4));
}

TEST(SockaddrPorts, StoredAsGivenInNetworkOrder) {
    sockaddr_storage v4 = addr("10.0.0.1"), v6 = addr("::1"), un = unixAddr();
    // The port is stored as given, so callers pass network order. 0x12345 keeps its low 16 bits,
    // 0x2345, while -1 is refused.
    for (sockaddr_storage *ss : {&v4, &v6}) {
        ASSERT_EQ(0, sockaddr_setPort(ss, htons(7869)));
        EXPECT_EQ(htons(7869), sockaddr_getPort(ss));
        ASSERT_EQ(0, sockaddr_setPort(ss, 0x12345));
        EXPECT_EQ(0x2345, sockaddr_getPort(ss)) << "only the low 16 bits are kept";
        EXPECT_EQ(-1, sockaddr_setPort(ss, -1));
    }
    EXPECT_EQ(-1, sockaddr_setPort(&un, 1));
    EXPECT_EQ(-1, sockaddr_setPort(nullptr, 1));
    EXPECT_EQ(-1, sockaddr_getPort(&un));
    EXPECT_EQ(-1, sockaddr_getPort(nullptr));

    sockaddr_storage a = addr("10.0.0.1", 80), b = addr("10.0.0.2", 80), c = addr("10.0.0.1", 81);
    sockaddr_storage d = addr("::1", 80);
    // 0 for the same port whatever the addresses, 1 for different ports, -1 across families or for
    // unsupported ones.
    EXPECT_EQ(0, sockaddr_cmpPort(&a, &b));
    EXPECT_EQ(1, sockaddr_cmpPort(&a, &c));
    EXPECT_EQ(-1, sockaddr_cmpPort(&a, &d));
    EXPECT_EQ(-1, sockaddr_cmpPort(&un, &un));
    EXPECT_EQ(-1, sockaddr_cmpPort(&a, nullptr));
}

TEST(SockaddrMapping, BetweenIPv4AndMappedIPv6) {
    sockaddr_storage v6 = addr("::ffff:10.1.2.3", 7869);
    sockaddr_storage *v4 = sockaddr_mappedToIPv4(&v6);
    ASSERT_NE(nullptr, v4);
    EXPECT_EQ(AF_INET, v4->ss_family);
    EXPECT_EQ("10.1.2.3", text(*v4));
    EXPECT_EQ(htons(7869), sockaddr_getPort(v4));

    sockaddr_storage back = *v4;
    sockaddr_storage *mapped = sockaddr_ipv4ToMapped(&back);
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ("::ffff:10.1.2.3", text(*mapped));
    EXPECT_EQ(htons(7869), sockaddr_getPort(mapped));
    EXPECT_EQ(0, sockaddr_cmpAddr(mapped, &v6));

    // Each direction refuses an address of the other family, and null gives null.
    EXPECT_EQ(nullptr, sockaddr_mappedToIPv4(&back));
    EXPECT_EQ(nullptr, sockaddr_ipv4ToMapped(&v6));
    EXPECT_EQ(nullptr, sockaddr_mappedToIPv4(nullptr));
}

TEST(SockaddrResolve, GetaddrinfoExtForcesIPv4WhileSwitchIsOff) {
    addrinfo *res = nullptr;
    // The numeric port is written into the result in network order; AF_UNSPEC yields an IPv4
    // answer here.
    ASSERT_EQ(0, getaddrinfoExt_("127.0.0.1", 7869, AI_NUMERICHOST, AF_UNSPEC, SOCK_STREAM, &res));
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(htons(7869), reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port);
    EXPECT_EQ(SOCK_STREAM, res->ai_socktype);
    freeAddrinfo_(res);

    res = nullptr;
    // Port -1 leaves the port 0.
    ASSERT_EQ(0, getaddrinfoExt_("127.0.0.1", -1, AI_NUMERICHOST, AF_INET, SOCK_STREAM, &res));
    EXPECT_EQ(0, reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port);
    freeAddrinfo_(res);

    res = nullptr;
    // IPv6 is refused while the switch is off and accepted inside the scope that turns it on.
    EXPECT_NE(0, getaddrinfoExt_("::1", 1, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res));
    {
        IPv6Switch sw(1);
        res = nullptr;
        ASSERT_EQ(0, getaddrinfoExt_("::1", 1, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res));
        EXPECT_EQ(AF_INET6, res->ai_family);
        freeAddrinfo_(res);
    }
    freeAddrinfo_(nullptr);
}

TEST(SockaddrProbe, GlobalIPv6Addresses) {
    struct Case {
        const char *addr;
        int global;
    } cases[] = {
        {"::", 0},      {"::1", 0},     {"ff02::1", 0},        {"fe80::1", 0},   {"febf::1", 0},
        {"fec0::1", 0}, {"feff::1", 0}, {"::ffff:1.2.3.4", 0}, {"::1.2.3.4", 0}, {"2001:db8::1", 1},
        {"fc00::1", 1}, {"fe7f::1", 1}, {"::1:0:0:1", 1},
    };
    // The unspecified, loopback, multicast, link-local (fe80 to febf), fec0 to feff, mapped and
    // ::a.b.c.d forms are not global; fe7f lies just below fe80, and ::1:0:0:1 has bits set in its
    // upper 96, so both count.
    for (const auto &c : cases) {
        sockaddr_storage ss = addr(c.addr);
        EXPECT_EQ(c.global, isGlobalIPv6Addr_(reinterpret_cast<sockaddr_in6 *>(&ss))) << c.addr;
    }
    EXPECT_EQ(0, isGlobalIPv6Addr_(nullptr));
}

// ---- Probes, in children: their results are kept for the process -------------

struct FakeHost {
    bool ipv4 = true;          // IPv4 sockets can be made
    int failOthers = 0;        // IPv4 socket failures with another cause, first
    const char *ownAddr = "";  // what the host's own name resolves to; "" = failure
    int resolved = 0;          // calls of the resolver
    int bound = 0;             // calls of bind
};
// Shared by the fake calls and the tests; each useFakeHost overwrites it, and tests change single
// fields between calls.
FakeHost fake;

// The first failOthers IPv4 calls fail with EMFILE, then IPv4 fails with EAFNOSUPPORT when it is
// switched off. Every other call gets /dev/null as a real descriptor the probe can close.
int fakeSocket(int family, int, int) {
    if (family == AF_INET && fake.failOthers > 0) {
        fake.failOthers--;
        errno = EMFILE;
        return -1;
    }
    if (family == AF_INET && !fake.ipv4) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return open("/dev/null", O_RDONLY);
}

// Counts the call and always succeeds, so a bound count shows whether the probe reached the bind.
int fakeBind(int, const sockaddr *, socklen_t) {
    fake.bound++;
    return 0;
}

// Answers only IPv6 queries and only when ownAddr is set, resolving ownAddr numerically; anything
// else is EAI_NONAME.
int fakeResolve(const char *, const char *, const addrinfo *hints, addrinfo **result) {
    fake.resolved++;
    if (!*fake.ownAddr || !hints || hints->ai_family != AF_INET6) return EAI_NONAME;
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = AF_INET6;
    numeric.ai_socktype = SOCK_STREAM;
    return getaddrinfo(fake.ownAddr, nullptr, &numeric, result);
}

void useFakeHost(const FakeHost &host) {
    fake = host;
    // Static so the table stays valid after this function returns.
    static const ipProbeCalls calls = {fakeSocket, fakeBind, fakeResolve};
    setIPProbeCalls_(&calls);
}

TEST(SockaddrProbe, IPv4ProbeOnTheRealSystem) {
    // Asked twice: the second answer comes from the kept result and must agree.
    EXPECT_EQ(0, runInChild([] { return ipv4Usable_() == 1 && ipv4Usable_() == 1 ? 0 : 1; }));
}

TEST(SockaddrProbe, IPv4ProbeRetriesUntilItKnows) {
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ipv4 = true, .failOthers = 1});
                  // EMFILE gives -1 and nothing is kept, so the next call probes again and finds
                  // 1; after that, switching IPv4 off changes nothing.
                  if (ipv4Usable_() != -1) return 1;  // EMFILE says nothing about IPv4
                  if (ipv4Usable_() != 1) return 2;
                  fake.ipv4 = false;
                  return ipv4Usable_() == 1 ? 0 : 3;  // kept
              }));
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ipv4 = false});
                  // EAFNOSUPPORT gives 0, and the 0 is kept as well.
                  if (ipv4Usable_() != 0) return 1;
                  fake.ipv4 = true;
                  return ipv4Usable_() == 0 ? 0 : 2;
              }));
}

TEST(SockaddrProbe, IPv6Probe) {
    // Switch off: 0 without asking anything.
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ownAddr = "2001:db8::5"});
                  // The switch is off in a fresh child, so the resolver is never called.
                  return ipv6Usable_() == 0 && fake.resolved == 0 ? 0 : 1;
              }));
    // A resolver failure is final.
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ownAddr = ""});
                  setIPv6Support_(1);
                  if (ipv6Usable_() != 0 || ipv6Usable_() != 0) return 1;
                  // One resolver call for two probes proves the 0 was kept.
                  return fake.resolved == 1 ? 0 : 2;
              }));
    // Only local addresses: no answer yet, so the next call probes again.
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ownAddr = "fe80::1"});
                  setIPv6Support_(1);
                  if (ipv6Usable_() != -1 || ipv6Usable_() != -1) return 1;
                  // Link-local only: -1 each time, two resolver calls and no bind.
                  return fake.resolved == 2 && fake.bound == 0 ? 0 : 2;
              }));
    // A bindable global address: 1, kept.
    EXPECT_EQ(0, runInChild([] {
                  useFakeHost({.ownAddr = "2001:db8::5"});
                  setIPv6Support_(1);
                  if (ipv6Usable_() != 1 || ipv6Usable_() != 1) return 1;
                  // One resolver call and one bind for two probes: the 1 was kept.
                  if (fake.resolved != 1 || fake.bound != 1) return 2;
                  setIPv6Support_(0);
                  return ipv6Usable_() == 0 ? 0 : 3;  // the switch still rules
              }));
}

// ---- Preferred networks ------------------------------------------------------

TEST(IPMaskWords, SplittingAtSingleBlanks) {
    struct Case {
        const char *text;
        int size;
        const char *word;
        const char *rest;  // null: it was the last word
    } cases[] = {
        {"10.0.0.0/8 1.0.0.0/8", 47, "10.0.0.0/8", "1.0.0.0/8"},
        {"10.0.0.0/8", 47, "10.0.0.0/8", nullptr},
        {"a  b", 47, "a", " b"},
        {" a", 47, "", "a"},
        {"a ", 47, "a", ""},
        {"", 47, "", nullptr},
        {"abcd efg", 4, "", "efg"},   // too long before a blank: empty word
        {"abcd", 4, "abc", nullptr},  // last word: cut
        {"abc efg", 4, "abc", "efg"},
        {"a\tb", 47, "a\tb", nullptr},  // only 0x20 separates
    };
    // Words end at the first 0x20, and rest points just past that one blank, so "a  b" leaves "
    // b". The size counts the NUL, so size 4 holds 3 characters: a longer last word is cut, while
    // a longer word before a blank comes back empty.
    for (const auto &c : cases) {
        char word[47];
        const char *rest = nextIPMaskWord_(c.text, word, c.size);
        EXPECT_STREQ(c.word, word) << "'" << c.text << "'";
        if (c.rest)
            EXPECT_STREQ(c.rest, rest) << "'" << c.text << "'";
        else
            EXPECT_EQ(nullptr, rest) << "'" << c.text << "'";
    }
    // Null text gives a null rest.
    char word[8] = "x";
    EXPECT_EQ(nullptr, nextIPMaskWord_(nullptr, word, sizeof word));
}

TEST(IPMaskWords, PrefixAndAddressParts) {
    struct Case {
        const char *word;
        int result;
        int bits;
        const char *addr;  // the address part after a successful parse
    } cases[] = {
        {"10.0.0.0/8", 0, 8, "10.0.0.0"},   {"10.0.0.0/", 0, 0, "10.0.0.0"},
        {"10.0.0.0/32", 0, 32, "10.0.0.0"}, {"10.0.0.0/0032", 0, 32, "10.0.0.0"},
        {"10/8", 0, 8, "0.0.0.10"},         {"012.0.0.0/8", 0, 8, "10.0.0.0"},
        {"0x0a.0.0.1/8", 0, 8, "10.0.0.1"}, {"10.0.0.0/33", -1, 0, nullptr},
        {"10.0.0.0/3a", -1, 0, nullptr},    {"10.0.0.0/-1", -1, 0, nullptr},
        {"10.0.0.0", -1, 0, nullptr},       {"10.0.0.0/99999999999999999999", -1, 0, nullptr},
        {"fe80::/10", -1, 0, nullptr},      {"host/8", -1, 0, nullptr},
    };
    // The address part is read leniently: "012" and "0x0a" both give 10, and "10" alone gives
    // 0.0.0.10. An empty prefix is 0 bits and leading zeros are accepted. Above 32, non-digits, a
    // sign, overflow, no slash, IPv6 and names are all refused.
    for (const auto &c : cases) {
        char word[64];
        // Copied into a writable buffer because parsing writes into the word, as the cut at the
        // slash below shows.
        strcpy(word, c.word);
        ipMaskEntry entry{};
        ASSERT_EQ(c.result, parseIPMaskWord_(word, &entry)) << c.word;
        if (c.result != 0) continue;
        EXPECT_EQ(c.bits, entry.bits) << c.word;
        EXPECT_EQ(AF_INET, entry.subnet.sin_family);
        EXPECT_EQ(0, entry.subnet.sin_port);
        char buf[16];
        EXPECT_STREQ(c.addr, inet_ntop(AF_INET, &entry.subnet.sin_addr, buf, sizeof buf)) << c.word;
    }

    char word[] = "fe80::/10";  // the prefix part alone is fine for IPv6 words
    int bits = -1;
    // parseIPMaskBits_ cuts the word at the slash and reads only the prefix, so IPv6 text gets
    // through.
    EXPECT_EQ(0, parseIPMaskBits_(word, &bits));
    EXPECT_EQ(10, bits);
    EXPECT_STREQ("fe80::", word);

    // An empty part between dots is tolerated, but three numbers are too few.
    EXPECT_EQ(0, isDottedQuad_("1.2.3.4"));
    EXPECT_EQ(0, isDottedQuad_("1..2.3.4"));
    EXPECT_EQ(-1, isDottedQuad_("1..2.3"));
    EXPECT_EQ(-1, isDottedQuad_("10"));
    EXPECT_EQ(-1, isDottedQuad_(nullptr));
    EXPECT_EQ(1, isDigitsOnly_(""));
    EXPECT_EQ(1, isDigitsOnly_("0123"));
    EXPECT_EQ(0, isDigitsOnly_("12a"));
    EXPECT_EQ(0, isDigitsOnly_(nullptr));
}

TEST(IPMaskText, Check) {
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"10.0.0.0/8 192.168.1.0/24", 0},
        {"10.0.0.0/8 192.168.1.0/24 ", -1},
        {" 10.0.0.0/8", -1},
        {"10.0.0.0/8  192.168.1.0/24", -1},
        {"10/8", -1},
        {"10.0.0.0", -1},
        {"10.0.0.0/33", -1},
        {"fe80::/10", -1},
        {"", -1},
        {"10.0.0.0/", 0},
        {"10.0.0.0/8 bad", -1},
        {"0.0.0.0/0", 0},
        {nullptr, 0},
    };
    // Stricter than the list parser: single blanks only, none leading or trailing, four-part
    // addresses, and empty text refused, while null text passes as 0.
    for (const auto &c : cases)
        EXPECT_EQ(c.result, checkIPMaskText_(c.text)) << (c.text ? c.text : "(null)");

    // Words are read into 47 bytes: 46 characters fit, 47 make an empty word.
    std::string fits = "10.0.0." + std::string(37, '0') + "/8";
    std::string tooLong = "10.0.0." + std::string(38, '0') + "/8";
    ASSERT_EQ(46u, fits.size());
    EXPECT_EQ(0, checkIPMaskText_((fits + " 10.0.0.0/8").c_str()));
    EXPECT_EQ(-1, checkIPMaskText_((tooLong + " 10.0.0.0/8").c_str()));
}

TEST(IPMaskText, ParseListSkipsBadWordsAndStopsAtAnEmptyOne) {
    struct Case {
        const char *text;
        std::vector<std::pair<const char *, int>> entries;
    } cases[] = {
        {"10.0.0.0/8 bad/99 192.168.1.0/24", {{"10.0.0.0", 8}, {"192.168.1.0", 24}}},
        {"10.0.0.0/8  192.168.1.0/24 172.16.0.0/12", {{"10.0.0.0", 8}}},
        {"10/8 172.16.0.0/", {{"0.0.0.10", 8}, {"172.16.0.0", 0}}},  // no four-part check here
        {"", {}},
        {" 10.0.0.0/8", {}},
    };
    // Bad words are skipped, and an empty word from a double or leading blank ends the list. The
    // list is still made and the result is 0, with count holding only the entries kept.
    for (const auto &c : cases) {
        ipMaskList *list = nullptr;
        ASSERT_EQ(0, parseIPMaskList_(c.text, &list)) << c.text;
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(static_cast<int>(c.entries.size()), list->count) << c.text;
        for (size_t i = 0; i < c.entries.size(); i++) {
            char buf[16];
            EXPECT_STREQ(c.entries[i].first,
                         inet_ntop(AF_INET, &list->entries[i].subnet.sin_addr, buf, sizeof buf));
            EXPECT_EQ(c.entries[i].second, list->entries[i].bits);
            EXPECT_EQ(AF_INET, list->entries[i].subnet.sin_family);
        }
        EXPECT_EQ(0, freeIPMaskList_(list));
    }
    // Null text returns 0 and leaves the output pointer alone; the 0x1 sentinel is only compared,
    // never dereferenced.
    ipMaskList *untouched = reinterpret_cast<ipMaskList *>(0x1);
    EXPECT_EQ(0, parseIPMaskList_(nullptr, &untouched));
    EXPECT_EQ(reinterpret_cast<ipMaskList *>(0x1), untouched);
    // A null output pointer gives -1, and so does freeing a null list.
    EXPECT_EQ(-1, parseIPMaskList_("10.0.0.0/8", nullptr));
    EXPECT_EQ(-1, freeIPMaskList_(nullptr));
}

TEST(IPMaskSubnet, PrefixLengths) {
    auto in4 = [](const char *t) {
        in_addr a;
        inet_pton(AF_INET, t, &a);
        return a;
    };
    auto in6 = [](const char *t) {
        in6_addr a;
        inet_pton(AF_INET6, t, &a);
        return a;
    };
    struct Case4 {
        const char *addr;
        const char *subnet;
        int bits;
        int match;
    } cases4[] = {
        {"10.1.2.3", "10.0.0.0", 8, 1},
        {"11.1.2.3", "10.0.0.0", 8, 0},
        {"200.1.2.3", "10.0.0.0", 0, 1},
        {"10.1.2.3", "10.1.2.3", 32, 1},
        {"10.1.2.4", "10.1.2.3", 32, 0},
        {"192.168.1.200", "192.168.1.128", 25, 1},
        {"192.168.1.100", "192.168.1.128", 25, 0},
    };
    for (const auto &c : cases4) {
        in_addr a = in4(c.addr), s = in4(c.subnet);
        // /25 example: 200 is 11001000 and 128 is 10000000, which share their top bit, so it
        // matches; 100 is 01100100 and does not. Prefix 0 matches everything.
        EXPECT_EQ(c.match, ipv4InSubnet_(&a, &s, c.bits))
            << c.addr << " in " << c.subnet << "/" << c.bits;
    }
    struct Case6 {
        const char *addr;
        const char *subnet;
        int bits;
        int match;
    } cases6[] = {
        {"fe80::1", "fe80::", 10, 1},
        {"febf::1", "fe80::", 10, 1},
        {"fec0::1", "fe80::", 10, 0},
        {"2001:db8::1", "fe80::", 0, 1},
        {"::1", "::1", 128, 1},
        {"::2", "::1", 128, 0},
        {"2001:db8::1", "2001:db8::", 32, 1},
        {"2001:db9::1", "2001:db8::", 32, 0},
    };
    for (const auto &c : cases6) {
        in6_addr a = in6(c.addr), s = in6(c.subnet);
        // fe80 and febf share their first 10 bits 1111111010, while fec0 differs at bit 10; db8
        // and db9 differ in the last bit of the first 32.
        EXPECT_EQ(c.match, ipv6InSubnet_(&a, &s, c.bits))
            << c.addr << " in " << c.subnet << "/" << c.bits;
    }
}

// ---- Orderings -----------------------------------------------------------------

// A host entry over owned address bytes.
struct HostEntry {
    // The pointers are taken only after every address is stored, since push_back on bytes may move
    // them; the list ends in a null pointer.
    explicit HostEntry(std::vector<const char *> addrs) {
        for (const char *t : addrs) {
            in_addr a;
            inet_pton(AF_INET, t, &a);
            bytes.push_back(a);
        }
        for (auto &a : bytes) ptrs.push_back(reinterpret_cast<char *>(&a));
        ptrs.push_back(nullptr);
        he.h_name = const_cast<char *>("node");
        he.h_addrtype = AF_INET;
        he.h_length = 4;
        he.h_addr_list = ptrs.data();
    }
    // Reads the addresses back as text in their current order, after the call has reordered them
    // in place.
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (char **p = he.h_addr_list; *p; ++p) {
            char buf[16];
            out.push_back(inet_ntop(AF_INET, *p, buf, sizeof buf));
        }
        return out;
    }
    std::vector<in_addr> bytes;
    std::vector<char *> ptrs;
    hostent he{};
};

using Order = std::vector<std::string>;

TEST(IPMaskOrder, HostEntryEarliestMatchingAddressGoesFirst) {
    struct Case {
        std::vector<const char *> addrs;
        const char *mask;  // null: no list
        int result;
        Order order;
    } cases[] = {
        {{"192.168.1.5", "10.1.1.1"}, "10.0.0.0/8", 1, {"10.1.1.1", "192.168.1.5"}},
        {{"10.1.1.1", "192.168.1.5"}, "10.0.0.0/8", 1, {"10.1.1.1", "192.168.1.5"}},
        {{"192.168.1.5"}, "10.0.0.0/8", 2, {"192.168.1.5"}},
        {{"192.168.1.5", "172.16.0.1"}, "10.0.0.0/8", 0, {"192.168.1.5", "172.16.0.1"}},
        {{"192.168.1.5", "10.1.1.1"}, nullptr, 3, {"192.168.1.5", "10.1.1.1"}},
        // The earliest address wins whatever the subnets' order; only two swap.
        {{"192.168.1.5", "10.1.1.1", "172.16.0.1"},
         "172.16.0.0/12 10.0.0.0/8",
         1,
         {"10.1.1.1", "192.168.1.5", "172.16.0.1"}},
    };
    // The parsed-list form and the text form must agree. Each gets its own HostEntry because the
    // ordering changes the entry in place.
    for (const auto &c : cases) {
        ipMaskList *list = nullptr;
        if (c.mask) {
            ASSERT_EQ(0, parseIPMaskList_(c.mask, &list));
        }
        HostEntry byList(c.addrs);
        // Results: 1 when an address was moved or already led, 2 with a single address, 0 with no
        // match, 3 with no list.
        EXPECT_EQ(c.result, orderHostentByIPMask_(&byList.he, list)) << (c.mask ? c.mask : "-");
        EXPECT_EQ(c.order, byList.order());
        HostEntry byText(c.addrs);
        EXPECT_EQ(c.result, orderHostentByIPMaskText_(&byText.he, c.mask));
        EXPECT_EQ(c.order, byText.order());
        if (list) freeIPMaskList_(list);
    }
}

TEST(IPMaskOrder, HostEntryTextSkipsBadWordsAndEndsAtAnEmptyOne) {
    HostEntry skip({"192.168.1.5", "10.1.1.1"});
    EXPECT_EQ(1, orderHostentByIPMaskText_(&skip.he, "bad 10.0.0.0/8"));
    EXPECT_EQ((Order{"10.1.1.1", "192.168.1.5"}), skip.order());
    HostEntry stop({"192.168.1.5", "10.1.1.1"});
    EXPECT_EQ(0, orderHostentByIPMaskText_(&stop.he, "172.16.0.0/12  10.0.0.0/8"));
    EXPECT_EQ((Order{"192.168.1.5", "10.1.1.1"}), stop.order());
}

TEST(IPMaskOrder, LookupWrappersOrderWhatTheyFind) {
    hostent ret;
    char buf[1024];
    hostent *result = nullptr;
    int herr = 0;
    ASSERT_EQ(0, gethostbyname_rByIPMask_("10.1.1.1", &ret, buf, sizeof buf, &result, &herr,
                                          "10.0.0.0/8"));
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(0, memcmp(result->h_addr_list[0], "\x0a\x01\x01\x01", 4));
    hostent *he = gethostbynameByIPMask_("10.1.1.2", "10.0.0.0/8");
    ASSERT_NE(nullptr, he);
    EXPECT_EQ(0, memcmp(he->h_addr_list[0], "\x0a\x01\x01\x02", 4));
}

// Resolver lists built by hand; each element owns its address and name.
struct AiList {
    // Each element is a single calloc block: the addrinfo followed by its sockaddr_storage, so one
    // free releases both. Elements are appended through tail in the given order.
    explicit AiList(std::vector<const char *> addrs) {
        addrinfo **tail = &head;
        for (const char *t : addrs) {
            auto *ai =
                static_cast<addrinfo *>(calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
            auto *ss = reinterpret_cast<sockaddr_storage *>(ai + 1);
            if (strcmp(t, "unix") == 0) {
                ss->ss_family = AF_UNIX;
            } else {
                *ss = addr(t);
            }
            ai->ai_family = ss->ss_family;
            ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
            ai->ai_addrlen = sizeof(sockaddr_storage);
            *tail = ai;
            tail = &ai->ai_next;
        }
    }
    // The canonical names are allocated separately, so they are freed before their elements.
    ~AiList() {
        while (head) {
            addrinfo *next = head->ai_next;
            free(head->ai_canonname);
            free(head);
            head = next;
        }
    }
    Order order() const {
        Order out;
        for (addrinfo *ai = head; ai; ai = ai->ai_next)
            out.push_back(ai->ai_family == AF_UNIX
                              ? "unix"
                              : text(*reinterpret_cast<sockaddr_storage *>(ai->ai_addr)));
        return out;
    }
    // No bounds check: i must be less than the list's length.
    addrinfo *at(int i) const {
        addrinfo *ai = head;
        while (i-- > 0) ai = ai->ai_next;
        return ai;
    }
    addrinfo *head = nullptr;
};

TEST(IPMaskOrder, ResolverListByText) {
    struct Case {
        std::vector<const char *> addrs;
        const char *mask;
        int result;
        Order order;
    } cases[] = {
        {{"192.168.1.5", "10.1.1.1", "10.2.2.2"},
         "10.0.0.0/8",
         1,
         {"10.1.1.1", "192.168.1.5", "10.2.2.2"}},
        {{"10.1.1.1", "192.168.1.5"}, "10.0.0.0/8", 1, {"10.1.1.1", "192.168.1.5"}},
        {{"192.168.1.5", "172.16.0.1"}, "10.0.0.0/8", 0, {"192.168.1.5", "172.16.0.1"}},
        {{"2001:db8::1", "fe80::5"}, "fe80::/10", 1, {"fe80::5", "2001:db8::1"}},
        {{"192.168.1.5", "10.1.1.1"}, "bad x/8 10.0.0.0/8", 1, {"10.1.1.1", "192.168.1.5"}},
        {{"192.168.1.5", "10.1.1.1"}, "1.0.0.0/8  10.0.0.0/8", 0, {"192.168.1.5", "10.1.1.1"}},
        {{"192.168.1.5", "10.1.1.1"}, nullptr, 0, {"192.168.1.5", "10.1.1.1"}},
    };
    for (const auto &c : cases) {
        AiList list(c.addrs);
        EXPECT_EQ(c.result, orderAddrinfoByIPMask_(&list.head, c.mask)) << (c.mask ? c.mask : "-");
        EXPECT_EQ(c.order, list.order()) << (c.mask ? c.mask : "-");
    }
    // A null head pointer gives 0.
    EXPECT_EQ(0, orderAddrinfoByIPMask_(nullptr, "10.0.0.0/8"));
}

TEST(IPMaskOrder, ResolverListByParsedList) {
    ipMaskList *list = nullptr;
    ASSERT_EQ(0, parseIPMaskList_("10.0.0.0/8", &list));
    struct Case {
        std::vector<const char *> addrs;
        int result;
        Order order;
    } cases[] = {
        {{"192.168.1.5", "10.1.1.1", "172.16.0.1"}, 1, {"10.1.1.1", "192.168.1.5", "172.16.0.1"}},
        {{"192.168.1.5"}, 2, {"192.168.1.5"}},
        {{"192.168.1.5", "::ffff:10.1.1.1"}, 0, {"192.168.1.5", "::ffff:10.1.1.1"}},
    };
    for (const auto &c : cases) {
        AiList ai(c.addrs);
        EXPECT_EQ(c.result, orderAddrinfoByIPMaskList_(&ai.head, list));
        EXPECT_EQ(c.order, ai.order());
    }
    AiList ai({"192.168.1.5"});
    EXPECT_EQ(3, orderAddrinfoByIPMaskList_(&ai.head, nullptr));
    freeIPMaskList_(list);

    AiList three({"1.1.1.1", "2.2.2.2", "3.3.3.3"});
    AiList stranger({"9.9.9.9"});
    // An element not on the list leaves the list unchanged.
    moveAddrinfoToHead_(stranger.head, &three.head);  // not on the list: nothing
    EXPECT_EQ((Order{"1.1.1.1", "2.2.2.2", "3.3.3.3"}), three.order());
    // The third element moves to the head and the others keep their order.
    moveAddrinfoToHead_(three.at(2), &three.head);
    EXPECT_EQ((Order{"3.3.3.3", "1.1.1.1", "2.2.2.2"}), three.order());
}

TEST(IPMaskOrder, FamilyOrderFollowsUsableFamilies) {
    struct Case {
        bool ipv4;
        int flags;
        const char *mask;
        Order order;
    } cases[] = {
        // Both families usable: the flag decides.
        {true, 0, nullptr, {"10.0.0.1", "10.0.0.2", "2001:db8::1"}},
        {true, ORDER_PREFER_IPV6, nullptr, {"2001:db8::1", "10.0.0.1", "10.0.0.2"}},
        {true, 0, "10.0.0.2/32", {"10.0.0.2", "10.0.0.1", "2001:db8::1"}},
        // No IPv4 but a bindable global IPv6 address: IPv6 whatever the flags.
        {false, 0, nullptr, {"2001:db8::1", "10.0.0.1", "10.0.0.2"}},
        {false, ORDER_PREFER_IPV6, nullptr, {"2001:db8::1", "10.0.0.1", "10.0.0.2"}},
    };
    for (const auto &c : cases) {
        // Runs in a child because the probe results this ordering uses are kept for the process.
        int rc = runInChild([&] {
            useFakeHost({.ipv4 = c.ipv4, .ownAddr = "2001:db8::5"});
            setIPv6Support_(1);
            AiList list({"2001:db8::1", "10.0.0.1", "10.0.0.2"});
            if (c.mask) orderAddrinfoByIPMask_(&list.head, c.mask);
            orderAddrinfoByFamily_(&list.head, c.flags);
            return list.order() == c.order ? 0 : 1;
        });
        EXPECT_EQ(0, rc) << "ipv4 " << c.ipv4 << " flags " << c.flags << " mask "
                         << (c.mask ? c.mask : "-");
    }
}

TEST(IPMaskOrder, FamilyOrderMovesTheCanonicalNameToTheNewHead) {
    EXPECT_EQ(
        0, runInChild([] {
            // With the switch off, IPv4 leads despite the flag. IPv6 follows with the global
            // address before the link-local one, and AF_UNIX comes last.
            useFakeHost({.ipv4 = true});  // IPv6 switch off: IPv4 first
            AiList list({"2001:db8::1", "unix", "10.0.0.1", "fe80::1", "10.0.0.2"});
            list.at(0)->ai_canonname = strdup("node1.example");
            list.at(2)->ai_canonname = strdup("other");
            orderAddrinfoByFamily_(&list.head, ORDER_PREFER_IPV6);
            if (list.order() != Order{"10.0.0.1", "10.0.0.2", "2001:db8::1", "fe80::1", "unix"})
                return 1;
            // The new head ends up with the old head's name in place of its own, and the old head,
            // now third, still reads the same name.
            if (strcmp(list.head->ai_canonname, "node1.example") != 0) return 2;
            return strcmp(list.at(2)->ai_canonname, "node1.example") == 0 ? 0 : 3;
        }));
    // A null head pointer is accepted.
    orderAddrinfoByFamily_(nullptr, 0);
}

TEST(IPMaskOrder, ResolverWrappersOrderASuccessfulAnswer) {
    EXPECT_EQ(
        0, runInChild([] {
            useFakeHost({.ipv4 = true});
            addrinfo hints{};
            // AI_NUMERICHOST makes the text "not an address" fail, and res must then stay null.
            hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *res = nullptr;
            if (getaddrinfoByIPMask_("10.1.1.1", "7869", &hints, &res, "10.0.0.0/8", 0) != 0)
                return 1;
            bool ok = res && res->ai_family == AF_INET && !res->ai_next;
            freeAddrinfo_(res);
            ipMaskList *list = nullptr;
            parseIPMaskList_("10.0.0.0/8", &list);
            res = nullptr;
            // The parsed-list wrapper accepts a null service.
            if (getaddrinfoByIPMaskList_("10.1.1.1", nullptr, &hints, &res, list, 0) != 0) return 2;
            freeAddrinfo_(res);
            freeIPMaskList_(list);
            res = nullptr;
            if (getaddrinfoByIPMask_("not an address", nullptr, &hints, &res, "10.0.0.0/8", 0) == 0)
                return 3;
            return ok && !res ? 0 : 4;
        }));
}

}  // namespace
