/*
 * With no security plug-in loaded, these channel-authentication entry points either fail or
 * refuse. Initialisation and authenticated opens log and fail, a token read sets the channel's
 * error event, both sides refuse to authenticate, and wrap and unwrap leave messages untouched. A
 * refusal goes through _chanauthErrorReply_, which encodes a bare message header carrying the
 * refusal opcode. It queues that header on the authentication send queue while the channel is
 * still in an authentication state, and on the normal queue otherwise; _doauthwrite_ writes the
 * authentication queue out.
 */
#include "shared/channel_auth.h"

#include <cstdlib>
#include <cstring>

#include "shared/channel_internal.h"
#include "shared/zor_log.h"

// Until the security plug-ins are hosted, no plug-in loads: channel
// authentication is unavailable, authenticating channels are refused, and
// messages are neither wrapped nor unwrapped. The refusal messages and the
// authentication send queue work as they will with plug-ins.

namespace {
// Clears *pluginName so callers never see a name on failure, logs the path (or an empty text for
// null), and returns -1.
int failPluginInit(const char *fname, const char *path, char **pluginName) {
    if (pluginName) *pluginName = nullptr;
    zor_syslog(LOG_ERR,
               "%s: channel security plug-in initialization failed. Cannot open %s. Restart "
               "daemon after error is fixed.",
               fname, path ? path : "");
    return -1;
}
}  // namespace

int _AuthClientInit_(const char *path, const char *, char **pluginName, const char *,
                     const char *) {
    return failPluginInit("_AuthClientInit_()", path, pluginName);
}

int _AuthServerInit_(const char *path, const char *, char **pluginName, const char *,
                     const char *) {
    return failPluginInit("_AuthServerInit_()", path, pluginName);
}

channel_t *_chanOpenAsyncAuth_(struct sockaddr_storage *, int, chanConnectCb, const char *,
                               const char *, const char *pluginName) {
    zor_syslog(LOG_ERR, "Plug-in %s has not been load in", pluginName ? pluginName : "");
    return nullptr;
}

int ReadToken(channel_t *chan) {
    chan->event = CHAN_EV_ERROR;
    return -1;
}

int doClientAuthentication(channel_t *chan) {
    // Sets the refused flag before finishing the connect, so the flag is already set when
    // _chanConnectDone_ runs.
    chan->flags |= CHAN_FLAG_AUTHREFUSED;
    _chanConnectDone_(chan, 0);
    return 1;
}

int doServerAuthentication(channel_t *chan) {
    _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
    return 1;
}

int dataWrap(channel_t *, chanbuf_t *) {
    // Returns 0 and leaves the entry's data as it is.
    return 0;
}

int dataUnwrap(channel_t *) {
    return 0;
}

void chanAuthRelease_(channel_t *chan) {
    // Only the pointers are cleared; nothing is freed here.
    chan->authCtx = nullptr;
    chan->authUser = nullptr;
    chan->pluginName = nullptr;
}

int _chanauthErrorReply_(channel_t *chan, int code) {
    static const char fname[] = "_chanauthErrorReply_()";
    // Only these three opcodes are accepted; any other code returns -1 before flags or queues are
    // touched.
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
        // An allocation or encoding failure sets the channel dormant rather than sending a partial
        // refusal.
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
    // While authenticating, the refusal must go out through the authentication queue, which
    // _doauthwrite_ flushes.
    if (chan->state == CHAN_AUTH_CLIENT || chan->state == CHAN_AUTH_SERVER)
        return _chanAuthEnque_(chan, buf, ZOR_MSGHDR_SIZE);
    return _chanEnque_(chan, buf, ZOR_MSGHDR_SIZE);
}

int _chanAuthEnque_(channel_t *chan, char *data, int len) {
    // On success the queue entry owns `data`; if the entry cannot be allocated, -1 is returned and
    // `data` stays with the caller.
    auto *e = static_cast<chanbuf_t *>(calloc(1, sizeof(chanbuf_t)));
    if (!e) return -1;
    e->data = data;
    e->len = len;
    listprepend(chan->authSend, e);
    return 0;
}

int _doauthwrite_(channel_t *chan) {
    return chanWriteQueue_(chan, chan->authSend, false);
}

int channelcallback(int type, void *arg, char **text, int *length) {
    if (!text || !length || !arg) return 1;
    // Only the principal and peer types copy `arg`; the length is taken from the copy with strlen.
    if (type == 1 || type == 2) *text = strdup(static_cast<const char *>(arg));
    if (!*text) return 1;
    *length = static_cast<int>(strlen(*text));
    return 0;
}
