// Resource plans replaced from an XML text, the time windows of a tree, the
// policy parameters, and resource groups added, replaced and deleted: every
// refusal leaves the trees and the groups as they were, accepted changes
// reach the files, and the allocation policy follows recovered allocations.
#include "zorkd/sched/plan_change.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "shared/tree2/consumertrees_xml.h"
#include "tests/shared/log_capture.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/consumer.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/group_change.h"
#include "zorkd/sched/plans.h"

namespace {

// Fixture files are only read from here: SetUp copies trees.xml and groups.xml into the scratch
// directory, so tests that write the tree or group file never touch the source tree.
const std::string kFixtures = ZOR_SOURCE_DIR "/tests/zorkd/sched/fixtures/plans/";

// Installed as a reader hook in SetUp; it returns the same 5 that SetUp puts in
// maxPreferenceLevel.
int maxLevel() {
    return 5;
}

// A plan text for consumer `a` of tree T1 with its children b and x.
std::string planText(const std::string &aPlans, const std::string &children = "",
                     const std::string &params = "", const std::string &tree = "T1") {
    // An empty `children` gives a's usual two children b and x. Any other text replaces both,
    // which is how the refusal rows drop x or add y.
    const std::string kids = children.empty()
                                 ? "<Consumer ConsumerName=\"b\"/><Consumer ConsumerName=\"x\"/>"
                                 : children;
    // Any `params` text goes inside the DistributionTree ahead of consumer a. For example,
    // planText("P") yields `...<DistributionTree DistributionTreeName="T1"><Consumer
    // ConsumerName="a">P<Consumer ConsumerName="b"/><Consumer ConsumerName="x"/></Consumer>...`.
    return "<DistributionPolicyConfiguration><Version>1.2</Version>"
           "<DistributionTree DistributionTreeName=\"" +
           tree + "\">" + params + "<Consumer ConsumerName=\"a\">" + aPlans + kids +
           "</Consumer></DistributionTree></DistributionPolicyConfiguration>";
}

// One time window with its start and end times, an ownership value and a share count, in the
// element form the plan reader takes.
std::string window(const char *from, const char *to, int own, int shares) {
    return std::string("<DistributionPolicies startTime=\"") + from + "\" endTime=\"" + to +
           "\"><OwnershipPolicy><Ownership>" + std::to_string(own) +
           "</Ownership></OwnershipPolicy><SharingPolicy><Shares>" + std::to_string(shares) +
           "</Shares></SharingPolicy></DistributionPolicies>";
}

// A day window with shares 5 and a night window with shares 9, both with ownership 4.
// policyTreeWindows reports T1's fixture windows as " 08-17 17-08", and with these bounds the
// tests that send this text without the skip flag are accepted.
const std::string kTwoWindows = window("08:00", "17:00", 4, 5) + window("17:00", "08:00", 4, 9);

class PlanChangeTest : public ::testing::Test {
  protected:
    // Each test starts from fresh global state: the record, the reader hooks, the consumer hooks,
    // and a forest and group set loaded from new copies of the fixture files.
    void SetUp() override {
        record = ZorkdRecord{};
        // Both directories point into the scratch directory. `dir` is declared before `record`, so
        // the path string outlives the record.
        record.confDir = const_cast<char *>(dir.path().c_str());
        record.workDir = const_cast<char *>(dir.path().c_str());
        record.rgPreference = 1;
        record.maxPreferenceLevel = 5;
        zkd = &record;
        // Kept static so the pointer handed to xml_setreaderhooks stays valid after SetUp returns.
        static const treeReaderHooks hooks{maxLevel, nullptr};
        xml_setreaderhooks(&hooks);
        consumerHooks = ConsumerHooks{};
        // Saves every parameter's enable flag, up to the entry with a null name. TearDown puts
        // them back, because tests such as PolicyParameters change this global table.
        for (policyparam_t *p = policyparams; p->name; p++) saved.push_back(p->enable);
        const std::string trees = dir.write("ConsumerTrees.xml", readFile(kFixtures + "trees.xml"));
        dir.write("ResourceGroups.xml", readFile(kFixtures + "groups.xml"));
        // The trees file feeds three loaders in turn, then the groups file, then syncpolicyforest
        // and mkXmlPolicyDoc. Each status that is asserted must be 0, or the test stops here.
        ASSERT_EQ(xmlpolicyinit(trees.c_str()), 0);
        policyparaminit(trees.c_str());
        ASSERT_EQ(hierarchyinit(trees.c_str()), 0);
        ASSERT_EQ(xmlresgroupinit(groupsPath().c_str()), 0);
        syncpolicyforest();
        ASSERT_EQ(mkXmlPolicyDoc(), 0);
    }
    void TearDown() override {
        // Restores the flags in the order they were saved, then frees the documents, forest and
        // groups and clears the hooks and zkd, so the next SetUp starts from empty globals.
        int i = 0;
        for (policyparam_t *p = policyparams; p->name; p++) p->enable = saved[i++];
        freeConsumerDocs();
        freepolicyforest();
        freeResGroups();
        xml_setreaderhooks(nullptr);
        zkd = nullptr;
    }
    std::string groupsPath() const { return dir.file("ResourceGroups.xml"); }
    std::string treesPath() const { return dir.file("ConsumerTrees.xml"); }
    // The writer's current text of all policy trees, used as a before/after snapshot. It uses
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void.
    static std::string plans() {
        std::string text;
        EXPECT_EQ(getPolicyTrees(&text), 0);
        return text;
    }
    // Walks the forest's singly linked list and matches by name. It returns null when no tree has
    // that name, which the group deletion test relies on once T2 is gone.
    static ConsumerTree *tree(const char *name) {
        for (ConsumerTree *t = forest.pcb; t; t = t->next)
            if (strcmp(t->name, name) == 0) return t;
        return nullptr;
    }
    // Whatever peekLink gives from the node's policies list, or null when the path finds no node.
    static weight *firstPlan(const char *treeName, const char *path) {
        ConsumerNode *n = nodelookup(tree(treeName), path);
        return n ? static_cast<weight *>(peekLink(n->policies)) : nullptr;
    }

    ScratchDir dir;
    ZorkdRecord record;
    std::vector<int> saved;
};

TEST_F(PlanChangeTest, RefusalsChangeNothing) {
    // Marks T2 as in use by giving /a/b a nonzero use. The "exclusive while busy" row depends on
    // this.
    tree("T2")->distributePolicy = 0;
    nodeweight(nodelookup(tree("T2"), "/a/b"))->totalBasket.use = 1;  // T2 is busy
    const std::string exclusive =
        "<PolicyParameter ParameterName=\"DistributeBy\">Exclusive</PolicyParameter>";
    // `skip` is passed as setResourcePlan's third argument. The rows with skip 0 are exactly the
    // ones expected to fail with 60 or 61, on windows or ownership.
    struct Refusal {
        const char *what;
        const char *path;
        std::string text;
        int skip;
        int status;
    } refusals[] = {
        {"path without slash", "a", planText(kTwoWindows), 1, 1},
        {"no such consumer", "/zz", planText(kTwoWindows), 1, 30},
        {"not well-formed", "/a", "<DistributionPolicyConfiguration>", 1, 46},
        {"wrong root", "/a", "<ConsumerTreeConfiguration><Version/></ConsumerTreeConfiguration>", 1,
         47},
        {"no version", "/a", "<DistributionPolicyConfiguration/>", 1, 47},
        {"no tree name", "/a",
         "<DistributionPolicyConfiguration><Version/><DistributionTree/>"
         "</DistributionPolicyConfiguration>",
         1, 47},
        {"no such tree", "/a", planText(kTwoWindows, "", "", "T9"), 1, 77},
        {"other consumer", "/c", planText(kTwoWindows), 1, 1},
        {"a child missing", "/a", planText(kTwoWindows, "<Consumer ConsumerName=\"b\"/>"), 1, 59},
        {"a child extra", "/a",
         planText(kTwoWindows,
                  "<Consumer ConsumerName=\"b\"/><Consumer ConsumerName=\"x\"/>"
                  "<Consumer ConsumerName=\"y\"/>"),
         1, 59},
        {"one window fewer", "/a", planText(window("08:00", "17:00", 4, 5)), 0, 60},
        {"another window", "/a",
         planText(window("08:00", "16:00", 4, 5) + window("17:00", "08:00", 4, 9)), 0, 60},
        {"ownership raised", "/a",
         planText(window("08:00", "17:00", 5, 5) + window("17:00", "08:00", 4, 9)), 0, 61},
        // An idle tree named before a busy one: neither changes.
        {"exclusive while busy", "/a",
         "<DistributionPolicyConfiguration><Version>1.2</Version>"
         "<DistributionTree DistributionTreeName=\"T1\">" +
             exclusive + "</DistributionTree><DistributionTree DistributionTreeName=\"T2\">" +
             exclusive + "</DistributionTree></DistributionPolicyConfiguration>",
         1, 115},
    };
    // Snapshots taken once. Every refusal is compared against them, so a refusal that changed
    // anything would also break the rows after it.
    const std::string before = plans();
    const int t1 = tree("T1")->distributePolicy;
    // For each row, the status must match, the policy text must be byte-identical, and T1's
    // allocation policy must be unchanged. In the last row T1 is idle and named first, yet it
    // keeps its policy because T2 is busy.
    for (const Refusal &r : refusals) {
        EXPECT_EQ(setResourcePlan(r.path, r.text.c_str(), r.skip, nullptr), r.status) << r.what;
        EXPECT_EQ(plans(), before) << r.what;
        EXPECT_EQ(tree("T1")->distributePolicy, t1) << r.what;
    }
    // With path /c, a document for consumer a is refused with 1 even though it names T2.
    EXPECT_EQ(setResourcePlan("/c", planText(kTwoWindows, "", "", "T2").c_str(), 1, nullptr), 1);
    const std::string cInT2 =
        "<DistributionPolicyConfiguration><Version>1.2</Version>"
        "<DistributionTree DistributionTreeName=\"T2\"><Consumer ConsumerName=\"c\"/>"
        "</DistributionTree></DistributionPolicyConfiguration>";
    // A document that does name c in T2 gets 76 instead. A null path gets 1.
    EXPECT_EQ(setResourcePlan("/c", cInT2.c_str(), 1, nullptr), 76);
    EXPECT_EQ(setResourcePlan(nullptr, cInT2.c_str(), 1, nullptr), 1);
}

TEST_F(PlanChangeTest, APlanReplacesTheValuesAtTheNextSwitch) {
    ConsumerNode *a = nodelookup(tree("T1"), "/a");
    // Switching once gives a a live window, so the test can check below that replacing the plan
    // clears it.
    timeaftertime(a, a->tree);
    ASSERT_NE(nodeweight(a)->when, nullptr);
    std::string detail;
    // Accepted with the skip flag. `detail` collects a description of the change.
    ASSERT_EQ(setResourcePlan("/a", planText(kTwoWindows).c_str(), 1, &detail), 0);
    EXPECT_EQ(nodeweight(a)->when, nullptr) << "the live window is cleared";
    // The head record takes the first window's shares, 5, and the two windows become two records.
    EXPECT_EQ(firstPlan("T1", "/a")->shareBasket.share, 5);
    EXPECT_EQ(a->policies->num, 2);
    // rfind with position 0 is the starts-with test: the detail must open with the old XML.
    EXPECT_EQ(
        detail.rfind("DETAIL: xml file change from [<?xml version=\"1.0\"?><DistributionTree", 0),
        0u)
        << detail;
    EXPECT_NE(detail.find("] to [<DistributionPolicyConfiguration><Version>"), std::string::npos);
    EXPECT_NE(plans().find(">9</Shares>"), std::string::npos);
    // The clock is not fixed in this test, so the active window, and with it the share of 5 or 9,
    // depends on the wall-clock hour.
    timeaftertime(a, a->tree);
    const int share = nodeweight(a)->shareBasket.share;
    EXPECT_TRUE(share == 5 || share == 9) << share;
    // The children lost their plans: the text gave them none.
    EXPECT_EQ(nodelookup(tree("T1"), "/a/b")->policies->num, 0);
}

// Monday 7 December 2026, hh:00 UTC.
time_t at(int hour) {
    // tm_year counts from 1900 and tm_mon from zero. timegm reads the fields as UTC, so the result
    // does not depend on TZ.
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 7;
    tm.tm_hour = hour;
    return timegm(&tm);
}

// treewalk callback. It skips null nodes and passes on timeaftertime's result.
int switchAll(ConsumerNode *n, ConsumerTree *t, void *) {
    return n ? timeaftertime(n, t) : 0;
}

TEST_F(PlanChangeTest, ANewPlanIsInForceFromTheNextPassAndFollowsTheClock) {
    // Sets the process's local zone to UTC, the same zone at() builds its instants in.
    setenv("TZ", "UTC", 1);
    tzset();
    ConsumerTree *t1 = tree("T1");
    ConsumerNode *a = nodelookup(t1, "/a");
    // 10:00 lies in the 08-17 window, where the fixture's share is 3.
    zor_clock_set(at(10));
    treewalk(t1, switchAll, nullptr);
    EXPECT_EQ(nodeweight(a)->shareBasket.share, 3);
    std::string windows;
    ASSERT_EQ(policyTreeWindows("T1", &windows), 0);
    EXPECT_EQ(windows, " 08-17 17-08");
    // Accepted without the skip flag, since the windows are unchanged. The new shares only take
    // effect at the next switch.
    ASSERT_EQ(setResourcePlan("/a", planText(kTwoWindows).c_str(), 0, nullptr), 0);
    EXPECT_EQ(nodeweight(a)->shareBasket.share, 3) << "not before the next pass";
    treewalk(t1, switchAll, nullptr);
    EXPECT_EQ(nodeweight(a)->shareBasket.share, 5);
    EXPECT_NE(plans().find(">5</Shares>"), std::string::npos);
    // 18:00 falls in the 17-08 window, which the new plan gives shares 9.
    zor_clock_set(at(18));
    treewalk(t1, switchAll, nullptr);
    EXPECT_EQ(nodeweight(a)->shareBasket.share, 9);
    // Returns control of the clock so later tests see the real time.
    zor_clock_release();
}

TEST_F(PlanChangeTest, AConsumerAdministratorMayLowerButNotRaiseOwnership) {
    // Both windows ask for less ownership than the fixture's 4. The change is accepted, but every
    // record still has ownership 4, while the shares take the new 5 and 9.
    const std::string lower =
        planText(window("08:00", "17:00", 1, 5) + window("17:00", "08:00", 2, 9));
    ASSERT_EQ(setResourcePlan("/a", lower.c_str(), 0, nullptr), 0);
    link_t *cursor;
    initLinkWalk(nodelookup(tree("T1"), "/a")->policies, &cursor);
    while (auto *p = static_cast<weight *>(walkLink(&cursor))) {
        EXPECT_EQ(p->ownBasket.own, 4) << "ownership stays";
        EXPECT_TRUE(p->shareBasket.share == 5 || p->shareBasket.share == 9);
    }
}

TEST_F(PlanChangeTest, TheResourcePlanSentBackUnchangedIsAccepted) {
    // The writer's text: day forms where windows have days, counters and all.
    // T3 has no /a: it is left out.
    const std::string whole = plans();
    // T3's tree text is cut out: T3 has no /a, and the rest is sent back exactly as the writer
    // produced it.
    const size_t t3 = whole.find("<DistributionTree DistributionTreeName=\"T3\"");
    const size_t end = whole.find("</DistributionTree>", t3) + strlen("</DistributionTree>");
    ASSERT_NE(t3, std::string::npos);
    const std::string text = whole.substr(0, t3) + whole.substr(end);
    ASSERT_EQ(setResourcePlan("/a", text.c_str(), 0, nullptr), 0) << text;
    // Sending the writer's own text back must reproduce the same writer output.
    EXPECT_EQ(plans(), whole);
}

TEST_F(PlanChangeTest, WeeklyWindowsAreMatchedInTheWritersForm) {
    ConsumerNode *a = nodelookup(tree("T1"), "/a");
    link_t *cursor;
    initLinkWalk(a->policies, &cursor);
    int day = 1;
    while (auto *p = static_cast<weight *>(walkLink(&cursor))) {
        // Gives the records days 1, 2 and so on, each starting and ending on the same day.
        p->when->fromDay = day;
        p->when->toDay = day++;  // the same day: still the day form
    }
    const std::string weekly =
        "<DistributionPolicies startDay=\"1\" endDay=\"1\" startTime=\"08:00\" "
        "endTime=\"17:00\"><SharingPolicy><Shares>2</Shares></SharingPolicy>"
        "</DistributionPolicies><DistributionPolicies startDay=\"2\" endDay=\"2\" "
        "startTime=\"17:00\" endTime=\"08:00\"><SharingPolicy><Shares>2</Shares>"
        "</SharingPolicy></DistributionPolicies>";
    // Windows without days no longer match (60), while the same bounds with matching
    // startDay/endDay are accepted.
    EXPECT_EQ(setResourcePlan("/a", planText(kTwoWindows).c_str(), 0, nullptr), 60);
    EXPECT_EQ(setResourcePlan("/a", planText(weekly).c_str(), 0, nullptr), 0);
}

TEST_F(PlanChangeTest, AWindowlessRecordAmongWindowsIsRefused) {
    ConsumerNode *a = nodelookup(tree("T1"), "/a");
    auto *p = static_cast<weight *>(peekLink(a->policies));
    // Leaves the head record with no window while the others keep theirs; the two-window text is
    // then refused with 60.
    free(p->when);
    p->when = nullptr;
    EXPECT_EQ(setResourcePlan("/a", planText(kTwoWindows).c_str(), 0, nullptr), 60);
}

TEST_F(PlanChangeTest, WindowsOfATree) {
    std::string text;
    // Each window is written with a leading space. A tree without windows gives the empty string,
    // and an unknown tree gives 77.
    EXPECT_EQ(policyTreeWindows("T1", &text), 0);
    EXPECT_EQ(text, " 08-17 17-08");
    EXPECT_EQ(policyTreeWindows("T2", &text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(policyTreeWindows("T9", &text), 77);
}

TEST_F(PlanChangeTest, PolicyParameters) {
    // The unknown name "Nope" and the empty value for ReclaimBeforeBorrow are passed along with
    // one real change.
    char *names[] = {const_cast<char *>("ShareReclaim"), const_cast<char *>("Nope"),
                     const_cast<char *>("ReclaimBeforeBorrow")};
    char *values[] = {const_cast<char *>("Disable"), const_cast<char *>("enable"),
                      const_cast<char *>("")};
    // Starting from 1 makes the "Disable" value observable. TearDown restores both flags.
    policyparams[0].enable = 1;
    const int rbb = policyparams[1].enable;
    setPolicyParams(3, names, values);
    EXPECT_EQ(policyparams[0].enable, 0);
    EXPECT_EQ(policyparams[1].enable, rbb) << "an empty value changes nothing";
    // The parameter change must also reach the trees file on disk.
    ASSERT_EQ(updConsumerConfFile(treesPath().c_str()), 0);
    EXPECT_NE(readFile(treesPath()).find("ShareReclaim"), std::string::npos);
}

zor_hostgroupconf_t groupConf(const char *name, int flags = 0, const char *resreq = nullptr,
                              const char *formula = nullptr) {
    // Zero-initialised, so members, count and description stay empty unless the caller sets them.
    zor_hostgroupconf_t c{};
    c.name = const_cast<char *>(name);
    c.flags = flags;
    c.resreq = const_cast<char *>(resreq);
    c.slotFormula = const_cast<char *>(formula);
    return c;
}

TEST_F(PlanChangeTest, GroupRefusalsLeaveNoTrace) {
    nodeweight(nodelookup(tree("T1"), "/a/b"))->totalBasket.use = 1;
    ConsumerNode *b = nodelookup(tree("T1"), "/a/b");
    // A served allocation of G1 keeps its consumer busy.
    Allocation alloc{};
    alloc.group = findHostGroup("G1");
    // A stack allocation queued on b's brother makes G1 in use. It must be unlinked at the end,
    // before `alloc` goes out of scope.
    enqueueLink(nodeweight(b->brother)->ralloc, &alloc);
    const std::string groups = readFile(groupsPath());
    const std::string trees = readFile(treesPath());
    // An empty name, a name with a slash and a name with a control byte are each refused with 1.
    zor_hostgroupconf_t bad[] = {groupConf(""), groupConf("x/y"), groupConf("x\001")};
    for (zor_hostgroupconf_t &c : bad) EXPECT_EQ(addHostGroup(&c, groupsPath().c_str()), 1);
    zor_hostgroupconf_t exists = groupConf("G2");
    EXPECT_EQ(addHostGroup(&exists, groupsPath().c_str()), 79);
    zor_hostgroupconf_t missing = groupConf("G9");
    EXPECT_EQ(setHostGroup(&missing, groupsPath().c_str()), 78);
    EXPECT_EQ(delHostGroup("G9", groupsPath().c_str(), treesPath().c_str(), dir.path().c_str()),
              78);
    zor_hostgroupconf_t g1 = groupConf("G1");
    // A group that is in use can be neither replaced nor deleted (80).
    EXPECT_EQ(setHostGroup(&g1, groupsPath().c_str()), 80);
    EXPECT_EQ(delHostGroup("G1", groupsPath().c_str(), treesPath().c_str(), dir.path().c_str()),
              80);
    // A bad resreq (38) and a bad slot formula (105) are both refused before group N exists.
    zor_hostgroupconf_t resreq = groupConf("N", ZOR_HOSTGROUP_RESREQ, "select[");
    EXPECT_EQ(addHostGroup(&resreq, groupsPath().c_str()), 38);
    zor_hostgroupconf_t formula = groupConf("N", ZOR_HOSTGROUP_FORMULA, nullptr, "(");
    EXPECT_EQ(addHostGroup(&formula, groupsPath().c_str()), 105);
    EXPECT_EQ(findHostGroup("N"), nullptr);
    EXPECT_NE(findHostGroup("G1"), nullptr);
    // Every refusal above leaves both files byte-identical.
    EXPECT_EQ(readFile(groupsPath()), groups);
    EXPECT_EQ(readFile(treesPath()), trees);
    removeLink(nodeweight(b->brother)->ralloc, &alloc);
}

TEST_F(PlanChangeTest, GroupsAddedReplacedAndDeleted) {
    zor_host_t hosts[] = {{const_cast<char *>("h1"), 3}};
    zor_hostgroupconf_t add = groupConf("G4");
    add.count = 1;
    add.members = hosts;
    ASSERT_EQ(addHostGroup(&add, groupsPath().c_str()), 0);
    std::string text = readFile(groupsPath());
    // The member's name and slot count appear in the written group file.
    EXPECT_NE(text.find("ResourceID=\"h1\" availableSlots=\"3\""), std::string::npos) << text;

    // A group added binds the tree that waits for it.
    zor_hostgroupconf_t waited = groupConf("G5");
    ASSERT_EQ(addHostGroup(&waited, groupsPath().c_str()), 0);
    // Adding G5 binds it to T3, the tree of the fixture that waits for that group.
    EXPECT_EQ(findHostGroup("G5")->policy, tree("T3"));

    ConsumerTree *t1 = findHostGroup("G1")->policy;
    ASSERT_NE(t1, nullptr);
    zor_hostgroupconf_t set = groupConf("G1");
    set.description = const_cast<char *>("replaced");
    ASSERT_EQ(setHostGroup(&set, groupsPath().c_str()), 0);
    HostGroup *g1 = findHostGroup("G1");
    // Replacing G1 keeps its tree binding and keeps it in the tree's group list.
    EXPECT_EQ(g1->policy, t1) << "the tree stays";
    EXPECT_NE(findLink(t1->groups, g1), nullptr);
    text = readFile(groupsPath());
    EXPECT_GT(text.find("ResourceGroupName=\"G1\""), text.find("ResourceGroupName=\"G4\""))
        << "a replaced group moves to the end";

    // A status file for G2 under the work directory. Deleting G2 must remove it along with tree T2
    // and both files' entries.
    dir.write("zorkd/consumer/G2.status", "x");
    ASSERT_EQ(delHostGroup("G2", groupsPath().c_str(), treesPath().c_str(), dir.path().c_str()), 0);
    EXPECT_EQ(findHostGroup("G2"), nullptr);
    EXPECT_EQ(tree("T2"), nullptr);
    EXPECT_EQ(readFile(groupsPath()).find("\"G2\""), std::string::npos);
    EXPECT_EQ(readFile(treesPath()).find("\"T2\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("zorkd/consumer/G2.status")));
}

TEST_F(PlanChangeTest, TheDefaultGroupIsNeverAFreedOne) {
    HostGroup *def = findHostGroup("");
    ASSERT_NE(def, nullptr);
    // The name is copied before the deletion so the later comparison does not read through `def`.
    const std::string name = def->name;
    zor_hostgroupconf_t set = groupConf(name.c_str());
    ASSERT_EQ(setHostGroup(&set, groupsPath().c_str()), 0);
    // After a replace, looking up "" still finds the group under its own name.
    EXPECT_EQ(findHostGroup(""), findHostGroup(name.c_str()));
    ASSERT_EQ(
        delHostGroup(name.c_str(), groupsPath().c_str(), treesPath().c_str(), dir.path().c_str()),
        0);
    HostGroup *now = findHostGroup("");
    ASSERT_NE(now, nullptr);
    // Once that group is deleted, "" resolves to a different group.
    EXPECT_NE(std::string(now->name), name);
}

TEST_F(PlanChangeTest, AllocationPolicyRollsBackToTheRecoveredAllocations) {
    SyslogCapture log;
    zor_openlog_syslog("plantest", "LOG_DEBUG");
    ConsumerTree *t = tree("T1");
    // configured is the tree's policy before the call, flags go to checkAndRollbackPolicyParam,
    // after is the expected policy, and line is the expected log suffix (null when none).
    struct Row {
        int configured;
        int flags;
        int after;
        const char *line;
    } rows[] = {
        {1, 0x4, 2, "to 'exclusive' policy since it has changed to 'balanced'"},
        {2, 0, 0, "to 'stacked' policy since it has changed to 'exclusive'"},
        {0, 0, 0, nullptr},
        {2, 0x4, 2, nullptr},
    };
    for (const Row &r : rows) {
        t->distributePolicy = r.configured;
        // The configured policy is written to the file first, so `before` reflects it.
        refreshXmlPolicyTree(t);
        ASSERT_EQ(updConsumerConfFile(treesPath().c_str()), 0);
        const std::string before = readFile(treesPath());
        // Only this row's log lines are checked.
        log.clear();
        checkAndRollbackPolicyParam(t, "G1", r.flags, treesPath().c_str());
        EXPECT_EQ(t->distributePolicy, r.after);
        // A logged roll back must also rewrite the trees file. Otherwise the file stays unchanged.
        if (r.line) {
            EXPECT_TRUE(log.logged(std::string("Roll back the allocation policy of <G1> "
                                               "resource group ") +
                                   r.line));
            EXPECT_NE(readFile(treesPath()), before);
        } else {
            EXPECT_EQ(readFile(treesPath()), before);
        }
    }
    zor_closelog();
}

}  // namespace
