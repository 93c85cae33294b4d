// The periodic checks, the rebuild after a restart and the definition rewrite.
#include <fstream>
#include <sstream>

#include "tests/support/scratch_dir.h"
#include "tests/tavsc/engine/engine_fixture.h"

namespace {

using Checks = EngineTest;

// A host of `slots` put straight into the allocation, with `n` NULL instances.
tsc_allocatedHost_t *hostWithNullInstances(tsc_service_t *s, const char *name, int slots, int n) {
    // Skips the grant path: the host goes straight into the allocation, and the allocation's slot
    // total grows by the host's slots.
    zor_host_t entry{const_cast<char *>(name), slots};
    tsc_allocatedHost_t *h = allocatedHostNew(&entry, nullptr);
    h->activity = 0;
    hashinstall(s->allocation->hosts, h->name, h);
    s->allocation->slots += slots;
    for (int i = 0; i < n; i++) makeInstance(s, h, 0);
    // Counts are recomputed once after all instances exist, so checkCounts sees them consistent.
    updateInstanceCounts(s, nullptr, -1);
    return h;
}

// With a failover interval of 60, the clock moves to 1000060 and nothing is released. At 1000061
// the host is released with flags 0, both its instances go, and the host leaves the allocation. So
// the host is given up only after more than the interval has passed.
TEST_F(Checks, AnUnknownHostIsGivenUpAfterTheFailoverIntervalNotAtIt) {
    ServiceShape shape;
    shape.failover = 60;
    tsc_service_t *s = service("u", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 2}}).reply);
    containerEvent("c1", KC_UNKNOWN);
    ck_.clear();
    zor_clock_advance(60);
    checkSI(s);
    EXPECT_TRUE(ck_.releases().empty());
    EXPECT_EQ(2, s->siList->num);
    zor_clock_advance(1);
    checkSI(s);
    checkCounts();
    ASSERT_EQ(1u, ck_.releases().size());
    EXPECT_EQ(0, ck_.releases()[0].flags);
    EXPECT_EQ(0, s->siList->num);
    EXPECT_EQ(nullptr, host(s, "h1"));
}

// The clock never moves between passes. With two missed heartbeats allowed, passes 1 and 2 leave
// the instance running, and pass 3 hangs it and the whole service.
TEST_F(Checks, MissedHeartbeatsMakeAnInstanceHangAtTheThirdPass) {
    ServiceShape shape;
    shape.heartbeat = 10;
    shape.maxMissed = 2;
    tsc_service_t *s = service("hb", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 1}}).reply);
    containerEvent("c1", KC_RUN);
    ASSERT_EQ(SVC_STARTED, s->state);
    tsc_serviceInstance_t *in = instances(s)[0];
    for (int pass = 1; pass <= 3; pass++) {
        checkSI(s);
        checkCounts();
        EXPECT_EQ(pass < 3 ? SI_RUN : SI_HANG, in->state) << pass;
    }
    EXPECT_EQ(SVC_HANG, s->state);
}

// Both starts on h1 fail with status 21, while h2's start succeeds. h1 is given back in one
// release of its two slots, not once per failure. Only h2's instance is left, in SI_START, and the
// starts went out in a single chunk.
TEST_F(Checks, TwoStartsFailingForOneHostInAPassGiveItBackOnce) {
    enableChunks(10);
    tsc_service_t *s = service("two");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    hostWithNullInstances(s, "h1", 2, 2);
    hostWithNullInstances(s, "h2", 1, 1);
    ck_.startStatus = [](const StartRecord &r) { return r.host == "h1" ? 21 : 0; };
    checkSI(s);
    checkCounts();
    ASSERT_EQ(1u, ck_.releases().size());
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"h1", 2}}), ck_.releases()[0].hosts);
    ASSERT_EQ(1, s->siList->num);
    EXPECT_EQ(SI_START, instances(s)[0]->state);
    EXPECT_EQ(1, ck_.chunks());
}

TEST_F(Checks, OrphanContainersAreKilledAtMostEveryFiveMinutes) {
    // An orphan is a running container that is in the containers table and on the delete list.
    auto orphan = [&](const char *id) {
        auto *c = static_cast<tsc_container_t *>(calloc(1, sizeof(tsc_container_t)));
        c->id = strdup(id);
        c->info = static_cast<zor_container_t *>(calloc(1, sizeof(zor_container_t)));
        c->info->state = KC_RUN;
        hashinstall(ctx_.containers, c->id, c);
        listprepend(ctx_.delcbList, c);
    };
    orphan("o1");
    orphan("o2");
    ck_.signalStatus = [](const std::string &id) { return id == "o2" ? 16 : 0; };
    // With the last check set to now, the first pass sends no signals. After 300 seconds, both
    // orphans are signalled. o2's status 16 makes it forgotten, leaving only o1 on the list.
    ctx_.lastContainerCheck = zor_time();
    checkContainer();
    EXPECT_TRUE(ck_.signals().empty());
    zor_clock_advance(300);
    checkContainer();
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), ck_.signals());
    EXPECT_EQ(1, ctx_.delcbList->num);  // the finished one is forgotten
    EXPECT_EQ(nullptr, findContainer("o2"));
    // No time has passed, so this pass sends nothing. With stopContainerImmediately set, the next
    // pass signals o1 anyway, which brings the total to three.
    checkContainer();
    EXPECT_EQ(2u, ck_.signals().size());
    stopContainerImmediately = 1;
    checkContainer();
    EXPECT_EQ(3u, ck_.signals().size());
}

// A registration reply built in memory.
struct Registration {
    std::vector<std::string> texts;
    std::vector<zor_allocation_t> allocs;
    std::vector<zor_allocreq_t> reqs;
    std::vector<zor_host_t> hosts;
    std::vector<zor_container_t> containers;
    zor_allocation_info_reply_t allocReply{};
    zor_container_info_reply_t containerReply{};

    Registration() {
        texts.reserve(200);
        reqs.reserve(20);
        hosts.reserve(20);
        allocs.reserve(20);
        containers.reserve(50);
    }
    char *text(const std::string &s) {
        texts.push_back(s);
        return texts.back().data();
    }
    void alloc(const std::string &id, const std::string &service, const std::string &host,
               int slots) {
        zor_allocreq_t req{};
        // An empty service name gives an allocation with no service named at all.
        req.name = service.empty() ? nullptr : text(service);
        req.max = 100;
        reqs.push_back(req);
        hosts.push_back({text(host), slots});
        zor_allocation_t a{};
        a.allocId = text(id);
        a.request = &reqs.back();
        a.count = 1;
        a.host = &hosts.back();
        allocs.push_back(a);
        // The reply is rebuilt after each push, so its count and pointer match the vector.
        allocReply = {static_cast<int>(allocs.size()), allocs.data()};
    }
    void container(const std::string &id, const std::string &allocId, const std::string &host,
                   const std::string &name, int state) {
        zor_container_t c{};
        c.id = text(id);
        c.allocId = allocId.empty() ? nullptr : text(allocId);
        c.host = text(host);
        c.name = text(name);
        c.state = state;
        containers.push_back(c);
        containerReply = {static_cast<int>(containers.size()), containers.data()};
    }
    void recover() {
        zor_reclaim_info_reply_t none{};
        recoverFromRegistration(&allocReply, &none, &containerReply);
    }
};

// a1 matches svc, while a2 names an unknown service and a3 names none, so both are freed. k3's
// allocation is unknown, k4's host h7 is not in a1, and k5 has no allocation, so those three are
// signalled. k6 has finished and is not signalled. k1 and k2 become instances 3 and 1.
TEST_F(Checks, RebuildMatchesWhatItCanAndGivesBackTheRest) {
    tsc_service_t *s = service("svc");
    Registration r;
    r.alloc("a1", "svc", "h1", 4);
    r.alloc("a2", "nobody", "h1", 1);
    r.alloc("a3", "", "h1", 1);
    r.container("k1", "a1", "h1", "3", KC_RUN);
    r.container("k2", "a1", "h1", "1", KC_UNKNOWN);
    r.container("k3", "a9", "h1", "1", KC_RUN);
    r.container("k4", "a1", "h7", "2", KC_RUN);
    r.container("k5", "", "h1", "5", KC_RUN);
    r.container("k6", "a1", "h1", "6", KC_FINISH);
    r.recover();
    checkCounts();
    auto frees = ck_.frees();
    std::sort(frees.begin(), frees.end());
    EXPECT_EQ((std::vector<std::string>{"a2", "a3"}), frees);
    EXPECT_EQ((std::vector<std::string>{"k3", "k4", "k5"}), ck_.signals());
    ASSERT_NE(nullptr, bySeqno(s, 3));
    EXPECT_EQ(SI_RUN, bySeqno(s, 3)->state);
    EXPECT_EQ(SI_UNKNOWN, bySeqno(s, 1)->state);
    // The host has room for four: the free numbers go to the new instances.
    auto starts = ck_.starts();
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("2", starts[0].name);
    EXPECT_EQ("4", starts[1].name);
    EXPECT_EQ(4, s->siList->num);
    // The allocation came back: the service runs on without a new request.
    EXPECT_EQ(SVC_STARTED, s->state);
    for (const auto &m : kernel_.received()) EXPECT_NE(ZOR_ALLOC_REQ, m.header.opcode);
}

// The minimum of 2 is above the maximum of 1. The returned allocation brings the service to
// allocating with no starts and no new request.
TEST_F(Checks, AServiceWhoseAllocationReturnsReachesAllocatingWithoutANewRequest) {
    ServiceShape shape;
    shape.max = 1;
    shape.min = 2;
    tsc_service_t *s = service("back", shape);
    Registration r;
    r.alloc("a1", "back", "h1", 1);
    r.container("k1", "a1", "h1", "1", KC_START);
    r.recover();
    checkCounts();
    EXPECT_EQ(SVC_ALLOCATING, s->state);
    EXPECT_TRUE(ck_.starts().empty());
    for (const auto &m : kernel_.received()) EXPECT_NE(ZOR_ALLOC_REQ, m.header.opcode);
}

// With per-host indexes on, the name "4:2" gives instance 4 with index 2. For ix2, the name "3"
// has no index part, and recovery ends the process with code 101.
TEST_F(Checks, PerHostIndexNamesAreReadBackAndANameWithoutOneEndsTheController) {
    enableIndexPerHost = 1;
    tsc_service_t *s = service("ix");
    Registration r;
    r.alloc("a1", "ix", "h1", 4);
    r.container("k1", "a1", "h1", "1:1", KC_RUN);
    r.container("k2", "a1", "h1", "4:2", KC_RUN);
    r.recover();
    ASSERT_NE(nullptr, bySeqno(s, 4));
    EXPECT_EQ(2, bySeqno(s, 4)->indexPerHost);
    EXPECT_EQ(1, bySeqno(s, 1)->indexPerHost);
    Registration bad;
    bad.alloc("b1", "ix2", "h1", 1);
    bad.container("k9", "b1", "h1", "3", KC_RUN);
    service("ix2");
    EXPECT_EXIT(bad.recover(), testing::ExitedWithCode(101), "");
}

// Each case's text is stored as the allocation's metadata before recovery. The expected service
// state and held count depend only on that text.
TEST_F(Checks, MetadataFreezesRestoresHeldInstancesAndIgnoresOtherVersions) {
    struct Case {
        std::string text;
        int state;
        int held;
    } cases[] = {
        {"0 7 0", SVC_FROZEN, 0},
        {"1 7 0", SVC_STARTED, 0},
        {"0 3 1 4 h1 rg1", SVC_STARTED, 1},
        {"0 9 0", SVC_STARTED, 0},
        {"0 7 2 4 h1 rg1 5 h1", SVC_FROZEN, 1},  // the last triple is cut short
        {"0 7 1 4 h9 rg1", SVC_FROZEN, 0},       // a host the allocation lacks
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case uses its own service and allocation names, so records from earlier cases never
        // collide.
        std::string name = "md" + std::to_string(n);
        std::string id = "m" + std::to_string(n++);
        tsc_service_t *s = service(name);
        Registration r;
        r.alloc(id, name, "h1", 4);
        r.container("k" + id + "a", id, "h1", "1", KC_RUN);
        r.container("k" + id + "b", id, "h1", "2", KC_RUN);
        r.container("k" + id + "c", id, "h1", "3", KC_RUN);
        ck_.setMetadata(id, c.text);
        ck_.clear();
        r.recover();
        checkCounts();
        EXPECT_EQ(c.state, s->state) << c.text;
        EXPECT_EQ(c.held, s->counts[SI_HOLD]) << c.text;
        EXPECT_EQ(3, s->counts[SI_RUN]) << c.text;
        if (c.state == SVC_FROZEN) {
            // A frozen service fills its hosts up to their capacity.
            EXPECT_EQ(static_cast<size_t>(1 - c.held), ck_.starts().size()) << c.text;
        }
        std::vector<std::string> ids;
        for (auto *in : instances(s))
            if (in->container) ids.emplace_back(in->container->id);
        // Disabling, then finishing every container with reason 8, must bring the service back to
        // SVC_DEFINED.
        EXPECT_EQ(0, serviceDisable(s));
        for (const std::string &cid : ids) containerEvent(cid, KC_FINISH, 0, 8);
        EXPECT_EQ(SVC_DEFINED, s->state) << c.text;
    }
}

// Rewriting MaxInstances to 7 updates both the file and xmlText and leaves no .bak file. Once the
// file is replaced by a document with no MaxInstances element, the rewrite fails with -1.
TEST_F(Checks, MaxInstancesIsRewrittenThroughAReplacedFile) {
    ScratchDir dir;
    std::string path = dir.path() + "/svc.xml";
    {
        std::ofstream out(path);
        out << "<?xml version=\"1.0\"?>\n<ServiceDefinition><Name>svc</Name>"
               "<MaxInstances>2</MaxInstances></ServiceDefinition>\n";
    }
    tsc_service_t *s = service("svc");
    s->path = strdup(path.c_str());
    EXPECT_EQ(0, updateMaxInstances(s, 7));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("<MaxInstances>7</MaxInstances>"));
    EXPECT_NE(nullptr, strstr(s->xmlText, "<MaxInstances>7</MaxInstances>"));
    EXPECT_FALSE(std::ifstream(path + ".bak").good());
    std::ofstream(path) << "<Other/>";
    EXPECT_EQ(-1, updateMaxInstances(s, 3));
}

}  // namespace
