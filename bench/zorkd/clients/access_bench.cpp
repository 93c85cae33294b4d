// The access check and a user's roles over hierarchies of 5,000 and 50,000
// consumers (fan-out 50, three levels), each beside a `hashtab_t` lookup of a
// consumer path in a table of the same size, timed in the same run:
//   - checkUserAccess: what checkAccess does once the caller's user is known,
//     for a consumer user of the deepest consumer;
//   - roles: the work of request 84 (the user's roles, a walk of the whole
//     hierarchy).
// BM_Scaling times both at both sizes in one run and reports the 50,000 time
// over the 5,000 time (1 for constant cost, 10 for linear). Reproduce with:
//   build/bench/access_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/hash.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFanOut = 50;

ZorkdRecord record;

struct Hierarchy {
    ConsumerTree *tree = nullptr;
    hashtab_t *plain = nullptr;  // the same paths in a plain table
    std::string deepest;
};

Hierarchy build(int n) {
    Hierarchy h;
    h.tree = treenew("R");
    h.tree->root = nodenew("R");
    h.tree->root->w = propsnew();
    std::vector<ConsumerNode *> nodes;
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "c%d", i);
        ConsumerNode *node = nodenew(name);
        node->w = propsnew();
        nodeappend(i < kFanOut ? h.tree->root : nodes[static_cast<size_t>(i / kFanOut - 1)], node);
        nodes.push_back(node);
    }
    treemakehashes(h.tree);
    makepaths(h.tree->root, h.tree);
    hashinstall(nodeprops(nodes.back())->users, "ann", strdup("ann"));
    hashinstall(nodeprops(nodes.front())->admins, "ann", strdup("ann"));
    h.deepest = nodes.back()->path;
    h.plain = hashmake(n);
    for (ConsumerNode *node : nodes) hashinstall(h.plain, node->path, node);
    return h;
}

// Built once per size for the whole run.
Hierarchy &hierarchy(int n) {
    static Hierarchy small = build(5000), large = build(50000);
    return n == 5000 ? small : large;
}

void setUp(const Hierarchy &h) {
    static bool done = [] {
        zkd = &record;
        userControl.enabled = 1;
        zor_openlog_syslog("zorkd", "LOG_ERR");
        clusadmininit(nullptr);
        return true;
    }();
    (void)done;
    forest.ctree = h.tree;
}

template <class Fn>
double timed(Fn fn, int repeat = 1) {
    auto start = Clock::now();
    for (int i = 0; i < repeat; i++) fn();
    return std::chrono::duration<double>(Clock::now() - start).count() / repeat;
}

double lookup(const Hierarchy &h) {
    return timed([&] { benchmark::DoNotOptimize(hashlookup(h.plain, h.deepest.c_str())); }, 100);
}

double check(const Hierarchy &h) {
    return timed([&] {
        benchmark::DoNotOptimize(checkUserAccess("ann", ROLE_CONSUMER_USER, h.deepest.c_str()));
    });
}

double roles() {
    std::vector<zorRole> list;
    return timed([&] {
        checkUser("ann");
        rolesOfUser("ann", list);
        benchmark::DoNotOptimize(list.data());
    });
}

// Times `op` at the state's size, with a hash lookup beside it.
template <class Op>
void besideLookup(benchmark::State &state, Op op) {
    Hierarchy &h = hierarchy(static_cast<int>(state.range(0)));
    setUp(h);
    double ops = 0, lookups = 0;
    for (auto _ : state) {
        double t = op(h);
        lookups += lookup(h);
        ops += t;
        state.SetIterationTime(t);
    }
    state.counters["vs_hashlookup"] = ops / lookups;
}

void BM_CheckAccess(benchmark::State &state) {
    besideLookup(state, check);
}
BENCHMARK(BM_CheckAccess)->Arg(5000)->Arg(50000)->UseManualTime();

void BM_RolesOfUser(benchmark::State &state) {
    besideLookup(state, [](const Hierarchy &) { return roles(); });
}
BENCHMARK(BM_RolesOfUser)->Arg(5000)->Arg(50000)->UseManualTime();

void BM_Scaling(benchmark::State &state) {
    Hierarchy &small = hierarchy(5000), &large = hierarchy(50000);
    double checkSmall = 0, checkLarge = 0, rolesSmall = 0, rolesLarge = 0;
    for (auto _ : state) {
        setUp(small);
        checkSmall += timed([&] { check(small); }, 100);
        rolesSmall += roles();
        setUp(large);
        checkLarge += timed([&] { check(large); }, 100);
        rolesLarge += roles();
    }
    state.counters["checkAccess_50k_over_5k"] = checkLarge / checkSmall;
    state.counters["roles_50k_over_5k"] = rolesLarge / rolesSmall;
}
BENCHMARK(BM_Scaling);

}  // namespace

BENCHMARK_MAIN();
