// The controller's command line and the start-up faults that end it before
// its log opens; each case runs in a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavsc/main/tsc_main.h"

namespace {

struct ChildRun {
    int status = -1;
    std::string err;
};

ChildRun runMain(std::vector<std::string> args, const std::string &envDir) {
    char path[] = "/tmp/tscstart.XXXXXX";
    int fd = mkstemp(path);
    ChildRun r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        setenv("TAV_ENVDIR", envDir.c_str(), 1);
        std::vector<char *> argv;
        args.insert(args.begin(), "tavsc");
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 1;
        _exit(tsc_main(static_cast<int>(argv.size() - 1), argv.data()));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(path);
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
    const Case cases[] = {
        {"help", {"-h"}, 1, usage},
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
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    rmdir(tmpl);
}

}  // namespace
