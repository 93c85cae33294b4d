// The main loop's timers, deferred work, housekeeping order and exits. The
// loop's state lives once per process, so each case runs in a forked child;
// time comes from the clock seam.
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/subprocess.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/queries.h"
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

// A housekeeping round as zorkd/main composes it, its steps traced.
void tracedHousekeeping() {
    if (!housekeepingDue()) return;
    *trace += "round|";
    housekeepingDone();
}

TEST(Housekeeping, RunsOncePerTimerPeriod) {
    EXPECT_EQ(runInChild([] {
                  freshRecord(2000);
                  zor_clock_set(100000);
                  tracedHousekeeping();
                  if (*trace != "round|") return 1;
                  zor_clock_advance(1);
                  tracedHousekeeping();
                  if (*trace != "round|") return 2;  // within the period: nothing
                  zor_clock_advance(1);
                  tracedHousekeeping();
                  return *trace == "round|round|" ? 0 : 3;
              }),
              0);
}

// The timed pass as zorkd/main composes it: the pass (p) unless it would
// repeat a quiet one, then the data stream (d) and a snapshot (s).
int (*passStep)() = nullptr;
void tracedDistribute() {
    bool repeat = false;
    if (!passDue(&repeat)) return;
    if (!repeat) passStep();
    *trace += "d";
    if (!repeat) *trace += "s";
    passRan(repeat);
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
                      passStep = [] {
                          *trace += "p";
                          stateTouched();
                          return 0;
                      };
                      zor_clock_set(5000);
                      tracedDistribute();
                      for (int step : c.advances) {
                          zor_clock_advance(step);
                          tracedDistribute();
                      }
                      std::string want;
                      for (int i = 0; i < c.passes; i++) want += "pds";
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
                      passStep = [] {
                          *trace += "p";
                          return 0;
                      };
                      zor_clock_set(5000);
                      tracedDistribute();
                      c.between();
                      tracedDistribute();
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

// The layers above learn of the exit, with its cause, after its log line.
TEST(ExitRoutine, LogsEachCauseAndTellsTheLayersAbove) {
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
            zorkdHooks.onDaemonExit = [](int cause) {
                zor_syslog(LOG_INFO, "told: exit %d", cause);
            };
            zorkdexit(c.cause);
        });
        EXPECT_EQ(r.status, c.status) << c.cause;
        std::string line = c.line;
        std::string level = line.substr(0, line.find(" [%] "));
        std::string text = line.substr(line.find(" [%] ") + 5);
        size_t at = r.log.find(text);
        ASSERT_NE(at, std::string::npos) << r.log;
        EXPECT_NE(r.log.rfind(level, at), std::string::npos) << r.log;
        EXPECT_GT(r.log.find("told: exit " + std::to_string(c.cause)), at) << r.log;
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

// A turn of the frame's pieces alone, as zorkd/main composes them around
// its steps: `pass` after an intake that changed an allocation, `commit`
// before the poll and before the flush.
void frameTurn(void (*pass)() = nullptr, void (*commit)() = nullptr) {
    turnOpen();
    const int left = turnDeferredWork();
    if (commit) commit();
    const int intake = turnPollAndIntake(left);
    if (intake < 0) return;
    if (intake > 0 && pass) pass();
    if (commit) commit();
    _chanFlush_();
}

// The state the kernel shows for a process ('Z' for a zombie), or 0 when gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// SIGCHLD only sets a flag and wakes the poll: the ended child stays a zombie
// and the records stay as they are until the loop's turn reaps it. Then a
// storm of 200 children, tavsc and a reply writer among them, ending while
// the loop turns: every one is reaped by the loop and every record updated.
TEST(Signals, ChildrenAreReapedByTheLoopNotTheHandler) {
    EXPECT_EQ(runChecksInChild([] {
                  freshRecord(50);  // a turn with nothing to do waits 50 ms
                  LoopbackChannel chan;  // starts the channel layer
                  ASSERT_NE(chan.chan, nullptr);
                  setSignals();
                  static ServiceControl service;
                  service = ServiceControl{};
                  service.name = "tavsc";
                  service.pid = -1;
                  service.lastStatus = -1;
                  launcher.tsc = &service;

                  pid_t first = fork();
                  if (first == 0) _exit(3);
                  service.pid = first;
                  ASSERT_TRUE(E2eCluster::waitFor([&] { return processState(first) == 'Z'; }));
                  // The handler has run (or will): nothing is reaped or recorded yet.
                  EXPECT_EQ(service.pid, first);
                  EXPECT_EQ(processState(first), 'Z');
                  frameTurn();
                  EXPECT_EQ(service.pid, -1);
                  EXPECT_EQ(service.lastStatus, 3 << 8);

                  zkd->dupSelf = 1;
                  int started = 0;
                  pid_t writer = -1;
                  for (int batch = 0; batch < 20; batch++) {
                      for (int i = 0; i < 10; i++, started++) {
                          if (started == 57) {
                              writer = forkForReply(chan.chan);
                              if (writer == 0) _exit(0);
                              continue;
                          }
                          pid_t pid = fork();
                          if (pid == 0) _exit(started % 5);
                          if (started == 123) service.pid = pid;
                      }
                      frameTurn();
                  }
                  ASSERT_GT(writer, 0);
                  auto allReaped = [&] {
                      frameTurn();
                      int status;
                      return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD &&
                             service.pid == -1 && !(chan.chan->flags & CHAN_FLAG_HOLDSEND);
                  };
                  EXPECT_TRUE(E2eCluster::waitFor(allReaped, 20s));
                  EXPECT_EQ(service.lastStatus, (123 % 5) << 8);
                  EXPECT_EQ(zkdProcess.exitCause, 0);
              }),
              0);
}

// A turn whose intake changed an allocation says so after the whole intake,
// and nothing leaves before the flush. Composed as zorkd/main composes it,
// the pass runs after the intake and the commit before anything leaves: the
// reply reaches the client only after the commit, in the same turn; a turn
// without such a request commits without a pass.
TEST(MainLoop, ARequestIsPassedAndCommittedBeforeItsReplyLeaves) {
    EXPECT_EQ(runInChild([] {
                  ZorkdRecord *r = freshRecord(1000);
                  r->distributionInterval = 1000;  // no timed pass after the first
                  r->maxChunkSize = 10;
                  static int client;
                  static void (*pass)() = [] { *trace += "p"; };
                  static void (*commit)() = [] {
                      char b;
                      const bool early = recv(client, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
                      *trace += early ? "C!" : "c";
                  };
                  const zorRequestHandler handler = [](channel_t *chan, XDR *, zor_msghdr *h) {
                      *trace += "h";
                      if (h->opcode == ZOR_ALLOC_REQ) allocsChanged();
                      return chanEnqueHeader(chan, 0, 0);
                  };
                  const zorDispatchRow rows[] = {{ZOR_UNAME, handler}, {ZOR_ALLOC_REQ, handler}};
                  zorRegisterRows(rows);
                  zor_clock_set(5000);
                  if (nioinit() != 0) return 1;
                  client = socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_storage addr = loopback(boundPort(zkd->listenSock));
                  if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)))
                      return 2;
                  frameTurn(pass, commit);  // the accept
                  *trace = "";
                  sendAll(client, header(ZOR_UNAME, 0, 1));
                  frameTurn(pass, commit);
                  const std::string plain = *trace;
                  char reply[ZOR_MSGHDR_SIZE];
                  if (_chanReadAll_(client, reply, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) return 3;
                  *trace = "";
                  sendAll(client, header(ZOR_ALLOC_REQ, 0, 2) + header(ZOR_ALLOC_REQ, 0, 3));
                  frameTurn(pass, commit);
                  const std::string allocs = *trace;
                  for (int i = 0; i < 2; i++)
                      if (_chanReadAll_(client, reply, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE)
                          return 4;
                  // The commit before the poll, the handler, and the one
                  // before the flush; a pass only after the allocation requests.
                  if (plain != "chc") return 5;
                  return allocs == "chhpc" ? 0 : 6;
              }),
              0);
}

}  // namespace
