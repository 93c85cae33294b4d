/*
 * Binds a socket, and when the address carries no port, moves on to other ports for as long as the
 * bind reports the address in use. Each retried port is written into the caller's address, so
 * after a successful retry the address holds the port actually bound.
 */
#include "base/net/bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/core/clock.h"
#include "base/core/qm_log.h"

namespace {

constexpr int kAttempts = 100;
constexpr unsigned kFirstFreePort = 1024;

// The port of an IPv4 or IPv6 address in host order; 0 for other families.
unsigned portOf(const sockaddr *addr) {
    // Other families read as port 0 and so take the retry path. setPort leaves them unchanged, so
    // each retry binds the same address again.
    if (addr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    return 0;
}

void setPort(sockaddr *addr, unsigned port) {
    const uint16_t net = htons(static_cast<uint16_t>(port));
    if (addr->sa_family == AF_INET) reinterpret_cast<sockaddr_in *>(addr)->sin_port = net;
    if (addr->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = net;
}

}  // namespace

int Bind_(int sock, struct sockaddr *addr, socklen_t len) {
    if (!addr) return -1;
    if (portOf(addr) != 0) return bind(sock, addr, len);
    unsigned port = 0;
    for (int attempt = 1;; attempt++) {
        if (bind(sock, addr, len) == 0) return 0;
        // Any error other than EADDRINUSE returns at once without a message, leaving bind's errno
        // in place.
        if (errno != EADDRINUSE) return -1;
        if (attempt == kAttempts) break;
        // Example: if the process id OR'd with the time and masked to 16 bits gives 512, that is
        // below 1024 and becomes 1536, and later attempts try 1537 and so on. 0xffff + 1 wraps to
        // 0 and becomes 1024.
        if (attempt == 1)
            port = (static_cast<unsigned>(getpid()) | static_cast<unsigned>(clockNow_())) & 0xffff;
        else
            port = (port + 1) & 0xffff;
        if (port < kFirstFreePort) port += kFirstFreePort;
        qm_log(LOG_ERR, "%s: retry <%d> times, port <%d> will be bound", "Bind_", attempt,
               static_cast<int>(port));
        setPort(addr, port);
    }
    qm_log(LOG_ERR, "%s: %s(%d) failed, %m.", "Bind_", "bind", kAttempts);
    return -1;
}
