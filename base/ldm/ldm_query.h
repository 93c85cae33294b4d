// Queries the base library sends to the ldm: the cluster information, the host information, the
// cluster-wide tables, the shared resources, the load of hosts, host placement and a notice of
// moved jobs, plus the host type, model and CPU factor. Results live in static storage of the
// library, valid until the next call of the same kind; callers never free them. Failures return
// null (or -1) with qmerrno set.
#pragma once

#include <cstddef>

#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_records.h"
#include "base/ldm/ldm_xdr.h"

// The cluster records of the listed clusters (or of every cluster with no list); *numClusters
// gets their count.
clusterInfo *qm_clusterinfo(const char *resReq, int *numClusters, char **clusterList, int listSize,
                            int options);
// 1 when the ldm lists the cluster, 0 when not, -1 when the list cannot be had.
int qmClusterKnown_(const char *name);

// The hosts asked for (all when listSize is 0); *numHosts gets their count.
hostInfo *qm_gethostinfo(const char *resReq, int *numHosts, char **hostList, int listSize,
                         int options);
// The type or model name, or a pointer to the CPU factor, of a host (null: this host).
char *qm_gethosttype(const char *host);
char *qm_hostModel_(const char *host);
float *qm_hostFactor_(const char *host);
// The CPU factor of a host model (null: this host's).
float *qm_modelFactor_(const char *model);

// The cluster-wide tables.
qmInfo *qm_info();
// The resource items whose flags have bits 1 and 2 set, null-terminated (info null: fetched).
resItem **qm_resItemsFlagged_(qmInfo *info);

// The shared resources named (all when none), on one host or every host (hostName null);
// *numResources is the count in and out (on a bad name: the index of that name).
sharedResource *qm_sharedresourceinfo(char **resources, int *numResources, const char *hostName,
                                      int options);

// Load of hosts. *numHosts is the count wanted (0: all; null: one) and the count returned;
// *indexNames, when it holds a null-terminated list, filters the load indices, and receives the
// reply's index names.
hostLoad *qm_loadinfo(const char *resReq, int *numHosts, int options, const char *fromHost,
                      char **hostList, int listSize, char ***indexNames);
hostLoad *qm_loadSimple_(const char *resReq, int *numHosts, int options, const char *fromHost);
hostLoad *qm_loadOfHosts_(const char *resReq, int *numHosts, int options, const char *fromHost,
                          char **hostList, int listSize);
hostLoad *loadinfo_(const char *resReq, decisionReq *request, const char *fromHost, int *numHosts,
                    char ***indexNames);

// Placements: one host-name pointer per placement; *count is the count wanted and returned.
char **qm_placeByReq_(const char *resReq, int *count, int options, const char *fromHost);
char **qm_placeAmongHosts_(const char *resReq, int *count, int options, const char *fromHost,
                           char **hostList, int listSize);
char **placeReq_(const char *resReq, decisionReq *request, const char *fromHost, int *count);
void freePlaceReply_();

// Tells the master that a job moved to the hosts of the entries; 0 or -1.
int qm_jobXferNotice_(const char *resReq, placeEntry *entries, int count);

// Releases the static results (library clean-up).
void freeInfoBufs_();

// Name lists from bit sets and masks (the list allocated; null when no bit is set).
int bitsToNames_(int count, const int *words, char **names, char ***list);
int maskToNames_(int mask, int count, char **names, char ***list);
