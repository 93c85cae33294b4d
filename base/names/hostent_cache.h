// The older IPv4-only host cache of the base library, which keeps system host entries in a fixed
// table of 6000 slots replaced by least recent use, filled from the cluster hosts file (through a
// hash index of the whole file) or from the system resolver, with QMT_HOST_NET_FILTER choosing
// among a host's addresses; and two small address and port helpers that belong with it.
//
// One table, one index and static results per process; no lock. Failures leave the cause in
// qmerrno: 3 bad arguments, 23 out of memory, 46 host not found.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

// One slot of the table. The slot owns its host entry (official name, alias list and address
// list, each allocated apart); a slot whose entry has no official name is free.
struct hostNSEnt {
    struct hostent hostEnt;
    time_t loadTime;
    time_t accessTime;
    int attrFlags;
};

// Slots of the table.
enum { HOSTNS_CACHE_SLOTS = 6000 };

// The port after the first ':' of host (as "name:7000"), plus serviceId when it is 0 to 3; any
// other id is logged and the bare port returned. -1 when the text has no ':'.
int Getportbyhost_(const char *host, int serviceId);

// "a.b.c.d:port" of an IPv4 socket address, port in host order; static text, overwritten by the
// next call.
char *inetAddrPortStr_(const struct sockaddr_in *addr);

// Frees every slot's content and the table, and forgets the table's times-to-live and its last
// attribute refresh, so the next lookup starts on a new table. Returns 0.
int freeHostNSCache();

// Options of the table lookups.
enum {
    HOSTNS_FILE_ONLY = 0x1,     // only the hosts file, never the resolver
    HOSTNS_DHCP_RELOAD = 0x2,   // reload an expired entry in DHCP mode
    HOSTNS_FORCE_RELOAD = 0x4,  // reload in any case
    HOSTNS_NO_LOAD = 0x8,       // find or reserve a slot and mark it used, load nothing
};

// Time-to-live of every entry outside DHCP mode, and of entries flagged 0x1 or 0x8 inside it.
enum { HOSTNS_STATIC_TTL = 86400 };

// The parsed QMT_HOST_NET_FILTER: address-range texts in preference order (the first is best).
struct hostNetFilter {
    int count;
    char **ranges;
};
extern hostNetFilter qmtHostNetFilter;

// Host-attribute function: flags for a host (or for null) given a time-to-live, or -1. Nothing
// in this system sets it, so flags stay 0.
extern int (*getHostAttribFuncP)(const char *name, int ttl);
// Time limit of the forked resolver in milliseconds; negative (the start) means none.
extern int libHostLookupTimeout;
extern int daemonId;
extern int virtualCluster;
extern char *myVirtualHostname;
// Slots visited by name lookups.
extern uint32_t nPERF_FindHostInCacheByNameCnt;

// The system resolver as this cache calls it; tests put their own in (null restores the
// system's). Set before any lookup.
struct hostentResolverCalls {
    struct hostent *(*byName)(const char *name);
    struct hostent *(*byAddr)(const void *addr, socklen_t len, int type);
};
void setHostentResolverCalls_(const hostentResolverCalls *calls);

int initHostNSCache();
hostNSEnt *getHostNSEntByName(const char *name, int options);
hostNSEnt *getHostNSEntByAddr(const struct in_addr *addr, int options);

// The entry of the lower-cased name looked up with options plus 0x2, when it has an address;
// null for names of 128 characters or more, unknown hosts and address-less DHCP entries.
struct hostent *Gethostbyname_ex_(const char *name, int options);
struct hostent *gethostbynameNS_(const char *name);
struct hostent *Gethostbyaddr_(const void *addr, socklen_t len, int type);
int isValidHost_(const char *name);
char *getHostOfficialByName_(const char *name);
char *getHostOfficialByAddr_(const struct in_addr *addr);
struct in_addr *getHostFirstAddr_(const char *name);
struct hostent *getHostEntryByName_(const char *name);
struct hostent *getHostEntryByAddr_(const struct in_addr *addr);
struct in_addr *refreshHostAddr_(const char *name);
char *refreshHostName_(const struct in_addr *addr);
// Stores a copy of the caller's entry in the slot of its name, under the normalised name.
hostNSEnt *setHostEntry_(const struct hostent *he);
char *hostNSMyHostName_();
// The address's host entry named "host" or "host:port" (the address's port when no descriptor
// is given and it differs from port, else the descriptor's when it differs); a static entry
// whose lists belong to the cache.
struct hostent *gethostbyportNS_(const struct sockaddr_in *addr, const struct nsPortDesc *desc,
                                 uint16_t port);
void refreshHostNSAttribs_();
int getHostNSDhcpMode_();
int getDaemonId_();
// Ends name at its first '.'; the position where it now ends.
char *cutAtFirstDot_(char *name);

// The hosts file "hosts" of TAV_CONFDIR (QMT_CONFDIR while TAV is off): a static entry for the
// name, the line whose address the net filter prefers; null when no line names the host.
struct hostent *my_gethostbyname(const char *name);
// Builds the index of the whole hosts file, once per process.
void mkHashCache();
struct hostent *gethashCacheEnt(const char *name);
// Preference of an address under the net filter: the index of the first range containing it,
// 0 without a filter, -1 when none contains it (or the text is empty, or the configuration
// cannot be read).
int matchAddrWithQmtHostNetFilter(const char *dottedAddr);
// Warns under fname (a default when null): first the message formatted with its arguments when
// one is given, then one line per word of QMT_HOST_NET_FILTER that is not a valid range and per
// missing range of the parsed filter ("NULL"). The number of lines of the second kind.
int logBadQmtHostNetFIlters(const char *fname, const char *message, ...)
    __attribute__((format(printf, 2, 3)));
// The resolver's entry for the name with only the address the net filter prefers (a static
// entry), or ordered by the preferred networks without a filter; null when none matches.
struct hostent *filteredGetHostByName(const char *name);
struct hostent *nb_gethostbyname(const char *name);
struct hostent *nb_gethostbyaddr(const struct in_addr *addr);
// Normalised copy of a name (configured domain suffixes removed, lower case); null with
// qmerrno 23 when memory runs out. The caller frees it.
char *unifyOfficialName(const char *name);
