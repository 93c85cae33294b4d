// Queries the base library sends to the ldm.
#pragma once

// The name of the local cluster in a static buffer; null with qmerrno set on failure.
char *qm_getclustername();

struct clusterInfo;
// The cluster records of the listed clusters (or of every cluster with no list), valid until the
// next call; *numClusters gets their count. Null with qmerrno set.
clusterInfo *qm_clusterinfo(char *resReq, int *numClusters, char **clusterList, int listSize,
                            int options);
