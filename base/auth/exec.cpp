/*
 * Runs helper programs as a chosen account and collects their output or feeds them data. getEData
 * maps a cluster user to an OS account and prepares a childAccount (uid, gid, groups and a pruned
 * environment). It then forks a child that takes the pipe as stdout, drops to that account and
 * execs. The parent reads the output under a time and size limit and reaps the child against the
 * same deadline. runYsub, runMYsub_ and runYgroup build a path and go through getEData; runYexec
 * instead feeds data on stdin to yexec run as the configured account. The time and output limits
 * are process-wide and changed by the setters.
 */
#include "base/auth/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/auth/identity.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/fixed_io.h"

extern char **environ;

namespace {

// Bits of logclass that enable this file's debug logging.
constexpr int LC_TRACE = 0x4;
constexpr int LC_AUTH = 0x200;
constexpr int kNameSize = 40;  // a cluster user name and its NUL
// The amount the read buffer grows by each time it fills.
constexpr int kReadRoom = 8192;

// The defaults are 60 seconds and 4 MiB, shared by every run in the process.
int execTimeLimitMs = 60000;
int execOutputLimit = 4 * 1024 * 1024;

bool traceAuth() {
    return (logclass & (LC_TRACE | LC_AUTH)) != 0;
}

// True for a real or an effective uid of 0, so a set-user-id root process counts too.
bool runningAsRoot() {
    return getuid() == 0 || geteuid() == 0;
}

// Variables a child keeps: the library's own settings, the time zone, the locale and the
// temporary directory. Everything else (LD_*, IFS, the caller's shell settings) is dropped.
bool keptVariable(const char *entry) {
    static const char *const prefixes[] = {"QMT_", "QMB_", "TAV_", "LC_"};
    for (const char *p : prefixes)
        if (strncmp(entry, p, strlen(p)) == 0) return true;
    // Whole names carry their '=', so TZDIR= does not match TZ= and LANGUAGE= does not match
    // LANG=.
    static const char *const names[] = {"TZ=", "LANG=", "TMPDIR="};
    for (const char *n : names)
        if (strncmp(entry, n, strlen(n)) == 0) return true;
    return false;
}

// Returns a NULL-terminated heap array holding the kept variables, PATH, and the account's HOME,
// USER, LOGNAME and SHELL; freeChildAccount_ frees it. A privileged caller gets a fixed PATH
// instead of its own, and an unprivileged caller with no PATH sets none. Returns nullptr on any
// allocation failure, after freeing the entries already made.
char **buildCleanEnv(const struct passwd *pw, bool privileged) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        if (keptVariable(*e)) env.emplace_back(*e);
    if (privileged) {
        env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    } else if (const char *path = getenv("PATH")) {
        env.emplace_back(std::string("PATH=") + path);
    }
    if (pw) {
        env.emplace_back(std::string("HOME=") + (pw->pw_dir ? pw->pw_dir : "/"));
        env.emplace_back(std::string("USER=") + pw->pw_name);
        env.emplace_back(std::string("LOGNAME=") + pw->pw_name);
        env.emplace_back(std::string("SHELL=") +
                         (pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh"));
    }
    char **envp = static_cast<char **>(calloc(env.size() + 1, sizeof(char *)));
    if (!envp) return nullptr;
    for (size_t i = 0; i < env.size(); ++i) {
        envp[i] = strdup(env[i].c_str());
        if (!envp[i]) {
            for (size_t j = 0; j < i; ++j) free(envp[j]);
            free(envp);
            return nullptr;
        }
    }
    return envp;
}

// Whether name is the caller's own cluster user name.
bool isCallersName(const char *name) {
    char own[kNameSize];
    // Counts as false when the caller's name cannot be looked up.
    return callGetQMTUser_(own, sizeof own) == 0 && strcmp(own, name) == 0;
}

// The exit code the child ends with when it cannot run its program (status -1).
[[noreturn]] void childFails() {
    // _exit skips atexit handlers and stdio flushing, which in a forked child would run the
    // parent's copies.
    _exit(255);
}

// In the child: makes fd the descriptor target, open across the exec.
int moveFd(int fd, int target) {
    // pipe2 set FD_CLOEXEC. When fd already sits on target, the flag is cleared here; otherwise
    // the dup2 copy starts without it.
    if (fd == target) return fcntl(fd, F_SETFD, 0);
    return dup2(fd, target) < 0 ? -1 : 0;
}

// The passwd record of a cluster user's mapped OS account (the name itself when it maps to
// nothing); osName gets the name looked up.
struct passwd *osAccount(const char *clusterName, char *osName, size_t size) {
    // When the name maps to nothing, it is used unchanged as the OS name.
    if (callGetOSUserName_(clusterName, osName, static_cast<int>(size)) < 0)
        strncpyTerm_(osName, clusterName, size);
    return getpwnam(osName);
}

// Forks a child that puts fd on descriptor target, resets its signals, closes every other
// descriptor, becomes the account (leading a new process group when asked) and runs argv; any
// failure ends it before the exec. The child's pid, or -1.
pid_t forkAs(const childAccount &acct, int fd, int target, bool newGroup, char **argv) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The pipe end is moved onto 0 or 1 before closeFromThree_, which would otherwise close it
    // along with every other descriptor from 3 up.
    if (moveFd(fd, target) < 0) childFails();
    resetChildSignals_();
    closeFromThree_();
    // Besides the ids, this swaps environ, which execvp hands to the program.
    if (becomeChildAccount_(&acct) < 0) childFails();
    if (newGroup) qmtSetPgid();
    callExec_(argv[0], argv, execvp);
    if (traceAuth()) qm_log(LOG_DEBUG, "%s: execvp(%s) failed: %m", "getEData", argv[0]);
    childFails();
}

// Reads the pipe until end of file within the limits. 0 with the bytes in buf; -1 with qmerrno
// (23 too much output or no memory, 12 time-out).
int readAllBounded(int fd, const char *program, long long deadline, std::vector<char> &buf) {
    static const char fn[] = "getEData";
    size_t used = 0;
    // One spare byte past the data is kept at all times.
    buf.resize(kReadRoom + 1);
    for (;;) {
        long long left = deadline - monotonicMs_();
        if (left <= 0) {
            qm_log(LOG_ERR, "%s: <%s> gave no end of output within %d ms", fn, program,
                   execTimeLimitMs);
            qmerrno = QME_TIME_OUT;
            return -1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Polls in slices of at most one second, so the deadline is checked again even while no
        // data arrives.
        int r = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (r < 0) {
            if (errno == EINTR) continue;
            qm_log(LOG_ERR, "%s: <%s> poll: %m", fn, program);
            return 0;
        }
        if (r == 0) continue;
        size_t room = buf.size() - 1 - used;
        ssize_t n = read(fd, buf.data() + used, room);
        if (n == 0) break;
        if (n < 0) {
            if (traceAuth()) qm_log(LOG_DEBUG, "%s: read error: %m", fn);
            if (errno == EINTR || errno == EAGAIN) continue;
            qm_log(LOG_ERR, "%s: <%s> read(%d): %m", fn, program, static_cast<int>(room));
            break;
        }
        used += static_cast<size_t>(n);
        // The limit is checked after each read, so up to one read's worth beyond it may arrive
        // before the error.
        if (used > static_cast<size_t>(execOutputLimit)) {
            qm_log(LOG_ERR, "%s: <%s> wrote more than %d bytes", fn, program, execOutputLimit);
            qmerrno = QME_NO_MEM;
            return -1;
        }
        // When the buffer is full, it grows by kReadRoom and keeps the spare byte. After 8192
        // bytes it becomes 16385 long.
        if (used == buf.size() - 1) buf.resize(used + kReadRoom + 1);
    }
    // Trimmed to the bytes actually read.
    buf.resize(used);
    return 0;
}

// The abort rule of QMB_SUB_ABORT_VALUE.
bool runAborted(int status) {
    const char *abortText = getenv("QMB_SUB_ABORT_VALUE");
    // Without the variable, no status counts as aborted. A value that is not a number reads as 0
    // through atoi.
    if (!abortText) return false;
    int abortValue = atoi(abortText);
    // A normal exit has a low byte of 0. Exit code 3 gives status 0x0300, which is aborted when
    // the value is 3. A status with a nonzero low byte is aborted when its high byte is 0.
    if ((status & 0xff) == 0) return ((status >> 8) & 0xff) == abortValue;
    return ((status >> 8) & 0xff) == 0;
}

// The path "dir/program" into buf (size bytes): 0, or -1 when it does not fit.
int buildPath(char *buf, size_t size, const char *dir, const char *program) {
    // snprintf returns the full length it wanted, so n >= size means the path was cut. With size
    // 8, "/a/prog" needs 7 characters plus the NUL and fits. A null dir is still formatted but
    // reported as -1.
    int n = snprintf(buf, size, "%s/%s", dir ? dir : "", program);
    if (!dir || n < 0 || static_cast<size_t>(n) >= size) {
        if (size) buf[0] = '\0';
        return -1;
    }
    return 0;
}

// The shared body of runYsub and runMYsub_. A non-empty dir runs dir/program with -r, an empty dir
// runs the bare name with -r, and no dir runs the program from QMT_SERVERDIR without -r. Returns
// -1 with QME_YSUB_FILE when the path cannot be built or stat fails, -2 when running fails, and 0
// with the output in out.
int runSub(progOutput *out, const char *dir, const char *program, const char *fn,
           const char *traceFmt, const char *statFmt) {
    out->len = 0;
    out->data = nullptr;
    char path[4096];
    char rFlag[] = "-r";
    std::vector<char *> argv;
    if (dir) {
        if (*dir) {
            if (buildPath(path, sizeof path, dir, program) < 0) {
                qm_log(LOG_ERR, "%s: path of %s in <%s> is too long", fn, program, dir);
                qmerrno = QME_YSUB_FILE;
                return -1;
            }
        } else {
            strncpyTerm_(path, program, sizeof path);
        }
        argv = {path, rFlag, nullptr};
    } else {
        if (buildPath(path, sizeof path, genParams_[QMT_SERVERDIR].value, program) < 0) {
            qm_log(LOG_ERR, "%s: path of %s in QMT_SERVERDIR does not fit or is unset", fn,
                   program);
            qmerrno = QME_YSUB_FILE;
            return -1;
        }
        argv = {path, nullptr};
    }
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, traceFmt, path);
    struct stat st;
    // A bare name is looked for on the search path by the exec itself.
    if (strchr(path, '/') && stat(path, &st) < 0) {
        if (logclass & LC_TRACE) qm_log(LOG_DEBUG, statFmt, path);
        qmerrno = QME_YSUB_FILE;
        return -1;
    }
    if (runEClient(out, argv.data()) < 0) {
        if (strcmp(program, "mysub") == 0 && (logclass & LC_TRACE))
            qm_log(LOG_DEBUG, "runMYsub_(): runEClient <%s>", path);
        return -2;
    }
    return 0;
}

}  // namespace

// ---- Building blocks ---------------------------------------------------------------------------

long long monotonicMs_() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock, so a change of the wall clock does not move any deadline.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long execDeadline_() {
    return monotonicMs_() + execTimeLimitMs;
}

// A value of 0 or less leaves the limit as it is. The old value is returned either way, so a
// caller can put it back.
int setExecTimeLimit_(int ms) {
    int old = execTimeLimitMs;
    if (ms > 0) execTimeLimitMs = ms;
    return old;
}

int setExecOutputLimit_(int bytes) {
    int old = execOutputLimit;
    if (bytes > 0) execOutputLimit = bytes;
    return old;
}

// Fills acct for forkAs. uid and gid come from pw; without pw, the given uid and the caller's gid
// are used. Supplementary groups are taken only for a root caller, followed by the clean
// environment. On success the caller owns acct's memory and must call freeChildAccount_.
int prepareChildAccount_(childAccount *acct, const char *clusterName, uid_t uid,
                         const struct passwd *pw) {
    *acct = childAccount{};
    acct->privileged = getuid() == 0;
    acct->uid = pw ? pw->pw_uid : uid;
    acct->gid = pw ? pw->pw_gid : getgid();
    // Root may run a program as root only for itself: a name that merely maps to uid 0 (a
    // domain user, an id plug-in's answer) must not make the child root.
    if (acct->uid == 0 && !(getuid() == 0 && clusterName && isCallersName(clusterName))) {
        qm_log(LOG_ERR, "%s: user <%s> maps to uid 0; refused", "prepareChildAccount_",
               clusterName ? clusterName : "");
        qmerrno = QME_ROOT_DENIED;
        return -1;
    }
    if (acct->privileged) {
        if (!pw) {
            qmerrno = QME_BAD_USER;
            return -1;
        }
        int n = 0;
        // The first call passes no buffer and only learns the group count in n.
        getgrouplist(pw->pw_name, pw->pw_gid, nullptr, &n);
        if (n < 1) n = 1;
        for (;;) {
            acct->groups = static_cast<gid_t *>(calloc(static_cast<size_t>(n), sizeof(gid_t)));
            if (!acct->groups) {
                qmerrno = QME_NO_MEM;
                return -1;
            }
            int got = n;
            if (getgrouplist(pw->pw_name, pw->pw_gid, acct->groups, &got) >= 0) {
                acct->nGroups = got;
                break;
            }
            free(acct->groups);
            acct->groups = nullptr;
            // A count that did not grow means a retry cannot succeed.
            if (got <= n) {
                // No list to be had: the primary group alone.
                acct->groups = static_cast<gid_t *>(calloc(1, sizeof(gid_t)));
                if (!acct->groups) {
                    qmerrno = QME_NO_MEM;
                    return -1;
                }
                acct->groups[0] = pw->pw_gid;
                acct->nGroups = 1;
                break;
            }
            // Retries with the larger count that getgrouplist reported.
            n = got;
        }
    }
    acct->envp = buildCleanEnv(pw, acct->privileged);
    if (!acct->envp) {
        freeChildAccount_(acct);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    return 0;
}

// Resets both pointers, so a second call on the same acct frees nothing twice.
void freeChildAccount_(childAccount *acct) {
    free(acct->groups);
    acct->groups = nullptr;
    if (acct->envp) {
        for (char **e = acct->envp; *e; ++e) free(*e);
        free(acct->envp);
    }
    acct->envp = nullptr;
}

int becomeChildAccount_(const childAccount *acct) {
    if (acct->privileged) {
        // A root process that took another effective user gets root back first.
        if (geteuid() != 0 && seteuid(0) < 0) return -1;
        if (setgid(acct->gid) < 0) return -1;
        if (setgroups(static_cast<size_t>(acct->nGroups), acct->groups) < 0) return -1;
    }
    // As root, setuid sets the real, effective and saved ids together.
    if (qmtSetXUid(0, acct->uid, acct->uid, 0, setuid) < 0) return -1;
    // Checks that both ids really are the target, so a partial change never reaches the exec.
    if (getuid() != acct->uid || geteuid() != acct->uid) return -1;
    if (acct->privileged && acct->uid != 0 && (getgid() != acct->gid || getegid() != acct->gid))
        return -1;
    // environ now points into acct's memory. This runs in the child, whose copy the parent's later
    // free does not touch.
    environ = acct->envp;
    return 0;
}

void resetChildSignals_() {
    // Covers signals 1 to 64, skipping SIGKILL and SIGSTOP, which cannot be changed. Ignored
    // signals and the blocked mask survive an exec, so they are reset here along with any pending
    // alarm.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    alarm(0);
}

// close_range closes everything from 3 up in one call where the kernel supports it. Otherwise each
// descriptor up to the open-file limit is closed, with the limit capped at 1048576 when it is
// unknown or larger.
void closeFromThree_() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1048576) max = 1048576;
    for (int fd = 3; fd < max; ++fd) close(fd);
}

// Refuses an empty program. While root it also refuses a bare name, which the exec would look up
// on PATH.
int checkProgramPath_(const char *program) {
    if (!program || !*program) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    if (!strchr(program, '/') && runningAsRoot()) {
        qm_log(LOG_ERR, "%s: <%s> is not a path; a program is not searched for while root",
               "checkProgramPath_", program);
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    return 0;
}

// Polls every 5 ms until the child ends or the deadline passes, then kills it and waits for it.
// Returns the raw wait status, or -1 on a time-out or a wait error. The first waitpid runs before
// the deadline check, so a child that has already ended is still reaped even with a deadline of 0.
int reapChild_(pid_t pid, long long deadlineMs) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (monotonicMs_() >= deadlineMs) break;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return -1;
}

// ---- The services ------------------------------------------------------------------------------

int qmtSetXUid(int, uid_t uid, uid_t euid, int, int (*mode)(uid_t)) {
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: entering...", "qmtSetXUid");
    if (mode == &setuid) return setuid(uid);
    if (mode == &seteuid) return seteuid(euid);
    return -1;
}

int qmtSetXUid(int, uid_t uid, uid_t euid, int, int (*mode)(uid_t, uid_t)) {
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: entering...", "qmtSetXUid");
    if (mode == &setreuid) return setreuid(uid, euid);
    return -1;
}

// Makes the calling process a group leader, so its whole group can be signalled together.
void qmtSetPgid() {
    if (setpgid(0, getpid()) < 0) qm_log(LOG_ERR, "%s: %s() failed, %m.", "qmtSetPgid", "setpgid");
}

int callExec_(const char *program, char **argv, execFunc_t execFunc) {
    return execFunc(program, argv);
}

void qmtExecLog(const char *command) {
    const char *mls = genParams_[QMT_MLS_LOG].value;
    // Logs only when QMT_MLS_LOG starts with y or Y.
    if (!mls || (mls[0] != 'y' && mls[0] != 'Y')) return;
    char user[kNameSize] = "";
    callGetQMTUser_(user, sizeof user);
    syslog(LOG_INFO, "%s: user - %s cmd - '%s'", "qmtExecLog", user, command ? command : "");
}

// Runs the program as the caller's own cluster user.
int runEClient(progOutput *out, char **argv) {
    char user[kNameSize];
    if (callGetQMTUser_(user, sizeof user) < 0) return -1;
    return getEData(out, argv, user, 0);
}

int getEData(progOutput *out, char **argv, const char *user, int setGroups) {
    static const char fn[] = "getEData";
    (void)setGroups;  // the account's own groups are always taken while root
    out->len = 0;
    out->data = nullptr;
    if (!argv || !argv[0] || !user) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    int uid = -1;
    if (callGetOSUid_(user, &uid) < 0) {
        if (traceAuth())
            qm_log(LOG_DEBUG, "%s: %s(%s) failed. %s", fn, "getOSUid_", user, qm_errtext());
        return -1;
    }
    if (checkProgramPath_(argv[0]) < 0) return -1;

    // The account's passwd record, by its mapped OS name.
    char osName[512];
    struct passwd *pw = osAccount(user, osName, sizeof osName);
    // The name's record is kept only when it has the same uid; otherwise the record is looked up
    // by the uid itself.
    if (!pw || pw->pw_uid != static_cast<uid_t>(uid)) pw = getpwuid(static_cast<uid_t>(uid));
    // Without a record, only a root caller gives up. Others go on with the uid alone, the caller's
    // gid and no supplementary groups.
    if (!pw && getuid() == 0) {
        if (traceAuth()) qm_log(LOG_DEBUG, "%s: %s(%s) failed, %m.", fn, "getpwnam", osName);
        qmerrno = QME_BAD_USER;
        return -1;
    }
    childAccount acct;
    if (prepareChildAccount_(&acct, user, static_cast<uid_t>(uid), pw) < 0) return -1;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        if (traceAuth()) qm_log(LOG_DEBUG, "%s: pipe failed: %m", fn);
        freeChildAccount_(&acct);
        qmerrno = QME_PIPE;
        return -1;
    }
    // One deadline covers both the read and the reap.
    long long deadline = execDeadline_();
    pid_t pid = forkAs(acct, fds[1], 1, false, argv);
    freeChildAccount_(&acct);
    // The parent's copy of the write end must be closed, or the read would never see end of file
    // after the child exits.
    close(fds[1]);
    if (pid < 0) {
        if (traceAuth()) qm_log(LOG_DEBUG, "%s: fork failed aborting child", fn);
        close(fds[0]);
        qmerrno = QME_FORK;
        return -1;
    }
    std::vector<char> buf;
    int rc = readAllBounded(fds[0], argv[0], deadline, buf);
    close(fds[0]);
    // After a failed read the deadline is 0, so the child is killed at once. Otherwise it gets
    // what is left of the same deadline.
    int status = reapChild_(pid, rc < 0 ? 0 : deadline);
    if (rc < 0) return -1;
    if (status == -1) {
        qm_log(LOG_ERR, "%s: <%s> did not end within %d ms", fn, argv[0], execTimeLimitMs);
        qmerrno = QME_TIME_OUT;
        return -1;
    }
    if (runAborted(status)) return -1;
    if (buf.empty()) return 0;
    // The output is copied into malloc'd memory with a NUL after it, and the caller frees it.
    // Empty output leaves data null and len 0.
    out->data = static_cast<char *>(malloc(buf.size() + 1));
    if (!out->data) {
        qm_log(LOG_ERR, "%s: malloc failed: %m", fn);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    memcpy(out->data, buf.data(), buf.size());
    out->data[buf.size()] = '\0';
    out->len = static_cast<int>(buf.size());
    return 0;
}

int runYsub(progOutput *out, const char *dir) {
    return runSub(out, dir, "ysub", "runYsub", "runYsub(): ysub=<%s>",
                  "runYsub: stat(%s) failed: %m");
}

int runMYsub_(progOutput *out, const char *dir) {
    return runSub(out, dir, "mysub", "runMYsub_", "runMYsub_(): mysub=<%s>",
                  "runMYsub_(): stat(%s) failed: %m");
}

// Runs yexec as QMT_YEXEC_USER in its own process group, with data on its stdin. With option -r
// the program is dir/yexec, or the bare yexec for an empty dir; otherwise it comes from
// QMT_SERVERDIR. Once the child has been forked, 0 is returned after it is reaped or killed,
// whatever it did with the data.
int runYexec(const char *option, int id, int dataLen, const char *data, const char *dir) {
    static const char fn[] = "runYexec";
    bool rOption = option && strcmp(option, "-r") == 0;
    char path[256];
    // The bare-name branch builds no path, so fits stays 0 there.
    int fits = 0;
    if (rOption && dir && !*dir)
        strncpyTerm_(path, "yexec", sizeof path);
    else
        fits =
            buildPath(path, sizeof path, rOption ? dir : genParams_[QMT_SERVERDIR].value, "yexec");
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG,
               "%s: yexec path, option and data length of job/task <%d> are <%s>, <%s> and <%d>",
               fn, id, path, option ? option : "", dataLen);
    struct stat st;
    if (fits < 0 || (strchr(path, '/') && stat(path, &st) < 0)) {
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: Job/task <%d> yexec will not be run, stat(%s) failed: %m", fn,
                   id, path);
        qmerrno = QME_YSUB_FILE;
        return -1;
    }
    if (checkProgramPath_(path) < 0) return -1;
    // The account comes from the privileged settings only: QMTUSER and USER could name anyone.
    const char *account = sudoParams_[QMT_YEXEC_USER].value;
    if (!account || !*account) {
        qm_log(LOG_ERR, "%s: QMT_YEXEC_USER is not set; job/task <%d> yexec will not be run", fn,
               id);
        qmerrno = QME_USER_DENIED;
        return -1;
    }
    int uid = -1;
    if (callGetOSUid_(account, &uid) < 0) {
        qm_log(LOG_ERR, "%s: %s(%s) failed. %s", fn, "getOSUid_", account, qm_errtext());
        return -1;
    }
    char osName[512];
    struct passwd *pw = osAccount(account, osName, sizeof osName);
    if (!pw) {
        qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "getpwnam", osName);
        qmerrno = QME_BAD_USER;
        return -1;
    }
    childAccount acct;
    // The configured account is the caller's choice only when it is not root.
    if (prepareChildAccount_(&acct, nullptr, static_cast<uid_t>(uid), pw) < 0) return -1;

    char rFlag[] = "-r";
    // Without -r, argv ends after the path.
    char *argv[] = {path, rOption ? rFlag : nullptr, nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        freeChildAccount_(&acct);
        qmerrno = QME_PIPE;
        return -1;
    }
    long long deadline = execDeadline_();
    // The read end becomes the child's stdin, in a new process group.
    pid_t pid = forkAs(acct, fds[0], 0, true, argv);
    freeChildAccount_(&acct);
    close(fds[0]);
    if (pid < 0) {
        qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "fork");
        close(fds[1]);
        qmerrno = QME_FORK;
        return -1;
    }
    if (dataLen > 0 && data) {
        // A child that does not read must not stop us: the write gives up at the deadline.
        int flags = fcntl(fds[1], F_GETFL);
        // Non-blocking, so a write returns what fits instead of waiting for the child to read.
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        int done = 0;
        while (done < dataLen) {
            long long left = deadline - monotonicMs_();
            struct pollfd p = {fds[1], POLLOUT, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left)) < 0) {
                if (left > 0 && errno == EINTR) continue;
                break;
            }
            if (!(p.revents & POLLOUT)) {
                // The child has closed its end or failed, so there is no point waiting.
                if (p.revents & (POLLERR | POLLHUP)) break;
                continue;
            }
            ssize_t n = write(fds[1], data + done, static_cast<size_t>(dataLen - done));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            done += static_cast<int>(n);
        }
        // A short write is logged unless option is -p.
        if (done < dataLen && strcmp(option ? option : "", "-p") != 0)
            qm_log(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "b_write_fix", dataLen);
    }
    close(fds[1]);
    // The child's status is not used.
    reapChild_(pid, deadline);
    return 0;
}

// Runs ygroup from QMT_SERVERDIR with two arguments as the caller's cluster user. Returns its
// output, which the caller frees, or nullptr when there is no output or any step fails. When
// ygroup is missing and errText is given, a malloc'd message goes there instead of to the log.
char *runYgroup(const char *arg1, const char *arg2, char **errText) {
    static const char fn[] = "runYgroup";
    char path[256];
    if (buildPath(path, sizeof path, genParams_[QMT_SERVERDIR].value, "ygroup") < 0) {
        qm_log(LOG_ERR, "%s: path of ygroup in QMT_SERVERDIR does not fit or is unset", fn);
        return nullptr;
    }
    // The manager's uid from the environment is no identity to run a program as.
    if (getuid() == 0 && getenv("QMB_MANAGERID")) {
        qm_log(LOG_ERR, "%s: QMB_MANAGERID names the user while root; refused", fn);
        qmerrno = QME_ROOT_DENIED;
        return nullptr;
    }
    char user[kNameSize];
    if (callGetQMTUser_(user, sizeof user) < 0) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "getQMTUser_", qm_errtext());
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) < 0) {
        if (errText) {
            const char *err = strerror(errno);
            // 64 bytes leave room for the fixed words of the message and the NUL.
            size_t size = strlen(path) + strlen(err) + 64;
            char *text = static_cast<char *>(malloc(size));
            if (!text) {
                if (traceAuth()) qm_log(LOG_DEBUG, "%s: malloc failed: %m", fn);
                qmerrno = QME_NO_MEM;
                return nullptr;
            }
            snprintf(text, size, "Checking file %s, %s", path, err);
            *errText = text;
        } else {
            qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "stat", path);
        }
        return nullptr;
    }
    char a1[4096], a2[4096];
    // Each argument is cut to 4095 characters.
    strncpyTerm_(a1, arg1 ? arg1 : "", sizeof a1);
    strncpyTerm_(a2, arg2 ? arg2 : "", sizeof a2);
    char *argv[] = {path, a1, a2, nullptr};
    progOutput out{};
    if (getEData(&out, argv, user, 1) < 0) {
        qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "getEData", path);
        return nullptr;
    }
    return out.len > 0 ? out.data : nullptr;
}
