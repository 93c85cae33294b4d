// The controller program against the scripted kernel: every way it ends goes
// through its exit routine with its line and status 0, it keeps trying to
// reach a kernel that is not there yet, and on its own port it answers only
// the requests that take an answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/zor_log.h"
#include "tavsc/main/tsc_main.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/text.h"
#include "tests/tavsc/main/controller_process.h"

namespace {

bool registered(const std::vector<ReceivedMessage> &got) {
    for (const ReceivedMessage &m : got)
        if (m.header.opcode == ZOR_CLIENT_REGISTER || m.header.opcode == ZOR_CLIENT_REGISTER_EXT)
            return true;
    return false;
}

// A controller's environment reaching `kernel`, listening on a free port.
struct ControllerDir {
    // The security plug-in is the stand-in one, so a logon reaches the kernel.
    explicit ControllerDir(int kernelPort) : port(E2eCluster::freePort()) {
        dir.write("tav.conf", cat("TAV_ESRVDIR=", dir.path(),
                                  "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernelPort,
                                  "\nTAV_LIBDIR=", ZOR_PLUGIN_DIR, "\n"));
        dir.write("tsc/conf/tavsc_conf.xml",
                  cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                      dir.path(), "</TSC_LOGDIR></ServiceControllerConfiguration>"));
        dir.write("tsc/conf/services/.keep", "");
    }
    std::string out() const { return dir.file("out"); }
    ScratchDir dir;
    int port;
};

// Waits, up to ten seconds, for the process and tells whether it exited with
// status 0; one still running then is killed.
bool exitedWithZero(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 1000; ++i) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (r < 0) return false;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "still running";
    return false;
}

struct ExitCase {
    const char *name;
    const char *credential;  // set for the controller, or null
    // Arranges the kernel before the controller starts.
    std::function<void(ScriptedKernel &)> script;
    // Makes the controller end once it runs; returns its pid to wait for.
    std::function<pid_t(ScriptedKernel &, ControllerDir &)> run;
    const char *line;  // its exit routine's line
    bool registers = true;
};

pid_t startRegistered(ScriptedKernel &kernel, ControllerDir &c) {
    pid_t pid = startController(c.dir.path(), c.out());
    if (pid > 0 && !kernel.waitFor(registered)) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "no registration\n" << readFile(c.out());
    }
    return pid;
}

// Its parent dies, once `ready` holds, while this process, a subreaper, adopts
// it: the parent's pid differs from the one at start although it is not 1.
pid_t orphan(ControllerDir &c, const std::function<bool()> &ready) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t middle = fork();
    if (middle == 0) {
        close(fds[0]);
        pid_t pid = startController(c.dir.path(), c.out());
        (void)!write(fds[1], &pid, sizeof pid);
        pause();
        _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    (void)!read(fds[0], &pid, sizeof pid);
    close(fds[0]);
    EXPECT_TRUE(ready()) << readFile(c.out());
    kill(middle, SIGKILL);
    waitpid(middle, nullptr, 0);
    return pid;
}

TEST(TscExit, EveryCauseLogsItsLineAndExitsWithZero) {
    const ExitCase cases[] = {
        {"refused logon", "tav1:bob:0:00",
         // Refused by the logon exchange or, should a token reach it, the kernel.
         [](ScriptedKernel &k) {
             k.on(ZOR_LOGON,
                  KernelAnswer{KernelAnswer::Send, kernelMessage(ZOR_LOGON_REPLY, "", 13)});
         },
         [](ScriptedKernel &, ControllerDir &c) { return startController(c.dir.path(), c.out()); },
         "dying; fatal error - see above messages for reason", false},
        {"parent gone", nullptr, nullptr,
         [](ScriptedKernel &k, ControllerDir &c) {
             return orphan(c, [&] { return k.waitFor(registered); });
         },
         "down - TAVSC exiting"},
        {"parent gone while connecting", nullptr,
         [](ScriptedKernel &k) { k.setListening("127.0.0.1", false); },
         [](ScriptedKernel &, ControllerDir &c) {
             return orphan(c, [&] { return waitForText(c.out(), "openzor: failed to open zor"); });
         },
         "down - TAVSC exiting", false},
        {"kernel connection lost", nullptr, nullptr,
         [](ScriptedKernel &k, ControllerDir &c) {
             pid_t pid = startRegistered(k, c);
             k.drop();
             return pid;
         },
         "is broken - TAVSC exiting"},
        {"terminated", nullptr, nullptr,
         [](ScriptedKernel &k, ControllerDir &c) {
             pid_t pid = startRegistered(k, c);
             kill(pid, SIGTERM);
             return pid;
         },
         "tscexit: terminated by signal - TAVSC on host <"},
    };
    for (const ExitCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedKernel kernel({"127.0.0.1"});
        ASSERT_TRUE(kernel.ok());
        if (tc.script) tc.script(kernel);
        ControllerDir c(kernel.port());
        if (tc.credential) setenv("SYN_HBLJGIX_OOYAXCRWRP", tc.credential, 1);
        pid_t pid = tc.run(kernel, c);
        unsetenv("SYN_HBLJGIX_OOYAXCRWRP");
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(exitedWithZero(pid));
        const std::string log = readFile(c.out());
        EXPECT_NE(log.find(tc.line), std::string::npos) << log;
        EXPECT_EQ(registered(kernel.received()), tc.registers);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// With the kernel not listening it keeps trying, and registers once it is.
TEST(TscExit, ConnectIsRetriedUntilTheKernelListens) {
    ScriptedKernel kernel({"127.0.0.1"});
    ASSERT_TRUE(kernel.ok());
    kernel.setListening("127.0.0.1", false);
    ControllerDir c(kernel.port());
    pid_t pid = startController(c.dir.path(), c.out());
    ASSERT_GT(pid, 0);
    const std::string failed = "openzor: failed to open zor";
    bool twice = false;
    for (int i = 0; i < 1000 && !twice; ++i) {
        const std::string log = readFile(c.out());
        size_t first = log.find(failed);
        twice = first != std::string::npos && log.find(failed, first + 1) != std::string::npos;
        if (!twice) usleep(10000);
    }
    EXPECT_TRUE(twice) << readFile(c.out());
    kernel.setListening("127.0.0.1", true);
    EXPECT_TRUE(kernel.waitFor(registered)) << readFile(c.out());
    kill(pid, SIGTERM);
    EXPECT_TRUE(exitedWithZero(pid));
}

// A plain connection to the controller's port.
class RawClient {
  public:
    explicit RawClient(int port) : fd_(connectToController(port)) {}
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(int opcode, int seqno) {
        zor_msghdr h{};
        h.version = ZOR_PROTOCOL_VERSION;
        h.opcode = opcode;
        h.seqno = seqno;
        std::string out(ZOR_MSGHDR_SIZE, '\0');
        XDR xdrs;
        xdrmem_create(&xdrs, out.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
        bool encoded = xdr_header(&xdrs, &h);
        xdr_destroy(&xdrs);
        return encoded && write(fd_, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    // The next reply's header; false when none comes within ten seconds.
    bool reply(zor_msghdr *h) { return readMessageHeader(fd_, h); }

  private:
    int fd_ = -1;
};

// Opcode 20 and the acknowledgements 10 and 11 get no answer, and the
// connection stays usable: the next reply is to the request sent after them.
TEST(TscExit, UnansweredRequestsLeaveTheConnectionUsable) {
    ScriptedKernel kernel({"127.0.0.1"});
    ASSERT_TRUE(kernel.ok());
    ControllerDir c(kernel.port());
    pid_t pid = startRegistered(kernel, c);
    ASSERT_GT(pid, 0);
    RawClient client(c.port);
    ASSERT_TRUE(client.ok());
    int seqno = 1;
    for (int opcode : {20, 10, 11}) {
        SCOPED_TRACE(opcode);
        ASSERT_TRUE(client.send(opcode, seqno++));
        ASSERT_TRUE(client.send(14, seqno));
        zor_msghdr h{};
        ASSERT_TRUE(client.reply(&h)) << readFile(c.out());
        EXPECT_EQ(h.seqno, seqno);
        EXPECT_EQ(h.opcode, 15);
        ++seqno;
    }
    kill(pid, SIGTERM);
    EXPECT_TRUE(exitedWithZero(pid));
}

// Memory that cannot be had ends the controller through its exit routine
// with cause 102 and, like every other end, status 0.
TEST(TscExit, MemoryThatCannotBeHadEndsWithCause102AndStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child starts afresh with this: a refused allocation answers null
    // under the sanitizers too.
    const char *had = getenv("ASAN_OPTIONS");
    const std::string saved = had ? had : "";
    setenv("ASAN_OPTIONS",
           (saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    EXPECT_EXIT(
        {
            zor_openlog_daemon("tsc", nullptr, 1, "LOG_DEBUG");
            tscExitHook = [](int cause) { tscexit(cause); };
            gcalloc(INT_MAX, INT_MAX);
            _exit(1);
        },
        testing::ExitedWithCode(0), "gcalloc: calloc failed.*failed in memory allocation");
    if (had)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace
