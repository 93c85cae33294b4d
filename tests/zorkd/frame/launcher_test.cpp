// The launcher of the service controller, run against a stand-in program
// (tests/support/serverdir/tavsc) with the clock standing still: starts,
// back-off, reports of the child, credentials and the stop.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/channel/sec_plugin.h"
#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/zkd.h"

namespace {

// The tests only ever advance the frozen clock from this value, so only the differences between
// times matter.
constexpr time_t kStart = 1700000000;
const std::string kServerDir = std::string(ZOR_SOURCE_DIR) + "/tests/support/serverdir";

// What the user table hook answers for "Admin": null for no such user.
const char *adminStored = nullptr;

// The user table hook returns a heap copy of adminStored, but only for "Admin". It returns null
// for any other user, or when adminStored is null, which the "no Admin" case depends on.
char *lookUpAdmin(const char *user) {
    return strcmp(user, "Admin") == 0 && adminStored ? strdup(adminStored) : nullptr;
}

// Stored passwords of the test are the plain text behind "enc:".
char *decodeStored(const char *stored) {
    // For example, "enc:Admin" decodes to "Admin", while a value without the prefix, such as
    // "garbage", decodes to null.
    return strncmp(stored, "enc:", 4) == 0 ? strdup(stored + 4) : nullptr;
}

// This password hook never returns. It stalls the start so the launcher's start timeout has to run
// out.
[[noreturn]] char *hangForever(const char *) {
    for (;;) pause();
}

// This polls in real time, because the test clock stands still. It checks every 5 ms and returns
// false after 10 seconds without cond holding.
bool waitFor(const std::function<bool()> &cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The result is the lowercase hex of the 32-byte digest, so 64 characters.
std::string sha256Hex(const std::string &text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    std::string out;
    for (unsigned char b : d) {
        static const char digits[] = "0123456789abcdef";
        // The high nibble goes first, so byte 0xa5 becomes "a5".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Members are built in declaration order: scratch_, then started_, then standinLog_. This order
// lets the environment variable name a file inside the scratch directory.
class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record_ = ZorkdRecord{};
        record_.startTavsc = 1;
        // The record only points at libDir_, which lives as long as the fixture. The credential
        // test looks for this path in the child's environment.
        record_.libDir = libDir_;
        zkd = &record_;
        zor_clock_set(kStart);
        zor_openlog_syslog("zorkd", "LOG_DEBUG");
        zorkdHooks.userPassword = lookUpAdmin;
        zorkdHooks.decodeUserPassword = decodeStored;
        adminStored = nullptr;
        // Clearing this keeps a stop in an earlier test from lowering the level of the next "went
        // down" report.
        launcher.stoppedByUs = 0;
        useServerDir(kServerDir);
    }
    void TearDown() override {
        if (launcher.tsc && launcher.tsc->pid > 0) {
            kill(launcher.tsc->pid, SIGKILL);
            reap();
        }
        zorkdHooks = ZorkdHooks{};
        zor_closelog();
        zor_clock_release();
        zkd = nullptr;
    }

    // TAV_SERVERDIR is set only for this scope, so initService must read it during the call. The
    // ASSERT ends only this helper, not the test.
    void useServerDir(const std::string &dir) {
        EnvGuard serverDir("TAV_SERVERDIR", dir.c_str());
        ASSERT_EQ(initService(), 0);
    }
    // Waits for the running stand-in to end and records its exit.
    int reap() {
        // This blocks until the recorded child ends, then feeds the raw status to reapService,
        // which sets pid back to -1. The status is returned for the caller to check.
        int status = -1;
        pid_t pid = launcher.tsc->pid;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        reapService(launcher.tsc, pid, status);
        return status;
    }
    // The environment the stand-in started with, one "NAME=value" per line.
    std::string startedEnvironment() {
        // The started_ file lists one pid per line. The environment of the last one listed is read
        // from started_.<pid>, and the result is empty if nothing has started yet.
        std::vector<std::string> pids = readLines(started_);
        return pids.empty() ? "" : readFile(started_ + "." + pids.back());
    }
    int count(const std::string &part, int priority = -1) {
        // A priority below zero matches messages of any level.
        int n = 0;
        for (const SentSyslog &s : log_.sent())
            if (s.text.find(part) != std::string::npos && (priority < 0 || s.priority == priority))
                n++;
        return n;
    }

    ScratchDir scratch_;
    std::string started_ = scratch_.file("started");
    EnvGuard standinLog_{"TAVSC_STANDIN_LOG", started_.c_str()};
    SyslogCapture log_;
    ZorkdRecord record_{};
    // Sixteen bytes hold "/opt/tav/lib", which is 12 characters plus the terminator.
    char libDir_[16] = "/opt/tav/lib";
};

TEST_F(LauncherTest, ControllerThatExitsAtOnceIsRestartedWithBackOff) {
    EnvGuard exitAtOnce("TAVSC_STANDIN_EXIT", "3");
    std::vector<time_t> starts;
    // The loop runs to 960 s, so the start at 900 falls inside and the next one, at 1200, does
    // not.
    for (time_t t = 0; t <= 960; t++) {
        monitorService();
        // A pid of -1 means no child is running. Each start is reaped at once, so the next start
        // is a restart.
        if (launcher.tsc->pid >= 0) {
            starts.push_back(t);
            int status = reap();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << t;
        }
        zor_clock_advance(1);
    }
    // Ten restarts 30 seconds apart, then one every 300 seconds after the
    // tenth identical exit.
    const std::vector<time_t> expected = {0,   30,  60,  90,  120, 150, 180,
                                          210, 240, 270, 300, 600, 900};
    EXPECT_EQ(starts, expected);
    // The first start is not a restart, so there is one report fewer than there are starts.
    EXPECT_EQ(count("monitorService: service tavsc went down; zorkd will try to restart.", LOG_ERR),
              static_cast<int>(expected.size()) - 1);
    EXPECT_EQ(count("startService: service tavsc is started (pid = "),
              static_cast<int>(expected.size()));
}

TEST_F(LauncherTest, MissingProgramIsReportedOnceUntilItAppears) {
    ScratchDir dir;
    useServerDir(dir.path());
    EnvGuard exitAtOnce("TAVSC_STANDIN_EXIT", "0");
    const std::string missing = "startService: cannot access binary " + dir.file("tavsc") +
                                " and unable to start service tavsc";
    // Three calls 30 s apart with the binary absent still log the missing-binary line only once.
    for (int i = 0; i < 3; i++) {
        monitorService();
        zor_clock_advance(30);
    }
    EXPECT_EQ(launcher.tsc->pid, -1);
    // The log itself folds repeats of one line, but not lines that alternate.
    EXPECT_EQ(count(missing, LOG_ERR), 1);
    EXPECT_GE(count("monitorService: cannot start service tavsc", LOG_ERR), 1);

    // The clock already moved 30 s after the last call, so this call may start the child at once.
    std::filesystem::copy_file(kServerDir + "/tavsc", dir.file("tavsc"));
    monitorService();
    ASSERT_GT(launcher.tsc->pid, 0);
    reap();
    EXPECT_EQ(count("startService: service tavsc is started"), 1);

    // Gone again: reported again, once.
    std::filesystem::remove(dir.file("tavsc"));
    // This time the clock advances before each call, so both calls are past the back-off.
    for (int i = 0; i < 2; i++) {
        zor_clock_advance(30);
        monitorService();
    }
    // The second report shows the one-shot report is armed again after the binary was present
    // once.
    EXPECT_EQ(count(missing, LOG_ERR), 2);
}

TEST_F(LauncherTest, DisabledAutostartNeverStartsTheController) {
    // Even after 1500 s of calls, nothing is started and nothing at all is logged.
    record_.startTavsc = 0;
    for (int i = 0; i < 5; i++) {
        monitorService();
        EXPECT_EQ(launcher.tsc->pid, -1);
        zor_clock_advance(300);
    }
    EXPECT_TRUE(readLines(started_).empty());
    EXPECT_TRUE(log_.sent().empty());
}

TEST_F(LauncherTest, WithoutTavServerDirNothingIsEverStarted) {
    EnvGuard none("TAV_SERVERDIR", nullptr);
    // Without the directory, initService fails and logs once. Later monitorService calls then
    // start nothing.
    EXPECT_EQ(initService(), -1);
    EXPECT_EQ(count("initService: environment variable TAV_SERVERDIR is not defined, unable to "
                    "start",
                    LOG_ERR),
              1);
    monitorService();
    EXPECT_EQ(launcher.tsc->pid, -1);
}

TEST_F(LauncherTest, CredentialIsInTheEnvironmentOnlyWithASecurityPlugin) {
    ScratchDir secret;
    // The passwd line holds "Admin", a salt and the hex SHA-256 of "s4lt:Admin". Both files are
    // made owner-only before the plug-in loads them.
    std::string passwd = secret.write("passwd", "Admin:s4lt:" + sha256Hex("s4lt:Admin") + "\n");
    std::string key = secret.write("key", "0123456789abcdef0123456789abcdef");
    chmod(passwd.c_str(), 0600);
    chmod(key.c_str(), 0600);
    std::string parameter = "passwd=" + passwd + " key=" + key;
    ASSERT_EQ(sec_loaddefault((std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so").c_str(),
                              parameter.c_str()),
              SEC_OK);
    char plugin[] = "sec_tav_default.so";

    struct Case {
        const char *name;
        bool withPlugin;
        const char *stored;      // what the user table holds for Admin
        const char *credential;  // expected start of the variable, or null for none
        const char *logged;      // the parent's report, or null when started
    };
    // Only the plug-in cases put a credential in the environment. A missing Admin makes the child
    // exit with reason 2, while a wrong or undecodable stored password gives reason 3.
    const Case cases[] = {
        {"no plug-in", false, "enc:Admin", nullptr, nullptr},
        {"plug-in", true, "enc:Admin", "SYN_HBLJGIX_OOYAXCRWRP=tav1:Admin:", nullptr},
        {"no Admin", true, nullptr, nullptr,
         "startService: receive exit reason 2 from service <tavsc>. The TAV default Cluster "
         "Administrator does not exist"},
        {"wrong password", true, "enc:nope", nullptr,
         "startService: receive exit reason 3 from service <tavsc>. Failed create credential for "
         "TAV default Cluster Administrator"},
        {"undecipherable", true, "garbage", nullptr, "receive exit reason 3 from service <tavsc>"},
    };
    for (const Case &c : cases) {
        record_.secPlugin = c.withPlugin ? plugin : nullptr;
        adminStored = c.stored;
        // Removing the file makes readLines reflect only this case's start. Advancing 30 s keeps
        // the restart back-off from holding the start.
        std::filesystem::remove(started_);
        log_.clear();
        zor_clock_advance(30);
        monitorService();
        ASSERT_GT(launcher.tsc->pid, 0) << c.name;
        if (c.logged) {
            EXPECT_EQ(count(c.logged, LOG_ERR), 1) << c.name;
            EXPECT_EQ(count("monitorService: cannot start service tavsc", LOG_ERR), 1) << c.name;
            int status = reap();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << c.name;
            EXPECT_TRUE(readLines(started_).empty()) << c.name;
            continue;
        }
        EXPECT_EQ(count("startService: service tavsc is started"), 1) << c.name;
        ASSERT_TRUE(waitFor([&] { return !readLines(started_).empty(); })) << c.name;
        std::string env = startedEnvironment();
        if (c.credential) {
            // The leading newline anchors the variable at the start of a line, not inside another
            // value.
            EXPECT_NE(env.find(std::string("\n") + c.credential), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(env.find("SYN_HBLJGIX_OOYAXCRWRP"), std::string::npos) << c.name;
        }
        EXPECT_NE(env.find("LD_LIBRARY_PATH="), std::string::npos) << c.name;
        EXPECT_NE(env.find("/opt/tav/lib\n"), std::string::npos) << c.name;
        // The child is stopped and reaped so the next case starts a fresh one.
        kill(launcher.tsc->pid, SIGTERM);
        reap();
    }
    sec_unloaddefault();
}

TEST_F(LauncherTest, ChildStuckBeforeItAnswersIsGivenUpAndKilled) {
    char plugin[] = "sec_tav_default.so";
    record_.secPlugin = plugin;
    zorkdHooks.userPassword = hangForever;
    int saved = launcher.startTimeoutMs;
    // The short timeout applies only to this one call and is restored before any assertion can end
    // the test.
    launcher.startTimeoutMs = 200;
    monitorService();
    launcher.startTimeoutMs = saved;
    ASSERT_GT(launcher.tsc->pid, 0);
    EXPECT_EQ(count("startService: service <tavsc> did not start within 200 ms; killing its child",
                    LOG_ERR),
              1);
    EXPECT_EQ(count("monitorService: cannot start service tavsc", LOG_ERR), 1);
    int status = reap();
    // The status shows the launcher's SIGKILL ended the stuck child.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(LauncherTest, RestartAfterAStopIsLoggedByWhoStoppedIt) {
    struct Case {
        const char *name;
        bool byUs;
        int level;
    };
    // A stop made through termService is reported as INFO on restart, and a child that died on its
    // own as ERR.
    const Case cases[] = {{"stopped by the daemon", true, LOG_INFO},
                          {"died on its own", false, LOG_ERR}};
    for (const Case &c : cases) {
        // Advancing 30 s before each start keeps the back-off from delaying it.
        zor_clock_advance(30);
        monitorService();
        ASSERT_GT(launcher.tsc->pid, 0) << c.name;
        log_.clear();
        pid_t first = launcher.tsc->pid;
        if (c.byUs) {
            termService(launcher.tsc, 1);
            EXPECT_EQ(count("termService: service tavsc is terminated <pid=" +
                                std::to_string(first) + ">.",
                            LOG_INFO),
                      1);
        } else {
            kill(first, SIGKILL);
        }
        reap();
        zor_clock_advance(30);
        monitorService();
        EXPECT_GT(launcher.tsc->pid, 0) << c.name;
        EXPECT_EQ(
            count("monitorService: service tavsc went down; zorkd will try to restart.", c.level),
            1)
            << c.name;
        // The restart clears the flag again, so the next stop is judged afresh.
        EXPECT_EQ(launcher.stoppedByUs, 0) << c.name;
        kill(launcher.tsc->pid, SIGKILL);
        reap();
    }
}

}  // namespace
