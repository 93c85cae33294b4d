// The kernel daemon as a process: options, start and stop, intake, chunks,
// transport security and the frame's own requests, spoken to over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"

namespace {

// Turns a wait status into one number: a normal exit gives its exit code, and any other ending
// gives 128 plus the signal number, so a process killed by SIGKILL (9) reads as 137.
int exitStatus(const E2eCluster::Process &p) {
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

// Builds a ZOR_SET_MASTER_LIST body: an XDR count of 2 followed by the two names as XDR strings.
// The tests that accept it look for TAV_MASTER_LIST="hostA hostB in the rewritten file.
std::string masterList(const std::string &a, const std::string &b) {
    return xdrInt(2) + xdrString(a) + xdrString(b);
}

// Checks that -V, -h and an unknown option each end the run on their own, with the shown status
// and text, before any configuration is read.
TEST(ZorkdOptions, EndWithoutReadingConfiguration) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"-V"}, 0, "zorkd"},
        {{"-h"}, 0, "Usage: zorkd [-h] [-V] [-C] [-d conf_dir] [-2]\n"},
        {{"-x"}, 255, "Usage: zorkd [-h] [-V] [-C] [-d conf_dir] [-2]\n"},
    };
    for (const Case &c : cases) {
        E2eCluster cluster;
        std::vector<std::string> args = c.args;
        // "-d /nonexistent" is appended after the option under test. If the daemon went on to read
        // configuration, it would print the "TAV env directory" line that the last check rules
        // out.
        args.insert(args.end(), {"-d", "/nonexistent"});
        E2eCluster::Process &p = cluster.start("zorkd", cluster.binary("zorkd"), args);
        ASSERT_TRUE(cluster.waitExit(p)) << c.args[0];
        EXPECT_EQ(exitStatus(p), c.status) << c.args[0];
        std::string out = cluster.output(p);
        EXPECT_NE(out.find(c.output), std::string::npos) << c.args[0] << ": " << out;
        EXPECT_EQ(out.find("TAV env directory"), std::string::npos) << c.args[0];
    }
}

// Checks that -C validates the configuration and exits: 0 with a success line when it is valid,
// 255 with the cause when it is not. The kernel port must not be listening afterwards.
TEST(ZorkdOptions, ConfigurationCheckValidatesAndListensNowhere) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> conf;
        int status;
        const char *line;
    };
    const Case cases[] = {
        {"valid", {}, 0, "zorkd: Configuration validation is successful"},
        {"valid with TLS",
         {{"TAV_TRANSPORT_SECURITY", "SSL"},
          {"TAV_KD_TS_PORT", "7871"},
          {"TAV_KD_TS_PARAMS", "SSL[CIPHER=ADH-AES128-GCM-SHA256]"}},
         0,
         "initparams: TAV_KD_TS_PARAMS: SSL[CIPHER=ADH-AES128-GCM-SHA256]"},
        {"no master list", {{"TAV_MASTER_LIST", ""}}, 255, "zorkd: Configuration error detected"},
        {"transport security in lower case",
         {{"TAV_TRANSPORT_SECURITY", "ssl"}},
         255,
         "unrecognized value <ssl> for TAV_TRANSPORT_SECURITY"},
        {"unknown TLS key",
         {{"TAV_TRANSPORT_SECURITY", "SSL"},
          {"TAV_KD_TS_PORT", "7871"},
          {"TAV_KD_TS_PARAMS", "SSL[NOSUCHKEY=1]"}},
         255,
         "initparams: TAV_KD_TS_PARAMS setting is invalid"},
    };
    for (const Case &c : cases) {
        E2eCluster cluster;
        // Each case starts from the cluster's default configuration, and only the listed keys are
        // overwritten. An empty value for TAV_MASTER_LIST counts as a configuration error.
        for (const auto &[key, value] : c.conf) cluster.setConf(key, value);
        E2eCluster::Process &p =
            cluster.start("zorkd", cluster.binary("zorkd"), {"-C", "-d", cluster.dir()});
        ASSERT_TRUE(cluster.waitExit(p)) << c.name;
        EXPECT_EQ(exitStatus(p), c.status) << c.name;
        EXPECT_NE(cluster.output(p).find(c.line), std::string::npos)
            << c.name << ": " << cluster.output(p);
        EXPECT_FALSE(E2eCluster::listening(cluster.kdPort())) << c.name;
    }
}

TEST(ZorkdLifecycle, SigtermEndsAtTheTopOfATurnWithStatusZero) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    // SIGTERM must end the daemon with status 0 and the "terminated by signal" exit line, not with
    // 128 plus the signal number.
    kill(zorkd->pid, SIGTERM);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    EXPECT_EQ(exitStatus(*zorkd), 0);
    EXPECT_NE(cluster.output(*zorkd).find("zorkdexit: ZORKD terminated by signal."),
              std::string::npos);
}

TEST(ZorkdLifecycle, StartedByTheLdmEndsWhenItsParentIsGone) {
    E2eCluster cluster;
    // A stand-in parent that starts the daemon and then waits to be killed.
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    std::string program = cluster.binary("zorkd");
    std::string dir = cluster.dir();
    std::string out = cluster.path("zorkd.out");
    // The daemon is started here by fork and exec rather than by startZorkd, so the ldm and the
    // configuration file must be in place before the fork.
    cluster.ensureLdm();
    cluster.writeConf();
    pid_t parent = fork();
    if (parent == 0) {
        pid_t child = fork();
        if (child == 0) {
            // The grandchild appends its stdout and stderr to zorkd.out, so output written before
            // any log file exists is still kept.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            // STARTED_BY_LDM tells the daemon it has an ldm parent. The expected exit status 5 and
            // the "LDM is down" line both rely on this.
            setenv("STARTED_BY_LDM", "1", 1);
            execl(program.c_str(), program.c_str(), "-d", dir.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit leaves the forked copy of the test without
            // running its exit handlers or gtest's teardown.
            _exit(127);
        }
        (void)!write(pipeFd[1], &child, sizeof child);
        for (;;) pause();
    }
    pid_t daemon = -1;
    ASSERT_EQ(read(pipeFd[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    close(pipeFd[0]);
    close(pipeFd[1]);
    // Waiting for the kernel port first means the daemon is fully up. Its later exit then comes
    // from losing its parent, not from a failed start.
    ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(cluster.kdPort()); }));
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    // Adopted by this process (a subreaper), not by init: still gone.
    int status = -1;
    ASSERT_TRUE(E2eCluster::waitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);  // its ldm parent is gone
    std::string log;
    // The log's name has a suffix, so every file whose name starts with "zorkd.log." is read
    // (rfind at position 0 is a prefix test), and a later match overwrites the text. The wait's
    // result is ignored because the EXPECT below reports a miss along with the log.
    E2eCluster::waitFor([&] {
        log.clear();
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind("zorkd.log.", 0) == 0) {
                std::ifstream in(entry.path());
                log.assign(std::istreambuf_iterator<char>(in), {});
            }
        return log.find("LDM is down, exiting.") != std::string::npos;
    });
    EXPECT_NE(log.find("zorkdexit: LDM is down, exiting."), std::string::npos) << log;
}

// A keep-alive gets a ZOR_CLIENT_SYNC_ACK with status 0. Each unknown opcode closes its channel
// and is logged, so each case needs a connection of its own.
TEST(ZorkdIntake, KeepAliveIsAnsweredAndUnknownOpcodesClose) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    {
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.request(ZOR_CLIENT_SYNC, "", 7));
        KernelClient::Reply reply;
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
        EXPECT_EQ(reply.header.status, 0);
    }
    struct Case {
        int opcode;
        const char *logged;
    };
    // 69 and 214 produce the "unrecognized/unsupported" line, while 215 produces a different
    // "invalid … operation code" line.
    const Case cases[] = {
        {69, "unrecognized/unsupported opcode 69"},
        {214, "unrecognized/unsupported opcode 214"},
        {215, "invalid 215 operation code"},
    };
    for (const Case &c : cases) {
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.request(c.opcode));
        EXPECT_TRUE(client.closedByPeer()) << c.opcode;
        EXPECT_TRUE(cluster.waitOutput(*zorkd, c.logged)) << c.opcode;
    }
}

// The keep-alive's "opcode 106" line must appear only when TAV_DEBUG_KD names both LC_CLIENT and
// LC_COMM. It must not appear with LC_COMM alone or with the key unset.
TEST(ZorkdIntake, KeepAlivesAreLoggedOnlyWithTheClientAndCommunicationClasses) {
    struct Case {
        const char *classes;
        bool logged;
    };
    const Case cases[] = {{"LC_CLIENT LC_COMM", true}, {"LC_COMM", false}, {nullptr, false}};
    for (const Case &c : cases) {
        E2eCluster cluster;
        // The value is written in double quotes so that both class names, which are separated by a
        // space, form one setting. A null entry leaves the key out entirely.
        if (c.classes) cluster.setConf("TAV_DEBUG_KD", std::string("\"") + c.classes + "\"");
        E2eCluster::Process *zorkd = cluster.startZorkd();
        ASSERT_NE(zorkd, nullptr);
        KernelClient client(cluster.kdPort());
        // A request that is always logged follows the keep-alive: once its line is
        // there, the keep-alive's would be too.
        ASSERT_TRUE(client.request(ZOR_CLIENT_SYNC));
        // A count of -1 is a body the daemon still answers. Both replies are read so that both
        // requests are known to have been handled before the log is checked.
        ASSERT_TRUE(client.request(ZOR_SET_MASTER_LIST, xdrInt(-1)));
        KernelClient::Reply reply;
        ASSERT_TRUE(client.read(&reply));
        ASSERT_TRUE(client.read(&reply));
        ASSERT_TRUE(cluster.waitOutput(*zorkd, "message received: opcode 98"));
        EXPECT_EQ(cluster.output(*zorkd).find("message received: opcode 106") != std::string::npos,
                  c.logged)
            << (c.classes ? c.classes : "no classes");
    }
}

// The limit is set to 100, yet 250 bodiless keep-alives in one ZOR_CHUNK_REQ must come back in a
// single ZOR_CHUNK_REQ_ACK. That reply holds 250 headers of ZOR_MSGHDR_SIZE bytes each.
TEST(ZorkdIntake, ChunksAreAnsweredByOneReplyOrClosedWhenTheyOverrun) {
    E2eCluster cluster;
    cluster.setConf("TAV_MAX_CHUNK_SIZE", "100");
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    {
        std::string inner;
        for (int i = 0; i < 250; i++) inner += message(ZOR_CLIENT_SYNC, "", i);
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.send(message(ZOR_CHUNK_REQ, inner)));
        KernelClient::Reply reply;
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.header.opcode, ZOR_CHUNK_REQ_ACK);
        ASSERT_EQ(reply.body.size(), 250u * ZOR_MSGHDR_SIZE);
        zor_msghdr last{};
        XDR xdrs;
        // The last reply header starts at 249 × ZOR_MSGHDR_SIZE, and decoding it alone checks that
        // the final inner request was answered as a keep-alive.
        xdrmem_create(&xdrs, reply.body.data() + 249 * ZOR_MSGHDR_SIZE, ZOR_MSGHDR_SIZE,
                      XDR_DECODE);
        ASSERT_TRUE(xdr_header(&xdrs, &last));
        xdr_destroy(&xdrs);
        EXPECT_EQ(last.opcode, ZOR_CLIENT_SYNC_ACK);
        // Nothing else follows the one chunk reply.
        EXPECT_FALSE(client.read(&reply, 300ms));
    }
    {
        // The last inner request announces a body longer than what is left.
        std::string inner = message(ZOR_CLIENT_SYNC, "") + header(ZOR_CLIENT_SYNC, 64);
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.send(message(ZOR_CHUNK_REQ, inner)));
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_TRUE(cluster.waitOutput(*zorkd, "processChunk: xdr failed"));
    }
}

// A TAV_MAX_CHUNK_SIZE of 0 is logged, and a chunk of two keep-alives is still answered with two
// headers.
TEST(ZorkdIntake, ChunkSizeBelowOneIsTakenAsTheDefault) {
    E2eCluster cluster;
    cluster.setConf("TAV_MAX_CHUNK_SIZE", "0");
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    EXPECT_TRUE(cluster.waitOutput(*zorkd, "TAV_MAX_CHUNK_SIZE (0)"));
    KernelClient client(cluster.kdPort());
    ASSERT_TRUE(client.send(
        message(ZOR_CHUNK_REQ, message(ZOR_CLIENT_SYNC, "") + message(ZOR_CLIENT_SYNC, ""))));
    KernelClient::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_CHUNK_REQ_ACK);
    EXPECT_EQ(reply.body.size(), 2u * ZOR_MSGHDR_SIZE);
}

// The reply statuses are 0 when the file is rewritten, 3 for an undecodable body, 74 for a caller
// without the right, and 75 when the rewrite fails. The file must be unchanged in every case
// except the first.
TEST(ZorkdRequests, SetMasterListRewritesTavConfOrSaysWhyNot) {
    struct Case {
        const char *name;
        const char *secPlugin;  // makes the caller one without the right
        bool confIsDirectory;   // makes the rewrite fail
        std::string body;
        int status;
        bool rewritten;
    };
    const Case cases[] = {
        {"two names", nullptr, false, masterList("hostA", "hostB"), 0, true},
        {"count beyond the body", nullptr, false, xdrInt(1000000) + xdrString("hostA"), 3, false},
        {"no right", "sec_tav_default", false, masterList("hostA", "hostB"), 74, false},
        {"rewrite fails", nullptr, true, masterList("hostA", "hostB"), 75, false},
    };
    for (const Case &c : cases) {
        E2eCluster cluster;
        if (c.secPlugin) cluster.useSecPlugin(c.secPlugin);
        E2eCluster::Process *zorkd = cluster.startZorkd();
        ASSERT_NE(zorkd, nullptr) << c.name;
        // The file is captured before it is swapped out, so the unchanged-file checks compare
        // against what the daemon started with.
        std::string before = cluster.conf();
        // The swap happens after start-up, because the daemon reads tav.conf when it starts. A
        // directory in its place makes the later rewrite fail.
        if (c.confIsDirectory) {
            std::filesystem::rename(cluster.path("tav.conf"), cluster.path("tav.conf.saved"));
            std::filesystem::create_directory(cluster.path("tav.conf"));
        }
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.request(ZOR_SET_MASTER_LIST, c.body, 5)) << c.name;
        KernelClient::Reply reply;
        ASSERT_TRUE(client.read(&reply)) << c.name;
        EXPECT_EQ(reply.header.opcode, ZOR_SET_MASTER_LIST_ACK) << c.name;
        EXPECT_EQ(reply.header.status, c.status) << c.name;
        if (c.confIsDirectory) {
            EXPECT_TRUE(std::filesystem::is_directory(cluster.path("tav.conf")));
        } else if (c.rewritten) {
            EXPECT_NE(cluster.conf().find("TAV_MASTER_LIST=\"hostA hostB"), std::string::npos)
                << cluster.conf();
        } else {
            EXPECT_EQ(cluster.conf(), before) << c.name;
        }
    }
}

// With transport security on, the plain port answers ZOR_SET_MASTER_LIST with a ZOR_GENERAL_ACK of
// status 87 and leaves the file as it was. The same request sent over the TLS port is carried out.
TEST(ZorkdRequests, TransportSecurityRefusesClientRequestsOnThePlainPort) {
    E2eCluster cluster;
    int tlsPort = E2eCluster::freePort();
    cluster.setConf("TAV_TRANSPORT_SECURITY", "SSL");
    cluster.setConf("TAV_KD_TS_PORT", std::to_string(tlsPort));
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    // The TLS port is awaited on its own so the TLS connection below cannot arrive before that
    // listener is up.
    ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(tlsPort); }));
    std::string before = cluster.conf();
    KernelClient::Reply reply;
    {
        KernelClient plain(cluster.kdPort());
        ASSERT_TRUE(plain.request(ZOR_SET_MASTER_LIST, masterList("hostA", "hostB")));
        ASSERT_TRUE(plain.read(&reply));
        EXPECT_EQ(reply.header.opcode, ZOR_GENERAL_ACK);
        EXPECT_EQ(reply.header.status, 87);
        EXPECT_EQ(cluster.conf(), before);
        // The channel stays open and serves what is allowed on it.
        ASSERT_TRUE(plain.request(ZOR_CLIENT_SYNC));
        ASSERT_TRUE(plain.read(&reply));
        EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
    }
    KernelClient tls(tlsPort, true);
    ASSERT_TRUE(tls.connected());
    ASSERT_TRUE(tls.request(ZOR_SET_MASTER_LIST, masterList("hostA", "hostB")));
    ASSERT_TRUE(tls.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_SET_MASTER_LIST_ACK);
    EXPECT_EQ(reply.header.status, 0);
    EXPECT_NE(cluster.conf().find("TAV_MASTER_LIST=\"hostA hostB"), std::string::npos);
}

TEST(ZorkdRequests, HaltAnswersThenExits) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient client(cluster.kdPort());
    // The daemon lingers after its answer so the caller can read it. Timed
    // from the request, not from reading the answer: a loaded machine may
    // run this process only late after the answer came, but never before
    // it was asked.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.request(ZOR_HALT));
    KernelClient::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_HALT_ACK);
    EXPECT_EQ(reply.header.status, 0);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    // The daemon must stay up at least 500 ms after the request, which gives the caller time to
    // read the answer before the process goes.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(exitStatus(*zorkd), 0);
    EXPECT_NE(cluster.output(*zorkd).find("zorkdexit: ZORKD is shutting down."), std::string::npos);
}

// With sec_tav_default as the security plugin, the caller lacks the right. Halt and reboot are
// both refused with status 74, and the reply opcode is the request's opcode plus one.
TEST(ZorkdRequests, HaltAndRebootWithoutTheRightAreRefusedAndTheDaemonRuns) {
    E2eCluster cluster;
    cluster.useSecPlugin("sec_tav_default");
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient client(cluster.kdPort());
    KernelClient::Reply reply;
    // The int{…} elements make the braced list an initializer_list<int>, so opcode + 1 below is
    // computed on an int.
    for (int opcode : {int{ZOR_HALT}, int{ZOR_REBOOT}}) {
        ASSERT_TRUE(client.request(opcode)) << opcode;
        ASSERT_TRUE(client.read(&reply)) << opcode;
        EXPECT_EQ(reply.header.opcode, opcode + 1);
        EXPECT_EQ(reply.header.status, 74);
    }
    // The same channel is still served.
    ASSERT_TRUE(client.request(ZOR_CLIENT_SYNC));
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
}

TEST(ZorkdRequests, RebootAnswersAndANewProcessTakesThePort) {
    E2eCluster cluster;
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient::Reply reply;
    {
        KernelClient client(cluster.kdPort());
        ASSERT_TRUE(client.request(ZOR_REBOOT));
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.header.opcode, ZOR_REBOOT_ACK);
        EXPECT_EQ(reply.header.status, 0);
    }
    // The rebooting process exits with status 0. A new process must then take over the same kernel
    // port.
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    EXPECT_EQ(exitStatus(*zorkd), 0);
    EXPECT_NE(cluster.output(*zorkd).find("ZORKD is rebooting."), std::string::npos);
    // The new process answers on the same port; halting it ends the test cleanly.
    // It starts as slowly as any daemon start under load: as long a wait as startZorkd's.
    KernelClient *client = nullptr;
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            // Each attempt drops the previous client and connects afresh, because a connection
            // made before the new process listened is useless. The first pass deletes a null
            // pointer, which does nothing.
            delete client;
            client = new KernelClient(cluster.kdPort());
            // An attempt succeeds only if the connect, the keep-alive request and a reply within 1
            // s all succeed, which shows the new process is serving and not just bound.
            return client->connected() && client->request(ZOR_CLIENT_SYNC) &&
                   client->read(&reply, 1s);
        },
        60s));
    EXPECT_EQ(reply.header.opcode, ZOR_CLIENT_SYNC_ACK);
    // Halting the new process means no daemon outlives the test.
    ASSERT_TRUE(client->request(ZOR_HALT));
    EXPECT_TRUE(client->read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_HALT_ACK);
    delete client;
}

}  // namespace
