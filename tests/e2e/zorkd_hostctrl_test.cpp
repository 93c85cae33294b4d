// Host control on the real daemon and the stand-in ldm, without a security
// plug-in (every caller is a cluster administrator): a close with its message
// and a priority outlive kill -9 through the event file, then through the
// status file the first due snapshot writes; ldm restart, stop and removal
// reach the stand-in ldm, and the next refresh zombifies a removed host;
// only administrators may ask, and clients hear of changes on their hosts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "base/ldm/ldm_xdr.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The records of a status file, sorted, without the header.
std::vector<std::string> recordsOf(const std::string &text) {
    std::vector<std::string> out;
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        size_t next = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        // The closing check line differs with the header it covers.
        if (line.rfind("#end ", 0) != 0) out.push_back(line);
        at = next;
    }
    std::sort(out.begin(), out.end());
    return out;
}

int countOf(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class ZorkdHostCtrl : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster.setConf("TAV_LOG_MASK", "LOG_TRACE");
        cluster.setConf("TAV_RESOURCE_UPDATE_INTERVAL", "1");
        cluster.setConf("TAV_RXM_PORT", std::to_string(E2eCluster::freePort()));
        ASSERT_NE(cluster.startLdm("cluster c1\nadmin ops\nhost " + thisHost() +
                                   " 127.0.0.1 cpus=4\n"
                                   "host hostB " +
                                   E2eCluster::loopbackAddr(2) +
                                   " cpus=4 server=dynamic\n"
                                   "host hostC " +
                                   E2eCluster::loopbackAddr(3) + " cpus=2 server=dynamic\n"),
                  nullptr);
    }
    void start() {
        zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
        ASSERT_NE(zorkd, nullptr);
        ASSERT_TRUE(waitLog("qmtinit: master ", ++starts)) << log();
    }
    void crashAndStart() {
        kill(zorkd->pid, SIGKILL);
        ASSERT_TRUE(cluster.waitExit(*zorkd));
        start();
    }
    std::string log() const { return readFile(cluster.path("zorkd.out")); }
    bool waitLog(const std::string &text, int times = 1) {
        return E2eCluster::waitFor([&] { return countOf(log(), text) >= times; }, 60s);
    }
    int control(const std::string &host, int op, const std::string &message) {
        return ask(ZOR_CTRL_HOST, xdrString(host) + xdrInt(op) + xdrString(message));
    }
    int activate(const std::string &host, int op, int priority, const std::string &message) {
        return ask(ZOR_ACTIVATE_HOST,
                   xdrString(host) + xdrInt(op) + xdrInt(priority) + xdrString(message));
    }
    int ask(int opcode, const std::string &body) {
        KernelClient client(cluster.kdPort());
        return askOn(client, opcode, body);
    }
    static int askOn(KernelClient &client, int opcode, const std::string &body) {
        KernelClient::Reply reply;
        if (!client.request(opcode, body) || !client.read(&reply, 30s)) return -1;
        return reply.header.status;
    }
    std::string hostFile(const std::string &name) const {
        return cluster.path("work/zorkd/host/" + name);
    }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    int starts = 0;
};

TEST_F(ZorkdHostCtrl, ClosesAndPrioritiesOutliveCrashes) {
    start();
    const std::string message = "disk \"swap\"\nback at 10%s";
    const std::string closeLine =
        "set host hostB status Cluster administrator closed the host but workload was not "
        "reclaimed";
    EXPECT_EQ(control("hostB", 1, message), 0);
    EXPECT_EQ(activate("hostC", 0, 19, ""), 0);
    EXPECT_EQ(activate("hostC", 0, 20, ""), 91);
    EXPECT_EQ(control("nosuchhost", 1, ""), 18);
    EXPECT_EQ(control("hostB", 9, ""), 1);
    ASSERT_TRUE(waitLog(closeLine));

    // The event file alone brings the close back.
    crashAndStart();
    EXPECT_TRUE(waitLog(closeLine, 2));

    // An event file two hours old makes the first housekeeping pass of an
    // hourly snapshot due: the status file takes the events over.
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    std::string events = readFile(hostFile("event"));
    ASSERT_FALSE(events.empty());
    size_t space = events.find(' ');
    size_t end = events.find(' ', space + 1);
    long created = std::stol(events.substr(space + 1, end - space - 1));
    std::string aged = std::to_string(created - 7200);
    ASSERT_EQ(aged.size(), end - space - 1);
    // Written back as an older event file: its header has no check to match the change.
    events = "#2 " + aged + " " + std::string(50, ' ') + events.substr(events.find('\n'));
    std::ofstream(hostFile("event"), std::ios::binary | std::ios::trunc) << events;
    cluster.setConf("TAV_SNAPSHOT_INTERVAL", "1");
    start();
    ASSERT_TRUE(
        E2eCluster::waitFor([&] { return access(hostFile("event").c_str(), F_OK) != 0; }, 60s))
        << log();
    std::string status = readFile(hostFile("status"));
    EXPECT_NE(status.find("\"hostC\" 0 \"\" 19"), std::string::npos) << status;
    EXPECT_NE(status.find("\"hostB\" 512"), std::string::npos) << status;

    // From the status file alone: aged too, it is written again at once,
    // with the same records.
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    ASSERT_NE(access(hostFile("event").c_str(), F_OK), 0);
    const std::string agedHeader = "#2 " + std::to_string(created - 7200);
    // An older status file: without the closing check line.
    const std::string records = status.substr(status.find('\n'));
    std::ofstream(hostFile("status"), std::ios::binary | std::ios::trunc)
        << agedHeader << records.substr(0, records.rfind("#end "));
    start();
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return readFile(hostFile("status")).rfind(agedHeader, 0) != 0; }, 60s));
    EXPECT_EQ(recordsOf(readFile(hostFile("status"))), recordsOf(status));
    EXPECT_EQ(countOf(log(), "recoverhcb:"), 0) << log();

    // Open: replayed over the status file, the close goes again.
    EXPECT_EQ(control("hostB", 0, ""), 0);
    crashAndStart();
    EXPECT_TRUE(waitLog("unset host hostB status Cluster administrator closed the host", 2));
}

TEST_F(ZorkdHostCtrl, LdmControlRemovalAndZombie) {
    start();
    // A static server stays; the dynamic one without an rxm goes.
    EXPECT_EQ(control(thisHost(), 4, ""), 127);
    EXPECT_EQ(control("hostC", 4, ""), 0);
    EXPECT_GE(cluster.ldmRequests("hostC", LDM_SHUTDOWN), 1);
    EXPECT_TRUE(cluster.waitLdmRequests(1, "", LDM_REMOVE_HOST));
    EXPECT_TRUE(waitLog("manageZombie: host hostC zombified")) << log();
    EXPECT_EQ(countOf(log(), "shutdown host hostC failed"), 0) << log();

    // Restart and stop go to the host's own ldm.
    EXPECT_EQ(control("hostB", 2, ""), 0);
    EXPECT_TRUE(cluster.waitLdmRequests(1, "hostB", LDM_REBOOT));
    EXPECT_EQ(control("hostB", 3, ""), 0);
    EXPECT_TRUE(cluster.waitLdmRequests(1, "hostB", LDM_SHUTDOWN));
}

// Under the stand-in security plug-in only a cluster administrator controls
// hosts; activation refuses others before it reads their body. The changes
// are audited.
TEST_F(ZorkdHostCtrl, OnlyAdministratorsAndAuditLines) {
    cluster.useSecPlugin("sec_tav_default", "passwd=" + cluster.writePrivate("passwd", kPasswd) +
                                                " key=" + cluster.writePrivate("tav.key", kKey) +
                                                " users=yes");
    cluster.setConf("TAV_AUDIT_LOG", "Y");
    cluster.setConf("TAV_AUDIT_LOGDIR", cluster.dir());
    start();
    KernelClient anon(cluster.kdPort());
    EXPECT_EQ(askOn(anon, ZOR_CTRL_HOST, xdrString("hostB") + xdrInt(1) + xdrString("")), 74);
    EXPECT_EQ(askOn(anon, ZOR_ACTIVATE_HOST, xdrInt(-5)), 74);

    KernelClient admin(cluster.kdPort());
    ASSERT_EQ(logonAs(admin, "Admin", "secret").status, 0);
    EXPECT_EQ(askOn(admin, ZOR_CTRL_HOST, xdrString("hostB") + xdrInt(1) + xdrString("m\n1")), 0);
    EXPECT_EQ(askOn(admin, ZOR_ACTIVATE_HOST,
                    xdrString("hostC") + xdrInt(0) + xdrInt(19) + xdrString("")),
              0);
    EXPECT_EQ(askOn(admin, ZOR_ACTIVATE_HOST,
                    xdrString("hostC") + xdrInt(0) + xdrInt(25) + xdrString("")),
              91);
    const std::string audit = readFile(cluster.path("tav.audit.log"));
    EXPECT_NE(audit.find("CONTROL Admin HOST hostB closed"), std::string::npos) << audit;
    EXPECT_NE(audit.find("CONTROL Admin HOST hostC activated DETAIL: [PRIORITY] is <LOWEST>"),
              std::string::npos)
        << audit;
    EXPECT_NE(audit.find("CONTROL Admin HOST hostC activate_failed DETAIL: "), std::string::npos)
        << audit;
    // A body that does not decode closes the administrator's channel.
    ASSERT_TRUE(admin.request(ZOR_CTRL_HOST, xdrInt(-7)));
    EXPECT_TRUE(admin.closedByPeer(30s));
}

// The host state notices (52) that clients with allocations on a host get.
std::mutex noticesMutex;
std::vector<std::string> notices;  // "<allocation> <host> <state>"
std::vector<std::string> grantedHosts;

int onHostChange(zor_hoststatechange_t *chg) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    notices.push_back(std::string(chg->allocId ? chg->allocId : "") + " " +
                      (chg->host ? chg->host : "") + " " + std::to_string(chg->state));
    return 0;
}

int onGrant(zor_allocreply_t *reply) {
    std::lock_guard<std::mutex> lock(noticesMutex);
    for (int i = 0; i < reply->count; i++) grantedHosts.emplace_back(reply->hosts[i].host);
    return 0;
}

zorCallbacks noticeCallbacks{onGrant, nullptr, nullptr, onHostChange,
                             nullptr, nullptr, nullptr, nullptr};

// A client with an allocation on hostB is told when hostB closes, opens
// again and is deactivated.
TEST(ZorkdHostNotices, ClientsWithAllocationsThereAreTold) {
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a"});
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
    cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
    const int rxmPort = E2eCluster::freePort();
    cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    // Every rxm port accepts, so the start-up probe finds the hosts usable.
    LoopbackListener rxmA("127.0.0.1", rxmPort), rxmB(E2eCluster::loopbackAddr(2), rxmPort);
    ASSERT_NE(cluster.startLdm("cluster c1\nadmin ops\nhost " + thisHost() +
                               " 127.0.0.1 cpus=2\nhost hostB " + E2eCluster::loopbackAddr(2) +
                               " cpus=2\n"),
              nullptr);
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master "));

    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup("127.0.0.1");
    conf->port = cluster.kdPort();
    conf->connTimeout = 5;
    conf->readTimeout = 10;
    std::unique_ptr<zorConn, decltype(&zor_close)> conn(zor_open2(conf), zor_close);
    ASSERT_NE(conn, nullptr);
    zor_registerreq_t reg{};
    reg.name = const_cast<char *>("watcher");
    reg.description = const_cast<char *>("host notices");
    reg.callbacks = &noticeCallbacks;
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    ASSERT_EQ(zor_register(conn.get(), &reg, &allocs, &containers), 0) << zor_errno;
    zor_allocreq_t req{};
    req.name = const_cast<char *>("job");
    req.consumer = const_cast<char *>("/a");
    req.resourceGroup = const_cast<char *>("G1");
    req.resreq = const_cast<char *>("");
    req.min = 1;
    req.max = 4;
    char *id = nullptr;
    ASSERT_EQ(zor_allocreq(conn.get(), &req, &id), 0) << zor_errno;
    const std::string allocId = id;
    free(id);
    auto count = [](const std::vector<std::string> &v, const std::string &what) {
        std::lock_guard<std::mutex> lock(noticesMutex);
        return static_cast<int>(std::count(v.begin(), v.end(), what));
    };
    ASSERT_TRUE(E2eCluster::waitFor([&] { return count(grantedHosts, "hostB") > 0; }, 60s))
        << cluster.output(*zorkd);

    KernelClient admin(cluster.kdPort());
    KernelClient::Reply reply;
    ASSERT_TRUE(admin.request(ZOR_CTRL_HOST, xdrString("hostB") + xdrInt(1) + xdrString("")));
    ASSERT_TRUE(admin.read(&reply, 30s));
    EXPECT_EQ(reply.header.status, 0);
    EXPECT_TRUE(E2eCluster::waitFor([&] { return count(notices, allocId + " hostB 2") == 1; }, 60s))
        << cluster.output(*zorkd);
    ASSERT_TRUE(admin.request(ZOR_CTRL_HOST, xdrString("hostB") + xdrInt(0) + xdrString("")));
    ASSERT_TRUE(admin.read(&reply, 30s));
    EXPECT_TRUE(
        E2eCluster::waitFor([&] { return count(notices, allocId + " hostB 0") == 1; }, 60s));
    // Deactivated, the host closes again (and its slots are taken back).
    ASSERT_TRUE(admin.request(ZOR_ACTIVATE_HOST,
                              xdrString("hostB") + xdrInt(1) + xdrInt(0) + xdrString("")));
    ASSERT_TRUE(admin.read(&reply, 30s));
    EXPECT_EQ(reply.header.status, 0);
    EXPECT_TRUE(
        E2eCluster::waitFor([&] { return count(notices, allocId + " hostB 2") == 2; }, 60s));
    std::lock_guard<std::mutex> lock(noticesMutex);
    EXPECT_EQ(notices.size(), 3u);
}

}  // namespace
