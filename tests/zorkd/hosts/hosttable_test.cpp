// The host table against a scripted ldm: the start-up load with its retries,
// the master list and the scavenging index, the refresh and merge (new, kept,
// removed and returning hosts), a refresh that fails half-way, the rxm probe,
// and the host status rule with its reactions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "tests/support/host_ldm_script.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch_dir.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

// What the reactions of a host change called, in order.
std::vector<std::string> calls;

// Fixture for the host table tests: each test calls start() itself after changing the scripted
// ldm, and the three hook lambdas record every reaction into the shared calls list so a test can
// check both the order and the arguments.
class HostTableTest : public ::testing::Test {
  protected:
    // The record is calloc'd, so every field not set here starts at zero or null. chanAuthState 1
    // keeps load reports from closing hosts, and systemTimer 1000 gives a 500 ms ldm wait bound on
    // each refresh.
    void SetUp() override {
        zor_openlog_syslog("hosttabletest", "LOG_TRACE");
        zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
        zkd->resourceUpdateInterval = 60;
        zkd->chanAuthState = 1;
        zkd->systemTimer = 1000;
        // The hooks are copied before the lambdas replace them, so TearDown can put back the real
        // ones.
        savedHooks = zorkdHooks;
        calls.clear();
        // The lambdas capture nothing, so they convert to the plain function pointers the hooks
        // hold; that is why calls is a namespace global and not a fixture member.
        zorkdHooks.notifyHostStateChange = [](HostRecord *h, int state) {
            calls.push_back(std::string("notify ") + h->hostName + " " + zor_hoststate_name(state));
            return 0;
        };
        // The host state is recorded as a number; a removed host reaches allocations as state 3 in
        // RemovedHostLeavesItsGroupsAndAllocations.
        zorkdHooks.notifyAllocHostStateChange = [](Allocation *a, zor_hoststatechange_t *chg) {
            calls.push_back(std::string("tell ") + a->id + " " + chg->host + " " +
                            std::to_string(chg->state));
            return 0;
        };
        // The mode is recorded as a number: an administrative reclaim shows 0 and a host removal
        // shows 1.
        zorkdHooks.reclaimAllocHostAcct = [](Allocation *a, const char *host, int mode) {
            calls.push_back(std::string("reclaim ") + a->id + " " + host + " " +
                            std::to_string(mode));
            return 0;
        };
        // Three hosts with the script's defaults, which the start test shows as four slots each.
        for (const char *n : {"hostA", "hostB", "hostC"}) ldm.host(n);
    }
    // The table is freed first, while the hooks it may call are still set. The three strings are
    // the ones the start-up and simplified-mode paths fill in. The clock is released because
    // several tests pin it.
    void TearDown() override {
        freeHostTable();
        zorkdHooks = savedHooks;
        free(zkd->masterName);
        free(zkd->clusterName);
        free(zkd->clusterAdminAccount);
        free(zkd);
        zkd = nullptr;
        zor_clock_release();
        zor_closelog();
    }
    // Starts, then takes the first main-loop turn (which ends recovery).
    void start() {
        // An ASSERT failure here returns only from start(); the test body then goes on against a
        // partly built table.
        ASSERT_EQ(qmtinit(), 0);
        ASSERT_EQ(updHostControlBlock(), 0);
    }
    // With forceHostRefresh set, updHostControlBlock refreshes at this turn instead of waiting for
    // the update interval. It returns -1 when any ldm query of the refresh fails.
    int refreshNow() {
        hostTable.forceHostRefresh = 1;
        return updHostControlBlock();
    }
    // Hosts are keyed by the name the ldm reported, which the probe tests set to loopback
    // addresses.
    static HostRecord *host(const char *name) {
        return static_cast<HostRecord *>(hashlookup(hostTable.hcb, name));
    }
    // hostList is circular with the list head as sentinel, so the walk starts at its forw and
    // stops on getting back to the head. Sorting lets listed() == table() check that the list and
    // the hash hold the same hosts.
    static std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (auto *h = reinterpret_cast<HostRecord *>(hostTable.hostList->forw);
             h != reinterpret_cast<HostRecord *>(hostTable.hostList); h = h->forw)
            out.emplace_back(h->hostName);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Hash order is arbitrary, so the names are sorted before they are compared.
    static std::vector<std::string> table() {
        std::vector<std::string> out;
        hashwalk_t w;
        hashwalkinit(hostTable.hcb, &w);
        while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) out.emplace_back(h->hostName);
        hashwalkend(&w);
        std::sort(out.begin(), out.end());
        return out;
    }

    HostLdmScript ldm;
    SyslogCapture log;
    ZorkdHooks savedHooks{};
};

// Each fail count makes that many calls fail, and each failure costs one pause before the retry: 2
// + 1 + 1 + 1 gives 5 pauses.
TEST_F(HostTableTest, StartRetriesEveryQueryUntilTheLdmAnswers) {
    ldm.failMaster = 2;
    ldm.failHostInfo = 1;
    ldm.failLoad = 1;
    ldm.failInfo = 1;
    start();
    EXPECT_EQ(ldm.pauses, 5);
    EXPECT_EQ(ldm.badPauses, 0);
    EXPECT_TRUE(log.logged("qmtinit: unable to get master name, retrying (scripted ldm is down)"));
    // These two host-load lines differ only in a comma, so each is checked separately.
    EXPECT_TRUE(log.logged("qmtinit: failed to get host load scripted ldm is down retrying..."));
    EXPECT_TRUE(log.logged("qmtinit: failed to get host load scripted ldm is down, retrying..."));
    EXPECT_TRUE(log.logged("qmtinit: failed to get qmInfo scripted ldm is down, retrying..."));
    EXPECT_TRUE(log.logged("qmtinit: master hostA cluster zc"));
    EXPECT_STREQ(zkd->masterName, "hostA");
    EXPECT_EQ(table(), (std::vector<std::string>{"hostA", "hostB", "hostC"}));
    EXPECT_EQ(listed(), table());
    EXPECT_EQ(zkd->numHosts, 3);
    EXPECT_EQ(hostTable.nHosts, 3);
    // The saved-control table exists after start even when nothing was saved.
    ASSERT_NE(hostTable.hctrlTab, nullptr);
    // Every host starts owing an rxm synchronisation.
    for (const char *n : {"hostA", "hostB", "hostC"}) {
        // Every host starts owing a sync, and pollrxm clears the flag only once that sync has been
        // sent.
        EXPECT_TRUE(host(n)->flags & HOST_FLAG_SYNC_OWED) << n;
        EXPECT_EQ(host(n)->slots.numSlots, 4);
        // A scavenging code of -1 means none was pushed; the load index is read instead.
        EXPECT_EQ(host(n)->scavengingCode, -1);
    }
    EXPECT_EQ(hostTable.hostTypes.nTypes, 1);
}

// The short name hostB matches the reported long name, so the list keeps entries in order of first
// appearance and logs the later hostB.example.com and hostA as duplicates. The unknown name nosuch
// is dropped: 5 names give 2 entries.
TEST_F(HostTableTest, MasterListKeepsOneEntryPerKnownHost) {
    ldm.host("hostB").name = "hostB.example.com";
    zkd->masterList = strdup("hostA hostB hostB.example.com nosuch hostA");
    start();
    // TearDown does not free masterList, so it is freed here and cleared.
    free(zkd->masterList);
    zkd->masterList = nullptr;
    ASSERT_EQ(hostTable.masterList.nHosts, 2);
    EXPECT_STREQ(hostTable.masterList.masterName, "hostA");
    EXPECT_STREQ(hostTable.masterList.hosts[0], "hostA");
    EXPECT_STREQ(hostTable.masterList.hosts[1], "hostB.example.com");
    EXPECT_TRUE(log.logged("getMasterHostList: found duplicate master hostB.example.com"));
    EXPECT_TRUE(log.logged("getMasterHostList: found duplicate master hostA"));
    EXPECT_TRUE(log.logged("getMasterHostList: unable to find host nosuch in hcb"));
}

// The scavenging index is found by the name scode among the load indices, and the row table checks
// where it may sit.
TEST_F(HostTableTest, ScavengingCodeIndexOnlyAboveTen) {
    struct Row {
        int position;
        int index;
    } rows[] = {{10, 0}, {11, 11}, {13, 13}};
    for (const Row &r : rows) {
        // For position 13 the list is cut to 13, slots 11 and 12 become x11 and x12, and scode
        // goes in at 13, so the index is 13. For position 10 scode lands at 10 with y after it,
        // and the index stays 0.
        ldm.indices.resize(static_cast<size_t>(r.position));
        for (int i = 11; i < r.position; i++) {
            std::string name = "x";
            ldm.indices[static_cast<size_t>(i)] = name.append(std::to_string(i));
        }
        ldm.indices.insert(ldm.indices.begin() + r.position, "scode");
        if (r.position == 10) ldm.indices.push_back("y");
        start();
        EXPECT_EQ(hostTable.scavengingCodeIndex, r.index) << r.position;
        // Freed so the next row starts on an empty table. The 11 entries kept below are the
        // default indices each row builds on.
        freeHostTable();
        ldm.indices.resize(11);
    }
}

TEST_F(HostTableTest, SimplifiedModeNeedsOneClusterWithOneAdministrator) {
    // With simplifiedWem set, start-up has to find exactly one cluster administrator. The script's
    // default of one cluster with one administrator gives zadmin.
    zkd->simplifiedWem = 1;
    start();
    EXPECT_STREQ(zkd->clusterAdminAccount, "zadmin");
    EXPECT_TRUE(log.logged("The name of the cluster administrator OS account is zadmin"));
    // The table is freed before the rows, so each forked child runs qmtinit from an empty table.
    freeHostTable();

    struct Row {
        int nclusters;
        std::vector<std::string> admins;
        const char *line;
    } rows[] = {
        {1, {"a", "b"}, "numclusters = 1 clusterInfo->nAdmins = 2"},
        {2, {"a"}, "numclusters = 2 clusterInfo->nAdmins = 1"},
        {1, {}, "numclusters = 1 clusterInfo->nAdmins = 0"},
    };
    // Any other count of clusters or administrators ends the process, so qmtinit runs in a child
    // that logs to files the parent reads after waitpid.
    for (const Row &r : rows) {
        ldm.nclusters = r.nclusters;
        ldm.admins = r.admins;
        // A fresh directory per row keeps each row's log text apart.
        ScratchDir dir;
        pid_t pid = fork();
        if (pid == 0) {
            zor_setsyslogops(nullptr);
            zor_openlog("zorkd", dir.path().c_str(), LOGSTREAM_FILE, "LOG_DEBUG");
            qmtinit();
            _exit(7);  // qmtinit must not come back
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Exit status 2 is the fatal-error exit. A return from qmtinit would have given 7.
        EXPECT_EQ(WEXITSTATUS(status), 2) << r.line;  // a fatal error
        std::string text;
        for (auto &e : std::filesystem::directory_iterator(dir.path())) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            text += ss.str();
        }
        EXPECT_NE(text.find(std::string("Can not get the unique cluster administrator OS "
                                        "account, ") +
                            r.line),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("zorkdexit"), std::string::npos);
    }
}

// In one refresh hostC is dropped, hostD is added, hostA's CPUs rise from 4 to 8 and hostB's
// memory changes, which covers removed, new and kept hosts.
TEST_F(HostTableTest, RefreshMergesNewKeptAndRemovedHosts) {
    start();
    HostRecord *b = host("hostB");
    ldm.drop("hostC");
    ldm.host("hostD");
    ldm.host("hostA").ncpus = 8;
    ldm.host("hostB").maxmem = 16000;
    // ldm-unavailable, so its slot formulas wait and the flag stays for them.
    ldm.host("hostB").statusWord = LOAD_LDM_UNAVAIL;
    for (HostRecord *h : {host("hostA"), host("hostB")}) {
        // The flag is cleared so the test can see the refresh set it again for hostB, whose slot
        // formulas wait while its ldm is unavailable.
        h->flags &= ~HOST_FLAG_SLOTS_EXPR;
        h->status = 0;  // their rxm answered
        h->state = HOST_OK;
    }
    // hostC is put in the saved-control table so the test can check that its removal also takes it
    // out of there.
    hashinstall(hostTable.hctrlTab, "hostC", host("hostC"));
    log.clear();
    ASSERT_EQ(refreshNow(), 0);

    // Afterwards the zombie and new-host tables are empty: the merge drains both.
    EXPECT_EQ(table(), (std::vector<std::string>{"hostA", "hostB", "hostD"}));
    EXPECT_EQ(listed(), table());
    EXPECT_EQ(hashlookup(hostTable.hctrlTab, "hostC"), nullptr);
    EXPECT_EQ(hostTable.zombieHosts->nentries, 0);
    EXPECT_EQ(hostTable.newHostTab->nentries, 0);
    EXPECT_TRUE(log.logged("tmerge: host hostC is removed"));
    EXPECT_TRUE(log.logged("manageZombie: host hostC zombified"));
    // A kept host is updated in place.
    EXPECT_EQ(host("hostB"), b);
    // Same pointer as before: the kept record was updated in place, not replaced.
    EXPECT_TRUE(b->flags & HOST_FLAG_SLOTS_EXPR);
    EXPECT_EQ(b->info->maxMem, 16000);
    // hostA's slots follow its CPUs.
    HostRecord *a = host("hostA");
    // The log gives old/new CPUs, 4/8. Nothing is in use, so free slots follow the new count of 8.
    EXPECT_TRUE(log.logged("tmerge: host hostA still in cluster maxCpus 4/8"));
    EXPECT_EQ(a->state, HOST_OK);
    EXPECT_EQ(a->slots.numSlots, 8);
    EXPECT_EQ(a->slots.numFree, 8);
    EXPECT_EQ(a->slots.maxCpus, 8);
    // The new host waits for its rxm.
    HostRecord *d = host("hostD");
    EXPECT_EQ(d->state, HOST_UNAVAIL);
    EXPECT_TRUE(d->status & HOST_STAT_RXM_UNAVAIL);
    // These low flag bits are set by the state derivation when it logs the new host's state.
    EXPECT_EQ(d->flags & 0x7u, 0x6u);  // its state was logged by the derivation
    EXPECT_TRUE(log.logged("tmerge: host hostD added to grid maxCpus 4 status Rxm is unavailable"));
    // Each of the three listed hosts is counted in exactly one state summary.
    EXPECT_EQ(hostTable.statusSummary[HOST_OK] + hostTable.statusSummary[HOST_UNAVAIL] +
                  hostTable.statusSummary[HOST_CLOSED],
              3);

    // A host reported again after it was removed starts as a new host.
    ldm.host("hostC");
    // A host that comes back is not revived from its zombie. It owes a sync and waits for its rxm,
    // like a host at start.
    ASSERT_EQ(refreshNow(), 0);
    HostRecord *c = host("hostC");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->status & HOST_STAT_RXM_UNAVAIL);
    EXPECT_TRUE(c->flags & HOST_FLAG_SYNC_OWED);
    EXPECT_EQ(listed().size(), 4u);
}

// hostA's ldm is unavailable, so its 2 reported CPUs are ignored and it keeps 4 slots. hostB takes
// its 6.
TEST_F(HostTableTest, SlotsOfAnUnavailableHostStay) {
    start();
    for (HostRecord *h : {host("hostA"), host("hostB")}) {
        h->status = 0;
        h->state = HOST_OK;
    }
    ldm.host("hostA").ncpus = 2;
    ldm.host("hostA").statusWord = LOAD_LDM_UNAVAIL;
    ldm.host("hostB").ncpus = 6;
    ASSERT_EQ(refreshNow(), 0);
    EXPECT_EQ(host("hostA")->slots.numSlots, 4);
    EXPECT_EQ(host("hostB")->slots.numSlots, 6);
    EXPECT_EQ(host("hostB")->slots.numFree, 6);
    EXPECT_EQ(host("hostB")->slots.maxCpus, 6);
}

TEST_F(HostTableTest, FailedRefreshLeavesTheTableAsItWas) {
    start();
    ldm.drop("hostC");
    ldm.host("hostD");
    ldm.host("hostA").maxmem = 1;
    HostRecord *a = host("hostA");
    hostLoad *load = a->load;
    HostInfo *info = a->info;
    unsigned status = a->status;
    // Each query fails in turn. Every failure must leave the same records, load and info pointers,
    // and status, with maxMem still 8000 and not the scripted 1.
    for (int *fail : {&ldm.failInfo, &ldm.failHostInfo, &ldm.failLoad}) {
        *fail = 1;
        log.clear();
        EXPECT_EQ(refreshNow(), -1);
        EXPECT_TRUE(log.logged("scripted ldm is down"));
        EXPECT_EQ(table(), (std::vector<std::string>{"hostA", "hostB", "hostC"}));
        EXPECT_EQ(listed(), table());
        EXPECT_EQ(a->load, load);
        EXPECT_EQ(a->info, info);
        EXPECT_EQ(a->info->maxMem, 8000);
        EXPECT_EQ(a->status, status);
    }
    // The scratch table of new hosts is freed even when the refresh fails.
    EXPECT_EQ(hostTable.newHostTab, nullptr);
    // The next refresh is one interval later, not at the next turn.
    zor_clock_set(zor_time());
    EXPECT_EQ(updHostControlBlock(), 0);
    EXPECT_EQ(table().size(), 3u);
    // One interval on, the refresh runs and merges the pending ldm changes: hostC out, hostD in.
    zor_clock_advance(60);
    EXPECT_EQ(updHostControlBlock(), 0);
    EXPECT_EQ(table(), (std::vector<std::string>{"hostA", "hostB", "hostD"}));
}

// Each refresh bounds its ldm waits to half a system-timer period (at least
// 100 ms) and lifts the bound after; an outage is one warning, its end one.
TEST_F(HostTableTest, RefreshWaitsOnTheLdmWithinHalfATimerPeriod) {
    start();
    // Collects the syslog priorities of every message that contains the text, in order.
    auto level = [&](const std::string &part) {
        std::vector<int> out;
        for (const SentSyslog &s : log.sent())
            if (s.text.find(part) != std::string::npos) out.push_back(s.priority);
        return out;
    };
    // The bound is half the timer with a floor of 100: 1000 gives 500, 150 gives 75 and so 100,
    // 4000 gives 2000.
    for (const auto &[timer, bound] : {std::pair{1000, 500}, {150, 100}, {4000, 2000}}) {
        SCOPED_TRACE(timer);
        zkd->systemTimer = timer;
        ldm.deadlines.clear();
        log.clear();
        // The cluster query fails first and the load query on the next refresh, so both happen
        // within one outage.
        ldm.failInfo = 1;
        EXPECT_EQ(refreshNow(), -1);
        ldm.failLoad = 1;
        EXPECT_EQ(refreshNow(), -1);
        EXPECT_EQ(refreshNow(), 0);
        // Each of the three refreshes sets the bound before its waits and puts 0 after, including
        // the two that fail.
        EXPECT_EQ(ldm.deadlines, (std::vector<int>{bound, 0, bound, 0, bound, 0}));
        // Only the first failure of an outage warns. The second failure is logged at debug level,
        // and the first success warns once that the master ldm is back.
        EXPECT_EQ(level("failed to obtain cluster configuration"), (std::vector<int>{LOG_WARNING}));
        EXPECT_EQ(level("failed to obtain load information"), (std::vector<int>{LOG_DEBUG}));
        EXPECT_EQ(level("the master ldm answers again"), (std::vector<int>{LOG_WARNING}));
        EXPECT_EQ(table().size(), 3u);
    }
}

TEST_F(HostTableTest, SharedResourcesAndLoadIndicesAreRebuilt) {
    ldm.shared = {{"lic", {{"7", {"hostA", "hostB"}}}}, {"scratch", {{"10", {"hostC", "gone"}}}}};
    // A twelfth index, tlu, after the 11 defaults. hostB's value at position 11 is taken into
    // hosttlu.
    ldm.indices.push_back("tlu");
    ldm.host("hostB").li.resize(12);
    ldm.host("hostB").li[11] = 0.5f;
    start();
    ASSERT_EQ(hostTable.nsharedres_list, 2);
    EXPECT_STREQ(hostTable.sharedres_list[0].name, "lic");
    // lic is reported on two hosts, so it gets flag 0x1 and a log line. After the refresh it is on
    // hostC alone and the flag is 0.
    EXPECT_EQ(hostTable.sharedres_list[0].flags, 0x1u);
    EXPECT_EQ(hostTable.sharedres_list[0].valueType, 1);
    EXPECT_STREQ(static_cast<char *>(hashlookup(hostTable.sharedres_list[1].hosts, "hostC")), "10");
    // A host the table does not know is left out of the resource's host map.
    EXPECT_EQ(hashlookup(hostTable.sharedres_list[1].hosts, "gone"), nullptr);
    EXPECT_TRUE(log.logged("resource <lic> is being used by multiple hosts"));
    // nres_list counts the load indices: 11 defaults plus tlu gives 12, and one more index gives
    // 13 after the refresh.
    EXPECT_EQ(hostTable.nres_list, 12);
    bool seen = false;
    // hosttlu has one entry per host in no fixed order, so hostB is found by name.
    for (int i = 0; i < hostTable.nHosts; i++)
        if (std::string(hostTable.hosttlu[i].hostName) == "hostB") {
            seen = true;
            EXPECT_FLOAT_EQ(hostTable.hosttlu[i].tlu, 0.5f);
        }
    EXPECT_TRUE(seen);

    // The refresh rebuilds the shared resources: scratch is gone and lic holds only the new value
    // 3.
    ldm.shared = {{"lic", {{"3", {"hostC"}}}}};
    ldm.indices.push_back("extra");
    ASSERT_EQ(refreshNow(), 0);
    ASSERT_EQ(hostTable.nsharedres_list, 1);
    EXPECT_EQ(hostTable.sharedres_list[0].flags, 0u);
    EXPECT_STREQ(static_cast<char *>(hashlookup(hostTable.sharedres_list[0].hosts, "hostC")), "3");
    EXPECT_EQ(hostTable.nres_list, 13);
}

// A removed host is taken out of its group and its allocations hear of it: first the state change,
// then the reclaim with mode 1.
TEST_F(HostTableTest, RemovedHostLeavesItsGroupsAndAllocations) {
    start();
    HostGroup *g = newHostGroup("G");
    makeGroupSets(g, 4);
    HostRecord *c = host("hostC");
    HostAcct *acct = addHostAcct2Group(g, c);
    ASSERT_NE(acct, nullptr);
    Allocation alloc{};
    alloc.id = const_cast<char *>("a1");
    // The allocation lives on the stack. The removal only calls the hooks with it and does not
    // free it.
    pushLink(acct->allocs, &alloc);
    ldm.drop("hostC");
    calls.clear();
    ASSERT_EQ(refreshNow(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"tell a1 hostC 3", "reclaim a1 hostC 1"}));
    EXPECT_EQ(findHostAcct("hostC", g->freeTab), nullptr);
    EXPECT_EQ(findHostAcct("hostC", g->busyTab), nullptr);
    EXPECT_TRUE(log.logged("manageZombie: hAcct hostC removed from group G"));
    freeHostGroup(g);
}

// ---- the rxm probe ----

TEST_F(HostTableTest, ProbeMarksHostsWhoseRxmDoesNotAnswer) {
    // The probe connects to each host's name on rxmPort, and each listener here gives a different
    // answer.
    LoopbackListener up("127.0.0.1", 0);
    ASSERT_TRUE(up.ok());
    // A listener whose queue is full leaves further connections pending.
    LoopbackListener full("127.0.0.3", up.port(), 0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(up.port()));
        inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    // The probe connects on this port. hostA reaches the accepting listener, and hostC's connect
    // stays pending until the wait runs out.
    zkd->rxmPort = up.port();
    ldm.host("hostA").name = "127.0.0.1";
    ldm.host("hostB").name = "127.0.0.2";  // nothing listens: refused
    ldm.host("hostC").name = "127.0.0.3";
    // A fourth host whose address cannot be parsed, so creating its probe fails and the host is
    // marked unavailable at once.
    ldm.host("bad").addr = "not an address";
    ldm.host("bad").name = "bad.invalid";
    // rxmProbeWaitMs is a global, so it is set back to 5000 for the tests that follow.
    rxmProbeWaitMs = 300;
    ASSERT_EQ(qmtinit(), 0);
    rxmProbeWaitMs = 5000;
    for (int s : fillers) close(s);
    EXPECT_FALSE(host("127.0.0.1")->status & HOST_STAT_RXM_UNAVAIL);
    EXPECT_EQ(host("127.0.0.1")->state, HOST_OK);
    for (const char *n : {"127.0.0.2", "127.0.0.3", "bad.invalid"}) {
        EXPECT_TRUE(host(n)->status & HOST_STAT_RXM_UNAVAIL) << n;
        EXPECT_EQ(host(n)->state, HOST_UNAVAIL) << n;
    }
    EXPECT_TRUE(
        log.logged("tryRxm: socket failed when try to connect to bad.invalid, set host "
                   "unavailable."));
}

TEST_F(HostTableTest, ProbeWaitEndsWhenEveryConnectionHasSettled) {
    LoopbackListener up("127.0.0.1", 0);
    ASSERT_TRUE(up.ok());
    zkd->rxmPort = up.port();
    ldm.host("hostA").name = "127.0.0.1";
    ldm.host("hostB").name = "127.0.0.2";
    // hostC is dropped, leaving only the accepted and the refused connect, which both settle at
    // once.
    ldm.drop("hostC");
    // With a limit far beyond the test's time-out, only an early end lets it
    // finish in time.
    rxmProbeWaitMs = 600000;
    ASSERT_EQ(qmtinit(), 0);
    rxmProbeWaitMs = 5000;
    EXPECT_FALSE(host("127.0.0.1")->status & HOST_STAT_RXM_UNAVAIL);
    EXPECT_TRUE(host("127.0.0.2")->status & HOST_STAT_RXM_UNAVAIL);
}

// More hosts than the open-file limit allows at once: the probes go in smaller
// batches, so that no host is marked down for want of a socket.
TEST_F(HostTableTest, ProbesStayBelowTheOpenFileLimit) {
    LoopbackListener up("0.0.0.0", 0, 1024);
    ASSERT_TRUE(up.ok());
    zkd->rxmPort = up.port();
    ldm.drop("hostA");
    ldm.drop("hostB");
    ldm.drop("hostC");
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
        names.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
        ldm.host(std::string("h").append(std::to_string(i))).name = names.back();
    }
    // The lowered limit stays in the child. Exit 2 means setrlimit failed, 3 means qmtinit failed,
    // 4 means some host was marked down, and 0 means all 300 stayed up.
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        // At most 200 descriptors, fewer than the 300 probes, so the probes cannot all be open at
        // once.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 200);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
        if (qmtinit() != 0) _exit(3);
        int down = 0;
        for (const std::string &n : names)
            if (host(n.c_str())->status & HOST_STAT_RXM_UNAVAIL) down++;
        _exit(down == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- status rule and reactions ----

class HostStatusTest : public HostTableTest {
  protected:
    // scode goes after the 11 default indices, so the table finds the scavenging index at 11.
    // hostA then starts clean and OK.
    void SetUp() override {
        HostTableTest::SetUp();
        ldm.indices.push_back("scode");
        start();
        h = host("hostA");
        h->status = 0;
        h->state = HOST_OK;
        calls.clear();
    }
    HostRecord *h = nullptr;
};

// 0x1 alone leaves a host OK, 0x1001 closes it, and 0x202 gives UNAVAIL although 0x200 alone
// closes, so unavailability wins over a close.
TEST_F(HostStatusTest, StateRule) {
    struct Row {
        unsigned bits;
        int before;
        int after;
    } rows[] = {
        {0x0, HOST_CLOSED, HOST_OK},
        {0x1, HOST_UNAVAIL, HOST_OK},
        {0x3, HOST_OK, HOST_UNAVAIL},
        {0x4, HOST_OK, HOST_UNAVAIL},
        {0x202, HOST_OK, HOST_UNAVAIL},
        {0x200, HOST_OK, HOST_CLOSED},
        {0x100, HOST_OK, HOST_CLOSED},
        {0x8000, HOST_OK, HOST_CLOSED},
        {0x10, HOST_OK, HOST_CLOSED},
        {0x1001, HOST_OK, HOST_CLOSED},
        {0x400, HOST_OK, HOST_OK},
        {0x2000, HOST_UNAVAIL, HOST_UNAVAIL},
        {0x4000, HOST_CLOSED, HOST_CLOSED},
        {0x40000000, HOST_OK, HOST_OK},
        {0x80000000, HOST_UNAVAIL, HOST_UNAVAIL},
    };
    for (const Row &r : rows) {
        h->status = r.bits;
        h->state = r.before;
        updHostState(h);
        EXPECT_EQ(h->state, r.after) << std::hex << r.bits;
    }
}

TEST_F(HostStatusTest, LoadReportAndScavengingCode) {
    // The scavenging code is read from load index 11, which the rows set through li[11].
    hostTable.scavengingCodeIndex = 11;
    struct Row {
        unsigned word;
        int pushed;  // -1: none
        float scode;
        unsigned bits;
        int priority;
        int localScavenging;
    } rows[] = {
        {0x10000, -1, 0, 0x1, 0, 1},   {0x80000, -1, 0, 0x100, 0, 1},
        {0x1000000, -1, 0, 0x4, 0, 1}, {0x1090000, -1, -1, 0x105, 0, 0},
        {0, 20, 0, 0x1000, 0, 1},      {0, -1, 120, 0x1000, 0, 1},
        {0, -1, 119, 0, 19, 1},        {0, -1, 100, 0, 0, 1},
        {0, 19, 120, 0, 19, 1},        {0, -1, 20, 0x1000, 0, 1},
        {0, -1, 7, 0, 0, 1},           {0, -1, 121, 0, 0, 0},
    };
    // Status word bits combine: 0x1090000 sets 0x1 | 0x100 | 0x4 = 0x105. A pushed code wins over
    // the index: pushed 19 with index 120 gives priority 19 and no close. Index 7 is logged and
    // ignored, and index 121 turns local scavenging off.
    for (const Row &r : rows) {
        h->load->status[0] = static_cast<int>(r.word);
        h->load->li[11] = r.scode;
        h->scavengingCode = r.pushed;
        h->status = 0;
        h->priority = 0;
        h->localScavenging = 0;
        updateZORHostLDMStatus(h);
        EXPECT_EQ(h->status, r.bits) << r.word << " " << r.pushed << " " << r.scode;
        EXPECT_EQ(h->priority, r.priority) << r.scode;
        EXPECT_EQ(h->localScavenging, r.localScavenging) << r.scode;
    }
    EXPECT_TRUE(log.logged("Unknown value of resource mode: 7.000000. Ignore it"));
    // Local scavenging that stops working gives the priority back.
    h->scavengingCode = -1;
    // With no pushed code, index 119 gives priority 19 again. Then removing the scavenging index
    // takes the priority back to 0 and turns local scavenging off.
    h->load->li[11] = 119;
    updateZORHostLDMStatus(h);
    EXPECT_EQ(h->priority, 19);
    hostTable.scavengingCodeIndex = 0;
    updateZORHostLDMStatus(h);
    EXPECT_EQ(h->priority, 0);
    EXPECT_EQ(h->localScavenging, 0);
    EXPECT_TRUE(log.logged("Local scavenging is disabled or doesn't work on host hostA"));
    // With no scode index in the cluster, a pushed code cannot be applied and the call fails.
    EXPECT_EQ(updatehostscvg(h, 20), -1);
    EXPECT_TRUE(log.logged("updatehostscvg(): no load index <scode> in cluster"));
}

TEST_F(HostStatusTest, AuthenticationFailureClosesEveryReport) {
    // While channel authentication is failed, even a clean load word 0 sets the authentication bit
    // and closes the host.
    zkd->chanAuthState = 0;
    h->load->status[0] = 0;
    updateZORHostLDMStatus(h);
    EXPECT_EQ(h->status, HOST_STAT_AUTH_FAILED);
    EXPECT_EQ(h->state, HOST_CLOSED);
}

TEST_F(HostStatusTest, SetHostStatusMovesSummariesAndReactsOnTransitionsOnly) {
    // The summaries are zeroed, then hostA alone is counted as OK, so each move can be checked.
    resetInfoSummary();
    hostTable.statusSummary[HOST_OK] = 1;
    Allocation alloc{};
    alloc.id = const_cast<char *>("a9");
    HostAcct acct{};
    acct.allocs = initLink();
    pushLink(acct.allocs, &alloc);
    pushLink(h->hostAccts, &acct);

    setHostStatus(h, HOST_STAT_LDM_UNAVAIL, 0);  // 0x1 alone: still OK
    EXPECT_EQ(h->state, HOST_OK);
    EXPECT_TRUE(calls.empty());
    // The third argument 0 sets the bit and 1 clears it. Setting 0x2 on top of 0x1 moves the host
    // from OK to UNAVAIL, and the summary count moves with it.
    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 0);
    EXPECT_EQ(h->state, HOST_UNAVAIL);
    EXPECT_EQ(hostTable.statusSummary[HOST_OK], 0);
    EXPECT_EQ(hostTable.statusSummary[HOST_UNAVAIL], 1);
    // Clearing 0x1 leaves 0x2, still UNAVAIL, so no reaction.
    setHostStatus(h, HOST_STAT_LDM_UNAVAIL, 1);
    EXPECT_EQ(h->state, HOST_UNAVAIL);
    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 0);  // already set: nothing
    // Clearing the rxm bit returns the host to OK and notifies.
    setHostStatus(h, HOST_STAT_RXM_UNAVAIL, 1);
    // The reclaim close moves the host to CLOSED, reclaims each allocation with mode 0 and marks a
    // snapshot as pending.
    setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 0);
    setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_SCAV, 0);  // already closed with reclaim
    // Neither of the last two calls changes the state, so they add no reaction.
    setHostStatus(h, 0, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"notify hostA UNAVAIL", "notify hostA OK",
                                               "notify hostA CLOSED", "reclaim a9 hostA 0"}));
    EXPECT_EQ(hostTable.hostSnapshotPending, 1);
    EXPECT_EQ(hostTable.statusSummary[HOST_CLOSED], 1);
    EXPECT_EQ(hostTable.statusSummary[HOST_OK] + hostTable.statusSummary[HOST_UNAVAIL], 0);
    EXPECT_TRUE(log.logged("setHostStatus: set host hostA status Rxm is unavailable"));
    EXPECT_TRUE(
        log.logged("createHostEvent: host hostA state transition (OK[0x1] -> UNAVAIL[0x3])"));
    // The stack objects are unlinked before they go out of scope, since hostA outlives them.
    removeLink(h->hostAccts, &acct);
    freeLink(acct.allocs);
}

TEST_F(HostStatusTest, ContainersOfTheHost) {
    ContainerControlBlock c1{}, c2{};
    // A null container or host is rejected with -1.
    EXPECT_EQ(addHostContainer(h, nullptr), -1);
    EXPECT_EQ(addHostContainer(nullptr, &c1), -1);
    ASSERT_EQ(addHostContainer(h, &c1), 0);
    ASSERT_EQ(addHostContainer(h, &c2), 0);
    c1.href = c2.href = h;
    std::vector<ContainerControlBlock *> seen;
    // Static so the captureless callback, passed as a function pointer, can reach it.
    static std::vector<ContainerControlBlock *> *out;
    out = &seen;
    // The walk may take containers off the host, and stops on a nonzero answer.
    forEachHostContainer(
        h,
        [](ContainerControlBlock *c, int n, void *arg) {
            out->push_back(c);
            EXPECT_EQ(n, 2);
            removeHostContainer(static_cast<HostRecord *>(arg), c);
            return 0;
        },
        h);
    // The walk visits the most recently added container first, and gives the count from the start
    // of the walk (2) even as entries are removed. Removal also clears the container's host
    // pointer.
    EXPECT_EQ(seen, (std::vector<ContainerControlBlock *>{&c2, &c1}));
    EXPECT_EQ(c1.href, nullptr);
    EXPECT_EQ(h->containers->num, 0);
    // On the now empty set the callback is never reached, whatever it returns.
    forEachHostContainer(
        h, [](ContainerControlBlock *, int, void *) { return 1; }, nullptr);
}

// Fixture for pollrxm: the clock is pinned at 1000000, the channel layer and rxm are initialised,
// and all three hosts are clean, due now and on 127.0.0.1.
class RxmPollTest : public HostStatusTest {
  protected:
    // The synchronisations go out on rxm channels whose connects never finish here.
    void SetUp() override {
        HostStatusTest::SetUp();
        zor_clock_set(1000000);
        zorChanParams params{};
        _chanInit_(&params);
        rxm_init();
        // Port 1 on loopback keeps the sync channels from completing.
        zkd->rxmPort = 1;
        for (const char *n : {"hostA", "hostB", "hostC"}) {
            host(n)->status = 0;
            // A poll time of 0 makes each host due at the first poll.
            host(n)->rxmPollTime = 0;
            auto *sin = reinterpret_cast<sockaddr_in *>(&host(n)->addr);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(0x7f000001);
        }
    }
    void TearDown() override {
        rxm_fini();
        HostStatusTest::TearDown();
    }
};

TEST_F(RxmPollTest, SynchronisesOwedHostsAtMostEveryThirtySeconds) {
    pollrxm();
    for (const char *n : {"hostA", "hostB", "hostC"}) {
        // A poll sets the next attempt 30 s on (1000000 + 30) but leaves the sync owed.
        EXPECT_EQ(host(n)->rxmPollTime, 1000030) << n;
        EXPECT_TRUE(host(n)->flags & HOST_FLAG_SYNC_OWED);
    }
    // At 59 s hostA still owes, and the advance of 1 below brings the clock to 1000060.
    zor_clock_advance(59);
    pollrxm();
    EXPECT_TRUE(host("hostA")->flags & HOST_FLAG_SYNC_OWED);
    zor_clock_advance(1);
    // One host per pass while the clock does not move past the time box.
    zkd->systemTimer = 0;
    // With systemTimer 0 the time box is empty, so each pass settles one owed host: 3, then 2, 1
    // and 0.
    int owed = 3;
    for (int pass = 0; pass < 3; pass++) {
        pollrxm();
        int now = 0;
        for (const char *n : {"hostA", "hostB", "hostC"})
            now += (host(n)->flags & HOST_FLAG_SYNC_OWED) ? 1 : 0;
        EXPECT_EQ(now, owed - 1);
        owed = now;
    }
    EXPECT_TRUE(log.logged("pollrxm: sync with host hostA ret 0"));
}

// The syncs owed at start open a channel each: past the connection limit the
// rest wait for a later round instead of taking the daemon's last descriptors.
TEST_F(RxmPollTest, OpensNoMoreChannelsThanTheLimit) {
    // A poll time of 1 makes all three due at the pinned clock.
    for (const char *n : {"hostA", "hostB", "hostC"}) host(n)->rxmPollTime = 1;
    // ChanMaxConn is a global and is restored at the end.
    const int savedMax = ChanMaxConn;
    ChanMaxConn = 66;  // room for two rxm channels
    ASSERT_EQ(rxmConnLimit(), 2);
    for (int round = 0; round < 2; round++) {
        pollrxm();
        int owed = 0;
        for (const char *n : {"hostA", "hostB", "hostC"})
            owed += (host(n)->flags & HOST_FLAG_SYNC_OWED) ? 1 : 0;
        // Two channels open and one host waits. In the second round the two open channels still
        // fill the limit, so the count stays the same.
        EXPECT_EQ(owed, 1) << "round " << round;
        EXPECT_EQ(rxmConnections(), 2);
    }
    ChanMaxConn = savedMax;
}

}  // namespace
