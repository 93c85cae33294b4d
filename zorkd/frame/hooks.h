// The lower layers' calls into the layers above them: events a lower layer
// tells (the daemon exits, a request was taken, a host changed state) and
// questions only a higher layer can answer (the access check, passwords).
// The turn, housekeeping, start-up, recovery and exit are composed in
// zorkd/main, which also fills these slots. An empty slot does nothing and
// succeeds, so each layer runs on its own in tests.
#pragma once

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"

struct HostAcct;
struct HostRecord;
struct Allocation;
struct zor_hoststatechange_t;

struct ZorkdHooks {
    // After each request's handler: marks what a request that may change
    // many allocations at once (consumers, groups, hosts, plans) touched.
    void (*requestTaken)(int opcode);

    // The daemon is ending with `cause` (its log line is written): the layers
    // above close what they hold and call stopFrame at their place in the
    // order. Empty: the frame stops its own parts only.
    void (*onDaemonExit)(int cause);

    // The access check of the request handlers: 0 allowed, else a kernel
    // error number. Empty: everyone is allowed.
    int (*checkAccess)(channel_t *chan, int type, const char *consumer);
    // Host changes that the client manager and the allocations follow. Empty:
    // no client is told, nothing is reclaimed. The clients with allocations on
    // the host learn its new state (the number told).
    int (*notifyHostStateChange)(HostRecord *host, int state);
    int (*notifyAllocHostStateChange)(Allocation *alloc, zor_hoststatechange_t *chg);
    // Takes the host from the allocation: mode 0 with a grace period, 1 at once.
    int (*reclaimAllocHostAcct)(Allocation *alloc, const char *host, int mode);
    // Strikes a host gone from the cluster from the allocation's reclaims.
    void (*forgetReclaimedHost)(Allocation *alloc, const char *host);
    // Makes a zero-filled host account for the pool.
    HostAcct *(*makehostacct)();

    // The launcher's view of the user table: a new copy of the stored
    // (enciphered) password of `user`, or null when there is no such user.
    // Empty: no user is known.
    char *(*userPassword)(const char *user);
    // Deciphers a stored password: a new copy, or null.
    char *(*decodeUserPassword)(const char *stored);
};

extern ZorkdHooks zorkdHooks;
