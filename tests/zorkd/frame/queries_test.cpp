// The informational queries answered by the frame: the daemon's identity,
// and the forked writers of the text dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/channel_support.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/queries.h"
#include "zorkd/frame/zkd.h"

namespace {

// The one daemon record that every test points the global zkd at and resets to defaults, so each
// test starts from a blank configuration.
ZorkdRecord record;

// Builds a header carrying the opcode and the body's size, then feeds the body through an XDR
// memory decoder to switch_ and returns switch_'s result. The body is copied because xdrmem_create
// needs a non-const buffer. An empty body gives a zero-length stream.
int dispatch(channel_t *chan, int opcode, const std::string &body = {}) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = static_cast<int>(body.size());
    XDR xdrs;
    std::string copy = body;
    xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    int rc = switch_(chan, &xdrs, &h);
    xdr_destroy(&xdrs);
    return rc;
}

// zkd is pointed at the shared record before the record is reset, so names left by an earlier test
// are cleared. cluster and master point at local arrays that live only for this test.
TEST(Uname, AnswersClusterMasterVersionAndLevelInGoldenBytes) {
    zkd = &record;
    record = ZorkdRecord{};
    char cluster[] = "clu";
    char master[] = "m1";
    record.clusterName = cluster;
    record.masterName = master;
    LoopbackChannel conn;
    ASSERT_EQ(dispatch(conn.chan, ZOR_UNAME), 0);
    std::vector<std::string> sent = conn.messages();
    ASSERT_EQ(sent.size(), 1u);
    // The explicit length of 24 is needed because the literal contains NUL bytes, where the
    // one-argument string constructor would stop.
    const std::string body(
        "\0\0\0\3clu\0"
        "\0\0\0\2m1\0\0"
        "\x3f\x99\x99\x9a"
        "\0\0\0\4",
        24);
    // Exactly one message goes out: the header announcing a 24-byte body, followed by exactly
    // those bytes.
    EXPECT_EQ(sent[0], header(ZOR_UNAME_REPLY, 24) + body);

    // The client's decoder reads it back.
    zor_msghdr h = decodeHeader(sent[0].data());
    XDR xdrs;
    // Decoding starts just past the fixed-size header and covers only the 24 body bytes.
    xdrmem_create(&xdrs, sent[0].data() + ZOR_MSGHDR_SIZE, 24, XDR_DECODE);
    // The decoded record and its two strings are released with free one by one at the end of the
    // test.
    zorname_t *name = xdr_zorname_a(&xdrs, &h);
    xdr_destroy(&xdrs);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->cluster, "clu");
    EXPECT_STREQ(name->master, "m1");
    EXPECT_FLOAT_EQ(name->version, 1.2f);
    EXPECT_EQ(name->level, 4);
    free(name->cluster);
    free(name->master);
    free(name);
}

// With both names left null the reply still carries two empty texts, so the body shrinks to 16
// bytes. Its last eight bytes equal those of the previous golden body.
TEST(Uname, NoConfiguredNamesStillAnswerWithEmptyTexts) {
    zkd = &record;
    record = ZorkdRecord{};
    LoopbackChannel conn;
    ASSERT_EQ(dispatch(conn.chan, ZOR_UNAME), 0);
    std::vector<std::string> sent = conn.messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], header(ZOR_UNAME_REPLY, 16) +
                           std::string("\0\0\0\0\0\0\0\0\x3f\x99\x99\x9a\0\0\0\4", 16));
}

}  // namespace

namespace {

// Reads one whole message from a blocking socket, a few KB at a time.
std::string readMessage(int fd, size_t chunk = 4096) {
    std::string msg;
    // At first only the header is wanted. Once exactly the header has arrived, its length field
    // raises the target. Each read asks for no more than what is still missing, so bytes of a
    // following message stay in the socket.
    size_t want = ZOR_MSGHDR_SIZE;
    std::vector<char> buf(chunk);
    while (msg.size() < want) {
        ssize_t n = read(fd, buf.data(), std::min(chunk, want - msg.size()));
        // End of file or an error ends the loop early. The short result is then caught by the
        // callers' size assertions.
        if (n <= 0) break;
        msg.append(buf.data(), static_cast<size_t>(n));
        // Because reads are capped at want minus what is held, the header size is reached exactly
        // rather than stepped over, so the length is added once.
        if (msg.size() == ZOR_MSGHDR_SIZE)
            want += static_cast<size_t>(decodeHeader(msg.data()).length);
    }
    return msg;
}

// Runs the channel layer's pass a few times, as the daemon's turns would.
void passes(int n = 3) {
    for (int i = 0; i < n; i++) {
        list_ *active = nullptr;
        // Each pass polls with a 10 ms timeout and ignores the list of active channels; the passes
        // are what push queued sends out.
        _chanPoll_(nullptr, 0, &active, 10);
    }
}

// Waits for the writer to end and hands its status over as the daemon's
// SIGCHLD handler and next turn would; the writer's exit status.
int reapWriter() {
    int status = 0;
    // waitpid(-1) blocks for any child, so this relies on the writer being the test's only child.
    // replyWriterExited must recognise the pid (1) before releaseReplyWriters drops the hold.
    pid_t pid = waitpid(-1, &status, 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(replyWriterExited(pid, status), 1);
    releaseReplyWriters();
    return WEXITSTATUS(status);
}

struct DumpWriter : ::testing::Test {
    void SetUp() override {
        zkd = &record;
        record = ZorkdRecord{};
        record.dupSelf = 1;
    }
};

TEST_F(DumpWriter, ForkedWriterSendsTheWholeDumpBeforeAnythingQueuedMeanwhile) {
    LoopbackChannel conn;
    // A 3 MB payload with a letter every 997 bytes, so a gap or reordering in the copy shows in
    // the compare. For example, index 997 holds 'a' + 997 % 26 = 'a' + 9 = 'j'.
    std::string text(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    pid_t before = getpid();
    ASSERT_EQ(replyWithText(
                  conn.chan, 3, [&] { return text; }, "test", "%s: failed to send to %s"),
              0);
    // Only the forked child writes the dump. The unchanged pid shows the call returned in the
    // parent, which holds sends on the channel meanwhile.
    ASSERT_EQ(getpid(), before);
    EXPECT_TRUE(conn.chan->flags & CHAN_FLAG_HOLDSEND);
    // A notice queued while the writer runs waits for it.
    ASSERT_EQ(chanEnqueHeader(conn.chan, 27, 0), 0);
    passes();
    _chanFlush_();
    // Another client is served meanwhile: nobody has read the dump yet.
    LoopbackChannel other(CHAN_TRANSPORT_PLAIN, false);
    zor_msghdr sync;
    zor_initheader(&sync);
    sync.opcode = ZOR_CLIENT_SYNC;
    // A sync from a second client is answered while the first client's dump sits unread, so the
    // daemon is not stalled by the writer.
    ASSERT_EQ(switch_(other.chan, nullptr, &sync), 0);
    passes();
    std::string ack = readMessage(other.client);
    ASSERT_EQ(ack.size(), size_t{ZOR_MSGHDR_SIZE});
    EXPECT_EQ(decodeHeader(ack.data()).opcode, ZOR_CLIENT_SYNC_ACK);
    // Reading in 1 KB pieces; the dump is the header, the 3145728 text bytes and one terminating
    // NUL.
    std::string dump = readMessage(conn.client, 1024);
    ASSERT_EQ(dump.size(), ZOR_MSGHDR_SIZE + text.size() + 1);
    EXPECT_EQ(decodeHeader(dump.data()).opcode, 3);
    EXPECT_EQ(dump.compare(ZOR_MSGHDR_SIZE, text.size(), text), 0);
    EXPECT_EQ(dump.back(), '\0');

    EXPECT_EQ(reapWriter(), 0);
    EXPECT_FALSE(conn.chan->flags & CHAN_FLAG_HOLDSEND);
    EXPECT_NE(fcntl(conn.chan->fd, F_GETFL) & O_NONBLOCK, 0);  // mode left as found
    // Only once the hold is gone does the queued notice go out, as the next message after the
    // dump.
    passes();
    std::string next = readMessage(conn.client);
    ASSERT_EQ(next.size(), size_t{ZOR_MSGHDR_SIZE});
    EXPECT_EQ(decodeHeader(next.data()).opcode, 27);
}

// Each case must make replyWithText reply in-process instead of forking: a TLS transport, a reply
// already waiting, or a channel inside a chunk.
TEST_F(DumpWriter, TheDaemonRepliesItselfWhenAChildCouldNotOwnTheOutput) {
    struct Case {
        const char *what;
        int transport;
        bool queued;  // a reply already waits
        bool chunk;
    };
    const Case cases[] = {
        {"tls", CHAN_TRANSPORT_SSL, false, false},
        {"queue not empty", CHAN_TRANSPORT_PLAIN, true, false},
        {"inside a chunk", CHAN_TRANSPORT_PLAIN, false, true},
    };
    for (const Case &c : cases) {
        LoopbackChannel conn(c.transport);
        if (c.queued) chanEnqueHeader(conn.chan, 97, 0);
        if (c.chunk) conn.chan->flags |= CHAN_FLAG_CHUNK;
        pid_t before = getpid();
        ASSERT_EQ(replyWithText(
                      conn.chan, 116, [] { return std::string("mem"); }, "test", "%s %s"),
                  0)
            << c.what;
        ASSERT_EQ(getpid(), before);
        // With no children, waitpid with WNOHANG returns -1, which shows no writer was forked.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what << ": forked";
        EXPECT_FALSE(conn.chan->flags & CHAN_FLAG_HOLDSEND) << c.what;
        if (c.chunk) {
            // Inside a chunk the reply joins the chunk rather than the queue. The flag is then
            // cleared before conn goes out of scope.
            EXPECT_EQ(conn.chan->chunk->num, 1) << c.what;
            conn.chan->flags &= ~CHAN_FLAG_CHUNK;
        } else {
            std::vector<zor_msghdr> sent = conn.queued();
            // In the queued case the earlier opcode-97 header comes first, so the reply must be
            // last. Its length of 4 is "mem" plus the terminating NUL.
            ASSERT_EQ(sent.size(), c.queued ? 2u : 1u) << c.what;
            EXPECT_EQ(sent.back().opcode, 116);
            EXPECT_EQ(sent.back().length, 4);
        }
    }
}

TEST_F(DumpWriter, AFailedWriterHasItsChannelClosed) {
    LoopbackChannel conn;
    // Closing the client end before a 4 MB dump makes the forked writer's sends fail. Its nonzero
    // exit, once reaped, must leave the channel CHAN_DORMANT.
    close(conn.client);
    conn.client = -1;
    std::string text(4 * 1024 * 1024, 'y');
    ASSERT_EQ(replyWithText(
                  conn.chan, 114, [&] { return text; }, "test", "%s %s"),
              0);
    EXPECT_NE(reapWriter(), 0);
    EXPECT_EQ(conn.chan->state, CHAN_DORMANT);
}

}  // namespace
