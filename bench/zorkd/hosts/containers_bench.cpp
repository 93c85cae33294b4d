// The container housekeeping at 1,000 and 10,000 containers on 100 hosts,
// each figure in microseconds beside one system-timer period (the limit the
// resend pass keeps to), and the 10k/1k ratio:
//  - the resend pass with a signal due on every container, each send queued
//    on its host's rxm channel;
//  - the finish sweep releasing every finished container.
// Goals are printed as counters, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/link.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/rxm_link.h"

namespace {

using Clock = std::chrono::steady_clock;
// Containers are dealt round-robin over these hosts, so 1,000 containers put 10 on each host and
// 10,000 put 100 on each.
constexpr int kHosts = 100;
// This is 1,000 ms in microseconds, which is 1,000,000. It matches the systemTimer of 1000 that
// Cluster sets, and share_of_period divides by it.
constexpr double kTimerUs = 1000.0 * 1000;  // TAV_SYSTEM_TIMER 1000 ms

// Cluster sets the global zkd and hostTable and keeps its own list of host records, so only one
// Cluster may be alive at a time.
struct Cluster {
    std::vector<HostRecord *> hosts;
    std::vector<ContainerControlBlock *> ccbs;

    explicit Cluster(int containers) {
        // calloc zeroes every field of the record that is not set below.
        zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
        zkd->maxContainerId = 1000000;
        zkd->systemTimer = 1000;
        zkd->containerCleanPeriod = 300;
        zkd->rxmPort = 1;  // nothing answers: sends stay queued
        cm_init();
        rxm_init();
        hostTable.hcb = hashmake(kHosts);
        hostTable.hostList = listmake("hosts");
        for (int i = 0; i < kHosts; i++) {
            auto *h = static_cast<HostRecord *>(calloc(1, sizeof(HostRecord)));
            h->hostName = strdup(("benchhost" + std::to_string(i)).c_str());
            auto *sin = reinterpret_cast<sockaddr_in *>(&h->addr);
            sin->sin_family = AF_INET;
            // Each host gets a distinct IPv4 address, offset from the same base by its index.
            sin->sin_addr.s_addr = htonl(0x7f000200 + static_cast<uint32_t>(i));
            hashinstall(hostTable.hcb, h->hostName, h);
            listpush(hostTable.hostList, h);
            hosts.push_back(h);
        }
        for (int i = 0; i < containers; i++) {
            int error = 0;
            ContainerControlBlock *c = containerNew(nullptr, &error);
            // Container i goes to host i % 100, so for example container 257 lands on host 57.
            c->href = hosts[static_cast<size_t>(i % kHosts)];
            c->host = strdup(c->href->hostName);
            containerFSM(c, CCB_EV_START, zor_time(), nullptr, 0);
            ccbs.push_back(c);
        }
    }
    // The rxm and cm layers are shut down first. The host list is then emptied by dequeuing, and
    // each record is freed once through hosts.
    ~Cluster() {
        rxm_fini();
        cm_fini();
        while (listdeque(hostTable.hostList)) {
        }
        for (HostRecord *h : hosts) {
            freeLink(h->containers);
            free(h->hostName);
            free(h);
        }
        listfree(hostTable.hostList, nullptr);
        hashdestroy(hostTable.hcb);
        hostTable.hcb = nullptr;
        hostTable.hostList = nullptr;
        free(zkd);
        zkd = nullptr;
    }
};

// Slot 0 holds the 1,000-container figure and slot 1 the 10,000. The 10k run reads slot 0, so the
// Arg(1000) run must come first.
double resendUs[2], sweepUs[2];

void BM_ResendPass(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    Cluster cluster(n);
    // Every container gets a SIGTERM pending before the warm-up passes.
    for (ContainerControlBlock *c : cluster.ccbs) signalcontainer(c, SIGTERM, 0, 1);
    // Untimed: the first passes open a channel to every host (name lookups included).
    for (int i = 0; i < 3; i++) {
        zor_clock_advance(3);
        resignal();
    }
    double total = 0;
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The resend flag is re-armed outside the timing, so every timed pass finds a signal due
        // on every container.
        for (ContainerControlBlock *c : cluster.ccbs) c->pendsig.flag |= PENDSIG_RESEND;
        zor_clock_advance(3);
        state.ResumeTiming();
        auto t0 = Clock::now();
        resignal();
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        passes++;
    }
    double us = total / passes;
    resendUs[n == 1000 ? 0 : 1] = us;
    state.counters["us_per_pass"] = us;
    state.counters["timer_period_us"] = kTimerUs;
    state.counters["share_of_period"] = us / kTimerUs;
    // For example, 50 us at 1k and 600 us at 10k gives a ratio of 12, where 10 would be linear.
    if (n == 10000 && resendUs[0] > 0) state.counters["ratio_10k_1k"] = us / resendUs[0];
}

void BM_FinishSweep(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    double total = 0;
    int sweeps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        zkd = nullptr;
        // A fresh cluster is built every iteration because the sweep releases the very containers
        // it measures.
        auto *cluster = new Cluster(n);
        for (ContainerControlBlock *c : cluster->ccbs)
            containerFSM(c, CCB_EV_FINISH, zor_time(), nullptr, 0);
        // The clock moves well past the containerCleanPeriod of 300 set in Cluster.
        zor_clock_advance(10000);
        state.ResumeTiming();
        auto t0 = Clock::now();
        cm_cleanFinished();
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        sweeps++;
        state.PauseTiming();
        // Teardown is paused out of the timing.
        delete cluster;
        state.ResumeTiming();
    }
    double us = total / sweeps;
    sweepUs[n == 1000 ? 0 : 1] = us;
    state.counters["us_per_sweep"] = us;
    state.counters["timer_period_us"] = kTimerUs;
    if (n == 10000 && sweepUs[0] > 0) state.counters["ratio_10k_1k"] = us / sweepUs[0];
}

// The order of registration runs Arg(1000) before Arg(10000), which the ratio counters rely on.
BENCHMARK(BM_ResendPass)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinishSweep)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    zor_openlog_syslog("containers_bench", "LOG_ERR");
    zorChanParams params{};
    // The channel layer is initialised once, before any Cluster, because rxm sends queue on its
    // channels.
    _chanInit_(&params);
    // A fixed start clock keeps every zor_time value the same from run to run.
    zor_clock_set(1000000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
