// The service machine, placement and container starts, and kernel events.
#include <algorithm>
#include <fstream>

#include "shared/misc/events.h"
#include "tests/support/scratch_dir.h"

#include "tests/tavsc/engine/engine_fixture.h"

namespace {

// Returns true when any captured log text contains `part` anywhere inside it. An empty list gives
// false.
bool hasText(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

// Matches a whole "NAME=value" entry exactly, so "TAVSC_INSTANCE_SEQNO=1" does not match
// "TAVSC_INSTANCE_SEQNO=10".
bool hasEnv(const StartRecord &r, const std::string &entry) {
    return std::find(r.env.begin(), r.env.end(), entry) != r.env.end();
}

using Machine = EngineTest;

// Each row forces a state and a set of instance counts on a service with min 2 and max 4, then
// sends one instance-change event. For example, one RUN plus one HOLD stays STARTED, while one RUN
// plus one ERROR drops to ALLOCATING. A FROZEN service keeps its state even with four instances in
// ERROR.
TEST_F(Machine, TheInstanceRuleAsATable) {
    ServiceShape shape;
    shape.min = 2;
    shape.max = 4;
    struct Case {
        int state;
        int run, hold, hang, error, finish;
        int expected;
    } cases[] = {
        {SVC_STARTED, 2, 0, 0, 0, 0, SVC_STARTED},       {SVC_STARTED, 1, 1, 0, 0, 0, SVC_STARTED},
        {SVC_STARTED, 1, 0, 1, 0, 0, SVC_HANG},          {SVC_STARTED, 0, 0, 0, 2, 2, SVC_ERROR},
        {SVC_STARTED, 1, 0, 0, 1, 0, SVC_ALLOCATING},    {SVC_HANG, 2, 0, 0, 0, 0, SVC_STARTED},
        {SVC_ALLOCATING, 1, 0, 0, 0, 0, SVC_ALLOCATING}, {SVC_ALLOCATING, 0, 0, 0, 4, 0, SVC_ERROR},
        {SVC_ALLOCATING, 1, 0, 1, 0, 0, SVC_HANG},       {SVC_FROZEN, 0, 0, 0, 4, 0, SVC_FROZEN},
    };
    tsc_service_t *s = service("rule", shape);
    for (const Case &c : cases) {
        s->state = c.state;
        // Zeroes every count first, so counts from the previous row do not carry into this one.
        for (int &n : s->counts) n = 0;
        s->counts[SI_RUN] = c.run;
        s->counts[SI_HOLD] = c.hold;
        s->counts[SI_HANG] = c.hang;
        s->counts[SI_ERROR] = c.error;
        s->counts[SI_FINISH] = c.finish;
        // The event is accepted in every row; only the resulting state differs.
        EXPECT_EQ(0, serviceEvent(s, SVC_EVT_INSTANCE_CHANGE));
        EXPECT_EQ(c.expected, s->state) << "from " << c.state << " run " << c.run;
    }
}

// The service has no allocation here. A result of -1 marks an event the state refuses, and the
// state is then left as it was. A few events are accepted without moving the state, such as FREEZE
// in STARTED or DISABLE in DEALLOCATING.
TEST_F(Machine, TransitionsWithoutAllocationAsATable) {
    struct Case {
        int state, event, result, after;
    } cases[] = {
        {SVC_DEFINED, SVC_EVT_ENABLE, 0, SVC_INIT},
        {SVC_DEFINED, SVC_EVT_DISABLE, 0, SVC_DEFINED},
        {SVC_DEFINED, SVC_EVT_ALLOCATED, -1, SVC_DEFINED},
        {SVC_INIT, SVC_EVT_ALLOCATED, -1, SVC_INIT},
        {SVC_INIT, SVC_EVT_DISABLE, 0, SVC_DEFINED},
        {SVC_INIT, SVC_EVT_ERROR, 0, SVC_ERROR},
        {SVC_INIT, SVC_EVT_FREEZE, -1, SVC_INIT},
        {SVC_ALLOCATING, SVC_EVT_FREEZE, 0, SVC_ALLOCATING},
        {SVC_ALLOCATING, SVC_EVT_ENABLE, -1, SVC_ALLOCATING},
        {SVC_STARTED, SVC_EVT_ENABLE, -1, SVC_STARTED},
        {SVC_STARTED, SVC_EVT_FREEZE, 0, SVC_STARTED},
        {SVC_DEALLOCATING, SVC_EVT_DISABLE, 0, SVC_DEALLOCATING},
        {SVC_DEALLOCATING, SVC_EVT_REMOVE, 0, SVC_DEALLOCATING},
        {SVC_DEALLOCATING, SVC_EVT_ENABLE, -1, SVC_DEALLOCATING},
        {SVC_ERROR, SVC_EVT_INSTANCE_CHANGE, 0, SVC_ERROR},
        {SVC_ERROR, SVC_EVT_UNFREEZE, -1, SVC_ERROR},
        {SVC_HANG, SVC_EVT_DISABLE, 0, SVC_DEALLOCATING},
        {SVC_HANG, SVC_EVT_FREEZE, -1, SVC_HANG},
        {SVC_FROZEN, SVC_EVT_INSTANCE_CHANGE, 0, SVC_FROZEN},
        {SVC_FROZEN, SVC_EVT_ENABLE, -1, SVC_FROZEN},
    };
    tsc_service_t *s = service("t");
    for (const Case &c : cases) {
        s->state = c.state;
        EXPECT_EQ(c.result, serviceEvent(s, c.event)) << c.state << "/" << c.event;
        EXPECT_EQ(c.after, s->state) << c.state << "/" << c.event;
    }
    // ENABLE is the only event STARTED refuses in the table, so its refusal must be logged with
    // the event number and the state name.
    EXPECT_TRUE(hasText(log_.texts(), "unexpected event 1 for service t in STARTED state"));
    s->state = SVC_DEFINED;
    // The freeze and unfreeze wrappers report a refusal with their own codes, 53 and 54, not
    // serviceEvent's -1. serviceEnable on a DEALLOCATING service passes -1 through.
    EXPECT_EQ(53, serviceFreeze(s));
    s->state = SVC_STARTED;
    EXPECT_EQ(54, serviceUnfreeze(s));
    s->state = SVC_DEALLOCATING;
    EXPECT_EQ(-1, serviceEnable(s));
}

// Each row builds a fresh service whose allocation holds one host h1 with the row's slot count,
// then applies one event. A reallocStatus of 5 makes the reallocation fail. FREEZE from ALLOCATING
// then returns 52 and stays ALLOCATING, and UNFREEZE from FROZEN returns 52 and stays FROZEN.
TEST_F(Machine, TransitionsWithAnAllocationAsATable) {
    struct Case {
        int state, event;
        std::vector<int> instances;  // their states, on one host
        int slots, reallocStatus;
        int result, after;
        bool freed;  // the allocation was given back at the kernel
        // These are the reallocation pairs the checker records. Freezing with 1 slot records
        // {0,1}, while freezing with 4 slots records none. Unfreezing always records {0,4},
        // matching reqMax 4.
        std::vector<std::pair<int, int>> reallocs;
    } cases[] = {
        {SVC_INIT, SVC_EVT_ALLOCATED, {}, 1, 0, 0, SVC_ALLOCATING, false, {}},
        {SVC_INIT, SVC_EVT_DISABLE, {}, 1, 0, 0, SVC_DEFINED, true, {}},
        {SVC_INIT, SVC_EVT_REMOVE, {}, 1, 0, 0, SVC_DEFINED, true, {}},
        {SVC_INIT, SVC_EVT_ERROR, {}, 1, 0, 0, SVC_ERROR, true, {}},
        {SVC_ALLOCATING, SVC_EVT_FREEZE, {SI_START}, 1, 0, 0, SVC_FROZEN, false, {{0, 1}}},
        {SVC_ALLOCATING, SVC_EVT_FREEZE, {SI_START}, 1, 5, 52, SVC_ALLOCATING, false, {{0, 1}}},
        {SVC_ALLOCATING, SVC_EVT_REMOVE, {SI_RUN}, 1, 0, 0, SVC_DEALLOCATING, true, {}},
        {SVC_STARTED, SVC_EVT_FREEZE, {SI_RUN}, 4, 0, 0, SVC_FROZEN, false, {}},
        {SVC_STARTED, SVC_EVT_FREEZE, {SI_RUN}, 1, 0, 0, SVC_FROZEN, false, {{0, 1}}},
        {SVC_STARTED, SVC_EVT_DISABLE, {SI_RUN}, 1, 0, 0, SVC_DEALLOCATING, true, {}},
        {SVC_STARTED, SVC_EVT_DISABLE, {SI_FINISH}, 1, 0, 0, SVC_DEFINED, true, {}},
        {SVC_FROZEN, SVC_EVT_UNFREEZE, {SI_RUN}, 1, 0, 0, SVC_STARTED, false, {{0, 4}}},
        {SVC_FROZEN, SVC_EVT_UNFREEZE, {SI_HOLD}, 1, 0, 0, SVC_STARTED, false, {{0, 4}}},
        {SVC_FROZEN, SVC_EVT_UNFREEZE, {SI_ERROR}, 1, 0, 0, SVC_ALLOCATING, false, {{0, 4}}},
        {SVC_FROZEN, SVC_EVT_UNFREEZE, {SI_ERROR, SI_FINISH}, 2, 0, 0, SVC_ERROR, false, {{0, 4}}},
        {SVC_FROZEN, SVC_EVT_UNFREEZE, {SI_RUN}, 1, 5, 52, SVC_FROZEN, false, {{0, 4}}},
        {SVC_FROZEN, SVC_EVT_REMOVE, {SI_FINISH}, 1, 0, 0, SVC_DEFINED, true, {}},
        {SVC_ERROR, SVC_EVT_INSTANCE_CHANGE, {SI_ERROR}, 1, 0, 0, SVC_ALLOCATING, false, {}},
        {SVC_ERROR, SVC_EVT_INSTANCE_CHANGE, {SI_ERROR, SI_FINISH}, 2, 0, 0, SVC_ERROR, false, {}},
        {SVC_ERROR, SVC_EVT_DISABLE, {SI_ERROR, SI_RUN}, 2, 0, 0, SVC_DEALLOCATING, true, {}},
        {SVC_ERROR, SVC_EVT_DISABLE, {SI_ERROR, SI_FINISH}, 2, 0, 0, SVC_DEFINED, true, {}},
        {SVC_HANG, SVC_EVT_DISABLE, {SI_HANG}, 1, 0, 0, SVC_DEALLOCATING, true, {}},
        {SVC_HANG, SVC_EVT_INSTANCE_CHANGE, {SI_RUN}, 1, 0, 0, SVC_STARTED, false, {}},
        {SVC_DEALLOCATING, SVC_EVT_INSTANCE_CHANGE, {SI_RUN}, 1, 0, 0, SVC_DEALLOCATING, false, {}},
        {SVC_DEALLOCATING, SVC_EVT_INSTANCE_CHANGE, {SI_FINISH}, 1, 0, 0, SVC_DEFINED, false, {}},
    };
    ServiceShape shape;
    shape.min = 1;
    shape.max = 2;
    shape.reqMax = 4;
    int n = 0;
    for (const Case &c : cases) {
        // The name and the id share the row number (w0 and a0, then w1 and a1). This keeps rows
        // from colliding in the service and allocation tables.
        std::string name = std::string("w").append(std::to_string(n));
        std::string id = std::string("a").append(std::to_string(n++));
        tsc_service_t *s = service(name, shape);
        tsc_allocation_t *alloc = allocate(s, id.c_str());
        // The host entry and the allocation both carry the row's slot count, so slot bookkeeping
        // starts out consistent.
        zor_host_t entry{const_cast<char *>("h1"), c.slots};
        tsc_allocatedHost_t *h = allocatedHostNew(&entry, nullptr);
        hashinstall(alloc->hosts, h->name, h);
        alloc->slots = c.slots;
        for (int st : c.instances) makeInstance(s, h, 0)->state = st;
        // Brings s->counts in line with the instance states that were just written directly,
        // before the machine reads those counts.
        updateInstanceCounts(s, nullptr, -1);
        s->state = c.state;
        // A deallocating service gave its allocation back when it began to.
        if (c.state == SVC_DEALLOCATING) releaseAllocation(alloc);
        // Clears the checker so the frees and reallocations compared below come only from this
        // row's event.
        ck_.clear();
        ck_.reallocStatus = c.reallocStatus;
        std::string what = name + " " + std::to_string(c.state) + "/" + std::to_string(c.event);
        EXPECT_EQ(c.result, serviceEvent(s, c.event)) << what;
        EXPECT_EQ(c.after, s->state) << what;
        // This is true only for exactly one free, of this row's own id. A second free or a
        // different id makes the row fail when freed is expected.
        EXPECT_EQ(c.freed, ck_.frees() == std::vector<std::string>{id}) << what;
        EXPECT_EQ(c.reallocs, ck_.reallocs()) << what;
        // Back to DEFINED, nothing of the allocation is left.
        if (c.after == SVC_DEFINED) {
            EXPECT_EQ(nullptr, s->allocation) << what;
            EXPECT_EQ(0, s->siList->num) << what;
            EXPECT_EQ(nullptr, findAllocation(id.c_str())) << what;
        }
        // Counts must still agree with the instance list after every transition, whatever the
        // row's outcome.
        EXPECT_TRUE(instanceCountsConsistent(s)) << what;
    }
    // Resets the failure status so the services below are not refused reallocation.
    ck_.reallocStatus = 0;
    // A removed DEFINED service is gone, and its allocation with it.
    tsc_service_t *gone = service("gone");
    // REMOVE on a DEFINED service that still holds an allocation deletes the service from the
    // table and frees that allocation.
    allocate(gone, "ag");
    ck_.clear();
    EXPECT_EQ(0, serviceEvent(gone, SVC_EVT_REMOVE));
    EXPECT_EQ(nullptr, hashlookup(ctx_.services, "gone"));
    EXPECT_EQ(std::vector<std::string>{"ag"}, ck_.frees());
}

// Two slots on h1 start two instances, c1 and c2. Disabling frees the allocation at once, but the
// service stays DEALLOCATING until the second container finishes. Only then does it return to
// DEFINED with no allocation and no instances.
TEST_F(Machine, DisablingEndsAtOnceOnlyWhenEveryInstanceHasEnded) {
    tsc_service_t *s = service("d");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    ASSERT_EQ(1, offerUntilDone(&grant("a1", {{"h1", 2}}).reply));
    ASSERT_EQ(2, s->counts[SI_START]);
    ASSERT_EQ(0, serviceDisable(s));
    EXPECT_EQ(SVC_DEALLOCATING, s->state);
    EXPECT_EQ(std::vector<std::string>{"a1"}, ck_.frees());
    // Reason 8 is the killed end that the restart table treats as expected, so no restart is
    // attempted and the instance simply ends.
    EXPECT_EQ(0, containerEvent("c1", KC_FINISH, 0, 8));
    EXPECT_EQ(SVC_DEALLOCATING, s->state);
    EXPECT_EQ(0, containerEvent("c2", KC_FINISH, 0, 8));
    EXPECT_EQ(SVC_DEFINED, s->state);
    EXPECT_EQ(nullptr, s->allocation);
    EXPECT_EQ(0, s->siList->num);
}

// The number placed is the smallest of max, perSlot times slots, and perHost. Row 1 gives 2×2=4,
// under max 5. Row 2 stops at perHost 3. Row 3 stops at max 3. A host of type UNKNOWN_AUTO_DETECT
// takes no instance at all.
TEST_F(Machine, PlacementCases) {
    struct Case {
        int max, perSlot, perHost, slots;
        std::string type;
        int placed;
        const char *message;
    } cases[] = {
        {5, 2, -1, 2, "linux", 4, nullptr},
        {10, 2, 3, 2, "linux", 3, "has reached the MaxInstancesPerHost<3>"},
        {3, 2, -1, 2, "linux", 3, "reach the max instances"},
        {5, 1, -1, 2, "UNKNOWN_AUTO_DETECT", 0, "because of the hosttype <UNKNOWN_AUTO_DETECT>"},
    };
    // n numbers the service and allocation of each row, so every row works on a new service.
    int n = 0;
    for (const Case &c : cases) {
        ServiceShape shape;
        shape.max = c.max;
        shape.perSlot = c.perSlot;
        shape.perHost = c.perHost;
        std::string name = "p" + std::to_string(n);
        std::string id = "a" + std::to_string(n++);
        tsc_service_t *s = service(name, shape);
        allocate(s, id.c_str());
        s->state = SVC_ALLOCATING;
        ck_.clear();
        offerUntilDone(&grant(id.c_str(), {{"h1", c.slots}}, c.type).reply);
        // Each placed instance causes exactly one container start in the checker.
        EXPECT_EQ(static_cast<size_t>(c.placed), ck_.starts().size()) << name;
        std::vector<int> seqnos;
        for (auto *in : instances(s)) seqnos.push_back(in->seqno);
        std::vector<int> expected;
        // Placed instances must carry seqnos 1 through placed with no gap, in list order.
        for (int i = 1; i <= c.placed; i++) expected.push_back(i);
        EXPECT_EQ(expected, seqnos) << name;
        if (c.message) {
            EXPECT_TRUE(hasText(log_.texts(), c.message)) << name;
        }
    }
}

// Every start gets its own TAVSC_INSTANCE_SEQNO. A TAVSC_INSTANCE_RESOURCE_GROUP already in the
// definition is overwritten with the host's group (rg0). The starts are compared against the
// definition afterwards.
TEST_F(Machine, InstanceVariablesReachEachStartAndLeaveTheDefinition) {
    ServiceShape shape;
    shape.env = {"A=1", "TAVSC_INSTANCE_RESOURCE_GROUP=old"};
    tsc_service_t *s = service("env", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 2}}).reply);
    auto starts = ck_.starts();
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("1", starts[0].name);
    EXPECT_TRUE(hasEnv(starts[0], "TAVSC_INSTANCE_SEQNO=1"));
    EXPECT_TRUE(hasEnv(starts[1], "TAVSC_INSTANCE_SEQNO=2"));
    // A variable already in the definition is replaced in place and stays.
    EXPECT_TRUE(hasEnv(starts[0], "TAVSC_INSTANCE_RESOURCE_GROUP=rg0"));
    // After the starts, the definition keeps its original order with the group replaced. The
    // per-start seqno variable is not left behind in it.
    zor_container_spec_t *spec = s->definition->activities[0]->containerSpec;
    std::vector<std::string> left(spec->env, spec->env + spec->envCount);
    EXPECT_EQ((std::vector<std::string>{"A=1", "TAVSC_INSTANCE_RESOURCE_GROUP=rg0"}), left);
}

// With per-host indexes on, the container name becomes "seqno:index". Releasing seqno 1 frees both
// its seqno and its index 1, so the next of each is 1 again.
TEST_F(Machine, PerHostIndexesNameContainersAndAreReused) {
    enableIndexPerHost = 1;
    tsc_service_t *s = service("idx");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 2}}).reply);
    auto starts = ck_.starts();
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("1:1", starts[0].name);
    EXPECT_EQ("2:2", starts[1].name);
    EXPECT_TRUE(hasEnv(starts[1], "TAVSC_INSTANCE_INDEX_PER_HOST=2"));
    // The second argument of releaseInstance is passed as 1 here. Afterwards the counts are
    // rebuilt from the list.
    releaseInstance(bySeqno(s, 1), 1);
    updateInstanceCounts(s, nullptr, -1);
    EXPECT_EQ(1, nextIndexPerHost(host(s, "h1")));
    EXPECT_EQ(1, nextSeqno(s));
}

// The grant offers 28 slots, but reqMax is 25. In chunks of 10, the first two calls return 1 with
// 10 starts each, and the third returns 0 after the last 5, for 3 chunks. The 3 unused slots of h2
// go back in one release with flags 1, leaving the allocation at 25 slots.
TEST_F(Machine, AChunkedGrantGoesOutTenTenFiveAndTheSurplusIsReleased) {
    enableChunks(10);
    ServiceShape shape;
    shape.max = 100;
    shape.reqMax = 25;
    tsc_service_t *s = service("big", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    // The grant is kept in a named reference because do_addResource is called on the same reply
    // three times.
    Grant &g = grant("a1", {{"h1", 25}, {"h2", 3}});
    EXPECT_EQ(1, do_addResource(&g.reply));
    EXPECT_EQ(1, ck_.chunks());
    EXPECT_EQ(10u, ck_.starts().size());
    EXPECT_EQ(1, do_addResource(&g.reply));
    EXPECT_EQ(20u, ck_.starts().size());
    EXPECT_EQ(0, do_addResource(&g.reply));
    EXPECT_EQ(3, ck_.chunks());
    EXPECT_EQ(25u, ck_.starts().size());
    checkCounts();
    EXPECT_EQ(25, s->counts[SI_START]);
    auto releases = ck_.releases();
    ASSERT_EQ(1u, releases.size());
    EXPECT_EQ(1, releases[0].flags);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"h2", 3}}), releases[0].hosts);
    EXPECT_EQ(25, s->allocation->slots);
}

// Every start on "bad" fails with 21, so that host is given back once, with flags 0, and removed
// from the service. The start on "odd" fails with 11, but its instance is kept in ERROR with that
// code. Slots drop from 4 to 2 once bad's 2 are released.
TEST_F(Machine, ChunkedStartsFailingForAHostGiveItBackOnce) {
    enableChunks(50);
    ServiceShape shape;
    shape.max = 10;
    tsc_service_t *s = service("f", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    ck_.startStatus = [](const StartRecord &r) {
        return r.host == "bad" ? 21 : r.host == "odd" ? 11 : 0;
    };
    offerUntilDone(&grant("a1", {{"bad", 2}, {"good", 1}, {"odd", 1}}).reply);
    auto releases = ck_.releases();
    ASSERT_EQ(1u, releases.size());
    EXPECT_EQ(0, releases[0].flags);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"bad", 2}}), releases[0].hosts);
    EXPECT_EQ(nullptr, host(s, "bad"));
    // 4 slots granted minus bad's 2 released leaves good's 1 and odd's 1.
    EXPECT_EQ(2, s->allocation->slots);
    ASSERT_EQ(2, s->siList->num);
    for (auto *in : instances(s)) {
        if (std::string(in->host) == "odd") {
            EXPECT_EQ(SI_ERROR, in->state);
            EXPECT_EQ(11, in->errorCode);
        } else {
            EXPECT_EQ(SI_START, in->state);
        }
    }
}

// A grant naming an allocation no service holds is freed back at the kernel, and the call still
// returns 0.
TEST_F(Machine, AGrantForAnUnknownAllocationIsFreed) {
    EXPECT_EQ(0, do_addResource(&grant("gone", {{"h1", 1}}).reply));
    EXPECT_EQ(std::vector<std::string>{"gone"}, ck_.frees());
}

// Two slots at perSlot 2 give four instances, c1 to c4. Reclaiming one slot of h1 releases two
// instances, the newest first: seqno 4 and then 3, signalled as c4 and c3. The host is left with 1
// slot.
TEST_F(Machine, ReclaimReleasesTheNewestInstancesOfTheHost) {
    ServiceShape shape;
    shape.perSlot = 2;
    shape.max = 8;
    tsc_service_t *s = service("r", shape);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 2}}).reply);
    ASSERT_EQ(4, s->siList->num);
    // This is one reclaim entry asking allocation a1 to give back 1 slot of h1.
    zor_host_t hosts[] = {{const_cast<char *>("h1"), 1}};
    zor_reclaim_entry_t entry{const_cast<char *>("a1"), nullptr, 1, hosts, 0};
    zor_reclaim_t reclaim{1, &entry, nullptr, 0};
    ck_.clear();
    EXPECT_EQ(0, do_reclaimResource(&reclaim));
    checkCounts();
    std::vector<int> left;
    for (auto *in : instances(s)) left.push_back(in->seqno);
    EXPECT_EQ((std::vector<int>{1, 2}), left);
    EXPECT_EQ((std::vector<std::string>{"c4", "c3"}), ck_.signals());
    ASSERT_EQ(1u, ck_.releases().size());
    EXPECT_EQ(1, host(s, "h1")->slots);
}

// Each row runs one instance, sets its restart counter, lets the clock advance by ranFor, and ends
// it with exit value 1. A restart shows up as exactly one new start with the instance back in
// START. The comments on the rows give each outcome: 400 s resets the counter, 100 s does not, and
// maxRestarts -1 never stops restarting (9 becomes 10).
TEST_F(Machine, RestartPolicyAsATable) {
    struct Case {
        int ranFor, restarts, maxRestarts, reason;
        bool restarted;
        int restartsAfter;
    } cases[] = {
        {100, 3, 3, 0, false, 3},   // recent, limit reached
        {400, 3, 3, 0, true, 0},    // ran long enough: the counter starts again
        {100, 1, 3, 0, true, 2},    // recent, under the limit
        {100, 3, 3, 8, true, 0},    // killed: an expected end
        {100, 9, -1, 0, true, 10},  // no limit
    };
    int n = 0;
    for (const Case &c : cases) {
        ServiceShape shape;
        shape.max = 1;
        shape.maxRestarts = c.maxRestarts;
        std::string name = "rp" + std::to_string(n);
        std::string id = "a" + std::to_string(n++);
        tsc_service_t *s = service(name, shape);
        allocate(s, id.c_str());
        s->state = SVC_ALLOCATING;
        offerUntilDone(&grant(id.c_str(), {{"h1", 1}}).reply);
        tsc_serviceInstance_t *in = instances(s)[0];
        std::string cid = in->container->id;
        ASSERT_EQ(0, containerEvent(cid, KC_RUN));
        in->restarts = c.restarts;
        zor_clock_advance(c.ranFor);
        size_t before = ck_.starts().size();
        // 1 << 8 puts exit value 1 in the high byte of the wait status; the blocked exit test uses
        // 7 << 8 for value 7.
        EXPECT_EQ(0, containerEvent(cid, KC_FINISH, 1 << 8, c.reason));
        EXPECT_EQ(c.restarted, ck_.starts().size() == before + 1) << name;
        EXPECT_EQ(c.restarted ? SI_START : SI_FINISH, in->state) << name;
        EXPECT_EQ(c.restartsAfter, in->restarts) << name;
    }
}

// This follows one instance through kernel container events. It first fails its start, then is
// started again, moves through the running states and ends on a hold request.
TEST_F(Machine, ContainerEventsMoveInstancesAsATable) {
    tsc_service_t *s = service("ev");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 1}}).reply);
    tsc_serviceInstance_t *in = instances(s)[0];
    // START to FINISH: the start failed.
    EXPECT_EQ(0, containerEvent("c1", KC_FINISH, 0, 0));
    EXPECT_EQ(SI_ERROR, in->state);
    in = instances(s)[0];
    // The restarted instance is back in START. Passing the old state SI_ERROR moves its count from
    // ERROR to the new state.
    ASSERT_EQ(0, stopServiceInstance(in));
    updateInstanceCounts(s, in, SI_ERROR);
    checkSI(s);
    checkCounts();
    ASSERT_EQ(SI_START, in->state);
    std::string cid = in->container->id;
    // Each of these kernel states leaves the instance in the state of the same value, so the KC_
    // and SI_ numbers agree for them.
    for (int state : {KC_RUN, KC_SUSPEND, KC_UNKNOWN, KC_RUN}) {
        EXPECT_EQ(0, containerEvent(cid, state));
        EXPECT_EQ(state, in->state);
    }
    // A hold request: the end puts the instance in HOLD without its container.
    in->flags |= SI_HOLD_REQUESTED;
    EXPECT_EQ(0, containerEvent(cid, KC_FINISH, 0, 8));
    EXPECT_EQ(SI_HOLD, in->state);
    EXPECT_EQ(nullptr, in->container);
    EXPECT_EQ(nullptr, findContainer(cid.c_str()));
    // Strangers: a running one is killed, a finished one ignored.
    ck_.clear();
    // Unknown container ids return -1. Only the running one, x9, is signalled; the finished x8 is
    // not.
    EXPECT_EQ(-1, containerEvent("x9", KC_RUN));
    EXPECT_EQ(-1, containerEvent("x8", KC_FINISH));
    EXPECT_EQ(std::vector<std::string>{"x9"}, ck_.signals());
}

// Exit value 7 is listed in the service policy. An instance ending with it is not restarted.
// Instead h1 goes back with the BLOCKED flag, leaves the service's hosts and is entered in the
// allocation's blocked table.
TEST_F(Machine, BlockedExitValueGivesTheHostBackWhenItsLastInstanceEnds) {
    tsc_service_t *s = service("bx");
    int values[] = {7};
    s->policy->numExitValues = 1;
    s->policy->exitValues = static_cast<int *>(malloc(sizeof values));
    memcpy(s->policy->exitValues, values, sizeof values);
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 1}}).reply);
    containerEvent("c1", KC_RUN);
    ck_.clear();
    // 7 << 8 is exit value 7 in the wait status, the value listed in the policy.
    EXPECT_EQ(0, containerEvent("c1", KC_FINISH, 7 << 8, 0));
    EXPECT_TRUE(ck_.starts().empty());
    ASSERT_EQ(1u, ck_.releases().size());
    EXPECT_EQ(ZOR_RELEASE_BLOCKED, ck_.releases()[0].flags);
    EXPECT_EQ(nullptr, host(s, "h1"));
    EXPECT_NE(nullptr, hashlookup(s->allocation->blocked, "h1"));
}

// An HA service whose instance keeps failing on one host gives that host
// back onto its block list once; the block list is lifted when the service
// has run stably again for five minutes.
TEST_F(Machine, HaErrorMigrationBlocksTheFailingHostOnceAndLiftsItLater) {
    // With one restart allowed and counters set to 1 below, each failure here is past its restart
    // limit.
    ServiceShape shape;
    shape.max = 2;
    shape.maxRestarts = 1;
    shape.env = {"TAV_APP_TYPE=YOV_HA", "TAV_APP_ERROR_MIGRATE=ENABLED"};
    tsc_service_t *s = service("ha", shape);
    s->definition->allocReq->resreq = strdup("select(h1 || h2)");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    offerUntilDone(&grant("a1", {{"h1", 1}, {"h2", 1}}).reply);
    for (auto *in : instances(s)) containerEvent(in->container->id, KC_RUN);
    ASSERT_EQ(SVC_STARTED, s->state);
    tsc_serviceInstance_t *first = bySeqno(s, 1);
    tsc_serviceInstance_t *second = bySeqno(s, 2);
    std::string firstHost = first->host, firstId = first->container->id;
    std::string secondHost = second->host, secondId = second->container->id;
    // Both counters sit at the limit of 1, so a failing instance is not restarted.
    first->restarts = 1;
    second->restarts = 1;
    ck_.clear();
    // The instance leaves with its host: the handler must not touch it after.
    EXPECT_EQ(0, containerEvent(firstId, KC_FINISH, 1 << 8, 0));
    EXPECT_TRUE(ck_.starts().empty());
    ASSERT_EQ(1u, ck_.releases().size());
    EXPECT_EQ(ZOR_RELEASE_BLOCKED, ck_.releases()[0].flags);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{firstHost, 1}}), ck_.releases()[0].hosts);
    EXPECT_NE(nullptr, hashlookup(s->allocation->blocked, firstHost.c_str()));
    EXPECT_EQ(nullptr, host(s, firstHost.c_str()));
    EXPECT_EQ(1, s->siList->num);
    EXPECT_TRUE(s->statusFlags & SVC_HA_MIGRATE);
    // While a migration is pending a second failure gives nothing more back.
    second->startTime = zor_time() - 10;
    EXPECT_EQ(0, containerEvent(secondId, KC_FINISH, 1 << 8, 0));
    EXPECT_EQ(1u, ck_.releases().size());
    EXPECT_EQ(SI_FINISH, second->state);
    EXPECT_TRUE(ck_.starts().empty());
    // Started again and stable for 300 s: the block list is emptied.
    second->restarts = 0;
    ASSERT_EQ(0, startContainer(second));
    updateInstanceCounts(s, second, SI_FINISH);
    containerEvent(second->container->id, KC_RUN);
    ASSERT_EQ(SVC_STARTED, s->state);
    // At 299 s the service is not yet stable, so nothing is unblocked. One more second reaches the
    // 300 s threshold, and the host is unblocked and the migrate flag cleared.
    zor_clock_advance(299);
    handleHAErrorMigrate(s);
    EXPECT_TRUE(ck_.unblocked().empty());
    zor_clock_advance(1);
    handleHAErrorMigrate(s);
    EXPECT_EQ(std::vector<std::string>{firstHost}, ck_.unblocked());
    EXPECT_FALSE(s->statusFlags & SVC_HA_MIGRATE);
    EXPECT_EQ(nullptr, hashlookup(s->allocation->blocked, firstHost.c_str()));
}

// A chunk whose results cannot be paired with its requests fails as a whole:
// every queued start goes ERROR, and no container record is kept.
TEST_F(Machine, AChunkWithTooFewResultsFailsEveryQueuedStart) {
    // Chunks of 10 hold all three starts of h1 in one chunk. The checker setting below makes that
    // chunk's results unpairable.
    enableChunks(10);
    tsc_service_t *s = service("short");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    ck_.chunkRepliesLost = 1;
    offerUntilDone(&grant("a1", {{"h1", 3}}).reply);
    EXPECT_EQ(3u, ck_.starts().size());
    ASSERT_EQ(3, s->siList->num);
    for (auto *in : instances(s)) {
        EXPECT_EQ(SI_ERROR, in->state) << in->seqno;
        EXPECT_NE(0, in->errorCode) << in->seqno;
        EXPECT_EQ(nullptr, in->container) << in->seqno;
    }
    EXPECT_EQ(3, s->counts[SI_ERROR]);
    // A chunk that queued nothing pairs nothing, whatever it answers.
    ck_.chunkRepliesLost = 0;
    // An empty chunk closes with 1, gives no results array and pairs no entries.
    zor_startchunk(ctx_.zor);
    zor_chunkresult **results = nullptr;
    int count = 0;
    std::vector<void *> entries;
    EXPECT_EQ(1, closeChunkEntries(&results, &count, &entries));
    EXPECT_EQ(nullptr, results);
    EXPECT_TRUE(entries.empty());
}

// Counts distinct host names inside select(): "a || b || a" gives 2. A request with no select
// clause gives -1.
TEST_F(Machine, CountSelectHostCountsDistinctAlternatives) {
    zor_allocreq_t req{};
    req.resreq = const_cast<char *>("select(a || b || a) order(x)");
    EXPECT_EQ(2, countSelectHost(&req));
    req.resreq = const_cast<char *>("select(hostA)");
    EXPECT_EQ(1, countSelectHost(&req));
    req.resreq = const_cast<char *>("order(x)");
    EXPECT_EQ(-1, countSelectHost(&req));
}

// The set names seqno 2, so killSI stops that instance. The allocation's metadata text must still
// list it, with the full 222-character host name not truncated.
TEST_F(Machine, HeldInstancesPersistInTheMetadataText) {
    tsc_service_t *s = service("m");
    allocate(s, "a1");
    s->state = SVC_ALLOCATING;
    // The long name is there to check that no fixed buffer cuts the host name short in the
    // metadata text.
    offerUntilDone(&grant("a1", {{"a-very-long-host-name-" + std::string(200, 'x'), 2}}).reply);
    for (auto *in : instances(s)) containerEvent(in->container->id, KC_RUN);
    hashtab_t *set = hashmake(101);
    hashinstall(set, "2", reinterpret_cast<void *>(1));
    EXPECT_EQ(0, killSI(s, set));
    hashdestroy(set);
    checkCounts();
    std::string text = ck_.metadata()["a1"];
    EXPECT_EQ("0 " + std::to_string(s->state) + " 1 2 a-very-long-host-name-" +
                  std::string(200, 'x') + " rg0",
              text);
    // With the checker's metadata store failing with 5, updateMetadata returns 55.
    ck_.setMetadataStatus = 5;
    EXPECT_EQ(55, updateMetadata(s));
}

// The ids the stand-in event plug-in received, in order.
std::vector<int> eventIds(const std::string &file) {
    std::vector<int> ids;
    std::ifstream in(file);
    std::string source;
    int id;
    std::string rest;
    // Reads "source id rest" per line and keeps the ids whose source is tav_sc. Reading stops at
    // the first line that does not parse this way.
    while (in >> source >> id && std::getline(in, rest))
        if (source == "tav_sc") ids.push_back(id);
    return ids;
}

// The built-in event table and a file-writing plug-in are loaded, then each step changes the state
// of a service or of its one instance. It checks which event ids that step appended. Mode 0
// reports every listed change. In mode 1, some changes report nothing, such as the first STARTED.
// An instance end there gives 20 after 100 s with a restart, and 9 after 400 s.
TEST_F(Machine, EventsOfBothModesReachTheEventPlugIn) {
    ScratchDir dir;
    const std::string file = dir.file("events");
    ASSERT_EQ(0, eventTableLoad("tav", EVENT_BUILTIN_COUNT, eventBuiltinTable, 4));
    ASSERT_EQ(
        0, eventPluginLoad((std::string(EVENT_PLUGIN_DIR) + "/event_file").c_str(), file.c_str()));
    ServiceShape shape;
    shape.maxRestarts = 1;
    tsc_service_t *s = service("ev", shape);
    allocate(s, "a1");
    zor_host_t entry{const_cast<char *>("h1"), 1};
    tsc_allocatedHost_t *h = allocatedHostNew(&entry, nullptr);
    hashinstall(s->allocation->hosts, h->name, h);
    tsc_serviceInstance_t *in = makeInstance(s, h, 0);
    // Each step sets either a service state or, when serviceState is -1, the instance's flags,
    // restarts and run time before its new state.
    struct Step {
        int mode;
        int serviceState;  // -1: an instance step
        int instanceState, flags, ranFor, restarts;
        std::vector<int> events;
    } steps[] = {
        {0, SVC_STARTED, 0, 0, 0, 0, {8}},
        {0, SVC_FROZEN, 0, 0, 0, 0, {19}},
        {0, SVC_STARTED, 0, 0, 0, 0, {8}},
        {0, SVC_ALLOCATING, 0, 0, 0, 0, {7}},
        {0, -1, SI_RUN, 0, 0, 0, {10}},
        {0, -1, SI_FINISH, 0, 0, 0, {9}},
        {0, -1, SI_RUN, 0, 0, 0, {10}},
        {0, -1, SI_FINISH, SI_STOPPED_BY_ADMIN, 0, 0, {9}},  // shown as stopped only when
                                                             // suppressed
        {1, SVC_STARTED, 0, 0, 0, 0, {}},
        {1, SVC_ERROR, 0, 0, 0, 0, {7}},
        {1, SVC_STARTED, 0, 0, 0, 0, {8}},
        {1, -1, SI_RUN, 0, 0, 0, {}},
        {1, -1, SI_FINISH, 0, 100, 1, {20}},
        {1, -1, SI_RUN, SI_RESTARTED, 0, 0, {10}},
        {1, -1, SI_FINISH, 0, 400, 1, {9}},
        {1, -1, SI_RUN, 0, 0, 0, {}},
        {1, -1, SI_FINISH, SI_STOPPED_BY_ADMIN, 100, 1, {}},
    };
    for (const Step &st : steps) {
        eventType = st.mode;
        // The ids already in the file are counted first, so only the ids this step appended are
        // compared.
        size_t before = eventIds(file).size();
        if (st.serviceState >= 0) {
            setServiceState(s, st.serviceState);
        } else {
            in->flags = st.flags;
            in->restarts = st.restarts;
            in->startTime = zor_time() - st.ranFor;
            setServiceInstanceState(in, st.instanceState);
        }
        std::vector<int> ids = eventIds(file);
        EXPECT_EQ(st.events, std::vector<int>(ids.begin() + static_cast<long>(before), ids.end()))
            << "mode " << st.mode << " service " << st.serviceState << " instance "
            << st.instanceState;
    }
    // With suppression an ended instance stopped by the controller is a stop.
    eventType = 0;
    // Suppression is on only for this one transition, and is switched off again before the ids are
    // read.
    suppressEventLog = 1;
    setServiceInstanceState(in, SI_RUN);
    in->flags = SI_STOPPED_BY_ADMIN;
    size_t before = eventIds(file).size();
    setServiceInstanceState(in, SI_FINISH);
    suppressEventLog = 0;
    std::vector<int> ids = eventIds(file);
    EXPECT_EQ(std::vector<int>{18},
              std::vector<int>(ids.begin() + static_cast<long>(before), ids.end()));
    // The instance's state was set directly through the steps, so the counts are rebuilt before
    // the engine shuts down.
    updateInstanceCounts(s, nullptr, -1);
    eventShutdown();
}

// The diagnostic dump walks services, instances, hosts and the containers
// still to be terminated; a missing context is said so.
TEST_F(EngineTest, DumpLogsEveryServiceInstanceHostAndPendingContainer) {
    // "web" gets one START instance on h1, and "idle" gets no allocation, so both dump branches
    // are reached.
    tsc_service_t *s = service("web");
    allocate(s, "a1");
    offerUntilDone(&grant("a1", {{"h1", 1}}).reply);
    service("idle");
    // A bare container record with only an id. Queued on delcbList, it makes the dump report a
    // container with no kernel container.
    auto *c = static_cast<tsc_container_t *>(calloc(1, sizeof(tsc_container_t)));
    c->id = strdup("z9");
    listpush(ctx_.delcbList, c);
    dump_tsc(&ctx_);
    // A null context is logged rather than walked.
    dump_tsc(nullptr);
    for (const char *line : {"dump_service: the state of service <web> is <",
                             "dump_instance: the info of instance "
                             "are, state: <START>; host: <h1>",
                             "dump_alloc: the info of host <h1> are, type: <linux>; slots: <1>",
                             "dump_service: service <idle> has no allocation",
                             "dump_container: the container <z9> do not have zor_container_t",
                             "dump_tsc: tsc is NULL"})
        EXPECT_TRUE(log_.logged(line)) << line;
}

}  // namespace
