// Adding, modifying and deleting consumers: the hierarchy node and the
// consumer's node in each policy tree of the groups it is given change
// together, with the forest records, the share fractions and the in-memory
// documents. A change that would strand slots or allocations is refused.
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_assert.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_save.h"
#include "shared/tree2/xml_util.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/forest.h"

namespace {

// False when the kernel record is absent.
bool dynamicShares() {
    return zkd && zkd->dynamicShares;
}

// The leaf test of the requests: a node without children that is not a root.
bool innerLeaf(const ConsumerNode *n) {
    return n && n->parent && !n->child;
}

// Any slot in use under own, share or borrow, or any slot lent out, counts as running work.
bool hasWork(const weight *w) {
    return w->ownBasket.use > 0 || w->shareBasket.use > 0 || w->borrowBasket.use > 0 ||
           w->lendBasket.lent > 0;
}

// Whether an allocation of the queue uses the group.
bool queueUsesGroup(link_t *q, const HostGroup *group) {
    // Compares group pointers; a null group never matches.
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *a = static_cast<Allocation *>(walkLink(&cursor)))
        if (group && a->group == group) return true;
    return false;
}

// The first group in the tree's list, or null for an unbound tree.
HostGroup *treeGroup(const ConsumerTree *t) {
    return t->groups && t->groups->num > 0 ? static_cast<HostGroup *>(peekLink(t->groups))
                                           : nullptr;
}

// The brother record holds the consumer's two allocation queues. A missing brother or weight
// counts as empty, as do two empty queues.
bool recordEmpty(const ConsumerNode *n) {
    const ConsumerNode *rec = n->brother;
    return !rec || !nodeweight(rec) ||
           (nodeweight(rec)->walloc->num == 0 && nodeweight(rec)->ralloc->num == 0);
}

// Reads the brother's queues without a null test, so callers reach it only after recordEmpty has
// returned false.
bool recordUsesGroup(const ConsumerNode *n) {
    const HostGroup *g = treeGroup(n->tree);
    return queueUsesGroup(nodeweight(n->brother)->walloc, g) ||
           queueUsesGroup(nodeweight(n->brother)->ralloc, g);
}

// The path of a policy node below its tree's root: /T/a/b gives /a/b.
std::string belowRoot(const ConsumerNode *n) {
    // The search starts after the leading slash. A path with one part, such as /T, gives an empty
    // string.
    const char *below = n->path ? strchr(n->path + 1, '/') : nullptr;
    return below ? below : "";
}

// Whether `path` names a leaf other than the root in one of the chosen trees.
bool leafInChosen(const std::string &path, const ChosenTrees &chosen) {
    for (ConsumerTree *t : chosen.trees)
        if (innerLeaf(nodelookup(t, path.c_str()))) return true;
    return false;
}

// An inner node is busy when any child is. A leaf with running work is busy. The root is never
// busy. For a descendant, flag is recomputed: it is 1 when the same path is a leaf in none of the
// chosen trees. Pending allocations then block the change, because no leaf would remain to hold
// them. Otherwise they block it only when they use this tree's group.
int busy2(ConsumerNode *node, int flag, const ChosenTrees &chosen, bool self) {
    if (node->child) {
        for (ConsumerNode *c = node->child; c; c = c->right)
            if (busy2(c, flag, chosen, false)) return 1;
        return 0;
    }
    const char *tree = node->tree ? node->tree->name : "";
    if (hasWork(nodeweight(node))) {
        zor_syslog(LOG_DEBUG,
                   "%s: leaf consumer %s will be removed from policy tree %s, however, it owns "
                   "running or pending allocations bound to the corresponding resource group",
                   "isConsumerBusy2", node->path, tree);
        return 1;
    }
    if (!node->parent) return 0;
    if (!self) flag = leafInChosen(belowRoot(node), chosen) ? 0 : 1;
    if (recordEmpty(node)) return 0;
    if (flag) {
        zor_syslog(LOG_DEBUG,
                   "%s: consumer %s will become non-leaf node in all policy trees, however, it "
                   "owns pending allocations",
                   "isConsumerBusy2", node->path);
        return 1;
    }
    if (!recordUsesGroup(node)) return 0;
    zor_syslog(LOG_DEBUG,
               "%s: leaf consumer %s will be removed from policy tree %s, however, it owns "
               "pending allocations bound to the corresponding resource group",
               "isConsumerBusy2", node->path, tree);
    return 1;
}

// Null names are skipped. Each name is normalized by the hook, or copied when no hook is set. A
// null result is not inserted, and the text is freed after insertion in every case.
void fillNames(hashtab_t *set, int count, char **names) {
    for (int i = 0; i < count; i++) {
        if (!names[i]) continue;
        char *norm =
            consumerHooks.normUserName ? consumerHooks.normUserName(names[i]) : strdup(names[i]);
        if (norm) ctxml::insertName(set, norm);
        free(norm);
    }
}

// Pops and frees each entry until the table is empty.
void emptyNames(hashtab_t *set) {
    while (void *v = hashpop(set)) free(v);
}

// True when the minimum-slots alert is off yet the request sets an SLA minimum or timeout. Callers
// then still apply the change but return ZORE_SLOTS_ALERT_DISABLED.
bool slaDisabled(const zor_consumer_prop_t *prop) {
    return !(zkd && zkd->minimumSlotsAlert) &&
           (propSlaMinimum(prop) != 0 || propSlaTimeout(prop) != 0);
}

// The tree bound to a group that has none yet: one that already bears the
// group's name and no group, else a new one at the end of the forest.
ConsumerTree *treeForGroup(HostGroup *g) {
    // An existing tree is reused only when it carries the group's name and is bound to no group.
    // Otherwise a new version "1.2" tree is built with hashes, and brothers when shares are
    // dynamic. It is appended to the end of the forest and entered in the forest table, which is
    // created with 11 buckets if missing.
    auto *t = forest.ptab ? static_cast<ConsumerTree *>(hashlookup(forest.ptab, g->name)) : nullptr;
    if (!t || t->groups->num > 0) {
        t = ctxml::newPolicyTree(g->name, "1.2");
        ZOR_ASSERT(t);
        treemakehashes(t);
        if (dynamicShares()) makebros(t->root);
        ConsumerTree **tail = &forest.pcb;
        while (*tail) tail = &(*tail)->next;
        *tail = t;
        if (!forest.ptab) forest.ptab = hashmake(11);
        hashinstall(forest.ptab, t->name, t);
    }
    // The binding is made in both directions. The group joins the tree's list, and the group
    // points back to the tree with its stored tree name replaced.
    enqueueLink(t->groups, g);
    g->policy = t;
    free(g->consumerTreeName);
    g->consumerTreeName = gstrdup(t->name);
    refreshXmlPolicyTree(t);
    return t;
}

// A private brother belongs to its node and goes with it.
int freeBrother(ConsumerNode *n) {
    // Depth first. A brother that is the forest's shared leaf record for the name is left alone;
    // every other brother is freed. Every pointer is cleared.
    for (ConsumerNode *c = n->child; c; c = c->right) freeBrother(c);
    if (n->brother && getforestleaf(n->name) != n->brother) nodefree(n->brother);
    n->brother = nullptr;
    return 0;
}

// Gives each noted parent the new consumer (newConsumer and setConsumer).
int addToTrees(const std::vector<ConsumerNode *> &parents, const char *name, ConsumerNode *hnode,
               const ChosenTrees &chosen) {
    // A parent that was a leaf loses its lend and borrow links first, as it becomes an inner node.
    // After each add the tree's hashes and document are rebuilt. The new node is registered as a
    // forest leaf, and a non-root parent is unregistered. The first failed add stops the loop, and
    // the trees already done keep their new node.
    for (ConsumerNode *parent : parents) {
        if (innerLeaf(parent)) unlinkLendBorrow(parent);
        ConsumerNode *n = addConsumerInPTree(parent, name, chosen);
        if (!n) return ZORE_NO_MEM;
        n->hnode = hnode;
        treemakehashes(parent->tree);
        refreshXmlPolicyTree(parent->tree);
        refreshForestLeafs(n, 1);
        if (parent->parent) refreshForestLeafs(parent, 0);
    }
    return 0;
}

// Takes a consumer's node out of its policy tree.
void removeFromTree(ConsumerNode *n) {
    // Unregistered before the node is freed. A parent left without children becomes a leaf again
    // and is registered.
    refreshForestLeafs(n, 0);
    ConsumerNode *parent = n->parent;
    ZOR_ASSERT(parent);
    ConsumerTree *t = n->tree;
    delConsumerInTree(n);
    treemakehashes(t);
    refreshXmlPolicyTree(t);
    if (innerLeaf(parent)) refreshForestLeafs(parent, 1);
}

// 0 unless the parent path names a leaf (not the root) in a tree not chosen.
int anyGroupFlag(const char *parentPath, const ChosenTrees &chosen) {
    // Returns 0 when the parent is a leaf in some tree the request leaves out. isConsumerBusy then
    // counts only pending allocations on each tree's own group.
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        if (!chosen.has(t) && innerLeaf(nodelookup(t, parentPath))) return 0;
    return 1;
}

// A leaf parent turns into an inner node once it has a child, so any work it holds refuses the
// whole request.
int parentsIdle(const std::vector<ConsumerNode *> &parents, int anyGroup, const char *name) {
    for (ConsumerNode *parent : parents) {
        if (innerLeaf(parent) && isConsumerBusy(parent, anyGroup)) {
            zor_syslog(LOG_DEBUG,
                       "%s: parent %s is a leaf node in policy tree %s, and has non-zero workload, "
                       "cannot create child %s.",
                       "newConsumer", parent->path, parent->tree->name, name);
            return ZORE_CONSUMER_HAS_ALLOC;
        }
    }
    return 0;
}

}  // namespace

bool ChosenTrees::has(const ConsumerTree *t) const {
    return std::find(trees.begin(), trees.end(), t) != trees.end();
}

// The second and third slots of the extended values; without them both read 0.
int propSlaMinimum(const zor_consumer_prop_t *prop) {
    return prop->ext ? prop->ext[1] : 0;
}

int propSlaTimeout(const zor_consumer_prop_t *prop) {
    return prop->ext ? prop->ext[2] : 0;
}

int consumerPropCheck(const zor_consumer_prop_t *prop) {
    // A null or empty name is refused like one with a slash.
    if (!prop->name || !*prop->name || strchr(prop->name, '/') || !xmlCanCarry(prop->name))
        return 1;
    if (prop->execUser && !xmlCanCarry(prop->execUser)) return 1;
    return 0;
}

int consumerPropValidation(const zor_consumer_prop_t *prop, ChosenTrees *chosen) {
    static const char fname[] = "consumerPropValidation";
    // Admin and user names are all checked before any group. A null name is checked as empty text,
    // and the checks are skipped when no hook is set.
    for (int i = 0; i < prop->adminCount; i++) {
        const char *u = prop->admins[i] ? prop->admins[i] : "";
        if (consumerHooks.checkUser && consumerHooks.checkUser(u) != 1) {
            zor_syslog(LOG_ERR, "%s: unknown user %s in given admin list.Ignoring entire request.",
                       fname, u);
            return ZORE_UNKNOWN_USER;
        }
    }
    for (int i = 0; i < prop->userCount; i++) {
        const char *u = prop->users[i] ? prop->users[i] : "";
        if (consumerHooks.checkUser && consumerHooks.checkUser(u) != 1) {
            zor_syslog(LOG_ERR, "%s: unknown user %s in given user list.Ignoring entire request.",
                       fname, u);
            return ZORE_UNKNOWN_USER;
        }
    }
    const int maxLevel = zkd ? zkd->maxPreferenceLevel : 0;
    for (int i = 0; i < prop->groupCount; i++) {
        std::string entry = prop->groups[i] ? prop->groups[i] : "";
        size_t comma = entry.find(',');
        std::string name = entry.substr(0, comma);
        // Clamped as the reader clamps it, so the next start sees the same level.
        int level = comma == std::string::npos ? 0 : atoi(entry.c_str() + comma + 1);
        level = std::clamp(level, 0, std::max(0, maxLevel));
        if (name == LOST_AND_FOUND) {
            zor_syslog(LOG_DEBUG,
                       "%s: cannot associate consumers with LOST_AND_FOUND resource group.", fname);
            return ZORE_LOST_AND_FOUND_GROUP;
        }
        auto *g = resGroups.hgtab
                      ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, name.c_str()))
                      : nullptr;
        if (!g) {
            zor_syslog(LOG_ERR, "%s: resource group %s does not exist.", fname, name.c_str());
            return ZORE_GROUP_NOT_EXIST;
        }
        // A group with no tree gets one here, during validation. That tree stays even if a later
        // check refuses the request.
        ConsumerTree *t = g->policy ? g->policy : treeForGroup(g);
        // A group named twice keeps its first place in the order but takes the last level given.
        if (!chosen->has(t)) chosen->trees.push_back(t);
        chosen->levels[t] = level;
    }
    return 0;
}

int checkAddConsumer(const char *parentPath, const char *name, ConsumerTree *tree,
                     ConsumerNode **node) {
    // The name is looked up in the whole tree, not only under the parent, so it must be unique per
    // tree. *node is then the node that holds the name.
    auto *q = static_cast<link_t *>(hashlookup(tree->nodebyname, name));
    if (q && q->num > 0) {
        *node = static_cast<ConsumerNode *>(peekLink(q));
        return tree == forest.ctree ? ZORE_CONSUMER_NAME_EXISTS : ZORE_CONSUMER_EXISTS;
    }
    *node = nodelookup(tree, parentPath);
    return *node ? 0 : ZORE_NO_PARENT_CONSUMER;
}

int findConsumerNode(const char *path, ConsumerTree *tree, ConsumerNode **node) {
    *node = path && strchr(path, '/') ? nodelookup(tree, path) : nullptr;
    return *node ? 0 : ZORE_NO_CONSUMER;
}

// Like busy2, but with a fixed rule. With anyGroup set, any pending allocation makes a leaf busy;
// without it, only those on the tree's group do.
int isConsumerBusy(ConsumerNode *node, int anyGroup) {
    if (node->child) {
        for (ConsumerNode *c = node->child; c; c = c->right)
            if (isConsumerBusy(c, anyGroup)) return 1;
        return 0;
    }
    if (hasWork(nodeweight(node))) return 1;
    if (!node->parent || recordEmpty(node)) return 0;
    if (anyGroup) return 1;
    return recordUsesGroup(node) ? 1 : 0;
}

int isConsumerBusy2(ConsumerNode *node, int flag, const ChosenTrees &chosen) {
    return busy2(node, flag, chosen, true);
}

ConsumerNode *addConsumerInPTree(ConsumerNode *parent, const char *name,
                                 const ChosenTrees &chosen) {
    // The new node copies the time windows of a sibling's policies. The parent's own are used for
    // a non-root parent, and the first child's under a root, when there is more than one.
    // Otherwise it gets a single policy with no window.
    link_t *templ = nullptr;
    if (parent->parent && parent->policies->num > 1) {
        templ = parent->policies;
    } else if (!parent->parent && parent->child && parent->child->policies->num > 1) {
        templ = parent->child->policies;
    }
    ConsumerNode *n = nodenew(name);
    weight *w = n ? weightnew() : nullptr;
    if (!w) {
        zor_syslog(LOG_ERR, "%s: not enough memory for creating node (%m)", "addConsumerInPTree");
        nodefree(n);
        return nullptr;
    }
    w->shareBasket.share = 1;
    n->w = w;
    auto level = chosen.levels.find(parent->tree);
    // The level the request gave this tree, or 0.
    n->preferenceLevel = level == chosen.levels.end() ? 0 : level->second;
    std::vector<const TimeWindow *> windows;
    if (templ) {
        link_t *cursor;
        initLinkWalk(templ, &cursor);
        while (auto *p = static_cast<weight *>(walkLink(&cursor))) windows.push_back(p->when);
    } else {
        windows.push_back(nullptr);
    }
    for (const TimeWindow *when : windows) {
        weight *p = weightnew();
        if (!p) {
            nodefree(n);
            zor_syslog(LOG_ERR, "%s: not enough memory for creating node (%m)",
                       "addConsumerInPTree");
            return nullptr;
        }
        p->shareBasket.share = 1;
        if (when) {
            p->when = static_cast<TimeWindow *>(gcalloc(1, sizeof(TimeWindow)));
            // Each window is copied, so the new node owns its own windows.
            cpwindoz(p->when, when);
        }
        enqueueLink(n->policies, p);
    }
    nodeappend(parent, n);
    // Share fractions under the parent are recomputed for the new sibling.
    subtreeshares(parent);
    return n;
}

void delConsumerInTree(ConsumerNode *node) {
    if (!node->parent) {
        zor_syslog(LOG_DEBUG, "%s: attempt to remove root node from tree %s.", "delConsumerInTree",
                   node->tree ? node->tree->name : "");
        return;
    }
    // A hierarchy node only has its properties freed here. Policy nodes below also lose their lend
    // and borrow links, brothers and subtree, and their siblings' shares are recomputed.
    if (node->tree == forest.ctree) {
        subtreefreeprops(node);
        return;
    }
    ConsumerNode *parent = node->parent;
    unlinkLendBorrow(node);
    freeBrother(node);
    subtreefree(node);
    subtreeshares(parent);
}

ConsumerNode *mkHierarchyNode(ConsumerNode *parent, const zor_consumer_prop_t *prop) {
    ConsumerNode *n = nodenew(prop->name);
    // A node whose property record cannot be made is freed, and null is returned.
    ConsumerProperties *p = n ? propsnew() : nullptr;
    if (!p) {
        nodefree(n);
        return nullptr;
    }
    n->w = p;
    setHierarchyNode(n, prop);
    nodeappend(parent, n);
    return n;
}

void setHierarchyNode(ConsumerNode *node, const zor_consumer_prop_t *prop) {
    ConsumerProperties *p = nodeprops(node);
    // Admin and user lists are replaced only when the request carries some names. The execution
    // user is always replaced, and an empty one becomes null.
    if (prop->adminCount > 0) {
        emptyNames(p->admins);
        fillNames(p->admins, prop->adminCount, prop->admins);
    }
    if (prop->userCount > 0) {
        emptyNames(p->users);
        fillNames(p->users, prop->userCount, prop->users);
    }
    free(p->execUser);
    p->execUser = prop->execUser && *prop->execUser ? gstrdup(prop->execUser) : nullptr;
    // Negative values are kept as the next start reads them: none.
    p->reclaimTimeout = std::max(prop->value1, 0);
    // Any non-zero value turns rebalancing on.
    p->rebalance = prop->value2 ? 1 : 0;
    p->slaMinimum = std::max(propSlaMinimum(prop), 0);
    p->slaTimeout = std::max(propSlaTimeout(prop), 0);
}

int newConsumer(const char *parentPath, const zor_consumer_prop_t *prop) {
    static const char fname[] = "newConsumer";
    ChosenTrees chosen;
    int rc = consumerPropValidation(prop, &chosen);
    if (rc) return rc;
    ConsumerNode *hparent = nullptr;
    // Every check runs before the first change. A refusal then leaves the hierarchy and the policy
    // trees as they were, apart from any tree made during validation.
    rc = checkAddConsumer(parentPath, prop->name, forest.ctree, &hparent);
    if (rc == ZORE_CONSUMER_NAME_EXISTS) {
        zor_syslog(LOG_ERR, "%s: name %s is being used by an existing consumer %s", fname,
                   prop->name, hparent->path);
        return ZORE_CONSUMER_NAME_EXISTS;
    }
    if (rc == ZORE_NO_PARENT_CONSUMER) {
        zor_syslog(LOG_ERR, "%s: cannot create child %s, parent %s node does not exist.", fname,
                   prop->name, parentPath);
        return ZORE_NO_PARENT_CONSUMER;
    }
    std::vector<ConsumerNode *> parents;
    for (ConsumerTree *t : chosen.trees) {
        ConsumerNode *n = nullptr;
        rc = checkAddConsumer(parentPath, prop->name, t, &n);
        if (rc == ZORE_CONSUMER_EXISTS) {
            zor_syslog(LOG_DEBUG, "%s: consumer %s already exists in policy tree %s.", fname,
                       prop->name, t->name);
            return ZORE_CONSUMER_EXISTS;
        }
        if (rc == ZORE_NO_PARENT_CONSUMER) {
            zor_syslog(LOG_ERR,
                       "%s: cannot create child %s in policy tree %s, parent %s node does not "
                       "exist.",
                       fname, prop->name, t->name, parentPath);
            return ZORE_NO_PARENT_CONSUMER;
        }
        parents.push_back(n);
    }
    if ((rc = parentsIdle(parents, anyGroupFlag(parentPath, chosen), prop->name))) return rc;
    ConsumerNode *h = mkHierarchyNode(hparent, prop);
    if (!h) return ZORE_NO_MEM;
    // The alert status is returned unless adding to the trees fails, which takes precedence.
    int status = slaDisabled(prop) ? ZORE_SLOTS_ALERT_DISABLED : 0;
    treemakehashes(forest.ctree);
    // The hierarchy node stays even when adding to a policy tree fails.
    if ((rc = addToTrees(parents, prop->name, h, chosen))) status = rc;
    refreshXmlHierarchyTree();
    return status;
}

int setConsumer(const char *path, const zor_consumer_prop_t *prop) {
    static const char fname[] = "setConsumer";
    ChosenTrees chosen;
    int rc = consumerPropValidation(prop, &chosen);
    if (rc) return rc;
    const char *slash = strrchr(path, '/');
    // For example, /a/b gives the parent /a and the name b. A path without a slash gives an empty
    // parent and the whole path as the name.
    const std::string parentPath(path, slash ? static_cast<size_t>(slash - path) : 0);
    const char *name = slash ? slash + 1 : path;
    ConsumerNode *hnode = nodelookup(forest.ctree, path);
    if (!hnode || !hnode->parent) return ZORE_NO_CONSUMER;
    int leafNowhere = 1;
    std::vector<ConsumerNode *> parents, levelChanges, removals;
    // Each tree is sorted into one of three cases. A chosen tree without the consumer gets it
    // added. A chosen tree with it may change its level. A tree left out that holds it loses it.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        ConsumerNode *n = nullptr;
        if (chosen.has(t)) {
            rc = checkAddConsumer(parentPath.c_str(), name, t, &n);
            if (rc == ZORE_NO_PARENT_CONSUMER) return ZORE_NO_PARENT_CONSUMER;
            if (rc == 0) {
                parents.push_back(n);
                continue;
            }
            // Only here is a leaf found among the chosen trees where the consumer already exists.
            if (n->preferenceLevel != chosen.levels[t]) levelChanges.push_back(n);
            if (!n->child) leafNowhere = 0;
        } else if (findConsumerNode(path, t, &n) == 0) {
            removals.push_back(n);
        }
    }
    // leafNowhere stays 1 only when the consumer is a leaf in none of the chosen trees after the
    // change.
    if (!parents.empty()) leafNowhere = 0;
    if ((rc = parentsIdle(parents, anyGroupFlag(parentPath.c_str(), chosen), name))) return rc;
    for (ConsumerNode *n : removals) {
        if (isConsumerBusy2(n, leafNowhere, chosen)) {
            zor_syslog(LOG_DEBUG,
                       "%s: cannot delete consumer %s from specified policy trees, since it has "
                       "non-zero workload bound to them.",
                       fname, path);
            return ZORE_CONSUMER_HAS_ALLOC;
        }
    }
    // All refusals are done; from here on the hierarchy, levels and trees are changed.
    setHierarchyNode(hnode, prop);
    int status = slaDisabled(prop) ? ZORE_SLOTS_ALERT_DISABLED : 0;
    refreshXmlHierarchyTree();
    for (ConsumerNode *n : levelChanges) {
        n->preferenceLevel = chosen.levels[n->tree];
        refreshXmlPolicyTree(n->tree);
    }
    if ((rc = addToTrees(parents, name, hnode, chosen))) status = rc;
    // Removals run last, after the additions.
    for (ConsumerNode *n : removals) removeFromTree(n);
    return status;
}

int checkForDelConsumer(const char *path) {
    if (!nodelookup(forest.ctree, path)) return ZORE_NO_CONSUMER;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        ConsumerNode *n = nullptr;
        // Any pending allocation in any tree refuses the delete, whatever group it uses.
        if (findConsumerNode(path, t, &n) == 0 && isConsumerBusy(n, 1)) {
            zor_syslog(LOG_DEBUG,
                       "%s: consumer %s in policy tree %s has non-zero workload, therefore, "
                       "cannot be removed.",
                       "checkForDelConsumer", path, t->name);
            return ZORE_CONSUMER_HAS_ALLOC;
        }
    }
    return 0;
}

int delConsumer(const char *path) {
    int rc = checkForDelConsumer(path);
    if (rc) return rc;
    // The policy nodes are gathered before the hierarchy node changes.
    std::vector<ConsumerNode *> nodes;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        ConsumerNode *n = nullptr;
        if (findConsumerNode(path, t, &n) == 0) nodes.push_back(n);
    }
    ConsumerNode *h = nodelookup(forest.ctree, path);
    // The root cannot be deleted.
    if (!h->parent) return 1;
    delConsumerInTree(h);
    treemakehashes(forest.ctree);
    refreshXmlHierarchyTree();
    for (ConsumerNode *n : nodes)
        if (n->parent) removeFromTree(n);
    return 0;
}
