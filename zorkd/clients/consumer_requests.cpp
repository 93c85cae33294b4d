// The consumer requests: the hierarchy and resource-plan queries, and adding,
// modifying and deleting consumers, each change written back to
// ConsumerTrees.xml and to the audit log.
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_release.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_save.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/sched.h"

namespace {

// Audit action numbers passed to auditConsumer for a finished add, modify and delete.
enum { ADD_DONE = 17, MODIFY_DONE = 19, DELETE_DONE = 21 };  // the failure is the next action
// Longest consumer path text pathFits accepts, in bytes.
constexpr size_t kMaxPath = 1024;
// Most '/' characters pathFits accepts in one path, which is the path's depth: "/a/b" has depth 2.
constexpr int kMaxDepth = 256;
// Audit detail is cut to this many bytes by auditRequest.
constexpr size_t kMaxDetail = 255;

// Carries one string so replyText can encode its reply with codeText. It points into a caller's
// buffer and owns nothing.
struct Text {
    char *text = nullptr;
};

// Encodes the single string. The header argument is there only to fit the encoder signature that
// reply.body expects.
bool_t codeText(XDR *xdrs, Text *t, zor_msghdr *) {
    return xdr_string2(xdrs, &t->text);
}

// Answers a query with one text, or a header-only reply with the failure.
int replyText(channel_t *chan, zor_msghdr *header, int opcode, const char *fname, int status,
              std::string &text) {
    // The reply is built first so that every exit below answers with the given reply opcode.
    Replier reply(chan, header, opcode, fname);
    // On failure the reply is header-only and `text` is never encoded.
    if (status) return reply.status(status);
    // The body points into `text`, which the caller keeps alive until reply.body returns.
    Text body{text.data()};
    return reply.body(&body, codeText, false, "%s: failed to encode consumer tree reply");
}

// Joins the names with commas and writes a null entry as empty. {"a", null, "b"} gives "a,,b", and
// a count of 0 gives "".
std::string joined(int count, char **names) {
    std::string out;
    for (int i = 0; i < count; i++) {
        if (i) out += ",";
        out += names[i] ? names[i] : "";
    }
    return out;
}

// Gives a set's keys as one comma-joined text, sorted so that the same set always gives the same
// text whatever the hash order. A null set gives "".
std::string joinedSet(hashtab_t *set) {
    std::vector<std::string> names;
    if (set) {
        hashwalk_t walk;
        hashwalkinit(set, &walk);
        char key[1024];
        while (hashwalkkey(&walk, key, sizeof key)) names.emplace_back(key);
        hashwalkend(&walk);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    // The first name gets no leading comma: keys {b, a} give "a,b".
    for (const std::string &n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// Every consumer audit record is a CONFIG record on a consumer object, with its detail cut to
// kMaxDetail bytes.
void auditConsumer(channel_t *chan, const std::string &name, int action, int code,
                   const std::string &detail) {
    auditRequest(chan, AUDIT_TYPE_CONFIG, AUDIT_OBJ_CONSUMER, name.c_str(), action, code, detail,
                 kMaxDetail);
}

// A path the trees can hold: not too long, not too deep.
bool pathFits(const std::string &path) {
    // Counting slashes gives the depth. "/a/b" is 4 bytes with 2 slashes, so it fits.
    return path.size() <= kMaxPath && std::count(path.begin(), path.end(), '/') <= kMaxDepth;
}

// Rights on a consumer: a cluster administrator, or an administrator of
// exactly that consumer. 0, or the consumer check's code.
int consumerRights(channel_t *chan, const char *path) {
    // The cluster check is asked with no consumer. Only when it fails is the consumer role
    // checked, and that check's code is returned.
    if (checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr) == 0) return 0;
    return checkAccess(chan, ROLE_CONSUMER_ADMIN, path);
}

// The execution user is the OS account containers run as, root included: only
// a cluster administrator sets or changes it. 44 when another caller's request
// would give `path` (null: a consumer being added) another execution user than
// it has now; an empty one and none are the same.
int execUserRights(channel_t *chan, const char *fname, const char *path, const char *execUser) {
    // When adding, `path` is null, so there is no node and the current execution user counts as
    // empty. An add that names no execution user therefore needs no cluster rights.
    ConsumerNode *node = path && forest.ctree ? nodelookup(forest.ctree, path) : nullptr;
    ConsumerProperties *p = node ? nodeprops(node) : nullptr;
    // orEmpty makes null and "" compare equal, so an unchanged or absent execution user needs no
    // further check.
    if (strcmp(orEmpty(p ? p->execUser : nullptr), orEmpty(execUser)) == 0) return 0;
    if (checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr) == 0) return 0;
    zor_syslog(LOG_WARNING,
               "%s: client %s is not cluster administrator and may not set the execution user "
               "<%s> of consumer %s",
               fname, chan->peerText, orEmpty(execUser), path ? path : "being added");
    return ZORE_NO_PRIVILEGE;
}

// 93 when simplified workload execution wants another execution user.
int simplifiedCheck(const char *fname, const char *consumer, const char *execUser) {
    // With no daemon record, or with simplified execution off, any execution user passes.
    if (!zkd || !zkd->simplifiedWem) return 0;
    const char *admin = orEmpty(zkd->clusterAdminAccount);
    zor_syslog(LOG_DEBUG, "%s: Consumer(%s) will be added into TAV. execution user = %s", fname,
               consumer, orEmpty(execUser));
    // An absent or empty execution user passes, and so does the cluster administrator account
    // itself. With that account "x", "x" returns 0 and "y" returns 93.
    if (execUser && *execUser && strcmp(execUser, admin) != 0) {
        zor_syslog(LOG_ERR,
                   "%s: The execution user OS account %s should be the same as the cluster "
                   "administrator OS account %s.",
                   fname, execUser, admin);
        return ZORE_EXEC_USER_SIMPLIFIED;
    }
    return 0;
}

// The file follows every change the trees took, also one answered with 126
// (its values are kept, only not in force): the writer's failure wins.
int writeBack(int status) {
    // Failures other than 126 come back unchanged and the file is not rewritten.
    if (status != ZORE_OK && status != ZORE_SLOTS_ALERT_DISABLED) return status;
    // A nonzero writer result replaces the status. A zero result keeps the status, which is 0 or
    // 126.
    int rc = updConsumerConfFile(consumerConfPath().c_str());
    return rc ? rc : status;
}

// Builds the modify audit detail by comparing the consumer's current properties with the requested
// ones. It must run before setConsumer, while the tree still holds the old values.
std::string modifyDetail(const char *path, const zor_consumer_prop_t *prop) {
    ConsumerNode *h = forest.ctree ? nodelookup(forest.ctree, path) : nullptr;
    ConsumerProperties *p = h ? nodeprops(h) : nullptr;
    const std::string admins = p ? joinedSet(p->admins) : "";
    const std::string users = p ? joinedSet(p->users) : "";
    const std::string exec = p ? orEmpty(p->execUser) : "";
    std::string trees;
    // The resource groups now holding the path are the trees in forest.pcb that contain it, named
    // in list order.
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        if (nodelookup(t, path)) {
            if (!trees.empty()) trees += ',';
            trees += t->name;
        }
    const std::string wantAdmins = joined(prop->adminCount, prop->admins);
    const std::string wantUsers = joined(prop->userCount, prop->users);
    const std::string wantGroups = joined(prop->groupCount, prop->groups);
    std::string d = "DETAIL:";
    // A zero count leaves the list as it is, so the current administrators are reported without a
    // change.
    if (prop->adminCount > 0 && wantAdmins != admins)
        d += " [ADMINISTRATORS] change from <" + admins + "> to <" + wantAdmins + ">;";
    else
        d += " [ADMINISTRATORS] are <" + admins + ">;";
    if (prop->userCount > 0 && wantUsers != users)
        d += " [USERS] change from <" + users + "> to <" + wantUsers + ">;";
    else
        d += " [USERS] are <" + users + ">;";
    // The execution user is always compared. A null request against a stored "u" reads "change
    // from <u> to <>".
    if (orEmpty(prop->execUser) != exec)
        d += " [OS ACCOUNT] change from <" + exec + "> to <" + orEmpty(prop->execUser) + ">;";
    else
        d += " [OS ACCOUNT] is <" + exec + ">;";
    // The requested group names are compared in request order with the tree names in list order,
    // so a different order reads as a change.
    if (wantGroups != trees)
        d += " [RESOURCE GROUPS] change from <" + trees + "> to <" + wantGroups + ">";
    else
        d += " [RESOURCE GROUPS] are <" + trees + ">";
    return d;
}

// The body of an add or modify: a path and the consumer's properties, plain
// or extended by the opcode; freed with the request.
struct ConsumerRequest {
    // Set by decode from the opcode so that the destructor frees with the variant that filled
    // `prop`.
    bool ext = false;
    std::string path;
    zor_consumer_prop_t prop{};

    // This also runs after a failed decode. `prop` starts zeroed, so only what was decoded gets
    // freed.
    ~ConsumerRequest() { ext ? zor_free_consumer_prop_ext(&prop) : zor_free_consumer_prop(&prop); }
    // False (logged by `fname`) when the body does not decode.
    bool decode(XDR *xdrs, zor_msghdr *header, int extOpcode, const char *fname) {
        // `ext` is set before anything is decoded, so the destructor matches the decoder on every
        // exit.
        ext = header->opcode == extOpcode;
        char *text = nullptr;
        if (!xdr_string2(xdrs, &text)) {
            zor_syslog(LOG_ERR, "%s: xdr_string2() failed", fname);
            return false;
        }
        // The decoded text is copied into `path` and the XDR buffer is freed at once.
        path = text;
        free(text);
        if (ext ? xdr_zor_consumer_prop_ext(xdrs, &prop, header)
                : xdr_zor_consumer_prop(xdrs, &prop, header))
            return true;
        zor_syslog(
            LOG_ERR,
            ext ? "%s: xdr_zor_consumer_prop_ext() failed" : "%s: xdr_zor_consumer_prop() failed",
            fname);
        return false;
    }
};

// The hook returns the live administrator table each time it is called.
hashtab_t *clusterAdminSet() {
    return userControl.clusAdmins;
}

}  // namespace

// Fills the consumer hooks, then registers the rows. The plain and extended add and set opcodes
// share one handler, which tells them apart by header->opcode.
void consumerHandlers() {
    consumerHooks.clusterAdmins = clusterAdminSet;
    consumerHooks.normUserName = normUserName;
    consumerHooks.checkUser = checkUser;
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_GET_CONSUMER_TREE, zorgetconsumertree},
        {ZOR_GET_RESOURCE_PLAN, zorgetresplan},
        {ZOR_CONSUMER_ADD, zoraddconsumer, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CONSUMER_ADD_EXT, zoraddconsumer},
        {ZOR_CONSUMER_SET, zorsetconsumer, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CONSUMER_SET_EXT, zorsetconsumer},
        {ZOR_CONSUMER_DEL, zordelconsumer, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
}

int zorgetconsumertree(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetconsumertree";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    std::string text;
    int flags = 0;
    int status = ZORE_OK;
    // A body that does not decode gives ZORE_XDR and an empty text.
    if (!xdr_zor_consumertreereq(xdrs, &flags, header)) {
        status = ZORE_XDR;
    } else if (zkd && zkd->secPlugin) {
        const char *user = channelUser(chan);
        // With a security plug-in the tree is built for the logged-on user, and a channel without
        // a completed logon is refused.
        status = user ? getHierarchyTree(user, flags, &text) : ZORE_NOT_LOGGED_ON;
    } else {
        status = getHierarchyTree(nullptr, flags, &text);  // everyone is "Admin"
    }
    return replyText(chan, header, ZOR_GET_CONSUMER_TREE_REPLY, fname, status, text);
}

int zorgetresplan(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetresplan";
    std::string text;
    char *name = nullptr;
    // The plan name is decoded only to be freed, because getPolicyTrees returns every tree.
    int status = xdr_zor_resplanreq(xdrs, &name, header) ? getPolicyTrees(&text) : ZORE_XDR;
    free(name);
    return replyText(chan, header, ZOR_GET_RESOURCE_PLAN_REPLY, fname, status, text);
}

int zoraddconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zoraddconsumer";
    const bool ext = header->opcode == ZOR_CONSUMER_ADD_EXT;
    // The extended request answers with the opcode right after its own.
    Replier reply(chan, header, ext ? ZOR_CONSUMER_ADD_EXT + 1 : ZOR_CONSUMER_ADD_ACK, fname);
    ConsumerRequest req;
    if (!req.decode(xdrs, header, ZOR_CONSUMER_ADD_EXT, fname)) return reply.status(ZORE_XDR);
    // A one-character parent path stands for the root.
    const std::string parent = req.path.size() == 1 ? "" : req.path;
    zor_consumer_prop_t &prop = req.prop;
    const std::string name = parent + "/" + orEmpty(prop.name);
    int status = ZORE_OK;
    std::string detail;
    // Requests that fail validation are refused before any rights check and are audited with an
    // empty detail.
    if (consumerPropCheck(&prop) || !pathFits(name) || !xmlCanCarry(parent.c_str())) {
        status = ZORE_BAD_ARG;
    } else if (strcmp(prop.name, "LOST_AND_FOUND") == 0) {
        zor_syslog(LOG_DEBUG, "%s: cannot create LOST_AND_FOUND consumer", fname);
        status = ZORE_LOST_AND_FOUND_NAME;
    } else {
        detail = "DETAIL: [ADMINISTRATORS] are <" + joined(prop.adminCount, prop.admins) +
                 ">, [USERS] are <" + joined(prop.userCount, prop.users) + ">, [OS ACCOUNT] is <" +
                 orEmpty(prop.execUser) + ">; [RESOURCE GROUPS] are <" +
                 joined(prop.groupCount, prop.groups) + ">";
        // Rights are checked on the parent. An unknown parent is reported as a missing parent
        // rather than a missing consumer.
        if ((status = consumerRights(chan, parent.c_str()))) {
            zor_syslog(LOG_DEBUG, "%s: client %s does not have right to add consumer", fname,
                       chan->peerText);
            if (status == ZORE_NO_CONSUMER) status = ZORE_NO_PARENT_CONSUMER;
        } else if (!(status = execUserRights(chan, fname, nullptr, prop.execUser)) &&
                   !(status = simplifiedCheck(fname, prop.name, prop.execUser))) {
            status = newConsumer(parent.c_str(), &prop);
            if (status)
                zor_syslog(LOG_DEBUG, "%s: failed to create new consumer %s", fname, prop.name);
            // A failed add goes through writeBack too, which only rewrites the file for 0 or 126.
            status = writeBack(status);
        }
    }
    // Every outcome after a successful decode is audited. A body that does not decode was answered
    // above without an audit.
    auditConsumer(chan, name, ADD_DONE, status, detail);
    return reply.status(status);
}

int zorsetconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetconsumer";
    const bool ext = header->opcode == ZOR_CONSUMER_SET_EXT;
    Replier reply(chan, header, ext ? ZOR_CONSUMER_SET_EXT + 1 : ZOR_CONSUMER_SET_ACK, fname);
    ConsumerRequest req;
    if (!req.decode(xdrs, header, ZOR_CONSUMER_SET_EXT, fname)) return reply.status(ZORE_XDR);
    const std::string &path = req.path;
    zor_consumer_prop_t &prop = req.prop;
    // The path's last component must be the consumer the properties name.
    const size_t slash = path.rfind('/');
    int status = ZORE_OK;
    std::string detail;
    if (consumerPropCheck(&prop) || slash == std::string::npos || !pathFits(path) ||
        !xmlCanCarry(path.c_str()) || path.compare(slash + 1, std::string::npos, prop.name) != 0) {
        status = ZORE_BAD_ARG;
    } else {
        // The detail is taken before setConsumer, so it records the old values.
        detail = modifyDetail(path.c_str(), &prop);
        // Any rights failure is reported as ZORE_NO_PRIVILEGE, whatever code the check returned.
        if (consumerRights(chan, path.c_str())) {
            zor_syslog(LOG_DEBUG, "%s: client %s does not have right to set consumer", fname,
                       chan->peerText);
            status = ZORE_NO_PRIVILEGE;
        } else if (!(status = execUserRights(chan, fname, path.c_str(), prop.execUser)) &&
                   !(status = simplifiedCheck(fname, prop.name, prop.execUser))) {
            status = setConsumer(path.c_str(), &prop);
            if (status) zor_syslog(LOG_DEBUG, "%s: failed to set consumer %s", fname, path.c_str());
            status = writeBack(status);
        }
    }
    auditConsumer(chan, path, MODIFY_DONE, status, detail);
    return reply.status(status);
}

int zordelconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zordelconsumer";
    Replier reply(chan, header, ZOR_CONSUMER_DEL_ACK, fname);
    char *pathText = nullptr;
    if (!xdr_string2(xdrs, &pathText)) return reply.status(ZORE_XDR);
    const std::string path = pathText;
    free(pathText);
    int status = ZORE_OK;
    // Empty and "/" are refused here, so the root can never reach delConsumer.
    if (path.empty() || path == "/" || !pathFits(path) || !xmlCanCarry(path.c_str())) {
        status = ZORE_BAD_ARG;  // the root is never removed
    } else if ((status = consumerRights(chan, path.c_str()))) {
        zor_syslog(LOG_DEBUG, "%s: client %s does not have right to delete consumer", fname,
                   chan->peerText);
    } else if (!(status = checkForDelConsumer(path.c_str())) && RBAC_status() == 0) {
        if (int rc = RBAC_consumerDeleted(path.c_str())) {
            zor_syslog(LOG_DEBUG,
                       "%s: failed to delete consumer info in authorization database with path %s",
                       fname, path.c_str());
            status = RBAC_mapError(rc);
        }
    }
    // The tree is changed only when every check above returned 0.
    if (status == 0) {
        status = delConsumer(path.c_str());
        if (status) {
            zor_syslog(LOG_DEBUG, "%s: failed to delete consumer with path %s", fname,
                       path.c_str());
        } else {
            // Here the status is 0, so the result is just the writer's result.
            status = writeBack(status);
        }
    }
    // Deletes are audited with no detail.
    auditConsumer(chan, path, DELETE_DONE, status, "");
    return reply.status(status);
}
