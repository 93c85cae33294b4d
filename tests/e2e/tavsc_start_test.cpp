// The kernel daemon starts the real service controller, which reads its
// settings, opens its log and connects to the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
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
}

}  // namespace
