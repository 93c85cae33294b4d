// The distribution pass in memory over a seeded forest: 10 groups over the
// hosts, 10 trees of 4 levels of 10 (the same 1,000 leaf consumers in each),
// waiting allocations spread over the leaves. Prints the steady pass (median,
// p99) beside the 10 ms goal and a plain walk of every node and allocation,
// the flat 5,000-leaf tree, the preparation and demand phases alone, and the
// growth exponent when hosts, leaves and allocations double. Printed, never
// pass/fail. `sched_bench --smoke` runs the smallest size once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string numbered(const char *prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

struct Size {
    int hosts;
    int fanout;  // children per inner node: three levels below the root
    int trees;
    int allocations;
    bool flat;  // one level of fanout^3 leaves
};

ClientControlBlock client;
long channelStandIn;
ZorkdRecord record;

struct Forest {
    std::vector<HostGroup *> groups;
    std::vector<Allocation *> allocs;
    long long nodes = 0;

    explicit Forest(const Size &s, unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < s.trees; i++) {
            ConsumerTree *t = treenew(numbered("T", i).c_str());
            t->root = nodenew(t->name);
            t->root->w = weightnew();
            HostGroup *g = newHostGroup(numbered("G", i).c_str());
            g->totalSlots = g->freeSlots = s.hosts / s.trees * 4;
            enqueueLink(t->groups, g);
            groups.push_back(g);
            int leaf = 0, inner = 0;
            grow(t->root, s.flat ? 2 : 0, s, leaf, inner, rng);
            treemakehashes(t);
            treemakeleafs(t);
            t->next = pcb;
            pcb = t;
        }
        forestmakeleafs();
        std::vector<ConsumerNode *> leaves;
        link_t *cursor;
        initLinkWalk(pcb->leaves, &cursor);
        while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor))) leaves.push_back(l);
        for (int i = 0; i < s.allocations; i++) {
            auto *a = static_cast<Allocation *>(calloc(1, sizeof(Allocation)));
            a->client = &client;
            a->max = 1 + static_cast<int>(rng() % 20);
            enqueueLink(nodeweight(leaves[rng() % leaves.size()]->brother)->walloc, a);
            allocs.push_back(a);
        }
    }
    void grow(ConsumerNode *parent, int depth, const Size &s, int &leaf, int &inner,
              std::mt19937 &rng) {
        const int kids =
            depth == 2 && parent->parent == nullptr ? s.fanout * s.fanout * s.fanout : s.fanout;
        for (int i = 0; i < kids; i++) {
            const bool isLeaf = depth == 2;
            const std::string name = isLeaf ? numbered("l", leaf++) : numbered("i", inner++);
            ConsumerNode *n = nodenew(name.c_str());
            n->w = weightnew();
            nodeweight(n)->shareBasket.share = 1 + static_cast<int>(rng() % 5);
            nodeweight(n)->priority = static_cast<int>(rng() % 3);
            nodeappend(parent, n);
            nodes++;
            if (!isLeaf) grow(n, depth + 1, s, leaf, inner, rng);
        }
    }
    ~Forest() {
        hashwalk_t walk;
        hashwalkinit(getforestleafs(), &walk);
        while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk)))
            while (popLink(nodeweight(f)->walloc)) {
            }
        hashwalkend(&walk);
        freepolicyforest();
        for (HostGroup *g : groups) freeHostGroup(g);
        for (Allocation *a : allocs) free(a);
    }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

template <class Fn>
std::vector<double> timed(int runs, Fn fn) {
    std::vector<double> out;
    for (int i = 0; i < runs; i++) {
        const auto t0 = Clock::now();
        fn();
        out.push_back(ms(Clock::now() - t0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

double median(const std::vector<double> &v) {
    return v[v.size() / 2];
}
double p99(const std::vector<double> &v) {
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A plain walk of every node of every tree and every queued allocation.
long long plainWalk() {
    long long sum = 0;
    for (ConsumerTree *t = pcb; t; t = t->next) {
        std::vector<ConsumerNode *> q{t->root};
        for (size_t i = 0; i < q.size(); i++) {
            sum += nodeweight(q[i])->shareBasket.share;
            for (ConsumerNode *c = q[i]->child; c; c = c->right) q.push_back(c);
        }
    }
    hashwalk_t walk;
    hashwalkinit(getforestleafs(), &walk);
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        link_t *cursor;
        initLinkWalk(nodeweight(f)->walloc, &cursor);
        while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) sum += a->max - a->use;
    }
    hashwalkend(&walk);
    return sum;
}

// Median steady pass of one size, after a first pass; the checker runs once.
double steadyPass(const Size &s, int runs, bool report, const char *label) {
    Forest forest(s, 42);
    scheduleAllPreference();
    const std::string broken = passcheck();
    if (!broken.empty()) printf("  checker: %s\n", broken.c_str());
    const auto pass = timed(runs, [] { scheduleAllPreference(); });
    if (report) {
        const auto walk = timed(runs, [] { benchmark::DoNotOptimize(plainWalk()); });
        printf(
            "%-34s nodes %7lld allocations %6d: pass median %7.3f ms p99 %7.3f ms "
            "(goal 10 ms: %5.2fx), plain walk %6.3f ms (pass/walk %6.1fx)\n",
            label, forest.nodes, s.allocations, median(pass), p99(pass), median(pass) / 10.0,
            median(walk), median(pass) / std::max(median(walk), 1e-6));
        const auto ready = timed(runs, [] {
            for (ConsumerTree *t = pcb; t; t = t->next) getready(t);
        });
        const auto demand = timed(runs, [] {
            for (ConsumerTree *t = pcb; t; t = t->next) computedemand(t, LEVEL_ALL);
        });
        printf(
            "%-34s phases: getready %7.3f ms, computedemand %7.3f ms (of the pass: %4.1f%%, "
            "%4.1f%%)\n",
            "", median(ready), median(demand), 100 * median(ready) / median(pass),
            100 * median(demand) / median(pass));
    }
    return median(pass);
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    zor_openlog_syslog("sched_bench", "LOG_ERR");
    client.state = 1;
    client.chan = reinterpret_cast<channel_t *>(&channelStandIn);
    zkd = &record;
    if (smoke) {
        steadyPass({500, 4, 2, 1000, false}, 3, true, "smoke");
        return 0;
    }
    const Size base{5000, 10, 10, 10000, false};
    for (int dynamic : {0, 1}) {
        record.dynamicPlan = dynamic;
        printf("%s plans\n", dynamic ? "dynamic" : "static");
        steadyPass(base, 41, true, "  5,000 hosts, 10 trees 4x10");
        steadyPass({5000, 10, 1, 10000, true}, 21, true, "  flat tree of 1,000 leaves");
        steadyPass({5000, 17, 1, 10000, true}, 11, true, "  flat tree of 4,913 leaves");
    }
    record.dynamicPlan = 0;
    printf("growth when doubled (exponent = log2 of the time ratio; 3.5x or more flagged)\n");
    const double t0 = steadyPass(base, 21, false, "");
    struct Grow {
        const char *what;
        Size size;
    };
    // 13^3 = 2,197 leaves: about twice 1,000.
    const Grow grows[] = {
        {"hosts", {10000, 10, 10, 10000, false}},
        {"leaves", {5000, 13, 10, 10000, false}},
        {"allocations", {5000, 10, 10, 20000, false}},
        {"all together", {10000, 13, 10, 20000, false}},
    };
    for (const Grow &g : grows) {
        const double t = steadyPass(g.size, 21, false, "");
        const double ratio = t / t0;
        printf("  %-14s %7.3f ms -> %7.3f ms ratio %5.2f exponent %5.2f%s\n", g.what, t0, t, ratio,
               std::log2(ratio), ratio >= 3.5 ? "  FLAGGED" : "");
    }
    return 0;
}
