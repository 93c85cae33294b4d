/*
 * Keeps the kernel error number and turns codes into fixed texts. The zor_errno macro reads and
 * writes through zor_errno_location. While threadSafeLibrary is set, each thread gets its own
 * zeroed heap int. That int is stored under a pthread key, which pthread_once creates exactly once
 * through init_zor_errno, and freeThreadErrno frees it when the thread exits. When the flag is
 * clear, or when a thread's cell cannot be allocated or stored, callers share processErrno
 * instead. zor_strerror and zor_perror index the text table by code and give a fallback for codes
 * outside 0 to ZOR_NERR-1. zor_millisleep is a select-based wait that is retried after signals.
 */
#include "shared/rt/zor_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/select.h>

#include "shared/rt/runtime.h"
#include "shared/rt/zor_assert.h"

namespace {
// The shared cell. Every thread uses it while threadSafeLibrary is clear, and any thread whose own
// cell could not be made or stored falls back to it.
int processErrno = 0;
// Key under which each thread's own error cell is stored. It is created by init_zor_errno and
// deleted by destroy_zor_errno.
pthread_key_t zor_errno_key;
// Makes sure init_zor_errno runs once per process, however many threads reach zor_errno_location
// at the same time.
pthread_once_t zor_errno_key_once = PTHREAD_ONCE_INIT;
// Set to 1 only after the key exists. destroy_zor_errno deletes the key only while this is 1, so a
// second call, or a call made before any key was created, does nothing.
int use_tsd_key = 0;

// One text per line, so each can be found by grepping for it whole.
// clang-format off
const char *const zor_errmsg[] = {
    /*   0 */ "",
    /*   1 */ "Bad arguments for APIs",
    /*   2 */ "Cannot allocate memory",
    /*   3 */ "XDR encode/decode error",
    /*   4 */ "Allocation does not exist or cannot be used by client",
    /*   5 */ "API or service is not implemented",
    /*   6 */ "Activity does not exist",
    /*   7 */ "RXM host is not container execution host",
    /*   8 */ "Obsolete status update",
    /*   9 */ "Unexpected status update",
    /*  10 */ "Rxm is unreachable",
    /*  11 */ "Failed to create a new process",
    /*  12 */ "Unrecognized user",
    /*  13 */ "Bad protocol message",
    /*  14 */ "Failed to deliver signal to container, please retry",
    /*  15 */ "No container id can be used now",
    /*  16 */ "Container has already finished",
    /*  17 */ "Container is being signalled",
    /*  18 */ "Host is unknown or unresolved",
    /*  19 */ "Unregistered client",
    /*  20 */ "Execution resource does not belong to the allocation",
    /*  21 */ "Host is unavailable",
    /*  22 */ "Container id already in use",
    /*  23 */ "No allocation id can be used now",
    /*  24 */ "Recoverable client name in use",
    /*  25 */ "The cluster is not responding",
    /*  26 */ "A socket operation has failed",
    /*  27 */ "Operation timed out",
    /*  28 */ "A thread operation has failed",
    /*  29 */ "No such resource group",
    /*  30 */ "No such consumer",
    /*  31 */ "System error",
    /*  32 */ "Unknown event",
    /*  33 */ "Incorrect file format",
    /*  34 */ "The end of zor status or event file",
    /*  35 */ "Specified path exists, but is not a directory",
    /*  36 */ "Host is closed",
    /*  37 */ "Rxm fails to start container",
    /*  38 */ "Bad resource requirement specification",
    /*  39 */ "Bad numeric range specified",
    /*  40 */ "No such client",
    /*  41 */ "Bad syntax in tav.conf",
    /*  42 */ "Bad configuration environment",
    /*  43 */ "Authentication failed",
    /*  44 */ "You do not have the user privileges to perform this action",
    /*  45 */ "Not logged on",
    /*  46 */ "Not well-formed XML",
    /*  47 */ "Invalid XML document",
    /*  48 */ "No such parameter",
    /*  49 */ "Security library initialization failed",
    /*  50 */ "Already authenticated",
    /*  51 */ "No such user name in TAV database",
    /*  52 */ "User name is in use",
    /*  53 */ "User is not granted the role",
    /*  54 */ "Consumer has allocation request",
    /*  55 */ "Consumer already exists",
    /*  56 */ "Consumer belongs to wrong resource group",
    /*  57 */ "Invalid policy configuration",
    /*  58 */ "No execution user defined ",
    /*  59 */ "Consumer hierarchy is not consistent with server-side configuration",
    /*  60 */ "Bad time window configuration",
    /*  61 */ "Bad ownership configuration",
    /*  62 */ "Parent of target consumer does not exist",
    /*  63 */ "Bad resource distribution request",
    /*  64 */ "Recover in processing",
    /*  65 */ "Not a leaf node",
    /*  66 */ "Authentication failed, credential expired",
    /*  67 */ "Authentication failed, because the clock settings of the client host and management host differ",
    /*  68 */ "Authentication failed, unknown user",
    /*  69 */ "Default cluster administrator cannot be deleted",
    /*  70 */ "LDM operation failed, please refer to daemon log files for details",
    /*  71 */ "Cluster administrator role cannot be removed from default cluster administrator",
    /*  72 */ "User name length exceeded limit",
    /*  73 */ "Password length exceeded limit",
    /*  74 */ "Must log on as cluster administrator",
    /*  75 */ "File operation failed",
    /*  76 */ "Consumer not found in resource group",
    /*  77 */ "Policy tree does not exist",
    /*  78 */ "Resource group does not exist",
    /*  79 */ "Resource group already exists",
    /*  80 */ "A current or pending allocation uses this resource group",
    /*  81 */ "Consumer name already exists",
    /*  82 */ "Host(s) not in the blocked list of the allocation",
    /*  83 */ "LOST_AND_FOUND is reserved for system use, no operation is allowed on this resource group",
    /*  84 */ "SSL server certificate authentication fail",
    /*  85 */ "SSL configuration error",
    /*  86 */ "SSL API failed",
    /*  87 */ "The request is refused because zorkd only allow SSL connection",
    /*  88 */ "The consumer is not a leaf consumer in the resource distribution tree associated with the specified resource group",
    /*  89 */ "SSL is not implemented",
    /*  90 */ "Cannot create a consumer named LOST_AND_FOUND. This name is a keyword reserved for internal system use. Create a consumer with a different name.",
    /*  91 */ "The host has an invalid host priority. You can only activate a host with a priority within the established range",
    /*  92 */ "Switching from anonymous session to logged on session is not permitted. Unregister the client and logon again",
    /*  93 */ "While in simplified workload execution mode, the execution user should be null or the cluster administrator OS account.",
    /*  94 */ "The resource requirement contains invalid (dynamic resource) requirements for resource group.",
    /*  95 */ "The user group doesn't exist",
    /*  96 */ "The name is already used by other another user group",
    /*  97 */ "Bad name specified for user group",
    /*  98 */ "The user is already group's member",
    /*  99 */ "The user is not a member of the group",
    /* 100 */ "Security plugin error",
    /* 101 */ "Security plugin doesn't support this function",
    /* 102 */ "Invalid scheduler decision ID",
    /* 103 */ "No such plugin",
    /* 104 */ "The specified function is not implemnented by plugin",
    /* 105 */ "The input formula is not valid.",
    /* 106 */ "Allocation release request is refused: The system cannot release more slots than are currently free. The slots may already be recalled by TAV",
    /* 107 */ "Duplicate event",
    /* 108 */ "Group is not granted the role",
    /* 109 */ "Allocation diagnose failed in scheduler",
    /* 110 */ "Allocation is idle, requested max is zero",
    /* 111 */ "Invalid consumer name.The consumer name cannot exceed 40 characters and  must be a valid character string.Invalid characters are: \"<>&?|*:/",
    /* 112 */ "The role is already defined",
    /* 113 */ "No such role",
    /* 114 */ "Authorization libraray initialization failed",
    /* 115 */ "You cannot change the policy parameter configuration from non-exclusive to exclusive or from exclusive to non-exclusive while workload is running.",
    /* 116 */ "Multiple hosts found in blocked list of the allocation for one or more of the specified host names. Specify host name with fully qualified domain name",
    /* 117 */ "Thread local storage not properly initialized",
    /* 118 */ "The result of the API call is not ready becuase it is in a chunk",
    /* 119 */ "zor_startchunk was not properly called",
    /* 120 */ "A comment is required for this operation",
    /* 121 */ "CLUSTER_ADMIN has been restricted from user privilege",
    /* 122 */ "CLUSTER_USER_ADMIN cannot be CONSUMER_ADMIN|CONSUMER_USER at the same time",
    /* 123 */ "A CLUSTER_USER_ADMIN cannot administer users with CLUSTER_ADMIN or CLUSTER_USER_ADMIN roles; therefore, the user delete operation failed. To delete the user, first unassign the role of CLUSTER_USER_ADMIN by logging on with CLUSTER_ADMIN without restriction, and then try to delete the user again",
    /* 124 */ "Host must be in the following state to be removed: Host previously joined the cluster dynamically; Host is closed or unavailable; Host has no workload. To clean up workload in a host, try closing it with reclaim",
    /* 125 */ "Host is being removed from the cluster",
    /* 126 */ "Slots alert event is disabled. The value was set successfully but will not take effect unless TAV_MINIMUM_SLOTS_ALERT=Y in tav.conf",
    /* 127 */ "This operation can only be performed on a host that has dynamically joined the cluster",
    /* 128 */ "This operation cannot be performed on a host that is open",
    /* 129 */ "The host has running workload",
    /* 130 */ "Failed to get cluster admins",
    /* 131 */ "The read-only admin cannot perform this operation",
    /* 132 */ "You cannot assign other roles to a read-only user",
    /* 133 */ "You cannot assign the read-only role to a user account that was granted other roles",
    /* 134 */ "The specified agent ID is not valid",
    /* 135 */ "The specified instance ID is not valid",
    /* 136 */ "No such topology namespace",
    /* 137 */ "Security library loading failed. Possible reasons: <1> wrong TAV_SEC_PLUGIN was set <2> the specified security library has a problem. Check the TAV_SEC_PLUGIN set in tav.conf or set by env",
    /* 138 */ "The requested operation is partially successful",
};
// clang-format on
// A text per number: a name added without its text, or a text without its
// name, stops the build here.
static_assert(sizeof(zor_errmsg) / sizeof(zor_errmsg[0]) == ZOR_NERR);

// Destructor registered with the key. At thread exit pthreads calls it with the thread's non-null
// cell, which releases the calloc made in zor_errno_location.
void freeThreadErrno(void *value) {
    free(value);
}
}  // namespace

// Creates the key with freeThreadErrno as its destructor. If creation fails, ZOR_ASSERT stops the
// process, so no caller ever goes on with a key that was never created.
void init_zor_errno() {
    int status = pthread_key_create(&zor_errno_key, freeThreadErrno);
    ZOR_ASSERT(status == 0);
    use_tsd_key = 1;
}

// pthread_key_delete runs no destructors, so cells still held by live threads are not freed by
// this call.
void destroy_zor_errno() {
    if (use_tsd_key == 1) {
        pthread_key_delete(zor_errno_key);
        use_tsd_key = 0;
    }
}

// Address behind zor_errno. On a thread's first call it allocates that thread's cell; later calls
// find the cell through pthread_getspecific. Each failure path returns the shared processErrno, so
// callers always get a writable int.
int *zor_errno_location() {
    // Without the thread-safe flag, every thread shares one error number and no key is ever
    // created.
    if (!threadSafeLibrary) return &processErrno;
    pthread_once(&zor_errno_key_once, init_zor_errno);
    // A non-null value means this thread already has a cell, so a later read sees the last value
    // this thread stored.
    if (auto *mine = static_cast<int *>(pthread_getspecific(zor_errno_key))) return mine;
    // calloc zeroes the new cell, so a thread's first read of zor_errno gives 0.
    auto *mine = static_cast<int *>(calloc(1, sizeof(int)));
    if (!mine) return &processErrno;
    // If storing the pointer fails, the cell is freed here; otherwise it would be unreachable and
    // the destructor would never see it.
    if (pthread_setspecific(zor_errno_key, mine) != 0) {
        free(mine);
        return &processErrno;
    }
    return mine;
}

// Codes are indexes into the table, so the range check keeps the read inside it. For example, 27
// gives "Operation timed out", while -1 or 139 gives the fixed unknown text.
const char *zor_strerror(int code) {
    if (code < 0 || code >= ZOR_NERR) return "Unknown TAV error";
    return zor_errmsg[code];
}

// Writes "prefix: text" to stderr. The prefix and its colon appear only when prefix is non-null
// and non-empty. An out-of-range code prints its number instead of a text, e.g. "load: Unknown ZOR
// error 200".
void zor_perror(const char *prefix) {
    // Reads the current thread's error number once, so both the range check and the lookup use the
    // same value.
    int code = zor_errno;
    if (prefix && *prefix) fprintf(stderr, "%s: ", prefix);
    if (code < 0 || code >= ZOR_NERR)
        fprintf(stderr, "Unknown ZOR error %d\n", code);
    else
        fprintf(stderr, "%s\n", zor_errmsg[code]);
}

int zor_millisleep(int milliseconds) {
    // A negative wait is refused rather than turned into a timeval with negative fields.
    if (milliseconds < 0) return -1;
    struct timeval tv;
    // The wait is split into whole seconds and leftover microseconds. For example, 1500 ms becomes
    // tv_sec 1 and tv_usec 500000.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    int rc;
    // Linux leaves the unslept time in tv, so a resumed wait ends on time.
    while ((rc = select(0, nullptr, nullptr, nullptr, &tv)) < 0 && errno == EINTR) {
    }
    // select with no descriptors returns 0 when the time runs out, so any failure other than EINTR
    // gives -1.
    return rc >= 0 ? 0 : -1;
}
