// The main loop of the kernel daemon and everything that ends it: one thread,
// one turn after another (exit cause, host refresh, distribution, deferred
// work, poll and intake, housekeeping), and one exit routine for every cause.
#pragma once

#include <sys/types.h>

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

// Logs the cause, closes the data stream, removes the lock file, stops
// tavsc, releases the plug-ins and ends the process with the cause's status.
[[noreturn]] void zorkdexit(int cause);
// Logs "kernel panic: %s" and aborts; nothing calls it in normal running.
[[noreturn]] void zorkdpanic(const char *text);

// Runs the turns of the main loop for ever.
[[noreturn]] void mainLoop();
// One turn; the loop calls it over and over. Exposed for tests.
void mainLoopTurn();

// Queues work to run between polls; never drops it (a cell that cannot be
// had ends the daemon with cause 105).
void deferWork(void (*fn)(void *), void *arg);
// Runs queued work for about one system-timer period; *left is 1 when it
// stopped because that time was spent.
void runDeferredWork(int *left);

int distribute();
// The pass at once, whatever the distribution interval: the turn's intake
// brought allocation requests or frees.
void passNow();
void housekeeping();
// Ends the daemon (cause 101) when it was started by the ldm and its parent
// is gone: adopted by init or by any other process than the one noted at start.
void checkParent();
// Notes that the ldm started the daemon, and which process its parent is.
void noteStartedByLdm(pid_t parent);

// Installs the handlers: a termination signal sets exitCause, an ended child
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
