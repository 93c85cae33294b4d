// The pass remembers each requirement's select value and order key per host,
// and its hunts take shortcuts: a hunt it already knows cannot match is
// skipped, hosts known to fail are set aside at once, the free list is sorted
// out of the runs it has, and fruitless hunts in a row turn it round once or
// twice. Seeded random clusters, trees and requirements run through the same
// passes with the memo on and off (off: the plain walk and sort) must end
// with the same hosts, in the same order, with the same slots; so must
// seeded runs of single hunts in one group, after each hunt.
// A failing seed is replayed alone with ZOR_MEMO_SEED=<seed>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/resreq_fixture.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// Requirements the hunt meets: select only, order only, both, none that
// matches, one that reads free slots (never remembered), and none at all.
const char *const kReqs[] = {
    nullptr,
    "select(maxmem > 3000)",
    "order(r1m)",
    "select(maxmem > 3000) order(r1m)",
    "select(maxmem >= 8000) order(r1m)",
    "select(maxmem > 100000)",
    "select(maxmem > 100000) order(ncpus)",
    "order(ncpus)",
    "select(ncpus > 4) order(maxmem)",
    "select(freeslot > 2)",
    "select(freeslot > 1) order(r1m)",
};

std::string name(const char *prefix, int n) {
    return std::string(prefix).append(std::to_string(n));
}

// One random cluster: its trees, groups of hosts with records and queued
// allocations, all in the daemon's process-wide tables.
class World {
  public:
    World(unsigned seed, bool memo) : rng_(seed), records_(400) {
        setPassMemo(memo);
        record_.clusterName = const_cast<char *>("cluster1");
        record_.ignoreHostState = 1;
        record_.dynamicPlan = pick(0, 1);
        zkd = &record_;
        client_.state = 1;
        client_.chan = loop_.chan;
        client_.name = const_cast<char *>("cl");
        client_.allocTab = hashmake(101);
        acbTab = hashmake(101);
        int nextRecord = 4;  // after the fixture's own four hosts
        const int trees = pick(1, 2);
        for (int i = 0; i < trees; i++) {
            ConsumerTree *t = treenew(name("T", i).c_str());
            t->root = nodenew(t->name);
            t->root->w = weightnew();
            t->distributePolicy = pick(0, 2);
            HostGroup *g = newHostGroup(name("G", i).c_str());
            g->policy = t;
            const int hosts = pick(3, 60);
            makeGroupSets(g, hosts);
            int slots = 0;
            for (int k = 0; k < hosts; k++) {
                HostAcct *h = makehostacct();
                h->host = records_.at(static_cast<size_t>(nextRecord++));
                h->name = strdup(h->host->hostName);
                h->group = g;
                h->slots.numSlots = h->slots.numFree = pick(1, 8);
                enqueueLink(h->host->hostAccts, h);
                listpush(g->freeList, h);
                hashinstall(g->freeTab, h->name, h);
                slots += h->slots.numSlots;
            }
            g->totalSlots = g->freeSlots = slots;
            enqueueLink(t->groups, g);
            groups_.push_back(g);
            const int leaves = pick(1, 6);
            for (int l = 0; l < leaves; l++) {
                ConsumerNode *n = nodenew(name("l", l).c_str());
                n->w = weightnew();
                nodeweight(n)->shareBasket.share = pick(1, 5);
                nodeweight(n)->priority = pick(0, 2);
                nodeappend(t->root, n);
            }
            treemakehashes(t);
            treemakeleafs(t);
            t->next = forest.pcb;
            forest.pcb = t;
            trees_.push_back(t);
        }
        forestmakeleafs();
        addAllocations(pick(5, 40));
    }
    ~World() {
        for (Allocation *a : allocs_) drop(a);
        hashwalk_t walk;
        hashwalkinit(getforestleafs(), &walk);
        while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
            while (popLink(nodeweight(f)->walloc)) {
            }
            while (popLink(nodeweight(f)->ralloc)) {
            }
        }
        hashwalkend(&walk);
        freepolicyforest();
        for (HostGroup *g : groups_) freeHostGroup(g);
        hashdestroy(client_.allocTab);
        hashdestroy(acbTab);
        acbTab = nullptr;
        zkd = nullptr;
        setPassMemo(true);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Passes with allocations freed and added between them; what every
    // allocation and free list looks like after each.
    std::string run() {
        std::string out;
        for (int round = 0; round < 4; round++) {
            finishPass(scheduleAllPreference());
            const std::string broken = passcheck();
            if (!broken.empty()) return out + "checker: " + broken;
            out += state();
            for (size_t i = 0; i < allocs_.size(); i++)
                if (allocs_[i] && chance(25)) {
                    getBackAlloc(allocs_[i]);
                    hashremove(acbTab, ids_[i].c_str());
                    hashremove(client_.allocTab, ids_[i].c_str());
                    allocs_[i] = nullptr;
                }
            addAllocations(pick(0, 10));
        }
        return out;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    void addAllocations(int count) {
        for (int i = 0; i < count; i++) {
            ConsumerTree *t =
                trees_[static_cast<size_t>(pick(0, static_cast<int>(trees_.size()) - 1))];
            std::vector<ConsumerNode *> leaves;
            link_t *cursor;
            initLinkWalk(t->leaves, &cursor);
            while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor))) leaves.push_back(l);
            ConsumerNode *leaf =
                leaves[static_cast<size_t>(pick(0, static_cast<int>(leaves.size()) - 1))];
            Allocation *a = getAllocRec();
            a->id = newAllocationId();
            a->name = strdup("job");
            a->consumer = strdup(leaf->name);
            a->client = &client_;
            a->max = pick(1, 12);
            a->min = chance(20) ? pick(1, a->max) : 0;
            if (chance(15)) a->tile = pick(1, 4);
            if (chance(10)) a->flags |= 0x1;
            if (const char *r = kReqs[pick(0, static_cast<int>(std::size(kReqs)) - 1)]) {
                a->resreq = strdup(r);
                a->compiledResReq = compileResReq(r);
            }
            hashinstall(acbTab, a->id, a);
            hashinstall(client_.allocTab, a->id, a);
            enqueueLink(nodeweight(getforestleaf(a->consumer))->walloc, a);
            allocsChanged();
            allocs_.push_back(a);
            ids_.emplace_back(a->id);
        }
    }
    void drop(Allocation *a) {
        if (!a) return;
        if (ConsumerNode *f = getforestleaf(a->consumer)) {
            removeLink(nodeweight(f)->walloc, a);
            removeLink(nodeweight(f)->ralloc, a);
        }
        hashremove(acbTab, a->id);
        hashremove(client_.allocTab, a->id);
        freeAllocation(a);
    }
    std::string state() const {
        std::string s;
        for (size_t i = 0; i < allocs_.size(); i++) {
            Allocation *a = allocs_[i];
            if (!a) continue;
            s += "#" + std::to_string(i) + " use " + std::to_string(a->use) + " euse " +
                 std::to_string(a->euse) + ":";
            for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
                 h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw)
                s.append(" ")
                    .append(hacctName(h))
                    .append("=")
                    .append(std::to_string(h->slots.numFree));
            s += "\n";
        }
        for (HostGroup *g : groups_) {
            s += std::string(g->name) + " free:";
            for (auto *h = reinterpret_cast<HostAcct *>(g->freeList->forw);
                 h != reinterpret_cast<HostAcct *>(g->freeList); h = h->forw)
                s.append(" ")
                    .append(hacctName(h))
                    .append("=")
                    .append(std::to_string(h->slots.numFree));
            s += "\n";
        }
        return s;
    }

    std::mt19937 rng_;
    ResReqFixture records_;
    ZorkdRecord record_{};
    ClientControlBlock client_{};
    LoopbackChannel loop_;  // the reclaim notices queue here
    std::vector<ConsumerTree *> trees_;
    std::vector<HostGroup *> groups_;
    std::vector<Allocation *> allocs_;  // null once freed
    std::vector<std::string> ids_;
};

// Seeds 1..n, or the one in ZOR_MEMO_SEED.
std::vector<unsigned> seedsUpTo(unsigned n) {
    if (const char *one = getenv("ZOR_MEMO_SEED"))
        return {static_cast<unsigned>(strtoul(one, nullptr, 10))};
    std::vector<unsigned> seeds;
    for (unsigned s = 1; s <= n; s++) seeds.push_back(s);
    return seeds;
}

std::string runWorld(unsigned seed, bool memo) {
    World w(seed, memo);
    return w.run();
}

TEST(PassMemo, SameHostsOrderAndSlotsAsThePlainHunt) {
    SyslogCapture log;
    zor_openlog_syslog("memotest", "LOG_ERR");
    for (unsigned seed : seedsUpTo(60)) {
        const std::string plain = runWorld(seed, false);
        const std::string memo = runWorld(seed, true);
        ASSERT_EQ(plain.find("checker:"), std::string::npos) << "seed " << seed << "\n" << plain;
        ASSERT_EQ(memo, plain) << "seed " << seed;
    }
    zor_closelog();
}

// A hunt that learnt no free host satisfies its select finds a host that
// joins the free list later in the same pass.
TEST(PassMemo, AHostJoiningTheFreeListIsHuntedAgain) {
    SyslogCapture log;
    zor_openlog_syslog("memotest", "LOG_ERR");
    ResReqFixture records(8);
    ZorkdRecord rec{};
    rec.ignoreHostState = 1;
    zkd = &rec;
    HostGroup *g = newHostGroup("G");
    makeGroupSets(g, 4);
    // h0..h2 have maxmem 0, 1000, 2000; h5 (5000), the only match, is busy.
    HostAcct *match = nullptr;
    for (size_t k : {4, 5, 6, 9}) {
        HostAcct *h = makehostacct();
        h->host = records.at(k);
        h->name = strdup(h->host->hostName);
        h->group = g;
        h->slots.numSlots = 4;
        h->slots.numFree = k == 9 ? 0 : 4;
        enqueueLink(h->host->hostAccts, h);
        listpush(k == 9 ? g->busyList : g->freeList, h);
        hashinstall(k == 9 ? g->busyTab : g->freeTab, h->name, h);
        if (k == 9) match = h;
    }
    Allocation *a = getAllocRec();
    a->id = newAllocationId();
    a->max = 4;
    a->resreq = strdup("select(maxmem > 3000)");
    a->compiledResReq = compileResReq(a->resreq);
    ASSERT_NE(a->compiledResReq, nullptr);
    {
        const PassMemoScope memo;
        list_ *hunted = newHuntedList();
        const HuntRequest req{2, -1, 0};
        EXPECT_EQ(eatPhysicalResource(g, a, hunted, &req, 0, nullptr), 0);
        EXPECT_EQ(eatPhysicalResource(g, a, hunted, &req, 0, nullptr), 0);
        hacctToFree(g, match);  // its slots came back
        match->slots.numFree = 4;
        EXPECT_EQ(eatPhysicalResource(g, a, hunted, &req, 0, nullptr), 2);
        ASSERT_EQ(hunted->num, 1);
        EXPECT_STREQ(hacctName(static_cast<HostAcct *>(static_cast<void *>(hunted->forw))), "h5");
        unhunt(a, hunted, nullptr);
        listfree(hunted, nullptr);
    }
    freeAllocation(a);
    freeHostGroup(g);
    zkd = nullptr;
    zor_closelog();
}

// One group of hosts with records, in a random order, some of them full, and
// a few allocations hunting in it in turn, all in one pass; each hunt's hosts
// are kept or given back. What each hunt found and the free list after it.
class HuntScript {
  public:
    HuntScript(unsigned seed, ResReqFixture &records) : rng_(seed), records_(records) {
        record_.ignoreHostState = pick(0, 1);
        zkd = &record_;
        tree_.distributePolicy = pick(0, 2);
        g_ = newHostGroup("G");
        g_->policy = &tree_;
        const int hosts = pick(1, 150);
        makeGroupSets(g_, hosts);
        std::vector<size_t> picked(records_.size() - 4);  // after the fixture's own four
        std::iota(picked.begin(), picked.end(), 4);
        std::shuffle(picked.begin(), picked.end(), rng_);
        for (int k = 0; k < hosts; k++) {
            HostAcct *h = makehostacct();
            h->host = records_.at(picked[static_cast<size_t>(k)]);
            h->name = strdup(h->host->hostName);
            h->group = g_;
            h->slots.numSlots = pick(1, 8);
            h->slots.numFree = chance(15) ? 0 : pick(1, h->slots.numSlots);
            h->slots.numAffinity = chance(20) ? pick(0, h->slots.numFree) : 0;
            enqueueLink(h->host->hostAccts, h);
            const bool free = h->slots.numFree > 0;
            listpush(free ? g_->freeList : g_->busyList, h);
            hashinstall(free ? g_->freeTab : g_->busyTab, h->name, h);
        }
        for (int i = pick(1, 6); i > 0; i--) {
            Allocation *a = getAllocRec();
            a->id = newAllocationId();
            a->max = 1000;
            if (chance(15)) a->tile = pick(1, 3);
            if (chance(10)) a->flags |= 0x1;
            if (chance(15)) a->affinity = pick(1, 4);
            if (const char *r = kReqs[pick(0, static_cast<int>(std::size(kReqs)) - 1)]) {
                a->resreq = strdup(r);
                a->compiledResReq = compileResReq(r);
            }
            allocs_.push_back(a);
        }
    }
    ~HuntScript() {
        for (Allocation *a : allocs_) freeAllocation(a);
        g_->policy = nullptr;
        freeHostGroup(g_);
        zkd = nullptr;
    }
    HuntScript(const HuntScript &) = delete;
    HuntScript &operator=(const HuntScript &) = delete;

    std::string run() {
        std::string out;
        const PassMemoScope pass;
        for (int i = pick(5, 60); i > 0; i--) {
            const int which = pick(0, static_cast<int>(allocs_.size()) - 1);
            Allocation *a = allocs_[static_cast<size_t>(which)];
            const int modes[] = {0, 0, 0x1, 0x8};
            const int mode = modes[pick(0, 3)];
            const HuntRequest req{pick(1, 20), a->tile > 0 ? a->tile : -1, pick(0, 10)};
            list_ *hunted = newHuntedList();
            const int found = eatPhysicalResource(g_, a, hunted, &req, mode, nullptr);
            out += "#" + std::to_string(which) + " wants " + std::to_string(req.nres) + " found " +
                   std::to_string(found) + ":";
            for (auto *k = reinterpret_cast<HostAcct *>(hunted->forw);
                 k != reinterpret_cast<HostAcct *>(hunted); k = k->forw)
                out += hostText(k) + "/" + std::to_string(k->slots.numAffinity);
            out += "\n free:";
            for (auto *h = reinterpret_cast<HostAcct *>(g_->freeList->forw);
                 h != reinterpret_cast<HostAcct *>(g_->freeList); h = h->forw)
                out += hostText(h);
            out += "\n";
            if (chance(40))
                unhunt(a, hunted, &tree_);
            else
                whoswho(hunted, a, nullptr);
            listfree(hunted, nullptr);
        }
        return out;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    static std::string hostText(const HostAcct *h) {
        return std::string(" ") + hacctName(h) + "=" + std::to_string(h->slots.numFree);
    }

    std::mt19937 rng_;
    ResReqFixture &records_;
    ZorkdRecord record_{};
    ConsumerTree tree_{};
    HostGroup *g_;
    std::vector<Allocation *> allocs_;
};

std::string runHunts(unsigned seed, bool fast, ResReqFixture &records) {
    setPassMemo(fast);
    std::string out = HuntScript(seed, records).run();
    setPassMemo(true);
    return out;
}

// The hunt's shortcuts (hosts known to fail set aside at once, the sort out
// of the runs the list already has, the list turned round in place) book the
// same hosts and leave the free list in the same order as the plain walk and
// sort, hunt after hunt. (Turns deferred within an allocator call are
// compared by the whole passes above.)
TEST(PassMemo, HuntsFindAndLeaveWhatThePlainWalkDoes) {
    SyslogCapture log;
    zor_openlog_syslog("memotest", "LOG_ERR");
    ResReqFixture records(400);
    for (unsigned seed : seedsUpTo(300)) {
        const std::string plain = runHunts(seed, false, records);
        ASSERT_EQ(runHunts(seed, true, records), plain) << "seed " << seed;
    }
    zor_closelog();
}

}  // namespace
