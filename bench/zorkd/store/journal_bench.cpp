// What one loop turn's commit costs: one allocation changed with none and
// with 10,000 allocations held (records of 4 hosts each), and one client
// registering among 10 and among 5,000 clients. Each row prints the turn's
// write (render, append, fdatasync) beside the whole-file rewrite the same
// change cost before the journal, and the ratio between the two sizes (goal:
// under 1.5, the cost grows with what changed, not with what is held). The
// files go to a new directory under ZOR_BENCH_DIR (default: the current
// directory). Each figure is the least of three medians, the sizes taken in
// turn, as a turn's sync time varies with the machine's load. Reproduce with:
//   build-rel/bench/journal_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/store_dir.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, int> allocs;  // id -> max, which a change moves
std::vector<std::string> clients;

int writeAlloc(lexer_t *lx, const std::string &id, int max) {
    static const std::string hosts =
        "1 0 0 compute-node-0117.cluster.example.org G1 /T1/batch/nightly "
        "2 0 0 compute-node-0118.cluster.example.org G1 /T1/batch/nightly "
        "1 0 0 compute-node-0119.cluster.example.org G1 /T1/batch/nightly "
        "4 0 0 compute-node-0120.cluster.example.org G1 /T1/batch/nightly ";
    static const std::string counters = "4 0 0 0 0 4 0 0 0 0 4 0 0 0 0 4 0 0 0 0 ";
    AllocStatusRecord r{};
    r.id = const_cast<char *>(id.c_str());
    r.name = const_cast<char *>("nightly-report");
    r.client = const_cast<char *>("tavsc");
    r.consumer = const_cast<char *>("/batch/nightly");
    r.resourceGroup = const_cast<char *>("G1");
    r.resreq = const_cast<char *>("");
    r.max = max;
    r.hostList = const_cast<char *>(hosts.c_str());
    r.blockList = const_cast<char *>("");
    r.consumerList = const_cast<char *>("8*0*0*0*/T1/batch/nightly ");
    r.hostCounters = const_cast<char *>(counters.c_str());
    r.reclaiming = r.reclaimed = r.subDemands = const_cast<char *>("");
    return writeAllocRecord(lx, &r);
}

int writeClient(lexer_t *lx, const std::string &name) {
    ClientStatusRecord r{const_cast<char *>(name.c_str()),
                         1,
                         0,
                         10,
                         0,
                         const_cast<char *>("service instance of the web tier"),
                         const_cast<char *>("svcuser")};
    return writeClientRecord(lx, &r);
}

// The stand-ins' writers, as zorkd/main hands the real ones to the store.
StatusRecords records() {
    StatusRecords r;
    r.writeOneAllocation = [](lexer_t *lx, const char *id) {
        auto it = allocs.find(id);
        return it == allocs.end() ? -1 : writeAlloc(lx, it->first, it->second);
    };
    r.eachAllocationId = [](void (*fn)(const char *)) {
        for (const auto &[id, max] : allocs) fn(id.c_str());
    };
    r.writeAllocations = [](lexer_t *lx) {
        for (const auto &[id, max] : allocs)
            if (int rc = writeAlloc(lx, id, max)) return rc;
        return 0;
    };
    r.writeOneClient = [](lexer_t *lx, const char *name) {
        return std::find(clients.begin(), clients.end(), name) == clients.end()
                   ? -1
                   : writeClient(lx, name);
    };
    r.eachClientName = [](void (*fn)(const char *)) {
        for (const std::string &c : clients) fn(c.c_str());
    };
    return r;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

constexpr int kRounds = 200;

struct Row {
    double turn;   // ms per turn with the journal: the median turn
    double whole;  // ms for the whole-file rewrite of the same change: the median
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One allocation changed per turn, with `held` others held.
Row allocationRow(int held) {
    StoreBenchDir dir({&allocationStore, &clientStore, &metadataStore, &consumerStore});
    allocs.clear();
    for (int i = 0; i < held; i++) allocs[std::to_string(100000 + i)] = 8;
    journalOpen();
    journalMarkAllAllocations();
    journalCompact(records());
    // The turns and the rewrites each on their own, after what the set-up
    // wrote has reached the disk: a rewrite's dirty pages would slow the
    // next turn's sync.
    sync();
    std::vector<double> turn, whole;
    for (int r = 0; r < kRounds; r++) {
        allocs["1"] = 1 + r % 4;
        auto t0 = Clock::now();
        journalMarkAllocation("1");
        journalCommit(records());
        turn.push_back(ms(Clock::now() - t0));
    }
    for (int r = 0; r < kRounds / 10; r++) {
        allocs["1"] = 1 + r % 4;
        auto t0 = Clock::now();
        allocationSnapshotWritten(false);
        writeAllocationSnapshot(0, records().writeAllocations);
        whole.push_back(ms(Clock::now() - t0));
    }
    journalForget();
    return {median(turn), median(whole)};
}

// One client registering per turn among `present` others.
Row clientRow(int present) {
    StoreBenchDir dir({&allocationStore, &clientStore, &metadataStore, &consumerStore});
    allocs.clear();
    clients.clear();
    for (int i = 0; i < present; i++) clients.push_back("client-" + std::to_string(i));
    journalOpen();
    journalCompact(records());
    sync();
    std::vector<double> turn, whole;
    for (int r = 0; r < kRounds; r++) {
        clients.push_back("newcomer-" + std::to_string(r));
        auto t0 = Clock::now();
        journalMarkClient(clients.back().c_str());
        journalCommit(records());
        turn.push_back(ms(Clock::now() - t0));
    }
    for (int r = 0; r < kRounds / 10; r++) {
        clients.push_back("late-" + std::to_string(r));
        auto t0 = Clock::now();
        writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr, [](lexer_t *lx) {
            for (const std::string &c : clients)
                if (int rc = writeClient(lx, c)) return rc;
            return 0;
        });
        whole.push_back(ms(Clock::now() - t0));
    }
    journalForget();
    return {median(turn), median(whole)};
}

}  // namespace

int main() {
    zor_clock_set(1800000000);  // no age-bound compaction inside a row
    // Each size three times, alternating, so that a change in the machine's
    // load falls on both; the least median of each is kept.
    Row a0{1e9, 1e9}, a1{1e9, 1e9}, c0{1e9, 1e9}, c1{1e9, 1e9};
    auto least = [](Row *into, Row r) {
        into->turn = std::min(into->turn, r.turn);
        into->whole = std::min(into->whole, r.whole);
    };
    for (int rep = 0; rep < 3; rep++) {
        least(&a0, allocationRow(0));
        least(&a1, allocationRow(10000));
        least(&c0, clientRow(10));
        least(&c1, clientRow(5000));
    }
    std::printf("one allocation changed, median turn of %d, least of 3 runs:\n", kRounds);
    std::printf("  %6d held: journal %.3f ms   whole-file rewrite %.3f ms\n", 0, a0.turn, a0.whole);
    std::printf("  %6d held: journal %.3f ms   whole-file rewrite %.3f ms\n", 10000, a1.turn,
                a1.whole);
    std::printf("  ratio 10000/0: journal %.2f (goal < 1.5)   whole-file %.2f\n", a1.turn / a0.turn,
                a1.whole / a0.whole);
    std::printf("one client registering, median turn of %d, least of 3 runs:\n", kRounds);
    std::printf("  %6d clients: journal %.3f ms   whole-file rewrite %.3f ms\n", 10, c0.turn,
                c0.whole);
    std::printf("  %6d clients: journal %.3f ms   whole-file rewrite %.3f ms\n", 5000, c1.turn,
                c1.whole);
    std::printf("  ratio 5000/10: journal %.2f (goal < 1.5)   whole-file %.2f\n", c1.turn / c0.turn,
                c1.whole / c0.whole);
    return 0;
}
