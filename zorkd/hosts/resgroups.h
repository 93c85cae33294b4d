// Resource groups and ResourceGroups.xml.
#pragma once

struct HostGroup;

// Reads ResourceGroups.xml; 0 or -1.
int xmlresgroupinit(const char *path);
// Puts every host into the groups it belongs to.
void populateHostGroups();
// The group of that name; the default group for an empty or null name; null
// when there is none.
HostGroup *findHostGroup(const char *name);
