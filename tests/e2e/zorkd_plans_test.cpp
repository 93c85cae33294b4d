// Resource plans, policy parameters and resource groups changed through the
// real daemon: each caller's rights, the refusals leaving ConsumerTrees.xml
// and ResourceGroups.xml byte-identical, and accepted changes that survive a
// kill -9 and a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/e2e_requests.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"
#include "tests/support/xdr_support.h"

namespace {

// Consumer a (administered by adm_a) has child b (administered by adm_b), and c stays outside the
// tree; tree t on group G1 gives a Shares 3 from 08:00 to 17:00 and 7 from 17:00 to 08:00, which
// the window queries later report as " 08-17 17-08", and gives b Ownership 2 and Shares 1.
const char kConsumerTrees[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ClusterAdmin>Admin</ClusterAdmin>\n"
    "  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"a\"><ConsumerProperties><Admin>adm_a</Admin>"
    "</ConsumerProperties>\n"
    "      <Consumer ConsumerName=\"b\"><ConsumerProperties><Admin>adm_b</Admin>"
    "</ConsumerProperties></Consumer>\n"
    "    </Consumer>\n"
    "    <Consumer ConsumerName=\"c\"/>\n"
    "  </ConsumerHierarchy>\n"
    "  <DistributionTree DistributionTreeName=\"t\">\n"
    "    <ResourceGroupName>G1</ResourceGroupName>\n"
    "    <Consumer ConsumerName=\"a\">\n"
    "      <DistributionPolicies startTime=\"08:00\" endTime=\"17:00\">"
    "<SharingPolicy><Shares>3</Shares></SharingPolicy></DistributionPolicies>\n"
    "      <DistributionPolicies startTime=\"17:00\" endTime=\"08:00\">"
    "<SharingPolicy><Shares>7</Shares></SharingPolicy></DistributionPolicies>\n"
    "      <Consumer ConsumerName=\"b\"><DistributionPolicies>"
    "<OwnershipPolicy><Ownership>2</Ownership></OwnershipPolicy>"
    "<SharingPolicy><Shares>1</Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
    "    </Consumer>\n"
    "  </DistributionTree>\n"
    "</DistributionPolicyConfiguration>\n";

// One resource group, G1, the group that tree t names.
const char kResourceGroups[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ResourceGroup ResourceGroupName=\"G1\"/>\n"
    "</ResourceGroupConfiguration>\n";

// A plan text for /a/b of tree t.
std::string planB(int own, int shares, const char *tree = "t", const char *name = "b") {
    // The defaults build a valid plan for b in t; passing another tree or consumer name builds the
    // mismatched plans the refusal tables expect to fail. planB(2, 1) holds Ownership 2 and Shares
    // 1.
    return std::string(
               "<DistributionPolicyConfiguration><Version>1.2</Version>"
               "<DistributionTree DistributionTreeName=\"") +
           tree + "\"><Consumer ConsumerName=\"" + name +
           "\"><DistributionPolicies><OwnershipPolicy><Ownership>" + std::to_string(own) +
           "</Ownership></OwnershipPolicy><SharingPolicy><Shares>" + std::to_string(shares) +
           "</Shares></SharingPolicy></DistributionPolicies></Consumer></DistributionTree>"
           "</DistributionPolicyConfiguration>";
}

// A set-plan body: the consumer path, then the whole plan text, each as an XDR string.
std::string setPlan(const char *path, const std::string &text) {
    return xdrString(path) + xdrString(text.c_str());
}

// Encodes one group record; its fields are non-const char pointers, hence the casts of literals.
// Flags 1 go with a requirement and flags 2 with a slot formula in the refusal table.
std::string group(const char *name, int flags = 0, const char *resreq = "",
                  const char *formula = "") {
    zor_hostgroupconf_t g{};
    g.name = const_cast<char *>(name);
    g.description = const_cast<char *>("");
    g.flags = flags;
    g.resreq = const_cast<char *>(resreq);
    g.slotFormula = const_cast<char *>(formula);
    return encodeText(xdr_zor_hostgroupconf, &g);
}

// A parameter body: a count of one, then the name and the value.
std::string param(const char *name, const char *value) {
    return xdrInt(1) + xdrString(name) + xdrString(value);
}

// The text of a one-string reply, or "" when refused.
std::string textOf(KernelClient &conn, int opcode, const std::string &body) {
    // The whole raw body is returned, its length word included; a non-zero status or a body too
    // short to hold even that word gives "", so two refused queries also compare equal.
    KernelClient::Reply r = ask(conn, opcode, body);
    if (r.header.status != 0 || r.body.size() < 4) return "";
    return r.body;
}

class Plans : public ::testing::Test {
  protected:
    // Runs before each test, so both policy files exist before any daemon starts, and the audit
    // log lands in the cluster directory where audit() reads tav.audit.log.
    void SetUp() override {
        cluster.setConf("TAV_AUDIT_LOG", "Y");
        cluster.setConf("TAV_AUDIT_LOGDIR", cluster.dir());
        writeFileAt(cluster.path("ConsumerTrees.xml"), kConsumerTrees);
        writeFileAt(cluster.path("ResourceGroups.xml"), kResourceGroups);
    }
    // Static so SetUp can call it; a failed ASSERT here returns from this helper only, not from
    // SetUp.
    static void writeFileAt(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Both files joined by a separator line, so one string comparison catches a change to either.
    std::string files() const {
        return readFile(cluster.path("ConsumerTrees.xml")) + "\n--\n" +
               readFile(cluster.path("ResourceGroups.xml"));
    }
    std::string audit() const { return readFile(cluster.path("tav.audit.log")); }
    // Installs the security plugin with a password file and key written privately, and links the
    // rbac library into the cluster directory; it must run before startZorkd, as
    // EachCallerHasItsRights does.
    void useStandIns() {
        std::string passwd = cluster.writePrivate("passwd", kPasswd);
        std::string key = cluster.writePrivate("tav.key", kKey);
        cluster.useSecPlugin("sec_tav_default",
                             cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
        std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/rbac_tav_default.so",
                                        cluster.path("rbac_tav_default.so"));
    }

    E2eCluster cluster;
};

TEST_F(Plans, RefusalsLeaveBothFilesAndChangesSurviveAKill) {
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient conn(cluster.kdPort());
    struct Refusal {
        const char *what;
        int opcode;
        std::string body;
        int status;
    } refusals[] = {
        {"plan without a logged-on user", ZOR_SET_RESOURCE_PLAN, setPlan("/a/b", planB(2, 1)), 45},
        {"windows undecodable", ZOR_GET_TW, "", 3},
        {"windows of no tree", ZOR_GET_TW, xdrString("nosuch"), 77},
        {"parameters undecodable", ZOR_SET_POLICY_PARAM, xdrInt(5), 3},
        {"group undecodable", ZOR_ADD_HOSTGROUP, xdrString("G9"), 3},
        {"add LOST_AND_FOUND", ZOR_ADD_HOSTGROUP, group("LOST_AND_FOUND"), 83},
        {"set LOST_AND_FOUND", ZOR_SET_HOSTGROUP, group("LOST_AND_FOUND"), 83},
        {"delete LOST_AND_FOUND", ZOR_DEL_HOSTGROUP, xdrString("LOST_AND_FOUND"), 83},
        {"add an existing group", ZOR_ADD_HOSTGROUP, group("G1"), 79},
        {"set a missing group", ZOR_SET_HOSTGROUP, group("G9"), 78},
        {"delete a missing group", ZOR_DEL_HOSTGROUP, xdrString("G9"), 78},
        {"a name with a slash", ZOR_ADD_HOSTGROUP, group("x/y"), 1},
        {"a control character", ZOR_ADD_HOSTGROUP, group("x\001"), 1},
        {"a bad requirement", ZOR_ADD_HOSTGROUP, group("G9", 1, "select[[["), 38},
        {"a bad formula", ZOR_ADD_HOSTGROUP, group("G9", 2, "", "((("), 105},
    };
    // One snapshot serves every refusal, since each must leave both files as they were.
    const std::string before = files();
    for (const Refusal &r : refusals) {
        EXPECT_EQ(statusOf(conn, r.opcode, r.body), r.status) << r.what;
        EXPECT_EQ(files(), before) << r.what;
    }

    // inFile is text the files must contain after the change; nullptr skips that check, and the
    // deleted group is checked after the loop instead.
    struct Change {
        const char *what;
        int opcode;
        std::string body;
        const char *inFile;
    } changes[] = {
        {"share reclaim off", ZOR_SET_POLICY_PARAM, param("ShareReclaim", "Disable"),
         "ShareReclaim"},
        {"add a group", ZOR_ADD_HOSTGROUP, group("G2"), "ResourceGroupName=\"G2\""},
        {"replace the group of t", ZOR_SET_HOSTGROUP, group("G1"), "<ConsumerTreeName>t"},
        {"delete the added group", ZOR_DEL_HOSTGROUP, xdrString("G2"), nullptr},
    };
    for (const Change &c : changes) {
        // A new connection each turn, since every turn ends by restarting the daemon.
        KernelClient now(cluster.kdPort());
        EXPECT_EQ(statusOf(now, c.opcode, c.body), 0) << c.what;
        if (c.inFile) {
            EXPECT_NE(files().find(c.inFile), std::string::npos) << c.what << files();
        }
        // Windows, plan and groups file are recorded while the daemon runs, then compared after a
        // kill -9 and restart; SIGKILL gives the daemon no chance to save at exit, so they can
        // match only if the change was already persisted when the kill came.
        const std::string windows = textOf(now, ZOR_GET_TW, xdrString("t"));
        EXPECT_NE(windows.find(" 08-17 17-08"), std::string::npos) << c.what;
        const std::string plan = configuredPlan(now);
        const std::string groupsFile = readFile(cluster.path("ResourceGroups.xml"));
        kill(zorkd->pid, SIGKILL);
        ASSERT_TRUE(cluster.waitExit(*zorkd));
        // zorkd now names the new process, so the next turn kills that one.
        zorkd = cluster.startZorkd();
        ASSERT_NE(zorkd, nullptr) << c.what;
        KernelClient again(cluster.kdPort());
        EXPECT_EQ(textOf(again, ZOR_GET_TW, xdrString("t")), windows) << c.what;
        EXPECT_EQ(configuredPlan(again), plan) << c.what;
        EXPECT_EQ(readFile(cluster.path("ResourceGroups.xml")), groupsFile) << c.what;
    }
    // After the last change G2 is gone from both files while G1 stays.
    EXPECT_EQ(files().find("\"G2\""), std::string::npos);
    const std::string groupsFile = readFile(cluster.path("ResourceGroups.xml"));
    EXPECT_NE(groupsFile.find("ResourceGroupName=\"G1\""), std::string::npos);
}

TEST_F(Plans, EachCallerHasItsRights) {
    useStandIns();
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    const int port = cluster.kdPort();
    // Six connections: anon never logs on, and Admin adds the other four users, each with the
    // password name-pw.
    KernelClient admin(port), anon(port), admA(port), admB(port), norole(port), planner(port);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    for (const char *name : {"adm_a", "adm_b", "norole", "planner"})
        ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody(name, cat(name, "-pw").c_str())), 0);
    // Grants TAV_ResourcePlanControl on /a/b through a one-permission role "planners" assigned to
    // user planner; norole gets no role.
    zor_permission_t control{0, const_cast<char *>("TAV_ResourcePlanControl"),
                             const_cast<char *>("/a/b"), const_cast<char *>("")};
    zor_rbac_role_t role{const_cast<char *>("planners"), const_cast<char *>("d"), 1, &control};
    ASSERT_EQ(statusOf(admin, ZOR_RBACROLE_ADD, encodeText(xdr_zor_rbac_role, &role)), 0);
    ASSERT_EQ(statusOf(admin, ZOR_ASSIGN_RBAC_ROLE_FOR_USER,
                       xdrString("planners") + xdrString("") + xdrInt(1) + xdrString("planner") +
                           xdrInt(0)),
              0);
    ASSERT_EQ(logonAs(admA, "adm_a", "adm_a-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(admB, "adm_b", "adm_b-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(norole, "norole", "norole-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(planner, "planner", "planner-pw").client, SEC_AUTH_COMPLETE);

    // Admin's plan refusals first.
    struct Refusal {
        const char *what;
        const char *path;
        std::string text;
        int status;
    } refusals[] = {
        {"a path without slash", "b", planB(2, 1), 1},
        {"no such consumer", "/a/zz", planB(2, 1), 30},
        {"not well-formed", "/a/b", "<DistributionPolicyConfiguration>", 46},
        {"no version", "/a/b", "<DistributionPolicyConfiguration/>", 47},
        {"no such tree", "/a/b", planB(2, 1, "nosuch"), 77},
        {"another consumer", "/a/b", planB(2, 1, "t", "c"), 1},
        {"not in the tree", "/c",
         "<DistributionPolicyConfiguration><Version>1.2</Version><DistributionTree "
         "DistributionTreeName=\"t\"><Consumer ConsumerName=\"c\"/></DistributionTree>"
         "</DistributionPolicyConfiguration>",
         76},
        {"children differ", "/a", planB(2, 1, "t", "a"), 59},
    };
    for (const Refusal &r : refusals) {
        // A snapshot per refusal, so a mismatch points at that refusal alone.
        const std::string before = files();
        EXPECT_EQ(statusOf(admin, ZOR_SET_RESOURCE_PLAN, setPlan(r.path, r.text)), r.status)
            << r.what;
        EXPECT_EQ(files(), before) << r.what;
    }
    // adm_b administers b, yet a plan raising b's Ownership from 2 to 3 is refused.
    EXPECT_EQ(statusOf(admB, ZOR_SET_RESOURCE_PLAN, setPlan("/a/b", planB(3, 1))), 61)
        << "an administrator may not raise Ownership";

    // One expected status per caller; the callers below are matched by name, so their order
    // differs from the columns.
    struct Row {
        const char *what;
        int opcode;
        std::string body;
        int anon, admA, admB, norole, planner, admin;
    } rows[] = {
        {"plan of /a/b", ZOR_SET_RESOURCE_PLAN, setPlan("/a/b", planB(1, 4)), 45, 44, 0, 44, 0, 0},
        {"windows", ZOR_GET_TW, xdrString("t"), 0, 0, 0, 0, 0, 0},
        {"parameters", ZOR_SET_POLICY_PARAM, param("ShareReclaim", "Enable"), 44, 44, 44, 44, 44,
         0},
        {"add a group", ZOR_ADD_HOSTGROUP, group("G2"), 74, 74, 74, 74, 74, 0},
        {"replace it", ZOR_SET_HOSTGROUP, group("G2"), 74, 74, 74, 74, 74, 0},
        {"delete it", ZOR_DEL_HOSTGROUP, xdrString("G2"), 74, 74, 74, 74, 74, 0},
    };
    for (const Row &r : rows) {
        // Calls run in this order, so for the plan row the last accepted one is Admin's planB(1,
        // 4), which sets the Ownership 1 checked after the loop.
        struct {
            KernelClient *conn;
            int status;
        } callers[] = {{&anon, r.anon}, {&admA, r.admA},       {&norole, r.norole},
                       {&admB, r.admB}, {&planner, r.planner}, {&admin, r.admin}};
        for (auto &c : callers) {
            const std::string before = files();
            EXPECT_EQ(statusOf(*c.conn, r.opcode, r.body), c.status) << r.what;
            // Only refusals are compared with the snapshot; accepted calls may rewrite the files.
            if (c.status != 0) {
                EXPECT_EQ(files(), before) << r.what;
            }
        }
    }
    // Admin's plan holds Ownership 1; a consumer administrator's lower one
    // is accepted with its shares, but the Ownership is kept.
    EXPECT_EQ(statusOf(admB, ZOR_SET_RESOURCE_PLAN, setPlan("/a/b", planB(0, 6))), 0);
    // Read back through Admin: adm_b's Shares 6 took effect, while its Ownership 0 did not replace
    // Admin's 1.
    const std::string plan = ask(admin, ZOR_GET_RESOURCE_PLAN, xdrString("")).body;
    EXPECT_NE(plan.find(">6</Shares>"), std::string::npos) << plan;
    EXPECT_NE(plan.find(">1</Ownership>"), std::string::npos) << plan;
    const std::string windows = textOf(admin, ZOR_GET_TW, xdrString("t"));
    const std::string configured = configuredPlan(admin);
    // Kill -9 and restart once more; the plan and windows read before must come back unchanged.
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    ASSERT_NE(cluster.startZorkd(), nullptr);
    KernelClient again(cluster.kdPort());
    EXPECT_EQ(configuredPlan(again), configured) << "after a restart";
    EXPECT_EQ(textOf(again, ZOR_GET_TW, xdrString("t")), windows);
    // The audit log must hold an entry for an accepted change to /a/b and a failed one carrying
    // the not-well-formed text Admin sent.
    EXPECT_NE(audit().find("CPUPLAN /a/b modified DETAIL: xml file change from ["),
              std::string::npos)
        << audit();
    EXPECT_NE(audit().find("CPUPLAN /a/b modify_failed <DistributionPolicyConfiguration>"),
              std::string::npos)
        << audit();
}

// The preloaded library is given the groups file's path. The add answers 31 and the file stays as
// it was, yet the group is kept in memory: a second add gets 79, the status for adding an existing
// group above, and the delete answers 31 then 78, the status for a missing group.
TEST_F(Plans, AFailedGroupsFileAnswersTheWritersCodeAndKeepsTheChange) {
    // The sanitizer runtime need not come first when a library is preloaded.
    E2eCluster::Process *zorkd =
        cluster.startZorkd({"-2"}, {cat("LD_PRELOAD=", ZOR_BINARY_DIR, "/lib/fail_rename.so"),
                                    "ZOR_FAIL_RENAME_TO=/ResourceGroups.xml",
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
    ASSERT_NE(zorkd, nullptr);
    KernelClient conn(cluster.kdPort());
    const std::string before = readFile(cluster.path("ResourceGroups.xml"));
    EXPECT_EQ(statusOf(conn, ZOR_ADD_HOSTGROUP, group("G2")), 31);
    EXPECT_EQ(readFile(cluster.path("ResourceGroups.xml")), before);
    EXPECT_EQ(statusOf(conn, ZOR_ADD_HOSTGROUP, group("G2")), 79) << "kept in memory";
    EXPECT_EQ(statusOf(conn, ZOR_DEL_HOSTGROUP, xdrString("G2")), 31);
    EXPECT_EQ(statusOf(conn, ZOR_DEL_HOSTGROUP, xdrString("G2")), 78);
    cluster.stop(*zorkd);
}

}  // namespace
