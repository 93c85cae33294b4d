// Every host's rxm port on every loopback address, for benchmarks that run
// the daemon over thousands of hosts: one listener that accepts and holds
// each connection, so the start-up probe and the rxm syncs find the hosts up
// (the syncs are never answered, which leaves them so). The caller raises
// its open-file limit: each held connection takes a descriptor.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

class RxmAcceptor {
  public:
    explicit RxmAcceptor(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4096) != 0)
            return;
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                held_.push_back(c);
            }
        });
    }
    ~RxmAcceptor() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        for (int c : held_) close(c);
    }
    RxmAcceptor(const RxmAcceptor &) = delete;
    RxmAcceptor &operator=(const RxmAcceptor &) = delete;

    // Raises this process's open-file limit to its hard limit.
    static void raiseFileLimit() {
        rlimit nofile{};
        if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
            nofile.rlim_cur = nofile.rlim_max;
            setrlimit(RLIMIT_NOFILE, &nofile);
        }
    }

  private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> held_;
};
