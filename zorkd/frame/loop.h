// The kernel daemon's loop mechanism and everything that ends it: one thread
// running one turn after another, the timers of the pass and of housekeeping,
// deferred work, the poll with the channel intake, signals and children, and
// one exit routine for every cause. The turn itself, the pass and the
// housekeeping list are composed in zorkd/main/turn.cpp from these pieces.
#pragma once

#include <sys/types.h>

#include "zorkd/frame/perf.h"
#include "zorkd/frame/zkd.h"

// Causes of zorkdexit.
enum {
    ZORKD_EXIT_PARENT = 101,
    ZORKD_EXIT_FATAL = 102,
    ZORKD_EXIT_HALT = 103,
    ZORKD_EXIT_REBOOT = 104,
    ZORKD_EXIT_NOMEM = 105,
    ZORKD_EXIT_SIGNAL = 106,
    ZORKD_EXIT_LOCKLOST = 107,  // the lock file no longer names this daemon
    ZORKD_EXIT_NOSPACE = 108,   // a status file could not be written: the disk is full
};

// The process's exit status for a cause: 0 for a halt, a reboot and a
// termination signal; for the fatal causes a status of their own, so a
// supervisor restarts the daemon and can tell why it ended.
enum {
    ZORKD_STATUS_FATAL = 2,
    ZORKD_STATUS_LOCKLOST = 3,
    ZORKD_STATUS_NOMEM = 4,
    ZORKD_STATUS_PARENT = 5,
    ZORKD_STATUS_NOSPACE = 6,
};
int zorkdExitStatus(int cause);
// The cause for a failed write of a status or event file with error `err`:
// ZORKD_EXIT_NOSPACE for a full disk or quota, else ZORKD_EXIT_FATAL.
int writeFailureCause(int err);

// Logs the cause, tells the layers above (onDaemonExit; without it the
// frame stops its own parts) and ends the process with the cause's status.
[[noreturn]] void zorkdexit(int cause);
// The frame's part of an exit: stops tavsc and unloads the security plug-in.
void stopFrame();
// Logs "kernel panic: %s" and aborts; nothing calls it in normal running.
[[noreturn]] void zorkdpanic(const char *text);

// Runs `turn` for ever.
[[noreturn]] void runLoop(void (*turn)());
// The pieces of a turn, in the order a turn runs them. turnOpen prints the
// performance log when due and ends the daemon on a noted exit cause.
void turnOpen();
// Reaps ended children, releases finished reply writers and runs deferred
// work for one timer period; 1 when work was left over.
int turnDeferredWork();
// Waits in the poll (not at all when work is left or the intake is busy) and
// serves what is ready: -1 when the poll failed, else 1 when the intake
// changed an allocation and 0 when it did not.
int turnPollAndIntake(int left);

// Queues work to run between polls; never drops it (a cell that cannot be
// had ends the daemon with cause 105).
void deferWork(void (*fn)(void *), void *arg);
// Runs queued work for about one system-timer period; *left is 1 when it
// stopped because that time was spent.
void runDeferredWork(int *left);

// The timed pass: due at every call, or every distributionInterval timer
// periods. *repeat is set when nothing changed since a pass that changed
// nothing, in the same second. passRan closes a pass that passDue opened.
bool passDue(bool *repeat);
void passRan(bool repeat);
// Makes the next pass due at once.
void passAtOnce();
// Housekeeping runs once per timer period: housekeepingDue opens a round,
// housekeepingDone closes it.
bool housekeepingDue();
void housekeepingDone();
// Ends the daemon (cause 101) when it was started by the ldm and its parent
// is gone: adopted by init or by any other process than the one noted at start.
void checkParent();
// Notes that the ldm started the daemon, and which process its parent is.
void noteStartedByLdm(pid_t parent);

// Installs the handlers: a termination signal sets zkdProcess.exitCause, an ended child
// wakes the loop, which reaps it in reapChildren.
void setSignals();
// Reaps every ended child after SIGCHLD said one ended: a reply writer's end
// is noted for releaseReplyWriters, tavsc's for the launcher. Every turn.
void reapChildren();
int checkAndSetEuid();
// Forks into the background; the first process ends with status 0, a
// failed fork ends the start with status 255.
void daemonize_();

// Runs `step` and logs its CPU and clock time when the timing level is 2 or
// more.
void timeStep(const char *name, void (*step)());

inline bool perfOn() {
    return zkd && zkd->perfLogInterval > 0;
}

// Runs one step under its performance id.
template <class F>
void measured(int id, F &&step) {
    if (perfOn()) perfOpBegin(id);
    step();
    if (perfOn()) perfOpEnd(id);
}
