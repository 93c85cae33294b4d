// Requests per second and round-trip latency of a one-thread echo server on
// the channel layer, with 1, 50 and 500 concurrent loopback clients sending
// small requests (a 28-byte header and a 64-byte body): over plain TCP
// (BM_ChannelEcho), over TLS without certificates (BM_ChannelEchoTls), and
// authenticated through the stand-in default security plug-in with every
// message wrapped and checked for integrity (BM_ChannelEchoAuth). The clients
// run in up to four forked worker processes, so the benchmark's thread is the
// server alone: one iteration is one poll pass with the echoes it queues. TLS
// handshakes and authentication exchanges finish before the measured passes
// begin.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/channel/channel_auth.h"
#include "shared/channel/channel_tls.h"

namespace {

enum class Security { Plain, Tls, Auth };

constexpr int kBodySize = 64;
constexpr int kRequestSize = ZOR_MSGHDR_SIZE + kBodySize;
constexpr int kMaxWorkers = 4;
constexpr int kHandshakeTimeoutMs = 30000;

const char *programPath = "channel_bench";

using Clock = std::chrono::steady_clock;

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

sockaddr_storage loopback(int port) {
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
}

bool writeAll(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// --- The security plug-in of BM_ChannelEchoAuth ---------------------------

constexpr char kPluginPath[] = ZOR_PLUGIN_DIR "/sec_tav_default.so";
constexpr char kServerPrincipal[] = "echod/benchcluster";
constexpr char kClientPrincipal[] = "echo/benchcluster";

// A fresh HMAC key for the server and every worker, in a directory of its
// own that the benchmark removes when it exits. The plug-in uses only a key
// file of mode 0600 or stricter.
class KeyFile {
  public:
    KeyFile() {
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/channel_bench.XXXXXX";
        if (!mkdtemp(dir.data())) return;
        dir_ = dir;
        std::string path = dir + "/tav.key";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;
        path_ = path;
        std::random_device random;
        unsigned char key[32];
        for (unsigned char &b : key) b = static_cast<unsigned char>(random());
        bool written = writeAll(fd, key, sizeof key);
        close(fd);
        if (written) conf_ = "key=" + path;
    }
    ~KeyFile() {
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    // The plug-in's parameter string; empty when the key could not be made.
    const std::string &conf() const { return conf_; }

  private:
    std::string dir_, path_, conf_;
};

// Made by the benchmark's process before it forks, so the workers share it.
const KeyFile &keyFile() {
    static const KeyFile key;
    return key;
}

// The plug-in entry of the server (kind 1) or of a client.
zorChanPlugin pluginEntry(bool server) {
    // _chanInit_ copies the texts.
    auto text = [](const char *s) { return const_cast<char *>(s); };
    return {server ? 1 : 0,
            text(kPluginPath),
            nullptr,
            text(server ? kServerPrincipal : kClientPrincipal),
            text(server ? kClientPrincipal : kServerPrincipal),
            text(keyFile().conf().c_str())};
}

// --- Client workers ----------------------------------------------------------

// When each of a worker's connections sent its request, and the round-trip
// times of the echoes in microseconds.
class RoundTrips {
  public:
    explicit RoundTrips(size_t conns) : sentAt_(conns) {}
    void sent(size_t i) { sentAt_[i] = Clock::now(); }
    void echoed(size_t i) {
        samples_.push_back(
            std::chrono::duration<float, std::micro>(Clock::now() - sentAt_[i]).count());
    }
    const std::vector<float> &samples() const { return samples_; }

  private:
    std::vector<Clock::time_point> sentAt_;
    std::vector<float> samples_;
};

// A worker's ends of its pipes to the server process. The worker writes a
// ready byte on `result` once its connections are up, starts when `start`
// reaches end of file, stops when `stop` does, and then writes its samples
// on `result`.
struct WorkerPipes {
    int start;
    int stop;
    int result;
};

bool readyThenWaitForStart(const WorkerPipes &pipes) {
    char c;
    return write(pipes.result, "r", 1) == 1 && read(pipes.start, &c, 1) == 0;
}

// Plain and TLS clients speak on raw sockets (and SSL connections), so that
// the server alone pays for the channel layer.
struct SocketConn {
    int fd;
    SSL *ssl;
};

bool sendOnSocket(const SocketConn &c, const std::string &req) {
    int n = c.ssl ? _sslWriteAll_(c.ssl, req.data(), kRequestSize)
                  : static_cast<int>(write(c.fd, req.data(), req.size()));
    return n == kRequestSize;
}

bool connectSockets(int port, int count, bool tls, std::vector<SocketConn> *conns) {
    SSL_CTX *ctx = tls ? sslmakectx(nullptr, 0) : nullptr;
    if (tls && !ctx) return false;
    sockaddr_storage addr = loopback(port);
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)) < 0)
            return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL *ssl = nullptr;
        if (tls &&
            chanSSLConnect(ctx, &ssl, nullptr, nullptr, nullptr, fd, kHandshakeTimeoutMs) < 0)
            return false;
        conns->push_back({fd, ssl});
    }
    return true;
}

// Closed loop over the sockets (a request, its whole echo, the next request)
// until `stopFd` reaches end of file: true, or false when a connection broke.
bool socketLoop(const std::vector<SocketConn> &conns, int stopFd, RoundTrips *trips) {
    const std::string req = request();
    std::vector<int> got(conns.size(), 0);
    std::vector<pollfd> pfds;
    for (const SocketConn &c : conns) pfds.push_back({c.fd, POLLIN, 0});
    pfds.push_back({stopFd, POLLIN, 0});
    for (size_t i = 0; i < conns.size(); i++) {
        trips->sent(i);
        if (!sendOnSocket(conns[i], req)) return false;
    }
    char buf[kRequestSize];
    for (;;) {
        if (poll(pfds.data(), pfds.size(), -1) < 0) continue;
        if (pfds.back().revents) return true;
        for (size_t i = 0; i < conns.size(); i++) {
            if (!(pfds[i].revents & POLLIN)) continue;
            if (conns[i].ssl) {
                // The echo travels as one record: take it whole.
                if (_sslReadAll_(conns[i].ssl, buf, kRequestSize) != kRequestSize) return false;
            } else {
                ssize_t n = read(conns[i].fd, buf, static_cast<size_t>(kRequestSize - got[i]));
                if (n <= 0) return false;
                got[i] += static_cast<int>(n);
                if (got[i] < kRequestSize) continue;
                got[i] = 0;
            }
            trips->echoed(i);
            trips->sent(i);
            if (!sendOnSocket(conns[i], req)) return false;
        }
    }
}

// Authenticated clients need the channel layer to wrap and check their
// messages: each worker drives its channels with a poll loop of its own.
int authFailed = 0;
int authSucceeded = 0;

void onAuthConnect(channel_t *, int ok) {
    if (ok) {
        authSucceeded++;
    } else {
        authFailed++;
    }
}

// Opens `count` authenticating channels and runs every exchange to its end.
bool openAuthChannels(int port, int count, std::vector<channel_t *> *chans) {
    zorChanParams params{};
    params.writeBatchLimit = 100;
    params.plugins[0] = pluginEntry(false);
    params.pluginCount = 1;
    // Also releases the server's channels that came with the fork.
    if (_chanInit_(&params) < 0) return false;
    sockaddr_storage addr = loopback(port);
    for (int i = 0; i < count; i++) {
        channel_t *chan = _chanOpenAsyncAuth_(&addr, kHandshakeTimeoutMs, onAuthConnect, nullptr,
                                              nullptr, params.plugins[0].name);
        if (!chan) return false;
        chans->push_back(chan);
    }
    auto end = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    while (authSucceeded < count) {
        if (authFailed > 0 || Clock::now() > end) return false;
        list_ *active = nullptr;
        _chanPoll_(nullptr, 0, &active, 100);
        for (void *p = active->forw; p != active; p = static_cast<channel_t *>(p)->forw)
            if (static_cast<channel_t *>(p)->event == CHAN_EV_ERROR) return false;
    }
    for (channel_t *chan : *chans) _chanNoDelay_(chan);
    return true;
}

// The closed loop of socketLoop on channels.
bool channelLoop(const std::vector<channel_t *> &chans, int stopFd, RoundTrips *trips) {
    const std::string req = request();
    std::unordered_map<channel_t *, size_t> index;
    auto send = [&](size_t i) {
        auto *data = static_cast<char *>(malloc(kRequestSize));
        memcpy(data, req.data(), kRequestSize);
        trips->sent(i);
        return _chanEnque_(chans[i], data, kRequestSize) == 0;
    };
    for (size_t i = 0; i < chans.size(); i++) {
        index[chans[i]] = i;
        if (!send(i)) return false;
    }
    for (;;) {
        pollfd stop{stopFd, POLLIN, 0};
        list_ *active = nullptr;
        _chanPoll_(&stop, 1, &active, 100);
        if (stop.revents) return true;
        for (void *p = active->forw; p != active; p = static_cast<channel_t *>(p)->forw) {
            auto *chan = static_cast<channel_t *>(p);
            if (chan->event == CHAN_EV_ERROR) return false;
            if (chan->event != CHAN_EV_READY) continue;
            _chanFreeBuf_(chanDequeue_(chan));
            size_t i = index.at(chan);
            trips->echoed(i);
            if (!send(i)) return false;
        }
    }
}

// A forked worker with `count` connections: connects, reports ready, runs
// from start to stop, then writes the number of its samples and the samples
// (floats) on the result pipe. Exits non-zero when anything fails.
[[noreturn]] void runWorker(Security security, int port, int count, const WorkerPipes &pipes) {
    RoundTrips trips(static_cast<size_t>(count));
    bool ok;
    if (security == Security::Auth) {
        std::vector<channel_t *> chans;
        ok = openAuthChannels(port, count, &chans) && readyThenWaitForStart(pipes) &&
             channelLoop(chans, pipes.stop, &trips);
    } else {
        std::vector<SocketConn> conns;
        ok = connectSockets(port, count, security == Security::Tls, &conns) &&
             readyThenWaitForStart(pipes) && socketLoop(conns, pipes.stop, &trips);
    }
    if (!ok) _exit(2);
    const std::vector<float> &samples = trips.samples();
    uint64_t n = samples.size();
    if (!writeAll(pipes.result, &n, sizeof n) ||
        !writeAll(pipes.result, samples.data(), n * sizeof(float)))
        _exit(3);
    _exit(0);
}

// The server's side of the workers: forks them, starts and stops them, and
// gathers their samples. Workers still running when it goes are killed.
class ClientWorkers {
  public:
    ~ClientWorkers() {
        closeFd(&startFd_);
        closeFd(&stopFd_);
        for (int &fd : results_) closeFd(&fd);
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Deals `clients` connections out to up to kMaxWorkers workers.
    bool launch(Security security, int port, int clients) {
        int start[2], stop[2];
        if (pipe(start) < 0) return false;
        startFd_ = start[1];
        if (pipe(stop) < 0) {
            close(start[0]);
            return false;
        }
        stopFd_ = stop[1];
        int workers = std::min(clients, kMaxWorkers);
        bool ok = true;
        for (int w = 0; w < workers && ok; w++) {
            int count = clients / workers + (w < clients % workers ? 1 : 0);
            int result[2];
            if (pipe(result) < 0) {
                ok = false;
                break;
            }
            pid_t pid = fork();
            if (pid == 0) {
                close(startFd_);
                close(stopFd_);
                close(result[0]);
                runWorker(security, port, count, {start[0], stop[0], result[1]});
            }
            close(result[1]);
            results_.push_back(result[0]);
            if (pid < 0) {
                ok = false;
            } else {
                pids_.push_back(pid);
            }
        }
        close(start[0]);
        close(stop[0]);
        return ok;
    }

    const std::vector<int> &resultFds() const { return results_; }
    void start() { closeFd(&startFd_); }

    // Stops the workers and appends their samples: false when one failed.
    bool finish(std::vector<float> *samples) {
        closeFd(&stopFd_);
        bool ok = true;
        for (int &fd : results_) {
            uint64_t n = 0;
            if (readAll(fd, &n, sizeof n)) {
                size_t had = samples->size();
                samples->resize(had + n);
                if (!readAll(fd, samples->data() + had, n * sizeof(float))) ok = false;
            } else {
                ok = false;
            }
            closeFd(&fd);
        }
        for (pid_t pid : pids_) {
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ok = false;
        }
        pids_.clear();
        return ok;
    }

  private:
    static void closeFd(int *fd) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }

    int startFd_ = -1;
    int stopFd_ = -1;
    std::vector<int> results_;
    std::vector<pid_t> pids_;
};

// --- The server ---------------------------------------------------------------

zorChanParams serverParams(Security security) {
    zorChanParams params{};
    params.writeBatchLimit = 100;
    params.validator = acceptAll;
    if (security == Security::Auth) {
        params.plugins[0] = pluginEntry(true);
        params.pluginCount = 1;
    }
    return params;
}

int listenFor(Security security) {
    switch (security) {
        case Security::Tls:
            return _chanServSocketSSL_(0, nullptr);
        case Security::Auth:
            return _chanServSocketAuth_(0, 0);
        case Security::Plain:
            break;
    }
    return _chanListen_(0, 0, nullptr);
}

int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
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

// Serves (accepting, and running the authentication exchanges) until every
// connection is accepted and every worker is ready: false when a worker
// failed first.
bool serveUntilReady(const ClientWorkers &workers, int clients, list_ **active, int *accepted) {
    std::vector<pollfd> waiting;
    for (int fd : workers.resultFds()) waiting.push_back({fd, POLLIN, 0});
    size_t ready = 0;
    while (*accepted < clients || ready < waiting.size()) {
        servePass(active, accepted, waiting.data(), static_cast<int>(waiting.size()));
        for (pollfd &p : waiting) {
            if (p.fd < 0 || !p.revents) continue;
            char c;
            if (read(p.fd, &c, 1) != 1) return false;
            p.fd = -1;  // poll skips it from now on
            ready++;
        }
    }
    return true;
}

// Whether every accepted connection finished its authentication exchange:
// otherwise the figures would be those of unwrapped messages.
bool allAuthenticated(list_ *active, int clients) {
    int n = 0;
    for (void *p = active->forw; p != active; p = static_cast<channel_t *>(p)->forw) {
        auto *chan = static_cast<channel_t *>(p);
        if (chan->connected && chan->state == CHAN_OPEN && chan->authCtx) n++;
    }
    return n == clients;
}

void runEcho(benchmark::State &state, Security security, const char *name) {
    const int clients = static_cast<int>(state.range(0));
    zorChanParams params = serverParams(security);
    if (_chanInit_(&params) < 0) {
        state.SkipWithError("cannot load the security plug-in");
        return;
    }
    int lfd = listenFor(security);
    if (lfd < 0) {
        state.SkipWithError("cannot listen");
        return;
    }

    ClientWorkers workers;
    list_ *active = nullptr;
    int accepted = 0;
    if (!workers.launch(security, boundPort(lfd), clients)) {
        state.SkipWithError("cannot start the clients");
        return;
    }
    if (!serveUntilReady(workers, clients, &active, &accepted)) {
        state.SkipWithError("the clients failed to connect");
        return;
    }
    if (security == Security::Auth && !allAuthenticated(active, clients)) {
        state.SkipWithError("a connection did not authenticate");
        return;
    }
    workers.start();

    long echoed = 0;
    for (auto _ : state) echoed += servePass(&active, &accepted);

    std::vector<float> samples;
    if (!workers.finish(&samples)) state.SkipWithError("no result from the clients");
    _chanInit_(&params);  // closes every channel of this run

    std::sort(samples.begin(), samples.end());
    double p50 = 0, p99 = 0;
    if (!samples.empty()) {
        p50 = samples[samples.size() / 2];
        p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.counters["req/s"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.SetLabel("reproduce: " + std::string(programPath) + " --benchmark_filter='^" + name +
                   "/" + std::to_string(clients) + "/'");
}

void BM_ChannelEcho(benchmark::State &state) {
    runEcho(state, Security::Plain, "BM_ChannelEcho");
}
BENCHMARK(BM_ChannelEcho)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

void BM_ChannelEchoTls(benchmark::State &state) {
    runEcho(state, Security::Tls, "BM_ChannelEchoTls");
}
BENCHMARK(BM_ChannelEchoTls)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

void BM_ChannelEchoAuth(benchmark::State &state) {
    runEcho(state, Security::Auth, "BM_ChannelEchoAuth");
}
BENCHMARK(BM_ChannelEchoAuth)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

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
