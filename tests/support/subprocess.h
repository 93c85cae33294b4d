// Runs process-wide state changes in a forked child so tests stay independent.
#pragma once

#include <functional>

// Forks, runs `body` in the child and returns its result as the exit status
// (or 128 + signal number when the child is killed).
int runInChild(const std::function<int()> &body);

// Runs `body` in a forked child and returns 0 when none of its test expectations failed, 1 when
// one did (the child's report is flushed before it ends).
int runChecksInChild(const std::function<void()> &body);
