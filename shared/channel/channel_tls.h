// TLS on channels and on the client library's kernel connection: contexts
// built from a transport-security parameter string ("SSL[KEY=value,...]"),
// SSL listeners, the server handshake and the non-blocking SSL reads and
// writes that the poll pass runs, the blocking client handshake with its
// check of the server certificate's name, and whole-buffer SSL reads and
// writes.
//
// TLS 1.2 at least. A context with certificates (its own, or on the client
// side CA certificates to check the server's) takes OpenSSL's default cipher
// list; one without keeps to anonymous key exchange (TLS 1.2, anonymous DH
// with AES-GCM). A CIPHER setting replaces the default in both cases.
#pragma once

#include <openssl/ssl.h>

#include "shared/channel/channel.h"

// Bits of channel_t::sslFlags.
enum {
    CHAN_SSL_ACCEPTING = 0x01,  // server handshake not finished
    CHAN_SSL_WANTREAD = 0x02,   // the handshake or a read waits for readability
    CHAN_SSL_HSWRITE = 0x04,    // the handshake waits for writability
    CHAN_SSL_READWRITE = 0x08,  // a read waits for writability
    CHAN_SSL_WRITEREAD = 0x10,  // a write waits for readability
};

// A context for the server (`server` nonzero) or the client side; null with
// zor_errno 2 (no memory), 85 (a bad parameter string, an unusable cipher
// list, file or location) or 86 (the default cipher list refused). A null
// string takes every default.
SSL_CTX *sslmakectx(const char *tsParams, int server);
void sslfree(SSL *ssl);
void sslctxfree(SSL_CTX *ctx);

// An SSL listener on `port` (0 for any free port): the descriptor, or a
// negative value (-1 with zor_errno set when the context cannot be made, else
// _chanListen_'s result). Accepted channels run TLS.
int _chanServSocketSSL_(int port, const char *tsParams);

// Steps of the poll pass: one handshake step, one read, one write (every
// queued message while `cont` is set, else at most one). 0, or -1.
int sslchanaccept(channel_t *chan);
int sslchanasyncread(channel_t *chan);
int sslchanasyncwrite(channel_t *chan, int cont);

// Client handshake on the connected socket `fd`, within timeoutMs (0 or less:
// blocking, no limit), then the check of the server's certificate for
// `peerName` and `hostList`. 0 with *ssl set, or -1 with zor_errno 2, 26
// (socket failure), 27 (time-out), 84 (the certificate's name refused) or 86.
int chanSSLConnect(SSL_CTX *ctx, SSL **ssl, const char *tsParams, const char *peerName,
                   const char *hostList, int fd, int timeoutMs);

// Checks the server's certificate after a handshake by the SERVER_AUTH
// setting of `tsParams`: HOST wants it to name a word of the white-space
// separated `hostList`; name{value} pairs want it to name the value chosen for
// `peerName`. The certificate names what its DNS alternative names (or, when
// it has none, its common name) match whole; a name without a dot is taken
// under each domain suffix the client library's host-name cache strips.
// 0 accepted (also when the connection does not verify its peer), -1 refused.
int _sslCheckPeer_(SSL *ssl, const char *tsParams, const char *peerName, const char *hostList);

// Switch the connection's descriptor (returned) to blocking or non-blocking
// mode together with the SSL modes that go with it; -1 without a descriptor.
int _sslBlock_(SSL *ssl);
int _sslNonBlock_(SSL *ssl);

// Blocking whole-buffer write and read: n, or -1. The write fails with
// ETIMEDOUT past the blocking-write time-out (_chanSetWriteTimeout_).
int _sslWriteAll_(SSL *ssl, const char *buf, int n);
int _sslReadAll_(SSL *ssl, char *buf, int n);
