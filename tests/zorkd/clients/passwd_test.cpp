// The execution-user password store against files in a scratch directory:
// loading whole and damaged files, the cipher the first record decides,
// saves that keep every record and the cipher, and the set-password request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/auth/scramble.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/zkd.h"

namespace {

// Drives the password store's load, lookup, set and save calls against files built byte by byte in
// a fresh temporary directory, and sends set-password requests through a loopback channel. Each
// record is 128 bytes: a name field in the first 64 and the scrambled password from byte 64. The
// global record stands behind zkd, so SetUp resets it and points zkd at it before any store call.
// passwordCipher in it is where pass_load leaves the cipher the tests check, 0 after a DES first
// record and 1 after an AES one or no file.
ZorkdRecord record;

// Returns the scrambled form as a string, empty when scramble gives null, and frees the buffer it
// allocated.
std::string form(char *(*scramble)(const char *), const char *plain) {
    char *f = scramble(plain);
    std::string s = f ? f : "";
    free(f);
    return s;
}

std::string rec(const std::string &name, const std::string &password) {
    // Zero-filled, so shorter fields end in a terminator; a name of 64 or more characters fills
    // its field with none, and a 64-character password ends exactly at byte 128.
    std::string r(128, '\0');
    r.replace(0, std::min<size_t>(name.size(), 64), name.substr(0, 64));
    r.replace(64, password.size(), password);
    return r;
}

std::string got(const char *name) {
    char *p = pass_get(name);
    std::string s = p ? p : "<none>";
    free(p);
    return s;
}

class PasswdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record = ZorkdRecord{};
        record.passwordCipher = 1;
        zkd = &record;
        char tmpl[] = "/tmp/passwdXXXXXX";
        // mkdtemp rewrites the XXXXXX in the writable array and creates the directory; dir keeps
        // the resulting path.
        dir = mkdtemp(tmpl);
        path = dir + "/passwd.tav";
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        zkd = nullptr;
    }
    void write(const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string file() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int setpass(channel_t *chan, const std::string &user, const std::string &password) {
        // The password goes as counted XDR opaque bytes padded to a multiple of four: a 5-byte
        // password gets 3 zero bytes, an 8-byte one none.
        std::string body = xdrString(user) + xdrInt(static_cast<int>(password.size())) + password +
                           std::string((4 - password.size() % 4) % 4, '\0');
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<unsigned>(body.size()), XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = ZOR_SETPASS;
        h.length = static_cast<int>(body.size());
        // The handler queues its reply on chan, and the tests read the status from that reply
        // rather than from rc.
        int rc = zorsetpass(chan, &xdrs, &h);
        xdr_destroy(&xdrs);
        return rc;
    }
    std::string dir, path;
};

TEST_F(PasswdTest, LoadsWholeRecordsAndTheFirstDecidesTheCipher) {
    std::string des = form(desScramble, "pw");
    std::string aes = form(aesScramble, "pw");
    std::string full(64, '5');  // a form filling its field, no terminator
    std::string longName(64, 'n');
    // The trailing 44 bytes are less than one record and do not make the load fail.
    write(rec("ann", des) + rec("Bob", aes) + rec("cy", full) + rec(longName, aes) +
          std::string(44, 'x'));
    ASSERT_EQ(pass_load(path.c_str()), 0);
    EXPECT_EQ(record.passwordCipher, 0);
    // The query's case is ignored, so "ANN" finds ann; only the stored name's case counts, as the
    // next line shows.
    EXPECT_EQ(got("ANN"), des);
    EXPECT_EQ(got("bob"), "<none>");  // written with capitals: never found
    EXPECT_EQ(got("cy"), full);
    // A 64-character name is kept as its first 63, so only the 63-character query finds it.
    EXPECT_EQ(got(std::string(63, 'n').c_str()), aes);
    EXPECT_EQ(got(longName.c_str()), "<none>");

    write(rec("ann", aes));
    record.passwordCipher = 1;
    ASSERT_EQ(pass_load(path.c_str()), 0);
    EXPECT_EQ(record.passwordCipher, 1);
}

TEST_F(PasswdTest, SavesKeepEveryRecordAndTheCipher) {
    std::string des = form(desScramble, "pw");
    std::string aes = form(aesScramble, "pw");
    write(rec("zed", des) + rec("amy", aes) + rec("kim", des));
    ASSERT_EQ(pass_load(path.c_str()), 0);
    ASSERT_EQ(record.passwordCipher, 0);
    // The save must not follow a symlink at its new-file path: /tmp/elsewhere-passwd still does
    // not exist afterwards.
    ASSERT_EQ(symlink("/tmp/elsewhere-passwd", (path + ".new").c_str()), 0);
    // "Kim" replaces the kim record instead of adding one; "bo" is new.
    ASSERT_EQ(pass_set("Kim", des.c_str()), 0);
    ASSERT_EQ(pass_set("bo", des.c_str()), 0);
    ASSERT_EQ(pass_save(), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access("/tmp/elsewhere-passwd", F_OK), 0);
    // By name, a record of the store's cipher first.
    EXPECT_EQ(file(), rec("bo", des) + rec("amy", aes) + rec("kim", des) + rec("zed", des));
    ASSERT_EQ(pass_load(path.c_str()), 0);
    EXPECT_EQ(record.passwordCipher, 0);
    // A 64-character name leaves no room for a terminator, so pass_set refuses it with 1.
    EXPECT_EQ(pass_set(std::string(64, 'q').c_str(), des.c_str()), 1);
}

TEST_F(PasswdTest, AnUnreadableFileIsNeverOverwritten) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // opens, but every read fails
    ASSERT_EQ(pass_load(path.c_str()), 0);
    ASSERT_EQ(pass_set("ann", form(aesScramble, "pw").c_str()), 0);
    // A file that could not be read is not replaced: the save gives -1 and the request below
    // replies 75.
    EXPECT_EQ(pass_save(), -1);
    LoopbackChannel conn;
    ASSERT_EQ(setpass(conn.chan, "ann", form(aesScramble, "pw")), 0);
    EXPECT_EQ(conn.queued().back().status, 75);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PasswdTest, SetPasswordRequest) {
    ASSERT_EQ(pass_load(path.c_str()), 0);  // no file: an AES store
    std::string aes = form(aesScramble, "pw");
    std::string des = form(desScramble, "pw");
    std::string aes64;
    // Adds one p at a time, up to 39, until an AES form is exactly 64 characters, the widest the
    // field holds.
    for (std::string plain = "p"; aes64.empty() && plain.size() < 40; plain += "p") {
        std::string f = form(aesScramble, plain.c_str());
        if (f.size() == 64) aes64 = f;
    }
    ASSERT_EQ(aes64.size(), 64u);
    struct Case {
        const char *user;
        std::string password;
        int opcode, status;
        std::string stored;
    };
    // AES forms are answered with ZOR_AESSETPASS, others with ZOR_SETPASS; a 65-character form
    // gets 73 and is not stored.
    const Case cases[] = {
        {"Ann", aes, ZOR_AESSETPASS, 0, aes},
        {"ann", des, ZOR_SETPASS, 0, aes},  // converted to the store's cipher
        {"cy", aes64, ZOR_AESSETPASS, 0, aes64},
        {"dee", std::string(65, '5'), ZOR_SETPASS, 73, "<none>"},
        {"eve", "!", ZOR_SETPASS, 1, "<none>"},  // does not unscramble
    };
    LoopbackChannel conn;
    for (const Case &c : cases) {
        ASSERT_EQ(setpass(conn.chan, c.user, c.password), 0) << c.user;
        EXPECT_EQ(conn.queued().back().opcode, c.opcode) << c.user;
        EXPECT_EQ(conn.queued().back().status, c.status) << c.user;
        EXPECT_EQ(got(c.user), c.stored) << c.user;
    }
    // Only ann and cy were stored: two 128-byte records.
    EXPECT_EQ(file().size(), 256u);
    EXPECT_EQ(setpass(conn.chan, "ann", ""), -1);

    // With secPlugin set the caller lacks the right: even an AES form is answered ZOR_SETPASS with
    // 74 and the file stays byte for byte the same.
    record.secPlugin = const_cast<char *>("sec");
    std::string before = file();
    ASSERT_EQ(setpass(conn.chan, "ann", aes64), 0);
    EXPECT_EQ(conn.queued().back().opcode, ZOR_SETPASS);
    EXPECT_EQ(conn.queued().back().status, 74);
    EXPECT_EQ(file(), before);
}

}  // namespace
