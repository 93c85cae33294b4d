// Work the main loop hands on: the credential refresh and the subscription
// to notifications; the requests not built yet each do the least that keeps
// the controller running and honest towards its callers.
#include <syslog.h>

#include <cstdio>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/engine/tsc_service.h"
#include "tavsc/main/tsc_main.h"
#include "tavsc/proto/tsc_proto.h"

namespace {

// Not built yet: the request is answered with error 4 so that no caller waits.
int notYet(channel_t *chan, zor_msghdr *header) {
    zor_msghdr reply{};
    reply.version = header->version;
    reply.opcode = header->opcode + 1;
    reply.seqno = header->seqno;
    reply.status = 4;
    return sendReplyHeader(chan, &reply);
}

}  // namespace

// The credential refresh: log off, log on again with the credential held,
// and hand the renewed credential to every service.
int checkServiceCred() {
    static const char fname[] = "checkServiceCred";
    if (tsc == nullptr || tsc->credential == nullptr) return 0;
    if (logoffzor(tsc) < 0) {
        zor_syslog(LOG_ERR, "%s: call zor_logoff() failed <%s>", fname, zor_strerror(zor_errno));
        tscexit(101);
    }
    if (logonzor(tsc) < 0) {
        zor_syslog(LOG_ERR, "%s: call zor_logon() failed <%s>", fname, zor_strerror(zor_errno));
        tscexit(101);
    }
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw)
        if (updatecred(reinterpret_cast<tsc_service_t *>(p), tsc->credential) < 0) {
            zor_syslog(LOG_ERR, "%s: call updatecred() failed", fname);
            tscexit(101);
        }
    return 0;
}

// Administration and query requests.
int do_createService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_enableService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_disableService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_removeService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_queryService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_securityContext(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_releaseSecurityContext(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_notification(XDR *, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_notification()";
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (notifyChanTab == nullptr) return 0;
    char key[16];
    snprintf(key, sizeof key, "%d", chan->fd);
    zor_msghdr reply{};
    reply.version = header->version;
    reply.opcode = TSC_SERVICE_SUBSCRIBE_REPLY;
    reply.seqno = header->seqno;
    if (hashlookup(notifyChanTab, key) != nullptr) {
        zor_syslog(LOG_WARNING, "%s: channel<%s> has been subscribed already", fname, key);
        reply.status = 27;
    } else {
        hashinstall(notifyChanTab, key, chan);
    }
    return sendReplyHeader(chan, &reply);
}
int do_controlInstance(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_updateService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_controlInstance2(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_queryService2(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_freezeService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_unfreezeService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
int do_configService(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
}
