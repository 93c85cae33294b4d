// Least body: the host event file is not written yet.
#include "zorkd/hosts/hostevents.h"

#include <syslog.h>

#include "shared/misc/zor_log.h"

int loghcbevent(HostRecord *host, int type, int, const char *) {
    if (!host) return -1;
    if (type < HOST_EVENT_CTRL || type > HOST_EVENT_PRIORITY) {
        zor_syslog(LOG_ERR, "%s: unknown host event:%d", "loghcbevent", type);
        return -1;
    }
    return 0;
}
