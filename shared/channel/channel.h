// Message channels: the non-blocking, poll-driven transport of kernel messages
// (a 28-byte header and its body) for the daemons, and the blocking socket
// calls of the client library. One thread drives the channels: it calls
// _chanPoll_ once per turn of its loop, takes each complete message in the
// turn it is reported, closes a channel by setting it to CHAN_DORMANT, and
// may end the turn with _chanFlush_ so that its replies leave at once.
// Nothing here locks.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "shared/rt/list.h"
#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_xdr.h"

enum {
    CHAN_DORMANT = 0,      // free, or to be released by the next pass
    CHAN_OPEN = 1,         // connected or listening
    CHAN_CONNECTING = 2,   // asynchronous connect in progress
    CHAN_AUTH_CLIENT = 3,  // client side of channel authentication
    CHAN_AUTH_SERVER = 4,  // server side of channel authentication
};

// What the last pass found on a channel.
enum {
    CHAN_EV_NONE = 0,
    CHAN_EV_READY = 1,  // a complete message waits; on a listener a connection is pending
    CHAN_EV_ERROR = 8,  // broken: the owner must close it
};

enum { CHAN_TRANSPORT_PLAIN = 0, CHAN_TRANSPORT_SSL = 1 };

// Bits of channel_t::flags.
enum {
    CHAN_FLAG_CHUNK = 0x01,        // replies are held for one chunk reply
    CHAN_FLAG_AUTHCLIENT = 0x02,   // client side of authentication
    CHAN_FLAG_AUTHSERVER = 0x04,   // server side of authentication
    CHAN_FLAG_UNAUTH = 0x08,       // the peer did not authenticate; runs unauthenticated
    CHAN_FLAG_AUTHREFUSED = 0x10,  // authentication declined or refused
    CHAN_FLAG_INTEGRITY = 0x20,    // message integrity failed
    CHAN_FLAG_HOLDSEND = 0x40,     // another process writes to the socket: queue, write nothing
    CHAN_FLAG_AUTHOPEN = 0x80,     // a peer that skips authentication is an ordinary client
};

// Channel-control opcodes (negative opcodes of the header).
enum {
    CHAN_OP_AUTHTOKEN = -1,
    CHAN_OP_AUTHDECLINED = -2,
    CHAN_OP_PRINCIPAL = -3,
    CHAN_OP_WRAPPED = -4,
    CHAN_OP_INTEGRITY = -5,
};

// Largest body a header may announce; a larger or negative one closes the
// channel before anything is allocated for it.
constexpr int ZOR_CHAN_MAXBODY = 256 * 1024 * 1024;

// One queued message: header and body in `data` (owned), `offset` bytes of
// `len` read or written so far.
struct chanbuf_t {
    chanbuf_t *forw;
    chanbuf_t *back;
    char *data;
    int offset;
    int len;
};

struct channel_t;
typedef void (*chanConnectCb)(channel_t *chan, int ok);

struct channel_t {
    channel_t *forw;  // links of the free or the active list
    channel_t *back;
    int fd;  // -1 once released
    int state;
    int connected;  // 1 for a connection, 0 for a listener
    list_ *send;    // outgoing chanbuf_t, oldest at the back
    list_ *recv;    // the message being read or waiting to be taken; at most one
    list_ *chunk;   // replies held for a chunk reply, oldest at the back
    struct sockaddr_storage peer;
    char peerText[64];  // "port@address"
    int event;
    int transport;
    int sslFlags;
    void *ssl;       // SSL connection of a connection, SSL context of a listener
    char *tsParams;  // transport-security parameters of an SSL listener, owned
    int flags;
    XDR xdrs;                 // the owner's decode stream; the channel layer does not use it
    struct timeval deadline;  // end of an asynchronous connect; tv_sec 0 for none
    chanConnectCb connectCb;
    int authStep;
    list_ *authRecv;
    list_ *authSend;
    char *pluginName;  // not owned
    secCtx *authCtx;
    char *authUser;  // not owned
    secCallback callbacks[3];
};

enum { ZOR_CHAN_MAXPLUGINS = 10 };

// A channel security plug-in to load at start.
struct zorChanPlugin {
    int kind;  // 1 server side, else client side
    char *path;
    char *name;  // out: the loaded plug-in's name (client side); owned by the channel layer
    char *ownPrincipal;
    char *peerPrincipal;
    char *conf;
};

// Filled by the owner and copied by _chanInit_.
struct zorChanParams {
    int debug;                             // log each idle poll and accepted keep-alive connections
    int sndBufSize;                        // > 0: SO_SNDBUF of listening sockets
    int rcvBufSize;                        // > 0: SO_RCVBUF of listening sockets
    int keepAlive;                         // SO_KEEPALIVE on accepted and opened connections
    int tableSize;                         // written by _chanInit_: the number of channel records
    int ipv6;                              // the owner's setting; listeners follow ipv6Usable_()
    int (*validator)(zor_msghdr *header);  // 0 rejects an incoming opcode; null accepts all
    int writeBatchLimit;                   // one pass writes at most this + 1 messages per channel
    zorChanPlugin plugins[ZOR_CHAN_MAXPLUGINS];
    int pluginCount;
};

// A connection limit the kernel daemon sets from its configuration; the
// channel layer does not read it.
extern int ChanMaxConn;

// Set-up and listeners. A second _chanInit_ starts over: every channel of the
// earlier one is released and its descriptor closed.
int _chanInit_(zorChanParams *params);
int _chanListen_(int lowPort, int highPort, channel_t **chan);
int _chanServSocket_(int lowPort, int highPort);
int _chanServSocketAuth_(int lowPort, int highPort);
// As _chanServSocketAuth_, for a port that serves ordinary clients too: a
// peer that skips the exchange is held to no smaller limits than on a plain
// port, while one that authenticates is known by its principal.
int _chanServSocketAuthOpen_(int lowPort, int highPort);
channel_t *_chanAccept_(channel_t *listener);
int _chanAcceptAgain_(channel_t *listener);
int _chanHighFd_(int fd);

// Connections.
int _chanClientSocket_(int family, int port);
int _chanConnect_(int fd, struct sockaddr_storage *address, int timeoutMs);
int _chanConnectAsync_(int fd, struct sockaddr_storage *address);
channel_t *_chanOpen_(struct sockaddr_storage *address, int timeoutMs);
channel_t *_chanOpenAsync_(struct sockaddr_storage *address, int timeoutMs, chanConnectCb callback);
void _chanConnectDone_(channel_t *chan, int ok);
int _chanGetAddrInfo_(const char *host, int port, int flags, int family, int sockType,
                      struct addrinfo **result, const char *ipMask, int orderFlags);

// The poll pass and the queues. The results of the caller's `nfds` entries
// are copied back into `fds`. _chanEnque_ takes ownership of `data` (-1 and
// nothing taken for no channel).
int _chanPoll_(struct pollfd *fds, int nfds, list_ **active, int timeoutMs);
// Writes, on every open channel that queued replies since the last call, what
// its socket takes now, as much as one pass would; the rest leaves in later
// passes. Without it replies leave during the next pass. Call it last in the
// turn, after whatever the replies report has been stored: the kernel daemon
// calls it after the turn's status-file writes, so that no reply reaches a
// client before the file that holds what it reports. A write that breaks a
// channel is reported by the next pass. 0, or -1 before _chanInit_.
int _chanFlush_(void);
int _chanEnque_(channel_t *chan, char *data, int len);
int chanEnqueHeader(channel_t *chan, int opcode, int status);
int chanPeek_(channel_t *chan, chanbuf_t **entry);
// After its message was taken: the channel's next message from what it
// already read ahead (or its transport holds), without a system call. 1 when
// a complete message now waits, 0 when none does, -1 when the channel broke.
int _chanReadNext_(channel_t *chan);
chanbuf_t *chanDequeue_(channel_t *chan);
void _chanFreeBuf_(chanbuf_t *entry);
int _chanChunkReply_(channel_t *chan, int opcode);
int _chanTransport_(channel_t *chan);
int _chanNoDelay_(channel_t *chan);
int _sockNoDelay_(int fd);
void _chanFree_(channel_t *chan);
int _doread_(channel_t *chan);
int _dowrite_(channel_t *chan);

// Blocking calls, also used by the client library; any thread.
int _chanReadAll_(int fd, char *buf, int n);
int _chanWriteAll_(int fd, const char *buf, int n);
int _chanWriteAllNB_(int fd, const char *buf, int n);
int _chanWrite_(channel_t *chan, const char *buf, int n);
int _chanWaitRead_(int fd, int timeoutMs);
int _chanNonBlock_(int fd);
int _chanBlock_(int fd);
char *_chanPeerText_(const struct sockaddr_storage *address, char *buf);

// Limits against peers that would hold the daemon's memory or its one thread.
// Each setter returns the value it replaces; 0 or less restores the default.
//
// Bodies being received across all channels: past this total the pass stops
// reading the channels whose bodies need more memory (the largest first)
// until others complete or close. A lone body may exceed it. The default is
// the largest body a header may announce, so one such message always fits.
constexpr long long ZOR_CHAN_BODYBUDGET = ZOR_CHAN_MAXBODY;
long long _chanSetBodyBudget_(long long bytes);
// An accepted channel whose TLS handshake or channel authentication has not
// finished this long after the accept is reported broken. The default is the
// clients' default connect time-out.
enum { ZOR_CHAN_HANDSHAKE_MS = 5000 };
int _chanSetHandshakeTimeout_(int ms);
// Unwritten replies across all channels: past this total the pass stops
// reading the requests of the channels that hold the most of them (an even
// share of the budget or more) until their peers read. Each channel also
// has a bound of its own, small until its owner knows the peer
// (_chanSetKnown_).
constexpr long long ZOR_CHAN_REPLYBUDGET = 256LL * 1024 * 1024;
long long _chanSetReplyBudget_(long long bytes);
// Idle and stalled peers, both off unless the owner sets them (0 or less
// turns one off again). An accepted channel whose peer has handed the owner
// no complete message within the connect time-out of the accept, and that the
// owner has not marked known, is reported broken; so is any channel whose
// partial message has not grown for the read time-out.
int _chanSetConnectTimeout_(int ms);
int _chanSetReadTimeout_(int ms);
// The owner knows the channel's peer (it logged on or registered): its
// unwritten replies may grow to the full bound, and the connect time-out no
// longer applies. Channels the owner opens itself are known from the start.
void _chanSetKnown_(channel_t *chan);
// The blocking writes (_chanWriteAll_, _chanWriteAllNB_, _chanWrite_,
// _sslWriteAll_) fail with ETIMEDOUT when the peer has not taken the whole
// buffer this long after the call. The default is the clients' default read
// time-out: a peer slower to take a reply has gone. Any thread may call it.
enum { ZOR_CHAN_WRITE_MS = 60000 };
int _chanSetWriteTimeout_(int ms);

// Where connect deadlines read the time of day: gettimeofday unless a test
// installs its own. Null restores it; returns the source it replaces.
typedef void (*chanClock_t)(struct timeval *now);
chanClock_t _chanSetClock_(chanClock_t source);

// Where _chanInit_ reads the open-files limit that sizes the table:
// sysconf(_SC_OPEN_MAX) unless a test installs its own. Null restores it;
// returns the source it replaces.
typedef long (*chanOpenMax_t)();
chanOpenMax_t _chanSetOpenMax_(chanOpenMax_t source);
