/*
 * Exercises the controller's service tables, its allocation requests, host records, credential
 * variables and instance removal against a scripted kernel. The Engine fixture builds a tsc_t with
 * its hash tables and lists, connects a client to the kernel and points the global tsc at that
 * context. Each test scripts the kernel's answer for an opcode before calling the function that
 * sends it: grant must precede acquireAllocation, for example. TearDown takes every service off
 * the list and out of both tables before freeing it, then frees container records and the tables.
 */
#include "tavsc/engine/tsc_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/scripted_kernel.h"

namespace {

// The kernel listens on this address and the client's master list names it, so requests reach the
// scripted kernel.
const char kMaster[] = "127.0.0.2";

// Copies into a malloc'd C string, which the records keep after the std::string is gone.
char *dup(const std::string &s) {
    return strdup(s.c_str());
}

// A controller context with its tables, talking to a scripted kernel.
class Engine : public testing::Test {
  protected:
    // The client opens with 2 and 5 as its connect and read timeouts, so a kernel that never
    // answers fails a test instead of hanging it.
    void SetUp() override {
        zor_openlog_syslog("tsctest", "LOG_DEBUG");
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
        // Engine calls such as findService take no context, so the global must point at this
        // fixture's context.
        tsc = &ctx_;
    }

    // The services are dequeued one by one. Each is removed from the name and allocation tables
    // before serviceFree, so neither table keeps a pointer to freed memory.
    void TearDown() override {
        while (auto *s = static_cast<tsc_service_t *>(listdeque(ctx_.sbList))) {
            s->forw = s->back = nullptr;
            hashremove(ctx_.services, s->definition->name);
            if (s->allocation && s->allocation->id) hashremove(ctx_.allocations, s->allocation->id);
            serviceFree(s);
        }
        hashfree(ctx_.containers,
                 [](void *c) { containerRecordFree(static_cast<tsc_container_t *>(c)); });
        hashdestroy(ctx_.services);
        hashdestroy(ctx_.allocations);
        listfree(ctx_.sbList, nullptr);
        listfree(ctx_.delcbList, nullptr);
        if (ctx_.zor) zor_close(ctx_.zor);
        tsc = nullptr;
    }

    // A service with one ActivityDescription per host type, each with `env`.
    tsc_service_t *service(const std::string &name, int priority,
                           const std::vector<std::string> &hostTypes = {},
                           const std::vector<std::string> &env = {}) {
        // calloc zeroes every field, so unset counts, flags and pointers start at 0 or null.
        auto *s = static_cast<tsc_service_t *>(calloc(1, sizeof(tsc_service_t)));
        s->definition = static_cast<tsc_service_context *>(calloc(1, sizeof(tsc_service_context)));
        s->definition->name = dup(name);
        s->definition->priority = priority;
        s->definition->allocReq = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
        s->definition->allocReq->name = dup(name);
        s->definition->allocReq->consumer = dup("/c");
        // The activities array gets one extra null slot past numActivities.
        s->definition->numActivities = static_cast<int>(hostTypes.size());
        s->definition->activities = static_cast<tsc_service_instance_def **>(
            calloc(hostTypes.size() + 1, sizeof(tsc_service_instance_def *)));
        for (size_t i = 0; i < hostTypes.size(); i++) {
            auto *def = static_cast<tsc_service_instance_def *>(
                calloc(1, sizeof(tsc_service_instance_def)));
            def->hostType = dup(hostTypes[i]);
            def->containerSpec = zor_create_containerSpec();
            def->containerSpec->envCount = static_cast<int>(env.size());
            // Each activity gets its own copy of env with a matching envCount, so updating one
            // activity's variables leaves the others' strings untouched.
            def->containerSpec->env = static_cast<char **>(calloc(env.size() + 1, sizeof(char *)));
            for (size_t j = 0; j < env.size(); j++) def->containerSpec->env[j] = dup(env[j]);
            s->definition->activities[i] = def;
        }
        s->siList = listmake("service instances");
        // Seqnos are kept as a set indexed from 0, so seqno n is entry n-1.
        s->seqnos = newset(2);
        s->held = hashmake(101);
        return s;
    }

    // Walks the circular service list from its head until it comes back to the head. Each node is
    // cast to a service, which relies on the service record starting with its list links.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        for (list_ *p = ctx_.sbList->forw; p != ctx_.sbList; p = p->forw)
            names.push_back(reinterpret_cast<tsc_service_t *>(p)->definition->name);
        return names;
    }

    // Scripts the next ZOR_ALLOC_REQ to be answered with an ACK whose reply carries only the
    // allocation id.
    void grant(const char *id) {
        zor_allocreply_t reply{const_cast<char *>(id), nullptr, 0, nullptr, nullptr, nullptr};
        kernel_.on(ZOR_ALLOC_REQ, KernelAnswer{KernelAnswer::Send,
                                               kernelMessage(ZOR_ALLOC_REQ_ACK,
                                                             kernelBody(xdr_allocreply, &reply))});
    }

    // Adds the service, gets it allocation `id` and puts host "h1" of 2 slots in it.
    tsc_allocatedHost_t *allocateWithHost(tsc_service_t *s, const char *id) {
        addService(s);
        grant(id);
        // A refused grant returns nullptr before any host is added.
        if (acquireAllocation(s) != 0) return nullptr;
        zor_host_t entry{const_cast<char *>("h1"), 2};
        tsc_allocatedHost_t *host = allocatedHostNew(&entry, nullptr);
        hashinstall(s->allocation->hosts, "h1", host);
        return host;
    }

    ScriptedKernel kernel_{{kMaster}};
    tsc_t ctx_{};
    SyslogCapture log_;
};

// Higher priority comes first. Among equal priorities the later-added service goes ahead: mid2
// before mid, and low2 before low.
TEST_F(Engine, ServicesStandByPriorityTheNewerOfEqualsFirst) {
    addService(service("low", 1));
    addService(service("high", 9));
    addService(service("mid", 5));
    addService(service("mid2", 5));
    addService(service("low2", 1));
    EXPECT_EQ((std::vector<std::string>{"high", "mid2", "mid", "low2", "low"}), order());
    ASSERT_NE(nullptr, findService("mid"));
    EXPECT_STREQ("mid", findService("mid")->definition->name);
    // The name lookup is case-sensitive, and every lookup given null returns null.
    EXPECT_EQ(nullptr, findService("Mid"));
    EXPECT_EQ(nullptr, findService(nullptr));
    EXPECT_EQ(nullptr, findAllocation(nullptr));
    EXPECT_EQ(nullptr, findContainer(nullptr));
    EXPECT_EQ(nullptr, findServiceByAllocId(nullptr));
}

// A granted request links service and allocation both ways and registers the allocation by its id.
// Each refusal case leaves the service with no allocation. The return code separates refusals that
// may be tried again (-1) from refusals for good (-2).
TEST_F(Engine, AcquireGrantedRefusedForNowOrForGood) {
    tsc_service_t *web = service("web", 1);
    addService(web);
    grant("a17");
    ASSERT_EQ(0, acquireAllocation(web));
    ASSERT_NE(nullptr, web->allocation);
    EXPECT_STREQ("a17", web->allocation->id);
    EXPECT_EQ(web, web->allocation->service);
    EXPECT_EQ(web->allocation, findAllocation("a17"));
    EXPECT_EQ(web, findServiceByAllocId("a17"));
    ASSERT_TRUE(kernel_.waitForOpcode(ZOR_ALLOC_REQ));

    struct Case {
        int opcode, status, want;
    } cases[] = {
        {ZOR_GENERAL_ACK, 23, -1},   // no allocation id can be used now
        {ZOR_GENERAL_ACK, 2, -1},    // no memory
        {ZOR_GENERAL_ACK, 39, -2},   // refused for good
        {ZOR_ALLOC_REQ_ACK, 5, -2},  // a reply that carries an error
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        tsc_service_t *other = service("other" + std::to_string(c.status), 1);
        addService(other);
        kernel_.on(ZOR_ALLOC_REQ,
                   KernelAnswer{KernelAnswer::Send, kernelMessage(c.opcode, "", c.status)});
        EXPECT_EQ(c.want, acquireAllocation(other));
        EXPECT_EQ(nullptr, other->allocation);
    }
    // Only the status-39 refusal is checked for its log line, by that service's name.
    EXPECT_TRUE(log_.logged("acquireAllocation: service other39 failed to get allocation "));
}

// releaseAllocation drops the id and the table entry even when the kernel answers with status 5;
// it then returns -1 rather than 0. The record stays attached to its service. A null allocation
// returns 0.
TEST_F(Engine, AFailedReleaseStillForgetsTheAllocation) {
    for (int status : {0, 5}) {
        SCOPED_TRACE(status);
        tsc_service_t *web = service("web" + std::to_string(status), 1);
        addService(web);
        grant("a1");
        ASSERT_EQ(0, acquireAllocation(web));
        kernel_.on(ZOR_ALLOC_FREE,
                   KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_ALLOC_FREE_ACK, "", status)});
        EXPECT_EQ(status ? -1 : 0, releaseAllocation(web->allocation));
        EXPECT_EQ(nullptr, web->allocation->id);
        EXPECT_EQ(nullptr, findAllocation("a1"));
        EXPECT_EQ(web, web->allocation->service) << "the record stays with its service";
    }
    EXPECT_TRUE(log_.logged("releaseAllocation: cannot free allocation <a1> for service <web5>: "));
    EXPECT_EQ(0, releaseAllocation(nullptr));
}

// A host's type and resource group come from its string attributes, and its slots from the host
// entry. Activity starts at -1, meaning none matched yet. A numeric "type" attribute leaves the
// type as "unknown".
TEST_F(Engine, HostsTypedAndMatchedToActivities) {
    zor_attribute_t attrs[] = {
        {const_cast<char *>("type"), {ZOR_VALUE_STRING, {.str = const_cast<char *>("x86")}}},
        {const_cast<char *>("rgroup"), {ZOR_VALUE_STRING, {.str = const_cast<char *>("rg1")}}},
        {const_cast<char *>("ncpus"), {ZOR_VALUE_INT, {.i = 4}}},
    };
    zor_attribute_t numericType[] = {{const_cast<char *>("type"), {ZOR_VALUE_INT, {.i = 7}}}};
    zor_hostattr_t full{3, attrs}, numeric{1, numericType};
    zor_host_t entry{const_cast<char *>("hostA.example.org"), 3};

    std::unique_ptr<tsc_allocatedHost_t, decltype(&tsc_free_allocatedHost)> typed(
        allocatedHostNew(&entry, &full), tsc_free_allocatedHost);
    ASSERT_NE(nullptr, typed);
    EXPECT_STREQ("x86", typed->hostType);
    EXPECT_STREQ("rg1", typed->rgroup);
    EXPECT_EQ(3, typed->slots);
    EXPECT_EQ(-1, typed->activity);
    std::unique_ptr<tsc_allocatedHost_t, decltype(&tsc_free_allocatedHost)> untyped(
        allocatedHostNew(&entry, &numeric), tsc_free_allocatedHost);
    EXPECT_STREQ("unknown", untyped->hostType) << "only a string attribute gives the type";
    EXPECT_EQ(nullptr, untyped->rgroup);

    tsc_service_t *withAll = service("a", 1, {"sparc", "ALL", "x86"});
    tsc_service_t *without = service("b", 1, {"sparc"});
    addService(withAll);
    addService(without);
    // An exact type match wins over the ALL entry, so x86 finds index 2, not 1. An unknown type
    // falls back to ALL. Without an ALL entry, "unknown" and the differently cased "SPARC" both
    // give -1.
    EXPECT_EQ(2, findActivityDescription(withAll, "x86")) << "the exact type before \"all\"";
    EXPECT_EQ(1, findActivityDescription(withAll, "unknown"));
    EXPECT_EQ(-1, findActivityDescription(without, "unknown"));
    EXPECT_EQ(-1, findActivityDescription(without, "SPARC"));
}

// Lookups try the exact key first, then a match ignoring case. The found host's full name is
// copied into the buffer, limited by size: with size 6, "hostA.example.org" becomes "hostA" plus
// its terminator.
TEST_F(Engine, AllocatedHostsByExactNameThenTheSameHost) {
    hashtab_t *hosts = hashmake(101);
    zor_host_t a{const_cast<char *>("hostA.example.org"), 1}, b{const_cast<char *>("hostb"), 2};
    hashinstall(hosts, a.host, allocatedHostNew(&a, nullptr));
    hashinstall(hosts, b.host, allocatedHostNew(&b, nullptr));
    char buf[64];
    struct Case {
        const char *name;
        int size;
        const char *found;  // null: none
        const char *copied;
    } cases[] = {
        {"hostb", 64, "hostb", "hostb"},
        {"HOSTA", 64, "hostA.example.org", "hostA.example.org"},
        {"hosta.example.org", 6, "hostA.example.org", "hostA"},
        {"hostc", 64, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is emptied per case, so a miss must leave it empty.
        strcpy(buf, "");
        tsc_allocatedHost_t *host = findAllocatedHost(hosts, c.name, buf, c.size);
        if (!c.found) {
            EXPECT_EQ(nullptr, host);
            continue;
        }
        ASSERT_NE(nullptr, host);
        EXPECT_STREQ(c.found, host->name);
        EXPECT_STREQ(c.copied, buf);
    }
    EXPECT_EQ(nullptr, findAllocatedHost(hosts, nullptr, buf, 64));
    hashfree(hosts, [](void *h) { tsc_free_allocatedHost(static_cast<tsc_allocatedHost_t *>(h)); });
}

// Releasing h1 (2 slots) from an allocation of 5 leaves 3. The request sent carries the allocation
// id, the flags and exactly one host entry with its full slot count.
TEST_F(Engine, ReleasingAHostSendsOneEntryWithTheFlags) {
    tsc_service_t *web = service("web", 1);
    tsc_allocatedHost_t *host = allocateWithHost(web, "a9");
    ASSERT_NE(nullptr, host);
    web->allocation->slots = 5;

    kernel_.on(ZOR_RELEASE_REQ,
               KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_RELEASE_REQ_REPLY)});
    EXPECT_EQ(0, releaseHost(web, host, ZOR_RELEASE_BLOCKED));
    EXPECT_EQ(3, web->allocation->slots);
    ASSERT_TRUE(kernel_.waitForOpcode(ZOR_RELEASE_REQ));
    for (const ReceivedMessage &m : kernel_.received()) {
        if (m.header.opcode != ZOR_RELEASE_REQ) continue;
        zor_releasereq_t req{};
        std::string body = m.body;
        XDR xdrs;
        // The captured body is decoded with the same XDR routine the client used, so the fields
        // are checked as the kernel would read them.
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        zor_msghdr header = m.header;
        ASSERT_TRUE(xdr_zor_releasereq(&xdrs, &req, &header));
        xdr_destroy(&xdrs);
        EXPECT_STREQ("a9", req.allocId);
        EXPECT_EQ(ZOR_RELEASE_BLOCKED, req.flags);
        ASSERT_EQ(1, req.count);
        EXPECT_STREQ("h1", req.hosts[0].host);
        EXPECT_EQ(2, req.hosts[0].slots);
        xdr_freeRecord(xdr_zor_releasereq, &req, nullptr);
    }

    // A host the kernel no longer knows (it left the ldm) holds nothing to
    // give back: done, and only a debug line. Any other refusal is an error.
    struct Case {
        int code;
        int result;
        int priority;
    };
    // Refusal code 18 counts as done and is logged at debug level; code 5 returns -1 and is logged
    // as an error.
    for (const Case &c : {Case{18, 0, LOG_DEBUG}, Case{5, -1, LOG_ERR}}) {
        SCOPED_TRACE(c.code);
        log_.clear();
        kernel_.on(ZOR_RELEASE_REQ, KernelAnswer{KernelAnswer::Send,
                                                 kernelMessage(ZOR_RELEASE_REQ_REPLY, "", c.code)});
        EXPECT_EQ(c.result, releaseHost(web, host, 0));
        // priority & 7 keeps only the syslog severity from the logged priority. -1 stays if the
        // line never appeared.
        int priority = -1;
        for (const SentSyslog &l : log_.sent())
            if (l.text.find("releaseHost: cannot release host <h1> from allocation <a9>: ") !=
                std::string::npos)
                priority = l.priority & 7;
        EXPECT_EQ(c.priority, priority);
    }
}

// updatecred removes an existing credential entry and appends the new one at the end. The removal
// fills the gap with the last entry, so "A, old, B, C" becomes "A, C, B, new". Only an entry whose
// name before "=" is exactly the credential name is replaced.
TEST_F(Engine, CredentialEntryFoundByItsName) {
    const std::string cred = "SYN_HBLJGIX_OOYAXCRWRP=new";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> want;
    } cases[] = {
        {{"A=1", "SYN_HBLJGIX_OOYAXCRWRP=old", "B=2", "C=3"}, {"A=1", "C=3", "B=2", cred}},
        {{"A=1", "SYN_HBLJGIX_OOYAXCRWRP=old"}, {"A=1", cred}},
        {{"A=1"}, {"A=1", cred}},
        {{}, {cred}},
        // A user's variable that merely holds the name is left alone.
        {{"MY_SYN_HBLJGIX_OOYAXCRWRP=1", "X=SYN_HBLJGIX_OOYAXCRWRP", "SYN_HBLJGIX_OOYAXCRWRPX=2"},
         {"MY_SYN_HBLJGIX_OOYAXCRWRP=1", "X=SYN_HBLJGIX_OOYAXCRWRP", "SYN_HBLJGIX_OOYAXCRWRPX=2",
          cred}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        // Two activities make sure every activity's variables are updated, not just the first.
        tsc_service_t *s = service("s" + std::to_string(n++), 1, {"x86", "all"}, c.env);
        s->definition->needCredential = 1;
        addService(s);
        ASSERT_EQ(0, updatecred(s, "new"));
        for (int a = 0; a < 2; a++) {
            zor_container_spec_t *spec = s->definition->activities[a]->containerSpec;
            std::vector<std::string> got(spec->env, spec->env + spec->envCount);
            EXPECT_EQ(c.want, got);
        }
    }
    // With needCredential left at 0, the variables are not touched and the count stays 1.
    tsc_service_t *plain = service("plain", 1, {"all"}, {"A=1"});
    addService(plain);
    ASSERT_EQ(0, updatecred(plain, "new"));
    EXPECT_EQ(1, plain->definition->activities[0]->containerSpec->envCount)
        << "a service that needs no credential gets none";
}

// Three held instances on h1 are built by hand in every table. Forgetting seqno 2 removes it from
// the list, the seqno set, the held table and the host's links. lowestFree falls to its set index
// 1. The container record stays registered but no longer points at the instance.
TEST_F(Engine, AForgottenInstanceLeavesEveryTableButItsContainerStays) {
    tsc_service_t *web = service("web", 1);
    tsc_allocatedHost_t *host = allocateWithHost(web, "a1");
    ASSERT_NE(nullptr, host);

    std::vector<tsc_serviceInstance_t *> instances;
    for (int seqno = 1; seqno <= 3; seqno++) {
        auto *si = static_cast<tsc_serviceInstance_t *>(calloc(1, sizeof(tsc_serviceInstance_t)));
        si->service = web;
        si->seqno = seqno;
        si->host = strdup("h1");
        si->state = SI_HOLD;
        listprepend(web->siList, si);
        addset(web->seqnos, seqno - 1);
        pushLink(host->instances, si);
        hashinstall(web->held, std::to_string(seqno).c_str(), si);
        instances.push_back(si);
    }
    // lowestFree is set to 3, past the three used indexes 0 to 2, so the fall to 1 must come from
    // instanceForget.
    web->lowestFree = 3;
    auto *container = static_cast<tsc_container_t *>(calloc(1, sizeof(tsc_container_t)));
    container->id = strdup("c2");
    container->instance = instances[1];
    instances[1]->container = container;
    hashinstall(ctx_.containers, "c2", container);

    instanceForget(instances[1]);
    EXPECT_EQ(1, web->lowestFree);
    EXPECT_FALSE(inset(web->seqnos, 1));
    EXPECT_TRUE(inset(web->seqnos, 0));
    EXPECT_EQ(2, web->siList->num);
    EXPECT_EQ(nullptr, hashlookup(web->held, "2"));
    EXPECT_EQ(nullptr, findLink(host->instances, instances[1]));
    EXPECT_EQ(container, findContainer("c2"));
    EXPECT_EQ(nullptr, container->instance);

    // The whole service goes, its allocation given back.
    kernel_.on(ZOR_ALLOC_FREE, KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_ALLOC_FREE_ACK)});
    // serviceDestroy removes the service from the list and tables and sends ZOR_ALLOC_FREE for its
    // allocation, which is scripted just above.
    serviceDestroy(web);
    EXPECT_EQ(nullptr, findService("web"));
    EXPECT_EQ(nullptr, findAllocation("a1"));
    EXPECT_EQ(0, ctx_.sbList->num);
    ASSERT_TRUE(kernel_.waitForOpcode(ZOR_ALLOC_FREE));
}

}  // namespace
