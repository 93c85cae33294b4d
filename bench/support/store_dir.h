// A work directory for the status-file benchmarks: a fresh folder (under
// ZOR_BENCH_DIR, else the current one) holding the daemon's "zorkd" folder,
// the daemon record pointing at it and the given stores opened there; all
// undone and removed at the end.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zorkd/frame/zkd.h"
#include "zorkd/store/statfile.h"

struct StoreBenchDir {
    explicit StoreBenchDir(std::vector<StatusKind *> opened) : stores(std::move(opened)) {
        const char *base = getenv("ZOR_BENCH_DIR");
        std::string pattern = std::string(base ? base : ".") + "/zorbench.XXXXXX";
        root = mkdtemp(pattern.data());
        std::filesystem::create_directories(root + "/zorkd");
        record.workDir = root.data();
        zkd = &record;
        zorkdDir.path = strdup((root + "/zorkd").c_str());
        for (StatusKind *s : stores) objdirinit(*s);
    }
    ~StoreBenchDir() {
        for (StatusKind *s : stores) objdirfree(*s);
        free(zorkdDir.path);
        zorkdDir.path = nullptr;
        zkd = nullptr;
        std::filesystem::remove_all(root);
    }
    StoreBenchDir(const StoreBenchDir &) = delete;
    StoreBenchDir &operator=(const StoreBenchDir &) = delete;

    std::vector<StatusKind *> stores;
    std::string root;
    ZorkdRecord record{};
};
