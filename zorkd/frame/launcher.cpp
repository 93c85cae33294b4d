// Least bodies: the launcher does not start tavsc yet, so it has nothing to
// watch, stop or reap.
#include "zorkd/frame/launcher.h"

ServiceControl *tsc = nullptr;

int initService() {
    return 0;
}

void monitorService() {}

void termService(ServiceControl *, int) {}

void reapService(ServiceControl *, pid_t, int) {}
