// Least bodies: no groups are read yet.
#include "zorkd/hosts/resgroups.h"

int xmlresgroupinit(const char *) {
    return 0;
}

void populateHostGroups() {}

HostGroup *findHostGroup(const char *) {
    return nullptr;
}
