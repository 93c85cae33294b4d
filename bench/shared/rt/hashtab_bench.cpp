// Insert and lookup rates of the kernel runtime's hash table with a million
// host-like keys. Figures are operations per second (items_per_second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "shared/rt/hash.h"

namespace {
constexpr int kKeys = 1000000;

const std::vector<std::string> &hostKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        out.reserve(kKeys);
        char key[64];
        for (int i = 0; i < kKeys; i++) {
            snprintf(key, sizeof key, "node%06d.cluster.example", i);
            out.emplace_back(key);
        }
        return out;
    }();
    return keys;
}

// The same keys in a fixed shuffled order, so lookups do not follow install order.
const std::vector<const char *> &shuffledKeys() {
    static const std::vector<const char *> keys = [] {
        std::vector<const char *> out;
        for (const std::string &k : hostKeys()) out.push_back(k.c_str());
        std::shuffle(out.begin(), out.end(), std::mt19937(12345));
        return out;
    }();
    return keys;
}

// Arg: the size requested at creation (0 grows from the smallest prime).
void BM_HashtabInsert(benchmark::State &state) {
    const auto &keys = hostKeys();
    int nrehash = 0;
    int size = 0;
    for (auto _ : state) {
        hashtab_t *t = hashmake(static_cast<int>(state.range(0)));
        for (const std::string &k : keys) hashinstall(t, k.c_str(), const_cast<char *>(k.c_str()));
        state.PauseTiming();
        nrehash = t->nrehash;
        size = t->size;
        hashdestroy(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["rehashes"] = nrehash;
    state.counters["buckets"] = size;
}
BENCHMARK(BM_HashtabInsert)->Arg(0)->Arg(kKeys)->Unit(benchmark::kMillisecond);

// Arg: 1 looks up keys that are there, 0 keys that are not.
void BM_HashtabLookup(benchmark::State &state) {
    const bool hits = state.range(0) != 0;
    const auto &keys = hostKeys();
    hashtab_t *t = hashmake(0);
    for (const std::string &k : keys) hashinstall(t, k.c_str(), const_cast<char *>(k.c_str()));
    std::vector<std::string> misses;
    if (!hits) {
        misses.reserve(kKeys);
        for (const char *k : shuffledKeys()) misses.push_back(std::string(k) + ".lost");
    }
    long found = 0;
    for (auto _ : state) {
        if (hits) {
            for (const char *k : shuffledKeys()) found += hashlookup(t, k) != nullptr;
        } else {
            for (const std::string &k : misses) found += hashlookup(t, k.c_str()) != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
    if (found != (hits ? state.iterations() * kKeys : 0)) state.SkipWithError("wrong lookups");
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["buckets"] = t->size;
    hashdestroy(t);
}
BENCHMARK(BM_HashtabLookup)->ArgName("hit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
