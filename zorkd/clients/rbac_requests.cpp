// The role and permission requests of the authorization plug-in: queries
// anyone may make, and changes only a cluster administrator may make. The
// plug-in fills the replies; they are passed on as they are.
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/zkd.h"

namespace {

// Action numbers passed to auditRole; the add, modify and delete handlers take theirs from the
// first set, and the assignment handler from the second.
enum { ACTION_CREATED = 4, ACTION_MODIFIED = 6, ACTION_DELETED = 8 };
enum { ACTION_ASSIGNED = 10, ACTION_UNASSIGNED = 12 };

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// A CONFIG record on a role: `action` with `detail` on success, the action
// after it with the error's text otherwise.
void auditRole(channel_t *chan, const char *role, int action, int code, const std::string &detail) {
    auditRequest(chan, AUDIT_TYPE_CONFIG, AUDIT_OBJ_ROLE, orEmpty(role), action, code, detail);
}

// The reply of a plug-in call: its mapped error, or 0.
int mapped(int result) {
    // Success passes through as 0 without calling RBAC_mapError; any other plug-in result,
    // negative or positive, is translated into the reply's error number.
    return result == 0 ? 0 : RBAC_mapError(result);
}

// Whether the caller may change roles; logs a refusal.
int changeRight(channel_t *chan, const char *fname, const char *what) {
    // Every change in this file needs the cluster-administrator role; the checkAccess code,
    // nonzero when refused, becomes the reply status as it is.
    int code = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr);
    if (code)
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to %s", fname,
                   chan ? chan->peerText : "", what);
    return code;
}

// Owns one decoded record and runs its release function when the handler returns, on error paths
// as well as on success. A record left half filled by a failed decode is released too. Copying is
// deleted so the release runs once.
template <class T>
struct Freed {
    T record{};
    void (*release)(T *);
    explicit Freed(void (*r)(T *)) : release(r) {}
    ~Freed() { release(&record); }
    Freed(const Freed &) = delete;
    Freed &operator=(const Freed &) = delete;
};

// Each release runs the record's own XDR coder through xdr_freeRecord, so what the decoder
// allocated inside the record is freed by the routine that built it.
void freeReq(zor_rbacreq_t *req) {
    xdr_freeRecord(xdr_zor_rbacreq, req, nullptr);
}
void freeRole(zor_rbac_role_t *role) {
    xdr_freeRecord(xdr_zor_rbac_role, role, nullptr);
}
void freeUsers(zor_userlist_t *list) {
    xdr_freeRecord(xdr_zor_userlist_t, list, nullptr);
}

// Adapts zor_xdr_int to the three-argument coder shape that Replier::body takes; a plain int needs
// no header.
bool_t codeInt(XDR *xdrs, int *value, zor_msghdr *) {
    return zor_xdr_int(xdrs, value);
}

// The texts that differ between query handlers; replyOpcode is the request's opcode plus one, and
// encodeFailure is a format whose one %s receives fname.
struct QueryTexts {
    const char *fname;
    int replyOpcode;
    const char *request;  // its name in the protocol-error line
    const char *encodeFailure;
};

// A query: decode the request, let the plug-in fill the reply, pass it on.
template <class Reply, class Call>
int query(channel_t *chan, XDR *xdrs, zor_msghdr *header, const QueryTexts &t, Call call,
          bool_t (*coder)(XDR *, Reply *, zor_msghdr *)) {
    // Built first so every return, including a decode failure, answers with the request's sequence
    // number and reply opcode.
    Replier reply(chan, header, t.replyOpcode, t.fname);
    Freed<zor_rbacreq_t> req(freeReq);
    // A request that does not decode is answered with ZORE_XDR, and the plug-in is never called.
    if (!xdr_zor_rbacreq(xdrs, &req.record, header)) {
        zor_syslog(LOG_ERR, "%s: protocol error for %s", t.fname, t.request);
        return reply.status(ZORE_XDR);
    }
    // Holds the reply the plug-in fills and frees it through the reply's coder when query returns,
    // so a reply partly filled before a plug-in error is released as well.
    struct Out {
        Reply record{};
        bool_t (*coder)(XDR *, Reply *, zor_msghdr *);
        ~Out() { xdr_freeRecord(coder, &record, nullptr); }
    } out{{}, coder};
    // On a plug-in error only a status header goes back and the filled reply is never encoded; on
    // success the body is encoded with the coder that later frees it.
    if (int code = mapped(call(&req.record, &out.record))) return reply.status(code);
    return reply.body(&out.record, coder, false, t.encodeFailure);
}

}  // namespace

int zorgetpermissions(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetpermissions()";
    return query<zor_permissioninfo_reply_t>(
        chan, xdrs, header,
        {fname, ZOR_PERMISSION_INFO + 1, "ZOR_PERMISSION_INFO",
         "%s: failed to encode permission information reply"},
        [](zor_rbacreq_t *req, zor_permissioninfo_reply_t *out) {
            return RBAC_getPermissions(req, out);
        },
        xdr_zor_permissioninfo_reply);
}

int zorcheckrbacpermission(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetpermissions()";
    Replier reply(chan, header, ZOR_CHECK_RBAC_PERMISSON + 1, fname);
    Freed<zor_rbacreq_t> req(freeReq);
    char *object = nullptr, *permission = nullptr;
    // The request record, the object and the permission are decoded in that order; the first
    // failure stops the chain and leaves the later strings null.
    bool ok = xdr_zor_rbacreq(xdrs, &req.record, header) && xdr_string2(xdrs, &object) &&
              xdr_string2(xdrs, &permission);
    int code = ZORE_XDR;
    int result = 0;
    if (!ok)
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_CHECK_RBAC_PERMISSON", fname);
    else
        code = mapped(RBAC_checkPermission(&req.record, object, permission, &result));
    // Both strings are freed on every path before the reply; freeing a string left null does
    // nothing.
    free(object);
    free(permission);
    if (code) return reply.status(code);
    // The plug-in's verdict goes back as a single int body, and only when the plug-in call itself
    // returned 0.
    return reply.body(&result, codeInt, false, "%s: failed to encode permission check reply");
}

int zormodifyrbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header, int add) {
    static const char fname[] = "zormodifyrbacrole()";
    // A nonzero add selects the add opcode and RBAC_addRole; zero selects the modify opcode and
    // RBAC_modifyRole.
    int opcode = add ? ZOR_RBACROLE_ADD : ZOR_RBACROLE_MODIFY;
    Replier reply(chan, header, opcode + 1, fname);
    Freed<zor_rbac_role_t> role(freeRole);
    if (!xdr_zor_rbac_role(xdrs, &role.record, header)) {
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_RBACROLE_ADD", fname);
        return reply.status(ZORE_XDR);
    }
    // Rights are checked only after the body decodes, so a malformed request gets ZORE_XDR even
    // from an unprivileged caller; a refused caller gets no audit record.
    if (int code = changeRight(chan, fname, "modify role")) return reply.status(code);
    int code = mapped(add ? RBAC_addRole(&role.record) : RBAC_modifyRole(&role.record));
    // One audit record for each attempt that reached the plug-in, carrying the mapped code whether
    // the call succeeded or failed.
    auditRole(chan, role.record.name, add ? ACTION_CREATED : ACTION_MODIFIED, code,
              std::string("DETAIL: [ROLE_NAME] is <") + orEmpty(role.record.name) +
                  ">, [ROLE_DESC] is <" + orEmpty(role.record.description) + ">");
    return reply.status(code);
}

int zordelrbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zordelrbacrole()";
    Replier reply(chan, header, ZOR_RBACROLE_DEL + 1, fname);
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) {
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_RBACROLE_DEL", fname);
        return reply.status(ZORE_XDR);
    }
    // The plug-in call and its audit record happen only when the access check returned 0; the name
    // is freed after either outcome.
    int code = changeRight(chan, fname, "delete role");
    if (code == 0) {
        code = mapped(RBAC_delRole(name));
        auditRole(chan, name, ACTION_DELETED, code,
                  std::string("DETAIL: [ROLE_NAME] is <") + name + ">");
    }
    free(name);
    return reply.status(code);
}

int zorgetrbacroles(channel_t *chan, XDR *xdrs, zor_msghdr *header, int selector) {
    static const char fname[] = "zorgetrbacroles()";
    // A nonzero selector answers on the USER2 slot, and the same value is handed to RBAC_getRoles.
    int opcode = selector ? ZOR_RBACROLES_USER2 : ZOR_RBACROLES_USER;
    return query<zor_rbacroleinfo_reply_t>(
        chan, xdrs, header,
        {fname, opcode + 1, "ZOR_RBACROLES_USER", "%s: failed to encode role information reply"},
        [selector](zor_rbacreq_t *req, zor_rbacroleinfo_reply_t *out) {
            return RBAC_getRoles(req, selector, out);
        },
        xdr_zor_rbacroleinfo_reply);
}

int zorgetusers4rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetusers4rbacrole()";
    return query<zor_userlist_t>(
        chan, xdrs, header,
        {fname, ZOR_USERS_RBACROLE + 1, "ZOR_USERS_RBACROLE",
         "%s: failed to encode user information reply"},
        [](zor_rbacreq_t *req, zor_userlist_t *out) { return RBAC_getUsers4Role(req, out); },
        xdr_zor_userlist_t);
}

namespace {

// Requests 146 and 148: the same checks, another slot and other texts.
int assignment(channel_t *chan, XDR *xdrs, zor_msghdr *header, bool assign) {
    const char *fname = assign ? "zorassignusers2rbacrole()" : "zorunassignusers4rbacrole()";
    int opcode = assign ? ZOR_ASSIGN_RBAC_ROLE_FOR_USER : ZOR_UNASSIGN_RBAC_ROLE_FOR_USER;
    Replier reply(chan, header, opcode + 1, fname);
    Freed<zor_rbacreq_t> req(freeReq);
    Freed<zor_userlist_t> users(freeUsers);
    int option = 0;
    // The role request, the user list and the option int are decoded in that order; any failure
    // ends the request with ZORE_XDR before the rights check.
    if (!xdr_zor_rbacreq(xdrs, &req.record, header) ||
        !xdr_zor_userlist_t(xdrs, &users.record, header) || !zor_xdr_int(xdrs, &option)) {
        zor_syslog(LOG_ERR,
                   assign ? "%s: protocol error for ZOR_ASSIGN_RBAC_ROLE_FOR_USER"
                          : "%s: protocol error for ZOR_UNASSIGN_RBAC_ROLE_FOR_USER",
                   fname);
        return reply.status(ZORE_XDR);
    }
    if (int code = changeRight(chan, fname, assign ? "assign role" : "unassign role"))
        return reply.status(code);
    int code = mapped(assign ? RBAC_assignUsers2Role(&req.record, &users.record, option)
                             : RBAC_unassignUsers4Role(&req.record, &users.record, option));
    int action = assign ? ACTION_ASSIGNED : ACTION_UNASSIGNED;
    // A failure writes one audit record with no detail; success writes one record per listed user,
    // so three names give three records, each with code 0.
    if (code) {
        auditRole(chan, req.record.name, action, code, "");
    } else {
        for (int i = 0; i < users.record.count; i++)
            auditRole(chan, req.record.name, action, 0,
                      std::string("DETAIL: [ROLE_NAME] is <") + orEmpty(req.record.name) +
                          ">, [USER_NAME] is <" + orEmpty(users.record.names[i]) + ">");
    }
    return reply.status(code);
}

}  // namespace

int zorassignusers2rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    return assignment(chan, xdrs, header, true);
}

int zorunassignusers4rbacrole(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    return assignment(chan, xdrs, header, false);
}
