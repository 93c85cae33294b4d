// Helpers of the configuration-reader tests: the fixture folder, a capture of what the base
// log writes to standard error, and a child process for once-per-process state.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/core/qm_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/subprocess.h"

inline std::string fixture(const std::string &name) {
    return std::string(ZOR_SOURCE_DIR) + "/tests/base/conf/fixtures/" + name;
}

// A temporary file with the given content, removed with the object.
struct ScratchFile {
    explicit ScratchFile(const std::string &content) {
        char tmpl[] = "/tmp/conffileXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            ssize_t written = write(fd, content.data(), content.size());
            (void)written;
            close(fd);
        }
    }
    ~ScratchFile() { unlink(path.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    std::string path;
};

// Makes dir the home of this process's configuration: qmt.conf and tav.conf in it name it as
// every configuration and server directory, and QMT_ENVDIR and TAV_ENVDIR point at it. For a
// child that has not read its configuration yet.
inline void useConfDir(const std::string &dir) {
    std::ofstream(dir + "/qmt.conf") << "QMT_CONFDIR=" << dir << "\nQMT_SERVERDIR=" << dir << "\n";
    std::ofstream(dir + "/tav.conf") << "TAV_CONFDIR=" << dir << "\nTAV_SERVERDIR=" << dir << "\n";
    setenv("QMT_ENVDIR", dir.c_str(), 1);
    setenv("TAV_ENVDIR", dir.c_str(), 1);
}


// Runs body in a forked child; true when the child saw no failed expectation.
inline bool inChild(const std::function<void()> &body) {
    return runInChild([&] {
               body();
               return ::testing::Test::HasFailure() ? 1 : 0;
           }) == 0;
}
