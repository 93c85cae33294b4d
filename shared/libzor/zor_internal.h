// Calls shared by the files of the client library; not for its users.
#pragma once

#include <sys/time.h>

#include <functional>

#include "shared/libzor/zor_client.h"

// Largest body or event a header may announce; a larger or negative one is
// refused before anything is allocated, as the kernel's channels do.
constexpr int ZOR_CLIENT_MAXBODY = 256 * 1024 * 1024;

zorClientConf *zor_readclientconf(const char *path);
void zor_freeclientconf(zorClientConf *conf);
void zor_freeconn(zorConn *conn);
// Bounds blocking reads and writes on a connected socket by `seconds`.
void zor_boundsocketwaits(int fd, int seconds);

// Decodes a kernel message of its own and queues it; 0, or -1 (dropped).
int zor_queueevent(zorConn *conn, zor_msghdr *header, char *body);
// The event kind of a kernel message's opcode, 0 for none.
int zor_eventkind(zorConn *conn, int opcode);
int zor_decodeevent(zorConn *conn, zorEvent *event, zor_msghdr *header, char *body);

// Input for the event thread: 1 when events are queued or TLS holds data,
// else the result of polling the socket (0 time-out, -1 failure); a wake
// ends the poll with 1 when a call queued events meanwhile, else -1 with
// EINTR. -1 with zor_errno 1 without connection or limit. Takes the mutex
// only to look.
int zor_waitevent(zorConn *conn, struct timeval *limit);
// The same with the mutex already held.
int zor_waiteventlocked(zorConn *conn, int timeoutMs);
// Under the mutex: the oldest queued event, else one read from the socket.
// 0, -2 for a keep-alive answer, -1 (connection lost).
int zor_readevent(zorConn *conn, zorEvent *event);
int dispatchEvent(zorConn *conn, int kind, void *record);
void *zorEventThread(void *conn);
// Cuts the event thread's current wait short, so that it sees its stop flag
// or the events a call queued.
void wakeEventThread(zorConn *conn);

// Exact reads and writes on the connection's transport; n, or -1.
int zor_connread(zorConn *conn, char *buf, int n);
int zor_connwrite(zorConn *conn, const char *buf, int n);
// Bytes the TLS object already holds (0 for plain connections).
int zor_connpending(zorConn *conn);
// Decodes the 28 header bytes at `bytes`; false when they do not decode.
bool zor_decodeheader(const char *bytes, zor_msghdr *header);
// A new header-only message; null when memory runs out or it does not encode.
char *zor_headeronly(int opcode, int *len);

// One kind of request: its opcode, the reply that answers it, and what a
// failed exchange leaves in zor_errno (25, or 0 to keep the core's code).
struct ZorRequestKind {
    int opcode;
    int reply;
    int failure;
};
// Codes a request body or decodes a reply body on the stream.
using ZorCoderFn = std::function<bool_t(XDR *, zor_msghdr *)>;
// Encodes a request of `bodySize` bytes at most (none without `body`),
// runs it through callzorkd and leaves the reply's header in *reply and its
// body in *replyBody. The reply length, or -1 with zor_errno set.
int zor_exchange(zorConn *conn, const ZorRequestKind &kind, int bodySize, const ZorCoderFn &body,
                 zor_msghdr *reply, char **replyBody);
// The common request: a nonzero reply status becomes zor_errno; the reply
// body, when `decode` is given, is decoded over its length (3 when it does
// not decode). 0 with zor_errno 0, or -1.
int zor_request(zorConn *conn, const ZorRequestKind &kind, int bodySize, const ZorCoderFn &body,
                const ZorCoderFn &decode = nullptr);
// The whole message for `kind` with `body`; null with zor_errno 2 or 3.
char *zor_encoderequest(int opcode, int bodySize, const ZorCoderFn &body, int *len);

// One request queued in an open chunk.
struct zor_chunkresult;
struct zor_chunkitem {
    void (*callback)(zor_chunkitem *item);  // run when its reply has a body
    int replyOpcode;
    char *message;  // the whole encoded request, owned
    int length;
    char *replyBody;  // inside the chunk reply, set just before the callback
    int replyLength;
    zor_chunkresult *result;
};
// Whether the calling thread has an open chunk on `conn` (117 without chunking).
bool zor_inchunk(zorConn *conn);
// Queues `message` (taken over in every case) in the open chunk; 0, or -1
// with 119 (no chunk) or 2.
int zor_chunkadd(zorConn *conn, char *message, int length, void (*callback)(zor_chunkitem *),
                 int status, int kind, int replyOpcode);
void zor_startcontainer_callback(zor_chunkitem *item);

// Scoped hold of a connection's mutex.
class ZorConnLock {
  public:
    explicit ZorConnLock(zorConn *conn) : conn_(conn) { pthread_mutex_lock(&conn_->mutex); }
    ~ZorConnLock() { pthread_mutex_unlock(&conn_->mutex); }
    ZorConnLock(const ZorConnLock &) = delete;
    ZorConnLock &operator=(const ZorConnLock &) = delete;

  private:
    zorConn *conn_;
};
