// The distribution pass over the policy forest, its per-tree preparation,
// the demand of each leaf consumer and the minimum-slot alerts.
#include "zorkd/sched/distribute.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "shared/misc/events.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocator.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/borrowing.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/plans.h"
#include "zorkd/sched/rebalance.h"
#include "zorkd/sched/reclaim.h"
#include "zorkd/sched/sched.h"
#include "zorkd/sched/shares.h"
#include "zorkd/sched/walks.h"
#include "zorkd/store/store.h"

namespace {

// Some allocation's reclaimRound was set since the last pass cleared them.
bool reclaimRoundsSet = false;

// Size of the per-level consumer counts; a node whose preference level lies outside 0..99 is not
// counted, and such a level never gets a run of its own.
constexpr int kPreferenceLevels = 100;

weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// The mode switches of the kernel parameters and the policy parameters.
struct Modes {
    // modes() reads these afresh on every call, so a switch changed between passes takes effect at
    // the next scheduleforest or computedemand.
    bool dynamicPlan, baseQuota, parentQuota, reclaimFromSiblings, dynamicShares, alerts;
    bool shareReclaim, reclaimBeforeBorrow, preferAffinity;
};

bool policyParam(const char *name) {
    // An unknown name counts as off, like a disabled entry; the first matching entry wins.
    for (policyparam_t *p = policyparams; p->name; p++)
        if (strcmp(p->name, name) == 0) return p->enable != 0;
    return false;
}

Modes modes() {
    // Without zkd every kernel switch is off, while the three policy parameters are still read.
    Modes m{};
    if (zkd) {
        m.dynamicPlan = zkd->dynamicPlan;
        m.baseQuota = zkd->baseQuota;
        m.parentQuota = zkd->parentQuota;
        m.reclaimFromSiblings = zkd->reclaimFromSiblings;
        m.dynamicShares = zkd->dynamicShares;
        m.alerts = zkd->minimumSlotsAlert;
    }
    m.shareReclaim = policyParam("ShareReclaim");
    m.reclaimBeforeBorrow = policyParam("ReclaimBeforeBorrow");
    m.preferAffinity = policyParam("PreferReclaimAffinity");
    return m;
}

template <class Fn>
void eachAlloc(link_t *q, Fn fn) {
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) fn(a);
}

// Each tree: demand at `level`, then fn.
template <class Fn>
void eachTree(int level, Fn fn) {
    // Demand is recomputed for each tree just before fn, so each phase sees the allocations made
    // by earlier phases and earlier trees.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        computedemand(t, level);
        fn(t);
    }
}

HostGroup *treeGroup(const ConsumerTree *t) {
    // The first bound group serves as the tree's group for demand; a tree with no group list gives
    // null, which matches only allocations that name no group.
    return t->groups ? static_cast<HostGroup *>(peekLink(t->groups)) : nullptr;
}

// Whether the blank-separated list names the group.
bool namesGroup(const char *list, const char *group) {
    // Tokens are separated by one or more blanks and must match whole: the list "big  gpu" names
    // gpu, but not gp and not gpu2. A null list or group never matches.
    if (!list || !group) return false;
    const size_t len = strlen(group);
    for (const char *p = list; *p;) {
        while (*p == ' ') p++;
        const char *end = p;
        while (*end && *end != ' ') end++;
        if (static_cast<size_t>(end - p) == len && strncmp(p, group, len) == 0) return true;
        p = end;
    }
    return false;
}

bool hasSubDemands(const Allocation *a) {
    return a->subDemands && a->subDemands->nentries > 0;
}

template <class Fn>
void eachSubDemand(const Allocation *a, Fn fn) {
    hashwalk_t walk;
    hashwalkinit(a->subDemands, &walk);
    while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) fn(s);
    hashwalkend(&walk);
}

// Slots the allocation still wants from the tree's group; never negative.
long long wantOf(const Allocation *a, const HostGroup *group) {
    // Without sub-demands the want is max minus use, floored at 0: max 5 with use 7 gives 0.
    if (!hasSubDemands(a)) return std::max<long long>(static_cast<long long>(a->max) - a->use, 0);
    long long want = 0, got = 0;
    const char *name = group ? group->name : nullptr;
    eachSubDemand(a, [&](SubDemand *s) {
        got += s->use;
        if (namesGroup(s->groups, name)) want += std::max<long long>(s->num - s->use, 0);
    });
    // Use that no sub-demand accounts for counts against the want. For example, sub-demand A (num
    // 4, use 1, naming the group) and B (num 3, use 2, another group), with a->use 5, give got 3,
    // want 3, beyond 2 and a result of 1.
    const long long beyond = static_cast<long long>(a->use) - got;
    if (beyond > 0) want -= beyond;
    return std::max<long long>(want, 0);
}

long long requestedOf(const Allocation *a) {
    // The total asked, whatever the group or current use; the minimum-slot alert uses it, and
    // negative counts are taken as 0.
    if (!hasSubDemands(a)) return std::max(a->max, 0);
    long long sum = 0;
    eachSubDemand(a, [&sum](SubDemand *s) { sum += std::max(s->num, 0); });
    return sum;
}

// What the queues of a leaf's forest record ask of one tree. The pass asks
// before nearly every phase, so each tree keeps one per leaf (in leaf order)
// and reuses it while no allocation, group or client changed: everything it
// depends on is in the key.
struct LeafDemand {
    const ConsumerNode *leaf = nullptr;
    const ConsumerNode *record = nullptr;
    const HostGroup *group = nullptr;
    int policy = -1;
    bool withHeld = false;  // `held` was looked for (dynamic shares)
    // The value of epochs.alloc when the entry was computed; any later change of that epoch makes
    // the entry stale.
    unsigned long long epoch = 0;
    int demand = 0;        // the wants of the waiting allocations, capped at INT_MAX
    bool working = false;  // a waiting allocation counted
    bool held = false;     // a served allocation of the tree's group, client connected

    bool fits(const ConsumerNode *l, const ConsumerNode *f, const HostGroup *g, int p,
              bool needHeld) const {
        // Every key field must match. An entry computed with held also serves a caller that does
        // not need it, but not the reverse: with dynamic shares on, an entry built without held is
        // recomputed.
        return leaf == l && record == f && group == g && policy == p && epoch == epochs.alloc &&
               (withHeld || !needHeld);
    }
};

// Keyed by tree pointer, with one slot per leaf position in eachLeaf order; if leaves move, the
// leaf pointer stored in a slot no longer matches, so fits fails and the slot is recomputed.
std::unordered_map<const ConsumerTree *, std::vector<LeafDemand>> demandCache;
// With the cache off (setDemandCache(false)), every computedemand walks the queues afresh.
bool demandCacheOn = true;

// The demand of the leaf's queues in the tree, walked afresh.
LeafDemand queueDemand(ConsumerTree *tree, ConsumerNode *leaf, HostGroup *group, bool withHeld,
                       bool quiet) {
    static const char fname[] = "computedemand";
    weight *f = W(leaf->brother);
    LeafDemand d;
    d.leaf = leaf;
    d.record = leaf->brother;
    d.group = group;
    d.policy = tree->distributePolicy;
    d.withHeld = withHeld;
    d.epoch = epochs.alloc;
    long long demand = 0;
    // Only waiting allocations (walloc) count, and only those with a connected client, no group or
    // the tree's group, and no tile requirement in a policy-2 tree. quiet silences the skip logs
    // for the rerun in demandRule.
    eachAlloc(f->walloc, [&](Allocation *a) {
        if (!allocClientConnected(a)) return;
        if (a->group && a->group != group) {
            if (!quiet)
                zor_syslog(LOG_DEBUG,
                           "%s: allocation %s wants group %s, but current group is %s, skip "
                           "calculating the demand",
                           fname, a->id, a->group->name, group ? group->name : "NULL");
            return;
        }
        if (a->tile > 0 && tree->distributePolicy == 2) {
            if (!quiet)
                zor_syslog(LOG_WARNING,
                           "%s: Allocation <%s> has a tile requirement. Slots cannot be allocated "
                           "from resource group <%s> since it uses exclusive host allocation",
                           fname, a->id, group ? group->name : "NULL");
            return;
        }
        // Capping at every step keeps the sum within the int field: two wants of INT_MAX still
        // give INT_MAX.
        demand = std::min<long long>(demand + wantOf(a, group), INT_MAX);
        // working is set even when the want is 0, so a waiting allocation that wants nothing more
        // still marks its branch as having workload.
        d.working = true;
    });
    d.demand = static_cast<int>(demand);
    // held is looked up only when asked for, in the served list (ralloc), with the same client and
    // group tests.
    if (withHeld)
        eachAlloc(f->ralloc, [&](Allocation *a) {
            if (allocClientConnected(a) && (!a->group || a->group == group)) d.held = true;
        });
    return d;
}

// The tree's cached demands, sized to its leaves; stale trees' go first.
std::vector<LeafDemand> &treeDemands(const ConsumerTree *tree) {
    size_t live = 0;
    for (const ConsumerTree *t = forest.pcb; t; t = t->next) live++;
    // Counting live trees costs a walk of the forest on each call. Pruning runs only when the map
    // holds more than 16 entries beyond that count (40 live trees allow 56 entries), and it moves
    // the surviving vectors rather than recomputing them.
    if (demandCache.size() > live + 16) {
        std::unordered_map<const ConsumerTree *, std::vector<LeafDemand>> kept;
        for (const ConsumerTree *t = forest.pcb; t; t = t->next) {
            auto it = demandCache.find(t);
            if (it != demandCache.end()) kept.emplace(t, std::move(it->second));
        }
        demandCache.swap(kept);
    }
    std::vector<LeafDemand> &v = demandCache[tree];
    // Resizing to the current leaf count keeps indexing in range; new slots have a null leaf, so
    // fits fails and they are computed on first use.
    v.resize(static_cast<size_t>(tree->leaves ? tree->leaves->num : 0));
    return v;
}

// One line per leaf and phase: a trace of that consumer, so debug logging of
// a large forest is not flooded with it.
void traceDemand(const ConsumerNode *leaf, int demand, int boost) {
    zor_tracelog(ZOR_DBGKIND_CONSUMER, leaf->path, "%s: node %s demand %d boost %d",
                 "computedemand", leaf->path, demand, boost);
}

// The extra-share iterations: repeated while the allocator asks for more.
void iterate(ConsumerTree *t, int level, int (*give)(ConsumerTree *), GrantList &granted) {
    // At most leaves plus 2 rounds, so a give function that keeps setting TREE_MORE_SHARE still
    // stops; 3 leaves allow 5 rounds.
    const int bound = t->leaves->num + 2;
    for (int round = 0; round < bound; round++) {
        t->flags &= ~TREE_MORE_SHARE;
        give(t);
        allocateLeafs(t, ALLOC_EXTRA, level, granted);
        if (!(t->flags & TREE_MORE_SHARE)) break;
    }
    // Both flags are cleared at the end, because passcheck reports a TREE_MORE_SHARE or
    // NODE_SATISFIED left set after a pass.
    t->flags &= ~TREE_MORE_SHARE;
    eachNode(t, [](ConsumerNode *n) { n->flags &= ~NODE_SATISFIED; });
}

int extShare(ConsumerTree *t) {
    return distributeExtShareByDynamicPlan(t);
}

int planAllocate(ConsumerTree *t, int mode, int level, const Modes &m, GrantList &granted) {
    // When sibling reclaim is on, it replaces the plain plan allocation for every caller.
    return m.reclaimFromSiblings ? distribute_allocate_reclaimSibling(t, mode, level, granted)
                                 : allocateByPlan(t, mode, level, granted);
}

void shareReclaim(int flag, const int *levels, const Modes &m) {
    // Nothing runs without ShareReclaim. The base reclaim covers all trees first. Then each tree
    // gets either the dynamic-plan reclaim, or without dynamic plan the static one (reclaimshares2
    // under parent quota). Each branch recomputes demand at its own phase's level before
    // reclaiming.
    if (!m.shareReclaim) return;
    if ((flag & PHASE_RECLAIM_BASE) && m.dynamicPlan && m.baseQuota) {
        const int level = levels[flagindex(PHASE_RECLAIM_BASE)];
        eachTree(level, [level](ConsumerTree *t) {
            replantree(t);
            reclaimBaseSharesByDynamicPlan(t, 0, level);
        });
    }
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (m.dynamicPlan && (flag & PHASE_RECLAIM_PLAN)) {
            const int level = levels[flagindex(PHASE_RECLAIM_PLAN)];
            computedemand(t, level);
            replantree(t);
            reclaimSharesByDynamicPlan(t, 0, level);
        } else if (!m.dynamicPlan && (flag & PHASE_RECLAIM_STATIC)) {
            computedemand(t, levels[flagindex(PHASE_RECLAIM_STATIC)]);
            if (m.parentQuota)
                reclaimshares2(t);
            else
                reclaimshares(t, 0);
        }
    }
}

void reclaimLent(int flag, const int *levels) {
    if (flag & PHASE_RECLAIM_LENT)
        eachTree(levels[flagindex(PHASE_RECLAIM_LENT)], [](ConsumerTree *t) { reclaimlent(t, 0); });
}

void borrow(int flag, const int *levels, GrantList &granted) {
    if (flag & PHASE_BORROW)
        eachTree(levels[flagindex(PHASE_BORROW)],
                 [&granted](ConsumerTree *t) { borrowandlend(t, LEVEL_ALL, granted); });
}

}  // namespace

int flagindex(int value) {
    int index = 0;
    // The result is the position of the highest set bit and picks a phase bit's slot in levels: 1
    // gives 0, 8 gives 3, 12 gives 3, and 0 also gives 0. Shifting an unsigned copy ends the loop
    // for any input, negative ones included.
    for (unsigned v = static_cast<unsigned>(value); v > 1; v >>= 1) index++;
    return index;
}

void noteReclaimRound(Allocation *a, int level) {
    // Stores level plus 1, so a mark at level 0 is 1 and 0 still means unmarked; the flag lets the
    // next pass skip its clearing walk when nothing was marked.
    a->reclaimRound = level + 1;
    reclaimRoundsSet = true;
}

// Runs scheduleforest once per preference level in use, from 0 upward, so lower levels are served
// first. Returns the grants of every level together with the tail bits of the last run, which the
// caller passes to finishPass.
PassResult scheduleAllPreference() {
    static const char fname[] = "scheduleAllPreference";
    PassResult pass;
    // Slots not set per level keep these starting values, either LEVEL_ALL or 0.
    int levels[NUM_PHASES] = {0,         LEVEL_ALL, LEVEL_ALL, 0,         0,
                              0,         LEVEL_ALL, LEVEL_ALL, 0,         0,
                              LEVEL_ALL, LEVEL_ALL, LEVEL_ALL, LEVEL_ALL, LEVEL_ALL};
    int counts[kPreferenceLevels] = {};
    const PassMemoScope memo;
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        eachNode(t, [&counts](ConsumerNode *n) {
            if (n->preferenceLevel >= 0 && n->preferenceLevel < kPreferenceLevels)
                counts[n->preferenceLevel]++;
        });
    // maxUsed is the highest level in 1..maxLevel with a consumer, or 0. For example, consumers at
    // levels 0, 2 and 7 with maxLevel 5 give maxUsed 2, so only levels 0 and 2 run.
    const int maxLevel = std::clamp(zkd ? zkd->maxPreferenceLevel : 0, 0, kPreferenceLevels - 1);
    int maxUsed = 0;
    for (int l = maxLevel; l > 0; l--)
        if (counts[l]) {
            maxUsed = l;
            break;
        }
    // A walk over every allocation each pass cost more than the rest of a
    // pass with thousands held; marks are rare (whole-host reclaims).
    if (acbTab && reclaimRoundsSet) {
        hashwalk_t walk;
        hashwalkinit(acbTab, &walk);
        while (auto *a = static_cast<Allocation *>(hashwalk(&walk))) a->reclaimRound = 0;
        hashwalkend(&walk);
        reclaimRoundsSet = false;
    }
    for (int l = 0; l <= maxUsed; l++) {
        // Level 0 always runs; higher levels with no consumer are skipped.
        if (l > 0 && counts[l] == 0) continue;
        zor_syslog(LOG_DEBUG, "%s: prefLevel = %d, numConsumers = %d", fname, l, counts[l]);
        // Level 0's mask is a superset of the mask the later levels use, and the last level run
        // adds further bits to whichever mask it has.
        int flag = l == 0 ? (0xcc6 | 0x319) : 0x319;
        // These six phases work at the current level; all other phases keep their slots from the
        // table above.
        for (int bit : {PHASE_LEVEL_TOTALS, PHASE_PLAN_SHARE, PHASE_BASE_SHARE, PHASE_RECLAIM_BASE,
                        PHASE_RECLAIM_PLAN, PHASE_EXTRA_SHARE})
            levels[flagindex(bit)] = l;
        if (l == maxUsed) flag |= 0x7020;
        scheduleforest(flag, levels, pass.grants);
        // The tail is overwritten at each level, so only the last run's tail bits reach
        // finishPass.
        pass.tail = flag & (PHASE_NOTIFY | PHASE_SNAPSHOT);
    }
    return pass;
}

void finishPass(const PassResult &pass) {
    // Notification and snapshots run once, after all levels. Popping each changed tree as it is
    // snapshotted empties forest.changedTrees, which passcheck expects.
    if (pass.tail & PHASE_NOTIFY) notifyReclaimTab(forest.reclaimtab);
    if ((pass.tail & PHASE_SNAPSHOT) && forest.changedTrees)
        while (auto *t = static_cast<ConsumerTree *>(hashpop(forest.changedTrees))) {
            stateTouched();
            consumertree_snapshot(t);
        }
#ifndef NDEBUG
    // Only builds without NDEBUG run the pass check, and only its first broken rule is logged.
    const std::string broken = passcheck();
    if (!broken.empty())
        zor_syslog(LOG_ERR, "%s: pass check: %s", "scheduleAllPreference", broken.c_str());
#endif
}

// Runs the phases in flag in a fixed order: level totals, affinity, own, then either the
// dynamic-plan phases (base, plan, extra) or the static share, then borrowing, lent and share
// reclaim, then alerts. Each phase takes the level its bit maps to in levels. Always returns 0.
int scheduleforest(int flag, const int *levels, GrantList &granted) {
    zor_syslog(LOG_DEBUG, "%s: Entering flag = %d", "scheduleforest", flag);
    const Modes m = modes();
    auto at = [levels](int bit) { return levels[flagindex(bit)]; };
    if (flag & PHASE_LEVEL_TOTALS) levelReserves(at(PHASE_LEVEL_TOTALS));
    if ((flag & PHASE_AFFINITY) && m.preferAffinity) scheduleAffinity(at(PHASE_AFFINITY), granted);
    if (flag & PHASE_OWN) {
        const int level = at(PHASE_OWN);
        // Every tree is made ready and gets its owned slots before any tree allocates; the second
        // walk recomputes demand first.
        eachTree(level, [](ConsumerTree *t) {
            getready(t);
            distributeown(t);
        });
        eachTree(level, [level, &granted](ConsumerTree *t) {
            allocateLeafs(t, ALLOC_OWN, level, granted);
        });
    }
    if (m.dynamicPlan) {
        if ((flag & PHASE_BASE_SHARE) && m.baseQuota) {
            const int level = at(PHASE_BASE_SHARE);
            eachTree(level, [](ConsumerTree *t) { distributebaseshare(t); });
            eachTree(level, [level, &granted](ConsumerTree *t) {
                allocateLeafs(t, 0, level, granted);
                harvestfreebaseshare(t);
            });
        }
        if (flag & PHASE_PLAN_SHARE) {
            const int level = at(PHASE_PLAN_SHARE);
            eachTree(level, [level, &m, &granted](ConsumerTree *t) {
                replantree(t);
                // Policy-2 trees get a plain plan round before the extra plan round that every
                // tree gets.
                if (t->distributePolicy == 2) planAllocate(t, ALLOC_PLAN, level, m, granted);
                planAllocate(t, ALLOC_PLAN_EXTRA, level, m, granted);
            });
        }
        if (flag & PHASE_EXTRA_SHARE) {
            const int level = at(PHASE_EXTRA_SHARE);
            eachTree(level,
                     [level, &granted](ConsumerTree *t) { iterate(t, level, extShare, granted); });
        }
    } else if (flag & PHASE_STATIC_SHARE) {
        const int level = at(PHASE_STATIC_SHARE);
        eachTree(level, [level, &granted](ConsumerTree *t) {
            allocateByPlan(t, ALLOC_PLAN, level, granted);
        });
        eachTree(level, [level, &granted](ConsumerTree *t) {
            distributeshare2(t);
            allocateLeafs(t, 0, level, granted);
        });
        // Under parent quota, a need-share distribution and another allocation round come before
        // the extra-share iterations.
        if (m.parentQuota) {
            eachTree(level, [](ConsumerTree *t) { distributeneedshare(t); });
            eachTree(level,
                     [level, &granted](ConsumerTree *t) { allocateLeafs(t, 0, level, granted); });
        }
        eachTree(level,
                 [level, &granted](ConsumerTree *t) { iterate(t, level, moreshare, granted); });
    }
    // Only the order changes. With ReclaimBeforeBorrow the lent and share reclaims run before
    // borrowing, otherwise after it, and each still checks its own phase bit.
    if (m.reclaimBeforeBorrow) {
        reclaimLent(flag, levels);
        shareReclaim(flag, levels, m);
        borrow(flag, levels, granted);
    } else {
        borrow(flag, levels, granted);
        reclaimLent(flag, levels);
        shareReclaim(flag, levels, m);
    }
    if ((flag & PHASE_ALERT) && m.alerts) consumerAlertCheck();
    // PHASE_NOTIFY and PHASE_SNAPSHOT are the pass's tail: finishPass.
    return 0;
}

// Repeats the allocation steps of scheduleforest at one level with every allocation in affinity
// mode, then reclaims lent slots and, with ShareReclaim, shares in affinity mode. Unlike
// scheduleforest it checks no phase bits.
int scheduleAffinity(int level, GrantList &granted) {
    zor_syslog(LOG_DEBUG, "%s: Entering", "scheduleAffinity");
    const Modes m = modes();
    eachTree(level, [](ConsumerTree *t) {
        getready(t);
        distributeown(t);
    });
    eachTree(level, [level, &granted](ConsumerTree *t) {
        allocateLeafs(t, ALLOC_AFFINITY, level, granted);
    });
    if (m.dynamicPlan) {
        if (m.baseQuota) {
            eachTree(level, [](ConsumerTree *t) { distributebaseshare(t); });
            eachTree(level, [level, &granted](ConsumerTree *t) {
                allocateLeafs(t, ALLOC_AFFINITY, level, granted);
                harvestfreebaseshare(t);
            });
        }
        eachTree(level, [level, &m, &granted](ConsumerTree *t) {
            planAllocate(t, ALLOC_AFFINITY, level, m, granted);
        });
    } else {
        eachTree(level, [](ConsumerTree *t) { distributeshare(t); });
        eachTree(level, [level, &granted](ConsumerTree *t) {
            allocateLeafs(t, ALLOC_AFFINITY, level, granted);
        });
        eachTree(level, [level, &granted](ConsumerTree *t) {
            distributeshare2(t);
            allocateLeafs(t, ALLOC_AFFINITY, level, granted);
        });
        eachTree(level, [level, &granted](ConsumerTree *t) {
            moreshare(t);
            allocateLeafs(t, ALLOC_AFFINITY, level, granted);
        });
    }
    eachTree(level, [](ConsumerTree *t) { reclaimlent(t, RECLAIM_AFFINITY); });
    if (m.shareReclaim) {
        // The static reclaim runs only without parent quota; static plans under parent quota
        // reclaim no shares here.
        if (!m.dynamicPlan && !m.parentQuota)
            eachTree(level, [](ConsumerTree *t) { reclaimshares(t, RECLAIM_AFFINITY); });
        if (m.dynamicPlan) {
            if (m.baseQuota)
                eachTree(level, [level](ConsumerTree *t) {
                    reclaimBaseSharesByDynamicPlan(t, RECLAIM_AFFINITY, level);
                });
            eachTree(level, [level](ConsumerTree *t) {
                reclaimSharesByDynamicPlan(t, RECLAIM_AFFINITY, level);
            });
        }
    }
    return 0;
}

// For each forest leaf record, sums the share and lend reserves of its leaves at exactly this
// level, and separately of leaves at lower levels; computedemand subtracts the lower sum from
// demand. For a record with leaves at level 0 (reserve 3) and level 1 (reserve 2), level 1 gives
// reserve 2 and lowerReserve 3.
void levelReserves(int level) {
    hashtab_t *records = getforestleafs();
    if (!records) return;
    hashwalk_t walk;
    hashwalkinit(records, &walk);
    // Both sums restart at 0 each call because the walk below only adds to them.
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        W(f)->totalBasket.reserve = 0;
        W(f)->totalBasket.lowerReserve = 0;
    }
    hashwalkend(&walk);
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        eachLeaf(t, [level](ConsumerNode *leaf) {
            // Leaves without a record are skipped.
            if (!leaf->brother) return;
            weight *f = W(leaf->brother);
            const long long r =
                static_cast<long long>(W(leaf)->shareBasket.reserve) + W(leaf)->lendBasket.reserve;
            if (leaf->preferenceLevel == level)
                f->totalBasket.reserve = capInt(f->totalBasket.reserve + r);
            else if (leaf->preferenceLevel < level)
                f->totalBasket.lowerReserve = capInt(f->totalBasket.lowerReserve + r);
            // A real share boost is copied to the total boost. Setting the share boost to INT_MAX
            // afterwards keeps a second leaf of the same record, in this tree or another, from
            // copying it again.
            if (f->shareBasket.boost > 0 && f->shareBasket.boost < INT_MAX)
                f->totalBasket.boost = f->shareBasket.boost;
            f->shareBasket.boost = INT_MAX;
        });
}

int updtreeres(ConsumerTree *tree) {
    // A tree without a root is left alone and gives 0. Totals from every bound group are summed in
    // 64 bits and stored capped in the root's total basket.
    if (!tree->root) return 0;
    basket &tb = W(tree->root)->totalBasket;
    long long total = 0, free = 0;
    link_t *cursor;
    initLinkWalk(tree->groups, &cursor);
    while (auto *g = static_cast<HostGroup *>(walkLink(&cursor))) {
        total += g->totalSlots;
        free += g->freeSlots;
    }
    tb.total = capInt(total);
    tb.free = capInt(free);
    zor_syslog(LOG_DEBUG, "%s: tree %s total resource tokens %d", "updtreeres", tree->name,
               tb.total);
    return tb.total;
}

int warmup(ConsumerTree *tree) {
    static const char fname[] = "warmup";
    if (!tree->root) return 0;
    eachNode(tree, [tree](ConsumerNode *n) {
        weight *w = W(n);
        // The root's total free slots are kept, because updtreeres has just set them and the split
        // below reads them.
        if (n != tree->root) w->totalBasket.free = 0;
        w->borrowBasket.free = w->borrowBasket.free2 = 0;
        w->shareBasket.free = w->shareBasket.free2 = 0;
        w->ownBasket.free = 0;
        w->totalBasket.need = w->totalBasket.starve = 0;
    });
    ConsumerNode *root = tree->root;
    weight *w = W(root);
    w->shareBasket.dshare = 1.0;
    if (w->totalBasket.free < 0) {
        zor_syslog(LOG_INFO, "%s: total slots %d less then use slots %d set free 0", fname,
                   w->totalBasket.total, w->totalBasket.use);
        w->totalBasket.free = 0;
    }
    long long own = 0;
    // The root's ownership is the sum of its children's.
    for (ConsumerNode *c = root->child; c; c = c->right) own += W(c)->ownBasket.own;
    w->ownBasket.own = capInt(own);
    // For example, own 10 with own use 4 and borrow use 2 gives freeOwn 4. With total free 9, own
    // free is 4 and share free is 5; with total free 3, own free is 3 and share free stays 0 from
    // the reset. A negative freeOwn gives all free slots to sharing.
    const long long freeOwn = own - w->borrowBasket.use - w->ownBasket.use;
    if (freeOwn < 0) {
        zor_syslog(LOG_INFO, "%s: exception 1 total owned %d total use %d configuration changed?",
                   fname, w->ownBasket.own, w->ownBasket.use);
        w->shareBasket.free = w->totalBasket.free;
        w->ownBasket.free = 0;
    } else if (w->totalBasket.free < freeOwn) {
        zor_syslog(LOG_INFO, "%s: exception 2 total owned %d total free %d, resources lost ?",
                   fname, capInt(freeOwn), w->totalBasket.free);
        w->ownBasket.free = w->totalBasket.free;
    } else {
        w->ownBasket.free = capInt(freeOwn);
        w->shareBasket.free = capInt(w->totalBasket.free - freeOwn);
    }
    w->shareBasket.total = capInt(static_cast<long long>(w->shareBasket.use) + w->shareBasket.free);
    // The shared plan is total slots minus owned slots, never below 0 (total 20 with own 25 gives
    // 0); the static and dynamic plans start equal.
    const int c =
        capInt(std::max<long long>(static_cast<long long>(w->totalBasket.total) - own, 0));
    w->shareBasket.planned = w->shareBasket.staticPlanned = c;
    w->shareBasket.dplanned = c;
    w->ownBasket.total =
        capInt(static_cast<long long>(w->ownBasket.use) + w->ownBasket.free + w->borrowBasket.use);
    return 0;
}

int getready(ConsumerTree *tree) {
    const Modes m = modes();
    // Runs before warmup, because warmup reads the root's total and free slots that this sets.
    updtreeres(tree);
    eachNode(tree, [tree](ConsumerNode *n) { timeaftertime(n, tree); });
    treeshares(tree, m.dynamicShares);
    warmup(tree);
    treesort(tree, prioritycmp2);
    shareplans(tree);
    staticplans(tree, true);
    rebalance(tree);
    return 0;
}

int branchworkload(ConsumerNode *leaf) {
    zor_syslog(LOG_DEBUG, "%s: branch %s has workload", "branchworkload", leaf->path);
    // Marks the leaf's record and the record of every ancestor that has one, so workload shows
    // along the whole branch to the root.
    for (ConsumerNode *n = leaf; n; n = n->parent)
        if (n->brother) W(n->brother)->totalBasket.workload = 1;
    return 0;
}

void setDemandCache(bool on) {
    demandCacheOn = on;
    // The cache is cleared on either setting, so turning it back on never reuses older entries.
    demandCache.clear();
}

// Sets each leaf record's need from its queue demand. Under dynamic shares the workload marks are
// cleared first and set again through branchworkload. At a given level, a leaf of that level has
// the lower levels' reserve taken off its demand; LEVEL_ALL leaves demand whole.
int computedemand(ConsumerTree *tree, int level) {
    const Modes m = modes();
    if (m.dynamicShares)
        eachNode(tree, [](ConsumerNode *n) {
            if (n->brother) W(n->brother)->totalBasket.workload = 0;
        });
    HostGroup *group = treeGroup(tree);
    std::vector<LeafDemand> *cached = demandCacheOn ? &treeDemands(tree) : nullptr;
    size_t index = 0;
    eachLeaf(tree, [&](ConsumerNode *leaf) {
        // The index advances for every leaf, including those without a record, so cache slots stay
        // tied to leaf positions.
        const size_t at = index++;
        if (!leaf->brother) return;
        weight *f = W(leaf->brother);
        weight *lw = W(leaf);
        LeafDemand fresh;
        const LeafDemand *d = &fresh;
        if (cached && at < cached->size()) {
            LeafDemand &c = (*cached)[at];
            if (!c.fits(leaf, leaf->brother, group, tree->distributePolicy, m.dynamicShares))
                c = queueDemand(tree, leaf, group, m.dynamicShares, false);
            d = &c;
        } else {
            fresh = queueDemand(tree, leaf, group, m.dynamicShares, false);
        }
        long long demand = d->demand;
        if (d->working && m.dynamicShares) branchworkload(leaf);
        if (level != LEVEL_ALL && leaf->preferenceLevel == level) {
            lw->totalBasket.lowerReserve = f->totalBasket.lowerReserve;
            // Demand 7 with lower reserve 3 gives a need of 4; a lower reserve of 9 gives 0.
            demand = std::max<long long>(demand - lw->totalBasket.lowerReserve, 0);
        }
        f->totalBasket.need = capInt(demand);
        if (demand > 0) {
            // In policy-2 trees, a leaf with a boost adds its record's total boost to the need.
            if (tree->distributePolicy == 2 && lw->totalBasket.boost > 0)
                f->totalBasket.need =
                    capInt(static_cast<long long>(f->totalBasket.need) + f->totalBasket.boost);
            traceDemand(leaf, capInt(demand), f->totalBasket.boost);
            return;
        }
        traceDemand(leaf, 0, f->totalBasket.boost);
        // With no demand, the boosts of the leaf and of its record are cleared.
        if (lw->totalBasket.boost > 0) {
            f->totalBasket.boost = f->shareBasket.boost = lw->totalBasket.boost = 0;
        }
        // A leaf with nothing waiting but with served work still marks its branch.
        if (m.dynamicShares && d->held) branchworkload(leaf);
    });
    return 0;
}

// For each forest leaf record whose hierarchy consumer sets an SLA minimum and has asked for
// slots, compares the slots it uses across all trees with that minimum, and logs an event once it
// has stayed below for slaTimeout seconds.
int consumerAlertCheck() {
    hashtab_t *records = getforestleafs();
    if (!records || !forest.ctree) return 0;
    hashwalk_t walk;
    hashwalkinit(records, &walk);
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        // Properties come from the hierarchy node of the same name; a name missing there is
        // skipped.
        auto *named = static_cast<link_t *>(hashlookup(forest.ctree->nodebyname, f->name));
        auto *h = named ? static_cast<ConsumerNode *>(peekLink(named)) : nullptr;
        ConsumerProperties *p = h ? nodeprops(h) : nullptr;
        if (!p || p->slaMinimum == 0) continue;
        long long requested = 0;
        eachAlloc(W(f)->ralloc, [&requested](Allocation *a) { requested += requestedOf(a); });
        eachAlloc(W(f)->walloc, [&requested](Allocation *a) { requested += requestedOf(a); });
        if (requested == 0) continue;
        long long allocated = 0;
        for (ConsumerTree *t = forest.pcb; t; t = t->next) {
            auto *q = static_cast<link_t *>(hashlookup(t->nodebyname, f->name));
            if (auto *n = q ? static_cast<ConsumerNode *>(peekLink(q)) : nullptr)
                allocated += W(n)->totalBasket.use;
        }
        const time_t now = zor_time();
        // The first check starts the clock instead of alerting at once.
        if (p->slaLastOk == 0) p->slaLastOk = now;
        if (allocated >= p->slaMinimum) {
            p->slaLastOk = now;
            continue;
        }
        // Fully served below the minimum: nothing is missing, unless every
        // check is to alert (timeout 0).
        if (allocated == requested) p->slaLastOk = now;
        // With minimum 4, timeout 60, and 2 allocated of 5 requested, the event fires at the first
        // check at least 60 seconds after the last one at or above 4. Resetting slaLastOk
        // afterwards spaces repeat alerts by the timeout.
        if (now - p->slaLastOk >= p->slaTimeout) {
            stateTouched();
            zor_logevent("tav_zorkd", 16,
                         "Consumer <%s> has been under allocated than the configured minimum "
                         "number <%d>, currently allocated <%d> in cluster <%s>",
                         f->name, p->slaMinimum, capInt(allocated),
                         zkd && zkd->clusterName ? zkd->clusterName : "");
            p->slaLastOk = now;
        }
    }
    hashwalkend(&walk);
    return 0;
}

namespace {

// Returns the first broken rule for one node as text that names it, or an empty string. Inner
// nodes must use exactly their children's sums and plan at least what their children plan; a leaf
// with a parent must have its name's forest record as brother.
std::string nodeRule(ConsumerNode *n, hashtab_t *records) {
    static const char *const names[] = {"total", "own", "share", "borrow", "lend"};
    weight *w = W(n);
    const basket *bs[] = {&w->totalBasket, &w->ownBasket, &w->shareBasket, &w->borrowBasket,
                          &w->lendBasket};
    const std::string at = std::string(" at ") + (n->path ? n->path : n->name);
    for (int i = 0; i < 5; i++) {
        const basket &b = *bs[i];
        for (int v : {b.total, b.free, b.free2, b.use, b.need, b.starve, b.unreserved, b.planned,
                      b.staticPlanned, b.target, b.lent, b.reserve})
            if (v < 0) return std::string("negative count in the ") + names[i] + " basket" + at;
    }
    if (w->ownBasket.own < 0) return "negative ownership" + at;
    if (static_cast<long long>(w->totalBasket.use) !=
        static_cast<long long>(w->ownBasket.use) + w->shareBasket.use + w->borrowBasket.use)
        return "total use is not own + share + borrow use" + at;
    if (w->shareBasket.planned > w->shareBasket.shareLimit) return "plan above ShareLimit" + at;
    if (n->child) {
        long long use[4] = {}, planned = 0, staticPlanned = 0;
        for (ConsumerNode *c = n->child; c; c = c->right) {
            weight *cw = W(c);
            use[0] += cw->totalBasket.use;
            use[1] += cw->ownBasket.use;
            use[2] += cw->shareBasket.use;
            use[3] += cw->borrowBasket.use;
            planned += cw->shareBasket.planned;
            staticPlanned += cw->shareBasket.staticPlanned;
        }
        // Only the first four baskets are compared; lend use is not summed.
        for (int i = 0; i < 4; i++)
            if (use[i] != bs[i]->use)
                return std::string("use of the ") + names[i] + " basket is not the children's sum" +
                       at;
        if (planned > w->shareBasket.planned) return "children's plans exceed the parent's" + at;
        if (staticPlanned > w->shareBasket.staticPlanned)
            return "children's static plans exceed the parent's" + at;
    } else if (n->parent && (!records || hashlookup(records, n->name) != n->brother)) {
        return "leaf's brother is not its name's record" + at;
    }
    if (n->flags & NODE_SATISFIED) return "satisfied flag left set" + at;
    return {};
}

// A cached demand that no longer matches its queues: some change of an
// allocation did not call allocsChanged().
std::string demandRule(ConsumerTree *t) {
    auto it = demandCache.find(t);
    if (it == demandCache.end()) return {};
    const std::vector<LeafDemand> &cached = it->second;
    HostGroup *group = treeGroup(t);
    size_t at = 0;
    std::string broken;
    eachLeaf(t, [&](ConsumerNode *leaf) {
        const size_t i = at++;
        if (!broken.empty() || i >= cached.size() || !leaf->brother) return;
        const LeafDemand &c = cached[i];
        // Entries that no longer fit are skipped, since the next computedemand recomputes them
        // anyway. Only entries a pass would reuse are rechecked, quietly and with their own
        // withHeld.
        if (!c.fits(leaf, leaf->brother, group, t->distributePolicy, false)) return;
        const LeafDemand now = queueDemand(t, leaf, group, c.withHeld, true);
        if (now.demand != c.demand || now.working != c.working || now.held != c.held)
            broken = "cached demand " + std::to_string(c.demand) + " of " + leaf->path +
                     " is stale: its queues ask " + std::to_string(now.demand);
    });
    return broken;
}

}  // namespace

// Returns the first broken rule found: per tree, then the changed-tree set, then alloccheck and
// then reclaimcheck. An empty string means every check passed.
std::string passcheck() {
    hashtab_t *records = getforestleafs();
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (t->flags & TREE_MORE_SHARE)
            return std::string("more-share flag left set on ") + t->name;
        std::string broken;
        eachNode(t, [&broken, records](ConsumerNode *n) {
            if (broken.empty()) broken = nodeRule(n, records);
        });
        if (!broken.empty()) return broken;
        broken = demandRule(t);
        if (!broken.empty()) return broken;
    }
    if (forest.changedTrees && forest.changedTrees->nentries > 0)
        return "changed trees left after the pass";
    const std::string broken = alloccheck();
    return broken.empty() ? reclaimcheck() : broken;
}
