// Resource groups and ResourceGroups.xml.
#pragma once

#include <string>

#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "zorkd/frame/records.h"

struct ConsumerTree;

// One resource group: its members, configuration, policy tree and slot totals.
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
    int availableSlots;  // the group's configured count per host, 0 when none
    unsigned freeJoins;  // counts hosts joining the free list (what a hunt knew of it may be stale)
    char *description;
};

// Everything the resource groups hold, in one record: freeResGroups releases
// the groups and puts back a fresh one.
struct ResourceGroups {
    hashtab_t *hgtab = nullptr;  // group name -> group
    list_ *hgcb = nullptr;       // every group; walked from the back, in insertion order
    hashtab_t *groupless =
        nullptr;  // names of hosts whose membership waits until they are available
    HostGroup *defaultGroup = nullptr;
    std::string defaultNamed;  // the default the file named, written back with the groups
};
extern ResourceGroups resGroups;

// A new empty group of that name; its free and busy tables come from
// makeGroupSets, sized for the hosts it is expected to hold.
HostGroup *newHostGroup(const char *name);
void makeGroupSets(HostGroup *group, int hosts);
// Releases the group: its members leave their hosts, then its entries and text go.
void freeHostGroup(HostGroup *group);

// Reads ResourceGroups.xml; 0 or -1.
int xmlresgroupinit(const char *path);
// Puts every host into the groups it belongs to.
void populateHostGroups();
int populateOneHostGroup(HostGroup *group);
int mkHostListByResReq(HostGroup *group);
int mkHostListByHostTab(HostGroup *group);
// Places the refresh's new hosts in their groups, emptying the table; 0 or -1.
int addNewHost(hashtab_t *newHosts);
// Tries again the hosts that were unavailable when their membership was decided.
void addGroupLess2Groups();
// Moves the allocations that still use the host through LOST_AND_FOUND onto
// its new account in a group.
void hostBack2Life(HostAcct *acct);
// Writes the groups to the file: 0, 2 (a document that cannot be built or a
// text XML cannot carry) or 31 (the file could not be replaced; the old one stays).
int updResourceGrpsConfFile(const char *path);
// Logs every group at debug level.
void wgroups();
// Releases every group and the tables (tests and exit).
void freeResGroups();
// The group of that name; the default group for an empty or null name; null
// when there is none.
HostGroup *findHostGroup(const char *name);
// Keeps the default group valid when `gone` leaves the tables: its
// replacement stays the default, or without one the default is chosen again
// as at start.
void defaultGroupChanged(HostGroup *gone, HostGroup *replacement);
