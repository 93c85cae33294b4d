// The cluster files: administrators, hosts with their load thresholds and run windows, and
// resource maps, read into one static result that each read rebuilds; and the search for the
// cluster whose file lists the local host.
#pragma once

#include "base/ldm/ldm_records.h"

// One host row of a cluster file.
struct clusterHost {
    char hostName[QM_MAXHOSTNAME];  // official name, or HOSTNAME itself for a virtual node
    char *hostType;
    char *hostModel;
    int nDisks;  // 2147483647 without an ND column
    int nRes;
    char **resources;  // the host's Boolean resources, as written
    char *windows;     // valid run windows joined by single blanks; null when none
    int numIndx;
    float *busyThreshold;  // one per dynamic index
    char isServer;
    int rexPriority;
};

// One instance of a resource map: the value and the hosts sharing it.
struct mapInstance {
    char *value;  // "" for a dynamic resource
    int nHosts;
    char **hostList;
};

// A resource map: the instances of one resource.
struct resourceMap {
    char *resourceName;
    int nInstances;
    mapInstance *instances;
};

// The result of qm_readcluster.
struct clusterConf {
    clusterInfo *clinfo;
    int numHosts;
    clusterHost *hosts;
    int numShareRes;
    resourceMap *shareRes;
};

// The result of the last read; null before the first.
extern clusterConf *cConf;

// Reads a cluster file with the shared file's tables, looking administrators up as users and
// groups; null with qmerrno 80 or 23, or after a failed section.
clusterConf *qm_readcluster(const char *path, qmInfo *info);
// As qm_readcluster; with lookup 0 administrator names are stored as written.
clusterConf *qm_readcluster_(const char *path, qmInfo *info, int lookup);

// The entry of names whose cluster file lists the local host, or null.
char *getmyclustername(char **names, int count, qmInfo *info);

// The valid windows ("start-end" each) of text joined by single blanks, as a new text; null
// when none is valid (qmerrno 68) or memory runs out (qmerrno 23).
char *validWindow(const char *text, const char *path, unsigned int *lineNum, const char *section);
