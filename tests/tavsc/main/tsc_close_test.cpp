// Every way a client connection ends drops its security context and its
// subscription in the turn that sees it, while the descriptor is still held,
// so the next connection given that descriptor inherits neither.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "shared/channel/channel.h"
#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_xdr.h"
#include "tavsc/main/tsc_main.h"

namespace {

// Encodes a header with no body: current protocol version, the given opcode and sequence number 1,
// in exactly ZOR_MSGHDR_SIZE bytes. The tests send opcode 16 to subscribe (it fills notifyChanTab)
// and 99 as a header the controller refuses.
std::string header(int opcode) {
    zor_msghdr h{};
    h.version = ZOR_PROTOCOL_VERSION;
    h.opcode = opcode;
    h.seqno = 1;
    std::string out(ZOR_MSGHDR_SIZE, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    return out;
}

// The security plug-in is loaded once for the suite because every client needs a server context
// from it. Each test gets its own channel layer, its own listener and fresh sectab and
// notifyChanTab, the global tables the controller code fills and empties.
class TscClose : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(sec_loaddefault(ZOR_PLUGIN_DIR "/sec_tav_default.so", ""), SEC_OK);
    }
    static void TearDownTestSuite() { sec_unloaddefault(); }

    void SetUp() override {
        ASSERT_EQ(nioinit(&ctx_), 0);
        ASSERT_GE(_chanListen_(0, 0, &listener_), 0);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(listener_->fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        // The bound port is read back with getsockname, from whichever address family the listener
        // has.
        port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
        // TearDown destroys both tables and sets them to null, so no test sees another's entries.
        sectab = hashmake(101);
        notifyChanTab = hashmake(10);
    }
    void TearDown() override {
        if (client_ >= 0) close(client_);
        hashdestroy(sectab);
        hashdestroy(notifyChanTab);
        sectab = notifyChanTab = nullptr;
    }

    // One turn of the loop's intake; remembers the newest connection seen.
    // Returns whether a connection reported a hang-up or error.
    bool turn() {
        list_ *ready = nullptr;
        // A poll that waits 100 ms and finds nothing counts as no ended connection.
        if (_chanPoll_(nullptr, 0, &ready, 100) <= 0) return false;
        bool ended = false;
        for (list_ *e = ready->forw; e != ready; e = e->forw) {
            auto *chan = reinterpret_cast<channel_t *>(e);
            if (!chan->connected) continue;
            // Channels that are not connected, such as the listener, are skipped; the last
            // connected one becomes server_.
            server_ = chan;
            // The error flag is read before donio, which handles the ready channels; the checks
            // after a turn see what it did.
            ended = ended || (chan->event & CHAN_EV_ERROR);
        }
        donio(ready);
        return ended;
    }

    // A client that subscribed and holds a security context on its connection.
    void subscribedClient() {
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        send(header(16));
        // At most 100 turns wait for the subscription to be recorded.
        for (int i = 0; i < 100 && notifyChanTab->nentries == 0; ++i) turn();
        ASSERT_EQ(notifyChanTab->nentries, 1);
        ASSERT_NE(server_, nullptr);
        secCallback none[] = {{SEC_CB_END, nullptr, nullptr}};
        secCtx *sc = nullptr;
        ASSERT_EQ(sec_ctx_newserver_default(&sc, none), SEC_OK);
        // The context is filed under the server descriptor written as decimal text, so the test
        // can check that the connection's end removes it.
        hashinstall(sectab, std::to_string(server_->fd).c_str(), sc);
    }
    void send(const std::string &bytes) {
        // The whole header must go in one write; a short write fails the test.
        ASSERT_EQ(write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    tsc_t ctx_{};
    channel_t *listener_ = nullptr;
    channel_t *server_ = nullptr;
    int port_ = 0;
    int client_ = -1;
};

TEST_F(TscClose, EveryEndDropsBothEntriesBeforeTheDescriptorGoes) {
    struct Case {
        const char *name;
        // Ends the connection; true when the test drives processMsg itself.
        std::function<bool()> end;
    };
    const Case cases[] = {
        {"hang-up",
         [this] {
             close(client_);
             client_ = -1;
             return false;
         }},
        {"refused header",
         [this] {
             send(header(99));
             return false;
         }},
        {"no message to take",
         [this] {
             // Nothing was sent, so processMsg finds no message and must end the connection
             // itself; no turn is then needed to see the end.
             EXPECT_EQ(processMsg(server_), -1);
             return true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        subscribedClient();
        // The descriptor is saved first because the checks below outlive the connection's end.
        const int fd = server_->fd;
        bool direct = c.end();
        bool ended = direct;
        for (int i = 0; i < 100 && !ended; ++i) ended = turn();
        ASSERT_TRUE(ended);
        EXPECT_EQ(sectab->nentries, 0);
        EXPECT_EQ(notifyChanTab->nentries, 0);
        // Still held in this turn; released by the next.
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(server_->state, CHAN_DORMANT);
        // One more turn releases the dormant channel; the state is reset so the next case starts
        // with a new client that may get the same descriptor.
        turn();
        if (client_ >= 0) close(client_);
        client_ = -1;
        server_ = nullptr;
    }
}

}  // namespace
