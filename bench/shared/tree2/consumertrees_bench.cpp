// Loading ConsumerTrees.xml: the policy trees and the hierarchy of a document
// with 100, 5,000 and 50,000 leaf consumers under one root (the widest level
// the reader can meet) and of a 4-level tree of 10 children per node. Each
// figure gives the milliseconds of one load (both readers), the memory the
// loaded trees hold and the cost per leaf; the scaling benchmark loads 5,000
// and 50,000 leaves in the same run and prints the ratio of their per-leaf
// costs, about 1 when loading grows linearly.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "shared/tree2/consumertrees_xml.h"

namespace {

// Documents written once per process into a scratch directory.
class Documents {
  public:
    Documents() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ctbench.XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~Documents() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A document of `depth` levels with `width` children per node.
    const std::string &path(int width, int depth) {
        const std::string key = std::to_string(width) + "x" + std::to_string(depth);
        auto it = paths_.find(key);
        if (it != paths_.end()) return it->second;
        std::string consumers;
        int serial = 0;
        std::function<void(int)> level = [&](int d) {
            for (int i = 0; i < width; i++) {
                consumers += "<Consumer ConsumerName=\"c" + std::to_string(serial++) + "\">";
                if (d + 1 < depth) {
                    level(d + 1);
                } else {
                    consumers +=
                        "<DistributionPolicies><SharingPolicy><Shares>1</Shares></SharingPolicy>"
                        "</DistributionPolicies>";
                }
                consumers += "</Consumer>";
            }
        };
        level(0);
        const std::string file = dir_ + "/" + key + ".xml";
        std::ofstream(file) << "<DistributionPolicyConfiguration><Version>1.2</Version>"
                            << "<ConsumerHierarchy>" << consumers << "</ConsumerHierarchy>"
                            << "<DistributionTree DistributionTreeName=\"T\">"
                            << "<ResourceGroupName>G</ResourceGroupName>" << consumers
                            << "</DistributionTree></DistributionPolicyConfiguration>";
        return paths_[key] = file;
    }

  private:
    std::string dir_;
    std::map<std::string, std::string> paths_;
};

Documents &documents() {
    static Documents d;
    return d;
}

struct Load {
    double ms;
    double mib;  // held by the loaded trees
};

Load loadOnce(const std::string &path) {
    const size_t before = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    ConsumerTree *trees = xml_makepolicytrees(path.c_str(), nullptr, 0);
    ConsumerTree *hierarchy = xml_makehierarchytree(path.c_str(), nullptr);
    const auto end = std::chrono::steady_clock::now();
    const size_t after = mallinfo2().uordblks;
    if (!trees || !hierarchy) abort();
    subtreefreeall(trees->root);
    treerecfree(trees);
    subtreefreeprops(hierarchy->root);
    treerecfree(hierarchy);
    return {std::chrono::duration<double, std::milli>(end - start).count(),
            static_cast<double>(after - before) / (1024.0 * 1024.0)};
}

void report(benchmark::State &state, double ms, double mib, int leaves) {
    state.counters["ms"] = ms;
    state.counters["MiB"] = mib;
    state.counters["us/leaf"] = 1000.0 * ms / leaves;
}

void BM_LoadFlat(benchmark::State &state) {
    const int leaves = static_cast<int>(state.range(0));
    const std::string &path = documents().path(leaves, 1);
    Load last{};
    for (auto _ : state) last = loadOnce(path);
    report(state, last.ms, last.mib, leaves);
}
BENCHMARK(BM_LoadFlat)->Arg(100)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_LoadFourLevels(benchmark::State &state) {
    const std::string &path = documents().path(10, 4);
    Load last{};
    for (auto _ : state) last = loadOnce(path);
    report(state, last.ms, last.mib, 10000);
}
BENCHMARK(BM_LoadFourLevels)->Unit(benchmark::kMillisecond);

void BM_Scaling(benchmark::State &state) {
    const std::string &small = documents().path(5000, 1);
    const std::string &large = documents().path(50000, 1);
    double ratio = 0;
    for (auto _ : state) {
        const double perLeafSmall = loadOnce(small).ms / 5000;
        const double perLeafLarge = loadOnce(large).ms / 50000;
        ratio = perLeafLarge / perLeafSmall;
    }
    state.counters["per-leaf 50000/5000"] = ratio;
}
BENCHMARK(BM_Scaling)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
