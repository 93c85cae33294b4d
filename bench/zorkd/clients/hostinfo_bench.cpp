// The host information query on 1,000, 5,000 and 20,000 hosts, through the
// daemon's dispatcher and channel layer to a client socket over loopback, in
// one thread. Three requests: no requirement, a select with an order, and
// every host named. Each row prints, from the same run:
//  - replies per second and bytes per reply;
//  - keep-alives per second on the same connection (the frame's floor);
//  - replies per second of a plain loopback transfer of the same bytes
//    (the transport's ceiling), and the query's cost over it;
//  - microseconds per host, and its ratio to the 1,000-host row of the same
//    request (naming every host must stay near 1, never grow with the count).
// Reproduce with: build/bench/hostinfo_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/resreq_fixture.h"
#include "zorkd/clients/info_queries.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"

namespace {

using Clock = std::chrono::steady_clock;
ZorkdRecord record;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A server channel of the channel layer and the client socket connected to it.
struct Connection {
    channel_t *chan = nullptr;
    int client = -1;
    Connection() {
        zorChanParams params{};
        _chanInit_(&params);
        int listener = _chanServSocket_(0, 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage addr = loopback(boundPort(listener));
        connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in));
        for (int pass = 0; pass < 100 && !chan; pass++) {
            list_ *active = nullptr;
            _chanPoll_(nullptr, 0, &active, 100);
            for (auto *c = reinterpret_cast<channel_t *>(active->forw);
                 c != reinterpret_cast<channel_t *>(active) && !chan; c = c->forw)
                if (c->fd == listener && c->event == CHAN_EV_READY) chan = _chanAccept_(c);
        }
    }
    ~Connection() { close(client); }

    // Dispatches one request and reads its whole reply on the client side;
    // the reply's size.
    size_t roundTrip(int opcode, const std::string &body) {
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = opcode;
        h.length = static_cast<int>(body.size());
        std::string copy = body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
        switch_(chan, &xdrs, &h);
        xdr_destroy(&xdrs);
        _chanFlush_();
        return drain([] {
            list_ *active = nullptr;
            _chanPoll_(nullptr, 0, &active, 0);
        });
    }
    // Reads one message from the client socket, running `serve` while it waits.
    template <class F>
    size_t drain(F serve) {
        static std::vector<char> buf(1 << 20);
        size_t got = 0, want = ZOR_MSGHDR_SIZE;
        char head[ZOR_MSGHDR_SIZE];
        while (got < want) {
            ssize_t n = recv(client, buf.data(), std::min(buf.size(), want - got), MSG_DONTWAIT);
            if (n > 0) {
                if (got < ZOR_MSGHDR_SIZE)
                    memcpy(head + got, buf.data(),
                           std::min(static_cast<size_t>(n), ZOR_MSGHDR_SIZE - got));
                got += static_cast<size_t>(n);
                if (got >= ZOR_MSGHDR_SIZE && want == ZOR_MSGHDR_SIZE) {
                    XDR x;
                    xdrmem_create(&x, head, ZOR_MSGHDR_SIZE, XDR_DECODE);
                    zor_msghdr hdr;
                    xdr_header(&x, &hdr);
                    xdr_destroy(&x);
                    want += static_cast<size_t>(hdr.length);
                }
            } else {
                serve();
            }
        }
        return got;
    }
};

// A plain TCP pair over loopback, for the transfer of the same bytes.
struct RawPair {
    int a = -1, b = -1;
    RawPair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = loopback(0);
        bind(l, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        listen(l, 1);
        b = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage to = loopback(boundPort(l));
        connect(b, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in));
        a = accept(l, nullptr, nullptr);
        close(l);
    }
    ~RawPair() {
        close(a);
        close(b);
    }
    void transfer(const std::vector<char> &bytes) {
        static std::vector<char> buf(1 << 20);
        size_t sent = 0, got = 0;
        while (got < bytes.size()) {
            if (sent < bytes.size()) {
                ssize_t n = send(a, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
                if (n > 0) sent += static_cast<size_t>(n);
            }
            ssize_t n = recv(b, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) got += static_cast<size_t>(n);
        }
    }
};

std::map<int, double> perHostAt1000;  // by request kind

void BM_HostInfo(benchmark::State &state) {
    int hosts = static_cast<int>(state.range(0));
    int kind = static_cast<int>(state.range(1));
    ResReqFixture f(hosts - 4);
    zkd = &record;
    infoQueryHandlers();
    Connection conn;
    std::string body;
    auto request = [](const std::string &resreq, int count) {
        return xdrString(resreq) + xdrInt(count);
    };
    if (kind == 0) body = request("", 0);
    if (kind == 1) body = request("select(maxmem > 1000) order(r1m)", 0);
    if (kind == 2) {
        body = request("", static_cast<int>(f.size()));
        for (size_t i = 0; i < f.size(); i++) body += xdrString(f.at(i)->hostName);
    }
    double tQuery = 0, tSync = 0, tRaw = 0;
    size_t bytes = 0;
    RawPair raw;
    for (auto _ : state) {
        auto start = Clock::now();
        bytes = conn.roundTrip(ZOR_HOST_INFO, body);
        tQuery += seconds(start);
        start = Clock::now();
        conn.roundTrip(ZOR_CLIENT_SYNC, "");
        tSync += seconds(start);
        std::vector<char> same(bytes);
        start = Clock::now();
        raw.transfer(same);
        tRaw += seconds(start);
    }
    double n = static_cast<double>(state.iterations());
    double perHost = tQuery / n / hosts * 1e6;
    if (hosts == 1000) perHostAt1000[kind] = perHost;
    state.counters["replies_per_s"] = n / tQuery;
    state.counters["bytes_per_reply"] = static_cast<double>(bytes);
    state.counters["keepalives_per_s"] = n / tSync;
    state.counters["raw_transfers_per_s"] = n / tRaw;
    state.counters["query_over_transfer"] = tQuery / tRaw;
    state.counters["us_per_host"] = perHost;
    if (perHostAt1000.count(kind))
        state.counters["per_host_vs_1000"] = perHost / perHostAt1000[kind];
}

void args(benchmark::internal::Benchmark *b) {
    for (int kind : {0, 1, 2})
        for (int hosts : {1000, 5000, 20000}) b->Args({hosts, kind});
    b->ArgNames({"hosts", "request"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_HostInfo)->Apply(args);
BENCHMARK_MAIN();
