// Host addresses for client programs, with the loopback address as the
// answer of last resort.
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/libzor/zor_client.h"
#include "shared/misc/zor_log.h"

namespace {

// A virtual cluster names its hosts "host:port"; the part before the first
// ':' is the host the name service knows.
std::string realHostName(const char *fn, const char *host) {
    // A null host gives an empty name. In a virtual cluster the name is cut at the first ':', so
    // "node7:6881" becomes "node7". A name without ':' stays whole, because find returns npos and
    // substr(0, npos) keeps every character.
    std::string name = host ? host : "";
    if (vCluster && host) {
        name = name.substr(0, name.find(':'));
        zor_syslog(LOG_DEBUG, "%s: given name is %s hostname is %s", fn, host, name.c_str());
    }
    return name;
}

}  // namespace

in_addr_t gethostaddr(const char *givenHost, const char *ipMask) {
    const std::string name = realHostName("gethostaddr()", givenHost);
    // host stays null for a null givenHost, so the check below and the warning tell "no name
    // given" apart from a resolved empty name; both end at loopback.
    const char *host = givenHost ? name.c_str() : nullptr;
    if (host && *host) {
        std::vector<char> buf(1024);
        struct hostent he;
        struct hostent *result = nullptr;
        int herr = 0;
        int rc;
        // On ERANGE the buffer doubles from 1024 bytes. Retries stop once it reaches 1 << 24 (16
        // MiB, after 14 doublings), and the last ERANGE then falls through to the fallback.
        while ((rc = gethostbyname_rByIPMask_(host, &he, buf.data(), buf.size(), &result, &herr,
                                              ipMask)) == ERANGE &&
               buf.size() < (1u << 24))
            buf.resize(buf.size() * 2);
        // Only an IPv4 answer with at least one address counts. Any other family or result ends at
        // the loopback fallback.
        if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_addr_list[0]) {
            in_addr_t addr;
            // The first listed address is returned in network byte order, as the resolver stores
            // it.
            memcpy(&addr, result->h_addr_list[0], sizeof addr);
            return addr;
        }
    }
    zor_syslog(LOG_WARNING, "%s: cannot resolve host <%s>, using 127.0.0.1", "gethostaddr()",
               host ? host : "");
    // Converted with htonl so the fallback has the same byte order as a resolved address.
    return htonl(INADDR_LOOPBACK);
}

// Returns -1 only for a null addr. An unresolvable host still returns 0 with the fallback address
// filled in.
int gethostaddrex(struct sockaddr_storage *addr, const char *givenHost) {
    if (!addr) return -1;
    const std::string name = realHostName("gethostaddrex()", givenHost);
    const char *host = givenHost ? name.c_str() : nullptr;
    // Zeroed first, so bytes the copy below leaves alone, and every field the fallback does not
    // set, are zero.
    memset(addr, 0, sizeof *addr);
    if (host && *host) {
        if (struct addrinfo *ai = ns_getAddrinfoByNameMT(host)) {
            // The copy is clamped to sizeof(sockaddr_storage), so a longer ai_addrlen cannot write
            // past *addr.
            memcpy(addr, ai->ai_addr, std::min(static_cast<size_t>(ai->ai_addrlen), sizeof *addr));
            freeDupAddrinfoMT(ai);
            return 0;
        }
    }
    // The fallback family is IPv6 when ipv6Usable_ says so, else IPv4.
    addr->ss_family = ipv6Usable_() ? AF_INET6 : AF_INET;
    sockaddr_setAddrType(addr, 1);
    zor_syslog(LOG_WARNING, "%s: cannot resolve host <%s>, using the loopback address",
               "gethostaddrex()", host ? host : "");
    return 0;
}
