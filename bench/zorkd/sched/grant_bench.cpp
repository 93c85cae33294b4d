// Grants as a user sees them: the daemon program of this build with the
// stand-in ldm serving 2,000 and 5,000 hosts of 4 slots, one consumer /a over
// all of them, and clients on the client library, each keeping a number of
// one-slot allocations outstanding: request (8), grant notice (27) delivered
// to the allocReply callback, free (10), and again. After a warm-up, a
// measured window gives grants per second and request-to-grant p50/p99.
// Beside them, from the same run, the loop's own limits: keep-alive round
// trips per second over the same connections, and fdatasync per second of a
// small record written to the daemon's work directory (one sync per write).
// Printed, never pass/fail. Reproduce with:
//   build/bench/grant_bench
// GRANT_BENCH_SECONDS sets the measured window of each row (default 6),
// GRANT_BENCH_HOSTS the host counts ("2000,5000").
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/host_cluster.h"
#include "bench/support/rxm_acceptor.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kLimitWindow = std::chrono::seconds(1);

double envNumber(const char *name, double fallback) {
    const char *v = getenv(name);
    return v && *v ? atof(v) : fallback;
}

std::vector<int> hostCounts() {
    const char *v = getenv("GRANT_BENCH_HOSTS");
    std::vector<int> out;
    std::stringstream in(v && *v ? v : "2000,5000");
    for (std::string word; std::getline(in, word, ',');)
        if (int n = atoi(word.c_str()); n > 0) out.push_back(n);
    return out;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double at(std::vector<double> &sorted, int percent) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(percent) / 100)];
}

// ---- what the callbacks and the client threads share ----

struct Client;

// One allocation between its request and its free.
struct Pending {
    Client *client = nullptr;  // null while only the grant has been seen
    Clock::time_point requested{}, granted{};
    bool isGranted = false;
};

struct Client {
    zorConn *conn = nullptr;
    std::thread thread;
    std::condition_variable wake;
    std::deque<std::string> granted;  // grants still to free, oldest first
    std::vector<std::string> open;    // every id requested and not yet freed
    int keepAlives = 0;
    bool failed = false;
};

std::mutex registryMutex;
std::unordered_map<std::string, Pending> registry;
// Request-to-grant times in ms, with the grant's time.
std::vector<std::pair<Clock::time_point, double>> samples;

// Under registryMutex: a grant whose request is known.
void completed(const std::string &id, Pending &p) {
    samples.emplace_back(p.granted, ms(p.granted - p.requested));
    p.client->granted.push_back(id);
    p.client->wake.notify_one();
}

int onAllocReply(zor_allocreply_t *reply) {
    const auto now = Clock::now();
    if (!reply || !reply->allocId) return 0;
    std::lock_guard<std::mutex> lock(registryMutex);
    Pending &p = registry[reply->allocId];
    if (p.isGranted) return 0;
    p.isGranted = true;
    p.granted = now;
    if (p.client) completed(reply->allocId, p);
    return 0;
}

zorCallbacks callbacks() {
    zorCallbacks cb{};
    cb.allocReply = onAllocReply;
    return cb;
}

zorConn *openClient(int port, const std::string &name) {
    return openBenchClient(port, name, callbacks());
}

// One one-slot allocation of /a; false when the request failed.
bool request(Client &c) {
    zor_allocreq_t req{};
    req.consumer = const_cast<char *>("/a");
    req.resourceGroup = const_cast<char *>("G1");
    req.resreq = const_cast<char *>("");
    req.min = 1;
    req.max = 1;
    char *id = nullptr;
    const auto t0 = Clock::now();
    int rc = zor_allocreq(c.conn, &req, &id);
    free(req.name);
    if (rc != 0 || !id) {
        free(id);
        return false;
    }
    std::string key = id;
    free(id);
    std::lock_guard<std::mutex> lock(registryMutex);
    c.open.push_back(key);
    Pending &p = registry[key];
    p.client = &c;
    p.requested = t0;
    if (p.isGranted) completed(key, p);
    return true;
}

bool release(Client &c, const std::string &id) {
    char *text = const_cast<char *>(id.c_str());
    bool ok = zor_allocfree(c.conn, &text) == 0;
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(id);
    std::erase(c.open, id);
    return ok;
}

bool keepAlive(zorConn *conn) {
    int len = 0;
    char *msg = zor_headeronly(ZOR_CLIENT_SYNC, &len);
    if (!msg) return false;
    zor_msghdr reply;
    int n = callzorkd(conn, msg, len, &reply, nullptr, ZOR_CLIENT_SYNC_ACK);
    free(msg);
    return n >= 0;
}

std::atomic<bool> stopCycles{false};

// A client's cycles: `outstanding` requests in flight, each grant freed and
// replaced by a new request until told to stop.
void cycle(Client &c, int outstanding) {
    for (int i = 0; i < outstanding; i++)
        if (!request(c)) {
            c.failed = true;
            return;
        }
    while (!stopCycles) {
        std::string id;
        {
            std::unique_lock<std::mutex> lock(registryMutex);
            if (!c.wake.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return !c.granted.empty(); }))
                continue;
            id = c.granted.front();
            c.granted.pop_front();
        }
        if (!release(c, id) || !request(c)) {
            c.failed = true;
            return;
        }
    }
}

// ---- the daemon ----

struct Daemon {
    E2eCluster cluster;
    std::unique_ptr<RxmAcceptor> rxms;
    zorConn *admin = nullptr;  // for the host summary
    bool up = false;

    explicit Daemon(int hosts) {
        if (!startHostCluster(cluster, hosts, &rxms)) return;
        admin = openClient(cluster.kdPort(), "grant_bench_admin");
        if (!admin) return;
        // Ready once every host is up in the daemon's table.
        up = E2eCluster::waitFor([&] { return okHosts() >= hosts; }, 300s);
        if (!up) fprintf(stderr, "grant_bench: %d of %d hosts are up\n", okHosts(), hosts);
    }
    ~Daemon() {
        if (admin) zor_close(admin);
    }
    int okHosts() {
        zor_hostsummary_t s{};
        int n = -1;
        if (zor_hostsummary(admin, &s) == 0)
            for (int i = 0; i < s.stateCount; i++)
                if (s.stateNames[i] && std::string(s.stateNames[i]) == "OK") n = s.stateHosts[i];
        zor_free_hostsummary(&s);
        return n;
    }
    std::string workDir() const { return cluster.path("work"); }
    std::string output() const {
        std::ifstream in(cluster.path("zorkd.out"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Syncs per second of a small record written to a file in `dir`, one
// fdatasync per write, written as the journal writes: over zeros the file
// was grown with, so that a sync changes no size.
double syncRate(const std::string &dir) {
    std::string path = dir + "/grant_bench.sync";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::vector<char> zeros(1 << 20, 0);
    if (write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()) ||
        fdatasync(fd) != 0) {
        close(fd);
        unlink(path.c_str());
        return 0;
    }
    char record[64];
    memset(record, 'r', sizeof record);
    int n = 0;
    off_t at = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < kLimitWindow) {
        if (at + static_cast<off_t>(sizeof record) > static_cast<off_t>(zeros.size())) at = 0;
        if (pwrite(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record)) break;
        at += static_cast<off_t>(sizeof record);
        fdatasync(fd);
        n++;
    }
    double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    unlink(path.c_str());
    return rate;
}

struct Row {
    int clients, outstanding;
};

struct Result {
    double grants = 0, p50 = 0, p99 = 0, keepAlives = 0, syncs = 0;
    bool ok = false;
};

Result runRow(Daemon &d, const Row &row, int rowIndex, double seconds) {
    Result r;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.clear();
        samples.clear();
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < row.clients; i++) {
        auto c = std::make_unique<Client>();
        c->conn = openClient(d.cluster.kdPort(), cat("gb", rowIndex, "_", i));
        if (!c->conn) return r;
        clients.push_back(std::move(c));
    }
    stopCycles = false;
    for (auto &c : clients) c->thread = std::thread([&c = *c, &row] { cycle(c, row.outstanding); });
    const auto start = Clock::now() + kWarmUp;
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_until(end);
    stopCycles = true;
    for (auto &c : clients) c->thread.join();

    std::vector<double> latencies;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (auto &[when, latency] : samples)
            if (when >= start && when < end) latencies.push_back(latency);
    }
    std::sort(latencies.begin(), latencies.end());
    r.grants = static_cast<double>(latencies.size()) / seconds;
    r.p50 = at(latencies, 50);
    r.p99 = at(latencies, 99);
    r.ok = !latencies.empty();
    for (auto &c : clients)
        if (c->failed) {
            fprintf(stderr, "grant_bench: a client's call failed: %s\n", zor_strerror(zor_errno));
            r.ok = false;
        }

    // The loop's limit over the same connections: one keep-alive in flight each.
    const auto kaStart = Clock::now();
    for (auto &c : clients)
        c->thread = std::thread([&c = *c, kaStart] {
            while (Clock::now() - kaStart < kLimitWindow && keepAlive(c.conn)) c.keepAlives++;
        });
    int total = 0;
    for (auto &c : clients) {
        c->thread.join();
        total += c->keepAlives;
    }
    r.keepAlives = total / std::chrono::duration<double>(Clock::now() - kaStart).count();
    r.syncs = syncRate(d.workDir());

    // What is still held goes back, so the next row starts from none.
    for (auto &c : clients) {
        std::vector<std::string> open;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            open = c->open;
        }
        for (const std::string &id : open) release(*c, id);
        zor_close(c->conn);
    }
    return r;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    RxmAcceptor::raiseFileLimit();
    const double seconds = envNumber("GRANT_BENCH_SECONDS", 6);
    const Row rows[] = {{1, 1}, {1, 4}, {8, 4}, {32, 4}};
    printf("grant_bench: %.0f s measured per row after %lld s of warm-up\n", seconds,
           static_cast<long long>(kWarmUp.count()));
    printf("%6s %7s %5s | %9s %9s %9s | %11s %7s | %8s %7s\n", "hosts", "clients", "outst",
           "grants/s", "p50 ms", "p99 ms", "keepalive/s", "g/ka", "fsync/s", "g/sync");
    fflush(stdout);
    int rowIndex = 0;
    for (int hosts : hostCounts()) {
        const auto t0 = Clock::now();
        Daemon d(hosts);
        if (!d.up) {
            std::string out = d.output();
            fprintf(stderr, "grant_bench: the daemon over %d hosts did not come up:\n%s\n", hosts,
                    out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
            continue;
        }
        fprintf(stderr, "grant_bench: %d hosts up in %.1f s\n", hosts,
                std::chrono::duration<double>(Clock::now() - t0).count());
        for (const Row &row : rows) {
            Result r = runRow(d, row, rowIndex++, seconds);
            if (!r.ok) {
                std::string out = d.output();
                fprintf(stderr, "grant_bench: row %d x %d failed:\n%s\n", row.clients,
                        row.outstanding,
                        out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
                continue;
            }
            printf("%6d %7d %5d | %9.0f %9.3f %9.3f | %11.0f %7.3f | %8.0f %7.2f\n", hosts,
                   row.clients, row.outstanding, r.grants, r.p50, r.p99, r.keepAlives,
                   r.grants / std::max(r.keepAlives, 1e-9), r.syncs,
                   r.grants / std::max(r.syncs, 1e-9));
            fflush(stdout);
        }
    }
    return 0;
}
