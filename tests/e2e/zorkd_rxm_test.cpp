// The kernel daemon and the stand-in rxm as processes. Until the host table
// is loaded from an ldm the kernel knows no host, so an rxm's start-up is
// refused and its channel closed; the daemon and the rxm both carry on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"

namespace {

TEST(ZorkdRxm, StartUpOfAnUnknownHostIsRefused) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    E2eCluster::Process &rxm = cluster.startRxm("nosuchhost", 7);
    const std::string log = cluster.path("rxm.nosuchhost.log");
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        return readFile(log).find("start-up refused by the kernel") != std::string::npos;
    })) << readFile(log);
    // It tries again, and the kernel still serves others.
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        std::string text = readFile(log);
        return text.find("start-up refused") != text.rfind("start-up refused");
    }));
    KernelClient client(cluster.kdPort());
    EXPECT_TRUE(client.connected());
    cluster.stop(rxm);
    EXPECT_TRUE(WIFEXITED(rxm.status));
    EXPECT_EQ(WEXITSTATUS(rxm.status), 0);
}

}  // namespace
