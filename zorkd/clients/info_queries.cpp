/*
 * Answers the read-only cluster queries: host attributes, a host state summary, the master
 * candidates, host types, resource groups, text dumps of the consumer trees and allocations, the
 * hosts of a consumer and its available slots. Each handler decodes its request, reads the shared
 * host table, resource groups and consumer forest, builds a reply record in buffers that an Owned
 * or unique_ptr releases, checks its encoded size against ZOR_CHAN_MAXBODY where it does so, and
 * sends it through a Replier. Two values persist between calls: the cached tlu load index and the
 * size hint of the tree dump. zorhostinfo also writes each kept host's current tlu age back into
 * that host's load vector. infoQueryHandlers registers every handler with the dispatcher.
 */
#include "zorkd/clients/info_queries.h"

#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/net/sockaddr.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/queries.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/available.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/sched.h"

namespace {

// Name i labels value i of each host's value array, so this order must match the order in which
// fillHostInfo pushes values: tmp, ut, it, io, pg, r1m, r15s and r15m are load indices 8, 3, 7, 5,
// 4, 1, 0 and 2.
constexpr const char *defaultAttr[] = {
    "status", "type",   "model",      "ncpus",  "cpuf",   "mem",      "swp",
    "maxmem", "maxswp", "tmp",        "ut",     "it",     "io",       "pg",
    "r1m",    "r15s",   "r15m",       "ls",     "slot",   "freeslot", "resourceattr",
    "ndisks", "maxtmp", "processpri", "nprocs", "ncores", "nthreads",
};
// zorhostsummary indexes statusTbl by host state 0 to 3 and utTbl by utilization bucket 0 to 9.
constexpr const char *statusTbl[] = {"OK", "UNAVAIL", "CLOSED", "REMOVED"};
constexpr const char *utTbl[] = {"10%", "20%", "30%", "40%", "50%",
                                 "60%", "70%", "80%", "90%", "100%"};

// These mark a value the host does not have: kNoInt is INT_MAX and kNoFloat is 2^31 as a float.
constexpr int kNoInt = INT_MAX;
constexpr float kNoFloat = 2147483648.0f;
// The bits that close a host.
constexpr unsigned kClosedMask =
    0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x8000;
// The searches for scode and tlu start at this index, and fillHostInfo reads the indices below it
// at fixed positions.
constexpr int kFirstExtraIndex = 11;  // the built-in load indices come before

// Caches the tlu index after the first successful search; while it stays -1, every call searches
// again.
int tluindex = -1;

// Every host of the table, in the table's walk order.
template <class F>
void eachHost(F fn) {
    // With no host table, fn is never called.
    if (!hostTable.hcb) return;
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) fn(h);
    hashwalkend(&w);
}

// The load index names in the order of the load vectors.
int loadIndexCount() {
    if (!hostTable.qmtinfo || !hostTable.qmtinfo->resTable) return 0;
    // Taking the smaller of numIndx and nRes keeps index loops inside both the load vectors and
    // resTable.
    return std::min(hostTable.qmtinfo->numIndx, hostTable.qmtinfo->nRes);
}
std::string loadIndexName(int i) {
    const char *n = hostTable.qmtinfo->resTable[i].name;
    // strnlen bounds the name by its field's size, so a name that fills the field without a
    // terminator is still read safely.
    return std::string(n, strnlen(n, sizeof hostTable.qmtinfo->resTable[i].name));
}
// The load index that carries the scavenging code, 0 for none.
int scavengingIndex() {
    int n = loadIndexCount();
    // scode must match exactly, while findTluIndex compares tlu without regard to case.
    for (int i = kFirstExtraIndex; i < n; i++)
        if (loadIndexName(i) == "scode") return i;
    return 0;
}

int findTluIndex() {
    if (tluindex >= 0) return tluindex;
    int n = loadIndexCount();
    // Only the extra indices are searched; the first match is stored in tluindex.
    for (int i = kFirstExtraIndex; i < n; i++)
        if (strcasecmp(loadIndexName(i).c_str(), "tlu") == 0) return tluindex = i;
    return -1;
}

// The host's value of load index i, or `none` when it has no such value.
bool hasLoad(const HostRecord *h, int i) {
    // A value exists only when the host has a load vector and an info record that counts index i;
    // loadValue reports 0 for anything else.
    return h->load && h->load->li && h->info && i < h->info->numIndx;
}
float loadValue(const HostRecord *h, int i) {
    return hasLoad(h, i) ? h->load->li[i] : 0.0f;
}

zor_value_t intValue(int v) {
    zor_value_t z{};
    z.type = ZOR_VALUE_INT;
    z.value.i = v;
    return z;
}
zor_value_t floatValue(float v) {
    zor_value_t z{};
    z.type = ZOR_VALUE_FLOAT;
    z.value.f = v;
    return z;
}
zor_value_t stringValue(const std::string &s) {
    zor_value_t z{};
    z.type = ZOR_VALUE_STRING;
    // The copy belongs to the reply record and is released by its coder's free pass, or by
    // fillHostInfo if the array allocation fails.
    z.value.str = strdup(s.c_str());
    return z;
}
int orNone(int v) {
    // Zero or a negative number means unknown: a maxMem of 0 is sent as kNoInt.
    return v > 0 ? v : kNoInt;
}
std::string textOrDash(const char *s) {
    // A null string, an empty string or "UNKNOWN_AUTO_DETECT" is shown as "-".
    return s && *s && strcmp(s, "UNKNOWN_AUTO_DETECT") != 0 ? s : "-";
}

struct Attributes {
    std::vector<std::string> names;
    // Lists the load index behind each name that follows the defaults, in the same order as those
    // names.
    std::vector<int> loadIndices;  // the further load indices, in name order
};

// The names are the built-in list, then each extra load index except scode, then each shared
// resource. With 14 load indices and scode at 12, names from indices 11 and 13 are added and
// loadIndices is {11, 13}.
Attributes attributeNames() {
    Attributes a;
    for (const char *n : defaultAttr) a.names.emplace_back(n);
    int scode = scavengingIndex();
    for (int i = kFirstExtraIndex; i < loadIndexCount(); i++) {
        if (scode > 0 && i == scode) continue;
        a.names.push_back(loadIndexName(i));
        a.loadIndices.push_back(i);
    }
    for (int i = 0; i < hostTable.nsharedres_list; i++)
        a.names.emplace_back(hostTable.sharedres_list[i].name ? hostTable.sharedres_list[i].name
                                                              : "");
    return a;
}

// Adds slots and free slots over the host's accounts. When the host is closed, or status bit 0x1
// is set, only used slots are reported: 8 slots with 3 free become slot 5 and freeslot 0. A status
// of 0 reports 8 and 3.
void slotCounts(const HostRecord *h, int *slot, int *freeslot) {
    *slot = *freeslot = 0;
    bool closing = h->status & kClosedMask;
    // Any status bit other than 0x1 that lies outside kClosedMask reports zero slots.
    if ((h->status & ~1u) != 0 && !closing) return;
    if (h->hostAccts)
        for (link_t *c = h->hostAccts->next; c; c = c->next) {
            auto *a = static_cast<HostAcct *>(c->ptr);
            *slot += a->slots.numSlots;
            *freeslot += a->slots.numFree;
        }
    if (closing || (h->status & 1u)) {
        *slot -= *freeslot;
        *freeslot = 0;
    }
}

std::string resourceText(const HostInfo *info) {
    // Gives "None" without resources, else the names in parentheses separated by spaces, such as
    // "(fs gpu)".
    if (!info || info->nRes <= 0 || !info->resources) return "None";
    std::string s = "(";
    for (int i = 0; i < info->nRes; i++) {
        if (i) s += ' ';
        s += info->resources[i] ? info->resources[i] : "";
    }
    return s + ")";
}

// Pushes exactly one value per name in attrs: the built-in attributes in defaultAttr order, then
// attrs.loadIndices, then the shared resources.
void fillHostInfo(HostRecord *h, const Attributes &attrs, zor_hostinfo_t *out) {
    const HostInfo *info = h->info;
    out->host = strdup(h->hostName);
    out->state = h->state;
    std::vector<zor_value_t> v;
    v.reserve(attrs.names.size());
    v.push_back(intValue(static_cast<int>(h->status)));
    v.push_back(stringValue(textOrDash(info ? info->hostType : nullptr)));
    v.push_back(stringValue(textOrDash(info ? info->hostModel : nullptr)));
    v.push_back(intValue(orNone(info ? info->maxCpus : 0)));
    v.push_back(floatValue(info ? info->cpuFactor : kNoFloat));
    // mem, swp, maxmem, maxswp, tmp, ut, it, io, pg, r1m, r15s, r15m
    v.push_back(floatValue(loadValue(h, 10)));
    v.push_back(floatValue(loadValue(h, 9)));
    v.push_back(intValue(orNone(info ? info->maxMem : 0)));
    v.push_back(intValue(orNone(info ? info->maxSwap : 0)));
    for (int i : {8, 3, 7, 5, 4, 1, 0, 2}) v.push_back(floatValue(loadValue(h, i)));
    float ls = loadValue(h, 6);
    // ls is truncated to an int, and becomes kNoInt when it is missing or equal to kNoFloat.
    v.push_back(intValue(!hasLoad(h, 6) || ls == kNoFloat ? kNoInt : static_cast<int>(ls)));
    int slot, freeslot;
    slotCounts(h, &slot, &freeslot);
    v.push_back(intValue(slot));
    v.push_back(intValue(freeslot));
    v.push_back(stringValue(resourceText(info)));
    v.push_back(intValue(orNone(info ? info->nDisks : 0)));
    v.push_back(intValue(orNone(info ? info->maxTmp : 0)));
    v.push_back(intValue(h->priority));
    v.push_back(intValue(orNone(info ? info->attrC : 0)));
    v.push_back(intValue(orNone(info ? info->attrD : 0)));
    v.push_back(intValue(orNone(info ? info->attrE : 0)));
    for (int i : attrs.loadIndices) {
        float x = loadValue(h, i);
        std::string name = loadIndexName(i);
        // A negative tlu or llu value is sent as kNoFloat.
        if (x < 0 && (name == "tlu" || name == "llu")) x = kNoFloat;
        v.push_back(floatValue(x));
    }
    for (int i = 0; i < hostTable.nsharedres_list; i++) {
        const SharedRes &r = hostTable.sharedres_list[i];
        auto *text =
            r.hosts ? static_cast<const char *>(hashlookup(r.hosts, h->hostName)) : nullptr;
        v.push_back(stringValue(text ? text : "-"));
    }
    // When the array cannot be allocated, the duplicated strings are freed here and values stays
    // null, which zorhostinfo answers with ZORE_NO_MEM.
    out->values = static_cast<zor_value_t *>(calloc(v.size(), sizeof(zor_value_t)));
    if (out->values)
        std::copy(v.begin(), v.end(), out->values);
    else
        for (zor_value_t &z : v)
            if (z.type == ZOR_VALUE_STRING) free(z.value.str);
}

// The names of a host query, indexed so that naming every host of a large
// table stays linear: addresses by their IPv4 or IPv6 bytes (a mapped IPv6
// address counts as its IPv4 one), names by their first label, since two
// names of the same host always share it.
class NameFilter {
  public:
    NameFilter(char **names, int count) {
        for (int i = 0; i < count; i++) {
            if (!names[i]) continue;
            sockaddr_storage addr{};
            // A name that parses as an address is matched by its address bytes; any other name is
            // filed under its first label.
            if (sockaddr_pton(&addr, names[i]) == 0) {
                addrs_.insert(addrKey(addr));
            } else {
                byLabel_.emplace(firstLabel(names[i]), names[i]);
            }
        }
    }
    bool matches(const HostRecord *h) const {
        // The address set is tried first; after that, only the names that share the host's first
        // label reach zor_samehost.
        if (!addrs_.empty() && addrs_.count(addrKey(h->addr))) return true;
        auto [from, to] = byLabel_.equal_range(firstLabel(h->hostName));
        for (auto it = from; it != to; ++it)
            if (zor_samehost(it->second, h->hostName)) return true;
        return false;
    }

  private:
    // The label is taken up to the first dot and lowercased: "Node7.lab" and "node7" both give
    // "node7".
    static std::string firstLabel(const char *name) {
        std::string s;
        for (const char *p = name; *p && *p != '.'; p++)
            s += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        return s;
    }
    static std::string addrKey(const sockaddr_storage &a) {
        if (a.ss_family == AF_INET) {
            const auto &in = reinterpret_cast<const sockaddr_in &>(a).sin_addr;
            return std::string(reinterpret_cast<const char *>(&in), 4);
        }
        if (a.ss_family == AF_INET6) {
            const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&in6))
                return std::string(reinterpret_cast<const char *>(in6.s6_addr) + 12, 4);
            return std::string(reinterpret_cast<const char *>(in6.s6_addr), 16);
        }
        return std::string();  // no address: matches no address given
    }
    std::unordered_set<std::string> addrs_;
    std::unordered_multimap<std::string, const char *> byLabel_;
};

// True for a null string or one that holds only whitespace.
bool blank(const char *s) {
    if (!s) return true;
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    return !*s;
}

// Owns the strings and arrays of a reply made here, released through its
// coder's free pass.
template <class T>
struct Owned {
    T rec{};
    bool_t (*coder)(XDR *, T *, zor_msghdr *);
    // Copying is deleted so that the record is freed exactly once, by the destructor.
    explicit Owned(bool_t (*c)(XDR *, T *, zor_msghdr *)) : coder(c) {}
    ~Owned() { xdr_freeRecord(coder, &rec, nullptr); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

char **copyStrings(const std::vector<std::string> &v) {
    // The extra slot holds the list's null terminator; the function returns null if the array
    // cannot be allocated.
    auto **out = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); i++) out[i] = strdup(v[i].c_str());
    return out;
}

}  // namespace

// The age is the reported value plus the seconds since the report: a value of 30 received 60
// seconds ago gives 90. The result is -1 when there is no tlu index, no report, or the report is
// kNoFloat.
float hostTluValue(HostRecord *host) {
    if (findTluIndex() < 0) return -1;
    float value = 0;
    time_t received = 0;
    if (!hostReportedTlu(host->hostName, &value, &received) || value == kNoFloat)
        return -1;
    return value + static_cast<float>(zor_time() - received);
}

// Splits text in place on whitespace with strtok_r and keeps at most n words, ignoring the rest;
// the count is written only when a pointer is given.
int splitwords(char *text, int *count, char **words, int n) {
    int k = 0;
    char *save = nullptr;
    for (char *w = strtok_r(text, " \t\n\r\f\v", &save); w && k < n;
         w = strtok_r(nullptr, " \t\n\r\f\v", &save))
        words[k++] = w;
    if (count) *count = k;
    return k;
}

int zorhostinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorhostinfo";
    Replier reply(chan, header, ZOR_HOST_INFO_REPLY, fname);
    Owned<zor_hostinforeq_t> req(xdr_zor_hostinforeq);
    if (!xdr_zor_hostinforeq(xdrs, &req.rec, header)) return reply.status(ZORE_XDR);
    // rr stays null for a blank resreq, and then hosts are neither selected nor ordered.
    std::unique_ptr<ResReq, void (*)(ResReq *)> rr(nullptr, [](ResReq *r) { freeResReq(&r); });
    if (!blank(req.rec.resreq)) {
        rr.reset(compileResReq(req.rec.resreq));
        if (!rr) return reply.status(ZORE_BAD_RESREQ);
    }
    // A dynamic resource requirement leaves out hosts that are unavailable or whose ldm is
    // unavailable.
    bool dynamic = rr && isDynamicResReq(rr.get());
    int tlu = findTluIndex();
    std::vector<HostRecord *> kept;
    NameFilter names(req.rec.names, req.rec.count);
    eachHost([&](HostRecord *h) {
        // A request with no names covers every host.
        if (req.rec.count > 0 && !names.matches(h)) return;
        if (dynamic && (h->state == HOST_UNAVAIL || h->status == HOST_STAT_LDM_UNAVAIL)) return;
        // The current tlu age is stored in the host's load vector before selection, so a select on
        // tlu sees it; the stored value stays in the table afterwards.
        if (tlu >= 0 && hasLoad(h, tlu))
            h->load->li[tlu] = hostTluValue(h);
        if (rr && !hostMatchesSelect(rr.get(), h)) return;
        kept.push_back(h);
    });
    // Hosts are ordered only under a resource requirement; otherwise they stay in the table's walk
    // order.
    if (rr) sortHostsByOrder(rr.get(), kept.data(), static_cast<int>(kept.size()));

    Attributes attrs = attributeNames();
    Owned<zor_hostinfo_reply_t> out(xdr_zor_hostinfo_reply);
    out.rec.attrNames = copyStrings(attrs.names);
    // The extra element means calloc is never asked for zero hosts.
    out.rec.hosts = static_cast<zor_hostinfo_t *>(calloc(kept.size() + 1, sizeof(zor_hostinfo_t)));
    if (!out.rec.attrNames || !out.rec.hosts) return reply.status(ZORE_NO_MEM);
    out.rec.attrCount = static_cast<int>(attrs.names.size());
    for (HostRecord *h : kept) {
        fillHostInfo(h, attrs, &out.rec.hosts[out.rec.hostCount++]);
        // One host whose values could not be allocated aborts the whole reply; Owned frees the
        // hosts already filled in.
        if (!out.rec.hosts[out.rec.hostCount - 1].values) return reply.status(ZORE_NO_MEM);
    }
    // The header plus the encoded body must fit the channel's largest body; a larger reply is
    // answered with ZORE_NO_MEM.
    long long size = ZOR_MSGHDR_SIZE + static_cast<long long>(xdrlen_zor_hostinfo_reply(&out.rec));
    if (size > ZOR_CHAN_MAXBODY) return reply.status(ZORE_NO_MEM);
    return reply.body(&out.rec, xdr_zor_hostinfo_reply);
}

int zorhostsummary(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zorhostsummary";
    Replier reply(chan, header, ZOR_HOST_SUMMARY_REPLY, fname);
    int states[4] = {}, ut[10] = {}, total = 0;
    eachHost([&](HostRecord *h) {
        total++;
        // Only states 0 to 3 are counted by state, but every host adds to the total.
        if (h->state >= 0 && h->state < 4) states[h->state]++;
        // Hosts without a ut value, unavailable hosts and hosts with status bit 0x1 are left out
        // of the utilization buckets.
        if (!hasLoad(h, 3) || h->state == HOST_UNAVAIL || (h->status & 1u)) return;
        // The bucket is ut times 10, clamped to 0 to 9: 0.37 falls in bucket 3, labelled "40%",
        // and 1.0 gives 10, which clamps to 9.
        int b = static_cast<int>(h->load->li[3] * 10);
        ut[std::clamp(b, 0, 9)]++;
    });
    zor_hostsummary_t s{};
    s.total = total;
    s.stateCount = 4;
    s.stateNames = const_cast<char **>(statusTbl);
    s.stateHosts = states;
    s.utCount = 10;
    s.utNames = const_cast<char **>(utTbl);
    s.utHosts = ut;
    return reply.body(&s, xdr_zor_hostsummary);
}

int zormasterlist(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zormasterlist";
    Replier reply(chan, header, ZOR_MASTER_LIST_REPLY, fname);
    // The master and the candidates of TAV_MASTER_LIST that are hosts of the
    // table, each once under its official name.
    std::vector<std::string> candidates;
    // A missing master list gives no candidates.
    std::string list = zkd->masterList ? zkd->masterList : "";
    std::vector<char> buf(list.begin(), list.end());
    buf.push_back('\0');
    // At most 256 words of the list are considered.
    std::vector<char *> words(256);
    int n = splitwords(buf.data(), nullptr, words.data(), 256);
    for (int i = 0; i < n; i++) {
        HostRecord *found = nullptr;
        // Each word is checked against every host for the first host it names; a host named twice,
        // say as "m1" and "m1.lab", is listed once.
        eachHost([&](HostRecord *h) {
            if (!found && zor_samehost(words[static_cast<size_t>(i)], h->hostName)) found = h;
        });
        if (found &&
            std::find(candidates.begin(), candidates.end(), found->hostName) == candidates.end())
            candidates.emplace_back(found->hostName);
    }
    Owned<zor_masterlist_t> m(xdr_zor_masterlist);
    m.rec.master = strdup(zkd->masterName ? zkd->masterName : "");
    m.rec.candidates = copyStrings(candidates);
    // If copyStrings fails, the count is sent as 0.
    m.rec.count = m.rec.candidates ? static_cast<int>(candidates.size()) : 0;
    if (reply.body(&m.rec, xdr_zor_masterlist, false, "%s: failed in xdr_encodemsg from %s") < 0)
        return -1;
    return 0;
}

int zorhosttype(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zorhosttype";
    Replier reply(chan, header, ZOR_HOST_TYPES_REPLY, fname);
    std::vector<std::string> types;
    // Each host type appears once, in the order first seen; hosts without a type are skipped.
    eachHost([&](HostRecord *h) {
        if (!h->info || !h->info->hostType || !*h->info->hostType) return;
        if (std::find(types.begin(), types.end(), h->info->hostType) == types.end())
            types.emplace_back(h->info->hostType);
    });
    Owned<zor_hosttypes_t> t(xdr_zor_hosttypes);
    t.rec.types = copyStrings(types);
    t.rec.count = t.rec.types ? static_cast<int>(types.size()) : 0;
    return reply.body(&t.rec, xdr_zor_hosttypes);
}

namespace {

template <class F>
void eachAcct(list_ *l, F fn) {
    if (!l) return;
    // The list is circular with l as its head: the walk follows forw until it comes back to l, so
    // an empty list calls nothing.
    for (auto *a = reinterpret_cast<HostAcct *>(l->forw); a != reinterpret_cast<HostAcct *>(l);
         a = a->forw)
        fn(a);
}

// Every resource group, in insertion order (they are put at the front).
template <class F>
void eachGroup(F fn) {
    if (!resGroups.hgcb) return;
    auto *head = reinterpret_cast<HostGroup *>(resGroups.hgcb);
    // The walk starts at the head's back link and stops on returning to the head, which is never
    // visited; with num at 0 the loop body never runs.
    for (HostGroup *g = resGroups.hgcb->num ? reinterpret_cast<HostGroup *>(resGroups.hgcb->back)
                                            : head;
         g != head; g = g->back)
        fn(g);
}

using OwnedText = std::unique_ptr<char, decltype(&free)>;

// The request's one string. A failure is logged with `failText` (a format
// with the handler's name) and answered with error 3; false then.
bool decodeText(XDR *xdrs, const Replier &reply, const char *fname, const char *failText,
                OwnedText *out) {
    // Ownership of the decoded string passes to out only on success.
    char *text = nullptr;
    if (!xdr_string2(xdrs, &text)) {
        zor_syslog(LOG_ERR, failText, fname);
        reply.status(ZORE_XDR);
        return false;
    }
    out->reset(text);
    return true;
}

// Text that did not compile is marked as such: "select(x" is sent as "select(x *INVALID*".
std::string withInvalid(const char *text, bool compiled) {
    std::string s = text ? text : "";
    return compiled ? s : s + " *INVALID*";
}

void fillHostGroupInfo(HostGroup *g, zor_hostgroupinfo_t *out) {
    out->name = strdup(g->name);
    std::string hosts;
    // Busy accounts come first, then free ones; each name is followed by a space.
    eachAcct(g->busyList, [&](HostAcct *a) { hosts += std::string(hacctName(a)) + " "; });
    eachAcct(g->freeList, [&](HostAcct *a) { hosts += std::string(hacctName(a)) + " "; });
    out->hosts = strdup(hosts.c_str());
    out->free = g->freeSlots;
    out->used = g->totalSlots - g->freeSlots;
    auto *c = static_cast<zor_hostgroupconf_t *>(calloc(1, sizeof(zor_hostgroupconf_t)));
    out->conf = c;
    // With no conf, gethostgroupinfo answers ZORE_NO_MEM.
    if (!c) return;
    c->name = strdup(g->name);
    c->description = g->description ? strdup(g->description) : nullptr;
    c->value = g->availableSlots;
    // The resreq flag is set for an all-hosts group or any group with resreq text, except the
    // lost-and-found group.
    bool byReq = g->allHosts || (g->resReqText && !isLostAndFound(g));
    c->flags = (byReq ? ZOR_HOSTGROUP_RESREQ : 0) | (g->slotsFormula ? ZOR_HOSTGROUP_FORMULA : 0);
    if (g->resReqText && !g->allHosts)
        c->resreq = strdup(withInvalid(g->resReqText, g->resReq != nullptr).c_str());
    std::vector<std::pair<std::string, int>> members;
    // Members are listed for the lost-and-found group, from its accounts, and for a group of named
    // hosts, from hostEntries; groups defined by resreq or all hosts send none.
    if (isLostAndFound(g)) {
        eachAcct(g->busyList,
                 [&](HostAcct *a) { members.emplace_back(hacctName(a), a->slots.numSlots); });
        eachAcct(g->freeList,
                 [&](HostAcct *a) { members.emplace_back(hacctName(a), a->slots.numSlots); });
    } else if (!g->resReqText && !g->allHosts) {
        eachAcct(g->hostEntries,
                 [&](HostAcct *a) { members.emplace_back(a->name, a->slots.numSlots); });
    }
    if (!members.empty()) {
        // If the member array cannot be allocated, count stays 0 and no members are sent.
        c->members = static_cast<zor_host_t *>(calloc(members.size(), sizeof(zor_host_t)));
        if (c->members) {
            for (auto &[name, slots] : members) {
                c->members[c->count].host = strdup(name.c_str());
                c->members[c->count++].slots = slots;
            }
        }
    }
    if (g->slotsFormula)
        c->slotFormula = strdup(withInvalid(g->slotsFormula, g->slotsExpr != nullptr).c_str());
}

}  // namespace

int gethostgroupinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "gethostgroupinfo";
    Replier reply(chan, header, ZOR_HOSTGROUP_INFO_REPLY, fname);
    OwnedText textOwner(nullptr, free);
    if (!decodeText(xdrs, reply, fname, "%s: xdr reqnamelist failed", &textOwner)) return -1;
    char *text = textOwner.get();
    std::vector<char *> words(256);
    // A null or empty name list gives no words, and then every group is listed.
    int n = splitwords(text ? text : const_cast<char *>(""), nullptr, words.data(), 256);
    std::vector<HostGroup *> groups;
    eachGroup([&](HostGroup *g) {
        // Group names must match a requested word exactly, including case.
        if (n > 0 && std::none_of(words.begin(), words.begin() + n,
                                  [&](const char *w) { return strcmp(w, g->name) == 0; }))
            return;
        // An empty lost-and-found group is left out, whether or not it was named.
        if (isLostAndFound(g) && (!g->freeList || g->freeList->num == 0) &&
            (!g->busyList || g->busyList->num == 0))
            return;
        groups.push_back(g);
    });
    Owned<zor_hostgroupinfo_list_t> out(xdr_zor_hostgroupinfo_list);
    out.rec.infos =
        static_cast<zor_hostgroupinfo_t *>(calloc(groups.size() + 1, sizeof(zor_hostgroupinfo_t)));
    if (!out.rec.infos) {
        zor_syslog(LOG_ERR, "%s: calloc() reply buffer failed (%m)", fname);
        reply.status(ZORE_NO_MEM);
        return -1;
    }
    for (HostGroup *g : groups) {
        // Slot counts are recomputed before each group is reported.
        updHostGroupSlots(g, nullptr);
        zor_hostgroupinfo_t *info = &out.rec.infos[out.rec.count++];
        fillHostGroupInfo(g, info);
        if (!info->conf) {
            zor_syslog(LOG_ERR, "%s: gcalloc() resourcegroup info failed (%m)", fname);
            reply.status(ZORE_NO_MEM);
            return -1;
        }
    }
    // The size is the header, 4 bytes for the count, and each encoded entry plus 4; an oversize
    // list returns -1 without a status reply.
    long long size = ZOR_MSGHDR_SIZE + 4LL;
    for (int i = 0; i < out.rec.count; i++) size += xdrlen_zor_hostgroupinfo(&out.rec.infos[i]) + 4;
    if (size > ZOR_CHAN_MAXBODY || reply.body(&out.rec, xdr_zor_hostgroupinfo_list, false,
                                              "%s: encode resourcegroupinfo failed") != 0)
        return -1;
    return 0;
}

namespace {

// Size hint of the tree dump: doubles when a dump outgrows it, and comes
// down to twice a dump that used less than a quarter of it.
size_t treeLength = 1048576;

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The first vsnprintf only measures the result. The string then grows by n + 1 so the terminator
// fits, is formatted from a va_copy because the first pass used up ap, and is trimmed back to n.
void appendf(std::string &s, const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = s.size();
        s.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        s.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Only groups bound to this tree are dumped. Accounts of hosts that are not OK are skipped unless
// ignoreHostState is set, so free and standby count only printed accounts while total slots come
// from the group.
void dumpTreeGroups(std::string &text, ConsumerTree *tree) {
    eachGroup([&](HostGroup *g) {
        if (g->policy != tree) return;
        appendf(text, "resource group: %s\n", g->name);
        text += "host accounts:\n ";
        int free = 0, standby = 0;
        auto account = [&](HostAcct *a) {
            if (a->host && a->host->state != HOST_OK && !zkd->ignoreHostState) return;
            appendf(text, "%-38s total %d, free %d, allocated %d, standby %d\n ", hacctName(a),
                    a->slots.numSlots, a->slots.numFree, a->slots.numSlots - a->slots.numFree,
                    a->slots.numAffinity);
            free += a->slots.numFree;
            standby += a->slots.numAffinity;
        };
        eachAcct(g->freeList, account);
        eachAcct(g->busyList, account);
        appendf(text, "\ntotal slots: %d free %d allocated %d standby %d\n", g->totalSlots, free,
                g->totalSlots - free, standby);
    });
}

// Called by treewalk for each node; nodes without a weight print nothing, and 0 is always
// returned.
int dumpNode(ConsumerNode *n, ConsumerTree *, void *arg) {
    weight *w = n ? nodeweight(n) : nullptr;
    if (!w) return 0;
    std::string &text = *static_cast<std::string *>(arg);
    appendf(text, "\nconsumer: %s  priority: %d\n", n->path ? n->path : "", w->priority);
    appendf(text, "total slots %d use %d\n", w->totalBasket.total, w->totalBasket.use);
    const basket &own = w->ownBasket;
    if (own.own > 0)
        appendf(text, "own %d free %d use %d total %d\n", own.own, own.free, own.use, own.total);
    const basket &sh = w->shareBasket;
    appendf(text, "   share %d dshare %4.2f ", sh.share, sh.dshare);
    // An INT_MAX limit is printed as "-".
    if (sh.shareLimit == INT_MAX)
        text += "limit - ";
    else
        appendf(text, "limit %d ", sh.shareLimit);
    appendf(text, "planned %d used %d free %d recalled %d total %d\n", sh.planned, sh.use,
            sh.free + sh.free2, sh.reserve, sh.free + sh.free2 + sh.use);
    if (w->borrowFrom && w->borrowFrom->num > 0) {
        appendf(text, "   borrow use %d ", w->borrowBasket.use);
        if (w->borrowBasket.borrowLimit == INT_MAX)
            text += " limit - \n";
        else
            appendf(text, " limit %d \n", w->borrowBasket.borrowLimit);
        text += "   borrow from: ";
        // Bound trees hold the lenders' nodes.
        for (link_t *c = w->borrowFrom->next; c; c = c->next) {
            auto *lender = static_cast<ConsumerNode *>(c->ptr);
            appendf(text, "%s  ", lender && lender->path ? lender->path : "");
        }
        text += "\n";
    }
    if (w->lendTo && w->lendTo->num > 0) {
        appendf(text, "   lend lent %d", w->lendBasket.lent);
        if (w->lendBasket.lendLimit == INT_MAX)
            text += " limit - \n";
        else
            appendf(text, " limit %d\n", w->lendBasket.lendLimit);
        for (link_t *c = w->lendTo->next; c; c = c->next) {
            auto *r = static_cast<basket *>(c->ptr);
            appendf(text, "      %s lend %d lent %d\n", r->name ? r->name : "", r->lend, r->lent);
        }
    }
    return 0;
}

std::string treeDump() {
    std::string text;
    text.reserve(treeLength);
    int trees = 0;
    for (ConsumerTree *t = forest.pcb; t; t = t->next) trees++;
    // The dump starts with the number of trees; a line of # separates one tree from the next.
    appendf(text, "%d ", trees);
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        if (t != forest.pcb) text += "##############################################\n";
        dumpTreeGroups(text, t);
        treewalk(t, dumpNode, &text);
    }
    while (text.size() + ZOR_MSGHDR_SIZE > treeLength) treeLength *= 2;
    if (text.size() < treeLength / 4) treeLength = std::max<size_t>(2 * text.size(), 1);
    return text;
}

}  // namespace

int zorgettree(channel_t *chan, XDR *, zor_msghdr *) {
    // The builder passed here makes the text when the reply is sent.
    return replyWithText(chan, ZOR_CONSUMER_TREE_REPLY, treeDump, "zorgettree",
                         "%s: failed to send to %s");
}

namespace {

// Every forest record (one per leaf consumer name), in table order.
template <class F>
void eachForestRecord(F fn) {
    // Without a leaf table, nothing is visited.
    hashtab_t *leafs = getforestleafs();
    if (!leafs) return;
    hashwalk_t w;
    hashwalkinit(leafs, &w);
    while (auto *rec = static_cast<ConsumerNode *>(hashwalk(&w)))
        if (nodeweight(rec)) fn(rec);
    hashwalkend(&w);
}

template <class F>
void eachAlloc(link_t *queue, F fn) {
    if (!queue) return;
    // The queue's head link is skipped, as are links with no allocation.
    for (link_t *c = queue->next; c; c = c->next)
        if (c->ptr) fn(static_cast<Allocation *>(c->ptr));
}

int queued(const link_t *queue) {
    return queue ? queue->num : 0;
}

// For each consumer, prints its waiting and running counts, then each allocation with its hosts'
// free slots, eight to a line: ten hosts give a line break after the 8th and another after the
// 10th.
std::string allocDump() {
    std::string text;
    eachForestRecord([&](ConsumerNode *rec) {
        weight *w = nodeweight(rec);
        appendf(text, "consumer %s allocations waiting %d running %d\n", rec->name,
                queued(w->walloc), queued(w->ralloc));
        auto list = [&](link_t *queue, const char *label) {
            eachAlloc(queue, [&](Allocation *a) {
                appendf(text, " allocid %s %s use %d max %d min %d tile %d\n", a->id, label, a->use,
                        a->max, a->min, a->tile);
                int n = 0;
                eachAcct(a->hosts, [&](HostAcct *h) {
                    appendf(text, " %s %d", hacctName(h), h->slots.numFree);
                    if (++n % 8 == 0) text += "\n";
                });
                if (n % 8 != 0) text += "\n";
            });
        };
        list(w->walloc, "WAIT");
        list(w->ralloc, "RUN");
    });
    return text;
}

}  // namespace

int zorgetalloc(channel_t *chan, XDR *, zor_msghdr *) {
    return replyWithText(chan, ZOR_ALLOC_STATUS_REPLY, allocDump, "zorgetalloc",
                         "%s: failed to enqueue/send data to %s");
}

namespace {

// Appends the client form of each allocation of the queue that passes the
// filters: its consumer path, and its client's user where the filter names one.
int addaocOfAlloc(link_t *allocs, std::vector<zor_allocation_t> *out,
                  const std::function<const char *(Allocation *)> &userFilter,
                  const char *consumer) {
    // A consumer filter requires an exact match. The user filter returns the user to require, or
    // null for none. An allocation that mkzoralloc cannot convert is skipped.
    eachAlloc(allocs, [&](Allocation *a) {
        if (consumer && (!a->consumer || strcmp(a->consumer, consumer) != 0)) return;
        const char *user = userFilter ? userFilter(a) : nullptr;
        if (user && (!a->client || !a->client->user || strcmp(a->client->user, user) != 0)) return;
        zor_allocation_t z{};
        if (mkzoralloc(a, &z) == 0) out->push_back(z);
    });
    return 0;
}

}  // namespace

int zorgetconsumeralloc(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetconsumeralloc";
    Replier reply(chan, header, ZOR_CONSUMERALLOC_INFO_REPLY, fname);
    OwnedText pathOwner(nullptr, free);
    if (!decodeText(xdrs, reply, fname, "%s: xdr consumerhosts request failed", &pathOwner))
        return -1;
    char *path = pathOwner.get();
    // Under a security plug-in a caller sees everything it administers and,
    // elsewhere, only the allocations of its own user.
    std::function<const char *(Allocation *)> filter;
    std::string user;
    // The user filter applies only when a security plug-in is configured.
    if (zkd->secPlugin && *zkd->secPlugin) {
        const char *who = channelUser(chan);
        if (!who) {
            // A caller with no known user gets a bare header with code 45 and no list.
            zor_msghdr h = reply.header(45);
            if (enqueueheader2(chan, &h) < 0) {
                zor_syslog(LOG_ERR, "%s: enqueueheader2() failed", fname);
                return -1;
            }
            return 0;
        }
        user = who;
        // Cluster administrators get no filter. Anyone else sees an allocation only if they
        // administer its consumer or own it.
        if (checkAccess(chan, ACCESS_CLUSTER_ADMIN, nullptr) != 0)
            filter = [chan, &user](Allocation *a) -> const char * {
                return checkAccess(chan, ACCESS_CONSUMER_ADMIN, a->consumer) != 0 ? user.c_str()
                                                                                  : nullptr;
            };
    }
    std::vector<zor_allocation_t> found;
    // An empty or null path, or "/", collects running then waiting allocations of every consumer.
    if (!path || !*path || strcmp(path, "/") == 0) {
        eachForestRecord([&](ConsumerNode *rec) {
            addaocOfAlloc(nodeweight(rec)->ralloc, &found, filter, nullptr);
            addaocOfAlloc(nodeweight(rec)->walloc, &found, filter, nullptr);
        });
    } else if (ConsumerNode *rec = getforestleaf(path); rec && nodeweight(rec)) {
        // A path containing a slash also requires each allocation's consumer to equal it exactly;
        // a bare name takes all of the leaf's allocations.
        const char *only = strchr(path, '/') ? path : nullptr;
        addaocOfAlloc(nodeweight(rec)->ralloc, &found, filter, only);
        addaocOfAlloc(nodeweight(rec)->walloc, &found, filter, only);
    }
    zor_allocation_info_reply_t list{};
    list.count = static_cast<int>(found.size());
    // The list points into found; the converted allocations are freed after sending, whatever the
    // result.
    list.allocations = found.data();
    long long size =
        ZOR_MSGHDR_SIZE + static_cast<long long>(xdrlen_zor_allocation_info_reply(&list));
    int rc = -1;
    if (size > ZOR_CHAN_MAXBODY) {
        zor_syslog(LOG_ERR, "%s: gcalloc() reply buffer failed (%m)", fname);
        reply.status(ZORE_NO_MEM);
    } else {
        rc = reply.body(&list, xdr_zor_allocation_info_reply, false,
                        "%s: call xdr_zor_allocation_info_reply() failed");
    }
    for (zor_allocation_t &z : found) freezoralloc(&z);
    return rc;
}

namespace {

// Visits leaves through child and right links in order; a node with no child is itself the leaf.
void eachLeafBelow(ConsumerNode *n, const std::function<void(ConsumerNode *)> &fn) {
    if (!n->child) {
        fn(n);
        return;
    }
    for (ConsumerNode *c = n->child; c; c = c->right) eachLeafBelow(c, fn);
}

// The path of a node without its tree's root component: "/T/a/b" -> "/a/b".
std::string pathBelowRoot(const ConsumerNode *n) {
    const char *p = n->path ? n->path : "";
    // A path of "/T" or one without a leading slash gives "/".
    const char *rest = *p == '/' ? strchr(p + 1, '/') : nullptr;
    return rest ? rest : "/";
}

void freeHoc(void *v) {
    auto *hoc = static_cast<zor_hocinfo_t *>(v);
    if (!hoc) return;
    // Each host's slot counter is freed with the table, then the entry.
    hashfree(hoc->hosts, free);
    free(hoc);
}

}  // namespace

int getconsumerhosts(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "getconsumerhosts";
    Replier reply(chan, header, ZOR_CONSUMERHOSTS_INFO_REPLY, fname);
    OwnedText pathOwner(nullptr, free);
    if (!decodeText(xdrs, reply, fname, "%s: xdr consumerhosts request failed", &pathOwner))
        return -1;
    char *path = pathOwner.get();
    // Keys are paths below the tree root; the guard frees every entry with freeHoc on every
    // return.
    std::unique_ptr<hashtab_t, void (*)(hashtab_t *)> table(
        hashmake(11), [](hashtab_t *t) { hashfree(t, freeHoc); });
    if (!table) {
        zor_syslog(LOG_ERR, "%s: calloc() reply buffer failed (%m)", fname);
        reply.status(ZORE_NO_MEM);
        return -1;
    }
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        // Trees without resource groups are skipped.
        if (!t->groups || t->groups->num == 0) continue;
        ConsumerNode *node = nodelookup(t, path ? path : "");
        if (!node) continue;
        eachLeafBelow(node, [&](ConsumerNode *leaf) {
            std::string key = pathBelowRoot(leaf);
            // The same path below the root in several trees shares one entry, so slots are added
            // across trees.
            auto *hoc = static_cast<zor_hocinfo_t *>(hashlookup(table.get(), key.c_str()));
            if (!hoc) {
                hoc = static_cast<zor_hocinfo_t *>(calloc(1, sizeof(zor_hocinfo_t)));
                if (!hoc) return;
                hoc->hosts = hashmake(11);
                hashinstall(table.get(), key.c_str(), hoc);
            }
            // The allocations are read from the weight of the leaf's brother node.
            weight *w = leaf->brother ? nodeweight(leaf->brother) : nullptr;
            if (!w) return;
            auto add = [&](Allocation *a) {
                eachAcct(a->hosts, [&](HostAcct *h) {
                    // Only accounts that belong to this leaf count; free slots add up per host
                    // name, so allocations holding 2 and 3 on one host give 5.
                    if (h->policyNode != leaf) return;
                    const char *name = hacctName(h);
                    auto *slots = static_cast<int *>(hashlookup(hoc->hosts, name));
                    if (!slots) {
                        slots = static_cast<int *>(calloc(1, sizeof(int)));
                        if (!slots) return;
                        hashinstall(hoc->hosts, name, slots);
                    }
                    *slots += h->slots.numFree;
                });
            };
            eachAlloc(w->ralloc, add);
            eachAlloc(w->walloc, add);
        });
    }
    long long size =
        ZOR_MSGHDR_SIZE + static_cast<long long>(xdrlen_consumerhosts_reply(table.get()));
    if (size > ZOR_CHAN_MAXBODY) {
        zor_syslog(LOG_ERR, "%s: calloc() reply buffer failed (%m)", fname);
        reply.status(ZORE_NO_MEM);
        return -1;
    }
    if (reply.body(table.get(), xdr_consumerhosts_reply, false,
                   "%s: call xdr_consumerhosts_reply failed") != 0)
        return -1;
    return 0;
}

namespace {

struct AvailReply {
    int values[4];
};

// Encodes the four values in order: in use, available now, obtainable, reclaimable.
bool_t availReplyBody(XDR *xdrs, AvailReply *r, zor_msghdr *) {
    for (int &v : r->values)
        if (!zor_xdr_int(xdrs, &v)) return FALSE;
    return TRUE;
}

int capToInt(long long v) {
    // Sums outside int are clamped: 3000000000 is sent as INT_MAX.
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace

int zorgetavailresourcesforconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorgetavailresourcesforconsumer";
    Replier reply(chan, header, ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY, fname);
    char *consumer = nullptr;
    char *group = nullptr;
    // The group is decoded only after the consumer succeeded; both strings are copied and freed
    // before the result is checked.
    const bool decoded = xdr_string2(xdrs, &consumer) && xdr_string2(xdrs, &group);
    const std::string consumerText = consumer ? consumer : "";
    const std::string groupText = group ? group : "";
    free(consumer);
    free(group);
    if (!decoded) {
        zor_syslog(LOG_ERR, "%s: protocol error for ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER", fname);
        return reply.status(ZORE_XDR);
    }
    AvailSums sums{};
    // Any nonzero result from availForConsumer becomes the reply status.
    if (int rc = availForConsumer(consumerText.c_str(), groupText.c_str(), &sums); rc != 0)
        return reply.status(rc);
    AvailReply body{{capToInt(sums.inUse), capToInt(sums.availableNow), capToInt(sums.obtainable),
                     capToInt(sums.reclaimable)}};
    const int rc = reply.body(&body, availReplyBody);
    if (rc < 0) zor_syslog(LOG_ERR, "%s: failed in enqueue data to %s", fname, "client");
    return rc;
}

void infoQueryHandlers() {
    // Each row binds a query opcode to its handler; zorRegisterRows installs the whole table.
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER, zorgetavailresourcesforconsumer},
        {ZOR_CONSUMERHOSTS_INFO, getconsumerhosts, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_ALLOC_STATUS, zorgetalloc},
        {ZOR_CONSUMERALLOC_INFO, zorgetconsumeralloc, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CONSUMER_TREE, zorgettree},
        {ZOR_HOST_INFO, zorhostinfo, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_HOST_SUMMARY, zorhostsummary, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_MASTER_LIST, zormasterlist, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_HOST_TYPES, zorhosttype, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_HOSTGROUP_INFO, gethostgroupinfo, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    zorRegisterRows(kRows);
}
