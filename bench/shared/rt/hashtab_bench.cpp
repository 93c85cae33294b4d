// Insert and lookup rates of the kernel runtime's hash table with a million
// host-like keys, each row beside std::unordered_map<std::string, void *> on
// the same keys in the same order. Figures are operations per second
// (items_per_second). Inserts repeat and print the median of the runs, so the
// first run's fresh heap does not decide the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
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

// Keys to look up in a fixed shuffled order, so lookups do not walk the
// tables' memory in install order: the installed keys, or (for misses) the
// same names with a suffix.
const std::vector<std::string> &lookupKeys(bool hits) {
    static const auto make = [](const char *suffix) {
        std::vector<std::string> out;
        out.reserve(kKeys);
        for (const std::string &k : hostKeys()) out.push_back(k + suffix);
        std::shuffle(out.begin(), out.end(), std::mt19937(12345));
        return out;
    };
    static const std::vector<std::string> present = make("");
    static const std::vector<std::string> absent = make(".lost");
    return hits ? present : absent;
}

struct Hashtab {
    hashtab_t *t;
    explicit Hashtab(int size) : t(hashmake(size)) {}
    ~Hashtab() { hashdestroy(t); }
    void install(const std::string &k) { hashinstall(t, k.c_str(), const_cast<char *>(k.c_str())); }
    bool has(const std::string &k) { return hashlookup(t, k.c_str()) != nullptr; }
    int buckets() const { return t->size; }
};

struct UnorderedMap {
    std::unordered_map<std::string, void *> m;
    explicit UnorderedMap(int size) { m.reserve(size); }
    void install(const std::string &k) { m.emplace(k, const_cast<char *>(k.c_str())); }
    bool has(const std::string &k) { return m.find(k) != m.end(); }
    int buckets() const { return static_cast<int>(m.bucket_count()); }
};

// Arg: the size requested at creation (0 grows from the smallest).
template <class Table>
void BM_Insert(benchmark::State &state) {
    const auto &keys = hostKeys();
    int size = 0;
    for (auto _ : state) {
        auto *table = new Table(static_cast<int>(state.range(0)));
        for (const std::string &k : keys) table->install(k);
        state.PauseTiming();
        size = table->buckets();
        delete table;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["buckets"] = size;
}

// Arg: 1 looks up keys that are there, 0 keys that are not.
template <class Table>
void BM_Lookup(benchmark::State &state) {
    const bool hits = state.range(0) != 0;
    Table table(0);
    for (const std::string &k : hostKeys()) table.install(k);
    const auto &keys = lookupKeys(hits);
    long found = 0;
    for (auto _ : state) {
        for (const std::string &k : keys) found += table.has(k);
        benchmark::DoNotOptimize(found);
    }
    if (found != (hits ? state.iterations() * kKeys : 0)) state.SkipWithError("wrong lookups");
    state.SetItemsProcessed(state.iterations() * kKeys);
    state.counters["buckets"] = table.buckets();
}

// Inserts: one fill per run, seven runs, the median printed beside the mean.
void insertRuns(benchmark::internal::Benchmark *b) {
    b->Arg(0)->Arg(kKeys)->Iterations(1)->Repetitions(7)->DisplayAggregatesOnly(true);
    b->Unit(benchmark::kMillisecond);
}
void lookupRuns(benchmark::internal::Benchmark *b) {
    b->ArgName("hit")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_Insert, Hashtab)->Apply(insertRuns);
BENCHMARK_TEMPLATE(BM_Insert, UnorderedMap)->Apply(insertRuns);
BENCHMARK_TEMPLATE(BM_Lookup, Hashtab)->Apply(lookupRuns);
BENCHMARK_TEMPLATE(BM_Lookup, UnorderedMap)->Apply(lookupRuns);
}  // namespace

BENCHMARK_MAIN();
