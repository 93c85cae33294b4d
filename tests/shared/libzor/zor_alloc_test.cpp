// Allocation, container and host calls of the kernel client library against
// a scripted kernel: argument checks, the requests as the kernel receives
// them, and the decoding of their replies.
#include <csignal>
#include <functional>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/shared/libzor/client_fixture.h"

namespace {

class AllocCallTest : public KernelCallTest {};

// A start request on host "h1" of allocation "a1" running `command`.
struct StartRequest {
    // The spec belongs to this object and is freed in the destructor. `req` points into this
    // object's own arrays and spec, so each StartRequest is used only where it is declared.
    zor_container_spec_t *spec = zor_create_containerSpec();
    char alloc[3] = "a1";
    char host[3] = "h1";
    char name[2] = "0";
    zor_container_start_req_t req{alloc, host, name, spec, 0, nullptr, 0, nullptr, 0};
    explicit StartRequest(const char *command) {
        // A null command leaves the spec's command as zor_create_containerSpec made it. The "no
        // command" case also nulls it explicitly, so the refusal does not depend on that default.
        if (command) spec->command = strdup(command);
    }
    ~StartRequest() { zor_free_containerSpec(spec); }
};

// These are kept at file scope so the `subs` array that allocRequest hands out stays valid after
// the function returns. Their slot counts, 2 and 3, add up to 5.
zor_alloc_sub_demand_t sub2{2, nullptr, nullptr, 0};
zor_alloc_sub_demand_t sub3{3, nullptr, nullptr, 0};
zor_alloc_sub_demand_t *subs[] = {&sub2, &sub3};

// The request has a fixed consumer, the two sub-demands and no name. With max 4, the 2+3=5 slots
// exceed max and the call fails with 39. With max 10, the call lowers max to 5.
zor_allocreq_t allocRequest(int max) {
    // The array is static so the pointer stays valid after the return. It is a writable array
    // because the field takes a non-const char pointer.
    static char consumer[] = "/apps";
    zor_allocreq_t req{};
    req.consumer = consumer;
    req.max = max;
    req.flags = ZOR_SUBDEMAND_FLAG;
    req.count = 2;
    req.subDemands = subs;
    return req;
}

// The reply record is coded through a pointer to it, hence `p`. The result is a complete ack
// message carrying the given container id.
std::string startReply(const char *id) {
    zor_container_start_reply_t reply{const_cast<char *>(id), 0, 0, 0};
    zor_container_start_reply_t *p = &reply;
    return kernelMessage(ZOR_START_CONTAINER_ACK, kernelBody(xdr_zor_container_start_reply, &p));
}

// Each case must return -1 with its listed zor_errno. The final check that the kernel received
// nothing shows that every refusal happens in the client.
TEST_F(AllocCallTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    zorConn *c = conn.get();
    char *id = nullptr;
    char alloc[] = "a1";
    StartRequest noCommand(nullptr), emptyCommand(""), badLimit("sleep 1");
    noCommand.req.spec->command = nullptr;
    // This makes the fourth soft limit -2, one below the lowest accepted value of -1, while the
    // command stays valid.
    badLimit.spec->rlimits[3].rlim_cur = -2;
    // This one has a real command, so only the null spec at the next line can cause the refusal.
    StartRequest noSpec("x");
    noSpec.req.spec = nullptr;
    zor_reallocreq_t realloc{};
    zor_releasereq_t release{};
    zor_container_signal_req_t signal{};
    zor_controlhostreq_t control{};
    zor_hostinforeq_t info{};
    zor_hostinfo_t *hosts = nullptr;
    struct Case {
        const char *what;
        std::function<int()> call;
        int error;
    };
    const Case cases[] = {
        {"allocation without consumer",
         [&] {
             zor_allocreq_t r{};
             return zor_allocreq(c, &r, &id);
         },
         1},
        {"sub-demands above max",
         [&] {
             zor_allocreq_t r = allocRequest(4);
             int rc = zor_allocreq(c, &r, &id);
             free(r.name);  // the empty name given in place of none
             return rc;
         },
         39},
        {"reallocation without id", [&] { return zor_reallocreq(c, &realloc); }, 23},
        {"release without id", [&] { return zor_releasereq(c, &release); }, 23},
        {"free without id", [&] { return zor_allocfree(c, nullptr); }, 1},
        {"start without command", [&] { return zor_startcontainer(c, &noCommand.req, &id); }, 1},
        {"start with empty command", [&] { return zor_startcontainer(c, &emptyCommand.req, &id); },
         1},
        {"start with a soft limit below -1",
         [&] { return zor_startcontainer(c, &badLimit.req, &id); }, 1},
        {"start without spec", [&] { return zor_startcontainer(c, &noSpec.req, &id); }, 1},
        {"signal without container", [&] { return zor_signalcontainer(c, &signal); }, 1},
        {"control without host", [&] { return zor_controlhost(c, &control); }, 1},
        {"locate without output", [&] { return zor_locate(c, "x", nullptr); }, 1},
        {"host information without names output",
         [&] { return zor_gethostinfo(c, &info, &hosts, nullptr); }, 1},
        {"verify no path", [&] { return zor_verifyconsumerpath(c, nullptr, "g"); }, 1},
        {"verify no requirement", [&] { return zor_verifyresreq(c, nullptr); }, 1},
        {"remove no client", [&] { return zor_clientremove(c, nullptr); }, 1},
        {"whitelist without hosts", [&] { return zor_whitelist(c, alloc, nullptr); }, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The reset stops a code left by an earlier case from satisfying this case's check.
        zor_errno = 0;
        EXPECT_EQ(k.call(), -1);
        EXPECT_EQ(zor_errno, k.error);
    }
    EXPECT_TRUE(kernel.received().empty());
}

TEST_F(AllocCallTest, RequestsAreShapedBeforeSending) {
    zorConn *c = conn.get();
    // Sub-demands of 2 and 3 slots set max to 5, and a missing name goes empty.
    char reqId[] = "17";
    char consumer[] = "/apps";
    // The granted id "17" must come back through the `id` output.
    zor_allocreply_t grant{reqId, consumer, 0, nullptr, nullptr, nullptr};
    answer(kernel, ZOR_ALLOC_REQ,
           kernelMessage(ZOR_ALLOC_REQ_ACK, kernelBody(xdr_allocreply, &grant)));
    zor_allocreq_t req = allocRequest(10);
    char *id = nullptr;
    // zor_allocreq writes into the caller's record. It lowers max from 10 to 2+3=5 and allocates
    // an empty name, which the caller then frees.
    ASSERT_EQ(zor_allocreq(c, &req, &id), 0);
    EXPECT_STREQ(id, "17");
    free(id);
    EXPECT_EQ(req.max, 5);
    ASSERT_NE(req.name, nullptr);
    EXPECT_STREQ(req.name, "");
    free(req.name);
    auto sent = requestsOf(kernel, ZOR_ALLOC_REQ);
    ASSERT_EQ(sent.size(), 1u);
    zor_allocreq_t got{};
    // The kernel's copy is decoded to show the shaping reached the wire, not only the caller's
    // record.
    ASSERT_TRUE(decodeBody(sent[0], xdr_zor_allocreq, &got));
    EXPECT_EQ(got.max, 5);
    EXPECT_EQ(got.count, 2);
    zor_msghdr h = sent[0].header;
    // This releases what the decode allocated, using a copy of the received header.
    xdr_freeRecord(xdr_zor_allocreq, &got, &h);

    // Release entries merge by host name without regard to case.
    answer(kernel, ZOR_RELEASE_REQ, kernelMessage(ZOR_RELEASE_REQ_REPLY));
    char ha[] = "hostA", hA[] = "HOSTA", hb[] = "hostB", a1[] = "a1";
    // "hostA" with 1 slot and "HOSTA" with 2 collapse into one entry of 3 slots under the first
    // spelling, while "hostB" keeps 1. Three entries therefore become two.
    zor_host_t hosts[] = {{ha, 1}, {hA, 2}, {hb, 1}};
    zor_releasereq_t release{a1, 3, hosts, 0, 0, nullptr};
    ASSERT_EQ(zor_releasereq(c, &release), 0);
    sent = requestsOf(kernel, ZOR_RELEASE_REQ);
    ASSERT_EQ(sent.size(), 1u);
    zor_releasereq_t merged{};
    ASSERT_TRUE(decodeBody(sent[0], xdr_zor_releasereq, &merged));
    ASSERT_EQ(merged.count, 2);
    EXPECT_STREQ(merged.hosts[0].host, "hostA");
    EXPECT_EQ(merged.hosts[0].slots, 3);
    EXPECT_STREQ(merged.hosts[1].host, "hostB");
    EXPECT_EQ(merged.hosts[1].slots, 1);
    h = sent[0].header;
    xdr_freeRecord(xdr_zor_releasereq, &merged, &h);

    // A job controller without a stop period gets 120, in the caller's spec too.
    answer(kernel, ZOR_START_CONTAINER, startReply("c9"));
    StartRequest start("sleep 1");
    // The stop period is left as created, so the call must supply 120 on its own.
    start.spec->jobcontroller = strdup("ctl");
    ASSERT_EQ(zor_startcontainer(c, &start.req, &id), 0);
    EXPECT_STREQ(id, "c9");
    free(id);
    EXPECT_EQ(start.spec->stopperiod, 120);
    sent = requestsOf(kernel, ZOR_START_CONTAINER);
    ASSERT_EQ(sent.size(), 1u);
    zor_container_start_req_t *startGot = nullptr;
    // This coder allocates the whole record behind the pointer, which zor_free_container_start_req
    // then releases.
    ASSERT_TRUE(decodeBody(sent[0], xdr_zor_container_start_req, &startGot));
    EXPECT_EQ(startGot->spec->stopperiod, 120);
    zor_free_container_start_req(startGot);

    // Signals travel by their portable index.
    answer(kernel, ZOR_SIGNAL_CONTAINER,
           kernelMessage(ZOR_SIGNAL_CONTAINER_ACK, textsBody({"c9"})));
    char cid[] = "c9";
    // SIGSTOP is included because the last check shows its portable index differs from its number.
    // Sending the raw number would therefore fail the decode check.
    for (int sig : {SIGTERM, SIGSTOP}) {
        SCOPED_TRACE(sig);
        zor_container_signal_req_t signal{cid, sig, 0};
        ASSERT_EQ(zor_signalcontainer(c, &signal), 0);
        EXPECT_EQ(signal.signal, sig);  // the caller's record is untouched
        sent = requestsOf(kernel, ZOR_SIGNAL_CONTAINER);
        zor_container_signal_req_t *sigGot = nullptr;
        // Each pass adds one signal request, so the newest one is the last in the list.
        ASSERT_TRUE(decodeBody(sent.back(), xdr_zor_container_signal_req, &sigGot));
        EXPECT_EQ(sigGot->signal, zor_sigtoindex(sig));
        zor_free_container_signal_req(sigGot);
    }
    EXPECT_NE(zor_sigtoindex(SIGSTOP), SIGSTOP);
}

TEST_F(AllocCallTest, RepliesAndRefusals) {
    zorConn *c = conn.get();
    // Containers sort by id length, then bytes.
    zor_container_t containers[3] = {};
    // By length and then bytes, the order is "9", "10", "100". This differs from both plain string
    // order and the input order, so a pass proves the client sorted.
    char i100[] = "100", i9[] = "9", i10[] = "10";
    containers[0].id = i100;
    containers[1].id = i9;
    containers[2].id = i10;
    for (auto &k : containers) {
        k.spec = zor_create_containerSpec();
        // Every container needs a spec and an initialised usage record for the reply to encode.
        zor_init_rusage(&k.rusage);
    }
    zor_container_info_reply_t list{3, containers};
    answer(kernel, ZOR_CONTAINER_INFO,
           kernelMessage(ZOR_CONTAINER_INFO_ACK, kernelBody(xdr_zor_container_info_reply, &list)));
    // The encoded reply is already held as a string by the kernel's answer, so the source specs
    // can be freed before the call.
    for (auto &k : containers) zor_free_containerSpec(k.spec);
    zor_container_info_reply_t got{};
    ASSERT_EQ(zor_containerinfo(c, &got), 0);
    ASSERT_EQ(got.count, 3);
    EXPECT_STREQ(got.containers[0].id, "9");
    EXPECT_STREQ(got.containers[1].id, "10");
    EXPECT_STREQ(got.containers[2].id, "100");
    zor_free_container_info_reply(&got);

    struct Case {
        const char *what;
        int opcode;
        KernelAnswer answer;
        std::function<int(zorConn *)> call;
        int error;
    };
    char a1[] = "a1";
    // A status word in the reply, such as 18 or 37, becomes zor_errno. A silent kernel gives 25
    // for reallocation and 27 for a start. A body that does not decode gives 3.
    const Case cases[] = {
        {"release of an unknown host", ZOR_RELEASE_REQ,
         KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_RELEASE_REQ_REPLY, "", 18)},
         [&](zorConn *k) {
             zor_releasereq_t r{a1, 0, nullptr, 0, 0, nullptr};
             return zor_releasereq(k, &r);
         },
         18},
        {"reallocation without answer", ZOR_REALLOC_REQ, KernelAnswer{KernelAnswer::Silent, ""},
         [&](zorConn *k) {
             zor_reallocreq_t r{a1, 1, 2, 0, 0, nullptr};
             return zor_reallocreq(k, &r);
         },
         25},
        {"start without answer keeps the core's code", ZOR_START_CONTAINER,
         KernelAnswer{KernelAnswer::Silent, ""},
         [&](zorConn *k) {
             StartRequest s("x");
             char *id = nullptr;
             return zor_startcontainer(k, &s.req, &id);
         },
         27},
        {"start reply that does not decode", ZOR_START_CONTAINER,
         KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_START_CONTAINER_ACK, "xy")},
         [&](zorConn *k) {
             StartRequest s("x");
             char *id = nullptr;
             return zor_startcontainer(k, &s.req, &id);
         },
         3},
        {"verification refused", ZOR_VERIFY_RESREQ,
         KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_VERIFY_RESREQ_ACK, "", 37)},
         [&](zorConn *k) { return zor_verifyresreq(k, "select(x"); }, 37},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a new connection so that a timed-out or undecodable exchange cannot
        // disturb the next. Silent cases wait out the one-second read timeout from connectTo.
        ConnPtr fresh = connectTo("127.0.0.2", kernel.port());
        // The answer for this opcode is replaced before the call, so each case sees only its own
        // script.
        kernel.on(k.opcode, k.answer);
        EXPECT_EQ(k.call(fresh.get()), -1);
        EXPECT_EQ(zor_errno, k.error);
    }
}

}  // namespace
