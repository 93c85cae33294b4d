// The reader of ConsumerTrees.xml: the policy trees (one per distribution
// tree), the consumer hierarchy, the cluster administrators and the cluster
// policy parameters, from the current format (root DistributionPolicyConfiguration
// with a Version) and from the older 1.0 format (root ConsumerTreeConfiguration).
//
// Documents are parsed without network access, without entity substitution
// and without loading external DTDs; texts are taken from text and CDATA
// nodes only, so an entity declared in the document never grows a value.
// Element and attribute names compare by their local names, case-sensitively.
// A document the readers cannot use gives null: no partial tree is returned.
#pragma once

#include <libxml/tree.h>

#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "shared/tree2/tree.h"
#include "shared/windoz/windoz.h"

// What the reader needs of the daemon's settings. Unset hooks (or no hooks at
// all) read as 0: no preference levels, borrow-only consumers off.
struct treeReaderHooks {
    // The highest accepted PreferenceLevel (0 unless resource-group
    // preference is on).
    int (*maxPreferenceLevel)();
    // Nonzero when borrow-only consumers are enabled.
    int (*borrowOnlyConsumers)();
};
// Installs the hooks (copied); null removes them.
void xml_setreaderhooks(const treeReaderHooks *hooks);

// One parser message, an element of an error list (listmake).
struct xmlParseError {
    list_ *forw;
    list_ *back;
    char *message;
};
// Frees one element of an error list; for listfree.
void xmlParseErrorFree(void *err);

// One row of the cluster policy parameters; a table ends with a null name.
struct policyparam_t {
    const char *name;
    int enable;
};

// The chain of policy trees, or null. `source` is a file path, or the
// document itself when fromText is set. With an error list, the parser's
// messages are appended to it.
ConsumerTree *xml_makepolicytrees(const char *source, list_ *errors, int fromText);
// The hierarchy tree "consumers" (nodes carry ConsumerProperties), or null.
ConsumerTree *xml_makehierarchytree(const char *path, list_ *errors);
// The set of cluster administrators (each name key and value), or null when
// the file cannot be parsed or has neither root.
hashtab_t *xml_makeclusteradmins(const char *path, list_ *errors);
// Sets the table's rows from the root-level PolicyParameter elements; 0.
int xml_makepolicyparams(const char *path, policyparam_t *table, list_ *errors);
// Sets the row of that exact name: on when content begins with "enable" in
// any case, else off; no content changes nothing. 0, or -1 (zor_errno 1)
// without a table or a name.
int setpolicyparam(policyparam_t *table, const char *name, const char *content);

// The element's integer (automatic base); -1 for an absent, negative, too
// large or not wholly numeric content.
int xmlatoi_(xmlNodePtr element);
// The window texts of a DistributionPolicies or ConsumerPolicy element, or
// null when startTime or endTime is missing or not hour:minute.
TimeWindowDef *xml_getwindowdef(xmlNodePtr element);

// Element readers, each given an element and what it fills; 0, or -1 for a
// bad value.
int eattree(xmlNodePtr element, ConsumerTree *t);
int eatconsumerpolicy(xmlNodePtr element, ConsumerNode *parent);
int eatpolicy(xmlNodePtr element, ConsumerNode *n);
int eatown(xmlNodePtr element, weight *w);
int eatshare(xmlNodePtr element, weight *w);
int eatlend(xmlNodePtr element, weight *w);
int eatlendbasket(xmlNodePtr element, weight *w);
int eatborrow(xmlNodePtr element, weight *w);
int eatconsumerhierarchy(xmlNodePtr element, ConsumerNode *parent);
// The 1.0 policy trees of a ConsumerTreeConfiguration root, or null.
ConsumerTree *xml_make10policy(xmlNodePtr root);
int eat10policy(xmlNodePtr element, ConsumerNode *parent);
// Merges the consumers of every 1.0 ConsumerTree into the hierarchy `t` and
// rebuilds its tables; 0 (also when the root is not a 1.0 root), or -1.
int xml_make10hierarchy(xmlNodePtr root, ConsumerTree *t);
int eat10hierarchy(xmlNodePtr element, ConsumerNode *parent);

// The parser's error function: appends the message to the error list kept
// in the parser context.
void captureXMLParserError(void *ctx, const char *format, ...);

// Logs one hierarchy node at info level; a walk function.
int pconsumer(ConsumerNode *n, ConsumerTree *t, void *arg = nullptr);
