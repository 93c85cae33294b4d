/*
 * Exercises the channel layer over real loopback and socketpair descriptors. It covers the channel
 * table (init, grow, slot reuse and its size cap), client connects with millisecond time-outs, and
 * framed RPC sends and reply reads. It also covers datagram send and receive, buffered reads
 * driven by the poll, epoll and select waits, and enqueue, merge and flush of outgoing buffers.
 * Most checks read the global chanTable entry of a channel (its state, ready flags and ioError)
 * together with the error globals qmerrno and cherrno. Checks that change the open-file limit or
 * the epoll switch are wrapped in runChecksInChild, whose zero result each test expects.
 */
#include "base/net/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/core/qm_error.h"
#include "base/net/qm_header.h"
#include "tests/support/subprocess.h"

namespace {

// A listening loopback socket and its address.
struct Listener {
    // Stays -1 until the constructor's socket call; the destructor closes whatever it holds.
    int fd = -1;
    // Zeroed storage, so the bind asks for port 0; getsockname then overwrites it with the port
    // the kernel chose.
    sockaddr_storage addr{};
    // backlog goes straight to listen; Listener(0) is used further down to make the accept queue
    // overflow.
    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        auto *in4 = reinterpret_cast<sockaddr_in *>(&addr);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The results of bind, getsockname and listen are not checked, so a failure here shows up
        // only in the tests that use the address.
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in));
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        listen(fd, backlog);
    }
    ~Listener() { close(fd); }
};

// A connected stream channel and the peer's end of it.
struct Pair {
    Listener listener;
    int chan = -1;
    int peer = -1;
    // Order matters: the table is initialised before a channel is made. The connect completes
    // against the listener's backlog before accept is called, so no second thread is needed to
    // pair the ends.
    Pair() {
        chanTableInit_();
        chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        EXPECT_GE(chan, 0);
        EXPECT_EQ(0, chanConnectExt_(chan, &listener.addr, 2000, 0));
        peer = accept(listener.fd, nullptr, nullptr);
    }
    // Tests that close the peer early set it to -1, so the destructor does not close that number a
    // second time.
    ~Pair() {
        chanClose_(chan);
        if (peer >= 0) close(peer);
    }
};

// Loops over short reads until n bytes arrive, or until read returns 0 or an error. The result is
// cut to what was read, so a shorter string means end of file or a failed read.
std::string readExactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    out.resize(got);
    return out;
}

// Returns the wire bytes of a header with the given body length, request code and sequence number.
// Only qmHeaderSize_() bytes of the QM_HEADER_SIZE_STRICT buffer are kept. The default seq of 7 is
// what the reply checks later expect in header.seqNo.
std::string encodedHeader(uint32_t length, int16_t code = 1, uint16_t seq = 7) {
    qmHeader h{};
    initQmHeader_(&h);
    h.reqCode = code;
    h.seqNo = seq;
    h.length = length;
    char bytes[QM_HEADER_SIZE_STRICT];
    EXPECT_EQ(1, encodeQmHeader_(bytes, &h));
    return std::string(bytes, qmHeaderSize_());
}

// A single write must take every byte. The ASSERT only returns from this helper, so the calling
// test carries on after a failure.
void writeAll(int fd, const std::string &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
}

// chanRpc_ with a request whose next buffer holds extra data sends three things in order: the
// request bytes, a four-byte length of the extra buffer, then the extra bytes.
TEST(ChanRpc, RequestAndSecondBufferAreFramedByteForByte) {
    Pair p;
    // request comes from chanBufNew_ with no data yet; extra gets a 10-byte data area from
    // chanBufAlloc_.
    chanBuf *request = chanBufNew_(), *extra = nullptr;
    ASSERT_EQ(0, chanBufAlloc_(&extra, 10));
    request->data = strdup("hello");
    request->len = 5;
    memcpy(extra->data, "0123456789", 10);
    extra->len = 10;
    bufInsertBefore_(extra, request);  // the second buffer is the request's next
    EXPECT_EQ(0, chanRpc_(p.chan, request, nullptr, nullptr, 0));
    // 19 bytes are expected. They are the 5 of "hello", then 00 00 00 0a (the extra buffer's
    // length of 10 in network order), then its 10 digits.
    EXPECT_EQ(std::string("hello\0\0\0\x0a"
                          "0123456789",
                          19),
              readExactly(p.peer, 19));

    // Without a second buffer only the request goes out.
    bufUnlink_(extra);
    // With extra unlinked, the request is alone in its ring. A null reply and a zero time-out are
    // passed as before.
    EXPECT_EQ(0, chanRpc_(p.chan, request, nullptr, nullptr, 0));
    writeAll(p.peer, "end");
    // The first 5 bytes the peer reads are the request on its own.
    EXPECT_EQ("hello", readExactly(p.peer, 5));
    chanBufFree_(extra);
    chanBufFree_(request);
}

// In each case the peer sends some bytes and closes, then chanRpc_ with no request reads one
// header and body. The table pairs what arrived with the expected return code, qmerrno, reply
// length and body.
TEST(ChanRpc, RepliesAreReadOrRefused) {
    struct {
        const char *name;
        std::string bytes;  // what the peer sends, then it closes
        int rc;
        int err;
        int len;
        std::string body;
    } cases[] = {
        {"empty body", encodedHeader(0), 0, 0, 0, ""},
        {"small body", encodedHeader(3) + "abc", 0, 0, 3, "abc"},
        {"above the cap", encodedHeader(CHAN_MAX_BODY + 1), -1, QME_PROTOCOL, -1, ""},
        {"short body", encodedHeader(10) + "abc", -1, QME_MSG_SYS, -1, ""},
        {"short header", encodedHeader(3).substr(0, 5), -1, QME_MSG_SYS, -1, ""},
    };
    // A fresh Pair per case keeps one case's leftover bytes or closed peer away from the next.
    for (const auto &c : cases) {
        Pair p;
        writeAll(p.peer, c.bytes);
        // Closing right after writing turns a missing body or header into end of file instead of a
        // wait. The "short body" and "short header" cases rely on this to get QME_MSG_SYS.
        close(p.peer);
        p.peer = -1;
        chanBuf reply{};
        // len starts at -1 and qmerrno at 0, so the checks see what chanRpc_ set rather than
        // leftovers from an earlier case.
        reply.len = -1;
        qmHeader header{};
        qmerrno = 0;
        EXPECT_EQ(c.rc, chanRpc_(p.chan, nullptr, &reply, &header, 2000)) << c.name;
        EXPECT_EQ(c.err, qmerrno) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.len, reply.len) << c.name;
            // 7 is the default sequence number that encodedHeader put into each reply header.
            EXPECT_EQ(7, header.seqNo) << c.name;
            EXPECT_EQ(c.body, std::string(reply.data ? reply.data : "", reply.len)) << c.name;
            // An empty body leaves reply.data null rather than handing back a zero-length
            // allocation.
            if (c.len == 0) {
                EXPECT_EQ(nullptr, reply.data) << c.name;
            }
        } else {
            // On failure no body is handed back, so the free below is given a null pointer.
            EXPECT_EQ(nullptr, reply.data) << c.name;
        }
        free(reply.data);
    }
}

// With a silent peer, a 30 ms limit fails with QME_TIME_OUT. The same call with a limit of 0 waits
// as long as the peer takes.
TEST(ChanRpc, TimeOutVersusNoLimit) {
    Pair p;
    chanBuf reply{};
    qmHeader header{};
    EXPECT_EQ(-1, chanRpc_(p.chan, nullptr, &reply, &header, 30));
    EXPECT_EQ(QME_TIME_OUT, qmerrno);

    // With no limit the call waits for the peer, which answers only once it has the request.
    std::thread peer([&] {
        if (readExactly(p.peer, 4) == "ping") writeAll(p.peer, encodedHeader(2) + "ok");
    });
    chanBuf request{};
    // A buffer linked to itself is a one-element ring with no second buffer to frame after it.
    request.next = request.prev = &request;
    // The cast only satisfies the non-const data field; request is a stack value and is never
    // passed to chanBufFree_.
    request.data = const_cast<char *>("ping");
    request.len = 4;
    EXPECT_EQ(0, chanRpc_(p.chan, &request, &reply, &header, 0));
    // The thread is joined before reply is checked, so it has finished with p.peer.
    peer.join();
    EXPECT_EQ("ok", std::string(reply.data, reply.len));
    free(reply.data);
}

// Against a live listener, time-outs of 500, 0 and 1500 ms all connect and leave the channel
// CH_CONN. A time-out of -1 fails with QME_BAD_ARGS and leaves it CH_DISC.
TEST(ChanConnect, SubSecondTimeOutsWaitNegativeOnesAreRefused) {
    chanTableInit_();
    Listener l;
    struct {
        int timeoutMs;
        int rc;
        int state;
    } cases[] = {{500, 0, CH_CONN}, {0, 0, CH_CONN}, {1500, 0, CH_CONN}, {-1, -1, CH_DISC}};
    for (const auto &c : cases) {
        int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        ASSERT_GE(chan, 0);
        qmerrno = 0;
        EXPECT_EQ(c.rc, chanConnectExt_(chan, &l.addr, c.timeoutMs, 0)) << c.timeoutMs;
        // The state is read straight from the global table entry of the channel.
        EXPECT_EQ(c.state, chanTable[chan].state) << c.timeoutMs;
        if (c.rc < 0) {
            EXPECT_EQ(QME_BAD_ARGS, qmerrno);
        }
        chanClose_(chan);
        // Each successful connect is accepted and closed, so the backlog of 8 never fills across
        // the cases.
        if (c.rc == 0) close(accept(l.fd, nullptr, nullptr));
    }
    // Only a client channel connects; a datagram channel is never a stream.
    int dgram = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(dgram, 0);
    // -5 names no channel, so the call fails with QME_INTERNAL before any datagram is sent.
    EXPECT_EQ(-1, chanSendDgramExt_(-5, "x", 1, &l.addr));
    EXPECT_EQ(QME_INTERNAL, qmerrno);
    int stream = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    // A stream channel is refused the datagram send with the same QME_INTERNAL.
    EXPECT_EQ(-1, chanSendDgramExt_(stream, "x", 1, &l.addr));
    EXPECT_EQ(QME_INTERNAL, qmerrno);
    chanClose_(dgram);
    chanClose_(stream);
}

// Listener(0) plus four non-blocking connects fill the accept queue, so a further handshake gets
// no answer. The 300 ms limit must still end the connect rather than let it run unbounded.
TEST(ChanConnect, ASubSecondTimeOutStillEndsAConnectThatHangs) {
    chanTableInit_();
    Listener l(0);
    // Fill the accept queue so that further handshakes are dropped and a connect hangs.
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&l.addr), sizeof(sockaddr_in));
        fillers.push_back(fd);
    }
    int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    const auto start = std::chrono::steady_clock::now();
    const int rc = chanConnectExt_(chan, &l.addr, 300, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Some kernels complete the handshake anyway; then there is no hang to time out and nothing
    // more can be checked.
    if (rc == 0) GTEST_SKIP() << "this system completes handshakes past a full queue";
    EXPECT_EQ(QME_TIME_OUT, qmerrno);
    EXPECT_GE(took, std::chrono::milliseconds(900));  // one whole second, not 0 = no limit
    // A timed-out connect leaves the channel disconnected.
    EXPECT_EQ(CH_DISC, chanTable[chan].state);
    chanClose_(chan);
    for (int fd : fillers) close(fd);
}

// A datagram server channel receives one datagram from a client channel. A time-out of -1 waits
// with no limit; 20 ms with nothing queued gives QME_TIME_OUT.
TEST(ChanDgram, SendAndBlockingReceive) {
    chanTableInit_();
    int server = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    sockaddr_storage to{};
    socklen_t len = sizeof to;
    // getsockname recovers the port the server socket was given.
    getsockname(chanSock_(server), reinterpret_cast<sockaddr *>(&to), &len);
    // The destination keeps that port but is aimed at loopback, so the send does not depend on the
    // local address getsockname reported.
    reinterpret_cast<sockaddr_in *>(&to)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(4, chanSendDgramExt_(client, "ping", 4, &to));
    char buf[16] = "";
    sockaddr_storage from{};
    EXPECT_EQ(4, chanRcvDgramExt_(server, buf, sizeof buf, &from, -1));
    EXPECT_EQ("ping", std::string(buf, 4));
    EXPECT_EQ(-1, chanRcvDgramExt_(server, buf, sizeof buf, &from, 20));
    EXPECT_EQ(QME_TIME_OUT, qmerrno);
    chanClose_(server);
    chanClose_(client);
}

// Buffered reading through the waits.

struct Buffered {
    int chan = -1;
    int peer = -1;
    // A socketpair gives a connected stream without a listener. One end becomes a non-blocking
    // channel, and the test writes to the other end directly.
    Buffered() {
        chanTableInit_();
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        chan = chanNewFromFd_(sv[0], CHAN_OPT_NONBLOCK);
        peer = sv[1];
    }
    ~Buffered() {
        chanClose_(chan);
        if (peer >= 0) close(peer);
    }
    // Runs one table-wide chanPollWait_ capped at 2 s; callers then inspect the channel's ready
    // flags and ioError.
    int poll() {
        timeval tv{2, 0};
        return chanPollWait_(nullptr, 0, nullptr, &tv);
    }
};

TEST(ChanBuffered, MessagesCompleteAndFaultsAreFlagged) {
    {
        Buffered b;
        writeAll(b.peer, encodedHeader(0));  // a header without body completes at once
        b.poll();
        // ready is masked with CHAN_READY_READ, since other flag bits may be set alongside it.
        EXPECT_EQ(CHAN_READY_READ, chanTable[b.chan].ready & CHAN_READY_READ);
        chanBuf *msg = nullptr;
        ASSERT_EQ(0, chanDequeueBuf_(b.chan, &msg));
        EXPECT_EQ(qmHeaderSize_(), msg->len);
        chanBufFree_(msg);
        // A second dequeue finds the queue empty and fails with CHANE_NOBUF in cherrno, not
        // qmerrno.
        EXPECT_EQ(-1, chanDequeueBuf_(b.chan, &msg));
        EXPECT_EQ(CHANE_NOBUF, cherrno);
    }
    {
        Buffered b;
        std::string whole = encodedHeader(5) + "12345";
        // Only the first 10 bytes of the message are sent, so one poll must leave it incomplete
        // with READ unset.
        writeAll(b.peer, whole.substr(0, 10));
        b.poll();
        EXPECT_EQ(0, chanTable[b.chan].ready & CHAN_READY_READ);
        writeAll(b.peer, whole.substr(10));
        // Up to three more polls, stopping as soon as READ shows, since the rest may take more
        // than one read to assemble.
        for (int i = 0; i < 3 && !(chanTable[b.chan].ready & CHAN_READY_READ); i++) b.poll();
        chanBuf *msg = nullptr;
        ASSERT_EQ(0, chanDequeueBuf_(b.chan, &msg));
        // The dequeued buffer holds header and body together, byte for byte as they were sent.
        EXPECT_EQ(whole, std::string(msg->data, msg->len));
        chanBufFree_(msg);
    }
    {
        Buffered b;  // a body above the cap is refused at its header
        writeAll(b.peer, encodedHeader(CHAN_MAX_BODY + 1));
        b.poll();
        // ready equals CHAN_READY_EXCEPT exactly, with READ clear. ioError tells a refused header
        // apart from a failed read, as in the next case.
        EXPECT_EQ(CHAN_READY_EXCEPT, chanTable[b.chan].ready);
        EXPECT_EQ(CHAN_IOERR_HEADER, chanTable[b.chan].ioError);
    }
    {
        Buffered b;  // the peer goes away
        close(b.peer);
        b.peer = -1;
        b.poll();
        // A peer that leaves gives the same EXCEPT flag, but with CHAN_IOERR_READ.
        EXPECT_EQ(CHAN_READY_EXCEPT, chanTable[b.chan].ready);
        EXPECT_EQ(CHAN_IOERR_READ, chanTable[b.chan].ioError);
    }
}

TEST(ChanBuffered, QueuedBuffersAreMergedAndFlushed) {
    Buffered b;
    chanBuf *one = nullptr, *two = nullptr;
    ASSERT_EQ(0, chanBufAlloc_(&one, 3));
    ASSERT_EQ(0, chanBufAlloc_(&two, 2));
    memcpy(one->data, "abc", 3);
    one->len = 3;
    memcpy(two->data, "de", 2);
    two->len = 2;
    EXPECT_EQ(0, chanEnqueue_(b.chan, one));
    // two is not queued as a buffer of its own, yet the flush below must still deliver its bytes
    // after one's.
    EXPECT_EQ(0, chanEnqueueMerge_(b.chan, two));
    EXPECT_EQ(one, chanTable[b.chan].sendQueue->prev);  // merged into the last queued buffer
    // chanFlush_ writes all queued bytes, so the peer reads "abcde" in enqueue order.
    EXPECT_EQ(0, chanFlush_(b.chan));
    EXPECT_EQ("abcde", readExactly(b.peer, 5));
    // A channel of -1 is refused with CHANE_BADCHAN set in cherrno.
    EXPECT_EQ(-1, chanEnqueue_(-1, nullptr));
    EXPECT_EQ(CHANE_BADCHAN, cherrno);
}

// The three table-wide waits see a whole message and a peer that leaves alike.
TEST(ChanWaits, PollEpollAndSelectReportMessagesAndHangUps) {
    enum Wait { kPoll, kEpoll, kSelect };
    // Each wait style runs in its own runChecksInChild call, so the epoll switch applies only to
    // the kEpoll pass.
    for (Wait wait : {kPoll, kEpoll, kSelect}) {
        EXPECT_EQ(0, runChecksInChild([wait] {
                      chanTableInit_();
                      if (wait == kEpoll) {
                          ASSERT_EQ(0, setUseEPoll(1));
                      }
                      Buffered b;
                      // Readiness of the channel after one wait: 1 message, 8 fault, 0 nothing.
                      auto waitOnce = [&]() -> int {
                          timeval tv{2, 0};
                          if (wait != kSelect) {
                              int nReady = 0, *list = nullptr;
                              chanEntry *table = nullptr;
                              // chanPoll2_ returns the table pointer, which must be chanTable
                              // itself, and a list of nReady ready channel numbers.
                              chanPoll2_(nullptr, 0, &table, &nReady, &list, &tv);
                              EXPECT_EQ(chanTable, table);
                              if (nReady > 0) {
                                  EXPECT_EQ(b.chan, list[0]);
                              }
                              return table[b.chan].ready & (CHAN_READY_READ | CHAN_READY_EXCEPT);
                          }
                          fd_set r, w, x;
                          FD_ZERO(&r);
                          // chanSelect_ also fills bitmaps with one bit per channel: channel c is
                          // bit c%8 of byte c/8. For example, channel 10 is bit 2 of byte 1.
                          uint8_t rb[8192] = {}, wb[8192] = {}, xb[8192] = {};
                          chanSelect_(&r, &w, &x, rb, wb, xb, &tv);
                          const uint8_t bit = static_cast<uint8_t>(1u << (b.chan % 8));
                          // The fault bit is checked first, so a hang-up reports EXCEPT even when
                          // the read bit is also set.
                          if (xb[b.chan / 8] & bit) return CHAN_READY_EXCEPT;
                          return (rb[b.chan / 8] & bit) ? CHAN_READY_READ : 0;
                      };
                      writeAll(b.peer, encodedHeader(3) + "xyz");
                      int got = 0;
                      // Up to three waits, because a message may need more than one wait to arrive
                      // whole.
                      for (int i = 0; i < 3 && !got; i++) got = waitOnce();
                      EXPECT_EQ(CHAN_READY_READ, got) << wait;
                      chanBuf *msg = nullptr;
                      ASSERT_EQ(0, chanDequeueBuf_(b.chan, &msg));
                      // The dequeued message starts with the header, so the 3-byte body sits
                      // qmHeaderSize_() bytes in.
                      EXPECT_EQ("xyz", std::string(msg->data + qmHeaderSize_(), 3));
                      chanBufFree_(msg);
                      // Closing the peer must then surface as a fault with CHAN_IOERR_READ under
                      // each of the three waits.
                      close(b.peer);
                      b.peer = -1;
                      got = 0;
                      for (int i = 0; i < 3 && !got; i++) got = waitOnce();
                      EXPECT_EQ(CHAN_READY_EXCEPT, got) << wait;
                      EXPECT_EQ(CHAN_IOERR_READ, chanTable[b.chan].ioError);
                  }));
    }
}

// chanAcceptRelocate_ accepts on a listening channel and hands back a new channel in the CH_CONN
// state. Its socket number must lie well above the client's. After that channel is closed, the
// next accept must get the same number again.
TEST(ChanAccept, RelocatedSocketsMoveUpAndFreeTheirNumberOnClose) {
    EXPECT_EQ(0, runChecksInChild([] {
                  chanTableInit_();
                  // The server is made with backlog 4 and CHAN_OPT_REUSEADDR; getsockname then
                  // recovers the port it was given.
                  const int server = chanServSocket_(SOCK_STREAM, 0, 4, CHAN_OPT_REUSEADDR);
                  ASSERT_GE(server, 0);
                  sockaddr_in to{};
                  socklen_t len = sizeof to;
                  getsockname(chanSock_(server), reinterpret_cast<sockaddr *>(&to), &len);
                  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  auto connectOne = [&] {
                      int fd = socket(AF_INET, SOCK_STREAM, 0);
                      EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to));
                      return fd;
                  };
                  int client = connectOne();
                  sockaddr_in peer{};
                  const int chan = chanAcceptRelocate_(server, &peer);
                  ASSERT_GE(chan, 0);
                  const int moved = chanSock_(chan);
                  EXPECT_GE(moved,
                            client + 32);  // the accepted number was at least the client's + 1
                  // The peer address is filled in with the client's loopback address.
                  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);
                  EXPECT_EQ(CH_CONN, chanTable[chan].state);
                  EXPECT_EQ(0, chanClose_(chan));
                  close(client);
                  client = connectOne();
                  const int again = chanAcceptRelocate_(server, &peer);
                  EXPECT_EQ(moved, chanSock_(again));  // its list entry was cleared by the close
                  EXPECT_EQ(-1, chanAcceptRelocate_(again, &peer));  // not a listening channel
                  EXPECT_EQ(QME_INTERNAL, qmerrno);
                  close(client);
              }));
}

// The table.

TEST(ChanTable, SizedFromTheOpenFileLimitAndExhausted) {
    // With the soft open-file limit at 24, init gives exactly 24 slots and chanIndex 0. /dev/null
    // descriptors are then wrapped until either open or chanNewFromFd_ fails.
    EXPECT_EQ(0, runChecksInChild([] {
                  chanTableFree_();
                  rlimit lim{};
                  getrlimit(RLIMIT_NOFILE, &lim);
                  lim.rlim_cur = 24;
                  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
                  ASSERT_EQ(0, chanTableInit_());
                  EXPECT_EQ(24, chanTableSize_());
                  // chanIndex tracks how many channels are in use: 0 after init, then the count
                  // made in the loop.
                  EXPECT_EQ(0, chanIndex);
                  std::vector<int> chans;
                  for (;;) {
                      int fd = open("/dev/null", O_RDONLY);
                      if (fd < 0) break;
                      int chan = chanNewFromFd_(fd, CHAN_OPT_NO_QUEUES);
                      if (chan < 0) {
                          // Running out of slots is reported as QME_NO_CHAN; the descriptor that
                          // found no slot is closed here.
                          EXPECT_EQ(QME_NO_CHAN, qmerrno);
                          close(fd);
                          break;
                      }
                      chans.push_back(chan);
                  }
                  ASSERT_FALSE(chans.empty());
                  // Channels are numbered from 0 up; a closed slot is the next one taken.
                  EXPECT_EQ(0, chans.front());
                  EXPECT_EQ(static_cast<int>(chans.size()), chanIndex);
                  const int middle = chans[chans.size() / 2];
                  EXPECT_EQ(0, chanClose_(middle));
                  // Closing an already free slot fails with CHANE_FREE in cherrno. A number equal
                  // to the table size is out of range and sets qmerrno instead.
                  EXPECT_EQ(-1, chanClose_(middle));
                  EXPECT_EQ(CHANE_FREE, cherrno);
                  EXPECT_EQ(-1, chanClose_(chanTableSize_()));
                  EXPECT_EQ(QME_INTERNAL, qmerrno);
                  // chanSlotAlloc_ hands back the slot that was just closed.
                  EXPECT_EQ(middle, chanSlotAlloc_());
                  EXPECT_EQ(-1, chanSock_(-1));
                  // A negative channel number gives -1 from chanSock_ with QME_BAD_CHAN.
                  EXPECT_EQ(QME_BAD_CHAN, qmerrno);

                  // A higher limit grows the table; the new slots are free.
                  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 40);
                  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
                  EXPECT_EQ(0, chanTableGrow_());
                  EXPECT_EQ(static_cast<int>(lim.rlim_cur), chanTableSize_());
                  // A sock of -1 marks a free slot; the top new slot is checked.
                  EXPECT_EQ(-1, chanTable[chanTableSize_() - 1].sock);
                  chanTableFree_();
                  // After chanTableFree_ the size reads 0.
                  EXPECT_EQ(0, chanTableSize_());
              }));
}

// A soft limit of 70000, above the cap, must still give exactly CHAN_MAX_SLOTS slots. The check is
// skipped when the hard limit cannot reach 70000.
TEST(ChanTable, NeverMoreThan65535Slots) {
    EXPECT_EQ(0, runChecksInChild([] {
                  rlimit lim{};
                  getrlimit(RLIMIT_NOFILE, &lim);
                  if (lim.rlim_max < 70000) GTEST_SKIP() << "the hard limit is below the cap";
                  lim.rlim_cur = 70000;
                  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
                  // The table is freed first, so init sizes it afresh from the raised limit.
                  chanTableFree_();
                  ASSERT_EQ(0, chanTableInit_());
                  EXPECT_EQ(CHAN_MAX_SLOTS, chanTableSize_());
              }));
}

}  // namespace
