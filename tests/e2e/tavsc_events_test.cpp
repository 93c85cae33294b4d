// The service controller that the kernel daemon starts loads the event
// plug-ins tav.conf names: with the stand-in plug-in configured, the service
// events of its one instance killed and started again land in the plug-in's
// file, in the order they happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/e2e_cluster.h"
#include "tests/support/sample_config.h"
#include "tests/support/scratch_dir.h"

namespace {

// The controller's events of the file, as "<id> <name>", in order.
std::vector<std::string> serviceEvents(const std::string &file) {
    // Keeps only lines that start with "tav_sc " and returns their first two words joined by a
    // space, so a line "tav_sc 10 EVENT_SYS_SVC_INST_UP more" gives "10 EVENT_SYS_SVC_INST_UP"; a
    // line with fewer words leaves empty parts.
    std::vector<std::string> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tav_sc ", 0) != 0) continue;
        // Seven is the length of the "tav_sc " prefix matched just above.
        std::istringstream words(line.substr(7));
        std::string id, name;
        words >> id >> name;
        out.push_back(id + " " + name);
    }
    return out;
}

// Whether `want` occurs in `seen` in order, from `from` on.
bool inOrder(const std::vector<std::string> &seen, const std::vector<std::string> &want,
             size_t from = 0) {
    // Greedy subsequence match: other events may lie between the wanted ones, so seen {A, X, B}
    // with want {A, B} gives k = 2 and true; an empty want is always true.
    size_t k = 0;
    for (size_t i = from; i < seen.size() && k < want.size(); i++)
        if (seen[i] == want[k]) k++;
    return k == want.size();
}

TEST(TavscEvents, KillAndRestartOfAnInstanceReachTheEventPlugin) {
    E2eCluster cluster;
    const std::string host = thisHost();
    ASSERT_NE(cluster.startLdm("host " + host + " " + E2eCluster::loopbackAddr(1) +
                               " cpus=2 type=LINUX64\n"),
              nullptr);
    cluster.startRxm(host, 1);
    const std::string bin = cluster.binary("tavsc");
    // The server directory is the tavsc binary's own directory, cut at its last slash.
    cluster.setConf("TAV_SERVERDIR", bin.substr(0, bin.rfind('/')));
    cluster.setConf("TAV_ESRVDIR", cluster.dir());
    cluster.setConf("TAV_LOGDIR", cluster.dir());
    const std::string events = cluster.path("events");
    // The event plug-in is linked into the cluster directory, which TAV_LIBDIR then names; the
    // bracketed path in TAV_EVENT_PLUGIN tells it which file to write.
    std::filesystem::create_symlink(std::string(EVENT_PLUGIN_DIR) + "/event_file.so",
                                    cluster.path("event_file.so"));
    cluster.setConf("TAV_LIBDIR", cluster.dir());
    cluster.setConf("TAV_EVENT_PLUGIN", "\"event_file[" + events + "]\"");
    cluster.setConf("TAV_EVENT_MASK", "LOG_INFO");
    const int tscPort = E2eCluster::freePort();
    // The fill puts a free port where the sample files carry 17872.
    const std::map<std::string, std::string> fill{{"17872", std::to_string(tscPort)}};
    std::filesystem::create_directories(cluster.path("tsc/conf/services"));
    for (const char *f : {"ConsumerTrees.xml", "ResourceGroups.xml", "tsc/conf/tavsc_conf.xml",
                          "tsc/conf/services/sleeper.xml"})
        std::ofstream(cluster.path(f)) << sampleFile(cluster, f, fill);
    cluster.writePrivate("users.xml", sampleFile(cluster, "users.xml"));
    const std::string passwd = cluster.writePrivate("passwd", sampleFile(cluster, "passwd"));
    const std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
    cluster.useSecPlugin("sec_tav_default", cluster.dir() + ",passwd=" + passwd + " key=" + key);
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
    ASSERT_NE(zorkd, nullptr);
    auto diagnostics = [&] {
        return readFile(events) + readFile(cluster.path("tsc.log." + host)) +
               readFile(cluster.path("rxm." + host + ".log")) + cluster.output(*zorkd);
    };

    // The first start must report the instance up before the service.
    const std::vector<std::string> up = {"10 EVENT_SYS_SVC_INST_UP", "8 EVENT_SYS_SVC_UP"};
    ASSERT_TRUE(E2eCluster::waitFor([&] { return inOrder(serviceEvents(events), up); }, 60s))
        << diagnostics();
    pid_t pid = 0;
    // atoi gives 0 while the pid file is missing or empty, so the wait goes on until a positive
    // pid is written.
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return (pid = atoi(readFile(cluster.path("sleeper.1.pid")).c_str())) > 0; }, 30s))
        << diagnostics();
    // Counting the events seen so far lets the later check start after them, so the events of the
    // first start cannot satisfy the restart sequence.
    const size_t before = serviceEvents(events).size();
    ASSERT_EQ(0, kill(pid, SIGKILL));

    // Down, then up again with the restarted instance.
    const std::vector<std::string> again = {"9 EVENT_SYS_SVC_INST_DOWN", "7 EVENT_SYS_SVC_DOWN",
                                            "10 EVENT_SYS_SVC_INST_UP", "8 EVENT_SYS_SVC_UP"};
    // The restarted instance must bring the same four events again, in order, after the kill.
    EXPECT_TRUE(E2eCluster::waitFor(
        [&] { return inOrder(serviceEvents(events), again, before); }, 60s))
        << diagnostics();
}

}  // namespace
