// The policy forest: loading, checking the trees against the hierarchy,
// binding trees and groups, the shared forest records, their upkeep after
// consumer and tree changes, the policy parameters, the resolution of lending
// and borrowing, and the upgrade of older configuration files.
#include "zorkd/sched/forest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

const std::string kFixtures = ZOR_SOURCE_DIR "/tests/zorkd/sched/fixtures/forest/";

std::string fixture(const std::string &name) {
    return readFile(kFixtures + name);
}

class ForestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zor_openlog_syslog("foresttest", "LOG_DEBUG");
        record = ZorkdRecord{};
        record.confDir = const_cast<char *>(dir.path().c_str());
        zkd = &record;
    }
    void TearDown() override {
        freepolicyforest();
        freeResGroups();
        zkd = nullptr;
        zor_closelog();
    }
    // Copies the fixtures in as the two configuration files and runs the
    // start-up chain; the result of the first step that fails, else 0.
    int start(const std::string &trees, const std::string &groups) {
        const std::string path = dir.write("ConsumerTrees.xml", fixture(trees));
        dir.write("ResourceGroups.xml", fixture(groups));
        if (xmlpolicyinit(path.c_str()) < 0) return -1;
        policyparaminit(path.c_str());
        if (hierarchyinit(path.c_str()) < 0) return -4;
        if (xmlresgroupinit(dir.file("ResourceGroups.xml").c_str()) < 0) return -5;
        syncpolicyforest();
        return 0;
    }
    static ConsumerTree *tree(const char *name) {
        return static_cast<ConsumerTree *>(hashlookup(forest.ptab, name));
    }
    static ConsumerNode *node(const char *tree, const char *path) {
        return nodelookup(ForestTest::tree(tree), path);
    }
    static HostGroup *group(const char *name) {
        return static_cast<HostGroup *>(hashlookup(resGroups.hgtab, name));
    }
    static std::vector<std::string> leafPaths(ConsumerTree *t) {
        std::vector<std::string> out;
        link_t *cursor;
        initLinkWalk(t->leaves, &cursor);
        while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor))) out.push_back(n->path);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Gives a leaf a child, and takes it away again, as consumer changes do.
    static void addChild(ConsumerNode *n) {
        ConsumerNode *c = nodenew((std::string(n->name) + "-child").c_str());
        c->w = weightnew();
        nodeappend(n, c);
        ASSERT_EQ(treemakehashes(n->tree), 0);
    }
    static void dropChild(ConsumerNode *n) {
        ConsumerTree *t = n->tree;
        subtreefree(n->child);
        ASSERT_EQ(treemakehashes(t), 0);
    }
    static bool inForest(const ConsumerNode *rec) {
        return rec && hashlookup(getforestleafs(), rec->name) == rec;
    }

    ScratchDir dir;
    ZorkdRecord record{};
    SyslogCapture log;
};

TEST_F(ForestTest, TreesMeetTheHierarchyAndTheirGroups) {
    ASSERT_EQ(start("trees12.xml", "groups12.xml"), 0);

    // A missing consumer goes with its subtree; only the topmost is named missing.
    EXPECT_TRUE(log.logged(
        "synchierarchy: consumer gone /T2/a/gone in policy tree T2 does not exist in the "
        "hierarchy tree."));
    EXPECT_FALSE(log.logged("consumer under /T2/a/gone/under in policy tree"));
    EXPECT_TRUE(
        log.logged("synchierarchy: ancestor of consumer under does not exist in hierarchy tree."));
    EXPECT_TRUE(
        log.logged("synchierarchy: ancestor of consumer bottom does not exist in hierarchy tree."));
    EXPECT_TRUE(log.logged("synchierarchy(): sych up policy tree T2 with hierarchy tree."));
    EXPECT_EQ(node("T2", "/T2/a/gone"), nullptr);
    EXPECT_EQ(node("T2", "under"), nullptr);
    EXPECT_EQ(leafPaths(tree("T2")), (std::vector<std::string>{"/T2/a/x", "/T2/b"}));
    // Found at any depth, below the hierarchy's root.
    ConsumerNode *deep = node("T1", "/T1/a/y/deep");
    ASSERT_NE(deep, nullptr);
    ASSERT_NE(deep->hnode, nullptr);
    EXPECT_STREQ(deep->hnode->path, "/consumers/a/y/deep");

    // "1.2": trees name groups; the first name only; a second claim and a
    // missing group leave the tree without group.
    ASSERT_EQ(tree("T1")->groups->num, 1);
    EXPECT_EQ(peekLink(tree("T1")->groups), group("G1"));
    EXPECT_EQ(group("G1")->policy, tree("T1"));
    EXPECT_STREQ(group("G1")->consumerTreeName, "T1");
    EXPECT_EQ(peekLink(tree("T2")->groups), group("G2"));
    EXPECT_EQ(tree("T3")->groups->num, 0);
    EXPECT_TRUE(
        log.logged("treeresources: consumer tree T3 has group G1 that is already used by "
                   "consumer tree T1, ignored"));
    EXPECT_EQ(tree("T4")->groups->num, 0);
    EXPECT_TRUE(
        log.logged("treeresources: consumer tree T4 has group Nope that does not exist, ignored"));

    // One record per leaf name for all trees, LOST_AND_FOUND last.
    ConsumerNode *x = getforestleaf("/T1/a/x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(node("T1", "/T1/a/x")->brother, x);
    EXPECT_EQ(node("T2", "/T2/a/x")->brother, x);
    EXPECT_EQ(getforestleaf("x"), x);
    EXPECT_EQ(x->path, nullptr);
    EXPECT_EQ(node("T3", "b")->brother, node("T4", "b")->brother);
    EXPECT_EQ(node("T1", "a")->brother, nullptr);
    EXPECT_NE(getforestleaf(LOST_AND_FOUND), nullptr);
    EXPECT_EQ(getforestleafs()->nentries, 4);  // x, deep, b, LOST_AND_FOUND
    // A container list shows a record as its hierarchy path below the root;
    // a record the hierarchy does not hold shows none.
    EXPECT_STREQ(forestleafconsumer(x), "/a/x");
    EXPECT_STREQ(forestleafconsumer(getforestleaf("deep")), "/a/y/deep");
    EXPECT_EQ(forestleafconsumer(getforestleaf(LOST_AND_FOUND)), nullptr);
    EXPECT_EQ(forestleafconsumer(nullptr), nullptr);
    EXPECT_EQ(forest.changedTrees->size, hashprimesize(8));
    EXPECT_NE(forest.reclaimtab, nullptr);
}

TEST_F(ForestTest, OldGroupsNameTheirTreesAndTheFirstWins) {
    ASSERT_EQ(start("trees10.xml", "groups10.xml"), 0);
    ConsumerTree *cluster = tree("Cluster");
    ASSERT_EQ(cluster->groups->num, 1);
    EXPECT_EQ(peekLink(cluster->groups), group("G1"));
    EXPECT_EQ(group("G1")->policy, cluster);
    // Deleting G2 must not free a tree that G1 still uses: G2 holds none.
    EXPECT_EQ(group("G2")->policy, nullptr);
    EXPECT_EQ(group("G2")->consumerTreeName, nullptr);
    EXPECT_TRUE(
        log.logged("resource group G2 binds to a policy tree Cluster that is already used "
                   "by resource group G1, ignored."));
    EXPECT_EQ(group("G3")->consumerTreeName, nullptr);
    EXPECT_TRUE(
        log.logged("treeresources: in 1.0 configuration, resource group G3 binds to a "
                   "policy tree Missing that does not exist."));
    EXPECT_EQ(tree("Second")->groups->num, 0);
    // A freed group leaves the tree's list.
    HostGroup *g1 = group("G1");
    hashremove(resGroups.hgtab, "G1");
    listremove(resGroups.hgcb, g1);
    freeHostGroup(g1);
    EXPECT_EQ(cluster->groups->num, 0);
}

TEST_F(ForestTest, DynamicSharesGiveInnerNodesPrivateRecords) {
    record.dynamicShares = 1;
    ASSERT_EQ(start("trees12.xml", "groups12.xml"), 0);
    ConsumerNode *a = node("T1", "a");
    ASSERT_NE(a->brother, nullptr);
    EXPECT_FALSE(inForest(a->brother));
    EXPECT_NE(a->brother, node("T2", "a")->brother);
    EXPECT_NE(tree("T1")->root->brother, nullptr);
    EXPECT_TRUE(inForest(node("T1", "x")->brother));
    EXPECT_EQ(getforestleafs()->nentries, 4);
}

TEST_F(ForestTest, RecordsFollowConsumerChanges) {
    for (int dynamic : {0, 1}) {
        SCOPED_TRACE(dynamic);
        record.dynamicShares = dynamic;
        ASSERT_EQ(start("trees12.xml", "groups12.xml"), 0);
        ConsumerNode *x1 = node("T1", "x");
        ConsumerNode *x2 = node("T2", "x");
        ConsumerNode *shared = x1->brother;

        // x stops being a leaf in T1 but stays one in T2: the record stays,
        // T1's node lets go of it.
        addChild(x1);
        refreshForestLeafs(x1, 0);
        EXPECT_EQ(getforestleaf("x"), shared);
        EXPECT_EQ(x2->brother, shared);
        EXPECT_NE(x1->brother, shared);
        EXPECT_EQ(x1->brother != nullptr, dynamic == 1);
        // Then T2's goes too: the record is gone.
        addChild(x2);
        refreshForestLeafs(x2, 0);
        EXPECT_EQ(getforestleaf("x"), nullptr);
        EXPECT_EQ(x2->brother != nullptr, dynamic == 1);
        // A leaf again: a new shared record, the private one freed.
        dropChild(x1);
        refreshForestLeafs(x1, 1);
        ConsumerNode *fresh = getforestleaf("x");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(x1->brother, fresh);
        dropChild(x2);
        refreshForestLeafs(x2, 1);
        EXPECT_EQ(x2->brother, fresh);
        // A leaf in no other tree keeps nothing once it goes.
        refreshForestLeafs(node("T1", "deep"), 0);
        EXPECT_EQ(getforestleaf("deep"), nullptr);
        freepolicyforest();
        freeResGroups();
    }
}

TEST_F(ForestTest, DeletingATreeKeepsRecordsOtherTreesUse) {
    record.dynamicShares = 1;
    ASSERT_EQ(start("trees12.xml", "groups12.xml"), 0);
    ConsumerTree *t1 = tree("T1");
    ConsumerNode *x = getforestleaf("x");
    delPolicyTree(t1);
    EXPECT_EQ(tree("T1"), nullptr);
    for (ConsumerTree *t = forest.pcb; t; t = t->next) EXPECT_STRNE(t->name, "T1");
    EXPECT_EQ(group("G1")->policy, nullptr);
    EXPECT_EQ(getforestleaf("x"), x);           // still a leaf of T2
    EXPECT_EQ(getforestleaf("deep"), nullptr);  // a leaf of T1 only
    EXPECT_EQ(node("T2", "x")->brother, x);
}

TEST_F(ForestTest, PolicyParameterTexts) {
    struct Case {
        const char *text;
        int before;
        int after;
    };
    const Case cases[] = {
        {"Enabled", 0, 1}, {"enable", 0, 1}, {"disable", 1, 0}, {"yes", 1, 0},
        {"1", 1, 0},       {"", 1, 1},       {"", 0, 0},
    };
    for (const Case &c : cases) {
        policyparams[2].enable = c.before;
        const std::string path = dir.write(
            "p.xml", std::string("<DistributionPolicyConfiguration><Version>1.2</Version>"
                                 "<PolicyParameter ParameterName=\"PreferReclaimAffinity\">") +
                         c.text + "</PolicyParameter></DistributionPolicyConfiguration>");
        EXPECT_EQ(policyparaminit(path.c_str()), 0);
        EXPECT_EQ(policyparams[2].enable, c.after) << c.text;
    }
    log.clear();
    policyparams[2].enable = 1;
    checkPolicyParams();
    policyparams[2].enable = 0;
    checkPolicyParams();
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "checkPolicyParams: Reclaim optimized for standby service is enabled in the "
                  "cluster. Selective reclaim feature in all applications will be turned off.",
                  "checkPolicyParams: Reclaim optimized for application specified conditions is "
                  "enabled in the cluster. If standby service is enabled, user may not get the "
                  "best optimation for standby services."}));
    policyparams[2].enable = 0;
}

TEST_F(ForestTest, AFileWithoutTreesLogsTheParserMessages) {
    const std::string path = dir.write("ConsumerTrees.xml",
                                       "<DistributionPolicyConfiguration>\n"
                                       "<Version>1.2</Version>\n<broken>");
    log.clear();
    EXPECT_EQ(xmlpolicyinit(path.c_str()), -1);
    std::vector<std::string> lines;
    for (const SentSyslog &s : log.sent())
        if (s.priority == LOG_ERR && s.text.rfind("xmlpolicyinit: ", 0) == 0)
            lines.push_back(s.text);
    ASSERT_GE(lines.size(), 5u);
    const std::string rule = "xmlpolicyinit: " + std::string(70, '=');
    EXPECT_EQ(lines.front(),
              "xmlpolicyinit: The following output is the parsing error log for " + path);
    EXPECT_EQ(lines[1], rule);
    EXPECT_EQ(lines[lines.size() - 2], rule);
    EXPECT_EQ(lines.back(), "xmlpolicyinit: xml_treemake() failed");
    EXPECT_GT(lines.size(), 4u);  // at least one parser message between the rules
    EXPECT_EQ(forest.pcb, nullptr);
}

TEST_F(ForestTest, LendingAndBorrowingResolve) {
    ASSERT_EQ(start("relations.xml", "groups12.xml"), 0);
    ConsumerNode *b = node("T", "/T/a/b"), *c = node("T", "/T/a/c"), *d = node("T", "d"),
                 *e = node("T", "e"), *f = node("T", "f"), *g = node("T", "g");
    weight *bw = nodeweight(b);

    // /a/c and /T/a/c name one borrower: one record named by its full path.
    ASSERT_EQ(bw->lendTo->num, 1);
    auto *rec = static_cast<basket *>(peekLink(bw->lendTo));
    EXPECT_STREQ(rec->name, "/T/a/c");
    EXPECT_EQ(rec->node, c);
    EXPECT_EQ(hashlookup(bw->lentTab, "/T/a/c"), rec);
    auto *policy = static_cast<weight *>(peekLink(b->policies));
    ASSERT_EQ(policy->lendTo->num, 1);
    EXPECT_EQ(static_cast<basket *>(peekLink(policy->lendTo))->lend, 3);
    EXPECT_EQ(peekLink(nodeweight(c)->borrowFrom), b);
    EXPECT_EQ(nodeweight(c)->borrowFrom->num, 1);

    // One-sided borrowing: completed with a record that lends nothing.
    EXPECT_TRUE(log.logged(
        "borrowerslendersCheck(): You have configured consumer /T/d to borrow resources from /T/e. "
        "If you have not done so already, you must also enable consumer /T/e to lend to /T/d to "
        "complete the relationship."));
    auto *toD = static_cast<basket *>(hashlookup(nodeweight(e)->lentTab, "/T/d"));
    ASSERT_NE(toD, nullptr);
    EXPECT_EQ(toD->lend, 0);
    EXPECT_EQ(toD->node, d);
    // Lending to an inner consumer: gone from the queue and the table.
    EXPECT_TRUE(
        log.logged("borrowerslendersCheck(): Consumer /T/e unable to lend slots to "
                   "consumer /T/f. Consumer /T/f must be a leaf consumer for lending to "
                   "occur. Check your resource plan."));
    EXPECT_EQ(hashlookup(nodeweight(e)->lentTab, "/T/f"), nullptr);
    EXPECT_EQ(nodeweight(e)->lendTo->num, 1);
    EXPECT_EQ(nodeweight(e)->lentTab->nentries, 1);
    // Borrowing from an inner consumer: dropped on both sides.
    EXPECT_TRUE(
        log.logged("borrowerslendersCheck(): Consumer /T/f/g unable to borrow slots from "
                   "consumer /T/f. Consumer /T/f must be a leaf consumer for borrowing to "
                   "occur. Check your resource plan."));
    EXPECT_EQ(nodeweight(g)->borrowFrom->num, 0);
    EXPECT_EQ(hashlookup(nodeweight(f)->lentTab, "/T/f/g"), nullptr);
    EXPECT_EQ(nodeweight(f)->lendTo->num, 0);
    // Names that name no one.
    EXPECT_TRUE(
        log.logged("borrowerslenders3(): consumer d /T/d cannot borrow from non existent "
                   "consumer /zz"));
    EXPECT_TRUE(log.logged(
        "doeslend(): /T/d attempted to lend to a non-existent consumer <e>; request ignored."));
    EXPECT_EQ(nodeweight(d)->lendTo->num, 0);
    EXPECT_EQ(static_cast<weight *>(peekLink(d->policies))->lendTo->num, 0);
    EXPECT_EQ(nodeweight(d)->borrowFrom->num, 1);

    // Unlinking drops a leaf's relations on both sides.
    unlinkLendBorrow(node("T", "a"));
    EXPECT_EQ(bw->lendTo->num, 0);
    EXPECT_EQ(bw->lentTab->nentries, 0);
    EXPECT_EQ(nodeweight(c)->borrowFrom->num, 0);
    EXPECT_EQ(policy->lendTo->num, 0);
    unlinkLendBorrow(d);
    EXPECT_EQ(hashlookup(nodeweight(e)->lentTab, "/T/d"), nullptr);
    EXPECT_EQ(nodeweight(e)->lendTo->num, 0);
    EXPECT_EQ(isleafnode(d), 1);
    EXPECT_EQ(isleafnode(f), 0);
}

TEST_F(ForestTest, OldFilesAreBackedUpWholeAndRewritten) {
    ASSERT_EQ(start("trees10.xml", "groups10.xml"), 0);
    EXPECT_EQ(readFile(dir.file("ConsumerTrees.xml.bak")), fixture("trees10.xml"));
    EXPECT_EQ(readFile(dir.file("ResourceGroups.xml.bak")), fixture("groups10.xml"));
    const std::string groups = readFile(dir.file("ResourceGroups.xml"));
    EXPECT_NE(groups.find("<Version>1.2</Version>"), std::string::npos);
    EXPECT_NE(groups.find("<ConsumerTreeName>Cluster</ConsumerTreeName>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ConsumerTrees.xml.bak.tmp")));
}

TEST_F(ForestTest, CurrentFilesAreLeftAlone) {
    ASSERT_EQ(start("trees12.xml", "groups12.xml"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ConsumerTrees.xml.bak")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ResourceGroups.xml.bak")));
    EXPECT_EQ(readFile(dir.file("ResourceGroups.xml")), fixture("groups12.xml"));
}

TEST_F(ForestTest, FailedCopiesAndWritesKeepTheOldFiles) {
    // Something that cannot be replaced stands where each temporary file goes.
    std::filesystem::create_directories(dir.file("ConsumerTrees.xml.bak.tmp/x"));
    std::filesystem::create_directories(dir.file("ResourceGroups.xml.tmp/x"));
    ASSERT_EQ(start("trees10.xml", "groups10.xml"), 0);
    EXPECT_TRUE(log.logged("refreshconfigfiles: failed to rename ConsumerTrees.xml file " +
                           dir.file("ConsumerTrees.xml") + " to " +
                           dir.file("ConsumerTrees.xml.bak") + ", "));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ConsumerTrees.xml.bak")));
    // Without its backup the file is still upgraded: it is written anew whole.
    EXPECT_NE(readFile(dir.file("ConsumerTrees.xml")).find("<Version>1.2</Version>"),
              std::string::npos);
    // The copy worked, the writer did not: the old file is still whole.
    EXPECT_EQ(readFile(dir.file("ResourceGroups.xml.bak")), fixture("groups10.xml"));
    EXPECT_EQ(readFile(dir.file("ResourceGroups.xml")), fixture("groups10.xml"));
    // A missing file is not worth a message.
    log.clear();
    std::filesystem::remove(dir.file("ConsumerTrees.xml"));
    upgradeConfigFiles(dir.path().c_str());
    EXPECT_FALSE(log.logged("failed to rename ConsumerTrees.xml"));
}

}  // namespace
