// Steps shared by the files of the controller client library; not for its users.
#pragma once

#include "tavsc/proto/client/tsc_client.h"

// Largest body a reply or notification may announce; a larger or negative
// one is refused before anything is allocated.
constexpr int TSC_MAXBODY = 256 * 1024 * 1024;

// Exact reads and writes on the connection's transport: n, or -1.
int tsc_connread(tsc_conn_t *conn, char *buf, int n);
int tsc_connwrite(tsc_conn_t *conn, const char *buf, int n);
// Whether the TLS object already holds bytes to read.
bool tsc_connpending(tsc_conn_t *conn);
// Reads one whole message, holding the connection's mutex around each read
// when `lock` is set; 0, or the controller error of the failure.
int tsc_readmessage(tsc_conn_t *conn, zor_msghdr *header, char **body, bool lock);
// The read time-out last read from tav.conf, in seconds.
int tsc_readTimeoutSeconds();
