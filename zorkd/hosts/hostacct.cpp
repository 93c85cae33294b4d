/*
 * Keeps the host accounts through which host groups and allocations count slots on each host, and
 * moves them between each group's free and busy list and table. An account takes its slot count
 * from the group's formula, the group's fixed count or the host's own slots, and a group-wide
 * entry in the group's host table records that source. eatNslots takes slots and feedHostGroup
 * gives them back, and both book or release shared-resource amounts on the account.
 * updHostGroupSlots derives a group's totals from its accounts. Name lookups fall back to an index
 * by first label, so another spelling of a host still finds its account.
 */
#include "zorkd/hosts/hostacct.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"

// Values up to HOST_SLOTS_MAX, negative ones included, pass through unchanged; a larger value is
// logged and cut to the maximum.
int boundHostSlots(int v, const char *host) {
    if (v <= HOST_SLOTS_MAX) return v;
    zor_syslog(LOG_WARNING, "boundHostSlots: %d slots for host %s cut to %d", v,
               host ? host : "", HOST_SLOTS_MAX);
    return HOST_SLOTS_MAX;
}

namespace {

// A null host counts as usable here; callers always pass a host.
bool hostUnusable(const HostRecord *h) {
    return h && (h->state == HOST_UNAVAIL || (h->status & HOST_STAT_LDM_UNAVAIL));
}

int formulaValue(HostGroup *g, HostRecord *h) {
    return exprValue(static_cast<ResReqQ *>(g->slotsExpr), h);
}

// Whether the allocation's shared-resource use limits and books on the account.
bool resLimited(const HostGroup *g, const HostAcct *acct, const Allocation *alloc) {
    if (!alloc || !alloc->compiledResReq) return false;
    const char *name;
    int amount;
    // Only item 0 is tested, so a requirement with no rusage items never limits the account.
    if (!rusageItem(static_cast<const ResReq *>(alloc->compiledResReq), 0, &name, &amount))
        return false;
    // Bit 0x1 on either the account or the allocation exempts it from booking, and so do exclusive
    // groups.
    if ((acct->flags & 0x1) || (alloc->flags & 0x1)) return false;
    return !groupExclusive(g);
}

// The name is copied into the same gcalloc block right after the booking, so the booking and its
// name stay together.
RusageBooking *newBooking(const char *name, long long amount) {
    size_t n = strlen(name) + 1;
    auto *b = static_cast<RusageBooking *>(gcalloc(1, sizeof(RusageBooking) + n));
    b->name = reinterpret_cast<char *>(b + 1);
    memcpy(b->name, name, n);
    b->amount = amount;
    return b;
}

// The first booking whose name matches, ignoring case, wins; a queue that was never made yields
// null.
RusageBooking *findBooking(link_t *q, const char *name) {
    if (!q) return nullptr;
    link_t *cur;
    initLinkWalk(q, &cur);
    while (auto *b = static_cast<RusageBooking *>(walkLink(&cur)))
        if (strcasecmp(b->name, name) == 0) return b;
    return nullptr;
}

// The configured amount of a shared resource on the host.
long long configuredRes(HostRecord *h, const char *name) {
    // The first shared-resource entry with this name that has a value for the host's name gives
    // the amount, parsed by strtoll. When no entry matches, the host's load index is used only if
    // dynamic metrics are on, and 0 otherwise.
    for (int i = 0; i < hostTable.nsharedres_list; i++) {
        SharedRes &r = hostTable.sharedres_list[i];
        if (strcasecmp(r.name, name) != 0 || !r.hosts || !h) continue;
        auto *v = static_cast<const char *>(hashlookup(r.hosts, h->hostName));
        if (!v) continue;
        return strtoll(v, nullptr, 10);
    }
    if (zkd && zkd->rusageDynamicMetrics) return hostLoadIndex(h, name);
    return 0;
}

// Both the list and the table must hold the account; the table is keyed by hacctName.
void removeFrom(list_ *l, hashtab_t *t, HostAcct *a) {
    listremove(l, a);
    hashremove(t, hacctName(a));
}

}  // namespace

// An account tied to a host takes the host's name. A group-wide entry has no host and uses its own
// copy of the name.
const char *hacctName(const HostAcct *a) {
    return a->host ? a->host->hostName : a->name;
}

bool isLostAndFound(const HostGroup *g) {
    return g && g->name && strcmp(g->name, LOST_AND_FOUND) == 0;
}

bool groupExclusive(const HostGroup *g) {
    return g && g->policy && g->policy->distributePolicy == 2;
}

// Keeps a group's busy list and table in step with its free ones; only a move to free counts in
// freeJoins.
void hacctToBusy(HostGroup *g, HostAcct *a) {
    removeFrom(g->freeList, g->freeTab, a);
    listpush(g->busyList, a);
    hashinstall(g->busyTab, hacctName(a), a);
}

void hacctToFree(HostGroup *g, HostAcct *a) {
    removeFrom(g->busyList, g->busyTab, a);
    listpush(g->freeList, a);
    hashinstall(g->freeTab, hacctName(a), a);
    g->freeJoins++;
}

// Returns a zeroed account whose allocs link exists, so callers can walk it at once.
HostAcct *makehostacct() {
    auto *a = static_cast<HostAcct *>(gcalloc(1, sizeof(HostAcct)));
    a->allocs = initLink();
    return a;
}

namespace {

// Names of one host share their first label, so a miss of the exact lookup
// only needs the entries with the same first label. The index of a table is
// valid while the table has had no install or removal since it was built.
struct LabelIndex {
    // A copy of the table's nextSerial and nentries taken when the index was built. The -1 start
    // never matches a real count, so a new index is always built on first use.
    unsigned long serial = 0;
    int entries = -1;
    std::unordered_map<std::string, std::vector<HostAcct *>> byLabel;
};
// One index per table, keyed by the table's address; it stays until forgetHostAcctIndex erases it.
std::unordered_map<const hashtab_t *, LabelIndex> labelIndexes;

// The text before the first dot, in lower case: "Node7.a.b" gives "node7", and a name with no dot
// gives the whole name.
std::string firstLabel(const char *name) {
    std::string l(name, strcspn(name, "."));
    for (char &ch : l) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return l;
}

// The index is rebuilt by walking every entry whenever the table's serial or entry count differs
// from the copy, so any install or removal made by other code invalidates it.
LabelIndex &indexOf(hashtab_t *table) {
    LabelIndex &ix = labelIndexes[table];
    if (ix.serial == table->nextSerial && ix.entries == table->nentries) return ix;
    ix.byLabel.clear();
    hashwalk_t w;
    hashwalkinit(table, &w);
    while (auto *a = static_cast<HostAcct *>(hashwalk(&w)))
        if (const char *n = hacctName(a)) ix.byLabel[firstLabel(n)].push_back(a);
    hashwalkend(&w);
    ix.serial = table->nextSerial;
    ix.entries = table->nentries;
    return ix;
}

}  // namespace

// The index's currency is checked before hashinstall, because the install changes the table's
// serial. A current index gets the new account appended and stays current; a stale one is left for
// the next lookup to rebuild.
void installHostAcct(hashtab_t *table, const char *name, HostAcct *acct) {
    auto it = labelIndexes.find(table);
    bool current = it != labelIndexes.end() && it->second.serial == table->nextSerial &&
                   it->second.entries == table->nentries;
    hashinstall(table, name, acct);
    if (!current) return;
    it->second.byLabel[firstLabel(name)].push_back(acct);
    it->second.serial = table->nextSerial;
    it->second.entries = table->nentries;
}

void forgetHostAcctIndex(const hashtab_t *table) {
    labelIndexes.erase(table);
}

// The exact lookup comes first; only a miss builds or uses the label index and tests each
// candidate with zor_samehost.
HostAcct *findHostAcct(const char *name, hashtab_t *table) {
    if (!name || !table) return nullptr;
    if (auto *a = static_cast<HostAcct *>(hashlookup(table, name))) return a;
    LabelIndex &ix = indexOf(table);
    auto it = ix.byLabel.find(firstLabel(name));
    if (it == ix.byLabel.end()) return nullptr;
    // Two spellings of one host: the first the index holds wins.
    HostAcct *found = nullptr;
    for (HostAcct *a : it->second)
        if (zor_samehost(hacctName(a), name)) {
            found = a;
            break;
        }
    return found;
}

// Makes the per-host account for group g, links it to the host, and finds or makes the group-wide
// entry that shares the host's name. On success the account sits in the free or busy table under
// the host's name. It returns null, undoing everything made, when the group has no host table.
HostAcct *addHostAcct2Group(HostGroup *g, HostRecord *h) {
    static const char fname[] = "addHostAcct2Group";
    HostAcct *a = makehostacct();
    a->host = h;
    pushLink(h->hostAccts, a);
    HostAcct *entry = findHostAcct(h->hostName, g->hostTab);
    // The account takes the entry's slot block without its booking queue. A nonzero slot count
    // there skips the choice of source below.
    if (entry) {
        a->slots = entry->slots;
        a->slots.rusage = nullptr;  // bookings belong to one account only
    } else {
        entry = makehostacct();
        entry->name = gstrdup(h->hostName);
        entry->group = g;
        if (g->hostTab) installHostAcct(g->hostTab, entry->name, entry);
        if (!g->hostTab) {
            removeLink(h->hostAccts, a);
            freeLink(entry->allocs);
            free(entry->name);
            free(entry);
            freeLink(a->allocs);
            free(a);
            return nullptr;
        }
    }
    if (a->slots.numSlots == 0) {
        // The source is recorded as 2 for the formula, 0 for the group's availableSlots and 1 for
        // the host's own block. updHostAcctsInGroups follows only source 1 and
        // updHostAcctsSlotsByExpr only source 2.
        if (g->slotsExpr) {
            int v = formulaValue(g, h);
            // A formula result of 0 or less gives zero slots, so the account goes to the busy
            // list; the warning is logged only when the host is usable.
            if (v <= 0) {
                a->slots.numSlots = a->slots.numFree = 0;
                if (hostUnusable(h))
                    zor_syslog(LOG_DEBUG,
                               "%s: group %s host %s is in UNAVAIL state, re-evaluate slots "
                               "formula later",
                               fname, g->name, h->hostName);
                else
                    zor_syslog(LOG_WARNING,
                               "%s: The slots formula %s gets result %d on the host %s, ignored. "
                               "Set the number of slots as 0.",
                               fname, g->slotsFormula, v, h->hostName);
            } else {
                a->slots.numSlots = a->slots.numFree = boundHostSlots(v, h->hostName);
            }
            a->slots.slotSource = 2;
        } else if (g->availableSlots > 0) {
            a->slots.numSlots = a->slots.numFree = g->availableSlots;
            a->slots.slotSource = 0;
        } else {
            a->slots = h->slots;
            a->slots.rusage = nullptr;
            a->slots.slotSource = 1;
        }
        entry->slots.slotSource = a->slots.slotSource;
    }
    a->group = g;
    // An account with no free slot starts busy. Free entries are put at the head of the list and
    // counted in freeJoins.
    if (a->slots.numFree <= 0) {
        listprepend(g->busyList, a);
        hashinstall(g->busyTab, h->hostName, a);
    } else {
        listprepend(g->freeList, a);
        hashinstall(g->freeTab, h->hostName, a);
        g->freeJoins++;
    }
    // Only an OK host adds to the group totals here; updHostGroupSlots recomputes them from every
    // account.
    if (h->state == HOST_OK) {
        g->totalSlots += a->slots.numSlots;
        g->freeSlots += a->slots.numFree;
    }
    char status[16];
    snprintf(status, sizeof status, "0x%x", h->status);
    zor_syslog(LOG_DEBUG, "%s: host %s added to group %s with slots %d in state 0x%x status %s %d",
               fname, h->hostName, g->name, a->slots.numSlots, h->state, status,
               a->slots.slotSource);
    return a;
}

// For lost-and-found, only totalSlots is recomputed, from the free list alone, and freeSlots is
// left as it was. Otherwise both totals are reset and summed over both lists, each walked as a
// circular list from the header's forw back to the header. totals, when given, is added to and not
// reset: [0] takes the total and [1] the free slots.
void updHostGroupSlots(HostGroup *g, int *totals) {
    static const char fname[] = "updHostGroupSlots";
    if (isLostAndFound(g)) {
        int all = 0;
        for (auto *a = reinterpret_cast<HostAcct *>(g->freeList->forw);
             a != reinterpret_cast<HostAcct *>(g->freeList); a = a->forw)
            all += a->slots.numSlots;
        g->totalSlots = all;
        return;
    }
    g->totalSlots = g->freeSlots = 0;
    for (list_ *l : {g->freeList, g->busyList}) {
        for (auto *a = reinterpret_cast<HostAcct *>(l->forw); a != reinterpret_cast<HostAcct *>(l);
             a = a->forw) {
            HostRecord *h = a->host;
            bool unusable = h && (h->state != HOST_OK || (h->status & HOST_STAT_LDM_UNAVAIL));
            // An unusable host adds only its held slots: with 8 slots and 3 free it adds 5 to the
            // total and nothing to the free count. Setting ignoreHostState counts it in full.
            if (!(zkd && zkd->ignoreHostState) && unusable) {
                char status[16];
                snprintf(status, sizeof status, "0x%x", h->status);
                zor_syslog(LOG_DEBUG, "%s: host %s status %s slots not usable for scheduling",
                           fname, h->hostName, status);
                int held = a->slots.numSlots - a->slots.numFree;
                g->totalSlots += held;
                if (totals) totals[0] += held;
            } else {
                g->totalSlots += a->slots.numSlots;
                g->freeSlots += a->slots.numFree;
                if (totals) {
                    totals[0] += a->slots.numSlots;
                    totals[1] += a->slots.numFree;
                }
            }
        }
    }
    zor_syslog(LOG_DEBUG, "%s: group %s host accounts %d slots %d", fname, g->name,
               g->freeList->num + g->busyList->num, g->totalSlots);
}

// Recomputes every group in resGroups.hgtab without collecting totals.
void updAllHostGroupSlots() {
    if (!resGroups.hgtab) return;
    hashwalk_t w;
    hashwalkinit(resGroups.hgtab, &w);
    while (auto *g = static_cast<HostGroup *>(hashwalk(&w))) updHostGroupSlots(g, nullptr);
    hashwalkend(&w);
}

// For each rusage item, the room left is the configured amount less the bookings of every account
// on the host, and that room divided by the per-slot amount caps the result, which starts at n.
// For example, configured 10, booked 4 and amount 3 leave 6, which gives 2 slots, so n=5 becomes
// 2. An amount of 0 or less allows 0 slots.
int getSlotsByRes(Allocation *alloc, HostAcct *acct, int n) {
    static const char fname[] = "getSlotsByRes";
    if (!alloc || !alloc->compiledResReq) return n;
    HostRecord *h = acct->host;
    int result = n;
    const char *name;
    int amount;
    const auto *req = static_cast<const ResReq *>(alloc->compiledResReq);
    for (int i = 0; rusageItem(req, i, &name, &amount); i++) {
        long long configured = configuredRes(h, name);
        long long consumed = 0;
        if (h && h->hostAccts) {
            link_t *cur;
            initLinkWalk(h->hostAccts, &cur);
            while (auto *other = static_cast<HostAcct *>(walkLink(&cur)))
                if (RusageBooking *b = findBooking(other->slots.rusage, name))
                    consumed += b->amount;
        }
        // A configured value that dropped below what is booked leaves no room,
        // never a negative count that would raise the free slots.
        long long left = std::max(0LL, configured - consumed);
        long long slots = amount > 0 ? left / amount : 0;
        slots = std::min<long long>(slots, INT_MAX);
        zor_syslog(LOG_DEBUG,
                   "%s: for res %s on %s, the configured is %d, the consumed is %d, slots can "
                   "work for current alloc is %d, the prvious num is %d.",
                   fname, name, hacctName(acct), static_cast<int>(configured),
                   static_cast<int>(consumed), static_cast<int>(slots), result);
        result = std::min<long long>(result, slots);
    }
    return result;
}

// Adds n times the per-slot amount to the account's booking for each item, so a negative n
// releases. The queue and the booking are made on first use, and an amount never drops below 0.
void upResOnHost(HostAcct *acct, Allocation *alloc, int n) {
    static const char fname[] = "upResOnHost";
    if (!alloc || !alloc->compiledResReq) return;
    const char *name;
    int amount;
    const auto *req = static_cast<const ResReq *>(alloc->compiledResReq);
    for (int i = 0; rusageItem(req, i, &name, &amount); i++) {
        long long delta = static_cast<long long>(n) * amount;
        if (!acct->slots.rusage) acct->slots.rusage = initLink();
        RusageBooking *b = findBooking(acct->slots.rusage, name);
        if (b) {
            b->amount = std::max(0LL, b->amount + delta);
        } else {
            b = newBooking(name, std::max(0LL, delta));
            enqueueLink(acct->slots.rusage, b);
        }
        zor_syslog(LOG_DEBUG, "%s: for res %s on %s, the consumed is %d at location 2.", fname,
                   name, hacctName(acct),
                   static_cast<int>(std::min<long long>(b->amount, INT_MAX)));
    }
}

// Takes up to n free slots of the given type and returns how many were taken. When the account is
// limited and shared resources exist, n is first cut by getSlotsByRes.
int eatNslots(HostGroup *g, HostAcct *a, int n, int slotType, Allocation *alloc) {
    static const char fname[] = "eatNslots";
    SlotBlock &s = a->slots;
    if (s.numFree <= 0 || n <= 0) return 0;
    bool limited = resLimited(g, a, alloc);
    if (limited && hostTable.nsharedres_list > 0) n = std::max(0, getSlotsByRes(alloc, a, n));
    // Type 0 takes affinity slots and uses them up, type 1 takes only the free slots beyond the
    // affinity count, and types 2 and 3 take any free slot. For example, with 4 free and 3
    // affinity, type 1 with n=5 takes 1; an unknown type takes none.
    switch (static_cast<unsigned>(slotType)) {
        case 0:
            n = std::min({n, s.numFree, s.numAffinity});
            s.numAffinity -= n;
            break;
        case 1:
            n = std::max(0, std::min(n, s.numFree - s.numAffinity));
            break;
        case 2:
        case 3:
            n = std::min(n, s.numFree);
            break;
        default:
            n = 0;
    }
    s.numFree -= n;
    if (limited && n > 0) upResOnHost(a, alloc, n);
    zor_syslog(LOG_DEBUG, "%s: hostAcct %s slots eaten %d from total %d left %d, slot type %d.",
               fname, hacctName(a), n, s.numSlots, s.numFree, slotType);
    // The account moves to busy only if the free table holds this very account under its name;
    // lost-and-found accounts stay on the free list.
    if (s.numFree == 0 && !isLostAndFound(g) && hashlookup(g->freeTab, hacctName(a)) == a)
        hacctToBusy(g, a);
    return n;
}

// Gives slots back to the group's account with the same host name as allocAcct, and returns it, or
// null when the group holds none. A busy account gets its free count set to n, kept within 0 and
// numSlots, and moves to free if that count is positive. A free account has n added and capped at
// numSlots. Bookings are released by the slots restored.
HostAcct *feedHostGroup(HostAcct *allocAcct, int n, int b, int flags, Allocation *alloc) {
    static const char fname[] = "feedHostGroup";
    HostGroup *g = allocAcct->group;
    const char *name = hacctName(allocAcct);
    HostAcct *a;
    if (!isLostAndFound(g)) {
        a = static_cast<HostAcct *>(hashlookup(g->busyTab, name));
        if (a) {
            a->slots.numFree = std::max(0, std::min(n, a->slots.numSlots));
            if (resLimited(g, a, alloc)) upResOnHost(a, alloc, -a->slots.numFree);
            if (a->slots.numFree > 0) hacctToFree(g, a);
        } else {
            a = static_cast<HostAcct *>(hashlookup(g->freeTab, name));
            if (!a) return nullptr;  // the caller broke the accounting
            a->slots.numFree += n;
            if (resLimited(g, a, alloc)) upResOnHost(a, alloc, -n);
            a->slots.numFree = std::min(a->slots.numFree, a->slots.numSlots);
        }
        // Flag 0x10 adds b affinity slots and 0x20 removes them down to 0. Outside lost-and-found
        // 0x10 is tested first; inside it 0x20 is.
        if (flags & 0x10)
            a->slots.numAffinity += b;
        else if (flags & 0x20)
            a->slots.numAffinity = std::max(0, a->slots.numAffinity - b);
    } else {
        a = static_cast<HostAcct *>(hashlookup(g->freeTab, name));
        if (!a) return nullptr;
        if (flags & 0x20)
            a->slots.numAffinity = std::max(0, a->slots.numAffinity - b);
        else if (flags & 0x10)
            a->slots.numAffinity += b;
        // Here n shrinks the lost-and-found account itself, which leaves the group and its host
        // once it has neither slots nor affinity.
        a->slots.numSlots -= n;
        if (a->slots.numSlots <= 0 && a->slots.numAffinity <= 0) {
            removeFrom(g->freeList, g->freeTab, a);
            if (a->host) removeLink(a->host->hostAccts, a);
        }
    }
    // Recalled affinity drops by b but not below 0: with 2 recalled and b=5, it becomes 0.
    a->slots.numRecalledAffinity -= std::min(b, a->slots.numRecalledAffinity);
    zor_syslog(LOG_DEBUG, "%s: group %s host %s has %d total affinity, %d under recalled affinity.",
               fname, g->name, name, a->slots.numAffinity, a->slots.numRecalledAffinity);
    return a;
}

// Applies the new CPU count from fresh to the host's accounts of source 1, moving each between
// lists as its free count crosses 0. Both steps can run: 2 slots with an old max of 8 and a new
// count of 6 first rise to 6, then drop by 2 to 4. An unusable host returns at once and keeps its
// old maxCpus.
void updHostAcctsInGroups(HostRecord *h, HostRecord *fresh) {
    static const char fname[] = "updHostAcctsInGroups";
    if (hostUnusable(h)) return;
    int newcpus = fresh->slots.maxCpus;
    int oldmax = h->slots.maxCpus;
    link_t *cur;
    initLinkWalk(h->hostAccts, &cur);
    while (auto *a = static_cast<HostAcct *>(walkLink(&cur))) {
        if (a->slots.slotSource != 1 || !a->group) continue;
        HostGroup *g = a->group;
        bool lf = isLostAndFound(g);
        if (a->slots.numSlots < newcpus) {
            int d = newcpus - a->slots.numSlots;
            a->slots.numSlots += d;
            a->slots.numFree += d;
            if (!lf && a->slots.numFree > 0 && hashlookup(g->busyTab, h->hostName) == a)
                hacctToFree(g, a);
        }
        if (newcpus < oldmax) {
            int d = oldmax - newcpus;
            a->slots.numSlots -= d;
            a->slots.numFree = std::max(0, a->slots.numFree - d);
            if (!lf && a->slots.numFree == 0 && hashlookup(g->freeTab, h->hostName) == a)
                hacctToBusy(g, a);
        }
        a->slots.maxCpus = newcpus;
        zor_syslog(LOG_DEBUG,
                   "%s: upd hAcct %s group %s newcpus %d oldcpus %d newslots %d newfree %d", fname,
                   h->hostName, g->name, newcpus, oldmax, a->slots.numSlots, a->slots.numFree);
    }
    h->slots.maxCpus = newcpus;
}

// Re-evaluates the slot formula for each source-2 account outside lost-and-found, with results of
// 0 or less treated as 0. On a change, the free count restarts at the new value and loses, for
// each allocation whose own account on this host is in the group, that account's euse plus
// numFree. For example, 8 slots with one allocation holding 3 in use and 2 free leave 3.
void updHostAcctsSlotsByExpr(HostRecord *h) {
    static const char fname[] = "updHostAcctsSlotsByExpr";
    if (hostUnusable(h)) return;
    link_t *cur;
    initLinkWalk(h->hostAccts, &cur);
    while (auto *a = static_cast<HostAcct *>(walkLink(&cur))) {
        HostGroup *g = a->group;
        if (!g || isLostAndFound(g) || a->slots.slotSource != 2) continue;
        int v = formulaValue(g, h);
        if (v <= 0) {
            zor_syslog(LOG_WARNING,
                       "%s: The slots formula %s does not get valid results %d on the host %s, "
                       "ignored. Set the number of slots as 0.",
                       fname, g->slotsFormula, v, h->hostName);
            v = 0;
        }
        v = boundHostSlots(v, h->hostName);
        if (v != a->slots.numSlots) {
            bool hadFree = a->slots.numFree > 0;
            a->slots.numSlots = a->slots.numFree = v;
            link_t *ac;
            if (a->allocs)
                initLinkWalk(a->allocs, &ac);
            else
                ac = nullptr;
            while (auto *alloc = static_cast<Allocation *>(walkLink(&ac))) {
                auto *own = static_cast<HostAcct *>(hashlookup(alloc->hostTab, h->hostName));
                if (!own || own->group != g) continue;
                int held = own->slots.euse + own->slots.numFree;
                a->slots.numFree = held >= a->slots.numFree ? 0 : a->slots.numFree - held;
            }
            bool hasFree = a->slots.numFree > 0;
            if (hadFree && !hasFree) hacctToBusy(g, a);
            if (!hadFree && hasFree) hacctToFree(g, a);
        }
        zor_syslog(LOG_DEBUG, "%s: upd hAcct %s group %s newslots %d newfree %d", fname,
                   h->hostName, g->name, a->slots.numSlots, a->slots.numFree);
    }
    // Host flag 0x4 is cleared only after a pass over a usable host; an unusable host returns
    // early and keeps it.
    h->flags &= ~0x4u;
}
