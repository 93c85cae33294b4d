// Work the main loop hands on: the credential refresh.
#include <syslog.h>

#include <cstdio>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_service.h"
#include "tavsc/main/tsc_main.h"
#include "tavsc/proto/tsc_proto.h"

// The credential refresh: log off, log on again with the credential held,
// and hand the renewed credential to every service.
int checkServiceCred() {
    static const char fname[] = "checkServiceCred";
    if (tsc == nullptr || tsc->credential == nullptr) return 0;
    if (logoffzor(tsc) < 0) {
        zor_syslog(LOG_ERR, "%s: call zor_logoff() failed <%s>", fname, zor_strerror(zor_errno));
        tscexit(TSC_EXIT_FATAL);
    }
    if (logonzor(tsc) < 0) {
        zor_syslog(LOG_ERR, "%s: call zor_logon() failed <%s>", fname, zor_strerror(zor_errno));
        tscexit(TSC_EXIT_FATAL);
    }
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw)
        if (updatecred(reinterpret_cast<tsc_service_t *>(p), tsc->credential) < 0) {
            zor_syslog(LOG_ERR, "%s: call updatecred() failed", fname);
            tscexit(TSC_EXIT_FATAL);
        }
    return 0;
}
