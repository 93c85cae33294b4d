// Keep-alive round trips (106 answered by 107) against the kernel daemon and,
// with the same clients, against a one-thread echo server on the channel
// layer alone, so the figure shows what the daemon's frame (intake,
// dispatcher, main loop) costs over the transport. Clients run in a forked
// process, each connection with one request outstanding; the daemon is the
// real program of the build. Reproduce with:
//   build/bench/keepalive_bench
// (one row per client count: requests per second and p50/p99 round-trip
// latency of both servers, and the daemon's share of the echo's rate).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/rtt_driver.h"
#include "shared/channel/channel.h"
#include "tests/support/e2e_cluster.h"

namespace {

using namespace rtt;

// Every request of a run is the same keep-alive.
std::string keepAlive(int) {
    return headerOnly(106);
}

// The channel layer's own server: every message is answered by a header 107.
[[noreturn]] void echoServer(int port) {
    zorChanParams params{};
    _chanInit_(&params);
    int listener = _chanServSocket_(port, port);
    for (;;) {
        list_ *active = nullptr;
        if (_chanPoll_(nullptr, 0, &active, 1000) <= 0) continue;
        for (auto *c = reinterpret_cast<channel_t *>(active->forw);
             c != reinterpret_cast<channel_t *>(active); c = c->forw) {
            if (c->event == CHAN_EV_ERROR) {
                c->state = CHAN_DORMANT;
            } else if (c->event == CHAN_EV_READY) {
                if (c->fd == listener) {
                    _chanAccept_(c);
                } else {
                    chanEnqueHeader(c, 107, 0);
                    _chanFreeBuf_(chanDequeue_(c));
                }
            }
        }
    }
}

void BM_KeepAlive(benchmark::State &state) {
    int clients = static_cast<int>(state.range(0));
    Figures daemon, echo;
    for (auto _ : state) {
        {
            // The daemon of the end-to-end tests: stand-in ldm, sample trees.
            E2eCluster cluster;
            cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
            cluster.setConf("TAV_MAX_CONN", "4096");
            if (cluster.startZorkd() == nullptr) {
                state.SkipWithError("zorkd did not start");
                return;
            }
            daemon = figuresOf(drive(cluster.kdPort(), clients, keepAlive));
        }

        int port = E2eCluster::freePort();
        pid_t server = fork();
        if (server == 0) echoServer(port);
        waitListening(port);
        echo = figuresOf(drive(port, clients, keepAlive));
        stop(server);
    }
    state.counters["zorkd_rps"] = daemon.rps;
    state.counters["echo_rps"] = echo.rps;
    state.counters["ratio"] = echo.rps > 0 ? daemon.rps / echo.rps : 0;
    state.counters["zorkd_p50_us"] = daemon.p50;
    state.counters["zorkd_p99_us"] = daemon.p99;
    state.counters["echo_p50_us"] = echo.p50;
    state.counters["echo_p99_us"] = echo.p99;
}
BENCHMARK(BM_KeepAlive)->Arg(1)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
