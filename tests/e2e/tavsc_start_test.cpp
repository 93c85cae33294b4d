// The kernel daemon starts the real service controller, which reads its
// settings, opens its log and connects to the kernel; with the sample
// configuration of scripts/sample it logs on, loads its services and
// registers, and a controller killed is replaced by a new one that registers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"

namespace {

std::string logOf(const std::string &dir) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return readFile(dir + "/tsc.log." + host);
}

TEST(TavscStart, IsStartedByTheKernelAndConnects) {
    E2eCluster cluster;
    const std::string bin = cluster.binary("tavsc");
    cluster.setConf("TAV_SERVERDIR", bin.substr(0, bin.rfind('/')));
    cluster.setConf("TAV_ESRVDIR", cluster.dir());
    cluster.setConf("TAV_TSC_CONN_TIMEOUT", "1");
    int port = E2eCluster::freePort();
    ASSERT_EQ(system(("mkdir -p " + cluster.path("tsc/conf")).c_str()), 0);
    std::ofstream(cluster.path("tsc/conf/tavsc_conf.xml"))
        << "<?xml version=\"1.0\"?>\n<ServiceControllerConfiguration>\n"
        << "  <TSC_PORT>" << port << "</TSC_PORT>\n"
        << "  <TSC_LOGDIR>" << cluster.dir() << "</TSC_LOGDIR>\n"
        << "  <TSC_LOGMASK>LOG_DEBUG</TSC_LOGMASK>\n"
        << "</ServiceControllerConfiguration>\n";
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
    ASSERT_NE(zorkd, nullptr);

    // Started by the kernel with its environment, it found tav.conf, wrote
    // its own log file and reached the kernel on the port tav.conf names.
    const std::string connected = "openzor: Service Controller is connected to ZOR";
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return logOf(cluster.dir()).find(connected) != std::string::npos; }, 30s))
        << logOf(cluster.dir()) << cluster.output(*zorkd);
    EXPECT_NE(logOf(cluster.dir()).find("tsc_init(): Service Controller starting..."),
              std::string::npos);

    // A peer of its port that says nothing is closed at TAV_TSC_CONN_TIMEOUT.
    KernelClient idle(port);
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closedByPeer(15s));
    EXPECT_NE(logOf(cluster.dir()).find("sent no complete message within 1000 ms"),
              std::string::npos)
        << logOf(cluster.dir());
}

// The controller pids the daemon reports starting, in order.
std::vector<pid_t> startedControllers(const std::string &output) {
    std::vector<pid_t> pids;
    static const std::regex started(R"(startService: service tavsc is started \(pid = (\d+)\))");
    for (std::sregex_iterator it(output.begin(), output.end(), started), end; it != end; ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

size_t registrations(const std::string &output) {
    static const std::regex registered(
        R"(client TAV_SERVICE_CONTROLLER chan \d+ from \S+ registered ok)");
    return static_cast<size_t>(std::distance(
        std::sregex_iterator(output.begin(), output.end(), registered), std::sregex_iterator()));
}

TEST(TavscStart, SampleControllerLogsOnRegistersAndIsReplacedAfterAKill) {
    E2eCluster cluster;
    const std::string sample = std::string(ZOR_SOURCE_DIR) + "/scripts/sample/";
    const std::string bin = cluster.binary("tavsc");
    cluster.setConf("TAV_SERVERDIR", bin.substr(0, bin.rfind('/')));
    cluster.setConf("TAV_ESRVDIR", cluster.dir());
    cluster.setConf("TAV_LOGDIR", cluster.dir());
    // The sample's users: Admin in users.xml and in the plug-in's password file.
    cluster.writePrivate("users.xml", readFile(sample + "users.xml"));
    const std::string passwd = cluster.writePrivate("passwd", readFile(sample + "passwd"));
    const std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
    cluster.useSecPlugin("sec_tav_default", cluster.dir() + ",passwd=" + passwd + " key=" + key);
    ASSERT_EQ(system(("mkdir -p " + cluster.path("tsc/conf/services")).c_str()), 0);
    // The sample's settings on a free port; its log directory is ${TAV_LOGDIR}.
    std::string settings = readFile(sample + "tsc/conf/tavsc_conf.xml");
    settings.replace(settings.find("17872"), 5, std::to_string(E2eCluster::freePort()));
    std::ofstream(cluster.path("tsc/conf/tavsc_conf.xml")) << settings;
    const std::string definition = readFile(sample + "tsc/conf/services/sample.xml");
    std::ofstream(cluster.path("tsc/conf/services/sample.xml")) << definition;
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
    ASSERT_NE(zorkd, nullptr);

    ASSERT_TRUE(
        E2eCluster::waitFor([&] { return registrations(cluster.output(*zorkd)) == 1; }, 30s))
        << logOf(cluster.dir()) << cluster.output(*zorkd);
    std::string log = logOf(cluster.dir());
    EXPECT_EQ(log.find("cannot log on"), std::string::npos) << log;
    EXPECT_NE(log.find("parse service definition file " +
                       cluster.path("tsc/conf/services/sample.xml") + " successfully"),
              std::string::npos)
        << log;
    // The sample is in the writer's own form: loading it left it as it was.
    EXPECT_EQ(readFile(cluster.path("tsc/conf/services/sample.xml")), definition);

    // Killed, it is replaced (30 seconds after the last start) by one that
    // registers again.
    std::vector<pid_t> pids = startedControllers(cluster.output(*zorkd));
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGKILL);
    ASSERT_TRUE(
        E2eCluster::waitFor([&] { return registrations(cluster.output(*zorkd)) == 2; }, 90s))
        << cluster.output(*zorkd);
    pids = startedControllers(cluster.output(*zorkd));
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[1], pids[0]);
}

}  // namespace
