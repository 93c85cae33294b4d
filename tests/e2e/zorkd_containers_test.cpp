// Containers on real processes: the kernel daemon, the stand-in ldm and one
// stand-in rxm per host, and a client on the kernel client library that
// starts, signals and lists containers and follows them through the state
// notices (51). The rxm and its host are lost and come back; the rxm answers
// starts with errors, numbers its reports across the wrap, and stalls; peers
// that are not a host's rxm try to speak for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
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

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_rxm.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/xdr_support.h"

namespace {

constexpr int kStart = 1, kRun = 2, kFinish = 4, kUnknown = 5, kZombie = 6;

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

// The state notices every connection of this process received, in order.
struct Notice {
    std::string id;
    int state;
    int exitStatus;
    int exitReason;
};
std::mutex noticesMutex;
std::vector<Notice> noticesSeen;

int onContainer(zor_containerstatechg_t *chg) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    noticesSeen.push_back(
        {chg->containerId ? chg->containerId : "", chg->state, chg->exitStatus, chg->exitReason});
    return 0;
}

std::vector<Notice> noticesOf(const std::string &id) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    std::vector<Notice> out;
    for (const Notice &n : noticesSeen)
        if (n.id == id) out.push_back(n);
    return out;
}

// The states the notices of a container went through.
std::vector<int> statesOf(const std::string &id) {
    std::vector<int> out;
    for (const Notice &n : noticesOf(id)) out.push_back(n.state);
    return out;
}

// Grants are noted only as far as the tests need: the first granted host.
std::mutex grantMutex;
std::string grantedHost;

int onGrant(zor_allocreply_t *reply) {
    std::lock_guard<std::mutex> lock(grantMutex);
    if (reply->count > 0 && grantedHost.empty()) grantedHost = reply->hosts[0].host;
    return 0;
}

zorCallbacks callbacks{onGrant, nullptr, onContainer, nullptr, nullptr, nullptr, nullptr, nullptr};

// What a container list (18) shows of one container.
struct Listed {
    int state = -1;
    int pid = 0;
    int exitStatus = 0;
    int exitReason = 0;
    std::string consumer, host;
};

// A registered client of the kernel client library.
struct Client {
    Client(int port, const std::string &name)
        : conn(openRegistered(port, name, &callbacks)), registered(conn != nullptr) {}
    // 14: the new id, or "" with the error in `error`.
    std::string start(const std::string &host, const std::string &command,
                      const std::string &allocId = "") {
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup(command.c_str());
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>(allocId.c_str());
        req.host = const_cast<char *>(host.c_str());
        req.name = const_cast<char *>("c");
        req.spec = spec;
        char *id = nullptr;
        const int rc = zor_startcontainer(conn.get(), &req, &id);
        zor_free_containerSpec(spec);
        error = rc == 0 ? 0 : zor_errno;
        std::string out = id ? id : "";
        free(id);
        return out;
    }
    // 16: 0 or the error.
    int signal(const std::string &id, int sig) {
        zor_container_signal_req_t req{const_cast<char *>(id.c_str()), zor_sigtoindex(sig), 0};
        return zor_signalcontainer(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    // 18: what the list shows of the container; false when it lists none of that id.
    bool listed(const std::string &id, Listed *out) {
        zor_container_info_reply_t list{};
        if (zor_containerinfo(conn.get(), &list) != 0) return false;
        bool found = false;
        for (int i = 0; i < list.count && !found; i++) {
            const zor_container_t &c = list.containers[i];
            if (!c.id || id != c.id) continue;
            found = true;
            *out = {c.state,
                    c.pid,
                    c.exitStatus,
                    c.exitReason,
                    c.consumer ? c.consumer : "",
                    c.host ? c.host : ""};
        }
        zor_free_container_info_reply(&list);
        return found;
    }
    // The host's state as the host query tells it (0 OK, 1 UNAVAIL), -1 when absent.
    int hostState(const std::string &name) { return hostStateOf(conn.get(), name); }

    ZorConnPtr conn;
    bool registered = false;
    int error = 0;
};

class ZorkdContainers : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(noticesMutex);
            noticesSeen.clear();
        }
        {
            std::lock_guard<std::mutex> lock(grantMutex);
            grantedHost.clear();
        }
        std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a"});
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        cluster.setConf("TAV_RXM_CONN_TIMEOUT", "1");
        cluster.setConf("TAV_RESOURCE_UPDATE_INTERVAL", "1");
        ASSERT_NE(cluster.startLdm(hosts(true)), nullptr);
        rxm[0] = &cluster.startRxm("hostA", 1);
        rxm[1] = &cluster.startRxm("hostB", 2);
        zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
        ASSERT_NE(zorkd, nullptr);
        ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master ")) << log();
        client = std::make_unique<Client>(cluster.kdPort(), "alpha");
        ASSERT_TRUE(client->registered) << zor_errno << log();
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] { return client->hostState("hostA") == 0 && client->hostState("hostB") == 0; },
            30s))
            << log() << rxmLog("hostA");
    }
    // The master without an rxm, and hostA and hostB with theirs; hostB only
    // when `withB`.
    static std::string hosts(bool withB) {
        std::string text = "cluster c1\nadmin ops\nhost " + thisHost() + " 127.0.0.1 cpus=1\n" +
                           "host hostA " + E2eCluster::loopbackAddr(1) + " cpus=2\n";
        if (withB) text += "host hostB " + E2eCluster::loopbackAddr(2) + " cpus=2\n";
        return text;
    }
    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }
    std::string rxmLog(const std::string &host) const {
        return readFile(cluster.path("rxm." + host + ".log"));
    }
    std::string diagnostics(const std::string &host) const {
        return log() + "\n---- rxm\n" + rxmLog(host);
    }
    // Writes the rxm's settings and waits until it has read them.
    bool setRxm(const std::string &host, const std::string &settings) {
        const size_t before = count(rxmLog(host), "settings read from");
        const std::string file = cluster.path("rxm." + host + ".settings");
        std::ofstream(file + ".new") << settings;
        if (rename((file + ".new").c_str(), file.c_str()) != 0) return false;
        return E2eCluster::waitFor(
            [&] { return count(rxmLog(host), "settings read from") > before; }, 30s);
    }
    // Waits until a notice of the container carried `state`.
    bool waitState(const std::string &id, int state) {
        return E2eCluster::waitFor(
            [&] {
                for (int s : statesOf(id))
                    if (s == state) return true;
                return false;
            },
            40s);
    }
    Notice last(const std::string &id) {
        std::vector<Notice> all = noticesOf(id);
        return all.empty() ? Notice{id, -1, -1, -1} : all.back();
    }
    // How often the daemon logged the host's state turning OK.
    size_t transitionsToOk(const std::string &host) const {
        std::istringstream in(log());
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("host " + host + " state transition (") != std::string::npos &&
                 line.find("-> OK") != std::string::npos;
        return n;
    }
    // Kills the rxm of the host without letting it end its containers.
    void killRxm(int index) {
        ASSERT_EQ(kill(rxm[index]->pid, SIGKILL), 0);
        ASSERT_TRUE(cluster.waitExit(*rxm[index]));
    }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    E2eCluster::Process *rxm[2] = {nullptr, nullptr};
    std::unique_ptr<Client> client;
};

// start -> 15 and 51 START; the rxm's 15 and 20 RUN -> 51 RUN with a real
// process; SIGTERM -> 51 FINISH with the process's wait status; the list
// shows it with the consumer of its allocation.
TEST_F(ZorkdContainers, AContainerRunsARealProcessUntilItIsSignalled) {
    zor_allocreq_t req{};
    req.name = const_cast<char *>("job");
    req.consumer = const_cast<char *>("/a");
    req.resourceGroup = const_cast<char *>("G1");
    req.resreq = const_cast<char *>("");
    req.min = 1;
    req.max = 1;
    char *allocId = nullptr;
    ASSERT_EQ(zor_allocreq(client->conn.get(), &req, &allocId), 0) << zor_errno;
    const std::string alloc = allocId;
    free(allocId);
    std::string host;
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(grantMutex);
            host = grantedHost;
            return !host.empty();
        },
        30s))
        << log();
    ASSERT_TRUE(host == "hostA" || host == "hostB") << host;

    // A host outside the allocation is refused before anything starts.
    EXPECT_EQ(client->start(host == "hostA" ? "hostB" : "hostA", "true", alloc), "");
    EXPECT_EQ(client->error, 20);

    const std::string id = client->start(host, "exec sleep 300", alloc);
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitState(id, kRun)) << diagnostics(host);
    EXPECT_EQ(statesOf(id).front(), kStart);
    Listed c;
    ASSERT_TRUE(client->listed(id, &c));
    EXPECT_EQ(c.state, kRun);
    EXPECT_EQ(c.consumer, "/a");
    EXPECT_EQ(c.host, host);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(kill(c.pid, 0), 0) << "the container's process runs";
    EXPECT_NE(rxmLog(host).find("request 14 id " + id), std::string::npos);

    EXPECT_EQ(client->signal(id, SIGTERM), 0);
    ASSERT_TRUE(waitState(id, kFinish)) << diagnostics(host);
    EXPECT_EQ(last(id).exitStatus, SIGTERM);  // the wait status of a process killed by it
    ASSERT_TRUE(client->listed(id, &c));
    EXPECT_EQ(c.state, kFinish);
    EXPECT_EQ(client->signal(id, SIGTERM), 16);  // finished: nothing to signal
}

// The rxm is killed: the next signal finds it gone, the host turns UNAVAIL
// and the container UNKNOWN. While its port only stalls connects, the host
// stays UNAVAIL through every resend (no flapping). The restarted rxm
// reports in (28/29), the container is RUN again, the signal is resent and
// the container finishes.
TEST_F(ZorkdContainers, ALostRxmComesBackAndTheSignalIsResent) {
    const std::string id = client->start("hostB", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(id, kRun)) << diagnostics("hostB");
    ASSERT_NO_FATAL_FAILURE(killRxm(1));
    // A port whose one queued connection is never taken: new connects neither
    // finish nor fail until the daemon's timeout.
    const int port = std::stoi(cluster.conf().substr(cluster.conf().find("TAV_RXM_PORT=") + 13));
    auto stalled = std::make_unique<LoopbackListener>(E2eCluster::loopbackAddr(2), port, 0);
    ASSERT_TRUE(stalled->ok());
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, E2eCluster::loopbackAddr(2).c_str(), &a.sin_addr);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    EXPECT_EQ(client->signal(id, SIGTERM), 0);
    ASSERT_TRUE(waitState(id, kUnknown)) << log();
    EXPECT_TRUE(E2eCluster::waitFor([&] { return client->hostState("hostB") == 1; }, 30s));
    const size_t backToOk = transitionsToOk("hostB");
    // Two more connects that time out; the host never came back in between.
    const std::string failed = "rxmconnect: rxm host hostB channel";
    ASSERT_TRUE(E2eCluster::waitFor([&] { return count(log(), failed) >= 3; }, 40s)) << log();
    EXPECT_EQ(statesOf(id).back(), kUnknown);
    EXPECT_EQ(transitionsToOk("hostB"), backToOk) << log();
    EXPECT_EQ(client->hostState("hostB"), 1);
    close(filler);
    stalled.reset();

    rxm[1] = &cluster.startRxm("hostB", 2);
    ASSERT_TRUE(waitState(id, kFinish)) << diagnostics("hostB");
    const std::vector<int> states = statesOf(id);
    EXPECT_EQ(std::vector<int>(states.end() - 3, states.end()),
              (std::vector<int>{kUnknown, kRun, kFinish}));
    const std::string rxmText = rxmLog("hostB");
    EXPECT_NE(rxmText.find("adopted container " + id), std::string::npos) << rxmText;
    EXPECT_NE(rxmText.find("request 16 id " + id), std::string::npos) << rxmText;
    EXPECT_EQ(client->hostState("hostB"), 0);
}

// The rxm dies on taking the start: the start was sent, so the container is
// a zombie lost with its rxm (reason 10); the restarted rxm does not know it
// and it finishes.
TEST_F(ZorkdContainers, AStartLostWithItsRxmFinishesAfterTheRestart) {
    const size_t taken = count(rxmLog("hostA"), "request ");
    ASSERT_TRUE(setRxm("hostA", "die_at=" + std::to_string(taken + 1) + "\n"));
    const std::string id = client->start("hostA", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(cluster.waitExit(*rxm[0], 30s));
    ASSERT_TRUE(waitState(id, kZombie)) << diagnostics("hostA");
    Listed c;
    ASSERT_TRUE(client->listed(id, &c));
    EXPECT_EQ(c.exitReason, 10);
    EXPECT_EQ(c.exitStatus, 0xff00);

    std::remove(cluster.path("rxm.hostA.settings").c_str());
    rxm[0] = &cluster.startRxm("hostA", 1);
    ASSERT_TRUE(waitState(id, kFinish)) << diagnostics("hostA");
}

// Reports numbered from 9,999,999 wrap to 1 and are taken; a second copy of
// an answered report is stale and answered 8. (The copy of the report just
// before the wrap is far above the next number 1, so it counts as new; being
// the same state, it changes nothing.)
TEST_F(ZorkdContainers, ReportNumbersWrapAndStaleCopiesGet8) {
    ASSERT_TRUE(setRxm("hostA", "nextseq=9999999\nstale_update=1\n"));
    const std::string id = client->start("hostA", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(id, kRun)) << diagnostics("hostA");
    EXPECT_EQ(client->signal(id, SIGTERM), 0);
    ASSERT_TRUE(waitState(id, kFinish)) << diagnostics("hostA");
    const std::string reply = "status reply " + id + " seqno ";
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return rxmLog("hostA").find(reply + "1 code 8") != std::string::npos; }, 30s))
        << rxmLog("hostA");
    const std::string text = rxmLog("hostA");
    EXPECT_NE(text.find(reply + "9999999 code 0"), std::string::npos) << text;
    EXPECT_NE(text.find(reply + "1 code 0"), std::string::npos) << text;
    EXPECT_EQ(statesOf(id), (std::vector<int>{kStart, kRun, kFinish}));
    EXPECT_EQ(last(id).exitStatus, SIGTERM);
}

// An rxm's refusal of a start finishes the container with the reason of its
// code and the status 0xff00.
TEST_F(ZorkdContainers, StartCodesGiveTheirReasons) {
    const struct {
        int code;
        int reason;
    } cases[] = {{2, 1}, {11, 2}, {22, 11}, {37, 16}, {99, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(setRxm("hostA", "start_code=" + std::to_string(c.code) + "\n"));
        const std::string id = client->start("hostA", "exec sleep 300");
        ASSERT_EQ(client->error, 0) << log();
        ASSERT_TRUE(waitState(id, kFinish)) << diagnostics("hostA");
        EXPECT_EQ(last(id).exitReason, c.reason);
        EXPECT_EQ(last(id).exitStatus, 0xff00);
    }
}

// Status reports (20), start-ups (28) and scavenging codes (170) naming a
// host from an address that is not the host's are refused: the channel is
// closed and nothing changes.
TEST_F(ZorkdContainers, PeersThatAreNotTheHostsRxmAreRefused) {
    const std::string id = client->start("hostA", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(id, kRun)) << diagnostics("hostA");

    rxm_statusreq_t finish{};
    finish.rxmHost = const_cast<char *>("hostA");
    finish.containerId = const_cast<char *>(id.c_str());
    finish.state = kFinish;
    rxm_init_execinfo(&finish.exec);
    rxm_startup_req_t startup{const_cast<char *>("hostA")};
    host_scgv_status_req_t scvg{const_cast<char *>("hostA"), 3};
    const struct {
        const char *what;
        int opcode;
        std::string body;
    } cases[] = {
        {"status report", RXM_STATUS_UPDATE, encodeText(xdr_container_status_req, &finish)},
        {"start-up", RXM_STARTUP, encodeText(xdr_rxmstartup_req, &startup)},
        {"scavenging code", RXM_HOST_SCVG, encodeText(xdr_host_scgv_status_req_t, &scvg)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t refused = count(log(), "message for host hostA from");
        KernelClient forger(cluster.kdPort());
        ASSERT_TRUE(forger.connected());
        ASSERT_TRUE(forger.request(c.opcode, c.body, 9999999));
        EXPECT_TRUE(forger.closedByPeer(20s));
        EXPECT_EQ(count(log(), "message for host hostA from"), refused + 1) << log();
    }
    Listed listed;
    ASSERT_TRUE(client->listed(id, &listed));
    EXPECT_EQ(listed.state, kRun);
    EXPECT_EQ(statesOf(id), (std::vector<int>{kStart, kRun}));
    EXPECT_EQ(client->hostState("hostA"), 0);
}

// A host that leaves the cluster keeps its containers without a host: a
// SIGTERM has nothing to go through (18), a SIGKILL makes the container a
// zombie at once (reason 8), which the host's return leaves as it is.
TEST_F(ZorkdContainers, ContainersOfAHostThatLeftCanOnlyBeKilled) {
    const std::string id = client->start("hostB", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(id, kRun)) << diagnostics("hostB");
    ASSERT_TRUE(cluster.setLdmHosts(hosts(false)));
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "tmerge: host hostB is removed", 30s)) << log();

    EXPECT_EQ(client->signal(id, SIGTERM), 18);
    EXPECT_EQ(client->signal(id, SIGKILL), 0);
    ASSERT_TRUE(waitState(id, kZombie)) << log();
    Listed c;
    ASSERT_TRUE(client->listed(id, &c));
    EXPECT_EQ(c.exitReason, 8);
    EXPECT_EQ(c.exitStatus, 0xff00);
    EXPECT_EQ(client->signal(id, SIGKILL), 16);

    // The host's return does not bring the zombie back to life.
    ASSERT_TRUE(cluster.setLdmHosts(hosts(true)));
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "tmerge: host hostB added", 30s)) << log();
    ASSERT_TRUE(client->listed(id, &c));
    EXPECT_EQ(c.state, kZombie);
    EXPECT_EQ(c.host, "hostB");
}

// Host control as starts see it: a closed host refuses them (36) until it is
// opened, and the priority an activation sets reaches the rxm with the next
// start there.
TEST_F(ZorkdContainers, ClosedHostsRefuseStartsAndPrioritiesReachTheRxm) {
    auto ask = [&](int opcode, const std::string &body) {
        KernelClient admin(cluster.kdPort());
        KernelClient::Reply reply;
        if (!admin.request(opcode, body) || !admin.read(&reply, 30s)) return -1;
        return reply.header.status;
    };
    // The priority the rxm's log shows for the container's start, -1 before it.
    auto priorityOf = [&](const std::string &id) {
        std::istringstream in(rxmLog("hostA"));
        for (std::string line; std::getline(in, line);)
            if (line.find("request 14 id " + id + " ") != std::string::npos) {
                const size_t at = line.find(" priority ");
                if (at != std::string::npos) return atoi(line.c_str() + at + 10);
            }
        return -1;
    };

    ASSERT_EQ(ask(ZOR_CTRL_HOST, xdrString("hostA") + xdrInt(1) + xdrString("maintenance")), 0);
    EXPECT_EQ(client->start("hostA", "exec sleep 300"), "");
    EXPECT_EQ(client->error, 36);
    EXPECT_EQ(count(rxmLog("hostA"), "request 14 "), 0u) << rxmLog("hostA");

    ASSERT_EQ(ask(ZOR_CTRL_HOST, xdrString("hostA") + xdrInt(0) + xdrString("")), 0);
    const std::string before = client->start("hostA", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(before, kRun)) << diagnostics("hostA");
    EXPECT_EQ(priorityOf(before), 0) << rxmLog("hostA");

    ASSERT_EQ(ask(ZOR_ACTIVATE_HOST, xdrString("hostA") + xdrInt(0) + xdrInt(19) + xdrString("")),
              0);
    const std::string after = client->start("hostA", "exec sleep 300");
    ASSERT_EQ(client->error, 0) << log();
    ASSERT_TRUE(waitState(after, kRun)) << diagnostics("hostA");
    EXPECT_EQ(priorityOf(after), 19) << rxmLog("hostA");
    for (const std::string &id : {before, after}) {
        EXPECT_EQ(client->signal(id, SIGKILL), 0);
        EXPECT_TRUE(waitState(id, kFinish)) << diagnostics("hostA");
    }
}

}  // namespace
