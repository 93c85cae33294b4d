// Resource groups and ResourceGroups.xml.
#pragma once

// Reads ResourceGroups.xml; 0 or -1.
int xmlresgroupinit(const char *path);
// Puts every host into the groups it belongs to.
void populateHostGroups();
