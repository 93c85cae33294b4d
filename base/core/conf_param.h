// One slot of a configuration parameter table: tables are arrays of slots ending with a slot
// whose name is null. Both the base library's environment reader and the kernel runtime's
// tav.conf reader fill such tables.
#pragma once

struct confParam {
    const char *name;  // the key, compared case-sensitively
    char *value;       // the table's own heap copy, or null when unset; "" is a set value
};
