/*
 * Creates and prepares sockets: client sockets bound to reserved ports found by counting down,
 * listening sockets bound through passive getaddrinfo addresses, server-socket records, and
 * nonblocking connects bounded by a timeout. Every socket made here except the connect's goes
 * through Socket_, which forces IPv4 while IPv6 is off and moves the descriptor above 2. Failures
 * set qmerrno and return -1, or -2 and -3 for the finer listening cases. Two file-scope port
 * counters keep their position between calls, so each reserved-port search resumes where the
 * previous one stopped, and setCreateSockOpt_ changes what CreateSock_ may do.
 */
#include "base/net/sock_create.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/fixed_io.h"
#include "base/net/log_classes.h"
#include "base/net/sockaddr.h"

using namespace qm_net_log;

namespace {

// Listen backlog for every listening socket made here; svrsockCreate_ also falls back to it when
// given zero or less.
constexpr int kBacklog = 1024;
// The reserved search runs from 1023 down to 512 and wraps to 1023; 512 failed binds are one full
// pass over those 512 ports.
constexpr int kTopReservedPort = 1023;
constexpr int kLowReservedPort = 512;
constexpr int kReservedTries = 512;

// Option bits read by CreateSock_, of which only CREATE_SOCK_RESERVED is tested; replaced whole by
// setCreateSockOpt_.
int createSockOpt = 0;

// The next-port counter of one reserved-port searcher.
struct ReservedPorts {
    int next = kTopReservedPort;
    bool searchedLast = false;
};
// One counter for each entry point, so CreateSock_ and CreateSockYauth_ keep separate positions in
// the range.
ReservedPorts createSockPorts, yauthPorts;

// Any family other than AF_INET6 is written as IPv4.
void setPort(struct sockaddr_storage *addr, int port) {
    if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(static_cast<uint16_t>(port));
}

// The port of the address in host order (addresses keep it in network order).
int hostOrderPort(const struct sockaddr_storage *addr) {
    return ntohs(static_cast<uint16_t>(sockaddr_getPort(addr)));
}

socklen_t addrLen(int family) {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Binds a reserved port when searching is allowed; otherwise binds port 0 so the kernel chooses.
// Returns the descriptor with close-on-exec set, or -1 with qmerrno set.
int createReservedSock(ReservedPorts &ports, const char *fn, bool searchAllowed, int family,
                       int type) {
    if (family != AF_INET && family != AF_INET6) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // Only an effective root can bind ports below 1024, so anyone else never searches.
    bool search = geteuid() == 0 && !nonPrivilegedPorts() && searchAllowed;
    // A search after a call that did not search restarts at 1023; consecutive searches carry on
    // from the last position.
    if (search && !ports.searchedLast) ports.next = kTopReservedPort;
    ports.searchedLast = search;

    int fd = Socket_(family, type, 0);
    if (fd < 0) {
        if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: Socket_ failed, %s", fn, strerror(errno));
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    struct sockaddr_storage addr = {};
    // While IPv6 is off, Socket_ made an IPv4 socket, so the address family must match it.
    addr.ss_family = static_cast<sa_family_t>(ipv6Enabled_() ? family : AF_INET);
    for (int tries = 0;;) {
        setPort(&addr, search ? ports.next : 0);
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), addrLen(addr.ss_family));
        // The counter moves on after every bind, including a successful one, so the next call
        // starts below the port just taken; for example, after 512 is tried, next becomes 511 and
        // wraps to 1023.
        if (search && --ports.next < kLowReservedPort) ports.next = kTopReservedPort;
        if (rc == 0) break;
        // Only a busy or unavailable port is worth another port; any other error, or any failure
        // of the port-0 bind, ends the call.
        bool retry = search && (errno == EADDRINUSE || errno == EADDRNOTAVAIL);
        if (retry && ++tries < kReservedTries) continue;
        if (search && (logclass & LC_COMM))
            qm_log(LOG_DEBUG, retry ? "%s: went through all , %s" : "%s: bind failed, %s", fn,
                   strerror(errno));
        close(fd);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    // Close-on-exec keeps the socket out of programs started with exec.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Passive stream addresses of the family (0 for either) for port; null, logged, when
// getaddrinfo fails.
struct addrinfo *passiveAddrs(const char *fn, int family, int port) {
    struct addrinfo hints = {};
    // A null host with AI_PASSIVE gives wildcard addresses; AI_NUMERICSERV skips a service-name
    // lookup, since the service is decimal digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *list = nullptr;
    int gai = getaddrinfo(nullptr, service, &hints, &list);
    if (gai != 0) {
        qm_log(LOG_ERR, "%s: %s() failed, %s.", fn, "getaddrinfo", gai_strerror(gai));
        return nullptr;
    }
    return list;
}

// Passive stream addresses of the family for port, each tried until one binds (SO_REUSEADDR
// set first). The bound socket, -1 when getaddrinfo fails (logged), -2 when none binds.
int bindPassive(const char *fn, int family, int port) {
    // While IPv6 support is off every socket is IPv4, so only IPv4 addresses can be bound.
    struct addrinfo *list = passiveAddrs(fn, ipv6Enabled_() ? family : AF_INET, port);
    if (!list) return -1;
    int result = -2;
    // The loop stops at the first address that binds; every other socket it opens is closed.
    for (struct addrinfo *ai = list; ai && result < 0; ai = ai->ai_next) {
        int fd = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        // A failure here is only logged, and the bind is still attempted.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            qm_log(LOG_ERR, "%s: cannot set socket options: %s", fn, strerror(errno));
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            result = fd;
        else
            close(fd);
    }
    freeaddrinfo(list);
    // -2 (nothing bound) stays distinct from -1 (lookup failed), and callers act on the
    // difference.
    if (result < 0) qmerrno = QME_SOCK_SYS;
    return result;
}

bool familyOk(int family) {
    // 0 means any family, passed to getaddrinfo as unspecified.
    return family == AF_INET || family == AF_INET6 || family == 0;
}

// Listens on fd; closes it and gives qmerrno 7 when listen fails.
bool listenOrClose(int fd, int backlog) {
    if (listen(fd, backlog) == 0) return true;
    close(fd);
    qmerrno = QME_SOCK_SYS;
    return false;
}

}  // namespace

// Returns a descriptor numbered 3 or higher, so a socket never takes stdin, stdout or stderr. Each
// dup takes the lowest free number: if 0, 1 and 2 are all free and fd is 0, the dups give 1, then
// 2, then 3. The copies at 0, 1 and 2 are then closed. A failed dup closes them too and returns
// -1.
int dupAbove2_(int fd) {
    if (fd < 0) return -1;
    int below[3];
    int n = 0;
    while (fd >= 0 && fd <= 2) {
        below[n++] = fd;
        fd = dup(fd);
    }
    for (int i = 0; i < n; ++i) close(below[i]);
    return fd < 0 ? -1 : fd;
}

int Socket_(int family, int type, int protocol) {
    if (!ipv6Enabled_()) family = AF_INET;
    int fd = socket(family, type, protocol);
    return fd < 0 ? -1 : dupAbove2_(fd);
}

// Returns fcntl's result, negative on failure.
int io_nonblock_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int io_block_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Returns the old options so a caller can restore them.
int setCreateSockOpt_(int options) {
    int previous = createSockOpt;
    createSockOpt = options;
    return previous;
}

int CreateSock_(int family, int type) {
    // Reserved ports are searched when QMT_AUTH has no value, or when the caller asked for them
    // through the option bit.
    bool allowed = !genParams_[QMT_AUTH].value || (createSockOpt & CREATE_SOCK_RESERVED);
    return createReservedSock(createSockPorts, "CreateSock_", allowed, family, type);
}

int CreateSockYauth_(int family, int type) {
    return createReservedSock(yauthPorts, "CreateSockYauth_", !genParams_[QMT_AUTH].value, family,
                              type);
}

int createSock2PortRange(int family, int lowPort, int highPort) {
    const char *fn = "createSock2PortRange";
    if (!familyOk(family)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // Ports are cut to 16 bits first, so 65537 becomes 1.
    int low = static_cast<uint16_t>(lowPort), high = static_cast<uint16_t>(highPort);
    // A reversed range, or 0 to 0, means one socket on a port the kernel chooses.
    if (high < low || (low == 0 && high == 0)) {
        int fd = bindPassive(fn, family, 0);
        if (fd < 0) return fd;
        // -3 means the bind succeeded but listen failed; the socket is already closed.
        return listenOrClose(fd, kBacklog) ? fd : -3;
    }
    for (int port = low; port <= high; ++port) {
        int fd = bindPassive(fn, family, port);
        // A lookup failure would repeat on every port, so it ends the loop. -2, or a listen
        // failure, moves on to the next port.
        if (fd == -1) return -1;
        if (fd >= 0 && listenOrClose(fd, kBacklog)) return fd;
    }
    qm_log(LOG_ERR,
           "%s: All ports in the range <%d-%d> are in use. Set a different port range with "
           "QMT_TAMB_PORT_RANGE in qmt.conf.",
           fn, low, high);
    return -1;
}

int TcpCreate_(int family, int listenFlag, int port) {
    // Only a listening socket may take family 0; a client socket needs a concrete family.
    if (!familyOk(family) || (!listenFlag && family == 0)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    if (!listenFlag) {
        // The socket is neither bound nor connected.
        int fd = Socket_(family, SOCK_STREAM, 0);
        if (fd < 0) qmerrno = QME_SOCK_SYS;
        return fd;
    }
    int fd = bindPassive("TcpCreate_", family, port);
    if (fd == -1) qmerrno = QME_SOCK_SYS;
    if (fd < 0) return fd;
    return listenOrClose(fd, kBacklog) ? fd : -3;
}

svrsock *svrsockCreate_(int port, int backlog, const struct sockaddr_storage *addr, int options) {
    if (backlog <= 0) backlog = kBacklog;
    svrsock *server = static_cast<svrsock *>(calloc(1, sizeof(svrsock)));
    if (server) server->addr = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    if (!server || !server->addr) {
        free(server);
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // Set to -1 so that svrsockFree_, on an early failure, does not close descriptor 0 left by
    // calloc.
    server->sock = -1;
    auto fail = [&]() -> svrsock * {
        svrsockFree_(server);
        qmerrno = QME_SOCK_SYS;
        return nullptr;
    };
    if (addr) {
        server->sock = Socket_(addr->ss_family, SOCK_STREAM, 0);
        memcpy(server->addr, addr, sizeof *addr);
        // With an address given, its port replaces the port argument.
        port = hostOrderPort(addr);
        if (server->sock < 0 || bind(server->sock, reinterpret_cast<sockaddr *>(server->addr),
                                     addrLen(addr->ss_family)) < 0)
            return fail();
    } else {
        // Prefers the IPv6 wildcard when IPv6 is both usable and enabled.
        int family = ipv6Usable_() == 1 && ipv6Enabled_() ? AF_INET6 : AF_INET;
        struct addrinfo *list = passiveAddrs("svrsockCreate_", family, port);
        if (!list) return fail();
        for (struct addrinfo *ai = list; ai && server->sock < 0; ai = ai->ai_next) {
            int fd = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (fd < 0) continue;
            if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                server->sock = fd;
                memcpy(server->addr, ai->ai_addr, ai->ai_addrlen);
            } else {
                close(fd);
            }
        }
        freeaddrinfo(list);
        if (server->sock < 0) return fail();
    }
    if (listen(server->sock, backlog) < 0) return fail();
    // A port of 0 was chosen by the kernel, so it is read back from the bound socket.
    if (port == 0) {
        socklen_t len = sizeof(sockaddr_storage);
        if (getsockname(server->sock, reinterpret_cast<sockaddr *>(server->addr), &len) < 0)
            return fail();
        port = hostOrderPort(server->addr);
    }
    server->port = static_cast<uint16_t>(port);
    server->backlog = backlog;
    server->options = options;
    return server;
}

int svrsockAccept_(svrsock *server) {
    if (!server) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // The peer's address is not asked for.
    int fd = accept(server->sock, nullptr, nullptr);
    if (fd < 0) qmerrno = QME_ACCEPT_SYS;
    return fd;
}

char *svrsockAddrText_(const svrsock *server) {
    if (!server) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    const char *host =
        qmNetNameServices_.localHostName ? qmNetNameServices_.localHostName() : nullptr;
    if (!host) return nullptr;
    // The 8 extra bytes hold the colon, up to five port digits and the NUL.
    size_t size = strlen(host) + 8;
    char *text = static_cast<char *>(malloc(size));
    if (!text) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    snprintf(text, size, "%s:%u", host, static_cast<unsigned>(server->port));
    return text;
}

void svrsockFree_(svrsock *server) {
    if (!server) return;
    if (server->sock >= 0) close(server->sock);
    free(server->addr);
    free(server);
}

int tcpConnectTimeout_(const char *host, int port, struct timeval *timeout) {
    // Only the first resolved address is used.
    struct addrinfo *list = host && qmNetNameServices_.addrinfoByName
                                ? qmNetNameServices_.addrinfoByName(host)
                                : nullptr;
    if (!list) {
        qmerrno = QME_BAD_HOST;
        return -1;
    }
    struct sockaddr_storage addr = {};
    memcpy(&addr, list->ai_addr, list->ai_addrlen);
    qmNetNameServices_.freeAddrinfo(list);
    // port is given in host order; setPort converts it.
    setPort(&addr, port);

    // socket() is called directly, so the family comes from the resolved address even while IPv6
    // is off; dupAbove2_ turns a failed socket() into -1.
    int fd = dupAbove2_(socket(addr.ss_family, SOCK_STREAM, 0));
    if (fd < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    auto fail = [fd](int code) {
        // errno is kept across close so the caller sees the error that ended the connect.
        int err = errno;
        close(fd);
        errno = err;
        qmerrno = code;
        return -1;
    };
    // Nonblocking, so connect returns at once with EINPROGRESS and the wait below is bounded by
    // timeout.
    if (io_nonblock_(fd) < 0) return fail(QME_MISC_SYS);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), addrLen(addr.ss_family)) < 0 &&
        errno != EINPROGRESS)
        return fail(QME_CONNECT_SYS);

    // poll, not select, so that descriptors above 1023 are waited on safely.
    int rc = pollWait_(fd, POLLOUT, timeout);
    if (rc < 0) return fail(QME_SELECT_SYS);
    // 0 from the wait means the timeout passed before the socket became writable.
    if (rc == 0) return fail(QME_TIME_OUT);
    // Writable also means the connect has ended in failure; the socket error tells which.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail(QME_CONNECT_SYS);
    if (err != 0) {
        errno = err;
        return fail(QME_CONNECT_SYS);
    }
    // The returned socket is still nonblocking; io_block_ makes it blocking.
    return fd;
}
