// Borrowing and lending, rebalance and the reclaim for starving consumers on
// the balanced tree of the allocation fixture (/B/d/a and /B/d/b): who is
// charged for borrowed slots, what is recalled and booked as reserve, and
// that slots are never lost or counted twice while they move.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/zorkd/sched/reclaim_fixture.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/available.h"
#include "zorkd/sched/borrowing.h"
#include "zorkd/sched/rebalance.h"
#include "zorkd/sched/reclaim.h"
#include "zorkd/sched/shares.h"

namespace {

// Fixture for the lending tests on tree B: SetUp gives B four hosts of 4 slots each (16 in all)
// and a third consumer c below d beside a and b, and the helpers link lending relations, run the
// borrowing phase and recount slots.
class LendingTest : public ReclaimFixture {
  protected:
    // The borrowing phase on tree B; its grants.
    GrantList borrow() {
        GrantList granted;
        // Grants are appended to `granted`, which starts empty, so the list holds only this pass's
        // grants.
        borrowandlend(B, LEVEL_ALL, granted);
        return granted;
    }
    void SetUp() override {
        ReclaimFixture::SetUp();
        // Four hosts of 4 slots: the 16 that slotsAccounted must always find.
        for (const char *h : {"b1", "b2", "b3", "b4"}) host(B, h, 4);
        a = leaf(B, "a");
        b = leaf(B, "b");
        // c is appended below d, so it sits beside the leaves a and b as a further consumer that
        // can lend.
        c = node(leaf(B, "d"), "c");
        // The tables are built only after c is appended, so they cover the finished tree; a
        // nonzero result stops SetUp.
        ASSERT_EQ(treemakehashes(B), 0);
        treemakeleafs(B);
        refreshForestLeafs(c, 1);
    }
    // `lender` lends to `borrower` up to `limit` (INT_MAX: no LendingLimit).
    static basket *lends(ConsumerNode *lender, ConsumerNode *borrower, int limit) {
        auto *rec = static_cast<basket *>(calloc(1, sizeof(basket)));
        rec->name = strdup(borrower->path);
        rec->node = borrower;
        rec->lend = limit;
        enqueueLink(W(lender)->lendTo, rec);
        hashinstall(W(lender)->lentTab, rec->name, rec);
        enqueueLink(W(borrower)->borrowFrom, lender);
        return rec;
    }
    // Slots held by the allocations of tree B's group plus the free ones:
    // always the 16 the hosts have.
    int slotsAccounted() {
        int sum = 0;
        HostGroup *g = group(B);
        for (list_ *l : {g->freeList, g->busyList})
            for (auto *h = reinterpret_cast<HostAcct *>(l->forw);
                 h != reinterpret_cast<HostAcct *>(l); h = h->forw)
                sum += h->slots.numFree;
        // Allocations with a null id are skipped and count for nothing.
        for (Allocation *x : pooled)
            if (x->id)
                for (const auto &[name, n] : held(x)) sum += n;
        return sum;
    }
    // Set in SetUp; c is the node appended below d.
    ConsumerNode *a = nullptr, *b = nullptr, *c = nullptr;
};

// Each case makes a different bound the smallest. Record: lend 3 minus lent 1 gives 2. Lender:
// LendingLimit 4 minus lent 2 gives 2. Idle slots: 5. A record whose lend is 0 yields 0 even with
// 10 idle slots. The record found must always be the one that lends() made.
TEST_F(LendingTest, LendableIsTheSmallestOfRecordLenderAndIdleSlots) {
    struct Case {
        const char *what;
        int recordLend, recordLent, lendLimit, lent, ownFree, want;
    };
    const Case cases[] = {
        {"record limit", 3, 1, INT_MAX, 1, 10, 2},
        {"record used up", 3, 3, INT_MAX, 3, 10, 0},
        {"lender's LendingLimit", INT_MAX, 0, 4, 2, 10, 2},
        {"lender at its limit", INT_MAX, 0, 2, 2, 10, 0},
        {"idle slots", INT_MAX, 0, INT_MAX, 0, 5, 5},
        {"a one-sided relation lends nothing", 0, 0, INT_MAX, 0, 10, 0},
    };
    // The limit 0 is only a placeholder; every case overwrites lend and lent.
    basket *rec = lends(a, b, 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        rec->lend = k.recordLend;
        rec->lent = k.recordLent;
        W(a)->lendBasket.lendLimit = k.lendLimit;
        W(a)->lendBasket.lent = k.lent;
        W(a)->ownBasket.free = k.ownFree;
        basket *got = nullptr;
        EXPECT_EQ(lendLP(a, b, &got), k.want);
        EXPECT_EQ(got, rec);
    }
    // Nothing is left lent on the record or the lender once the loop ends.
    rec->lent = 0;
    W(a)->lendBasket.lent = 0;
}

// Lender a has 8 idle slots and lends b at most 3. b has 2 slots of its own, so a request for 10
// books 2 + 3 = 5 slots. Only the 3 borrowed slots come off a: 8 - 3 = 5 idle.
TEST_F(LendingTest, BorrowerTakesWithinLimitsAndLenderIsChargedOnlyBorrowedSlots) {
    basket *rec = lends(a, b, 3);
    W(a)->ownBasket.free = 8;
    // The borrower has two slots of its own: the allocator books them too,
    // but only the three borrowed ones are the lender's.
    baskets(b, 2);
    Allocation *x = alloc("b", 0, 10);
    const GrantList granted = borrow();
    EXPECT_EQ(x->use, 5);
    EXPECT_EQ(x->borrowuse, 3);
    // One grant of the five slots booked, own and borrowed together.
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].alloc, x);
    int slots = 0;
    for (const GrantedHost &h : granted[0].hosts) slots += h.slots;
    EXPECT_EQ(slots, 5);
    EXPECT_EQ(rec->lent, 3);
    EXPECT_EQ(W(a)->ownBasket.free, 5);
    EXPECT_EQ(W(a)->lendBasket.lent, 3);
    // The same 3 also show as lent on d, the node above a.
    EXPECT_EQ(W(leaf(B, "d"))->lendBasket.lent, 3);
    // The record is used up: more passes borrow nothing more.
    EXPECT_TRUE(borrow().empty());
    EXPECT_EQ(x->borrowuse, 3);
    EXPECT_EQ(checks(), "");
}

// Lender a is linked first with a record limit of 2, and c second with no limit. With b asking for
// 5: a gives 2 and c gives 3. If a has demand of its own, c gives all 5. BorrowLimit 0 gives
// nothing. BorrowLimit 3 gives 2 from a plus only 1 from c.
TEST_F(LendingTest, LendersAreAskedInOrderAndSkippedWhenBusyOrLimited) {
    struct Case {
        const char *what;
        bool lenderWaits;
        int borrowLimit;
        int fromA, fromC;
    };
    const Case cases[] = {
        {"first lender used up before the second", false, INT_MAX, 2, 3},
        {"a lender with demand of its own lends nothing", true, INT_MAX, 0, 5},
        {"BorrowLimit 0 borrows nothing", false, 0, 0, 0},
        {"BorrowLimit caps the total", false, 3, 2, 1},
    };
    basket *ra = lends(a, b, 2);
    basket *rc = lends(c, b, INT_MAX);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Idle slots are reset for each case, because the previous case's loans used them up.
        W(a)->ownBasket.free = 8;
        W(c)->ownBasket.free = 8;
        W(b)->borrowBasket.borrowLimit = k.borrowLimit;
        // An allocation on a is what makes the lender count as having demand of its own.
        Allocation *own = k.lenderWaits ? alloc("a", 0, 1) : nullptr;
        // With no own slots, everything b gets is borrowed, so borrowuse equals the sum over both
        // records.
        baskets(b, 0);
        W(b->brother)->totalBasket.need = 5;
        Allocation *x = alloc("b", 0, 5);
        borrow();
        EXPECT_EQ(ra->lent, k.fromA);
        EXPECT_EQ(rc->lent, k.fromC);
        EXPECT_EQ(x->borrowuse, k.fromA + k.fromC);
        EXPECT_EQ(checks(), "");
        // Giving back the allocation must return every borrowed slot, bringing both records back
        // to 0 lent before the next case.
        getBackAlloc(x);
        pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        if (own) {
            getBackAlloc(own);
            pooled.erase(std::find(pooled.begin(), pooled.end(), own));
        }
        EXPECT_EQ(ra->lent, 0);
        EXPECT_EQ(rc->lent, 0);
        EXPECT_EQ(checks(), "");
    }
}

// The LendingLimit holds however demand changes, and every slot is either
// free or held once.
TEST_F(LendingTest, LendingLimitHoldsOverManyPassesOfChangingDemand) {
    // The fixed seed makes the 50 passes the same on every run. After each pass, three things must
    // hold: the record stays within its limit of 3, it agrees with the borrowuse of b's
    // allocations, and the 16 slots are all accounted for.
    basket *rec = lends(a, b, 3);
    std::mt19937 rng(35);
    std::vector<Allocation *> mine;
    for (int pass = 0; pass < 50; pass++) {
        SCOPED_TRACE(pass);
        // a always offers whatever of the 16 it has not lent yet.
        W(a)->ownBasket.free = 16 - W(a)->lendBasket.lent;
        // Half the time, or whenever b has no allocation, demand grows by a new allocation of 1 to
        // 4 slots. Otherwise a random allocation either gives back one slot on its first host or
        // is returned entirely.
        if (rng() % 2 || mine.empty()) {
            mine.push_back(alloc("b", 0, 1 + static_cast<int>(rng() % 4)));
            W(b->brother)->totalBasket.need = 100;
        } else {
            Allocation *x = mine[rng() % mine.size()];
            if (!held(x).empty() && rng() % 2) {
                getBackSomeAlloc(x, held(x).begin()->first.c_str(), 1, 0);
            } else {
                mine.erase(std::find(mine.begin(), mine.end(), x));
                getBackAlloc(x);
                pooled.erase(std::find(pooled.begin(), pooled.end(), x));
            }
        }
        borrow();
        int borrowed = 0;
        for (Allocation *x : mine) borrowed += x->borrowuse;
        ASSERT_LE(rec->lent, 3);
        ASSERT_EQ(rec->lent, borrowed);
        ASSERT_EQ(slotsAccounted(), 16);
        ASSERT_EQ(checks(), "");
    }
}

// a holds 8 own and 5 share slots in one allocation of 13. Raising Ownership to 10 lets rebalance
// move 2 slots from share to own, giving 10 own and 3 share. No slot is recalled from the client.
TEST_F(LendingTest, RebalanceMovesUseAndRecallsOverLimitShares) {
    // Own use 8 under Ownership 10 with share use 5: two move to own.
    baskets(a, 8, 5);
    Allocation *x = alloc("a", 0, 13);
    allocate2(a, 0, LEVEL_ALL);
    ASSERT_EQ(x->use, 13);
    W(a)->ownBasket.own = 10;
    // d's Ownership is raised to the same 10 as a's.
    W(leaf(B, "d"))->ownBasket.own = 10;
    W(a)->shareBasket.planned = 5;
    rebalance(B);
    EXPECT_EQ(W(a)->ownBasket.use, 10);
    EXPECT_EQ(W(a)->shareBasket.use, 3);
    EXPECT_EQ(x->ownuse, 10);
    EXPECT_EQ(x->shareuse, 3);
    EXPECT_EQ(x->reclaimingRecords->num, 0);
    EXPECT_EQ(checks(), "");
}

// The share use is 7 against a ShareLimit of 5. With the node's rebalance property on, the excess
// 2 is recalled once, booked as beingReserved, and the allocation enters reclaimtab with the
// expected deadline. With it off, nothing is recalled and the deadline stays 0.
TEST_F(LendingTest, ShareAboveItsLimitIsRecalledOnceAndBookedBeingReserved) {
    for (bool rebalanceOn : {true, false}) {
        SCOPED_TRACE(rebalanceOn);
        baskets(a, 0, 7);
        Allocation *x = alloc("a", 0, 7);
        allocate2(a, 0, LEVEL_ALL);
        ASSERT_EQ(x->shareuse, 7);
        W(a)->shareBasket.shareLimit = 5;
        W(a)->shareBasket.planned = 7;
        // The property is read through hnode, which is looked up in forest.ctree and cleared again
        // at the end of each iteration.
        a->hnode = nodelookup(forest.ctree, "a");
        nodeprops(a->hnode)->rebalance = rebalanceOn ? 1 : 0;
        rebalance(B);
        // A second pass must not recall again the 2 already on their way back.
        rebalance(B);  // the next pass asks for nothing more
        int recalled = 0;
        for (const auto &[name, n] : held(x)) recalled += acct(x, name.c_str())->slots.numRecalled;
        EXPECT_EQ(recalled, rebalanceOn ? 2 : 0);
        EXPECT_EQ(W(a)->shareBasket.beingReserved, rebalanceOn ? 2 : 0);
        EXPECT_EQ(inTable(forest.reclaimtab, x), rebalanceOn);
        EXPECT_EQ(x->deadline, rebalanceOn ? kNow + 30 + 120 : 0);
        EXPECT_EQ(checks(), "");
        // The client gives the two back: the reserve is settled.
        notifyReclaimTab(forest.reclaimtab);
        for (const auto &[name, n] : held(x))
            if (int r = acct(x, name.c_str())->slots.numRecalled)
                getBackSomeAlloc(x, name.c_str(), r, 0);
        EXPECT_EQ(W(a)->shareBasket.beingReserved, 0);
        EXPECT_EQ(x->use, rebalanceOn ? 5 : 7);
        EXPECT_FALSE(inTable(reclaimed, x));
        EXPECT_EQ(slotsAccounted(), 16);
        EXPECT_EQ(checks(), "");
        getBackAlloc(x);
        pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        a->hnode = nullptr;
    }
}

// Hosts that are not OK give nothing, and an allocation that gives nothing
// keeps its deadline (an announced recall elsewhere is not pushed back).
TEST_F(LendingTest, ShrinkingThatRecallsNothingLeavesTheDeadline) {
    // With host state no longer ignored, the hosts give nothing: shrinking returns 0 and records
    // no reclaim. The deadline set to kNow + 5 must stay as it was.
    baskets(a, 0, 4);
    Allocation *x = alloc("a", 0, 4);
    allocate2(a, 0, LEVEL_ALL);
    x->deadline = kNow + 5;
    record.ignoreHostState = 0;
    EXPECT_EQ(shrinkAllSlotTypes(nullptr, a, 2, SHARE_BASKET), 0);
    EXPECT_EQ(x->deadline, kNow + 5);
    EXPECT_EQ(x->reclaimingRecords->num, 0);
    // Host state is ignored again for the tests that follow.
    record.ignoreHostState = 1;
}

// Victim a holds all 16 share slots against a plan of 10, and b is planned 6 but holds none. Plain
// recall gives 6 slots over 2 hosts. With tiles of 4, only whole tiles on hosts with 4 recallable
// slots count, so b4 (3 recallable) is passed over and one host gives 4. The amount recalled must
// show equally as b's reserve, a's beingReserved and the reserve of b->brother.
TEST_F(LendingTest, StarvingLeafGetsSharesRecalledFromTheObeseOne) {
    struct Case {
        const char *what;
        int tile;
        int recalled;  // slots marked recalled on the victim
        int hosts;     // hosts they are on
    };
    const Case cases[] = {
        {"plain", 0, 6, 2},
        {"tiles of 4: whole tiles on hosts with 4 recallable", 4, 4, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        baskets(a, 0, 16);
        Allocation *v = alloc("a", 0, 16);
        allocate2(a, 0, LEVEL_ALL);
        ASSERT_EQ(v->use, 16);
        // One host keeps a recall already: 3 of 4 recallable there.
        acct(v, "b4")->slots.numRecalled = 1;
        W(a)->shareBasket.planned = 10;
        W(b)->shareBasket.planned = 6;
        W(leaf(B, "d"))->shareBasket.planned = 16;
        // The tile size is passed as the fourth argument; the request's max differs by case (7
        // with tiles, 6 without).
        Allocation *r = alloc("b", 0, k.tile ? 7 : 6, k.tile);
        W(b->brother)->totalBasket.need = 6;
        W(b->brother)->totalBasket.reserve = 0;
        reclaimshares(B, 0);
        int recalled = 0, hosts = 0;
        for (const auto &[name, n] : held(v)) {
            const int got = acct(v, name.c_str())->slots.numRecalled - (name == "b4" ? 1 : 0);
            recalled += got;
            hosts += got > 0;
        }
        EXPECT_EQ(recalled, k.recalled);
        EXPECT_EQ(hosts, k.hosts);
        EXPECT_EQ(W(b)->shareBasket.reserve, k.recalled);
        EXPECT_EQ(W(a)->shareBasket.beingReserved, k.recalled);
        EXPECT_EQ(W(b->brother)->totalBasket.reserve, k.recalled);
        EXPECT_TRUE(inTable(forest.reclaimtab, v));
        // The preset recall on b4 is cleared before checks runs.
        acct(v, "b4")->slots.numRecalled = 0;
        EXPECT_EQ(checks(), "");
        for (Allocation *x : {r, v}) {
            getBackAlloc(x);
            pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        }
        // Reserves are reset on every node, root included, so the next case starts from nothing.
        for (ConsumerNode *n : {a, b, leaf(B, "d"), B->root}) {
            W(n)->shareBasket.reserve = W(n)->shareBasket.beingReserved = 0;
        }
        EXPECT_EQ(slotsAccounted(), 16);
    }
}

// With shared resources in play, a host where the victim already gives back
// slots is not recalled from again: what it frees there is not known yet.
TEST_F(LendingTest, SecondRecallAvoidsHostsBeingRecalledWhenSharedResourcesCount) {
    // Plenty of it on every host: the resource counts, but never limits.
    hashtab_t *plenty = hashmake(8);
    // The host records are locals of this test; each host account of the group points at one until
    // the loop at the end detaches them.
    HostRecord records[4]{};
    HostAcct *accts[4]{};
    const char *names[] = {"b1", "b2", "b3", "b4"};
    for (int i = 0; i < 4; i++) {
        hashinstall(plenty, names[i], strdup("100"));
        records[i].hostName = const_cast<char *>(names[i]);
        accts[i] = static_cast<HostAcct *>(hashlookup(group(B)->freeTab, names[i]));
        accts[i]->host = &records[i];
    }
    // The shared resource has 100 on each of b1..b4, so it counts but never limits.
    SharedRes scratch{const_cast<char *>("scratch"), 1, plenty, 0};
    for (bool rusage : {false, true}) {
        SCOPED_TRACE(rusage);
        baskets(a, 0, 16);
        Allocation *v = alloc("a", 0, 16);
        allocate2(a, 0, LEVEL_ALL);
        ASSERT_EQ(v->use, 16);
        Allocation *r = alloc("b", 0, 6);
        // A request for 1 of "scratch"; it is attached to the starving allocation only in the
        // rusage case.
        ResReq *req = new ResReq{nullptr, nullptr, new RusageQ{{{"scratch", 1}}}};
        if (rusage) {
            r->compiledResReq = req;
            hostTable.sharedres_list = &scratch;
            hostTable.nsharedres_list = 1;
        }
        // Each call recalls 2. Without shared resources, both recalls may land on the same host,
        // so 4 slots come from 1 host. With the resource attached, the second recall avoids the
        // host already being recalled, and 4 slots come from 2 hosts. Each call adds one
        // reclaiming record, so there are 2.
        EXPECT_EQ(recall2(b, a, 2, SHARE_BASKET, 2, 0), 2);
        EXPECT_EQ(recall2(b, a, 2, SHARE_BASKET, 2, 0), 2);
        int hosts = 0, recalled = 0;
        for (const auto &[name, n] : held(v)) {
            const int got = acct(v, name.c_str())->slots.numRecalled;
            recalled += got;
            hosts += got > 0;
        }
        EXPECT_EQ(recalled, 4);
        EXPECT_EQ(hosts, rusage ? 2 : 1);
        EXPECT_EQ(v->reclaimingRecords->num, 2);
        // The global host table is restored before the next iteration so that only the rusage case
        // sees the resource.
        hostTable.sharedres_list = nullptr;
        hostTable.nsharedres_list = 0;
        r->compiledResReq = nullptr;
        freeRusageQ(req->rusage);
        delete req;
        for (Allocation *x : {r, v}) {
            getBackAlloc(x);
            pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        }
        EXPECT_EQ(slotsAccounted(), 16);
    }
    // Detached before `records` goes out of scope, or the group's accounts would keep pointers
    // into this finished frame.
    for (HostAcct *h : accts) h->host = nullptr;
    // Each value was strdup'd, so the table is freed with free.
    hashfree(plenty, free);
}

// Share left free on a leaf is planned again before the dynamic-plan reclaim
// when reclaim from siblings is on; right after the pass's own replan the
// step changes nothing.
TEST_F(LendingTest, DynamicPlanReclaimReplansShareLeftOnTheLeaves) {
    struct Case {
        const char *what;
        bool siblings, replannedBefore;
        int rootFree, leafFree;
    };
    const Case cases[] = {
        {"off: the free share stays on the leaf", false, false, 0, 4},
        {"on: it goes back to the root and is planned", true, false, 4, 0},
        {"on, right after the replan: plans equal", true, true, 4, 0},
    };
    // All four nodes get a Share of 1 and no ShareLimit, while a and b each need 2.
    record.dynamicPlan = 1;
    ConsumerNode *d = leaf(B, "d");
    for (ConsumerNode *n : {d, a, b}) {
        W(n)->shareBasket.shareLimit = INT_MAX;
        W(n)->shareBasket.share = 1;
    }
    W(a->brother)->totalBasket.need = W(b->brother)->totalBasket.need = 2;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Off: b's 4 free stay on b and no plan changes. On: the 4 go back to the root and are
        // planned as root 4, d 4, a 2, b 2. After replantree the plans are already those, so
        // before and after would match as well.
        record.reclaimFromSiblings = k.siblings;
        W(B->root)->shareBasket.free = 0;
        W(b)->shareBasket.free = 4;
        for (ConsumerNode *n : {B->root, d, a, b}) W(n)->shareBasket.planned = 0;
        if (k.replannedBefore) replantree(B);
        std::vector<int> before;
        for (ConsumerNode *n : {B->root, d, a, b}) before.push_back(W(n)->shareBasket.planned);
        reclaimSharesByDynamicPlan(B, RECLAIM_AFFINITY, LEVEL_ALL);
        EXPECT_EQ(W(B->root)->shareBasket.free, k.rootFree);
        EXPECT_EQ(W(b)->shareBasket.free, k.leafFree);
        std::vector<int> after;
        for (ConsumerNode *n : {B->root, d, a, b}) after.push_back(W(n)->shareBasket.planned);
        if (k.siblings)
            EXPECT_EQ(after, (std::vector<int>{4, 4, 2, 2}));
        else
            EXPECT_EQ(after, before);
    }
    // Both switches and the free counters are put back for later tests.
    record.dynamicPlan = record.reclaimFromSiblings = 0;
    W(B->root)->shareBasket.free = W(b)->shareBasket.free = 0;
}

// Under a dynamic plan the share pool is measured against a plan made for
// the share use now, not the one of the pass before: a leaf whose plan grew
// with its use gives nothing back.
TEST_F(LendingTest, SharePoolRebalanceMeasuresAgainstAFreshDynamicPlan) {
    // a uses 7 share against a plan of 0 from the pass before. Without a dynamic plan, all 7 are
    // measured as over plan: 7 beingReserved and one reclaiming record. With it, a fresh plan of 7
    // matches the use and nothing is recalled.
    for (bool dynamicPlan : {false, true}) {
        SCOPED_TRACE(dynamicPlan);
        record.dynamicPlan = dynamicPlan;
        baskets(a, 0, 7);
        Allocation *x = alloc("a", 0, 7);
        allocate2(a, 0, LEVEL_ALL);
        ASSERT_EQ(x->shareuse, 7);
        for (ConsumerNode *n : {leaf(B, "d"), a, b}) {
            W(n)->shareBasket.shareLimit = INT_MAX;
            W(n)->shareBasket.share = 1;
        }
        W(B->root)->totalBasket.total = 0;
        W(a)->shareBasket.planned = 0;  // the pass before's
        rebalanceshare(B);
        EXPECT_EQ(W(a)->shareBasket.planned, dynamicPlan ? 7 : 0);
        EXPECT_EQ(W(a)->shareBasket.beingReserved, dynamicPlan ? 0 : 7);
        EXPECT_EQ(x->reclaimingRecords->num, dynamicPlan ? 0 : 1);
        EXPECT_EQ(checks(), "");
        getBackAlloc(x);
        pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        // beingReserved is cleared on a, d and the root so the next iteration starts from 0.
        W(a)->shareBasket.beingReserved = W(leaf(B, "d"))->shareBasket.beingReserved = 0;
        W(B->root)->shareBasket.beingReserved = 0;
    }
    record.dynamicPlan = 0;
}

// a lends all 8 idle slots to b, then asks for 8 itself. With minimalReclaimLent, only 2 are
// reserved back, matching the Ownership of 2 set on a. Otherwise all 8 are. The same amount shows
// on the record, the lender's lendBasket, b's borrowBasket and a->brother's totalBasket.
TEST_F(LendingTest, LenderTakesBackWhatItLentWhenItStarves) {
    for (bool minimal : {false, true}) {
        SCOPED_TRACE(minimal);
        record.minimalReclaimLent = minimal;
        basket *rec = lends(a, b, INT_MAX);
        W(a)->ownBasket.free = 8;
        W(a)->ownBasket.own = 2;
        baskets(b, 0);
        Allocation *x = alloc("b", 0, 8);
        borrow();
        ASSERT_EQ(rec->lent, 8);
        // Now the lender has demand of its own.
        Allocation *own = alloc("a", 0, 8);
        W(a->brother)->totalBasket.need = 8;
        reclaimlent(B, 0);
        const int want = minimal ? 2 : 8;
        EXPECT_EQ(rec->reserve, want);
        EXPECT_EQ(W(a)->lendBasket.reserve, want);
        EXPECT_EQ(W(b)->borrowBasket.reserve, want);
        EXPECT_EQ(W(a->brother)->totalBasket.reserve, want);
        EXPECT_EQ(checks(), "");
        // The borrower gives the recalled slots back: the loan shrinks.
        notifyReclaimTab(forest.reclaimtab);
        for (const auto &[name, n] : held(x))
            if (int r = acct(x, name.c_str())->slots.numRecalled)
                getBackSomeAlloc(x, name.c_str(), r, 0);
        // Returning the recalled slots shrinks the loan by the reserved amount and clears the
        // record's reserve.
        EXPECT_EQ(rec->lent, 8 - want);
        EXPECT_EQ(rec->reserve, 0);
        EXPECT_EQ(W(a)->lendBasket.lent, 8 - want);
        EXPECT_EQ(slotsAccounted(), 16);
        EXPECT_EQ(checks(), "");
        for (Allocation *y : {x, own}) {
            getBackAlloc(y);
            pooled.erase(std::find(pooled.begin(), pooled.end(), y));
        }
        // The relation is unlinked from all three places and freed, because the next iteration
        // calls lends() again and would otherwise link a second record.
        removeLink(W(a)->lendTo, rec);
        hashremove(W(a)->lentTab, rec->name);
        removeLink(W(b)->borrowFrom, a);
        free(rec->name);
        free(rec);
        // basket{} zeroes every field, so LendingLimit is set back to INT_MAX, meaning no limit,
        // as lends() expects.
        W(a)->lendBasket = basket{};
        W(a)->lendBasket.lendLimit = INT_MAX;
        W(b)->borrowBasket.reserve = 0;
        W(a->brother)->totalBasket.reserve = 0;
    }
}

}  // namespace

namespace {

// Swaps in a fresh group table holding the groups of B and X, and gives both trees and their
// leaves "a" identical counters, so sums over every tree come out double those of one. The
// original table is restored in TearDown.
class AvailableTest : public LendingTest {
  protected:
    void SetUp() override {
        LendingTest::SetUp();
        saved = resGroups.hgtab;
        resGroups.hgtab = hashmake(11);
        hashinstall(resGroups.hgtab, "B-group", group(B));
        hashinstall(resGroups.hgtab, "X-group", group(X));
        for (ConsumerTree *t : {B, X}) {
            W(t->root)->shareBasket.share = 1;
            W(t->root)->totalBasket.total = 20;
            W(t->root)->ownBasket.own = 3;
            W(t->root)->shareBasket.use = 2;
        }
        for (ConsumerNode *n : {leaf(B, "a"), leaf(X, "a")}) {
            W(n)->shareBasket.use = 2;
            W(n)->shareBasket.planned = 5;
            W(n)->ownBasket.use = 3;
            W(n)->ownBasket.free = 1;
        }
    }
    void TearDown() override {
        hashdestroy(resGroups.hgtab);
        resGroups.hgtab = saved;
        LendingTest::TearDown();
    }
    // The order is inUse, availableNow, obtainable, reclaimable, matching the case vectors.
    static std::vector<long long> sums(const AvailSums &s) {
        return {s.inUse, s.availableNow, s.obtainable, s.reclaimable};
    }
    hashtab_t *saved = nullptr;
};

// One group yields {5, 4, 12, 0}; with an empty group name, both trees are summed to {10, 8, 24,
// 0}. Failures return 30 or 78 and leave every sum at 0.
TEST_F(AvailableTest, SumsPerGroupOrOverAllAndTheErrors) {
    struct Case {
        const char *what, *consumer, *group;
        int rc;
        std::vector<long long> want;
    };
    const Case cases[] = {
        {"one group", "a", "B-group", 0, {5, 4, 12, 0}},
        {"a path the hierarchy lacks", "/d/a", "B-group", 30, {0, 0, 0, 0}},
        {"every bound tree", "a", "", 0, {10, 8, 24, 0}},
        {"a consumer only in the trees", "d", "B-group", 30, {0, 0, 0, 0}},
        {"no such group", "a", "nope", 78, {0, 0, 0, 0}},
        {"not in the hierarchy", "zz", "", 30, {0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        AvailSums s{};
        EXPECT_EQ(availForConsumer(k.consumer, k.group, &s), k.rc);
        EXPECT_EQ(sums(s), k.want);
    }
}

TEST_F(AvailableTest, SharesZeroOnTheWayAndLendersChangeObtainable) {
    AvailSums s{};
    // A Share of 0 on d makes obtainable 0 for a, while inUse and availableNow are unchanged.
    W(leaf(B, "d"))->shareBasket.share = 0;
    ASSERT_EQ(availForConsumer("a", "B-group", &s), 0);
    EXPECT_EQ(sums(s), (std::vector<long long>{5, 4, 0, 0}));
    W(leaf(B, "d"))->shareBasket.share = 1;
    // A lender with 6 idle slots and a LendingLimit of 4 for a.
    basket *rec = lends(c, a, 4);
    W(c)->ownBasket.free = 6;
    W(a)->lendBasket.lent = 2;
    s = {};
    ASSERT_EQ(availForConsumer("a", "B-group", &s), 0);
    EXPECT_EQ(sums(s), (std::vector<long long>{5, 4, 16, 2}));
    W(a)->lendBasket.lent = 0;
    (void)rec;
}

// A tree answers for the group it is bound to: a group that happens to be
// named like tree B is answered by the tree bound to it.
TEST_F(AvailableTest, TreeAnswersForItsBoundGroupNotANamesake) {
    // The name "B" is mapped to X's group, so the answer must come from tree X's leaf.
    hashinstall(resGroups.hgtab, "B", group(X));
    W(leaf(X, "a"))->ownBasket.free = 7;
    AvailSums s{};
    ASSERT_EQ(availForConsumer("a", "B", &s), 0);
    // 7 replaces the 1 idle slot set in SetUp, so the total can only come from X's leaf a.
    EXPECT_EQ(s.availableNow, 3 + 7);
}

}  // namespace

namespace {

// On the exclusive tree a host is never split: whatever the starving leaf
// wants, each host of the victim is recalled whole or not at all.
TEST_F(LendingTest, ExclusiveTreeRecallsWholeHostsOnly) {
    // X gets two hosts of 4 slots; for each demand from 1 to 8, every host of the victim must be
    // recalled whole or not at all.
    ConsumerTree *T = X;
    for (const char *h : {"x1", "x2"}) host(T, h, 4);
    ConsumerNode *va = leaf(T, "a"), *vb = leaf(T, "b");
    for (int want = 1; want <= 8; want++) {
        SCOPED_TRACE(want);
        baskets(va, 0, 8);
        Allocation *v = alloc("a", 0, 8);
        allocate2(va, 0, LEVEL_ALL);
        ASSERT_EQ(v->use, 8);
        W(va)->shareBasket.planned = 0;
        W(vb)->shareBasket.planned = want;
        W(leaf(T, "d"))->shareBasket.planned = 8;
        Allocation *r = alloc("b", 0, want);
        W(vb->brother)->totalBasket.need = want;
        // Two rounds, so a second reclaim on top of the first must keep the rule as well.
        for (int round = 0; round < 2; round++) reclaimshares(T, 0);
        int total = 0;
        for (const auto &[name, n] : held(v)) {
            const int recalled = acct(v, name.c_str())->slots.numRecalled;
            EXPECT_TRUE(recalled == 0 || recalled == n) << name << " " << recalled << " of " << n;
            total += recalled;
        }
        // Whole hosts cover at least the whole multiples of 4 wanted.
        EXPECT_GE(total, want / 4 * 4);
        EXPECT_EQ(checks(), "");
        for (Allocation *x : {r, v}) {
            getBackAlloc(x);
            pooled.erase(std::find(pooled.begin(), pooled.end(), x));
        }
        // Reserve and boost counters are zeroed on every node and on both brothers before the next
        // demand.
        for (ConsumerNode *n : {va, vb, leaf(T, "d"), T->root}) {
            W(n)->shareBasket.reserve = W(n)->shareBasket.beingReserved = 0;
            W(n)->totalBasket.boost = W(n)->shareBasket.boost = 0;
        }
        for (ConsumerNode *n : {va->brother, vb->brother})
            W(n)->totalBasket.reserve = W(n)->totalBasket.boost = W(n)->shareBasket.boost = 0;
    }
}

}  // namespace
