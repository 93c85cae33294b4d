/*
 * Caches forward lookups (name to address list) and reverse lookups (address to name) in two hash
 * tables, in two instances that differ where client_ is tested: the base-library instance, whose
 * entry points take no lock, and the client instance, whose MT entry points hold
 * hostNameCacheLock. A forward lookup normalises the name with unify, looks for a fresh entry
 * among the names sharing its first label, and otherwise asks the hosts file (when caching is off)
 * or the forked resolver, storing the answer or the failure with its error. A reverse lookup goes
 * through the address cache, the hosts file and getnameinfo, then looks the found name up forward
 * to return its official name. setParams governs the lookups after it: it sets the TTLs, strip
 * suffixes and address order, and preloads the hosts file as entries that never expire. Lists
 * handed out are the caller's to free with freeDupAddrinfo.
 */
#include "base/names/hostcache.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/clock.h"
#include "base/names/hosts_file.h"
#include "base/names/samehost_index.h"
#include "base/core/htab.h"
#include "base/net/sockaddr.h"

// Serialises the client instance: each entry point with an MT suffix holds it for the whole call,
// while the base-library entry points and getmyhostname take no lock.
pthread_mutex_t hostNameCacheLock = PTHREAD_MUTEX_INITIALIZER;

// ---------------------------------------------------------------------------------------------
// Address lists and names, shared by both instances.

int isSameHostName(const char *a, const char *b) {
    // Two names are the same host when they match, ignoring case, up to the end of one and the
    // other ends there or has a '.': "node1" and "Node1.lab" match, "node1" and "node10" do not,
    // and "a.x" and "a.y" do not, since the compared prefix runs past the dot.
    if (!a || !b) return 0;
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0) return 0;
    return (a[n] == '\0' || a[n] == '.') && (b[n] == '\0' || b[n] == '.') ? 1 : 0;
}

// Copies a list node by node into storage of its own, so the copy can be freed apart from the
// source. An empty list gives null with *failed 0; an allocation failure frees what was built and
// gives null with *failed 1, which is how callers tell the two apart.
struct addrinfo *dupAddrinfo(const struct addrinfo *list, int *failed) {
    if (failed) *failed = 0;
    addrinfo *head = nullptr, **tail = &head;
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        auto *copy = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
        if (!copy) goto fail;
        *copy = *ai;
        // Pointers are cleared before the node is linked in, so a failure below leaves the free
        // path only pointers that this copy owns.
        copy->ai_next = nullptr;
        copy->ai_addr = nullptr;
        copy->ai_canonname = nullptr;
        *tail = copy;
        tail = &copy->ai_next;
        if (ai->ai_addr && ai->ai_addrlen > 0) {
            copy->ai_addr = static_cast<sockaddr *>(malloc(ai->ai_addrlen));
            if (!copy->ai_addr) goto fail;
            memcpy(copy->ai_addr, ai->ai_addr, ai->ai_addrlen);
        }
        if (ai->ai_canonname) {
            copy->ai_canonname = strdup(ai->ai_canonname);
            if (!copy->ai_canonname) goto fail;
        }
    }
    return head;
fail:
    freeDupAddrinfo(head);
    if (failed) *failed = 1;
    return nullptr;
}

// Frees each node, its address and its name separately, as dupAddrinfo allocates them; the
// resolver's own lists are instead freed by resolveName with freeaddrinfoFn.
void freeDupAddrinfo(struct addrinfo *list) {
    while (list) {
        addrinfo *next = list->ai_next;
        free(list->ai_addr);
        free(list->ai_canonname);
        free(list);
        list = next;
    }
}

namespace {

// Seconds an answer stays fresh: one day for addresses, 20 seconds for failures, unless setParams
// gives others.
constexpr int kDefaultPositiveTtl = 86400;
constexpr int kDefaultNegativeTtl = 20;
// Size given to h_initTab for both tables.
constexpr int kTableSize = 5120;
constexpr size_t kNameMax = 1024;  // characters of a name in keys and entries
constexpr size_t kStripSuffixMax = 127;
// An IPv6 key is "_ADDR_=" and four numbers of up to ten digits with three spaces, at most 50
// characters, within this size.
constexpr int kAddrKeySize = 64;
constexpr int kAddrTextSize = 64;
// Recorded by the base instance's setParams when the mask text does not pass checkIPMaskText_.
const char *const kMaskError = "TAV_PREFERRED_IP_MASK is malformed/not valid";

// Attribute flags that decide the DHCP times-to-live.
enum { ATTR_STATIC = 0x1, ATTR_DHCP = 0x2, ATTR_FIXED = 0x8 };

// One host of a short-name group: its full name and its answer (or failure).
struct nameCacheEnt {
    // The name as it was stored or read from the hosts file, at most kNameMax characters.
    char name[kNameMax + 1];
    time_t loadTime;  // 0: always stale
    // When attrFlags were last taken; 0 when the attribute function had no answer.
    time_t attrTime;
    addrinfo *addresses;  // null for a failure
    // ATTR_ bits from the attribute function; forwardTtls turns them into the TTLs this entry is
    // judged by.
    int attrFlags;
    // lastError_ at the time the entry was stored, handed back on each cache hit.
    int error;
    int permanent;  // from the hosts file: never expires, a refresh does not replace it
};

// Every host whose name begins with the same first label.
struct nameCacheSlot {
    // Entries in use, out of capacity; both grow only through appendToSlot.
    int count;
    int capacity;  // of array
    // Entries in insertion order; the index stores positions in this array, so entries are only
    // ever appended.
    nameCacheEnt **array;
    sameHostIndex *index;  // once the group has kIndexFrom entries
};

// Below this many entries a walk is cheaper than the index. Groups grow large when names are IP
// literals, which share a handful of first labels.
constexpr int kIndexFrom = 16;

// Appends entry to the slot's array, which grows by half so that a group of many names fills
// in linear time; false when memory runs out.
bool appendToSlot(nameCacheSlot *slot, nameCacheEnt *entry) {
    // Capacity runs 4, 6, 9, 13, 19 and so on; the INT_MAX / 2 test keeps capacity + capacity / 2
    // from overflowing.
    if (slot->count == slot->capacity) {
        if (slot->capacity > INT_MAX / 2) return false;
        int capacity = slot->capacity < 4 ? 4 : slot->capacity + slot->capacity / 2;
        auto **array = static_cast<nameCacheEnt **>(
            realloc(slot->array, sizeof(nameCacheEnt *) * static_cast<size_t>(capacity)));
        if (!array) return false;
        slot->array = array;
        slot->capacity = capacity;
    }
    slot->array[slot->count++] = entry;
    // An index that already exists must learn each new position; one made later is filled from the
    // whole array by forEachSameHost.
    if (slot->index) slot->index->add(entry->name, static_cast<size_t>(slot->count - 1));
    return true;
}

// Calls visit with each entry of the slot that is the same host as name, in the slot's order,
// until visit returns false.
template <class Visit>
void forEachSameHost(nameCacheSlot *slot, const char *name, Visit visit) {
    // Small groups are walked in place; the index is built on the first walk of a group that has
    // reached kIndexFrom entries and is kept in step by appendToSlot from then on.
    if (slot->count < kIndexFrom) {
        for (int i = 0; i < slot->count; i++) {
            nameCacheEnt *e = slot->array[i];
            if (e && isSameHostName(e->name, name) && !visit(e)) return;
        }
        return;
    }
    if (!slot->index) {
        slot->index = new sameHostIndex;
        for (int i = 0; i < slot->count; i++)
            if (slot->array[i]) slot->index->add(slot->array[i]->name, static_cast<size_t>(i));
    }
    // Positions from the index are looked up in the array, which is why the array must not be
    // reordered.
    for (size_t i : slot->index->same(name))
        if (!visit(slot->array[i])) return;
}

// Reverse answer for one address key: the official name, or an empty name for a failure, with the
// same timing and attribute fields as a name entry.
struct addrCacheEnt {
    time_t loadTime;
    time_t attrTime;
    char name[NS_NAME_BUFSIZE];  // empty for a failure
    int attrFlags;
    int error;
};

// Value destructor that freeCache gives h_freeTab_ for the name table: frees each entry's list,
// the entries, the array, the index and the slot.
void freeNameSlot(void *value) {
    auto *slot = static_cast<nameCacheSlot *>(value);
    for (int i = 0; i < slot->count; i++) {
        if (!slot->array[i]) continue;
        freeDupAddrinfo(slot->array[i]->addresses);
        free(slot->array[i]);
    }
    free(slot->array);
    delete slot->index;
    free(slot);
}

// The name up to its first '.', at most kNameMax characters.
void shortName(const char *name, char *key) {
    // Example: "node1.lab" gives "node1"; a first label longer than kNameMax is cut, so key must
    // hold kNameMax + 1 bytes.
    size_t n = strcspn(name, ".");
    if (n > kNameMax) n = kNameMax;
    memcpy(key, name, n);
    key[n] = '\0';
}

// True for an IPv4 address carried in IPv6 form, ::ffff:a.b.c.d: ten zero bytes, then two 0xff
// bytes, then the IPv4 address.
bool isMappedIPv4(const sockaddr_storage *addr) {
    if (!addr || addr->ss_family != AF_INET6) return false;
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
    for (int i = 0; i < 10; i++)
        if (b[i]) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

// Address-cache key; an IPv4-mapped IPv6 address shares the key of its IPv4 address.
bool addrKey(const sockaddr_storage *addr, char *key) {
    if (!addr) return false;
    // An IPv4 key is the four address bytes read as one native integer and printed in decimal; key
    // must hold kAddrKeySize bytes, and families other than IPv4 and IPv6 get none.
    if (addr->ss_family == AF_INET) {
        uint32_t v = reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr;
        snprintf(key, kAddrKeySize, "_ADDR_=%u", v);
        return true;
    }
    if (addr->ss_family != AF_INET6) return false;
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
    if (isMappedIPv4(addr)) {
        uint32_t v;
        // The last four bytes hold the IPv4 address, so the mapped form and the plain IPv4 form
        // share one key and one cache entry.
        memcpy(&v, b + 12, sizeof v);
        snprintf(key, kAddrKeySize, "_ADDR_=%u", v);
        return true;
    }
    uint32_t w[4];
    // The sixteen bytes read as four native words.
    memcpy(w, b, sizeof w);
    snprintf(key, kAddrKeySize, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    return true;
}

// The socket address of a list element, as a full storage the address functions may read.
sockaddr_storage elementAddr(const addrinfo *ai) {
    // Zero-filled first and copied at most sizeof ss bytes, so a longer ai_addrlen is cut to the
    // storage and any unused rest reads as zero.
    sockaddr_storage ss{};
    if (ai && ai->ai_addr && ai->ai_addrlen > 0)
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen < sizeof ss ? ai->ai_addrlen : sizeof ss);
    return ss;
}

const char *addrText(const sockaddr_storage *addr, char *buf, const char *unknown) {
    // A null address or a failed conversion gives the caller's placeholder text.
    const char *t = addr ? sockaddr_ntop(addr, buf, kAddrTextSize, 1) : nullptr;
    return t ? t : unknown;
}

bool yes(const char *text) {
    // Only the first character counts: "yes", "Y" and "y" are true; null, "" and "no" are false.
    return text && (text[0] == 'y' || text[0] == 'Y');
}

// The leading decimal number of text; the default for null, the previous value when no digit
// was read or the number is negative.
int parseTtl(const char *text, int fallback, int previous) {
    // Examples: "300" and "300s" give 300, "abc" and "-1" keep the previous value, null gives the
    // default, and a value above INT_MAX is clamped to INT_MAX.
    if (!text) return fallback;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || v < 0) return previous;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void copyName(char *buffer, int size, const char *name) {
    // Cuts name to size - 1 characters and terminates it; size must be positive.
    snprintf(buffer, static_cast<size_t>(size), "%s", name);
}

// Copies the official name of an answer into the caller's buffer and frees
// the answer: the buffer, or null when there was no answer.
char *takeOfficialName(addrinfo *list, char *buffer, int size) {
    // Only the first element's official name counts; the list is freed in every case, so the
    // caller must not touch it again.
    char *result = nullptr;
    if (list && list->ai_canonname) {
        copyName(buffer, size, list->ai_canonname);
        result = buffer;
    }
    freeDupAddrinfo(list);
    return result;
}

// One instance of the cache. The two instances differ only where `client_` says.
class HostNameCache {
  public:
    // constexpr lets the two instances below be constinit, needing no dynamic initialisation
    // before first use.
    constexpr explicit HostNameCache(bool client) : client_(client) {}

    const nsLogSink &sink() const { return sink_; }
    const char *hostsDir() const { return hostsDir_; }
    nsForkedResolver &resolver() { return resolver_; }

    int setParams(const hostCacheParams *params);
    addrinfo *getAddrinfoByNameEx(const char *name, int options);
    char *getHostNameBySockaddrEx(const sockaddr_storage *addr, char *buffer, int size,
                                  int options);
    addrinfo *getAddrinfoBySockaddrEx(const sockaddr_storage *addr, int options);
    char *getHostNameByName(const char *name, char *buffer, int size);
    int hostExists(const char *name);
    addrinfo *refreshEntryByName(const char *name);
    addrinfo *refreshEntryBySockaddr(const sockaddr_storage *addr);
    addrinfo *setHostEntry(const addrinfo *list);
    addrinfo *gethostbyport(const sockaddr_storage *addr, const nsPortDesc *desc, uint16_t port);
    char *myHostName();
    void setVirtualHostName(int on, const char *name);
    void updateCache();
    char *getStripDomains() const;
    int lastError() const { return lastError_; }
    void setLogFunc(nsLogFunc_t func) { sink_.func = func; }
    void setLogClass(int flags) { sink_.flags = flags; }
    void setHostAttribFunc(nsHostAttribFunc_t func) { attribFunc_ = func; }
    // Milliseconds given to the forked resolver's lookups.
    void setResolverTimeout(int ms) { resolver_.timeout = ms; }
    void logIPv6Options() const;
    void dump(const addrinfo *list, const char *name, int level, const char *title) const;

    // Base-library instance only.
    char *getHostNameByNameNoCache(const char *name, char *buffer, int size);
    int sameOfficialName(const char *a, const char *b);
    int getDhcpEnv() {
        initialise();
        return dhcpEnv_;
    }
    int freeCache();
    // preload then finds no directory and does nothing.
    int freeHostsDir() {
        free(hostsDir_);
        hostsDir_ = nullptr;
        return 0;
    }
    const char *ipMaskError() const { return maskError_; }
    void setCacheInsert(int on) { cacheInsert_ = on; }
    int getCacheInsert() const { return cacheInsert_; }

  private:
    void initialise();
    char *unify(const char *name) const;
    void normaliseFirstName(addrinfo *list) const;
    void orderList(addrinfo **list) const;
    void forwardTtls(int flags, int *positive, int *negative) const;
    void takeAttributes(const char *name, int *flags, time_t *attrTime, time_t now) const;
    addrinfo *getAi(const char *name, int options);
    addrinfo *resolveName(const char *name);
    void putAiInNameCache(const char *name, const addrinfo *list, hEnt *key, int isNew);
    void putNameInAddrCache(const addrinfo *element, const char *name);
    int getNi(const sockaddr_storage *addr, char *buffer, int size, int options);
    void preload();
    bool preloadName(const char *name, const char *canonical, const sockaddr_storage &addr);
    void insertCacheEntry(nameCacheEnt *entry, addrinfo *element, const char *canonical) const;
    addrinfo *makeAiWithoutAddr(const char *name) const;
    void compileStripDomains(const char *text);

    // Set at construction: true for the client instance, which always uses the name cache, zeroes
    // TTLs by the client rule in forwardTtls and records no mask error.
    const bool client_;
    // Directory of the hosts file; an owned copy, replaced by each setParams.
    char *hostsDir_ = nullptr;
    int positiveTtl_ = kDefaultPositiveTtl;
    int negativeTtl_ = kDefaultNegativeTtl;
    // On: forward lookups read the hosts file directly on each call, and preload loads nothing.
    int cacheDisable_ = 0;
    // On: forwardTtls and getNi shorten the TTLs of hosts by their attributes.
    int dhcpEnv_ = 0;
    unsigned char *stripList_ = nullptr;  // length byte and suffix, repeated; a zero byte ends it
    // Only ORDER_PREFER_IPV6 is kept here, for orderList.
    int options_ = 0;
    // Owned copy of a mask that passed checkIPMaskText_; null when none was given or it was
    // malformed.
    char *ipMask_ = nullptr;
    nsLogSink sink_;
    nsHostAttribFunc_t attribFunc_ = nullptr;
    // Error of the last lookup: a resolver or hosts-file code, or one copied from a cache entry.
    int lastError_ = 0;
    // Tables exist; cleared by freeCache, so the next lookup builds them again.
    bool initialised_ = false;
    // Set after a full preload; while false, each setParams tries the hosts file again.
    bool hostsLoaded_ = false;
    // Short name to nameCacheSlot.
    hTab nameCache_{};
    // addrKey text to addrCacheEnt.
    hTab addrCache_{};
    // When on and virtualName_ is set, myHostName returns virtualName_ without reading the
    // environment.
    int virtualSwitch_ = 0;
    char *virtualName_ = nullptr;
    // Official name of this host, found once and kept.
    char myName_[NS_NAME_BUFSIZE] = {};
    nsForkedResolver resolver_;
    // 0 makes the base instance's getAi neither read nor fill the name and address caches.
    int cacheInsert_ = 1;
    const char *maskError_ = nullptr;
};

// Builds both tables on first use; the lookups that use them call it first, so setParams need not
// come before them.
void HostNameCache::initialise() {
    if (initialised_) return;
    if (sink_.trace())
        sink_.log(LOG_DEBUG,
                  "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl "
                  "= <%d>",
                  "initializeHostCache", cacheDisable_, dhcpEnv_, positiveTtl_, negativeTtl_);
    h_initTab(&nameCache_, kTableSize);
    h_initTab(&addrCache_, kTableSize);
    initialised_ = true;
}

// Returns a new lowercase copy of name for the caller to free, with the first matching strip
// suffix removed; null on null input or no memory. Example with the suffix "lab.internal":
// "Node1.Lab.Internal" (18 characters) matches in its last 12, the cut falls at 6, and the '.'
// before it moves the cut to 5, giving "node1".
char *HostNameCache::unify(const char *name) const {
    char *copy = name ? strdup(name) : nullptr;
    if (!copy) {
        sink_.log(LOG_ERR, "%s: strdup(%s) failed, %s", "unifyOfficialName", name ? name : "NULL",
                  strerror(errno));
        return nullptr;
    }
    if (stripList_) {
        size_t len = strlen(copy);
        // Each record is a length byte and that many characters; p + 1 + *p reaches the next, and
        // the zero byte ends the walk.
        for (const unsigned char *p = stripList_; *p; p += 1 + *p) {
            size_t suffixLen = *p;
            // A suffix as long as the name would leave nothing, so it is passed over.
            if (suffixLen >= len) continue;
            if (strncasecmp(copy + len - suffixLen, reinterpret_cast<const char *>(p + 1),
                            suffixLen) != 0)
                continue;
            size_t cut = len - suffixLen;
            if (copy[cut - 1] == '.') cut--;
            copy[cut] = '\0';
            break;
        }
    }
    for (char *c = copy; *c; c++) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    return copy;
}

void HostNameCache::normaliseFirstName(addrinfo *list) const {
    // Only the first element carries the official name that takeOfficialName reads; on no memory
    // the old name stays.
    if (!list || !list->ai_canonname) return;
    if (char *official = unify(list->ai_canonname)) {
        free(list->ai_canonname);
        list->ai_canonname = official;
    }
}

void HostNameCache::orderList(addrinfo **list) const {
    // Lists are reordered through a pointer to the head, since the head may change.
    if (ipMask_) orderAddrinfoByIPMask_(list, ipMask_);
    orderAddrinfoByFamily_(list, options_ & ORDER_PREFER_IPV6);
}

// With dhcpEnv_ on, an entry whose TTLs come out as zero is stale at once, because now >= loadTime
// + 0. The client zeroes them for any host not marked static or fixed, flags 0 included; the base
// instance only for a host marked DHCP and not fixed. Example: ATTR_DHCP alone gives 0 for both
// instances, while ATTR_DHCP | ATTR_FIXED keeps the configured TTLs in both.
void HostNameCache::forwardTtls(int flags, int *positive, int *negative) const {
    *positive = positiveTtl_;
    *negative = negativeTtl_;
    if (!dhcpEnv_) return;
    bool zero = client_ ? !(flags & (ATTR_STATIC | ATTR_FIXED))
                        : (flags & ATTR_DHCP) && !(flags & ATTR_FIXED);
    if (zero) *positive = *negative = 0;
}

void HostNameCache::takeAttributes(const char *name, int *flags, time_t *attrTime,
                                   time_t now) const {
    // No function, or an answer of -1, means no attributes: flags 0 and attrTime 0.
    int answer = attribFunc_ ? attribFunc_(name, positiveTtl_) : -1;
    *flags = answer == -1 ? 0 : answer;
    *attrTime = answer == -1 ? 0 : now;
}

// Text is a ':'-separated list: "lab.internal::x" compiles to the byte 12, "lab.internal", the
// byte 1, "x" and a zero byte, with the empty piece skipped. An empty result or a failed malloc
// leaves stripList_ null, so unify strips nothing.
void HostNameCache::compileStripDomains(const char *text) {
    free(stripList_);
    stripList_ = nullptr;
    if (!text) return;
    std::vector<unsigned char> list;
    for (const char *p = text; *p;) {
        size_t n = strcspn(p, ":");
        // A longer suffix does not fit the list's form; it is left out rather than cut.
        if (n > 0 && n <= kStripSuffixMax) {
            list.push_back(static_cast<unsigned char>(n));
            list.insert(list.end(), p, p + n);
        }
        p += n;
        if (*p == ':') p++;
    }
    if (list.empty()) return;
    list.push_back(0);
    stripList_ = static_cast<unsigned char *>(malloc(list.size()));
    if (stripList_) memcpy(stripList_, list.data(), list.size());
}

// Returns a caller-owned copy of the compiled list, length bytes and final zero included, not the
// text given to setParams; null when there is none.
char *HostNameCache::getStripDomains() const {
    if (!stripList_) return nullptr;
    size_t len = 0;
    while (stripList_[len]) len += 1 + stripList_[len];
    auto *copy = static_cast<char *>(malloc(len + 1));
    if (copy) memcpy(copy, stripList_, len + 1);
    return copy;
}

int HostNameCache::setParams(const hostCacheParams *params) {
    // Every setting is reset from params, so a null field returns it to its default (TTLs to the
    // defaults, flags off, no strip list, no mask, no log function); only a TTL that does not
    // parse keeps its earlier value.
    if (!params) return 0;
    free(hostsDir_);
    hostsDir_ = params->hostsDir ? strdup(params->hostsDir) : nullptr;
    positiveTtl_ = parseTtl(params->positiveTtl, kDefaultPositiveTtl, positiveTtl_);
    negativeTtl_ = parseTtl(params->negativeTtl, kDefaultNegativeTtl, negativeTtl_);
    cacheDisable_ = yes(params->cacheDisable);
    dhcpEnv_ = yes(params->dhcpEnv);
    compileStripDomains(params->stripDomains);
    options_ =
        yes(params->preferIPv6) ? options_ | ORDER_PREFER_IPV6 : options_ & ~ORDER_PREFER_IPV6;
    free(ipMask_);
    ipMask_ = nullptr;
    if (params->preferredIPMask) {
        // A malformed mask leaves no mask set; only the base instance records the error for
        // ns_getIPMaskError_.
        if (checkIPMaskText_(params->preferredIPMask) == 0)
            ipMask_ = strdup(params->preferredIPMask);
        else if (!client_)
            maskError_ = kMaskError;
    }
    sink_.func = params->logFunc;
    sink_.flags = params->logFlags;
    // preload runs last because it reads hostsDir_ and cacheDisable_ as set above; once a load has
    // succeeded it does nothing.
    preload();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Forward lookups.

addrinfo *HostNameCache::getAddrinfoByNameEx(const char *name, int options) {
    static const char *fn = "ns_getAddrinfoByNameEx_";
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...for %s", fn, name ? name : "NULL");
    lastError_ = 0;
    if (!name || !name[0]) return nullptr;
    initialise();
    // The cache is keyed and filled under the normalised name, so "Node1.LAB" and "node1.lab"
    // share entries; the caller's spelling shows only in the trace.
    char *official = unify(name);
    if (!official) return nullptr;
    addrinfo *list = getAi(official, options);
    free(official);
    if (sink_.trace()) {
        char title[NS_NAME_BUFSIZE + 64];
        snprintf(title, sizeof title, "Address returned for host %s", name);
        dump(list, fn, LOG_DEBUG, title);
    }
    return list;
}

addrinfo *HostNameCache::getAi(const char *name, int options) {
    static const char *fn = "getAi";
    char key[kNameMax + 1];
    // Entries are grouped by first label; the group is then searched for the same host with
    // isSameHostName.
    shortName(name, key);

    hEnt *ent = nullptr;
    int isNew = 0;
    // Taking the hash entry here lets putAiInNameCache reuse it instead of looking the key up
    // again.
    if (initialised_ && (client_ || cacheInsert_)) {
        ent = h_addEnt_(&nameCache_, key, &isNew);
        if (!ent) sink_.log(LOG_ERR, "%s: h_addEnt_() failed", fn);
    }

    if (ent && !isNew && ent->value) {
        time_t now = clockNow_();
        bool answered = false;
        addrinfo *answer = nullptr;
        // The first same-host entry that is fresh answers; a stale one, or one whose copy fails,
        // is passed over and the walk goes on to the next.
        forEachSameHost(static_cast<nameCacheSlot *>(ent->value), name, [&](nameCacheEnt *e) {
            int positive, negative;
            forwardTtls(e->attrFlags, &positive, &negative);
            bool refresh = options & NS_OPT_REFRESH;
            if (e->addresses) {
                // Hosts-file entries answer even under NS_OPT_REFRESH; others are stale once their
                // TTL has run, which is at once when forwardTtls gave 0. A DHCP placeholder with
                // loadTime 0 is therefore always stale.
                if (!e->permanent && (refresh || now >= e->loadTime + positive)) return true;
                lastError_ = e->error;
                int failed = 0;
                answer = dupAddrinfo(e->addresses, &failed);
                if (!answer) {
                    sink_.log(LOG_ERR, "%s: dupAddrinfo() failed", fn);
                    return true;
                }
            } else {
                // A fresh failure answers with null and its stored error, without asking the
                // resolver.
                if (refresh || now >= e->loadTime + negative) return true;
                lastError_ = e->error;
            }
            answered = true;
            return false;
        });
        if (answered) return answer;
    }

    // With caching disabled the hosts file is read on each call and its answer returned without
    // being stored; with no answer there, the resolver is asked as usual.
    if (cacheDisable_) {
        if (addrinfo *list = hostsFileByName_(sink_, hostsDir_, name)) {
            orderList(&list);
            normaliseFirstName(list);
            return list;
        }
    }

    addrinfo *list = resolveName(name);
    if (!list && sink_.comm())
        sink_.log(LOG_DEBUG, "%s: failed to get address for host %s, %s", fn, name,
                  gai_strerror(lastError_));

    // Nothing is stored when the matching TTL is zero or less or when no hash entry was taken; a
    // failure is stored too, with lastError_ from the resolver.
    if ((list && positiveTtl_ <= 0) || (!list && negativeTtl_ <= 0) || !ent) return list;
    putAiInNameCache(name, list, ent, isNew);
    // Only the first element's address gets a reverse entry, under the looked-up name.
    if (list) putNameInAddrCache(list, name);
    return list;
}

addrinfo *HostNameCache::resolveName(const char *name) {
    static const char *fn = "_getAddrinfoByName_";
    lastError_ = 0;
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...for %s", fn, name ? name : "NULL");
    if (!name || !name[0]) return nullptr;
    addrinfo *result = nullptr;
    // SOCK_STREAM keeps the answer to one element per address rather than one per socket type.
    int rc = resolver_.getaddrinfo(sink_, name, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &result);
    if (rc != 0) {
        lastError_ = rc;
        return nullptr;
    }
    int failed = 0;
    // The resolver's list is copied into this file's allocation and freed with the resolver's own
    // function, so every returned list is freed with freeDupAddrinfo.
    addrinfo *list = dupAddrinfo(result, &failed);
    if (result) hostResolverCalls_().freeaddrinfoFn(result);
    // A successful call with an empty answer also gives null, with lastError_ still 0.
    if (!list) return nullptr;
    orderList(&list);
    normaliseFirstName(list);
    return list;
}

// A one-element list carrying name as its official name and no address; a DHCP host that is down
// is cached with it so its name still answers.
addrinfo *HostNameCache::makeAiWithoutAddr(const char *name) const {
    auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
    if (ai) ai->ai_canonname = strdup(name);
    if (!ai || !ai->ai_canonname) {
        sink_.log(LOG_ERR, "%s: %s() failed, %s", "makeAiStructWithoutAddr", "calloc",
                  strerror(errno));
        free(ai);
        return nullptr;
    }
    return ai;
}

// Stores a copy of list (null for a failure) in name's short-name group, overwriting the first
// same-host entry or adding one; key is the hash entry getAi already took, or null to find it
// here. The stored error is lastError_, so this must follow straight after the lookup that set it.
void HostNameCache::putAiInNameCache(const char *name, const addrinfo *list, hEnt *key, int isNew) {
    static const char *fn = "putAiInNameCache";
    // The same TTL test as getAi, repeated for setHostEntry, which calls in directly.
    if (!name || (list && positiveTtl_ < 1) || (!list && negativeTtl_ < 1) || !initialised_) return;
    if (!key) {
        char shortKey[kNameMax + 1];
        shortName(name, shortKey);
        key = h_addEnt_(&nameCache_, shortKey, &isNew);
        if (!key) {
            sink_.log(LOG_ERR, "%s: h_addEnt_() failed", fn);
            return;
        }
    }
    addrinfo *copy = nullptr;
    if (list) {
        int failed = 0;
        copy = dupAddrinfo(list, &failed);
        if (!copy) {
            // A group that never got a value is removed again, so a failed store leaves no empty
            // hash entry.
            if (!key->value) h_delEnt_(&nameCache_, key);
            sink_.log(LOG_ERR, "%s: dupAddrinfo() failed", fn);
            return;
        }
    }
    if (!key->value) {
        key->value = calloc(1, sizeof(nameCacheSlot));
        if (!key->value) {
            freeDupAddrinfo(copy);
            h_delEnt_(&nameCache_, key);
            sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
            return;
        }
    }
    auto *slot = static_cast<nameCacheSlot *>(key->value);
    nameCacheEnt *entry = nullptr;
    // A name and a longer form of it share one entry: storing "node1" overwrites an entry named
    // "node1.lab", which keeps that name.
    forEachSameHost(slot, name, [&](nameCacheEnt *e) {
        entry = e;
        return false;
    });
    if (!entry) {
        entry = static_cast<nameCacheEnt *>(calloc(1, sizeof(nameCacheEnt)));
        if (!entry) {
            freeDupAddrinfo(copy);
            sink_.log(LOG_ERR, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
            return;
        }
        copyName(entry->name, sizeof entry->name, name);
        if (!appendToSlot(slot, entry)) {
            free(entry);
            freeDupAddrinfo(copy);
            sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "realloc", strerror(errno));
            return;
        }
        if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: host %s is added to namecache", fn, name);
    }
    // The old answer is freed only now, after every allocation that could fail has succeeded.
    freeDupAddrinfo(entry->addresses);
    entry->addresses = copy;
    entry->error = lastError_;
    entry->loadTime = clockNow_();
    takeAttributes(name, &entry->attrFlags, &entry->attrTime, entry->loadTime);
    if (!entry->addresses && (entry->attrFlags & ATTR_DHCP) && !(entry->attrFlags & ATTR_FIXED)) {
        // A DHCP host that is down keeps its name, but never counts as fresh.
        entry->addresses = makeAiWithoutAddr(name);
        entry->loadTime = 0;
    }
    if (sink_.trace()) {
        char title[NS_NAME_BUFSIZE + 64];
        snprintf(title, sizeof title, "Address added to namecache for host %s:", name);
        dump(entry->addresses, fn, LOG_DEBUG, title);
    }
}

void HostNameCache::putNameInAddrCache(const addrinfo *element, const char *name) {
    static const char *fn = "putNameInAddrCache";
    if (!element || !element->ai_addr) return;
    sockaddr_storage addr = elementAddr(element);
    char key[kAddrKeySize];
    if (!addrKey(&addr, key)) return;
    // name is empty only for a failure; the same TTL rules as the name cache decide whether to
    // store.
    if ((name[0] && positiveTtl_ <= 0) || (!name[0] && negativeTtl_ <= 0)) return;
    int isNew = 0;
    hEnt *ent = h_addEnt_(&addrCache_, key, &isNew);
    if (!ent) {
        sink_.log(LOG_ERR, "%s: h_addEnt_() failed", fn);
        return;
    }
    if (!ent->value) {
        ent->value = calloc(1, sizeof(addrCacheEnt));
        if (!ent->value) {
            h_delEnt_(&addrCache_, ent);
            sink_.log(LOG_ERR, "%s: calloc failed", fn);
            return;
        }
    }
    auto *e = static_cast<addrCacheEnt *>(ent->value);
    // Attribute fields are left as they were; a new entry has flags 0, which getNi in a DHCP
    // setting treats as not static.
    if (name[0]) copyName(e->name, sizeof e->name, name);
    e->error = lastError_;
    e->loadTime = clockNow_();
}

char *HostNameCache::getHostNameByName(const char *name, char *buffer, int size) {
    static const char *fn = "ns_getHostNameByName_";
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...for %s", fn, name ? name : "NULL");
    if (!name || !name[0] || !buffer || size <= 0) return nullptr;
    // Goes through the cache like any forward lookup; the answer is the first element's official
    // name.
    addrinfo *list = getAddrinfoByNameEx(name, 0);
    return takeOfficialName(list, buffer, size);
}

int HostNameCache::hostExists(const char *name) {
    // A cached failure also gives 0; the list is needed only for its presence and is freed at
    // once.
    addrinfo *list = getAddrinfoByNameEx(name, 0);
    freeDupAddrinfo(list);
    return list ? 1 : 0;
}

addrinfo *HostNameCache::refreshEntryByName(const char *name) {
    if (sink_.trace())
        sink_.log(LOG_DEBUG, "%s: entering...for host %s", "ns_refreshEntryByName_",
                  name ? name : "NULL");
    // NS_OPT_REFRESH makes getAi pass over fresh entries and failures, though hosts-file entries
    // still answer.
    return getAddrinfoByNameEx(name, NS_OPT_REFRESH);
}

addrinfo *HostNameCache::setHostEntry(const addrinfo *list) {
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...", "ns_setHostEntry_");
    lastError_ = 0;
    // The first element's official name decides where the list is filed.
    if (!list || !list->ai_canonname || !list->ai_canonname[0]) return nullptr;
    initialise();
    char *official = unify(list->ai_canonname);
    if (!official) return nullptr;
    // The cache hands out official names in their normalised form only, as its other storing
    // paths do: file the caller's list under a copy whose first name is normalised.
    int failed = 0;
    addrinfo *normalised = dupAddrinfo(list, &failed);
    if (!normalised) {
        free(official);
        return nullptr;
    }
    normaliseFirstName(normalised);
    // Passing no hash entry lets putAiInNameCache find or make it; TTLs at or below zero make this
    // store nothing.
    putAiInNameCache(official, normalised, nullptr, 0);
    freeDupAddrinfo(normalised);
    // The answer is read back through the normal lookup, so the caller gets a copy of what was
    // stored; with the base instance's cache insertion off, that lookup skips the cache and asks
    // the resolver.
    addrinfo *copy = getAddrinfoByNameEx(official, 0);
    free(official);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Reverse lookups.

char *HostNameCache::getHostNameBySockaddrEx(const sockaddr_storage *addr, char *buffer, int size,
                                             int options) {
    static const char *fn = "ns_getHostNameBySockaddrEx_";
    if (sink_.trace()) {
        char text[kAddrTextSize];
        sink_.log(LOG_DEBUG, "%s: entering...for %s", fn, addrText(addr, text, "<unknown>"));
    }
    lastError_ = 0;
    // Only IPv4 and IPv6 addresses are looked up.
    if (!addr || !buffer || size <= 0 ||
        (addr->ss_family != AF_INET && addr->ss_family != AF_INET6))
        return nullptr;
    initialise();
    // A loopback address answers with this host's own name rather than a reverse lookup.
    if (sockaddr_isAddrType(addr, SOCKADDR_TYPE_LOOPBACK)) {
        const char *own = myHostName();
        if (!own) return nullptr;
        copyName(buffer, size, own);
        return buffer;
    }
    char name[NS_NAME_BUFSIZE];
    // A reverse lookup to a name, then a forward lookup of that name for its official form; a
    // failure of either gives null.
    if (getNi(addr, name, sizeof name, options) != 0) return nullptr;
    addrinfo *list = getAddrinfoByNameEx(name, options);
    return takeOfficialName(list, buffer, size);
}

// Writes the name of addr into buffer, returning 0 with a name and -1 without. It tries the
// address cache, then the hosts file, then getnameinfo (again in IPv4 form for a mapped address),
// and stores the unified answer or the failure back under the address key.
int HostNameCache::getNi(const sockaddr_storage *addr, char *buffer, int size, int options) {
    static const char *fn = "getNi";
    char key[kAddrKeySize];
    if (!addrKey(addr, key)) return -1;
    hEnt *ent = nullptr;
    int isNew = 0;
    if (initialised_) {
        ent = h_addEnt_(&addrCache_, key, &isNew);
        if (!ent) sink_.log(LOG_ERR, "%s: h_addEnt_() failed", fn);
    }

    bool haveFallback = false;
    // NS_OPT_REFRESH skips the cached answer, but the new one is still stored.
    if (ent && !isNew && ent->value && !(options & NS_OPT_REFRESH)) {
        time_t now = clockNow_();
        auto *e = static_cast<addrCacheEnt *>(ent->value);
        int positive = positiveTtl_, negative = negativeTtl_;
        if (dhcpEnv_ && !(e->attrFlags & (ATTR_STATIC | ATTR_FIXED))) {
            // A DHCP address may have moved: ask again, but keep the old name to fall back on.
            positive = negative = 0;
            if (e->name[0]) {
                copyName(buffer, size, e->name);
                haveFallback = true;
            }
        }
        if (e->name[0]) {
            // With a DHCP host's TTLs set to 0 this test fails, so the name already in buffer
            // serves only as a fallback.
            if (now < e->loadTime + positive) {
                copyName(buffer, size, e->name);
                lastError_ = e->error;
                return 0;
            }
        } else if (now < e->loadTime + negative) {
            lastError_ = e->error;
            return -1;
        }
    }

    char resolved[NS_NAME_BUFSIZE] = "";
    // The hosts file goes first; 0 from it means it named the address.
    lastError_ = hostsFileBySockaddr_(sink_, hostsDir_, addr, resolved, sizeof resolved);
    bool fromFile = lastError_ == 0;
    if (!fromFile) {
        resolved[0] = '\0';
        lastError_ = resolver_.getnameinfo(sink_, addr, static_cast<socklen_t>(sockaddr_len(addr)),
                                           resolved, sizeof resolved, nullptr, 0, NI_NAMEREQD);
        // The mapped form shares the IPv4 key, so this answer is cached under the same entry.
        if (lastError_ != 0 && isMappedIPv4(addr)) {
            sockaddr_storage v4 = *sockaddr_mappedToIPv4(addr);
            resolved[0] = '\0';
            lastError_ =
                resolver_.getnameinfo(sink_, &v4, static_cast<socklen_t>(sockaddr_len(&v4)),
                                      resolved, sizeof resolved, nullptr, 0, NI_NAMEREQD);
        }
        // Returns 0 with the old name already in buffer and nothing stored, so the old entry keeps
        // its time and is asked about again next call.
        if (lastError_ != 0 && haveFallback) {
            if (sink_.comm()) {
                char text[kAddrTextSize];
                sink_.log(LOG_DEBUG,
                          "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP "
                          "enviroment",
                          fn, addrText(addr, text, "unknown"));
            }
            return 0;
        }
    }

    int result = -1;
    char *official = nullptr;
    if (lastError_ == 0 && resolved[0]) {
        official = unify(resolved);
        if (!official) return -1;
        copyName(buffer, size, official);
        result = 0;
        // A hosts-file answer with caching off is returned without being stored.
        if (fromFile && cacheDisable_) {
            free(official);
            return 0;
        }
    }
    if (!ent) {
        free(official);
        return result;
    }
    // A TTL at or below zero removes the hash entry taken above, so the table keeps no entry for
    // the address.
    if ((result == 0 && positiveTtl_ <= 0) || (result == -1 && negativeTtl_ <= 0)) {
        h_delEnt_(&addrCache_, ent);
        free(official);
        return result;
    }
    if (!ent->value) {
        ent->value = calloc(1, sizeof(addrCacheEnt));
        if (!ent->value) {
            h_delEnt_(&addrCache_, ent);
            sink_.log(LOG_ERR, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
            free(official);
            return result;
        }
    }
    auto *e = static_cast<addrCacheEnt *>(ent->value);
    // A failure stores an empty name, which the cache test above treats as a negative entry.
    copyName(e->name, sizeof e->name, official ? official : "");
    e->error = lastError_;
    e->loadTime = clockNow_();
    // Attributes are asked for under the resolved name before unify, not the stored one.
    takeAttributes(resolved, &e->attrFlags, &e->attrTime, e->loadTime);
    free(official);
    return result;
}

addrinfo *HostNameCache::getAddrinfoBySockaddrEx(const sockaddr_storage *addr, int options) {
    if (sink_.trace()) {
        char text[kAddrTextSize];
        sink_.log(LOG_DEBUG, "%s: entering...for %s", "ns_getAddrinfoBySockaddrEx_",
                  addrText(addr, text, "<unknown>"));
    }
    char name[NS_NAME_BUFSIZE];
    // getHostNameBySockaddrEx already looked the name up forward, so this second lookup normally
    // finds that answer in the cache.
    if (!getHostNameBySockaddrEx(addr, name, sizeof name, options)) return nullptr;
    return getAddrinfoByNameEx(name, options);
}

addrinfo *HostNameCache::refreshEntryBySockaddr(const sockaddr_storage *addr) {
    if (sink_.trace()) {
        char text[kAddrTextSize];
        sink_.log(LOG_DEBUG, "%s: entering...for %s", "ns_refreshEntryBySockaddr_",
                  addrText(addr, text, "<unknown>"));
    }
    // The refresh reaches getNi, which then asks again instead of reading the address cache, and
    // both forward lookups.
    if (!addr || (addr->ss_family != AF_INET && addr->ss_family != AF_INET6)) return nullptr;
    return getAddrinfoBySockaddrEx(addr, NS_OPT_REFRESH);
}

addrinfo *HostNameCache::gethostbyport(const sockaddr_storage *addr, const nsPortDesc *desc,
                                       uint16_t port) {
    static const char *fn = "ns_gethostbyport_";
    addrinfo *list = getAddrinfoBySockaddrEx(addr, 0);
    if (!list) {
        char text[kAddrTextSize];
        sink_.log(LOG_ERR, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fn,
                  addrText(addr, text, "<unknown>"));
        return nullptr;
    }
    // The host part of the official name, up to any ':' and at most 63 characters.
    const char *canonical = list->ai_canonname ? list->ai_canonname : "";
    char host[64];
    snprintf(host, sizeof host, "%.*s", static_cast<int>(strcspn(canonical, ":")), canonical);

    // Room for the 63-character host, a ':' and a five-digit port.
    char text[sizeof host + 16];
    // Without desc, the address's own port is compared raw with port and, when they differ,
    // appended after ntohs; with desc, desc->port is appended when port differs from it. Example:
    // desc->port 100 and port htons(200) give "node1:100", while equal ports give "node1".
    int stored = sockaddr_getPort(addr);
    if (!desc && stored != port)
        snprintf(text, sizeof text, "%s%s%d", host, ":", ntohs(static_cast<uint16_t>(stored)));
    else if (desc && ntohs(port) != desc->port)
        snprintf(text, sizeof text, "%s%s%d", host, ":", desc->port);
    else
        snprintf(text, sizeof text, "%s", host);
    free(list->ai_canonname);
    // Only the first element's official name is replaced; the list is freed if the copy fails.
    list->ai_canonname = strdup(text);
    if (!list->ai_canonname) {
        freeDupAddrinfo(list);
        return nullptr;
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// The hosts-file preload.

void HostNameCache::insertCacheEntry(nameCacheEnt *entry, addrinfo *element,
                                     const char *canonical) const {
    // The first element of an entry carries the unified canonical name; later addresses are
    // appended behind it with none.
    if (!entry->addresses) {
        entry->addresses = element;
        element->ai_canonname = unify(canonical);
    } else {
        addrinfo *last = entry->addresses;
        while (last->ai_next) last = last->ai_next;
        last->ai_next = element;
    }
    entry->error = 0;
    entry->permanent = 1;
    takeAttributes(element->ai_canonname, &entry->attrFlags, &entry->attrTime, clockNow_());
    if (sink_.trace()) {
        char text[kAddrTextSize];
        sockaddr_storage addr = elementAddr(element);
        sink_.log(LOG_DEBUG, "%s: addrss %s is inserted into namecache  for host %s",
                  "insertCacheEntry", addrText(&addr, text, "<unknown>"), entry->name);
    }
}

// A fresh element holding the line's address.
addrinfo *lineElement(const sockaddr_storage &addr) {
    // Only family, address length and address are set, the rest being zero from calloc; the
    // address is a full sockaddr_storage, freed with the element by freeDupAddrinfo.
    auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
    auto *ss = static_cast<sockaddr_storage *>(malloc(sizeof(sockaddr_storage)));
    if (!ai || !ss) {
        free(ai);
        free(ss);
        return nullptr;
    }
    *ss = addr;
    ai->ai_family = addr.ss_family;
    ai->ai_addrlen = static_cast<socklen_t>(sockaddr_len(&addr));
    ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
    return ai;
}

// Compares with sockaddr_cmpAddr, so a hosts file that lists the same address twice for a host
// adds it once.
bool listHasAddr(const addrinfo *list, const sockaddr_storage &addr) {
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        sockaddr_storage have = elementAddr(ai);
        if (sockaddr_cmpAddr(&have, &addr) == 0) return true;
    }
    return false;
}

// Enters one name of a hosts-file line; false when the preload must end.
bool HostNameCache::preloadName(const char *name, const char *canonical,
                                const sockaddr_storage &addr) {
    static const char *fn = "makeNameCacheFromQMTHostFile";
    // The group key comes from the unified name, but entries keep name as written and are matched
    // to it with isSameHostName.
    char *official = unify(name);
    // Only a failed unify ends the preload; the other failures below skip just this name.
    if (!official) return false;
    char key[kNameMax + 1];
    shortName(official, key);
    free(official);

    int isNew = 0;
    hEnt *ent = h_addEnt_(&nameCache_, key, &isNew);
    if (!ent) {
        sink_.log(LOG_ERR, "%s: %s() failed.", fn, "h_addEnt_");
        return true;
    }
    if (!ent->value) {
        ent->value = calloc(1, sizeof(nameCacheSlot));
        if (!ent->value) {
            h_delEnt_(&nameCache_, ent);
            sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
            return true;
        }
    }
    auto *slot = static_cast<nameCacheSlot *>(ent->value);
    bool exact = false;
    // The line's address is added to every same-host entry that lacks it, not only the one named
    // exactly. Example for a line whose names are "node1.lab node1": "node1.lab" gets a new entry;
    // then "node1" finds that entry already holding the address, is not an exact match, and gets
    // an entry of its own whose first element carries the canonical "node1.lab".
    forEachSameHost(slot, name, [&](nameCacheEnt *e) {
        if (strcmp(e->name, name) == 0) exact = true;
        if (listHasAddr(e->addresses, addr)) return true;
        addrinfo *element = lineElement(addr);
        if (!element) {
            sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
            return true;
        }
        insertCacheEntry(e, element, canonical);
        return true;
    });
    // An entry named exactly so already has the address, so no second entry is made.
    if (exact) return true;

    auto *entry = static_cast<nameCacheEnt *>(calloc(1, sizeof(nameCacheEnt)));
    // One test covers both allocations: a null entry leaves element null.
    addrinfo *element = entry ? lineElement(addr) : nullptr;
    if (!element) {
        free(entry);
        sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "calloc", strerror(errno));
        return true;
    }
    copyName(entry->name, sizeof entry->name, name);
    if (!appendToSlot(slot, entry)) {
        freeDupAddrinfo(element);
        free(entry);
        sink_.log(LOG_ERR, "%s: %s() failed, %s.", fn, "realloc", strerror(errno));
        return true;
    }
    insertCacheEntry(entry, element, canonical);
    return true;
}

void HostNameCache::preload() {
    static const char *fn = "makeNameCacheFromQMTHostFile";
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: Entering...", fn);
    // Caching off, no directory, or an earlier full load leaves the cache as it is.
    if (cacheDisable_ || !hostsDir_ || !hostsDir_[0] || hostsLoaded_) return;
    char path[NS_PATH_BUFSIZE] = "";
    // The 'e' in the mode asks for close-on-exec, so programs this process execs do not inherit
    // the file.
    FILE *f = hostsFilePath_(hostsDir_, path) ? fopen(path, "re") : nullptr;
    if (!f) {
        if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: failed to open %s", fn, path);
        return;
    }
    initialise();

    bool ok = true;
    // A range like h[1-100000000] would otherwise take all memory; a cluster's
    // file names far fewer hosts.
    constexpr int kMaxPreloadNames = 100000;
    int preloaded = 0;
    nsHostsLines lines(sink_, fn, path, f);
    std::vector<char *> words;
    char *line;
    // The name cap is tested per line here and per name inside, so counting stops mid-line once it
    // is passed.
    while (ok && preloaded < kMaxPreloadNames && (line = lines.next())) {
        splitHostsLine_(line, words);
        // Lines with fewer than two words are skipped, as are lines whose first word is not an
        // address.
        if (words.size() < 2) continue;
        sockaddr_storage addr{};
        if (sockaddr_pton(&addr, words[0]) != 0) {
            if (sink_.trace()) sink_.log(LOG_INFO, "%s: %s() failed.", fn, "sockaddr_pton");
            continue;
        }
        // The names of the first word become the line's canonical name in turn; the later
        // words keep the last of them.
        char canonical[NS_RANGE_BUFSIZE] = "";
        bool endLine = false;
        for (size_t i = 1; i < words.size() && ok && !endLine && preloaded <= kMaxPreloadNames;
             i++) {
            // Each name the word yields is entered in turn; returning false stops the word.
            forEachRangeName_(sink_, words[i], [&](const char *name) {
                if (i == 1) copyName(canonical, sizeof canonical, name);
                if (!canonical[0]) {
                    endLine = true;
                    return false;
                }
                // The 100001st name logs once and stops the word; the outer for and while tests
                // then end both loops.
                if (++preloaded > kMaxPreloadNames) {
                    sink_.log(LOG_ERR, "%s: %s names more than %d hosts; the rest is not cached",
                              fn, path, kMaxPreloadNames);
                    return false;
                }
                ok = preloadName(name, canonical, addr);
                return ok;
            });
            // A first word that yields no name ends the line, as the names after it would have no
            // canonical name.
            if (!canonical[0]) endLine = true;
        }
    }
    fclose(f);
    // After a failed unify the cache keeps what was entered, with lists not reordered, and
    // hostsLoaded_ stays false.
    if (!ok) return;

    hWalk walk;
    // Lists are ordered only once every line is in, since a host's addresses can come from many
    // lines.
    for (hEnt *ent = h_firstEnt_(&nameCache_, &walk); ent; ent = h_nextEnt_(&walk)) {
        auto *slot = static_cast<nameCacheSlot *>(ent->value);
        if (!slot) continue;
        for (int i = 0; i < slot->count; i++)
            if (slot->array[i]) orderList(&slot->array[i]->addresses);
    }
    hostsLoaded_ = true;
}

// ---------------------------------------------------------------------------------------------
// Own name, DHCP refresh, settings and the rest.

char *HostNameCache::myHostName() {
    if (sink_.trace())
        sink_.log(LOG_DEBUG, "%s: entering...", client_ ? "getmyhostname" : "qm_getmyhostname2");
    lastError_ = 0;
    // Sources in order: a switched-on virtual name, then VIRTUAL_HOSTNAME, then the kept own name,
    // then gethostname resolved to its official name.
    if (virtualSwitch_ && virtualName_) return virtualName_;
    if (const char *env = getenv("VIRTUAL_HOSTNAME")) {
        // The same value keeps its copy: a caller may still hold the name returned before.
        if (virtualName_ && strcmp(virtualName_, env) == 0) return virtualName_;
        char *copy = strdup(env);
        if (!copy) return nullptr;
        free(virtualName_);
        virtualName_ = copy;
        return virtualName_;
    }
    // With neither virtual source, any old virtual copy is dropped.
    free(virtualName_);
    virtualName_ = nullptr;
    if (myName_[0]) return myName_;

    char system[NS_NAME_BUFSIZE] = "";
    // system starts zeroed and one byte is held back, so the name stays terminated even if
    // gethostname cuts it off without one.
    if (hostResolverCalls_().gethostnameFn(system, sizeof system - 1) != 0) return nullptr;
    char official[NS_NAME_BUFSIZE];
    if (!getHostNameByName(system, official, sizeof official)) return nullptr;
    // Kept for later calls; freeCache does not clear it.
    copyName(myName_, sizeof myName_, official);
    return myName_;
}

void HostNameCache::setVirtualHostName(int on, const char *name) {
    virtualSwitch_ = on;
    // Copied before the old copy goes: name may be that copy, as qm_getmyhostname2 returned it.
    char *copy = name ? strdup(name) : nullptr;
    free(virtualName_);
    virtualName_ = copy;
}

void HostNameCache::updateCache() {
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...", "ns_updateCache");
    lastError_ = 0;
    initialise();
    // Runs only in a DHCP setting, with entries to check and an attribute function that does not
    // answer -1 to a null name.
    if (!dhcpEnv_ || h_isEmptyTab_(&nameCache_) || !attribFunc_ ||
        attribFunc_(nullptr, kDefaultPositiveTtl) == -1)
        return;
    time_t now = clockNow_();
    hWalk walk;
    // Only name entries are refreshed here; address entries get their attributes from getNi when
    // it stores.
    for (hEnt *ent = h_firstEnt_(&nameCache_, &walk); ent; ent = h_nextEnt_(&walk)) {
        auto *slot = static_cast<nameCacheSlot *>(ent->value);
        if (!slot) continue;
        for (int i = 0; i < slot->count; i++) {
            nameCacheEnt *e = slot->array[i];
            // Failures, having no list, and entries without an official name are skipped.
            if (!e || !e->addresses || !e->addresses->ai_canonname) continue;
            // Attributes taken within the positive TTL are kept; older ones are asked for again
            // under the entry's official name.
            if (e->attrTime + positiveTtl_ > now) continue;
            int answer = attribFunc_(e->addresses->ai_canonname, positiveTtl_);
            e->attrFlags = answer == -1 ? 0 : answer;
            e->attrTime = now;
        }
    }
}

void HostNameCache::logIPv6Options() const {
    if (!sink_.trace()) return;
    sink_.log(LOG_DEBUG,
              "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = "
              "<%d> hostCacheNttl = <%d>",
              "ns_logIPv6Options", options_ & ORDER_PREFER_IPV6, cacheDisable_, dhcpEnv_,
              positiveTtl_, negativeTtl_);
}

void HostNameCache::dump(const addrinfo *list, const char *name, int level,
                         const char *title) const {
    // Nothing is printed without a log function.
    if (!sink_.func) return;
    if (!name) name = "dumpAddrinfo";
    if (title) sink_.log(level, "%s: %s", name, title);
    if (!list) {
        sink_.log(level, "%s: struct addrinfo pointer is NULL", name);
        return;
    }
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        char text[kAddrTextSize] = "";
        if (ai->ai_addr) {
            sockaddr_storage addr = elementAddr(ai);
            if (!sockaddr_ntop(&addr, text, sizeof text, 1)) text[0] = '\0';
        }
        sink_.log(level,
                  "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> "
                  "ai_addrlen=<%d> ai_addr=<%s> ai_canonname=<%s>",
                  name, ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                  static_cast<int>(ai->ai_addrlen), text, ai->ai_canonname ? ai->ai_canonname : "");
    }
}

char *HostNameCache::getHostNameByNameNoCache(const char *name, char *buffer, int size) {
    static const char *fn = "ns_getHostNameByNameNoCache_";
    if (sink_.trace()) sink_.log(LOG_DEBUG, "%s: entering...for %s", fn, name ? name : "NULL");
    lastError_ = 0;
    if (!name || !name[0] || !buffer || size <= 0) return nullptr;
    // The hosts file, then the resolver, with no cache read or write; lists are ordered and
    // normalised as cached ones are.
    addrinfo *list = hostsFileByName_(sink_, hostsDir_, name);
    if (list) {
        orderList(&list);
        normaliseFirstName(list);
    } else {
        list = resolveName(name);
        if (!list && sink_.comm())
            sink_.log(LOG_DEBUG, "%s: failed to get address for host %s, %s", fn, name,
                      gai_strerror(lastError_));
    }
    return takeOfficialName(list, buffer, size);
}

int HostNameCache::sameOfficialName(const char *a, const char *b) {
    if (!a || !b) return 0;
    // Identical strings match without a lookup; otherwise both must resolve and their official
    // names compare exactly, so a failed lookup gives 0.
    if (strcmp(a, b) == 0) return 1;
    char first[NS_NAME_BUFSIZE], second[NS_NAME_BUFSIZE];
    if (!getHostNameByName(a, first, sizeof first)) return 0;
    if (!getHostNameByName(b, second, sizeof second)) return 0;
    return strcmp(first, second) == 0 ? 1 : 0;
}

int HostNameCache::freeCache() {
    // Frees both tables and their entries; the next lookup builds empty ones through initialise.
    // hostsLoaded_ stays set, so a later setParams does not preload the hosts file again.
    h_freeTab_(&nameCache_, freeNameSlot);
    h_freeTab_(&addrCache_, nullptr);
    initialised_ = false;
    return 0;
}

// Built at compile time: baseCache serves the unlocked entry points, clientCache getmyhostname and
// the MT ones.
constinit HostNameCache baseCache(false);
constinit HostNameCache clientCache(true);

// Holds hostNameCacheLock for one locked call.
class cacheLock {
  public:
    // Locks for the object's lifetime, so each MT entry point holds the mutex until its return
    // value is built.
    cacheLock() { pthread_mutex_lock(&hostNameCacheLock); }
    ~cacheLock() { pthread_mutex_unlock(&hostNameCacheLock); }
    cacheLock(const cacheLock &) = delete;
    cacheLock &operator=(const cacheLock &) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base-library instance.

void dumpAddrinfo(const struct addrinfo *list, const char *name, int level, const char *title) {
    baseCache.dump(list, name, level, title);
}

int ns_setParams_(const hostCacheParams *params) {
    return baseCache.setParams(params);
}
struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int options) {
    return baseCache.getAddrinfoByNameEx(name, options);
}
struct addrinfo *ns_getAddrinfoByName_(const char *name) {
    return baseCache.getAddrinfoByNameEx(name, 0);
}
char *ns_getHostNameBySockaddrEx_(const struct sockaddr_storage *addr, char *buffer, int size,
                                  int options) {
    return baseCache.getHostNameBySockaddrEx(addr, buffer, size, options);
}
char *ns_getHostNameBySockaddr_(const struct sockaddr_storage *addr, char *buffer, int size) {
    return baseCache.getHostNameBySockaddrEx(addr, buffer, size, 0);
}
struct addrinfo *ns_getAddrinfoBySockaddrEx_(const struct sockaddr_storage *addr, int options) {
    return baseCache.getAddrinfoBySockaddrEx(addr, options);
}
struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr_storage *addr) {
    return baseCache.getAddrinfoBySockaddrEx(addr, 0);
}
char *ns_getHostNameByName_(const char *name, char *buffer, int size) {
    return baseCache.getHostNameByName(name, buffer, size);
}
int ns_hostExists_(const char *name) {
    return baseCache.hostExists(name);
}
struct addrinfo *ns_refreshEntryByName_(const char *name) {
    return baseCache.refreshEntryByName(name);
}
struct addrinfo *ns_refreshEntryBySockaddr_(const struct sockaddr_storage *addr) {
    return baseCache.refreshEntryBySockaddr(addr);
}
struct addrinfo *ns_setHostEntry_(const struct addrinfo *list) {
    return baseCache.setHostEntry(list);
}
struct addrinfo *ns_gethostbyport_(const struct sockaddr_storage *addr, const nsPortDesc *desc,
                                   uint16_t port) {
    return baseCache.gethostbyport(addr, desc, port);
}
// The result is instance storage; when it is the virtual name, setVirtualHostName or a change of
// VIRTUAL_HOSTNAME may free it.
char *qm_getmyhostname2() {
    return baseCache.myHostName();
}
void ns_setVirtualHostName_(int on, const char *name) {
    baseCache.setVirtualHostName(on, name);
}
void ns_updateCache() {
    baseCache.updateCache();
}
char *ns_getStripDomains_() {
    return baseCache.getStripDomains();
}
int ns_getLastError_() {
    return baseCache.lastError();
}
void ns_setLogFunc_(void (*logFunc)(int level, const char *text)) {
    baseCache.setLogFunc(logFunc);
}
void ns_setLogClass_(int logFlags) {
    baseCache.setLogClass(logFlags);
}
void ns_setHostAttribFunc_(nsHostAttribFunc_t func) {
    baseCache.setHostAttribFunc(func);
}
void ns_setResolverTimeout_(int milliseconds) {
    baseCache.setResolverTimeout(milliseconds);
}
void ns_logIPv6Options() {
    baseCache.logIPv6Options();
}

char *ns_getHostNameByNameNoCache_(const char *name, char *buffer, int size) {
    return baseCache.getHostNameByNameNoCache(name, buffer, size);
}
int ns_sameOfficialName_(const char *a, const char *b) {
    return baseCache.sameOfficialName(a, b);
}
int ns_getDhcpEnv_() {
    return baseCache.getDhcpEnv();
}
int ns_freeCache_() {
    return baseCache.freeCache();
}
int ns_freeHostsDir_() {
    return baseCache.freeHostsDir();
}
const char *ns_getIPMaskError_() {
    return baseCache.ipMaskError();
}
// 0 stops the base instance's forward lookups from reading or filling the caches; reverse lookups
// still use the address cache.
void ns_setCacheInsert_(int on) {
    baseCache.setCacheInsert(on);
}
int ns_getCacheInsert_() {
    return baseCache.getCacheInsert();
}

// The hosts-file readers and the timed resolver of the base-library instance.
struct addrinfo *getAiFromQMTHostFileByName(const char *name) {
    // These wrappers use the base instance's directory and log sink.
    return hostsFileByName_(baseCache.sink(), baseCache.hostsDir(), name);
}
int getNiFromQMTHostFileBySockaddr(const struct sockaddr_storage *addr, char *buffer, int size) {
    return hostsFileBySockaddr_(baseCache.sink(), baseCache.hostsDir(), addr, buffer, size);
}
int checkRangeSyntax(const char *word) {
    return checkRangeSyntax_(baseCache.sink(), word);
}
int chkRangeField(const char *value) {
    return chkRangeField_(baseCache.sink(), value);
}
char *nextAlphaNumericRange(char *buffer, const char *word) {
    return nextAlphaNumericRange_(baseCache.sink(), buffer, word);
}
int hostNameInRange(const char *name, const char *word) {
    return hostNameInRange_(baseCache.sink(), name, word);
}
int nb_my_getaddrinfo_(const char *host, int port, int flags, int family, int sockType,
                       struct addrinfo **result) {
    // The same forked resolver and timeout the base instance uses, without the cache.
    return baseCache.resolver().getaddrinfo(baseCache.sink(), host, port, flags, family, sockType,
                                            result);
}
int nb_getnameinfo(const struct sockaddr_storage *addr, socklen_t len, char *host,
                   socklen_t hostLen, char *serv, socklen_t servLen, int flags) {
    return baseCache.resolver().getnameinfo(baseCache.sink(), addr, len, host, hostLen, serv,
                                            servLen, flags);
}

// ---------------------------------------------------------------------------------------------
// Client-library instance.

char *getmyhostname() {
    // The client instance, without taking hostNameCacheLock, unlike the MT entry points.
    return clientCache.myHostName();
}

int ns_setParamsMT(const hostCacheParams *params) {
    cacheLock lock;
    return clientCache.setParams(params);
}
struct addrinfo *ns_getAddrinfoByNameMT(const char *name) {
    cacheLock lock;
    return clientCache.getAddrinfoByNameEx(name, 0);
}
void freeDupAddrinfoMT(struct addrinfo *list) {
    cacheLock lock;
    freeDupAddrinfo(list);
}
struct addrinfo *ns_getAddrinfoBySockaddrMT(const struct sockaddr_storage *addr) {
    cacheLock lock;
    return clientCache.getAddrinfoBySockaddrEx(addr, 0);
}
char *ns_getHostNameByNameMT(const char *name, char *buffer, int size) {
    cacheLock lock;
    return clientCache.getHostNameByName(name, buffer, size);
}
char *ns_getHostNameBySockaddrMT(const struct sockaddr_storage *addr, char *buffer, int size) {
    cacheLock lock;
    return clientCache.getHostNameBySockaddrEx(addr, buffer, size, 0);
}
struct addrinfo *ns_gethostbyport_MT(const struct sockaddr_storage *addr, const nsPortDesc *desc,
                                     uint16_t port) {
    cacheLock lock;
    return clientCache.gethostbyport(addr, desc, port);
}
char *ns_getStripDomainsMT() {
    cacheLock lock;
    // Returns a caller-owned copy, so it stays valid after the lock is released.
    return clientCache.getStripDomains();
}
int ns_getLastErrorMT() {
    cacheLock lock;
    return clientCache.lastError();
}
int ns_hostExistsMT(const char *name) {
    cacheLock lock;
    return clientCache.hostExists(name);
}
void ns_logIPv6OptionsMT() {
    cacheLock lock;
    clientCache.logIPv6Options();
}
struct addrinfo *ns_refreshEntryByNameMT(const char *name) {
    cacheLock lock;
    return clientCache.refreshEntryByName(name);
}
struct addrinfo *ns_refreshEntryBySockaddrMT(const struct sockaddr_storage *addr) {
    cacheLock lock;
    return clientCache.refreshEntryBySockaddr(addr);
}
struct addrinfo *ns_setHostEntryMT(const struct addrinfo *list) {
    cacheLock lock;
    return clientCache.setHostEntry(list);
}
void ns_setHostAttribFuncMT(nsHostAttribFunc_t func) {
    cacheLock lock;
    clientCache.setHostAttribFunc(func);
}
void ns_setLogClassMT(int logFlags) {
    cacheLock lock;
    clientCache.setLogClass(logFlags);
}
void ns_setLogFuncMT(void (*logFunc)(int level, const char *text)) {
    cacheLock lock;
    clientCache.setLogFunc(logFunc);
}
void ns_setResolverTimeoutMT(int milliseconds) {
    cacheLock lock;
    clientCache.setResolverTimeout(milliseconds);
}
void ns_setVirtualHostNameMT(int on, const char *name) {
    cacheLock lock;
    clientCache.setVirtualHostName(on, name);
}
void ns_updateCacheMT() {
    cacheLock lock;
    clientCache.updateCache();
}
