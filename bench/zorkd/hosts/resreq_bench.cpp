// Resource requirements on 1,000, 5,000 and 20,000 hosts. Each figure is
// printed beside its peer from the same run:
//  - compiling four selects and two orders (the 20,000/1,000 ratio, goal under 2);
//  - evaluating a select on every host against a plain C++ loop making the
//    same comparisons on the same records (goal within 30x);
//  - order(r1m) against std::sort on precomputed keys (goal within 3x);
//  - refusing a 1 MiB text.
// Goals are printed as counters, never asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/resreq_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// There are four selects, then two orders. BM_Evaluate compiles texts[0], and its plain loop
// repeats the same two comparisons.
const char *const texts[] = {
    "select((ncpus >= 2) && (maxmem > 1000))",
    "select(X86_64 && (r1m < 5))",
    "select((hostB || h17) || 'hostA.example.com')",
    "select((gpu || (scratch > 6)) && !PPC64)",
    "order(r1m)",
    "order((r1m * 2) + ut)",
};

// The 1,000-host run sets this value. If that run has not happened it stays 0, and no ratio is
// printed.
double compileAt1000 = 0;

void BM_Compile(benchmark::State &state) {
    ResReqFixture f(static_cast<int>(state.range(0)) - 4);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (const char *t : texts) {
            // Freeing is inside the timed loop: the rusage queue first, then the requirement
            // itself.
            ResReq *r = compileResReq(t);
            benchmark::DoNotOptimize(r);
            freeRusageQ(r->rusage);
            freeResReq(&r);
        }
        total += seconds(start);
    }
    // This is the mean time of one iteration, which covers all six texts.
    double each = total / static_cast<double>(state.iterations());
    if (state.range(0) == 1000) compileAt1000 = each;
    state.counters["us_per_six"] = each * 1e6;
    if (compileAt1000 > 0) state.counters["ratio_to_1000_goal_under_2"] = each / compileAt1000;
}

void BM_Evaluate(benchmark::State &state) {
    ResReqFixture f(static_cast<int>(state.range(0)) - 4);
    ResReq *r = compileResReq(texts[0]);
    std::vector<HostRecord *> hosts;
    for (size_t i = 0; i < f.size(); i++) hosts.push_back(f.at(i));
    double tReq = 0, tPlain = 0;
    long matched = 0, plain = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // A host counts as matched only when hostMatchesSelect returns a positive value.
        for (HostRecord *h : hosts) matched += hostMatchesSelect(r, h) > 0;
        tReq += seconds(start);
        start = Clock::now();
        for (HostRecord *h : hosts) {
            // These read the same host fields that ncpus and maxmem compare, without the compiled
            // requirement.
            double ncpus = h->info->maxCpus, maxmem = h->info->maxMem;
            plain += (ncpus >= 2) && (maxmem > 1000);
        }
        // DoNotOptimize keeps the plain loop from being removed.
        benchmark::DoNotOptimize(plain);
        tPlain += seconds(start);
    }
    // Both counts add up over the same iterations, so they are equal only if the select and the
    // plain loop agree on every host.
    if (matched != plain) state.SkipWithError("the two loops disagree");
    // For example, 1,000 hosts over 200 iterations gives n = 200,000.
    double n = static_cast<double>(hosts.size() * state.iterations());
    state.counters["resreq_hosts_per_s"] = n / tReq;
    state.counters["plain_hosts_per_s"] = n / tPlain;
    // For example, 3 ms against 0.2 ms gives 15, which is within the goal of 30.
    state.counters["ratio_goal_within_30"] = tReq / tPlain;
    freeResReq(&r);
}

void BM_Order(benchmark::State &state) {
    ResReqFixture f(static_cast<int>(state.range(0)) - 4);
    ResReq *r = compileResReq("order(r1m)");
    std::vector<HostRecord *> base;
    for (size_t i = 0; i < f.size(); i++) base.push_back(f.at(i));
    // The input is reversed, so sorting has to move the hosts out of the fixture's order.
    std::reverse(base.begin(), base.end());
    double tReq = 0, tSort = 0;
    for (auto _ : state) {
        // The copy is made outside the timing because the sort works in place.
        std::vector<HostRecord *> hosts = base;
        auto start = Clock::now();
        sortHostsByOrder(r, hosts.data(), static_cast<int>(hosts.size()));
        tReq += seconds(start);

        std::vector<std::pair<float, HostRecord *>> keys;
        keys.reserve(base.size());
        // The key is load index 1, or 0 for a host with no load. Only the std::sort call is timed.
        for (HostRecord *h : base) keys.emplace_back(h->load ? h->load->li[1] : 0.f, h);
        start = Clock::now();
        std::sort(keys.begin(), keys.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        tSort += seconds(start);
        benchmark::DoNotOptimize(keys.data());
    }
    state.counters["order_us"] = tReq / static_cast<double>(state.iterations()) * 1e6;
    state.counters["std_sort_us"] = tSort / static_cast<double>(state.iterations()) * 1e6;
    // For example, 120 us against 60 us gives 2, which is within the goal of 3.
    state.counters["ratio_goal_within_3"] = tReq / tSort;
    freeResReq(&r);
}

void BM_RefuseOneMiB(benchmark::State &state) {
    ResReqFixture f;
    // The text is "select(" followed by 1,048,576 'a' characters and no closing parenthesis.
    std::string text = "select(" + std::string(1 << 20, 'a');
    for (auto _ : state) {
        ResReq *r = compileResReq(text.c_str());
        // Any non-null result fails the benchmark.
        if (r) state.SkipWithError("a 1 MiB text was accepted");
    }
}

// Each size benchmark runs at 1,000, 5,000 and 20,000 hosts, in that order, and reports in
// microseconds.
void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Compile)->Apply(sizes);
BENCHMARK(BM_Evaluate)->Apply(sizes);
BENCHMARK(BM_Order)->Apply(sizes);
BENCHMARK(BM_RefuseOneMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
