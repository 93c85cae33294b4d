/*
 * Opens a loopback connection through the kernel client library and registers it, or asks for a
 * host's state through the host query. Both calls free the library's reply buffers before
 * returning.
 */
#include "tests/support/e2e_client.h"

#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_release.h"
#include "shared/rt/zor_error.h"

ZorConnPtr openRegistered(int port, const std::string &name, zorCallbacks *callbacks,
                          int readTimeout, int *recovered) {
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup("127.0.0.1");
    conf->port = port;
    conf->connTimeout = 5;
    conf->readTimeout = readTimeout;
    ZorConnPtr conn(zor_open2(conf), zor_close);
    if (!conn) return conn;
    zor_registerreq_t req{};
    req.name = const_cast<char *>(name.c_str());
    req.description = const_cast<char *>("end-to-end test client");
    req.callbacks = callbacks;
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    const bool ok = zor_register(conn.get(), &req, &allocs, &containers) == 0;
    // Saved before the free calls and the close in reset, which may change zor_errno, so the
    // caller sees the registration's error.
    const int error = zor_errno;
    if (ok && recovered) *recovered = allocs.count;
    zor_free_allocation_info_reply(&allocs);
    zor_free_container_info_reply(&containers);
    if (!ok) {
        conn.reset();
        zor_errno = error;
    }
    return conn;
}

int hostStateOf(zorConn *conn, const std::string &name) {
    zor_hostinforeq_t req{};
    zor_hostinfo_t *hosts = nullptr;
    char **attrs = nullptr;
    const int n = zor_gethostinfo(conn, &req, &hosts, &attrs);
    int state = -1;
    for (int i = 0; i < n; i++)
        if (hosts[i].host && name == hosts[i].host) state = hosts[i].state;
    // A negative count means the query failed: nothing is freed and the state stays -1.
    if (n >= 0) zor_free_hostattrs(attrs, hosts, n);
    return state;
}
