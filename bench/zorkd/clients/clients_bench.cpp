// The client manager's handlers in-process on one loopback channel of the
// channel layer: a registration (and the unregistration that keeps the
// table's size) with 500 and 5,000 other clients held, and a housekeeping
// pass expiring 500 and 5,000 zombies, each beside the keep-alive (106)
// dispatched on the same channel in the same run, the cheapest request the
// daemon serves. Reproduce with:
//   build/bench/clients_bench
// (the `vs_keepalive` counter is the operation's time over one keep-alive's;
// for the pass, per expired zombie).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/records.h"
#include "zorkd/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr time_t kNow = 1800000000;

ZorkdRecord record;
channel_t *chan = nullptr;

std::string xdrInt(int v) {
    std::string s(4, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(v));
    memcpy(s.data(), &n, 4);
    return s;
}

std::string xdrString(const std::string &t) {
    return xdrInt(static_cast<int>(t.size())) + t + std::string((4 - t.size() % 4) % 4, '\0');
}

// A server-side channel of the channel layer, accepted over loopback.
channel_t *loopbackChannel() {
    zorChanParams params{};
    _chanInit_(&params);
    int listener = _chanServSocket_(0, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr *>(&ss), len);
    channel_t *out = nullptr;
    while (!out) {
        list_ *active = nullptr;
        _chanPoll_(nullptr, 0, &active, 100);
        for (auto *c = reinterpret_cast<channel_t *>(active->forw);
             c != reinterpret_cast<channel_t *>(active) && !out; c = c->forw)
            if (c->fd == listener && c->event == CHAN_EV_READY) out = _chanAccept_(c);
    }
    return out;
}

void setUp() {
    static bool done = [] {
        zkd = &record;
        record.libDir = const_cast<char *>("/nonexistent");
        zor_openlog_syslog("zorkd", "LOG_ERR");
        makeCaches();
        clientinit();
        clientHandlers();
        zor_clock_set(kNow);
        chan = loopbackChannel();
        return true;
    }();
    (void)done;
}

// Dispatches one request and drops its queued reply; the elapsed seconds.
double dispatch(int opcode, std::string body) {
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<unsigned>(body.size()), XDR_DECODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = static_cast<int>(body.size());
    auto start = Clock::now();
    switch_(chan, &xdrs, &h);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    xdr_destroy(&xdrs);
    while (chan->send->num > 0) _chanFreeBuf_(static_cast<chanbuf_t *>(listpop(chan->send)));
    return t;
}

// Clients without a channel, as a restart leaves them.
void hold(int n, int state, const char *prefix) {
    for (int i = 0; i < n; i++) {
        ClientStatusRecord rec{strdup((prefix + std::to_string(i)).c_str()),
                               state,
                               1,
                               -1,
                               static_cast<int>(kNow - 3600),
                               nullptr,
                               nullptr};
        recoverclient(&rec);
        freeClientRecord(&rec);
    }
}

void dropAll() {
    while (clientTable.ccb->num > 0)
        clientcleanup(reinterpret_cast<ClientControlBlock *>(clientTable.ccb->forw));
}

void BM_Registration(benchmark::State &state) {
    setUp();
    hold(static_cast<int>(state.range(0)), 1, "held");
    std::string reg = xdrString("bench") + xdrString("a client") + xdrInt(0) + xdrInt(0);
    double ops = 0, keepalives = 0;
    for (auto _ : state) {
        double t = dispatch(ZOR_CLIENT_REGISTER, reg) + dispatch(ZOR_CLIENT_UNREGISTER, "");
        keepalives += dispatch(ZOR_CLIENT_SYNC, "") + dispatch(ZOR_CLIENT_SYNC, "");
        ops += t;
        state.SetIterationTime(t);
    }
    state.counters["vs_keepalive"] = ops / keepalives;
    dropAll();
}
BENCHMARK(BM_Registration)->Arg(500)->Arg(5000)->UseManualTime();

void BM_ExpireZombies(benchmark::State &state) {
    setUp();
    int n = static_cast<int>(state.range(0));
    double ops = 0, keepalives = 0;
    for (auto _ : state) {
        hold(n, 2, "zombie");
        auto start = Clock::now();
        client_housekeeping();
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        for (int i = 0; i < 100; i++) keepalives += dispatch(ZOR_CLIENT_SYNC, "") / 100;
        ops += t / n;
        state.SetIterationTime(t);
    }
    state.counters["vs_keepalive"] = ops / keepalives;
    state.counters["zombies/s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExpireZombies)->Arg(500)->Arg(5000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
