// Host control and activation against a scripted ldm, and the host status
// and event files that carry closes, messages and priorities over a restart.
#include "zorkd/hosts/hostctrl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ldm/ldm_admin.h"
#include "shared/libxdr/zor_names.h"
#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "tests/support/host_ldm_script.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/store/events.h"
#include "zorkd/store/statfile.h"

namespace {

// What the reactions and the ldm calls did, in order.
std::vector<std::string> calls;
int ldmFailOp = 0;  // the ldm operation that fails, 0 none

constexpr unsigned CLOSED = HOST_STAT_CLOSED_ADMIN;
constexpr unsigned RECLAIMED = HOST_STAT_CLOSED_RECLAIM_ADMIN;

class HostCtrlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zor_openlog_syslog("hostctrltest", "LOG_TRACE");
        zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
        zkd->resourceUpdateInterval = 60;
        zkd->chanAuthState = 1;
        zkd->systemTimer = 1000;
        zkd->snapshotInterval = 3600;
        savedHooks = zorkdHooks;
        savedControl = hostLdmControl;
        calls.clear();
        ldmFailOp = 0;
        zorkdHooks.notifyHostStateChange = [](HostRecord *h, int state) {
            calls.push_back(std::string("notify ") + h->hostName + " " + zor_hoststate_name(state));
            return 0;
        };
        zorkdHooks.reclaimAllocHostAcct = [](Allocation *a, const char *host, int mode) {
            calls.push_back(std::string("reclaim ") + a->id + " " + host + " " +
                            std::to_string(mode));
            return 0;
        };
        hostLdmControl = [](const char *host, int op) {
            calls.push_back(std::string("ldm ") + host + " " + std::to_string(op));
            return op == ldmFailOp ? -1 : 0;
        };
        for (const char *n : {"hostA", "hostB", "hostC"}) ldm.host(n);
        zor_clock_set(1700000000);
        std::filesystem::create_directories(dir.file("zorkd"));
        zorkdDir.path = strdup(dir.file("zorkd").c_str());
        ASSERT_EQ(objdirinit(hostStore), 0);
        boot();
    }
    void TearDown() override {
        freeHostTable();
        objdirfree(hostStore);
        free(zorkdDir.path);
        zorkdDir.path = nullptr;
        hostLdmControl = savedControl;
        zorkdHooks = savedHooks;
        free(zkd->masterName);
        free(zkd->clusterName);
        free(zkd->clusterAdminAccount);
        free(zkd);
        zkd = nullptr;
        zor_clock_release();
        zor_closelog();
    }
    // A daemon start: the host table, recovery, the first refresh.
    void boot() {
        ASSERT_EQ(qmtinit(), 0);
        hcb_recover();
        ASSERT_EQ(updHostControlBlock(), 0);
        for (const char *n : {"hostA", "hostB", "hostC"}) host(n)->status &= ~HOST_STAT_RXM_UNAVAIL;
        for (const char *n : {"hostA", "hostB", "hostC"}) updHostState(host(n));
        host("hostB")->info->isServer = 2;  // joined dynamically: removable
        calls.clear();
    }
    // A crash and a new start over the same files.
    void restart() {
        freeHostTable();
        objdirfree(hostStore);
        ASSERT_EQ(objdirinit(hostStore), 0);
        boot();
    }
    static HostRecord *host(const char *name) {
        return static_cast<HostRecord *>(hashlookup(hostTable.hcb, name));
    }
    static bool saved(const char *name) { return hashlookup(hostTable.hctrlTab, name) != nullptr; }
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        lexer_t *lx = nullptr;
        time_t created = 0;
        if (openeventfile(hostStore.eventPath, &lx, &created, nullptr) != 0) return out;
        EventRecord ev;
        while (readEventRecord(lx, &ev) == 0) {
            EventHost &e = ev.host;
            out.push_back(std::to_string(ev.type) + " " + e.host + " " +
                          (ev.type == 16
                               ? std::to_string(e.priority)
                               : std::to_string(e.op) + " " + (e.text && *e.text ? e.text : "-")));
            freeEventRecord(&ev);
        }
        lexer_close(lx);
        return out;
    }
    std::string hostFile(const char *name) const {
        return dir.file(std::string("zorkd/host/") + name);
    }

    ScratchDir dir;
    HostLdmScript ldm;
    SyslogCapture log;
    ZorkdHooks savedHooks{};
    int (*savedControl)(const char *, int) = nullptr;
};

TEST_F(HostCtrlTest, ControlOperations) {
    struct Row {
        const char *what;
        unsigned bits;
        int op;
        int result;
        unsigned after;
        std::vector<std::string> ldmCalls;
    };
    const std::vector<Row> rows = {
        {"open clears both closes", CLOSED | RECLAIMED, 0, 0, 0, {}},
        {"open clears an authentication close", HOST_STAT_AUTH_FAILED, 0, 0, 0, {}},
        {"close", 0, 1, 0, CLOSED, {}},
        {"close over a deactivation", RECLAIMED, 1, 0, RECLAIMED, {}},
        {"ldm restart", 0, 2, 0, 0, {"ldm hostB 1"}},
        {"ldm stop", 0, 3, 0, 0, {"ldm hostB 2"}},
        {"unknown operation", 0, 5, 1, 0, {}},
        {"remove an open host", 0, 4, 128, 0, {}},
        {"remove a closed host", CLOSED, 4, 0, CLOSED, {"ldm hostB 2", "ldm hostB 3"}},
        {"remove without ldm or rxm", 0x3, 4, 0, 0x3, {"ldm hostB 3"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        HostRecord *h = host("hostB");
        h->status = r.bits;
        updHostState(h);
        calls.clear();
        hostTable.forceHostRefresh = 0;
        EXPECT_EQ(controlHost(h, r.op, nullptr), r.result);
        EXPECT_EQ(h->status, r.after);
        std::vector<std::string> ldmCalls;
        for (const std::string &c : calls)
            if (c.rfind("ldm ", 0) == 0) ldmCalls.push_back(c);
        EXPECT_EQ(ldmCalls, r.ldmCalls);
        EXPECT_EQ(hostTable.forceHostRefresh, r.op == 4 && r.result == 0 ? 1 : 0);
    }
    // While the channel authentication failed at start its close stays.
    HostRecord *h = host("hostC");
    zkd->chanAuthState = 0;
    h->status = HOST_STAT_AUTH_FAILED | CLOSED;
    EXPECT_EQ(controlHost(h, 0, nullptr), 0);
    EXPECT_EQ(h->status, HOST_STAT_AUTH_FAILED);
}

TEST_F(HostCtrlTest, LdmFailuresAndRemovalChecks) {
    HostRecord *h = host("hostB");
    ldmFailOp = LDM_OP_RESTART;
    EXPECT_EQ(controlHost(h, 2, "ldm going"), 70);
    EXPECT_TRUE(log.logged("zorctrlhost: qm_ldmcontrol() failed"));
    // The message still counts for an operation that failed at the ldm.
    EXPECT_STREQ(h->message, "ldm going");

    // A failed stop before a removal is only logged.
    h->status = CLOSED;
    updHostState(h);
    ldmFailOp = LDM_OP_SHUTDOWN;
    EXPECT_EQ(controlHost(h, 4, nullptr), 0);
    EXPECT_TRUE(log.logged("zorctrlhost: shutdown host hostB failed"));
    ldmFailOp = LDM_OP_REMOVE;
    EXPECT_EQ(controlHost(h, 4, nullptr), 70);
    EXPECT_TRUE(log.logged("zorctrlhost: remove host hostB failed"));

    // A static server, held slots and containers keep the host.
    ldmFailOp = 0;
    h->info->isServer = 1;
    EXPECT_EQ(controlHost(h, 4, nullptr), 127);
    h->info->isServer = 2;
    HostAcct acct{};
    acct.slots.numSlots = 2;
    acct.slots.numFree = 1;
    pushLink(h->hostAccts, &acct);
    calls.clear();
    EXPECT_EQ(controlHost(h, 4, nullptr), 129);
    EXPECT_TRUE(calls.empty());
    // ... unless the rxm is gone: nothing can run there any more.
    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 0);
    EXPECT_EQ(controlHost(h, 4, nullptr), 0);
    removeLink(h->hostAccts, &acct);
}

TEST_F(HostCtrlTest, ActivationPriorityAndReclaim) {
    HostRecord *h = host("hostA");
    EXPECT_EQ(activateHost(h, 0, 20, nullptr), 91);
    EXPECT_EQ(activateHost(h, 0, -1, nullptr), 91);
    EXPECT_EQ(activateHost(h, 2, 0, nullptr), 1);
    EXPECT_TRUE(events().empty());

    // A priority alone is written and keeps the host in the saved set.
    EXPECT_EQ(activateHost(h, 0, 19, nullptr), 0);
    EXPECT_EQ(h->priority, 19);
    EXPECT_TRUE(saved("hostA"));
    EXPECT_EQ(events(), (std::vector<std::string>{"16 hostA 19"}));

    // Deactivation reclaims the host's workload once and reopens nothing.
    Allocation alloc{};
    alloc.id = const_cast<char *>("a1");
    HostAcct acct{};
    acct.allocs = initLink();
    pushLink(acct.allocs, &alloc);
    pushLink(h->hostAccts, &acct);
    h->status = CLOSED;
    updHostState(h);
    calls.clear();
    EXPECT_EQ(activateHost(h, 1, 0, "drain"), 0);
    EXPECT_EQ(activateHost(h, 1, 0, "drain"), 0);
    EXPECT_EQ(h->status, RECLAIMED);
    EXPECT_EQ(calls, (std::vector<std::string>{"reclaim a1 hostA 0"}));
    EXPECT_EQ(hostTable.hostSnapshotPending, 1);
    // Open clears the deactivation and the priority.
    calls.clear();
    EXPECT_EQ(controlHost(h, 0, nullptr), 0);
    EXPECT_EQ(h->status, 0u);
    EXPECT_EQ(h->priority, 0);
    EXPECT_FALSE(saved("hostA"));
    EXPECT_EQ(calls, (std::vector<std::string>{"notify hostA OK"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"16 hostA 19", "15 hostA 1 drain", "16 hostA 0",
                                                  "14 hostA 0 -"}));
    removeLink(h->hostAccts, &acct);
    freeLink(acct.allocs);

    // Where local scavenging works the scavenging code owns the priority.
    HostRecord *b = host("hostB");
    b->localScavenging = 1;
    b->status = RECLAIMED;
    EXPECT_EQ(activateHost(b, 0, 19, nullptr), 0);
    EXPECT_EQ(b->status, 0u);
    EXPECT_EQ(b->priority, 0);
}

TEST_F(HostCtrlTest, EventsOnlyForChanges) {
    HostRecord *h = host("hostC");
    EXPECT_EQ(controlHost(h, 1, "disk swap"), 0);
    EXPECT_EQ(controlHost(h, 1, "disk swap"), 0);  // nothing changed
    EXPECT_EQ(controlHost(h, 1, "disk swap, day 2"), 0);
    EXPECT_EQ(controlHost(h, 0, ""), 0);
    EXPECT_EQ(controlHost(h, 0, nullptr), 0);  // absent and empty are alike
    EXPECT_EQ(events(), (std::vector<std::string>{"14 hostC 1 disk swap",
                                                  "14 hostC 1 disk swap, day 2", "14 hostC 0 -"}));
    EXPECT_EQ(h->message, nullptr);
    EXPECT_FALSE(saved("hostC"));
}

// The saved state comes back from the event file alone, then from the
// status file a snapshot wrote, with messages that are neither formats nor
// single lines.
TEST_F(HostCtrlTest, SettingsSurviveRestarts) {
    const char *tricky = "closed \"for\" 100%s\nsee ticket\t7";
    controlHost(host("hostA"), 1, tricky);
    activateHost(host("hostB"), 1, 0, "drained");
    activateHost(host("hostC"), 0, 19, nullptr);
    restart();
    auto check = [&] {
        EXPECT_EQ(host("hostA")->status, CLOSED);
        EXPECT_EQ(host("hostA")->state, HOST_CLOSED);
        EXPECT_STREQ(host("hostA")->message, tricky);
        EXPECT_EQ(host("hostB")->status, RECLAIMED);
        EXPECT_STREQ(host("hostB")->message, "drained");
        EXPECT_EQ(host("hostC")->priority, 19);
        EXPECT_EQ(host("hostC")->state, HOST_OK);
        for (const char *n : {"hostA", "hostB", "hostC"}) EXPECT_TRUE(saved(n)) << n;
    };
    check();
    // Recovery started the snapshot timer at the event file's creation.
    EXPECT_EQ(hostTable.lastSnapshot, 1700000000);

    zor_clock_advance(3601);
    hcbTimedSnapshot();
    EXPECT_TRUE(std::filesystem::exists(hostFile("status")));
    EXPECT_FALSE(std::filesystem::exists(hostFile("event")));
    restart();
    check();
    EXPECT_EQ(hostTable.lastSnapshot, 1700003601);

    // Reopened with an empty message, a host leaves the saved set.
    controlHost(host("hostA"), 0, "");
    EXPECT_FALSE(saved("hostA"));
    zor_clock_advance(1);
    ASSERT_EQ(hcb_snapshot(), 0);
    restart();
    EXPECT_EQ(host("hostA")->status, 0u);
    EXPECT_EQ(host("hostA")->message, nullptr);
    EXPECT_FALSE(saved("hostA"));
}

TEST_F(HostCtrlTest, RecoverySkipsWhatItCannotApply) {
    dir.write("zorkd/host/status",
              "#2 1700000000\n"
              "\"hostA\" 512 \"\" 0\n"
              "\"gone\" 512 \"x\" 0\n"
              "\"hostB\" 4096 \"\" 0\n"
              "\"hostC\" 0 \"\" 7\n");
    dir.write("zorkd/host/event",
              "#2 1700000005                                                    \n"
              "14 2 1700000005 \"hostA\" 2 \"\"\n"
              "16 2 1700000006 \"hostB\" \"\" 5\n"
              "15 2 1700000007 \"gone\" 1 \"\"\n");
    restart();
    EXPECT_EQ(host("hostA")->status, CLOSED);
    EXPECT_EQ(host("hostB")->status, 0u);
    EXPECT_EQ(host("hostB")->priority, 5);
    EXPECT_TRUE(saved("hostB"));  // its priority alone keeps it
    EXPECT_EQ(host("hostC")->priority, 7);
    EXPECT_TRUE(log.logged("recoverhcb: zor host gone doesn't exist, no need to recover"));
    EXPECT_TRUE(log.logged("recoverhcb: unknown persistent host status 0x1000 for host hostB"));
    EXPECT_TRUE(
        log.logged("replayhcbevent: unknown host control operation 2 for host hostA, ignore it"));
    EXPECT_TRUE(log.logged("replayhcbevent: host gone doesn't exist"));

    // An event file older than the status file is not replayed.
    dir.write("zorkd/host/event", "#2 1699999999 \n14 2 1699999999 \"hostC\" 1 \"old\"\n");
    restart();
    EXPECT_EQ(host("hostC")->status, 0u);
    EXPECT_FALSE(std::filesystem::exists(hostFile("event")));
}

// A status file whose events were not yet retired must date after them:
// otherwise a crash between rename and retirement replays the events over a
// file that holds them. The close with a new message over a deactivation,
// then an activation, replayed twice, would leave the host closed.
TEST_F(HostCtrlTest, SnapshotWaitsForTheEventFilesSecond) {
    HostRecord *h = host("hostA");
    activateHost(h, 1, 0, nullptr);
    controlHost(h, 1, "why");
    activateHost(h, 0, 0, nullptr);
    EXPECT_EQ(h->status, 0u);
    hostTable.lastSnapshot = 1;
    hcbTimedSnapshot();  // due, but in the event file's second
    EXPECT_FALSE(std::filesystem::exists(hostFile("status")));
    zor_clock_advance(1);
    hcbTimedSnapshot();
    EXPECT_TRUE(std::filesystem::exists(hostFile("status")));
    restart();
    EXPECT_EQ(host("hostA")->status, 0u);
}

TEST_F(HostCtrlTest, DamagedStatusFileIsKeptAside) {
    for (const char *content : {"not a header\n\"hostA\" 512 \"\" 0\n", ""}) {
        dir.write("zorkd/host/status", content);
        restart();
        EXPECT_FALSE(std::filesystem::exists(hostFile("status")));
        int aside = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir.file("zorkd/host")))
            if (e.path().filename().string().rfind("status.bad.", 0) == 0) aside++;
        EXPECT_GE(aside, 1);
        EXPECT_TRUE(log.logged("(host status file) has no valid header, kept as"));
        zor_clock_advance(1);
    }
}

TEST_F(HostCtrlTest, RecoveryLookupMatchesShortAndLongNames) {
    dir.write("zorkd/host/status",
              "#2 1700000000\n\"HOSTA.example.com\" 512 \"m\" 0\n\"hostAB\" 512 \"\" 0\n");
    restart();
    EXPECT_EQ(host("hostA")->status, CLOSED);
    EXPECT_STREQ(host("hostA")->message, "m");
    EXPECT_TRUE(log.logged("zor host hostAB doesn't exist"));
}

// An event that cannot be written, or a snapshot whose temporary file cannot
// be made, ends the daemon: a later recovery would miss the change.
TEST_F(HostCtrlTest, LostEventsEndTheDaemon) {
    struct Row {
        const char *what;
        const char *logged;
        void (*step)();
    };
    const Row rows[] = {
        {"event file", "loghcbevent: failed to open host event file",
         [] {
             controlHost(static_cast<HostRecord *>(hashlookup(hostTable.hcb, "hostA")), 1, "x");
         }},
        {"temporary status file", "failed to create host status temporary file",
         [] { hcb_snapshot(); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string logDir = dir.file(std::string("log-") + (r.logged[0] == 'l' ? "event" : "tmp"));
        std::filesystem::create_directories(logDir);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            zor_openlog("zorkd", logDir.c_str(), LOGSTREAM_FILE, "LOG_DEBUG");
            const std::string missing = dir.file("missing/file");
            free(hostStore.eventPath);
            hostStore.eventPath = strdup(missing.c_str());
            free(hostStore.tmpPath);
            hostStore.tmpPath = strdup(missing.c_str());
            r.step();
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);  // a fatal error, not a clean stop
        std::string text;
        for (const auto &e : std::filesystem::directory_iterator(logDir))
            text += readFile(e.path());
        EXPECT_NE(text.find(r.logged), std::string::npos) << text;
        EXPECT_NE(text.find("ZORKD has exited due to a fatal error."), std::string::npos) << text;
    }
}

}  // namespace
