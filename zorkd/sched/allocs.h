// Allocation records seen from the scheduler: the sub-demands an allocation
// may carry, one per resource-group filter.
#pragma once

#include "zorkd/frame/records.h"

// One sub-demand of an allocation, entered in its `subDemands` table by the
// groups text; owned by the allocation.
struct SubDemand {
    int num;  // slots wanted
    char *resreq;
    void *compiledResReq;
    char *groups;  // blank-separated resource group names: the filter
    int use;       // slots held under this sub-demand
    int clientCount;
};

// Whether the allocation's client is registered and still connected.
inline bool allocClientConnected(const Allocation *a) {
    return a->client && a->client->state == CLIENT_REGISTERED && a->client->chan;
}
