// The host table, loaded from the ldm at start and refreshed from it.
#pragma once

#include <sys/socket.h>

#include "shared/rt/link.h"
#include "zorkd/frame/records.h"

// What the ldm tells of a host; the fields the other layers read so far.
struct HostInfo {
    char *hostName;
    char *hostType;
    char *hostModel;
    float cpuFactor;
};

// Host states.
enum { HOST_OK = 0, HOST_UNAVAIL = 1, HOST_CLOSED = 2, HOST_REMOVED = 3 };
// Status bits: closed with reclaim by the cluster administrator, by the scavenging agent.
enum : unsigned { HOST_STAT_CLOSED_RECLAIM_ADMIN = 0x800, HOST_STAT_CLOSED_RECLAIM_SCAV = 0x1000 };

// One server host of the cluster; the fields the other layers read so far.
struct HostRecord {
    HostRecord *forw;
    HostRecord *back;
    char *hostName;
    struct sockaddr_storage addr;
    int state;
    unsigned status;
    void *load;
    HostInfo *info;
    SlotBlock slots;
    link_t *hostAccts;  // its HostAcct in the resource groups
};

// Loads the host table from the ldm at start; 0 or -1.
int qmtinit();
// Main-loop step: refreshes the host table every TAV_RESOURCE_UPDATE_INTERVAL.
int updHostControlBlock();
