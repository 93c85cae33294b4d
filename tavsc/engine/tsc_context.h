// The controller context: one process-wide record that start-up creates and
// every part of the controller works on. Only the fields the service records
// use are here so far; start-up adds its own as it is built.
#pragma once

#include "shared/libzor/zor_client.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"

struct tsc_t {
    zorConn *zor;            // the kernel connection; null until opened
    hashtab_t *services;     // tsc_service_t by service name
    list_ *sbList;           // every service, highest Priority first
    hashtab_t *allocations;  // tsc_allocation_t by allocation id
    hashtab_t *containers;   // tsc_container_t by container id
    list_ *delcbList;        // container records still to be terminated
};

// The context of this process; null until start-up made it.
extern tsc_t *tsc;
