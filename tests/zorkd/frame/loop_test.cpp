// The main loop's timers, deferred work, housekeeping order and exits. The
// loop's state lives once per process, so each case runs in a forked child;
// time comes from the clock seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "tests/support/subprocess.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/records.h"
#include "zorkd/frame/zkd.h"

namespace {

std::string *trace;

ZorkdRecord *freshRecord(int systemTimer) {
    static ZorkdRecord record;
    record = ZorkdRecord{};
    record.systemTimer = systemTimer;
    zkd = &record;
    trace = new std::string;
    return &record;
}

// Runs `body` in a child whose log goes to a file; the child's exit status
// and what it logged.
struct ChildResult {
    int status;
    std::string log;
};
ChildResult runLogged(const std::function<int()> &body) {
    char path[] = "/tmp/zorlooptest.XXXXXX";
    int fd = mkstemp(path);
    int status = runInChild([&] {
        dup2(fd, 2);
        zor_openlog_daemon("zorkd", nullptr, 1, "LOG_DEBUG");
        return body();
    });
    std::string text(65536, '\0');
    text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
    close(fd);
    unlink(path);
    return {status, text};
}

void busyFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
}

TEST(DeferredWork, RunsInOrderInSlicesOfOneTimerPeriod) {
    EXPECT_EQ(runInChild([] {
                  freshRecord(20);
                  auto note = [](void *arg) { *trace += static_cast<const char *>(arg); };
                  auto slow = [](void *arg) {
                      busyFor(std::chrono::milliseconds(25));
                      *trace += static_cast<const char *>(arg);
                  };
                  int left = -1;
                  runDeferredWork(&left);
                  if (left != 0) return 1;  // no queue yet
                  deferWork(note, const_cast<char *>("a"));
                  deferWork(slow, const_cast<char *>("b"));
                  deferWork(note, const_cast<char *>("c"));
                  runDeferredWork(&left);
                  if (*trace != "ab" || left != 1) return 2;  // the budget ran out after b
                  runDeferredWork(&left);
                  if (*trace != "abc" || left != 0) return 3;
                  return 0;
              }),
              0);
}

TEST(Housekeeping, RunsItsStepsInOrderOncePerTimerPeriod) {
    EXPECT_EQ(runInChild([] {
                  freshRecord(2000);
                  ZorkdHooks &h = zorkdHooks;
                  h.cm_housekeeping = [] { *trace += "cm "; };
                  h.rxm_housekeeping = [] { *trace += "rxm "; };
                  h.hcb_housekeeping = [] { *trace += "hcb "; };
                  h.client_housekeeping = [] { *trace += "client "; };
                  h.discipline = [] { *trace += "discipline "; };
                  h.refreshlock = [] {
                      *trace += "lock|";
                      return 0;
                  };
                  const std::string pass = "cm rxm hcb client discipline lock|";
                  zor_clock_set(100000);
                  housekeeping();
                  if (*trace != pass) return 1;
                  zor_clock_advance(1);
                  housekeeping();
                  if (*trace != pass) return 2;  // within the period: nothing
                  zor_clock_advance(1);
                  housekeeping();
                  return *trace == pass + pass ? 0 : 3;
              }),
              0);
}

TEST(Housekeeping, AFailedLockRefreshEndsTheDaemon) {
    ChildResult r = runLogged([] {
        freshRecord(1000);
        zorkdHooks.refreshlock = [] { return -1; };
        zorkdHooks.unlinkLockFile = [] { *trace += "unlinked"; };
        housekeeping();
        return 3;
    });
    EXPECT_EQ(r.status, ZORKD_STATUS_LOCKLOST);
    EXPECT_NE(r.log.find("zorkdexit: ZORKD is exiting: its lock file was lost."), std::string::npos)
        << r.log;
}

TEST(Distribute, RunsEveryTurnOrEveryIntervalOfTimerPeriods) {
    struct Case {
        int interval;
        int advances[4];
        int passes;
    };
    const Case cases[] = {
        {0, {0, 0, 1, 0}, 5},  // every call
        {5, {1, 3, 1, 4}, 2},  // at t, then t+5
        {5, {5, 5, 5, 5}, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(runInChild([&] {
                      freshRecord(1000)->distributionInterval = c.interval;
                      // Each pass changes something, so none is a mere repeat.
                      zorkdHooks.scheduleAllPreference = [] {
                          *trace += "p";
                          stateTouched();
                          return 0;
                      };
                      zorkdHooks.allocation_snapshot = [] { *trace += "s"; };
                      zor_clock_set(5000);
                      distribute();
                      for (int step : c.advances) {
                          zor_clock_advance(step);
                          distribute();
                      }
                      std::string want;
                      for (int i = 0; i < c.passes; i++) want += "ps";
                      return *trace == want ? 0 : 1;
                  }),
                  0)
            << "interval " << c.interval;
    }
}

// A pass that changed nothing is not repeated while nothing happens in the
// same second; the data stream is still written.
TEST(Distribute, SkipsARepeatOfAQuietPass) {
    struct Case {
        const char *name;
        std::function<void()> between;  // before the second call
        const char *trace;
    };
    const Case cases[] = {
        {"nothing happened", [] {}, "pdsd"},
        {"a change", [] { stateTouched(); }, "pdspds"},
        {"an allocation changed", [] { allocsChanged(); }, "pdspds"},
        {"the next second", [] { zor_clock_advance(1); }, "pdspds"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(runInChild([&] {
                      freshRecord(1000);
                      zorkdHooks.scheduleAllPreference = [] {
                          *trace += "p";
                          return 0;
                      };
                      zorkdHooks.allocation_datastream = [] { *trace += "d"; };
                      zorkdHooks.allocation_snapshot = [] { *trace += "s"; };
                      zor_clock_set(5000);
                      distribute();
                      c.between();
                      distribute();
                      return *trace == c.trace ? 0 : 1;
                  }),
                  0)
            << c.name;
    }
}

TEST(CheckParent, EndsWhenTheParentIsNotTheOneNotedAtStart) {
    ChildResult gone = runLogged([] {
        freshRecord(1000);
        // A subreaper that adopted the daemon is no ldm either.
        noteStartedByLdm(getppid() + 100000);
        checkParent();
        return 3;
    });
    EXPECT_EQ(gone.status, ZORKD_STATUS_PARENT);
    EXPECT_NE(gone.log.find("zorkdexit: LDM is down, exiting."), std::string::npos) << gone.log;

    EXPECT_EQ(runInChild([] {
                  freshRecord(1000);
                  checkParent();  // not started by the ldm
                  noteStartedByLdm(getppid());
                  checkParent();
                  return 0;
              }),
              0);
}

TEST(ExitRoutine, LogsEachCauseAndRunsItsStepsInOrder) {
    // The status tells a supervisor whether (and why) the daemon failed.
    struct Case {
        int cause;
        const char *line;
        int status;
    };
    const Case cases[] = {
        {ZORKD_EXIT_PARENT, "ERROR [%] zorkdexit: LDM is down, exiting.", 5},
        {ZORKD_EXIT_FATAL, "ERROR [%] zorkdexit: ZORKD has exited due to a fatal error.", 2},
        {ZORKD_EXIT_HALT, "INFO [%] zorkdexit: ZORKD is shutting down.", 0},
        {ZORKD_EXIT_REBOOT, "INFO [%] zorkdexit: ZORKD is rebooting.", 0},
        {ZORKD_EXIT_NOMEM, "ERROR [%] zorkdexit: ZORKD is exiting due to failed memory allocation.",
         4},
        {ZORKD_EXIT_SIGNAL, "INFO [%] zorkdexit: ZORKD terminated by signal.", 0},
        {ZORKD_EXIT_LOCKLOST, "ERROR [%] zorkdexit: ZORKD is exiting: its lock file was lost.", 3},
        {ZORKD_EXIT_NOSPACE,
         "ERROR [%] zorkdexit: ZORKD is exiting: no space left to write its status files.", 6},
    };
    for (const Case &c : cases) {
        ChildResult r = runLogged([&]() -> int {
            freshRecord(1000);
            zorkdHooks.closeStream = [] { zor_syslog(LOG_INFO, "step: stream"); };
            zorkdHooks.unlinkLockFile = [] { zor_syslog(LOG_INFO, "step: lock"); };
            zorkdHooks.RBAC_finalize = [] { zor_syslog(LOG_INFO, "step: rbac"); };
            zorkdexit(c.cause);
        });
        EXPECT_EQ(r.status, c.status) << c.cause;
        std::string line = c.line;
        std::string level = line.substr(0, line.find(" [%] "));
        std::string text = line.substr(line.find(" [%] ") + 5);
        size_t at = r.log.find(text);
        ASSERT_NE(at, std::string::npos) << r.log;
        EXPECT_NE(r.log.rfind(level, at), std::string::npos) << r.log;
        size_t stream = r.log.find("step: stream"), lock = r.log.find("step: lock"),
               rbac = r.log.find("step: rbac");
        EXPECT_TRUE(at < stream && stream < lock && lock < rbac) << r.log;
    }
}

TEST(PerfLog, PrintsMeasuredIdsByNameAndStartsOver) {
    ChildResult r = runLogged([] {
        freshRecord(1000);
        for (int i = 0; i < 2; i++) {
            perfOpBegin(106);
            perfIoBegin();
            perfIoEnd();
            perfOpEnd(106);
        }
        perfOpBegin(PERF_MONITORSERVICE);
        perfOpEnd(PERF_MONITORSERVICE);
        printPerf();
        zor_syslog(LOG_INFO, "second print");
        printPerf();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string first = r.log.substr(0, r.log.find("second print"));
    std::string second = r.log.substr(r.log.find("second print"));
    EXPECT_NE(first.find("printPerf: op code <106> totalCnt <2>"), std::string::npos) << r.log;
    EXPECT_NE(first.find("totalIOCounter <2>"), std::string::npos) << r.log;
    EXPECT_NE(first.find("func <ZOR_CLIENT_SYNC>"), std::string::npos) << r.log;
    EXPECT_NE(first.find("op code <225> totalCnt <1>"), std::string::npos) << r.log;
    EXPECT_NE(first.find("func <monitorService>"), std::string::npos) << r.log;
    EXPECT_EQ(first.find("op code <0>"), std::string::npos) << r.log;  // never measured
    EXPECT_EQ(second.find("op code"), std::string::npos) << r.log;     // cleared
}

}  // namespace
