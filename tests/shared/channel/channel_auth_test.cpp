#include "shared/channel/channel_auth.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"

#ifdef ZOR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const std::string kPluginDir = ZOR_PLUGIN_DIR;
const std::string kPlugin = kPluginDir + "/sec_tav_default.so";
const std::string kPluginName = "sec_tav_default.so";
constexpr char kClientPrincipal[] = "zorkd/testcluster";
constexpr char kServerPrincipal[] = "rxm/testcluster";

// The plug-in keeps the parameter of its first load in the process, so every
// test of this process shares one key file; tests that need another
// configuration run in a child.
const ScratchDir &scratch() {
    static ScratchDir dir;
    return dir;
}

const std::string &keyConf() {
    static const std::string conf = [] {
        std::string path = scratch().write("tav.key", "0123456789abcdef0123456789abcdef");
        chmod(path.c_str(), 0600);
        return "key=" + path;
    }();
    return conf;
}

// A library path whose file name has `length` characters: a link to the
// stand-in plug-in.
std::string pluginNamed(size_t length) {
    std::string name = std::string(length - 3, 'p') + ".so";
    std::string path = scratch().file(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) std::filesystem::create_symlink(kPlugin, path, ec);
    return path;
}

// A token message as a peer would send it: the bytes as a counted block.
std::string tokenMessage(const std::string &bytes) {
    std::string buf(bytes.size() + 64, '\0');
    zor_lendata_t block{static_cast<int>(bytes.size()), const_cast<char *>(bytes.data())};
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = CHAN_OP_AUTHTOKEN;
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_encodeMsg(&xdrs, &block, &h, xdr_zor_lendata));
    buf.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return buf;
}

// The counted bytes of a token or wrapped message.
std::string countedBody(const std::string &msg) {
    if (msg.size() < ZOR_MSGHDR_SIZE + 8) return {};
    uint32_t count;
    memcpy(&count, msg.data() + ZOR_MSGHDR_SIZE, 4);
    count = ntohl(count);
    if (msg.size() < ZOR_MSGHDR_SIZE + 8 + count) return {};
    return msg.substr(ZOR_MSGHDR_SIZE + 8, count);
}

// A raw loopback listener on a free port, for peers that are not channels.
struct RawListener {
    int fd = -1;
    int port = 0;
    RawListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        listen(fd, 4);
        port = boundPort(fd);
    }
    ~RawListener() { close(fd); }
};

// Takes what a raw socket has without waiting; false once the peer closed.
bool readAvailable(int fd, std::string &into) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n != 0;
}

// Cuts the first whole message off `stream`, or returns false.
bool takeMessage(std::string &stream, std::string &msg) {
    if (stream.size() < ZOR_MSGHDR_SIZE) return false;
    size_t total = ZOR_MSGHDR_SIZE + static_cast<size_t>(decodeHeader(stream.data()).length);
    if (stream.size() < total) return false;
    msg = stream.substr(0, total);
    stream.erase(0, total);
    return true;
}

// A malloc'd copy of a message, as the channel queues take them.
char *dupBytes(const std::string &s) {
    auto *p = static_cast<char *>(malloc(s.size()));
    memcpy(p, s.data(), s.size());
    return p;
}

struct Connected {
    channel_t *chan;
    int ok;
};
std::vector<Connected> connects;

void onConnect(channel_t *chan, int ok) {
    connects.push_back({chan, ok});
}

struct Received {
    channel_t *chan;
    int opcode;
    std::string body;
};

struct Pair {
    channel_t *client = nullptr;
    channel_t *server = nullptr;
};

class ChannelAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zor_openlog_syslog("authtest", "LOG_DEBUG");
        connects.clear();
    }
    void TearDown() override {
        closeAll();
        zor_closelog();
    }

    // Loads `clientPath` as the client side and `serverPath` (when given) as
    // the server side of this process: _chanInit_'s result.
    int init(const std::string &clientPath, const std::string &serverPath) {
        accepted_.clear();
        received_.clear();
        broken_.clear();
        zorChanParams params{};
        params.writeBatchLimit = 100;
        std::string conf = keyConf();
        params.plugins[0] = {0,
                             const_cast<char *>(clientPath.c_str()),
                             nullptr,
                             const_cast<char *>(kClientPrincipal),
                             const_cast<char *>(kServerPrincipal),
                             conf.data()};
        params.pluginCount = 1;
        if (!serverPath.empty()) {
            params.plugins[1] = {1,
                                 const_cast<char *>(serverPath.c_str()),
                                 nullptr,
                                 const_cast<char *>(kServerPrincipal),
                                 const_cast<char *>(kClientPrincipal),
                                 conf.data()};
            params.pluginCount = 2;
        }
        int rc = _chanInit_(&params);
        clientName_ = params.plugins[0].name ? params.plugins[0].name : "";
        return rc;
    }

    // One poll pass as an owner runs it: accepts pending connections and takes
    // every complete message.
    void pass() {
        list_ *active = nullptr;
        _chanPoll_(nullptr, 0, &active, 200);
        for (auto *c = reinterpret_cast<channel_t *>(active->forw);
             c != reinterpret_cast<channel_t *>(active); c = c->forw) {
            if (c->state == CHAN_DORMANT) continue;
            if (!c->connected) {
                if (c->event == CHAN_EV_READY) {
                    if (channel_t *chan = _chanAccept_(c)) accepted_.push_back(chan);
                }
                continue;
            }
            if (c->event == CHAN_EV_READY) {
                chanbuf_t *m = chanDequeue_(c);
                ASSERT_NE(m, nullptr);
                std::string data(m->data, static_cast<size_t>(m->len));
                received_.push_back(
                    {c, decodeHeader(data.data()).opcode, data.substr(ZOR_MSGHDR_SIZE)});
                _chanFreeBuf_(m);
            }
            if (c->event == CHAN_EV_ERROR) broken_.push_back(c);
        }
    }

    // Passes (at most 10 s in all) until `done` holds.
    bool runUntil(const std::function<bool()> &done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pass();
        }
        return true;
    }

    // Closes every channel and lets one pass release them.
    void closeAll() {
        list_ *active = nullptr;
        _chanPoll_(nullptr, 0, &active, 0);
        if (!active) return;
        for (auto *c = reinterpret_cast<channel_t *>(active->forw);
             c != reinterpret_cast<channel_t *>(active); c = c->forw)
            c->state = CHAN_DORMANT;
        _chanPoll_(nullptr, 0, &active, 0);
    }

    channel_t *server() { return accepted_.empty() ? nullptr : accepted_.back(); }

    std::vector<Received> receivedOn(channel_t *chan) {
        std::vector<Received> out;
        for (const Received &r : received_)
            if (r.chan == chan) out.push_back(r);
        return out;
    }

    bool isBroken(channel_t *chan) {
        for (channel_t *c : broken_)
            if (c == chan) return true;
        return false;
    }

    channel_t *openAuth(int port) {
        sockaddr_storage addr = loopback(port);
        return _chanOpenAsyncAuth_(&addr, 5000, onConnect, nullptr, nullptr, clientName_.c_str());
    }

    // Passes until a raw peer has accepted the client's connection and read
    // its first token into `token`; `*peer` is the peer's descriptor.
    bool firstToken(const RawListener &raw, int *peer, std::string &stream, std::string &token) {
        return runUntil([&] {
            if (*peer < 0) *peer = accept4(raw.fd, nullptr, nullptr, SOCK_NONBLOCK);
            return *peer >= 0 && readAvailable(*peer, stream) && takeMessage(stream, token);
        });
    }

    // An authenticating listener and a client that authenticated with it.
    Pair authenticatedPair() {
        Pair p;
        int lfd = _chanServSocketAuth_(0, 0);
        EXPECT_GE(lfd, 0);
        p.client = openAuth(boundPort(lfd));
        EXPECT_NE(p.client, nullptr);
        if (!p.client) return p;
        EXPECT_TRUE(runUntil(
            [&] { return !connects.empty() && server() && server()->state == CHAN_OPEN; }));
        p.server = server();
        return p;
    }

    bool logged(const std::string &part) { return capture_.logged(part); }

    SyslogCapture capture_;
    std::string clientName_;
    std::vector<channel_t *> accepted_;
    std::vector<Received> received_;
    std::vector<channel_t *> broken_;
};

// Both sides authenticate over a real loopback channel through the stand-in
// plug-in; the server learns the client's principal, and messages travel
// wrapped and arrive intact in both directions.
TEST_F(ChannelAuthTest, ExchangeAuthenticatesAndMessagesTravelWrapped) {
    ASSERT_EQ(init(kPlugin, kPlugin), 0);
    EXPECT_EQ(clientName_, kPluginName);
    Pair p = authenticatedPair();
    ASSERT_NE(p.server, nullptr);

    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].chan, p.client);
    EXPECT_EQ(connects[0].ok, 1);
    EXPECT_EQ(p.client->state, CHAN_OPEN);
    EXPECT_EQ(p.client->flags, CHAN_FLAG_AUTHCLIENT);
    EXPECT_EQ(p.server->flags, CHAN_FLAG_AUTHSERVER);
    ASSERT_NE(p.server->authUser, nullptr);
    EXPECT_STREQ(p.server->authUser, kClientPrincipal);
    EXPECT_STREQ(p.server->pluginName, kPluginName.c_str());
    EXPECT_STREQ(p.client->pluginName, kPluginName.c_str());

    std::string request = message(101, "status of host node7");
    std::string reply = message(102, std::string(3000, 'r'));
    _chanEnque_(p.client, dupBytes(request), static_cast<int>(request.size()));
    ASSERT_TRUE(runUntil([&] { return !receivedOn(p.server).empty(); }));
    EXPECT_EQ(receivedOn(p.server)[0].opcode, 101);
    EXPECT_EQ(receivedOn(p.server)[0].body, "status of host node7");

    _chanEnque_(p.server, dupBytes(reply), static_cast<int>(reply.size()));
    ASSERT_TRUE(runUntil([&] { return !receivedOn(p.client).empty(); }));
    EXPECT_EQ(receivedOn(p.client)[0].opcode, 102);
    EXPECT_EQ(receivedOn(p.client)[0].body, std::string(3000, 'r'));
    EXPECT_TRUE(broken_.empty());

    // What leaves is the wrapped form: a -4 message carrying the signed whole.
    chanbuf_t entry{};
    entry.data = dupBytes(request);
    entry.len = static_cast<int>(request.size());
    ASSERT_EQ(dataWrap(p.client, &entry), 0);
    std::string wrapped(entry.data, static_cast<size_t>(entry.len));
    free(entry.data);
    EXPECT_EQ(decodeHeader(wrapped.data()).opcode, CHAN_OP_WRAPPED);
    EXPECT_EQ(countedBody(wrapped).substr(0, request.size()), request);
    EXPECT_GT(countedBody(wrapped).size(), request.size());
    // Byte for byte the counted-bytes message of the record coder.
    std::string sealed = countedBody(wrapped);
    zor_lendata_t block{static_cast<int32_t>(sealed.size()), sealed.data()};
    std::string expected(ZOR_MSGHDR_SIZE + xdrlen_zor_lendata(&block), '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, expected.data(), static_cast<u_int>(expected.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = CHAN_OP_WRAPPED;
    ASSERT_TRUE(xdr_encodeMsg(&xdrs, &block, &header, xdr_zor_lendata));
    expected.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    EXPECT_EQ(expected, wrapped);
}

// A message that fails the check is dropped; the server answers -5 and marks
// the channel, and the client side breaks on that answer.
TEST_F(ChannelAuthTest, MessageFailingIntegrityIsRefused) {
    enum Send { TamperedAfterSigning, SignedButTruncated, NotSigned };
    struct Case {
        const char *what;
        Send how;
        std::string logPart;  // after "dataUnwrap(): "
    };
    const Case cases[] = {
        {"changed on its way", TamperedAfterSigning,
         "connection of %peer closed due to message-integrity check failure."},
        {"inner header claims more than it holds", SignedButTruncated, "failed decode header"},
        {"sent without signature", NotSigned,
         "message-integrity check is unavailable on remote node %peer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connects.clear();
        capture_.clear();
        ASSERT_EQ(init(kPlugin, kPlugin), 0);
        Pair p = authenticatedPair();
        ASSERT_NE(p.server, nullptr);
        std::string logPart = "dataUnwrap(): " + c.logPart;
        size_t at = logPart.find("%peer");
        if (at != std::string::npos) logPart.replace(at, 5, p.server->peerText);

        std::string request = c.how == SignedButTruncated ? header(105, 1000) + "short"
                                                          : message(103, "payload to sign");
        if (c.how == NotSigned) {
            ASSERT_EQ(send(p.client->fd, request.data(), request.size(), 0),
                      static_cast<ssize_t>(request.size()));
        } else {
            chanbuf_t entry{};
            entry.data = dupBytes(request);
            entry.len = static_cast<int>(request.size());
            ASSERT_EQ(dataWrap(p.client, &entry), 0);
            // A byte of the inner body: counted-block prefix, inner header, body.
            if (c.how == TamperedAfterSigning)
                entry.data[ZOR_MSGHDR_SIZE + 8 + ZOR_MSGHDR_SIZE + 3] ^= 0x01;
            _chanEnque_(p.client, entry.data, entry.len);
        }

        ASSERT_TRUE(runUntil([&] { return isBroken(p.client); }));
        EXPECT_TRUE(receivedOn(p.server).empty());
        EXPECT_TRUE(p.server->flags & CHAN_FLAG_INTEGRITY);
        EXPECT_TRUE(p.client->flags & CHAN_FLAG_INTEGRITY);
        EXPECT_TRUE(logged(logPart)) << logPart;
        EXPECT_TRUE(logged("_doread_(): connection of " + std::string(p.client->peerText) +
                           " closed due to message-integrity failure."));
        closeAll();
    }
}

// The counts of a wrapped message are checked as the record decoder checks
// them: a frame it would refuse is dropped as undecodable, and every other
// goes on to the signature check (which these unsigned bytes fail, marking
// the channel). Frames of lengths around the front (header and two count
// words), with counts at the edges of what the bytes hold and random ones.
TEST_F(ChannelAuthTest, WrappedFramesAreRefusedExactlyWhenTheDecoderRefusesThem) {
    ASSERT_EQ(init(kPlugin, kPlugin), 0);
    Pair p = authenticatedPair();
    ASSERT_NE(p.server, nullptr);
    std::mt19937 random(29);
    int checked = 0, decoded = 0;
    for (int len : {28, 31, 32, 35, 36, 37, 39, 40, 41, 44, 52}) {
        const int room = len - ZOR_MSGHDR_SIZE - 8;
        std::vector<uint32_t> counts = {0, 1, 3, 4, 5, 0x7fffffffu, 0x80000000u, 0xffffffffu};
        for (int d = -5; d <= 5; d++) counts.push_back(static_cast<uint32_t>(room + d));
        for (int i = 0; i < 4; i++) counts.push_back(random());
        for (uint32_t declared : counts) {
            for (uint32_t length : counts) {
                std::string frame = header(CHAN_OP_WRAPPED, len - ZOR_MSGHDR_SIZE);
                frame.resize(static_cast<size_t>(len), 'w');
                const uint32_t words[2] = {declared, length};
                for (int k = 0; k < 2; k++) {
                    uint32_t w = htonl(words[k]);
                    int at = ZOR_MSGHDR_SIZE + 4 * k;
                    if (at + 4 <= len) memcpy(frame.data() + at, &w, 4);
                }
                // The decoder's verdict on the same bytes.
                zor_lendata_t block{0, nullptr};
                zor_msghdr h;
                XDR xdrs;
                xdrmem_create(&xdrs, frame.data(), static_cast<u_int>(frame.size()), XDR_DECODE);
                bool accepted = xdr_header(&xdrs, &h) && xdr_zor_lendata(&xdrs, &block, &h);
                xdr_destroy(&xdrs);
                free(block.data);

                chanbuf_t entry{};
                entry.data = frame.data();
                entry.len = entry.offset = len;
                listprepend(p.server->recv, &entry);
                p.server->flags &= ~CHAN_FLAG_INTEGRITY;
                EXPECT_EQ(dataUnwrap(p.server), -1);
                listremove(p.server->recv, &entry);
                bool checkedSignature = p.server->flags & CHAN_FLAG_INTEGRITY;
                ASSERT_EQ(checkedSignature, accepted)
                    << "length " << len << ", counts " << declared << " and " << length;
                checked++;
                decoded += accepted;
            }
        }
    }
    EXPECT_GT(decoded, 0);
    EXPECT_LT(decoded, checked);
    EXPECT_TRUE(logged("dataUnwrap(): failed decode message"));
}

// A token reaching a channel that does not authenticate is read to its end,
// never delivered, and answered with -2; the client's connect fails.
TEST_F(ChannelAuthTest, TokenOnPlainChannelIsDeclined) {
    ASSERT_EQ(init(kPlugin, ""), 0);
    channel_t *listener = nullptr;
    int lfd = _chanListen_(0, 0, &listener);
    ASSERT_GE(lfd, 0);
    channel_t *client = openAuth(boundPort(lfd));
    ASSERT_NE(client, nullptr);

    ASSERT_TRUE(runUntil([&] { return !connects.empty(); }));
    EXPECT_EQ(connects[0].ok, 0);
    ASSERT_NE(server(), nullptr);
    EXPECT_TRUE(server()->flags & CHAN_FLAG_AUTHREFUSED);
    EXPECT_TRUE(received_.empty());
    EXPECT_TRUE(logged("_doread_(): authentication request from " +
                       std::string(server()->peerText) +
                       " was declined, since authentication is not configured."));
    EXPECT_TRUE(logged("ReadToken(): authentication request was declined by " +
                       std::to_string(boundPort(lfd)) + "@127.0.0.1."));
}

// A peer that answers the first token with an ordinary message does not
// authenticate: the channel goes on unauthenticated, the connect callback is
// told so, the message (with or without a body) is delivered, and nothing is
// wrapped afterwards.
TEST_F(ChannelAuthTest, PeerAnsweringWithOrdinaryMessageLeavesChannelUnauthenticated) {
    for (const std::string body : {"plain hello", ""}) {
        SCOPED_TRACE("body \"" + body + "\"");
        connects.clear();
        ASSERT_EQ(init(kPlugin, ""), 0);
        RawListener raw;
        channel_t *client = openAuth(raw.port);
        ASSERT_NE(client, nullptr);

        int peer = -1;
        std::string stream, token;
        ASSERT_TRUE(firstToken(raw, &peer, stream, token));
        EXPECT_EQ(decodeHeader(token.data()).opcode, CHAN_OP_AUTHTOKEN);
        std::string bytes = countedBody(token);
        ASSERT_GT(bytes.size(), 64u);
        EXPECT_EQ(bytes.substr(0, 64), kPluginName + std::string(64 - kPluginName.size(), '\0'));

        sendAll(peer, message(77, body));
        ASSERT_TRUE(runUntil([&] { return !connects.empty() && !receivedOn(client).empty(); }));
        EXPECT_EQ(connects[0].chan, client);
        EXPECT_EQ(connects[0].ok, 1);
        EXPECT_EQ(client->state, CHAN_OPEN);
        EXPECT_TRUE(client->flags & CHAN_FLAG_UNAUTH);
        EXPECT_EQ(client->authCtx, nullptr);
        EXPECT_EQ(receivedOn(client)[0].opcode, 77);
        EXPECT_EQ(receivedOn(client)[0].body, body);

        std::string answer = message(78, "plain answer");
        _chanEnque_(client, dupBytes(answer), static_cast<int>(answer.size()));
        std::string got;
        ASSERT_TRUE(
            runUntil([&] { return readAvailable(peer, stream) && takeMessage(stream, got); }));
        EXPECT_EQ(got, answer);
        close(peer);
        closeAll();
    }
}

// A peer that accepts and then never answers the token cannot hold an
// authenticated open past its deadline: the callback hears 0 and the
// channel is released.
TEST_F(ChannelAuthTest, SilentPeerEndsTheOpenAtItsDeadline) {
    ASSERT_EQ(init(kPlugin, ""), 0);
    RawListener raw;
    static struct timeval fakeNow;
    gettimeofday(&fakeNow, nullptr);
    _chanSetClock_([](struct timeval *tv) { *tv = fakeNow; });
    channel_t *client = openAuth(raw.port);
    ASSERT_NE(client, nullptr);

    int peer = -1;
    std::string stream, token;
    ASSERT_TRUE(firstToken(raw, &peer, stream, token));
    EXPECT_EQ(client->state, CHAN_AUTH_CLIENT);
    EXPECT_TRUE(connects.empty());

    fakeNow.tv_sec += 6;  // past the 5 s of openAuth
    pass();
    _chanSetClock_(nullptr);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].chan, client);
    EXPECT_EQ(connects[0].ok, 0);
    EXPECT_EQ(client->state, CHAN_DORMANT);
    close(peer);
}

// The server side refuses an exchange it cannot run: a plug-in it has not
// loaded, or a token its plug-in rejects. It queues -2 and stays refused.
TEST_F(ChannelAuthTest, ServerRefusesExchangeItCannotRun) {
    // No server-side plug-in: the client is declined and its connect fails.
    ASSERT_EQ(init(kPlugin, ""), 0);
    int lfd = _chanServSocketAuth_(0, 0);
    ASSERT_GE(lfd, 0);
    ASSERT_NE(openAuth(boundPort(lfd)), nullptr);
    ASSERT_TRUE(runUntil([&] { return !connects.empty(); }));
    EXPECT_EQ(connects[0].ok, 0);
    EXPECT_TRUE(
        logged("doServerAuthentication(): server security plug-in " + kPluginName + " not found."));
    ASSERT_NE(server(), nullptr);
    EXPECT_EQ(server()->state, CHAN_AUTH_SERVER);
    EXPECT_TRUE(server()->flags & CHAN_FLAG_AUTHREFUSED);
    closeAll();

    // A first token the plug-in rejects: its refusal token, then -2.
    ASSERT_EQ(init(kPlugin, kPlugin), 0);
    lfd = _chanServSocketAuth_(0, 0);
    ASSERT_GE(lfd, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr = loopback(boundPort(lfd));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)), 0);
    std::string name = kPluginName + std::string(64 - kPluginName.size(), '\0');
    sendAll(fd, tokenMessage(name + "not a token of this plug-in"));

    std::string stream, refusalToken, declined;
    ASSERT_TRUE(runUntil([&] {
        readAvailable(fd, stream);
        if (refusalToken.empty()) takeMessage(stream, refusalToken);
        return !refusalToken.empty() && takeMessage(stream, declined);
    }));
    EXPECT_EQ(decodeHeader(refusalToken.data()).opcode, CHAN_OP_AUTHTOKEN);
    EXPECT_EQ(declined, header(CHAN_OP_AUTHDECLINED, 0));
    ASSERT_NE(server(), nullptr);
    EXPECT_EQ(server()->state, CHAN_AUTH_SERVER);
    EXPECT_TRUE(server()->flags & CHAN_FLAG_AUTHREFUSED);
    EXPECT_EQ(server()->authUser, nullptr);
    EXPECT_TRUE(logged("doServerAuthentication(): Authentication failed: With principal " +
                       std::string(kClientPrincipal) + " and " + kServerPrincipal + "."));
    EXPECT_TRUE(received_.empty());
    close(fd);
}

// Once the session's credential has expired, nothing more is signed: a
// client channel breaks, a server channel is released, and the message is
// not sent.
TEST_F(ChannelAuthTest, ExpiredCredentialEndsTheChannel) {
    void *lib = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    using SetClock = void (*)(time_t(*)());
    auto setClock = reinterpret_cast<SetClock>(dlsym(lib, "sec_tav_default_setclock"));
    ASSERT_NE(setClock, nullptr);

    for (bool fromClient : {true, false}) {
        SCOPED_TRACE(fromClient ? "client sends" : "server sends");
        connects.clear();
        ASSERT_EQ(init(kPlugin, kPlugin), 0);
        Pair p = authenticatedPair();
        ASSERT_NE(p.server, nullptr);
        setClock([] { return time(nullptr) + 2 * 86400; });
        channel_t *sender = fromClient ? p.client : p.server;
        channel_t *peer = fromClient ? p.server : p.client;
        std::string msg = message(104, "too late");
        _chanEnque_(sender, dupBytes(msg), static_cast<int>(msg.size()));
        bool ended = runUntil(
            [&] { return fromClient ? isBroken(p.client) : p.server->state == CHAN_DORMANT; });
        setClock(nullptr);
        EXPECT_TRUE(ended);
        EXPECT_EQ(sender->send->num, 0);
        EXPECT_FALSE(sender->flags & CHAN_FLAG_INTEGRITY);
        EXPECT_TRUE(receivedOn(peer).empty());
        closeAll();
    }
    dlclose(lib);
}

// The plug-in name travels in a 64-byte field: a name of 64 characters loads
// and authenticates end to end; 65 is refused at start on either side.
TEST_F(ChannelAuthTest, PluginNameOf64CharactersIsAcceptedAnd65Refused) {
    const std::string name64 = pluginNamed(64);
    const std::string name65 = pluginNamed(65);
    const std::string file65 = std::filesystem::path(name65).filename().string();

    ASSERT_EQ(init(name64, name64), 0);
    EXPECT_EQ(clientName_.size(), 64u);
    Pair p = authenticatedPair();
    ASSERT_NE(p.server, nullptr);
    EXPECT_EQ(connects[0].ok, 1);
    EXPECT_STREQ(p.server->authUser, kClientPrincipal);
    EXPECT_EQ(std::string(p.server->pluginName).size(), 64u);
    closeAll();

    struct Case {
        const char *what;
        std::string clientPath, serverPath, logPart;
    };
    const Case cases[] = {
        {"client side", name65, "", "_AuthClientInit_(): plug-in name " + file65 + " too long."},
        {"server side", kPlugin, name65,
         "_AuthServerInit_(): plug-in name " + file65 + " too long."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        EXPECT_EQ(init(c.clientPath, c.serverPath), -1);
        EXPECT_TRUE(logged(c.logPart));
    }
}

// Loading failures at start, each in a process of its own (the plug-in keeps
// the first configuration it is given): _chanInit_ fails with the text of the
// cause, except that a server side needs no credential of its own.
TEST_F(ChannelAuthTest, StartFailuresAreReportedWithTheirCause) {
    struct Case {
        const char *what;
        int kind;
        std::string path, conf;
        int result;
        std::string logPart;
    };
    const std::string missing = scratch().file("absent/sec_missing.so");
    const std::string noKey = "key=" + scratch().file("absent.key");
    const std::string fresh = scratch().file("sec_fresh.so");
    std::error_code ec;
    std::filesystem::create_symlink(kPlugin, fresh, ec);
    const Case cases[] = {
        {"library missing", 0, missing, "", -1,
         "_AuthClientInit_(): channel security plug-in initialization failed. Cannot open " +
             missing + ". Restart daemon after error is fixed."},
        {"bad configuration", 1, fresh, "colour=blue", -1,
         "_AuthServerInit_(): channel security plug-in initialization failed. TAV_AUTH_CONF is "
         "not properly defined. Restart daemon after error is fixed."},
        {"client without credential", 0, fresh, noKey, -1,
         "_AuthClientInit_(): Authentication failed: Cannot get the credential of principal "
         "zorkd/testcluster. Or name format of zorkd/testcluster and rxm/testcluster are not "
         "supported. Restart daemon after error is fixed"},
        {"server without credential", 1, fresh, noKey, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = runInChild([&]() -> int {
            capture_.clear();
            zorChanParams params{};
            params.plugins[0] = {c.kind,
                                 const_cast<char *>(c.path.c_str()),
                                 nullptr,
                                 const_cast<char *>(kClientPrincipal),
                                 const_cast<char *>(kServerPrincipal),
                                 const_cast<char *>(c.conf.c_str())};
            params.pluginCount = 1;
            if (_chanInit_(&params) != c.result) return 1;
            if (!c.logPart.empty() && !logged(c.logPart)) return 2;
            if (c.result < 0 && params.plugins[0].name) return 3;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

// Releasing an authenticating channel destroys its security context, client
// or server kind, in the middle of the exchange as well as after it: nothing
// the plug-in made is left behind.
TEST_F(ChannelAuthTest, ReleaseDestroysSecurityContexts) {
    for (bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "after the exchange" : "during the exchange");
        connects.clear();
        ASSERT_EQ(init(kPlugin, kPlugin), 0);
        int lfd = _chanServSocketAuth_(0, 0);
        ASSERT_GE(lfd, 0);
        channel_t *client = openAuth(boundPort(lfd));
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(runUntil([&] {
            if (!server() || !server()->authCtx || !client->authCtx) return false;
            return !finished || !connects.empty();
        }));
        EXPECT_EQ(client->state, finished ? CHAN_OPEN : CHAN_AUTH_CLIENT);
        channel_t *srv = server();
        closeAll();
        EXPECT_EQ(client->authCtx, nullptr);
        EXPECT_EQ(srv->authCtx, nullptr);
        EXPECT_EQ(srv->authUser, nullptr);
#ifdef ZOR_ASAN
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    }
}

}  // namespace
