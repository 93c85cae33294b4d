// The resource-plan requests: a policy tree's time windows, the cluster policy
// parameters and the replacement of the plan below a consumer.
#include <syslog.h>

#include <cstdlib>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/plan_change.h"
#include "zorkd/sched/plans.h"
#include "zorkd/sched/sched.h"

namespace {

// Wraps one string so that reply.body can encode it through a record callback.
struct Text {
    char *text = nullptr;
};

bool_t codeText(XDR *xdrs, Text *t, zor_msghdr *) {
    return xdr_string2(xdrs, &t->text);
}

// Action codes for the audit record of a plan change.
enum { PLAN_MODIFIED = 6, PLAN_MODIFY_FAILED = 7 };

// Whether the authorization plug-in grants the user control of the plans at `path`.
bool planControlGranted(const char *user, const char *path) {
    // With no plug-in loaded, no control is granted.
    if (RBAC_status() != 0) return false;
    zor_rbacreq_t req{const_cast<char *>(user), nullptr};
    int result = 0;
    // Granted only when the call succeeds and the result is nonzero.
    return RBAC_checkPermission(&req, path, "TAV_ResourcePlanControl", &result) == 0 && result;
}

}  // namespace

int zorsetresplan(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetresplan";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    Replier reply(chan, header, ZOR_SET_RESOURCE_PLAN_ACK, fname);
    zor_setcsmtree_t req{};
    const bool decoded = xdr_zor_setcsmtree(xdrs, &req, header);
    const std::string path = decoded && req.path ? req.path : "";
    const std::string text = decoded && req.text ? req.text : "";
    // The path and text are copied before the decoded record is freed, so the record is released
    // on every path, including a failed decode.
    xdr_freeRecord(xdr_zor_setcsmtree, &req, nullptr);
    if (!decoded) return reply.status(ZORE_XDR);
    const char *user = channelUser(chan);
    int status = ZORE_OK;
    bool skipPolicyCheck = false;
    // A cluster admin skips the policy check. Otherwise the caller must be consumer admin for the
    // path, or the plug-in must grant plan control on it; both of these keep the policy check.
    if (!user) {
        status = ZORE_NOT_LOGGED_ON;
    } else if (checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr) == 0) {
        skipPolicyCheck = true;
    } else if ((status = checkAccess(chan, ROLE_CONSUMER_ADMIN, path.c_str())) &&
               planControlGranted(user, path.c_str())) {
        status = ZORE_OK;
    }
    if (status) {
        zor_syslog(LOG_DEBUG, "%s: client %s does not have right to set consumer tree", fname,
                   chan->peerText);
        return reply.status(status);
    }
    std::string detail;
    const bool audit = zkd && zkd->auditLog;
    status = setResourcePlan(path.c_str(), text.c_str(), skipPolicyCheck ? 1 : 0,
                             audit ? &detail : nullptr);
    // The consumer configuration file is rewritten only after the plan is accepted, and a failure
    // there becomes the reply's status.
    if (status == 0) status = updConsumerConfFile(consumerConfPath().c_str());
    // On success the audit record holds the change detail, and on failure the submitted text.
    if (audit)
        audit_log_dump(AUDIT_TYPE_CONFIG, user, AUDIT_OBJ_CPUPLAN, path.c_str(),
                       status == 0 ? PLAN_MODIFIED : PLAN_MODIFY_FAILED,
                       status == 0 ? detail.c_str() : text.c_str());
    return reply.status(status);
}

int zorgetpolicytw(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetpolicytw";
    Replier reply(chan, header, ZOR_GET_TW_REPLY, fname);
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) {
        free(name);
        zor_syslog(LOG_ERR, "%s: failed to decode policy tree name", fname);
        return reply.status(ZORE_XDR);
    }
    std::string text;
    const int rc = policyTreeWindows(name, &text);
    free(name);
    // A nonzero result is sent as a bare status, with no body.
    if (rc) return reply.status(rc);
    // The body borrows text's buffer, which lives until the encoding is done.
    Text body{text.data()};
    return reply.body(&body, codeText, false,
                      "%s: failed to encode resourcegroup time window reply");
}

int zorsetpolicyparams(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetpolicyparams";
    Replier reply(chan, header, ZOR_SET_POLICY_PARAM_ACK, fname);
    zor_policy_params_t params{};
    int rc = xdr_zor_policy_params(xdrs, &params, header) ? 0 : ZORE_XDR;
    // Access is checked only after a successful decode; either failure still reaches the
    // freeRecord below.
    if (rc == 0 && checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) {
        zor_syslog(LOG_DEBUG, "%s: client %s does not have right to set policy parameters", fname,
                   chan->peerText);
        rc = ZORE_NO_PRIVILEGE;
    }
    if (rc == 0) {
        setPolicyParams(params.count, params.names, params.values);
        rc = updConsumerConfFile(consumerConfPath().c_str());
    }
    xdr_freeRecord(xdr_zor_policy_params, &params, nullptr);
    return reply.status(rc);
}

void planHandlers() {
    // The window and plan rows carry ZOR_ROW_REFUSED_ON_PLAIN; the policy-parameter row does not.
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_GET_TW, zorgetpolicytw, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_SET_RESOURCE_PLAN, zorsetresplan, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_SET_POLICY_PARAM, zorsetpolicyparams},
    };
    zorRegisterRows(kRows);
}
