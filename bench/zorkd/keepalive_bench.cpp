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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/channel/channel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

sockaddr_storage loopback(int port) {
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss = loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string keepAlive() {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = 106;
    std::string m(ZOR_MSGHDR_SIZE, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, m.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    return m;
}

bool waitListening(int port) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        int fd = connectTo(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(5000);
    }
    return false;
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

struct Daemon {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

Daemon startZorkd() {
    Daemon d;
    std::string pattern = (std::filesystem::temp_directory_path() / "zorbench.XXXXXX").string();
    d.dir = mkdtemp(pattern.data());
    d.port = freePort();
    std::filesystem::create_directories(d.dir + "/work");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::ofstream(d.dir + "/tav.conf")
        << "TAV_MASTER_LIST=\"" << host << "\"\nTAV_KD_PORT=" << d.port << "\nTAV_WORKDIR=" << d.dir
        << "/work\nTAV_LOGDIR=" << d.dir << "\nTAV_LIBDIR=" << d.dir
        << "\nTAV_LOG_MASK=LOG_WARNING\nTAV_MAX_CONN=4096\n";
    std::ofstream(d.dir + "/ConsumerTrees.xml") << "<DistributionPolicyConfiguration/>\n";
    std::ofstream(d.dir + "/ResourceGroups.xml") << "<ResourceGroupConfiguration/>\n";
    std::string program = std::string(ZOR_BINARY_DIR) + "/bin/zorkd";
    d.pid = fork();
    if (d.pid == 0) {
        freopen("/dev/null", "w", stderr);
        execl(program.c_str(), program.c_str(), "-2", "-d", d.dir.c_str(), nullptr);
        _exit(127);
    }
    return d;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Round-trip times in microseconds of `n` connections, each with one request
// outstanding, for the run time; measured in a forked process.
std::vector<float> drive(int port, int n) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        std::vector<pollfd> fds;
        for (int i = 0; i < n; i++) fds.push_back({connectTo(port), POLLIN, 0});
        std::vector<Clock::time_point> sent(static_cast<size_t>(n));
        std::vector<float> rtt;
        const std::string req = keepAlive();
        for (int i = 0; i < n; i++) {
            sent[static_cast<size_t>(i)] = Clock::now();
            (void)!write(fds[static_cast<size_t>(i)].fd, req.data(), req.size());
        }
        auto end = Clock::now() + kRunTime;
        char reply[ZOR_MSGHDR_SIZE];
        while (Clock::now() < end) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (_chanReadAll_(fds[i].fd, reply, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) _exit(1);
                auto now = Clock::now();
                rtt.push_back(std::chrono::duration<float, std::micro>(now - sent[i]).count());
                sent[i] = now;
                (void)!write(fds[i].fd, req.data(), req.size());
            }
        }
        size_t count = rtt.size();
        (void)!write(pipeFd[1], &count, sizeof count);
        _chanWriteAll_(pipeFd[1], reinterpret_cast<const char *>(rtt.data()),
                       static_cast<int>(count * sizeof(float)));
        _exit(0);
    }
    close(pipeFd[1]);
    size_t count = 0;
    std::vector<float> rtt;
    if (read(pipeFd[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        rtt.resize(count);
        _chanReadAll_(pipeFd[0], reinterpret_cast<char *>(rtt.data()),
                      static_cast<int>(count * sizeof(float)));
    }
    close(pipeFd[0]);
    waitpid(pid, nullptr, 0);
    return rtt;
}

struct Figures {
    double rps = 0, p50 = 0, p99 = 0;
};

Figures figuresOf(std::vector<float> rtt) {
    Figures f;
    if (rtt.empty()) return f;
    std::sort(rtt.begin(), rtt.end());
    f.rps = static_cast<double>(rtt.size()) / std::chrono::duration<double>(kRunTime).count();
    f.p50 = rtt[rtt.size() / 2];
    f.p99 = rtt[rtt.size() * 99 / 100];
    return f;
}

void BM_KeepAlive(benchmark::State &state) {
    int clients = static_cast<int>(state.range(0));
    Figures daemon, echo;
    for (auto _ : state) {
        Daemon d = startZorkd();
        if (!waitListening(d.port)) {
            state.SkipWithError("zorkd did not start");
            stop(d.pid);
            return;
        }
        daemon = figuresOf(drive(d.port, clients));
        stop(d.pid);
        std::filesystem::remove_all(d.dir);

        int port = freePort();
        pid_t server = fork();
        if (server == 0) echoServer(port);
        waitListening(port);
        echo = figuresOf(drive(port, clients));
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
