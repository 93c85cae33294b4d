// The controller's command line and the start-up faults that end it before
// its log opens; each case runs in a forked child.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavsc/main/tsc_main.h"
#include "tests/support/e2e_cluster.h"

namespace {

// status is the child's exit code, or -1 when it did not exit normally; err is everything it wrote
// to standard error.
struct ChildRun {
    int status = -1;
    std::string err;
};

// Each call gets its own mkstemp file, so parallel or successive cases never read each other's
// output.
ChildRun runMain(std::vector<std::string> args, const std::string &envDir) {
    char path[] = "/tmp/tscstart.XXXXXX";
    int fd = mkstemp(path);
    ChildRun r;
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child's standard error goes to the file; the parent's stays on the terminal.
        dup2(fd, 2);
        setenv("TAV_ENVDIR", envDir.c_str(), 1);
        std::vector<char *> argv;
        // argv[0] is prepended here so that callers pass only the options.
        args.insert(args.begin(), "tavsc");
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // getopt keeps its position in optind; resetting it makes parsing start at the first
        // option.
        optind = 1;
        // _exit skips atexit handlers and the test framework's teardown in the child. Only the low
        // eight bits of tsc_main's value survive, so the 255 expected below is how a return of -1
        // would appear.
        _exit(tsc_main(static_cast<int>(argv.size() - 1), argv.data()));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal reports -1, which no case expects.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(path);
    // The file is read by path after the child has exited, so all of its output is present.
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    close(fd);
    unlink(path);
    return r;
}

TEST(TscStart, CommandLineAndEarlyFaults) {
    char tmpl[] = "/tmp/tscenv.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string empty = tmpl;  // holds no tav.conf
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;  // expected in standard error; empty: anything
    };
    const std::string usage = "Usage: tavsc [-h] [-V] [-d conf_dir] [-C tsc_conf_dir] \n";
    // Every case runs with TAV_ENVDIR set to the empty directory, so any case that gets past
    // option parsing finds no tav.conf.
    const Case cases[] = {
        {"help", {"-h"}, 0, usage},
        {"unknown option", {"-x"}, 1, usage},
        {"version", {"-V"}, 0, "Service Controller"},
        {"check without a directory", {"-C"}, 0, "No configuration path specified \n"},
        {"check of a directory without a settings file", {"-C", empty + "/"}, 0, "fatal error"},
        {"-p ignored, tav.conf missing", {"-p", "9", "-d", empty + "/"}, 255, ""},
        {"tav.conf missing", {}, 255, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun r = runMain(c.args, empty);
        EXPECT_EQ(r.status, c.status);
        // With an empty expected text, only the exit status is checked.
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    // rmdir succeeds only because nothing was ever written into the directory.
    rmdir(tmpl);
}

// With no kernel to reach it retries each second; SIGTERM ends it through the
// exit routine with its line and status 0.
TEST(TscStart, TerminatedWhileNoKernelAnswers) {
    char tmpl[] = "/tmp/tscenv.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(system(("mkdir -p " + dir + "/tsc/conf").c_str()), 0);
    std::ofstream(dir + "/tav.conf")
        << "TAV_ESRVDIR=" << dir << "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=1\n";
    std::ofstream(dir + "/tsc/conf/tavsc_conf.xml")
        << "<ServiceControllerConfiguration><TSC_PORT>0x0</TSC_PORT><TSC_PORT>" << E2eCluster::freePort()
        << "</TSC_PORT></ServiceControllerConfiguration>";
    const std::string out = dir + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // The output file is opened in the child, so all of the controller's standard error lands
        // in one file that the parent can reread.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        setenv("TAV_ENVDIR", dir.c_str(), 1);
        char a0[] = "tavsc", a1[] = "-2";
        char *argv[] = {a0, a1, nullptr};
        optind = 1;
        _exit(tsc_main(2, argv));
    }
    // The lambda rereads the whole file on each call, so it always sees the latest output.
    auto log = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Polls every 10 ms, at most 1000 times, so the test waits about ten seconds for the first
    // failed attempt.
    for (int i = 0; i < 1000 && log().find("openzor: failed to open zor") == std::string::npos; ++i)
        usleep(10000);
    ASSERT_NE(log().find("openzor: failed to open zor"), std::string::npos) << log();
    // SIGTERM is sent only after a failed attempt has been seen, so the signal arrives while the
    // controller is in its retry loop.
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    // Exit status 0 shows that the signal was handled and the process exited, rather than being
    // killed by the signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(log().find("tscexit: terminated by signal - TAVSC on host <"), std::string::npos)
        << log();
    (void)system(("rm -rf " + dir).c_str());
}

}  // namespace
