// The role requests: a user's roles, the users of a role, and granting or
// revoking a role.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

struct RoleList {
    std::vector<zor_role_t> roles;
};

// Writes the count taken from the vector, then each role as a section; the vector is never
// resized, so this coder only sends a list that is already filled.
bool_t codeRoles(XDR *xdrs, RoleList *list, zor_msghdr *header) {
    int count = static_cast<int>(list->roles.size());
    if (!zor_xdr_int(xdrs, &count)) return FALSE;
    for (zor_role_t &r : list->roles)
        if (!xdr_zor_section(xdrs, &r, header, xdr_zor_role)) return FALSE;
    return TRUE;
}

struct NameList {
    std::vector<std::string> names;
};

// Names use the same count-then-items shape; each string is passed through a pointer into its own
// buffer.
bool_t codeNames(XDR *xdrs, NameList *list, zor_msghdr *) {
    int count = static_cast<int>(list->names.size());
    if (!zor_xdr_int(xdrs, &count)) return FALSE;
    for (std::string &n : list->names) {
        char *p = n.data();
        if (!xdr_string2(xdrs, &p)) return FALSE;
    }
    return TRUE;
}

}  // namespace

int zorgetroles4user(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetroles4user";
    Replier reply(chan, header, ZOR_ROLES_USER_REPLY, fname);
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) return reply.status(ZORE_XDR);
    // Any result other than 1 from checkUser is answered as no such user.
    if (checkUser(name) != 1) {
        free(name);
        return reply.status(ZORE_NO_SUCH_USER);
    }
    std::vector<zorRole> roles;
    rolesOfUser(name, roles);
    free(name);
    RoleList list;
    // Each entry points into its zorRole's consumer string, so roles must stay alive until the
    // body is encoded below.
    for (zorRole &r : roles) list.roles.push_back({r.type, r.consumer.data()});
    return reply.body(&list, codeRoles);
}

int zorgetusers4role(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetusers4role";
    Replier reply(chan, header, ZOR_USERS_ROLE_REPLY, fname);
    zor_role_t role{};
    if (!xdr_zor_role(xdrs, &role, header)) return reply.status(ZORE_XDR);
    NameList list;
    // An empty role name is passed as null, the same as an absent one.
    int code = getusers4role(role.type, role.name && *role.name ? role.name : nullptr, list.names);
    free(role.name);
    if (code) return reply.status(code);
    return reply.body(&list, codeNames);
}

int zoradddelroleuser(channel_t *chan, XDR *xdrs, zor_msghdr *header, int opcode) {
    static const char fname[] = "zoradddelroleuser";
    // Any opcode other than the add request is handled as a delete.
    bool add = opcode == ZOR_ADD_ROLEUSER_REQ;
    Replier reply(chan, header, add ? ZOR_ADD_ROLEUSER_ACK : ZOR_DEL_ROLEUSER_ACK, fname);
    char *name = nullptr;
    int flags = 0;
    zor_role_t role{};
    if (!xdr_string2(xdrs, &name) || !zor_xdr_int(xdrs, &flags) ||
        !xdr_zor_role(xdrs, &role, header)) {
        free(name);
        return reply.status(ZORE_XDR);
    }
    int code = 0;
    char *norm = normUserName(name);
    // Only an add checks that the normalized user exists; a delete goes straight to the role
    // change.
    if (add && checkUser(norm) != 1) {
        zor_syslog(LOG_WARNING, "%s: no such user %s, ignoring", fname, name);
        code = ZORE_NO_SUCH_USER;
    } else {
        int changed = 0;
        zorRole r{role.type, role.name ? role.name : ""};
        // When changed is set the hierarchy tree is refreshed even if the call failed. Only rc 0
        // rewrites the consumer file, and a negative rc is answered as success without that
        // rewrite.
        int rc = do_adddellroleuser(chan, name, flags, r, add, &changed);
        if (changed) refreshXmlHierarchyTree();
        if (rc == 0) updConsumerConfFile(consumerConfPath().c_str());
        code = rc > 0 ? rc : 0;
    }
    static const char *const roleNames[] = {"ROLE_NULL", "ROLE_CLUSTER_ADMIN",
                                            "ROLE_CONSUMER_ADMIN", "ROLE_CONSUMER_USER"};
    // Role types 0 to 3 index the name table, and any other type is audited as ROLE_NULL; the
    // consumer shows as "-" for a cluster administrator or an empty name.
    const char *roleName = role.type >= 0 && role.type <= 3 ? roleNames[role.type] : "ROLE_NULL";
    const char *path =
        role.type == ROLE_CLUSTER_ADMIN || !role.name || !*role.name ? "-" : role.name;
    auditUser(chan, name, add ? 10 : 12, code,
              std::string("DETAIL: [CONSUMER_NAME] is <") + path + ">, [ROLE_NAME] is <" +
                  roleName + ">");
    free(norm);
    free(name);
    free(role.name);
    return reply.status(code);
}
