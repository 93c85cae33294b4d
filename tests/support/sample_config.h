// The sample configuration of scripts/sample, filled in for an end-to-end
// cluster the way scripts/run fills it in for its own directory.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"

inline std::string thisHost() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// The file `name` of scripts/sample with the directory, this host, the user
// and each of `more` (placeholder or text -> value) put in.
inline std::string sampleFile(const E2eCluster &cluster, const std::string &name,
                              const std::map<std::string, std::string> &more = {}) {
    std::string text = readFile(std::string(ZOR_SOURCE_DIR) + "/scripts/sample/" + name);
    const passwd *pw = getpwuid(getuid());
    std::map<std::string, std::string> all = more;
    all["@DIR@"] = cluster.dir();
    all["@HOST@"] = thisHost();
    all["@USER@"] = pw ? pw->pw_name : "";
    all.emplace("@SECRET@", "a-test-cluster-secret");
    for (const auto &[from, to] : all)
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}
