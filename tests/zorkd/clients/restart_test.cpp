// Zombie timing across a restart: the daemon runs in forked children of this
// test whose clock reads a time the test moves through a shared page. A
// client registered before a kill comes back registered without its channel,
// turns zombie at the first housekeeping pass more than 300 s after the
// restart, and is removed 900 s after that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <cstdio>
#include <string>

#include "base/core/clock.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/runtime.h"
#include "tests/support/e2e_cluster.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/main/startup.h"
#include "zorkd/main/turn.h"

namespace {

constexpr time_t kStart = 1800000000;

std::atomic<time_t> *sharedNow = nullptr;

time_t readSharedNow() {
    return sharedNow->load();
}

// The daemon's start as its program makes it, in a child reading the shared clock.
pid_t runDaemon(E2eCluster &cluster) {
    cluster.ensureLdm();
    cluster.writeConf();
    pid_t pid = fork();
    if (pid != 0) return pid;
    FILE *out = freopen(cluster.path("zorkd.out").c_str(), "a", stderr);
    (void)out;
    setClockSource_(readSharedNow);
    zkdProcess.debug = 2;
    setGetConfFromLdm_(0);
    setTavDaemon_();
    zor_openlog_daemon("zorkd", nullptr, 1, "LOG_INFO");
    threadSafeLibrary = 0;
    installModules();
    if (zorkd_init(cluster.dir().c_str()) < 0) _exit(1);
    zorkdMainLoop();
}

bool answers(int port) {
    KernelClient client(port);
    KernelClient::Reply reply;
    return client.request(ZOR_CLIENT_SYNC) && client.read(&reply, 1s) &&
           reply.header.opcode == ZOR_CLIENT_SYNC_ACK;
}

// The state of the client (0 when it is gone) after a housekeeping pass at
// `now`: the turn that answers the second of two keep-alives began after the
// turn of the first had finished its housekeeping.
int stateAfterPassAt(int port, time_t now, const std::string &name) {
    sharedNow->store(now);
    KernelClient control(port);
    KernelClient::Reply reply;
    for (int i = 0; i < 2; i++)
        if (!control.request(ZOR_CLIENT_SYNC) || !control.read(&reply)) return -1;
    if (!control.request(ZOR_CLIENT_INFO) || !control.read(&reply)) return -1;
    XDR xdrs;
    xdrmem_create(&xdrs, reply.body.data(), static_cast<unsigned>(reply.body.size()), XDR_DECODE);
    int count = 0;
    zor_clientstat_t *stats = xdr_clients_a(&xdrs, &count, &reply.header);
    xdr_destroy(&xdrs);
    int state = 0;
    for (int i = 0; i < count; i++) {
        if (name == stats[i].name) state = stats[i].state;
        free(stats[i].name);
        free(stats[i].description);
        free(stats[i].user);
    }
    free(stats);
    return state;
}

void stopDaemon(pid_t pid, int signal) {
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
}

TEST(ZorkdRestart, ARestoredClientTurnsZombieAndExpiresOnTheClock) {
    void *page = mmap(nullptr, sizeof(std::atomic<time_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    sharedNow = new (page) std::atomic<time_t>(kStart);
    E2eCluster cluster;
    int port = cluster.kdPort();

    pid_t first = runDaemon(cluster);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return answers(port); }));
    KernelClient client(port);
    KernelClient::Reply reply;
    std::string body = xdrString("svc") + xdrString("") + xdrInt(0) + xdrInt(0);
    ASSERT_TRUE(client.request(ZOR_CLIENT_REGISTER, body) && client.read(&reply));
    ASSERT_EQ(reply.header.status, 0);
    stopDaemon(first, SIGKILL);

    pid_t second = runDaemon(cluster);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return answers(port); }));
    struct Step {
        time_t at;  // from the restart
        int state;  // 0: removed
    };
    const Step steps[] = {{300, 1}, {301, 2}, {1200, 2}, {1201, 0}};
    for (const Step &s : steps)
        EXPECT_EQ(stateAfterPassAt(port, kStart + s.at, "svc"), s.state) << "+" << s.at;
    stopDaemon(second, SIGTERM);
    munmap(page, sizeof(std::atomic<time_t>));
}

}  // namespace
