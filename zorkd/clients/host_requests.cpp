// The host control and activation requests: cluster administrators close,
// open and remove hosts, restart or stop their ldm, and activate or
// deactivate them with a priority. The changes themselves are the host
// layer's (zorkd/hosts/hostctrl.h); this is the caller's side: rights,
// audit lines and the reply.
#include <syslog.h>

#include <string>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostctrl.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/store.h"

namespace {

// Audit actions of the host requests.
enum {
    AUDIT_OPENED = 0,
    AUDIT_CLOSED = 2,
    AUDIT_ACTIVATED = 29,
    AUDIT_CLOSED_RECLAIMED = 31,
};

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// One CONTROL line on the host: `action` on success with `detail`, the
// action's failure (the next action) with the result's text otherwise.
void auditHost(channel_t *chan, const char *host, int action, int code, const std::string &detail) {
    auditRequest(chan, AUDIT_TYPE_CONTROL, AUDIT_OBJ_HOST, host, action, code, detail);
}

void snapshotTrees() {
    for (ConsumerTree *t = forest.pcb; t; t = t->next) consumertree_snapshot(t);
}

}  // namespace

int zorctrlhost(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorctrlhost";
    Replier reply(chan, header, ZOR_CTRL_HOST_ACK, fname);
    zor_controlhostreq_t req{};
    if (!xdr_zor_controlhostreq(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_zor_controlhostreq() failed", fname);
        zor_free_controlhostreq(&req);
        return -1;
    }
    int rc = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr);
    if (rc != 0) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to control host", fname,
                   chan->peerText);
        zor_free_controlhostreq(&req);
        return reply.status(rc);
    }
    zor_syslog(LOG_DEBUG, "%s: host %s ctrlop %d message %s", fname, orEmpty(req.host), req.op,
               orEmpty(req.message));
    HostRecord *host = findHostByName(req.host);
    rc = host ? controlHost(host, req.op, req.message) : ZORE_UNKNOWN_HOST;
    if (req.op == HOST_CTRL_OPEN || req.op == HOST_CTRL_CLOSE)
        auditHost(chan, host ? host->hostName : orEmpty(req.host),
                  req.op == HOST_CTRL_OPEN ? AUDIT_OPENED : AUDIT_CLOSED, rc, "");
    zor_free_controlhostreq(&req);
    return reply.status(rc);
}

int zoractivatehost(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zoractivatehost";
    Replier reply(chan, header, ZOR_ACTIVATE_HOST_ACK, fname);
    // Rights come first: a caller without them learns nothing of its body.
    if (int rc = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to activate or deactivate host",
                   fname, chan->peerText);
        return reply.status(rc);
    }
    zor_activatehostreq_t req{};
    if (!xdr_zor_activatehostreq(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_zor_activatehostreq() failed", fname);
        zor_free_activatehostreq(&req);
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: host %s activateop %d priority %d message %s", fname,
               orEmpty(req.host), req.op, req.priority, orEmpty(req.message));
    HostRecord *host = findHostByName(req.host);
    int rc = host ? activateHost(host, req.op, req.priority, req.message) : ZORE_UNKNOWN_HOST;
    const char *name = host ? host->hostName : orEmpty(req.host);
    if (req.op == HOST_ACTIVATE)
        auditHost(chan, name, AUDIT_ACTIVATED, rc,
                  std::string("DETAIL: [PRIORITY] is <") +
                      (req.priority == 19 ? "LOWEST" : "NORMAL") + ">");
    else if (req.op == HOST_DEACTIVATE && rc == 0)
        auditHost(chan, name, AUDIT_CLOSED_RECLAIMED, 0, "");
    zor_free_activatehostreq(&req);
    int queued = reply.status(rc);
    // A deactivation took the host's slots from allocations: keep that.
    if (hostTable.hostSnapshotPending) {
        timeStep("consumertree_snapshot()", snapshotTrees);
        allocationsTouched();
        hostTable.hostSnapshotPending = 0;
    }
    return queued;
}

void hostControlHandlers() {
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_CTRL_HOST, zorctrlhost, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ACTIVATE_HOST, zoractivatehost, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
}
