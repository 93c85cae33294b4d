// Client keys, opening connections to the first master that answers, closing.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/libzor/zor_logon.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/misc/zor_hostaddr.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/hash.h"
#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"

namespace {

// Interface version of the calling program; entries of zor_openlist carry
// TLS settings only above 0x101FF.
int interfaceVersion = 0x10000;

// "masterlist:port" -> the master that last accepted a connection for it.
hashtab_t *lastGoodMaster = nullptr;
// Passed with the mutex to ZorLibraryLock on every access to the master cache.
int lastGoodMasterReady = 0;
pthread_mutex_t lastGoodMasterMutex;

// Indexes into the key table of zor_readclientconf; its order must match that table.
enum ClientKey {
    K_MASTER_LIST,
    K_KD_PORT,
    K_CONNECT_TIMEOUT,
    K_READ_TIMEOUT,
    K_CLUSTER_ID,
    K_PREFERRED_IP_MASK,
    K_DUALSTACK_PREFER_IPV6,
    K_KD_TS_PORT,
    K_TRANSPORT_SECURITY,
    K_CLIENT_TS_PARAMS,
    K_MASTER_LIST_RXM,
    K_COUNT
};

// The whole text as an int, or `fallback` when it is absent or not a number.
long keyNumber(const char *text, long fallback) {
    // Trailing blanks are allowed: "30 " gives 30, while "30s", "" and null give `fallback`.
    if (!text || !*text) return fallback;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    while (*end == ' ' || *end == '\t') end++;
    // The range check keeps the value within int, since it is stored as one.
    if (errno || *end || v > INT_MAX || v < INT_MIN) return fallback;
    return v;
}

int timeoutKey(const char *name, const char *text, int fallback) {
    long v = keyNumber(text, fallback);
    // A negative value falls back: a TAV_READ_TIMEOUT of "-1" becomes 60. Zero is kept, with the
    // warning below.
    if (v < 0) v = fallback;
    if (v == 0)
        zor_syslog(LOG_WARNING, "%s: %s is 0: %s", "zor_readclientconf()", name,
                   strcmp(name, "TAV_READ_TIMEOUT") == 0
                       ? "replies are not waited for and the connection counts as lost at once"
                       : "connects wait without limit");
    return static_cast<int>(v);
}

bool validPort(long port) {
    return port > 0 && port <= 65535;
}

char *dupOrNull(const char *s) {
    return s ? strdup(s) : nullptr;
}

std::string cacheKey(const zorClientConf &conf) {
    // For a list "a b" on port 1234 the key is "a b:1234", so each list and port pair has its own
    // remembered master.
    return std::string(conf.masterList) + ":" + std::to_string(conf.port);
}

std::string cachedMaster(const std::string &key) {
    ZorLibraryLock lock(&lastGoodMasterReady, &lastGoodMasterMutex);
    if (!lastGoodMaster) lastGoodMaster = hashmake(11);
    const char *name = static_cast<const char *>(hashlookup(lastGoodMaster, key.c_str()));
    // An empty result means nothing is remembered; zor_open2 takes empty as "walk the list".
    return name ? name : "";
}

void rememberMaster(const std::string &key, const std::string &host) {
    ZorLibraryLock lock(&lastGoodMasterReady, &lastGoodMasterMutex);
    if (!lastGoodMaster) lastGoodMaster = hashmake(11);
    // Any earlier entry is freed first. If the copy cannot be made, nothing is stored and the next
    // open walks the list.
    free(hashremove(lastGoodMaster, key.c_str()));
    if (char *copy = strdup(host.c_str())) hashinstall(lastGoodMaster, key.c_str(), copy);
}

// Connects the socket of `conn` to `host`; false when the host does not
// resolve or refuses. A socket that cannot be made at all ends the open: *fatal.
bool connectHost(zorConn *conn, const char *host, bool *fatal) {
    // Only the first resolved address is tried.
    struct addrinfo *ai = zor_gethostaddrinfo(host);
    if (!ai) return false;
    conn->sock = _chanClientSocket_(ai->ai_family, 0);
    if (conn->sock < 0) {
        freeDupAddrinfoMT(ai);
        *fatal = true;
        return false;
    }
    memset(&conn->peer, 0, sizeof conn->peer);
    // The copy is clipped to sockaddr_storage, and the port is set afterwards, since the address
    // was resolved without one.
    memcpy(&conn->peer, ai->ai_addr,
           std::min(static_cast<size_t>(ai->ai_addrlen), sizeof conn->peer));
    freeDupAddrinfoMT(ai);
    sockaddr_setPort(&conn->peer, htons(static_cast<uint16_t>(conn->conf.port)));
    // connTimeout is in seconds and the connect takes milliseconds. On failure the socket is
    // closed, so the next host starts clean.
    if (_chanConnect_(conn->sock, &conn->peer, conn->conf.connTimeout * 1000) >= 0) return true;
    close(conn->sock);
    conn->sock = -1;
    return false;
}

// Frees the partly built connection with its conf texts, then sets the code, which stays the
// reported cause.
zorConn *failOpen(zorConn *conn, int code) {
    zor_freeconn(conn);
    zor_errno = code;
    return nullptr;
}

}  // namespace

zorClientConf *zor_readclientconf(const char *path) {
    std::string file = zor_clientconfpath(path);
    // The path is cut to 4095 bytes.
    if (file.size() > 4095) file.resize(4095);

    // Entries follow ClientKey; the null pair ends the table for zor_readconf.
    confParam keys[K_COUNT + 1] = {
        {"TAV_MASTER_LIST", nullptr},
        {"TAV_KD_PORT", nullptr},
        {"TAV_CONNECT_TIMEOUT", nullptr},
        {"TAV_READ_TIMEOUT", nullptr},
        {"TAV_CLUSTER_ID", nullptr},
        {"TAV_PREFERRED_IP_MASK", nullptr},
        {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
        {"TAV_KD_TS_PORT", nullptr},
        {"TAV_TRANSPORT_SECURITY", nullptr},
        {"TAV_CLIENT_TS_PARAMS", nullptr},
        {"TAV_MASTER_LIST_RXM", nullptr},
        {nullptr, nullptr},
    };
    // Cleared so that only zor_readconf's own errors are tested. Only system and memory failures
    // stop here; a missing key is judged below.
    zor_errno = ZORE_OK;
    zor_readconf(file.empty() ? nullptr : file.c_str(), keys);
    if (zor_errno == ZORE_SYSTEM || zor_errno == ZORE_NO_MEM) {
        int code = zor_errno;
        zor_freeconf(keys);
        zor_errno = code;
        return nullptr;
    }

    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    // Frees the partly filled conf and the key table, then sets the code.
    auto fail = [&](int code) -> zorClientConf * {
        zor_freeclientconf(conf);
        zor_freeconf(keys);
        zor_errno = code;
        return nullptr;
    };
    if (!conf) return fail(2);
    // TAV_MASTER_LIST wins; TAV_MASTER_LIST_RXM is read only when it is absent.
    const char *list =
        keys[K_MASTER_LIST].value ? keys[K_MASTER_LIST].value : keys[K_MASTER_LIST_RXM].value;
    long port = keyNumber(keys[K_KD_PORT].value, 0);
    // A missing list, or a port outside 1..65535, fails with 42.
    if (!list || !validPort(port)) return fail(42);
    if (!(conf->masterList = strdup(list))) return fail(2);
    trimWhite(conf->masterList);
    // A list of only blanks also fails with 42.
    if (!*conf->masterList) return fail(42);
    conf->port = static_cast<int>(port);
    conf->connTimeout = timeoutKey("TAV_CONNECT_TIMEOUT", keys[K_CONNECT_TIMEOUT].value, 5);
    conf->readTimeout = timeoutKey("TAV_READ_TIMEOUT", keys[K_READ_TIMEOUT].value, 60);
    // Any value but "SSL" (in any case) is refused. With "SSL", TAV_KD_TS_PORT must be valid and
    // replaces the plain port.
    if (const char *ts = keys[K_TRANSPORT_SECURITY].value) {
        if (strcasecmp(ts, "SSL") != 0) return fail(42);
        long tsPort = keyNumber(keys[K_KD_TS_PORT].value, 0);
        if (!validPort(tsPort)) return fail(42);
        conf->tls = 1;
        conf->port = static_cast<int>(tsPort);
    }
    if (const char *params = keys[K_CLIENT_TS_PARAMS].value)
        if (!(conf->tsParams = strdup(params))) return fail(2);
    zor_freeconf(keys);
    return conf;
}

void zor_freeclientconf(zorClientConf *conf) {
    if (!conf) return;
    free(conf->masterList);
    free(conf->text);
    free(conf->tsParams);
    free(conf);
}

zorConn *zor_open(zorOpenParams *params) {
    zorClientConf *conf = zor_readclientconf(params ? params->confPath : nullptr);
    if (!conf) return nullptr;
    zorConn *conn = zor_open2(conf);
    if (!conn) return nullptr;
    // A copy is kept even without `params`, with a null path and option 0.
    conn->openParams = static_cast<zorOpenParams *>(calloc(1, sizeof(zorOpenParams)));
    if (!conn->openParams ||
        (params && params->confPath && !(conn->openParams->confPath = strdup(params->confPath)))) {
        // zor_close frees the connection and the conf that zor_open2 took over.
        zor_close(conn);
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    if (params) conn->openParams->option = params->option;
    return conn;
}

zorConn *zor_openlist(int count, zorMasterEntry *entries) {
    if (count <= 0 || !entries) {
        zor_errno = ZORE_BAD_ARG;
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        const zorMasterEntry &e = entries[i];
        // Entries are checked only as they are reached: an invalid third entry matters only when
        // the first two fail to connect.
        if (!e.masterList || e.port <= 0) {
            zor_errno = ZORE_BAD_ARG;
            return nullptr;
        }
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        if (!conf) {
            zor_errno = ZORE_NO_MEM;
            return nullptr;
        }
        conf->masterList = strdup(e.masterList);
        conf->text = dupOrNull(e.text);
        conf->port = e.port;
        // Non-positive time-outs become 5 and 60 here, unlike the config file, where 0 is kept.
        conf->connTimeout = e.connTimeout > 0 ? e.connTimeout : 5;
        conf->readTimeout = e.readTimeout > 0 ? e.readTimeout : 60;
        // TLS settings are taken only after zor_setversion raised the version; otherwise each
        // entry connects in plain mode.
        if (interfaceVersion > 0x101FF) {
            conf->tls = e.tls;
            conf->tsParams = dupOrNull(e.tsParams);
        }
        if (!conf->masterList || (e.text && !conf->text) ||
            (conf->tls && e.tsParams && !conf->tsParams)) {
            zor_freeclientconf(conf);
            zor_errno = ZORE_NO_MEM;
            return nullptr;
        }
        // zor_open2 takes conf even when it fails. The last entry's failure code is the one left
        // in zor_errno.
        if (zorConn *conn = zor_open2(conf)) return conn;
    }
    return nullptr;
}

zorConn *zor_open2(zorClientConf *conf) {
    if (!conf) {
        zor_errno = ZORE_BAD_ARG;
        return nullptr;
    }
    auto *conn = static_cast<zorConn *>(calloc(1, sizeof(zorConn)));
    if (!conn) {
        zor_freeclientconf(conf);
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    // The texts now belong to conn->conf. Only the outer block is freed.
    conn->conf = *conf;
    free(conf);
    conn->sock = -1;
    // -1 marks no descriptor, so zor_freeconn closes nothing it did not open.
    conn->wakeFd = -1;
    conn->transport = conn->conf.tls ? CHAN_TRANSPORT_SSL : CHAN_TRANSPORT_PLAIN;
    // The mutex is initialised before any failOpen, since zor_freeconn destroys it.
    pthread_mutex_init(&conn->mutex, nullptr);

    if (conn->transport == CHAN_TRANSPORT_SSL) {
        // A separate copy for the connection; zor_freeconn frees both texts.
        if (conn->conf.tsParams && !(conn->tsParams = strdup(conn->conf.tsParams)))
            return failOpen(conn, 2);
        if (!(conn->sslCtx = sslmakectx(conn->tsParams, 0))) return failOpen(conn, zor_errno);
    }

    std::string key = cacheKey(conn->conf);
    // The master that last accepted this list and port is tried before the list.
    std::string cached = cachedMaster(key);
    // The buffer holds the whole list, so any single word fits.
    std::vector<char> word(strlen(conn->conf.masterList) + 1);
    char *cursor = conn->conf.masterList;
    std::string host;
    bool fromCache = false;
    bool fatal = false;
    for (;;) {
        if (!cached.empty()) {
            host = cached;
            fromCache = true;
        } else if (getWordBuf(&cursor, word.data())) {
            host = word.data();
            fromCache = false;
        } else {
            break;
        }
        if (connectHost(conn, host.c_str(), &fatal)) break;
        if (fatal) return failOpen(conn, 26);
        // For a list "a b c" with "b" remembered, a failing "b" leads to "a", "b" and "c" being
        // tried in turn.
        if (fromCache) {
            // The remembered master is gone: the list is tried from its start.
            cached.clear();
            cursor = conn->conf.masterList;
        }
    }
    // No host connected: 25.
    if (conn->sock < 0) return failOpen(conn, 25);
    // A master found from the cache is already remembered.
    if (!fromCache) rememberMaster(key, host);

    if (!(conn->events = initLink())) return failOpen(conn, 2);
    _sockNoDelay_(conn->sock);
    // The TLS handshake runs after the TCP connect, bounded by the read time-out in milliseconds.
    if (conn->transport == CHAN_TRANSPORT_SSL &&
        chanSSLConnect(conn->sslCtx, &conn->ssl, conn->tsParams, "zorkd", conn->conf.masterList,
                       conn->sock, conn->conf.readTimeout * 1000) < 0)
        return failOpen(conn, zor_errno);
    zor_boundsocketwaits(conn->sock, conn->conf.readTimeout);
    conn->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The recovery data is set up last; any failure here frees the whole connection.
    if (conn->wakeFd < 0 || zor_initrecoverdata(&conn->recoverData) < 0) return failOpen(conn, 2);
    return conn;
}

void zor_close(zorConn *conn) {
    if (!conn) return;
    // Saved around the log-off, so that closing reports no error of its own.
    int saved = zor_errno;
    zor_logoff(conn);
    zor_errno = saved;
    bool join;
    {
        ZorConnLock lock(conn);
        // The stop flag is set under the lock. The wake and the join come after the lock is
        // released.
        conn->stop = 1;
        join = conn->hasEventThread != 0;
    }
    if (join) {
        wakeEventThread(conn);
        zor_thread_join(conn->eventThread, nullptr);
    }
    zor_freeconn(conn);
}

// Replies must not block a call for ever once their first byte arrived, nor
// a write to a kernel that stopped reading: both are bounded by the read time-out.
void zor_boundsocketwaits(int fd, int seconds) {
    // A zero or negative time-out leaves the socket without a bound.
    if (seconds <= 0) return;
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void zor_freeconn(zorConn *conn) {
    if (!conn) return;
    // Each part is checked before it is freed, so any stage of a failed open can be torn down.
    if (conn->ssl) sslfree(conn->ssl);
    if (conn->sslCtx) sslctxfree(conn->sslCtx);
    free(conn->tsParams);
    if (conn->sock >= 0) close(conn->sock);
    if (conn->wakeFd >= 0) close(conn->wakeFd);
    if (conn->openParams) free(conn->openParams->confPath);
    free(conn->openParams);
    zor_free_registration(conn->registration);
    free(conn->conf.masterList);
    free(conn->conf.text);
    free(conn->conf.tsParams);
    if (conn->events) {
        while (auto *ev = static_cast<zorEvent *>(popLink(conn->events))) zor_free_event(ev);
        freeLink(conn->events);
    }
    zor_freerecoverdata(&conn->recoverData);
    // The key exists only when chunking was enabled.
    if (conn->chunkEnabled) zor_key_delete(&conn->chunkKey);
    if (conn->logonCtx) sec_ctx_freeclient(&conn->logonCtx);
    pthread_mutex_destroy(&conn->mutex);
    free(conn);
}

void wakeEventThread(zorConn *conn) {
    uint64_t one = 1;
    // Should the write fail, the thread still sees its stop flag within a second.
    if (write(conn->wakeFd, &one, sizeof one) < 0) return;
}

// Runs under the connection lock; a second call returns 0 without making a new key.
int zor_enablechunk(zorConn *conn) {
    if (!conn) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    ZorConnLock lock(conn);
    if (conn->chunkEnabled) return 0;
    if (zor_key_create(&conn->chunkKey) != 0) {
        zor_errno = ZORE_TLS_NOT_INIT;
        return -1;
    }
    conn->chunkEnabled = 1;
    return 0;
}

// The second argument is ignored. Only later zor_openlist calls read the version.
int zor_setversion(int version, int) {
    interfaceVersion = version;
    return 0;
}

int zor_cleanup() {
    if (zorSecPluginLoaded) {
        sec_unloaddefault();
        zorSecPluginLoaded = 0;
    }
    // The pointer is cleared, so the next open builds a new cache.
    if (lastGoodMaster) hashfree(lastGoodMaster, nullptr);
    lastGoodMaster = nullptr;
    return 0;
}

// Takes the address of a pointer and clears it after the free, so a second call on it does
// nothing.
void zor_freeptr(void *pointerAddress) {
    auto **p = static_cast<void **>(pointerAddress);
    if (p && *p) {
        free(*p);
        *p = nullptr;
    }
}

void zor_free_registration(zor_registerreq_t *reg) {
    if (!reg) return;
    free(reg->name);
    free(reg->description);
    // The registration's copy of the callbacks goes with it.
    free(reg->callbacks);
    free(reg);
}
