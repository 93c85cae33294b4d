// Failover recovery of a registered connection and the backups it compares
// with what the master reports after a reconnect.
#pragma once

#include "shared/libxdr/zor_release.h"
#include "shared/rt/hash.h"

struct zorConn;

// Per connection, from open to close.
struct zorRecoverData {
    hashtab_t *allocs;      // allocation id -> backup
    hashtab_t *containers;  // container id -> backup
    hashtab_t *hosts;       // host name -> backup
    char *user;             // saved by a successful logon
    char *password;
};

// The three tables (17 buckets each); 0, or -1 when memory runs out.
int zor_initrecoverdata(zorRecoverData *data);
// Frees the tables with their backups and the saved user and password.
void zor_freerecoverdata(zorRecoverData *data);

int initRecoverData(zorConn *conn, zor_allocation_info_reply_t *allocs,
                    zor_container_info_reply_t *containers);
int addAllocBackup(zorConn *conn, zor_allocreply_t *reply);
int containerStateChgBackup(zorConn *conn, zor_containerstatechg_t *chg);
int hostStateChgBackup(zorConn *conn, zor_hoststatechange_t *chg);
int releaseBackup(zorConn *conn, void *update);
int zor_queuebackupupdate(zorConn *conn, char *request, int len, int expected);
// Compares the kernel's lists after a new registration with the backups and
// delivers the differences as events: 0, or 2 when memory runs out.
int recoverEvents(zorConn *conn, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers);
// Host information straight on the socket, queueing other kernel messages:
// the host count, or -1.
int getHostInfo(zorConn *conn, zor_hostinforeq_t *req, zor_hostinfo_t **hosts, char ***attrNames);
// Reconnects, logs on and registers again; 0, or the error code handed to the
// client's recovery-failed callback.
int recover(zorConn *conn);
