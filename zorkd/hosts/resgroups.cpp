// Least bodies: no groups are read yet.
#include "zorkd/hosts/resgroups.h"

hashtab_t *hgtab = nullptr;

int xmlresgroupinit(const char *) {
    return 0;
}

void populateHostGroups() {}
