// The stand-in ldm itself: its hosts file read again on change and on SIGHUP, strict headers,
// hosts on their own ports, and a bad hosts file.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_admin.h"
#include "base/ldm/ldm_query.h"
#include "tests/support/ldm_client.h"
#include "tests/support/text.h"

namespace {

int hostCount() {
    int n = -1;
    return qm_gethostinfo(nullptr, &n, nullptr, 0, 0) ? n : -1;
}

TEST(LdmStandin, HostsFileReadAgainOnChangeAndOnHangup) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client([] { EXPECT_EQ(hostCount(), 3); }), 0);
    ASSERT_TRUE(c.setLdmHosts(LdmClientWorld::hostsFile("host hostD 127.0.1.4\n")));
    EXPECT_EQ(w.client([] { EXPECT_EQ(hostCount(), 4); }), 0);
    std::string log = c.ldmLog();
    int before = 0;
    for (size_t at = 0; (at = log.find("hosts loaded", at)) != std::string::npos; ++at) ++before;
    kill(w.ldm()->pid, SIGHUP);
    EXPECT_TRUE(E2eCluster::waitFor([&] {
        std::string now = c.ldmLog();
        int n = 0;
        for (size_t at = 0; (at = now.find("hosts loaded", at)) != std::string::npos; ++at) ++n;
        return n > before;
    }));
    // A file that does not read keeps the hosts there are.
    EXPECT_FALSE(c.setLdmHosts(LdmClientWorld::hostsFile("nonsense here\n")));
    EXPECT_NE(c.ldmLog().find("cannot read \"nonsense here\""), std::string::npos);
    EXPECT_EQ(w.client([] { EXPECT_EQ(hostCount(), 4); }), 0);
}

// "-:server" leaves out the hosts that are not servers.
TEST(LdmStandin, ServerHostsOnly) {
    LdmClientWorld w(LdmClientWorld::hostsFile("host hostD 127.0.1.4 server=no\n"));
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        EXPECT_EQ(hostCount(), 4);
        int n = 0;
        EXPECT_NE(qm_gethostinfo("-:server", &n, nullptr, 0, 32), nullptr);
        EXPECT_EQ(n, 3);
        char **names = nullptr;
        n = 0;
        EXPECT_NE(qm_loadinfo("-:server", &n, 32, nullptr, nullptr, 0, &names), nullptr);
        EXPECT_EQ(n, 3);
    }),
              0);
}

TEST(LdmStandin, StrictHeaders) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"-S"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        setenv("QMT_STRICT_CHECKING", "y", 1);
        char *name = qm_getclustername();
        ASSERT_NE(name, nullptr) << qmerrno;
        EXPECT_STREQ(name, "c1");
        EXPECT_EQ(hostCount(), 3);
    }),
              0);
}

// A host on its own port, named host:port as in a virtual cluster.
TEST(LdmStandin, HostOnItsOwnPort) {
    int port = E2eCluster::freePort();
    LdmClientWorld w(LdmClientWorld::hostsFile(cat("host hostP 127.0.0.1:", port, "\n")));
    ASSERT_TRUE(w.up()) << w.cluster().ldmLog();
    EXPECT_EQ(w.client([&] {
        std::string name = cat("hostP:", port);
        EXPECT_EQ(qm_ldmHostInt_(name.c_str(), 7), 0) << qmerrno;
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostP", LDM_HOST_INT), 1);
}

}  // namespace
