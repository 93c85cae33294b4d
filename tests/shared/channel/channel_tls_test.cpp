#include "shared/channel/channel_tls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/names/hostcache.h"
#include "shared/rt/zor_error.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_certs.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// A blocking TCP connection to a loopback port whose reads give up after the
// test's patience instead of hanging.
int tcpConnect(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    timeval tv{std::chrono::seconds(kPatience).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// True when the peer of `fd` ends the connection within the test's patience.
bool peerCloses(int fd) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

bool haveOpensslCommand() {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string file = dirs.substr(at, end - at) + "/openssl";
        if (access(file.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The certificates of this file, made once: a CA, a server certificate it
// issued for node1.example.com (PEM and DER), one whose name holds a NUL
// after node1.example.com, one for node1.attacker.example, one named
// node1.example.com with alternative names node2 and node3.example.com, and
// another CA that issued none of them.
struct Certs {
    ScratchDir dir;
    std::string ca, cert, key, certDer, keyDer, nulCert, nulKey, otherCa;
    std::string attackerCert, attackerKey, altCert, altKey;
    bool ok = false;

    Certs() {
        TestCertAuthority authority("Test Cluster CA");
        TestCertAuthority stranger("Somebody Else's CA");
        ca = dir.file("ca.pem");
        cert = dir.file("server.pem");
        key = dir.file("server.key");
        certDer = dir.file("server.der");
        keyDer = dir.file("server.key.der");
        nulCert = dir.file("nul.pem");
        nulKey = dir.file("nul.key");
        otherCa = dir.file("other-ca.pem");
        attackerCert = dir.file("attacker.pem");
        attackerKey = dir.file("attacker.key");
        altCert = dir.file("alt.pem");
        altKey = dir.file("alt.key");
        ok = authority.writeCert(ca) && authority.issue("node1.example.com", cert, key) &&
             authority.issue("node1.attacker.example", attackerCert, attackerKey) &&
             authority.issue("node1.example.com", altCert, altKey, CertEncoding::PEM,
                             {"node2.example.com", "node3.example.com"}) &&
             authority.issue("node1.example.com", certDer, keyDer, CertEncoding::DER) &&
             authority.issue(std::string("node1.example.com\0.elsewhere.org", 32), nulCert,
                             nulKey) &&
             stranger.writeCert(otherCa);
    }
    std::string serverParams() const { return paramsFor(cert, key); }
    static std::string paramsFor(const std::string &certFile, const std::string &keyFile) {
        return "SSL[CERTIFICATE=" + certFile + ",PRIVATE_KEY=" + keyFile + "]";
    }
};

const Certs &certs() {
    static const Certs c;
    return c;
}

// What the poll loop has seen.
struct Seen {
    int accepted = 0;
    int acceptFailed = 0;
    int closed = 0;
    std::vector<std::string> messages;
    std::vector<std::string> versions;  // protocol and cipher of each channel that sent a message
    std::vector<bool> nonBlocking;      // direct replies: the descriptor stayed non-blocking
};

// Drives the channel layer on its own thread, as a daemon's main loop does:
// accepts every connection, takes every message and echoes it back, closes
// broken channels. A pipe among the caller's descriptors wakes it to stop.
class PollLoop {
  public:
    PollLoop() { EXPECT_EQ(pipe(wake_), 0); }
    ~PollLoop() {
        stop();
        close(wake_[0]);
        close(wake_[1]);
    }

    // Replies go out at once through _chanWrite_ instead of the send queue.
    bool directReplies = false;

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        char c = 0;
        EXPECT_EQ(write(wake_[1], &c, 1), 1);
        thread_.join();
    }

    // Waits (at most the test's patience) until `pred` holds for what was seen.
    bool waitFor(const std::function<bool(const Seen &)> &pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return pred(seen_); });
    }
    Seen seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    void run() {
        for (;;) {
            pollfd wake{wake_[0], POLLIN, 0};
            list_ *active = nullptr;
            _chanPoll_(&wake, 1, &active, -1);
            if (wake.revents & POLLIN) return;
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto *chan = reinterpret_cast<channel_t *>(active->forw);
                 chan != reinterpret_cast<channel_t *>(active); chan = chan->forw) {
                if (chan->state == CHAN_DORMANT) continue;
                if (!chan->connected) {
                    if (chan->event == CHAN_EV_READY)
                        _chanAccept_(chan) ? seen_.accepted++ : seen_.acceptFailed++;
                } else if (chan->event == CHAN_EV_ERROR) {
                    chan->state = CHAN_DORMANT;
                    seen_.closed++;
                } else if (chan->event == CHAN_EV_READY) {
                    take(chan);
                }
            }
            changed_.notify_all();
        }
    }
    void take(channel_t *chan) {
        chanbuf_t *e = chanDequeue_(chan);
        if (!e) return;
        seen_.messages.emplace_back(e->data, static_cast<size_t>(e->len));
        SSL *ssl = static_cast<SSL *>(chan->ssl);
        seen_.versions.push_back(std::string(SSL_get_version(ssl)) + " " +
                                 SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        if (directReplies) {
            _chanWrite_(chan, e->data, e->len);
            seen_.nonBlocking.push_back(fcntl(chan->fd, F_GETFL) & O_NONBLOCK);
        } else {
            _chanEnque_(chan, e->data, e->len);
            e->data = nullptr;
        }
        _chanFreeBuf_(e);
    }

    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Seen seen_;
};

// The client side: a context, a TCP connection and, after the handshake, its
// SSL connection.
struct TlsClient {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;

    ~TlsClient() {
        sslfree(ssl);
        sslctxfree(ctx);
        if (fd >= 0) close(fd);
    }
    // 0, or -1 with zor_errno.
    int connect(int port, const char *params, const char *peerName, const char *hosts,
                int timeoutMs = 5000) {
        ctx = sslmakectx(params, 0);
        if (!ctx) return -1;
        fd = tcpConnect(port);
        if (fd < 0) return -1;
        return chanSSLConnect(ctx, &ssl, params, peerName, hosts, fd, timeoutMs);
    }
    // Sends `msg` and reads as many bytes back; the echo, or what came before a failure.
    std::string roundTrip(const std::string &msg) {
        if (_sslWriteAll_(ssl, msg.data(), static_cast<int>(msg.size())) !=
            static_cast<int>(msg.size()))
            return "write failed";
        std::string back(msg.size(), '\0');
        if (_sslReadAll_(ssl, back.data(), static_cast<int>(back.size())) !=
            static_cast<int>(back.size()))
            return "read failed";
        return back;
    }
};

// The kernel daemon's check of plain channels; TLS channels do not apply it.
int acceptOpcodesUpTo214(zor_msghdr *h) {
    return h->opcode >= 0 && h->opcode <= 214;
}

class TlsChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs().ok);
        zor_openlog_syslog("tlstest", "LOG_DEBUG");
        params_.writeBatchLimit = 100;
        params_.validator = acceptOpcodesUpTo214;
        ASSERT_EQ(_chanInit_(&params_), 0);
    }
    void TearDown() override {
        loop_.stop();
        zor_closelog();
    }

    // An SSL listener on a free port, served by the loop from now on.
    void serve(const char *params) {
        int fd = _chanServSocketSSL_(0, params);
        ASSERT_GE(fd, 0) << zor_strerror(zor_errno);
        port_ = boundPort(fd);
        loop_.start();
    }
    bool logged(const std::string &part) { return capture_.logged(part); }

    SyslogCapture capture_;
    zorChanParams params_{};
    PollLoop loop_;
    int port_ = 0;
};

std::vector<std::string> cipherNames(SSL_CTX *ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    return names;
}

bool offersAnonymous(SSL_CTX *ctx) {
    for (const std::string &n : cipherNames(ctx))
        if (n.rfind("ADH-", 0) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Contexts from parameter strings

TEST(TlsContextTest, SettingsAreAppliedOrRefused) {
    ASSERT_TRUE(certs().ok);
    const Certs &c = certs();
    enum Mode { Anonymous, Certified, Refused };
    struct Case {
        std::string params;
        bool isNull;
        int server;
        Mode mode;
        int error;      // for Refused
        bool verifies;  // client contexts: peer verification on
    };
    const Case cases[] = {
        {"", true, 0, Anonymous, 0, false},
        {"", true, 1, Anonymous, 0, false},
        {"ssl[FILETYPE=PEM]", false, 1, Anonymous, 0, false},
        {"SSL[SERVER_AUTH=none]", false, 0, Anonymous, 0, false},
        {"SSL[SERVER_AUTH=NoNe]", false, 0, Anonymous, 0, false},
        {"SSL[SERVER_AUTH=Host,CAFILE=" + c.ca + "]", false, 0, Certified, 0, true},
        {"SSL[CAPATH=" + c.dir.path() + ",SERVER_AUTH=zorkd{node1}]", false, 0, Certified, 0, true},
        {c.serverParams(), false, 1, Certified, 0, false},
        // The server side does not read SERVER_AUTH.
        {"SSL[SERVER_AUTH=web{x]", false, 1, Anonymous, 0, false},
        {"SSL[CERTIFICATE=" + c.certDer + ",PRIVATE_KEY=" + c.keyDer + ",FILETYPE=ASN1]", false, 1,
         Certified, 0, false},
        {"SSL[CERTIFICATE=" + c.cert + ",FILETYPE=ASN1]", false, 1, Refused, 85, false},
        {"SSL[FILETYPE=DER]", false, 1, Refused, 85, false},
        {"SSL[FILETYPE=XML]", false, 0, Refused, 85, false},
        {"SSL[CIPHER=NO-SUCH-SUITE]", false, 1, Refused, 85, false},
        {"SSL[CERTIFICATE=" + c.dir.file("missing.pem") + "]", false, 1, Refused, 85, false},
        {"SSL[PRIVATE_KEY=" + c.ca + "]", false, 1, Refused, 85, false},
        {"SSL[CAFILE=" + c.dir.file("missing.pem") + "]", false, 0, Refused, 85, false},
        {"SSL[SERVER_AUTH=web{x]", false, 0, Refused, 85, false},
        {"SSL[SERVER_AUTH=host{a}trailing]", false, 0, Refused, 85, false},
        {"SSL[]", false, 0, Refused, 85, false},
        {"TLS[CIPHER=DEFAULT]", false, 0, Refused, 85, false},
        {"SSL[VERIFY=1]", false, 1, Refused, 85, false},
        {"SSL[CIPHER=" + std::string(1100, 'A') + "]", false, 1, Refused, 85, false},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.params + (t.server ? " (server)" : " (client)"));
        zor_errno = 0;
        SSL_CTX *ctx = sslmakectx(t.isNull ? nullptr : t.params.c_str(), t.server);
        if (t.mode == Refused) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(zor_errno, t.error);
            sslctxfree(ctx);
            continue;
        }
        ASSERT_NE(ctx, nullptr) << zor_errno;
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        if (t.mode == Anonymous) {
            EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
            EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
            EXPECT_TRUE(offersAnonymous(ctx));
        } else {
            EXPECT_FALSE(offersAnonymous(ctx));
        }
        EXPECT_EQ(SSL_CTX_get0_certificate(ctx) != nullptr, t.server && t.mode == Certified);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), t.verifies ? SSL_VERIFY_PEER : SSL_VERIFY_NONE);
        sslctxfree(ctx);
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "failures leave nothing in OpenSSL's error queue";
}

TEST(TlsContextTest, CipherSettingReplacesEitherDefault) {
    ASSERT_TRUE(certs().ok);
    SSL_CTX *anon = sslmakectx("SSL[CIPHER=ADH-AES128-GCM-SHA256]", 1);
    ASSERT_NE(anon, nullptr);
    std::vector<std::string> names = cipherNames(anon);
    EXPECT_NE(std::find(names.begin(), names.end(), "ADH-AES128-GCM-SHA256"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "ADH-AES256-GCM-SHA384"), names.end());
    sslctxfree(anon);

    std::string params = "SSL[CERTIFICATE=" + certs().cert + ",PRIVATE_KEY=" + certs().key +
                         ",CIPHER=ECDHE-ECDSA-AES128-GCM-SHA256]";
    SSL_CTX *certified = sslmakectx(params.c_str(), 1);
    ASSERT_NE(certified, nullptr);
    names = cipherNames(certified);
    EXPECT_NE(std::find(names.begin(), names.end(), "ECDHE-ECDSA-AES128-GCM-SHA256"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "ECDHE-ECDSA-AES256-GCM-SHA384"), names.end());
    sslctxfree(certified);
}

// ---------------------------------------------------------------------------
// Listeners in the poll loop and blocking clients

TEST_F(TlsChannelTest, AnonymousListenerServesBlockingClient) {
    // Small socket buffers, so that the large echo waits for writability.
    params_.sndBufSize = 16384;
    ASSERT_EQ(_chanInit_(&params_), 0);
    serve(nullptr);
    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, "zorkd", "localhost"), 0) << zor_strerror(zor_errno);
    EXPECT_STREQ(SSL_get_version(client.ssl), "TLSv1.2");
    EXPECT_EQ(std::string(SSL_get_cipher_name(client.ssl)).rfind("ADH-", 0), 0u)
        << SSL_get_cipher_name(client.ssl);

    // A header alone; a negative opcode and one the validator would refuse on
    // a plain channel, both delivered like any other; bodies that span many
    // TLS records, the last too large for the socket buffers at once.
    const std::string msgs[] = {header(106, 0, 1), message(-3, bodyOf(10, 2), 2),
                                message(300, bodyOf(5, 3), 3), message(12, bodyOf(100000, 4), 4),
                                message(13, bodyOf(4 << 20, 5), 5)};
    for (const std::string &m : msgs)
        EXPECT_TRUE(client.roundTrip(m) == m) << "echo of " << m.size() << " bytes";
    Seen seen = loop_.seen();
    EXPECT_EQ(seen.accepted, 1);
    ASSERT_EQ(seen.messages.size(), 5u);
    for (size_t i = 0; i < 5; i++) EXPECT_TRUE(seen.messages[i] == msgs[i]) << i;
    EXPECT_EQ(seen.versions[0].rfind("TLSv1.2 ADH-", 0), 0u) << seen.versions[0];
}

// Two messages in one TLS record: the second is already decrypted when the
// first is taken and must be read without new input on the socket.
TEST_F(TlsChannelTest, InputBufferedInsideTlsIsRead) {
    serve(nullptr);
    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0) << zor_strerror(zor_errno);
    const std::string first = message(8, bodyOf(40, 1), 1);
    const std::string second = message(10, bodyOf(12, 2), 2);
    EXPECT_EQ(client.roundTrip(first + second), first + second);
    Seen seen = loop_.seen();
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0], first);
    EXPECT_EQ(seen.messages[1], second);
}

// A reply written at once still leaves the channel to the poll loop, whose
// TLS reads must never wait for the rest of a record.
TEST_F(TlsChannelTest, DirectReplyLeavesTheChannelNonBlocking) {
    loop_.directReplies = true;
    serve(nullptr);
    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0) << zor_strerror(zor_errno);
    for (int i = 0; i < 2; i++) {
        const std::string m = message(40 + i, bodyOf(300, i), i);
        EXPECT_EQ(client.roundTrip(m), m);
    }
    EXPECT_EQ(loop_.seen().nonBlocking, std::vector<bool>({true, true}));
}

// The domain suffixes the client library's host-name cache strips; null for none.
void stripDomains(const char *suffixes) {
    hostCacheParams p{};
    p.stripDomains = suffixes;
    ns_setParamsMT(&p);
}

// The certificate must name the host whole: by its alternative names when it
// has them, else by its common name. A short host name stands only for itself
// under a configured domain suffix.
TEST_F(TlsChannelTest, ServerCertificateNameIsChecked) {
    const Certs &c = certs();
    enum Server { Own, Attacker, Alt };
    int ports[3];
    ports[Attacker] =
        boundPort(_chanServSocketSSL_(0, Certs::paramsFor(c.attackerCert, c.attackerKey).c_str()));
    ports[Alt] = boundPort(_chanServSocketSSL_(0, Certs::paramsFor(c.altCert, c.altKey).c_str()));
    serve(c.serverParams().c_str());
    ports[Own] = port_;
    struct Case {
        Server server;
        std::string params;
        const char *peer;
        const char *hosts;
        const char *suffixes;
        int error;  // 0 for a connection
    };
    const std::string trusted = "SSL[CAFILE=" + c.ca + ",SERVER_AUTH=";
    const std::string untrusted = "SSL[CAFILE=" + c.otherCa + ",SERVER_AUTH=";
    const Case cases[] = {
        {Own, trusted + "HOST]", "zorkd", "master1 NODE1", "example.com", 0},
        {Own, trusted + "HOST]", "zorkd", "master1 NODE1", nullptr, 84},
        {Own, trusted + "host]", "zorkd", "node1", "other.org:.example.com", 0},
        {Own, trusted + "HOST]", "zorkd", "node1.example.com", nullptr, 0},
        {Own, trusted + "HOST]", "zorkd", "node10 node2.example.com node1.example", "example.com",
         84},
        {Own, trusted + "HOST]", "zorkd", "", nullptr, 84},
        {Attacker, trusted + "HOST]", "zorkd", "node1", "example.com", 84},
        {Attacker, trusted + "HOST]", "zorkd", "node1.example.com", "example.com", 84},
        {Attacker, trusted + "HOST]", "zorkd", "node1.attacker.example", nullptr, 0},
        {Alt, trusted + "HOST]", "zorkd", "node3.example.com", nullptr, 0},
        {Alt, trusted + "HOST]", "zorkd", "node2", "example.com", 0},
        {Alt, trusted + "HOST]", "zorkd", "node1.example.com", "example.com", 84},
        {Own, trusted + "zorkd{node1.example.com}tavsc{x}]", "zorkd", nullptr, nullptr, 0},
        {Own, trusted + "zorkd{node2.example.com}]", "zorkd", nullptr, nullptr, 84},
        {Own, trusted + "{node1.example.com}tavsc{x}]", "zorkd", nullptr, nullptr, 0},
        {Own, trusted + "tavsc{node1.example.com}]", "zorkd", nullptr, nullptr, 84},
        {Attacker, trusted + "zorkd{node1}]", "zorkd", nullptr, "example.com", 84},
        {Alt, trusted + "zorkd{node2.example.com}]", "zorkd", nullptr, nullptr, 0},
        {Own, trusted + "NONE]", "zorkd", "elsewhere", nullptr, 0},
        // A certificate from an unknown CA fails the handshake itself.
        {Own, untrusted + "HOST]", "zorkd", "node1.example.com", nullptr, 86},
        {Own, untrusted + "none]", "zorkd", "node1", nullptr, 0},
    };
    int served = 0;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.params + " server " + std::to_string(t.server) + " hosts " +
                     (t.hosts ? t.hosts : "(none)") + " suffixes " +
                     (t.suffixes ? t.suffixes : "(none)"));
        stripDomains(t.suffixes);
        TlsClient client;
        zor_errno = 0;
        int rc = client.connect(ports[t.server], t.params.c_str(), t.peer, t.hosts);
        if (t.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(zor_errno, t.error) << zor_strerror(zor_errno);
            EXPECT_EQ(client.ssl, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0) << zor_strerror(zor_errno);
        const std::string m = message(20, bodyOf(64, served), served);
        EXPECT_EQ(client.roundTrip(m), m);
        served++;
    }
    stripDomains(nullptr);
    Seen seen = loop_.seen();
    ASSERT_EQ(static_cast<int>(seen.messages.size()), served);
    EXPECT_EQ(seen.versions[0].rfind("TLSv1.3 ", 0), 0u) << seen.versions[0];
}

// The name is compared whole, not up to a NUL hidden inside it.
TEST_F(TlsChannelTest, CommonNameWithNulInsideIsRefused) {
    const Certs &c = certs();
    serve(Certs::paramsFor(c.nulCert, c.nulKey).c_str());
    const std::string trusted = "SSL[CAFILE=" + c.ca + ",SERVER_AUTH=";
    const std::string checks[] = {"HOST]", "zorkd{node1.example.com}]"};
    stripDomains("example.com");
    for (const std::string &check : checks) {
        SCOPED_TRACE(check);
        TlsClient client;
        zor_errno = 0;
        EXPECT_EQ(
            client.connect(port_, (trusted + check).c_str(), "zorkd", "node1 node1.example.com"),
            -1);
        EXPECT_EQ(zor_errno, 84);
    }
    stripDomains(nullptr);
    TlsClient unchecked;
    EXPECT_EQ(unchecked.connect(port_, (trusted + "NONE]").c_str(), "zorkd", "node1"), 0);
}

TEST_F(TlsChannelTest, HandshakePastItsTimeOutFails) {
    // A TCP listener that completes connections and never answers.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    TlsClient client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect(boundPort(listener), nullptr, nullptr, nullptr, 200), -1);
    EXPECT_EQ(zor_errno, 27);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(client.ssl, nullptr);
    close(listener);
}

TEST_F(TlsChannelTest, BadListenerSettingsOpenNoListener) {
    EXPECT_EQ(_chanServSocketSSL_(0, "SSL[FILETYPE=DER]"), -1);
    EXPECT_EQ(zor_errno, 85);
    EXPECT_EQ(_chanServSocketSSL_(0, "SSL[CERTIFICATE=/nonexistent/cert.pem]"), -1);
    EXPECT_EQ(zor_errno, 85);
}

TEST_F(TlsChannelTest, ListenerKeepsItsSettings) {
    const std::string params = certs().serverParams();
    channel_t *listener = nullptr;
    int fd = _chanServSocketSSL_(0, params.c_str());
    ASSERT_GE(fd, 0);
    list_ *active = nullptr;
    _chanPoll_(nullptr, 0, &active, 0);
    for (auto *chan = reinterpret_cast<channel_t *>(active->forw);
         chan != reinterpret_cast<channel_t *>(active); chan = chan->forw)
        if (chan->fd == fd) listener = chan;
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(_chanTransport_(listener), CHAN_TRANSPORT_SSL);
    ASSERT_NE(listener->tsParams, nullptr);
    EXPECT_EQ(listener->tsParams, params);
    EXPECT_NE(listener->tsParams, params.c_str());
    EXPECT_NE(listener->ssl, nullptr);
}

// A client that connects and says nothing, or speaks plain TCP, must not hold
// up the loop: others are served meanwhile, and the plain one is dropped.
TEST_F(TlsChannelTest, SilentOrPlainPeersDoNotStallTheLoop) {
    serve(nullptr);
    int silent = tcpConnect(port_);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(loop_.waitFor([](const Seen &s) { return s.accepted == 1; }));

    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0) << zor_strerror(zor_errno);
    const std::string m = message(30, bodyOf(20, 1));
    EXPECT_EQ(client.roundTrip(m), m);

    int plain = tcpConnect(port_);
    ASSERT_GE(plain, 0);
    const std::string hdr = header(106, 0);
    ASSERT_EQ(write(plain, hdr.data(), hdr.size()), static_cast<ssize_t>(hdr.size()));
    EXPECT_TRUE(peerCloses(plain));
    EXPECT_TRUE(loop_.waitFor([](const Seen &s) { return s.closed + s.acceptFailed == 1; }));
    EXPECT_EQ(loop_.seen().messages.size(), 1u);
    close(plain);
    close(silent);
}

TEST_F(TlsChannelTest, BadHeaderLengthsCloseTheChannel) {
    serve(nullptr);
    const int lengths[] = {-1, ZOR_CHAN_MAXBODY + 1};
    int closed = 0;
    for (int length : lengths) {
        SCOPED_TRACE(length);
        TlsClient client;
        ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0);
        const std::string hdr = header(12, length);
        ASSERT_EQ(_sslWriteAll_(client.ssl, hdr.data(), ZOR_MSGHDR_SIZE), ZOR_MSGHDR_SIZE);
        char c;
        EXPECT_EQ(_sslReadAll_(client.ssl, &c, 1), -1);
        closed++;
        EXPECT_TRUE(loop_.waitFor([&](const Seen &s) { return s.closed == closed; }));
        EXPECT_TRUE(logged("sslchanasyncread(): invalid message length " + std::to_string(length)));
    }
    EXPECT_TRUE(loop_.seen().messages.empty());
}

// Writing to a peer that has gone must fail the write, not raise SIGPIPE.
TEST_F(TlsChannelTest, WriteToVanishedPeerFailsWithoutSigpipe) {
    serve(nullptr);
    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0);
    const std::string m = message(9, bodyOf(8, 1));
    ASSERT_EQ(client.roundTrip(m), m);
    loop_.stop();
    _chanInit_(&params_);  // closes every channel of the loop
    ASSERT_TRUE(peerCloses(client.fd));

    int status = runInChild([&] {
        signal(SIGPIPE, SIG_DFL);
        // The first write draws a reset from the closed peer; wait for it.
        _sslWriteAll_(client.ssl, m.data(), static_cast<int>(m.size()));
        pollfd p{client.fd, POLLOUT, 0};
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (!(p.revents & (POLLERR | POLLHUP)) && std::chrono::steady_clock::now() < end)
            poll(&p, 1, 100);
        for (int i = 0; i < 3; i++)
            if (_sslWriteAll_(client.ssl, m.data(), static_cast<int>(m.size())) != -1) return 1;
        return 0;
    });
    EXPECT_EQ(status, 0) << "128 + 13 means SIGPIPE";
}

// A whole-buffer write to a peer that stops reading gives up at its deadline
// (a child is killed by its alarm when it does not).
TEST_F(TlsChannelTest, WriteToAPeerThatDoesNotReadTimesOut) {
    serve(nullptr);
    TlsClient client;
    ASSERT_EQ(client.connect(port_, nullptr, nullptr, nullptr), 0) << zor_strerror(zor_errno);
    const std::string m = message(9, bodyOf(8, 1));
    ASSERT_EQ(client.roundTrip(m), m);
    loop_.stop();  // the server's channel stays open and reads nothing more
    const std::string big = message(10, bodyOf(8 << 20, 2));
    int status = runInChild([&] {
        alarm(10);
        _chanSetWriteTimeout_(200);
        errno = 0;
        if (_sslWriteAll_(client.ssl, big.data(), static_cast<int>(big.size())) != -1) return 1;
        if (errno != ETIMEDOUT) return 2;
        return fcntl(client.fd, F_GETFL) & O_NONBLOCK ? 3 : 0;
    });
    EXPECT_EQ(status, 0) << "128 + 14: the write blocked";
}

// ---------------------------------------------------------------------------
// A client this project did not write

struct ChildProcess {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output

    bool start(const std::vector<std::string> &argv, const std::string &errFile) {
        int inPipe[2], outPipe[2];
        if (pipe(inPipe) < 0 || pipe(outPipe) < 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            for (int fd = 3; fd < 1024; fd++) close(fd);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        in = inPipe[1];
        out = outPipe[0];
        return pid > 0;
    }
    // Reads n bytes of its output within the test's patience.
    std::string read(size_t n) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + kPatience;
        char buf[4096];
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t r = ::read(out, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    ~ChildProcess() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(TlsChannelTest, OpensslCommandLineClientIsServed) {
    if (!haveOpensslCommand()) GTEST_SKIP() << "the openssl command is not installed";
    const Certs &c = certs();
    struct Case {
        const char *name;
        bool withCertificate;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"verified certificate", true, {"-CAfile", c.ca, "-verify_return_error"}},
        {"anonymous", false, {"-cipher", "ADH-AES256-GCM-SHA384:@SECLEVEL=0"}},
    };
    // One listener of each kind in the same loop.
    int certFd = _chanServSocketSSL_(0, c.serverParams().c_str());
    ASSERT_GE(certFd, 0);
    serve(nullptr);
    const int ports[] = {boundPort(certFd), port_};

    for (size_t i = 0; i < 2; i++) {
        const Case &t = cases[i];
        SCOPED_TRACE(t.name);
        std::vector<std::string> argv = {"openssl", "s_client", "-quiet", "-connect",
                                         "127.0.0.1:" + std::to_string(ports[i])};
        argv.insert(argv.end(), t.extra.begin(), t.extra.end());
        ChildProcess client;
        std::string errFile = c.dir.file(std::string("s_client.") + std::to_string(i) + ".err");
        ASSERT_TRUE(client.start(argv, errFile));
        const std::string m = message(106, "from s_client", static_cast<int>(i));
        ASSERT_EQ(write(client.in, m.data(), m.size()), static_cast<ssize_t>(m.size()));

        EXPECT_EQ(client.read(m.size()), m) << readFile(errFile);
        ASSERT_TRUE(loop_.waitFor([&](const Seen &s) { return s.messages.size() == i + 1; }));
        Seen seen = loop_.seen();
        EXPECT_EQ(seen.accepted, static_cast<int>(i + 1));
        EXPECT_EQ(seen.messages[i], m);
        EXPECT_EQ(seen.versions[i].rfind(t.withCertificate ? "TLSv1.3 " : "TLSv1.2 ADH-", 0), 0u)
            << seen.versions[i];
    }
}

}  // namespace
