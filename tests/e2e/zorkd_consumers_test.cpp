// Consumers changed through the real daemon: the rights of each caller on
// the queries and on add, modify and delete; the refusals, each leaving
// ConsumerTrees.xml byte-identical with its audit line; accepted changes that
// survive a kill -9 and a restart.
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

// The starting file, written before each test: consumer a (administered by adm_a) holds b, c sits
// beside it, and tree t names a and b. The refusals rely on it: adding b under /c fails because b
// already exists under /a, and adm_a's rights reach only /a.
const char kConsumerTrees[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ClusterAdmin>Admin</ClusterAdmin>\n"
    "  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"a\"><ConsumerProperties><Admin>adm_a</Admin>"
    "</ConsumerProperties>\n"
    "      <Consumer ConsumerName=\"b\"/>\n"
    "    </Consumer>\n"
    "    <Consumer ConsumerName=\"c\"/>\n"
    "  </ConsumerHierarchy>\n"
    "  <DistributionTree DistributionTreeName=\"t\">\n"
    "    <Consumer ConsumerName=\"a\"><Consumer ConsumerName=\"b\"/></Consumer>\n"
    "  </DistributionTree>\n"
    "</DistributionPolicyConfiguration>\n";

// Encodes one consumer properties record; the record only borrows name, groups and execUser, which
// stay alive until encodeText returns because groups is a by-value parameter and the others point
// at caller strings.
std::string props(const char *name, std::vector<const char *> groups = {},
                  const char *execUser = "") {
    zor_consumer_prop_t p{};
    p.name = const_cast<char *>(name);
    p.groupCount = static_cast<int>(groups.size());
    p.groups = const_cast<char **>(groups.data());
    p.execUser = const_cast<char *>(execUser);
    p.value2 = 1;
    return encodeText(xdr_zor_consumer_prop, &p);
}

// An add request is the parent path followed by the properties record; the "undecodable" refusal
// sends the path alone.
std::string addBody(const char *parent, const char *name, std::vector<const char *> groups = {}) {
    return xdrString(parent) + props(name, groups);
}

class Consumers : public ::testing::Test {
  protected:
    // Runs before any daemon starts, so every test begins from the same file and writes its audit
    // log into the cluster directory where audit() reads it.
    void SetUp() override {
        cluster.setConf("TAV_AUDIT_LOG", "Y");
        cluster.setConf("TAV_AUDIT_LOGDIR", cluster.dir());
        write(kConsumerTrees);
    }
    void write(const std::string &text) { writeFileAt(cluster.path("ConsumerTrees.xml"), text); }
    // A failed ASSERT here returns only from this helper, so the test goes on and later checks of
    // the file report the failure.
    static void writeFileAt(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Both readers reread on each call, so comparisons see the bytes as they are after the last
    // request.
    std::string file() const { return readFile(cluster.path("ConsumerTrees.xml")); }
    std::string audit() const { return readFile(cluster.path("tav.audit.log")); }
    // With users=no the plug-in leaves users to the daemon's database, which is why the rights
    // test creates adm_a and norole through the administrator before they log on.
    void useStandIn() {
        std::string passwd = cluster.writePrivate("passwd", kPasswd);
        std::string key = cluster.writePrivate("tav.key", kKey);
        cluster.useSecPlugin("sec_tav_default",
                             cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
    }

    E2eCluster cluster;
};

// The hierarchy query's text, or "" when refused.
std::string hierarchy(KernelClient &conn, int flags = 3) {
    // A refused query yields "", so comparing two refused answers would also match; the callers
    // check the text for names as well.
    KernelClient::Reply r = ask(conn, ZOR_GET_CONSUMER_TREE, xdrInt(flags));
    return r.header.status == 0 ? r.body : "";
}

TEST_F(Consumers, RefusalsLeaveTheFileAndChangesSurviveAKill) {
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient conn(cluster.kdPort());

    struct Refusal {
        const char *what;
        int opcode;
        std::string body;
        int status;
    } refusals[] = {
        {"undecodable", ZOR_CONSUMER_ADD, xdrString("/a"), 3},
        {"empty name", ZOR_CONSUMER_ADD, addBody("/a", ""), 1},
        {"name with a slash", ZOR_CONSUMER_ADD, addBody("/a", "x/y"), 1},
        {"control character", ZOR_CONSUMER_ADD, addBody("/a", "x\001"), 1},
        {"reserved name", ZOR_CONSUMER_ADD, addBody("/a", "LOST_AND_FOUND"), 90},
        {"reserved group", ZOR_CONSUMER_ADD, addBody("/a", "x", {"LOST_AND_FOUND"}), 83},
        {"unknown group", ZOR_CONSUMER_ADD, addBody("/a", "x", {"nosuch,2"}), 78},
        {"name in use elsewhere", ZOR_CONSUMER_ADD, addBody("/c", "b"), 81},
        {"missing parent", ZOR_CONSUMER_ADD, addBody("/nosuch", "x"), 62},
        {"modify a missing one", ZOR_CONSUMER_SET, xdrString("/c/z") + props("z"), 30},
        {"modify another name", ZOR_CONSUMER_SET, xdrString("/a/b") + props("c"), 1},
        {"modify without a slash", ZOR_CONSUMER_SET, xdrString("b") + props("b"), 1},
        {"delete a missing one", ZOR_CONSUMER_DEL, xdrString("/nosuch"), 30},
        {"delete the root", ZOR_CONSUMER_DEL, xdrString("/"), 1},
    };
    // Captured once: every refusal is compared with the same bytes, so a partial write by any case
    // would show at that case.
    const std::string before = file();
    for (const Refusal &r : refusals) {
        EXPECT_EQ(statusOf(conn, r.opcode, r.body), r.status) << r.what;
        EXPECT_EQ(file(), before) << r.what;
    }
    // The reserved-name refusal is still audited, with the full path it would have had.
    EXPECT_NE(audit().find("CONFIG - CONSUMER /a/LOST_AND_FOUND add_failed DETAIL: "),
              std::string::npos)
        << audit();
    // The raw byte 0x01 in a name appears in the audit log as the four characters \x01.
    EXPECT_NE(audit().find("/a/x\\x01"), std::string::npos) << "control characters are escaped";

    // Accepted changes, each written before its answer: after each one a
    // kill -9 and a restart answer both queries as before.
    zor_consumer_prop_t sla{};
    sla.name = const_cast<char *>("s");
    sla.execUser = const_cast<char *>("");
    // ext[1] = 5 is what reaches the file as SLABreachAlertMinimum 5, although the request answers
    // 126 and is audited as add_failed.
    int ext[4] = {0, 5, 0, 0};
    sla.ext = ext;
    struct Change {
        const char *what;
        int opcode;
        std::string body;
        int status;
        const char *inFile;  // null: checked by its absence below
    } changes[] = {
        {"add under /a", ZOR_CONSUMER_ADD, addBody("/a", "x"), 0, "ConsumerName=\"x\""},
        {"add under the root", ZOR_CONSUMER_ADD, addBody("x", "top"), 0, "ConsumerName=\"top\""},
        {"modify", ZOR_CONSUMER_SET, xdrString("/c") + props("c", {}, "runner"), 0,
         "<ExecutionUser>runner</ExecutionUser>"},
        {"delete", ZOR_CONSUMER_DEL, xdrString("/a/b"), 0, nullptr},
        // The alert values are kept in the file even while the alert is off.
        {"alert values", ZOR_CONSUMER_ADD_EXT,
         xdrString("/c") + encodeText(xdr_zor_consumer_prop_ext, &sla), 126,
         "<SLABreachAlertMinimum>5</SLABreachAlertMinimum>"},
    };
    // Each change gets a fresh connection, and the daemon is killed right after its answer, so the
    // change must already be on disk for the restarted daemon to return the same hierarchy and
    // plan.
    for (const Change &c : changes) {
        KernelClient now(cluster.kdPort());
        EXPECT_EQ(statusOf(now, c.opcode, c.body), c.status) << c.what;
        if (c.inFile) {
            EXPECT_NE(file().find(c.inFile), std::string::npos) << c.what;
        }
        const std::string tree = hierarchy(now);
        const std::string plan = configuredPlan(now);
        // The plan must still name tree t after every step, including the deletion of b, which t
        // also lists.
        EXPECT_NE(plan.find("DistributionTreeName=\"t\""), std::string::npos) << c.what;
        kill(zorkd->pid, SIGKILL);
        ASSERT_TRUE(cluster.waitExit(*zorkd));
        zorkd = cluster.startZorkd();
        ASSERT_NE(zorkd, nullptr) << c.what;
        KernelClient again(cluster.kdPort());
        EXPECT_EQ(hierarchy(again), tree) << c.what;
        EXPECT_EQ(configuredPlan(again), plan) << c.what;
    }
    // End state: b is gone and top was added at the root even though its parent was given as "x".
    EXPECT_EQ(file().find("ConsumerName=\"b\""), std::string::npos);
    EXPECT_NE(file().find("ConsumerName=\"top\""), std::string::npos);
    for (const char *line : {"CONSUMER /a/x added DETAIL: [ADMINISTRATORS] are <>",
                             "CONSUMER /c modified DETAIL: [ADMINISTRATORS] are <>;",
                             "CONSUMER /a/b deleted", "CONSUMER /c/s add_failed"})
        EXPECT_NE(audit().find(line), std::string::npos) << line;
}

TEST_F(Consumers, EachCallerHasItsRights) {
    useStandIn();
    ASSERT_NE(cluster.startZorkd(), nullptr);
    const int port = cluster.kdPort();
    // anon never logs on; admin logs on as Admin, and adm and norole log on only after Admin
    // creates them.
    KernelClient admin(port), anon(port), adm(port), norole(port);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    for (const char *name : {"adm_a", "norole"})
        ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody(name, cat(name, "-pw").c_str())), 0);
    ASSERT_EQ(logonAs(adm, "adm_a", "adm_a-pw").client, SEC_AUTH_COMPLETE);
    ASSERT_EQ(logonAs(norole, "norole", "norole-pw").client, SEC_AUTH_COMPLETE);

    const std::string whole = hierarchy(admin);
    EXPECT_NE(whole.find("ConsumerName=\"c\""), std::string::npos);
    EXPECT_EQ(statusOf(anon, ZOR_GET_CONSUMER_TREE, xdrInt(3)), 45);
    // With flags 1, adm_a sees its own consumer a and not c; norole with the default flags gets no
    // hierarchy element at all.
    const std::string mine = hierarchy(adm, 1);
    EXPECT_NE(mine.find("ConsumerName=\"a\""), std::string::npos);
    EXPECT_EQ(mine.find("ConsumerName=\"c\""), std::string::npos);
    EXPECT_EQ(hierarchy(norole).find("ConsumerHierarchy"), std::string::npos);
    // The filtered answers leave the held document intact, so Admin's full answer is unchanged.
    EXPECT_EQ(hierarchy(admin), whole) << "a filtered answer leaves the document";
    // The resource plan query is open to every caller, logged on or not.
    for (KernelClient *c : {&anon, &adm, &norole, &admin})
        EXPECT_EQ(statusOf(*c, ZOR_GET_RESOURCE_PLAN, xdrString("")), 0);

    // Expected status per caller for one request; Admin is tried only after the table.
    struct Row {
        const char *what;
        int opcode;
        std::string body;
        int anon, adm, norole;
    } rows[] = {
        {"add under /a", ZOR_CONSUMER_ADD, addBody("/a", "n"), 45, 0, 44},
        {"add under a missing parent", ZOR_CONSUMER_ADD, addBody("/zz", "m"), 45, 62, 62},
        {"modify /a/b", ZOR_CONSUMER_SET, xdrString("/a/b") + props("b"), 44, 44, 44},
        {"delete /a/b", ZOR_CONSUMER_DEL, xdrString("/a/b"), 45, 44, 44},
    };
    // Order matters: anon and norole are refused first, then adm_a's add under /a succeeds, so
    // /a/n exists afterwards. The file is checked after adm_a's request only when it was refused.
    for (const Row &r : rows) {
        const std::string before = file();
        EXPECT_EQ(statusOf(anon, r.opcode, r.body), r.anon) << r.what;
        EXPECT_EQ(file(), before) << r.what;
        EXPECT_EQ(statusOf(norole, r.opcode, r.body), r.norole) << r.what;
        EXPECT_EQ(file(), before) << r.what;
        const int s = statusOf(adm, r.opcode, r.body);
        EXPECT_EQ(s, r.adm) << r.what;
        if (s != 0) {
            EXPECT_EQ(file(), before) << r.what;
        }
    }
    EXPECT_NE(audit().find("norole CONSUMER /a/n add_failed"), std::string::npos) << audit();
    EXPECT_NE(audit().find("adm_a CONSUMER /a/n added"), std::string::npos) << audit();
    EXPECT_NE(audit().find("- CONSUMER /a/b delete_failed"), std::string::npos) << audit();
    // Admin may change what adm_a could not: modify and delete /a/b both succeed.
    EXPECT_EQ(statusOf(admin, ZOR_CONSUMER_SET, xdrString("/a/b") + props("b")), 0);
    EXPECT_EQ(statusOf(admin, ZOR_CONSUMER_DEL, xdrString("/a/b")), 0);
}

TEST_F(Consumers, AFailedWriteAnswers31AndLeavesTheOldFile) {
    struct Fault {
        const char *library;
        const char *setting;
    } faults[] = {
        {"fail_write.so", "ZOR_FAIL_WRITE_TO=/ConsumerTrees.xml.tmp"},
        {"fail_write.so", "ZOR_FAIL_FSYNC_TO=/ConsumerTrees.xml.tmp"},
        {"fail_rename.so", "ZOR_FAIL_RENAME_TO=/ConsumerTrees.xml"},
    };
    // Each fault starts a new daemon on the unchanged file: failing the write, the fsync of the
    // temporary file, or its rename onto ConsumerTrees.xml. Each must answer 31, leave the old
    // file, remove the temporary one, and keep x in memory.
    for (const Fault &f : faults) {
        // The sanitizer runtime need not come first when a library is preloaded.
        E2eCluster::Process *zorkd = cluster.startZorkd(
            {"-2"}, {cat("LD_PRELOAD=", ZOR_BINARY_DIR, "/lib/", f.library), f.setting,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
        ASSERT_NE(zorkd, nullptr) << f.setting;
        KernelClient conn(cluster.kdPort());
        const std::string before = file();
        EXPECT_EQ(statusOf(conn, ZOR_CONSUMER_ADD, addBody("/a", "x")), 31) << f.setting;
        EXPECT_EQ(file(), before) << f.setting;
        EXPECT_FALSE(std::filesystem::exists(cluster.path("ConsumerTrees.xml.tmp"))) << f.setting;
        // The change stays in memory, as the query shows.
        const std::string tree = hierarchy(conn);
        EXPECT_NE(tree.find("ConsumerName=\"x\""), std::string::npos) << f.setting << tree;
        EXPECT_NE(audit().find("CONSUMER /a/x add_failed DETAIL: "), std::string::npos);
        // Stopping the daemon before the next iteration lets the next one start again from the
        // file without x, so the same add can succeed in memory once more.
        cluster.stop(*zorkd);
    }
}

TEST_F(Consumers, TheAuthorizationPluginCanRefuseADeletion) {
    // Placing the authorization library in the cluster directory gets it loaded; making the rename
    // of its data file fail makes it refuse the deletion with 75.
    std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/rbac_tav_default.so",
                                    cluster.path("rbac_tav_default.so"));
    // Its data file cannot be replaced: it answers that its file failed.
    E2eCluster::Process *zorkd =
        cluster.startZorkd({"-2"}, {cat("LD_PRELOAD=", ZOR_BINARY_DIR, "/lib/fail_rename.so"),
                                    "ZOR_FAIL_RENAME_TO=/rbac_tav_default.dat",
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
    ASSERT_NE(zorkd, nullptr);
    KernelClient conn(cluster.kdPort());
    const std::string before = file();
    EXPECT_EQ(statusOf(conn, ZOR_CONSUMER_DEL, xdrString("/a/b")), 75);
    EXPECT_EQ(file(), before);
    // The refusal comes before any change: b stays in memory as well as in the file.
    EXPECT_NE(hierarchy(conn).find("ConsumerName=\"b\""), std::string::npos) << "nothing deleted";
    EXPECT_NE(audit().find("CONSUMER /a/b delete_failed DETAIL: "), std::string::npos);
    cluster.stop(*zorkd);
}

TEST_F(Consumers, SimplifiedExecutionKeepsTheAdministratorAccount) {
    // Under simplified execution, an execution user is refused with 93 on both add and modify,
    // while the same add without one succeeds.
    cluster.setConf("TAV_SIMPLIFIED_WEM", "Y");
    ASSERT_NE(cluster.startZorkd(), nullptr);
    KernelClient conn(cluster.kdPort());
    const std::string before = file();
    EXPECT_EQ(statusOf(conn, ZOR_CONSUMER_ADD, xdrString("/a") + props("x", {}, "runner")), 93);
    EXPECT_EQ(statusOf(conn, ZOR_CONSUMER_SET, xdrString("/c") + props("c", {}, "runner")), 93);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(statusOf(conn, ZOR_CONSUMER_ADD, addBody("/a", "x")), 0);
}

}  // namespace
