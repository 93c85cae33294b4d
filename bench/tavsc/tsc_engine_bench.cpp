// The controller's service engine in-process:
// - the periodic pass over 1,000 and 10,000 running instances with heartbeat
//   checks on: milliseconds per pass beside the 5 s check interval
//   ("of_interval" is the pass's share of it);
// - a grant of 5,000 hosts x 2 slots placed and started against a scripted
//   kernel that answers at once, in chunks of 100 and without chunks: starts
//   per second;
// - the rebuild of 4,000 containers on 1,000 hosts and of 20,000 on 5,000:
//   milliseconds, and on the larger row its ratio to the smaller one (near 5
//   when the rebuild stays linear).
// Reproduce with: build/bench/tsc_engine_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "tavsc/engine/tsc_machine.h"
#include "tests/support/container_kernel.h"
#include "tests/support/scripted_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared across BM_Rebuild runs: the 1,000-host row stores its milliseconds here and the
// 5,000-host row divides by it. The ratio therefore appears only when the 1,000 row has run first
// in the same process, as the Arg order arranges; while it is still 0, the ratio counter is left
// out.
double rebuildSmallMs = 0;

ScriptedKernel &kernel() {
    static ScriptedKernel k({"127.0.0.3"});
    return k;
}
// Built over kernel() on first call. Context(true) calls it before opening its connection, so the
// container handling exists before any request reaches the kernel.
ContainerKernel &containers() {
    static ContainerKernel c(kernel());
    return c;
}

// A context with its tables; `connect` opens a kernel connection.
struct Context {
    tsc_t ctx{};
    // Sets the global tsc to this context, so only one Context may be live at a time. Its
    // destructor sets tsc back to null, and allocation() and the engine calls all reach the tables
    // through tsc.
    explicit Context(bool connect) {
        zor_openlog_syslog("tscbench", "LOG_ERR");
        if (connect) {
            containers();
            // The connection uses the scripted kernel's own port with a 2 s connect and 30 s read
            // timeout. When zor_open2 fails, ctx.zor stays null and the destructor skips
            // zor_close.
            auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
            conf->masterList = strdup("127.0.0.3");
            conf->port = kernel().port();
            conf->connTimeout = 2;
            conf->readTimeout = 30;
            ctx.zor = zor_open2(conf);
        }
        ctx.services = hashmake(101);
        ctx.sbList = listmake("service");
        ctx.allocations = hashmake(101);
        ctx.containers = hashmake(101);
        ctx.delcbList = listmake("delcontainer");
        tsc = &ctx;
    }
    ~Context() {
        // Each service is unlinked before serviceFree, and its allocation is taken out of
        // ctx.allocations by id first. The allocations table is then destroyed without a per-entry
        // free, unlike containers, whose records are each freed through containerRecordFree.
        while (auto *s = static_cast<tsc_service_t *>(listdeque(ctx.sbList))) {
            s->forw = s->back = nullptr;
            if (s->allocation && s->allocation->id) hashremove(ctx.allocations, s->allocation->id);
            serviceFree(s);
        }
        hashfree(ctx.containers,
                 [](void *c) { containerRecordFree(static_cast<tsc_container_t *>(c)); });
        hashdestroy(ctx.services);
        hashdestroy(ctx.allocations);
        listfree(ctx.sbList, nullptr);
        listfree(ctx.delcbList, nullptr);
        if (ctx.zor) zor_close(ctx.zor);
        tsc = nullptr;
    }
};

// Builds a service with one activity; the two-slot activities array leaves its second entry null
// from calloc. Heartbeat checks are on at interval 10, but 1 << 30 allowed misses means the
// periodic pass does the checking work without ever failing an instance in a run.
tsc_service_t *makeService(int maxInstances, int perSlot) {
    auto *s = static_cast<tsc_service_t *>(calloc(1, sizeof(tsc_service_t)));
    auto *d = static_cast<tsc_service_context *>(calloc(1, sizeof(tsc_service_context)));
    s->definition = d;
    d->name = strdup("bench");
    d->minInstances = 1;
    d->maxInstances = maxInstances;
    d->maxInstancesPerSlot = perSlot;
    d->maxInstancesPerHost = -1;
    d->allocReq = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
    d->allocReq->name = strdup("bench");
    d->allocReq->consumer = strdup("/bench");
    d->allocReq->max = maxInstances;
    d->numActivities = 1;
    d->activities = static_cast<tsc_service_instance_def **>(
        calloc(2, sizeof(tsc_service_instance_def *)));
    d->activities[0] =
        static_cast<tsc_service_instance_def *>(calloc(1, sizeof(tsc_service_instance_def)));
    d->activities[0]->hostType = strdup("all");
    d->activities[0]->containerSpec = zor_create_containerSpec();
    d->activities[0]->containerSpec->command = strdup("/bin/true");
    s->policy = static_cast<tsc_service_policy *>(calloc(1, sizeof(tsc_service_policy)));
    s->policy->maxRestarts = -1;
    s->policy->heartbeatInterval = 10;
    s->policy->maxMissedHeartbeats = 1 << 30;
    s->policy->hostFailoverInterval = -1;
    s->siList = listmake("service instances");
    s->seqnos = newset(2);
    s->held = hashmake(101);
    addService(s);
    return s;
}

// Links the allocation and its service both ways and installs it in tsc->allocations under its id.
// It needs a live Context, and the Context destructor removes it under that same id.
tsc_allocation_t *allocation(tsc_service_t *s, const char *id) {
    auto *a = static_cast<tsc_allocation_t *>(calloc(1, sizeof(tsc_allocation_t)));
    a->id = strdup(id);
    a->service = s;
    a->hosts = hashmake(101);
    a->blocked = hashmake(101);
    s->allocation = a;
    hashinstall(tsc->allocations, a->id, a);
    return a;
}

// Puts n instances on n/4 hosts of 4 slots each, all SI_RUN. For n = 1000 that is 250 hosts × 4 =
// 1,000 instances; both Args are multiples of 4, so none are dropped. Manual time covers only
// checkService.
void BM_PeriodicPass(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    Context c(false);
    tsc_service_t *s = makeService(n, 1);
    tsc_allocation_t *a = allocation(s, "a1");
    for (int h = 0; h < n / 4; h++) {
        std::string name = "host" + std::to_string(h);
        zor_host_t entry{name.data(), 4};
        tsc_allocatedHost_t *host = allocatedHostNew(&entry, nullptr);
        host->activity = 0;
        hashinstall(a->hosts, host->name, host);
        for (int i = 0; i < 4; i++) makeInstance(s, host, 0)->state = SI_RUN;
    }
    s->state = SVC_STARTED;
    // Counts are brought up to date once after all states are set, so the timed passes start from
    // consistent totals.
    updateInstanceCounts(s, nullptr, -1);
    double total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        checkService();
        double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(sec);
        total += sec;
    }
    // Mean per pass, e.g. 0.02 s total over 10 iterations gives 2 ms. Dividing by 5,000 ms (the 5
    // s interval) gives of_interval 0.0004.
    double ms = total * 1e3 / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["of_interval"] = ms / 5000.0;
}
BENCHMARK(BM_PeriodicPass)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each run builds a fresh Context. With Arg 0, chunking is never enabled and maxChunkSize is 0.
// The grant offers 5,000 hosts × 2 slots = 10,000 instances, matching the service's maximum.
void BM_GrantPlacedAndStarted(benchmark::State &state) {
    const int chunk = static_cast<int>(state.range(0));
    const int hosts = 5000;
    for (auto _ : state) {
        Context c(true);
        if (chunk > 0) zor_enablechunk(c.ctx.zor);
        c.ctx.maxChunkSize = chunk;
        tsc_service_t *s = makeService(hosts * 2, 1);
        allocation(s, "a1");
        s->state = SVC_ALLOCATING;
        std::vector<std::string> names;
        // Reserving keeps the strings from moving as names grows, so the pointers stored in
        // entries stay valid.
        names.reserve(hosts);
        std::vector<zor_host_t> entries;
        for (int h = 0; h < hosts; h++) {
            names.push_back("host" + std::to_string(h));
            entries.push_back({names.back().data(), 2});
        }
        zor_allocreply_t grant{};
        grant.allocId = const_cast<char *>("a1");
        grant.count = hosts;
        grant.hosts = entries.data();
        // Clears earlier starts so starts() counts only this grant. For example, 10,000 starts in
        // 0.5 s reports 20,000 per second.
        containers().clear();
        auto t0 = Clock::now();
        // Called until it stops returning 1, so a grant handled over several calls is timed in
        // full.
        while (do_addResource(&grant) == 1) {
        }
        double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(sec);
        state.counters["starts_per_s"] = static_cast<double>(containers().starts().size()) / sec;
    }
}
BENCHMARK(BM_GrantPlacedAndStarted)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Puts 4 running containers on each host under allocation "a1": 1,000 hosts gives 4,000
// containers, and 5,000 hosts gives 20,000. Only recoverFromRegistration is timed, with no
// reclaims.
void BM_Rebuild(benchmark::State &state) {
    const int hosts = static_cast<int>(state.range(0));
    const int perHost = 4;
    for (auto _ : state) {
        Context c(true);
        makeService(hosts * perHost, 1);
        std::vector<std::string> texts;
        // One host name plus an id and a name per container: 1,000 × (4·2 + 1) = 9,000 strings.
        // The exact reservation keeps every stored data() pointer fixed.
        texts.reserve(static_cast<size_t>(hosts * (perHost * 2 + 1)));
        std::vector<zor_host_t> entries;
        std::vector<zor_hostattr_t> attrs(static_cast<size_t>(hosts));
        std::vector<zor_container_t> list;
        char id[] = "a1", name[] = "bench";
        for (int h = 0; h < hosts; h++) {
            texts.push_back("host" + std::to_string(h));
            char *host = texts.back().data();
            entries.push_back({host, perHost});
            for (int i = 0; i < perHost; i++) {
                zor_container_t k{};
                // Ids run k0, k1, … and names run 1, 2, …, both numbered across all hosts: host 2,
                // slot 3 gives k11 and 12.
                texts.push_back(std::string("k").append(std::to_string(h * perHost + i)));
                k.id = texts.back().data();
                texts.push_back(std::to_string(h * perHost + i + 1));
                k.name = texts.back().data();
                k.allocId = id;
                k.host = host;
                k.state = KC_RUN;
                list.push_back(k);
            }
        }
        zor_allocreq_t req{};
        req.name = name;
        req.max = hosts * perHost;
        zor_allocation_t alloc{};
        alloc.allocId = id;
        alloc.request = &req;
        alloc.count = hosts;
        alloc.host = entries.data();
        alloc.hostattr = attrs.data();
        zor_allocation_info_reply_t allocs{1, &alloc};
        zor_container_info_reply_t held{static_cast<int>(list.size()), list.data()};
        zor_reclaim_info_reply_t none{};
        auto t0 = Clock::now();
        recoverFromRegistration(&allocs, &none, &held);
        double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(sec);
        state.counters["ms"] = sec * 1e3;
        if (hosts == 1000) rebuildSmallMs = sec * 1e3;
        // Five times the containers, so a linear rebuild gives about 5, e.g. 40 ms against 8 ms.
        if (hosts == 5000 && rebuildSmallMs > 0)
            state.counters["ratio_to_1000"] = sec * 1e3 / rebuildSmallMs;
    }
}
BENCHMARK(BM_Rebuild)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
