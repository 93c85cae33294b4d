// Every state-changing request of the kernel daemon, made by callers that
// must not change anything: an unauthenticated channel, one that sent only
// Admin's first logon token, an ordinary user, a consumer user of /a and an
// administrator of /b; then by the right caller. A refusal leaves users.xml,
// ConsumerTrees.xml, passwd.tav and the authorization plug-in's file as they
// were. Without a security plug-in every access check passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/auth/scramble.h"
#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/e2e_requests.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"
#include "tests/support/xdr_support.h"

namespace {

// A hierarchy with a consumer user of /a and an administrator of /b.
const char kConsumerTrees[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ClusterAdmin>Admin</ClusterAdmin>\n"
    "  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"a\"><ConsumerProperties><User>ursula</User>"
    "</ConsumerProperties></Consumer>\n"
    "    <Consumer ConsumerName=\"b\"><ConsumerProperties><Admin>bert</Admin>"
    "</ConsumerProperties></Consumer>\n"
    "  </ConsumerHierarchy>\n"
    "  <DistributionTree DistributionTreeName=\"t\">\n"
    "    <Consumer ConsumerName=\"a\"/>\n"
    "    <Consumer ConsumerName=\"b\"/>\n"
    "  </DistributionTree>\n"
    "</DistributionPolicyConfiguration>\n";

// A set-password request; the client sends the password scrambled.
std::string setpass(const char *name, const char *password) {
    // A null result from aesScramble is sent as an empty form of length 0. The scrambled buffer is
    // copied into `form` before it is freed, so the record below points only at the copy.
    char *scrambled = aesScramble(password);
    std::string form = scrambled ? scrambled : "";
    free(scrambled);
    // The record borrows `form`'s bytes, so it must be encoded while `form` is still in scope, as
    // the return does.
    zor_setpassreq_t r{const_cast<char *>(name), static_cast<int>(form.size()), form.data()};
    return encodeText(xdr_zor_setpassreq, &r);
}

std::string rbacRole(const char *name) {
    // The role carries the given name, the description "d", and 0 and a null pointer in its last
    // two members, encoded as one record.
    zor_rbac_role_t r{const_cast<char *>(name), const_cast<char *>("d"), 0, nullptr};
    return encodeText(xdr_zor_rbac_role, &r);
}

std::string rbacUsers(const char *role, const char *userName) {
    // The body is built field by field rather than from a record: the role, an empty string, a
    // count of 1 followed by the one user name, then a trailing 0.
    return xdrString(role) + xdrString("") + xdrInt(1) + xdrString(userName) + xdrInt(0);
}

// The master list as it is: this host.
std::string masterList() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is truncated.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return xdrInt(1) + xdrString(host);
}

// A consumer's properties with nothing set but its name.
std::string consumer(const char *path, const char *name) {
    // Value-initialisation zeroes every count and pointer. execUser is given an empty string
    // rather than left null, and value2 is 1. The path goes before the record in the body.
    zor_consumer_prop_t p{};
    p.name = const_cast<char *>(name);
    p.execUser = const_cast<char *>("");
    p.value2 = 1;
    return xdrString(path) + encodeText(xdr_zor_consumer_prop, &p);
}

std::string group(const char *name) {
    // Same pattern as consumer(): the three strings are empty and every other member is zero.
    zor_hostgroupconf_t g{};
    g.name = const_cast<char *>(name);
    g.description = const_cast<char *>("");
    g.resreq = const_cast<char *>("");
    return encodeText(xdr_zor_hostgroupconf, &g);
}

// A resource plan for /a of tree t: /a with no plan of its own.
std::string plan() {
    // The body is the consumer path, then the plan as one XDR string of XML. The plan names tree t
    // and consumer a, the same as kConsumerTrees.
    return xdrString("/a") +
           xdrString(
               "<DistributionPolicyConfiguration><Version>1.2</Version>"
               "<DistributionTree DistributionTreeName=\"t\"><Consumer ConsumerName=\"a\"/>"
               "</DistributionTree></DistributionPolicyConfiguration>");
}

// The body is the name, a 0, the role type and the consumer path. The table uses type 2 with Admin
// and type 3 with ursula.
std::string roleUser(const char *name, int type, const char *path) {
    return xdrString(name) + xdrInt(0) + xdrInt(type) + xdrString(path);
}

// The callers, and a last column: anyone while no security plug-in is set.
enum Caller { ANON, HALF, ORDINARY, USER_A, ADMIN_B, RIGHT, NCALLERS, NOSEC = NCALLERS };
const char *const kCallerNames[] = {"unauthenticated",     "first token only",    "ordinary user",
                                    "consumer user of /a", "administrator of /b", "right caller"};

struct Row {
    const char *name;
    int opcode;
    std::string body;
    int codes[NCALLERS + 1];
};

// The requests, each with the code every caller gets.
std::vector<Row> table() {
    // Rows run in order and later rows rest on earlier ones. "modify it", "assign it" and the
    // deletes act on what the right caller added just above, and "delete the consumer added"
    // removes /a/n1 from "add a consumer under /a". halt comes last because it stops the daemon,
    // so the tests then wait for its exit.
    const int other = 44;  // a consumer role the caller lacks
    const int granted = 0;
    return {
        {"block list of an unknown allocation",
         ZOR_WHITELIST,
         xdrString("7") + xdrInt(1) + xdrString("hostA"),
         {4, 4, 4, 4, 4, 4, 4}},
        {"remove a client", ZOR_CLIENT_REMOVE, xdrString("nosuch"), {74, 74, 74, 74, 74, 40, 40}},
        {"set an execution password",
         ZOR_SETPASS,
         setpass("runner", "pw"),
         {74, 74, 74, 74, 74, 0, 0}},
        // Without the plug-in the daemon keeps no user database of its own.
        {"add a user", ZOR_USER_ADD_REQ, userBody("mallory", "pw"), {74, 74, 74, 74, 74, 0, 101}},
        {"modify another user",
         ZOR_USER_MODIFY_REQ,
         userBody("victim", "owned", "changed"),
         {44, 44, 44, 44, 44, 0, 101}},
        {"delete a user", ZOR_USER_DEL_REQ, xdrString("mallory"), {74, 74, 74, 74, 74, 0, 101}},
        {"grant administration of /a",
         ZOR_ADD_ROLEUSER_REQ,
         roleUser("Admin", 2, "/a"),
         {45, 45, other, other, other, granted, granted}},
        {"revoke a user of /a",
         ZOR_DEL_ROLEUSER_REQ,
         roleUser("ursula", 3, "/a"),
         {45, 45, other, other, other, granted, granted}},
        {"add a consumer under /a",
         ZOR_CONSUMER_ADD,
         consumer("/a", "n1"),
         {45, 45, other, other, other, granted, granted}},
        {"replace the resource plan of /a",
         ZOR_SET_RESOURCE_PLAN,
         plan(),
         {45, 45, 44, 44, 44, 0, 45}},
        {"modify /a", ZOR_CONSUMER_SET, consumer("/a", "a"), {44, 44, 44, 44, 44, 0, 0}},
        {"delete the consumer added",
         ZOR_CONSUMER_DEL,
         xdrString("/a/n1"),
         {45, 45, other, other, other, granted, granted}},
        {"add an authorization role",
         ZOR_RBACROLE_ADD,
         rbacRole("ops"),
         {74, 74, 74, 74, 74, 0, 0}},
        {"modify it", ZOR_RBACROLE_MODIFY, rbacRole("ops"), {74, 74, 74, 74, 74, 0, 0}},
        {"assign it",
         ZOR_ASSIGN_RBAC_ROLE_FOR_USER,
         rbacUsers("ops", "Admin"),
         {74, 74, 74, 74, 74, 0, 0}},
        {"unassign it",
         ZOR_UNASSIGN_RBAC_ROLE_FOR_USER,
         rbacUsers("ops", "Admin"),
         {74, 74, 74, 74, 74, 0, 0}},
        {"delete it", ZOR_RBACROLE_DEL, xdrString("ops"), {74, 74, 74, 74, 74, 0, 0}},
        {"set the policy parameters",
         ZOR_SET_POLICY_PARAM,
         xdrInt(1) + xdrString("ShareReclaim") + xdrString("Disable"),
         {44, 44, 44, 44, 44, 0, 0}},
        {"add a resource group", ZOR_ADD_HOSTGROUP, group("g9"), {74, 74, 74, 74, 74, 0, 0}},
        {"replace it", ZOR_SET_HOSTGROUP, group("g9"), {74, 74, 74, 74, 74, 0, 0}},
        {"delete it", ZOR_DEL_HOSTGROUP, xdrString("g9"), {74, 74, 74, 74, 74, 0, 0}},
        {"set the master list", ZOR_SET_MASTER_LIST, masterList(), {74, 74, 74, 74, 74, 0, 0}},
        {"halt", ZOR_HALT, "", {74, 74, 74, 74, 74, 0, 0}},
    };
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tree file is written before any daemon starts. The symlink places the authorization
        // plug-in library in the cluster directory under its own name.
        std::ofstream(cluster.path("ConsumerTrees.xml")) << kConsumerTrees;
        std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/rbac_tav_default.so",
                                        cluster.path("rbac_tav_default.so"));
        // These five files are compared through snapshot before and after every refused request.
        watched = {cluster.path("users.xml"), cluster.path("ConsumerTrees.xml"),
                   cluster.path("passwd.tav"), cluster.path("rbac_tav_default.dat"),
                   cluster.path("ResourceGroups.xml")};
    }

    void useStandIn() {
        // The password and key files are written with writePrivate. The plug-in's option string
        // starts with the cluster directory, then the two paths, with users=no.
        std::string passwd = cluster.writePrivate("passwd", kPasswd);
        std::string key = cluster.writePrivate("tav.key", kKey);
        cluster.useSecPlugin("sec_tav_default",
                             cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
    }

    // The files are read in `watched` order, so two snapshots are equal only when every file's
    // content is unchanged.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> out;
        for (const std::string &f : watched) out.push_back(readFile(f));
        return out;
    }

    // Runs the rows for the callers given (a null connection skips a
    // column): refusals first, each checked to change no file, then the
    // right caller. `rightColumn` is the column the last caller is held to.
    void run(const std::vector<Row> &rows, KernelClient *callers[NCALLERS],
             int rightColumn = RIGHT) {
        // Within a row the callers are asked in column order, so every refusal comes before the
        // right caller's change. A later row can then depend on an earlier row's success. The
        // snapshot is retaken before each request, so it reflects what the last right caller left.
        for (const Row &row : rows) {
            for (int c = 0; c < NCALLERS; c++) {
                if (!callers[c]) continue;
                int expected = row.codes[c == RIGHT ? rightColumn : c];
                std::vector<std::string> before = snapshot();
                EXPECT_EQ(statusOf(*callers[c], row.opcode, row.body), expected)
                    << row.name << " by " << kCallerNames[c];
                // Only refusals are held to no change, because the right caller's successes are
                // meant to edit the files.
                if (c != RIGHT) {
                    EXPECT_EQ(snapshot(), before) << row.name << " by " << kCallerNames[c];
                }
            }
        }
    }

    E2eCluster cluster;
    std::vector<std::string> watched;
};

TEST_F(Hostile, EachCallerGetsItsCodeAndARefusalChangesNothing) {
    // Admin adds four users, each with the password "<name>-pw" built by cat.
    useStandIn();
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    int port = cluster.kdPort();

    KernelClient admin(port);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    for (const char *name : {"olga", "ursula", "bert", "victim"})
        ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody(name, cat(name, "-pw").c_str())), 0);

    // Users the daemon added log on with the passwords it keeps.
    KernelClient anon(port), half(port), olga(port), ursula(port), bert(port);
    // half sends a single logon token and nothing after it, so its channel never completes a
    // logon. The 0 is only the result of that one exchange.
    EXPECT_EQ(sendToken(half, "tav1\nH\nP\nAdmin\n0\n0\n0\n0\n0123456789abcdef0123456789abcdef"),
              0);
    ASSERT_EQ(logonAs(olga, "olga", "olga-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(ursula, "ursula", "ursula-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(bert, "bert", "bert-pw").client, SEC_AUTH_COMPLETE);
    // A logon with another user's password must not complete, which shows that the kept passwords
    // are per user.
    KernelClient wrong(port);
    EXPECT_NE(logonAs(wrong, "olga", "bert-pw").client, SEC_AUTH_COMPLETE);

    // The order follows the Caller enum, so index c is the matching connection, and admin fills
    // the RIGHT slot.
    KernelClient *callers[NCALLERS] = {&anon, &half, &olga, &ursula, &bert, &admin};
    run(table(), callers);
    // The table's last row is halt, so the daemon must exit after run.
    ASSERT_TRUE(cluster.waitExit(*zorkd));

    // Users, their passwords and the execution passwords survive a restart.
    const std::string passwdTav = readFile(cluster.path("passwd.tav"));
    EXPECT_NE(passwdTav.find("runner"), std::string::npos);
    ASSERT_NE(cluster.startZorkd(), nullptr);
    // victim logs on with "owned", the password set by the "modify another user" row, so that
    // change outlived the restart.
    KernelClient again(port), victim(port);
    ASSERT_EQ(logonAs(again, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(logonAs(victim, "victim", "owned").client, SEC_AUTH_COMPLETE);
    KernelClient::Reply list;
    ASSERT_TRUE(again.request(ZOR_USER_INFO_REQ) && again.read(&list));
    for (const char *name : {"olga", "ursula", "bert", "victim"})
        EXPECT_NE(list.body.find(name), std::string::npos) << name;
    // mallory was added and then deleted by rows, so the restarted daemon must not list it.
    EXPECT_EQ(list.body.find("mallory"), std::string::npos);
    EXPECT_EQ(readFile(cluster.path("passwd.tav")), passwdTav);
    // A second execution password after the restart must sit beside "runner" rather than replace
    // the earlier entry.
    EXPECT_EQ(statusOf(again, ZOR_SETPASS, setpass("second", "pw2")), 0);
    std::string both = readFile(cluster.path("passwd.tav"));
    EXPECT_NE(both.find("runner"), std::string::npos);
    EXPECT_NE(both.find("second"), std::string::npos);
}

TEST_F(Hostile, AUserNamedEarlyByThePluginIsNobodyUntilProved) {
    // With sec_claim, half sends just "Admin" as its token. Only the first two slots are filled;
    // the rest of the array is zero-initialised to null, so run skips those columns.
    cluster.useSecPlugin("sec_claim");
    ASSERT_NE(cluster.startZorkd(), nullptr);
    KernelClient anon(cluster.kdPort()), half(cluster.kdPort());
    ASSERT_EQ(sendToken(half, "Admin"), 0);
    KernelClient *callers[NCALLERS] = {&anon, &half};
    run(table(), callers);
}

TEST_F(Hostile, WithoutASecurityPluginEveryCheckPasses) {
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient anyone(cluster.kdPort());
    KernelClient *callers[NCALLERS] = {nullptr, nullptr, nullptr, nullptr, nullptr, &anyone};
    run(table(), callers, NOSEC);
    EXPECT_TRUE(cluster.waitExit(*zorkd));
}

// A hierarchy where alice administers /a, which runs as svc, and ursula uses it.
const char kExecTrees[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ClusterAdmin>Admin</ClusterAdmin>\n"
    "  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"a\"><ConsumerProperties><Admin>alice</Admin>"
    "<User>ursula</User><ExecutionUser>svc</ExecutionUser></ConsumerProperties></Consumer>\n"
    "  </ConsumerHierarchy>\n"
    "  <DistributionTree DistributionTreeName=\"t\">\n"
    "    <Consumer ConsumerName=\"a\"/>\n"
    "  </DistributionTree>\n"
    "</DistributionPolicyConfiguration>\n";

// An add or modify body (plain, or extended for 150 and 152) that keeps
// alice as /a's administrator.
std::string consumerWith(int opcode, const char *path, const char *name, const char *execUser,
                         int rebalance = 1) {
    // admins points at a local array that lives only for this call, so encoding must happen before
    // return. The extended opcodes use the _ext encoder on the same record. rebalance goes into
    // value2 and defaults to 1.
    zor_consumer_prop_t p{};
    p.name = const_cast<char *>(name);
    char *admins[] = {const_cast<char *>("alice")};
    p.adminCount = 1;
    p.admins = admins;
    p.execUser = const_cast<char *>(execUser);
    p.value2 = rebalance;
    const bool ext = opcode == ZOR_CONSUMER_ADD_EXT || opcode == ZOR_CONSUMER_SET_EXT;
    return xdrString(path) +
           encodeText(ext ? xdr_zor_consumer_prop_ext : xdr_zor_consumer_prop, &p);
}

TEST_F(Hostile, OnlyAClusterAdministratorChoosesTheExecutionUser) {
    // This overwrites the tree file SetUp wrote, before the daemon starts, so the daemon loads
    // kExecTrees.
    std::ofstream(cluster.path("ConsumerTrees.xml")) << kExecTrees;
    useStandIn();
    ASSERT_NE(cluster.startZorkd(), nullptr);
    const int port = cluster.kdPort();
    KernelClient admin(port);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    for (const char *name : {"alice", "ursula"})
        ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody(name, cat(name, "-pw").c_str())), 0);
    KernelClient anon(port), ursula(port), alice(port);
    ASSERT_EQ(logonAs(ursula, "ursula", "ursula-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(alice, "alice", "alice-pw").client, SEC_AUTH_COMPLETE);

    struct Case {
        const char *what;
        int opcode;
        std::string body;
        int codes[4];  // anonymous, consumer user of /a, administrator of /a, Admin
    };
    // kSkip is compared before sending, so it never reaches statusOf.
    const int kSkip = -2;  // the caller does not send it
    // State carries over from case to case. Admin first makes /a run as root, then sets svc again.
    // So in "change another property of /a, keeping svc", the execution user is unchanged and
    // alice gets 0 with rebalance 0, while in the other /a changes she gets 44.
    const Case cases[] = {
        {"add /a/rootrun running as root", ZOR_CONSUMER_ADD,
         consumerWith(ZOR_CONSUMER_ADD, "/a", "rootrun", "root"), {45, 44, 44, 0}},
        {"add /a/rootext running as root, extended", ZOR_CONSUMER_ADD_EXT,
         consumerWith(ZOR_CONSUMER_ADD_EXT, "/a", "rootext", "root"), {45, 44, 44, 0}},
        {"add /a/plain inheriting the execution user", ZOR_CONSUMER_ADD,
         consumerWith(ZOR_CONSUMER_ADD, "/a", "plain", ""), {45, 44, 0, kSkip}},
        {"make /a run as root", ZOR_CONSUMER_SET, consumerWith(ZOR_CONSUMER_SET, "/a", "a", "root"),
         {44, 44, 44, 0}},
        {"make /a run as svc again, extended", ZOR_CONSUMER_SET_EXT,
         consumerWith(ZOR_CONSUMER_SET_EXT, "/a", "a", "svc"), {44, 44, 44, 0}},
        {"change another property of /a, keeping svc", ZOR_CONSUMER_SET,
         consumerWith(ZOR_CONSUMER_SET, "/a", "a", "svc", 0), {44, 44, 0, 0}},
        {"clear /a's execution user", ZOR_CONSUMER_SET, consumerWith(ZOR_CONSUMER_SET, "/a", "a", ""),
         {44, 44, 44, 0}},
        {"give /a/plain an execution user of its own", ZOR_CONSUMER_SET,
         consumerWith(ZOR_CONSUMER_SET, "/a/plain", "plain", "root"), {44, 44, 44, 0}},
    };
    KernelClient *callers[] = {&anon, &ursula, &alice, &admin};
    const char *names[] = {"anonymous", "ursula", "alice", "Admin"};
    const std::string trees = cluster.path("ConsumerTrees.xml");
    // The file is compared only when the status is non-zero, since a success by alice or Admin may
    // rewrite it.
    for (const Case &k : cases) {
        for (int c = 0; c < 4; c++) {
            if (k.codes[c] == kSkip) continue;
            const std::string before = readFile(trees);
            const int status = statusOf(*callers[c], k.opcode, k.body);
            EXPECT_EQ(status, k.codes[c]) << k.what << " by " << names[c];
            if (status != 0) {
                EXPECT_EQ(readFile(trees), before) << k.what << " by " << names[c];
            }
        }
    }
    // What the administrator set is what the file keeps.
    const std::string last = readFile(trees);
    // Admin's last cases leave root in the file: /a/rootrun was added as root and /a/plain was
    // given root.
    EXPECT_NE(last.find("<ExecutionUser>root</ExecutionUser>"), std::string::npos);
    EXPECT_NE(last.find("ConsumerName=\"rootrun\""), std::string::npos);
    EXPECT_NE(last.find("ConsumerName=\"plain\""), std::string::npos);
}

// The container list (18) answers only a logged-on caller under a plug-in.
TEST_F(Hostile, TheContainerListNeedsALoggedOnCaller) {
    // olga is an ordinary user added by Admin. The anonymous channel gets 45, and each logged-on
    // caller gets 0.
    useStandIn();
    ASSERT_NE(cluster.startZorkd(), nullptr);
    const int port = cluster.kdPort();
    KernelClient admin(port), anon(port), olga(port);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody("olga", "olga-pw")), 0);
    ASSERT_EQ(logonAs(olga, "olga", "olga-pw").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(statusOf(anon, ZOR_CONTAINER_INFO), 45);
    EXPECT_EQ(statusOf(olga, ZOR_CONTAINER_INFO), 0);
    EXPECT_EQ(statusOf(admin, ZOR_CONTAINER_INFO), 0);
}

}  // namespace
