// The host table at 1,000, 5,000 and 20,000 hosts, each figure beside a peer
// from the same run:
//  - the start-up load (its rxm probe wait shown apart) and one refresh that
//    merges a changed host set (1% gone, 1% new, 1% with more CPUs), beside
//    the same four ldm queries alone (the ratio is what the table adds);
//  - resident memory per host after the load;
//  - the ratio of per-host refresh time to that at 1,000 hosts (goal under
//    2: nothing quadratic).
// Twice: with the stand-in ldm serving the hosts (the real queries over its
// TCP port), and with the scripted ldm of the unit tests answering in-process,
// where the queries cost only the building of their answers. Goals are
// printed as counters, never asserted.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "base/ldm/ldm_query.h"
#include "tests/support/e2e_cluster.h"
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

// The cluster a benchmark loads: hosts named by name(i), 1 to 16 CPUs.
struct Cluster {
    virtual ~Cluster() = default;
    virtual void set(int hosts, int changed) = 0;  // changed: the 1% that leave, come and grow
};

struct Figures {
    double start = 0, probe = 0, refresh = 0, alone = 0, kbPerHost = 0;
    int runs = 0, loaded = 0, merged = 0;
};

void loadAndRefresh(Cluster &cluster, int hosts, Figures &f) {
    cluster.set(hosts, 0);
    long kb0 = residentKb();
    auto t = Clock::now();
    qmtinit();
    f.start += ms(t);
    f.loaded = hostTable.hcb ? hostTable.hcb->nentries : 0;
    f.kbPerHost += static_cast<double>(residentKb() - kb0) / hosts;
    // The probe alone: the same hosts probed and settled once more.
    t = Clock::now();
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) tryRxm(h);
    hashwalkend(&w);
    tryRxmWait(rxmProbeWaitMs);
    tryRxm(nullptr);
    f.probe += ms(t);
    updHostControlBlock();
    cluster.set(hosts, hosts / 100);
    hostTable.forceHostRefresh = 1;
    t = Clock::now();
    updHostControlBlock();
    f.refresh += ms(t);
    f.merged = hostTable.hcb ? hostTable.hcb->nentries : 0;
    f.alone += queriesAlone();
    freeHostTable();
    f.runs++;
}

void report(benchmark::State &state, int hosts, const Figures &f, double &perHostAt1000) {
    double perHost = f.refresh / f.runs / hosts;
    if (hosts == 1000) perHostAt1000 = perHost;
    state.counters["hosts_loaded"] = f.loaded;
    state.counters["hosts_after_refresh"] = f.merged;
    state.counters["start_ms"] = f.start / f.runs;
    state.counters["start_probe_ms"] = f.probe / f.runs;
    state.counters["refresh_ms"] = f.refresh / f.runs;
    state.counters["queries_alone_ms"] = f.alone / f.runs;
    state.counters["refresh_over_queries"] = f.alone > 0 ? f.refresh / f.alone : 0;
    state.counters["rss_kb_per_host"] = f.kbPerHost / f.runs;
    if (perHostAt1000 > 0) state.counters["per_host_vs_1000"] = perHost / perHostAt1000;
}

void startBench() {
    zor_openlog_syslog("hosttable_bench", "LOG_CRIT");
    zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
    zkd->resourceUpdateInterval = 60;
    zkd->chanAuthState = 1;
}

void endBench() {
    free(zkd->masterName);
    free(zkd->clusterName);
    free(zkd);
    zkd = nullptr;
}

struct ScriptedCluster : Cluster {
    HostLdmScript ldm;
    void set(int hosts, int changed) override {
        ldm.hosts.clear();
        ldm.hosts.reserve(static_cast<size_t>(hosts + changed));
        for (int i = 0; i < hosts; i++) {
            if (changed && i % 100 == 0) continue;
            ScriptedHost &h = ldm.hosts.emplace_back();
            h.name = name(i);
            h.addr = h.name;
            h.ncpus = 1 + i % 16 + (changed && i % 100 == 1 ? 4 : 0);
            h.li.assign(11, 0.1f * static_cast<float>(i % 10));
        }
        for (int i = 0; i < changed; i++) {
            ScriptedHost &h = ldm.hosts.emplace_back();
            h.name = name(hosts + i);
            h.addr = h.name;
        }
        ldm.shared = {{"lic", {{"4", {name(0), name(1)}}}}};
    }
};

void BM_ScriptedLdm(benchmark::State &state) {
    int hosts = static_cast<int>(state.range(0));
    static double perHostAt1000 = 0;
    startBench();
    Figures f;
    for (auto _ : state) {
        ScriptedCluster cluster;
        loadAndRefresh(cluster, hosts, f);
    }
    endBench();
    report(state, hosts, f, perHostAt1000);
}

// The stand-in ldm serves every host on 127.0.0.1 (one endpoint); the
// benchmark's process is the master host's client, as zorkd is.
struct StandInCluster : Cluster {
    E2eCluster &c;
    explicit StandInCluster(E2eCluster &cluster) : c(cluster) {}
    static std::string file(int hosts, int changed) {
        std::string text = "cluster bench\nadmin ops\nmaster " + name(1) + "\nlocal " + name(1) +
                           "\nshared lic 4 " + name(1) + "," + name(2) + "\n";
        for (int i = 1; i <= hosts; i++) {
            if (changed && i % 100 == 0) continue;
            int cpus = 1 + i % 16 + (changed && i % 100 == 1 ? 4 : 0);
            text += "host " + name(i) + " 127.0.0.1 cpus=" + std::to_string(cpus) +
                    " load=0.1,0.2,0.3,0." + std::to_string(i % 10) + "\n";
        }
        for (int i = 0; i < changed; i++) text += "host " + name(hosts + 1 + i) + " 127.0.0.1\n";
        return text;
    }
    void set(int hosts, int changed) override { c.setLdmHosts(file(hosts, changed)); }
};

E2eCluster *standIn() {
    static E2eCluster *cluster = [] {
        auto *c = new E2eCluster;
        c->unsetConf("TAV_MASTER_LIST");
        if (!c->startLdm(StandInCluster::file(1, 0))) return static_cast<E2eCluster *>(nullptr);
        std::FILE *q = std::fopen(c->path("qmt.conf").c_str(), "w");
        std::fprintf(q, "QMT_CONFDIR=%s\nQMT_SERVERDIR=%s\n", c->dir().c_str(), c->dir().c_str());
        std::fclose(q);
        c->writeConf();
        setenv("QMT_ENVDIR", c->dir().c_str(), 1);
        setenv("TAV_ENVDIR", c->dir().c_str(), 1);
        setenv("VIRTUAL_HOSTNAME", name(1).c_str(), 1);
        return c;
    }();
    return cluster;
}

void BM_StandInLdm(benchmark::State &state) {
    int hosts = static_cast<int>(state.range(0));
    static double perHostAt1000 = 0;
    E2eCluster *c = standIn();
    if (!c) {
        state.SkipWithError("the stand-in ldm did not start");
        return;
    }
    startBench();
    Figures f;
    for (auto _ : state) {
        StandInCluster cluster(*c);
        loadAndRefresh(cluster, hosts, f);
    }
    endBench();
    report(state, hosts, f, perHostAt1000);
}

BENCHMARK(BM_StandInLdm)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptedLdm)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
