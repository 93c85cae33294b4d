/*
 * Runs test code in a forked child so that its process-wide changes do not leak, and turns how the
 * child ended into an exit code.
 */
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int runInChild(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    // Retries waitpid until it succeeds, for example after a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int runChecksInChild(const std::function<void()> &body) {
    return runInChild([&] {
        body();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}
