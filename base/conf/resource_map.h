// Resource maps: which hosts share each instance of a resource that is not global, read from
// a cluster file's ResourceMap section and from the resources its host rows name.
#pragma once

#include <cstdio>

#include "base/ldm/ldm_records.h"

struct keyEntry;

// Reads a ResourceMap section; -1 when it is empty or malformed or memory runs out.
int doResourceMap(FILE *fp, const char *path, unsigned int *lineNum);
// Checks one row {RESOURCENAME, LOCATION} and adds its map: 0 added, 1 refused, -1 no memory.
// The row's values are freed.
int checkAndAddResourceMap(keyEntry *keys, const char *path, unsigned int *lineNum);
// Parses the LOCATION text into instances of a new map entry; 0, or -1.
int addResourceMap(const char *name, const char *location, const char *path, int lineNum);
// Rewrites "[all ~hostB ...]" in *text to the hosts of the null-ended list that are not
// excluded; the number of hosts left (0: all excluded), or -1 for bad syntax or no memory.
// The excluded names go to *excluded (a new null-ended list) and *nExcluded when given.
int convertNegNotation_(char **text, char **hosts, char ***excluded, int *nExcluded);
// The maps of the enabled predefined external resources.
void qm_addBuiltInExtResourceMap();
// Whether TAV_PREDEFINED_RESOURCES names setnprocs or setncores.
bool settableResourcesNamed();

// The resource table the maps are checked against (the cluster read's); null: the shared
// file's.
void setMapResourceTable_(qmInfo *info);
// Frees every map entry of cConf.
void freeResourceMaps_();
