// Slots taken back on time in the running daemon: on a stand-in cluster of 4
// hosts of 4 slots, client A holds every slot under consumer a while B's
// allocation under b starves; the pass recalls A's slots beyond its share
// with a reclaim notice 26 naming hosts, slots and the timeout. A client that
// gives them back lets B be granted (27); one that ignores the notice loses
// the slots when its deadline passes.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_alloc.h"

namespace {

// The reclaim notices (26) received, in order.
struct Recall {
    std::string allocId, consumer, client;
    std::map<std::string, int> hosts;
    int timeout;
};
std::mutex recallsMutex;
std::vector<Recall> recallsSeen;

int onReclaim(zor_reclaim_t *r) {
    std::lock_guard<std::mutex> lock(recallsMutex);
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
    std::lock_guard<std::mutex> lock(recallsMutex);
    std::vector<Recall> out;
    for (const Recall &r : recallsSeen)
        if (r.allocId == allocId) out.push_back(r);
    return out;
}

zorCallbacks callbacks{onGrant, onReclaim, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A registered client whose grant and reclaim notices are recorded.
struct Client : AllocClient {
    Client(int port, const std::string &name) : AllocClient(port, name, &callbacks) {}
};

class ZorkdReclaim : public AllocCluster {
  protected:
    void SetUp() override {
        AllocCluster::SetUp();
        std::lock_guard<std::mutex> lock(recallsMutex);
        recallsSeen.clear();
    }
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
