// The start-up checks: where the configuration lives, paths, ports, and the
// lines only the configuration check shows.
#include <gtest/gtest.h>

#include <string>

#include "tests/shared/log_capture.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/zkd.h"

namespace {

// Worked order: a command-line option wins over TAV_ENVDIR, which wins over TAV_CONFDIR, with /etc
// when none is set; the log line names the source that supplied the directory.
TEST(StartupChecks, EnvironmentDirectoryComesFromTheFirstSourceThatHasOne) {
    struct Case {
        const char *option;
        const char *envdir;
        const char *confdir;
        const char *dir;
        const char *from;
    };
    const Case cases[] = {
        {"/opt/a", "/opt/b", "/opt/c", "/opt/a", "(command-line)"},
        {nullptr, "/opt/b", "/opt/c", "/opt/b", "(TAV_ENVDIR)"},
        {nullptr, nullptr, "/opt/c", "/opt/c", "(TAV_CONFDIR)"},
        {nullptr, nullptr, nullptr, "/etc", "(default)"},
    };
    for (const Case &c : cases) {
        // Both variables are set per case, null for the cases that must fall through to the next
        // source.
        EnvGuard envdir("TAV_ENVDIR", c.envdir);
        EnvGuard confdir("TAV_CONFDIR", c.confdir);
        SyslogCapture log;
        zor_openlog_syslog("zorkd", "LOG_DEBUG");
        EXPECT_STREQ(getEnvDir("zorkd_init", c.option), c.dir);
        EXPECT_TRUE(
            log.logged(std::string("zorkd_init: TAV env directory: ") + c.dir + " " + c.from))
            << c.dir;
        zor_closelog();
    }
}

// checkPath returns 1 when the path exists with the requested kind; a wrong kind or a missing path
// returns 0 and logs one error, or nothing when complain is 0.
TEST(StartupChecks, PathsAndPorts) {
    ScratchDir dir;
    std::string file = dir.write("tav.conf", "X=1\n");
    struct Case {
        std::string path;
        int isDir;
        int complain;
        int result;
        const char *logged;  // or null for silence
    };
    const Case cases[] = {
        {dir.path(), 1, 1, 1, nullptr},
        {file, 0, 1, 1, nullptr},
        {file, 1, 1, 0, "x: Error: Path "},
        {dir.file("missing"), 0, 1, 0, "x: Error: file "},
        {dir.file("missing"), 1, 1, 0, "x: Error: directory "},
        {dir.file("missing"), 1, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SyslogCapture log;
        zor_openlog_syslog("zorkd", "LOG_DEBUG");
        EXPECT_EQ(checkPath("x", c.path.c_str(), c.isDir, c.complain), c.result) << c.path;
        EXPECT_EQ(log.sent().size(), c.logged ? 1u : 0u) << c.path;
        if (c.logged) {
            EXPECT_TRUE(log.logged(c.logged)) << c.path;
        }
        zor_closelog();
    }
    // Only 1 to 65535 are valid, so 0, 65536 and negatives are refused.
    for (auto [port, valid] : {std::pair{0, 0}, {1, 1}, {65535, 1}, {65536, 0}, {-5, 0}})
        EXPECT_EQ(validPort("x", port, "TAV_KD_PORT"), valid) << port;
}

// confCheckLog writes only while checkConfiguration is set; the same call with the flag cleared
// leaves no line.
TEST(StartupChecks, ConfigurationLinesShowOnlyUnderTheCheck) {
    SyslogCapture log;
    zor_openlog_syslog("zorkd", "LOG_DEBUG");
    zkdProcess.checkConfiguration = 0;
    confCheckLog("%s: hidden %d", "x", 1);
    zkdProcess.checkConfiguration = 1;
    confCheckLog("%s: shown %d", "x", 2);
    zkdProcess.checkConfiguration = 0;
    EXPECT_FALSE(log.logged("hidden"));
    EXPECT_TRUE(log.logged("x: shown 2"));
    zor_closelog();
}

}  // namespace
