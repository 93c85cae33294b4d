// Insert and lookup rates of the base hash table over a million host names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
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

// Fills a default-sized table, so the run includes every growth step.
void BM_HTabInsert(benchmark::State &state) {
    const auto &keys = hostKeys();
    for (auto _ : state) {
        hTab tab{};
        h_initTab(&tab, 0);
        for (const auto &k : keys) benchmark::DoNotOptimize(h_addEnt_(&tab, k.c_str(), nullptr));
        state.PauseTiming();
        h_destroyTab_(&tab);
        state.ResumeTiming();
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kKeys,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HTabInsert)->Unit(benchmark::kMillisecond);

void BM_HTabLookup(benchmark::State &state) {
    const auto &keys = hostKeys();
    hTab tab{};
    h_initTab(&tab, 0);
    for (const auto &k : keys) h_addEnt_(&tab, k.c_str(), nullptr);
    for (auto _ : state) {
        for (const auto &k : keys) benchmark::DoNotOptimize(h_getEnt_(&tab, k.c_str()));
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kKeys,
                                                 benchmark::Counter::kIsRate);
    h_destroyTab_(&tab);
}
BENCHMARK(BM_HTabLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
