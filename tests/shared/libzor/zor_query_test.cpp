// Query and administration calls of the kernel client library against a
// scripted kernel: the checks made before sending, reply decoding and its
// bounds, the text dumps, and the aggregation of consumer hosts.
#include <functional>
#include <map>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/shared/libzor/client_fixture.h"

namespace {

class QueryTest : public KernelCallTest {};

// Every case must return -1 with zor_errno 1, and the closing check that the kernel received
// nothing at all shows these checks happen on the client before any request is written.
TEST_F(QueryTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    zorConn *c = conn.get();
    char name[] = "c";
    char empty[] = "";
    char admin[] = "admin";
    // The empty name is the second entry, so it is only reached because emptyAdmin sets adminCount
    // to 2; with a count of 1 the check would see only "admin".
    char *admins[] = {admin, empty};
    zor_consumer_prop_t named{};
    named.name = name;
    zor_consumer_prop_t emptyAdmin = named;
    emptyAdmin.adminCount = 2;
    emptyAdmin.admins = admins;
    zor_consumer_prop_t emptyExecUser = named;
    emptyExecUser.execUser = empty;
    // The cases treat noPassword's second text and noName's first text as the missing field; both
    // are empty strings rather than null.
    zor_user_t noPassword{name, empty, nullptr, nullptr, nullptr};
    zor_user_t noName{empty, name, nullptr, nullptr, nullptr};
    // unnamed has a null first field and req a null second one; req is also used by the permission
    // case, where only the missing text should trigger the refusal.
    zor_rbacreq_t unnamed{nullptr, name};
    zor_rbacreq_t req{name, nullptr};
    zor_activatehostreq_t noHost{nullptr, 1, 0, nullptr};
    // A value-initialized, empty user list; the unassign case still has to fail, because its role
    // is unnamed.
    zor_userlist_t users{};
    // Writable arrays, because zor_setresplan may change the path it is given; "//" with one
    // trailing slash removed would be "/", and both are expected to be refused.
    char root[] = "/";
    char twoSlashes[] = "//";
    struct Case {
        const char *what;
        // Each lambda returns the library call's result, so the loop can check -1 the same way for
        // calls whose results have different types.
        std::function<int()> call;
    };
    const Case cases[] = {
        {"set consumer on / alone", [&] { return zor_setconsumer(c, &named, "/"); }},
        {"set consumer whose last component is not its name",
         [&] { return zor_setconsumer(c, &named, "/a/b"); }},
        {"set extended consumer with another name",
         [&] { return zor_setconsumerext(c, &named, "/a/b"); }},
        {"consumer path without leading /", [&] { return zor_addconsumer(c, &named, "a/c"); }},
        {"empty administrator name", [&] { return zor_addconsumer(c, &emptyAdmin, "/c"); }},
        {"empty execution user", [&] { return zor_addconsumer(c, &emptyExecUser, "/c"); }},
        {"consumer without properties", [&] { return zor_addconsumer(c, nullptr, "/c"); }},
        {"delete /", [&] { return zor_delconsumer(c, "/"); }},
        {"user without password", [&] { return zor_useradd(c, &noPassword); }},
        {"modify user without name", [&] { return zor_usermodify(c, &noName); }},
        {"delete no user", [&] { return zor_userdel(c, nullptr); }},
        {"roles of no user",
         [&] {
             // The output pointer is a local of the lambda, so each call starts from a fresh null.
             zor_role_t *roles = nullptr;
             return zor_getroles4user(c, nullptr, &roles);
         }},
        {"permission check without a text",
         [&] { return zor_getpermissions4role(c, &req, "x", nullptr); }},
        {"users of an unnamed authorization role",
         [&] {
             char **names = nullptr;
             return zor_getusers4rbacrole(c, &unnamed, &names);
         }},
        {"assign without user list", [&] { return zor_assignusers2rbacrole(c, &req, nullptr, 0); }},
        {"assign to an unnamed role",
         [&] { return zor_unassignusers4rbacrole(c, &unnamed, &users, 0); }},
        {"resource plan on /", [&] { return zor_setresplan(c, root, "plan"); }},
        {"resource plan on //", [&] { return zor_setresplan(c, twoSlashes, "plan"); }},
        {"activate without host", [&] { return zor_activatehost(c, &noHost); }},
        {"delete no resource group", [&] { return zor_delhostgroup(c, nullptr); }},
        {"time window of no policy",
         [&] {
             char *text = nullptr;
             return zor_getpolicytw(c, nullptr, &text);
         }},
        {"configuration without outputs", [&] { return zor_getconf(c, nullptr, nullptr); }},
        {"no connection", [&] { return zor_halt(nullptr); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // zor_errno is reset before each case so that a 1 left by an earlier case cannot make a
        // later one pass.
        zor_errno = 0;
        EXPECT_EQ(k.call(), -1);
        EXPECT_EQ(zor_errno, 1);
    }
    EXPECT_TRUE(kernel.received().empty());
}

// Each case scripts one answer for one opcode: a reply carrying a refusal status, a general
// acknowledgement carrying one, or no answer at all; the expected zor_errno differs per call.
TEST_F(QueryTest, StatusesAndFailedExchangesBecomeTheErrorNumber) {
    struct Case {
        const char *what;
        int opcode;
        KernelAnswer answer;
        std::function<int()> call;
        int error;
    };
    zorConn *c = conn.get();
    // The two silent cases are both unanswered, yet the library reports 25 for the consumer
    // deletion and 27 for the allocation query.
    const Case cases[] = {
        {"refusal in the reply status", ZOR_USER_DEL_REQ,
         KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_USER_DEL_REPLY, "", 44)},
         [&] { return zor_userdel(c, "bob"); }, 44},
        {"general refusal", ZOR_HALT,
         KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_GENERAL_ACK, "", 44)},
         [&] { return zor_halt(c); }, 44},
        {"silence on a call that reports the cluster", ZOR_CONSUMER_DEL,
         KernelAnswer{KernelAnswer::Silent, ""}, [&] { return zor_delconsumer(c, "/a"); }, 25},
        {"silence on a call that keeps the core's code", ZOR_CONSUMERALLOC_INFO,
         KernelAnswer{KernelAnswer::Silent, ""},
         [&] {
             zor_allocation_t *allocs = nullptr;
             return zor_getconsumeralloc(c, "/a", &allocs);
         },
         27},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets its own connection, so an unanswered exchange cannot affect the next
        // case; the lambdas capture c by reference, so reassigning c makes them call on the fresh
        // connection.
        ConnPtr fresh = connectTo("127.0.0.2", kernel.port());
        c = fresh.get();
        kernel.on(k.opcode, k.answer);
        EXPECT_EQ(k.call(), -1);
        EXPECT_EQ(zor_errno, k.error);
    }
}

TEST_F(QueryTest, RepliesAreDecodedWithinTheirBounds) {
    zorConn *c = conn.get();
    // Roles: none gives 0 and a null array; a negative or oversized count fails with 3.
    zor_role_t *roles = reinterpret_cast<zor_role_t *>(1);
    answer(kernel, ZOR_ROLES_USER_REQ, kernelMessage(ZOR_ROLES_USER_REPLY, intBody(0)));
    EXPECT_EQ(zor_getroles4user(c, "bob", &roles), 0);
    EXPECT_EQ(roles, nullptr);
    // Both -1 and 1000 must be rejected with zor_errno 3, and roles must still end up null after a
    // failed decode.
    for (int count : {-1, 1000}) {
        SCOPED_TRACE(count);
        answer(kernel, ZOR_ROLES_USER_REQ, kernelMessage(ZOR_ROLES_USER_REPLY, intBody(count)));
        EXPECT_EQ(zor_getroles4user(c, "bob", &roles), -1);
        EXPECT_EQ(zor_errno, 3);
        EXPECT_EQ(roles, nullptr);
    }
    // Two roles, each in its section.
    char admin[] = "/";
    zor_role_t role{1, admin};
    // The unary plus turns the capture-less lambda into a plain function pointer, which wraps the
    // role in a section before kernelBody encodes it.
    std::string section = kernelBody<zor_role_t>(
        +[](XDR *x, zor_role_t *r, zor_msghdr *h) {
            return xdr_zor_section(x, r, h, xdr_zor_role);
        },
        &role);
    answer(kernel, ZOR_ROLES_USER_REQ,
           kernelMessage(ZOR_ROLES_USER_REPLY, intBody(2) + section + section));
    ASSERT_EQ(zor_getroles4user(c, "bob", &roles), 2);
    EXPECT_EQ(roles[1].type, 1);
    EXPECT_STREQ(roles[1].name, "/");
    // The count is passed back because the freeing call needs it to release every entry.
    zor_free_roles(&roles, 2);

    // Configuration: matched by 192 itself.
    answer(kernel, ZOR_GET_CONF,
           kernelMessage(ZOR_GET_CONF, intBody(1) + textsBody({"TAV_KD_PORT", "7870"})));
    // The reply to ZOR_GET_CONF carries the request's own opcode; its body is a count of 1 and one
    // pair of texts.
    int count = 0;
    zor_stringpair_t *pairs = nullptr;
    ASSERT_EQ(zor_getconf(c, &count, &pairs), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(pairs[0].first, "TAV_KD_PORT");
    EXPECT_STREQ(pairs[0].second, "7870");
    // The caller owns both texts of each pair and the array, and frees them one by one.
    free(pairs[0].first);
    free(pairs[0].second);
    free(pairs);

    // No registered client: null with count 0.
    answer(kernel, ZOR_CLIENT_INFO, kernelMessage(ZOR_CLIENT_INFO_REPLY, intBody(0)));
    // count is preset to -5, so reading 0 afterwards shows that the call wrote it even though it
    // returns null.
    count = -5;
    EXPECT_EQ(zor_clientinfo(c, &count), nullptr);
    EXPECT_EQ(count, 0);

    // Cluster name.
    char cluster[] = "cl1";
    char master[] = "m1";
    zorname_t name{cluster, master, 1.2f, 4};
    answer(kernel, ZOR_UNAME, kernelMessage(ZOR_UNAME_REPLY, kernelBody(xdr_zorname, &name)));
    zorname_t *got = zor_uname(c);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->cluster, "cl1");
    EXPECT_STREQ(got->master, "m1");
    // The returned record belongs to the caller and is released with its own freeing call.
    zor_free_zorname(got);

    // Available resources: four integers in the kernel's order.
    answer(kernel, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER,
           kernelMessage(ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY,
                         intBody(1) + intBody(2) + intBody(3) + intBody(4)));
    // values[3] being 4 shows that the four integers land in the array in the order the kernel
    // sent them.
    zor_availres_t avail{};
    ASSERT_EQ(zor_getavailresourcesforconsumer(c, "/a", nullptr, &avail), 0);
    EXPECT_EQ(avail.values[3], 4);
    auto sent = requestsOf(kernel, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, textsBody({"/a", ""}));  // a missing group goes empty

    // A permission check answers the kernel's integer.
    answer(kernel, ZOR_CHECK_RBAC_PERMISSON,
           kernelMessage(ZOR_CHECK_RBAC_PERMISSON + 1, intBody(7)));
    char role1[] = "r1";
    zor_rbacreq_t req{role1, nullptr};
    EXPECT_EQ(zor_getpermissions4role(c, &req, "a", "b"), 7);
}

// All three replies carry status 44, yet each call still returns the text, so these dumps do not
// turn the status into a failure; the loop then checks that a reply with no body gives null.
TEST_F(QueryTest, TextDumpsAlwaysEndInANul) {
    struct Case {
        const char *what;
        int opcode, reply;
        // A plain function pointer is enough, because every dump call takes only the connection.
        char *(*call)(zorConn *);
        std::string body;
    };
    const Case cases[] = {
        {"with its NUL", ZOR_CONSUMER_TREE, ZOR_CONSUMER_TREE_REPLY, zor_gettreetext,
         std::string("2 trees\0", 8)},
        {"without NUL", ZOR_ALLOC_STATUS, ZOR_ALLOC_STATUS_REPLY, zor_getalloc, "abc"},
        {"status word not looked at", ZOR_MEM_STATUS, ZOR_MEM_STATUS_REPLY, zor_getstat, "m"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        answer(kernel, k.opcode, kernelMessage(k.reply, k.body, 44));
        char *text = k.call(conn.get());
        ASSERT_NE(text, nullptr);
        // k.body.c_str() stops at the first NUL, so the 8-byte "2 trees\0" is compared as "2
        // trees" and "abc" must come back terminated.
        EXPECT_EQ(std::string(text), std::string(k.body.c_str()));
        free(text);
    }
    answer(kernel, ZOR_MEM_STATUS, kernelMessage(ZOR_MEM_STATUS_REPLY));
    EXPECT_EQ(zor_getstat(conn.get()), nullptr);
}

// The path is trimmed in place, "/a/" becoming "/a", and the trimmed text is what the kernel
// receives.
TEST_F(QueryTest, ResourcePlanPathLosesOneTrailingSlash) {
    answer(kernel, ZOR_SET_RESOURCE_PLAN, kernelMessage(ZOR_SET_RESOURCE_PLAN_ACK));
    char path[] = "/a/";
    ASSERT_EQ(zor_setresplan(conn.get(), path, "<plan/>"), 0);
    EXPECT_STREQ(path, "/a");
    auto sent = requestsOf(kernel, ZOR_SET_RESOURCE_PLAN);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, textsBody({"/a", "<plan/>"}));
}

// The reply lists /a/y before /a/x; the result starts with the requested path, with hosts summed
// over its children (hostA 2 from /a/x plus 1 from /a/y gives 3, hostB 4 only from /a/y), then
// /a/x and /a/y, three entries in all.
TEST_F(QueryTest, ConsumerHostsAreSummedUpToTheRequestedPath) {
    char x[] = "/a/x";
    char y[] = "/a/y";
    char ha[] = "hostA";
    char hb[] = "hostB";
    zor_host_t xHosts[] = {{ha, 2}};
    zor_host_t yHosts[] = {{ha, 1}, {hb, 4}};
    zor_consumerhost_t entries[] = {{y, 2, yHosts}, {x, 1, xHosts}};
    zor_consumerhosts_list_t list{2, entries};
    answer(kernel, ZOR_CONSUMERHOSTS_INFO,
           kernelMessage(ZOR_CONSUMERHOSTS_INFO_REPLY, kernelBody(xdr_consumerhosts_list, &list)));
    zor_consumerhost_t *got = nullptr;
    int n = zor_getconsumerhosts(conn.get(), "/a", &got);
    ASSERT_EQ(n, 3);
    // Copying the hosts into maps makes each comparison independent of host order within an entry,
    // and lets the data outlive the freeing call below.
    std::vector<std::pair<std::string, std::map<std::string, int>>> seen;
    for (int i = 0; i < n; i++) {
        std::map<std::string, int> hosts;
        for (int k = 0; k < got[i].hostCount; k++)
            hosts[got[i].hosts[k].host] = got[i].hosts[k].slots;
        seen.emplace_back(got[i].consumer, hosts);
    }
    zor_free_consumerhosts(got, n);
    using Hosts = std::map<std::string, int>;
    EXPECT_EQ(seen[0], std::make_pair(std::string("/a"), Hosts{{"hostA", 3}, {"hostB", 4}}));
    EXPECT_EQ(seen[1], std::make_pair(std::string("/a/x"), Hosts{{"hostA", 2}}));
    EXPECT_EQ(seen[2], std::make_pair(std::string("/a/y"), Hosts{{"hostA", 1}, {"hostB", 4}}));
}

// Host control, host activation and a consumer's available slots (which the
// daemon does not serve yet): success and refusal, with the requests as the
// kernel received them.
TEST_F(QueryTest, HostControlActivationAndAvailableSlots) {
    zorConn *c = conn.get();
    char host[] = "hostA", message[] = "maintenance";
    zor_controlhostreq_t control{host, 0, message};
    zor_activatehostreq_t activate{host, 1, 19, message};
    zor_availres_t avail{};
    struct Case {
        const char *what;
        int opcode, reply, status;
        std::string body;  // the reply's
        std::function<int()> call;
        int rc, error;
    };
    // The reply body for the successful slot query; its four integers are expected in
    // avail.values[0] to values[3], as 4, 3, 2, 1.
    const std::string four = intBody(4) + intBody(3) + intBody(2) + intBody(1);
    const Case cases[] = {
        {"host closed", ZOR_CTRL_HOST, ZOR_CTRL_HOST_ACK, 0, "",
         [&] { return zor_controlhost(c, &control); }, 0, 0},
        {"host control refused", ZOR_CTRL_HOST, ZOR_CTRL_HOST_ACK, 74, "",
         [&] { return zor_controlhost(c, &control); }, -1, 74},
        {"host activated", ZOR_ACTIVATE_HOST, ZOR_ACTIVATE_HOST_ACK, 0, "",
         [&] { return zor_activatehost(c, &activate); }, 0, 0},
        {"activation of an unknown host", ZOR_ACTIVATE_HOST, ZOR_ACTIVATE_HOST_ACK, 18, "",
         [&] { return zor_activatehost(c, &activate); }, -1, 18},
        {"available slots", ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER,
         ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY, 0, four,
         [&] { return zor_getavailresourcesforconsumer(c, "/a", "G1", &avail); }, 0, 0},
        {"available slots of an unknown consumer", ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER,
         ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY, 30, "",
         [&] { return zor_getavailresourcesforconsumer(c, "/x", "G1", &avail); }, -1, 30},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        answer(kernel, k.opcode, kernelMessage(k.reply, k.body, k.status));
        // zor_errno is set to -7 before each call, so the success cases, which expect 0, show that
        // a successful call resets it.
        zor_errno = -7;
        EXPECT_EQ(k.call(), k.rc);
        EXPECT_EQ(zor_errno, k.error);
    }
    // avail is checked after the loop, so the refused query for /x must leave the values from the
    // earlier successful one in place.
    EXPECT_EQ(avail.values[0], 4);
    EXPECT_EQ(avail.values[3], 1);
    auto sent = requestsOf(kernel, ZOR_CTRL_HOST);
    // Two requests of each kind arrive, which means refused calls reached the kernel as well;
    // sent[0] is the request of the successful case.
    ASSERT_EQ(sent.size(), 2u);
    zor_controlhostreq_t got{};
    ASSERT_TRUE(decodeBody(sent[0], xdr_zor_controlhostreq, &got));
    EXPECT_STREQ(got.host, "hostA");
    EXPECT_STREQ(got.message, "maintenance");
    zor_free_controlhostreq(&got);
    sent = requestsOf(kernel, ZOR_ACTIVATE_HOST);
    ASSERT_EQ(sent.size(), 2u);
    zor_activatehostreq_t act{};
    ASSERT_TRUE(decodeBody(sent[0], xdr_zor_activatehostreq, &act));
    EXPECT_STREQ(act.host, "hostA");
    EXPECT_EQ(act.op, 1);
    EXPECT_EQ(act.priority, 19);
    zor_free_activatehostreq(&act);
    sent = requestsOf(kernel, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER);
    ASSERT_EQ(sent.size(), 2u);
    // The group "G1" is sent as the second text after the consumer path.
    EXPECT_EQ(sent[0].body, textsBody({"/a", "G1"}));
}

}  // namespace
