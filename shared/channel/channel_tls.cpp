/*
 * Runs channels over TLS: it builds OpenSSL contexts from a channel's parameter string, drives
 * handshakes, reads and writes step by step inside the poll pass, and offers blocking whole-buffer
 * I/O with its own deadline. Each SSL connection sits on its socket through a BIO of its own that
 * sends with MSG_NOSIGNAL and notes end of file. A listening channel keeps an SSL_CTX in
 * chan->ssl, and a connection keeps an SSL there. The steps in chanTlsTransport choose between
 * handshake, read and write from sslFlags, where each nonblocking call records which readiness it
 * waits for. A client's handshake is followed by a check of the server certificate against the
 * SERVER_AUTH setting.
 */
#include "shared/channel/channel_tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/core/secopts.h"
#include "base/names/hostcache.h"
#include "shared/channel/channel_internal.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"
#include "shared/misc/zor_log.h"

namespace {

// Every setting is read into a buffer of this size.
constexpr int kValueSize = 1024;

// Anonymous key exchange for peers without certificates: TLS 1.2 only, since
// TLS 1.3 has no anonymous suites.
const char kAnonCiphers[] = "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256";

// These three statics make OpenSSL's one-time setup run once per process; libraryReady is only
// read and set while ZorLibraryLock holds the mutex.
int libraryMutexFlag = 0;
pthread_mutex_t libraryMutex;
int libraryReady = 0;

void initLibrary() {
    ZorLibraryLock lock(&libraryMutexFlag, &libraryMutex);
    if (libraryReady) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    libraryReady = 1;
}

// Socket I/O beneath an SSL connection. Writes use MSG_NOSIGNAL like the
// plain channels, so that a peer that has gone away breaks its connection
// instead of raising SIGPIPE in the whole process.
struct SocketBio {
    // The descriptor the BIO sends and reads on: -1 until attachSocket sets it, and never closed
    // here, so the channel keeps owning it.
    int fd;
    bool eof;
};

SocketBio *socketOf(BIO *bio) {
    return static_cast<SocketBio *>(BIO_get_data(bio));
}

// Errors that mean the socket is not ready yet; for them the BIO sets a retry flag, so
// SSL_get_error reports WANT_READ or WANT_WRITE instead of a failure.
bool mayRetry(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

// Retry flags are cleared first so that a flag left by an earlier call is not reported for this
// one; any other failed send returns -1 with no flag and ends the SSL call as an error.
int bioWrite(BIO *bio, const char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n = send(socketOf(bio)->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && mayRetry(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// A read of 0 bytes marks end of file for BIO_CTRL_EOF; a negative one is handled like a failed
// send.
int bioRead(BIO *bio, char *buf, int len) {
    BIO_clear_retry_flags(bio);
    SocketBio *s = socketOf(bio);
    ssize_t n = read(s->fd, buf, static_cast<size_t>(len));
    if (n == 0) s->eof = true;
    if (n < 0 && mayRetry(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bioPuts(BIO *bio, const char *text) {
    return bioWrite(bio, text, static_cast<int>(strlen(text)));
}

// Only three controls are answered: the descriptor (which SSL_get_fd asks for), end of file, and
// flush, which has nothing to do because every write goes straight to send; any other control gets
// 0.
long bioCtrl(BIO *bio, int cmd, long, void *ptr) {
    SocketBio *s = socketOf(bio);
    switch (cmd) {
        case BIO_C_GET_FD:
            if (ptr) *static_cast<int *>(ptr) = s->fd;
            return s->fd;
        case BIO_CTRL_EOF:
            return s->eof ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

// A failed allocation returns 0, which makes BIO_new fail and attachSocket return false.
int bioCreate(BIO *bio) {
    auto *s = new (std::nothrow) SocketBio{-1, false};
    if (!s) return 0;
    BIO_set_data(bio, s);
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO *bio) {
    delete socketOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

// The method is built once, by the initializer of a function-local static on the first call; when
// BIO_meth_new fails it stays null and every later attachSocket returns false.
const BIO_METHOD *socketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "channel socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

// Puts `fd` beneath `ssl` (the descriptor stays the caller's): true, or false.
bool attachSocket(SSL *ssl, int fd) {
    const BIO_METHOD *method = socketMethod();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) return false;
    socketOf(bio)->fd = fd;
    // One BIO serves both directions; SSL_set_bio hands it to the SSL, so SSL_free releases it
    // with the connection.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// The settings of a parameter string, each empty when absent.
struct TlsSettings {
    char certificate[kValueSize];
    char privateKey[kValueSize];
    char serverAuth[kValueSize];
    char caFile[kValueSize];
    char caPath[kValueSize];
    char fileType[kValueSize];
    char cipher[kValueSize];
};

bool readSetting(const char *tsParams, const char *key, char *value) {
    return getOptionValue_(tsParams, &SSLMeta, key, value, kValueSize) == 0;
}

// The keys are read in order and the first failure stops the rest, so one unreadable key makes
// sslmakectx report 85 without configuring anything.
bool readSettings(const char *tsParams, TlsSettings *s) {
    return readSetting(tsParams, "CERTIFICATE", s->certificate) &&
           readSetting(tsParams, "PRIVATE_KEY", s->privateKey) &&
           readSetting(tsParams, "SERVER_AUTH", s->serverAuth) &&
           readSetting(tsParams, "CAFILE", s->caFile) &&
           readSetting(tsParams, "CAPATH", s->caPath) &&
           readSetting(tsParams, "FILETYPE", s->fileType) &&
           readSetting(tsParams, "CIPHER", s->cipher);
}

// An empty setting becomes null, so SSL_CTX_load_verify_locations skips that kind of location:
// only CAPATH set gives a null file.
const char *orNull(const char *value) {
    return value[0] ? value : nullptr;
}

// 0 when the context is ready, else the error number of what failed.
int configure(SSL_CTX *ctx, const TlsSettings &s, bool server) {
    // Both sides refuse anything older than TLS 1.2; 86 reports a protocol bound that could not be
    // set.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return 86;
    // Certificates in play (this side's own, or CAs to check the server's):
    // OpenSSL's defaults. Otherwise anonymous key exchange, which OpenSSL
    // offers only at security level 0.
    bool withCertificates = s.certificate[0] || (!server && (s.caFile[0] || s.caPath[0]));
    // Example: a server given only CAFILE has withCertificates false and runs anonymous TLS 1.2 at
    // level 0, while a client given only CAFILE keeps the defaults, since CAs count only for
    // checking a server.
    if (!withCertificates) {
        if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) return 86;
        SSL_CTX_set_security_level(ctx, 0);
    }
    // A CIPHER setting always wins, also over the anonymous suites; without one, a side with no
    // certificates gets kAnonCiphers and a side with certificates keeps OpenSSL's default list.
    if (s.cipher[0]) {
        if (SSL_CTX_set_cipher_list(ctx, s.cipher) != 1) return 85;
    } else if (!withCertificates && SSL_CTX_set_cipher_list(ctx, kAnonCiphers) != 1) {
        return 86;
    }

    int type;
    // FILETYPE is compared case-sensitively: empty, PEM and ASN1 are accepted and any other text,
    // even pem, returns 85; the type applies to the certificate and the key file alike.
    if (!s.fileType[0] || strcmp(s.fileType, "PEM") == 0) {
        type = SSL_FILETYPE_PEM;
    } else if (strcmp(s.fileType, "ASN1") == 0) {
        type = SSL_FILETYPE_ASN1;
    } else {
        return 85;
    }
    if (s.certificate[0] && SSL_CTX_use_certificate_file(ctx, s.certificate, type) != 1) return 85;
    if (s.privateKey[0] && SSL_CTX_use_PrivateKey_file(ctx, s.privateKey, type) != 1) return 85;
    if ((s.caFile[0] || s.caPath[0]) &&
        SSL_CTX_load_verify_locations(ctx, orNull(s.caFile), orNull(s.caPath)) != 1)
        return 85;

    // Servers never ask for client certificates, and a client checks the server only when
    // SERVER_AUTH is set and is not NONE in any case; here the setting is parsed without a peer
    // name only to refuse a malformed one early, and names are compared after the handshake in
    // _sslCheckPeer_.
    if (server || !s.serverAuth[0] || strcasecmp(s.serverAuth, "NONE") == 0) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        if (parseServerAuth_(s.serverAuth, nullptr, nullptr) != 0) return 85;
        // With SSL_VERIFY_PEER and no callback, a server chain that does not verify against the
        // loaded CAs ends the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // Ephemeral DH from the built-in groups, sized to the suite.
    if (server && SSL_CTX_set_dh_auto(ctx, 1) != 1) return 2;
    return 0;
}

SSL *sslOf(channel_t *chan) {
    return static_cast<SSL *>(chan->ssl);
}

// Whole milliseconds on the monotonic clock, so changes of the wall clock do not move the
// deadlines.
long long millisSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Partial-label wildcards are refused: *.example.com can match node1.example.com,
// node*.example.com matches nothing.
bool certificateHasName(X509 *cert, const std::string &name) {
    return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

// The certificate names `expected` (its DNS alternative names, or its common
// name when it has none), compared whole. A short name (no dot) stands for
// itself under each domain suffix the host-name cache strips, and for nothing
// else: node1 is node1.example.com when example.com is configured, never
// node1.elsewhere.org.
bool certificateNames(X509 *cert, const char *expected) {
    // A null or empty name never matches, so an empty word cannot pass a check.
    if (!expected || !*expected) return false;
    if (strchr(expected, '.')) return certificateHasName(cert, expected);
    // The list comes back in a new allocation, freed below whether or not a name matched; a null
    // list matches nothing.
    char *suffixes = ns_getStripDomainsMT();
    bool found = false;
    // Length byte and suffix, repeated; a zero byte ends the list.
    for (const unsigned char *p = reinterpret_cast<unsigned char *>(suffixes); p && *p && !found;
         p += 1 + *p) {
        // Worked example: a length byte of 12 followed by .example.com gives the suffix
        // example.com once the dot is dropped, and node1 is then checked as node1.example.com; the
        // loop stops at the first match.
        std::string suffix(reinterpret_cast<const char *>(p + 1), *p);
        // Dropping one leading dot keeps a single dot in the joined name; an entry that is only a
        // dot leaves nothing and is skipped.
        if (!suffix.empty() && suffix[0] == '.') suffix.erase(0, 1);
        if (!suffix.empty()) found = certificateHasName(cert, std::string(expected) + "." + suffix);
    }
    free(suffixes);
    return found;
}

// A new SSL connection on the listener's context for a descriptor just
// accepted, and its first handshake step.
int tlsAccepted(channel_t *listener, channel_t *chan, int fd) {
    // The connection takes its settings from the SSL_CTX that _chanServSocketSSL_ stored in
    // listener->ssl.
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(listener->ssl));
    if (!ssl) {
        ERR_clear_error();
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    // Stored before the handshake step because sslchanaccept finds the SSL through chan->ssl; on
    // failure it is reset so that releasing the channel does not free it again.
    chan->ssl = ssl;
    // SSL_free also releases the attached BIO, which leaves the descriptor open for the caller.
    if (!attachSocket(ssl, fd) || sslchanaccept(chan) < 0) {
        SSL_free(ssl);
        ERR_clear_error();
        chan->ssl = nullptr;
        zor_errno = ZORE_SSL_API;
        return -1;
    }
    return 0;
}

bool waitsOnNothing(const channel_t *chan) {
    return !(chan->sslFlags & (CHAN_SSL_WANTREAD | CHAN_SSL_WRITEREAD));
}

short tlsEvents(channel_t *chan, bool *buffered) {
    // A handshake step or a read that must write first asks for POLLOUT as well.
    if (chan->sslFlags & (CHAN_SSL_HSWRITE | CHAN_SSL_READWRITE)) return POLLOUT;
    // SSL already holds decrypted bytes that the socket will not report, since they were taken off
    // it; without this flag a message could wait inside OpenSSL until the peer sends more.
    if (chan->connected && chan->ssl && waitsOnNothing(chan) && SSL_pending(sslOf(chan)) > 0)
        *buffered = true;
    return 0;
}

// On readability a pending handshake goes on, a write held up by WANT_READ is retried for one
// message, and otherwise input is read; a failed handshake step marks the channel in error.
void tlsReadable(channel_t *chan) {
    if (chan->sslFlags & CHAN_SSL_ACCEPTING) {
        if (sslchanaccept(chan) < 0) chan->event = CHAN_EV_ERROR;
    } else if (chan->sslFlags & CHAN_SSL_WRITEREAD) {
        sslchanasyncwrite(chan, 0);
    } else {
        sslchanasyncread(chan);
    }
}

void tlsBuffered(channel_t *chan) {
    sslchanasyncread(chan);
}

// The mirror of tlsReadable: on writability a read held up by WANT_WRITE is retried, and otherwise
// the oldest queued message is written.
void tlsWritable(channel_t *chan) {
    if (chan->sslFlags & CHAN_SSL_ACCEPTING) {
        if (sslchanaccept(chan) < 0) chan->event = CHAN_EV_ERROR;
    } else if (chan->sslFlags & CHAN_SSL_READWRITE) {
        sslchanasyncread(chan);
    } else {
        sslchanasyncwrite(chan, 0);
    }
}

// The whole-buffer write blocks; the channel then goes back to the poll loop,
// where an SSL read on a blocking descriptor would wait for the rest of a
// record and stall every other channel.
int tlsWriteAll(channel_t *chan, const char *buf, int n) {
    int rc = _sslWriteAll_(sslOf(chan), buf, n);
    _chanNonBlock_(chan->fd);
    return rc;
}

// A connection holds its SSL connection, a listener its SSL context.
void tlsRelease(channel_t *chan) {
    // The pointer is cleared afterwards, so a repeated release does nothing.
    if (!chan->ssl) return;
    if (chan->connected) {
        SSL_free(sslOf(chan));
    } else {
        SSL_CTX_free(static_cast<SSL_CTX *>(chan->ssl));
    }
    chan->ssl = nullptr;
}

}  // namespace

const chanTransportOps chanTlsTransport = {
    tlsAccepted, tlsEvents, tlsReadable, tlsBuffered, tlsWritable, tlsWriteAll, tlsRelease,
};

// Returns a new context owned by the caller, or null with zor_errno set: ZORE_NO_MEM when no
// context can be made, 2 when the settings buffer cannot be allocated, 85 when a setting cannot be
// read, otherwise configure's code.
SSL_CTX *sslmakectx(const char *tsParams, int server) {
    initLibrary();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        ERR_clear_error();
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    // The seven 1024-byte buffers go on the heap rather than the stack, and are freed before the
    // result is looked at.
    auto *settings = new (std::nothrow) TlsSettings;
    int rc = 2;
    if (settings) {
        rc = readSettings(tsParams, settings) ? configure(ctx, *settings, server != 0) : 85;
        delete settings;
    }
    if (rc != 0) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        zor_errno = rc;
        return nullptr;
    }
    return ctx;
}

void sslfree(SSL *ssl) {
    SSL_free(ssl);
}

void sslctxfree(SSL_CTX *ctx) {
    SSL_CTX_free(ctx);
}

// The context is built before the socket, so a bad parameter string fails before anything listens;
// the copy of tsParams then lives on the channel, and every failure path frees it. A null tsParams
// stays null. The result is _chanListen_'s descriptor, or its negative result.
int _chanServSocketSSL_(int port, const char *tsParams) {
    char *copy = nullptr;
    if (tsParams && !(copy = strdup(tsParams))) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    SSL_CTX *ctx = sslmakectx(copy, 1);
    if (!ctx) {
        free(copy);
        return -1;
    }
    channel_t *chan = nullptr;
    int fd = _chanListen_(port, port, &chan);
    if (fd < 0) {
        SSL_CTX_free(ctx);
        free(copy);
        return fd;
    }
    // From here tlsAccepted finds the context for each new connection in chan->ssl, and sslFlags
    // starts with no wait recorded.
    chan->transport = CHAN_TRANSPORT_SSL;
    chan->sslFlags = 0;
    chan->tsParams = copy;
    chan->ssl = ctx;
    return fd;
}

// One nonblocking handshake step, marked busy so the next pass looks again. Success clears every
// flag, taking the channel out of accept mode; a wait stores CHAN_SSL_ACCEPTING with the readiness
// needed, HSWRITE making tlsEvents ask for POLLOUT. Any other result, or a channel without an SSL,
// returns -1.
int sslchanaccept(channel_t *chan) {
    chanMarkBusy_(chan);
    SSL *ssl = sslOf(chan);
    if (!ssl) return -1;
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_NONE:
            chan->sslFlags = 0;
            return 0;
        case SSL_ERROR_WANT_READ:
            chan->sslFlags = CHAN_SSL_ACCEPTING | CHAN_SSL_WANTREAD;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            chan->sslFlags = CHAN_SSL_ACCEPTING | CHAN_SSL_HSWRITE;
            return 0;
        default:
            ERR_clear_error();
            return -1;
    }
}

// Fills the receive entry at the head of chan->recv, making a header-sized one when the queue is
// empty. A read that SSL must wait for returns -1 without an event, leaving a wait flag for the
// next step; a failure, a bad header or lack of memory sets CHAN_EV_ERROR; CHAN_EV_READY follows
// once the entry is complete.
int sslchanasyncread(channel_t *chan) {
    chanMarkBusy_(chan);
    static const char fname[] = "sslchanasyncread()";
    SSL *ssl = sslOf(chan);
    if (!ssl) {
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    chanbuf_t *e = chan->recv->num > 0 ? reinterpret_cast<chanbuf_t *>(chan->recv->forw) : nullptr;
    if (!e) {
        e = chanNewHeaderBuf_();
        listprepend(chan->recv, e);
    }
    // A complete message still waits to be taken: report it again rather than
    // read past it.
    if (e->offset == e->len) {
        chan->event = CHAN_EV_READY;
        return 0;
    }
    for (;;) {
        int room = chanRecvRoom_(e);
        if (room < 0) {
            zor_syslog(LOG_ERR, "%s: out of memory", fname);
            chan->event = CHAN_EV_ERROR;
            return -1;
        }
        if (room == 0) return 0;  // the body waits for memory
        ERR_clear_error();
        int n = SSL_read(ssl, e->data + e->offset, room);
        // Old wait flags go before each call, so only this call's outcome steers the poll events
        // and the readable and writable steps.
        chan->sslFlags &= ~(CHAN_SSL_WANTREAD | CHAN_SSL_READWRITE);
        switch (SSL_get_error(ssl, n)) {
            case SSL_ERROR_NONE:
                break;
            case SSL_ERROR_WANT_READ:
                chan->sslFlags |= CHAN_SSL_WANTREAD;
                return -1;
            case SSL_ERROR_WANT_WRITE:
                chan->sslFlags |= CHAN_SSL_READWRITE;
                return -1;
            default:
                ERR_clear_error();
                chan->event = CHAN_EV_ERROR;
                return -1;
        }
        // Taken before offset moves: true only while the entry holds just the header and it is
        // incomplete. With 28 header bytes, reading all 28 from offset 0 leads on to the decode,
        // while reading 10 leaves offset 10 and ends the step to wait for the other 18.
        bool inHeader = e->len == ZOR_MSGHDR_SIZE && e->offset < ZOR_MSGHDR_SIZE;
        e->offset += n;
        // A body read ends the step after one SSL_read; what SSL still holds is reported as
        // buffered by tlsEvents on the next pass.
        if (!inHeader || e->offset < ZOR_MSGHDR_SIZE) break;
        zor_msghdr hdr;
        if (!chanDecodeHeader_(e->data, &hdr)) {
            zor_syslog(LOG_ERR, "%s: failed decode header from %s %m", fname, chan->peerText);
            chan->event = CHAN_EV_ERROR;
            return -1;
        }
        // Uses the default ZOR_CHAN_MAXBODY limit; -1 means the announced length is negative or
        // too large, any other failure is memory, and both end the connection.
        int rc = chanGrowForBody_(e, &hdr);
        if (rc == -1) {
            zor_syslog(LOG_ERR,
                       "%s: invalid message length %d received socket %d from %s, abort "
                       "connection",
                       fname, hdr.length, chan->fd, chan->peerText);
        } else if (rc != 0) {
            zor_syslog(LOG_ERR, "%s: out of memory", fname);
        }
        if (rc != 0) {
            chan->event = CHAN_EV_ERROR;
            return -1;
        }
        // The body mostly comes in the header's record: what is decrypted
        // already is taken in the same step, which never touches the socket.
        if (e->offset == e->len || SSL_pending(ssl) <= 0) break;
    }
    if (e->offset == e->len) chan->event = CHAN_EV_READY;
    return 0;
}

// Writes from the oldest message, at the back of chan->send; with cont 0 it stops once one message
// is complete, otherwise it drains the queue. WANT_WRITE returns 0 with no flag because a nonempty
// send queue already asks for POLLOUT, while WANT_READ sets CHAN_SSL_WRITEREAD so that readability
// resumes the write.
int sslchanasyncwrite(channel_t *chan, int cont) {
    chanMarkBusy_(chan);
    SSL *ssl = sslOf(chan);
    if (!ssl) {
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    while (chan->send->num > 0) {
        auto *e = reinterpret_cast<chanbuf_t *>(chan->send->back);  // the oldest
        int n = e->len - e->offset;
        if (n > 0) {
            ERR_clear_error();
            n = SSL_write(ssl, e->data + e->offset, n);
            chan->sslFlags &= ~CHAN_SSL_WRITEREAD;
            switch (SSL_get_error(ssl, n)) {
                case SSL_ERROR_NONE:
                    break;
                case SSL_ERROR_WANT_READ:
                    chan->sslFlags |= CHAN_SSL_WRITEREAD;
                    return 0;
                case SSL_ERROR_WANT_WRITE:
                    return 0;
                default:
                    ERR_clear_error();
                    chan->event = CHAN_EV_ERROR;
                    return -1;
            }
            e->offset += n;
            // Keeps the unwritten-reply count, which bounds reading from the channel, in step with
            // what left.
            chanQueuedAdd_(chan, -n);
        }
        if (e->offset < e->len) continue;  // partial writes: the rest of the same message
        // An entry with no bytes left, even one queued empty, is removed and freed without an
        // SSL_write.
        listremove(chan->send, e);
        _chanFreeBuf_(e);
        if (!cont) break;
    }
    return 0;
}

// With timeoutMs > 0 the descriptor goes nonblocking and each wait is bounded by what is left of
// the deadline; otherwise it blocks and poll waits without end. On success *sslOut receives the
// SSL for the caller; failures free it and set zor_errno to 86 (BIO or handshake error), 84 (peer
// check), 26 (poll failure or hang-up) or 27 (deadline).
int chanSSLConnect(SSL_CTX *ctx, SSL **sslOut, const char *tsParams, const char *peerName,
                   const char *hostList, int fd, int timeoutMs) {
    if (timeoutMs > 0) {
        _chanNonBlock_(fd);
    } else {
        _chanBlock_(fd);
    }
    auto start = std::chrono::steady_clock::now();
    long long left = timeoutMs;
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        ERR_clear_error();
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    auto fail = [ssl](int code) {
        SSL_free(ssl);
        ERR_clear_error();
        zor_errno = code;
        return -1;
    };
    if (!attachSocket(ssl, fd)) return fail(86);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl);
        short events;
        switch (SSL_get_error(ssl, rc)) {
            case SSL_ERROR_NONE:
                // The peer is checked only once the handshake completes; a refused peer frees the
                // connection.
                if (_sslCheckPeer_(ssl, tsParams, peerName, hostList) < 0) return fail(84);
                if (sslOut) *sslOut = ssl;
                return 0;
            case SSL_ERROR_WANT_READ:
                events = POLLIN;
                break;
            case SSL_ERROR_WANT_WRITE:
                events = POLLIN | POLLOUT;
                break;
            default:
                return fail(86);
        }
        pollfd p{fd, events, 0};
        // EINTR and readiness alike go round to SSL_connect again.
        int prc = poll(&p, 1, timeoutMs > 0 ? static_cast<int>(left) : -1);
        if ((prc < 0 && errno != EINTR) ||
            (prc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))))
            return fail(26);
        if (timeoutMs > 0) {
            // start is reset after each wait so each span is subtracted once: 5000 ms with a first
            // wait of 1200 ms leaves 3800, and a poll that times out uses up what is left and
            // returns 27.
            left -= millisSince(start);
            if (left <= 0) return fail(27);
            start = std::chrono::steady_clock::now();
        }
    }
}

// A connection with SSL_VERIFY_NONE (every server, or a client without SERVER_AUTH) passes at
// once. Otherwise SERVER_AUTH is read again and parsed with peerName, the chain must have
// verified, and the certificate must name a whitespace-separated word of hostList (HOST) or
// spec.value (NAME); any other type passes on the verified chain alone.
int _sslCheckPeer_(SSL *ssl, const char *tsParams, const char *peerName, const char *hostList) {
    if (!ssl) return -1;
    if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return 0;
    char value[kValueSize];
    serverAuthSpec spec;
    if (!readSetting(tsParams, "SERVER_AUTH", value) ||
        parseServerAuth_(value, peerName, &spec) != 0)
        return -1;
    if (SSL_get_verify_result(ssl) != X509_V_OK) return -1;
    // The get1 call takes a reference, released by X509_free below on every path.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return -1;
    int rc = -1;
    switch (spec.type) {
        case SERVER_AUTH_HOST: {
            // A null hostList leaves the result at -1.
            if (!hostList) break;
            char *words = strdup(hostList);
            if (!words) {
                zor_errno = ZORE_NO_MEM;
                break;
            }
            char *save = nullptr;
            for (char *w = strtok_r(words, " \t\n\r\f\v", &save); w && rc < 0;
                 w = strtok_r(nullptr, " \t\n\r\f\v", &save))
                if (certificateNames(cert, w)) rc = 0;
            free(words);
            break;
        }
        case SERVER_AUTH_NAME:
            rc = certificateNames(cert, spec.value) ? 0 : -1;
            break;
        default:
            rc = 0;
            break;
    }
    X509_free(cert);
    return rc;
}

// Modes for blocking I/O: with partial writes off, a write returns only once the whole buffer is
// taken, and auto retry lets SSL_read carry on past non-data records. Returns the descriptor, or
// -1 when the SSL has none.
int _sslBlock_(SSL *ssl) {
    int fd = ssl ? SSL_get_fd(ssl) : -1;
    if (fd < 0) return -1;
    _chanBlock_(fd);
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    return fd;
}

// Modes for the poll pass: a write may take part of a buffer, and a write repeated after
// WANT_WRITE may be given a different buffer address.
int _sslNonBlock_(SSL *ssl) {
    int fd = ssl ? SSL_get_fd(ssl) : -1;
    if (fd < 0) return -1;
    _chanNonBlock_(fd);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    return fd;
}

namespace {

// A blocking SSL call that a signal cut short is retried.
bool interrupted(SSL *ssl, int rc) {
    // errno is saved first because SSL_get_error may change it.
    int saved = errno;
    int err = SSL_get_error(ssl, rc);
    return (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && saved == EINTR;
}

}  // namespace

// Writes all n bytes or returns -1 within chanWriteTimeoutMs_, counted from the start of the call
// rather than per wait: with a 10000 ms limit, bytes still unwritten after 10 s fail with
// ETIMEDOUT. A negative n, or a null buffer with bytes, is refused at once; n of 0 returns 0.
int _sslWriteAll_(SSL *ssl, const char *buf, int n) {
    if (n < 0 || (!buf && n > 0)) return -1;
    int fd = _sslBlock_(ssl);
    if (fd < 0) return -1;
    // The waits are this call's own, so that they have a deadline; the
    // descriptor is blocking again when it returns.
    _chanNonBlock_(fd);
    auto start = std::chrono::steady_clock::now();
    int timeoutMs = chanWriteTimeoutMs_();
    int done = 0;
    int rc = 0;
    while (done < n && rc == 0) {
        ERR_clear_error();
        int w = SSL_write(ssl, buf + done, n - done);
        if (w > 0) {
            done += w;
            continue;
        }
        int err = SSL_get_error(ssl, w);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            rc = -1;
            break;
        }
        // Partial writes are off: the same call is repeated once the socket is ready.
        long long left = timeoutMs - millisSince(start);
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (ready < 0 && errno != EINTR) {
            rc = -1;
        }
    }
    // errno is kept across the cleanup, so the caller still sees why the write failed.
    int saved = errno;
    ERR_clear_error();
    _chanBlock_(fd);
    errno = saved;
    return rc == 0 ? n : -1;
}

// Reads exactly n bytes, blocking with no deadline, and repeats only calls that a signal
// interrupted; a closed peer or any other error returns -1 without saying how many bytes arrived.
// The descriptor stays blocking afterwards.
int _sslReadAll_(SSL *ssl, char *buf, int n) {
    if (n < 0 || (!buf && n > 0) || _sslBlock_(ssl) < 0) return -1;
    int got = 0;
    while (got < n) {
        ERR_clear_error();
        int r = SSL_read(ssl, buf + got, n - got);
        if (r > 0) {
            got += r;
        } else if (!interrupted(ssl, r)) {
            ERR_clear_error();
            return -1;
        }
    }
    return n;
}
