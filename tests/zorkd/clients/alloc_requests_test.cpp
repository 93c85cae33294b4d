// The allocation requests in-process: the refusals of 8, 45, 47 and 10 with
// nothing changed, creation into the waiting queue, changes of the demand,
// releases that are all or nothing, frees that give the hosts to the next
// waiting allocation, and the allocation ids.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/loopback_channel.h"
#include "tests/zorkd/sched/alloc_fixture.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"

namespace {

// This adapts xdr_string2 to the three-argument coder that call expects, so a bare allocation id
// can be sent as a body. The header is ignored.
bool_t idCoder(XDR *x, char **s, zor_msghdr *) {
    return xdr_string2(x, s);
}

class AllocRequests : public AllocFixture {
  protected:
    // The client is installed in clientTable under its channel's SockKey text, so the handlers can
    // find it by channel. Removing that entry in the tests below gives the 19 refusals. Tree B
    // becomes the consumer tree, and the groups B-group, X-group and lone are registered.
    void SetUp() override {
        AllocFixture::SetUp();
        loop = std::make_unique<LoopbackChannel>();
        client.chan = loop->chan;
        clientTable.ctab = hashmake(11);
        hashinstall(clientTable.ctab, SockKey(loop->chan).text, &client);
        client.wait = listmake("allocations");
        forest.ctree = B;
        resGroups.hgtab = hashmake(11);
        hashinstall(resGroups.hgtab, "B-group", group(B));
        hashinstall(resGroups.hgtab, "X-group", group(X));
        lone = newHostGroup("lone");
        hashinstall(resGroups.hgtab, "lone", lone);
    }
    void TearDown() override {
        // Entries are dequeued and dropped without being freed, and listfree is given no
        // destructor.
        while (listdeque(client.wait)) {
        }
        listfree(client.wait, nullptr);
        client.wait = nullptr;
        hashdestroy(clientTable.ctab);
        clientTable.ctab = nullptr;
        forest.ctree = nullptr;
        hashdestroy(resGroups.hgtab);
        resGroups.hgtab = nullptr;
        freeHostGroup(lone);
        // The id limit goes back to the value IdsWrapSkipThoseInUseAndRunOut lowers.
        allocIdLimit = 1073741823;
        AllocFixture::TearDown();
        loop.reset();
    }
    // The allocator on the leaf, its grant notices queued as the turn queues them.
    void allocateAndNotify(ConsumerNode *leaf) {
        // Runs one allocation pass on the leaf and hands its grants to sendGrantNotices, so they
        // arrive on the loopback channel as real messages.
        sendGrantNotices(allocate2(leaf, 0, LEVEL_ALL).grants);
    }
    // The grant notices queued since the last call, their hosts in order.
    std::vector<GrantHosts> grants() {
        // Only messages from index seen onward are read, and only those with opcode 27 are decoded
        // as allocation replies past the fixed header. Moving seen to the end means a call whose
        // result is thrown away skips older notices.
        std::vector<GrantHosts> out;
        std::vector<std::string> all = loop->messages();
        for (size_t i = seen; i < all.size(); i++) {
            std::string &m = all[i];
            zor_msghdr h = decodeHeader(m.data());
            if (h.opcode != 27) continue;
            XDR xdrs;
            xdrmem_create(&xdrs, m.data() + ZOR_MSGHDR_SIZE,
                          static_cast<u_int>(m.size() - ZOR_MSGHDR_SIZE), XDR_DECODE);
            zor_allocreply_t *reply = xdr_new_allocreply(&xdrs, &h);
            xdr_destroy(&xdrs);
            EXPECT_NE(reply, nullptr);
            if (!reply) continue;
            GrantHosts g;
            for (int k = 0; k < reply->count; k++)
                g.emplace_back(reply->hosts[k].host, reply->hosts[k].slots);
            out.push_back(g);
            zor_free_allocreply(reply);
        }
        seen = all.size();
        return out;
    }
    // Runs the handler on the encoded body; the handler's result.
    template <class T>
    int call(int (*handler)(channel_t *, XDR *, zor_msghdr *), T *body,
             bool_t (*coder)(XDR *, T *, zor_msghdr *), int cut = 0) {
        // The body is encoded into a 64 KiB buffer. cut bytes are dropped from the end before
        // decoding, which gives a truncated body.
        std::vector<char> buf(1 << 16);
        XDR enc;
        xdrmem_create(&enc, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        zor_msghdr h;
        zor_initheader(&h);
        EXPECT_TRUE(coder(&enc, body, &h));
        const u_int len = xdr_getpos(&enc) - static_cast<u_int>(cut);
        xdr_destroy(&enc);
        return decodeAndRun(handler, buf.data(), len);
    }
    int callRaw(int (*handler)(channel_t *, XDR *, zor_msghdr *), const std::string &bytes) {
        // The bytes are copied because decoding needs a writable buffer.
        std::string copy = bytes;
        return decodeAndRun(handler, copy.data(), static_cast<u_int>(copy.size()));
    }
    int decodeAndRun(int (*handler)(channel_t *, XDR *, zor_msghdr *), char *data, u_int len) {
        XDR dec;
        xdrmem_create(&dec, data, len, XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        // The header length is set to the body length, as a received request would carry it.
        h.length = static_cast<int>(len);
        const int rc = handler(loop->chan, &dec, &h);
        xdr_destroy(&dec);
        return rc;
    }
    // Status and opcode of the last reply.
    int lastStatus() { return loop->queued().back().status; }
    int lastOpcode() { return loop->queued().back().opcode; }
    Allocation *byId(const std::string &id) {
        // Looks the id up in acbTab, which holds every allocation by id.
        return static_cast<Allocation *>(hashlookup(acbTab, id.c_str()));
    }
    // Creates through the handler; the new allocation or null.
    Allocation *create(const char *consumer, int min, int max, int tile = 0, const char *group = "",
                       int flags = 0) {
        // Each request is named "job" and has an empty resource requirement.
        zor_allocreq_t r{};
        r.name = const_cast<char *>("job");
        r.consumer = const_cast<char *>(consumer);
        r.resourceGroup = const_cast<char *>(group);
        r.resreq = const_cast<char *>("");
        r.min = min;
        r.max = max;
        r.multiple = tile;
        r.flags = flags;
        // A refusal leaves the acbTab count unchanged and gives null. Otherwise the head of
        // client.wait is taken as the new allocation and recorded in pooled.
        const int before = acbTab->nentries;
        EXPECT_EQ(call(zorallocreq, &r, xdr_zor_allocreq), 0);
        if (acbTab->nentries == before) return nullptr;
        Allocation *a = static_cast<Allocation *>(peekAlloc());
        pooled.push_back(a);
        return a;
    }
    // The client's newest allocation.
    void *peekAlloc() { return client.wait->forw; }

    HostGroup *lone = nullptr;
    std::unique_ptr<LoopbackChannel> loop;
    // Index into loop->messages() of the first message grants has not yet returned.
    size_t seen = 0;
};

TEST_F(AllocRequests, CreateRefusalsChangeNothing) {
    // With ZOR_SUBDEMAND_FLAG set, big plus one sums to one more than INT_MAX, and negative holds
    // a demand of -1.
    zor_alloc_sub_demand_t negative{-1, nullptr, nullptr, 0};
    zor_alloc_sub_demand_t big{INT_MAX, nullptr, nullptr, 0};
    zor_alloc_sub_demand_t one{1, nullptr, nullptr, 0};
    zor_alloc_sub_demand_t *negList[] = {&negative};
    zor_alloc_sub_demand_t *bigList[] = {&big, &one};
    struct Case {
        const char *what;
        const char *consumer;
        const char *group;
        int min, max, tile;
        zor_alloc_sub_demand_t **subs;
        int count;
        int status;
    };
    // Every malformed demand gets 1. The tile case has min 3 and max 10 with tile 4, and 3 mod 4
    // is 3 and 10 mod 4 is 2. Lookups give 30 for an unknown consumer, 65 for the inner node d, 29
    // for an unknown group and 88 for lone, which has no tree.
    const Case cases[] = {
        {"min above max", "a", "", 3, 2, 0, nullptr, 0, 1},
        {"negative max", "a", "", 0, -1, 0, nullptr, 0, 1},
        {"bounds not multiples of the tile", "a", "", 3, 10, 4, nullptr, 0, 1},
        {"negative sub-demand", "a", "", 0, 4, 0, negList, 1, 1},
        {"sub-demands beyond an int", "a", "", 0, 4, 0, bigList, 2, 1},
        {"unknown consumer", "nosuch", "", 0, 4, 0, nullptr, 0, 30},
        {"not a leaf", "d", "", 0, 4, 0, nullptr, 0, 65},
        {"unknown group", "a", "nogroup", 0, 4, 0, nullptr, 0, 29},
        {"group without a tree", "a", "lone", 0, 4, 0, nullptr, 0, 88},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zor_allocreq_t r{};
        r.name = const_cast<char *>("job");
        r.consumer = const_cast<char *>(c.consumer);
        r.resourceGroup = const_cast<char *>(c.group);
        r.resreq = const_cast<char *>("");
        r.min = c.min;
        r.max = c.max;
        r.multiple = c.tile;
        // Sub-demands go out only with the flag that tells the handler to read them.
        if (c.subs) {
            r.flags = ZOR_SUBDEMAND_FLAG;
            r.count = c.count;
            r.subDemands = c.subs;
        }
        EXPECT_EQ(call(zorallocreq, &r, xdr_zor_allocreq), 0);
        // Every refusal is a reply with opcode 9 and returns 0. acbTab stays empty and leaf a's
        // walloc list stays empty, so a refused request changes nothing.
        EXPECT_EQ(lastOpcode(), 9);
        EXPECT_EQ(lastStatus(), c.status);
        EXPECT_EQ(acbTab->nentries, 0);
        EXPECT_EQ(W(getforestleaf("a"))->walloc->num, 0);
    }
    // No client on the channel: refused before the body is read.
    hashremove(clientTable.ctab, SockKey(loop->chan).text);
    EXPECT_EQ(callRaw(zorallocreq, "garbage"), 0);
    EXPECT_EQ(lastStatus(), 19);
    hashinstall(clientTable.ctab, SockKey(loop->chan).text, &client);
    // A body that does not decode closes the channel without a reply.
    const size_t replies = loop->queued().size();
    // The handler returns -1 and queues no reply.
    EXPECT_EQ(callRaw(zorallocreq, std::string("\0\0\0\x40", 4)), -1);
    EXPECT_EQ(loop->queued().size(), replies);
}

TEST_F(AllocRequests, CreatedAllocationsWaitOrRunAndGetHosts) {
    host(B, "b1", 4);
    // b1 has 4 slots, and with min 4, max 8 and tile 4 the allocation waits at first. The short
    // name "a" is stored as "/d/a", while "/B/d/a" below is kept as given.
    Allocation *a = create("a", 4, 8, 4, "B-group");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_STREQ(a->consumer, "/d/a");
    EXPECT_TRUE(waiting(a));
    EXPECT_EQ(hashlookup(client.allocTab, a->id), a);
    // A demand of min 0 and max 0 runs at once.
    Allocation *idle = create("/B/d/a", 0, 0);
    ASSERT_NE(idle, nullptr);
    EXPECT_STREQ(idle->consumer, "/B/d/a");
    EXPECT_TRUE(running(idle));
    baskets(leaf(B, "a"), 8);
    allocateAndNotify(leaf(B, "a"));
    // The basket allows 8 slots, but b1 has only 4, so the one grant names b1 with 4 slots.
    EXPECT_EQ(grants(), (std::vector<GrantHosts>{GrantHosts{{"b1", 4}}}));
    // An empty string from alloccheck means the queues and counts agree.
    EXPECT_EQ(alloccheck(), "");
}

TEST_F(AllocRequests, IdsWrapSkipThoseInUseAndRunOut) {
    setLastAllocationId(0);
    // With the limit at 3, ids go 1, 2, 3, and a fourth create finds all of them in use and gets
    // 23.
    allocIdLimit = 3;
    Allocation *one = create("a", 0, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->id, "1");
    Allocation *two = create("a", 0, 1);
    Allocation *three = create("a", 0, 1);
    ASSERT_NE(three, nullptr);
    EXPECT_STREQ(three->id, "3");
    EXPECT_EQ(create("a", 0, 1), nullptr);
    EXPECT_EQ(lastStatus(), 23);
    // Freeing "2" makes it the next id, after the counter wrapped past 3 and 1.
    char *id = two->id;
    // Once "2" is freed, the counter wraps past 3, skips "1" because it is still in acbTab, and
    // lands on the freed "2".
    EXPECT_EQ(call(zorallocfree, &id, idCoder), 0);
    EXPECT_EQ(lastStatus(), 0);
    Allocation *again = create("a", 0, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->id, "2");
    // The real limit: after 1073741823 comes 1.
    allocIdLimit = 1073741823;
    // From 1073741822 the next id is the limit itself. The call after that wraps to 1, which is
    // free only because it was taken out of acbTab just before.
    setLastAllocationId(1073741822);
    char *next = newAllocationId();
    EXPECT_STREQ(next, "1073741823");
    free(next);
    hashremove(acbTab, "1");
    next = newAllocationId();
    EXPECT_STREQ(next, "1");
    free(next);
    // "1" is put back under its allocation after the check.
    hashinstall(acbTab, "1", one);
}

TEST_F(AllocRequests, ChangesOfTheDemand) {
    host(B, "b1", 4);
    Allocation *a = create("a", 0, 4);
    ASSERT_NE(a, nullptr);
    // A basket of 3 grants 3 slots of b1 to a demand of max 4.
    baskets(leaf(B, "a"), 3);
    allocateAndNotify(leaf(B, "a"));
    ASSERT_EQ(a->use, 3);
    struct Case {
        const char *what;
        int min, max, flags;
        int status, wantMin, wantMax;
    };
    // With flags 1 the max is added to the current max. In the first row 4 plus -2 gives 2, which
    // is below use 3 and is raised to 3. In the increment row 3 plus 10 gives 13. Adding INT_MAX
    // to 3 would overflow an int and gives 39, as min 5 over max 4 does, and both refused rows
    // leave the bounds as they were. Flags 0 sets min 1 and max 6 outright.
    const Case cases[] = {
        {"max below use is raised to use", 0, -2, 1, 0, 0, 3},
        {"min above max", 5, 4, 0, 39, 0, 3},
        {"increment beyond an int", 0, INT_MAX, 1, 39, 0, 3},
        {"increment", 0, 10, 1, 0, 0, 13},
        {"back to six", 1, 6, 0, 0, 1, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zor_reallocreq_t r{};
        r.allocId = a->id;
        r.min = c.min;
        r.max = c.max;
        r.flags = c.flags;
        EXPECT_EQ(call(zorreallocreq, &r, xdr_zor_reallocreq), 0);
        EXPECT_EQ(lastOpcode(), 46);
        EXPECT_EQ(lastStatus(), c.status);
        EXPECT_EQ(a->min, c.wantMin);
        EXPECT_EQ(a->max, c.wantMax);
        // An allocation counts as running exactly when its use has reached its max.
        EXPECT_EQ(running(a), a->use >= a->max);
        EXPECT_EQ(alloccheck(), "");
    }
    zor_reallocreq_t r{};
    // An unknown id gets 4, and a body that does not decode gets 3 while the handler still returns
    // 0.
    r.allocId = const_cast<char *>("999");
    call(zorreallocreq, &r, xdr_zor_reallocreq);
    EXPECT_EQ(lastStatus(), 4);
    EXPECT_EQ(callRaw(zorreallocreq, "x"), 0);
    EXPECT_EQ(lastStatus(), 3);
}

TEST_F(AllocRequests, ReleasesAreAllOrNothing) {
    host(B, "b1", 4);
    host(B, "b2", 4);
    Allocation *a = create("a", 0, 8);
    ASSERT_NE(a, nullptr);
    baskets(leaf(B, "a"), 8);
    allocateAndNotify(leaf(B, "a"));
    ASSERT_EQ(a->use, 8);
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, int>> hosts;
        int flags;
        int status;
        int use, max;
    };
    // Every refused release leaves use and max at 8, even when some hosts in it are valid. Slots
    // for a host named twice are summed, so 3 and 3 make 6, which is more than b1's 4. With flags
    // 4, releasing 1 and 1 of b1 lowers both use and max to 6. A zero release on b2 changes
    // nothing. With flags 1, releasing all 4 of b2 leaves use 2, and max follows to 2.
    const Case cases[] = {
        {"unknown host", {{"b1", 1}, {"zz", 1}}, 0, 18, 8, 8},
        {"negative slots", {{"b1", -1}}, 0, 39, 8, 8},
        {"more than held", {{"b1", 5}}, 0, 39, 8, 8},
        {"one host twice beyond what it holds", {{"b1", 3}, {"b1", 3}}, 0, 39, 8, 8},
        {"one host twice within what it holds, lowering max", {{"b1", 1}, {"b1", 1}}, 4, 0, 6, 6},
        {"nothing on a held host", {{"b2", 0}}, 0, 0, 6, 6},
        {"shrink to what is left", {{"b2", 4}}, 1, 0, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<zor_host_t> hosts;
        for (auto &[name, n] : c.hosts) hosts.push_back({const_cast<char *>(name), n});
        zor_releasereq_t r{};
        r.allocId = a->id;
        r.count = static_cast<int>(hosts.size());
        r.hosts = hosts.data();
        r.flags = c.flags;
        EXPECT_EQ(call(zorreleasereq, &r, xdr_zor_releasereq), 0);
        EXPECT_EQ(lastOpcode(), 48);
        EXPECT_EQ(lastStatus(), c.status);
        EXPECT_EQ(a->use, c.use);
        EXPECT_EQ(a->max, c.max);
        // Released hosts stay in the group: the free and busy lists together always hold the two
        // hosts.
        EXPECT_EQ(group(B)->freeList->num + group(B)->busyList->num, 2);
        EXPECT_EQ(alloccheck(), "");
    }
}

TEST_F(AllocRequests, FreeGivesTheHostsToTheNextWaiting) {
    host(B, "b1", 4);
    Allocation *first = create("a", 0, 4);
    Allocation *second = create("a", 0, 4);
    ASSERT_NE(second, nullptr);
    baskets(leaf(B, "a"), 4);
    // b1's 4 slots all go to first, and second, with the same demand, is left at 0.
    allocateAndNotify(leaf(B, "a"));
    ASSERT_EQ(first->use, 4);
    EXPECT_EQ(second->use, 0);
    // Recorded as reclaimed: it goes with the free.
    if (!forest.reclaimtab) forest.reclaimtab = hashmake(11);
    if (!reclaimed) reclaimed = hashmake(11);
    hashinstall(forest.reclaimtab, first->id, first);
    hashinstall(reclaimed, first->id, first);
    const std::string firstId = first->id;
    char *id = first->id;
    // Freeing replies with opcode 11 and removes the allocation from acbTab, forest.reclaimtab and
    // reclaimed. It also brings the leaf basket's use back to 0.
    EXPECT_EQ(call(zorallocfree, &id, idCoder), 0);
    EXPECT_EQ(lastOpcode(), 11);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(byId(firstId), nullptr);
    EXPECT_EQ(hashlookup(forest.reclaimtab, firstId.c_str()), nullptr);
    EXPECT_EQ(hashlookup(reclaimed, firstId.c_str()), nullptr);
    EXPECT_EQ(W(leaf(B, "a"))->totalBasket.use, 0);
    // The handler has freed first, so it is taken out of pooled.
    std::erase(pooled, first);
    // This skips the grant notices from the first pass.
    grants();
    baskets(leaf(B, "a"), 4);
    allocateAndNotify(leaf(B, "a"));
    EXPECT_EQ(second->use, 4);
    // The next pass gives all of b1 to second.
    EXPECT_EQ(grants(), (std::vector<GrantHosts>{GrantHosts{{"b1", 4}}}));
    // Unknown id, undecodable body, unregistered channel.
    char *none = const_cast<char *>("nosuch");
    // An unknown id gets 4, an undecodable body gets 3 with a return of 0, and an unregistered
    // channel gets 19.
    call(zorallocfree, &none, idCoder);
    EXPECT_EQ(lastStatus(), 4);
    EXPECT_EQ(callRaw(zorallocfree, std::string("\0\0\0\x40", 4)), 0);
    EXPECT_EQ(lastStatus(), 3);
    hashremove(clientTable.ctab, SockKey(loop->chan).text);
    callRaw(zorallocfree, "");
    EXPECT_EQ(lastStatus(), 19);
    hashinstall(clientTable.ctab, SockKey(loop->chan).text, &client);
}

}  // namespace
