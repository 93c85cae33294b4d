// Least bodies: no consumer trees, allocations or passes yet.
#include "zorkd/sched/sched.h"

ConsumerTree *ctree = nullptr;

int mkXmlConsumerTree(xmlNodePtr, ConsumerNode *) {
    return 0;
}

int xmlpolicyinit(const char *) {
    return 0;
}

int policyparaminit(const char *) {
    return 0;
}

int hierarchyinit(const char *) {
    return 0;
}

void syncpolicyforest() {}

int allocinit() {
    return 0;
}

int scheduleAllPreference() {
    return 0;
}

void discipline() {}
