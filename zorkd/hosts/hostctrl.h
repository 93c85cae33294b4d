// Administrators' changes of a host: close and open it, restart or stop its
// ldm, remove it from the cluster, activate and deactivate it with a
// priority, each with its message. The request handlers check the caller's
// rights and answer; the changes themselves live here.
#pragma once

struct HostRecord;

// Control operations.
enum {
    HOST_CTRL_OPEN = 0,
    HOST_CTRL_CLOSE = 1,
    HOST_CTRL_RESTART_LDM = 2,
    HOST_CTRL_STOP_LDM = 3,
    HOST_CTRL_REMOVE = 4
};
// Activation operations.
enum { HOST_ACTIVATE = 0, HOST_DEACTIVATE = 1 };

// The ldm administration call of the control requests (the tests script it);
// 0, or -1 with its text from hostLdm.errtext.
extern int (*hostLdmControl)(const char *host, int operation);

// Applies a control operation to the host and records what changed (event,
// message, hctrlTab); the result code of the request: 0, 1 unknown operation,
// 70 failed ldm call, 127 static server, 128 host open, 129 workload on it.
int controlHost(HostRecord *host, int op, const char *message);
// Applies an activation; 0, 1 unknown operation or 91 priority outside 0..19.
int activateHost(HostRecord *host, int op, int priority, const char *message);
