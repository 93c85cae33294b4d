// Consumer trees, the policy forest, the distribution pass, allocations and
// reclaim enforcement.
#pragma once

#include <libxml/tree.h>

#include "shared/tree2/tree.h"

// The consumer hierarchy of ConsumerTrees.xml; null before it is read.
extern ConsumerTree *ctree;
// Writes a hierarchy node into `element`: for the root a ConsumerHierarchy
// element with everything below it, else the node's Consumer element; 0 or -1.
int mkXmlConsumerTree(xmlNodePtr element, ConsumerNode *node);

// The parts of ConsumerTrees.xml, in the order the start reads them; 0 or -1.
int xmlpolicyinit(const char *path);
int policyparaminit(const char *path);
int hierarchyinit(const char *path);
// Binds the policy forest after the groups are populated.
void syncpolicyforest();
int allocinit();
// One distribution pass over every preference level.
int scheduleAllPreference();
// Housekeeping: takes back recalled slots that are overdue.
void discipline();
