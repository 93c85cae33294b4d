/*
 * Implements both sides of yauth authentication. On the client, getAuth picks the kind from
 * QMT_AUTH, and for yauth runYauth runs the program with -c and the host and keeps its output as
 * the credential. On the server, verifyYauth builds a request line from the block, the peer
 * address and four environment variables, writes it and the credential to a "yauth -s" child, and
 * waits for one verdict byte until the exec deadline. The child's pipes and process id are
 * file-level state shared by verifyYauth, createPipes and closeServer. A failed write or read
 * tears the child down, so the next call starts a fresh one; getQMTAdmin supplies the child's
 * account when QMT_YAUTH_USER is unset.
 */
#include "base/auth/yauth.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/auth/exec.h"
#include "base/auth/identity.h"
#include "base/core/mbstring.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/fixed_io.h"
#include "base/net/sockaddr.h"

namespace {

// Log class bits: either one turns on the debug messages that traceAuth guards.
constexpr int LC_TRACE = 0x4;
constexpr int LC_AUTH = 0x200;
// Sizes of the yauth path buffer and of the request line sent to the server child.
constexpr int kPathSize = 4096;
constexpr int kLineSize = 256;

bool traceAuth() {
    return (logclass & (LC_TRACE | LC_AUTH)) != 0;
}

// The server child: its two pipes and its process id, so that a replaced child is reaped.
int connected = 0;
// Both descriptors are -1 and serverPid is -1 whenever no child is connected; closeServer puts all
// of them back.
int toServer = -1;
int fromServer = -1;
pid_t serverPid = -1;

// Name found by getQMTAdmin. An empty first byte means it is not found yet, so a failed lookup is
// tried again on the next call.
char adminCache[64];
// Where getQMTAdmin gets the cluster name and administrators. setQmtAdminSource_ replaces it and
// puts the default back for null, so it is never null.
const qmtAdminSource *adminSource = &qmtAdminSourceDefault_;

// QMT_SERVERDIR/yauth into path; -1 when it is unset or does not fit, which is refused rather
// than run cut short.
int yauthPath(char *path) {
    // Starts empty so the three bounded appends build exactly the directory, "/" and "yauth", each
    // failing rather than cutting the text.
    path[0] = '\0';
    if (strcatBounded_(path, kPathSize, genParams_[QMT_SERVERDIR].value) < 0 ||
        strcatBounded_(path, kPathSize, "/") < 0 || strcatBounded_(path, kPathSize, "yauth") < 0)
        return -1;
    return 0;
}

// True for any byte below 0x20 and for DEL. Bytes 0x80 and above pass, so multi-byte names are
// kept; "a\tb" is caught at the tab.
bool hasControl(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

// Closes both pipe ends, then kills the child and reaps it so no zombie is left. waitpid is
// retried only while a signal interrupts it. With nothing open it only resets the state.
void closeServer() {
    if (toServer >= 0) close(toServer);
    if (fromServer >= 0) close(fromServer);
    toServer = fromServer = -1;
    connected = 0;
    if (serverPid > 0) {
        kill(serverPid, SIGKILL);
        while (waitpid(serverPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    serverPid = -1;
}

// b_write_fix with SIGPIPE held back, so that a dead child fails the write instead of ending
// the process.
int writeToChild(int fd, const char *data, int n) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Records whether a SIGPIPE was already pending, so that below only one raised by this write
    // is consumed.
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    // A count of 0, as for an empty credential, writes nothing and counts as a full write.
    int cc = n > 0 ? b_write_fix(fd, data, n) : 0;
    // errno from the write is kept across the signal calls, so the caller's %m reports the write's
    // own failure.
    int saved = errno;
    // Drains a SIGPIPE this write raised while it was blocked. The zero timeout keeps the loop
    // from waiting, and without it, restoring the mask would deliver the signal.
    if (!wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return cc;
}

// A missing variable goes into the request line as the word NULL, so the line always has ten
// fields.
const char *envOrNull(const char *name) {
    const char *v = getenv(name);
    return v ? v : "NULL";
}

}  // namespace

// ---- Client side -------------------------------------------------------------------------------

int getAuth(qmtAuth *auth, const char *host) {
    auth->uid = static_cast<int>(getuid());
    if (callGetQMTUser_(auth->userName, sizeof auth->userName) < 0) {
        if (traceAuth())
            qm_log(LOG_DEBUG, "%s: %s() failed. %s.", "getAuth", "getQMTUser_", qm_errtext());
        qmerrno = QME_BAD_USER;
        return -1;
    }
    auth->gid = static_cast<int>(getgid());
    // Unset QMT_AUTH keeps the plain kind and succeeds; a value other than ident or yauth stays
    // plain too.
    const char *method = genParams_[QMT_AUTH].value;
    auth->kind = QM_AUTH_PLAIN;
    if (!method) return 0;
    if (strcmp(method, "ident") == 0) {
        auth->kind = QM_AUTH_IDENT;
    } else if (strcmp(method, "yauth") == 0) {
        auth->kind = QM_AUTH_YAUTH;
        // Only the yauth kind runs a program, and its result becomes getAuth's result.
        return runYauth(auth, host);
    }
    return 0;
}

int runYauth(qmtAuth *auth, const char *host) {
    static const char fn[] = "runYauth";
    char path[kPathSize];
    // A null host is refused with the same error as a bad path, before anything is run.
    if (yauthPath(path) < 0 || !host) {
        qm_log(LOG_ERR, "%s: the path of yauth in QMT_SERVERDIR is unset or too long", fn);
        qmerrno = QME_EAUTH;
        return -1;
    }
    char cFlag[] = "-c";
    // argv needs writable strings, so the host and the flag are copied into buffers that outlive
    // runEClient.
    std::string hostCopy(host);
    char *argv[] = {path, cFlag, hostCopy.data(), nullptr};
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "runYauth(): path=<%s>", path);
    progOutput out{};
    if (runEClient(&out, argv) < 0) {
        if (traceAuth()) qm_log(LOG_ERR, "%s: %s(%s) failed.", fn, "runEClient", path);
        qmerrno = QME_EAUTH;
        return -1;
    }
    // Empty output counts as failure, so this path never stores a zero-length credential.
    if (out.len <= 0) {
        if (traceAuth()) qm_log(LOG_DEBUG, "runYauth: <%s> got no data", path);
        free(out.data);
        qmerrno = QME_EAUTH;
        return -1;
    }
    // One extra zero byte lets the credential be logged and used as a C string; credLen stays the
    // byte count without it.
    char *cred = static_cast<char *>(calloc(static_cast<size_t>(out.len) + 1, 1));
    if (!cred) {
        free(out.data);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    memcpy(cred, out.data, static_cast<size_t>(out.len));
    if (traceAuth()) qm_log(LOG_DEBUG, "runYauth: <%s> got data=%s", path, cred);
    free(out.data);
    // Only out.data was released; out.len is a plain field still read here.
    if (traceAuth()) qm_log(LOG_DEBUG, "runYauth: <%s> got len=%d", path, out.len);
    auth->cred = cred;
    auth->credLen = out.len;
    return 0;
}

// ---- Server side -------------------------------------------------------------------------------

int verifyYauth(qmtAuth *auth, const struct sockaddr_storage *from) {
    static const char fn[] = "verifyYauth/lib.yauth";
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s ...", fn);
    const char *method = genParams_[QMT_AUTH].value;
    // Verifies only when this host is itself set to yauth; any other method is refused.
    if (!method || strcmp(method, "yauth") != 0) return -1;
    // A negative length, or a positive one with no bytes, is refused before anything is written to
    // the child.
    if (!auth || auth->credLen < 0 || (auth->credLen > 0 && !auth->cred)) return -1;

    const char *client = envOrNull("QMT_YAUTH_CLIENT");
    const char *server = envOrNull("QMT_YAUTH_SERVER");
    const char *auxData = envOrNull("QMT_YAUTH_AUX_DATA");
    const char *auxStatus = envOrNull("QMT_YAUTH_AUX_STATUS");

    // userName is a fixed array that may lack a terminator, so it is copied into a buffer one byte
    // longer and closed.
    char name[sizeof auth->userName + 1];
    memcpy(name, auth->userName, sizeof auth->userName);
    name[sizeof auth->userName] = '\0';
    char user[1024];
    // Blanks become "|", so the name stays one blank-separated field of the request line: "x y" is
    // sent as "x|y".
    strncpyTerm_(user, stripDomainName_(name), sizeof user);
    blankToBar_(user);
    // A control character would end the request line early or start a forged one.
    if (hasControl(user) || hasControl(client) || hasControl(server) || hasControl(auxData) ||
        hasControl(auxStatus)) {
        qm_log(LOG_ERR, "%s: a control character in the user name or a yauth variable; refused",
               fn);
        return -1;
    }

    // Stays empty when there is no peer or it cannot be printed; 46 bytes hold the longest IPv6
    // text.
    char addr[46] = "";
    int port = 0;
    if (from) {
        if (!sockaddr_ntop(from, addr, sizeof addr, 0)) addr[0] = '\0';
        int netPort = sockaddr_getPort(from);
        // A negative result from sockaddr_getPort is passed through as it is; otherwise the port
        // is turned from network to host order.
        port = netPort < 0 ? netPort : ntohs(static_cast<uint16_t>(netPort));
    }
    char line[kLineSize];
    // Fields in order: uid, gid, user, address, port, credential length, then the four variables.
    // An empty address leaves two blanks side by side.
    if (snprintfChecked_(line, sizeof line, "%d %d %s %s %d %d %s %s %s %s\n", auth->uid, auth->gid,
                         user, addr, port, auth->credLen, client, server, auxData, auxStatus) < 0) {
        qm_log(LOG_ERR, "%s: the request line of user <%s> does not fit in %d bytes; refused", fn,
               user, kLineSize);
        return -1;
    }
    char path[kPathSize];
    if (yauthPath(path) < 0) {
        qm_log(LOG_ERR, "%s: the path of yauth in QMT_SERVERDIR is unset or too long", fn);
        return -1;
    }
    if (traceAuth())
        qm_log(LOG_DEBUG, "%s: <%s> path <%s> connected=%d", fn, line, path, connected);

    // A connected child whose output pipe is readable has died or written unasked, so it is
    // replaced before use.
    if (connected && areValidPipes(toServer, fromServer) < 0) {
        qm_log(LOG_INFO, "%s: %s(%s) failed.", fn, "areValidPipes", line);
        closeServer();
    }
    if (!connected) {
        char sFlag[] = "-s";
        char *argv[] = {path, sFlag, nullptr};
        // createPipes fills toServer, fromServer and serverPid only when it succeeds.
        if (createPipes(argv, &toServer, &fromServer) < 0) {
            qm_log(LOG_ERR, "%s: %s(%s) failed. %s", fn, "createPipes", line, qm_errtext());
            connected = 0;
            return -1;
        }
        connected = 1;
        qm_log(LOG_INFO, "%s: yauth server created with FD <%d>", fn, fromServer);
    }

    int len = static_cast<int>(strlen(line));
    // The line carries credLen, the count of raw credential bytes written right after it.
    int cc = writeToChild(toServer, line, len);
    // A short write means the child is gone or not reading; it is torn down so the next call
    // starts a new one.
    if (cc != len) {
        qm_log(LOG_ERR, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m", fn, line, cc, len);
        closeServer();
        return -1;
    }
    if (traceAuth()) qm_log(LOG_DEBUG, "%s: b_write_fix <%s> ok, cc=%d, i=%d", fn, line, cc, len);
    cc = writeToChild(toServer, auth->cred, auth->credLen);
    if (cc != auth->credLen) {
        qm_log(LOG_ERR, "%s: b_write_fix <%s> failed, yauth.len=%d, cc=%d", fn, line, auth->credLen,
               cc);
        closeServer();
        return -1;
    }
    if (traceAuth())
        qm_log(LOG_DEBUG, "%s: b_write_fix <%s> ok, yauth.len=%d, yauth.data=%.*s cc=%d:", fn, line,
               auth->credLen, auth->credLen, auth->cred ? auth->cred : "", cc);

    // The verdict must come within the runners' time limit: a child that hangs is replaced.
    long long left = execDeadline_() - monotonicMs_();
    // Remaining milliseconds split into seconds and microseconds: 2500 ms becomes 2 s and 500000
    // us.
    struct timeval tv = {static_cast<time_t>(left / 1000),
                         static_cast<suseconds_t>(left % 1000 * 1000)};
    char verdict = 0;
    // No data within the time and a failed read both give -1, and the child is replaced.
    cc = rd_select_(fromServer, &tv) > 0 ? b_read_fix(fromServer, &verdict, 1) : -1;
    if (cc != 1) {
        qm_log(LOG_ERR, "%s: b_read_fix <%s> failed, cc=%d: %m", fn, line, cc);
        closeServer();
        return -1;
    }
    // Only the byte '1' accepts. Any other byte refuses but keeps the child, since it did answer.
    if (verdict == '1') return 0;
    qm_log(LOG_ERR, "%s: yauth <%s> len=%d failed, rc=%c", fn, line, auth->credLen, verdict);
    return -1;
}

int createPipes(char **argv, int *writeFd, int *readFd) {
    static const char fn[] = "createPipes";
    if (!argv || !argv[0] || !writeFd || !readFd) return -1;
    // The child runs as QMT_YAUTH_USER when it is set and not empty, else as the cluster
    // administrator.
    const char *account = sudoParams_[QMT_YAUTH_USER].value;
    if (!account || !*account) account = getQMTAdmin();
    if (!account) return -1;
    if (checkProgramPath_(argv[0]) < 0) return -1;
    std::string accountName(account);
    struct passwd *pw = my_getpwnamRetry(accountName.c_str(), "lib.yauth/createPipes");
    if (!pw) {
        qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "my_getpwnamRetry", accountName.c_str());
        return -1;
    }
    childAccount acct;
    // acct is prepared in the parent before fork and freed in the parent on every later path.
    if (prepareChildAccount_(&acct, accountName.c_str(), pw->pw_uid, pw) < 0) return -1;

    // in feeds the child's standard input, and out carries its standard output back.
    int in[2], out[2];
    if (pipe(in) < 0) {
        qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "pipe(in)");
        freeChildAccount_(&acct);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    if (pipe(out) < 0) {
        qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "pipe(out)");
        close(in[0]);
        close(in[1]);
        freeChildAccount_(&acct);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        resetChildSignals_();
        close(in[1]);
        close(out[0]);
        // Standard output first: the input pipe's read end may sit on descriptor 1 itself.
        int inFd = in[0];
        // When in[0] is descriptor 1, dup moves it first, so putting out[1] onto 1 does not close
        // it.
        if (inFd == 1) inFd = dup(inFd);
        if (out[1] != 1 && dup2(out[1], 1) < 0)
            qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "dup2(out[1])");
        if (inFd != 0 && dup2(inFd, 0) < 0)
            qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "dup2(in[0])");
        // Closes every descriptor from 3 up, so the child keeps only the two pipes and standard
        // error.
        closeFromThree_();
        // The account switch comes after the descriptors are set and before exec; if it fails the
        // child exits with 255 without running the program.
        if (becomeChildAccount_(&acct) < 0) _exit(255);
        qmtSetPgid();
        callExec_(argv[0], argv, execvp);
        _exit(255);
    }
    // The parent closes the child's pipe ends, so each side sees end of file when the other
    // closes.
    freeChildAccount_(&acct);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "fork", argv[0]);
        close(in[1]);
        close(out[0]);
        qmerrno = QME_FORK;
        return -1;
    }
    // Recorded so that closeServer can kill and reap this child.
    serverPid = pid;
    *writeFd = in[1];
    *readFd = out[0];
    return 0;
}

// Polls only the output pipe with a zero timeout; the write end is not examined.
int areValidPipes(int, int readFd) {
    struct timeval zero = {0, 0};
    int r = rd_select_(readFd, &zero);
    if (r == 0) return 0;
    if (r > 0) {
        if (traceAuth()) qm_log(LOG_DEBUG, "%s: got exception", "areValidPipes");
        return -1;
    }
    qm_log(LOG_ERR, "%s: %s() failed, %m.", "areValidPipes", "rd_select");
    return -1;
}

char *getQMTAdmin() {
    static const char fn[] = "getQMTAdmin";
    // A found name is returned from the cache without asking again; failures are not cached.
    if (adminCache[0]) return adminCache;
    const char *cluster = adminSource->clusterName();
    if (!cluster) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "qm_getclustername", qm_errtext());
        return nullptr;
    }
    int nAdmins = 0;
    char **admins = nullptr;
    const char *manager = nullptr;
    if (adminSource->clusterAdmins(cluster, &nAdmins, &admins, &manager) < 0) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "qm_clusterinfo", qm_errtext());
        return nullptr;
    }
    // The first administrator that getpwqmtuser_ accepts is kept; the names that fail are only
    // gathered for the error message.
    if (nAdmins > 0) {
        int lastErrno = 0;
        std::string joined;
        for (int i = 0; i < nAdmins; ++i) {
            errno = 0;
            if (admins[i] && getpwqmtuser_(admins[i])) {
                strncpyTerm_(adminCache, admins[i], sizeof adminCache);
                return adminCache;
            }
            lastErrno = errno;
            if (traceAuth())
                qm_log(LOG_DEBUG, "%s: getpwqmtuser_(admin) failed for %s", fn,
                       admins[i] ? admins[i] : "");
            joined += admins[i] ? admins[i] : "";
            joined += ' ';
        }
        // errno of the last failed lookup is restored so %m reports it; when it is 0 the qm error
        // text is logged instead.
        errno = lastErrno;
        if (lastErrno)
            qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "getpwqmtuser_", joined.c_str());
        else
            qm_log(LOG_ERR, "%s: %s(%s) failed. %s", fn, "getpwqmtuser_", joined.c_str(),
                   qm_errtext());
        return nullptr;
    }
    // With no administrators listed, the manager account is tried, and a null manager is looked up
    // as an empty name.
    const char *name = manager ? manager : "";
    errno = 0;
    if (my_getpwnamRetry(name, "lib.yauth/getQMTAdmin")) {
        strncpyTerm_(adminCache, name, sizeof adminCache);
        return adminCache;
    }
    if (errno)
        qm_log(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "my_getpwnamRetry", name);
    else
        qm_log(LOG_ERR, "%s: %s(%s) failed. %s", fn, "my_getpwnamRetry", name, qm_errtext());
    return nullptr;
}

const qmtAdminSource *setQmtAdminSource_(const qmtAdminSource *source) {
    const qmtAdminSource *old = adminSource;
    adminSource = source ? source : &qmtAdminSourceDefault_;
    return old;
}

// ---- Environment and text helpers --------------------------------------------------------------

int setYauthClientEnv_(const char *value) {
    return setEnvVar_("QMT_YAUTH_CLIENT", value);
}
int setYauthServerEnv_(const char *value) {
    return setEnvVar_("QMT_YAUTH_SERVER", value);
}
int setYauthAuxDataEnv_(const char *value) {
    return setEnvVar_("QMT_YAUTH_AUX_DATA", value);
}
int setYauthAuxStatusEnv_(const char *value) {
    return setEnvVar_("QMT_YAUTH_AUX_STATUS", value);
}

void blankToBar_(char *text) {
    if (!text) return;
    // mbschr matches whole characters, and each search starts just past the blank that was
    // replaced.
    for (char *p = mbschr(text, ' '); p && *p; p = mbschr(p + 1, ' ')) *p = '|';
}

void barToBlank_(char *text) {
    if (!text) return;
    for (char *p = mbschr(text, '|'); p && *p; p = mbschr(p + 1, '|')) *p = ' ';
}
