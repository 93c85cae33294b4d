// The stand-in default security plug-in, loaded through the real host.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/sec_tav_default/seal_mac.h"
#include "shared/rt/clock.h"
#include "shared/channel/sec_plugin.h"
#include "tests/shared/log_capture.h"
#include "tests/support/entity_bomb.h"
#include "tests/support/e2e_logon.h"

namespace {

// Tests the default security plug-in through the host's sec_* interface: password logons,
// credential import and renewal, forged and expired credentials, permission checks on the
// password, key and user-database files, wrapped messages, user checks and parameter parsing. The
// fixture pins the clock at kStart and writes a private password file and key file. load() passes
// both paths to sec_loaddefault and then points the plug-in at the test's clock, so
// zor_clock_advance moves time for both sides. logon() builds a client and a server context and
// runs exchange(), which relays tokens until the client stops continuing. makeCredential rebuilds
// the credential text with HMAC-SHA256, so tests can compare exported credentials byte for byte
// and forge altered ones. logon overwrites the fixture's context pointers, so each case calls
// freeBoth before the next logon; TearDown frees what is left and unloads the plug-in.
const std::string kPlugin = std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so";
const char kPluginName[] = "sec_tav_default.so";
// Every test's clock starts here, so expected expiries such as kStart + 546 are exact values
// rather than ranges.
constexpr time_t kStart = 1700000000;

// Two lower-case digits per byte, high nibble first: byte 0xA5 gives "a5", and n = 0 gives an
// empty string.
std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Builds the hash field of a password-file line: SetUp stores sha256Hex("salt:password") next to
// the salt, e.g. "s4lt:wonderland" for alice.
std::string sha256Hex(const std::string &text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

// A credential as a holder of `key` would make it: by default one issued at
// kStart by a password logon, lasting until `expiry`.
std::string makeCredential(const std::string &key, const std::string &user, long expiry,
                           long origin = kStart, long span = 0) {
    // A span of 0 means "derive it": with expiry kStart + 546 and origin kStart the span becomes
    // 546. A real span of 0 therefore cannot be asked for.
    if (span == 0) span = expiry - origin;
    std::string terms =
        std::to_string(expiry) + "\n" + std::to_string(origin) + "\n" + std::to_string(span);
    // The signed message is newline-separated: "tav1", user, expiry, origin, span.
    std::string message = "tav1\n" + user + "\n" + terms;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &len);
    // Every newline in this text is turned into a colon, giving
    // "tav1:user:expiry:origin:span:mac". A newline inside the user name would become a colon too.
    std::string text = "tav1:" + user + ":" + terms + ":" + hex(mac, len);
    for (char &ch : text)
        if (ch == '\n') ch = ':';
    return text;
}

// Hands over a heap copy made with strdup and its length without the terminator, and returns
// nonzero when no text was registered. Callbacks never registers a null text, so that branch is
// not reached through it.
int dupCallback(int, void *arg, char **text, int *length) {
    if (!arg) return 1;
    *text = strdup(static_cast<const char *>(arg));
    *length = static_cast<int>(strlen(*text));
    return 0;
}

// A callback list answering from texts; a null text leaves its type out.
struct Callbacks {
    std::vector<secCallback> list;
    // Only the pointers are stored, so each text must outlive the list; the tests pass string
    // literals.
    Callbacks(std::initializer_list<std::pair<int, const char *>> answers) {
        for (auto [type, text] : answers) {
            if (text) list.push_back({type, dupCallback, const_cast<char *>(text)});
        }
        // The SEC_CB_END entry closes the list, so get() can be handed out as a terminated array.
        list.push_back({SEC_CB_END, nullptr, nullptr});
    }
    const secCallback *get() const { return list.data(); }
};

// A value of -1 means the step never ran; server stays -1 when the client's first call does not
// continue.
struct Outcome {
    int client = -1;
    int server = -1;
    int rounds = 0;  // server steps taken
};

// Runs the logon exchange in-process, as the daemons relay it: every token
// the server produces, a refusal included, reaches the client.
Outcome exchange(secCtx *client, secCtx *server) {
    Outcome o;
    char *token = nullptr;
    int length = 0;
    // The client speaks first; the server is reached only while the client returns
    // SEC_AUTH_CONTINUE.
    o.client = sec_ctx_clientfirst(client, &token, &length);
    // The cap of 10 server steps ends the loop if both sides keep answering CONTINUE.
    while (o.client == SEC_AUTH_CONTINUE && o.rounds < 10) {
        char *reply = nullptr;
        int replyLength = 0;
        // The first server call must be serveraccept and each later one serverstep; a completed
        // password logon shows as rounds == 2.
        o.server = o.rounds == 0 ? sec_ctx_serveraccept(server, token, length, &reply, &replyLength)
                                 : sec_ctx_serverstep(server, token, length, &reply, &replyLength);
        o.rounds++;
        sec_freebuffer(&token);
        // The reply goes to the client even when the server refused, which is how the client
        // learns its error kind.
        o.client = sec_ctx_clientstep(client, reply, replyLength, &token, &length);
        sec_freebuffer(&reply);
    }
    // Frees the client's last token, which may be null when it completed or refused.
    sec_freebuffer(&token);
    return o;
}

class TavDefaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before anything is loaded, so every credential made in a test starts from kStart.
        zor_clock_set(kStart);
        // Holds a comment line, alice with phone, e-mail and description fields, bob with none of
        // them, and a line without colons; tests expect that line to name no user.
        passwd = writePrivate("passwd",
                              "# users of the test cluster\n"
                              "alice:s4lt:" +
                                  sha256Hex("s4lt:wonderland") +
                                  ":555-0100:alice@example.org:First user\n"
                                  "bob:pepper:" +
                                  sha256Hex("pepper:builder") +
                                  "\n"
                                  "broken line\n");
        // The key file holds exactly this text, so makeCredential(key, ...) reproduces what the
        // plug-in signs.
        key = "0123456789abcdef0123456789abcdef";
        keyFile = writePrivate("key", key);
    }
    void TearDown() override {
        // Tests may stop with contexts still allocated; freeing them here before unloading keeps
        // the plug-in from being unloaded under live contexts.
        if (client) {
            EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&client));
        }
        if (server) {
            EXPECT_EQ(SEC_OK, sec_ctx_freeserver(&server));
        }
        if (admin) {
            EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&admin));
        }
        sec_unloaddefault();
        zor_clock_release();
    }

    std::string writePrivate(const std::string &name, const std::string &content) {
        std::string path = dir.write(name, content);
        // Mode 0600 because the plug-in refuses password and key files that others can read, as
        // the permission tests show.
        chmod(path.c_str(), 0600);
        return path;
    }

    // passwd= and key= are always given; extra words follow after a space.
    int load(const std::string &extra = "") {
        int status = sec_loaddefault(
            kPlugin.c_str(), ("passwd=" + passwd + " key=" + keyFile + " " + extra).c_str());
        if (status == SEC_OK) {
            // The plug-in reads the same clock the test moves.
            void *h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
            auto setClock =
                reinterpret_cast<void (*)(time_t(*)())>(dlsym(h, "sec_tav_default_setclock"));
            EXPECT_NE(nullptr, setClock);
            // After this, zor_clock_set and zor_clock_advance also move the time the plug-in uses
            // for expiry checks.
            if (setClock) setClock(zor_time);
            dlclose(h);
        }
        return status;
    }

    // A logon of `user` with `password` (either may be null), after
    // importing `credential` when one is given.
    Outcome logon(const char *user, const char *password, const std::string &credential = "",
                  int *importStatus = nullptr, const char *lifetime = "546") {
        // A null user or password is left out of the list; lifetime is the offer in seconds, 546
        // unless a test passes another.
        Callbacks cb{
            {SEC_CB_PRINCIPAL, user}, {SEC_CB_PASSWORD, password}, {SEC_CB_LIFETIME, lifetime}};
        // Overwrites client and server, so any earlier pair must be freed first.
        EXPECT_EQ(SEC_OK, sec_ctx_newclient_default(&client, cb.get()));
        EXPECT_EQ(SEC_OK, sec_ctx_newserver_default(&server, nullptr));
        // Imports only when a credential is given; importStatus is left untouched otherwise.
        if (!credential.empty()) {
            int status =
                sec_ctx_importcred(client, credential.c_str(), static_cast<int>(credential.size()));
            if (importStatus) *importStatus = status;
        }
        return exchange(client, server);
    }

    std::string exported(secCtx *ctx) {
        char *text = nullptr;
        int length = 0;
        EXPECT_EQ(SEC_OK, sec_ctx_exportcred(ctx, &text, &length));
        // A null text gives an empty string, so a failed export compares as "".
        std::string out = text ? std::string(text, length) : "";
        sec_freebuffer(&text);
        return out;
    }

    std::string userOf(secCtx *ctx) {
        char *user = nullptr;
        return sec_ctx_getuser(ctx, &user) == SEC_OK ? user : "<none>";
    }

    void freeBoth() {
        EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&client));
        EXPECT_EQ(SEC_OK, sec_ctx_freeserver(&server));
    }

    // Scratch directory holding the password, key and user-database files.
    ScratchDir dir;
    std::string passwd, key, keyFile;
    // Freed in TearDown when still set, so tests may leave them allocated.
    secCtx *client = nullptr, *server = nullptr, *admin = nullptr;
};

}  // namespace

TEST_F(TavDefaultTest, PasswordLogonTakesTwoRoundsAndHandsOutACredential) {
    ASSERT_EQ(SEC_OK, load());
    Outcome o = logon("alice", "wonderland");
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.client);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.server);
    // Two server steps: serveraccept on the hello, serverstep on the client's proof.
    EXPECT_EQ(2, o.rounds);
    EXPECT_EQ("alice", userOf(server));
    EXPECT_EQ("alice", userOf(client));
    std::string credential = exported(client);
    // rfind with position 0 is a prefix test: expiry kStart + 546 from the 546-second offer,
    // origin kStart, span 546.
    EXPECT_EQ(0u, credential.rfind("tav1:alice:" + std::to_string(kStart + 546) + ":" +
                                       std::to_string(kStart) + ":546:",
                                   0))
        << credential;
    // The client's credential is the one the key file's holder would make.
    EXPECT_EQ(makeCredential(key, "alice", kStart + 546), credential);
    // Both sides hold the same credential text after completion.
    EXPECT_EQ(credential, exported(server));
}

TEST_F(TavDefaultTest, WrongPasswordsAndUnknownUsersAreRefused) {
    // errors=yes is loaded so that geterror reports a kind for each refusal.
    ASSERT_EQ(SEC_OK, load("errors=yes"));
    struct Case {
        const char *user, *password;
        int kind;
    } cases[] = {
        {"alice", "wonderlanD", 1},
        {"alice", "", 1},
        {"alice", "builder", 1},  // bob's password
        {"bob", "wonderland", 1},
        {"carol", "wonderland", SEC_FAIL_UNKNOWN_USER},
        {"broken line", "x", SEC_FAIL_UNKNOWN_USER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        // Wrong passwords expect kind 1 and unknown names SEC_FAIL_UNKNOWN_USER; "broken line" is
        // the password file's malformed line, which yields no user.
        Outcome o = logon(c.user, c.password);
        EXPECT_EQ(SEC_AUTH_REFUSED, o.server);
        EXPECT_EQ(SEC_AUTH_REFUSED, o.client);
        EXPECT_EQ("<none>", userOf(server));
        EXPECT_EQ("<none>", userOf(client));
        int kind = 0;
        EXPECT_EQ(SEC_OK, sec_ctx_geterror(client, &kind));
        EXPECT_EQ(c.kind, kind);
        char *text = nullptr;
        int length = 0;
        // A refused logon leaves nothing to export.
        EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_exportcred(client, &text, &length));
        // Each case makes a new pair through logon, so the old pair is freed first.
        freeBoth();
    }
}

TEST_F(TavDefaultTest, PasswordFileAnotherUserCouldChangeIsNotUsed) {
    // Owner of the files in the chown cases; those cases run only as root.
    constexpr uid_t kOther = 65534;
    struct Case {
        const char *name;
        bool usable;
        bool needsRoot;  // to hand something to another user
        void (*spoil)(const std::string &dir, const std::string &file);
    } cases[] = {
        {"owner only", true, false, [](const std::string &, const std::string &) {}},
        {"others may read", false, false,
         [](const std::string &, const std::string &f) { chmod(f.c_str(), 0644); }},
        {"another user's file", false, true,
         [](const std::string &, const std::string &f) {
             EXPECT_EQ(0, chown(f.c_str(), kOther, kOther));
         }},
        {"a second link", false, false,
         [](const std::string &d, const std::string &f) {
             // A second hard link is refused even though the file's mode and owner are unchanged.
             EXPECT_EQ(0, link(f.c_str(), (d + "/planted").c_str()));
         }},
        {"directory the group may write", false, false,
         [](const std::string &d, const std::string &) { chmod(d.c_str(), 0770); }},
        {"directory others may write", false, false,
         [](const std::string &d, const std::string &) { chmod(d.c_str(), 01703); }},
        {"another user's directory", false, true,
         [](const std::string &d, const std::string &) {
             EXPECT_EQ(0, chown(d.c_str(), kOther, kOther));
         }},
        {"directory others may only enter", true, false,
         [](const std::string &d, const std::string &) { chmod(d.c_str(), 0755); }},
    };
    std::string content = readFile(passwd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        // &c - cases is the case's index, giving each case its own fresh directory case0, case1
        // and so on.
        std::string sub = dir.file(std::string("case") + std::to_string(&c - cases));
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        // Reassigning the fixture's passwd makes load() pass this copy.
        passwd = sub + "/passwd";
        std::ofstream(passwd) << content;
        chmod(passwd.c_str(), 0600);
        // Spoils the copy or its directory after the mode is set to 0600, so only that change
        // differs from the usable case.
        c.spoil(sub, passwd);
        ASSERT_EQ(SEC_OK, load());
        Outcome o = logon("alice", "wonderland");
        EXPECT_EQ(c.usable ? SEC_AUTH_COMPLETE : SEC_AUTH_REFUSED, o.server);
        freeBoth();
        // Unloads before the next case so its load reads the new file.
        sec_unloaddefault();
    }
}

TEST_F(TavDefaultTest, ServerRefusesTokensItCannotRead) {
    ASSERT_EQ(SEC_OK, load());
    const std::string tokens[] = {
        "",
        "garbage",
        "tav1\nH\nP\nalice\n0\n0\n0\n546",                                    // no nonce
        "tav1\nH\nX\nalice\n0\n0\n0\n546\n00112233445566778899aabbccddeeff",  // no such method
        "tav1\nH\nP\nalice\n0\n0\n0\n-5\n00112233445566778899aabbccddeeff",   // negative lifetime
        "tav1\nH\nC\nalice\nx\n0\n0\n546\n00112233445566778899aabbccddeeff",  // expiry no number
        "tav1\nA\n00",  // a proof before any hello
        "tav1\nH\nP\nalice\n0\n0\n0\n546\n00112233445566778899aabbccddeeff" +
            std::string(5000, 'x'),
    };
    // Each token goes straight to serveraccept on a fresh server; every one, the empty one
    // included, must be refused with the same refusal token.
    for (const std::string &t : tokens) {
        SCOPED_TRACE(t.substr(0, 40));
        ASSERT_EQ(SEC_OK, sec_ctx_newserver_default(&server, nullptr));
        char *out = nullptr;
        int length = 0;
        EXPECT_EQ(
            SEC_AUTH_REFUSED,
            sec_ctx_serveraccept(server, t.data(), static_cast<int>(t.size()), &out, &length));
        EXPECT_EQ("tav1\nR\n1", std::string(out, length));
        sec_freebuffer(&out);
        EXPECT_EQ(SEC_OK, sec_ctx_freeserver(&server));
    }
}

TEST_F(TavDefaultTest, ClientRefusesAServerThatCannotProveTheSecret) {
    ASSERT_EQ(SEC_OK, load());
    Callbacks cb{{SEC_CB_PRINCIPAL, "alice"}, {SEC_CB_PASSWORD, "wonderland"}};
    ASSERT_EQ(SEC_OK, sec_ctx_newclient_default(&client, cb.get()));
    ASSERT_EQ(SEC_OK, sec_ctx_newserver_default(&server, nullptr));
    char *token = nullptr, *reply = nullptr;
    int length = 0, replyLength = 0;
    ASSERT_EQ(SEC_AUTH_CONTINUE, sec_ctx_clientfirst(client, &token, &length));
    ASSERT_EQ(SEC_AUTH_CONTINUE, sec_ctx_serveraccept(server, token, length, &reply, &replyLength));
    sec_freebuffer(&token);
    ASSERT_EQ(SEC_AUTH_CONTINUE, sec_ctx_clientstep(client, reply, replyLength, &token, &length));
    sec_freebuffer(&reply);
    sec_freebuffer(&token);
    // The server's answer, as one that does not know the password would make it.
    std::string fake = "tav1\nD\n" + std::string(64, '0') + "\n" + std::to_string(kStart + 546) +
                       "\n" + std::to_string(kStart) + "\n546\n-";
    EXPECT_EQ(SEC_AUTH_REFUSED, sec_ctx_clientstep(client, fake.data(),
                                                   static_cast<int>(fake.size()), &token, &length));
    // A refusing client produces no token and has no user.
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ("<none>", userOf(client));
}

TEST_F(TavDefaultTest, CredentialLogsOnWithoutPasswordAndIsRenewed) {
    ASSERT_EQ(SEC_OK, load());
    ASSERT_EQ(SEC_AUTH_COMPLETE, logon("alice", "wonderland").client);
    std::string credential = exported(client);
    freeBoth();

    // Renewal at kStart + 100: the renewed credential keeps origin kStart and span 546, and its
    // expiry becomes now + 546 = kStart + 646.
    zor_clock_advance(100);
    int imported = -1;
    Outcome o = logon(nullptr, nullptr, credential, &imported);
    EXPECT_EQ(SEC_OK, imported);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.client);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.server);
    EXPECT_EQ(2, o.rounds);
    EXPECT_EQ("alice", userOf(server));
    EXPECT_EQ(makeCredential(key, "alice", kStart + 100 + 546, kStart, 546), exported(client));
}

TEST_F(TavDefaultTest, ForgedCredentialsAreRefused) {
    ASSERT_EQ(SEC_OK, load());
    long expiry = kStart + 1000;
    std::string good = makeCredential(key, "alice", expiry);
    // The last colon field is the MAC, reused below over altered terms.
    std::string macOfAlice = good.substr(good.rfind(':') + 1);
    auto withMacOfAlice = [&](const char *user, long e, long origin, long span) {
        return "tav1:" + std::string(user) + ":" + std::to_string(e) + ":" +
               std::to_string(origin) + ":" + std::to_string(span) + ":" + macOfAlice;
    };
    std::string flipped = good;
    // Changes only the MAC's last hex digit.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    const std::string forged[] = {
        withMacOfAlice("bob", expiry, kStart, 1000),
        withMacOfAlice("alice", expiry + 86400, kStart, 1000),
        withMacOfAlice("alice", expiry, kStart + 86400, 1000),  // renewable for longer
        withMacOfAlice("alice", expiry, kStart, 86400),         // renewed for longer
        flipped,
        makeCredential("another key of enough length", "alice", expiry),
    };
    for (const std::string &credential : forged) {
        SCOPED_TRACE(credential);
        int imported = -1;
        Outcome o = logon(nullptr, nullptr, credential, &imported);
        // Import only parses, so each forgery is accepted there and refused only by the server,
        // which holds the key.
        EXPECT_EQ(SEC_OK, imported);  // only the key's holder can tell
        EXPECT_EQ(SEC_AUTH_REFUSED, o.server);
        EXPECT_EQ(SEC_AUTH_REFUSED, o.client);
        EXPECT_EQ("<none>", userOf(server));
        freeBoth();
    }
    // The untouched credential still logs on, so the refusals above come from the altered fields.
    EXPECT_EQ(SEC_AUTH_COMPLETE, logon(nullptr, nullptr, good).server);
    freeBoth();

    // Texts that cannot be parsed are refused at import already: no tav1 prefix, an expiry that is
    // not a number, an empty user, and terms missing.
    for (const std::string &text :
         {std::string("alice:1:00"), std::string("tav1:alice:x:1700000000:546:") + macOfAlice,
          std::string("tav1::1800000000:1700000000:546:") + macOfAlice,
          std::string("tav1:alice:1800000000:") + macOfAlice,  // without origin and span
          std::string("tav1:alice:1800000000:1700000000:") + macOfAlice}) {
        ASSERT_EQ(SEC_OK, sec_ctx_newclient_default(&client, nullptr));
        EXPECT_EQ(SEC_BAD_ARGUMENT,
                  sec_ctx_importcred(client, text.c_str(), static_cast<int>(text.size())))
            << text;
        EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&client));
    }
}

TEST_F(TavDefaultTest, ExpiredCredentialsAreRefused) {
    ASSERT_EQ(SEC_OK, load("errors=yes"));
    std::string credential = makeCredential(key, "alice", kStart + 60);

    // Expired when imported: 18, and a logon with user and password still works.
    zor_clock_advance(60);
    int imported = -1;
    Outcome o = logon("alice", "wonderland", credential, &imported);
    EXPECT_EQ(SEC_CRED_EXPIRED, imported);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.client);
    freeBoth();

    // Expired by the time the server sees it: refused, and the client learns why.
    zor_clock_set(kStart);
    ASSERT_EQ(SEC_OK, sec_ctx_newclient_default(&client, nullptr));
    ASSERT_EQ(SEC_OK, sec_ctx_newserver_default(&server, nullptr));
    ASSERT_EQ(SEC_OK,
              sec_ctx_importcred(client, credential.c_str(), static_cast<int>(credential.size())));
    zor_clock_advance(61);
    o = exchange(client, server);
    EXPECT_EQ(SEC_AUTH_REFUSED, o.server);
    EXPECT_EQ(SEC_AUTH_REFUSED, o.client);
    int kind = 0;
    EXPECT_EQ(SEC_OK, sec_ctx_geterror(client, &kind));
    EXPECT_EQ(SEC_FAIL_EXPIRED, kind);
    // Both sides record the same kind, the client having learnt it from the refusal token.
    EXPECT_EQ(SEC_OK, sec_ctx_geterror(server, &kind));
    EXPECT_EQ(SEC_FAIL_EXPIRED, kind);
}

TEST_F(TavDefaultTest, RenewalTermsFollowTheOfferThePresentedSpanAndTheLimit) {
    struct Case {
        const char *name;
        const char *parameter;
        long presentedSpan;  // of a credential issued at kStart; 0: a password logon
        long after;          // seconds after kStart
        const char *offer;
        long expiry, span;  // of the credential handed out
    } cases[] = {
        {"password logon", "", 0, 0, "28800", kStart + 28800, 28800},
        {"short offer keeps the span", "", 28800, 100, "546", kStart + 100 + 28800, 28800},
        {"longer offer wins", "", 546, 100, "1000", kStart + 1100, 1000},
        {"no offer: the default", "", 100, 50, nullptr, kStart + 50 + 28800, 28800},
        {"limit from the password logon", "maxlife=1000", 546, 500, "546", kStart + 1000, 546},
        {"limit on a password logon", "maxlife=1000", 0, 0, "28800", kStart + 1000, 28800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SEC_OK, load(c.parameter));
        // Set after load, whose clock hookup makes the plug-in see this time.
        zor_clock_set(kStart + c.after);
        Outcome o =
            c.presentedSpan == 0
                ? logon("alice", "wonderland", "", nullptr, c.offer)
                : logon(nullptr, nullptr, makeCredential(key, "alice", kStart + c.presentedSpan),
                        nullptr, c.offer);
        ASSERT_EQ(SEC_AUTH_COMPLETE, o.client);
        EXPECT_EQ(makeCredential(key, "alice", c.expiry, kStart, c.span), exported(client));
        freeBoth();
        sec_unloaddefault();
    }
}

TEST_F(TavDefaultTest, RenewedCredentialsEndAtTheLimitFromThePasswordLogon) {
    ASSERT_EQ(SEC_OK, load("errors=yes"));
    // As a controller is started: an 8-hour credential from a password logon,
    // then renewed every 7 hours with the client library's default offer.
    ASSERT_EQ(SEC_AUTH_COMPLETE, logon("alice", "wonderland", "", nullptr, "28800").client);
    std::string credential = exported(client);
    freeBoth();
    constexpr long kWeek = 7 * 86400;
    int renewals = 0, imported = SEC_OK;
    while (renewals < 30) {
        zor_clock_advance(7 * 3600);
        Outcome o = logon(nullptr, nullptr, credential, &imported);
        // A refused import ends the loop; the contexts made by that logon are freed after the
        // loop.
        if (imported != SEC_OK) break;
        ASSERT_EQ(SEC_AUTH_COMPLETE, o.server);
        // Without maxlife the end is one week after the password logon. Steps are 25200 s, and 24
        // of them make exactly one week.
        long expiry = std::min(zor_time() + 28800, kStart + kWeek);
        credential = exported(client);
        EXPECT_EQ(makeCredential(key, "alice", expiry, kStart, 28800), credential);
        freeBoth();
        renewals++;
    }
    EXPECT_EQ(SEC_CRED_EXPIRED, imported);
    // Renewal 23 happens at kStart + 579600, and its expiry is min(kStart + 608400, kStart +
    // 604800) = kStart + 604800. The 24th step reaches that second, which already counts as
    // expired.
    EXPECT_EQ(23, renewals);  // the 24th falls on the end of the week
    freeBoth();

    // A still-valid credential whose password logon lies a week back (issued
    // under a longer limit) is refused by the server.
    zor_clock_set(kStart + kWeek);
    Outcome o =
        logon(nullptr, nullptr, makeCredential(key, "alice", kStart + kWeek + 600), &imported);
    EXPECT_EQ(SEC_OK, imported);
    EXPECT_EQ(SEC_AUTH_REFUSED, o.server);
    int kind = 0;
    EXPECT_EQ(SEC_OK, sec_ctx_geterror(client, &kind));
    EXPECT_EQ(SEC_FAIL_EXPIRED, kind);
}

TEST_F(TavDefaultTest, WrappedMessagesAreChecked) {
    ASSERT_EQ(SEC_OK, load());
    ASSERT_EQ(SEC_AUTH_COMPLETE, logon("alice", "wonderland").client);
    EXPECT_EQ(0, sec_ctx_canwrap(client));

    std::string message = "a kernel message: header and body";
    char *wrapped = nullptr;
    int wrappedLength = 0;
    ASSERT_EQ(SEC_OK, sec_ctx_wrap(client, message.data(), static_cast<int>(message.size()),
                                   &wrapped, &wrappedLength));
    // A separate buffer is returned, not the caller's message.
    ASSERT_NE(message.data(), wrapped);
    std::string sealed(wrapped, wrappedLength);
    sec_freebuffer(&wrapped);

    auto unwrap = [](secCtx *ctx, std::string data, std::string *out = nullptr) {
        char *plain = nullptr;
        int length = 0;
        int status =
            sec_ctx_unwrap(ctx, data.data(), static_cast<int>(data.size()), &plain, &length);
        if (status == SEC_OK && out) *out = std::string(plain, length);
        sec_freebuffer(&plain);
        return status;
    };

    // Every changed byte is detected: message, sequence number and signature.
    for (size_t at : {size_t(0), message.size() - 1, message.size(), sealed.size() - 1}) {
        std::string changed = sealed;
        changed[at] ^= 0x01;
        EXPECT_EQ(1, unwrap(server, changed)) << "byte " << at;
    }
    // A sealed message cut by one byte is refused, as is plain text that was never wrapped.
    EXPECT_EQ(1, unwrap(server, sealed.substr(0, sealed.size() - 1)));
    EXPECT_EQ(1, unwrap(server, message));  // never wrapped
    // The client refuses its own message, so a message reflected back to its sender is not
    // accepted.
    EXPECT_EQ(1, unwrap(client, sealed));   // reflected to its sender
    std::string plain;
    EXPECT_EQ(SEC_OK, unwrap(server, sealed, &plain));
    EXPECT_EQ(message, plain);
    // The same sealed message is accepted once only.
    EXPECT_EQ(1, unwrap(server, sealed));  // replayed

    // The other direction.
    std::string reply = "reply";
    // Server-to-client messages are checked separately from the client-to-server direction.
    ASSERT_EQ(SEC_OK, sec_ctx_wrap(server, reply.data(), 5, &wrapped, &wrappedLength));
    EXPECT_EQ(SEC_OK, unwrap(client, std::string(wrapped, wrappedLength), &plain));
    EXPECT_EQ("reply", plain);
    sec_freebuffer(&wrapped);

    // Only the next number in sequence is taken, so a lost message is noticed.
    std::vector<std::string> sent;
    for (std::string text : {"one", "two", "three"}) {
        ASSERT_EQ(SEC_OK, sec_ctx_wrap(client, text.data(), static_cast<int>(text.size()), &wrapped,
                                       &wrappedLength));
        sent.emplace_back(wrapped, wrappedLength);
        sec_freebuffer(&wrapped);
    }
    // sent[1] arrives before sent[0] and is refused. The refusal does not use up a number, since
    // sent[0], sent[1] and sent[2] are then taken in order.
    EXPECT_EQ(1, unwrap(server, sent[1]));
    EXPECT_EQ(SEC_OK, unwrap(server, sent[0]));
    EXPECT_EQ(1, unwrap(server, sent[2]));
    EXPECT_EQ(SEC_OK, unwrap(server, sent[1]));
    EXPECT_EQ(SEC_OK, unwrap(server, sent[2], &plain));
    EXPECT_EQ("three", plain);

    // The session ends with the credential's lifetime.
    zor_clock_advance(546);
    EXPECT_EQ(SEC_CRED_EXPIRED, sec_ctx_wrap(client, message.data(), 5, &wrapped, &wrappedLength));
    EXPECT_EQ(SEC_CRED_EXPIRED, unwrap(server, sealed));
}

// The MAC of wrapped messages is HMAC-SHA256 byte for byte, for keys shorter
// than, as long as and longer than the digest's block, and messages split
// anywhere into parts.
TEST(SealMacTest, MatchesHmacSha256) {
    // A fixed seed makes every run draw the same keys, messages and cuts.
    std::mt19937 random(20261212);
    auto bytes = [&random](size_t n) {
        std::string s(n, '\0');
        for (char &c : s) c = static_cast<char>(random());
        return s;
    };
    SealMac seal;
    // A SealMac with no key refuses to sign.
    EXPECT_FALSE(seal.sign({"unkeyed"}, nullptr));
    for (int round = 0; round < 300; round++) {
        // Rounds 0, 1 and 2 use keys of 0, 64 and 128 bytes, i.e. empty, one SHA-256 block and two
        // blocks; later keys are 0 to 149 bytes.
        std::string key = bytes(round < 3 ? 64 * round : random() % 150);
        std::string message = bytes(random() % 300);
        // The cut lies in [0, size), so the first part may be empty; an empty message gives two
        // empty parts.
        size_t cut = message.empty() ? 0 : random() % message.size();
        ASSERT_TRUE(seal.setKey(key));
        unsigned char mac[SealMac::kBytes];
        ASSERT_TRUE(seal.sign(
            {std::string_view(message).substr(0, cut), std::string_view(message).substr(cut)},
            mac));
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), expected,
             &length);
        ASSERT_EQ(SealMac::kBytes, length);
        EXPECT_EQ(hex(expected, length), hex(mac, sizeof mac))
            << "key " << key.size() << " bytes, message " << message.size() << " cut at " << cut;
    }
    seal.clear();
    // clear() takes the key away again.
    EXPECT_FALSE(seal.ready());
}

TEST_F(TavDefaultTest, WrapNeedsACompletedExchange) {
    ASSERT_EQ(SEC_OK, load());
    // Wrong password, so the exchange ends refused on both sides.
    ASSERT_EQ(SEC_AUTH_REFUSED, logon("alice", "wrong").client);
    std::string message = "message";
    char *out = nullptr;
    int length = 0;
    // Neither side wraps or unwraps after a refused exchange, and unwrap hands back no buffer.
    EXPECT_EQ(1, sec_ctx_wrap(client, message.data(), 7, &out, &length));
    EXPECT_EQ(1, sec_ctx_unwrap(server, message.data(), 7, &out, &length));
    EXPECT_EQ(nullptr, out);
}

TEST_F(TavDefaultTest, DaemonHoldingTheKeyAuthenticatesItsPrincipal) {
    ASSERT_EQ(SEC_OK, load());
    // Channels name the plug-in and pass only principals.
    char *name = nullptr;
    // Loading by path returns the plug-in's name, used below to pick it for the contexts.
    ASSERT_EQ(SEC_OK, sec_loadplugin(kPlugin.c_str(), nullptr, &name));
    EXPECT_STREQ(kPluginName, name);
    // Only principal and peer are given, no password; the client is accepted as its principal
    // because it holds the key.
    Callbacks clientSide{{SEC_CB_PRINCIPAL, "zorkd@hostA"}, {SEC_CB_PEER, "rxm@hostB"}};
    Callbacks serverSide{{SEC_CB_PRINCIPAL, "rxm@hostB"}, {SEC_CB_PEER, "zorkd@hostA"}};
    ASSERT_EQ(SEC_OK, sec_ctx_newclient(&client, clientSide.get(), name));
    ASSERT_EQ(SEC_OK, sec_ctx_newserver(&server, serverSide.get(), name));
    Outcome o = exchange(client, server);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.client);
    EXPECT_EQ(SEC_AUTH_COMPLETE, o.server);
    EXPECT_EQ("zorkd@hostA", userOf(server));
    freeBoth();

    // A key others can read is not a key: no credential can be made.
    chmod(keyFile.c_str(), 0640);
    ASSERT_EQ(SEC_OK, sec_ctx_newclient(&client, clientSide.get(), name));
    char *token = nullptr;
    int length = 0;
    EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_clientfirst(client, &token, &length));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(SEC_OK, sec_ctx_freeclient(&client));
    // A password logon still works, but hands out no credential.
    Outcome p = logon("alice", "wonderland");
    EXPECT_EQ(SEC_AUTH_COMPLETE, p.client);
    // The password logon completes but holds no credential to export.
    EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_exportcred(client, &token, &length));
    // The named load shares the default's record; drop that one reference.
    sec_releaseplugin(sec_findplugin(name));
    // The name buffer is freed with free().
    free(name);
}

TEST_F(TavDefaultTest, UserChecksAreOfferedOnlyWhenAsked) {
    ASSERT_EQ(SEC_OK, load());
    // Without users=yes no admin context is made.
    EXPECT_EQ(SEC_NOT_OFFERED, sec_ctx_newadmin(&admin, nullptr));
    sec_unloaddefault();

    ASSERT_EQ(SEC_OK, load("users=yes"));
    ASSERT_EQ(SEC_OK, sec_ctx_newadmin(&admin, nullptr));
    EXPECT_EQ(SEC_OK, sec_ctx_checkuser(admin, "alice"));
    EXPECT_EQ(SEC_NO_SUCH_USER, sec_ctx_checkuser(admin, "carol"));
    secUserRecord *list = nullptr;
    int count = 0;
    // Entries come in file order; the comment line and the malformed line give none.
    ASSERT_EQ(SEC_OK, sec_ctx_userlist(admin, nullptr, nullptr, &list, &count));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("alice", list[0].name);
    // No password is handed out; bob, having no extra fields, gets empty strings.
    EXPECT_STREQ("", list[0].password);
    EXPECT_STREQ("555-0100", list[0].phone);
    EXPECT_STREQ("alice@example.org", list[0].email);
    EXPECT_STREQ("First user", list[0].description);
    EXPECT_STREQ("bob", list[1].name);
    EXPECT_STREQ("", list[1].description);
    // Every string field and the array itself are freed with sec_freebuffer.
    for (int i = 0; i < count; i++) {
        for (char **field : {&list[i].name, &list[i].password, &list[i].phone, &list[i].email,
                             &list[i].description}) {
            sec_freebuffer(field);
        }
    }
    sec_freebuffer(&list);

    // Neither known nor unknown when the file cannot be read.
    unlink(passwd.c_str());
    int status = sec_ctx_checkuser(admin, "alice");
    EXPECT_NE(SEC_OK, status);
    EXPECT_NE(SEC_NO_SUCH_USER, status);
}

TEST_F(TavDefaultTest, TheDaemonsUserDatabaseHoldsPasswordsWhenItChecksUsers) {
    std::string users =
        "<?xml version=\"1.0\"?>\n<UserDatabase><UserList>\n"
        "<UserEntry><User>dave</User><Password>" +
        storedUserPassword("pebble") +
        "</Password></UserEntry>\n"
        "<UserEntry><User>alice</User><Password>" +
        storedUserPassword("looking glass") +
        "</Password></UserEntry>\n</UserList></UserDatabase>\n";
    std::string file = writePrivate("users.xml", users);
    // A leading directory, before a comma, names where users.xml is looked for.
    std::string words = "passwd=" + passwd + " key=" + keyFile;
    struct Case {
        const char *user, *password;
        bool in;
    };
    // The database's entry holds over the password file's; others stay as they were.
    const Case withDatabase[] = {
        {"dave", "pebble", true},         {"dave", "pebbles", false},
        {"alice", "looking glass", true}, {"alice", "wonderland", false},
        {"bob", "builder", true},
    };
    const Case withoutDatabase[] = {
        {"dave", "pebble", false},
        {"alice", "wonderland", true},
    };
    // Loads without load(), so the plug-in's clock is not hooked up here; each case frees its
    // pair, and the plug-in is unloaded after the cases.
    auto run = [&](const std::string &parameter, const Case *cases, size_t n) {
        ASSERT_EQ(SEC_OK, sec_loaddefault(kPlugin.c_str(), parameter.c_str()));
        for (size_t i = 0; i < n; i++) {
            const Case &c = cases[i];
            Outcome o = logon(c.user, c.password);
            EXPECT_EQ(c.in ? SEC_AUTH_COMPLETE : SEC_AUTH_REFUSED, o.server)
                << parameter << ": " << c.user << "/" << c.password;
            freeBoth();
        }
        sec_unloaddefault();
    };
    run(dir.path() + "," + words, withDatabase, std::size(withDatabase));
    // users=no behaves as if users= were not given.
    run(dir.path() + "," + words + " users=no", withDatabase, std::size(withDatabase));
    // The plug-in's own user check, or no directory: the database is not consulted.
    run(dir.path() + "," + words + " users=yes", withoutDatabase, std::size(withoutDatabase));
    run(words, withoutDatabase, std::size(withoutDatabase));
    // Nor is a database that others could have written.
    chmod(file.c_str(), 0644);
    run(dir.path() + "," + words, withoutDatabase, std::size(withoutDatabase));
}

// One 50 KB entity referenced 20,000 times: each name is read as the text
// around its references, and the logon is answered at once.
TEST_F(TavDefaultTest, AnEntityBombInTheUserDatabaseIsNotExpanded) {
    // mallory's name is the text on both sides of the references joined, "mal" + "lory".
    writePrivate("users.xml", entityBombDoctype("UserDatabase") +
                                  "<UserDatabase><UserList>\n"
                                  "<UserEntry><User>mal" +
                                  entityBombRefs() + "lory</User><Password>" +
                                  storedUserPassword("x") +
                                  "</Password></UserEntry>\n"
                                  "<UserEntry><User>dave</User><Password>" +
                                  storedUserPassword("pebble") +
                                  "</Password></UserEntry>\n</UserList></UserDatabase>\n");
    ASSERT_EQ(SEC_OK, sec_loaddefault(kPlugin.c_str(),
                                      (dir.path() + ",passwd=" + passwd + " key=" + keyFile).c_str()));
    EXPECT_EQ(SEC_AUTH_COMPLETE, logon("dave", "pebble").server);
    freeBoth();
    EXPECT_EQ(SEC_AUTH_COMPLETE, logon("mallory", "x").server);
    freeBoth();
    sec_unloaddefault();
}

TEST_F(TavDefaultTest, BadParameterIsRefused) {
    // In turn: a word without "=", an unknown word, a bad yes/no, an empty key, maxlife of zero,
    // negative or with trailing characters, a bad word after a directory, a directory after a
    // word, and two directories.
    for (const char *parameter :
         {"passwd", "foo=bar", "users=maybe", "key=", "maxlife=0", "maxlife=-5", "maxlife=1x",
          "/etc/tav,maxlife=1x", "users=no,/etc/tav", "/etc/tav,/etc/other"}) {
        EXPECT_EQ(SEC_AUTH_CONF, sec_loaddefault(kPlugin.c_str(), parameter)) << parameter;
        // A refused load leaves no default plug-in.
        EXPECT_EQ(nullptr, sec_defaultplugin());
    }
    // An empty parameter is accepted.
    EXPECT_EQ(SEC_OK, sec_loaddefault(kPlugin.c_str(), ""));
    sec_unloaddefault();
    // The kernel's users.xml directory may lead, before a comma.
    EXPECT_EQ(SEC_OK, sec_loaddefault(kPlugin.c_str(), "/etc/tav,users=no maxlife=100"));
}
