// Roles and the access check over a small hierarchy /R with a, a/b, a/b/c
// and d: which role on which node lets a user through, name normalisation,
// role grants and revokes, the roles and users lists and execution users.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/role_hierarchy.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

namespace {

// Each test starts with one cluster administrator, Admin, and three node roles: ann administers a,
// bob is a user on b and dom administers d. No one holds a role on c, so the cases can show that a
// role on a parent does not reach the node below it.
class AccessTest : public RoleHierarchyTest {
  protected:
    void SetUp() override {
        // The nodes a, b and d that nodeprops is given here belong to the base fixture, so its
        // set-up runs first.
        RoleHierarchyTest::SetUp();
        add(userControl.clusAdmins, "Admin");
        add(nodeprops(a)->admins, "ann");
        add(nodeprops(b)->users, "bob");
        add(nodeprops(d)->admins, "dom");
    }
    // A ROLE_CONSUMER_ADMIN lookup uses the node's admins set, and every other type uses its users
    // set. The result is true when the name is an entry of that set.
    static bool has(ConsumerNode *n, int type, const char *name) {
        hashtab_t *set = type == ROLE_CONSUMER_ADMIN ? nodeprops(n)->admins : nodeprops(n)->users;
        return hashlookup(set, name) != nullptr;
    }
};

// Each row gives a user, a role type, a path and the expected code. The failure message prints the
// row because the table has no labels.
TEST_F(AccessTest, RoleOnTheNamedNodeOnly) {
    struct Case {
        const char *user;
        int type;
        const char *path;
        int code;
    };
    const std::string longName(256, 'x');
    // Traces: ann passes with type 2 on /a and on /R/a, so a path may start with the tree's root
    // name. The same type on /a/b gives 44, and so does type 3 on /a, because a role holds only on
    // its own node and type. Admin with type 2 on /a gets 44. ann gets 30 for the unknown /zz and
    // for a null path. A null user, ann and the 256-character name all get 74 for type 1, while
    // only Admin passes it.
    const Case cases[] = {
        {nullptr, 1, nullptr, 74}, {nullptr, 2, "/a", 45},  {nullptr, 3, "/a", 45},
        {"Admin", 1, nullptr, 0},  {"ann", 1, nullptr, 74}, {"ann", 2, "/a", 0},
        {"ann", 2, "/R/a", 0},     {"ann", 2, "/a/b", 44},  {"ann", 3, "/a", 44},
        {"ann", 2, "/zz", 30},     {"ann", 2, nullptr, 30}, {"bob", 3, "/a/b", 0},
        {"bob", 3, "/a/b/c", 44},  {"bob", 2, "/a/b", 44},  {"dom", 2, "/d", 0},
        {"dom", 7, "/d", 44},      {"Admin", 2, "/a", 44},  {longName.c_str(), 1, nullptr, 74},
    };
    for (const Case &k : cases) {
        // The user and path may be null, so each is printed as "-" in that case.
        EXPECT_EQ(checkUserAccess(k.user, k.type, k.path), k.code)
            << (k.user ? k.user : "-") << " " << k.type << " " << (k.path ? k.path : "-");
    }
}

// While record.secPlugin is unset, checkAccess returns 0 even for a null user and an unknown path.
TEST_F(AccessTest, WithoutSecurityPluginEveryCheckPasses) {
    EXPECT_EQ(checkAccess(nullptr, ROLE_CLUSTER_ADMIN, nullptr), 0);
    EXPECT_EQ(checkAccess(nullptr, ROLE_CONSUMER_USER, "/zz"), 0);
    // Once a plug-in name is set, the null user gets the codes checkUserAccess gave it above: 74
    // for the cluster role and 45 for a node role. The literal is cast only because the field is a
    // plain char pointer.
    record.secPlugin = const_cast<char *>("sec");
    EXPECT_EQ(checkAccess(nullptr, ROLE_CLUSTER_ADMIN, nullptr), 74);
    EXPECT_EQ(checkAccess(nullptr, ROLE_CONSUMER_USER, "/a"), 45);
}

// While enabled is 0, a name with a backslash has its first part upper-cased and every later part
// lower-cased. A name without a backslash comes back as given, and a 256-character name gives
// null. Every result is a heap string released with free, which also accepts the null case.
TEST_F(AccessTest, NormalisesDomainNamesUnderAnExternalPlugin) {
    userControl.enabled = 0;
    struct Case {
        const char *in;
        const char *out;
    };
    const std::string longName(256, 'U');
    const Case cases[] = {
        {"corp\\Ann", "CORP\\ann"}, {"CoRp\\ANN\\X", "CORP\\ann\\x"}, {"Plain", "Plain"},
        {"ADMIN", "ADMIN"},         {longName.c_str(), nullptr},
    };
    for (const Case &k : cases) {
        char *n = normUserName(k.in);
        if (k.out) {
            ASSERT_NE(n, nullptr) << k.in;
            EXPECT_STREQ(n, k.out);
        } else {
            EXPECT_EQ(n, nullptr);
        }
        free(n);
    }
    // With enabled back at 1, the same name comes back unchanged, so the case changes depend on
    // enabled being 0.
    userControl.enabled = 1;
    char *n = normUserName("corp\\Ann");
    EXPECT_STREQ(n, "corp\\Ann");
    free(n);
}

TEST_F(AccessTest, GrantsAndRevokes) {
    int changed = 0;
    // Recursive grant by a cluster administrator reaches every node below.
    EXPECT_EQ(do_adddellroleuser(nullptr, "eve", 1, {ROLE_CONSUMER_ADMIN, "/a"}, true, &changed),
              0);
    EXPECT_EQ(changed, 1);
    for (ConsumerNode *n : {a, b, c}) EXPECT_TRUE(has(n, ROLE_CONSUMER_ADMIN, "eve"));
    EXPECT_FALSE(has(d, ROLE_CONSUMER_ADMIN, "eve"));
    // A second grant of a role eve already holds on /a gives -1. The Admin row in the table below
    // shows the same for the cluster role.
    EXPECT_EQ(do_adddellroleuser(nullptr, "eve", 0, {ROLE_CONSUMER_ADMIN, "/a"}, true, &changed),
              -1);
    // Recursive revoke skips nodes without the name.
    free(hashremove(nodeprops(b)->admins, "eve"));
    EXPECT_EQ(do_adddellroleuser(nullptr, "eve", 1, {ROLE_CONSUMER_ADMIN, "/a"}, false, &changed),
              0);
    for (ConsumerNode *n : {a, b, c}) EXPECT_FALSE(has(n, ROLE_CONSUMER_ADMIN, "eve"));

    struct Case {
        const char *user;
        zorRole role;
        bool add;
        int code;
    };
    // Revoking a role the user does not hold gives 53, and granting on an unknown path gives 30.
    // Revoking Admin while it is the only cluster administrator gives 71. eve's cluster grant and
    // revoke then both give 0.
    const Case cases[] = {
        {"eve", {ROLE_CONSUMER_USER, "/a"}, false, 53},
        {"eve", {ROLE_CONSUMER_USER, "/zz"}, true, 30},
        {"Admin", {ROLE_CLUSTER_ADMIN, ""}, true, -1},
        {"Admin", {ROLE_CLUSTER_ADMIN, ""}, false, 71},
        {"eve", {ROLE_CLUSTER_ADMIN, ""}, false, 53},
        {"eve", {ROLE_CLUSTER_ADMIN, ""}, true, 0},
        {"eve", {ROLE_CLUSTER_ADMIN, ""}, false, 0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(do_adddellroleuser(nullptr, k.user, 0, k.role, k.add, &changed), k.code)
            << k.user << " " << k.role.type << " " << k.role.consumer << " " << k.add;
    }
    // Only Admin is left, because eve's cluster grant was revoked and Admin's revoke was refused.
    EXPECT_EQ(userControl.clusAdmins->nentries, 1);
}

// With a plug-in named, a null channel is refused with the codes a null user gets from
// checkUserAccess: 74 for the cluster role and 45 for a node role. The recursive flag turns the
// code into 44.
TEST_F(AccessTest, UnauthenticatedCallerGrantsNothing) {
    record.secPlugin = const_cast<char *>("sec");
    int changed = 0;
    struct Case {
        zorRole role;
        int flags;
        int code;
    };
    const Case cases[] = {
        {{ROLE_CLUSTER_ADMIN, ""}, 0, 74},
        {{ROLE_CONSUMER_ADMIN, "/a"}, 0, 45},
        {{ROLE_CONSUMER_USER, "/a"}, 0, 45},
        {{ROLE_CONSUMER_USER, "/a"}, 1, 44},  // no channel at all
    };
    for (const Case &k : cases) {
        EXPECT_EQ(do_adddellroleuser(nullptr, "eve", k.flags, k.role, true, &changed), k.code);
    }
    // No refused grant touches changed or the sets.
    EXPECT_EQ(changed, 0);
    EXPECT_FALSE(has(a, ROLE_CONSUMER_ADMIN, "eve"));
    EXPECT_FALSE(has(a, ROLE_CONSUMER_USER, "eve"));
}

TEST_F(AccessTest, RolesUsersAndExecutionUsers) {
    add(userControl.clusAdmins, "ann");
    add(nodeprops(c)->users, "ann");
    std::vector<zorRole> roles;
    // Three roles come back in this order: the user role on the deepest node first, then the node
    // administration, then the cluster role last.
    rolesOfUser("ann", roles);
    ASSERT_EQ(roles.size(), 3u);
    EXPECT_EQ(roles[0].type, ROLE_CONSUMER_USER);
    EXPECT_EQ(roles[0].consumer, "/a/b/c");
    EXPECT_EQ(roles[1].type, ROLE_CONSUMER_ADMIN);
    EXPECT_EQ(roles[1].consumer, "/a");
    EXPECT_EQ(roles[2].type, ROLE_CLUSTER_ADMIN);

    std::vector<std::string> users;
    // The two cluster administrators are Admin and ann.
    EXPECT_EQ(getusers4role(ROLE_CLUSTER_ADMIN, nullptr, users), 0);
    EXPECT_EQ(users.size(), 2u);
    // The vector holds only bob after this call, so each call replaces the list instead of
    // appending to it.
    EXPECT_EQ(getusers4role(ROLE_CONSUMER_USER, "/a/b", users), 0);
    EXPECT_EQ(users, std::vector<std::string>{"bob"});
    EXPECT_EQ(getusers4role(ROLE_CONSUMER_USER, "/zz", users), 30);
    // A null path for a node role is not an error. It gives 0 and an empty list.
    EXPECT_EQ(getusers4role(ROLE_CONSUMER_USER, nullptr, users), 0);
    EXPECT_TRUE(users.empty());

    EXPECT_EQ(consumerExecUser("/a/b/c"), nullptr);
    nodeprops(a)->execUser = strdup("runner");
    // The value set on a is found for /a/b/c, so an exec user is inherited from an ancestor. The
    // caller frees the returned copy, and d, on another branch, still gets null.
    char *u = consumerExecUser("/a/b/c");
    EXPECT_STREQ(u, "runner");
    free(u);
    EXPECT_EQ(consumerExecUser("/d"), nullptr);
}

TEST_F(AccessTest, RoleRequests) {
    // This is a plug-in setup without a plug-in, so only Admin is a known user.
    userControl.enabled = 0;  // users are checked by the (absent) plug-in: only Admin is known
    LoopbackChannel conn;
    // The body is copied because the XDR memory stream needs a writable buffer. The opcode picks
    // one of three handlers, each is expected to return 0, and the result is the status of the
    // newest queued reply.
    auto status = [&](int opcode, const std::string &body) {
        std::string copy = body;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), static_cast<unsigned>(copy.size()), XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = opcode;
        int rc = opcode == ZOR_ROLES_USER_REQ   ? zorgetroles4user(conn.chan, &xdrs, &h)
                 : opcode == ZOR_USERS_ROLE_REQ ? zorgetusers4role(conn.chan, &xdrs, &h)
                                                : zoradddelroleuser(conn.chan, &xdrs, &h, opcode);
        xdr_destroy(&xdrs);
        EXPECT_EQ(rc, 0);
        return conn.queued().back().status;
    };
    // A role is encoded as an int type followed by a string path, and grant and revoke bodies put
    // a user and an int flag word in front of it.
    auto role = [](int type, const char *path) { return xdrInt(type) + xdrString(path); };
    struct Case {
        int opcode;
        std::string body;
        int status;
    };
    // ann is unknown to the plug-in setup, so she gets 51 when listing roles and when being
    // granted one. An empty body or a body holding only the user name gives 3. The lower-case
    // "admin" is accepted and stored as sent, as the final check shows. Revoking Admin's cluster
    // role gives 71, and revoking a type 3 role Admin does not hold on /d gives 53.
    const Case cases[] = {
        {ZOR_ROLES_USER_REQ, xdrString("Admin"), 0},
        {ZOR_ROLES_USER_REQ, xdrString("ann"), 51},
        {ZOR_ROLES_USER_REQ, "", 3},
        {ZOR_USERS_ROLE_REQ, role(2, "/a"), 0},
        {ZOR_USERS_ROLE_REQ, role(2, "/zz"), 30},
        {ZOR_ADD_ROLEUSER_REQ, xdrString("ann") + xdrInt(0) + role(2, "/d"), 51},
        {ZOR_ADD_ROLEUSER_REQ, xdrString("admin") + xdrInt(0) + role(2, "/d"), 0},
        {ZOR_DEL_ROLEUSER_REQ, xdrString("Admin") + xdrInt(0) + role(1, ""), 71},
        {ZOR_DEL_ROLEUSER_REQ, xdrString("Admin") + xdrInt(0) + role(3, "/d"), 53},
        {ZOR_DEL_ROLEUSER_REQ, xdrString("Admin"), 3},
    };
    for (const Case &c : cases) EXPECT_EQ(status(c.opcode, c.body), c.status) << c.opcode;
    EXPECT_TRUE(has(d, ROLE_CONSUMER_ADMIN, "admin"));
}

}  // namespace
