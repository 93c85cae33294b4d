// A real cluster (the kernel daemon, the stand-in ldm, one stand-in rxm per
// host) tried as a hostile peer on the network and on a compute host would:
// - rxm messages forged from a host's own address, on a fresh connection,
//   with and without the authentication plug-in of the rxm link, and
//   messages naming another host than the one they come from;
// - idle, stuck and trickling peers against the connect and read time-outs,
//   beside a registered client that stays;
// - non-reading peers beside a client that is still answered;
// - the container list and the execution user: the credential entry in no
//   reply, request 18 only for a logged-on caller, and the execution user
//   set only by the cluster administrator.
// One cluster per configuration serves the rows of the rxm link and the
// peers; the rights rows each start a cluster with logons.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_rxm.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/e2e_requests.h"
#include "tests/support/text.h"
#include "tests/support/xdr_support.h"

namespace {

constexpr int kRun = 2;
constexpr char kCredentialEntry[] = "SYN_HBLJGIX_OOYAXCRWRP";
const std::string kHostAAddr = E2eCluster::loopbackAddr(1);

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::mutex noticesMutex;
std::vector<std::pair<std::string, int>> noticesSeen;  // container id, state

int onContainer(zor_containerstatechg_t *chg) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    noticesSeen.emplace_back(chg->containerId ? chg->containerId : "", chg->state);
    return 0;
}

bool sawState(const std::string &id, int state) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    for (const auto &[seen, s] : noticesSeen)
        if (seen == id && s == state) return true;
    return false;
}

zorCallbacks callbacks{nullptr, nullptr, onContainer, nullptr, nullptr, nullptr, nullptr, nullptr};

// The cluster of one configuration: this host without an rxm, hostA and
// hostB with theirs, short time-outs for peers that prove nothing, and a
// registered client with a container on hostA whose environment holds a
// credential entry, as the controller's services have.
struct Cluster {
    explicit Cluster(bool withAuth) {
        {
            // Container numbers start over in each cluster.
            std::lock_guard<std::mutex> lock(noticesMutex);
            noticesSeen.clear();
        }
        std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a"});
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
        if (!withAuth) {
            cluster.unsetConf("TAV_AUTH_PLUGIN");
            cluster.unsetConf("TAV_AUTH_CONF");
        }
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        cluster.setConf("TAV_RXM_CONN_TIMEOUT", "1");
        cluster.setConf("TAV_KD_CONN_TIMEOUT", "1");
        cluster.setConf("TAV_KD_READ_TIMEOUT", "2");
        const std::string hosts = "cluster c1\nadmin ops\nhost " + thisHost() +
                                  " 127.0.0.1 cpus=1\nhost hostA " + kHostAAddr +
                                  " cpus=2\nhost hostB " + E2eCluster::loopbackAddr(2) +
                                  " cpus=2\n";
        if (!cluster.startLdm(hosts)) return;
        cluster.startRxm("hostA", 1);
        cluster.startRxm("hostB", 2);
        zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
        if (!zorkd) return;
        conn = openRegistered(cluster.kdPort(), "watcher", &callbacks);
        if (!conn || !E2eCluster::waitFor([&] { return hostState("hostA") == 0; }, 30s)) return;
        containerId = start("hostA");
        ready = !containerId.empty() && E2eCluster::waitFor([&] { return sawState(containerId, kRun); }, 30s);
    }
    // 14 on the host with a credential entry in the environment: the id, or "".
    std::string start(const std::string &host) {
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup("exec sleep 300");
        spec->envCount = 2;
        spec->env = static_cast<char **>(calloc(2, sizeof(char *)));
        spec->env[0] = strdup((std::string(kCredentialEntry) + "=tav1:Admin:secret").c_str());
        spec->env[1] = strdup("KEEP=1");
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>("");
        req.host = const_cast<char *>(host.c_str());
        req.name = const_cast<char *>("c");
        req.spec = spec;
        char *id = nullptr;
        const int rc = zor_startcontainer(conn.get(), &req, &id);
        zor_free_containerSpec(spec);
        std::string out = rc == 0 && id ? id : "";
        free(id);
        return out;
    }
    // The host's state as the host query tells it (0 OK), -1 when absent.
    int hostState(const std::string &name) { return hostStateOf(conn.get(), name); }
    // The container's state in the container list, -1 when not listed.
    int listedState(const std::string &id) {
        zor_container_info_reply_t list{};
        if (zor_containerinfo(conn.get(), &list) != 0) return -1;
        int state = -1;
        for (int i = 0; i < list.count; i++)
            if (list.containers[i].id && id == list.containers[i].id)
                state = list.containers[i].state;
        zor_free_container_info_reply(&list);
        return state;
    }
    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    ZorConnPtr conn{nullptr, zor_close};
    std::string containerId;
    bool ready = false;
};

// The three rxm messages as a forger on the host sends them.
struct Forged {
    const char *what;
    int opcode;
    std::string body;
};

std::vector<Forged> forgedFor(const std::string &host, const std::string &containerId) {
    rxm_statusreq_t finish{};
    finish.rxmHost = const_cast<char *>(host.c_str());
    finish.containerId = const_cast<char *>(containerId.c_str());
    finish.state = 4;
    rxm_init_execinfo(&finish.exec);
    rxm_startup_req_t startup{const_cast<char *>(host.c_str())};
    host_scgv_status_req_t scvg{const_cast<char *>(host.c_str()), 3};
    return {
        {"status report FINISH (20)", RXM_STATUS_UPDATE,
         encodeText(xdr_container_status_req, &finish)},
        {"start-up (28)", RXM_STARTUP, encodeText(xdr_rxmstartup_req, &startup)},
        {"scavenging code that closes the host (170)", RXM_HOST_SCVG,
         encodeText(xdr_host_scgv_status_req_t, &scvg)},
    };
}

// ---- The rxm link with the authentication plug-in (the default cluster) ----

class HostileCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared = new Cluster(true); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(shared && shared->ready) << (shared ? shared->log() : ""); }
    static Cluster *shared;
};
Cluster *HostileCluster::shared = nullptr;

// From hostA's own address, on a fresh connection that did not authenticate
// as the rxm, none of the three messages counts: the channel is closed, no
// start-up reply (29) leaves, the container runs on and the host stays open.
// The real rxm, authenticated, still runs containers.
TEST_F(HostileCluster, ForgedRxmMessagesFromTheHostsAddressAreRefused) {
    Cluster &c = *shared;
    for (const Forged &f : forgedFor("hostA", c.containerId)) {
        SCOPED_TRACE(f.what);
        const size_t refused = count(c.log(), "message for host hostA from ");
        KernelClient forger(c.cluster.kdPort(), false, kHostAAddr);
        ASSERT_TRUE(forger.connected());
        ASSERT_TRUE(forger.request(f.opcode, f.body, 9999999));
        KernelClient::Reply reply;
        EXPECT_FALSE(forger.read(&reply, 10s)) << "answered with " << reply.header.opcode;
        EXPECT_EQ(count(c.log(), "message for host hostA from "), refused + 1) << c.log();
    }
    EXPECT_EQ(c.listedState(c.containerId), kRun);
    EXPECT_EQ(c.hostState("hostA"), 0);
    const std::string second = c.start("hostA");
    ASSERT_FALSE(second.empty()) << c.log();
    EXPECT_TRUE(E2eCluster::waitFor([&] { return sawState(second, kRun); }, 30s)) << c.log();
}

// An rxm that authenticates but runs on hostA's address cannot speak for
// hostB: its start-up naming hostB is refused, and it keeps trying.
TEST_F(HostileCluster, AnAuthenticatedRxmCannotSpeakForAnotherHost) {
    Cluster &c = *shared;
    const std::string log = c.cluster.path("rxm.impostor.log");
    std::vector<std::string> args = {
        "-n", "hostB",
        "-l", kHostAAddr + ":" + std::to_string(E2eCluster::freePort()),
        "-k", "127.0.0.1:" + std::to_string(c.cluster.kdPort()),
        "-o", log,
        "-a", c.cluster.path(std::string(E2eCluster::kAuthPlugin) + ".so"),
        "-c", c.cluster.rxmAuthArgs()};
    const size_t refused = count(c.log(), "message for host hostB from ");
    E2eCluster::Process &impostor = c.cluster.start("rxm.impostor", c.cluster.binary("rxm"), args);
    EXPECT_TRUE(E2eCluster::waitFor(
        [&] { return count(readFile(log), "start-up refused by the kernel") >= 2; }, 20s))
        << readFile(log) << c.log();
    EXPECT_EQ(count(readFile(log), "authentication to the kernel failed"), 0u) << readFile(log);
    EXPECT_GE(count(c.log(), "message for host hostB from "), refused + 2);
    c.cluster.stop(impostor);
    EXPECT_EQ(c.hostState("hostB"), 0);
}

// Peers that prove nothing are closed: one idle from the start at the
// connect time-out, one stuck in a header or trickling a body that stopped
// at the read time-out; the registered client and an anonymous one that
// spoke stay.
TEST_F(HostileCluster, IdleAndStalledPeersAreClosedAndRegisteredClientsStay) {
    Cluster &c = *shared;
    const std::string spoke = header(ZOR_GET_CONF, 0);
    struct Peer {
        const char *what;
        std::string sent;
        bool closes;
    };
    const Peer peers[] = {
        {"spoke and idle", spoke, false},
        {"idle from the start", "", true},
        {"stuck in its first header", spoke.substr(0, 10), true},
        {"stuck in a later header", spoke + spoke.substr(0, 10), true},
        {"a later body that stopped", spoke + header(ZOR_GET_CONF, 4000) + std::string(100, 'x'),
         true},
    };
    std::vector<std::unique_ptr<KernelClient>> conns;
    for (const Peer &p : peers) {
        conns.push_back(std::make_unique<KernelClient>(c.cluster.kdPort()));
        ASSERT_TRUE(conns.back()->connected()) << p.what;
        if (!p.sent.empty()) {
            ASSERT_TRUE(conns.back()->send(p.sent)) << p.what;
        }
    }
    for (size_t i = 0; i < conns.size(); i++) {
        if (peers[i].closes) {
            EXPECT_TRUE(conns[i]->closedByPeer(15s)) << peers[i].what;
        }
    }
    // Past both time-outs by now; what spoke and then idled is still open.
    EXPECT_FALSE(conns[0]->closedByPeer(1s)) << peers[0].what;
    EXPECT_GE(count(c.log(), "sent no complete message within 1000 ms"), 2u) << c.log();
    EXPECT_GE(count(c.log(), "made no progress for 2000 ms"), 2u) << c.log();
    // The registered client has been idle as long, and is answered.
    EXPECT_EQ(c.hostState("hostA"), 0);
}

// Non-reading peers that pipeline requests hold a few replies each,
// and another client is answered all along.
TEST_F(HostileCluster, NonReadingPeersDoNotHoldTheDaemon) {
    Cluster &c = *shared;
    std::string requests;
    for (int i = 0; i < 2000; i++) requests += header(ZOR_GET_CONF, 0, i);
    std::vector<std::unique_ptr<KernelClient>> peers;
    for (int i = 0; i < 16; i++) {
        peers.push_back(std::make_unique<KernelClient>(c.cluster.kdPort()));
        ASSERT_TRUE(peers.back()->connected());
        // What the socket takes; the rest would wait on a peer that reads nothing.
        peers.back()->send(requests);
    }
    for (int round = 0; round < 5; round++) EXPECT_EQ(c.hostState("hostA"), 0) << round;
}

// The container list shows the container's environment without the
// credential entry, whoever asks.
TEST_F(HostileCluster, TheContainerListNeverCarriesTheCredential) {
    Cluster &c = *shared;
    KernelClient anyone(c.cluster.kdPort());
    const KernelClient::Reply reply = ask(anyone, ZOR_CONTAINER_INFO);
    EXPECT_EQ(reply.header.status, 0);
    EXPECT_NE(reply.body.find("KEEP=1"), std::string::npos) << "the list shows no environment";
    EXPECT_EQ(reply.body.find(kCredentialEntry), std::string::npos);
}

// ---- The rxm link trusted by address (no authentication plug-in) ----

class HostileClusterByAddress : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared = new Cluster(false); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(shared && shared->ready) << (shared ? shared->log() : ""); }
    static Cluster *shared;
};
Cluster *HostileClusterByAddress::shared = nullptr;

// The daemon says once that it trusts rxm messages by address; a start-up
// from the host's address is answered as before, but its container list
// carries no credential entry and no password; messages from hostA's address
// that name hostB are refused.
TEST_F(HostileClusterByAddress, TheHostsAddressIsTrustedButGetsNoSecrets) {
    Cluster &c = *shared;
    EXPECT_EQ(count(c.log(), "rxm messages are trusted by their source address alone"), 1u)
        << c.log();

    KernelClient startup(c.cluster.kdPort(), false, kHostAAddr);
    ASSERT_TRUE(startup.connected());
    rxm_startup_req_t up{const_cast<char *>("hostA")};
    ASSERT_TRUE(startup.request(RXM_STARTUP, encodeText(xdr_rxmstartup_req, &up)));
    KernelClient::Reply reply;
    ASSERT_TRUE(startup.read(&reply)) << c.log();
    ASSERT_EQ(reply.header.opcode, RXM_STARTUP_REPLY);
    rxm_syncinfo_t info{};
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<u_int>(reply.body.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_rxm_sync_info(&xdrs, &info, &reply.header));
    xdr_destroy(&xdrs);
    bool listed = false;
    for (int i = 0; i < info.count; i++) {
        const rxm_containerinfo_t &ci = info.containers[i];
        if (!ci.id || c.containerId != ci.id) continue;
        listed = true;
        EXPECT_EQ(ci.passwd, nullptr);
        ASSERT_NE(ci.spec, nullptr);
        std::vector<std::string> env;
        for (int k = 0; k < ci.spec->envCount; k++) env.emplace_back(ci.spec->env[k]);
        EXPECT_EQ(env, std::vector<std::string>{"KEEP=1"});
    }
    rxm_clear_syncinfo(&info);
    EXPECT_TRUE(listed);

    for (const Forged &f : forgedFor("hostB", c.containerId)) {
        if (f.opcode == RXM_STATUS_UPDATE) continue;  // names its host by the channel's node
        SCOPED_TRACE(f.what);
        const size_t refused = count(c.log(), "message for host hostB from ");
        KernelClient forger(c.cluster.kdPort(), false, kHostAAddr);
        ASSERT_TRUE(forger.connected());
        ASSERT_TRUE(forger.request(f.opcode, f.body, 9999999));
        EXPECT_TRUE(forger.closedByPeer(10s));
        EXPECT_EQ(count(c.log(), "message for host hostB from "), refused + 1) << c.log();
    }
    EXPECT_EQ(c.hostState("hostB"), 0);
    EXPECT_EQ(c.listedState(c.containerId), kRun);
}

// ---- Rights over containers and execution users ----

// Request 18 needs a logged-on caller, and no reply carries a credential entry.
TEST(HostileClusterRights, ContainerListNeedsALogonAndNeverShowsTheCredential) {
    E2eCluster cluster;
    const std::string passwd = cluster.writePrivate("passwd", kPasswd);
    const std::string key = cluster.writePrivate("tav.key", kKey);
    cluster.useSecPlugin("sec_tav_default",
                         cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
    ASSERT_NE(cluster.startZorkd(), nullptr);
    const struct {
        const char *caller;
        bool logon;
        int status;
    } rows[] = {{"anonymous", false, 45}, {"cluster administrator", true, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.caller);
        KernelClient conn(cluster.kdPort());
        if (r.logon) {
            ASSERT_EQ(logonAs(conn, "Admin", "secret").status, 0);
        }
        const KernelClient::Reply reply = ask(conn, ZOR_CONTAINER_INFO);
        EXPECT_EQ(reply.header.status, r.status);
        EXPECT_EQ(reply.body.find(kCredentialEntry), std::string::npos);
    }
}

// Setting a consumer's execution user needs the cluster administrator; a
// consumer administrator is refused with 44 and ConsumerTrees.xml stays.
TEST(HostileClusterRights, OnlyTheClusterAdministratorSetsAnExecutionUser) {
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
           "  <Version>1.2</Version>\n  <ClusterAdmin>Admin</ClusterAdmin>\n"
           "  <ConsumerHierarchy>\n    <Consumer ConsumerName=\"a\"><ConsumerProperties>"
           "<Admin>alice</Admin></ConsumerProperties></Consumer>\n  </ConsumerHierarchy>\n"
           "  <DistributionTree DistributionTreeName=\"t\">\n    <Consumer ConsumerName=\"a\"/>\n"
           "  </DistributionTree>\n</DistributionPolicyConfiguration>\n";
    const std::string passwd = cluster.writePrivate("passwd", kPasswd);
    const std::string key = cluster.writePrivate("tav.key", kKey);
    cluster.useSecPlugin("sec_tav_default",
                         cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
    ASSERT_NE(cluster.startZorkd(), nullptr);
    {
        KernelClient admin(cluster.kdPort());
        ASSERT_EQ(logonAs(admin, "Admin", "secret").status, 0);
        ASSERT_EQ(statusOf(admin, ZOR_USER_ADD_REQ, userBody("alice", "wonder")), 0);
    }
    auto consumer = [](const char *path, const char *name, const char *execUser) {
        zor_consumer_prop_t p{};
        p.name = const_cast<char *>(name);
        p.execUser = const_cast<char *>(execUser);
        p.value2 = 1;
        return xdrString(path) + encodeText(xdr_zor_consumer_prop, &p);
    };
    // The last row shows the refusals are for the execution user alone.
    const struct {
        const char *what;
        int opcode;
        std::string body;
        int status;
    } rows[] = {
        {"modify /a to run as root", ZOR_CONSUMER_SET, consumer("/a", "a", "root"), 44},
        {"add /a/rootrun running as root", ZOR_CONSUMER_ADD, consumer("/a", "rootrun", "root"),
         44},
        {"add /a/plain keeping no execution user", ZOR_CONSUMER_ADD,
         consumer("/a", "plain", ""), 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string before = readFile(cluster.path("ConsumerTrees.xml"));
        KernelClient conn(cluster.kdPort());
        ASSERT_EQ(logonAs(conn, "alice", "wonder").status, 0);
        EXPECT_EQ(statusOf(conn, r.opcode, r.body), r.status);
        const std::string after = readFile(cluster.path("ConsumerTrees.xml"));
        if (r.status != 0) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(after.find("plain"), std::string::npos);
        }
    }
}

}  // namespace
