// The master candidates: the hosts of TAV_MASTER_LIST (QMT_MASTER_LIST while TAV is off) by
// their canonical names, built once per process for the ldm calls.
#pragma once

// Builds the list once: 0, or -1 with qmerrno 10 when no listed name can be used or the local
// host's name is unknown. A listed "localhost", a name that does not resolve and a repeated host
// are left out with qmerrno 15. Without a list, the local host counts as a candidate.
int initMasterList_();
// The index of name (a host-name comparison), or -1.
int masterListIndex_(const char *name);
// The name at i, or null when i is not below the count.
const char *masterListEntry_(int i);
int masterListCount_();
int isLocalMasterCandidate_();
void freeMasterListEntry_(int i);
// Whether name is the first word of the configured list.
int isFirstMaster_(const char *name);
