// The three roles and the access check every protected request asks: cluster
// administrators are a set of names from ConsumerTrees.xml, consumer
// administrators and users are sets kept on each node of the hierarchy.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/tree2/consumertrees_xml.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

// Error numbers returned by the checks and role changes below; 0 always means allowed or done.
enum {
    ERR_NO_MEMORY = 2,
    ERR_NO_SUCH_USER = 51,
    ERR_NO_SUCH_CONSUMER = 30,
    ERR_NO_PERMISSION = 44,
    ERR_NOT_LOGGED_ON = 45,
    ERR_ROLE_NOT_GRANTED = 53,
    ERR_DEFAULT_ADMIN = 71,
    ERR_NOT_CLUSTER_ADMIN = 74,
};

// Names longer than this many bytes make normUserName return null, which every caller treats as no
// user at all.
constexpr size_t kMaxUserName = 255;

// The match ignores case, so "admin" and "ADMIN" also count as the default administrator.
bool isAdmin(const char *user) {
    return strcasecmp(user, "Admin") == 0;
}

// With no daemon context or no security plugin, checkAccess and checkSubtreeAdmin return 0 for
// every request.
bool noPlugin() {
    return !zkd || !zkd->secPlugin;
}

// A Name frees the copy that normUserName made with strdup.
struct FreeName {
    void operator()(char *p) const { free(p); }
};
using Name = std::unique_ptr<char, FreeName>;

// The set a consumer role is kept in, or null.
hashtab_t *roleSet(ConsumerNode *node, int type) {
    // A null node or a node without properties gives null. So does any type other than the two
    // consumer roles, and inSet then answers false.
    ConsumerProperties *p = node ? nodeprops(node) : nullptr;
    if (!p) return nullptr;
    if (type == ROLE_CONSUMER_ADMIN) return p->admins;
    if (type == ROLE_CONSUMER_USER) return p->users;
    return nullptr;
}

// A missing set or a null name counts as not a member, not as an error.
bool inSet(hashtab_t *set, const char *name) {
    return set && name && hashlookup(set, name);
}

// The nodes below `node` (not itself), each child chain in sibling order,
// the chain of the most recently seen parent first.
std::vector<ConsumerNode *> below(ConsumerNode *node) {
    // For example, take root R with children A and B, where A has child C and B has child D. The
    // first pass outputs A and B and stacks both. B is popped first and gives D, then A gives C,
    // so the result is A, B, D, C.
    std::vector<ConsumerNode *> out, stack;
    if (node && node->child) stack.push_back(node);
    while (!stack.empty()) {
        ConsumerNode *parent = stack.back();
        stack.pop_back();
        for (ConsumerNode *c = parent->child; c; c = c->right) {
            out.push_back(c);
            if (c->child) stack.push_back(c);
        }
    }
    return out;
}

// The node's path without the hierarchy's root name; "/" for the root.
std::string rolePath(ConsumerNode *node) {
    // For example, "/Top/Dept/Team" skips its leading slash and returns "/Dept/Team". "/Top" has
    // no second slash and gives "/". "Top/Dept" gives "/Dept".
    const char *path = node->path ? node->path : "";
    const char *rest = strchr(path + (*path == '/' ? 1 : 0), '/');
    return rest ? rest : "/";
}

// Adds a name to a set, or removes it; 0, or an error number. `strict`
// refuses a removal of an absent name.
int changeSet(hashtab_t *set, const char *name, bool add, bool strict, bool *changed) {
    // A missing set cannot take a name. Removing from it fails only when strict is set.
    if (!set) return add ? ERR_NO_MEMORY : (strict ? ERR_ROLE_NOT_GRANTED : 0);
    if (add) {
        // Adding a name that is already present succeeds and leaves *changed untouched. Callers
        // pass one flag through several calls, and it is only ever set, never cleared.
        if (hashlookup(set, name)) return 0;
        char *copy = strdup(name);
        if (!copy) return ERR_NO_MEMORY;
        hashinstall(set, name, copy);
        *changed = true;
        return 0;
    }
    // hashremove hands back the stored copy, which is freed here. A null result means the name was
    // absent.
    void *old = hashremove(set, name);
    if (!old) return strict ? ERR_ROLE_NOT_GRANTED : 0;
    free(old);
    *changed = true;
    return 0;
}

}  // namespace

std::string consumerConfPath() {
    // Without a configured directory, the file is looked up relative to the current directory.
    return std::string(zkd && zkd->confDir ? zkd->confDir : ".") + "/ConsumerTrees.xml";
}

// Returns a malloc'd copy the caller frees. It returns null for a null name, a name over
// kMaxUserName, or a failed strdup.
char *normUserName(const char *name) {
    if (!name) return nullptr;
    // A longer name is never cut: its prefix may be another user's name.
    if (strlen(name) > kMaxUserName) return nullptr;
    char *copy = strdup(name);
    if (!copy || userControl.enabled || isAdmin(name)) return copy;
    char *slash = strchr(copy, '\\');
    if (!slash) return copy;
    for (char *p = copy; p < slash; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    for (char *p = slash + 1; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return copy;
}

int checkUserAccess(const char *user, int type, const char *consumer) {
    // With no logged-on user, the cluster-admin check returns its own code and every other type
    // returns not-logged-on.
    if (!user) return type == ROLE_CLUSTER_ADMIN ? ERR_NOT_CLUSTER_ADMIN : ERR_NOT_LOGGED_ON;
    // Lookups use the normalized name, which is the same form do_adddellroleuser stores.
    Name name(normUserName(user));
    if (type == ROLE_CLUSTER_ADMIN)
        return inSet(userControl.clusAdmins, name.get()) ? 0 : ERR_NOT_CLUSTER_ADMIN;
    if (type != ROLE_CONSUMER_ADMIN && type != ROLE_CONSUMER_USER) return ERR_NO_PERMISSION;
    ConsumerNode *node = consumer && forest.ctree ? nodelookup(forest.ctree, consumer) : nullptr;
    if (!node) return ERR_NO_SUCH_CONSUMER;
    // Only the named node's set is consulted; a role held on an ancestor does not count here.
    return inSet(roleSet(node, type), name.get()) ? 0 : ERR_NO_PERMISSION;
}

int checkAccess(channel_t *chan, int type, const char *consumer) {
    if (noPlugin()) return 0;
    return checkUserAccess(channelUser(chan), type, consumer);
}

int checkSubtreeAdmin(channel_t *chan, int type, const char *consumer) {
    if (noPlugin()) return 0;
    // The user must be in the node's set and in the set of every node below it. A single
    // descendant missing the name refuses the whole subtree.
    if (!chan || !consumer || type == ROLE_CLUSTER_ADMIN) return ERR_NO_PERMISSION;
    const char *user = channelUser(chan);
    if (!user) return ERR_NOT_LOGGED_ON;
    ConsumerNode *node = forest.ctree ? nodelookup(forest.ctree, consumer) : nullptr;
    if (!node) return ERR_NO_SUCH_CONSUMER;
    Name name(normUserName(user));
    if (!inSet(roleSet(node, type), name.get())) return ERR_NO_PERMISSION;
    for (ConsumerNode *n : below(node))
        if (!inSet(roleSet(n, type), name.get())) return ERR_NO_PERMISSION;
    return 0;
}

// Returns 1 when the name is known and 0 otherwise. A null name is 0, and Admin is always 1.
int checkUser(const char *name) {
    static const char fname[] = "checkUser";
    if (!name) return 0;
    if (isAdmin(name)) return 1;
    if (userControl.enabled) return userKnown(name);
    // Without a security context the name is treated as absent from the user database.
    int rc = userControl.secctx ? sec_ctx_checkuser(userControl.secctx, name) : SEC_NO_SUCH_USER;
    if (rc == 0) return 1;
    if (rc == SEC_NO_SUCH_USER) {
        zor_syslog(LOG_DEBUG, "%s: user <%s> is not in the user database", fname, name);
    } else {
        zor_syslog(LOG_ERR, "%s: sec_get_users failed, cannot validate user <%s>", fname, name);
    }
    return 0;
}

char *consumerExecUser(const char *consumer) {
    ConsumerNode *node = consumer && forest.ctree ? nodelookup(forest.ctree, consumer) : nullptr;
    // Walks from the node up through its parents and copies the nearest execUser. The result is
    // null when no node in the chain sets one or the consumer is unknown.
    for (; node; node = node->parent) {
        ConsumerProperties *p = nodeprops(node);
        if (p && p->execUser) return strdup(p->execUser);
    }
    return nullptr;
}

int rolesOfUser(const char *user, std::vector<zorRole> &list) {
    Name name(normUserName(user));
    list.clear();
    if (!name) return 0;
    std::vector<zorRole> order;
    // A cluster-admin entry is collected first. The root and the nodes below follow, but only when
    // the root has at least one child.
    if (inSet(userControl.clusAdmins, name.get())) order.push_back({ROLE_CLUSTER_ADMIN, ""});
    if (forest.ctree && forest.ctree->root && forest.ctree->root->child) {
        std::vector<ConsumerNode *> nodes = below(forest.ctree->root);
        nodes.insert(nodes.begin(), forest.ctree->root);
        for (ConsumerNode *n : nodes) {
            if (inSet(roleSet(n, ROLE_CONSUMER_ADMIN), name.get()))
                order.push_back({ROLE_CONSUMER_ADMIN, rolePath(n)});
            if (inSet(roleSet(n, ROLE_CONSUMER_USER), name.get()))
                order.push_back({ROLE_CONSUMER_USER, rolePath(n)});
        }
    }
    // Each role went to the front of the list in the original: reverse.
    list.assign(order.rbegin(), order.rend());
    return 0;
}

int getusers4role(int type, const char *consumer, std::vector<std::string> &list) {
    list.clear();
    hashtab_t *set = nullptr;
    // Any other type, or a consumer role with a null consumer, leaves set null and returns 0 with
    // an empty list.
    if (type == ROLE_CLUSTER_ADMIN) {
        set = userControl.clusAdmins;
    } else if ((type == ROLE_CONSUMER_ADMIN || type == ROLE_CONSUMER_USER) && consumer) {
        ConsumerNode *node = forest.ctree ? nodelookup(forest.ctree, consumer) : nullptr;
        if (!node) {
            zor_syslog(LOG_DEBUG, "getusers4role(): consumer %s does not exist.", consumer);
            return ERR_NO_SUCH_CONSUMER;
        }
        set = roleSet(node, type);
    }
    if (!set) return 0;
    std::vector<std::string> walked;
    hashwalk_t w;
    hashwalkinit(set, &w);
    while (auto *n = static_cast<const char *>(hashwalk(&w))) walked.push_back(n);
    hashwalkend(&w);
    // The list holds the hash walk's order reversed.
    list.assign(walked.rbegin(), walked.rend());
    return 0;
}

// Returns 0 when something changed, -1 when nothing did, and a positive error number otherwise.
// Only the consumer-role path writes *changed.
int do_adddellroleuser(channel_t *chan, const char *user, int flags, const zorRole &role, bool add,
                       int *changed) {
    static const char fname[] = "do_adddellroleuser";
    Name name(normUserName(user));
    if (!name) return ERR_NO_SUCH_USER;
    const char *peer = chan ? chan->peerText : "";
    if (role.type == ROLE_CLUSTER_ADMIN) {
        if (int code = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) {
            zor_syslog(LOG_ERR,
                       "%s: client %s does not have right to add or del ROLE_CLUSTER_ADMIN", fname,
                       peer);
            return code;
        }
        if (!userControl.clusAdmins) userControl.clusAdmins = hashmake(11);
        if (add) {
            // An existing cluster admin gives -1, the same "nothing changed" value the consumer
            // path uses.
            if (hashlookup(userControl.clusAdmins, name.get())) return -1;
            bool dummy = false;
            if (int rc = changeSet(userControl.clusAdmins, name.get(), true, true, &dummy))
                return rc;
        } else {
            if (!hashlookup(userControl.clusAdmins, name.get())) return ERR_ROLE_NOT_GRANTED;
            // Refuses to remove Admin or the last cluster administrator: with fewer than two
            // entries the set would become empty.
            if (isAdmin(user) || userControl.clusAdmins->nentries < 2) return ERR_DEFAULT_ADMIN;
            free(hashremove(userControl.clusAdmins, name.get()));
        }
        refreshXmlClusterAdmin();
        return 0;
    }
    if (role.type != ROLE_CONSUMER_ADMIN && role.type != ROLE_CONSUMER_USER)
        return ERR_NO_PERMISSION;
    const char *path = role.consumer.empty() ? nullptr : role.consumer.c_str();
    // Bit 0 of flags also applies the change to every node below the named one.
    bool recursive = flags & 1;
    // A cluster administrator may change any consumer role without the consumer check.
    if (checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr) != 0) {
        // A consumer role is given only by someone who administers the
        // consumer: the role-2 set decides, whatever role is asked.
        int code = recursive ? checkSubtreeAdmin(chan, ROLE_CONSUMER_ADMIN, path)
                             : checkAccess(chan, ROLE_CONSUMER_ADMIN, path);
        if (code) {
            zor_syslog(LOG_ERR,
                       "%s: client %s does not have right to add or del ROLE_CONSUMER %s "
                       "recursively",
                       fname, peer, path ? path : "");
            return code;
        }
    }
    ConsumerNode *node = path && forest.ctree ? nodelookup(forest.ctree, path) : nullptr;
    if (!node) return ERR_NO_SUCH_CONSUMER;
    bool any = false;
    // The named node is strict: removing a name it does not hold fails with ERR_ROLE_NOT_GRANTED.
    if (int rc = changeSet(roleSet(node, role.type), name.get(), add, true, &any)) return rc;
    if (recursive) {
        // Descendants are not strict, so nodes lacking the name are skipped on removal. Adding to
        // a node without a set still fails.
        for (ConsumerNode *n : below(node))
            if (int rc = changeSet(roleSet(n, role.type), name.get(), add, false, &any)) {
                // Changes already made before the failure are still reported through *changed.
                if (any && changed) *changed = 1;
                return rc;
            }
    }
    if (!any) return -1;
    if (changed) *changed = 1;
    return 0;
}

int removeUserRoles(channel_t *chan, const char *user, int *error) {
    std::vector<zorRole> roles;
    rolesOfUser(user, roles);
    int consumerChanged = 0;
    bool anyChanged = false;
    int rc = 0;
    for (const zorRole &r : roles) {
        // A -1 result (nothing changed) is passed over, and the first positive error stops the
        // loop. Changes made before that error are still written out below.
        int one = do_adddellroleuser(chan, user, 0, r, false, &consumerChanged);
        if (one > 0) {
            rc = one;
            break;
        }
        if (one == 0) anyChanged = true;
    }
    // The hierarchy XML is refreshed only when a consumer role changed. The conf file is written
    // after any change, including cluster-admin removal.
    if (consumerChanged) refreshXmlHierarchyTree();
    if (anyChanged) updConsumerConfFile(consumerConfPath().c_str());
    if (error) *error = rc;
    return rc;
}

int clusadmininit(const char *path) {
    if (userControl.clusAdmins) hashfree(userControl.clusAdmins, nullptr);
    userControl.clusAdmins = path ? xml_makeclusteradmins(path, nullptr) : nullptr;
    // When the path is null or the XML yields no set, an empty set takes its place, so later
    // lookups and installs find a table.
    if (!userControl.clusAdmins) userControl.clusAdmins = hashmake(11);
    return 0;
}

