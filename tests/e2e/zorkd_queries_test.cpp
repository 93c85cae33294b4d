// The kernel daemon's informational queries and dynamic debugging, spoken to
// over loopback: the identity in golden bytes, the host queries of an empty
// cluster, text dumps written by a forked writer on plain and TLS channels,
// and the log moved by a debug request and back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/channel/channel.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch_dir.h"

namespace {

std::vector<std::string> filesStartingWith(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

TEST(ZorkdQueries, UnameAndTheHostQueriesOfAOneHostCluster) {
    E2eCluster cluster;
    ASSERT_NE(cluster.startZorkd(), nullptr);
    KernelClient client(cluster.kdPort());
    ASSERT_TRUE(client.request(ZOR_UNAME));
    KernelClient::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_UNAME_REPLY);
    EXPECT_EQ(reply.header.status, 0);
    ASSERT_GE(reply.body.size(), 16u);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 8), std::string("\x3f\x99\x99\x9a\0\0\0\4", 8));
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<u_int>(reply.body.size()), XDR_DECODE);
    zorname_t *name = xdr_zorname_a(&xdrs, &reply.header);
    xdr_destroy(&xdrs);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->level, 4);
    free(name->cluster);
    free(name->master);
    free(name);

    // The stand-in ldm serves this host alone: one host, the 27 default attributes.
    ASSERT_TRUE(client.request(ZOR_HOST_INFO, xdrString("") + xdrInt(0)));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_HOST_INFO_REPLY);
    EXPECT_EQ(reply.body.substr(0, 4), xdrInt(27));
    EXPECT_EQ(reply.body.substr(reply.body.size() - 4), xdrInt(1));
    ASSERT_TRUE(client.request(ZOR_HOST_SUMMARY));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_HOST_SUMMARY_REPLY);
    EXPECT_EQ(reply.body.substr(0, 8), xdrInt(1) + xdrInt(4));
    ASSERT_TRUE(client.request(ZOR_HOSTGROUP_INFO, xdrString("")));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_HOSTGROUP_INFO_REPLY);
    EXPECT_EQ(reply.header.status, 0);
}

TEST(ZorkdQueries, ForkedDumpsAnswerInOrderOnPlainAndTlsChannels) {
    E2eCluster cluster;
    int tlsPort = E2eCluster::freePort();
    cluster.setConf("TAV_DUP_SELF", "Y");
    cluster.setConf("TAV_TRANSPORT_SECURITY", "SSL");
    cluster.setConf("TAV_KD_TS_PORT", std::to_string(tlsPort));
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "ZORKD will fork"));
    ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(tlsPort); }));
    KernelClient plain(cluster.kdPort());
    KernelClient tls(tlsPort, true);
    ASSERT_TRUE(tls.connected());
    for (KernelClient *c : {&plain, &tls}) {
        // The dump, then a keep-alive sent right behind it, each whole and in order.
        for (int round = 0; round < 3; round++) {
            ASSERT_TRUE(c->request(ZOR_MEM_STATUS) && c->request(ZOR_CLIENT_SYNC));
            KernelClient::Reply reply;
            ASSERT_TRUE(c->read(&reply));
            EXPECT_EQ(reply.header.opcode, ZOR_MEM_STATUS_REPLY);
            EXPECT_EQ(reply.body, std::string("kernel memory profiler not enabled\n") + '\0');
            ASSERT_TRUE(c->read(&reply));
            EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
        }
    }
    EXPECT_EQ(cluster.output(*zorkd).find("reply writer"), std::string::npos);
}

TEST(ZorkdQueries, DebugRequestMovesTheLogAndBack) {
    E2eCluster cluster;
    cluster.setConf("TAV_LOG_MASK", "LOG_INFO");
    // This host's rxm port accepts, so the host is usable and its ldm takes debug requests.
    int rxmPort = E2eCluster::freePort();
    cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    LoopbackListener rxm("127.0.0.1", rxmPort);
    // In the background the log goes to files.
    E2eCluster::Process *zorkd = cluster.startZorkd({});
    ASSERT_NE(zorkd, nullptr);
    std::string dbg = cluster.path("dbg");
    std::filesystem::create_directories(dbg);
    auto debugReq = [](int type, const std::string &location) {
        // type, level, timing level, classes, host, location, filters
        return xdrInt(type) + xdrInt(0) + xdrInt(0) + xdrString("") + xdrString("") +
               xdrString(location) + xdrInt(0);
    };
    KernelClient client(cluster.kdPort());
    ASSERT_TRUE(client.request(ZOR_DEBUG, debugReq(0, dbg + "/run1")));
    KernelClient::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_DEBUG_ACK);
    EXPECT_EQ(reply.header.status, 0);
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        std::vector<std::string> f = filesStartingWith(dbg, "run1.zorkd.log.");
        return !f.empty() && readFile(f[0]).find("timer run...") != std::string::npos;
    }));

    ASSERT_TRUE(client.request(ZOR_DEBUG, debugReq(4, "")));  // an ldm with no host named
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.status, 1);

    // This host's ldm gets the debug level, then the timing level.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    ASSERT_TRUE(client.request(ZOR_DEBUG, xdrInt(4) + xdrInt(0) + xdrInt(2) + xdrString("") +
                                              xdrString(host) + xdrString("") + xdrInt(0)));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.status, 0);
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        std::string log = cluster.ldmLog();
        return log.find("debug opCode=5 level=0") != std::string::npos &&
               log.find("debug opCode=6 level=2") != std::string::npos;
    })) << cluster.ldmLog();

    ASSERT_TRUE(client.request(ZOR_DEBUG, debugReq(1, "")));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.status, 0);
    // The next line of the daemon goes to its configured log again.
    ASSERT_TRUE(client.request(ZOR_HALT));
    ASSERT_TRUE(client.read(&reply));
    std::vector<std::string> home = filesStartingWith(cluster.dir(), "zorkd.log.");
    ASSERT_EQ(home.size(), 1u);
    EXPECT_TRUE(E2eCluster::waitFor(
        [&] { return readFile(home[0]).find("received halt request") != std::string::npos; }));
    std::string moved = readFile(filesStartingWith(dbg, "run1.zorkd.log.")[0]);
    EXPECT_NE(moved.find("zorkd dynamic debug switch off"), std::string::npos);
    EXPECT_EQ(moved.find("received halt request"), std::string::npos);
}
}  // namespace

namespace {

// A policy tree of `n` consumers under "default", the same in the hierarchy.
std::string bigConsumerTrees(int n) {
    std::string consumers;
    for (int i = 0; i < n; i++)
        consumers += "<Consumer ConsumerName=\"c" + std::to_string(i) + "\"/>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">"
           "<Version>1.2</Version><ClusterAdmin>Admin</ClusterAdmin>"
           "<ConsumerHierarchy><Consumer ConsumerName=\"default\">" +
           consumers +
           "</Consumer></ConsumerHierarchy>"
           "<DistributionTree DistributionTreeName=\"default\"><Consumer "
           "ConsumerName=\"default\">" +
           consumers + "</Consumer></DistributionTree></DistributionPolicyConfiguration>\n";
}

TEST(ZorkdQueries, ASlowlyReadTreeDumpArrivesWholeWhileOthersAreServed) {
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml")) << bigConsumerTrees(20000);
    cluster.setConf("TAV_DUP_SELF", "Y");
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {});
    ASSERT_NE(zorkd, nullptr);
    // A reader with a small receive buffer that takes the dump slowly.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_storage addr = loopback(cluster.kdPort());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)), 0);
    sendAll(fd, message(ZOR_CONSUMER_TREE, ""));
    std::string head(ZOR_MSGHDR_SIZE, '\0');
    ASSERT_EQ(_chanReadAll_(fd, head.data(), ZOR_MSGHDR_SIZE), ZOR_MSGHDR_SIZE);
    zor_msghdr h = decodeHeader(head.data());
    EXPECT_EQ(h.opcode, ZOR_CONSUMER_TREE_REPLY);
    ASSERT_GT(h.length, 1 << 20);
    // The next request on the same channel is answered after the dump.
    sendAll(fd, message(ZOR_CLIENT_SYNC, ""));
    std::string body;
    bool othersServed = false;
    std::vector<char> buf(8192);
    while (static_cast<int>(body.size()) < h.length) {
        if (!othersServed && body.size() > static_cast<size_t>(h.length) / 4) {
            KernelClient other(cluster.kdPort());
            KernelClient::Reply r;
            othersServed = other.request(ZOR_CLIENT_SYNC) && other.read(&r, 5s) &&
                           r.header.opcode == ZOR_CLIENT_SYNC_ACK;
            EXPECT_TRUE(othersServed);
        }
        size_t want = std::min(buf.size(), static_cast<size_t>(h.length) - body.size());
        ssize_t n = read(fd, buf.data(), want);
        ASSERT_GT(n, 0);
        body.append(buf.data(), static_cast<size_t>(n));
        usleep(200);  // pace the reader: the writer must outlast many reads
    }
    EXPECT_EQ(body.rfind("1 ", 0), 0u);
    EXPECT_NE(body.find("\nconsumer: /default/default/c19999  priority: "), std::string::npos);
    EXPECT_EQ(body.back(), '\0');
    std::string ack(ZOR_MSGHDR_SIZE, '\0');
    ASSERT_EQ(_chanReadAll_(fd, ack.data(), ZOR_MSGHDR_SIZE), ZOR_MSGHDR_SIZE);
    EXPECT_EQ(decodeHeader(ack.data()).opcode, ZOR_CLIENT_SYNC_ACK);
    close(fd);
}

}  // namespace
