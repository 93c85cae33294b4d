// The distribution pass in the running daemon: every main-loop turn runs
// each preference level in use, the tree's slot total is logged, and a tree's
// plans switch when the local clock passes the end of their window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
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
    // The daemon's clock is read from a file the test moves: an hour before
    // five while the daemon starts, however long a loaded machine takes for
    // that, and a second before five once it has taken its day plans.
    const std::string clock = cluster.path("faketime");
    auto setClock = [&](const char *at) {
        std::tm tm{};
        strptime(at, "%Y-%m-%d %H:%M:%S", &tm);
        const long offset = static_cast<long>(timegm(&tm) - time(nullptr));
        std::ofstream(clock + ".new") << (offset < 0 ? "" : "+") << offset << "\n";
        std::filesystem::rename(clock + ".new", clock);
    };
    setClock("2026-12-07 16:00:00");
    E2eCluster::Process *zorkd = cluster.startZorkd(
        {"-2"}, {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + clock,
                 "FAKETIME_CACHE_DURATION=1", "TZ=UTC",
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return switchedTo(cluster.output(*zorkd), "8:0"); }, 20s))
        << cluster.output(*zorkd);
    EXPECT_FALSE(switchedTo(cluster.output(*zorkd), "17:0"));
    setClock("2026-12-07 16:59:59");
    EXPECT_TRUE(
        E2eCluster::waitFor([&] { return switchedTo(cluster.output(*zorkd), "17:0"); }, 20s))
        << cluster.output(*zorkd);
}

}  // namespace
