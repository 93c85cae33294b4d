// Reclaim notices and their enforcement: what the 26 notice carries, the
// tables an allocation moves through, retries and deadlines, the settling of
// recalls as slots come back, and discipline taking exactly the overdue
// slots.
#include "zorkd/sched/enforce.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/zorkd/sched/reclaim_fixture.h"
#include "zorkd/hosts/hosttable.h"

namespace {

using Hosts = std::vector<std::pair<std::string, int>>;

// Two 4-slot hosts b1 and b2 are added under B, so every 8-slot grant in these tests holds 4 slots
// on each, and reclaiming one host returns 4.
class EnforceTest : public ReclaimFixture {
  protected:
    void SetUp() override {
        ReclaimFixture::SetUp();
        host(B, "b1", 4);
        host(B, "b2", 4);
    }
    // The client's channel goes away and comes back.
    void away() {
        // away() and back() must be called as a pair, in that order; otherwise back() restores a
        // null channel. While the channel is null, notices cannot be delivered.
        saved = client.chan;
        client.chan = nullptr;
    }
    void back() { client.chan = saved; }
    channel_t *saved = nullptr;
};

// Grace mode 0 is traced here. The notice goes out at once with timeout 30, and the deadline
// becomes kNow + 30 + 120, the notice timeout plus the 120 seen alone in the next test. Because
// delivery succeeded, the allocation sits in reclaimed rather than forest.reclaimtab, and
// numTransfer is back to 0.
TEST_F(EnforceTest, GraceReclaimSendsTheNoticeAndStartsTheDeadline) {
    Allocation *a = granted("a", 8);
    EXPECT_EQ(reclaimAllocHostAcct(a, "b1", 0), 4);
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].id, a->id);
    EXPECT_EQ(n[0].consumer, "a");
    EXPECT_EQ(n[0].flags, 0);
    EXPECT_EQ(n[0].hosts, (Hosts{{"b1", 4}}));
    EXPECT_EQ(n[0].client, "cl");
    EXPECT_EQ(n[0].timeout, 30);
    EXPECT_EQ(acct(a, "b1")->slots.numRecalled, 4);
    EXPECT_EQ(acct(a, "b1")->slots.numTransfer, 0);
    EXPECT_EQ(a->deadline, kNow + 30 + 120);
    EXPECT_TRUE(inTable(reclaimed, a));
    EXPECT_FALSE(inTable(forest.reclaimtab, a));
    // All recalled and announced already: nothing new, no notice.
    EXPECT_EQ(reclaimAllocHostAcct(a, "b1", 0), 0);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(a->reclaimedRecords->num, 1);
    // Not the allocation's host, and no allocation.
    EXPECT_EQ(reclaimAllocHostAcct(a, "nope", 0), -1);
    EXPECT_EQ(reclaimAllocHostAcct(nullptr, "b1", 0), -1);
    EXPECT_EQ(checks(), "");
}

// Consumer b is trimmed from the tree and the hashes are rebuilt before the reclaim. The notice
// then carries timeout 0, so the deadline is only the 120-second part: kNow + 120.
TEST_F(EnforceTest, DeletedConsumerGetsTimeoutZeroAndTheBareDisciplineDeadline) {
    Allocation *a = granted("b", 8);
    ConsumerNode *gone = nodelookup(forest.ctree, "b");
    treetrim(gone);
    nodefreeprops(gone);
    treemakehashes(forest.ctree);
    EXPECT_EQ(reclaimAllocHostAcct(a, "b2", 0), 4);
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].timeout, 0);
    EXPECT_EQ(a->deadline, kNow + 120);
}

// Mode 7 is rejected for notification only: the 4 slots are still counted as recalled and
// returned, the flag is logged, and no notice is sent.
TEST_F(EnforceTest, UnsupportedModeOnlyCountsTheRecall) {
    Allocation *a = granted("a", 8);
    EXPECT_EQ(reclaimAllocHostAcct(a, "b1", 7), 4);
    EXPECT_TRUE(log.logged("reclaimAllocHostAcct: unsupported reclaim flag 7"));
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(acct(a, "b1")->slots.numRecalled, 4);
}

// The test runs once with allocation flags 0 and once with 2. While the client is away, each
// reclaim queues a record in reclaimingRecords and leaves numTransfer counting the slots not yet
// announced. With flags 0 the two records go out as one notice naming both hosts; with flags 2
// they go out as two notices, in queue order.
TEST_F(EnforceTest, UndeliveredNoticesWaitAndGoOutMergedOrOneByOne) {
    for (int flags : {0, 2}) {
        SCOPED_TRACE(flags);
        Allocation *a = granted("a", 8, flags);
        away();
        EXPECT_EQ(reclaimAllocHostAcct(a, "b1", 0), 4);
        EXPECT_TRUE(inTable(forest.reclaimtab, a));
        EXPECT_FALSE(inTable(reclaimed, a));
        zor_clock_advance(10);
        EXPECT_EQ(reclaimAllocHostAcct(a, "b2", 0), 4);
        EXPECT_EQ(a->reclaimingRecords->num, 2);
        EXPECT_EQ(acct(a, "b2")->slots.numTransfer, 4);
        // A failed retry moves the deadline.
        zor_clock_advance(10);
        notifyReclaimTab(forest.reclaimtab);
        // The failed retry at kNow + 20 still resets the deadline to kNow + 20 + 150, that is, 30
        // seconds of timeout plus 120.
        EXPECT_EQ(a->deadline, kNow + 20 + 150);
        EXPECT_TRUE(inTable(forest.reclaimtab, a));
        back();
        notifyReclaimTab(forest.reclaimtab);
        EXPECT_FALSE(inTable(forest.reclaimtab, a));
        EXPECT_TRUE(inTable(reclaimed, a));
        // The successful delivery leaves the deadline where the failed retry put it.
        EXPECT_EQ(a->deadline, kNow + 20 + 150);
        const std::vector<Notice> n = notices();
        if (flags == 0) {
            ASSERT_EQ(n.size(), 1u);
            Hosts hosts = n[0].hosts;
            // The merged notice's host order is not fixed, so the hosts are sorted before
            // comparing.
            std::sort(hosts.begin(), hosts.end());
            EXPECT_EQ(hosts, (Hosts{{"b1", 4}, {"b2", 4}}));
        } else {
            ASSERT_EQ(n.size(), 2u);
            EXPECT_EQ(n[0].flags, 2);
            EXPECT_EQ(n[1].flags, 2);
            EXPECT_EQ(n[0].hosts, (Hosts{{"b1", 4}}));
            EXPECT_EQ(n[1].hosts, (Hosts{{"b2", 4}}));
        }
        EXPECT_EQ(acct(a, "b1")->slots.numTransfer, 0);
        EXPECT_EQ(acct(a, "b2")->slots.numTransfer, 0);
        EXPECT_EQ(checks(), "");
        // The pass is undone so that the second flags value starts from the same state: the slots
        // are given back, the last entry of pooled is dropped, and the clock is reset to kNow.
        getBackAlloc(a);
        pooled.pop_back();
        zor_clock_set(kNow);
    }
}

// Trace of the settling: 4 slots are recalled on b1. Returning 2 on b1 leaves numRecalled at 2,
// and the allocation stays in reclaimed. Returning 2 more from b2 brings it to 0, empties
// reclaimedRecords and takes the allocation out of reclaimed.
TEST_F(EnforceTest, ReleasesSettleTheRecallOnTheHostOrOfTheSameNodeElsewhere) {
    Allocation *a = granted("a", 8);
    reclaimAllocHostAcct(a, "b1", 0);
    ASSERT_TRUE(inTable(reclaimed, a));
    // Two of the four on the named host: the recall stays for the rest.
    getBackSomeAlloc(a, "b1", 2, 0);
    EXPECT_EQ(acct(a, "b1")->slots.numRecalled, 2);
    EXPECT_TRUE(inTable(reclaimed, a));
    // The other two come back from b2 instead: same policy node, settled.
    getBackSomeAlloc(a, "b2", 2, 0);
    EXPECT_EQ(acct(a, "b1")->slots.numRecalled, 0);
    EXPECT_EQ(a->reclaimedRecords->num, 0);
    EXPECT_FALSE(inTable(reclaimed, a));
    EXPECT_EQ(checks(), "");
}

// The recall is built by hand: 2 slots are marked recalled and in transfer on b1, and a
// Reclamation holds a copy of 2 for b1. It is queued with a deadline from reclaimDeadline, and
// notifyReclaimTab delivers it. At kNow discipline only logs the 150 seconds left; at kNow + 150
// it takes exactly b1's 2, so use drops from 8 to 6.
TEST_F(EnforceTest, DisciplineTakesExactlyTheOverdueSlots) {
    Allocation *a = granted("a", 8);
    HostAcct *h = acct(a, "b1");
    // Recall two slots of b1 only (the shrink would): b2 is kept whole.
    h->slots.numRecalled = h->slots.numTransfer = 2;
    Reclamation *rec = newReclamation();
    hashinstall(rec->hosts, "b1", recalledCopy(h, 2));
    queueReclamation(a, rec);
    a->deadline = reclaimDeadline(a->consumer);
    notifyReclaimTab(forest.reclaimtab);
    ASSERT_TRUE(inTable(reclaimed, a));
    // The log is cleared so that the time-to-live line and the warning count come from discipline
    // alone.
    log.clear();
    discipline();
    EXPECT_EQ(a->use, 8);  // not yet
    EXPECT_TRUE(log.logged("discipline: allocation " + std::string(a->id) +
                           " recalled time to live 150sec"));
    // Advancing exactly 150 seconds reaches the deadline, and that is enough for discipline to
    // act.
    zor_clock_advance(150);
    discipline();
    EXPECT_EQ(held(a), (std::map<std::string, int>{{"b1", 2}, {"b2", 4}}));
    EXPECT_EQ(a->use, 6);
    EXPECT_FALSE(inTable(reclaimed, a));
    int warnings = 0;
    for (const std::string &t : log.texts())
        warnings += t.find("failed to acknowledge the reclaim notification") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.logged("(2) slots reclaimed: host(b1) consumer(a)"));
    EXPECT_EQ(checks(), "");
}

// Two announced records of a selective allocation on one host: one warning,
// both recalls taken.
TEST_F(EnforceTest, DisciplineWarnsOncePerHost) {
    // Flags 2 keeps the two records as two separate notices, as in the flags 2 pass above.
    Allocation *a = granted("a", 8, 2);
    HostAcct *h = acct(a, "b1");
    // Each pass adds 1 recalled slot, 1 transfer slot and a record of 1, for a total of 2.
    // Discipline therefore takes 2 of b1's 4 and warns only once.
    for (int i = 0; i < 2; i++) {
        h->slots.numRecalled++;
        h->slots.numTransfer++;
        Reclamation *rec = newReclamation();
        hashinstall(rec->hosts, "b1", recalledCopy(h, 1));
        queueReclamation(a, rec);
    }
    a->deadline = reclaimDeadline(a->consumer);
    notifyReclaimTab(forest.reclaimtab);
    ASSERT_EQ(notices().size(), 2u);
    zor_clock_advance(1000);
    log.clear();
    discipline();
    EXPECT_EQ(held(a), (std::map<std::string, int>{{"b1", 2}, {"b2", 4}}));
    int warnings = 0;
    for (const std::string &t : log.texts())
        warnings += t.find("failed to acknowledge the reclaim notification") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(log.logged("(2) slots reclaimed: host(b1)"));
    EXPECT_EQ(checks(), "");
}

// Two 4-slot grants have every held host reclaimed. One discipline pass past the deadline then
// ends both: each allocation ends with use 0, no hosts held and no entry in reclaimed, even though
// discipline removes entries from reclaimed during the pass.
TEST_F(EnforceTest, DisciplineWalkSurvivesEndingSeveralAllocations) {
    std::vector<Allocation *> all;
    for (int i = 0; i < 2; i++) all.push_back(granted("a", 4));
    for (Allocation *a : all)
        for (const auto &[host, slots] : held(a)) reclaimAllocHostAcct(a, host.c_str(), 0);
    zor_clock_advance(1000);
    discipline();
    for (Allocation *a : all) {
        EXPECT_EQ(a->use, 0);
        EXPECT_TRUE(held(a).empty());
        EXPECT_FALSE(inTable(reclaimed, a));
    }
    EXPECT_EQ(reclaimed->nentries, 0);
    EXPECT_EQ(checks(), "");
}

// A host that leaves the allocation while its recall is unannounced takes
// the recall along: the next notice names only hosts still held.
TEST_F(EnforceTest, HostLeavingTakesItsUnannouncedRecall) {
    // Both recalls are queued unannounced while the client is away. Mode 1 on b1 then drops b1's
    // account at once, so the single merged notice names only b2.
    Allocation *a = granted("a", 8);
    away();
    reclaimAllocHostAcct(a, "b1", 0);
    reclaimAllocHostAcct(a, "b2", 0);
    ASSERT_EQ(a->reclaimingRecords->num, 2);
    // The host goes from the cluster at once.
    reclaimAllocHostAcct(a, "b1", 1);
    EXPECT_EQ(acct(a, "b1"), nullptr);
    EXPECT_EQ(checks(), "");
    back();
    notifyReclaimTab(forest.reclaimtab);
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].hosts, (Hosts{{"b2", 4}}));
    EXPECT_EQ(checks(), "");
}

// Mode 1 takes b2's 4 slots immediately rather than recalling them. No record stays in
// reclaimedRecords, and the allocation moves from running to waiting while holding only b1's 4.
TEST_F(EnforceTest, ImmediateReclaimMovesASatisfiedAllocationBackToWaiting) {
    Allocation *a = granted("a", 8);
    ASSERT_TRUE(running(a));
    EXPECT_EQ(reclaimAllocHostAcct(a, "b2", 1), 4);
    EXPECT_TRUE(waiting(a));
    EXPECT_EQ(held(a), (std::map<std::string, int>{{"b1", 4}}));
    EXPECT_EQ(a->reclaimedRecords->num, 0);
    EXPECT_EQ(checks(), "");
}

// Texts far longer than a fixed buffer would hold still go out.
TEST_F(EnforceTest, LongNamesStillEncode) {
    // regFlags 2 marks the client as one that receives candidates; this notice has none, so the
    // list must come back empty.
    Allocation *a = granted("a", 8);
    const std::string longName(3000, 'n');
    client.name = const_cast<char *>(longName.c_str());
    client.regFlags = 2;
    EXPECT_EQ(reclaimAllocHostAcct(a, "b1", 0), 4);
    const std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].client, longName);
    EXPECT_TRUE(n[0].candidates.empty());
    EXPECT_TRUE(inTable(reclaimed, a));
    // This restore must happen before the test returns, because client.name points into longName,
    // which is destroyed at the end of this scope.
    client.name = const_cast<char *>("cl");
    client.regFlags = 0;
}

// The test runs with regFlags 0 and 2. The record lists b2 and an 80-character host name as
// candidates. Only with regFlags 2 do they reach the notice, and the long name is cut to its first
// 64 characters.
TEST_F(EnforceTest, CandidatesGoOnlyToExtendedClientsCutTo64) {
    for (unsigned ext : {0u, 2u}) {
        SCOPED_TRACE(ext);
        client.regFlags = ext;
        Allocation *a = granted("a", 8, 2);
        HostAcct *h = acct(a, "b1");
        h->slots.numRecalled = h->slots.numTransfer = 1;
        Reclamation *rec = newReclamation();
        hashinstall(rec->hosts, "b1", recalledCopy(h, 1));
        const std::string longHost(80, 'h');
        hashinstall(rec->candidates, "b2", reinterpret_cast<void *>(1));
        hashinstall(rec->candidates, longHost.c_str(), reinterpret_cast<void *>(1));
        queueReclamation(a, rec);
        notifyReclaimTab(forest.reclaimtab);
        const std::vector<Notice> n = notices();
        ASSERT_EQ(n.size(), 1u);
        std::vector<std::string> c = n[0].candidates;
        std::sort(c.begin(), c.end());
        if (ext)
            EXPECT_EQ(c, (std::vector<std::string>{"b2", std::string(64, 'h')}));
        else
            EXPECT_TRUE(c.empty());
        getBackAlloc(a);
        pooled.pop_back();
    }
    client.regFlags = 0;
}

}  // namespace

namespace {

// Slots left on hosts that fell into LOST_AND_FOUND are reclaimed once,
// 1200 seconds after the first rebalance, and never when at some rebalance
// before then no host waited and none was unavailable.
TEST_F(EnforceTest, StrandedHostsAreReclaimedOnceAfterTwentyMinutes) {
    // When settlesFirst is false, the first rebalance at kNow sees an unavailable host and starts
    // the count. Nothing is recalled at +1199; at +1200 all 4 slots of b1 are recalled and one
    // notice is sent. When settlesFirst is true, the first rebalance sees no unavailable host, so
    // nothing is ever recalled, even though later rebalances see one.
    for (bool settlesFirst : {false, true}) {
        SCOPED_TRACE(settlesFirst);
        // This runs at the start of each pass so the once-only reclaim of the first pass does not
        // carry into the second.
        resetUnavailableReclaim();
        Allocation *a = granted("a", 8);
        HostGroup *laf = newHostGroup(LOST_AND_FOUND);
        HostAcct *h = acct(a, "b1");
        HostGroup *home = h->group;
        // b1's account is moved into a LOST_AND_FOUND group, and home is kept so it can be
        // restored during cleanup.
        h->group = laf;
        hostTable.statusSummary[HOST_UNAVAIL] = settlesFirst ? 0 : 1;
        rebalance(B);
        hostTable.statusSummary[HOST_UNAVAIL] = 1;
        zor_clock_advance(1199);
        rebalance(B);
        EXPECT_EQ(h->slots.numRecalled, 0);
        zor_clock_advance(1);
        rebalance(B);
        EXPECT_EQ(h->slots.numRecalled, settlesFirst ? 0 : 4);
        EXPECT_EQ(notices().size(), settlesFirst ? 0u : 1u);
        // Never again.
        h->slots.numRecalled = 0;
        zor_clock_advance(5000);
        rebalance(B);
        EXPECT_EQ(h->slots.numRecalled, 0);
        hostTable.statusSummary[HOST_UNAVAIL] = 0;
        h->group = home;
        freeHostGroup(laf);
        // Queued records on both lists are freed, and the allocation is taken out of reclaimed by
        // hand before its slots are returned.
        for (list_ *l : {a->reclaimedRecords, a->reclaimingRecords})
            while (auto *rec = static_cast<Reclamation *>(listdeque(l))) freeReclamation(rec);
        hashremove(reclaimed, a->id);
        getBackAlloc(a);
        pooled.pop_back();
        zor_clock_set(kNow);
    }
}

}  // namespace
