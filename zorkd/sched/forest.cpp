// The policy forest: loading the trees, the hierarchy and the policy
// parameters, binding trees and groups, the forest records, and the upgrade
// of older configuration files.
#include "zorkd/sched/forest.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/list.h"
#include "shared/rt/zor_assert.h"
#include "shared/tree2/xml_save.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/consumer.h"

// Shared state for the whole scheduler: the policy tree chain, the name table, the hierarchy tree,
// the shared leaf records and the reclaim and changed-tree tables. freepolicyforest resets all of
// it.
PolicyForest forest;

// Name/enable pairs that end with a null name; xml_makepolicyparams fills them from the file, and
// the values shown are the defaults.
policyparam_t policyparams[] = {
    {"ShareReclaim", 1},
    {"ReclaimBeforeBorrow", 0},
    {"PreferReclaimAffinity", 0},
    {nullptr, 0},
};

namespace {

bool dynamicShares() {
    return zkd && zkd->dynamicShares;
}

// A forest record: a name, no path, no tree, a weight of its own.
ConsumerNode *newForestRecord(const char *name) {
    ConsumerNode *n = nodenew(name);
    weight *w = n ? weightnew() : nullptr;
    ZOR_ASSERT(n && w);
    n->w = w;
    return n;
}

// Whether the node's brother is the shared record of its name.
bool sharedBrother(const ConsumerNode *n) {
    // A brother is shared only when the forestleafs entry for the node's name is that same record.
    // Any other brother is a private record, made by makebros.
    return n->brother && forest.forestleafs &&
           hashlookup(forest.forestleafs, n->name) == n->brother;
}

void freePrivateBrother(ConsumerNode *n) {
    // Shared records are not freed here, because leaves of the same name in other trees still
    // point to them.
    if (n->brother && !sharedBrother(n)) nodefree(n->brother);
    n->brother = nullptr;
}

// A policy tree's group list holds bound groups, which it does not own.
void unbindGroups(ConsumerTree *t) {
    // The list is emptied. A group's policy is cleared only when it still points at this tree.
    while (auto *g = static_cast<HostGroup *>(popLink(t->groups)))
        if (g->policy == t) g->policy = nullptr;
}

// "/consumers" followed by the path below the policy tree's root.
std::string hierarchyPath(const ConsumerNode *n) {
    // The first component, the tree's own root, is skipped: "/T/a/b" gives "/consumers/a/b", and
    // "/T" alone gives "/consumers".
    const char *below = n->path ? strchr(n->path + 1, '/') : nullptr;
    return std::string("/consumers") + (below ? below : "");
}

struct SyncWalk {
    hashtab_t *missing;
    bool outOfMemory;
};

int syncNode(ConsumerNode *n, ConsumerTree *t, void *arg) {
    static const char fname[] = "synchierarchy";
    auto *walk = static_cast<SyncWalk *>(arg);
    // The root has no parent and is never matched against the hierarchy.
    if (!n || !n->parent) return 0;
    zor_syslog(LOG_INFO, "%s: synch up consumer %s in policy tree %s with hierarchy tree.", fname,
               n->name, t->name);
    // A node under an ancestor already marked missing is not recorded itself; freeing that
    // ancestor's subtree removes it too.
    for (ConsumerNode *a = n->parent; a; a = a->parent) {
        if (a->path && hashlookup(walk->missing, a->path)) {
            zor_syslog(LOG_INFO, "%s: ancestor of consumer %s does not exist in hierarchy tree.",
                       fname, n->name);
            return 0;
        }
    }
    std::string path;
    try {
        path = hierarchyPath(n);
    } catch (const std::bad_alloc &) {
        zor_syslog(LOG_ERR, "%s: not enough memory %m", fname);
        walk->outOfMemory = true;
        return -1;
    }
    auto *h = forest.ctree
                  ? static_cast<ConsumerNode *>(hashlookup(forest.ctree->nodebypath, path.c_str()))
                  : nullptr;
    if (h) {
        // A match links the policy node to its hierarchy node.
        n->hnode = h;
        return 0;
    }
    zor_syslog(LOG_ERR,
               "%s: consumer %s %s in policy tree %s does not exist in the hierarchy tree.", fname,
               n->name, n->path, t->name);
    // Keyed by policy path so that ancestor checks in later calls find it; synchierarchy frees
    // these subtrees after the walk.
    hashinstall(walk->missing, n->path, n);
    return 0;
}

int countTrees() {
    int n = 0;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) n++;
    return n;
}

// The group of that name in the group table, or null.
HostGroup *groupNamed(const char *name) {
    return resGroups.hgtab ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, name)) : nullptr;
}

// A "1.2" tree names its group. A group binds one tree: a second tree that
// names it stays without group, since both would count the group's slots.
void bindTreeToItsGroup(ConsumerTree *t) {
    static const char fname[] = "treeresources";
    // The tree's group list holds names until binding. Only the first name is used, and every
    // popped name is freed.
    char *name = static_cast<char *>(popLink(t->groups));
    if (!name) return;
    while (void *extra = popLink(t->groups)) free(extra);  // only the first name counts
    HostGroup *g = groupNamed(name);
    if (!g) {
        zor_syslog(LOG_WARNING, "%s: consumer tree %s has group %s that does not exist, ignored",
                   fname, t->name, name);
        keepTreeGroupName(t, name);
    } else if (g->policy && g->policy != t) {
        zor_syslog(LOG_WARNING,
                   "%s: consumer tree %s has group %s that is already used by consumer tree %s, "
                   "ignored",
                   fname, t->name, name, g->policy->name);
        keepTreeGroupName(t, name);
    } else {
        enqueueLink(t->groups, g);
        g->policy = t;
        free(g->consumerTreeName);
        // The group's tree name is replaced by a new copy of this tree's name.
        g->consumerTreeName = gstrdup(t->name);
        zor_syslog(LOG_DEBUG, "%s: consumer tree %s uses resource group %s", fname, t->name,
                   g->name);
    }
    free(name);
}

// A "1.0" group names its tree; the first group in file order binds it, a
// later one stays without tree.
void bindGroupToItsTree(HostGroup *g) {
    static const char fname[] = "treeresources";
    // A group without a tree name is left as it is.
    if (!g->consumerTreeName) return;
    auto *t = forest.ptab
                  ? static_cast<ConsumerTree *>(hashlookup(forest.ptab, g->consumerTreeName))
                  : nullptr;
    if (!t) {
        zor_syslog(LOG_DEBUG,
                   "%s: in 1.0 configuration, resource group %s binds to a policy tree %s that "
                   "does not exist.",
                   fname, g->name, g->consumerTreeName);
    } else if (t->groups->num > 0) {
        zor_syslog(LOG_WARNING,
                   "%s: in 1.0 configuration, resource group %s binds to a policy tree %s that is "
                   "already used by resource group %s, ignored.",
                   fname, g->name, t->name, static_cast<HostGroup *>(peekLink(t->groups))->name);
    } else {
        enqueueLink(t->groups, g);
        g->policy = t;
        // Only a successful bind keeps the group's tree name; both failure branches fall through
        // and clear it.
        return;
    }
    free(g->consumerTreeName);
    g->consumerTreeName = nullptr;
}

// Another policy tree has a leaf of that name.
bool leafElsewhere(const ConsumerNode *node) {
    // Only other trees are searched. A node of that name without children counts as a leaf; leaves
    // in the node's own tree are ignored.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (t == node->tree) continue;
        auto *q = static_cast<link_t *>(hashlookup(t->nodebyname, node->name));
        link_t *cursor;
        initLinkWalk(q, &cursor);
        while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor)))
            if (!n->child) return true;
    }
    return false;
}

// Copies <dir>/<file> whole to "<file>.bak" and has its writer rewrite it.
// The old file stays in place until the writer renames the new one over it,
// so a failed write (a full disk) still leaves a file the next start reads.
// A failed copy of an existing file is logged; the file is still rewritten.
void upgradeFile(const std::string &dir, const char *file, int (*writer)(const char *)) {
    const std::string from = dir + "/" + file;
    const std::string to = from + ".bak";
    const int rc = copyFileSafely(from.c_str(), to.c_str());
    // ENOENT, meaning there is no file to copy, is not logged.
    if (rc != 0 && rc != ENOENT)
        zor_syslog(LOG_ERR, "%s: failed to rename %s file %s to %s, %s", "refreshconfigfiles", file,
                   from.c_str(), to.c_str(), strerror(rc));
    writer(from.c_str());
}

}  // namespace

int xmlpolicyinit(const char *path) {
    static const char fname[] = "xmlpolicyinit";
    // Parse errors collect in this list, which is freed on both the failure path and the success
    // path.
    list_ *errors = listmake("ParseErrorList");
    if (!errors) {
        zor_syslog(LOG_ERR, "%s: listmake returned NULL (out of memory)\n", fname);
        return -1;
    }
    ConsumerTree *chain = xml_makepolicytrees(path, errors, 0);
    if (!chain) {
        const std::string line(70, '=');
        zor_syslog(LOG_ERR, "%s: The following output is the parsing error log for %s", fname,
                   path);
        zor_syslog(LOG_ERR, "%s: %s", fname, line.c_str());
        for (list_ *e = errors->forw; e != errors; e = e->forw)
            zor_syslog(LOG_ERR, "%s: %s", fname, reinterpret_cast<xmlParseError *>(e)->message);
        zor_syslog(LOG_ERR, "%s: %s", fname, line.c_str());
        zor_syslog(LOG_ERR, "%s: xml_treemake() failed", fname);
        listfree(errors, xmlParseErrorFree);
        return -1;
    }
    listfree(errors, xmlParseErrorFree);
    forest.pcb = chain;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        treewalk(
            t,
            [](ConsumerNode *n, ConsumerTree *tree, void *) {
                if (n) pnode2(n, tree, "xmlpolicyinit");
                return 0;
            },
            nullptr);
    }
    // The name table is sized at twice the number of trees in the chain.
    forest.ptab = hashmake(2 * countTrees());
    for (ConsumerTree *t = forest.pcb; t; t = t->next) hashinstall(forest.ptab, t->name, t);
    return 0;
}

int hierarchyinit(const char *path) {
    forest.ctree = xml_makehierarchytree(path, nullptr);
    return forest.ctree ? 0 : -1;
}

int policyparaminit(const char *path) {
    // This always returns 0: missing or bad values leave the defaults in policyparams.
    xml_makepolicyparams(path, policyparams, nullptr);
    checkPolicyParams();
    return 0;
}

void checkPolicyParams() {
    static const char fname[] = "checkPolicyParams";
    bool affinity = false;
    // Affinity counts as on only when enable is exactly 1; if the name appeared twice, the last
    // entry would decide.
    for (const policyparam_t *p = policyparams; p->name; p++)
        if (strcmp(p->name, "PreferReclaimAffinity") == 0) affinity = p->enable == 1;
    if (affinity) {
        zor_syslog(LOG_WARNING,
                   "%s: Reclaim optimized for standby service is enabled in the cluster. Selective "
                   "reclaim feature in all applications will be turned off.",
                   fname);
    } else {
        zor_syslog(LOG_WARNING,
                   "%s: Reclaim optimized for application specified conditions is enabled in the "
                   "cluster. If standby service is enabled, user may not get the best optimation "
                   "for standby services.",
                   fname);
    }
}

// The order matters. Groups bind and leaf records link only after synchierarchy has freed the
// subtrees missing from the hierarchy. An existing reclaimtab is kept across calls.
void syncpolicyforest() {
    synchierarchy();
    treeresources();
    syncBorrowLend();
    if (!forest.reclaimtab) forest.reclaimtab = hashmake(111);
    forestmakeleafs();
    forest.changedTrees = hashmake(2 * (forest.ptab ? forest.ptab->nentries : 0));
    refreshconfigfiles();
}

void synchierarchy() {
    // One missing table serves all trees; hashpop empties it after each tree, so entries never
    // carry over to the next one.
    SyncWalk walk{hashmake(111), false};
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        zor_syslog(LOG_INFO, "synchierarchy(): sych up policy tree %s with hierarchy tree.",
                   t->name);
        treewalk(t, syncNode, &walk);
        if (walk.outOfMemory) break;
        if (walk.missing->nentries == 0) continue;
        while (auto *n = static_cast<ConsumerNode *>(hashpop(walk.missing))) subtreefreeall(n);
        treemakehashes(t);
        treeshares(t, dynamicShares());
    }
    hashdestroy(walk.missing);
}

void treeresources() {
    // Any version other than "1.0" means trees name their groups. A null version or "1.0" means
    // groups name their trees.
    if (forest.ctree && forest.ctree->version && strcmp(forest.ctree->version, "1.0") != 0) {
        for (ConsumerTree *t = forest.pcb; t; t = t->next) bindTreeToItsGroup(t);
        return;
    }
    if (!resGroups.hgcb) return;
    // The group list is walked through its back links.
    for (list_ *e = resGroups.hgcb->back; e != resGroups.hgcb; e = e->back)
        bindGroupToItsTree(reinterpret_cast<HostGroup *>(e));
}

void forestmakeleafs() {
    static const char fname[] = "forestmakeleafs";
    int leaves = 0;
    // The table is sized to the total leaf count of all trees.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) leaves += t->leaves->num;
    forest.forestleafs = hashmake(leaves);
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        link_t *cursor;
        initLinkWalk(t->leaves, &cursor);
        while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor))) {
            // Leaves of the same name share one record across trees: leaf "a" in T1 and leaf "a"
            // in T2 both get the same brother.
            auto *rec = static_cast<ConsumerNode *>(hashlookup(forest.forestleafs, leaf->name));
            if (!rec) {
                zor_syslog(LOG_DEBUG, "%s: leaf %s %s installed in forestleafs", fname, leaf->name,
                           leaf->path);
                rec = newForestRecord(leaf->name);
                hashinstall(forest.forestleafs, rec->name, rec);
            }
            leaf->brother = rec;
        }
        // With dynamic shares, every node still without a brother gets a private record. Leaves
        // already hold the shared one, so makebros skips them.
        if (dynamicShares()) treewalk(t, makebros, nullptr);
    }
    // The LOST_AND_FOUND record is added after all the leaves.
    ConsumerNode *lost = newForestRecord(LOST_AND_FOUND);
    hashinstall(forest.forestleafs, lost->name, lost);
}

int makebros(ConsumerNode *node, ConsumerTree *, void *) {
    if (!node || node->brother) return 0;
    node->brother = newForestRecord(node->name);
    zor_syslog(LOG_DEBUG, "%s: node %s has brother created", "makebros", node->name);
    return 0;
}

ConsumerNode *getforestleaf(const char *path) {
    if (!forest.forestleafs || !path) return nullptr;
    // Only the last path component is used: "/T/a/b" looks up "b", and a path without a slash is
    // used whole.
    const char *slash = strrchr(path, '/');
    return static_cast<ConsumerNode *>(hashlookup(forest.forestleafs, slash ? slash + 1 : path));
}

const char *forestleafconsumer(void *leaf) {
    const auto *f = static_cast<const ConsumerNode *>(leaf);
    ConsumerNode *n = f && f->name && forest.ctree ? nodelookup(forest.ctree, f->name) : nullptr;
    // The hierarchy's paths start with its root's own component: "/T/a/b" shows as "/a/b".
    return n && n->path && n->path[0] == '/' ? strchr(n->path + 1, '/') : nullptr;
}

hashtab_t *getforestleafs() {
    return forest.forestleafs;
}

int refreshForestLeafs(ConsumerNode *node, int isLeaf) {
    if (!node) return 0;
    if (!forest.forestleafs) forest.forestleafs = hashmake(11);
    auto *rec = static_cast<ConsumerNode *>(hashlookup(forest.forestleafs, node->name));
    if (isLeaf) {
        // A brother that is already the shared record stays. Any other brother is freed before the
        // shared record takes its place.
        if (node->brother != rec) freePrivateBrother(node);
        if (!rec) {
            rec = newForestRecord(node->name);
            hashinstall(forest.forestleafs, rec->name, rec);
        }
        node->brother = rec;
        return 0;
    }
    // The node lets go of the shared record in every case, so no inner or
    // removed node keeps pointing at a record that a later change frees.
    if (node->brother == rec) node->brother = nullptr;
    // The shared record is removed only when no other tree still has a leaf of that name. The
    // assert requires that it holds no allocations by then.
    if (rec && !leafElsewhere(node)) {
        ZOR_ASSERT(nodeweight(rec)->walloc->num == 0 && nodeweight(rec)->ralloc->num == 0);
        hashremove(forest.forestleafs, node->name);
        // References to the record are cleared before nodefree releases it.
        cm_clearConsumerRef(rec);
        nodefree(rec);
    }
    // With dynamic shares, a node left without a brother gets a private one.
    if (!node->brother && dynamicShares()) makebros(node);
    return 0;
}

void delPolicyTree(ConsumerTree *tree) {
    if (!tree) return;
    // The loop goes through the next pointers by address, so removing the head of the chain needs
    // no special case.
    for (ConsumerTree **p = &forest.pcb; *p; p = &(*p)->next) {
        if (*p == tree) {
            *p = tree->next;
            break;
        }
    }
    tree->next = nullptr;
    // A table entry is removed only when it is this exact tree.
    if (forest.ptab && hashlookup(forest.ptab, tree->name) == tree)
        hashremove(forest.ptab, tree->name);
    if (forest.changedTrees && hashlookup(forest.changedTrees, tree->name) == tree)
        hashremove(forest.changedTrees, tree->name);
    link_t *cursor;
    initLinkWalk(tree->leaves, &cursor);
    while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor))) refreshForestLeafs(leaf, 0);
    // Private brothers belong to their nodes and go with the tree.
    treewalk(
        tree,
        [](ConsumerNode *n, ConsumerTree *, void *) {
            if (n) freePrivateBrother(n);
            return 0;
        },
        nullptr);
    // Groups are unbound before the tree is freed, so no group keeps a policy pointer to the freed
    // tree.
    unbindGroups(tree);
    delXmlPolicyTree(tree);
    treefree(tree);
}

namespace {

void freeLendingRecord(basket *rec) {
    free(rec->name);
    free(rec);
}

// Every weight record of a node: the current one, then the configured ones.
template <class Fn>
void eachWeight(ConsumerNode *n, Fn fn) {
    // The current weight comes first, then each configured weight in the policies list.
    if (nodeweight(n)) fn(nodeweight(n));
    link_t *cursor;
    initLinkWalk(n->policies, &cursor);
    while (auto *w = static_cast<weight *>(walkLink(&cursor))) fn(w);
}

void unlinkLeaf(ConsumerNode *leaf) {
    eachWeight(leaf, [](weight *w) {
        // The leaf's own lending entries are dropped. borrowFrom holds links only; its entries are
        // unlinked, not freed.
        hashclear(w->lentTab);
        while (auto *rec = static_cast<basket *>(popLink(w->lendTo))) freeLendingRecord(rec);
        while (popLink(w->borrowFrom)) {
        }
    });
    link_t *cursor;
    initLinkWalk(leaf->tree->leaves, &cursor);
    // Every leaf of the same tree, the leaf itself included, loses its lending record keyed by
    // this leaf's path and drops this leaf from its borrowFrom list.
    while (auto *other = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        eachWeight(other, [leaf](weight *w) {
            if (auto *rec = static_cast<basket *>(hashremove(w->lentTab, leaf->path))) {
                removeLink(w->lendTo, rec);
                freeLendingRecord(rec);
            }
            if (w->borrowFrom->num > 0) removeLink(w->borrowFrom, leaf);
        });
    }
}

}  // namespace

void unlinkLendBorrow(ConsumerNode *node) {
    if (!node || !node->tree || !node->tree->leaves) return;
    // Children are handled first; of all the nodes visited, only leaves are unlinked.
    for (ConsumerNode *c = node->child; c; c = c->right) unlinkLendBorrow(c);
    if (isleafnode(node)) unlinkLeaf(node);
}

int isleafnode(ConsumerNode *node) {
    return node && !node->child ? 1 : 0;
}

xmlNodePtr xmlChildElement(xmlNodePtr element, const char *name) {
    if (!element || !name) return nullptr;
    for (xmlNodePtr c = element->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    return nullptr;
}

void refreshconfigfiles() {
    if (zkd && zkd->confDir) upgradeConfigFiles(zkd->confDir);
}

void upgradeConfigFiles(const char *confDir) {
    // Nothing happens without a hierarchy or when its version is exactly "1.2". A null or older
    // version rewrites both files.
    if (!forest.ctree || (forest.ctree->version && strcmp(forest.ctree->version, "1.2") == 0))
        return;
    upgradeFile(confDir, "ConsumerTrees.xml", updConsumerConfFile);
    upgradeFile(confDir, "ResourceGroups.xml", updResourceGrpsConfFile);
}

void freepolicyforest() {
    freeConsumerDocs();
    PolicyForest &f = forest;
    while (f.pcb) delPolicyTree(f.pcb);
    if (f.forestleafs)
        hashfree(f.forestleafs, [](void *rec) { nodefree(static_cast<ConsumerNode *>(rec)); });
    for (hashtab_t *t : {f.ptab, f.changedTrees, f.reclaimtab})
        if (t) hashdestroy(t);
    if (f.ctree) {
        subtreefreeprops(f.ctree->root);
        f.ctree->root = nullptr;
        treerecfree(f.ctree);
    }
    // Resetting to an empty forest lets a later initialisation start with no stale pointers.
    forest = PolicyForest{};
}
