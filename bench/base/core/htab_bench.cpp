// Insert and lookup rates of the base hash table over a million host names,
// each row beside std::unordered_map<std::string, void *> on the same keys in
// the same order. Lookups take the keys in a fixed shuffled order, so they do
// not walk memory in install order; inserts repeat and print the median of
// the runs, so the first run's fresh heap does not decide the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/core/htab.h"

namespace {

constexpr int kKeys = 1000000;

const std::vector<std::string> &hostKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        char name[64];
        for (int i = 0; i < kKeys; i++) {
            snprintf(name, sizeof name, "node%06d.cluster.example", i);
            v.emplace_back(name);
        }
        return v;
    }();
    return keys;
}

const std::vector<std::string> &shuffledKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v = hostKeys();
        std::shuffle(v.begin(), v.end(), std::mt19937(12345));
        return v;
    }();
    return keys;
}

struct HTab {
    hTab tab{};
    HTab() { h_initTab(&tab, 0); }
    ~HTab() { h_destroyTab_(&tab); }
    void install(const std::string &k) { h_addEnt_(&tab, k.c_str(), nullptr); }
    bool has(const std::string &k) { return h_getEnt_(&tab, k.c_str()) != nullptr; }
};

struct UnorderedMap {
    std::unordered_map<std::string, void *> m;
    void install(const std::string &k) { m.emplace(k, nullptr); }
    bool has(const std::string &k) { return m.find(k) != m.end(); }
};

// Fills a default-sized table, so the run includes every growth step.
template <class Table>
void BM_Insert(benchmark::State &state) {
    const auto &keys = hostKeys();
    for (auto _ : state) {
        auto *table = new Table;
        for (const auto &k : keys) table->install(k);
        state.PauseTiming();
        delete table;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

template <class Table>
void BM_Lookup(benchmark::State &state) {
    Table table;
    for (const auto &k : hostKeys()) table.install(k);
    const auto &keys = shuffledKeys();
    long found = 0;
    for (auto _ : state) {
        for (const auto &k : keys) found += table.has(k);
        benchmark::DoNotOptimize(found);
    }
    if (found != state.iterations() * kKeys) state.SkipWithError("wrong lookups");
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void insertRuns(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(7)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_Insert, HTab)->Apply(insertRuns);
BENCHMARK_TEMPLATE(BM_Insert, UnorderedMap)->Apply(insertRuns);
BENCHMARK_TEMPLATE(BM_Lookup, HTab)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Lookup, UnorderedMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
