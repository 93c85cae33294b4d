// The distribution pass in the running daemon: every main-loop turn runs
// each preference level in use, the tree's slot total is logged, and a tree's
// plans switch when the local clock passes the end of their window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"

namespace {

const std::string kFixtures = ZOR_SOURCE_DIR "/tests/zorkd/sched/fixtures/pass/";
const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

void configure(E2eCluster &cluster) {
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc)
        << readFile(kFixtures + "trees.xml");
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc)
        << readFile(kFixtures + "groups.xml");
    cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
    cluster.setConf("TAV_ENABLE_RG_PREFERENCE", "y");
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Whether a plan switch logged the window from `start` as the first open one.
bool switchedTo(const std::string &out, const std::string &start) {
    std::istringstream in(out);
    std::string line;
    bool open = false;
    while (std::getline(in, line)) {
        if (open && line.find("printwindoz: timeaftertime: start -1 " + start) != std::string::npos)
            return true;
        open = line.find("timeaftertime: window is open") != std::string::npos;
    }
    return false;
}

TEST(ZorkdPass, EveryTurnRunsEachLevelInUse) {
    E2eCluster cluster;
    configure(cluster);
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return count(cluster.output(*zorkd), "scheduleforest: Entering flag = 29497") >= 2; },
        20s))
        << cluster.output(*zorkd).substr(0, 6000);
    cluster.stop(*zorkd);
    const std::string out = cluster.output(*zorkd);
    EXPECT_GE(count(out, "scheduleforest: Entering flag = 4063"), 2u) << out;
    EXPECT_EQ(count(out, "Entering flag = 793"), 0u);  // no consumer at level 1
    EXPECT_NE(out.find("updtreeres: tree T1 total resource tokens"), std::string::npos);
    EXPECT_EQ(out.find("pass check:"), std::string::npos) << out;
}

TEST(ZorkdPass, PlansSwitchAtFiveLocalTime) {
    if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    E2eCluster cluster;
    configure(cluster);
    E2eCluster::Process *zorkd = cluster.startZorkd(
        {"-2"}, {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=@2026-12-07 16:59:57", "TZ=UTC",
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    ASSERT_NE(zorkd, nullptr);
    EXPECT_TRUE(
        E2eCluster::waitFor([&] { return switchedTo(cluster.output(*zorkd), "17:0"); }, 20s));
    cluster.stop(*zorkd);
    EXPECT_TRUE(switchedTo(cluster.output(*zorkd), "8:0")) << cluster.output(*zorkd);
}

}  // namespace
