// Requests per second and round-trip latency of a one-thread echo server on
// the channel layer, with 1, 50 and 500 concurrent loopback clients sending
// small requests (a 28-byte header and a 64-byte body): over plain TCP
// (BM_ChannelEcho), over TLS without certificates (BM_ChannelEchoTls), and
// authenticated through the stand-in default security plug-in with every
// message wrapped and checked for integrity (BM_ChannelEchoAuth). The peer is
// BM_SocketEcho, the same clients served by a bare poll, read and write loop
// without the channel layer; it runs first, and each channel benchmark prints
// its rate as a ratio to the peer's with the same clients (vs_socket).
// BM_ChannelEchoIdle serves 50 busy clients while 10,000 more connections
// stay idle (fewer when the open-files limit is lower: the count used is
// printed), and prints the server's resident memory per idle connection.
// BM_ChannelIdlePass times a pass that finds nothing to do, over 10 and over
// 10,000 idle connections, and prints their ratio. BM_ChannelEchoAuthPaired
// alternates runs of the authenticated channel, of the plain channel (with
// bare-socket clients, and with clients on channels as the authenticated ones)
// and of the peer, and prints the median of the rounds' ratios, a figure that
// holds on a loaded machine.
//
// The clients run in forked worker processes, so the benchmark's thread is
// the server alone: one iteration is one poll pass with the echoes it queues,
// flushed at its end. TLS handshakes and authentication exchanges finish
// before the measured passes begin; TLS clients resume the session of the
// first run, so that later runs (the calibration's too) do not spend their
// set-up on key exchanges.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sec_tav_default/seal_mac.h"
#include "shared/channel/channel.h"
#include "shared/channel/channel_auth.h"
#include "shared/channel/channel_tls.h"

namespace {

// PlainChannelClients: the plain channel's server, with clients that drive
// channels as the authenticated clients do, instead of bare sockets.
enum class Security { Socket, Plain, PlainChannelClients, Tls, Auth };

constexpr int kBodySize = 64;
constexpr int kRequestSize = ZOR_MSGHDR_SIZE + kBodySize;
constexpr int kMaxWorkers = 4;
constexpr int kHandshakeTimeoutMs = 30000;
constexpr int kIdleConnections = 10000;
constexpr int kIdleBusyClients = 50;
// Descriptors the server keeps besides its connections (listener, pipes,
// standard streams, the library's own).
constexpr int kSpareFds = 64;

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

// The TLS session of the first run's first connection (DER), kept by the
// benchmark's process; the workers of later runs are forked with it and
// resume it.
std::string savedSession;

// What a worker reports besides its samples: TLS connections that resumed
// the saved session, and the session of its first connection.
struct TlsResult {
    uint64_t resumed = 0;
    std::string session;
};

// A blocking TLS client connection on `fd` that offers `resume` when given.
SSL *tlsConnect(SSL_CTX *ctx, int fd, SSL_SESSION *resume) {
    SSL *ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || (resume && SSL_set_session(ssl, resume) != 1) ||
        SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

int connectLoopback(int port) {
    sockaddr_storage addr = loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool connectSockets(int port, int count, bool tls, std::vector<SocketConn> *conns,
                    TlsResult *tlsResult) {
    SSL_CTX *ctx = tls ? sslmakectx(nullptr, 0) : nullptr;
    if (tls && !ctx) return false;
    SSL_SESSION *resume = nullptr;
    if (tls && !savedSession.empty()) {
        const auto *der = reinterpret_cast<const unsigned char *>(savedSession.data());
        resume = d2i_SSL_SESSION(nullptr, &der, static_cast<long>(savedSession.size()));
    }
    for (int i = 0; i < count; i++) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL *ssl = nullptr;
        if (tls) {
            if (!(ssl = tlsConnect(ctx, fd, resume))) return false;
            if (SSL_session_reused(ssl)) tlsResult->resumed++;
            if (i == 0 && !resume) {
                SSL_SESSION *session = SSL_get1_session(ssl);
                int n = session ? i2d_SSL_SESSION(session, nullptr) : 0;
                if (n > 0) {
                    tlsResult->session.resize(static_cast<size_t>(n));
                    auto *at = reinterpret_cast<unsigned char *>(tlsResult->session.data());
                    i2d_SSL_SESSION(session, &at);
                }
                SSL_SESSION_free(session);
            }
        }
        conns->push_back({fd, ssl});
    }
    SSL_SESSION_free(resume);
    return true;
}

// Connections that send nothing until the worker is stopped. They close with
// a reset, so that ten thousand of them per run leave no local ports waiting.
bool connectIdle(int port, int count, std::vector<int> *fds) {
    for (int i = 0; i < count; i++) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fds->push_back(fd);
    }
    return true;
}

bool waitForStop(int stopFd) {
    char c;
    return read(stopFd, &c, 1) == 0;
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

// Opens `count` plain channels.
bool openPlainChannels(int port, int count, std::vector<channel_t *> *chans) {
    zorChanParams params{};
    params.writeBatchLimit = 100;
    // Also releases the server's channels that came with the fork.
    if (_chanInit_(&params) < 0) return false;
    sockaddr_storage addr = loopback(port);
    for (int i = 0; i < count; i++) {
        channel_t *chan = _chanOpen_(&addr, kHandshakeTimeoutMs);
        if (!chan) return false;
        _chanNoDelay_(chan);
        chans->push_back(chan);
    }
    return true;
}

// Whether the stop pipe was closed.
bool stopped(int stopFd) {
    pollfd stop{stopFd, POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

// The closed loop of socketLoop on channels. The channel layer waits alone,
// as an owner's loop does (a descriptor of the caller's would have it poll
// the channels' set, not wait on it): the stop pipe is looked at after a pass
// that reports nothing, which follows the server's last pass within
// kClientWaitMs, and every kStopCheckPasses passes.
constexpr int kClientWaitMs = 10;
constexpr unsigned kStopCheckPasses = 256;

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
    for (unsigned passes = 1;; passes++) {
        list_ *active = nullptr;
        int n = _chanPoll_(nullptr, 0, &active, kClientWaitMs);
        if ((n <= 0 || passes % kStopCheckPasses == 0) && stopped(stopFd)) return true;
        for (void *p = active->forw; p != active; p = static_cast<channel_t *>(p)->forw) {
            auto *chan = static_cast<channel_t *>(p);
            if (chan->event == CHAN_EV_ERROR) return false;
            if (chan->event != CHAN_EV_READY) continue;
            _chanFreeBuf_(chanDequeue_(chan));
            size_t i = index.at(chan);
            trips->echoed(i);
            if (!send(i)) return false;
        }
        _chanFlush_();
    }
}

// A forked worker with `count` connections: connects, reports ready, runs
// from start to stop, then writes the number of its samples and the samples
// (floats) on the result pipe. Exits non-zero when anything fails.
// A forked worker with `count` connections (idle ones when `idle`):
// connects, reports ready, runs from start to stop, then writes on the
// result pipe the number of its samples, the samples (floats), the TLS
// connections that resumed and the length and bytes of a TLS session. Exits
// non-zero when anything fails.
[[noreturn]] void runWorker(Security security, int port, int count, bool idle,
                            const WorkerPipes &pipes) {
    RoundTrips trips(static_cast<size_t>(count));
    TlsResult tls;
    bool ok;
    if (idle) {
        std::vector<int> fds;
        ok = connectIdle(port, count, &fds) && readyThenWaitForStart(pipes) &&
             waitForStop(pipes.stop);
    } else if (security == Security::Auth || security == Security::PlainChannelClients) {
        std::vector<channel_t *> chans;
        ok = (security == Security::Auth ? openAuthChannels(port, count, &chans)
                                         : openPlainChannels(port, count, &chans)) &&
             readyThenWaitForStart(pipes) && channelLoop(chans, pipes.stop, &trips);
    } else {
        std::vector<SocketConn> conns;
        ok = connectSockets(port, count, security == Security::Tls, &conns, &tls) &&
             readyThenWaitForStart(pipes) && socketLoop(conns, pipes.stop, &trips);
    }
    if (!ok) _exit(2);
    const std::vector<float> &samples = trips.samples();
    uint64_t n = samples.size();
    uint64_t sessionLength = tls.session.size();
    if (!writeAll(pipes.result, &n, sizeof n) ||
        !writeAll(pipes.result, samples.data(), n * sizeof(float)) ||
        !writeAll(pipes.result, &tls.resumed, sizeof tls.resumed) ||
        !writeAll(pipes.result, &sessionLength, sizeof sessionLength) ||
        !writeAll(pipes.result, tls.session.data(), sessionLength))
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

    // Deals `clients` connections out to up to kMaxWorkers workers, and
    // `idle` connections to one more.
    bool launch(Security security, int port, int clients, int idle = 0) {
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
        for (int w = 0; w < workers + (idle > 0 ? 1 : 0) && ok; w++) {
            bool idleWorker = w == workers;
            int count = idleWorker ? idle : clients / workers + (w < clients % workers ? 1 : 0);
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
                runWorker(security, port, count, idleWorker, {start[0], stop[0], result[1]});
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
    // Keeps the first TLS session a worker reports, and counts the resumed
    // TLS connections.
    bool finish(std::vector<float> *samples, uint64_t *resumed) {
        closeFd(&stopFd_);
        bool ok = true;
        for (int &fd : results_) {
            uint64_t n = 0, sessionLength = 0, resumedHere = 0;
            if (readAll(fd, &n, sizeof n)) {
                size_t had = samples->size();
                samples->resize(had + n);
                std::string session;
                ok = ok && readAll(fd, samples->data() + had, n * sizeof(float)) &&
                     readAll(fd, &resumedHere, sizeof resumedHere) &&
                     readAll(fd, &sessionLength, sizeof sessionLength) &&
                     sessionLength < (1u << 20);
                if (ok) session.resize(sessionLength);
                ok = ok && readAll(fd, session.data(), sessionLength);
                if (ok && savedSession.empty()) savedSession = session;
                *resumed += resumedHere;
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
        case Security::Socket:
        case Security::Plain:
        case Security::PlainChannelClients:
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

// Every run's TLS listener issues session tickets under the same keys, so
// that the sessions of an earlier run's server are resumed by a later one.
void shareTicketKeys(int lfd) {
    static unsigned char keys[80];
    static bool made = RAND_bytes(keys, sizeof keys) == 1;
    list_ *active = nullptr;
    _chanPoll_(nullptr, 0, &active, 0);
    for (void *p = active->forw; made && p != active; p = static_cast<channel_t *>(p)->forw) {
        auto *chan = static_cast<channel_t *>(p);
        if (!chan->connected && chan->fd == lfd && chan->ssl)
            SSL_CTX_set_tlsext_ticket_keys(static_cast<SSL_CTX *>(chan->ssl), keys, sizeof keys);
    }
}

// Takes every reported message and queues it back unchanged; accepts
// connections (up to `acceptMax` per pass) and closes broken channels; ends
// the turn with a flush, as an owner does. Returns the messages echoed. The
// caller's `fds` are polled with the channels.
long servePass(list_ **active, int *accepted, pollfd *fds = nullptr, int nfds = 0,
               int acceptMax = 1) {
    long echoed = 0;
    _chanPoll_(fds, nfds, active, 100);
    for (void *p = (*active)->forw; p != *active; p = static_cast<channel_t *>(p)->forw) {
        auto *chan = static_cast<channel_t *>(p);
        if (chan->event == CHAN_EV_ERROR) {
            chan->state = CHAN_DORMANT;
        } else if (chan->event == CHAN_EV_READY && !chan->connected) {
            for (int i = 0; i < acceptMax; i++) {
                channel_t *c = _chanAccept_(chan);
                if (!c) break;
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
    _chanFlush_();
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
        servePass(active, accepted, waiting.data(), static_cast<int>(waiting.size()), 256);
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

// The peer: the same clients echoed by a bare poll, read and write loop.
class SocketEchoServer {
  public:
    ~SocketEchoServer() {
        for (const pollfd &p : fds_) close(p.fd);
    }
    // Listens on a loopback port: the port, or -1.
    int listen() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        fds_.push_back({fd, POLLIN, 0});
        sockaddr_storage addr = loopback(0);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)) < 0 ||
            ::listen(fd, 1024) < 0)
            return -1;
        return boundPort(fd);
    }
    // One poll pass over the listener, the connections and the caller's
    // `extra` descriptors: accepts, and writes back what each connection
    // sent. Returns the requests echoed.
    long pass(std::vector<pollfd> *extra = nullptr) {
        size_t own = fds_.size();
        if (extra) fds_.insert(fds_.end(), extra->begin(), extra->end());
        poll(fds_.data(), fds_.size(), 100);
        if (extra) {
            std::copy(fds_.begin() + static_cast<long>(own), fds_.end(), extra->begin());
            fds_.resize(own);
        }
        long bytes = 0;
        for (size_t i = 1; i < fds_.size(); i++) {
            if (!fds_[i].revents) continue;
            ssize_t n = read(fds_[i].fd, buf_, sizeof buf_);
            if (n > 0 && writeAll(fds_[i].fd, buf_, static_cast<size_t>(n))) bytes += n;
        }
        if (fds_[0].revents & POLLIN) {
            for (int fd; (fd = accept4(fds_[0].fd, nullptr, nullptr, 0)) >= 0;) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fds_.push_back({fd, POLLIN, 0});
                accepted_++;
            }
        }
        return bytes / kRequestSize;
    }
    int accepted() const { return accepted_; }

  private:
    std::vector<pollfd> fds_;
    char buf_[16384];
    int accepted_ = 0;
};

// Requests per second by benchmark and client count, for the ratios.
std::map<std::pair<Security, int>, double> rates;

double residentBytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Heap bytes in use.
double heapBytes() {
    return static_cast<double>(mallinfo2().uordblks);
}

// Idle connections that fit under the open-files limit beside the busy
// clients (the worker holding them lives under the same limit).
int idleConnectionsAllowed(int busy) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    long room = static_cast<long>(rl.rlim_cur) - busy - kSpareFds;
    return static_cast<int>(std::clamp<long>(room, 0, kIdleConnections));
}

// Prints the rate, the latency percentiles and the ratios: to the peer with
// the same clients, and for a run with idle connections to the plain run
// without them.
void report(benchmark::State &state, Security security, int clients, bool withIdle, long echoed,
            double seconds, std::vector<float> &samples, const std::string &name) {
    std::sort(samples.begin(), samples.end());
    double p50 = 0, p99 = 0;
    if (!samples.empty()) {
        p50 = samples[samples.size() / 2];
        p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    double rate = seconds > 0 ? static_cast<double>(echoed) / seconds : 0;
    state.counters["req/s"] =
        benchmark::Counter(static_cast<double>(echoed), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    if (!withIdle) rates[{security, clients}] = rate;
    auto peer = rates.find({Security::Socket, clients});
    if (security != Security::Socket && peer != rates.end() && peer->second > 0)
        state.counters["vs_socket"] = rate / peer->second;
    auto busyOnly = rates.find({Security::Plain, clients});
    if (withIdle && busyOnly != rates.end() && busyOnly->second > 0)
        state.counters["vs_no_idle"] = rate / busyOnly->second;
    state.SetLabel("reproduce: " + std::string(programPath) + " --benchmark_filter='^" + name +
                   "/" + std::to_string(clients) + "/'");
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What one run of an echo server measured.
struct EchoRun {
    const char *error = nullptr;  // set when the run failed
    long echoed = 0;
    double seconds = 0;
    double cpuSeconds = 0;  // the server thread's processor time, its kernel time included
    std::vector<float> samples;
    uint64_t resumed = 0;  // TLS connections that resumed a session
    int idle = 0;
    double residentGrowth = 0;  // of the process's first run with idle connections
    double heapPerConnection = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(echoed) / seconds : 0; }
    // Requests per second of the server's processor time: what a request
    // costs the server, whatever else the machine runs.
    double cpuRate() const { return cpuSeconds > 0 ? static_cast<double>(echoed) / cpuSeconds : 0; }
};

// Runs the channel echo server for `clients` busy clients (and idle
// connections when `withIdle`); `loop(pass)` runs the measured passes, each
// call of `pass` one pass returning the requests it echoed, and returns their
// sum.
template <class Loop>
EchoRun serveEcho(Security security, int clients, bool withIdle, Loop loop) {
    EchoRun run;
    zorChanParams params = serverParams(security);
    if (_chanInit_(&params) < 0) {
        run.error = "cannot load the security plug-in";
        return run;
    }
    int lfd = listenFor(security);
    if (lfd < 0) {
        run.error = "cannot listen";
        return run;
    }
    if (security == Security::Tls) shareTicketKeys(lfd);
    // _chanInit_ raised the open-files limit to its hard limit.
    run.idle = withIdle ? idleConnectionsAllowed(clients) : 0;
    double residentBefore = residentBytes();
    double heapBefore = heapBytes();

    ClientWorkers workers;
    list_ *active = nullptr;
    int accepted = 0;
    if (!workers.launch(security, boundPort(lfd), clients, run.idle)) {
        run.error = "cannot start the clients";
        return run;
    }
    if (!serveUntilReady(workers, clients + run.idle, &active, &accepted)) {
        run.error = "the clients failed to connect";
        return run;
    }
    if (security == Security::Auth && !allAuthenticated(active, clients)) {
        run.error = "a connection did not authenticate";
        return run;
    }
    for (int i = 0; i < 3; i++) servePass(&active, &accepted);
    // Memory freed by an earlier run stays resident and is used again, so
    // the growth of the resident set counts only in the process's first run
    // with idle connections; the heap in use counts in every run.
    static double firstResidentGrowth = -1;
    if (withIdle && firstResidentGrowth < 0) firstResidentGrowth = residentBytes() - residentBefore;
    run.residentGrowth = firstResidentGrowth;
    run.heapPerConnection = (heapBytes() - heapBefore) / (clients + run.idle);
    workers.start();

    auto began = Clock::now();
    double cpuBegan = threadCpuSeconds();
    run.echoed = loop([&] { return servePass(&active, &accepted); });
    run.cpuSeconds = threadCpuSeconds() - cpuBegan;
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();

    if (!workers.finish(&run.samples, &run.resumed)) run.error = "no result from the clients";
    _chanInit_(&params);  // closes every channel of this run
    return run;
}

// The peer: the same clients served by SocketEchoServer.
template <class Loop>
EchoRun serveSocketEcho(int clients, Loop loop) {
    EchoRun run;
    SocketEchoServer server;
    int port = server.listen();
    ClientWorkers workers;
    if (port < 0 || !workers.launch(Security::Socket, port, clients)) {
        run.error = "cannot start the clients";
        return run;
    }
    std::vector<pollfd> waiting;
    for (int fd : workers.resultFds()) waiting.push_back({fd, POLLIN, 0});
    for (size_t ready = 0; server.accepted() < clients || ready < waiting.size();) {
        server.pass(&waiting);
        for (pollfd &p : waiting) {
            char c;
            if (p.fd < 0 || !p.revents) continue;
            if (read(p.fd, &c, 1) != 1) {
                run.error = "the clients failed to connect";
                return run;
            }
            p.fd = -1;
            ready++;
        }
    }
    workers.start();
    auto began = Clock::now();
    double cpuBegan = threadCpuSeconds();
    run.echoed = loop([&] { return server.pass(); });
    run.cpuSeconds = threadCpuSeconds() - cpuBegan;
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!workers.finish(&run.samples, &run.resumed)) run.error = "no result from the clients";
    return run;
}

// The benchmark's own iterations as the measured passes.
auto stateLoop(benchmark::State &state) {
    return [&state](auto pass) {
        long echoed = 0;
        for (auto _ : state) echoed += pass();
        return echoed;
    };
}

void runEcho(benchmark::State &state, Security security, const char *name, bool withIdle = false) {
    const int clients = static_cast<int>(state.range(0));
    EchoRun run = serveEcho(security, clients, withIdle, stateLoop(state));
    if (run.error) {
        state.SkipWithError(run.error);
        return;
    }
    report(state, security, clients, withIdle, run.echoed, run.seconds, run.samples, name);
    if (security == Security::Tls) state.counters["tls_resumed"] = static_cast<double>(run.resumed);
    if (withIdle) {
        state.counters["idle"] = run.idle;
        state.counters["rss_per_conn_B"] = run.residentGrowth / (clients + run.idle);
        state.counters["heap_per_conn_B"] = run.heapPerConnection;
    }
}

void runSocketEcho(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    EchoRun run = serveSocketEcho(clients, stateLoop(state));
    if (run.error) {
        state.SkipWithError(run.error);
        return;
    }
    report(state, Security::Socket, clients, false, run.echoed, run.seconds, run.samples,
           "BM_SocketEcho");
}

void BM_SocketEcho(benchmark::State &state) {
    runSocketEcho(state);
}
BENCHMARK(BM_SocketEcho)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->MinTime(2.0);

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

void BM_ChannelEchoIdle(benchmark::State &state) {
    runEcho(state, Security::Plain, "BM_ChannelEchoIdle", true);
}
BENCHMARK(BM_ChannelEchoIdle)->Arg(kIdleBusyClients)->UseRealTime()->MinTime(2.0);

// Passes for `seconds` of wall-clock time as the measured passes.
auto timedLoop(double seconds) {
    return [seconds](auto pass) {
        long echoed = 0;
        auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
        while (Clock::now() < end) echoed += pass();
        return echoed;
    };
}

// The authenticated channel against its peer and against the plain channel,
// measured steadily on a busy machine. Runs of the four (the peer, the plain
// channel with bare-socket clients and with clients on channels, the
// authenticated channel) take turns (which goes first turns too), so that each
// round meets one load, and the median of the rounds' ratios is printed: of
// requests per second (with the lowest and the highest), and of requests per
// second of the server's processor time, which the machine's other work
// hardly moves. The authenticated clients must drive channels, so
// auth_vs_plainchan compares servers whose clients do the same work, and
// auth_extra_ns is what a request costs the authenticated server more than
// that plain one; mac_ns beside it is the part no change of the channel layer
// can take away: the two MACs of an echo (the request checked, the reply
// signed) as the stand-in plug-in makes them.
constexpr int kRounds = 9;
constexpr double kRoundSeconds = 0.5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Processor nanoseconds of the two MACs of an echoed request: the sender's
// tag and sequence number, then the request.
double macNsPerEcho() {
    SealMac seal;
    if (!seal.setKey(std::string(SealMac::kBytes, 'k'))) return 0;
    const std::string req = request();
    char head[9] = {};
    unsigned char mac[SealMac::kBytes];
    constexpr int kMacs = 200000;
    double began = threadCpuSeconds();
    for (int i = 0; i < kMacs; i++) {
        head[8] = static_cast<char>(i);
        seal.sign({std::string_view(head, sizeof head), req}, mac);
        benchmark::DoNotOptimize(mac);
    }
    return 2 * (threadCpuSeconds() - began) * 1e9 / kMacs;
}

void BM_ChannelEchoAuthPaired(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> authVsPeer, plainVsPeer, authVsPlain, authVsPeerCpu, authVsPlainCpu,
        authVsPlainChan, authVsPlainChanCpu, authExtraNs;
    const Security kinds[] = {Security::Socket, Security::Plain, Security::PlainChannelClients,
                              Security::Auth};
    constexpr int kKinds = sizeof kinds / sizeof kinds[0];
    for (auto _ : state) {
        for (int r = 0; r < kRounds; r++) {
            EchoRun runs[kKinds];  // in the order of `kinds`
            for (int k = 0; k < kKinds; k++) {
                int which = (r + k) % kKinds;
                runs[which] =
                    kinds[which] == Security::Socket
                        ? serveSocketEcho(clients, timedLoop(kRoundSeconds))
                        : serveEcho(kinds[which], clients, false, timedLoop(kRoundSeconds));
                if (runs[which].error || runs[which].rate() <= 0 || runs[which].cpuRate() <= 0) {
                    state.SkipWithError(runs[which].error ? runs[which].error : "nothing echoed");
                    return;
                }
            }
            const EchoRun &peer = runs[0], &plain = runs[1], &plainChan = runs[2], &auth = runs[3];
            authVsPeer.push_back(auth.rate() / peer.rate());
            plainVsPeer.push_back(plain.rate() / peer.rate());
            authVsPlain.push_back(auth.rate() / plain.rate());
            authVsPeerCpu.push_back(auth.cpuRate() / peer.cpuRate());
            authVsPlainCpu.push_back(auth.cpuRate() / plain.cpuRate());
            authVsPlainChan.push_back(auth.rate() / plainChan.rate());
            authVsPlainChanCpu.push_back(auth.cpuRate() / plainChan.cpuRate());
            authExtraNs.push_back(1e9 / auth.cpuRate() - 1e9 / plainChan.cpuRate());
        }
    }
    state.counters["auth_vs_socket"] = median(authVsPeer);
    state.counters["auth_vs_socket_low"] = *std::min_element(authVsPeer.begin(), authVsPeer.end());
    state.counters["auth_vs_socket_high"] = *std::max_element(authVsPeer.begin(), authVsPeer.end());
    state.counters["plain_vs_socket"] = median(plainVsPeer);
    state.counters["auth_vs_plain"] = median(authVsPlain);
    state.counters["auth_vs_socket_cpu"] = median(authVsPeerCpu);
    state.counters["auth_vs_plain_cpu"] = median(authVsPlainCpu);
    state.counters["auth_vs_plainchan"] = median(authVsPlainChan);
    state.counters["auth_vs_plainchan_cpu"] = median(authVsPlainChanCpu);
    state.counters["auth_extra_ns"] = median(authExtraNs);
    state.counters["mac_ns"] = macNsPerEcho();
    state.counters["rounds"] = static_cast<double>(authVsPeer.size());
}
BENCHMARK(BM_ChannelEchoAuthPaired)->Arg(1)->Arg(50)->Arg(500)->Iterations(1)->UseRealTime();

// The cost of one pass with nothing to report, with `idle` connections open:
// an owner's loop pays it at every turn. Printed as processor time per pass
// and, for the larger counts, as a ratio to the pass over 10 connections
// (vs_10).
void BM_ChannelIdlePass(benchmark::State &state) {
    static std::map<int, double> passNs;
    zorChanParams params = serverParams(Security::Plain);
    int lfd = _chanInit_(&params) < 0 ? -1 : listenFor(Security::Plain);
    if (lfd < 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    int idle = std::min(static_cast<int>(state.range(0)), idleConnectionsAllowed(0));
    ClientWorkers workers;
    list_ *active = nullptr;
    int accepted = 0;
    if (!workers.launch(Security::Plain, boundPort(lfd), 0, idle) ||
        !serveUntilReady(workers, idle, &active, &accepted)) {
        state.SkipWithError("the idle connections failed to connect");
        return;
    }
    for (int i = 0; i < 3; i++) _chanPoll_(nullptr, 0, &active, 0);
    // The thread's processor time: on a loaded machine the wall clock would
    // count the turns other processes take.
    double began = threadCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(_chanPoll_(nullptr, 0, &active, 0));
    double ns = (threadCpuSeconds() - began) * 1e9 / static_cast<double>(state.iterations());
    workers.start();
    std::vector<float> samples;
    uint64_t resumed = 0;
    if (!workers.finish(&samples, &resumed)) state.SkipWithError("no result from the clients");
    _chanInit_(&params);
    passNs[idle] = ns;
    state.counters["idle"] = idle;
    state.counters["cpu_ns/pass"] = ns;
    state.counters["ns/conn"] = idle > 0 ? ns / idle : 0;
    auto small = passNs.find(10);
    if (idle != 10 && small != passNs.end() && small->second > 0)
        state.counters["vs_10"] = ns / small->second;
}
BENCHMARK(BM_ChannelIdlePass)->Arg(10)->Arg(kIdleConnections)->UseRealTime()->MinTime(0.5);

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
