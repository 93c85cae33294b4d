// The slot allocator: serves the waiting allocations of one leaf consumer out
// of the slots the distribution pass handed to it, hunting hosts in the
// tree's resource groups and booking what it found.
#include "zorkd/sched/alloc.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/link.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/distribute.h"
#include "zorkd/sched/forest.h"
#include "zorkd/store/journal.h"

namespace {

// The allocation wants hosts to itself.
constexpr int ZOR_ALLOC_EXCLUSIVE_FLAG = 0x1;

weight *W(const ConsumerNode *n) {
    return nodeweight(n);
}

// Distribution policy 2 books hosts whole (see bookHost). A null tree is not exclusive.
bool exclusiveTree(const ConsumerTree *t) {
    return t && t->distributePolicy == 2;
}

// The first group of the tree's group list, or null.
HostGroup *treeGroup(const ConsumerTree *t) {
    return t && t->groups ? static_cast<HostGroup *>(peekLink(t->groups)) : nullptr;
}

// Linear search of the policyparams table, which ends at a null name. An unknown name is off, and
// only enable == 1 counts as on.
bool policyOn(const char *name) {
    for (policyparam_t *p = policyparams; p->name; p++)
        if (strcmp(p->name, name) == 0) return p->enable == 1;
    return false;
}

ResReq *compiled(const Allocation *a) {
    return static_cast<ResReq *>(a->compiledResReq);
}

bool inAllocs(const HostAcct *h, Allocation *a) {
    return h->allocs && findLink(h->allocs, a);
}

// The slots an allocation with sub-demands still wants in this group.
long long subDemandWant(const Allocation *a, const HostGroup *g) {
    // Sums num - use, floored at 0, over the sub-demands whose group list names g. Example: {num
    // 4, use 1, "g1 g2"} and {num 2, use 3, "g1"} give 3 + 0 = 3 for g1. A null g gives 0.
    long long want = 0;
    hashwalk_t walk;
    hashwalkinit(a->subDemands, &walk);
    while (auto *s = static_cast<SubDemand *>(hashwalk(&walk)))
        if (g && s->groups && inGroupList(s->groups, g->name)) want += std::max(0, s->num - s->use);
    hashwalkend(&walk);
    return want;
}

bool hasSubDemands(const Allocation *a) {
    return a->subDemands && a->subDemands->nentries > 0;
}

// Spreads slots gained over the sub-demands that name the group, in table order.
void spreadOverSubDemands(Allocation *a, const HostGroup *g, int gained) {
    // The allocation is marked for the journal even when nothing is spread. Example: gained 5 over
    // sub-demands wanting 3 and 4 gives use +3, then +2.
    journalMarkAllocation(a ? a->id : nullptr);
    if (!hasSubDemands(a) || !g) return;
    hashwalk_t walk;
    hashwalkinit(a->subDemands, &walk);
    while (auto *s = static_cast<SubDemand *>(hashwalk(&walk))) {
        if (gained <= 0) break;
        if (!s->groups || !inGroupList(s->groups, g->name)) continue;
        const int t = std::min(gained, std::max(0, s->num - s->use));
        s->use += t;
        gained -= t;
    }
    hashwalkend(&walk);
}

HostAcct *firstFree(const HostGroup *g) {
    // The head's forw read as a HostAcct, which relies on HostAcct starting with forw and back as
    // list_ does. On an empty list this is the head itself.
    return static_cast<HostAcct *>(static_cast<void *>(g->freeList->forw));
}

// The list head is the ring's sentinel. It is compared against as a HostAcct pointer and only its
// forw and back are used.
HostAcct *freeListEnd(const HostGroup *g) {
    return reinterpret_cast<HostAcct *>(g->freeList);
}

using KeyedHosts = std::vector<std::pair<int, HostAcct *>>;

// Rebuilds the free list's ring in the order given, without unlinking each
// host in turn.
void relinkFreeList(HostGroup *g, const KeyedHosts &hosts) {
    // Writes forw and back directly. The hosts are the same ones, so num is left alone. An empty
    // vector leaves the head pointing at itself.
    list_ *l = g->freeList;
    HostAcct *prev = freeListEnd(g);
    for (const auto &e : hosts) {
        HostAcct *h = e.second;
        if (prev == freeListEnd(g))
            l->forw = reinterpret_cast<list_ *>(h);
        else
            prev->forw = h;
        h->back = prev;
        prev = h;
    }
    if (prev == freeListEnd(g))
        l->forw = l;
    else
        prev->forw = freeListEnd(g);
    l->back = reinterpret_cast<list_ *>(prev);
}

// Sorts by descending key, equal keys kept in their order (a stable sort),
// out of the runs already there: a hunt leaves the list sorted but for the
// hosts it set aside, which sit at the end in rising order. A rising run
// becomes a falling one by turning round the order of its groups of equal
// keys, each group kept as it is; then neighbouring runs are merged.
void sortByRuns(KeyedHosts &v) {
    // Example: keys 5 3 3 1 2 4 4. The first run, 5 3 3 1, falls. The second, 2 4 4, rises and is
    // reversed to 4 4 2, and the equal pair is reversed back into its first order. The bounds are
    // 0, 4 and 7, and one merge gives 5 4 4 3 3 2 1.
    const auto descending = [](const auto &x, const auto &y) { return x.first > y.first; };
    std::vector<size_t> bounds{0};
    for (size_t i = 0, n = v.size(); i < n;) {
        size_t j = i + 1;
        while (j < n && v[j].first <= v[j - 1].first) j++;
        // A one-element run followed by a rise is extended as a rising run instead.
        if (j == i + 1 && j < n) {
            while (j < n && v[j].first >= v[j - 1].first) j++;
            const auto first = v.begin() + static_cast<std::ptrdiff_t>(i);
            const auto last = v.begin() + static_cast<std::ptrdiff_t>(j);
            std::reverse(first, last);
            for (auto g = first; g != last;) {
                const auto e = std::adjacent_find(
                    g, last, [](const auto &x, const auto &y) { return x.first != y.first; });
                const auto groupEnd = e == last ? last : e + 1;
                std::reverse(g, groupEnd);
                g = groupEnd;
            }
        }
        bounds.push_back(j);
        i = j;
    }
    // Each round merges pairs of neighbouring runs into `out` (a merge puts
    // equal keys of the left run first); a run without a partner is copied.
    KeyedHosts out(bounds.size() > 2 ? v.size() : 0);
    const auto at = [](KeyedHosts &x, size_t b) {
        return x.begin() + static_cast<std::ptrdiff_t>(b);
    };
    // Each round halves the number of runs and swaps the buffers, so v holds the result when the
    // loop ends.
    while (bounds.size() > 2) {
        std::vector<size_t> merged{0};
        size_t k = 0;
        for (; k + 2 < bounds.size(); k += 2) {
            std::merge(at(v, bounds[k]), at(v, bounds[k + 1]), at(v, bounds[k + 1]),
                       at(v, bounds[k + 2]), at(out, bounds[k]), descending);
            merged.push_back(bounds[k + 2]);
        }
        // With an odd number of runs, the last one is copied so that out holds the whole vector
        // before the swap.
        if (k + 1 < bounds.size()) {
            std::copy(at(v, bounds[k]), at(v, bounds[k + 1]), at(out, bounds[k]));
            merged.push_back(bounds[k + 1]);
        }
        v.swap(out);
        bounds.swap(merged);
    }
}

// The free list sorted so that the walk from its last element meets the
// hosts in ascending value of `key`, hosts of equal keys in their order; each
// key is computed once. A list already in that order is left as it is.
// `plain`: one stable sort of the whole list (for comparisons).
template <class Key>
void sortFreeHosts(HostGroup *g, Key key, bool plain) {
    // The plain path empties the list, sorts all pairs with stable_sort and pushes the hosts back.
    // The other path keys each host once in place and relinks only when the order changes.
    KeyedHosts hosts;
    const auto descending = [](const auto &x, const auto &y) { return x.first > y.first; };
    if (plain) {
        while (auto *h = static_cast<HostAcct *>(listdeque(g->freeList)))
            hosts.emplace_back(key(h), h);
        std::stable_sort(hosts.begin(), hosts.end(), descending);
        for (const auto &e : hosts) listpush(g->freeList, e.second);
        return;
    }
    // num clamped at 0, only as a size hint.
    hosts.reserve(static_cast<size_t>(std::max(0, g->freeList->num)));
    for (HostAcct *h = firstFree(g); h != freeListEnd(g); h = h->forw)
        hosts.emplace_back(key(h), h);
    // Descending from the first element is ascending from the last, where the hunt starts its
    // walk.
    if (std::is_sorted(hosts.begin(), hosts.end(), descending)) return;
    sortByRuns(hosts);
    relinkFreeList(g, hosts);
}

// What a requirement gives per host record, found by the record's address
// with open addressing: each sort asks it for every host of a free list.
class HostValues {
  public:
    // Linear probing from the host's home slot, wrapping with the power-of-two mask. Because grow
    // keeps the table at most half full, an empty slot always ends the search.
    const int *find(const HostRecord *host) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(host);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].host == host) return &slots_[i].value;
            if (!slots_[i].host) return nullptr;
        }
    }
    // The value for `host`, from eval() the first time.
    template <class Eval>
    int get(const HostRecord *host, Eval eval) {
        if (const int *known = find(host)) return *known;
        const int value = eval();
        // Grows before the insert, so used never exceeds half the slots. The first insert makes 64
        // slots.
        if (2 * (used_ + 1) > slots_.size()) grow();
        put(host, value);
        return value;
    }

  private:
    struct Slot {
        const HostRecord *host = nullptr;  // null: empty
        int value = 0;
    };
    size_t home(const HostRecord *host) const {
        // The product's top bits give the index, and shift_ leaves log2(size) of them. Example: 64
        // slots give shift 58 and indices 0..63.
        return static_cast<size_t>(
            (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(host)) * 0x9E3779B97F4A7C15ULL) >>
            shift_);
    }
    void put(const HostRecord *host, int value) {
        size_t i = home(host);
        while (slots_[i].host) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {host, value};
        used_++;
    }
    void grow() {
        // Doubles the size, at least 64, and reinserts every entry, because each home slot depends
        // on the size.
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        // countr_zero of a power of two is its log2.
        shift_ = 64 - std::countr_zero(slots_.size());
        used_ = 0;
        for (const Slot &e : old)
            if (e.host) put(e.host, e.value);
    }

    std::vector<Slot> slots_;  // a power of two long
    size_t used_ = 0;
    int shift_ = 0;
};

// A host's load and attributes stay put during a pass, so what a requirement
// gives for a host is worked out once per pass. Not for a requirement that
// reads free slots: those move with every booking.
struct ReqMemo {
    // Set once per text: false when the select or the order reads free slots.
    bool usable = false;
    HostValues select;
    HostValues order;
    // Groups whose free list held no host satisfying the select, with the
    // group's freeJoins then: true until another host joins the list.
    std::unordered_map<const HostGroup *, unsigned> noMatch;
};

// How a hunt sorts a group's free list: by most free slots (spreading), by
// the requirement's order keys, or not at all.
struct HuntSort {
    // Spreading by most free slots; wins over rr.
    bool balanced = false;
    ResReq *rr = nullptr;     // with an order: its keys sort the list
    ReqMemo *memo = nullptr;  // where those keys are remembered, if anywhere
    // Two sorts are of one kind when both spread or neither does, both have an order or neither
    // does, and with an order they share one non-null memo.
    bool same(const HuntSort &o) const {
        return balanced == o.balanced && (rr != nullptr) == (o.rr != nullptr) &&
               (!rr || (memo && memo == o.memo));
    }
};

// Hunts in a row that find nothing in a group, each of which would sort the
// free list and turn it round: the turns not yet made.
struct PendingTurns {
    HostGroup *group;
    HuntSort sort;
    int count;
};

struct PassMemo {
    // Above 0 inside a PassMemoScope. Memos are made only then, and only while enabled.
    int depth = 0;
    bool enabled = true;
    std::unordered_map<std::string, ReqMemo> byText;
    // The allocation being hunted for and its requirement's memo.
    const Allocation *hunting = nullptr;
    ReqMemo *current = nullptr;
    // While above 0 (in an allocator call), turns of hunts that find nothing
    // wait until something else looks at the group's free list.
    int deferTurns = 0;
    // At most one entry per group: deferTurn adds to a group's entry.
    std::vector<PendingTurns> pending;
};

// A function-local static, one for the whole process.
PassMemo &passMemo() {
    static PassMemo m;
    return m;
}

// A term of code 0 whose text starts with "freeslot". Its value moves with every booking, so such
// a requirement is never memoized.
bool readsFreeSlots(const ResReqQ *q) {
    if (!q) return false;
    for (const ResReqTerm &t : q->terms)
        if (t.code == 0 && t.text.compare(0, 8, "freeslot") == 0) return true;
    return false;
}

// Keyed by the text: each allocation compiles its own copy of a requirement,
// and copies of one text give the same values.
ReqMemo *reqMemo(const Allocation *a) {
    PassMemo &m = passMemo();
    const ResReq *rr = compiled(a);
    // No memo outside a pass scope, while disabled, or for an allocation without both a compiled
    // and a textual requirement.
    if (!rr || !a->resreq || m.depth == 0 || !m.enabled) return nullptr;
    // One memo per requirement text. Whether it is usable is decided when the text is first seen.
    auto [it, fresh] = m.byText.try_emplace(a->resreq);
    if (fresh) it->second.usable = !readsFreeSlots(rr->select) && !readsFreeSlots(rr->order);
    return it->second.usable ? &it->second : nullptr;
}

template <class Eval>
int remembered(HostValues *table, HostRecord *host, Eval eval) {
    // Without a table, every call evaluates afresh.
    return table ? table->get(host, eval) : eval();
}

int selectValue(ReqMemo *memo, ResReq *rr, HostRecord *host) {
    return remembered(&memo->select, host, [&] { return hostMatchesSelect(rr, host); });
}

// Whether the host is known to fail the requirement's select in this pass.
bool knownToFail(const ReqMemo *memo, const HostAcct *h) {
    // A host with no record or no load counts as failing, as hostOk refuses such a host whenever
    // there is a select.
    if (!h->host || !h->host->load) return true;
    const int *known = memo->select.find(h->host);
    return known && !*known;
}

// Whether no host on the group's free list satisfies the requirement's select.
bool noFreeMatch(HostGroup *g, ReqMemo *memo, ResReq *rr) {
    // The stored answer holds while freeJoins is unchanged: hosts leaving the list cannot make a
    // match, only hosts joining it.
    if (auto it = memo->noMatch.find(g); it != memo->noMatch.end() && it->second == g->freeJoins)
        return true;
    // Stops at the first host that satisfies the select. Each answer goes into the memo's select
    // table.
    for (auto *h = reinterpret_cast<HostAcct *>(g->freeList->forw);
         h != reinterpret_cast<HostAcct *>(g->freeList); h = h->forw)
        if (h->host && h->host->load && selectValue(memo, rr, h->host)) return false;
    memo->noMatch[g] = g->freeJoins;
    return true;
}

// The free list back to front, as a walk that sets every host aside leaves
// it: each link turned round where it is.
void reverseFreeList(HostGroup *g) {
    // Swaps each host's forw and back, then the head's, so the ring A B C runs C B A. num is
    // unchanged.
    for (HostAcct *h = firstFree(g); h != freeListEnd(g);) {
        HostAcct *next = h->forw;
        std::swap(h->forw, h->back);
        h = next;
    }
    std::swap(g->freeList->forw, g->freeList->back);
}

// With neither spreading nor an order, the list is left as it is.
void sortForHunt(HostGroup *g, const HuntSort &how, bool plain) {
    // Key -numFree: a host with 8 free slots gets -8, so the walk from the last element meets the
    // fullest host first.
    if (how.balanced) {
        // Most free slots first: the order "( 0 - freeslot@group )".
        sortFreeHosts(
            g, [](HostAcct *h) { return -h->slots.numFree; }, plain);
    } else if (ResReq *rr = how.rr) {
        // Hosts without a record get key -1, so they sort towards the end the walk reaches last.
        auto *orders = how.memo ? &how.memo->order : nullptr;
        sortFreeHosts(
            g,
            [rr, orders](HostAcct *h) {
                return h->host ? remembered(orders, h->host,
                                            [&] { return exprValue(rr->order, h->host); })
                               : -1;
            },
            plain);
    }
}

// Makes the turns a group's free list still owes. A turn sorts the list and
// turns it round, so a second one differs from the first only in the order
// of hosts with equal keys, and a third is the first again; without a sort
// two turns are none.
void makeTurns(const PendingTurns &p) {
    // Example with a sort: 3 owed turns make 1, 4 make 2. Without a sort, an odd count is one
    // reversal and an even count none.
    if (!p.sort.balanced && !p.sort.rr) {
        if (p.count % 2) reverseFreeList(p.group);
        return;
    }
    for (int i = 0; i < (p.count % 2 ? 1 : 2); i++) {
        sortForHunt(p.group, p.sort, false);
        reverseFreeList(p.group);
    }
}

// The free list of `g` (of every group when null) as the hunts so far left it.
void settleTurns(HostGroup *g = nullptr) {
    // A null g settles every group. erase returns the next entry, so the loop goes on from there.
    auto &pending = passMemo().pending;
    for (auto it = pending.begin(); it != pending.end();) {
        if (g && it->group != g) {
            ++it;
            continue;
        }
        makeTurns(*it);
        it = pending.erase(it);
    }
}

// A hunt in `g` that finds nothing owes the group a turn: counted when the
// turns are deferred (turns of another kind owed there are made first).
bool deferTurn(HostGroup *g, const HuntSort &how) {
    PassMemo &m = passMemo();
    // Outside an allocator call, false tells the caller to make the turn now.
    if (m.deferTurns == 0) return false;
    for (PendingTurns &p : m.pending)
        if (p.group == g) {
            // A turn of another kind is owed here, so the owed turns are made first to keep their
            // order, and the count starts again.
            if (!p.sort.same(how)) {
                makeTurns(p);
                p = {g, how, 0};
            }
            p.count++;
            return true;
        }
    m.pending.push_back({g, how, 1});
    return true;
}

// In an allocator call: hunts that find nothing defer their turns.
class DeferredTurns {
  public:
    // Nests by counting. Only when the outermost one ends are all pending turns made, leaving each
    // list as if every hunt had turned it at once.
    DeferredTurns() { passMemo().deferTurns++; }
    ~DeferredTurns() {
        if (--passMemo().deferTurns == 0) settleTurns();
    }
    DeferredTurns(const DeferredTurns &) = delete;
    DeferredTurns &operator=(const DeferredTurns &) = delete;
};

// Sets the memo hostOk consults for the allocation during one hunt in a group.
class HuntingFor {
  public:
    // Saves the enclosing hunt's allocation and memo, and the destructor restores them, so nested
    // hunts leave the outer context as it was.
    HuntingFor(const Allocation *a, ReqMemo *memo) {
        PassMemo &m = passMemo();
        savedA_ = m.hunting;
        savedMemo_ = m.current;
        m.hunting = a;
        m.current = memo;
    }
    ~HuntingFor() {
        passMemo().hunting = savedA_;
        passMemo().current = savedMemo_;
    }
    HuntingFor(const HuntingFor &) = delete;
    HuntingFor &operator=(const HuntingFor &) = delete;

  private:
    const Allocation *savedA_;
    ReqMemo *savedMemo_;
};

// Own first, then share, then borrow, each clamped at 0. Example: n 10 with free own 4, share 3,
// borrow 5 gives 4, 3, 3.
void splitTakes(const weight *w, int n, int takes[3]) {
    takes[0] = std::max(0, std::min(n, w->ownBasket.free));
    n -= takes[0];
    takes[1] = std::max(0, std::min(n, w->shareBasket.free));
    n -= takes[1];
    takes[2] = std::max(0, std::min(n, w->borrowBasket.free));
}

// Returns each remaining copy through putHAcct.
void dropHunted(list_ *hunted) {
    while (auto *k = static_cast<HostAcct *>(listpop(hunted))) putHAcct(k);
}

// Books a taken host: the allocation joins its holders and a copy goes to
// the front of the hunted list.
void bookHost(HostGroup *g, HostAcct *h, Allocation *a, list_ *hunted, int taken, int affinity,
              bool exclTree, int *found) {
    // The holder link is made on first use and added only once per allocation.
    if (!h->allocs) h->allocs = initLink();
    if (!inAllocs(h, a)) enqueueLink(h->allocs, a);
    // 0x1 marks the host exclusive to its first holder, as hostOk checks. 0x4 marks it booked
    // whole.
    if ((a->flags & ZOR_ALLOC_EXCLUSIVE_FLAG) || exclTree) h->flags |= 0x1;
    if (exclTree) h->flags |= 0x4;
    *found += taken;
    // One entry per host: a host met again while spreading adds to its copy,
    // so the notice names each host once, in the order the hunt first met it.
    HostAcct *k = nullptr;
    // Matches only within the same group. The last match found is kept.
    for (auto *c = reinterpret_cast<HostAcct *>(hunted->forw);
         c != reinterpret_cast<HostAcct *>(hunted); c = c->forw)
        if (c->group == g && strcmp(hacctName(c), hacctName(h)) == 0) k = c;
    if (k) {
        k->slots.numFree += taken;
        k->slots.numAffinity += affinity;
    } else {
        k = dupHAcct(h);
        k->slots.numFree = taken;
        k->slots.numAffinity = affinity;
        listprepend(hunted, k);
    }
    // A whole-host booking counts the host's other free slots as found too and empties it. The
    // copy keeps only the taken slots, and whoswho turns the rest into euse.
    if (exclTree) {
        *found += h->slots.numFree;
        h->slots.numFree = 0;
        // Moved to busy only while h is still the free table's record for the name.
        if (hashlookup(g->freeTab, hacctName(h)) == h) hacctToBusy(g, h);
    }
}

}  // namespace

// Pass scopes nest. Memos are used only while one is open.
PassMemoScope::PassMemoScope() {
    passMemo().depth++;
}

// When the outermost scope ends, pending turns are made and the memos dropped, since host loads
// may differ by the next pass.
PassMemoScope::~PassMemoScope() {
    PassMemo &m = passMemo();
    if (--m.depth == 0) {
        settleTurns();
        m.byText.clear();
    }
}

// Off: no memos, and hunts sort with the plain stable sort.
void setPassMemo(bool on) {
    passMemo().enabled = on;
}

list_ *newHuntedList() {
    return listmake("hunted");
}

HostAcct *allocHostAcct(const Allocation *a, const char *host) {
    return a->hostTab ? static_cast<HostAcct *>(hashlookup(a->hostTab, host)) : nullptr;
}

// Whole-word match in a list separated by blanks and tabs: "grpA grpB" holds "grpB" but not "grp".
// A null list or name gives 0.
int inGroupList(const char *list, const char *name) {
    if (!list || !name) return 0;
    const size_t n = strlen(name);
    const char *p = list;
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char *e = p;
        while (*e && *e != ' ' && *e != '\t') e++;
        if (e > p && static_cast<size_t>(e - p) == n && strncmp(p, name, n) == 0) return 1;
        p = e;
    }
    return 0;
}

// Higher priority first, as -1, 0 or 1.
int priorityDescCmp(ConsumerNode *a, ConsumerNode *b) {
    const int x = W(a)->priority, y = W(b)->priority;
    return x > y ? -1 : x < y ? 1 : 0;
}

// The checks run in order: the memo's known select failure, host state (unless ignoreHostState),
// exclusivity (unless skipped), block list, tile, then the select. No compiled select means 1 once
// the others pass.
int hostOk(Allocation *a, HostAcct *h, int skipExclusiveChecks, int checkPatch) {
    static const char fname[] = "hostOk";
    const char *name = hacctName(h);
    const PassMemo &m = passMemo();
    // The memo applies only to the allocation now being hunted for.
    ReqMemo *memo = m.hunting == a ? m.current : nullptr;
    // A host already known to fail the select is refused before the dearer
    // checks; the answer is the same, only which reason is logged differs.
    if (memo && h->host) {
        if (const int *known = memo->select.find(h->host); known && !*known) {
            zor_syslog(LOG_DEBUG, "%s: %s does not satisfy %s", fname, name, a->resreq);
            return 0;
        }
    }
    if (!(zkd && zkd->ignoreHostState)) {
        if (!h->host || h->host->status != 0 || !h->host->load) {
            zor_syslog(LOG_DEBUG, "%s: host %s status 0x%x != HOST_OK or ldm is unavailable", fname,
                       name, h->host ? h->host->status : 0u);
            return 0;
        }
    }
    if (!skipExclusiveChecks) {
        Allocation *first = h->allocs ? static_cast<Allocation *>(peekLink(h->allocs)) : nullptr;
        // The host is exclusive and its first holder is another allocation.
        if ((h->flags & 0x1) && first && first != a) {
            zor_syslog(LOG_DEBUG, "%s: host %s ZOR_ALLOC_EXCLUSIVE to allocationId %s", fname, name,
                       first->id);
            return 0;
        }
        if ((a->flags & ZOR_ALLOC_EXCLUSIVE_FLAG) && first && first != a) {
            zor_syslog(LOG_DEBUG, "%s: alloc %s ZOR_ALLOC_EXCLUSIVE and host %s alread allocated",
                       fname, a->id, name);
            return 0;
        }
    }
    if (a->blocked && hashlookup(a->blocked, name)) {
        zor_syslog(LOG_DEBUG, "%s: %s is in block list of allocation %s", fname, name, a->id);
        return 0;
    }
    // A host already holding free slots for this allocation is refused, unless checkPatch is set
    // and it holds less than a tile. Example: tile 4, held 1 lets the missing 3 be added.
    if (a->tile > 0) {
        if (HostAcct *x = allocHostAcct(a, name); x && x->slots.numFree > 0) {
            zor_syslog(LOG_DEBUG,
                       "%s: host %s already allocated to %s tile %d slots %d checkPatch %d", fname,
                       name, a->id, a->tile, x->slots.numFree, checkPatch);
            if (!(checkPatch && x->slots.numFree < a->tile)) return 0;
        }
    }
    ResReq *req = compiled(a);
    if (!req || !req->select) return 1;
    // Without load the select cannot be evaluated, so the host is refused.
    if (!h->host || !h->host->load) return 0;
    if (!(memo ? selectValue(memo, req, h->host) : hostMatchesSelect(req, h->host))) {
        zor_syslog(LOG_DEBUG, "%s: %s does not satisfy %s", fname, name, a->resreq);
        return 0;
    }
    zor_syslog(LOG_DEBUG, "%s: %s does satisfy %s", fname, name, a->resreq);
    return 1;
}

int eatPhysicalResource(HostGroup *g, Allocation *a, list_ *hunted, const HuntRequest *req,
                        int mode, ConsumerNode *node) {
    static const char fname[] = "eatPhysicalResource";
    // No list or an empty one gives 0 at once.
    if (!g->freeList || g->freeList->num == 0) {
        zor_syslog(LOG_DEBUG, "%s: resource group %s freelist is zero", fname, g->name);
        return 0;
    }
    // The sweep starts at 0, affinity slots only, when the allocation has affinity, else at 1.
    // Each time the walk reaches the first element with slots still wanted, it rises, up to 2, and
    // the walk restarts from the last element. The sweep is passed to eatNslots as the slot type.
    int sweep = a->affinity != 0 ? 0 : 1;
    zor_syslog(LOG_DEBUG, "%s: alloc %s hgrp %s slots %d tile %d", fname, a->id, g->name, req->nres,
               req->tile);
    ZOR_ASSERT(req->nres > 0);
    ConsumerTree *tree = g->policy;
    const bool exclTree = exclusiveTree(tree);
    const bool exclAlloc = a->flags & ZOR_ALLOC_EXCLUSIVE_FLAG;
    const int tile = req->tile;
    ResReq *rr = compiled(a);
    ReqMemo *memo = reqMemo(a);
    const HuntingFor huntingFor(a, memo);
    bool balanced = false;
    // Policy 1 spreads slots over hosts, unless the allocation is exclusive or brings its own
    // order, which wins and is logged.
    if (tree && tree->distributePolicy == 1 && !exclAlloc) {
        if (rr && rr->order) {
            zor_syslog(LOG_INFO,
                       "%s: Policy Parameter DistributeBy is overwritten by the host selection %s "
                       "configured in allocation %s ",
                       fname, a->resreq, a->id);
        } else {
            balanced = true;
        }
    }
    // Hosts set aside for the rest of this call go back to the end of the list.
    const bool excludeList = balanced ? (req->nres > 1 && tile <= 0) : true;
    // When spreading, only hunts for more than one slot and without a tile set hosts aside;
    // otherwise a refused host stays where it is.
    std::vector<HostAcct *> excluded;
    // A host set aside leaves the free list, so no later sweep of this call meets it. At the end
    // it is pushed back in the order set aside.
    auto exclude = [&](HostAcct *h) {
        if (!excludeList) return;
        listremove(g->freeList, h);
        excluded.push_back(h);
    };
    // The order sorts the list only when not spreading.
    const HuntSort how{balanced, !balanced && rr && rr->order ? rr : nullptr, memo};
    // No free host satisfies the select: nothing can be taken, and the walk
    // would only set every host aside (leaving the list sorted and reversed)
    // or none. Not when a refused host lowers the borrow boost, nor for tiles
    // set aside one by one.
    const bool nothingMatches = memo && rr->select && !(exclTree && (mode & ALLOC_MODE_BORROW)) &&
                                (tile <= 0 || !excludeList) && noFreeMatch(g, memo, rr);
    // Logged only.
    if (nothingMatches)
        zor_syslog(LOG_DEBUG, "%s: no free host of group %s satisfies %s", fname, g->name,
                   a->resreq ? a->resreq : "");
    // When the turn can wait (inside an allocator call), nothing else touches the list, and the
    // hunt ends here.
    if (nothingMatches && excludeList && deferTurn(g, how)) return 0;
    // Turns this group still owes are made first, so the sort starts from the list as earlier
    // hunts left it.
    settleTurns(g);
    // The plain whole-list sort is used when memos are off.
    sortForHunt(g, how, !passMemo().enabled);
    if (nothingMatches) {
        // Setting every host aside would leave the sorted list reversed, so that is done directly.
        if (excludeList) reverseFreeList(g);
        return 0;
    }
    // Slots taken per host in this call, compared with its affinity when spreading.
    std::unordered_map<HostAcct *, int> counts;
    long long remaining = req->nres;
    int found = 0;
    // The walk starts at the last element and moves towards the first.
    auto *end = reinterpret_cast<HostAcct *>(g->freeList);
    HostAcct *h =
        g->freeList->num ? static_cast<HostAcct *>(static_cast<void *>(g->freeList->back)) : end;
    // A host the pass knows fails the select is set aside at once: every
    // other path the walk could take for it sets it aside too. Not at the
    // first element (a refused host there may start another sweep), nor
    // where a refusal lowers the borrow boost, nor for tiles or spreading.
    const bool setAsideKnown =
        memo && rr->select && tile <= 0 && !balanced && !(exclTree && (mode & ALLOC_MODE_BORROW));
    while (h != end && remaining > 0) {
        HostAcct *prev = h->back;
        // Not applied at the first element (prev == end), where a refusal may start another sweep.
        if (setAsideKnown && prev != end && knownToFail(memo, h)) {
            zor_syslog(LOG_DEBUG, "hostOk: %s does not satisfy %s", hacctName(h), a->resreq);
            exclude(h);
            h = prev;
            continue;
        }
        const char *name = hacctName(h);
        bool skip = false;
        int m = 0, aff = 0;
        HostAcct *x = allocHostAcct(a, name);
        // The allocation already holds this host in another group, so it is skipped. For a tile, m
        // is the missing part: tile 4 with 1 held gives m 3, which needs 3 free on the host and 3
        // still wanted.
        if (x && x->group != g) {
            skip = true;
        } else if (x) {
            aff = x->slots.numAffinity;
            if (tile > 0) {
                if (tile <= x->slots.numFree) {
                    m = 0;
                } else {
                    m = tile - x->slots.numFree;
                    if (!(m <= h->slots.numFree && m <= remaining)) skip = true;
                }
            }
        } else if (tile > 0 && remaining < tile) {
            // A new host for a tile when less than a tile is still wanted.
            skip = true;
        }
        // A host name already hunted in another group during this hunt is skipped, so one name is
        // never taken in two groups.
        if (!skip) {
            for (HostAcct *k = static_cast<HostAcct *>(static_cast<void *>(hunted->forw));
                 k != reinterpret_cast<HostAcct *>(hunted); k = k->forw)
                if (k->group != g && strcmp(hacctName(k), name) == 0) skip = true;
        }
        HostAcct *next = prev;  // the walk moves towards the first element
        if (skip) {
            exclude(h);
        } else if (tile <= 0) {
            // In an exclusive tree (unless taking whole hosts), a host with more free slots than
            // remaining plus req->free is refused. Example: remaining 2, free 3, host with 8 gives
            // 8 > 5, refused.
            const bool tooBig = exclTree && !(mode & ALLOC_MODE_EXCLUSIVE_WHOLE) &&
                                remaining + req->free < h->slots.numFree;
            if (!hostOk(a, h, 0, 0) || tooBig) {
                // In borrow mode each such refusal lowers the borrow boost to the smallest
                // overshoot, 8 - 5 = 3 in the example. This is why the nothing-matches and
                // set-aside shortcuts are off there.
                if ((mode & ALLOC_MODE_BORROW) && exclTree) {
                    basket &bb = W(node)->borrowBasket;
                    bb.boost =
                        std::min<long long>(bb.boost, h->slots.numFree - (remaining + req->free));
                }
                exclude(h);
            } else {
                int taken = 0, affTaken = 0;
                if (!balanced) {
                    int n = static_cast<int>(remaining);
                    // Sweep 0 takes no more than the host's affinity slots.
                    if (sweep == 0) n = std::min(n, aff);
                    taken = eatNslots(g, h, n, sweep, a);
                    if (sweep == 0) {
                        a->affinityRecalled = std::max(0, a->affinityRecalled - taken);
                        affTaken = taken;
                        // An exclusive booking that got some affinity slots takes the rest it
                        // wants from the same host as type 3.
                        if (taken > 0 && taken < remaining && (exclTree || exclAlloc)) {
                            zor_syslog(LOG_DEBUG,
                                       "%s: assign %d more slots in host %s for exclusive", fname,
                                       static_cast<int>(remaining - taken), name);
                            taken += eatNslots(g, h, static_cast<int>(remaining - taken), 3, a);
                        }
                    }
                } else {
                    // Spreading takes one slot per visit: type 0 (affinity) while the count taken
                    // here is below the host's affinity, then type 3.
                    const int c = counts[h];
                    const int type = c < aff ? 0 : 3;
                    taken = eatNslots(g, h, 1, type, a);
                    if (type == 0) {
                        a->affinityRecalled = std::max(0, a->affinityRecalled - taken);
                        affTaken = taken;
                    }
                    counts[h] = c + taken;
                }
                if (taken == 0) {
                    // A host that gives nothing is set aside only when spreading; otherwise it
                    // stays in the list.
                    if (balanced) exclude(h);
                } else {
                    // A host whose last slot went left the free list: step from its neighbour.
                    bookHost(g, h, a, hunted, taken, affTaken, exclTree, &found);
                    // Floored at 0: a whole-host booking can find more than was wanted.
                    remaining = std::max<long long>(0, remaining - taken);
                }
            }
            // Without spreading, reaching the first element restarts from the last with the next
            // sweep, unless sweep is already 2 or only affinity is wanted; then next is end and
            // the walk stops.
            if (remaining > 0) {
                const bool atFirst = prev == end;
                if (!balanced || req->nres < 2) {
                    if (atFirst) {
                        if (sweep < 2 && !(mode & ALLOC_MODE_AFFINITY_ONLY)) {
                            sweep++;
                            next = g->freeList->num ? static_cast<HostAcct *>(
                                                          static_cast<void *>(g->freeList->back))
                                                    : end;
                        }
                    }
                } else {
                    // The host's free count only while it is still the free table's record, else
                    // 0. The walk restarts from the last element when the next host has no more
                    // free slots than this one, so the fullest hosts keep giving.
                    const int here = hashlookup(g->freeTab, name) == h ? h->slots.numFree : 0;
                    if (atFirst || prev->slots.numFree <= here)
                        next = g->freeList->num
                                   ? static_cast<HostAcct *>(static_cast<void *>(g->freeList->back))
                                   : end;
                }
            }
        } else {
            // A tile, or the missing part of one.
            bool ok = true;
            // A new tile needs a tile's worth of free slots on a host not yet held by the
            // allocation.
            if (m == 0) {
                if (h->slots.numFree < tile) ok = false;
                if (ok && inAllocs(h, a)) {
                    zor_syslog(LOG_DEBUG, "%s: host %s already allocated to allocation %s tile %d",
                               fname, name, a->id, tile);
                    ok = false;
                }
            }
            // checkPatch is set when only the missing part of a tile is taken.
            if (ok && !hostOk(a, h, 0, m > 0)) ok = false;
            if (ok) {
                // Takes the missing part or a whole tile, always as type 3.
                const int taken = eatNslots(g, h, m > 0 ? m : tile, 3, a);
                if (taken > 0) {
                    bookHost(g, h, a, hunted, taken, 0, exclTree, &found);
                    remaining = std::max<long long>(0, remaining - taken);
                }
            }
        }
        h = next;
    }
    // The hosts set aside rejoin the list in the order they were set aside.
    for (HostAcct *e : excluded) listpush(g->freeList, e);
    return found;
}

namespace {

// Whether a hunt in the tree's groups can find anything at all.
bool anyFreeHost(const ConsumerTree *tree) {
    // True as soon as one group of the tree has a free host.
    if (!tree || !tree->groups) return false;
    link_t *cursor;
    initLinkWalk(tree->groups, &cursor);
    while (auto *g = static_cast<HostGroup *>(walkLink(&cursor)))
        if (g->freeList && g->freeList->num > 0) return true;
    return false;
}

}  // namespace

// Walks the tree's groups in their order, each asked for what is still missing, and stops once
// enough is found. In an exclusive tree the total can exceed nres.
int hunt(Allocation *a, list_ *hunted, const HuntRequest *req, ConsumerTree *tree, int mode,
         ConsumerNode *node) {
    zor_syslog(LOG_DEBUG, "%s: running...", "hunt");
    int found = 0;
    if (!tree || !tree->groups) return 0;
    link_t *cursor;
    initLinkWalk(tree->groups, &cursor);
    while (auto *g = static_cast<HostGroup *>(walkLink(&cursor))) {
        if (found >= req->nres) break;
        HuntRequest rest = *req;
        rest.nres = req->nres - found;
        found += eatPhysicalResource(g, a, hunted, &rest, mode, node);
    }
    return found;
}

// Undoes a hunt: each copy's slots go back to the group's record for that name, which is moved
// from busy to free first.
void unhunt(Allocation *a, list_ *hunted, ConsumerTree *tree) {
    journalMarkAllocation(a ? a->id : nullptr);
    // Turns owed to the lists are made before any host moves back.
    if (hunted->num > 0) settleTurns();
    HostGroup *g = treeGroup(tree);
    while (auto *k = static_cast<HostAcct *>(listdeque(hunted))) {
        // A copy with no group belongs to the tree's first group.
        HostGroup *kg = k->group ? k->group : g;
        const char *name = hacctName(k);
        auto *h = static_cast<HostAcct *>(hashlookup(kg->busyTab, name));
        if (h) {
            hacctToFree(kg, h);
        } else {
            h = static_cast<HostAcct *>(hashlookup(kg->freeTab, name));
        }
        ZOR_ASSERT(h != nullptr);
        HostAcct *held = allocHostAcct(a, name);
        const bool holds = held && (held->slots.numFree > 0 || held->slots.euse > 0);
        // Not a whole-host booking: the allocation is cleared off the host only when it holds
        // nothing there, and free slots are added back, capped at numSlots.
        if (!(h->flags & 0x4)) {
            if (!holds) {
                h->flags = 0;
                if (h->allocs) removeLink(h->allocs, a);
            }
            // A whole-host booking that the allocation holds nothing of restores the host fully;
            // otherwise it is left as it is.
            h->slots.numFree = std::min(h->slots.numSlots, h->slots.numFree + k->slots.numFree);
        } else if (!holds) {
            h->flags = 0;
            h->slots.numFree = h->slots.numSlots;
            if (h->allocs) removeLink(h->allocs, a);
        }
        h->slots.numAffinity += k->slots.numAffinity;
        putHAcct(k);
    }
}

// Moves each hunted copy into the allocation. In a whole-host booking the slots not taken become
// euse: a host of 8 with 3 taken gives euse 5.
int whoswho(list_ *hunted, Allocation *a, ConsumerNode *node) {
    static const char fname[] = "whoswho";
    journalMarkAllocation(a ? a->id : nullptr);
    while (auto *k = static_cast<HostAcct *>(listpop(hunted))) {
        const char *name = hacctName(k);
        HostAcct *d = allocHostAcct(a, name);
        // A new host: the copy itself is installed, with its recall counts cleared.
        if (!d) {
            listprepend(a->hosts, k);
            hashinstall(a->hostTab, name, k);
            k->policyNode = node;
            k->slots.numRecalled = k->slots.numTransfer = k->slots.numRecalledAffinity = 0;
            k->slots.euse = 0;
            if (k->flags & 0x4) {
                k->slots.euse = k->slots.numSlots - k->slots.numFree;
                a->euse += k->slots.euse;
            }
            zor_syslog(LOG_DEBUG, "%s: add new host %s free %d euse %d to alloc %s euse %d", fname,
                       name, k->slots.numFree, k->slots.euse, a->id, a->euse);
            continue;
        }
        ZOR_ASSERT(d->group == k->group);
        // The allocation already holds free slots here. In a whole-host booking, what moved to
        // free comes out of euse.
        if (d->slots.numFree > 0) {
            d->slots.numFree += k->slots.numFree;
            if (k->flags & 0x4) {
                d->slots.euse -= k->slots.numFree;
                a->euse -= k->slots.numFree;
            }
            zor_syslog(LOG_DEBUG, "%s: add existing host %s free %d euse %d to alloc %s euse %d",
                       fname, name, d->slots.numFree, d->slots.euse, a->id, a->euse);
        } else {
            // A host held only for affinity takes the copy's flags and counts.
            d->flags = k->flags;
            d->slots.numSlots = k->slots.numSlots;
            d->slots.numFree = k->slots.numFree;
            if (k->flags & 0x4) {
                d->slots.euse = d->slots.numSlots - d->slots.numFree;
                a->euse += d->slots.euse;
            }
            zor_syslog(LOG_DEBUG,
                       "%s: add new affinity host %s free %d euse %d to alloc %s euse %d", fname,
                       name, d->slots.numFree, d->slots.euse, a->id, a->euse);
        }
        // Affinity consumed comes off both the holder and the allocation.
        d->slots.numAffinity -= k->slots.numAffinity;
        a->affinity -= k->slots.numAffinity;
        ZOR_ASSERT(d->slots.numAffinity >= 0);
        ZOR_ASSERT(a->affinity >= d->slots.numAffinity);
        putHAcct(k);
    }
    return 0;
}

// Linear search by node. Null when the allocation has no record for it.
AcctRec *getAllocAcctRec(Allocation *a, ConsumerNode *node) {
    for (auto *r = reinterpret_cast<AcctRec *>(a->acctRecs->forw);
         r != reinterpret_cast<AcctRec *>(a->acctRecs); r = r->forw) {
        if (r->node != node) continue;
        ZOR_ASSERT(r->use - r->recalled >= 0);
        return r;
    }
    return nullptr;
}

// Adds to the node's record, making it on first use, and to the allocation's totals.
int setAcctRec(Allocation *a, ConsumerNode *node, int own, int share, int borrow) {
    journalMarkAllocation(a ? a->id : nullptr);
    allocsChanged();
    AcctRec *r = getAllocAcctRec(a, node);
    if (!r) {
        r = getAcctRec();
        r->node = node;
        listpush(a->acctRecs, r);
    }
    r->ownuse += own;
    r->shareuse += share;
    r->borrowuse += borrow;
    r->use += own + share + borrow;
    ZOR_ASSERT(r->use - r->recalled >= 0);
    a->ownuse += own;
    a->shareuse += share;
    a->borrowuse += borrow;
    // use is own + share + borrow less euse: a whole-host slot held as euse is not counted as use.
    a->use = a->ownuse + a->shareuse + a->borrowuse - a->euse;
    zor_syslog(LOG_DEBUG, "%s: alloc %s got %d slots min %d max %d own %d share %d borrow %d",
               "setAcctRec", a->id, own + share + borrow, a->min, a->max, own, share, borrow);
    return 0;
}

// Own and borrow free may go below 0, share free is floored at 0. Every use is also rolled up the
// tree.
int bookBaskets(ConsumerNode *node, int own, int share, int borrow) {
    weight *w = W(node);
    if (own > 0) {
        w->ownBasket.free -= own;
        updBasketsUp(node, own, BASKET_USE, OWN_BASKET);
    }
    if (share > 0) {
        w->shareBasket.free = std::max(0, w->shareBasket.free - share);
        updBasketsUp(node, share, BASKET_USE, SHARE_BASKET);
    }
    if (borrow > 0) {
        w->borrowBasket.free -= borrow;
        updBasketsUp(node, borrow, BASKET_USE, BORROW_BASKET);
    }
    updBasketsUp(node, own + share + borrow, BASKET_USE, TOTAL_BASKET);
    // Trees that used share or borrow are noted in changedTrees. updPTree is set on every call.
    if ((share > 0 || borrow > 0) && forest.changedTrees && node->tree)
        hashinstall(forest.changedTrees, node->tree->name, node->tree);
    forest.updPTree = 1;
    return 0;
}

// Reuses a host the allocation already holds whole. It picks the first held host in the tree's
// first group with euse and nothing recalled, flags the group's record 0x5, and adds a copy of up
// to `want` slots of the euse to the hunted list.
int schedule_exclusive_allocation(ConsumerNode *node, Allocation *a, int want, list_ *hunted) {
    static const char fname[] = "schedule_exclusive_allocation";
    journalMarkAllocation(a ? a->id : nullptr);
    settleTurns();
    HostGroup *g = treeGroup(node->tree);
    HostAcct *p = nullptr;
    for (auto *h = reinterpret_cast<HostAcct *>(a->hosts->forw);
         h != reinterpret_cast<HostAcct *>(a->hosts); h = h->forw) {
        // The first eligible host in the allocation's list is taken.
        if (h->slots.numRecalled <= 0 && h->slots.euse > 0 && h->group == g) {
            p = h;
            break;
        }
    }
    if (!p) {
        zor_syslog(LOG_DEBUG, "%s, exclusive allocation %s has euse but cannot find eligible host",
                   fname, a->id);
        return 0;
    }
    auto *q = static_cast<HostAcct *>(hashlookup(g->busyTab, hacctName(p)));
    if (!q) q = static_cast<HostAcct *>(hashlookup(g->freeTab, hacctName(p)));
    if (!q) {
        zor_syslog(LOG_WARNING,
                   "%s, exclusive allocation %s has host %s but cannot find in in group", fname,
                   a->id, hacctName(p));
        return 0;
    }
    // Example: euse 6, want 4 gives 4 slots, with affinity capped at 4 as well.
    const int slots = std::min(p->slots.euse, want);
    const int aff = std::min(p->slots.numAffinity, slots);
    q->slots.numAffinity -= aff;
    // 0x1 and 0x4: exclusive and whole.
    q->flags |= 0x5;
    HostAcct *k = dupHAcct(q);
    k->slots.numFree = slots;
    k->slots.numAffinity = aff;
    listprepend(hunted, k);
    zor_syslog(LOG_DEBUG, "%s: allocation %s get %d slots for exclusive", fname, a->id, slots);
    return slots;
}

// Handles a whole-host booking that found more than nres. It takes the newest hunted copy (copies
// are prepended), covers any excess beyond the baskets from share elsewhere, and keeps the copy
// only if the excess is exactly the host's slots outside it. It returns what comes off found: 0
// when kept, else the host's slots after rollback.
int hunt_exclusive(ConsumerNode *node, Allocation *a, int want, list_ *hunted, int found,
                   const HuntRequest *req, int *sum, int mode) {
    static const char fname[] = "hunt_exclusive";
    journalMarkAllocation(a ? a->id : nullptr);
    auto *l = static_cast<HostAcct *>(listdeque(hunted));
    // Nothing hunted gives 0.
    if (!l) return 0;
    // Undoes just this one copy and lowers the caller's sum by the whole host.
    auto rollback = [&]() {
        list_ *one = newHuntedList();
        listprepend(one, l);
        const int slots = l->slots.numSlots;
        unhunt(a, one, node->tree);
        listfree(one, nullptr);
        *sum -= slots;
        return slots;
    };
    int extra;
    // Example: free 2, nres 3, found 8 leaves e = 3 to take from others' share.
    if (static_cast<long long>(req->free) + req->nres < found) {
        const int e = found - req->free - req->nres;
        // Every ancestor's share limit must hold the found slots plus its use, less what it is
        // reserving.
        for (ConsumerNode *n = node; n; n = n->parent) {
            const basket &sb = W(n)->shareBasket;
            if (static_cast<long long>(sb.shareLimit) <
                static_cast<long long>(found) + sb.use - sb.beingReserved) {
                zor_syslog(LOG_DEBUG, "%s: allocation %s reach limit", fname, a->id);
                return rollback();
            }
        }
        // Share from elsewhere: the root's share free in the first plan pass,
        // else the other leaves' share free from the last leaf to the first.
        std::vector<basket *> givers;
        ConsumerTree *tree = node->tree;
        // In plan mode the root's share basket gives; otherwise the other leaves do, last to
        // first.
        if (mode & ALLOC_MODE_PLAN) {
            givers.push_back(&W(tree->root)->shareBasket);
        } else {
            std::vector<ConsumerNode *> leaves;
            link_t *cursor;
            initLinkWalk(tree->leaves, &cursor);
            while (auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor)))
                if (leaf != node) leaves.push_back(leaf);
            for (auto it = leaves.rbegin(); it != leaves.rend(); ++it)
                givers.push_back(&W(*it)->shareBasket);
        }
        // All or nothing: the total is checked before any basket is drawn.
        long long avail = 0;
        for (basket *b : givers) avail += std::max(0, b->free);
        if (avail < e) {
            zor_syslog(LOG_DEBUG,
                       "%s: allocation %s cannot get enough slots from share pool, want(%d) "
                       "unsatisfied(%d)",
                       fname, a->id, e, static_cast<int>(e - avail));
            return rollback();
        }
        int left = e;
        for (basket *b : givers) {
            const int t = std::min(left, std::max(0, b->free));
            b->free -= t;
            left -= t;
        }
        // What was drawn lands in this node's share free.
        W(node)->shareBasket.free += e;
        extra = found - req->nres;
    } else {
        extra = found - req->nres;
    }
    // The excess must equal the copy's numSlots - numFree, so the copy stands for the whole host.
    if (extra == l->slots.numSlots - l->slots.numFree) {
        int aff = 0;
        HostGroup *g = l->group;
        // Affinity the allocation holds on this host beyond the copy's, capped at want.
        if (HostAcct *held = allocHostAcct(a, hacctName(l)))
            aff = std::max(0, std::min(held->slots.numAffinity - l->slots.numAffinity, want));
        if (aff > 0) {
            if (auto *q = static_cast<HostAcct *>(hashlookup(g->busyTab, hacctName(l))))
                q->slots.numAffinity -= aff;
        }
        // Only what the allocation still wants beyond nres counts as use; the
        // rest of the host stays with it as euse, so use never passes max.
        const int gain = std::min(extra, std::max(0, want - req->nres));
        // Example: want 6, nres 3, extra 5 gives gain 3, and sum changes by 3 - 5 = -2.
        l->slots.numFree += gain;
        l->slots.numAffinity += aff;
        listprepend(hunted, l);
        *sum += gain - extra;
        zor_syslog(LOG_DEBUG,
                   "%s: allocation %s borrow %d slots from share pool, add %d slots in host %s",
                   fname, a->id, extra, gain, hacctName(l));
        return 0;
    }
    zor_syslog(LOG_WARNING,
               "%s: allocation %s freePerHost(%d) nres(%d), try rollback the resource hunted",
               fname, a->id, found, req->nres);
    return rollback();
}

// Moves the grants. An empty target simply takes the source's storage.
void appendGrants(GrantList &to, GrantList &&from) {
    // Most allocator calls of a pass grant nothing.
    if (from.empty()) return;
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

// Serves the waiting allocations of a leaf from its baskets, one pass over the queue of its forest
// record (brother) as it stands at entry. An allocation whose use reaches max moves to ralloc. The
// others are re-queued through pushLink after the loop, last held first, so none is visited twice
// in one call.
AllocResult allocate2(ConsumerNode *node, int mode, int level) {
    static const char fname[] = "allocate2";
    AllocResult result;
    AllocTotals &totals = result.totals;
    weight *w = W(node);
    // A node without a forest record or weight gives an empty result.
    if (!node->brother || !w) return result;
    ConsumerTree *tree = node->tree;
    const bool exclTree = exclusiveTree(tree);
    // Nothing to hand out, or no host with a free slot to hunt on: no
    // allocation can be served, and none moves.
    if (!(exclTree && (mode & ALLOC_MODE_EXCLUSIVE_REUSE)) &&
        ((w->ownBasket.free <= 0 && w->shareBasket.free <= 0 && w->borrowBasket.free <= 0) ||
         !anyFreeHost(tree)))
        return result;
    // Allocations wait on the forest record, while baskets are booked on the node itself.
    weight *f = W(node->brother);
    // A node above the level being served waits for a later level.
    if (level < node->preferenceLevel || !f->walloc || f->walloc->num == 0) return result;
    HostGroup *g = treeGroup(tree);
    // Hunts in this call that find nothing only count their turns, which are made when the call
    // ends.
    const DeferredTurns deferred;
    const int shareAtEntry = w->shareBasket.free;
    std::vector<Allocation *> held;
    list_ *hunted = newHuntedList();
    // The count at entry, so allocations re-queued later are not met again.
    const int queued = f->walloc->num;
    for (int i = 0; i < queued; i++) {
        auto *a = static_cast<Allocation *>(popLink(f->walloc));
        if (!a) break;
        auto holdBack = [&]() { held.push_back(a); };
        if ((mode & ALLOC_MODE_AFFINITY_ONLY) && a->affinity == 0) {
            holdBack();
            continue;
        }
        // An allocation being reclaimed waits for a level below its round, unless all levels are
        // served.
        if (a->reclaimRound >= 1 && level != LEVEL_ALL && level >= a->reclaimRound) {
            holdBack();
            continue;
        }
        // Empty baskets stop the loop. The allocations not yet popped stay in the queue untouched.
        if (w->ownBasket.free <= 0 && w->shareBasket.free <= 0 && w->borrowBasket.free <= 0 &&
            !(exclTree && (mode & ALLOC_MODE_EXCLUSIVE_REUSE) && a->euse > 0)) {
            holdBack();
            break;
        }
        if (!allocClientConnected(a)) {
            zor_syslog(LOG_DEBUG, "%s: allocation %s client currently disconnected", fname, a->id);
            holdBack();
            continue;
        }
        // An allocation bound to another group than the tree's first one waits.
        if (a->group && a->group != g) {
            zor_syslog(LOG_DEBUG, "%s: allocation %s wants but group %s current group is %s", fname,
                       a->id, a->group->name, g ? g->name : "NULL");
            holdBack();
            continue;
        }
        if (a->tile > 0 && exclTree) {
            zor_syslog(LOG_WARNING,
                       "%s: Allocation <%s> has a tile requirement. Slots cannot be allocated from "
                       "resource group <%s> since it uses exclusive host allocation",
                       fname, a->id, g ? g->name : "NULL");
            holdBack();
            continue;
        }
        long long want;
        // Without sub-demands, want is max - use; with them, what they still want in this group.
        if (!hasSubDemands(a)) {
            want = static_cast<long long>(a->max) - a->use;
        } else {
            want = std::max<long long>(0, subDemandWant(a, g));
        }
        // Nothing wanted (an allocation holding only affinity slots, or one
        // whose use reached max by a change) waits; it is never served with 0.
        if (want <= 0) {
            if (!hasSubDemands(a) && a->use >= a->max) {
                pushLink(f->ralloc, a);  // satisfied: off the waiting queue
                allocsChanged();
            } else {
                holdBack();
            }
            continue;
        }
        // Capped by the forest record's total need, floored at 0.
        want = std::min<long long>(want, std::max(0, f->totalBasket.need));
        int gained = 0;
        if (exclTree && (mode & ALLOC_MODE_EXCLUSIVE_REUSE) && a->euse > 0) {
            const int x = schedule_exclusive_allocation(node, a, static_cast<int>(want), hunted);
            want -= x;
            gained = x;
        }
        // Slots being recalled as affinity are deducted, because they come back to this
        // allocation.
        if (!(mode & ALLOC_MODE_AFFINITY_ONLY) && policyOn("PreferReclaimAffinity") &&
            a->affinityRecalled > 0) {
            zor_syslog(
                LOG_DEBUG,
                "%s: alloc %s decreases %d request, as they are under recalled affinity slot",
                fname, a->id, a->affinityRecalled);
            want = std::max<long long>(want - a->affinityRecalled, 0);
        }
        // min binds only the first grant, while use is 0.
        const int minimum = a->use == 0 ? a->min : 0;
        int takes[3];
        splitTakes(w, static_cast<int>(want), takes);
        const int nres = takes[0] + takes[1] + takes[2];
        // Refused when nothing fits (unless reusing an exclusive host) or when less than min fits.
        // unhunt undoes any reuse copy already listed.
        if (!((nres > 0 || (exclTree && (mode & ALLOC_MODE_EXCLUSIVE_REUSE))) && nres >= minimum)) {
            zor_syslog(LOG_DEBUG,
                       "%s: alloc %s min %d max %d tile %d not enuf slots z[0] %d z[1] %d z[2] %d",
                       fname, a->id, a->min, a->max, a->tile, takes[0], takes[1], takes[2]);
            unhunt(a, hunted, tree);
            holdBack();
            continue;
        }
        // free is what the baskets hold beyond nres: own 5, share 2, borrow 0 with nres 4 gives 3.
        // The tile is -1 when there is none.
        HuntRequest req{nres, a->tile > 0 ? a->tile : -1,
                        w->ownBasket.free + w->shareBasket.free + w->borrowBasket.free - nres};
        zor_syslog(LOG_DEBUG, "%s: tree %s alloc %s nres %d tile %d own %d share %d borrow %d",
                   fname, tree->name, a->id, nres, a->tile, takes[0], takes[1], takes[2]);
        int found = nres >= 1 ? hunt(a, hunted, &req, tree, mode, node) : 0;
        gained += found;
        // A whole host can overshoot; hunt_exclusive trims the excess or rolls the host back.
        if (exclTree && found > nres)
            found -=
                hunt_exclusive(node, a, static_cast<int>(want), hunted, found, &req, &gained, mode);
        // Nothing gained, or less than min: the whole hunt is undone and the allocation waits.
        if (gained == 0 || found < std::min(minimum, nres)) {
            zor_syslog(LOG_DEBUG, "%s: alloc %s for %s %s min %d max %d not enuf slots %d", fname,
                       a->id, a->name ? a->name : "", a->consumer ? a->consumer : "", a->min,
                       a->max, found);
            unhunt(a, hunted, tree);
            holdBack();
            continue;
        }
        // The split is made again from what was found. Taking whole hosts, anything beyond the
        // baskets counts as share.
        splitTakes(w, found, takes);
        if (exclTree && (mode & ALLOC_MODE_EXCLUSIVE_WHOLE))
            takes[1] += std::max(0, found - (takes[0] + takes[1] + takes[2]));
        // grantOf reads the hunted list before whoswho empties it.
        result.grants.push_back(grantOf(a, hunted));
        spreadOverSubDemands(a, g, gained);
        // A grant clears the boosts on both records.
        f->totalBasket.boost = 0;
        w->totalBasket.boost = 0;
        f->shareBasket.boost = 0;
        totals.own += takes[0];
        totals.share += takes[1];
        totals.borrow += takes[2];
        // A whole host can bring more than the need; the need is floored at 0 below.
        f->totalBasket.need -= gained;
        if (f->totalBasket.need < 0) {
            // More than the demand came with a whole host; demand is never negative.
            f->totalBasket.need = 0;
        }
        whoswho(hunted, a, node);
        setAcctRec(a, node, takes[0], takes[1], takes[2]);
        bookBaskets(node, takes[0], takes[1], takes[2]);
        // Satisfied allocations move to ralloc, the others wait again.
        if (a->use >= a->max)
            pushLink(f->ralloc, a);
        else
            holdBack();
    }
    dropHunted(hunted);
    listfree(hunted, nullptr);
    // Walked last to first.
    for (auto it = held.rbegin(); it != held.rend(); ++it) pushLink(f->walloc, *it);
    // When share was drawn in this call, the tree is marked as wanting more share and the node as
    // satisfied.
    if ((mode & ALLOC_MODE_MARK_SHARE) && totals.share < shareAtEntry) {
        tree->flags |= TREE_MORE_SHARE;
        node->flags |= NODE_SATISFIED;
    }
    return result;
}

namespace {

// Calls fn on each allocation of the consumer's forest record, running then waiting.
template <class Fn>
void eachConsumerAlloc(ConsumerNode *node, Fn fn) {
    if (!node || !node->brother) return;
    weight *f = W(node->brother);
    for (link_t *q : {f->ralloc, f->walloc}) {
        if (!q) continue;
        link_t *cursor;
        initLinkWalk(q, &cursor);
        while (auto *a = static_cast<Allocation *>(walkLink(&cursor))) fn(a);
    }
}

}  // namespace

// Sums over running and waiting allocations, capped at INT_MAX.
int consumerAffinity(ConsumerNode *node) {
    long long sum = 0;
    eachConsumerAlloc(node, [&sum](Allocation *a) { sum += a->affinity; });
    // Computed in long long before the cap, so the sum cannot overflow.
    return static_cast<int>(std::min<long long>(sum, INT_MAX));
}

HostAcct *findConsumerHostAcct(ConsumerNode *node, const char *host, HostGroup *group) {
    // The last allocation in order that holds the host: an earlier holder is
    // not hidden by a later allocation that does not hold it.
    HostAcct *found = nullptr;
    eachConsumerAlloc(node, [&](Allocation *a) {
        if (a->group && a->group != group) return;
        if (!a->hosts || a->hosts->num == 0) return;
        HostAcct *h = allocHostAcct(a, host);
        if (h && h->group == group) found = h;
    });
    return found;
}

// Lowers the leaves' share reserve, in leaf order, by up to n in total. Leaves without reserve are
// passed over.
int releaseShareReserve(ConsumerTree *tree, int n) {
    if (!tree || !tree->leaves) return 0;
    link_t *cursor;
    initLinkWalk(tree->leaves, &cursor);
    while (n > 0) {
        auto *leaf = static_cast<ConsumerNode *>(walkLink(&cursor));
        if (!leaf) break;
        const int reserve = W(leaf)->shareBasket.reserve;
        if (reserve <= 0) continue;
        const int x = std::min(reserve, n);
        updBasketsUp(leaf, -x, BASKET_RESERVE, SHARE_BASKET);
        n -= x;
    }
    return 0;
}

// Gives n borrowed slots back to the lenders in borrowFrom. The reserved part of what each lent to
// this node goes first; then plain lent from the lenders set aside, last first. What is left over
// is only logged.
int feedBackLenders(ConsumerNode *node, int n, HostAcct *h) {
    static const char fname[] = "feedBackLenders";
    weight *w = W(node);
    std::vector<std::pair<ConsumerNode *, basket *>> aside;
    if (w->borrowFrom) {
        link_t *cursor;
        initLinkWalk(w->borrowFrom, &cursor);
        while (n > 0) {
            auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor));
            if (!lender) break;
            weight *lw = W(lender);
            if (lw->lendBasket.lent <= 0 || !lw->lentTab) continue;
            auto *rec = static_cast<basket *>(hashlookup(lw->lentTab, node->path));
            if (!rec || rec->lent <= 0) continue;
            // A lender with nothing reserved for this node waits for the second round.
            if (rec->reserve == 0) {
                aside.emplace_back(lender, rec);
                continue;
            }
            const int x = std::min(n, rec->reserve);
            rec->lent -= x;
            rec->reserve -= x;
            lw->lendBasket.reserve -= x;
            updBasketsUp(lender, -x, BASKET_LENT, LEND_BASKET);
            n -= x;
            // The lender's recalled affinity on the same host shrinks by what came back.
            if (HostAcct *la = findConsumerHostAcct(lender, hacctName(h), h->group)) {
                la->slots.numRecalledAffinity -= std::min(la->slots.numRecalledAffinity, x);
                zor_syslog(
                    LOG_DEBUG,
                    "%s: host %s, consumer %s has %d total affinity, %d under recalled affinity.",
                    fname, hacctName(h), lender->path, la->slots.numAffinity,
                    la->slots.numRecalledAffinity);
            }
            ZOR_ASSERT(rec->lent >= rec->reserve);
            if (rec->lent > 0) aside.emplace_back(lender, rec);
        }
    }
    // The second round starts from the last lender set aside.
    for (auto it = aside.rbegin(); it != aside.rend() && n > 0; ++it) {
        basket *rec = it->second;
        const int y = std::min(n, rec->lent);
        rec->lent -= y;
        updBasketsUp(it->first, -y, BASKET_LENT, LEND_BASKET);
        n -= y;
    }
    if (n > 0)
        zor_syslog(
            LOG_INFO,
            "%s: inconsistency found while consumer %s returns borrowed resource, %d amount of "
            "resource becomes homeless. The reason may be some hosts are deactivated",
            fname, node->path, n);
    return 0;
}

// Returns a host's slots to the node's baskets and takes them off the allocation. A whole-host
// booking also returns its euse.
int feedBackBaskets(HostAcct *h, Allocation *a) {
    static const char fname[] = "feedBackBaskets";
    journalMarkAllocation(a ? a->id : nullptr);
    allocsChanged();
    const bool whole = h->flags & 0x4;
    // Example for the loop below: n 3, borrow reserve 1, borrowuse 2, shareuse 2 gives one
    // reserved borrow, one plain borrow and one share.
    const int n = h->slots.numFree + (whole ? h->slots.euse : 0);
    ConsumerNode *node = h->policyNode;
    const char *groupName = h->group && h->group->name ? h->group->name : "";
    // Without a node, only the allocation's use and euse come down.
    if (!node) {
        zor_syslog(LOG_DEBUG,
                   "%s: policy node contributing to allocation %s does not exist, only return the "
                   "resource to resource group %s",
                   fname, a->id, groupName);
        a->use -= h->slots.numFree;
        a->euse -= h->slots.euse;
        return 0;
    }
    AcctRec *r = getAllocAcctRec(a, node);
    // Without a record, the function returns with the allocation's use and euse unchanged.
    if (!r) {
        zor_syslog(LOG_DEBUG,
                   "%s: cannot find the accounting record for policy node contributing to "
                   "allocation %s, only return the resource to resource group %s",
                   fname, a->id, groupName);
        return 0;
    }
    weight *w = W(node);
    int b = 0, kb = 0, s = 0, ks = 0, o = 0, ko = 0;
    // Per slot, the first case that applies wins: reserved borrow, share being reserved, reserved
    // own, then plain borrow, share and own.
    for (int i = 0; i < n; i++) {
        if (r->recalled > 0) r->recalled--;
        if (w->borrowBasket.reserve >= 1 && r->borrowuse >= 1) {
            w->borrowBasket.reserve--;
            r->borrowuse--;
            b++;
            kb++;
        } else if (w->shareBasket.beingReserved >= 1 && r->shareuse >= 1) {
            w->shareBasket.beingReserved--;
            r->shareuse--;
            s++;
            ks++;
        } else if (w->ownBasket.reserve >= 1 && r->ownuse >= 1) {
            w->ownBasket.reserve--;
            r->ownuse--;
            o++;
            ko++;
        } else if (r->borrowuse >= 1) {
            r->borrowuse--;
            b++;
        } else if (r->shareuse >= 1) {
            r->shareuse--;
            s++;
        } else if (r->ownuse >= 1) {
            r->ownuse--;
            o++;
        } else {
            zor_syslog(LOG_ERR, "%s: accounting record of allocation %s has no slot left", fname,
                       a->id);
            // The record ran out of slots before all n were returned.
            abort();
        }
        r->use--;
    }
    ZOR_ASSERT(r->use - r->recalled >= 0);
    // A record left at zero use is removed.
    if (r->use == 0) {
        zor_syslog(LOG_DEBUG,
                   "%s: remove acctrec of consumer %s in alloc %s use %d ownuse %d shareuse %d "
                   "borrowuse %d",
                   fname, node->path, a->id, r->use, r->ownuse, r->shareuse, r->borrowuse);
        listremove(a->acctRecs, r);
        putAcctRec(r);
    }
    ConsumerNode *parent = node->parent;
    if (b > 0) {
        feedBackLenders(node, b, h);
        updBasketsUp(node, -b, BASKET_USE, BORROW_BASKET);
        // Reserved borrow is released on the parent too.
        if (kb > 0 && parent) updBasketsUp(parent, -kb, BASKET_RESERVE, BORROW_BASKET);
        w->borrowBasket.free += b;
    }
    if (s > 0) {
        updBasketsUp(node, -s, BASKET_USE, SHARE_BASKET);
        if (ks > 0 && parent) {
            updBasketsUp(parent, -ks, BASKET_BEINGRESERVED, SHARE_BASKET);
            // Reserved share also lowers the leaves' share reserve.
            releaseShareReserve(node->tree, ks);
        }
        w->shareBasket.free += s;
    }
    if (o > 0) {
        updBasketsUp(node, -o, BASKET_USE, OWN_BASKET);
        if (ko > 0 && parent) updBasketsUp(parent, -ko, BASKET_RESERVE, OWN_BASKET);
        w->ownBasket.free += o;
    }
    updBasketsUp(node, -(b + s + o), BASKET_USE, TOTAL_BASKET);
    w->totalBasket.free += b + s + o;
    // use drops only by the free slots; euse drops separately.
    a->use -= h->slots.numFree;
    a->euse -= h->slots.euse;
    a->ownuse -= o;
    a->shareuse -= s;
    a->borrowuse -= b;
    zor_syslog(LOG_DEBUG,
               "%s: allocation %s node %s %s hAcct %s updated nb %d ns %d no %d use %d euse %d",
               fname, a->id, node->tree ? node->tree->name : "", node->path, hacctName(h), b, s, o,
               a->use, a->euse);
    forest.updPTree = 1;
    return 0;
}

namespace {

std::string num(long long v) {
    return std::to_string(v);
}

// Where an allocation waits or runs: its consumer's forest record, or LOST_AND_FOUND's.
ConsumerNode *queueRecord(const Allocation *a) {
    // Falls back to the lost-and-found record when the consumer has none.
    ConsumerNode *f = a->consumer ? getforestleaf(a->consumer) : nullptr;
    if (!f && getforestleafs())
        f = static_cast<ConsumerNode *>(hashlookup(getforestleafs(), LOST_AND_FOUND));
    return f;
}

// The first broken rule of an allocation as text, empty when all hold.
std::string allocRule(Allocation *a) {
    const std::string at = std::string(" of allocation ") + (a->id ? a->id : "?");
    for (auto *r = reinterpret_cast<AcctRec *>(a->acctRecs->forw);
         r != reinterpret_cast<AcctRec *>(a->acctRecs); r = r->forw) {
        if (r->use != r->ownuse + r->shareuse + r->borrowuse)
            return "accounting record use " + num(r->use) + " is not own " + num(r->ownuse) +
                   " + share " + num(r->shareuse) + " + borrow " + num(r->borrowuse) + at;
        if (r->use < r->recalled)
            return "accounting record use " + num(r->use) + " below recalled " + num(r->recalled) +
                   at;
    }
    // Booked slots may exceed use only by euse.
    const long long booked = static_cast<long long>(a->ownuse) + a->shareuse + a->borrowuse;
    if (booked > static_cast<long long>(a->use) + a->euse)
        return "own + share + borrow " + num(booked) + " above use " + num(a->use) + " + euse " +
               num(a->euse) + at;
    // A queued allocation sits in exactly one of walloc and ralloc.
    if (ConsumerNode *f = queueRecord(a); f && f->w) {
        const int in = (findLink(nodeweight(f)->walloc, a) ? 1 : 0) +
                       (findLink(nodeweight(f)->ralloc, a) ? 1 : 0);
        if (in != 1) return "in " + num(in) + " of walloc and ralloc" + at;
    }
    if (a->client && a->client->allocTab && hashlookup(a->client->allocTab, a->id) != a)
        return std::string("not in its client's table") + at;
    return {};
}

// Free plus what the holders hold must equal numSlots. Example: 8 slots, free 3, held 5 holds. An
// empty host held beyond its slots is also accepted.
std::string hostRule(HostGroup *g, HostAcct *h) {
    long long held = 0;
    if (h->allocs) {
        link_t *cursor;
        initLinkWalk(h->allocs, &cursor);
        while (auto *a = static_cast<Allocation *>(walkLink(&cursor)))
            if (HostAcct *x = allocHostAcct(a, hacctName(h)))
                held += static_cast<long long>(x->slots.numFree) + x->slots.euse;
    }
    const long long total = static_cast<long long>(h->slots.numFree) + held;
    // Empty text means the host keeps the rule.
    if (total == h->slots.numSlots || (h->slots.numFree == 0 && held > h->slots.numSlots))
        return {};
    return std::string("group ") + g->name + " host " + hacctName(h) + ": free " +
           num(h->slots.numFree) + " + held " + num(held) + " is not numSlots " +
           num(h->slots.numSlots);
}

}  // namespace

// Checks allocations, then the queued allocations, then every host of every group except lost and
// found. Returns the first broken rule as text, empty when all hold.
std::string alloccheck() {
    if (acbTab) {
        hashwalk_t walk;
        hashwalkinit(acbTab, &walk);
        std::string broken;
        while (auto *a = static_cast<Allocation *>(hashwalk(&walk))) {
            // Allocations without a client or records are skipped.
            if (!a->client || !a->acctRecs) continue;
            broken = allocRule(a);
            if (!broken.empty()) break;
        }
        hashwalkend(&walk);
        if (!broken.empty()) return broken;
    }
    // Every queued allocation is a known one.
    if (acbTab && acbTab->nentries > 0 && getforestleafs()) {
        // Only the first unknown queued allocation is reported; the walk runs to its end.
        hashwalk_t walk;
        hashwalkinit(getforestleafs(), &walk);
        std::string broken;
        while (auto *f = static_cast<ConsumerNode *>(hashwalk(&walk))) {
            for (link_t *q : {nodeweight(f)->walloc, nodeweight(f)->ralloc}) {
                link_t *cursor;
                initLinkWalk(q, &cursor);
                while (auto *a = static_cast<Allocation *>(walkLink(&cursor)))
                    if (broken.empty() && hashlookup(acbTab, a->id) != a)
                        broken = std::string("queued allocation ") + a->id + " not in acbTab";
            }
        }
        hashwalkend(&walk);
        if (!broken.empty()) return broken;
    }
    // Both the free and the busy lists of each group are checked.
    if (resGroups.hgcb) {
        for (auto *g = reinterpret_cast<HostGroup *>(resGroups.hgcb->forw);
             g != reinterpret_cast<HostGroup *>(resGroups.hgcb); g = g->forw) {
            // The lost-and-found group is not checked.
            if (isLostAndFound(g)) continue;
            for (list_ *l : {g->freeList, g->busyList}) {
                if (!l) continue;
                for (auto *h = reinterpret_cast<HostAcct *>(l->forw);
                     h != reinterpret_cast<HostAcct *>(l); h = h->forw)
                    if (std::string b = hostRule(g, h); !b.empty()) return b;
            }
        }
    }
    return {};
}
