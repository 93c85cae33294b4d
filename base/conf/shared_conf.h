// The shared configuration file: host types, host models with their CPU factors, resources
// and the list of clusters, read into one static result that each read rebuilds.
#pragma once

#include "base/ldm/ldm_records.h"

// Value types of a resource.
enum { QM_BOOLEAN = 0, QM_NUMERIC = 1, QM_STRING = 2, QM_EXTERNAL = 3 };
// Order types of a resource.
enum { QM_INCR = 0, QM_DECR = 1, QM_NA = 2 };
// Flags of a resource row.
enum {
    RESF_BUILTIN = 0x1,
    RESF_DYNAMIC = 0x2,
    RESF_GLOBAL = 0x4,
    RESF_SHARED = 0x8,
    RESF_RELEASE = 0x40,
    RESF_NOT_CONSUMABLE = 0x100,
    RESF_SETTABLE = 0x200,
};

// The number of built-in resources, the first of them being the dynamic load indices.
inline constexpr int QM_NUM_BUILTIN_RES = 23;
inline constexpr int QM_NUM_BUILTIN_INDEX = 11;

// The result of qm_readshared.
struct sharedConf {
    qmInfo *info;
    int numCls;
    char **clusterNames;
    char **servers;  // parallel to clusterNames; "" without a SERVERS column
};

// The result of the last read; null before the first.
extern sharedConf *sConf;

// Reads the shared file into the static result; null with qmerrno 80 (no path, cannot open)
// or 23 (out of memory).
sharedConf *qm_readshared(const char *path);
// Appends the enabled predefined external resources; 0 when the table is full.
int qm_addBuiltInExtRes();
// Whether the name is an enabled predefined external resource that cannot be set.
bool isPredefinedExtRes(const char *name);
// The row of the resource with exactly this name in the last read's table, or -1.
int resourceIndex(const char *name);
// The value type of a TYPE word, or -1.
int resourceTypeValue(const char *word);

// A predefined external resource's built-in map row.
struct builtInMapRow {
    const char *resName;
    const char *location;  // null when the resource gets no map
    bool enabled;
};
// The map rows, parallel to the predefined external resources.
extern builtInMapRow builtInMap[];
extern const int builtInMapCount;
// Set when TAV_PREDEFINED_RESOURCES names setnprocs or setncores.
extern bool settableResources;
