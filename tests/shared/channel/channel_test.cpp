#include "shared/channel/channel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/channel/channel_internal.h"
#include "shared/channel/channel_tls.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/refusing_port.h"
#include "tests/support/subprocess.h"

namespace {

int connectTo(int port) {
    return connectLoopback(port);
}

// A raw listener on a free loopback port whose queue is full after one
// connection: a further connect to it stays in progress.
struct FullListener {
    int listenFd = -1;
    int queuedFd = -1;
    int port = 0;
    FullListener() {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = loopback(0);
        bind(listenFd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        listen(listenFd, 0);
        port = boundPort(listenFd);
        queuedFd = connectTo(port);
    }
    ~FullListener() {
        close(queuedFd);
        close(listenFd);
    }
};

// Reads exactly n bytes, waiting at most 5 s for each piece; less on end of
// file or time-out.
std::string receive(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// True when the peer of `fd` closed it (end of file within 5 s).
bool peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

chanbuf_t *recvEntry(channel_t *chan) {
    return chan->recv->num ? reinterpret_cast<chanbuf_t *>(chan->recv->forw) : nullptr;
}

std::string entryText(const chanbuf_t *e) {
    return std::string(e->data, static_cast<size_t>(e->len));
}

int acceptOpcodesUpTo214(zor_msghdr *h) {
    return h->opcode >= 0 && h->opcode <= 214;
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zor_openlog_syslog("chantest", "LOG_DEBUG");
        params_.writeBatchLimit = 100;
        params_.validator = acceptOpcodesUpTo214;
        ASSERT_EQ(_chanInit_(&params_), 0);
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        _chanSetClock_(nullptr);
        _chanSetBodyBudget_(0);
        _chanSetHandshakeTimeout_(0);
        _chanSetWriteTimeout_(0);
        zor_closelog();
    }

    int pass(int timeoutMs = 5000) { return _chanPoll_(nullptr, 0, &active_, timeoutMs); }

    channel_t *listen() {
        channel_t *listener = nullptr;
        int fd = _chanListen_(0, 0, &listener);
        EXPECT_GE(fd, 0);
        port_ = boundPort(fd);
        return listener;
    }
    int client() {
        int fd = connectTo(port_);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return fd;
    }
    // Passes until the listener reports a connection; then accepts it.
    channel_t *acceptFrom(channel_t *listener) {
        if (waitEvent(listener) != CHAN_EV_READY) return nullptr;
        return _chanAccept_(listener);
    }
    // A listener and one accepted connection with its client side.
    channel_t *connection(int *clientFd) {
        channel_t *listener = listen();
        *clientFd = client();
        channel_t *chan = acceptFrom(listener);
        EXPECT_NE(chan, nullptr);
        return chan;
    }
    // Passes (at most 5 s in all) until `chan` reports an event.
    int waitEvent(channel_t *chan) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pass(100);
            if (chan->event != CHAN_EV_NONE) return chan->event;
        }
        return CHAN_EV_NONE;
    }
    bool logged(const std::string &part) { return capture_.logged(part); }
    // The listener channel of descriptor `fd`, from the last pass's active list.
    channel_t *listenerOf(int fd) {
        pass(0);
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw)
            if (c->fd == fd && !c->connected) return c;
        return nullptr;
    }

    SyslogCapture capture_;
    zorChanParams params_{};
    list_ *active_ = nullptr;
    int port_ = 0;
    std::vector<int> clients_;
};

TEST_F(ChannelTest, HeaderOnlyMessageIsReportedInTheSamePass) {
    int fd;
    channel_t *chan = connection(&fd);
    EXPECT_GE(chan->fd, 12);
    EXPECT_TRUE(fcntl(chan->fd, F_GETFL) & O_NONBLOCK);
    sendAll(fd, header(106, 0, 7));

    pass();
    ASSERT_EQ(chan->event, CHAN_EV_READY);
    chanbuf_t *e = nullptr;
    ASSERT_EQ(chanPeek_(chan, &e), 0);
    EXPECT_EQ(e->len, ZOR_MSGHDR_SIZE);
    EXPECT_EQ(decodeHeader(e->data).opcode, 106);
    EXPECT_EQ(decodeHeader(e->data).seqno, 7);
    chanbuf_t *taken = chanDequeue_(chan);
    EXPECT_EQ(taken, e);
    _chanFreeBuf_(taken);
    EXPECT_EQ(chanPeek_(chan, &e), -1);
    EXPECT_EQ(chanDequeue_(chan), nullptr);
}

// Each piece is written and read in its own pass; only the last completes it.
TEST_F(ChannelTest, MessageArrivingInPiecesIsAssembled) {
    const std::string msg = message(12, bodyOf(100, 3), 9);
    const std::vector<std::vector<size_t>> splits = {
        {10, 18, 50, 50},  // header in two reads, body in two
        {28, 1, 99},       // header alone, then the body byte by byte and the rest
        {5, 123},          // part of the header, then everything else
    };
    channel_t *listener = listen();
    for (const auto &pieces : splits) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        int fd = client();
        channel_t *chan = acceptFrom(listener);
        ASSERT_NE(chan, nullptr);
        size_t at = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            sendAll(fd, msg.substr(at, pieces[i]));
            at += pieces[i];
            pass();
            if (i + 1 < pieces.size()) {
                EXPECT_EQ(chan->event, CHAN_EV_NONE);
                EXPECT_EQ(chanPeek_(chan, nullptr), -1);
            }
        }
        ASSERT_EQ(chan->event, CHAN_EV_READY);
        chanbuf_t *e = chanDequeue_(chan);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(entryText(e), msg);
        _chanFreeBuf_(e);
        chan->state = CHAN_DORMANT;
    }
}

// A peer that sends its next message before the first was taken is not
// mistaken for one that closed: nothing more is read until the first is taken.
TEST_F(ChannelTest, WaitingMessageHoldsFurtherInputUntilTaken) {
    int fd;
    channel_t *chan = connection(&fd);
    const std::string first = message(8, bodyOf(40, 1), 1);
    const std::string second = message(10, bodyOf(12, 2), 2);
    sendAll(fd, first + second);

    ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
    for (int i = 0; i < 3; i++) {
        pass(20);
        EXPECT_EQ(chan->event, CHAN_EV_NONE) << "pass " << i;
    }
    chanbuf_t *e = chanDequeue_(chan);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(entryText(e), first);
    _chanFreeBuf_(e);

    ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
    e = chanDequeue_(chan);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(entryText(e), second);
    _chanFreeBuf_(e);
}

// Messages that arrive together are read together but reported one per pass,
// each once the one before was taken, whole and in order, even where one read
// ends inside a header or a body.
TEST_F(ChannelTest, MessagesSentTogetherAreTakenOneByOne) {
    struct Case {
        const char *what;
        std::vector<std::string> messages;
        size_t firstWrite;  // bytes sent before the rest; 0 for all at once
    };
    std::vector<std::string> headers;
    for (int i = 0; i < 6; i++) headers.push_back(header(106, 0, i));
    const Case cases[] = {
        {"six headers", headers, 0},
        {"small, large, small",
         {message(8, bodyOf(40, 1), 1), message(9, bodyOf(40000, 2), 2), header(10, 0, 3)},
         0},
        {"a read ending inside the second header",
         {message(8, bodyOf(64, 3), 1), message(9, bodyOf(64, 4), 2)},
         ZOR_MSGHDR_SIZE + 64 + 10},
        {"a read ending inside the second body",
         {message(8, bodyOf(64, 5), 1), message(9, bodyOf(64, 6), 2)},
         2 * ZOR_MSGHDR_SIZE + 64 + 30},
    };
    channel_t *listener = listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = client();
        channel_t *chan = acceptFrom(listener);
        ASSERT_NE(chan, nullptr);
        std::string all;
        for (const std::string &m : c.messages) all += m;
        size_t first = c.firstWrite ? c.firstWrite : all.size();
        sendAll(fd, all.substr(0, first));
        for (size_t i = 0; i < c.messages.size(); i++) {
            if (i == 1 && first < all.size()) {
                pass(20);  // what was read ahead of the rest is taken in
                EXPECT_EQ(chan->event, CHAN_EV_NONE);
                sendAll(fd, all.substr(first));
            }
            ASSERT_EQ(waitEvent(chan), CHAN_EV_READY) << "message " << i;
            pass(20);
            EXPECT_EQ(chan->event, CHAN_EV_NONE) << "reported again before taken";
            chanbuf_t *e = chanDequeue_(chan);
            ASSERT_NE(e, nullptr);
            EXPECT_TRUE(entryText(e) == c.messages[i]) << "message " << i;
            _chanFreeBuf_(e);
        }
        pass(20);
        EXPECT_EQ(chan->event, CHAN_EV_NONE);
        EXPECT_EQ(chanBodyBytes_(), 0);
        chan->state = CHAN_DORMANT;
    }
}

// Headers that end the connection before anything is allocated for them.
TEST_F(ChannelTest, BadHeadersBreakTheChannel) {
    struct Case {
        int opcode;
        int length;
        const char *logPart;
    };
    const Case cases[] = {
        {300, 0, "invalid 300 operation code received socket"},
        {8, -1, "invalid message length -1"},
        {8, ZOR_CHAN_MAXBODY + 1, "invalid message length 268435457"},
        {8, INT_MAX, "invalid message length 2147483647"},
        {-2, 0, "Operations were declined by"},
    };
    channel_t *listener = listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logPart);
        capture_.clear();
        int fd = client();
        channel_t *chan = acceptFrom(listener);
        ASSERT_NE(chan, nullptr);
        sendAll(fd, header(c.opcode, c.length));
        ASSERT_EQ(waitEvent(chan), CHAN_EV_ERROR);
        EXPECT_TRUE(logged(c.logPart));
        chanbuf_t *e = recvEntry(chan);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->len, ZOR_MSGHDR_SIZE);
        EXPECT_EQ(chanPeek_(chan, nullptr), 0);  // the header alone, never grown
        chan->state = CHAN_DORMANT;
    }
}

TEST_F(ChannelTest, TokenOnPlainChannelIsDeclinedAndNotDelivered) {
    int fd;
    channel_t *chan = connection(&fd);
    sendAll(fd, message(-1, bodyOf(24, 5)));
    for (int i = 0; i < 3; i++) {
        pass(50);
        EXPECT_NE(chan->event, CHAN_EV_READY);
    }
    EXPECT_TRUE(logged("authentication request from " + std::string(chan->peerText) +
                       " was declined, since authentication is not configured."));
    EXPECT_TRUE(chan->flags & CHAN_FLAG_AUTHREFUSED);
    std::string reply = receive(fd, ZOR_MSGHDR_SIZE);
    ASSERT_EQ(reply.size(), static_cast<size_t>(ZOR_MSGHDR_SIZE));
    EXPECT_EQ(decodeHeader(reply.data()).opcode, -2);
    EXPECT_EQ(decodeHeader(reply.data()).length, 0);
}

TEST_F(ChannelTest, ReadWinsOverWriteInOnePass) {
    int fd;
    channel_t *chan = connection(&fd);
    ASSERT_EQ(chanEnqueHeader(chan, 107, 0), 0);
    sendAll(fd, header(106, 0));
    pass();
    EXPECT_EQ(chan->event, CHAN_EV_READY);
    EXPECT_EQ(chan->send->num, 1);
    _chanFreeBuf_(chanDequeue_(chan));
    pass();
    EXPECT_EQ(chan->send->num, 0);
    std::string reply = receive(fd, ZOR_MSGHDR_SIZE);
    ASSERT_EQ(reply.size(), static_cast<size_t>(ZOR_MSGHDR_SIZE));
    EXPECT_EQ(decodeHeader(reply.data()).opcode, 107);
}

// A reply written at once still leaves the channel to the poll loop, which
// must never wait on the peer: a header whose body is held back does not
// stall the pass (a child is killed by its alarm when it does).
TEST_F(ChannelTest, DirectReplyLeavesTheChannelNonBlocking) {
    int fd;
    channel_t *chan = connection(&fd);
    const std::string reply = message(107, bodyOf(20, 1));
    ASSERT_EQ(_chanWrite_(chan, reply.data(), static_cast<int>(reply.size())),
              static_cast<int>(reply.size()));
    EXPECT_TRUE(fcntl(chan->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(receive(fd, reply.size()), reply);

    sendAll(fd, header(12, 100));
    int rc = runInChild([&] {
        alarm(10);
        pass();
        return chan->event == CHAN_EV_NONE && chanPeek_(chan, nullptr) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "128 + 14: the pass blocked in a read";
}

TEST_F(ChannelTest, RepliesLeaveInBatchesInOrder) {
    int fd;
    channel_t *chan = connection(&fd);
    std::string expected;
    for (int i = 0; i < 150; i++) {
        std::string m = message(9, bodyOf(i % 8 * 4, i), i);
        expected += m;
        char *data = static_cast<char *>(malloc(m.size()));
        memcpy(data, m.data(), m.size());
        ASSERT_EQ(_chanEnque_(chan, data, static_cast<int>(m.size())), 0);
    }
    pass();
    EXPECT_EQ(chan->send->num, 49);
    pass();
    EXPECT_EQ(chan->send->num, 0);
    EXPECT_EQ(receive(fd, expected.size()), expected);
}

// A flush at the end of the turn sends what the turn queued, a batch per
// channel like a pass; held chunk replies wait for their chunk reply.
TEST_F(ChannelTest, FlushSendsTheTurnsRepliesAtOnce) {
    struct Case {
        const char *what;
        int replies;
        bool chunk;
        int leftAfterFlush;
    };
    const Case cases[] = {
        {"one reply", 1, false, 0},
        {"more than a batch", 150, false, 49},
        {"replies held for a chunk", 3, true, 0},
    };
    channel_t *listener = listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = client();
        channel_t *chan = acceptFrom(listener);
        ASSERT_NE(chan, nullptr);
        sendAll(fd, header(106, 0));
        ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
        _chanFreeBuf_(chanDequeue_(chan));
        if (c.chunk) chan->flags |= CHAN_FLAG_CHUNK;
        std::string expected;
        for (int i = 0; i < c.replies; i++) {
            std::string m = message(107, bodyOf(i % 5 * 8, i), i);
            expected += m;
            char *data = static_cast<char *>(malloc(m.size()));
            memcpy(data, m.data(), m.size());
            ASSERT_EQ(_chanEnque_(chan, data, static_cast<int>(m.size())), 0);
        }
        ASSERT_EQ(_chanFlush_(), 0);
        EXPECT_EQ(chan->event, CHAN_EV_READY) << "the pass's event stays for the owner";
        if (c.chunk) {
            EXPECT_EQ(chan->chunk->num, c.replies);
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 50), 0) << "a held reply left";
            ASSERT_EQ(_chanChunkReply_(chan, 207), 0);
            ASSERT_EQ(_chanFlush_(), 0);
            expected = header(207, static_cast<int>(expected.size())) + expected;
        }
        EXPECT_EQ(chan->send->num, c.leftAfterFlush);
        // Whatever the flush left goes out with the passes.
        std::string got;
        for (int i = 0; i < 50 && got.size() < expected.size(); i++) {
            got += receive(fd, std::min<size_t>(expected.size() - got.size(), 4096));
            if (chan->send->num) pass(10);
        }
        EXPECT_TRUE(got == expected);
        chan->state = CHAN_DORMANT;
    }
}

// A peer that reset its connection breaks it in the flush; the next pass
// reports it.
TEST_F(ChannelTest, WriteThatBreaksInAFlushIsReportedByTheNextPass) {
    int fd;
    channel_t *chan = connection(&fd);
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    clients_.clear();
    int event = CHAN_EV_NONE;
    for (int i = 0; i < 20 && event == CHAN_EV_NONE; i++) {
        ASSERT_EQ(chanEnqueHeader(chan, 107, 0), 0);
        ASSERT_EQ(_chanFlush_(), 0);
        pass(0);
        event = chan->event;
    }
    EXPECT_EQ(event, CHAN_EV_ERROR);
}

TEST_F(ChannelTest, ChunkReplyConcatenatesHeldReplies) {
    int fd;
    channel_t *chan = connection(&fd);
    const std::string replies[] = {message(9, bodyOf(12, 1), 1), header(107, 0, 2),
                                   message(13, bodyOf(32, 3), 3)};
    ASSERT_EQ(replies[0].size() + replies[1].size() + replies[2].size(), 128u);
    chan->flags |= CHAN_FLAG_CHUNK;
    for (const std::string &r : replies) {
        char *data = static_cast<char *>(malloc(r.size()));
        memcpy(data, r.data(), r.size());
        _chanEnque_(chan, data, static_cast<int>(r.size()));
    }
    EXPECT_EQ(chan->chunk->num, 3);
    EXPECT_EQ(chan->send->num, 0);

    ASSERT_EQ(_chanChunkReply_(chan, 207), 0);
    EXPECT_FALSE(chan->flags & CHAN_FLAG_CHUNK);
    EXPECT_EQ(chan->chunk->num, 0);
    ASSERT_EQ(chanEnqueHeader(chan, 107, 0), 0);  // replies go out directly again
    EXPECT_EQ(chan->send->num, 2);
    pass();

    std::string got = receive(fd, 28 + 128 + 28);
    ASSERT_EQ(got.size(), 28u + 128 + 28);
    zor_msghdr h = decodeHeader(got.data());
    EXPECT_EQ(h.opcode, 207);
    EXPECT_EQ(h.length, 128);
    EXPECT_EQ(got.substr(28, 128), replies[0] + replies[1] + replies[2]);
    EXPECT_EQ(decodeHeader(got.data() + 156).opcode, 107);
}

TEST_F(ChannelTest, ClosedChannelIsReleasedAtTheNextPass) {
    int fd;
    channel_t *chan = connection(&fd);
    int chanFd = chan->fd;
    chan->state = CHAN_DORMANT;
    pass(0);
    EXPECT_EQ(chan->fd, -1);
    EXPECT_EQ(fcntl(chanFd, F_GETFD), -1);
    EXPECT_TRUE(peerClosed(fd));
    for (void *p = active_->forw; p != active_; p = static_cast<channel_t *>(p)->forw)
        EXPECT_NE(p, chan);
}

// A pass skips channels with nothing pending; whatever then happens to one,
// from its peer or its owner, is handled as on any other channel.
TEST_F(ChannelTest, QuietChannelsAreServedLikeTheOthers) {
    channel_t *listener = listen();
    std::vector<int> fds;
    std::vector<channel_t *> chans;
    for (int i = 0; i < 4; i++) {
        fds.push_back(client());
        chans.push_back(acceptFrom(listener));
        ASSERT_NE(chans.back(), nullptr);
    }
    auto settle = [&] {
        for (int i = 0; i < 3; i++) pass(0);
    };
    settle();

    // Input on two of them: each reported once, the others not at all.
    auto reportedBoth = [&](channel_t *x, channel_t *y) {
        bool seenX = false, seenY = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((!seenX || !seenY) && std::chrono::steady_clock::now() < end) {
            pass(100);
            seenX = seenX || x->event == CHAN_EV_READY;
            seenY = seenY || y->event == CHAN_EV_READY;
            for (channel_t *chan : chans) {
                if (chan != x && chan != y) {
                    EXPECT_EQ(chan->event, CHAN_EV_NONE);
                }
            }
        }
        return seenX && seenY;
    };
    sendAll(fds[0], header(106, 0, 1));
    sendAll(fds[2], header(106, 0, 2));
    ASSERT_TRUE(reportedBoth(chans[0], chans[2]));
    pass(0);
    for (channel_t *chan : chans) EXPECT_EQ(chan->event, CHAN_EV_NONE);
    EXPECT_EQ(decodeHeader(recvEntry(chans[0])->data).seqno, 1);
    EXPECT_EQ(decodeHeader(recvEntry(chans[2])->data).seqno, 2);
    _chanFreeBuf_(chanDequeue_(chans[0]));
    _chanFreeBuf_(chanDequeue_(chans[2]));
    settle();

    // A reply queued without a flush leaves in the next pass.
    ASSERT_EQ(chanEnqueHeader(chans[1], 7, 0), 0);
    pass(0);
    std::string reply = receive(fds[1], ZOR_MSGHDR_SIZE);
    ASSERT_EQ(reply.size(), size_t{ZOR_MSGHDR_SIZE});
    EXPECT_EQ(decodeHeader(reply.data()).opcode, 7);
    settle();

    // Closed by its owner: released by the next pass, the others kept.
    int closedFd = chans[3]->fd;
    chans[3]->state = CHAN_DORMANT;
    pass(0);
    EXPECT_EQ(fcntl(closedFd, F_GETFD), -1);
    EXPECT_TRUE(peerClosed(fds[3]));
    chans.pop_back();
    settle();

    // A peer that goes is reported; a connection accepted later is served.
    shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(waitEvent(chans[1]), CHAN_EV_ERROR);
    fds.push_back(client());
    channel_t *late = acceptFrom(listener);
    ASSERT_NE(late, nullptr);
    settle();
    sendAll(fds.back(), header(106, 0, 3));
    sendAll(fds[0], header(106, 0, 4));
    chans[1]->state = CHAN_DORMANT;
    chans.erase(chans.begin() + 1);
    chans.push_back(late);
    ASSERT_TRUE(reportedBoth(late, chans[0]));
    EXPECT_EQ(decodeHeader(recvEntry(late)->data).seqno, 3);
    EXPECT_EQ(decodeHeader(recvEntry(chans[0])->data).seqno, 4);
}

TEST_F(ChannelTest, PeerThatClosesIsReportedBroken) {
    int fd;
    channel_t *chan = connection(&fd);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(waitEvent(chan), CHAN_EV_ERROR);
}

struct ConnectResult {
    int calls = 0;
    int ok = -1;
    int stateDuringCall = -1;
};
ConnectResult connectResult;
void recordConnect(channel_t *chan, int ok) {
    connectResult.calls++;
    connectResult.ok = ok;
    connectResult.stateDuringCall = chan->state;
}

TEST_F(ChannelTest, AsyncConnectCompletesThroughItsCallback) {
    connectResult = {};
    channel_t *listener = listen();
    sockaddr_storage to = loopback(port_);
    channel_t *chan = _chanOpenAsync_(&to, 5000, recordConnect);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->state, CHAN_CONNECTING);
    EXPECT_EQ(std::string(chan->peerText), std::to_string(port_) + "@127.0.0.1");
    ASSERT_EQ(chanEnqueHeader(chan, 106, 0), 0);  // leaves once connected

    channel_t *server = acceptFrom(listener);
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 50 && connectResult.calls == 0; i++) pass(100);
    EXPECT_EQ(connectResult.calls, 1);
    EXPECT_EQ(connectResult.ok, 1);
    EXPECT_EQ(connectResult.stateDuringCall, CHAN_OPEN);
    EXPECT_EQ(chan->state, CHAN_OPEN);
    ASSERT_EQ(waitEvent(server), CHAN_EV_READY);
    chanbuf_t *e = chanDequeue_(server);
    EXPECT_EQ(decodeHeader(e->data).opcode, 106);
    _chanFreeBuf_(e);
}

struct timeval fakeNow;
void fakeClock(struct timeval *now) {
    *now = fakeNow;
}

TEST_F(ChannelTest, AsyncConnectPastItsDeadlineFailsThroughItsCallback) {
    connectResult = {};
    fakeNow = {1700000000, 999000};
    _chanSetClock_(fakeClock);
    FullListener pending;
    sockaddr_storage to = loopback(pending.port);
    channel_t *chan = _chanOpenAsync_(&to, 1500, recordConnect);
    channel_t *forever = _chanOpenAsync_(&to, 0, recordConnect);
    ASSERT_NE(chan, nullptr);
    ASSERT_NE(forever, nullptr);
    EXPECT_EQ(chan->deadline.tv_sec, 1700000002);
    EXPECT_EQ(chan->deadline.tv_usec, 499000);

    fakeNow = {1700000002, 499000};  // at the deadline, not past it
    EXPECT_EQ(pass(0), 0);
    EXPECT_EQ(connectResult.calls, 0);
    EXPECT_EQ(chan->state, CHAN_CONNECTING);

    fakeNow = {1700000002, 499001};
    pass(0);
    EXPECT_EQ(connectResult.calls, 1);
    EXPECT_EQ(connectResult.ok, 0);
    EXPECT_EQ(chan->state, CHAN_DORMANT);

    fakeNow.tv_sec += 3600;  // no deadline: waits for ever
    pass(0);
    EXPECT_EQ(connectResult.calls, 1);
    EXPECT_EQ(forever->state, CHAN_CONNECTING);
}

TEST_F(ChannelTest, OpenConnectsAndLeavesTheChannelNonBlocking) {
    channel_t *listener = listen();
    sockaddr_storage to = loopback(port_);
    channel_t *chan = _chanOpen_(&to, 2000);
    ASSERT_NE(chan, nullptr);
    EXPECT_EQ(chan->state, CHAN_OPEN);
    EXPECT_TRUE(fcntl(chan->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(acceptFrom(listener), nullptr);
}

void ignoreSignal(int) {}

TEST_F(ChannelTest, ConnectWithTimeout) {
    channel_t *listener = listen();
    (void)listener;
    sockaddr_storage open = loopback(port_);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int before = fcntl(fd, F_GETFL);
    EXPECT_EQ(_chanConnect_(fd, &open, 2000), fd);
    EXPECT_EQ(fcntl(fd, F_GETFL), before);  // blocking again
    close(fd);

    // A refused connect is seen through SO_ERROR once the socket is writable.
    RefusingPort nobody;
    sockaddr_storage refused = loopback(nobody.port());
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(_chanConnect_(fd, &refused, 2000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);

    // Signals arriving during the wait do not end it early.
    FullListener pending;
    sockaddr_storage slow = loopback(pending.port);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignoreSignal;  // no SA_RESTART: poll sees EINTR
    sigaction(SIGALRM, &sa, &old);
    itimerval every10ms{{0, 10000}, {0, 10000}}, off{};
    setitimer(ITIMER_REAL, &every10ms, nullptr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    auto start = std::chrono::steady_clock::now();
    int rc = _chanConnect_(fd, &slow, 200);
    auto waited = std::chrono::steady_clock::now() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_TRUE(logged("_chanConnect_(): connect timeout, socket="));
    EXPECT_FALSE(logged("poll failed"));
}

TEST_F(ChannelTest, ListenOnATakenPortAndOnARange) {
    channel_t *listener = listen();
    int taken = port_;
    EXPECT_EQ(_chanListen_(taken, 0, nullptr), -1);
    EXPECT_EQ(_chanServSocket_(taken, taken), -1);

    channel_t *ranged = nullptr;
    int fd = _chanListen_(taken, taken + 20, &ranged);
    ASSERT_GE(fd, 0);
    int port = boundPort(fd);
    EXPECT_GT(port, taken);
    EXPECT_LE(port, taken + 20);
    EXPECT_EQ(ranged->connected, 0);
    EXPECT_EQ(ranged->state, CHAN_OPEN);
    EXPECT_NE(ranged, listener);
}

TEST_F(ChannelTest, ClientSocketBindFailureIsLoggedNotPrinted) {
    listen();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(_chanClientSocket_(AF_INET, port_), -1);
    EXPECT_EQ(_chanClientSocket_(AF_UNIX, 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(logged("_chanClientSocket_(): bind: Address already in use"));

    int fd = _chanClientSocket_(AF_INET, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

// A forked child holds the parent's descriptors: what it does with its copy of
// the channel layer must not change what the parent's passes see, and a
// channel the parent releases while the child still holds its descriptor
// reports nothing more, even to the record that serves the next connection
// (its peer's reset would break that one).
TEST_F(ChannelTest, ChannelsOutliveAForkedChild) {
    channel_t *listener = listen();
    int fdA = client();
    channel_t *a = acceptFrom(listener);
    ASSERT_NE(a, nullptr);
    pass(0);
    int hold[2], done[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        // A new start closes the child's channels; a copy of the
        // connection's descriptor stays open until the parent is done.
        close(hold[1]);
        int copy = dup(a->fd);
        zorChanParams params{};
        _chanInit_(&params);
        char c = 'd';
        bool ok = copy >= 0 && write(done[1], &c, 1) == 1 && read(hold[0], &c, 1) == 0;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(hold[0]);
    close(done[1]);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    close(done[0]);

    sendAll(fdA, header(106, 0, 1));
    ASSERT_EQ(waitEvent(a), CHAN_EV_READY);
    _chanFreeBuf_(chanDequeue_(a));

    a->state = CHAN_DORMANT;
    pass(0);
    int fdB = client();
    channel_t *b = acceptFrom(listener);
    ASSERT_EQ(b, a) << "the released record serves the next connection";
    linger reset{1, 0};
    setsockopt(fdA, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fdA);
    clients_.erase(std::find(clients_.begin(), clients_.end(), fdA));
    for (int i = 0; i < 3; i++) {
        pass(20);
        EXPECT_EQ(b->event, CHAN_EV_NONE) << "pass " << i;
    }
    sendAll(fdB, header(106, 0, 2));
    ASSERT_EQ(waitEvent(b), CHAN_EV_READY);
    EXPECT_EQ(decodeHeader(recvEntry(b)->data).seqno, 2);

    close(hold[1]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(ChannelTest, CallerDescriptorsShareThePoll) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    listen();
    pollfd mine{p[0], POLLIN, 0};
    EXPECT_EQ(_chanPoll_(&mine, 1, &active_, 0), 0);
    EXPECT_EQ(mine.revents, 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(_chanPoll_(&mine, 1, &active_, 5000), 1);
    EXPECT_TRUE(mine.revents & POLLIN);
    close(p[0]);
    close(p[1]);
}

// A pass without the caller's descriptors waits on the channels' set itself;
// one with them polls the set. Both report the same: on random rounds of
// messages (the channels that have one go quiet and wake again), each pass
// marks exactly the channels whose peers sent, in the order of the active
// list, and returns how many descriptors have events.
TEST_F(ChannelTest, PassesWithAndWithoutCallerDescriptorsReportAlike) {
    constexpr int kChannels = 6;
    channel_t *listener = listen();
    std::vector<channel_t *> chans;
    std::vector<int> peers;
    for (int i = 0; i < kChannels; i++) {
        peers.push_back(client());
        chans.push_back(acceptFrom(listener));
        ASSERT_NE(chans.back(), nullptr);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::mt19937 random(29);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        int nfds = static_cast<int>(random() % 2);
        bool callerReady = nfds > 0 && random() % 3 == 0;
        if (callerReady) {
            ASSERT_EQ(write(p[1], "x", 1), 1);
        }
        std::vector<channel_t *> sent;
        for (int i = 0; i < kChannels; i++) {
            if (random() % 3 != 0) continue;
            sendAll(peers[static_cast<size_t>(i)], header(106, 0, round));
            // Arrived before the pass, so that one pass must see it.
            pollfd in{chans[static_cast<size_t>(i)]->fd, POLLIN, 0};
            ASSERT_EQ(poll(&in, 1, 5000), 1);
            sent.push_back(chans[static_cast<size_t>(i)]);
        }
        pollfd mine{p[0], POLLIN, 0};
        int rc = _chanPoll_(nfds ? &mine : nullptr, nfds, &active_,
                            sent.empty() && !callerReady ? 0 : 5000);
        EXPECT_EQ(rc, static_cast<int>(sent.size()) + (callerReady ? 1 : 0));
        if (nfds) {
            EXPECT_EQ((mine.revents & POLLIN) != 0, callerReady);
        }
        std::vector<channel_t *> reported;
        for (auto *c = reinterpret_cast<channel_t *>(active_->forw);
             c != reinterpret_cast<channel_t *>(active_); c = c->forw) {
            if (c == listener) {
                EXPECT_EQ(c->event, CHAN_EV_NONE);
                continue;
            }
            if (c->event == CHAN_EV_NONE) continue;
            EXPECT_EQ(c->event, CHAN_EV_READY);
            reported.push_back(c);
        }
        // The active list holds the newest first.
        std::reverse(sent.begin(), sent.end());
        EXPECT_EQ(reported, sent);
        for (channel_t *c : reported) {
            chanbuf_t *e = chanDequeue_(c);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(decodeHeader(e->data).seqno, round);
            _chanFreeBuf_(e);
        }
        char c;
        if (callerReady) {
            ASSERT_EQ(read(p[0], &c, 1), 1);
        }
    }
    close(p[0]);
    close(p[1]);
}

// A signal ends the wait of a pass with EINTR, whether the pass waits on the
// channels' set or polls it with the caller's descriptors; nothing is lost.
TEST_F(ChannelTest, SignalEndsTheWaitWithEintr) {
    int fd;
    channel_t *chan = connection(&fd);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignoreSignal;  // no SA_RESTART
    for (int nfds : {0, 1}) {
        SCOPED_TRACE(nfds);
        pollfd mine{p[0], POLLIN, 0};
        sigaction(SIGALRM, &sa, &old);
        itimerval every10ms{{0, 10000}, {0, 10000}}, off{};
        setitimer(ITIMER_REAL, &every10ms, nullptr);
        int rc = _chanPoll_(nfds ? &mine : nullptr, nfds, &active_, 30000);
        int err = errno;
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EINTR);
        EXPECT_EQ(chan->event, CHAN_EV_NONE);

        sendAll(fd, header(106, 0, nfds));
        ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
        chanbuf_t *e = chanDequeue_(chan);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(decodeHeader(e->data).seqno, nfds);
        _chanFreeBuf_(e);
    }
    close(p[0]);
    close(p[1]);
}

// ---------------------------------------------------------------------------
// Peers that would hold the daemon's memory, descriptors or thread

// Bytes read so far into the entry a channel is reading, in whichever queue
// its state uses.
int readSoFar(channel_t *chan) {
    list_ *q = chan->state == CHAN_AUTH_SERVER ? chan->authRecv : chan->recv;
    return q->num ? reinterpret_cast<chanbuf_t *>(q->forw)->offset : 0;
}

// What a peer may announce depends on what it has proved: tokens, and any
// message before authentication, are small; a wrapped message needs a security
// context to check it. A refusal comes at the header, before the body has
// taken any memory; a large body that is allowed gets memory as it arrives.
TEST_F(ChannelTest, HeadersAnnouncingWhatThePeerMayNotSendClose) {
    enum Listener { Plain, Authenticating, SkippedAuthentication };
    struct Case {
        const char *what;
        Listener listener;
        int opcode;
        int length;
        const char *log;  // logged when the header closes the channel
    };
    const Case cases[] = {
        {"token of 64 MiB while authenticating", Authenticating, CHAN_OP_AUTHTOKEN, 64 << 20,
         "ReadToken(): invalid message length 67108864"},
        {"request of 1 MiB before authenticating", Authenticating, 12, 1 << 20,
         "ReadToken(): invalid message length 1048576"},
        {"wrapped message before authenticating", Authenticating, CHAN_OP_WRAPPED, 40,
         "ReadToken(): invalid -4 operation code"},
        {"token of 4 KiB while authenticating", Authenticating, CHAN_OP_AUTHTOKEN, 4096, nullptr},
        {"request of 1 MiB after skipping authentication", SkippedAuthentication, 12, 1 << 20,
         "_doread_(): invalid message length 1048576"},
        {"wrapped message after skipping authentication", SkippedAuthentication, CHAN_OP_WRAPPED,
         40, "_doread_(): invalid -4 operation code"},
        {"token of 1 MiB on a plain channel", Plain, CHAN_OP_AUTHTOKEN, 1 << 20,
         "_doread_(): invalid message length 1048576"},
        {"wrapped message without a security context", Plain, CHAN_OP_WRAPPED, 40,
         "_doread_(): invalid -4 operation code"},
        {"request of 64 MiB on a plain channel", Plain, 12, 64 << 20, nullptr},
    };
    channel_t *plain = listen();
    int plainPort = port_;
    channel_t *auth = listenerOf(_chanServSocketAuth_(0, 0));
    ASSERT_NE(auth, nullptr);
    int authPort = boundPort(auth->fd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        bool viaAuth = c.listener != Plain;
        port_ = viaAuth ? authPort : plainPort;
        int fd = client();
        channel_t *chan = acceptFrom(viaAuth ? auth : plain);
        ASSERT_NE(chan, nullptr);
        if (c.listener == SkippedAuthentication) {
            // An ordinary first message: the channel runs unauthenticated.
            sendAll(fd, message(12, "hello"));
            ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
            _chanFreeBuf_(chanDequeue_(chan));
        }
        sendAll(fd, header(c.opcode, c.length) + bodyOf(100, 1));
        if (c.log) {
            EXPECT_EQ(waitEvent(chan), CHAN_EV_ERROR);
            EXPECT_TRUE(logged(c.log));
        } else {
            for (int i = 0; i < 50 && readSoFar(chan) < ZOR_MSGHDR_SIZE + 100; i++) pass(100);
            EXPECT_EQ(readSoFar(chan), ZOR_MSGHDR_SIZE + 100);
            EXPECT_NE(chan->event, CHAN_EV_ERROR);
            EXPECT_LE(chanBodyBytes_(), kChanBodyStep);
        }
        chan->state = CHAN_DORMANT;
    }
}

// Past the budget, the bodies that need more memory are not read; a small
// message still is, and once a large one's peer goes the other completes.
TEST_F(ChannelTest, BodiesBeyondTheBudgetWaitUntilMemoryIsFreed) {
    constexpr int kBudget = 256 * 1024;
    constexpr int kBody = 1 << 20;
    _chanSetBodyBudget_(kBudget);
    channel_t *listener = listen();
    int fds[2] = {client(), client()};
    channel_t *chans[2] = {acceptFrom(listener), acceptFrom(listener)};
    ASSERT_NE(chans[0], nullptr);
    ASSERT_NE(chans[1], nullptr);
    const std::string big[2] = {message(12, bodyOf(kBody, 1)), message(13, bodyOf(kBody, 2))};
    size_t sent[2] = {0, 0};
    auto sendMore = [&](int i) {
        ssize_t n = send(fds[i], big[i].data() + sent[i], big[i].size() - sent[i], MSG_DONTWAIT);
        if (n > 0) sent[i] += static_cast<size_t>(n);
    };
    auto bothSoFar = [&] { return readSoFar(chans[0]) + readSoFar(chans[1]); };

    // Both peers send what their sockets take; the passes read until they stop.
    for (int still = 0, last = -1; still < 3;) {
        sendMore(0);
        sendMore(1);
        pass(0);
        still = bothSoFar() == last ? still + 1 : 0;
        last = bothSoFar();
    }
    EXPECT_LE(bothSoFar(), kBudget + 2 * ZOR_MSGHDR_SIZE);
    EXPECT_LE(chanBodyBytes_(), kBudget);
    EXPECT_EQ(chanPeek_(chans[0], nullptr), -1);
    EXPECT_EQ(chanPeek_(chans[1], nullptr), -1);

    int small = client();
    channel_t *third = acceptFrom(listener);
    ASSERT_NE(third, nullptr);
    sendAll(small, message(14, "small"));
    ASSERT_EQ(waitEvent(third), CHAN_EV_READY);
    _chanFreeBuf_(chanDequeue_(third));

    // The first peer goes: a reset, since its end of file cannot pass the
    // data the channel has not read.
    linger reset{1, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fds[0]);
    clients_.erase(std::find(clients_.begin(), clients_.end(), fds[0]));
    ASSERT_EQ(waitEvent(chans[0]), CHAN_EV_ERROR);
    chans[0]->state = CHAN_DORMANT;
    for (int i = 0; i < 5000 && chans[1]->event != CHAN_EV_READY; i++) {
        sendMore(1);
        pass(10);
    }
    ASSERT_EQ(chans[1]->event, CHAN_EV_READY);
    EXPECT_TRUE(entryText(recvEntry(chans[1])) == big[1]);
}

// Input read ahead of the message being read counts against the body budget,
// so peers that send many messages at once cannot make the daemon hold more
// than it; each message still arrives whole and in order.
TEST_F(ChannelTest, InputReadAheadStaysWithinTheBudget) {
    constexpr int kBudget = 48 * 1024;
    constexpr int kPeers = 8;
    constexpr int kMessages = 360;  // about 10 KiB of headers per peer
    _chanSetBodyBudget_(kBudget);
    channel_t *listener = listen();
    std::vector<channel_t *> chans;
    for (int i = 0; i < kPeers; i++) {
        int fd = client();
        chans.push_back(acceptFrom(listener));
        ASSERT_NE(chans.back(), nullptr);
        std::string burst;
        for (int m = 0; m < kMessages; m++) burst += header(106, 0, i * kMessages + m);
        sendAll(fd, burst);
    }
    for (int i = 0; i < 5; i++) {
        pass(20);
        EXPECT_LE(chanBodyBytes_(), kBudget);
    }
    std::vector<int> next(kPeers, 0);
    for (int round = 0; round < 5000; round++) {
        bool done = true;
        for (int i = 0; i < kPeers; i++) {
            // The first messages were reported by the passes above.
            if (chanbuf_t *e = chanDequeue_(chans[i])) {
                EXPECT_EQ(decodeHeader(e->data).seqno, i * kMessages + next[i]);
                _chanFreeBuf_(e);
                next[i]++;
            }
            EXPECT_NE(chans[i]->event, CHAN_EV_ERROR);
            done = done && next[i] == kMessages;
        }
        if (done) break;
        pass(20);
        EXPECT_LE(chanBodyBytes_(), kBudget);
    }
    EXPECT_EQ(next, std::vector<int>(kPeers, kMessages));
}

// A peer that skipped authentication is held to the small limit also for a
// message that came in the same read as the one before.
TEST_F(ChannelTest, LimitsHoldForMessagesReadAhead) {
    channel_t *auth = listenerOf(_chanServSocketAuth_(0, 0));
    ASSERT_NE(auth, nullptr);
    port_ = boundPort(auth->fd);
    int fd = client();
    channel_t *chan = acceptFrom(auth);
    ASSERT_NE(chan, nullptr);
    sendAll(fd, message(12, "hello") + header(12, 1 << 20) + bodyOf(100, 1));
    ASSERT_EQ(waitEvent(chan), CHAN_EV_READY);
    _chanFreeBuf_(chanDequeue_(chan));
    EXPECT_EQ(waitEvent(chan), CHAN_EV_ERROR);
    EXPECT_TRUE(logged("_doread_(): invalid message length 1048576"));
}

// A new reply of `size` bytes for `request`.
char *replyOf(const chanbuf_t *request, int size) {
    auto *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    zor_msghdr h = decodeHeader(request->data);
    std::string hdr = header(h.opcode + 1, size - ZOR_MSGHDR_SIZE, h.seqno);
    memcpy(buf, hdr.data(), hdr.size());
    return buf;
}

// A peer that sends requests and reads none of the replies gets its requests
// read only while its replies stay under their bound; once it reads, the rest
// are read and answered.
TEST_F(ChannelTest, PeerThatDoesNotReadIsNotReadWhileItsRepliesPileUp) {
    constexpr int kReply = 4 << 20;
    constexpr int kRequests = 24;
    int fd;
    channel_t *chan = connection(&fd);
    std::string requests;
    for (int i = 0; i < kRequests; i++) requests += header(106, 0, i);
    sendAll(fd, requests);
    int taken = 0;
    auto answer = [&] {
        if (chan->event != CHAN_EV_READY) return false;
        chanbuf_t *e = chanDequeue_(chan);
        _chanEnque_(chan, replyOf(e, kReply), kReply);
        _chanFreeBuf_(e);
        taken++;
        return true;
    };
    for (int quiet = 0; quiet < 3;) {
        pass(0);
        quiet = answer() ? 0 : quiet + 1;
    }
    EXPECT_LT(taken, kRequests);
    EXPECT_LE(chanQueuedBytes_(chan), kChanSendQueueBound + kReply);

    size_t received = 0;
    std::vector<char> buf(1 << 20);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received < static_cast<size_t>(kRequests) * kReply &&
           std::chrono::steady_clock::now() < end) {
        pass(10);
        answer();
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received += static_cast<size_t>(n);
    }
    EXPECT_EQ(taken, kRequests);
    EXPECT_EQ(received, static_cast<size_t>(kRequests) * kReply);
    EXPECT_EQ(chanQueuedBytes_(chan), 0);
}

// An accepted channel whose TLS handshake or authentication does not finish
// in time is reported broken; an idle plain connection stays.
TEST_F(ChannelTest, HandshakeNotFinishedInTimeCloses) {
    fakeNow = {1700000000, 500000};
    _chanSetClock_(fakeClock);
    _chanSetHandshakeTimeout_(2000);
    channel_t *plain = listen();
    channel_t *auth = listenerOf(_chanServSocketAuth_(0, 0));
    channel_t *tls = listenerOf(_chanServSocketSSL_(0, nullptr));
    ASSERT_NE(auth, nullptr);
    ASSERT_NE(tls, nullptr);
    struct Case {
        const char *what;
        channel_t *listener;
        std::string sends;
        bool closes;
        channel_t *chan;
    };
    Case cases[] = {
        {"idle plain connection", plain, "", false, nullptr},
        {"silent authentication", auth, "", true, nullptr},
        {"authentication token cut short", auth, header(CHAN_OP_AUTHTOKEN, 200) + "abc", true,
         nullptr},
        {"silent TLS handshake", tls, "", true, nullptr},
        {"TLS handshake cut short", tls, std::string("\x16\x03\x01\x00\x80\x01\x00\x00", 8), true,
         nullptr},
    };
    for (Case &c : cases) {
        port_ = boundPort(c.listener->fd);
        int fd = client();
        c.chan = acceptFrom(c.listener);
        ASSERT_NE(c.chan, nullptr) << c.what;
        if (!c.sends.empty()) sendAll(fd, c.sends);
    }
    pass(100);
    fakeNow = {1700000002, 500000};  // at the deadline, not past it
    pass(0);
    for (const Case &c : cases) EXPECT_EQ(c.chan->event, CHAN_EV_NONE) << c.what;
    fakeNow.tv_usec++;
    pass(0);
    for (const Case &c : cases)
        EXPECT_EQ(c.chan->event, c.closes ? CHAN_EV_ERROR : CHAN_EV_NONE) << c.what;
    EXPECT_TRUE(logged("handshake of " + std::string(cases[1].chan->peerText) +
                       " not finished within 2000 ms"));
    fakeNow.tv_sec += 3600;
    pass(0);
    EXPECT_EQ(cases[0].chan->event, CHAN_EV_NONE);
}

// The pass wakes for a handshake's end even when its owner would wait for
// ever (a child is killed by its alarm when it does not).
TEST_F(ChannelTest, HandshakeEndsEvenWhenTheOwnerWaitsForEver) {
    _chanSetHandshakeTimeout_(100);
    channel_t *auth = listenerOf(_chanServSocketAuth_(0, 0));
    ASSERT_NE(auth, nullptr);
    port_ = boundPort(auth->fd);
    client();
    channel_t *chan = acceptFrom(auth);
    ASSERT_NE(chan, nullptr);
    int rc = runInChild([&] {
        alarm(10);
        while (chan->event == CHAN_EV_NONE) pass(-1);
        return chan->event == CHAN_EV_ERROR ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "128 + 14: the pass waited past the handshake's end";
}

// The blocking writes give up on a peer that stops reading, instead of
// holding the caller for ever (a child is killed by its alarm when one does).
TEST_F(ChannelTest, BlockingWritesToAPeerThatDoesNotReadTimeOut) {
    struct Writer {
        const char *name;
        int (*write)(channel_t *chan, const char *buf, int n);
    };
    const Writer writers[] = {
        {"_chanWriteAll_",
         [](channel_t *c, const char *b, int n) { return _chanWriteAll_(c->fd, b, n); }},
        {"_chanWriteAllNB_",
         [](channel_t *c, const char *b, int n) { return _chanWriteAllNB_(c->fd, b, n); }},
        {"_chanWrite_", [](channel_t *c, const char *b, int n) { return _chanWrite_(c, b, n); }},
    };
    const std::string reply = message(107, bodyOf(8 << 20, 1));
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        int fd;
        channel_t *chan = connection(&fd);
        ASSERT_NE(chan, nullptr);
        int rc = runInChild([&] {
            alarm(10);
            _chanSetWriteTimeout_(200);
            errno = 0;
            if (w.write(chan, reply.data(), static_cast<int>(reply.size())) != -1) return 1;
            return errno == ETIMEDOUT ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << "128 + 14: the write blocked";
        chan->state = CHAN_DORMANT;
    }
}

TEST(ChannelCalls, NonBlockAddsTheFlagAndKeepsTheOthers) {
    int fd = open("/dev/null", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_chanNonBlock_(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
    ASSERT_EQ(_chanBlock_(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    close(fd);
}

TEST(ChannelCalls, ReadAllAndWriteAll) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(_chanWriteAll_(sv[0], "abcdefgh", 8), 8);
    char buf[8];
    EXPECT_EQ(_chanReadAll_(sv[1], buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    EXPECT_EQ(_chanWriteAll_(sv[0], "abcd", 4), 4);
    close(sv[0]);
    EXPECT_EQ(_chanReadAll_(sv[1], buf, 8), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(sv[1]);
}

TEST(ChannelCalls, WaitReadReportsReadableOrTimeOut) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(_chanWaitRead_(p[0], 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(_chanWaitRead_(p[0], 1000), 1);
    close(p[0]);
    close(p[1]);
}

TEST(ChannelCalls, PeerText) {
    char buf[64];
    sockaddr_storage v4 = loopback(8080);
    EXPECT_STREQ(_chanPeerText_(&v4, buf), "8080@127.0.0.1");
    sockaddr_storage v6{};
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&v6);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(443);
    EXPECT_STREQ(_chanPeerText_(&v6, buf), "443@::1");
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_STREQ(_chanPeerText_(&unknown, buf), "0@<unknown>");
}

// Child-process checks return 0, or the number of the check that failed.
#define CHILD_CHECK(n, cond)     \
    do {                         \
        if (!(cond)) return (n); \
    } while (0)

constexpr int kCannotLimit = 77;

bool setFileLimit(rlim_t n) {
    rlimit rl{n, n};
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Runs passes until the listener reports a connection (at most 5 s).
bool listenerReady(channel_t *listener) {
    list_ *active;
    for (int i = 0; i < 50; i++) {
        _chanPoll_(nullptr, 0, &active, 100);
        if (listener->event == CHAN_EV_READY) return true;
    }
    return false;
}

// No descriptor number is free below the table size: the accepted connection
// is closed and accept fails with ENFILE; the record is not lost.
TEST(ChannelTable, AcceptWithoutAFreeDescriptorFailsWithENFILE) {
    int rc = runInChild([]() -> int {
        if (!setFileLimit(32)) return kCannotLimit;
        zorChanParams params{};
        CHILD_CHECK(1, _chanInit_(&params) == 0);
        CHILD_CHECK(2, params.tableSize == 32);
        channel_t *listener = nullptr;
        int lfd = _chanListen_(0, 0, &listener);
        CHILD_CHECK(3, lfd >= 0);
        int port = boundPort(lfd);
        int client = connectTo(port);
        CHILD_CHECK(4, client >= 0);
        int devnull = open("/dev/null", O_RDONLY);
        std::vector<int> fillers;
        for (int f; (f = fcntl(devnull, F_DUPFD, 12)) >= 0;) fillers.push_back(f);
        CHILD_CHECK(5, !fillers.empty());

        CHILD_CHECK(6, listenerReady(listener));
        errno = 0;
        CHILD_CHECK(7, _chanAccept_(listener) == nullptr);
        CHILD_CHECK(8, errno == ENFILE);
        CHILD_CHECK(9, peerClosed(client));

        int freed = fillers.back();
        close(freed);
        int second = connectTo(port);
        CHILD_CHECK(10, listenerReady(listener));
        channel_t *chan = _chanAccept_(listener);
        CHILD_CHECK(11, chan != nullptr && chan->fd == freed);
        (void)second;
        return 0;
    });
    if (rc == kCannotLimit) GTEST_SKIP() << "cannot lower the open-files limit";
    EXPECT_EQ(rc, 0);
}

// Every channel record is in use: the connection is closed at once with
// ENFILE; once a channel is released, the next accept succeeds. Opened
// channels and listeners may sit above the table size, so the records can run
// out before the descriptor numbers below it do.
TEST(ChannelTable, AcceptWithEveryRecordInUseFailsWithENFILE) {
    int rc = runInChild([]() -> int {
        _chanSetOpenMax_([]() -> long { return 24; });
        zorChanParams params{};
        CHILD_CHECK(1, _chanInit_(&params) == 0);
        CHILD_CHECK(2, params.tableSize == 24);
        int devnull = open("/dev/null", O_RDONLY);
        std::vector<int> fillers;  // everything up to 40 is taken
        for (int f; (f = fcntl(devnull, F_DUPFD, 0)) >= 0 && f <= 40;) fillers.push_back(f);

        FullListener peer;  // the far end of the opened channels
        channel_t *listener = nullptr;
        int lfd = _chanListen_(0, 0, &listener);
        CHILD_CHECK(3, lfd > 40);
        sockaddr_storage to = loopback(peer.port);
        for (int i = 0; i < 11; i++) CHILD_CHECK(4, _chanOpenAsync_(&to, 0, nullptr) != nullptr);
        std::vector<int> clients;
        for (int i = 0; i < 14; i++) clients.push_back(connectTo(boundPort(lfd)));
        for (int f : fillers)
            if (f >= 12 && f < 24) close(f);

        std::vector<channel_t *> accepted;
        for (int i = 0; i < 12; i++) {
            CHILD_CHECK(5, listenerReady(listener));
            channel_t *chan = _chanAccept_(listener);
            CHILD_CHECK(6, chan != nullptr && chan->fd >= 12 && chan->fd < 24);
            accepted.push_back(chan);
        }
        CHILD_CHECK(7, listenerReady(listener));
        errno = 0;
        CHILD_CHECK(8, _chanAccept_(listener) == nullptr);
        CHILD_CHECK(9, errno == ENFILE);
        CHILD_CHECK(10, peerClosed(clients[12]));

        accepted[0]->state = CHAN_DORMANT;
        CHILD_CHECK(11, listenerReady(listener));  // the pass releases it
        CHILD_CHECK(12, _chanAccept_(listener) != nullptr);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A table sized for a million descriptors costs nothing until they are used,
// and passes over a few channels do not grow it.
TEST(ChannelTable, HugeDescriptorLimitKeepsTheTableSmall) {
    int rc = runInChild([]() -> int {
        _chanSetOpenMax_([]() -> long { return 1048576; });
        size_t before = allocatedBytes();
        zorChanParams params{};
        params.writeBatchLimit = 100;
        CHILD_CHECK(1, _chanInit_(&params) == 0);
        CHILD_CHECK(2, params.tableSize == 1048576);

        channel_t *listener = nullptr;
        int lfd = _chanListen_(0, 0, &listener);
        CHILD_CHECK(3, lfd >= 0);
        int client = connectTo(boundPort(lfd));
        CHILD_CHECK(4, listenerReady(listener));
        channel_t *chan = _chanAccept_(listener);
        CHILD_CHECK(5, chan != nullptr);
        const std::string msg = message(106, bodyOf(64, 1));
        list_ *active;
        for (int round = 0; round < 200; round++) {
            if (write(client, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 6;
            for (int i = 0; i < 100 && chan->event != CHAN_EV_READY; i++)
                _chanPoll_(nullptr, 0, &active, 100);
            CHILD_CHECK(7, chan->event == CHAN_EV_READY);
            _chanFreeBuf_(chanDequeue_(chan));
        }
        size_t after = allocatedBytes();
        CHILD_CHECK(8, after < before + 256 * 1024);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
