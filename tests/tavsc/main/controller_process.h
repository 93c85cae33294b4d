// Starting the controller program for tests and waiting on what it logs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/text.h"

// The program with TAV_ENVDIR=dir and debugging on, its standard error in `out`.
inline pid_t startController(const std::string &dir, const std::string &out) {
    const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stderr)) _exit(127);
        setenv("TAV_ENVDIR", dir.c_str(), 1);
        execl(program.c_str(), program.c_str(), "-2", nullptr);
        _exit(127);
    }
    return pid;
}

// Waits, up to ten seconds, until the file holds `text`.
inline bool waitForText(const std::string &file, const std::string &text) {
    for (int i = 0; i < 1000; i++) {
        if (readFile(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}
