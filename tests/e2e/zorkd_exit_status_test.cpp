// The daemon's exit status as a supervisor sees it: 0 for a termination
// signal, a status of its own for each fatal cause (a full disk, a failing
// disk, a lost lock), so a restart-on-failure policy starts it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/e2e_cluster.h"

namespace {

struct Case {
    const char *what;
    std::vector<std::string> env;              // the daemon's extra environment
    std::function<void(E2eCluster &)> ending;  // what ends a daemon that started
    int status;
    const char *logged;
};

std::string preload(const char *library) {
    return std::string("LD_PRELOAD=") + ZOR_BINARY_DIR + "/lib/" + library;
}

// The sanitizer runtime need not come first when a library is preloaded.
const char kAsan[] = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1";

TEST(ExitStatus, ZeroForASignalAndOneStatusPerFatalCause) {
    const Case cases[] = {
        {"termination signal", {}, [](E2eCluster &) {}, 0, "ZORKD terminated by signal."},
        {"lock taken over",
         {},
         [](E2eCluster &c) {
             std::ofstream(c.path("work/zorkd/#status.lock"), std::ios::trunc)
                 << "otherhost.invalid:77";
         },
         3,
         "its lock file was lost"},
        {"disk full at the first snapshot",
         {preload("fail_write.so"), "ZOR_FAIL_WRITE_TO=/allocation/status.tmp", kAsan},
         nullptr,
         6,
         "no space left to write its status files"},
        {"disk failing at the first snapshot",
         {preload("fail_write.so"), "ZOR_FAIL_FSYNC_TO=/allocation/status.tmp", kAsan},
         nullptr,
         2,
         "ZORKD has exited due to a fatal error."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        E2eCluster cluster;
        cluster.setConf("TAV_SYSTEM_TIMER", "250");
        cluster.ensureLdm();
        E2eCluster::Process &zorkd =
            cluster.start("zorkd", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()}, c.env);
        if (c.ending) {
            // Up: its main loop answers, its lock is taken and its handlers are set.
            ASSERT_TRUE(E2eCluster::waitFor(
                [&] {
                    KernelClient probe(cluster.kdPort());
                    KernelClient::Reply reply;
                    return probe.request(106) && probe.read(&reply, 1s);
                },
                60s))
                << cluster.output(zorkd);
            c.ending(cluster);
            if (c.status == 0) kill(zorkd.pid, SIGTERM);
        }
        ASSERT_TRUE(cluster.waitExit(zorkd, 30s)) << cluster.output(zorkd);
        EXPECT_TRUE(WIFEXITED(zorkd.status)) << zorkd.status;
        EXPECT_EQ(WEXITSTATUS(zorkd.status), c.status) << cluster.output(zorkd);
        EXPECT_NE(cluster.output(zorkd).find(c.logged), std::string::npos) << cluster.output(zorkd);
    }
}

}  // namespace
