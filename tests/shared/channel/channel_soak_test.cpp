// Many clients against one echo loop on the channel layer: every message comes
// back whole and in order.
#include "shared/channel/channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/channel_support.h"

namespace {

constexpr int kConnections = 1000;
constexpr int kMessages = 100;
constexpr int kClientThreads = 8;

// Message `round` of connection `conn`: sizes from 0 to 299 body bytes, and
// contents that differ between connections and rounds.
std::string messageFor(int conn, int round) {
    int size = (conn * 31 + round * 17) % 300;
    std::string body(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; i++)
        body[static_cast<size_t>(i)] = static_cast<char>(conn + round * 3 + i);
    return header(106, size, round, conn) + body;
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;  // includes the 30 s receive time-out
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int connectTo(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One client thread: its connections send in lock step, one message each per
// round, and every echo is compared with what was sent. Every third
// connection splits its messages into two writes.
void runClients(int port, int first, int count, std::atomic<int> *failures,
                std::atomic<int> *received) {
    std::vector<int> fds;
    for (int c = first; c < first + count; c++) {
        int fd = connectTo(port);
        if (fd < 0) {
            failures->fetch_add(1);
            break;
        }
        fds.push_back(fd);
    }
    std::vector<char> got;
    for (int round = 0; round < kMessages && failures->load() == 0; round++) {
        for (size_t i = 0; i < fds.size(); i++) {
            int conn = first + static_cast<int>(i);
            std::string m = messageFor(conn, round);
            size_t cut = conn % 3 == 0 ? ZOR_MSGHDR_SIZE + 5 : m.size();
            if (cut > m.size()) cut = m.size();
            if (!writeAll(fds[i], m.data(), cut) ||
                !writeAll(fds[i], m.data() + cut, m.size() - cut))
                failures->fetch_add(1);
        }
        for (size_t i = 0; i < fds.size(); i++) {
            std::string expected = messageFor(first + static_cast<int>(i), round);
            got.assign(expected.size(), '\0');
            if (!readAll(fds[i], got.data(), got.size()) ||
                memcmp(got.data(), expected.data(), expected.size()) != 0) {
                failures->fetch_add(1);
            } else {
                received->fetch_add(1);
            }
        }
    }
    for (int fd : fds) close(fd);
}

int acceptAny(zor_msghdr *) {
    return 1;
}

TEST(ChannelSoak, ThousandClientsEchoedIntactAndInOrder) {
    zorChanParams params{};
    params.writeBatchLimit = 100;
    params.validator = acceptAny;
    ASSERT_EQ(_chanInit_(&params), 0);
    ASSERT_GE(params.tableSize, 2 * kConnections + 16) << "open-files limit too low";
    channel_t *listener = nullptr;
    int lfd = _chanListen_(0, 0, &listener);
    ASSERT_GE(lfd, 0);
    int port = boundPort(lfd);

    std::atomic<int> failures{0};
    std::atomic<int> received{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    const int perThread = kConnections / kClientThreads;
    for (int t = 0; t < kClientThreads; t++) {
        clients.emplace_back([&, t] {
            runClients(port, t * perThread, perThread, &failures, &received);
            finished.fetch_add(1);
        });
    }

    // The echo loop: one thread, one pass per turn, each message taken in the
    // turn it is reported and queued back unchanged.
    long echoed = 0;
    int accepted = 0;
    list_ *active = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (_chanPoll_(nullptr, 0, &active, 100) < 0 && errno != EINTR) break;
        for (void *p = active->forw; p != active; p = static_cast<channel_t *>(p)->forw) {
            auto *chan = static_cast<channel_t *>(p);
            if (chan->event == CHAN_EV_ERROR) {
                chan->state = CHAN_DORMANT;
            } else if (chan->event == CHAN_EV_READY && !chan->connected) {
                if (_chanAccept_(chan)) accepted++;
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
        // Done when every client has finished and every connection is released.
        if (finished.load() == kClientThreads && active->num == 1) break;
    }
    for (std::thread &t : clients) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(accepted, kConnections);
    EXPECT_EQ(echoed, static_cast<long>(kConnections) * kMessages);
    EXPECT_EQ(received.load(), kConnections * kMessages);
    EXPECT_EQ(active->num, 1);  // the listener alone
}

}  // namespace
