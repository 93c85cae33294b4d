// Request-reply round trips through the kernel client library against the
// scripted kernel: one thread, and 8 threads sharing one connection (calls
// then queue on the connection's mutex). Beside each figure stands the rate of
// bare round trips of the same messages, written and read directly,
// measured in the same run on the same connection, as "lib/raw".
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_client.h"
#include "tests/support/scripted_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kMaster[] = "127.0.0.2";
constexpr int kCallsPerThread = 200;

zorConn *openTo(int port) {
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup(kMaster);
    conf->port = port;
    conf->connTimeout = 5;
    conf->readTimeout = 10;
    return zor_open2(conf);
}

// Round trips per second of the bare exchange on the connection's own socket,
// without the library around it.
double rawRate(zorConn *conn) {
    double rate = 0;
    // On a thread of its own, as the library's calls run.
    std::thread([&] {
        std::string req = kernelMessage(ZOR_HOST_TYPES);
        char reply[ZOR_MSGHDR_SIZE];
        const int n = 2000;
        auto start = Clock::now();
        for (int i = 0; i < n; i++) {
            if (_chanWriteAll_(conn->sock, req.data(), ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE ||
                _chanReadAll_(conn->sock, reply, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE)
                return;
        }
        rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    }).join();
    return rate;
}

void BM_LibraryRoundTrip(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    ScriptedKernel kernel({kMaster});
    kernel.on(ZOR_HOST_TYPES,
              KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_HOST_TYPES_REPLY)});
    zorConn *conn = kernel.ok() ? openTo(kernel.port()) : nullptr;
    if (!conn) {
        state.SkipWithError("no connection to the scripted kernel");
        return;
    }
    const std::string req = kernelMessage(ZOR_HOST_TYPES);

    std::vector<float> samples;
    long calls = 0;
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        std::vector<std::vector<float>> perThread(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            workers.emplace_back([&, t] {
                std::string copy = req;
                auto &mine = perThread[static_cast<size_t>(t)];
                mine.reserve(kCallsPerThread);
                for (int i = 0; i < kCallsPerThread; i++) {
                    zor_msghdr reply;
                    auto start = Clock::now();
                    if (callzorkd(conn, copy.data(), ZOR_MSGHDR_SIZE, &reply, nullptr,
                                  ZOR_HOST_TYPES_REPLY) < 0) {
                        failed = true;
                        return;
                    }
                    mine.push_back(
                        std::chrono::duration<float, std::micro>(Clock::now() - start).count());
                }
            });
        }
        for (std::thread &w : workers) w.join();
        for (auto &v : perThread) {
            calls += static_cast<long>(v.size());
            samples.insert(samples.end(), v.begin(), v.end());
        }
    }
    const double raw = failed ? 0 : rawRate(conn);
    zor_close(conn);
    if (failed) state.SkipWithError("a call failed");

    std::sort(samples.begin(), samples.end());
    double p50 = 0, p99 = 0;
    if (!samples.empty()) {
        p50 = samples[samples.size() / 2];
        p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    benchmark::Counter rate(static_cast<double>(calls), benchmark::Counter::kIsRate);
    state.counters["calls/s"] = rate;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["raw/s"] = raw;
    // The rate is only known once the run has ended: computed from its real time.
    state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_LibraryRoundTrip)->Arg(1)->Arg(8)->UseRealTime()->MinTime(1.0);

// Prints "lib/raw" for each run beside the console report.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto calls = r.counters.find("calls");
            auto raw = r.counters.find("raw/s");
            double secs = r.real_accumulated_time;
            if (calls == r.counters.end() || raw == r.counters.end() || secs <= 0 ||
                raw->second.value <= 0)
                continue;
            double rate = calls->second.value / secs;
            printf("%s: %.0f calls/s through the library, %.0f bare round trips/s: lib/raw %.2f\n",
                   r.benchmark_name().c_str(), rate, raw->second.value, rate / raw->second.value);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
