// The rxm link in-process against the stand-in rxm: starts, status reports,
// signals, lost and restarted rxms, refused starts and protocol faults; and
// the link's own rules (numbering, forged messages, host status).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/channel_support.h"
#include "tests/support/container_fixture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/xdr_support.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/hosts/rxm_link.h"

namespace {

ClientControlBlock theClient{};
channel_t *clientChan = nullptr;

class RxmLinkTest : public ContainerFixture {
  protected:
    void SetUp() override {
        ContainerFixture::SetUp();
        zkd->rxmConnTimeout = 2000;
        // The channel layer and the kernel listener live as long as the process.
        static int listenSock = -1;
        if (listenSock < 0) {
            zkd->port = 0;
            ASSERT_EQ(nioinit(), 0);
            listenSock = zkd->listenSock;
        }
        zkd->listenSock = listenSock;
        kernelPort = boundPort(zkd->listenSock);
        zkd->rxmPort = E2eCluster::freePort();
        containerHandlers();
        theClient.name = const_cast<char *>("owner");
        cmHooks.clientbychan = [](channel_t *c) { return c == clientChan ? &theClient : nullptr; };
        // Before any rxm connects: making it runs the channel poll on its own.
        client = std::make_unique<LoopbackChannel>(CHAN_TRANSPORT_PLAIN, false);
        clientChan = client->chan;
        host = addHost("rxmhostA");
        setAddr(host, "127.0.1.5");
        dir = scratch.path();
    }
    void TearDown() override {
        stopRxm(SIGTERM);
        client.reset();
        ContainerFixture::TearDown();
    }

    static void setAddr(HostRecord *h, const char *ip) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&h->addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin->sin_addr);
    }

    // Replaced whole, so the stand-in never reads a half-written file.
    void settings(const std::string &text) {
        std::ofstream(dir + "/rxm.settings.new") << text;
        rename((dir + "/rxm.settings.new").c_str(), (dir + "/rxm.settings").c_str());
    }
    // Replaces the settings of a running stand-in and waits until it has read them.
    void settingsRead(const std::string &text) {
        auto reads = [&] {
            std::ifstream in(dir + "/rxm.log");
            std::string log(std::istreambuf_iterator<char>(in), {});
            size_t n = 0;
            for (size_t at = log.find("settings read from"); at != std::string::npos;
                 at = log.find("settings read from", at + 1))
                n++;
            return n;
        };
        size_t before = reads();
        settings(text);
        ASSERT_TRUE(turnUntil([&] { return reads() > before; })) << rxmLog();
    }
    void startRxm() {
        rxmPid = fork();
        if (rxmPid == 0) {
            std::string listen = "127.0.1.5:" + std::to_string(zkd->rxmPort);
            std::string kernel = "127.0.0.1:" + std::to_string(kernelPort);
            std::string bin = std::string(ZOR_BINARY_DIR) + "/bin/rxm";
            execl(bin.c_str(), "rxm", "-n", "rxmhostA", "-l", listen.c_str(), "-k", kernel.c_str(),
                  "-s", (dir + "/rxm.settings").c_str(), "-o", (dir + "/rxm.log").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(turnUntil([&] { return rxmListening(); }));
    }
    bool rxmListening() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(zkd->rxmPort));
        inet_pton(AF_INET, "127.0.1.5", &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    void stopRxm(int sig) {
        if (rxmPid <= 0) return;
        kill(rxmPid, sig);
        waitpid(rxmPid, nullptr, 0);
        rxmPid = -1;
    }
    // Runs turns of the kernel's channel loop until `cond` holds (at most 15 s).
    // Bounded by time, not turns: a busy channel makes turns return at once.
    bool turnUntil(const std::function<bool()> &cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            list_ *active = nullptr;
            _chanPoll_(nullptr, 0, &active, 10);
            donio(active);
        }
        return cond();
    }
    // The stand-in's log and the kernel side's, for failure messages.
    std::string rxmLog() {
        std::ifstream in(dir + "/rxm.log");
        std::string out(std::istreambuf_iterator<char>(in), {});
        for (const std::string &line : log.texts()) out += line + "\n";
        return out;
    }
    SyslogCapture log;

    // Sends a start request from the registered client; the new container.
    ContainerControlBlock *start(LoopbackChannel &client, const char *command) {
        clientChan = client.chan;
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>("");
        req.host = const_cast<char *>("rxmhostA");
        req.name = const_cast<char *>("job");
        req.containerId = const_cast<char *>("");
        req.spec = zor_create_containerSpec();
        req.spec->command = strdup(command);
        req.spec->umask = 022;
        auto *p = &req;
        Bytes body = encodeBody(xdr_zor_container_start_req, &p);
        zor_free_containerSpec(req.spec);
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), static_cast<u_int>(body.size()),
                      XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = ZOR_START_CONTAINER;
        EXPECT_EQ(zorstartcontainer(client.chan, &xdrs, &h), 0);
        xdr_destroy(&xdrs);
        zor_msghdr reply = client.queued().back();
        lastStartError = reply.status;
        return cm_findCCB(std::to_string(containerTable.lastContainerId).c_str());
    }
    bool noted(const std::string &id, int state) {
        for (const Note &n : notes())
            if (n.id == id && n.state == state) return true;
        return false;
    }

    std::unique_ptr<LoopbackChannel> client;
    ScratchDir scratch;
    std::string dir;
    int kernelPort = 0;
    pid_t rxmPid = -1;
    HostRecord *host = nullptr;
    int lastStartError = -1;
};

TEST_F(RxmLinkTest, StartRunSignalFinishWithARealProcess) {
    settings("");
    startRxm();
    ContainerControlBlock *c = start(*client, "sleep 30");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(lastStartError, 0);
    std::string id = c->id;
    EXPECT_TRUE(noted(id, CONTAINER_START));
    ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_RUN); })) << rxmLog();
    EXPECT_GT(c->exec.pid, 0);
    EXPECT_EQ(kill(c->exec.pid, 0), 0);  // a real process
    EXPECT_EQ(signalcontainer(c, SIGTERM, 0, 0), 0);
    ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_FINISH); })) << rxmLog();
    EXPECT_TRUE(WIFSIGNALED(c->exec.exitStatus));
    EXPECT_EQ(WTERMSIG(c->exec.exitStatus), SIGTERM);
    EXPECT_EQ(c->pendsig.list, nullptr);
    EXPECT_NE(rxmLog().find("request 14 id " + id + " user  priority 0"), std::string::npos);
    // The list holds it with its exit status.
    zor_container_info_reply_t list{};
    ASSERT_EQ(fillContainerInfoReply(&list, nullptr), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.containers[0].state, CONTAINER_FINISH);
    EXPECT_STREQ(list.containers[0].host, "rxmhostA");
    free(list.containers);
}

TEST_F(RxmLinkTest, RefusedStartsEndWithTheirReasons) {
    struct Case {
        int code, reason;
    };
    startRxm();
    for (Case k : {Case{2, 1}, Case{11, 2}, Case{22, 11}, Case{37, 16}, Case{99, 9}}) {
        SCOPED_TRACE(k.code);
        settingsRead("start_code=" + std::to_string(k.code) + "\n");
        host->flags = 0;
        ContainerControlBlock *c = start(*client, "true");
        ASSERT_NE(c, nullptr);
        std::string id = c->id;
        ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_FINISH); })) << rxmLog();
        EXPECT_EQ(c->exec.exitStatus, 0xff00);
        EXPECT_EQ(c->exec.exitReason, k.reason);
        EXPECT_EQ((host->flags & HOST_FLAG_SYNC_OWED) != 0, k.code == 22);
    }
}

TEST_F(RxmLinkTest, MismatchedReplyClosesTheChannelLikeALostOne) {
    // The start is refused (so no status report races the reply), with a wrong number.
    settings("reply_seq=wrong\nstart_code=37\n");
    startRxm();
    ContainerControlBlock *c = start(*client, "sleep 30");
    ASSERT_NE(c, nullptr);
    std::string id = c->id;
    // The unknown number closes the channel; the start fails as with a lost rxm.
    ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_ZOMBIE); })) << rxmLog();
    EXPECT_EQ(c->exec.exitStatus, 0xff00);
    EXPECT_EQ(c->exec.exitReason, 10);
    EXPECT_NE(host->flags & HOST_FLAG_SYNC_OWED, 0u);
    EXPECT_EQ(findRxmNodeByHost("rxmhostA"), nullptr);
}

TEST_F(RxmLinkTest, LostRxmAndItsReturn) {
    settings("");
    startRxm();
    ContainerControlBlock *c = start(*client, "sleep 30");
    ASSERT_NE(c, nullptr);
    std::string id = c->id;
    ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_RUN); })) << rxmLog();
    pid_t pid = c->exec.pid;
    stopRxm(SIGKILL);  // its process lives on
    ASSERT_TRUE(turnUntil([&] { return findRxmNodeByHost("rxmhostA") == nullptr; }));
    // The signal notices the loss: the host becomes UNAVAIL, the container UNKNOWN.
    EXPECT_EQ(signalcontainer(c, SIGTERM, 0, 0), 0);
    ASSERT_TRUE(turnUntil([&] { return host->state == HOST_UNAVAIL; }));
    EXPECT_TRUE(noted(id, CONTAINER_UNKNOWN));
    EXPECT_NE(c->pendsig.flag & PENDSIG_RESEND, 0u);
    // Back again: its start-up adopts the process and the host returns.
    startRxm();
    ASSERT_TRUE(turnUntil([&] { return host->state == HOST_OK; })) << rxmLog();
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_RUN));
    ASSERT_TRUE(
        turnUntil([&] { return rxmLog().find("adopted container " + id) != std::string::npos; }));
    // The resend pass sends the signal again; the adopted process ends.
    zor_clock_advance(5);
    resignal();
    ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_FINISH); })) << rxmLog();
    EXPECT_NE(rxmLog().find("adopted container " + id + " ended"), std::string::npos);
    EXPECT_GT(pid, 0);
}

TEST_F(RxmLinkTest, StartToADeadRxmFailsWithItsError) {
    // Nobody listens: the connect fails, the start is refused and nothing is kept.
    ContainerControlBlock *c = start(*client, "true");
    if (c) {
        // The connect is asynchronous: the refusal comes with the channel's failure.
        std::string id = c->id;
        ASSERT_TRUE(turnUntil([&] { return noted(id, CONTAINER_ZOMBIE); }));
        EXPECT_EQ(c->exec.exitReason, 10);
    }
    EXPECT_NE(host->status & HOST_STAT_RXM_UNAVAIL, 0u);
    EXPECT_EQ(host->state, HOST_UNAVAIL);
}

TEST_F(RxmLinkTest, ForgedRxmMessagesAreRefused) {
    // The host lives on 127.0.1.5; these come from 127.0.0.1.
    LoopbackChannel &forger = *client;
    host->status = HOST_STAT_RXM_UNAVAIL;
    host->state = HOST_UNAVAIL;
    ContainerControlBlock *c = inState(CONTAINER_UNKNOWN, host);
    auto run = [&](int opcode, const Bytes &body,
                   int (*handler)(channel_t *, XDR *, zor_msghdr *)) {
        Bytes copy = body;
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                      XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = opcode;
        h.seqno = 1;
        int rc = handler(forger.chan, &xdrs, &h);
        xdr_destroy(&xdrs);
        return rc;
    };
    rxm_statusreq_t upd{};
    upd.rxmHost = const_cast<char *>("rxmhostA");
    upd.containerId = c->id;
    upd.state = CONTAINER_FINISH;
    rxm_init_execinfo(&upd.exec);
    EXPECT_EQ(run(20, encodeBody(xdr_container_status_req, &upd), zorcontainerstatupd), -1);
    rxm_startup_req_t up{const_cast<char *>("rxmhostA")};
    EXPECT_EQ(run(28, encodeBody(xdr_rxmstartup_req, &up), zorrxmstartup), -1);
    host_scgv_status_req_t scvg{const_cast<char *>("rxmhostA"), 20};
    EXPECT_EQ(run(170, encodeBody(xdr_host_scgv_status_req_t, &scvg), zorhostscvgup), -1);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_UNKNOWN));
    EXPECT_EQ(host->status, HOST_STAT_RXM_UNAVAIL);
    EXPECT_EQ(host->scavengingCode, 0);
    EXPECT_TRUE(forger.queued().empty());
    // From the host's own address the same update is taken.
    setAddr(host, "127.0.0.1");
    EXPECT_EQ(run(20, encodeBody(xdr_container_status_req, &upd), zorcontainerstatupd), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_FINISH));
}

}  // namespace
