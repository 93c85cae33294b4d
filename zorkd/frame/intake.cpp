/*
 * Turns the channels the poll reports into handled requests. donio accepts on the listeners, and
 * for other channels processRequest decodes the queued message's header and passes it to switch_;
 * takeQueued then drains what else the peer sent in the same turn. A chunk request carries many
 * inner requests. processChunk works off at most maxChunkSize of them per call and keeps the
 * message and its decoder on the channel, counted in chunksPending, until the last one is done.
 * closeChannel marks a channel dormant, drops its security contexts and runs its socket-down
 * callback once. nioinit must run first, since it opens the listening sockets that donio compares
 * against.
 */
#include "zorkd/frame/intake.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/names/hostcache.h"
#include "shared/channel/channel_tls.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/records.h"
#include "zorkd/frame/zkd.h"

SocketContexts socketContexts;

namespace {

// One registered callback, allocated by atsockdown and freed when it is replaced or after
// closeChannel runs it.
struct SockDown {
    int sock;
    void (*callback)(channel_t *);
};

// Socket-down callbacks keyed by the decimal socket number, at most one per socket.
hashtab_t *sockDownTab = nullptr;

// Channels in the middle of a chunk. The channel layer does not read from a
// channel whose message waits to be taken, so the poll reports nothing for
// them: the loop must not wait while any is left.
int chunksPending = 0;

// Each entry must be matched by exactly one count down in leaveChunkMode, or intakeBusy stays true
// and the loop keeps polling without waiting.
void enterChunkMode(channel_t *chan) {
    chan->flags |= CHAN_FLAG_CHUNK;
    chunksPending++;
}

// The chunk reply (when `reply`) is queued and the channel leaves chunk mode.
void leaveChunkMode(channel_t *chan, bool reply) {
    // Only a flagged channel counts down, so calls from closeChannel for channels that never
    // chunked leave the counter alone.
    if (!(chan->flags & CHAN_FLAG_CHUNK)) return;
    // The flag is cleared here when no reply is asked for or queuing it failed; after a queued
    // reply it is left as it is.
    if (!reply || _chanChunkReply_(chan, ZOR_CHUNK_REQ_ACK) < 0) chan->flags &= ~CHAN_FLAG_CHUNK;
    chunksPending--;
}

// Sixteen bytes hold any int in decimal, such as "-2147483648" with its terminator.
void sockKey(int sock, char (&key)[16]) {
    snprintf(key, sizeof key, "%d", sock);
}

void dropContexts(hashtab_t *tab, const char *key) {
    // Removes and frees until the table yields nothing for the key, so no context of the socket is
    // left behind.
    if (!tab) return;
    while (auto *ctx = static_cast<secCtx *>(hashremove(tab, key))) sec_ctx_freeserver(&ctx);
}

bool isListener(const channel_t *chan) {
    // The TLS listener counts only when transport security is on and its socket was opened.
    return chan->fd == zkd->listenSock ||
           (zkd->transportSecurity && zkd->tsListenSock >= 0 && chan->fd == zkd->tsListenSock);
}

void acceptOne(channel_t *listener) {
    static const char fname[] = "donio";
    if (_chanAccept_(listener)) return;
    // errno is saved first because the log call may change it.
    int err = errno;
    zor_syslog(LOG_ERR, "%s: _chanAccept_() failed (%m)", fname);
    if (err == ENFILE) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        zor_syslog(LOG_ERR, "%s: system resources depleted, maximum number (%d) of sockets reached",
                   fname, static_cast<int>(rl.rlim_cur));
    }
}

// The rest of what a peer sent at once is taken in the same turn, so the
// turn's pass and commit serve all of it; at most a chunk's worth.
void takeQueued(channel_t *chan) {
    // With maxChunkSize 50 the loop reads up to 49 more messages, 50 in all with the first; with 0
    // or less it reads none.
    const int most = zkd && zkd->maxChunkSize > 0 ? zkd->maxChunkSize : 1;
    for (int n = 1; n < most; n++) {
        // A handler may have closed the channel, and a started chunk is carried on by donio in the
        // next turn.
        if (chan->state == CHAN_DORMANT || (chan->flags & CHAN_FLAG_CHUNK)) return;
        const int next = _chanReadNext_(chan);
        // 0 means nothing more is buffered; a negative result closes the channel like a failed
        // request.
        if (next == 0) return;
        if (next < 0 || processRequest(chan) != 0) {
            closeChannel(chan);
            return;
        }
    }
}

void releaseMessage(channel_t *chan) {
    // The decoder reads from the message buffer, so it is destroyed before that buffer is dequeued
    // and freed.
    xdr_destroy(&chan->xdrs);
    _chanFreeBuf_(chanDequeue_(chan));
}

// Keep-alives come often; they are logged only when asked for.
bool logReceived(int opcode) {
    // Every other opcode is logged; ZOR_CLIENT_SYNC needs both the client and the communication
    // log class.
    if (opcode != ZOR_CLIENT_SYNC) return true;
    return (zorlogclass & ZOR_LC_CLIENT) && (zorlogclass & ZOR_LC_COMM);
}

}  // namespace

int intakeBusy() {
    return chunksPending > 0;
}

int zorOpcodeValid(zor_msghdr *header) {
    // Negative opcodes and any above ZOR_GET_METADATA_ACK are refused by the channel layer.
    return header->opcode >= 0 && header->opcode <= ZOR_GET_METADATA_ACK;
}

int nioinit() {
    static const char fname[] = "nioinit";
    zor_syslog(LOG_INFO, "%s: entering...", fname);
    zorChanParams params{};
    params.ipv6 = zkd->ipv6;
    params.validator = zorOpcodeValid;
    params.keepAlive = zkd->chanKeepAlive;
    params.writeBatchLimit = 100;
    char path[4096];
    if (zkd->authPlugin) {
        if (zkd->libDir) {
            snprintf(path, sizeof path, "%s/%s.so", zkd->libDir, zkd->authPlugin);
        } else {
            snprintf(path, sizeof path, "%s.so", zkd->authPlugin);
        }
        // Stays null unless _chanInit_ succeeds with a plug-in.
        zkd->authHandle = nullptr;
        // Kind 0 connects to the rxms; kind 1, the same plug-in, answers the
        // rxms that connect to the kernel port.
        for (int kind : {0, 1}) {
            // Both entries point at the same local path, which lasts until _chanInit_ has
            // returned.
            zorChanPlugin &p = params.plugins[kind];
            p.kind = kind;
            p.path = path;
            p.ownPrincipal = zkd->zorkdPrincipal;
            p.peerPrincipal = zkd->rxmPrincipal;
            p.conf = zkd->authConf;
        }
        params.pluginCount = 2;
    } else {
        zor_syslog(LOG_WARNING,
                   "%s: TAV_AUTH_PLUGIN is not set: rxm messages are trusted by their source "
                   "address alone",
                   fname);
    }
    _chanSetConnectTimeout_(zkd->connIdleTimeout);
    _chanSetReadTimeout_(zkd->readStallTimeout);
    int rc = _chanInit_(&params);
    // A positive result is fatal; a negative one means the layer runs without authentication, zero
    // means with it.
    if (rc > 0) {
        zor_syslog(LOG_ERR, "%s: cannot initialize socket layer", fname);
        return -1;
    }
    if (rc < 0) {
        zkd->chanAuthState = 0;
    } else {
        zkd->chanAuthState = 1;
        // The rxm link opens its authenticated connections by the plug-in's name.
        if (params.pluginCount > 0) zkd->authHandle = params.plugins[0].name;
    }

    // With a plug-in, rxms authenticate on the kernel port; clients that do
    // not run unauthenticated as before.
    zkd->listenSock = zkd->chanAuthState == 1 && zkd->authPlugin
                          ? _chanServSocketAuthOpen_(zkd->port, zkd->port)
                          : _chanServSocket_(zkd->port, zkd->port);
    if (zkd->listenSock < 0) {
        const char *host = qm_getmyhostname2();
        zor_syslog(LOG_ERR,
                   "%s: ZORKD is unable to bind to TCP port <%d> on host <%s>. Reason <%m>. Fatal "
                   "error. Either change the port number in tav.conf (TAV_KD_PORT) or terminate "
                   "the other process that is bound to the port.",
                   fname, zkd->port, host ? host : "");
        return -1;
    }
    if (zkd->transportSecurity) {
        zkd->tsListenSock = _chanServSocketSSL_(zkd->tsPort, zkd->tsParams);
        if (zkd->tsListenSock < 0) {
            zor_syslog(LOG_ERR, "%s: ZORKD is unable to bind to SSL TCP port %d <%M>", fname,
                       zkd->tsPort);
            checkSettingMsg(fname, "TAV_KD_TS_PORT");
            return -1;
        }
        zor_syslog(LOG_INFO, "%s: Initialized the listening SSL TCP %d, SSL params <%s>", fname,
                   zkd->tsPort, zkd->tsParams ? zkd->tsParams : "(none)");
    }
    // Made here so that closeChannel finds the table; atsockdown also makes it on demand.
    sockDownTab = hashmake(111);
    return 0;
}

void donio(list_ *ready) {
    if (!ready) return;
    // The list is circular with `ready` as its head, so the walk ends when it gets back there.
    for (auto *chan = reinterpret_cast<channel_t *>(ready->forw);
         chan != reinterpret_cast<channel_t *>(ready); chan = chan->forw) {
        // Channels closed earlier in this turn are still on the list, now dormant, and are passed
        // over.
        if (chan->state == CHAN_DORMANT) continue;
        if (chan->event == CHAN_EV_ERROR) {
            closeChannel(chan);
        } else if (chan->event == CHAN_EV_READY || (chan->flags & CHAN_FLAG_CHUNK)) {
            // Also reached for chunk-flagged channels without a ready event, because the poll
            // stays silent for them while the chunk's message waits.
            if (isListener(chan)) {
                stateTouched();
                acceptOne(chan);
            } else if (processRequest(chan) != 0) {
                closeChannel(chan);
            } else {
                // Only after a request that succeeded are the peer's other buffered messages taken
                // in this turn.
                takeQueued(chan);
            }
        }
    }
}

void closeChannel(channel_t *chan) {
    stateTouched();
    // A channel still connecting is only finished through _chanConnectDone_ with 0, and none of
    // the clean-up below runs for it.
    if (chan->state == CHAN_CONNECTING) {
        _chanConnectDone_(chan, 0);
        return;
    }
    leaveChunkMode(chan, false);
    // Dormant makes donio and takeQueued skip the channel for the rest of the turn.
    chan->state = CHAN_DORMANT;
    char key[16];
    sockKey(chan->fd, key);
    dropContexts(socketContexts.stab, key);
    dropContexts(socketContexts.rfstab, key);
    if (!sockDownTab) return;
    // The entry is removed before its callback runs, so a later close of the same socket does not
    // run it again.
    if (auto *entry = static_cast<SockDown *>(hashremove(sockDownTab, key))) {
        entry->callback(chan);
        free(entry);
    }
}

int atsockdown(int sock, void (*callback)(channel_t *)) {
    if (sock < 0) return -1;
    if (!sockDownTab) sockDownTab = hashmake(111);
    char key[16];
    sockKey(sock, key);
    // Any earlier callback for the socket is dropped first; a null callback therefore only
    // removes.
    free(hashremove(sockDownTab, key));
    if (!callback) return 0;
    auto *entry = static_cast<SockDown *>(gcalloc(1, sizeof(SockDown)));
    entry->sock = sock;
    entry->callback = callback;
    hashinstall(sockDownTab, key, entry);
    return 0;
}

int enqueueheader2(channel_t *chan, zor_msghdr *header) {
    return enqueueMsg(chan, encodeHeader(header));
}

int processRequest(channel_t *chan) {
    static const char fname[] = "processRequest";
    chanbuf_t *msg = nullptr;
    // The message is only peeked and stays queued until releaseMessage, so a chunk can span
    // several turns.
    if (chanPeek_(chan, &msg) < 0) {
        zor_syslog(LOG_ERR, "%s: chanPeek_() failed", fname);
        return -1;
    }
    // In chunk mode the decoder from an earlier turn is reused, positioned after the inner
    // requests already handled.
    if (!(chan->flags & CHAN_FLAG_CHUNK)) {
        xdrmem_create(&chan->xdrs, msg->data, static_cast<unsigned>(msg->len), XDR_DECODE);
        zor_msghdr header;
        if (!xdr_header(&chan->xdrs, &header)) {
            zor_syslog(LOG_ERR, "%s: Bad header received", fname);
            releaseMessage(chan);
            return -1;
        }
        if (logReceived(header.opcode))
            zor_syslog(LOG_DEBUG, "%s: message received: opcode %d with len %d from %s", fname,
                       header.opcode, msg->len, chan->peerText);
        // A chunk header switches to chunk mode and falls through, so the first slice runs in this
        // same turn.
        if (header.opcode == ZOR_CHUNK_REQ) {
            enterChunkMode(chan);
        } else {
            int rc = switch_(chan, &chan->xdrs, &header);
            // A handler may have closed the channel itself (halt, a failed write).
            releaseMessage(chan);
            return rc != 0 ? -1 : 0;
        }
    }
    // 1 keeps the message and its decoder for the next turn; 0 acknowledges the chunk before
    // releasing it.
    switch (processChunk(chan, msg)) {
        case 0:
            leaveChunkMode(chan, true);
            releaseMessage(chan);
            return 0;
        case 1:
            return 0;
        default:
            // The channel is closed; what the chunk collected goes with it.
            leaveChunkMode(chan, false);
            releaseMessage(chan);
            return -1;
    }
}

int processChunk(channel_t *chan, chanbuf_t *msg) {
    static const char fname[] = "processChunk";
    unsigned end = static_cast<unsigned>(msg->len);
    int n = 0;
    while (xdr_getpos(&chan->xdrs) < end) {
        // At most maxChunkSize inner requests per call; the rest wait for a later turn.
        if (n >= zkd->maxChunkSize) break;
        n++;
        zor_msghdr header;
        if (!xdr_header(&chan->xdrs, &header)) {
            zor_syslog(LOG_ERR, "%s: Bad header received", fname);
            return -1;
        }
        // Where this inner request ends by its header, whatever its handler reads.
        unsigned long bodyEnd = static_cast<unsigned long>(xdr_getpos(&chan->xdrs)) +
                                static_cast<unsigned long>(header.length < 0 ? 0 : header.length);
        // A body that reaches past the message is refused: with end 1000, a header ending at 950
        // and length 80 give bodyEnd 1030.
        if (header.length < 0 || bodyEnd > end) {
            zor_syslog(LOG_ERR, "%s: xdr failed", fname);
            return -1;
        }
        if (switch_(chan, &chan->xdrs, &header) != 0) {
            zor_syslog(LOG_ERR, "%s: switch_ failed", fname);
            return -1;
        }
        // A handler that read less is moved on to the end of its body: header ending at 40, length
        // 100, handler stopping at 120 moves to 140. A handler that read more is not moved back.
        if (xdr_getpos(&chan->xdrs) < bodyEnd)
            xdr_setpos(&chan->xdrs, static_cast<unsigned>(bodyEnd));
    }
    // Stopping at the slice limit before the end yields 1.
    return xdr_getpos(&chan->xdrs) == end ? 0 : 1;
}
