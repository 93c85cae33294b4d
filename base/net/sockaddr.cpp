/*
 * Implements family-neutral helpers over sockaddr_storage that accept only AF_INET and AF_INET6,
 * plus three pieces of file-wide state: the IPv6 switch, cached IPv4 and IPv6 usability results,
 * and the table of system calls the probes use. Preferred networks are blank-separated
 * "address/bits" words: nextIPMaskWord_ splits them, parseIPMaskBits_ and parseIPMaskWord_ turn
 * them into entries, and the subnet tests compare masked addresses. Resolver results are reordered
 * in place, with the first address inside a preferred subnet moved to the front.
 * getaddrinfoByIPMask_ and getaddrinfoByIPMaskList_ then regroup the addrinfo list by usable
 * family.
 */
#include "base/net/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Starts null; the functions in this file take their list as an argument and never read this
// global.
ipMaskList *tavPreferredIPMaskList = nullptr;

namespace {

// Off by default; while it is 0, sockaddr_pton rejects IPv6 text, ipv6Usable_ answers 0 and
// getaddrinfoExt_ forces AF_INET.
int ipv6Support = 0;
// Probe caches: -1 not yet known, 0 unusable, 1 usable. Neither setIPv6Support_ nor
// setIPProbeCalls_ resets them, so a cached answer outlives a switch or a swap of probe calls.
int ipv4Probe = -1;
int ipv6Probe = -1;

// Probe calls default to the real system functions; probeCalls holds a copy that setIPProbeCalls_
// replaces.
const ipProbeCalls systemProbeCalls = {::socket, ::bind, ::getaddrinfo};
ipProbeCalls probeCalls = systemProbeCalls;

// Reinterpret the storage as the family's own address type; callers check ss_family first.
const sockaddr_in *v4(const sockaddr_storage *a) {
    return reinterpret_cast<const sockaddr_in *>(a);
}
sockaddr_in *v4(sockaddr_storage *a) {
    return reinterpret_cast<sockaddr_in *>(a);
}
const sockaddr_in6 *v6(const sockaddr_storage *a) {
    return reinterpret_cast<const sockaddr_in6 *>(a);
}
sockaddr_in6 *v6(sockaddr_storage *a) {
    return reinterpret_cast<sockaddr_in6 *>(a);
}

// Null-safe, so every public function below that starts with it refuses a null address.
bool knownFamily(const sockaddr_storage *a) {
    return a && (a->ss_family == AF_INET || a->ss_family == AF_INET6);
}

bool isMappedV4(const in6_addr &addr) {
    return IN6_IS_ADDR_V4MAPPED(&addr);
}

constexpr uint32_t kLoopbackV4 = 0x7f000001;

int compareBytes(const void *a, const void *b, size_t n) {
    return memcmp(a, b, n);
}

// The words of a preferred-network text, in order, up to the first empty
// one (a doubled, leading or trailing blank, or a word too long to hold).
template <typename Fn>
bool forEachMaskWord(const char *text, Fn &&fn) {
    // The callback gets a writable copy of each word, because parseIPMaskBits_ cuts it at the
    // slash.
    char word[IPMASK_WORD_SIZE];
    const char *pos = text;
    while (pos) {
        pos = nextIPMaskWord_(pos, word, sizeof word);
        if (!word[0]) break;
        // A true from the callback ends the walk and becomes the result; callers use it to mean
        // "found" or "out of memory".
        if (fn(word)) return true;
    }
    return false;
}

// Each word is parsed again for every address tested; words that do not parse are skipped. The
// copy into an in_addr avoids reading through an unaligned char pointer.
bool hostentAddrInText(const char *addr, const char *text) {
    return forEachMaskWord(text, [&](char *word) {
        ipMaskEntry entry;
        if (parseIPMaskWord_(word, &entry) < 0) return false;
        in_addr a;
        memcpy(&a, addr, sizeof a);
        return ipv4InSubnet_(&a, &entry.subnet.sin_addr, entry.bits) == 1;
    });
}

// The list must be non-null; both callers check it before getting here.
bool hostentAddrInList(const char *addr, const ipMaskList *list) {
    in_addr a;
    memcpy(&a, addr, sizeof a);
    for (int i = 0; i < list->count; i++)
        if (ipv4InSubnet_(&a, &list->entries[i].subnet.sin_addr, list->entries[i].bits) == 1)
            return true;
    return false;
}

// Puts the first address that `matches` first (swapping it with the first);
// 1 on a match, 2 for a lone address that does not match, else 0.
template <typename Match>
int orderHostent(struct hostent *he, Match &&matches) {
    if (!he || !he->h_addr_list) return 0;
    int n = 0;
    for (; he->h_addr_list[n]; n++) {
        // The subnets are IPv4 only; other entries cannot match them.
        if (he->h_addrtype != AF_INET || he->h_length != 4) continue;
        if (matches(he->h_addr_list[n])) {
            if (n != 0) {
                char *first = he->h_addr_list[0];
                he->h_addr_list[0] = he->h_addr_list[n];
                he->h_addr_list[n] = first;
            }
            return 1;
        }
    }
    // A match returns earlier, so n is the full address count here. A single address, even a
    // non-IPv4 one, gives 2; an empty list gives 0.
    return n == 1 ? 2 : 0;
}

// The address part goes through a numeric getaddrinfo, so a word can name an IPv6 subnet too. Its
// bits still pass parseIPMaskBits_, which refuses more than 32, so "fe80::/64" is skipped.
bool elementInText(const addrinfo *ai, const char *text) {
    return forEachMaskWord(text, [&](char *word) {
        int bits = 0;
        if (parseIPMaskBits_(word, &bits) < 0) return false;
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo *subnets = nullptr;
        if (getaddrinfo(word, nullptr, &hints, &subnets) != 0) return false;
        bool found = false;
        for (const addrinfo *s = subnets; s && !found; s = s->ai_next)
            found = addrinfoInSubnet_(ai, s, bits) == 1;
        freeaddrinfo(subnets);
        return found;
    });
}

// Only IPv4 elements can match, because list entries are IPv4 subnets.
bool elementInList(const addrinfo *ai, const ipMaskList *list) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) return false;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
    for (int i = 0; i < list->count; i++)
        if (ipv4InSubnet_(&sin->sin_addr, &list->entries[i].subnet.sin_addr,
                          list->entries[i].bits) == 1)
            return true;
    return false;
}

}  // namespace

// ---- Socket addresses --------------------------------------------------------

int sockaddr_isAddrType(const struct sockaddr_storage *addr, int type) {
    if (!knownFamily(addr)) return 0;
    if (addr->ss_family == AF_INET) {
        uint32_t a = ntohl(v4(addr)->sin_addr.s_addr);
        if (type == SOCKADDR_TYPE_ANY) return a == INADDR_ANY;
        if (type == SOCKADDR_TYPE_LOOPBACK) return a == kLoopbackV4;
        return 0;
    }
    const in6_addr &a = v6(addr)->sin6_addr;
    if (type == SOCKADDR_TYPE_ANY) return IN6_IS_ADDR_UNSPECIFIED(&a) ? 1 : 0;
    if (type == SOCKADDR_TYPE_LOOPBACK) {
        if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
        uint32_t tail;
        memcpy(&tail, &a.s6_addr[12], sizeof tail);
        return isMappedV4(a) && ntohl(tail) == kLoopbackV4 ? 1 : 0;
    }
    return 0;
}

// Only the address changes; family and port stay as they were. Any type other than the two known
// ones gives -1.
int sockaddr_setAddrType(struct sockaddr_storage *addr, int type) {
    if (!knownFamily(addr)) return -1;
    if (type != SOCKADDR_TYPE_ANY && type != SOCKADDR_TYPE_LOOPBACK) return -1;
    if (addr->ss_family == AF_INET)
        v4(addr)->sin_addr.s_addr = htonl(type == SOCKADDR_TYPE_ANY ? INADDR_ANY : kLoopbackV4);
    else
        v6(addr)->sin6_addr = type == SOCKADDR_TYPE_ANY ? in6addr_any : in6addr_loopback;
    return 0;
}

// Returns memcmp's result, so only 0 means equal; any other value, including the -1 for null,
// unknown or differing families, means not equal.
int sockaddr_cmpAddr(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (!knownFamily(a) || !b || a->ss_family != b->ss_family) return -1;
    if (a->ss_family == AF_INET)
        return compareBytes(&v4(a)->sin_addr, &v4(b)->sin_addr, sizeof(in_addr));
    return compareBytes(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(in6_addr));
}

int sockaddr_cmpAddrMapped(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (a && b) {
        if (a->ss_family == AF_INET6 && b->ss_family == AF_INET && isMappedV4(v6(a)->sin6_addr))
            return compareBytes(&v6(a)->sin6_addr.s6_addr[12], &v4(b)->sin_addr, 4);
        if (a->ss_family == AF_INET && b->ss_family == AF_INET6 && isMappedV4(v6(b)->sin6_addr))
            return compareBytes(&v4(a)->sin_addr, &v6(b)->sin6_addr.s6_addr[12], 4);
    }
    return sockaddr_cmpAddr(a, b);
}

// Ports are compared as stored in network order: 0 same, 1 different, -1 not comparable.
int sockaddr_cmpPort(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (!knownFamily(a) || !b || a->ss_family != b->ss_family) return -1;
    return sockaddr_getPort(a) == sockaddr_getPort(b) ? 0 : 1;
}

// The value is stored without htons, so callers pass a network-order port. Values above 65535 wrap
// in the cast: 70000 is stored as 4464.
int sockaddr_setPort(struct sockaddr_storage *addr, int port) {
    if (!knownFamily(addr) || port < 0) return -1;
    auto stored = static_cast<in_port_t>(port);
    if (addr->ss_family == AF_INET)
        v4(addr)->sin_port = stored;
    else
        v6(addr)->sin6_port = stored;
    return 0;
}

// The result is still in network order; sockaddr_ntop applies ntohs before printing it.
int sockaddr_getPort(const struct sockaddr_storage *addr) {
    if (!knownFamily(addr)) return -1;
    return addr->ss_family == AF_INET ? v4(addr)->sin_port : v6(addr)->sin6_port;
}

// The port is appended only when withPort is exactly 1 and the port is non-zero. IPv6 text gets no
// brackets, so ::1 with port 80 reads "::1:80".
char *sockaddr_ntop(const struct sockaddr_storage *addr, char *buf, int size, int withPort) {
    if (!knownFamily(addr) || !buf || size <= 0) return nullptr;
    const void *bytes = addr->ss_family == AF_INET
                            ? static_cast<const void *>(&v4(addr)->sin_addr)
                            : static_cast<const void *>(&v6(addr)->sin6_addr);
    // inet_ntop fails, giving null, when buf cannot hold the address text.
    if (!inet_ntop(addr->ss_family, bytes, buf, static_cast<socklen_t>(size))) return nullptr;
    int port = sockaddr_getPort(addr);
    if (withPort != 1 || port == 0) return buf;
    char suffix[8];
    int suffixLen = snprintf(suffix, sizeof suffix, ":%u", ntohs(static_cast<uint16_t>(port)));
    size_t textLen = strlen(buf);
    if (textLen + static_cast<size_t>(suffixLen) < static_cast<size_t>(size))
        memcpy(buf + textLen, suffix, static_cast<size_t>(suffixLen) + 1);
    return buf;
}

// IPv4 text is tried first. Only family and address are written, so the port and other fields keep
// whatever the caller left there.
int sockaddr_pton(struct sockaddr_storage *addr, const char *text) {
    if (!addr || !text) return -1;
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) {
        addr->ss_family = AF_INET;
        v4(addr)->sin_addr = a4;
        return 0;
    }
    in6_addr a6;
    if (ipv6Support && inet_pton(AF_INET6, text, &a6) == 1) {
        addr->ss_family = AF_INET6;
        v6(addr)->sin6_addr = a6;
        return 0;
    }
    return -1;
}

int sockaddr_len(const struct sockaddr_storage *addr) {
    if (!knownFamily(addr)) return -1;
    return addr->ss_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                      : static_cast<int>(sizeof(sockaddr_in6));
}

struct sockaddr_storage *sockaddr_mappedToIPv4(const struct sockaddr_storage *addr) {
    // Per thread: both host-name cache instances call these, one from client threads.
    static thread_local sockaddr_storage mapped;
    // The mapped form is not checked: the last four bytes of any IPv6 address become the IPv4
    // address, and the port is carried over.
    if (!addr || addr->ss_family != AF_INET6) return nullptr;
    memset(&mapped, 0, sizeof mapped);
    mapped.ss_family = AF_INET;
    memcpy(&v4(&mapped)->sin_addr, &v6(addr)->sin6_addr.s6_addr[12], 4);
    v4(&mapped)->sin_port = v6(addr)->sin6_port;
    return &mapped;
}

// Builds ::ffff:a.b.c.d: bytes 0 to 9 are zero from the memset, bytes 10 and 11 are 0xff, and the
// port is copied.
struct sockaddr_storage *sockaddr_ipv4ToMapped(const struct sockaddr_storage *addr) {
    static thread_local sockaddr_storage mapped;
    if (!addr || addr->ss_family != AF_INET) return nullptr;
    memset(&mapped, 0, sizeof mapped);
    mapped.ss_family = AF_INET6;
    in6_addr &a = v6(&mapped)->sin6_addr;
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    memcpy(&a.s6_addr[12], &v4(addr)->sin_addr, 4);
    v6(&mapped)->sin6_port = v4(addr)->sin_port;
    return &mapped;
}

// inet_pton needs four dotted decimal parts, so short forms such as "10.1" that inet_aton accepts
// are rejected here.
int isIPv4Text_(const char *text) {
    in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int isIPv6Text_(const char *text) {
    in6_addr a;
    return text && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

// ---- IPv6 switch, probes, resolution ---------------------------------------

void setIPv6Support_(int value) {
    ipv6Support = value;
}

// Copies the table, so the caller's struct need not outlive the call.
void setIPProbeCalls_(const ipProbeCalls *calls) {
    probeCalls = calls ? *calls : systemProbeCalls;
}

// Only a success (1) or EAFNOSUPPORT (0) is cached; the probe socket is closed at once.
int ipv4Usable_() {
    if (ipv4Probe == -1) {
        int fd = probeCalls.socketFn(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) {
            close(fd);
            ipv4Probe = 1;
        } else if (errno == EAFNOSUPPORT) {
            ipv4Probe = 0;
        }
        // Any other failure says nothing about the family: ask again next time.
    }
    return ipv4Probe;
}

// IPv6 counts as usable only when the local host name resolves to a global IPv6 address that can
// be bound.
int ipv6Usable_() {
    if (!ipv6Support) return 0;
    if (ipv6Probe != -1) return ipv6Probe;

    char host[HOST_NAME_MAX + 1];
    if (gethostname(host, sizeof host) != 0) {
        ipv6Probe = 0;
        return ipv6Probe;
    }
    // gethostname may truncate without a terminator, so one is forced.
    host[sizeof host - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo *list = nullptr;
    // A resolver failure, like a gethostname failure, caches 0 for the life of the process.
    if (probeCalls.getaddrinfoFn(host, nullptr, &hints, &list) != 0) {
        ipv6Probe = 0;
        return ipv6Probe;
    }
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 || !ai->ai_addr) continue;
        if (!isGlobalIPv6Addr_(reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr))) continue;
        int fd = probeCalls.socketFn(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        // The address comes from a lookup without a service, so its port is 0; the bind only tests
        // that the address is local.
        int rc = probeCalls.bindFn(fd, ai->ai_addr, ai->ai_addrlen);
        close(fd);
        if (rc == 0) {
            ipv6Probe = 1;
            break;
        }
    }
    // When no address binds, ipv6Probe stays -1: this call returns -1 and the next call probes
    // again. Callers compare with 1.
    freeaddrinfo(list);
    return ipv6Probe;
}

int isGlobalIPv6Addr_(const struct sockaddr_in6 *addr) {
    if (!addr) return 0;
    const uint8_t *b = addr->sin6_addr.s6_addr;
    static const uint8_t zeros[12] = {};
    if (memcmp(b, zeros, sizeof zeros) == 0) return 0;    // ::, ::1 and the old compatible form
    if (b[0] == 0xff) return 0;                           // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 0;  // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return 0;  // site-local
    // Unique-local addresses such as fc00::/7 pass every test above and count as global.
    if (IN6_IS_ADDR_V4MAPPED(&addr->sin6_addr)) return 0;
    return 1;
}

int getaddrinfoExt_(const char *host, int port, int flags, int family, int sockType,
                    struct addrinfo **result) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_socktype = sockType;
    // While the IPv6 switch is off, the family argument is ignored.
    hints.ai_family = ipv6Support ? family : AF_INET;
    char service[16];
    const char *serviceText = nullptr;
    // A negative port means no service at all; 16 bytes hold any int in decimal.
    if (port >= 0) {
        snprintf(service, sizeof service, "%d", port);
        serviceText = service;
    }
    return getaddrinfo(host, serviceText, &hints, result);
}

void freeAddrinfo_(struct addrinfo *list) {
    if (list) freeaddrinfo(list);
}

// ---- Preferred networks -------------------------------------------------------

const char *nextIPMaskWord_(const char *pos, char *word, int size) {
    // The word is emptied first, so every early return leaves an empty word that stops callers'
    // walks.
    if (!word || size <= 0) return nullptr;
    word[0] = '\0';
    if (!pos) return nullptr;
    auto room = static_cast<size_t>(size - 1);
    if (const char *blank = strchr(pos, ' ')) {
        auto len = static_cast<size_t>(blank - pos);
        // A word longer than the room before a blank stays empty, but the position still moves
        // past the blank. A last word with no blank is instead truncated to size - 1 characters.
        if (len <= room) {
            memcpy(word, pos, len);
            word[len] = '\0';
        }
        return blank + 1;
    }
    // No blank left: this is the last word, and null tells the caller to stop. After a trailing
    // blank, this reads an empty word.
    size_t len = strnlen(pos, room);
    memcpy(word, pos, len);
    word[len] = '\0';
    return nullptr;
}

int isDigitsOnly_(const char *text) {
    if (!text) return 0;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

// The bits follow the first slash; leading zeros are allowed, so "/08" gives 8.
int parseIPMaskBits_(char *word, int *bits) {
    if (!word) return -1;
    char *slash = strchr(word, '/');
    if (!slash || !isDigitsOnly_(slash + 1)) return -1;
    int value = 0;
    for (const char *p = slash + 1; *p; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 32) return -1;
    }
    *slash = '\0';
    if (bits) *bits = value;
    return 0;
}

int parseIPMaskWord_(char *word, ipMaskEntry *entry) {
    int bits = 0;
    if (!entry || parseIPMaskBits_(word, &bits) < 0) return -1;
    in_addr a;
    // The word is already cut at the slash here, even when inet_aton then fails. inet_aton also
    // takes short, octal and hex forms, which checkIPMaskText_ narrows with isDottedQuad_.
    if (inet_aton(word, &a) == 0) return -1;
    memset(entry, 0, sizeof *entry);
    entry->subnet.sin_family = AF_INET;
    entry->subnet.sin_addr = a;
    entry->bits = static_cast<uint8_t>(bits);
    return 0;
}

// Counts runs of non-dot characters, so "1..2.3.4" has four parts and "1.2.3.4.5" passes too.
// Digits are not checked, and an empty text gives -1.
int isDottedQuad_(const char *text) {
    if (!text) return -1;
    int parts = 0;
    for (const char *p = text; *p;) {
        if (*p == '.') {
            ++p;
            continue;
        }
        parts++;
        while (*p && *p != '.') ++p;
    }
    return parts >= 4 ? 0 : -1;
}

// Null text counts as valid. Unlike forEachMaskWord, an empty word fails the whole text, so "" or
// a doubled or trailing blank gives -1.
int checkIPMaskText_(const char *text) {
    if (!text) return 0;
    char word[IPMASK_WORD_SIZE];
    const char *pos = text;
    do {
        pos = nextIPMaskWord_(pos, word, sizeof word);
        ipMaskEntry entry;
        // isDottedQuad_ sees the word after parseIPMaskWord_ has cut it, so only the address part
        // is counted.
        if (!word[0] || parseIPMaskWord_(word, &entry) < 0 || isDottedQuad_(word) < 0) return -1;
    } while (pos);
    return 0;
}

int parseIPMaskList_(const char *text, ipMaskList **list) {
    // Null text returns 0 with *list untouched. Words that do not parse are skipped, so success
    // can leave count 0 and entries null.
    if (!text) return 0;
    if (!list) return -1;
    *list = nullptr;
    auto *parsed = static_cast<ipMaskList *>(calloc(1, sizeof(ipMaskList)));
    if (!parsed) return -1;
    bool outOfMemory = forEachMaskWord(text, [&](char *word) {
        ipMaskEntry entry;
        if (parseIPMaskWord_(word, &entry) < 0) return false;
        auto *grown = static_cast<ipMaskEntry *>(
            realloc(parsed->entries, sizeof(ipMaskEntry) * static_cast<size_t>(parsed->count + 1)));
        // The array grows by one entry per word. A failed realloc stops the walk, and the whole
        // list is freed with *list left null.
        if (!grown) return true;
        parsed->entries = grown;
        parsed->entries[parsed->count++] = entry;
        return false;
    });
    if (outOfMemory) {
        freeIPMaskList_(parsed);
        return -1;
    }
    *list = parsed;
    return 0;
}

int freeIPMaskList_(ipMaskList *list) {
    if (!list) return -1;
    free(list->entries);
    free(list);
    return 0;
}

int ipv4InSubnet_(const struct in_addr *addr, const struct in_addr *subnet, int bits) {
    if (!addr || !subnet) return 0;
    if (bits < 0) bits = 0;
    if (bits > 32) bits = 32;
    uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
    return (ntohl(addr->s_addr) & mask) == (ntohl(subnet->s_addr) & mask) ? 1 : 0;
}

int ipv6InSubnet_(const struct in6_addr *addr, const struct in6_addr *subnet, int bits) {
    if (!addr || !subnet) return 0;
    if (bits < 0) bits = 0;
    if (bits > 128) bits = 128;
    // Whole bytes are compared first, then the leading bits of the next byte: /60 compares 7
    // bytes, then byte 7 under mask 0xf0. At /128 the function returns before byte 16 is read.
    int whole = bits / 8;
    if (memcmp(addr->s6_addr, subnet->s6_addr, static_cast<size_t>(whole)) != 0) return 0;
    int rest = bits % 8;
    if (rest == 0) return 1;
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (addr->s6_addr[whole] & mask) == (subnet->s6_addr[whole] & mask) ? 1 : 0;
}

int addrinfoInSubnet_(const struct addrinfo *ai, const struct addrinfo *subnet, int bits) {
    if (!ai || !subnet || !ai->ai_addr || !subnet->ai_addr) return 0;
    // Families must be equal, so a mapped IPv6 address never matches an IPv4 subnet.
    if (ai->ai_family != subnet->ai_family) return 0;
    if (ai->ai_family == AF_INET)
        return ipv4InSubnet_(&reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr,
                             &reinterpret_cast<const sockaddr_in *>(subnet->ai_addr)->sin_addr,
                             bits);
    if (ai->ai_family == AF_INET6)
        return ipv6InSubnet_(&reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr,
                             &reinterpret_cast<const sockaddr_in6 *>(subnet->ai_addr)->sin6_addr,
                             bits);
    return 0;
}

void moveAddrinfoToHead_(struct addrinfo *ai, struct addrinfo **head) {
    if (!ai || !head || !*head || *head == ai) return;
    addrinfo *prev = *head;
    while (prev->ai_next && prev->ai_next != ai) prev = prev->ai_next;
    // Only a node that is on the list moves; the other nodes keep their order.
    if (!prev->ai_next) return;  // not on this list
    prev->ai_next = ai->ai_next;
    ai->ai_next = *head;
    *head = ai;
}

int orderHostentByIPMask_(struct hostent *he, const ipMaskList *list) {
    // A null host entry gives 0 from orderHostent.
    if (!list) return 3;
    return orderHostent(he, [&](const char *addr) { return hostentAddrInList(addr, list); });
}

int orderHostentByIPMaskText_(struct hostent *he, const char *text) {
    if (!text) return 3;
    return orderHostent(he, [&](const char *addr) { return hostentAddrInText(addr, text); });
}

struct hostent *gethostbynameByIPMask_(const char *name, const char *text) {
    // gethostbyname returns static storage, so the reorder changes the entry that later calls
    // share.
    struct hostent *he = gethostbyname(name);
    if (he) orderHostentByIPMaskText_(he, text);
    return he;
}

struct hostent *gethostbynameByIPMaskList_(const char *name, const ipMaskList *list) {
    struct hostent *he = gethostbyname(name);
    if (he) orderHostentByIPMask_(he, list);
    return he;
}

struct hostent *gethostbyaddrByIPMask_(const void *addr, socklen_t len, int family,
                                       const char *text) {
    struct hostent *he = gethostbyaddr(addr, len, family);
    if (he) orderHostentByIPMaskText_(he, text);
    return he;
}

struct hostent *gethostbyaddrByIPMaskList_(const void *addr, socklen_t len, int family,
                                           const ipMaskList *list) {
    struct hostent *he = gethostbyaddr(addr, len, family);
    if (he) orderHostentByIPMask_(he, list);
    return he;
}

int gethostbyname_rByIPMask_(const char *name, struct hostent *ret, char *buf, size_t buflen,
                             struct hostent **result, int *herr, const char *text) {
    int rc = gethostbyname_r(name, ret, buf, buflen, result, herr);
    // Ordering happens only on success with a result, and it reorders inside the caller's ret and
    // buf.
    if (rc == 0 && result && *result) orderHostentByIPMaskText_(*result, text);
    return rc;
}

int gethostbyname_rByIPMaskList_(const char *name, struct hostent *ret, char *buf, size_t buflen,
                                 struct hostent **result, int *herr, const ipMaskList *list) {
    int rc = gethostbyname_r(name, ret, buf, buflen, result, herr);
    if (rc == 0 && result && *result) orderHostentByIPMask_(*result, list);
    return rc;
}

int orderAddrinfoByIPMask_(struct addrinfo **head, const char *text) {
    // Unlike the list form, null text gives 0, and this form never returns 2.
    if (!head || !*head || !text) return 0;
    for (addrinfo *ai = *head; ai; ai = ai->ai_next) {
        if (elementInText(ai, text)) {
            moveAddrinfoToHead_(ai, head);
            return 1;
        }
    }
    return 0;
}

int orderAddrinfoByIPMaskList_(struct addrinfo **head, const ipMaskList *list) {
    // Returns 2 for a single element outside every subnet, matching the host-entry forms.
    if (!list) return 3;
    if (!head || !*head) return 0;
    for (addrinfo *ai = *head; ai; ai = ai->ai_next) {
        if (elementInList(ai, list)) {
            moveAddrinfoToHead_(ai, head);
            return 1;
        }
    }
    return (*head)->ai_next ? 0 : 2;
}

void orderAddrinfoByFamily_(struct addrinfo **head, int flags) {
    if (!head || !*head) return;
    bool v4ok = ipv4Usable_() == 1;
    bool v6ok = ipv6Usable_() == 1;
    // The probes decide when only one family is usable; when both or neither are, the flag
    // decides.
    int preferred;
    if (v4ok && !v6ok)
        preferred = AF_INET;
    else if (!v4ok && v6ok)
        preferred = AF_INET6;
    else
        preferred = (flags & ORDER_PREFER_IPV6) ? AF_INET6 : AF_INET;
    int other = preferred == AF_INET ? AF_INET6 : AF_INET;

    const char *canonical = nullptr;
    // getaddrinfo puts the canonical name on the first entry, which the partition may move away
    // from the head.
    for (const addrinfo *ai = *head; ai && !canonical; ai = ai->ai_next)
        canonical = ai->ai_canonname;

    // Stable three-way partition: preferred family, the other one, the rest.
    addrinfo *firsts[3] = {};
    // Each tail points at the link slot to fill next. When group 0 is empty, tails[0] is
    // &firsts[0], so the joins below write the new head into firsts[0].
    addrinfo **tails[3] = {&firsts[0], &firsts[1], &firsts[2]};
    for (addrinfo *ai = *head, *next; ai; ai = next) {
        next = ai->ai_next;
        ai->ai_next = nullptr;
        int group = ai->ai_family == preferred ? 0 : ai->ai_family == other ? 1 : 2;
        *tails[group] = ai;
        tails[group] = &ai->ai_next;
    }
    *tails[0] = firsts[1];
    // With an empty group 1, group 2 follows group 0 directly. Example: v4 A, v6 B, v4 C with IPv6
    // preferred becomes B, A, C.
    if (firsts[1]) tails[0] = tails[1];
    *tails[0] = firsts[2];
    *head = firsts[0];

    addrinfo *newHead = *head;
    if (canonical && newHead->ai_canonname != canonical) {
        // The node that held the name keeps its own copy. If strdup fails, the new head stays
        // without a name.
        if (char *copy = strdup(canonical)) {
            free(newHead->ai_canonname);
            newHead->ai_canonname = copy;
        }
    }
}

int getaddrinfoByIPMask_(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **result, const char *text, int flags) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc == 0) {
        orderAddrinfoByIPMask_(result, text);
        // The family partition is stable, so the mask-matched entry stays first within its family
        // but falls behind the preferred family when its own is not preferred.
        orderAddrinfoByFamily_(result, flags);
    }
    return rc;
}

int getaddrinfoByIPMaskList_(const char *host, const char *service, const struct addrinfo *hints,
                             struct addrinfo **result, const ipMaskList *list, int flags) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc == 0) {
        orderAddrinfoByIPMaskList_(result, list);
        orderAddrinfoByFamily_(result, flags);
    }
    return rc;
}
