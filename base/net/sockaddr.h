// Family-neutral IPv4/IPv6 socket-address functions, the process-wide IPv6
// switch with its usability probes, and the ordering of resolver results by
// preferred networks and by usable family. Ports stay in network byte order.
// Nothing here locks or is reentrant: callers on several threads serialise.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

enum { SOCKADDR_TYPE_LOOPBACK = 1, SOCKADDR_TYPE_ANY = 2 };

// Bit of the family-ordering flags that prefers IPv6 on dual-stack hosts.
enum { ORDER_PREFER_IPV6 = 0x1 };

// Socket addresses: AF_INET or AF_INET6 only; everything else is refused.
int sockaddr_isAddrType(const struct sockaddr_storage *addr, int type);
int sockaddr_setAddrType(struct sockaddr_storage *addr, int type);
int sockaddr_cmpAddr(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int sockaddr_cmpAddrMapped(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int sockaddr_cmpPort(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int sockaddr_setPort(struct sockaddr_storage *addr, int port);
int sockaddr_getPort(const struct sockaddr_storage *addr);
char *sockaddr_ntop(const struct sockaddr_storage *addr, char *buf, int size, int withPort);
int sockaddr_pton(struct sockaddr_storage *addr, const char *text);
int sockaddr_len(const struct sockaddr_storage *addr);
// Both return static storage, overwritten by the next call.
struct sockaddr_storage *sockaddr_mappedToIPv4(const struct sockaddr_storage *addr);
struct sockaddr_storage *sockaddr_ipv4ToMapped(const struct sockaddr_storage *addr);
int isIPv4Text_(const char *text);
int isIPv6Text_(const char *text);

// IPv6 switch, probes and resolution.
void setIPv6Support_(int value);
int ipv4Usable_();
int ipv6Usable_();
int isGlobalIPv6Addr_(const struct sockaddr_in6 *addr);
int getaddrinfoExt_(const char *host, int port, int flags, int family, int sockType,
                    struct addrinfo **result);
void freeAddrinfo_(struct addrinfo *list);

// The system calls the usability probes make. Tests put in their own to
// simulate hosts without IPv4 or with a global IPv6 address; null restores
// the system's.
struct ipProbeCalls {
    int (*socketFn)(int family, int type, int protocol);
    int (*bindFn)(int fd, const struct sockaddr *addr, socklen_t len);
    int (*getaddrinfoFn)(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **result);
};
void setIPProbeCalls_(const ipProbeCalls *calls);

// Preferred networks: blank-separated words "address/bits".
enum { IPMASK_WORD_SIZE = 47 };

struct ipMaskEntry {
    struct sockaddr_in subnet;  // AF_INET, port 0
    uint8_t bits;               // 0 to 32
};

struct ipMaskList {
    int count;
    ipMaskEntry *entries;
};

// Parsed from TAV_PREFERRED_IP_MASK by the configuration environment.
extern ipMaskList *tavPreferredIPMaskList;

const char *nextIPMaskWord_(const char *pos, char *word, int size);
int parseIPMaskBits_(char *word, int *bits);
int parseIPMaskWord_(char *word, ipMaskEntry *entry);
int isDottedQuad_(const char *text);
int isDigitsOnly_(const char *text);
int checkIPMaskText_(const char *text);
int parseIPMaskList_(const char *text, ipMaskList **list);
int freeIPMaskList_(ipMaskList *list);

int ipv4InSubnet_(const struct in_addr *addr, const struct in_addr *subnet, int bits);
int ipv6InSubnet_(const struct in6_addr *addr, const struct in6_addr *subnet, int bits);
int addrinfoInSubnet_(const struct addrinfo *ai, const struct addrinfo *subnet, int bits);
void moveAddrinfoToHead_(struct addrinfo *ai, struct addrinfo **head);

// Host-entry ordering: 3 without a list, 1 when an address was put first
// (or already was), 2 for a lone address outside every subnet, else 0.
int orderHostentByIPMask_(struct hostent *he, const ipMaskList *list);
int orderHostentByIPMaskText_(struct hostent *he, const char *text);
struct hostent *gethostbynameByIPMask_(const char *name, const char *text);
struct hostent *gethostbynameByIPMaskList_(const char *name, const ipMaskList *list);
struct hostent *gethostbyaddrByIPMask_(const void *addr, socklen_t len, int family,
                                       const char *text);
struct hostent *gethostbyaddrByIPMaskList_(const void *addr, socklen_t len, int family,
                                           const ipMaskList *list);
int gethostbyname_rByIPMask_(const char *name, struct hostent *ret, char *buf, size_t buflen,
                             struct hostent **result, int *herr, const char *text);
int gethostbyname_rByIPMaskList_(const char *name, struct hostent *ret, char *buf, size_t buflen,
                                 struct hostent **result, int *herr, const ipMaskList *list);

int orderAddrinfoByIPMask_(struct addrinfo **head, const char *text);
int orderAddrinfoByIPMaskList_(struct addrinfo **head, const ipMaskList *list);
void orderAddrinfoByFamily_(struct addrinfo **head, int flags);
int getaddrinfoByIPMask_(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **result, const char *text, int flags);
int getaddrinfoByIPMaskList_(const char *host, const char *service, const struct addrinfo *hints,
                             struct addrinfo **result, const ipMaskList *list, int flags);
