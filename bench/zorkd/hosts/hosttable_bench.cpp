// The host table at 1,000, 5,000 and 20,000 hosts, each figure beside a peer
// from the same run:
//  - the start-up load (its rxm probe wait shown apart) and one refresh that
//    merges a changed host set (1% gone, 1% new, 1% with more CPUs), beside
//    the same four ldm queries alone (the ratio is what the table adds);
//  - resident memory per host after the load;
//  - the ratio of per-host refresh time to that at 1,000 hosts (goal under
//    2: nothing quadratic).
// The ldm is the scripted one of the tests, answering in-process, so the
// queries cost only the building of their answers. Goals are printed as
// counters, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "tests/support/host_ldm_script.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

long residentKb() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, rss = 0;
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
    return rss * 4;
}

double refreshPerHostAt1000 = 0;

// Loopback addresses as host names: they resolve without a name server and
// their rxm port (0) refuses at once, so the probe wait is the settling alone.
std::string name(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The four queries a refresh makes, alone.
double queriesAlone() {
    int n = 0;
    char **names = nullptr;
    const char servers[] = "-:server";
    auto t = Clock::now();
    hostLdm.info();
    hostLdm.gethostinfo(servers, &n, nullptr, 0, 32);
    hostLdm.loadinfo(servers, &n, 32, nullptr, nullptr, 0, &names);
    hostLdm.sharedresourceinfo(nullptr, &n, nullptr, 0);
    return ms(t);
}

void BM_LoadAndRefresh(benchmark::State &state) {
    int hosts = static_cast<int>(state.range(0));
    zor_openlog_syslog("hosttable_bench", "LOG_CRIT");
    zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
    zkd->resourceUpdateInterval = 60;
    zkd->chanAuthState = 1;
    double start = 0, probe = 0, refresh = 0, alone = 0, kbPerHost = 0;
    int runs = 0;
    for (auto _ : state) {
        HostLdmScript ldm;
        ldm.shared = {{"lic", {{"4", {name(0), name(1)}}}}};
        ldm.hosts.reserve(static_cast<size_t>(hosts + hosts / 100));
        for (int i = 0; i < hosts; i++) {
            ScriptedHost &h = ldm.hosts.emplace_back();
            h.name = name(i);
            h.ncpus = 1 + i % 16;
            h.addr = h.name;
            h.li.assign(11, 0.1f * static_cast<float>(i % 10));
        }
        long kb0 = residentKb();
        auto t = Clock::now();
        qmtinit();
        start += ms(t);
        kbPerHost += static_cast<double>(residentKb() - kb0) / hosts;
        // The probe alone: the same hosts probed and settled once more.
        t = Clock::now();
        hashwalk_t w;
        hashwalkinit(hcb, &w);
        while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) tryRxm(h);
        hashwalkend(&w);
        tryRxmWait(rxmProbeWaitMs);
        tryRxm(nullptr);
        probe += ms(t);
        updHostControlBlock();

        for (int i = 0; i < hosts / 100; i++) {
            ldm.drop(name(i * 100));
            ldm.host(name(hosts + i));
            ldm.host(name(i * 100 + 1)).ncpus += 4;
        }
        forceHostRefresh = 1;
        t = Clock::now();
        updHostControlBlock();
        refresh += ms(t);
        alone += queriesAlone();
        freeHostTable();
        runs++;
    }
    free(zkd->masterName);
    free(zkd->clusterName);
    free(zkd);
    zkd = nullptr;
    double perHost = refresh / runs / hosts;
    if (hosts == 1000) refreshPerHostAt1000 = perHost;
    state.counters["start_ms"] = start / runs;
    state.counters["start_probe_ms"] = probe / runs;
    state.counters["refresh_ms"] = refresh / runs;
    state.counters["queries_alone_ms"] = alone / runs;
    state.counters["refresh_over_queries"] = alone > 0 ? refresh / alone : 0;
    state.counters["rss_kb_per_host"] = kbPerHost / runs;
    if (refreshPerHostAt1000 > 0)
        state.counters["per_host_vs_1000"] = perHost / refreshPerHostAt1000;
}

BENCHMARK(BM_LoadAndRefresh)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
