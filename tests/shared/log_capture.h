// Test helpers around the daemon log: a capture of what goes to the system
// log, and a scratch directory removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "tests/support/scratch_dir.h"

// One captured syslog call: its priority and a copy of its text.
struct SentSyslog {
    int priority;
    std::string text;
};

// Replaces the system-log calls for its lifetime and records them.
class SyslogCapture {
  public:
    // Publishes this object as the current capture before the ops are installed, so a callback
    // arriving right after installation finds it; a second live capture would replace the shared
    // pointer.
    SyslogCapture() {
        current() = this;
        zor_setsyslogops(&ops());
    }
    ~SyslogCapture() {
        // Uninstalls the ops before clearing the pointer, the reverse of construction, so no
        // callback runs against a null current().
        zor_setsyslogops(nullptr);
        current() = nullptr;
    }
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // Returns a copy taken under the lock, so callers can walk it while other threads keep
    // logging.
    std::vector<SentSyslog> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        // sent() is called once, so the loop walks a single snapshot.
        for (const SentSyslog &s : sent()) out.push_back(s.text);
        return out;
    }
    // Whether any line sent so far holds `part`.
    bool logged(const std::string &part) {
        for (const SentSyslog &s : sent())
            if (s.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string ident() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ident_;
    }
    int opens() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    int closes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

  private:
    // The callbacks are captureless lambdas, so they reach the live capture only through this
    // function-local pointer.
    static SyslogCapture *&current() {
        static SyslogCapture *instance = nullptr;
        return instance;
    }
    static const zorSyslogOps &ops() {
        // Built once and shared by every capture; the three lambdas fill the struct's members in
        // declaration order: open, send, close.
        static const zorSyslogOps table = {
            [](const char *ident, int, int) {
                SyslogCapture *c = current();
                std::lock_guard<std::mutex> lock(c->mutex_);
                // A null ident is stored as an empty string.
                c->ident_ = ident ? ident : "";
                c->opens_++;
            },
            [](int priority, const char *text) {
                SyslogCapture *c = current();
                std::lock_guard<std::mutex> lock(c->mutex_);
                c->sent_.push_back({priority, text});
            },
            [] {
                SyslogCapture *c = current();
                std::lock_guard<std::mutex> lock(c->mutex_);
                c->closes_++;
            },
        };
        return table;
    }

    std::mutex mutex_;
    std::vector<SentSyslog> sent_;
    std::string ident_;
    int opens_ = 0;
    int closes_ = 0;
};

// Returns the lines without their newlines; a file that cannot be opened gives an empty vector,
// because getline fails at once.
inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets or clears an environment variable for the lifetime of the guard.
class EnvGuard {
  public:
    // The old value is saved before the change so that the destructor can restore it; a null value
    // unsets the variable.
    EnvGuard(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old) old_ = old, hadOld_ = true;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back the saved value, or unsets the variable if it had none, even when this guard only
    // unset it.
    ~EnvGuard() {
        if (hadOld_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

  private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};
