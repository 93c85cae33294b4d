// The host table: loaded from the ldm at start, refreshed and merged every
// TAV_RESOURCE_UPDATE_INTERVAL, hosts gone from the cluster stripped and freed
// in the same refresh, and the rxm of every host probed and polled.
#include "zorkd/hosts/hosttable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/core/qm_error.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_conf.h"
#include "base/ldm/ldm_query.h"
#include "base/ldm/ldm_xdr.h"
#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/hosts/rxm_link.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/store.h"

// The one host table of the daemon, which every function here reads or changes.
HostTable hostTable;
// How long, in milliseconds, each batch of rxm probes may wait for its connections to settle.
int rxmProbeWaitMs = 5000;

namespace {

void pauseMs(int ms) {
    zor_millisleep(ms);
}

}  // namespace

// Every ldm call of this file goes through this table. The pause and deadline entries are used
// only when set.
HostLdmCalls hostLdm = {qm_getmastername, qm_getclustername, qm_clusterinfo,        qm_gethostinfo,
                        qm_loadinfo,      qm_info,           qm_sharedresourceinfo, qm_errtext,
                        pauseMs,          setLdmDeadline_};

namespace {

const char SERVERS[] = "-:server";
constexpr int ALL_SERVERS = 32;
// Milliseconds between tries of untilAnswered.
constexpr int RETRY_MS = 2000;
constexpr int PROBE_BATCH = 1000;
// Seconds between two polls of one host in pollrxm.
constexpr int POLL_PERIOD = 30;

// When no error-text call is set, an empty text is logged instead.
const char *ldmError() {
    return hostLdm.errtext ? hostLdm.errtext() : "";
}

// Asks until the ldm answers, pausing and checking the parent between tries.
template <class Call, class Failed>
auto untilAnswered(Call call, Failed failed) {
    // Never gives up: it returns only the first non-null answer, and between tries it pauses and
    // runs checkParent. Start-up therefore blocks for as long as the ldm is silent.
    for (;;) {
        auto r = call();
        if (r) return r;
        failed();
        if (hostLdm.pause) hostLdm.pause(RETRY_MS);
        checkParent();
    }
}

char *dupOrNull(const char *s) {
    return s ? strdup(s) : nullptr;
}

// Copies n names, keeping null entries as null. Gives null for no names, a count of zero or less,
// or a failed allocation.
char **dupNames(char **names, int n) {
    if (!names || n <= 0) return nullptr;
    auto **out = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    if (!out) return nullptr;
    for (int i = 0; i < n; i++) out[i] = dupOrNull(names[i]);
    return out;
}

void freeNames(char **names, int n) {
    if (!names) return;
    for (int i = 0; i < n; i++) free(names[i]);
    free(names);
}

// A record for one reported host, in no table yet.
HostRecord *makeRecord(const hostInfo *info) {
    // A failure after the calloc frees what was made, through freehost. A scavengingCode of -1
    // means "nothing pushed", so scavenging reads the load index and may apply the 100 shift.
    auto *h = static_cast<HostRecord *>(calloc(1, sizeof(HostRecord)));
    if (!h) return nullptr;
    h->hostName = strdup(info->hostName);
    h->hostAccts = initLink();
    h->containers = initLink();
    if (!h->hostName || !h->hostAccts || !h->containers) {
        freehost(h);
        return nullptr;
    }
    sockaddr_pton(&h->addr, info->addrText);
    h->slots.maxCpus = info->maxCpus;
    // Both the slot count and the free count start at the bound boundHostSlots gives for the
    // reported CPUs.
    h->slots.numSlots = h->slots.numFree = boundHostSlots(info->maxCpus, h->hostName);
    h->scavengingCode = -1;
    return h;
}

// Takes a copy of the entries, so callers can remove or install records while they loop.
std::vector<HostRecord *> hostsOf(hashtab_t *t) {
    std::vector<HostRecord *> out;
    if (!t) return out;
    out.reserve(static_cast<size_t>(t->nentries));
    hashwalk_t w;
    hashwalkinit(t, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) out.push_back(h);
    hashwalkend(&w);
    return out;
}

// Frees a refresh's fresh records; their info and load are the ldm's.
void freeFresh(hashtab_t *&t) {
    if (!t) return;
    while (auto *h = static_cast<HostRecord *>(hashpop(t))) freehost(h);
    hashdestroy(t);
    // The null lets the next refresh create a new table.
    t = nullptr;
}

void freeHostTlu() {
    if (hostTable.hosttlu)
        for (int i = 0; i < hostTable.nHosts; i++) free(hostTable.hosttlu[i].hostName);
    free(hostTable.hosttlu);
    hostTable.hosttlu = nullptr;
    hostTable.nHosts = 0;
}

// Keeps the index names of a load reply and finds the scavenging code among them.
void takeIndexNames(char **names) {
    // The old names and the scavenging index are dropped first, so an empty or failed copy leaves
    // index 0 (no "scode") and an empty list.
    freeNames(hostTable.res_list, hostTable.nres_list);
    hostTable.res_list = nullptr;
    hostTable.nres_list = 0;
    hostTable.scavengingCodeIndex = 0;
    int n = 0;
    while (names && names[n]) n++;
    hostTable.res_list = dupNames(names, n);
    if (!hostTable.res_list) return;
    hostTable.nres_list = n;
    // The search starts at index 11, so a name before that position is never taken as the
    // scavenging code.
    for (int i = 11; i < n; i++)
        if (names[i] && strcmp(names[i], "scode") == 0) {
            hostTable.scavengingCodeIndex = i;
            break;
        }
}

int tluIndexOf() {
    // A configured tluindex wins. Otherwise the name "tlu" is matched without regard to case, and
    // -1 means there is none.
    if (hostTable.tluindex >= 0) return hostTable.tluindex;
    for (int i = 11; i < hostTable.nres_list; i++)
        if (hostTable.res_list[i] && strcasecmp(hostTable.res_list[i], "tlu") == 0) return i;
    return -1;
}

// Builds one entry per load record, each with a tlu value of 0 when no usable index exists. A
// failed allocation returns -1 and leaves the table empty.
int buildHostTlu(const hostLoad *loads, int n) {
    static const char fname[] = "buildHostTlu";
    freeHostTlu();
    if (n <= 0) return 0;
    hostTable.hosttlu = static_cast<HostTlu *>(calloc(static_cast<size_t>(n), sizeof(HostTlu)));
    if (!hostTable.hosttlu) {
        zor_syslog(LOG_WARNING, "%s: calloc() failed (%m)", fname);
        return -1;
    }
    hostTable.nHosts = n;
    int idx = tluIndexOf();
    for (int i = 0; i < n; i++) {
        hostTable.hosttlu[i].hostName = strdup(loads[i].hostName);
        hostTable.hosttlu[i].tlu =
            idx >= 0 && idx < hostTable.nres_list && loads[i].li ? loads[i].li[idx] : 0;
    }
    return 0;
}

void freeSharedRes() {
    for (int i = 0; i < hostTable.nsharedres_list; i++) {
        free(hostTable.sharedres_list[i].name);
        if (hostTable.sharedres_list[i].hosts) hashfree(hostTable.sharedres_list[i].hosts, nullptr);
    }
    free(hostTable.sharedres_list);
    hostTable.sharedres_list = nullptr;
    hostTable.nsharedres_list = 0;
}

int valueTypeOf(const char *name) {
    if (!hostTable.qmtinfo || !hostTable.qmtinfo->resTable) return 0;
    for (int i = 0; i < hostTable.qmtinfo->nRes; i++)
        if (strcmp(hostTable.qmtinfo->resTable[i].name, name) == 0)
            return hostTable.qmtinfo->resTable[i].valueType;
    return 0;
}

// Rebuilds sharedres_list from the ldm's shared resources; 0 or -1.
int buildSharedRes() {
    static const char fname[] = "buildSharedRes";
    freeSharedRes();
    if (!hostLdm.sharedresourceinfo) return 0;
    int n = 0;
    sharedResource *res = hostLdm.sharedresourceinfo(nullptr, &n, nullptr, 0);
    if (!res || n <= 0) return 0;
    hostTable.sharedres_list =
        static_cast<SharedRes *>(calloc(static_cast<size_t>(n), sizeof(SharedRes)));
    if (!hostTable.sharedres_list) return -1;
    for (int i = 0; i < n; i++) {
        const sharedResource &r = res[i];
        SharedRes &s = hostTable.sharedres_list[i];
        hostTable.nsharedres_list = i + 1;
        s.name = strdup(r.resourceName ? r.resourceName : "");
        s.valueType = valueTypeOf(s.name);
        s.hosts = hashmake(std::max(1, r.nInstances));
        if (!s.hosts) {
            zor_syslog(LOG_ERR, "%s: failed to create resource host table", fname);
            return -1;
        }
        for (int j = 0; j < r.nInstances; j++) {
            const resourceInstance &inst = r.instances[j];
            // Bit 0x1 is set when any instance lists more than one host; the notice below reports
            // this.
            if (inst.nHosts > 1) s.flags |= 0x1;
            for (int k = 0; k < inst.nHosts; k++)
                if (inst.hostNames[k] && hashlookup(hostTable.hcb, inst.hostNames[k]))
                    hashinstall(s.hosts, inst.hostNames[k], strdup(inst.value ? inst.value : ""));
        }
        if (s.flags & 0x1)
            zor_syslog(LOG_NOTICE,
                       "%s: resource <%s> is being used by multiple hosts. It cannot be used in a "
                       "resource requirement expression.",
                       fname, s.name);
    }
    return 0;
}

// The hosts taken from allocations changed every policy tree's counters and
// any allocation: all of them are compared at the turn's commit.
void writeOwedSnapshots() {
    // Both marks are taken together, because either kind of change can be the result of a removed
    // host.
    journalMarkAllTrees();
    allocationsTouched();
}

// Adds the host to both summaries. Callers reset the summaries before a full recount.
void countHost(HostRecord *h) {
    updInfoSummary(h);
    updUtSummary(h);
}

// Probes in flight at most: a batch must leave descriptors for the lock file,
// the status files and the clients, or the daemon cannot go on.
int probeBatch() {
    // For example, a connection limit of 300 gives batches of 300, while a limit of 5000 stays at
    // 1000.
    return std::min(PROBE_BATCH, rxmConnLimit());
}

// Without vCluster, the daemon's rxm port applies, or 0 when no daemon state exists. With it,
// "hostA:7000" is resolved as "hostA" on port 7003, and a bare name uses ldm_conf_port plus 3.
int rxmPortOf(const HostRecord *h, std::string &name) {
    name = h->hostName;
    if (!vCluster) return zkd ? zkd->rxmPort : 0;
    size_t colon = name.find(':');
    int port = ldm_conf_port;
    if (colon != std::string::npos) {
        port = atoi(name.c_str() + colon + 1);
        name.resize(colon);
    }
    port += 3;
    zor_syslog(LOG_DEBUG, "%s: rxm port is: %d", "tryRxm", port);
    return port;
}

socklen_t addrLength(const sockaddr_storage &a) {
    // A length of 0 makes tryRxm mark the host unavailable without creating a socket.
    if (a.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (a.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

// getpeername succeeds only on a connected socket. A connect still in progress or refused
// therefore leaves the host marked unavailable. Every probe socket is closed and the list is
// emptied.
void settleProbes() {
    for (auto &[h, fd] : hostTable.probes) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) < 0)
            h->status |= HOST_STAT_RXM_UNAVAIL;
        else
            h->status &= ~HOST_STAT_RXM_UNAVAIL;
        close(fd);
    }
    hostTable.probes.clear();
}

// The probes of the hosts with a load record, in batches.
void probeHosts(const hostLoad *loads, int n) {
    int pending = 0;
    for (int i = 0; i < n; i++) {
        auto *h = static_cast<HostRecord *>(hashlookup(hostTable.hcb, loads[i].hostName));
        if (!h) continue;
        tryRxm(h);
        if (++pending >= probeBatch()) {
            tryRxmWait(rxmProbeWaitMs);
            tryRxm(nullptr);
            pending = 0;
        }
    }
    if (pending > 0) {
        tryRxmWait(rxmProbeWaitMs);
        tryRxm(nullptr);
    }
}

// The load records of the last reply, by host name.
void attachLoads(hashtab_t *table, hostLoad *loads, int n) {
    for (int i = 0; i < n; i++)
        if (auto *h = static_cast<HostRecord *>(hashlookup(table, loads[i].hostName)))
            if (!h->load) h->load = &loads[i];
}

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs one symbol-table step, timed at TAV_TIME_KD 2 or more.
template <class Step>
void timedStep(const char *name, Step step) {
    if (!zkd || zkd->timingLevel < 2) {
        step();
        return;
    }
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    auto wall0 = std::chrono::steady_clock::now();
    step();
    getrusage(RUSAGE_SELF, &r1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - wall0)
                  .count();
    zor_syslog(LOG_INFO, "%s: utime %4.2f s systime %4.2f s clocktime %d ms", name,
               seconds(r1.ru_utime) - seconds(r0.ru_utime),
               seconds(r1.ru_stime) - seconds(r0.ru_stime), static_cast<int>(ms));
}

}  // namespace

// Finds the host by a linear scan and gives 1 with its tlu. The time given is that of the last
// successful refresh, or the start-up time when no refresh has succeeded. The output values are
// left untouched when the result is 0.
int hostReportedTlu(const char *host, float *value, time_t *received) {
    if (!host) return 0;
    for (int i = 0; i < hostTable.nHosts && hostTable.hosttlu; i++) {
        if (!hostTable.hosttlu[i].hostName || strcmp(hostTable.hosttlu[i].hostName, host) != 0)
            continue;
        *value = hostTable.hosttlu[i].tlu;
        *received = hostTable.tlureceivetimeupdate ? hostTable.tlureceivetimeupdate
                                                   : hostTable.tlureceivetimeinit;
        return 1;
    }
    return 0;
}

// ---- records ----

HostInfo *copyHostInfo(const hostInfo *src) {
    if (!src) return nullptr;
    auto *c = static_cast<HostInfo *>(calloc(1, sizeof(HostInfo)));
    if (!c) return nullptr;
    *c = *src;
    c->hostType = dupOrNull(src->hostType);
    c->hostModel = dupOrNull(src->hostModel);
    c->hostText = dupOrNull(src->hostText);
    c->resources = dupNames(src->resources, src->nRes);
    c->nRes = c->resources ? src->nRes : 0;
    c->resources2 = dupNames(src->resources2, src->nRes2);
    c->nRes2 = c->resources2 ? src->nRes2 : 0;
    c->loadThresholds = nullptr;
    if (src->loadThresholds && src->numIndx > 0) {
        size_t bytes = static_cast<size_t>(src->numIndx) * sizeof(float);
        c->loadThresholds = static_cast<float *>(malloc(bytes));
        if (c->loadThresholds) memcpy(c->loadThresholds, src->loadThresholds, bytes);
    }
    return c;
}

// This is only for copies made by copyHostInfo; a refresh's fresh records point into the ldm reply
// instead.
void freeHostInfo(HostInfo *info) {
    if (!info) return;
    free(info->hostType);
    free(info->hostModel);
    free(info->hostText);
    freeNames(info->resources, info->nRes);
    freeNames(info->resources2, info->nRes2);
    free(info->loadThresholds);
    free(info);
}

hostLoad *copyHostLoad(const hostLoad *src, int numIndx) {
    if (!src) return nullptr;
    numIndx = std::max(0, numIndx);
    auto *c = static_cast<hostLoad *>(calloc(1, sizeof(hostLoad)));
    if (!c) return nullptr;
    memcpy(c->hostName, src->hostName, sizeof c->hostName);
    // The load reply may carry fewer indices than the host information
    // announces: the values it lacks read as 0, never past its vectors.
    int have = hostTable.nres_list > 0 ? std::min(numIndx, hostTable.nres_list) : numIndx;
    // Example: with numIndx 12 and a list of 10 names, the copy has 12 values, the last two of
    // them 0, and copies only the status words that 10 indices need.
    int words = loadStatusWords(numIndx);
    c->status = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
    c->li = static_cast<float *>(calloc(static_cast<size_t>(std::max(1, numIndx)), sizeof(float)));
    if (!c->status || !c->li) {
        freeHostLoad(c);
        return nullptr;
    }
    if (src->status)
        memcpy(c->status, src->status,
               static_cast<size_t>(std::min(words, loadStatusWords(have))) * sizeof(int));
    if (src->li && have > 0) memcpy(c->li, src->li, static_cast<size_t>(have) * sizeof(float));
    return c;
}

void freeHostLoad(hostLoad *load) {
    if (!load) return;
    free(load->status);
    free(load->li);
    free(load);
}

// Copies the host's info, installs it in hcb, puts it at the head of hostList and counts it in
// numHosts. HOST_FLAG_UNLOGGED makes its first status update log the state.
HostRecord *addhost(const hostInfo *info) {
    static const char fname[] = "addhost";
    if (!info || !hostTable.hcb) return nullptr;
    HostRecord *h = makeRecord(info);
    if (!h) return nullptr;
    h->info = copyHostInfo(info);
    if (!h->info) {
        freehost(h);
        return nullptr;
    }
    h->flags |= HOST_FLAG_UNLOGGED | HOST_FLAG_SLOTS_EXPR;
    hashinstall(hostTable.hcb, h->hostName, h);
    if (hostTable.hostList) listprepend(hostTable.hostList, h);
    if (zkd) zkd->numHosts++;
    zor_syslog(LOG_DEBUG, "%s: %s %p %p", fname, h->hostName, static_cast<void *>(h),
               static_cast<void *>(h->hostAccts));
    return h;
}

// Frees neither info nor load: callers free those first when they are copies, and leave them alone
// when they belong to the ldm reply.
void freehost(HostRecord *h) {
    if (!h) return;
    free(h->hostName);
    if (h->hostAccts) freeLink(h->hostAccts);
    if (h->containers) freeLink(h->containers);
    free(h->message);
    free(h);
}

// An exact hash match comes first. Otherwise the first entry in walk order that zor_samehost
// accepts is returned, and null when none does.
HostRecord *findHostInTable(const char *name, hashtab_t *table) {
    if (!name || !table) return nullptr;
    if (auto *h = static_cast<HostRecord *>(hashlookup(table, name))) return h;
    HostRecord *found = nullptr;
    hashwalk_t w;
    hashwalkinit(table, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w)))
        if (zor_samehost(h->hostName, name)) {
            found = h;
            break;
        }
    hashwalkend(&w);
    return found;
}

HostRecord *findHostByName(const char *name) {
    return findHostInTable(name, hostTable.hcb);
}

int addHostContainer(HostRecord *h, ContainerControlBlock *ccb) {
    if (!h || !ccb || !h->containers) return -1;
    return pushLink(h->containers, ccb) < 0 ? -1 : 0;
}

int removeHostContainer(HostRecord *h, ContainerControlBlock *ccb) {
    if (!h || !ccb) return -1;
    if (h->containers) removeLink(h->containers, ccb);
    // href is cleared even when the container was not on the host's list.
    ccb->href = nullptr;
    return 0;
}

// Each call receives the container count taken at the start. A non-zero return stops the walk.
void forEachHostContainer(HostRecord *h, int (*fn)(ContainerControlBlock *, int, void *),
                          void *arg) {
    if (!h || !fn || !h->containers || h->containers->num == 0) return;
    // The function may take the container off the host: walk a copy.
    std::vector<ContainerControlBlock *> all;
    link_t *cur;
    initLinkWalk(h->containers, &cur);
    while (auto *c = static_cast<ContainerControlBlock *>(walkLink(&cur))) all.push_back(c);
    for (ContainerControlBlock *c : all)
        if (fn(c, static_cast<int>(all.size()), arg) != 0) break;
}

// ---- summaries, host types, master list ----

void resetInfoSummary() {
    std::fill(std::begin(hostTable.statusSummary), std::end(hostTable.statusSummary), 0);
    std::fill(std::begin(hostTable.utSummary), std::end(hostTable.utSummary), 0);
}

// The state is used directly as an index into the four counters; anything outside 0 to 3 is logged
// and not counted.
void updInfoSummary(HostRecord *h) {
    if (h->state < 0 || h->state > 3) {
        zor_syslog(LOG_ERR, "%s: unexpected host status 0x%x", "updInfoSummary", h->state);
        return;
    }
    hostTable.statusSummary[h->state]++;
}

// Counts load index 3 into one of ten buckets. For example, 0.45 goes to bucket 4, 0.95 or more
// goes to 9, and 0 or less goes to 0. Unavailable hosts and hosts with too few indices are left
// out.
void updUtSummary(HostRecord *h) {
    if (!h->load || !h->load->li || h->state == HOST_UNAVAIL || (h->status & HOST_STAT_LDM_UNAVAIL))
        return;
    if (h->info && h->info->numIndx <= 3) return;
    double ut = h->load->li[3];
    int b = ut * 10 >= 9 ? 9 : ut * 10 > 0 ? static_cast<int>(ut * 10) : 0;
    hostTable.utSummary[b]++;
}

// Keeps each reported type once, in the hash table's walk order rather than the ldm's.
void populateHostTypes(const hostInfo *infos, int n) {
    freeNames(hostTable.hostTypes.types, hostTable.hostTypes.nTypes);
    hostTable.hostTypes = {};
    hashtab_t *seen = hashmake(53);
    for (int i = 0; i < n; i++) {
        const char *t = infos[i].hostType;
        if (t && !hashlookup(seen, t)) hashinstall(seen, t, seen);
    }
    if (seen->nentries > 0) {
        hostTable.hostTypes.types =
            static_cast<char **>(calloc(static_cast<size_t>(seen->nentries), sizeof(char *)));
        char key[QM_NAMESIZE * 4];
        hashwalk_t w;
        hashwalkinit(seen, &w);
        while (hostTable.hostTypes.types && hashwalkkey(&w, key, sizeof key))
            hostTable.hostTypes.types[hostTable.hostTypes.nTypes++] = strdup(key);
        hashwalkend(&w);
    }
    hashdestroy(seen);
}

// Rebuilds the list from scratch. Each word of the master list is resolved through findHostByName,
// and the hcb name is stored rather than the word itself. Unknown hosts and duplicates are
// skipped, but they still count toward the limit of 256 words.
int getMasterHostList() {
    static const char fname[] = "getMasterHostList";
    free(hostTable.masterList.masterName);
    freeNames(hostTable.masterList.hosts, hostTable.masterList.nHosts);
    hostTable.masterList = {};
    if (zkd && zkd->masterName) {
        hostTable.masterList.masterName = strdup(zkd->masterName);
        if (!hostTable.masterList.masterName) {
            zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
            return -1;
        }
    }
    const char *text = zkd ? zkd->masterList : nullptr;
    if (!text || !*text) return 0;
    hostTable.masterList.hosts = static_cast<char **>(calloc(256, sizeof(char *)));
    if (!hostTable.masterList.hosts) {
        zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
        return -1;
    }
    std::string words(text);
    char *save = nullptr;
    int seen = 0;
    for (char *w = strtok_r(words.data(), " \t\n", &save); w && seen < 256;
         w = strtok_r(nullptr, " \t\n", &save), seen++) {
        HostRecord *h = findHostByName(w);
        if (!h) {
            zor_syslog(LOG_ERR, "%s: unable to find host %s in hcb", fname, w);
            continue;
        }
        bool dup = false;
        for (int i = 0; i < hostTable.masterList.nHosts && !dup; i++)
            dup = strcmp(hostTable.masterList.hosts[i], h->hostName) == 0;
        if (dup) {
            zor_syslog(LOG_WARNING, "%s: found duplicate master %s", fname, w);
            continue;
        }
        char *copy = strdup(h->hostName);
        if (!copy) {
            zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
            return -1;
        }
        hostTable.masterList.hosts[hostTable.masterList.nHosts++] = copy;
    }
    return 0;
}

// ---- start-up load ----

int qmtinit() {
    static const char fname[] = "qmtinit";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);

    zor_syslog(LOG_DEBUG, "%s: trying to get my master name...", fname);
    char *master = untilAnswered(hostLdm.getmastername, [&] {
        zor_syslog(LOG_CRIT, "%s: unable to get master name, retrying (%s)", fname, ldmError());
    });
    free(zkd->masterName);
    zkd->masterName = strdup(master);
    zor_syslog(LOG_INFO, "%s: master name %s", fname, zkd->masterName);

    zor_syslog(LOG_INFO, "%s: trying to get my system name...", fname);
    char *cluster = untilAnswered(hostLdm.getclustername, [&] {
        zor_syslog(LOG_CRIT, "%s: unable to get system name, retrying (%s)", fname, ldmError());
    });
    free(zkd->clusterName);
    zkd->clusterName = strdup(cluster);

    if (zkd->simplifiedWem) {
        zor_syslog(LOG_DEBUG,
                   "%s: trying to get the cluster administrator OS account of the cluster %s...",
                   fname, zkd->clusterName);
        int nclusters = 0;
        char *list[] = {zkd->clusterName};
        clusterInfo *ci = untilAnswered(
            [&] { return hostLdm.clusterinfo(nullptr, &nclusters, list, 1, 0); },
            [&] {
                zor_syslog(LOG_CRIT,
                           "%s: unable to get the cluster administrator OS account, retrying (%s)",
                           fname, ldmError());
            });
        if (nclusters != 1 || ci->nAdmins != 1 || !ci->admins || !ci->admins[0]) {
            zor_syslog(LOG_ERR,
                       "%s: Can not get the unique cluster administrator OS account, numclusters "
                       "= %d clusterInfo->nAdmins = %d",
                       fname, nclusters, nclusters > 0 ? ci->nAdmins : 0);
            zorkdexit(ZORKD_EXIT_FATAL);
        }
        free(zkd->clusterAdminAccount);
        zkd->clusterAdminAccount = strdup(ci->admins[0]);
        zor_syslog(LOG_INFO, "%s: The name of the cluster administrator OS account is %s", fname,
                   zkd->clusterAdminAccount);
    }

    int n = 0;
    hostInfo *infos = untilAnswered(
        [&] { return hostLdm.gethostinfo(SERVERS, &n, nullptr, 0, ALL_SERVERS); },
        [&] {
            zor_syslog(LOG_ERR, "%s: failed to get host load %s retrying...", fname, ldmError());
        });
    hostTable.hcb = hashmake(n);
    hostTable.zombieHosts = hashmake(n);
    hostTable.hostList = listmake("host control block list");
    // curindex starts at the list itself, cast to a host record.
    hostTable.curindex = reinterpret_cast<HostRecord *>(hostTable.hostList);
    for (int i = 0; i < n; i++) {
        if (hashlookup(hostTable.hcb, infos[i].hostName)) continue;  // reported twice
        // Every host starts out owing a full rxm sync, which pollrxm performs later.
        if (HostRecord *h = addhost(&infos[i])) h->flags |= HOST_FLAG_SYNC_OWED;
    }
    populateHostTypes(infos, n);

    int nload = 0;
    char **names = nullptr;
    hostLoad *loads = untilAnswered(
        [&] {
            nload = 0;  // every host
            names = nullptr;
            return hostLdm.loadinfo(SERVERS, &nload, ALL_SERVERS, nullptr, nullptr, 0, &names);
        },
        [&] {
            zor_syslog(LOG_ERR, "%s: failed to get host load %s, retrying...", fname, ldmError());
        });
    takeIndexNames(names);
    if (buildHostTlu(loads, nload) < 0) return -1;

    // The probes run before the status updates, so each host's first state already includes
    // whether its rxm answered.
    probeHosts(loads, nload);
    for (int i = 0; i < nload; i++) {
        auto *h = static_cast<HostRecord *>(hashlookup(hostTable.hcb, loads[i].hostName));
        if (!h) continue;
        freeHostLoad(h->load);
        h->load = copyHostLoad(&loads[i], h->info->numIndx);
        updateZORHostLDMStatus(h);
        countHost(h);
    }
    hostTable.tlureceivetimeinit = zor_time();

    // Failures from this point free the tlu table. The host records stay in hcb.
    hostTable.hctrlTab = hashmake(n);
    if (!hostTable.hctrlTab) {
        zor_syslog(LOG_ERR, "%s: failed to create host control table", fname);
        freeHostTlu();
        return -1;
    }
    hostTable.qmtinfo = untilAnswered(hostLdm.info, [&] {
        zor_syslog(LOG_ERR, "%s: failed to get qmInfo %s, retrying...", fname, ldmError());
    });
    // A failure here returns -1 after every earlier step has already succeeded.
    if (getMasterHostList() < 0 || buildSharedRes() < 0) {
        freeHostTlu();
        return -1;
    }
    zor_syslog(LOG_INFO, "%s: master %s cluster %s", fname, zkd->masterName, zkd->clusterName);
    return 0;
}

// ---- refresh ----

namespace {

// Runs on the first timer call after start. It recomputes every host's status and recounts the
// summaries from zero, then writes any snapshot a reclaim left owed.
void afterRecovery() {
    static const char fname[] = "updHostControlBlock";
    resetInfoSummary();
    for (HostRecord *h : hostsOf(hostTable.hcb)) {
        updateZORHostLDMStatus(h);
        countHost(h);
        zor_syslog(LOG_INFO, "%s: update host %s after recovery, status %s", fname, h->hostName,
                   zor_hoststatus_str(h->status));
    }
    if (hostTable.hostSnapshotPending) {
        writeOwedSnapshots();
        hostTable.hostSnapshotPending = 0;
    }
}

// The whole refresh's wait on the ldm: half a system-timer period, at least
// 100 ms, so the one loop keeps serving while the ldm is stopped or gone.
class LdmDeadline {
  public:
    LdmDeadline() {
        const int period = zkd && zkd->systemTimer > 0 ? zkd->systemTimer : 1000;
        if (hostLdm.deadline) hostLdm.deadline(std::max(100, period / 2));
    }
    ~LdmDeadline() {
        if (hostLdm.deadline) hostLdm.deadline(0);
    }
    LdmDeadline(const LdmDeadline &) = delete;
    LdmDeadline &operator=(const LdmDeadline &) = delete;
};

// The first failure of an outage is a warning; the next ones, until the ldm
// answers, are debug lines.
int ldmLevel() {
    const int level = hostTable.ldmSilent ? LOG_DEBUG : LOG_WARNING;
    hostTable.ldmSilent = true;
    return level;
}

int refreshOnce();

// The recovery notice is logged only when this refresh succeeds after an earlier failure set the
// silent flag.
int refresh() {
    static const char fname[] = "updHostControlBlock";
    const bool wasSilent = hostTable.ldmSilent;
    int rc;
    {
        LdmDeadline bounded;
        rc = refreshOnce();
    }
    if (rc == 0 && wasSilent) {
        hostTable.ldmSilent = false;
        zor_syslog(LOG_WARNING,
                   "%s: the master ldm answers again, the host information is refreshed", fname);
    }
    return rc;
}

// Fetches info, hosts and loads first. Any failure at that stage frees the fresh records and
// leaves hcb untouched. After that come the merge, the rebuild of derived tables, new-host and
// zombie handling, and slot expressions. The result is that of buildSharedRes.
int refreshOnce() {
    static const char fname[] = "updHostControlBlock";
    qmInfo *info = hostLdm.info();
    if (!info) {
        zor_syslog(ldmLevel(),
                   "%s: The zorkd daemon failed to obtain cluster configuration information from "
                   "the master ldm <%s>. Check ldm.log for more information about why the ldm is "
                   "not responding.",
                   fname, ldmError());
        return -1;
    }
    int n = 0;
    hostInfo *infos = hostLdm.gethostinfo(SERVERS, &n, nullptr, 0, ALL_SERVERS);
    if (!infos) {
        zor_syslog(ldmLevel(),
                   "%s: The zorkd daemon failed to obtain host information from the master ldm "
                   "<%s>. Check ldm.log for more information about why the ldm is not responding.",
                   fname, ldmError());
        return -1;
    }
    // qmtinfo is replaced only once the host list has also arrived.
    hostTable.qmtinfo = info;
    populateHostTypes(infos, n);
    if (!hostTable.newHostTab) hostTable.newHostTab = hashmake(3 * std::max(1, n));
    for (int i = 0; i < n; i++) {
        if (hashlookup(hostTable.newHostTab, infos[i].hostName)) continue;  // reported twice
        HostRecord *h = makeRecord(&infos[i]);
        if (!h) {
            zor_syslog(LOG_ERR, "%s: failed making host %s", fname, infos[i].hostName);
            freeFresh(hostTable.newHostTab);
            return -1;
        }
        // The fresh record borrows the reply's info; tmerge replaces it with a copy or frees the
        // record.
        h->info = &infos[i];
        hashinstall(hostTable.newHostTab, h->hostName, h);
    }
    int nload = 0;
    char **names = nullptr;
    hostLoad *loads = hostLdm.loadinfo(SERVERS, &nload, ALL_SERVERS, nullptr, nullptr, 0, &names);
    if (!loads) {
        zor_syslog(ldmLevel(),
                   "%s: The zorkd daemon failed to obtain load information from the master ldm "
                   "<%s>. Check ldm.log for more information about why the ldm is not responding.",
                   fname, ldmError());
        freeFresh(hostTable.newHostTab);
        return -1;
    }
    hostTable.tlureceivetimeupdate = zor_time();
    takeIndexNames(names);
    if (buildHostTlu(loads, nload) < 0) {
        freeFresh(hostTable.newHostTab);
        return -1;
    }
    attachLoads(hostTable.newHostTab, loads, nload);

    resetInfoSummary();
    // The summaries were reset just before, because tmerge counts every surviving and new host
    // again.
    tmerge(hostTable.hcb, hostTable.newHostTab);
    timedStep("freereswrk()", freereswrk);
    timedStep("linxinit()", [] { linxinit(hostTable.qmtinfo, hostTable.hcb); });
    int rc = buildSharedRes();
    if (hostTable.newHostTab->nentries > 0) addNewHost(hostTable.newHostTab);
    if (hostTable.zombieHosts && hostTable.zombieHosts->nentries > 0)
        manageZombie(hostTable.zombieHosts);
    addGroupLess2Groups();
    // Hosts whose slot-expression flag is set and whose first status update has already run get
    // their account slots recomputed.
    for (HostRecord *h : hostsOf(hostTable.hcb))
        if ((h->flags & HOST_FLAG_SLOTS_EXPR) && !(h->flags & HOST_FLAG_UNLOGGED))
            updHostAcctsSlotsByExpr(h);
    return rc;
}

}  // namespace

// The first call only recovers and schedules. After that, with an interval of 60, a refresh at
// 1000 sets the next one for 1060, and a call at 1030 returns 0 unless forceHostRefresh is set.
int updHostControlBlock() {
    time_t now = zor_time();
    int interval = zkd ? zkd->resourceUpdateInterval : 60;
    if (hostTable.nextRefresh == 0) {
        afterRecovery();
        hostTable.nextRefresh = now + interval;
        return 0;
    }
    if (now < hostTable.nextRefresh && !hostTable.forceHostRefresh) return 0;
    hostTable.nextRefresh = now + interval;
    hostTable.forceHostRefresh = 0;
    zor_syslog(LOG_TRACE, "%s: timer run", "updHostControlBlock");
    if (!hostTable.hcb) return 0;
    stateTouched();
    return refresh();
}

void freeHostTable() {
    HostTable &t = hostTable;
    if (t.hostList) {
        // The list entries are only unlinked here; each record is freed once, through hcb, below.
        while (listpop(t.hostList)) {
        }
        listfree(t.hostList, nullptr);
    }
    for (HostRecord *h : hostsOf(t.hcb)) {
        freeHostLoad(h->load);
        freeHostInfo(h->info);
        freehost(h);
    }
    for (hashtab_t *table : {t.hcb, t.zombieHosts, t.hctrlTab})
        if (table) hashdestroy(table);
    freeFresh(t.newHostTab);
    freeHostTlu();
    freeSharedRes();
    freeNames(t.res_list, t.nres_list);
    freeNames(t.hostTypes.types, t.hostTypes.nTypes);
    free(t.masterList.masterName);
    freeNames(t.masterList.hosts, t.masterList.nHosts);
    for (auto &[h, fd] : t.probes) close(fd);
    // What is left are plain values and pointers into what was just freed.
    hostTable = HostTable{};
}

// Surviving hosts take copies of the fresh info and load and are recounted. Hosts missing from
// fresh lose both, become HOST_REMOVED and go to zombieHosts. Fresh entries left over are new
// hosts, which are installed in table and also stay in fresh for addNewHost.
int tmerge(hashtab_t *table, hashtab_t *fresh) {
    static const char fname[] = "tmerge";
    if (!hostTable.zombieHosts) hostTable.zombieHosts = hashmake(table->nentries);
    for (HostRecord *h : hostsOf(table)) {
        auto *f = static_cast<HostRecord *>(hashremove(fresh, h->hostName));
        if (!f) {
            zor_syslog(LOG_INFO, "%s: host %s is removed", fname, h->hostName);
            hashremove(table, h->hostName);
            freeHostLoad(h->load);
            freeHostInfo(h->info);
            h->load = nullptr;
            h->info = nullptr;
            h->state = HOST_REMOVED;
            h->status = 0;
            hashinstall(hostTable.zombieHosts, h->hostName, h);
            continue;
        }
        int numIndx = f->info ? f->info->numIndx : 0;
        freeHostLoad(h->load);
        h->load = copyHostLoad(f->load, numIndx);
        const hostInfo *o = h->info;
        const hostInfo *n = f->info;
        // A change in any of these attributes, or the absence of older info, makes the slot
        // expression be evaluated again.
        if (!o || o->attrC != n->attrC || o->attrD != n->attrD || o->attrE != n->attrE ||
            o->maxMem != n->maxMem)
            h->flags |= HOST_FLAG_SLOTS_EXPR;
        freeHostInfo(h->info);
        h->info = copyHostInfo(f->info);
        h->addr = f->addr;
        updateZORHostLDMStatus(h);
        countHost(h);
        zor_syslog(LOG_TRACE, "%s: host %s still in cluster maxCpus %d/%d status %s", fname,
                   h->hostName, h->slots.maxCpus, f->slots.maxCpus, zor_hoststatus_str(h->status));
        // This runs before the slots are copied, so updHostAcctsInGroups sees both the old and the
        // new CPU counts.
        if (h->slots.maxCpus != f->slots.maxCpus) updHostAcctsInGroups(h, f);
        // Slots are taken from the fresh record only while the ldm sees the host as usable. The
        // host's own rusage list is kept.
        if (h->state != HOST_UNAVAIL && !(h->status & HOST_STAT_LDM_UNAVAIL)) {
            link_t *rusage = h->slots.rusage;
            h->slots = f->slots;
            h->slots.rusage = rusage;
        }
        // The fresh record borrowed its info from the ldm reply, so freehost, which leaves info
        // alone, is what applies.
        freehost(f);
    }
    for (HostRecord *h : hostsOf(fresh)) {
        // New hosts pointed into the ldm reply; they now get copies of their own.
        h->info = copyHostInfo(h->info);
        h->load = copyHostLoad(h->load, h->info ? h->info->numIndx : 0);
        hashinstall(table, h->hostName, h);
        h->flags |= HOST_FLAG_UNLOGGED | HOST_FLAG_SYNC_OWED | HOST_FLAG_SLOTS_EXPR;
        // A new host counts as having no rxm until a probe or a poll shows otherwise.
        h->status |= HOST_STAT_RXM_UNAVAIL;
        updateZORHostLDMStatus(h);
        countHost(h);
        zor_syslog(LOG_INFO, "%s: host %s added to grid maxCpus %d status %s", fname, h->hostName,
                   h->slots.maxCpus, zor_hoststatus_str(h->status));
    }
    return 0;
}

namespace {

// The account is taken out of whichever of the free and busy tables maps its name to this account,
// then handed to putHAcct.
void removeGroupAcct(HostAcct *a) {
    static const char fname[] = "manageZombie";
    HostGroup *g = a->group;
    const char *name = hacctName(a);
    if (g->freeTab && hashlookup(g->freeTab, name) == a) {
        listremove(g->freeList, a);
        hashremove(g->freeTab, name);
    } else if (g->busyTab && hashlookup(g->busyTab, name) == a) {
        listremove(g->busyList, a);
        hashremove(g->busyTab, name);
    }
    zor_syslog(LOG_INFO, "%s: hAcct %s removed from group %s", fname, name, g->name);
    putHAcct(a);
}

}  // namespace

// Unlinks each removed host from the list, the groupless table, hctrlTab and its containers. Every
// allocation is told the host was removed, reclaimed with 1 and forgotten, and each group account
// is dropped. The records are freed last; tmerge already freed their info and load.
void manageZombie(hashtab_t *zombies) {
    static const char fname[] = "manageZombie";
    bool touched = false;
    for (HostRecord *h : hostsOf(zombies)) {
        zor_syslog(LOG_INFO, "%s: host %s zombified", fname, h->hostName);
        // A walk position resting on this host moves on to the next one before the host is
        // unlinked.
        if (hostTable.curindex == h) hostTable.curindex = h->forw;
        // A null forw is taken as a host that is not on the list.
        if (hostTable.hostList && h->forw) listremove(hostTable.hostList, h);
        while (resGroups.groupless && hashremove(resGroups.groupless, h->hostName)) {
        }
        while (hostTable.hctrlTab && hashremove(hostTable.hctrlTab, h->hostName)) {
        }
        while (auto *c = static_cast<ContainerControlBlock *>(popLink(h->containers)))
            c->href = nullptr;
        while (auto *a = static_cast<HostAcct *>(popLink(h->hostAccts))) {
            while (auto *alloc = static_cast<Allocation *>(popLink(a->allocs))) {
                zor_hoststatechange_t chg{};
                chg.host = h->hostName;
                chg.state = HOST_REMOVED;
                chg.allocId = alloc->id;
                chg.client = alloc->client ? alloc->client->name : nullptr;
                chg.consumer = alloc->consumer;
                if (zorkdHooks.notifyAllocHostStateChange &&
                    zorkdHooks.notifyAllocHostStateChange(alloc, &chg) < 0)
                    zor_syslog(LOG_ERR, "%s: failed to notify allocation %s about removed host %s",
                               fname, alloc->id, h->hostName);
                if (zorkdHooks.reclaimAllocHostAcct)
                    zorkdHooks.reclaimAllocHostAcct(alloc, h->hostName, 1);
                if (zorkdHooks.forgetReclaimedHost)
                    zorkdHooks.forgetReclaimedHost(alloc, h->hostName);
                touched = true;
            }
            if (a->group) removeGroupAcct(a);
        }
    }
    while (auto *h = static_cast<HostRecord *>(hashpop(zombies))) freehost(h);
    if (touched) writeOwedSnapshots();
}

// ---- rxm probe and poll ----

int tryRxm(HostRecord *h) {
    static const char fname[] = "tryRxm";
    if (!h) {
        settleProbes();
        return 0;
    }
    if (hostTable.probes.size() >= static_cast<size_t>(probeBatch())) {
        tryRxmWait(rxmProbeWaitMs);
        settleProbes();
    }
    std::string name;
    int port = rxmPortOf(h, name);
    sockaddr_storage addr{};
    // The resolved name is preferred; the address the ldm reported is used when resolution fails.
    if (addrinfo *ai = ns_getAddrinfoByName_(name.c_str())) {
        memcpy(&addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof addr));
        freeDupAddrinfo(ai);
    } else {
        addr = h->addr;
    }
    socklen_t len = addrLength(addr);
    int fd = len ? socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0) {
        zor_syslog(LOG_ERR, "%s: socket failed when try to connect to %s, set host unavailable.",
                   fname, h->hostName);
        // A host whose socket cannot be made gets no probe and is marked unavailable immediately.
        h->status |= HOST_STAT_RXM_UNAVAIL;
        return 0;
    }
    auto p = htons(static_cast<uint16_t>(port));
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = p;
    else
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = p;
    (void)connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
    hostTable.probes.emplace_back(h, fd);
    return 0;
}

void tryRxmWait(int ms) {
    // Every connection that has got through or failed has settled; the wait
    // ends with the last of them, not at its limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<pollfd> open;
    for (auto &probe : hostTable.probes) open.push_back({probe.second, POLLOUT, 0});
    while (!open.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        int r = poll(open.data(), open.size(), static_cast<int>(left));
        // An interrupted poll is retried with the time still left; any other error ends the wait.
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        std::erase_if(open, [](const pollfd &p) { return p.revents != 0; });
    }
}

// The walk over hcb resumes across calls. Owed syncs go on until budget seconds have passed, for
// example 2 s for a 2000 ms timer. Otherwise at most one host is polled per call.
void pollrxm() {
    static const char fname[] = "pollrxm";
    if (!hostTable.hcb) return;
    time_t start = zor_time();
    int budget = zkd ? zkd->systemTimer / 1000 : 0;
    for (;;) {
        if (!hostTable.walking) {
            hashwalkinit(hostTable.hcb, &hostTable.walk);
            hostTable.walking = true;
        }
        auto *h = static_cast<HostRecord *>(hashwalkresume(&hostTable.walk, nullptr, 0, 1));
        if (!h) {
            hashwalkend(&hostTable.walk);
            hostTable.walking = false;
            return;
        }
        time_t now = zor_time();
        // A host seen for the first time is polled about 60 seconds later: its time is set 30
        // ahead, then it has to age 30 more.
        if (h->rxmPollTime == 0) h->rxmPollTime = now + POLL_PERIOD;
        if (now - h->rxmPollTime < POLL_PERIOD) continue;
        unsigned b = h->status;
        // Hung or unauthenticated hosts are skipped, and so are hosts where both the ldm and the
        // rxm are unavailable.
        if ((b & (HOST_STAT_RXM_HANG | HOST_STAT_AUTH_FAILED)) ||
            ((b & HOST_STAT_LDM_UNAVAIL) && (b & HOST_STAT_RXM_UNAVAIL)))
            continue;
        // A sync without a channel opens one; past the limit the host waits
        // for a later round, its sync still owed.
        if (rxmConnections() >= rxmConnLimit() && !findRxmNodeByHost(h->hostName)) return;
        if (h->flags & HOST_FLAG_SYNC_OWED) {
            int rc = rxm_sync(h, 0);
            if (rc == 0) h->flags &= ~HOST_FLAG_SYNC_OWED;
            zor_syslog(LOG_DEBUG, "%s: sync with host %s ret %d", fname, h->hostName, rc);
            h->rxmPollTime = zor_time();
            if (h->rxmPollTime - start >= budget) return;
            continue;
        }
        if ((b & HOST_STAT_LDM_UNAVAIL) && !(b & HOST_STAT_RXM_UNAVAIL)) {
            zor_syslog(LOG_DEBUG, "%s: ldm unavailable, rxm available, polling host %s", fname,
                       h->hostName);
            rxm_sync(h, 1);
            h->rxmPollTime = zor_time();
        } else if (!(b & HOST_STAT_LDM_UNAVAIL) && (b & HOST_STAT_RXM_UNAVAIL)) {
            zor_syslog(LOG_DEBUG, "%s: ldm available, rxm unavailable, polling host %s", fname,
                       h->hostName);
            rxm_sync(h, 1);
            h->rxmPollTime = zor_time();
        }
        // The first host past its period ends the call, whether it was polled or not.
        return;
    }
}

void hcb_housekeeping() {
    hcbTimedSnapshot();
    pollrxm();
}

// Each line gives a host name and a slot count. The first malformed line stops the read and
// returns -1. Unknown hosts are logged and skipped, and known ones get bounded slot and free
// counts.
int hostinit(const char *path) {
    static const char fname[] = "hostinit";
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f) {
        zor_syslog(LOG_ERR, "%s: failed to open %s (%m)", fname, path ? path : "");
        return -1;
    }
    char line[1024];
    int rc = 0;
    while (fgets(line, sizeof line, f)) {
        char name[1024];
        int slots = 0;
        if (sscanf(line, "%1023s%d", name, &slots) != 2) {
            line[strcspn(line, "\n")] = '\0';
            zor_syslog(LOG_ERR, "%s: hostslots %s configuration error", fname, line);
            rc = -1;
            break;
        }
        auto *h =
            static_cast<HostRecord *>(hostTable.hcb ? hashlookup(hostTable.hcb, name) : nullptr);
        if (!h) {
            zor_syslog(LOG_ERR, "%s: host %s unknown ignored", fname, name);
            continue;
        }
        h->slots.numSlots = h->slots.numFree = boundHostSlots(slots, name);
    }
    fclose(f);
    return rc;
}
