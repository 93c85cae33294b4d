// Resource groups of the real kernel daemon following the stand-in ldm's
// hosts: members and their slots as the ldm adds a host, clears a host's
// ldm-unavailable bit, changes a host's CPUs and drops a host; a broken
// ResourceGroups.xml stops the start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_listener.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// A listed group (a count for this host, one per CPU for hostB, a host the
// ldm does not know yet), a requirement group, an all-hosts group with a count
// and one with a formula; no default named, so the first group is it.
const char kGroups[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ResourceGroup ResourceGroupName=\"listed\">\n"
    "    <ResourceList>\n"
    "      <ResourceEntry ResourceID=\"@THIS@\" availableSlots=\"3\"/>\n"
    "      <ResourceEntry ResourceID=\"hostB\"/>\n"
    "      <ResourceEntry ResourceID=\"hostX\"/>\n"
    "    </ResourceList>\n"
    "  </ResourceGroup>\n"
    "  <ResourceGroup ResourceGroupName=\"big\">\n"
    "    <ResourceRequirement>select((maxmem &gt; 3000))</ResourceRequirement>\n"
    "  </ResourceGroup>\n"
    "  <ResourceGroup ResourceGroupName=\"all\" availableSlots=\"2\"/>\n"
    "  <ResourceGroup ResourceGroupName=\"formula\" availableSlots=\"(ncpus * 2)\"/>\n"
    "</ResourceGroupConfiguration>\n";

class ZorkdGroups : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster.setConf("TAV_RESOURCE_UPDATE_INTERVAL", "1");
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        rxmPort = E2eCluster::freePort();
        cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    }
    void writeGroups(const std::string &text) const {
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << text;
    }
    // The hosts file: this host, hostB and hostC at their loopback addresses,
    // with hostB's CPUs, hostC's first status word and further lines given.
    static std::string hosts(int cpusB, const std::string &statusC, const std::string &extra) {
        // The static resources the requirement and the formula name.
        std::string out =
            "cluster c1\nadmin ops\nresource ncpus 1 CPUs\n"
            "resource maxmem 1 memory\nhost " +
            thisHost() + " 127.0.0.1 cpus=4 mem=2000\n";
        if (cpusB > 0)
            out += "host hostB " + E2eCluster::loopbackAddr(2) + " cpus=" + std::to_string(cpusB) +
                   " procs=" + std::to_string(cpusB) + " mem=8000\n";
        out += "host hostC " + E2eCluster::loopbackAddr(3) + " cpus=2 mem=4000 status=" + statusC +
               "\n";
        return out + extra;
    }
    std::string log() const { return cluster.output(*zorkd); }
    void TearDown() override {
        // The daemon's log tells which membership went wrong.
        if (zorkd && HasFailure()) std::cerr << log();
    }
    bool waitLog(const std::string &text) {
        return cluster.waitFor([&] { return log().find(text) != std::string::npos; });
    }
    // Asks for every group, which sums each group's members again, and
    // waits for the group's sum: members, then slots of usable members and
    // slots held on the others.
    bool totals(const std::string &group, int members, int slots) {
        KernelClient client(cluster.kdPort());
        KernelClient::Reply reply;
        if (!client.request(ZOR_HOSTGROUP_INFO, xdrString("")) || !client.read(&reply))
            return false;
        return waitLog("updHostGroupSlots: group " + group + " host accounts " +
                       std::to_string(members) + " slots " + std::to_string(slots) + "\n");
    }
    static std::string added(const std::string &host, const std::string &group, int slots) {
        return "addHostAcct2Group: host " + host + " added to group " + group + " with slots " +
               std::to_string(slots) + " in state ";
    }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    int rxmPort = 0;
};

TEST_F(ZorkdGroups, MembersAndSlotsFollowTheLdm) {
    std::string groups = kGroups;
    groups.replace(groups.find("@THIS@"), 6, thisHost());
    writeGroups(groups);
    // Every host's rxm accepts, so the hosts of the start are available to
    // the ldm's word alone.
    std::vector<std::unique_ptr<LoopbackListener>> rxms;
    for (const std::string &ip :
         {std::string("127.0.0.1"), E2eCluster::loopbackAddr(2), E2eCluster::loopbackAddr(3)}) {
        rxms.push_back(std::make_unique<LoopbackListener>(ip, rxmPort));
        ASSERT_TRUE(rxms.back()->ok()) << ip;
    }
    ASSERT_NE(cluster.startLdm(hosts(4, "0x10000", "")), nullptr);
    zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(waitLog("populateHostGroups: Entering...")) << log();
    const std::string me = thisHost();

    // At start: the listed count, one slot per CPU, the group count and the
    // formula; the unknown listed host is reported, hostC (ldm unavailable)
    // waits for the requirement group, this host does not satisfy it.
    EXPECT_TRUE(waitLog("Zorkd will use \"listed\" as the default resource group."));
    EXPECT_TRUE(waitLog(added(me, "listed", 3)));
    EXPECT_TRUE(waitLog(added("hostB", "listed", 4)));
    EXPECT_TRUE(waitLog("unknown host hostX specified for group listed, may join the group later"));
    EXPECT_TRUE(waitLog(added("hostB", "big", 4)));
    EXPECT_TRUE(waitLog("group big host " + me + " does not satisfy resreq"));
    EXPECT_TRUE(waitLog("group big host hostC is in UNAVAIL state, re-evaluate memebership later"));
    EXPECT_TRUE(waitLog(added("hostC", "all", 2)));
    EXPECT_TRUE(waitLog(added("hostB", "formula", 8)));
    EXPECT_TRUE(waitLog(added(me, "formula", 8)));
    EXPECT_EQ(log().find(added("hostC", "big", 2)), std::string::npos);
    EXPECT_TRUE(totals("listed", 2, 7));
    EXPECT_TRUE(totals("big", 1, 4));
    EXPECT_TRUE(totals("all", 3, 4));  // hostC's slots are not usable yet
    EXPECT_TRUE(totals("formula", 3, 16));

    // The ldm clears hostC's unavailable bit: it joins the requirement group
    // at the next refresh, and only then.
    ASSERT_TRUE(cluster.setLdmHosts(hosts(4, "0", "")));
    EXPECT_TRUE(waitLog("addGroupLess2Groups: host hostC satisfies group big resreq"));
    EXPECT_TRUE(waitLog(added("hostC", "big", 2)));
    EXPECT_TRUE(totals("big", 2, 6));
    EXPECT_TRUE(totals("all", 3, 6));

    // The listed host the ldm did not know arrives: it joins its list, the
    // all-hosts groups, and the requirement group only when it satisfies.
    const std::string hostX = "host hostX " + E2eCluster::loopbackAddr(5) + " cpus=3 mem=1000\n";
    ASSERT_TRUE(cluster.setLdmHosts(hosts(4, "0", hostX)));
    EXPECT_TRUE(waitLog("addNewHost: host hostX belongs to group listed explicitly"));
    EXPECT_TRUE(waitLog(added("hostX", "listed", 3)));
    EXPECT_TRUE(waitLog("addNewHost: host hostX belongs to group all implicitly"));
    EXPECT_TRUE(waitLog(added("hostX", "all", 2)));
    EXPECT_TRUE(waitLog(added("hostX", "formula", 6)));
    // A new host waits for its rxm, so requirement groups test it later.
    EXPECT_TRUE(waitLog("addNewHost: group big host hostX is in UNAVAIL state"));

    // hostB's CPUs (and processors) go from 4 to 8: one per CPU follows, the
    // formula is evaluated again, the group count stays.
    ASSERT_TRUE(cluster.setLdmHosts(hosts(8, "0", hostX)));
    EXPECT_TRUE(waitLog("upd hAcct hostB group listed newcpus 8 oldcpus 4 newslots 8 newfree 8"));
    EXPECT_TRUE(waitLog("upd hAcct hostB group big newcpus 8 oldcpus 4 newslots 8 newfree 8"));
    EXPECT_TRUE(waitLog("upd hAcct hostB group formula newslots 16 newfree 16"));
    EXPECT_EQ(log().find("upd hAcct hostB group all newcpus"), std::string::npos);
    EXPECT_TRUE(totals("listed", 3, 11));  // hostX waits for its rxm
    EXPECT_TRUE(totals("formula", 4, 28));

    // hostB leaves the cluster: it leaves every group; back, it is a new
    // host and joins its list again with its present CPUs.
    ASSERT_TRUE(cluster.setLdmHosts(hosts(0, "0", hostX)));
    for (const char *g : {"listed", "big", "all", "formula"})
        EXPECT_TRUE(waitLog(std::string("manageZombie: hAcct hostB removed from group ") + g)) << g;
    ASSERT_TRUE(cluster.setLdmHosts(hosts(8, "0", hostX)));
    EXPECT_TRUE(waitLog("addNewHost: host hostB belongs to group listed explicitly"));
    EXPECT_TRUE(waitLog(added("hostB", "listed", 8)));
}

TEST_F(ZorkdGroups, ABrokenGroupsFileStopsTheStart) {
    writeGroups("<ResourceGroupConfiguration><ResourceGroup ResourceGroupName=\"a\">");
    ASSERT_NE(cluster.ensureLdm(), nullptr);
    auto &p = cluster.start("zorkd", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()},
                            {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_TRUE(cluster.waitExit(p));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 255);
    EXPECT_NE(cluster.output(p).find("xmlresgroupinit: error parsing file"), std::string::npos)
        << cluster.output(p);
    EXPECT_NE(cluster.output(p).find("no resource groups or configuration error"),
              std::string::npos);
}

}  // namespace
