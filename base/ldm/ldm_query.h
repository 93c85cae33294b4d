// Queries the base library sends to the ldm.
#pragma once

#include "base/ldm/ldm_call.h"

struct clusterInfo;
// The cluster records of the listed clusters (or of every cluster with no list), valid until the
// next call; *numClusters gets their count. Null with qmerrno set.
clusterInfo *qm_clusterinfo(char *resReq, int *numClusters, char **clusterList, int listSize,
                            int options);
