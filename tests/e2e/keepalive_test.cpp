// The system's main job on the real stack: zorkd starts the service controller,
// which runs the sample service's two instances in containers of this host's
// rxm; when the process of one instance is killed, the controller starts a new
// container for it, and a subscriber of the controller sees each step.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/sample_config.h"
#include "tests/support/tsc_notices.h"
#include "tavsc/proto/client/tsc_client.h"

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The children of `parent`: the rxm's containers, each its own process group.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z')
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

using tscnotices::onInstance;
using tscnotices::onService;
using tscnotices::seenSoFar;

bool sawText(const std::string &text) {
    for (const std::string &s : seenSoFar())
        if (s == text) return true;
    return false;
}

TEST(Keepalive, AKilledInstanceGetsANewContainer) {
    E2eCluster cluster;
    const std::string host = thisHost();
    // This host with 4 CPUs, served on 127.0.1.1 where its rxm listens.
    ASSERT_NE(cluster.startLdm("host " + host + " " + E2eCluster::loopbackAddr(1) + " cpus=4\n"),
              nullptr);
    E2eCluster::Process &rxm = cluster.startRxm(host, 1);

    // The sample configuration: its consumers, groups, users, password and
    // key, the controller's settings (on a free port) and the sample service.
    const std::string bin = cluster.binary("tavsc");
    cluster.setConf("TAV_SERVERDIR", bin.substr(0, bin.rfind('/')));
    cluster.setConf("TAV_ESRVDIR", cluster.dir());
    std::ofstream(cluster.path("ConsumerTrees.xml")) << sampleFile(cluster, "ConsumerTrees.xml");
    std::ofstream(cluster.path("ResourceGroups.xml")) << sampleFile(cluster, "ResourceGroups.xml");
    cluster.writePrivate("users.xml", sampleFile(cluster, "users.xml"));
    const std::string passwd = cluster.writePrivate("passwd", sampleFile(cluster, "passwd"));
    const std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
    cluster.useSecPlugin("sec_tav_default", cluster.dir() + ",passwd=" + passwd + " key=" + key);
    ASSERT_EQ(system(("mkdir -p " + cluster.path("tsc/conf/services")).c_str()), 0);
    std::string settings = sampleFile(cluster, "tsc/conf/tavsc_conf.xml");
    const int tscPort = E2eCluster::freePort();
    settings.replace(settings.find("17872"), 5, std::to_string(tscPort));
    std::ofstream(cluster.path("tsc/conf/tavsc_conf.xml")) << settings;
    std::ofstream(cluster.path("tsc/conf/services/sample.xml"))
        << sampleFile(cluster, "tsc/conf/services/sample.xml");
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
    ASSERT_NE(zorkd, nullptr);

    const std::string tscLog = cluster.path("tsc.log." + host);
    const std::string rxmLog = cluster.path("rxm." + host + ".log");
    auto diagnostics = [&] { return readFile(tscLog) + readFile(rxmLog) + cluster.output(*zorkd); };

    // A subscriber through the controller client library, there as soon as
    // the controller listens, so it sees the service start.
    ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(tscPort); }, 30s))
        << diagnostics();
    setenv("TAV_ENVDIR", cluster.dir().c_str(), 1);
    setenv("TAV_SC_HOST", "127.0.0.1", 1);
    setenv("TAV_SC_PORT", std::to_string(tscPort).c_str(), 1);
    tsc_callbacks_t callbacks{onService, onInstance};
    tsc_conn_t *sub = tsc_subscribe(&callbacks);
    ASSERT_NE(sub, nullptr) << tsc_strerror(tscerrno) << diagnostics();
    const std::string restarted = "started or restarted on host <" + host + ">";
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            std::string log = readFile(tscLog);
            return log.find("Service instance <sample:1> " + restarted) != std::string::npos &&
                   log.find("Service instance <sample:2> " + restarted) != std::string::npos &&
                   childrenOf(rxm.pid).size() == 2;
        },
        30s))
        << diagnostics();
    EXPECT_EQ(count(readFile(tscLog), restarted), 2u) << diagnostics();

    // The whole container of one instance is killed, as a crash would end it.
    std::vector<pid_t> containers = childrenOf(rxm.pid);
    ASSERT_EQ(kill(-containers[0], SIGKILL), 0);
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            std::string log = readFile(tscLog);
            return log.find("startContainer: start container <3>") != std::string::npos &&
                   count(log, restarted) == 3 && childrenOf(rxm.pid).size() == 2;
        },
        30s))
        << diagnostics();
    EXPECT_NE(readFile(rxmLog).find(" ended, status 0x9"), std::string::npos) << diagnostics();

    // The subscriber saw the service start and the killed instance end, get
    // a new container under its own number, and run again.
    std::string seqno, killed;
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            for (const std::string &s : seenSoFar()) {
                size_t at = s.find(" RUN>FINISH ");
                if (at != std::string::npos) {
                    seqno = s.substr(0, at);
                    killed = s.substr(at + 12);
                    return true;
                }
            }
            return false;
        },
        30s))
        << diagnostics();
    std::string fresh;
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            for (const std::string &s : seenSoFar())
                if (s.rfind(seqno + " START>RUN ", 0) == 0 && s.substr(s.rfind(' ') + 1) != killed)
                    fresh = s.substr(s.rfind(' ') + 1);
            return !fresh.empty();
        },
        30s))
        << diagnostics();
    EXPECT_TRUE(sawText("sample ALLOCATING>STARTED")) << testing::PrintToString(seenSoFar());
    std::vector<std::string> steps;
    for (const std::string &s : seenSoFar()) {
        bool ofIt = s.rfind(seqno + " ", 0) == 0 &&
                    (s.substr(s.rfind(' ') + 1) == killed || s.substr(s.rfind(' ') + 1) == fresh);
        if (ofIt && s.find(" RUN>FINISH ") != std::string::npos) steps.clear();
        if (ofIt) steps.push_back(s);
    }
    EXPECT_EQ(
        (std::vector<std::string>{seqno + " RUN>FINISH " + killed, seqno + " FINISH>START " + fresh,
                                  seqno + " START>RUN " + fresh}),
        steps);
    EXPECT_EQ(tsc_subscriptionStatus(sub), 0);
    tsc_unsubscribe(sub);
    for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT"}) unsetenv(v);
}

}  // namespace
