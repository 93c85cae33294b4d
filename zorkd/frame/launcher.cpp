/*
 * Starts the service controller as a forked child and starts it again after it exits. startService
 * forks with a socket pair. The child waits for the parent's go-ahead, builds a logon credential
 * when a security plug-in is set, settles on the effective user and execs, and it writes back a
 * reason number only when it fails. The parent waits for that number, for end of stream on a
 * successful exec, or for a time-out. monitorService, run from housekeeping, decides when to start
 * again from the times and exit statuses that reapService records. termService sets stoppedByUs so
 * that the next restart logs at info level. initService must run first to create the record.
 */
#include "zorkd/frame/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/channel/channel.h"
#include "shared/channel/sec_plugin.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/zkd.h"

ServiceLauncher launcher;

namespace {

// Seconds between start attempts, the number of identical exits that brings the longer back-off,
// that back-off in seconds, and the path buffer size.
enum {
    RESTART_PERIOD = 30,
    SAME_EXIT_LIMIT = 10,
    SAME_EXIT_PERIOD = 300,
    PATH_SIZE = 4096,
};

// Why a child could not become the service, as it tells its parent.
enum {
    // Sent from the child as the raw bytes of an int; 0 means no reason.
    REASON_NO_MEMORY = 1,
    REASON_NO_ADMIN = 2,
    REASON_NO_CREDENTIAL = 3,
    REASON_NO_COMMAND = 4,
    REASON_CANNOT_EXECUTE = 5,
};

const char *reasonText(int reason) {
    switch (reason) {
        case 0:
            return "";
        case REASON_NO_MEMORY:
            return "No memory on zorkd";
        case REASON_NO_ADMIN:
            return "The TAV default Cluster Administrator does not exist";
        case REASON_NO_CREDENTIAL:
            return "Failed create credential for TAV default Cluster Administrator";
        case REASON_NO_COMMAND:
            return "Execution command does not exist";
        case REASON_CANNOT_EXECUTE:
            return "Command cannot be executed";
        default:
            return "UNKNOWN REASON";
    }
}

const char kServiceUser[] = "Admin";
// Passed to the plug-in as text through copyCallback: 28800 seconds is eight hours.
const char kCredentialLifetime[] = "28800";  // seconds

// ---- The child ----

[[noreturn]] void reportAndExit(int sock, int reason) {
    // The parent takes exactly sizeof(int) bytes as a failure report.
    _chanWriteAll_(sock, reinterpret_cast<const char *>(&reason), sizeof reason);
    // Wait for the parent to have read it.
    char ack[4];
    _chanReadAll_(sock, ack, sizeof ack);
    close(sock);
    // _exit skips the atexit handlers and stdio buffers inherited through the fork.
    _exit(255);
}

// Runs the service wholly as the effective user; root only for the moment.
bool becomeEffectiveUser() {
    // Both are read before anything changes, because seteuid(0) below alters the effective uid.
    uid_t euid = geteuid();
    gid_t egid = getegid();
    if (euid == 0) return true;
    // When root can be regained, setuid as root sets the real, effective and saved ids alike, so
    // the service cannot get root back; groups come from the user's entry when there is one.
    if (seteuid(0) == 0) {
        struct passwd *pw = getpwuid(euid);
        if (setgid(egid) < 0 || (pw && initgroups(pw->pw_name, egid) < 0) || setuid(euid) < 0)
            return false;
        return true;
    }
    // Otherwise the process aligns only the ids it may set itself with the effective ones.
    return setgid(egid) == 0 && setuid(euid) == 0;
}

bool extendLibraryPath() {
    const char *libDir = zkd && zkd->libDir ? zkd->libDir : "";
    const char *current = getenv("LD_LIBRARY_PATH");
    char *entry = nullptr;
    // An existing path stays ahead of the library directory: "/a" and "/opt/lib" give
    // "LD_LIBRARY_PATH=/a:/opt/lib"; without a library directory an empty entry is appended.
    int n = current ? asprintf(&entry, "LD_LIBRARY_PATH=%s:%s", current, libDir)
                    : asprintf(&entry, "LD_LIBRARY_PATH=%s", libDir);
    // putenv keeps the string.
    return n >= 0 && putenv(entry) == 0;
}

void closeAllBut(int keep) {
    // Descriptors 0 to 2 stay open. With keep 5, close_range closes 3 to 4 and then 6 upward. If
    // either call fails, every descriptor from 3 up to the soft limit except `keep` is closed one
    // at a time.
    bool below = keep <= 3 || close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
    if (below && close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
    struct rlimit rl = {};
    getrlimit(RLIMIT_NOFILE, &rl);
    for (rlim_t fd = 3; fd < rl.rlim_cur; fd++)
        if (static_cast<int>(fd) != keep) close(static_cast<int>(fd));
}

[[noreturn]] void runChild(ServiceControl *rec, int sock) {
    alarm(0);
    int go = 0;
    // The child does nothing until the go-ahead arrives; a short read, such as one caused by the
    // parent closing its end, ends the child without a report.
    if (_chanReadAll_(sock, reinterpret_cast<char *>(&go), sizeof go) != sizeof go) {
        close(sock);
        _exit(255);
    }
    // The credential goes into the service's environment only when a security plug-in is
    // configured.
    if (zkd && zkd->secPlugin) {
        char *stored = zorkdHooks.userPassword ? zorkdHooks.userPassword(kServiceUser) : nullptr;
        if (!stored) reportAndExit(sock, REASON_NO_ADMIN);
        char *credential = makeServiceCredential(kServiceUser, stored);
        free(stored);
        if (!credential) reportAndExit(sock, REASON_NO_CREDENTIAL);
        // putEnvPair copies into its own buffer, so the credential can be freed afterwards.
        if (putEnvPair(kServiceCredentialEnv, credential) < 0) reportAndExit(sock, REASON_NO_MEMORY);
        free(credential);
    }
    if (!becomeEffectiveUser()) reportAndExit(sock, REASON_CANNOT_EXECUTE);
    if (!extendLibraryPath()) reportAndExit(sock, REASON_NO_MEMORY);
    closeAllBut(sock);
    // Exec keeps ignored signals and the signal mask, so both are reset first; slots that cannot
    // be changed just fail.
    for (int sig = 1; sig <= 64; sig++) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close-on-exec makes a successful exec close the socket, and the parent reads that end of
    // stream as success.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    char *argv[] = {rec->path, nullptr};
    execv(rec->path, argv);
    // Reached only when execv failed; a missing file is reported apart from any other error.
    reportAndExit(sock, errno == ENOENT ? REASON_NO_COMMAND : REASON_CANNOT_EXECUTE);
}

// ---- The parent ----

// Reads up to `n` bytes, stopping at the end of the stream; the count read,
// or -1 when the time ran out (errno ETIMEDOUT) or the read failed.
int readWithin(int fd, char *buf, int n, int ms) {
    using clock = std::chrono::steady_clock;
    // Steady time, so changes to the wall clock neither stretch nor cut the wait.
    auto deadline = clock::now() + std::chrono::milliseconds(ms);
    int got = 0;
    while (got < n) {
        // Each poll waits only for what is left of the whole budget, so retries after EINTR or
        // partial reads never extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) continue;
        ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
        // End of stream returns the count so far: 0 when nothing came.
        if (r == 0) return got;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<int>(r);
    }
    return got;
}

// The parent's half of the start-up handshake over `sock`.
int handshake(ServiceControl *rec, int sock) {
    static const char fname[] = "startService";
    int go = 1;
    if (_chanWriteAll_(sock, reinterpret_cast<const char *>(&go), sizeof go) != sizeof go) {
        zor_syslog(LOG_ERR, "%s: cannot send go-ahead message to service <%s>, errno=%d", fname,
                   rec->name, errno);
        return -1;
    }
    int reason = 0;
    // Waits for the child's failure report, end of stream, or the time-out.
    int got =
        readWithin(sock, reinterpret_cast<char *>(&reason), sizeof reason, launcher.startTimeoutMs);
    // A full int means the child failed and sent its reason; 3, for example, logs the credential
    // failure.
    if (got == sizeof reason) {
        zor_syslog(LOG_ERR, "%s: receive exit reason %d from service <%s>. %s", fname, reason,
                   rec->name, reasonText(reason));
        return -1;
    }
    if (got < 0 && errno == ETIMEDOUT) {
        // A child stuck before it runs the service would hold the start for
        // ever; its exit is recorded by the reaper like any other.
        zor_syslog(LOG_ERR,
                   "%s: service <%s> did not start within %d ms; killing its child <pid=%d>", fname,
                   rec->name, launcher.startTimeoutMs, static_cast<int>(rec->pid));
        kill(rec->pid, SIGKILL);
        return -1;
    }
    // The end of the stream: the successful exec closed the child's end.
    zor_syslog(LOG_INFO, "%s: service %s is started (pid = %d)", fname, rec->name,
               static_cast<int>(rec->pid));
    return 0;
}

int copyCallback(int, void *arg, char **text, int *length) {
    *text = strdup(static_cast<const char *>(arg));
    if (!*text) return 1;
    *length = static_cast<int>(strlen(*text));
    return 0;
}

// The logon exchange between two in-process contexts; true when complete.
bool logOn(secCtx *client, secCtx *server) {
    char *token = nullptr;
    char *reply = nullptr;
    int length = 0;
    int replyLength = 0;
    // The client speaks first. Tokens then alternate between server and client until the client
    // reports completion.
    int st = sec_ctx_clientfirst(client, &token, &length);
    bool ok = false;
    if (st == SEC_AUTH_CONTINUE || st == SEC_OK) {
        st = sec_ctx_serveraccept(server, token, length, &reply, &replyLength);
        // A bounded number of rounds: a plug-in that never completes is refused.
        for (int round = 0; st != SEC_AUTH_REFUSED && round < 32; round++) {
            sec_freebuffer(&token);
            st = sec_ctx_clientstep(client, reply, replyLength, &token, &length);
            sec_freebuffer(&reply);
            if (st == SEC_AUTH_COMPLETE) {
                ok = true;
                break;
            }
            // Any other client status ends the exchange as a failure.
            if (st != SEC_AUTH_CONTINUE && st != SEC_OK) break;
            st = sec_ctx_serverstep(server, token, length, &reply, &replyLength);
        }
    }
    // Buffers left from the last round are freed on every path.
    sec_freebuffer(&token);
    sec_freebuffer(&reply);
    return ok;
}

}  // namespace

bool isServiceCredentialEntry(const char *entry) {
    if (!entry) return false;
    size_t n = sizeof kServiceCredentialEnv - 1;
    // The exact name must be followed by '=' or the end, so a longer name with the same start is
    // not matched.
    return strncmp(entry, kServiceCredentialEnv, n) == 0 && (entry[n] == '=' || entry[n] == '\0');
}

char *makeServiceCredential(const char *user, const char *storedPassword) {
    char *password =
        zorkdHooks.decodeUserPassword ? zorkdHooks.decodeUserPassword(storedPassword) : nullptr;
    // Without a decoding hook, or when decoding fails, no credential is made.
    if (!password) return nullptr;
    secCallback callbacks[] = {
        {SEC_CB_PRINCIPAL, copyCallback, const_cast<char *>(user)},
        {SEC_CB_PASSWORD, copyCallback, password},
        {SEC_CB_LIFETIME, copyCallback, const_cast<char *>(kCredentialLifetime)},
        {SEC_CB_END, nullptr, nullptr},
    };
    secCallback noCallbacks[] = {{SEC_CB_END, nullptr, nullptr}};
    secCtx *client = nullptr;
    secCtx *server = nullptr;
    char *credential = nullptr;
    // Both contexts use the default plug-in in this process, and the logon between them gives the
    // client a credential it can export.
    if (sec_ctx_newclient_default(&client, callbacks) == SEC_OK &&
        sec_ctx_newserver_default(&server, noCallbacks) == SEC_OK && logOn(client, server)) {
        char *data = nullptr;
        int length = 0;
        if (sec_ctx_exportcred(client, &data, &length) == SEC_OK && data && length > 0) {
            // The exported bytes get a terminator added, because callers use the result as a
            // string.
            credential = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
            if (credential) {
                memcpy(credential, data, static_cast<size_t>(length));
                credential[length] = '\0';
            }
        }
        sec_freebuffer(&data);
    }
    if (client) sec_ctx_freeclient(&client);
    if (server) sec_ctx_freeserver(&server);
    // The plain password is wiped before its memory is freed.
    explicit_bzero(password, strlen(password));
    free(password);
    return credential;
}

int putEnvPair(const char *name, const char *value) {
    static char buf[4096];
    int n = value ? snprintf(buf, sizeof buf, "%s=%s", name, value)
                  : snprintf(buf, sizeof buf, "%s", name);
    // A negative result, or an entry of 4096 characters or more with the '=', is refused instead
    // of storing a truncated entry.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return -1;
    return putenv(buf) == 0 ? 0 : -1;
}

int initService() {
    static const char fname[] = "initService";
    // One record serves the daemon's whole life; a repeat call frees the old path and starts the
    // record over.
    static ServiceControl record;
    free(record.path);
    record = ServiceControl{};
    record.name = "tavsc";
    // -1 stands for no child, no exit and no status yet; lastStart 0 lets the first monitor pass
    // start at once.
    record.pid = -1;
    record.lastStatus = -1;
    record.lastExit = -1;
    launcher.tsc = &record;
    const char *dir = getenv("TAV_SERVERDIR");
    if (!dir) {
        zor_syslog(LOG_ERR,
                   "%s: environment variable TAV_SERVERDIR is not defined, unable to start", fname);
        return -1;
    }
    char path[PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", dir, record.name);
    // A path cut short would start some other program.
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        zor_syslog(LOG_ERR, "%s: TAV_SERVERDIR is too long, unable to start", fname);
        return -1;
    }
    record.path = strdup(path);
    return record.path ? 0 : -1;
}

void monitorService() {
    static const char fname[] = "monitorService";
    ServiceControl *const tsc = launcher.tsc;
    // Does nothing before initService, when starting is turned off, without a path, or while a
    // child runs.
    if (!tsc || !zkd || !zkd->startTavsc || !tsc->path || tsc->pid >= 0) return;
    time_t now = zor_time();
    // Attempts are at least 30 seconds apart: after a start at 100, nothing happens until 130.
    if (now - tsc->lastStart < RESTART_PERIOD) return;
    // At the identical-exit cap, a start waits until 300 seconds after the last exit.
    if (tsc->sameExits >= SAME_EXIT_LIMIT && now - tsc->lastExit < SAME_EXIT_PERIOD) return;
    // An exit at or after the last start means the child ran and ended; the first start, with
    // lastExit -1 and lastStart 0, logs nothing.
    if (tsc->lastExit >= tsc->lastStart) {
        int level = launcher.stoppedByUs ? LOG_INFO : LOG_ERR;
        launcher.stoppedByUs = 0;
        zor_syslog(level, "%s: service %s went down; zorkd will try to restart.", fname, tsc->name);
    }
    // The attempt time is set before starting, so a failed start also waits the full period.
    tsc->lastStart = now;
    if (startService(tsc) < 0) zor_syslog(LOG_ERR, "%s: cannot start service %s", fname, tsc->name);
}

int startService(ServiceControl *rec) {
    static const char fname[] = "startService";
    struct stat st;
    // A missing binary is logged once, until it is found again.
    if (stat(rec->path, &st) < 0) {
        if (!(rec->flags & SERVICE_REPORTED_MISSING)) {
            zor_syslog(LOG_ERR, "%s: cannot access binary %s and unable to start service %s", fname,
                       rec->path, rec->name);
            rec->flags |= SERVICE_REPORTED_MISSING;
        }
        return -1;
    }
    rec->flags &= ~SERVICE_REPORTED_MISSING;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
        zor_syslog(LOG_ERR, "%s: socketpair() fails, errno=%d", fname, errno);
        return -1;
    }
    // The loop reaps the child, never before its pid is in the record.
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        runChild(rec, sv[1]);
    }
    // The pid is recorded before the handshake so the reaper can match this child's exit, also
    // after a time-out kill.
    rec->pid = pid < 0 ? -1 : pid;
    // The parent closes its copy of the child's end, so the child's exec or exit ends the stream
    // that the handshake reads.
    close(sv[1]);
    if (pid < 0) {
        zor_syslog(LOG_ERR, "%s: cannot fork child process (%m)", fname);
        close(sv[0]);
        return -1;
    }
    int rc = handshake(rec, sv[0]);
    close(sv[0]);
    return rc;
}

void termService(ServiceControl *rec, int log) {
    // Only the loop's reaper clears it, never while this runs.
    const pid_t pid = rec ? rec->pid : -1;
    // Values of 0 and below are refused; kill with 0 would signal the daemon's own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    launcher.stoppedByUs = 1;
    if (log)
        zor_syslog(LOG_INFO, "%s: service %s is terminated <pid=%d>.", "termService", rec->name,
                   static_cast<int>(pid));
}

void reapService(ServiceControl *rec, pid_t pid, int status) {
    // Exits of other children, and any exit after the record was cleared, are ignored.
    if (!rec || rec->pid == -1 || rec->pid != pid) return;
    rec->pid = -1;
    rec->lastExit = zor_time();
    // A first exit with status 256 sets the count to 0; three more exits with 256 raise it to 3,
    // capped at 10. Any different status starts the count over.
    if (status == rec->lastStatus) {
        if (rec->sameExits < SAME_EXIT_LIMIT) rec->sameExits++;
    } else {
        rec->sameExits = 0;
        rec->lastStatus = status;
    }
}
