// Container control blocks: the cache they come from, the id table, the
// three lists by state, the id generator, the state machine and the
// container housekeeping (finish sweep and signal resends).
#include "zorkd/hosts/containers.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/link.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"

ContainerHooks cmHooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr,     nullptr,
    nullptr, nullptr, nullptr, nullptr, logccbevent, nullptr,
};

hashtab_t *ccbTab = nullptr;
list_ *activeCCBs = nullptr;
list_ *finishCCBs = nullptr;
list_ *zombieCCBs = nullptr;
int lastContainerId = 0;

namespace {

constexpr int kCacheSize = 10000;
list_ *ccbCache = nullptr;

// The containers started on each host account of an allocation.
std::unordered_map<HostAcct *, std::vector<ContainerControlBlock *>> &acctContainers() {
    static std::unordered_map<HostAcct *, std::vector<ContainerControlBlock *>> table;
    return table;
}

const char *stateName(unsigned state) {
    return zor_containerstate_name(static_cast<int>(state));
}

int logEvent(int type, ContainerControlBlock *ccb, time_t when) {
    return cmHooks.logccbevent ? cmHooks.logccbevent(type, ccb, when, nullptr) : 0;
}

void linkHostContainer(ContainerControlBlock *ccb) {
    HostRecord *host = ccb->href;
    if (!host) return;
    if (!host->containers) host->containers = initLink();
    if (host->containers) pushLink(host->containers, ccb);
}

void unlinkHostContainer(ContainerControlBlock *ccb) {
    if (ccb->href && ccb->href->containers) removeLink(ccb->href->containers, ccb);
    ccb->href = nullptr;
}

void linkAcctContainer(ContainerControlBlock *ccb) {
    if (ccb->aref && ccb->hacctRef) acctContainers()[ccb->hacctRef].push_back(ccb);
}

void unlinkAcctContainer(ContainerControlBlock *ccb) {
    if (ccb->aref && ccb->hacctRef) {
        auto it = acctContainers().find(ccb->hacctRef);
        if (it != acctContainers().end()) {
            std::erase(it->second, ccb);
            if (it->second.empty()) acctContainers().erase(it);
        }
    }
    ccb->aref = nullptr;
    ccb->hacctRef = nullptr;
}

void refuse(const char *fname, ContainerControlBlock *ccb, int event) {
    zor_syslog(LOG_ERR, "%s: unexpected event %d for container %s in %s state", fname, event,
               ccb->id, stateName(ccb->state));
}

// Takes the strings of the execution data into the block (clearing them in the data).
void takeString(char **to, char **from) {
    if (!*from) return;
    free(*to);
    *to = *from;
    *from = nullptr;
}

// ---- State handlers: 0 with the new state set, or -1 (block unchanged) ----

int containerNULL(ContainerControlBlock *ccb, int event, time_t when, void *, int flags) {
    static const char fname[] = "containerNULL";
    if (event == CCB_EV_HOSTUNAVAIL || event == CCB_EV_HOSTAVAIL) return 0;
    if (event != CCB_EV_START) {
        refuse(fname, ccb, event);
        return -1;
    }
    if (addCCB2Tab(ccb) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to add container %s into table", fname, ccb->id);
        return -1;
    }
    listpush(activeCCBs, ccb);
    if (!(flags & CCB_REPLAY)) {
        linkHostContainer(ccb);
        linkAcctContainer(ccb);
    }
    ccb->state = CONTAINER_START;
    ccb->substate = 0;
    ccb->startTime = when;
    if (!(flags & CCB_REPLAY)) logEvent(1, ccb, when);
    return 0;
}

int containerSTART(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerSTART";
    bool replay = flags & CCB_REPLAY;
    switch (event) {
        case CCB_EV_RUN: {
            auto *e = static_cast<rxm_execinfo_t *>(data);
            if (!e) return -1;
            ccb->exec.execUid = e->execUid;
            ccb->exec.execGid = e->execGid;
            takeString(&ccb->exec.execUser, &e->execUser);
            takeString(&ccb->exec.execHome, &e->execHome);
            takeString(&ccb->exec.execCwd, &e->execCwd);
            ccb->exec.pid = e->pid;
            ccb->exec.pgid = e->pgid;
            if (ccb->exec.rxmpid < 1 || ccb->exec.rxmpgid < 1) {
                zor_syslog(LOG_DEBUG,
                           "%s: container %s didn't receive start acknowledge from rxm, log an "
                           "accept event",
                           fname, ccb->id);
                ccb->exec.rxmpid = e->rxmpid;
                ccb->exec.rxmpgid = e->rxmpgid;
                if (!replay) logEvent(2, ccb, when);
            }
            ccb->state = CONTAINER_RUN;
            ccb->substate = 0;
            if (!replay) logEvent(3, ccb, when);
            return 0;
        }
        case CCB_EV_FINISH:
            finishContainer(ccb, static_cast<rxm_execinfo_t *>(data), when, flags);
            return 0;
        case CCB_EV_ACCEPT: {
            auto *r = static_cast<zor_container_start_reply_t *>(data);
            if (!r) return -1;
            ccb->exec.rxmpid = r->rxmPid;
            ccb->exec.rxmpgid = r->rxmPgid;
            ccb->substate |= CCB_SUBSTATE_ACCEPT;
            zor_syslog(LOG_DEBUG, "%s: container %s rxm has been started, pid %d pgid %d", fname,
                       ccb->id, r->rxmPid, r->rxmPgid);
            if (!replay) logEvent(2, ccb, when);
            return 0;
        }
        case CCB_EV_HOSTUNAVAIL:
            ccb->state = CONTAINER_UNKNOWN;
            ccb->substate = 0;
            return 0;
        case CCB_EV_HOSTAVAIL:
            return 0;
        default:
            refuse(fname, ccb, event);
            return -1;
    }
}

int containerRUN(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerRUN";
    switch (event) {
        case CCB_EV_FINISH:
            finishContainer(ccb, static_cast<rxm_execinfo_t *>(data), when, flags);
            return 0;
        case CCB_EV_SUSPEND:
            ccb->state = CONTAINER_SUSPEND;
            ccb->substate = 0;
            if (!(flags & CCB_REPLAY)) logEvent(5, ccb, when);
            return 0;
        case CCB_EV_RUN:
        case CCB_EV_ACCEPT:
        case CCB_EV_HOSTAVAIL:
            return 0;
        case CCB_EV_HOSTUNAVAIL:
            ccb->state = CONTAINER_UNKNOWN;
            ccb->substate = 0;
            return 0;
        default:
            refuse(fname, ccb, event);
            return -1;
    }
}

int containerSUSPEND(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerSUSPEND";
    switch (event) {
        case CCB_EV_RUN:
            ccb->state = CONTAINER_RUN;
            ccb->substate = 0;
            if (!(flags & CCB_REPLAY)) logEvent(8, ccb, when);
            return 0;
        case CCB_EV_FINISH:
            finishContainer(ccb, static_cast<rxm_execinfo_t *>(data), when, flags);
            return 0;
        case CCB_EV_SUSPEND:
        case CCB_EV_HOSTAVAIL:
            return 0;
        case CCB_EV_HOSTUNAVAIL:
            ccb->state = CONTAINER_UNKNOWN;
            ccb->substate = 0;
            return 0;
        default:
            refuse(fname, ccb, event);
            return -1;
    }
}

int containerFINISH(ContainerControlBlock *ccb, int event, time_t when, void *, int flags) {
    static const char fname[] = "containerFINISH";
    switch (event) {
        case CCB_EV_CLEAN:
            listremove(finishCCBs, ccb);
            hashremove(ccbTab, ccb->id);
            ccb->state = CONTAINER_NULL;
            ccb->substate = 0;
            if (!(flags & CCB_REPLAY)) logEvent(6, ccb, when);
            return 0;
        case CCB_EV_FINISH:
        case CCB_EV_ACCEPT:
        case CCB_EV_HOSTUNAVAIL:
        case CCB_EV_HOSTAVAIL:
            return 0;
        default:
            refuse(fname, ccb, event);
            return -1;
    }
}

int containerUNKNOWN(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerUNKNOWN";
    switch (event) {
        case CCB_EV_ZOMBIE: {
            if (auto *e = static_cast<rxm_execinfo_t *>(data)) {
                ccb->exec.exitStatus = e->exitStatus;
                if (ccb->exec.exitReason == 0) ccb->exec.exitReason = e->exitReason;
            }
            listremove(activeCCBs, ccb);
            listpush(zombieCCBs, ccb);
            if (!(flags & CCB_REPLAY) && ccb->href) ccb->href->flags |= HOST_FLAG_SYNC_OWED;
            freePendingSignals(&ccb->pendsig);
            ccb->state = CONTAINER_ZOMBIE;
            ccb->substate = 0;
            if (!(flags & CCB_REPLAY)) logEvent(7, ccb, when);
            return 0;
        }
        case CCB_EV_HOSTUNAVAIL:
            return 0;
        case CCB_EV_HOSTAVAIL:
            ccb->state = ccb->prestate;
            ccb->substate = ccb->presubstate;
            return 0;
        default:
            refuse(fname, ccb, event);
            return -1;
    }
}

int containerZOMBIE(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerZOMBIE";
    switch (event) {
        case CCB_EV_FINISH:
            finishContainer(ccb, static_cast<rxm_execinfo_t *>(data), when, flags);
            return 0;
        case CCB_EV_HOSTUNAVAIL:
        case CCB_EV_HOSTAVAIL:
            return 0;
        default:
            zor_syslog(LOG_DEBUG, "%s: event %d for container %s in %s state, ignore it", fname,
                       event, ccb->id, stateName(ccb->state));
            return 0;
    }
}

using StateHandler = int (*)(ContainerControlBlock *, int, time_t, void *, int);
const StateHandler handlers[CONTAINER_NSTATES] = {
    containerNULL,   containerSTART,   containerRUN,    containerSUSPEND,
    containerFINISH, containerUNKNOWN, containerZOMBIE,
};

const char *substateText(unsigned substate) {
    return (substate & CCB_SUBSTATE_ACCEPT) ? "ACCEPT" : "";
}

void freeExecStrings(rxm_execinfo_t *e) {
    rxm_clear_execinfo(e);
}

}  // namespace

int cm_init() {
    static const char fname[] = "cm_init";
    activeCCBs = listmake("active container control block list");
    finishCCBs = listmake("finish container control block list");
    zombieCCBs = listmake("zombie container control block list");
    ccbTab = hashmake(kCacheSize);
    ccbCache = listmake("container control block cache");
    for (int i = 0; i < kCacheSize; i++) {
        auto *ccb = static_cast<ContainerControlBlock *>(calloc(1, sizeof(ContainerControlBlock)));
        if (!ccb) {
            zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
            cm_fini();
            return -1;
        }
        listpush(ccbCache, ccb);
    }
    return 0;
}

void cm_fini() {
    auto release = [](list_ *&l) {
        if (!l) return;
        while (auto *ccb = static_cast<ContainerControlBlock *>(listdeque(l))) {
            if (ccb->state != CONTAINER_NULL && ccbTab) hashremove(ccbTab, ccb->id);
            ccb->href = nullptr;
            cm_freeCCB(ccb);
        }
        listfree(l, nullptr);
        l = nullptr;
    };
    // Free blocks go back to the cache first, so the cache is emptied last.
    release(activeCCBs);
    release(finishCCBs);
    release(zombieCCBs);
    if (ccbCache) {
        listfree(ccbCache, free);
        ccbCache = nullptr;
    }
    if (ccbTab) {
        hashdestroy(ccbTab);
        ccbTab = nullptr;
    }
    acctContainers().clear();
    lastContainerId = 0;
}

ContainerControlBlock *cm_allocCCB() {
    static const char fname[] = "cm_allocCCB";
    if (ccbCache && ccbCache->num > 0)
        return static_cast<ContainerControlBlock *>(listdeque(ccbCache));
    auto *ccb = static_cast<ContainerControlBlock *>(calloc(1, sizeof(ContainerControlBlock)));
    if (!ccb) {
        zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
        return nullptr;
    }
    ccb->heap = 1;
    return ccb;
}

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
    if (ccb->heap || !ccbCache) {
        free(ccb);
        return;
    }
    *ccb = ContainerControlBlock{};
    listpush(ccbCache, ccb);
}

int addCCB2Tab(ContainerControlBlock *ccb) {
    static const char fname[] = "addCCB2Tab";
    if (!ccb || !ccb->id || !ccbTab) return -1;
    if (hashlookup(ccbTab, ccb->id)) {
        zor_syslog(LOG_DEBUG, "%s: container %s already exists", fname, ccb->id);
        return -1;
    }
    hashinstall(ccbTab, ccb->id, ccb);
    return 0;
}

ContainerControlBlock *cm_findCCB(const char *id) {
    if (!id || !ccbTab) return nullptr;
    return static_cast<ContainerControlBlock *>(hashlookup(ccbTab, id));
}

char *newContainerId() {
    static const char fname[] = "newContainerId";
    int max = zkd ? zkd->maxContainerId : 0;
    if (max <= 0) return nullptr;
    auto next = [max] {
        if (++lastContainerId > max) lastContainerId = 1;
    };
    next();
    char text[16];
    snprintf(text, sizeof text, "%d", lastContainerId);
    int tries = 0;
    while (ccbTab && hashlookup(ccbTab, text) && tries < max) {
        tries++;
        next();
        snprintf(text, sizeof text, "%d", lastContainerId);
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

int containerFSM(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags) {
    static const char fname[] = "containerFSM";
    if (!ccb) return -1;
    if (ccb->state >= CONTAINER_NSTATES) {
        zor_syslog(LOG_ERR, "%s: unknown container state %d of container %s", fname, ccb->state,
                   ccb->id);
        return -1;
    }
    unsigned oldState = ccb->state, oldSub = ccb->substate;
    int rc = handlers[oldState](ccb, event, when, data, flags);
    if (rc != 0) return rc;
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
    if (oldState != ccb->state && !(flags & CCB_REPLAY) && cmHooks.notifyContainerStateChg)
        cmHooks.notifyContainerStateChg(ccb, static_cast<int>(ccb->state));
    return 0;
}

void finishContainer(ContainerControlBlock *ccb, rxm_execinfo_t *e, time_t when, int flags) {
    if (e) {
        ccb->exec.exitStatus = e->exitStatus;
        if (ccb->exec.exitReason == 0) ccb->exec.exitReason = e->exitReason;
        ccb->exec.rusage = e->rusage;
    }
    listremove(ccb->state == CONTAINER_ZOMBIE ? zombieCCBs : activeCCBs, ccb);
    listpush(finishCCBs, ccb);
    if (!(flags & CCB_REPLAY)) {
        unlinkHostContainer(ccb);
        unlinkAcctContainer(ccb);
    }
    ccb->state = CONTAINER_FINISH;
    ccb->substate = 0;
    ccb->endTime = when;
    freePendingSignals(&ccb->pendsig);
    if (!(flags & CCB_REPLAY)) logEvent(4, ccb, when);
}

int killedWithoutRxm(ContainerControlBlock *ccb, int reason, time_t when) {
    static const char fname[] = "killedWithoutRxm";
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.exitStatus = CCB_KILLED_STATUS;
    e.exitReason = reason;
    if (!(ccb->href && ccb->href->state == HOST_UNAVAIL))
        containerFSM(ccb, CCB_EV_HOSTUNAVAIL, when, nullptr, 0);
    int rc = containerFSM(ccb, CCB_EV_ZOMBIE, when, &e, 0);
    if (rc != 0) zor_syslog(LOG_ERR, "%s: containerFSM() failed for container %s", fname, ccb->id);
    return rc;
}

// ---- Pending signals ----

PendingSignal *addPendingSignal(ContainerPendSig *ps, int signal, int sigIndex, int option) {
    static const char fname[] = "addPendingSignal";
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
    sig->seqno = -1;
    sig->signal = signal;
    sig->sigIndex = sigIndex;
    sig->option = option;
    listpush(ps->list, sig);
    ps->nsig = ps->list->num;
    return sig;
}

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

void freePendingSignals(ContainerPendSig *ps) {
    if (!ps) return;
    listfree(ps->list, free);
    ps->list = nullptr;
    ps->nsig = 0;
    ps->flag = 0;
}

// ---- Housekeeping ----

void cm_housekeeping() {
    cm_cleanFinished();
    resignal();
    cm_snapshot();
}

void cm_cleanFinished() {
    static time_t lastSweep = 0;
    static bool swept = false;
    if (!finishCCBs || !zkd) return;
    time_t now = zor_time();
    int period = zkd->containerCleanPeriod;
    if (swept && now - lastSweep < period / 10) return;
    swept = true;
    lastSweep = now;
    auto *head = finishCCBs;
    for (auto *p = head->forw; p != head;) {
        auto *ccb = reinterpret_cast<ContainerControlBlock *>(p);
        p = p->forw;
        if (now - ccb->endTime > period && containerFSM(ccb, CCB_EV_CLEAN, now, nullptr, 0) == 0)
            cm_freeCCB(ccb);
    }
}

void resignal() {
    static const char fname[] = "resignal";
    static time_t lastEnd = 0;
    static HostRecord *cursor = nullptr;
    time_t start = zor_time();
    // Zombies of a host that came back hold a kill to send too.
    const int live = (activeCCBs ? activeCCBs->num : 0) + (zombieCCBs ? zombieCCBs->num : 0);
    if (start <= lastEnd + 2 || live == 0 || !hostList || hostList->num == 0) return;
    // The cursor may name a host that has left the list since the last pass.
    bool found = false;
    for (auto *p = hostList->forw; cursor && p != hostList; p = p->forw)
        if (reinterpret_cast<HostRecord *>(p) == cursor) found = true;
    if (!found) cursor = nullptr;
    int visited = 0, withWork = 0;
    long limit = zkd ? zkd->systemTimer / 1000 : 1;
    while (visited < 500 && visited < hostList->num && withWork < 50) {
        list_ *next = cursor ? reinterpret_cast<list_ *>(cursor)->forw : hostList->forw;
        if (next == hostList) next = hostList->forw;
        cursor = reinterpret_cast<HostRecord *>(next);
        visited++;
        HostRecord *host = cursor;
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
            for (auto *p = ccb->pendsig.list->forw; p != ccb->pendsig.list; p = p->forw)
                if ((rc = rxm_signalcontainer(ccb, reinterpret_cast<PendingSignal *>(p))) != 0)
                    break;
            if (rc == 0) {
                ccb->pendsig.flag &= ~PENDSIG_RESEND;
                continue;
            }
            if (rc == 10) {
                if (ccb->pendsig.flag & PENDSIG_KILL) {
                    killedWithoutRxm(ccb, 8, zor_time());
                    zor_syslog(LOG_DEBUG, "%s: failed to send SIGKILL to container %s", fname,
                               ccb->id);
                }
                break;
            }
        }
        if (zor_time() - start > limit) break;
    }
    lastEnd = zor_time();
}

void dumpCCBs(int level) {
    static const char fname[] = "dumpCCBs";
    if (!ccbTab) return;
    zor_syslog(level, "%s: number of container <%d>", fname, ccbTab->nentries);
    auto s = [](const char *t) { return t ? t : ""; };
    hashwalk_t w;
    hashwalkinit(ccbTab, &w);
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
template <class Fn>
void forEachCCB(Fn fn) {
    if (!ccbTab) return;
    hashwalk_t w;
    hashwalkinit(ccbTab, &w);
    while (auto *ccb = static_cast<ContainerControlBlock *>(hashwalk(&w))) fn(ccb);
    hashwalkend(&w);
}
}  // namespace

void cm_clearClientRef(ClientControlBlock *client) {
    forEachCCB([client](ContainerControlBlock *c) {
        if (c->cref == client) c->cref = nullptr;
    });
}

void cm_clearConsumerRef(ConsumerNode *leaf) {
    forEachCCB([leaf](ContainerControlBlock *c) {
        if (c->cnsRef == leaf) c->cnsRef = nullptr;
    });
}

void cm_relinkZombies(HostRecord *host) {
    if (!host || !zombieCCBs) return;
    for (auto *p = zombieCCBs->forw; p != zombieCCBs; p = p->forw) {
        auto *ccb = reinterpret_cast<ContainerControlBlock *>(p);
        if (ccb->href || !zor_samehost(ccb->host, host->hostName)) continue;
        ccb->href = host;
        linkHostContainer(ccb);
        // We gave it up while the host was away, but its rxm may still run it:
        // a kill through the rxm ends it there, and the rxm's FINISH (or its
        // "unknown" answer) finishes the zombie. Until then a service could
        // run more instances than it allows.
        if (ccb->pendsig.flag & PENDSIG_KILL) continue;
        if (!addPendingSignal(&ccb->pendsig, SIGKILL, zor_sigtoindex(SIGKILL), 0)) continue;
        ccb->pendsig.flag |= PENDSIG_KILL | PENDSIG_RESEND;
        zor_syslog(LOG_INFO, "%s: host %s is back, killing its zombie container %s",
                   "cm_relinkZombies", host->hostName, ccb->id);
    }
}

void cm_killcontainerOnHAcct(HostAcct *acct) {
    static const char fname[] = "cm_killcontainerOnHAcct";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    auto it = acctContainers().find(acct);
    if (it == acctContainers().end()) return;
    std::vector<ContainerControlBlock *> list = std::move(it->second);
    acctContainers().erase(it);
    for (ContainerControlBlock *ccb : list) {
        ccb->aref = nullptr;
        ccb->hacctRef = nullptr;
        char *id = strdup(ccb->id);
        if (id) deferWork(asyncsignalcontainer, id);
    }
}

void asyncsignalcontainer(void *arg) {
    char *id = static_cast<char *>(arg);
    if (ContainerControlBlock *ccb = cm_findCCB(id)) signalcontainer(ccb, SIGKILL, 0, 0);
    free(id);
}
