#include "shared/channel/channel_auth.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/channel/channel_internal.h"
#include "shared/misc/zor_log.h"

namespace {

constexpr int kTextSize = 512;
// Bytes a counted block adds around its data at most.
constexpr int kLendataOverhead = 12;
// A wrapped message's front: the header, then the count twice.
constexpr int kWrappedFront = ZOR_MSGHDR_SIZE + 8;
// Where the opcode lies in a header.
constexpr int kOpcodeAt = 4;

// The 4-byte word at `p` as XDR codes an int (big-endian). Messages of every
// wrap and unwrap are framed through these: an XDR stream per message costs
// more than the few words it codes.
int32_t wordAt(const char *p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return static_cast<int32_t>(ntohl(w));
}

void putWord(char *p, int32_t value) {
    uint32_t w = htonl(static_cast<uint32_t>(value));
    memcpy(p, &w, sizeof w);
}

const char *orEmpty(const char *s) {
    return s ? s : "";
}

bool clientSide(const channel_t *chan) {
    return (chan->flags & CHAN_FLAG_AUTHCLIENT) != 0;
}

chanbuf_t *firstEntry(list_ *queue) {
    return queue->num > 0 ? reinterpret_cast<chanbuf_t *>(queue->forw) : nullptr;
}

bool complete(const chanbuf_t *e) {
    return e && e->offset == e->len;
}

int opcodeOf(const chanbuf_t *e) {
    zor_msghdr hdr;
    if (e->len < ZOR_MSGHDR_SIZE || !chanDecodeHeader_(e->data, &hdr)) return 0;
    return hdr.opcode;
}

// One read into an entry: true when bytes came in. End of file and errors
// other than EINTR and EAGAIN break the channel.
bool readInto(channel_t *chan, chanbuf_t *e) {
    // Messages here never exceed one allocation step: room is never short.
    int room = chanRecvRoom_(e);
    if (room <= 0) return false;
    ssize_t n = read(chan->fd, e->data + e->offset, static_cast<size_t>(room));
    if (n > 0) {
        e->offset += static_cast<int>(n);
        return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) chan->event = CHAN_EV_ERROR;
    return false;
}

// The loaded plug-in entry of the given side whose name is the `n` bytes at
// `name`. The entries live in the channel layer's copy of the parameter block
// until the next _chanInit_, which releases every channel first.
zorChanPlugin *findEntry(const char *name, size_t n, bool serverSide) {
    const zorChanParams *params = chanParams_();
    if (!params || !name) return nullptr;
    for (const zorChanPlugin &p : params->plugins) {
        if (!p.name || (p.kind == 1) != serverSide) continue;
        if (strlen(p.name) == n && memcmp(p.name, name, n) == 0)
            return const_cast<zorChanPlugin *>(&p);
    }
    return nullptr;
}

void bindEntry(channel_t *chan, zorChanPlugin *p) {
    chan->callbacks[0] = {SEC_CB_PRINCIPAL, channelcallback, p->ownPrincipal};
    chan->callbacks[1] = {SEC_CB_PEER, channelcallback, p->peerPrincipal};
    chan->callbacks[2] = {SEC_CB_END, nullptr, nullptr};
    chan->pluginName = p->name;
}

const char *ownPrincipal(const channel_t *chan) {
    return orEmpty(static_cast<const char *>(chan->callbacks[0].arg));
}

const char *peerPrincipal(const channel_t *chan) {
    return orEmpty(static_cast<const char *>(chan->callbacks[1].arg));
}

void destroyContext(channel_t *chan) {
    if (!chan->authCtx) return;
    if (clientSide(chan)) {
        sec_ctx_freeclient(&chan->authCtx);
    } else {
        sec_ctx_freeserver(&chan->authCtx);
    }
    // A plug-in that refuses to destroy its context cannot be asked again.
    chan->authCtx = nullptr;
    chan->authUser = nullptr;
}

// The message as text for the LC_AUTH log: bytes outside 32 to 126 as '.'.
std::string printable(const char *data, int len) {
    std::string text(data, static_cast<size_t>(len));
    for (char &c : text) {
        if (c < 32 || c > 126) c = '.';
    }
    return text;
}

// Message integrity failed on this channel: the client side breaks, the
// server side answers -5. Either way nothing is wrapped or unwrapped again.
int integrityFailure(channel_t *chan) {
    chan->flags |= CHAN_FLAG_INTEGRITY;
    if (clientSide(chan)) {
        chan->event = CHAN_EV_ERROR;
    } else {
        _chanauthErrorReply_(chan, CHAN_OP_INTEGRITY);
    }
    return -1;
}

// The session's credential expired: the client side breaks, the server side
// is released.
int credentialExpired(channel_t *chan) {
    if (clientSide(chan)) {
        chan->event = CHAN_EV_ERROR;
    } else {
        chan->state = CHAN_DORMANT;
    }
    return -1;
}

// Encodes `data` as the counted body of a message with `opcode`: a new buffer
// and its length, or null.
char *encodeCounted(int opcode, char *data, int count, int *len) {
    if (count < 0 || count > ZOR_CHAN_MAXBODY - kLendataOverhead) return nullptr;
    zor_lendata_t block{count, data};
    int size = xdrlen_zor_lendata(&block) + ZOR_MSGHDR_SIZE;
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!buf) return nullptr;
    zor_msghdr hdr;
    zor_initheader(&hdr);
    hdr.opcode = opcode;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_encodeMsg(&xdrs, &block, &hdr, xdr_zor_lendata);
    *len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return nullptr;
    }
    return buf;
}

// Frames the first `count` bytes of `data`, a malloc'd buffer this takes
// over, as the counted body of a message with `opcode`, as encodeCounted
// would, but in the same buffer grown for the header and the count words:
// the message and its length, or null (the buffer freed).
char *frameCounted(int opcode, char *data, int count, int *len) {
    if (count < 0 || count > ZOR_CHAN_MAXBODY - kLendataOverhead) {
        free(data);
        return nullptr;
    }
    int padded = (count + 3) & ~3;
    auto *buf = static_cast<char *>(realloc(data, static_cast<size_t>(kWrappedFront + padded)));
    if (!buf) {
        free(data);
        return nullptr;
    }
    memmove(buf + kWrappedFront, buf, static_cast<size_t>(count));
    memset(buf + kWrappedFront + count, 0, static_cast<size_t>(padded - count));
    // The words of a header from zor_initheader, then the count twice.
    const int32_t front[kWrappedFront / 4] = {
        ZOR_PROTOCOL_VERSION, opcode, 8 + padded, 0, 0, 0, 0, count, count};
    for (int i = 0; i < kWrappedFront / 4; i++) putWord(buf + 4 * i, front[i]);
    *len = kWrappedFront + padded;
    return buf;
}

// Decodes the counted body of a complete message into `block` (allocated):
// 0, -1 for a bad header, -2 for a bad body.
int decodeCounted(const chanbuf_t *e, zor_lendata_t *block) {
    *block = {0, nullptr};
    XDR xdrs;
    xdrmem_create(&xdrs, e->data, static_cast<u_int>(e->len), XDR_DECODE);
    zor_msghdr hdr;
    int rc = 0;
    if (!xdr_header(&xdrs, &hdr)) {
        rc = -1;
    } else if (!xdr_zor_lendata(&xdrs, block, &hdr)) {
        rc = -2;
    }
    xdr_destroy(&xdrs);
    return rc;
}

// The counted body of a complete message where it lies in the message, as
// decodeCounted would decode it but without a copy: true, or false for a bad
// header or body.
bool viewCounted(const chanbuf_t *e, char **data, int *count) {
    if (e->len < kWrappedFront) return false;
    auto left = static_cast<u_int>(e->len - kWrappedFront);
    int declared = wordAt(e->data + ZOR_MSGHDR_SIZE);
    auto length = static_cast<u_int>(wordAt(e->data + ZOR_MSGHDR_SIZE + 4));
    // As the decoder checks them: the first count against what follows it
    // (the second count included), the second against the first.
    if (declared < 0 || static_cast<u_int>(declared) > left + 4 ||
        length > static_cast<u_int>(declared) || ((length + 3) & ~3u) > left)
        return false;
    *data = e->data + kWrappedFront;
    *count = static_cast<int>(length);
    return true;
}

// Takes the complete message waiting on the authentication queue: true with
// the token bytes of a token message (null and 0 when it has none). Anything
// else that completed there is thrown away.
bool takeToken(channel_t *chan, char **token, int *length) {
    *token = nullptr;
    *length = 0;
    chanbuf_t *msg = _chanAuthDequeue_(chan);
    if (!msg) return false;
    bool isToken = opcodeOf(msg) == CHAN_OP_AUTHTOKEN;
    if (isToken && UnpackToken(chan, msg, token, length) < 0) {
        *token = nullptr;
        *length = 0;
    }
    _chanFreeBuf_(msg);
    return isToken;
}

// A client-side failure ends the connect: the callback is told 0 and the
// channel released.
void clientFails(channel_t *chan) {
    chan->flags |= CHAN_FLAG_AUTHREFUSED;
    _chanConnectDone_(chan, 0);
}

}  // namespace

const char *authStatusText(int status, const char *first, const char *second, const char *third) {
    static char text[kTextSize];
    first = orEmpty(first);
    second = orEmpty(second);
    switch (status) {
        case 3:
            snprintf(text, sizeof text, "Cannot open %s.", orEmpty(third));
            break;
        case 11:
            snprintf(text, sizeof text, "With principal %s and %s.", first, second);
            break;
        case 16:
            snprintf(text, sizeof text, "%s or %s are too long.", first, second);
            break;
        case 18:
            snprintf(text, sizeof text, "Credential of principal %s expired.", first);
            break;
        case 19:
            snprintf(text, sizeof text,
                     "Cannot get the credential of principal %s. Or name format of %s and %s are "
                     "not supported.",
                     first, first, second);
            break;
        case 22:
            snprintf(text, sizeof text, "Token received expired.");
            break;
        case 23:
            snprintf(text, sizeof text, "TAV_AUTH_CONF is not properly defined.");
            break;
        default:
            text[0] = '\0';
            break;
    }
    return text;
}

const char *secStatusText(int status, const char *pluginName) {
    static char text[kTextSize];
    const char *fixed = nullptr;
    switch (status) {
        case 3:
            fixed = "Plug-in load error";
            break;
        case 7:
            fixed = "Out of memory";
            break;
        case 8:
            fixed = "Bad argument";
            break;
        case 13:
            fixed = "No plug-in initialization funcion";
            break;
        case 14:
            fixed = "plug-in initialization error";
            break;
        case 15:
            fixed = "Default plug-in already initialized";
            break;
        case 20:
            fixed = "Load too many plug-ins";
            break;
        case 21:
            snprintf(text, sizeof text, "No such plug-in %s", orEmpty(pluginName));
            return text;
        default:
            fixed = "";
            break;
    }
    snprintf(text, sizeof text, "%s", fixed);
    return text;
}

namespace {

// Steps 1 and 2 of both initialisations: load the plug-in and check its name.
int loadChannelPlugin(const char *fname, const char *path, const char *conf, char **pluginName,
                      const char *own, const char *peer) {
    *pluginName = nullptr;
    int status = sec_loadplugin(path, conf, pluginName);
    if (status != SEC_OK) {
        zor_syslog(LOG_ERR,
                   "%s: channel security plug-in initialization failed. %s Restart daemon after "
                   "error is fixed.",
                   fname, authStatusText(status, own, peer, path));
        free(*pluginName);
        *pluginName = nullptr;
        return -1;
    }
    if (strlen(*pluginName) > CHAN_AUTH_NAMEFIELD) {
        zor_syslog(LOG_ERR, "%s: plug-in name %s too long.", fname, *pluginName);
        // The name could not travel in the first token: no channel may use it.
        free(*pluginName);
        *pluginName = nullptr;
        return -1;
    }
    return 0;
}

}  // namespace

int _AuthClientInit_(const char *path, const char *conf, char **pluginName, const char *own,
                     const char *peer) {
    static const char fname[] = "_AuthClientInit_()";
    if (!pluginName) return -1;
    if (loadChannelPlugin(fname, path, conf, pluginName, own, peer) < 0) return -1;

    secCallback callbacks[3] = {
        {SEC_CB_PRINCIPAL, channelcallback, const_cast<char *>(own)},
        {SEC_CB_PEER, channelcallback, const_cast<char *>(peer)},
        {SEC_CB_END, nullptr, nullptr},
    };
    secCtx *ctx = nullptr;
    int status = sec_ctx_newclient(&ctx, callbacks, *pluginName);
    if (status != SEC_OK) {
        zor_syslog(LOG_ERR,
                   "%s: client security plug-in initialization failed. %s Restart daemon after "
                   "error is fixed.",
                   fname, authStatusText(status, own, peer, path));
        const char *hostText = secStatusText(status, *pluginName);
        if (*hostText)
            zor_syslog(LOG_DEBUG, "%s: client security plug-in initialization failed. %s", fname,
                       hostText);
        free(*pluginName);
        *pluginName = nullptr;
        return -1;
    }

    // A first token proves at start that this host can authenticate at all.
    char *token = nullptr;
    int length = 0;
    status = sec_ctx_clientfirst(ctx, &token, &length);
    sec_freebuffer(&token);
    sec_ctx_freeclient(&ctx);
    if (status != SEC_AUTH_COMPLETE && status != SEC_AUTH_CONTINUE) {
        zor_syslog(LOG_ERR, "%s: Authentication failed: %s Restart daemon after error is fixed",
                   fname, authStatusText(status, own, peer, path));
        free(*pluginName);
        *pluginName = nullptr;
        return -1;
    }
    return 0;
}

int _AuthServerInit_(const char *path, const char *conf, char **pluginName, const char *own,
                     const char *peer) {
    if (!pluginName) return -1;
    return loadChannelPlugin("_AuthServerInit_()", path, conf, pluginName, own, peer);
}

channel_t *_chanOpenAsyncAuth_(struct sockaddr_storage *address, int timeoutMs,
                               chanConnectCb callback, const char *, const char *,
                               const char *pluginName) {
    channel_t *chan = _chanOpenAsync_(address, timeoutMs, callback);
    if (!chan) return nullptr;
    zorChanPlugin *entry = pluginName ? findEntry(pluginName, strlen(pluginName), false) : nullptr;
    if (!entry) {
        chan->state = CHAN_DORMANT;
        zor_syslog(LOG_ERR, "Plug-in %s has not been load in", orEmpty(pluginName));
        return nullptr;
    }
    bindEntry(chan, entry);
    chan->flags |= CHAN_FLAG_AUTHCLIENT;
    chan->authStep = 0;
    return chan;
}

int ReadToken(channel_t *chan) {
    chanMarkBusy_(chan);
    static const char fname[] = "ReadToken()";
    chanbuf_t *e = firstEntry(chan->authRecv);
    if (!e) {
        e = chanNewHeaderBuf_();
        listprepend(chan->authRecv, e);
    }
    bool inHeader = e->len == ZOR_MSGHDR_SIZE && e->offset < ZOR_MSGHDR_SIZE;
    if (!readInto(chan, e)) return 0;
    if (!inHeader || e->offset < ZOR_MSGHDR_SIZE) return 0;

    zor_msghdr hdr;
    if (!chanDecodeHeader_(e->data, &hdr)) {
        zor_syslog(LOG_ERR, "%s: failed decode header from %s %m", fname, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    // Nothing the peer sends before it has authenticated needs to be large,
    // unless the port takes peers that skip the exchange as ordinary clients.
    bool client = (chan->flags & CHAN_FLAG_AUTHOPEN) && hdr.opcode >= 0;
    int grown = chanGrowForBody_(e, &hdr, client ? ZOR_CHAN_MAXBODY : kChanPreAuthMax);
    if (grown == -1) {
        zor_syslog(LOG_ERR,
                   "%s: invalid message length %d received socket %d from %s, abort connection",
                   fname, hdr.length, chan->fd, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    if (grown < 0) {
        zor_syslog(LOG_ERR, "%s: out of memory", fname);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }

    switch (hdr.opcode) {
        case CHAN_OP_AUTHTOKEN:
            // The token's body usually came with its header.
            if (!complete(e)) readInto(chan, e);
            return 0;
        case CHAN_OP_AUTHDECLINED:
            zor_syslog(LOG_ERR, "%s: authentication request was declined by %s.", fname,
                       chan->peerText);
            chan->flags |= CHAN_FLAG_AUTHREFUSED;
            if (clientSide(chan)) _chanConnectDone_(chan, 0);
            return 0;
        default:
            break;
    }

    // The peer does not authenticate: its message is the first of an
    // unauthenticated channel.
    // A wrapped message cannot be checked without the exchange it skipped.
    const zorChanParams *params = chanParams_();
    if (hdr.opcode == CHAN_OP_WRAPPED ||
        (params && params->validator && params->validator(&hdr) == 0)) {
        zor_syslog(LOG_ERR,
                   "%s: invalid %d operation code received socket %d from %s, abort connection",
                   fname, hdr.opcode, chan->fd, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    listremove(chan->authRecv, e);
    chanEmptyQueue_(chan->authRecv);
    chanEmptyQueue_(chan->recv);
    listprepend(chan->recv, e);
    chan->state = CHAN_OPEN;
    chan->flags |= CHAN_FLAG_UNAUTH;
    // A context whose exchange never finished can neither sign nor verify:
    // keeping it would break the channel on its first message.
    destroyContext(chan);
    // The owner learns that the connect is over, and that it runs
    // unauthenticated.
    if (clientSide(chan)) _chanConnectDone_(chan, 1);
    if (chan->state == CHAN_OPEN && complete(e) &&
        !(chan->flags & (CHAN_FLAG_AUTHREFUSED | CHAN_FLAG_INTEGRITY)))
        chan->event = CHAN_EV_READY;
    return 0;
}

int doClientAuthentication(channel_t *chan) {
    chanMarkBusy_(chan);
    static const char fname[] = "doClientAuthentication()";
    char *token = nullptr;
    int tokenLength = 0;
    bool received = takeToken(chan, &token, &tokenLength);
    if (received && tokenLength <= 0) {
        free(token);
        clientFails(chan);
        return 1;
    }
    if (!received && chan->authStep) return 0;

    int status;
    char *out = nullptr;
    int outLength = 0;
    char nameField[CHAN_AUTH_NAMEFIELD] = {};
    bool first = chan->authStep == 0;
    if (!first) {
        status = sec_ctx_clientstep(chan->authCtx, token, tokenLength, &out, &outLength);
    } else {
        free(token);
        token = nullptr;
        if (!chan->pluginName) {
            clientFails(chan);
            return SEC_NO_NAME;
        }
        memcpy(nameField, chan->pluginName, strnlen(chan->pluginName, sizeof nameField));
        status = sec_ctx_newclient(&chan->authCtx, chan->callbacks, chan->pluginName);
        if (status != SEC_OK) {
            zor_syslog(
                LOG_ERR, "%s: client security plug-in initialization failed. %s", fname,
                authStatusText(status, ownPrincipal(chan), peerPrincipal(chan), chan->pluginName));
            zor_syslog(LOG_DEBUG, "%s: client security plug-in initialization failed. %s", fname,
                       secStatusText(status, chan->pluginName));
            clientFails(chan);
            return SEC_AUTH_REFUSED;
        }
        status = sec_ctx_clientfirst(chan->authCtx, &out, &outLength);
        chan->authStep = 1;
    }

    // The first message always goes out while the exchange goes on: the
    // server learns the plug-in from it.
    bool send = outLength > 0 || (first && status == SEC_AUTH_CONTINUE);
    if (send &&
        PackToken(chan, out, outLength > 0 ? outLength : 0, first ? nameField : nullptr) < 0)
        status = 1;
    sec_freebuffer(&out);
    free(token);

    if (status == SEC_AUTH_COMPLETE) {
        _chanConnectDone_(chan, 1);
    } else if (status != SEC_AUTH_CONTINUE) {
        zor_syslog(
            LOG_ERR, "%s: Authentication failed: %s", fname,
            authStatusText(status, ownPrincipal(chan), peerPrincipal(chan), chan->pluginName));
        clientFails(chan);
    }
    return status;
}

int doServerAuthentication(channel_t *chan) {
    chanMarkBusy_(chan);
    static const char fname[] = "doServerAuthentication()";
    char *token = nullptr;
    int tokenLength = 0;
    if (!takeToken(chan, &token, &tokenLength)) return 0;
    // A refused exchange stays refused until the peer closes.
    if (chan->flags & CHAN_FLAG_AUTHREFUSED) {
        free(token);
        return 0;
    }
    bool first = chan->authStep == 0;
    if (tokenLength <= 0 || (first && tokenLength < CHAN_AUTH_NAMEFIELD)) {
        free(token);
        _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
        return 1;
    }

    int status;
    char *out = nullptr;
    int outLength = 0;
    if (first) {
        // A name of exactly 64 characters fills the field without a NUL.
        size_t n = strnlen(token, CHAN_AUTH_NAMEFIELD);
        zorChanPlugin *entry = findEntry(token, n, true);
        if (!entry) {
            char name[CHAN_AUTH_NAMEFIELD + 1];
            memcpy(name, token, n);
            name[n] = '\0';
            zor_syslog(LOG_ERR, "%s: server security plug-in %s not found.", fname, name);
            free(token);
            _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
            return 1;
        }
        bindEntry(chan, entry);
        status = sec_ctx_newserver(&chan->authCtx, chan->callbacks, chan->pluginName);
        if (status != SEC_OK) {
            zor_syslog(
                LOG_ERR, "%s: server security plug-in initialization failed. %s", fname,
                authStatusText(status, peerPrincipal(chan), ownPrincipal(chan), chan->pluginName));
            zor_syslog(LOG_DEBUG, "%s: server security plug-in initialization failed. %s", fname,
                       secStatusText(status, chan->pluginName));
            free(token);
            _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
            return status;
        }
        status = sec_ctx_serveraccept(chan->authCtx, token + CHAN_AUTH_NAMEFIELD,
                                      tokenLength - CHAN_AUTH_NAMEFIELD, &out, &outLength);
        chan->authStep = 1;
    } else {
        status = sec_ctx_serverstep(chan->authCtx, token, tokenLength, &out, &outLength);
    }

    if (outLength > 0 && PackToken(chan, out, outLength, nullptr) < 0) status = 1;
    sec_freebuffer(&out);
    free(token);

    if (status == SEC_AUTH_COMPLETE) {
        chan->state = CHAN_OPEN;
        // A peer that proved its principal is one the owner knows.
        _chanSetKnown_(chan);
        char *user = nullptr;
        if (sec_ctx_getuser(chan->authCtx, &user) == SEC_OK) chan->authUser = user;
    } else if (status != SEC_AUTH_CONTINUE) {
        zor_syslog(
            LOG_ERR, "%s: Authentication failed: %s", fname,
            authStatusText(status, peerPrincipal(chan), ownPrincipal(chan), chan->pluginName));
        _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
    }
    return status;
}

int PackToken(channel_t *chan, const char *token, int length, const char *name) {
    chanMarkBusy_(chan);
    static const char fname[] = "PackToken()";
    if (!chan || length < 0 || (length > 0 && !token)) return -1;
    int prefix = name ? CHAN_AUTH_NAMEFIELD : 0;
    if (length > ZOR_CHAN_MAXBODY - kLendataOverhead - prefix) {
        zor_syslog(LOG_ERR, "%s: failed encode message", fname);
        return -1;
    }
    int count = prefix + length;
    auto *bytes = static_cast<char *>(malloc(static_cast<size_t>(count > 0 ? count : 1)));
    if (!bytes) {
        zor_syslog(LOG_ERR, "%s: out of memory", fname);
        return -1;
    }
    if (prefix) memcpy(bytes, name, static_cast<size_t>(prefix));
    if (length > 0) memcpy(bytes + prefix, token, static_cast<size_t>(length));
    int len = 0;
    char *buf = encodeCounted(CHAN_OP_AUTHTOKEN, bytes, count, &len);
    free(bytes);
    if (!buf) {
        zor_syslog(LOG_ERR, "%s: failed encode message", fname);
        return -1;
    }
    if (_chanAuthEnque_(chan, buf, len) < 0) {
        zor_syslog(LOG_ERR, "%s: out of memory", fname);
        free(buf);
        return -1;
    }
    return 0;
}

int UnpackToken(channel_t *, chanbuf_t *entry, char **token, int *length) {
    static const char fname[] = "UnpackToken()";
    if (!entry || !token || !length) return -1;
    *token = nullptr;
    *length = 0;
    zor_lendata_t block;
    int rc = decodeCounted(entry, &block);
    if (rc == -1) {
        zor_syslog(LOG_ERR, "%s: failed decode header", fname);
        return -1;
    }
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s: failed decode message", fname);
        return -1;
    }
    // The decoder already made the bytes a buffer of their own.
    *token = block.data;
    *length = block.count;
    return 0;
}

int _chanauthErrorReply_(channel_t *chan, int code) {
    chanMarkBusy_(chan);
    static const char fname[] = "_chanauthErrorReply_()";
    if (code == CHAN_OP_INTEGRITY) {
        chan->flags |= CHAN_FLAG_INTEGRITY;
    } else if (code == CHAN_OP_PRINCIPAL || code == CHAN_OP_AUTHDECLINED) {
        chan->flags |= CHAN_FLAG_AUTHREFUSED;
    } else {
        return -1;
    }
    auto *buf = static_cast<char *>(calloc(1, ZOR_MSGHDR_SIZE));
    if (!buf) {
        zor_syslog(LOG_ERR, "%s: out of memory", fname);
        chan->state = CHAN_DORMANT;
        return -1;
    }
    zor_msghdr hdr;
    zor_initheader(&hdr);
    hdr.opcode = code;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    int ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed to encode header", fname);
        free(buf);
        chan->state = CHAN_DORMANT;
        return -1;
    }
    if (chan->state == CHAN_AUTH_CLIENT || chan->state == CHAN_AUTH_SERVER)
        return _chanAuthEnque_(chan, buf, ZOR_MSGHDR_SIZE);
    return _chanEnque_(chan, buf, ZOR_MSGHDR_SIZE);
}

int _chanAuthEnque_(channel_t *chan, char *data, int len) {
    chanMarkBusy_(chan);
    auto *e = static_cast<chanbuf_t *>(calloc(1, sizeof(chanbuf_t)));
    if (!e) return -1;
    e->data = data;
    e->len = len;
    listprepend(chan->authSend, e);
    return 0;
}

int _chanAuthPeek_(channel_t *chan, chanbuf_t **entry) {
    chanMarkBusy_(chan);
    chanbuf_t *e = chan ? firstEntry(chan->authRecv) : nullptr;
    if (!complete(e)) return -1;
    if (entry) *entry = e;
    return 0;
}

chanbuf_t *_chanAuthDequeue_(channel_t *chan) {
    chanMarkBusy_(chan);
    chanbuf_t *e = chan ? firstEntry(chan->authRecv) : nullptr;
    if (!complete(e)) return nullptr;
    listremove(chan->authRecv, e);
    return e;
}

int _doauthwrite_(channel_t *chan) {
    chanMarkBusy_(chan);
    return chanWriteQueue_(chan, chan->authSend, false);
}

int dataWrap(channel_t *chan, chanbuf_t *entry) {
    chanMarkBusy_(chan);
    static const char fname[] = "dataWrap()";
    if (!chan || !entry) return -1;
    if (entry->len < ZOR_MSGHDR_SIZE) {
        zor_syslog(LOG_ERR, "%s: failed decode header", fname);
        return -1;
    }
    // Already wrapped, or partly on the wire: wrapping again would corrupt
    // the stream.
    if (wordAt(entry->data + kOpcodeAt) == CHAN_OP_WRAPPED || entry->offset > 0) return 0;
    if (zorlogclass & ZOR_LC_AUTH)
        zor_syslog(LOG_DEBUG, "%s: data sent to %s is %s", fname, chan->peerText,
                   printable(entry->data, entry->len).c_str());

    char *out = nullptr;
    int outLength = 0;
    int status = sec_ctx_wrap(chan->authCtx, entry->data, entry->len, &out, &outLength);
    if (status == SEC_CRED_EXPIRED) return credentialExpired(chan);
    if (status == SEC_OK && out == entry->data) {
        // The plug-in does no integrity: the message leaves as it is.
        if (outLength == entry->len) return 0;
        out = nullptr;
        status = SEC_BAD_ARGUMENT;
    }
    if (status != SEC_OK || !out) {
        sec_freebuffer(&out);
        zor_syslog(LOG_ERR, "%s: failed to get message signature", fname);
        return integrityFailure(chan);
    }
    // The plug-in's buffer comes from the host's allocator: the wrapped
    // message is framed in it, with no copy of its own.
    int len = 0;
    char *wrapped = frameCounted(CHAN_OP_WRAPPED, out, outLength, &len);
    if (!wrapped) {
        zor_syslog(LOG_ERR, "%s: failed encode message", fname);
        return integrityFailure(chan);
    }
    free(entry->data);
    entry->data = wrapped;
    entry->len = len;
    return 0;
}

int dataUnwrap(channel_t *chan) {
    chanMarkBusy_(chan);
    static const char fname[] = "dataUnwrap()";
    chanbuf_t *e = chan ? firstEntry(chan->recv) : nullptr;
    if (!e) return -1;
    if (e->len < ZOR_MSGHDR_SIZE) {
        zor_syslog(LOG_ERR, "%s: failed decode header", fname);
        return integrityFailure(chan);
    }

    char *out = nullptr;
    int outLength = 0;
    if (wordAt(e->data + kOpcodeAt) != CHAN_OP_WRAPPED) {
        int status = sec_ctx_unwrap(chan->authCtx, e->data, e->len, &out, &outLength);
        if (status == SEC_OK && out == e->data) {
            // The plug-in does no integrity: the message is delivered as it is.
            if (outLength == e->len) return 0;
            out = nullptr;
            status = SEC_BAD_ARGUMENT;
        }
        if (status != SEC_OK || !out) {
            sec_freebuffer(&out);
            zor_syslog(LOG_ERR, "%s: message-integrity check is unavailable on remote node %s",
                       fname, chan->peerText);
            return integrityFailure(chan);
        }
    } else {
        char *sealed = nullptr;
        int sealedLength = 0;
        if (!viewCounted(e, &sealed, &sealedLength)) {
            zor_syslog(LOG_ERR, "%s: failed decode message", fname);
            return -1;
        }
        int status = sec_ctx_unwrap(chan->authCtx, sealed, sealedLength, &out, &outLength);
        if (status == SEC_OK && out == sealed) {
            zor_syslog(LOG_ERR, "%s: message-integrity check is not configured", fname);
            return integrityFailure(chan);
        }
        if (status == SEC_CRED_EXPIRED) {
            sec_freebuffer(&out);
            return credentialExpired(chan);
        }
        if (status != SEC_OK || !out) {
            sec_freebuffer(&out);
            zor_syslog(LOG_ERR,
                       "%s: connection of %s closed due to message-integrity check failure.", fname,
                       chan->peerText);
            return integrityFailure(chan);
        }
    }

    // The inner message must be a whole message: a header whose length the
    // bytes really hold.
    zor_msghdr inner;
    if (outLength < ZOR_MSGHDR_SIZE || !chanDecodeHeader_(out, &inner) || inner.length < 0 ||
        inner.length > outLength - ZOR_MSGHDR_SIZE) {
        sec_freebuffer(&out);
        zor_syslog(LOG_ERR, "%s: failed decode header", fname);
        return integrityFailure(chan);
    }
    const zorChanParams *params = chanParams_();
    if (params && params->validator && params->validator(&inner) == 0) {
        sec_freebuffer(&out);
        zor_syslog(LOG_ERR,
                   "invalid %d operation code received socket %d from %s, abort connection",
                   inner.opcode, chan->fd, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    // Buffers the plug-in hands out come from the host's allocator: the
    // message takes this one over.
    free(e->data);
    e->data = out;
    e->len = outLength;
    e->offset = outLength;
    if (zorlogclass & ZOR_LC_AUTH)
        zor_syslog(LOG_DEBUG, "%s: data received from %s is %s", fname, chan->peerText,
                   printable(e->data, e->len).c_str());
    return 0;
}

int channelcallback(int type, void *arg, char **text, int *length) {
    if (!text || !length || !arg) return 1;
    if (type == SEC_CB_PRINCIPAL || type == SEC_CB_PEER)
        *text = strdup(static_cast<const char *>(arg));
    if (!*text) return 1;
    *length = static_cast<int>(strlen(*text));
    return 0;
}

void chanAuthRelease_(channel_t *chan) {
    destroyContext(chan);
    chan->authUser = nullptr;
    chan->pluginName = nullptr;
    chan->callbacks[0].arg = nullptr;
    chan->callbacks[1].arg = nullptr;
}
