// The client manager in-process, over real loopback channels: the zombie
// timing of the housekeeping on a moved clock, the reclaim lists of the
// registration reply, the block-list and consumer-path checks against
// fixture allocations and trees, the host attributes, and the host and
// container state changes pushed to connected clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"
#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/records.h"
#include "zorkd/store/store.h"

namespace {

// A fixed start time for the moved clock, from which every case counts its seconds.
constexpr time_t kStart = 1800000000;

// The daemon record that zkd is pointed at, reset to empty for each test.
ZorkdRecord record;

// A request handled as the intake would: 0, or -1 to close the channel.
int call(channel_t *chan, int opcode, std::string body = "") {
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<unsigned>(body.size()), XDR_DECODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = static_cast<int>(body.size());
    h.seqno = 3;
    int rc = switch_(chan, &xdrs, &h);
    xdr_destroy(&xdrs);
    return rc;
}

int lastStatus(LoopbackChannel &conn) {
    auto q = conn.queued();
    // -1 stands for no reply queued at all.
    return q.empty() ? -1 : q.back().status;
}

std::string registration(const std::string &name, int flags = 0, int keepAlive = 0) {
    // A registration body is a name, an empty string, the flags and the keep-alive in minutes.
    return xdrString(name) + xdrString("") + xdrInt(flags) + xdrInt(keepAlive);
}

// Decodes a queued message's body with `coder`.
template <class T>
bool decode(const std::string &message, T *out, bool_t (*coder)(XDR *, T *, zor_msghdr *)) {
    // The header is decoded before the body, so a full queued message can be passed in.
    std::string copy = message;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), static_cast<unsigned>(copy.size()), XDR_DECODE);
    zor_msghdr h;
    bool ok = xdr_header(&xdrs, &h) && coder(&xdrs, out, &h);
    xdr_destroy(&xdrs);
    return ok;
}

class ClientsTest : public ::testing::Test {
  protected:
    // The caches, the client table, the handlers and acbTab are made once per process by the
    // static initialiser, because they stay in place between tests. Each test gets a fresh record
    // and a clock set to kStart.
    void SetUp() override {
        zkd = &record;
        record = ZorkdRecord{};
        record.libDir = const_cast<char *>("/nonexistent");
        static bool once = [] {
            makeCaches();
            clientinit();  // no plug-in here: the daemon runs open
            clientHandlers();
            acbTab = hashmake(11);
            return true;
        }();
        (void)once;
        zor_clock_set(kStart);
    }

    void TearDown() override {
        // Owners are read before the clients are cleaned up, because a reclaim record whose
        // allocation went back to the pool must not be read afterwards.
        std::vector<Allocation *> owners;
        for (Reclamation *r : reclaims_) owners.push_back(r->alloc);
        // clientcleanup takes the head off the list, so the loop ends once every client is gone.
        while (clientTable.ccb->num > 0)
            clientcleanup(reinterpret_cast<ClientControlBlock *>(clientTable.ccb->forw));
        // An allocation given back went to the pool with its reclaim records.
        std::set<Allocation *> givenBack;
        for (Allocation *a : allocs_) {
            // A null id marks an allocation that cleanup already gave back.
            if (!a->id) {
                givenBack.insert(a);
                continue;
            }
            // Reclaim records are only unlinked here, because reclaims_ frees the ones still owned
            // by the test.
            while (listdeque(a->reclaimedRecords)) {
            }
            freeAllocation(a);
        }
        for (size_t i = 0; i < reclaims_.size(); i++) {
            Reclamation *r = reclaims_[i];
            if (givenBack.count(owners[i])) continue;
            hashdestroy(r->hosts);
            hashdestroy(r->candidates);
            free(r);
        }
        zor_clock_release();
    }

    // Registers over the channel; the record.
    ClientControlBlock *registerAs(LoopbackChannel &conn, const std::string &name, int flags = 0,
                                   int keepAlive = 0) {
        EXPECT_EQ(call(conn.chan, ZOR_CLIENT_REGISTER, registration(name, flags, keepAlive)), 0);
        EXPECT_EQ(lastStatus(conn), 0);
        return clientbyname(name.c_str());
    }

    // The id and the consumer "/a/b" are heap copies. The allocation is put on the client's wait
    // list, in its allocTab and in the global acbTab, and allocs_ keeps it for TearDown.
    Allocation *allocFor(ClientControlBlock *client, const char *id) {
        Allocation *a = getAllocRec();
        a->id = strdup(id);
        a->consumer = strdup("/a/b");
        a->client = client;
        listpush(client->wait, a);
        hashinstall(client->allocTab, id, a);
        hashinstall(acbTab, id, a);
        allocs_.push_back(a);
        return a;
    }

    // A reclaim of the allocation recalling `hosts` (recalled, transferred).
    Reclamation *reclaimOf(Allocation *a, std::vector<HostAcct *> hosts,
                           std::vector<const char *> candidates = {}) {
        // Hosts are keyed by their names. Candidates form a name set whose values all point back
        // to the reclaim. The record goes onto the allocation's list and into reclaims_.
        auto *r = static_cast<Reclamation *>(calloc(1, sizeof(Reclamation)));
        r->alloc = a;
        r->hosts = hashmake(11);
        r->candidates = hashmake(11);
        for (HostAcct *h : hosts) hashinstall(r->hosts, h->name, h);
        for (const char *c : candidates) hashinstall(r->candidates, c, r);
        listpush(a->reclaimedRecords, r);
        reclaims_.push_back(r);
        return r;
    }

    std::vector<Allocation *> allocs_;
    std::vector<Reclamation *> reclaims_;
};

// The name is not copied, so the string has to outlive the account.
HostAcct account(const char *name, int recalled = 0, int transfer = 0) {
    HostAcct h{};
    h.name = const_cast<char *>(name);
    h.slots.numRecalled = recalled;
    h.slots.numTransfer = transfer;
    return h;
}

TEST_F(ClientsTest, ZombiesExpireOnTheClockAfterTheirKeepPeriod) {
    struct Step {
        time_t advance;
        int state;  // 0: removed
    };
    struct Case {
        const char *name;
        int flags;      // registration flags; -1 for a record restored from the status file
        int keepAlive;  // minutes
        std::vector<Step> steps;
    };
    // With ZOR_REGISTER_TIMEOUT_VALID and 5 minutes, the zombie is still there at 299 s and gone
    // at 300 s. Without the flag the keep is 900 s. The restored record stays registered at +300
    // and becomes a zombie at +301. It is then removed 900 s later, at +1201, even though its
    // keep-alive is -1.
    const Case cases[] = {
        {"keep-alive of 5 minutes", ZOR_REGISTER_TIMEOUT_VALID, 5, {{299, 2}, {1, 0}}},
        {"default keep", 0, 0, {{899, 2}, {1, 0}}},
        {"restored and never back", -1, 0, {{300, 1}, {1, 2}, {899, 2}, {1, 0}}},
    };
    for (const Case &c : cases) {
        zor_clock_set(kStart);
        ClientControlBlock *client;
        if (c.flags >= 0) {
            LoopbackChannel conn;
            client = registerAs(conn, c.name, c.flags, c.keepAlive);
            ASSERT_NE(client, nullptr) << c.name;
            allocFor(client, c.name);
            // Closing the channel makes the client a zombie in state 2, with no channel and its
            // ztime set to the moment of closing.
            closeChannel(conn.chan);
            EXPECT_EQ(client->state, 2) << c.name;
            EXPECT_EQ(client->chan, nullptr) << c.name;
            EXPECT_EQ(client->ztime, kStart) << c.name;
        } else {
            // Back from the status file after a restart: registered, no channel.
            ClientStatusRecord rec{strdup(c.name), 1, 1, -1, 0, nullptr, nullptr};
            ASSERT_EQ(recoverclient(&rec), 0);
            client = clientbyname(c.name);
            // A record restored as registered takes the current clock as its last heartbeat.
            EXPECT_EQ(client->lastheartbeat, kStart);
        }
        time_t now = kStart;
        for (const Step &s : c.steps) {
            now += s.advance;
            zor_clock_set(now);
            client_housekeeping();
            ClientControlBlock *found = clientbyname(c.name);
            EXPECT_EQ(found ? found->state : 0, s.state) << c.name << " at +" << now - kStart;
        }
        // Removing a zombie also removes the allocation that allocFor made under the client's
        // name.
        EXPECT_EQ(hashlookup(acbTab, c.name), nullptr) << c.name;
    }
}

TEST_F(ClientsTest, RecoveredRecords) {
    struct Case {
        const char *name;
        int state, flags;
        int result;
        time_t lastheartbeat;
        bool afterFirstPass;  // still there after a housekeeping pass
    };
    // A registered record gets the clock as its heartbeat, and a zombie gets 0. State 3 is refused
    // with -1. The second "registered" is refused because the first one already holds the name.
    const Case cases[] = {
        {"registered", 1, 1, 0, kStart, true},
        {"zombie", 2, 1, 0, 0, true},
        {"zombie that may not stay", 2, 0, 0, 0, false},
        {"unknown state", 3, 1, -1, 0, false},
        {"registered", 1, 1, -1, 0, true},  // the name is taken by now
    };
    for (const Case &c : cases) {
        int ztime = static_cast<int>(kStart - 10);
        ClientStatusRecord rec{strdup(c.name), c.state, c.flags, 5, ztime, strdup("d"), nullptr};
        EXPECT_EQ(recoverclient(&rec), c.result) << c.name;
        freeClientRecord(&rec);
        ClientControlBlock *client = clientbyname(c.name);
        if (c.result == 0) {
            ASSERT_NE(client, nullptr) << c.name;
            EXPECT_EQ(client->state, c.state);
            EXPECT_EQ(client->ztime, ztime);
            EXPECT_EQ(client->keepAlive, 5);
            EXPECT_EQ(client->lastheartbeat, c.lastheartbeat);
            EXPECT_STREQ(client->user, "");
            EXPECT_EQ(client->chan, nullptr);
        }
    }
    // The clock has not moved, so only 10 s have passed since ztime. Even so, the zombie restored
    // with flags 0 is dropped by this first pass, while the one with flags 1 stays.
    client_housekeeping();
    for (const Case &c : cases) {
        if (c.result == 0) {
            EXPECT_EQ(clientbyname(c.name) != nullptr, c.afterFirstPass) << c.name;
        }
    }
}

TEST_F(ClientsTest, ReclaimListsTellTimeoutsAndMoveDeadlines) {
    LoopbackChannel conn;
    ClientControlBlock *client = registerAs(conn, "reclaimed");
    // Per host, recalled less transferred gives 2 for h1 and 1 for h2, 3 in all.
    HostAcct h1 = account("h1", 3, 1), h2 = account("h2", 1, 0);
    struct Case {
        time_t deadline;  // from now
        int timeout;
        time_t moved;  // the new deadline, from now
    };
    // The timeout is the deadline less now less 120. When that is not positive, as for -10 and 50,
    // it is sent as 0 and the deadline is moved to now plus 120. A deadline at +500 gives 380 and
    // stays where it is.
    const Case cases[] = {{-10, 0, 120}, {50, 0, 120}, {500, 380, 500}};
    for (const Case &c : cases) {
        Allocation *a = allocFor(
            client, ("a" + std::to_string(c.timeout) + std::to_string(c.deadline)).c_str());
        a->deadline = kStart + c.deadline;
        // A reclaim with no recalled host is left out, so each reply lists only one entry.
        reclaimOf(a, {}, {"c0"});  // no recalled host: not told
        reclaimOf(a, {&h1, &h2}, {"c1", "c2"});

        zor_reclaim_info_reply_t plain{};
        ASSERT_EQ(fillReclaimInfoReply4Client(&plain, client), 0);
        ASSERT_EQ(plain.count, 1);
        EXPECT_EQ(plain.timeouts[0], c.timeout) << c.deadline;
        EXPECT_EQ(a->deadline, kStart + c.moved) << c.deadline;
        zor_reclaim_entry_t &e = plain.entries[0];
        EXPECT_STREQ(e.allocId, a->id);
        EXPECT_STREQ(e.consumer, "/a/b");
        ASSERT_EQ(e.count, 2);
        int slots = e.hosts[0].slots + e.hosts[1].slots;
        EXPECT_EQ(slots, 3);  // recalled less transferred, per host
        zor_free_reclaim_info_reply(&plain);

        zor_reclaim_ext_info_reply_t ext{};
        ASSERT_EQ(fillReclaimExtInfoReply4Client(&ext, client), 0);
        ASSERT_EQ(ext.count, 1);
        EXPECT_EQ(ext.entries[0]->candidateCount, 2);
        zor_free_reclaim_ext_info_reply(&ext);

        // Reset for the next case.
        listremove(client->wait, a);
        hashremove(client->allocTab, a->id);
        listfree(a->reclaimedRecords, [](void *) {});
        a->reclaimedRecords = listmake("reclaimed records");
    }
    zor_reclaim_info_reply_t none{};
    EXPECT_EQ(fillReclaimInfoReply4Client(&none, client), 0);
    EXPECT_EQ(none.count, 0);
    // A null reply gives -1.
    EXPECT_EQ(fillReclaimInfoReply4Client(nullptr, client), -1);
}

TEST_F(ClientsTest, TakingOverAZombieHandsBackItsAllocationsAndReclaims) {
    ClientControlBlock *client;
    {
        LoopbackChannel old;
        client = registerAs(old, "svc");
        Allocation *a = allocFor(client, "17");
        a->deadline = kStart + 300;
        // The host account is static because the reclaim's host table keeps pointing at it after
        // the block ends.
        static HostAcct h = account("h1", 2);
        reclaimOf(a, {&h}, {"spare"});
        closeChannel(old.chan);
    }
    LoopbackChannel conn;
    // A new channel registers under the zombie's name and gets exactly one reply. That reply
    // carries the zombie's allocation 17 and one extended reclaim with a timeout of 180, which is
    // 300 less the 120 margin.
    ASSERT_EQ(call(conn.chan, ZOR_CLIENT_REGISTER_EXT, registration("svc")), 0);
    auto messages = conn.messages();
    ASSERT_EQ(messages.size(), 1u);
    zor_registerreply_t r{};
    ASSERT_TRUE(decode(messages[0], &r, xdr_zor_registerreply_ext));
    EXPECT_STREQ(r.client.name, "svc");
    ASSERT_EQ(r.allocations.count, 1);
    EXPECT_STREQ(r.allocations.allocations[0].allocId, "17");
    ASSERT_EQ(r.reclaimsExt.count, 1);
    EXPECT_EQ(r.reclaimsExt.timeouts[0], 180);
    EXPECT_EQ(r.reclaimsExt.entries[0]->candidateCount, 1);
    xdr_freeRecord(xdr_zor_registerreply_ext, &r, nullptr);
    // The zombie's record is taken over rather than replaced. It is marked extended and bound to
    // the new channel.
    EXPECT_EQ(clientbyname("svc"), client);
    EXPECT_EQ(client->regFlags & CLIENT_REG_EXTENDED, CLIENT_REG_EXTENDED);
    EXPECT_EQ(clientbychan(conn.chan), client);
}

TEST_F(ClientsTest, ARegistrationUnderAnotherNameFreesTheChannelsFirstRecord) {
    LoopbackChannel conn;
    ClientControlBlock *first = registerAs(conn, "first");
    // The second name on the same channel makes the first record a zombie with no channel, and the
    // channel now maps to the second.
    ClientControlBlock *second = registerAs(conn, "second");
    EXPECT_EQ(clientbychan(conn.chan), second);
    EXPECT_EQ(first->state, 2);
    EXPECT_EQ(first->chan, nullptr);
    // Closing the channel then turns the second record into a zombie and leaves the channel mapped
    // to no client.
    closeChannel(conn.chan);
    EXPECT_EQ(second->state, 2);
    EXPECT_EQ(clientbychan(conn.chan), nullptr);
}

TEST_F(ClientsTest, BlockListRemovalIsAllOrNothing) {
    LoopbackChannel conn;
    ClientControlBlock *client = registerAs(conn, "blocker");
    Allocation *a = allocFor(client, "9");
    if (!a->blocked) a->blocked = hashmake(11);
    for (const char *h : {"h1", "h2"})
        hashinstall(a->blocked, h, strdup(h));  // a set: names as values
    auto names = [](std::vector<std::string> hosts) {
        // The body is the allocation id, a count and that many host names.
        std::string body = xdrString("9") + xdrInt(static_cast<int>(hosts.size()));
        for (const std::string &h : hosts) body += xdrString(h);
        return body;
    };
    struct Case {
        std::string body;
        int status;
        int blockedLeft;
    };
    // h3 is not blocked, so the whole request gets 82 and h1 stays. A trailing int after the names
    // is ignored. A count of 2 followed by only one name gets 3 and removes nothing.
    const Case cases[] = {
        {names({"h1", "h3"}), 82, 2},
        {names({"h1"}) + xdrInt(5), 0, 1},
        {xdrString("9") + xdrInt(2) + xdrString("h2"), 3, 1},
        {names({"h2"}), 0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(call(conn.chan, ZOR_WHITELIST, c.body), 0);
        EXPECT_EQ(lastStatus(conn), c.status);
        EXPECT_EQ(a->blocked->nentries, c.blockedLeft);
    }
}

TEST_F(ClientsTest, ConsumerPathChecksInOrder) {
    auto tree = [](const char *name, bool withC) {
        ConsumerTree *t = treenew(name);
        t->root = nodenew(name);
        ConsumerNode *a = nodenew("a");
        nodeappend(t->root, a);
        nodeappend(a, nodenew("b"));
        if (withC) nodeappend(t->root, nodenew("c"));
        treemakehashes(t);
        return t;
    };
    // The consumer tree "consumers" has a/b and c under its root, while tree T has only a/b, and
    // U, built below, has only c.
    forest.ctree = tree("consumers", true);
    forest.pcb = tree("T", false);
    forestmakeleafs();  // the consumer's leaf record is looked up in the forest
    ConsumerTree *other = treenew("U");
    other->root = nodenew("U");
    nodeappend(other->root, nodenew("c"));
    treemakehashes(other);
    HostGroup withTree{}, otherTree{}, noTree{};
    withTree.policy = forest.pcb;
    otherTree.policy = other;
    resGroups.hgtab = hashmake(11);
    hashinstall(resGroups.hgtab, "G", &withTree);
    hashinstall(resGroups.hgtab, "O", &otherTree);
    hashinstall(resGroups.hgtab, "N", &noTree);

    struct Case {
        const char *path;
        const char *group;
        int status;
    };
    // An unknown path gets 30. The inner node /a gets 65, and so does /c, a leaf of the consumer
    // tree that is absent from T. An unknown group gets 29. O, whose tree lacks a/b, and N, which
    // has no tree, both get 88.
    const Case cases[] = {
        {"/nosuch", "", 30}, {"/a", "", 65},    {"/c", "", 65},    {"/a/b", "", 0},
        {"/a/b", "X", 29},   {"/a/b", "O", 88}, {"/a/b", "N", 88}, {"/a/b", "G", 0},
    };
    LoopbackChannel conn;
    for (const Case &c : cases) {
        ASSERT_EQ(call(conn.chan, ZOR_VERIFY_CONSUMER_PATH, xdrString(c.path) + xdrString(c.group)),
                  0);
        EXPECT_EQ(lastStatus(conn), c.status) << c.path << " " << c.group;
    }
    // The groups table and U are freed by hand, and freepolicyforest then releases the forest's
    // trees.
    hashdestroy(resGroups.hgtab);
    resGroups.hgtab = nullptr;
    subtreefree(other->root);
    treerecfree(other);
    freepolicyforest();
}

TEST_F(ClientsTest, HostAttributes) {
    HostInfo info{};
    info.hostType = const_cast<char *>("X86_64");
    info.cpuFactor = 2.5f;
    HostRecord host{};
    host.hostName = const_cast<char *>("h1");
    host.info = &info;
    HostGroup group{};
    group.name = const_cast<char *>("rg");
    group.busyTab = hashmake(11);
    HostAcct member{};
    member.slots.numSlots = 8;
    // The group's busy table has an entry for h1 whose slot count each case sets through
    // memberSlots.
    hashinstall(group.busyTab, "h1", &member);

    struct Case {
        const char *name;
        bool linked;
        unsigned flags;
        int numSlots, euse, numFree, memberSlots;
        int count, maxslots;
        const char *distribute;
    };
    // A linked account gives 8 attributes, and maxslots is its own 3 even though the member's
    // count is 6. Flags 4 set distribute to "exclusive". An unlinked account gives 4 attributes,
    // and maxslots is the larger of use plus free and the member's count: 3 plus 2 against 8 gives
    // 8, and 3 plus 7 against 2 gives 10.
    const Case cases[] = {
        {"linked with its own count", true, 4, 3, 0, 0, 8, 6, 3, "exclusive"},
        {"unlinked, the member's count is larger", false, 0, 0, 3, 2, 8, 4, 8, ""},
        {"unlinked, use and free are larger", false, 0, 0, 3, 7, 2, 4, 10, ""},
    };
    for (const Case &c : cases) {
        HostAcct acct{};
        acct.name = const_cast<char *>("h1");
        acct.host = c.linked ? &host : nullptr;
        acct.group = &group;
        acct.flags = c.flags;
        acct.slots.numSlots = c.numSlots;
        acct.slots.euse = c.euse;
        acct.slots.numFree = c.numFree;
        acct.slots.numAffinity = 1;
        member.slots.numSlots = c.memberSlots;
        zor_hostattr_t attrs{};
        ASSERT_EQ(fillHostAttr(&attrs, &acct), 0);
        ASSERT_EQ(attrs.count, c.count) << c.name;
        std::vector<std::string> names;
        for (int i = 0; i < attrs.count; i++) names.push_back(attrs.attributes[i].name);
        // maxslots is always the last attribute, and the distribute value is third from the end.
        const zor_attribute_t *last = &attrs.attributes[attrs.count - 1];
        EXPECT_EQ(names.back(), "maxslots");
        EXPECT_EQ(last->value.value.i, c.maxslots) << c.name;
        EXPECT_STREQ(attrs.attributes[attrs.count - 3].value.value.str, c.distribute) << c.name;
        // Only a linked account starts with the host's cpu factor as a float, followed by its host
        // type.
        if (c.linked) {
            EXPECT_EQ(names[0], "cpuf");
            EXPECT_EQ(attrs.attributes[0].value.type, ZOR_VALUE_FLOAT);
            EXPECT_FLOAT_EQ(attrs.attributes[0].value.value.f, 2.5f);
            EXPECT_STREQ(attrs.attributes[1].value.value.str, "X86_64");
        }
        zor_free_hostattr(&attrs);
    }
    // A null attribute record gives -1.
    EXPECT_EQ(fillHostAttr(nullptr, nullptr), -1);
    hashdestroy(group.busyTab);
}

TEST_F(ClientsTest, HostStateChangesReachConnectedClientsWithTheirEvents) {
    LoopbackChannel live;
    ClientControlBlock *connected = registerAs(live, "live");
    ClientControlBlock *zombie;
    {
        LoopbackChannel gone(CHAN_TRANSPORT_PLAIN, false);
        zombie = registerAs(gone, "gone");
        closeChannel(gone.chan);
    }
    Allocation *mine = allocFor(connected, "1");
    Allocation *theirs = allocFor(zombie, "2");
    // The 3 free slots in the connected client's own account are what each notice reports.
    HostAcct own = account("h1");
    own.slots.numFree = 3;
    hashinstall(mine->hostTab, "h1", &own);
    // The host's one group account lists both allocations, one for the connected client and one
    // for the zombie.
    HostAcct groupAcct = account("h1");
    groupAcct.allocs = initLink();
    enqueueLink(groupAcct.allocs, mine);
    enqueueLink(groupAcct.allocs, theirs);
    HostRecord host{};
    host.hostName = const_cast<char *>("h1");
    host.hostAccts = initLink();
    enqueueLink(host.hostAccts, &groupAcct);

    struct Case {
        int state;
        unsigned status;
        const char *event;  // null: none
    };
    // State 1 logs that the host is unavailable. State 2 with either status bit alone logs that
    // its work will be reclaimed, and with both bits it logs that the host is closed. State 0 logs
    // nothing about the host.
    const Case cases[] = {
        {1, 0, "Host <h1> has become unavailable in cluster"},
        {2, 0x800, "Host <h1> has been closed and its work will be reclaimed"},
        {2, 0x1000, "Host <h1> has been closed and its work will be reclaimed"},
        {2, 0x1800, "Host <h1> has become closed in cluster"},
        {0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SyslogCapture log;
        zor_openlog_syslog("zorkd", "LOG_DEBUG");
        host.status = c.status;
        size_t before = live.messages().size();
        // Each call returns 1 and puts exactly one notice on the live channel, for allocation 1.
        // The zombie's allocation gets nothing.
        EXPECT_EQ(notifyHostStateChange(&host, c.state), 1);
        auto messages = live.messages();
        ASSERT_EQ(messages.size(), before + 1);
        zor_hoststatechange_t chg{};
        ASSERT_TRUE(decode(messages.back(), &chg, xdr_hoststatechange));
        EXPECT_STREQ(chg.host, "h1");
        EXPECT_EQ(chg.state, c.state);
        EXPECT_STREQ(chg.allocId, "1");
        EXPECT_STREQ(chg.client, "live");
        EXPECT_STREQ(chg.consumer, "/a/b");
        EXPECT_EQ(chg.slots, 3);
        xdr_freeRecord(xdr_hoststatechange, &chg, nullptr);
        bool raised = false, any = false;
        for (const std::string &t : log.texts()) {
            if (c.event && t.find(c.event) != std::string::npos) raised = true;
            if (t.find("Host <h1> has") != std::string::npos) any = true;
        }
        EXPECT_EQ(raised, c.event != nullptr) << c.state << " " << c.status;
        // The any check makes sure that state 0 logs no other event line about h1 either.
        EXPECT_EQ(any, c.event != nullptr) << c.state << " " << c.status;
    }
    freeLink(host.hostAccts);
    freeLink(groupAcct.allocs);
    // own lives on the stack, so it is taken out of the allocation's host table before TearDown
    // frees the allocation.
    hashremove(mine->hostTab, "h1");
}

TEST_F(ClientsTest, ContainerStateChangesCarryExitValuesOnlyWhenFinished) {
    LoopbackChannel live;
    ClientControlBlock *client = registerAs(live, "owner");
    ContainerControlBlock container{};
    container.id = const_cast<char *>("42");
    container.allocId = const_cast<char *>("5");
    container.cref = client;
    container.exec.exitStatus = 7;
    container.exec.exitReason = 2;
    struct Case {
        int state, exitStatus, exitReason;
    };
    // State 4 carries the stored exit status 7 and reason 2. State 2 sends 0 for both, even though
    // the container holds 7 and 2.
    for (const Case &c : {Case{4, 7, 2}, Case{2, 0, 0}}) {
        ASSERT_EQ(notifyContainerStateChg(&container, c.state), 0);
        zor_containerstatechg_t chg{};
        ASSERT_TRUE(decode(live.messages().back(), &chg, xdr_containerstatechg));
        EXPECT_STREQ(chg.containerId, "42");
        EXPECT_STREQ(chg.allocId, "5");
        EXPECT_STREQ(chg.client, "owner");
        EXPECT_EQ(chg.state, c.state);
        EXPECT_EQ(chg.exitStatus, c.exitStatus);
        EXPECT_EQ(chg.exitReason, c.exitReason);
        xdr_freeRecord(xdr_containerstatechg, &chg, nullptr);
    }
    // Nothing goes to a client without a channel.
    size_t before = live.messages().size();
    closeChannel(live.chan);
    // With the channel closed, the call still returns 0 but sends nothing.
    EXPECT_EQ(notifyContainerStateChg(&container, 4), 0);
    EXPECT_EQ(live.messages().size(), before);
}

}  // namespace
