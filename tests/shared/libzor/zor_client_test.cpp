// The kernel client library against a scripted kernel: client keys, opening
// with master failover and TLS, the request and reply core, registration and
// the event thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_client.h"
#include "shared/libzor/zor_internal.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/test_certs.h"

namespace {

// Upper bound on every wait in this file, so a test whose expectation never comes true fails
// instead of hanging.
constexpr auto kPatience = std::chrono::seconds(10);
// Loopback address that the one-master kernels listen on; the failover test uses it together with
// 127.0.0.3.
const char kMaster[] = "127.0.0.2";

// A connection built as zor_open2 takes it.
zorConn *openTo(const std::string &list, int port, int readTimeout,
                const std::string &tsParams = "");

// Closes its connection however the test ends, so no event thread outlives it.
using ConnPtr = std::unique_ptr<zorConn, decltype(&zor_close)>;
// If a test ASSERT returns early, the connection is still closed when the pointer leaves scope.
// When openTo returns null, the pointer holds null and zor_close is not called, so tests check
// get() against nullptr.
ConnPtr connectTo(const std::string &list, int port, int readTimeout,
                  const std::string &tsParams = "") {
    return ConnPtr(openTo(list, port, readTimeout, tsParams), zor_close);
}

// Builds a zeroed config with a fixed two-second connect timeout and hands it to zor_open2; this
// function never frees it. TLS is switched on only when transport parameters are given.
zorConn *openTo(const std::string &list, int port, int readTimeout, const std::string &tsParams) {
    // calloc leaves every field that is not set below at zero or null.
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup(list.c_str());
    conf->port = port;
    conf->connTimeout = 2;
    conf->readTimeout = readTimeout;
    if (!tsParams.empty()) {
        conf->tls = 1;
        conf->tsParams = strdup(tsParams.c_str());
    }
    return zor_open2(conf);
}

// Maps a null C string to "", so callback lines and comparisons never read through a null pointer.
std::string str(const char *s) {
    return s ? s : "";
}

// Header-only request of `opcode`.
std::string request(int opcode) {
    return kernelMessage(opcode);
}

// Returns what callzorkd returns: the reply's body length, or -1 with zor_errno set. The cases
// below rely on this. `body` stays null when the caller does not want the reply body.
int call(zorConn *conn, int opcode, int expected, zor_msghdr *reply, char **body = nullptr) {
    std::string req = request(opcode);
    return callzorkd(conn, req.data(), static_cast<int>(req.size()), reply, body, expected);
}

// Kernel messages of each kind with recognisable contents.
std::string allocReplyEvent(const char *allocId) {
    char host[] = "hostA";
    zor_host_t hosts[] = {{host, 3}};
    zor_hostattr_t attrs[1] = {};
    char consumer[] = "/apps";
    char client[] = "client1";
    zor_allocreply_t r{const_cast<char *>(allocId), consumer, 1, hosts, attrs, client};
    return kernelMessage(ZOR_ALLOC_REPLY, kernelBody(xdr_allocreply, &r));
}

// One reclaim entry for allocation a7 on hostB; the reclaim callback records it as "reclaim a7
// hostB".
std::string reclaimEvent() {
    char alloc[] = "a7";
    char consumer[] = "/apps";
    char host[] = "hostB";
    char client[] = "client1";
    zor_host_t hosts[] = {{host, 2}};
    zor_reclaim_entry_t entries[] = {{alloc, consumer, 1, hosts, 0}};
    zor_reclaim_t r{1, entries, client, 30};
    return kernelMessage(ZOR_ALLOC_RECLAIM, kernelBody(xdr_zor_reclaim, &r));
}

// Extended form: entries are held by pointer, and each entry carries a candidate list. hostC is
// the only candidate, so the callback records "reclaimext a8 hostC".
std::string reclaimExtEvent() {
    char alloc[] = "a8";
    char consumer[] = "/apps";
    char host[] = "hostB";
    char client[] = "client1";
    char cand[] = "hostC";
    char *cands[] = {cand};
    zor_host_t hosts[] = {{host, 2}};
    zor_reclaim_ext_entry_t entry{alloc, consumer, 1, hosts, 0, 1, cands};
    zor_reclaim_ext_entry_t *entries[] = {&entry};
    zor_reclaim_ext_t r{1, entries, client, 30};
    return kernelMessage(ZOR_ALLOC_RECLAIM, kernelBody(xdr_zor_reclaim_ext, &r));
}

// Container c42 of allocation a1; the callback records its state and exit status as "container c42
// 4 7".
std::string containerEvent() {
    char id[] = "c42";
    char alloc[] = "a1";
    char client[] = "client1";
    zor_containerstatechg_t c{id, 4, alloc, client, 7, 8};
    return kernelMessage(ZOR_CONTAINER_STATE_CHG, kernelBody(xdr_containerstatechg, &c));
}

// State change of hostA; the callback records it as "host hostA 1".
std::string hostEvent() {
    char host[] = "hostA";
    char alloc[] = "a1";
    char client[] = "client1";
    char consumer[] = "/apps";
    zor_hoststatechange_t h{host, 1, alloc, client, consumer, 3};
    return kernelMessage(ZOR_HOST_STATE_CHANGE, kernelBody(xdr_hoststatechange, &h));
}

// What the callbacks saw, one line per call, in order.
struct Seen {
    // Guards calls, because callbacks append from the event thread while the test thread reads.
    std::mutex mutex;
    // Notified on every add so that waitFor wakes as soon as a new line arrives.
    std::condition_variable changed;
    std::vector<std::string> calls;

    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(line);
        changed.notify_all();
    }
    // The predicate covers lines that were recorded before the wait began, and it covers spurious
    // wakeups. Returns false if fewer than n lines have arrived within kPatience.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return calls.size() >= n; });
    }
    // Returns a copy, so the test can compare it while callbacks keep appending.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
};
// The callbacks below capture nothing, so they reach this recorder as a global. ClientTest::SetUp
// empties it before each test.
Seen seen;

// Each callback records one line and returns 0. Only the first entry and the first host are read,
// without checking counts, so every event built above carries at least one of each.
zorCallbacks recordingCallbacks() {
    zorCallbacks cb{};
    cb.allocReply = [](zor_allocreply_t *r) {
        seen.add("alloc " + str(r->allocId) + " " + str(r->hosts[0].host) + ":" +
                 std::to_string(r->hosts[0].slots));
        return 0;
    };
    cb.reclaim = [](zor_reclaim_t *r) {
        seen.add("reclaim " + str(r->entries[0].allocId) + " " + str(r->entries[0].hosts[0].host));
        return 0;
    };
    cb.containerStateChg = [](zor_containerstatechg_t *c) {
        seen.add("container " + str(c->containerId) + " " + std::to_string(c->state) + " " +
                 std::to_string(c->exitStatus));
        return 0;
    };
    cb.hostStateChange = [](zor_hoststatechange_t *h) {
        seen.add("host " + str(h->host) + " " + std::to_string(h->state));
        return 0;
    };
    // Loss and recovery callbacks receive the client name, so recovery tests expect "lost client1"
    // followed by "recovered client1".
    cb.connectionLost = [](char *name) {
        seen.add("lost " + str(name));
        return 0;
    };
    cb.recoverDone = [](char *name) {
        seen.add("recovered " + str(name));
        return 0;
    };
    cb.recoverFailed = [](char *name, int code) {
        seen.add("failed " + str(name) + " " + std::to_string(code));
        return 0;
    };
    cb.reclaimExt = [](zor_reclaim_ext_t *r) {
        seen.add("reclaimext " + str(r->entries[0]->allocId) + " " +
                 str(r->entries[0]->candidates[0]));
        return 0;
    };
    return cb;
}

// Registers `conn` with the recording callbacks (or none); 0 or -1.
int registerClient(zorConn *conn, bool callbacks, int opcode = ZOR_CLIENT_REGISTER, int flags = 0,
                   int minutes = 0) {
    // A fresh callback set on each call. Passing null instead registers without callbacks, and
    // RegistrationIsCheckedAndAnswered shows that no event thread starts in that case.
    zorCallbacks cb = recordingCallbacks();
    char name[] = "client1";
    zor_registerreq_t req{name, nullptr, callbacks ? &cb : nullptr, flags, minutes};
    // Zeroed output lists that zor_register3 fills; they are freed below only when it succeeds.
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    zor_reclaim_ext_info_reply_t reclaims{};
    int rc = zor_register3(conn, &req, &allocs, &containers, &reclaims, opcode);
    if (rc == 0) {
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
        // The reclaim list's form follows the opcode. Extended registration fills the ext reply;
        // plain registration fills the older reply in the same storage. The free must match the
        // form that was filled.
        if (opcode == ZOR_CLIENT_REGISTER_EXT)
            zor_free_reclaim_ext_info_reply(&reclaims);
        else
            zor_free_reclaim_info_reply(reinterpret_cast<zor_reclaim_info_reply_t *>(&reclaims));
    }
    return rc;
}

// Polls `pred` until it holds, at most a test's patience.
bool eventually(const std::function<bool()> &pred) {
    // Uses steady_clock rather than the library clock, so tests that freeze zor's clock still give
    // up in real time.
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int queuedEvents(zorConn *conn) {
    // Reads the queue count under the connection lock, because the event thread may be draining
    // the queue at the same moment.
    ZorConnLock lock(conn);
    return conn->events->num;
}

// Answers the host query of a recovery: no hosts.
void answerHostInfo(ScriptedKernel &kernel) {
    // Tests that expect "recovered client1" install this answer first, because recovery queries
    // hosts before it can report success.
    zor_hostinfo_reply_t none{};
    kernel.on(
        ZOR_HOST_INFO,
        KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_HOST_INFO_REPLY,
                                                       kernelBody(xdr_zor_hostinfo_reply, &none))});
}

class ClientTest : public ::testing::Test {
  protected:
    // seen is shared by all tests, so each test starts with an empty record.
    void SetUp() override { seen.clear(); }
    // Undoes any zor_clock_set left by a test, including one that failed before reaching its own
    // release.
    void TearDown() override { zor_clock_release(); }
};

// ---------------------------------------------------------------------------
// Client keys

TEST(ClientKeysTest, KeysAreReadWithDefaultsOrRefused) {
    // One scratch directory; the same file is rewritten for every case.
    ScratchDir dir;
    struct Case {
        std::string conf;
        int error;  // 0: read
        std::string list;
        int port, connTimeout, readTimeout, tls;
    };
    // Traced: with only the list and port given, the connect timeout is 5 and the read timeout 60.
    // A connect timeout of -3 falls back to 5, while 0 is kept. TAV_MASTER_LIST_RXM is read and
    // its spaces trimmed. ssl switches to TAV_KD_TS_PORT and sets tls. Errno 42 results from a
    // blank list, a missing port, a zero port, the value TLS, and SSL without a TS port.
    const Case cases[] = {
        {"TAV_MASTER_LIST=\"m1 m2\"\nTAV_KD_PORT=7869\n", 0, "m1 m2", 7869, 5, 60, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_CONNECT_TIMEOUT=-3\nTAV_READ_TIMEOUT=7\n", 0,
         "m1", 7869, 5, 7, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_CONNECT_TIMEOUT=0\n", 0, "m1", 7869, 0, 60, 0},
        {"TAV_MASTER_LIST_RXM=\" r1 \"\nTAV_KD_PORT=7869\n", 0, "r1", 7869, 5, 60, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_TRANSPORT_SECURITY=ssl\nTAV_KD_TS_PORT=7870\n",
         0, "m1", 7870, 5, 60, 1},
        {"TAV_MASTER_LIST=\"   \"\nTAV_KD_PORT=7869\n", 42, "", 0, 0, 0, 0},
        {"TAV_MASTER_LIST=m1\n", 42, "", 0, 0, 0, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=0\n", 42, "", 0, 0, 0, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_TRANSPORT_SECURITY=TLS\nTAV_KD_TS_PORT=7870\n",
         42, "", 0, 0, 0, 0},
        {"TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_TRANSPORT_SECURITY=SSL\n", 42, "", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        std::string path = dir.write("tav.conf", c.conf);
        zorClientConf *conf = zor_readclientconf(path.c_str());
        // For refusals, only the null result and zor_errno are compared.
        if (c.error) {
            EXPECT_EQ(conf, nullptr);
            EXPECT_EQ(zor_errno, c.error);
            continue;
        }
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(str(conf->masterList), c.list);
        EXPECT_EQ(conf->port, c.port);
        EXPECT_EQ(conf->connTimeout, c.connTimeout);
        EXPECT_EQ(conf->readTimeout, c.readTimeout);
        EXPECT_EQ(conf->tls, c.tls);
        zor_freeclientconf(conf);
    }
}

// A read timeout of 0 is accepted unchanged, but a warning is logged; the capture checks the
// wording.
TEST(ClientKeysTest, ZeroTimeoutIsWarnedAbout) {
    ScratchDir dir;
    SyslogCapture log;
    // Logging must be opened at LOG_DEBUG so the capture sees the library's messages.
    zor_openlog_syslog("libzortest", "LOG_DEBUG");
    std::string path =
        dir.write("tav.conf", "TAV_MASTER_LIST=m1\nTAV_KD_PORT=7869\nTAV_READ_TIMEOUT=0\n");
    zorClientConf *conf = zor_readclientconf(path.c_str());
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->readTimeout, 0);
    EXPECT_TRUE(log.logged("TAV_READ_TIMEOUT is 0"));
    zor_freeclientconf(conf);
}

TEST(ClientKeysTest, UtilitiesFallBackSafely) {
    SyslogCapture log;
    zor_openlog_syslog("libzortest", "LOG_DEBUG");
    // An unresolvable name falls back to the loopback address and logs the failure; a numeric
    // address is returned as given.
    EXPECT_EQ(gethostaddr("no-such-host.invalid", nullptr), htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(log.logged("gethostaddr(): cannot resolve host <no-such-host.invalid>"));
    EXPECT_EQ(gethostaddr("127.0.0.9", nullptr), inet_addr("127.0.0.9"));
    // gethostaddrex refuses a null destination with -1. For an unresolvable name it still returns
    // 0 and fills an address of one of the two families.
    EXPECT_EQ(gethostaddrex(nullptr, "localhost"), -1);
    sockaddr_storage addr;
    EXPECT_EQ(gethostaddrex(&addr, "no-such-host.invalid"), 0);
    EXPECT_TRUE(addr.ss_family == AF_INET || addr.ss_family == AF_INET6);

    ScratchDir dir;
    std::string path = dir.write("tav.conf", "TAV_KD_PORT=7869\n");
    // A key absent from the file yields null with zor_errno 48.
    EXPECT_EQ(zor_getconfvalue("TAV_LIBDIR", path.c_str()), nullptr);
    EXPECT_EQ(zor_errno, 48);
    // zor_freeptr frees the pointee and nulls the pointer, so the second call below runs on a null
    // pointer.
    char *p = strdup("x");
    zor_freeptr(&p);
    EXPECT_EQ(p, nullptr);
    zor_freeptr(&p);
}

// In a virtual cluster a host is named "host:port": both lookups take the
// part before the first ':' and log what they took; outside one the whole
// name is looked up and fails.
TEST(ClientKeysTest, VirtualClusterLookupsCutTheNameAtItsColon) {
    SyslogCapture log;
    zor_openlog_syslog("libzortest", "LOG_DEBUG");
    struct Row {
        int virtualCluster;
        in_addr_t addr;
    } rows[] = {{1, inet_addr("127.0.0.9")}, {0, htonl(INADDR_LOOPBACK)}};
    // vCluster is a global read by both lookups, so it is reset after the loop for the tests that
    // follow.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.virtualCluster);
        vCluster = r.virtualCluster;
        EXPECT_EQ(gethostaddr("127.0.0.9:7001:x", nullptr), r.addr);
        sockaddr_storage addr;
        ASSERT_EQ(gethostaddrex(&addr, "127.0.0.9:7001"), 0);
        char text[64] = {};
        if (addr.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, text, sizeof text);
        // Outside a virtual cluster: the loopback address of either family.
        EXPECT_EQ(std::string(text) == "127.0.0.9", r.virtualCluster == 1) << text;
    }
    vCluster = 0;
    EXPECT_TRUE(log.logged("gethostaddr(): given name is 127.0.0.9:7001:x hostname is 127.0.0.9"));
    EXPECT_TRUE(log.logged("gethostaddrex(): given name is 127.0.0.9:7001 hostname is 127.0.0.9"));
    // This line can only come from the vCluster 0 iteration.
    EXPECT_TRUE(log.logged("gethostaddr(): cannot resolve host <127.0.0.9:7001:x>"));
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(ClientTest, MasterListFailsOverAndRemembersTheLastGoodMaster) {
    ScriptedKernel kernel({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(kernel.ok());
    kernel.setListening("127.0.0.2", false);
    const std::string list = "127.0.0.2 127.0.0.3";

    // Each step: which listeners are up, and where the open must land.
    struct Step {
        bool up2, up3;
        std::string lands;  // "" : no master answers
    };
    // Traced: with .2 down the open lands on .3, which is then remembered. With both up it stays
    // on .3. With .3 down the scan restarts at the head of the list and lands on .2, which then
    // stays remembered. With both down the open returns null and errno 25.
    const Step steps[] = {
        {false, true, "127.0.0.3"},  // down up: the second master
        {true, true, "127.0.0.3"},   // the remembered master before the first of the list
        {true, false, "127.0.0.2"},  // remembered master down: the list from its start
        {true, true, "127.0.0.2"},  {false, false, ""},
    };
    // Counts successful opens, so waitForAccepted waits for this step's accept before acceptedOn
    // is read.
    size_t accepted = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.lands);
        kernel.setListening("127.0.0.2", s.up2);
        kernel.setListening("127.0.0.3", s.up3);
        zorConn *conn = openTo(list, kernel.port(), 5);
        if (s.lands.empty()) {
            EXPECT_EQ(conn, nullptr);
            EXPECT_EQ(zor_errno, 25);
            continue;
        }
        ASSERT_NE(conn, nullptr);
        accepted++;
        ASSERT_TRUE(kernel.waitForAccepted(accepted));
        EXPECT_EQ(kernel.acceptedOn().back(), s.lands);
        zor_close(conn);
    }
    zor_cleanup();
}

TEST_F(ClientTest, OpenListTakesTheFirstEntryThatAnswers) {
    ScriptedKernel kernel({kMaster});
    ASSERT_TRUE(kernel.ok());
    char down[] = "127.0.0.4";
    char up[] = "127.0.0.2";
    // The first entry names an address with no listener, so zor_openlist must go on to the second.
    zorMasterEntry good[] = {{down, kernel.port(), 1, 1, nullptr, 0, nullptr},
                             {up, kernel.port(), 0, 0, nullptr, 0, nullptr}};
    zorConn *conn = zor_openlist(2, good);
    ASSERT_NE(conn, nullptr);
    // The entry that answered has zeros after its port, and the connection ends up with 5 and 60,
    // the same values the key reader uses when keys are absent.
    EXPECT_EQ(conn->conf.connTimeout, 5);
    EXPECT_EQ(conn->conf.readTimeout, 60);
    zor_close(conn);

    // zor_open reads the keys of the file it is given and keeps the path.
    ScratchDir dir;
    std::string path =
        dir.write("tav.conf", "TAV_MASTER_LIST=\"127.0.0.4 127.0.0.2\"\nTAV_KD_PORT=" +
                                  std::to_string(kernel.port()) + "\n");
    zorOpenParams params{path.data(), 3};
    conn = zor_open(&params);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(str(conn->openParams->confPath), path);
    EXPECT_EQ(conn->conf.readTimeout, 60);
    zor_close(conn);

    // Malformed input: a zero count, a null array, a null address, and a zero port each give errno
    // 1. The last case passes only the first entry of good, whose address has no listener, so
    // errno is 25.
    zorMasterEntry noList[] = {{nullptr, kernel.port(), 0, 0, nullptr, 0, nullptr}};
    zorMasterEntry noPort[] = {{up, 0, 0, 0, nullptr, 0, nullptr}};
    struct Case {
        int count;
        zorMasterEntry *entries;
        int error;
    } cases[] = {{0, good, 1}, {1, nullptr, 1}, {1, noList, 1}, {1, noPort, 1}, {1, good, 25}};
    for (const Case &c : cases) {
        EXPECT_EQ(zor_openlist(c.count, c.entries), nullptr);
        EXPECT_EQ(zor_errno, c.error);
    }
    zor_cleanup();
}

// ---------------------------------------------------------------------------
// Requests and replies

TEST_F(ClientTest, CallsTakeTheirReplyAndQueueKernelMessages) {
    ScriptedKernel kernel({kMaster});
    ASSERT_TRUE(kernel.ok());
    const std::string body = "abcdefgh";
    // A header-only reply whose length word is overwritten below.
    std::string oversized = kernelMessage(ZOR_HOST_INFO_REPLY);
    oversized[8] = 0x11;  // the body length word: above 256 MiB
    struct Case {
        const char *what;
        int opcode, expected;
        KernelAnswer answer;
        int result;  // body length, or -1
        int error;
        int queued;  // kernel messages queued by the call
    };
    // Traced with readTimeout 1: the body case returns 8, the length of "abcdefgh". A general ACK
    // carrying 44 gives -1 with errno 44. ZOR_AESSETPASS is taken as the reply to ZOR_SETPASS. The
    // grant and container change are queued (2) and the reply is still found. ZOR_DEBUG and a
    // body-less grant are dropped. Silence gives errno 27 after about one second. A reply cut to
    // 31 bytes, or a dropped socket, gives errno 26.
    const Case cases[] = {
        {"reply with body",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send, kernelMessage(ZOR_HOST_INFO_REPLY, body)},
         8,
         0,
         0},
        {"general refusal",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send, kernelMessage(ZOR_GENERAL_ACK, "", 44)},
         -1,
         44,
         0},
        {"password reply in AES form",
         ZOR_SETPASS,
         ZOR_SETPASS,
         {KernelAnswer::Send, kernelMessage(ZOR_AESSETPASS)},
         0,
         0,
         0},
        {"grant and container change before the reply",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send,
          allocReplyEvent("a1") + containerEvent() + kernelMessage(ZOR_HOST_INFO_REPLY, body)},
         8,
         0,
         2},
        {"unknown and empty kernel messages are dropped",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send, kernelMessage(ZOR_DEBUG, "xxxx") + kernelMessage(ZOR_ALLOC_REPLY) +
                                  kernelMessage(ZOR_HOST_INFO_REPLY)},
         0,
         0,
         0},
        {"no reply", ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, {KernelAnswer::Silent, ""}, -1, 27, 0},
        {"body too large",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send, oversized},
         -1,
         3,
         0},
        {"reply cut short",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Send, kernelMessage(ZOR_HOST_INFO_REPLY, body).substr(0, 31)},
         -1,
         26,
         0},
        {"connection dropped",
         ZOR_HOST_INFO,
         ZOR_HOST_INFO_REPLY,
         {KernelAnswer::Drop, ""},
         -1,
         26,
         0},
    };
    // The answer for the opcode is replaced first, and every case opens a fresh connection, so a
    // stream broken by one case cannot affect the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kernel.on(c.opcode, c.answer);
        ConnPtr owner = connectTo(kMaster, kernel.port(), 1);
        zorConn *conn = owner.get();
        ASSERT_NE(conn, nullptr);
        zor_msghdr reply{};
        char *got = nullptr;
        EXPECT_EQ(call(conn, c.opcode, c.expected, &reply, &got), c.result);
        if (c.result < 0) {
            EXPECT_EQ(zor_errno, c.error);
        } else if (c.result > 0) {
            EXPECT_EQ(std::string(got, static_cast<size_t>(c.result)), body);
        }
        free(got);
        EXPECT_EQ(queuedEvents(conn), c.queued);
        // After a timed-out call, the connection is left with one reply still awaited.
        if (c.error == 27) {
            ZorConnLock lock(conn);
            EXPECT_EQ(conn->awaiting, 1);  // the event thread counts the silence on
        }
        if (c.error == 3 || c.error == 26) {
            // The stream cannot be followed after a broken message: later calls fail.
            kernel.on(c.opcode, KernelAnswer{KernelAnswer::Send, kernelMessage(c.expected)});
            EXPECT_EQ(call(conn, c.opcode, c.expected, &reply), -1);
        }
    }
}

// ---------------------------------------------------------------------------
// TLS

struct TlsSetup {
    ScratchDir dir;
    std::string serverParams, clientParams, wrongNameParams;
    bool ok = false;
    // ok stays false unless both the CA certificate and the server certificate and key were
    // written; tests assert it before using the parameters.
    TlsSetup() {
        TestCertAuthority ca("Test Cluster CA");
        std::string caFile = dir.file("ca.pem");
        ok = ca.writeCert(caFile) &&
             ca.issue("node1.example.com", dir.file("server.pem"), dir.file("server.key"));
        serverParams = "SSL[CERTIFICATE=" + dir.file("server.pem") +
                       ",PRIVATE_KEY=" + dir.file("server.key") + "]";
        clientParams = "SSL[CAFILE=" + caFile + ",SERVER_AUTH=zorkd{node1.example.com}]";
        wrongNameParams = "SSL[CAFILE=" + caFile + ",SERVER_AUTH=zorkd{node2.example.com}]";
    }
};

// A throwaway CA issues the kernel's certificate for node1.example.com; wrongNameParams expects
// node2 instead.
TEST_F(ClientTest, TlsChecksTheKernelsNameAndReadsWhatTheRecordHolds) {
    TlsSetup tls;
    ASSERT_TRUE(tls.ok);
    ScriptedKernel kernel({kMaster}, tls.serverParams);
    ASSERT_TRUE(kernel.ok());

    // A server name mismatch refuses the open with errno 84, and nothing is left to close.
    EXPECT_EQ(openTo(kMaster, kernel.port(), 5, tls.wrongNameParams), nullptr);
    EXPECT_EQ(zor_errno, 84);

    // A grant and the reply in one TLS record: the reply is already in the
    // TLS object when the grant has been read, the socket holds nothing more.
    ConnPtr owner = connectTo(kMaster, kernel.port(), 2, tls.clientParams);
    zorConn *conn = owner.get();
    ASSERT_NE(conn, nullptr);
    kernel.on(ZOR_HOST_TYPES,
              KernelAnswer{KernelAnswer::Send,
                           allocReplyEvent("a1") + kernelMessage(ZOR_HOST_TYPES_REPLY)});
    zor_msghdr reply{};
    // The call must finish the reply from data already decrypted; waiting on the socket would hit
    // the two-second read timeout.
    EXPECT_EQ(call(conn, ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, &reply), 0);
    EXPECT_EQ(queuedEvents(conn), 1);

    // The reply and then a grant in one record: the event thread finds the
    // grant in the TLS object without waiting for the socket. The clock
    // stands, so no keep-alive exchange can bring the socket to life instead.
    zor_clock_set(1000000);
    // Registering with callbacks starts the event thread, which delivers the grant left queued by
    // the previous call.
    ASSERT_EQ(registerClient(conn, true), 0);
    ASSERT_TRUE(seen.waitFor(1));  // the queued grant
    kernel.on(ZOR_HOST_TYPES, KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_HOST_TYPES_REPLY) +
                                                                   allocReplyEvent("a2")});
    EXPECT_EQ(call(conn, ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, &reply), 0);
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"alloc a1 hostA:3", "alloc a2 hostA:3"}));
    // The last message the kernel received is the second request, so no keep-alive came between it
    // and the delivery of a2.
    EXPECT_EQ(kernel.received().back().header.opcode, ZOR_HOST_TYPES);
}

// ---------------------------------------------------------------------------
// Registration and the event thread

TEST_F(ClientTest, RegistrationIsCheckedAndAnswered) {
    ScriptedKernel kernel({kMaster});
    ASSERT_TRUE(kernel.ok());
    ConnPtr owner = connectTo(kMaster, kernel.port(), 5);
    zorConn *conn = owner.get();
    ASSERT_NE(conn, nullptr);

    // Refusals leave the connection unregistered.
    EXPECT_EQ(
        registerClient(conn, false, ZOR_CLIENT_REGISTER, ZOR_REGISTER_TIMEOUT_VALID, 35791395), -1);
    EXPECT_EQ(zor_errno, 39);
    kernel.on(ZOR_CLIENT_REGISTER,
              KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_CLIENT_REGISTER_ACK, "", 21)});
    EXPECT_EQ(registerClient(conn, false), -1);
    EXPECT_EQ(zor_errno, 21);
    // Unregistering a connection that never registered fails with errno 19.
    EXPECT_EQ(zor_unregister(conn), -1);
    EXPECT_EQ(zor_errno, 19);

    // A kernel of header version 3 sends no reclaim list.
    kernel.on(ZOR_CLIENT_REGISTER,
              KernelAnswer{KernelAnswer::Send,
                           kernelMessage(ZOR_CLIENT_REGISTER_ACK,
                                         registrationReplyBody("kname", false), 0, 3)});
    // A null name is filled with the name the kernel sends back. Reclaims starts with a count of 5
    // to show that the call resets it.
    zor_registerreq_t req{nullptr, nullptr, nullptr, ZOR_REGISTER_TIMEOUT_VALID, 35791394};
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    zor_reclaim_info_reply_t reclaims{5, nullptr, nullptr};
    ASSERT_EQ(zor_register2(conn, &req, &allocs, &containers, &reclaims), 0);
    EXPECT_EQ(reclaims.count, 0);
    EXPECT_EQ(str(req.name), "kname");  // the name the kernel gave
    free(req.name);
    EXPECT_FALSE(conn->hasEventThread);  // no callbacks, no thread

    // A second registration on a registered connection fails with errno 1.
    EXPECT_EQ(registerClient(conn, true), -1);
    EXPECT_EQ(zor_errno, 1);

    // Without an event thread kernel messages stay queued.
    kernel.push(hostEvent());
    zor_msghdr reply{};
    kernel.on(ZOR_HOST_TYPES,
              KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_HOST_TYPES_REPLY)});
    EXPECT_EQ(call(conn, ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, &reply), 0);
    EXPECT_EQ(queuedEvents(conn), 1);

    // When the kernel refuses the unregistration with code 19, the registration stays in place.
    kernel.on(ZOR_CLIENT_UNREGISTER,
              KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_CLIENT_UNREGISTER_ACK, "", 19)});
    EXPECT_EQ(zor_unregister(conn), -1);
    EXPECT_EQ(zor_errno, 19);
    EXPECT_NE(conn->registration, nullptr);
}

TEST_F(ClientTest, KernelEventsReachTheirCallbacksInOrder) {
    struct Case {
        int opcode;
        std::vector<std::string> pushed;
        std::vector<std::string> calls;
    };
    // Each case's messages are pushed as one piece, so the event thread must split them; the
    // recorded order must equal the pushed order.
    const Case cases[] = {
        {ZOR_CLIENT_REGISTER,
         {allocReplyEvent("a1"), reclaimEvent(), containerEvent(), hostEvent()},
         {"alloc a1 hostA:3", "reclaim a7 hostB", "container c42 4 7", "host hostA 1"}},
        {ZOR_CLIENT_REGISTER_EXT,
         {reclaimExtEvent(), allocReplyEvent("a9")},
         {"reclaimext a8 hostC", "alloc a9 hostA:3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        seen.clear();
        ScriptedKernel kernel({kMaster});
        ASSERT_TRUE(kernel.ok());
        ConnPtr owner = connectTo(kMaster, kernel.port(), 5);
        zorConn *conn = owner.get();
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(registerClient(conn, true, c.opcode), 0);
        std::string all;
        for (const std::string &m : c.pushed) all += m;
        kernel.push(all);
        ASSERT_TRUE(seen.waitFor(c.calls.size()));
        EXPECT_EQ(seen.get(), c.calls);
    }
}

// The threads of this process.
std::set<int> threadIds() {
    // Lists /proc/self/task, so this only works on Linux.
    std::set<int> ids;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stoi(e.path().filename().string()));
    return ids;
}

// Whether the thread sleeps (in a wait of the kernel) now.
bool sleeping(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in stat is wrapped in parentheses and may itself contain ") ", so the last
    // occurrence is used; the state letter follows it.
    size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST_F(ClientTest, NoticesReadByACallReachTheirCallbackAtOnce) {
    ScriptedKernel kernel({kMaster});
    ASSERT_TRUE(kernel.ok());
    ConnPtr owner = connectTo(kMaster, kernel.port(), 60);
    zorConn *conn = owner.get();
    ASSERT_NE(conn, nullptr);
    // Comparing thread ids before and after registration identifies exactly one new thread as the
    // event thread.
    std::set<int> before = threadIds();
    ASSERT_EQ(registerClient(conn, true), 0);
    std::vector<int> started;
    for (int id : threadIds())
        if (!before.count(id)) started.push_back(id);
    ASSERT_EQ(started.size(), 1u);
    const int eventThread = started[0];
    // Within the poll's own second a late delivery would still pass, so the
    // worst of several is judged.
    constexpr auto kPrompt = std::chrono::milliseconds(200);
    using Clock = std::chrono::steady_clock;

    // The thread waits on a quiet socket while an event is queued the way a
    // call queues the notices it reads ahead of its reply.
    Clock::duration worst{};
    for (int i = 0; i < 5; i++) {
        // Waits until the thread is blocked, so delivery must come from the queueing waking it,
        // not from a loop that is already running.
        ASSERT_TRUE(eventually([&] { return sleeping(eventThread); }));
        std::string notice = allocReplyEvent(("q" + std::to_string(i)).c_str());
        zor_msghdr header{};
        // Splits the notice into header and body, the form zor_queueevent takes. The lock is held
        // during queueing, as it would be inside a call.
        ASSERT_TRUE(zor_decodeheader(notice.data(), &header));
        std::string body = notice.substr(ZOR_MSGHDR_SIZE);
        auto t0 = Clock::now();
        {
            ZorConnLock lock(conn);
            ASSERT_EQ(zor_queueevent(conn, &header, body.data()), 0);
        }
        ASSERT_TRUE(seen.waitFor(static_cast<size_t>(i) + 1));
        worst = std::max(worst, Clock::now() - t0);
    }
    EXPECT_LT(worst, kPrompt);

    // Calls answered with a grant notice ahead of the reply, one after another.
    seen.clear();
    int served = 0;
    // Numbers each grant c0, c1 and so on, so the first and last recorded lines show that all 100
    // arrived in order.
    kernel.on(ZOR_HOST_TYPES, [&served](const ReceivedMessage &) {
        std::string id(1, 'c');  // appended: g++ 12 misreads "c" + string (-Wrestrict)
        id += std::to_string(served++);
        return KernelAnswer{KernelAnswer::Send,
                            allocReplyEvent(id.c_str()) + kernelMessage(ZOR_HOST_TYPES_REPLY)};
    });
    worst = {};
    constexpr int kCalls = 100;
    for (int i = 0; i < kCalls; i++) {
        zor_msghdr reply{};
        ASSERT_EQ(call(conn, ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, &reply), 0);
        // Timing starts after the call returns, so it measures only how long the queued grant
        // takes to reach its callback.
        auto t0 = Clock::now();
        ASSERT_TRUE(seen.waitFor(static_cast<size_t>(i) + 1));
        worst = std::max(worst, Clock::now() - t0);
    }
    EXPECT_LT(worst, kPrompt);
    std::vector<std::string> calls = seen.get();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(calls.front(), "alloc c0 hostA:3");
    EXPECT_EQ(calls.back(), "alloc c99 hostA:3");
}

TEST_F(ClientTest, SilenceSendsKeepAliveThenCountsAsLoss) {
    // Each case: how the kernel treats keep-alives, what ends the quiet.
    struct Case {
        const char *what;
        bool answerKeepAlive;
    };
    // The same steps run with keep-alives answered and with them ignored.
    for (const Case &c : {Case{"answered", true}, Case{"unanswered", false}}) {
        SCOPED_TRACE(c.what);
        seen.clear();
        ScriptedKernel kernel({kMaster});
        ASSERT_TRUE(kernel.ok());
        if (!c.answerKeepAlive) kernel.on(ZOR_CLIENT_SYNC, KernelAnswer{KernelAnswer::Silent, ""});
        answerHostInfo(kernel);
        // Frozen clock: for the library, time moves only by zor_clock_advance, while the read
        // timeout is 2.
        zor_clock_set(1000000);
        ConnPtr owner = connectTo(kMaster, kernel.port(), 2);
        zorConn *conn = owner.get();
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(registerClient(conn, true), 0);

        // Two silent seconds, equal to the read timeout, produce the first keep-alive.
        zor_clock_advance(2);
        ASSERT_TRUE(kernel.waitForOpcode(ZOR_CLIENT_SYNC, 1));
        // The keep-alive went out at this time and is answered, or still awaited.
        time_t sent = zor_time();
        ASSERT_TRUE(eventually([&] {
            ZorConnLock lock(conn);
            return conn->lastTraffic == sent && conn->awaiting == (c.answerKeepAlive ? 0 : 1);
        }));
        EXPECT_TRUE(seen.get().empty());
        // Another read timeout passes. An answered keep-alive leads to a second one; an unanswered
        // one counts as loss, followed by recovery.
        zor_clock_advance(2);
        if (c.answerKeepAlive) {
            ASSERT_TRUE(kernel.waitForOpcode(ZOR_CLIENT_SYNC, 2));
            EXPECT_TRUE(seen.get().empty());
        } else {
            // The master is still there: recovery registers again on it.
            ASSERT_TRUE(seen.waitFor(2));
            EXPECT_EQ(seen.get(), (std::vector<std::string>{"lost client1", "recovered client1"}));
        }
        // Released before the next case opens its connection on a newly frozen clock.
        zor_clock_release();
    }
}

TEST_F(ClientTest, BrokenStreamsCountAsLoss) {
    struct Case {
        const char *what;
        std::string pushed;  // empty: the kernel drops the connection
    };
    const Case cases[] = {
        {"unknown kernel opcode", kernelMessage(ZOR_DEBUG, "abcd")},
        {"kernel message too large", kernelMessage(ZOR_ALLOC_REPLY).replace(8, 1, 1, '\x7f')},
        {"connection dropped", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        ScriptedKernel kernel({kMaster});
        ASSERT_TRUE(kernel.ok());
        answerHostInfo(kernel);
        ConnPtr owner = connectTo(kMaster, kernel.port(), 60);
        zorConn *conn = owner.get();
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(registerClient(conn, true), 0);
        if (c.pushed.empty())
            kernel.drop();
        else
            kernel.push(c.pushed);
        // The stream is abandoned; recovery registers again on the same master.
        ASSERT_TRUE(seen.waitFor(2));
        EXPECT_EQ(seen.get(), (std::vector<std::string>{"lost client1", "recovered client1"}));
        // The re-registration arrived on connection 1, the one that recovery opened.
        EXPECT_EQ(kernel.received().back().connection, 1);
        // Calls work on the new connection.
        kernel.on(ZOR_HOST_TYPES,
                  KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_HOST_TYPES_REPLY)});
        zor_msghdr reply{};
        EXPECT_EQ(call(conn, ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, &reply), 0);
    }
}

TEST_F(ClientTest, UnregisterThenCloseEndsTheThreadQuietly) {
    ScriptedKernel kernel({kMaster});
    ASSERT_TRUE(kernel.ok());
    ConnPtr owner = connectTo(kMaster, kernel.port(), 60);
    zorConn *conn = owner.get();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(registerClient(conn, true), 0);
    // The unregistration goes out carrying the client name, as checked below.
    ASSERT_EQ(zor_unregister(conn), 0);
    std::vector<ReceivedMessage> got = kernel.received();
    ASSERT_EQ(got.back().header.opcode, ZOR_CLIENT_UNREGISTER);
    EXPECT_NE(got.back().body.find("client1"), std::string::npos);
    // Registering again after an unregistration starts a new thread.
    ASSERT_EQ(registerClient(conn, true), 0);
    kernel.push(hostEvent());
    ASSERT_TRUE(seen.waitFor(1));
    ASSERT_EQ(zor_unregister(conn), 0);
    // Closing after unregistering must shut the socket and must fire no loss callback, so seen
    // holds only the host event.
    owner.reset();
    ASSERT_TRUE(kernel.waitForNoConnections());
    EXPECT_EQ(seen.get(), std::vector<std::string>{"host hostA 1"});
}

}  // namespace
