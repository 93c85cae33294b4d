// The authorization plug-in: what the loader accepts and refuses (with the
// library found in the working directory), the result mapping, the host
// callbacks, and the role and permission requests served by the stand-in
// plug-in over a small hierarchy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/role_hierarchy.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/xdr_support.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

const std::string kStandIn = std::string(ZOR_PLUGIN_DIR) + "/rbac_tav_default.so";
const std::string kFixtures = std::string(RBAC_FIXTURE_DIR) + "/";

// Handed to the plug-in: the C allocators and strdup, syslog, and the three lookups checked in
// SubConsumersAndKnownNames.
const rbacHostOps kHost = {calloc,        malloc,          free,
                           realloc,       strdup,          zor_syslog,
                           isSubConsumer, isUserAvailable, isConsumerAvailable};

std::string request(const char *name, const char *value = "") {
    // value defaults to empty, so most requests carry only a name.
    zor_rbacreq_t req{const_cast<char *>(name), const_cast<char *>(value)};
    return encodeText(xdr_zor_rbacreq, &req);
}

// A role whose permissions are {name, consumer} pairs.
std::string role(const char *name, const char *desc,
                 std::vector<std::pair<const char *, const char *>> perms = {}) {
    // Each pair becomes a permission with a leading 0 and an empty last string; list must stay
    // alive while r is encoded.
    std::vector<zor_permission_t> list;
    for (auto &[what, where] : perms)
        list.push_back(
            {0, const_cast<char *>(what), const_cast<char *>(where), const_cast<char *>("")});
    zor_rbac_role_t r{const_cast<char *>(name), const_cast<char *>(desc),
                      static_cast<int>(list.size()), list.data()};
    return encodeText(xdr_zor_rbac_role, &r);
}

std::string users(std::vector<const char *> names) {
    // An XDR count followed by the names, the layout the handlers read and the user-list replies
    // carry.
    std::string out = xdrInt(static_cast<int>(names.size()));
    for (const char *n : names) out += xdrString(n);
    return out;
}

class RbacTest : public RoleHierarchyTest {
  protected:
    void SetUp() override {
        RoleHierarchyTest::SetUp();
        // Fixture plug-ins append each step the loader made them take to this trace file.
        setenv("RBAC_FIXTURE_TRACE", dir.file("trace").c_str(), 1);
    }
    void TearDown() override {
        // Unloads whatever a test left loaded before the hierarchy is torn down, so the next load
        // starts from nothing.
        RBAC_finalize();
        RoleHierarchyTest::TearDown();
        unsetenv("RBAC_PLUGIN_NAME");
        unsetenv("RBAC_PLUGIN_PARAM");
    }
    int load() { return RBAC_initialize(kStandIn.c_str(), dir.path().c_str(), &kHost); }

    // Runs one request handler; the reply's header and body.
    KernelClient::Reply call(int opcode, const std::string &body) {
        // xdrmem_create needs a writable buffer, so the handler decodes a copy of the const body.
        std::string copy = body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), static_cast<unsigned>(copy.size()), XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = opcode;
        int rc = -1;
        switch (opcode) {
            case ZOR_PERMISSION_INFO:
                rc = zorgetpermissions(conn.chan, &xdrs, &h);
                break;
            case ZOR_CHECK_RBAC_PERMISSON:
                rc = zorcheckrbacpermission(conn.chan, &xdrs, &h);
                break;
            case ZOR_RBACROLE_ADD:
                // Add and modify share one handler, told apart by the last argument; the two role
                // listings below are split the same way.
                rc = zormodifyrbacrole(conn.chan, &xdrs, &h, 1);
                break;
            case ZOR_RBACROLE_MODIFY:
                rc = zormodifyrbacrole(conn.chan, &xdrs, &h, 0);
                break;
            case ZOR_RBACROLE_DEL:
                rc = zordelrbacrole(conn.chan, &xdrs, &h);
                break;
            case ZOR_RBACROLES_USER:
                rc = zorgetrbacroles(conn.chan, &xdrs, &h, 0);
                break;
            case ZOR_RBACROLES_USER2:
                rc = zorgetrbacroles(conn.chan, &xdrs, &h, 1);
                break;
            case ZOR_USERS_RBACROLE:
                rc = zorgetusers4rbacrole(conn.chan, &xdrs, &h);
                break;
            case ZOR_ASSIGN_RBAC_ROLE_FOR_USER:
                rc = zorassignusers2rbacrole(conn.chan, &xdrs, &h);
                break;
            case ZOR_UNASSIGN_RBAC_ROLE_FOR_USER:
                rc = zorunassignusers4rbacrole(conn.chan, &xdrs, &h);
                break;
        }
        xdr_destroy(&xdrs);
        EXPECT_EQ(rc, 0) << opcode;
        KernelClient::Reply out;
        std::string msg = conn.messages().back();
        out.header = conn.queued().back();
        // The body is the last sent message past its first 28 bytes, while the header is taken
        // from the queued reply.
        out.body = msg.substr(28);
        // Each reply's opcode is the request's plus one.
        EXPECT_EQ(out.header.opcode, opcode + 1);
        return out;
    }
    int status(int opcode, const std::string &body) { return call(opcode, body).header.status; }

    ScratchDir dir;
    LoopbackChannel conn;
};

TEST_F(RbacTest, LoaderAcceptsOnlyACompletePlugin) {
    std::filesystem::create_directory(dir.file("sub"));
    dir.write("junk.so", "not a library");
    struct Case {
        const char *name;
        std::string path;
        int result;
        const char *trace;
    };
    // The loader gives 1 with no usable file, 3 for a file that is not a library, 9 with no entry
    // point and 10 when the entry point fails or leaves the permission check empty. The plug-in's
    // finalizer runs only when the entry point itself returned success.
    const Case cases[] = {
        {"no path at all", "", 1, ""},
        {"missing file", dir.file("nosuch.so"), 1, ""},
        {"a directory", dir.file("sub"), 1, ""},
        {"not a library", dir.file("junk.so"), 3, ""},
        {"no entry point", kFixtures + "rbac_noentry.so", 9, ""},
        // The plug-in's own data and finalizer are released with it.
        {"slot 12 left empty", kFixtures + "rbac_noslot12.so", 10, "initialize\nfinalize\n"},
        {"entry point fails", kFixtures + "rbac_failing.so", 10, "initialize\n"},
    };
    for (const Case &c : cases) {
        // Each case starts without a trace, so an empty trace means no plug-in code ran.
        std::filesystem::remove(dir.file("trace"));
        EXPECT_EQ(RBAC_initialize(c.path.empty() ? nullptr : c.path.c_str(), nullptr, &kHost),
                  c.result)
            << c.name;
        EXPECT_EQ(readFile(dir.file("trace")), c.trace) << c.name;
        // Every refused load leaves the status at 2.
        EXPECT_EQ(RBAC_status(), 2) << c.name;
    }
    // Without a plug-in every wrapper gives 2, which the requests reply as 114.
    EXPECT_EQ(RBAC_delRole("x"), 2);
    EXPECT_EQ(RBAC_userDeleted("x"), 2);
    EXPECT_EQ(status(ZOR_PERMISSION_INFO, request("r")), 114);
    EXPECT_EQ(status(ZOR_RBACROLE_ADD, role("r", "")), 114);

    // The environment names the library and its parameter when the caller does not.
    setenv("RBAC_PLUGIN_NAME", kStandIn.c_str(), 1);
    setenv("RBAC_PLUGIN_PARAM", dir.path().c_str(), 1);
    EXPECT_EQ(RBAC_initialize(nullptr, nullptr, &kHost), 0);
    EXPECT_EQ(RBAC_status(), 0);
    // With a plug-in already loaded, a second initialize returns 0 without opening the missing
    // file.
    EXPECT_EQ(RBAC_initialize(dir.file("nosuch.so").c_str(), nullptr, &kHost), 0);  // loaded
}

TEST_F(RbacTest, ARelativePathLoadsTheFileFoundInTheWorkingDirectory) {
    std::filesystem::copy_file(kStandIn, dir.file("rbac_tav_default.so"));
    // getcwd with a null buffer allocates one, freed below.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int rc = RBAC_initialize("rbac_tav_default.so", dir.path().c_str(), &kHost);
    // The old directory is restored before any check, so a failed load cannot leave later tests
    // inside the scratch directory.
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RBAC_status(), 0);
}

TEST_F(RbacTest, ResultsMapToKernelErrors) {
    // Pairs of plug-in result and kernel status; unlisted results such as 7, 2 and -1 all give
    // 114.
    const int map[][2] = {{5, 2},   {6, 1},   {13, 113}, {15, 112}, {17, 51},
                          {18, 75}, {19, 30}, {7, 114},  {2, 114},  {-1, 114}};
    for (auto &m : map) EXPECT_EQ(RBAC_mapError(m[0]), m[1]) << m[0];
}

TEST_F(RbacTest, SubConsumersAndKnownNames) {
    struct Case {
        const char *a, *b;
        int result;
    };
    // The second consumer must equal the first or lie below it: "/a/b" is under "/a" and under the
    // root "/", not the reverse, and a null on either side gives 0. "/R/a" also covers "/a/b".
    const Case cases[] = {
        {"/a", "/a", 1},    {"/a", "/a/b", 1},  {"/R/a", "/a/b", 1},
        {"/a/b", "/a", 0},  {"/a", "/d", 0},    {"/a", "/zz", 0},
        {nullptr, "/a", 0}, {"/a", nullptr, 0}, {"/", "/a/b", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isSubConsumer(c.a, c.b), c.result)
            << (c.a ? c.a : "-") << " " << (c.b ? c.b : "-");
    EXPECT_EQ(isConsumerAvailable("/a/b"), 1);
    EXPECT_EQ(isConsumerAvailable("/zz"), 0);
    EXPECT_EQ(isConsumerAvailable(nullptr), 0);
    EXPECT_EQ(isUserAvailable("Admin"), 1);
    EXPECT_EQ(isUserAvailable("nobody"), 0);
}

class RbacRequests : public RbacTest {
  protected:
    void SetUp() override {
        RbacTest::SetUp();
        // Audit lines go to audit.log in the scratch directory, where count searches them.
        ASSERT_EQ(audit_init("audit", dir.path().c_str(), 0), 0);
        record.auditLog = 1;
        record.secConf = const_cast<char *>(secConf.c_str());
        ASSERT_EQ(userinit(), 0);
        for (const char *name : {"ann", "bob", "cid"}) {
            zor_user_t u{const_cast<char *>(name), const_cast<char *>("pw"), nullptr, nullptr,
                         nullptr};
            ASSERT_EQ(do_useradd(&u), 0);
        }
        ASSERT_EQ(load(), 0);
    }
    std::string audit() { return readFile(dir.file("audit.log")); }
    int count(const std::string &text) {
        std::string log = audit();
        int n = 0;
        // Restarting the search at at + 1 counts overlapping matches too.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // Initialized from dir, which RbacTest declares and so constructs first.
    std::string secConf = dir.path();
};

TEST_F(RbacRequests, RolesPermissionsAndAssignments) {
    struct Case {
        const char *name;
        int opcode;
        std::string body;
        int status;
    };
    // Statuses here: 112 for a duplicate role, 113 for a missing role, 51 for an unknown user, 30
    // for an unknown consumer and 3 for a body that ends early. The stop permission has an empty
    // consumer, which the checks below rely on.
    const Case cases[] = {
        {"add", ZOR_RBACROLE_ADD, role("ops", "operators", {{"view", "/a"}, {"stop", ""}}), 0},
        {"add again", ZOR_RBACROLE_ADD, role("ops", ""), 112},
        {"add on an unknown consumer", ZOR_RBACROLE_ADD, role("x", "", {{"view", "/zz"}}), 30},
        {"modify a missing role", ZOR_RBACROLE_MODIFY, role("nosuch", ""), 113},
        {"modify", ZOR_RBACROLE_MODIFY, role("ops", "ops2", {{"view", "/a"}, {"stop", ""}}), 0},
        {"cut short", ZOR_RBACROLE_ADD, xdrString("ops"), 3},
        {"assign an unknown user", ZOR_ASSIGN_RBAC_ROLE_FOR_USER,
         request("ops") + users({"ann", "zed"}) + xdrInt(0), 51},
        {"assign three", ZOR_ASSIGN_RBAC_ROLE_FOR_USER,
         request("ops") + users({"ann", "bob", "cid"}) + xdrInt(0), 0},
        {"unassign one", ZOR_UNASSIGN_RBAC_ROLE_FOR_USER,
         request("ops") + users({"cid"}) + xdrInt(0), 0},
        {"assign to a missing role", ZOR_ASSIGN_RBAC_ROLE_FOR_USER,
         request("nosuch") + users({"ann"}) + xdrInt(0), 113},
        {"assignment cut short", ZOR_ASSIGN_RBAC_ROLE_FOR_USER, request("ops") + xdrInt(5), 3},
        {"delete a missing role", ZOR_RBACROLE_DEL, xdrString("nosuch"), 113},
        {"permissions of a missing role", ZOR_PERMISSION_INFO, request("nosuch"), 113},
        {"roles of an unknown user", ZOR_RBACROLES_USER, request("zed"), 51},
        {"query cut short", ZOR_USERS_RBACROLE, xdrInt(9), 3},
    };
    for (const Case &c : cases) EXPECT_EQ(status(c.opcode, c.body), c.status) << c.name;

    // The replies carry what the plug-in filled.
    KernelClient::Reply r = call(ZOR_USERS_RBACROLE, request("ops"));
    // cid was unassigned, so only ann and bob still hold ops.
    EXPECT_EQ(r.body, users({"ann", "bob"}));
    r = call(ZOR_RBACROLES_USER2, request("ops"));
    ASSERT_EQ(r.header.status, 0);
    EXPECT_NE(r.body.find("ops2"), std::string::npos);
    r = call(ZOR_RBACROLES_USER, request("cid"));
    EXPECT_EQ(r.header.opcode, ZOR_RBACROLES_USER + 1);
    EXPECT_EQ(r.body, xdrInt(0));  // cid no longer holds it
    // An empty name with ann as the value lists ann's permissions; the count leads the body, 2 for
    // view and stop.
    r = call(ZOR_PERMISSION_INFO, request("", "ann"));
    ASSERT_EQ(r.header.status, 0);
    EXPECT_EQ(r.body.substr(0, 4), xdrInt(2));

    // A permission on a consumer covers its descendants, not its parent or siblings.
    struct Check {
        const char *user, *object, *permission;
        int status, result;
    };
    // A result of -1 marks a refused check whose body is not compared. stop, granted on an empty
    // consumer, covers /d, yet checking view on an empty object gives 0.
    const Check checks[] = {
        {"ann", "/a", "view", 0, 1},   {"ann", "/a/b", "view", 0, 1},  {"ann", "/d", "view", 0, 0},
        {"ann", "", "view", 0, 0},     {"ann", "/d", "stop", 0, 1},    {"cid", "/a", "view", 0, 0},
        {"zed", "/a", "view", 51, -1}, {"ann", "/zz", "view", 30, -1},
    };
    for (const Check &c : checks) {
        r = call(ZOR_CHECK_RBAC_PERMISSON,
                 request(c.user) + xdrString(c.object) + xdrString(c.permission));
        EXPECT_EQ(r.header.status, c.status) << c.user << " " << c.object << " " << c.permission;
        if (c.result >= 0) {
            EXPECT_EQ(r.body, xdrInt(c.result)) << c.user << " " << c.object;
        }
    }

    // The three assigned lines come from ann, bob and cid; the refused assignment of ann and zed
    // adds a single assign_failed line.
    EXPECT_EQ(count("ROLE ops created DETAIL: [ROLE_NAME] is <ops>, [ROLE_DESC] is <operators>"),
              1);
    EXPECT_EQ(count("ROLE ops assigned DETAIL: [ROLE_NAME] is <ops>, [USER_NAME] is <"), 3);
    EXPECT_EQ(count("ROLE ops assign_failed DETAIL: No such user name in TAV database"), 1);
    EXPECT_EQ(count("ROLE nosuch delete_failed DETAIL: No such role"), 1);

    // Deleting a user drops its assignments; deleting the role drops the rest.
    LoopbackChannel other(CHAN_TRANSPORT_PLAIN, false);
    std::string body = xdrString("bob");
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<unsigned>(body.size()), XDR_DECODE);
    zor_msghdr h;
    zor_initheader(&h);
    ASSERT_EQ(zoruserdel(other.chan, &xdrs, &h), 0);
    xdr_destroy(&xdrs);
    EXPECT_EQ(other.queued().back().status, 0);
    EXPECT_EQ(call(ZOR_USERS_RBACROLE, request("ops")).body, users({"ann"}));
    EXPECT_EQ(status(ZOR_RBACROLE_DEL, xdrString("ops")), 0);
    // Once the role is deleted, queries on it give 113.
    EXPECT_EQ(status(ZOR_USERS_RBACROLE, request("ops")), 113);
}

TEST_F(RbacRequests, ChangesNeedAClusterAdministratorAndSurviveAReload) {
    ASSERT_EQ(status(ZOR_RBACROLE_ADD, role("ops", "", {{"view", "/a"}})), 0);
    ASSERT_EQ(status(ZOR_ASSIGN_RBAC_ROLE_FOR_USER, request("ops") + users({"ann"}) + xdrInt(0)),
              0);
    const std::string file = dir.file("rbac_tav_default.dat");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string before = readFile(file);

    record.secPlugin = const_cast<char *>("sec");  // the loopback caller is nobody
    const std::pair<int, std::string> changes[] = {
        {ZOR_RBACROLE_ADD, role("new", "")},
        {ZOR_RBACROLE_MODIFY, role("ops", "")},
        {ZOR_RBACROLE_DEL, xdrString("ops")},
        {ZOR_ASSIGN_RBAC_ROLE_FOR_USER, request("ops") + users({"bob"}) + xdrInt(0)},
        {ZOR_UNASSIGN_RBAC_ROLE_FOR_USER, request("ops") + users({"ann"}) + xdrInt(0)},
    };
    // Each change is refused with 74, and the file does not change.
    for (auto &[opcode, body] : changes) EXPECT_EQ(status(opcode, body), 74) << opcode;
    EXPECT_EQ(readFile(file), before);
    // Queries ask no right.
    EXPECT_EQ(status(ZOR_USERS_RBACROLE, request("ops")), 0);
    // Clearing secPlugin lets changes through again.
    record.secPlugin = nullptr;

    RBAC_finalize();
    // A fresh load reads the file back, so ann still holds ops.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(call(ZOR_USERS_RBACROLE, request("ops")).body, users({"ann"}));

    // A damaged file keeps the plug-in from loading and is left as it is.
    RBAC_finalize();
    // An unparsable line after the saved roles makes the load return 10 and leaves no plug-in
    // loaded.
    dir.write("rbac_tav_default.dat", before + "Q\tbroken\n");
    EXPECT_EQ(load(), 10);
    EXPECT_EQ(RBAC_status(), 2);
    EXPECT_EQ(readFile(file), before + "Q\tbroken\n");
}

}  // namespace
