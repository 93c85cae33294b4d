// The lock file: what a starting daemon does with each kind of existing lock,
// and the refresh that proves the holder is alive and still the holder. The
// held lock is once per process, so each case runs in a child.
#include "zorkd/store/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/names/hostcache.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/subprocess.h"
#include "tests/zorkd/store/store_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string myHost() {
    const char *h = qm_getmyhostname2();
    return h ? h : "";
}

// A process id that nothing uses any more.
pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class Lock : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.work("zorkd"));
        zorkdDir.path = strdup(dir.work("zorkd").c_str());
        path = dir.work("zorkd/#status.lock");
    }

    StoreDir dir;
    std::string path;
};

TEST_F(Lock, ExistingLocksAreTakenAtOnceOrAfterTheHolderGoesQuiet) {
    const std::string host = myHost();
    ASSERT_FALSE(host.empty());
    struct Case {
        const char *name;
        std::string content;  // empty: no file
        bool waits;           // taken only after six quiet polls
        std::string line;
    };
    const Case cases[] = {
        {"no lock file", "", false, "getlock: get lock file " + path},
        {"holder of this host is gone", host + ":" + std::to_string(deadPid()), false,
         "last owner of lock file was on this host with pid <"},
        // A live process that may belong to another user: not gone.
        {"holder of this host lives", host + ":1", true, ""},
        {"holder on another host", "otherhost.invalid:4242", true,
         "previous zorkd ran on another host otherhost.invalid, let's give it some time"},
        {"pid 0", host + ":0", true, ""},
        {"pid that does not parse", host + ":abc", true, ""},
        {"no colon", "garbage", true, ""},
        {"empty file", std::string(), true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        if (!c.content.empty() || std::string(c.name) == "empty file")
            StoreDir::write(path, c.content);
        ASSERT_EQ(
            runInChild([&] {
                // Signals to pid 1 must fail with EPERM, as for another user's holder.
                if (c.content == host + ":1" && getuid() == 0) {
                    for (const std::string &p : {dir.root(), dir.work(), dir.work("zorkd"), path})
                        chmod(p.c_str(), 0777);
                    for (const auto &e : fs::directory_iterator(dir.root()))
                        chmod(e.path().c_str(), 0777);
                    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                        return 9;
                }
                return getlock();
            }),
            0);
        std::string log = dir.log();
        std::string dead = "previous zorkd appears to be dead; attempting to take over lock file";
        EXPECT_EQ(log.find(dead) != std::string::npos, c.waits) << log;
        if (!c.line.empty()) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.waits) {
            EXPECT_EQ(log.find("last owner of lock file"), std::string::npos);
        }
        std::string content = StoreDir::read(path);
        EXPECT_EQ(content.rfind(host + ":", 0), 0u) << content;
        EXPECT_NE(content, c.content);
        dir.clearLog();
    }
}

TEST_F(Lock, ALiveHolderIsWaitedForUntilItRemovesTheFile) {
    StoreDir::write(path, "otherhost.invalid:4242");
    // Five quiet polls make the holder dead: at this pace only a holder kept
    // off the processor for half a second would seem so.
    dir.record().systemTimer = 100;
    const std::string waiting = "getlock: another zorkd is accessing lock file; waiting...";
    EXPECT_EQ(runInChild([&] {
                  // The holder refreshes far more often than the taker polls, until the
                  // taker has seen it alive; then it exits. Each refresh sets its own
                  // modification time, a second on from the last, so no two look alike
                  // however coarse the file system's clock.
                  std::thread holder([&] {
                      const time_t start = time(nullptr);
                      E2eCluster::waitFor(
                          [&, i = 0]() mutable {
                              if (dir.log().find(waiting) != std::string::npos) return true;
                              StoreDir::write(path, ++i % 2 ? "otherhost.invalid:4242"
                                                            : "otherhost.invalid:4243");
                              const timespec t[2] = {{start + i, 0}, {start + i, 0}};
                              utimensat(AT_FDCWD, path.c_str(), t, 0);
                              return false;
                          },
                          30s);
                      fs::remove(path);
                  });
                  int rc = getlock();
                  holder.join();
                  return rc == 0 ? 0 : 1;
              }),
              0);
    std::string log = dir.log();
    size_t first = log.find(waiting);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(waiting, first + 1), std::string::npos);  // once
    EXPECT_EQ(log.find("appears to be dead"), std::string::npos);
    EXPECT_NE(log.find("get lock file"), std::string::npos);
}

TEST_F(Lock, RefreshMovesTheFileAndNoticesATakeOver) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> meddle;  // after the lock is taken
        int result;
        bool fileStays;  // the exit leaves the file behind
        const char *line;
    };
    const Case cases[] = {
        {"untouched", [](const std::string &) {}, 0, false, nullptr},
        {"taken over", [](const std::string &p) { StoreDir::write(p, "otherhost.invalid:7"); }, -1,
         true, "the lock was taken over"},
        {"removed", [](const std::string &p) { fs::remove(p); }, -1, false,
         "refreshlock: failed to open lock file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        int status = runInChild([&] {
            if (getlock() != 0) return 1;
            // Set the file back in time, so that a refresh shows.
            timespec old[2] = {{1000, 0}, {1000, 0}};
            utimensat(AT_FDCWD, path.c_str(), old, 0);
            std::string before = StoreDir::read(path);
            c.meddle(path);
            if (refreshlock() != c.result) return 2;
            struct stat st;
            if (c.result == 0 && (stat(path.c_str(), &st) != 0 || st.st_mtime == 1000 ||
                                  StoreDir::read(path) != before))
                return 3;
            unlinkLockFile();
            if (fs::exists(path) != c.fileStays) return 4;
            return refreshlock() == 0 ? 0 : 5;  // no longer held: nothing to refresh
        });
        EXPECT_EQ(status, 0) << dir.log();
        if (c.line) {
            EXPECT_NE(dir.log().find(c.line), std::string::npos) << dir.log();
        }
    }
}

// A daemon with many connections may run out of descriptors for a moment: the
// refresh waits for a later round instead of giving the lock up.
TEST_F(Lock, RefreshOutOfDescriptorsTriesAgainLater) {
    EXPECT_EQ(runInChild([&] {
                  if (getlock() != 0) return 1;
                  struct rlimit rl {};
                  getrlimit(RLIMIT_NOFILE, &rl);
                  rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 256);
                  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
                  std::vector<int> fillers;
                  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
                  if (errno != EMFILE) return 3;
                  timespec old[2] = {{1000, 0}, {1000, 0}};
                  utimensat(AT_FDCWD, path.c_str(), old, 0);
                  if (refreshlock() != 0) return 4;
                  for (int fd : fillers) close(fd);
                  struct stat st;
                  if (refreshlock() != 0 || stat(path.c_str(), &st) != 0 || st.st_mtime == 1000)
                      return 5;
                  unlinkLockFile();
                  return fs::exists(path) ? 6 : 0;
              }),
              0)
        << dir.log();
}

}  // namespace
