/*
 * Sets up a small cluster for ldm client tests: an ldm process started from a hosts file in which
 * hostA is this host and hostB the master. client() writes qmt.conf and appends to tav.conf in the
 * parent. It then runs the body in a forked child whose environment points the client library at
 * that directory as hostA. This is why writeClientConf runs before the fork and setClientEnv only
 * inside the child.
 */
#include "tests/support/ldm_client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/subprocess.h"

std::string LdmClientWorld::hostsFile(const std::string &extra) {
    return "cluster c1\n"
           "admin ops\n"
           "master hostB\n"
           "host hostA 127.0.0.1 cpus=4 mem=8000 load=0.5,0.6,0.7,0.1\n"
           "host hostB " +
           E2eCluster::loopbackAddr(2) +
           " cpus=8 mem=16000 load=1,2,3,0.25\n"
           "host hostC " +
           E2eCluster::loopbackAddr(3) + " cpus=2 server=dynamic\n" + extra;
}

LdmClientWorld::LdmClientWorld(const std::string &hosts, const std::vector<std::string> &ldmArgs) {
    // TAV_MASTER_LIST is removed from the configuration before the ldm starts. The ldm pointer
    // stays null when the start fails, which up() reports.
    c_.unsetConf("TAV_MASTER_LIST");
    ldm_ = c_.startLdm(hosts, ldmArgs);
}

void LdmClientWorld::writeClientConf(const std::string &conf) {
    std::ofstream qmt(c_.path("qmt.conf"));
    // qmt.conf names the cluster directory as both the configuration and the server directory.
    // writeConf then writes tav.conf before the extra lines are appended to it.
    qmt << "QMT_CONFDIR=" << c_.dir() << "\nQMT_SERVERDIR=" << c_.dir() << "\n";
    c_.writeConf();
    std::ofstream tav(c_.path("tav.conf"), std::ios::app);
    std::istringstream lines(conf);
    for (std::string line; std::getline(lines, line);)
        (line.rfind("QMT_", 0) == 0 ? static_cast<std::ostream &>(qmt) : tav) << line << "\n";
}

void LdmClientWorld::setClientEnv() {
    setenv("QMT_ENVDIR", c_.dir().c_str(), 1);
    setenv("TAV_ENVDIR", c_.dir().c_str(), 1);
    setenv("VIRTUAL_HOSTNAME", "hostA", 1);
    // Replies are awaited for one second.
    setenv("QMT_API_RECVTIMEOUT", "1", 1);
}

int LdmClientWorld::client(const std::function<void()> &body, const std::string &conf) {
    writeClientConf(conf);
    // The environment is changed only in the child, so the parent's variables stay as they were.
    // The return value is what runChecksInChild reports for the child's expectations.
    return runChecksInChild([&] {
        setClientEnv();
        body();
    });
}
