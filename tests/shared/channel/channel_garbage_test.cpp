// Peers that send garbage: whatever bytes arrive on a plain, an
// authenticating or a TLS listener's connections, the one-thread owner loop
// keeps running, allocates within bounds, and releases every channel once
// its peer is gone. The sanitizers watch memory; a fixed seed keeps each run
// the same.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"

namespace {

constexpr int kConnectionsPerListener = 150;
constexpr char kPrincipal[] = "zorkd/garbagecluster";

// One peer's stream: random bytes, and headers with random opcodes
// (channel-control ones among them) and lengths (negative and huge among
// them) followed by some or none of the body they announce.
std::string garbageStream(std::mt19937 &rng) {
    std::string out;
    int pieces = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < pieces; i++) {
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0: {
                int n = std::uniform_int_distribution<int>(1, 300)(rng);
                for (int k = 0; k < n; k++) out += static_cast<char>(rng());
                break;
            }
            case 1: {
                int opcode = std::uniform_int_distribution<int>(-6, 220)(rng);
                int length = std::uniform_int_distribution<int>(0, 2)(rng) == 0
                                 ? static_cast<int>(rng())
                                 : std::uniform_int_distribution<int>(0, 400)(rng);
                out += header(opcode, length);
                int sent = std::uniform_int_distribution<int>(0, 400)(rng);
                for (int k = 0; k < sent; k++) out += static_cast<char>(rng());
                break;
            }
            case 2:
                // A well-formed message, so owners also take and answer some.
                out += message(std::uniform_int_distribution<int>(0, 214)(rng), "hello");
                break;
            default:
                // A token-shaped message whose counted block lies about its size.
                out += header(-1, 8) + std::string("\x7f\xff\xff\xff\x00\x00\x00\x10", 8);
                break;
        }
    }
    return out;
}

// Sends `stream` in random slices; the peer may stop reading at any time,
// so writes never wait.
void sendGarbage(int port, unsigned seed) {
    std::mt19937 rng(seed);
    std::string stream = garbageStream(rng);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) == 0) {
        size_t done = 0;
        while (done < stream.size()) {
            size_t slice = std::uniform_int_distribution<size_t>(1, 97)(rng);
            ssize_t n = send(fd, stream.data() + done, std::min(slice, stream.size() - done),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
}

int acceptAll(zor_msghdr *) {
    return 1;
}

class ChannelGarbageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zor_openlog_syslog("garbagetest", "LOG_DEBUG");
        std::string key = scratch_.write("tav.key", "0123456789abcdef0123456789abcdef");
        chmod(key.c_str(), 0600);
        conf_ = "key=" + key;
        plugin_ = std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so";
        params_.writeBatchLimit = 100;
        params_.validator = acceptAll;
        params_.plugins[0] = {1,
                              plugin_.data(),
                              nullptr,
                              const_cast<char *>(kPrincipal),
                              const_cast<char *>(kPrincipal),
                              conf_.data()};
        params_.pluginCount = 1;
        ASSERT_EQ(_chanInit_(&params_), 0);
    }
    void TearDown() override { zor_closelog(); }

    // One owner turn: accept, take and answer complete messages, close broken channels.
    void turn() {
        ASSERT_GE(_chanPoll_(nullptr, 0, &active_, 50), 0);
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw) {
            if (c->state == CHAN_DORMANT) continue;
            if (!c->connected) {
                if (c->event == CHAN_EV_READY) {
                    _chanAccept_(c);  // takes one pending connection, even when TLS refuses it
                    accepts_++;
                }
                continue;
            }
            if (c->event == CHAN_EV_ERROR) {
                c->state = CHAN_DORMANT;
                continue;
            }
            if (c->event == CHAN_EV_READY) {
                if (chanbuf_t *m = chanDequeue_(c)) {
                    zor_msghdr h = decodeHeader(m->data);
                    chanEnqueHeader(c, h.opcode + 1, 0);
                    _chanFreeBuf_(m);
                    taken_++;
                }
            }
        }
    }

    // Connections of the last turn that the owner has not closed.
    int openConnections() {
        int n = 0;
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw)
            if (c->connected && c->state != CHAN_DORMANT) n++;
        return n;
    }

    list_ *active_ = nullptr;
    int accepts_ = 0;
    int taken_ = 0;
    ScratchDir scratch_;
    std::string conf_, plugin_;
    zorChanParams params_{};
    SyslogCapture capture_;
};

TEST_F(ChannelGarbageTest, OwnerLoopSurvivesAndReleasesEveryChannel) {
    std::vector<int> ports;
    ports.push_back(boundPort(_chanServSocket_(0, 0)));
    ports.push_back(boundPort(_chanServSocketAuth_(0, 0)));
    ports.push_back(boundPort(_chanServSocketSSL_(0, nullptr)));
    for (int port : ports) ASSERT_GT(port, 0);

    std::atomic<bool> sent{false};
    std::thread peers([&] {
        unsigned seed = 1;
        for (int i = 0; i < kConnectionsPerListener; i++)
            for (int port : ports) sendGarbage(port, seed++);
        sent = true;
    });

    // Every peer closes its end, so every accepted channel must end broken
    // and be released; a loop that hangs or a channel that lingers fails here.
    const int total = kConnectionsPerListener * static_cast<int>(ports.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    turn();
    while (!sent || accepts_ < total || openConnections() > 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << openConnections() << " linger";
        turn();
    }
    peers.join();
    EXPECT_GT(taken_, 0) << "no well-formed message got through: the streams test nothing";
}

}  // namespace
