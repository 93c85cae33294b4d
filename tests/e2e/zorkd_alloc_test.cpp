// Slots granted to allocations in the running daemon: clients on the kernel
// client library ask (8), change (45), release (47) and free (10) allocations
// on a stand-in cluster of 4 hosts of 4 slots, and learn their hosts from the
// grant notices 27 (in hunt order, with their attributes); slots released
// with 0x10 come back first until 0x20 gives them up; whole hosts, tiles and
// balanced spreading follow the tree's policy; the allocation ids go on after
// the daemon is killed and started again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_alloc.h"

namespace {

zorCallbacks callbacks{onGrant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A registered client whose grant notices are recorded.
struct Client : AllocClient {
    Client(int port, const std::string &name) : AllocClient(port, name, &callbacks) {}
};

class ZorkdAlloc : public AllocCluster {};

TEST_F(ZorkdAlloc, AskChangeReleaseAndFree) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();

    // 8 -> 9 with the id -> 27 with the hosts.
    const std::string id = a.alloc("/a", 1, 4);
    ASSERT_EQ(a.error, 0);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitGranted(id, 4)) << log();
    EXPECT_EQ(grantsOf(id).front().client, "alpha");

    // 45 up: the pass grants the rest; down: no new notice and nothing taken.
    EXPECT_EQ(a.change(id, 1, 8), 0);
    ASSERT_TRUE(waitGranted(id, 8)) << log();
    EXPECT_EQ(a.change(id, 1, 6), 0);
    EXPECT_EQ(a.change(id, 9, 8), 39);  // min above max
    EXPECT_EQ(a.change("999", 1, 8), 4);

    // What the allocation holds: granted less what was released.
    std::map<std::string, int> released;
    auto holding = [&] {
        std::map<std::string, int> now = granted(id);
        for (const auto &[h, n] : released) now[h] -= n;
        return now;
    };
    auto anyHeld = [&] {
        for (const auto &[h, n] : holding())
            if (n > 0) return h;
        return std::string();
    };
    auto releaseOne = [&](const std::string &h, int flags) {
        const int rc = a.release(id, {hostSlots(h, 1)}, flags);
        if (rc == 0) released[h]++;
        return rc;
    };
    ASSERT_EQ(total(holding()), 8);
    const std::string h1 = anyHeld();
    // One host named twice with more than it holds in all: refused, nothing moves.
    EXPECT_EQ(a.release(id, {hostSlots(h1, holding()[h1]), hostSlots(h1, 1)}, 0), 39);
    EXPECT_EQ(a.release(id, {hostSlots("nosuchhost", 1)}, 0), 18);

    // Flags 1 and 4 lower max with the slots released, 0x10 with flag 1
    // keeps affinity, 0x20 gives up affinity slots (none here): no
    // replacement comes (the lower max asked above stopped at the 8 held).
    EXPECT_EQ(releaseOne(anyHeld(), 0x1), 0);
    EXPECT_EQ(releaseOne(anyHeld(), 0x4), 0);
    EXPECT_EQ(releaseOne(anyHeld(), 0x10 | 0x1), 0);
    EXPECT_EQ(a.release(id, {hostSlots(anyHeld(), 0)}, 0x20), 0);
    const size_t notices = grantsOf(id).size();
    ASSERT_TRUE(waitPasses(2)) << log();
    EXPECT_EQ(grantsOf(id).size(), notices);
    EXPECT_EQ(total(holding()), 5);

    // A plain release leaves max as it was: the pass grants a replacement.
    EXPECT_EQ(releaseOne(anyHeld(), 0), 0);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return total(holding()) == 5; }, 20s)) << log();

    // Flag 2 blocks the host: its slot comes back elsewhere.
    const size_t before = grantsOf(id).size();
    const std::string blocked = anyHeld();
    EXPECT_EQ(releaseOne(blocked, 0x2), 0);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return grantsOf(id).size() > before; }, 20s)) << log();
    EXPECT_EQ(grantsOf(id).back().hosts.count(blocked), 0u);
    EXPECT_EQ(total(holding()), 5);

    // 10: a second client's waiting allocation gets the hosts once freed.
    const std::string big = a.alloc("/a", 1, 16);
    ASSERT_EQ(a.error, 0);
    Client b(cluster.kdPort(), "beta");
    ASSERT_TRUE(b.registered);
    EXPECT_EQ(b.freeAlloc(id), 4);  // not its allocation
    ASSERT_TRUE(E2eCluster::waitFor([&] { return total(granted(big)) == 11; }, 20s)) << log();
    const std::string waiting = b.alloc("/a", 4, 4);
    ASSERT_EQ(b.error, 0);
    ASSERT_TRUE(waitPasses(2)) << log();
    EXPECT_TRUE(grantsOf(waiting).empty());  // every slot is taken
    EXPECT_EQ(a.freeAlloc(big), 0);
    EXPECT_EQ(a.freeAlloc(id), 0);
    EXPECT_EQ(a.freeAlloc(id), 4);
    ASSERT_TRUE(waitGranted(waiting, 4)) << log();
    EXPECT_EQ(grantsOf(waiting).front().client, "beta");
    EXPECT_EQ(log().find("pass check:"), std::string::npos) << log();
}

// The notice lists the hosts in the order the hunt took them, each with its
// attributes: a stacked tree fills one host before it opens the next.
TEST_F(ZorkdAlloc, GrantNoticeListsHostsInHuntOrderWithAttributes) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string id = a.alloc("/a", 6, 6);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(id, 6)) << log();
    const Grant g = grantsOf(id).front();
    ASSERT_EQ(g.listed.size(), 2u) << log();
    EXPECT_EQ(g.listed[0].second, 4);
    EXPECT_EQ(g.listed[1].second, 2);
    ASSERT_EQ(g.attrs.size(), 2u);
    for (const auto &attrs : g.attrs) {
        EXPECT_EQ(attrs.at("rgroup"), "G1");
        EXPECT_EQ(attrs.at("distribute"), "");
        EXPECT_EQ(attrs.at("numstandby"), "0");
        EXPECT_EQ(attrs.at("maxslots"), "4");
        EXPECT_EQ(attrs.count("cpuf"), 1u);
        EXPECT_EQ(attrs.count("type"), 1u);
    }
}

// A slot released with 0x10 keeps its claim to the host: when the
// allocation wants it again the hunt takes it first and the notice shows it
// as a standby slot; after 0x20 gave the claim up it comes back as a plain one.
TEST_F(ZorkdAlloc, AffinitySlotsComeBackUntilGivenUp) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string id = a.alloc("/a", 4, 4);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(id, 4)) << log();
    ASSERT_EQ(granted(id).size(), 1u);
    const std::string host = granted(id).begin()->first;

    // 0x10 with 0x1: max drops to 3, the slot stays claimed on the host.
    EXPECT_EQ(a.release(id, {hostSlots(host, 1)}, 0x10 | 0x1), 0);
    EXPECT_EQ(a.change(id, 1, 4), 0);
    ASSERT_TRUE(waitGranted(id, 5)) << log();
    Grant back = grantsOf(id).back();
    ASSERT_EQ(back.listed.size(), 1u);
    EXPECT_EQ(back.listed[0], std::make_pair(host, 1));
    EXPECT_EQ(back.attrs[0].at("numstandby"), "1");

    // Claimed again, then given up with 0x20: the slot returns as a plain one.
    EXPECT_EQ(a.release(id, {hostSlots(host, 1)}, 0x10 | 0x1), 0);
    EXPECT_EQ(a.release(id, {hostSlots(host, 1)}, 0x20), 0);
    EXPECT_EQ(a.change(id, 1, 4), 0);
    ASSERT_TRUE(waitGranted(id, 6)) << log();
    back = grantsOf(id).back();
    ASSERT_EQ(back.listed.size(), 1u);
    EXPECT_EQ(back.listed[0].second, 1);
    EXPECT_EQ(back.attrs[0].at("numstandby"), "0");
    EXPECT_EQ(log().find("pass check:"), std::string::npos) << log();
}

TEST_F(ZorkdAlloc, IdsGoOnAfterKillAndRestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string last;
    {
        Client a(cluster.kdPort(), "alpha");
        ASSERT_TRUE(a.registered) << zor_errno << " " << (a.conn != nullptr);
        for (int i = 0; i < 3; i++) last = a.alloc("/a", 0, 1);
        ASSERT_EQ(a.error, 0);
    }
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    ASSERT_NO_FATAL_FAILURE(restart());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    const std::string next = a.alloc("/a", 0, 1);
    ASSERT_EQ(a.error, 0);
    EXPECT_EQ(next, std::to_string(std::stoi(last) + 1));
}

TEST_F(ZorkdAlloc, TilesTakeWholeMultiplesOnAHost) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << " " << (a.conn != nullptr);
    const std::string id = a.alloc("/a", 2, 6, 2);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(id, 6)) << log();
    for (const auto &[h, n] : granted(id)) EXPECT_EQ(n % 2, 0) << h;
    EXPECT_EQ(a.alloc("/a", 1, 6, 4), "");  // max not a multiple of the tile
    EXPECT_EQ(a.error, 1);
}

TEST_F(ZorkdAlloc, ExclusiveTreesGiveWholeHosts) {
    ASSERT_NO_FATAL_FAILURE(start("Exclusive"));
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << " " << (a.conn != nullptr);
    const std::string id = a.alloc("/a", 1, 2);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(id, 2)) << log();
    // Both slots on one host, and the host is the allocation's alone.
    EXPECT_EQ(granted(id).size(), 1u);
    ASSERT_FALSE(grantsOf(id).front().attrs.empty());
    EXPECT_EQ(grantsOf(id).front().attrs[0].at("distribute"), "exclusive");
    const std::string other = a.alloc("/b", 1, 16);
    ASSERT_TRUE(waitGranted(other, 12)) << log();
    EXPECT_EQ(granted(other).count(granted(id).begin()->first), 0u);
}

TEST_F(ZorkdAlloc, BalancedTreesSpreadOverTheFreestHosts) {
    ASSERT_NO_FATAL_FAILURE(start("EqualFreeSlot"));
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << " " << (a.conn != nullptr);
    const std::string id = a.alloc("/a", 1, 4);
    ASSERT_EQ(a.error, 0);
    ASSERT_TRUE(waitGranted(id, 4)) << log();
    // Four slots over four hosts with four free each: one slot apiece.
    const auto held = granted(id);
    EXPECT_EQ(held.size(), 4u) << log();
}

// The requirement language as the running daemon knows it: the static host
// attributes come from the ldm's resource table, so a table that lacked them
// once refused every requirement on ncpus or maxmem.
TEST_F(ZorkdAlloc, RequirementTextsAcceptedAndRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client a(cluster.kdPort(), "alpha");
    ASSERT_TRUE(a.registered) << zor_errno << log();
    struct Row {
        const char *text;
        int code;          // of the allocation request and of 61 alike
        const char *only;  // the one host a grant may name, when it matters
    } rows[] = {
        {"", 0, nullptr},
        {"select(X86_64)", 0, nullptr},
        {"X86_64", 0, nullptr},  // no keyword: a select expression
        {"select((ncpus > 1))", 0, nullptr},
        {"select(ncpus > 1)", 0, nullptr},
        {"select((maxmem > 0))", 0, nullptr},
        {"select((ncpus > 2) && (maxmem > 100))", 0, nullptr},
        {"select((maxswp > 0) && (maxtmp > 0) && (ndisks > 0) && (cpuf > 0))", 0, nullptr},
        {"select((nprocs > 0) && (ncores > 0) && (nthreads > 0))", 0, nullptr},
        {"select((ncpus > (0 - 5)))", 0, nullptr},
        {"order(ncpus)", 0, nullptr},
        {"select(ncpus >= 2) order(r1m)", 0, nullptr},
        {"select((freeslot > 0))", 0, nullptr},
        {"select(hostC)", 0, "hostC"},
        {"select('hostB' && (ncpus >= 4))", 0, "hostB"},
        // Brackets are no part of the language.
        {"order[ncpus]", 38, nullptr},
        {"select[ncpus > 1]", 38, nullptr},
        {"select(type == X86_64)", 38, nullptr},  // "type" is no operand
        {"select X86_64 && maxmem > 100", 38, nullptr},
        {"select((ncpus > -5))", 38, nullptr},  // no negative literals
        {"select((1/0))", 38, nullptr},
        {"select(((", 38, nullptr},
        {"select(nosuchword)", 38, nullptr},
        {"select((freeslot@nosuchgroup > 0))", 38, nullptr},
        {"rusage(nosuchres=1)", 38, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(zor_verifyresreq(a.conn.get(), r.text) == 0 ? 0 : zor_errno, r.code);
        zor_allocreq_t req{};
        req.name = const_cast<char *>("job");
        req.consumer = const_cast<char *>("/a");
        req.resourceGroup = const_cast<char *>("G1");
        req.resreq = const_cast<char *>(r.text);
        req.min = 1;
        req.max = 1;
        char *out = nullptr;
        const int rc = zor_allocreq(a.conn.get(), &req, &out) == 0 ? 0 : zor_errno;
        const std::string id = out ? out : "";
        free(out);
        EXPECT_EQ(rc, r.code) << log();
        if (rc != 0) continue;
        if (r.only) {
            EXPECT_TRUE(waitGranted(id, 1)) << log();
            const auto held = granted(id);
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(held.begin()->first, r.only);
        }
        EXPECT_EQ(a.freeAlloc(id), 0);
    }
}

}  // namespace
