/*
 * Caches IPv4 host entries in a fixed table of slots and answers name and address lookups from it,
 * reloading entries whose time-to-live has run out. A lookup goes through getHostNSEntByName or
 * getHostNSEntByAddr to lookupSlot. On a miss or expiry, lookupSlot loads from the cluster hosts
 * file (an index built once by mkHashCache, else a line scan) and then, unless barred, from the
 * system resolver reached through nb_gethostbyname or nb_gethostbyaddr. QMT_HOST_NET_FILTER ranks
 * addresses: the first matching range wins and unmatched addresses are dropped. Entries are stored
 * under names normalised by unifyOfficialName. Many results live in static buffers or cache slots,
 * valid only until the next call of the same function or until their slot is reloaded or reused.
 */
#include "base/names/hostent_cache.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/clock.h"
#include "base/core/htab.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/names/hostcache.h"
#include "base/names/hosts_file.h"
#include "base/net/addr_range.h"
#include "base/net/sockaddr.h"

// Parsed filter: the count of valid ranges and their strdup'ed texts, in preference order;
// loadNetFilter rebuilds it whenever the setting's text changes.
hostNetFilter qmtHostNetFilter = {0, nullptr};
// Attribute source for storeHostEnt, lookupSlot and refreshHostNSAttribs_; while it is null every
// entry gets flags 0 and so the ordinary time-to-live.
int (*getHostAttribFuncP)(const char *name, int ttl) = nullptr;
// A negative value bypasses the forked resolver and makes forkedResolverAllows terminate any child
// still running; zero or more is the timeout handed to that resolver.
int libHostLookupTimeout = -1;
int daemonId = 0;
int virtualCluster = 0;
// Owned copy of the virtual host name returned by hostNSMyHostName_; it is freed and replaced when
// VIRTUAL_HOSTNAME changes, so pointers handed out before then stop being valid.
char *myVirtualHostname = nullptr;
// Grows by one for every slot examined during a name lookup, free or occupied, so a miss over the
// whole table adds hostNSCacheSize.
uint32_t nPERF_FindHostInCacheByNameCnt = 0;

namespace {

constexpr int LC_EXEC = 0x2;
constexpr int LC_TRACE = 0x4;
constexpr int LC_COMM = 0x8;
// Detail levels beyond syslog's LOG_DEBUG (7), used by the lookup traces.
constexpr int LOG_DEBUG1 = 8;
constexpr int LOG_DEBUG2 = 9;
constexpr int LOG_DEBUG3 = 10;

constexpr int kNameMax = 127;    // names and aliases of the static results
constexpr int kMaxAliases = 35;  // aliases of the net-filter choice
// Words kept from one hosts-file line by mkHashCache; the rest, all of them aliases, are dropped
// with a trace message.
constexpr int kMaxLineWords = 512;
// Names of this length or longer are refused by Gethostbyname_ex_; gethostname also writes into a
// buffer of this size.
constexpr int kHostNameMax = 128;

// The table and its settings; made by the first lookup, dropped by freeHostNSCache.
hostNSEnt *hostNSCache = nullptr;
// Slot count: HOSTNS_CACHE_SLOTS once initHostNSCache succeeds and 0 otherwise; lookupSlot scans
// exactly this many.
int hostNSCacheSize = 0;
int hostNSStaticTtl = 0;  // entries whose attribute flags have 0x1 or 0x8
int hostNSTtl = 0;        // all other entries (0 in DHCP mode)
// When refreshHostNSAttribs_ last re-read every slot's flags; zero lets the next call in DHCP mode
// run at once.
time_t hostNSAttribRefreshTime = 0;

// Set by initHostNSCache from whether the DHCP parameter has a value; it turns off the ordinary
// time-to-live and enables the address-less fallback in lookupSlot.
bool dhcpMode = false;
// Official name of the local host, strdup'ed on first success so it outlives the cache slot it
// came from.
char *myHostName = nullptr;

// Replacement resolver functions; a null member leaves nb_gethostbyname or nb_gethostbyaddr on the
// system call.
hostentResolverCalls resolverCalls = {nullptr, nullptr};

// Frees everything an entry owns and zero-fills it, so it accepts zero-filled and partly built
// entries whose lists are null-terminated, and a second call does nothing.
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

// Returns the number after the first ':' of host plus serviceId: "hostA:6881" with serviceId 2
// gives 6883. It returns -1 when host is null or has no ':'. The text is first copied into a
// 512-byte static buffer, so a longer host is cut there.
int Getportbyhost_(const char *host, int serviceId) {
    static char text[512];
    if (!host) return -1;
    snprintf(text, sizeof text, "%s", host);
    char *colon = strchr(text, ':');
    if (!colon) return -1;
    // Text after the colon that is not numeric parses as 0; the value is clamped to int range both
    // before and after the service offset.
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

// Formats "a.b.c.d:port", with the port in host order, into a static buffer that every call
// reuses; a null address yields an empty string.
char *inetAddrPortStr_(const struct sockaddr_in *addr) {
    static char text[32];
    text[0] = '\0';
    if (!addr) return text;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    snprintf(text, sizeof text, "%s:%d", dotted, ntohs(addr->sin_port));
    return text;
}

// Empties every slot, frees the table and resets the times-to-live and the refresh time; it always
// returns 0. The next lookup rebuilds an empty table through initHostNSCache, and pointers into
// old slots are no longer valid.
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

namespace {

// The hosts-file index: names and aliases to entries, built once per process.
struct hashCache {
    // Set before the first build starts, so a failed or disabled build is not tried again in this
    // process.
    bool built = false;
    hTab index{};
    // Owns each indexed hostent; the table maps official names and aliases to these, and several
    // keys can share one entry.
    std::vector<hostent *> entries;
};
hashCache fileIndex;

// The forked resolver of this cache, used only while libHostLookupTimeout is not negative.
nsForkedResolver forkedResolver;

void logToBase(int level, const char *text) {
    qm_log(level, "%s", text);
}

// Log sink handed to the hosts-file readers and the forked resolver: base logging with only the
// trace and communication classes of logclass.
nsLogSink baseSink() {
    nsLogSink sink;
    sink.func = logToBase;
    sink.flags = logclass & (LC_TRACE | LC_COMM);
    return sink;
}

time_t now() {
    return clockNow_();
}

// Dotted text of a 4-byte IPv4 address in one static buffer, or "?" when conversion fails; each
// call overwrites the text of the one before.
char *dottedText(const void *addr4) {
    static char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, addr4, text, sizeof text)) strcpy(text, "?");
    return text;
}

bool hasAddress(const hostent *he) {
    return he->h_addr_list && he->h_addr_list[0];
}

// Compares 4-byte IPv4 addresses only; a null list holds nothing.
bool holdsAddress(const hostent *he, const void *addr4) {
    for (char **a = he->h_addr_list; a && *a; a++)
        if (memcmp(*a, addr4, 4) == 0) return true;
    return false;
}

// Deep copy of an entry, each name, alias and address allocated apart; an extra address may be
// appended. False when memory runs out (nothing is left allocated).
bool copyHostent(hostent *to, const hostent *from, const void *extraAddr) {
    // Built apart and moved into the target only on success, so the target is untouched on
    // failure.
    hostent copy{};
    copy.h_addrtype = AF_INET;
    copy.h_length = 4;
    int aliases = 0, addrs = 0;
    while (from->h_aliases && from->h_aliases[aliases]) aliases++;
    while (from->h_addr_list && from->h_addr_list[addrs]) addrs++;
    copy.h_name = strdup(from->h_name ? from->h_name : "");
    copy.h_aliases = static_cast<char **>(calloc(aliases + 1, sizeof(char *)));
    // Two spare pointers, one for the extra address and one for the terminating null; calloc also
    // leaves every unfilled pointer null, which lets freeHostentContent clean up a partial copy.
    copy.h_addr_list = static_cast<char **>(calloc(addrs + 2, sizeof(char *)));
    bool ok = copy.h_name && copy.h_aliases && copy.h_addr_list;
    for (int i = 0; ok && i < aliases; i++) ok = (copy.h_aliases[i] = strdup(from->h_aliases[i]));
    // The pass with i equal to addrs appends extraAddr, or stops when it is null.
    for (int i = 0; ok && i <= addrs; i++) {
        const void *src = i < addrs ? from->h_addr_list[i] : extraAddr;
        if (!src) break;
        copy.h_addr_list[i] = static_cast<char *>(malloc(4));
        ok = copy.h_addr_list[i] != nullptr;
        if (ok) memcpy(copy.h_addr_list[i], src, 4);
    }
    if (!ok) {
        freeHostentContent(&copy);
        return false;
    }
    *to = copy;
    return true;
}

// Asks the host-attribute function; no function, or a negative answer, gives 0, meaning no flags.
int attribFlags(const char *name, int ttl) {
    int flags = getHostAttribFuncP ? getHostAttribFuncP(name, ttl) : -1;
    return flags < 0 ? 0 : flags;
}

// The store step: a host entry into a slot, under its normalised name.
int storeHostEnt(hostNSEnt *slot, const hostent *he, const void *extraAddr) {
    // The normalised name replaces the copied one, so slots hold lower-case names without
    // configured suffixes.
    char *official = unifyOfficialName(he->h_name);
    if (!official) return -1;
    hostent copy{};
    if (!copyHostent(&copy, he, extraAddr)) {
        free(official);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    free(copy.h_name);
    copy.h_name = official;
    // Flags are fetched again only when the slot passes to another host; reloading the same host
    // keeps its flags.
    if (!slot->hostEnt.h_name || strcmp(slot->hostEnt.h_name, official) != 0)
        slot->attrFlags = attribFlags(official, -1);
    freeHostentContent(&slot->hostEnt);
    slot->hostEnt = copy;
    // Both times restart: the time-to-live counts from loadTime, and least-recently-used
    // replacement goes by accessTime.
    slot->loadTime = slot->accessTime = now();
    return 0;
}

// An address-less entry: the official name, empty lists.
int storeAddressless(hostNSEnt *slot, const char *official, int flags) {
    // The lists live on this stack frame; storeHostEnt copies them, so nothing here is kept.
    hostent empty{};
    char *aliases[1] = {nullptr};
    char *addrs[1] = {nullptr};
    empty.h_name = const_cast<char *>(official);
    empty.h_aliases = aliases;
    empty.h_addr_list = addrs;
    if (storeHostEnt(slot, &empty, nullptr) < 0) return -1;
    // Overrides whatever flags storeHostEnt fetched, so the caller's flags decide the entry's
    // time-to-live.
    slot->attrFlags = flags;
    return 0;
}

bool resolverAllowed(int options) {
    // Either the HOSTNS_FILE_ONLY option or the DISABLE_HNAME_SERVER environment variable,
    // whatever its value, keeps lookups to the hosts file.
    return !(options & HOSTNS_FILE_ONLY) && !getenv("DISABLE_HNAME_SERVER");
}

int loadHostEntByName(const char *name, int options, hostNSEnt *slot) {
    static const char *fn = "loadHostEntByName";
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fn, name);
    // The hosts file answers first, and the resolver is asked only when it has no entry. A failure
    // sets QME_BAD_HOST and leaves the slot as it was.
    hostent *he = my_gethostbyname(name);
    if (!he && resolverAllowed(options)) {
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG1, "%s: Calling getHostByNamer_(%s) ...", fn, name);
        he = filteredGetHostByName(name);
    }
    if (!he) {
        qmerrno = QME_BAD_HOST;
        return -1;
    }
    return storeHostEnt(slot, he, nullptr);
}

// The hosts-file line of an address: first name official, the others aliases, one address.
hostent *hostsFileByAddr(const in_addr *addr);

int loadHostEntByAddr(const in_addr *addr, int options, hostNSEnt *slot) {
    static const char *fn = "loadHostEntByAddr";
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG, "%s: Enter this routine, load hostent for host <%s>", fn,
               dottedText(addr));
    // Reverse step: the hosts-file line of the address, else the resolver's reverse answer
    // reordered by the preferred IP masks.
    hostent *reverse = hostsFileByAddr(addr);
    if (!reverse && resolverAllowed(options)) {
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fn, dottedText(addr));
        reverse = nb_gethostbyaddr(addr);
        if (reverse) orderHostentByIPMask_(reverse, tavPreferredIPMaskList);
    }
    hostent *forward = nullptr;
    // Forward step: the entry stored is the forward lookup of the normalised reverse name, so name
    // and address lookups of one host fill a slot alike.
    if (reverse && reverse->h_name) {
        char *official = unifyOfficialName(reverse->h_name);
        if (!official) return -1;
        forward = my_gethostbyname(official);
        if (!forward && resolverAllowed(options)) {
            if (logclass & LC_TRACE)
                qm_log(LOG_DEBUG, "%s: Calling filteredGetHostByname(%s) ...", fn, official);
            forward = filteredGetHostByName(official);
        }
        free(official);
    }
    if (!forward) {
        qmerrno = QME_BAD_HOST;
        return -1;
    }
    // The queried address is appended when the forward answer lacks it, so a later address lookup
    // finds this slot through holdsAddress.
    return storeHostEnt(slot, forward, holdsAddress(forward, addr) ? nullptr : addr);
}

// A slot matches on its official name or on any alias, each compared with isSameHostName, or on an
// alias for which hostNameInRange accepts the name.
bool nameMatchesSlot(const hostent *he, const char *name) {
    if (isSameHostName(he->h_name, name)) return true;
    for (char **a = he->h_aliases; a && *a; a++)
        if (isSameHostName(*a, name) || hostNameInRange(name, *a)) return true;
    return false;
}

enum class lookupBy { name, addr };

// The shared steps of the two table lookups.
hostNSEnt *lookupSlot(lookupBy by, const char *name, const in_addr *addr, int options) {
    // freeSlot is the first empty slot seen, and oldest is the occupied slot with the smallest
    // accessTime among those scanned before a match.
    hostNSEnt *found = nullptr, *freeSlot = nullptr, *oldest = nullptr;
    for (int i = 0; i < hostNSCacheSize; i++) {
        hostNSEnt *slot = &hostNSCache[i];
        if (by == lookupBy::name) nPERF_FindHostInCacheByNameCnt++;
        if (!slot->hostEnt.h_name) {
            if (!freeSlot) freeSlot = slot;
            continue;
        }
        if (by == lookupBy::name ? nameMatchesSlot(&slot->hostEnt, name)
                                 : holdsAddress(&slot->hostEnt, addr)) {
            found = slot;
            break;
        }
        if (!oldest || slot->accessTime < oldest->accessTime) oldest = slot;
    }
    auto load = [&](hostNSEnt *slot) {
        return by == lookupBy::name ? loadHostEntByName(name, options, slot)
                                    : loadHostEntByAddr(addr, options, slot);
    };
    if (found) {
        // HOSTNS_NO_LOAD never reloads; it only marks the entry as used.
        if (options & HOSTNS_NO_LOAD) {
            found->accessTime = now();
            return found;
        }
        // Flags 0x1 or 0x8 select the static time-to-live. In DHCP mode, where hostNSTtl is 0, an
        // entry loaded at second 100 is expired at 101 but is reloaded only if the caller passed
        // HOSTNS_DHCP_RELOAD. Outside DHCP mode expiry alone reloads, and HOSTNS_FORCE_RELOAD
        // reloads in both modes.
        const int ttl = found->attrFlags & 0x9 ? hostNSStaticTtl : hostNSTtl;
        const bool expired = now() - found->loadTime > ttl;
        const bool reload = (options & HOSTNS_FORCE_RELOAD) ||
                            (dhcpMode ? expired && (options & HOSTNS_DHCP_RELOAD) : expired);
        // Reloading writes straight into the found slot. A failed load leaves the old content,
        // which is still returned with accessTime unchanged; only address lookups log a warning.
        if (!reload || load(found) == 0) {
            found->accessTime = now();
        } else if (by == lookupBy::addr) {
            qm_log(LOG_WARNING,
                   "%s: failed to update expired cache for host <%s>.  Keeping old cache entry.",
                   "getHostNSEntByAddr", dottedText(addr));
        }
        return found;
    }
    // A new slot: the first free one, else the least recently used one. Loading goes into a
    // spare slot first so that a failure leaves the table as it was.
    hostNSEnt *slot = freeSlot ? freeSlot : oldest ? oldest : &hostNSCache[0];
    hostNSEnt spare{};
    int rc;
    if (options & HOSTNS_NO_LOAD) {
        // With HOSTNS_NO_LOAD a miss creates an address-less entry named by the normalised name,
        // or by the dotted address for address lookups.
        char *official = by == lookupBy::name ? unifyOfficialName(name) : strdup(dottedText(addr));
        if (!official) {
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
        rc = storeAddressless(&spare, official, 0);
        free(official);
    } else {
        rc = load(&spare);
    }
    // In DHCP mode a name that both the hosts file and the resolver reject may still get an
    // address-less entry. The attribute function must report flag 0x2 without 0x8, and those flags
    // stay on the entry. Errors other than QME_BAD_HOST, such as a memory failure, skip this step.
    if (rc < 0 && by == lookupBy::name && dhcpMode && qmerrno == QME_BAD_HOST) {
        char *official = unifyOfficialName(name);
        const int flags = official ? attribFlags(official, HOSTNS_STATIC_TTL) : 0;
        if (official && (flags & 0x2) && !(flags & 0x8))
            rc = storeAddressless(&spare, official, flags);
        free(official);
    }
    // On failure the spare's partial content is freed and the chosen slot, occupied or not, keeps
    // its entry.
    if (rc < 0) {
        freeHostentContent(&spare.hostEnt);
        return nullptr;
    }
    // Only now is the evicted entry freed; the spare's allocations move into the slot as they are.
    freeHostentContent(&slot->hostEnt);
    *slot = spare;
    return slot;
}

void traceExit(int level, const hostNSEnt *slot, const char *fn) {
    if (!(logclass & LC_TRACE)) return;
    if (!slot)
        qm_log(level, "%s: Exit this routine, hostNSCacheEntP = NULL", fn);
    else if (hasAddress(&slot->hostEnt))
        qm_log(level, "%s: Exit this routine, official = %s, addr = %s", fn, slot->hostEnt.h_name,
               dottedText(slot->hostEnt.h_addr_list[0]));
    else
        qm_log(level, "%s: Exit this routine, official = %s, addr = NULL", fn,
               slot->hostEnt.h_name);
}

// Static result of a file line or a filter choice.
struct staticHostent {
    // he points into the members below, so the returned entry is valid only until the next fill of
    // the same object.
    hostent he{};
    std::string name;
    std::vector<std::string> aliasText;
    std::vector<char *> aliases;
    in_addr addr{};
    char *addrs[2] = {nullptr, nullptr};

    // Copies the official name, up to maxNames aliases (each cut to cut characters) and a single
    // 4-byte address into owned storage. filteredGetHostByName passes 35 and 127, so an answer
    // with 40 aliases keeps its first 35.
    hostent *fill(const char *official, const std::vector<const char *> &names, const void *addr4,
                  size_t maxNames, size_t cut) {
        name.assign(official).resize(std::min(name.size(), cut));
        aliasText.clear();
        for (const char *n : names) {
            if (aliasText.size() >= maxNames) break;
            aliasText.emplace_back(n);
            if (aliasText.back().size() > cut) aliasText.back().resize(cut);
        }
        aliases.clear();
        // Pointers are taken only after aliasText stops growing, so no reallocation moves the
        // strings under them; the list ends with null.
        for (std::string &a : aliasText) aliases.push_back(a.data());
        aliases.push_back(nullptr);
        memcpy(&addr, addr4, 4);
        addrs[0] = reinterpret_cast<char *>(&addr);
        he.h_name = name.data();
        he.h_aliases = aliases.data();
        he.h_addrtype = AF_INET;
        he.h_length = 4;
        he.h_addr_list = addrs;
        return &he;
    }
};

// TAV_CONFDIR when tavEnabled is set, QMT_CONFDIR otherwise.
const char *hostsDirectory() {
    const char *dir = tavEnabled ? genParams_[TAV_CONFDIR].value : genParams_[QMT_CONFDIR].value;
    return dir;
}

// Opens the cluster hosts file for reading; returns null when the path cannot be formed or the
// file cannot be opened, and fn only labels the trace message.
FILE *openHostsFile(const char *fn) {
    char path[NS_PATH_BUFSIZE];
    if (!hostsFilePath_(hostsDirectory(), path)) return nullptr;
    FILE *file = fopen(path, "r");
    if (!file && (logclass & LC_TRACE)) qm_log(LOG_DEBUG, "%s: failed to open %s", fn, path);
    return file;
}

// Returns the first line whose leading word is the address, in a static result that the next call
// overwrites: the second word is the official name and the rest are aliases.
hostent *hostsFileByAddr(const in_addr *addr) {
    static staticHostent result;
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    FILE *file = openHostsFile("hostsFileByAddr");
    if (!file) return nullptr;
    nsLogSink sink = baseSink();
    nsHostsLines lines(sink, "hostsFileByAddr", "hosts", file);
    hostent *he = nullptr;
    std::vector<char *> words;
    while (char *line = lines.next()) {
        splitHostsLine_(line, words);
        // Lines with fewer than two words never match.
        if (words.size() < 2 || inet_addr(words[0]) != addr->s_addr) continue;
        std::vector<const char *> aliases(words.begin() + 2, words.end());
        he = result.fill(words[1], aliases, addr, SIZE_MAX, SIZE_MAX);
        break;
    }
    fclose(file);
    return he;
}

// Frees the index and every entry in it.
void dropIndex() {
    // built stays set, so mkHashCache does not try again after the index is dropped.
    h_freeTab_(&fileIndex.index, nullptr);
    for (hostent *he : fileIndex.entries) {
        freeHostentContent(he);
        free(he);
    }
    fileIndex.entries.clear();
}

// Inserts a copy of addr into the entry before its addresses of worse preference.
bool addIndexAddress(hostent *he, in_addr addr, int preference) {
    int count = 0;
    while (he->h_addr_list[count]) count++;
    // The array grows by one address plus the terminator; on failure realloc leaves the old array
    // valid.
    auto **grown = static_cast<char **>(realloc(he->h_addr_list, (count + 2) * sizeof(char *)));
    if (!grown) return false;
    he->h_addr_list = grown;
    auto *copy = static_cast<char *>(malloc(4));
    if (!copy) {
        // The entry keeps its old addresses, still terminated at count.
        grown[count] = nullptr;
        return false;
    }
    memcpy(copy, &addr, 4);
    int at = count;
    // The new address goes before the first address with a worse (higher) filter preference, so
    // addresses of equal preference keep file order. Preferences 0 and 2 plus a new address of
    // preference 1 give the order 0, 1, 2.
    for (int i = 0; i < count; i++) {
        if (matchAddrWithQmtHostNetFilter(dottedText(grown[i])) > preference) {
            at = i;
            break;
        }
    }
    memmove(&grown[at + 1], &grown[at], (count - at) * sizeof(char *));
    grown[at] = copy;
    grown[count + 1] = nullptr;
    return true;
}

bool addIndexAlias(hostent *he, const char *alias) {
    int count = 0;
    while (he->h_aliases[count]) count++;
    auto **grown = static_cast<char **>(realloc(he->h_aliases, (count + 2) * sizeof(char *)));
    if (!grown) return false;
    he->h_aliases = grown;
    // A failed strdup leaves null at count, which ends the list there, and the call returns false.
    grown[count] = strdup(alias);
    grown[count + 1] = nullptr;
    return grown[count] != nullptr;
}

// A fresh entry with the name and empty lists; on any allocation failure nothing is left
// allocated.
hostent *newIndexEntry(const char *name) {
    auto *he = static_cast<hostent *>(calloc(1, sizeof(hostent)));
    if (!he) return nullptr;
    he->h_addrtype = AF_INET;
    he->h_length = 4;
    he->h_name = strdup(name);
    he->h_aliases = static_cast<char **>(calloc(1, sizeof(char *)));
    he->h_addr_list = static_cast<char **>(calloc(1, sizeof(char *)));
    if (!he->h_name || !he->h_aliases || !he->h_addr_list) {
        freeHostentContent(he);
        free(he);
        return nullptr;
    }
    return he;
}

// One line of the hosts file into the index; false when memory runs out.
bool indexLine(std::vector<char *> &words) {
    static const char *fn = "mkHashCache";
    in_addr addr{};
    // Lines without a name or without an IPv4 first word are skipped and do not count as failures;
    // so are addresses the filter rejects.
    if (words.size() < 2 || inet_pton(AF_INET, words[0], &addr) != 1) return true;
    const int preference = matchAddrWithQmtHostNetFilter(words[0]);
    if (preference < 0) return true;
    int isNew = 0;
    hEnt *ent = h_addEnt_(&fileIndex.index, words[1], &isNew);
    if (!ent) return false;
    auto *he = static_cast<hostent *>(ent->value);
    // An existing key may be an earlier line's official name or alias; either way this address and
    // this line's aliases join that entry.
    if (!isNew) {
        if (!holdsAddress(he, &addr) && !addIndexAddress(he, addr, preference)) return false;
    } else {
        he = newIndexEntry(words[1]);
        if (!he) {
            // The key just added has no entry yet, so it is removed to keep every key pointing at
            // an entry.
            h_delEnt_(&fileIndex.index, ent);
            return false;
        }
        ent->value = he;
        fileIndex.entries.push_back(he);
        if (!addIndexAddress(he, addr, preference)) return false;
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: host %s addr %s added to hashCache", fn, words[1], words[0]);
    }
    nsLogSink sink = baseSink();
    bool ok = true;
    for (size_t w = 2; w < words.size() && ok; w++) {
        // Each alias word goes through forEachRangeName_, and every name it yields becomes a key
        // for this entry; a name already indexed keeps its first entry and is not added as an
        // alias here.
        forEachRangeName_(sink, words[w], [&](const char *alias) {
            int added = 0;
            hEnt *key = h_addEnt_(&fileIndex.index, alias, &added);
            if (!key) return ok = false;
            if (!added) {
                if (logclass & LC_TRACE)
                    qm_log(LOG_DEBUG, "%s: Host alias %s has duplicate definition", fn, alias);
                return true;
            }
            key->value = he;
            return ok = addIndexAlias(he, alias);
        });
    }
    return ok;
}

}  // namespace

// Returns 0 at once while a table exists. Otherwise it allocates zero-filled slots, all free, and
// sets DHCP mode and the times-to-live from the configuration; it returns -1 with QME_NO_MEM when
// memory runs out.
int initHostNSCache() {
    if (hostNSCache) return 0;
    hostNSStaticTtl = HOSTNS_STATIC_TTL;
    dhcpMode = genParams_[QMT_DHCP_ENV].value != nullptr;
    if (dhcpMode && (logclass & LC_TRACE))
        qm_log(LOG_DEBUG, "%s: Enable DHCP support", "initHostNSCache");
    hostNSTtl = dhcpMode ? 0 : HOSTNS_STATIC_TTL;
    hostNSCache = static_cast<hostNSEnt *>(calloc(HOSTNS_CACHE_SLOTS, sizeof(hostNSEnt)));
    if (!hostNSCache) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    hostNSCacheSize = HOSTNS_CACHE_SLOTS;
    return 0;
}

hostNSEnt *getHostNSEntByName(const char *name, int options) {
    static const char *fn = "getHostNSEntByName";
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG3, "%s: Enter this routine, hostName = %s, options = %d", fn,
               name ? name : "NULL", options);
    // A null name fails with QME_BAD_ARGS before the table is touched.
    if (!name) {
        qmerrno = QME_BAD_ARGS;
        qm_log(LOG_ERR, "%s Exiting: hostName == NULL, %s", fn, qm_errtext());
        return nullptr;
    }
    if (initHostNSCache() < 0) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "initHostNSCache", qm_errtext());
        return nullptr;
    }
    hostNSEnt *slot = lookupSlot(lookupBy::name, name, nullptr, options);
    traceExit(LOG_DEBUG3, slot, fn);
    return slot;
}

hostNSEnt *getHostNSEntByAddr(const struct in_addr *addr, int options) {
    static const char *fn = "getHostNSEntByAddr";
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG2, "%s: Enter this routine, hostAddr = %s, options = %d", fn,
               addr ? dottedText(addr) : "NULL", options);
    if (!addr) {
        qmerrno = QME_BAD_ARGS;
        qm_log(LOG_ERR, "Exiting %s: hostAddr == NULL, %s", fn, qm_errtext());
        return nullptr;
    }
    if (initHostNSCache() < 0) {
        qm_log(LOG_ERR, "%s: %s() failed. %s.", fn, "initHostNSCache", qm_errtext());
        return nullptr;
    }
    hostNSEnt *slot = lookupSlot(lookupBy::addr, nullptr, addr, options);
    traceExit(LOG_DEBUG2, slot, fn);
    return slot;
}

// Looks up a lower-cased copy of the name with HOSTNS_DHCP_RELOAD added. Names of 128 characters
// or more fail with QME_BAD_HOST, a null name with QME_BAD_ARGS, and an address-less entry with
// QME_BAD_HOST. The entry returned lives in a cache slot.
struct hostent *Gethostbyname_ex_(const char *name, int options) {
    static const char *fn = "Gethostbyname_ex_";
    if (!name || strlen(name) >= kHostNameMax) {
        qmerrno = name ? QME_BAD_HOST : QME_BAD_ARGS;
        return nullptr;
    }
    char lower[kHostNameMax];
    snprintf(lower, sizeof lower, "%s", name);
    toLowerStr_(lower);
    hostNSEnt *slot = getHostNSEntByName(lower, options | HOSTNS_DHCP_RELOAD);
    if (!slot) {
        // Memory failures go to the error log; other misses go only to the trace.
        if (qmerrno == QME_NO_MEM)
            qm_log(LOG_ERR, "%s: getHostNSEntByName() failed for host: <%s>, %s", fn, lower,
                   qm_errtext());
        else if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %s", fn, lower,
                   qm_errtext());
        return nullptr;
    }
    if (!hasAddress(&slot->hostEnt)) {
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fn, lower);
        qmerrno = QME_BAD_HOST;
        return nullptr;
    }
    return &slot->hostEnt;
}

struct hostent *gethostbynameNS_(const char *name) {
    return Gethostbyname_ex_(name, 0);
}

// len and type are only logged; addr is read as an IPv4 in_addr in every case.
struct hostent *Gethostbyaddr_(const void *addr, socklen_t len, int type) {
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG2, "%s: len = %d, type = %d", "Gethostbyaddr_", static_cast<int>(len),
               type);
    hostNSEnt *slot = getHostNSEntByAddr(static_cast<const in_addr *>(addr), HOSTNS_DHCP_RELOAD);
    if (!slot) {
        if (addr)
            qm_log(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %s", "Gethostbyaddr_",
                   dottedText(addr), qm_errtext());
        return nullptr;
    }
    return &slot->hostEnt;
}

// Option 0 means that in DHCP mode an expired entry is not reloaded; an address-less entry also
// counts as a valid host.
int isValidHost_(const char *name) {
    if (getHostNSEntByName(name, 0)) return 1;
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG, "%s failed for host <%s>: %s", "isValidHost_", name ? name : "NULL",
               qm_errtext());
    return 0;
}

char *getHostOfficialByName_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, 0);
    if (!slot && (logclass & LC_TRACE))
        qm_log(LOG_DEBUG,
               "%s:getHostNSEntByName() : Couldn't get the official name for <%s>. Maybe <%s> is "
               "not a host: %s",
               "getHostOfficialByName_", name ? name : "NULL", name ? name : "NULL", qm_errtext());
    // Pointer into the slot, which changes when the slot is reloaded or reused.
    return slot ? slot->hostEnt.h_name : nullptr;
}

char *getHostOfficialByAddr_(const struct in_addr *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HOSTNS_DHCP_RELOAD);
    return slot ? slot->hostEnt.h_name : nullptr;
}

// The first address of the entry, which hosts-file or IP-mask ordering has put first.
struct in_addr *getHostFirstAddr_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HOSTNS_DHCP_RELOAD);
    if (!slot || !hasAddress(&slot->hostEnt)) return nullptr;
    return reinterpret_cast<in_addr *>(slot->hostEnt.h_addr_list[0]);
}

struct hostent *getHostEntryByName_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HOSTNS_DHCP_RELOAD);
    return slot && hasAddress(&slot->hostEnt) ? &slot->hostEnt : nullptr;
}

struct hostent *getHostEntryByAddr_(const struct in_addr *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HOSTNS_DHCP_RELOAD);
    return slot ? &slot->hostEnt : nullptr;
}

// HOSTNS_FORCE_RELOAD reloads even a live entry; when that reload fails, the old entry's address
// is still returned.
struct in_addr *refreshHostAddr_(const char *name) {
    hostNSEnt *slot = getHostNSEntByName(name, HOSTNS_FORCE_RELOAD);
    if (!slot || !hasAddress(&slot->hostEnt)) return nullptr;
    return reinterpret_cast<in_addr *>(slot->hostEnt.h_addr_list[0]);
}

char *refreshHostName_(const struct in_addr *addr) {
    hostNSEnt *slot = getHostNSEntByAddr(addr, HOSTNS_FORCE_RELOAD);
    return slot ? slot->hostEnt.h_name : nullptr;
}

// Stores a caller's entry under its normalised name and returns the slot, or null. The
// HOSTNS_NO_LOAD lookup only finds the host's slot or claims a new slot with an address-less
// placeholder, so no resolver is asked.
hostNSEnt *setHostEntry_(const struct hostent *he) {
    if (!he || !he->h_name) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    hostNSEnt *slot = getHostNSEntByName(he->h_name, HOSTNS_NO_LOAD);
    if (!slot) {
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %s", "setHostEntry_",
                   he->h_name, qm_errtext());
        return nullptr;
    }
    char *official = unifyOfficialName(he->h_name);
    if (!official) return nullptr;
    // Existing flags carry over only when the slot already holds this same normalised name; a slot
    // matched through an alias, or a new one, gets 0.
    const int flags =
        slot->hostEnt.h_name && strcmp(slot->hostEnt.h_name, official) == 0 ? slot->attrFlags : 0;
    int rc =
        hasAddress(he) ? storeHostEnt(slot, he, nullptr) : storeAddressless(slot, official, flags);
    free(official);
    if (rc < 0) return nullptr;
    // Overrides any flags storeHostEnt fetched when the name was new to the slot.
    slot->attrFlags = flags;
    return slot;
}

// Order of precedence: the virtual-cluster name, then VIRTUAL_HOSTNAME, then the cached official
// name of gethostname's answer. It returns null when gethostname fails, the name does not resolve
// or memory runs out. These failures are not cached, so the next call tries again.
char *hostNSMyHostName_() {
    if (virtualCluster && myVirtualHostname) return myVirtualHostname;
    if (const char *virt = getenv("VIRTUAL_HOSTNAME")) {
        // Kept while unchanged, so a name handed out earlier stays valid.
        if (myVirtualHostname && strcmp(myVirtualHostname, virt) == 0) return myVirtualHostname;
        char *copy = strdup(virt);
        if (copy) {
            free(myVirtualHostname);
            myVirtualHostname = copy;
            return myVirtualHostname;
        }
    }
    if (myHostName) return myHostName;
    char name[kHostNameMax] = "";
    // Passing one byte less than the zero-filled buffer keeps the name terminated even if
    // gethostname truncates it.
    if (gethostname(name, sizeof name - 1) < 0) return nullptr;
    char *official = getHostOfficialByName_(name);
    if (!official) return nullptr;
    myHostName = strdup(official);
    return myHostName;
}

// Runs only in DHCP mode and at most once per HOSTNS_STATIC_TTL seconds, re-reading the attribute
// flags of every occupied slot. The function is first asked about null; a negative answer skips
// the pass without moving the refresh time, so the next call tries again.
void refreshHostNSAttribs_() {
    if (!dhcpMode || !hostNSCache || now() - hostNSAttribRefreshTime < HOSTNS_STATIC_TTL) return;
    if (!getHostAttribFuncP || getHostAttribFuncP(nullptr, HOSTNS_STATIC_TTL) < 0) return;
    for (int i = 0; i < hostNSCacheSize; i++)
        if (hostNSCache[i].hostEnt.h_name)
            hostNSCache[i].attrFlags =
                attribFlags(hostNSCache[i].hostEnt.h_name, HOSTNS_STATIC_TTL);
    hostNSAttribRefreshTime = now();
}

int getHostNSDhcpMode_() {
    return dhcpMode ? 1 : 0;
}

int getDaemonId_() {
    return daemonId;
}

// Ends the name at its first dot, in place, and returns the cut point, or the terminating null
// when there is no dot; null input gives null. "host1.a.com" becomes "host1", and the result
// points at the former dot.
char *cutAtFirstDot_(char *name) {
    if (!name) return nullptr;
    char *dot = strchr(name, '.');
    if (!dot) return name + strlen(name);
    *dot = '\0';
    return dot;
}

// Hosts-file lookup by name. The index built by mkHashCache answers indexed names with every
// address of the host. Otherwise the file is scanned line by line, and the result holds one
// address in a static buffer that the next scan overwrites.
struct hostent *my_gethostbyname(const char *name) {
    static const char *fn = "my_gethostbyname()";
    static staticHostent result;
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering...for %s", fn, name ? name : "NULL");
    if (!name || initenv_(nullptr, nullptr) < 0) return nullptr;
    mkHashCache();
    if (hostent *indexed = gethashCacheEnt(name)) return indexed;
    FILE *file = openHostsFile(fn);
    if (!file) return nullptr;
    nsLogSink sink = baseSink();
    nsHostsLines lines(sink, fn, "hosts", file);
    std::vector<char *> words;
    int best = -1;
    hostent *he = nullptr;
    while (char *line = lines.next()) {
        splitHostsLine_(line, words);
        in_addr addr{};
        if (words.size() < 2 || inet_pton(AF_INET, words[0], &addr) != 1) continue;
        bool named = false;
        // A line matches when any of its names matches by isSameHostName or covers the name
        // through hostNameInRange.
        for (size_t w = 1; w < words.size() && !named; w++)
            named = isSameHostName(words[w], name) || hostNameInRange(name, words[w]);
        if (!named) continue;
        const int preference = matchAddrWithQmtHostNetFilter(words[0]);
        // The lowest filter preference wins, and among equal ones the earliest line does;
        // preference 0 ends the scan. With two ranges, a line in the second range (1) is taken and
        // then replaced by a later line in the first (0), which stops the scan. Without a filter
        // every address scores 0, so the first matching line wins.
        if (preference < 0 || (best >= 0 && preference >= best)) continue;
        best = preference;
        std::vector<const char *> aliases(words.begin() + 2, words.end());
        he = result.fill(words[1], aliases, &addr, SIZE_MAX, SIZE_MAX);
        if (preference == 0) break;
    }
    fclose(file);
    if (he && (logclass & (LC_TRACE | LC_COMM)))
        qm_log(LOG_DEBUG, "%s: set IP address %s for host %s to match QMT_HOST_NET_FILTER", fn,
               dottedText(he->h_addr_list[0]), he->h_name);
    if (!he && (logclass & LC_TRACE)) qm_log(LOG_DEBUG, "%s: host <%s> not in hostfile", fn, name);
    return he;
}

// Builds the hosts-file index once per process unless host caching is disabled, in which case
// lookups scan the file each time. A missing file is silent; other stat failures are logged.
void mkHashCache() {
    static const char *fn = "mkHashCache";
    if (fileIndex.built || initenv_(nullptr, nullptr) < 0) return;
    fileIndex.built = true;
    // The TAV and QMT cache-disable parameters are brought into agreement, in a direction that
    // depends on tavEnabled, so one test of the TAV parameter covers both.
    if (tavEnabled)
        syncParamPair_(&genParams_[QMT_HOST_CACHE_DISABLE], &genParams_[TAV_HOST_CACHE_DISABLE]);
    else
        syncParamPair_(&genParams_[TAV_HOST_CACHE_DISABLE], &genParams_[QMT_HOST_CACHE_DISABLE]);
    if (genParams_[TAV_HOST_CACHE_DISABLE].value) return;
    char path[NS_PATH_BUFSIZE];
    if (!hostsFilePath_(hostsDirectory(), path)) return;
    struct stat st {};
    if (stat(path, &st) < 0) {
        if (errno != ENOENT) qm_log(LOG_ERR, "%s: %s() failed, %%m.", fn, "stat");
        return;
    }
    FILE *file = fopen(path, "r");
    if (!file) return;
    // The size hint is one per 40 bytes of file: a 4000-byte file gives 100.
    h_initTab(&fileIndex.index, static_cast<int>(st.st_size / 40));
    std::vector<char *> words;
    while (char *line = readNonBlankLineNoCount_(file, 0)) {
        splitHostsLine_(line, words);
        if (words.size() > kMaxLineWords) {
            words.resize(kMaxLineWords);
            if (logclass & LC_TRACE)
                qm_log(LOG_DEBUG, "%s: some aliases have been ignore from reading $%s/hosts", fn,
                       tavEnabled ? "TAV_CONFDIR" : "QMT_CONFDIR");
        }
        // A memory failure drops the whole index and stops reading; built stays set.
        if (!indexLine(words)) {
            qmerrno = QME_NO_MEM;
            dropIndex();
            break;
        }
    }
    fclose(file);
}

struct hostent *gethashCacheEnt(const char *name) {
    // Null while the index has no buckets, so before a build, or when the build was skipped, every
    // lookup misses here.
    if (!name || !fileIndex.index.buckets) return nullptr;
    hEnt *ent = h_getEnt_(&fileIndex.index, name);
    return ent ? static_cast<hostent *>(ent->value) : nullptr;
}

namespace {

// The blank-separated words of the filter's text.
std::vector<std::string> filterWords(const std::string &text) {
    std::vector<std::string> words;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
        size_t start = i;
        while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) i++;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The filter is parsed from the configuration whenever its text changes: each blank-separated
// word is one range, in preference order; words that are not valid ranges are left out.
void loadNetFilter() {
    static std::string parsedText;
    static bool parsed = false;
    const char *text = genParams_[QMT_HOST_NET_FILTER].value;
    // A null setting and an empty one compare equal, and unchanged text skips the work.
    if (parsed && parsedText == (text ? text : "")) return;
    for (int i = 0; i < qmtHostNetFilter.count; i++) free(qmtHostNetFilter.ranges[i]);
    free(qmtHostNetFilter.ranges);
    qmtHostNetFilter = {0, nullptr};
    parsed = true;
    parsedText = text ? text : "";
    std::vector<std::string> words = filterWords(parsedText);
    if (words.empty()) return;
    // Sized for every word; invalid words are skipped, so count may end below the number of words.
    qmtHostNetFilter.ranges = static_cast<char **>(calloc(words.size(), sizeof(char *)));
    if (!qmtHostNetFilter.ranges) return;
    for (const std::string &w : words) {
        if (!validateAddrRange(w.c_str())) continue;
        if (char *copy = strdup(w.c_str()))
            qmtHostNetFilter.ranges[qmtHostNetFilter.count++] = copy;
    }
}

}  // namespace

// Logs the optional formatted message, cut to 1023 characters. It then logs one warning for each
// word of the current setting that validateAddrRange rejects and one for each null parsed range,
// and returns how many it reported.
int logBadQmtHostNetFIlters(const char *fname, const char *message, ...) {
    const char *fn = fname ? fname : "logBadQmtHostNetFIlters";
    if (message) {
        char text[1024];
        va_list ap;
        va_start(ap, message);
        vsnprintf(text, sizeof text, message, ap);
        va_end(ap);
        qm_log(LOG_WARNING, "%s: %s", fn, text);
    }
    int bad = 0;
    auto report = [&](const char *component) {
        qm_log(LOG_WARNING, "%s: a component of QMT_HOST_NET_FILTER has an incorrect format, <%s>",
               fn, component ? component : "NULL");
        bad++;
    };
    // The parsed filter keeps only valid ranges: the rejected words are read
    // again from the setting.
    const char *text = genParams_[QMT_HOST_NET_FILTER].value;
    for (const std::string &w : filterWords(text ? text : ""))
        if (!validateAddrRange(w.c_str())) report(w.c_str());
    for (int i = 0; i < qmtHostNetFilter.count; i++)
        if (!qmtHostNetFilter.ranges || !qmtHostNetFilter.ranges[i]) report(nullptr);
    return bad;
}

// Preference of an address under the filter: 0 when there is no filter, else the index of the
// first range that contains it. It returns -1 when no range does or the text is null or empty.
// With two ranges, an address only in the second returns 1; lower numbers are better, and -1
// excludes the address.
int matchAddrWithQmtHostNetFilter(const char *dottedAddr) {
    static const char *fn = "matchAddrWithQmtHostNetFilter";
    if (!dottedAddr || !*dottedAddr || initenv_(nullptr, nullptr) < 0) return -1;
    loadNetFilter();
    if (qmtHostNetFilter.count == 0) return 0;
    for (int i = 0; i < qmtHostNetFilter.count; i++) {
        const char *range = qmtHostNetFilter.ranges[i];
        if (!range) {
            if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: QMT_HOST_NET_FILTER[%d] is NULL", fn, i);
            continue;
        }
        if (addrInRangeList_(range, dottedAddr)) {
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG, "%s: %s matched the filter %s, preferencial order is %d", fn,
                       dottedAddr, range, i);
            return i;
        }
    }
    if (logclass & LC_COMM)
        qm_log(LOG_DEBUG, "%s: Cannot find a match of %s in QMT_HOST_NET_FILTER", fn, dottedAddr);
    return -1;
}

// System lookup by name, then filtering. Without a filter it returns the resolver's own entry
// reordered by the preferred IP masks. With a filter it keeps only the single best-ranked address,
// the earliest among equals, in a static copy with at most 35 aliases and names cut to 127
// characters; it returns null when no address passes.
struct hostent *filteredGetHostByName(const char *name) {
    static const char *fn = "filteredGetHostByName";
    static staticHostent result;
    if (logclass & (LC_EXEC | LC_TRACE)) qm_log(LOG_DEBUG, "%s: Entering ... ", fn);
    hostent *he = nb_gethostbyname(name);
    if (!he) return nullptr;
    if (initenv_(nullptr, nullptr) == 0) loadNetFilter();
    if (qmtHostNetFilter.count == 0) {
        orderHostentByIPMask_(he, tavPreferredIPMaskList);
        return he;
    }
    int best = -1;
    const char *chosen = nullptr;
    for (char **a = he->h_addr_list; a && *a; a++) {
        const int preference = matchAddrWithQmtHostNetFilter(dottedText(*a));
        if (preference < 0 || (best >= 0 && preference >= best)) continue;
        best = preference;
        chosen = *a;
        if (preference == 0) break;
    }
    if (!chosen) {
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG, "%s: host %s does not contain an IP to match QMT_HOST_NET_FILTER", fn,
                   name);
        return nullptr;
    }
    std::vector<const char *> aliases;
    for (char **a = he->h_aliases; a && *a; a++) aliases.push_back(*a);
    // fill copies the names and the chosen address out of the resolver's entry, which the next
    // system lookup may overwrite.
    hostent *out =
        result.fill(he->h_name ? he->h_name : name, aliases, chosen, kMaxAliases, kNameMax);
    if (logclass & LC_COMM)
        qm_log(LOG_DEBUG, "%s: set IP address %s for host %s to match QMT_HOST_NET_FILTER", fn,
               dottedText(chosen), out->h_name);
    return out;
}

namespace {

// The system call behind the optional forked resolver, timed into the log when asked.
template <typename Call>
hostent *timedSystemLookup(const char *what, Call call) {
    // The call is timed only at timinglevel 1 or more: elapsed, user and system clock ticks are
    // logged as milliseconds. At 100 ticks per second, 5 ticks read as 50.00 ms.
    const long ticks = sysconf(_SC_CLK_TCK);
    if (timinglevel < 1 || ticks <= 0) return call();
    struct tms before {
    }, after{};
    const clock_t start = times(&before);
    hostent *he = call();
    const clock_t end = times(&after);
    auto ms = [ticks](clock_t t) { return static_cast<double>(t) * 1000.0 / ticks; };
    qm_log(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 0, what, ms(end - start),
           ms(after.tms_utime - before.tms_utime), ms(after.tms_stime - before.tms_stime));
    return he;
}

// Whether the system should be asked after the forked resolver had its say.
bool forkedResolverAllows(const char *text, int kind) {
    // With a negative timeout any running child is sent SIGTERM and the system is asked directly.
    if (libHostLookupTimeout < 0) {
        if (forkedResolver.childPid() > 0) kill(forkedResolver.childPid(), SIGTERM);
        return true;
    }
    forkedResolver.timeout = libHostLookupTimeout;
    const int rc = forkedResolver.resolveHostByDNS(baseSink(), text, kind, libHostLookupTimeout);
    // The system is asked unless the forked resolver reported failure or a timeout; callers pass
    // kind 1 for names and 0 for addresses.
    return rc != NS_RESOLVE_FAILED && rc != NS_RESOLVE_TIMEOUT;
}

}  // namespace

void setHostentResolverCalls_(const hostentResolverCalls *calls) {
    // A null argument restores the system calls.
    resolverCalls = calls ? *calls : hostentResolverCalls{nullptr, nullptr};
}

// Name lookup that passes the forked-resolver check first and then asks the replacement or the
// system call; null for a null name or when the check refuses.
struct hostent *nb_gethostbyname(const char *name) {
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering ... for %s", "nb_gethostbyname", name);
    if (!name || !forkedResolverAllows(name, 1)) return nullptr;
    return timedSystemLookup("gethostbyname", [name] {
        return resolverCalls.byName ? resolverCalls.byName(name) : gethostbyname(name);
    });
}

struct hostent *nb_gethostbyaddr(const struct in_addr *addr) {
    if (!addr) return nullptr;
    char text[INET_ADDRSTRLEN];
    // Copied out of dottedText's shared buffer, so later calls of it cannot change the text that
    // is logged and passed on.
    snprintf(text, sizeof text, "%s", dottedText(addr));
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering ... for %s", "nb_gethostbyaddr", text);
    if (!forkedResolverAllows(text, 0)) return nullptr;
    return timedSystemLookup("gethostbyaddr", [addr] {
        return resolverCalls.byAddr ? resolverCalls.byAddr(addr, 4, AF_INET)
                                    : gethostbyaddr(addr, 4, AF_INET);
    });
}

// Returns a heap copy, which the caller frees, lower-cased and with the first matching configured
// suffix removed together with the dot before it. With a suffix "a.com" (length 5), "Host1.A.COM"
// (length 11) matches without regard to case; the cut falls at 6, the dot at 5 moves it to 5, and
// "host1" is returned. A null name fails like an allocation failure, with QME_NO_MEM.
char *unifyOfficialName(const char *name) {
    char *copy = name ? strdup(name) : nullptr;
    if (!copy) {
        qm_log(LOG_ERR, "%s: strdup for hname failed", "unifyOfficialName");
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The strip list holds length-prefixed suffixes; the first one that ends the name is cut.
    const auto *list = reinterpret_cast<const unsigned char *>(stripDomains_);
    const size_t len = strlen(copy);
    for (const unsigned char *p = list; p && *p; p += 1 + *p) {
        const size_t suffixLen = *p;
        // A suffix at least as long as the name is never stripped.
        if (suffixLen >= len || strncasecmp(copy + len - suffixLen,
                                            reinterpret_cast<const char *>(p + 1), suffixLen) != 0)
            continue;
        size_t cut = len - suffixLen;
        if (copy[cut - 1] == '.') cut--;
        copy[cut] = '\0';
        break;
    }
    toLowerStr_(copy);
    return copy;
}

// Reverse-resolves the address and returns a static entry named by the host part, plus ":port"
// when the port differs. Without desc, port is compared in network byte order with sin_port: node7
// with sin_port htons(7000) and port htons(6000) gives "node7:7000". With desc, ntohs(port) is
// compared with desc->port, and desc->port is printed.
struct hostent *gethostbyportNS_(const struct sockaddr_in *addr, const nsPortDesc *desc,
                                 uint16_t port) {
    static hostent result;
    static char name[64 + 16];
    if (!addr) return nullptr;
    hostent *he = Gethostbyaddr_(&addr->sin_addr, 4, AF_INET);
    if (!he) {
        qm_log(LOG_ERR, "%s: Gethostbyaddr_() failed, for address %s", "gethostbyportNS_",
               inetAddrPortStr_(addr));
        return nullptr;
    }
    // The host part ends at the first ':' and holds at most 63 characters.
    char host[64];
    snprintf(host, sizeof host, "%.*s", static_cast<int>(strcspn(he->h_name, ":")), he->h_name);
    if (!desc && addr->sin_port != port)
        snprintf(name, sizeof name, "%s%s%d", host, ":", ntohs(addr->sin_port));
    else if (desc && ntohs(port) != desc->port)
        snprintf(name, sizeof name, "%s%s%d", host, ":", desc->port);
    else
        snprintf(name, sizeof name, "%s", host);
    // The slot's lists are shared; only the name is this call's own.
    result = *he;
    result.h_name = name;
    return &result;
}
