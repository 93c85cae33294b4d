// The slot allocator on two trees: how a leaf's baskets are split over an
// allocation's want, which hosts the hunt takes (order, balanced spreading,
// tiles, exclusive hosts) and what stays waiting, with the grant it returns
// listing the hosts in hunt order.
#include "zorkd/sched/alloc.h"

#include <gtest/gtest.h>

#include "tests/zorkd/sched/alloc_fixture.h"

namespace {

using AllocatorTest = AllocFixture;

// Each case starts from empty host groups: it adds its hosts, fills leaf "a"'s baskets, queues one
// allocation, runs one allocate2 pass in the case's mode, checks what was booked and granted, then
// frees the allocation and removes the hosts again so the next case sees none of them.
TEST_F(AllocatorTest, CasesOnBothTrees) {
    struct Host {
        const char *name;
        int slots, free;
    };
    // own and share are the leaf's free basket slots; min, max, tile and flags shape the
    // allocation; mode goes to allocate2; bookedOwn and bookedShare are the totals the pass should
    // report, and use and euse what the allocation should then hold.
    struct Case {
        const char *what;
        char tree;  // 'X' exclusive, 'B' balanced
        std::vector<Host> hosts;
        int own, share;
        int min, max, tile, flags, mode;
        GrantHosts grant;  // the one grant, hosts in hunt order; empty: none
        int bookedOwn, bookedShare;
        int use, euse;
        bool running;
    };
    // Worked through the first case: own 3 and share 5 against a max of 4 books all 3 own slots
    // and 1 share slot, so b1 grants 4 and use is 4; in "whole host, rest kept as euse" the 4-slot
    // x1 is booked whole from own while use is 2, leaving euse 4 - 2 = 2.
    const Case cases[] = {
        {"own then share", 'B', {{"b1", 8, 8}}, 3, 5, 0, 4, 0, 0, 0, {{"b1", 4}}, 3, 1, 4, 0, true},
        {"a basket below zero gives nothing",
         'B',
         {{"b1", 8, 8}},
         -2,
         3,
         0,
         2,
         0,
         0,
         0,
         {{"b1", 2}},
         0,
         2,
         2,
         0,
         true},
        {"min not met stays waiting",
         'B',
         {{"b1", 8, 8}},
         2,
         1,
         4,
         8,
         0,
         0,
         0,
         {},
         0,
         0,
         0,
         0,
         false},
        {"spread over the hosts with most free",
         'B',
         {{"b3", 2, 2}, {"b2", 4, 4}, {"b1", 4, 4}},
         4,
         0,
         0,
         4,
         0,
         0,
         0,
         {{"b1", 2}, {"b2", 2}},
         4,
         0,
         4,
         0,
         true},
        {"tile larger than any host's free",
         'B',
         {{"b1", 4, 3}, {"b2", 4, 3}},
         8,
         0,
         0,
         4,
         4,
         0,
         0,
         {},
         0,
         0,
         0,
         0,
         false},
        {"tiles of whole multiples",
         'B',
         {{"b1", 8, 8}, {"b2", 8, 4}},
         8,
         0,
         0,
         8,
         4,
         0,
         0,
         {{"b1", 4}, {"b2", 4}},
         8,
         0,
         8,
         0,
         true},
        {"whole host, rest kept as euse",
         'X',
         {{"x1", 4, 4}},
         8,
         0,
         0,
         2,
         0,
         0,
         0x18,
         {{"x1", 2}},
         4,
         0,
         2,
         2,
         true},
        {"whole host beyond the baskets, no share elsewhere",
         'X',
         {{"x1", 4, 4}},
         2,
         0,
         0,
         2,
         0,
         0,
         0x18,
         {},
         0,
         0,
         0,
         0,
         false},
        {"whole host too big without mode 0x8",
         'X',
         {{"x1", 8, 8}},
         2,
         0,
         0,
         2,
         0,
         0,
         0,
         {},
         0,
         0,
         0,
         0,
         false},
        {"tile refused in an exclusive tree",
         'X',
         {{"x1", 8, 8}},
         8,
         0,
         0,
         4,
         4,
         0,
         0x18,
         {},
         0,
         0,
         0,
         0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConsumerTree *t = c.tree == 'X' ? X : B;
        // Every case gives an explicit free count, so the host's default of all slots free is not
        // used here.
        for (const Host &h : c.hosts) host(t, h.name, h.slots, h.free);
        ConsumerNode *a = leaf(t, "a");
        baskets(a, c.own, c.share);
        Allocation *al = alloc("a", c.min, c.max, c.tile, c.flags);
        const AllocResult r = allocate2(a, c.mode, LEVEL_ALL);
        EXPECT_EQ(r.totals.own, c.bookedOwn);
        EXPECT_EQ(r.totals.share, c.bookedShare);
        const std::vector<GrantHosts> sent = hostsOf(r.grants);
        if (c.grant.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.grant);
            // The grant must point back at the same allocation record that was queued, not a copy.
            EXPECT_EQ(r.grants[0].alloc, al);
            // The account as booked goes with the grant: the notice names an
            // exclusive tree's hosts as taken whole.
            for (const GrantedHost &h : r.grants[0].hosts) {
                // Bit 0x4 of the booked account's flags is expected set on every granted host
                // exactly when the case runs on tree X.
                EXPECT_EQ((h.booked.flags & 0x4) != 0, c.tree == 'X') << h.host;
                EXPECT_EQ(h.booked.group, group(t)) << h.host;
            }
        }
        EXPECT_EQ(al->use, c.use);
        EXPECT_EQ(al->euse, c.euse);
        EXPECT_EQ(running(al), c.running);
        EXPECT_EQ(waiting(al), !c.running);
        // The booking shows on the leaf's weight and on the tree root alike, so a pass's bookings
        // reach the root's total.
        EXPECT_EQ(W(a)->totalBasket.use, c.bookedOwn + c.bookedShare);
        EXPECT_EQ(W(t->root)->totalBasket.use, c.bookedOwn + c.bookedShare);
        EXPECT_EQ(alloccheck(), "");
        // Freeing gives every slot back.
        ConsumerNode *f = getforestleaf("a");
        // The allocation leaves both queues and both tables before pooled is cleared, so TearDown
        // does not free it a second time after getBackAlloc.
        removeLink(W(f)->walloc, al);
        removeLink(W(f)->ralloc, al);
        hashremove(acbTab, al->id);
        hashremove(client.allocTab, al->id);
        pooled.clear();
        getBackAlloc(al);
        // After getBackAlloc the root's total use is back to zero whatever the case booked.
        EXPECT_EQ(W(t->root)->totalBasket.use, 0);
        HostGroup *g = group(t);
        // Each host must be back in the free table with its starting free count and no flags; it
        // is then unlinked and freed by hand because the fixture only frees allocations.
        for (const Host &h : c.hosts) {
            auto *acct = static_cast<HostAcct *>(hashlookup(g->freeTab, h.name));
            ASSERT_NE(acct, nullptr) << h.name;
            EXPECT_EQ(acct->slots.numFree, h.free) << h.name;
            EXPECT_EQ(acct->flags, 0u) << h.name;
            listremove(g->freeList, acct);
            hashremove(g->freeTab, h.name);
            free(acct->name);
            freeLink(acct->allocs);
            free(acct);
        }
        EXPECT_EQ(alloccheck(), "");
    }
}

// A tile of 4 takes all of b1; giving 2 slots back leaves a broken tile, and the next pass grants
// only the 2 missing slots on b1 so the allocation holds 4 again.
TEST_F(AllocatorTest, PatchesAMissingPartOfATile) {
    HostAcct *h = host(B, "b1", 4);
    ConsumerNode *a = leaf(B, "a");
    baskets(a, 8);
    Allocation *al = alloc("a", 0, 4, 4);
    allocate2(a, 0, LEVEL_ALL);
    ASSERT_EQ(al->use, 4);
    ASSERT_EQ(getBackSomeAlloc(al, "b1", 2, 0), 0);
    EXPECT_EQ(h->slots.numFree, 2);
    // Moving it from the running queue back to the waiting queue is what lets allocate2 look at it
    // again.
    removeLink(W(a->brother)->ralloc, al);
    enqueueLink(W(a->brother)->walloc, al);
    baskets(a, 8);
    EXPECT_EQ(hostsOf(allocate2(a, 0, LEVEL_ALL).grants),
              (std::vector<GrantHosts>{GrantHosts{{"b1", 2}}}));
    EXPECT_EQ(held(al), (std::map<std::string, int>{{"b1", 4}}));
    EXPECT_EQ(alloccheck(), "");
}

// The allocation with flags 0x1 takes one host alone: the other allocation, though its baskets
// allow 8, gets only the 4 slots of the remaining host.
TEST_F(AllocatorTest, ExclusiveAllocationSharesNoHost) {
    host(B, "b1", 4);
    host(B, "b2", 4);
    ConsumerNode *a = leaf(B, "a");
    baskets(a, 8);
    Allocation *lone = alloc("a", 0, 1, 0, 0x1);
    Allocation *other = alloc("a", 0, 8);
    allocate2(a, 0, LEVEL_ALL);
    const std::map<std::string, int> loneHosts = held(lone);
    ASSERT_EQ(loneHosts.size(), 1u);
    const std::string mine = loneHosts.begin()->first;
    EXPECT_EQ(held(other).count(mine), 0u);
    EXPECT_EQ(other->use, 4);
    // The exclusive one never lands on a host another allocation holds.
    Allocation *late = alloc("a", 0, 1, 0, 0x1);
    baskets(a, 8);
    allocate2(a, 0, LEVEL_ALL);
    EXPECT_EQ(late->use, 0);
    EXPECT_TRUE(waiting(late));
    EXPECT_EQ(alloccheck(), "");
}

// Two allocations are skipped, one whose client state is 1 and one tied to tree X's group, yet the
// two behind them are served and the skipped ones keep their order in the waiting queue.
TEST_F(AllocatorTest, HeldBackAllocationsKeepTheirPlace) {
    host(B, "b1", 8);
    ConsumerNode *a = leaf(B, "a");
    baskets(a, 8);
    ClientControlBlock gone{};
    gone.state = 1;  // registered but its channel is gone
    Allocation *first = alloc("a", 0, 2);
    first->client = &gone;
    Allocation *elsewhere = alloc("a", 0, 2);
    elsewhere->group = group(X);
    Allocation *served = alloc("a", 0, 2);
    Allocation *last = alloc("a", 0, 2);
    // Cleared so the logged checks below match only this pass's messages.
    log.clear();
    allocate2(a, 0, LEVEL_ALL);
    EXPECT_EQ(served->use, 2);
    EXPECT_EQ(last->use, 2);
    link_t *cursor;
    // Only the two skipped allocations remain waiting, in the order they were queued.
    initLinkWalk(W(a->brother)->walloc, &cursor);
    EXPECT_EQ(walkLink(&cursor), first);
    EXPECT_EQ(walkLink(&cursor), elsewhere);
    EXPECT_EQ(walkLink(&cursor), nullptr);
    EXPECT_TRUE(log.logged(std::string("allocate2: allocation ") + first->id +
                           " client currently disconnected"));
    EXPECT_TRUE(log.logged(std::string("allocate2: allocation ") + elsewhere->id +
                           " wants but group X-group current group is B-group"));
    // The stack-local client goes out of scope here, so the allocation is pointed back at the
    // fixture's client before TearDown frees it.
    first->client = &client;
}

TEST_F(AllocatorTest, NothingWantedIsNeverServed) {
    host(B, "b1", 8);
    ConsumerNode *a = leaf(B, "a");
    baskets(a, 8);
    // A change raised nothing but the allocation sits waiting with use = max.
    Allocation *full = alloc("a", 0, 0);
    Allocation *after = alloc("a", 0, 1);
    allocate2(a, 0, LEVEL_ALL);
    EXPECT_TRUE(running(full));
    EXPECT_EQ(after->use, 1);
    // Sub-demands all met below max: nothing is wanted, it waits unserved.
    Allocation *met = alloc("a", 0, 3);
    // The sub-demand for B-group counts 1 wanted and 1 already used, so with affinity 2 nothing
    // remains wanted below max 3 and neither pass serves it.
    auto *s = static_cast<SubDemand *>(calloc(1, sizeof(SubDemand)));
    s->groups = strdup("B-group");
    s->num = 1;
    s->use = 1;
    hashinstall(met->subDemands, s->groups, s);
    met->affinity = 2;
    baskets(a, 8);
    allocate2(a, 0x1, LEVEL_ALL);
    allocate2(a, 0, LEVEL_ALL);
    EXPECT_TRUE(waiting(met));
    EXPECT_EQ(met->use, 0);
    EXPECT_EQ(alloccheck(), "");
}

TEST_F(AllocatorTest, NoSlotsEndsTheNode) {
    host(B, "b1", 8);
    ConsumerNode *a = leaf(B, "a");
    // With an own basket of zero and no share or borrow, the pass books nothing, returns no grant
    // and leaves the allocation waiting.
    baskets(a, 0);
    Allocation *x = alloc("a", 0, 2);
    const AllocResult r = allocate2(a, 0, LEVEL_ALL);
    EXPECT_EQ(r.totals.own + r.totals.share + r.totals.borrow, 0);
    EXPECT_TRUE(waiting(x));
    EXPECT_TRUE(r.grants.empty());
}

TEST_F(AllocatorTest, HostOfAConsumerIsFoundInAnyOfItsAllocations) {
    host(B, "b1", 4);
    host(B, "b2", 4);
    ConsumerNode *a = leaf(B, "a");
    baskets(a, 8);
    Allocation *first = alloc("a", 0, 1);
    allocate2(a, 0, LEVEL_ALL);
    // The baskets are refilled before the second pass so it has slots to book; the two one-slot
    // allocations must then sit on different hosts.
    baskets(a, 8);
    Allocation *second = alloc("a", 0, 1);
    allocate2(a, 0, LEVEL_ALL);
    ASSERT_EQ(held(first).size(), 1u);
    const std::string firstHost = held(first).begin()->first;
    const std::string secondHost = held(second).begin()->first;
    ASSERT_NE(firstHost, secondHost);
    // A lookup through the consumer finds each host's account in whichever of its allocations
    // holds it, and an unknown host name gives null.
    EXPECT_EQ(findConsumerHostAcct(a, firstHost.c_str(), group(B)),
              allocHostAcct(first, firstHost.c_str()));
    EXPECT_EQ(findConsumerHostAcct(a, secondHost.c_str(), group(B)),
              allocHostAcct(second, secondHost.c_str()));
    EXPECT_EQ(findConsumerHostAcct(a, "nowhere", group(B)), nullptr);
}

TEST(GroupList, WordsMatchWhole) {
    // Only whole words match: runs of spaces between words are fine, "g12" and "g2x" do not match
    // "g2", and an empty list matches nothing.
    EXPECT_EQ(inGroupList("g1 g2  g3", "g2"), 1);
    EXPECT_EQ(inGroupList("g1 g2  g3", "g3"), 1);
    EXPECT_EQ(inGroupList("g12 g2x", "g2"), 0);
    EXPECT_EQ(inGroupList("", "g"), 0);
}

}  // namespace
