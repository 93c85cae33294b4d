// The policy forest: the policy trees of ConsumerTrees.xml bound to their
// resource groups and checked against the consumer hierarchy, one forest
// record per leaf consumer name shared by every tree (the consumer's
// allocation queues), the lending and borrowing relations resolved into node
// links, and the cluster policy parameters. Built once at start-up; changed
// by consumer and group changes. Single-threaded.
#pragma once

#include <libxml/tree.h>

#include "shared/rt/hash.h"
#include "shared/tree2/consumertrees_xml.h"
#include "shared/tree2/tree.h"
#include "zorkd/sched/sched.h"

// The cluster policy parameters: ShareReclaim, ReclaimBeforeBorrow,
// PreferReclaimAffinity, ending with a null name.
extern policyparam_t policyparams[];
// The trees, tables and flags of the forest: `forest` (zorkd/sched/sched.h).

// Logs which reclaim optimisation is in force.
void checkPolicyParams();
// The set-up steps of syncpolicyforest, in its order.
void synchierarchy();
void treeresources();
void forestmakeleafs();
void refreshconfigfiles();
// Upgrades ConsumerTrees.xml and ResourceGroups.xml of `confDir` to "1.2"
// unless the hierarchy already is: each file is copied whole to "<file>.bak"
// and then rewritten by its writer.
void upgradeConfigFiles(const char *confDir);

// Gives a node without forest record a private one; a walk function.
int makebros(ConsumerNode *node, ConsumerTree *tree = nullptr, void *arg = nullptr);
hashtab_t *getforestleafs();
// Keeps a node's forest record in step after it became a leaf (isLeaf set)
// or stopped being one or goes away (isLeaf clear); 0.
int refreshForestLeafs(ConsumerNode *node, int isLeaf);
// Removes a policy tree from the forest and frees it.
void delPolicyTree(ConsumerTree *tree);
// Drops the lending and borrowing relations of the leaves under `node`.
void unlinkLendBorrow(ConsumerNode *node);
// 1 when the node has no children, else 0.
int isleafnode(ConsumerNode *node);
// The first child element of that name, or null (null for a null argument).
xmlNodePtr xmlChildElement(xmlNodePtr element, const char *name);

// Resolution of the BorrowFrom and LendTo names of every policy tree.
void syncBorrowLend();
int borrowerslenders2(ConsumerNode *node, ConsumerTree *tree, void *arg);
int borrowerslenders3(weight *policy, ConsumerNode *node);
int doeslend(weight *policy, ConsumerNode *node);
int borrowerslendersCheck(ConsumerNode *node, ConsumerTree *tree, void *arg);

// Releases the whole forest, the hierarchy and the tables (tests and exit).
void freepolicyforest();
