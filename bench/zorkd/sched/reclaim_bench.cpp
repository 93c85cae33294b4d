// A reclaim storm in memory: hosts of 30 slots under one tree with two equal
// halves of leaves. The allocations of half A take every slot; then half B
// asks for its half. Passes run until B holds its plan, with the clients
// either giving back what each reclaim notice asks at once, or ignoring it
// while the clock jumps past the deadline so that discipline takes the slots.
// Prints passes and seconds until B reaches its plan, the notices sent, the
// slowest storm pass beside a steady pass, and the time at 5,000 hosts beside
// 1,250. The pass checker runs after every pass. Printed, never pass/fail;
// `reclaim_bench --smoke` runs a small size once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/sink_channel.h"
#include "shared/channel/channel.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/enforce.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// The pass as the daemon's turn runs it: the pass, its grant notices, its tail.
void runPass() {
    // The grants that scheduleAllPreference returns are sent as notices before finishPass receives
    // the same result.
    const PassResult pass = scheduleAllPreference();
    sendGrantNotices(pass.grants);
    finishPass(pass);
}

using Clock = std::chrono::steady_clock;

// The one client behind every allocation: main gives it a state, a name, an allocation table and a
// sink channel, and Storm::add points each allocation at it.
ClientControlBlock client;
// zkd points here from main on, with host state ignored and a discipline timeout of 120 that the
// ignoring run's clock jumps exceed.
ZorkdRecord record;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string numbered(const char *prefix, long long n) {
    return prefix + std::to_string(n);
}

// Drops the queued messages; the number of reclaim notices among them.
int dropQueued(channel_t *chan) {
    int notices = 0;
    // The send list is circular, so it is empty once its forward pointer comes back to the head.
    // Only the first ZOR_MSGHDR_SIZE bytes of each buffer are decoded; a buffer whose header fails
    // to decode is still removed and freed, just not counted.
    while (chan->send->forw != chan->send) {
        auto *e = reinterpret_cast<chanbuf_t *>(chan->send->forw);
        zor_msghdr h{};
        XDR xdrs;
        xdrmem_create(&xdrs, e->data, ZOR_MSGHDR_SIZE, XDR_DECODE);
        if (xdr_header(&xdrs, &h) && h.opcode == 26) notices++;
        xdr_destroy(&xdrs);
        listremove(chan->send, e);
        _chanFreeBuf_(e);
    }
    return notices;
}

struct Storm {
    HostGroup *group = nullptr;
    std::vector<Allocation *> a, b;

    // Builds tree T with halves A and B of leaves / 2 leaves each, every node at share 1, and
    // group G of `hosts` hosts on the free list. Only A's leaves get allocations here; B's come
    // later through askB.
    Storm(int hosts, int leaves) {
        ConsumerTree *t = treenew("T");
        t->root = nodenew("T");
        t->root->w = weightnew();
        group = newHostGroup("G");
        makeGroupSets(group, hosts);
        // The group totals must match the per-host counts: 30 slots times `hosts`, all free at the
        // start.
        group->totalSlots = group->freeSlots = hosts * 30;
        group->policy = t;
        for (int k = 0; k < hosts; k++) {
            HostAcct *h = makehostacct();
            h->name = strdup(numbered("h", k).c_str());
            h->group = group;
            h->slots.numSlots = h->slots.numFree = 30;
            listpush(group->freeList, h);
            hashinstall(group->freeTab, h->name, h);
        }
        enqueueLink(t->groups, group);
        int n = 0;
        for (const char *half : {"A", "B"}) {
            ConsumerNode *h = nodenew(half);
            h->w = weightnew();
            nodeweight(h)->shareBasket.share = 1;
            nodeappend(t->root, h);
            for (int i = 0; i < leaves / 2; i++) {
                ConsumerNode *l = nodenew(numbered("l", n++).c_str());
                l->w = weightnew();
                nodeweight(l)->shareBasket.share = 1;
                nodeappend(h, l);
            }
        }
        nodeweight(t->root)->shareBasket.share = 1;
        treemakehashes(t);
        treemakeleafs(t);
        forest.pcb = t;
        forestmakeleafs();
        // The reclaim table is made with 111 buckets only when the forest setup left it null.
        if (!forest.reclaimtab) forest.reclaimtab = hashmake(111);
        // Half A asks for every slot.
        const int perLeaf = hosts * 30 / (leaves / 2);
        for (ConsumerNode *h = t->root->child; h; h = h->right)
            for (ConsumerNode *l = h->child; l; l = l->right)
                if (strcmp(h->name, "A") == 0) a.push_back(add(l, perLeaf));
    }
    // Registers a new allocation under its id in both acbTab and the client's table, and queues it
    // on walloc of the weight of leaf->brother.
    Allocation *add(ConsumerNode *leaf, int max) {
        Allocation *x = getAllocRec();
        x->id = newAllocationId();
        x->name = strdup("job");
        x->consumer = strdup(leaf->name);
        x->client = &client;
        x->max = max;
        hashinstall(acbTab, x->id, x);
        hashinstall(client.allocTab, x->id, x);
        enqueueLink(nodeweight(leaf->brother)->walloc, x);
        return x;
    }
    void askB(int perLeaf) {
        // B is root->lastchild because it was appended after A.
        for (ConsumerNode *l = forest.pcb->root->lastchild->child; l; l = l->right)
            b.push_back(add(l, perLeaf));
    }
    static long long held(const std::vector<Allocation *> &v) {
        long long n = 0;
        for (Allocation *x : v) n += x->use;
        return n;
    }
    // Allocations are unlinked from walloc and ralloc of the forest leaf found by consumer name,
    // so this runs before freepolicyforest; a name with no forest leaf only skips the unlinking.
    ~Storm() {
        for (auto *v : {&a, &b})
            for (Allocation *x : *v) {
                if (ConsumerNode *f = getforestleaf(x->consumer)) {
                    removeLink(nodeweight(f)->walloc, x);
                    removeLink(nodeweight(f)->ralloc, x);
                }
                hashremove(acbTab, x->id);
                hashremove(client.allocTab, x->id);
                freeAllocation(x);
            }
        freepolicyforest();
        freeHostGroup(group);
    }
};

// Every allocation gives back what its announced recalls ask.
void releaseRecalled(const std::vector<Allocation *> &v) {
    for (Allocation *x : v) {
        std::vector<std::pair<std::string, int>> back;
        // Hosts are gathered first and given back after the walk, so no getBackSomeAlloc call runs
        // while x->hosts is being walked. Hosts with slots in transfer are skipped.
        for (auto *h = reinterpret_cast<HostAcct *>(x->hosts->forw);
             h != reinterpret_cast<HostAcct *>(x->hosts); h = h->forw)
            if (h->slots.numRecalled > 0 && h->slots.numTransfer == 0)
                back.emplace_back(hacctName(h), h->slots.numRecalled);
        for (const auto &[host, n] : back) getBackSomeAlloc(x, host.c_str(), n, REL_SHRINK);
    }
}

struct Result {
    int passes = 0;
    double seconds = 0, slowest = 0, steady = 0;
    long long notices = 0, bHeld = 0;
    std::string broken;
};

// The clock is pinned so deadlines move only when the ignoring run advances it. A's passes repeat
// until its held count stops changing, and one more pass is timed as the steady figure.
Result storm(int hosts, int leaves, bool comply) {
    Storm s(hosts, leaves);
    Result r;
    time_t now = 1'700'000'000;
    zor_clock_set(now);
    for (long long before = -1; Storm::held(s.a) != before;) {
        before = Storm::held(s.a);
        runPass();
        dropQueued(client.chan);
    }
    const auto t0 = Clock::now();
    runPass();
    r.steady = ms(Clock::now() - t0);
    // Half of every slot: 5,000 hosts give 75,000, so each of 500 B leaves asks for 150.
    const long long plan = static_cast<long long>(hosts) * 30 / 2;
    s.askB(static_cast<int>(plan / (leaves / 2)));
    const auto start = Clock::now();
    int still = 0;
    // Stops at 5,000 passes, after 50 passes in a row without B gaining, or once B holds its plan.
    while (r.passes < 5000 && still < 50) {
        const long long before = Storm::held(s.b);
        const auto p0 = Clock::now();
        runPass();
        r.slowest = std::max(r.slowest, ms(Clock::now() - p0));
        r.passes++;
        r.notices += dropQueued(client.chan);
        // Only the first failing checker message is kept.
        if (r.broken.empty()) r.broken = passcheck();
        if (comply) {
            releaseRecalled(s.a);
        } else {
            now += 1000;  // past every deadline
            zor_clock_set(now);
            discipline();
        }
        if (Storm::held(s.b) >= plan) break;
        still = Storm::held(s.b) == before ? still + 1 : 0;
    }
    // Covers only the storm loop, not the setup, warm-up or steady pass.
    r.seconds = ms(Clock::now() - start) / 1000.0;
    r.bHeld = Storm::held(s.b);
    zor_clock_release();
    return r;
}

void report(const char *label, int hosts, int leaves, bool comply) {
    const Result r = storm(hosts, leaves, comply);
    // The printed plan, hosts * 15, is the same hosts * 30 / 2 that storm asks B for.
    printf(
        "%-30s B holds %7lld of %7lld after %4d passes %7.2f s, %6lld notices; slowest storm "
        "pass %8.2f ms, steady %7.2f ms (ratio %6.1f)%s%s\n",
        label, r.bHeld, static_cast<long long>(hosts) * 15, r.passes, r.seconds, r.notices,
        r.slowest, r.steady, r.slowest / std::max(r.steady, 1e-6),
        r.broken.empty() ? "" : " checker: ", r.broken.c_str());
}

}  // namespace

// Global state is set before any storm: zkd, the client and its channel, and the allocation
// tables. Without a sink channel it prints a line and returns 0.
int main(int argc, char **argv) {
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    zor_openlog_syslog("reclaim_bench", "LOG_ERR");
    zkd = &record;
    record.ignoreHostState = 1;
    record.disciplineTimeout = 120;
    client.state = 1;
    client.name = const_cast<char *>("bench");
    client.allocTab = hashmake(1021);
    acbTab = hashmake(1021);
    allocinit();
    client.chan = sinkChannel();
    if (!client.chan) {
        printf("reclaim storm: no loopback channel\n");
        return 0;
    }
    if (smoke) {
        report("smoke, clients give back", 100, 20, true);
        report("smoke, clients ignore", 100, 20, false);
        return 0;
    }
    printf("reclaim storm: 30 slots per host, 1,000 leaves in two halves\n");
    report("5,000 hosts, clients give back", 5000, 1000, true);
    report("5,000 hosts, clients ignore", 5000, 1000, false);
    // These timings wrap the whole storm call, Storm construction and destruction included, at
    // four times as many hosts; the printed ratio is large over small.
    const auto t1 = Clock::now();
    storm(1250, 1000, true);
    const double small = ms(Clock::now() - t1);
    const auto t2 = Clock::now();
    storm(5000, 1000, true);
    const double large = ms(Clock::now() - t2);
    printf(
        "storm until B's plan: 1,250 hosts %8.1f ms, 5,000 hosts %8.1f ms, ratio %5.2f "
        "(target under 5)\n",
        small, large, large / std::max(small, 1e-6));
    return 0;
}
