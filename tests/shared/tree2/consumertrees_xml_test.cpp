// The ConsumerTrees.xml reader: both formats from fixture files, the
// element rules and refusals as a table of small documents, parser messages,
// entities that must not expand, and trees of the sizes the scheduler meets.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <libxml/globals.h>

#include "shared/rt/zor_error.h"
#include "shared/tree2/consumertrees_xml.h"
#include "shared/tree2/xml_util.h"
#include "tests/shared/log_capture.h"

namespace {

// Directory of the fixture documents, found from the build's source root.
const std::string kFixtures = std::string(ZOR_SOURCE_DIR) + "/tests/shared/tree2/fixtures/";

// Values that the reader hooks return. SetUp resets them to 4 and 0, and ElementRules changes them
// per row.
int maxLevel = 0;
int borrowOnly = 0;
// Hook table for xml_setreaderhooks. As the ElementRules rows show, the first hook sets the
// highest allowed preference level and the second turns on borrow-only share handling.
const treeReaderHooks kHooks = {[] { return maxLevel; }, [] { return borrowOnly; }};

// Captures the log at debug level and installs the reader's hooks.
class ReaderTest : public ::testing::Test {
  protected:
    // Each test starts with a maximum level of 4, borrow-only off, the hooks installed and the log
    // at debug level, so the reader's debug lines reach log_.
    void SetUp() override {
        maxLevel = 4;
        borrowOnly = 0;
        xml_setreaderhooks(&kHooks);
        zor_openlog_syslog("readertest", "LOG_DEBUG");
    }
    void TearDown() override {
        zor_closelog();
        // The hooks are removed so that no later test reads these globals through them.
        xml_setreaderhooks(nullptr);
    }
    // A new log between cases, so that a line equal to the last case's is
    // not held back as a repeat.
    void freshLog() {
        zor_closelog();
        zor_openlog_syslog("readertest", "LOG_DEBUG");
        // Clears the captured lines, so logged() sees only the next case's output.
        log_.clear();
    }
    SyslogCapture log_;
};

// Collects a hash table's keys into a sorted std::set, so comparisons ignore table order. The walk
// ends at the first null and is closed with hashwalkend.
std::set<std::string> names(hashtab_t *set) {
    std::set<std::string> out;
    hashwalk_t walk;
    hashwalkinit(set, &walk);
    while (auto *name = static_cast<const char *>(hashwalk(&walk))) out.insert(name);
    hashwalkend(&walk);
    return out;
}

// Copies a queue of strings into a vector in queue order.
std::vector<std::string> textQueue(link_t *q) {
    std::vector<std::string> out;
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *text = static_cast<const char *>(walkLink(&cursor))) out.push_back(text);
    return out;
}

// Returns the policy at a zero-based index in a node's policy list, or null once the list runs
// out. The loop stops early when walkLink gives null.
weight *policyAt(ConsumerNode *n, int index) {
    link_t *cursor;
    initLinkWalk(n->policies, &cursor);
    void *p = walkLink(&cursor);
    for (int i = 0; i < index && p; i++) p = walkLink(&cursor);
    return static_cast<weight *>(p);
}

TEST_F(ReaderTest, CurrentFormatPolicyTrees) {
    // The last argument 0 makes the first argument a file path. The current-format fixture yields
    // a chain of two trees linked by next.
    ConsumerTree *chain = xml_makepolicytrees((kFixtures + "current.xml").c_str(), nullptr, 0);
    ASSERT_NE(nullptr, chain);
    ConsumerTree *compute = chain, *desktops = chain->next;
    ASSERT_NE(nullptr, desktops);
    EXPECT_EQ(nullptr, desktops->next);
    EXPECT_STREQ("ComputeHosts", compute->name);
    EXPECT_STREQ("1.2", compute->version);
    EXPECT_EQ(std::vector<std::string>{"ComputeHosts"}, textQueue(compute->groups));
    // The first tree's DistributeBy of Exclusive reads as 2 and is logged; the second tree reads
    // 1.
    EXPECT_EQ(2, compute->distributePolicy);
    EXPECT_EQ(1, desktops->distributePolicy);
    EXPECT_TRUE(
        log_.logged("eattree(): Policy Parameter DistributeBy is configured as Exclusive "
                    "in DistributionTree ComputeHosts"));
    EXPECT_EQ(1, nodeweight(compute->root)->shareBasket.share);
    EXPECT_STREQ("/ComputeHosts", compute->root->path);

    ConsumerNode *eng = nodelookup(compute, "/ComputeHosts/Eng");
    ASSERT_NE(nullptr, eng);
    // A node is found both by its full path and by its bare name.
    EXPECT_EQ(eng, nodelookup(compute, "Eng"));
    EXPECT_EQ(2, eng->preferenceLevel);
    ASSERT_EQ(2, eng->policies->num);
    weight *p = policyAt(eng, 0);
    // The first policy has no time window, so it applies at any time.
    EXPECT_EQ(nullptr, p->when);
    EXPECT_EQ(10, p->priority);
    EXPECT_EQ(4, p->ownBasket.own);
    EXPECT_EQ(3, p->shareBasket.share);
    EXPECT_EQ(20, p->shareBasket.shareLimit);
    EXPECT_EQ(8, p->borrowBasket.borrowLimit);
    EXPECT_EQ(std::vector<std::string>{"/Ops"}, textQueue(p->borrowFrom));
    EXPECT_EQ(6, p->lendBasket.lendLimit);
    ASSERT_EQ(2, p->lendTo->num);
    // peekLink reads the first lend entry. The second entry is two links past the list head, since
    // the head is a link of its own.
    auto *lend = static_cast<basket *>(peekLink(p->lendTo));
    EXPECT_STREQ("/Ops", lend->name);
    EXPECT_EQ(2, lend->lend);
    lend = static_cast<basket *>(p->lendTo->next->next->ptr);
    EXPECT_STREQ("/Eng/Test", lend->name);
    // The second lend entry's amount reads as INT_MAX.
    EXPECT_EQ(INT_MAX, lend->lend);

    weight *timed = policyAt(eng, 1);
    const TimeWindow weekdays = {1, 8, 0, 5, 18, 30};
    ASSERT_NE(nullptr, timed->when);
    // cmpwindoz returns 0 when two windows are equal, so the whole window is checked field by
    // field against the expected value.
    EXPECT_EQ(0, cmpwindoz(&weekdays, timed->when));
    EXPECT_EQ(5, timed->shareBasket.share);
    // This timed policy's share limit reads as INT_MAX, unlike the 20 of the untimed one.
    EXPECT_EQ(INT_MAX, timed->shareBasket.shareLimit);

    ConsumerNode *ops = nodelookup(compute, "/Ops");
    ASSERT_NE(nullptr, ops);
    const TimeWindow nightly = {-1, 22, 0, -1, 6, 0};  // empty days count as absent
    ASSERT_EQ(1, ops->policies->num);
    EXPECT_EQ(0, cmpwindoz(&nightly, policyAt(ops, 0)->when));
    EXPECT_NE(nullptr, nodelookup(compute, "/Eng/Build"));
    // Three leaves are counted for the first tree.
    EXPECT_EQ(3, compute->leaves->num);
    EXPECT_NE(nullptr, nodelookup(desktops, "/Desktops/Ops"));
    // The whole chain is freed through its first tree.
    ctxml::freePolicyChain(chain);
}

TEST_F(ReaderTest, CurrentFormatHierarchy) {
    // The hierarchy reader takes the same file and returns a single tree rooted at consumers.
    // Per-node properties are reached through nodeprops.
    ConsumerTree *t = xml_makehierarchytree((kFixtures + "current.xml").c_str(), nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("consumers", t->name);
    EXPECT_STREQ("1.2", t->version);
    ConsumerNode *eng = nodelookup(t, "/consumers/Eng");
    ASSERT_NE(nullptr, eng);
    ConsumerProperties *p = nodeprops(eng);
    EXPECT_EQ(std::set<std::string>{"alice"}, names(p->admins));
    EXPECT_EQ((std::set<std::string>{"bob", "carol"}), names(p->users));
    EXPECT_STREQ("svc", p->execUser);
    EXPECT_EQ(60, p->reclaimTimeout);
    EXPECT_EQ(0, p->rebalance);
    EXPECT_EQ(300, p->slaTimeout);
    // reclaimTimeout, rebalance and the two SLA values come straight from Eng's entry; rebalance
    // is 0 here.
    EXPECT_EQ(4, p->slaMinimum);

    ConsumerNode *build = nodelookup(t, "/Eng/Build");  // named by a path: last part only
    ASSERT_NE(nullptr, build);
    EXPECT_EQ(0, nodeprops(build)->reclaimTimeout);  // negative ignored
    EXPECT_EQ(1, nodeprops(build)->rebalance);       // only exactly "false"
    EXPECT_NE(nullptr, nodelookup(t, "Ops"));
    EXPECT_EQ(3, t->leaves->num);

    // pconsumer logs each consumer, its user count, each user and its execution user at debug
    // level, which SetUp turned on.
    EXPECT_TRUE(log_.logged("pconsumer(): consumer Eng /consumers/Eng:"));
    EXPECT_TRUE(log_.logged("pconsumer(): Number of users is 2"));
    EXPECT_TRUE(log_.logged("pconsumer(): carol"));
    EXPECT_TRUE(log_.logged("pconsumer(): Execution user is svc"));
    ctxml::freeHierarchy(t);
}

TEST_F(ReaderTest, OldFormatTreesAndMergedHierarchy) {
    const std::string path = kFixtures + "old10.xml";
    // The old format has no version element, so it is read as version 1.0 and the choice is
    // logged. Its trees carry no resource groups.
    ConsumerTree *chain = xml_makepolicytrees(path.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, chain);
    EXPECT_TRUE(
        log_.logged("xml_makepolicytrees(): No version info found in ConsumerTrees.xml. "
                    "Treat it as TAV 1.0 configuration."));
    EXPECT_STREQ("Cluster", chain->name);
    EXPECT_STREQ("1.0", chain->version);
    EXPECT_EQ(0, chain->groups->num);
    ConsumerNode *a = nodelookup(chain, "/Cluster/A");
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(2, a->policies->num);  // the policy after the first child consumer is not read
    EXPECT_EQ(2, policyAt(a, 0)->shareBasket.share);
    EXPECT_EQ(1, policyAt(a, 0)->ownBasket.own);
    const TimeWindow weekend = {6, 0, 0, 0, 23, 59};
    EXPECT_EQ(0, cmpwindoz(&weekend, policyAt(a, 1)->when));
    EXPECT_EQ(7, policyAt(a, 1)->shareBasket.share);
    // A node two levels down is found by a path relative to the tree root.
    EXPECT_NE(nullptr, nodelookup(chain, "/A/A1"));
    ASSERT_NE(nullptr, chain->next);
    EXPECT_STREQ("Second", chain->next->name);
    EXPECT_NE(nullptr, nodelookup(chain->next, "/Second/A/A2"));
    ctxml::freePolicyChain(chain);

    // The hierarchy built from the old format gathers the consumers of every tree under one
    // consumers root. A1 from the first tree and A2 from the second share the same parent A.
    ConsumerTree *h = xml_makehierarchytree(path.c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("1.0", h->version);
    a = nodelookup(h, "/consumers/A");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ((std::set<std::string>{"ann", "amy"}), names(nodeprops(a)->admins));
    EXPECT_EQ(std::set<std::string>{"uli"}, names(nodeprops(a)->users));
    EXPECT_STREQ("runner", nodeprops(a)->execUser);
    EXPECT_EQ(30, nodeprops(a)->reclaimTimeout);
    EXPECT_EQ(a, nodelookup(h, "/A/A1")->parent);
    EXPECT_EQ(a, nodelookup(h, "/A/A2")->parent);
    // B's reclaimTimeout of -1 is replaced by 0 and logged as disabling the feature.
    EXPECT_EQ(0, nodeprops(nodelookup(h, "B"))->reclaimTimeout);
    EXPECT_TRUE(log_.logged(
        "eat10hierarchy(): invalid -1 reclaimTimeout specified for consumer B, feature disabled"));
    ctxml::freeHierarchy(h);
}

// For each fixture this reads the cluster admin set and the three policy parameters. The missing
// file gives no admin set, and the table keeps its starting values 1, 0, 1.
TEST_F(ReaderTest, ClusterAdminsAndPolicyParameters) {
    struct {
        const char *file;
        std::set<std::string> admins;  // empty: no set at all
        int params[3];
    } cases[] = {
        {"current.xml", {"Admin", "ops"}, {0, 1, 1}},
        {"old10.xml", {"root"}, {0, 0, 1}},
        {"missing.xml", {}, {1, 0, 1}},
    };
    for (const auto &c : cases) {
        const std::string path = kFixtures + c.file;
        hashtab_t *admins = xml_makeclusteradmins(path.c_str(), nullptr);
        if (c.admins.empty()) {
            EXPECT_EQ(nullptr, admins) << c.file;
        } else {
            ASSERT_NE(nullptr, admins) << c.file;
            EXPECT_EQ(c.admins, names(admins)) << c.file;
            // The admin set is owned by the caller and freed with a null value callback.
            hashfree(admins, nullptr);
        }
        // The third row starts on to show that an empty content changes nothing.
        policyparam_t table[] = {{"ShareReclaim", 1},
                                 {"ReclaimBeforeBorrow", 0},
                                 {"PreferReclaimAffinity", 1},
                                 {nullptr, 0}};
        // The table ends with a null name. xml_makepolicyparams returns 0 for all three files,
        // including the missing one.
        EXPECT_EQ(0, xml_makepolicyparams(path.c_str(), table, nullptr)) << c.file;
        for (int i = 0; i < 3; i++) EXPECT_EQ(c.params[i], table[i].enable) << c.file << " " << i;
    }
    zor_errno = 0;
    // A null table fails with -1 and sets zor_errno to 1, whose text is the bad-arguments message.
    EXPECT_EQ(-1, setpolicyparam(nullptr, "ShareReclaim", "Enable"));
    EXPECT_EQ(1, zor_errno);
}

// A current-format document with one tree "T" around `consumers`.
std::string treeDoc(const std::string &consumers) {
    // A version 1.2 document with one tree T holding resource group G, so a consumer x ends up at
    // path /T/x.
    return "<DistributionPolicyConfiguration><Version>1.2</Version>"
           "<DistributionTree DistributionTreeName=\"T\"><ResourceGroupName>G</ResourceGroupName>" +
           consumers + "</DistributionTree></DistributionPolicyConfiguration>";
}

std::string policyDoc(const std::string &policy) {
    // policy is spliced in right after the element name, so it begins either with attributes or
    // with the closing >, as the rows show.
    return treeDoc("<Consumer ConsumerName=\"x\"><DistributionPolicies" + policy +
                   "</DistributionPolicies></Consumer>");
}

// Each row parses a small document from memory, runs its check, and looks for its log line when
// one is given. A bad part of a policy drops that whole policy but keeps the consumer. Preference
// levels out of range are clamped to 0 or to the maxLevel hook.
TEST_F(ReaderTest, ElementRules) {
    using Check = std::function<void(ConsumerTree *)>;
    auto policyCount = [](int n) {
        // Returns a check that x holds exactly n policies.
        return [n](ConsumerTree *t) { EXPECT_EQ(n, nodelookup(t, "x")->policies->num); };
    };
    // Finds x by bare name, wherever the document placed it.
    auto x = [](ConsumerTree *t) { return nodelookup(t, "x"); };
    struct {
        const char *what;
        std::string doc;
        int level, borrowOnly;
        Check check;
        const char *message;  // a logged line, or null
    } cases[] = {
        {"startTime without endTime drops the policy, keeps the consumer",
         policyDoc(" startTime=\"08:00\">"), 4, 0, policyCount(0),
         "eatpolicy(): Node /T/x has bad time-based policy configuration."},
        {"time without colon", policyDoc(" startTime=\"0800\" endTime=\"09:00\">"), 4, 0,
         policyCount(0), "has bad time-based policy configuration."},
        {"refused window", policyDoc(" startTime=\"25:00\" endTime=\"09:00\">"), 4, 0,
         policyCount(0),
         "eatpolicy(): Unable to create time window for node /T/x. Either the definition is "
         "invalid or the system does not have enough memory."},
        {"blanks around a priority", policyDoc("><Priority> 5 </Priority>"), 4, 0, policyCount(0),
         "eatpolicy(): Node /T/x has bad priority configuration."},
        {"hexadecimal priority", policyDoc("><Priority>0x10</Priority>"), 4, 0,
         [&](ConsumerTree *t) { EXPECT_EQ(16, policyAt(x(t), 0)->priority); }, nullptr},
        {"octal priority", policyDoc("><Priority>010</Priority>"), 4, 0,
         [&](ConsumerTree *t) { EXPECT_EQ(8, policyAt(x(t), 0)->priority); }, nullptr},
        {"priority beyond an int", policyDoc("><Priority>4294967297</Priority>"), 4, 0,
         policyCount(0), "xmlatoi_: the content is not a integer"},
        {"empty priority", policyDoc("><Priority/>"), 4, 0, policyCount(0),
         "xmlatoi_: no content  ..."},
        {"bad ownership",
         policyDoc("><OwnershipPolicy><Ownership>-2</Ownership></OwnershipPolicy>"), 4, 0,
         policyCount(0), "eatown(): Bad Ownership value -1"},
        {"bad borrow limit",
         policyDoc("><BorrowingPolicy><BorrowFrom><ConsumerID>/y</ConsumerID></BorrowFrom>"
                   "<BorrowLimit>x</BorrowLimit></BorrowingPolicy>"),
         4, 0, policyCount(0), "eatborrow(): Bad BorrowLimit value -1"},
        {"lending to nobody",
         policyDoc("><LendingPolicy><LendTo><ConsumerID/></LendTo></LendingPolicy>"), 4, 0,
         policyCount(0), "eatlendbasket(): No borrower defined in LendTo configuration"},
        {"bad lend limit",
         policyDoc("><LendingPolicy><LendTo><ConsumerID>/y</ConsumerID><LendingLimit>-1"
                   "</LendingLimit></LendTo></LendingPolicy>"),
         4, 0, policyCount(0),
         "eatlendbasket(): Bad lend limit -1 defined in LendTo configuration"},
        {"a bad lending entry is reported by the lending reader",
         policyDoc("><LendingPolicy><LendTo/></LendingPolicy>"), 4, 0, policyCount(0),
         "eatlend(): Bad LendTo configuration"},
        {"zero shares take the share limit down",
         policyDoc("><SharingPolicy><Shares>0</Shares><ShareLimit>10</ShareLimit></SharingPolicy>"),
         4, 0, [&](ConsumerTree *t) { EXPECT_EQ(0, policyAt(x(t), 0)->shareBasket.shareLimit); },
         nullptr},
        {"borrow-only consumers keep the share limit and mark shares",
         policyDoc("><SharingPolicy><Shares>0</Shares><ShareLimit>10</ShareLimit></SharingPolicy>"),
         4, 1,
         [&](ConsumerTree *t) {
             // Same document as the row before. With only the borrow-only hook changed, the limit
             // of 10 is kept instead of dropping to 0.
             EXPECT_EQ(10, policyAt(x(t), 0)->shareBasket.shareLimit);
             // In this mode the basket's borrowOnly field reads -2.
             EXPECT_EQ(-2, policyAt(x(t), 0)->shareBasket.borrowOnly);
         },
         nullptr},
        {"preference level above the maximum",
         treeDoc("<Consumer ConsumerName=\"x\"><PreferenceLevel>7</PreferenceLevel></Consumer>"), 4,
         0, [&](ConsumerTree *t) { EXPECT_EQ(4, x(t)->preferenceLevel); },
         "eatconsumerpolicy(): Node /T/x has bad PreferenceLevel configuration (7), set it to "
         "(4)."},
        {"negative preference level",
         treeDoc("<Consumer ConsumerName=\"x\"><PreferenceLevel>-3</PreferenceLevel></Consumer>"),
         4, 0, [&](ConsumerTree *t) { EXPECT_EQ(0, x(t)->preferenceLevel); },
         "has bad PreferenceLevel configuration (-1), set it to (0)."},
        {"preference levels off",
         treeDoc("<Consumer ConsumerName=\"x\"><PreferenceLevel>2</PreferenceLevel></Consumer>"), 0,
         0, [&](ConsumerTree *t) { EXPECT_EQ(0, x(t)->preferenceLevel); }, "set it to (0)."},
        {"a path as name gives its last part under the element's parent",
         treeDoc("<Consumer ConsumerName=\"/a/b/x\"/>"), 4, 0,
         [&](ConsumerTree *t) { EXPECT_EQ(t->root, x(t)->parent); }, nullptr},
        {"LOST_AND_FOUND is skipped",
         treeDoc("<Consumer ConsumerName=\"LOST_AND_FOUND\"/><Consumer ConsumerName=\"x\"/>"), 4, 0,
         [&](ConsumerTree *t) { EXPECT_EQ(nullptr, nodelookup(t, "LOST_AND_FOUND")); },
         "eatconsumerpolicy(): cannot create child consumer of node /T with name LOST_AND_FOUND, "
         "this name is a keyword reserved for internal system use, create a consumer with a "
         "different name."},
        {"a consumer without a name is skipped",
         treeDoc(
             "<Consumer><Consumer ConsumerName=\"y\"/></Consumer><Consumer ConsumerName=\"x\"/>"),
         4, 0, [&](ConsumerTree *t) { EXPECT_EQ(nullptr, nodelookup(t, "y")); },
         "eatconsumerpolicy(): A child consumer of node /T does not have a name."},
        {"an empty resource group name is skipped",
         "<DistributionPolicyConfiguration><Version>1.2</Version><DistributionTree "
         "DistributionTreeName=\"T\"><ResourceGroupName/><ResourceGroupName>G</ResourceGroupName>"
         "<Consumer ConsumerName=\"x\"/></DistributionTree></DistributionPolicyConfiguration>",
         4, 0,
         [&](ConsumerTree *t) { EXPECT_EQ(std::vector<std::string>{"G"}, textQueue(t->groups)); },
         "eattree(): in tree T configuration, empty content for ResourceGroupName"},
    };
    for (const auto &c : cases) {
        // The hook values are set before parsing, since the rows show the reader's result depends
        // on them.
        maxLevel = c.level;
        borrowOnly = c.borrowOnly;
        freshLog();
        // The last argument 1 makes the first argument the document text, not a path.
        ConsumerTree *t = xml_makepolicytrees(c.doc.c_str(), nullptr, 1);
        ASSERT_NE(nullptr, t) << c.what;
        // Every row keeps consumer x, even when its policy or a sibling was dropped.
        ASSERT_NE(nullptr, x(t)) << c.what;
        c.check(t);
        if (c.message) {
            EXPECT_TRUE(log_.logged(c.message)) << c.what;
        }
        ctxml::freePolicyChain(t);
    }
}

// Each document is refused as a whole, so xml_makepolicytrees returns null. Refusals include a
// missing version under the current root, one unnamed tree among named ones, a name used twice in
// one tree, and a hierarchy with no distribution tree. Rows with a null message check only the
// null result.
TEST_F(ReaderTest, RefusedDocuments) {
    struct {
        const char *what;
        std::string doc;
        const char *message;  // a logged line, or null
    } cases[] = {
        {"not well-formed", "<DistributionPolicyConfiguration><Version>1.2</Vers>",
         "xml_makepolicytrees(): parsing consumer tree failed"},
        {"empty document", "", "parsing consumer tree failed"},
        {"empty version",
         "<DistributionPolicyConfiguration><Version/></DistributionPolicyConfiguration>",
         "xml_makepolicytrees(): Empty version element in ConsumerTrees.xml."},
        {"current version under the old root",
         "<ConsumerTreeConfiguration><Version>1.2</Version><ConsumerTree treeName=\"T\"/>"
         "</ConsumerTreeConfiguration>",
         "xml_makepolicytrees(): Unexpected root element in ConsumerTrees.xml"},
        {"no version under the current root",
         "<DistributionPolicyConfiguration><DistributionTree DistributionTreeName=\"T\"/>"
         "</DistributionPolicyConfiguration>",
         nullptr},
        {"a tree without a name",
         "<DistributionPolicyConfiguration><Version>1.2</Version><DistributionTree "
         "DistributionTreeName=\"T\"/><DistributionTree/></DistributionPolicyConfiguration>",
         nullptr},
        {"an old tree without a name",
         "<ConsumerTreeConfiguration><ConsumerTree treeName=\"T\"/><ConsumerTree/>"
         "</ConsumerTreeConfiguration>",
         nullptr},
        {"a name used twice in one tree",
         treeDoc("<Consumer ConsumerName=\"a\"><Consumer ConsumerName=\"x\"/></Consumer>"
                 "<Consumer ConsumerName=\"b\"><Consumer ConsumerName=\"x\"/></Consumer>"),
         "xml_makepolicytrees(): failed to make path/name hashes for tree T"},
        {"a hierarchy and no distribution tree",
         "<DistributionPolicyConfiguration><Version>1.2</Version><ConsumerHierarchy><Consumer "
         "ConsumerName=\"a\"/></ConsumerHierarchy></DistributionPolicyConfiguration>",
         nullptr},
        // Entities are not substituted and external ones are not loaded: the
        // version stays empty.
        {"internal entity",
         "<!DOCTYPE d [<!ENTITY v \"1.2\">]><DistributionPolicyConfiguration><Version>&v;"
         "</Version></DistributionPolicyConfiguration>",
         "Empty version element"},
        {"external entity",
         "<!DOCTYPE d [<!ENTITY v SYSTEM \"" + kFixtures +
             "version.txt\">]><DistributionPolicyConfiguration><Version>&v;</Version>"
             "</DistributionPolicyConfiguration>",
         "Empty version element"},
    };
    for (const auto &c : cases) {
        freshLog();
        EXPECT_EQ(nullptr, xml_makepolicytrees(c.doc.c_str(), nullptr, 1)) << c.what;
        if (c.message) {
            EXPECT_TRUE(log_.logged(c.message)) << c.what;
        }
    }
}

// Nine nested entities, each level referring to the one before ten times: a is 10 characters, b
// would be 100, and i would be 10 × 10^8 = 10^9. The reader may refuse the document. If it returns
// a tree, the name must stay "x", showing &i; added nothing.
TEST_F(ReaderTest, EntitiesNeverGrowAName) {
    std::string doc = "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
    const char *prev = "a";
    const char *levels[] = {"b", "c", "d", "e", "f", "g", "h", "i"};
    for (const char *l : levels) {
        doc += std::string("<!ENTITY ") + l + " \"";
        for (int i = 0; i < 10; i++) doc += std::string("&") + prev + ";";
        doc += "\">";
        prev = l;
    }
    doc += "]>" + treeDoc("<Consumer ConsumerName=\"x&i;\"/>");
    // The error list collects parser messages, and each entry is freed with xmlParseErrorFree.
    list_ *errors = listmake("ParseErrorList");
    ConsumerTree *t = xml_makepolicytrees(doc.c_str(), errors, 1);
    listfree(errors, xmlParseErrorFree);
    if (t) {
        EXPECT_NE(nullptr, nodelookup(t, "x"));  // the reference contributes nothing
        ctxml::freePolicyChain(t);
    }
}

TEST_F(ReaderTest, ParserMessagesGoToTheErrorList) {
    // xmlGenericError is libxml2's global error callback. It is saved here to check that the
    // reader restores it.
    const xmlGenericErrorFunc handler = xmlGenericError;
    list_ *errors = listmake("ParseErrorList");
    EXPECT_EQ(nullptr,
              xml_makepolicytrees("<DistributionPolicyConfiguration><Version>1.2", errors, 1));
    // The input stops mid-document, so the parser must have reported at least one message.
    ASSERT_GT(errors->num, 0);
    std::string all;
    // The list is circular with errors as its head. Each entry is cast to xmlParseError to read
    // its message, which must not end in a newline.
    for (list_ *e = errors->forw; e != errors; e = e->forw) {
        const std::string m = reinterpret_cast<xmlParseError *>(e)->message;
        EXPECT_TRUE(m.empty() || m.back() != '\n') << m;
        all += m + "|";
    }
    EXPECT_NE(std::string::npos, all.find("Premature end of data")) << all;
    listfree(errors, xmlParseErrorFree);

    errors = listmake("ParseErrorList");
    // A missing file also fills the list, here through the hierarchy reader.
    EXPECT_EQ(nullptr, xml_makehierarchytree((kFixtures + "missing.xml").c_str(), errors));
    EXPECT_GT(errors->num, 0);
    listfree(errors, xmlParseErrorFree);

    // The handler is put back after each parse.
    EXPECT_EQ(handler, xmlGenericError);
}

// A document of `depth` levels below the tree root, each node with `width`
// children; the hierarchy holds the same consumers.
std::string sizedDoc(int width, int depth) {
    std::string consumers;
    int serial = 0;
    // A recursive lambda names consumers c0, c1, ... in document order, so every name is unique.
    // Only the deepest level gets a sharing policy, and those consumers are the leaves,
    // width^depth of them.
    std::function<void(int)> level = [&](int d) {
        for (int i = 0; i < width; i++) {
            consumers += "<Consumer ConsumerName=\"c" + std::to_string(serial++) + "\">";
            if (d + 1 < depth) {
                level(d + 1);
            } else {
                consumers +=
                    "<DistributionPolicies><SharingPolicy><Shares>1</Shares>"
                    "</SharingPolicy></DistributionPolicies>";
            }
            consumers += "</Consumer>";
        }
    };
    level(0);
    // The consumers appear twice, once under ConsumerHierarchy and once inside tree T. The substr
    // cuts treeDoc's opening root and version, whose length is sizeof minus the terminating null,
    // so they are not repeated.
    return "<DistributionPolicyConfiguration><Version>1.2</Version><ConsumerHierarchy>" +
           consumers + "</ConsumerHierarchy>" +
           treeDoc(consumers).substr(
               sizeof("<DistributionPolicyConfiguration><Version>1.2</Version>") - 1);
}

// One row has 5000 consumers on one level. The other has 10 per level over 4 levels, giving 10^4 =
// 10000 leaves. Both readers must return every leaf.
TEST_F(ReaderTest, FlatAndFourLevelTrees) {
    zor_closelog();  // a line per node would only slow this down
    ScratchDir dir;
    struct {
        int width, depth, leaves;
    } cases[] = {{5000, 1, 5000}, {10, 4, 10000}};
    for (const auto &c : cases) {
        // The document is written to a file in a scratch directory and read by path, with last
        // argument 0.
        const std::string path = dir.write("ConsumerTrees.xml", sizedDoc(c.width, c.depth));
        ConsumerTree *t = xml_makepolicytrees(path.c_str(), nullptr, 0);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.leaves, t->leaves->num);
        ctxml::freePolicyChain(t);
        ConsumerTree *h = xml_makehierarchytree(path.c_str(), nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.leaves, h->leaves->num);
        ctxml::freeHierarchy(h);
    }
}

}  // namespace
