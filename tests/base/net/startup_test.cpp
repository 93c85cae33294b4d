#include "base/net/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/core/signals.h"

namespace {

// The start-up runs once per process: a fresh child checks that it sets the clock ticks and
// that a second call changes nothing.
TEST(LibStartup, SetsClockTicksOnce) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (clockticks != 0) _exit(1);
        if (libStartup_() != 0 || clockticks != getClockTicks_() || clockticks <= 0) _exit(2);
        clockticks = -5;
        if (libStartup_() != 0 || clockticks != -5) _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
