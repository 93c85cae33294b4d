// Asks the stand-in DNS server of the service director for a name, through
// its own query mode (`sd_dns -q`), as a shell would.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The addresses the server on 127.0.0.1:port gives for the name; none when
// it has none or does not answer.
inline std::vector<std::string> sdDnsLookup(const std::string &name, int port) {
    std::string cmd = std::string(ZOR_BINARY_DIR) + "/bin/sd_dns -q " + name + " -p " +
                      std::to_string(port) + " 2>/dev/null";
    std::vector<std::string> out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[128];
        while (fgets(line, sizeof line, p)) out.emplace_back(line, strcspn(line, "\n"));
        pclose(p);
    }
    return out;
}
