// A small policy forest built in memory for the distribution pass: trees of
// named nodes over resource groups with given slots, forest records bound,
// and allocations of connected clients queued as demand.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "tests/shared/log_capture.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

// "<prefix><n>": a consumer or tree name.
inline std::string numbered(const char *prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

class PassFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        zor_openlog_syslog("passtest", "LOG_DEBUG");
        record = ZorkdRecord{};
        record.clusterName = const_cast<char *>("cluster1");
        zkd = &record;
        client.state = 1;
        client.chan = reinterpret_cast<channel_t *>(&channelStandIn);
        for (policyparam_t *p = policyparams; p->name; p++) savedParams.push_back(p->enable);
    }
    void TearDown() override {
        int i = 0;
        for (policyparam_t *p = policyparams; p->name; p++) p->enable = savedParams[i++];
        dropForest();
        for (Allocation *a : allocs) {
            if (a->subDemands) {
                while (auto *s = static_cast<SubDemand *>(hashpop(a->subDemands))) {
                    free(s->groups);
                    free(s);
                }
                hashdestroy(a->subDemands);
            }
            free(a->id);
            free(a);
        }
        for (HostGroup *g : groups) freeHostGroup(g);
        if (acbTab) hashdestroy(acbTab);
        acbTab = nullptr;
        zkd = nullptr;
        zor_clock_release();
        zor_closelog();
    }

    // The forest goes with its queues emptied: it owns no allocation.
    static void dropForest() {
        if (hashtab_t *records = getforestleafs()) {
            hashwalk_t walk;
            hashwalkinit(records, &walk);
            while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
                while (popLink(nodeweight(f)->walloc)) {
                }
                while (popLink(nodeweight(f)->ralloc)) {
                }
            }
            hashwalkend(&walk);
        }
        freepolicyforest();
    }
    // A tree bound to a new group of `slots` slots (all free).
    ConsumerTree *tree(const char *name, int slots) {
        ConsumerTree *t = treenew(name);
        t->root = nodenew(name);
        t->root->w = weightnew();
        HostGroup *g = newHostGroup((std::string(name) + "-group").c_str());
        g->totalSlots = g->freeSlots = slots;
        g->policy = t;
        groups.push_back(g);
        enqueueLink(t->groups, g);
        ConsumerTree **end = &forest.pcb;
        while (*end) end = &(*end)->next;
        *end = t;
        return t;
    }
    // A node below `parent` with the given Shares.
    static ConsumerNode *node(ConsumerNode *parent, const char *name, int share = 1) {
        ConsumerNode *n = nodenew(name);
        n->w = weightnew();
        nodeweight(n)->shareBasket.share = share;
        nodeappend(parent, n);
        return n;
    }
    // Paths, tables and forest records of every tree.
    static void bind() {
        for (ConsumerTree *t = forest.pcb; t; t = t->next) {
            ASSERT_EQ(treemakehashes(t), 0);
            treemakeleafs(t);
        }
        forestmakeleafs();
    }
    // An allocation of a connected client for the leaf's consumer.
    Allocation *want(ConsumerNode *leaf, int max, HostGroup *group = nullptr) {
        auto *a = static_cast<Allocation *>(calloc(1, sizeof(Allocation)));
        a->id = strdup(std::to_string(allocs.size() + 1).c_str());
        a->client = &client;
        a->max = max;
        a->group = group;
        allocs.push_back(a);
        enqueueLink(nodeweight(leaf->brother)->walloc, a);
        allocsChanged();
        return a;
    }
    static weight *W(ConsumerNode *n) { return nodeweight(n); }
    static std::vector<int> planned(ConsumerNode *parent) {
        std::vector<int> out;
        for (ConsumerNode *c = parent->child; c; c = c->right)
            out.push_back(W(c)->shareBasket.planned);
        return out;
    }
    // The pass with its tail and the checker after it; its grants.
    static GrantList pass() {
        PassResult result = scheduleAllPreference();
        finishPass(result);
        EXPECT_EQ(passcheck(), "");
        return std::move(result.grants);
    }

    SyslogCapture log;
    ZorkdRecord record{};
    ClientControlBlock client{};
    long channelStandIn = 0;
    std::vector<Allocation *> allocs;
    std::vector<HostGroup *> groups;
    std::vector<int> savedParams;
};
