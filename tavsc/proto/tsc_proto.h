// The controller protocol: opcodes, the body records with their coders, size
// estimators and release functions, the name tables and the controller error
// numbers with their texts.
//
// Every coder takes the stream, the record and the header of the message
// being coded (its version selects the older shapes a decoder still reads;
// a null header means the current version) and returns 1 or 0. Decoding
// allocates what it reads and, on a failure, leaves nothing allocated; the
// free pass calls the record's release function. Estimators return an upper
// bound of the encoded size, 0 for a null record.
#pragma once

#include <pthread.h>

#include "shared/libxdr/zor_records_alloc.h"

// Requests are even; a reply is the request's opcode plus one.
enum tsc_opcode {
    TSC_SERVICE_CREATE = 0,
    TSC_SERVICE_CREATE_REPLY = 1,
    TSC_SERVICE_ENABLE = 2,
    TSC_SERVICE_ENABLE_REPLY = 3,
    TSC_SERVICE_DISABLE = 4,
    TSC_SERVICE_DISABLE_REPLY = 5,
    TSC_SERVICE_REMOVE = 6,
    TSC_SERVICE_REMOVE_REPLY = 7,
    TSC_SERVICE_QUERY = 8,
    TSC_SERVICE_QUERY_REPLY = 9,
    TSC_RESERVED = 10,  // no request: taken and dropped without a log line
    TSC_RESERVED_REPLY = 11,
    TSC_SECURITY_CONTEXT = 12,
    TSC_SECURITY_CONTEXT_REPLY = 13,
    TSC_SECURITY_CONTEXT_RELEASE = 14,
    TSC_SECURITY_CONTEXT_RELEASE_REPLY = 15,
    TSC_SERVICE_SUBSCRIBE = 16,
    TSC_SERVICE_SUBSCRIBE_REPLY = 17,
    TSC_SERVICE_INSTANCE_STOP = 18,
    TSC_SERVICE_INSTANCE_STOP_REPLY = 19,
    TSC_SERVICE_STATECHANGE = 20,           // pushed to subscribers
    TSC_SERVICE_INSTANCE_STATECHANGE = 21,  // pushed to subscribers
    TSC_SERVICE_UPDATE = 22,
    TSC_SERVICE_UPDATE_REPLY = 23,
    TSC_SERVICE_INSTANCE_CTRL2 = 24,
    TSC_SERVICE_INSTANCE_CTRL2_REPLY = 25,
    TSC_SERVICE_QUERY2 = 26,
    TSC_SERVICE_QUERY2_REPLY = 27,
    TSC_SERVICE_FREEZE = 28,
    TSC_SERVICE_FREEZE_REPLY = 29,
    TSC_SERVICE_UNFREEZE = 30,
    TSC_SERVICE_UNFREEZE_REPLY = 31,
    TSC_SERVICE_CONFIG = 32,
    TSC_SERVICE_CONFIG_REPLY = 33,
};

// Service states, instance states and start types.
enum tsc_service_state {
    SVC_DEFINED = 0,
    SVC_INIT = 1,
    SVC_ALLOCATING = 2,
    SVC_STARTED = 3,
    SVC_DEALLOCATING = 4,
    SVC_ERROR = 5,
    SVC_HANG = 6,
    SVC_FROZEN = 7,
};
enum tsc_instance_state {
    SI_NULL = 0,
    SI_START = 1,
    SI_RUN = 2,
    SI_SUSPEND = 3,
    SI_FINISH = 4,
    SI_UNKNOWN = 5,
    SI_HANG = 6,
    SI_ERROR = 7,
    SI_HOLD = 8,
};
constexpr int TSC_NUM_INSTANCE_STATES = 9;
enum tsc_start_type { TSC_START_AUTOMATIC = 0, TSC_START_MANUAL = 1 };

// Control actions of an instance control request.
enum tsc_action { TSC_ACTION_RESTART = 0, TSC_ACTION_MIGRATE = 1, TSC_ACTION_KILL = 2 };

// Flag bits of an instance location.
enum {
    TSC_LOC_MIGRATE = 1,  // release the host from the allocation and block it
    TSC_LOC_UNBLOCK = 2,  // take the host off the service's block list
    TSC_LOC_REMOVE = 4,   // remove the instance and lower the maximum by one
};

// Location kinds: which fields follow the kind on the wire.
enum tsc_location_kind {
    TSC_LOC_HOST = 0,          // host, flags
    TSC_LOC_HOST_SERVICE = 1,  // host, service, flags
    TSC_LOC_SERVICE = 2,       // service
    TSC_LOC_INSTANCE = 3,      // service, seqno, flags
    TSC_LOC_BLOCKED_HOST = 4,  // host, service, flags
};

// The controller error numbers, in the order of their texts in tsc_names.cpp;
// each is a reply's status on the wire, so a number never moves.
enum tsc_error {
    TSCE_OK = 0,
    TSCE_BAD_ARG = 1,
    TSCE_NO_MEM = 2,
    TSCE_XDR = 3,
    TSCE_NOT_IMPL = 4,
    TSCE_SERVICE_EXISTS = 5,
    TSCE_NO_SERVICE = 6,
    TSCE_DEALLOCATING = 7,
    TSCE_NO_RESPONSE = 8,
    TSCE_SYSTEM = 9,
    TSCE_SOCKET = 10,
    TSCE_TIMEOUT = 11,
    TSCE_NO_MASTER = 12,
    TSCE_AUTH_FAILED = 13,
    TSCE_NOT_CLUSTER_ADMIN = 14,
    TSCE_NOT_AUTHENTICATED = 15,
    TSCE_SECURITY_INIT = 16,
    TSCE_CREDENTIAL_EXPIRED = 17,
    TSCE_BAD_PROTOCOL = 18,
    TSCE_ALREADY_AUTHENTICATED = 19,
    TSCE_CLOCK_SKEW = 20,
    TSCE_AUTH_UNKNOWN_USER = 21,
    TSCE_BAD_DEFINITION = 22,
    TSCE_PROFILE_WRITE = 23,
    TSCE_NO_INSTANCE = 24,
    TSCE_NO_RESOURCE = 25,
    TSCE_THREAD = 26,
    TSCE_ALREADY_SUBSCRIBED = 27,
    TSCE_CONFLICTING_FLAGS = 28,
    TSCE_NO_ALLOCATION = 29,
    TSCE_HOST_NOT_BLOCKED = 30,
    TSCE_UNBLOCK_FAILED = 31,
    TSCE_SSL_CERT = 32,
    TSCE_SSL_CONF = 33,
    TSCE_SSL_API = 34,
    TSCE_NOT_DYNAMIC = 35,
    TSCE_REMOVING = 36,
    TSCE_WAIT_PERIOD = 37,
    TSCE_INSTANCES = 38,
    TSCE_ATTR_NAME = 39,
    TSCE_ATTR_TYPE = 40,
    TSCE_RESOURCE_TYPE = 41,
    TSCE_RLIMIT_VALUE = 42,
    TSCE_RLIMIT_TYPE = 43,
    TSCE_RLIMIT_NAME = 44,
    TSCE_DEPENDENCY_TYPE = 45,
    TSCE_DEPENDENCY_NAME = 46,
    TSCE_BAD_INTEGER = 47,
    TSCE_ACTIVITY_NAME = 48,
    TSCE_ATTR_VALUE = 49,
    TSCE_VERSION = 50,
    TSCE_EXIT_VALUE = 51,
    TSCE_REALLOC = 52,
    TSCE_FREEZE_STATE = 53,
    TSCE_UNFREEZE_STATE = 54,
    TSCE_STATUS_UPDATE = 55,
    TSCE_MIGRATE_FROZEN = 56,
    TSCE_MIGRATE_HOLD = 57,
    TSCE_MIGRATE_FINISHED = 58,
    TSCE_MIGRATE_TOO_OFTEN = 59,
};

// Number of controller error numbers.
constexpr int TSC_NERR = TSCE_MIGRATE_TOO_OFTEN + 1;

// Statuses of a config reply beyond the error table (no text): too few
// instances can be chosen to stop, or stopping them would free no whole slot.
enum { TSC_CONFIG_TOO_FEW_TO_STOP = 101, TSC_CONFIG_NO_SLOT_FREED = 102 };

// One ActivityDescription.
struct tsc_service_instance_def {
    char *hostType;  // a host type or "all"
    char *reserved;
    zor_container_spec_t *containerSpec;
};

// One service definition.
struct tsc_service_context {
    char *name;
    char *description;
    int priority;
    int minInstances;
    int maxInstances;
    int maxInstancesPerSlot;
    int maxInstancesPerHost;  // -1: no limit
    int needCredential;
    int numActivities;
    zor_allocreq_t *allocReq;
    tsc_service_instance_def **activities;
    char *version;  // "1.0", "1.1" or "1.2"; not sent
};

// The services a service depends on (type OnStart).
struct tsc_dependency_vector {
    int count;
    char **names;
};
struct tsc_dependencies {
    tsc_dependency_vector *vector;
};

// ControlPolicy.
struct tsc_service_policy {
    int startType;
    int maxRestarts;           // -1: no limit
    int heartbeatInterval;     // seconds, -1: none
    int maxMissedHeartbeats;   // -1: no limit
    int hostFailoverInterval;  // seconds, -1: none
    tsc_dependencies *dependencies;
    int numExitValues;  // BlockHostExitValues; not sent
    int *exitValues;
};

struct tsc_service_host_info {
    char *hostName;
    char *hostType;
    int slots;
};

struct tsc_service_alloc_info {
    char *allocId;
    int numHosts;
    tsc_service_host_info *hostV;
    int numBlocked;
    char **bhostV;
};

struct tsc_service_instance_info {
    int state;
    int seqno;
    char *containerId;
    char *host;  // "host" or "host:index"
};

struct tsc_service_info {
    tsc_service_context context;
    int state;
    int numInstances;
    tsc_service_instance_info *siinfo;
    tsc_service_policy policy;
    tsc_service_alloc_info allocInfo;
    char *definitionXml;
};

struct tsc_service_info_reply {
    int numServices;
    tsc_service_info *services;
};

struct tsc_service_instance_info2 {
    int state;
    int seqno;
    char *containerId;
    char *host;
    char *resourceGroup;
};

struct tsc_service_info2 {
    tsc_service_context *context;
    tsc_service_policy *policy;
    int state;
    tsc_service_alloc_info *allocInfo;
    char *definitionXml;
    int numInstances;
    tsc_service_instance_info2 **instances;
    int reserved;
    int numStateCounts;
    int *stateCounts;  // by instance state
};

struct tsc_service_info2_reply {
    int numServices;
    tsc_service_info2 **services;
};

struct tsc_service_filter {
    int reserved;
    char *serviceName;    // empty: all services
    char *seqno;          // decimal; empty: any
    int stateMask;        // bit n selects instance state n; 0: any
    char *host;           // empty: any
    char *resourceGroup;  // empty: any
};

struct tsc_service_instance_location {
    char *host;
    char *service;
    char *seqno;  // decimal
    int flags;    // TSC_LOC_*
};

struct tsc_service_instance_control_req {
    int reserved;
    int count;
    int kind;  // tsc_action
    tsc_service_instance_location **locations;
};

struct tsc_config_service_req {
    char *serviceName;
    int instances;
    int numSeqnos;
    char **seqnos;  // decimal, stopped first
};

struct tsc_service_statechange {
    char *serviceName;
    int oldState;
    int newState;
    char *allocId;
};

struct tsc_service_instance_statechange {
    char *serviceName;
    int seqno;
    char *host;
    int oldState;
    int newState;
    char *containerId;
    char *errorText;
};

// Coders.
bool_t xdr_tsc_service_context(XDR *xdrs, tsc_service_context *ctx, zor_msghdr *header);
bool_t xdr_tsc_service_instance_def(XDR *xdrs, tsc_service_instance_def *def, zor_msghdr *header);
bool_t xdr_tsc_service_policy(XDR *xdrs, tsc_service_policy *policy, zor_msghdr *header);
bool_t xdr_tsc_service_host_info(XDR *xdrs, tsc_service_host_info *host, zor_msghdr *header);
bool_t xdr_tsc_service_alloc_info(XDR *xdrs, tsc_service_alloc_info *info, zor_msghdr *header);
bool_t xdr_tsc_service_instance_info(XDR *xdrs, tsc_service_instance_info *info,
                                     zor_msghdr *header);
bool_t xdr_tsc_service_info(XDR *xdrs, tsc_service_info *info, zor_msghdr *header);
bool_t xdr_tsc_service_info_reply(XDR *xdrs, tsc_service_info_reply *reply, zor_msghdr *header);
bool_t xdr_tsc_service_instance_info2(XDR *xdrs, tsc_service_instance_info2 *info,
                                      zor_msghdr *header);
bool_t xdr_tsc_service_info2(XDR *xdrs, tsc_service_info2 *info, zor_msghdr *header);
bool_t xdr_tsc_service_info2_reply(XDR *xdrs, tsc_service_info2_reply *reply, zor_msghdr *header);
bool_t xdr_tsc_service_filter(XDR *xdrs, tsc_service_filter *filter, zor_msghdr *header);
// The kind comes first on the wire and selects the fields that follow; a kind
// outside 0 to 4 codes nothing more and decodes successfully.
bool_t xdr_tsc_service_instance_location(XDR *xdrs, tsc_service_instance_location *loc, int *kind,
                                         zor_msghdr *header);
bool_t xdr_tsc_service_instance_control_req(XDR *xdrs, tsc_service_instance_control_req *req,
                                            zor_msghdr *header);
bool_t xdr_tsc_config_service_req(XDR *xdrs, tsc_config_service_req *req, zor_msghdr *header);
bool_t xdr_tsc_service_statechange(XDR *xdrs, tsc_service_statechange *chg, zor_msghdr *header);
bool_t xdr_tsc_service_instance_statechange(XDR *xdrs, tsc_service_instance_statechange *chg,
                                            zor_msghdr *header);
// A body of one string (service name or definition text).
bool_t xdr_tsc_string(XDR *xdrs, char **text, zor_msghdr *header);

// Size estimators.
int xdrlen_tsc_context(const tsc_service_context *ctx);
int xdrlen_tsc_instance_def(const tsc_service_instance_def *def);
int xdrlen_tsc_policy(const tsc_service_policy *policy);
int xdrlen_tsc_host_info(const tsc_service_host_info *host);
int xdrlen_tsc_alloc_info(const tsc_service_alloc_info *info);
int xdrlen_tsc_instance_info(const tsc_service_instance_info *info);
int xdrlen_tsc_service_info(const tsc_service_info *info);
int xdrlen_tsc_service_info_reply(const tsc_service_info_reply *reply);
int xdrlen_tsc_instance_info2(const tsc_service_instance_info2 *info);
int xdrlen_tsc_service_info2(const tsc_service_info2 *info);
int xdrlen_tsc_service_info2_reply(const tsc_service_info2_reply *reply);
int xdrlen_tsc_filter(const tsc_service_filter *filter);
// With its kind word; the flags of kind 3 count only above header version 4
// (a null header: the current version).
int xdrlen_tsc_location(const tsc_service_instance_location *loc, int kind,
                        const zor_msghdr *header);
// One location inside a control request of `kind`: no kind word.
int xdrlen_tsc_control_location(const tsc_service_instance_location *loc, int kind);
int xdrlen_tsc_control_req(const tsc_service_instance_control_req *req);
int xdrlen_tsc_config_req(const tsc_config_service_req *req);
int xdrlen_tsc_statechange(const tsc_service_statechange *chg);
int xdrlen_tsc_instance_statechange(const tsc_service_instance_statechange *chg);
// A whole message (header included) whose body is one string.
int xdrlen_tsc_string_msg(const char *text);

// Release functions; each does nothing for a null pointer. A "clear" frees the
// contents and leaves the record.
void tsc_free_definition(tsc_service_context *ctx);
void tsc_clear_context(tsc_service_context *ctx);
void tsc_free_instance_def(tsc_service_instance_def *def);
void tsc_free_dependencies(tsc_dependencies *deps);
void tsc_free_policy(tsc_service_policy *policy);
void tsc_clear_policy(tsc_service_policy *policy);
void tsc_clear_host_info(tsc_service_host_info *host);
void tsc_clear_alloc_info(tsc_service_alloc_info *info);
void tsc_clear_service_info(tsc_service_info *info);
void tsc_clear_service_info_reply(tsc_service_info_reply *reply);
void tsc_clear_service_info2(tsc_service_info2 *info);
void tsc_clear_service_info2_reply(tsc_service_info2_reply *reply);
void tsc_clear_location(tsc_service_instance_location *loc);
void tsc_clear_control_req(tsc_service_instance_control_req *req);
void tsc_clear_config_req(tsc_config_service_req *req);
void tsc_clear_filter(tsc_service_filter *filter);
void tsc_clear_statechange(tsc_service_statechange *chg);
void tsc_clear_instance_statechange(tsc_service_instance_statechange *chg);

// Names; an index out of range gives the table's fallback text.
const char *tsc_serviceStateName(unsigned state);
const char *tsc_startTypeName(unsigned type);
const char *tsc_instanceStateName(unsigned state);
// The present-tense name, or the past-tense one when bit 0x1 of flags is set.
const char *tsc_actionName(unsigned action, int flags);

// The controller error number of this process (not per thread).
extern int tscerrno;
const char *tsc_strerror(int n);
// "<prefix>: " (when prefix is non-empty), then the text of tscerrno, to stderr.
void tsc_perror(const char *prefix);
// The controller error for a security plug-in's failure code.
int tsc_secerrno(int code);
// Security-context callback handing out a copy of `value`: 0 with the copy,
// 1 without (null value, no memory, or no place to put it).
int tsc_dupCallback(int type, void *value, char **out, int *length);
int tsc_mutex_trylock(pthread_mutex_t *mutex);
