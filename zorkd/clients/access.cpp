// Least bodies of users and roles: no user database and no consumer roles
// yet. The access check already follows its rule for the cluster
// administrator, whom only "Admin" is until the roles are read.
#include <strings.h>

#include "zorkd/clients/clients.h"
#include "zorkd/frame/zkd.h"

namespace {

enum { ERR_NO_SUCH_CONSUMER = 30, ERR_NOT_LOGGED_ON = 45, ERR_NOT_CLUSTER_ADMIN = 74 };

bool isAdmin(const char *user) {
    return strcasecmp(user, "Admin") == 0;
}

}  // namespace

int checkAccess(channel_t *chan, int type, const char *) {
    if (!zkd || !zkd->secPlugin) return 0;
    const char *user = channelUser(chan);
    if (!user) return type == ACCESS_CLUSTER_ADMIN ? ERR_NOT_CLUSTER_ADMIN : ERR_NOT_LOGGED_ON;
    if (type == ACCESS_CLUSTER_ADMIN) return isAdmin(user) ? 0 : ERR_NOT_CLUSTER_ADMIN;
    return ERR_NO_SUCH_CONSUMER;
}

int checkUser(const char *name) {
    if (!name) return 0;
    if (isAdmin(name)) return 1;
    if (userControlEnabled) return 0;
    return secctx && sec_ctx_checkuser(secctx, name) == 0 ? 1 : 0;
}

int userinit() {
    return 0;
}

int pass_load(const char *) {
    return 0;
}

char *decodeUserPassword(const char *) {
    return nullptr;
}

int clusadmininit(const char *) {
    return 0;
}

int RBAC_initialize(const char *, const char *, void *) {
    return 1;
}

void RBAC_finalize() {}
