// A change of Admin's password stops the service controller, which the
// kernel daemon then starts again with a credential from the new password:
// the stand-in controller of tests/support/serverdir records the credential
// each start hands it.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/e2e_requests.h"
#include "tests/support/text.h"
#include "tests/support/xdr_support.h"

namespace {

// The credential the start of the controller `pid` was given.
std::string credentialOf(const std::string &log, const std::string &pid) {
    const std::string key = "SYN_HBLJGIX_OOYAXCRWRP=";
    for (const std::string &line : readLines(log + "." + pid))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

// The password logon a credential descends from: its fourth field.
long originOf(const std::string &credential) {
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; i++) at = credential.find(':', at + 1);
    return at == std::string::npos ? -1 : atol(credential.c_str() + at + 1);
}

TEST(ZorkdAdminPassword, TheControllerRestartsWithACredentialFromTheNewPassword) {
    E2eCluster cluster;
    cluster.setConf("TAV_SERVERDIR", std::string(ZOR_SOURCE_DIR) + "/tests/support/serverdir");
    cluster.writePrivate("users.xml", cat("<?xml version=\"1.0\"?>\n<UserDatabase><UserList>"
                                          "<UserEntry><User>Admin</User><Password>",
                                          storedUserPassword("secret"),
                                          "</Password></UserEntry></UserList></UserDatabase>\n"));
    std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
    cluster.useSecPlugin("sec_tav_default", cat(cluster.dir(), ",key=", key, " users=no"));
    const std::string started = cluster.path("tavsc.started");
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAVSC_STANDIN_LOG=" + started});
    ASSERT_NE(zorkd, nullptr);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return readLines(started).size() == 1; }))
        << cluster.output(*zorkd);
    std::string first = credentialOf(started, readLines(started)[0]);
    ASSERT_EQ(first.rfind("tav1:Admin:", 0), 0u) << first;

    KernelClient admin(cluster.kdPort());
    ASSERT_EQ(logonAs(admin, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    long changed = time(nullptr);
    KernelClient::Reply reply;
    ASSERT_TRUE(admin.request(ZOR_USER_MODIFY_REQ, userBody("Admin", "fresh")) &&
                admin.read(&reply));
    ASSERT_EQ(reply.header.status, 0);
    EXPECT_TRUE(cluster.waitOutput(*zorkd,
                                   "The cluster administrator password has been changed. "
                                   "Restarting tavsc to refresh its administrative "
                                   "credential"));

    // Started again once 30 seconds have passed since the last start.
    ASSERT_TRUE(E2eCluster::waitFor([&] { return readLines(started).size() == 2; }, 90s))
        << cluster.output(*zorkd);
    std::string second = credentialOf(started, readLines(started)[1]);
    ASSERT_EQ(second.rfind("tav1:Admin:", 0), 0u) << second;
    EXPECT_GE(originOf(second), changed) << second;

    // Only the new password logs on; the controller's credential does too.
    KernelClient oldPassword(cluster.kdPort()), newPassword(cluster.kdPort()),
        controller(cluster.kdPort());
    EXPECT_NE(logonAs(oldPassword, "Admin", "secret").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(logonAs(newPassword, "Admin", "fresh").client, SEC_AUTH_COMPLETE);
    EXPECT_EQ(logonAs(controller, "Admin", "", ZOR_LOGON, second).client, SEC_AUTH_COMPLETE);
}

}  // namespace
