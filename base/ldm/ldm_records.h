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
