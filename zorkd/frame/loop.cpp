/*
 * Runs the daemon's single-threaded loop machinery and every way it ends. Signal handlers only set
 * flags: `zkdProcess.exitCause` for termination, and `childEnded` plus a byte on a self-pipe that
 * wakes the poll. Each turn is split into `turnOpen`, `turnDeferredWork` and `turnPollAndIntake`,
 * which a caller composes and `runLoop` repeats for ever. The pass and housekeeping timers are
 * file-scope seconds from `zor_time`; `passDue` must open a pass before `passRan` closes it, and
 * `housekeepingDue` comes before `housekeepingDone`. `zorkdexit` maps each cause to a log line and
 * a process status.
 */
#include "zorkd/frame/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/core/signals.h"
#include "shared/channel/sec_plugin.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/list.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/queries.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/records.h"
#include "zorkd/frame/zkd.h"

// Shared between the termination handler, which stores an exit cause, and `turnOpen`, which acts
// on it; it also records whether the ldm started the daemon.
ZorkdProcess zkdProcess;

namespace {

// `housekeepingDue` stamps `housekeepingAt`, and `housekeepingDone` copies it here, so the next
// round counts from when this one was found due, not from when it finished.
time_t lastHousekeeping = 0;
time_t housekeepingAt = 0;
// Zero makes a pass due at once, since `passDue` only holds back while `passAt` is below it.
time_t nextDistribution = 0;
time_t passAt = 0;
// The state epoch when the open pass began; `passRan` compares it to tell whether the pass changed
// anything.
unsigned long long passStartEpoch = 0;
time_t lastPerfPrint = 0;
// Zero means no parent was noted, and `checkParent` then only tests for adoption by init.
pid_t ldmParent = 0;

// The state count right after the last pass when that pass changed nothing,
// and the second it ran in.
bool quietPass = false;
unsigned long long quietState = 0;
time_t quietAt = 0;

// One queued piece of work; `forw` and `back` link it into the `list_` routines. The cell is
// allocated by `deferWork` and freed right after its function runs.
struct DeferredCell {
    DeferredCell *forw;
    DeferredCell *back;
    void (*fn)(void *);
    void *arg;
};
// Made on the first `deferWork`; while it is null, `runDeferredWork` has nothing to do.
list_ *deferredWork = nullptr;

// Truncates milliseconds to whole seconds. A timer of 1500 gives 1, and one of 800 gives 0, which
// makes `housekeepingDue` true at every call. Without a record the result is 1.
int systemTimerSeconds() {
    return zkd ? zkd->systemTimer / 1000 : 1;
}

// Only stores the cause. A signal that interrupts the poll takes effect at the next `turnOpen`,
// after `_chanPoll_` has returned with EINTR.
void onTerminate(int) {
    zkdProcess.exitCause = ZORKD_EXIT_SIGNAL;
}

// A child ended: the handler only says so, and wakes the loop's poll through
// a pipe; the loop reaps and updates the launcher's and writers' records,
// which it alone reads and writes.
volatile sig_atomic_t childEnded = 0;
// Stays -1 until `setSignals` makes the pipe. The handler and the loop both test for that, so
// without the pipe children are only noticed when the timer runs out.
int childPipe[2] = {-1, -1};

// `errno` is saved and restored because `write` can change it under the interrupted code.
void onChild(int) {
    int saved = errno;
    childEnded = 1;
    if (childPipe[1] >= 0) {
        const char byte = 0;
        // A full pipe already wakes the poll.
        if (write(childPipe[1], &byte, 1) < 0) {
        }
    }
    errno = saved;
}

// Each text has one `%s` for the caller's name, and the log level is returned through `level`.
// `ZORKD_EXIT_SIGNAL` and any unknown cause fall to the default, an info-level line.
const char *exitMessage(int cause, int *level) {
    switch (cause) {
        case ZORKD_EXIT_PARENT:
            *level = LOG_ERR;
            return "%s: LDM is down, exiting.";
        case ZORKD_EXIT_FATAL:
            *level = LOG_ERR;
            return "%s: ZORKD has exited due to a fatal error.";
        case ZORKD_EXIT_HALT:
            *level = LOG_INFO;
            return "%s: ZORKD is shutting down.";
        case ZORKD_EXIT_REBOOT:
            *level = LOG_INFO;
            return "%s: ZORKD is rebooting.";
        case ZORKD_EXIT_NOMEM:
            *level = LOG_ERR;
            return "%s: ZORKD is exiting due to failed memory allocation.";
        case ZORKD_EXIT_LOCKLOST:
            *level = LOG_ERR;
            return "%s: ZORKD is exiting: its lock file was lost.";
        case ZORKD_EXIT_NOSPACE:
            *level = LOG_ERR;
            return "%s: ZORKD is exiting: no space left to write its status files.";
        default:
            *level = LOG_INFO;
            return "%s: ZORKD terminated by signal.";
    }
}

}  // namespace

// Does nothing until `onChild` has set the flag. It then empties the pipe, so the poll does not
// wake again for ends already seen, and reaps with WNOHANG until no ended child remains. A pid
// that `replyWriterExited` does not claim is passed to the launcher's `reapService`.
void reapChildren() {
    if (!childEnded) return;
    // Cleared first: a child ending during the walk sets it again.
    childEnded = 0;
    char drain[64];
    // The pipe is non-blocking, so the drain stops once `read` fails with EAGAIN on an empty pipe,
    // or returns 0.
    while (childPipe[0] >= 0 && read(childPipe[0], drain, sizeof drain) > 0) {
    }
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        if (!replyWriterExited(pid, status)) reapService(launcher.tsc, pid, status);
}

// For example, `ZORKD_EXIT_NOSPACE` gives status 6, while `ZORKD_EXIT_HALT` gives 0 like a normal
// end.
int zorkdExitStatus(int cause) {
    switch (cause) {
        case ZORKD_EXIT_PARENT:
            return ZORKD_STATUS_PARENT;
        case ZORKD_EXIT_FATAL:
            return ZORKD_STATUS_FATAL;
        case ZORKD_EXIT_NOMEM:
            return ZORKD_STATUS_NOMEM;
        case ZORKD_EXIT_LOCKLOST:
            return ZORKD_STATUS_LOCKLOST;
        case ZORKD_EXIT_NOSPACE:
            return ZORKD_STATUS_NOSPACE;
        default:  // halt, reboot, signal
            return 0;
    }
}

int writeFailureCause(int err) {
    // An exceeded disk quota counts as a full disk, just as ENOSPC does.
    return err == ENOSPC || err == EDQUOT ? ZORKD_EXIT_NOSPACE : ZORKD_EXIT_FATAL;
}

// A registered `onDaemonExit` hook replaces `stopFrame` entirely, so that hook must stop the
// frame's parts itself.
void zorkdexit(int cause) {
    int level;
    const char *text = exitMessage(cause, &level);
    zor_syslog(level, text, "zorkdexit");
    if (zorkdHooks.onDaemonExit) {
        zorkdHooks.onDaemonExit(cause);
    } else {
        stopFrame();
    }
    // `_exit` ends the process without running atexit handlers or flushing stdio buffers.
    _exit(zorkdExitStatus(cause));
}

void stopFrame() {
    termService(launcher.tsc, 1);
    sec_unloaddefault();
}

void zorkdpanic(const char *text) {
    zor_syslog(LOG_ERR, "kernel panic: %s", text);
    abort();
}

void deferWork(void (*fn)(void *), void *arg) {
    if (!deferredWork) deferredWork = listmake("deferred work");
    auto *cell = static_cast<DeferredCell *>(gcalloc(1, sizeof(DeferredCell)));
    cell->fn = fn;
    cell->arg = arg;
    listpush(deferredWork, cell);
}

// The budget is checked only after each cell, so at least one cell always runs and a long cell can
// overrun it. With a 1000 ms timer and cells of 300 ms each, the check after the fourth cell sees
// 1200 ms, stops there and sets `*left` to 1. `stateTouched` runs after every cell.
void runDeferredWork(int *left) {
    *left = 0;
    if (!deferredWork) return;
    // The budget is one system-timer period, measured in milliseconds.
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    // Falls back to 1000 ms when no record is loaded.
    auto budget = std::chrono::milliseconds(zkd ? zkd->systemTimer : 1000);
    for (;;) {
        auto *cell = static_cast<DeferredCell *>(listdeque(deferredWork));
        if (!cell) return;
        cell->fn(cell->arg);
        free(cell);
        stateTouched();
        if (clock::now() - start >= budget) {
            *left = 1;
            return;
        }
    }
}

// A null step is skipped. Below timing level 2 the step runs unmeasured; otherwise the CPU time in
// clock ticks is divided by `_SC_CLK_TCK` to give seconds.
void timeStep(const char *name, void (*step)()) {
    if (!step) return;
    if (zortiminglevel < 2) {
        step();
        return;
    }
    struct tms before, after;
    times(&before);
    auto start = std::chrono::steady_clock::now();
    step();
    times(&after);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    zor_syslog(LOG_INFO, "%s: utime %4.2f s systime %4.2f s clocktime %d ms", name,
               static_cast<double>(after.tms_utime - before.tms_utime) / tick,
               static_cast<double>(after.tms_stime - before.tms_stime) / tick,
               static_cast<int>(ms));
}

// `passAt` is stamped at every call, even one that is not due. An interval of 0 makes every call
// due.
bool passDue(bool *repeat) {
    int interval = zkd ? zkd->distributionInterval : 0;
    passAt = zor_time();
    if (interval > 0 && passAt < nextDistribution) return false;
    // Nothing happened since a pass that changed nothing, in the same second:
    // the pass and the snapshot would repeat it, at a cost that grows with
    // the waiting allocations.
    *repeat = quietPass && quietState == epochs.state && quietAt == passAt;
    passStartEpoch = epochs.state;
    return true;
}

// A repeated pass leaves the earlier quiet record as it was. Otherwise the pass counts as quiet
// only when the state epoch did not move while it ran. For example, with a 2000 ms timer, an
// interval of 3 and a pass at second 100, the next pass is due at 106.
void passRan(bool repeat) {
    if (!repeat) {
        quietPass = epochs.state == passStartEpoch;
        quietState = epochs.state;
        quietAt = passAt;
    }
    int interval = zkd ? zkd->distributionInterval : 0;
    if (interval > 0)
        nextDistribution = passAt + static_cast<time_t>(systemTimerSeconds()) * interval;
}

// Zero lies below any time `zor_time` returns, so the next `passDue` is due.
void passAtOnce() {
    nextDistribution = 0;
}

void noteStartedByLdm(pid_t parent) {
    zkdProcess.startedByLdm = 1;
    ldmParent = parent;
}

// A parent pid of 1 means the process was reparented to init. The test also catches a parent that
// differs from the one noted at start.
void checkParent() {
    if (!zkdProcess.startedByLdm) return;
    pid_t parent = getppid();
    if (parent <= 1 || (ldmParent > 0 && parent != ldmParent)) zorkdexit(ZORKD_EXIT_PARENT);
}

// On the first call `lastHousekeeping` is 0, so housekeeping is due at once.
bool housekeepingDue() {
    housekeepingAt = zor_time();
    return housekeepingAt - lastHousekeeping >= systemTimerSeconds();
}

void housekeepingDone() {
    lastHousekeeping = housekeepingAt;
    stateTouched();
}

void turnOpen() {
    // `perfOn` tests `zkd` before `perfLogInterval` is read. The log is printed once more than
    // `perfLogInterval` seconds have passed since the last print.
    if (perfOn() && zor_time() - lastPerfPrint > zkd->perfLogInterval) {
        printPerf();
        lastPerfPrint = zor_time();
    }
    if (zkdProcess.exitCause) zorkdexit(zkdProcess.exitCause);
}

int turnDeferredWork() {
    // Reaping comes first so that reply writers which have just ended are known before
    // `releaseReplyWriters` runs.
    reapChildren();
    releaseReplyWriters();
    int left = 0;
    // The poll's measure spans the deferred work and the wait.
    if (perfOn()) perfOpBegin(PERF_CHANPOLL);
    if (perfOn()) perfIoBegin();
    runDeferredWork(&left);
    if (perfOn()) perfIoEnd();
    return left;
}

// The poll does not wait when work is left over, the intake is busy or a child has just ended;
// otherwise it waits one system-timer period. Here `zkd` must be loaded, since the timeout reads
// it without a test.
int turnPollAndIntake(int left) {
    list_ *ready = nullptr;
    pollfd wake{childPipe[0], POLLIN, 0};
    int cc = _chanPoll_(childPipe[0] >= 0 ? &wake : nullptr, childPipe[0] >= 0 ? 1 : 0, &ready,
                        left || intakeBusy() || childEnded ? 0 : zkd->systemTimer);
    // Saved before `reapChildren`, whose system calls could change `errno` before the failure is
    // examined.
    int pollErrno = errno;
    reapChildren();
    if (perfOn()) perfOpEnd(PERF_CHANPOLL);

    // An interrupted poll returns -1 without logging. Any other failure is logged and followed by
    // a three-second sleep, so a poll that keeps failing does not spin.
    if (cc < 0) {
        if (pollErrno != EINTR) {
            errno = pollErrno;
            zor_syslog(LOG_ERR, "%s: _chanPoll_() failed (%m)", "zorkd");
            zor_millisleep(3000);
        }
        return -1;
    }
    const unsigned long long allocsBefore = epochs.alloc;
    // The intake runs when it is busy even if nothing is ready. The return value tells whether it
    // changed the allocation epoch.
    if (cc > 0 || intakeBusy()) {
        donio(ready);
    } else {
        zor_syslog(LOG_DEBUG, "%s: timer run...", "zorkd");
    }
    return epochs.alloc != allocsBefore ? 1 : 0;
}

void runLoop(void (*turn)()) {
    lastPerfPrint = zor_time();
    for (;;) turn();
}

// The pipe is made before the SIGCHLD handler is installed, so the handler never sees a half-made
// pipe. O_NONBLOCK keeps both the handler's write and the drain from blocking, and O_CLOEXEC keeps
// the pipe out of launched children. A second call keeps the existing pipe.
void setSignals() {
    setSigHandler_(SIGHUP, SIG_IGN);
    setSigHandler_(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) setSigHandler_(sig, onTerminate);
    if (childPipe[0] < 0 && pipe2(childPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        zor_syslog(LOG_WARNING, "%s: pipe2() failed (%m); ended children wait for the timer",
                   "setSignals");
        childPipe[0] = childPipe[1] = -1;
    }
    setSigHandler_(SIGCHLD, onChild);
    sigset_t none;
    sigemptyset(&none);
    // Unblocks every signal for this thread, so signals blocked by an inherited mask still reach
    // the handlers.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// Does nothing when not running as root. Otherwise it switches the effective uid to the user named
// by CLUSTERADMIN. `seteuid` changes only the effective id, which is what lets `readMaxConn`
// briefly return to uid 0.
int checkAndSetEuid() {
    static const char fname[] = "checkAndSetEuid";
    if (geteuid() != 0) return 0;
    const char *admin = getenv("CLUSTERADMIN");
    if (!admin) {
        zor_syslog(LOG_ERR, "%s: env. variable CLUSTERADMIN not defined, cannot change euid",
                   fname);
        return -1;
    }
    struct passwd *pw = getpwnam(admin);
    if (!pw) {
        zor_syslog(LOG_ERR, "%s: cannot get uid of %s or %s is not a valid user", fname, admin,
                   admin);
        return -1;
    }
    return seteuid(pw->pw_uid) == 0 ? 0 : -1;
}

void daemonize_() {
    pid_t pid = fork();
    if (pid < 0) {
        zor_syslog(LOG_ERR, "%s: fork() failed (%m)", "daemonize_");
        zor_syslog(LOG_ERR, "Error initializing ZORKD.");
        _exit(255);
    }
    if (pid > 0) _exit(0);
    // The child starts a new session, detached from the starting terminal.
    setsid();
    // The soft limits on open files and core size are raised to their hard limits.
    for (int res : {RLIMIT_NOFILE, RLIMIT_CORE}) {
        struct rlimit rl;
        if (getrlimit(res, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(res, &rl);
        }
    }
    // Descriptors 0 to 2 are closed first, so `open` normally returns 0 and only two `dup2` calls
    // are needed.
    for (int fd = 0; fd <= 2; fd++) close(fd);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; fd++)
            if (null != fd) dup2(null, fd);
        // `/dev/null` is kept open only when it landed on one of the three standard descriptors.
        if (null > 2) close(null);
    }
}
