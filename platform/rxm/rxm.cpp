// Stand-in execution daemon of one simulated host. It listens for the kernel
// daemon's start, signal, synchronisation and debug requests, runs each
// container as a process group under /bin/sh, and reports the processes'
// states on its own connection to the kernel port, resending each report
// until it is answered. A settings file, read again whenever it changes,
// makes it misbehave on purpose (see README.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_rxm.h"
#include "shared/libxdr/zor_release.h"
#include "shared/rt/zor_error.h"

namespace {

// Report numbers of a container run from 1 up to this value and then wrap back to 1.
constexpr int kMaxSeq = 9999999;
// Largest body readRaw accepts, 16 MiB; a header announcing more ends the connection.
constexpr int kMaxBody = 16 * 1024 * 1024;

// Misbehaviour read from the settings file; defaults mean normal behaviour, and each read starts
// from the defaults, so a key removed from the file stops acting.
struct Settings {
    bool dieNow = false;
    long dieAt = 0;  // die when taking this request (counted from 1)
    long delayMs = 0;
    std::string connect;  // "refuse" or "stall"
    // When non-zero, every start is refused with this code and no process is started.
    int startCode = 0;
    bool dropReplies = false;
    bool dropConnection = false;
    std::string replySeq;  // "wrong": replies carry another number
    bool replyWrongId = false;
    bool staleUpdate = false;  // each answered report is sent once more
    int nextseq = 0;           // numbering of new containers from this value
    // Starts no process: the container gets pid 0, reports running, and finishes only when
    // signalled.
    bool fakeExec = false;
    int scvg = -1;  // a scavenging code to report
};

// One container this host runs or ran; the entry outlives the process, and a later start of the
// same id replaces it.
struct Proc {
    // For own children this is also the process group id, so signals go to -pid and reach
    // everything the shell started.
    pid_t pid = -1;
    int pidfd = -1;  // for adopted processes, which are not our children
    bool adopted = false;
    bool fake = false;
    int nextseq = 1;
    bool finished = false;
};

// A status report awaiting the kernel's answer; it stays queued, and is resent, until a reply with
// the same id and number arrives.
struct Update {
    std::string id;
    int seqno;
    int state;
    int status;
    pid_t pid;
    time_t sentAt = 0;  // 0: not sent on the current connection
    bool stale = false;
};

std::string hostName, settingsPath, logPath;
sockaddr_storage listenAddr{}, kernelAddr{};
socklen_t listenLen = 0, kernelLen = 0;
Settings settings;
// What the settings file was when last read: its inode, for files replaced
// by a rename within one tick of the file system's clock, then mtime and size.
struct FileStamp {
    ino_t ino = 0;
    // -1 means no file was read, which readSettings uses to decide whether defaults must be
    // restored.
    long long mtimeNs = -1;
    off_t size = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp settingsStamp;
// The scavenging code last delivered, so each new value is sent once.
int lastScvg = -1;
// Requests taken on all connections, counted from 1 for die_at.
long requests = 0;
std::map<std::string, Proc> procs;
// Numbering for containers the kernel listed before their start arrived.
std::map<std::string, int> startingSeq;
std::vector<Update> updates;
// Own connection to the kernel port, -1 while not connected; reports and scavenging codes travel
// only over it.
int kernelFd = -1;
// Second of the last connection attempt, which limits attempts to one per second.
time_t lastConnectTry = 0;
volatile sig_atomic_t terminating = 0;
FILE *logFile = stderr;

// Channel authentication (-a): the plug-in's name once loaded, the
// principals, and the security context of each authenticated connection,
// through which its messages are wrapped and unwrapped.
std::string authPath, authConf, ownPrincipal = "rxm/clustername",
                                    peerPrincipal = "zorkd/clustername";
// Set by sec_loadplugin when -a is given; null means no connection is authenticated and no message
// wrapped.
char *authName = nullptr;
struct Session {
    secCtx *ctx;
    bool client;  // the kernel connection; the others are the server side
};
// Keyed by descriptor; endSession must remove an entry before its descriptor is closed, or a
// reused descriptor number would inherit the old context.
std::map<int, Session> sessions;

// Each line is flushed at once, so the log stays complete when the process ends through _exit.
void logf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(logFile, "rxm %s: ", hostName.c_str());
    vfprintf(logFile, fmt, ap);
    fputc('\n', logFile);
    fflush(logFile);
    va_end(ap);
}

bool parseAddr(const std::string &text, sockaddr_storage *out, socklen_t *len) {
    // The last colon splits, so "::1:7000" gives host "::1" and port "7000"; only the first
    // address found is used.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
    memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// The file is parsed again only when its stamp changes, so most loop turns cost a single stat.
void readSettings() {
    struct stat st {};
    if (settingsPath.empty() || stat(settingsPath.c_str(), &st) != 0) {
        // When the file disappears after having been read, settings return to the defaults; if it
        // never existed nothing changes.
        if (settingsStamp.mtimeNs != -1) settings = Settings{};
        settingsStamp = FileStamp{};
        return;
    }
    // Nanosecond modification time, together with inode and size, notices a rewrite within the
    // same second.
    FileStamp stamp{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
    if (stamp == settingsStamp) return;
    settingsStamp = stamp;
    Settings s;
    std::ifstream in(settingsPath);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // A non-numeric value gives 0 through atol and so turns a flag off; the string keys use
        // the raw value instead.
        long n = atol(v.c_str());
        if (k == "die")
            s.dieNow = n != 0;
        else if (k == "die_at")
            s.dieAt = n;
        else if (k == "delay_ms")
            s.delayMs = n;
        else if (k == "connect")
            s.connect = v;
        else if (k == "start_code")
            s.startCode = static_cast<int>(n);
        else if (k == "drop_replies")
            s.dropReplies = n != 0;
        else if (k == "drop_connection")
            s.dropConnection = n != 0;
        else if (k == "reply_seq")
            s.replySeq = v;
        else if (k == "reply_id")
            s.replyWrongId = v == "wrong";
        else if (k == "stale_update")
            s.staleUpdate = n != 0;
        else if (k == "nextseq")
            s.nextseq = static_cast<int>(n);
        else if (k == "fake_exec")
            s.fakeExec = n != 0;
        else if (k == "scvg")
            s.scvg = static_cast<int>(n);
    }
    settings = s;
    logf("settings read from %s", settingsPath.c_str());
}

// Own children die as a whole process group, adopted ones by pid alone; fake containers have no
// process.
void endAll() {
    for (auto &[id, p] : procs)
        if (!p.finished && !p.fake && p.pid > 0) kill(p.adopted ? p.pid : -p.pid, SIGKILL);
}

bool writeAll(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The counted body of a token (-1) or wrapped (-4) message.
std::vector<char> counted(int opcode, const char *data, int count) {
    // Encodes a header with the given opcode followed by the length-prefixed block; an empty
    // result means encoding failed.
    zor_lendata_t block{count, const_cast<char *>(data)};
    std::vector<char> buf(static_cast<size_t>(xdrlen_zor_lendata(&block) + ZOR_MSGHDR_SIZE));
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    bool ok = xdr_encodeMsg(&xdrs, &block, &h, xdr_zor_lendata);
    buf.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return buf;
}

// Writes a whole message, wrapped when the connection authenticated.
bool sendBytes(int fd, char *data, size_t len) {
    // Without a session the plain bytes go out; with one the whole message, header included, is
    // sealed and sent inside a wrapped message.
    auto it = sessions.find(fd);
    if (it == sessions.end()) return writeAll(fd, data, len);
    char *out = nullptr;
    int outLength = 0;
    if (sec_ctx_wrap(it->second.ctx, data, static_cast<int>(len), &out, &outLength) != SEC_OK ||
        !out) {
        sec_freebuffer(&out);
        return false;
    }
    std::vector<char> wrapped = counted(CHAN_OP_WRAPPED, out, outLength);
    sec_freebuffer(&out);
    return !wrapped.empty() && writeAll(fd, wrapped.data(), wrapped.size());
}

template <class T>
bool sendMsg(int fd, int opcode, int seqno, int status, T *record,
             bool_t (*coder)(XDR *, T *, zor_msghdr *), int size) {
    // size is the record's encoded length from its xdrlen function, so the buffer holds exactly
    // header plus body.
    std::vector<char> buf(static_cast<size_t>(size + ZOR_MSGHDR_SIZE));
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.seqno = seqno;
    h.status = status;
    bool ok = xdr_encodeMsg(&xdrs, record, &h, coder);
    u_int len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // Only the bytes actually encoded are sent, and nothing when encoding failed.
    return ok && sendBytes(fd, buf.data(), len);
}

// One message from a connection: the header and the body bytes.
struct Message {
    zor_msghdr header{};
    std::vector<char> body;
};

// End of file, an error or a receive timeout before n bytes arrive returns false.
bool readExact(int fd, char *buf, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool readRaw(int fd, Message *m) {
    char head[ZOR_MSGHDR_SIZE];
    if (!readExact(fd, head, sizeof head)) return false;
    XDR xdrs;
    xdrmem_create(&xdrs, head, sizeof head, XDR_DECODE);
    bool ok = xdr_header(&xdrs, &m->header);
    xdr_destroy(&xdrs);
    // A negative or oversized length ends the read before any body buffer is allocated.
    if (!ok || m->header.length < 0 || m->header.length > kMaxBody) return false;
    m->body.resize(static_cast<size_t>(m->header.length));
    return m->body.empty() || readExact(fd, m->body.data(), m->body.size());
}

// The bytes of a token or wrapped message.
bool uncounted(Message &m, std::string *bytes) {
    zor_lendata_t block{0, nullptr};
    XDR xdrs;
    xdrmem_create(&xdrs, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
    bool ok = xdr_zor_lendata(&xdrs, &block, &m.header);
    xdr_destroy(&xdrs);
    if (ok && block.count > 0) bytes->assign(block.data, static_cast<size_t>(block.count));
    // The decoder allocates the block, so it is freed in every case, after its bytes were copied.
    free(block.data);
    return ok;
}

// The next message; on an authenticated connection only a wrapped one that
// passes the integrity check, handed on unwrapped.
bool readMessage(int fd, Message *m) {
    if (!readRaw(fd, m)) return false;
    auto it = sessions.find(fd);
    // Without a session, negative opcodes, such as the token and wrapped messages, are refused.
    if (it == sessions.end()) return m->header.opcode >= 0;
    std::string sealed;
    // Once authenticated, anything but a wrapped message is refused, so an unsealed request cannot
    // get through.
    if (m->header.opcode != CHAN_OP_WRAPPED || !uncounted(*m, &sealed)) return false;
    char *out = nullptr;
    int outLength = 0;
    if (sec_ctx_unwrap(it->second.ctx, sealed.data(), static_cast<int>(sealed.size()), &out,
                       &outLength) != SEC_OK ||
        !out || outLength < ZOR_MSGHDR_SIZE) {
        sec_freebuffer(&out);
        logf("message integrity failed");
        return false;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, out, ZOR_MSGHDR_SIZE, XDR_DECODE);
    bool ok = xdr_header(&xdrs, &m->header);
    xdr_destroy(&xdrs);
    // The inner header's length must fit the unwrapped bytes: 100 unwrapped bytes allow at most
    // 100 - ZOR_MSGHDR_SIZE body bytes.
    ok = ok && m->header.length >= 0 && m->header.length <= outLength - ZOR_MSGHDR_SIZE;
    if (ok) m->body.assign(out + ZOR_MSGHDR_SIZE, out + ZOR_MSGHDR_SIZE + m->header.length);
    sec_freebuffer(&out);
    return ok;
}

// Frees the context with the call for its side; a descriptor without a session is ignored, so
// callers need no check.
void endSession(int fd) {
    auto it = sessions.find(fd);
    if (it == sessions.end()) return;
    if (it->second.client) {
        sec_ctx_freeclient(&it->second.ctx);
    } else {
        sec_ctx_freeserver(&it->second.ctx);
    }
    sessions.erase(it);
}

// arg points at one of the principal strings; the answer is a malloc copy, and 0 means success.
int principalCallback(int type, void *arg, char **text, int *length) {
    if (!arg || (type != SEC_CB_PRINCIPAL && type != SEC_CB_PEER)) return 1;
    *text = strdup(static_cast<const std::string *>(arg)->c_str());
    if (!*text) return 1;
    *length = static_cast<int>(strlen(*text));
    return 0;
}

const secCallback kCallbacks[] = {{SEC_CB_PRINCIPAL, principalCallback, &ownPrincipal},
                                  {SEC_CB_PEER, principalCallback, &peerPrincipal},
                                  {SEC_CB_END, nullptr, nullptr}};

bool sendToken(int fd, const std::string &bytes) {
    std::vector<char> msg =
        counted(CHAN_OP_AUTHTOKEN, bytes.data(), static_cast<int>(bytes.size()));
    return !msg.empty() && writeAll(fd, msg.data(), msg.size());
}

// The client side of the exchange on the new kernel connection, before the
// start-up: true when it completed (or nothing is configured).
bool authenticateToKernel(int fd) {
    if (!authName) return true;
    secCtx *ctx = nullptr;
    char *out = nullptr;
    int outLength = 0;
    if (sec_ctx_newclient(&ctx, kCallbacks, authName) != SEC_OK) return false;
    int status = sec_ctx_clientfirst(ctx, &out, &outLength);
    // The first token starts with a 64-byte field holding the plug-in name, cut at 64 bytes and
    // padded with zero bytes, then the plug-in's first output; authenticateKernel skips those 64
    // bytes.
    std::string first(64, '\0');
    first.replace(0, std::min<size_t>(strlen(authName), 64), authName,
                  std::min<size_t>(strlen(authName), 64));
    if (out) first.append(out, static_cast<size_t>(outLength));
    sec_freebuffer(&out);
    bool sent = status == SEC_AUTH_CONTINUE && sendToken(fd, first);
    // Each step reads one kernel token and answers with any output, until the plug-in stops asking
    // to continue or a read or send fails.
    while (sent && status == SEC_AUTH_CONTINUE) {
        Message m;
        std::string token;
        if (!readRaw(fd, &m) || m.header.opcode != CHAN_OP_AUTHTOKEN || !uncounted(m, &token))
            break;
        status = sec_ctx_clientstep(ctx, token.data(), static_cast<int>(token.size()), &out,
                                    &outLength);
        if (out && outLength > 0) sent = sendToken(fd, std::string(out, outLength));
        sec_freebuffer(&out);
    }
    if (status != SEC_AUTH_COMPLETE) {
        logf("authentication to the kernel failed (status %d)", status);
        sec_ctx_freeclient(&ctx);
        return false;
    }
    // The session makes every later message on fd wrapped and unwrapped.
    sessions[fd] = {ctx, true};
    return true;
}

// The server side of the exchange on a connection the kernel made: true when
// the kernel proved its principal. Without a plug-in nothing is asked.
bool authenticateKernel(int fd) {
    if (!authName) return true;
    Message m;
    std::string token;
    // The first token must hold at least the 64-byte name field.
    if (!readRaw(fd, &m) || m.header.opcode != CHAN_OP_AUTHTOKEN || !uncounted(m, &token) ||
        token.size() < 64) {
        logf("a connection did not authenticate");
        return false;
    }
    secCtx *ctx = nullptr;
    char *out = nullptr;
    int outLength = 0;
    if (sec_ctx_newserver(&ctx, kCallbacks, authName) != SEC_OK) return false;
    int status = sec_ctx_serveraccept(ctx, token.data() + 64, static_cast<int>(token.size() - 64),
                                      &out, &outLength);
    // Sends any output of the last step, then stops unless the plug-in wants another token; a
    // failed send ends the exchange as refused.
    for (;;) {
        if (out && outLength > 0 && !sendToken(fd, std::string(out, outLength)))
            status = SEC_AUTH_REFUSED;
        sec_freebuffer(&out);
        if (status != SEC_AUTH_CONTINUE) break;
        if (!readRaw(fd, &m) || m.header.opcode != CHAN_OP_AUTHTOKEN || !uncounted(m, &token)) {
            status = SEC_AUTH_REFUSED;
            break;
        }
        status = sec_ctx_serverstep(ctx, token.data(), static_cast<int>(token.size()), &out,
                                    &outLength);
    }
    char *user = nullptr;
    // A completed exchange is not enough: the principal it established must equal the expected
    // kernel principal exactly.
    if (status != SEC_AUTH_COMPLETE || sec_ctx_getuser(ctx, &user) != SEC_OK || !user ||
        peerPrincipal != user) {
        logf("the kernel's authentication failed (status %d)", status);
        sec_ctx_freeserver(&ctx);
        return false;
    }
    sessions[fd] = {ctx, false};
    return true;
}

template <class T>
bool decode(Message &m, T *record, bool_t (*coder)(XDR *, T *, zor_msghdr *)) {
    XDR xdrs;
    xdrmem_create(&xdrs, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
    bool ok = coder(&xdrs, record, &m.header);
    xdr_destroy(&xdrs);
    return ok;
}

// Returns the current number and advances it with wrap: 9999999 is returned and the next one is 1.
int nextNumber(Proc &p) {
    int n = p.nextseq;
    p.nextseq = n >= kMaxSeq ? 1 : n + 1;
    return n;
}

// Queues a numbered report with the pid at that moment; a finish report also marks the container
// finished, so reap and takeSignal skip it afterwards.
void report(const std::string &id, int state, int status) {
    Proc &p = procs[id];
    updates.push_back({id, nextNumber(p), state, status, p.pid});
    if (state == ZOR_CONTAINER_FINISH) p.finished = true;
}

// ---- The child ----

[[noreturn]] void runChild(const zor_container_start_req_t *req) {
    // Signals sent to the group before the exec must act on the child, not on our handler.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // The parent blocked SIGTERM and SIGINT around fork and the child inherits that mask; clearing
    // it lets a pending signal act now with the default action.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A new process group led by the child, so killing -pid reaches the shell and all it starts.
    setpgid(0, 0);
    const zor_container_spec_t *spec = req->spec;
    umask(static_cast<mode_t>(spec->umask));
    // A directory that cannot be entered ends the child with 127 before exec.
    if (spec->execCwd && *spec->execCwd && chdir(spec->execCwd) != 0) _exit(127);
    clearenv();
    for (int i = 0; spec->env && i < spec->envCount; i++) putenv(strdup(spec->env[i]));
    // Maps the spec's limit slots, in this order, to the system's resource ids.
    static const int resources[ZOR_NRLIMITS] = {RLIMIT_CPU,    RLIMIT_FSIZE, RLIMIT_DATA,
                                                RLIMIT_STACK,  RLIMIT_CORE,  RLIMIT_RSS,
                                                RLIMIT_NOFILE, RLIMIT_AS};
    for (int i = 0; i < ZOR_NRLIMITS; i++) {
        // A negative value keeps that half of the inherited limit; both negative skip the slot.
        if (spec->rlimits[i].rlim_cur < 0 && spec->rlimits[i].rlim_max < 0) continue;
        rlimit rl{};
        getrlimit(resources[i], &rl);
        if (spec->rlimits[i].rlim_cur >= 0)
            rl.rlim_cur = static_cast<rlim_t>(spec->rlimits[i].rlim_cur);
        if (spec->rlimits[i].rlim_max >= 0)
            rl.rlim_max = static_cast<rlim_t>(spec->rlimits[i].rlim_max);
        setrlimit(resources[i], &rl);
    }
    long maxfd = sysconf(_SC_OPEN_MAX);
    // Descriptors from 3 up, capped at 65536, are closed, so the listener, connections and pidfds
    // do not pass into the container.
    for (long fd = 3; fd < maxfd && fd < 65536; fd++) close(static_cast<int>(fd));
    execl("/bin/sh", "sh", "-c", spec->command, static_cast<char *>(nullptr));
    // Reached only when exec fails; 127 is the shell's code for a command that cannot be run.
    _exit(127);
}

// ---- Requests of the kernel daemon ----

void replyStartOrSignal(int fd, int opcode, const Message &m, int status, const char *id,
                        pid_t pid) {
    // With drop_replies nothing is sent, though the request still takes effect.
    if (settings.dropReplies) return;
    // usleep stalls the whole daemon, since every connection and report is served on this one
    // thread.
    if (settings.delayMs > 0) usleep(static_cast<useconds_t>(settings.delayMs * 1000));
    // With reply_seq=wrong, a request numbered 5 is answered as 1005.
    int seq = settings.replySeq == "wrong" ? m.header.seqno + 1000 : m.header.seqno;
    std::string replyId = settings.replyWrongId ? std::string(id) + "x" : id;
    // The start reply carries the pid argument twice; takeStart passes 0 on refusal and the
    // daemon's own pid on success.
    if (opcode == ZOR_START_CONTAINER_ACK) {
        zor_container_start_reply_t r{const_cast<char *>(replyId.c_str()), pid, pid, 0};
        auto *p = &r;
        sendMsg(fd, ZOR_START_CONTAINER_ACK, seq, status, &p, xdr_zor_container_start_reply,
                xdrlen_zor_container_start_reply(&r));
    } else {
        zor_container_signal_reply_t r{const_cast<char *>(replyId.c_str())};
        auto *p = &r;
        sendMsg(fd, ZOR_SIGNAL_CONTAINER_ACK, seq, status, &p, xdr_zor_container_signal_reply,
                xdrlen_zor_container_signal_reply(&r));
    }
}

void takeStart(int fd, Message &m) {
    zor_container_start_req_t *req = nullptr;
    if (!decode(m, &req, xdr_zor_container_start_req)) {
        logf("bad start request");
        return;
    }
    logf("request 14 id %s user %s priority %d command %s", req->containerId,
         req->spec && req->spec->execUser ? req->spec->execUser : "", req->priority,
         req->spec && req->spec->command ? req->spec->command : "");
    std::string id = req->containerId;
    if (settings.startCode != 0) {
        replyStartOrSignal(fd, ZOR_START_CONTAINER_ACK, m, settings.startCode, id.c_str(), 0);
    } else if (procs.count(id) && !procs[id].finished) {
        replyStartOrSignal(fd, ZOR_START_CONTAINER_ACK, m, ZORE_CONTAINER_ID_IN_USE, id.c_str(), 0);
    } else {
        Proc p;
        // Numbering: a positive nextseq setting wins, then a number the kernel listed before this
        // start arrived, otherwise 1.
        p.nextseq = settings.nextseq > 0 ? settings.nextseq : 1;
        if (startingSeq.count(id) && settings.nextseq <= 0) p.nextseq = startingSeq[id];
        startingSeq.erase(id);
        p.fake = settings.fakeExec;
        if (!p.fake) {
            // SIGTERM and SIGINT are blocked across fork, so one arriving before the child resets
            // its handlers stays pending and then acts with the default action.
            sigset_t block, old;
            sigemptyset(&block);
            sigaddset(&block, SIGTERM);
            sigaddset(&block, SIGINT);
            sigprocmask(SIG_BLOCK, &block, &old);
            p.pid = fork();
            if (p.pid == 0) runChild(req);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            // The parent sets the group too, so it exists before any kill(-pid) even if the child
            // has not run yet.
            if (p.pid > 0) setpgid(p.pid, p.pid);
        } else {
            p.pid = 0;
        }
        // After a failed fork no entry is kept, so a retry with the same id is not refused as in
        // use.
        if (p.pid < 0) {
            replyStartOrSignal(fd, ZOR_START_CONTAINER_ACK, m, ZORE_FORK, id.c_str(), 0);
        } else {
            procs[id] = p;
            // The reply goes out before the running report is queued.
            replyStartOrSignal(fd, ZOR_START_CONTAINER_ACK, m, ZORE_OK, id.c_str(), getpid());
            report(id, ZOR_CONTAINER_RUN, 0);
        }
    }
    zor_free_container_start_req(req);
}

void takeSignal(int fd, Message &m) {
    zor_container_signal_req_t *req = nullptr;
    if (!decode(m, &req, xdr_zor_container_signal_req)) return;
    // A translated signal not above 0 fails without calling kill.
    int sig = zor_indextosig(req->signal);
    logf("request 16 id %s signal %d", req->containerId, sig);
    auto it = procs.find(req->containerId);
    if (it == procs.end() || it->second.finished) {
        replyStartOrSignal(fd, ZOR_SIGNAL_CONTAINER_ACK, m, ZORE_NO_ACTIVITY, req->containerId, 0);
    } else if (it->second.fake) {
        replyStartOrSignal(fd, ZOR_SIGNAL_CONTAINER_ACK, m, ZORE_OK, req->containerId, 0);
        // The signal fills the low seven bits, as a wait status for death by that signal: signal 9
        // gives status 9.
        report(it->first, ZOR_CONTAINER_FINISH, sig & 0x7f);
    } else {
        // Adopted processes are signalled by pid, own children through their process group.
        pid_t target = it->second.adopted ? it->second.pid : -it->second.pid;
        int rc = sig > 0 ? kill(target, sig) : -1;
        replyStartOrSignal(fd, ZOR_SIGNAL_CONTAINER_ACK, m, rc == 0 ? ZORE_OK : ZORE_SIGNAL_FAILED,
                           req->containerId, 0);
    }
    zor_free_container_signal_req(req);
}

void takeSync(int fd, Message &m) {
    rxm_syncinfo_t info{};
    if (!decode(m, &info, xdr_rxm_sync_info)) return;
    logf("request 33 flags %d count %d", info.flags, info.count);
    std::vector<char *> unknown;
    std::set<std::string> listed;
    // Listed ids with no entry here are sent back in the reply.
    for (int i = 0; i < info.count; i++) {
        listed.insert(info.containers[i].id);
        auto it = procs.find(info.containers[i].id);
        if (it == procs.end()) unknown.push_back(info.containers[i].id);
    }
    // A full list names everything the host should run: the rest are runaways.
    if (info.flags == RXM_SYNC_FULL && info.config == 0)
        for (auto &[id, p] : procs)
            if (!listed.count(id) && !p.finished && !p.fake && p.pid > 0) {
                logf("killing runaway container %s", id.c_str());
                kill(-p.pid, SIGKILL);
            }
    if (!settings.dropReplies) {
        // The reply points into info, so it is sent before rxm_clear_syncinfo frees it.
        rxm_syncreply_t r{static_cast<int>(unknown.size()), unknown.data()};
        sendMsg(fd, RXM_SYNC_REPLY, m.header.seqno, 0, &r, xdr_rxm_sync_reply,
                xdrlen_rxm_sync_reply(&r));
    }
    rxm_clear_syncinfo(&info);
}

// 0 keeps the connection, -1 closes it.
int takeRequest(int fd) {
    Message m;
    if (!readMessage(fd, &m)) return -1;
    ++requests;
    // The check comes before dispatch, so the request that triggers death is read but never
    // answered; with die_at=3 the third request ends the process with status 3.
    if (settings.dieNow || (settings.dieAt > 0 && requests >= settings.dieAt)) {
        logf("dying at request %ld (opcode %d)", requests, m.header.opcode);
        _exit(3);
    }
    if (settings.dropConnection) {
        logf("dropping the connection at request %d", m.header.opcode);
        return -1;
    }
    switch (m.header.opcode) {
        case ZOR_START_CONTAINER:
            takeStart(fd, m);
            break;
        case ZOR_SIGNAL_CONTAINER:
            takeSignal(fd, m);
            break;
        case RXM_SYNC:
            takeSync(fd, m);
            break;
        case RXM_DEBUG:
            logf("request 96");
            break;
        default:
            // An unknown opcode closes the connection.
            logf("unexpected opcode %d", m.header.opcode);
            return -1;
    }
    return 0;
}

// ---- The connection to the kernel port ----

void closeKernel() {
    endSession(kernelFd);
    if (kernelFd >= 0) close(kernelFd);
    kernelFd = -1;
    // Every pending report is marked unsent, so all go out at once on the next connection.
    for (Update &u : updates) u.sentAt = 0;
}

void adopt(rxm_syncinfo_t &info) {
    for (int i = 0; i < info.count; i++) {
        const rxm_containerinfo_t &c = info.containers[i];
        auto it = procs.find(c.id);
        // A container it runs already keeps its own numbering: reports it has
        // numbered but the kernel has not seen yet are ahead of the list's.
        if (it != procs.end()) continue;
        // A start still on its way: its request comes next.
        if (c.state == ZOR_CONTAINER_START) {
            startingSeq[c.id] = c.nextseq;
            continue;
        }
        Proc p;
        p.nextseq = c.nextseq > 0 ? c.nextseq : 1;
        p.pid = c.exec.pid;
        // pidfd_open is reached through syscall; it returns a negative value where unsupported or
        // for a pid that is gone.
        int pidfd = p.pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0)) : -1;
        p.pidfd = pidfd;
        // Without pidfds the process is looked at on every turn instead.
        p.adopted = pidfd >= 0 || (p.pid > 0 && kill(p.pid, 0) == 0);
        procs[c.id] = p;
        if (p.adopted) {
            logf("adopted container %s pid %d", c.id, p.pid);
        } else {
            // A listed process that is not alive gets a finish report with status 0 at once; its
            // entry exists before report runs.
            report(c.id, ZOR_CONTAINER_FINISH, 0);
        }
    }
}

void connectKernel() {
    time_t now = time(nullptr);
    // At most one attempt per second, and none while connected.
    if (kernelFd >= 0 || now == lastConnectTry) return;
    lastConnectTry = now;
    int fd = socket(kernelAddr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return;
    // From the host's own address, so the kernel knows whom it speaks with.
    sockaddr_storage own = listenAddr;
    // Port 0 lets the system pick the port while the listening address is kept.
    if (own.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&own)->sin_port = 0;
    if (own.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port = 0;
    if (own.ss_family == kernelAddr.ss_family)
        bind(fd, reinterpret_cast<sockaddr *>(&own), listenLen);
    if (connect(fd, reinterpret_cast<sockaddr *>(&kernelAddr), kernelLen) != 0) {
        logf("cannot connect to the kernel: %s", strerror(errno));
        close(fd);
        return;
    }
    // With a plug-in loaded, authentication must finish before the start-up message, which then
    // goes out wrapped.
    if (!authenticateToKernel(fd)) {
        close(fd);
        return;
    }
    rxm_startup_req_t up{const_cast<char *>(hostName.c_str())};
    Message m;
    rxm_syncinfo_t info{};
    // The start-up exchange waits here for the reply, which lists the kernel's containers for this
    // host.
    if (!sendMsg(fd, RXM_STARTUP, 0, 0, &up, xdr_rxmstartup_req, xdrlen_rxmstartup_req(&up)) ||
        !readMessage(fd, &m) || m.header.opcode != RXM_STARTUP_REPLY ||
        !decode(m, &info, xdr_rxm_sync_info)) {
        logf("start-up refused by the kernel");
        // authenticateToKernel may have registered a session for fd, so it ends before the
        // descriptor closes.
        endSession(fd);
        close(fd);
        return;
    }
    logf("connected to the kernel, %d containers listed", info.count);
    // kernelFd is set before adopt, so reports adopt queues go out on the next turn.
    kernelFd = fd;
    adopt(info);
    rxm_clear_syncinfo(&info);
}

void sendUpdates() {
    if (kernelFd < 0) return;
    time_t now = time(nullptr);
    for (Update &u : updates) {
        // An unanswered report is resent once 2 seconds have passed since its last send; new ones
        // go out at once.
        if (u.sentAt != 0 && now - u.sentAt < 2) continue;
        rxm_statusreq_t r{};
        r.rxmHost = const_cast<char *>(hostName.c_str());
        r.containerId = const_cast<char *>(u.id.c_str());
        r.state = u.state;
        rxm_init_execinfo(&r.exec);
        r.exec.pid = r.exec.pgid = u.pid;
        r.exec.rxmpid = r.exec.rxmpgid = getpid();
        r.exec.execUid = static_cast<int>(getuid());
        r.exec.execGid = static_cast<int>(getgid());
        r.exec.exitStatus = u.status;
        if (!sendMsg(kernelFd, RXM_STATUS_UPDATE, u.seqno, 0, &r, xdr_container_status_req,
                     xdrlen_container_status_req(&r))) {
            // A failed send drops the connection, marking every report unsent; the rest wait for
            // the next connection.
            closeKernel();
            return;
        }
        logf("status update %s state %d seqno %d", u.id.c_str(), u.state, u.seqno);
        u.sentAt = now;
    }
}

void takeKernelReply() {
    Message m;
    if (!readMessage(kernelFd, &m)) {
        logf("kernel connection lost");
        closeKernel();
        return;
    }
    // Messages other than status replies are read and ignored.
    if (m.header.opcode != RXM_STATUS_REPLY) return;
    rxm_statusreply_t r{};
    if (!decode(m, &r, xdr_container_status_reply)) return;
    logf("status reply %s seqno %d code %d", r.containerId, m.header.seqno, m.header.status);
    for (size_t i = 0; i < updates.size(); i++) {
        Update &u = updates[i];
        // Only a report sent on this connection and matching both id and number is settled;
        // replies matching none are ignored.
        if (u.id != r.containerId || u.seqno != m.header.seqno || u.sentAt == 0) continue;
        Update copy = u;
        updates.erase(updates.begin() + static_cast<long>(i));
        // With stale_update the answered report is queued once more as stale; the flag keeps it
        // from being queued a third time.
        if (settings.staleUpdate && !copy.stale) {
            copy.stale = true;
            copy.sentAt = 0;
            updates.push_back(copy);
        }
        break;
    }
    rxm_clear_statusreply(&r);
}

void sendScavenging() {
    // Each distinct code is sent once; lastScvg changes only after a successful send, so a failed
    // one is retried next turn.
    if (settings.scvg < 0 || settings.scvg == lastScvg || kernelFd < 0) return;
    host_scgv_status_req_t r{const_cast<char *>(hostName.c_str()), settings.scvg};
    if (sendMsg(kernelFd, RXM_HOST_SCVG, 0, 0, &r, xdr_host_scgv_status_req_t,
                xdrlen_host_scgv_status_req_t(&r)))
        lastScvg = settings.scvg;
}

void reap() {
    for (auto &[id, p] : procs)
        if (p.adopted && p.pidfd < 0 && !p.finished && kill(p.pid, 0) != 0) {
            logf("adopted container %s ended", id.c_str());
            report(id, ZOR_CONTAINER_FINISH, 0);
        }
    int status;
    pid_t pid;
    // Collects every ended child without blocking; the raw wait status is reported.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        for (auto &[id, p] : procs)
            if (p.pid == pid && !p.finished) {
                logf("container %s pid %d ended, status 0x%x", id.c_str(), pid, status);
                report(id, ZOR_CONTAINER_FINISH, status);
            }
}

int listenOn() {
    int fd = socket(listenAddr.ss_family, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR lets a restarted daemon bind the address while old connections are still
    // closing.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&listenAddr), listenLen) != 0 ||
        listen(fd, 64) != 0) {
        logf("cannot listen: %s", strerror(errno));
        // Without a listener nothing can be served, so the daemon exits with status 2.
        exit(2);
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    std::string listenText, kernelText;
    int opt;
    const char usage[] =
        "usage: rxm -n host -l address:port -k address:port [-s settings] [-o log] "
        "[-a plug-in -c parameter [-p own principal] [-P kernel principal]]\n";
    while ((opt = getopt(argc, argv, "hn:l:k:s:o:a:c:p:P:")) != -1) {
        switch (opt) {
            case 'h':
                fputs(usage, stdout);
                return 0;
            case 'a':
                authPath = optarg;
                break;
            case 'c':
                authConf = optarg;
                break;
            case 'p':
                ownPrincipal = optarg;
                break;
            case 'P':
                peerPrincipal = optarg;
                break;
            case 'n':
                hostName = optarg;
                break;
            case 'l':
                listenText = optarg;
                break;
            case 'k':
                kernelText = optarg;
                break;
            case 's':
                settingsPath = optarg;
                break;
            case 'o':
                logPath = optarg;
                break;
            default:
                break;
        }
    }
    if (hostName.empty() || !parseAddr(listenText, &listenAddr, &listenLen) ||
        !parseAddr(kernelText, &kernelAddr, &kernelLen)) {
        fputs(usage, stderr);
        return 2;
    }
    if (!authPath.empty() &&
        sec_loadplugin(authPath.c_str(), authConf.empty() ? nullptr : authConf.c_str(),
                       &authName) != SEC_OK) {
        fprintf(stderr, "rxm: cannot load the security plug-in %s\n", authPath.c_str());
        return 2;
    }
    // A log file that cannot be opened leaves logging on stderr.
    if (!logPath.empty())
        if (FILE *f = fopen(logPath.c_str(), "a")) logFile = f;
    // A mask inherited from whoever started us would pass on to the containers.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignoring SIGPIPE turns a write to a closed peer into an error return, which then ends that
    // connection.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);  // an inherited SIG_IGN would reap our children unseen
    struct sigaction sa {};
    // The handler only sets the flag; the loop notices it within one poll timeout of 100 ms.
    sa.sa_handler = [](int) { terminating = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int listener = listenOn();
    logf("listening on %s", listenText.c_str());
    std::vector<int> conns;
    // Each turn rereads settings, connects, sends a scavenging code, reaps, sends reports, then
    // polls once and serves whatever is ready.
    while (!terminating) {
        readSettings();
        if (settings.dieNow) {
            logf("dying now");
            _exit(3);
        }
        connectKernel();
        sendScavenging();
        reap();
        sendUpdates();
        // The poll array's order is fixed as listener, request connections, kernel connection,
        // then pidfds; the index k below walks it in that order.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        if (kernelFd >= 0) fds.push_back({kernelFd, POLLIN, 0});
        std::vector<std::string> watched;
        for (auto &[id, p] : procs)
            if (p.pidfd >= 0 && !p.finished) {
                fds.push_back({p.pidfd, POLLIN, 0});
                watched.push_back(id);
            }
        // A failed poll, such as one interrupted by SIGTERM, restarts the turn, which first checks
        // terminating.
        if (poll(fds.data(), fds.size(), 100) < 0) continue;
        size_t k = 1;
        std::vector<int> keep;
        for (int c : conns) {
            short ev = fds[k++].revents;
            // Stalled connections are stored as -c-1, a negative value poll ignores, so they stay
            // open and are never read.
            if (c < 0) {
                keep.push_back(c);
                continue;
            }
            // A hang-up or error also reaches takeRequest, whose read then fails and closes the
            // connection.
            if ((ev & (POLLIN | POLLHUP | POLLERR)) && takeRequest(c) != 0) {
                endSession(c);
                close(c);
            } else {
                keep.push_back(c);
            }
        }
        conns = keep;
        // A new connection joins after the connection loop, so it is first polled on the next
        // turn.
        if (fds[0].revents & POLLIN) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0 && settings.connect == "refuse") {
                close(c);
            } else if (c >= 0 && settings.connect == "stall") {
                logf("stalling a connection");
                conns.push_back(-c - 1);  // kept open, never read
            } else if (c >= 0) {
                // A peer that never finishes the exchange does not hold us.
                timeval limit{5, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                // The timeout stays set afterwards, so a later message that stops partway also
                // gives up after 5 seconds and closes the connection.
                if (authenticateKernel(c)) {
                    conns.push_back(c);
                } else {
                    close(c);
                }
            }
        }
        // The kernel slot exists only when kernelFd was open before poll; k still moves past it if
        // takeKernelReply closes the connection.
        if (kernelFd >= 0 && k < fds.size()) {
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) takeKernelReply();
            k++;
        }
        for (const std::string &id : watched) {
            if (k >= fds.size()) break;
            // A readable pidfd means the adopted process ended: the pidfd is closed and the
            // container reported finished with status 0.
            if (fds[k++].revents & POLLIN) {
                Proc &p = procs[id];
                close(p.pidfd);
                p.pidfd = -1;
                logf("adopted container %s ended", id.c_str());
                report(id, ZOR_CONTAINER_FINISH, 0);
            }
        }
    }
    logf("terminating");
    // On exit every unfinished container's process is killed.
    endAll();
    return 0;
}
