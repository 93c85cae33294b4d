// The kernel daemon keeps its service controller running: the stand-in
// program of tests/support/serverdir is started as the daemon's child,
// started again after it is killed, and stopped when the daemon ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"

namespace {

pid_t parentOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

bool running(pid_t pid) {
    return kill(pid, 0) == 0 &&
           readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

TEST(ZorkdLauncher, ControllerIsStartedRestartedAfterAKillAndStoppedAtExit) {
    E2eCluster cluster;
    cluster.setConf("TAV_SERVERDIR", std::string(ZOR_SOURCE_DIR) + "/tests/support/serverdir");
    const std::string started = cluster.path("tavsc.started");
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAVSC_STANDIN_LOG=" + started});
    ASSERT_NE(zorkd, nullptr);

    // The first housekeeping pass starts it as the daemon's child (a loaded
    // machine may take a while to get the daemon through its start).
    ASSERT_TRUE(E2eCluster::waitFor([&] { return readLines(started).size() == 1; }, 60s))
        << cluster.output(*zorkd);
    pid_t first = std::stoi(readLines(started)[0]);
    EXPECT_EQ(parentOf(first), zorkd->pid);
    EXPECT_TRUE(cluster.waitOutput(
        *zorkd, "startService: service tavsc is started (pid = " + std::to_string(first) + ")"));

    // Killed: started again once 30 seconds have passed since the last start.
    kill(first, SIGKILL);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return readLines(started).size() == 2; }, 90s))
        << cluster.output(*zorkd);
    pid_t second = std::stoi(readLines(started)[1]);
    EXPECT_NE(second, first);
    EXPECT_EQ(parentOf(second), zorkd->pid);
    EXPECT_TRUE(cluster.waitOutput(*zorkd,
                                   "monitorService: service tavsc went down; zorkd will try to "
                                   "restart."));

    // The daemon's exit stops it.
    cluster.stop(*zorkd);
    EXPECT_NE(cluster.output(*zorkd).find(
                  "termService: service tavsc is terminated <pid=" + std::to_string(second) + ">."),
              std::string::npos)
        << cluster.output(*zorkd);
    EXPECT_TRUE(E2eCluster::waitFor([&] { return !running(second); }));
}

}  // namespace
