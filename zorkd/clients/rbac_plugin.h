// The interface between the kernel daemon and its authorization plug-in: the
// host's operations handed to the plug-in, the table of callbacks the plug-in
// fills, and the result codes the daemon maps to its own error numbers. A
// plug-in is a shared library with one entry point, `rbac_plugin_initialize`.
#pragma once

#include <cstddef>

#include "shared/libxdr/zor_records_admin.h"

// Plug-in results the daemon knows; any other nonzero result is a failure
// that maps to error 114.
enum : int {
    RBAC_OK = 0,
    RBAC_NOT_LOADED = 2,  // what every wrapper gives while no plug-in is loaded
    RBAC_NO_MEMORY = 5,
    RBAC_BAD_ARGUMENT = 6,
    RBAC_NO_SUCH_ROLE = 13,
    RBAC_ROLE_EXISTS = 15,
    RBAC_NO_SUCH_USER = 17,
    RBAC_FILE_FAILED = 18,
    RBAC_NO_SUCH_CONSUMER = 19,
};

// The daemon's services, in this order. The plug-in allocates what it hands
// back (replies and their texts) with these, so the daemon can free it.
struct rbacHostOps {
    void *(*callocFn)(size_t count, size_t size);
    void *(*mallocFn)(size_t size);
    void (*freeFn)(void *ptr);
    void *(*reallocFn)(void *ptr, size_t size);
    char *(*strdupFn)(const char *text);
    void (*log)(int level, const char *format, ...);
    // 1 when both paths name consumers and `a` is `b` or one of its ancestors.
    int (*isSubConsumer)(const char *a, const char *b);
    // 1 when the user is known.
    int (*isUserAvailable)(const char *user);
    // 1 when the path names a consumer.
    int (*isConsumerAvailable)(const char *path);
};

// Filled by the plug-in's entry point; slots 2 to 12 are required.
struct rbacPluginCallbacks {
    void *data;  // freed with free() when the plug-in is unloaded
    int (*finalize)();
    int (*addRole)(zor_rbac_role_t *role);
    int (*modifyRole)(zor_rbac_role_t *role);
    int (*delRole)(const char *name);
    int (*getPermissions)(zor_rbacreq_t *req, zor_permissioninfo_reply_t *reply);
    int (*getUsers4Role)(zor_rbacreq_t *req, zor_userlist_t *users);
    int (*getRoles)(zor_rbacreq_t *req, int selector, zor_rbacroleinfo_reply_t *reply);
    int (*assignUsers2Role)(zor_rbacreq_t *req, zor_userlist_t *users, int option);
    int (*unassignUsers4Role)(zor_rbacreq_t *req, zor_userlist_t *users, int option);
    int (*userDeleted)(const char *user);
    int (*consumerDeleted)(const char *path);
    // The request's name is the user; `result` is 1 when the user holds
    // `permission` on `object`, else 0.
    int (*checkPermission)(zor_rbacreq_t *req, const char *object, const char *permission,
                           int *result);
};

// The entry point: 0, or a failure that keeps the plug-in from loading.
typedef int (*rbacPluginInit)(const rbacHostOps *host, const char *parameter,
                              rbacPluginCallbacks *callbacks);
