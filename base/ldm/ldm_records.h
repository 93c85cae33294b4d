// Records the base library exchanges with the ldm, as the library keeps them in memory.
#pragma once

// Capacities of the cluster-wide tables.
inline constexpr int QM_MAXTYPES = 128;
inline constexpr int QM_MAXMODELS = 1026;
inline constexpr int QM_NAMESIZE = 40;     // names, their NUL included
inline constexpr int QM_ARCHSIZE = 128;    // model architectures, NUL included
inline constexpr int QM_DESCSIZE = 256;    // resource descriptions, NUL included
inline constexpr int QM_MAXHOSTNAME = 64;  // host names, NUL included
inline constexpr int QM_MAXRES = 1000;     // rows of a resource table

// One resource of the cluster-wide resource table.
struct resItem {
    char name[QM_NAMESIZE];
    char des[QM_DESCSIZE];
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// One host as the ldm describes it; the name pointers point into the library's
// static cluster tables.
struct hostInfo {
    char hostName[QM_MAXHOSTNAME];
    char *hostType;
    char *hostModel;
    float cpuFactor;
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    int nRes;
    char **resources;
    int nRes2;
    char **resources2;
    char *hostText;
    int numIndx;
    float *loadThresholds;
    char isServer;
    char rexAllowed;
    int attrF;
    int attrG;
    int attrA;
    int attrB;
    char addrText[46];
    int attrC;  // processors
    int attrD;  // cores
    int attrE;  // threads
};

// One host's load: status words (numIndx / 32 + 2) and one value per load index.
struct hostLoad {
    char hostName[QM_MAXHOSTNAME];
    int *status;
    float *li;
};

// The cluster-wide tables: resources, host types and host models.
struct qmInfo {
    int nRes;
    resItem *resTable;
    int nTypes;
    char hostTypes[QM_MAXTYPES][QM_NAMESIZE];
    int nModels;
    char hostModels[QM_MAXMODELS][QM_NAMESIZE];
    char hostArchs[QM_MAXMODELS][QM_ARCHSIZE];
    int modelRefs[QM_MAXMODELS];
    float cpuFactor[QM_MAXMODELS];
    int numIndx;
    int numUsrIndx;
};

// One cluster as the library reports it.
struct clusterInfo {
    char clusterName[QM_NAMESIZE];
    int cInt1;
    char masterName[QM_MAXHOSTNAME];
    char managerName[QM_NAMESIZE];
    int cInt4;
    int cInt2;
    int cInt3;
    int nRes;
    char **resources;
    int nTypes;
    char **hostTypes;
    int nModels;
    char **hostModels;
    int nAdmins;
    int *adminIds;
    char **admins;
    int cInt11;
    char cText[512];
    char cName2[QM_NAMESIZE];
    char cName3[QM_NAMESIZE];
};
