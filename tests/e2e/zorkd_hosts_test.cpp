// The kernel daemon's host table against the stand-in ldm: the start waits for
// an ldm that does not answer yet (its kernel port already taken), hosts
// join, change and leave while it runs (the ldm's hosts file edited), and the
// rxm probe at start tells hosts whose rxm port accepts from the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

class ZorkdHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster.setConf("TAV_RESOURCE_UPDATE_INTERVAL", "1");
        cluster.setConf("TAV_LOG_MASK", "LOG_TRACE");
        rxmPort = E2eCluster::freePort();
        cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    }
    std::string hosts(const std::string &extra = "") const {
        return "cluster c1\nadmin ops\n"
               "host " +
               thisHost() +
               " 127.0.0.1 cpus=4\n"
               "host hostB " +
               E2eCluster::loopbackAddr(2) +
               " cpus=4 mem=8000\n"
               "host hostC " +
               E2eCluster::loopbackAddr(3) + " cpus=2\n" + extra;
    }
    std::string log() const { return cluster.output(*zorkd); }
    // The hosts the daemon answers to a host query: name -> "STATE ncpus".
    std::map<std::string, std::string> queriedHosts() const {
        std::map<std::string, std::string> out;
        KernelClient client(cluster.kdPort());
        KernelClient::Reply reply;
        if (!client.request(ZOR_HOST_INFO, xdrString("") + xdrInt(0)) || !client.read(&reply))
            return out;
        XDR xdrs;
        xdrmem_create(&xdrs, reply.body.data(), static_cast<u_int>(reply.body.size()), XDR_DECODE);
        zor_hostinfo_reply_t r{};
        bool ok = xdr_zor_hostinfo_reply(&xdrs, &r, &reply.header);
        xdr_destroy(&xdrs);
        if (!ok) return out;
        int ncpus = -1;
        for (int a = 0; a < r.attrCount; a++)
            if (std::string(r.attrNames[a]) == "ncpus") ncpus = a;
        for (int i = 0; i < r.hostCount; i++)
            out[r.hosts[i].host] =
                std::to_string(r.hosts[i].state) + " " +
                (ncpus >= 0 ? std::to_string(r.hosts[i].values[ncpus].value.i) : "?");
        xdr_freeRecord(xdr_zor_hostinfo_reply, &r, &reply.header);
        return out;
    }
    bool waitLog(const std::string &text, int times = 1) {
        return cluster.waitFor([&] {
            std::string out = log();
            int n = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                n++;
            return n >= times;
        });
    }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    int rxmPort = 0;
};

TEST_F(ZorkdHosts, StartWaitsForTheLdmThenLoadsItsHosts) {
    ASSERT_NE(cluster.startLdm(hosts(), {"--drop=all"}), nullptr);
    zorkd = &cluster.start("zorkd", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()},
                           {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_TRUE(waitLog("qmtinit: unable to get master name, retrying"));
    EXPECT_EQ(log().find("qmtinit: master "), std::string::npos);
    // The kernel port is taken before the hosts are loaded, so no probe can
    // take it; a client that comes meanwhile is answered once the loop runs.
    KernelClient early(cluster.kdPort());
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.request(ZOR_CLIENT_SYNC));
    ASSERT_TRUE(cluster.setLdmFaults(""));
    ASSERT_TRUE(waitLog("qmtinit: master " + thisHost() + " cluster c1"));
    EXPECT_TRUE(waitLog("updateZORHostLDMStatus: host hostC state UNAVAIL"));
    KernelClient::Reply reply;
    ASSERT_TRUE(early.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
}

TEST_F(ZorkdHosts, HostsJoinChangeAndLeaveWhileItRuns) {
    ASSERT_NE(cluster.startLdm(hosts("shared lic 3 hostB\n")), nullptr);
    zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(waitLog("qmtinit: master ")) << log();

    // hostD joins, hostC leaves, hostB gets more CPUs and a shared resource
    // that spans two hosts.
    ASSERT_TRUE(cluster.setLdmHosts(
        "cluster c1\nadmin ops\n"
        "host " +
        thisHost() +
        " 127.0.0.1 cpus=4\n"
        "host hostB " +
        E2eCluster::loopbackAddr(2) +
        " cpus=8 mem=8000\n"
        "host hostD " +
        E2eCluster::loopbackAddr(4) + " cpus=3\nshared lic 3 hostB," + thisHost() + "\n"));
    EXPECT_TRUE(waitLog("tmerge: host hostD added to grid maxCpus 3 status Rxm is unavailable"));
    EXPECT_TRUE(waitLog("tmerge: host hostC is removed"));
    EXPECT_TRUE(waitLog("manageZombie: host hostC zombified"));
    EXPECT_TRUE(waitLog("tmerge: host hostB still in cluster maxCpus 4/8"));
    EXPECT_TRUE(waitLog("resource <lic> is being used by multiple hosts"));
    // The host query sees the table as the refresh left it: hostD waits for
    // its rxm (UNAVAIL), hostC is gone, hostB has its new CPUs.
    std::map<std::string, std::string> hostsNow;
    EXPECT_TRUE(cluster.waitFor([&] {
        hostsNow = queriedHosts();
        return hostsNow.size() == 3 && hostsNow.count("hostD") && hostsNow["hostB"] == "1 8";
    })) << hostsNow.size();
    EXPECT_EQ(hostsNow["hostD"], "1 3");

    // hostC comes back as a new host.
    ASSERT_TRUE(cluster.setLdmHosts(hosts()));
    EXPECT_TRUE(waitLog("tmerge: host hostC added to grid maxCpus 2 status Rxm is unavailable"));
    EXPECT_TRUE(waitLog("tmerge: host hostD is removed"));
    // Refreshes go on once a second.
    EXPECT_TRUE(waitLog("updHostControlBlock: timer run", 4));
}

TEST_F(ZorkdHosts, ProbeAtStartFindsTheRxmThatAccepts) {
    LoopbackListener rxmB(E2eCluster::loopbackAddr(2), rxmPort);
    ASSERT_TRUE(rxmB.ok());
    ASSERT_NE(cluster.startLdm(hosts()), nullptr);
    zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(waitLog("qmtinit: master ")) << log();
    EXPECT_TRUE(waitLog("updateZORHostLDMStatus: host hostB state OK"));
    EXPECT_TRUE(waitLog("updateZORHostLDMStatus: host hostC state UNAVAIL"));
}

// A host whose rxm the ldm reports hung becomes UNAVAIL, and the stand-in
// event plug-in receives the host-unavailable event with the host's name.
TEST_F(ZorkdHosts, AHostTheLdmReportsDownRaisesTheUnavailableEvent) {
    const std::string me = thisHost();
    const std::string events = cluster.path("events");
    std::filesystem::create_symlink(std::string(EVENT_PLUGIN_DIR) + "/event_file.so",
                                    cluster.path("event_file.so"));
    cluster.setConf("TAV_LIBDIR", cluster.dir());
    cluster.setConf("TAV_EVENT_PLUGIN", "\"event_file[" + events + "]\"");
    cluster.setConf("TAV_EVENT_MASK", "LOG_INFO");
    const std::string up = "cluster c1\nadmin ops\nhost " + me + " " +
                           E2eCluster::loopbackAddr(1) + " cpus=2\n";
    ASSERT_NE(cluster.startLdm(up), nullptr);
    cluster.startRxm(me, 1);
    zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(cluster.waitFor([&] { return queriedHosts()[me].rfind("0 ", 0) == 0; }))
        << log();
    EXPECT_EQ(readFile(events).find("EVENT_SYS_HOST_UNAVAIL"), std::string::npos);

    ASSERT_TRUE(cluster.setLdmHosts(up.substr(0, up.size() - 1) + " status=0x1000000\n"));
    const std::string line = "tav_zorkd 4 EVENT_SYS_HOST_UNAVAIL Information 1: Host <" + me +
                             "> has become unavailable in cluster <c1>";
    EXPECT_TRUE(cluster.waitFor([&] { return readFile(events).find(line) != std::string::npos; }))
        << readFile(events) << log();
    EXPECT_EQ(queriedHosts()[me].substr(0, 2), "1 ");
}

}  // namespace
