// The controller context: one process-wide record that start-up creates and
// every part of the controller works on: the service, allocation and
// container tables, and the settings and handles of start-up and the loop.
#pragma once

#include <pthread.h>

#include <csignal>
#include <ctime>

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

    // Filled by start-up and the main loop.
    int port;           // listening port, TSC_PORT
    char *confDir;      // the controller configuration directory
    char *workDir;      // working directory
    char *logDir;       // TSC_LOGDIR
    char *logMask;      // TSC_LOGMASK
    int checkInterval;  // seconds between periodic service checks
    int ssl;            // 1: the listening port speaks TLS
    char *tsParams;     // TLS parameters of the listening port
    char *credential;   // the credential handed over by the kernel, or null
    char *clusterName;  // learnt from the kernel
    int listenFd;       // -1 until opened
    char *hostName;     // official name of the local host
    list_ *events;      // queued kernel events, newest at the front
    pthread_mutex_t eventsLock;
    time_t lastContainerCheck;
    time_t lastCheck;      // the last periodic check; 0 before the first
    time_t lastCredCheck;  // the last credential refresh; 0 before the first
    char *secLibDir;
    char *secPlugin;
    char *secConf;
    int directorEnabled;  // the service director runs
    int audit;            // 1: TSC_AUDIT_LOG is ON
    int maxChunkSize;     // 0: no chunking
};

// The context of this process; null until start-up made it.
extern tsc_t *tsc;
