// A work directory for the store's tests: a temporary root with the daemon
// record pointing its work directory there, the daemon log going to a file
// in the root, and every kind's paths forgotten again at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/statfile.h"

class StoreDir {
  public:
    StoreDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorstore.XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        record_ = ZorkdRecord{};
        record_.systemTimer = 10;
        work_ = root_ + "/work";
        record_.workDir = work_.data();
        zkd = &record_;
        zor_openlog("zorkd", root_.c_str(), LOGSTREAM_FILE, "LOG_DEBUG");
    }
    ~StoreDir() {
        for (StatusKind *k : {&hostStore, &containerStore, &clientStore, &allocationStore,
                              &consumerStore, &metadataStore})
            objdirfree(*k);
        free(zorkdDir.path);
        zorkdDir.path = nullptr;
        zkd = nullptr;
        zor_closelog();
        zor_clock_release();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    StoreDir(const StoreDir &) = delete;
    StoreDir &operator=(const StoreDir &) = delete;

    ZorkdRecord &record() { return record_; }
    const std::string &root() const { return root_; }
    std::string work(const std::string &rel = "") const {
        return rel.empty() ? work_ : work_ + "/" + rel;
    }

    // Makes the daemon directory and the kind's paths without the lock.
    void setUp(StatusKind &kind) {
        std::filesystem::create_directories(work_ + "/zorkd");
        if (!zorkdDir.path) zorkdDir.path = strdup((work_ + "/zorkd").c_str());
        ASSERT_EQ(objdirinit(kind), 0);
    }

    // Everything logged so far.
    std::string log() const {
        std::string text;
        for (const auto &e : std::filesystem::directory_iterator(root_))
            if (e.path().filename().string().rfind("zorkd.log", 0) == 0) text += read(e.path());
        return text;
    }

    // Starts the log afresh.
    void clearLog() {
        zor_closelog();
        for (const auto &e : std::filesystem::directory_iterator(root_))
            if (e.path().filename().string().rfind("zorkd.log", 0) == 0)
                std::filesystem::remove(e.path());
        zor_openlog("zorkd", root_.c_str(), LOGSTREAM_FILE, "LOG_DEBUG");
    }

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }

  private:
    std::string root_;
    std::string work_;
    ZorkdRecord record_;
};
