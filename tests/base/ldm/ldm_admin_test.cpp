// The ldm administration calls against the stand-in ldm; each client runs in a forked child.
#include "base/ldm/ldm_admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_query.h"
#include "tests/support/ldm_client.h"
#include "tests/support/subprocess.h"

namespace {

bool logged(E2eCluster &c, const std::string &text) {
    return c.ldmLog().find(text) != std::string::npos;
}

// Restart, shut down and operation 5 go to the host; removal goes to the master; other
// operations and master candidates are refused before anything is sent.
TEST(LdmAdmin, ControlOperations) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client(
                  [&] {
                      EXPECT_EQ(qm_ldmcontrol("hostC", LDM_OP_RESTART), 0) << qmerrno;
                      EXPECT_EQ(qm_ldmcontrol("hostC", LDM_OP_CONTROL_5), 0) << qmerrno;
                      EXPECT_EQ(qm_ldmcontrol("hostC", 4), -1);
                      EXPECT_EQ(qmerrno, QME_BAD_OPCODE);
                      EXPECT_EQ(qm_ldmcontrol("hostB", LDM_OP_REMOVE), -1);
                      EXPECT_EQ(qmerrno, QME_BAD_ARGS);
                      EXPECT_EQ(qm_ldmcontrol("hostC", LDM_OP_SHUTDOWN), 0) << qmerrno;
                      // The shut-down ldm shows in the host's status word.
                      char hc[] = "hostC";
                      char *list[] = {hc};
                      int n = 1;
                      char **names = nullptr;
                      hostLoad *l = qm_loadinfo(nullptr, &n, 0, nullptr, list, 1, &names);
                      ASSERT_NE(l, nullptr) << qmerrno;
                      EXPECT_EQ(l[0].status[0] & 0x10000, 0x10000);

                      EXPECT_EQ(qm_ldmcontrol("hostC", LDM_OP_REMOVE), 0) << qmerrno;
                      int count = 0;
                      ASSERT_NE(qm_gethostinfo(nullptr, &count, nullptr, 0, 0), nullptr);
                      EXPECT_EQ(count, 2);
                  },
                  "TAV_MASTER_LIST=hostB\n"),
              0);
    EXPECT_EQ(c.ldmRequests("hostC", LDM_REBOOT), 1);
    EXPECT_EQ(c.ldmRequests("hostC", LDM_CONTROL_5), 1);
    EXPECT_EQ(c.ldmRequests("hostC", LDM_SHUTDOWN), 1);
    EXPECT_EQ(c.ldmRequests("", LDM_REMOVE_HOST), 1);
    EXPECT_EQ(c.ldmRequests("hostB", LDM_REMOVE_HOST), 1);
    EXPECT_TRUE(logged(c, "control by ")) << c.ldmLog();
    EXPECT_TRUE(logged(c, "\"hostC\""));
}

// A lock without a duration lasts 900 days; unlock, integers, strings and live
// reconfiguration reach their hosts with what they carry.
TEST(LdmAdmin, LocksAndPassedValues) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client([] {
        EXPECT_EQ(qm_lockHost_(0), 0) << qmerrno;
        EXPECT_EQ(qm_unlockHostOf_("hostC"), 0) << qmerrno;
        EXPECT_EQ(qm_lockHostOf_(60, "hostC"), 0) << qmerrno;
        EXPECT_EQ(qm_ldmHostInt_("hostC", 42), 0) << qmerrno;
        EXPECT_EQ(qm_ldmHostStrings_("hostC", "one", "two"), 0) << qmerrno;
        char p1[] = "A=1", p2[] = "B=2";
        char *params[] = {p1, p2};
        ldmParamList list{2, 1, params};
        EXPECT_EQ(qm_ldmLiveReconfig_(&list), 0) << qmerrno;
        list.flags = 0;
        EXPECT_EQ(qm_ldmLiveReconfig_(&list), -1);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        list.flags = 1;
        params[1] = nullptr;
        EXPECT_EQ(qm_ldmLiveReconfig_(&list), -1);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        EXPECT_EQ(qm_ldmLiveReconfig_(nullptr), -1);
    }),
              0);
    EXPECT_EQ(c.ldmRequests("hostA", LDM_LOCK_UNLOCK), 1);
    EXPECT_TRUE(logged(c, "lock lockOn=1 duration=77760000")) << c.ldmLog();
    EXPECT_TRUE(logged(c, "lock lockOn=0"));
    EXPECT_TRUE(logged(c, "lock lockOn=1 duration=60"));
    EXPECT_EQ(c.ldmRequests("hostC", LDM_HOST_INT), 1);
    EXPECT_TRUE(logged(c, "kind=0 42"));
    EXPECT_TRUE(logged(c, "\"one\" \"two\""));
    EXPECT_EQ(c.ldmRequests("hostB", LDM_LIVE_RECONFIG), 1);
    EXPECT_TRUE(logged(c, "\"A=1\" \"B=2\""));
}

TEST(LdmAdmin, DebugSettings) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        auto *d = static_cast<debugReq *>(calloc(1, sizeof(debugReq)));
        d->opCode = 1;
        d->level = 2;
        d->logClass = 12;
        d->options = 4;
        strcpy(d->logFileName, "/tmp/ldm.debug");
        EXPECT_EQ(qm_ldmdebug(d, "hostC"), 0) << qmerrno;
        // A name that fills its whole field has no end inside it: refused.
        memset(d->logFileName, 'x', sizeof d->logFileName);
        EXPECT_EQ(qm_ldmdebug(d, "hostC"), -1);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        free(d);
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostC", LDM_DEBUGREQ), 1);
    EXPECT_TRUE(logged(w.cluster(),
                       "debug opCode=1 level=2 logClass=12 options=4 logFile=\"/tmp/ldm.debug\""));
}

// Asked only when the switch is on; yes only when the ldm refuses with reply code 39.
TEST(LdmAdmin, AutoShutdown) {
    struct Case {
        const char *setting;
        std::vector<std::string> faults;
        int want, requests;
    } cases[] = {{nullptr, {}, 0, 0},
                 {"Y", {"--reply=33:39"}, 1, 1},
                 {"y", {}, 0, 1},
                 {"Y", {"--reply=33:9"}, 0, 1}};
    for (const Case &k : cases) {
        LdmClientWorld w(LdmClientWorld::hostsFile(), k.faults);
        ASSERT_TRUE(w.up());
        std::string conf =
            k.setting ? std::string("TAV_ENABLE_AUTO_DAEMON_SHUTDOWN=") + k.setting + "\n" : "";
        EXPECT_EQ(w.client([&] { EXPECT_EQ(qm_ldmAutoShutdown_(), k.want); }, conf), 0);
        EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_AUTO_SHUTDOWN), k.requests);
    }
}

// Only root, a debugging ldm or the simplified mode may pass an integer to the own ldm.
TEST(LdmAdmin, LocalIntegerPermission) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        if (getuid() == 0) {
            EXPECT_EQ(qm_ldmLocalInt_(5, 0), 0) << qmerrno;
            // Without root the same call is refused.
            if (setuid(65534) != 0) GTEST_SKIP() << "cannot drop root here";
        }
        EXPECT_EQ(qm_ldmLocalInt_(6, 0), -1);
        EXPECT_EQ(qmerrno, QME_LDM_DENIED);
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("", LDM_LOCAL_INT), getuid() == 0 ? 1 : 0);
}

}  // namespace
