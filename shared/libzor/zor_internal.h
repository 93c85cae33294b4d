// Calls shared by the files of the client library; not for its users.
#pragma once

#include <sys/time.h>

#include "shared/libzor/zor_client.h"

// Largest body or event a header may announce; a larger or negative one is
// refused before anything is allocated, as the kernel's channels do.
constexpr int ZOR_CLIENT_MAXBODY = 256 * 1024 * 1024;

zorClientConf *zor_readclientconf(const char *path);
void zor_freeclientconf(zorClientConf *conf);
void zor_freeconn(zorConn *conn);

// Decodes a kernel message of its own and queues it; 0, or -1 (dropped).
int zor_queueevent(zorConn *conn, zor_msghdr *header, char *body);
// The event kind of a kernel message's opcode, 0 for none.
int zor_eventkind(zorConn *conn, int opcode);
int zor_decodeevent(zorConn *conn, zorEvent *event, zor_msghdr *header, char *body);

// Input for the event thread: 1 when events are queued or TLS holds data,
// else the result of polling the socket (0 time-out, -1 failure); -1 with
// zor_errno 1 without connection or limit. Takes the mutex only to look.
int zor_waitevent(zorConn *conn, struct timeval *limit);
// The same with the mutex already held.
int zor_waiteventlocked(zorConn *conn, int timeoutMs);
// Under the mutex: the oldest queued event, else one read from the socket.
// 0, -2 for a keep-alive answer, -1 (connection lost).
int zor_readevent(zorConn *conn, zorEvent *event);
int dispatchEvent(zorConn *conn, int kind, void *record);
void *zorEventThread(void *conn);
// Cuts the event thread's current wait short, so that it sees its stop flag.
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
