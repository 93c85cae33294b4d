// Finding the controller, connecting, one exchange, logon and the release
// of the logon.
#include "tavsc/proto/client/tsc_client.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/net/sockaddr.h"
#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/rt/zor_error.h"
#include "tavsc/proto/client/tsc_client_internal.h"
#include "shared/libzor/zor_calls.h"

namespace {

// Both time-outs are in seconds; tsc_readTimeouts falls back to them when tav.conf gives no value
// or a negative one.
constexpr int kDefaultConnectTimeout = 5;  // seconds
constexpr int kDefaultReadTimeout = 60;
const char kControllerClient[] = "TAV_SERVICE_CONTROLLER";
const char kDefaultPlugin[] = "sec_tav_default";
const char kLifetime[] = "546";  // the kernel client library's default offer

// These are atomic because each tsc_connect rewrites them while other threads may be reading them.
std::atomic<int> connectTimeout{kDefaultConnectTimeout};
std::atomic<int> readTimeout{kDefaultReadTimeout};

// The controller's address, once found, stands in the process environment
// from these buffers; every thread reads and writes them under one mutex.
std::mutex envMutex;
// putenv keeps the pointer it is given instead of copying the string, so these buffers must live
// for the whole process. A host longer than the room left after "TAV_SC_HOST=" is refused in
// tsc_findController.
char hostEnv[1100];
char portEnv[32];

std::mutex pluginMutex;
// pluginLoaded is set only after a successful load, so a missing default plug-in is looked for
// again on every logon.
bool pluginLoaded = false;

std::string confValue(const char *key) {
    char *value = zor_getconfvalue(key, nullptr);
    // A missing key gives an empty string; the malloc'd value is freed here.
    std::string out = value ? value : "";
    free(value);
    return out;
}

void setError(int n) {
    tscerrno = n;
}

// The host and port of a registration description "url=host:port": the
// host runs from after the first "=" to the first ":".
bool parseDescription(const char *text, std::string *host, int *port) {
    // For "url=ctl1:7000" the host is "ctl1" and the port is 7000. "url=:7000" gives an empty
    // host, a ":" before the "=" fails, and a port that atoi reads as 0 or less fails.
    if (!text) return false;
    const char *eq = strchr(text, '=');
    const char *colon = strchr(text, ':');
    if (!eq || !colon || colon < eq) return false;
    *host = std::string(eq + 1, colon);
    *port = atoi(colon + 1);
    return !host->empty() && *port > 0;
}

int mapHandshakeError(int err) {
    switch (err) {
        case ZORE_SSL_CERT:  // the certificate's name refused
            return TSCE_SSL_CERT;
        case ZORE_SSL_CONF:  // configuration
            return TSCE_SSL_CONF;
        case ZORE_TIMEOUT:  // time-out
            return TSCE_TIMEOUT;
        default:
            // Any handshake error other than these three is reported as TSCE_SSL_API.
            return TSCE_SSL_API;
    }
}

// A new socket for `addr`, connected within the connect time-out; -1 when
// none could be made (error 10) or the connection failed (no error set).
int connectTo(sockaddr_storage *addr, bool *noSocket) {
    *noSocket = false;
    // noSocket separates a local failure to create a socket, which tsc_connect does not retry,
    // from a failed connect, which makes tsc_connect look the controller up again. SOCK_CLOEXEC
    // keeps the socket out of exec'd children.
    int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *noSocket = true;
        setError(TSCE_SOCKET);
        return -1;
    }
    // The connect time-out is held in seconds and passed in milliseconds.
    if (_chanConnect_(fd, addr, connectTimeout * 1000) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Resolves the controller found by tsc_findController.
bool resolve(const char *host, int port, sockaddr_storage *addr) {
    if (gethostaddrex(addr, host) < 0) return false;
    sockaddr_setPort(addr, htons(static_cast<uint16_t>(port)));
    return true;
}

}  // namespace

// Unless retry is set, a host and port already in the environment are used first; otherwise the
// kernel is asked, and the result is written to the environment so that later calls skip the
// kernel.
int tsc_findController(char **host, int *port, int retry) {
    if (!host || !port) {
        setError(TSCE_SYSTEM);
        return -1;
    }
    *host = nullptr;
    if (!retry) {
        // The environment is read under envMutex because this function's own putenv calls may
        // change it at the same time.
        std::lock_guard<std::mutex> lock(envMutex);
        const char *h = getenv("TAV_SC_HOST");
        const char *p = getenv("TAV_SC_PORT");
        // A non-numeric or non-positive port makes the environment entry count as absent.
        int value = p ? atoi(p) : 0;
        if (h && *h && value > 0) {
            *host = strdup(h);
            *port = value;
            if (!*host) {
                setError(TSCE_NO_MEM);
                return -1;
            }
            return 0;
        }
    }
    zorConn *kernel = zor_open(nullptr);
    if (!kernel) {
        setError(TSCE_NO_MASTER);
        return -1;
    }
    zor_clientinfo_t *clients = nullptr;
    // Only the first client located is used.
    int n = zor_locate(kernel, kControllerClient, &clients);
    zor_close(kernel);
    std::string found;
    int foundPort = 0;
    bool ok = n > 0 && parseDescription(clients[0].description, &found, &foundPort);
    zor_free_clientinfos(&clients, n);
    if (!ok) {
        setError(TSCE_NO_RESPONSE);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(envMutex);
        int a = snprintf(hostEnv, sizeof hostEnv, "TAV_SC_HOST=%s", found.c_str());
        // A host that would be truncated is refused rather than published cut short.
        if (a < 0 || static_cast<size_t>(a) >= sizeof hostEnv) {
            hostEnv[0] = '\0';
            setError(TSCE_NO_RESPONSE);
            return -1;
        }
        snprintf(portEnv, sizeof portEnv, "TAV_SC_PORT=%d", foundPort);
        putenv(hostEnv);
        putenv(portEnv);
    }
    *host = strdup(found.c_str());
    if (!*host) {
        setError(TSCE_NO_MEM);
        return -1;
    }
    *port = foundPort;
    return 0;
}

int tsc_readTimeouts() {
    const char *dir = getenv("TAV_ENVDIR");
    if (!dir) dir = getenv("TAV_CONFDIR");
    if (!dir) dir = "/etc";
    // With TAV_ENVDIR "." the file read is "./tav.conf", which is how the example program points
    // at the cluster directory. A file that cannot be read makes tsc_connect fail.
    std::string path = std::string(dir) + "/tav.conf";
    confParam table[] = {{"TAV_CONNECT_TIMEOUT", nullptr}, {"TAV_READ_TIMEOUT", nullptr}, {}};
    if (zor_readconffile(path.c_str(), table) < 0) {
        zor_freeconf(table);
        return -1;
    }
    zor_confenv(table);
    // A missing or negative value takes the default, while 0 is kept. A non-numeric value reads as
    // 0, so TAV_READ_TIMEOUT=abc gives a read time-out of 0.
    int c = table[0].value ? atoi(table[0].value) : -1;
    int r = table[1].value ? atoi(table[1].value) : -1;
    connectTimeout = c < 0 ? kDefaultConnectTimeout : c;
    readTimeout = r < 0 ? kDefaultReadTimeout : r;
    zor_freeconf(table);
    return 0;
}

int tsc_readTimeoutSeconds() {
    return readTimeout;
}

// This also works on a half-built connection, because tsc_connect callocs the struct and sets sock
// to -1 before anything can fail.
void tsc_closeConnection(tsc_conn_t *conn) {
    if (!conn) return;
    if (conn->ssl) sslfree(conn->ssl);
    if (conn->sslCtx) sslctxfree(conn->sslCtx);
    free(conn->tsParams);
    if (conn->security) sec_ctx_freeclient(&conn->security);
    free(conn->callbacks);
    if (conn->sock >= 0) close(conn->sock);
    free(conn);
}

tsc_conn_t *tsc_connect() {
    // The time-outs are read again on every connection, so a change in tav.conf applies from the
    // next one on.
    if (tsc_readTimeouts() < 0) return nullptr;
    auto *conn = static_cast<tsc_conn_t *>(calloc(1, sizeof(tsc_conn_t)));
    if (!conn) {
        setError(TSCE_NO_MEM);
        return nullptr;
    }
    conn->sock = -1;
    char *host = nullptr;
    int port = 0;
    sockaddr_storage addr{};
    if (tsc_findController(&host, &port, 0) < 0 || !resolve(host, port, &addr)) {
        free(host);
        tsc_closeConnection(conn);
        return nullptr;
    }
    // TLS is used when TAV_TRANSPORT_SECURITY equals SSL, ignoring case. The TLS context is made
    // before the socket connects, and tsParams is freed by tsc_closeConnection.
    if (strcasecmp(confValue("TAV_TRANSPORT_SECURITY").c_str(), "SSL") == 0) {
        conn->tls = 1;
        char *params = zor_getconfvalue("TAV_CLIENT_TS_PARAMS", nullptr);
        conn->tsParams = params;  // none: every default
        if (!(conn->sslCtx = sslmakectx(conn->tsParams, 0))) {
            setError(zor_errno == ZORE_NO_MEM     ? TSCE_NO_MEM
                     : zor_errno == ZORE_SSL_CONF ? TSCE_SSL_CONF
                                                  : TSCE_SSL_API);
            free(host);
            tsc_closeConnection(conn);
            return nullptr;
        }
    }
    bool noSocket = false;
    conn->sock = connectTo(&addr, &noSocket);
    // The lookup is retried exactly once, and only when a socket was made but the connect failed.
    if (conn->sock < 0 && !noSocket) {
        // The address may be stale: ask the kernel once more.
        free(host);
        host = nullptr;
        if (tsc_findController(&host, &port, 1) < 0 || !resolve(host, port, &addr)) {
            free(host);
            tsc_closeConnection(conn);
            return nullptr;
        }
        conn->sock = connectTo(&addr, &noSocket);
        // If the second connect also fails after a socket was made, the error is TSCE_NO_RESPONSE.
        if (conn->sock < 0 && !noSocket) setError(TSCE_NO_RESPONSE);
    }
    if (conn->sock < 0) {
        free(host);
        tsc_closeConnection(conn);
        return nullptr;
    }
    // The handshake receives the host name used to connect and the read time-out in milliseconds.
    if (conn->tls && chanSSLConnect(conn->sslCtx, &conn->ssl, conn->tsParams, "tavsc", host,
                                    conn->sock, readTimeout * 1000) < 0) {
        setError(mapHandshakeError(zor_errno));
        free(host);
        tsc_closeConnection(conn);
        return nullptr;
    }
    free(host);
    return conn;
}

int tsc_connwrite(tsc_conn_t *conn, const char *buf, int n) {
    // Both helpers move all n bytes or fail; callers compare the result with n.
    return conn->tls ? _sslWriteAll_(conn->ssl, buf, n) : _chanWriteAll_(conn->sock, buf, n);
}

int tsc_connread(tsc_conn_t *conn, char *buf, int n) {
    return conn->tls ? _sslReadAll_(conn->ssl, buf, n) : _chanReadAll_(conn->sock, buf, n);
}

bool tsc_connpending(tsc_conn_t *conn) {
    // Only a TLS connection can have data buffered beyond what the socket reports.
    return conn->tls && conn->ssl && SSL_pending(conn->ssl) > 0;
}

int tsc_readmessage(tsc_conn_t *conn, zor_msghdr *header, char **body, bool lock) {
    *body = nullptr;
    char head[ZOR_MSGHDR_SIZE];
    // The lock is taken only around each read, not while decoding or allocating. Only the
    // notification thread passes lock as true.
    if (lock) pthread_mutex_lock(&conn->mutex);
    int n = tsc_connread(conn, head, ZOR_MSGHDR_SIZE);
    if (lock) pthread_mutex_unlock(&conn->mutex);
    if (n != ZOR_MSGHDR_SIZE) return TSCE_SOCKET;
    XDR xdrs;
    xdrmem_create(&xdrs, head, ZOR_MSGHDR_SIZE, XDR_DECODE);
    bool ok = xdr_header(&xdrs, header);
    xdr_destroy(&xdrs);
    // A body the protocol never sends is refused before anything is allocated.
    if (!ok || header->length < 0 || header->length > TSC_MAXBODY) return TSCE_XDR;
    // A message with only a header returns 0 with *body left null.
    if (header->length == 0) return 0;
    *body = static_cast<char *>(malloc(static_cast<size_t>(header->length)));
    if (!*body) return TSCE_NO_MEM;
    if (lock) pthread_mutex_lock(&conn->mutex);
    n = tsc_connread(conn, *body, header->length);
    if (lock) pthread_mutex_unlock(&conn->mutex);
    // On a short read the body is freed, so the caller never receives a partial body.
    if (n != header->length) {
        free(*body);
        *body = nullptr;
        return TSCE_SOCKET;
    }
    return 0;
}

int tsc_exchange(tsc_conn_t *conn, char *request, int len, zor_msghdr *reply, char **body,
                 int expected) {
    if (!conn || !request || !reply || !body) {
        setError(TSCE_BAD_ARG);
        return -1;
    }
    *body = nullptr;
    if (tsc_connwrite(conn, request, len) != len) {
        setError(TSCE_SOCKET);
        return -1;
    }
    // The wait is skipped when TLS already holds data for the reply.
    if (!tsc_connpending(conn) && _chanWaitRead_(conn->sock, readTimeout * 1000) <= 0) {
        setError(TSCE_TIMEOUT);
        return -1;
    }
    int err = tsc_readmessage(conn, reply, body, false);
    // A reply with the wrong opcode counts as a socket error. A reply with a nonzero status still
    // returns 0, and its status is left for the caller to inspect.
    if (err == 0 && reply->opcode != expected) err = TSCE_SOCKET;
    if (err) {
        free(*body);
        *body = nullptr;
        setError(err);
        return -1;
    }
    return 0;
}

namespace {

// Loads the security plug-in once per process. 0 loaded; 1 the default is
// missing (go on without logon); -1 a named one cannot load (error 16).
int loadPlugin() {
    std::lock_guard<std::mutex> lock(pluginMutex);
    if (pluginLoaded) return 0;
    std::string named = confValue("TAV_SEC_PLUGIN");
    std::string name = named.empty() ? kDefaultPlugin : named;
    char *param = zor_getconfvalue("TAV_SEC_CONF", nullptr);
    // The bare file name is tried first. If that fails, the file is looked for in TAV_LIBDIR,
    // taken from the environment or else from the configuration. For example, TAV_LIBDIR "lib"
    // tries "lib/sec_tav_default.so" next.
    int status = sec_loaddefault((name + ".so").c_str(), param);
    if (status != SEC_OK) {
        const char *env = getenv("TAV_LIBDIR");
        std::string dir = env ? env : confValue("TAV_LIBDIR");
        if (!dir.empty()) status = sec_loaddefault((dir + "/" + name + ".so").c_str(), param);
    }
    free(param);
    if (status == SEC_OK) {
        pluginLoaded = true;
        return 0;
    }
    // A plug-in that the configuration names explicitly must load; only a missing default lets the
    // call go on without a logon.
    if (!named.empty()) {
        setError(TSCE_SECURITY_INIT);
        return -1;
    }
    return 1;
}

// Sends one token as request 12 and returns the controller's answer token.
int tokenRound(tsc_conn_t *conn, char *token, int length, zor_lendata_t *answer) {
    zor_lendata_t block{length, token};
    // The buffer is sized exactly: the header plus the encoded length of the token block.
    int size = ZOR_MSGHDR_SIZE + xdrlen_zor_lendata(&block);
    std::string buf(static_cast<size_t>(size), '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = TSC_SECURITY_CONTEXT;
    bool ok = xdr_encodeMsg(&xdrs, &block, &header, xdr_zor_lendata);
    xdr_destroy(&xdrs);
    if (!ok) return TSCE_XDR;
    zor_msghdr reply;
    char *body = nullptr;
    // Any exchange failure is reported as TSCE_NO_RESPONSE, replacing the error set by
    // tsc_exchange.
    if (tsc_exchange(conn, buf.data(), ZOR_MSGHDR_SIZE + header.length, &reply, &body,
                     TSC_SECURITY_CONTEXT_REPLY) < 0)
        return TSCE_NO_RESPONSE;
    if (reply.status != 0) {
        free(body);
        return reply.status;
    }
    // A successful reply must carry the answer token; an empty body is a protocol error.
    if (!body) return TSCE_BAD_PROTOCOL;
    xdrmem_create(&xdrs, body, static_cast<u_int>(reply.length), XDR_DECODE);
    // The decoder allocates answer.data, and logon frees it after each step.
    ok = xdr_zor_lendata(&xdrs, answer, &reply);
    xdr_destroy(&xdrs);
    free(body);
    return ok ? TSCE_OK : TSCE_XDR;
}

int failedLogon(secCtx *ctx, int status) {
    // A memory failure is reported as TSCE_NO_MEM. Otherwise the plug-in's own error code is
    // translated by tsc_secerrno, and TSCE_AUTH_FAILED is used when the plug-in gives none.
    int code = 0;
    if (status == SEC_NO_MEMORY) return TSCE_NO_MEM;
    if (sec_ctx_geterror(ctx, &code) == SEC_OK) return tsc_secerrno(code);
    return TSCE_AUTH_FAILED;
}

// The exchange of tokens on a connected connection; 0 or the error.
int logon(tsc_conn_t *conn, const char *user, const char *password, char **credential) {
    // The plug-in pulls the user, the password and the lifetime offer through these callbacks;
    // SEC_CB_END ends the list.
    secCallback callbacks[] = {
        {SEC_CB_PRINCIPAL, tsc_dupCallback, const_cast<char *>(user)},
        {SEC_CB_PASSWORD, tsc_dupCallback, const_cast<char *>(password)},
        {SEC_CB_LIFETIME, tsc_dupCallback, const_cast<char *>(kLifetime)},
        {SEC_CB_END, nullptr, nullptr},
    };
    int status = sec_ctx_newclient_default(&conn->security, callbacks);
    if (status != SEC_OK) {
        // The context pointer is cleared, so tsc_closeConnection and tsc_releaseSecurity do not
        // free a context that was never made.
        conn->security = nullptr;
        return status == SEC_NO_MEMORY      ? TSCE_NO_MEM
               : status == SEC_BAD_ARGUMENT ? TSCE_BAD_ARG
                                            : TSCE_SECURITY_INIT;
    }
    // A stored non-empty credential is imported first. An expired one is fatal only when there is
    // no user and password to fall back on; any other import result is ignored, and the token
    // exchange goes ahead.
    if (credential && *credential && **credential) {
        status =
            sec_ctx_importcred(conn->security, *credential, static_cast<int>(strlen(*credential)));
        if (status == SEC_CRED_EXPIRED && (!user || !password)) return TSCE_CREDENTIAL_EXPIRED;
    }
    char *token = nullptr;
    int length = 0;
    status = sec_ctx_clientfirst(conn->security, &token, &length);
    // Each round sends the current token, gets the controller's answer and feeds it to the next
    // step, for as long as the plug-in asks to continue. The token is freed before returning on an
    // error.
    while (status == SEC_AUTH_CONTINUE) {
        zor_lendata_t answer{};
        int err = tokenRound(conn, token, length, &answer);
        sec_freebuffer(&token);
        if (err) return err;
        status = sec_ctx_clientstep(conn->security, answer.data, answer.count, &token, &length);
        free(answer.data);
    }
    sec_freebuffer(&token);
    // Both SEC_OK and SEC_AUTH_COMPLETE count as success.
    if (status != SEC_OK && status != SEC_AUTH_COMPLETE) return failedLogon(conn->security, status);
    if (credential) {
        char *data = nullptr;
        int len = 0;
        // A successfully exported credential replaces *credential, freeing the old one. If the
        // export fails, the old credential is kept.
        if (sec_ctx_exportcred(conn->security, &data, &len) == SEC_OK && data) {
            char *copy = strndup(data, static_cast<size_t>(len));
            sec_freebuffer(&data);
            if (!copy) return TSCE_NO_MEM;
            free(*credential);
            *credential = copy;
        }
    }
    return 0;
}

}  // namespace

tsc_conn_t *tsc_authenticate(const char *user, const char *password, char **credential) {
    tsc_conn_t *conn = tsc_connect();
    if (!conn) return nullptr;
    // The connection is made before the plug-in is loaded, so a plug-in failure still closes a
    // live connection.
    int loaded = loadPlugin();
    if (loaded < 0) {
        tsc_closeConnection(conn);
        return nullptr;
    }
    if (loaded > 0) return conn;  // no plug-in: the controller judges the request alone
    if (int err = logon(conn, user, password, credential)) {
        setError(err);
        tsc_closeConnection(conn);
        return nullptr;
    }
    return conn;
}

int tsc_releaseSecurity(tsc_conn_t *conn) {
    // Without a logon, for example when no plug-in was loaded, there is nothing to release, and
    // the call returns 0.
    if (!conn || !conn->security) return 0;
    char head[ZOR_MSGHDR_SIZE];
    XDR xdrs;
    xdrmem_create(&xdrs, head, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = TSC_SECURITY_CONTEXT_RELEASE;
    // The release request is header-only and fits exactly in head.
    xdr_encodeMsg(&xdrs, nullptr, &header);
    xdr_destroy(&xdrs);
    zor_msghdr reply;
    char *body = nullptr;
    int rc = 0;
    if (tsc_exchange(conn, head, ZOR_MSGHDR_SIZE, &reply, &body,
                     TSC_SECURITY_CONTEXT_RELEASE_REPLY) < 0) {
        setError(TSCE_NO_RESPONSE);
        rc = -1;
    } else if (reply.status != 0) {
        setError(reply.status);
        rc = -1;
    }
    free(body);
    // The context is freed even when the exchange failed, and security is cleared so that
    // tsc_closeConnection does not free it again.
    if (sec_ctx_freeclient(&conn->security) != SEC_OK) {
        setError(TSCE_AUTH_FAILED);
        rc = -1;
    }
    conn->security = nullptr;
    return rc;
}
