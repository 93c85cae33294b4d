// Audit log of administrative actions: one line per action, appended to its
// own file, which only its owner may read.
#pragma once

#include <cstdio>

// Record types.
enum : int {
    AUDIT_TYPE_CONFIG = 0,
    AUDIT_TYPE_CONTROL = 1,
    AUDIT_TYPE_SECURITY = 2,
    AUDIT_TYPE_CONTROL2 = 3,
};

// Object kinds.
enum : int {
    AUDIT_OBJ_HOST = 0,
    AUDIT_OBJ_USER = 1,
    AUDIT_OBJ_CONSUMER = 2,
    AUDIT_OBJ_CPUPLAN = 3,
    AUDIT_OBJ_SERVICE = 4,
    AUDIT_OBJ_ROLE = 5,
};

// Actions are indexes 0 to 50 of the action texts (several texts repeat).
enum { AUDIT_NACTIONS = 51 };

extern const char *const audit_type_str[];
extern const char *const audit_obj_str[];
extern const char *const audit_action_str[];

// Sets up the audit file "<directory>/<name>.log" ("tav.audit" when the name
// is null), creating the directory when it is missing; 0, or -1 with the
// audit log left off.
int audit_init(const char *name, const char *directory, int inherit);
// Appends one line; does nothing while the audit log is not set up. Failures
// are only logged.
void audit_log_dump(int type, const char *user, int objkind, const char *objname, int action,
                    const char *comment);
// Sets an existing audit file to mode 0600 and opens it for appending and
// reading; null when it does not exist yet or cannot be made owner-only.
FILE *CreatesecureFile(const char *path, int inherit);
