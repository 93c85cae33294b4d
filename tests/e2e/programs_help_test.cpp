// Every program of the build prints its usage and exits 0 when asked with -h.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

TEST(ProgramsHelp, EachPrintsItsUsageAndExitsZero) {
    struct Case {
        const char *program;  // under the build directory
        const char *usage;    // the start of its usage line
    };
    const Case cases[] = {
        {"bin/zorkd", "Usage: zorkd "},
        {"bin/tavsc", "Usage: tavsc "},
        {"bin/ldm", "usage: ldm "},
        {"bin/rxm", "usage: rxm "},
        {"bin/sd_dns", "usage: sd_dns "},
        {"platform/yauth/yauth", "usage: yauth "},
        {"bin/tscservice", "usage: tscservice "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const std::string command =
            std::string(ZOR_BINARY_DIR) + "/" + c.program + " -h 2>&1 </dev/null";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[1024];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
        EXPECT_EQ(0u, out.find(c.usage)) << out;
    }
}

}  // namespace
