// Slots taken back on time in the running daemon: on a stand-in cluster of 4
// hosts of 4 slots, client A holds every slot under consumer a while B's
// allocation under b starves; the pass recalls A's slots beyond its share
// with a reclaim notice 26 naming hosts, slots and the timeout. A client that
// gives them back lets B be granted (27); one that ignores the notice loses
// the slots when its deadline passes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/libxdr/zor_release.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_listener.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The grant notices every connection of this process received, in order.
struct Grant {
    std::string client, allocId;
    std::map<std::string, int> hosts;
};
std::mutex grantsMutex;
std::vector<Grant> grantsSeen;

int onGrant(zor_allocreply_t *reply) {
    Grant g{reply->client ? reply->client : "", reply->allocId ? reply->allocId : "", {}};
    for (int i = 0; i < reply->count; i++) g.hosts[reply->hosts[i].host] += reply->hosts[i].slots;
    std::lock_guard<std::mutex> lock(grantsMutex);
    grantsSeen.push_back(std::move(g));
    return 0;
}

// The reclaim notices (26) received, in order.
struct Recall {
    std::string allocId, consumer, client;
    std::map<std::string, int> hosts;
    int timeout;
};
std::vector<Recall> recallsSeen;

int onReclaim(zor_reclaim_t *r) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    for (int i = 0; i < r->count; i++) {
        Recall x{r->entries[i].allocId,
                 r->entries[i].consumer,
                 r->client ? r->client : "",
                 {},
                 r->timeout};
        for (int k = 0; k < r->entries[i].count; k++)
            x.hosts[r->entries[i].hosts[k].host] += r->entries[i].hosts[k].slots;
        recallsSeen.push_back(std::move(x));
    }
    return 0;
}

std::vector<Recall> recallsOf(const std::string &allocId) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    std::vector<Recall> out;
    for (const Recall &r : recallsSeen)
        if (r.allocId == allocId) out.push_back(r);
    return out;
}

std::vector<Grant> grantsOf(const std::string &allocId) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    std::vector<Grant> out;
    for (const Grant &g : grantsSeen)
        if (g.allocId == allocId) out.push_back(g);
    return out;
}

// The trees: "flat" shares all hosts between two leaves with the tree's
// distribution policy; the group holds every host.
std::string trees(const std::string &policy) {
    std::string param;
    if (!policy.empty())
        param = "<PolicyParameter ParameterName=\"DistributeBy\">" + policy + "</PolicyParameter>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration "
           "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
           "  <Version>1.2</Version>\n"
           "  <ConsumerHierarchy><Consumer ConsumerName=\"a\"/><Consumer "
           "ConsumerName=\"b\"/></ConsumerHierarchy>\n"
           "  <DistributionTree DistributionTreeName=\"T1\">\n"
           "    <ResourceGroupName>G1</ResourceGroupName>" +
           param +
           "\n"
           "    <Consumer ConsumerName=\"a\"><DistributionPolicies><SharingPolicy><Shares>1</"
           "Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "    <Consumer ConsumerName=\"b\"><DistributionPolicies><SharingPolicy><Shares>1</"
           "Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "  </DistributionTree>\n"
           "</DistributionPolicyConfiguration>\n";
}

const char kGroups[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ResourceGroup ResourceGroupName=\"G1\"/>\n"
    "</ResourceGroupConfiguration>\n";

using ConnPtr = std::unique_ptr<zorConn, decltype(&zor_close)>;

zorCallbacks callbacks{onGrant, onReclaim, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A registered client of the kernel client library.
struct Client {
    Client(int port, const std::string &name) : conn(nullptr, zor_close) {
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        conf->masterList = strdup("127.0.0.1");
        conf->port = port;
        conf->connTimeout = 5;
        conf->readTimeout = 10;
        conn.reset(zor_open2(conf));
        if (!conn) return;
        zor_registerreq_t req{};
        req.name = const_cast<char *>(name.c_str());
        req.description = const_cast<char *>("scripted client");
        req.callbacks = &callbacks;
        // A new client has no allocations or containers to recover.
        zor_allocation_info_reply_t allocs{};
        zor_container_info_reply_t containers{};
        registered = zor_register(conn.get(), &req, &allocs, &containers) == 0;
        // A client registering again under its name gets its allocations back.
        recovered = allocs.count;
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
    }
    // 8: the new id, or "" with the error in `error`.
    std::string alloc(const std::string &consumer, int min, int max, int tile = 0) {
        zor_allocreq_t req{};
        req.name = strdup("job");
        req.consumer = const_cast<char *>(consumer.c_str());
        req.resourceGroup = const_cast<char *>("G1");
        req.resreq = const_cast<char *>("");
        req.min = min;
        req.max = max;
        req.multiple = tile;
        char *id = nullptr;
        const int rc = zor_allocreq(conn.get(), &req, &id);
        free(req.name);
        error = rc == 0 ? 0 : zor_errno;
        std::string out = id ? id : "";
        free(id);
        return out;
    }
    // 45: 0 or the error.
    int change(const std::string &id, int min, int max) {
        zor_reallocreq_t req{};
        req.allocId = const_cast<char *>(id.c_str());
        req.min = min;
        req.max = max;
        return zor_reallocreq(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    // 47: 0 or the error.
    int release(const std::string &id, std::vector<zor_host_t> hosts, int flags) {
        zor_releasereq_t req{};
        req.allocId = const_cast<char *>(id.c_str());
        req.count = static_cast<int>(hosts.size());
        req.hosts = hosts.data();
        req.flags = flags;
        return zor_releasereq(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    // 10: 0 or the error.
    int freeAlloc(const std::string &id) {
        char *text = const_cast<char *>(id.c_str());
        return zor_allocfree(conn.get(), &text) == 0 ? 0 : zor_errno;
    }

    ConnPtr conn;
    bool registered = false;
    int recovered = 0;
    int error = 0;
};

zor_host_t hostSlots(const std::string &host, int slots) {
    return zor_host_t{const_cast<char *>(host.c_str()), slots};
}

// Slots per host that the notices of one allocation granted so far.
std::map<std::string, int> granted(const std::string &id) {
    std::map<std::string, int> out;
    for (const Grant &g : grantsOf(id))
        for (const auto &[h, n] : g.hosts) out[h] += n;
    return out;
}

int total(const std::map<std::string, int> &hosts) {
    int n = 0;
    for (const auto &[h, s] : hosts) n += s;
    return n;
}

class ZorkdReclaim : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(grantsMutex);
        grantsSeen.clear();
        recallsSeen.clear();
    }
    // Starts the ldm with 4 hosts of 4 slots and the daemon with `policy`.
    void start(const std::string &policy = "") {
        std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << trees(policy);
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kGroups;
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        // Every host's rxm port accepts, so the start-up probe finds the hosts OK.
        const int rxmPort = E2eCluster::freePort();
        cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
        rxms.clear();
        rxms.push_back(std::make_unique<LoopbackListener>("127.0.0.1", rxmPort));
        for (int n = 2; n <= 4; n++)
            rxms.push_back(
                std::make_unique<LoopbackListener>(E2eCluster::loopbackAddr(n), rxmPort));
        std::string hosts = "cluster c1\nadmin ops\nhost " + thisHost() + " 127.0.0.1 cpus=4\n";
        for (int n = 2; n <= 4; n++)
            hosts += "host host" + std::string(1, static_cast<char>('A' + n - 1)) + " " +
                     E2eCluster::loopbackAddr(n) + " cpus=4\n";
        ASSERT_NE(cluster.startLdm(hosts), nullptr);
        restart();
    }
    void restart() {
        zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
        ASSERT_NE(zorkd, nullptr);
        ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master ")) << log();
    }
    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }
    // Waits until the daemon has run `n` more distribution passes.
    bool waitPasses(int n) {
        auto passes = [&] {
            const std::string out = log();
            int count = 0;
            for (size_t at = out.find("scheduleforest: Entering"); at != std::string::npos;
                 at = out.find("scheduleforest: Entering", at + 1))
                count++;
            return count;
        };
        const int target = passes() + n;
        return E2eCluster::waitFor([&] { return passes() >= target; }, 20s);
    }
    // Waits until the allocation's notices granted `slots` slots in all.
    bool waitGranted(const std::string &id, int slots) {
        return E2eCluster::waitFor([&] { return total(granted(id)) >= slots; }, 20s);
    }

    std::vector<std::unique_ptr<LoopbackListener>> rxms;
    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
};

// The first reclaim notice of the allocation, once it came.
bool waitRecall(const std::string &id) {
    return E2eCluster::waitFor([&] { return !recallsOf(id).empty(); }, 30s);
}

TEST_F(ZorkdReclaim, OverShareClientIsAskedAndTheStarvingOneServedWhenItGivesBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string big = a.alloc("/a", 1, 16);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(big, 16)) << log();
    Client b(cluster.kdPort(), "beta");
    ASSERT_TRUE(b.registered);
    const std::string starving = b.alloc("/b", 1, 8);
    ASSERT_EQ(b.error, 0);
    ASSERT_TRUE(waitRecall(big)) << log();
    const Recall r = recallsOf(big).front();
    EXPECT_EQ(r.client, "alpha");
    EXPECT_EQ(r.consumer, "/a");
    EXPECT_EQ(r.timeout, 0);
    EXPECT_EQ(total(r.hosts), 8);
    for (const auto &[h, n] : r.hosts) EXPECT_LE(n, granted(big)[h]) << h;
    std::vector<zor_host_t> back;
    for (const auto &[h, n] : r.hosts) back.push_back(hostSlots(h, n));
    EXPECT_EQ(a.release(big, back, 0x1), 0);
    ASSERT_TRUE(waitGranted(starving, 8)) << log();
    EXPECT_EQ(log().find("failed to acknowledge the reclaim notification"), std::string::npos);
    EXPECT_EQ(log().find("pass check:"), std::string::npos) << log();
}

TEST_F(ZorkdReclaim, IgnoredNoticeLosesTheSlotsAtTheDeadline) {
    cluster.setConf("TAV_DISCIPLINE_TIMEOUT", "1");
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string big = a.alloc("/a", 1, 16);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(big, 16)) << log();
    Client b(cluster.kdPort(), "beta");
    ASSERT_TRUE(b.registered);
    const std::string starving = b.alloc("/b", 1, 8);
    ASSERT_EQ(b.error, 0);
    ASSERT_TRUE(waitRecall(big)) << log();
    // A never answers: the slots go at the deadline and B gets them.
    ASSERT_TRUE(waitGranted(starving, 8)) << log();
    EXPECT_NE(log().find("failed to acknowledge the reclaim notification"), std::string::npos);
    EXPECT_EQ(log().find("pass check:"), std::string::npos) << log();
}

// A client that is away is not asked; once it registers again the recall
// follows its registration reply.
TEST_F(ZorkdReclaim, AwayClientIsAskedAfterItRegistersAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto a = std::make_unique<Client>(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a->registered) << zor_errno << log();
    const std::string big = a->alloc("/a", 1, 16);
    ASSERT_EQ(a->error, 0);
    ASSERT_TRUE(waitGranted(big, 16)) << log();
    a.reset();
    Client b(cluster.kdPort(), "beta");
    ASSERT_TRUE(b.registered);
    const std::string starving = b.alloc("/b", 1, 8);
    ASSERT_EQ(b.error, 0);
    ASSERT_TRUE(waitPasses(3)) << log();
    EXPECT_TRUE(recallsOf(big).empty());
    a = std::make_unique<Client>(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a->registered) << zor_errno << log();
    EXPECT_EQ(a->recovered, 1);
    ASSERT_TRUE(waitRecall(big)) << log();
    EXPECT_EQ(total(recallsOf(big).front().hosts), 8);
    EXPECT_EQ(log().find("pass check:"), std::string::npos) << log();
}

// What a consumer could still get, asked over the socket (123): a holds every
// slot, b nothing.
TEST_F(ZorkdReclaim, AvailableResourcesOverTheSocket) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string big = a.alloc("/a", 1, 16);
    ASSERT_TRUE(waitGranted(big, 16)) << log();
    ASSERT_TRUE(waitPasses(1)) << log();
    KernelClient k(cluster.kdPort());
    ASSERT_TRUE(k.connected());
    auto ask = [&](const std::string &consumer, const std::string &group) {
        KernelClient::Reply r;
        EXPECT_TRUE(k.request(123, xdrString(consumer) + xdrString(group)));
        EXPECT_TRUE(k.read(&r));
        EXPECT_EQ(r.header.opcode, 124);
        std::vector<int> out;
        for (size_t at = 0; at + 4 <= r.body.size(); at += 4) {
            uint32_t v;
            memcpy(&v, r.body.data() + at, 4);
            out.push_back(static_cast<int>(ntohl(v)));
        }
        return std::make_pair(r.header.status, out);
    };
    auto [status, values] = ask("/a", "G1");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], 16);                 // in use
    EXPECT_EQ(ask("/a", "").second, values);  // the only bound tree
    EXPECT_EQ(ask("/a", "nope").first, 78);
    EXPECT_EQ(ask("/zz", "").first, 30);
}

}  // namespace
