/*
 * Tests the host-name cache: lookups by name and by address, the own host name, the hosts-file
 * preload, times-to-live, DHCP mode, the timed resolver and the locked instance under threads.
 * installFakes sends the cache's getaddrinfo, getnameinfo, gethostname and clock to the functions
 * below. A test can then count resolver calls (forwardCalls, reverseCalls), see which names were
 * asked, and move time by adding to fakeNow. A test builds settings with params(), applies them
 * with ns_setParams_ or ns_setParamsMT, and compares answers as text from show(). A call count
 * that does not rise means the answer came from the cache.
 */
#include "base/names/hostcache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/core/clock.h"
#include "base/names/hosts_file.h"
#include "base/net/sockaddr.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"

#ifdef ZOR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

// Each test runs in a forked child: both cache instances, the hosts-file preload (once per
// process) and the resolver seam are process-wide.

namespace {

// ---- The system resolver, clock and log as the tests want them ------------------------------

struct fakeHost {
    // The name handed back as ai_canonname, set only on the head element and only when
    // AI_CANONNAME is among the flags.
    std::string canonical;
    // Address texts, each becoming one list element in this order.
    std::vector<std::string> addrs;
};

// Guards the two tables and the asked list, since the locked-instance test calls these functions
// from six threads at once.
std::mutex fakeMutex;
// Keyed by the exact text the cache passes, so NODE1 only reaches node1 if the cache lowers the
// name before asking.
std::map<std::string, fakeHost> forward;     // asked name -> answer
std::map<std::string, std::string> reverse;  // address text -> name
// Shows the normalised name the cache really resolved, as in the strip-domains test.
std::vector<std::string> asked;              // names given to getaddrinfo, in order
// Atomic because several threads bump them. A test reads them to prove a cache hit: a count that
// stays put means no resolver call was made.
std::atomic<int> forwardCalls{0}, reverseCalls{0};
// A lookup of gateName blocks reading gateFd until the test writes to the pipe or closes it, so a
// test can make the resolver hang past its timeout.
std::string gateName;  // a name whose lookup waits for the gate
int gateFd = -1;

// Zeroes ss first so unused bytes are defined, then tries IPv4 and then IPv6 text. For text that
// is neither it returns false with ss left zeroed, family 0.
bool parseAddr(const std::string &text, sockaddr_storage *ss) {
    *ss = {};
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// Answers for getaddrinfo from the forward table, keeping its ownership rule: the list is calloc'd
// here and must go back through fakeFreeaddrinfo. There is one element per address text. An
// unknown name gives EAI_NONAME, and besides host only flags and sockType are used.
int fakeGetaddrinfo(const char *host, int, int flags, int, int sockType, addrinfo **result) {
    *result = nullptr;
    // The wait comes before the lock is taken, so a blocked lookup holds no lock. It retries after
    // a failed read and ends on one byte or on end of file.
    if (host == gateName) {
        char c;
        while (read(gateFd, &c, 1) < 0) {
        }
    }
    std::lock_guard<std::mutex> lock(fakeMutex);
    forwardCalls++;
    asked.emplace_back(host);
    auto it = forward.find(host);
    if (it == forward.end()) return EAI_NONAME;
    // tail always points at the link to fill next, so elements are appended in table order without
    // walking the list.
    addrinfo **tail = result;
    for (const auto &text : it->second.addrs) {
        auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
        auto *ss = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
        parseAddr(text, ss);
        ai->ai_family = ss->ss_family;
        ai->ai_socktype = sockType;
        ai->ai_addrlen = static_cast<socklen_t>(sockaddr_len(ss));
        ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
        // Only the head carries the canonical name, as getaddrinfo does. It is strdup'd so
        // fakeFreeaddrinfo can free it.
        if (tail == result && (flags & AI_CANONNAME))
            ai->ai_canonname = strdup(it->second.canonical.c_str());
        *tail = ai;
        tail = &ai->ai_next;
    }
    return 0;
}

// The address and the name were allocated apart from each element, so all three are freed. free of
// a null ai_canonname does nothing.
void fakeFreeaddrinfo(addrinfo *list) {
    while (list) {
        addrinfo *next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

// Answers from the reverse table by the address's text form and counts every call. Any family
// other than IPv4 is printed as IPv6, so a v4-mapped address is looked up by its ::ffff: text and
// is never found here.
int fakeGetnameinfo(const sockaddr *addr, socklen_t, char *host, socklen_t hostLen, char *,
                    socklen_t, int) {
    std::lock_guard<std::mutex> lock(fakeMutex);
    reverseCalls++;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, text,
                  sizeof text);
    auto it = reverse.find(text);
    if (it == reverse.end()) return EAI_NONAME;
    snprintf(host, hostLen, "%s", it->second.c_str());
    return 0;
}

// Reports MyHost as the system name. The own-name tests expect the cache to lower it to myhost,
// resolve that to MyHost.Cluster and hand back myhost.cluster.
int fakeGethostname(char *name, size_t len) {
    snprintf(name, len, "MyHost");
    return 0;
}

// The time the cache reads. Tests add seconds to it to step past a time-to-live without sleeping.
time_t fakeNow = 1700000000;
time_t fakeClock() {
    return fakeNow;
}

std::mutex logMutex;
std::vector<std::string> logged;
// Log sink given to the cache by params(). It keeps every line under a lock so loggedContains can
// search them after threads have written.
void captureLog(int, const char *text) {
    std::lock_guard<std::mutex> lock(logMutex);
    logged.emplace_back(text);
}
bool loggedContains(const std::string &part) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const auto &line : logged)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Besides routing the calls, fills both tables. The two myhost entries let the own-name lookup
// succeed, www has web1 as its canonical name, and dual has two addresses for the
// preferred-network test.
void installFakes() {
    hostResolverCalls calls{fakeGetaddrinfo, fakeFreeaddrinfo, fakeGetnameinfo, fakeGethostname};
    setHostResolverCalls_(&calls);
    setClockSource_(fakeClock);
    forward = {{"node1", {"node1", {"10.0.0.1"}}},
               {"node1.a", {"node1.a", {"10.0.0.11"}}},
               {"node1.b", {"node1.b", {"10.0.0.12"}}},
               {"www", {"web1", {"10.0.0.5"}}},
               {"web1", {"web1", {"10.0.0.5"}}},
               {"host1", {"HOST1.Example.Com", {"10.0.1.1"}}},
               {"myhost", {"MyHost.Cluster", {"10.0.0.99"}}},
               {"myhost.cluster", {"MyHost.Cluster", {"10.0.0.99"}}},
               {"dual", {"dual", {"10.2.0.1", "192.168.7.1"}}}};
    // Only these two addresses have reverse names; reverse resolution of any other address fails.
    reverse = {{"10.0.0.1", "node1"}, {"10.0.0.99", "myhost"}};
}

// Runs body in a forked child with the fakes installed; the child fails on any failed
// expectation or on leaked memory.
int inChild(const std::function<void()> &body) {
    // Gives back the child's exit status, which is 0 only if no expectation failed.
    return runInChild([&] {
        installFakes();
        body();
#ifdef ZOR_ASAN
        // The caches are freed before the leak check, so only memory still held after
        // ns_freeCache_ counts as leaked.
        ns_freeCache_();
        if (__lsan_do_recoverable_leak_check()) ADD_FAILURE() << "memory leaked";
#endif
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

// ---- Helpers ----------------------------------------------------------------------------------

class HostsDir {
  public:
    // The cache is given the directory, and the file inside it is always named hosts. The
    // destructor removes the file and then the directory.
    explicit HostsDir(const std::string &content) {
        char tmpl[] = "/tmp/hostcacheXXXXXX";
        dir_ = mkdtemp(tmpl);
        write(content);
    }
    ~HostsDir() {
        unlink((dir_ + "/hosts").c_str());
        rmdir(dir_.c_str());
    }
    // The temporary stream is flushed and closed at the end of the statement, so the new content
    // is on disk before the next line runs.
    void write(const std::string &content) const { std::ofstream(dir_ + "/hosts") << content; }
    const char *path() const { return dir_.c_str(); }

  private:
    std::string dir_;
};

// Every option is unset except the hosts directory and the log sink. Unset texts leave the cache
// on its defaults, such as 86400 and 20 seconds for the times-to-live.
hostCacheParams params(const char *hostsDir = nullptr) {
    hostCacheParams p{};
    p.hostsDir = hostsDir;
    p.logFunc = captureLog;
    return p;
}

// "canonical addr addr ..." of a list, which is released.
std::string show(addrinfo *list) {
    // A null list, that is a failed lookup, shows as the text null, so failures compare like
    // answers.
    if (!list) return "null";
    std::string out = list->ai_canonname ? list->ai_canonname : "-";
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        // ai_addrlen bounds the copy to the element's own address size, and the rest of ss stays
        // zero.
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        char text[64] = "";
        sockaddr_ntop(&ss, text, sizeof text, 0);
        out += std::string(" ") + text;
    }
    // The list is released here, so a caller must not touch it after show returns.
    freeDupAddrinfo(list);
    return out;
}

void useDefaults() {
    hostCacheParams p = params();
    ns_setParams_(&p);
}

std::string lookup(const char *name) {
    return show(ns_getAddrinfoByName_(name));
}

sockaddr_storage addr(const char *text) {
    sockaddr_storage ss;
    parseAddr(text, &ss);
    return ss;
}

// Builds the IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4
// bytes.
sockaddr_storage mapped(const char *v4) {
    sockaddr_storage ss{};
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    inet_pton(AF_INET, v4, &sin6->sin6_addr.s6_addr[12]);
    return ss;
}

// The text null stands for a failed reverse lookup.
std::string reverseName(const sockaddr_storage &a) {
    char name[NS_NAME_BUFSIZE];
    const char *r = ns_getHostNameBySockaddr_(&a, name, sizeof name);
    return r ? r : "null";
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------

TEST(HostCacheSettings, TimesToLiveFollowTheirTexts) {
    EXPECT_EQ(0, inChild([] {
                  // The option dump shows both times-to-live.
                  auto ttls = [] {
                      logged.clear();
                      // The dump is asked for under the trace class, and its last logged line is
                      // read back.
                      ns_setLogClass_(NS_LC_TRACE);
                      ns_logIPv6Options();
                      std::string line = logged.empty() ? "" : logged.back();
                      // If the marker is missing the whole line is returned, so a failure message
                      // shows what was logged instead.
                      size_t p = line.find("hostCachePttl = <");
                      return p == std::string::npos ? line : line.substr(p);
                  };
                  // 30s gives 30, so text after the number is ignored. abc and -5 are expected to
                  // leave 30 and 5, the values the case before them set. 0 is accepted for both,
                  // and null texts bring back the defaults, 86400 and 20.
                  struct {
                      const char *positive;
                      const char *negative;
                      const char *expected;
                  } cases[] = {
                      {"30s", "5", "hostCachePttl = <30> hostCacheNttl = <5>"},
                      {"abc", "-5", "hostCachePttl = <30> hostCacheNttl = <5>"},
                      {"0", "0", "hostCachePttl = <0> hostCacheNttl = <0>"},
                      {nullptr, nullptr, "hostCachePttl = <86400> hostCacheNttl = <20>"},
                  };
                  for (const auto &c : cases) {
                      hostCacheParams p = params();
                      p.positiveTtl = c.positive;
                      p.negativeTtl = c.negative;
                      ASSERT_EQ(0, ns_setParams_(&p));
                      EXPECT_EQ(c.expected, ttls()) << (c.positive ? c.positive : "null");
                  }
                  // A null record changes nothing.
                  EXPECT_EQ(0, ns_setParams_(nullptr));
                  EXPECT_EQ("hostCachePttl = <86400> hostCacheNttl = <20>", ttls());
              }));
}

TEST(HostCacheSettings, StripListAndMaskError) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  // The empty pieces between and after the colons are dropped. The 13 bytes
                  // compared hold a.com and b.org in order, each after one prefix byte.
                  p.stripDomains = "a.com::b.org:";
                  ns_setParams_(&p);
                  char *list = ns_getStripDomains_();
                  ASSERT_NE(nullptr, list);
                  EXPECT_EQ(0, memcmp("\x05"
                                      "a.com"
                                      "\x05"
                                      "b.org",
                                      list, 13));
                  // The list comes back as a new allocation that the caller frees.
                  free(list);

                  // The client-library instance drops a bad mask without a word; the base-library
                  // instance keeps the warning for the daemon to log.
                  hostCacheParams q{};
                  // This record has no log sink and applies to the client instance only.
                  q.preferredIPMask = "bad";
                  ns_setParamsMT(&q);
                  EXPECT_EQ(nullptr, ns_getIPMaskError_());
                  // A /33 prefix is longer than IPv4's 32 bits, so this mask is rejected as well,
                  // and this time the message is kept.
                  p.preferredIPMask = "10.0.0.0/33";
                  ns_setParams_(&p);
                  EXPECT_STREQ("TAV_PREFERRED_IP_MASK is malformed/not valid",
                               ns_getIPMaskError_());
                  // With the strip list cleared, the getter gives null rather than an empty list.
                  p.stripDomains = nullptr;
                  ns_setParams_(&p);
                  EXPECT_EQ(nullptr, ns_getStripDomains_());
              }));
}

TEST(HostCacheSettings, PreferredNetworkOrdersAnswers) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.preferredIPMask = "192.168.0.0/16";
                  ns_setParams_(&p);
                  EXPECT_EQ("dual 192.168.7.1 10.2.0.1", lookup("dual"));
              }));
}

// ---- Forward lookups and their times-to-live --------------------------------------------------

TEST(HostCacheForward, AnswersAndFailuresLiveForTheirTimes) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.positiveTtl = "100";
                  p.negativeTtl = "20";
                  // Communication logging is switched on, and the failure message for ghost is
                  // expected in the log below.
                  p.logFlags = NS_LC_COMM;
                  ns_setParams_(&p);

                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  // The cache lowers NODE1 before looking it up, so it hits node1's entry and the
                  // resolver is not asked again.
                  EXPECT_EQ("node1 10.0.0.1", lookup("NODE1"));
                  EXPECT_EQ(1, forwardCalls.load());
                  // At age 99 of a 100-second time-to-live, the entry still serves.
                  fakeNow += 99;
                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  EXPECT_EQ(1, forwardCalls.load());
                  // At age 100 the entry has expired and the resolver is asked again: an entry
                  // lives while its age is below the time-to-live.
                  fakeNow += 1;
                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  EXPECT_EQ(2, forwardCalls.load());

                  // A failure is remembered with its code.
                  EXPECT_EQ("null", lookup("ghost"));
                  EXPECT_EQ(EAI_NONAME, ns_getLastError_());
                  EXPECT_TRUE(loggedContains("getAi: failed to get address for host ghost"));
                  // The second ghost lookup is served from the negative entry: still three calls,
                  // and the stored code is reported again.
                  EXPECT_EQ("null", lookup("ghost"));
                  EXPECT_EQ(EAI_NONAME, ns_getLastError_());
                  EXPECT_EQ(3, forwardCalls.load());
                  // After the 20-second negative time, the failure is asked of the resolver once
                  // more.
                  fakeNow += 20;
                  EXPECT_EQ("null", lookup("ghost"));
                  EXPECT_EQ(4, forwardCalls.load());

                  // A refresh resolves again whatever is cached, and a hit clears the last error.
                  show(ns_refreshEntryByName_("node1"));
                  // The refresh asked again although node1 was fresh, which makes the fifth call.
                  EXPECT_EQ(5, forwardCalls.load());
                  // A cached name answers 1 without a call, and that hit clears the error left by
                  // ghost to 0.
                  EXPECT_EQ(1, ns_hostExists_("node1"));
                  EXPECT_EQ(0, ns_getLastError_());
                  // An empty name is answered 0 without any resolver call, so the count stays at
                  // five.
                  EXPECT_EQ(0, ns_hostExists_(""));
                  EXPECT_EQ(5, forwardCalls.load());
              }));
}

TEST(HostCacheForward, TimeToLiveZeroCachesNothing) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.positiveTtl = "0";
                  p.negativeTtl = "0";
                  ns_setParams_(&p);
                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  EXPECT_EQ("null", lookup("ghost"));
                  EXPECT_EQ("null", lookup("ghost"));
                  // Four calls for four lookups: with both times at zero, neither answers nor
                  // failures are kept.
                  EXPECT_EQ(4, forwardCalls.load());
                  // Nor did the address cache learn the name.
                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  EXPECT_EQ(2, reverseCalls.load());
              }));
}

TEST(HostCacheForward, StripDomainsNormaliseNamesAndAnswers) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.stripDomains = "example.com";
                  // From here on, both the asked name and the canonical answer are lowered and
                  // lose the configured suffix.
                  ns_setParams_(&p);
                  // Asked as host1, answered as host1.
                  EXPECT_EQ("host1 10.0.1.1", lookup("HOST1.Example.Com"));
                  ASSERT_FALSE(asked.empty());
                  EXPECT_EQ("host1", asked.back());

                  char name[NS_NAME_BUFSIZE];
                  // The suffix is cut even with no dot before it, so hostexample.com becomes host.
                  // Both spellings are entered so that whichever name is asked resolves to the
                  // same canonical name.
                  forward["hostexample.com"] = {"hostexample.com", {"10.0.1.2"}};
                  forward["host"] = {"hostexample.com", {"10.0.1.2"}};
                  EXPECT_STREQ("host", ns_getHostNameByName_("hostexample.com", name, sizeof name));
                  // A suffix as long as the whole name stays.
                  forward["example.com"] = {"example.com", {"10.0.1.3"}};
                  // Only a suffix shorter than the whole name is cut; a name equal to the suffix
                  // is kept.
                  EXPECT_STREQ("example.com",
                               ns_getHostNameByName_("example.com", name, sizeof name));
                  // A buffer of one byte receives the empty text.
                  EXPECT_STREQ("", ns_getHostNameByName_("node1", name, 1));
                  // A zero-size buffer or a null name gives null instead of text.
                  EXPECT_EQ(nullptr, ns_getHostNameByName_("node1", name, 0));
                  EXPECT_EQ(nullptr, ns_getHostNameByName_(nullptr, name, sizeof name));
              }));
}

TEST(HostCacheForward, ShortAndQualifiedNamesShareOneGroup) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  // node1.a and node1 share their first label, and the cache keeps such names
                  // together.
                  EXPECT_EQ("node1.a 10.0.0.11", lookup("node1.a"));
                  // node1 is the same host as node1.a: found in the group.
                  EXPECT_EQ("node1.a 10.0.0.11", lookup("node1"));
                  EXPECT_EQ(1, forwardCalls.load());
                  // node1.b is not: an entry of its own beside node1.a.
                  EXPECT_EQ("node1.b 10.0.0.12", lookup("node1.b"));
                  EXPECT_EQ(2, forwardCalls.load());
                  // Each qualified name finds its own entry again, so both answers stay apart with
                  // no further calls.
                  EXPECT_EQ("node1.a 10.0.0.11", lookup("node1.a"));
                  EXPECT_EQ("node1.b 10.0.0.12", lookup("node1.b"));
                  EXPECT_EQ(2, forwardCalls.load());
              }));
}

TEST(HostCacheForward, LargeGroupAnswersAsAWalkOfItsEntriesWould) {
    // Random names of one group, in any case, some resolvable and some not: every lookup must
    // give what the first entry that is the same host gives, or resolve and add an entry.
    EXPECT_EQ(
        0, inChild([] {
            useDefaults();
            // The capitalised labels spell the lower-case ones in another case, and they must hit
            // the lowered entries.
            const char *labels[] = {"a", "b", "c", "d", "ab", "A", "B", "Ab"};
            // A fixed seed makes every run draw the same names, so a failing step can be replayed.
            std::mt19937 random(29);
            auto randomName = [&] {
                std::string name = "g";
                // One label in one run out of eight, two labels in a quarter of the rest,
                // otherwise three, giving names such as g.ab.A.c.
                for (int k = random() % 8 == 0 ? 1 : random() % 4 == 0 ? 2 : 3; k > 0; k--)
                    name += std::string(".") + labels[random() % 8];
                return name;
            };
            auto lower = [](std::string text) {
                for (char &c : text) c = static_cast<char>(tolower(c));
                return text;
            };
            // Every third draw, and any name already known, gets no address, so part of the group
            // never resolves. The others get 10.9.(i/256).(i%256); for example, i = 301 gives
            // 10.9.1.45.
            for (int i = 0; i < 400; i++) {
                std::string name = lower(randomName());
                if (forward.count(name) || i % 3 == 0) continue;
                forward[name] = {
                    name, {"10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256)}};
            }
            // The model of the cache: entries in the order they were made, each with the answer it
            // gives, where null is a stored failure.
            std::vector<std::pair<std::string, std::string>> entries;  // name, answer
            for (int step = 0; step < 3000; step++) {
                std::string asked = randomName(), name = lower(asked);
                std::string expected;
                // The expected answer is that of the first earlier entry isSameHostName matches.
                // Only when none matches is the name resolved, becoming a new entry even if it
                // fails.
                for (const auto &[have, answer] : entries)
                    if (isSameHostName(have.c_str(), name.c_str())) {
                        expected = answer;
                        break;
                    }
                if (expected.empty()) {
                    auto it = forward.find(name);
                    expected = it == forward.end() ? "null" : name + " " + it->second.addrs.front();
                    entries.emplace_back(name, expected);
                }
                ASSERT_EQ(expected, lookup(asked.c_str())) << "step " << step;
            }
            // More than 60 entries shows the group grew well beyond a handful of members.
            EXPECT_GT(entries.size(), 60u);
        }));
}

TEST(HostCacheForward, CacheInsertSwitchOffBypassesTheNameCache) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  // Storing answers is on by default.
                  EXPECT_EQ(1, ns_getCacheInsert_());
                  ns_setCacheInsert_(0);
                  lookup("node1");
                  lookup("node1");
                  // With storing off, each lookup calls the resolver: two lookups, two calls.
                  EXPECT_EQ(2, forwardCalls.load());
                  ns_setCacheInsert_(1);
                  lookup("node1");
                  lookup("node1");
                  // Back on, the first lookup stores the answer and the second hits it: one more
                  // call, not two.
                  EXPECT_EQ(3, forwardCalls.load());
              }));
}

TEST(HostCacheForward, SetHostEntryIsReadBackFromTheCacheUnderItsNormalisedName) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.stripDomains = "test";
                  ns_setParams_(&p);
                  sockaddr_storage a = addr("10.7.7.7");
                  addrinfo element{};
                  element.ai_family = AF_INET;
                  element.ai_addrlen = sizeof(sockaddr_in);
                  element.ai_addr = reinterpret_cast<sockaddr *>(&a);
                  char canonical[] = "Manual.Host";
                  element.ai_canonname = canonical;
                  // The element is stored under its canonical name, lowered, and the stored list
                  // is returned without asking the resolver. The suffix test does not match here,
                  // so nothing is cut.
                  EXPECT_EQ("manual.host 10.7.7.7", show(ns_setHostEntry_(&element)));
                  // manual finds manual.host, since a short name is the same host as a longer one
                  // that goes on after a dot.
                  EXPECT_EQ("manual.host 10.7.7.7", lookup("manual"));
                  EXPECT_STREQ("Manual.Host", canonical);  // the caller's list is left alone
                  char stripped[] = "Entry.Test";
                  element.ai_canonname = stripped;
                  // Entry.Test is lowered and loses the suffix with its dot, so it is stored and
                  // read back as entry.
                  EXPECT_EQ("entry 10.7.7.7", show(ns_setHostEntry_(&element)));
                  EXPECT_EQ("entry 10.7.7.7", lookup("ENTRY.test"));
                  EXPECT_EQ(0, forwardCalls.load());
                  element.ai_canonname = nullptr;
                  // An element with no canonical name is refused with null.
                  EXPECT_EQ(nullptr, ns_setHostEntry_(&element));
              }));
}

// ---- The hosts file ----------------------------------------------------------------------------

TEST(HostCacheHostsFile, PreloadedEntriesNeverExpireAndAnswerARefresh) {
    EXPECT_EQ(0, inChild([] {
                  // host[1-3] expands to host1, host2 and host3. host2 is also on the next line,
                  // so its entry holds both addresses in file order.
                  HostsDir hosts(
                      "10.1.0.1 host[1-3] alias1\n"
                      "10.1.0.9 host2\n"
                      "10.1.0.7 Edge.Example.Com edge\n");
                  hostCacheParams p = params(hosts.path());
                  p.stripDomains = "example.com";
                  ns_setParams_(&p);

                  EXPECT_EQ("host1 10.1.0.1", lookup("host1"));
                  EXPECT_EQ("host2 10.1.0.1 10.1.0.9", lookup("host2"));
                  // HOST3 is lowered before the lookup. alias1 answers with the entry of host3,
                  // the last name its line expanded to.
                  EXPECT_EQ("host3 10.1.0.1", lookup("HOST3"));
                  EXPECT_EQ("host3 10.1.0.1", lookup("alias1"));
                  // The file's name is lowered and stripped to edge, and the asked name is
                  // stripped the same way.
                  EXPECT_EQ("edge 10.1.0.7", lookup("edge.example.com"));
                  // Ten years on, nothing from the file has expired, and the refresh of host2 is
                  // answered from the file without a resolver call.
                  fakeNow += 10L * 365 * 86400;
                  EXPECT_EQ("host2 10.1.0.1 10.1.0.9", show(ns_refreshEntryByName_("host2")));
                  EXPECT_EQ(0, forwardCalls.load());

                  // The reverse lookup reads the file's first line of the address.
                  EXPECT_EQ("host1", reverseName(addr("10.1.0.1")));
                  EXPECT_EQ("host2", reverseName(addr("10.1.0.9")));
                  EXPECT_EQ(0, reverseCalls.load());

                  // The file is loaded once: a second setting does not read it again.
                  hosts.write("10.1.0.2 host1\n");
                  ns_setParams_(&p);
                  EXPECT_EQ("host1 10.1.0.1", lookup("host1"));

                  // Once the caches are freed, only the resolver is left.
                  ns_freeCache_();
                  // Freeing drops the preloaded entries, and since the file is read only once per
                  // process they do not come back. alias1 goes to the resolver, which does not
                  // know it.
                  EXPECT_EQ("null", lookup("alias1"));
                  EXPECT_EQ(1, forwardCalls.load());
              }));
}

TEST(HostCacheHostsFile, HugeRangeIsCappedInsteadOfTakingAllMemory) {
    EXPECT_EQ(0, inChild([] {
                  // The range claims a hundred million hosts. The load is expected to log that it
                  // names more than 100000 hosts, while a name such as h5 still resolves from it.
                  HostsDir hosts("10.1.0.1 h[1-100000000]\n10.1.0.2 later\n");
                  hostCacheParams p = params(hosts.path());
                  ns_setParams_(&p);
                  EXPECT_EQ("h5 10.1.0.1", lookup("h5"));
                  EXPECT_TRUE(loggedContains("names more than 100000 hosts"));
              }));
}

TEST(HostCacheHostsFile, OverlongLineIsSkippedWholeNeverCut) {
    EXPECT_EQ(0, inChild([] {
                  // Past the first 1,023 characters the line holds what would read as a line.
                  std::string head = "10.1.0.1 long ";
                  // The head and the padding fill exactly 1023 characters, so the text that looks
                  // like a line starts at character 1024 of the same line.
                  HostsDir hosts(head + std::string(1023 - head.size(), 'x') +
                                 "10.6.6.6 victim\n10.1.0.2 after\n");
                  hostCacheParams p = params(hosts.path());
                  ns_setParams_(&p);
                  EXPECT_TRUE(loggedContains("makeNameCacheFromQMTHostFile: line 1 of " +
                                             std::string(hosts.path()) +
                                             "/hosts is longer than 1023 characters; skipped"));
                  EXPECT_EQ("after 10.1.0.2", lookup("after"));
                  // victim is not learned from the tail of the skipped line. Its lookup goes to
                  // the resolver, which does not know it, and that is the one call counted.
                  EXPECT_EQ("null", lookup("victim"));
                  EXPECT_EQ(1, forwardCalls.load());
              }));
}

TEST(HostCacheHostsFile, ManyNamesOfOneGroupLoadWithTheirSameHostNames) {
    // One range puts every name under the first label x; each later name must still find
    // the names it is the same host as (a prefix up to a dot, or a longer name after a dot,
    // in any case) among all of them.
    EXPECT_EQ(0, inChild([] {
                  // The range makes 99,000 names under the first label x. Each later line adds its
                  // address to every loaded name it is the same host as.
                  HostsDir hosts(
                      "10.1.0.2 x.y[1-99000]\n"
                      "10.1.0.3 x.y7 x\n"
                      "10.1.0.4 x.y7.z\n"
                      "10.1.0.5 X.Y9\n");
                  hostCacheParams p = params(hosts.path());
                  ns_setParams_(&p);
                  EXPECT_EQ("x.y1 10.1.0.2 10.1.0.3", lookup("x.y1"));
                  EXPECT_EQ("x.y99000 10.1.0.2 10.1.0.3", lookup("x.y99000"));
                  EXPECT_EQ("x.y7 10.1.0.2 10.1.0.3 10.1.0.4", lookup("x.y7"));
                  // x answers with the first name of the group it matches, x.y1.
                  EXPECT_EQ("x.y1 10.1.0.2 10.1.0.3", lookup("x"));
                  // X.Y9 matches x.y9 in spite of its case, adding 10.1.0.5.
                  EXPECT_EQ("x.y9 10.1.0.2 10.1.0.3 10.1.0.5", lookup("x.y9"));
                  EXPECT_EQ(0, forwardCalls.load());
              }));
}

TEST(HostCacheHostsFile, CacheDisableReadsTheFileAtEachLookup) {
    EXPECT_EQ(0, inChild([] {
                  HostsDir hosts("10.1.0.1 host[1-3]\n");
                  hostCacheParams p = params(hosts.path());
                  p.cacheDisable = "Yes";
                  ns_setParams_(&p);
                  // The file is searched at lookup time, and the answer names host1, the first
                  // name on host2's line.
                  EXPECT_EQ("host1 10.1.0.1", lookup("host2"));
                  hosts.write("10.1.0.5 host2\n");
                  // The rewritten file is seen at once, with no reload.
                  EXPECT_EQ("host2 10.1.0.5", lookup("host2"));
                  // Resolver answers are still stored.
                  lookup("node1");
                  lookup("node1");
                  // Only file answers are re-read: the second node1 lookup hits the stored
                  // resolver answer.
                  EXPECT_EQ(1, forwardCalls.load());
              }));
}

TEST(HostCacheHostsFile, NoCacheLookupPrefersTheFile) {
    EXPECT_EQ(0, inChild([] {
                  HostsDir hosts("10.1.0.1 Node1.Example.Com\n");
                  hostCacheParams p = params(hosts.path());
                  p.stripDomains = "example.com";
                  ns_setParams_(&p);
                  char name[NS_NAME_BUFSIZE];
                  // node1 comes from the file's line, lowered and stripped, without a resolver
                  // call. www is not in the file, so both www lookups reach the resolver: nothing
                  // is stored, two calls.
                  EXPECT_STREQ("node1", ns_getHostNameByNameNoCache_("node1", name, sizeof name));
                  EXPECT_STREQ("web1", ns_getHostNameByNameNoCache_("www", name, sizeof name));
                  EXPECT_STREQ("web1", ns_getHostNameByNameNoCache_("www", name, sizeof name));
                  EXPECT_EQ(2, forwardCalls.load());
                  EXPECT_EQ(nullptr, ns_getHostNameByNameNoCache_("ghost", name, sizeof name));
                  // Names are compared by their resolved canonical names, so www and web1 match
                  // because both resolve to web1.
                  EXPECT_EQ(1, ns_sameOfficialName_("www", "web1"));
                  EXPECT_EQ(0, ns_sameOfficialName_("www", "node1"));
              }));
}

// ---- Reverse lookups and the own name ---------------------------------------------------------

TEST(HostCacheReverse, LoopbackAnswersTheOwnName) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  EXPECT_EQ("myhost.cluster", reverseName(addr("127.0.0.1")));
                  EXPECT_EQ("myhost.cluster", reverseName(addr("::1")));
                  EXPECT_EQ("myhost.cluster", reverseName(mapped("127.0.0.1")));
                  EXPECT_EQ(0, reverseCalls.load());
                  EXPECT_STREQ("myhost.cluster", qm_getmyhostname2());
                  EXPECT_EQ(1, forwardCalls.load());
              }));
}

TEST(HostCacheReverse, VirtualHostNameIsReturnedVerbatim) {
    EXPECT_EQ(0, inChild([] {
                  // The variable is returned as set, case kept, and no lookup is made for it.
                  setenv("VIRTUAL_HOSTNAME", "Virt.Example.COM", 1);
                  EXPECT_STREQ("Virt.Example.COM", qm_getmyhostname2());
                  EXPECT_STREQ("Virt.Example.COM", getmyhostname());
                  EXPECT_EQ(0, forwardCalls.load());
                  unsetenv("VIRTUAL_HOSTNAME");
                  // Once the variable is unset, the own name comes from resolving the system name
                  // again.
                  EXPECT_STREQ("myhost.cluster", qm_getmyhostname2());
                  // The virtual-cluster switch with a name wins over everything.
                  ns_setVirtualHostName_(1, "vnode");
                  EXPECT_STREQ("vnode", qm_getmyhostname2());
                  // Switched on without a name: the variable decides, and is kept.
                  ns_setVirtualHostName_(1, nullptr);
                  setenv("VIRTUAL_HOSTNAME", "v2", 1);
                  EXPECT_STREQ("v2", qm_getmyhostname2());
                  unsetenv("VIRTUAL_HOSTNAME");
                  EXPECT_STREQ("v2", qm_getmyhostname2());
                  ns_setVirtualHostName_(0, nullptr);
              }));
}

TEST(HostCacheReverse, OwnNameStaysValidWhileItDoesNotChange) {
    EXPECT_EQ(0, inChild([] {
                  // A caller may keep the own name; asking again for the same name must not
                  // release what it holds.
                  setenv("VIRTUAL_HOSTNAME", "virt1", 1);
                  const char *kept = qm_getmyhostname2();
                  ASSERT_NE(nullptr, kept);
                  EXPECT_STREQ("virt1", qm_getmyhostname2());
                  EXPECT_STREQ("virt1", kept);
                  const char *keptClient = getmyhostname();
                  EXPECT_STREQ("virt1", getmyhostname());
                  EXPECT_STREQ("virt1", keptClient);
                  // A new value is a new name.
                  setenv("VIRTUAL_HOSTNAME", "virt2", 1);
                  EXPECT_STREQ("virt2", qm_getmyhostname2());
                  unsetenv("VIRTUAL_HOSTNAME");

                  // Handing the stored name back in keeps it.
                  ns_setVirtualHostName_(1, "vnode");
                  ns_setVirtualHostName_(1, qm_getmyhostname2());
                  EXPECT_STREQ("vnode", qm_getmyhostname2());
                  ns_setVirtualHostName_(0, nullptr);
              }));
}

TEST(HostCacheReverse, MappedAndPlainIPv4ShareOneEntry) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  EXPECT_EQ("node1", reverseName(mapped("10.0.0.1")));
                  // One call covers both forms: the mapped address found the plain entry, because
                  // the resolver here could not have answered the mapped text at all.
                  EXPECT_EQ(1, reverseCalls.load());
                  // A failure is remembered too, for the negative time.
                  EXPECT_EQ("null", reverseName(addr("10.9.9.9")));
                  EXPECT_EQ("null", reverseName(mapped("10.9.9.9")));
                  EXPECT_EQ(2, reverseCalls.load());
                  // After the 20-second negative time, the resolver is asked again.
                  fakeNow += 20;
                  EXPECT_EQ("null", reverseName(addr("10.9.9.9")));
                  EXPECT_EQ(3, reverseCalls.load());
                  // A refresh asks again.
                  sockaddr_storage known = addr("10.0.0.1");
                  // The refreshed entry comes back with the reverse name as canonical name and the
                  // address itself.
                  EXPECT_EQ("node1 10.0.0.1", show(ns_refreshEntryBySockaddr_(&known)));
                  EXPECT_EQ(4, reverseCalls.load());
              }));
}

TEST(HostCacheReverse, ForwardAnswerTeachesTheAddressCacheTheAskedName) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  EXPECT_EQ("web1 10.0.0.5", lookup("www"));
                  // 10.0.0.5 is known as www: no reverse resolution, and www's answer names web1.
                  EXPECT_EQ("web1", reverseName(addr("10.0.0.5")));
                  EXPECT_EQ(0, reverseCalls.load());
                  EXPECT_EQ(1, forwardCalls.load());
              }));
}

TEST(HostCacheReverse, HostAndPortText) {
    EXPECT_EQ(0, inChild([] {
                  useDefaults();
                  sockaddr_storage a = addr("10.0.0.1");
                  sockaddr_setPort(&a, htons(7869));
                  // The port that may be shown is the description's if one is given, else the
                  // address's 7869. It is appended as name:port only when it differs from the
                  // third argument. Without a description, 7869 against 6881 shows node1:7869 and
                  // 7869 against 7869 shows node1; with one, 6881 against 6881 shows node1 and
                  // 6881 against 7000 shows node1:6881.
                  EXPECT_EQ("node1:7869 10.0.0.1",
                            show(ns_gethostbyport_(&a, nullptr, htons(6881))));
                  EXPECT_EQ("node1 10.0.0.1", show(ns_gethostbyport_(&a, nullptr, htons(7869))));
                  nsPortDesc desc{6881};
                  EXPECT_EQ("node1 10.0.0.1", show(ns_gethostbyport_(&a, &desc, htons(6881))));
                  EXPECT_EQ("node1:6881 10.0.0.1", show(ns_gethostbyport_(&a, &desc, htons(7000))));
                  sockaddr_storage unknown = addr("10.9.9.9");
                  // An address without a reverse name gives null, and the failure is logged with
                  // the address text.
                  EXPECT_EQ(nullptr, ns_gethostbyport_(&unknown, nullptr, 0));
                  EXPECT_TRUE(
                      loggedContains("ns_gethostbyport_: ns_getAddrinfoBySockaddr_() failed, for "
                                     "address 10.9.9.9"));
              }));
}

// ---- DHCP mode --------------------------------------------------------------------------------

TEST(HostCacheDhcp, ClientInstanceResolvesEveryForwardLookupAgain) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p{};
                  p.dhcpEnv = "y";
                  // In DHCP mode the client instance resolves node1 at every lookup: three
                  // lookups, three calls.
                  ns_setParamsMT(&p);
                  for (int i = 0; i < 3; i++) {
                      addrinfo *list = ns_getAddrinfoByNameMT("node1");
                      ASSERT_NE(nullptr, list);
                      freeDupAddrinfoMT(list);
                  }
                  EXPECT_EQ(3, forwardCalls.load());
                  // Without DHCP mode the stored answer serves.
                  p.dhcpEnv = nullptr;
                  // With DHCP mode off, node1 is stored when looked up, and a later lookup hits
                  // it.
                  ns_setParamsMT(&p);
                  freeDupAddrinfoMT(ns_getAddrinfoByNameMT("node1"));
                  EXPECT_EQ(3, forwardCalls.load());
              }));
}

TEST(HostCacheDhcp, BaseInstanceKeepsForwardAnswersAndFallsBackOnTheOldName) {
    EXPECT_EQ(0, inChild([] {
                  hostCacheParams p = params();
                  p.dhcpEnv = "Y";
                  p.logFlags = NS_LC_COMM;
                  ns_setParams_(&p);
                  EXPECT_EQ(1, ns_getDhcpEnv_());
                  lookup("node1");
                  lookup("node1");
                  // The base instance still stores forward answers in DHCP mode.
                  EXPECT_EQ(1, forwardCalls.load());

                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  // Reverse lookups are resolved every time in DHCP mode: two lookups, two calls.
                  EXPECT_EQ(2, reverseCalls.load());
                  // The address has gone from the resolver: the name known before answers.
                  reverse.erase("10.0.0.1");
                  // The resolver now fails for the address, yet the name stored earlier answers,
                  // and the fallback is logged.
                  EXPECT_EQ("node1", reverseName(addr("10.0.0.1")));
                  EXPECT_EQ(3, reverseCalls.load());
                  EXPECT_TRUE(loggedContains("using cached entry for DHCP enviroment"));
              }));
}

TEST(HostCacheDhcp, AttributeRefreshTakesNewFlags) {
    EXPECT_EQ(0, inChild([] {
                  static int calls;
                  // The callback counts its calls and gives the flag 0x1 each time.
                  ns_setHostAttribFunc_([](const char *, int) { return ++calls > 0 ? 0x1 : -1; });
                  hostCacheParams p = params();
                  p.dhcpEnv = "y";
                  ns_setParams_(&p);
                  lookup("node1");
                  int before = calls;
                  // Even with fresh flags, one refresh calls the callback once.
                  ns_updateCache();  // flags are fresh
                  EXPECT_EQ(before + 1, calls);
                  // A day later, one refresh calls it twice more.
                  fakeNow += 86400;
                  ns_updateCache();
                  EXPECT_EQ(before + 3, calls);
                  ns_setHostAttribFunc_(nullptr);
              }));
}

// ---- The timed resolver behind the cache ------------------------------------------------------

TEST(HostCacheTimedResolver, TimedOutLookupIsANegativeAnswer) {
    EXPECT_EQ(0, inChild([] {
                  int gate[2];
                  ASSERT_EQ(0, pipe(gate));
                  // Nothing is written to this pipe until its write end is closed at the end, so a
                  // lookup of slowhost blocks until then.
                  gateFd = gate[0];
                  gateName = "slowhost";
                  useDefaults();
                  // A timeout of 100 against a lookup that never ends forces the timeout path. It
                  // is restored to 10000 right after.
                  ns_setResolverTimeout_(100);
                  EXPECT_EQ("null", lookup("slowhost"));
                  ns_setResolverTimeout_(10000);
                  // The timed-out lookup is reported as EAI_NONAME, as if the name did not exist,
                  // and the timeout is logged.
                  EXPECT_EQ(EAI_NONAME, ns_getLastError_());
                  EXPECT_EQ(0, forwardCalls.load());  // the parent never asked
                  EXPECT_TRUE(loggedContains("communication  timeout"));
                  // The next lookup is served by a new child.
                  EXPECT_EQ("node1 10.0.0.1", lookup("node1"));
                  EXPECT_EQ(1, forwardCalls.load());
                  ns_setResolverTimeout_(-1);
                  lookup("web1");
                  // Closing the write end gives the blocked lookup end of file, so it can finish.
                  // Each resolver child named in the log is then waited for, so none is left
                  // running.
                  close(gate[1]);
                  for (const auto &line : logged)
                      if (line.find("new name resolution server <") != std::string::npos)
                          waitpid(atoi(line.c_str() + line.find('<') + 1), nullptr, 0);
              }));
}

// ---- The locked instance under load -------------------------------------------------------------

TEST(HostCacheLocked, SurvivesConcurrentLookupsAndRefreshes) {
    EXPECT_EQ(0, inChild([] {
                  HostsDir hosts("10.3.0.1 fixed[1-20]\n");
                  hostCacheParams p{};
                  p.hostsDir = hosts.path();
                  // The clock never moves here, so stored answers stay live. The refreshes are
                  // what replace entries while other threads are reading them.
                  p.positiveTtl = "1";
                  ns_setParamsMT(&p);
                  ns_setLogFuncMT(captureLog);
                  ns_setLogClassMT(NS_LC_TRACE | NS_LC_COMM);

                  std::atomic<int> wrong{0};
                  std::vector<std::thread> threads;
                  for (int t = 0; t < 6; t++) {
                      threads.emplace_back([t, &wrong] {
                          char name[NS_NAME_BUFSIZE];
                          sockaddr_storage a = addr("10.0.0.1");
                          for (int i = 0; i < 300; i++) {
                              // Each thread starts at a different one of the 20 file names, so
                              // threads hit different entries at the same moment.
                              std::string fixed = "fixed" + std::to_string(1 + (i + t) % 20);
                              // Every third round refreshes instead of reading, which replaces an
                              // entry other threads may be reading at that moment.
                              addrinfo *list = (i % 3 == 0) ? ns_refreshEntryByNameMT(fixed.c_str())
                                                            : ns_getAddrinfoByNameMT(fixed.c_str());
                              if (!list || strcmp(list->ai_canonname, fixed.c_str()) != 0) wrong++;
                              freeDupAddrinfoMT(list);
                              list = (i % 2) ? ns_refreshEntryByNameMT("www")
                                             : ns_getAddrinfoByNameMT("www");
                              if (!list) wrong++;
                              freeDupAddrinfoMT(list);
                              if (!ns_getHostNameBySockaddrMT(&a, name, sizeof name) ||
                                  strcmp(name, "node1") != 0)
                                  wrong++;
                              // ghost never exists, whether it is resolved or found in its
                              // negative entry.
                              if (ns_hostExistsMT("ghost") != 0) wrong++;
                              if (i % 50 == 0) {
                                  freeDupAddrinfoMT(ns_refreshEntryBySockaddrMT(&a));
                                  ns_getLastErrorMT();
                              }
                          }
                      });
                  }
                  for (auto &th : threads) th.join();
                  // Any wrong or missing answer from any thread is counted, and none is allowed.
                  EXPECT_EQ(0, wrong.load());
              }));
}
