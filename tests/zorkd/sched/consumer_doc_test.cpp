// The consumer documents: ConsumerTrees.xml written from the live trees reads
// back to the same trees (a second write is byte-identical), the hierarchy
// query filtered per user without changing the document, the resource plan
// with its counters, and failed writes that leave the old file alone.
#include "zorkd/sched/consumer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "zorkd/frame/records.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/forest.h"

namespace {

const std::string kFixtures = ZOR_SOURCE_DIR "/tests/zorkd/sched/fixtures/consumer/";

hashtab_t *admins = nullptr;

int maxLevel() {
    return 5;
}

class ConsumerDocTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record = ZorkdRecord{};
        record.confDir = const_cast<char *>(dir.path().c_str());
        record.rgPreference = 1;
        record.maxPreferenceLevel = 5;
        zkd = &record;
        static const treeReaderHooks hooks{maxLevel, nullptr};
        xml_setreaderhooks(&hooks);
        consumerHooks = ConsumerHooks{};
        consumerHooks.clusterAdmins = [] { return admins; };
    }
    void TearDown() override {
        unload();
        xml_setreaderhooks(nullptr);
        consumerHooks = ConsumerHooks{};
        zkd = nullptr;
    }
    void unload() {
        freepolicyforest();
        freeResGroups();
        if (admins) hashfree(admins, nullptr);
        admins = nullptr;
    }
    // Runs the start-up chain on a ConsumerTrees.xml with the fixture groups.
    void load(const std::string &path) {
        dir.write("ResourceGroups.xml", readFile(kFixtures + "groups.xml"));
        ASSERT_EQ(xmlpolicyinit(path.c_str()), 0);
        policyparaminit(path.c_str());
        admins = xml_makeclusteradmins(path.c_str(), nullptr);
        ASSERT_EQ(hierarchyinit(path.c_str()), 0);
        ASSERT_EQ(xmlresgroupinit(dir.file("ResourceGroups.xml").c_str()), 0);
        syncpolicyforest();
    }
    void loadFixture() { load(dir.write("ConsumerTrees.xml", readFile(kFixtures + "full.xml"))); }

    ScratchDir dir;
    ZorkdRecord record;
};

TEST_F(ConsumerDocTest, WrittenFileReadsBackToTheSameTrees) {
    loadFixture();
    const std::string first = dir.file("first.xml");
    ASSERT_EQ(updConsumerConfFile(first.c_str()), 0);
    const std::string text = readFile(first);
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));

    for (const char *piece : {
             "<ClusterAdmin>Admin</ClusterAdmin>",
             "<PolicyParameter ParameterName=\"ReclaimBeforeBorrow\">Enable</PolicyParameter>",
             "<ExecutionUser>runner</ExecutionUser>",
             "<Rebalance>false</Rebalance>",
             "<SLABreachAlertMinimum>2</SLABreachAlertMinimum>",
             "<PreferenceLevel>2</PreferenceLevel>",
             // One day stays one day; Monday to Friday keeps its days.
             "startDay=\"3\" endDay=\"3\" startTime=\"08:00\" endTime=\"17:00\"",
             "startDay=\"1\" endDay=\"5\" startTime=\"00:00\" endTime=\"00:00\"",
             "<DistributionPolicies startTime=\"08:00\" endTime=\"17:00\">",
             "<ShareLimit Type=\"absolute\">10</ShareLimit>",
             "<Ownership Type=\"absolute\">4</Ownership>",
             "<BorrowLimit Type=\"absolute\">7</BorrowLimit>",
             "<ConsumerID>/T1/a/c</ConsumerID>",
             "<LendingLimit Type=\"absolute\">9</LendingLimit>",
             "<PolicyParameter ParameterName=\"DistributeBy\">EqualFreeSlot</PolicyParameter>",
             // The group missing at start keeps its name.
             "<ResourceGroupName>Nope</ResourceGroupName>",
         })
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // Counters stay out of the file; an always-open window is written as none.
    EXPECT_EQ(text.find("DistributionProperties"), std::string::npos);
    EXPECT_EQ(text.find("<DistributionPolicies startTime=\"00:00\""), std::string::npos);

    unload();
    load(first);
    const std::string second = dir.file("second.xml");
    ASSERT_EQ(updConsumerConfFile(second.c_str()), 0);
    EXPECT_EQ(readFile(second), text);
}

TEST_F(ConsumerDocTest, QueriesFilterPerUserAndShowCounters) {
    loadFixture();
    std::string whole, text;
    ASSERT_EQ(getHierarchyTree("Admin", 0, &whole), 0);
    EXPECT_NE(whole.find("ConsumerName=\"d\""), std::string::npos);

    struct Case {
        const char *user;
        int flags;
        std::vector<const char *> seen, hidden;
    } cases[] = {
        {"adm_a", 1, {"\"a\""}, {"\"b\"", "\"c\"", "\"d\""}},
        {"ursula", 2, {"\"a\"", "\"b\""}, {"\"c\"", "\"d\""}},
        // Listed only as a user: with flags 1 the whole branch goes.
        {"ursula", 1, {}, {"ConsumerHierarchy"}},
        {"adm_a", 0, {}, {"ConsumerHierarchy"}},
        {"nobody", 3, {}, {"ConsumerHierarchy"}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(getHierarchyTree(c.user, c.flags, &text), 0);
        for (const char *s : c.seen)
            EXPECT_NE(text.find(s), std::string::npos) << c.user << c.flags << s;
        for (const char *s : c.hidden)
            EXPECT_EQ(text.find(s), std::string::npos) << c.user << c.flags << s;
        ASSERT_EQ(getHierarchyTree("Admin", 0, &text), 0);
        EXPECT_EQ(text, whole) << "the document changed for " << c.user;
    }

    std::string plan;
    ASSERT_EQ(updConsumerConfFile(dir.file("ConsumerTrees.xml").c_str()), 0);
    ASSERT_EQ(getPolicyTrees(&plan), 0);
    EXPECT_NE(plan.find("<DistributionProperties>"), std::string::npos);
    EXPECT_NE(plan.find("<ShareReserved>0</ShareReserved>"), std::string::npos);
}

TEST_F(ConsumerDocTest, AFailedWriteLeavesTheOldFile) {
    loadFixture();
    const std::string path = dir.file("ConsumerTrees.xml");
    const std::string before = readFile(path);
    // A directory where the temporary file would go: it cannot be made.
    std::filesystem::create_directory(path + ".tmp");
    EXPECT_EQ(updConsumerConfFile(path.c_str()), 31);
    EXPECT_EQ(readFile(path), before);
    std::filesystem::remove(path + ".tmp");
    // The documents were put back whole: the next write has everything.
    ASSERT_EQ(updConsumerConfFile(path.c_str()), 0);
    const std::string after = readFile(path);
    EXPECT_NE(after.find("<DistributionTree DistributionTreeName=\"T1\">"), std::string::npos);
    std::string plan;
    ASSERT_EQ(getPolicyTrees(&plan), 0);
    EXPECT_NE(plan.find("<DistributionProperties>"), std::string::npos);
}

}  // namespace

namespace {

// Properties of a request: a name and resource group entries.
struct Props {
    std::string name;
    std::vector<std::string> groups;
    std::vector<char *> groupPtrs;
    zor_consumer_prop_t p{};
    Props(const char *n, std::vector<std::string> g) : name(n), groups(std::move(g)) {
        for (std::string &s : groups) groupPtrs.push_back(s.data());
        p.name = name.data();
        p.groupCount = static_cast<int>(groupPtrs.size());
        p.groups = groupPtrs.data();
        p.execUser = const_cast<char *>("");
        p.value2 = 1;
    }
};

using ConsumerChangeTest = ConsumerDocTest;

ConsumerTree *treeNamed(const char *name) {
    return static_cast<ConsumerTree *>(hashlookup(forest.ptab, name));
}

TEST_F(ConsumerChangeTest, AddsFollowTheTreesOfTheirGroups) {
    loadFixture();
    // A group without a tree gets one, kept though the request fails (its
    // tree has no /a); the level is clamped like the reader's.
    Props x("x", {"G1", "G2,99"});
    EXPECT_EQ(newConsumer("/a", &x.p), 62);
    ConsumerTree *g2 = treeNamed("G2");
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(nodelookup(forest.ctree, "/a/x"), nullptr);
    EXPECT_EQ(nodelookup(treeNamed("T1"), "/a/x"), nullptr);
    Props y("y", {"G2,99"});
    ASSERT_EQ(newConsumer("x", &y.p), 62) << "only a one-character path is the root";
    ASSERT_EQ(newConsumer("", &y.p), 0);
    ConsumerNode *ny = nodelookup(g2, "/y");
    ASSERT_NE(ny, nullptr);
    EXPECT_EQ(ny->preferenceLevel, 5);
    EXPECT_NE(getforestleaf("y"), nullptr);
    Props x1("x", {"G1"});
    ASSERT_EQ(newConsumer("/a", &x1.p), 0);
    // Under a consumer with three policy records the new one copies their windows.
    ConsumerNode *nx = nodelookup(treeNamed("T1"), "/a/x");
    ASSERT_NE(nx, nullptr);
    EXPECT_EQ(nx->policies->num, 3);

    struct Refused {
        const char *parent;
        const char *name;
        std::vector<std::string> groups;
        int status;
    } refused[] = {
        {"/a", "b", {}, 81},
        {"/nosuch", "q", {}, 62},
        {"/a", "q", {"G3"}, 78},
        {"/a", "q", {"LOST_AND_FOUND"}, 83},
    };
    for (const Refused &r : refused) {
        Props p(r.name, r.groups);
        EXPECT_EQ(newConsumer(r.parent, &p.p), r.status) << r.name;
    }
    // Administrators and users must be known users.
    consumerHooks.checkUser = [](const char *name) { return strcmp(name, "ghost") ? 1 : 0; };
    char ghost[] = "ghost";
    char *names[] = {ghost};
    for (bool asAdmin : {true, false}) {
        Props p("q", {});
        (asAdmin ? p.p.adminCount : p.p.userCount) = 1;
        (asAdmin ? p.p.admins : p.p.users) = names;
        EXPECT_EQ(newConsumer("/a", &p.p), 12);
        EXPECT_EQ(setConsumer("/a/b", &p.p), 12);
    }
    EXPECT_EQ(nodelookup(forest.ctree, "/a/q"), nullptr);
}

TEST_F(ConsumerChangeTest, BusyConsumersAreNotStranded) {
    loadFixture();
    ConsumerTree *t1 = treeNamed("T1");
    HostGroup *g1 = static_cast<HostGroup *>(hashlookup(resGroups.hgtab, "G1"));
    ConsumerNode *d = nodelookup(t1, "/d");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->brother, nullptr);
    Allocation alloc{};
    enqueueLink(nodeweight(d->brother)->walloc, &alloc);

    // /d is a leaf in T2 too, which this request does not name: only an
    // allocation of T1's group stops it.
    Props child("dchild", {"G1"});
    alloc.group = g1;
    EXPECT_EQ(newConsumer("/d", &child.p), 54);
    EXPECT_EQ(nodelookup(forest.ctree, "/d/dchild"), nullptr);
    alloc.group = nullptr;
    // Deleting it would strand the allocation in any group.
    EXPECT_EQ(checkForDelConsumer("/d"), 54);
    popLink(nodeweight(d->brother)->walloc);
    EXPECT_EQ(newConsumer("/d", &child.p), 0);

    // Slots in use below /a: neither delete nor moving out of T1.
    ConsumerNode *b = nodelookup(t1, "/a/b");
    nodeweight(b)->shareBasket.use = 2;
    EXPECT_EQ(delConsumer("/a"), 54);
    Props none("b", {});
    EXPECT_EQ(setConsumer("/a/b", &none.p), 54);
    ASSERT_EQ(nodelookup(t1, "/a/b"), b);
    nodeweight(b)->shareBasket.use = 0;

    // Once idle it leaves T1, and the lender forgets it.
    ASSERT_EQ(setConsumer("/a/b", &none.p), 0);
    EXPECT_EQ(nodelookup(t1, "/a/b"), nullptr);
    ConsumerNode *c = nodelookup(t1, "/a/c");
    EXPECT_EQ(nodeweight(c)->lendTo->num, 0);
    EXPECT_EQ(delConsumer("/a"), 0);
    EXPECT_EQ(nodelookup(t1, "/a"), nullptr);
    EXPECT_EQ(nodelookup(forest.ctree, "/a"), nullptr);
    EXPECT_EQ(delConsumer(""), 1) << "the root stays";
    ASSERT_EQ(updConsumerConfFile(dir.file("ConsumerTrees.xml").c_str()), 0);
    const std::string text = readFile(dir.file("ConsumerTrees.xml"));
    EXPECT_EQ(text.find("ConsumerName=\"a\""), std::string::npos);
    EXPECT_NE(text.find("ConsumerName=\"dchild\""), std::string::npos);
}

}  // namespace
