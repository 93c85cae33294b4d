/*
 * Supplies an allocator that never returns null and four pools of reusable records: host accounts,
 * client blocks, allocations and accounting records. Each pool is a list_ created on first use. It
 * is filled by constructor functions in fixed steps and handed out and taken back at the same end,
 * so the record returned last is taken first. Records are never freed: a put function clears what
 * must not survive and pushes the record back. Per-pool counters are reached through poolStats.
 * When memory profiling is on, every gcalloc also counts its byte size in a hash histogram, which
 * memProfileText prints together with the pool counters.
 */
#include "zorkd/frame/pools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"

// Bumped through allocsChanged by putCcb and putAllocRec.
ChangeEpochs epochs;

namespace {

// These names are what memProfileText prints; the list names passed to listmake differ.
PoolStats hamcStats = {"Hamc cache", 0, 0, 0, 0};
PoolStats ccacheStats = {"Client cache", 0, 0, 0, 0};
PoolStats arcacheStats = {"Allocations cache", 0, 0, 0, 0};
PoolStats acctStats = {"Allocation acct cache", 0, 0, 0, 0};

list_ *hamc;
list_ *ccache;
list_ *arcache;
list_ *acctcache;

// Keys are the decimal text of a byte count; values are ints obtained from calloc.
hashtab_t *profile;  // size in decimal -> int count

// The memory-status text is at most this long; a longer histogram is cut.
constexpr size_t kStatusTextMax = 1048576;
// Static so the pointer memProfileText returns stays valid after it returns.
char statusText[kStatusTextMax];

// Creating the list lazily lets fill, take and giveBack run before makeCaches.
list_ *ensure(list_ *&pool, const char *name) {
    if (!pool) pool = listmake(name);
    return pool;
}

HostAcct *newHostAcct() {
    // When the hook is installed, it alone makes host accounts.
    if (zorkdHooks.makehostacct) return zorkdHooks.makehostacct();
    return static_cast<HostAcct *>(gcalloc(1, sizeof(HostAcct)));
}

// The wait list and the allocation table are made once per record and stay attached across putCcb
// and getCcb.
ClientControlBlock *newCcb() {
    auto *c = static_cast<ClientControlBlock *>(gcalloc(1, sizeof(ClientControlBlock)));
    c->wait = listmake("wait");
    c->allocTab = hashmake(111);
    return c;
}

// Every list and table of an allocation is made once here; putAllocRec returns the record with
// them still attached.
Allocation *newAllocRec() {
    auto *a = static_cast<Allocation *>(gcalloc(1, sizeof(Allocation)));
    a->hosts = listmake("");
    a->hostTab = hashmake(111);
    a->blocked = hashmake(13);
    a->acctRecs = listmake("accounting records");
    a->subDemands = hashmake(13);
    a->reclaimedRecords = listmake("reclaimed records");
    a->reclaimingRecords = listmake("reclaiming records");
    return a;
}

AcctRec *newAcctRec() {
    return static_cast<AcctRec *>(gcalloc(1, sizeof(AcctRec)));
}

// A record leaves its pool without the pool's links.
template <class T>
T *unlinked(T *rec) {
    rec->forw = nullptr;
    rec->back = nullptr;
    return rec;
}

template <class T>
void fill(list_ *pool, PoolStats &stats, int n, T *(*make)()) {
    for (int i = 0; i < n; i++) listpush(pool, make());
    // Counts made records only; the caller decides whether this was a refill.
    stats.size += n;
}

// Takes the most recently returned record, refilling by `step` first when
// the pool is empty.
template <class T>
T *take(list_ *&pool, const char *name, PoolStats &stats, int step, T *(*make)()) {
    ensure(pool, name);
    // For example, after 1024 takes with no puts, the next take makes 1024 more records: size
    // becomes 2048 and realloc becomes 1.
    if (pool->num == 0) {
        fill(pool, stats, step, make);
        stats.realloc++;
    }
    stats.get++;
    return unlinked(static_cast<T *>(listpop(pool)));
}

// Pushes on the end take pops from, so the next take gets this record back.
template <class T>
void giveBack(list_ *&pool, const char *name, PoolStats &stats, T *rec) {
    listpush(ensure(pool, name), rec);
    stats.back++;
}

// Host accounts come in steps of twice the hosts, and at least one, so that
// a take from an empty pool always finds one.
int hostAcctStep() {
    // zkd may be null before the daemon record exists. With 50 hosts the step is 100; with none it
    // is 1.
    int n = zkd ? 2 * zkd->numHosts : 0;
    return n > 0 ? n : 1;
}

void clearSlots(HostAcct *a) {
    // Each booked amount and then the link itself are released with free.
    link_t *rusage = a->slots.rusage;
    if (rusage) {
        while (void *item = popLink(rusage)) free(item);
        freeLink(rusage);
    }
    // Zeroes every count and the rusage pointer, so nothing freed above stays reachable.
    memset(&a->slots, 0, sizeof a->slots);
}

}  // namespace

// The null entry ends memProfileText's loop.
PoolStats *poolStats[5] = {&hamcStats, &ccacheStats, &arcacheStats, &acctStats, nullptr};

void *gcalloc(size_t count, size_t size) {
    // The request is counted before calloc, so a failed request also appears in the histogram.
    if (zkd && zkd->memProfile) mrpfile(count * size);
    void *p = calloc(count, size);
    if (!p) {
        zor_syslog(LOG_EMERG,
                   "gcalloc: calloc failed %m. The number of members to be allocated from memory "
                   "is %d. The size of each member is %d byte(s).",
                   static_cast<int>(count), static_cast<int>(size));
        // Exits instead of returning, so callers never test for null.
        zorkdexit(ZORKD_EXIT_NOMEM);
    }
    return p;
}

char *gstrdup(const char *text) {
    // Null gives null; otherwise the copy includes the terminator, and gcalloc never returns null.
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(gcalloc(n, 1));
    memcpy(copy, text, n);
    return copy;
}

// The initial fills do not count as refills; newchapter does.
void makeCaches() {
    fill(ensure(hamc, "host accounts"), hamcStats, hostAcctStep(), newHostAcct);
    fill(ensure(ccache, "client cache"), ccacheStats, POOL_STEP, newCcb);
    fill(ensure(arcache, "allocation cache"), arcacheStats, POOL_STEP, newAllocRec);
    fill(ensure(acctcache, "allocation counters"), acctStats, POOL_STEP, newAcctRec);
}

void newchapter() {
    fill(ensure(hamc, "host accounts"), hamcStats, hostAcctStep(), newHostAcct);
    hamcStats.realloc++;
}

HostAcct *getHAcct() {
    ensure(hamc, "host accounts");
    while (hamc->num == 0) newchapter();
    hamcStats.get++;
    auto *a = unlinked(static_cast<HostAcct *>(listpop(hamc)));
    // Slots and references are cleared on every take. The name keeps whatever it held; dupHAcct
    // frees and replaces it.
    clearSlots(a);
    a->host = nullptr;
    a->group = nullptr;
    a->policyNode = nullptr;
    return a;
}

void putHAcct(HostAcct *a) {
    a->host = nullptr;
    a->group = nullptr;
    a->policyNode = nullptr;
    a->flags = 0;
    // Only the list is freed, not what it points to.
    if (a->allocs) {
        // The entries are allocations owned by the allocation table, not by the account.
        while (popLink(a->allocs)) {
        }
        freeLink(a->allocs);
        a->allocs = nullptr;
    }
    clearSlots(a);
    giveBack(hamc, "host accounts", hamcStats, a);
}

// Copies the counts and the host, group and policy references. It shares neither the rusage
// bookings nor the allocs list, so a putHAcct on the copy cannot free the source's items.
HostAcct *dupHAcct(const HostAcct *src) {
    HostAcct *a = getHAcct();
    a->slots = src->slots;
    a->slots.rusage = nullptr;  // shared-resource bookings stay with the source
    a->host = src->host;
    a->group = src->group;
    a->policyNode = src->policyNode;
    // A reused record may still hold a name from its previous use.
    free(a->name);
    a->name = gstrdup(src->name);
    a->flags = src->flags;
    a->allocs = nullptr;
    return a;
}

ClientControlBlock *getCcb() {
    return take(ccache, "client cache", ccacheStats, POOL_STEP, newCcb);
}

void putCcb(ClientControlBlock *c) {
    c->state = CLIENT_FREE;
    // Returning a client changes its allocations' situation, so the distribution pass must
    // recompute its demand.
    allocsChanged();
    free(c->user);
    c->user = nullptr;
    giveBack(ccache, "client cache", ccacheStats, c);
}

Allocation *getAllocRec() {
    return take(arcache, "allocation cache", arcacheStats, POOL_STEP, newAllocRec);
}

void putAllocRec(Allocation *rec) {
    allocsChanged();
    giveBack(arcache, "allocation cache", arcacheStats, rec);
}

AcctRec *getAcctRec() {
    return take(acctcache, "allocation counters", acctStats, POOL_STEP, newAcctRec);
}

void putAcctRec(AcctRec *rec) {
    // Zeroes the whole record, links included, so the next taker starts from zero counts.
    memset(rec, 0, sizeof *rec);
    giveBack(acctcache, "allocation counters", acctStats, rec);
}

int mprofile() {
    // -1 while profiling is off; otherwise the table is created on first call.
    if (!zkd || !zkd->memProfile) return -1;
    if (!profile) profile = hashmake(1048576);
    return profile ? 0 : -1;
}

void mrpfile(size_t bytes) {
    if (!zkd || !zkd->memProfile) return;
    if (!profile && mprofile() < 0) {
        zor_syslog(LOG_ERR, "mprofile: failed to create memory profiler table %m");
        return;
    }
    char key[32];
    snprintf(key, sizeof key, "%d", static_cast<int>(bytes));
    auto *count = static_cast<int *>(hashlookup(profile, key));
    if (!count) {
        // Uses calloc rather than gcalloc, because gcalloc would call mrpfile again. Three
        // gcalloc(4, 16) calls leave key "64" with count 3.
        count = static_cast<int *>(calloc(1, sizeof(int)));
        if (!count) {
            zor_syslog(LOG_ERR, "mrpfile: failed to add entry %d, %m", static_cast<int>(bytes));
            return;
        }
        hashinstall(profile, key, count);
    }
    (*count)++;
}

const char *memProfileText() {
    if (!zkd || !zkd->memProfile) {
        snprintf(statusText, sizeof statusText, "kernel memory profiler not enabled\n");
        return statusText;
    }
    // The histogram follows the hash walk's order, not size order.
    std::string text = "kernel memory allocation histogram\n";
    char line[256];
    if (profile) {
        hashwalk_t w;
        hashwalkinit(profile, &w);
        char key[32];
        while (auto *count = static_cast<int *>(hashwalkkey(&w, key, sizeof key))) {
            snprintf(line, sizeof line, "%s %d\n", key, *count);
            text += line;
        }
        hashwalkend(&w);
    }
    text += "kernel caches statistics\n";
    for (PoolStats **s = poolStats; *s; s++) {
        snprintf(line, sizeof line, "%s size %d get %d realloc %d back %d\n", (*s)->name,
                 (*s)->size, (*s)->get, (*s)->realloc, (*s)->back);
        text += line;
    }
    // Text longer than the buffer is cut at kStatusTextMax - 1 characters.
    snprintf(statusText, sizeof statusText, "%s", text.c_str());
    return statusText;
}
