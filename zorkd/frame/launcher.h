// The launcher that starts, watches and restarts the service controller
// tavsc as a child of the kernel daemon.
#pragma once

#include <sys/types.h>

#include <ctime>

// The launcher's record of its child.
struct ServiceControl {
    char *name;
    char *path;
    pid_t pid;
    time_t lastStart;
    time_t lastExit;
    int lastStatus;
    int sameExits;  // identical exits in a row
};

extern ServiceControl *tsc;

// Notes where tavsc lives; the first housekeeping pass starts it. 0 or -1.
int initService();
// Housekeeping step: starts or restarts tavsc.
void monitorService();
// Stops tavsc (SIGTERM), logging it when `log` is set.
void termService(ServiceControl *rec, int log);
// Called from the SIGCHLD handler for every reaped child; ignores all but tavsc.
void reapService(ServiceControl *rec, pid_t pid, int status);
