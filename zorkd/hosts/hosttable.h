// The host table, loaded from the ldm at start and refreshed from it.
#pragma once

#include <sys/socket.h>

#include <ctime>

#include "base/ldm/ldm_records.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"
#include "zorkd/frame/records.h"

// The host information as the ldm reports it; the record keeps its own copy.
using HostInfo = hostInfo;

// Host states.
enum { HOST_OK = 0, HOST_UNAVAIL = 1, HOST_CLOSED = 2, HOST_REMOVED = 3 };
// Status bits: closed with reclaim by the cluster administrator, by the scavenging agent.
enum : unsigned { HOST_STAT_CLOSED_RECLAIM_ADMIN = 0x800, HOST_STAT_CLOSED_RECLAIM_SCAV = 0x1000 };

// One server host of the cluster, owned by the host table.
struct HostRecord {
    HostRecord *forw;
    HostRecord *back;
    char *hostName;  // the key in hcb
    sockaddr_storage addr;
    int state;        // 0 OK, 1 UNAVAIL, 2 CLOSED, 3 REMOVED
    unsigned status;  // host status bits
    hostLoad *load;   // absent while the host is removed
    HostInfo *info;
    SlotBlock slots;
    link_t *hostAccts;  // its HostAcct in the resource groups
    unsigned flags;
    link_t *containers;
    time_t rxmPollTime;
    char *message;
    int localScavenging;
    int priority;
    int scavengingCode;
};

// One shared resource: which instance value covers each host.
struct SharedRes {
    char *name;
    int valueType;     // 1 numeric
    hashtab_t *hosts;  // host name to the instance's value text
    unsigned flags;    // 0x1: an instance covers several hosts
};

// Host name to HostRecord.
extern hashtab_t *hcb;
// Every host record, newest first; null until the table is loaded.
extern list_ *hostList;
// The cluster information of the last ldm query, or null before the first.
extern qmInfo *qmtinfo;
extern SharedRes *sharedres_list;
extern int nsharedres_list;

// Loads the host table from the ldm at start; 0 or -1.
int qmtinit();
// Main-loop step: refreshes the host table every TAV_RESOURCE_UPDATE_INTERVAL.
int updHostControlBlock();
