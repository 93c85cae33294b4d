// Work the main loop hands on that is not built yet: each does the least
// that keeps the controller running and honest towards its callers.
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

// Periodic checks and recovery.
int checkService() {
    return 0;
}
int checkContainer() {
    return 0;
}
int checkServiceCred() {
    return 0;
}
int recoverFromRegistration(zor_allocation_info_reply_t *, zor_reclaim_info_reply_t *,
                            zor_container_info_reply_t *) {
    return 0;
}

// Kernel events.
int do_addResource(zor_allocreply_t *) {
    return 0;
}
int do_reclaimResource(zor_reclaim_t *) {
    return 0;
}
int do_containerStateChange(zor_containerstatechg_t *) {
    return 0;
}

// The service director stays disabled.
int tsd_init(const char *, const char *) {
    if (tsc != nullptr) tsc->directorEnabled = 0;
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
int do_notification(XDR *, channel_t *c, zor_msghdr *h) {
    return notYet(c, h);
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
