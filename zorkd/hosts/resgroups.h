// Resource groups and ResourceGroups.xml.
#pragma once

#include "shared/rt/hash.h"
#include "shared/rt/list.h"

struct ConsumerTree;

// One resource group; the fields the other layers read so far.
struct HostGroup {
    HostGroup *forw;
    HostGroup *back;
    char *name;
    int allHosts;
    hashtab_t *hostTab;  // host name -> configured entry
    list_ *hostEntries;
    char *resReqText;
    void *resReq;
    hashtab_t *admins;
    char *consumerTreeName;
    ConsumerTree *policy;  // null until a tree is bound
    int totalSlots;
    int freeSlots;
    char *slotsFormula;
    void *slotsExpr;
    list_ *freeList;
    hashtab_t *freeTab;  // member accounts with free slots, by host name
    list_ *busyList;
    hashtab_t *busyTab;  // member accounts without free slots
};

extern hashtab_t *hgtab;  // group name -> group

// Reads ResourceGroups.xml; 0 or -1.
int xmlresgroupinit(const char *path);
// Puts every host into the groups it belongs to.
void populateHostGroups();
