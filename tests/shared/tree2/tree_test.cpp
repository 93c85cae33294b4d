// The consumer tree container: walks, tables and lookups, structural changes,
// copies, child sorting, counter propagation and share fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/tree2/tree.h"
#include "tests/shared/log_capture.h"
#include "tests/support/text.h"

namespace {

// Builds a node with its own fresh weight and the given share. It is appended under the parent
// only when one is given, so a null parent yields a detached node; the tests use such nodes for
// roots and for the brother nodes in the share test.
ConsumerNode *addNode(ConsumerNode *parent, const char *name, int share = 0) {
    ConsumerNode *n = nodenew(name);
    n->w = weightnew();
    nodeweight(n)->shareBasket.share = share;
    if (parent) nodeappend(parent, n);
    return n;
}

// T
// |- a (share 1)
// |  |- b (share 0)
// |  `- c (share 2)
// `- d (share 3)
//    `- e (share 1)
struct SmallTree {
    // Each test gets the tree drawn above. The root has share 1, but it has no siblings, so that
    // share never enters a split.
    ConsumerTree *t = treenew("T");
    ConsumerNode *a, *b, *c, *d, *e;
    SmallTree() {
        t->root = addNode(nullptr, "T", 1);
        a = addNode(t->root, "a", 1);
        b = addNode(a, "b", 0);
        c = addNode(a, "c", 2);
        d = addNode(t->root, "d", 3);
        e = addNode(d, "e", 1);
        // Paths, name tables and the leaf queue exist only after this succeeds. A test that
        // changes the structure afterwards works on stale tables unless it rebuilds them.
        EXPECT_EQ(0, treemakehashes(t));
    }
    ~SmallTree() { treefree(t); }
};

// Records the names a walk visits; "END" for the end call.
struct Visits {
    std::vector<std::string> names;
    std::string stopAt;  // a name at which the walk function answers -5
};

// A null node marks the end call, which is logged as "END". Answering -5 at stopAt shows whether a
// walk passes the callback's value on or reports its own.
int record(ConsumerNode *n, ConsumerTree *, void *arg) {
    auto *v = static_cast<Visits *>(arg);
    v->names.push_back(n ? n->name : "END");
    // An empty stopAt never matches, because every node name here is non-empty.
    return n && v->stopAt == n->name ? -5 : 0;
}

// Names are joined with single spaces and no leading space, so an empty list gives "".
std::string joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

// Reads the queue from its front, taking each entry as a node, until the walk returns null.
std::string queueNames(link_t *q) {
    std::vector<std::string> names;
    link_t *cursor;
    initLinkWalk(q, &cursor);
    while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor))) names.push_back(n->name);
    return joined(names);
}

// Lists the children along the right links, then again along the left links starting from
// lastchild. Because the backward list is built by inserting at its front, both lists must match
// unless a sibling link is broken.
std::string childNames(ConsumerNode *n) {
    std::vector<std::string> names;
    for (ConsumerNode *c = n->child; c; c = c->right) names.push_back(c->name);
    // The links must agree backwards too.
    std::vector<std::string> back;
    for (ConsumerNode *c = n->lastchild; c; c = c->left) back.insert(back.begin(), c->name);
    EXPECT_EQ(names, back);
    return joined(names);
}

// Level order and pre-order both finish with an end call, while post-order has none. A stopped
// walk makes no end call. Level order and post-order return the callback's -5, but pre-order
// returns -1.
TEST(TreeWalk, OrdersAndStops) {
    SmallTree s;
    using WalkFn = int (*)(ConsumerTree *, treewalk_fn, void *);
    struct {
        const char *what;
        WalkFn walk;
        const char *stopAt;
        const char *visits;
        int result;
    } cases[] = {
        {"level order", treewalk, "", "T a d b c e END", 0},
        {"pre-order", treewalkpre, "", "T a b c d e END", 0},
        {"post-order", treewalkpost, "", "b c a e d T", 0},
        {"level order stopped", treewalk, "b", "T a d b", -5},
        {"pre-order stopped", treewalkpre, "c", "T a b c", -1},
        {"post-order stopped", treewalkpost, "a", "b c a", -5},
    };
    for (const auto &c : cases) {
        Visits v{{}, c.stopAt};
        EXPECT_EQ(c.result, c.walk(s.t, record, &v)) << c.what;
        EXPECT_EQ(c.visits, joined(v.names)) << c.what;
    }

    Visits v;
    // Only the root's direct children are visited, first forward and then backwards, with no
    // grandchildren and no end call.
    EXPECT_EQ(0, childrenwalk(s.t->root, s.t, record, record, &v));
    EXPECT_EQ("a d d a", joined(v.names));

    // The tree has no root, so the walk fails with -1 before calling the function at all.
    ConsumerTree *empty = treenew("E");
    Visits none;
    EXPECT_EQ(-1, treewalk(empty, record, &none));
    EXPECT_TRUE(none.names.empty());
    treefree(empty);
}

// The empty key and "/" both find the root, but the root's own name does not, either bare or as
// "/T". Below the root, a node is found by its full path, by its path without the root name, or by
// its bare name.
TEST(TreeTables, LookupsAndLeaves) {
    SmallTree s;
    struct {
        const char *key;
        ConsumerNode *found;
    } cases[] = {
        {"", s.t->root}, {"/", s.t->root},  {"/T", nullptr}, {"T", nullptr},
        {"/T/a/b", s.b}, {"/a/b", s.b},     {"b", s.b},      {"/T/d/e", s.e},
        {"/d/e", s.e},   {"/a/x", nullptr}, {"x", nullptr},  {"/T/a", s.a},
    };
    for (const auto &c : cases) EXPECT_EQ(c.found, nodelookup(s.t, c.key)) << "'" << c.key << "'";
    // A node's stored path always starts with the root's name.
    EXPECT_STREQ("/T/a/b", s.b->path);
    EXPECT_STREQ("/T", s.t->root->path);
    EXPECT_EQ(s.t, s.e->tree);

    // Filled at the front in level order, so reverse level order; pre-order
    // when rebuilt for the distribution pass.
    EXPECT_EQ("e c b", queueNames(s.t->leaves));
    treemakeleafs(s.t);
    // Only childless nodes are queued, so a and d, which have children, never appear.
    EXPECT_EQ("b c e", queueNames(s.t->leaves));
}

TEST(TreeTables, DuplicatedNameRefusesTheRebuild) {
    SmallTree s;
    // The log is opened before the capture so the refusal messages reach it.
    zor_openlog_syslog("treetest", "LOG_DEBUG");
    SyslogCapture log;
    // The full paths /T/a/b and /T/d/e/b differ, but the bare name b would now map to two nodes.
    addNode(s.e, "b");  // same name as /T/a/b in another subtree
    EXPECT_EQ(-1, treemakehashes(s.t));
    EXPECT_TRUE(log.logged("makepaths(): duplicated consumer name b"));

    // A name holding "/" that would give two nodes one path is refused too.
    ConsumerTree *t = treenew("P");
    t->root = addNode(nullptr, "P");
    addNode(addNode(t->root, "x"), "y");
    // As a child of the root, "x/y" gets the path /P/x/y, the same path as y under x.
    addNode(t->root, "x/y");
    EXPECT_EQ(-1, treemakehashes(t));
    EXPECT_TRUE(log.logged("makepaths(): duplicated consumer path /P/x/y"));
    treefree(t);
    zor_closelog();
}

TEST(TreeStructure, TrimAndSubtreeFreeKeepSiblingLinks) {
    SmallTree s;
    ConsumerNode *f = addNode(s.t->root, "f");
    EXPECT_EQ("a d f", childNames(s.t->root));
    // The trimmed node keeps its own subtree, so d can be appended again with e still below it.
    // Appending puts it last.
    treetrim(s.d);  // middle
    EXPECT_EQ("a f", childNames(s.t->root));
    nodeappend(s.t->root, s.d);
    EXPECT_EQ("a f d", childNames(s.t->root));
    // This frees a together with b and c and relinks the root's remaining children.
    subtreefree(s.a);  // first child with its subtree
    EXPECT_EQ("f d", childNames(s.t->root));
    treetrim(f);  // first
    // Trimming only unlinks a node, so it still has to be freed separately.
    nodefree(f);
    treetrim(s.d);  // last and only
    EXPECT_EQ("", childNames(s.t->root));
    // Removing the only child must clear lastchild as well as child.
    EXPECT_EQ(nullptr, s.t->root->lastchild);
    // d and e are no longer linked under the root, so they are freed apart from the tree.
    subtreefree(s.d);
    // The tables are stale now; freeing follows the links, not the tables.
}

TEST(TreeStructure, DeepAndWideTrees) {
    ConsumerTree *t = treenew("deep");
    t->root = addNode(nullptr, "deep");
    ConsumerNode *n = t->root;
    // A chain 1000 nodes deep tests that lookups and walks cope with depth.
    for (int i = 0; i < 1000; i++) n = addNode(n, cat("n", i).c_str());
    ASSERT_EQ(0, treemakehashes(t));
    EXPECT_EQ(n, nodelookup(t, n->path));
    EXPECT_EQ(n, nodelookup(t, "n999"));
    EXPECT_EQ(1, t->leaves->num);
    Visits v;
    EXPECT_EQ(0, treewalkpost(t, record, &v));
    // The count is the root plus the 1000 chain nodes; post-order adds no end call.
    EXPECT_EQ(1001u, v.names.size());
    treefree(t);

    t = treenew("wide");
    t->root = addNode(nullptr, "wide");
    // Shares cycle through 0 to 6, and every child is a leaf.
    for (int i = 0; i < 5000; i++) addNode(t->root, cat("c", i).c_str(), i % 7);
    ASSERT_EQ(0, treemakehashes(t));
    EXPECT_EQ(5000, t->leaves->num);
    // The path without the root name finds the last appended child.
    EXPECT_EQ(t->root->lastchild, nodelookup(t, "/c4999"));
    treefree(t);
}

TEST(TreeCopy, NamesPathsWeightsAndWindows) {
    SmallTree s;
    weight *policy = weightnew();
    policy->when = static_cast<TimeWindow *>(malloc(sizeof(TimeWindow)));
    *policy->when = {1, 8, 0, 3, 17, 0};
    policy->priority = 7;
    policy->shareBasket.share = 9;
    enqueueLink(s.c->policies, policy);
    nodeweight(s.c)->ownBasket.own = 4;
    nodeweight(s.c)->borrowBasket.borrowLimit = 12;

    ConsumerTree *copy = treedup(s.t);
    ASSERT_NE(nullptr, copy);
    ConsumerNode *c = nodelookup(copy, "/T/a/c");
    ASSERT_NE(nullptr, c);
    // A copy resolves only full paths and bare names, whereas the original also accepted "/a/c".
    EXPECT_EQ(nullptr, nodelookup(copy, "/a/c"));  // only full paths in a copy
    EXPECT_EQ(c, nodelookup(copy, "c"));
    EXPECT_NE(s.c, c);
    EXPECT_EQ(copy, c->tree);
    // The copy's leaf queue has the same reverse level order as a fresh build.
    EXPECT_EQ("e c b", queueNames(copy->leaves));
    EXPECT_EQ("b c", childNames(c->parent));
    EXPECT_EQ(4, nodeweight(c)->ownBasket.own);
    EXPECT_EQ(2, nodeweight(c)->shareBasket.share);
    EXPECT_EQ(INT_MAX, nodeweight(c)->borrowBasket.borrowLimit);  // not copied
    ASSERT_EQ(1, c->policies->num);
    auto *p = static_cast<weight *>(peekLink(c->policies));
    EXPECT_EQ(9, p->shareBasket.share);
    EXPECT_EQ(0, p->priority);  // priority is not copied
    ASSERT_NE(nullptr, p->when);
    // The window is copied into new memory: the pointer differs while the contents compare equal.
    EXPECT_NE(policy->when, p->when);
    EXPECT_EQ(0, cmpwindoz(policy->when, p->when));
    treefree(copy);
}

// A negative result puts a before b. For shares 1 and 3 the result is -2.
int byShare(ConsumerNode *a, ConsumerNode *b) {
    return nodeweight(a)->shareBasket.share - nodeweight(b)->shareBasket.share;
}
int byShareDescending(ConsumerNode *a, ConsumerNode *b) {
    return byShare(b, a);
}
// Always answering 1 must leave the children as they were.
int neverBelow(ConsumerNode *, ConsumerNode *) {
    return 1;
}
// This comparison contradicts itself, so the order is not checked, only that no child is lost.
int alwaysBelow(ConsumerNode *, ConsumerNode *) {
    return -1;
}

// The shares of k0 to k4 are 3,1,2,1,3. Sorting ascending gives k1 k3 (both share 1, kept in their
// first order), then k2, then k0 k4.
TEST(TreeSort, StableByComparison) {
    struct {
        const char *what;
        nodecmp_fn cmp;
        const char *order;
    } cases[] = {
        {"ascending, equal shares keep their order", byShare, "k1 k3 k2 k0 k4"},
        {"descending", byShareDescending, "k0 k4 k2 k1 k3"},
        {"never below: unchanged", neverBelow, "k0 k1 k2 k3 k4"},
        {"inconsistent comparison stays within the children", alwaysBelow, nullptr},
    };
    for (const auto &c : cases) {
        ConsumerTree *t = treenew("S");
        t->root = addNode(nullptr, "S");
        const int shares[] = {3, 1, 2, 1, 3};
        for (int i = 0; i < 5; i++) addNode(t->root, cat("k", i).c_str(), shares[i]);
        treesort(t, c.cmp);
        const std::string order = childNames(t->root);
        if (c.order) {
            EXPECT_EQ(c.order, order) << c.what;
        }
        // Each name is two characters plus one separator. Five names give 14 characters, and
        // (14+1)/3 = 5.
        EXPECT_EQ(5u, (order.size() + 1) / 3) << c.what;
        treefree(t);
    }
}

TEST(TreeCounters, UpdatesReachEveryAncestor) {
    struct {
        const char *what;
        int kind;
        int amount;
        double basket::*real;  // checked when set
        int basket::*field;
        int expected;
    } cases[] = {
        {"use", BASKET_USE, 5, nullptr, &basket::use, 5},
        {"need", BASKET_NEED, 4, nullptr, &basket::need, 4},
        {"free", BASKET_FREE, -3, nullptr, &basket::free, -3},
        {"starve", BASKET_STARVE, 2, nullptr, &basket::starve, 2},
        {"lent", BASKET_LENT, 6, nullptr, &basket::lent, 6},
        {"reserve stays at 0", BASKET_RESERVE, -100, nullptr, &basket::reserve, 0},
        {"being reserved stays at 0", BASKET_BEINGRESERVED, -100, nullptr, &basket::beingReserved,
         0},
        {"reserve", BASKET_RESERVE, 8, nullptr, &basket::reserve, 8},
    };
    for (const auto &c : cases) {
        // b indexes the five baskets in the same order as the baskets array below.
        for (int b = TOTAL_BASKET; b <= LEND_BASKET; b++) {
            SmallTree s;
            // The update must reach b's parent a and the root, but not the sibling c.
            updBasketsUp(s.b, c.amount, c.kind, b);
            for (ConsumerNode *n : {s.b, s.a, s.t->root}) {
                weight *w = nodeweight(n);
                basket *baskets[] = {&w->totalBasket, &w->ownBasket, &w->shareBasket,
                                     &w->borrowBasket, &w->lendBasket};
                EXPECT_EQ(c.expected, baskets[b]->*c.field) << c.what << " basket " << b;
                // One other basket, chosen by wrapping around, must stay untouched.
                EXPECT_EQ(0, baskets[(b + 1) % 5]->*c.field) << c.what << " other basket";
            }
            EXPECT_EQ(0, nodeweight(s.c)->totalBasket.*c.field) << c.what << " sibling";
        }
    }

    SmallTree s;
    // Use goes 100 then 60. Usage takes only the positive 100 and so stays at 100.
    updBasketsUp(s.e, 100, BASKET_USE, SHARE_BASKET);  // positive use counts as usage
    updBasketsUp(s.e, -40, BASKET_USE, SHARE_BASKET);  // negative use does not
    EXPECT_DOUBLE_EQ(100.0, nodeweight(s.d)->shareBasket.usage);
    EXPECT_EQ(60, nodeweight(s.t->root)->shareBasket.use);
    // Decay reduces the usage of 100 at every level above e; the root ends at the value checked
    // next.
    updBasketsUp(s.e, 0, BASKET_DECAY, SHARE_BASKET);
    EXPECT_NEAR(89.12509381337456, nodeweight(s.t->root)->shareBasket.usage, 1e-9);
    updBasketsUp(s.e, 3, BASKET_USAGE, SHARE_BASKET);
    // The decayed value plus 3: e's own usage was decayed too, and BASKET_USAGE adds directly to
    // usage.
    EXPECT_NEAR(92.12509381337456, nodeweight(s.e)->shareBasket.usage, 1e-9);
}

TEST(TreeCountersDeathTest, BasketOrKindOutOfRangeStops) {
    SmallTree s;
    // Basket 5 is one past the five baskets used above.
    EXPECT_DEATH(updBasketsUp(s.b, 1, BASKET_USE, 5), "");
    EXPECT_DEATH(updBasketsUp(s.b, 1, 9, TOTAL_BASKET), "");
}

// a(1) and d(3) split as 1/4 and 3/4. b(0) and c(2) split as 0 and 1. e is alone and gets 1.
TEST(TreeShares, FractionsOfSiblingGroups) {
    SmallTree s;
    treeshares(s.t, 0);
    struct {
        ConsumerNode *n;
        double dshare;
    } cases[] = {{s.a, 0.25}, {s.d, 0.75}, {s.b, 0.0}, {s.c, 1.0}, {s.e, 1.0}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(c.dshare, nodeweight(c.n)->shareBasket.dshare) << c.n->name;

    // Weighted: only siblings whose brother marks work share the group.
    ConsumerNode *broA = addNode(nullptr, "a"), *broD = addNode(nullptr, "d");
    s.a->brother = broA;
    s.d->brother = broD;
    // Only a's brother shows work, so in the weighted pass a takes the whole group and d gets 0.
    nodeweight(broA)->totalBasket.workload = 1;
    treeshares(s.t, 1);
    EXPECT_DOUBLE_EQ(1.0, nodeweight(s.a)->shareBasket.dshare);
    EXPECT_DOUBLE_EQ(0.0, nodeweight(s.d)->shareBasket.dshare);
    EXPECT_DOUBLE_EQ(1.0, nodeweight(s.c)->shareBasket.dshare);  // no brothers below: plain split
    nodefree(broA);
    nodefree(broD);
}

}  // namespace
