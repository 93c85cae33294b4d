// Round-trip measurement over plain loopback sockets, shared by the benchmarks
// that compare a daemon's answers with a peer's on the same machine: `n`
// connections each keep one request outstanding for kDriveTime, from a forked
// process so the measured daemon does not share this one's threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_xdr.h"

namespace rtt {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDriveTime = std::chrono::milliseconds(1500);

// A connection to the loopback port with Nagle off; -1 when refused.
inline int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool waitListening(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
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

// A message of the bare 28-byte header with this opcode (106 is a keep-alive).
inline std::string headerOnly(int opcode) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    std::string m(ZOR_MSGHDR_SIZE, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, m.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    return m;
}

// Reads one reply (header and body); its status, or -1.
inline int readReply(int fd, std::string &body) {
    char head[ZOR_MSGHDR_SIZE];
    if (_chanReadAll_(fd, head, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) return -1;
    XDR xdrs;
    xdrmem_create(&xdrs, head, ZOR_MSGHDR_SIZE, XDR_DECODE);
    zor_msghdr h{};
    bool ok = xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    if (!ok || h.length < 0) return -1;
    body.resize(static_cast<size_t>(h.length));
    if (h.length > 0 && _chanReadAll_(fd, body.data(), h.length) != h.length) return -1;
    return h.status;
}

// Round-trip times in microseconds of `n` connections, each with one request
// outstanding, for kDriveTime. `request(k)` gives the k-th request; a reply
// that cannot be read, or (with `zeroStatus`) one that is not 0, ends the run
// with no figures.
template <class Make>
std::vector<float> drive(int port, int n, Make request, bool zeroStatus = true) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        std::vector<pollfd> fds;
        for (int i = 0; i < n; i++) fds.push_back({connectTo(port), POLLIN, 0});
        std::vector<Clock::time_point> sent(static_cast<size_t>(n));
        std::vector<float> rtt;
        int k = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            sent[i] = Clock::now();
            const std::string req = request(k++);
            (void)!write(fds[i].fd, req.data(), req.size());
        }
        auto end = Clock::now() + kDriveTime;
        std::string body;
        while (Clock::now() < end) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                int status = readReply(fds[i].fd, body);
                if (status < 0 || (zeroStatus && status != 0)) _exit(1);
                auto now = Clock::now();
                rtt.push_back(std::chrono::duration<float, std::micro>(now - sent[i]).count());
                sent[i] = now;
                const std::string req = request(k++);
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
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rtt.clear();
    return rtt;
}

struct Figures {
    double rps = 0, p50 = 0, p99 = 0;
};

inline Figures figuresOf(std::vector<float> rtt) {
    Figures f;
    if (rtt.empty()) return f;
    std::sort(rtt.begin(), rtt.end());
    f.rps = static_cast<double>(rtt.size()) / std::chrono::duration<double>(kDriveTime).count();
    f.p50 = rtt[rtt.size() / 2];
    f.p99 = rtt[rtt.size() * 99 / 100];
    return f;
}

inline void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace rtt
