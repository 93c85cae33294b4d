// Two kernel daemons on one work directory: only one works on it at a time,
// a second one waits for a live holder and takes over from a dead or silent
// one, and a holder whose lock is taken from it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/e2e_cluster.h"

namespace {

std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class TwoDaemons : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short turns: the holder refreshes and a waiter polls every 250 ms, so
        // six quiet polls (1.5 s) outlast a turn slowed by a loaded machine.
        cluster.setConf("TAV_SYSTEM_TIMER", "250");
        lock = cluster.path("work/zorkd/#status.lock");
    }

    // A second daemon on the same directory, on its own kernel port.
    E2eCluster::Process &startSecond() {
        return cluster.start("zorkd2", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()},
                             {"TAV_KD_PORT=" + std::to_string(E2eCluster::freePort())});
    }

    bool lockNames(const E2eCluster::Process &p) {
        return readFile(lock) == hostName() + ":" + std::to_string(p.pid);
    }

    E2eCluster cluster;
    std::string lock;
};

TEST_F(TwoDaemons, TheSecondWaitsForALiveHolderAndStartsWhenItExits) {
    E2eCluster::Process *first = cluster.startZorkd();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(lockNames(*first));
    E2eCluster::Process &second = startSecond();
    const std::string waiting = "getlock: another zorkd is accessing lock file; waiting...";
    ASSERT_TRUE(cluster.waitOutput(second, waiting)) << cluster.output(second);
    // Many refreshes later (more than six polls apart) it still waits, having said so once.
    int refreshes = 0;
    auto last = std::filesystem::last_write_time(lock);
    ASSERT_TRUE(cluster.waitFor([&] {
        std::error_code ec;
        auto now = std::filesystem::last_write_time(lock, ec);
        if (!ec && now != last) {
            refreshes++;
            last = now;
        }
        return refreshes > 8;
    }));
    EXPECT_EQ(count(cluster.output(second), waiting), 1u);
    EXPECT_EQ(cluster.output(second).find("get lock file"), std::string::npos);
    EXPECT_TRUE(lockNames(*first));

    cluster.stop(*first);
    ASSERT_TRUE(cluster.waitOutput(second, "getlock: get lock file")) << cluster.output(second);
    EXPECT_TRUE(lockNames(second));
}

TEST_F(TwoDaemons, AHolderKilledOnThisHostIsTakenOverAtOnce) {
    E2eCluster::Process *first = cluster.startZorkd();
    ASSERT_NE(first, nullptr);
    pid_t dead = first->pid;
    kill(dead, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*first));
    ASSERT_TRUE(std::filesystem::exists(lock));  // a crash leaves the file

    E2eCluster::Process &second = startSecond();
    ASSERT_TRUE(cluster.waitOutput(second, "getlock: get lock file")) << cluster.output(second);
    std::string out = cluster.output(second);
    EXPECT_NE(out.find("getlock: last owner of lock file was on this host with pid <" +
                       std::to_string(dead) + ">; attempting to take over lock file"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("waiting..."), std::string::npos);
    EXPECT_TRUE(lockNames(second));
}

TEST_F(TwoDaemons, ASilentHolderOnAnotherHostIsTakenOverAfterSixPolls) {
    std::filesystem::create_directories(cluster.path("work/zorkd"));
    std::ofstream(lock) << "otherhost.invalid:4242";
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    std::string out = cluster.output(*zorkd);
    EXPECT_NE(out.find("previous zorkd ran on another host otherhost.invalid"), std::string::npos)
        << out;
    EXPECT_NE(out.find("getlock: previous zorkd appears to be dead; attempting to take over lock "
                       "file"),
              std::string::npos);
    EXPECT_TRUE(lockNames(*zorkd));
}

TEST_F(TwoDaemons, AHolderWhoseLockIsTakenFromItStops) {
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    const std::string other = "otherhost.invalid:77";
    std::ofstream(lock) << other;
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    // Not a success: a supervisor starts it again, and it waits for the new holder.
    EXPECT_TRUE(WIFEXITED(zorkd->status) && WEXITSTATUS(zorkd->status) == 3) << zorkd->status;
    std::string out = cluster.output(*zorkd);
    EXPECT_NE(out.find("the lock was taken over"), std::string::npos) << out;
    EXPECT_NE(out.find("zorkdexit: ZORKD is exiting: its lock file was lost."), std::string::npos);
    EXPECT_EQ(readFile(lock), other);  // the new holder's file stays
}

}  // namespace
