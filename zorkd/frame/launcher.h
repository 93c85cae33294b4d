// The launcher that starts, watches and restarts the service controller
// tavsc as a child of the kernel daemon.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <ctime>

// The environment entry that carries the service controller's logon
// credential; it goes to the launched child and to the rxm, never into a reply.
inline constexpr char kServiceCredentialEnv[] = "SYN_HBLJGIX_OOYAXCRWRP";
// True for "SYN_HBLJGIX_OOYAXCRWRP=..." (or the bare name); look-alikes are not.
bool isServiceCredentialEntry(const char *entry);

// The launcher's record of its child.
struct ServiceControl {
    const char *name;  // "tavsc"
    char *path;        // TAV_SERVERDIR + "/tavsc", null when unknown
    pid_t pid;         // -1 while none runs
    time_t lastStart;  // last start attempt, 0 at first
    time_t lastExit;   // last reaped exit, -1 at first
    int lastStatus;    // wait status of the last exit, -1 at first
    int sameExits;     // exits in a row with the same wait status, at most 10
    int flags;         // SERVICE_REPORTED_MISSING
};

enum { SERVICE_REPORTED_MISSING = 0x1 };

// The launcher's own state, in one record.
struct ServiceLauncher {
    // The record of the child, null before initService.
    ServiceControl *tsc = nullptr;
    // Set when the daemon itself stopped tavsc; cleared when the restart is logged.
    volatile sig_atomic_t stoppedByUs = 0;
    // How long the start waits for its child to run tavsc or say why it cannot
    // (milliseconds); a child that has not answered by then is killed.
    int startTimeoutMs = 10000;
};
extern ServiceLauncher launcher;

// Notes where tavsc lives; the first housekeeping pass starts it. 0, or -1
// when TAV_SERVERDIR is not set (the launcher then never starts anything).
int initService();
// Housekeeping step: starts tavsc, or restarts it with a back-off of 30
// seconds, and of 300 seconds after ten identical exits in a row.
void monitorService();
// Starts the program of `rec`: 0 when it runs, -1 when it was not started.
int startService(ServiceControl *rec);
// Stops tavsc (SIGTERM), logging it when `log` is set.
void termService(ServiceControl *rec, int log);
// Called by the loop's reaper for every reaped child; ignores all but tavsc.
void reapService(ServiceControl *rec, pid_t pid, int status);
// A logon credential of `user` made in-process with the default security
// plug-in: a new text, or null.
char *makeServiceCredential(const char *user, const char *storedPassword);
// Puts "name=value" (the name alone for a null value) into the environment
// through one static buffer; 0, or -1 when it does not fit or putenv fails.
int putEnvPair(const char *name, const char *value);
