// Preloads a hosts file whose one range puts every name under one first label (x.y[1-N]), for a
// small and a ten times larger N, and prints the time per name of each and their ratio: about 1
// while the preload stays linear, about 10 were it quadratic. A range of names with distinct
// first labels (h[1-N]) is timed beside it as the peer.
//
// The preload runs once per process, so each figure comes from a forked child.
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/names/hostcache.h"

namespace {

// Seconds per name to preload "10.1.0.1 <prefix>[1-n]", measured in a child; negative on failure.
double secondsPerName(const std::string &prefix, int n) {
    char tmpl[] = "/tmp/hostspreloadXXXXXX";
    if (!mkdtemp(tmpl)) return -1;
    std::string dir = tmpl;
    std::ofstream(dir + "/hosts") << "10.1.0.1 " << prefix << "[1-" << n << "]\n";
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto start = std::chrono::steady_clock::now();
        hostCacheParams params{};
        params.hostsDir = dir.c_str();
        ns_setParams_(&params);
        std::string last = prefix + std::to_string(n);
        addrinfo *list = ns_getAddrinfoByName_(last.c_str());
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        double perName = list ? took.count() / n : -1;
        freeDupAddrinfo(list);
        if (write(fds[1], &perName, sizeof perName) != sizeof perName) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double perName = -1;
    if (pid < 0 || read(fds[0], &perName, sizeof perName) != sizeof perName) perName = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    unlink((dir + "/hosts").c_str());
    rmdir(dir.c_str());
    return perName;
}

}  // namespace

int main() {
    constexpr int kSmall = 9900, kLarge = 99000;  // the preload caps a file at 100,000 names
    for (const char *prefix : {"x.y", "h"}) {
        double small = secondsPerName(prefix, kSmall);
        double large = secondsPerName(prefix, kLarge);
        if (small <= 0 || large <= 0) {
            fprintf(stderr, "preload of %s[1-N] failed\n", prefix);
            return 1;
        }
        printf("%s[1-N]: %.2f us/name at N=%d, %.2f us/name at N=%d, ratio %.2f\n", prefix,
               small * 1e6, kSmall, large * 1e6, kLarge, large / small);
    }
    return 0;
}
