/*
 * Tests the range-name helpers, the hosts-file readers and the forked resolver. Range words such
 * as host[1-3] are checked for syntax, expanded name by name and matched against names. The
 * hosts-file readers run against a temporary directory that a HostsDir creates and removes around
 * each test. captureLog gathers every logged line into the shared `logged` vector, which tests
 * clear before they look for a message, and it records resolver child pids so the ForkedResolver
 * fixture can reap them. That fixture installs fake resolver calls whose answers depend on the
 * host name and on a pipe used as a gate.
 */
#include "base/names/hosts_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"

namespace {

std::vector<std::string> logged;
std::vector<pid_t> resolverChildren;  // every child the resolvers started, reaped at the end

// Every line is kept. A line that announces a new resolver server also yields the child's pid:
// atoi reads the digits after the "<" and stops at the ">". For example, "new name resolution
// server <4242> created" adds 4242.
void captureLog(int, const char *text) {
    logged.emplace_back(text);
    if (const char *p = strstr(text, "new name resolution server <"))
        resolverChildren.push_back(atoi(p + strlen("new name resolution server <")));
}

// Matches a substring anywhere in any captured line, so the expected messages can be fragments of
// longer log text.
bool loggedContains(const std::string &part) {
    for (const auto &line : logged)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// traceSink lets trace-class messages reach captureLog. quietSink passes class 0, so those
// messages are dropped, as the check after the message table shows.
const nsLogSink traceSink{captureLog, NS_LC_TRACE};
const nsLogSink quietSink{captureLog, 0};

// Lists the names a range word expands to by repeated calls that share one buffer, capped at 20
// names.
std::vector<std::string> expand(const char *word) {
    std::vector<std::string> names;
    // The buffer starts empty and is handed back on every call, so each name comes from what the
    // previous call left there. The cap of 20 ends walks that circle, such as h[1-3,2].
    char buffer[NS_RANGE_BUFSIZE] = "";
    while (names.size() < 20 && nextAlphaNumericRange_(quietSink, buffer, word))
        names.emplace_back(buffer);
    return names;
}

// A directory holding one "hosts" file, removed afterwards.
class HostsDir {
  public:
    // mkdtemp fills in the XXXXXX of tmpl and returns its address, so dir_ copies the name before
    // tmpl goes out of scope. The temporary ofstream writes the content and closes at the end of
    // the statement, so the file is complete before any reader opens it.
    explicit HostsDir(const std::string &content) {
        char tmpl[] = "/tmp/hostsfileXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/hosts") << content;
    }
    // The file goes first because rmdir only removes an empty directory.
    ~HostsDir() {
        unlink((dir_ + "/hosts").c_str());
        rmdir(dir_.c_str());
    }
    const char *path() const { return dir_.c_str(); }

  private:
    std::string dir_;
};

struct elem {
    std::string addr;
    std::string canon;
};

// Turns a resolver result list into address text plus canonical name and frees the list. Callers
// can therefore pass the return value of hostsFileByName_ straight in, and a null list gives an
// empty vector.
std::vector<elem> elements(addrinfo *list) {
    std::vector<elem> out;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        // ai_addr is copied into a zeroed sockaddr_storage because sockaddr_ntop takes the storage
        // form.
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        char text[64] = "";
        sockaddr_ntop(&ss, text, sizeof text, 0);
        out.push_back({text, ai->ai_canonname ? ai->ai_canonname : ""});
    }
    freeDupAddrinfo(list);
    return out;
}

// Builds an IPv4 socket address with port 0 from dotted text, for the reverse lookups.
sockaddr_storage ipv4(const char *text) {
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
    return ss;
}

// Builds ::ffff:a.b.c.d. Value-initialisation zeroes the first ten bytes, bytes 10 and 11 become
// 0xff, and the IPv4 address fills the last four bytes.
sockaddr_storage mapped(const char *v4) {
    sockaddr_storage ss{};
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    inet_pton(AF_INET, v4, &sin6->sin6_addr.s6_addr[12]);
    return ss;
}

}  // namespace

// 1 means a well-formed range word and 0 anything else. Trailing text after "]", a missing name,
// mixed digit and letter values and a multi-letter value fail, while "h[]" and "h[1--3]" pass.
TEST(RangeSyntax, WellFormedAndMalformedWords) {
    struct {
        const char *word;
        int expected;
    } cases[] = {
        {"abc", 0},        {"host[1-3]", 1}, {"n[a-c,x]", 1}, {"node[01-03]", 1},
        {"host[1-3]x", 0}, {"[1-3]", 0},     {"h[1,a]", 0},   {"h[ab]", 0},
        {"h[1-2-3]", 0},   {"h[]", 1},       {"h[1--3]", 1},  {"h]1[", 0},
        {"h[1 2]", 0},     {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, checkRangeSyntax_(quietSink, c.word)) << c.word;
}

// With traceSink each rejected word logs its reason, and the test looks for that text among the
// captured lines.
TEST(RangeSyntax, ExplainsWhyAWordIsNoRange) {
    struct {
        const char *word;
        const char *message;
    } cases[] = {
        {"h[1,a]", "h[1,a] Cannot mix digital and alphabetical indices"},
        {"h[ab]", "Alphabetical field can only be one letter"},
        {"[1-3]", "[1-3] does not contain a name"},
        {"host[1-3]x", "[] do not match in host[1-3]x"},
        {"abc", "abc does not contain [, skip the syntax check."},
    };
    for (const auto &c : cases) {
        logged.clear();
        checkRangeSyntax_(traceSink, c.word);
        EXPECT_TRUE(loggedContains(c.message)) << c.word;
    }
    // Without the trace class nothing is written.
    logged.clear();
    checkRangeSyntax_(nsLogSink{captureLog, 0}, "h[ab]");
    EXPECT_TRUE(logged.empty());
}

// chkRangeField_ returns 0 for digits (surrounding spaces allowed), 1 for a single letter of
// either case, and -1 for anything else, including the empty field.
TEST(RangeSyntax, FieldKinds) {
    struct {
        const char *value;
        int expected;
    } cases[] = {{"12", 0},  {" 007 ", 0}, {"a", 1},   {"Z", 1},    {"", -1},
                 {"ab", -1}, {"1a", -1},   {"a1", -1}, {"1 2", -1}, {"*", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, chkRangeField_(quietSink, c.value)) << c.value;
}

// Names come in list order with leading zeros dropped (node[01-03] gives node1). A word that is
// not a valid range comes back unchanged as its only name, and h[] gives none.
TEST(RangeExpansion, EveryNameInListOrder) {
    using names = std::vector<std::string>;
    struct {
        const char *word;
        names expected;
    } cases[] = {
        {"abc", {"abc"}},
        {"host[1-3]", {"host1", "host2", "host3"}},
        {"n[a-c,x]", {"na", "nb", "nc", "nx"}},
        {"node[01-03]", {"node1", "node2", "node3"}},
        {"h[1--3]", {"h1", "h2", "h3"}},
        {"h[8-11,20]", {"h8", "h9", "h10", "h11", "h20"}},
        {"host[1-3]x", {"host[1-3]x"}},
        {"h[ab]", {"h[ab]"}},
        {"h[]", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, expand(c.word)) << c.word;
}

TEST(RangeExpansion, OverlappingValuesDoNotLoopForEver) {
    // Walking name by name circles: after h3 comes h2 again, then h3 ...
    std::vector<std::string> walked = expand("h[1-3,2]");
    ASSERT_EQ(20u, walked.size());
    EXPECT_EQ((std::vector<std::string>{"h1", "h2", "h3", "h2", "h3", "h2"}),
              std::vector<std::string>(walked.begin(), walked.begin() + 6));
    // Unlike the name-by-name walk, forEachRangeName_ stops for h[1-3,2] after four names, and a
    // plain word is visited once as itself.
    std::vector<std::string> names;
    forEachRangeName_(quietSink, "h[1-3,2]", [&](const char *name) {
        names.emplace_back(name);
        return true;
    });
    EXPECT_EQ(4u, names.size());
    names.clear();
    forEachRangeName_(quietSink, "plain", [&](const char *name) {
        names.emplace_back(name);
        return true;
    });
    EXPECT_EQ(std::vector<std::string>{"plain"}, names);
}

// Only the part before the first dot is tested against the range. host02 counts as host2, so
// values compare by number. A bare prefix, a letter where digits are expected, and a word without
// brackets all give 0.
TEST(RangeMembership, NamesInsideAndOutside) {
    struct {
        const char *name;
        const char *word;
        int expected;
    } cases[] = {
        {"host2", "host[1-3]", 1},  {"host4", "host[1-3]", 0},
        {"host02", "host[1-3]", 1}, {"host2.example.com", "host[1-3]", 1},
        {"host", "host[1-3]", 0},   {"hostx", "host[1-3]", 0},
        {"nb", "n[a-c,x]", 1},      {"nx", "n[a-c,x]", 1},
        {"nd", "n[a-c,x]", 0},      {"n98", "n[a-c]", 0},
        {"other2", "host[1-3]", 0}, {"host2", "host2", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, hostNameInRange_(quietSink, c.name, c.word))
            << c.name << " " << c.word;
}

// Comparison ignores case and stops at the end of the shorter name only when the longer one goes
// on with a dot. host1 against host10 gives 0, and a null name gives 0.
TEST(SameHostName, ComparesUpToTheShorterNameAndADot) {
    struct {
        const char *a;
        const char *b;
        int expected;
    } cases[] = {{"host1", "HOST1.a.com", 1}, {"host1.a", "host1.b", 0},     {"host1", "host10", 0},
                 {"host1", "host1", 1},       {"host1.a.com", "host1.a", 1}, {nullptr, "x", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, isSameHostName(c.a, c.b)) << (c.a ? c.a : "null") << " " << c.b;
}

TEST(HostsFileReaders, ForwardCollectsEveryLineWithThePreferredFirst) {
    // The file exercises a comment line, a range word, an inline "#" that hides alias2, an address
    // with no name, an unreadable address, and a tab with trailing spaces as separators.
    HostsDir hosts(
        "# cluster hosts\n"
        "10.0.0.1 host[1-3]\n"
        "10.0.0.9 other alias1 # alias2\n"
        "10.0.0.8 alias1\n"
        "10.0.0.7\n"
        "300.1.1.1 broken\n"
        "10.0.0.6\tbroken  \n");

    // A member of a range resolves to the line's address with its first name.
    auto found = elements(hostsFileByName_(quietSink, hosts.path(), "host2"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("10.0.0.1", found[0].addr);
    EXPECT_EQ("host1", found[0].canon);

    // Two lines: the one whose first name is the asked name leads.
    found = elements(hostsFileByName_(quietSink, hosts.path(), "alias1"));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("10.0.0.8", found[0].addr);
    EXPECT_EQ("alias1", found[0].canon);
    EXPECT_EQ("10.0.0.9", found[1].addr);
    EXPECT_EQ("other", found[1].canon);

    EXPECT_TRUE(elements(hostsFileByName_(quietSink, hosts.path(), "alias2")).empty());
    // The line with the bad address is skipped, the good one found.
    found = elements(hostsFileByName_(quietSink, hosts.path(), "BROKEN.example.com"));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("10.0.0.6", found[0].addr);

    // An empty name, a missing directory and a null path each give no list at all.
    EXPECT_EQ(nullptr, hostsFileByName_(quietSink, hosts.path(), ""));
    EXPECT_EQ(nullptr, hostsFileByName_(quietSink, "/nonexistent", "host1"));
    EXPECT_EQ(nullptr, hostsFileByName_(quietSink, nullptr, "host1"));
}

TEST(HostsFileReaders, ReverseTakesTheFirstLineOfTheAddress) {
    HostsDir hosts(
        "10.0.0.7\n"
        "10.0.0.1 host[1-3] extra\n"
        "10.0.0.1 later\n"
        "10.0.0.2 abc\n");
    char name[NS_NAME_BUFSIZE];
    sockaddr_storage a1 = ipv4("10.0.0.1");
    ASSERT_EQ(0, hostsFileBySockaddr_(quietSink, hosts.path(), &a1, name, sizeof name));
    EXPECT_STREQ("host1", name);

    // An IPv4-mapped IPv6 address finds its IPv4 line.
    sockaddr_storage m2 = mapped("10.0.0.2");
    ASSERT_EQ(0, hostsFileBySockaddr_(quietSink, hosts.path(), &m2, name, sizeof name));
    EXPECT_STREQ("abc", name);

    // Cut to the buffer.
    char small[3];
    ASSERT_EQ(0, hostsFileBySockaddr_(quietSink, hosts.path(), &a1, small, sizeof small));
    EXPECT_STREQ("ho", small);

    // An address line without a name is no answer.
    sockaddr_storage a7 = ipv4("10.0.0.7");
    EXPECT_EQ(-1, hostsFileBySockaddr_(quietSink, hosts.path(), &a7, name, sizeof name));
    sockaddr_storage a3 = ipv4("10.0.0.3");
    EXPECT_EQ(-1, hostsFileBySockaddr_(quietSink, hosts.path(), &a3, name, sizeof name));
    // A zero-length buffer is refused, not written.
    EXPECT_EQ(-1, hostsFileBySockaddr_(quietSink, hosts.path(), &a1, name, 0));
    EXPECT_EQ(-1, hostsFileBySockaddr_(quietSink, "/nonexistent", &a1, name, sizeof name));
}

TEST(HostsFileReaders, OverlongLineIsSkippedWholeNeverCut) {
    // Past the first 1,023 characters, the long line holds what would read as a line of its own.
    std::string head = "10.0.0.1 long ";
    std::string fits = "10.0.0.3 " + std::string(1023 - 9, 'y');
    HostsDir hosts(head + std::string(1023 - head.size(), 'x') + "10.6.6.6 victim\n" +
                   "10.0.0.2 after\n" + fits + "\n" + "10.0.0.4 last");
    logged.clear();
    EXPECT_TRUE(elements(hostsFileByName_(quietSink, hosts.path(), "victim")).empty());
    EXPECT_TRUE(loggedContains("getAiFromQMTHostFileByName: line 1 of " +
                               std::string(hosts.path()) +
                               "/hosts is longer than 1023 characters; skipped"));
    char name[NS_NAME_BUFSIZE];
    sockaddr_storage planted = ipv4("10.6.6.6");
    EXPECT_EQ(-1, hostsFileBySockaddr_(quietSink, hosts.path(), &planted, name, sizeof name));

    // The lines around it, one that just fits, and a last one without its newline are read.
    struct {
        const char *addr;
        std::string name;
    } kept[] = {{"10.0.0.2", "after"}, {"10.0.0.3", fits.substr(9)}, {"10.0.0.4", "last"}};
    for (const auto &k : kept) {
        auto found = elements(hostsFileByName_(quietSink, hosts.path(), k.name.c_str()));
        ASSERT_EQ(1u, found.size()) << k.addr;
        EXPECT_EQ(k.addr, found[0].addr);
        sockaddr_storage a = ipv4(k.addr);
        ASSERT_EQ(0, hostsFileBySockaddr_(quietSink, hosts.path(), &a, name, sizeof name));
        // Only up to the buffer's size less one is compared, because the reverse reader cuts a
        // longer name to the buffer.
        EXPECT_EQ(k.name.substr(0, sizeof name - 1), name);
    }
}

// ---------------------------------------------------------------------------------------------
// The forked resolver, with a resolver that knows "good" and 10.0.0.1, hangs on "hang" until the
// gate opens, makes the child ignore SIGTERM on "shrug", and fails everything else.

namespace {

// gateFd is the read end of the fixture's pipe. parentResolverCalls counts fake calls in this
// process only, and increments made in a forked child never reach it.
int gateFd = -1;
int parentResolverCalls = 0;

int fakeGetaddrinfo(const char *host, int, int, int, int, addrinfo **result) {
    parentResolverCalls++;
    *result = nullptr;
    // A child that handles "shrug" ignores SIGTERM from then on, so a later time-out's SIGTERM
    // does not end it.
    if (strcmp(host, "shrug") == 0) {
        signal(SIGTERM, SIG_IGN);
        return 0;
    }
    // The read blocks until a byte arrives or the write end closes (read returns 0). Only an
    // error, such as an interrupted read, repeats the loop.
    if (strcmp(host, "hang") == 0) {
        char c;
        while (read(gateFd, &c, 1) < 0) {
        }
        return 0;
    }
    // "good" succeeds with an empty result list, and every other name fails with EAI_NONAME.
    return strcmp(host, "good") == 0 ? 0 : EAI_NONAME;
}

void fakeFreeaddrinfo(addrinfo *) {}

// Treats the address as IPv4 whatever its length, and answers "good" only for 10.0.0.1.
int fakeGetnameinfo(const sockaddr *addr, socklen_t, char *host, socklen_t hostLen, char *,
                    socklen_t, int) {
    parentResolverCalls++;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, sizeof text);
    if (strcmp(text, "10.0.0.1") != 0) return EAI_NONAME;
    snprintf(host, hostLen, "good");
    return 0;
}

class ForkedResolver : public ::testing::Test {
  protected:
    // The fakes are installed before any request, so each child forked later inherits them. Every
    // test gets a fresh gate pipe and counters.
    void SetUp() override {
        hostResolverCalls calls{fakeGetaddrinfo, fakeFreeaddrinfo, fakeGetnameinfo, nullptr};
        setHostResolverCalls_(&calls);
        ASSERT_EQ(0, pipe(gate));
        gateFd = gate[0];
        parentResolverCalls = 0;
        logged.clear();
    }
    // As the timeout test shows, a call made with no limit ends the child. Closing the write end
    // lets a child stuck on "hang" return. Every logged pid is waited for so none stays a zombie,
    // and pids already reaped just fail waitpid.
    void TearDown() override {
        // Lifting the limit stops the child; a closed gate frees one that still hangs.
        resolver.timeout = -1;
        addrinfo *unused = nullptr;
        resolver.getaddrinfo(quietSink, "good", -1, 0, AF_UNSPEC, SOCK_STREAM, &unused);
        close(gate[1]);
        close(gate[0]);
        setHostResolverCalls_(nullptr);
        for (pid_t pid : resolverChildren) waitpid(pid, nullptr, 0);
        resolverChildren.clear();
    }
    pid_t child() const { return resolver.childPid(); }
    // Counts the valid descriptors among 0 to 1023, to check that a child's pipes are closed once
    // it ends.
    static int openDescriptors() {
        int count = 0;
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) >= 0) count++;
        return count;
    }
    // Whether the child was already collected, leaving no zombie behind.
    static bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

    int gate[2] = {-1, -1};
    nsForkedResolver resolver;
};

}  // namespace

// One child answers all four lookups, and parentResolverCalls stays 0 because the fakes ran in
// that child. A null host is refused as NS_RESOLVE_BROKEN.
TEST_F(ForkedResolver, AnswersInTimeFromOneLongLivedChild) {
    EXPECT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(traceSink, "good", 1, 5000));
    pid_t first = child();
    ASSERT_GT(first, 0);
    EXPECT_TRUE(
        loggedContains("new name resolution server <" + std::to_string(first) + "> created"));
    EXPECT_EQ(NS_RESOLVE_FAILED, resolver.resolveHostByDNS(traceSink, "nosuchhost", 1, 5000));
    EXPECT_TRUE(loggedContains("host <nosuchhost> resolution failed, in time"));
    EXPECT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(traceSink, "10.0.0.1", 0, 5000));
    EXPECT_EQ(NS_RESOLVE_FAILED, resolver.resolveHostByDNS(traceSink, "10.9.9.9", 0, 5000));
    EXPECT_EQ(first, resolver.childPid());
    EXPECT_EQ(0, parentResolverCalls);
    EXPECT_EQ(NS_RESOLVE_BROKEN, resolver.resolveHostByDNS(traceSink, nullptr, 1, 5000));
}

TEST_F(ForkedResolver, LimitReachedKillsAndCollectsTheChild) {
    // The first request makes sure a child exists, so its pid can be checked after the time-out.
    ASSERT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(quietSink, "good", 1, 5000));
    pid_t pid = resolver.childPid();
    // A 50 ms limit against "hang" times out. The child is killed and collected, and childPid
    // drops to -1.
    EXPECT_EQ(NS_RESOLVE_TIMEOUT, resolver.resolveHostByDNS(traceSink, "hang", 1, 50));
    EXPECT_TRUE(loggedContains("failed to resolve host <hang>: communication  timeout"));
    EXPECT_EQ(-1, resolver.childPid());
    EXPECT_TRUE(reaped(pid));

    // A limit of 0 gives up at once.
    EXPECT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(quietSink, "good", 1, 5000));
    pid = resolver.childPid();
    EXPECT_EQ(NS_RESOLVE_TIMEOUT, resolver.resolveHostByDNS(quietSink, "hang", 1, 0));
    EXPECT_TRUE(reaped(pid));
}

TEST_F(ForkedResolver, ChildIgnoringTheSignalIsKilledAndNoLateAnswerIsRead) {
    // This child survives the SIGTERM of the time-out and would answer '1' once the gate opens.
    ASSERT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(quietSink, "shrug", 1, 5000));
    pid_t old = resolver.childPid();
    EXPECT_EQ(NS_RESOLVE_TIMEOUT, resolver.resolveHostByDNS(quietSink, "hang", 1, 50));
    EXPECT_TRUE(reaped(old));
    // The write opens the gate, so the old child would now answer if it still lived.
    ASSERT_EQ(1, write(gate[1], "x", 1));
    // Were the old pipes kept, a late '1' would be read as the answer to this request.
    EXPECT_EQ(NS_RESOLVE_FAILED, resolver.resolveHostByDNS(quietSink, "nosuchhost", 1, 5000));
    EXPECT_NE(old, child());
}

TEST_F(ForkedResolver, DeadChildIsCollectedAndReplacedBeforeTheNextRequest) {
    ASSERT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(quietSink, "good", 1, 5000));
    pid_t dead = resolver.childPid();
    // SIGKILL ends the child. waitid with WNOWAIT returns once it has died but leaves it
    // uncollected, so the resolver itself must notice and reap it.
    kill(dead, SIGKILL);
    // Dead, not yet collected: the resolver notices it before its next request.
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(dead), &info, WEXITED | WNOWAIT));
    EXPECT_EQ(NS_RESOLVE_OK, resolver.resolveHostByDNS(traceSink, "good", 1, 5000));
    EXPECT_TRUE(loggedContains("my_rd_select_: got exception"));
    EXPECT_NE(dead, child());
    EXPECT_TRUE(reaped(dead));
}

// With a limit set, the child checks each lookup first. A name or address the child refuses never
// reaches the parent's fake, while an accepted one calls the fake once in the parent to build the
// answer. That is why the count goes 0, 1, then 2 after one known and one unknown address.
TEST_F(ForkedResolver, TimedLookupsRefuseWithoutAskingTheParentsResolver) {
    int descriptors = openDescriptors();
    resolver.timeout = 5000;
    addrinfo *result = nullptr;
    EXPECT_EQ(EAI_NONAME, resolver.getaddrinfo(quietSink, "nosuchhost", -1, 0, AF_UNSPEC,
                                               SOCK_STREAM, &result));
    EXPECT_EQ(0, parentResolverCalls);
    EXPECT_EQ(0, resolver.getaddrinfo(quietSink, "good", -1, 0, AF_UNSPEC, SOCK_STREAM, &result));
    EXPECT_EQ(1, parentResolverCalls);

    char host[NS_NAME_BUFSIZE];
    sockaddr_storage known = ipv4("10.0.0.1"), unknown = ipv4("10.9.9.9");
    EXPECT_EQ(0, resolver.getnameinfo(quietSink, &known, sizeof(sockaddr_in), host, sizeof host,
                                      nullptr, 0, NI_NAMEREQD));
    EXPECT_STREQ("good", host);
    EXPECT_EQ(EAI_NONAME, resolver.getnameinfo(quietSink, &unknown, sizeof(sockaddr_in), host,
                                               sizeof host, nullptr, 0, NI_NAMEREQD));
    EXPECT_EQ(2, parentResolverCalls);

    // Lifting the limit ends the child; lookups then go straight to the resolver.
    pid_t pid = resolver.childPid();
    resolver.timeout = -1;
    EXPECT_EQ(EAI_NONAME, resolver.getaddrinfo(quietSink, "nosuchhost", -1, 0, AF_UNSPEC,
                                               SOCK_STREAM, &result));
    EXPECT_EQ(3, parentResolverCalls);
    EXPECT_EQ(-1, resolver.childPid());
    EXPECT_TRUE(reaped(pid));
    // The child's pipes went with it.
    EXPECT_EQ(descriptors, openDescriptors());
}

// A 1,100-character name is refused as NS_RESOLVE_BROKEN, and no child is started.
TEST_F(ForkedResolver, OverlongRequestGoesStraightToTheResolver) {
    std::string name(1100, 'x');
    EXPECT_EQ(NS_RESOLVE_BROKEN, resolver.resolveHostByDNS(quietSink, name.c_str(), 1, 5000));
    EXPECT_EQ(-1, resolver.childPid());
}
