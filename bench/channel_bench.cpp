// Requests per second and round-trip latency of a one-thread echo server on
// the channel layer, with 1, 50 and 500 concurrent loopback clients sending
// small requests (a 28-byte header and a 64-byte body), over plain TCP
// (BM_ChannelEcho) and over TLS without certificates (BM_ChannelEchoTls). The
// clients run in a forked process, so the benchmark's thread is the server
// alone: one iteration is one poll pass with the echoes it queues. TLS
// handshakes finish before the measured passes begin.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/channel.h"
#include "shared/channel_tls.h"

namespace {

constexpr int kBodySize = 64;
constexpr int kRequestSize = ZOR_MSGHDR_SIZE + kBodySize;
constexpr int kMaxClientThreads = 4;

const char *programPath = "channel_bench";

std::string request() {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = 106;
    h.length = kBodySize;
    std::string m(kRequestSize, 'x');
    XDR xdrs;
    xdrmem_create(&xdrs, m.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    return m;
}

int acceptAll(zor_msghdr *) {
    return 1;
}

struct ClientResult {
    long requests;
    double p50us;
    double p99us;
};

using Clock = std::chrono::steady_clock;

// A client connection: its socket and, over TLS, its SSL connection.
struct ClientConn {
    int fd;
    SSL *ssl;
};

bool sendRequest(const ClientConn &c, const std::string &req) {
    int n = c.ssl ? _sslWriteAll_(c.ssl, req.data(), kRequestSize)
                  : static_cast<int>(write(c.fd, req.data(), req.size()));
    return n == kRequestSize;
}

// One client thread of the forked process: closed loop over its connections
// (a request, its whole echo, the next request) until `stopFd` reaches end of
// file. Round-trip times go to `samples` in microseconds.
void clientLoop(std::vector<ClientConn> conns, int stopFd, std::vector<double> *samples) {
    const std::string req = request();
    std::vector<int> fds;
    for (const ClientConn &c : conns) fds.push_back(c.fd);
    std::vector<Clock::time_point> sentAt(fds.size());
    std::vector<int> got(fds.size(), 0);
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({stopFd, POLLIN, 0});
    for (size_t i = 0; i < fds.size(); i++) {
        sentAt[i] = Clock::now();
        if (!sendRequest(conns[i], req)) return;
    }
    char buf[kRequestSize];
    for (;;) {
        if (poll(pfds.data(), pfds.size(), -1) < 0) continue;
        if (pfds.back().revents) return;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(pfds[i].revents & POLLIN)) continue;
            if (conns[i].ssl) {
                // The echo travels as one record: take it whole.
                if (_sslReadAll_(conns[i].ssl, buf, kRequestSize) != kRequestSize) return;
                got[i] = kRequestSize;
            } else {
                ssize_t n = read(fds[i], buf, static_cast<size_t>(kRequestSize - got[i]));
                if (n <= 0) return;
                got[i] += static_cast<int>(n);
                if (got[i] < kRequestSize) continue;
            }
            auto now = Clock::now();
            samples->push_back(std::chrono::duration<double, std::micro>(now - sentAt[i]).count());
            got[i] = 0;
            sentAt[i] = now;
            if (!sendRequest(conns[i], req)) return;
        }
    }
}

// The forked client process: connects (and runs the TLS handshakes), writes
// a ready byte to `resultFd`, waits for the start byte on `goFd`, runs until
// `goFd` closes, then writes its ClientResult to `resultFd`.
[[noreturn]] void runClientProcess(int port, int clients, bool tls, int goFd, int resultFd) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<ClientConn> conns;
    SSL_CTX *ctx = tls ? sslmakectx(nullptr, 0) : nullptr;
    if (tls && !ctx) _exit(5);
    for (int i = 0; i < clients; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) _exit(2);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL *ssl = nullptr;
        if (tls && chanSSLConnect(ctx, &ssl, nullptr, nullptr, nullptr, fd, 30000) < 0) _exit(6);
        conns.push_back({fd, ssl});
    }
    if (write(resultFd, "r", 1) != 1) _exit(7);
    char go;
    if (read(goFd, &go, 1) != 1) _exit(3);

    int threads = std::min(clients, kMaxClientThreads);
    std::vector<std::vector<double>> samples(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        std::vector<ClientConn> mine;
        for (int i = t; i < clients; i += threads) mine.push_back(conns[static_cast<size_t>(i)]);
        workers.emplace_back(clientLoop, mine, goFd, &samples[static_cast<size_t>(t)]);
    }
    for (std::thread &w : workers) w.join();

    std::vector<double> all;
    for (const auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    ClientResult r{static_cast<long>(all.size()), 0, 0};
    if (!all.empty()) {
        r.p50us = all[all.size() / 2];
        r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    if (write(resultFd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
    _exit(0);
}

// Takes every reported message and queues it back unchanged; accepts
// connections and closes broken channels. Returns the messages echoed. The
// caller's `fds` are polled with the channels.
long servePass(list_ **active, int *accepted, pollfd *fds = nullptr, int nfds = 0) {
    long echoed = 0;
    _chanPoll_(fds, nfds, active, 100);
    for (void *p = (*active)->forw; p != *active; p = static_cast<channel_t *>(p)->forw) {
        auto *chan = static_cast<channel_t *>(p);
        if (chan->event == CHAN_EV_ERROR) {
            chan->state = CHAN_DORMANT;
        } else if (chan->event == CHAN_EV_READY && !chan->connected) {
            if (channel_t *c = _chanAccept_(chan)) {
                _chanNoDelay_(c);
                (*accepted)++;
            }
        } else if (chan->event == CHAN_EV_READY) {
            chanbuf_t *e = chanDequeue_(chan);
            char *data = e->data;
            int n = e->len;
            e->data = nullptr;
            _chanFreeBuf_(e);
            _chanEnque_(chan, data, n);
            echoed++;
        }
    }
    return echoed;
}

void runEcho(benchmark::State &state, bool tls, const char *name) {
    const int clients = static_cast<int>(state.range(0));
    zorChanParams params{};
    params.writeBatchLimit = 100;
    params.validator = acceptAll;
    _chanInit_(&params);
    int lfd = tls ? _chanServSocketSSL_(0, nullptr) : _chanListen_(0, 0, nullptr);
    if (lfd < 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len);
    int port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);

    int goPipe[2], resultPipe[2];
    if (pipe(goPipe) < 0 || pipe(resultPipe) < 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(goPipe[1]);
        close(resultPipe[0]);
        runClientProcess(port, clients, tls, goPipe[0], resultPipe[1]);
    }
    close(goPipe[0]);
    close(resultPipe[1]);

    // Serve until every connection is accepted and the clients are ready.
    list_ *active = nullptr;
    int accepted = 0;
    bool ready = false;
    while (accepted < clients || !ready) {
        pollfd r{resultPipe[0], POLLIN, 0};
        servePass(&active, &accepted, ready ? nullptr : &r, ready ? 0 : 1);
        if (!ready && r.revents) {
            char c;
            if (read(resultPipe[0], &c, 1) != 1) {
                state.SkipWithError("the clients failed to connect");
                waitpid(pid, nullptr, 0);
                return;
            }
            ready = true;
        }
    }
    if (write(goPipe[1], "g", 1) != 1) state.SkipWithError("cannot start the clients");

    long echoed = 0;
    for (auto _ : state) echoed += servePass(&active, &accepted);

    close(goPipe[1]);
    ClientResult r{};
    if (read(resultPipe[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        state.SkipWithError("no result from the clients");
    close(resultPipe[0]);
    waitpid(pid, nullptr, 0);
    _chanInit_(&params);  // closes every channel of this run

    state.counters["req/s"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = r.p50us;
    state.counters["p99_us"] = r.p99us;
    state.SetLabel("reproduce: " + std::string(programPath) + " --benchmark_filter='^" + name +
                   "/" + std::to_string(clients) + "/'");
}

void BM_ChannelEcho(benchmark::State &state) {
    runEcho(state, false, "BM_ChannelEcho");
}
BENCHMARK(BM_ChannelEcho)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

void BM_ChannelEchoTls(benchmark::State &state) {
    runEcho(state, true, "BM_ChannelEchoTls");
}
BENCHMARK(BM_ChannelEchoTls)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    programPath = argv[0];
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
