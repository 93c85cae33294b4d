/*
 * Logs a client connection on through a security plug-in. loadPlugin loads the plug-in once per
 * process. A context is then built with user, password and lifetime callbacks, an optional saved
 * credential is imported, and tokens go back and forth with the kernel until the plug-in completes
 * or refuses. zor_logon stores the finished context in conn->logonCtx under the connection mutex
 * and keeps user and password in recoverData. zor_renewcred repeats the exchange with the refresh
 * opcodes, and recover_logon repeats it straight on the socket; each then swaps the context in.
 * Failures set zor_errno and return -1, with -2 for refusals.
 */
#include "shared/libzor/zor_logon.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"

// Set once a load succeeds and never cleared, so later connections skip loading; it is read and
// written only under pluginMutex.
int zorSecPluginLoaded = 0;

namespace {

// Upper bound that zor_logon2 clamps a requested credential lifetime to.
constexpr int kMaxLifetime = 5270400;

// Serialises loadPlugin through ZorLibraryLock, together with pluginMutexReady.
pthread_mutex_t pluginMutex;
int pluginMutexReady = 0;

// How an exchange reaches the kernel: through callzorkd, or, during
// recovery, straight on the socket.
enum class Path { Call, Recovery };

// Shorthand for the error convention used throughout: set zor_errno, return -1.
int fail(int code) {
    zor_errno = code;
    return -1;
}

// Loads the security plug-in once per process: 0 loaded, 1 the default one
// is missing (the connection stays anonymous), -1 with 49.
int loadPlugin(zorConn *conn) {
    // The whole check-and-load runs under the lock, so two connections cannot load the plug-in at
    // the same time.
    ZorLibraryLock lock(&pluginMutexReady, &pluginMutex);
    if (zorSecPluginLoaded) return 0;
    const char *path = conn->openParams ? conn->openParams->confPath : nullptr;
    // The three lookups may set zor_errno for keys that are not configured. The saved code is
    // restored so a missing key leaves no error behind.
    int saved = zor_errno;
    char *name = zor_getconfvalue("TAV_SEC_PLUGIN", path);
    char *param = zor_getconfvalue("TAV_SEC_CONF", path);
    char *dir = zor_getconfvalue("TAV_LIBDIR", path);
    zor_errno = saved;
    std::string lib = name ? name : "sec_tav_default";
    bool configured = name != nullptr;
    // Tries the bare "<name>.so" first, then "<TAV_LIBDIR>/<name>.so" when TAV_LIBDIR is
    // non-empty. With nothing configured and TAV_LIBDIR=/opt/lib, that is "sec_tav_default.so",
    // then "/opt/lib/sec_tav_default.so".
    bool loaded = sec_loaddefault((lib + ".so").c_str(), param ? param : "") == SEC_OK ||
                  (dir && *dir &&
                   sec_loaddefault((std::string(dir) + "/" + lib + ".so").c_str(),
                                   param ? param : "") == SEC_OK);
    free(name);
    free(param);
    free(dir);
    if (loaded) {
        zorSecPluginLoaded = 1;
        return 0;
    }
    // Only a plug-in named in the configuration is an error when it cannot load. A missing default
    // gives 1.
    if (configured) return fail(49);
    return 1;
}

// Sends one token and returns the kernel's answer in *in; 0, or -1 with zor_errno.
int sendToken(zorConn *conn, Path path, bool renewal, char *token, int length, zor_lendata_t *in) {
    int opcode = renewal ? ZOR_REFRESH_CREDENTIAL : ZOR_LOGON;
    int expected = renewal ? ZOR_REFRESH_CREDENTIAL_REPLY : ZOR_LOGON_REPLY;
    zor_lendata_t out{length, token};
    int len = 0;
    char *msg = zor_encoderequest(
        opcode, xdrlen_zor_lendata(&out),
        [&](XDR *x, zor_msghdr *h) { return xdr_zor_lendata(x, &out, h); }, &len);
    if (!msg) return -1;
    zor_msghdr reply;
    char *body = nullptr;
    int n;
    if (path == Path::Call) {
        n = callzorkd(conn, msg, len, &reply, &body, expected);
        // Any callzorkd failure is reported as ZORE_CLUSTER_DOWN, replacing whatever code it left.
        if (n < 0) zor_errno = ZORE_CLUSTER_DOWN;
    } else {
        // Recovery reads the socket itself: anything else that arrives
        // before the answer belongs to the old session and is dropped.
        n = callzorkd_helper(conn, msg, len, &reply, &body);
        while (n >= 0 && reply.opcode != expected) {
            free(body);
            body = nullptr;
            n = callzorkd_helper(conn, nullptr, 0, &reply, &body);
        }
    }
    free(msg);
    if (n < 0) return -1;
    // A nonzero reply status becomes zor_errno as it is. The body is freed because nothing decodes
    // it.
    if (reply.status != 0) {
        free(body);
        return fail(reply.status);
    }
    // A success reply without a body cannot carry the answer token, so it fails with 13.
    if (n == 0) return fail(13);
    XDR xdrs;
    // Decodes the n body bytes into *in. The decoded data belongs to the caller, which runExchange
    // releases with free.
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    bool ok = xdr_zor_lendata(&xdrs, in, &reply);
    xdr_destroy(&xdrs);
    free(body);
    return ok ? 0 : fail(3);
}

// The error of a refused exchange.
int refusal(secCtx *ctx) {
    int kind = 0;
    // The plug-in's failure kind is mapped by zor_logonerror. If the plug-in cannot report one,
    // the result is ZORE_AUTH_FAILED. -2 keeps a refusal apart from transport failures.
    zor_errno = sec_ctx_geterror(ctx, &kind) == SEC_OK ? zor_logonerror(kind) : ZORE_AUTH_FAILED;
    return -2;
}

// The plug-in's exchange on `ctx`: 0, -1 (zor_errno set), -2 refused.
int runExchange(zorConn *conn, secCtx *ctx, Path path, bool renewal) {
    char *token = nullptr;
    int length = 0;
    int status = sec_ctx_clientfirst(ctx, &token, &length);
    // Each round sends the current token and hands the kernel's answer to sec_ctx_clientstep. The
    // loop ends when the plug-in completes, refuses or denies.
    while (status != SEC_AUTH_COMPLETE && status != SEC_AUTH_REFUSED && status != SEC_AUTH_DENIED) {
        // A plug-in that has nothing to send cannot go on.
        if (!token && status != SEC_AUTH_CONTINUE && status != SEC_OK) break;
        zor_lendata_t in{0, nullptr};
        int rc = sendToken(conn, path, renewal, token, length, &in);
        sec_freebuffer(&token);
        if (rc < 0) return -1;
        // Reset so a step that yields no token cannot leave the previous length behind.
        length = 0;
        status = sec_ctx_clientstep(ctx, in.data, in.count, &token, &length);
        free(in.data);
    }
    sec_freebuffer(&token);
    return status == SEC_AUTH_COMPLETE ? 0 : refusal(ctx);
}

// Callback list of a logon: user, password, lifetime.
struct Callbacks {
    // The lifetime text lives in the object, because list[2] points at it; the callbacks read it
    // for as long as the Callbacks object lives.
    char lifetime[16];
    secCallback list[4];
    Callbacks(zorConn *conn, const char *user, const char *password) {
        zor_credlifetime(conn, lifetime, sizeof lifetime);
        list[0] = {SEC_CB_PRINCIPAL, zor_seccallback, const_cast<char *>(user)};
        list[1] = {SEC_CB_PASSWORD, zor_seccallback, const_cast<char *>(password)};
        list[2] = {SEC_CB_LIFETIME, zor_seccallback, lifetime};
        // SEC_CB_END terminates the list handed to the plug-in.
        list[3] = {SEC_CB_END, nullptr, nullptr};
    }
};

// A new client context for the callbacks; 0, or -1 with zor_errno (-2 for
// failures retrying cannot mend).
int newContext(secCtx **ctx, const Callbacks &cbs) {
    int status = sec_ctx_newclient_default(ctx, cbs.list);
    if (status == SEC_OK) return 0;
    *ctx = nullptr;
    if (status == SEC_NO_MEMORY) return fail(2);
    // Out of memory gives -1, since a retry may succeed. A bad argument or any other setup failure
    // gives -2.
    zor_errno = status == SEC_BAD_ARGUMENT ? ZORE_BAD_ARG : ZORE_SECURITY_INIT;
    return -2;
}

// The exported credential as text; null when the plug-in has none.
char *exportCred(secCtx *ctx) {
    char *data = nullptr;
    int length = 0;
    // Failure, no data or a negative length yields null, and the plug-in buffer is still released.
    if (sec_ctx_exportcred(ctx, &data, &length) != SEC_OK || !data || length < 0) {
        sec_freebuffer(&data);
        return nullptr;
    }
    // Copies length bytes and adds a terminating NUL. Returns null if malloc fails.
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text) {
        memcpy(text, data, static_cast<size_t>(length));
        text[length] = '\0';
    }
    sec_freebuffer(&data);
    return text;
}

void freeSecret(char *s) {
    // Wipes the bytes up to the NUL before freeing, so a password does not stay in freed memory.
    if (s) OPENSSL_cleanse(s, strlen(s));
    free(s);
}

// Imports `cred`; -1 with 66 when it expired and no user and password can stand in.
int importCred(secCtx *ctx, const char *cred, bool userAndPassword) {
    // A null or empty credential imports nothing and succeeds.
    if (!cred || !*cred) return 0;
    int status = sec_ctx_importcred(ctx, cred, static_cast<int>(strlen(cred)));
    // Other import results are ignored. An expired credential is only fatal when user and password
    // cannot log on in its place.
    if (status == SEC_CRED_EXPIRED && !userAndPassword) return fail(66);
    return 0;
}

}  // namespace

// Maps a plug-in failure kind to a zor error. Every kind other than expiry and clock skew becomes
// ZORE_AUTH_FAILED.
int zor_logonerror(int kind) {
    switch (kind) {
        case SEC_FAIL_EXPIRED:
            return ZORE_CREDENTIAL_EXPIRED;
        case SEC_FAIL_CLOCK:
            return ZORE_CLOCK_SKEW;
        default:
            return ZORE_AUTH_FAILED;
    }
}

// Hands the plug-in a strdup copy of the string in arg, which the caller then owns. The length
// excludes the NUL. Returns 1 when an argument is missing or the copy fails.
int zor_seccallback(int, void *arg, char **text, int *length) {
    if (!arg || !text || !length) return 1;
    auto *s = static_cast<const char *>(arg);
    *text = strdup(s);
    if (!*text) return 1;
    *length = static_cast<int>(strlen(s));
    return 0;
}

// Writes the connection's positive credLifetime in decimal, else "546". Returns buf.
const char *zor_credlifetime(zorConn *conn, char *buf, int size) {
    if (conn && conn->credLifetime > 0)
        snprintf(buf, static_cast<size_t>(size), "%d", conn->credLifetime);
    else
        snprintf(buf, static_cast<size_t>(size), "546");
    return buf;
}

// On success *ctx holds a finished context owned by the caller. On any failure the context is
// freed and the failing zor_errno is kept; newContext's -2 becomes -1 here.
int zor_tokenexchange(zorConn *conn, secCtx **ctx, const char *user, const char *password,
                      char **cred, int renewal) {
    if (!conn || !ctx) return fail(1);
    Callbacks cbs(conn, user, password);
    if (newContext(ctx, cbs) != 0) return -1;
    // An expired credential is only excused when both user and password are given.
    if (importCred(*ctx, cred ? *cred : nullptr, user && password) < 0 ||
        runExchange(conn, *ctx, Path::Call, renewal != 0) != 0) {
        // Saved because freeing the context could overwrite zor_errno.
        int code = zor_errno;
        sec_ctx_freeclient(ctx);
        return fail(code);
    }
    return 0;
}

int zor_logon(zorConn *conn, const char *user, const char *password, char **cred) {
    if (!conn) return fail(1);
    {
        ZorConnLock lock(conn);
        if (conn->logonCtx) return fail(50);
    }
    int loaded = loadPlugin(conn);
    if (loaded < 0) return -1;
    // No default plug-in: the connection stays anonymous, and the call succeeds without a context.
    if (loaded > 0) return 0;
    secCtx *ctx = nullptr;
    if (zor_tokenexchange(conn, &ctx, user, password, cred, 0) < 0) return -1;

    // The copies are made before taking the lock. If any copy fails, all are released and the
    // context is freed, with 2.
    char *newUser = user ? strdup(user) : nullptr;
    char *newPassword = password ? strdup(password) : nullptr;
    if ((user && !newUser) || (password && !newPassword)) {
        free(newUser);
        freeSecret(newPassword);
        sec_ctx_freeclient(&ctx);
        return fail(2);
    }
    // *cred is replaced with the newly exported credential, or with null when the plug-in exports
    // none.
    if (cred) {
        free(*cred);
        *cred = exportCred(ctx);
    }
    ZorConnLock lock(conn);
    if (conn->logonCtx) {  // another thread logged on meanwhile
        free(newUser);
        freeSecret(newPassword);
        sec_ctx_freeclient(&ctx);
        return fail(50);
    }
    conn->logonCtx = ctx;
    // The swaps leave the old values in newUser and newPassword, so the frees below release them
    // and wipe the old password.
    if (user) std::swap(conn->recoverData.user, newUser);
    if (password) std::swap(conn->recoverData.password, newPassword);
    free(newUser);
    freeSecret(newPassword);
    return 0;
}

int zor_logon2(zorConn *conn, const char *user, const char *password, char **cred, int lifetime) {
    if (!conn || lifetime <= 0) return fail(1);
    {
        ZorConnLock lock(conn);
        // Clamped and stored before zor_logon, whose Callbacks read it. For example, a request of
        // 9000000 stores kMaxLifetime.
        conn->credLifetime = lifetime > kMaxLifetime ? kMaxLifetime : lifetime;
    }
    return zor_logon(conn, user, password, cred);
}

int zor_logoff(zorConn *conn) {
    if (!conn) return fail(1);
    {
        ZorConnLock lock(conn);
        // Not logged on: success without contacting the kernel.
        if (!conn->logonCtx) return 0;
    }
    int len = 0;
    char *msg = zor_headeronly(ZOR_LOGOFF, &len);
    if (!msg) return fail(2);
    zor_msghdr reply;
    int n = callzorkd(conn, msg, len, &reply, nullptr, ZOR_LOGOFF_ACK);
    free(msg);
    // Any transport failure becomes 25, and the context stays in place.
    if (n < 0) return fail(25);
    if (reply.status != 0) return fail(reply.status);
    ZorConnLock lock(conn);
    // Reset so a later logon without zor_logon2 sends the default lifetime.
    conn->credLifetime = 0;
    if (conn->logonCtx && sec_ctx_freeclient(&conn->logonCtx) != SEC_OK) return fail(43);
    return 0;
}

int zor_renewcred(zorConn *conn, char **cred) {
    if (!conn || !cred) return fail(1);
    char *current = nullptr;
    {
        ZorConnLock lock(conn);
        // All three checks and the export happen under one hold of the mutex. The exported
        // credential seeds the renewal.
        if (!conn->logonCtx) return fail(45);
        if (conn->recovering) return fail(64);
        if (!(current = exportCred(conn->logonCtx))) return fail(45);
    }
    secCtx *ctx = nullptr;
    // Without user and password, an expired credential fails here with 66.
    int rc = zor_tokenexchange(conn, &ctx, nullptr, nullptr, &current, 1);
    free(current);
    if (rc < 0) return -1;
    char *text = exportCred(ctx);
    ZorConnLock lock(conn);
    // Recovery rebuilds the context itself; a renewal must not replace it.
    if (conn->recovering || !conn->logonCtx) {
        free(text);
        sec_ctx_freeclient(&ctx);
        return fail(64);
    }
    // The old context is freed and replaced. *cred receives the new credential text, which may be
    // null, and the caller owns it.
    sec_ctx_freeclient(&conn->logonCtx);
    conn->logonCtx = ctx;
    *cred = text;
    return 0;
}

// Passes the five arguments to the plug-in under the connection mutex. Its status is mapped to 0,
// 2, 1 or 43.
int zor_seccall(zorConn *conn, void *a1, void *a2, void *a3, void *a4, void *a5) {
    if (!conn) return fail(1);
    ZorConnLock lock(conn);
    if (!conn->logonCtx) return fail(45);
    switch (sec_ctx_call(conn->logonCtx, a1, a2, a3, a4, a5)) {
        case SEC_OK:
            return 0;
        case SEC_NO_MEMORY:
            return fail(2);
        case SEC_BAD_ARGUMENT:
            return fail(1);
        default:
            return fail(43);
    }
}

// Rebuilds the logon during recovery from recoverData and the current credential, exchanging
// tokens directly on the socket. Returns 0, -1 or -2, leaving the old context in place on failure.
int recover_logon(zorConn *conn) {
    const char *user = conn->recoverData.user;
    const char *password = conn->recoverData.password;
    Callbacks cbs(conn, user, password);
    char *cred = conn->logonCtx ? exportCred(conn->logonCtx) : nullptr;
    secCtx *ctx = nullptr;
    int rc = newContext(&ctx, cbs);
    if (rc != 0) {
        free(cred);
        return rc;
    }
    // An expired credential without stored user and password counts as unmendable, -2, with
    // zor_errno 66.
    if (importCred(ctx, cred, user && password) < 0) {
        rc = -2;
    } else {
        rc = runExchange(conn, ctx, Path::Recovery, false);
    }
    free(cred);
    if (rc != 0) {
        // Saved across the free, so the caller sees the exchange's error.
        int code = zor_errno;
        sec_ctx_freeclient(&ctx);
        zor_errno = code;
        return rc;
    }
    ZorConnLock lock(conn);
    // The previous context, if any, is freed only once the new one has succeeded.
    if (conn->logonCtx) sec_ctx_freeclient(&conn->logonCtx);
    conn->logonCtx = ctx;
    return 0;
}
