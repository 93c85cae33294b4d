// Allocation records of the allocation status file and the consumer counters
// of the policy trees: written after each change that matters, rebuilt once
// at start before the containers link to them. The texts of the records'
// fields are zorkd/store/alloc_codec's; here they meet the allocations.
#include "zorkd/sched/alloc_store.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/group_change.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/alloc_codec.h"
#include "zorkd/store/encoders.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

namespace {

// Bit of a host account's flags marking exclusive use. Host-list decoding tests it in two places:
// it lets recalled counts exceed free counts, and it decides whether a nonzero euse is kept.
constexpr int kHostFlagExclusive = 0x4;

// ---- Encoding ----

const char *nodePath(const ConsumerNode *n) {
    // A null node, or a node without a path, is written as LOST_AND_FOUND, so every written entry
    // names some consumer path.
    return n && n->path ? n->path : LOST_AND_FOUND;
}

// The group a host-list entry names: the first group bound to the policy
// tree of the account's consumer, else the account's own.
const char *entryGroup(const HostAcct *h) {
    // The tree is reached through the account's consumer node. When that tree has a named group,
    // that name is written even if the account's own group differs. With neither name available,
    // the empty string is written.
    ConsumerTree *t = h->policyNode ? h->policyNode->tree : nullptr;
    if (t && t->groups && t->groups->num > 0)
        if (auto *g = static_cast<HostGroup *>(peekLink(t->groups)); g && g->name) return g->name;
    return h->group && h->group->name ? h->group->name : "";
}

// The six fields are free, recalled, transfer, host, group and path, in that order. The decoder
// reads exactly six words per entry, so this order and count must stay in step with readHostEntry.
HostEntryText hostEntry(const HostAcct *h) {
    return {h->slots.numFree, h->slots.numRecalled, h->slots.numTransfer, hacctName(h),
            entryGroup(h),    nodePath(h->policyNode)};
}

// Walks the allocation's circular host list, whose head is the sentinel. It fills two parallel
// vectors with one element per host, in the same order. The decoder pairs the i-th host entry with
// the i-th counter entry, so neither list may skip a host.
void encodeAllocHostList_(const Allocation *a, int wrap, std::string &hosts,
                          std::string &counters) {
    std::vector<HostEntryText> entries;
    std::vector<HostCountersText> counts;
    for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
         h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw) {
        entries.push_back(hostEntry(h));
        counts.push_back({h->slots.numAffinity, h->slots.numRecalledAffinity, h->slots.euse,
                          static_cast<int>(h->flags)});
    }
    encodeHostListText(entries, counts, wrap != 0, hosts, counters);
}

// Emits one group per Reclamation record, in list order. Hosts come from the record's hash table
// as full entries; candidates are written by key only, since the table's values are not used.
void encodeReclaimedHostList_(list_ *records, int wrap, std::string &out) {
    std::vector<ReclaimGroupText> groups;
    for (auto *r = reinterpret_cast<Reclamation *>(records->forw);
         r != reinterpret_cast<Reclamation *>(records); r = r->forw) {
        ReclaimGroupText &g = groups.emplace_back();
        if (r->hosts) {
            hashwalk_t walk;
            hashwalkinit(r->hosts, &walk);
            while (auto *h = static_cast<HostAcct *>(hashwalk(&walk))) g.hosts.push_back(hostEntry(h));
            hashwalkend(&walk);
        }
        if (r->candidates) {
            hashwalk_t walk;
            hashwalkinit(r->candidates, &walk);
            char key[256];
            while (hashwalkkey(&walk, key, sizeof key)) g.candidates.emplace_back(key);
            hashwalkend(&walk);
        }
    }
    encodeReclaimText(groups, wrap != 0, out);
}

// Sub-demands whose num is 0 are not written, so recovery does not bring them back. Null groups or
// resreq texts are written as empty strings.
void encodeSubDemands(const Allocation *a, int wrap, std::string &out) {
    std::vector<SubDemandText> subs;
    hashwalk_t walk;
    hashwalkinit(a->subDemands, &walk);
    while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) {
        if (s->num == 0) continue;
        subs.push_back({s->num, s->use, s->groups ? s->groups : "", s->resreq ? s->resreq : ""});
    }
    hashwalkend(&walk);
    encodeSubDemandText(subs, wrap != 0, out);
}

// The static strings are reused on every call and the record points into them through data(). A
// record is therefore only valid until the next writeOne, which is why it is written before
// returning. Every part is encoded with wrap set.
int writeOne(lexer_t *lx, Allocation *a) {
    static std::string hosts, counters, reclaiming, reclaimedText, subs;
    encodeAllocHostList_(a, 1, hosts, counters);
    encodeReclaimedHostList_(a->reclaimingRecords, 1, reclaiming);
    encodeReclaimedHostList_(a->reclaimedRecords, 1, reclaimedText);
    encodeSubDemands(a, 1, subs);
    // An empty blocklist or an empty account list is written as an empty string. A null return
    // from either encoder counts as an out-of-memory failure and is caught on the next line,
    // before anything is written.
    const char *blocked = a->blocked->nentries > 0 ? encodeBlocklistHosts_(a->blocked, 1) : "";
    const char *consumers = a->acctRecs->num > 0 ? encodeConsumerList(a->acctRecs, 1) : "";
    if (!blocked || !consumers) return ZORE_NO_MEM;
    // The fields are positional, so they follow AllocStatusRecord's declared order. A missing
    // client or group is written as an empty string; on recovery, an empty group name skips the
    // group lookup.
    AllocStatusRecord rec{a->id,
                          a->name,
                          a->client ? a->client->name : const_cast<char *>(""),
                          a->consumer,
                          a->group ? a->group->name : const_cast<char *>(""),
                          a->resreq,
                          a->min,
                          a->max,
                          a->flags,
                          a->tile,
                          hosts.data(),
                          const_cast<char *>(blocked),
                          const_cast<char *>(consumers),
                          counters.data(),
                          reclaiming.data(),
                          reclaimedText.data(),
                          subs.data()};
    return writeAllocRecord(lx, &rec);
}

// ---- Decoding helpers ----

HostGroup *groupNamed(const std::string &name) {
    // Returns null when the group table does not exist yet, or when no group has that name.
    return resGroups.hgtab ? static_cast<HostGroup *>(hashlookup(resGroups.hgtab, name.c_str()))
                           : nullptr;
}

// Returns null when no lost-and-found group is configured. Callers then either refuse the
// allocation or skip the entry.
HostGroup *lostAndFoundGroup() {
    return groupNamed(LOST_AND_FOUND);
}

ConsumerTree *treeNamed(const std::string &name) {
    return forest.ptab ? static_cast<ConsumerTree *>(hashlookup(forest.ptab, name.c_str()))
                       : nullptr;
}

// Where one host-list or reclaim entry belongs: its group (null: LOST_AND_FOUND)
// and its consumer node (null: none).
struct Place {
    // Null means the entry's host is accounted in the lost-and-found group.
    HostGroup *group = nullptr;
    // Set only when the path resolves to a leaf of a known tree.
    ConsumerNode *node = nullptr;
    // Null when the tree named by the path is unknown.
    ConsumerTree *tree = nullptr;
};

// treeOfConsumerPath yields the tree name and whether the path reaches inside that tree. With a
// known tree, the group survives only if it is bound to that tree or is lost-and-found. Example:
// group g1 bound to tree T2 with a path inside T1 gives a null group, so the host goes to a
// lost-and-found account.
Place placeEntry(const char *fname, const Allocation *a, const std::string &groupName,
                 const std::string &path) {
    Place p;
    bool inside = false;
    const std::string treeName = treeOfConsumerPath(path, &inside);
    p.tree = treeNamed(treeName);
    HostGroup *g = groupNamed(groupName);
    // With an unknown tree, the group is kept as looked up and is not checked against any policy,
    // since no tree is known to compare it with.
    if (!p.tree) {
        zor_syslog(LOG_WARNING,
                   "%s: recovering allocation with ID %s; unknown policy tree %s, recover "
                   "workload only.",
                   fname, a->id, treeName.c_str());
        p.group = g;
        return p;
    }
    if (!inside) {
        // An account without consumer is written with a bare name: it goes on
        // without one.
        zor_syslog(LOG_DEBUG,
                   "%s: recovering allocation with ID %s; consumer %s names no consumer of "
                   "policy tree %s, recover workload only.",
                   fname, a->id, path.c_str(), treeName.c_str());
    } else if (ConsumerNode *n = nodelookup(p.tree, path.c_str()); !n) {
        zor_syslog(LOG_WARNING,
                   "%s: recovering allocation with ID %s; unknown consumer %s, recover workload "
                   "only.",
                   fname, a->id, path.c_str());
    } else if (n->child) {
        zor_syslog(LOG_WARNING,
                   "%s: recovering allocation with ID %s; consumer %s is no longer a leaf node in "
                   "policy tree %s, recover workload only.",
                   fname, a->id, path.c_str(), treeName.c_str());
    } else {
        // Only a leaf node takes the entry. Non-leaf or unknown nodes leave the account without a
        // consumer.
        p.node = n;
    }
    if (!g) {
        zor_syslog(LOG_WARNING,
                   "%s: recovering allocation with ID %s; unknown resource group %s, create "
                   "workload in LOST AND FOUND resource group.",
                   fname, a->id, groupName.c_str());
    } else if (g->policy != p.tree && !isLostAndFound(g)) {
        zor_syslog(LOG_WARNING,
                   "%s: recovering allocation with ID %s; resource group %s is not associated "
                   "with policy tree %s, create workload in LOST AND FOUND resource group.",
                   fname, a->id, groupName.c_str(), treeName.c_str());
        // Dropping the group sends entryAccount to the lost-and-found group.
        g = nullptr;
    }
    p.group = g;
    return p;
}

// Shared by both decoders. Host-list entries log at LOG_INFO and reclaim candidates at LOG_ERR.
void logNotInGroup(int level, const char *fname, const Allocation *a, const std::string &host,
                   const HostGroup *g) {
    zor_syslog(level,
               "%s: recovering allocation with ID %s; host %s does not exist in resource group "
               "%s create an account in lost and found resource group.",
               fname, a->id, host.c_str(), g->name);
}

// Falls back to the current directory when there is no daemon record or no configuration
// directory. The path is handed to checkAndRollbackPolicyParam.
std::string consumersFile() {
    return std::string(zkd && zkd->confDir ? zkd->confDir : ".") + "/ConsumerTrees.xml";
}

// The group's account of the host for an entry; LOST_AND_FOUND's when the
// group has none. `busyToo` also searches the busy table.
HostAcct *entryAccount(const char *fname, const Allocation *a, const Place &p,
                       const std::string &host, bool busyToo, int numFree, unsigned flags) {
    // A null group or the lost-and-found group goes straight to a lost-and-found account. Any
    // other group is searched first and falls back to lost-and-found only when it lacks the host.
    HostAcct *acct = nullptr;
    if (p.group && !isLostAndFound(p.group)) {
        acct = findHostAcct(host.c_str(), p.group->freeTab);
        // Host-list entries also search the busy table, because a fully taken group account sits
        // there. Reclaim entries pass false and search the free table only.
        if (!acct && busyToo) acct = findHostAcct(host.c_str(), p.group->busyTab);
        if (!acct) {
            logNotInGroup(LOG_INFO, fname, a, host, p.group);
            acct = addHost2LostAndFound(host.c_str());
            // The policy parameters are checked only when the entry actually holds slots and the
            // group has a policy; the host flags are passed as an int.
            if (acct && numFree > 0 && p.group->policy)
                checkAndRollbackPolicyParam(p.group->policy, p.group->name, static_cast<int>(flags),
                                            consumersFile().c_str());
        }
    } else {
        acct = addHost2LostAndFound(host.c_str());
    }
    // Null here means the lost-and-found group is missing, or the host name was null.
    if (!acct)
        zor_syslog(LOG_DEBUG,
                   "%s: recovering allocation %s, LOST AND FOUND resource group does "
                   "not exist.",
                   fname, a->id);
    return acct;
}

void logUnknownPair(const char *fname, const Allocation *a, const std::string &word) {
    zor_syslog(LOG_WARNING,
               "%s: recovering allocation with ID %s; in pair %s, unknown format, ignored", fname,
               a->id, word.c_str());
}

// The allocation's copy of a group account with the entry's counts.
HostAcct *entryCopy(const HostAcct *gacct, int numFree, int numRecalled, int numTransfer,
                    ConsumerNode *node) {
    // Every field not set here, such as group and flags, comes from the group's account. The
    // host-list decoder sets the group account's flags before copying so the copy carries them
    // too.
    HostAcct *copy = dupHAcct(gacct);
    copy->slots.numFree = numFree;
    copy->slots.numRecalled = numRecalled;
    copy->slots.numTransfer = numTransfer;
    copy->policyNode = node;
    return copy;
}

// The storage comes from gcalloc, one element of Reclamation's size; fields not set here are not
// touched. Both tables start with 13 buckets. A deadline of 0 is used by the old-layout rebuild;
// the reclaim decoders pass the current time plus the discipline timeout.
Reclamation *newReclamation(Allocation *a, ConsumerNode *node, time_t deadline) {
    auto *r = static_cast<Reclamation *>(gcalloc(1, sizeof(Reclamation)));
    r->alloc = a;
    r->node = node;
    r->hosts = hashmake(13);
    r->candidates = hashmake(13);
    r->deadline = deadline;
    return r;
}

// The table is passed by reference so the caller's global is created on first use with 111
// buckets. An id already present is left alone, so repeated entries of one allocation install it
// once.
void enterTable(hashtab_t *&table, Allocation *a) {
    if (!table) table = hashmake(111);
    if (!hashlookup(table, a->id)) hashinstall(table, a->id, a);
}

// Removes the entry only when it belongs to this very allocation, not merely to the same id.
void leaveTable(hashtab_t *table, Allocation *a) {
    if (table && hashlookup(table, a->id) == a) hashremove(table, a->id);
}

// The older layout kept no reclaim lists: the recalled counts of the host
// list stand for them.
void rebuildOldReclaim(Allocation *a, const HostAcct *own) {
    // Example: recalled 5 with transfer 2 yields a reclaimed record of recalled 3 and transfer 0,
    // plus a reclaiming record with recalled and transfer both 2. Recalled 5 with transfer 0 puts
    // the whole host into one reclaimed record.
    const SlotBlock &s = own->slots;
    // A host with nothing recalled leaves no reclaim record.
    if (s.numRecalled <= 0) return;
    const char *name = hacctName(own);
    if (s.numTransfer < 1) {
        Reclamation *r = newReclamation(a, own->policyNode, 0);
        hashinstall(r->hosts, name, dupHAcct(own));
        listpush(a->reclaimedRecords, r);
        // Reclaiming takes precedence. An allocation already in forest.reclaimtab because of an
        // earlier host is not also entered in the reclaimed table.
        if (!(forest.reclaimtab && hashlookup(forest.reclaimtab, a->id))) enterTable(reclaimed, a);
        return;
    }
    // A reclaimed record is made only when some recalled slots are not in transfer.
    if (s.numRecalled - s.numTransfer > 0) {
        Reclamation *rest = newReclamation(a, own->policyNode, 0);
        HostAcct *copy = dupHAcct(own);
        copy->slots.numRecalled = s.numRecalled - s.numTransfer;
        copy->slots.numTransfer = 0;
        hashinstall(rest->hosts, name, copy);
        listpush(a->reclaimedRecords, rest);
    }
    Reclamation *r = newReclamation(a, own->policyNode, 0);
    HostAcct *copy = dupHAcct(own);
    copy->slots.numRecalled = copy->slots.numTransfer = s.numTransfer;
    hashinstall(r->hosts, name, copy);
    listpush(a->reclaimingRecords, r);
    enterTable(forest.reclaimtab, a);
    // Removes the allocation from the reclaimed table in case an earlier host of the same
    // allocation had put it there.
    leaveTable(reclaimed, a);
}

// Host words are consumed six at a time, with counter words consumed alongside. An entry that
// fails validation is skipped with both cursors already advanced. An unreadable entry, or missing
// counters, stops the walk, because word alignment can no longer be trusted. Accepted entries
// become the allocation's own copies of group accounts and raise its use and euse.
void decodeAllocHostList_(Allocation *a, const char *hostText, const char *counterText,
                          int version) {
    static const char fname[] = "decodeAllocHostList_";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    const std::vector<std::string> hw = recordWords(hostText);
    const std::vector<std::string> cw = recordWords(counterText);
    size_t hi = 0, ci = 0;
    while (hi < hw.size()) {
        HostEntryText e;
        // Stops at the first unreadable entry; the entries after it are not read.
        if (!readHostEntry(hw, hi, &e)) {
            logUnknownPair(fname, a, hw[hi]);
            break;
        }
        int numFree = e.numFree, numRecalled = e.numRecalled, numTransfer = e.numTransfer;
        const std::string &host = e.host, &groupName = e.group, &path = e.path;
        // The cursor advances before any check, so later skips keep the words aligned.
        hi += 6;
        HostCountersText k;
        // A record of the older layout carries no counter list, whatever the
        // file's version says.
        if (version >= 2 && !(extSnapshotFlag && cw.empty())) {
            const size_t taken = readHostCounters(cw, ci, &k);
            // No counters for this entry stops the walk instead of pairing later hosts with the
            // wrong counters.
            if (taken == 0) {
                zor_syslog(LOG_WARNING,
                           "%s: recovering allocation with ID %s; in pair %s, no affinity count.",
                           fname, a->id, ci < cw.size() ? cw[ci].c_str() : "");
                break;
            }
            ci += taken;
        } else {
            // Without a counter list, the host flags carry only bit 1 of the allocation's flags.
            k.flags = (a->flags & 1) ? 1 : 0;
        }
        const int numAffinity = k.numAffinity, numRecalledAffinity = k.numRecalledAffinity;
        int euse = k.euse;
        const int flagsIn = k.flags;
        // Rejects negative counts and entries that hold nothing. Free 0 with affinity 2 passes;
        // free 0 with affinity 0 does not.
        if (numFree < 0 || numRecalled < 0 || numTransfer < 0 || numAffinity < 0 || euse < 0 ||
            numRecalledAffinity < 0 || (numFree == 0 && numAffinity == 0)) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation with ID %s; invalid host count free %d recalled "
                       "%d transfer %d, ignored",
                       fname, a->id, numFree, numRecalled, numTransfer);
            continue;
        }
        // A host is held at most once by one allocation.
        if (hashlookup(a->hostTab, host.c_str())) continue;
        const unsigned flags = static_cast<unsigned>(flagsIn);
        // Exclusive hosts keep a recalled count above their free count. Others are clamped: free 3
        // with recalled 5 becomes recalled 3.
        if (numRecalled > numFree && !(flags & kHostFlagExclusive)) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation with ID %s; set current recalled value %d to be "
                       "host count free %d ",
                       fname, a->id, numRecalled, numFree);
            numRecalled = numFree;
        }
        // Applied after the recalled clamp. Free 3, recalled 5, transfer 4 ends as recalled 3,
        // transfer 3.
        if (numTransfer > numRecalled) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation with ID %s; set current transfer value %d to be "
                       "recalled %d ",
                       fname, a->id, numTransfer, numRecalled);
            numTransfer = numRecalled;
        }
        const Place p = placeEntry(fname, a, groupName, path);
        HostAcct *gacct = entryAccount(fname, a, p, host, true, numFree, flags);
        if (!gacct) continue;
        // The group's account takes the recorded flags before the copy is made, so both carry
        // them.
        gacct->flags = flags;
        // Only exclusive hosts keep an euse value.
        if (euse != 0 && !(flags & kHostFlagExclusive)) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation %s, non exclusive host %s has euse value %d, "
                       "clear it.",
                       fname, a->id, host.c_str(), euse);
            euse = 0;
        }
        HostAcct *own = entryCopy(gacct, numFree, numRecalled, numTransfer, p.node);
        own->slots.numAffinity = numAffinity;
        own->slots.numRecalledAffinity = numRecalledAffinity;
        own->slots.euse = euse;
        // These sums are what repairBooking later measures the consumer bookings against.
        a->use += numFree;
        a->euse += euse;
        listpush(a->hosts, own);
        // Installing the name here makes any later entry for the same host hit the duplicate check
        // above.
        hashinstall(a->hostTab, hacctName(own), own);
        // Under extSnapshotFlag the reclaim records are derived from this host's recalled and
        // transfer counts.
        if (extSnapshotFlag) rebuildOldReclaim(a, own);
    }
}

// The text repeats groups made of a count n, then n six-word entries, then a count m, then m
// candidate host names. Each group makes at most one Reclamation, created with its first valid
// entry and carrying that entry's consumer node. Later entries of the group join the same record,
// and the group's candidates attach to it.
void decodeReclaimedHostList_(Allocation *a, const char *text, list_ *target, hashtab_t *&table) {
    static const char fname[] = "decodeReclaimedHostList_";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    const std::vector<std::string> w = recordWords(text);
    size_t i = 0;
    while (i < w.size()) {
        int n = 0;
        // The count must fit the words left after it. With 13 words after the count, n may be at
        // most 2.
        if (!recordInt(w[i], &n) || n < 0 || static_cast<size_t>(n) > (w.size() - i - 1) / 6) {
            logUnknownPair(fname, a, w[i]);
            return;
        }
        i++;
        Reclamation *r = nullptr;
        HostGroup *lastGroup = nullptr;
        // A rejected entry still advances six words through the loop step.
        for (int k = 0; k < n; k++, i += 6) {
            // The count above keeps six words for each entry.
            HostEntryText e;
            // Unlike the host list, a reclaim entry must hold at least one free slot.
            if (!readHostEntry(w, i, &e) || e.numFree < 1 || e.numRecalled < 0 ||
                e.numTransfer < 0) {
                zor_syslog(LOG_WARNING,
                           "%s: recovering allocation with ID %s; invalid host count free %d "
                           "recalled %d transfer %d, ignored",
                           fname, a->id, e.numFree, e.numRecalled, e.numTransfer);
                continue;
            }
            const Place p = placeEntry(fname, a, e.group, e.path);
            HostAcct *gacct = entryAccount(fname, a, p, e.host, false, 0, 0);
            if (!gacct) continue;
            // Bit 1 of the allocation's flags is copied onto the group account.
            if (a->flags & 1) gacct->flags |= 1;
            HostAcct *copy = entryCopy(gacct, e.numFree, e.numRecalled, e.numTransfer, p.node);
            if (!r) {
                // The deadline is the current time plus the discipline timeout, or the current
                // time alone when there is no daemon record.
                r = newReclamation(a, p.node, zor_time() + (zkd ? zkd->disciplineTimeout : 0));
                listpush(target, r);
            }
            // The same host named twice in one group: the later copy replaces the earlier one,
            // which is released.
            if (HostAcct *old = static_cast<HostAcct *>(hashremove(r->hosts, hacctName(copy))))
                putHAcct(old);
            hashinstall(r->hosts, hacctName(copy), copy);
            // The allocation enters the given table once any valid entry is read; enterTable
            // ignores repeats.
            enterTable(table, a);
            // Candidates are looked up in the group of the last valid entry read.
            lastGroup = gacct->group;
        }
        int m = 0;
        // Running out of words after the entries ends decoding quietly. A malformed or oversized
        // count is logged first.
        if (i >= w.size() || !recordInt(w[i], &m) || m < 0 ||
            static_cast<size_t>(m) > w.size() - i - 1) {
            if (i < w.size()) logUnknownPair(fname, a, w[i]);
            return;
        }
        i++;
        for (int k = 0; k < m; k++, i++) {
            // Candidates without a reclamation to hang on have nowhere to go.
            if (!r) continue;
            // A candidate is searched for in the free table of a real group. Otherwise, or when
            // that group lacks it, a lost-and-found account is used.
            HostAcct *acct = lastGroup && !isLostAndFound(lastGroup)
                                 ? findHostAcct(w[i].c_str(), lastGroup->freeTab)
                                 : nullptr;
            if (!acct) {
                if (lastGroup && !isLostAndFound(lastGroup))
                    logNotInGroup(LOG_ERR, fname, a, w[i], lastGroup);
                acct = addHost2LostAndFound(w[i].c_str());
            }
            // The table serves as a set: the key is the account's name when one was found, else
            // the raw word, and the value is a placeholder 1.
            const char *name = acct ? hacctName(acct) : w[i].c_str();
            if (!hashlookup(r->candidates, name))
                hashinstall(r->candidates, name, reinterpret_cast<void *>(1));
        }
    }
}

// Hosts unknown to the cluster are dropped. Key and value are the host record's canonical name, so
// a name repeated in the text is stored once.
void decodeBlockListHosts_(Allocation *a, const char *text) {
    static const char fname[] = "decodeBlockListHosts_";
    for (const std::string &w : recordWords(text)) {
        HostRecord *h = findHostByName(w.c_str());
        if (!h) {
            zor_syslog(LOG_ERR, "%s: blocked host %s does not belong to the cluster, ignored.",
                       fname, w.c_str());
            continue;
        }
        if (!hashlookup(a->blocked, h->hostName))
            hashinstall(a->blocked, h->hostName, gstrdup(h->hostName));
    }
}

// A lender that is not a leaf cannot lend: its lending record for `node`
// goes, and the borrowed slots it covered become own slots.
int lendingCheck(ConsumerNode *node, int borrow, bool *touched, bool *allEnough) {
    // Returns the slots taken back from lenders that could not cover the whole borrow. Example:
    // borrow 4 against a lender that lent 3 returns 3, clears allEnough and frees the record.
    // Against a lender that lent 10, the record keeps 6 and is reinstalled; allEnough stays true,
    // so the caller turns all 4 borrowed slots into own slots.
    weight *w = nodeweight(node);
    int transfer = 0;
    if (!w->borrowFrom) return 0;
    // Non-leaf lenders are collected first, so that removeLink below does not disturb the walk of
    // borrowFrom.
    std::vector<ConsumerNode *> lenders;
    link_t *cursor;
    initLinkWalk(w->borrowFrom, &cursor);
    while (auto *l = static_cast<ConsumerNode *>(walkLink(&cursor)))
        if (l->child) lenders.push_back(l);
    for (ConsumerNode *lender : lenders) {
        weight *lw = nodeweight(lender);
        // The lender's lend reserve is zeroed even when it has no record for this node.
        lw->lendBasket.reserve = 0;
        auto *rec =
            lw->lentTab ? static_cast<basket *>(hashremove(lw->lentTab, node->path)) : nullptr;
        if (!rec) continue;
        *touched = true;
        if (rec->lent < 1 || rec->lent < borrow) {
            lw->lendBasket.lent -= rec->lent;
            transfer += rec->lent;
            rec->lent = 0;
            *allEnough = false;
        } else {
            rec->lent -= borrow;
            lw->lendBasket.lent -= borrow;
        }
        if (rec->lent < 1) {
            removeLink(w->borrowFrom, lender);
            removeLink(lw->lendTo, rec);
            zor_syslog(LOG_WARNING,
                       "%s: Consumer %s cannot borrow from consumer %s. Consumer %s must be a leaf "
                       "consumer for borrowing to occur. Check your resource plan.",
                       "decodeConsumerList", node->path, lender->path, lender->path);
            zor_syslog(LOG_WARNING,
                       "%s: Consumer %s cannot lend to consumer %s. Consumer %s must be a leaf "
                       "consumer for lending to occur. Check your resource plan.",
                       "decodeConsumerList", lender->path, node->path, lender->path);
            free(rec->name);
            free(rec);
        } else {
            hashinstall(lw->lentTab, rec->name, rec);
        }
    }
    return transfer;
}

// Reads one word per consumer account. Bad counters, an unknown tree, an unknown consumer or a
// non-leaf consumer each drop that account only. An accepted account adds its own, share and
// borrow counts to the allocation, to a new AcctRec and to the leaf's baskets.
void decodeConsumerList(Allocation *a, const char *text) {
    static const char fname[] = "decodeConsumerList";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    for (const std::string &word : recordWords(text)) {
        ConsumerAcctText acct;
        if (!readConsumerAcct(word, &acct)) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation with ID %s; in consumer account record %s, "
                       "unknown format, ignored",
                       fname, a->id, word.c_str());
            continue;
        }
        const int own = acct.own, share = acct.share, borrow = acct.borrow,
                  recalled = acct.recalled;
        const std::string &path = acct.path;
        // The sum is taken in long long so the overflow test itself cannot wrap. For example, own
        // and share of two billion each are rejected.
        const long long sum = static_cast<long long>(own) + share + borrow;
        if (own < 0 || share < 0 || borrow < 0 || recalled < 0 || recalled > sum || sum > INT_MAX) {
            zor_syslog(LOG_ERR,
                       "%s: recovering allocation: %s; invalid counters own %d share %d borrow %d "
                       "recalled %d, ignored",
                       fname, a->name, own, share, borrow, recalled);
            continue;
        }
        bool inside = false;
        const std::string treeName = treeOfConsumerPath(path, &inside);
        ConsumerTree *tree = treeNamed(treeName);
        if (!tree) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation: %s; policy tree %s does not exist, ignore the "
                       "accounting record of this tree",
                       fname, a->name, treeName.c_str());
            continue;
        }
        ConsumerNode *node = inside ? nodelookup(tree, path.c_str()) : nullptr;
        if (!node) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation %s, consumer %s does not exist, ignore the "
                       "accounting record of this consumer.",
                       fname, a->name, path.c_str());
            continue;
        }
        if (node->child) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering allocation %s, consumer %s is no longer a leaf node in "
                       "policy tree %s, ignore the accounting record of this consumer.",
                       fname, a->name, path.c_str(), treeName.c_str());
            continue;
        }
        bool touched = false, allEnough = true;
        // The lending check runs before the baskets are filled; its outcome is applied in the
        // block below.
        const int transfer = lendingCheck(node, borrow, &touched, &allEnough);
        weight *w = nodeweight(node);
        a->ownuse += own;
        a->shareuse += share;
        a->borrowuse += borrow;
        AcctRec *r = getAcctRec();
        r->node = node;
        r->ownuse = own;
        r->shareuse = share;
        r->borrowuse = borrow;
        listpush(a->acctRecs, r);
        w->ownBasket.use += own;
        // Own and share raise the basket totals as well as the use; borrow raises the borrow
        // basket's use only.
        w->ownBasket.total += own;
        w->shareBasket.use += share;
        w->shareBasket.total += share;
        w->borrowBasket.use += borrow;
        if (touched) {
            // With allEnough, the whole borrow becomes own. Otherwise only the slots taken back
            // do. Example: borrow 4 with 3 taken back moves 3 to own and leaves 1 borrowed.
            const int move = std::min(allEnough ? borrow : transfer, r->borrowuse);
            r->borrowuse -= move;
            w->borrowBasket.use -= move;
            r->ownuse += move;
            w->ownBasket.use += move;
            a->borrowuse -= move;
            a->ownuse += move;
        }
        r->recalled = recalled;
        // use is computed after the move, so it equals the record's three counts as they now
        // stand.
        r->use = r->ownuse + r->shareuse + r->borrowuse;
        w->totalBasket.use += r->use;
    }
}

// Entries with a negative count are skipped, and so are entries whose groups key is already
// present, so the first entry for a key wins. The requirement is compiled only when its text is
// non-empty.
void decodeSubDemands(Allocation *a, const char *text) {
    for (const SubDemandText &t : readSubDemandText(text)) {
        if (t.num < 0 || t.use < 0 || hashlookup(a->subDemands, t.groups.c_str())) continue;
        auto *sd = static_cast<SubDemand *>(gcalloc(1, sizeof(SubDemand)));
        sd->num = t.num;
        sd->use = t.use;
        sd->groups = gstrdup(t.groups.c_str());
        if (!t.resreq.empty()) {
            sd->resreq = gstrdup(t.resreq.c_str());
            sd->compiledResReq = compileResReq(sd->resreq);
        }
        hashinstall(a->subDemands, sd->groups, sd);
    }
}

// True only when the allocation has a compiled requirement with a usage item at index 0, neither
// the account nor the allocation has bit 1 set, and the account's group is not exclusive. The
// item's name and amount only signal that it exists.
bool bookShared(const HostAcct *gacct, const Allocation *a) {
    if (!a->compiledResReq) return false;
    const char *name;
    int amount;
    if (!rusageItem(static_cast<const ResReq *>(a->compiledResReq), 0, &name, &amount))
        return false;
    if ((gacct->flags & 0x1) || (a->flags & 0x1)) return false;
    return !groupExclusive(gacct->group);
}

// The link list is created on first use, and each allocation is linked at most once.
void holdBy(HostAcct *gacct, Allocation *a) {
    if (!gacct->allocs) gacct->allocs = initLink();
    if (!findLink(gacct->allocs, a)) pushLink(gacct->allocs, a);
}

// The groups' accounts take back the slots the allocation holds.
void syncUpAllocSlots(Allocation *a) {
    static const char fname[] = "syncUpAllocSlots";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
         h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw) {
        a->affinity += h->slots.numAffinity;
        a->affinityRecalled += h->slots.numRecalledAffinity;
        HostGroup *g = h->group;
        const char *name = hacctName(h);
        if (!g) continue;
        if (isLostAndFound(g)) {
            HostAcct *ga = findHostAcct(name, g->freeTab);
            if (!ga) continue;
            ga->slots.numSlots += h->slots.euse + h->slots.numFree;
            ga->slots.numAffinity += h->slots.numAffinity;
            ga->slots.numRecalledAffinity += h->slots.numRecalledAffinity;
            holdBy(ga, a);
            continue;
        }
        // As in entryAccount, the policy parameters are checked only for hosts that hold slots.
        if (h->slots.numFree > 0 && g->policy)
            checkAndRollbackPolicyParam(g->policy, g->name, static_cast<int>(h->flags),
                                        consumersFile().c_str());
        HostAcct *ga = findHostAcct(name, g->freeTab);
        if (ga) {
            zor_syslog(LOG_DEBUG, "%s: host %s is in freetab", fname, name);
            ga->slots.numAffinity += h->slots.numAffinity;
            ga->slots.numRecalledAffinity += h->slots.numRecalledAffinity;
            // Slots booked for shared resources exclude recalled ones. Free 4 with recalled 1
            // books 3.
            const int booked = h->slots.numFree - h->slots.numRecalled;
            // The account stays on the free list only while slots remain after taking the entry's.
            // Example: group free 8 and entry free 3 leaves 5. Entry free 8 falls to the else
            // branch, which zeroes free and moves the account to busy. Exclusive entries take that
            // branch too, unless their copied numSlots is 0.
            if (h->slots.numFree < ga->slots.numFree &&
                (!(h->flags & kHostFlagExclusive) || h->slots.numSlots == 0)) {
                ga->slots.numFree -= h->slots.numFree;
                if (bookShared(ga, a)) upResOnHost(ga, a, booked);
                zor_syslog(LOG_DEBUG,
                           "%s: allocation id %s host %s allocated slots %d free %d "
                           "total %d",
                           fname, a->id, name, h->slots.numFree, ga->slots.numFree,
                           ga->slots.numSlots);
            } else {
                if (ga->slots.numFree < h->slots.numFree + h->slots.euse)
                    zor_syslog(LOG_DEBUG,
                               "%s: allocation id %s number of allocated slots %d euse %d is "
                               "greater than available %d on host %s configuration changed?",
                               fname, a->id, h->slots.numFree, h->slots.euse, ga->slots.numFree,
                               name);
                ga->slots.numFree = 0;
                if (bookShared(ga, a)) upResOnHost(ga, a, booked);
                zor_syslog(LOG_DEBUG, "%s: allocation id %s host %s allocated slots %d total %d",
                           fname, a->id, name, h->slots.numFree, ga->slots.numSlots);
                // Must follow the zeroing above, so the busy account shows no free slots.
                hacctToBusy(g, ga);
                zor_syslog(LOG_DEBUG, "%s: allocation id %s host %s removed from freelist", fname,
                           a->id, name);
            }
            holdBy(ga, a);
            continue;
        }
        zor_syslog(LOG_DEBUG,
                   "%s: recover allocation id %s workload on host %s, host has less available "
                   "slots and will be overloaded for a while.",
                   fname, a->id, name);
        // A host already in the busy table gives no free slots; only its affinity counts and
        // shared booking change.
        ga = findHostAcct(name, g->busyTab);
        if (!ga) continue;
        if (bookShared(ga, a)) upResOnHost(ga, a, h->slots.numFree - h->slots.numRecalled);
        ga->slots.numAffinity += h->slots.numAffinity;
        ga->slots.numRecalledAffinity += h->slots.numRecalledAffinity;
        holdBy(ga, a);
    }
}

// A damaged file may book more than the allocation holds: the booking is cut
// to fit, so the allocation keeps its hosts (and its containers) and the
// pass's checks hold.
void repairBooking(Allocation *a) {
    // over is what the bookings exceed the held slots by. Cuts start at the last account record
    // and go to borrow, then share, then own. Example: use 5, euse 0, own 4, share 2, borrow 1
    // gives over 2. Borrow 1 is cut, then share 1, leaving own 4 and share 1.
    long long over =
        static_cast<long long>(a->ownuse) + a->shareuse + a->borrowuse - a->use - a->euse;
    if (over <= 0) return;
    zor_syslog(LOG_WARNING,
               "%s: allocation %s books own %d share %d borrow %d above use %d euse %d, cut to "
               "fit",
               "recoverAllocation_", a->id, a->ownuse, a->shareuse, a->borrowuse, a->use, a->euse);
    for (auto *r = reinterpret_cast<AcctRec *>(a->acctRecs->back);
         over > 0 && r != reinterpret_cast<AcctRec *>(a->acctRecs); r = r->back) {
        weight *w = r->node ? nodeweight(r->node) : nullptr;
        for (int *use : {&r->borrowuse, &r->shareuse, &r->ownuse}) {
            const int cut = static_cast<int>(std::min<long long>(over, *use));
            if (cut <= 0) continue;
            *use -= cut;
            over -= cut;
            r->use -= cut;
            // Totals drop together with uses for own and share. Borrow reduces only the use,
            // matching how decodeConsumerList filled it.
            if (w) w->totalBasket.use -= cut;
            if (use == &r->borrowuse) {
                a->borrowuse -= cut;
                if (w) w->borrowBasket.use -= cut;
            } else if (use == &r->shareuse) {
                a->shareuse -= cut;
                if (w) {
                    w->shareBasket.use -= cut;
                    w->shareBasket.total -= cut;
                }
            } else {
                a->ownuse -= cut;
                if (w) {
                    w->ownBasket.use -= cut;
                    w->ownBasket.total -= cut;
                }
            }
        }
        // The recalled count may not exceed the record's reduced use.
        r->recalled = std::min(r->recalled, r->use);
    }
}

// Takes ownership of the record's string and nulls the record's pointer, so freeing the record
// later does not free it. A null string becomes a fresh empty one, so the allocation's text fields
// are never null.
char *takeText(char *&text) {
    char *out = text ? text : gstrdup("");
    text = nullptr;
    return out;
}

}  // namespace

// Walks the running and waiting queues of every forest leaf. After the first failing write the
// walk goes on, but nothing more is written, and that first error is returned.
int writeAllocationRecords(lexer_t *lx) {
    hashtab_t *leafs = getforestleafs();
    if (!leafs) return 0;
    hashwalk_t walk;
    hashwalkinit(leafs, &walk);
    int rc = 0;
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        weight *w = nodeweight(f);
        if (!w) continue;
        for (link_t *q : {w->ralloc, w->walloc}) {
            link_t *cursor;
            initLinkWalk(q, &cursor);
            while (auto *a = static_cast<Allocation *>(walkLink(&cursor)))
                if (rc == 0) rc = writeOne(lx, a);
        }
    }
    hashwalkend(&walk);
    return rc;
}

void allocation_snapshot() {
    // The last allocation id is handed to the snapshot writer along with the record writer.
    writeAllocationSnapshot(getLastAllocationId(), writeAllocationRecords);
}

int writeOneAllocation(lexer_t *lx, const char *id) {
    // Returns -1 when the table does not exist yet or the id is unknown.
    auto *a = acbTab && id ? static_cast<Allocation *>(hashlookup(acbTab, id)) : nullptr;
    if (!a) return -1;
    return writeOne(lx, a);
}

// Visits allocations in the same leaf and queue order as writeAllocationRecords.
void eachAllocationId(void (*fn)(const char *id)) {
    hashtab_t *leafs = getforestleafs();
    if (!leafs) return;
    hashwalk_t walk;
    hashwalkinit(leafs, &walk);
    while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
        weight *w = nodeweight(f);
        if (!w) continue;
        for (link_t *q : {w->ralloc, w->walloc}) {
            link_t *cursor;
            initLinkWalk(q, &cursor);
            while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) fn(a->id);
        }
    }
    hashwalkend(&walk);
}

// An existing lost-and-found account for the name is returned unchanged. Otherwise a new account
// is made even for a host the cluster no longer knows. Such an account has a null host, is keyed
// by the given name and is linked to no host record.
HostAcct *addHost2LostAndFound(const char *host) {
    HostGroup *lf = lostAndFoundGroup();
    if (!lf || !host) return nullptr;
    if (HostAcct *acct = findHostAcct(host, lf->freeTab)) return acct;
    HostRecord *h = findHostByName(host);
    if (!h)
        zor_syslog(LOG_DEBUG,
                   "addHost2LostAndFound(): host %s does not exist in the cluster anymore.", host);
    HostAcct *acct = makehostacct();
    acct->host = h;
    acct->group = lf;
    acct->name = gstrdup(host);
    listprepend(lf->freeList, acct);
    installHostAcct(lf->freeTab, h ? h->hostName : acct->name, acct);
    if (h) {
        if (!h->hostAccts) h->hostAccts = initLink();
        pushLink(h->hostAccts, acct);
    }
    return acct;
}

// Validates the record, then builds the allocation from it. Client, group and consumer fall back
// to lost-and-found where possible. The lists are decoded, the allocation is linked into its
// client, into the id table and into its leaf's queues, and the groups' accounts are synced.
// Decoding must come before syncUpAllocSlots and repairBooking, since both read the decoded hosts
// and bookings.
int recoverAllocation_(AllocStatusRecord *rec, int version,
                       ClientControlBlock *(*clientNamed)(const char *name)) {
    static const char fname[] = "recoverAllocation_";
    // The record is refused here, before any of its strings are taken.
    if (rec->max < rec->min) {
        zor_syslog(LOG_ERR, "%s: invalid min and/or max record for allocation %s", fname, rec->id);
        return -1;
    }
    if (!rec->id || !*rec->id || (acbTab && hashlookup(acbTab, rec->id))) {
        // Two records of one id would be one allocation twice.
        zor_syslog(LOG_ERR, "%s: allocation %s is recorded twice, ignored", fname,
                   rec->id ? rec->id : "");
        return -1;
    }
    Allocation *a = getAllocRec();
    // From here on the strings belong to the allocation, and refuse frees them with it.
    a->id = takeText(rec->id);
    a->name = takeText(rec->name);
    a->resreq = takeText(rec->resreq);
    a->consumer = takeText(rec->consumer);
    a->min = rec->min;
    a->max = rec->max;
    a->flags = rec->flags;
    a->tile = rec->tile;
    a->use = 0;
    // Only used before the allocation is linked anywhere, so freeing it leaves no dangling link.
    auto refuse = [&] {
        freeAllocation(a);
        return -1;
    };
    // An empty requirement leaves no compiled requirement, and bookShared then books nothing.
    if (*a->resreq) {
        a->compiledResReq = compileResReq(a->resreq);
        if (!a->compiledResReq) {
            zor_syslog(LOG_ERR, "%s: resource requirement %s is not valid.", fname, a->resreq);
            return refuse();
        }
    }
    const char *clientName = rec->client ? rec->client : "";
    zor_syslog(LOG_DEBUG, "recovering allocation %s, with client %s", a->id, clientName);
    a->client = clientNamed ? clientNamed(clientName) : nullptr;
    if (!a->client) {
        zor_syslog(LOG_ERR, "%s: client %s does not exist for allocation %s, ignored", fname,
                   clientName, a->id);
        return refuse();
    }
    const char *groupName = rec->resourceGroup ? rec->resourceGroup : "";
    // An empty group name skips the group lookup altogether.
    if (*groupName) {
        a->group = groupNamed(groupName);
        if (!a->group) {
            zor_syslog(LOG_INFO,
                       "%s: resourcegroup %s does not exist for allocation %s, try link the "
                       "allocation to lost and found resource group",
                       fname, groupName, a->id);
            a->group = lostAndFoundGroup();
            if (!a->group) {
                zor_syslog(LOG_ERR,
                           "%s: resourcegroup %s does not exist for allocation %s, failed to link "
                           "the allocation to lost and found resource group, which does not "
                           "exist, ignored",
                           fname, groupName, a->id);
                return refuse();
            }
        }
    }
    ConsumerNode *leaf = getforestleaf(a->consumer);
    if (!leaf) {
        zor_syslog(LOG_INFO,
                   "%s: consumer %s does not exist for allocation %s recovery, try to link this "
                   "allocation to lost and found consumer.",
                   fname, a->consumer, a->id);
        leaf = getforestleafs()
                   ? static_cast<ConsumerNode *>(hashlookup(getforestleafs(), LOST_AND_FOUND))
                   : nullptr;
        if (!leaf) {
            zor_syslog(LOG_ERR,
                       "%s: consumer %s does not exist for allocation %s recovery, failed to link "
                       "the allocation to lost and found consumer, which does not exist, ignored",
                       fname, a->consumer, a->id);
            return refuse();
        }
        // A consumer moved to lost-and-found is renamed with an underscore and LOST_AND_FOUND
        // appended, unless its name already contains LOST_AND_FOUND.
        if (!strstr(a->consumer, LOST_AND_FOUND)) {
            const std::string moved = std::string(a->consumer) + "_" + LOST_AND_FOUND;
            free(a->consumer);
            a->consumer = gstrdup(moved.c_str());
        }
    } else if (a->group && a->group->policy && !isLostAndFound(a->group)) {
        // A consumer that is not a leaf of the group's policy tree keeps its leaf, but the
        // allocation's group becomes lost-and-found.
        ConsumerNode *n = nodelookup(a->group->policy, a->consumer);
        if (!n || n->child) {
            zor_syslog(LOG_INFO,
                       "%s: consumer %s of allocation %s is not a leaf consumer in policy tree of "
                       "resourcegroup %s, try link the allocation to lost and found resource "
                       "group",
                       fname, a->consumer, a->id, a->group->name);
            HostGroup *lf = lostAndFoundGroup();
            if (!lf) {
                zor_syslog(LOG_ERR,
                           "%s: consumer %s of allocation %s is not a leaf consumer in policy "
                           "tree of resourcegroup %s, failed to link the allocation to lost and "
                           "found resource group, which does not exist, ignored",
                           fname, a->consumer, a->id, a->group->name);
                return refuse();
            }
            a->group = lf;
        }
    }
    decodeAllocHostList_(a, rec->hostList, rec->hostCounters, version);
    decodeReclaimedHostList_(a, rec->reclaimed, a->reclaimedRecords, reclaimed);
    decodeReclaimedHostList_(a, rec->reclaiming, a->reclaimingRecords, forest.reclaimtab);
    decodeBlockListHosts_(a, rec->blockList);
    decodeConsumerList(a, rec->consumerList);
    decodeSubDemands(a, rec->subDemands);
    // The allocation joins the front of the client's wait list and is keyed by id in the client's
    // table.
    listprepend(a->client->wait, a);
    hashinstall(a->client->allocTab, a->id, a);
    // The id table is created with 1111 buckets on first use. This install is what the duplicate
    // check at the top consults.
    if (!acbTab) acbTab = hashmake(1111);
    hashinstall(acbTab, a->id, a);
    syncUpAllocSlots(a);
    repairBooking(a);
    weight *w = nodeweight(leaf);
    // An allocation below its maximum waits for more slots; one at its maximum is running.
    // Example: max 10 with use 10 goes to ralloc.
    enqueueLink(a->use < a->max ? w->walloc : w->ralloc, a);
    // Each id is recovered at most once, so an allocation cannot be pushed onto the borrowers
    // twice.
    if (a->borrowuse > 0) {
        if (!w->borrowers) w->borrowers = initLink();
        pushLink(w->borrowers, a);
        if (!w->borrowTab) w->borrowTab = hashmake(111);
        hashinstall(w->borrowTab, a->id, a);
    }
    // Membership in the reclaimed table comes from the decoders. The deadline adds the consumer's
    // reclaim timeout from forest.ctree, or 0 when that consumer is not found there, plus the
    // discipline timeout.
    if (reclaimed && hashlookup(reclaimed, a->id) == a) {
        ConsumerNode *h = forest.ctree ? nodelookup(forest.ctree, a->consumer) : nullptr;
        const int timeout = h && h->w ? nodeprops(h)->reclaimTimeout : 0;
        a->deadline = zor_time() + timeout + (zkd ? zkd->disciplineTimeout : 0);
    }
    return 0;
}

// Pushes each leaf's basket figures up through its ancestors, tree by tree. The total is the sum
// of the own, share and borrow uses. It must run after every allocation has been recovered,
// because decodeConsumerList fills only the leaves. A broken check is logged, but 0 is returned
// regardless.
int updConsumerTrees_() {
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        zor_syslog(LOG_DEBUG, "%s: update baskets for policy tree %s", "updConsumerTrees_",
                   t->name);
        if (!t->leaves) continue;
        link_t *cursor;
        initLinkWalk(t->leaves, &cursor);
        while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor))) {
            weight *w = nodeweight(n);
            if (!w || !n->parent) continue;
            updBasketsUp(n->parent, w->ownBasket.use, BASKET_USE, OWN_BASKET);
            updBasketsUp(n->parent, w->shareBasket.use, BASKET_USE, SHARE_BASKET);
            updBasketsUp(n->parent, w->borrowBasket.use, BASKET_USE, BORROW_BASKET);
            updBasketsUp(n->parent, w->lendBasket.lent, BASKET_LENT, LEND_BASKET);
            updBasketsUp(n->parent, w->ownBasket.use + w->shareBasket.use + w->borrowBasket.use,
                         BASKET_USE, TOTAL_BASKET);
        }
    }
    // What was rebuilt must hold to the same rules as what a pass leaves.
    const std::string broken = alloccheck();
    if (!broken.empty())
        zor_syslog(LOG_ERR, "%s: recovery check: %s", "updConsumerTrees_", broken.c_str());
    return 0;
}

// ---- Consumer trees ----

int writeConsumerRecords(lexer_t *lx, ConsumerTree *tree) {
    // The first failing write stops the walk and its code is returned. An empty lend encoding
    // means a leaf that lends nothing.
    if (!tree || !tree->leaves) return 0;
    link_t *cursor;
    initLinkWalk(tree->leaves, &cursor);
    while (auto *n = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        weight *w = nodeweight(n);
        if (!w) continue;
        const char *lend = w->lendTo ? encodeLendBaskets(w->lendTo, 1) : "";
        if (!lend) return ZORE_NO_MEM;
        // The fields are positional. The reserve counters written here come back in
        // consumertree_recover as the reclaimed counters, and a usage below 0.00001 is written as
        // 0.
        ConsumerStatusRecord rec{n->path,
                                 w->shareBasket.usage <= 0.00001 ? 0 : w->shareBasket.usage,
                                 w->ownBasket.reserve,
                                 w->shareBasket.reserve,
                                 w->shareBasket.beingReserved,
                                 w->borrowBasket.reserve,
                                 const_cast<char *>(lend)};
        if (int rc = writeConsumerRecord(lx, &rec)) return rc;
    }
    return 0;
}

void writeConsumerTree(ConsumerTree *tree) {
    writeConsumerSnapshot(tree, writeConsumerRecords);
}

namespace {

// Slots lent and reserved by the lending records read back so far from the
// current consumer file: no tree can lend more than the cluster holds, and a
// damaged file must not overflow the counters summed up the tree.
long long recoveredLent = 0;
// All four totals are reset at the start of each consumer file.
long long recoveredReserve = 0;
long long recoveredShareReclaimed = 0;
long long recoveredShareBeReclaimed = 0;

// What every group could give on every host, the most any tree can lend.
long long clusterSlots() {
    // The cap is hosts times groups times HOST_SLOTS_MAX, counting at least one group, and capped
    // at INT_MAX/2 so that two capped counters still add within an int. With no hosts the cap is
    // 0, and any positive lend is refused.
    const long long hosts = hostTable.hcb ? hostTable.hcb->nentries : 0;
    const long long groups = resGroups.hgtab ? std::max(resGroups.hgtab->nentries, 1) : 1;
    return std::min<long long>(hosts * groups * HOST_SLOTS_MAX, INT_MAX / 2);
}

}  // namespace

// Negative records are skipped without a log. A borrower named again replaces its earlier figures
// by delta, while a new borrower needs a positive lent count and a node in the lender's tree. New
// records link the lender into the borrower's borrowFrom list, at most once.
void decodeLendBaskets(const char *text, ConsumerNode *lender) {
    weight *lw = nodeweight(lender);
    const long long cap = clusterSlots();
    for (const std::string &word : recordWords(text)) {
        LendText lend;
        if (!readLendRecord(word, &lend)) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering consumer %s, in lent records %s, unknown "
                       "format, ignored",
                       "decodeLendBaskets", lender->path, word.c_str());
            continue;
        }
        const int lent = lend.lent, reserve = lend.reserve;
        const std::string &borrower = lend.borrower;
        if (lent < 0 || reserve < 0) continue;
        // Written as a subtraction so the running sum cannot overflow. Cap 100 with 90 already
        // lent refuses a lend of 20.
        if (lent > cap - recoveredLent || reserve > cap - recoveredReserve) {
            zor_syslog(LOG_WARNING,
                       "%s: recovering consumer %s, lent records %s exceed the %lld slots the "
                       "cluster can hold, ignored",
                       "decodeLendBaskets", lender->path, word.c_str(), cap);
            continue;
        }
        auto *rec = lw->lentTab ? static_cast<basket *>(hashlookup(lw->lentTab, borrower.c_str()))
                                : nullptr;
        if (rec) {
            // A borrower named twice: the later word replaces the earlier one.
            recoveredLent += lent - rec->lent;
            recoveredReserve += reserve - rec->reserve;
            lw->lendBasket.lent += lent - rec->lent;
            lw->lendBasket.reserve += reserve - rec->reserve;
            rec->lent = lent;
            rec->reserve = reserve;
            continue;
        }
        // A new borrower with lent 0 gets no record, and its reserve is dropped.
        ConsumerNode *b = lent > 0 ? nodelookup(lender->tree, borrower.c_str()) : nullptr;
        if (!b) continue;
        recoveredLent += lent;
        recoveredReserve += reserve;
        rec = static_cast<basket *>(gcalloc(1, sizeof(basket)));
        rec->name = gstrdup(borrower.c_str());
        rec->node = b;
        rec->lent = lent;
        rec->reserve = reserve;
        if (!lw->lendTo) lw->lendTo = initLink();
        enqueueLink(lw->lendTo, rec);
        if (!lw->lentTab) lw->lentTab = hashmake(13);
        hashinstall(lw->lentTab, rec->name, rec);
        lw->lendBasket.lent += lent;
        lw->lendBasket.reserve += reserve;
        weight *bw = nodeweight(b);
        if (!bw->borrowFrom) bw->borrowFrom = initLink();
        if (!findLink(bw->borrowFrom, lender)) pushLink(bw->borrowFrom, lender);
        zor_syslog(LOG_DEBUG,
                   "%s: recovering previously recorded active lending configuration does not "
                   "exist anymore. From %s to %s with %d slots.",
                   "decodeLendBaskets", lender->path, borrower.c_str(), lent);
    }
}

// Usage decays with the file's age. n counts whole 900-second steps since creation, and the factor
// is 10 to the power of -n/20. Example: created 1800 seconds earlier gives n 2 and a factor of
// about 0.794, so a usage of 100 becomes about 79. A creation time in the future gives factor 1.
int consumertree_recover(ConsumerTree *tree, const char *path) {
    static const char fname[] = "consumertree_recover";
    ConsumerStatusRecord rec{};
    double factor = 1;
    // The running totals are per file, so each tree is capped separately.
    recoveredLent = recoveredReserve = 0;
    recoveredShareReclaimed = recoveredShareBeReclaimed = 0;
    StatusReader reader{
        fname,
        "consumer",
        nullptr,
        "%s: consumer status file %s does not exist",
        [&](time_t created, const char *) {
            const time_t now = zor_time();
            const long n = now > created ? static_cast<long>((now - created) / 900) : 0;
            factor = n > 0 ? pow(10.0, -static_cast<double>(n) / 20.0) : 1;
            zor_syslog(LOG_DEBUG, "%s: now=%d stime=%d count=%d decayfactor=%f", fname,
                       static_cast<int>(now), static_cast<int>(created), static_cast<int>(n),
                       factor);
        },
        [&](lexer_t *lx) { return readConsumerRecord(lx, &rec); },
        [&](lexer_t *lx) {
            if (rec.usage < 0 || rec.ownReclaimed < 0 || rec.shareReclaimed < 0 ||
                rec.shareBeReclaimed < 0 || rec.borrowReclaimed < 0) {
                zor_syslog(LOG_WARNING,
                           "%s: persistent data for consumer %s recorded in line %d of file %s, "
                           "invalid counters with negative values are found: accumulated_usage "
                           "%f own_reclaimed %d share_reclaimed %d share_be_reclaimed %d "
                           "borrow_reclaimed %d, ignore this line.",
                           fname, rec.path, lx->line, path, rec.usage, rec.ownReclaimed,
                           rec.shareReclaimed, rec.shareBeReclaimed, rec.borrowReclaimed);
                freeConsumerRecord(&rec);
                return 0;
            }
            // The share counters are summed up the tree: a damaged file
            // must not overflow them.
            const long long cap = clusterSlots();
            // Own and borrow reclaimed counts stay on one node, so each is checked alone. The
            // share counts are summed up the tree, so they are checked against the running totals.
            if (rec.ownReclaimed > cap || rec.borrowReclaimed > cap ||
                rec.shareReclaimed > cap - recoveredShareReclaimed ||
                rec.shareBeReclaimed > cap - recoveredShareBeReclaimed) {
                zor_syslog(LOG_WARNING,
                           "%s: persistent data for consumer %s recorded in line %d of file %s, "
                           "counters exceed the %lld slots the cluster can hold: own_reclaimed "
                           "%d share_reclaimed %d share_be_reclaimed %d borrow_reclaimed %d, "
                           "ignore this line.",
                           fname, rec.path, lx->line, path, cap, rec.ownReclaimed,
                           rec.shareReclaimed, rec.shareBeReclaimed, rec.borrowReclaimed);
                freeConsumerRecord(&rec);
                return 0;
            }
            ConsumerNode *n = rec.path ? nodelookup(tree, rec.path) : nullptr;
            // A node without a weight is skipped like an unknown one.
            if (!n || !n->w) {
                zor_syslog(LOG_INFO,
                           "%s: consumer %s recorded at line %d of file %s does not exist in "
                           "policy tree %s, ignored.",
                           fname, rec.path ? rec.path : "", lx->line, path, tree->name);
                freeConsumerRecord(&rec);
                return 0;
            }
            weight *w = nodeweight(n);
            // The decayed usage is limited to INT_MAX before the int conversion.
            const double usage = rec.usage * factor;
            if (usage > 0.00001)
                updBasketsUp(n, static_cast<int>(std::min<double>(usage, INT_MAX)), BASKET_USAGE,
                             SHARE_BASKET);
            // Own and borrow reserves replace the node's values directly. The share reserve and
            // the share being reserved are added up the tree through updBasketsUp.
            w->ownBasket.reserve = rec.ownReclaimed;
            w->borrowBasket.reserve = rec.borrowReclaimed;
            updBasketsUp(n, rec.shareReclaimed, BASKET_RESERVE, SHARE_BASKET);
            updBasketsUp(n, rec.shareBeReclaimed, BASKET_BEINGRESERVED, SHARE_BASKET);
            recoveredShareReclaimed += rec.shareReclaimed;
            recoveredShareBeReclaimed += rec.shareBeReclaimed;
            if (rec.lendRecords && *rec.lendRecords) decodeLendBaskets(rec.lendRecords, n);
            freeConsumerRecord(&rec);
            return 0;
        },
        [&] { freeConsumerRecord(&rec); },
    };
    const int rc = readStatusFile(path, reader);
    // Releases whatever the last read left in rec. Only a negative reader result is reported, as
    // -1.
    freeConsumerRecord(&rec);
    return rc < 0 ? -1 : 0;
}

int readConsumerTrees() {
    static const char fname[] = "cns_recover";
    // With no consumer store directory, there is nothing to recover and no error.
    if (!consumerStore.dir) return 0;
    DIR *dir = opendir(consumerStore.dir);
    if (!dir) {
        zor_syslog(LOG_ERR, "%s: failed to open consumer status directory %s (%m)", fname,
                   consumerStore.dir);
        return -1;
    }
    // The names are collected and the directory closed before any file is read. The names pass
    // through consumerStatusNames before use.
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string &name : consumerStatusNames(std::move(names))) {
        std::string treeName;
        if (!consumerTreeOfFile(name, &treeName)) {
            zor_syslog(LOG_WARNING, "%s: file %s under %s is not a consumer status file, ignore it",
                       fname, name.c_str(), consumerStore.dir);
            continue;
        }
        ConsumerTree *tree = treeNamed(treeName);
        if (!tree) {
            zor_syslog(LOG_WARNING,
                       "%s: policy tree %s doesn't exist, ignore consumer status file %s", fname,
                       treeName.c_str(), name.c_str());
            continue;
        }
        const std::string path = std::string(consumerStore.dir) + "/" + name;
        // A failure on one file does not stop the others and is not reported in the return value.
        consumertree_recover(tree, path.c_str());
    }
    return 0;
}
