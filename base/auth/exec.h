// The base library's process services: a user switch, an exec wrapper, a new process group, a
// syslog record of executed commands, and the runners of the external programs (yauth, ysub,
// mysub, yexec, ygroup) that lie in QMT_SERVERDIR or a given directory.
//
// Every runner forks a child that becomes the user's account for good (group, supplementary
// groups, then user; any failure ends the child before the exec), closes every descriptor from 3
// up, and gets a clean environment. The parent bounds the output it collects and the time it
// waits, and always reaps the child. While the process runs as root, a path cut short by its
// buffer or a bare program name (which would be searched on PATH) is refused, and no program
// is run as uid 0 for a name other than the caller's own.
#pragma once

#include <sys/types.h>

// Output of a program run: the bytes read, followed by a NUL that len does not count. A run
// that printed nothing leaves len 0 and no buffer. The caller frees data.
struct progOutput {
    int len;
    char *data;
};

// The user switch: mode is setuid (setuid(uid)), seteuid (seteuid(euid)) or setreuid
// (setreuid(uid, euid)), passed as the function itself. The call's result; -1 for any other mode.
int qmtSetXUid(int unused1, uid_t uid, uid_t euid, int unused2, int (*mode)(uid_t));
int qmtSetXUid(int unused1, uid_t uid, uid_t euid, int unused2, int (*mode)(uid_t, uid_t));

// Makes the calling process leader of a new process group; a failure is only logged.
void qmtSetPgid();

using execFunc_t = int (*)(const char *, char *const *);
// Calls execFunc (execvp everywhere) with the program and the vector; returns only on failure.
int callExec_(const char *program, char **argv, execFunc_t execFunc);

// With QMT_MLS_LOG beginning with y or Y, a syslog record of the caller and the command.
void qmtExecLog(const char *command);

// Runs argv as the caller's own cluster user and collects its output: getEData's result.
int runEClient(progOutput *out, char **argv);
// Runs argv[0] with argv as the account of the cluster user name and collects its standard
// output. 0, or -1 with qmerrno set (23 memory or too much output, 29 unknown user, 30 uid 0
// refused, 3 a bare name while root, 75 fork, 76 pipe, 12 time-out), also when the run counts as
// aborted by QMB_SUB_ABORT_VALUE. setGroups is kept for callers: the child always takes the
// account's own groups when the process runs as root.
int getEData(progOutput *out, char **argv, const char *user, int setGroups);

// Run ysub or mysub from dir ("" for the bare name with "-r", null for QMT_SERVERDIR without
// arguments): 0, -1 when the file is missing or its path does not fit (qmerrno 77), -2 when the
// run fails.
int runYsub(progOutput *out, const char *dir);
int runMYsub_(progOutput *out, const char *dir);
// Runs yexec with data on its standard input, as QMT_YEXEC_USER's account (refused when the
// account would come from the environment alone). 0 once it ran, whatever its exit status;
// -1 with qmerrno 77, 76, 75 or 30.
int runYexec(const char *option, int id, int dataLen, const char *data, const char *dir);
// Runs ygroup with two arguments and returns its output text (the caller frees it), or null;
// errText (may be null) gets a new text when the program file cannot be examined.
char *runYgroup(const char *arg1, const char *arg2, char **errText);

// How long a runner waits for its child before killing it, in milliseconds (60000 at start);
// returns the previous limit. Tests shorten it.
int setExecTimeLimit_(int ms);
// The most output a runner keeps (4 MiB at start); more fails the run. Returns the previous one.
int setExecOutputLimit_(int bytes);

// ---- Building blocks of the runners, also used by the yauth server child ---------------------

struct passwd;
// What a child needs to become an account, gathered in the parent (the child only makes system
// calls that are safe after fork).
struct childAccount {
    uid_t uid;
    gid_t gid;
    bool privileged;  // the process runs as root: group, groups and user are all switched
    int nGroups;
    gid_t *groups;
    char **envp;  // the clean environment, null-terminated
};
// Fills acct for running as pw's account (pw may be null only when not privileged; uid is then
// the target). 0, or -1 with qmerrno (29 no account, 30 uid 0 for another name than the
// caller's, 23 memory). Release with freeChildAccount_.
int prepareChildAccount_(childAccount *acct, const char *clusterName, uid_t uid,
                         const struct passwd *pw);
void freeChildAccount_(childAccount *acct);
// In the child: switches to the account (setgid, setgroups, setuid, checked); 0 or -1.
int becomeChildAccount_(const childAccount *acct);
// In the child: every signal back to its default action and unblocked, no alarm.
void resetChildSignals_();
// In the child: closes every descriptor from 3 up.
void closeFromThree_();
// While root, a program must be named by a path: 0 when program may be run, else -1 with
// qmerrno 3 (a bare name while root).
int checkProgramPath_(const char *program);
// Waits for the child within the time limit, killing it (SIGKILL) once the limit has passed;
// the wait status, or -1.
int reapChild_(pid_t pid, long long deadlineMs);
// The current monotonic time in milliseconds, and the deadline of a run started now.
long long monotonicMs_();
long long execDeadline_();
