// Consumer trees, the policy forest, the distribution pass, allocations and
// reclaim enforcement.
#pragma once

// Prepares the resource-requirement symbols; the result is not checked.
int resreqinit();
// The parts of ConsumerTrees.xml, in the order the start reads them; 0 or -1.
int xmlpolicyinit(const char *path);
int policyparaminit(const char *path);
int hierarchyinit(const char *path);
// Binds the policy forest after the groups are populated.
void syncpolicyforest();
int allocinit();
// One distribution pass over every preference level.
int scheduleAllPreference();
// Housekeeping: takes back recalled slots that are overdue.
void discipline();
