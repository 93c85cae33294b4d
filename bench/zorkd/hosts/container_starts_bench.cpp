// Container starts per second on the real stack: the daemon program of this
// build, the stand-in ldm with 100 hosts and one stand-in rxm per host, and
// 10 clients on the kernel client library, each in its own thread, starting
// 1,000 containers (running "true") in all, spread over the hosts. The rate
// counts from the first request until the last state notice RUN (51).
// Beside it, from the same run:
//  - the rate at which this process itself can fork and run "/bin/sh -c true"
//    and wait for it, the limit any rxm's starts come close to;
//  - the same 1,000 starts with the rxms' fake exec (RUN reported at once, no
//    process), so the daemon and the link alone.
// Reproduce with:
//   build/bench/container_starts_bench
// (counters: `starts/s`, `fork_exec/s` and `vs_fork_exec`, the fork/exec rate
// over the start rate; `fake_starts/s` and `vs_fake`, the fake-exec rate over
// the real one).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 100;
constexpr int kContainers = 1000;
constexpr int kClients = 10;

std::mutex runMutex;
std::set<std::string> running;  // ids with a RUN notice

int onContainer(zor_containerstatechg_t *chg) {
    if (chg->state == 2 && chg->containerId) {
        std::lock_guard<std::mutex> lock(runMutex);
        running.insert(chg->containerId);
    }
    return 0;
}

size_t runningCount() {
    std::lock_guard<std::mutex> lock(runMutex);
    return running.size();
}

zorCallbacks callbacks{nullptr, nullptr, onContainer, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string hostName(int i) {
    return cat("bh", i);
}

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

struct Stack {
    E2eCluster cluster;
    std::vector<ZorConnPtr> conns;
    bool up = false;

    Stack() {
        cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
        cluster.setConf("TAV_MAX_CONN", "4096");
        std::string hosts = "cluster c1\nadmin ops\nhost " + thisHost() + " 127.0.0.1 cpus=1\n";
        for (int i = 1; i <= kHosts; i++)
            hosts += cat("host ", hostName(i), " ", E2eCluster::loopbackAddr(i), " cpus=10\n");
        if (!cluster.startLdm(hosts)) return;
        for (int i = 1; i <= kHosts; i++) cluster.startRxm(hostName(i), i);
        if (!cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"})) return;
        for (int c = 0; c < kClients; c++) {
            conns.push_back(openRegistered(cluster.kdPort(), cat("bench", c), &callbacks, 60));
            if (!conns.back()) return;
        }
        // Every rxm has reported in: its start-up was answered.
        up = E2eCluster::waitFor(
            [&] {
                for (int i = 1; i <= kHosts; i++)
                    if (readFile(cluster.path("rxm." + hostName(i) + ".log"))
                            .find("connected to the kernel") == std::string::npos)
                        return false;
                return true;
            },
            120s);
    }

    // Writes every rxm's settings and waits until each has read them.
    bool setRxms(const std::string &settings) {
        std::vector<size_t> before;
        for (int i = 1; i <= kHosts; i++) before.push_back(reads(i));
        for (int i = 1; i <= kHosts; i++) {
            const std::string file = cluster.path("rxm." + hostName(i) + ".settings");
            std::ofstream(file + ".new") << settings;
            if (rename((file + ".new").c_str(), file.c_str()) != 0) return false;
        }
        return E2eCluster::waitFor(
            [&] {
                for (int i = 1; i <= kHosts; i++)
                    if (reads(i) <= before[static_cast<size_t>(i - 1)]) return false;
                return true;
            },
            60s);
    }
    size_t reads(int i) const {
        const std::string log = readFile(cluster.path("rxm." + hostName(i) + ".log"));
        size_t n = 0;
        for (size_t at = log.find("settings read"); at != std::string::npos;
             at = log.find("settings read", at + 1))
            n++;
        return n;
    }

    // Starts the containers round the hosts, each client its share, and
    // waits for every RUN notice; the rate, or a negative value when a start
    // failed.
    double starts() {
        const size_t base = runningCount();
        std::atomic<bool> failed{false};
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; c++)
            threads.emplace_back([&, c] {
                for (int i = c; i < kContainers; i += kClients)
                    if (!startOne(conns[static_cast<size_t>(c)].get(), hostName(i % kHosts + 1)))
                        failed = true;
            });
        for (std::thread &t : threads) t.join();
        if (failed ||
            !E2eCluster::waitFor([&] { return runningCount() >= base + kContainers; }, 300s))
            return -1;
        return kContainers / std::chrono::duration<double>(Clock::now() - start).count();
    }
    static bool startOne(zorConn *conn, std::string host) {
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup("true");
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>("");
        req.host = host.data();
        req.name = const_cast<char *>("b");
        req.spec = spec;
        char *id = nullptr;
        const int rc = zor_startcontainer(conn, &req, &id);
        zor_free_containerSpec(spec);
        free(id);
        return rc == 0;
    }
};

// fork, exec of "/bin/sh -c true" and wait, one after the other.
double forkExecRate() {
    auto start = Clock::now();
    for (int i = 0; i < kContainers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return kContainers / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ContainerStarts(benchmark::State &state) {
    Stack s;
    if (!s.up) return state.SkipWithError("the stack did not come up");
    double real = 0, fake = 0;
    for (auto _ : state) {
        real = s.starts();
        if (real < 0) return state.SkipWithError("a start failed");
        if (!s.setRxms("fake_exec=1\n")) return state.SkipWithError("settings not taken");
        fake = s.starts();
        if (fake < 0) return state.SkipWithError("a fake start failed");
        if (!s.setRxms("")) return state.SkipWithError("settings not taken");
    }
    const double forkExec = forkExecRate();
    state.counters["starts/s"] = real;
    state.counters["fork_exec/s"] = forkExec;
    state.counters["vs_fork_exec"] = forkExec / real;
    state.counters["fake_starts/s"] = fake;
    state.counters["vs_fake"] = fake / real;
}
BENCHMARK(BM_ContainerStarts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
