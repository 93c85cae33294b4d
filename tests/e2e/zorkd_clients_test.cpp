// The client manager of a running kernel daemon: registration under given
// and automatic names, take-over of connected, dropped and same-channel
// records, unregistration and removal, the client list and locate, and the
// logon exchanges with the stand-in security plug-in and a test plug-in
// whose contexts name their user before it is proved.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/e2e_requests.h"

namespace {

std::string registration(const std::string &name, int flags = 0, int keepAlive = 0) {
    return xdrString(name) + xdrString("about " + name) + xdrInt(flags) + xdrInt(keepAlive);
}

struct Registered {
    int status = -1;
    std::string name;
    int allocations = -1, containers = -1, reclaims = -1;
};

// Registers over the connection and decodes the reply's four sections.
Registered registerAs(KernelClient &client, const std::string &name, int flags = 0,
                      int opcode = ZOR_CLIENT_REGISTER) {
    Registered out;
    KernelClient::Reply reply;
    if (!client.request(opcode, registration(name, flags), 11) || !client.read(&reply)) return out;
    EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_REGISTER_ACK);
    EXPECT_EQ(reply.header.seqno, 11);
    out.status = reply.header.status;
    if (out.status != 0) return out;
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<unsigned>(reply.body.size()), XDR_DECODE);
    zor_registerreply_t r{};
    auto coder = opcode == ZOR_CLIENT_REGISTER ? xdr_zor_registerreply : xdr_zor_registerreply_ext;
    EXPECT_TRUE(coder(&xdrs, &r, &reply.header));
    out.name = r.client.name ? r.client.name : "";
    out.allocations = r.allocations.count;
    out.containers = r.containers.count;
    out.reclaims = opcode == ZOR_CLIENT_REGISTER ? r.reclaims.count : r.reclaimsExt.count;
    xdr_freeRecord(coder, &r, &reply.header);
    xdr_destroy(&xdrs);
    return out;
}

// The status of the reply to one request, which must be that request's
// acknowledgement; -1 when none comes.
int ackStatus(KernelClient &client, int opcode, const std::string &body = "") {
    KernelClient::Reply reply = ask(client, opcode, body);
    if (reply.header.status != -1) {
        EXPECT_EQ(reply.header.opcode, opcode + 1) << opcode;
    }
    return reply.header.status;
}

struct Listed {
    int channel, state, flags, keepAlive;
    std::string description, user;
};

// The client list, by name.
std::map<std::string, Listed> clientList(int port) {
    KernelClient client(port);
    KernelClient::Reply reply;
    std::map<std::string, Listed> out;
    if (!client.request(ZOR_CLIENT_INFO) || !client.read(&reply)) return out;
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<unsigned>(reply.body.size()), XDR_DECODE);
    int count = 0;
    zor_clientstat_t *stats = xdr_clients_a(&xdrs, &count, &reply.header);
    for (int i = 0; i < count; i++) {
        zor_clientstat_t &s = stats[i];
        out[s.name] = {s.channel, s.state, s.flags, s.timeout, s.description, s.user};
        free(s.name);
        free(s.description);
        free(s.user);
    }
    free(stats);
    xdr_destroy(&xdrs);
    return out;
}

// Names and peers that locate answers, in its order.
std::vector<std::pair<std::string, std::string>> locate(int port, const std::string &name) {
    KernelClient client(port);
    KernelClient::Reply reply;
    std::vector<std::pair<std::string, std::string>> out;
    if (!client.request(ZOR_CLIENT_LOCATE, xdrString(name)) || !client.read(&reply)) return out;
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<unsigned>(reply.body.size()), XDR_DECODE);
    zor_client_info_reply_t list{};
    EXPECT_TRUE(xdr_zor_client_info_reply(&xdrs, &list, &reply.header));
    for (int i = 0; i < list.count; i++)
        out.emplace_back(list.clients[i].name, list.clients[i].peer);
    xdr_freeRecord(xdr_zor_client_info_reply, &list, &reply.header);
    xdr_destroy(&xdrs);
    return out;
}

bool waitState(int port, const std::string &name, int state) {
    return E2eCluster::waitFor([&] {
        auto list = clientList(port);
        auto it = list.find(name);
        return state == 0 ? it == list.end() : it != list.end() && it->second.state == state;
    });
}

TEST(ZorkdClients, NamesTakeOverAndRemoval) {
    E2eCluster cluster;
    ASSERT_NE(cluster.startZorkd(), nullptr);
    int port = cluster.kdPort();

    // Automatic names count from 0 and skip one that a client took itself.
    KernelClient explicitOne(port), anon0(port), anon1(port);
    EXPECT_EQ(registerAs(explicitOne, "autoAssignedClient1").status, 0);
    Registered first = registerAs(anon0, "");
    Registered second = registerAs(anon1, "", 0, ZOR_CLIENT_REGISTER_EXT);
    EXPECT_EQ(first.name, "autoAssignedClient0");
    EXPECT_EQ(second.name, "autoAssignedClient2");
    for (const Registered &r : {first, second}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.allocations, 0);
        EXPECT_EQ(r.containers, 0);
        EXPECT_EQ(r.reclaims, 0);
    }

    // A connected holder keeps its name unless the newcomer asks to take over.
    KernelClient a(port), b(port);
    ASSERT_EQ(registerAs(a, "svc", ZOR_REGISTER_TIMEOUT_VALID).status, 0);
    int aChannel = clientList(port)["svc"].channel;
    EXPECT_EQ(registerAs(b, "svc").status, 24);
    EXPECT_EQ(clientList(port)["svc"].channel, aChannel);
    EXPECT_EQ(ackStatus(a, ZOR_CLIENT_SYNC), 0);
    ASSERT_EQ(registerAs(b, "svc", ZOR_REGISTER_TAKEOVER).status, 0);
    EXPECT_TRUE(a.closedByPeer());
    Listed svc = clientList(port)["svc"];
    EXPECT_EQ(svc.state, 1);
    EXPECT_NE(svc.channel, -1);
    EXPECT_EQ(svc.flags, ZOR_REGISTER_TAKEOVER | 1);
    EXPECT_EQ(svc.keepAlive, -1);

    // Taking over on the record's own channel refreshes it in place.
    ASSERT_EQ(registerAs(b, "svc", ZOR_REGISTER_TAKEOVER).status, 0);
    ASSERT_EQ(registerAs(b, "svc", ZOR_REGISTER_TAKEOVER | ZOR_REGISTER_TIMEOUT_VALID).status, 0);
    EXPECT_EQ(ackStatus(b, ZOR_CLIENT_SYNC), 0);
    EXPECT_EQ(clientList(port)["svc"].channel, svc.channel);

    // A dropped client is a zombie whose name a newcomer takes without asking.
    {
        KernelClient c(port);
        ASSERT_EQ(registerAs(c, "dropped").status, 0);
    }
    ASSERT_TRUE(waitState(port, "dropped", 2));
    EXPECT_EQ(clientList(port)["dropped"].channel, -1);
    auto found = locate(port, "dropped");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, "");
    EXPECT_EQ(locate(port, "").front().first, "dropped");  // newest first
    KernelClient d(port);
    EXPECT_EQ(registerAs(d, "dropped").status, 0);
    EXPECT_EQ(clientList(port)["dropped"].state, 1);

    // Removal by name refuses connected and unknown clients.
    KernelClient admin(port);
    EXPECT_EQ(ackStatus(admin, ZOR_CLIENT_REMOVE, xdrString("svc")), 24);
    EXPECT_EQ(ackStatus(admin, ZOR_CLIENT_REMOVE, xdrString("nosuch")), 40);
    EXPECT_EQ(ackStatus(admin, ZOR_CLIENT_REMOVE, xdrInt(-1)), 3);
    {
        KernelClient e(port);
        ASSERT_EQ(registerAs(e, "gone").status, 0);
    }
    ASSERT_TRUE(waitState(port, "gone", 2));
    EXPECT_EQ(ackStatus(admin, ZOR_CLIENT_REMOVE, xdrString("gone")), 0);
    EXPECT_EQ(clientList(port).count("gone"), 0u);

    // Unregistration works once, on the client's own channel.
    EXPECT_EQ(ackStatus(d, ZOR_CLIENT_UNREGISTER), 0);
    EXPECT_EQ(ackStatus(d, ZOR_CLIENT_UNREGISTER), 19);
    EXPECT_EQ(clientList(port).count("dropped"), 0u);
}

TEST(ZorkdClients, ClientsComeBackAfterAKillAndAreTakenOverWithoutAsking) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    int port = cluster.kdPort();
    KernelClient kept(port);
    ASSERT_EQ(registerAs(kept, "kept", ZOR_REGISTER_TIMEOUT_VALID).status, 0);
    {
        KernelClient dropped(port);
        ASSERT_EQ(registerAs(dropped, "dropped").status, 0);
    }
    ASSERT_TRUE(waitState(port, "dropped", 2));
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));

    ASSERT_NE(cluster.startZorkd(), nullptr);
    auto list = clientList(port);
    ASSERT_EQ(list.count("kept"), 1u);
    EXPECT_EQ(list["kept"].state, 1);  // registered, waiting for its client
    EXPECT_EQ(list["kept"].channel, -1);
    EXPECT_EQ(list["kept"].keepAlive, 0);
    EXPECT_EQ(list["kept"].description, "about kept");
    EXPECT_EQ(list["dropped"].state, 2);
    KernelClient again(port), other(port);
    EXPECT_EQ(registerAs(again, "kept").status, 0);
    EXPECT_EQ(registerAs(other, "dropped").status, 0);
    EXPECT_EQ(clientList(port)["kept"].state, 1);
}

TEST(ZorkdClients, AReusedDescriptorIsAnonymous) {
    E2eCluster cluster;
    ASSERT_NE(cluster.startZorkd(), nullptr);
    int port = cluster.kdPort();
    int channel;
    {
        KernelClient a(port);
        ASSERT_EQ(registerAs(a, "first").status, 0);
        channel = clientList(port)["first"].channel;
    }
    ASSERT_TRUE(waitState(port, "first", 2));
    // Whatever descriptor the daemon gives the newcomer, it carries no client.
    for (int i = 0; i < 3; i++) {
        KernelClient b(port);
        EXPECT_EQ(ackStatus(b, ZOR_CLIENT_UNREGISTER), 19) << "descriptor " << channel;
    }
    EXPECT_EQ(clientList(port)["first"].state, 2);
}

TEST(ZorkdClients, SmallRequestsRefuseBadBodies) {
    E2eCluster cluster;
    ASSERT_NE(cluster.startZorkd(), nullptr);
    KernelClient client(cluster.kdPort());
    struct Case {
        const char *name;
        int opcode;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"block list of an unknown allocation", ZOR_WHITELIST,
         xdrString("7") + xdrInt(1) + xdrString("hostA"), 4},
        {"block list with a negative count", ZOR_WHITELIST, xdrString("7") + xdrInt(-1), 3},
        {"block list with a count beyond the body", ZOR_WHITELIST,
         xdrString("7") + xdrInt(1000) + xdrString("hostA"), 3},
        {"consumer path cut short", ZOR_VERIFY_CONSUMER_PATH, xdrString("/a"), 3},
        {"unknown consumer", ZOR_VERIFY_CONSUMER_PATH, xdrString("/nosuch") + xdrString(""), 30},
        {"requirement cut short", ZOR_VERIFY_RESREQ, xdrInt(40), 3},
        {"locate cut short", ZOR_CLIENT_LOCATE, xdrInt(40), 3},
    };
    for (const Case &c : cases) EXPECT_EQ(ackStatus(client, c.opcode, c.body), c.status) << c.name;
    // An empty table lists as a body of one int, 0.
    KernelClient::Reply reply;
    ASSERT_TRUE(client.request(ZOR_CLIENT_INFO) && client.read(&reply));
    EXPECT_EQ(reply.body, xdrInt(0));
}

// ---- Logon ----

// Whether the channel passes as the cluster administrator: removing an
// unknown client then fails for the name, not for the right.
bool passesAsAdmin(KernelClient &conn) {
    return ackStatus(conn, ZOR_CLIENT_REMOVE, xdrString("nosuch")) == 40;
}

class ZorkdLogon : public ::testing::Test {
  protected:
    // The stand-in with Admin and bob; `users` says whether it checks users
    // itself (else the daemon's own database, empty here, is asked).
    void start(bool users) {
        std::string passwd = cluster.writePrivate(
            "passwd",
            kPasswd + "bob:s2:99f30ad57d2352fdd74f6f3e923d36030a957d98cc414e7ec80b1d9d8fe3a86f\n");
        std::string key = cluster.writePrivate("tav.key", kKey);
        cluster.useSecPlugin("sec_tav_default", "passwd=" + passwd + " key=" + key +
                                                    (users ? " users=yes" : " users=no"));
        cluster.setConf("TAV_AUDIT_LOG", "Y");
        cluster.setConf("TAV_AUDIT_LOGDIR", cluster.dir());
        ASSERT_NE(cluster.startZorkd(), nullptr);
    }
    std::string audit() {
        std::ifstream in(cluster.path("tav.audit.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    E2eCluster cluster;
};

TEST_F(ZorkdLogon, PasswordsUsersAndTheRegisteredUser) {
    start(true);
    int port = cluster.kdPort();
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        bool registerFirst;
        int status;
        bool loggedOn;
    };
    const Case cases[] = {
        {"good password", "Admin", "secret", false, 0, true},
        {"bad password: the refusal travels in the token", "Admin", "wrong", false, 0, false},
        {"unknown user", "carol", "x", false, 0, false},
        {"anonymous client logs on as a user", "Admin", "secret", true, 44, false},
    };
    for (const Case &c : cases) {
        KernelClient conn(port);
        if (c.registerFirst) {
            ASSERT_EQ(registerAs(conn, std::string("anon-") + c.user).status, 0);
        }
        LogonResult r = logonAs(conn, c.user, c.password);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.client == SEC_AUTH_COMPLETE, c.loggedOn) << c.name;
        EXPECT_EQ(passesAsAdmin(conn), c.loggedOn) << c.name;
    }
    std::string log = audit();
    EXPECT_NE(log.find("SECURITY Admin USER Admin logon DETAIL: [IP] is "), std::string::npos)
        << log;
    // Refusals name no proved user: the peer's address stands in for it.
    int failures = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        failures += line.find("SECURITY - USER ") != std::string::npos &&
                    line.find("@127.0.0.1 logon_fail DETAIL: [IP] is ") != std::string::npos;
    EXPECT_EQ(failures, 3) << log;

    // A record registered by a logged-on user goes only to that user.
    {
        KernelClient owner(port);
        ASSERT_EQ(logonAs(owner, "Admin", "secret").client, SEC_AUTH_COMPLETE);
        ASSERT_EQ(registerAs(owner, "owned").status, 0);
        EXPECT_EQ(clientList(port)["owned"].user, "Admin");
    }
    ASSERT_TRUE(waitState(port, "owned", 2));
    KernelClient anonymous(port), bob(port), admin(port);
    EXPECT_EQ(registerAs(anonymous, "owned").status, 44);
    ASSERT_EQ(logonAs(bob, "bob", "builder").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(registerAs(bob, "owned").status, 44);
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(registerAs(admin, "owned").status, 0);
    EXPECT_EQ(clientList(port)["owned"].state, 1);

    // A refresh must complete as the same user; as another it changes nothing.
    EXPECT_EQ(logonAs(admin, "bob", "builder", ZOR_REFRESH_CREDENTIAL).status, 44);
    EXPECT_TRUE(passesAsAdmin(admin));
    LogonResult same = logonAs(admin, "Admin", "secret", ZOR_REFRESH_CREDENTIAL);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.client, SEC_AUTH_COMPLETE);
    EXPECT_TRUE(passesAsAdmin(admin));

    // Logoff is audited under the user it ends.
    EXPECT_EQ(ackStatus(admin, ZOR_LOGOFF), 0);
    EXPECT_FALSE(passesAsAdmin(admin));
    EXPECT_NE(audit().find("SECURITY Admin USER Admin logoff"), std::string::npos);
}

TEST_F(ZorkdLogon, WithoutAUserCheckTheDaemonsDatabaseDecides) {
    start(false);
    KernelClient conn(cluster.kdPort());
    // bob passes the plug-in but the daemon's database does not know him.
    EXPECT_EQ(logonAs(conn, "bob", "builder").status, 43);
    EXPECT_FALSE(passesAsAdmin(conn));
    EXPECT_EQ(logonAs(conn, "Admin", "secret").client, SEC_AUTH_COMPLETE);
}

TEST(ZorkdLogonClaims, AUserCountsOnlyOnceProved) {
    E2eCluster cluster;
    cluster.useSecPlugin("sec_claim");
    ASSERT_NE(cluster.startZorkd(), nullptr);
    int port = cluster.kdPort();
    {
        KernelClient admin(port);
        std::string answer;
        EXPECT_EQ(sendToken(admin, "Admin", &answer), 0);
        EXPECT_EQ(answer.substr(0, 9), "challenge");
        EXPECT_EQ(sendToken(admin, "proof"), 0);
        ASSERT_EQ(registerAs(admin, "adminrec").status, 0);
        EXPECT_EQ(clientList(port)["adminrec"].user, "Admin");
    }
    ASSERT_TRUE(waitState(port, "adminrec", 2));

    // Half an exchange claims Admin but proves nothing.
    KernelClient claimer(port);
    EXPECT_EQ(sendToken(claimer, "Admin"), 0);
    EXPECT_FALSE(passesAsAdmin(claimer));
    EXPECT_EQ(registerAs(claimer, "adminrec").status, 44);
    ASSERT_EQ(registerAs(claimer, "claimer").status, 0);
    EXPECT_EQ(clientList(port)["claimer"].user, "");

    // A refused step ends the exchange; a user the database lacks is refused.
    KernelClient refused(port), carol(port);
    EXPECT_EQ(sendToken(refused, "Admin"), 0);
    std::string answer;
    EXPECT_EQ(sendToken(refused, "guess", &answer), 0);
    EXPECT_EQ(answer.substr(0, 7), "refused");
    EXPECT_FALSE(passesAsAdmin(refused));
    EXPECT_EQ(sendToken(carol, "carol"), 43);
}

TEST(ZorkdLogonClaims, APluginThatCannotBeLoadedEndsTheStart) {
    E2eCluster cluster;
    cluster.setConf("TAV_SEC_PLUGIN", "sec_nosuch");
    E2eCluster::Process &p =
        cluster.start("zorkd", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()});
    ASSERT_TRUE(cluster.waitExit(p));
    EXPECT_NE(cluster.output(p).find("secinit: failed to initialize security module."),
              std::string::npos);
}

}  // namespace
