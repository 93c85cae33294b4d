// Container control blocks: the cache they come from, the id table, the
// three lists by state, the id generator, the state machine and the
// container housekeeping (finish sweep and signal resends).
#include "zorkd/hosts/containers.h"

#include <csignal>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/link.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"

// Only the logccbevent slot is filled here; every other hook stays null, and each hook used in
// this file is checked for null before it is called.
ContainerHooks cmHooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr,     nullptr,
    nullptr, nullptr, nullptr, nullptr, logccbevent, nullptr,
};

// Holds the state shared by every function below: the block cache, the id hash, the active, finish
// and zombie lists, the per-account vectors and the last id handed out.
ContainerTable containerTable;

namespace {

// Used both as the number of blocks preallocated into the cache and as the size passed to hashmake
// for the id table.
constexpr int kCacheSize = 10000;

const char *stateName(unsigned state) {
    return zor_containerstate_name(static_cast<int>(state));
}

// Returns 0 without logging when no logging hook is installed.
int logEvent(int type, ContainerControlBlock *ccb, time_t when) {
    return cmHooks.logccbevent ? cmHooks.logccbevent(type, ccb, when, nullptr) : 0;
}

// Creates the host's container queue on first use; if initLink fails, the block is simply left
// unlinked from the host.
void linkHostContainer(ContainerControlBlock *ccb) {
    HostRecord *host = ccb->href;
    if (!host) return;
    if (!host->containers) host->containers = initLink();
    if (host->containers) pushLink(host->containers, ccb);
}

// href is cleared even when the host had no queue, so a later link or relink starts from a block
// with no host.
void unlinkHostContainer(ContainerControlBlock *ccb) {
    if (ccb->href && ccb->href->containers) removeLink(ccb->href->containers, ccb);
    ccb->href = nullptr;
}

// Both aref and hacctRef must be set; a block missing either is never placed in acctContainers.
void linkAcctContainer(ContainerControlBlock *ccb) {
    if (ccb->aref && ccb->hacctRef) containerTable.acctContainers[ccb->hacctRef].push_back(ccb);
}

// An account whose vector becomes empty is erased, so acctContainers never keeps keys with no
// containers. The refs are cleared in every case.
void unlinkAcctContainer(ContainerControlBlock *ccb) {
    if (ccb->aref && ccb->hacctRef) {
        auto it = containerTable.acctContainers.find(ccb->hacctRef);
        if (it != containerTable.acctContainers.end()) {
            std::erase(it->second, ccb);
            if (it->second.empty()) containerTable.acctContainers.erase(it);
        }
    }
    ccb->aref = nullptr;
    ccb->hacctRef = nullptr;
}

// Logged for every refused event; the caller gets -1 and the block is left as it was.
void refuse(const char *fname, ContainerControlBlock *ccb, int event) {
    zor_syslog(LOG_ERR, "%s: unexpected event %d for container %s in %s state", fname, event,
               ccb->id, stateName(ccb->state));
}

// Takes the strings of the execution data into the block (clearing them in the data).
void takeString(char **to, char **from) {
    // A null source keeps the block's current string; otherwise the old one is freed and ownership
    // moves, so the execution data cannot free it again.
    if (!*from) return;
    free(*to);
    *to = *from;
    *from = nullptr;
}

// ---- The state machine: one action per state and event ----
// An action returns 0 with the new state set, or -1 with the block unchanged.

// One event as an action sees it; `fname` names the state's part of the
// machine in what is logged.
struct StateCall {
    // The block the event applies to.
    ContainerControlBlock *ccb;
    // The event number, one of kEvents or any other value, which goes to the last column.
    int event;
    time_t when;
    // Event-specific payload: a start reply for ACCEPT, execution data for RUN, FINISH and ZOMBIE,
    // otherwise unused.
    void *data;
    // CCB_REPLAY here suppresses event logging and the host and account linking and unlinking.
    int flags;
    const char *fname;

    // True when CCB_REPLAY is set; replayed events change state and lists but write no event log
    // and touch no host or account links.
    bool replay() const { return flags & CCB_REPLAY; }
    // Every plain transition clears the substate, so the ACCEPT bit never survives a state change.
    void to(unsigned state) const {
        ccb->state = state;
        ccb->substate = 0;
    }
    void log(int type) const {
        if (!replay()) logEvent(type, ccb, when);
    }
};

using StateAction = int (*)(const StateCall &);

// The event is nothing new in this state.
int keep(const StateCall &) {
    return 0;
}

// Used as X in the table for every event a state does not accept.
int refuseEvent(const StateCall &c) {
    refuse(c.fname, c.ccb, c.event);
    return -1;
}

// A zombie waits for its finish only.
int ignoreEvent(const StateCall &c) {
    zor_syslog(LOG_DEBUG, "%s: event %d for container %s in %s state, ignore it", c.fname,
               c.event, c.ccb->id, stateName(c.ccb->state));
    return 0;
}

// The id table comes first: a duplicate id makes the start fail with the block still in NULL state
// and on no list.
int startContainer(const StateCall &c) {
    ContainerControlBlock *ccb = c.ccb;
    if (addCCB2Tab(ccb) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to add container %s into table", c.fname, ccb->id);
        return -1;
    }
    // Every started block sits on activeCCBs until it finishes or is buried.
    listpush(containerTable.activeCCBs, ccb);
    if (!c.replay()) {
        linkHostContainer(ccb);
        linkAcctContainer(ccb);
    }
    c.to(CONTAINER_START);
    ccb->startTime = c.when;
    c.log(EVENT_LOG_CONTAINER_START);
    return 0;
}

// Records the rxm's pid and pgid and sets the ACCEPT substate bit without leaving START;
// containerFSM sees the substate change and traces it. A null reply is refused with -1.
int acceptContainer(const StateCall &c) {
    auto *r = static_cast<zor_container_start_reply_t *>(c.data);
    if (!r) return -1;
    ContainerControlBlock *ccb = c.ccb;
    ccb->exec.rxmpid = r->rxmPid;
    ccb->exec.rxmpgid = r->rxmPgid;
    ccb->substate |= CCB_SUBSTATE_ACCEPT;
    zor_syslog(LOG_DEBUG, "%s: container %s rxm has been started, pid %d pgid %d", c.fname,
               ccb->id, r->rxmPid, r->rxmPgid);
    c.log(EVENT_LOG_CONTAINER_ACCEPT);
    return 0;
}

// Copies ids and pids from the execution data and takes over its user, home and cwd strings.
int runContainer(const StateCall &c) {
    auto *e = static_cast<rxm_execinfo_t *>(c.data);
    if (!e) return -1;
    ContainerControlBlock *ccb = c.ccb;
    ccb->exec.execUid = e->execUid;
    ccb->exec.execGid = e->execGid;
    takeString(&ccb->exec.execUser, &e->execUser);
    takeString(&ccb->exec.execHome, &e->execHome);
    takeString(&ccb->exec.execCwd, &e->execCwd);
    ccb->exec.pid = e->pid;
    ccb->exec.pgid = e->pgid;
    // If no accept reply came before RUN, the rxm pids still hold values below 1; they are taken
    // from the execution data and an accept is logged, so the event log shows accept before run.
    if (ccb->exec.rxmpid < 1 || ccb->exec.rxmpgid < 1) {
        zor_syslog(LOG_DEBUG,
                   "%s: container %s didn't receive start acknowledge from rxm, log an accept "
                   "event",
                   c.fname, ccb->id);
        ccb->exec.rxmpid = e->rxmpid;
        ccb->exec.rxmpgid = e->rxmpgid;
        c.log(EVENT_LOG_CONTAINER_ACCEPT);
    }
    c.to(CONTAINER_RUN);
    c.log(EVENT_LOG_CONTAINER_RUN);
    return 0;
}

int suspendContainer(const StateCall &c) {
    c.to(CONTAINER_SUSPEND);
    c.log(EVENT_LOG_CONTAINER_SUSPEND);
    return 0;
}

int resumeContainer(const StateCall &c) {
    c.to(CONTAINER_RUN);
    c.log(EVENT_LOG_CONTAINER_RESUME);
    return 0;
}

// Always succeeds; finishContainer moves the block onto finishCCBs whether it came from an active
// state or from ZOMBIE.
int finishEvent(const StateCall &c) {
    finishContainer(c.ccb, static_cast<rxm_execinfo_t *>(c.data), c.when, c.flags);
    return 0;
}

// Only reachable from FINISH. The block leaves the finish list and the id table but is not freed
// here; cm_cleanFinished frees it after a 0 return.
int cleanContainer(const StateCall &c) {
    listremove(containerTable.finishCCBs, c.ccb);
    hashremove(containerTable.ccbTab, c.ccb->id);
    c.to(CONTAINER_NULL);
    c.log(EVENT_LOG_CONTAINER_CLEAN);
    return 0;
}

// The host is gone: what the container does is unknown until it returns.
int loseHost(const StateCall &c) {
    // The previous state is kept in prestate by containerFSM, which is what regainHost restores.
    c.to(CONTAINER_UNKNOWN);
    return 0;
}

// The host is back: the container is where it was before.
int regainHost(const StateCall &c) {
    // Restores state and substate from before the host loss. This works because containerFSM does
    // not overwrite prestate while the block stays in UNKNOWN.
    c.ccb->state = c.ccb->prestate;
    c.ccb->substate = c.ccb->presubstate;
    return 0;
}

// Only UNKNOWN accepts ZOMBIE. An exit reason already set is kept, and the exit status is always
// replaced when execution data is given.
int buryContainer(const StateCall &c) {
    ContainerControlBlock *ccb = c.ccb;
    if (auto *e = static_cast<rxm_execinfo_t *>(c.data)) {
        ccb->exec.exitStatus = e->exitStatus;
        if (ccb->exec.exitReason == 0) ccb->exec.exitReason = e->exitReason;
    }
    // Moves the block from activeCCBs to zombieCCBs. A zombie stays in the id table and, unless
    // finished, is never cleaned.
    listremove(containerTable.activeCCBs, ccb);
    listpush(containerTable.zombieCCBs, ccb);
    // The host is marked as owing a sync, except during replay or when the block has no host.
    if (!c.replay() && ccb->href) ccb->href->flags |= HOST_FLAG_SYNC_OWED;
    freePendingSignals(&ccb->pendsig);
    c.to(CONTAINER_ZOMBIE);
    c.log(EVENT_LOG_CONTAINER_ZOMBIE);
    return 0;
}

// The table's columns: the events in this order, then every other number.
constexpr int kEvents[] = {CCB_EV_START,  CCB_EV_RUN,    CCB_EV_FINISH,
                           CCB_EV_SUSPEND, CCB_EV_CLEAN, CCB_EV_ACCEPT,
                           CCB_EV_ZOMBIE, CCB_EV_HOSTUNAVAIL, CCB_EV_HOSTAVAIL};
// One column per listed event plus a final column for any other number, so nine events give ten
// columns.
constexpr size_t kColumns = std::size(kEvents) + 1;

// Linear search; for example CCB_EV_SUSPEND gives column 3, and an unlisted number gives 9, the
// "other" column.
size_t eventColumn(int event) {
    for (size_t i = 0; i < std::size(kEvents); i++)
        if (kEvents[i] == event) return i;
    return std::size(kEvents);
}

// One row of the machine: the name used in logs and one action per column.
struct StateRow {
    const char *fname;
    StateAction on[kColumns];
};

// X: the event is refused in that state.
constexpr StateAction X = refuseEvent;
// clang-format off
const StateRow kMachine[CONTAINER_NSTATES] = {
    //                        START           RUN              FINISH       SUSPEND           CLEAN           ACCEPT           ZOMBIE         HOSTUNAVAIL HOSTAVAIL   other
    {"containerNULL",    {startContainer, X,               X,           X,                X,              X,               X,             keep,       keep,       X}},
    {"containerSTART",   {X,              runContainer,    finishEvent, X,                X,              acceptContainer, X,             loseHost,   keep,       X}},
    {"containerRUN",     {X,              keep,            finishEvent, suspendContainer, X,              keep,            X,             loseHost,   keep,       X}},
    {"containerSUSPEND", {X,              resumeContainer, finishEvent, keep,             X,              X,               X,             loseHost,   keep,       X}},
    {"containerFINISH",  {X,              X,               keep,        X,                cleanContainer, keep,            X,             keep,       keep,       X}},
    {"containerUNKNOWN", {X,              X,               X,           X,                X,              X,               buryContainer, keep,       regainHost, X}},
    {"containerZOMBIE",  {ignoreEvent,    ignoreEvent,     finishEvent, ignoreEvent,      ignoreEvent,    ignoreEvent,     ignoreEvent,   keep,       keep,       ignoreEvent}},
};
// clang-format on
static_assert(CONTAINER_NULL == 0 && CONTAINER_START == 1 && CONTAINER_RUN == 2 &&
                  CONTAINER_SUSPEND == 3 && CONTAINER_FINISH == 4 && CONTAINER_UNKNOWN == 5 &&
                  CONTAINER_ZOMBIE == 6 && CONTAINER_NSTATES == 7,
              "kMachine has one row per container state, in their order");

// The caller must have checked that state is below CONTAINER_NSTATES, since it indexes kMachine
// directly.
int applyEvent(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    const StateRow &row = kMachine[ccb->state];
    return row.on[eventColumn(event)]({ccb, event, when, data, flags, row.fname});
}

const char *substateText(unsigned substate) {
    return (substate & CCB_SUBSTATE_ACCEPT) ? "ACCEPT" : "";
}

// Frees the strings held in the execution data through the rxm helper.
void freeExecStrings(rxm_execinfo_t *e) {
    rxm_clear_execinfo(e);
}

}  // namespace

// Builds the three state lists, the id table and a cache of kCacheSize zeroed blocks. It returns
// -1 after undoing everything if any allocation fails.
int cm_init() {
    static const char fname[] = "cm_init";
    containerTable.activeCCBs = listmake("active container control block list");
    containerTable.finishCCBs = listmake("finish container control block list");
    containerTable.zombieCCBs = listmake("zombie container control block list");
    containerTable.ccbTab = hashmake(kCacheSize);
    containerTable.ccbCache = listmake("container control block cache");
    for (int i = 0; i < kCacheSize; i++) {
        auto *ccb = static_cast<ContainerControlBlock *>(calloc(1, sizeof(ContainerControlBlock)));
        // cm_fini copes with a partly filled cache and null members, so it can undo a half-built
        // table.
        if (!ccb) {
            zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
            cm_fini();
            return -1;
        }
        listpush(containerTable.ccbCache, ccb);
    }
    return 0;
}

// Each block on a state list is taken out of the id table if it was ever started, detached from
// its host and freed, which returns cache blocks to the cache. The cache is then freed with free,
// and the table is reset to empty.
void cm_fini() {
    auto release = [](list_ *&l) {
        if (!l) return;
        while (auto *ccb = static_cast<ContainerControlBlock *>(listdeque(l))) {
            // Blocks still in NULL state were never added to the table, so only the others are
            // removed from it.
            if (ccb->state != CONTAINER_NULL && containerTable.ccbTab)
                hashremove(containerTable.ccbTab, ccb->id);
            ccb->href = nullptr;
            cm_freeCCB(ccb);
        }
        listfree(l, nullptr);
        l = nullptr;
    };
    ContainerTable &t = containerTable;
    // Free blocks go back to the cache first, so the cache is emptied last.
    release(t.activeCCBs);
    release(t.finishCCBs);
    release(t.zombieCCBs);
    if (t.ccbCache) listfree(t.ccbCache, free);
    if (t.ccbTab) hashdestroy(t.ccbTab);
    // Resets every member, so cm_allocCCB falls back to calloc and the other functions see a null
    // table until cm_init runs again.
    containerTable = ContainerTable{};
}

// Cache blocks come back zeroed with heap 0; when the cache is empty or missing, a fresh calloc'd
// block is marked heap so cm_freeCCB frees it instead of caching it. The cache therefore never
// holds more blocks than cm_init put in.
ContainerControlBlock *cm_allocCCB() {
    static const char fname[] = "cm_allocCCB";
    if (containerTable.ccbCache && containerTable.ccbCache->num > 0)
        return static_cast<ContainerControlBlock *>(listdeque(containerTable.ccbCache));
    auto *ccb = static_cast<ContainerControlBlock *>(calloc(1, sizeof(ContainerControlBlock)));
    if (!ccb) {
        zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
        return nullptr;
    }
    ccb->heap = 1;
    return ccb;
}

// Frees every owned string, the spec, the pending signals and the exec strings. Heap blocks, and
// any block once the cache is gone, are freed; cache blocks are zeroed and pushed back for reuse.
void cm_freeCCB(ContainerControlBlock *ccb) {
    if (!ccb) return;
    free(ccb->allocId);
    free(ccb->host);
    free(ccb->id);
    free(ccb->name);
    free(ccb->client);
    freePendingSignals(&ccb->pendsig);
    zor_free_containerSpec(ccb->spec);
    freeExecStrings(&ccb->exec);
    if (ccb->heap || !containerTable.ccbCache) {
        free(ccb);
        return;
    }
    *ccb = ContainerControlBlock{};
    listpush(containerTable.ccbCache, ccb);
}

// Fails with -1 on a null block, a null id, a missing table or an id already present. The table
// keys on the block's own id string, so that string must outlive the entry.
int addCCB2Tab(ContainerControlBlock *ccb) {
    static const char fname[] = "addCCB2Tab";
    if (!ccb || !ccb->id || !containerTable.ccbTab) return -1;
    if (hashlookup(containerTable.ccbTab, ccb->id)) {
        zor_syslog(LOG_DEBUG, "%s: container %s already exists", fname, ccb->id);
        return -1;
    }
    hashinstall(containerTable.ccbTab, ccb->id, ccb);
    return 0;
}

// Returns null for a null id, a missing table or an unknown id.
ContainerControlBlock *cm_findCCB(const char *id) {
    if (!id || !containerTable.ccbTab) return nullptr;
    return static_cast<ContainerControlBlock *>(hashlookup(containerTable.ccbTab, id));
}

// Hands out decimal ids from 1 to maxContainerId in a cycle, skipping ids still in the table;
// returns null if the maximum is not positive, every id is taken, or strdup fails.
char *newContainerId() {
    static const char fname[] = "newContainerId";
    int max = zkd ? zkd->maxContainerId : 0;
    if (max <= 0) return nullptr;
    // Advances the shared counter, wrapping past max back to 1: with max 5 and last 5, the next id
    // is 1.
    auto next = [max] {
        if (++containerTable.lastContainerId > max) containerTable.lastContainerId = 1;
    };
    next();
    char text[16];
    snprintf(text, sizeof text, "%d", containerTable.lastContainerId);
    int tries = 0;
    // Checks at most max further ids. With max 3, last 3 and ids 1 to 3 all taken, it tries 1, 2
    // and 3, tries reaches 3, and the function returns null.
    while (containerTable.ccbTab && hashlookup(containerTable.ccbTab, text) && tries < max) {
        tries++;
        next();
        snprintf(text, sizeof text, "%d", containerTable.lastContainerId);
    }
    if (tries >= max) {
        zor_syslog(LOG_ERR, "%s: Too many containers in ZOR, cannot accept any new container",
                   fname);
        return nullptr;
    }
    char *copy = strdup(text);
    if (!copy) zor_syslog(LOG_ERR, "%s: strdup() failed (%m)", fname);
    return copy;
}

// Allocates a block with a fresh id and takes the request's strings and spec. On failure it sets
// *error to 2 when no block could be had, or to 15 when no id could be had.
ContainerControlBlock *containerNew(zor_container_start_req_t *req, int *error) {
    static const char fname[] = "containerNew";
    ContainerControlBlock *ccb = cm_allocCCB();
    if (!ccb) {
        if (error) *error = 2;
        return nullptr;
    }
    ccb->id = newContainerId();
    if (!ccb->id) {
        zor_syslog(LOG_ERR, "%s: failed to generate new container id", fname);
        if (error) *error = 15;
        cm_freeCCB(ccb);
        return nullptr;
    }
    rxm_init_execinfo(&ccb->exec);
    // The strings and spec are moved, not copied, and nulled in the request so freeing the request
    // cannot free them. Any container id in the request is discarded in favour of the generated
    // one.
    if (req) {
        ccb->allocId = req->allocId;
        ccb->host = req->host;
        ccb->name = req->name;
        ccb->spec = req->spec;
        ccb->option = static_cast<unsigned>(req->option);
        req->allocId = req->host = req->name = nullptr;
        req->spec = nullptr;
        free(req->containerId);
        req->containerId = nullptr;
    }
    ccb->nextseq = 1;
    return ccb;
}

void cm_linkAcctContainer(ContainerControlBlock *ccb) {
    linkAcctContainer(ccb);
}

// Runs one event through kMachine. On success, except for an UNKNOWN block that stays UNKNOWN, it
// records the old state and substate in prestate, traces the change, and calls the state-change
// hook when the state itself changed outside replay. A refused event returns -1 with nothing
// recorded.
int containerFSM(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerFSM";
    if (!ccb) return -1;
    if (ccb->state >= CONTAINER_NSTATES) {
        zor_syslog(LOG_ERR, "%s: unknown container state %d of container %s", fname, ccb->state,
                   ccb->id);
        return -1;
    }
    unsigned oldState = ccb->state, oldSub = ccb->substate;
    int rc = applyEvent(ccb, event, when, data, flags);
    if (rc != 0) return rc;
    // Returning before prestate is written keeps the state from before the host loss, so a later
    // HOSTAVAIL restores it rather than UNKNOWN.
    if (oldState == CONTAINER_UNKNOWN && ccb->state == CONTAINER_UNKNOWN) {
        zor_syslog(LOG_INFO, "%s: unexpected event %d for container %s in %s state", fname, event,
                   ccb->id, stateName(ccb->state));
        return 0;
    }
    ccb->prestate = oldState;
    ccb->presubstate = oldSub;
    if (oldState != ccb->state || oldSub != ccb->substate) {
        if (zorlogclass & ZOR_LC_CONTAINER)
            zor_tracelog(ZOR_DBGKIND_CONTAINER, ccb->id,
                         "%s: container %s state transition (%s[%s] -> %s[%s])", "dumpStateTrans",
                         ccb->id, stateName(oldState), substateText(oldSub), stateName(ccb->state),
                         substateText(ccb->substate));
    }
    // Substate-only changes such as ACCEPT are traced but do not reach the notify hook.
    if (oldState != ccb->state && !(flags & CCB_REPLAY) && cmHooks.notifyContainerStateChg)
        cmHooks.notifyContainerStateChg(ccb, static_cast<int>(ccb->state));
    return 0;
}

// Copies the exit status, the rusage and, if none is set yet, the exit reason. It then moves the
// block onto finishCCBs, drops host and account links outside replay, stamps endTime and frees
// pending signals.
void finishContainer(ContainerControlBlock *ccb, rxm_execinfo_t *e, time_t when, int flags) {
    if (e) {
        ccb->exec.exitStatus = e->exitStatus;
        if (ccb->exec.exitReason == 0) ccb->exec.exitReason = e->exitReason;
        ccb->exec.rusage = e->rusage;
    }
    // A zombie is on zombieCCBs, and every other caller state is on activeCCBs, so the block is
    // taken off whichever list holds it.
    listremove(
        ccb->state == CONTAINER_ZOMBIE ? containerTable.zombieCCBs : containerTable.activeCCBs,
        ccb);
    listpush(containerTable.finishCCBs, ccb);
    if (!(flags & CCB_REPLAY)) {
        unlinkHostContainer(ccb);
        unlinkAcctContainer(ccb);
    }
    ccb->state = CONTAINER_FINISH;
    ccb->substate = 0;
    ccb->endTime = when;
    freePendingSignals(&ccb->pendsig);
    if (!(flags & CCB_REPLAY)) logEvent(EVENT_LOG_CONTAINER_FINISH, ccb, when);
}

// Ends a container without its rxm. It first drives HOSTUNAVAIL so an active block reaches
// UNKNOWN, the only state where ZOMBIE buries it. A block in NULL or FINISH state is refused and
// -1 returned, and a zombie only logs the event.
int killedWithoutRxm(ContainerControlBlock *ccb, int reason, time_t when) {
    static const char fname[] = "killedWithoutRxm";
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.exitStatus = CCB_KILLED_STATUS;
    e.exitReason = reason;
    // When the host is already unavailable, the block should already be UNKNOWN from that host
    // loss, so the extra event is skipped.
    if (!(ccb->href && ccb->href->state == HOST_UNAVAIL))
        containerFSM(ccb, CCB_EV_HOSTUNAVAIL, when, nullptr, 0);
    int rc = containerFSM(ccb, CCB_EV_ZOMBIE, when, &e, 0);
    if (rc != 0) zor_syslog(LOG_ERR, "%s: containerFSM() failed for container %s", fname, ccb->id);
    return rc;
}

// ---- Pending signals ----

PendingSignal *addPendingSignal(ContainerPendSig *ps, int signal, int sigIndex, int option) {
    static const char fname[] = "addPendingSignal";
    // The list is created on the first signal. nsig always mirrors the list count after an add or
    // remove.
    if (!ps) return nullptr;
    if (!ps->list) ps->list = listmake("pending signal");
    auto *sig = static_cast<PendingSignal *>(calloc(1, sizeof(PendingSignal)));
    if (!sig) {
        char what[64];
        snprintf(what, sizeof what, "calloc() failed allocating %d bytes",
                 static_cast<int>(sizeof(PendingSignal)));
        reportNoMemory(fname, what);
        return nullptr;
    }
    // seqno -1 marks a signal with no sequence number yet; findPendingSignal rejects negative
    // seqnos, so such a signal is never found by seqno.
    sig->seqno = -1;
    sig->signal = signal;
    sig->sigIndex = sigIndex;
    sig->option = option;
    listpush(ps->list, sig);
    ps->nsig = ps->list->num;
    return sig;
}

// Walks the list nodes themselves as PendingSignal records and returns the first with a matching
// seqno.
PendingSignal *findPendingSignal(ContainerPendSig *ps, int seqno) {
    if (!ps || !ps->list || seqno < 0) return nullptr;
    for (auto *p = reinterpret_cast<list_ *>(ps->list)->forw; p != ps->list; p = p->forw) {
        auto *sig = reinterpret_cast<PendingSignal *>(p);
        if (sig->seqno == seqno) return sig;
    }
    return nullptr;
}

PendingSignal *findPendingSignalBySig(ContainerPendSig *ps, int sigIndex) {
    if (!ps || !ps->list) return nullptr;
    for (auto *p = ps->list->forw; p != ps->list; p = p->forw) {
        auto *sig = reinterpret_cast<PendingSignal *>(p);
        if (sig->sigIndex == sigIndex) return sig;
    }
    return nullptr;
}

// An empty or missing list clears the flags, even when a signal is given; otherwise the signal is
// unlinked and freed.
void removePendingSignal(ContainerPendSig *ps, PendingSignal *sig) {
    if (!ps) return;
    if (!ps->list || ps->list->num == 0) {
        ps->flag = 0;
        return;
    }
    if (!sig) return;
    listremove(ps->list, sig);
    free(sig);
    ps->nsig = ps->list->num;
}

// Frees every signal and clears count and flags; afterwards the block has no list until the next
// add.
void freePendingSignals(ContainerPendSig *ps) {
    if (!ps) return;
    listfree(ps->list, free);
    ps->list = nullptr;
    ps->nsig = 0;
    ps->flag = 0;
}

// ---- Housekeeping ----

void cm_housekeeping() {
    // Runs the finish sweep before resending signals, then takes a snapshot.
    cm_cleanFinished();
    resignal();
    cm_snapshot();
}

// Sweeps at most once per tenth of containerCleanPeriod, and always on the first call. With a
// period of 3600 the sweeps are at least 360 apart, and only blocks finished more than 3600 before
// are cleaned and freed. A period under 10 sweeps on every call.
void cm_cleanFinished() {
    static time_t lastSweep = 0;
    static bool swept = false;
    if (!containerTable.finishCCBs || !zkd) return;
    time_t now = zor_time();
    int period = zkd->containerCleanPeriod;
    if (swept && now - lastSweep < period / 10) return;
    swept = true;
    lastSweep = now;
    auto *head = containerTable.finishCCBs;
    for (auto *p = head->forw; p != head;) {
        auto *ccb = reinterpret_cast<ContainerControlBlock *>(p);
        // The next node is read before the block can be freed.
        p = p->forw;
        if (now - ccb->endTime > period && containerFSM(ccb, CCB_EV_CLEAN, now, nullptr, 0) == 0)
            cm_freeCCB(ccb);
    }
}

// Resends pending signals over a bounded round of hosts, resuming after the host the last round
// stopped at. A round visits at most 500 hosts, or every host once, stops after 50 hosts with
// work, and stops once it has run longer than systemTimer/1000.
void resignal() {
    static const char fname[] = "resignal";
    static time_t lastEnd = 0;
    static HostRecord *cursor = nullptr;
    time_t start = zor_time();
    // Zombies of a host that came back hold a kill to send too.
    const int live = (containerTable.activeCCBs ? containerTable.activeCCBs->num : 0) +
                     (containerTable.zombieCCBs ? containerTable.zombieCCBs->num : 0);
    // Runs only when more than 2 have passed since the last round ended, something is active or a
    // zombie, and there are hosts.
    if (start <= lastEnd + 2 || live == 0 || !hostTable.hostList || hostTable.hostList->num == 0)
        return;
    // The cursor may name a host that has left the list since the last pass.
    bool found = false;
    for (auto *p = hostTable.hostList->forw; cursor && p != hostTable.hostList; p = p->forw)
        if (reinterpret_cast<HostRecord *>(p) == cursor) found = true;
    if (!found) cursor = nullptr;
    int visited = 0, withWork = 0;
    long limit = zkd ? zkd->systemTimer / 1000 : 1;
    while (visited < 500 && visited < hostTable.hostList->num && withWork < 50) {
        // Wraps from the end of the host list back to its first host, so successive rounds cycle
        // round-robin.
        list_ *next = cursor ? reinterpret_cast<list_ *>(cursor)->forw : hostTable.hostList->forw;
        if (next == hostTable.hostList) next = hostTable.hostList->forw;
        cursor = reinterpret_cast<HostRecord *>(next);
        visited++;
        HostRecord *host = cursor;
        // Hosts whose rxm is flagged as hung are skipped without sending.
        if ((host->status & HOST_STAT_RXM_HANG) || !host->containers || host->containers->num == 0)
            continue;
        bool counted = false;
        // A container may leave the host's queue while we send (killed without rxm).
        std::vector<ContainerControlBlock *> list;
        link_t *walk;
        initLinkWalk(host->containers, &walk);
        while (auto *ccb = static_cast<ContainerControlBlock *>(walkLink(&walk)))
            list.push_back(ccb);
        for (ContainerControlBlock *ccb : list) {
            if (!(ccb->pendsig.flag & PENDSIG_RESEND)) continue;
            // A resend flag with no signals left is simply cleared.
            if (!ccb->pendsig.list || ccb->pendsig.list->num == 0) {
                ccb->pendsig.flag = 0;
                continue;
            }
            zor_syslog(LOG_DEBUG, "%s: resignal container %s", fname, ccb->id);
            if (!counted) {
                counted = true;
                withWork++;
            }
            int rc = 0;
            // Every pending signal is sent again in list order, stopping at the first failure.
            for (auto *p = ccb->pendsig.list->forw; p != ccb->pendsig.list; p = p->forw)
                if ((rc = rxm_signalcontainer(ccb, reinterpret_cast<PendingSignal *>(p))) != 0)
                    break;
            // Only a full resend clears PENDSIG_RESEND; other failures leave it set for the next
            // round.
            if (rc == 0) {
                ccb->pendsig.flag &= ~PENDSIG_RESEND;
                continue;
            }
            // An unreachable rxm ends the host's pass. A container owed a kill is ended locally
            // through killedWithoutRxm, since no signal can reach it.
            if (rc == ZORE_RXM_UNREACHABLE) {
                if (ccb->pendsig.flag & PENDSIG_KILL) {
                    killedWithoutRxm(ccb, ZOR_EXIT_KILLED, zor_time());
                    zor_syslog(LOG_DEBUG, "%s: failed to send SIGKILL to container %s", fname,
                               ccb->id);
                }
                break;
            }
        }
        // The time limit is checked only after whole hosts, so one host's containers are always
        // finished.
        if (zor_time() - start > limit) break;
    }
    lastEnd = zor_time();
}

// Logs every block in the id table with its fields, then each of its pending signals, at the given
// syslog level.
void dumpCCBs(int level) {
    static const char fname[] = "dumpCCBs";
    if (!containerTable.ccbTab) return;
    zor_syslog(level, "%s: number of container <%d>", fname, containerTable.ccbTab->nentries);
    auto s = [](const char *t) { return t ? t : ""; };
    hashwalk_t w;
    hashwalkinit(containerTable.ccbTab, &w);
    while (auto *c = static_cast<ContainerControlBlock *>(hashwalk(&w))) {
        const zor_container_spec_t *sp = c->spec;
        zor_syslog(
            level,
            "%s: id <%s> state <%s> substate <0x%x> prestate <%s> presubstate <0x%x> name <%s> "
            "allocId <%s> host <%s> client <%s> startTime <%d> endTime <%d> nextseq <%d> href "
            "<0x%x> cref <0x%x> hacctRef <0x%x> aref <0x%x> cnsRef <0x%x> command <%s> "
            "jobcontroller <%s> controlWaitPeriod <%d> execUser <%s> umask <%x> execCwd <%s> "
            "execUid <%d> execGid <%d> execHome <%s> rxmpid <%d> rxmpgid <%d> pid <%d> pgid <%d> "
            "exitStatus <0x%x> exitReason <%d> pendsig.flag <%x> pendsig.nsig <%d> ",
            fname, s(c->id), stateName(c->state), c->substate, stateName(c->prestate),
            c->presubstate, s(c->name), s(c->allocId), s(c->host), s(c->client),
            static_cast<int>(c->startTime), static_cast<int>(c->endTime), c->nextseq,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->href)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->cref)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->hacctRef)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->aref)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c->cnsRef)),
            s(sp ? sp->command : nullptr), s(sp ? sp->jobcontroller : nullptr),
            sp ? sp->stopperiod : 0, s(sp ? sp->execUser : nullptr), sp ? sp->umask : 0,
            s(sp ? sp->execCwd : nullptr), c->exec.execUid, c->exec.execGid, s(c->exec.execHome),
            c->exec.rxmpid, c->exec.rxmpgid, c->exec.pid, c->exec.pgid, c->exec.exitStatus,
            c->exec.exitReason, c->pendsig.flag, c->pendsig.nsig);
        if (c->pendsig.list)
            for (auto *p = c->pendsig.list->forw; p != c->pendsig.list; p = p->forw) {
                auto *sig = reinterpret_cast<PendingSignal *>(p);
                zor_syslog(level, "%s: seqno <%d> signal <%d> option <%d>", fname, sig->seqno,
                           sig->signal, sig->option);
            }
    }
    hashwalkend(&w);
}

namespace {
// Calls fn on each block in the id table; blocks on the lists but not in the table are not
// visited.
template <class Fn>
void forEachCCB(Fn fn) {
    if (!containerTable.ccbTab) return;
    hashwalk_t w;
    hashwalkinit(containerTable.ccbTab, &w);
    while (auto *ccb = static_cast<ContainerControlBlock *>(hashwalk(&w))) fn(ccb);
    hashwalkend(&w);
}
}  // namespace

// Clears every block's reference to this client, so none is left pointing at it.
void cm_clearClientRef(ClientControlBlock *client) {
    forEachCCB([client](ContainerControlBlock *c) {
        if (c->cref == client) c->cref = nullptr;
    });
}

// Clears every block's reference to this consumer node, so none is left pointing at it.
void cm_clearConsumerRef(ConsumerNode *leaf) {
    forEachCCB([leaf](ContainerControlBlock *c) {
        if (c->cnsRef == leaf) c->cnsRef = nullptr;
    });
}

// Reattaches zombies named for this host that lost their host link, and queues one SIGKILL for
// each for resignal to send. A zombie already owing a kill gets no second one.
void cm_relinkZombies(HostRecord *host) {
    if (!host || !containerTable.zombieCCBs) return;
    for (auto *p = containerTable.zombieCCBs->forw; p != containerTable.zombieCCBs; p = p->forw) {
        auto *ccb = reinterpret_cast<ContainerControlBlock *>(p);
        // zor_samehost compares the block's host name with the returning host's name.
        if (ccb->href || !zor_samehost(ccb->host, host->hostName)) continue;
        ccb->href = host;
        linkHostContainer(ccb);
        // We gave it up while the host was away, but its rxm may still run it:
        // a kill through the rxm ends it there, and the rxm's FINISH (or its
        // "unknown" answer) finishes the zombie. Until then a service could
        // run more instances than it allows.
        if (ccb->pendsig.flag & PENDSIG_KILL) continue;
        // If the signal cannot be allocated, the zombie stays linked without a queued kill.
        if (!addPendingSignal(&ccb->pendsig, SIGKILL, zor_sigtoindex(SIGKILL), 0)) continue;
        ccb->pendsig.flag |= PENDSIG_KILL | PENDSIG_RESEND;
        zor_syslog(LOG_INFO, "%s: host %s is back, killing its zombie container %s",
                   "cm_relinkZombies", host->hostName, ccb->id);
    }
}

// Takes the account's whole vector out of acctContainers before the loop and clears each block's
// account refs, so later unlinking finds nothing to remove. The kill is deferred, carrying a copy
// of the id rather than the block.
void cm_killcontainerOnHAcct(HostAcct *acct) {
    static const char fname[] = "cm_killcontainerOnHAcct";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    auto it = containerTable.acctContainers.find(acct);
    if (it == containerTable.acctContainers.end()) return;
    std::vector<ContainerControlBlock *> list = std::move(it->second);
    containerTable.acctContainers.erase(it);
    for (ContainerControlBlock *ccb : list) {
        ccb->aref = nullptr;
        ccb->hacctRef = nullptr;
        char *id = strdup(ccb->id);
        // If strdup fails, that container gets no deferred kill.
        if (id) deferWork(asyncsignalcontainer, id);
    }
}

// Looks the id up again when the deferred work runs, sends nothing if no block has that id
// anymore, and always frees the copied id.
void asyncsignalcontainer(void *arg) {
    char *id = static_cast<char *>(arg);
    if (ContainerControlBlock *ccb = cm_findCCB(id)) signalcontainer(ccb, SIGKILL, 0, 0);
    free(id);
}
