// Dynamic debugging: the request's checks and statuses, the ldm settings
// sent for a switch on and off, and the daemon log moved and restored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/debug.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/zkd.h"

namespace {

// The record SetUp installs as zkd; its logDir, logMask, logClass and timingLevel are what the
// debug switch reads.
ZorkdRecord record;
// Returned by the access hook: 0 lets a request through, and any other value must come back as the
// reply's status.
int accessStatus;
// A copy of each settings struct handed to the fake sender, so the cases can inspect them after
// the call returns.
struct Sent {
    int operation, value, classMask, off;
    std::string ident, host;
};
std::vector<Sent> sent;
// What the fake sender returns; -1 must turn into status 70.
int ldmResult;
// The real sender, put back after each case.
int (*const savedSend)(const LdmDebugSettings *, const char *) = ldmDebugSend;

// The default host "h1" is one the host-state hook reports as up.
struct Req {
    int type;
    std::string host;
    int level;
    int timing;
    std::string classes;
    std::string location;
    std::vector<std::pair<std::string, std::string>> filters;
    Req(int t = 0, std::string h = "h1", int l = 0, int tl = 0, std::string c = "",
        std::string loc = "", std::vector<std::pair<std::string, std::string>> f = {})
        : type(t),
          host(std::move(h)),
          level(l),
          timing(tl),
          classes(std::move(c)),
          location(std::move(loc)),
          filters(std::move(f)) {}
};

// Encodes the request, dispatches it and returns the reply's status.
int ask(LoopbackChannel &conn, const Req &r) {
    // The request borrows pointers into r and into pairs, which must stay alive until encoding is
    // done.
    zor_debugreq_t req{};
    req.type = r.type;
    req.host = const_cast<char *>(r.host.c_str());
    req.level = r.level;
    req.timingLevel = r.timing;
    req.logClass = const_cast<char *>(r.classes.c_str());
    req.logLocation = const_cast<char *>(r.location.c_str());
    std::vector<zor_debugpair_t> pairs;
    for (auto &[k, n] : r.filters)
        pairs.push_back({const_cast<char *>(k.c_str()), const_cast<char *>(n.c_str())});
    req.count = static_cast<int>(pairs.size());
    req.pairs = pairs.data();
    // The request is encoded into this buffer and then decoded from the same bytes, so the handler
    // sees the wire form.
    std::string buf(16384, '\0');
    zor_msghdr h;
    zor_initheader(&h);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_debugreq_t *p = &req;
    EXPECT_TRUE(xdr_zor_debugreq(&xdrs, &p, &h));
    // The position after encoding is the body length, which the header then carries.
    u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    h.opcode = ZOR_DEBUG;
    h.length = static_cast<int>(len);
    xdrmem_create(&xdrs, buf.data(), len, XDR_DECODE);
    EXPECT_EQ(switch_(conn.chan, &xdrs, &h), 0);
    xdr_destroy(&xdrs);
    std::vector<zor_msghdr> replies = conn.queued();
    // Frees every queued send buffer after the headers are copied, so the next call sees only its
    // own reply.
    while (conn.chan->send->num > 0) {
        auto *e = static_cast<chanbuf_t *>(listpop(conn.chan->send));
        free(e->data);
        free(e);
    }
    // Every request, refused or not, must get exactly one ZOR_DEBUG_ACK.
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return -1;
    EXPECT_EQ(replies[0].opcode, ZOR_DEBUG_ACK);
    return replies[0].status;
}

// The fixture replaces the access check, the host lookup and the ldm sender with fakes driven by
// the globals above; TearDown puts the real sender back.
class Debugging : public ::testing::Test {
  protected:
    void SetUp() override {
        zkd = &record;
        record = ZorkdRecord{};
        logDir = dir.file("logs");
        std::filesystem::create_directories(logDir);
        record.logDir = logDir.data();
        record.logMask = mask;
        accessStatus = 0;
        ldmResult = 0;
        sent.clear();
        zorkdHooks.checkAccess = [](channel_t *, int, const char *) { return accessStatus; };
        // h1 maps to 0 (up), "down" to 1, and anything else to -1; these must give statuses 0, 21
        // and 18.
        debugHooks.hostState = [](const char *host) {
            std::string h = host;
            return h == "h1" ? 0 : h == "down" ? 1 : -1;
        };
        ldmDebugSend = [](const LdmDebugSettings *s, const char *host) {
            sent.push_back({s->operation, s->value, s->classMask, s->off, s->ident, host});
            return ldmResult;
        };
        // The daemon log starts in logDir, so a later switch-off can be checked for putting it
        // back there.
        zor_openlog_daemon("zorkd", logDir.c_str(), 0, "LOG_INFO");
    }
    void TearDown() override {
        zor_closelog();
        zorkdHooks = {};
        debugHooks = {};
        ldmDebugSend = savedSend;
    }
    // Log files of the directory whose names start with `prefix`.
    static std::vector<std::string> logs(const std::string &d, const std::string &prefix) {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(d)) {
            std::string n = e.path().filename().string();
            // rfind with position 0 matches only at the start, which makes this a prefix test.
            if (n.rfind(prefix, 0) == 0) out.push_back(e.path().string());
        }
        return out;
    }
    ScratchDir dir;
    std::string logDir;
    // logMask points at this array owned by the fixture, so it lives as long as the test.
    char mask[16] = "LOG_INFO";
    LoopbackChannel conn;
};

TEST_F(Debugging, StatusesOfRefusedAndCheckedRequests) {
    std::string longLoc(4096 - 4, 'x');  // with ".ldm" and its end one byte too long
    struct Case {
        const char *what;
        Req req;
        int status;
    };
    // Types 4 and 5 address the ldm, 2 the rxm, and 0 and 1 the daemon itself; each case here must
    // end with its status and with nothing sent.
    const Case cases[] = {
        {"ldm level 4", {4, "h1", 4}, 1},
        {"rxm level 2", {2, "h1", 2}, 1},
        {"timing 6", {4, "h1", 0, 6}, 1},
        {"no host", {4, ""}, 1},
        {"type 6", {6}, 1},
        {"ldm class unknown", {4, "h1", 0, 0, "LC_SCHED LC_NOPE"}, 1},
        {"rxm filter kind", {2, "h1", 0, 0, "", "", {{"job", "7"}}}, 1},
        {"ldm unknown host", {4, "nohost"}, 18},
        {"ldm host down", {5, "down"}, 21},
        {"rxm without the link", {2, "down"}, 21},
        {"ldm location a dir", {4, "h1", 0, 0, "", "/tmp/d/"}, 75},
        {"ldm location too long", {4, "h1", 0, 0, "", longLoc}, 1},
        {"zorkd unknown level", {0, "", 7}, 1},
    };
    for (const Case &c : cases) {
        sent.clear();
        EXPECT_EQ(ask(conn, c.req), c.status) << c.what;
        EXPECT_TRUE(sent.empty()) << c.what;
    }
    // A single zorkd.log shows that no refused request moved the daemon log.
    EXPECT_TRUE(logs(logDir, "zorkd.log").size() == 1);

    // The access check's status must be returned unchanged, before the log is touched.
    accessStatus = 45;
    SyslogCapture captured;
    EXPECT_EQ(ask(conn, {0}), 45);
    EXPECT_EQ(captured.opens(), 0);  // the log was not reopened
}

TEST_F(Debugging, LdmSettingsForSwitchOnAndOff) {
    // Worked example: the classes LC_SCHED, LC_COMM and LC_MEMORY give the mask 0x1|0x8|0x4000,
    // the location "/var/d/run" gives the ident "/var/d/run.ldm", level 2 goes out as operation 5,
    // and timing 3 is sent as a second call with operation 6.
    EXPECT_EQ(ask(conn, {4, "h1", 2, 3, "LC_SCHED LC_COMM LC_MEMORY", "/var/d/run"}), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].operation, 5);
    EXPECT_EQ(sent[0].value, 2);
    EXPECT_EQ(sent[0].classMask, 0x1 | 0x8 | 0x4000);
    EXPECT_EQ(sent[0].off, 0);
    EXPECT_EQ(sent[0].ident, "/var/d/run.ldm");
    EXPECT_EQ(sent[0].host, "h1");
    EXPECT_EQ(sent[1].operation, 6);
    EXPECT_EQ(sent[1].value, 3);

    sent.clear();
    // Without a location the ident is plain "ldm".
    EXPECT_EQ(ask(conn, {4, "h1", 1, 0}), 0);
    ASSERT_EQ(sent.size(), 1u);  // no timing level: no second call
    EXPECT_EQ(sent[0].ident, "ldm");

    sent.clear();
    // Switching off sends operation 5 with value and mask 0 and off set, whatever level, timing
    // and classes the request carries.
    EXPECT_EQ(ask(conn, {5, "h1", 3, 2, "LC_SCHED"}), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].operation, 5);
    EXPECT_EQ(sent[0].value, 0);
    EXPECT_EQ(sent[0].classMask, 0);
    EXPECT_EQ(sent[0].off, 1);

    ldmResult = -1;
    EXPECT_EQ(ask(conn, {4, "h1"}), 70);
}

TEST_F(Debugging, ZorkdLogMovesToTheLocationAndBack) {
    std::string d = dir.file("dbg");
    std::filesystem::create_directories(d);
    Req on{0, "", 0, 2, "LC_TRACE", d + "/run1", {{"job", "7"}}};  // filters unchecked here
    EXPECT_EQ(ask(conn, on), 0);
    zor_syslog(LOG_DEBUG, "a debug line");
    // The moved log is named after the location's last part plus "zorkd.log.".
    std::vector<std::string> moved = logs(d, "run1.zorkd.log.");
    ASSERT_EQ(moved.size(), 1u);
    std::string text = readFile(moved[0]);
    EXPECT_NE(text.find("zorkd dynamic debug switch on level <LOG_DEBUG> class<LC_TRACE> "
                        "timinglevel <2> location <" +
                        d + "> ident <run1.zorkd>"),
              std::string::npos);
    EXPECT_NE(text.find("a debug line"), std::string::npos);
    // The request's timing level becomes the daemon's live one.
    EXPECT_EQ(zortiminglevel, 2);

    // Switching off restores these configured values, so timing returns to 1 and the INFO mask
    // drops the debug line.
    char classes[] = "LC_COMM";
    record.logClass = classes;
    record.timingLevel = 1;
    EXPECT_EQ(ask(conn, {1}), 0);
    zor_syslog(LOG_DEBUG, "not written at info level");
    zor_syslog(LOG_INFO, "back home");
    EXPECT_EQ(zortiminglevel, 1);
    std::vector<std::string> home = logs(logDir, "zorkd.log.");
    ASSERT_EQ(home.size(), 1u);
    std::string back = readFile(home[0]);
    EXPECT_NE(back.find("back home"), std::string::npos);
    EXPECT_EQ(back.find("not written"), std::string::npos);
    // After switching off, nothing more is written to the moved file.
    EXPECT_EQ(readFile(moved[0]).find("back home"), std::string::npos);
}

}  // namespace
