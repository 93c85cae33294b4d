// Containers kept across a restart in-process: the events the state machine
// writes are replayed by a fresh container manager, the status file written
// by a snapshot is read back, a snapshot never shares the second of the event
// file it retires, an older event file is dropped unread, and the replay and
// post-recovery edge cases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "tests/support/container_fixture.h"
#include "zorkd/store/statfile.h"

namespace {

class ContainerStore : public ContainerFixture {
  protected:
    void SetUp() override {
        ContainerFixture::SetUp();
        cmHooks.logccbevent = logccbevent;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zorcmstore.XXXXXX").string();
        root = mkdtemp(pattern.data());
        zorkdDir.path = strdup(root.c_str());
        ASSERT_EQ(objdirinit(containerStore), 0);
        zkd->snapshotInterval = 3600;
        containerTable.statusTime = 0;
        host = addHost("h1");
        host->containers = initLink();
    }
    void TearDown() override {
        objdirfree(containerStore);
        free(zorkdDir.path);
        zorkdDir.path = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        ContainerFixture::TearDown();
    }
    // A container of client "cl" driven into `state` through the state
    // machine, its events written.
    ContainerControlBlock *make(int state, const char *allocId = nullptr) {
        int error = 0;
        ContainerControlBlock *c = containerNew(nullptr, &error);
        if (allocId) c->allocId = strdup(allocId);
        c->host = strdup("h1");
        c->href = host;
        c->client = strdup("cl");
        c->spec = zor_create_containerSpec();
        c->spec->command = strdup("true");
        EXPECT_EQ(containerFSM(c, CCB_EV_START, zor_time(), nullptr, 0), 0);
        rxm_execinfo_t e = running();
        if (state != CONTAINER_START && state != CONTAINER_ZOMBIE && state != CONTAINER_FINISH)
            containerFSM(c, CCB_EV_RUN, zor_time(), &e, 0);
        if (state == CONTAINER_FINISH) containerFSM(c, CCB_EV_FINISH, zor_time(), &e, 0);
        if (state == CONTAINER_UNKNOWN || state == CONTAINER_ZOMBIE)
            containerFSM(c, CCB_EV_HOSTUNAVAIL, zor_time(), nullptr, 0);
        if (state == CONTAINER_ZOMBIE) containerFSM(c, CCB_EV_ZOMBIE, zor_time(), nullptr, 0);
        rxm_clear_execinfo(&e);
        return c;
    }
    // The daemon's restart: the manager forgets everything and recovers.
    void restart() {
        objdirfree(containerStore);
        freeLink(host->containers);
        host->containers = initLink();
        cm_fini();
        ASSERT_EQ(cm_init(), 0);
        ASSERT_EQ(objdirinit(containerStore), 0);
        ASSERT_EQ(cm_recover(), 0);
    }
    bool exists(const std::string &name) const {
        struct stat st;
        return stat((root + "/container/" + name).c_str(), &st) == 0;
    }
    ContainerControlBlock *find(const std::string &id) { return cm_findCCB(id.c_str()); }

    std::string root;
    HostRecord *host = nullptr;
};

ContainerControlBlock *byId(const std::string &id) {
    return cm_findCCB(id.c_str());
}

// What the recovered blocks must show, whichever file carried them.
void expectRecovered(const std::string &run, const std::string &unknown, const std::string &zombie,
                     const std::string &finished, const std::string &signalled) {
    ContainerControlBlock *c = byId(run);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_RUN));
    EXPECT_EQ(c->exec.pid, 42);
    EXPECT_STREQ(c->spec->command, "true");
    // The UNKNOWN container comes back in the state it had before.
    ASSERT_NE(byId(unknown), nullptr);
    EXPECT_EQ(byId(unknown)->state, static_cast<unsigned>(CONTAINER_RUN));
    ASSERT_NE(byId(zombie), nullptr);
    EXPECT_EQ(byId(zombie)->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    ASSERT_NE(byId(finished), nullptr);
    EXPECT_EQ(byId(finished)->state, static_cast<unsigned>(CONTAINER_FINISH));
    // A signal still pending is sent again.
    ContainerControlBlock *s = byId(signalled);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->pendsig.list, nullptr);
    EXPECT_EQ(s->pendsig.list->num, 1);
    EXPECT_TRUE(s->pendsig.flag & PENDSIG_RESEND);
    EXPECT_TRUE(s->pendsig.flag & PENDSIG_KILL);
}

TEST_F(ContainerStore, EventsAndThenTheStatusFileRebuildTheTable) {
    const std::string run = make(CONTAINER_RUN)->id;
    const std::string unknown = make(CONTAINER_UNKNOWN)->id;
    const std::string zombie = make(CONTAINER_ZOMBIE)->id;
    const std::string finished = make(CONTAINER_FINISH)->id;
    ContainerControlBlock *s = make(CONTAINER_RUN);
    const std::string signalled = s->id;
    PendingSignal *kill = addPendingSignal(&s->pendsig, SIGKILL, zor_sigtoindex(SIGKILL), 0);
    ASSERT_EQ(logccbevent(9, s, zor_time(), kill), 0);
    // A signal acknowledged is not pending any more.
    PendingSignal *term = addPendingSignal(&s->pendsig, SIGTERM, zor_sigtoindex(SIGTERM), 0);
    ASSERT_EQ(logccbevent(9, s, zor_time(), term), 0);
    ASSERT_EQ(logccbevent(10, s, zor_time(), term), 0);
    ContainerControlBlock *gone = make(CONTAINER_FINISH);
    const std::string cleaned = gone->id;
    ASSERT_EQ(containerFSM(gone, CCB_EV_CLEAN, zor_time(), nullptr, 0), 0);
    cm_freeCCB(gone);
    const int lastId = containerTable.lastContainerId;
    ASSERT_TRUE(exists("event"));
    ASSERT_FALSE(exists("status"));

    ASSERT_NO_FATAL_FAILURE(restart());
    expectRecovered(run, unknown, zombie, finished, signalled);
    EXPECT_EQ(find(cleaned), nullptr);
    EXPECT_EQ(containerTable.lastContainerId, lastId);

    // The first pass only notes the time; a snapshot comes an interval later,
    // retires the event file and carries the whole table.
    cm_snapshot();
    EXPECT_FALSE(exists("status"));
    zor_clock_advance(3601);
    cm_snapshot();
    ASSERT_TRUE(exists("status"));
    EXPECT_FALSE(exists("event"));
    ASSERT_NO_FATAL_FAILURE(restart());
    expectRecovered(run, unknown, zombie, finished, signalled);
    EXPECT_EQ(containerTable.lastContainerId, lastId);
}

TEST_F(ContainerStore, SnapshotWaitsForASecondAfterItsEventFile) {
    cm_snapshot();
    zor_clock_advance(3601);
    // The clock stands in the second the event file was begun.
    make(CONTAINER_RUN);
    cm_snapshot();
    EXPECT_FALSE(exists("status")) << "a snapshot in the event file's own second";
    zor_clock_advance(1);
    cm_snapshot();
    EXPECT_TRUE(exists("status"));
    EXPECT_FALSE(exists("event"));
}

// A long churn of containers started, finished and cleaned: the event file
// is compacted into a snapshot whenever it passes its bound, long before the
// hourly snapshot, so the directory stays bounded; what is left replays.
TEST_F(ContainerStore, AChurnKeepsTheDirectoryUnderItsBound) {
    constexpr int kBoundKb = 16;
    zkd->containerEventMaxKb = kBoundKb;
    auto dirSize = [&] {
        uintmax_t n = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) n += e.file_size();
        return n;
    };
    cm_snapshot();  // the first turn notes the start
    std::vector<std::string> live;
    uintmax_t largest = 0;
    int snapshots = 0;
    for (int i = 0; i < 3000; i++) {
        ContainerControlBlock *c = make(CONTAINER_FINISH);
        if (i % 500 == 0) {
            live.push_back(make(CONTAINER_RUN)->id);
        }
        ASSERT_EQ(containerFSM(c, CCB_EV_CLEAN, zor_time(), nullptr, 0), 0);
        cm_freeCCB(c);
        // Housekeeping runs once a second.
        if (i % 10 == 0) zor_clock_advance(1);
        const bool had = exists("event");
        cm_snapshot();
        if (had && !exists("event")) snapshots++;
        largest = std::max(largest, dirSize());
    }
    EXPECT_GT(snapshots, 10);
    EXPECT_LT(largest, 2u * kBoundKb * 1024) << largest;
    ASSERT_NO_FATAL_FAILURE(restart());
    for (const std::string &id : live) {
        ASSERT_NE(find(id), nullptr) << id;
        EXPECT_EQ(find(id)->state, static_cast<unsigned>(CONTAINER_RUN));
    }
    EXPECT_EQ(containerTable.ccbTab->nentries, static_cast<int>(live.size()));
}

TEST_F(ContainerStore, AnEventFileOlderThanTheStatusFileIsDroppedUnread) {
    const std::string id = make(CONTAINER_RUN)->id;
    cm_snapshot();
    zor_clock_advance(3601);
    cm_snapshot();
    ASSERT_TRUE(exists("status"));
    // An event file from before the snapshot, as a crash between the rename
    // and the retirement would leave it: its FINISH is already in the status.
    std::ofstream(root + "/container/event")
        << "#2 " << zor_time() - 10 << "                                \n"
        << "4 2 " << zor_time() - 5 << " \"" << id << "\" 0 0\n";
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NE(find(id), nullptr);
    EXPECT_EQ(find(id)->state, static_cast<unsigned>(CONTAINER_RUN));
    EXPECT_FALSE(exists("event"));
}

TEST_F(ContainerStore, ReplayEdges) {
    const time_t t = zor_time();
    const std::string start = "\"7\" \"c\" \"\" \"cl\" \"h1\" \"\" \"true\" \"\" \"\" 0 18 0 0";
    struct Case {
        const char *what;
        std::string events;
        unsigned state;  // 0: gone
        int pending;
    };
    const Case cases[] = {
        {"a signal and its acknowledgement", "9 2 T \"7\" 15 0\n10 2 T \"7\" 15\n", 1, 0},
        {"a signal alone", "9 2 T \"7\" 15 0\n", 1, 1},
        {"clean of a zombie", "7 2 T \"7\"\n6 2 T \"7\"\n", 0, 0},
        {"unknown container", "4 2 T \"8\" 0 0\n", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string events = c.events;
        for (size_t at; (at = events.find('T')) != std::string::npos;)
            events.replace(at, 1, std::to_string(t));
        std::filesystem::remove(root + "/container/status");
        std::ofstream(root + "/container/event", std::ios::trunc)
            << "#2 " << t << "                                \n"
            << "1 2 " << t << " " << start << "\n"
            << events;
        ASSERT_NO_FATAL_FAILURE(restart());
        ContainerControlBlock *b = find("7");
        if (c.state == 0) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->state, c.state);
        EXPECT_EQ(b->pendsig.list ? b->pendsig.list->num : 0, c.pending);
        if (c.pending) {
            EXPECT_TRUE(b->pendsig.flag & PENDSIG_RESEND);
        }
    }
}

// A container whose stored host name only the name service knows (an alias
// of h1 in the hosts file) is put back on h1; in a virtual cluster the name is
// the cluster's own, so the container is finished without asking.
TEST_F(ContainerStore, PostRecoveryResolvesAnUnknownHostOnlyOutsideAVirtualCluster) {
    std::ofstream(root + "/hosts") << "127.0.0.9 h1 alias1\n";
    hostCacheParams params{};
    params.hostsDir = root.c_str();
    ns_setParams_(&params);
    struct Row {
        int virtualCluster;
        bool kept;
    } rows[] = {{0, true}, {1, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.virtualCluster);
        const std::string id = make(CONTAINER_RUN)->id;
        ASSERT_NO_FATAL_FAILURE(restart());
        ContainerControlBlock *b = find(id);
        ASSERT_NE(b, nullptr);
        free(b->host);
        b->host = strdup("alias1");
        vCluster = r.virtualCluster;
        cm_postrecover();
        vCluster = 0;
        b = find(id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->state, static_cast<unsigned>(r.kept ? CONTAINER_RUN : CONTAINER_FINISH));
        EXPECT_EQ(b->href, r.kept ? host : nullptr);
        EXPECT_STREQ(b->host, r.kept ? "h1" : "alias1");
    }
    hostCacheParams none{};
    ns_setParams_(&none);
}

TEST_F(ContainerStore, PostRecoveryKillsWhatLostItsAllocation) {
    const std::string id = make(CONTAINER_RUN, "5")->id;
    ASSERT_NO_FATAL_FAILURE(restart());
    static ClientControlBlock client{};
    cmHooks.clientbyname = [](const char *) { return &client; };
    cmHooks.clientallocbyid = [](ClientControlBlock *, const char *) -> Allocation * {
        return nullptr;
    };
    cm_postrecover();
    ContainerControlBlock *b = find(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->href, host);
    EXPECT_EQ(b->exec.exitReason, 13);
    ASSERT_NE(b->pendsig.list, nullptr);
    EXPECT_EQ(b->pendsig.list->num, 1);
    EXPECT_TRUE(b->pendsig.flag & PENDSIG_KILL);
}

}  // namespace
