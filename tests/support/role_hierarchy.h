// A small consumer hierarchy for tests of the daemon's role code: /R with
// a, a/b, a/b/c and d, each node with empty role sets, installed as `forest.ctree`
// beside an empty set of cluster administrators and a daemon record of its
// own, with users.xml in charge of users.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/sched.h"

class RoleHierarchyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record = ZorkdRecord{};
        zkd = &record;
        userControl.enabled = 1;
        forest.ctree = treenew("R");
        forest.ctree->root = node("R");
        a = node("a");
        b = node("b");
        c = node("c");
        d = node("d");
        nodeappend(forest.ctree->root, a);
        nodeappend(a, b);
        nodeappend(b, c);
        nodeappend(forest.ctree->root, d);
        treemakehashes(forest.ctree);
        makepaths(forest.ctree->root, forest.ctree);
        clusadmininit(nullptr);
    }
    void TearDown() override {
        subtreefreeprops(forest.ctree->root);
        treerecfree(forest.ctree);
        forest.ctree = nullptr;
        hashfree(userControl.clusAdmins, nullptr);
        userControl.clusAdmins = nullptr;
        zkd = nullptr;
    }
    static ConsumerNode *node(const char *name) {
        ConsumerNode *n = nodenew(name);
        n->w = propsnew();
        return n;
    }
    static void add(hashtab_t *set, const char *name) { hashinstall(set, name, strdup(name)); }

    ZorkdRecord record{};
    ConsumerNode *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
};
