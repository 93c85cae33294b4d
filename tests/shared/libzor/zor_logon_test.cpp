// Logon, credentials, renewal and logoff of the kernel client library, with
// the stand-in security plug-in on both sides: the scripted kernel answers
// tokens with a server context of the same plug-in.
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <map>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "shared/libzor/zor_logon.h"
#include "tests/shared/libzor/client_fixture.h"
#include "tests/shared/log_capture.h"

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";

std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A credential of `user` that a holder of the key issued, ending at `expiry`.
std::string credential(const std::string &user, long expiry) {
    long origin = expiry - 3600;
    std::string terms = std::to_string(expiry) + ":" + std::to_string(origin) + ":3600";
    std::string message =
        "tav1\n" + user + "\n" + std::to_string(expiry) + "\n" + std::to_string(origin) + "\n3600";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKey, static_cast<int>(strlen(kKey)),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &len);
    return "tav1:" + user + ":" + terms + ":" + hex(mac, len);
}

std::string lendata(const char *data, int length) {
    zor_lendata_t block{length, const_cast<char *>(data)};
    return kernelBody(xdr_zor_lendata, &block);
}

// Process-wide set-up: password and key files and a tav.conf naming them.
class LogonEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        unsigned char d[SHA256_DIGEST_LENGTH];
        std::string salted = "pepper:builder";
        SHA256(reinterpret_cast<const unsigned char *>(salted.data()), salted.size(), d);
        std::string passwd = dir.write("passwd", "bob:pepper:" + hex(d, sizeof d) + "\n");
        std::string key = dir.write("key", kKey);
        chmod(passwd.c_str(), 0600);
        chmod(key.c_str(), 0600);
        dir.write("tav.conf", "");
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
        setenv("TAV_LIBDIR", ZOR_PLUGIN_DIR, 1);
        setenv("TAV_SEC_CONF", ("passwd=" + passwd + " key=" + key + " errors=yes").c_str(), 1);
    }
    ScratchDir dir;
};
::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new LogonEnvironment);

// A kernel whose logon and renewal requests run through a server context of
// the plug-in, one exchange at a time per connection.
class LogonTest : public KernelCallTest {
  protected:
    void SetUp() override {
        KernelCallTest::SetUp();
        auto serve = [this](const ReceivedMessage &m) { return serveToken(m); };
        kernel.on(ZOR_LOGON, serve);
        kernel.on(ZOR_REFRESH_CREDENTIAL, serve);
    }
    void TearDown() override {
        kernel.on(ZOR_LOGON, KernelAnswer{KernelAnswer::Silent, ""});
        kernel.on(ZOR_REFRESH_CREDENTIAL, KernelAnswer{KernelAnswer::Silent, ""});
        conn.reset();
        for (auto &[c, ctx] : servers_) sec_ctx_freeserver(&ctx);
    }

    KernelAnswer serveToken(const ReceivedMessage &m) {
        int replyOpcode = m.header.opcode + 1;
        zor_lendata_t in{};
        if (!decodeBody(m, xdr_zor_lendata, &in))
            return {KernelAnswer::Send, kernelMessage(replyOpcode, "", 13)};
        secCtx *&ctx = servers_[m.connection];
        char *out = nullptr;
        int outLength = 0;
        int status;
        if (!ctx) {
            secCallback none[] = {{SEC_CB_END, nullptr, nullptr}};
            sec_ctx_newserver_default(&ctx, none);
            status = sec_ctx_serveraccept(ctx, in.data, in.count, &out, &outLength);
        } else {
            status = sec_ctx_serverstep(ctx, in.data, in.count, &out, &outLength);
        }
        free(in.data);
        std::string reply = status == SEC_AUTH_CONTINUE || status == SEC_AUTH_COMPLETE
                                ? kernelMessage(replyOpcode, lendata(out, outLength))
                                : kernelMessage(replyOpcode, "", 43);
        sec_freebuffer(&out);
        if (status != SEC_AUTH_CONTINUE) sec_ctx_freeserver(&ctx);
        return {KernelAnswer::Send, reply};
    }

    bool loggedOn() {
        ZorConnLock lock(conn.get());
        return conn->logonCtx != nullptr;
    }

    std::map<int, secCtx *> servers_;  // kernel thread only
};

// Runs `body` in a child process; its exit status.
int inChild(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogonErrorTest, FailureKindsMapToErrors) {
    const std::pair<int, int> cases[] = {{2, 66}, {3, 67}, {1, 43}, {5, 43}, {0, 43}};
    for (auto [kind, error] : cases) EXPECT_EQ(zor_logonerror(kind), error) << kind;
}

// Loading the plug-in happens once per process, so each case runs in a child
// that has not loaded it yet.
TEST_F(LogonTest, PluginThatCannotBeLoaded) {
    struct Case {
        const char *what;
        const char *plugin;  // TAV_SEC_PLUGIN, or null
        int exit;            // 0: anonymous success; else 100 + zor_errno
    };
    const Case cases[] = {
        {"default plug-in missing: anonymous", nullptr, 0},
        {"named plug-in missing", "no_such_plugin", 100 + 49},
    };
    int port = kernel.port();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(inChild([&] {
                      unsetenv("TAV_LIBDIR");
                      if (k.plugin) setenv("TAV_SEC_PLUGIN", k.plugin, 1);
                      ConnPtr c = connectTo("127.0.0.2", port);
                      if (!c) return 99;
                      int rc = zor_logon(c.get(), "bob", "builder", nullptr);
                      if (rc == 0) return c->logonCtx ? 98 : 0;
                      return 100 + zor_errno;
                  }),
                  k.exit);
    }
    EXPECT_TRUE(requestsOf(kernel, ZOR_LOGON).empty());
}

TEST_F(LogonTest, PasswordAndCredentialLogons) {
    zorConn *c = conn.get();
    // Anonymous logoff sends nothing.
    EXPECT_EQ(zor_logoff(c), 0);
    EXPECT_TRUE(requestsOf(kernel, ZOR_LOGOFF).empty());

    struct Refusal {
        const char *what;
        const char *user, *password;
        std::string cred;
        int error;
    };
    const Refusal refusals[] = {
        {"wrong password", "bob", "wrong", "", 43},
        {"unknown user", "eve", "x", "", 43},
        {"expired credential alone", nullptr, nullptr, credential("bob", time(nullptr) - 10), 66},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        char *cred = r.cred.empty() ? nullptr : strdup(r.cred.c_str());
        EXPECT_EQ(zor_logon(c, r.user, r.password, &cred), -1);
        EXPECT_EQ(zor_errno, r.error);
        EXPECT_FALSE(loggedOn());
        free(cred);
    }

    // An expired credential with user and password: the password proves it.
    char *cred = strdup(credential("bob", time(nullptr) - 10).c_str());
    ASSERT_EQ(zor_logon(c, "bob", "builder", &cred), 0) << zor_errno;
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(std::string(cred).rfind("tav1:bob:", 0), 0u);
    EXPECT_STREQ(conn->recoverData.password, "builder");
    EXPECT_EQ(zor_logon(c, "bob", "builder", nullptr), -1);
    EXPECT_EQ(zor_errno, 50);

    // The exported credential logs a new connection on without a password.
    ConnPtr second = connectTo("127.0.0.2", kernel.port());
    char *again = strdup(cred);
    ASSERT_EQ(zor_logon(second.get(), nullptr, nullptr, &again), 0) << zor_errno;
    EXPECT_NE(again, nullptr);
    free(again);
    free(cred);

    // Logoff ends the context; a new logon works.
    ASSERT_EQ(zor_logoff(c), 0);
    EXPECT_FALSE(loggedOn());
    EXPECT_EQ(requestsOf(kernel, ZOR_LOGOFF).size(), 1u);
    EXPECT_EQ(zor_logon(c, "bob", "builder", nullptr), 0);
}

TEST_F(LogonTest, LifetimeAndRenewal) {
    zorConn *c = conn.get();
    EXPECT_EQ(zor_logon2(c, "bob", "builder", nullptr, 0), -1);
    EXPECT_EQ(zor_errno, 1);
    EXPECT_TRUE(requestsOf(kernel, ZOR_LOGON).empty());
    char *cred = nullptr;
    ASSERT_EQ(zor_logon2(c, "bob", "builder", &cred, 9999999), 0) << zor_errno;
    EXPECT_EQ(conn->credLifetime, 5270400);

    char *renewed = nullptr;
    ASSERT_EQ(zor_renewcred(c, &renewed), 0) << zor_errno;
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(std::string(renewed).rfind("tav1:bob:", 0), 0u);
    EXPECT_EQ(requestsOf(kernel, ZOR_REFRESH_CREDENTIAL).size(), 2u);  // two rounds
    free(renewed);

    // While recovery runs, a renewal is refused and the context stays.
    secCtx *before;
    {
        ZorConnLock lock(c);
        c->recovering = 1;
        before = c->logonCtx;
    }
    renewed = nullptr;
    EXPECT_EQ(zor_renewcred(c, &renewed), -1);
    EXPECT_EQ(zor_errno, 64);
    EXPECT_EQ(renewed, nullptr);
    {
        ZorConnLock lock(c);
        EXPECT_EQ(c->logonCtx, before);
        c->recovering = 0;
    }
    free(cred);

    // The stand-in offers no generic call: its answer 4 is a refusal.
    int arg = 0;
    EXPECT_EQ(zor_seccall(c, &arg, &arg, &arg, &arg, &arg), -1);
    EXPECT_EQ(zor_errno, 43);

    ConnPtr anonymous = connectTo("127.0.0.2", kernel.port());
    EXPECT_EQ(zor_renewcred(anonymous.get(), &renewed), -1);
    EXPECT_EQ(zor_errno, 45);
    EXPECT_EQ(zor_seccall(anonymous.get(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zor_errno, 45);
}

// A logged-on client that loses its master logs on again before it
// registers again, and keeps a context of the new session.
TEST_F(LogonTest, RecoveryLogsOnAgain) {
    zorConn *c = conn.get();
    ASSERT_EQ(zor_logon(c, "bob", "builder", nullptr), 0) << zor_errno;
    static std::mutex mutex;
    static std::condition_variable changed;
    static std::string outcome;
    zorCallbacks cb{};
    cb.recoverDone = [](char *) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = "recovered";
        changed.notify_all();
        return 0;
    };
    cb.recoverFailed = [](char *, int code) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = "failed " + std::to_string(code);
        changed.notify_all();
        return 0;
    };
    answer(kernel, ZOR_HOST_INFO, kernelMessage(ZOR_HOST_INFO_REPLY, intBody(0) + intBody(0)));
    char name[] = "client1";
    zor_registerreq_t req{name, nullptr, &cb, 0, 0};
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    ASSERT_EQ(zor_register(c, &req, &allocs, &containers), 0);
    secCtx *before;
    {
        ZorConnLock lock(c);
        before = c->logonCtx;
    }
    kernel.drop();
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(15), [] { return !outcome.empty(); });
        EXPECT_EQ(outcome, "recovered");
    }
    // Two exchanges of two rounds each, the second on the new connection.
    auto logons = requestsOf(kernel, ZOR_LOGON);
    ASSERT_EQ(logons.size(), 4u);
    EXPECT_NE(logons[2].connection, logons[0].connection);
    EXPECT_EQ(requestsOf(kernel, ZOR_CLIENT_REGISTER).size(), 2u);
    ZorConnLock lock(c);
    EXPECT_NE(c->logonCtx, nullptr);
    EXPECT_NE(c->logonCtx, before);
}

}  // namespace
