// The cluster file reader and the resource maps over fixture files, with host names resolved
// from a hosts file of the test.
#include "base/conf/cluster_conf.h"

#include <grp.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/conf/resource_map.h"
#include "base/conf/shared_conf.h"
#include "base/core/qm_error.h"
#include "base/names/hostcache.h"
#include "tests/base/conf/conf_test_support.h"
#include "tests/support/text.h"

namespace {

// Builds one hosts file for the whole suite, mapping three names to 127.0.1.x addresses, and hands
// its folder to the host cache with ns_setParams_. Name resolution then depends only on this file.
class ClusterConf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/confhostsXXXXXX";
        hostsDir() = mkdtemp(tmpl);
        std::ofstream(hostsDir() + "/hosts")
            << "127.0.1.1 hosta\n127.0.1.2 hostb\n127.0.1.3 hostc\n";
        hostCacheParams p{};
        // p.hostsDir points into the function-static string, which lives for the whole process, so
        // the pointer stays valid after this function returns.
        p.hostsDir = hostsDir().c_str();
        ns_setParams_(&p);
    }
    static void TearDownTestSuite() {
        // The file is removed before the folder because rmdir only removes an empty directory.
        unlink((hostsDir() + "/hosts").c_str());
        rmdir(hostsDir().c_str());
    }
    static std::string &hostsDir() {
        // A function-local static gives the suite one shared folder name without a separate member
        // definition.
        static std::string dir;
        return dir;
    }
    void SetUp() override {
        // Each test reads maps.shared afresh. The quiet capture keeps that read's messages out of
        // the test's own log capture. read() relies on the sConf this produces.
        LogCapture quiet;
        ASSERT_NE(nullptr, qm_readshared(fixture("maps.shared").c_str()));
    }
    clusterConf *read(const char *name, int lookup = 1) {
        // lookup is passed through unchanged, and it defaults to 1. LookupOffStoresNamesAsWritten
        // shows the difference between 1 and 0.
        return qm_readcluster_(fixture(name).c_str(), sConf->info, lookup);
    }
};

std::vector<std::string> admins(const clusterConf *c) {
    std::vector<std::string> out;
    // Copies exactly nAdmins names from the parsed admin list.
    for (int i = 0; i < c->clinfo->nAdmins; i++) out.emplace_back(c->clinfo->admins[i]);
    return out;
}

// "value@[h1 h2]" for each instance of a map entry.
std::string instances(const resourceMap &m) {
    // For example, value "4" on hosts hostA and hostB gives "4@[hostA hostB]". An instance with an
    // empty value prints as "@[...]".
    std::string out;
    for (int i = 0; i < m.nInstances; i++) {
        if (i) out += ' ';
        out += cat(m.instances[i].value, "@[");
        for (int h = 0; h < m.instances[i].nHosts; h++)
            out += cat(h ? " " : "", m.instances[i].hostList[h]);
        out += "]";
    }
    return out;
}

TEST_F(ClusterConf, AdministratorsHostsAndMaps) {
    LogCapture log;
    clusterConf *c = read("qmt.cluster.test");
    ASSERT_NE(nullptr, c);
    const std::string at = fixture("qmt.cluster.test") + "(";

    // The manager's users first, then the administrators they lack.
    EXPECT_EQ((std::vector<std::string>{"root", "adm1", "adm2"}), admins(c));
    // root maps to id 0, while adm1 has no account on this machine and gets -1.
    EXPECT_EQ(0, c->clinfo->adminIds[0]);
    EXPECT_EQ(-1, c->clinfo->adminIds[1]);

    // Four hosts remain: the entry with the unresolvable name and the second definition of hosta
    // are both dropped.
    ASSERT_EQ(4, c->numHosts);
    const clusterHost &a = c->hosts[0];
    EXPECT_STREQ("hosta", a.hostName) << "the official name";
    EXPECT_STREQ("PC200", a.hostModel);
    EXPECT_EQ(2, a.nDisks);
    // Each host carries one threshold per load index defined in the shared configuration.
    ASSERT_EQ(sConf->info->numIndx, a.numIndx);
    EXPECT_FLOAT_EQ(3.5f, a.busyThreshold[1]);
    // A ut value of 80 is greater than 1, so it is read as a percentage and stored as 0.8.
    EXPECT_FLOAT_EQ(0.8f, a.busyThreshold[3]);
    // Columns without a value hold sentinels: +2147483648 for index 0 and -2147483648 for index
    // 10.
    EXPECT_FLOAT_EQ(2147483648.0f, a.busyThreshold[0]);
    EXPECT_FLOAT_EQ(-2147483648.0f, a.busyThreshold[10]) << "mem has no threshold";
    EXPECT_STREQ("8:00-18:00", a.windows);
    ASSERT_EQ(1, a.nRes);
    EXPECT_STREQ("bigmem", a.resources[0]);
    EXPECT_TRUE(log.has("value for threshold ut <80.00> is greater than 1, assumming < 80.0%>"));
    EXPECT_TRUE(log.has("File " + fixture("qmt.cluster.test") +
                        " section Host at line 18: Bad time expression <bad>; ignored."));

    const clusterHost &b = c->hosts[1];
    EXPECT_EQ(0, b.isServer);
    EXPECT_EQ(nullptr, b.windows);
    EXPECT_EQ(1, b.nRes);
    // bigmem listed twice for hostb is kept once, and the repeat is logged.
    EXPECT_TRUE(
        log.has("Resource <bigmem> multiply specified for host hostb in section host. Ignored."));
    const clusterHost &hc = c->hosts[2];
    ASSERT_EQ(2, hc.nRes);
    // hostc's resource list keeps the written "!bigmem" as its first entry.
    EXPECT_STREQ("!bigmem", hc.resources[0]);
    EXPECT_STREQ("1:8:00-2:18:00", hc.windows);
    EXPECT_TRUE(log.has("Ambiguous time in Host"));
    EXPECT_TRUE(log.has("boolean resource <bigmem> cannot have value <2>; ignoring the value"));
    // A virtual node is stored under the name as written, without host resolution.
    EXPECT_STREQ("vhost1", c->hosts[3].hostName) << "a virtual node keeps its name unresolved";
    EXPECT_TRUE(log.has("do_Hosts: " + at +
                        "22): Invalid hostname nosuch.invalid in section host. Ignoring host"));
    EXPECT_TRUE(
        log.has("addHost: " + at + "23): host <hosta> redefined, using previous definition"));
    EXPECT_TRUE(
        log.has("qm_readcluster " + at + "40): Invalid section name Nonsense, ignoring section"));
}

TEST_F(ClusterConf, ThresholdOfAnAddedIndexFollowsItsOrder) {
    LogCapture log;
    clusterConf *c = read("qmt.cluster.test");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(12, c->hosts[0].numIndx);
    // Index 11 is added by the shared file. Its unset threshold takes the positive sentinel, which
    // the message ties to an increasing index.
    EXPECT_FLOAT_EQ(2147483648.0f, c->hosts[0].busyThreshold[11]) << "licB increases";
}

TEST_F(ClusterConf, ResourceMapsFromRowsAndSection) {
    LogCapture log;
    clusterConf *c = read("qmt.cluster.test");
    ASSERT_NE(nullptr, c);
    const std::string at = fixture("qmt.cluster.test") + "(";
    std::vector<std::string> maps;
    for (int i = 0; i < c->numShareRes; i++)
        maps.push_back(cat(c->shareRes[i].resourceName, " ", instances(c->shareRes[i])));
    // Explicit host names keep their written case, as in hostA. The "all but hostB" instance lists
    // hosta, hostc and vhost1 in the case of the configured host names.
    EXPECT_EQ((std::vector<std::string>{
                  "licA 4@[hosta]",  // from hostA's row
                  "licA 4@[hostA hostB] 8@[hostC]",
                  "licB @[hostA] @[hostB]",       // dynamic: values dropped
                  "licA 2@[hosta hostc vhost1]",  // all but hostB
                  "licA 5@[hostB]",               // the malformed instance is dropped
              }),
              maps);
    EXPECT_TRUE(log.has("Resource name <vnode> is  not defined; ignoring line"));
    EXPECT_TRUE(log.has("Value <2> ignored for dynamic resource <licB>, instance <2@[hostA]>"));
    EXPECT_TRUE(
        log.has("Value must be defined for static resource; ignoring resource <licA>, instance "
                "<@[hostA]>"));
    EXPECT_TRUE(log.has(at + "32): convertNegNotation_: all the hosts are to be excluded 3@[] !"));
    EXPECT_TRUE(
        log.has("Built-in resource r1m can't be redefined as shared resource here. Ignoring line"));
    EXPECT_TRUE(log.has("Resource name <nosuchres> is  not defined; ignoring line"));
    EXPECT_TRUE(log.has("Bad format for instance <9[hostA>; ignoringthe instance"));
    EXPECT_TRUE(log.has(
        "number of '[' is not match that of ']' in <1@[hostA> for resource <licA>; ignoring"));
    EXPECT_TRUE(log.has("No LOCATION specified for resource <licA>; ignoring the line"));
    const resItem &licA = sConf->info->resTable[resourceIndex("licA")];
    // licA must be flagged shared and not global.
    EXPECT_EQ(RESF_SHARED, licA.flags & (RESF_SHARED | RESF_GLOBAL));
}

TEST_F(ClusterConf, FailedAndEmptyReads) {
    LogCapture log;
    // A null path fails with QME_NO_FILE, and a null info pointer fails as well.
    EXPECT_EQ(nullptr, qm_readcluster(nullptr, sConf->info));
    EXPECT_EQ(QME_NO_FILE, qmerrno);
    EXPECT_EQ(nullptr, qm_readcluster(fixture("qmt.cluster.test").c_str(), nullptr));
    EXPECT_EQ(nullptr, read("qmt.cluster.missing"));
    EXPECT_EQ(QME_NO_FILE, qmerrno);

    clusterConf *c = read("qmt.cluster.nohosts");
    // A file with no hosts still yields a configuration, with numHosts 0 and a log line.
    ASSERT_NE(nullptr, c) << "no hosts is not a failure";
    EXPECT_EQ(0, c->numHosts);
    EXPECT_TRUE(log.has("No hosts configured."));

    // A ResourceMap section with no keywords or resources fails the whole read.
    EXPECT_EQ(nullptr, read("qmt.cluster.emptymap"));
    EXPECT_TRUE(log.has("Empty resourceMap, no keywords or resources defined."));

    // A Host section with no valid window fails the whole read.
    EXPECT_EQ(nullptr, read("qmt.cluster.badwindows")) << "no valid window ends the Host section";
    EXPECT_TRUE(log.has("do_Hosts: validWindow() failed. Bad syntax in qmt.conf."));
    EXPECT_TRUE(log.has("Bad time expression in Host"));
    EXPECT_TRUE(log.has("section Host at line 4: Bad time expression <8:00>; ignored."));
}

TEST_F(ClusterConf, LookupOffStoresNamesAsWritten) {
    // A group with members, when this machine has one, adds its members with lookup on only.
    std::string group, member;
    setgrent();
    while (struct group *g = getgrent()) {
        // Looks for a group that has members and whose name is not also a user name. Then
        // "(group)" can only expand through group membership.
        if (g->gr_mem && g->gr_mem[0] && !getpwnam(g->gr_name)) {
            group = g->gr_name;
            member = g->gr_mem[0];
            break;
        }
    }
    endgrent();
    // Machines without such a group skip the test instead of failing.
    if (group.empty()) GTEST_SKIP() << "no group with members here";
    ScratchFile file("Begin ClusterAdmins\nADMINISTRATORS\n(" + group +
                     ")\nEnd ClusterAdmins\n"
                     "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\nhostA PC200 LINUX ()\nEnd Host\n");
    LogCapture log;
    clusterConf *c = qm_readcluster_(file.path.c_str(), sConf->info, 1);
    ASSERT_NE(nullptr, c);
    // With lookup on, the group expands and its first member becomes the first administrator.
    EXPECT_EQ(member, admins(c).at(0));
    c = qm_readcluster_(file.path.c_str(), sConf->info, 0);
    ASSERT_NE(nullptr, c);
    // With lookup off, the group name is stored exactly as written.
    EXPECT_EQ((std::vector<std::string>{group}), admins(c));
}

TEST_F(ClusterConf, MissingColumnsAndOverlongFields) {
    const std::string h63(63, 'h'), h64(64, 'g'), value(1024, '7');
    // A 63-character host name is accepted, while the 64-character one is dropped with "too long
    // host name".
    ScratchFile file("Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n" + h63 +
                     " PC200 LINUX (vnode)\n" + h64 +
                     " PC200 LINUX (vnode)\nEnd Host\n"
                     "Begin ResourceMap\nRESOURCENAME LOCATION\nlicA (" +
                     value + "@[" + h63 + "] 1@[" + h63 +
                     "])\n"
                     "End ResourceMap\n");
    LogCapture log;
    clusterConf *c = qm_readcluster(file.path.c_str(), sConf->info);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, c->numHosts);
    EXPECT_EQ(h63, c->hosts[0].hostName);
    EXPECT_TRUE(log.has("too long host name, ignored."));
    // Columns the header lacks get defaults: nDisks 2147483647, the ut threshold the positive
    // sentinel, the tmp threshold the negative one, and isServer 1.
    EXPECT_EQ(2147483647, c->hosts[0].nDisks) << "no ND column";
    EXPECT_FLOAT_EQ(2147483648.0f, c->hosts[0].busyThreshold[3]) << "no ut column";
    EXPECT_FLOAT_EQ(-2147483648.0f, c->hosts[0].busyThreshold[8]) << "no tmp column";
    EXPECT_EQ(1, c->hosts[0].isServer);
    ASSERT_EQ(1, c->numShareRes);
    // The instance with a 1024-character value is refused, so only the "1" instance survives.
    ASSERT_EQ(1, c->shareRes[0].nInstances) << "the over-long value is refused";
    EXPECT_STREQ("1", c->shareRes[0].instances[0].value);
    EXPECT_TRUE(log.has("; ignoringthe instance"));
}

// Traced: "2@[all ~hostB]" becomes the listed hosts minus hostB, and 2 hosts are left. Excluding
// every host leaves "[]" and 0. An exclusion written as hostb.example.com still removes hostB.
// Forms with "~-x", a word other than "all", or a missing "[" return -1 and leave the text
// unchanged. excluded[0] holds the exclusion as written.
TEST(ResourceMapText, NegationAndInstances) {
    struct {
        const char *text;
        int left;
        const char *after;
        const char *firstExcluded;
    } cases[] = {
        {"2@[all ~hostB]", 2, "2@[hostA hostC]", "hostB"},
        {"2@[ all ~hostb.example.com x] 3@[hostA]", 2, "2@[hostA hostC] 3@[hostA]",
         "hostb.example.com"},
        {"[all ~hostA ~hostB ~hostC]", 0, "[]", "hostA"},
        {"2@[all ~-x]", -1, "2@[all ~-x]", nullptr},
        {"2@[most ~hostB]", -1, "2@[most ~hostB]", nullptr},
        {"2@all ~hostB]", -1, "2@all ~hostB]", nullptr},
    };
    char a[] = "hostA", b[] = "hostB", c[] = "hostC";
    // The host list must be null-terminated. Its strings are writable arrays.
    char *hosts[] = {a, b, c, nullptr};
    for (const auto &t : cases) {
        // strdup gives the function a heap copy it may replace through the pointer. The test frees
        // whatever text points to afterwards.
        char *text = strdup(t.text);
        char **excluded = nullptr;
        // -7 shows up if the call leaves n unset. n counts the entries of excluded to free.
        int n = -7;
        EXPECT_EQ(t.left, convertNegNotation_(&text, hosts, &excluded, &n)) << t.text;
        EXPECT_STREQ(t.after, text) << t.text;
        // excluded is read and freed only when the call succeeded.
        if (t.left >= 0) {
            EXPECT_STREQ(t.firstExcluded, excluded[0]) << t.text;
            for (int i = 0; i < n; i++) free(excluded[i]);
            free(excluded);
        }
        free(text);
    }
}

}  // namespace
