// Container control blocks: the state machine, ids, the finish sweep and the
// signal resends.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/container_fixture.h"

namespace {

using ContainersTest = ContainerFixture;

// Each row starts a fresh block in state `from`, feeds it one event, then checks the return code,
// the new state, which list holds the block, the types of the events written in order, and whether
// one client note carrying the new state went out. A `rc` of -1 marks an event the starting state
// refuses; those rows expect the state unchanged, nothing written and nothing noted.
TEST_F(ContainersTest, StateMachineTable) {
    // These name the table list each row expects the block on afterwards; NONE also means
    // cm_findCCB must not find it, and the row frees it at the end.
    enum { NONE, ACTIVE, FINISH, ZOMBIE };
    struct Row {
        int from, event, rc, to, list;
        const char *logged;  // container events written, by type
        bool notified;
    };
    const Row rows[] = {
        {CONTAINER_NULL, CCB_EV_START, 0, CONTAINER_START, ACTIVE, "1", true},
        {CONTAINER_NULL, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_NULL, NONE, "", false},
        {CONTAINER_NULL, CCB_EV_RUN, -1, CONTAINER_NULL, NONE, "", false},
        // A run without an earlier acceptance writes the acceptance first.
        {CONTAINER_START, CCB_EV_RUN, 0, CONTAINER_RUN, ACTIVE, "2,3", true},
        {CONTAINER_START, CCB_EV_FINISH, 0, CONTAINER_FINISH, FINISH, "4", true},
        {CONTAINER_START, CCB_EV_ACCEPT, 0, CONTAINER_START, ACTIVE, "2", false},
        {CONTAINER_START, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_UNKNOWN, ACTIVE, "", true},
        {CONTAINER_START, CCB_EV_HOSTAVAIL, 0, CONTAINER_START, ACTIVE, "", false},
        {CONTAINER_START, CCB_EV_SUSPEND, -1, CONTAINER_START, ACTIVE, "", false},
        {CONTAINER_START, CCB_EV_ZOMBIE, -1, CONTAINER_START, ACTIVE, "", false},
        {CONTAINER_RUN, CCB_EV_FINISH, 0, CONTAINER_FINISH, FINISH, "4", true},
        {CONTAINER_RUN, CCB_EV_SUSPEND, 0, CONTAINER_SUSPEND, ACTIVE, "5", true},
        {CONTAINER_RUN, CCB_EV_RUN, 0, CONTAINER_RUN, ACTIVE, "", false},
        {CONTAINER_RUN, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_UNKNOWN, ACTIVE, "", true},
        {CONTAINER_RUN, CCB_EV_CLEAN, -1, CONTAINER_RUN, ACTIVE, "", false},
        {CONTAINER_SUSPEND, CCB_EV_RUN, 0, CONTAINER_RUN, ACTIVE, "8", true},
        {CONTAINER_SUSPEND, CCB_EV_FINISH, 0, CONTAINER_FINISH, FINISH, "4", true},
        {CONTAINER_SUSPEND, CCB_EV_SUSPEND, 0, CONTAINER_SUSPEND, ACTIVE, "", false},
        {CONTAINER_SUSPEND, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_UNKNOWN, ACTIVE, "", true},
        {CONTAINER_SUSPEND, CCB_EV_ACCEPT, -1, CONTAINER_SUSPEND, ACTIVE, "", false},
        {CONTAINER_FINISH, CCB_EV_CLEAN, 0, CONTAINER_NULL, NONE, "6", true},
        {CONTAINER_FINISH, CCB_EV_FINISH, 0, CONTAINER_FINISH, FINISH, "", false},
        {CONTAINER_FINISH, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_FINISH, FINISH, "", false},
        {CONTAINER_FINISH, CCB_EV_RUN, -1, CONTAINER_FINISH, FINISH, "", false},
        {CONTAINER_UNKNOWN, CCB_EV_HOSTAVAIL, 0, CONTAINER_RUN, ACTIVE, "", true},
        {CONTAINER_UNKNOWN, CCB_EV_HOSTUNAVAIL, 0, CONTAINER_UNKNOWN, ACTIVE, "", false},
        {CONTAINER_UNKNOWN, CCB_EV_ZOMBIE, 0, CONTAINER_ZOMBIE, ZOMBIE, "7", true},
        // A finish must wait for the host to come back.
        {CONTAINER_UNKNOWN, CCB_EV_FINISH, -1, CONTAINER_UNKNOWN, ACTIVE, "", false},
        {CONTAINER_ZOMBIE, CCB_EV_FINISH, 0, CONTAINER_FINISH, FINISH, "4", true},
        {CONTAINER_ZOMBIE, CCB_EV_RUN, 0, CONTAINER_ZOMBIE, ZOMBIE, "", false},
        {CONTAINER_ZOMBIE, CCB_EV_HOSTAVAIL, 0, CONTAINER_ZOMBIE, ZOMBIE, "", false},
    };
    HostRecord *host = addHost("h1");
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + " x " + std::to_string(r.event));
        ContainerControlBlock *c;
        // A NULL-state block can't come from inState, so it is made bare with containerNew and
        // given only a host record and host name.
        if (r.from == CONTAINER_NULL) {
            int error = 0;
            c = containerNew(nullptr, &error);
            c->href = host;
            c->host = strdup("h1");
        } else {
            c = inState(r.from, host);
        }
        rxm_execinfo_t e = running();
        // Only ACCEPT takes a start reply as its data; every other row passes the running execinfo
        // from the fixture.
        zor_container_start_reply_t accept{nullptr, 7, 7, 0};
        void *data = r.event == CCB_EV_ACCEPT ? static_cast<void *>(&accept) : &e;
        EXPECT_EQ(containerFSM(c, r.event, zor_time(), data, 0), r.rc);
        EXPECT_EQ(c->state, static_cast<unsigned>(r.to));
        EXPECT_EQ(onList(containerTable.activeCCBs, c), r.list == ACTIVE);
        EXPECT_EQ(onList(containerTable.finishCCBs, c), r.list == FINISH);
        EXPECT_EQ(onList(containerTable.zombieCCBs, c), r.list == ZOMBIE);
        // Lookup by id succeeds exactly while the block sits on one of the three lists.
        EXPECT_EQ(cm_findCCB(c->id) == c, r.list != NONE);
        std::string logged;
        // Each recorded event reads "id:type", and only the part after the first colon is kept.
        // The comma-joined result is compared with the row, so "2,3" means an acceptance written
        // before the run.
        for (const std::string &ev : events()) {
            if (!logged.empty()) logged += ",";
            logged += ev.substr(ev.find(':') + 1);
        }
        EXPECT_EQ(logged, r.logged);
        ASSERT_EQ(notes().size(), r.notified ? 1u : 0u);
        if (r.notified) {
            EXPECT_EQ(notes()[0].state, r.to);
        }
        // On the host's queue exactly while active or a zombie.
        bool queued = host->containers && findLink(host->containers, c);
        EXPECT_EQ(queued, r.list == ACTIVE || r.list == ZOMBIE);
        // Only blocks left on no list are freed by the row itself.
        if (r.list == NONE) cm_freeCCB(c);
        rxm_clear_execinfo(&e);
        // Notes and events build up across calls, so both are emptied before the next row;
        // otherwise its counts and joined string would include this row's output.
        notes().clear();
        events().clear();
    }
}

// Under CCB_REPLAY the machine still walks START, RUN, HOSTUNAVAIL and ZOMBIE to end in ZOMBIE. It
// writes no event, sends no note, queues nothing on the host and leaves HOST_FLAG_SYNC_OWED clear.
TEST_F(ContainersTest, ReplayWritesNothingAndTouchesNoHost) {
    HostRecord *host = addHost("h1");
    int error = 0;
    ContainerControlBlock *c = containerNew(nullptr, &error);
    c->href = host;
    rxm_execinfo_t e = running();
    ASSERT_EQ(containerFSM(c, CCB_EV_START, 5, nullptr, CCB_REPLAY), 0);
    ASSERT_EQ(containerFSM(c, CCB_EV_RUN, 6, &e, CCB_REPLAY), 0);
    ASSERT_EQ(containerFSM(c, CCB_EV_HOSTUNAVAIL, 7, nullptr, CCB_REPLAY), 0);
    ASSERT_EQ(containerFSM(c, CCB_EV_ZOMBIE, 8, nullptr, CCB_REPLAY), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(!host->containers || host->containers->num == 0);
    EXPECT_EQ(host->flags & HOST_FLAG_SYNC_OWED, 0u);
    rxm_clear_execinfo(&e);
}

// The repeated HOSTUNAVAIL is logged as unexpected and does not overwrite the state the block had
// before UNKNOWN, so HOSTAVAIL brings it back to RUN. Only the first change and the return produce
// notes.
TEST_F(ContainersTest, UnknownTwiceThenBackKeepsPrestate) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_RUN, host);
    SyslogCapture log;
    containerFSM(c, CCB_EV_HOSTUNAVAIL, 1, nullptr, 0);
    containerFSM(c, CCB_EV_HOSTUNAVAIL, 2, nullptr, 0);
    EXPECT_TRUE(log.logged("unexpected event 100 for container " + std::string(c->id) +
                           " in UNKNOWN state"));
    containerFSM(c, CCB_EV_HOSTAVAIL, 3, nullptr, 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_RUN));
    ASSERT_EQ(notes().size(), 2u);
    EXPECT_EQ(notes()[0].state, CONTAINER_UNKNOWN);
    EXPECT_EQ(notes()[1].state, CONTAINER_RUN);
}

// With maxContainerId at 3, ids run from 1 to 3. newContainerId skips ids that are still in use,
// fails when all three are live, and wraps back to 1 once the counter is at the maximum.
TEST_F(ContainersTest, IdsSkipLiveOnesWrapAndRunOut) {
    zkd->maxContainerId = 3;
    HostRecord *host = addHost("h1");
    auto live = [&](const char *id) {
        ContainerControlBlock *c = started(host);
        ASSERT_STREQ(c->id, id);
    };
    live("1");
    live("2");
    live("3");
    // 1 and 3 live, the counter at 3: the next id is 2.
    ContainerControlBlock *two = cm_findCCB("2");
    // A block leaves the table by FINISH, then CLEAN, then cm_freeCCB; CLEAN is refused in RUN, as
    // the state table shows.
    containerFSM(two, CCB_EV_FINISH, zor_time(), nullptr, 0);
    containerFSM(two, CCB_EV_CLEAN, zor_time(), nullptr, 0);
    cm_freeCCB(two);
    // newContainerId only hands back a string that the caller frees and creates no block, so "2"
    // is still free for live("2") below.
    char *id = newContainerId();
    EXPECT_STREQ(id, "2");
    free(id);
    // All three live: error 15 and the log line.
    live("2");
    SyslogCapture log;
    int error = 0;
    EXPECT_EQ(containerNew(nullptr, &error), nullptr);
    EXPECT_EQ(error, 15);
    EXPECT_TRUE(log.logged("Too many containers in ZOR, cannot accept any new container"));
    // At the maximum with 1 free, the counter wraps to 1.
    for (const char *gone : {"1"}) {
        ContainerControlBlock *c = cm_findCCB(gone);
        containerFSM(c, CCB_EV_FINISH, zor_time(), nullptr, 0);
        containerFSM(c, CCB_EV_CLEAN, zor_time(), nullptr, 0);
        cm_freeCCB(c);
    }
    // The counter is set to the maximum by hand so the next pick must wrap; with 2 and 3 still
    // live, it lands on 1.
    containerTable.lastContainerId = 3;
    id = newContainerId();
    EXPECT_STREQ(id, "1");
    free(id);
}

// A FINISH block stays until cm_cleanFinished runs enough time after its finish. After 301 seconds
// it is gone, and the last event written for it is a clean, type 6, the same type the table test
// logs for FINISH then CLEAN.
TEST_F(ContainersTest, FinishSweepFollowsTheClock) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_FINISH, host);
    std::string id = c->id;
    cm_cleanFinished();  // the first call sweeps: nothing old enough
    EXPECT_NE(cm_findCCB(id.c_str()), nullptr);
    zor_clock_advance(301);
    cm_cleanFinished();
    EXPECT_EQ(cm_findCCB(id.c_str()), nullptr);
    EXPECT_EQ(events().back(), id + ":6");
}

// signalcontainer returns 0 even though nothing reaches the host. The SIGKILL makes the block a
// ZOMBIE at once with exit status 0xff00 and reason 8, leaves no pending signal, and marks the
// host as owing a sync.
TEST_F(ContainersTest, UndeliverableKillMakesAZombie) {
    // The host's rxm hangs: nothing can be sent, a SIGKILL gives up at once.
    HostRecord *host = addHost("h1", HOST_UNAVAIL, HOST_STAT_RXM_HANG);
    ContainerControlBlock *c = inState(CONTAINER_UNKNOWN, host);
    EXPECT_EQ(signalcontainer(c, SIGKILL, 0, 0), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_EQ(c->exec.exitStatus, 0xff00);
    EXPECT_EQ(c->exec.exitReason, 8);
    EXPECT_EQ(c->pendsig.list, nullptr);
    EXPECT_NE(host->flags & HOST_FLAG_SYNC_OWED, 0u);
    // The host is UNAVAIL already, so the client hears only of the zombie.
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0].state, CONTAINER_ZOMBIE);

    // On a host still OK, the same undeliverable kill is expected to leave UNKNOWN, then ZOMBIE,
    // as the two notes.
    HostRecord *ok = addHost("h2", HOST_OK, HOST_STAT_RXM_HANG);
    c = inState(CONTAINER_RUN, ok);
    EXPECT_EQ(signalcontainer(c, SIGKILL, 0, 0), 0);
    ASSERT_EQ(notes().size(), 2u);
    EXPECT_EQ(notes()[0].state, CONTAINER_UNKNOWN);
    EXPECT_EQ(notes()[1].state, CONTAINER_ZOMBIE);
}

// Both signals are sent while the host is OK and stay pending for resend. Once ldm and rxm are
// marked down, the pass gives up on the SIGKILL by making that block a zombie with reason 8, and
// the SIGTERM stays due. A second pass in the same second writes nothing; after 3 seconds the pass
// runs again and logs the resend.
TEST_F(ContainersTest, ResendPassWaitsAndGivesUpOnlyOnKill) {
    HostRecord *host = addHost("h1", HOST_OK, 0);
    ContainerControlBlock *term = inState(CONTAINER_RUN, host);
    ContainerControlBlock *kill = inState(CONTAINER_RUN, host);
    EXPECT_EQ(signalcontainer(term, SIGTERM, 0, 1), 0);
    EXPECT_EQ(signalcontainer(kill, SIGKILL, 0, 1), 0);
    EXPECT_NE(term->pendsig.flag & PENDSIG_RESEND, 0u);
    // Now both ldm and rxm are down: every send is refused with 10.
    host->status = HOST_STAT_LDM_UNAVAIL | HOST_STAT_RXM_UNAVAIL;
    resignal();
    EXPECT_EQ(kill->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_EQ(kill->exec.exitReason, 8);
    // The pass runs at most every 2 seconds; the SIGTERM stays due.
    EXPECT_EQ(term->state, static_cast<unsigned>(CONTAINER_RUN));
    EXPECT_NE(term->pendsig.flag & PENDSIG_RESEND, 0u);
    // Emptied so the next pass can be checked for writing nothing at all.
    events().clear();
    resignal();
    EXPECT_TRUE(events().empty());
    zor_clock_advance(3);
    SyslogCapture log;
    resignal();
    EXPECT_TRUE(log.logged("resignal container " + std::string(term->id)));
}

// With no host record, the kill makes the block a zombie without keeping a pending signal.
// cm_relinkZombies then attaches it to the returning record and queues exactly one SIGKILL marked
// for resend, and a second call neither relinks nor adds a kill. Resends keep it a zombie until a
// status update reports FINISH.
TEST_F(ContainersTest, AReturningHostsZombieIsKilledThroughItsRxm) {
    // Its host left the cluster: the container lost the host record, and the
    // kill its client sent then made it a zombie, while its process ran on.
    HostRecord *gone = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_RUN, gone);
    removeLink(gone->containers, c);
    c->href = nullptr;
    EXPECT_EQ(signalcontainer(c, SIGKILL, 0, 0), 0);
    ASSERT_EQ(c->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_EQ(c->pendsig.list, nullptr);

    // The host comes back (a new record), its rxm not reachable yet: the
    // zombie holds a kill that the resend pass keeps due, also with no
    // other container left to resend for.
    HostRecord *back = addHost("h1", HOST_OK, HOST_STAT_LDM_UNAVAIL | HOST_STAT_RXM_UNAVAIL);
    cm_relinkZombies(back);
    EXPECT_EQ(c->href, back);
    ASSERT_NE(c->pendsig.list, nullptr);
    ASSERT_EQ(c->pendsig.list->num, 1);
    EXPECT_EQ(reinterpret_cast<PendingSignal *>(c->pendsig.list->forw)->signal, SIGKILL);
    EXPECT_NE(c->pendsig.flag & PENDSIG_RESEND, 0u);
    cm_relinkZombies(back);  // linked once, killed once
    EXPECT_EQ(c->pendsig.list->num, 1);
    zor_clock_advance(60);  // past the last pass of any test before
    {
        SyslogCapture log;
        resignal();
        EXPECT_TRUE(log.logged("resignal container " + std::string(c->id)));
    }
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_NE(c->pendsig.flag & PENDSIG_RESEND, 0u);

    // The rxm reports the process ended: the zombie is finished.
    rxm_statusreq_t upd{};
    upd.containerId = c->id;
    upd.state = CONTAINER_FINISH;
    upd.exec = running();
    // The update names the block by id and reports FINISH, which moves the zombie to FINISH.
    EXPECT_EQ(cm_statusUpdate(back, 1, &upd), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_FINISH));
}

// addPendingSignal appends and counts in nsig. findPendingSignal matches on the sequence number
// set after sending, while findPendingSignalBySig matches on the index given as third argument, 15
// for `a`. Removing one entry leaves the RESEND flag alone, while freePendingSignals clears both
// the list and the flag.
TEST_F(ContainersTest, PendingSignals) {
    ContainerPendSig ps{};
    PendingSignal *a = addPendingSignal(&ps, SIGTERM, 15, 0);
    PendingSignal *b = addPendingSignal(&ps, SIGKILL, 9, 1);
    EXPECT_EQ(ps.nsig, 2);
    b->seqno = 7;
    EXPECT_EQ(findPendingSignal(&ps, 7), b);
    EXPECT_EQ(findPendingSignal(&ps, -1), nullptr);  // unsent never matches
    EXPECT_EQ(findPendingSignalBySig(&ps, 15), a);
    ps.flag = PENDSIG_RESEND;
    removePendingSignal(&ps, a);
    EXPECT_EQ(ps.flag, PENDSIG_RESEND);
    freePendingSignals(&ps);
    EXPECT_EQ(ps.flag, 0u);
    EXPECT_EQ(ps.list, nullptr);
}

}  // namespace
