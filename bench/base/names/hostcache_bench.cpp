// Resolves 10,000 cluster host names through the base-library host-name cache, the names coming
// from the cluster hosts file: once cold (from an empty cache, the file load included) and then
// warm (every answer from the cache). Prints lookups per second for both.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/names/hostcache.h"

namespace {

constexpr int kHosts = 10000;
std::vector<std::string> names;
std::string hostsDir;

void writeHostsFile() {
    char tmpl[] = "/tmp/hostcachebenchXXXXXX";
    hostsDir = mkdtemp(tmpl);
    std::ofstream out(hostsDir + "/hosts");
    for (int i = 0; i < kHosts; i++) {
        char name[32];
        snprintf(name, sizeof name, "node%05d", i);
        names.emplace_back(name);
        out << "10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << ' ' << name
            << ' ' << name << ".cluster.example.com\n";
    }
}

void removeHostsFile() {
    unlink((hostsDir + "/hosts").c_str());
    rmdir(hostsDir.c_str());
}

// Every name once, from a cache that starts empty: the hosts file is read on the way.
double coldLookupsPerSecond() {
    auto start = std::chrono::steady_clock::now();
    hostCacheParams params{};
    params.hostsDir = hostsDir.c_str();
    params.stripDomains = "cluster.example.com";
    ns_setParams_(&params);
    for (const auto &name : names) {
        addrinfo *list = ns_getAddrinfoByName_(name.c_str());
        if (!list) {
            fprintf(stderr, "%s did not resolve\n", name.c_str());
            exit(1);
        }
        freeDupAddrinfo(list);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return kHosts / took.count();
}

void BM_WarmLookup(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        addrinfo *list = ns_getAddrinfoByName_(names[i].c_str());
        benchmark::DoNotOptimize(list);
        freeDupAddrinfo(list);
        if (++i == names.size()) i = 0;
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WarmLookup);

}  // namespace

int main(int argc, char **argv) {
    writeHostsFile();
    printf("cold: %d host names from the hosts file: %.0f lookups/s\n", kHosts,
           coldLookupsPerSecond());

    // The warm pass over all names, timed plainly, then repeated by the benchmark library.
    auto start = std::chrono::steady_clock::now();
    for (const auto &name : names) freeDupAddrinfo(ns_getAddrinfoByName_(name.c_str()));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("warm: %d host names from the cache: %.0f lookups/s\n", kHosts, kHosts / took.count());
    fflush(stdout);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ns_freeCache_();
    removeHostsFile();
    return 0;
}
