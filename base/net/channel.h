// The base library's channel table: a channel is a small integer naming one chanEntry, which
// holds a socket with its kind, state, optional send and receive queues of message buffers,
// readiness flags and last I/O error. Creation of listening, client, accepted and connected
// channels, connect with a time-out, datagrams, buffered non-blocking reading of framed messages
// and queued writing, blocking reads and writes, table-wide waits (select and poll), and
// chanRpc_, one synchronous request and reply exchange.
//
// Failures return -1 (listening creation -2 for bind and -3 for listen) with the cause in
// qmerrno or in cherrno. Process-wide and unlocked: one thread uses the table.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

struct qmHeader;

// A message buffer in a circular doubly linked list whose head is an empty chanBuf.
struct chanBuf {
    chanBuf *next;
    chanBuf *prev;
    char *data;   // owned
    int pos;      // bytes already read or written
    int len;      // bytes in the buffer
    int stashed;  // when set, chanBufFree_ leaves the buffer alone
};

// Channel kinds, states and readiness flags.
enum { CHAN_KIND_DGRAM = 0, CHAN_KIND_STREAM = 1, CHAN_KIND_LISTEN = 3 };
enum {
    CH_FREE = 0,
    CH_DISC = 1,       // created, not connected
    CH_CONN_WAIT = 2,  // connect in progress
    CH_CONN = 3,
    CH_WAIT = 4,      // listening
    CH_INACTIVE = 5,  // suspended
};
enum { CHAN_READY_READ = 0x1, CHAN_READY_WRITE = 0x4, CHAN_READY_EXCEPT = 8 };
// ioError values.
enum { CHAN_IOERR_WRITE = 2, CHAN_IOERR_HEADER = 7, CHAN_IOERR_READ = 11, CHAN_IOERR_NOMEM = 23 };

struct chanEntry {
    int sock;  // -1 when the slot is free
    int kind;
    int state;
    int savedState;
    int ioError;
    chanBuf *sendQueue;  // null for an unbuffered channel
    chanBuf *recvQueue;
    int ready;
    int addrFlags;  // bit 0: a datagram listener bound to an IPv6 address
};

// Channel error numbers (no texts).
enum {
    CHANE_NOTCONN = 2,   // no socket, or still connecting
    CHANE_CONNFAIL = 3,  // connect failed
    CHANE_NOADDR = 4,    // no peer address
    CHANE_NOSLOT = 5,    // no free slot
    CHANE_MERGE = 6,     // out of memory while merging buffers
    CHANE_BADCHAN = 8,   // outside the table
    CHANE_FREE = 9,      // slot not in use
    CHANE_NOBUF = 10,    // nothing in the receive queue
};
extern int cherrno;

// The table and its high-water mark (one past the highest slot ever taken).
extern chanEntry *chanTable;
extern int chanIndex;

// Bodies above this are refused before anything is allocated.
inline constexpr uint32_t CHAN_MAX_BODY = 536870912;
// The table never has more slots than this.
inline constexpr int CHAN_MAX_SLOTS = 65535;

// Options of the creation calls.
enum {
    CHAN_OPT_RESERVED_PORT = 0x1,
    CHAN_OPT_NO_QUEUES = 0x4,
    CHAN_OPT_NONBLOCK = 0x10,
    CHAN_OPT_REUSEADDR = 0x40,
};
// chanSetMode_ mode that makes a channel non-blocking and buffered.
enum { CHAN_MODE_NONBLOCK = 2 };

int chanTableInit_();
int chanTableGrow_();
void chanTableFree_();
int chanTableSize_();
int chanSlotAlloc_();
int chanSock_(int chan);
int chanClose_(int chan);
void chanCloseAll_();
int chanCloseAllBut_(int keep);
void chanSuspend_(int chan);
void chanResume_(int chan);
int chanSetMode_(int chan, int mode);

int chanServSocket_(int type, uint16_t port, int backlog, int options);
int chanServSocketExt_(int type, uint16_t port, int backlog, int options);
int chanClientSocket_(int family, int type, int options);
int chanClientSocketExt_(int family, int type, int protocol, int options);
int chanAccept_(int chan, struct sockaddr_in *addr);
int chanAcceptExt_(int chan, struct sockaddr_storage *addr);
// As the accepts, after moving the accepted socket to a higher descriptor.
int chanAcceptRelocate_(int chan, struct sockaddr_in *addr);
int chanAcceptRelocateExt_(int chan, struct sockaddr_storage *addr);
int chanNewFromFd_(int fd, int options);
// addr and port in network order.
int chanOpen(uint32_t addr, uint16_t port, int options);
int chanOpenExt_(const struct sockaddr_storage *addr, uint16_t port, int options);

// Time-outs in milliseconds: 0 means no limit, a sub-second one waits one second, a negative
// one is refused (qmerrno 3).
int chanConnect_(int chan, const struct sockaddr_in *peer, int timeoutMs);
int chanConnectExt_(int chan, const struct sockaddr_storage *peer, int timeoutMs, int options);
int chanSendDgram_(int chan, const char *data, int len, const struct sockaddr_in *peer);
int chanSendDgramExt_(int chan, const char *data, int len, const struct sockaddr_storage *peer);
int chanRcvDgram_(int chan, char *buffer, int size, struct sockaddr_in *peer, int timeoutMs);
int chanRcvDgramExt_(int chan, char *buffer, int size, struct sockaddr_storage *peer,
                     int timeoutMs);
int chanRead_(int chan, char *buffer, int len);
int chanWrite_(int chan, const char *buffer, int len);
int chanReadNonBlock_(int chan, char *buffer, int len, int timeoutSec);

int chanEnqueue_(int chan, chanBuf *buf);
int chanEnqueueMerge_(int chan, chanBuf *buf);
int chanDequeueBuf_(int chan, chanBuf **buf);
int chanFlush_(int chan);

// Writes the request (and a second buffer linked as its next, preceded by its length as a
// 4-byte big-endian word), then, when reply is given, waits for the reply (at most timeoutMs
// above 0, else without limit) and reads its header into replyHeader and its body into reply
// (data owned by the caller; null for an empty body). 0 or -1 with qmerrno.
int chanRpc_(int chan, chanBuf *request, chanBuf *reply, qmHeader *replyHeader, int timeoutMs);

chanBuf *chanBufNew_();
int chanBufAlloc_(chanBuf **buf, int size);
void chanBufFree_(chanBuf *buf);
void chanBufRelease_(chanBuf *buf);
void bufUnlink_(chanBuf *buf);
void bufInsertBefore_(chanBuf *buf, chanBuf *position);

// Table-wide waits; the caller's descriptors ride along (Algorithms in the source).
int chanSelect_(fd_set *readSet, fd_set *writeSet, fd_set *exceptSet, uint8_t *chanReadBits,
                uint8_t *chanWriteBits, uint8_t *chanExceptBits, struct timeval *timeout);
int chanPoll2_(struct pollfd *callerFds, int nCallerFds, chanEntry **table, int *nReady,
               int **readyList, struct timeval *timeout);
int chanPollWait_(struct pollfd *callerFds, int nCallerFds, chanEntry **table,
                  struct timeval *timeout);

// The epoll form of the wait, used by chanPoll2_ while useEPoll is on; -1 without an epoll set.
// Channels are registered as they are made, suspended, resumed, queued to and closed.
extern int useEPoll;
int chanEPoll_(struct pollfd *callerFds, int nCallerFds, chanEntry **table, int *nReady,
               int **readyList, struct timeval *timeout);
// Switching on makes the epoll set (sized by the table) and registers the channels there are.
int setUseEPoll(int on);
// Keep the epoll set in step while useEPoll is on (nothing otherwise); the event's data is the
// channel number, the bit complement of the entry index for a caller's descriptor. -1 when
// epoll_ctl fails. epoll_mod registers a descriptor that was not registered.
int epoll_add_(int fd, int chan, int events);
int epoll_add(int fd, int chan);
int epoll_del(int fd, int chan, int events);
int epoll_mod(int fd, int chan, int events);
void closeEPoll_();
