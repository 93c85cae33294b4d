// The distribution pass: phase order per preference level and mode, slot
// totals from the group, demand of each leaf consumer, and the plans and
// shares handed down small trees (exact to the slot).
#include "zorkd/sched/distribute.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/zorkd/sched/pass_fixture.h"
#include "zorkd/sched/shares.h"

namespace {

// Reads back the captured log of a pass: both helpers scan log.texts() in logged order and keep
// only the lines they recognise.
class PassTest : public PassFixture {
  protected:
    // The flags of the scheduleforest runs logged, in order.
    std::vector<int> flagsRun() {
        // A line ending in "Entering flag = 4063" yields 4063: the text after the 16-character
        // marker is parsed by std::stoi, which ignores anything after the digits.
        std::vector<int> out;
        for (const std::string &t : log.texts()) {
            const auto at = t.find("Entering flag = ");
            if (at != std::string::npos) out.push_back(std::stoi(t.substr(at + 16)));
        }
        return out;
    }
    // The functions that logged "Entering", in order, among `names`.
    std::vector<std::string> entered(const std::vector<std::string> &names) {
        std::vector<std::string> out;
        // Only exact "name: Entering" lines count, so lines that merely contain a name are
        // skipped; the result follows log order, not the order of `names`.
        for (const std::string &t : log.texts())
            for (const std::string &n : names)
                if (t == n + ": Entering") out.push_back(n);
        return out;
    }
};

// With preference off (maxPreferenceLevel 0) the pass runs once; otherwise it runs level 0 plus
// each level some consumer uses, each run logging its flag.
TEST_F(PassTest, OneRunPerPreferenceLevelInUse) {
    struct Case {
        int maxLevel;
        std::vector<int> levelsUsed;
        std::vector<int> flags;
    };
    // Each case builds one 10-slot tree with one child per entry of levelsUsed, carrying that
    // preference level; flags is the exact sequence flagsRun must report.
    const Case cases[] = {
        {0, {0}, {32767}},
        {0, {0, 2}, {32767}},  // preference off: one run whatever the levels
        {4, {0, 2}, {4063, 29497}},
        {4, {0, 1, 2}, {4063, 793, 29497}},
        {4, {3}, {4063, 29497}},  // level 0 always runs
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxLevel);
        ConsumerTree *t = tree("T", 10);
        int i = 0;
        for (int level : c.levelsUsed) {
            ConsumerNode *n = node(t->root, numbered("c", i++).c_str());
            n->preferenceLevel = level;
        }
        bind();
        // Set after bind() and before the pass, so the pass reads this case's level.
        record.maxPreferenceLevel = c.maxLevel;
        // Cleared after building, so flagsRun sees only the lines of this one pass.
        log.clear();
        pass();
        EXPECT_EQ(flagsRun(), c.flags);
        // The next case builds a fresh tree "T" of its own.
        dropForest();
    }
}

// noteReclaimRound takes an allocation from round 2 to 3; one pass over the allocation table must
// bring it back to 0.
TEST_F(PassTest, ReclaimRoundIsResetEachPass) {
    tree("T", 4);
    bind();
    // The pass finds the allocation through acbTab, so it is installed there under key "1".
    acbTab = hashmake(11);
    Allocation a{};
    noteReclaimRound(&a, 2);
    // Asserted first so that the 0 after the pass shows the reset and not an untouched field.
    ASSERT_EQ(a.reclaimRound, 3);
    hashinstall(acbTab, "1", &a);
    pass();
    EXPECT_EQ(a.reclaimRound, 0);
}

// Only the functions in `names` are tracked; every other "Entering" line in the log is ignored by
// entered().
TEST_F(PassTest, ModeSwitchesChooseTheSharePhases) {
    const std::vector<std::string> names = {"distributeown",    "distributebaseshare",
                                            "cptdplan4trees",   "distributeExtShareByDynamicPlan",
                                            "distributeshare2", "distributeneedshare",
                                            "moreshare",        "scheduleAffinity"};
    struct Case {
        const char *label;
        int dynamicPlan, baseQuota, parentQuota, affinity;
        std::vector<std::string> calls;
    };
    // The group has no hosts: the share handed to the leaf stays unused, so
    // each extra-share loop runs one more round.
    const Case cases[] = {
        {"static", 0, 0, 0, 0, {"distributeown", "distributeshare2", "moreshare", "moreshare"}},
        {"parent quota",
         0,
         0,
         1,
         0,
         {"distributeown", "distributeshare2", "distributeneedshare", "moreshare", "moreshare"}},
        {"dynamic",
         1,
         0,
         0,
         0,
         {"cptdplan4trees", "distributeown", "cptdplan4trees", "distributeExtShareByDynamicPlan",
          "distributeExtShareByDynamicPlan", "cptdplan4trees"}},
        {"dynamic, base quota",
         1,
         1,
         0,
         0,
         // The two reclaim replans log back to back: the log writes a repeat once.
         {"cptdplan4trees", "distributeown", "distributebaseshare", "cptdplan4trees",
          "distributeExtShareByDynamicPlan", "cptdplan4trees"}},
        {"affinity",
         0,
         0,
         0,
         1,
         {"scheduleAffinity", "distributeown", "distributeshare2", "moreshare", "distributeown",
          "distributeshare2", "moreshare", "moreshare"}},
    };
    // Each mode gets a one-leaf tree wanting 3 of 10 slots and a cleared log before its single
    // pass.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ConsumerTree *t = tree("T", 10);
        ConsumerNode *a = node(t->root, "a");
        bind();
        want(a, 3);
        record.dynamicPlan = c.dynamicPlan;
        record.baseQuota = c.baseQuota;
        record.parentQuota = c.parentQuota;
        // The case's affinity switch goes into the third policy parameter; the expected affinity
        // calls appear only when it is set.
        policyparams[2].enable = c.affinity;
        log.clear();
        pass();
        // The log may write a repeated line once, depending on the clock:
        // runs of the same call count as one.
        auto runs = [](std::vector<std::string> v) {
            // std::unique drops adjacent repeats: {"distributeown", "moreshare", "moreshare"}
            // becomes {"distributeown", "moreshare"}. It is applied to both sides, so an expected
            // list may spell repeats out.
            v.erase(std::unique(v.begin(), v.end()), v.end());
            return v;
        };
        EXPECT_EQ(runs(entered(names)), runs(c.calls));
        dropForest();
    }
}

// The root's total comes from the group on every pass: changing the group's slots between passes
// moves the total from 12 to 20.
TEST_F(PassTest, TotalsFollowTheGroup) {
    ConsumerTree *t = tree("T", 12);
    node(t->root, "a");
    bind();
    pass();
    EXPECT_EQ(W(t->root)->totalBasket.total, 12);
    EXPECT_TRUE(log.logged("updtreeres: tree T total resource tokens 12"));
    groups[0]->totalSlots = 20;
    groups[0]->freeSlots = 20;
    pass();
    EXPECT_EQ(W(t->root)->totalBasket.total, 20);
}

// Each child's shareBasket plan after one pass, compared child by child in creation order.
TEST_F(PassTest, PlansBySharesExactToTheSlot) {
    struct Case {
        const char *label;
        int dynamicPlan;
        int slots;
        std::vector<int> shares;
        std::vector<int> demand;
        std::vector<int> plans;
    };
    // shares and demand give one value per child; a demand of 0 means the child wants nothing.
    // Under 1:1:1 shares, 10 slots end as 4,4,2 in static mode and 4,3,3 in dynamic mode.
    const Case cases[] = {
        {"static thirds", 0, 10, {1, 1, 1}, {100, 100, 100}, {4, 4, 2}},
        {"dynamic thirds", 1, 10, {1, 1, 1}, {100, 100, 100}, {4, 3, 3}},
        // 9/14 of 42 is 27.000000000000004 in doubles: the ratio rounds up.
        {"static 9:5", 0, 42, {9, 5}, {100, 100}, {28, 14}},
        {"dynamic 9:5", 1, 42, {9, 5}, {100, 100}, {27, 15}},
        {"dynamic, small need replanned", 1, 10, {10, 1, 1}, {2, 100, 100}, {2, 4, 4}},
        {"dynamic, idle sibling", 1, 9, {1, 1, 1}, {0, 100, 100}, {0, 5, 4}},
        {"dynamic, zero shares", 1, 10, {0, 0}, {5, 5}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ConsumerTree *t = tree("T", c.slots);
        std::vector<ConsumerNode *> kids;
        for (size_t i = 0; i < c.shares.size(); i++)
            kids.push_back(node(t->root, numbered("c", i).c_str(), c.shares[i]));
        bind();
        for (size_t i = 0; i < kids.size(); i++)
            if (c.demand[i]) want(kids[i], c.demand[i]);
        record.dynamicPlan = c.dynamicPlan;
        pass();
        EXPECT_EQ(planned(t->root), c.plans);
        dropForest();
    }
}

// Both children have share 0 and a is borrow-only; the dynamic plan must still end, splitting the
// 10 slots 5 and 5.
TEST_F(PassTest, BorrowOnlySiblingsSplitThePlanWithoutHanging) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a", 0);
    ConsumerNode *b = node(t->root, "b", 0);
    W(a)->shareBasket.borrowOnly = -2;  // Shares 0 of a borrow-only consumer
    bind();
    want(a, 10);
    want(b, 10);
    record.dynamicPlan = 1;
    pass();
    EXPECT_EQ(planned(t->root), (std::vector<int>{5, 5}));
}

// a's shareLimit of 2 caps its plan in both modes; b keeps its half (5) in static mode and takes
// the other 8 in dynamic mode.
TEST_F(PassTest, ShareLimitCapsThePlan) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a");
    ConsumerNode *b = node(t->root, "b");
    W(a)->shareBasket.shareLimit = 2;
    bind();
    want(a, 10);
    want(b, 10);
    // The same forest is passed twice, static first, so the dynamic pass starts from the static
    // pass's counters.
    for (int dynamic : {0, 1}) {
        record.dynamicPlan = dynamic;
        pass();
        EXPECT_EQ(W(a)->shareBasket.planned, 2) << dynamic;
        EXPECT_EQ(W(b)->shareBasket.planned, dynamic ? 8 : 5) << dynamic;
    }
}

// Owned slots total 4 + 6 = 10 against 8 in the group. b, with the lower priority value 1, sorts
// first and gets its 6; a gets the remaining 2, and the shortfall is logged.
TEST_F(PassTest, OwnershipByPriorityWhenTheGroupShrank) {
    ConsumerTree *t = tree("T", 8);
    ConsumerNode *a = node(t->root, "a");
    ConsumerNode *b = node(t->root, "b");
    W(a)->ownBasket.own = 4;
    W(a)->priority = 2;
    W(b)->ownBasket.own = 6;
    W(b)->priority = 1;
    bind();
    pass();
    EXPECT_EQ(W(a)->ownBasket.free, 2);
    EXPECT_EQ(W(b)->ownBasket.free, 6);
    EXPECT_EQ(t->root->child, b);  // sorted by Priority
    EXPECT_TRUE(log.logged("warmup: exception 2 total owned 10 total free 8, resources lost ?"));
}

// Six allocations, each testing one rule of computedemand: counted (5 and 7), another group's (9),
// a client in state 2 (11), a tiled one (13) and one with sub-demands (100, use 4).
TEST_F(PassTest, DemandOfEachLeaf) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a");
    bind();
    HostGroup *mine = groups[0];
    // A group the tree is not bound to; only its name is set, for the log line.
    HostGroup other{};
    other.name = const_cast<char *>("other");
    // The client is in state 2, and the expected total leaves its 11 out.
    ClientControlBlock gone{};
    gone.state = 2;

    want(a, 5);
    want(a, 7, mine);
    want(a, 9, &other);  // another group's
    want(a, 11)->client = &gone;
    Allocation *tiled = want(a, 13);
    tiled->tile = 2;
    Allocation *sub = want(a, 100);
    sub->use = 4;
    sub->subDemands = hashmake(13);
    // Each sub-demand is calloc'd and keyed in the allocation's table by its groups string; only a
    // string naming "T-group" as a whole word counts.
    auto addSub = [sub](const char *groups, int num, int use) {
        auto *s = static_cast<SubDemand *>(calloc(1, sizeof(SubDemand)));
        s->groups = strdup(groups);
        s->num = num;
        s->use = use;
        hashinstall(sub->subDemands, s->groups, s);
    };
    addSub("x T-group y", 6, 1);  // names the group: 5 wanted
    addSub("T-groupZ", 8, 2);     // does not
    // use 4 is one beyond the 3 got under sub-demands: 5 - 1.

    computedemand(t, LEVEL_ALL);
    // A leaf's demand is kept on its brother node: 5 + 7 + 13 + 4 = 29, with the other group's 9
    // and the state-2 client's 11 left out.
    EXPECT_EQ(W(a->brother)->totalBasket.need, 5 + 7 + 13 + 4);
    EXPECT_TRUE(log.logged("allocation 3 wants group other, but current group is T-group"));

    // Under distributePolicy 2 the tiled allocation (the fifth created) is dropped: 29 - 13 = 20.
    t->distributePolicy = 2;
    computedemand(t, LEVEL_ALL);
    EXPECT_EQ(W(a->brother)->totalBasket.need, 5 + 7 + 4);
    EXPECT_TRUE(log.logged("Allocation <5> has a tile requirement"));
}

// Two INT_MAX wants would overflow an int sum; the need must stop at INT_MAX.
TEST_F(PassTest, DemandNeverWraps) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a");
    bind();
    want(a, INT_MAX);
    want(a, INT_MAX);
    want(a, 3)->use = 5;  // over its max: wants nothing
    computedemand(t, LEVEL_ALL);
    EXPECT_EQ(W(a->brother)->totalBasket.need, INT_MAX);
    record.dynamicPlan = 1;
    pass();
    // A saturated demand still plans the sole leaf the whole 10 slots.
    EXPECT_EQ(W(a)->shareBasket.planned, 10);
}

// Reserves held at lower levels are taken off only when demand is computed for one level: 10 - 4 =
// 6 at level 1, the full 10 under LEVEL_ALL.
TEST_F(PassTest, LowerLevelReservesReduceDemand) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a");
    a->preferenceLevel = 1;
    bind();
    want(a, 10);
    W(a->brother)->totalBasket.lowerReserve = 4;
    computedemand(t, 1);
    EXPECT_EQ(W(a->brother)->totalBasket.need, 6);
    computedemand(t, LEVEL_ALL);
    EXPECT_EQ(W(a->brother)->totalBasket.need, 10);
}

// The share steps on a root with ready pools, leaves wanting `need` each.
class ShareTest : public PassFixture {
  protected:
    ConsumerTree *t = nullptr;
    std::vector<ConsumerNode *> leaves;
    void make(int n, int need) {
        t = tree("T", 0);
        for (int i = 0; i < n; i++) leaves.push_back(node(t->root, numbered("l", i).c_str()));
        bind();
        treeshares(t, 0);
        for (ConsumerNode *l : leaves) W(l->brother)->totalBasket.need = need;
    }
    std::vector<int> freeShare() {
        std::vector<int> out;
        for (ConsumerNode *l : leaves) out.push_back(W(l)->shareBasket.free);
        return out;
    }
};

// 16777217 is 2^24 + 1, which a float cannot hold: four equal parts of 4194304 cover 16777216, and
// the first leaf takes the extra slot so the pool ends at 0.
TEST_F(ShareTest, NeedShareSplitsInSinglePrecision) {
    make(4, 40000000);
    W(t->root)->shareBasket.free = 16777217;
    distributeneedshare(t);
    EXPECT_EQ(freeShare(), (std::vector<int>{4194305, 4194304, 4194304, 4194304}));
    EXPECT_EQ(W(t->root)->shareBasket.free, 0);
}

// 5 slots between two leaves: the first rounds up to 3 and the second gets the remaining 2.
TEST_F(ShareTest, NeedShareRoundsUpForTheFirst) {
    make(2, 10);
    W(t->root)->shareBasket.free = 5;
    distributeneedshare(t);
    EXPECT_EQ(freeShare(), (std::vector<int>{3, 2}));
}

// Expected: the first leaf gets 5 of the 10, the second 3 of the 5 left, and the last 2 go to the
// root's free2 rather than staying in free.
TEST_F(ShareTest, MoreShareTakesFromWhatIsLeft) {
    make(2, 10);
    W(t->root)->shareBasket.free = 10;
    moreshare(t);
    EXPECT_EQ(freeShare(), (std::vector<int>{5, 3}));
    EXPECT_EQ(W(t->root)->shareBasket.free2, 2);
}

// Equal dynamic plans of 1.0 split a pool of 3 one each; the call returns 0 and empties the pool.
TEST_F(ShareTest, ExtraShareByDynamicPlan) {
    make(3, 10);
    for (ConsumerNode *l : leaves) W(l)->shareBasket.dplanned = 1.0;
    W(t->root)->shareBasket.free = 3;
    EXPECT_EQ(distributeExtShareByDynamicPlan(t), 0);
    EXPECT_EQ(freeShare(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(W(t->root)->shareBasket.free, 0);
}

// With no dplanned set, nothing is handed out and the pool keeps its 3.
TEST_F(ShareTest, ExtraShareWithoutPlansHandsOutNothing) {
    make(3, 10);
    W(t->root)->shareBasket.free = 3;
    EXPECT_EQ(distributeExtShareByDynamicPlan(t), 0);
    EXPECT_EQ(freeShare(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(W(t->root)->shareBasket.free, 3);
}

// A pool of 4 over three equal plans rounds to more than 4, so the excess is taken from the last
// leaf: 2,1,1, pool 0.
TEST_F(ShareTest, ExtraShareTrimsTheRoundingFromTheLast) {
    make(3, 10);
    for (ConsumerNode *l : leaves) W(l)->shareBasket.dplanned = 1.0;
    W(t->root)->shareBasket.free = 4;
    distributeExtShareByDynamicPlan(t);
    EXPECT_EQ(freeShare(), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(W(t->root)->shareBasket.free, 0);
}

// The leaf needs 10 against a plan of 8. With 6 slots in the root's pool, distributeshare2 moves
// all 6 down to it.
TEST_F(PassTest, StarvingLeafEscalatesToAncestorsWithinTheirLimit) {
    ConsumerTree *t = tree("T", 0);
    ConsumerNode *mid = node(t->root, "mid");
    ConsumerNode *leaf = node(mid, "leaf");
    bind();
    W(leaf->brother)->totalBasket.need = 10;
    W(leaf)->shareBasket.planned = 8;
    W(mid)->shareBasket.planned = 8;
    W(t->root)->shareBasket.free = 6;  // the pool
    distributeshare2(t);
    EXPECT_EQ(W(leaf)->shareBasket.free, 6);
    EXPECT_EQ(W(t->root)->shareBasket.free, 0);

    // With mid's shareLimit at 3, the leaf and pool counters, including both free2 values, are
    // reset so the second call starts from the same pool of 6.
    W(mid)->shareBasket.shareLimit = 3;
    W(leaf)->shareBasket.free = 0;
    W(t->root)->shareBasket.free = 6;
    W(mid)->shareBasket.free2 = 0;
    W(t->root)->shareBasket.free2 = 0;
    distributeshare2(t);  // the harvest collects 6 again; mid's limit caps the pull at 3
    EXPECT_EQ(W(leaf)->shareBasket.free, 3);
    EXPECT_EQ(W(t->root)->shareBasket.free, 3);
}

}  // namespace

namespace {

// Consumer "a" with SLABreachAlertMinimum 5, holding 3 slots.
class AlertTest : public PassFixture {
  protected:
    // Beside the scheduling tree, make() builds the consumers property tree by hand: a root with
    // empty properties and a child "a", named like the leaf, carrying slaMinimum 5 and the given
    // timeout.
    ConsumerNode *a = nullptr;
    ConsumerProperties *props = nullptr;
    void make(int timeout, int asking) {
        ConsumerTree *t = tree("T", 10);
        a = node(t->root, "a");
        bind();
        W(a)->totalBasket.use = 3;
        want(a, asking);
        forest.ctree = treenew("consumers");
        forest.ctree->root = nodenew("consumers");
        forest.ctree->root->w = propsnew();
        ConsumerNode *h = nodenew("a");
        props = propsnew();
        props->slaMinimum = 5;
        props->slaTimeout = timeout;
        h->w = props;
        nodeappend(forest.ctree->root, h);
        // The property lookups depend on treemakehashes succeeding, so a failure stops the test
        // here.
        ASSERT_EQ(treemakehashes(forest.ctree), 0);
        record.minimumSlotsAlert = 1;
    }
    // Alerts raised by one check at `now`.
    int check(time_t now) {
        // Each check sets the clock, reopens the log at debug level, clears it, and counts exact
        // copies of the alert for a.
        zor_clock_set(now);
        zor_closelog();  // a fresh stream: no repeat suppression between checks
        zor_openlog_syslog("passtest", "LOG_DEBUG");
        log.clear();
        consumerAlertCheck();
        int n = 0;
        for (const std::string &t : log.texts())
            if (t ==
                "Consumer <a> has been under allocated than the configured minimum number <5>, "
                "currently allocated <3> in cluster <cluster1>")
                n++;
        return n;
    }
};

// Under the minimum with a 60-second timeout: nothing at t0 or t0 + 59, one alert at t0 + 60, none
// at t0 + 61, and one more at t0 + 120.
TEST_F(AlertTest, OncePerTimeoutWhileUnderTheMinimum) {
    make(60, 8);
    const time_t t0 = 1000000;
    EXPECT_EQ(check(t0), 0);
    EXPECT_EQ(check(t0 + 59), 0);
    EXPECT_EQ(check(t0 + 60), 1);
    EXPECT_EQ(check(t0 + 61), 0);
    EXPECT_EQ(check(t0 + 120), 1);
}

// Asking for 3 while holding 3, a stays silent even 100 seconds on. With timeout 0, every check
// alerts, even two at the same second.
TEST_F(AlertTest, FullyServedBelowTheMinimum) {
    make(60, 3);
    EXPECT_EQ(check(1000000), 0);
    EXPECT_EQ(check(1000100), 0);
    props->slaTimeout = 0;  // every check alerts
    EXPECT_EQ(check(1000101), 1);
    EXPECT_EQ(check(1000101), 1);
}

// The pass runs the alert check only when minimumSlotsAlert is set; with timeout 0 the first such
// pass alerts, reporting the 0 slots held.
TEST_F(AlertTest, RunsInThePassOnlyWhenSwitchedOn) {
    make(0, 8);
    zor_clock_set(1000000);
    W(a)->totalBasket.use = 0;  // the pass checks its counters; nothing held
    record.minimumSlotsAlert = 0;
    pass();
    EXPECT_FALSE(log.logged("has been under allocated"));
    record.minimumSlotsAlert = 1;
    pass();
    EXPECT_TRUE(
        log.logged("Consumer <a> has been under allocated than the configured minimum "
                   "number <5>, currently allocated <0>"));
}

}  // namespace
