// The configuration fetched from the master ldm and the string request, against the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_conf.h"
#include "base/ldm/ldm_string.h"
#include "base/ldm/ldm_xdr.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/ldm_client.h"

namespace {

const char *param(const char *name) {
    for (confParam *p = genParams_; p->name; p++)
        if (strcmp(p->name, name) == 0) return p->value;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

std::string show(const char *v) {
    return v ? v : "(unset)";
}

void noSleep(int) {}

// The master's values fill only what the local files left unset; the environment, applied
// after the fetch, beats both. The fetch runs inside the first initenv_, before the host-name
// cache knows the cluster hosts file, so the server host is named by its address here.
TEST(MasterConf, FillsUnsetSlotsAndTheEnvironmentWins) {
    LdmClientWorld w(LdmClientWorld::hostsFile(
        "conf TAV_LOG_MASK=LOG_WARNING\\nTAV_LOGDIR=/master\\n\\nQMT_API_CONNTIMEOUT=7\n"));
    ASSERT_TRUE(w.up());
    std::string dir = w.cluster().dir();
    EXPECT_EQ(w.client(
                  [&] {
                      setenv("VIRTUAL_HOSTNAME", "127.0.0.1", 1);
                      setenv("QMT_API_CONNTIMEOUT", "3", 1);
                      setLdmConfSleep_(noSleep);
                      ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qmerrno;
                      EXPECT_EQ(show(param("TAV_LOG_MASK")), "LOG_WARNING");
                      EXPECT_EQ(show(param("TAV_LOGDIR")), dir);
                      EXPECT_EQ(show(param("QMT_API_CONNTIMEOUT")), "3");
                  },
                  "TAV_GET_CONF=LDM\nTAV_GETCONF_MAX=1\nQMT_SERVER_HOSTS=" +
                      E2eCluster::loopbackAddr(2) + "\n"),
              0);
    EXPECT_GE(w.cluster().ldmRequests("hostB", LDM_GET_CONF), 1);
    EXPECT_NE(w.cluster().ldmLog().find("conf file \"tav.conf\""), std::string::npos);
}

int sleeps = 0;
void countSleep(int seconds) {
    EXPECT_EQ(seconds, 10);
    ++sleeps;
}

// TAV_GETCONF_MAX=3 allows three more requests after the first, ten seconds apart.
TEST(MasterConf, TriesThenFails) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"--reply=19:10"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client(
                  [] {
                      ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qmerrno;
                      setLdmConfSleep_(countSleep);
                      EXPECT_EQ(readldmconfenv(genParams_, nullptr, nullptr), -1);
                      EXPECT_EQ(qmerrno, QME_SERVER_HOSTS);
                      EXPECT_EQ(sleeps, 3);
                      EXPECT_EQ(getldmconfTries, 3);
                  },
                  "TAV_MASTER_LIST=hostB\nTAV_GETCONF_MAX=3\n"),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_CONF), 4);
}

// What the master sends: no text, a bad line among good ones, TAV switched off there.
TEST(MasterConf, MasterTextFailures) {
    struct Case {
        const char *name, *conf;
        int err;
        const char *logged;
        const char *mask;  // TAV_LOG_MASK afterwards
    } cases[] = {
        {"no text", "", QME_INTERNAL, nullptr, nullptr},
        {"bad line", "conf TAV_LOG_MASK=LOG_ERR\\nnot a pair\n", QME_CONF_SYNTAX, nullptr,
         "LOG_ERR"},
        {"TAV off on the master", "conf QMT_ENABLE_TAV=n\\nTAV_LOG_MASK=LOG_ERR\n", -1,
         "readldmconfenv(): The administrator has disabled TAV for this cluster. You cannot "
         "enable TAV on a compute host only. Modify QMT_ENABLE_TAV in qmt.conf on this host to "
         "match what is set on the master host for this cluster (QMT_ENABLE_TAV=N).",
         "LOG_ERR"},
    };
    for (const Case &c : cases) {
        LdmClientWorld w(LdmClientWorld::hostsFile(c.conf));
        ASSERT_TRUE(w.up()) << c.name;
        EXPECT_EQ(w.client(
                      [&] {
                          ASSERT_EQ(initenv_(nullptr, nullptr), 0) << qmerrno;
                          LogCapture log;
                          qmerrno = -1;
                          EXPECT_EQ(readldmconfenv(genParams_, nullptr, nullptr), -1);
                          if (c.err >= 0) {
                              EXPECT_EQ(qmerrno, c.err);
                          }
                          if (c.logged) {
                              EXPECT_NE(log.text().find(c.logged), std::string::npos);
                          }
                          if (c.mask) {
                              EXPECT_EQ(show(param("TAV_LOG_MASK")), c.mask);
                          }
                      },
                      "TAV_MASTER_LIST=hostB\n"),
                  0)
            << c.name;
    }
}

// The string request carries up to 512 characters; a null text travels as one blank.
TEST(StringRequest, LengthsAndNull) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        std::string text(512, 's');
        EXPECT_EQ(ldmStringRequest_(text.c_str()), 0) << qmerrno;
        text += 's';
        EXPECT_EQ(ldmStringRequest_(text.c_str()), -1);
        EXPECT_EQ(qmerrno, QME_XDR);
        EXPECT_EQ(ldmStringRequest_(nullptr), 0) << qmerrno;
    }),
              0);
    std::string log = w.cluster().ldmLog();
    EXPECT_NE(log.find("string (512) \"" + std::string(512, 's') + "\""), std::string::npos);
    EXPECT_NE(log.find("string (1) \" \""), std::string::npos);
    EXPECT_EQ(w.cluster().ldmRequests("hostB", LDM_STRING_REQ), 2);
}

}  // namespace
