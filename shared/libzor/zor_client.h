// The kernel client library: connections to the master, the request and
// reply core, registration with callbacks and the event thread.
//
// Calls return 0, a count or a pointer on success and -1 or null on failure,
// leaving the cause in zor_errno.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <ctime>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_release.h"
#include "shared/libzor/zor_recover.h"
#include "shared/rt/link.h"
#include "shared/rt/runtime.h"

// The configuration of one connection; the connection owns it from zor_open2 on.
struct zorClientConf {
    char *masterList;  // host names separated by white space, tried in order
    int port;
    int connTimeout;  // seconds
    int readTimeout;  // seconds; also the keep-alive period and the TLS handshake limit
    char *text;       // filled only by zor_openlist from its entry; nothing reads it
    int tls;          // 1 = TLS
    char *tsParams;   // transport-security parameter text, or null
};

// One entry of zor_openlist: the fields of zorClientConf, in the same order.
struct zorMasterEntry {
    char *masterList;
    int port;
    int connTimeout;
    int readTimeout;
    char *text;
    int tls;  // taken only above interface version 0x101FF
    char *tsParams;
};

// The optional argument of zor_open: only the path is interpreted.
struct zorOpenParams {
    char *confPath;  // null: the default tav.conf
    int option;
};

// The client's callbacks; any slot may be empty and results are ignored.
// Records handed to a callback belong to the library and are freed when it
// returns.
struct zorCallbacks {
    int (*allocReply)(zor_allocreply_t *reply);              // allocation granted or grown
    int (*reclaim)(zor_reclaim_t *reclaim);                  // plain registration
    int (*containerStateChg)(zor_containerstatechg_t *chg);  // state 0 means gone
    int (*hostStateChange)(zor_hoststatechange_t *chg);      //
    int (*connectionLost)(char *client);                     // before recovery starts
    int (*recoverDone)(char *client);                        //
    int (*recoverFailed)(char *client, int code);            // the event thread then ends
    int (*reclaimExt)(zor_reclaim_ext_t *reclaim);           // registration through opcode 129
};

// Bit of zorConn::regFlags: registered through opcode 129, reclaims come extended.
constexpr int ZOR_CONN_REG_EXT = 2;

// One connection to a master. The mutex guards the socket and the TLS
// object, the registration, the event queue and the flags below it for the
// whole of each exchange.
struct zorConn {
    int sock;  // -1 when none
    struct sockaddr_storage peer;
    zorClientConf conf;
    zorOpenParams *openParams;        // copy of zor_open's argument; null for the other opens
    zor_registerreq_t *registration;  // with a copy of the callbacks; null until registered
    link_t *events;                   // zorEvent *, oldest first
    pthread_mutex_t mutex;
    pthread_t eventThread;
    int hasEventThread;
    int stop;
    secCtx *logonCtx;
    zorRecoverData recoverData;
    int recovering;
    time_t lastTraffic;  // last message sent or header received
    int awaiting;        // a message was sent and no header came back yet
    int transport;       // 1 = TLS
    SSL_CTX *sslCtx;
    SSL *ssl;
    char *tsParams;
    int credLifetime;  // 0 = not set
    int regFlags;      // ZOR_CONN_REG_EXT
    pthread_key_t chunkKey;
    int chunkEnabled;
    int wakeFd;  // wakes the event thread: the connection closes, or a call queued an event
};

// Opening and closing.
zorConn *zor_open(zorOpenParams *params);
zorConn *zor_openlist(int count, zorMasterEntry *entries);
// Takes `conf` (allocated with malloc, its texts too) in every case.
zorConn *zor_open2(zorClientConf *conf);
void zor_close(zorConn *conn);
int zor_enablechunk(zorConn *conn);
int zor_setversion(int version, int unused);
int zor_cleanup();

// One exchange: `request` holds the 28-byte header and the body. Returns the
// reply body's length (the body is the caller's to free; with no `body`
// pointer it is freed here) or -1. The caller reads the status from `reply`.
int callzorkd(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body, int expected);
// The same with the connection's lock already held, so that the caller can
// queue the kernel messages carried in the reply before the event thread reads on.
int callzorkdlocked(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body,
                    int expected);
// One write (when a request is given) and one read, without the mutex.
int callzorkd_helper(zorConn *conn, char *request, int len, zor_msghdr *reply, char **body);

// Utilities.
void zor_freeptr(void *pointerAddress);
in_addr_t gethostaddr(const char *host, const char *ipMask);
int gethostaddrex(struct sockaddr_storage *addr, const char *host);
void zor_free_registration(zor_registerreq_t *reg);

// Registration. `reclaims` is a zor_reclaim_info_reply_t for opcode 4 and a
// zor_reclaim_ext_info_reply_t for opcode 129, or null; the lists are the
// caller's to release.
int zor_register3(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers, void *reclaims, int opcode);
int zor_register(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                 zor_container_info_reply_t *containers);
int zor_register2(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                  zor_container_info_reply_t *containers, zor_reclaim_info_reply_t *reclaims);
int zor_registerext(zorConn *conn, zor_registerreq_t *req, zor_allocation_info_reply_t *allocs,
                    zor_container_info_reply_t *containers, zor_reclaim_ext_info_reply_t *reclaims);
int zor_unregister(zorConn *conn);
