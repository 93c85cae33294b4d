// Two policy trees over resource groups of real host accounts: "X" hands out
// whole hosts (exclusive), "B" spreads slots evenly (EqualFreeSlot); both
// have a department "d" with the leaf consumers "a" and "b". Allocations come
// from the pool and sit in acbTab and their client's table; what the
// allocator grants is read from what it returns.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/zorkd/sched/pass_fixture.h"
#include "zorkd/frame/pools.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"

// The hosts of one grant with their slots, in hunt order.
using GrantHosts = std::vector<std::pair<std::string, int>>;

class AllocFixture : public PassFixture {
  protected:
    void SetUp() override {
        PassFixture::SetUp();
        record.ignoreHostState = 1;
        client.name = const_cast<char *>("cl");
        client.allocTab = hashmake(11);
        acbTab = hashmake(111);
        X = tree("X", 0);
        makeGroupSets(group(X), 16);
        X->distributePolicy = 2;
        B = tree("B", 0);
        B->distributePolicy = 1;
        makeGroupSets(group(B), 16);
        for (ConsumerTree *t : {X, B}) {
            ConsumerNode *d = node(t->root, "d");
            node(d, "a");
            node(d, "b");
        }
        bind();
    }
    void TearDown() override {
        for (Allocation *a : pooled) {
            ConsumerNode *f = getforestleaf(a->consumer);
            if (f) {
                removeLink(W(f)->walloc, a);
                removeLink(W(f)->ralloc, a);
            }
            if (a->id) {
                hashremove(acbTab, a->id);
                freeAllocation(a);
            }
        }
        hashdestroy(client.allocTab);
        client.allocTab = nullptr;
        PassFixture::TearDown();
    }
    static HostGroup *group(ConsumerTree *t) {
        return static_cast<HostGroup *>(peekLink(t->groups));
    }
    // A host of `slots` slots in the tree's group, `free` of them free.
    static HostAcct *host(ConsumerTree *t, const char *name, int slots, int free = -1) {
        HostGroup *g = group(t);
        HostAcct *h = makehostacct();
        h->name = strdup(name);
        h->group = g;
        h->slots.numSlots = slots;
        h->slots.numFree = free < 0 ? slots : free;
        if (h->slots.numFree > 0) {
            listpush(g->freeList, h);
            hashinstall(g->freeTab, name, h);
        } else {
            listpush(g->busyList, h);
            hashinstall(g->busyTab, name, h);
        }
        return h;
    }
    static ConsumerNode *leaf(ConsumerTree *t, const char *name) { return nodelookup(t, name); }
    // The leaf's baskets hold own/share/borrow free slots; its demand is ample.
    static void baskets(ConsumerNode *leaf, int own, int share = 0, int borrow = 0) {
        W(leaf)->ownBasket.free = own;
        W(leaf)->shareBasket.free = share;
        W(leaf)->borrowBasket.free = borrow;
        W(leaf->brother)->totalBasket.need = 1000;
    }
    Allocation *alloc(const char *consumer, int min, int max, int tile = 0, int flags = 0) {
        Allocation *a = getAllocRec();
        a->id = newAllocationId();
        a->name = strdup("job");
        a->consumer = strdup(consumer);
        a->client = &client;
        a->min = min;
        a->max = max;
        a->tile = tile;
        a->flags = flags;
        hashinstall(acbTab, a->id, a);
        hashinstall(client.allocTab, a->id, a);
        enqueueLink(W(getforestleaf(consumer))->walloc, a);
        pooled.push_back(a);
        return a;
    }
    static bool waiting(Allocation *a) {
        return findLink(W(getforestleaf(a->consumer))->walloc, a) != nullptr;
    }
    static bool running(Allocation *a) {
        return findLink(W(getforestleaf(a->consumer))->ralloc, a) != nullptr;
    }
    // The slots the allocation holds per host, in its host list order.
    static std::map<std::string, int> held(Allocation *a) {
        std::map<std::string, int> out;
        for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
             h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw)
            out[hacctName(h)] = h->slots.numFree;
        return out;
    }
    // The hosts of each grant, in the order granted.
    static std::vector<GrantHosts> hostsOf(const GrantList &grants) {
        std::vector<GrantHosts> out;
        for (const Grant &g : grants) {
            GrantHosts hosts;
            for (const GrantedHost &h : g.hosts) hosts.emplace_back(h.host, h.slots);
            out.push_back(hosts);
        }
        return out;
    }

    ConsumerTree *X = nullptr;
    ConsumerTree *B = nullptr;
    std::vector<Allocation *> pooled;
};
