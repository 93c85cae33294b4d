/*
 * Holds the process-wide tscerrno and turns the protocol's numbers into text: service states,
 * start types, instance states and actions by table lookup, controller errors by text or printed
 * to stderr, and security plug-in failure codes into controller errors. Each table is indexed by
 * the enum values of tsc_proto.h, so its order must follow its enum. It also supplies a
 * security-context callback that hands out a copy of a string and a plain wrapper over
 * pthread_mutex_trylock.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "shared/channel/sec_plugin.h"
#include "tavsc/proto/tsc_proto.h"

int tscerrno = TSCE_OK;

namespace {

// N is the table's size at compile time, so any index at or past it gives the fallback instead of
// reading outside the array; a negative value cast to unsigned lands high and falls back too. With
// kStartTypes (N = 2), index 2 gives "unknown service start type".
template <size_t N>
const char *pick(const char *const (&table)[N], unsigned index, const char *fallback) {
    return index < N ? table[index] : fallback;
}

// Position equals enum value: kServiceStates[7] is "FROZEN" for SVC_FROZEN = 7, so a new state
// must be appended at its own number.
const char *const kServiceStates[] = {"DEFINED",      "INIT",  "ALLOCATING", "STARTED",
                                      "DEALLOCATING", "ERROR", "HANG",       "FROZEN"};
const char *const kStartTypes[] = {"AUTOMATIC", "MANUAL"};
const char *const kInstanceStates[] = {"NULL",    "START", "RUN",   "SUSPEND", "FINISH",
                                       "UNKNOWN", "HANG",  "ERROR", "HOLD"};
const char *const kActions[] = {"restart", "migrate", "kill"};
// Parallel to kActions: the same index names the same action in the past tense.
const char *const kActionsDone[] = {"restarted", "migrated", "killed"};

// The compute-element schema of service definitions.
#define TSC_CE_NAMESPACE "http://tav.example.org/tav/2005/05/schema/ce"

// Entry n is the text of error n, with an empty entry for TSCE_OK; inserting a text shifts every
// later number onto the wrong text.
const char *const kErrors[] = {
    "",
    "Bad arguments for APIs",
    "No memory",
    "TAVSC XDR error",
    "Service not implemented yet",
    "Service already exists",
    "Service does not exist",
    "Service is in DEALLOCATING state",
    "TAVSC does not respond",
    "System errors, use errno",
    "Socket operation has failed",
    "Operation timed out",
    "Cannot contact TAV master",
    "Authentication failed",
    "Not logged on as cluster admin",
    "Not authenticated",
    "Security libraray initialization failed",
    "Authentication failed, credential expired",
    "Bad protocol message",
    "Already authenticated",
    "Authentication failed, the clock settings of the client hostand management host differ",
    "Authentication failed, unknown user",
    "This service failed to register. The XML format for the file is invalid",
    "There was a problem creating this service profile. Try again",
    "No such service instance of specified service",
    "No such allocated resource of specified service",
    "Create thread error",
    "Has already subscribed to notification",
    "Conflict flags to control instance",
    "service does not have allocation",
    "Host was not in the block list of the service alloc",
    "Can not unblock host from service alloc",
    "SSL server certificate authentication fail",
    "SSL configuration error",
    "SSL API failed",
    "Changes are not permitted for some service profile parameters",
    "This service is being removed from the directory of services",
    "You have specified an invalid ControlWaitPeriod duration, or you have not defined the "
    "JobController. You must define both the ControlWaitPeriod and the JobController",
    "You have specified an invalid MinInstances or MaxInstances value. The values for "
    "MinInstances and MaxInstances must be greater than 0. The specifed value for MaxInstances "
    "must not be less than MinInstances",
    "You have not properly defined the Attribute name in the ActivityDescription section. You "
    "must define the Attribute name as 'hostType'",
    "You have not properly defined the Attribute type in the ActivityDescription section. You "
    "must define the Attribute type as 'xsd:string'",
    "You have not defined the ResourceType in the ResourceSpecification according to the "
    "schema. You must align the ResourceType with the schema, as defined here: " TSC_CE_NAMESPACE,
    "You have specified an invalid Rlimit integer value. The value must be greater than 0 and "
    "less than 9223372036854775807",
    "You have specified an invalid Rlimit type. You must define the Rlimit type as 'soft'",
    "You have specified an invalid Rlimit name. You must define Rlimit as CPU, FSIZE, DATA, "
    "STACK, CORE,  RSS, NOFILE, or VMEM",
    "You have specified an invalid Dependency type. You must define the Dependency type as "
    "'OnStart'",
    "You have not specified a value in the Dependency section. You must specify a service name",
    "You have specified an invalid integer value. The value must be greater than 0 and less than "
    "2147483647",
    "You have added an Activity Name. Currently, your input will be overwritten by a system "
    "default value",
    "You have not specified a value in Attribute of Activity Description section. You must "
    "specify an TAV host type or 'all'",
    "You have specified an incorrect version of the service",
    "You have specified an invalid Exit Value. The value must not be 0 and be greater than "
    "-2147483648, less than 2147483647",
    "Cannot realloc allocation for the specified service",
    "The service with STARTED or ALLOCATING state can be frozen",
    "The service with FROZEN state can be unfrozen",
    "Fail to update status",
    "Fail to migrate host for service with frozen state",
    "Fail to migrate the host because there are service instances with HOLD state on the host",
    "Fail to migrate host because all service instances are in FINSIH state on the host",
    "The other host has failed the application too many times. Please try 5 minutes later",
};
// Ties the table's length to TSC_NERR, so adding an error number without its text, or a text
// without its number, fails to compile.
static_assert(std::size(kErrors) == TSC_NERR);

}  // namespace

const char *tsc_serviceStateName(unsigned state) {
    return pick(kServiceStates, state, "unknown state");
}

const char *tsc_startTypeName(unsigned type) {
    return pick(kStartTypes, type, "unknown service start type");
}

const char *tsc_instanceStateName(unsigned state) {
    return pick(kInstanceStates, state, "unknown state");
}

const char *tsc_actionName(unsigned action, int flags) {
    // Bit 0x1 of flags selects the past tense: action 1 gives "migrated" with flags 1 and
    // "migrate" with flags 0.
    return pick((flags & 1) ? kActionsDone : kActions, action, "unknown state");
}

const char *tsc_strerror(int n) {
    // Any number outside the table, such as the config statuses 101 and 102, gets a generic text.
    if (n < 0 || n >= TSC_NERR) return "Unknown TAV serivce controller error";
    return kErrors[n];
}

void tsc_perror(const char *prefix) {
    // The prefix and its separator are left out when the prefix is null or empty.
    if (prefix && *prefix) fprintf(stderr, "%s: ", prefix);
    int n = tscerrno;
    // Unlike tsc_strerror, an out-of-range number is printed with its value.
    if (n < 0 || n >= TSC_NERR)
        fprintf(stderr, "Unknown TAV service controller error %d\n", n);
    else
        fprintf(stderr, "%s\n", kErrors[n]);
}

int tsc_secerrno(int code) {
    // Only three plug-in codes have errors of their own; every other code becomes
    // TSCE_AUTH_FAILED.
    switch (code) {
        case SEC_FAIL_EXPIRED:
            return TSCE_CREDENTIAL_EXPIRED;
        case SEC_FAIL_CLOCK:
            return TSCE_CLOCK_SKEW;
        case SEC_FAIL_UNKNOWN_USER:
            return TSCE_AUTH_UNKNOWN_USER;
        default:
            return TSCE_AUTH_FAILED;
    }
}

// The type argument is ignored; both outputs are cleared before the value is checked, so any
// failure leaves null and 0.
int tsc_dupCallback(int, void *value, char **out, int *length) {
    if (!out || !length) return 1;
    *out = nullptr;
    *length = 0;
    if (!value) return 1;
    const char *text = static_cast<const char *>(value);
    char *copy = strdup(text);
    if (!copy) return 1;
    *out = copy;
    *length = static_cast<int>(strlen(copy));
    return 0;
}

// Returns pthread_mutex_trylock's result unchanged: 0 when the lock was taken, an error number
// otherwise.
int tsc_mutex_trylock(pthread_mutex_t *mutex) {
    return pthread_mutex_trylock(mutex);
}
