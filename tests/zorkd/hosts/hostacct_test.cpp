// Host accounts: how a member's slots are decided, the free and busy sets as
// slots are taken and given back, the shared-resource limit and the totals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "shared/tree2/tree.h"
#include "tests/support/resreq_fixture.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

// The fixture's cluster with groups of our own that are released at the end.
class HostAcctTest : public ::testing::Test {
  protected:
    // Each of the four hosts starts with zeroed slot counters, then numSlots, numFree and maxCpus
    // all set to its CPU count. That gives the per-CPU rule a known base: two for host[1] and
    // eight for host[3], as later tests rely on.
    void SetUp() override {
        zor_openlog_syslog("hostaccttest", "LOG_DEBUG");
        for (int i = 0; i < 4; i++) {
            HostRecord *h = f.host[i];
            h->slots = {};
            h->slots.numSlots = h->slots.numFree = h->slots.maxCpus = h->info->maxCpus;
        }
    }
    // Frees the groups and allocations the helpers made, including each compiled request and its
    // rusage queue.
    void TearDown() override {
        zor_closelog();
        for (HostGroup *g : groups) freeHostGroup(g);
        for (Allocation *a : allocs) {
            hashdestroy(a->hostTab);
            ResReq *r = static_cast<ResReq *>(a->compiledResReq);
            if (r) {
                freeRusageQ(r->rusage);
                freeResReq(&r);
            }
            delete a;
        }
    }
    // Builds a group with its free and busy sets. When a formula is given, it is kept both as text
    // and compiled; `count` becomes the group-wide availableSlots.
    HostGroup *group(const char *name, const char *formula = nullptr, int count = 0) {
        HostGroup *g = newHostGroup(name);
        makeGroupSets(g, 7);
        if (formula) {
            g->slotsFormula = strdup(formula);
            g->slotsExpr = compileSelect(formula);
        }
        g->availableSlots = count;
        groups.push_back(g);
        return g;
    }
    // A configured entry naming the host with its own count.
    static void entry(HostGroup *g, const char *host, int count) {
        HostAcct *e = makehostacct();
        e->name = strdup(host);
        e->slots.numSlots = e->slots.numFree = count;
        hashinstall(g->hostTab, e->name, e);
    }
    // Each allocation gets an empty host table, the given flags and, when a request is given, its
    // compiled form. eatNslots and getSlotsByRes read the rusage amounts from that compiled form.
    Allocation *alloc(const char *resreq, int flags = 0) {
        auto *a = new Allocation{};
        a->hostTab = hashmake(7);
        a->flags = flags;
        if (resreq) a->compiledResReq = compileResReq(resreq);
        allocs.push_back(a);
        return a;
    }
    // Both helpers check both tables, so an account listed in both counts as in neither.
    static bool inFree(HostGroup *g, HostAcct *a) {
        return hashlookup(g->freeTab, hacctName(a)) == a && !hashlookup(g->busyTab, hacctName(a));
    }
    static bool inBusy(HostGroup *g, HostAcct *a) {
        return hashlookup(g->busyTab, hacctName(a)) == a && !hashlookup(g->freeTab, hacctName(a));
    }
    // Every account is in exactly the set its free count says.
    static void expectInvariant(HostGroup *g) {
        // Walks both intrusive lists, using the list head cast to HostAcct* only as the end
        // marker. The total walked must equal the lists' own num fields, so a miscounted move
        // between sets shows up here.
        int listed = 0;
        for (list_ *l : {g->freeList, g->busyList}) {
            for (auto *a = reinterpret_cast<HostAcct *>(l->forw);
                 a != reinterpret_cast<HostAcct *>(l); a = a->forw, listed++) {
                if (a->slots.numFree > 0)
                    EXPECT_TRUE(l == g->freeList && inFree(g, a)) << hacctName(a);
                else
                    EXPECT_TRUE(l == g->busyList && inBusy(g, a)) << hacctName(a);
                EXPECT_GE(a->slots.numAffinity, 0);
                EXPECT_LE(a->slots.numFree, a->slots.numSlots);
            }
        }
        EXPECT_EQ(listed, g->freeList->num + g->busyList->num);
    }

    ResReqFixture f;
    SyslogCapture log;
    std::vector<HostGroup *> groups;
    std::vector<Allocation *> allocs;
};

// Each row shows one step of the precedence. A per-host entry with a count wins, and an entry with
// count 0 falls through to the formula. The formula beats the group count, which beats one per
// CPU. "(ncpus * 2)" on host[0], which has 4 CPUs, gives 8. A formula result of 0 is logged and
// puts the account straight into the busy set; a huge result is capped at HOST_SLOTS_MAX.
// slotSource is 0 for an entry or group count, 2 for a formula and 1 for per-CPU.
TEST_F(HostAcctTest, SlotCountComesFromEntryThenFormulaThenGroupThenCpus) {
    struct Row {
        const char *why;
        int entryCount;  // -1: no entry
        const char *formula;
        int groupCount;
        int slots, source;
        bool busy;
    } rows[] = {
        {"per-host count beats formula", 4, "(8)", 0, 4, 0, false},
        {"entry without a count takes the formula", 0, "(2)", 5, 2, 2, false},
        {"formula beats group count", -1, "(ncpus * 2)", 5, 8, 2, false},
        {"group count", -1, nullptr, 3, 3, 0, false},
        {"one per CPU", -1, nullptr, 0, 4, 1, false},
        {"formula giving 0 keeps a busy member", -1, "(0)", 3, 0, 2, true},
        {"a huge formula result is cut", -1, "(2000000000)", 0, HOST_SLOTS_MAX, 2, false},
    };
    // Each row makes a new group, so the same host joins it afresh; the host's account list has
    // the newest account at its front.
    for (const Row &r : rows) {
        HostGroup *g = group(r.why, r.formula, r.groupCount);
        if (r.entryCount >= 0) entry(g, f.host[0]->hostName, r.entryCount);
        HostAcct *a = addHostAcct2Group(g, f.host[0]);
        ASSERT_NE(nullptr, a) << r.why;
        EXPECT_EQ(r.slots, a->slots.numSlots) << r.why;
        EXPECT_EQ(r.slots, a->slots.numFree) << r.why;
        EXPECT_EQ(r.source, a->slots.slotSource) << r.why;
        EXPECT_EQ(r.busy, inBusy(g, a)) << r.why;
        // The copy kept in the group's table shows the same source as the returned account.
        EXPECT_EQ(r.source, findHostAcct(f.host[0]->hostName, g->hostTab)->slots.slotSource);
        EXPECT_EQ(a, peekLink(f.host[0]->hostAccts)) << r.why;
        EXPECT_EQ(r.slots, g->totalSlots) << r.why;
        expectInvariant(g);
    }
    EXPECT_TRUE(log.logged("The slots formula (0) gets result 0 on the host hostA.example.com"));
}

// On an UNAVAIL host the formula isn't evaluated: slots stay 0, and a later-retry line is logged
// instead of a result line.
TEST_F(HostAcctTest, FormulaOnUnusableHostWaitsQuietly) {
    f.host[1]->state = HOST_UNAVAIL;
    HostGroup *g = group("G", "(0)");
    HostAcct *a = addHostAcct2Group(g, f.host[1]);
    EXPECT_EQ(0, a->slots.numSlots);
    EXPECT_TRUE(
        log.logged("group G host hostB is in UNAVAIL state, re-evaluate slots formula later"));
    EXPECT_FALSE(log.logged("gets result"));
    EXPECT_EQ(0, g->totalSlots);  // UNAVAIL adds nothing when joining
}

// A host whose rxm comes up only after the groups were made joins them
// unavailable; once its rxm is up its slots count in every group, and they
// stop counting when the rxm goes again.
TEST_F(HostAcctTest, AHostTurningUsableOrUnusableMovesItsGroupsTotals) {
    // The host joins a group with a count of 4 and a per-CPU group while UNAVAIL, so both totals
    // start at 0. The setHostStatus call with 1 makes the host OK and adds 4 and 2 (its two CPUs);
    // the call with 0 makes it UNAVAIL and takes both back out.
    HostRecord *h = f.host[1];  // two CPUs
    h->status = HOST_STAT_RXM_UNAVAIL;
    h->state = HOST_UNAVAIL;
    HostGroup *counted = group("G", nullptr, 4), *perCpu = group("P");
    addHostAcct2Group(counted, h);
    addHostAcct2Group(perCpu, h);
    EXPECT_EQ(0, counted->totalSlots);
    EXPECT_EQ(0, perCpu->totalSlots);

    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 1);
    ASSERT_EQ(HOST_OK, h->state);
    EXPECT_EQ(4, counted->totalSlots);
    EXPECT_EQ(4, counted->freeSlots);
    EXPECT_EQ(2, perCpu->totalSlots);

    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 0);
    ASSERT_EQ(HOST_UNAVAIL, h->state);
    EXPECT_EQ(0, counted->totalSlots);
    EXPECT_EQ(0, perCpu->totalSlots);
}

// The entry is written as HOSTA and still applies to host[0], whose full name is
// hostA.example.com; a lookup for hostB finds nothing in this group.
TEST_F(HostAcctTest, EntryMatchedBySameHostName) {
    HostGroup *g = group("G");
    entry(g, "HOSTA", 6);
    HostAcct *a = addHostAcct2Group(g, f.host[0]);
    EXPECT_EQ(6, a->slots.numSlots);
    EXPECT_EQ(nullptr, findHostAcct("hostB", g->hostTab));
}

// While the host is UNAVAIL, the CPU update changes nothing. Once it is OK, the per-CPU accounts
// in both groups resize and the fixed-count one stays at 2. The free count follows the size change
// without dropping below zero: 8 slots with 3 free becomes 4 with 0, which moves a2 to the busy
// set, then 6 with 2, which moves it back.
TEST_F(HostAcctTest, CpuChangeResizesOnePerCpuAccountsInEveryGroup) {
    HostRecord *h = f.host[3];
    h->status = 0;
    HostGroup *g1 = group("G1"), *g2 = group("G2"), *fixed = group("F", nullptr, 2);
    HostAcct *a1 = addHostAcct2Group(g1, h), *a2 = addHostAcct2Group(g2, h);
    HostAcct *af = addHostAcct2Group(fixed, h);
    EXPECT_EQ(8, a1->slots.numSlots);
    a2->slots.numFree = 3;  // five held
    HostRecord fresh{};
    fresh.slots.maxCpus = 4;

    h->state = HOST_UNAVAIL;
    updHostAcctsInGroups(h, &fresh);
    EXPECT_EQ(8, a1->slots.numSlots);

    h->state = HOST_OK;
    updHostAcctsInGroups(h, &fresh);
    EXPECT_EQ(4, a1->slots.numSlots);
    EXPECT_EQ(4, a1->slots.numFree);
    EXPECT_EQ(4, a2->slots.numSlots);
    EXPECT_EQ(0, a2->slots.numFree);
    EXPECT_TRUE(inBusy(g2, a2));
    EXPECT_EQ(2, af->slots.numSlots);
    EXPECT_EQ(4, h->slots.maxCpus);

    fresh.slots.maxCpus = 6;
    updHostAcctsInGroups(h, &fresh);
    EXPECT_EQ(6, a2->slots.numSlots);
    EXPECT_EQ(2, a2->slots.numFree);
    EXPECT_TRUE(inFree(g2, a2));
    for (HostGroup *g : {g1, g2, fixed}) expectInvariant(g);
}

// "(maxmem / 1000)" gives 8 here. resreqinit is rerun after each maxMem change, before the formula
// is evaluated again. The account goes from 8 slots with 4 free to 6 with 2, then 3 with 0, which
// lands it in the busy set. The call also clears the 0x4 bit set on the host before it.
TEST_F(HostAcctTest, FormulaReevaluationLeavesHeldSlotsOut) {
    HostRecord *h = f.host[0];
    HostGroup *g = group("G", "(maxmem / 1000)");
    HostAcct *a = addHostAcct2Group(g, h);
    ASSERT_EQ(8, a->slots.numSlots);
    Allocation *al = alloc(nullptr);
    HostAcct own{};
    own.group = g;
    own.slots.numFree = 3;
    own.slots.euse = 1;
    hashinstall(al->hostTab, h->hostName, &own);
    enqueueLink(a->allocs, al);
    a->slots.numFree = 4;

    h->info->maxMem = 6000;
    resreqinit(hostTable.qmtinfo, hostTable.hcb);
    h->flags |= 0x4;
    updHostAcctsSlotsByExpr(h);
    EXPECT_EQ(6, a->slots.numSlots);
    EXPECT_EQ(2, a->slots.numFree);
    EXPECT_EQ(0u, h->flags & 0x4);

    h->info->maxMem = 3000;
    resreqinit(hostTable.qmtinfo, hostTable.hcb);
    updHostAcctsSlotsByExpr(h);
    EXPECT_EQ(3, a->slots.numSlots);
    EXPECT_EQ(0, a->slots.numFree);
    EXPECT_TRUE(inBusy(g, a));
    expectInvariant(g);
}

// Type 1 takes only non-affinity slots: 4 free with 2 affinity and a request of 3 gives 2. Type 0
// also takes affinity: 4 free with 3 affinity gives 3, leaving 1 free and 0 affinity. Type 2 stops
// at what is free, 4 of 9. Unknown or negative types and a negative count take nothing. The row
// with nothing free is first moved to busy so the invariant check holds.
TEST_F(HostAcctTest, EatAndFeedKeepFreeAndBusySets) {
    struct Row {
        const char *why;
        int free, affinity;
        int n, type;
        int taken, leftFree, leftAffinity;
    } eats[] = {
        {"type 1 leaves affinity slots", 4, 2, 3, 1, 2, 2, 2},
        {"type 0 takes affinity too", 4, 3, 3, 0, 3, 1, 0},
        {"type 2", 4, 0, 9, 2, 4, 0, 0},
        {"type 3", 4, 0, 1, 3, 1, 3, 0},
        {"unknown type", 4, 0, 1, 7, 0, 4, 0},
        {"negative type", 4, 0, 1, -1, 0, 4, 0},
        {"nothing free", 0, 0, 1, 2, 0, 0, 0},
        {"negative n", 4, 0, -2, 2, 0, 4, 0},
    };
    for (const Row &r : eats) {
        HostGroup *g = group(r.why, nullptr, 4);
        HostAcct *a = addHostAcct2Group(g, f.host[1]);
        a->slots.numFree = r.free;
        a->slots.numAffinity = r.affinity;
        if (r.free == 0) hacctToBusy(g, a);
        EXPECT_EQ(r.taken, eatNslots(g, a, r.n, r.type, nullptr)) << r.why;
        EXPECT_EQ(r.leftFree, a->slots.numFree) << r.why;
        EXPECT_EQ(r.leftAffinity, a->slots.numAffinity) << r.why;
        expectInvariant(g);
    }

    // Eating all 4 slots makes the account busy, and feeding 1 back returns the group's account
    // and moves it to free. Feeding 9 with flag 0x10 caps free at the 4 slots and adds 2 affinity.
    // Feeding with flag 0x20 brings affinity and recalled affinity down to 0.
    HostGroup *g = group("feed", nullptr, 4);
    HostAcct *a = addHostAcct2Group(g, f.host[1]);
    HostAcct mine{};
    mine.group = g;
    mine.host = f.host[1];
    EXPECT_EQ(4, eatNslots(g, a, 4, 2, nullptr));
    EXPECT_TRUE(inBusy(g, a));
    EXPECT_EQ(a, feedHostGroup(&mine, 1, 0, 0, nullptr));
    EXPECT_EQ(1, a->slots.numFree);
    EXPECT_TRUE(inFree(g, a));
    feedHostGroup(&mine, 9, 2, 0x10, nullptr);
    EXPECT_EQ(4, a->slots.numFree);
    EXPECT_EQ(2, a->slots.numAffinity);
    a->slots.numRecalledAffinity = 1;
    feedHostGroup(&mine, 0, 2, 0x20, nullptr);
    EXPECT_EQ(0, a->slots.numAffinity);
    EXPECT_EQ(0, a->slots.numRecalledAffinity);
    expectInvariant(g);
}

// In the lost-and-found group, the account stays in the free set while an affinity slot is left.
// The feed that removes that last one returns the account after dropping it from the free table
// and from the host's list, so the test frees it itself.
TEST_F(HostAcctTest, LostAndFoundDropsItsAccountAtZero) {
    HostGroup *g = group(LOST_AND_FOUND);
    HostAcct *a = addHostAcct2Group(g, f.host[1]);  // two slots, one per CPU
    a->slots.numAffinity = 1;
    HostAcct mine{};
    mine.group = g;
    mine.host = f.host[1];
    feedHostGroup(&mine, 1, 0, 0, nullptr);
    EXPECT_TRUE(inFree(g, a));
    feedHostGroup(&mine, 1, 0, 0, nullptr);
    EXPECT_TRUE(inFree(g, a)) << "an affinity slot is left";
    EXPECT_EQ(a, feedHostGroup(&mine, 0, 1, 0x20, nullptr));
    EXPECT_EQ(nullptr, hashlookup(g->freeTab, "hostB"));
    EXPECT_EQ(nullptr, findLink(f.host[1]->hostAccts, a));
    freeLink(a->allocs);
    free(a);
}

// host[0] has 10 scratch, and group O has booked 2 slots at 2 each, 4 in all. At 3 per slot, (10 -
// 4) / 3 allows 2 of the 5 asked. Eating those 2 leaves 6 free and books 6 more, so nothing fits
// after. An exclusive allocation (flag 0x1) or one with no rusage isn't limited. Feeding 2 back
// with the same allocation unbooks 6, so 2 fit again.
TEST_F(HostAcctTest, SharedResourcesLimitAndBook) {
    HostRecord *h = f.host[0];  // scratch 10
    HostGroup *g = group("G", nullptr, 8), *other = group("O", nullptr, 8);
    HostAcct *a = addHostAcct2Group(g, h);
    HostAcct *b = addHostAcct2Group(other, h);
    EXPECT_EQ(2, eatNslots(other, b, 2, 2, alloc("rusage(scratch=2)")));  // books 4

    Allocation *three = alloc("rusage(scratch=3)");
    EXPECT_EQ(2, getSlotsByRes(three, a, 5)) << "(10 - 4) / 3";
    EXPECT_EQ(2, eatNslots(g, a, 5, 2, three));
    EXPECT_EQ(6, a->slots.numFree);
    EXPECT_EQ(0, getSlotsByRes(three, a, 5));

    struct Row {
        const char *why;
        Allocation *al;
        int taken;
    } unlimited[] = {
        {"exclusive allocation", alloc("rusage(scratch=3)", 0x1), 5},
        {"no rusage", alloc("select(X86_64)"), 1},
    };
    for (const Row &r : unlimited) EXPECT_EQ(r.taken, eatNslots(g, a, r.taken, 2, r.al)) << r.why;

    // Giving back unbooks: the freed room is usable again.
    HostAcct mine{};
    mine.group = g;
    mine.host = h;
    feedHostGroup(&mine, 2, 0, 0, three);
    EXPECT_EQ(2, getSlotsByRes(three, a, 5));
}

// A group whose policy tree distributes exclusively hands out whole hosts:
// rusage on a shared resource neither limits its slots nor books on its
// accounts, while the same request in a stacked tree's group is limited.
TEST_F(HostAcctTest, ExclusiveTreeNeitherLimitsNorBooksSharedResources) {
    // The exclusive group takes 5 at 4 scratch each, beyond 10, and books nothing. The stacked
    // group on the same host still sees all 10, so it gets 10 / 4 = 2. Feeding 5 back restores 8
    // free and leaves the booking list empty.
    HostRecord *h = f.host[0];  // scratch 10
    ConsumerTree exclusive{}, stacked{};
    exclusive.distributePolicy = 2;
    HostGroup *g = group("X", nullptr, 8), *s = group("S", nullptr, 8);
    g->policy = &exclusive;
    s->policy = &stacked;
    HostAcct *a = addHostAcct2Group(g, h);
    HostAcct *b = addHostAcct2Group(s, h);

    Allocation *four = alloc("rusage(scratch=4)");
    EXPECT_EQ(5, eatNslots(g, a, 5, 2, four)) << "not limited to 10 / 4";
    EXPECT_EQ(nullptr, peekLink(a->slots.rusage)) << "nothing booked";
    EXPECT_EQ(2, eatNslots(s, b, 5, 2, four)) << "the exclusive group booked nothing";

    HostAcct mine{};
    mine.group = g;
    mine.host = h;
    feedHostGroup(&mine, 5, 0, 0, four);
    EXPECT_EQ(8, a->slots.numFree);
    EXPECT_EQ(nullptr, peekLink(a->slots.rusage)) << "nothing unbooked below zero";
    // The groups are freed only in TearDown, so their policy pointers are cleared before the trees
    // they point to, locals of this test, go out of scope.
    g->policy = s->policy = nullptr;
}

// 2 slots at 4 each book 8 of 10. Once the host's scratch value is 3, below what is booked,
// getSlotsByRes allows none and eatNslots takes none. Giving back 5 slots' worth, 20, against 8
// booked leaves the booking at 0, not negative.
TEST_F(HostAcctTest, DroppedResourceValueGivesNoSlotsAndNoNegativeBooking) {
    HostRecord *h = f.host[0];
    HostGroup *g = group("G", nullptr, 8);
    HostAcct *a = addHostAcct2Group(g, h);
    Allocation *big = alloc("rusage(scratch=4)");
    EXPECT_EQ(2, eatNslots(g, a, 2, 2, big));                        // 8 of 10 booked
    hashinstall(hostTable.sharedres_list[0].hosts, h->hostName, strdup("3"));  // newest value wins
    free(hashremove(hostTable.sharedres_list[0].hosts, h->hostName));
    EXPECT_EQ(0, getSlotsByRes(big, a, 4));
    EXPECT_EQ(0, eatNslots(g, a, 4, 2, big));
    EXPECT_EQ(6, a->slots.numFree);

    HostAcct mine{};
    mine.group = g;
    mine.host = h;
    feedHostGroup(&mine, 5, 0, 0, big);  // more back than was booked
    auto *booked = static_cast<RusageBooking *>(peekLink(a->slots.rusage));
    ASSERT_NE(nullptr, booked);
    EXPECT_EQ(0, booked->amount);
}

// Both hosts have 4 slots. The UNAVAIL host counts only its 3 held slots (4 - 1) toward the total
// and nothing toward free: 4 + 3 = 7 total, 3 free, both added into the caller's totals, so 100 +
// 7 and 10 + 3. Status 0x1 on an OK host counts the same way. With ignoreHostState on a swapped-in
// record, restored straight after, every slot counts: 8 total, 4 free. Lost-and-found members get
// one slot per CPU, so 4 + 2 = 6.
TEST_F(HostAcctTest, TotalsCountHeldSlotsOfUnusableHosts) {
    HostGroup *g = group("G", nullptr, 4);
    HostAcct *ok = addHostAcct2Group(g, f.host[0]);
    HostAcct *down = addHostAcct2Group(g, f.host[1]);
    ok->slots.numFree = 3;
    down->slots.numFree = 1;
    f.host[1]->state = HOST_UNAVAIL;
    int totals[2] = {100, 10};
    updHostGroupSlots(g, totals);
    EXPECT_EQ(7, g->totalSlots);
    EXPECT_EQ(3, g->freeSlots);
    EXPECT_EQ(107, totals[0]);
    EXPECT_EQ(13, totals[1]);

    f.host[1]->state = HOST_OK;
    f.host[1]->status = 0x1;
    updHostGroupSlots(g, nullptr);
    EXPECT_EQ(7, g->totalSlots);

    ZorkdRecord rec{};
    rec.ignoreHostState = 1;
    ZorkdRecord *saved = zkd;
    zkd = &rec;
    updHostGroupSlots(g, nullptr);
    zkd = saved;
    EXPECT_EQ(8, g->totalSlots);
    EXPECT_EQ(4, g->freeSlots);

    HostGroup *lf = group(LOST_AND_FOUND);
    addHostAcct2Group(lf, f.host[0]);
    addHostAcct2Group(lf, f.host[1]);
    updHostGroupSlots(lf, nullptr);
    EXPECT_EQ(6, lf->totalSlots);
}

}  // namespace
