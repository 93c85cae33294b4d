// Seeded random forests under every mode: the pass ends, its checker holds,
// and no tree hands its leaves more slots than its group has. A failing seed
// is replayed alone with ZOR_PASS_SEED=<seed>.
#include <gtest/gtest.h>

#include <random>

#include "tests/zorkd/sched/pass_fixture.h"
#include "zorkd/sched/reclaim.h"
#include "zorkd/sched/shares.h"
#include "zorkd/sched/walks.h"

namespace {

class PassProperty : public PassFixture {
  protected:
    std::mt19937 rng;
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    void grow(ConsumerNode *parent, int depth, int &serial, std::vector<ConsumerNode *> &leaves) {
        const int kids = depth == 0 ? pick(1, 4) : pick(0, depth < 3 ? 3 : 0);
        if (kids == 0 && parent->parent) {
            leaves.push_back(parent);
            return;
        }
        for (int i = 0; i < std::max(kids, 1); i++) {
            ConsumerNode *n = node(parent, numbered("n", serial++).c_str(), pick(0, 5));
            weight *w = W(n);
            if (chance(20)) w->shareBasket.shareLimit = pick(0, 20);
            if (w->shareBasket.share == 0 && chance(50)) w->shareBasket.borrowOnly = -2;
            if (chance(30)) w->ownBasket.own = pick(0, 6);
            w->priority = pick(0, 3);
            n->preferenceLevel = pick(0, 2) * chance(40);
            grow(n, depth + 1, serial, leaves);
        }
    }
    int demand() {
        if (chance(10)) return INT_MAX;
        return chance(30) ? 0 : pick(1, 30);
    }
    // One random forest under random modes; its trees with their slots.
    std::vector<std::pair<ConsumerTree *, int>> build(unsigned seed) {
        rng.seed(seed);
        record.dynamicPlan = chance(50);
        record.baseQuota = chance(50);
        record.parentQuota = chance(50);
        record.reclaimFromSiblings = chance(30);
        record.dynamicShares = chance(30);
        record.minimumSlotsAlert = chance(30);
        record.maxPreferenceLevel = chance(50) ? 4 : 0;
        for (policyparam_t *p = policyparams; p->name; p++) p->enable = chance(50);
        std::vector<std::pair<ConsumerTree *, int>> trees;
        std::vector<ConsumerNode *> leaves;
        const int count = pick(1, 3);
        for (int i = 0; i < count; i++) {
            const int slots = chance(10) ? INT_MAX / 2 : pick(0, 60);
            ConsumerTree *t = tree(numbered("T", i).c_str(), slots);
            t->distributePolicy = pick(0, 2);
            int serial = 0;  // leaf names repeat across trees: shared forest records
            grow(t->root, 0, serial, leaves);
            trees.emplace_back(t, slots);
        }
        bind();
        for (ConsumerNode *leaf : leaves) {
            for (int i = pick(0, 2); i > 0; i--) want(leaf, demand());
            if (chance(20)) {  // in use, possibly beyond any plan
                const int use = pick(1, 15);
                updBasketsUp(leaf, use, BASKET_USE, SHARE_BASKET);
                updBasketsUp(leaf, use, BASKET_USE, TOTAL_BASKET);
            }
        }
        return trees;
    }
    // The forest and its groups go: the next seed starts empty.
    void dropAll() {
        dropForest();
        for (HostGroup *g : groups) freeHostGroup(g);
        groups.clear();
    }
    // One random forest and two passes; the first broken rule, or "".
    std::string run(unsigned seed) {
        const auto trees = build(seed);
        for (int round = 0; round < 2; round++) {
            finishPass(scheduleAllPreference());
            std::string broken = passcheck();
            if (!broken.empty()) return broken;
            for (auto [t, slots] : trees) {
                long long handed = 0;
                link_t *cursor;
                initLinkWalk(t->leaves, &cursor);
                while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor)))
                    handed += static_cast<long long>(W(l)->ownBasket.free) + W(l)->shareBasket.free;
                if (handed > slots)
                    return std::string("tree ") + t->name + " handed out " +
                           std::to_string(handed) + " of " + std::to_string(slots);
            }
        }
        return "";
    }
};

// For seeds 1..last, fn(seed, true) (the fast path) sees what fn(seed,
// false) (the plain walk) does.
template <class Fn>
void sameOverSeeds(unsigned last, Fn fn) {
    for (unsigned seed = 1; seed <= last; seed++) {
        const std::vector<long long> fast = fn(seed, true);
        const std::vector<long long> plain = fn(seed, false);
        ASSERT_EQ(fast, plain) << "seed " << seed;
    }
}

// Every counter of every node and forest record after a pass.
std::vector<long long> counters() {
    std::vector<long long> out;
    auto add = [&out](ConsumerNode *n) {
        weight *w = nodeweight(n);
        for (const basket *b :
             {&w->totalBasket, &w->ownBasket, &w->shareBasket, &w->borrowBasket, &w->lendBasket})
            for (int v : {b->total, b->free, b->free2, b->use, b->need, b->starve, b->unreserved,
                          b->boost, b->planned, b->staticPlanned, b->target, b->lent, b->reserve,
                          b->lowerReserve, b->workload})
                out.push_back(v);
    };
    for (ConsumerTree *t = forest.pcb; t; t = t->next)
        eachNode(t, [&add](ConsumerNode *n) {
            add(n);
            if (!n->child && n->brother) add(n->brother);
        });
    return out;
}

TEST_F(PassProperty, KeptDemandMatchesAFreshWalk) {
    zor_closelog();
    zor_openlog_syslog("passtest", "LOG_ERR");
    // Passes over one seed's forest with random changes of the allocations
    // between them, as the request handlers make them.
    auto passes = [this](unsigned seed, bool keep) {
        setDemandCache(keep);
        const size_t first = allocs.size();
        build(seed);
        std::vector<long long> seen;
        for (int round = 0; round < 4; round++) {
            finishPass(scheduleAllPreference());
            EXPECT_EQ(passcheck(), "") << "seed " << seed;
            const std::vector<long long> now = counters();
            seen.insert(seen.end(), now.begin(), now.end());
            for (size_t i = first; i < allocs.size(); i++) {
                Allocation *a = allocs[i];
                if (chance(20)) a->max = pick(0, 30);
                if (chance(5)) a->group = chance(50) || groups.empty() ? nullptr : groups[0];
            }
            if (chance(20)) client.state = client.state == 1 ? 2 : 1;
            allocsChanged();
        }
        client.state = 1;
        dropAll();
        return seen;
    };
    sameOverSeeds(60, passes);
    setDemandCache(true);
}

// The dynamic-plan reclaims visit only the leaves above their plan, kept
// from one starving leaf to the next until slots move: on random forests
// with random use and slots already on their way (reserve, being reserved),
// they move the same slots as the walk of every leaf, in the same order.
TEST_F(PassProperty, RecallVictimsMatchTheWalkOfEveryLeaf) {
    zor_closelog();
    zor_openlog_syslog("passtest", "LOG_ERR");
    long long moves = 0;  // seeds whose reclaims moved slots: the test must see some
    auto onTheirWay = [](const std::vector<std::pair<ConsumerTree *, int>> &trees) {
        std::vector<int> out;
        for (auto [t, slots] : trees)
            eachLeaf(t, [&out](ConsumerNode *l) {
                out.push_back(W(l)->shareBasket.reserve);
                out.push_back(W(l)->shareBasket.beingReserved);
            });
        return out;
    };
    auto reclaims = [this, &moves, &onTheirWay](unsigned seed, bool plain) {
        setRecallLeafWalk(plain);
        const auto trees = build(seed);
        finishPass(scheduleAllPreference());
        for (auto [t, slots] : trees)
            eachLeaf(t, [this](ConsumerNode *l) {
                if (chance(40)) updBasketsUp(l, pick(1, 12), BASKET_USE, SHARE_BASKET);
                if (chance(40)) updBasketsUp(l, pick(1, 6), BASKET_RESERVE, SHARE_BASKET);
                if (chance(20)) updBasketsUp(l, pick(1, 4), BASKET_BEINGRESERVED, SHARE_BASKET);
                // Plans apart: a leaf served below its base plan may stand
                // above its plan once slots reach it.
                if (chance(30)) W(l)->shareBasket.planned = pick(0, 10);
                if (chance(30)) W(l)->shareBasket.staticPlanned = pick(0, 15);
            });
        const std::vector<int> before = onTheirWay(trees);
        std::vector<long long> seen;
        for (int round = 0; round < 3; round++)
            for (auto [t, slots] : trees) {
                const int flags = chance(10) ? RECLAIM_AFFINITY : 0;
                const int level = chance(70) ? LEVEL_ALL : pick(0, 2);
                if (chance(75)) reclaimBaseSharesByDynamicPlan(t, flags, level);
                reclaimSharesByDynamicPlan(t, flags, level);
                const std::vector<long long> now = counters();
                seen.insert(seen.end(), now.begin(), now.end());
            }
        if (!plain && onTheirWay(trees) != before) moves++;
        dropAll();
        return seen;
    };
    sameOverSeeds(150, [&reclaims](unsigned seed, bool kept) { return reclaims(seed, !kept); });
    setRecallLeafWalk(false);
    EXPECT_GT(moves, 20);
}

TEST_F(PassProperty, RandomForests) {
    unsigned first = 1, last = 300;
    if (const char *one = getenv("ZOR_PASS_SEED")) first = last = static_cast<unsigned>(atoi(one));
    zor_closelog();  // the debug lines of hundreds of passes are not wanted here
    zor_openlog_syslog("passtest", "LOG_ERR");
    for (unsigned seed = first; seed <= last; seed++) {
        const std::string broken = run(seed);
        ASSERT_EQ(broken, "") << "seed " << seed << " (replay with ZOR_PASS_SEED=" << seed << ")";
        dropAll();
    }
}

}  // namespace
