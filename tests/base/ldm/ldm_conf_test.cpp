// The master list and the fetch of the master's configuration. Both are once per process: each
// case runs in a forked child.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/ldm/ldm_conf.h"
#include "base/ldm/master_list.h"
#include "base/names/hostcache.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"

namespace {

void setParam(int index, const char *value) {
    free(genParams_[index].value);
    genParams_[index].value = value ? strdup(value) : nullptr;
}

// Hosts m1 and m2 come from a hosts file; the local host is m2.
void useHosts(const ScratchDir &s) {
    std::ofstream(s.file("hosts")) << "10.1.0.1 m1\n10.1.0.2 m2 m2alias\n";
    setenv("VIRTUAL_HOSTNAME", "m2", 1);
    hostCacheParams p{};
    p.hostsDir = s.path().c_str();
    ns_setParams_(&p);
}

TEST(MasterList, CanonicalNamesRefusalsAndLocalCandidate) {
    ScratchDir s;
    EXPECT_EQ(runChecksInChild([&] {
                  useHosts(s);
                  setParam(TAV_MASTER_LIST, "\"m1 localhost nosuch.invalid m2alias M1\"");
                  qmerrno = 0;
                  EXPECT_EQ(initMasterList_(), 0);
                  EXPECT_EQ(qmerrno, QME_LDM_IGNORE);
                  ASSERT_EQ(masterListCount_(), 2);
                  EXPECT_STREQ(masterListEntry_(0), "m1");
                  EXPECT_STREQ(masterListEntry_(1), "m2");
                  EXPECT_EQ(masterListEntry_(2), nullptr);
                  EXPECT_EQ(masterListIndex_("M2.example.com"), 1);
                  EXPECT_EQ(masterListIndex_("m3"), -1);
                  EXPECT_EQ(isLocalMasterCandidate_(), 1);
                  EXPECT_EQ(isFirstMaster_("m1"), 1);
                  EXPECT_EQ(isFirstMaster_("m2"), 0);
                  // Built once.
                  setParam(TAV_MASTER_LIST, "m1");
                  EXPECT_EQ(initMasterList_(), 0);
                  EXPECT_EQ(masterListCount_(), 2);
                  freeMasterListEntry_(0);
                  EXPECT_EQ(masterListEntry_(0), nullptr);
                  EXPECT_EQ(masterListIndex_("m2"), 1);
              }),
              0);
}

TEST(MasterList, EmptyOrUnusableLists) {
    struct Case {
        int tav;
        const char *tavList, *qmtList;
        int rc, err, count, local;
    } cases[] = {
        {1, nullptr, "m1", 0, 0, 0, 1},                   // no list: the local host counts
        {1, "  \"\" ", nullptr, -1, QME_NO_HOSTS, 0, 0},  // no word
        {1, "localhost nosuch.invalid", nullptr, -1, QME_NO_HOSTS, 0, 0},
        {0, "m2", "m1", 0, 0, 1, 0},  // TAV off: the QMT list
    };
    ScratchDir s;
    for (const Case &c : cases) {
        EXPECT_EQ(runChecksInChild([&] {
                      useHosts(s);
                      tavEnabled = c.tav;
                      setParam(TAV_MASTER_LIST, c.tavList);
                      setParam(QMT_MASTER_LIST, c.qmtList);
                      qmerrno = 0;
                      EXPECT_EQ(initMasterList_(), c.rc);
                      EXPECT_EQ(qmerrno, c.err);
                      EXPECT_EQ(masterListCount_(), c.count);
                      EXPECT_EQ(isLocalMasterCandidate_(), c.local);
                  }),
                  0)
            << (c.tavList ? c.tavList : "-");
    }
}

// Before the fetch the base log is opened as "ldm" in the log directory the environment names,
// with the ldm debug classes; the fetch itself finds no master to ask.
TEST(MasterConf, LogOpenedBeforeTheFetch) {
    ScratchDir s;
    EXPECT_EQ(runChecksInChild([&] {
                  setenv("VIRTUAL_HOSTNAME", "me", 1);
                  setenv("QMT_LOGDIR", s.path().c_str(), 1);
                  setParam(QMT_LOGDIR, "/elsewhere");
                  setParam(QMT_LOG_MASK, "LOG_DEBUG");
                  setParam(QMT_DEBUG_LDM, "LC_TRACE LC_COMM");
                  setParam(TAV_GETCONF_MAX, "3");
                  setParam(QMT_GET_CONF, "ldm");
                  EXPECT_EQ(getConfFromLdmWanted_(), 1);
                  setGetConfFromLdm_(0);
                  EXPECT_EQ(getConfFromLdmWanted_(), 0);

                  openLdmConfLog_();
                  EXPECT_STREQ(genParams_[QMT_LOGDIR].value, s.path().c_str());
                  EXPECT_EQ(logclass, 0xc);
                  EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                  qm_log(LOG_DEBUG, "fetching");
                  std::ifstream in(s.file("ldm.log.me"));
                  std::string text((std::istreambuf_iterator<char>(in)), {});
                  EXPECT_NE(text.find("fetching"), std::string::npos);

                  // Nothing to ask without a master list or server hosts.
                  EXPECT_EQ(readldmconfenv(genParams_, nullptr, nullptr), -1);
                  EXPECT_EQ(qmerrno, QME_SERVER_HOSTS);
              }),
              0);
}

// The first initenv_ hands the host-name cache its settings: the hosts file of TAV_CONFDIR when
// there is one, else QMT_CONFDIR's with a notice, and the strip-domain list it compiled.
TEST(HostCacheHandOff, HostsFolderAndStripDomains) {
    for (bool tavHosts : {true, false}) {
        ScratchDir s;
        s.write("tav/tav.conf", "TAV_CONFDIR=" + s.file("tav") + "\nTAV_SERVERDIR=/s\n" +
                                    "TAV_STRIP_DOMAIN=example.com\n");
        s.write("qmt/qmt.conf", "QMT_CONFDIR=" + s.file("qmt") + "\nQMT_SERVERDIR=/s\n");
        s.write(tavHosts ? "tav/hosts" : "qmt/hosts", "10.9.0.1 fromhosts.example.com\n");
        EXPECT_EQ(runChecksInChild([&] {
                      setenv("QMT_ENVDIR", s.file("qmt").c_str(), 1);
                      setenv("TAV_ENVDIR", s.file("tav").c_str(), 1);
                      qm_logopen("test", nullptr, 1, "LOG_NOTICE");
                      testing::internal::CaptureStderr();
                      EXPECT_EQ(initenv_(nullptr, nullptr), 0);
                      std::string text = testing::internal::GetCapturedStderr();
                      EXPECT_EQ(text.find("initenv_: could not find a hosts file in TAV_CONFDIR, "
                                          "using QMT_CONFDIR.") != std::string::npos,
                                !tavHosts)
                          << text;
                      addrinfo *info = ns_getAddrinfoByName_("fromhosts");
                      ASSERT_NE(info, nullptr);
                      EXPECT_STREQ(info->ai_canonname, "fromhosts");
                      freeDupAddrinfo(info);
                      ASSERT_NE(stripDomains_, nullptr);
                      EXPECT_EQ(std::string(stripDomains_),
                                "\x0b"
                                "example.com");
                  }),
                  0)
            << tavHosts;
    }
}

}  // namespace
