// The comparison after a failover: one allocation over 1,000 and 5,000 hosts
// plus 10,000 containers, all of which changed state, compared with the
// backups and delivered, against a scripted kernel that answers the host
// query. Prints the milliseconds of each size and the 5,000/1,000 ratio
// (near 5 when the comparison is linear).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kMaster[] = "127.0.0.2";
constexpr int kContainers = 10000;

std::map<int, double> millis;  // by host count

// The kernel's lists: one allocation over `hosts` hosts, whose first half
// lost a slot and whose second half is new, and the containers finished.
struct Lists {
    std::vector<std::string> names;
    std::vector<zor_host_t> hosts;
    std::vector<zor_hostattr_t> attrs;
    zor_allocreq_t req{};
    zor_allocation_t alloc{};
    std::vector<std::string> ids;
    std::vector<zor_container_t> containers;
    zor_allocation_info_reply_t allocList{};
    zor_container_info_reply_t containerList{};

    Lists(int n, bool kernelSide) {
        names.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            // The backup holds the first half with 2 slots; the kernel holds
            // the first half with 1 slot and the second half with 1.
            if (!kernelSide && i >= n / 2) break;
            names.push_back("host" + std::to_string(i) + ".example.org");
            hosts.push_back({names.back().data(), kernelSide ? 1 : 2});
        }
        attrs.assign(hosts.size(), zor_hostattr_t{0, nullptr});
        static char consumer[] = "/apps";
        static char id[] = "a1";
        req.consumer = consumer;
        alloc = {id,           &req,         static_cast<int>(hosts.size()),
                 hosts.data(), attrs.data(), 0,
                 nullptr,      nullptr,      nullptr};
        allocList = {1, &alloc};
        ids.reserve(kContainers);
        containers.resize(kContainers);
        for (int i = 0; i < kContainers; i++) {
            ids.push_back(cat("c", i));
            containers[static_cast<size_t>(i)].id = ids.back().data();
            containers[static_cast<size_t>(i)].allocId = id;
            containers[static_cast<size_t>(i)].state = kernelSide ? 4 : 2;
        }
        containerList = {kContainers, containers.data()};
    }
};

std::string hostInfoReply(int n) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    std::vector<zor_hostinfo_t> hosts;
    for (int i = 0; i < n; i++)
        hosts.push_back({names.emplace_back("host" + std::to_string(i)).data(), 1, nullptr});
    zor_hostinfo_reply_t reply{0, nullptr, n, hosts.data()};
    std::string body(static_cast<size_t>(n) * 40 + 64, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    bool ok = xdr_zor_hostinfo_reply(&xdrs, &reply, &header);
    body.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return kernelMessage(ZOR_HOST_INFO_REPLY, body);
}

void BM_RecoverEvents(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    ScriptedKernel kernel({kMaster});
    kernel.on(ZOR_HOST_INFO, KernelAnswer{KernelAnswer::Send, hostInfoReply(n)});
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup(kMaster);
    conf->port = kernel.port();
    conf->connTimeout = 5;
    conf->readTimeout = 30;
    zorConn *conn = kernel.ok() ? zor_open2(conf) : nullptr;
    if (!conn) {
        state.SkipWithError("no connection to the scripted kernel");
        return;
    }
    // Registered with callbacks that do nothing, and no event thread: the
    // benchmark calls the comparison itself.
    conn->registration = static_cast<zor_registerreq_t *>(calloc(1, sizeof(zor_registerreq_t)));
    conn->registration->name = strdup("client1");
    conn->registration->callbacks = static_cast<zorCallbacks *>(calloc(1, sizeof(zorCallbacks)));
    Lists backup(n, false);
    Lists current(n, true);
    double total = 0;
    long runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        initRecoverData(conn, &backup.allocList, &backup.containerList);
        state.ResumeTiming();
        auto start = Clock::now();
        if (recoverEvents(conn, &current.allocList, &current.containerList) != 0) {
            state.SkipWithError("recoverEvents failed");
            break;
        }
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        runs++;
    }
    zor_close(conn);
    if (runs > 0) {
        millis[n] = total / static_cast<double>(runs);
        state.counters["ms"] = millis[n];
    }
}
BENCHMARK(BM_RecoverEvents)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (millis.count(1000) && millis.count(5000) && millis[1000] > 0)
        printf("recoverEvents: %.2f ms at 1,000 hosts, %.2f ms at 5,000 hosts: 5000/1000 %.2f\n",
               millis[1000], millis[5000], millis[5000] / millis[1000]);
    return 0;
}
