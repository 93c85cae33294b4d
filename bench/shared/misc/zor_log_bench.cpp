// Cost of the daemon log: 100,000 messages below the threshold (dropped) and
// 10,000 messages written to a log file (opened and closed per message, as
// in production). Figures are lines per second (lines/s); a dropped message
// must cost next to nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "shared/misc/zor_log.h"

namespace {

constexpr int kFiltered = 100000;
constexpr int kWritten = 10000;

// A log on a file in a scratch directory, threshold LOG_INFO.
class ScratchLog {
  public:
    ScratchLog() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zorlogbench.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        zor_openlog_daemon("bench", dir_.c_str(), 0, "LOG_INFO");
    }
    ~ScratchLog() {
        zor_closelog();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::string dir_;
};

void BM_LogBelowThreshold(benchmark::State &state) {
    ScratchLog log;
    for (auto _ : state) {
        for (int i = 0; i < kFiltered; i++)
            zor_syslog(LOG_DEBUG, "%s: dropped message %d", "bench", i);
    }
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFiltered, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogBelowThreshold)->Unit(benchmark::kMicrosecond);

void BM_LogToFile(benchmark::State &state) {
    ScratchLog log;
    for (auto _ : state) {
        // Texts differ, so repeat suppression writes every one of them.
        for (int i = 0; i < kWritten; i++)
            zor_syslog(LOG_INFO, "%s: written message %d", "bench", i);
    }
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kWritten, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogToFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
