// The allocation snapshot that follows every distribution pass, at 1,000 and
// 10,000 allocations of 4 hosts each: nothing changed (the file is not
// written again), one allocation changed and all changed, each beside a
// plain write + fdatasync + rename of the same bytes; the scaling from 1,000
// to 10,000; and one metadata text set among 10,000 entries, beside the same
// plain write. The files go to a new directory under ZOR_BENCH_DIR (default:
// the current directory). Reproduce with:
//   build/bench/alloc_snapshot_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/store_dir.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stores this benchmark writes, in a fresh work directory.
struct BenchDir : StoreBenchDir {
    BenchDir() : StoreBenchDir({&allocationStore, &metadataStore}) {}
};

// The allocations the hook writes: `max` of each, which a change moves.
std::vector<int> maxes;
std::vector<std::string> ids;

int writeAllocations(lexer_t *lx) {
    static const std::string hosts =
        "1 0 0 compute-node-0117.cluster.example.org G1 /T1/batch/nightly "
        "2 0 0 compute-node-0118.cluster.example.org G1 /T1/batch/nightly "
        "1 0 0 compute-node-0119.cluster.example.org G1 /T1/batch/nightly "
        "4 0 0 compute-node-0120.cluster.example.org G1 /T1/batch/nightly ";
    static const std::string counters = "4 0 0 0 0 4 0 0 0 0 4 0 0 0 0 4 0 0 0 0 ";
    for (size_t i = 0; i < ids.size(); i++) {
        AllocStatusRecord r{};
        r.id = ids[i].data();
        r.name = const_cast<char *>("nightly-report");
        r.client = const_cast<char *>("tavsc");
        r.consumer = const_cast<char *>("/batch/nightly");
        r.resourceGroup = const_cast<char *>("G1");
        r.resreq = const_cast<char *>("");
        r.max = maxes[i];
        r.hostList = const_cast<char *>(hosts.c_str());
        r.blockList = const_cast<char *>("");
        r.consumerList = const_cast<char *>("8*0*0*0*/T1/batch/nightly ");
        r.hostCounters = const_cast<char *>(counters.c_str());
        r.reclaiming = r.reclaimed = r.subDemands = const_cast<char *>("");
        if (int rc = writeAllocRecord(lx, &r)) return rc;
    }
    return 0;
}

void fill(int n) {
    ids.clear();
    maxes.assign(static_cast<size_t>(n), 8);
    for (int i = 0; i < n; i++) ids.push_back(std::to_string(i + 1));
}

std::string contents(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a status file costs the disk at least: the bytes written, synced and
// renamed over the old file.
void plainReplace(const std::string &dir, const std::string &bytes) {
    const std::string tmp = dir + "/plain.tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    fdatasync(fd);
    close(fd);
    rename(tmp.c_str(), (dir + "/plain").c_str());
}

enum Change { NONE = 0, ONE = 1, ALL = 2 };

// Per pass: the snapshot after `range(1)` changes, against the plain write.
void BM_AllocationSnapshot(benchmark::State &state) {
    BenchDir dir;
    const int n = static_cast<int>(state.range(0));
    const auto change = static_cast<Change>(state.range(1));
    fill(n);
    allocationSnapshotWritten(false);
    writeAllocationSnapshot(0, writeAllocations);
    const std::string bytes = contents(allocationStore.statusPath);
    double ours = 0, plain = 0;
    int round = 0;
    for (auto _ : state) {
        round++;
        if (change == ONE) maxes[static_cast<size_t>(round) % maxes.size()] = 8 + round % 2 + 1;
        if (change == ALL)
            for (int &m : maxes) m = 8 + round % 2;
        auto t0 = Clock::now();
        writeAllocationSnapshot(0, writeAllocations);
        auto t1 = Clock::now();
        plainReplace(dir.root, bytes);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ms/pass"] = 1000 * ours / static_cast<double>(state.iterations());
    state.counters["plain ms"] = 1000 * plain / static_cast<double>(state.iterations());
    state.counters["ratio to plain"] = ours / plain;
}
BENCHMARK(BM_AllocationSnapshot)
    ->ArgNames({"allocs", "changed"})
    ->ArgsProduct({{1000, 10000}, {NONE, ONE, ALL}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// How an unchanged pass grows from 1,000 to 10,000 allocations (10 would be
// linear).
void BM_SnapshotScaling(benchmark::State &state) {
    BenchDir dir;
    double small = 0, large = 0;
    for (auto _ : state) {
        for (int n : {1000, 10000}) {
            fill(n);
            allocationSnapshotWritten(false);
            writeAllocationSnapshot(0, writeAllocations);
            auto t0 = Clock::now();
            for (int i = 0; i < 5; i++) writeAllocationSnapshot(0, writeAllocations);
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            (n == 1000 ? small : large) += t;
        }
    }
    state.counters["10000/1000"] = large / small;
}
BENCHMARK(BM_SnapshotScaling)->Iterations(3)->Unit(benchmark::kMillisecond);

// One metadata text set among 10,000 entries: the whole file is rewritten.
void BM_MetadataSet(benchmark::State &state) {
    BenchDir dir;
    for (int i = 0; i < 10000; i++)
        setMetadata("tavsc", std::to_string(i).c_str(),
                    "{\"service\":\"web\",\"instance\":3,\"state\":\"running\"}");
    write_metadata();
    const std::string bytes = contents(metadataStore.statusPath);
    double ours = 0, plain = 0;
    int round = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        setMetadata("tavsc", "42", std::to_string(++round).c_str());
        write_metadata();
        auto t1 = Clock::now();
        plainReplace(dir.root, bytes);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ratio to plain"] = ours / plain;
    hashfree(metadataTab, nullptr);
    metadataTab = nullptr;
}
BENCHMARK(BM_MetadataSet)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
