// Least bodies of the client manager: the tables exist, nobody registers or
// logs on yet, so with a security plug-in configured every check that needs a
// logged-on user is refused.
#include "zorkd/clients/clients.h"

#include <cstdio>

#include "shared/rt/zor_error.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/zkd.h"

list_ *ccb = nullptr;
hashtab_t *clientTab = nullptr;
hashtab_t *ctab = nullptr;

namespace {

enum { ERR_NOT_LOGGED_ON = 45, ERR_NOT_CLUSTER_ADMIN = 74 };

}  // namespace

int clientinit() {
    int size = ChanMaxConn / 2;
    ccb = listmake("client control block");
    clientTab = hashmake(size);
    ctab = hashmake(size);
    stab = hashmake(size);
    rfstab = hashmake(size);
    return 0;
}

int checkAccess(channel_t *, int type, const char *) {
    if (!zkd || !zkd->secPlugin) return 0;
    return type == ACCESS_CLUSTER_ADMIN ? ERR_NOT_CLUSTER_ADMIN : ERR_NOT_LOGGED_ON;
}

ClientControlBlock *clientbychan(channel_t *chan) {
    if (!chan || !ctab) return nullptr;
    char key[16];
    snprintf(key, sizeof key, "%d", chan->fd);
    return static_cast<ClientControlBlock *>(hashlookup(ctab, key));
}

void client_housekeeping() {}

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
