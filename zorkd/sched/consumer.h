// Consumers changed at run time: the two in-memory documents of the consumer
// configuration (the hierarchy and the policy trees), the writer of
// ConsumerTrees.xml, the two tree queries, and the add, modify and delete of
// consumers. Main thread only.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <map>
#include <string>
#include <vector>

#include "shared/libxdr/zor_records_admin.h"
#include "shared/rt/hash.h"
#include "shared/tree2/tree.h"

// What the consumer code needs of the client manager, filled by it. Empty
// slots: no cluster administrators, names used as given, every user known.
struct ConsumerHooks {
    hashtab_t *(*clusterAdmins)();
    char *(*normUserName)(const char *name);  // a new copy, or null
    int (*checkUser)(const char *name);       // 1 when known
};
extern ConsumerHooks consumerHooks;

// The configuration namespace of ConsumerTrees.xml.
extern const char kConsumerNamespace[];

// The consumer documents, in one record: freeConsumerDocs releases them and
// puts back a fresh one.
struct ConsumerDocs {
    xmlDocPtr hDoc = nullptr;  // the hierarchy document, or null
    xmlDocPtr pDoc = nullptr;  // the policy document, or null
    int upConfFile = 0;        // set while pDoc is built for the file
    // Tree name -> the group name of a tree that could not be bound.
    std::map<std::string, std::string> unboundGroups;
};
extern ConsumerDocs consumerDocs;

// A new document with the configuration root and its Version "1.2"; null
// when a step fails (logged at debug level by `fn`).
xmlDocPtr mkXmlConfigDoc(const char *fn);
int mkXmlHierarchyDoc();
int mkXmlPolicyDoc();
int mkXmlClusterAdmin(xmlNodePtr root);
int mkXmlPolicyParams(xmlNodePtr root);
int mkXmlPolicyTree(xmlNodePtr element, ConsumerNode *node);
int mkXmlPolicies(xmlNodePtr element, weight *policy);
int mkXmlDistributionProperties(xmlNodePtr element, weight *w);
void refreshXmlPolicyTree(ConsumerTree *tree);
// Frees both documents (tests and exit).
void freeConsumerDocs();

// The documents as text: 0, or 2 when a document cannot be built. A null
// user (no security plug-in) is shown the whole hierarchy.
int getHierarchyTree(const char *user, int flags, std::string *out);
int getPolicyTrees(std::string *out);

// The nodes the expression finds (prefix bound to uri), or null when the
// evaluation fails or finds nothing; the caller frees the result.
xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expr, const char *prefix,
                                  const char *uri);

// A tree whose group could not be bound at start keeps the group's name, so
// the writer gives it back to the file.
void keepTreeGroupName(ConsumerTree *tree, const char *group);
// The group name the tree keeps, or null; forgotten once a group binds it.
const char *keptTreeGroupName(const ConsumerTree *tree);
void forgetTreeGroupName(const ConsumerTree *tree);

// ---- Consumer add, modify and delete ----

// The policy trees a request names, in its order, with the level per tree.
struct ChosenTrees {
    std::vector<ConsumerTree *> trees;
    std::map<ConsumerTree *, int> levels;
    bool has(const ConsumerTree *t) const;
};

// Refuses properties the file could not carry or the trees could not hold:
// an empty name, one with "/", text XML cannot carry (in the name or the
// execution user): 1; else 0.
int consumerPropCheck(const zor_consumer_prop_t *prop);
int consumerPropValidation(const zor_consumer_prop_t *prop, ChosenTrees *chosen);
int checkAddConsumer(const char *parentPath, const char *name, ConsumerTree *tree,
                     ConsumerNode **node);
int findConsumerNode(const char *path, ConsumerTree *tree, ConsumerNode **node);
int isConsumerBusy(ConsumerNode *node, int anyGroup);
int isConsumerBusy2(ConsumerNode *node, int flag, const ChosenTrees &chosen);
ConsumerNode *addConsumerInPTree(ConsumerNode *parent, const char *name, const ChosenTrees &chosen);
void delConsumerInTree(ConsumerNode *node);
ConsumerNode *mkHierarchyNode(ConsumerNode *parent, const zor_consumer_prop_t *prop);
void setHierarchyNode(ConsumerNode *node, const zor_consumer_prop_t *prop);
// Statuses of the kernel error numbers.
int newConsumer(const char *parentPath, const zor_consumer_prop_t *prop);
int setConsumer(const char *path, const zor_consumer_prop_t *prop);
int checkForDelConsumer(const char *path);
int delConsumer(const char *path);
// The extended values of the properties (0 for the plain form).
int propSlaMinimum(const zor_consumer_prop_t *prop);
int propSlaTimeout(const zor_consumer_prop_t *prop);
