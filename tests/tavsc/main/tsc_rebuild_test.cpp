// The controller program restarted against a scripted kernel that still
// holds its allocation, three running containers and a metadata text naming
// the service FROZEN with one held instance: it rebuilds all of it, each
// container under its own sequence number, and starts nothing. Rebuilt with
// one running instance, it restarts that instance when it ends, and its
// subscribers see each step: those that read get every notification, one
// that stops reading is dropped past a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/container_kernel.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/text.h"
#include "tests/tavsc/main/controller_process.h"
#include "tavsc/engine/tsc_machine.h"
#include "tavsc/proto/client/tsc_client.h"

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

int count(const std::vector<ReceivedMessage> &got, int opcode) {
    int n = 0;
    for (const ReceivedMessage &m : got) n += m.header.opcode == opcode;
    return n;
}

// Instance changes a subscriber saw, as "old>new container".
std::mutex seenMutex;
std::condition_variable seenChanged;
std::vector<std::string> seen;

void onInstance(tsc_service_instance_statechange *chg) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(cat(chg->seqno, ":", tsc_instanceStateName(static_cast<unsigned>(chg->oldState)),
                       ">", tsc_instanceStateName(static_cast<unsigned>(chg->newState)), " ",
                       chg->containerId ? chg->containerId : "-"));
    seenChanged.notify_all();
}

bool waitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(seenMutex);
    return seenChanged.wait_for(lock, std::chrono::seconds(10), [n] { return seen.size() >= n; });
}

std::string containerEvent(const char *id, int state, int reason) {
    zor_containerstatechg_t chg{const_cast<char *>(id), state, nullptr, nullptr, 0, reason};
    return kernelMessage(ZOR_CONTAINER_STATE_CHG, kernelBody(xdr_containerstatechg, &chg));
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
    const int port = E2eCluster::freePort();
    dir.write("tav.conf", cat("TAV_ESRVDIR=", dir.path(),
                              "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernel.port(), "\n"));
    dir.write("tsc/conf/tavsc_conf.xml",
              cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                  dir.path(), "</TSC_LOGDIR><TSC_CHECK_INTERVAL>1",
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
        if (round == 2) {
            // Each container came back with its own sequence number.
            setenv("TAV_ENVDIR", dir.path().c_str(), 1);
            setenv("TAV_SC_HOST", "127.0.0.1", 1);
            setenv("TAV_SC_PORT", std::to_string(port).c_str(), 1);
            tsc_callbacks_t callbacks{nullptr, onInstance};
            tsc_conn_t *sub = tsc_subscribe(&callbacks);
            ASSERT_NE(nullptr, sub) << tsc_strerror(tscerrno);
            kernel.push(containerEvent("k1", 3, 0) + containerEvent("k2", 3, 0) +
                        containerEvent("k3", 3, 0));
            EXPECT_TRUE(waitSeen(3)) << readFile(out);
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                EXPECT_EQ((std::vector<std::string>{"1:RUN>SUSPEND k1", "2:RUN>SUSPEND k2",
                                                    "3:RUN>SUSPEND k3"}),
                          seen);
                seen.clear();
            }
            tsc_unsubscribe(sub);
            for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT"}) unsetenv(v);
        }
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

// A controller whose kernel still holds allocation "alloc1" of service "web"
// (MaxInstances 1) with its instance 1 running in container "k1", started and
// waited on until it has rebuilt the instance.
struct OneRunning {
    OneRunning() : containers(kernel), port(E2eCluster::freePort()) {
        char web[] = "web", alloc1[] = "alloc1", h1[] = "h1", consumer[] = "/apps", k1[] = "k1",
             one[] = "1";
        zor_allocreq_t req{};
        req.name = web;
        req.consumer = consumer;
        req.max = 1;
        zor_host_t host{h1, 1};
        zor_hostattr_t attrs{0, nullptr};
        zor_allocation_t alloc{};
        alloc.allocId = alloc1;
        alloc.request = &req;
        alloc.count = 1;
        alloc.host = &host;
        alloc.hostattr = &attrs;
        zor_allocation_info_reply_t allocs{1, &alloc};
        zor_container_t running{};
        running.id = k1;
        running.name = one;
        running.allocId = alloc1;
        running.host = h1;
        running.state = 2;
        running.spec = zor_create_containerSpec();
        zor_container_info_reply_t held{1, &running};
        const std::string reply = registrationReplyBody("TAV_SERVICE_CONTROLLER", &allocs, &held);
        zor_free_containerSpec(running.spec);
        for (int op : {ZOR_CLIENT_REGISTER, ZOR_CLIENT_REGISTER_EXT})
            kernel.on(op, KernelAnswer{KernelAnswer::Send, kernelMessage(op + 1, reply)});

        dir.write("tav.conf",
                  cat("TAV_ESRVDIR=", dir.path(),
                      "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernel.port(), "\n"));
        dir.write("tsc/conf/tavsc_conf.xml",
                  cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                      dir.path(), "</TSC_LOGDIR></ServiceControllerConfiguration>"));
        std::string definition = kDefinition;
        definition.replace(definition.find("<MaxInstances>4"), 15, "<MaxInstances>1");
        dir.write("tsc/conf/services/web.xml", definition);
        pid = startController(dir.path(), out());
        running_ = pid > 0 && waitForText(out(), "container <k1> state transition (NULL -> RUN)");
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
        setenv("TAV_SC_HOST", "127.0.0.1", 1);
        setenv("TAV_SC_PORT", std::to_string(port).c_str(), 1);
    }
    ~OneRunning() {
        for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT"}) unsetenv(v);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool running() const { return running_ && kernel.ok(); }
    std::string out() const { return dir.file("out"); }
    // Ends the controller with SIGTERM; whether it exited with status 0.
    bool stop() {
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

    ScriptedKernel kernel{{"127.0.0.1"}};
    ContainerKernel containers;
    ScratchDir dir;
    int port;
    pid_t pid = -1;

  private:
    bool running_ = false;
};

// A killed instance is started again with its sequence number in a new
// container, and a subscriber sees each step.
TEST(TscRebuild, AKilledInstanceRestartsAndASubscriberSeesEachStep) {
    OneRunning c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    ScriptedKernel &kernel = c.kernel;
    const std::string out = c.out();
    tsc_callbacks_t callbacks{nullptr, onInstance};
    tsc_conn_t *sub = tsc_subscribe(&callbacks);
    ASSERT_NE(nullptr, sub) << tsc_strerror(tscerrno);
    kernel.push(containerEvent("k1", 4, 8));
    ASSERT_TRUE(waitSeen(2)) << readFile(out);
    kernel.push(containerEvent("c1", 2, 0));
    ASSERT_TRUE(waitSeen(3)) << readFile(out);
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        EXPECT_EQ(
            (std::vector<std::string>{"1:RUN>FINISH k1", "1:FINISH>START c1", "1:START>RUN c1"}),
            seen);
    }
    auto starts = c.containers.starts();
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("1", starts[0].name);
    // A second subscription on one connection is answered 27.
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    const std::string twice = kernelMessage(16) + kernelMessage(16);
    ASSERT_EQ(static_cast<ssize_t>(twice.size()), write(fd, twice.data(), twice.size()));
    std::vector<int> statuses;
    for (int i = 0; i < 2; i++) {
        zor_msghdr h{};
        ASSERT_TRUE(readMessageHeader(fd, &h));
        EXPECT_EQ(17, h.opcode);
        statuses.push_back(h.status);
    }
    EXPECT_EQ((std::vector<int>{0, 27}), statuses);
    close(fd);
    tsc_unsubscribe(sub);
    EXPECT_TRUE(c.stop());
}

std::atomic<int> instanceChanges{0};
void countInstance(tsc_service_instance_statechange *) {
    instanceChanges++;
}

// A subscriber that stops reading has its notifications queued only up to a
// bound: past it the controller drops and closes the connection, while a
// subscriber that reads keeps getting every notification.
TEST(TscRebuild, ASubscriberThatDoesNotReadIsDroppedPastTheBound) {
    OneRunning c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    tsc_callbacks_t callbacks{nullptr, countInstance};
    tsc_conn_t *reader = tsc_subscribe(&callbacks);
    ASSERT_NE(nullptr, reader) << tsc_strerror(tscerrno);
    // The stalled one takes as little into its socket as it can.
    int stalled = connectToController(c.port, 1);
    ASSERT_GE(stalled, 0);
    const std::string subscribe = kernelMessage(16);
    ASSERT_EQ(static_cast<ssize_t>(subscribe.size()),
              write(stalled, subscribe.data(), subscribe.size()));
    zor_msghdr h{};
    ASSERT_TRUE(readMessageHeader(stalled, &h));
    ASSERT_EQ(0, h.status);

    // The instance flaps between SUSPEND and RUN: each change is one
    // notification of the instance and one of the service. The sockets take
    // some thousands before the queue grows; the batches are large, since
    // the controller takes up each only at its next turn.
    const std::string dropped = "does not read its notifications, dropped";
    int sent = 0;
    while (sent < 100000 && readFile(c.out()).find(dropped) == std::string::npos) {
        std::string batch;
        for (int i = 0; i < 12000; i++, sent++) batch += containerEvent("k1", sent % 2 ? 2 : 3, 0);
        c.kernel.push(batch);
        ASSERT_TRUE(E2eCluster::waitFor([&] { return instanceChanges >= sent; }, 60s))
            << instanceChanges << " of " << sent;
    }
    ASSERT_NE(readFile(c.out()).find(dropped), std::string::npos) << sent << " changes";
    // What the kernel had taken is delivered, then the connection ends.
    size_t messages = 0;
    while (readMessageHeader(stalled, &h)) {
        std::string body(static_cast<size_t>(h.length), '\0');
        size_t got = 0;
        while (got < body.size()) {
            ssize_t n = read(stalled, body.data() + got, body.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < body.size()) break;
        messages++;
    }
    close(stalled);
    EXPECT_GE(messages, static_cast<size_t>(TSC_MAX_NOTIFY_QUEUE));
    EXPECT_LT(messages, static_cast<size_t>(2 * sent));
    // The reader goes on getting notifications.
    c.kernel.push(containerEvent("k1", sent % 2 ? 2 : 3, 0));
    EXPECT_TRUE(E2eCluster::waitFor([&] { return instanceChanges > sent; }, 60s));
    EXPECT_EQ(0, tsc_subscriptionStatus(reader));
    tsc_unsubscribe(reader);
    EXPECT_TRUE(c.stop());
}

}  // namespace
