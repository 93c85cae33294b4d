// The controller program restarted against a scripted kernel that still
// holds its allocation, three running containers and a metadata text naming
// the service FROZEN with one held instance: it rebuilds all of it and
// starts nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/container_kernel.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/text.h"

namespace {

const char kDefinition[] = R"(<?xml version="1.0"?>
<ServiceDefinition ServiceName="web">
  <Version>1.0</Version>
  <MinInstances>1</MinInstances>
  <MaxInstances>4</MaxInstances>
  <ControlPolicy><StartType>AUTOMATIC</StartType></ControlPolicy>
  <AllocationSpecification>
    <ConsumerID>/apps</ConsumerID>
    <ResourceSpecification ResourceType="http://tav.example.org/tav/2005/05/schema/ce"/>
  </AllocationSpecification>
  <ContainerDescription>
    <ContainerSpecification><Command>/bin/sleep 60</Command></ContainerSpecification>
  </ContainerDescription>
</ServiceDefinition>
)";

pid_t startController(const std::string &dir, const std::string &out) {
    const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stderr)) _exit(127);
        setenv("TAV_ENVDIR", dir.c_str(), 1);
        execl(program.c_str(), program.c_str(), "-2", nullptr);
        _exit(127);
    }
    return pid;
}

// Waits, up to ten seconds, until the file holds `text`.
bool waitForText(const std::string &file, const std::string &text) {
    for (int i = 0; i < 1000; i++) {
        if (readFile(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

int count(const std::vector<ReceivedMessage> &got, int opcode) {
    int n = 0;
    for (const ReceivedMessage &m : got) n += m.header.opcode == opcode;
    return n;
}

TEST(TscRebuild, ARestartedControllerRestoresFrozenAndHeldAndStartsNothing) {
    ScriptedKernel kernel({"127.0.0.1"});
    ASSERT_TRUE(kernel.ok());
    ContainerKernel containers(kernel);
    containers.setMetadata("alloc1", "0 7 1 4 h1 rg1");

    // What the kernel still holds for the controller.
    char web[] = "web", alloc1[] = "alloc1", h1[] = "h1", consumer[] = "/apps";
    zor_allocreq_t req{};
    req.name = web;
    req.consumer = consumer;
    req.max = 4;
    zor_host_t host{h1, 4};
    zor_allocation_t alloc{};
    alloc.allocId = alloc1;
    alloc.request = &req;
    alloc.count = 1;
    alloc.host = &host;
    zor_hostattr_t attrs{0, nullptr};
    alloc.hostattr = &attrs;
    zor_allocation_info_reply_t allocs{1, &alloc};
    std::vector<std::string> ids = {"k1", "k2", "k3"}, names = {"1", "2", "3"};
    std::vector<zor_container_t> list(3);
    for (size_t i = 0; i < 3; i++) {
        list[i].id = ids[i].data();
        list[i].name = names[i].data();
        list[i].allocId = alloc1;
        list[i].host = h1;
        list[i].state = 2;
        list[i].spec = zor_create_containerSpec();
    }
    zor_container_info_reply_t held{3, list.data()};
    const std::string reply = registrationReplyBody("TAV_SERVICE_CONTROLLER", &allocs, &held);
    ASSERT_FALSE(reply.empty());
    for (int op : {ZOR_CLIENT_REGISTER, ZOR_CLIENT_REGISTER_EXT})
        kernel.on(op, KernelAnswer{KernelAnswer::Send, kernelMessage(op + 1, reply)});

    ScratchDir dir;
    dir.write("tav.conf", cat("TAV_ESRVDIR=", dir.path(),
                              "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernel.port(), "\n"));
    dir.write("tsc/conf/tavsc_conf.xml",
              cat("<ServiceControllerConfiguration><TSC_PORT>", E2eCluster::freePort(),
                  "</TSC_PORT><TSC_LOGDIR>", dir.path(), "</TSC_LOGDIR><TSC_CHECK_INTERVAL>1",
                  "</TSC_CHECK_INTERVAL></ServiceControllerConfiguration>"));
    dir.write("tsc/conf/services/web.xml", kDefinition);

    for (int round = 1; round <= 2; round++) {
        const std::string out = dir.file(cat("out", round));
        pid_t pid = startController(dir.path(), out);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(kernel.waitFor([&](const std::vector<ReceivedMessage> &got) {
            return count(got, ZOR_GET_METADATA_REQ) >= round;
        })) << readFile(out);
        ASSERT_TRUE(waitForText(out, "state transition (DEFINED -> FROZEN)")) << readFile(out);
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        const std::string log = readFile(out);
        EXPECT_NE(log.find("service <web> state transition (DEFINED -> FROZEN)"), std::string::npos)
            << log;
        for (const std::string &id : ids)
            EXPECT_NE(log.find("container <" + id + "> state transition (NULL -> RUN)"),
                      std::string::npos)
                << log;
        EXPECT_EQ(log.find("does not expect"), std::string::npos) << log;
    }
    auto got = kernel.received();
    EXPECT_EQ(0, count(got, ZOR_START_CONTAINER));
    EXPECT_EQ(0, count(got, ZOR_CHUNK_REQ));
    EXPECT_EQ(0, count(got, ZOR_ALLOC_REQ));
    EXPECT_EQ(0, count(got, ZOR_SIGNAL_CONTAINER));
    EXPECT_TRUE(containers.starts().empty());
    for (zor_container_t &c : list) zor_free_containerSpec(c.spec);
}

}  // namespace
