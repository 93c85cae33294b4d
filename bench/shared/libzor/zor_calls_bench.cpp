// The library's calls against the daemon program of this build, with the
// stand-in ldm serving 1,000 or 5,000 hosts (this host first, with its
// stand-in rxm): allocation requests each followed by the free of the new
// allocation, per second, while 0, 1,000 or 10,000 other allocations are held
// (each change rewrites what the daemon keeps of its allocations), beside
// keep-alive round trips on the same connection; and 1,000 container starts
// one by one and in chunks of 100. Then pairs that are really granted: a
// consumer over 5,000 hosts of 4 slots, each request waited on until its
// grant notice reaches the callback before the free, with none or
// ZOR_CALLS_BENCH_HELD (default 10,000) granted allocations held. Prints each
// figure with its ratio:
//   build/bench/zor_calls_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/support/host_cluster.h"
#include "bench/support/rxm_acceptor.h"

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

zorCallbacks kNone{};

// A running daemon over `hosts` hosts and one registered connection to it.
struct Cluster {
    E2eCluster cluster;
    zorConn *conn = nullptr;
    std::vector<std::string> held;  // allocation ids held besides the measured ones

    explicit Cluster(int hosts) {
        cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
        // The daemon probes the rxm of every host on a socket of its own.
        cluster.setConf("TAV_MAX_CONN", std::to_string(std::max(4096, 2 * hosts)));
        std::string ldm = cat("host ", thisHost(), " ", E2eCluster::loopbackAddr(1), " cpus=8\n");
        for (int i = 1; i < hosts; i++)
            ldm += cat("host h", i, " 127.2.", i / 250, ".", i % 250 + 1, " cpus=4\n");
        if (!cluster.startLdm(ldm)) return;
        cluster.startRxm(thisHost(), 1);
        if (!cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()})) {
            fprintf(stderr, "zorkd did not start:\n%s\n", output().c_str());
            return;
        }
        conn = openBenchClient(cluster.kdPort(), "bench", kNone);
        // Ready once every host is in the daemon's table.
        if (conn && !E2eCluster::waitFor([&] { return hostCount() >= hosts; }, 300s)) {
            fprintf(stderr, "the daemon knows %d hosts of %d\n", hostCount(), hosts);
            zor_close(conn);
            conn = nullptr;
        }
    }
    int hostCount() {
        zor_hostsummary_t s{};
        int n = zor_hostsummary(conn, &s) == 0 ? s.total : -1;
        zor_free_hostsummary(&s);
        return n;
    }
    ~Cluster() {
        if (conn) zor_close(conn);
    }
    std::string output() const { return readFileOf(cluster.path("zorkd.out")); }
    static std::string readFileOf(const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return "";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }

    // A new pending allocation of /default (its tree has no hosts); "" on failure.
    std::string allocate() {
        zor_allocreq_t req{};
        req.consumer = const_cast<char *>("/default");
        req.resreq = const_cast<char *>("");
        req.min = 1;
        req.max = 1;
        char *id = nullptr;
        int rc = zor_allocreq(conn, &req, &id);
        free(req.name);
        std::string out = rc == 0 && id ? id : "";
        free(id);
        return out;
    }
    bool release(const std::string &id) {
        char *text = const_cast<char *>(id.c_str());
        return zor_allocfree(conn, &text) == 0;
    }
    bool hold(size_t n) {
        while (held.size() > n) {
            if (!release(held.back())) return false;
            held.pop_back();
        }
        while (held.size() < n) {
            std::string id = allocate();
            if (id.empty()) return false;
            held.push_back(id);
        }
        return true;
    }
    bool keepAlive() {
        int len = 0;
        char *msg = zor_headeronly(ZOR_CLIENT_SYNC, &len);
        if (!msg) return false;
        zor_msghdr reply;
        int n = callzorkd(conn, msg, len, &reply, nullptr, ZOR_CLIENT_SYNC_ACK);
        free(msg);
        return n >= 0;
    }
    bool start(std::string *id) {
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup("true");
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>("");
        std::string host = thisHost();
        req.host = host.data();
        req.name = const_cast<char *>("0");
        req.spec = spec;
        char *out = nullptr;
        int rc = zor_startcontainer(conn, &req, &out);
        zor_free_containerSpec(spec);
        if (out && id) *id = out;
        free(out);
        return rc == 0 || zor_errno == 118;
    }
};

std::map<int, std::unique_ptr<Cluster>> clusters;

// One daemon at a time: asking for another size stops the one running.
Cluster *clusterOf(int hosts) {
    for (auto it = clusters.begin(); it != clusters.end();)
        it = it->first == hosts ? std::next(it) : clusters.erase(it);
    auto &c = clusters[hosts];
    if (!c) c = std::make_unique<Cluster>(hosts);
    return c->conn ? c.get() : nullptr;
}

// What failed, with the end of the daemon's output on the standard error.
std::string failure(const char *what) {
    int code = zor_errno;
    for (auto &[hosts, c] : clusters) {
        std::string out = c->output();
        fprintf(stderr, "%s\n", out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    }
    return cat(what, ": ", zor_strerror(code), " (", code, ")");
}

// Figures by name, printed at the end.
std::map<std::string, double> figures;

constexpr int kPairs = 300;

void BM_AllocFreePairs(benchmark::State &state) {
    const int hosts = static_cast<int>(state.range(0));
    const int held = static_cast<int>(state.range(1));
    Cluster *c = clusterOf(hosts);
    if (!c) return state.SkipWithError("the daemon did not start");
    if (!c->hold(static_cast<size_t>(held)))
        return state.SkipWithError(failure("holding failed").c_str());
    double pairTime = 0, keepTime = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPairs; i++) {
            std::string id = c->allocate();
            if (id.empty() || !c->release(id))
                return state.SkipWithError(failure("pair failed").c_str());
        }
        pairTime += seconds(t0);
        t0 = Clock::now();
        for (int i = 0; i < kPairs; i++)
            if (!c->keepAlive()) return state.SkipWithError(failure("keep-alive failed").c_str());
        keepTime += seconds(t0);
    }
    double pairs = static_cast<double>(state.iterations()) * kPairs / pairTime;
    double keeps = static_cast<double>(state.iterations()) * kPairs / keepTime;
    state.counters["pairs/s"] = pairs;
    state.counters["keepalive/s"] = keeps;
    state.counters["vs_keepalive"] = keeps / pairs;
    figures[cat("pairs ", hosts, " ", held)] = pairs;
    figures[cat("keepalive ", hosts, " ", held)] = keeps;
}
// Registered after the starts, which run on 1,000 hosts first.
void registerPairs() {
    auto *b = benchmark::RegisterBenchmark("BM_AllocFreePairs", BM_AllocFreePairs);
    for (int hosts : {1000, 5000})
        for (int held : {0, 1000, 10000}) b->Args({hosts, held});
    b->Iterations(2)->Unit(benchmark::kMillisecond);
}

constexpr int kStarts = 1000;
constexpr int kChunk = 100;

void BM_ContainerStarts(benchmark::State &state) {
    const bool chunked = state.range(0) != 0;
    Cluster *c = clusterOf(1000);
    if (!c) return state.SkipWithError("the daemon did not start");
    if (!c->hold(0)) return state.SkipWithError("releasing failed");
    if (chunked && zor_enablechunk(c->conn) != 0) return state.SkipWithError("no chunks");
    double t = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int done = 0; done < kStarts;) {
            if (!chunked) {
                if (!c->start(nullptr)) return state.SkipWithError("start failed");
                done++;
                continue;
            }
            if (zor_startchunk(c->conn) != 0) return state.SkipWithError("chunk failed");
            for (int i = 0; i < kChunk; i++) c->start(nullptr);
            zor_chunkresult **results = nullptr;
            int count = 0;
            if (zor_endchunk(c->conn, &results, &count) != 0)
                return state.SkipWithError("chunk failed");
            for (int i = 0; i < count; i++)
                if (results[i]->status != 0) {
                    zor_freechunkresults(results, count);
                    return state.SkipWithError("a chunked start failed");
                }
            zor_freechunkresults(results, count);
            done += kChunk;
        }
        t += seconds(t0);
    }
    double rate = static_cast<double>(state.iterations()) * kStarts / t;
    state.counters["starts/s"] = rate;
    figures[chunked ? "starts chunked" : "starts single"] = rate;
}
BENCHMARK(BM_ContainerStarts)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- pairs that are granted ----

// Grant notices seen by the callback, by allocation id.
std::mutex grantMutex;
std::condition_variable grantSeen;
std::set<std::string> grantedIds;

int onGrant(zor_allocreply_t *reply) {
    if (!reply || !reply->allocId) return 0;
    std::lock_guard<std::mutex> lock(grantMutex);
    grantedIds.insert(reply->allocId);
    grantSeen.notify_all();
    return 0;
}

// Waits until every id has been granted; false after `limit`.
bool awaitGrants(const std::vector<std::string> &ids, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(grantMutex);
    size_t next = 0;  // the ids before it are granted
    return grantSeen.wait_for(lock, limit, [&] {
        while (next < ids.size() && grantedIds.count(ids[next]) > 0) next++;
        return next == ids.size();
    });
}

// The daemon with consumer /a over every host (their rxm ports held by one
// acceptor, so all are up) and a connection whose grants reach onGrant.
struct GrantCluster {
    E2eCluster cluster;
    std::unique_ptr<RxmAcceptor> rxms;
    zorConn *conn = nullptr;
    std::vector<std::string> held;

    explicit GrantCluster(int hosts) {
        if (!startHostCluster(cluster, hosts, &rxms)) return;
        zorCallbacks cb{};
        cb.allocReply = onGrant;
        conn = openBenchClient(cluster.kdPort(), "granted", cb);
        if (conn && !E2eCluster::waitFor([&] { return okHosts() >= hosts; }, 300s)) {
            fprintf(stderr, "%d hosts of %d are up\n", okHosts(), hosts);
            zor_close(conn);
            conn = nullptr;
        }
    }
    ~GrantCluster() {
        if (conn) zor_close(conn);
    }
    int okHosts() {
        zor_hostsummary_t s{};
        int n = -1;
        if (zor_hostsummary(conn, &s) == 0)
            for (int i = 0; i < s.stateCount; i++)
                if (s.stateNames[i] && std::string(s.stateNames[i]) == "OK") n = s.stateHosts[i];
        zor_free_hostsummary(&s);
        return n;
    }
    std::string allocate() {
        zor_allocreq_t req{};
        req.consumer = const_cast<char *>("/a");
        req.resourceGroup = const_cast<char *>("G1");
        req.resreq = const_cast<char *>("");
        req.min = 1;
        req.max = 1;
        char *id = nullptr;
        int rc = zor_allocreq(conn, &req, &id);
        free(req.name);
        std::string out = rc == 0 && id ? id : "";
        free(id);
        return out;
    }
    bool release(const std::string &id) {
        char *text = const_cast<char *>(id.c_str());
        bool ok = zor_allocfree(conn, &text) == 0;
        std::lock_guard<std::mutex> lock(grantMutex);
        grantedIds.erase(id);
        return ok;
    }
    // `n` granted allocations held; false when one could not be made or granted.
    bool hold(size_t n) {
        while (held.size() > n) {
            if (!release(held.back())) return false;
            held.pop_back();
        }
        while (held.size() < n) {
            std::string id = allocate();
            if (id.empty()) return false;
            held.push_back(id);
        }
        return awaitGrants(held, 300s);
    }
};

std::unique_ptr<GrantCluster> grantCluster;
constexpr int kGrantHosts = 5000;
constexpr int kGrantPairs = 200;

int grantHeld() {
    const char *v = getenv("ZOR_CALLS_BENCH_HELD");
    return v && *v ? atoi(v) : 10000;
}

void BM_GrantedPairs(benchmark::State &state) {
    const int held = static_cast<int>(state.range(0));
    clusters.clear();  // one daemon at a time
    if (!grantCluster) grantCluster = std::make_unique<GrantCluster>(kGrantHosts);
    GrantCluster *c = grantCluster.get();
    if (!c->conn) return state.SkipWithError("the daemon did not start");
    auto t0 = Clock::now();
    if (!c->hold(static_cast<size_t>(held)))
        return state.SkipWithError(failure("holding failed").c_str());
    state.counters["hold_s"] = seconds(t0);
    double t = 0;
    for (auto _ : state) {
        t0 = Clock::now();
        for (int i = 0; i < kGrantPairs; i++) {
            std::string id = c->allocate();
            if (id.empty() || !awaitGrants({id}, 60s) || !c->release(id))
                return state.SkipWithError(failure("pair failed").c_str());
        }
        t += seconds(t0);
    }
    double pairs = static_cast<double>(state.iterations()) * kGrantPairs / t;
    state.counters["pairs/s"] = pairs;
    figures[cat("granted ", held)] = pairs;
}
void registerGrantedPairs() {
    benchmark::RegisterBenchmark("BM_GrantedPairs", BM_GrantedPairs)
        ->Arg(0)
        ->Arg(grantHeld())
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerPairs();
    registerGrantedPairs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    clusters.clear();
    grantCluster.reset();
    for (int hosts : {1000, 5000}) {
        auto pairs = [&](int held) { return figures[cat("pairs ", hosts, " ", held)]; };
        if (pairs(0) <= 0 || pairs(1000) <= 0 || pairs(10000) <= 0) continue;
        printf(
            "%d hosts: allocate+free %.0f/s with 0 held, %.0f/s with 1,000, %.0f/s with "
            "10,000 (0/1,000 %.2f, 0/10,000 %.2f); keep-alive %.0f/s, %.2f times a pair\n",
            hosts, pairs(0), pairs(1000), pairs(10000), pairs(0) / pairs(1000),
            pairs(0) / pairs(10000), figures[cat("keepalive ", hosts, " 0")],
            figures[cat("keepalive ", hosts, " 0")] / pairs(0));
    }
    if (figures["starts single"] > 0 && figures["starts chunked"] > 0)
        printf("container starts: %.0f/s one by one, %.0f/s in chunks of %d: chunked/single %.2f\n",
               figures["starts single"], figures["starts chunked"], kChunk,
               figures["starts chunked"] / figures["starts single"]);
    const double none = figures["granted 0"], held = figures[cat("granted ", grantHeld())];
    if (none > 0 && held > 0)
        printf(
            "%d hosts, granted: allocate+grant+free %.0f/s with 0 held, %.0f/s with %d held "
            "(0/%d %.2f)\n",
            kGrantHosts, none, held, grantHeld(), grantHeld(), none / held);
    return 0;
}
