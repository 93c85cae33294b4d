// Status files and event lines of the kernel daemon against the disk's own
// limit: a plain loop that writes the same bytes and syncs them with
// fdatasync (once per status file, once per event line). Each row prints our
// records per second, the plain loop's, and their ratio. The files go to a
// new directory under ZOR_BENCH_DIR (default: the current directory, so a
// real disk rather than a memory file system). Reproduce with:
//   build/bench/store_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/store_dir.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/events.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"

namespace {

using Clock = std::chrono::steady_clock;

char *T(const char *text) {
    return const_cast<char *>(text);
}

// The stores this benchmark writes, in a fresh work directory.
struct BenchDir : StoreBenchDir {
    BenchDir() : StoreBenchDir({&containerStore}) {}
};

// A container as the daemon keeps one: a few paths, a command, an
// environment and a pending signal.
ContainerStatusRecord container(const std::string &id) {
    static StatusPendingSignal signal{15, 15, 0};
    static char *env[] = {T("PATH=/usr/local/bin:/usr/bin:/bin"), T("HOME=/home/svc"),
                          T("TAV_SERVICE=web"), T("LANG=C.UTF-8")};
    ContainerStatusRecord r{};
    r.id = T(id.c_str());
    r.state = 3;
    r.name = T("web-frontend-instance");
    r.allocId = T("1042");
    r.host = T("compute-node-117.cluster.example.org");
    r.client = T("tavsc");
    r.command = T("/opt/services/web/bin/start --port 8080 --workers 4");
    r.jobcontroller = T("");
    r.execUser = T("svcuser");
    r.execCwd = T("/var/run/services/web");
    r.execHome = T("/home/svcuser");
    r.startTime = 1700000000;
    r.pid = 31337;
    r.pgid = 31337;
    r.numPendingSignals = 1;
    r.pendingSignals = &signal;
    r.umask = 022;
    r.numEnv = 4;
    r.env = env;
    return r;
}

int plainWriteSync(const std::string &path, const std::vector<std::string> &chunks) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const std::string &c : chunks) {
        if (write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) abort();
        if (chunks.size() > 1) fdatasync(fd);
    }
    if (chunks.size() == 1) fdatasync(fd);
    return close(fd);
}

void report(benchmark::State &state, double records, double ours, double plain) {
    state.counters["records/s"] = records / ours;
    state.counters["plain records/s"] = records / plain;
    state.counters["ratio"] = plain / ours;
}

// A status file of 10,000 containers written whole, against writing and
// syncing its bytes once.
void BM_StatusFile(benchmark::State &state) {
    BenchDir dir;
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) ids.push_back(std::to_string(i));
    auto records = [&](lexer_t *lx) {
        for (const std::string &id : ids) {
            ContainerStatusRecord r = container(id);
            if (int rc = writeContainerRecord(lx, &r)) return rc;
        }
        return 0;
    };
    writeSnapshot(containerStore, containerStore.statusPath, "1", nullptr, records);
    std::ifstream in(containerStore.statusPath, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::vector<std::string> whole = {bytes.str()};
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        writeSnapshot(containerStore, containerStore.statusPath, "1", nullptr, records);
        auto t1 = Clock::now();
        plainWriteSync(dir.root + "/plain", whole);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    report(state, static_cast<double>(n) * static_cast<double>(state.iterations()), ours, plain);
}
BENCHMARK(BM_StatusFile)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Event lines appended one by one (a container's run event), with and
// without fsync, against writing and syncing each line's bytes.
void BM_EventLines(benchmark::State &state) {
    BenchDir dir;
    const int lines = 200;
    const int sync = static_cast<int>(state.range(0));
    EventRecord ev{};
    ev.type = EVENT_LOG_CONTAINER_RUN;
    ev.version = 2;
    ev.time = 1700000000;
    ev.run = {T("1042"), T("/var/run/services/web"), T("/home/svcuser"), 500, 500, 31337, 31337};
    std::string path = containerStore.eventPath;
    lexer_t *lx = nullptr;
    createEventFile(path.c_str(), &lx, nullptr);
    writeEventRecord(lx, &ev, 0);
    lexer_close(lx);
    std::ifstream in(path, std::ios::binary);
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    const std::vector<std::string> perLine(lines, line + "\n");
    double ours = 0, plain = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        auto t0 = Clock::now();
        createEventFile(path.c_str(), &lx, nullptr);
        for (int i = 0; i < lines; i++) writeEventRecord(lx, &ev, sync);
        lexer_close(lx);
        auto t1 = Clock::now();
        plainWriteSync(dir.root + "/plain", perLine);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    report(state, static_cast<double>(lines) * static_cast<double>(state.iterations()), ours,
           plain);
}
BENCHMARK(BM_EventLines)->ArgName("fsync")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
