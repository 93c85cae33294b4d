// The distribution pass in memory over a seeded forest: 10 groups over the
// hosts, 10 trees of 4 levels of 10 (the same 1,000 leaf consumers in each),
// waiting allocations spread over the leaves. Prints the steady pass (median,
// p99) at the fixed point (every slot of 5,000 hosts of 4 slots taken) beside
// the 10 ms goal and a plain walk of every node and allocation, the same over
// groups with slot totals but no host accounts, the flat 5,000-leaf tree, the
// preparation and demand phases alone, and the growth exponent when hosts,
// leaves and allocations double. Then the slot allocator over groups of real
// host accounts: slots granted per second from empty to the fixed point beside
// the 10,000/s goal (grant notices encoded and dropped; plain, tiles,
// balanced, whole hosts, select, order), and the time per slot as the hosts
// grow. Times are the thread's CPU time. Printed, never pass/fail.
// `sched_bench --smoke` runs the smallest size once, `--steady [dynamic]` the
// main row alone (for a profiler), `--slots [WORD]` the slot allocator rows
// (those whose label holds WORD).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/sink_channel.h"
#include "shared/channel/channel.h"
#include "shared/misc/zor_log.h"
#include "tests/support/resreq_fixture.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// The pass as the daemon's turn runs it: the pass, its grant notices, its tail.
void runPass() {
    const PassResult pass = scheduleAllPreference();
    sendGrantNotices(pass.grants);
    finishPass(pass);
}

// The pass runs on one thread: its CPU time is its figure, which a loaded
// machine disturbs far less than the wall clock.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(ts.tv_sec * 1000000000LL + ts.tv_nsec));
    }
};

std::string numbered(const char *prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

struct Size {
    int hosts;
    int fanout;  // children per inner node: three levels below the root
    int trees;
    int allocations;
    bool flat;                     // one level of fanout^3 leaves
    int slotsPerHost = 0;          // above 0: real host accounts and pooled allocations
    int maxPerAlloc = 20;          // max of each pooled allocation
    int policy = 0;                // the trees' distribution: 1 balanced, 2 whole hosts
    int tileEvery = 0;             // above 0: every so many pooled allocations take tiles of 5
    const char *resreq = nullptr;  // every pooled allocation's requirement; hosts get records
};

// Host records with load figures, for the hosts of requirement rows.
ResReqFixture *hostRecords;

ClientControlBlock client;
long channelStandIn;
ZorkdRecord record;

struct Forest {
    std::vector<HostGroup *> groups;
    std::vector<Allocation *> allocs;
    std::vector<Allocation *> pooled;
    long long nodes = 0;

    explicit Forest(const Size &s, unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < s.trees; i++) {
            ConsumerTree *t = treenew(numbered("T", i).c_str());
            t->root = nodenew(t->name);
            t->root->w = weightnew();
            t->distributePolicy = s.policy;
            HostGroup *g = newHostGroup(numbered("G", i).c_str());
            g->totalSlots = g->freeSlots = s.hosts / s.trees * 4;
            if (s.slotsPerHost > 0)
                addHosts(g, i, s.hosts / s.trees, s.slotsPerHost, s.resreq != nullptr);
            enqueueLink(t->groups, g);
            groups.push_back(g);
            int leaf = 0, inner = 0;
            grow(t->root, s.flat ? 2 : 0, s, leaf, inner, rng);
            treemakehashes(t);
            treemakeleafs(t);
            t->next = forest.pcb;
            forest.pcb = t;
        }
        forestmakeleafs();
        std::vector<ConsumerNode *> leaves;
        link_t *cursor;
        initLinkWalk(forest.pcb->leaves, &cursor);
        while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor))) leaves.push_back(l);
        if (s.slotsPerHost > 0) {
            addPooled(s);
            return;
        }
        for (int i = 0; i < s.allocations; i++) {
            auto *a = static_cast<Allocation *>(calloc(1, sizeof(Allocation)));
            a->client = &client;
            a->max = 1 + static_cast<int>(rng() % 20);
            enqueueLink(nodeweight(leaves[rng() % leaves.size()]->brother)->walloc, a);
            allocs.push_back(a);
        }
    }
    // Pooled allocations spread evenly over the leaves of the last tree, in
    // leaf order.
    void addPooled(const Size &s) {
        std::vector<ConsumerNode *> leaves;
        link_t *cursor;
        initLinkWalk(forest.pcb->leaves, &cursor);
        while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor))) leaves.push_back(l);
        {
            for (int i = 0; i < s.allocations; i++) {
                ConsumerNode *l = leaves[static_cast<size_t>(i) % leaves.size()];
                Allocation *a = getAllocRec();
                a->id = newAllocationId();
                a->name = strdup("job");
                a->consumer = strdup(l->name);
                a->client = &client;
                a->max = s.maxPerAlloc;
                if (s.tileEvery > 0 && i % s.tileEvery == 0) a->tile = 5;
                if (s.resreq) {
                    a->resreq = strdup(s.resreq);
                    a->compiledResReq = compileResReq(s.resreq);
                }
                hashinstall(acbTab, a->id, a);
                hashinstall(client.allocTab, a->id, a);
                enqueueLink(nodeweight(l->brother)->walloc, a);
                pooled.push_back(a);
            }
        }
    }
    static void addHosts(HostGroup *g, int tree, int hosts, int slots, bool records) {
        makeGroupSets(g, hosts);
        g->totalSlots = g->freeSlots = hosts * slots;
        for (int k = 0; k < hosts; k++) {
            HostAcct *h = makehostacct();
            // The fixture's own four hosts come first. An account with a
            // record goes by the record's name, as the group's tables do.
            if (records && tree == 0 && static_cast<size_t>(k) + 4 < hostRecords->size())
                h->host = hostRecords->at(static_cast<size_t>(k) + 4);
            h->name = h->host
                          ? strdup(h->host->hostName)
                          : strdup(numbered(numbered("h", tree).append("_").c_str(), k).c_str());
            h->group = g;
            h->slots.numSlots = h->slots.numFree = slots;
            if (h->host) enqueueLink(h->host->hostAccts, h);
            listpush(g->freeList, h);
            hashinstall(g->freeTab, h->name, h);
        }
    }
    // Slots the allocations hold.
    long long granted() const {
        long long n = 0;
        for (Allocation *a : pooled) n += a->use;
        return n;
    }
    void grow(ConsumerNode *parent, int depth, const Size &s, int &leaf, int &inner,
              std::mt19937 &rng) {
        const int kids =
            depth == 2 && parent->parent == nullptr ? s.fanout * s.fanout * s.fanout : s.fanout;
        for (int i = 0; i < kids; i++) {
            const bool isLeaf = depth == 2;
            const std::string name = isLeaf ? numbered("l", leaf++) : numbered("i", inner++);
            ConsumerNode *n = nodenew(name.c_str());
            n->w = weightnew();
            nodeweight(n)->shareBasket.share = 1 + static_cast<int>(rng() % 5);
            nodeweight(n)->priority = static_cast<int>(rng() % 3);
            nodeappend(parent, n);
            nodes++;
            if (!isLeaf) grow(n, depth + 1, s, leaf, inner, rng);
        }
    }
    ~Forest() {
        for (Allocation *a : pooled) {
            if (ConsumerNode *f = getforestleaf(a->consumer)) {
                removeLink(nodeweight(f)->walloc, a);
                removeLink(nodeweight(f)->ralloc, a);
            }
            hashremove(acbTab, a->id);
            hashremove(client.allocTab, a->id);
            freeAllocation(a);
        }
        hashwalk_t walk;
        hashwalkinit(getforestleafs(), &walk);
        while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk)))
            while (popLink(nodeweight(f)->walloc)) {
            }
        hashwalkend(&walk);
        freepolicyforest();
        for (HostGroup *g : groups) freeHostGroup(g);
        for (Allocation *a : allocs) free(a);
    }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

template <class Fn>
std::vector<double> timed(int runs, Fn fn) {
    std::vector<double> out;
    for (int i = 0; i < runs; i++) {
        const auto t0 = Clock::now();
        fn();
        out.push_back(ms(Clock::now() - t0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

double median(const std::vector<double> &v) {
    return v[v.size() / 2];
}
double p99(const std::vector<double> &v) {
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A plain walk of every node of every tree and every queued allocation.
long long plainWalk() {
    long long sum = 0;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        std::vector<ConsumerNode *> q{t->root};
        for (size_t i = 0; i < q.size(); i++) {
            sum += nodeweight(q[i])->shareBasket.share;
            for (ConsumerNode *c = q[i]->child; c; c = c->right) q.push_back(c);
        }
    }
    hashwalk_t walk;
    hashwalkinit(getforestleafs(), &walk);
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        link_t *cursor;
        initLinkWalk(nodeweight(f)->walloc, &cursor);
        while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) sum += a->max - a->use;
    }
    hashwalkend(&walk);
    return sum;
}

void dropQueued(channel_t *chan) {
    if (reinterpret_cast<void *>(chan) == &channelStandIn) return;
    while (chan->send->forw != chan->send) {
        auto *e = reinterpret_cast<chanbuf_t *>(chan->send->forw);
        listremove(chan->send, e);
        _chanFreeBuf_(e);
    }
}

void passAndDrop() {
    runPass();
    dropQueued(client.chan);
}

// Median steady pass of one size, after a first pass (with host accounts:
// after the passes that still grant); the checker runs once.
double steadyPass(const Size &s, int runs, bool report, const char *label) {
    Forest seeded(s, 42);
    passAndDrop();
    for (long long before = -1, n = 0; s.slotsPerHost > 0 && seeded.granted() != before && n < 1000;
         n++) {
        before = seeded.granted();
        passAndDrop();
    }
    const std::string broken = passcheck();
    if (!broken.empty()) printf("  checker: %s\n", broken.c_str());
    const auto pass = timed(runs, passAndDrop);
    if (report) {
        const auto walk = timed(runs, [] { benchmark::DoNotOptimize(plainWalk()); });
        printf(
            "%-34s nodes %7lld allocations %6d: pass median %7.3f ms p99 %7.3f ms "
            "(goal 10 ms: %5.2fx), plain walk %6.3f ms (pass/walk %6.1fx)\n",
            label, seeded.nodes, s.allocations, median(pass), p99(pass), median(pass) / 10.0,
            median(walk), median(pass) / std::max(median(walk), 1e-6));
        const auto ready = timed(runs, [] {
            for (ConsumerTree *t = forest.pcb; t; t = t->next) getready(t);
        });
        const auto demand = timed(runs, [] {
            for (ConsumerTree *t = forest.pcb; t; t = t->next) computedemand(t, LEVEL_ALL);
        });
        printf(
            "%-34s phases: getready %7.3f ms, computedemand %7.3f ms (of the pass: %4.1f%%, "
            "%4.1f%%)\n",
            "", median(ready), median(demand), 100 * median(ready) / median(pass),
            100 * median(demand) / median(pass));
    }
    return median(pass);
}

struct Fill {
    double ms;
    long long slots;
    int passes;
    double full = 0,
           waiting = 0;  // steady passes at the fixed point, without and with the unservable
};

// Passes from empty until one grants nothing more; the checker runs at the
// end. With `unservable`, then the steady pass at the fixed point without and
// with that many more allocations waiting for slots that are all taken.
Fill fillUp(const Size &s, int unservable = 0) {
    Forest seeded(s, 42);
    Fill out{0, 0, 0};
    const auto t0 = Clock::now();
    for (long long before = -1; seeded.granted() != before && out.passes < 1000; out.passes++) {
        before = seeded.granted();
        passAndDrop();
    }
    out.ms = ms(Clock::now() - t0);
    out.slots = seeded.granted();
    const std::string broken = passcheck();
    if (!broken.empty()) printf("  checker: %s\n", broken.c_str());
    if (unservable > 0) {
        out.full = median(timed(11, passAndDrop));
        Size more = s;
        more.allocations = unservable;
        seeded.addPooled(more);
        out.waiting = median(timed(11, passAndDrop));
    }
    return out;
}

// `--slots WORD` runs only the slot allocator rows whose label holds WORD.
const char *rowFilter;

void reportFill(const char *label, const Size &s, int unservable = 0) {
    if (rowFilter && !strstr(label, rowFilter)) return;
    const Fill f = fillUp(s, unservable);
    const double perSecond = f.slots / std::max(f.ms / 1000.0, 1e-9);
    printf(
        "%-34s %6lld slots in %3d passes %8.2f ms: %9.0f slots/s (goal 10,000/s: %6.2fx), "
        "%6.2f us per slot\n",
        label, f.slots, f.passes, f.ms, perSecond, perSecond / 10000.0,
        f.slots ? 1000.0 * f.ms / static_cast<double>(f.slots) : 0.0);
    if (unservable > 0)
        printf(
            "%-34s steady pass at the fixed point %7.3f ms, with %d unservable allocations "
            "waiting %7.3f ms (ratio %5.2f)\n",
            "", f.full, unservable, f.waiting, f.waiting / std::max(f.full, 1e-6));
}

double usPerSlot(const Size &s) {
    const Fill f = fillUp(s);
    return f.slots ? 1000.0 * f.ms / static_cast<double>(f.slots) : 0.0;
}

void slotBench(bool smoke) {
    // The grant notices are encoded and queued, then dropped.
    if (reinterpret_cast<void *>(client.chan) == &channelStandIn) {
        printf("slot allocator: no loopback channel\n");
        return;
    }
    if (smoke) {
        reportFill("slots smoke", {500, 4, 1, 640, true, 30, 15}, 100);
        return;
    }
    printf("slot allocator: 10 allocations of max 15 per leaf, 30 slots per host\n");
    reportFill("  5,000 hosts, flat 1,000 leaves", {5000, 10, 1, 10000, true, 30, 15}, 1000);
    reportFill("  5,000 hosts, 10x10x10 leaves", {5000, 10, 1, 10000, false, 30, 15});
    reportFill("  flat, every 6th in tiles of 5", {5000, 10, 1, 10000, true, 30, 15, 0, 6});
    reportFill("  flat, balanced spreading", {5000, 10, 1, 10000, true, 30, 15, 1});
    reportFill("  flat, whole hosts", {5000, 10, 1, 10000, true, 30, 15, 2});
    reportFill("  flat, select(maxmem > 3000)",
               {5000, 10, 1, 10000, true, 30, 15, 0, 0, "select(maxmem > 3000)"});
    reportFill("  flat, order(r1m)", {5000, 10, 1, 10000, true, 30, 15, 0, 0, "order(r1m)"});
    reportFill("  flat, select and order",
               {5000, 10, 1, 10000, true, 30, 15, 0, 0, "select(maxmem > 3000) order(r1m)"});
    if (rowFilter) return;
    // The same demand over more hosts: the hunt should not slow with them.
    const double t1250 = usPerSlot({1250, 10, 1, 10000, true, 30, 15});
    const double t5000 = usPerSlot({5000, 10, 1, 10000, true, 30, 15});
    const double t20000 = usPerSlot({20000, 10, 1, 10000, true, 30, 15});
    printf(
        "  time per slot: 1,250 hosts %6.2f us, 5,000 hosts %6.2f us, 20,000 hosts %6.2f us; "
        "20,000/5,000 ratio %5.2f (target under 1.5)\n",
        t1250, t5000, t20000, t20000 / std::max(t5000, 1e-9));
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    zor_openlog_syslog("sched_bench", "LOG_ERR");
    client.state = 1;
    client.chan = reinterpret_cast<channel_t *>(&channelStandIn);
    client.name = const_cast<char *>("bench");
    client.allocTab = hashmake(1021);
    acbTab = hashmake(1021);
    zkd = &record;
    // No host states: every host account counts. The grant notices go to a
    // loopback channel and are dropped after each pass.
    record.ignoreHostState = 1;
    ResReqFixture records(20000);
    hostRecords = &records;
    if (channel_t *sink = sinkChannel()) client.chan = sink;
    if (smoke) {
        steadyPass({500, 4, 2, 1000, false}, 3, true, "smoke");
        slotBench(true);
        return 0;
    }
    const Size base{5000, 10, 10, 10000, false};
    if (argc > 1 && strcmp(argv[1], "--slots") == 0) {  // the slot allocator rows alone
        rowFilter = argc > 2 ? argv[2] : nullptr;
        slotBench(false);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--steady") == 0) {  // the main row alone, for profiling
        record.dynamicPlan = argc > 2;
        steadyPass({5000, 10, 10, 10000, false, 4, 20}, 41, true, "  5,000 hosts, 10 trees 4x10");
        return 0;
    }
    for (int dynamic : {0, 1}) {
        record.dynamicPlan = dynamic;
        printf("%s plans\n", dynamic ? "dynamic" : "static");
        // At the fixed point: every slot of the 5,000 hosts (4 each) taken.
        steadyPass({5000, 10, 10, 10000, false, 4, 20}, 41, true, "  5,000 hosts, 10 trees 4x10");
        // Groups with slot totals but no host accounts: the pass hands out
        // slots that no host has.
        steadyPass(base, 21, true, "  10 trees, no host accounts");
        steadyPass({5000, 10, 1, 10000, true}, 21, true, "  flat tree of 1,000 leaves");
        steadyPass({5000, 17, 1, 10000, true}, 11, true, "  flat tree of 4,913 leaves");
    }
    record.dynamicPlan = 0;
    printf(
        "growth when doubled (exponent = log of the time ratio over log of the growth; 3.5x or "
        "more flagged)\n");
    const double t0 = steadyPass(base, 21, false, "");
    struct Grow {
        const char *what;
        Size size;
        double factor;  // how much the size grew
    };
    // 13^3 = 2,197 leaves: about twice 1,000 (the exponent takes the exact
    // growth, 2.197).
    const Grow grows[] = {
        {"hosts", {10000, 10, 10, 10000, false}, 2.0},
        {"leaves", {5000, 13, 10, 10000, false}, 2.197},
        {"allocations", {5000, 10, 10, 20000, false}, 2.0},
        {"all together", {10000, 13, 10, 20000, false}, 2.197},
    };
    for (const Grow &g : grows) {
        const double t = steadyPass(g.size, 21, false, "");
        const double ratio = t / t0;
        printf("  %-14s %7.3f ms -> %7.3f ms ratio %5.2f exponent %5.2f%s\n", g.what, t0, t, ratio,
               std::log(ratio) / std::log(g.factor), ratio >= 3.5 ? "  FLAGGED" : "");
    }
    slotBench(false);
    return 0;
}
