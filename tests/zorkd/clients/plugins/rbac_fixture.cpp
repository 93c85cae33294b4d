// Authorization plug-ins that the loader must refuse, one per build flag:
// RBAC_FIXTURE_NO_SLOT12 fills every slot but the permission check,
// RBAC_FIXTURE_FAILING fails its entry point after filling every slot, and
// RBAC_FIXTURE_NO_ENTRY exports it under another name. Each records in the file named
// by RBAC_FIXTURE_TRACE what the loader made it do.
#include <cstdio>
#include <cstdlib>

#include "zorkd/clients/rbac_plugin.h"

namespace {

void trace(const char *what) {
    const char *path = getenv("RBAC_FIXTURE_TRACE");
    if (FILE *f = path ? fopen(path, "a") : nullptr) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

int finalize() {
    trace("finalize");
    return 0;
}
int role(zor_rbac_role_t *) {
    return 0;
}
int name(const char *) {
    return 0;
}
int permissions(zor_rbacreq_t *, zor_permissioninfo_reply_t *) {
    return 0;
}
int users(zor_rbacreq_t *, zor_userlist_t *) {
    return 0;
}
int roles(zor_rbacreq_t *, int, zor_rbacroleinfo_reply_t *) {
    return 0;
}
int assign(zor_rbacreq_t *, zor_userlist_t *, int) {
    return 0;
}
[[maybe_unused]] int check(zor_rbacreq_t *, const char *, const char *, int *result) {
    *result = 1;
    return 0;
}

}  // namespace

// Without the entry point, the same function under another name.
#ifdef RBAC_FIXTURE_NO_ENTRY
#define RBAC_FIXTURE_ENTRY rbac_plugin_init
#else
#define RBAC_FIXTURE_ENTRY rbac_plugin_initialize
#endif

extern "C" __attribute__((visibility("default"))) int RBAC_FIXTURE_ENTRY(const rbacHostOps *,
                                                                         const char *,
                                                                         rbacPluginCallbacks *cb) {
    trace("initialize");
    cb->data = malloc(16);
    cb->finalize = finalize;
    cb->addRole = role;
    cb->modifyRole = role;
    cb->delRole = name;
    cb->getPermissions = permissions;
    cb->getUsers4Role = users;
    cb->getRoles = roles;
    cb->assignUsers2Role = assign;
    cb->unassignUsers4Role = assign;
    cb->userDeleted = name;
    cb->consumerDeleted = name;
#ifndef RBAC_FIXTURE_NO_SLOT12
    cb->checkPermission = check;
#endif
#ifdef RBAC_FIXTURE_FAILING
    free(cb->data);
    cb->data = nullptr;
    return 1;
#else
    return 0;
#endif
}
