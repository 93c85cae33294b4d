/*
 * Holds the portable signal lookups, handler installation through sigaction, a few system shims,
 * and the boot-time query. Lookups walk sig_map and sigSymbol, which share one index; name and
 * list results live in static buffers that the next call overwrites. getBootTime hands a fixed
 * list of uptime commands to getBootTimeFrom_, which runs each through popen under the C locale
 * until one yields six words. parseUptimeWords then turns the day, hour and minute fields into
 * seconds and subtracts them from the current clock.
 */
#include "base/core/signals.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/clock.h"
#include "base/core/misc.h"
#include "base/core/qm_log.h"

// Shares its index with sigSymbol; sigToIndex_ searches it by value and stops at the first
// matching index.
const int sig_map[NSIG_MAP] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  7,  11, 29, 13, 14, 15,
                               19, 20, 18, 17, 21, 22, 29, 24, 25, 26, 27, 28, 29, 23, 10, 12};

const char *const sigSymbol[NSIG_MAP] = {
    "",     "HUP",  "INT",  "QUIT",   "ILL",  "TRAP",  "IOT",  "EMT",  "FPE",  "KILL", "BUS",
    "SEGV", "SYS",  "PIPE", "ALRM",   "TERM", "STOP",  "TSTP", "CONT", "CHLD", "TTIN", "TTOU",
    "IO",   "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "LOST", "URG",  "USR1", "USR2"};

// Only defined here; nothing in this file writes it, and getClockTicks_ keeps its own cache
// instead.
int clockticks = 0;

namespace {

// Highest value sigNameToSig_ accepts from a numeric string.
constexpr int kMaxSigNumber = 65;
// indexToSig_ passes indexes up to this through unchanged and turns larger ones into 0.
constexpr int kMaxPassIndex = 64;
constexpr size_t kSlashPathLimit = 4096;
// Room for one word: the %63s fields of readUptimeWords plus the terminator.
constexpr int kUptimeWord = 64;

// -1 until the first getClockTicks_ call stores the sysconf answer.
long cachedTicks = -1;

// sig, and *also when given, stay blocked while the handler runs. With sa_flags 0 there is no
// SA_RESTART, so slow system calls interrupted by the signal fail with EINTR.
sigHandler_t installHandler(int sig, sigHandler_t handler, const int *also) {
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    if (also) sigaddset(&act.sa_mask, *also);
    act.sa_flags = 0;
    if (sigaction(sig, &act, &old) < 0) return SIG_ERR;
    return old.sa_handler;
}

// An hours or minutes field within 0 to max; -1 when outside.
int fieldInRange(const char *text, int max) {
    // A failure from strToIntInRange_ comes back as INFINIT_INT; turning it into -1 lets
    // parseUptimeWords check hours and minutes with one sign test.
    int v = strToIntInRange_(text, max + 1, -1);
    return v == INFINIT_INT ? -1 : v;
}

// Holds an environment variable's value for the length of the query, then puts it back.
class SavedEnv {
  public:
    // The value is copied at once, because a later setenv can replace the storage that getenv
    // returned.
    explicit SavedEnv(const char *name) : name_(name) {
        const char *value = getenv(name);
        set_ = value != nullptr;
        if (set_) value_ = value;
    }
    bool wasSet() const { return set_; }
    // A variable that was unset is left as it was meanwhile, unless emptyWhenUnset asks for the
    // empty text. IFS was only touched when set, so it needs no reset; LC_ALL was always set to
    // "C", so it does.
    void restore(bool emptyWhenUnset) const {
        if (set_)
            setenv(name_, value_.c_str(), 1);
        else if (emptyWhenUnset)
            setenv(name_, "", 1);
    }

  private:
    const char *name_;
    bool set_ = false;
    std::string value_;
};

}  // namespace

int sigToIndex_(int sig) {
    // A negative number returns unchanged, before the search.
    if (sig < 0) return sig;
    for (int i = 0; i < NSIG_MAP; i++)
        if (sig_map[i] == sig) return i;
    return sig < NSIG_MAP ? 0 : sig;
}

int indexToSig_(int index) {
    if (index >= 0 && index < NSIG_MAP) return sig_map[index];
    if (index > kMaxPassIndex) return 0;
    return index;
}

// A numeric string skips the table: atoi's value is returned whenever it is not above 65. Other
// text is matched as written and, after a "SIG" prefix, without that prefix.
int sigNameToSig_(const char *text) {
    if (!text || !*text) return -1;
    if (isIntStr_(text)) {
        int v = atoi(text);
        return v > kMaxSigNumber ? -1 : v;
    }
    const char *bare = strncmp(text, "SIG", 3) == 0 ? text + 3 : nullptr;
    for (int i = 0; i < NSIG_MAP; i++) {
        if (strcmp(text, sigSymbol[i]) == 0 || (bare && strcmp(bare, sigSymbol[i]) == 0))
            return sig_map[i];
    }
    return -1;
}

const char *sigNameList_() {
    // Eight bytes per entry: the longest name, VTALRM, takes seven with its blank, so all 31 names
    // fit.
    static char list[NSIG_MAP * 8];
    size_t n = 0;
    for (int i = 1; i < NSIG_MAP; i++)
        n += static_cast<size_t>(snprintf(list + n, sizeof list - n, "%s ", sigSymbol[i]));
    return list;
}

const char *sigIndexName_(int index) {
    // A caller keeps the name only until the next call rewrites this buffer.
    static char name[16];
    snprintf(name, sizeof name, "%s",
             index >= 0 && index < NSIG_MAP ? sigSymbol[index] : "UNKNOWN");
    return name;
}

sigHandler_t setSigHandler_(int sig, sigHandler_t handler) {
    return installHandler(sig, handler, nullptr);
}

sigHandler_t setSigHandlerMask_(int sig, sigHandler_t handler, int also) {
    return installHandler(sig, handler, &also);
}

// With set null, a local set is filled and dropped; otherwise the caller gets back the mask that
// was blocked. SIGKILL and SIGSTOP stay deliverable whatever the set holds.
int blockAllSignals_(sigset_t *set, sigset_t *old) {
    sigset_t local;
    sigset_t *s = set ? set : &local;
    sigfillset(s);
    sigdelset(s, SIGTRAP);
    sigdelset(s, SIGBUS);
    return sigprocmask(SIG_BLOCK, s, old);
}

int getClockTicks_() {
    if (cachedTicks < 0) cachedTicks = sysconf(_SC_CLK_TCK);
    return static_cast<int>(cachedTicks);
}

const char *getHomeDir_() {
    return getenv("HOME");
}

// Stops at the terminator or after 4096 characters; backslashes beyond that stay.
char *toSlashPath_(char *path) {
    if (!path) return path;
    for (size_t i = 0; i < kSlashPathLimit && path[i]; i++)
        if (path[i] == '\\') path[i] = '/';
    return path;
}

void *passThrough_(void *pointer) {
    return pointer;
}

int processExists_(pid_t pid) {
    // Signal 0 delivers nothing and only checks existence and permission, so another user's
    // process can still give -1 with EPERM.
    return kill(pid, 0);
}

int osStubZero_() {
    return 0;
}

void initCs_(int *) {}
void enterCs_(int *) {}
void leaveCs_(int *) {}

namespace {

using UptimeWords = char[6][kUptimeWord];

// Each word is capped at 63 characters by the format; a line with fewer than six words fails.
bool readUptimeWords(const char *line, UptimeWords &w) {
    return line &&
           sscanf(line, "%63s %63s %63s %63s %63s %63s", w[0], w[1], w[2], w[3], w[4], w[5]) == 6;
}

// Words 0 and 1 are skipped; a "day" unit in word 3 moves the reading to words 4 and 5. Example
// "10:15:01 up 3 days, 4:05, 2 users": days 3, then "4:05," gives hours 4 and minutes 5, so boot
// time is now minus 259200 + 14400 + 300 = 273900 seconds.
int parseUptimeWords(const UptimeWords &w, time_t now, time_t *bootTime) {
    const char *amount = w[2];
    const char *unit = w[3];
    long long days = 0;
    if (strncmp(unit, "day", 3) == 0) {
        days = strToIntInRange_(amount, INFINIT_INT, -1);
        if (days == INFINIT_INT) return -1;
        amount = w[4];
        unit = w[5];
    }
    int hours = 0;
    int minutes = 0;
    // With a colon the amount is hours:minutes. Without one, the unit decides: "hr" fills hours,
    // "min" fills minutes, and anything else leaves both 0, so only the days count.
    if (strchr(amount, ':')) {
        // hours:minutes followed by a comma
        char clock[kUptimeWord];
        // The work is done on a copy, and its last character, the trailing comma, is cut off.
        snprintf(clock, sizeof clock, "%s", amount);
        clock[strlen(clock) - 1] = '\0';
        char *colon = strchr(clock, ':');
        if (!colon) return -1;
        *colon = '\0';
        hours = fieldInRange(clock, 23);
        minutes = fieldInRange(colon + 1, 59);
    } else if (strncmp(unit, "hr", 2) == 0) {
        hours = fieldInRange(amount, 23);
    } else if (strncmp(unit, "min", 3) == 0) {
        minutes = fieldInRange(amount, 59);
    }
    if (hours < 0 || minutes < 0) return -1;
    // days is long long, so the sum is formed in long long before the subtraction.
    if (bootTime) *bootTime = now - static_cast<time_t>(days * 86400 + hours * 3600 + minutes * 60);
    return 0;
}

}  // namespace

int parseUptimeLine_(const char *line, time_t now, time_t *bootTime) {
    UptimeWords w;
    return readUptimeWords(line, w) ? parseUptimeWords(w, now, bootTime) : -1;
}

// LC_ALL=C keeps the command's wording in the C locale, which the "day", "hr" and "min" tests
// match. IFS is emptied only when it was set.
int getBootTimeFrom_(const char *const *commands, time_t *bootTime) {
    SavedEnv lcAll("LC_ALL");
    SavedEnv ifs("IFS");
    setenv("LC_ALL", "C", 1);
    if (ifs.wasSet()) setenv("IFS", "", 1);
    int rc = -1;
    bool answered = false;
    // Stops after the first command whose first line reads as six words. rc then holds that
    // parse's answer, even if it is -1.
    for (const char *const *cmd = commands; cmd && *cmd && !answered; cmd++) {
        FILE *fp = popen(*cmd, "r");
        if (!fp) {
            qm_log(LOG_ERR, "%s: %s() failed, %m.", "getBootTime", "popen");
            continue;
        }
        char line[1024];
        UptimeWords w;
        // Fewer than six words: the next command is asked; a value out of range ends the query.
        answered = fgets(line, sizeof line, fp) && readUptimeWords(line, w);
        // The clock is read after the command answers, so the boot time is reckoned at the moment
        // of parsing.
        if (answered) rc = parseUptimeWords(w, clockNow_(), bootTime);
        pclose(fp);
    }
    ifs.restore(false);
    lcAll.restore(true);
    return rc;
}

int getBootTime(time_t *bootTime) {
    static const char *const kCommands[] = {"/usr/bin/uptime", "/usr/ucb/uptime",   "/bin/uptime",
                                            "/usr/bsd/uptime", "/local/bin/uptime", nullptr};
    return getBootTimeFrom_(kCommands, bootTime);
}
