// Host addresses for client programs, with the loopback address as the
// answer of last resort.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/libzor/zor_client.h"
#include "shared/misc/zor_log.h"

in_addr_t gethostaddr(const char *host, const char *ipMask) {
    if (host && *host) {
        std::vector<char> buf(1024);
        struct hostent he;
        struct hostent *result = nullptr;
        int herr = 0;
        int rc;
        while ((rc = gethostbyname_rByIPMask_(host, &he, buf.data(), buf.size(), &result, &herr,
                                              ipMask)) == ERANGE &&
               buf.size() < (1u << 24))
            buf.resize(buf.size() * 2);
        if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_addr_list[0]) {
            in_addr_t addr;
            memcpy(&addr, result->h_addr_list[0], sizeof addr);
            return addr;
        }
    }
    zor_syslog(LOG_WARNING, "%s: cannot resolve host <%s>, using 127.0.0.1", "gethostaddr()",
               host ? host : "");
    return htonl(INADDR_LOOPBACK);
}

int gethostaddrex(struct sockaddr_storage *addr, const char *host) {
    if (!addr) return -1;
    memset(addr, 0, sizeof *addr);
    if (host && *host) {
        if (struct addrinfo *ai = ns_getAddrinfoByNameMT(host)) {
            memcpy(addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof *addr));
            freeDupAddrinfoMT(ai);
            return 0;
        }
    }
    addr->ss_family = ipv6Usable_() ? AF_INET6 : AF_INET;
    sockaddr_setAddrType(addr, 1);
    zor_syslog(LOG_WARNING, "%s: cannot resolve host <%s>, using the loopback address",
               "gethostaddrex()", host ? host : "");
    return 0;
}
