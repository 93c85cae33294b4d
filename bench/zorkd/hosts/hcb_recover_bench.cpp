// Recovery of the host status and event files at 2,000 and 20,000 hosts: a
// status record per host and five events per host, a quarter of both for
// hosts the ldm no longer reports (their lookup is the one that used to walk
// the whole table). Each figure is printed beside reading the same two files
// alone, and at 20,000 the time per record beside that at 2,000 (goal: about
// 1, nothing quadratic). Goals are printed as counters, never asserted.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/misc/zor_log.h"
#include "tests/support/host_ldm_script.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/store/events.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Loopback addresses as host names: they resolve without a name server.
std::string name(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Hosts i with i % 4 == 3 are gone from the ldm.
std::string savedName(int i) {
    return i % 4 == 3 ? "gone" + std::to_string(i) : name(i);
}

void writeFiles(const std::string &dir, int hosts) {
    std::ofstream status(dir + "/status");
    status << "#2 1700000000\n";
    for (int i = 0; i < hosts; i++)
        status << '"' << savedName(i) << "\" 512 \"closed for maintenance " << i << "\" " << i % 20
               << "\n";
    std::ofstream events(dir + "/event");
    events << "#2 1700000000 " << std::string(50, ' ') << "\n";
    for (int i = 0; i < hosts * 5; i++) {
        const std::string host = savedName(i % hosts);
        switch (i % 3) {
            case 0:
                events << "14 2 1700000001 \"" << host << "\" " << (i / 3) % 2 << " \"m\"\n";
                break;
            case 1:
                events << "15 2 1700000001 \"" << host << "\" " << (i / 3) % 2 << " \"\"\n";
                break;
            default:
                events << "16 2 1700000001 \"" << host << "\" \"\" " << i % 20 << "\n";
        }
    }
}

// The two files read through the same readers, nothing applied.
double readAlone() {
    auto t = Clock::now();
    HostStatusRecord rec{};
    StatusReader reader{"bench",
                        "host",
                        nullptr,
                        "%s %s",
                        nullptr,
                        [&](lexer_t *lx) { return readHostRecord(lx, &rec); },
                        [&](lexer_t *) {
                            freeHostRecord(&rec);
                            return 0;
                        },
                        [&] { freeHostRecord(&rec); }};
    readStatusFile(hostStore.statusPath, reader);
    time_t created = 1700000000;
    EventReplay replay{"bench", "%s %s", "%s %s", "%s", "%s", [](EventRecord *) { return 0; }};
    replayEventFile(hostStore, &created, replay);
    return ms(t);
}

void BM_HcbRecover(benchmark::State &state) {
    const int hosts = static_cast<int>(state.range(0));
    static double perRecordAt2000 = 0;
    zor_openlog_syslog("hcb_recover_bench", "LOG_CRIT");
    zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
    zkd->resourceUpdateInterval = 60;
    zkd->chanAuthState = 1;
    std::string root = (std::filesystem::temp_directory_path() / "hcbbench.XXXXXX").string();
    root = mkdtemp(root.data());
    std::filesystem::create_directories(root + "/zorkd");
    zorkdDir.path = strdup((root + "/zorkd").c_str());
    objdirinit(hostStore);
    writeFiles(hostStore.dir, hosts);

    HostLdmScript ldm;
    for (int i = 0; i < hosts; i++) {
        if (i % 4 == 3) continue;
        ScriptedHost &h = ldm.hosts.emplace_back();
        h.name = name(i);
        h.addr = h.name;
    }
    rxmProbeWaitMs = 0;
    qmtinit();

    double recover = 0, alone = 0;
    int runs = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        hcb_recover();
        recover += ms(t);
        alone += readAlone();
        runs++;
    }
    freeHostTable();
    objdirfree(hostStore);
    free(zorkdDir.path);
    zorkdDir.path = nullptr;
    free(zkd->masterName);
    free(zkd->clusterName);
    free(zkd);
    zkd = nullptr;
    std::filesystem::remove_all(root);

    const double perRecord = recover / runs / (hosts * 6);
    if (hosts == 2000) perRecordAt2000 = perRecord;
    state.counters["recover_ms"] = recover / runs;
    state.counters["read_alone_ms"] = alone / runs;
    state.counters["recover_over_read"] = alone > 0 ? recover / alone : 0;
    if (perRecordAt2000 > 0) state.counters["per_record_vs_2000"] = perRecord / perRecordAt2000;
}

BENCHMARK(BM_HcbRecover)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
