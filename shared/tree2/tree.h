// The consumer tree container: a rooted, ordered tree of named nodes with a
// table by name, a table by path and a queue of leaves. The kernel keeps one
// for the consumer hierarchy (nodes carry ConsumerProperties) and one per
// distribution tree (nodes carry weight records: the configured policy and
// the counters of the distribution pass).
//
// The links (parent, child, lastchild, left, right) are changed only by
// nodeappend, treetrim and sortChildren. The tables, `leaves` and each node's
// `tree` are derived from the links and rebuilt by treemakehashes after every
// structural change. Names are unique within a tree. Single-threaded.
#pragma once

#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/windoz/windoz.h"

struct ConsumerNode;

// Counters of one basket of a policy node; the same record serves as a
// lending record (name: the borrower's ConsumerID, node: its resolved node).
struct basket {
    char *name;
    ConsumerNode *node;
    int total;
    int free;
    int free2;
    int use;
    int need;
    int starve;
    int unreserved;
    int boost;
    int share;
    double dshare;  // share as a fraction of the sibling group
    int planned;
    int staticPlanned;
    double dplanned;
    int shareLimit;  // INT_MAX when not set
    union {
        int own;         // ownBasket: Ownership
        int borrowOnly;  // shareBasket: -2 for a configured Shares of a borrow-only consumer
    };
    int lend;      // lending record: LendingLimit, INT_MAX when not given
    int pass1[3];  // words of the distribution pass
    int lent;
    int lendLimit;    // lendBasket: INT_MAX when not set
    int borrowLimit;  // borrowBasket: INT_MAX when not set
    int pass2[5];     // words of the distribution pass
    double usage;     // decayed usage
    int reserve;
    int lowerReserve;
    int beingReserved;
    int workload;
    int target;
    int pass3;  // a word of the distribution pass
};

// Basket numbers of updBasketsUp, in the order of the weight record.
enum { TOTAL_BASKET = 0, OWN_BASKET = 1, SHARE_BASKET = 2, BORROW_BASKET = 3, LEND_BASKET = 4 };

// Counter changes of basketadd / updBasketsUp.
enum {
    BASKET_USE = 0,            // use += amount (usage too when positive)
    BASKET_RESERVE = 1,        // reserve += amount, not below 0
    BASKET_DECAY = 2,          // usage *= 10^-0.05
    BASKET_NEED = 3,           // need += amount
    BASKET_USAGE = 4,          // usage += amount
    BASKET_FREE = 5,           // free += amount
    BASKET_STARVE = 6,         // starve += amount
    BASKET_LENT = 7,           // lent += amount
    BASKET_BEINGRESERVED = 8,  // beingReserved += amount, not below 0
};

// Policy record and counters of a policy node.
struct weight {
    int priority;
    basket totalBasket;
    basket ownBasket;
    basket shareBasket;
    basket borrowBasket;
    basket lendBasket;
    TimeWindow *when;      // null: in force at all times
    link_t *walloc;        // allocations still wanting slots (not owned)
    link_t *ralloc;        // allocations served (not owned)
    link_t *borrowFrom;    // BorrowFrom ConsumerID texts, later the lenders' nodes
    link_t *borrowers;     // allocations using borrowed slots (not owned)
    hashtab_t *borrowTab;  // the same by allocation id
    link_t *lendTo;        // lending records (basket), owned with their names
    hashtab_t *lentTab;    // lending records by consumer path (values not owned)
};

// Administrative properties of a hierarchy node. The user sets hold each
// name as key and as value (the value is the set's own copy).
struct ConsumerProperties {
    hashtab_t *admins;
    hashtab_t *users;
    char *execUser;
    int reclaimTimeout;  // seconds; 0 = none
    int rebalance;       // 1 unless configured "false"
    int slaMinimum;
    int slaTimeout;
    long slaLastOk;  // run time: when the alert check last found the minimum met (0 never)
};

// Node pass flag: the node did not use all the share it was given.
enum { NODE_SATISFIED = 0x1 };
// Tree pass flag: another extra-share iteration is due.
enum { TREE_MORE_SHARE = 0x2 };

struct ConsumerTree;

struct ConsumerNode {
    char *name;  // last component of the consumer's path
    char *path;  // /T/a/b from the tree's root; made once by makepaths
    ConsumerNode *parent;
    ConsumerNode *child;  // first child
    ConsumerNode *lastchild;
    ConsumerNode *left;
    ConsumerNode *right;
    void *w;  // policy tree: the current weight; hierarchy: ConsumerProperties
    ConsumerTree *tree;
    link_t *policies;       // configured weight records, each with its window
    ConsumerNode *brother;  // forest record or private brother (not owned)
    ConsumerNode *hnode;    // the same consumer in the hierarchy (not owned)
    int flags;
    int preferenceLevel;
};

struct HostGroup;

struct ConsumerTree {
    char *name;
    ConsumerNode *root;
    hashtab_t *nodebyname;  // name -> link_t of the nodes of that name; root not entered
    hashtab_t *nodebypath;  // /T/a/b and /a/b -> node
    link_t *leaves;         // non-root nodes without children
    HostGroup *group;       // owner of a group's private copy
    ConsumerTree *next;     // next tree of the chain
    link_t *groups;         // group name texts while read; bound HostGroup records later
    char *version;
    int distributePolicy;  // 0 stacked, 1 balanced (EqualFreeSlot), 2 exclusive
    int flags;
};

inline weight *nodeweight(const ConsumerNode *n) {
    return static_cast<weight *>(n->w);
}
inline ConsumerProperties *nodeprops(const ConsumerNode *n) {
    return static_cast<ConsumerProperties *>(n->w);
}

// Creation and release. Constructors give null when memory runs out.
ConsumerTree *treenew(const char *name);
ConsumerNode *nodenew(const char *name);
weight *weightnew();
void weightfree(weight *w);
// Also frees the borrowFrom texts (only while they are still texts).
void weightfreeall(weight *w);
ConsumerProperties *propsnew();
void propsfree(ConsumerProperties *p);
void nodefree(ConsumerNode *n);
void nodefreeall(ConsumerNode *n);
void nodefreeprops(ConsumerNode *n);
// Bottom-up: each child subtree (left to right), then treetrim and the node.
void subtreefree(ConsumerNode *n);
void subtreefreeall(ConsumerNode *n);
void subtreefreeprops(ConsumerNode *n);
// A policy tree with every node (nodefree) and its record.
void treefree(ConsumerTree *t);
// The tree record only (name, version, tables, leaves, group texts).
void treerecfree(ConsumerTree *t);
void treelistfree(ConsumerTree *t);

// Structure.
void nodeappend(ConsumerNode *parent, ConsumerNode *n);
void treetrim(ConsumerNode *n);
// Enters n into t's tables (see treemakehashes); a walk function: the end
// call (null node) does nothing. -1 for a name already in the tree.
int makepaths(ConsumerNode *n, ConsumerTree *t, void *arg = nullptr);
// Rebuilds nodebyname, nodebypath, leaves (reverse level order) and every
// node's tree; 0, or -1 when a consumer name occurs twice.
int treemakehashes(ConsumerTree *t);
// Refills leaves in pre-order.
void treemakeleafs(ConsumerTree *t);
// "" or "/" give the root; a key with "/" is a full path or a path below the
// root; a bare name is looked up by name. Null when absent.
ConsumerNode *nodelookup(ConsumerTree *t, const char *key);

typedef int (*nodecmp_fn)(ConsumerNode *a, ConsumerNode *b);
// Stable sort of n's children: a child moves before a sibling only when
// cmp(child, sibling) < 0.
void sortChildren(ConsumerNode *n, ConsumerTree *t, nodecmp_fn cmp);
void treesort(ConsumerTree *t, nodecmp_fn cmp);
// Deep copy of a policy tree (names, paths, first three baskets, windows,
// policies); null when memory runs out.
ConsumerTree *treedup(ConsumerTree *t);
// Copies totalBasket, ownBasket, shareBasket and a private copy of the window.
void wcp(weight *dst, const weight *src);

// Walks: f(node, tree, arg); a negative result stops the walk and is returned.
typedef int (*treewalk_fn)(ConsumerNode *n, ConsumerTree *t, void *arg);
// Level order, root first, then f(null, null, arg) once; -1 without a root.
int treewalk(ConsumerTree *t, treewalk_fn f, void *arg);
// Pre-order with the end call; a stop gives -1 without the end call.
int treewalkpre(ConsumerTree *t, treewalk_fn f, void *arg);
// Post-order, no end call.
int treewalkpost(ConsumerTree *t, treewalk_fn f, void *arg);
// f on each child of n left to right, then g on each child right to left.
int childrenwalk(ConsumerNode *n, ConsumerTree *t, treewalk_fn f, treewalk_fn g, void *arg);

// Counters and shares.
void basketadd(basket *b, int amount, int kind);
void updBasketsUp(ConsumerNode *n, int amount, int kind, int basketno);
void sharesplit(ConsumerNode *first);
void treeshares(ConsumerTree *t, int weighted);
void subtreeshares(ConsumerNode *n);
void recomputeweightDB(ConsumerNode *first);

// Debug dumps.
int pnode(ConsumerNode *n, ConsumerTree *t, void *arg = nullptr);
void pnode2(ConsumerNode *n, ConsumerTree *t, const char *prefix);
