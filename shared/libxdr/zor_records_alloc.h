// Kernel protocol records that carry allocations and containers: typed values
// and attributes, allocation requests and replies, container specifications,
// start and signal requests and replies, container records and the state-change
// events pushed to clients.
//
// Every coder encodes, decodes (allocating what it reads) and frees by the
// stream's operation, and returns 1 or 0. A decode that fails releases what it
// had filled. Pointer records take the address of a pointer: decoding allocates
// the record and stores it only on success; the free pass frees it and nulls
// the pointer. Estimators return an upper bound of the encoded size, 0 for null.
#pragma once

#include <cstdint>

#include "shared/libxdr/zor_xdr.h"

// Tags of a typed value.
enum zor_value_type {
    ZOR_VALUE_CHAR = 1,
    ZOR_VALUE_UCHAR = 2,
    ZOR_VALUE_SHORT = 3,
    ZOR_VALUE_USHORT = 4,
    ZOR_VALUE_INT = 5,
    ZOR_VALUE_UINT = 6,
    ZOR_VALUE_LONGLONG = 7,
    ZOR_VALUE_ULONGLONG = 8,
    ZOR_VALUE_FLOAT = 9,
    ZOR_VALUE_DOUBLE = 10,
    ZOR_VALUE_BOOL = 11,
    ZOR_VALUE_INT64 = 12,
    ZOR_VALUE_STRING = 13,
};

struct zor_value_t {
    int type;  // zor_value_type
    union {
        char c;
        unsigned char uc;
        short s;
        unsigned short us;
        int i;
        unsigned int ui;
        long long ll;
        uint64_t ull;  // tag 8
        float f;
        double d;
        bool_t b;
        uint64_t u64;  // tag 12
        char *str;     // tag 13, owned
    } value;
};
static_assert(sizeof(zor_value_t) == 16);

struct zor_attribute_t {
    char *name;
    zor_value_t value;
};

struct zor_host_t {
    char *host;
    int slots;
};

// Attributes of one allocated host.
struct zor_hostattr_t {
    int count;
    zor_attribute_t *attributes;
};

struct zor_alloc_sub_demand_t {
    int slots;
    char *resreq;
    char *filter;  // resource-group filter; sub-demands are keyed by it
    int use;       // slots in use, reported by the daemon
};

// Flags value of allocation, reallocation and release requests: sub-demands follow.
constexpr int ZOR_SUBDEMAND_FLAG = 8;

struct zor_allocreq_t {
    char *name;
    char *consumer;
    char *resourceGroup;
    char *resreq;
    int min;
    int max;
    int flags;
    int multiple;
    int count;  // sub-demands, coded only with ZOR_SUBDEMAND_FLAG
    zor_alloc_sub_demand_t **subDemands;
};

struct zor_allocreply_t {
    char *allocId;
    char *consumer;
    int count;
    zor_host_t *hosts;
    zor_hostattr_t *hostattrs;  // same index as hosts
    char *client;
};

// -1 means unlimited.
struct zor_rlimit_t {
    long long rlim_cur;
    long long rlim_max;
};

// Portable limit indexes: CPU, FSIZE, DATA, STACK, CORE, RSS, NOFILE, AS.
constexpr int ZOR_NRLIMITS = 8;

struct zor_container_spec_t {
    char *command;
    char *execUser;
    int umask;
    char *execCwd;
    int envCount;
    char **env;  // "NAME=value"
    zor_rlimit_t rlimits[ZOR_NRLIMITS];
    char *jobcontroller;
    int stopperiod;
};

// Process resource usage as the rxm measures it; -1.0 means not measured.
constexpr int ZOR_RUSAGE_VALUES = 19;
struct zor_rusage_t {
    double values[ZOR_RUSAGE_VALUES];
};

// One process of a container, four values reported by the rxm.
struct zor_container_proc_t {
    int values[4];
};

struct zor_container_rusage_t {
    int id1, id2, id3, id4;
    int procCount;
    zor_container_proc_t *procs;
    int extraCount;
    int *extra;
    int tail;
};

// Bit of the start request's option: the rxm link wants the password in DES form.
constexpr int ZOR_START_OPT_DES_PASSWD = 1 << 28;

struct zor_container_start_req_t {
    char *allocId;
    char *host;
    char *name;
    zor_container_spec_t *spec;
    int option;
    char *containerId;
    int passwdLen;
    char *passwd;  // enciphered, passwdLen bytes
    int priority;  // coded from header version 5 on
};

struct zor_container_signal_req_t {
    char *containerId;
    int signal;  // portable signal index
    int option;
};
static_assert(sizeof(zor_container_signal_req_t) == 16);

struct zor_container_start_reply_t {
    char *containerId;
    int rxmPid;  // filled by the rxm; 0 in the daemon's reply to clients
    int rxmPgid;
    int other;
};

struct zor_container_signal_reply_t {
    char *containerId;
};

struct zor_container_t {
    char *id;
    int state;  // 0..6: NULL START RUN SUSPEND FINISH UNKNOWN ZOMBIE
    char *name;
    char *allocId;
    char *consumer;
    uint64_t startTime;
    uint64_t endTime;
    char *host;
    zor_container_spec_t *spec;
    int execUid, execGid;
    char *execHome;
    int rxmPid, rxmPgid, pid, pgid;
    int exitStatus;
    int exitReason;
    zor_container_rusage_t usage;
    zor_rusage_t rusage;
    char *client;
};

struct zor_container_info_reply_t {
    int count;
    zor_container_t *containers;
};

// A container's state on the wire, as the kernel, the rxm and the client
// library report it.
enum zor_container_state {
    ZOR_CONTAINER_NULL = 0,
    ZOR_CONTAINER_START = 1,
    ZOR_CONTAINER_RUN = 2,
    ZOR_CONTAINER_SUSPEND = 3,
    ZOR_CONTAINER_FINISH = 4,
    ZOR_CONTAINER_UNKNOWN = 5,
    ZOR_CONTAINER_ZOMBIE = 6,
};

// Why a container ended or failed to start, on the wire beside its state; in
// the order of their texts in zor_names.cpp, so a number never moves.
enum zor_exit_reason {
    ZOR_EXIT_NONE = 0,
    ZOR_EXIT_RXM_NO_MEM = 1,
    ZOR_EXIT_FORK = 2,
    ZOR_EXIT_SETPGID = 3,
    ZOR_EXIT_ENV = 4,
    ZOR_EXIT_RLIMIT = 5,
    ZOR_EXIT_EXEC_USER = 6,
    ZOR_EXIT_CWD = 7,
    ZOR_EXIT_KILLED = 8,
    ZOR_EXIT_UNKNOWN = 9,
    ZOR_EXIT_RXM_UNREACHABLE = 10,
    ZOR_EXIT_RXM_NOT_SYNCED = 11,
    ZOR_EXIT_NOT_ZOR_HOST = 12,
    ZOR_EXIT_NO_ALLOC = 13,
    ZOR_EXIT_HOST_NOT_ALLOCATED = 14,
    ZOR_EXIT_NO_CLIENT = 15,
    ZOR_EXIT_RXM_START_FAILED = 16,
    ZOR_EXIT_NO_COMMAND = 17,
    ZOR_EXIT_NOT_EXECUTABLE = 18,
    ZOR_EXIT_BY_CONTROLLER = 19,
    ZOR_EXIT_KILLED_NO_CONTROLLER = 20,
    ZOR_EXIT_PRIORITY = 21,
};
constexpr int ZOR_NEXIT_REASONS = ZOR_EXIT_PRIORITY + 1;

struct zor_containerstatechg_t {
    char *containerId;
    int state;
    char *allocId;
    char *client;
    int exitStatus;  // only for ZOR_CONTAINER_FINISH
    int exitReason;  // a zor_exit_reason
};
static_assert(sizeof(zor_containerstatechg_t) == 40);

// A host's state on the wire, as the kernel reports it.
enum zor_host_state {
    ZOR_HOST_OK = 0,
    ZOR_HOST_UNAVAIL = 1,
    ZOR_HOST_CLOSED = 2,
    ZOR_HOST_REMOVED = 3,
};

struct zor_hoststatechange_t {
    char *host;
    int state;  // a zor_host_state
    char *allocId;
    char *client;
    char *consumer;
    int slots;
};
static_assert(sizeof(zor_hoststatechange_t) == 48);

// Coders.
bool_t xdr_zor_value(XDR *xdrs, zor_value_t *value);
bool_t xdr_zor_attribute(XDR *xdrs, zor_attribute_t *attr, zor_msghdr *header);
bool_t xdr_zor_host(XDR *xdrs, zor_host_t *host, zor_msghdr *header);
bool_t xdr_zor_hostattr(XDR *xdrs, zor_hostattr_t *attrs, zor_msghdr *header);
bool_t xdr_zor_alloc_sub_demand(XDR *xdrs, zor_alloc_sub_demand_t **sub, zor_msghdr *header);
bool_t xdr_zor_allocreq(XDR *xdrs, zor_allocreq_t *req, zor_msghdr *header);
bool_t xdr_allocreply(XDR *xdrs, zor_allocreply_t *reply, zor_msghdr *header);
zor_allocreply_t *xdr_new_allocreply(XDR *xdrs, zor_msghdr *header);
bool_t xdr_zor_rlimit(XDR *xdrs, zor_rlimit_t *limit, zor_msghdr *header);
bool_t xdr_zor_container_spec(XDR *xdrs, zor_container_spec_t **spec, zor_msghdr *header);
bool_t xdr_zor_rusage(XDR *xdrs, zor_rusage_t *usage, zor_msghdr *header);
bool_t xdr_zor_container_rusage(XDR *xdrs, zor_container_rusage_t *usage, zor_msghdr *header);
bool_t xdr_zor_container_start_req(XDR *xdrs, zor_container_start_req_t **req, zor_msghdr *header);
bool_t xdr_zor_container_signal_req(XDR *xdrs, zor_container_signal_req_t **req,
                                    zor_msghdr *header);
bool_t xdr_zor_container_start_reply(XDR *xdrs, zor_container_start_reply_t **reply,
                                     zor_msghdr *header);
bool_t xdr_zor_container_signal_reply(XDR *xdrs, zor_container_signal_reply_t **reply,
                                      zor_msghdr *header);
bool_t xdr_zor_container(XDR *xdrs, zor_container_t *container, zor_msghdr *header);
bool_t xdr_zor_container_info_reply(XDR *xdrs, zor_container_info_reply_t *list,
                                    zor_msghdr *header);
bool_t xdr_containerstatechg(XDR *xdrs, zor_containerstatechg_t *chg, zor_msghdr *header);
zor_containerstatechg_t *xdr_new_containerstatechg(XDR *xdrs, zor_msghdr *header);
bool_t xdr_hoststatechange(XDR *xdrs, zor_hoststatechange_t *chg, zor_msghdr *header);
zor_hoststatechange_t *xdr_new_hoststatechange(XDR *xdrs, zor_msghdr *header);

// Size estimators.
int xdrlen_zor_value(const zor_value_t *value);
int xdrlen_zor_attribute(const zor_attribute_t *attr);
int xdrlen_zor_host(const zor_host_t *host);
int xdrlen_zor_hostattr(const zor_hostattr_t *attrs);
int xdrlen_zor_alloc_sub_demand(const zor_alloc_sub_demand_t *sub);
int xdrlen_zor_allocreq(const zor_allocreq_t *req);
int xdrlen_allocreply(const zor_allocreply_t *reply);
int xdrlen_zor_rlimit(const zor_rlimit_t *limit);
int xdrlen_zor_container_spec(const zor_container_spec_t *spec);
int xdrlen_zor_container_rusage(const zor_container_rusage_t *usage);
int xdrlen_zor_container_start_req(const zor_container_start_req_t *req);
int xdrlen_zor_container_signal_req(const zor_container_signal_req_t *req);
int xdrlen_zor_container_start_reply(const zor_container_start_reply_t *reply);
int xdrlen_zor_container_signal_reply(const zor_container_signal_reply_t *reply);
int xdrlen_zor_container(const zor_container_t *container);
int xdrlen_zor_container_info_reply(const zor_container_info_reply_t *list);
int xdrlen_containerstatechg(const zor_containerstatechg_t *chg);
int xdrlen_hoststatechange(const zor_hoststatechange_t *chg);

// A new zero-filled specification whose limits are all -1 (unlimited); null
// with zor_errno 2 when memory runs out. Decoding a specification starts here.
zor_container_spec_t *zor_create_containerSpec();
