// Query and administration calls: each checks its arguments, then runs one
// row of the request table through the common request.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"

namespace {

// The enum order must match the rows of kQueries one for one; a new query needs its enumerator and
// its row added at the same place, before Q_COUNT. A row left out is zero-filled rather than
// rejected, because the array is sized by Q_COUNT.
constexpr int kCore = 0;       // a failed exchange keeps the core's code
constexpr int kNoAnswer = 25;  // "The cluster is not responding"

enum Query {
    Q_UNAME,
    Q_HALT,
    Q_REBOOT,
    Q_TREETEXT,
    Q_ALLOCTEXT,
    Q_STATTEXT,
    Q_CLIENTINFO,
    Q_ADDCONSUMER,
    Q_SETCONSUMER,
    Q_ADDCONSUMEREXT,
    Q_SETCONSUMEREXT,
    Q_DELCONSUMER,
    Q_USERADD,
    Q_USERMODIFY,
    Q_USERDEL,
    Q_USERLIST,
    Q_ROLES4USER,
    Q_USERS4ROLE,
    Q_ADDROLEUSER,
    Q_DELROLEUSER,
    Q_PERMISSIONS,
    Q_PERMISSIONS4ROLE,
    Q_ADDRBACROLE,
    Q_MODIFYRBACROLE,
    Q_DELRBACROLE,
    Q_RBACROLES,
    Q_RBACROLES2,
    Q_USERS4RBACROLE,
    Q_ASSIGNRBAC,
    Q_UNASSIGNRBAC,
    Q_CONSUMERHOSTS,
    Q_CONSUMERALLOC,
    Q_HOSTGROUPINFO,
    Q_ADDHOSTGROUP,
    Q_SETHOSTGROUP,
    Q_DELHOSTGROUP,
    Q_SETMASTERLIST,
    Q_DEBUG,
    Q_POLICYTW,
    Q_SETRESPLAN,
    Q_GETRESPLAN,
    Q_AVAILRES,
    Q_SETPOLICYPARAMS,
    Q_GETCONF,
    Q_ACTIVATEHOST,
    Q_COUNT
};

// Indexed by Query: request opcode, reply opcode, exchange failure.
constexpr ZorRequestKind kQueries[Q_COUNT] = {
    {ZOR_UNAME, ZOR_UNAME_REPLY, kCore},
    {ZOR_HALT, ZOR_HALT_ACK, kCore},
    {ZOR_REBOOT, ZOR_REBOOT_ACK, kCore},
    {ZOR_CONSUMER_TREE, ZOR_CONSUMER_TREE_REPLY, kCore},
    {ZOR_ALLOC_STATUS, ZOR_ALLOC_STATUS_REPLY, kCore},
    {ZOR_MEM_STATUS, ZOR_MEM_STATUS_REPLY, kCore},
    {ZOR_CLIENT_INFO, ZOR_CLIENT_INFO_REPLY, kCore},
    {ZOR_CONSUMER_ADD, ZOR_CONSUMER_ADD_ACK, kNoAnswer},
    {ZOR_CONSUMER_SET, ZOR_CONSUMER_SET_ACK, kNoAnswer},
    {ZOR_CONSUMER_ADD_EXT, ZOR_CONSUMER_ADD_EXT + 1, kNoAnswer},
    {ZOR_CONSUMER_SET_EXT, ZOR_CONSUMER_SET_EXT + 1, kNoAnswer},
    {ZOR_CONSUMER_DEL, ZOR_CONSUMER_DEL_ACK, kNoAnswer},
    {ZOR_USER_ADD_REQ, ZOR_USER_ADD_REPLY, kCore},
    {ZOR_USER_MODIFY_REQ, ZOR_USER_MODIFY_REPLY, kCore},
    {ZOR_USER_DEL_REQ, ZOR_USER_DEL_REPLY, kCore},
    {ZOR_USER_INFO_REQ, ZOR_USER_INFO_REPLY, kNoAnswer},
    {ZOR_ROLES_USER_REQ, ZOR_ROLES_USER_REPLY, kNoAnswer},
    {ZOR_USERS_ROLE_REQ, ZOR_USERS_ROLE_REPLY, kNoAnswer},
    {ZOR_ADD_ROLEUSER_REQ, ZOR_ADD_ROLEUSER_ACK, kNoAnswer},
    {ZOR_DEL_ROLEUSER_REQ, ZOR_DEL_ROLEUSER_ACK, kNoAnswer},
    {ZOR_PERMISSION_INFO, ZOR_PERMISSION_INFO + 1, kNoAnswer},
    {ZOR_CHECK_RBAC_PERMISSON, ZOR_CHECK_RBAC_PERMISSON + 1, kNoAnswer},
    {ZOR_RBACROLE_ADD, ZOR_RBACROLE_ADD + 1, kNoAnswer},
    {ZOR_RBACROLE_MODIFY, ZOR_RBACROLE_MODIFY + 1, kNoAnswer},
    {ZOR_RBACROLE_DEL, ZOR_RBACROLE_DEL + 1, kNoAnswer},
    {ZOR_RBACROLES_USER, ZOR_RBACROLES_USER + 1, kNoAnswer},
    {ZOR_RBACROLES_USER2, ZOR_RBACROLES_USER2 + 1, kNoAnswer},
    {ZOR_USERS_RBACROLE, ZOR_USERS_RBACROLE + 1, kNoAnswer},
    {ZOR_ASSIGN_RBAC_ROLE_FOR_USER, ZOR_ASSIGN_RBAC_ROLE_FOR_USER + 1, kNoAnswer},
    {ZOR_UNASSIGN_RBAC_ROLE_FOR_USER, ZOR_UNASSIGN_RBAC_ROLE_FOR_USER + 1, kNoAnswer},
    {ZOR_CONSUMERHOSTS_INFO, ZOR_CONSUMERHOSTS_INFO_REPLY, kCore},
    {ZOR_CONSUMERALLOC_INFO, ZOR_CONSUMERALLOC_INFO_REPLY, kCore},
    {ZOR_HOSTGROUP_INFO, ZOR_HOSTGROUP_INFO_REPLY, kCore},
    {ZOR_ADD_HOSTGROUP, ZOR_ADD_HOSTGROUP_ACK, kNoAnswer},
    {ZOR_SET_HOSTGROUP, ZOR_SET_HOSTGROUP_ACK, kNoAnswer},
    {ZOR_DEL_HOSTGROUP, ZOR_DEL_HOSTGROUP_ACK, kNoAnswer},
    {ZOR_SET_MASTER_LIST, ZOR_SET_MASTER_LIST_ACK, kNoAnswer},
    {ZOR_DEBUG, ZOR_DEBUG_ACK, kCore},
    {ZOR_GET_TW, ZOR_GET_TW_REPLY, kNoAnswer},
    {ZOR_SET_RESOURCE_PLAN, ZOR_SET_RESOURCE_PLAN_ACK, kNoAnswer},
    {ZOR_GET_RESOURCE_PLAN, ZOR_GET_RESOURCE_PLAN_REPLY, kNoAnswer},
    {ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY, kNoAnswer},
    {ZOR_SET_POLICY_PARAM, ZOR_SET_POLICY_PARAM_ACK, kNoAnswer},
    {ZOR_GET_CONF, ZOR_GET_CONF, kNoAnswer},  // answered by its own opcode
    {ZOR_ACTIVATE_HOST, ZOR_ACTIVATE_HOST_ACK, kCore},
};

// This is the common failure for argument checks. It sets ZORE_BAD_ARG and returns -1, the same
// result a failed request gives, so callers can simply write `return bad();`.
int bad() {
    zor_errno = ZORE_BAD_ARG;
    return -1;
}

// True for a null pointer as well as for a text whose first byte is NUL, so one test rejects both
// a missing and a blank name.
bool empty(const char *s) {
    return !s || !*s;
}

// Runs row `q` with `body` of at most `size` bytes, decoding the reply with `decode`.
int query(zorConn *conn, Query q, int size, const ZorCoderFn &body,
          const ZorCoderFn &decode = nullptr) {
    // `size` is the body byte count that callers add up from the xdrlen helpers, and it must match
    // what `body` writes. Calls whose reply carries nothing they read leave `decode` null.
    return zor_request(conn, kQueries[q], size, body, decode);
}

// Texts in order; a null text goes as an empty one.
struct Texts {
    // The texts are held as char * only because xdr_string2 takes a char **.
    std::vector<char *> texts;
    // This is the sum of xdrlen_string over every text, in the order given. query sends it as the
    // body size.
    int size = 0;
    explicit Texts(std::initializer_list<const char *> list) {
        for (const char *t : list) {
            texts.push_back(const_cast<char *>(t));
            size += xdrlen_string(t);
        }
    }
    // Encodes the texts in list order and stops at the first one that fails.
    bool_t code(XDR *xdrs) {
        for (char *&t : texts)
            if (!xdr_string2(xdrs, &t)) return FALSE;
        return TRUE;
    }
};

// The Texts object lives on this frame, and the body lambda captures it by reference. This holds
// only because query runs the whole exchange before it returns.
int textQuery(zorConn *conn, Query q, std::initializer_list<const char *> list,
              const ZorCoderFn &decode = nullptr) {
    Texts t(list);
    return query(
        conn, q, t.size, [&](XDR *x, zor_msghdr *) { return t.code(x); }, decode);
}

// Captures the coder and the record pointer by value, so the record must outlive the query it is
// passed to.
template <class T>
ZorCoderFn with(zor_coder_t<T> coder, T *record) {
    return [coder, record](XDR *x, zor_msghdr *h) { return coder(x, record, h); };
}

// A body dump the kernel answers with: the body as it came, always ending
// in a NUL; null for a failed exchange or an empty body.
char *textDump(zorConn *conn, Query q) {
    zor_msghdr reply;
    char *body = nullptr;
    // There is no request body: size 0 and a null coder. n is the length of the reply body.
    int n = zor_exchange(conn, kQueries[q], 0, nullptr, &reply, &body);
    // A failed exchange and an empty body both return null, and whatever the exchange left in body
    // is freed first.
    if (n <= 0) {
        free(body);
        return nullptr;
    }
    // The buffer grows only when the last byte is not already NUL. A 5-byte body ending in 'x' is
    // reallocated to 6 bytes with body[5] set to NUL; a body that already ends in NUL is returned
    // as it came.
    if (body[n - 1] != '\0') {
        auto *longer = static_cast<char *>(realloc(body, static_cast<size_t>(n) + 1));
        // When realloc fails the old block still belongs to this code, so it is freed before null
        // is returned.
        if (!longer) {
            free(body);
            zor_errno = ZORE_NO_MEM;
            return nullptr;
        }
        body = longer;
        body[n] = '\0';
    }
    return body;
}

// The consumer checks of the add and set calls.
bool consumerArgsOk(const zor_consumer_prop_t *prop, const char *path, bool set) {
    // The path must start with '/' and the properties must carry a name. A path such as "a/b", or
    // a prop whose name is "", is rejected.
    if (!prop || !path || path[0] != '/' || empty(prop->name)) return false;
    // Only a set refuses the root "/"; adding a consumer directly under "/" passes.
    if (set && strcmp(path, "/") == 0) return false;
    // A positive count needs its array, and each admin and user listed in it must be non-empty.
    if ((prop->adminCount > 0 && !prop->admins) || (prop->userCount > 0 && !prop->users))
        return false;
    for (int i = 0; i < prop->adminCount; i++)
        if (empty(prop->admins[i])) return false;
    for (int i = 0; i < prop->userCount; i++)
        if (empty(prop->users[i])) return false;
    // A null execUser is accepted, but an empty one is not.
    if (prop->execUser && !*prop->execUser) return false;
    if (set) {
        // For a set, the last path component must equal prop->name. For "/a/b", name "b" passes
        // and name "c" fails. strrchr always finds a '/' here, because path[0] was checked.
        const char *last = strrchr(path, '/') + 1;
        if (strcmp(last, prop->name) != 0) return false;
    }
    return true;
}

int consumerCall(zorConn *conn, Query q, zor_consumer_prop_t *prop, const char *path, bool set,
                 bool ext) {
    // conn is checked here because consumerArgsOk does not see it.
    if (!conn || !consumerArgsOk(prop, path, set)) return bad();
    char *p = const_cast<char *>(path);
    // The ext flag chooses the extended property coder for both the size and the encoding, so the
    // two always agree.
    int size = xdrlen_string(p) +
               (ext ? xdrlen_zor_consumer_prop_ext(prop) : xdrlen_zor_consumer_prop(prop));
    // The body is the path text followed by the consumer properties.
    return query(conn, q, size, [&](XDR *x, zor_msghdr *h) {
        return xdr_string2(x, &p) &&
               (ext ? xdr_zor_consumer_prop_ext(x, prop, h) : xdr_zor_consumer_prop(x, prop, h));
    });
}

// A list of `count` then that many sections of `coder`; a count of 0 gives a
// null array. On failure nothing is left and *count is -1.
template <class T>
bool_t decodeSections(XDR *xdrs, zor_msghdr *h, zor_coder_t<T> coder, T **array, int *count) {
    *array = nullptr;
    // The count must read, be non-negative and pass zor_xdr_countfits at XDRLEN_SECTION per entry
    // before calloc sizes an array from it.
    int n = 0;
    if (!zor_xdr_int(xdrs, &n) || n < 0 || !zor_xdr_countfits(xdrs, n, XDRLEN_SECTION)) {
        *count = -1;
        return FALSE;
    }
    if (n == 0) {
        *count = 0;
        return TRUE;
    }
    // calloc zeroes every record, so a record that is only partly decoded has null pointers for
    // the free path.
    auto *a = static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
    if (!a) {
        *count = -1;
        zor_errno = ZORE_NO_MEM;
        return FALSE;
    }
    for (int i = 0; i < n; i++) {
        // If a section fails, the records already decoded are freed one by one and then the array.
        // The caller sees *array null, set at the top, and *count -1.
        if (!xdr_zor_section(xdrs, &a[i], h, coder)) {
            for (int j = 0; j < i; j++) xdr_freeRecord(coder, &a[j], h);
            free(a);
            *count = -1;
            return FALSE;
        }
    }
    *array = a;
    *count = n;
    return TRUE;
}

// Decodes a {count, array} list record with `coder` and hands out its array.
template <class L, class T>
int listQuery(zorConn *conn, Query q, int size, const ZorCoderFn &body, zor_coder_t<L> coder,
              T *L::*array, T **out) {
    // The list record is value-initialized so that its count and array start at zero and null.
    // `with` decodes into it in place.
    L list{};
    // On failure *out keeps the value the caller gave it; every caller nulls it first.
    if (query(conn, q, size, body, with(coder, &list)) < 0) return -1;
    *out = list.*array;
    // The decoded array passes to the caller while the record itself stays on the stack. The count
    // is the call's result: three users give 3, with *out holding three entries.
    return list.count;
}

int roleUserCall(zorConn *conn, Query q, int role, const char *roleText, int option,
                 const char *user) {
    // Only the user is required. roleText may be null and is encoded by xdr_zor_role as it is.
    if (!conn || !user) return bad();
    zor_role_t r{role, const_cast<char *>(roleText)};
    char *u = const_cast<char *>(user);
    // The size covers the three parts of the body in order: user text, option int and role.
    int size = xdrlen_string(u) + XDRLEN_INT + xdrlen_zor_role(&r);
    return query(conn, q, size, [&](XDR *x, zor_msghdr *h) {
        return xdr_string2(x, &u) && zor_xdr_int(x, &option) && xdr_zor_role(x, &r, h);
    });
}

int rbacRolesCall(zorConn *conn, Query q, zor_rbacreq_t *req, zor_rbac_role_t **roles) {
    // Both role-listing calls share this request and this reply shape; they differ only in their
    // table row.
    if (!conn || !req || !roles) return bad();
    *roles = nullptr;
    return listQuery(conn, q, xdrlen_zor_rbacreq(req), with(xdr_zor_rbacreq, req),
                     xdr_zor_rbacroleinfo_reply, &zor_rbacroleinfo_reply_t::roles, roles);
}

int assignCall(zorConn *conn, Query q, zor_rbacreq_t *req, zor_userlist_t *users, int option) {
    // The request must name a role, and the user list must be present.
    if (!conn || !req || !req->name || !users) return bad();
    // The body order is the request, the user list, then the option, and this size adds the three
    // in the same order.
    int size = xdrlen_zor_rbacreq(req) + xdrlen_zor_userlist_t(users) + XDRLEN_INT;
    return query(conn, q, size, [&](XDR *x, zor_msghdr *h) {
        return xdr_zor_rbacreq(x, req, h) && xdr_zor_userlist_t(x, users, h) &&
               zor_xdr_int(x, &option);
    });
}

// Adding and changing a host group send the same configuration record; they differ only in the
// table row.
int hostgroupCall(zorConn *conn, Query q, zor_hostgroupconf_t *conf) {
    if (!conn || !conf) return bad();
    return query(conn, q, xdrlen_zor_hostgroupconf(conf), with(xdr_zor_hostgroupconf, conf));
}

// Adding and modifying a role send the same role record through the same coder.
int rbacRoleCall(zorConn *conn, Query q, zor_rbac_role_t *role) {
    if (!conn || !role) return bad();
    return query(conn, q, xdrlen_zor_rbac_role(role), with(xdr_zor_rbac_role, role));
}

// Orders consumer paths component by component; a path that runs out of
// components first sorts first.
int comparePaths(const char *a, const char *b) {
    // Paths are compared component by component, not byte by byte. For "/a-b" and "/a/b", strcmp
    // puts "/a-b" first because '-' sorts below '/'. Here the components "a-b" and "a" agree over
    // one byte, and the shorter "a" wins, so "/a/b" sorts first. Every descendant then follows its
    // parent directly.
    for (;;) {
        size_t la = strcspn(a, "/");
        size_t lb = strcspn(b, "/");
        int c = memcmp(a, b, std::min(la, lb));
        if (c != 0) return c;
        // When the common prefix is equal, the shorter component sorts first.
        if (la != lb) return la < lb ? -1 : 1;
        a += la;
        b += lb;
        // When either path runs out, the one with components left is greater; "/a" sorts before
        // "/a/b". Both ending together means the paths are equal.
        if (!*a || !*b) return *a ? 1 : (*b ? -1 : 0);
        a++;
        b++;
    }
}

// True when p equals path or lies under it. With path "/a", both "/a" and "/a/b" match but "/ab"
// does not, because the byte after the prefix must be NUL or '/'.
bool below(const std::string &path, const char *p) {
    size_t n = path.size();
    return strncmp(p, path.c_str(), n) == 0 && (p[n] == '\0' || p[n] == '/');
}

// One entry per path between each listed path and `requested`, hosts' slots
// summed over every listed path at or below it.
int aggregateConsumerHosts(zor_consumerhosts_list_t &list, const std::string &requested,
                           zor_consumerhost_t **out) {
    zor_consumerhost_t *e = list.entries;
    int n = list.count;
    // After this sort every path below another follows it without a gap. The inner sum can
    // therefore stop at the first entry that is not below cur.
    std::sort(e, e + n, [](const zor_consumerhost_t &x, const zor_consumerhost_t &y) {
        return comparePaths(x.consumer ? x.consumer : "", y.consumer ? y.consumer : "") < 0;
    });
    std::map<std::string, std::map<std::string, int>> sums;
    for (int i = 0; i < n; i++) {
        // Walks from the entry's own path toward the root, one component at a time: "/a/b" becomes
        // "/a", then "", which ends the walk. A null consumer is treated as "" and adds nothing.
        std::string cur = e[i].consumer ? e[i].consumer : "";
        while (!cur.empty()) {
            // Each path is summed only once, by the first entry that reaches it. Its ancestors
            // were reached by that same walk.
            if (sums.count(cur)) break;
            auto &hosts = sums[cur];
            // Adds up slots per host name over this entry and the ones after it that lie at or
            // below cur. A null host name counts under "".
            for (int j = i; j < n && e[j].consumer && below(cur, e[j].consumer); j++)
                for (int k = 0; k < e[j].hostCount; k++)
                    hosts[e[j].hosts[k].host ? e[j].hosts[k].host : ""] += e[j].hosts[k].slots;
            // The walk stops at the requested path, so nothing above it gets an entry. With
            // requested "/a", the entry "/a/b/c" yields "/a/b/c", "/a/b" and "/a". Paths outside
            // "/a" still climb to the top component.
            if (cur == requested) break;
            size_t slash = cur.rfind('/');
            cur.resize(slash == std::string::npos ? 0 : slash);
        }
    }
    *out = nullptr;
    // An empty list returns 0 with *out null, and nothing is allocated.
    if (sums.empty()) return 0;
    auto *result =
        static_cast<zor_consumerhost_t *>(calloc(sums.size(), sizeof(zor_consumerhost_t)));
    if (!result) return -1;
    int i = 0;
    bool ok = true;
    for (auto &[path, hosts] : sums) {
        zor_consumerhost_t &r = result[i++];
        r.consumer = strdup(path.c_str());
        // Allocates hosts.size() + 1 zeroed entries, so one entry past the last host stays zero.
        r.hosts = static_cast<zor_host_t *>(calloc(hosts.size() + 1, sizeof(zor_host_t)));
        // ok collects every allocation failure. The loop still runs to the end, so i counts every
        // entry touched and the cleanup covers them all.
        ok = ok && r.consumer && r.hosts;
        // If the hosts array is missing, hostCount stays 0 and this entry's host loop is skipped.
        if (!r.hosts) continue;
        for (auto &[host, slots] : hosts) {
            zor_host_t &h = r.hosts[r.hostCount++];
            h.slots = slots;
            // The strdup result is stored before it is tested, so a failed copy leaves a null name
            // for the free and sets ok false.
            ok = ok && (h.host = strdup(host.c_str()));
        }
    }
    // On any failure all i entries built so far are released and -1 is returned;
    // zor_getconsumerhosts reports that as ZORE_NO_MEM.
    if (!ok) {
        zor_free_consumerhosts(result, i);
        return -1;
    }
    // std::map orders the paths by plain string comparison, so the result is sorted again into
    // component order before it is handed out.
    std::sort(result, result + i, [](const zor_consumerhost_t &x, const zor_consumerhost_t &y) {
        return comparePaths(x.consumer, y.consumer) < 0;
    });
    *out = result;
    return i;
}

}  // namespace

// ---- Header-only requests ----

zorname_t *zor_uname(zorConn *conn) {
    zor_msghdr reply;
    char *body = nullptr;
    // No request body is sent. A negative n returns null without looking at the body.
    int n = zor_exchange(conn, kQueries[Q_UNAME], 0, nullptr, &reply, &body);
    if (n < 0) return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    // The decoder allocates the name record; a null result means the body did not decode, reported
    // as ZORE_XDR.
    zorname_t *name = xdr_zorname_a(&xdrs, &reply);
    xdr_destroy(&xdrs);
    free(body);
    if (!name) zor_errno = ZORE_XDR;
    return name;
}

// Accepts null. It frees the two texts and then the record made by zor_uname.
void zor_free_zorname(zorname_t *name) {
    if (!name) return;
    free(name->cluster);
    free(name->master);
    free(name);
}

int zor_halt(zorConn *conn) {
    // A header-only request whose acknowledgement carries nothing to decode; zor_reboot below
    // works the same way.
    return query(conn, Q_HALT, 0, nullptr);
}

int zor_reboot(zorConn *conn) {
    return query(conn, Q_REBOOT, 0, nullptr);
}

char *zor_gettreetext(zorConn *conn) {
    // These three calls differ only in their row. Each returns a NUL-terminated copy that the
    // caller frees, or null.
    return textDump(conn, Q_TREETEXT);
}

char *zor_getalloc(zorConn *conn) {
    return textDump(conn, Q_ALLOCTEXT);
}

char *zor_getstat(zorConn *conn) {
    return textDump(conn, Q_STATTEXT);
}

zor_clientstat_t *zor_clientinfo(zorConn *conn, int *count) {
    if (!count) {
        zor_errno = ZORE_BAD_ARG;
        return nullptr;
    }
    *count = 0;
    zor_msghdr reply;
    char *body = nullptr;
    int n = zor_exchange(conn, kQueries[Q_CLIENTINFO], 0, nullptr, &reply, &body);
    if (n < 0) return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    // The decoder reports failure by a negative *count, not by its pointer result.
    zor_clientstat_t *clients = xdr_clients_a(&xdrs, count, &reply);
    xdr_destroy(&xdrs);
    free(body);
    if (*count < 0) {
        *count = 0;
        zor_errno = ZORE_XDR;
        return nullptr;
    }
    // Only success sets ZORE_OK.
    zor_errno = ZORE_OK;
    return clients;
}

// count must be the value zor_clientinfo returned through *count. Each client's three texts are
// freed before the array.
void zor_free_clientinfo(zor_clientstat_t *clients, int count) {
    if (!clients) return;
    for (int i = 0; i < count; i++) {
        free(clients[i].name);
        free(clients[i].description);
        free(clients[i].user);
    }
    free(clients);
}

// ---- Consumers, users and roles ----

int zor_addconsumer(zorConn *conn, zor_consumer_prop_t *prop, const char *path) {
    // Adding and setting differ only in the set flag: a set refuses "/" and needs the last path
    // component to equal the name. The ext forms below differ only in the property coder.
    return consumerCall(conn, Q_ADDCONSUMER, prop, path, false, false);
}

int zor_setconsumer(zorConn *conn, zor_consumer_prop_t *prop, const char *path) {
    return consumerCall(conn, Q_SETCONSUMER, prop, path, true, false);
}

int zor_addconsumerext(zorConn *conn, zor_consumer_prop_t *prop, const char *path) {
    return consumerCall(conn, Q_ADDCONSUMEREXT, prop, path, false, true);
}

int zor_setconsumerext(zorConn *conn, zor_consumer_prop_t *prop, const char *path) {
    return consumerCall(conn, Q_SETCONSUMEREXT, prop, path, true, true);
}

int zor_delconsumer(zorConn *conn, const char *path) {
    // The path must start with '/' and be at least two bytes long, so "/" itself cannot be
    // deleted.
    if (!conn || !path || path[0] != '/' || strlen(path) < 2) return bad();
    return textQuery(conn, Q_DELCONSUMER, {path});
}

int zor_useradd(zorConn *conn, zor_user_t *user) {
    // Adding a user needs both a name and a password; modifying one needs only the name.
    if (!conn || !user || empty(user->name) || empty(user->password)) return bad();
    return query(conn, Q_USERADD, xdrlen_zor_user(user), with(xdr_zor_user, user));
}

int zor_usermodify(zorConn *conn, zor_user_t *user) {
    if (!conn || !user || empty(user->name)) return bad();
    return query(conn, Q_USERMODIFY, xdrlen_zor_user(user), with(xdr_zor_user, user));
}

int zor_userdel(zorConn *conn, const char *name) {
    // Only a null name is refused here; an empty name is sent as it is.
    if (!conn || !name) return bad();
    return textQuery(conn, Q_USERDEL, {name});
}

int zor_userlist(zorConn *conn, zor_user_t **users) {
    if (!conn || !users) return bad();
    *users = nullptr;
    // There is no request body. The reply's user array passes to the caller, and the count is the
    // result.
    return listQuery(conn, Q_USERLIST, 0, nullptr, xdr_zor_userinfo_reply,
                     &zor_userinfo_reply_t::users, users);
}

int zor_getroles4user(zorConn *conn, const char *user, zor_role_t **roles) {
    if (!conn || !user || !roles) return bad();
    *roles = nullptr;
    int count = 0;
    // The reply is a bare section list, decoded straight into *roles. On failure decodeSections
    // has already freed the list and left *roles null.
    if (textQuery(conn, Q_ROLES4USER, {user}, [&](XDR *x, zor_msghdr *h) {
            return decodeSections(x, h, xdr_zor_role, roles, &count);
        }) < 0)
        return -1;
    return count;
}

int zor_getusers4role(zorConn *conn, int role, const char *roleText, char ***names) {
    if (!conn || !names) return bad();
    *names = nullptr;
    // roleText may be null. The role number and text form the whole body.
    zor_role_t r{role, const_cast<char *>(roleText)};
    return listQuery(conn, Q_USERS4ROLE, xdrlen_zor_role(&r), with(xdr_zor_role, &r),
                     xdr_zor_userlist_t, &zor_userlist_t::names, names);
}

int zor_addroleuser(zorConn *conn, int role, const char *roleText, int option, const char *user) {
    return roleUserCall(conn, Q_ADDROLEUSER, role, roleText, option, user);
}

int zor_delroleuser(zorConn *conn, int role, const char *roleText, int option, const char *user) {
    return roleUserCall(conn, Q_DELROLEUSER, role, roleText, option, user);
}

// ---- Authorization roles and permissions ----

int zor_getpermissions(zorConn *conn, zor_rbacreq_t *req, zor_permission_t **perms) {
    if (!conn || !req || !perms) return bad();
    *perms = nullptr;
    return listQuery(conn, Q_PERMISSIONS, xdrlen_zor_rbacreq(req), with(xdr_zor_rbacreq, req),
                     xdr_zor_permissioninfo_reply, &zor_permissioninfo_reply_t::permissions, perms);
}

int zor_getpermissions4role(zorConn *conn, zor_rbacreq_t *req, const char *text1,
                            const char *text2) {
    // The request must name a role, and both texts must be present. The result is the single int
    // of the reply, returned as it came.
    if (!conn || !req || !req->name || !text1 || !text2) return bad();
    Texts t({text1, text2});
    int answer = 0;
    if (query(
            conn, Q_PERMISSIONS4ROLE, xdrlen_zor_rbacreq(req) + t.size,
            [&](XDR *x, zor_msghdr *h) { return xdr_zor_rbacreq(x, req, h) && t.code(x); },
            [&](XDR *x, zor_msghdr *) { return zor_xdr_int(x, &answer); }) < 0)
        return -1;
    return answer;
}

int zor_addrbacrole(zorConn *conn, zor_rbac_role_t *role) {
    return rbacRoleCall(conn, Q_ADDRBACROLE, role);
}

int zor_modifyrbacrole(zorConn *conn, zor_rbac_role_t *role) {
    return rbacRoleCall(conn, Q_MODIFYRBACROLE, role);
}

int zor_delrbacrole(zorConn *conn, const char *name) {
    // Deleting a role sends only its name as text.
    if (!conn || !name) return bad();
    return textQuery(conn, Q_DELRBACROLE, {name});
}

int zor_getrbacroles(zorConn *conn, zor_rbacreq_t *req, zor_rbac_role_t **roles) {
    return rbacRolesCall(conn, Q_RBACROLES, req, roles);
}

int zor_getrbacroles2(zorConn *conn, zor_rbacreq_t *req, zor_rbac_role_t **roles) {
    return rbacRolesCall(conn, Q_RBACROLES2, req, roles);
}

int zor_getusers4rbacrole(zorConn *conn, zor_rbacreq_t *req, char ***names) {
    // The request must name the role whose users are listed.
    if (!conn || !req || !req->name || !names) return bad();
    *names = nullptr;
    return listQuery(conn, Q_USERS4RBACROLE, xdrlen_zor_rbacreq(req), with(xdr_zor_rbacreq, req),
                     xdr_zor_userlist_t, &zor_userlist_t::names, names);
}

int zor_assignusers2rbacrole(zorConn *conn, zor_rbacreq_t *req, zor_userlist_t *users, int option) {
    return assignCall(conn, Q_ASSIGNRBAC, req, users, option);
}

int zor_unassignusers4rbacrole(zorConn *conn, zor_rbacreq_t *req, zor_userlist_t *users,
                               int option) {
    return assignCall(conn, Q_UNASSIGNRBAC, req, users, option);
}

// ---- Consumers' hosts and allocations, resource groups, plans, settings ----

int zor_getconsumerhosts(zorConn *conn, const char *path, zor_consumerhost_t **entries) {
    // path may be null. Texts sends it as an empty text, and aggregation matches it as "".
    if (!conn || !entries) return bad();
    *entries = nullptr;
    zor_consumerhosts_list_t list{};
    if (textQuery(conn, Q_CONSUMERHOSTS, {path}, with(xdr_consumerhosts_list, &list)) < 0)
        return -1;
    // The raw list is freed whatever the aggregation returned, because *entries holds separate
    // copies of every text.
    int n = aggregateConsumerHosts(list, path ? path : "", entries);
    zor_free_consumerhosts(list.entries, list.count);
    if (n < 0) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    zor_errno = ZORE_OK;
    return n;
}

int zor_getconsumeralloc(zorConn *conn, const char *path, zor_allocation_t **allocs) {
    if (!conn || !allocs) return bad();
    *allocs = nullptr;
    // path may be null; it is then sent as an empty text.
    Texts t({path});
    return listQuery(
        conn, Q_CONSUMERALLOC, t.size, [&](XDR *x, zor_msghdr *) { return t.code(x); },
        xdr_zor_allocation_info_reply, &zor_allocation_info_reply_t::allocations, allocs);
}

int zor_gethostgroupinfo(zorConn *conn, const char *names, zor_hostgroupinfo_t **infos) {
    if (!conn || !infos) return bad();
    *infos = nullptr;
    // names may be null; it is then sent as an empty text.
    Texts t({names});
    return listQuery(
        conn, Q_HOSTGROUPINFO, t.size, [&](XDR *x, zor_msghdr *) { return t.code(x); },
        xdr_zor_hostgroupinfo_list, &zor_hostgroupinfo_list_t::infos, infos);
}

int zor_addhostgroup(zorConn *conn, zor_hostgroupconf_t *conf) {
    return hostgroupCall(conn, Q_ADDHOSTGROUP, conf);
}

int zor_sethostgroup(zorConn *conn, zor_hostgroupconf_t *conf) {
    return hostgroupCall(conn, Q_SETHOSTGROUP, conf);
}

int zor_delhostgroup(zorConn *conn, const char *name) {
    if (!conn || !name) return bad();
    return textQuery(conn, Q_DELHOSTGROUP, {name});
}

// hosts is counted up to its first null entry and sent as a user list; a null hosts sends an empty
// list.
int zor_setmasterlist(zorConn *conn, char **hosts) {
    if (!conn) return bad();
    zor_userlist_t list{0, hosts};
    while (hosts && hosts[list.count]) list.count++;
    return query(conn, Q_SETMASTERLIST, xdrlen_zor_userlist_t(&list),
                 with(xdr_zor_userlist_t, &list));
}

int zor_debug(zorConn *conn, zor_debugreq_t *req) {
    if (!conn || !req) return bad();
    // xdr_zor_debugreq takes the address of the req pointer, unlike the other coders here, which
    // take the record itself.
    return query(conn, Q_DEBUG, xdrlen_zor_debugreq(req),
                 [&](XDR *x, zor_msghdr *h) { return xdr_zor_debugreq(x, &req, h); });
}

int zor_getpolicytw(zorConn *conn, const char *name, char **text) {
    if (!conn || !name || !text) return bad();
    *text = nullptr;
    // The reply is a single string, decoded into *text for the caller to free.
    return textQuery(conn, Q_POLICYTW, {name}, with(xdr_zor_string, text));
}

int zor_setresplan(zorConn *conn, char *path, const char *plan) {
    // The path must be absolute.
    if (!conn || !path || !plan || path[0] != '/') return bad();
    size_t n = strlen(path);
    // The caller's path is changed in place: one trailing '/' is cut, so "/a/b/" becomes "/a/b".
    // Then "/" stays at length 1 and "//" is cut to "/", and both fail the length check that
    // follows.
    if (n > 1 && path[n - 1] == '/') path[--n] = '\0';
    if (n < 2) return bad();
    zor_setcsmtree_t req{path, const_cast<char *>(plan)};
    return query(conn, Q_SETRESPLAN, xdrlen_string(path) + xdrlen_string(plan),
                 with(xdr_zor_setcsmtree, &req));
}

int zor_getresplan(zorConn *conn, const char *request, char **text) {
    if (!conn || !text) return bad();
    *text = nullptr;
    // request may be null and is then sent as an empty text. The plan text comes back in *text.
    return textQuery(conn, Q_GETRESPLAN, {request}, with(xdr_zor_csmtree_reply, text));
}

int zor_getavailresourcesforconsumer(zorConn *conn, const char *path, const char *group,
                                     zor_availres_t *out) {
    if (!conn || !out) return bad();
    // The values are decoded into a local and copied to *out only on success, so a failed call
    // leaves *out untouched.
    zor_availres_t got{};
    if (textQuery(conn, Q_AVAILRES, {path, group}, [&](XDR *x, zor_msghdr *) {
            // Reads exactly as many ints as got.values holds, in order.
            for (int &v : got.values)
                if (!zor_xdr_int(x, &v)) return FALSE;
            return TRUE;
        }) < 0)
        return -1;
    *out = got;
    return 0;
}

int zor_setpolicyparams(zorConn *conn, zor_policy_params_t *params) {
    if (!conn || !params) return bad();
    // The size starts with the count int and adds each name and value. If either array is null,
    // only the count is sized.
    int size = XDRLEN_INT;
    for (int i = 0; i < params->count && params->names && params->values; i++)
        size += xdrlen_string(params->names[i]) + xdrlen_string(params->values[i]);
    return query(conn, Q_SETPOLICYPARAMS, size, with(xdr_zor_policy_params, params));
}

int zor_getconf(zorConn *conn, int *count, zor_stringpair_t **pairs) {
    if (!conn || !count || !pairs) return bad();
    *count = 0;
    *pairs = nullptr;
    zor_stringpair_t *got = nullptr;
    int n = 0;
    // The decode writes only into locals, and the outputs are set after the query succeeds. A
    // failure leaves *count at 0 and *pairs null.
    auto decode = [&](XDR *x, zor_msghdr *h) -> bool_t {
        // Each pair must have room for at least two ints before calloc sizes the array from n.
        if (!zor_xdr_int(x, &n) || n < 0 || !zor_xdr_countfits(x, n, 2 * XDRLEN_INT)) return FALSE;
        if (n == 0) return TRUE;
        got = static_cast<zor_stringpair_t *>(calloc(static_cast<size_t>(n), sizeof *got));
        if (!got) return FALSE;
        for (int i = 0; i < n; i++) {
            if (!xdr_zor_stringpair(x, &got[i], h)) {
                // A failed pair frees the pairs already decoded and then the array.
                for (int j = 0; j < i; j++) xdr_freeRecord(xdr_zor_stringpair, &got[j], h);
                free(got);
                got = nullptr;
                return FALSE;
            }
        }
        return TRUE;
    };
    if (query(conn, Q_GETCONF, 0, nullptr, decode) < 0) return -1;
    *count = n;
    *pairs = got;
    return 0;
}

int zor_activatehost(zorConn *conn, zor_activatehostreq_t *req) {
    // The request must name a host.
    if (!conn || !req || !req->host) return bad();
    return query(conn, Q_ACTIVATEHOST, xdrlen_zor_activatehostreq(req),
                 with(xdr_zor_activatehostreq, req));
}
