// The host-name cache: host names to address lists and addresses to host names, with a
// time-to-live per answer and per failure, the cluster hosts file loaded as entries that never
// expire, official names normalised (lower case, configured domain suffixes removed), and the
// local host's own name.
//
// The cache exists twice in a program. The base-library instance (the plain ns_ calls below,
// qm_getmyhostname2) takes no lock and belongs to one thread. The client-library instance is
// reached only through the locked *MT calls, each of which holds hostNameCacheLock for the whole
// call, and through getmyhostname. Calls report failure by null, -1 or 0 and never touch
// qmerrno; the resolver code of the last lookup is kept for ns_getLastError_.
//
// Address lists are deep copies that the caller owns: release them with freeDupAddrinfo (or
// freeDupAddrinfoMT for lists of the client-library instance). The first element's canonical
// name is the official host name.
#pragma once

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdint>

// Settings of one instance. Zero-fill it, set what is known, hand it to ns_setParams_ (or
// ns_setParamsMT); the record and its texts stay the caller's.
struct hostCacheParams {
    const char *hostsDir;         // directory of the cluster hosts file
    const char *positiveTtl;      // decimal seconds an answer lives (null: 86400)
    const char *negativeTtl;      // decimal seconds a failure lives (null: 20)
    const char *cacheDisable;     // y/Y: read the hosts file at each lookup instead of preloading
    const char *dhcpEnv;          // y/Y: DHCP mode
    const char *stripDomains;     // colon-separated domain suffixes removed from official names
    const char *preferIPv6;       // y/Y: IPv6 addresses first on dual-stack hosts
    const char *preferredIPMask;  // preferred networks "a.b.c.d/bits ..." that order lists
    void (*logFunc)(int level, const char *text);  // syslog levels; null silences the instance
    int logFlags;                                  // 0x4 trace messages, 0x8 resolution failures
};

// Options of the Ex calls: bit 0x1 resolves again even when a live answer is cached.
enum { NS_OPT_REFRESH = 0x1 };

// Host-attribute function: flags for a host (or for null) given the positive time-to-live, or
// -1 when it has no answer. Flags 0x1, 0x2 and 0x8 change the times-to-live in DHCP mode.
using nsHostAttribFunc_t = int (*)(const char *host, int positiveTtl);

// Port descriptor of ns_gethostbyport_: only the port is read, in host byte order.
struct nsPortDesc {
    uint16_t port;
};

// Bytes of the buffers that hold one host name.
enum { NS_NAME_BUFSIZE = 1025 };

// Host names agree without regard to case over the shorter length, each ending there or at a
// '.': host1 and HOST1.a.com agree, host1.a and host1.b do not, nor host1 and host10.
int isSameHostName(const char *a, const char *b);

// Address lists.
struct addrinfo *dupAddrinfo(const struct addrinfo *list, int *failed);
void freeDupAddrinfo(struct addrinfo *list);
// Logs the list through the base-library instance's log function at level.
void dumpAddrinfo(const struct addrinfo *list, const char *name, int level, const char *title);

// Base-library instance.
int ns_setParams_(const hostCacheParams *params);
struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int options);
struct addrinfo *ns_getAddrinfoByName_(const char *name);
char *ns_getHostNameBySockaddrEx_(const struct sockaddr_storage *addr, char *buffer, int size,
                                  int options);
char *ns_getHostNameBySockaddr_(const struct sockaddr_storage *addr, char *buffer, int size);
struct addrinfo *ns_getAddrinfoBySockaddrEx_(const struct sockaddr_storage *addr, int options);
struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr_storage *addr);
char *ns_getHostNameByName_(const char *name, char *buffer, int size);
int ns_hostExists_(const char *name);
struct addrinfo *ns_refreshEntryByName_(const char *name);
struct addrinfo *ns_refreshEntryBySockaddr_(const struct sockaddr_storage *addr);
struct addrinfo *ns_setHostEntry_(const struct addrinfo *list);
struct addrinfo *ns_gethostbyport_(const struct sockaddr_storage *addr, const nsPortDesc *desc,
                                   uint16_t port);
char *qm_getmyhostname2();
void ns_setVirtualHostName_(int on, const char *name);
void ns_updateCache();
char *ns_getStripDomains_();
int ns_getLastError_();
void ns_setLogFunc_(void (*logFunc)(int level, const char *text));
void ns_setLogClass_(int logFlags);
void ns_setHostAttribFunc_(nsHostAttribFunc_t func);
void ns_setResolverTimeout_(int milliseconds);
void ns_logIPv6Options();

// Base-library instance only.
char *ns_getHostNameByNameNoCache_(const char *name, char *buffer, int size);
int ns_sameOfficialName_(const char *a, const char *b);
int ns_getDhcpEnv_();
int ns_freeCache_();
int ns_freeHostsDir_();
const char *ns_getIPMaskError_();
void ns_setCacheInsert_(int on);
int ns_getCacheInsert_();

// Client-library instance. Every *MT call holds hostNameCacheLock around the instance's plain
// call of the same name; getmyhostname has no lock and must not run beside locked calls.
extern pthread_mutex_t hostNameCacheLock;

char *getmyhostname();
int ns_setParamsMT(const hostCacheParams *params);
struct addrinfo *ns_getAddrinfoByNameMT(const char *name);
void freeDupAddrinfoMT(struct addrinfo *list);
struct addrinfo *ns_getAddrinfoBySockaddrMT(const struct sockaddr_storage *addr);
char *ns_getHostNameByNameMT(const char *name, char *buffer, int size);
char *ns_getHostNameBySockaddrMT(const struct sockaddr_storage *addr, char *buffer, int size);
struct addrinfo *ns_gethostbyport_MT(const struct sockaddr_storage *addr, const nsPortDesc *desc,
                                     uint16_t port);
char *ns_getStripDomainsMT();
int ns_getLastErrorMT();
int ns_hostExistsMT(const char *name);
void ns_logIPv6OptionsMT();
struct addrinfo *ns_refreshEntryByNameMT(const char *name);
struct addrinfo *ns_refreshEntryBySockaddrMT(const struct sockaddr_storage *addr);
struct addrinfo *ns_setHostEntryMT(const struct addrinfo *list);
void ns_setHostAttribFuncMT(nsHostAttribFunc_t func);
void ns_setLogClassMT(int logFlags);
void ns_setLogFuncMT(void (*logFunc)(int level, const char *text));
void ns_setResolverTimeoutMT(int milliseconds);
void ns_setVirtualHostNameMT(int on, const char *name);
void ns_updateCacheMT();
