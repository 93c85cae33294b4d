// Records of the link between the kernel daemon and the rxm of each host:
// execution data, status updates and their replies, the rxm's start-up, the
// container list of a host (start-up reply and synchronisation request), the
// synchronisation reply and the scavenging status. Start, signal and debug
// requests and their replies are the kernel records of zor_records_alloc.h.
//
// Every coder encodes, decodes (allocating what it reads; a failed decode
// leaves nothing allocated) or frees according to the stream's operation.
#pragma once

#include <cstdint>

#include "shared/libxdr/zor_records_alloc.h"

// Opcodes of the link that the kernel protocol's table does not name.
enum {
    RXM_STATUS_UPDATE = 20,
    RXM_STATUS_REPLY = 21,
    RXM_STARTUP = 28,
    RXM_STARTUP_REPLY = 29,
    RXM_SYNC = 33,
    RXM_SYNC_REPLY = 34,
    RXM_DEBUG = 96,
    RXM_HOST_SCVG = 170,
};

// Length of a stored execution password on the link.
constexpr int RXM_PASSWD_LEN = 64;

// What a container runs as and how it ended, as the rxm reports it.
struct rxm_execinfo_t {
    int execUid;
    int execGid;
    int rxmpid;
    int rxmpgid;
    int pid;
    int pgid;
    int exitStatus;
    int exitReason;
    char *execUser;
    char *execHome;
    char *execCwd;
    zor_rusage_t rusage;
    zor_container_rusage_t cusage;
};

// Status update (20).
struct rxm_statusreq_t {
    char *rxmHost;
    char *containerId;
    int state;  // RUN 2, SUSPEND 3 or FINISH 4
    rxm_execinfo_t exec;
};

// Status reply (21) and start-up request (28): one text each.
struct rxm_statusreply_t {
    char *containerId;
};
struct rxm_startup_req_t {
    char *rxmHost;
};

// One container of a host's list.
struct rxm_containerinfo_t {
    char *id;
    int state;  // the state to return to for an UNKNOWN container
    char *name;
    char *allocId;
    uint64_t startTime;
    char *host;
    int passwdLen;  // 64 or 0
    char *passwd;
    zor_container_spec_t *spec;
    rxm_execinfo_t exec;
    int nextseq;
};

// Start-up reply (29) and synchronisation request (33).
enum { RXM_SYNC_FULL = 0, RXM_SYNC_POLL = 1 };
struct rxm_syncinfo_t {
    int flags;
    int count;
    rxm_containerinfo_t *containers;
    int config;  // 1: runaway processes are left alone
};

// Synchronisation reply (34): the listed containers the rxm does not know.
struct rxm_syncreply_t {
    int count;
    char **ids;
};

// Scavenging status (170).
struct host_scgv_status_req_t {
    char *host;
    int code;
};

bool_t xdr_container_execInfo(XDR *xdrs, rxm_execinfo_t *exec, zor_msghdr *header);
bool_t xdr_container_status_req(XDR *xdrs, rxm_statusreq_t *req, zor_msghdr *header);
bool_t xdr_container_status_reply(XDR *xdrs, rxm_statusreply_t *reply, zor_msghdr *header);
bool_t xdr_rxmstartup_req(XDR *xdrs, rxm_startup_req_t *req, zor_msghdr *header);
// The free pass releases the entry's contents, not the entry.
bool_t xdr_container_info(XDR *xdrs, rxm_containerinfo_t *info, zor_msghdr *header);
bool_t xdr_rxm_sync_info(XDR *xdrs, rxm_syncinfo_t *info, zor_msghdr *header);
bool_t xdr_rxm_sync_reply(XDR *xdrs, rxm_syncreply_t *reply, zor_msghdr *header);
bool_t xdr_host_scgv_status_req_t(XDR *xdrs, host_scgv_status_req_t *req, zor_msghdr *header);

// Encoded sizes, never below the exact size.
int xdrlen_container_execInfo(const rxm_execinfo_t *exec);
int xdrlen_container_status_req(const rxm_statusreq_t *req);
int xdrlen_container_status_reply(const rxm_statusreply_t *reply);
int xdrlen_rxmstartup_req(const rxm_startup_req_t *req);
int xdrlen_container_info(const rxm_containerinfo_t *info);
int xdrlen_rxm_sync_info(const rxm_syncinfo_t *info);
int xdrlen_rxm_sync_reply(const rxm_syncreply_t *reply);
int xdrlen_host_scgv_status_req_t(const host_scgv_status_req_t *req);

// Execution data: uid, pid and pgid -1, the rest 0, no strings, empty usage.
void rxm_init_execinfo(rxm_execinfo_t *exec);
// Deep copy into `target` (whose old contents are released): 0, or -1 with
// zor_errno 2 when memory runs out (target then holds no strings).
int rxm_copy_execinfo(rxm_execinfo_t *target, const rxm_execinfo_t *source);
// Releases the strings and arrays, leaving the record.
void rxm_clear_execinfo(rxm_execinfo_t *exec);
void rxm_clear_statusreq(rxm_statusreq_t *req);
void rxm_clear_statusreply(rxm_statusreply_t *reply);
// Every entry with its strings, password, spec and execution data.
void rxm_clear_syncinfo(rxm_syncinfo_t *info);
void rxm_clear_syncreply(rxm_syncreply_t *reply);
