// Consumers added one at a time over loopback to the daemon program of this
// build, with a flat hierarchy (and one policy tree) of 5,000 and then
// 50,000 leaves: milliseconds per add (median and p99), each add rewriting
// ConsumerTrees.xml, beside writing, syncing and renaming the same bytes in
// the same directory (the limit), and their ratio. The second size also
// reports how much the per-add time grew beside how much the file grew: a
// faster growth than the file's is a defect. The same sizes, as children of
// one consumer, give rows for a resource plan replaced by sending back the
// daemon's own plan text for that consumer, and for a policy parameter change,
// each beside the same limit and with the same growth ratio.
// Reproduce with:
//   build/bench/consumer_admin_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/channel/sec_plugin.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"
#include "tests/support/xdr_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string trees(int leaves) {
    std::string h, t;
    for (int i = 0; i < leaves; i++) {
        h += cat("    <Consumer ConsumerName=\"c", i, "\"/>\n");
        t += cat("    <Consumer ConsumerName=\"c", i, "\"/>\n");
    }
    return cat("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
               "<DistributionPolicyConfiguration "
               "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n",
               "  <Version>1.2</Version>\n  <ConsumerHierarchy>\n", h,
               "  </ConsumerHierarchy>\n  <DistributionTree DistributionTreeName=\"t\">\n", t,
               "  </DistributionTree>\n</DistributionPolicyConfiguration>\n");
}

std::string addBody(const std::string &name) {
    zor_consumer_prop_t p{};
    p.name = const_cast<char *>(name.c_str());
    p.execUser = const_cast<char *>("");
    p.value2 = 1;
    return xdrString("") + encodeText(xdr_zor_consumer_prop, &p);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Writes, syncs and renames `bytes` over a file in `dir`; milliseconds.
double safeWrite(const std::string &dir, const std::string &bytes) {
    const std::string path = dir + "/limit.xml", tmp = path + ".tmp";
    auto start = Clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fsync(fd) != 0)
        return -1;
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) return -1;
    return ms(Clock::now() - start);
}

double smallAdd = 0, smallFile = 0;

void BM_AddConsumer(benchmark::State &state) {
    const int leaves = static_cast<int>(state.range(0));
    const int adds = leaves > 10000 ? 20 : 100;
    E2eCluster cluster;
    {
        FILE *f = fopen(cluster.path("ConsumerTrees.xml").c_str(), "w");
        const std::string text = trees(leaves);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
    if (!cluster.startZorkd()) return state.SkipWithError("zorkd did not start");
    KernelClient conn(cluster.kdPort());
    std::vector<double> perAdd, limit;
    for (auto _ : state) {
        for (int i = 0; i < adds; i++) {
            auto start = Clock::now();
            KernelClient::Reply reply;
            if (!conn.request(ZOR_CONSUMER_ADD, addBody(cat("new", i))) || !conn.read(&reply) ||
                reply.header.status != 0)
                return state.SkipWithError("an add failed");
            perAdd.push_back(ms(Clock::now() - start));
        }
    }
    const std::string bytes = readFile(cluster.path("ConsumerTrees.xml"));
    for (int i = 0; i < adds; i++) limit.push_back(safeWrite(cluster.dir(), bytes));
    const double median = percentile(perAdd, 0.5), p99 = percentile(perAdd, 0.99);
    const double limitMedian = percentile(limit, 0.5);
    state.counters["add_ms_median"] = median;
    state.counters["add_ms_p99"] = p99;
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["write_ms_median"] = limitMedian;
    state.counters["add_vs_write"] = median / limitMedian;
    if (leaves <= 10000) {
        smallAdd = median;
        smallFile = static_cast<double>(bytes.size());
    } else if (smallAdd > 0) {
        state.counters["add_growth"] = median / smallAdd;
        state.counters["file_growth"] = static_cast<double>(bytes.size()) / smallFile;
    }
}
BENCHMARK(BM_AddConsumer)->Arg(5000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One parent p with `leaves` children, in the hierarchy and in tree t.
std::string parentTrees(int leaves) {
    std::string kids;
    for (int i = 0; i < leaves; i++) kids += cat("      <Consumer ConsumerName=\"c", i, "\"/>\n");
    return cat(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
        "<DistributionPolicyConfiguration "
        "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n",
        "  <Version>1.2</Version>\n  <ClusterAdmin>Admin</ClusterAdmin>\n",
        "  <ConsumerHierarchy>\n    <Consumer ConsumerName=\"p\">\n", kids,
        "    </Consumer>\n  </ConsumerHierarchy>\n",
        "  <DistributionTree DistributionTreeName=\"t\">\n    <Consumer ConsumerName=\"p\">\n",
        kids, "    </Consumer>\n  </DistributionTree>\n</DistributionPolicyConfiguration>\n");
}

// The string of a one-string reply body.
std::string replyText(const std::string &body) {
    if (body.size() < 4) return "";
    uint32_t len = 0;
    memcpy(&len, body.data(), 4);
    return body.substr(4, ntohl(len));
}

double smallPlan[2] = {0, 0};

// Arg 1: 0 for the plan (104), 1 for the policy parameter (125).
void BM_PlanAdmin(benchmark::State &state) {
    const int leaves = static_cast<int>(state.range(0));
    const int which = static_cast<int>(state.range(1));
    const int requests = leaves > 10000 ? 10 : 40;
    E2eCluster cluster;
    {
        FILE *f = fopen(cluster.path("ConsumerTrees.xml").c_str(), "w");
        const std::string text = parentTrees(leaves);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Admin's password "secret" under salt s1.
    const std::string passwd = cluster.writePrivate(
        "passwd", "Admin:s1:e3de776a85b2811af9692ecbac518a556f915beb047f07b2da7dcdd29979e9e0\n");
    const std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
    cluster.useSecPlugin("sec_tav_default",
                         cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
    cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
    if (!cluster.startZorkd()) return state.SkipWithError("zorkd did not start");
    KernelClient conn(cluster.kdPort());
    if (logonAs(conn, "Admin", "secret").client != SEC_AUTH_COMPLETE)
        return state.SkipWithError("no logon");
    KernelClient::Reply plan;
    if (!conn.request(ZOR_GET_RESOURCE_PLAN, xdrString("")) || !conn.read(&plan))
        return state.SkipWithError("no plan");
    const std::string body = which == 0
                                 ? xdrString("/p") + xdrString(replyText(plan.body).c_str())
                                 : xdrInt(1) + xdrString("ShareReclaim") + xdrString("Disable");
    const int opcode = which == 0 ? ZOR_SET_RESOURCE_PLAN : ZOR_SET_POLICY_PARAM;
    std::vector<double> per, limit;
    for (auto _ : state) {
        for (int i = 0; i < requests; i++) {
            auto start = Clock::now();
            KernelClient::Reply reply;
            if (!conn.request(opcode, body) || !conn.read(&reply) || reply.header.status != 0)
                return state.SkipWithError("a request failed");
            per.push_back(ms(Clock::now() - start));
        }
    }
    const std::string bytes = readFile(cluster.path("ConsumerTrees.xml"));
    for (int i = 0; i < requests; i++) limit.push_back(safeWrite(cluster.dir(), bytes));
    const double median = percentile(per, 0.5), limitMedian = percentile(limit, 0.5);
    state.counters["request_ms_median"] = median;
    state.counters["request_ms_p99"] = percentile(per, 0.99);
    state.counters["write_ms_median"] = limitMedian;
    state.counters["request_vs_write"] = median / limitMedian;
    if (leaves <= 10000)
        smallPlan[which] = median;
    else if (smallPlan[which] > 0)
        state.counters["growth"] = median / smallPlan[which];
}
BENCHMARK(BM_PlanAdmin)
    ->Args({5000, 0})
    ->Args({50000, 0})
    ->Args({5000, 1})
    ->Args({50000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
