// The client manager, the access check and the authorization plug-in.
#pragma once

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "zorkd/frame/records.h"

// Kinds of the access check.
enum {
    ACCESS_CLUSTER_ADMIN = 1,
    ACCESS_CONSUMER_ADMIN = 2,
    ACCESS_CONSUMER_USER = 3,
};

extern list_ *ccb;            // every client block, newest first
extern hashtab_t *clientTab;  // name -> block
extern hashtab_t *ctab;       // socket number in decimal -> block

// Client tables and the security plug-in; 0 or -1.
int clientinit();
// 0 when the channel's user may act as `type` on `consumer`, else a kernel
// error number.
int checkAccess(channel_t *chan, int type, const char *consumer);
// The client registered over the channel, or null.
ClientControlBlock *clientbychan(channel_t *chan);
// Housekeeping: zombie marking and expiry of clients.
void client_housekeeping();
// Loads the execution-user password store; 0 or -1.
int pass_load(const char *path);
// The plain text of a stored execution-user password (a new copy), or null.
char *decodeUserPassword(const char *stored);
// Reads the cluster administrators of ConsumerTrees.xml; 0 or -1.
int clusadmininit(const char *path);

// The authorization plug-in: 0 loaded, 1 not found (its features stay off),
// another value a failure.
int RBAC_initialize(const char *path, const char *confDir, void *hostOps);
void RBAC_finalize();
