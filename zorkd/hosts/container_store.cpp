// Container status and event files. Least bodies: events are checked and
// dropped, no snapshot is written and nothing is recovered yet.
#include "shared/misc/zor_log.h"
#include "zorkd/hosts/containers.h"

int logccbevent(int type, ContainerControlBlock *ccb, time_t, PendingSignal *) {
    static const char fname[] = "logccbevent";
    if (!ccb) return -1;
    if (type < 1 || type > 11) {
        zor_syslog(LOG_DEBUG, "%s: unknown container log event %d, ignore it", fname, type);
        return -1;
    }
    return 0;
}

void cm_snapshot() {}

int cm_recover() {
    return 0;
}

void cm_postrecover() {}
