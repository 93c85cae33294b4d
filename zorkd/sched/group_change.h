// Resource groups added, replaced and deleted at run time, and the
// allocation policy of a group set back to what recovered allocations use.
// Main thread only.
#pragma once

#include "shared/libxdr/zor_records_admin.h"
#include "shared/tree2/tree.h"
#include "zorkd/hosts/resgroups.h"

// A new group from the record: 0 with *out set, or 1, 2, 38, 94 or 105 with
// nothing made.
int createHostGroup(const zor_hostgroupconf_t *conf, HostGroup **out);
// The changes of the requests, after the rights: 0, or the refusal with
// nothing changed, or the code of a writer that failed after the change was
// made in memory. `groupsPath` and `consumersPath` are the two files.
int addHostGroup(const zor_hostgroupconf_t *conf, const char *groupsPath);
int setHostGroup(const zor_hostgroupconf_t *conf, const char *groupsPath);
int delHostGroup(const char *name, const char *groupsPath, const char *consumersPath,
                 const char *workDir);
// 1 when the name may not be a group's: empty, with "/", or not carried by XML.
int badGroupName(const char *name);
// Sets the tree's allocation policy to agree with an allocation of the given
// flags read back at start, rewriting the consumers file after a change.
void checkAndRollbackPolicyParam(ConsumerTree *tree, const char *group, int allocFlags,
                                 const char *consumersPath);
