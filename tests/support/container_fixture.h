// A container manager and rxm link in-process: the daemon record, host
// records put straight into the host table, hooks that record notifications
// and container events, and a standing clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"

class ContainerFixture : public ::testing::Test {
  public:
    struct Note {
        std::string id;
        int state;
    };
    // Function-local statics let the captureless hook lambdas, which must convert to plain
    // function pointers, reach the recorded data.
    static std::vector<Note> &notes() {
        static std::vector<Note> n;
        return n;
    }
    // Container events as "<id>:<type>".
    static std::vector<std::string> &events() {
        static std::vector<std::string> e;
        return e;
    }

  protected:
    void SetUp() override {
        zor_openlog_syslog("cmtest", "LOG_DEBUG");
        // calloc leaves every field not set below at zero.
        zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
        zkd->maxContainerId = 1000000;
        zkd->containerCleanPeriod = 300;
        zkd->systemTimer = 1000;
        // Later in each test, so that what a pass keeps from the last test
        // (the resend pass's last run) lies in the past.
        static time_t start = 1000000;
        // The first test runs at 1010000, the next at 1020000, and so on; each test is 10000
        // seconds past the last.
        zor_clock_set(start += 10000);
        ASSERT_EQ(cm_init(), 0);
        ASSERT_EQ(rxm_init(), 0);
        // The host table is built by hand, so records from addHost are all the hosts the manager
        // can find.
        hostTable.hcb = hashmake(11);
        hostTable.hostList = listmake("host list");
        // Each state change the manager reports is kept as a Note, and every logged event as
        // "<id>:<type>", so tests can check both.
        cmHooks.notifyContainerStateChg = [](ContainerControlBlock *c, int state) {
            notes().push_back({c->id, state});
            return 0;
        };
        cmHooks.logccbevent = [](int type, ContainerControlBlock *c, time_t, PendingSignal *) {
            events().push_back(std::string(c->id) + ":" + std::to_string(type));
            return 0;
        };
        // Both records are emptied after the hooks are set, so no test sees entries left by the
        // test before it.
        notes().clear();
        events().clear();
    }
    void TearDown() override {
        // The rxm link and the manager are shut down before the host records they may refer to are
        // freed.
        rxm_fini();
        cm_fini();
        while (auto *h = static_cast<HostRecord *>(listdeque(hostTable.hostList))) {
            freeLink(h->containers);
            free(h->hostName);
            free(h);
        }
        listfree(hostTable.hostList, nullptr);
        hostTable.hostList = nullptr;
        hashdestroy(hostTable.hcb);
        hostTable.hcb = nullptr;
        free(zkd);
        zkd = nullptr;
        // Clearing every hook and then setting only logccbevent back to logccbevent stops the
        // recording lambdas from outliving the test.
        cmHooks = ContainerHooks{};
        cmHooks.logccbevent = logccbevent;
        zor_clock_release();
        zor_closelog();
    }

    HostRecord *addHost(const char *name, int state = HOST_OK, unsigned status = 0) {
        auto *h = static_cast<HostRecord *>(calloc(1, sizeof(HostRecord)));
        h->hostName = strdup(name);
        h->state = state;
        h->status = status;
        // The hash key is the record's own copied name, so the key lives exactly as long as the
        // record and is freed with it in TearDown.
        hashinstall(hostTable.hcb, h->hostName, h);
        listpush(hostTable.hostList, h);
        return h;
    }

    // A container started on `host` (START, in every table), with no event
    // or note recorded.
    ContainerControlBlock *started(HostRecord *host) {
        int error = 0;
        ContainerControlBlock *c = containerNew(nullptr, &error);
        EXPECT_NE(c, nullptr);
        // A null host gives the host name "gone" and a null href, for tests of containers whose
        // host record is missing.
        c->host = strdup(host ? host->hostName : "gone");
        c->href = host;
        c->spec = zor_create_containerSpec();
        c->spec->command = strdup("true");
        // Notes and events from the START transition are cleared next, so a test sees only what
        // its own steps cause.
        EXPECT_EQ(containerFSM(c, CCB_EV_START, zor_time(), nullptr, 0), 0);
        notes().clear();
        events().clear();
        return c;
    }

    static rxm_execinfo_t running(int pid = 42) {
        rxm_execinfo_t e;
        rxm_init_execinfo(&e);
        // The rxm process and group ids are fixed at 41; the job pid and group default to 42 and
        // can be changed per call.
        e.rxmpid = e.rxmpgid = 41;
        e.pid = e.pgid = pid;
        return e;
    }

    // Drives a started container into `state`.
    ContainerControlBlock *inState(int state, HostRecord *host) {
        ContainerControlBlock *c = started(host);
        rxm_execinfo_t e = running();
        // SUSPEND and UNKNOWN pass through RUN first, and ZOMBIE goes straight from START through
        // HOSTUNAVAIL. FINISH uses the same execinfo as RUN. A state not listed leaves the
        // container started.
        switch (state) {
            case CONTAINER_RUN:
                containerFSM(c, CCB_EV_RUN, zor_time(), &e, 0);
                break;
            case CONTAINER_SUSPEND:
                containerFSM(c, CCB_EV_RUN, zor_time(), &e, 0);
                containerFSM(c, CCB_EV_SUSPEND, zor_time(), nullptr, 0);
                break;
            case CONTAINER_FINISH:
                containerFSM(c, CCB_EV_FINISH, zor_time(), &e, 0);
                break;
            case CONTAINER_UNKNOWN:
                containerFSM(c, CCB_EV_RUN, zor_time(), &e, 0);
                containerFSM(c, CCB_EV_HOSTUNAVAIL, zor_time(), nullptr, 0);
                break;
            case CONTAINER_ZOMBIE:
                containerFSM(c, CCB_EV_HOSTUNAVAIL, zor_time(), nullptr, 0);
                containerFSM(c, CCB_EV_ZOMBIE, zor_time(), nullptr, 0);
                break;
        }
        // Releases what the FSM calls may have put in the execinfo; the setup events are then
        // cleared as in started.
        rxm_clear_execinfo(&e);
        notes().clear();
        events().clear();
        return c;
    }

    static bool onList(list_ *l, ContainerControlBlock *c) {
        // The list is circular with `l` as its head. The check compares each link's own address
        // with c, so it finds c only where the block itself is linked.
        for (auto *p = l->forw; p != l; p = p->forw)
            if (reinterpret_cast<ContainerControlBlock *>(p) == c) return true;
        return false;
    }
};
