// Resource groups changed at run time.
#include "zorkd/sched/group_change.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "shared/tree2/xml_save.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// Bit of the allocation flags read by checkAndRollbackPolicyParam: set means exclusive, which goes
// with distributePolicy 2.
enum { ALLOC_EXCLUSIVE = 0x4 };

// A null text passes, so optional fields may be absent, but any text that is present must pass
// xmlCanCarry.
bool carried(const char *text) {
    return !text || xmlCanCarry(text);
}

// Texts of the record the file must carry: 1 when one cannot be.
int badRecord(const zor_hostgroupconf_t *conf) {
    if (badGroupName(conf->name)) return 1;
    if (!carried(conf->description) || !carried(conf->resreq) || !carried(conf->slotFormula))
        return 1;
    // A negative count is refused before the loop, so members is never read with a bad count.
    if (conf->count < 0) return 1;
    for (int i = 0; i < conf->count; i++) {
        const char *host = conf->members[i].host;
        // Unlike the optional texts, a member host may not be null or empty.
        if (!host || !*host || !xmlCanCarry(host)) return 1;
    }
    return 0;
}

// Whether `path` is a leaf other than the root of a policy tree besides `tree`.
bool leafElsewhere(const char *path, const ConsumerTree *tree) {
    // Only a node with a parent and no child counts, so another tree's root never matches, even
    // for the path "/".
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (t == tree) continue;
        ConsumerNode *n = nodelookup(t, path);
        if (n && n->parent && !n->child) return true;
    }
    return false;
}

// Whether an allocation holds slots through the group's tree.
bool groupBusy(const HostGroup *g) {
    ConsumerTree *t = g->policy;
    if (!t || !t->nodebypath) return false;
    hashwalk_t w;
    hashwalkinit(t->nodebypath, &w);
    bool busy = false;
    // The walk stops at the first busy node, and hashwalkend still runs after it.
    while (!busy) {
        auto *n = static_cast<ConsumerNode *>(hashwalk(&w));
        if (!n) break;
        // `below` is the path without its tree component: "/T/a/b" gives "/a/b". The root and any
        // node without a second component are skipped. isConsumerBusy gets 0 when that sub-path is
        // also a leaf of another tree, else 1.
        const char *below = n->path ? strchr(n->path + 1, '/') : nullptr;
        if (!n->parent || !below) continue;
        busy = isConsumerBusy(n, leafElsewhere(below, t) ? 0 : 1) != 0;
    }
    hashwalkend(&w);
    return busy;
}

bool allocUsesGroup(const Allocation *a, const HostGroup *g) {
    if (a->group == g) return true;
    if (!a->hosts) return false;
    // The hosts list is circular with its head as the end mark: the walk starts at forw and stops
    // on returning to a->hosts.
    for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
         h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw)
        if (h->group == g) return true;
    return false;
}

bool queueUses(link_t *q, const HostGroup *g) {
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *a = static_cast<Allocation *>(walkLink(&cursor)))
        if (allocUsesGroup(a, g)) return true;
    return false;
}

// An allocation waiting at LOST_AND_FOUND for a host of the group.
bool lostAndFoundUses(const HostGroup *g) {
    ConsumerNode *lf = getforestleaf(LOST_AND_FOUND);
    weight *w = lf ? nodeweight(lf) : nullptr;
    // Both the ralloc and the walloc queues of the LOST_AND_FOUND leaf are scanned, and a missing
    // leaf or weight means not in use.
    return w && (queueUses(w->ralloc, g) || queueUses(w->walloc, g));
}

// 80 when the group cannot go now.
int groupInUse(const HostGroup *g, const char *fname) {
    // The tree check runs first, and the lost-and-found queues are scanned only when no consumer
    // is busy.
    if (groupBusy(g) || lostAndFoundUses(g)) {
        zor_syslog(LOG_DEBUG, "%s: resource group %s is in use", fname, g->name);
        return ZORE_GROUP_IN_USE;
    }
    return 0;
}

// The list and the table must stay in step: every add and remove goes through this pair.
void insertGroup(HostGroup *g) {
    listprepend(resGroups.hgcb, g);
    hashinstall(resGroups.hgtab, g->name, g);
}

void removeGroup(HostGroup *g) {
    listremove(resGroups.hgcb, g);
    hashremove(resGroups.hgtab, g->name);
}

// A new group binds the first tree, in file order, that names it and has no group.
void bindWaitingTree(HostGroup *g) {
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        const char *kept = keptTreeGroupName(t);
        // A tree that already holds a group, or kept no group name, is passed over.
        if ((t->groups && t->groups->num) || !kept || strcmp(kept, g->name) != 0) continue;
        enqueueLink(t->groups, g);
        g->policy = t;
        free(g->consumerTreeName);
        g->consumerTreeName = strdup(t->name);
        // Once bound, the tree's kept name is forgotten and updPTree is raised so the forest picks
        // up the tree's new group.
        forgetTreeGroupName(t);
        forest.updPTree = 1;
        return;
    }
}

}  // namespace

int badGroupName(const char *name) {
    // Refusing "/" also keeps the name one path component in the status file path that
    // delHostGroup builds.
    return !name || !*name || strchr(name, '/') || !xmlCanCarry(name) ? 1 : 0;
}

int createHostGroup(const zor_hostgroupconf_t *conf, HostGroup **out) {
    static const char fname[] = "createHostGroup";
    *out = nullptr;
    HostGroup *g = newHostGroup(conf->name);
    if (!g) return ZORE_NO_MEM;
    int rc = 0;
    if (conf->description && *conf->description) g->description = strdup(conf->description);
    // The formula flag takes precedence over value. A value of zero or less leaves availableSlots
    // as newHostGroup set it.
    if (conf->flags & ZOR_HOSTGROUP_FORMULA) {
        // A null formula is compiled as "". A compile failure sets rc, so the resreq and member
        // steps below are skipped.
        g->slotsFormula = strdup(conf->slotFormula ? conf->slotFormula : "");
        g->slotsExpr = compileSelect(g->slotsFormula);
        if (!g->slotsExpr) {
            zor_syslog(LOG_ERR, "%s(): The slots formula %s is not valid.", fname, g->slotsFormula);
            rc = ZORE_BAD_FORMULA;
        }
    } else if (conf->value > 0) {
        g->availableSlots = boundHostSlots(conf->value, g->name);
    }
    if (rc == 0 && (conf->flags & ZOR_HOSTGROUP_RESREQ)) {
        // Here members come from matching, so the sets are sized for all hosts (0 without zkd). An
        // empty resreq leaves resReq unset and is not an error.
        makeGroupSets(g, zkd ? zkd->numHosts : 0);
        if (conf->resreq && *conf->resreq) {
            g->resReqText = strdup(conf->resreq);
            g->resReq = compileResReq(g->resReqText);
            if (!g->resReq) {
                zor_syslog(LOG_ERR, "%s(): resource request %s is invalid", fname, g->resReqText);
                rc = ZORE_BAD_RESREQ;
            } else if (isDynamicResReq(static_cast<ResReq *>(g->resReq))) {
                zor_syslog(LOG_ERR,
                           "creatHostGroup(): resource request %s for group %s is invalid "
                           "(contains dynamic resources)",
                           g->resReqText, g->name);
                rc = ZORE_BAD_DYNAMIC_RESREQ;
            }
        }
    } else if (rc == 0) {
        makeGroupSets(g, conf->count);
        for (int i = 0; i < conf->count; i++) {
            HostAcct *e = makehostacct();
            e->name = strdup(conf->members[i].host);
            listpush(g->hostEntries, e);
            installHostAcct(g->hostTab, e->name, e);
            // Member slots are set only when positive, bounded by boundHostSlots, with slotSource
            // 0.
            if (conf->members[i].slots > 0) {
                e->slots.numSlots = e->slots.numFree = boundHostSlots(conf->members[i].slots, e->name);
                e->slots.slotSource = 0;
            }
        }
    }
    if (rc) {
        freeHostGroup(g);
        return rc;
    }
    *out = g;
    return 0;
}

int addHostGroup(const zor_hostgroupconf_t *conf, const char *groupsPath) {
    // A bad record gives 1 before any lookup. The group is populated before it is inserted and
    // bound, and the file is written last.
    if (badRecord(conf)) return 1;
    if (findHostGroup(conf->name)) return ZORE_GROUP_EXISTS;
    HostGroup *g = nullptr;
    if (int rc = createHostGroup(conf, &g)) return rc;
    populateOneHostGroup(g);
    insertGroup(g);
    bindWaitingTree(g);
    return updResourceGrpsConfFile(groupsPath);
}

int setHostGroup(const zor_hostgroupconf_t *conf, const char *groupsPath) {
    static const char fname[] = "zorsethostgroup";
    if (badRecord(conf)) return 1;
    HostGroup *old = findHostGroup(conf->name);
    if (!old) return ZORE_GROUP_NOT_EXIST;
    // The in-use check comes before the replacement is built, so a refusal changes nothing.
    if (int rc = groupInUse(old, fname)) return rc;
    HostGroup *g = nullptr;
    if (int rc = createHostGroup(conf, &g)) return rc;
    populateOneHostGroup(g);
    ConsumerTree *tree = old->policy;
    if (tree) {
        // The replacement takes over the old group's tree and tree name before the old group is
        // freed.
        if (old->consumerTreeName) g->consumerTreeName = strdup(old->consumerTreeName);
        g->policy = tree;
    }
    removeGroup(old);
    freeHostGroup(old);  // also leaves the tree's group list
    // The new group joins the tree's list only after the old one has left it.
    if (tree) enqueueLink(tree->groups, g);
    insertGroup(g);
    defaultGroupChanged(old, g);
    forest.updPTree = 1;
    return updResourceGrpsConfFile(groupsPath);
}

int delHostGroup(const char *name, const char *groupsPath, const char *consumersPath,
                 const char *workDir) {
    static const char fname[] = "zordelhostgroup";
    if (badGroupName(name)) return 1;
    HostGroup *g = findHostGroup(name);
    if (!g) return ZORE_GROUP_NOT_EXIST;
    if (int rc = groupInUse(g, fname)) return rc;
    ConsumerTree *tree = g->policy;
    // The name is copied because g->name goes with freeHostGroup, and the status path below still
    // needs it.
    const std::string groupName = g->name;
    removeGroup(g);
    freeHostGroup(g);
    defaultGroupChanged(g, nullptr);
    // The groups file is written first. The consumers file is written only when a tree was bound,
    // and the groups file's error, if any, is the one returned.
    int rc = updResourceGrpsConfFile(groupsPath);
    if (tree) {
        delPolicyTree(tree);
        const int crc = updConsumerConfFile(consumersPath);
        if (rc == 0) rc = crc;
    }
    // For example, workDir "/w" and group "g1" give "/w/zorkd/consumer/g1.status", and a null
    // workDir uses ".". The unlink result is ignored.
    const std::string status =
        std::string(workDir ? workDir : ".") + "/zorkd/consumer/" + groupName + ".status";
    unlink(status.c_str());
    return rc;
}

void checkAndRollbackPolicyParam(ConsumerTree *tree, const char *group, int allocFlags,
                                 const char *consumersPath) {
    static const char *const names[] = {"stacked", "balanced", "exclusive"};
    if (!tree) return;
    const int was = tree->distributePolicy;
    const bool exclusive = (allocFlags & ALLOC_EXCLUSIVE) != 0;
    int now = was;
    // Exclusive forces 2. Non-exclusive turns 2 into 0 and keeps 0 or 1. For example, was 1 with
    // the exclusive bit gives 2, while was 1 without it returns here unchanged.
    if (!exclusive && was == 2) now = 0;
    if (exclusive && was != 2) now = 2;
    if (now == was) return;
    tree->distributePolicy = now;
    refreshXmlPolicyTree(tree);
    // The tree keeps the new policy even when the write fails; only the warning depends on it. An
    // out-of-range old value is logged as "stacked".
    if (updConsumerConfFile(consumersPath) == 0)
        zor_syslog(LOG_WARNING,
                   "%s: Roll back the allocation policy of <%s> resource group to '%s' policy "
                   "since it has changed to '%s' while the resource group has allocations.",
                   "checkAndRollbackPolicyParam", group ? group : "", names[now],
                   names[was >= 0 && was <= 2 ? was : 0]);
}
