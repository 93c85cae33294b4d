// Helpers shared by the readers of both ConsumerTrees.xml formats.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "shared/tree2/tree.h"

namespace ctxml {

// Whether `node` is an element of that local name.
bool named(xmlNodePtr node, const char *name);
// The first child element of that name, or null.
xmlNodePtr firstChild(xmlNodePtr element, const char *name);
// The text and CDATA content below `node`; entity references are not followed.
std::string textOf(xmlNodePtr node);
// An attribute's value (its text only), or nothing when absent.
std::optional<std::string> attrOf(xmlNodePtr element, const char *name);
// The part of a consumer name after its last "/".
std::string lastComponent(const std::string &name);
// The node's path for messages (built from its ancestors before the tables are).
std::string nodeLabel(const ConsumerNode *n);

// Splits an "hour:minute" text into two new texts; false when absent or
// malformed.
bool usableTime(const std::optional<std::string> &text, char **hour, char **min);
// A new copy of a present, non-empty text; null otherwise.
char *optionalText(const std::optional<std::string> &text);
// Reads the time window of a policy element into w->when; 0, or -1 (logged
// by `fn`) when the window is malformed or refused.
int readWindow(xmlNodePtr element, const ConsumerNode *n, weight *w, const char *fn);
// Whether a consumer element's name may be used: a missing name (debug) and
// LOST_AND_FOUND (warning) are refused, logged by `fn` with the parent's path.
bool usableName(const std::optional<std::string> &attr, const ConsumerNode *parent, bool hierarchy,
                const char *fn, std::string *name);

// Adds a non-empty name to a set of names (each name key and value) once.
void insertName(hashtab_t *set, const std::string &name);
// Reads an Admin, User or ExecutionUser element into the properties; false
// for any other node.
bool readUserElement(xmlNodePtr node, ConsumerProperties *p);

// A new policy node (with a new weight) or hierarchy node (with new
// properties) appended to `parent`; null when memory runs out.
ConsumerNode *appendPolicyNode(ConsumerNode *parent, const std::string &name);
ConsumerNode *appendHierarchyNode(ConsumerNode *parent, const std::string &name);

// A policy tree whose root has the tree's name and a weight with share 1.
ConsumerTree *newPolicyTree(const char *name, const char *version);
// Frees a chain of trees built by the reader (borrowFrom texts included).
void freePolicyChain(ConsumerTree *chain);
// Frees a hierarchy tree with its properties.
void freeHierarchy(ConsumerTree *t);

}  // namespace ctxml
