// A controller context talking to a scripted kernel that runs containers,
// with services built in memory and the clock standing still.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "tavsc/engine/tsc_machine.h"
#include "tests/shared/log_capture.h"
#include "tests/support/container_kernel.h"
#include "tests/support/scripted_kernel.h"

// Defaults for service(). Each number is copied unchanged into the definition, its allocation
// request or its policy, so -1 reaches the engine as -1. Each hostTypes entry becomes one activity
// that carries the whole env list.
struct ServiceShape {
    int min = 1, max = 4, perSlot = 1, perHost = -1;
    int maxRestarts = 3, heartbeat = -1, maxMissed = -1, failover = -1;
    int reqMax = 100;
    std::vector<std::string> hostTypes = {"all"};
    std::vector<std::string> env = {"A=1"};
};

// The fixture points the global tsc at its own ctx_, so the engine functions the tests call act on
// this context. The kernel connection, tables and lists are all made fresh for each test.
class EngineTest : public testing::Test {
  protected:
    static constexpr const char *kMaster = "127.0.0.2";

    void SetUp() override {
        zor_openlog_syslog("tsctest", "LOG_DEBUG");
        // The clock stands at 1000000 until a test moves it with zor_clock_advance. TearDown
        // releases it.
        zor_clock_set(1000000);
        ASSERT_TRUE(kernel_.ok());
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        conf->masterList = strdup(kMaster);
        conf->port = kernel_.port();
        conf->connTimeout = 2;
        conf->readTimeout = 5;
        ctx_.zor = zor_open2(conf);
        ASSERT_NE(nullptr, ctx_.zor);
        ctx_.services = hashmake(101);
        ctx_.sbList = listmake("service");
        ctx_.allocations = hashmake(101);
        ctx_.containers = hashmake(101);
        ctx_.delcbList = listmake("delcontainer");
        ctx_.clusterName = strdup("cluster1");
        tsc = &ctx_;
        // These globals are reset so a flag set by one test cannot carry into the next.
        enableIndexPerHost = 0;
        eventType = 0;
        stopContainerImmediately = 0;
        tscExitHook = nullptr;
    }

    void TearDown() override {
        // Each service is unlinked and its hash entries removed before serviceFree. That way, the
        // tables destroyed below hold no freed records.
        while (auto *s = static_cast<tsc_service_t *>(listdeque(ctx_.sbList))) {
            s->forw = s->back = nullptr;
            hashremove(ctx_.services, s->definition->name);
            if (s->allocation && s->allocation->id) hashremove(ctx_.allocations, s->allocation->id);
            serviceFree(s);
        }
        while (auto *c = static_cast<tsc_container_t *>(listdeque(ctx_.delcbList))) {
            c->forw = c->back = nullptr;
            if (hashlookup(ctx_.containers, c->id) == c) hashremove(ctx_.containers, c->id);
            containerRecordFree(c);
        }
        // Containers still in the table are freed with it. Services and allocations were freed
        // with their services, so those two tables are only destroyed.
        hashfree(ctx_.containers,
                 [](void *c) { containerRecordFree(static_cast<tsc_container_t *>(c)); });
        hashdestroy(ctx_.services);
        hashdestroy(ctx_.allocations);
        listfree(ctx_.sbList, nullptr);
        listfree(ctx_.delcbList, nullptr);
        if (ctx_.zor) zor_close(ctx_.zor);
        free(ctx_.clusterName);
        free(ctx_.credential);
        tsc = nullptr;
        zor_clock_release();
    }

    static char *dup(const std::string &s) { return strdup(s.c_str()); }

    // Builds a complete service record and registers it with addService. The activities and env
    // arrays get one extra zeroed slot, so both end in NULL. The caller gives no allocation;
    // allocate() adds one.
    tsc_service_t *service(const std::string &name, const ServiceShape &shape = {}) {
        auto *s = static_cast<tsc_service_t *>(calloc(1, sizeof(tsc_service_t)));
        auto *d = static_cast<tsc_service_context *>(calloc(1, sizeof(tsc_service_context)));
        s->definition = d;
        d->name = dup(name);
        d->minInstances = shape.min;
        d->maxInstances = shape.max;
        d->maxInstancesPerSlot = shape.perSlot;
        d->maxInstancesPerHost = shape.perHost;
        d->allocReq = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
        d->allocReq->name = dup(name);
        d->allocReq->consumer = dup("/c");
        d->allocReq->resourceGroup = dup("rg0");
        d->allocReq->min = 1;
        d->allocReq->max = shape.reqMax;
        d->numActivities = static_cast<int>(shape.hostTypes.size());
        d->activities = static_cast<tsc_service_instance_def **>(
            calloc(shape.hostTypes.size() + 1, sizeof(tsc_service_instance_def *)));
        for (size_t i = 0; i < shape.hostTypes.size(); i++) {
            auto *def = static_cast<tsc_service_instance_def *>(
                calloc(1, sizeof(tsc_service_instance_def)));
            def->hostType = dup(shape.hostTypes[i]);
            def->containerSpec = zor_create_containerSpec();
            def->containerSpec->command = dup("/bin/true");
            def->containerSpec->envCount = static_cast<int>(shape.env.size());
            def->containerSpec->env =
                static_cast<char **>(calloc(shape.env.size() + 1, sizeof(char *)));
            for (size_t j = 0; j < shape.env.size(); j++)
                def->containerSpec->env[j] = dup(shape.env[j]);
            d->activities[i] = def;
        }
        s->policy = static_cast<tsc_service_policy *>(calloc(1, sizeof(tsc_service_policy)));
        s->policy->maxRestarts = shape.maxRestarts;
        s->policy->heartbeatInterval = shape.heartbeat;
        s->policy->maxMissedHeartbeats = shape.maxMissed;
        s->policy->hostFailoverInterval = shape.failover;
        s->siList = listmake("service instances");
        s->seqnos = newset(2);
        s->held = hashmake(101);
        addService(s);
        return s;
    }

    // Gives the service an allocation `id` of no hosts, as a grant would.
    tsc_allocation_t *allocate(tsc_service_t *s, const char *id) {
        auto *alloc = static_cast<tsc_allocation_t *>(calloc(1, sizeof(tsc_allocation_t)));
        alloc->id = dup(id);
        alloc->service = s;
        alloc->hosts = hashmake(101);
        alloc->blocked = hashmake(101);
        s->allocation = alloc;
        hashinstall(ctx_.allocations, alloc->id, alloc);
        return alloc;
    }

    // An add-resource event of hosts (name, slots), each with a type.
    struct Grant {
        std::vector<zor_host_t> hosts;
        std::vector<zor_hostattr_t> attrs;
        std::vector<zor_attribute_t> attributes;
        std::vector<std::string> texts;
        zor_allocreply_t reply{};
    };
    Grant &grant(const char *id, const std::vector<std::pair<std::string, int>> &hosts,
                 const std::string &type = "linux") {
        grants_.emplace_back();
        Grant &g = grants_.back();
        // Reserving two texts per host plus one for the id keeps the strings from being
        // reallocated while pointers into them are taken.
        g.texts.reserve(hosts.size() * 2 + 2);
        g.attributes.resize(hosts.size());
        for (size_t i = 0; i < hosts.size(); i++) {
            g.texts.push_back(hosts[i].first);
            g.texts.push_back(type);
            // Host i's name is texts[2*i] and its type is texts[2*i+1]. With {{"h1",2},{"h2",1}},
            // texts ends as h1, linux, h2, linux, id.
            g.hosts.push_back({g.texts[2 * i].data(), hosts[i].second});
            zor_attribute_t &a = g.attributes[i];
            a.name = const_cast<char *>("type");
            a.value.type = ZOR_VALUE_STRING;
            a.value.value.str = g.texts[2 * i + 1].data();
            // Each host carries exactly one attribute, "type".
            g.attrs.push_back({1, &g.attributes[i]});
        }
        g.texts.emplace_back(id);
        g.reply.allocId = g.texts.back().data();
        g.reply.count = static_cast<int>(hosts.size());
        g.reply.hosts = g.hosts.data();
        g.reply.hostattrs = g.attrs.data();
        return g;
    }

    // Offers the event until it is done; the number of offers.
    int offerUntilDone(zor_allocreply_t *reply) {
        // A result of 1 from do_addResource means the event must be offered again. The cap of 100
        // offers stops a test from spinning forever, and the counts are checked after every offer.
        int offers = 0;
        int rc;
        do {
            rc = do_addResource(reply);
            offers++;
            checkCounts();
        } while (rc == 1 && offers < 100);
        return offers;
    }

    void checkCounts() {
        for (list_ *p = ctx_.sbList->forw; p != ctx_.sbList; p = p->forw) {
            // A list node is cast straight to a service, so a service record must begin with its
            // list links.
            auto *s = reinterpret_cast<tsc_service_t *>(p);
            EXPECT_TRUE(instanceCountsConsistent(s)) << s->definition->name;
        }
    }

    std::vector<tsc_serviceInstance_t *> instances(tsc_service_t *s) {
        std::vector<tsc_serviceInstance_t *> out;
        // Walks from the tail back to the head, so the vector holds the instances in the reverse
        // of forward list order.
        for (list_ *p = s->siList->back; p != s->siList; p = p->back)
            out.push_back(reinterpret_cast<tsc_serviceInstance_t *>(p));
        return out;
    }

    tsc_serviceInstance_t *bySeqno(tsc_service_t *s, int seqno) {
        for (auto *in : instances(s))
            if (in->seqno == seqno) return in;
        return nullptr;
    }

    tsc_allocatedHost_t *host(tsc_service_t *s, const char *name) {
        return static_cast<tsc_allocatedHost_t *>(hashlookup(s->allocation->hosts, name));
    }

    // A container event.
    int containerEvent(const std::string &id, int state, int exitStatus = 0, int reason = 0) {
        // The two null fields are left unset. Only the id, state, exit status and reason matter to
        // these tests.
        zor_containerstatechg_t chg{
            const_cast<char *>(id.c_str()), state, nullptr, nullptr, exitStatus, reason};
        int rc = do_containerStateChange(&chg);
        checkCounts();
        return rc;
    }

    void enableChunks(int size) {
        ctx_.maxChunkSize = size;
        // Chunking is turned on at the connection, with the size limit kept in the context.
        zor_enablechunk(ctx_.zor);
    }

    // Members are built in declaration order, so kernel_ must come before ck_, which takes a
    // reference to it.
    ScriptedKernel kernel_{{kMaster}};
    ContainerKernel ck_{kernel_};
    tsc_t ctx_{};
    SyslogCapture log_;
    std::vector<Grant> grants_;
};
