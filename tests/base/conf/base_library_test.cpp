// The cluster queries and the library clean-up against the stand-in ldm; each client runs in a
// forked child, since the answers are kept once per process.
#include "base/conf/base_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/conf/task_list.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/scanners.h"
#include "base/ldm/ldm_query.h"
#include "base/names/hostcache.h"
#include "base/names/hostent_cache.h"
#include "base/net/channel.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/ldm_client.h"
#include "tests/support/sanitizer.h"

#ifdef ZOR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The test cluster with the host types of this host (hostA) and the master (hostB), and the
// administrator line.
std::string typedHosts(const std::string &localType, const std::string &masterType,
                       const std::string &admin = "ops") {
    return "cluster c1\n"
           "admin " +
           admin +
           "\n"
           "master hostB\n"
           "host hostA 127.0.0.1 type=" +
           localType + "\nhost hostB " + E2eCluster::loopbackAddr(2) + " type=" + masterType +
           "\nhost hostC " + E2eCluster::loopbackAddr(3) + "\n";
}

TEST(ClusterQueries, MasterCrossPlatformComparesTheTypesPrefixes) {
    struct Case {
        const char *local, *master;
        int expected;
    };
    const Case cases[] = {
        {"X86_64", "NTX86", 1},  {"NTX86", "LINUX", 1}, {"ntalpha", "NT4", 0},
        {"X86_64", "X86_64", 0}, {"N", "NTX86", 1},     {"nT", "Nt", 0},
    };
    LdmClientWorld w(typedHosts("X86_64", "X86_64"));
    ASSERT_TRUE(w.up());
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.local) + " / " + k.master);
        ASSERT_TRUE(w.cluster().setLdmHosts(typedHosts(k.local, k.master)));
        EXPECT_EQ(w.client([&] {
            EXPECT_EQ(isMasterCrossPlatform(), k.expected) << qmerrno;
            // Kept: a changed cluster does not change the answer of this process.
            ASSERT_TRUE(w.cluster().setLdmHosts(typedHosts(k.master, k.master)));
            EXPECT_EQ(isMasterCrossPlatform(), k.expected);
        }),
                  0);
    }
}

// A failed query answers 0, says which query failed, and is asked again at the next call.
TEST(ClusterQueries, FailedQueryIsNotKept) {
    struct Case {
        const char *fault;
        const char *failedCall;
    };
    const Case cases[] = {
        {"reply=5:1", "isMasterCrossPlatform(): qm_getmastername() failed."},
        {"reply=6:1", "isMasterCrossPlatform(): qm_gethosttype() failed."},
    };
    LdmClientWorld w(typedHosts("X86_64", "NTX86"));
    ASSERT_TRUE(w.up());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        EXPECT_EQ(w.client([&] {
            ASSERT_TRUE(w.cluster().setLdmFaults(k.fault));
            {
                LogCapture log;
                EXPECT_EQ(isMasterCrossPlatform(), 0);
                EXPECT_TRUE(log.has(k.failedCall)) << log.text();
            }
            ASSERT_TRUE(w.cluster().setLdmFaults(""));
            EXPECT_EQ(isMasterCrossPlatform(), 1) << qmerrno;
        }),
                  0);
    }
}

TEST(ClusterQueries, AdministratorsWithAndWithoutUserDomains) {
    struct Case {
        const char *user;
        int withDomains, without;
    };
    const Case cases[] = {
        {"admin", 1, 0},        {"DOM\\admin", 1, 1}, {"dom\\admin", 1, 0},
        {"OTHER\\admin", 0, 0}, {"admi", 0, 0},       {"", 0, 0},
    };
    LdmClientWorld w(typedHosts("X86_64", "X86_64", "DOM\\admin"));
    ASSERT_TRUE(w.up());
    for (bool domains : {true, false}) {
        SCOPED_TRACE(domains ? "QMT_USER_DOMAIN=DOM" : "no user domains");
        EXPECT_EQ(
            w.client(
                [&] {
                    EXPECT_EQ(isClusterAdmin_("DOM\\admin"), 0);  // nothing loaded yet
                    ASSERT_EQ(loadClusterAdmins_(), 0) << qmerrno;
                    for (const Case &k : cases)
                        EXPECT_EQ(isClusterAdmin_(k.user), domains ? k.withDomains : k.without)
                            << k.user;
                    EXPECT_EQ(isClusterAdmin_(nullptr), 0);
                },
                domains ? "QMT_USER_DOMAIN=DOM\n" : ""),
            0);
    }
}

// A silent ldm keeps the old list; an answer replaces it.
TEST(ClusterQueries, AdministratorsReloaded) {
    LdmClientWorld w(typedHosts("X86_64", "X86_64", "ops"));
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([&] {
        ASSERT_EQ(loadClusterAdmins_(), 0) << qmerrno;
        ASSERT_TRUE(w.cluster().setLdmFaults("reply=9:1,12:1"));
        EXPECT_EQ(loadClusterAdmins_(), -1);
        EXPECT_EQ(isClusterAdmin_("ops"), 1);
        ASSERT_TRUE(w.cluster().setLdmFaults(""));
        ASSERT_TRUE(w.cluster().setLdmHosts(typedHosts("X86_64", "X86_64", "root2")));
        ASSERT_EQ(loadClusterAdmins_(), 0) << qmerrno;
        EXPECT_EQ(isClusterAdmin_("ops"), 0);
        EXPECT_EQ(isClusterAdmin_("root2"), 1);
    }),
              0);
}

// Every cache and table the library fills in ordinary use is released: nothing is left
// unreachable, the channel table is gone, a second clean-up is harmless, and the caches fill
// again afterwards while an ldm request fails without harm.
TEST(LibraryCleanUp, ReleasesEverythingAfterFullUse) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    std::ofstream(w.cluster().path("qmt.task")) << "Begin LocalTasks\n+ make\nEnd LocalTasks\n"
                                                << "Begin RemoteTasks\ncc\nEnd RemoteTasks\n";
    const auto useThenCleanUp = [&] {
        int n = 0;
        ASSERT_NE(qm_gethostinfo(nullptr, &n, nullptr, 0, 0), nullptr) << qmerrno;
        ASSERT_NE(qm_info(), nullptr) << qmerrno;
        EXPECT_EQ(qmClusterKnown_("c1"), 1);
        n = 0;
        char **indexNames = nullptr;
        ASSERT_NE(qm_loadinfo(nullptr, &n, 0, nullptr, nullptr, 0, &indexNames), nullptr)
            << qmerrno;
        n = 1;
        ASSERT_NE(qm_placeByReq_(nullptr, &n, 0, nullptr), nullptr) << qmerrno;
        ASSERT_EQ(loadClusterAdmins_(), 0);
        EXPECT_EQ(isMasterCrossPlatform(), 0);
        char name[256];
        EXPECT_NE(ns_getHostNameByName_("hostC", name, sizeof name), nullptr);
        EXPECT_GT(Getportbyhost_("hostC", 0), -2);
        char **tasks = nullptr;
        EXPECT_EQ(listRemoteTasks(&tasks, 1), 1);
        EXPECT_GT(chanTableSize_(), 0);

        EXPECT_EQ(freeBaseLibrary_(), 0);
        EXPECT_EQ(chanTableSize_(), 0);
#ifdef ZOR_ASAN
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
        EXPECT_EQ(freeBaseLibrary_(), 0);
        // Kept for the process.
        EXPECT_EQ(isClusterAdmin_("ops"), 1);
        EXPECT_EQ(isMasterCrossPlatform(), 0);
        // The caches fill again (the hosts file's names are not read again, so the resolver
        // answers); without the channel table the ldm is out of reach.
        EXPECT_NE(ns_getHostNameByName_("localhost", name, sizeof name), nullptr);
        EXPECT_EQ(listRemoteTasks(&tasks, 1), 1);
        n = 0;
        EXPECT_EQ(qm_gethostinfo(nullptr, &n, nullptr, 0, 0), nullptr);
        EXPECT_EQ(freeBaseLibrary_(), 0);
#ifdef ZOR_ASAN
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    };
    EXPECT_EQ(w.client(useThenCleanUp), 0);
}

}  // namespace
