// The controller's credential refresh in its main loop's housekeeping, with the
// clock moved instead of waited on: every 25200 seconds it logs off and on
// again with the credential it holds and hands the renewed one to its
// services. The kernel answers the logon with a server context of the
// stand-in security plug-in, which reads the same clock, so the renewals
// follow the plug-in's own rules: a short offer never shortens a credential,
// and a chain of renewals ends at the plug-in's maximum from the password
// logon; a refused logon ends the controller with cause 101.
#include <dlfcn.h>
#include <sys/stat.h>

#include <map>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/rt/zor_error.h"
#include "tavsc/main/tsc_main.h"
#include "tests/support/e2e_logon.h"
#include "tests/tavsc/engine/engine_fixture.h"

namespace {

const std::string kPlugin = std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so";
constexpr time_t kRefresh = 25200;
constexpr int kLauncherLifetime = 28800;

std::string lendata(const char *data, int length) {
    zor_lendata_t block{length, const_cast<char *>(data)};
    return kernelBody(xdr_zor_lendata, &block);
}

// The password and key files of the plug-in, and its parameter: one set for
// the process, since the plug-in keeps the configuration it was loaded with.
struct PluginFiles {
    PluginFiles() {
        std::string passwd = dir.write("passwd", kPasswd);
        std::string key = dir.write("key", kKey);
        chmod(dir.path().c_str(), 0700);
        chmod(passwd.c_str(), 0600);
        chmod(key.c_str(), 0600);
        dir.write("tav.conf", "");
        param = "passwd=" + passwd + " key=" + key + " errors=yes";
    }
    ScratchDir dir;
    std::string param;
};

const PluginFiles &pluginFiles() {
    static const PluginFiles files;
    return files;
}

class CredentialRefresh : public EngineTest {
  protected:
    void SetUp() override {
        const PluginFiles &files = pluginFiles();
        setenv("TAV_ENVDIR", files.dir.path().c_str(), 1);
        setenv("TAV_LIBDIR", ZOR_PLUGIN_DIR, 1);
        setenv("TAV_SEC_CONF", files.param.c_str(), 1);
        // Loaded here first, so that the plug-in reads the test's clock
        // before the library's logon uses it.
        ASSERT_EQ(SEC_OK, sec_loaddefault(kPlugin.c_str(), files.param.c_str()));
        void *h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, h);
        auto setClock =
            reinterpret_cast<void (*)(time_t(*)())>(dlsym(h, "sec_tav_default_setclock"));
        ASSERT_NE(nullptr, setClock);
        setClock(zor_time);
        dlclose(h);

        EngineTest::SetUp();
        kernel_.on(ZOR_LOGON, [this](const ReceivedMessage &m) { return serveToken(m); });
        ctx_.listenFd = -1;
        ctx_.checkInterval = 5;
        for (const char *name : {"a", "b"}) {
            tsc_service_t *s = service(name);
            s->definition->needCredential = 1;
            s->adminFlags |= SVC_DISABLED;  // the periodic check leaves it alone
        }
        // The launcher's credential: a password logon offering 8 hours.
        char *cred = nullptr;
        ASSERT_EQ(0, zor_logon2(ctx_.zor, "Admin", "secret", &cred, kLauncherLifetime))
            << zor_errno;
        ASSERT_NE(nullptr, cred);
        ASSERT_EQ(0, zor_logoff(ctx_.zor));
        ctx_.credential = cred;
        ASSERT_EQ(0, logonzor(&ctx_));
    }

    void TearDown() override {
        EngineTest::TearDown();
        for (auto &[c, ctx] : servers_) sec_ctx_freeserver(&ctx);
    }

    KernelAnswer serveToken(const ReceivedMessage &m) {
        zor_lendata_t in{};
        XDR xdrs;
        xdrmem_create(&xdrs, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()),
                      XDR_DECODE);
        zor_msghdr header = m.header;
        bool ok = xdr_zor_lendata(&xdrs, &in, &header);
        xdr_destroy(&xdrs);
        if (!ok) return {KernelAnswer::Send, kernelMessage(ZOR_LOGON_REPLY, "", 13)};
        secCtx *&ctx = servers_[m.connection];
        char *out = nullptr;
        int outLength = 0;
        int status;
        if (!ctx) {
            sec_ctx_newserver_default(&ctx, nullptr);
            status = sec_ctx_serveraccept(ctx, in.data, in.count, &out, &outLength);
        } else {
            status = sec_ctx_serverstep(ctx, in.data, in.count, &out, &outLength);
        }
        free(in.data);
        // A refusal still carries the plug-in's answer, which names its kind.
        std::string reply = out ? kernelMessage(ZOR_LOGON_REPLY, lendata(out, outLength))
                                : kernelMessage(ZOR_LOGON_REPLY, "", 43);
        sec_freebuffer(&out);
        if (status != SEC_AUTH_CONTINUE) sec_ctx_freeserver(&ctx);
        return {KernelAnswer::Send, reply};
    }

    // The first tokens of the logons so far: what each one presented.
    std::vector<std::string> presented() {
        std::vector<std::string> out;
        int logoffs = 0;
        for (const ReceivedMessage &m : kernel_.received()) {
            if (m.header.opcode == ZOR_LOGOFF) logoffs++;
            if (m.header.opcode != ZOR_LOGON) continue;
            zor_lendata_t in{};
            XDR xdrs;
            xdrmem_create(&xdrs, const_cast<char *>(m.body.data()),
                          static_cast<u_int>(m.body.size()), XDR_DECODE);
            zor_msghdr header = m.header;
            if (xdr_zor_lendata(&xdrs, &in, &header)) {
                std::string token(in.data, static_cast<size_t>(in.count));
                // "tav1\nH\n<method>\n<user>\n<expiry>\n...": the hello names
                // how it proves itself; the answer to a challenge is not one.
                if (token.rfind("tav1\nH\n", 0) == 0)
                    out.push_back(std::to_string(logoffs) + ":" + token[7] + ":" + expiryOf(token));
            }
            xdr_destroy(&xdrs);
            free(in.data);
        }
        return out;
    }

    static std::string expiryOf(const std::string &hello) {
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; field++)
            at = hello.find('\n', at + 1);
        if (at == std::string::npos) return "";
        return hello.substr(at + 1, hello.find('\n', at + 1) - at - 1);
    }

    // The expiry of a credential text "tav1:<user>:<expiry>:...".
    static time_t expiry(const std::string &cred) {
        size_t a = cred.find(':', 5);
        return a == std::string::npos ? 0 : std::stol(cred.substr(a + 1));
    }

    // What each service hands its containers.
    std::vector<std::string> servicesCredential() {
        std::vector<std::string> out;
        for (list_ *p = ctx_.sbList->forw; p != ctx_.sbList; p = p->forw) {
            auto *s = reinterpret_cast<tsc_service_t *>(p);
            zor_container_spec_t *spec = s->definition->activities[0]->containerSpec;
            std::string found;
            for (int i = 0; i < spec->envCount; i++)
                if (std::string(spec->env[i]).rfind(TSC_CREDENTIAL_ENV "=", 0) == 0)
                    found = spec->env[i] + strlen(TSC_CREDENTIAL_ENV) + 1;
            out.push_back(found);
        }
        return out;
    }

    std::map<int, secCtx *> servers_;  // kernel thread only
};

TEST_F(CredentialRefresh, EverySevenHoursTheHeldCredentialIsRenewedAndHandedToTheServices) {
    const time_t start = zor_time();
    const std::string launcher = ctx_.credential;
    EXPECT_EQ(start + kLauncherLifetime, expiry(launcher));

    // The first turn refreshes at once; the same terms give the same credential.
    houseKeeping();
    EXPECT_EQ(launcher, ctx_.credential);
    EXPECT_EQ((std::vector<std::string>{launcher, launcher}), servicesCredential());

    zor_clock_advance(kRefresh - 1);
    houseKeeping();
    EXPECT_EQ(3u, presented().size());  // the password, the start, the first turn

    std::vector<std::string> held = {launcher};
    for (int round = 1; round <= 2; round++) {
        zor_clock_advance(round == 1 ? 1 : kRefresh);
        houseKeeping();
        const time_t now = start + round * kRefresh;
        // The library offers "546" seconds; the credential keeps its 8 hours.
        EXPECT_EQ(now + kLauncherLifetime, expiry(ctx_.credential)) << round;
        EXPECT_EQ((std::vector<std::string>{ctx_.credential, ctx_.credential}),
                  servicesCredential())
            << round;
        held.emplace_back(ctx_.credential);
    }
    // Each logon after the password one presented the credential held then,
    // after a logoff.
    std::vector<std::string> got = presented();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("0:P:0", got[0]);
    // The start's logon follows the launcher's logoff; each refresh its own.
    EXPECT_EQ("1:C:" + std::to_string(expiry(launcher)), got[1]);
    EXPECT_EQ("2:C:" + std::to_string(expiry(launcher)), got[2]);
    EXPECT_EQ("3:C:" + std::to_string(expiry(launcher)), got[3]);
    EXPECT_EQ("4:C:" + std::to_string(expiry(held[1])), got[4]);
    EXPECT_FALSE(log_.logged("failed"));
}

// The renewals of one password logon end after 7 days: the 24th refresh
// finds the credential at its end and the controller ends with cause 101.
TEST_F(CredentialRefresh, TheChainEndsAtThePlugInsMaximumWithCause101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zor_openlog_daemon("tsc", nullptr, 1, "LOG_DEBUG");
            houseKeeping();
            std::string last = ctx_.credential;
            int renewed = 0;
            for (int round = 1; round <= 23; round++) {
                zor_clock_advance(kRefresh);
                houseKeeping();
                renewed += last != ctx_.credential;
                last = ctx_.credential;
            }
            fprintf(stderr, "renewed %d times\n", renewed);
            zor_clock_advance(kRefresh);
            houseKeeping();
            fprintf(stderr, "still running\n");
            _exit(1);
        },
        testing::ExitedWithCode(0),
        "renewed 23 times.*call zor_logon\\(\\) failed.*dying; fatal error");
}

// A clock moved past the credential's end between two refreshes: the
// credential is refused and the controller ends with cause 101.
TEST_F(CredentialRefresh, AnExpiredCredentialEndsTheControllerWithCause101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zor_openlog_daemon("tsc", nullptr, 1, "LOG_DEBUG");
            houseKeeping();
            fprintf(stderr, "first refresh done\n");
            zor_clock_advance(kLauncherLifetime + 1);
            houseKeeping();
            fprintf(stderr, "still running\n");
            _exit(1);
        },
        testing::ExitedWithCode(0),
        "first refresh done.*call zor_logon\\(\\) failed.*dying; fatal error");
}

}  // namespace
