/*
 * Converts protocol numbers to printable names, and names back to numbers, through fixed tables.
 * The tables cover resource limits, container and host states, host status bits, start-failure
 * reasons, and a portable signal table whose row index travels between hosts. Lookups by number
 * check bounds and fall back to a fixed text, while lookups by name scan a table linearly with
 * exact comparison. zor_sigtoindex and zor_indextosig translate through the same signal table in
 * opposite directions, and zor_hoststatus_str fills one static buffer that each call overwrites.
 * Two helpers compare host names and take a port out of an address.
 */
#include "shared/libxdr/zor_names.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "shared/libxdr/zor_records_alloc.h"

namespace {

constexpr int kLimits = 8;
constexpr int kSignals = 33;

const char *const rlimitNames[kLimits] = {
    "ZOR_RLIMIT_CPU",  "ZOR_RLIMIT_FSIZE", "ZOR_RLIMIT_DATA",   "ZOR_RLIMIT_STACK",
    "ZOR_RLIMIT_CORE", "ZOR_RLIMIT_RSS",   "ZOR_RLIMIT_NOFILE", "ZOR_RLIMIT_AS",
};

// A separate name-to-index table, searched by zor_rlimit_byname; it must stay in step with
// rlimitNames.
struct RlimitIndex {
    const char *name;
    int index;
};
const RlimitIndex rlimitIndexes[kLimits] = {
    {"ZOR_RLIMIT_CPU", 0},    {"ZOR_RLIMIT_FSIZE", 1}, {"ZOR_RLIMIT_DATA", 2},
    {"ZOR_RLIMIT_STACK", 3},  {"ZOR_RLIMIT_CORE", 4},  {"ZOR_RLIMIT_RSS", 5},
    {"ZOR_RLIMIT_NOFILE", 6}, {"ZOR_RLIMIT_AS", 7},
};

const char *const containerStates[] = {"NULL",   "START",   "RUN",   "SUSPEND",
                                       "FINISH", "UNKNOWN", "ZOMBIE"};

const char *const hostStates[] = {"OK", "UNAVAIL", "CLOSED", "REMOVED"};

// One host status bit and its text; a mask may set several bits, and each matching row contributes
// its text.
struct StatusBit {
    unsigned int bit;
    const char *text;
};
// Table order is the order in which a mask's texts are listed.
const StatusBit hostStatusBits[] = {
    {1u, "Ldm is unavailable"},
    {2u, "Rxm is unavailable"},
    {4u, "Rxm hangs or cannot start"},
    {16u, "Host is locked by cluster administrator"},
    {32u, "Host is locked by time window"},
    {64u, "Host is locked by master"},
    {128u, "Host is locked due to no cpu"},
    {256u, "Host is busy due to load and workload was not reclaimed "},
    {512u, "Cluster administrator closed the host but workload was not reclaimed"},
    {1024u, "Host removed from cluster"},
    {2048u, "Cluster administrator closed the host and the workload was reclaimed"},
    {4096u, "Scavenging agent closed the host and the workload was reclaimed"},
    {2147483648u, "Host is being removed from the cluster"},
    {1073741824u, "Host is being restarted"},
    {8192u, "Closed by scavenge agent due to CPU utilization above threshold"},
    {16384u, "Closed by scavenge agent due to close process running"},
    {32768u, "Host is closed due to authentication failed. Check zorkd and rxm log for details"},
};

const char *const startFailures[] = {
    "None",
    "No memory on rxm",
    "Failed to create container process on the execution host. Resource is unavailable or "
    "privilege is not granted",
    "Failed to change container process group id",
    "Failed to set up container environment variables",
    "Failed to set container resource limits",
    "Execution username or password is incorrect. Either wrong information is provided or the "
    "execution host is not set up properly",
    "Failed to change activity execution directory",
    "Terminated by SIGKILL",
    "Unknown",
    "Failed to reach rxm",
    "Rxm doesn't synchronize with zorkd",
    "Execution host is not a zor host",
    "Allocation doesn't exist",
    "Execution host is not allocated",
    "Client doesn't exist",
    "Rxm failed to start container",
    "Execution command does not exist",
    "Command cannot be executed",
    "Terminated by job controller",
    "Terminated by SIGKILL, job controller does not exist or failed",
    "Failed to set container priority",
};
// Ties the reason texts to ZOR_NEXIT_REASONS, so adding a reason without adding its text here
// stops the build.
static_assert(sizeof startFailures / sizeof startFailures[0] == ZOR_NEXIT_REASONS);

// Signals some platforms lack keep the numbers they have on the reference
// platform, so their rows still decode to something deliverable there.
#ifndef SIGEMT
#define SIGEMT SIGBUS
#endif
#ifndef SIGLOST
#define SIGLOST SIGIO
#endif

// One portable signal: the OS number and the two names zor_signal_byname accepts.
struct SignalRow {
    int sig;
    const char *fullName;
    const char *shortName;
};
// The row index is the portable index that travels in container signal requests.
const SignalRow signalTable[kSignals] = {
    {0, "", ""},
    {SIGHUP, "SIGHUP", "HUP"},
    {SIGINT, "SIGINT", "INT"},
    {SIGQUIT, "SIGQUIT", "QUIT"},
    {SIGILL, "SIGILL", "ILL"},
    {SIGTRAP, "SIGTRAP", "TRAP"},
    {SIGIOT, "SIGIOT", "IOT"},
    {SIGEMT, "SIGEMT", "EMT"},
    {SIGFPE, "SIGFPE", "FPE"},
    {SIGKILL, "SIGKILL", "KILL"},
    {SIGBUS, "SIGBUS", "BUS"},
    {SIGSEGV, "SIGSEGV", "SEGV"},
    {SIGSYS, "SIGSYS", "SYS"},
    {SIGPIPE, "SIGPIPE", "PIPE"},
    {SIGALRM, "SIGALRM", "ALRM"},
    {SIGTERM, "SIGTERM", "TERM"},
    {SIGSTOP, "SIGSTOP", "STOP"},
    {SIGTSTP, "SIGTSTP", "TSTP"},
    {SIGCONT, "SIGCONT", "CONT"},
    {SIGCHLD, "SIGCHLD", "CHLD"},
    {SIGTTIN, "SIGTTIN", "TTIN"},
    {SIGTTOU, "SIGTTOU", "TTOU"},
    {SIGIO, "SIGIO", "IO"},
    {SIGXCPU, "SIGXCPU", "XCPU"},
    {SIGXFSZ, "SIGXFSZ", "XFSZ"},
    {SIGVTALRM, "SIGVTALRM", "VTALRM"},
    {SIGPROF, "SIGPROF", "PROF"},
    {SIGWINCH, "SIGWINCH", "WINCH"},
    {SIGPWR, "SIGPWR", "PWR"},
    {SIGLOST, "SIGLOST", "LOST"},
    {SIGURG, "SIGURG", "URG"},
    {SIGUSR1, "SIGUSR1", "USR1"},
    {SIGUSR2, "SIGUSR2", "USR2"},
};

// Element count of a fixed array, used so the bounds checks follow the tables when rows are added.
template <class T, size_t N>
constexpr unsigned countOf(const T (&)[N]) {
    return N;
}

}  // namespace

const char *zor_rlimit_name(int index) {
    if (index < 0 || index >= kLimits) return "unknown limit";
    return rlimitNames[index];
}

int zor_rlimit_byname(const char *name) {
    if (!name) return -1;
    // Linear exact search; for example "ZOR_RLIMIT_NOFILE" gives 6, and "zor_rlimit_nofile" gives
    // -1.
    for (const RlimitIndex &row : rlimitIndexes)
        if (strcmp(row.name, name) == 0) return row.index;
    return -1;
}

const char *zor_containerstate_name(int state) {
    // The cast to unsigned turns a negative state into a huge value, so one comparison rejects
    // both ends; for example -1 becomes 4294967295 and yields "unknown state".
    unsigned u = static_cast<unsigned>(state);
    return u < countOf(containerStates) ? containerStates[u] : "unknown state";
}

const char *zor_hoststate_name(int state) {
    unsigned u = static_cast<unsigned>(state);
    return u < countOf(hostStates) ? hostStates[u] : "UNKNOWN";
}

const char *zor_hoststatus_str(unsigned int mask) {
    // Every text joined is well under this size, so nothing is ever cut.
    static char buf[1024];
    size_t len = 0;
    buf[0] = '\0';
    // Texts are joined in table order, not bit order, and the separator is written only once
    // something precedes it. Bits with no row are ignored: mask 3 gives "Ldm is unavailable; Rxm
    // is unavailable", while mask 8 alone gives "None".
    for (const StatusBit &row : hostStatusBits) {
        if (!(mask & row.bit)) continue;
        len += static_cast<size_t>(
            snprintf(buf + len, sizeof buf - len, "%s%s", len ? "; " : "", row.text));
    }
    return len ? buf : "None";
}

const char *zor_startfailure_name(int reason) {
    unsigned u = static_cast<unsigned>(reason);
    return u < countOf(startFailures) ? startFailures[u] : "UNKNOWN REASON";
}

int zor_samehost(const char *a, const char *b) {
    // A null or empty name never matches.
    if (!a || !b || !*a || !*b) return 0;
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la < lb ? la : lb;
    // Compares only the common prefix without regard to case, then requires each name to end there
    // or go on with '.'. For example, "node1.cluster" against "NODE1" gives 1, and "node1" against
    // "node10" gives 0 because '0' follows the prefix.
    if (strncasecmp(a, b, n) != 0) return 0;
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.');
}

int zor_addrport(const char *address, int mode, int defaultPort) {
    int port = defaultPort;
    // Only the first ':' counts: "h:1:2" copies "1:2" and parses 1.
    const char *colon = address ? strchr(address, ':') : nullptr;
    if (colon) {
        char digits[64];
        // At most 63 characters are copied, and the copy is always terminated. strtol stops at the
        // first non-digit, so ":abc" gives port 0 rather than the default.
        strncpy(digits, colon + 1, sizeof digits - 1);
        digits[sizeof digits - 1] = '\0';
        // A number beyond the int range keeps its low bits, as atoi gives it.
        port = static_cast<int>(strtol(digits, nullptr, 10));
    }
    switch (mode) {
        case 0:
            return port;
        // Mode 1 offsets the parsed or default port by 3; for example 7869 gives 7872.
        case 1:
            // A bad setting near INT_MAX wraps instead of overflowing.
            return static_cast<int>(static_cast<unsigned>(port) + 3u);
        default:
            return -1;
    }
}

int zor_sigtoindex(int sig) {
    // A negative number passes through unchanged.
    if (sig < 0) return sig;
    // The first matching row wins, so when two rows hold the same OS number the lower index is
    // returned.
    for (int i = 0; i < kSignals; i++)
        if (signalTable[i].sig == sig) return i;
    // An unknown number below the table size maps to index 0; a larger one passes through as its
    // own index.
    return sig < kSignals ? 0 : sig;
}

int zor_indextosig(int index) {
    if (index < 0) return index;
    // Indices 0..32 go through the table; index 0 gives signal 0.
    if (index < kSignals) return signalTable[index].sig;
    // Real-time signals keep their numbers; beyond them nothing is deliverable.
    return index <= 64 ? index : 0;
}

int zor_signal_byname(const char *text) {
    if (!text || !*text) return -1;
    // Text made only of digits is read as a number. A sign makes the text non-numeric, so "-5"
    // falls to the name search and gives -1.
    if (strspn(text, "0123456789") == strlen(text)) {
        errno = 0;
        long value = strtol(text, nullptr, 10);
        // An out-of-range strtol result or a value above INT_MAX is refused with -1 instead of
        // being truncated.
        if (errno != 0 || value > 2147483647L) return -1;
        return static_cast<int>(value);
    }
    // Row 0's empty names can never match, because empty text was already refused above.
    for (const SignalRow &row : signalTable)
        if (strcmp(row.fullName, text) == 0 || strcmp(row.shortName, text) == 0) return row.sig;
    return -1;
}

const char *zor_signal_name(int index) {
    if (index < 0 || index >= kSignals) return "UNKNOWN";
    return signalTable[index].fullName;
}
