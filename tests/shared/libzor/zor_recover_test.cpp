// Failover recovery of the kernel client library: a registered client loses
// its master m1 (127.0.0.2), the library moves to m2 (127.0.0.3, same port),
// registers again and hands over exactly what changed meanwhile. The two
// names come from the cluster hosts file.
#include <condition_variable>
#include <mutex>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_internal.h"
#include "tests/shared/libzor/client_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"

namespace {

// Bounds every wait for callback lines; a wait that runs out returns the lines seen so far, so the
// equality checks then fail instead of hanging.
constexpr auto kPatience = std::chrono::seconds(15);
// Both masters listen on the same scripted-kernel port; only the address tells them apart.
const char kM1[] = "127.0.0.2";
const char kM2[] = "127.0.0.3";

// The masters' names in the hosts file of the client's configuration
// directory, read by the first lookup of the process.
class MasterNames : public ::testing::Environment {
  public:
    // The hosts file gives the two addresses the names m1 and m2 used by connectTo below; tav.conf
    // points TAV_CONFDIR at the same directory, and TAV_ENVDIR tells the library where tav.conf
    // is.
    void SetUp() override {
        dir.write("hosts", std::string(kM1) + " m1\n" + kM2 + " m2\n");
        dir.write("tav.conf", "TAV_CONFDIR=" + dir.path() + "\n");
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
    }
    ScratchDir dir;
};
::testing::Environment *const names = ::testing::AddGlobalTestEnvironment(new MasterNames);

// Maps a null text to an empty one, so the callbacks can print records whose texts are absent.
std::string s(const char *p) {
    return p ? p : "";
}

// What the callbacks saw, one line each, in order.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    // Waits for a line that starts with `prefix`; all lines so far.
    std::vector<std::string> waitFor(const std::string &prefix) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate scans every line so far, so a line that arrived before the wait started
        // still counts.
        changed.wait_for(lock, kPatience, [&] {
            for (const std::string &l : lines)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
        return lines;
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Empties the record and returns what it held, so each phase of a test compares only its
        // own lines.
        return std::exchange(lines, {});
    }
};
// The callbacks capture nothing, so they reach this record through the global.
Seen seen;

std::string hostsText(const zor_host_t *hosts, int n) {
    std::string out;
    // Each host appears as " host:slots", for example " hostB:1".
    for (int i = 0; i < n; i++) out += cat(" ", s(hosts[i].host), ":", hosts[i].slots);
    return out;
}

// Each callback turns its record into one line and returns 0.
zorCallbacks callbacks() {
    zorCallbacks cb{};
    cb.allocReply = [](zor_allocreply_t *r) {
        seen.add("alloc " + s(r->allocId) + hostsText(r->hosts, r->count));
        return 0;
    };
    cb.reclaim = [](zor_reclaim_t *r) {
        std::string line = "reclaim";
        for (int i = 0; i < r->count; i++)
            line += " [" + s(r->entries[i].allocId) +
                    hostsText(r->entries[i].hosts, r->entries[i].count) + " " +
                    std::to_string(r->entries[i].flags) + "]";
        seen.add(line);
        return 0;
    };
    cb.containerStateChg = [](zor_containerstatechg_t *c) {
        seen.add("container " + s(c->containerId) + " " + std::to_string(c->state) + " " +
                 std::to_string(c->exitStatus));
        return 0;
    };
    cb.hostStateChange = [](zor_hoststatechange_t *h) {
        seen.add("host " + s(h->host) + " " + std::to_string(h->state) + " " + s(h->allocId) + " " +
                 std::to_string(h->slots));
        return 0;
    };
    cb.connectionLost = [](char *) {
        seen.add("lost");
        return 0;
    };
    cb.recoverDone = [](char *) {
        seen.add("recovered");
        return 0;
    };
    cb.recoverFailed = [](char *, int code) {
        seen.add("failed " + std::to_string(code));
        return 0;
    };
    // Unlike reclaim, the extended record holds pointers to its entries.
    cb.reclaimExt = [](zor_reclaim_ext_t *r) {
        std::string line = "reclaimext";
        for (int i = 0; i < r->count; i++)
            line += " [" + s(r->entries[i]->allocId) +
                    hostsText(r->entries[i]->hosts, r->entries[i]->count) + " " +
                    std::to_string(r->entries[i]->flags) + "]";
        seen.add(line);
        return 0;
    };
    return cb;
}

// The kernel's view of the client: allocations {id: hosts} and containers
// {id: state}, encoded as a registration reply.
struct KernelState {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> allocs;
    std::vector<std::pair<std::string, int>> containers;

    std::string registrationReply(bool ext) const {
        // The records keep raw pointers into these strings, so they stay valid only while the
        // vector never reallocates, which the reserve of 256 covers for the states used here.
        std::vector<std::string> texts;  // stable storage for the records' texts
        texts.reserve(256);
        // Stores a copy of the text and returns a pointer to the stored copy.
        auto keep = [&](const std::string &t) { return texts.emplace_back(t).data(); };
        std::vector<std::vector<zor_host_t>> hosts;
        std::vector<std::vector<zor_hostattr_t>> attrs;
        std::vector<zor_allocreq_t> reqs(allocs.size());
        std::vector<zor_allocation_t> list(allocs.size());
        hosts.reserve(allocs.size());
        attrs.reserve(allocs.size());
        for (size_t i = 0; i < allocs.size(); i++) {
            hosts.emplace_back();
            for (auto &[h, slots] : allocs[i].second) hosts.back().push_back({keep(h), slots});
            // Each host gets an empty attribute, so an allocation has as many attributes as hosts.
            attrs.emplace_back(hosts.back().size(), zor_hostattr_t{0, nullptr});
            reqs[i].consumer = keep("/apps");
            reqs[i].name = keep("");
            list[i].allocId = keep(allocs[i].first);
            list[i].request = &reqs[i];
            list[i].count = static_cast<int>(hosts.back().size());
            list[i].host = hosts.back().data();
            list[i].hostattr = attrs.back().data();
            list[i].client = keep("client1");
            list[i].user = keep("u");
        }
        std::vector<zor_container_t> cs(containers.size());
        for (size_t i = 0; i < containers.size(); i++) {
            cs[i].id = keep(containers[i].first);
            cs[i].state = containers[i].second;
            cs[i].allocId = keep("a1");
            // A container in state 4 reports exit status 7 and every other one 0, which is where
            // the expected "container c1 4 7" comes from.
            cs[i].exitStatus = containers[i].second == 4 ? 7 : 0;
            // Each container gets its own spec, freed again once the body is encoded.
            cs[i].spec = zor_create_containerSpec();
            zor_init_rusage(&cs[i].rusage);
        }
        zor_registerreply_t reply{};
        reply.client = {keep("client1"), keep(""), nullptr, 0, 0};
        reply.allocations = {static_cast<int>(list.size()), list.data()};
        reply.containers = {static_cast<int>(cs.size()), cs.data()};
        // The extended encoder is used only for the extended registration opcode.
        std::string body = ext ? kernelBody(xdr_zor_registerreply_ext, &reply)
                               : kernelBody(xdr_zor_registerreply, &reply);
        for (auto &c : cs) zor_free_containerSpec(c.spec);
        return kernelMessage(ZOR_CLIENT_REGISTER_ACK, body);
    }
};

// Host states the kernel reports, as a host information reply.
std::string hostInfoReply(const std::vector<std::pair<std::string, int>> &states) {
    std::vector<std::string> names;
    names.reserve(states.size());
    std::vector<zor_hostinfo_t> hosts;
    // Every host record points into names, which was reserved beforehand so those pointers are not
    // moved.
    for (auto &[h, state] : states) hosts.push_back({names.emplace_back(h).data(), state, nullptr});
    zor_hostinfo_reply_t reply{0, nullptr, static_cast<int>(hosts.size()), hosts.data()};
    return kernelMessage(ZOR_HOST_INFO_REPLY, kernelBody(xdr_zor_hostinfo_reply, &reply));
}

class RecoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // seen is global, so lines left over from an earlier test are discarded first.
        seen.take();
        ASSERT_TRUE(kernel.ok());
    }
    // A client registered with `before`; the kernel then knows `after`.
    ConnPtr registered(const KernelState &before, int opcode = ZOR_CLIENT_REGISTER) {
        // The registration answer is scripted before connecting, encoded the extended way only for
        // the extended opcode.
        answer(kernel, opcode, before.registrationReply(opcode == ZOR_CLIENT_REGISTER_EXT));
        ConnPtr conn = connectTo("m1 m2", kernel.port(), 2);
        EXPECT_NE(conn.get(), nullptr);
        if (!conn) return conn;
        zorCallbacks cb = callbacks();
        char name[] = "client1";
        zor_registerreq_t req{name, nullptr, &cb, 0, 0};
        zor_allocation_info_reply_t allocs{};
        zor_container_info_reply_t containers{};
        zor_reclaim_ext_info_reply_t reclaims{};
        // For the plain opcode the same storage is freed as the plain reclaim record, hence the
        // cast.
        EXPECT_EQ(zor_register3(conn.get(), &req, &allocs, &containers, &reclaims, opcode), 0);
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
        if (opcode == ZOR_CLIENT_REGISTER_EXT)
            zor_free_reclaim_ext_info_reply(&reclaims);
        else
            zor_free_reclaim_info_reply(reinterpret_cast<zor_reclaim_info_reply_t *>(&reclaims));
        return conn;
    }
    // Moves the client from the master it is on to the other one.
    void failover(const char *from, const char *to) {
        // The target master starts listening before the current one stops and the connection is
        // dropped, so the library's reconnect can only land on the target.
        kernel.setListening(to, true);
        kernel.setListening(from, false);
        kernel.drop();
    }
    ScriptedKernel kernel{{kM1, kM2}};
};

// Compared with kBefore, kAfter takes hostB from a1, adds hostD to a2, drops a4, adds a3, moves c1
// to state 4, keeps c2 and drops c3.
const KernelState kBefore{{{"a1", {{"hostA", 2}, {"hostB", 1}}},
                           {"a2", {{"hostC", 1}, {"hostA", 1}}},
                           {"a4", {{"hostE", 1}}}},
                          {{"c1", 2}, {"c2", 2}, {"c3", 2}}};
const KernelState kAfter{{{"a1", {{"hostA", 2}}},
                          {"a2", {{"hostC", 1}, {"hostA", 1}, {"hostD", 2}}},
                          {"a3", {{"hostF", 1}}}},
                         {{"c1", 4}, {"c2", 2}}};

TEST_F(RecoverTest, DifferencesArriveInOrderAndOnlyOnce) {
    // Both registration opcodes are run, and they differ only in whether the reclaim arrives as
    // reclaim or reclaimext.
    for (int opcode : {ZOR_CLIENT_REGISTER, ZOR_CLIENT_REGISTER_EXT}) {
        SCOPED_TRACE(opcode);
        // Listening is reset each round, since the previous round ends on m1 after its second
        // failover.
        kernel.setListening(kM1, true);
        kernel.setListening(kM2, false);
        ConnPtr conn = registered(kBefore, opcode);
        ASSERT_NE(conn.get(), nullptr);
        answer(kernel, opcode, kAfter.registrationReply(opcode == ZOR_CLIENT_REGISTER_EXT));
        answer(kernel, ZOR_HOST_INFO, hostInfoReply({{"hostA", 1}, {"hostB", 0}, {"hostC", 0}}));
        failover(kM1, kM2);
        std::vector<std::string> got = seen.waitFor("recovered");
        std::string reclaim = opcode == ZOR_CLIENT_REGISTER_EXT ? "reclaimext" : "reclaim";
        // Traced from kBefore to kAfter: hostA is in state 1 for a1 with 2 slots and for a2 with
        // 1, while hostB and hostC in state 0 give no line; c1 now in state 4 and the vanished c3
        // are reported, c2 is not; the lost hostB of a1 and the whole of a4 are reclaimed; hostD
        // of a2 and the new a3 arrive as allocations.
        const std::vector<std::string> expected = {
            "lost",
            "host hostA 1 a1 2",
            "host hostA 1 a2 1",
            "container c1 4 7",
            "container c3 0 0",
            reclaim + " [a1 hostB:1 0] [a4 hostE:1 1]",
            "alloc a2 hostD:2",
            "alloc a3 hostF:1",
            "recovered",
        };
        EXPECT_EQ(got, expected);
        // The last accepted connection came in on m2, so recovery used the other master.
        EXPECT_EQ(kernel.acceptedOn().back(), kM2);
        seen.take();

        // The client releases what it lost, frees what the kernel no longer has
        // (answered 4), and lowers an affinity demand (no host released): a
        // second failover with the same kernel state then changes nothing.
        zorConn *c = conn.get();
        answer(kernel, ZOR_RELEASE_REQ, kernelMessage(ZOR_RELEASE_REQ_REPLY));
        char a1[] = "a1", a2[] = "a2", hostB[] = "hostB", hostD[] = "HOSTD";
        zor_host_t b[] = {{hostB, 1}};
        zor_releasereq_t release{a1, 1, b, 0, 0, nullptr};
        ASSERT_EQ(zor_releasereq(c, &release), 0);
        zor_host_t d[] = {{hostD, 2}};
        zor_releasereq_t affinity{a2, 1, d, 0x20, 0, nullptr};
        ASSERT_EQ(zor_releasereq(c, &affinity), 0);
        answer(kernel, ZOR_ALLOC_FREE, kernelMessage(ZOR_ALLOC_FREE_ACK, "", 4));
        char *a4 = strdup("a4");
        // The kernel refuses the free with status 4, which becomes both the -1 result and
        // zor_errno 4.
        EXPECT_EQ(zor_allocfree(c, &a4), -1);
        EXPECT_EQ(zor_errno, 4);
        free(a4);
        failover(kM2, kM1);
        got = seen.waitFor("recovered");
        // After these calls, the second failover with the same kernel state must produce nothing
        // between "lost" and "recovered".
        EXPECT_EQ(got, (std::vector<std::string>{"lost", "recovered"}));
        seen.take();
    }
}

TEST_F(RecoverTest, HostStatesFollowAnAllocationWhoseHostsChanged) {
    // A host state is looked up in the allocation's hosts, then a host before
    // it is released: the next failover must find the state where it now is.
    kernel.setListening(kM1, true);
    kernel.setListening(kM2, false);
    // In before, hostA is the second host of a1; after releasing hostB it becomes the first.
    const KernelState before{{{"a1", {{"hostB", 1}, {"hostA", 1}}}}, {}};
    const KernelState after{{{"a1", {{"hostA", 1}}}}, {}};
    ConnPtr conn = registered(before);
    ASSERT_NE(conn.get(), nullptr);
    // The kernel still reports the before state here, so this failover only adds the host state
    // line.
    answer(kernel, ZOR_CLIENT_REGISTER, before.registrationReply(false));
    answer(kernel, ZOR_HOST_INFO, hostInfoReply({{"hostA", 1}}));
    failover(kM1, kM2);
    EXPECT_EQ(seen.waitFor("recovered"),
              (std::vector<std::string>{"lost", "host hostA 1 a1 1", "recovered"}));
    seen.take();

    answer(kernel, ZOR_RELEASE_REQ, kernelMessage(ZOR_RELEASE_REQ_REPLY));
    char a1[] = "a1", hostB[] = "hostB";
    zor_host_t b[] = {{hostB, 1}};
    zor_releasereq_t release{a1, 1, b, 0, 0, nullptr};
    ASSERT_EQ(zor_releasereq(conn.get(), &release), 0);
    answer(kernel, ZOR_CLIENT_REGISTER, after.registrationReply(false));
    answer(kernel, ZOR_HOST_INFO, hostInfoReply({{"hostA", 1}}));
    failover(kM2, kM1);
    EXPECT_EQ(seen.waitFor("recovered"), (std::vector<std::string>{"lost", "recovered"}));
}

TEST_F(RecoverTest, RefusedRegistrationEndsRecovery) {
    ConnPtr conn = registered(KernelState{});
    ASSERT_NE(conn.get(), nullptr);
    // The kernel refuses the registration with status 24, and the failure callback is expected to
    // receive 19 rather than that status.
    answer(kernel, ZOR_CLIENT_REGISTER, kernelMessage(ZOR_CLIENT_REGISTER_ACK, "", 24));
    failover(kM1, kM2);
    EXPECT_EQ(seen.waitFor("failed"), (std::vector<std::string>{"lost", "failed 19"}));
}

TEST_F(RecoverTest, RoundsStartAgainUntilAMasterRegisters) {
    ConnPtr conn = registered(KernelState{});
    ASSERT_NE(conn.get(), nullptr);
    // A registration reply that does not decode starts another round, a
    // second later: a master that keeps failing is not asked in a tight loop.
    answer(kernel, ZOR_CLIENT_REGISTER, kernelMessage(ZOR_CLIENT_REGISTER_ACK, "xx"));
    auto lost = std::chrono::steady_clock::now();
    failover(kM1, kM2);
    // Several registration requests must arrive while the reply still cannot be decoded; the
    // elapsed time of at least two seconds shows the rounds are spaced out.
    ASSERT_TRUE(kernel.waitForOpcode(ZOR_CLIENT_REGISTER, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::seconds(2));
    // Only now is a valid registration scripted, so the next round succeeds.
    answer(kernel, ZOR_HOST_INFO, hostInfoReply({}));
    answer(kernel, ZOR_CLIENT_REGISTER, KernelState{}.registrationReply(false));
    EXPECT_EQ(seen.waitFor("recovered"), (std::vector<std::string>{"lost", "recovered"}));
}

TEST_F(RecoverTest, CloseDuringRecoveryEndsItQuietly) {
    ConnPtr conn = registered(KernelState{});
    ASSERT_NE(conn.get(), nullptr);
    // With neither master listening, recovery cannot reconnect; closing the connection must end it
    // without a failure line, so only "lost" is ever seen.
    kernel.setListening(kM1, false);
    kernel.setListening(kM2, false);
    kernel.drop();
    EXPECT_EQ(seen.waitFor("lost"), (std::vector<std::string>{"lost"}));
    conn.reset();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"lost"}));
}

}  // namespace
