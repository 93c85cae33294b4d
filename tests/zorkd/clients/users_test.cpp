// The user database against users.xml files in a scratch directory: what a
// damaged or odd file yields, the request rules of add, modify and delete,
// a failed write that changes nothing, and the stored password form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/audit.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/entity_bomb.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"

namespace {

// The daemon record every test resets in SetUp and installs as zkd, so the user functions read
// secConf and auditLog from it.
ZorkdRecord record;

// Builds a request from borrowed strings (name, password, two null fields, description); nothing
// is copied, so the strings must outlive the returned value.
zor_user_t user(const char *name, const char *password, const char *description = nullptr) {
    return {const_cast<char *>(name), const_cast<char *>(password), nullptr, nullptr,
            const_cast<char *>(description)};
}

// Each test gets its own mkdtemp directory holding users.xml, which TearDown deletes with the
// whole directory.
class UsersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset before it is installed as zkd, so fields such as auditLog set by an earlier test
        // do not carry over.
        record = ZorkdRecord{};
        zkd = &record;
        userControl.enabled = 1;
        // An array and not a literal, because mkdtemp rewrites the six X's in place.
        char tmpl[] = "/tmp/usersXXXXXX";
        dir = mkdtemp(tmpl);
        // secConf points into conf, so conf must live as long as the test; the users file is
        // expected in the directory before the comma, at the path set below.
        conf = dir + ",users=no";
        record.secConf = conf.data();
        path = dir + "/users.xml";
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        // AddModifyDeleteRules fills clusAdmins through clusadmininit; freeing and clearing it
        // here lets the next test start without a table.
        if (userControl.clusAdmins) hashfree(userControl.clusAdmins, nullptr);
        userControl.clusAdmins = nullptr;
        zkd = nullptr;
    }
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the next call reads it.
    void write(const std::string &text) { std::ofstream(path) << text; }
    std::string file() {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string entry(const std::string &inner) {
        return "<UserEntry>" + inner + "</UserEntry>";
    }
    // Wraps the entries in the root and list elements the loader looks for.
    void writeUsers(const std::string &entries) {
        write("<?xml version=\"1.0\"?><UserDatabase><UserList>" + entries +
              "</UserList></UserDatabase>");
    }
    std::string dir, conf, path;
};

TEST_F(UsersTest, LoadKeepsCompleteFirstEntries) {
    char *pw = encodeUserPassword("secret");
    std::string stored = pw;
    free(pw);
    // Only the first ann carries an encoded password; the second's "other" is never decoded, so
    // getting "secret" back shows the first complete entry for a name wins. Bob has no password
    // and must be dropped, while the unknown Odd and Stray elements are passed over.
    writeUsers(entry("<User>ann</User><Password>" + stored + "</Password><Odd/>") +
               entry("<User>bob</User>") +  // no password: dropped
               "<Stray/>" + entry("<User>ann</User><Password>other</Password>"));
    ASSERT_EQ(userinit(), 0);
    EXPECT_EQ(checkUser("ann"), 1);
    EXPECT_EQ(checkUser("bob"), 0);
    // The stored form comes back encoded and heap-allocated; decodeUserPassword turns it into
    // plain text, and the caller frees both.
    char *got = getUserPassword("ann");
    ASSERT_NE(got, nullptr);
    char *plain = decodeUserPassword(got);
    EXPECT_STREQ(plain, "secret");
    free(plain);
    free(got);

    // Empty, cut off, wrong root, empty list, and an external entity pointing at a system file:
    // each must load as an empty set of users and still return 0.
    const char *damaged[] = {"", "<UserDatabase><UserList>", "<Other/>",
                             "<UserDatabase><UserList/></UserDatabase>",
                             "<!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                             "<UserDatabase><UserList><UserEntry><User>&e;</User>"
                             "<Password>x</Password></UserEntry></UserList></UserDatabase>"};
    // Each reload replaces the earlier set, so ann from the first part must be gone after every
    // damaged file.
    for (const char *text : damaged) {
        write(text);
        ASSERT_EQ(userinit(), 0);
        EXPECT_EQ(checkUser("ann"), 0) << text;
    }
}

// One 50 KB entity referenced 20,000 times (under 1 MB of file) once took
// seconds and gigabytes to start: the references are read as absent.
TEST_F(UsersTest, AnEntityBombIsReadWithoutExpanding) {
    char *pw = encodeUserPassword("secret");
    const std::string stored = pw;
    free(pw);
    // The entity references sit inside ann's description and inside the name "bo...b"; read as
    // absent, they leave the name as "bob", which is why bob must be found.
    write(entityBombDoctype("UserDatabase") + "<UserDatabase><UserList>" +
          entry("<User>ann</User><Password>" + stored + "</Password><Description>d" +
                entityBombRefs() + "</Description>") +
          entry("<User>bo" + entityBombRefs() + "b</User><Password>" + stored + "</Password>") +
          "</UserList></UserDatabase>");
    ASSERT_EQ(userinit(), 0);
    EXPECT_EQ(checkUser("ann"), 1);
    EXPECT_EQ(checkUser("bob"), 1);
}

TEST_F(UsersTest, StoredPasswordsDecodeSafely) {
    const std::string longest(40, 'p');
    // Round trips for lengths 0, 1, 16 and 40, with 40 matching the longest password an add
    // accepts.
    for (const std::string plain : {"", "a", "exactly16bytes!!", longest.c_str()}) {
        char *enc = encodeUserPassword(plain.c_str());
        ASSERT_NE(enc, nullptr);
        char *dec = decodeUserPassword(enc);
        EXPECT_STREQ(dec, plain.c_str());
        free(dec);
        free(enc);
    }
    // Short or broken forms: a short last group, a wrong length, no padding.
    for (const char *bad : {"AAAAA", "A", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "!!!!"}) {
        // These forms only have to decode without crashing; the result, which may be null, is
        // freed unchecked.
        char *dec = decodeUserPassword(bad);
        free(dec);
    }
}

TEST_F(UsersTest, AddModifyDeleteRules) {
    ASSERT_EQ(userinit(), 0);
    const std::string name40(40, 'n'), name41(41, 'n'), pw41(41, 'p');
    struct Case {
        zor_user_t req;
        int code;
    };
    // Worked limits: an empty name or a null password gives 1, a 41-character name gives 72 while
    // 40 passes, a 41-character password gives 73, and a second Admin gives 52 as a duplicate.
    const Case adds[] = {
        {user("", "pw"), 1},
        {user("x", nullptr), 1},
        {user(name41.c_str(), "pw"), 72},
        {user("x", pw41.c_str()), 73},
        {user(name40.c_str(), "pw"), 0},
        {user("Admin", "pw", "boss"), 0},
        {user("Admin", "pw"), 52},
        {user("eve", "pw"), 0},
    };
    for (const Case &c : adds) {
        int rc = do_useradd(&c.req);
        // zor_errno is read only after a failure, so successful cases compare as 0.
        EXPECT_EQ(rc == 0 ? 0 : zor_errno, c.code) << c.req.name;
    }
    struct stat st {};
    // The file written by add must be readable and writable by its owner only.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The order of adding is the file's order.
    std::string text = file();
    EXPECT_LT(text.find(name40), text.find("<User>Admin</User>"));
    EXPECT_LT(text.find("<User>Admin</User>"), text.find("<User>eve</User>"));

    // Modifying only the description keeps the password.
    char *before = getUserPassword("Admin");
    // An empty password in a modify keeps the stored one, so only the description changes.
    zor_user_t m = user("Admin", "", "chief");
    EXPECT_EQ(do_usermodify(&m), 0);
    char *after = getUserPassword("Admin");
    EXPECT_STREQ(before, after);
    free(before);
    free(after);
    EXPECT_NE(file().find("<Description>chief</Description>"), std::string::npos);
    zor_user_t nobody = user("zed", "pw");
    // Modifying a name that was never added fails with 51.
    EXPECT_EQ(do_usermodify(&nobody), -1);
    EXPECT_EQ(zor_errno, 51);

    // Both names are listed as cluster admins, yet only Admin's delete is expected to be refused
    // with 69, while eve's goes through.
    clusadmininit(nullptr);
    for (const char *n : {"Admin", "eve"}) hashinstall(userControl.clusAdmins, n, strdup(n));
    EXPECT_EQ(deleteUser("Admin"), -1);
    EXPECT_EQ(zor_errno, 69);
    EXPECT_EQ(deleteUser("zed"), -1);
    EXPECT_EQ(zor_errno, 51);
    EXPECT_EQ(deleteUser("eve"), 0);
    EXPECT_EQ(file().find("<User>eve</User>"), std::string::npos);

    // Everything survives a restart.
    ASSERT_EQ(userinit(), 0);
    // Reloading from the file shows the 40-character name kept and the deleted eve gone.
    EXPECT_EQ(checkUser(name40.c_str()), 1);
    EXPECT_EQ(checkUser("eve"), 0);
}

TEST_F(UsersTest, AFailedWriteChangesNothing) {
    ASSERT_EQ(userinit(), 0);
    zor_user_t ann = user("ann", "pw");
    ASSERT_EQ(do_useradd(&ann), 0);
    std::string before = file();
    // A directory where the temporary file goes makes every write fail.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    zor_user_t bob = user("bob", "pw");
    // 31 marks the failed write, and checkUser shows the in-memory set was not updated either.
    EXPECT_EQ(do_useradd(&bob), -1);
    EXPECT_EQ(zor_errno, 31);
    EXPECT_EQ(checkUser("bob"), 0);
    zor_user_t m = user("ann", "new", "changed");
    char *old = getUserPassword("ann");
    EXPECT_EQ(do_usermodify(&m), -1);
    char *now = getUserPassword("ann");
    EXPECT_STREQ(old, now);
    free(old);
    free(now);
    EXPECT_EQ(deleteUser("ann"), -1);
    EXPECT_EQ(checkUser("ann"), 1);
    // The file must be byte-for-byte the same as before the failed attempts.
    EXPECT_EQ(file(), before);

    // With no configured directory the load still succeeds, but every add then fails with the same
    // 31.
    record.secConf = nullptr;  // no path at all
    ASSERT_EQ(userinit(), 0);
    EXPECT_EQ(do_useradd(&bob), -1);
    EXPECT_EQ(zor_errno, 31);
}

TEST_F(UsersTest, ModifyRequestIsAuditedWithOldAndNewValues) {
    // The audit log is named "audit" in the scratch directory and read back from audit.log.
    ASSERT_EQ(audit_init("audit", dir.c_str(), 0), 0);
    record.auditLog = 1;
    ASSERT_EQ(userinit(), 0);
    zor_user_t ann = user("ann", "pw", "old");
    ASSERT_EQ(do_useradd(&ann), 0);
    LoopbackChannel conn;
    // The name, three empty fields and a new description; the log must show the empty fields as <>
    // and the description's old and new values.
    std::string body =
        xdrString("ann") + xdrString("") + xdrString("") + xdrString("") + xdrString("new");
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<unsigned>(body.size()), XDR_DECODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = ZOR_USER_MODIFY_REQ;
    // zorusermodify decodes the body itself and queues its reply on conn, whose last status must
    // be 0.
    ASSERT_EQ(zorusermodify(conn.chan, &xdrs, &h), 0);
    xdr_destroy(&xdrs);
    EXPECT_EQ(conn.queued().back().status, 0);
    std::ifstream in(dir + "/audit.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("USER ann modified DETAIL: [EMAIL] is <>; [TELEPHONE] is <>; "
                             "[DESCRIPTION] changed from <old> to <new>"),
              std::string::npos)
        << log.str();
}

}  // namespace
