// Captures the base library's log in tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/core/qm_log.h"

// Sends standard error, where the base log is opened with every level, to a file for the life
// of the object.
class LogCapture {
  public:
    explicit LogCapture(const char *ident = "test") {
        qm_logopen(ident, nullptr, 1, "LOG_DEBUG3");
        fflush(stderr);
        saved_ = dup(2);
        char tmpl[] = "/tmp/baselogXXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        dup2(fd, 2);
        close(fd);
    }
    ~LogCapture() {
        restore();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // What was written so far; the capture goes on.
    const std::string &text() {
        fflush(stderr);
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        text_ = s.str();
        return text_;
    }
    bool has(const std::string &part) { return text().find(part) != std::string::npos; }
    int count(const std::string &part) {
        const std::string &all = text();
        int n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) n++;
        return n;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::string path_;
    std::string text_;
};
