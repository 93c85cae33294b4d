// Setting up the policy forest at start (hierarchy check, group binding,
// lending and borrowing resolution, forest records) for 10 trees of 5,000
// leaves with 5,000 lending relations, and for 10 trees of 10,000 leaves with
// 10,000 relations. The file is read outside the timed part. The 10,000-leaf
// figure is printed beside the 5,000-leaf one as a ratio; linear growth gives
// about 2 (printed, never asserted).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/forest.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTrees = 10;
constexpr int kPerGroup = 100;  // leaves below each inner consumer

// A ConsumerTrees.xml with `leaves` leaf consumers in groups of 100, the
// same consumers in every tree, and `relations` two-sided lending relations
// spread over the trees (leaf 2k lends to leaf 2k+1, which borrows from it).
std::string document(int leaves, int relations) {
    const int perTree = relations / kTrees;
    std::string out =
        "<?xml version=\"1.0\"?>\n<DistributionPolicyConfiguration>\n<Version>1.2</Version>\n"
        "<ConsumerHierarchy>\n";
    for (int g = 0; g < leaves / kPerGroup; g++) {
        out += "<Consumer ConsumerName=\"g" + std::to_string(g) + "\">";
        for (int i = 0; i < kPerGroup; i++)
            out += "<Consumer ConsumerName=\"c" + std::to_string(g * kPerGroup + i) + "\"/>";
        out += "</Consumer>\n";
    }
    out += "</ConsumerHierarchy>\n";
    for (int t = 0; t < kTrees; t++) {
        out += "<DistributionTree DistributionTreeName=\"T" + std::to_string(t) + "\">\n";
        for (int g = 0; g < leaves / kPerGroup; g++) {
            const std::string group = std::string("g").append(std::to_string(g));
            out += "<Consumer ConsumerName=\"" + group + "\">";
            for (int i = 0; i < kPerGroup; i++) {
                const int n = g * kPerGroup + i;
                out += "<Consumer ConsumerName=\"c" + std::to_string(n) + "\">";
                // Pairs (2k, 2k+1) for k below perTree; a group holds whole pairs.
                const bool lends = i % 2 == 0 && n / 2 < perTree;
                const bool borrows = i % 2 == 1 && n / 2 < perTree;
                if (lends || borrows) out += "<DistributionPolicies>";
                if (lends) {
                    out += "<LendingPolicy><LendTo><ConsumerID>/" + group + "/c" +
                           std::to_string(n + 1) + "</ConsumerID></LendTo></LendingPolicy>";
                }
                if (borrows) {
                    out += "<BorrowingPolicy><BorrowFrom><ConsumerID>/" + group + "/c" +
                           std::to_string(n - 1) + "</ConsumerID></BorrowFrom></BorrowingPolicy>";
                }
                if (lends || borrows) out += "</DistributionPolicies>";
                out += "</Consumer>";
            }
            out += "</Consumer>\n";
        }
        out += "</DistributionTree>\n";
    }
    out += "</DistributionPolicyConfiguration>\n";
    return out;
}

const zorSyslogOps quiet = {[](const char *, int, int) {}, [](int, const char *) {}, [] {}};

double secondsAt5000 = 0;

void BM_SyncPolicyForest(benchmark::State &state) {
    const int leaves = static_cast<int>(state.range(0));
    char pattern[] = "/tmp/forestbench.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/ConsumerTrees.xml";
    std::ofstream(path) << document(leaves, leaves);
    zor_setsyslogops(&quiet);
    zor_openlog_syslog("forest_bench", "LOG_ERR");
    ZorkdRecord record{};
    record.confDir = const_cast<char *>(dir.c_str());
    zkd = &record;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        xmlpolicyinit(path.c_str());
        hierarchyinit(path.c_str());
        state.ResumeTiming();
        const auto start = Clock::now();
        syncpolicyforest();
        total += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        freepolicyforest();
        state.ResumeTiming();
    }
    zkd = nullptr;
    zor_closelog();
    zor_setsyslogops(nullptr);
    std::filesystem::remove_all(dir);
    const double each = total / static_cast<double>(state.iterations());
    if (leaves == 5000) secondsAt5000 = each;
    state.counters["ms_per_setup"] = each * 1e3;
    if (secondsAt5000 > 0) state.counters["ratio_to_5000_linear_is_2"] = each / secondsAt5000;
}

BENCHMARK(BM_SyncPolicyForest)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
