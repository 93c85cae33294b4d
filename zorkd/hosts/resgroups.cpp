// Least bodies: no groups are read yet.
#include "zorkd/hosts/resgroups.h"

hashtab_t *hgtab = nullptr;

int xmlresgroupinit(const char *) {
    return 0;
}

void populateHostGroups() {}

HostGroup *findHostGroup(const char *name) {
    // The default group is chosen by the reader, which is still to come.
    if (!name || !*name || !hgtab) return nullptr;
    return static_cast<HostGroup *>(hashlookup(hgtab, name));
}
