// The authorization plug-in: loading and unloading it, one wrapper per
// callback slot, the mapping of its results to kernel error numbers and the
// callbacks it may make into the daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/misc/zor_log.h"
#include "shared/rt/plugin_loader.h"
#include "shared/rt/zor_error.h"
#include "zorkd/clients/clients.h"
#include "zorkd/sched/sched.h"

namespace {

struct RbacState {
    bool loaded = false;
    void *handle = nullptr;
    char *path = nullptr;
    rbacPluginCallbacks callbacks{};
};
RbacState rbac;

// The slots every plug-in must fill.
bool requiredSlotsFilled(const rbacPluginCallbacks &cb) {
    return cb.addRole && cb.modifyRole && cb.delRole && cb.getPermissions && cb.getUsers4Role &&
           cb.getRoles && cb.assignUsers2Role && cb.unassignUsers4Role && cb.userDeleted &&
           cb.consumerDeleted && cb.checkPermission;
}

// Whatever the plug-in set up before it was refused or unloaded.
void releaseCallbacks(rbacPluginCallbacks &cb) {
    if (cb.finalize) cb.finalize();
    free(cb.data);
    cb = rbacPluginCallbacks{};
}

void logWith(const rbacHostOps *host, int level, const char *format, const char *fname,
             const char *path, int err = 0) {
    if (!host || !host->log) return;
    errno = err;
    host->log(level, format, fname, path, err);
}

// Opens the library file once. The descriptor that was checked is the one
// that gets loaded, so the file checked and the file loaded are the same
// even when the path is relative or is replaced in between. -1 when there is
// no usable file (logged as the path's examination).
int openLibrary(const char *path, const rbacHostOps *host) {
    static const char fname[] = "RBAC_initialize";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            logWith(host, LOG_WARNING, "%s: authorization library <%s> lstat failed: <%d> (%m)",
                    fname, path, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logWith(host, LOG_DEBUG, "%s: authorization library <%s> is not a regular file", fname,
                path);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int RBAC_initialize(const char *path, const char *parameter, const rbacHostOps *hostOps) {
    if (rbac.loaded) return 0;
    if (!path) path = getenv("RBAC_PLUGIN_NAME");
    if (!path) return 1;
    int fd = openLibrary(path, hostOps);
    if (fd < 0) return 1;
    if (!parameter) parameter = getenv("RBAC_PLUGIN_PARAM");

    char fdPath[64];
    snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    PluginLibrary lib;
    int opened = lib.open(fdPath, "rbac_plugin_initialize");
    close(fd);
    if (opened == ZOR_PLUGIN_NOLIB) return 3;
    if (opened != ZOR_PLUGIN_OK) return 9;
    char *copy = strdup(path);
    if (!copy) return 5;

    rbacPluginCallbacks callbacks{};
    int rc = lib.entry<rbacPluginInit>()(hostOps, parameter, &callbacks);
    if (rc != 0 || !requiredSlotsFilled(callbacks)) {
        // A plug-in refused half-way may still hold what it set up.
        if (rc == 0) releaseCallbacks(callbacks);
        free(copy);
        return 10;
    }
    rbac.callbacks = callbacks;
    rbac.path = copy;
    rbac.handle = lib.release();
    rbac.loaded = true;
    return 0;
}

void RBAC_finalize() {
    if (!rbac.loaded) return;
    releaseCallbacks(rbac.callbacks);
    free(rbac.path);
    rbac.path = nullptr;
    zor_plugin_close(rbac.handle);
    rbac.handle = nullptr;
    rbac.loaded = false;
}

int RBAC_status() {
    return rbac.loaded ? 0 : 2;
}

int RBAC_mapError(int result) {
    switch (result) {
        case RBAC_NO_MEMORY:
            return ZORE_NO_MEM;
        case RBAC_BAD_ARGUMENT:
            return ZORE_BAD_ARG;
        case RBAC_NO_SUCH_ROLE:
            return ZORE_NO_ROLE;
        case RBAC_ROLE_EXISTS:
            return ZORE_ROLE_EXISTS;
        case RBAC_NO_SUCH_USER:
            return ZORE_NO_SUCH_USER;
        case RBAC_FILE_FAILED:
            return ZORE_FILE_OP;
        case RBAC_NO_SUCH_CONSUMER:
            return ZORE_NO_CONSUMER;
        default:
            return ZORE_AUTHZ_INIT;
    }
}

// Each wrapper passes its arguments to its slot, or answers 2 with no plug-in.
#define RBAC_FORWARD(slot, ...) \
    (rbac.loaded && rbac.callbacks.slot ? rbac.callbacks.slot(__VA_ARGS__) : RBAC_NOT_LOADED)

int RBAC_addRole(zor_rbac_role_t *role) {
    return RBAC_FORWARD(addRole, role);
}
int RBAC_modifyRole(zor_rbac_role_t *role) {
    return RBAC_FORWARD(modifyRole, role);
}
int RBAC_delRole(const char *name) {
    return RBAC_FORWARD(delRole, name);
}
int RBAC_getPermissions(zor_rbacreq_t *req, zor_permissioninfo_reply_t *reply) {
    return RBAC_FORWARD(getPermissions, req, reply);
}
int RBAC_getUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users) {
    return RBAC_FORWARD(getUsers4Role, req, users);
}
int RBAC_getRoles(zor_rbacreq_t *req, int selector, zor_rbacroleinfo_reply_t *reply) {
    return RBAC_FORWARD(getRoles, req, selector, reply);
}
int RBAC_assignUsers2Role(zor_rbacreq_t *req, zor_userlist_t *users, int option) {
    return RBAC_FORWARD(assignUsers2Role, req, users, option);
}
int RBAC_unassignUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users, int option) {
    return RBAC_FORWARD(unassignUsers4Role, req, users, option);
}
int RBAC_userDeleted(const char *user) {
    return RBAC_FORWARD(userDeleted, user);
}
int RBAC_consumerDeleted(const char *path) {
    return RBAC_FORWARD(consumerDeleted, path);
}
int RBAC_checkPermission(zor_rbacreq_t *req, const char *object, const char *permission,
                         int *result) {
    return RBAC_FORWARD(checkPermission, req, object, permission, result);
}

#undef RBAC_FORWARD

int isSubConsumer(const char *a, const char *b) {
    if (!a || !b || !forest.ctree) return 0;
    ConsumerNode *na = nodelookup(forest.ctree, a);
    ConsumerNode *nb = nodelookup(forest.ctree, b);
    if (!na || !nb) return 0;
    for (ConsumerNode *n = nb; n; n = n->parent)
        if (n == na) return 1;
    return 0;
}

int isUserAvailable(const char *user) {
    return checkUser(user);
}

int isConsumerAvailable(const char *path) {
    return path && forest.ctree && nodelookup(forest.ctree, path) ? 1 : 0;
}
