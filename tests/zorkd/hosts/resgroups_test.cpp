// Resource groups: reading ResourceGroups.xml, choosing the default group,
// building memberships at start and as hosts come, and bringing hosts back
// from LOST_AND_FOUND.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/resreq_fixture.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

// Each test starts from an empty group table and leaves the fixture's table as it found it. The
// four fixture hosts get slot counts that match their CPU count, so the memberships and totals
// that tests expect do not depend on what ran before.
class ResGroupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Logging is opened before any read so that the reader's messages reach the capture in
        // `log`.
        zor_openlog_syslog("resgroupstest", "LOG_DEBUG");
        // The fixture's table is held aside and the pointer cleared, so each read builds a fresh
        // table and freeResGroups calls in the tests never reach the fixture's groups.
        fixtureGroups = resGroups.hgtab;
        resGroups.hgtab = nullptr;
        for (int i = 0; i < 4; i++) {
            HostRecord *h = f.host[i];
            // Zeroing the whole slot record first clears every count other than the three set
            // next, so earlier accounting does not carry over.
            h->slots = {};
            // For example, a host whose info gives 4 CPUs starts with 4 slots, all 4 free. A host
            // with no CPUs starts with 0.
            h->slots.numSlots = h->slots.numFree = h->slots.maxCpus = h->info->maxCpus;
        }
    }
    // freeResGroups runs while the test's table is still in resGroups.hgtab, and only then is the
    // saved pointer put back. The reverse order would hand the fixture's table to freeResGroups.
    void TearDown() override {
        freeResGroups();
        resGroups.hgtab = fixtureGroups;
        zor_closelog();
    }
    // Reads a file whose root holds `body`.
    int read(const std::string &body) {
        // Every call writes the same file name, so each read replaces the previous file, and
        // `body` lands directly inside the root element.
        std::string path = dir.write("ResourceGroups.xml",
                                     "<?xml version=\"1.0\"?>\n"
                                     "<ResourceGroupConfiguration>" +
                                         body + "</ResourceGroupConfiguration>");
        // The result is xmlresgroupinit's own: 0 when the file was read, -1 when it could not be
        // parsed (see BrokenFilesFailTheRead).
        return xmlresgroupinit(path.c_str());
    }
    // Names come back in file order with LOST_AND_FOUND last, which is the order the table tests
    // compare against.
    static std::vector<std::string> groupNames() {
        std::vector<std::string> names;
        // The walk starts at the head's back pointer and keeps following back until it returns to
        // the head itself. The head is cast to HostGroup only so that it can be compared as the
        // end marker.
        for (auto *g = reinterpret_cast<HostGroup *>(resGroups.hgcb->back);
             g != reinterpret_cast<HostGroup *>(resGroups.hgcb); g = g->back)
            names.emplace_back(g->name);
        return names;
    }
    static std::vector<std::string> members(const char *group) {
        // The lookup is not checked, so `group` must name an existing group.
        auto *g = static_cast<HostGroup *>(hashlookup(resGroups.hgtab, group));
        std::vector<std::string> names;
        // A member account sits on either the free list or the busy list, so both are walked to
        // get every member.
        for (list_ *l : {g->freeList, g->busyList})
            for (auto *a = reinterpret_cast<HostAcct *>(l->forw);
                 a != reinterpret_cast<HostAcct *>(l); a = a->forw)
                names.emplace_back(hacctName(a));
        // Sorting makes the comparison ignore list order and which of the two lists held a host.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Supplies the four hosts used below: host[0] is hostA.example.com, host[1] is hostB, then
    // hostC and hostD.
    ResReqFixture f;
    SyslogCapture log;
    ScratchDir dir;
    // Holds the fixture's group table between SetUp and TearDown.
    hashtab_t *fixtureGroups = nullptr;
};

// Every faulty entry is logged and skipped while the file still reads with 0 and the other groups
// stay. In the "same host twice" row, hostA and HOSTA.example.com count as one host, so the second
// entry is the duplicate.
TEST_F(ResGroupsTest, ReaderReportsFaultsAndKeepsTheRest) {
    struct Row {
        const char *why;
        std::string body;
        const char *message;
        std::vector<std::string> groups;
    } rows[] = {
        {"no name",
         "<ResourceGroup/><ResourceGroup ResourceGroupName=\"a\"/>",
         "bad ResourceGroup entry without name, ignored.",
         {"a", "LOST_AND_FOUND"}},
        {"reserved",
         "<ResourceGroup ResourceGroupName=\"LOST_AND_FOUND\"/>",
         "LOST_AND_FOUND is reserved for system use",
         {"LOST_AND_FOUND"}},
        {"duplicate",
         "<ResourceGroup ResourceGroupName=\"a\"/><ResourceGroup ResourceGroupName=\"b\"/>"
         "<ResourceGroup ResourceGroupName=\"a\"/>",
         "duplicate ResourceGroup a, ignored.",
         {"a", "b", "LOST_AND_FOUND"}},
        {"bad formula",
         "<ResourceGroup ResourceGroupName=\"a\" availableSlots=\"((\"/>",
         "The slots formula (( is not valid, ignored. Set one slot per CPU for host group a",
         {"a", "LOST_AND_FOUND"}},
        {"bad host count",
         "<ResourceGroup ResourceGroupName=\"a\"><ResourceList><ResourceEntry ResourceID=\"hostB\" "
         "availableSlots=\"-2\"/></ResourceList></ResourceGroup>",
         "availableSlots setting for host hostB in group a is not valid",
         {"a", "LOST_AND_FOUND"}},
        {"same host twice",
         "<ResourceGroup ResourceGroupName=\"a\"><ResourceList><R ResourceID=\"hostA\"/>"
         "<R ResourceID=\"HOSTA.example.com\"/></ResourceList></ResourceGroup>",
         "duplicate host HOSTA.example.com in group a, ignored.",
         {"a", "LOST_AND_FOUND"}},
        {"list then requirement",
         "<ResourceGroup ResourceGroupName=\"a\"><ResourceList><R ResourceID=\"hostB\"/>"
         "</ResourceList><ResourceRequirement>select(X86_64)</ResourceRequirement>"
         "</ResourceGroup>",
         "<ResourceRequirement> specified together with <ResourceList>, the former is ignored.",
         {"a", "LOST_AND_FOUND"}},
        {"requirement then list",
         "<ResourceGroup ResourceGroupName=\"a\"><ResourceRequirement>select(X86_64)"
         "</ResourceRequirement><ResourceList><R ResourceID=\"hostB\"/></ResourceList>"
         "</ResourceGroup>",
         "resource group a <ResourceList> specified together with <ResourceRequirement> "
         "\"select(X86_64)\", the former is ignored",
         {"a", "LOST_AND_FOUND"}},
        {"dynamic requirement",
         "<ResourceGroup ResourceGroupName=\"a\"><ResourceRequirement>select(r1m &lt; 1)"
         "</ResourceRequirement></ResourceGroup>",
         "resreq select(r1m < 1) for group a is invalid (contains dynamic resources)",
         {"a", "LOST_AND_FOUND"}},
        {"unknown tag",
         "<ResourceGroup ResourceGroupName=\"a\"><Colour/></ResourceGroup>",
         "Invalid resource tag \"Colour\" for resource group \"a\". Zorkd will ignore this tag.",
         {"a", "LOST_AND_FOUND"}},
        {"empty admin",
         "<ResourceGroup ResourceGroupName=\"a\"><Admin/></ResourceGroup>",
         "empty content for Admin, ignored.",
         {"a", "LOST_AND_FOUND"}},
    };
    for (const Row &r : rows) {
        // The capture is cleared per row so that a message logged for an earlier row cannot
        // satisfy this one.
        log.clear();
        ASSERT_EQ(0, read(r.body)) << r.why;
        EXPECT_TRUE(log.logged(r.message)) << r.why;
        EXPECT_EQ(r.groups, groupNames()) << r.why;
        // The groups are freed between rows so that each read starts with an empty table.
        freeResGroups();
    }
}

// Within one group, whichever of list and requirement comes first is kept. Group l keeps its one
// listed host and no requirement text, while group r keeps the requirement and has no host
// entries.
TEST_F(ResGroupsTest, ListOrRequirementFirstWins) {
    ASSERT_EQ(0,
              read("<ResourceGroup ResourceGroupName=\"l\"><ResourceList><R ResourceID=\"hostB\"/>"
                   "</ResourceList><ResourceRequirement>select(X86_64)</ResourceRequirement>"
                   "</ResourceGroup><ResourceGroup ResourceGroupName=\"r\"><ResourceRequirement>"
                   "select(X86_64)</ResourceRequirement><ResourceList><R ResourceID=\"hostB\"/>"
                   "</ResourceList></ResourceGroup>"));
    auto *l = findHostGroup("l");
    auto *r = findHostGroup("r");
    EXPECT_EQ(nullptr, l->resReqText);
    EXPECT_EQ(1, l->hostEntries->num);
    EXPECT_STREQ("select(X86_64)", r->resReqText);
    EXPECT_EQ(0, r->hostEntries->num);
}

// The rows show the order of choice: a valid DefaultResourceGroup (trimmed, so " b " names b),
// else a group named "default", else the first group of the file, else LOST_AND_FOUND. An unknown
// or blank name falls back the same way, and of two definitions the last one wins.
TEST_F(ResGroupsTest, DefaultGroup) {
    struct Row {
        const char *why;
        std::string body;
        const char *chosen;
        const char *message;
    } rows[] = {
        {"named",
         "<ResourceGroup ResourceGroupName=\"a\"/><ResourceGroup ResourceGroupName=\"b\"/>"
         "<DefaultResourceGroup> b </DefaultResourceGroup>",
         "b", nullptr},
        {"called default",
         "<ResourceGroup ResourceGroupName=\"a\"/><ResourceGroup ResourceGroupName=\"default\"/>",
         "default", "will use \"default\" as the default resource group."},
        {"first of the file",
         "<ResourceGroup ResourceGroupName=\"a\"/><ResourceGroup ResourceGroupName=\"b\"/>", "a",
         nullptr},
        {"only LOST_AND_FOUND", "", "LOST_AND_FOUND", nullptr},
        {"unknown",
         "<ResourceGroup ResourceGroupName=\"a\"/><DefaultResourceGroup>x"
         "</DefaultResourceGroup>",
         "a", "default resource group x does not exist, ignoring definition"},
        {"two, the last wins",
         "<ResourceGroup ResourceGroupName=\"a\"/><ResourceGroup ResourceGroupName=\"b\"/>"
         "<DefaultResourceGroup>a</DefaultResourceGroup><DefaultResourceGroup>b"
         "</DefaultResourceGroup>",
         "b", "default resource group has multiple definition, previous ignored"},
        {"empty",
         "<ResourceGroup ResourceGroupName=\"a\"/><DefaultResourceGroup> "
         "</DefaultResourceGroup>",
         "a", "default resource group has empty definition, please check configuration"},
    };
    for (const Row &r : rows) {
        log.clear();
        ASSERT_EQ(0, read(r.body)) << r.why;
        // Both an empty name and a null name resolve to the default group rather than to a group
        // of that name.
        ASSERT_NE(nullptr, findHostGroup("")) << r.why;
        EXPECT_STREQ(r.chosen, findHostGroup(nullptr)->name) << r.why;
        if (r.message) {
            EXPECT_TRUE(log.logged(r.message)) << r.why;
        }
        freeResGroups();
    }
}

// A missing file and mismatched tags both fail the whole read with -1. The groups are freed after
// each failure, as after a success, so the next read starts empty.
TEST_F(ResGroupsTest, BrokenFilesFailTheRead) {
    EXPECT_EQ(-1, xmlresgroupinit(dir.file("missing.xml").c_str()));
    EXPECT_TRUE(log.logged("error parsing file"));
    freeResGroups();
    EXPECT_EQ(-1, xmlresgroupinit(dir.write("bad.xml", "<a><b></a>").c_str()));
    freeResGroups();
}

// External entities must not be resolved and nested internal entities must not be expanded. Either
// would put file contents or huge text into a group's description.
TEST_F(ResGroupsTest, ParserNeitherReadsFilesNorExpandsEntities) {
    std::string secret = dir.write("secret.txt", "TOPSECRET");
    std::string ext = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                      "\">]><ResourceGroupConfiguration><ResourceGroup ResourceGroupName=\"a\">"
                      "<Description>&x;</Description></ResourceGroup></ResourceGroupConfiguration>";
    ASSERT_EQ(0, xmlresgroupinit(dir.write("ext.xml", ext).c_str()));
    const char *d = findHostGroup("a")->description;
    EXPECT_TRUE(!d || !strstr(d, "TOPSECRET"));
    freeResGroups();

    // Entity a is 10 characters, and each of b through j holds ten references to the one before.
    // Fully expanded, j would be 10 × 10^9 = 10^10 characters.
    std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    std::string prev = "a";
    for (char c = 'b'; c <= 'j'; c++) {
        std::string refs;
        for (int i = 0; i < 10; i++) refs += "&" + prev + ";";
        bomb += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
        prev = std::string(1, c);
    }
    bomb +=
        "]><ResourceGroupConfiguration><ResourceGroup ResourceGroupName=\"a\"><Description>&j;"
        "</Description></ResourceGroup></ResourceGroupConfiguration>";
    auto start = std::chrono::steady_clock::now();
    // The read's result is not checked here: rejecting the file and reading it without expanding
    // both pass.
    xmlresgroupinit(dir.write("bomb.xml", bomb).c_str());
    auto took = std::chrono::steady_clock::now() - start;
    // Expanding all 10^10 characters would take far longer than this bound.
    EXPECT_LT(took, std::chrono::seconds(5)) << "entities were expanded";
    if (HostGroup *g = findHostGroup("a")) {
        // The description is checked only when the group was kept, and it must stay far below the
        // expanded size.
        EXPECT_TRUE(!g->description || strlen(g->description) < 1000);
    }
}

// Per-host availableSlots is read with C integer prefixes: "0x10" gives 16 and "010" gives 8. A
// negative value, trailing text, a value past the int range, or an empty value is refused and
// leaves 0.
TEST_F(ResGroupsTest, IntegersOfTheFile) {
    struct Row {
        const char *text;
        int perHost;  // 0: refused, the entry keeps no count
    } rows[] = {{"4", 4},  {"0x10", 16},      {"010", 8}, {"-1", 0},
                {"4x", 0}, {"2147483648", 0}, {"", 0},
                // cut so that a group's totals cannot overflow
                {"2000000000", HOST_SLOTS_MAX}};
    for (const Row &r : rows) {
        ASSERT_EQ(0, read(std::string("<ResourceGroup ResourceGroupName=\"a\"><ResourceList>"
                                      "<R ResourceID=\"hostB\" availableSlots=\"") +
                          r.text + "\"/></ResourceList></ResourceGroup>"));
        // The host's entry is found in the group's host table straight after the read, before any
        // memberships are built.
        auto *e = findHostAcct("hostB", findHostGroup("a")->hostTab);
        EXPECT_EQ(r.perHost, e->slots.numSlots) << r.text;
        freeResGroups();
    }
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"big\" availableSlots=\"2000000000\"/>"));
    // All four fixture hosts join a group that has neither list nor requirement. The per-host
    // value is cut to HOST_SLOTS_MAX, and the total is four times that.
    populateHostGroups();
    EXPECT_EQ(HOST_SLOTS_MAX, findHostGroup("big")->availableSlots);
    EXPECT_EQ(HOST_SLOTS_MAX * 4, findHostGroup("big")->totalSlots);
    freeResGroups();
    // An explicit "0" is kept as formula text and gives 0 available slots, so it stays distinct
    // from having no formula at all.
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"a\" availableSlots=\"0\"/>"));
    EXPECT_STREQ("0", findHostGroup("a")->slotsFormula);
    EXPECT_EQ(0, findHostGroup("a")->availableSlots);
}

TEST_F(ResGroupsTest, MembershipsAtStartAndLater) {
    // hostB starts unavailable. It still joins the list group and the all-host group, but the
    // requirement groups leave it waiting.
    f.host[1]->state = HOST_UNAVAIL;  // hostB
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"list\"><ResourceList>"
                      "<R ResourceID=\"hostB\" availableSlots=\"3\"/><R ResourceID=\"hostZ\"/>"
                      "</ResourceList></ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"req\"><ResourceRequirement>"
                      "select(maxmem &gt; 100)</ResourceRequirement></ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"all\"/>"
                      "<ResourceGroup ResourceGroupName=\"err\"><ResourceRequirement>"
                      "select(maxmem / ncpus &gt; 100)</ResourceRequirement></ResourceGroup>"
                      "<ResourceGroup ResourceGroupName=\"dyn\"><ResourceRequirement>"
                      "select(r1m &lt; 1)</ResourceRequirement></ResourceGroup>"));
    // Listed hosts are matched by name, requirement groups evaluate each host, and a group with no
    // criteria takes every host.
    populateHostGroups();
    using V = std::vector<std::string>;
    EXPECT_EQ(V{"hostB"}, members("list"));
    EXPECT_TRUE(
        log.logged("unknown host hostZ specified for group list, may join the group later"));
    EXPECT_EQ((V{"hostA.example.com", "hostD"}), members("req"));
    EXPECT_EQ((V{"hostA.example.com", "hostB", "hostC", "hostD"}), members("all"));
    // The dynamic requirement is refused at read time, yet the group itself remains with no
    // members.
    EXPECT_TRUE(members("dyn").empty());
    // hostC (no CPUs) gives an evaluation error, which is no match.
    EXPECT_EQ((V{"hostA.example.com", "hostD"}), members("err"));
    EXPECT_EQ(1, findHostGroup("all")->allHosts);
    // hostB, which was not evaluated while unavailable, waits in resGroups.groupless.
    EXPECT_NE(nullptr, hashlookup(resGroups.groupless, "hostB"));

    // An unavailable host stays in the waiting table rather than being evaluated.
    addGroupLess2Groups();  // still unavailable: waits
    EXPECT_NE(nullptr, hashlookup(resGroups.groupless, "hostB"));
    f.host[1]->state = HOST_OK;
    // Once hostB is OK, it is evaluated, added to req, and removed from the waiting table.
    addGroupLess2Groups();
    EXPECT_EQ(nullptr, hashlookup(resGroups.groupless, "hostB"));
    EXPECT_EQ((V{"hostA.example.com", "hostB", "hostD"}), members("req"));
    // A second pass does not add hostB twice, so req still has 3 members.
    addGroupLess2Groups();
    EXPECT_EQ(3u, members("req").size());

    // A new host joins the all-host group and the list that named it.
    HostRecord z{};
    // The host record is built by hand with just the fields addNewHost uses here: name, account
    // list, slots and state.
    z.hostName = strdup("hostZ");
    z.hostAccts = initLink();
    z.slots.numSlots = z.slots.numFree = z.slots.maxCpus = 2;
    z.state = HOST_UNAVAIL;
    hashtab_t *fresh = hashmake(3);
    hashinstall(fresh, z.hostName, &z);
    ASSERT_EQ(0, addNewHost(fresh));
    // addNewHost takes the host out of the table it was given.
    EXPECT_EQ(nullptr, hashlookup(fresh, "hostZ"));
    // hostZ, which was named in the file before it existed, now joins the list group, and the
    // all-host group grows to 5. Being unavailable, hostZ also waits in the waiting table.
    EXPECT_EQ((V{"hostB", "hostZ"}), members("list"));
    EXPECT_EQ(5u, members("all").size());
    EXPECT_NE(nullptr, hashlookup(resGroups.groupless, "hostZ"));
    hashdestroy(fresh);
    // The groups are freed while z, a stack record whose accounts and name were used by the
    // groups, is still whole. z's own pieces are freed afterwards.
    freeResGroups();
    freeLink(z.hostAccts);
    free(z.hostName);
}

// hostB holds an allocation through a LOST_AND_FOUND account. When it comes back in group g, the
// allocation moves to the new account and its held slots come off that account's free slots,
// floored at 0. For example, 1 held from 4 free leaves 3 and the host stays free, while 6 held
// from 4 leaves 0 and the host is busy. In the "host held whole" row, the allocation's flag takes
// every free slot.
TEST_F(ResGroupsTest, HostBackFromLostAndFoundTakesItsHeldSlots) {
    struct Row {
        const char *why;
        int allocFree, allocFlags;
        int newFree;  // the group account's free slots before
        int leftFree;
        bool busy;
    } rows[] = {
        {"fewer held than free", 1, 0, 4, 3, false},
        {"exactly the free slots", 4, 0, 4, 0, true},
        {"host held whole", 1, 0x4, 4, 0, true},
        {"more held than free", 6, 0, 4, 0, true},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"g\" availableSlots=\"4\"/>"));
        HostGroup *lf = findHostGroup("LOST_AND_FOUND");
        HostRecord *h = f.host[1];
        HostAcct *la = addHostAcct2Group(lf, h);
        // LOST_AND_FOUND's account is given exactly the held count as its slots.
        la->slots.numSlots = r.allocFree;  // all that LOST_AND_FOUND held
        Allocation al{};
        al.id = const_cast<char *>("10");
        al.hostTab = hashmake(3);
        HostAcct own{};
        own.host = h;
        own.group = lf;
        own.slots.numFree = r.allocFree;
        own.flags = static_cast<unsigned>(r.allocFlags);
        // The allocation finds hostB's share through its own host table. Moving the host must
        // repoint that share's group to g.
        hashinstall(al.hostTab, h->hostName, &own);
        enqueueLink(la->allocs, &al);

        HostGroup *g = findHostGroup("g");
        HostAcct *na = addHostAcct2Group(g, h);
        na->slots.numFree = r.newFree;
        hostBack2Life(na);
        EXPECT_EQ(r.leftFree, na->slots.numFree) << r.why;
        EXPECT_EQ(r.busy, hashlookup(g->busyTab, "hostB") == na) << r.why;
        EXPECT_EQ(g, own.group) << r.why;
        EXPECT_EQ(&al, peekLink(na->allocs)) << r.why;
        // The host no longer sits free in LOST_AND_FOUND.
        EXPECT_EQ(nullptr, hashlookup(lf->freeTab, "hostB")) << r.why;
        // The list now holding the stack-held allocation is replaced by an empty one before the
        // groups are freed, so the freed groups no longer lead to `al`.
        freeLink(na->allocs);
        na->allocs = initLink();
        hashdestroy(al.hostTab);
        freeResGroups();
    }
}

// Writing, reading back and writing again gives identical bytes and the same groups, including the
// formula "0", the escaped "&", admins, consumer tree, per-host counts and the default.
// LOST_AND_FOUND is never written, and no temporary file is left behind.
TEST_F(ResGroupsTest, WriteReadWriteKeepsGroupsAndBytes) {
    const std::string body =
        "<ResourceGroup ResourceGroupName=\"list\" availableSlots=\"0\"><Description>d &amp; e"
        "</Description><Admin>ann</Admin><ResourceList><R ResourceID=\"hostB\" "
        "availableSlots=\"3\"/><R ResourceID=\"hostC\"/></ResourceList>"
        "<ConsumerTreeName>t1</ConsumerTreeName></ResourceGroup>"
        "<ResourceGroup ResourceGroupName=\"req\" availableSlots=\"2\"><ResourceRequirement>"
        "select(X86_64)</ResourceRequirement></ResourceGroup>"
        "<ResourceGroup ResourceGroupName=\"all\"/>"
        "<DefaultResourceGroup>req</DefaultResourceGroup>";
    ASSERT_EQ(0, read(body));
    std::string first = dir.file("first.xml"), second = dir.file("second.xml");
    ASSERT_EQ(0, updResourceGrpsConfFile(first.c_str()));
    freeResGroups();
    ASSERT_EQ(0, xmlresgroupinit(first.c_str()));
    EXPECT_EQ((std::vector<std::string>{"list", "req", "all", "LOST_AND_FOUND"}), groupNames());
    HostGroup *l = findHostGroup("list");
    EXPECT_STREQ("0", l->slotsFormula);
    EXPECT_STREQ("d & e", l->description);
    EXPECT_STREQ("t1", l->consumerTreeName);
    EXPECT_NE(nullptr, hashlookup(l->admins, "ann"));
    EXPECT_EQ(3, findHostAcct("hostB", l->hostTab)->slots.numSlots);
    // An entry written without a count reads back as 0.
    EXPECT_EQ(0, findHostAcct("hostC", l->hostTab)->slots.numSlots);
    EXPECT_EQ(2, findHostGroup("req")->availableSlots);
    EXPECT_STREQ("req", findHostGroup("")->name);
    ASSERT_EQ(0, updResourceGrpsConfFile(second.c_str()));
    EXPECT_EQ(readFile(first), readFile(second));
    EXPECT_EQ(std::string::npos, readFile(first).find("LOST_AND_FOUND"));
    EXPECT_FALSE(std::filesystem::exists(first + ".tmp"));
}

// A failed write leaves the target's old contents in place, and a link at the temporary name is
// replaced rather than written through.
TEST_F(ResGroupsTest, FailedWriteKeepsTheOldFile) {
    ASSERT_EQ(0, read("<ResourceGroup ResourceGroupName=\"a\"><Description>x</Description>"
                      "</ResourceGroup>"));
    std::string target = dir.write("out.xml", "old");

    // A stale temporary file that is a link is replaced, never followed.
    std::string victim = dir.write("victim", "keep");
    std::filesystem::create_symlink(victim, target + ".tmp");
    ASSERT_EQ(0, updResourceGrpsConfFile(target.c_str()));
    EXPECT_EQ("keep", readFile(victim));
    EXPECT_NE(std::string::npos, readFile(target).find("ResourceGroupName=\"a\""));

    dir.write("out.xml", "old");
    HostGroup *g = findHostGroup("a");
    free(g->description);
    // A control character in the description makes the writer return 2 before the target is
    // touched.
    g->description = strdup("bell\a");
    EXPECT_EQ(2, updResourceGrpsConfFile(target.c_str()));
    EXPECT_EQ("old", readFile(target));

    std::filesystem::create_directory(dir.file("ro"));
    std::string inRo = dir.write("ro/out.xml", "old");
    std::filesystem::permissions(
        dir.file("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    free(g->description);
    g->description = strdup("fine");
    int rc = updResourceGrpsConfFile(inRo.c_str());
    // Permissions are restored before any check, so the directory is writable again whatever the
    // result.
    std::filesystem::permissions(dir.file("ro"), std::filesystem::perms::owner_all);
    // Directory permissions do not bind root, so the write may succeed when run as root. 31 is
    // expected only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(31, rc);
    }
    // When the write failed, the target keeps "old" and no temporary file is left.
    if (rc == 31) {
        EXPECT_EQ("old", readFile(inRo));
        EXPECT_FALSE(std::filesystem::exists(inRo + ".tmp"));
    }
}

}  // namespace
