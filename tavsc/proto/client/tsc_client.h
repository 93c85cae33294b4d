// The controller client library: one call per request of the controller
// protocol, and the subscription to its state-change notifications on a
// thread of its own. It finds the controller through TAV_SC_HOST and
// TAV_SC_PORT or through the kernel's client registry, connects (plain or
// TLS) with the time limits of tav.conf, logs on through the security
// plug-in for the calls that need rights, sends one request, reads one reply
// and closes the connection.
//
// Calls return 0 (a handle for tsc_subscribe) on success and -1 (null) on
// failure with the cause in tscerrno; a null argument gives 1 with no traffic.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include "shared/channel/sec_plugin.h"
#include "tavsc/proto/tsc_proto.h"

// Who logs on. A non-empty credential is offered first; after a logon the
// library replaces it by the credential of the new logon (the old text is
// freed), so that the caller can reuse it.
struct tsc_auth_t {
    char *user;
    char *password;
    char *credential;
};

// Called on the notification thread with the decoded notification, which is
// released when the callback returns; either may be null.
struct tsc_callbacks_t {
    void (*serviceStateChange)(tsc_service_statechange *chg);
    void (*instanceStateChange)(tsc_service_instance_statechange *chg);
};

// One connection to the controller.
struct tsc_conn_t {
    int sock;
    pthread_t thread;
    int hasThread;          // 1 while a notification thread was started
    pthread_mutex_t mutex;  // guards the socket between the thread and its owner, and the flags
    int stop;               // set by the owner to end the thread
    int ended;              // set by the thread as it ends
    tsc_callbacks_t *callbacks;  // subscriptions only
    int tls;
    SSL_CTX *sslCtx;
    SSL *ssl;
    char *tsParams;
    secCtx *security;  // the client security context; null when not logged on
};

// Authenticated calls.
int tsc_createService(const char *xml, tsc_auth_t *auth);
int tsc_updateService(const char *xml, tsc_auth_t *auth);
int tsc_enableService(const char *name, tsc_auth_t *auth);
int tsc_disableService(const char *name, tsc_auth_t *auth);
int tsc_removeService(const char *name, tsc_auth_t *auth);
int tsc_freezeService(const char *name, tsc_auth_t *auth);
int tsc_unfreezeService(const char *name, tsc_auth_t *auth);
// Host, service, seqno and flags select the kind of location sent.
int tsc_controlInstance(tsc_service_instance_location *loc, tsc_auth_t *auth);
int tsc_controlInstance2(tsc_service_instance_control_req *req, tsc_auth_t *auth);
int tsc_configService(tsc_config_service_req *req, tsc_auth_t *auth);

// Queries, without logon; the caller releases the reply with
// tsc_clear_service_info_reply / tsc_clear_service_info2_reply.
int tsc_queryService(const char *name, tsc_service_info_reply *reply);
int tsc_queryService2(tsc_service_filter *filter, int maxInstances, tsc_service_info2_reply *reply);

// Notifications.
tsc_conn_t *tsc_subscribe(tsc_callbacks_t *callbacks);
void tsc_unsubscribe(tsc_conn_t *conn);
// -1 once the notification thread has ended, else 0 (also for null).
int tsc_subscriptionStatus(tsc_conn_t *conn);

// Steps the calls are made of.
int tsc_findController(char **host, int *port, int retry);
int tsc_readTimeouts();
tsc_conn_t *tsc_connect();
int tsc_exchange(tsc_conn_t *conn, char *request, int len, zor_msghdr *reply, char **body,
                 int expected);
tsc_conn_t *tsc_authenticate(const char *user, const char *password, char **credential);
int tsc_releaseSecurity(tsc_conn_t *conn);
void tsc_closeConnection(tsc_conn_t *conn);
int tsc_checkFilter(const tsc_service_filter *filter);
