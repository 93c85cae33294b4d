/*
 * Tests for the host-name layer, run against a fake clock and a fake resolver installed through
 * test hooks, so that recency, expiry and every resolver call can be counted. The first tests
 * cover the small helpers: port parsing, address formatting and releasing the table. The later
 * ones run in a child process and set up the configuration first. They cover the fixed-size table
 * with least-recently-used replacement, the hosts-file index, the net filter that picks and drops
 * addresses, and reloads after the TTL. Each child calls useConf before any lookup that reads the
 * hosts file or the filter.
 */
#include "base/names/hostent_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/core/clock.h"
#include "base/core/qm_error.h"
#include "base/names/hostcache.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"
#include "tests/support/text.h"

// The port is the number after the first colon, plus the service id for ids 0, 2 and 3 as shown.
// Ids 5 and -1 add nothing. "host:abc" parses as 0 plus 1, and "a:1:2" stops at the second colon.
// A missing colon or a null host gives -1. An overflowing number clamps to INT_MAX and the id is
// not added.
TEST(Getportbyhost, PortAfterTheColonPlusTheServiceId) {
    struct {
        const char *host;
        int serviceId;
        int expected;
    } cases[] = {
        {"host:7000", 2, 7002},
        {"host:7000", 0, 7000},
        {"host:7000", 3, 7003},
        {"host", 2, -1},
        {"host:abc", 1, 1},
        {"host:7000", 5, 7000},
        {"host:7000", -1, 7000},
        {"a:1:2", 0, 1},
        {":80", 0, 80},
        {nullptr, 0, -1},
        {"h:99999999999", 3, INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, Getportbyhost_(c.host, c.serviceId))
            << (c.host ? c.host : "null") << " id " << c.serviceId;
}

// With 600 characters before it, the colon lies past the copied text and the result is -1. With
// 500, all 505 characters fit and 7000 is found.
TEST(Getportbyhost, ColonBeyondTheCopyIsNotSeen) {
    // The text is read from a 512-byte copy.
    std::string longName(600, 'h');
    EXPECT_EQ(-1, Getportbyhost_((longName + ":7000").c_str(), 0));
    EXPECT_EQ(7000, Getportbyhost_((longName.substr(0, 500) + ":7000").c_str(), 0));
}

// The port is stored in network order and printed in host order. The extreme values check that the
// result has room for the longest "a.b.c.d:port" text.
TEST(InetAddrPortStr, DottedAddressAndHostOrderPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &addr.sin_addr);
    addr.sin_port = htons(6881);
    EXPECT_STREQ("10.1.2.3:6881", inetAddrPortStr_(&addr));
    inet_pton(AF_INET, "255.255.255.255", &addr.sin_addr);
    addr.sin_port = htons(65535);
    EXPECT_STREQ("255.255.255.255:65535", inetAddrPortStr_(&addr));
}

// Freeing when no table exists still returns 0, and so does a second free.
TEST(FreeHostNSCache, ReleasesAnAbsentTableAgainAndAgain) {
    EXPECT_EQ(0, freeHostNSCache());
    EXPECT_EQ(0, freeHostNSCache());
}

// ---- The table, the hosts-file index and the net filter
// ------------------------------------------

namespace {

// The clock every child reads; tests bump it to order slot use and to pass the TTL.
time_t fakeNow = 1000000;
time_t fakeClock() {
    return fakeNow;
}

// A resolver whose answers the test sets: name -> addresses, and address -> name.
struct FakeResolver {
    std::map<std::string, std::vector<std::string>> byName;
    std::map<std::string, std::string> byAddr;
    // Counts each forward and reverse call, hits and misses alike, so tests can prove the cache or
    // the hosts file answered instead.
    int calls = 0;
};
FakeResolver fake;

// The answer lives in static storage, like the libc resolver's, so each call overwrites the last
// one and the pointer stays valid only until the next call.
hostent *fakeAnswer(const std::string &name, const std::vector<std::string> &addrs) {
    static std::string official;
    static std::vector<in_addr> storage;
    static std::vector<char *> list;
    static char *noAliases[] = {nullptr};
    static hostent he;
    official = name;
    storage.assign(addrs.size(), in_addr{});
    list.clear();
    for (size_t i = 0; i < addrs.size(); i++) {
        inet_pton(AF_INET, addrs[i].c_str(), &storage[i]);
        // Each address entry points into storage. Storage is resized before the loop, so these
        // pointers stay stable while the list is built.
        list.push_back(reinterpret_cast<char *>(&storage[i]));
    }
    list.push_back(nullptr);
    // In order: official name, the empty alias list, the IPv4 family, 4-byte addresses, and the
    // null-terminated address list.
    he = hostent{official.data(), noAliases, AF_INET, 4, list.data()};
    return &he;
}

hostent *fakeByName(const char *name) {
    fake.calls++;
    // The key is exact, so a name must be asked in the case it was stored in.
    auto it = fake.byName.find(name);
    return it == fake.byName.end() ? nullptr : fakeAnswer(it->first, it->second);
}

// The length and family are ignored; the 4 bytes become dotted text and are looked up as that key.
hostent *fakeByAddr(const void *addr, socklen_t, int) {
    fake.calls++;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, text, sizeof text);
    auto it = fake.byAddr.find(text);
    // A reverse answer carries the name only, with no addresses.
    return it == fake.byAddr.end() ? nullptr : fakeAnswer(it->second, {});
}

// The configuration of a child: qmt.conf and tav.conf name dir, which holds the hosts file.
void useConf(const ScratchDir &dir, const std::string &hosts, const std::string &extra = "") {
    // The extra text is appended to qmt.conf only, which is where the net-filter settings go.
    dir.write("qmt.conf",
              "QMT_CONFDIR=" + dir.path() + "\nQMT_SERVERDIR=" + dir.path() + "\n" + extra);
    dir.write("tav.conf", "TAV_CONFDIR=" + dir.path() + "\nTAV_SERVERDIR=" + dir.path() + "\n");
    dir.write("hosts", hosts);
    setenv("QMT_ENVDIR", dir.path().c_str(), 1);
    setenv("TAV_ENVDIR", dir.path().c_str(), 1);
    setClockSource_(fakeClock);
    // Static, so the pointer handed to the hook outlives this function.
    static const hostentResolverCalls calls = {fakeByName, fakeByAddr};
    setHostentResolverCalls_(&calls);
}

// Renders "name addr addr ..." for an entry, or "null" for none, so one string comparison checks
// both name and addresses.
std::string addrsOf(const hostent *he) {
    if (!he) return "null";
    std::string out = he->h_name;
    for (char **a = he->h_addr_list; *a; a++) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, *a, text, sizeof text);
        out += std::string(" ") + text;
    }
    return out;
}

in_addr ipv4(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// The entry points at the caller's own arrays; copying them is left to the code under test.
hostent caller(char *name, char **aliases, char **addrs) {
    return hostent{name, aliases, AF_INET, 4, addrs};
}

}  // namespace

TEST(HostNSCache, AFullTableReplacesItsLeastRecentlyUsedSlot) {
    EXPECT_EQ(0, runChecksInChild([] {
                  setClockSource_(fakeClock);
                  in_addr a = ipv4("10.0.0.1");
                  char *addrs[] = {reinterpret_cast<char *>(&a), nullptr};
                  char *noAliases[] = {nullptr};
                  std::vector<hostNSEnt *> slots;
                  // Filling every slot at a distinct, rising time fixes the recency order h0 < h1
                  // < ...
                  for (int i = 0; i < HOSTNS_CACHE_SLOTS; i++) {
                      fakeNow++;
                      std::string name = cat("h", i);
                      hostent he = caller(name.data(), noAliases, addrs);
                      slots.push_back(setHostEntry_(&he));
                      ASSERT_NE(nullptr, slots.back()) << name;
                  }
                  fakeNow++;
                  // Touching h0 makes h1 the least recently used.
                  EXPECT_EQ(slots[0], getHostNSEntByName("H0", HOSTNS_NO_LOAD));
                  char newName[] = "newcomer";
                  hostent he = caller(newName, noAliases, addrs);
                  // With h1 the oldest, the newcomer takes h1's slot. The next insert takes h2,
                  // the next oldest, and h0 survives both.
                  EXPECT_EQ(slots[1], setHostEntry_(&he));
                  fakeNow++;
                  char next[] = "second";
                  he = caller(next, noAliases, addrs);
                  EXPECT_EQ(slots[2], setHostEntry_(&he));
                  EXPECT_STREQ("h0", slots[0]->hostEnt.h_name);

                  // After freeing, the next lookup works on a new, empty table.
                  EXPECT_EQ(0, freeHostNSCache());
                  char again[] = "Again.Host";
                  he = caller(again, noAliases, addrs);
                  hostNSEnt *slot = setHostEntry_(&he);
                  ASSERT_NE(nullptr, slot);
                  // The stored official name is lowercased, and the short name before the dot is
                  // accepted by isValidHost_.
                  EXPECT_STREQ("again.host", slot->hostEnt.h_name);
                  EXPECT_EQ(1, isValidHost_("again"));
              }));
}

TEST(HostNSCache, SetHostEntryKeepsTheCallersEntryAndStoresAddresslessOnes) {
    EXPECT_EQ(
        0, runChecksInChild([] {
            in_addr a = ipv4("10.0.0.7"), b = ipv4("10.0.0.8");
            char *addrs[] = {reinterpret_cast<char *>(&a), reinterpret_cast<char *>(&b), nullptr};
            char alias[] = "web";
            char *aliases[] = {alias, nullptr};
            char name[] = "Entry.Test";
            hostent he = caller(name, aliases, addrs);
            // The entry is copied in with its name lowercased, while the caller's buffer keeps its
            // case (checked just below).
            hostNSEnt *slot = setHostEntry_(&he);
            ASSERT_NE(nullptr, slot);
            EXPECT_EQ("entry.test 10.0.0.7 10.0.0.8", addrsOf(&slot->hostEnt));
            EXPECT_STREQ("Entry.Test", name);
            EXPECT_EQ(slot, getHostNSEntByName("web", HOSTNS_NO_LOAD));  // by alias
            EXPECT_EQ(slot, getHostNSEntByAddr(&b, HOSTNS_NO_LOAD));     // by any address
            char *none[] = {nullptr};
            char bare[] = "dhcpclient";
            // An entry with no aliases and no addresses is still stored.
            he = caller(bare, none, none);
            slot = setHostEntry_(&he);
            ASSERT_NE(nullptr, slot);
            EXPECT_EQ(nullptr, slot->hostEnt.h_addr_list[0]);
            // Only the name lookup refuses it, returning null because there is no address to give.
            EXPECT_EQ(nullptr, getHostEntryByName_("dhcpclient"));  // address-less entries refused
            EXPECT_EQ(nullptr, setHostEntry_(nullptr));
            EXPECT_EQ(nullptr, getHostNSEntByName(nullptr, 0));
            // Both null calls above set qmerrno to QME_BAD_ARGS.
            EXPECT_EQ(QME_BAD_ARGS, qmerrno);
        }));
}

TEST(HostNSCache, HostsFileIndexAliasesRangesAndDuplicates) {
    EXPECT_EQ(0, runChecksInChild([] {
                  ScratchDir dir;
                  useConf(dir,
                          "10.0.0.1 node1 n1 rack[1-2]\n"
                          "10.0.0.2 node1 n1\n"
                          "10.0.0.1 node1\n"
                          "# comment line\n"
                          "10.0.0.3 node3 rack2 # rack2 is taken already\n");
                  mkHashCache();
                  EXPECT_EQ("node1 10.0.0.1 10.0.0.2", addrsOf(gethashCacheEnt("node1")));
                  EXPECT_EQ(gethashCacheEnt("node1"), gethashCacheEnt("rack1"));
                  // The later "rack2" alias on node3's line does not take the key over; the first
                  // owner keeps it.
                  EXPECT_EQ(gethashCacheEnt("node1"), gethashCacheEnt("rack2"));
                  EXPECT_EQ(gethashCacheEnt("node1"), gethashCacheEnt("n1"));
                  EXPECT_EQ("node3 10.0.0.3", addrsOf(gethashCacheEnt("node3")));
                  EXPECT_EQ(nullptr, gethashCacheEnt("NODE1"));  // keys are exact

                  // The table loads from the index, by name, alias or address, without the
                  // resolver.
                  EXPECT_EQ("node1 10.0.0.1 10.0.0.2", addrsOf(Gethostbyname_ex_("RACK1", 0)));
                  in_addr a = ipv4("10.0.0.3");
                  EXPECT_STREQ("node3", getHostOfficialByAddr_(&a));
                  EXPECT_EQ(0, fake.calls);
                  // With HOSTNS_FILE_ONLY, a name absent from the file fails with QME_BAD_HOST and
                  // never reaches the resolver.
                  EXPECT_EQ(nullptr, Gethostbyname_ex_("nowhere", HOSTNS_FILE_ONLY));
                  EXPECT_EQ(QME_BAD_HOST, qmerrno);
                  EXPECT_EQ(0, fake.calls);
                  // A name of 128 characters is refused outright.
                  EXPECT_EQ(nullptr, Gethostbyname_ex_(std::string(128, 'h').c_str(), 0));
              }));
}

TEST(HostNSCache, NetFilterChoosesAmongFileLinesAndResolverAddresses) {
    struct {
        const char *disable;  // the index off: lines are scanned one by one
    } modes[] = {{""}, {"TAV_HOST_CACHE_DISABLE=y\n"}};
    // Both modes must give the same answers, with the index built and with plain line scanning.
    for (const auto &mode : modes) {
        EXPECT_EQ(0, runChecksInChild([&] {
                      ScratchDir dir;
                      useConf(dir,
                              "10.0.0.1 node1\n"
                              "192.168.0.1 node1\n"
                              "172.16.0.1 outside\n",
                              std::string("QMT_HOST_NET_FILTER=\"192.168.*.* 10.*.*.*\"\n") +
                                  mode.disable);
                      // The match returns the index of the first filter word that fits, or -1 when
                      // none fits, including for empty text.
                      EXPECT_EQ(0, matchAddrWithQmtHostNetFilter("192.168.3.4"));
                      EXPECT_EQ(1, matchAddrWithQmtHostNetFilter("10.3.4.5"));
                      EXPECT_EQ(-1, matchAddrWithQmtHostNetFilter("172.16.0.1"));
                      EXPECT_EQ(-1, matchAddrWithQmtHostNetFilter(""));

                      hostent *he = my_gethostbyname("node1");
                      ASSERT_NE(nullptr, he);
                      EXPECT_STREQ("192.168.0.1",
                                   inet_ntoa(*reinterpret_cast<in_addr *>(he->h_addr_list[0])));
                      EXPECT_EQ(nullptr, my_gethostbyname("outside"));

                      fake.byName["remote"] = {"172.16.0.5", "10.1.1.1", "192.168.1.1", "10.1.1.2"};
                      fake.byName["far"] = {"172.16.0.9"};
                      EXPECT_EQ("remote 192.168.1.1", addrsOf(filteredGetHostByName("remote")));
                      EXPECT_EQ(nullptr, filteredGetHostByName("far"));
                      // Neither the file nor the resolver gives "outside" or "far" an address.
                      EXPECT_EQ(nullptr, Gethostbyname_ex_("outside", 0));
                      EXPECT_EQ(nullptr, Gethostbyname_ex_("far", 0));
                      EXPECT_EQ("remote 192.168.1.1", addrsOf(Gethostbyname_ex_("remote", 0)));
                  }))
            << mode.disable;
    }
}

// The words of the filter that are not ranges are left out of it and named by the warning
// call, after the caller's own message; a filter without bad words gives no line.
TEST(HostNSCache, BadNetFilterWordsAreNamedInWarnings) {
    struct {
        const char *filter;
        int bad;
    } rows[] = {{"192.168.*.* 10.1.2.999 10.*.*.* node1", 2}, {"192.168.*.* 10.*.*.*", 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(0, runChecksInChild([&] {
                      ScratchDir dir;
                      useConf(dir, "", cat("QMT_HOST_NET_FILTER=\"", row.filter, "\"\n"));
                      LogCapture log;
                      // The match call loads the filter first, so the warning call below has the
                      // parsed words to report.
                      EXPECT_EQ(-1, matchAddrWithQmtHostNetFilter("172.16.0.1"));
                      // It returns the count of bad words and logs the caller's formatted message
                      // after the function name, then one line per bad word.
                      EXPECT_EQ(row.bad, logBadQmtHostNetFIlters(nullptr, "checking %s", "it"));
                      const std::string text = log.text();
                      EXPECT_NE(text.find("logBadQmtHostNetFIlters: checking it"),
                                std::string::npos);
                      const std::string line = "logBadQmtHostNetFIlters: a component of "
                                               "QMT_HOST_NET_FILTER has an incorrect format, <";
                      EXPECT_EQ(row.bad > 0, text.find(line + "10.1.2.999>") != std::string::npos)
                          << text;
                      EXPECT_EQ(row.bad > 0, text.find(line + "node1>") != std::string::npos);
                      // A second call, with a null format, reports the same count again.
                      EXPECT_EQ(0, logBadQmtHostNetFIlters("probe", nullptr) - row.bad);
                  }))
            << row.filter;
    }
}

TEST(HostNSCache, ExpiredEntriesReloadAndKeepTheirOldContentOnFailure) {
    EXPECT_EQ(0, runChecksInChild([] {
                  ScratchDir dir;
                  useConf(dir, "");
                  fake.byName["svc"] = {"10.5.0.1"};
                  EXPECT_EQ("svc 10.5.0.1", addrsOf(Gethostbyname_ex_("svc", 0)));
                  // The second lookup is served from the table, so the resolver count stays at 1.
                  EXPECT_EQ("svc 10.5.0.1", addrsOf(Gethostbyname_ex_("svc", 0)));
                  EXPECT_EQ(1, fake.calls);

                  fakeNow += HOSTNS_STATIC_TTL + 1;
                  fake.byName.erase("svc");
                  // Past the TTL a reload is tried. When it fails the old addresses are kept, but
                  // the entry stays expired, so the next lookup tries again (call 3).
                  EXPECT_EQ("svc 10.5.0.1", addrsOf(Gethostbyname_ex_("svc", 0)));  // reload failed
                  EXPECT_EQ(2, fake.calls);
                  fake.byName["svc"] = {"10.5.0.2"};
                  EXPECT_EQ("svc 10.5.0.2", addrsOf(Gethostbyname_ex_("svc", 0)));
                  EXPECT_EQ(3, fake.calls);
                  EXPECT_EQ("svc 10.5.0.2", addrsOf(Gethostbyname_ex_("svc", 0)));
                  EXPECT_EQ(3, fake.calls);
                  // The forced reload always calls the resolver and returns the entry's first
                  // address.
                  in_addr first = *refreshHostAddr_("svc");  // a forced reload
                  EXPECT_EQ(4, fake.calls);
                  EXPECT_STREQ("10.5.0.2", inet_ntoa(first));

                  // By address: the reverse name is looked up forward, and the asked address
                  // appended when the forward answer lacks it.
                  fake.byAddr["10.9.9.9"] = "Remote.Example";
                  fake.byName["remote.example"] = {"10.1.1.1"};
                  in_addr asked = ipv4("10.9.9.9");
                  EXPECT_EQ("remote.example 10.1.1.1 10.9.9.9",
                            addrsOf(Gethostbyaddr_(&asked, 4, AF_INET)));
                  // With the port: "host:port" when the ports differ, the host alone when they
                  // agree.
                  sockaddr_in withPort{};
                  withPort.sin_family = AF_INET;
                  withPort.sin_addr = asked;
                  withPort.sin_port = htons(6881);
                  struct {
                      const nsPortDesc *desc;
                      uint16_t port;
                      const char *name;
                  } ports[] = {
                      {nullptr, htons(6881), "remote.example"},
                      {nullptr, htons(7000), "remote.example:6881"},
                  };
                  // With no descriptor, the argument port is compared with the address's 6881. If
                  // they match, the bare host is returned; otherwise ":6881" is appended.
                  for (const auto &p : ports) {
                      hostent *he = gethostbyportNS_(&withPort, p.desc, p.port);
                      ASSERT_NE(nullptr, he);
                      EXPECT_STREQ(p.name, he->h_name);
                  }
                  // With a descriptor, its host-order 7001 is compared instead and appended when
                  // it differs, as the next two checks show.
                  nsPortDesc desc{7001};
                  EXPECT_STREQ("remote.example:7001",
                               gethostbyportNS_(&withPort, &desc, htons(7000))->h_name);
                  EXPECT_STREQ("remote.example",
                               gethostbyportNS_(&withPort, &desc, htons(7001))->h_name);
                  // The port-decorated names did not replace the cached official name.
                  EXPECT_STREQ("remote.example",
                               getHostOfficialByAddr_(&asked));  // the cache is untouched
                  in_addr unknown = ipv4("10.9.9.10");
                  EXPECT_EQ(nullptr, Gethostbyaddr_(&unknown, 4, AF_INET));
                  EXPECT_EQ(QME_BAD_HOST, qmerrno);

                  // With this variable set, a name not yet in the table fails without any resolver
                  // call.
                  setenv("DISABLE_HNAME_SERVER", "1", 1);
                  const int before = fake.calls;
                  EXPECT_EQ(nullptr, Gethostbyname_ex_("svc2", 0));
                  EXPECT_EQ(before, fake.calls);
              }));
}

TEST(HostNSCache, CutAtFirstDot) {
    char name[] = "host.a.b";
    // The first dot is overwritten with a terminator, and the returned pointer is that spot. A
    // name without a dot gets a pointer to its own terminator.
    char *end = cutAtFirstDot_(name);
    EXPECT_STREQ("host", name);
    EXPECT_EQ(name + 4, end);
    char plain[] = "host";
    EXPECT_EQ(plain + 4, cutAtFirstDot_(plain));
}
