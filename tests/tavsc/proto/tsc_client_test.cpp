/*
 * Exercises the controller client library against a scripted kernel and a scripted controller on
 * loopback ports: how the controller is found, how each exchange is decoded or reported by error
 * number, which instance-control kind is sent, how pushed notifications reach subscribers, logon
 * through a security plug-in, and TLS naming. The ClientLib fixture writes tav.conf into a scratch
 * directory, points TAV_ENVDIR at it and clears TAV_SC_HOST and TAV_SC_PORT, so a query needs a
 * kernel lookup unless pointAt names the controller. Each test scripts answers with on(opcode,
 * KernelAnswer) and then checks what the scripted peers received. Cases that load the plug-in run
 * in forked children through inChild, and notification callbacks append to a mutex-guarded
 * file-scope vector.
 */
#include "tavsc/proto/client/tsc_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/shared/log_capture.h"
#include "tests/support/scripted_controller.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/test_certs.h"
#include "tests/support/text.h"

namespace {

// The same address goes into TAV_MASTER_LIST and into the scripted kernel's master list, so the
// library's kernel connection reaches that kernel.
const char kMaster[] = "127.0.0.2";

// Returns lowercase hex with two digits per byte, 64 characters in all; buf has room for two
// digits and the terminator, so byte 0x0a becomes "0a".
std::string sha256Hex(const std::string &text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    std::string out;
    char buf[3];
    for (unsigned char c : d) {
        snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Runs `fn` in a child process, so that the once-per-process loading of the
// security plug-in starts afresh; the child's exit status is fn's result.
int inChild(const std::function<int()> &fn) {
    // Flushing first keeps buffered stdio output from being written by both the parent and the
    // child.
    fflush(nullptr);
    pid_t pid = fork();
    // Only the low eight bits of fn's result survive _exit, so callers keep their codes below 256.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Null becomes "<null>", so traces and comparisons can show absent strings.
std::string str(const char *s) {
    return s ? s : "<null>";
}

// The client library's world: tav.conf in TAV_ENVDIR, a scripted kernel
// that knows where the controller registered, and the controller.
class ClientLib : public testing::Test {
  protected:
    // Environment variables are cleared because a successful lookup writes the found address into
    // TAV_SC_HOST and TAV_SC_PORT, and an earlier test's values would skip the kernel. tscerrno is
    // reset so a stale error cannot satisfy a check.
    void SetUp() override {
        zor_openlog_syslog("tscclienttest", "LOG_DEBUG");
        ASSERT_TRUE(kernel_.ok());
        writeConf("");
        setenv("TAV_ENVDIR", dir_.path().c_str(), 1);
        unsetenv("TAV_SC_HOST");
        unsetenv("TAV_SC_PORT");
        unsetenv("TAV_LIBDIR");
        tscerrno = 0;
    }
    void TearDown() override {
        unsetenv("TAV_ENVDIR");
        unsetenv("TAV_SC_HOST");
        unsetenv("TAV_SC_PORT");
    }

    // Each call overwrites tav.conf, so a test that calls it again drops the previous extra lines.
    // Extra text goes after the timeouts.
    void writeConf(const std::string &extra) {
        dir_.write("tav.conf", "TAV_MASTER_LIST=" + std::string(kMaster) +
                                   "\nTAV_KD_PORT=" + std::to_string(kernel_.port()) +
                                   "\nTAV_CONNECT_TIMEOUT=2\nTAV_READ_TIMEOUT=1\n" + extra);
    }

    // The kernel answers a lookup with one client of that description.
    void registered(const std::string &description) {
        zor_clientinfo_t info{const_cast<char *>("TAV_SERVICE_CONTROLLER"),
                              const_cast<char *>("127.0.0.1"),
                              const_cast<char *>(description.c_str())};
        zor_client_info_reply_t list{1, &info};
        // This replaces any earlier locate answer, and every later lookup gets the same one-entry
        // list.
        kernel_.on(ZOR_CLIENT_LOCATE,
                   KernelAnswer{KernelAnswer::Send,
                                kernelMessage(ZOR_CLIENT_LOCATE_REPLY,
                                              kernelBody(xdr_zor_client_info_reply, &list))});
    }

    // With both variables set, the library goes straight to that address; the first test checks
    // that no kernel connection is made.
    void pointAt(int port) {
        setenv("TAV_SC_HOST", "127.0.0.1", 1);
        setenv("TAV_SC_PORT", std::to_string(port).c_str(), 1);
    }

    // received() holds every kernel message, so only the locate requests are counted.
    int kernelLookups() {
        int n = 0;
        for (const auto &m : kernel_.received()) n += m.header.opcode == ZOR_CLIENT_LOCATE;
        return n;
    }

    // dir_ holds tav.conf and the security files; log_ captures syslog lines for logged().
    ScratchDir dir_;
    ScriptedKernel kernel_{{kMaster}};
    SyslogCapture log_;
};

// The decoded services of a query, one line each.
std::vector<std::string> printed(const tsc_service_info_reply &reply) {
    // Each line is the service name and state, then seqno@host:state for each instance, for
    // example "web STARTED 1@h1:RUN 2@h2:1:HOLD". A host that contains a colon is printed
    // unchanged.
    std::vector<std::string> out;
    for (int i = 0; i < reply.numServices; i++) {
        const tsc_service_info &s = reply.services[i];
        std::string line = str(s.context.name) + " " + tsc_serviceStateName(s.state);
        for (int j = 0; j < s.numInstances; j++)
            line += cat(" ", s.siinfo[j].seqno, "@", str(s.siinfo[j].host), ":",
                        tsc_instanceStateName(s.siinfo[j].state));
        out.push_back(line);
    }
    return out;
}

// Builds two services: "web" with two instances, the second without a container id, and "db" with
// no instances and a null instance array. version sets the header's protocol version, and the
// reply status is 0.
std::string queryReply(int version = ZOR_PROTOCOL_VERSION) {
    tsc_service_instance_info si[] = {
        {SI_RUN, 1, const_cast<char *>("c1"), const_cast<char *>("h1")},
        {SI_HOLD, 2, nullptr, const_cast<char *>("h2:1")}};
    tsc_service_info services[2] = {};
    services[0].context.name = const_cast<char *>("web");
    services[0].state = SVC_STARTED;
    services[0].numInstances = 2;
    services[0].siinfo = si;
    services[1].context.name = const_cast<char *>("db");
    services[1].state = SVC_FROZEN;
    tsc_service_info_reply reply{2, services};
    return kernelMessage(TSC_SERVICE_QUERY_REPLY, kernelBody(xdr_tsc_service_info_reply, &reply), 0,
                         version);
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding the controller

TEST_F(ClientLib, QueriesGoStraightToTheControllerTheEnvironmentNames) {
    // The answer to the query is scripted before the environment names the controller, so the
    // first request already gets it.
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    tsc.on(TSC_SERVICE_QUERY, KernelAnswer{KernelAnswer::Send, queryReply()});
    pointAt(tsc.port());
    tsc_service_info_reply reply{};
    ASSERT_EQ(0, tsc_queryService(nullptr, &reply)) << tsc_strerror(tscerrno);
    // db has no instances, so its line ends after its state.
    EXPECT_EQ((std::vector<std::string>{"web STARTED 1@h1:RUN 2@h2:1:HOLD", "db FROZEN"}),
              printed(reply));
    tsc_clear_service_info_reply(&reply);
    // Zero lookups and zero kernel connections show that the environment alone picked the
    // controller.
    EXPECT_EQ(0, kernelLookups());
    EXPECT_EQ(0, kernel_.openConnections());
}

// The environment names a refusing port, so the library falls back to a kernel lookup that returns
// the real controller's port.
TEST_F(ClientLib, ARefusedAddressIsLookedUpOnceThroughTheKernel) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    registered("url=127.0.0.1:" + std::to_string(tsc.port()));
    RefusingPort refusing;
    pointAt(refusing.port());
    tsc_service_info_reply reply{};
    ASSERT_EQ(0, tsc_queryService("web", &reply)) << tsc_strerror(tscerrno);
    tsc_clear_service_info_reply(&reply);
    EXPECT_EQ(1, kernelLookups());
    EXPECT_EQ(std::to_string(tsc.port()), str(getenv("TAV_SC_PORT")))
        << "the found address stays in the environment";
    // A second query uses the address kept in the environment, so the lookup count stays at one.
    ASSERT_EQ(0, tsc_queryService("web", &reply));
    EXPECT_EQ(1, kernelLookups());
    ASSERT_TRUE(tsc.waitForOpcode(TSC_SERVICE_QUERY, 2));
    // An XDR string is a four-byte length followed by its bytes, so for 00 00 00 03 'w' 'e' 'b'
    // the name starts at offset 4.
    EXPECT_EQ("web", tsc.received()[0].body.substr(4, 3));
}

TEST_F(ClientLib, RegistrationsThatNameNoControllerGiveEight) {
    // These descriptions have no port, are empty, give port 0, or lack the url= prefix; each must
    // give error 8 and leave TAV_SC_HOST unset.
    const char *descriptions[] = {"url=127.0.0.1", "", "url=127.0.0.1:0", "127.0.0.1:80"};
    for (const char *d : descriptions) {
        SCOPED_TRACE(d);
        registered(d);
        tsc_service_info_reply reply{};
        EXPECT_EQ(-1, tsc_queryService(nullptr, &reply));
        EXPECT_EQ(8, tscerrno);
        EXPECT_EQ(nullptr, getenv("TAV_SC_HOST"));
    }
    // A general acknowledgement with status 24, sent where a locate reply is expected, also gives
    // 8.
    kernel_.on(ZOR_CLIENT_LOCATE,
               KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_GENERAL_ACK, "", 24)});
    tsc_service_info_reply reply{};
    EXPECT_EQ(-1, tsc_queryService(nullptr, &reply));
    EXPECT_EQ(8, tscerrno);

    // No kernel master answers: 12.
    RefusingPort refusing;
    // tav.conf is rewritten to list only a refusing kernel port, so no kernel master can be
    // reached.
    dir_.write("tav.conf", "TAV_MASTER_LIST=127.0.0.1\nTAV_KD_PORT=" +
                               std::to_string(refusing.port()) + "\nTAV_CONNECT_TIMEOUT=1\n");
    EXPECT_EQ(-1, tsc_queryService(nullptr, &reply));
    EXPECT_EQ(12, tscerrno);
}

// ---------------------------------------------------------------------------
// One exchange

TEST_F(ClientLib, BrokenExchangesAreReportedByKind) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    pointAt(tsc.port());
    // An empty query reply serves as the header to alter.
    std::string huge = kernelMessage(TSC_SERVICE_QUERY_REPLY);
    huge[11] = 0;
    // With 0x20 as the top byte of the length at offset 8, the header announces 0x20000000 bytes.
    huge[8] = 0x20;  // a header announcing 512 MiB, and no body
    struct Case {
        const char *what;
        KernelAnswer answer;
        int error;
    } cases[] = {
        {"silence", {KernelAnswer::Silent, ""}, 11},
        {"another opcode", {KernelAnswer::Send, kernelMessage(TSC_SERVICE_CREATE_REPLY)}, 10},
        {"closed", {KernelAnswer::Drop, ""}, 10},
        {"a body past the cap", {KernelAnswer::Send, huge}, 3},
        {"a body that does not decode",
         {KernelAnswer::Send, kernelMessage(TSC_SERVICE_QUERY_REPLY, "\x00\x00\x00\x05", 0)},
         3},
        {"an error status", {KernelAnswer::Send, kernelMessage(TSC_SERVICE_QUERY_REPLY, "", 6)}, 6},
    };
    // The same controller serves every case; each iteration replaces the scripted answer.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tsc.on(TSC_SERVICE_QUERY, c.answer);
        tsc_service_info_reply reply{};
        EXPECT_EQ(-1, tsc_queryService("web", &reply));
        EXPECT_EQ(c.error, tscerrno);
        // A failed query leaves services null, so the caller has nothing to free.
        EXPECT_EQ(nullptr, reply.services);
    }
}

TEST_F(ClientLib, Query2ChecksItsFilterAndReadsOlderShapes) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    pointAt(tsc.port());
    tsc_service_filter bad{0,      nullptr, const_cast<char *>("3"), 0, const_cast<char *>("h1"),
                           nullptr};
    tsc_service_filter masked{0, nullptr, const_cast<char *>("3"), 4, nullptr, nullptr};
    tsc_service_info2_reply reply2{};
    // Both filters give a sequence number without a service name and are refused with error 1.
    EXPECT_EQ(-1, tsc_queryService2(&bad, 0, &reply2));
    EXPECT_EQ(1, tscerrno);
    EXPECT_EQ(-1, tsc_queryService2(&masked, 0, &reply2));
    EXPECT_EQ(1, tscerrno);
    // accepted() counts the controller's connections, so zero shows the check happens before
    // connecting.
    EXPECT_EQ(0, tsc.accepted()) << "a bad filter makes no traffic";

    tsc_service_filter good{0,      const_cast<char *>("web"), const_cast<char *>("3"), 0, nullptr,
                            nullptr};
    // The limit of 5 is encoded after the filter, as the decode below shows.
    ASSERT_EQ(0, tsc_queryService2(&good, 5, &reply2)) << tsc_strerror(tscerrno);
    EXPECT_EQ(0, reply2.numServices);
    ASSERT_TRUE(tsc.waitForOpcode(TSC_SERVICE_QUERY2));
    tsc_service_filter sent{};
    int limit = 0;
    {
        std::string body = tsc.received().back().body;
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        // The body must decode as a filter followed by one XDR int holding the limit.
        ASSERT_TRUE(xdr_tsc_service_filter(&xdrs, &sent, nullptr) && xdr_int(&xdrs, &limit));
        xdr_destroy(&xdrs);
    }
    EXPECT_EQ("web 3 5",
              str(sent.serviceName) + " " + str(sent.seqno) + " " + std::to_string(limit));
    // Frees the strings the decoder allocated.
    tsc_clear_filter(&sent);

    // Replies are decoded by their own header: a version 1 controller's
    // services end after their instances, the sections skip the rest.
    tsc.on(TSC_SERVICE_QUERY, KernelAnswer{KernelAnswer::Send, queryReply(1)});
    tsc_service_info_reply reply{};
    // Header version 1 selects the older shape, so the first service has no definition XML but
    // still has both instances.
    ASSERT_EQ(0, tsc_queryService(nullptr, &reply)) << tsc_strerror(tscerrno);
    ASSERT_EQ(2, reply.numServices);
    EXPECT_STREQ("web", reply.services[0].context.name);
    EXPECT_EQ(nullptr, reply.services[0].definitionXml);
    EXPECT_EQ(2, reply.services[0].numInstances);
    tsc_clear_service_info_reply(&reply);
}

// ---------------------------------------------------------------------------
// Instance control

TEST_F(ClientLib, InstanceControlChoosesTheKindFromWhatIsNamed) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    // Every accepted case sends TSC_SERVICE_INSTANCE_STOP, and the kind travels in its body.
    pointAt(tsc.port());
    // No plug-in is loadable here: the calls go on without logon.
    struct Case {
        const char *host, *service, *seqno;
        int flags;
        int want;  // the kind sent, or -error with no connection made
    } cases[] = {
        {"h1", nullptr, "4", 1, 0},
        {"h1", "web", nullptr, TSC_LOC_UNBLOCK, 4},
        {"h1", "web", "4", TSC_LOC_REMOVE, 3},
        {"h1", "web", "", 0, 1},
        {"", "web", "4", TSC_LOC_REMOVE, 3},
        {nullptr, "web", nullptr, 0, 2},
        {nullptr, nullptr, "4", 0, -1},
        {"h1", "web", "4", TSC_LOC_MIGRATE | TSC_LOC_REMOVE, -28},
        {"h1", "web", "4", TSC_LOC_MIGRATE | TSC_LOC_UNBLOCK, -28},
        {"h1", "web", "4", TSC_LOC_UNBLOCK | TSC_LOC_REMOVE, -28},
        {nullptr, "web", "", TSC_LOC_REMOVE, -1},
        {"h1", nullptr, nullptr, TSC_LOC_REMOVE, -1},
    };
    tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("pw"), nullptr};
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(str(c.host)) + "/" + str(c.service) + "/" + str(c.seqno) + "/" +
                     std::to_string(c.flags));
        tsc_service_instance_location loc{const_cast<char *>(c.host), const_cast<char *>(c.service),
                                          const_cast<char *>(c.seqno), c.flags};
        // The connection count before the call proves that refused cases never connect.
        int before = tsc.accepted();
        if (c.want < 0) {
            EXPECT_EQ(-1, tsc_controlInstance(&loc, &auth));
            EXPECT_EQ(-c.want, tscerrno);
            EXPECT_EQ(before, tsc.accepted()) << "refused before connecting";
            continue;
        }
        ASSERT_EQ(0, tsc_controlInstance(&loc, &auth)) << tsc_strerror(tscerrno);
        // sent counts every request so far, so each wait asks for one more stop message than
        // before.
        ASSERT_TRUE(tsc.waitForOpcode(TSC_SERVICE_INSTANCE_STOP, ++sent));
        std::string body = tsc.received().back().body;
        tsc_service_instance_location back{};
        int kind = -1;
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        zor_msghdr header = tsc.received().back().header;
        // The decoder needs the message header and reports the kind separately; the next check
        // requires it to consume the whole body.
        EXPECT_TRUE(xdr_tsc_service_instance_location(&xdrs, &back, &kind, &header));
        EXPECT_EQ(body.size(), xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        EXPECT_EQ(c.want, kind);
        tsc_clear_location(&back);
    }
    // With no plug-in loadable, the library logs this line and sends no security-context request.
    EXPECT_TRUE(log_.logged("tsc_controlInstance: not supported yet"));
    for (const auto &m : tsc.received()) EXPECT_NE(TSC_SECURITY_CONTEXT, m.header.opcode);

    // The controller then answers for the missing rights itself.
    tsc.on(TSC_SERVICE_ENABLE_REPLY - 1,
           KernelAnswer{KernelAnswer::Send, kernelMessage(TSC_SERVICE_ENABLE_REPLY, "", 15)});
    EXPECT_EQ(-1, tsc_enableService("web", &auth));
    EXPECT_EQ(15, tscerrno);
    // A null service name, a null auth, or a control request with nothing in it fails with 1.
    EXPECT_EQ(-1, tsc_enableService(nullptr, &auth));
    EXPECT_EQ(1, tscerrno);
    EXPECT_EQ(-1, tsc_enableService("web", nullptr));
    EXPECT_EQ(1, tscerrno);
    tsc_service_instance_control_req empty{0, 0, TSC_ACTION_KILL, nullptr};
    EXPECT_EQ(-1, tsc_controlInstance2(&empty, &auth));
    EXPECT_EQ(1, tscerrno);
}

// ---------------------------------------------------------------------------
// Notifications

namespace {
// The callbacks run on the library's thread, so seen is only touched under seenMutex, and
// seenChanged wakes the waiting test.
std::mutex seenMutex;
std::condition_variable seenChanged;
std::vector<std::string> seen;

void onService(tsc_service_statechange *chg) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(str(chg->serviceName) + " " + tsc_serviceStateName(chg->oldState) + "->" +
                   tsc_serviceStateName(chg->newState) + " " + str(chg->allocId));
    seenChanged.notify_all();
}
void onInstance(tsc_service_instance_statechange *chg) {
    std::lock_guard<std::mutex> lock(seenMutex);
    // An instance line looks like "web#3@h1 START->RUN c9 [error text]".
    seen.push_back(str(chg->serviceName) + "#" + std::to_string(chg->seqno) + "@" + str(chg->host) +
                   " " + tsc_instanceStateName(chg->oldState) + "->" +
                   tsc_instanceStateName(chg->newState) + " " + str(chg->containerId) + " [" +
                   str(chg->errorText) + "]");
    seenChanged.notify_all();
}
// Returns false if fewer than n changes arrive within ten seconds.
bool waitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(seenMutex);
    return seenChanged.wait_for(lock, std::chrono::seconds(10), [n] { return seen.size() >= n; });
}
}  // namespace

TEST_F(ClientLib, SubscribersHearPushedChangesUntilTheControllerCloses) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    pointAt(tsc.port());
    // seen is file-scope, so it is cleared to drop entries from earlier runs.
    seen.clear();
    tsc_callbacks_t callbacks{onService, onInstance};
    tsc_conn_t *sub = tsc_subscribe(&callbacks);
    ASSERT_NE(nullptr, sub) << tsc_strerror(tscerrno);
    EXPECT_EQ(0, tsc_subscriptionStatus(sub));

    tsc_service_statechange chg{const_cast<char *>("web"), SVC_ALLOCATING, SVC_STARTED,
                                const_cast<char *>("a1")};
    tsc_service_instance_statechange ichg{
        const_cast<char *>("web"), 3,      const_cast<char *>("h1"), SI_START, SI_RUN,
        const_cast<char *>("c9"),  nullptr};
    // All four messages go in one push: a valid service change, an unknown opcode 99, a service
    // change whose body does not decode, and a valid instance change. Only the two valid ones may
    // reach the callbacks.
    tsc.push(kernelMessage(TSC_SERVICE_STATECHANGE, kernelBody(xdr_tsc_service_statechange, &chg)) +
             kernelMessage(99, "junk") +
             kernelMessage(TSC_SERVICE_STATECHANGE, "\x00\x00\x00\x40") +
             kernelMessage(TSC_SERVICE_INSTANCE_STATECHANGE,
                           kernelBody(xdr_tsc_service_instance_statechange, &ichg)));
    ASSERT_TRUE(waitSeen(2));
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        // The null error text arrives as an empty string, so it prints as "[]".
        EXPECT_EQ(
            (std::vector<std::string>{"web ALLOCATING->STARTED a1", "web#3@h1 START->RUN c9 []"}),
            seen);
    }
    EXPECT_EQ(0, tsc_subscriptionStatus(sub))
        << "undecodable and unknown notifications are dropped";

    // After the controller closes, the subscription status becomes -1; the loop polls every 10 ms
    // for up to about five seconds.
    tsc.drop();
    for (int i = 0; i < 500 && tsc_subscriptionStatus(sub) == 0; i++) usleep(10000);
    EXPECT_EQ(-1, tsc_subscriptionStatus(sub));
    tsc_unsubscribe(sub);
    // A null subscription reports 0.
    EXPECT_EQ(0, tsc_subscriptionStatus(nullptr));

    // A refused subscription gives the controller's error.
    tsc.on(TSC_SERVICE_SUBSCRIBE,
           KernelAnswer{KernelAnswer::Send, kernelMessage(TSC_SERVICE_SUBSCRIBE_REPLY, "", 27)});
    // The controller's status 27 becomes tscerrno, and no subscription is returned; null callbacks
    // fail with 1 instead.
    EXPECT_EQ(nullptr, tsc_subscribe(&callbacks));
    EXPECT_EQ(27, tscerrno);
    EXPECT_EQ(nullptr, tsc_subscribe(nullptr));
    EXPECT_EQ(1, tscerrno);
}

// ---------------------------------------------------------------------------
// Logon through the stand-in security plug-in; each case runs in a child,
// since the plug-in is loaded once per process.

namespace {

// The stand-in's parameter: a password file of one user, "admin" with
// password "secret", and a key.
std::string securityParam(const ScratchDir &dir) {
    // The password entry is "admin:salt:" followed by the SHA-256 hex digest of "salt:secret".
    std::string passwd = dir.write("passwd", "admin:salt:" + sha256Hex("salt:secret") + "\n");
    std::string key = dir.write("tav.key", "0123456789abcdef0123456789abcdef");
    // Both files are made readable and writable by the owner only.
    chmod(passwd.c_str(), 0600);
    chmod(key.c_str(), 0600);
    // Returns "passwd=<path> key=<path>", which serves as the plug-in parameter on both sides.
    return "passwd=" + passwd + " key=" + key;
}

// The controller runs the server side with the stand-in; the client loads it
// by the tav.conf lines returned.
std::string securityConf(const ScratchDir &dir, ScriptedController &tsc) {
    std::string param = securityParam(dir);
    // The controller loads the plug-in's server side from ZOR_PLUGIN_DIR with the same parameter.
    EXPECT_TRUE(tsc.useSecurity(std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so", param));
    return "TAV_SEC_CONF=" + param + "\nTAV_LIBDIR=" + ZOR_PLUGIN_DIR + "\n";
}

// Opcodes are listed in the order the controller received them.
std::vector<int> opcodes(ScriptedController &tsc) {
    std::vector<int> out;
    for (const auto &m : tsc.received()) out.push_back(m.header.opcode);
    return out;
}

}  // namespace

TEST_F(ClientLib, AuthenticatedCallsLogOnFirstAndReleaseAfter) {
    ScriptedController tsc;
    ASSERT_TRUE(tsc.ok());
    pointAt(tsc.port());
    // A named plug-in that cannot load fails the call before any request.
    writeConf("TAV_SEC_PLUGIN=sec_no_such_plugin\n");
    EXPECT_EQ(
        16, inChild([] {
            tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("secret"), nullptr};
            return tsc_unfreezeService("web", &auth) == 0 ? 0 : tscerrno;
        }));
    EXPECT_EQ(0u, tsc.received().size());

    writeConf(securityConf(dir_, tsc));

    // A password logon, then the credential it gave, alone.
    EXPECT_EQ(
        0, inChild([] {
            tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("secret"), nullptr};
            if (tsc_enableService("web", &auth) != 0) return 10 + tscerrno;
            if (!auth.credential || !*auth.credential) return 2;
            tsc_auth_t again{nullptr, nullptr, auth.credential};
            if (tsc_disableService("web", &again) != 0) return 100 + tscerrno;
            int changed = again.credential != nullptr ? 0 : 3;
            free(again.credential);
            return changed;
        }));
    // Both calls log on as admin: the first with the password, the second with the credential it
    // returned.
    EXPECT_EQ((std::vector<std::string>{"admin", "admin"}), tsc.loggedOn());
    std::vector<int> ops = opcodes(tsc);
    ASSERT_GE(ops.size(), 4u);
    // Each authenticated exchange starts with a security context request and ends with its
    // release.
    EXPECT_EQ(TSC_SECURITY_CONTEXT, ops.front());
    EXPECT_NE(ops.end(), std::find(ops.begin(), ops.end(), TSC_SERVICE_ENABLE));
    EXPECT_EQ(TSC_SECURITY_CONTEXT_RELEASE, ops.back());

    // A wrong password, and the controller's own refusal of the request.
    EXPECT_EQ(
        13, inChild([] {
            tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("wrong"), nullptr};
            return tsc_removeService("web", &auth) == 0 ? 0 : tscerrno;
        }));
    // The controller refuses the freeze with status 14 after logon, and the context must still be
    // released.
    tsc.on(TSC_SERVICE_FREEZE,
           KernelAnswer{KernelAnswer::Send, kernelMessage(TSC_SERVICE_FREEZE_REPLY, "", 14)});
    EXPECT_EQ(
        14, inChild([] {
            tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("secret"), nullptr};
            int rc = tsc_freezeService("web", &auth) == 0 ? 0 : tscerrno;
            free(auth.credential);
            return rc;
        }));
    EXPECT_EQ(TSC_SECURITY_CONTEXT_RELEASE, opcodes(tsc).back()) << "released after a refusal too";
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(ClientLib, OverTlsTheControllerMustBeNamedTavsc) {
    // The CA issues a certificate for tavsc.example.com, and the controller serves TLS with it.
    TestCertAuthority ca("Test Cluster CA");
    std::string caFile = dir_.file("ca.pem");
    ASSERT_TRUE(ca.writeCert(caFile) &&
                ca.issue("tavsc.example.com", dir_.file("tavsc.pem"), dir_.file("tavsc.key")));
    ScriptedController tsc("SSL[CERTIFICATE=" + dir_.file("tavsc.pem") +
                           ",PRIVATE_KEY=" + dir_.file("tavsc.key") + "]");
    ASSERT_TRUE(tsc.ok());
    pointAt(tsc.port());
    tsc.on(TSC_SERVICE_QUERY, KernelAnswer{KernelAnswer::Send, queryReply()});
    std::string tls = "TAV_TRANSPORT_SECURITY=ssl\nTAV_CLIENT_TS_PARAMS=SSL[CAFILE=" + caFile;
    // SERVER_AUTH accepts the certificate name only for the peer named tavsc.
    writeConf(tls + ",SERVER_AUTH=tavsc{tavsc.example.com}]\n" + securityConf(dir_, tsc));

    tsc_service_info_reply reply{};
    // A query needs no logon, so it runs in this process over TLS alone.
    ASSERT_EQ(0, tsc_queryService(nullptr, &reply)) << tsc_strerror(tscerrno);
    EXPECT_EQ(2u, printed(reply).size());
    tsc_clear_service_info_reply(&reply);

    EXPECT_EQ(
        0, inChild([] {
            tsc_auth_t auth{const_cast<char *>("admin"), const_cast<char *>("secret"), nullptr};
            int rc = tsc_createService("<ServiceDefinition/>", &auth) == 0 ? 0 : 10 + tscerrno;
            free(auth.credential);
            return rc;
        }));
    // The create call logs on once, as admin.
    EXPECT_EQ((std::vector<std::string>{"admin"}), tsc.loggedOn());

    // Another name for the controller, or a name given only for another peer.
    for (const char *auth : {"tavsc{other.example.com}", "zorkd{tavsc.example.com}"}) {
        SCOPED_TRACE(auth);
        writeConf(tls + ",SERVER_AUTH=" + auth + "]\n");
        EXPECT_EQ(-1, tsc_queryService(nullptr, &reply));
        EXPECT_EQ(32, tscerrno);
    }
}
