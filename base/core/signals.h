// The base library's portable signal numbers and names, two handler setters, the system shims
// it keeps behind its own names, and the host's boot time from the uptime command. The
// kernel protocol numbers signals with a table of its own; the two are never mixed.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <ctime>

// Index: the portable number; value: the Linux number. Linux 7 stands twice and 29 three
// times, so a translation back gives the first index.
inline constexpr int NSIG_MAP = 32;
extern const int sig_map[NSIG_MAP];
extern const char *const sigSymbol[NSIG_MAP];  // names without "SIG"; index 0 has ""

// The first index of a Linux number; not in the table: 0 below 32, else the number itself.
int sigToIndex_(int sig);
// sig_map[index] for 0 to 31; 0 above 64; 32 to 64 and negative indexes pass through.
int indexToSig_(int index);
// The Linux number of "TERM", "SIGTERM" or "15"; -1 for null, "", an unknown name or a
// number above 65.
int sigNameToSig_(const char *text);
// The names of indexes 1 to 31, each followed by a blank, in a static buffer.
const char *sigNameList_();
// The name of an index, "UNKNOWN" outside 0 to 31.
const char *sigIndexName_(int index);

using sigHandler_t = void (*)(int);
// Installs handler without flags, the signal blocked while it runs; the previous handler, or
// SIG_ERR when the installation fails.
sigHandler_t setSigHandler_(int sig, sigHandler_t handler);
// As setSigHandler_, with also `also` blocked while it runs.
sigHandler_t setSigHandlerMask_(int sig, sigHandler_t handler, int also);
// Blocks every signal but SIGTRAP and SIGBUS; the previous mask into *old.
int blockAllSignals_(sigset_t *set, sigset_t *old);

// ---- System shims --------------------------------------------------------------------------

extern int clockticks;  // clock ticks per second, set by the library's start-up
// The system's clock ticks per second, read once and cached.
int getClockTicks_();
// HOME, or null.
const char *getHomeDir_();
// Every "\" of the first 4096 characters becomes "/"; returns path.
char *toSlashPath_(char *path);
void *passThrough_(void *pointer);
// 0 when the process exists and may be signalled, else -1 with errno.
int processExists_(pid_t pid);
int osStubZero_();
// Lock calls of the base log writer and audit trail; nothing to lock on this platform.
void initCs_(int *lock);
void enterCs_(int *lock);
void leaveCs_(int *lock);

// ---- Boot time -------------------------------------------------------------------------------

// The boot time (seconds since the epoch) from the first uptime command that answers; -1 when
// none does. LC_ALL is "C" and IFS empty while the command runs; both are restored (LC_ALL to
// the empty text when it was not set).
int getBootTime(time_t *bootTime);
// getBootTime over the given null-terminated list of shell commands.
int getBootTimeFrom_(const char *const *commands, time_t *bootTime);
// One uptime line ("10:15:01 up 3 days, 4:05, 2 users") taken at `now`: 0 and the boot time,
// or -1 when the line holds fewer than six words or a value out of range.
int parseUptimeLine_(const char *line, time_t now, time_t *bootTime);
