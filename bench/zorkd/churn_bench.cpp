// A long churn against the kernel daemon of this build: clients connect,
// register, ask for allocations, start a container on each grant, stop it,
// free the allocation, and drop their connection every few rounds, for
// CHURN_BENCH_SECONDS (default 1200, 20 minutes). Printed: the rounds made,
// the daemon's resident memory and open descriptors after the warm-up and at
// the end (with their ratio), and the work directory's size: at its largest
// in each half of the run (their ratio), and the files that grow with the run
// alone beside the bound their settings give (the data stream twice
// TAV_DATA_MAXSIZE, the container event file TAV_CONTAINER_EVENT_MAXSIZE).
// Reproduce with:
//   CHURN_BENCH_SECONDS=120 build-rel/bench/churn_bench
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"

namespace {

using Clock = std::chrono::steady_clock;

// 4 hosts of 4 cpus each (kSlots feeds cpus= below) and 4 client threads. Each client reconnects
// after 25 rounds. kDataMaxMb and kEventMaxKb set both the daemon's settings and the printed
// bound.
constexpr int kHosts = 4;
constexpr int kSlots = 4;
constexpr int kClients = 4;
constexpr int kRoundsPerConnection = 25;
constexpr int kDataMaxMb = 1;
constexpr int kEventMaxKb = 1024;

// Guards grantedHost, which onGrant writes from the callback and client threads read and erase
// through hostOf and forget.
std::mutex grantsMutex;
std::map<std::string, std::string> grantedHost;  // allocation id -> a host it got

int onGrant(zor_allocreply_t *reply) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    // A reply is recorded only with an allocation id, a nonzero count and a first host. A later
    // reply for the same id overwrites the entry.
    if (reply->allocId && reply->count > 0 && reply->hosts[0].host)
        grantedHost[reply->allocId] = reply->hosts[0].host;
    return 0;
}

// An empty string means no grant has been seen yet; churn polls on this.
std::string hostOf(const std::string &id) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    auto it = grantedHost.find(id);
    return it == grantedHost.end() ? "" : it->second;
}

void forget(const std::string &id) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    grantedHost.erase(id);
}

zorCallbacks callbacks{onGrant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string thisHost() {
    // Zero-filled, with one byte held back from gethostname, so the name stays NUL-terminated even
    // if it is truncated.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string hostName(int n) {
    // Host 1 is this machine. The others are hostB, hostC and hostD: for n = 2, 'A' + 1 is 'B'.
    return n == 1 ? thisHost() : "host" + std::string(1, static_cast<char>('A' + n - 1));
}

// One snapshot: daemon resident memory in KB, open descriptor count, and total bytes of regular
// files under the work directory.
struct Sample {
    long rssKb = 0;
    int fds = 0;
    uintmax_t workBytes = 0;
};

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

int fdCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // An error opening or advancing the listing ends the count early; a vanished process gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

uintmax_t dirBytes(const std::string &dir) {
    uintmax_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const uintmax_t size = it->file_size(sizeError);
            if (!sizeError) n += size;
        }
    }
    return n;
}

Sample sample(pid_t pid, const std::string &work) {
    return {rssKb(pid), fdCount(pid), dirBytes(work)};
}

// Shared by all client threads, hence atomics.
std::atomic<long> rounds{0}, failures{0}, connections{0};
std::atomic<int> firstError{0};

void failed() {
    int expected = 0;
    // Only the first failure's code is kept, because the swap succeeds only while the value is 0.
    // A zero zor_errno is stored as -1 so later failures cannot replace it.
    firstError.compare_exchange_strong(expected, zor_errno ? zor_errno : -1);
    failures++;
}

// One client: connections of a few rounds each until the end.
void churn(int port, int index, Clock::time_point end) {
    const std::string name = "churn" + std::to_string(index);
    while (Clock::now() < end) {
        ZorConnPtr conn = openRegistered(port, name, &callbacks, 20);
        if (!conn) {
            failed();
            // Waits 100 ms before retrying so an unreachable daemon does not cause a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        connections++;
        // The loop also checks the end time, so a connection can stop mid-batch. Leaving the loop
        // ends conn's scope, which drops the connection.
        for (int r = 0; r < kRoundsPerConnection && Clock::now() < end; r++) {
            zor_allocreq_t req{};
            req.name = const_cast<char *>("churn");
            // Odd-indexed clients use /a and even ones /b, the two consumers of the shared tree
            // configured in main.
            req.consumer = const_cast<char *>(index % 2 ? "/a" : "/b");
            req.resourceGroup = const_cast<char *>("G1");
            req.resreq = const_cast<char *>("");
            req.max = 1;
            char *out = nullptr;
            if (zor_allocreq(conn.get(), &req, &out) != 0 || !out) {
                // A failed request skips the round count but still uses one of the connection's 25
                // rounds.
                failed();
                continue;
            }
            std::string id = out;
            free(out);
            std::string host;
            // The grant arrives through onGrant. This polls for at most 200 × 10 ms = 2 s, and
            // with no host the container step is skipped while the allocation is still freed.
            for (int wait = 0; wait < 200 && (host = hostOf(id)).empty(); wait++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!host.empty()) {
                zor_container_start_req_t start{};
                start.allocId = const_cast<char *>(id.c_str());
                start.host = const_cast<char *>(host.c_str());
                start.name = const_cast<char *>("c");
                start.spec = zor_create_containerSpec();
                start.spec->command = strdup("true");
                char *cid = nullptr;
                if (zor_startcontainer(conn.get(), &start, &cid) == 0 && cid) {
                    // Stops the container with SIGTERM, converted to its protocol index.
                    zor_container_signal_req_t sig{cid, zor_sigtoindex(SIGTERM), 0};
                    if (zor_signalcontainer(conn.get(), &sig) != 0) failed();
                } else {
                    failed();
                }
                free(cid);
                zor_free_containerSpec(start.spec);
            }
            // zor_allocfree takes a char **, and id keeps the pointed-to text alive for the call.
            char *text = id.data();
            if (zor_allocfree(conn.get(), &text) != 0) failed();
            // Drops the map entry so grantedHost does not grow over the run.
            forget(id);
            rounds++;
        }
    }
}

}  // namespace

int main() {
    const char *env = getenv("CHURN_BENCH_SECONDS");
    // A missing, zero, negative or non-numeric value falls back to 1200 seconds.
    const int seconds = env && atoi(env) > 0 ? atoi(env) : 1200;
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a", "b"});
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
    cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
    cluster.setConf("TAV_DATA_MAXSIZE", std::to_string(kDataMaxMb));
    cluster.setConf("TAV_CONTAINER_EVENT_MAXSIZE", std::to_string(kEventMaxKb));
    cluster.setConf("TAV_CONTAINER_CLEANPERIOD", "60");
    // The data stream sits inside the work directory, so it counts in every size sample.
    cluster.setConf("TAV_DATA_FILE", cluster.path("work/zorkd/stream"));
    std::string hosts = "cluster c1\nadmin ops\n";
    for (int n = 1; n <= kHosts; n++)
        hosts += "host " + hostName(n) + " " + E2eCluster::loopbackAddr(n) +
                 " cpus=" + std::to_string(kSlots) + "\n";
    if (!cluster.startLdm(hosts)) {
        fprintf(stderr, "the ldm did not start\n");
        return 1;
    }
    for (int n = 1; n <= kHosts; n++) {
        // Each host's settings file is written before that host's rxm starts.
        std::ofstream(cluster.path("rxm." + hostName(n) + ".settings")) << "fake_exec=1\n";
        cluster.startRxm(hostName(n), n);
    }
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    if (!zorkd) {
        fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    const std::string work = cluster.path("work");
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) clients.emplace_back(churn, cluster.kdPort(), i, end);
    // The first sample after a warm-up: every client connected, the tables sized.
    const auto warm = begin + std::chrono::seconds(std::min(10, seconds / 4));
    std::this_thread::sleep_until(warm);
    const Sample first = sample(zorkd->pid, work);
    // The largest size in each half of the run: a directory that only grows
    // shows it as a ratio well above 1.
    const auto half = warm + (end - warm) / 2;
    // The first half starts from the warm-up sample, and the second half starts at 0.
    uintmax_t largest = first.workBytes, firstHalf = first.workBytes, secondHalf = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uintmax_t now = dirBytes(work);
        largest = std::max(largest, now);
        (Clock::now() < half ? firstHalf : secondHalf) =
            std::max(Clock::now() < half ? firstHalf : secondHalf, now);
    }
    // Joining first means the last sample sees no client traffic in flight.
    for (std::thread &t : clients) t.join();
    const Sample last = sample(zorkd->pid, work);
    largest = std::max(largest, last.workBytes);
    // The end sample counts toward the overall maximum and the second half.
    secondHalf = std::max(secondHalf, last.workBytes);
    // The files that grow with the run alone: the data stream and its one
    // rotated copy, the container event file (compacted past its bound).
    const double bound = 2.0 * kDataMaxMb * 1048576 + kEventMaxKb * 1024.0;
    std::vector<std::pair<uintmax_t, std::string>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError))
            files.emplace_back(it->file_size(sizeError),
                               std::filesystem::relative(it->path(), work).string());
    }
    // Reverse iterators sort by size descending, with the path breaking ties.
    std::sort(files.rbegin(), files.rend());
    printf(
        "churn_bench: %d s, %d clients, %ld rounds (%.1f/s), %ld connections, %ld failed "
        "calls (first error %d)\n",
        seconds, kClients, rounds.load(), rounds.load() / static_cast<double>(seconds),
        connections.load(), failures.load(), firstError.load());
    printf("zorkd memory (VmRSS): %.1f MB after warm-up, %.1f MB at the end (%.2f)\n",
           first.rssKb / 1024.0, last.rssKb / 1024.0,
           first.rssKb > 0 ? last.rssKb / static_cast<double>(first.rssKb) : 0.0);
    printf("zorkd descriptors: %d after warm-up, %d at the end (%.2f)\n", first.fds, last.fds,
           first.fds > 0 ? last.fds / static_cast<double>(first.fds) : 0.0);
    printf("work directory: %.0f KB after warm-up, %.0f KB at most, %.0f KB at the end\n",
           first.workBytes / 1024.0, largest / 1024.0, last.workBytes / 1024.0);
    printf("work directory at most in the first half %.0f KB, in the second %.0f KB (%.2f)\n",
           firstHalf / 1024.0, secondHalf / 1024.0,
           firstHalf > 0 ? secondHalf / static_cast<double>(firstHalf) : 0.0);
    uintmax_t growing = 0;
    for (const auto &[size, name] : files)
        if (name.find("stream") != std::string::npos || name == "zorkd/container/event")
            growing += size;
    printf(
        "data stream and container event file at the end: %.0f KB, their bound %.0f KB "
        "(%.2f)\n",
        growing / 1024.0, bound / 1024.0, growing / bound);
    // Lists at most the six largest files.
    for (size_t i = 0; i < files.size() && i < 6; i++)
        printf("  %8.0f KB  %s\n", files[i].first / 1024.0, files[i].second.c_str());
    return 0;
}
