// Peers that send garbage: whatever bytes arrive on a plain, an
// authenticating or a TLS listener's connections, the one-thread owner loop
// keeps running, allocates within bounds, and releases every channel once
// its peer is gone. The sanitizers watch memory; a fixed seed keeps each run
// the same. Hostile peers that send slowly, never read, or never finish a
// handshake hold neither the loop nor more than bounded memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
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
#include "shared/channel/channel_internal.h"
#include "shared/channel/channel_tls.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"

namespace {

constexpr int kConnectionsPerListener = 150;
constexpr char kPrincipal[] = "zorkd/garbagecluster";
// A request the owner answers with a large reply.
constexpr int kBigRequest = 150;
constexpr int kBigReply = 4 << 20;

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
                    // Takes one pending connection, even when TLS refuses it.
                    channel_t *accepted = _chanAccept_(c);
                    if (accepted && knowEveryone_) _chanSetKnown_(accepted);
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
                    if (h.opcode == kBigRequest) {
                        auto *reply = static_cast<char *>(calloc(1, kBigReply));
                        std::string hdr = header(h.opcode + 1, kBigReply - ZOR_MSGHDR_SIZE);
                        memcpy(reply, hdr.data(), hdr.size());
                        _chanEnque_(c, reply, kBigReply);
                    } else {
                        chanEnqueHeader(c, h.opcode + 1, 0);
                    }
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

    // Whether the owner has left open the channel of the peer's local port.
    bool isOpen(int localPort) {
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw) {
            if (!c->connected || c->state == CHAN_DORMANT) continue;
            const auto *in = reinterpret_cast<const sockaddr_in *>(&c->peer);
            if (ntohs(in->sin_port) == localPort) return true;
        }
        return false;
    }
    // Every channel of the last turn's active list, summed: unwritten replies.
    long long repliesHeld() {
        long long n = 0;
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw)
            if (c->connected && c->state != CHAN_DORMANT) n += chanQueuedBytes_(c);
        return n;
    }

    list_ *active_ = nullptr;
    bool knowEveryone_ = false;  // the owner marks each accepted channel known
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

// A connected non-blocking client socket, or -1.
int connectNonBlocking(int port) {
    int fd = connectLoopback(port);
    if (fd >= 0) _chanNonBlock_(fd);
    return fd;
}

// Connected channels of the active list that are still in a handshake:
// authenticating, or a TLS accept not finished.
int handshaking(list_ *active) {
    int n = 0;
    for (auto *c = reinterpret_cast<channel_t *>(active->forw);
         c != reinterpret_cast<channel_t *>(active); c = c->forw)
        if (c->connected && c->state != CHAN_DORMANT &&
            (c->state == CHAN_AUTH_SERVER || (c->sslFlags & CHAN_SSL_ACCEPTING)))
            n++;
    return n;
}

// Peers that trickle huge bodies, peers that send requests and read none of
// the large replies, and peers that open a TLS or authentication handshake and
// never finish it, all at once: the loop answers another client in the same
// two turns as when alone, the memory the channels hold stays within the
// budget and bounds, and the handshakes are closed at their deadline.
TEST_F(ChannelGarbageTest, HostilePeersHoldNeitherTheLoopNorUnboundedMemory) {
    constexpr int kSlowPeers = 16;
    constexpr int kSlowBody = 16 << 20;    // announced
    constexpr int kSlowSent = 512 * 1024;  // sent, at most
    constexpr int kNonReaders = 2;
    constexpr int kRequestsEach = 16;  // 64 MiB of replies each, if all were answered
    constexpr int kSilentEach = 12;    // per kind of handshake
    constexpr long long kBudget = 1 << 20;
    _chanSetBodyBudget_(kBudget);
    _chanSetHandshakeTimeout_(300);
    const int plainPort = boundPort(_chanServSocket_(0, 0));
    const int authPort = boundPort(_chanServSocketAuth_(0, 0));
    const int tlsPort = boundPort(_chanServSocketSSL_(0, nullptr));
    size_t before = allocatedBytes();

    std::vector<int> fds;
    std::vector<int> slow;
    std::vector<size_t> slowSent(kSlowPeers, 0);
    const std::string slowStream = header(12, kSlowBody) + bodyOf(kSlowSent, 3);
    for (int i = 0; i < kSlowPeers; i++) slow.push_back(connectNonBlocking(plainPort));
    std::string requests;
    for (int i = 0; i < kRequestsEach; i++) requests += header(kBigRequest, 0, i);
    for (int i = 0; i < kNonReaders; i++) {
        int fd = connectNonBlocking(plainPort);
        ASSERT_EQ(send(fd, requests.data(), requests.size(), 0),
                  static_cast<ssize_t>(requests.size()));
        fds.push_back(fd);
    }
    const std::string cutHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (int i = 0; i < kSilentEach; i++) {
        fds.push_back(connectNonBlocking(tlsPort));
        fds.push_back(connectNonBlocking(authPort));
        int cut = connectNonBlocking(tlsPort);
        ASSERT_EQ(send(cut, cutHello.data(), cutHello.size(), 0),
                  static_cast<ssize_t>(cutHello.size()));
        fds.push_back(cut);
    }
    int idle = connectNonBlocking(plainPort);
    int good = connectNonBlocking(plainPort);
    ASSERT_GE(good, 0);
    const int total = kSlowPeers + kNonReaders + 3 * kSilentEach + 2;

    auto feedSlowPeers = [&] {
        for (int i = 0; i < kSlowPeers; i++) {
            ssize_t n = send(slow[i], slowStream.data() + slowSent[i],
                             slowStream.size() - slowSent[i], MSG_DONTWAIT);
            if (n > 0) slowSent[i] += static_cast<size_t>(n);
        }
    };
    // The listeners take one connection per turn each.
    auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (accepts_ < total) {
        feedSlowPeers();
        turn();
        ASSERT_LT(std::chrono::steady_clock::now(), patience) << accepts_ << " accepted";
    }

    int rounds = 0;
    int worstTurns = 0;
    long long slowestTurnUs = 0;
    long long mostBodies = 0;  // bytes held for bodies being received
    long long mostQueued = 0;  // unwritten replies of one channel
    for (;;) {
        feedSlowPeers();
        // One round of the well-behaved client: a request, and the turns
        // until its answer is in.
        const std::string request = header(40, 0, rounds);
        ASSERT_EQ(send(good, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        char reply[ZOR_MSGHDR_SIZE];
        int turns = 0;
        ssize_t got = 0;
        while (got < ZOR_MSGHDR_SIZE && turns < 100) {
            auto start = std::chrono::steady_clock::now();
            turn();
            slowestTurnUs = std::max<long long>(
                slowestTurnUs, std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
            turns++;
            ssize_t n = recv(good, reply + got, sizeof reply - got, MSG_DONTWAIT);
            if (n > 0) got += n;
        }
        ASSERT_EQ(got, ZOR_MSGHDR_SIZE);
        EXPECT_EQ(decodeHeader(reply).opcode, 41);
        worstTurns = std::max(worstTurns, turns);
        rounds++;

        mostBodies = std::max(mostBodies, chanBodyBytes_());
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw)
            mostQueued = std::max(mostQueued, chanQueuedBytes_(c));
        if (handshaking(active_) == 0 && rounds >= 20) break;
        ASSERT_LT(std::chrono::steady_clock::now(), patience)
            << handshaking(active_) << " still handshaking";
    }
    size_t after = allocatedBytes();
    RecordProperty("slowest_turn_us", static_cast<int>(slowestTurnUs));
    RecordProperty("rounds", rounds);

    EXPECT_LE(worstTurns, 2) << "another client waited for the hostile ones";
    EXPECT_LE(mostBodies, kBudget + kSlowPeers * kChanBodyStep);
    EXPECT_LE(mostQueued, kChanSendQueueBound + kBigReply);
    // What the channels may hold: the body budget with one first step per
    // slow peer, and each non-reader's bounded replies.
    size_t bound = static_cast<size_t>(kBudget + kSlowPeers * kChanBodyStep +
                                       kNonReaders * (kChanSendQueueBound + kBigReply)) +
                   (8 << 20);
    EXPECT_LE(after, before + bound) << "allocated " << (after - before);
    EXPECT_LT(taken_, rounds + kNonReaders * kRequestsEach) << "non-readers were read to the end";
    EXPECT_TRUE(capture_.logged("not finished within 300 ms"));
    // Ordinary connections stay, however idle or slow.
    EXPECT_EQ(openConnections(), kSlowPeers + kNonReaders + 2);

    for (int fd : slow) close(fd);
    for (int fd : fds) close(fd);
    close(idle);
    close(good);
}

// The local port of a connected socket.
int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Peers that pipeline large requests and read none of the replies: a peer
// the owner does not know is held to a few replies, and peers it knows are
// held together to the total budget, while another client is answered in
// the same two turns as when alone.
TEST_F(ChannelGarbageTest, NonReadingPeersHoldNoMoreThanTheReplyBudget) {
    constexpr int kPeers = 16;
    constexpr int kRequestsEach = 24;  // 96 MiB of replies each, if all were answered
    constexpr long long kBudget = 24LL << 20;
    struct Case {
        const char *what;
        bool known;
        long long mostEach;   // what one peer may hold
        long long mostTotal;  // what all together may hold
    };
    const Case cases[] = {
        {"unknown peers", false, kChanUnknownSendBound + kBigReply,
         kPeers * (kChanUnknownSendBound + kBigReply)},
        // Each pass reads at most one request of a peer that is not held back.
        {"known peers", true, kChanSendQueueBound + kBigReply,
         kBudget + static_cast<long long>(kPeers) * kBigReply},
    };
    const long long oldBudget = _chanSetReplyBudget_(kBudget);
    const int port = boundPort(_chanServSocket_(0, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        knowEveryone_ = c.known;
        const int acceptedBefore = accepts_;
        std::vector<int> peers;
        std::string requests;
        for (int i = 0; i < kRequestsEach; i++) requests += header(kBigRequest, 0, i);
        for (int i = 0; i < kPeers; i++) {
            int fd = connectNonBlocking(port);
            ASSERT_EQ(send(fd, requests.data(), requests.size(), 0),
                      static_cast<ssize_t>(requests.size()));
            peers.push_back(fd);
        }
        int good = connectNonBlocking(port);
        while (accepts_ < acceptedBefore + kPeers + 1) turn();
        const int takenBefore = taken_;
        long long mostTotal = 0, mostEach = 0;
        int worstTurns = 0;
        for (int round = 0; round < 40; round++) {
            const std::string request = header(40, 0, round);
            ASSERT_EQ(send(good, request.data(), request.size(), 0),
                      static_cast<ssize_t>(request.size()));
            char reply[ZOR_MSGHDR_SIZE];
            ssize_t got = 0;
            int turns = 0;
            while (got < ZOR_MSGHDR_SIZE && turns < 100) {
                turn();
                turns++;
                ssize_t n = recv(good, reply + got, sizeof reply - got, MSG_DONTWAIT);
                if (n > 0) got += n;
            }
            ASSERT_EQ(got, ZOR_MSGHDR_SIZE);
            worstTurns = std::max(worstTurns, turns);
            mostTotal = std::max(mostTotal, repliesHeld());
            for (auto *ch = reinterpret_cast<channel_t *>(active_->forw);
                 ch != reinterpret_cast<channel_t *>(active_); ch = ch->forw)
                mostEach = std::max(mostEach, chanQueuedBytes_(ch));
        }
        EXPECT_LE(worstTurns, 2) << "another client waited for the non-readers";
        EXPECT_LE(mostEach, c.mostEach);
        EXPECT_LE(mostTotal, c.mostTotal);
        EXPECT_LT(taken_ - takenBefore, 40 + kPeers * kRequestsEach) << "read to the end";
        for (int fd : peers) close(fd);
        close(good);
        for (int i = 0; i < 10 && openConnections() > 0; i++) turn();
    }
    _chanSetReplyBudget_(oldBudget);
}

// A clock tests move: the time of day plus an offset.
std::atomic<long long> clockOffsetMs{0};
void movedClock(struct timeval *now) {
    gettimeofday(now, nullptr);
    long long us = now->tv_usec + clockOffsetMs.load() * 1000;
    now->tv_sec += us / 1000000;
    now->tv_usec = us % 1000000;
}

// The time-outs for idle and stalled peers, with a moved clock: a peer that
// never completes a message is closed at the connect time-out; one whose
// message stops growing, at the read time-out; a peer that keeps trickling,
// one that spoke and is idle, and one the owner knows stay. Off, they close
// nobody.
TEST_F(ChannelGarbageTest, IdleAndStalledPeersCloseAtTheirTimeOuts) {
    clockOffsetMs = 0;
    chanClock_t oldClock = _chanSetClock_(movedClock);
    const int port = boundPort(_chanServSocket_(0, 0));
    struct Peer {
        const char *what;
        std::string first;    // sent at once
        bool known;           // the owner marks it known
        bool trickles;        // sends one more byte at each step
        int closedAfterStep;  // the step after which it is closed; -1 never
        int fd = -1;
    };
    const std::string spoke = message(12, "hello");
    std::vector<Peer> peers = {
        {"idle from the start", "", false, false, 0},
        {"stuck in its first header", header(12, 10).substr(0, 10), false, false, 0},
        {"idle after a message", spoke, false, false, -1},
        {"known and idle", "", true, false, -1},
        {"stuck in a later header", spoke + header(12, 10).substr(0, 10), false, false, 2},
        {"stalled in a later body", spoke + header(12, 100) + bodyOf(40, 1), false, false, 2},
        {"trickling a later body", spoke + header(12, 100000), false, true, -1},
    };
    // Off by default: nothing closes however long the peers wait.
    for (Peer &p : peers) {
        p.fd = connectNonBlocking(port);
        if (!p.first.empty()) sendAll(p.fd, p.first);
    }
    while (accepts_ < static_cast<int>(peers.size())) turn();
    for (int i = 0; i < 5; i++) turn();
    for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
         c != reinterpret_cast<channel_t *>(active_); c = c->forw) {
        if (!c->connected) continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(&c->peer);
        for (Peer &p : peers)
            if (p.known && ntohs(in->sin_port) == localPort(p.fd)) _chanSetKnown_(c);
    }
    clockOffsetMs = 3600 * 1000;
    for (int i = 0; i < 3; i++) turn();
    EXPECT_EQ(openConnections(), static_cast<int>(peers.size()));
    for (Peer &p : peers) close(p.fd);
    for (int i = 0; i < 10 && openConnections() > 0; i++) turn();

    // On: accepted now, so the connect time-out counts from here.
    _chanSetConnectTimeout_(5000);
    _chanSetReadTimeout_(60000);
    clockOffsetMs = 0;
    const int acceptedBefore = accepts_;
    for (Peer &p : peers) {
        p.fd = connectNonBlocking(port);
        if (!p.first.empty()) sendAll(p.fd, p.first);
    }
    while (accepts_ < acceptedBefore + static_cast<int>(peers.size())) turn();
    for (int i = 0; i < 5; i++) turn();
    for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
         c != reinterpret_cast<channel_t *>(active_); c = c->forw) {
        if (!c->connected || c->state == CHAN_DORMANT) continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(&c->peer);
        for (Peer &p : peers)
            if (p.known && ntohs(in->sin_port) == localPort(p.fd)) _chanSetKnown_(c);
    }
    // Steps: past the connect time-out; then twice 40 s, so that a message
    // that stopped growing passes the read time-out at the second.
    const long long steps[] = {5100, 45100, 85100};
    for (int step = 0; step < 3; step++) {
        SCOPED_TRACE(step);
        for (Peer &p : peers)
            if (p.trickles) sendAll(p.fd, "x");
        clockOffsetMs = steps[step];
        for (int i = 0; i < 5; i++) turn();
        for (const Peer &p : peers) {
            bool closed = p.closedAfterStep >= 0 && step >= p.closedAfterStep;
            EXPECT_EQ(isOpen(localPort(p.fd)), !closed) << p.what;
        }
    }
    EXPECT_TRUE(capture_.logged("sent no complete message within 5000 ms"));
    EXPECT_TRUE(capture_.logged("made no progress for 60000 ms"));
    for (Peer &p : peers) close(p.fd);
    _chanSetConnectTimeout_(0);
    _chanSetReadTimeout_(0);
    _chanSetClock_(oldClock);
}

}  // namespace
