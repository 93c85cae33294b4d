#include "base/names/hostent_cache.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/qm_log.h"

namespace {

// The table and its settings; made by the first lookup, dropped by freeHostNSCache.
hostNSEnt *hostNSCache = nullptr;
int hostNSCacheSize = 0;
int hostNSStaticTtl = 0;  // entries whose attribute flags have 0x1 or 0x8
int hostNSTtl = 0;        // all other entries (0 in DHCP mode)
time_t hostNSAttribRefreshTime = 0;

void freeHostentContent(struct hostent *he) {
    free(he->h_name);
    if (he->h_aliases) {
        for (char **a = he->h_aliases; *a; a++) free(*a);
        free(he->h_aliases);
    }
    if (he->h_addr_list) {
        for (char **a = he->h_addr_list; *a; a++) free(*a);
        free(he->h_addr_list);
    }
    memset(he, 0, sizeof *he);
}

}  // namespace

int Getportbyhost_(const char *host, int serviceId) {
    static char text[512];
    if (!host) return -1;
    snprintf(text, sizeof text, "%s", host);
    char *colon = strchr(text, ':');
    if (!colon) return -1;
    long long port = strtoll(colon + 1, nullptr, 10);
    if (port > INT_MAX) port = INT_MAX;
    if (port < INT_MIN) port = INT_MIN;
    if (serviceId >= 0 && serviceId <= 3) {
        port += serviceId;
        return port > INT_MAX ? INT_MAX : static_cast<int>(port);
    }
    qm_log(LOG_ERR, "%s: Invalid service ID %d", "Getportbyhost_()", serviceId);
    return static_cast<int>(port);
}

char *inetAddrPortStr_(const struct sockaddr_in *addr) {
    static char text[32];
    text[0] = '\0';
    if (!addr) return text;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    snprintf(text, sizeof text, "%s:%d", dotted, ntohs(addr->sin_port));
    return text;
}

int freeHostNSCache() {
    for (int i = 0; hostNSCache && i < hostNSCacheSize; i++)
        freeHostentContent(&hostNSCache[i].hostEnt);
    free(hostNSCache);
    hostNSCache = nullptr;
    hostNSCacheSize = 0;
    hostNSStaticTtl = 0;
    hostNSTtl = 0;
    hostNSAttribRefreshTime = 0;
    return 0;
}
