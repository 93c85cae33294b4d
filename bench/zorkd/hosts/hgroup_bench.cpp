// Resource groups on 1,000, 5,000 and 20,000 hosts, each figure beside a peer
// from the same run:
//  - reading ResourceGroups.xml (a list naming every host, a requirement group
//    and an all-host group) and building the memberships, with the ratio of
//    per-host time to that at 1,000 hosts (goal under 2: nothing quadratic);
//  - taking and giving back one slot on 5,000 accounts, with the
//    shared-resource limit beside the same loop without it.
// Goals are printed as counters, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/resreq_fixture.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string writeGroups(int hosts) {
    std::string xml =
        "<ResourceGroupConfiguration><ResourceGroup ResourceGroupName=\"list\">"
        "<ResourceList>";
    for (int i = 0; i < hosts; i++)
        xml += "<ResourceEntry ResourceID=\"h" + std::to_string(i) + "\" availableSlots=\"2\"/>";
    xml +=
        "</ResourceList></ResourceGroup><ResourceGroup ResourceGroupName=\"req\">"
        "<ResourceRequirement>select(maxmem &gt; 3000)</ResourceRequirement></ResourceGroup>"
        "<ResourceGroup ResourceGroupName=\"all\"/></ResourceGroupConfiguration>";
    char path[] = "/tmp/hgroupbench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    fputs(xml.c_str(), f);
    fclose(f);
    return path;
}

double perHostAt1000 = 0;

void BM_ReadAndPopulate(benchmark::State &state) {
    int hosts = static_cast<int>(state.range(0));
    ResReqFixture f(hosts);
    hashtab_t *saved = resGroups.hgtab;
    resGroups.hgtab = nullptr;
    std::string path = writeGroups(hosts);
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (xmlresgroupinit(path.c_str()) != 0) state.SkipWithError("read failed");
        populateHostGroups();
        total += seconds(start);
        freeResGroups();
    }
    resGroups.hgtab = saved;
    unlink(path.c_str());
    double each = total / static_cast<double>(state.iterations());
    double perHost = each / hosts;
    if (hosts == 1000) perHostAt1000 = perHost;
    state.counters["ms"] = each * 1e3;
    if (perHostAt1000 > 0)
        state.counters["per_host_ratio_to_1000_goal_under_2"] = perHost / perHostAt1000;
}

double eatFeedWithout = 0;

void BM_EatFeed(benchmark::State &state) {
    bool limited = state.range(0) != 0;
    ResReqFixture f(5000);
    HostGroup *g = newHostGroup("G");
    makeGroupSets(g, 15000);
    g->availableSlots = 4;
    std::vector<HostAcct *> accts;
    for (size_t i = 4; i < f.size(); i++) accts.push_back(addHostAcct2Group(g, f.at(i)));
    Allocation alloc{};
    alloc.compiledResReq = limited ? compileResReq("rusage(scratch=1)") : nullptr;
    HostAcct mine{};
    mine.group = g;
    double total = 0;
    long ops = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (HostAcct *a : accts) {
            eatNslots(g, a, 1, 2, &alloc);
            mine.host = a->host;
            feedHostGroup(&mine, 1, 0, 0, &alloc);
        }
        total += seconds(start);
        ops += static_cast<long>(accts.size());
    }
    double rate = static_cast<double>(ops) / total;
    if (!limited) eatFeedWithout = rate;
    state.counters["eat_feed_per_s"] = rate;
    if (limited && eatFeedWithout > 0) state.counters["ratio_to_unlimited"] = rate / eatFeedWithout;
    if (auto *r = static_cast<ResReq *>(alloc.compiledResReq)) {
        freeRusageQ(r->rusage);
        freeResReq(&r);
    }
    freeHostGroup(g);
}

}  // namespace

BENCHMARK(BM_ReadAndPopulate)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EatFeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
