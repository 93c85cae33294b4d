// Container status and event files: every state change is appended to the
// event file before anyone hears of it; from time to time the whole table is
// written as the status file, which retires the event file. A restart reads
// the status file, replays the events written since, and links each
// container to its host, client and allocation again.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/store/statfile.h"

namespace {

// A null string becomes "" so event records never carry a null; the string is still borrowed.
char *text(char *s) {
    return s ? s : const_cast<char *>("");
}

// The event record of a transition, its strings borrowed from the block.
bool fillEvent(EventRecord &ev, int type, ContainerControlBlock *ccb, PendingSignal *sig) {
    // START and RUN events get their own layouts; every other type uses the id-plus-two-integers
    // form filled below. Returns false only when a signal event comes without its signal.
    zor_container_spec_t *spec = ccb->spec;
    switch (type) {
        case EVENT_LOG_CONTAINER_START: {
            EventContainerStart &s = ev.start;
            s.id = text(ccb->id);
            s.name = text(ccb->name);
            s.allocId = text(ccb->allocId);
            s.client = text(ccb->client);
            // The linked host's name is preferred over the stored one, as in the status record.
            s.host = text(ccb->href ? ccb->href->hostName : ccb->host);
            s.execUser = text(spec ? spec->execUser : nullptr);
            s.command = text(spec ? spec->command : nullptr);
            s.execCwd = text(spec ? spec->execCwd : nullptr);
            s.jobcontroller = text(spec ? spec->jobcontroller : nullptr);
            s.controlWaitPeriod = spec ? spec->stopperiod : 0;
            s.umask = spec ? spec->umask : 0;
            // The count is 0 when env is null, so readers never see a count without an array.
            s.numEnv = spec && spec->env ? spec->envCount : 0;
            s.env = spec ? spec->env : nullptr;
            s.options = static_cast<int>(ccb->option);
            return true;
        }
        case EVENT_LOG_CONTAINER_RUN: {
            EventContainerRun &r = ev.run;
            r.id = text(ccb->id);
            r.execCwd = text(ccb->exec.execCwd);
            r.execHome = text(ccb->exec.execHome);
            r.execUid = ccb->exec.execUid;
            r.execGid = ccb->exec.execGid;
            r.pid = ccb->exec.pid;
            r.pgid = ccb->exec.pgid;
            return true;
        }
        default:
            break;
    }
    EventContainerIds &ids = ev.ids;
    ids.id = text(ccb->id);
    switch (type) {
        // Accept stores the rxm pid and pgid, finish the exit status and reason, and signal events
        // the signal index and option; other types in range carry only the id.
        case EVENT_LOG_CONTAINER_ACCEPT:
            ids.first = ccb->exec.rxmpid;
            ids.second = ccb->exec.rxmpgid;
            return true;
        case EVENT_LOG_CONTAINER_FINISH:
            ids.first = ccb->exec.exitStatus;
            ids.second = ccb->exec.exitReason;
            return true;
        case EVENT_LOG_CONTAINER_SIGNAL:
        case EVENT_LOG_CONTAINER_SIGACK:
        case EVENT_LOG_CONTAINER_SIGCLEAN:
            if (!sig) return false;
            ids.first = sig->sigIndex;
            ids.second = sig->option;
            return true;
        default:
            return true;
    }
}

// Ends the daemon with the given cause; abort follows in case zorkdexit returns, as noreturn
// requires.
[[noreturn]] void fatal(int cause) {
    zorkdexit(cause);
    abort();
}

// The status record of one container, its strings borrowed from the block.
ContainerStatusRecord statusRecordOf(ContainerControlBlock *ccb,
                                     std::vector<StatusPendingSignal> &sigs) {
    // The record borrows the block's strings and the caller's vector, so it is valid only until
    // the vector is cleared or the block changes.
    ContainerStatusRecord r{};
    zor_container_spec_t *spec = ccb->spec;
    r.id = ccb->id;
    // An UNKNOWN container is saved in its earlier state; postrecovery decides afresh from its
    // host.
    const bool unknown = ccb->state == CONTAINER_UNKNOWN;
    r.state = static_cast<int>(unknown ? ccb->prestate : ccb->state);
    r.substate = static_cast<int>(unknown ? ccb->presubstate : ccb->substate);
    sigs.clear();
    // The pending list is circular with its head as sentinel, so the walk stops on returning to
    // the head; signals are saved in queue order.
    if (ccb->pendsig.list)
        for (auto *p = reinterpret_cast<PendingSignal *>(ccb->pendsig.list->forw);
             p != reinterpret_cast<PendingSignal *>(ccb->pendsig.list); p = p->forw)
            sigs.push_back({p->signal, p->sigIndex, p->option});
    r.numPendingSignals = static_cast<int>(sigs.size());
    r.pendingSignals = sigs.empty() ? nullptr : sigs.data();
    r.name = ccb->name;
    r.allocId = ccb->allocId;
    r.host = ccb->href ? ccb->href->hostName : ccb->host;
    r.client = ccb->client;
    r.command = spec ? spec->command : nullptr;
    r.jobcontroller = spec ? spec->jobcontroller : nullptr;
    r.execUser = spec ? spec->execUser : nullptr;
    // A container still in START has no execution directory yet, so the requested one is saved;
    // later states save the one the rxm reported.
    r.execCwd = ccb->state == CONTAINER_START && spec ? spec->execCwd : ccb->exec.execCwd;
    r.execHome = ccb->exec.execHome;
    // Times are narrowed to int for the file.
    r.startTime = static_cast<int>(ccb->startTime);
    r.endTime = static_cast<int>(ccb->endTime);
    r.rxmpid = ccb->exec.rxmpid;
    r.rxmpgid = ccb->exec.rxmpgid;
    r.execUid = ccb->exec.execUid;
    r.execGid = ccb->exec.execGid;
    r.pid = ccb->exec.pid;
    r.pgid = ccb->exec.pgid;
    r.exitStatus = ccb->exec.exitStatus;
    r.exitReason = ccb->exec.exitReason;
    r.controlWaitPeriod = spec ? spec->stopperiod : 0;
    r.umask = spec ? spec->umask : 0;
    r.numEnv = spec && spec->env ? spec->envCount : 0;
    r.env = spec ? spec->env : nullptr;
    r.options = static_cast<int>(ccb->option);
    return r;
}

void writeContainerStatus() {
    // The last assigned container id travels in the status file header, so a restart keeps
    // numbering from it.
    const std::string extra = std::to_string(containerTable.lastContainerId);
    const int rc = writeSnapshot(
        containerStore, containerStore.statusPath, extra.c_str(), nullptr, [](lexer_t *lx) {
            std::vector<StatusPendingSignal> sigs;
            hashwalk_t walk;
            hashwalkinit(containerTable.ccbTab, &walk);
            int rc = 0;
            while (auto *ccb = static_cast<ContainerControlBlock *>(hashwalk(&walk))) {
                // After the first failed record the rest are skipped, but the walk still reaches
                // its end so hashwalkend runs.
                if (rc != 0) continue;
                ContainerStatusRecord r = statusRecordOf(ccb, sigs);
                rc = writeContainerRecord(lx, &r);
            }
            hashwalkend(&walk);
            return rc;
        });
    // statusTime moves only on success, so the next cm_snapshot retries a failed write.
    if (rc == 0) containerTable.statusTime = zor_time();
}

// Moves ownership out of a field: nulling it stops a later freeContainerRecord or event release
// from freeing the string the block now holds.
char *takeStr(char *&s) {
    char *out = s;
    s = nullptr;
    return out;
}

// A new spec made of the record's or event's fields; null without memory.
zor_container_spec_t *specOf(char *&command, char *&execUser, char *&execCwd, char *&jobcontroller,
                             int wait, int umask, int &numEnv, char **&env) {
    // Takes command, user, job controller and environment, nulling the caller's fields and count;
    // execCwd is copied instead, because recoverccb later takes the same string as the execution
    // directory. On failure nothing is taken.
    zor_container_spec_t *spec = zor_create_containerSpec();
    if (!spec) return nullptr;
    spec->command = takeStr(command);
    spec->execUser = takeStr(execUser);
    spec->execCwd = execCwd ? strdup(execCwd) : nullptr;
    spec->jobcontroller = takeStr(jobcontroller);
    spec->stopperiod = wait;
    spec->umask = umask;
    spec->envCount = numEnv;
    spec->env = env;
    env = nullptr;
    numEnv = 0;
    return spec;
}

// The log tag is replay's, since only event replay looks blocks up here.
ContainerControlBlock *lookup(const char *id, const char *what) {
    ContainerControlBlock *ccb = id ? cm_findCCB(id) : nullptr;
    if (!ccb)
        zor_syslog(LOG_WARNING, "%s: container %s does not exist, ignore container %s event",
                   "cm_replayccbevents", id ? id : "", what);
    return ccb;
}

// Exit details for a container whose host is no longer in the table.
rxm_execinfo_t killedExec() {
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.exitStatus = CCB_KILLED_STATUS;
    e.exitReason = ZOR_EXIT_NOT_ZOR_HOST;
    return e;
}

// Finds the host of a recovered block: an exact key in the host hash, then findHostByName, then,
// outside a virtual cluster, the name service's official name. A match under another spelling
// rewrites ccb->host to the record's name.
HostRecord *hostOf(ContainerControlBlock *ccb) {
    if (!ccb->host) return nullptr;
    // The hash lookup is skipped when the host hash does not exist yet.
    if (auto *h = static_cast<HostRecord *>(hostTable.hcb ? hashlookup(hostTable.hcb, ccb->host)
                                                          : nullptr))
        return h;
    HostRecord *h = findHostByName(ccb->host);
    // A virtual cluster's host names are its own; the name service knows
    // nothing of them.
    if (!h && !vCluster) {
        char official[256];
        if (ns_getHostNameByName_(ccb->host, official, sizeof official))
            h = findHostByName(official);
    }
    // e.g. a short name that resolves to its official long name is replaced by the long name, so
    // later lookups match exactly.
    if (h && strcmp(h->hostName, ccb->host) != 0) {
        free(ccb->host);
        ccb->host = strdup(h->hostName);
    }
    return h;
}

}  // namespace

// Appends one container event, opening the event file on first use; returns 0 when written or when
// no store directory is set, and -1 for a null block, an out-of-range type or a signal event
// without its signal. Failure to open or write ends the daemon.
int logccbevent(int type, ContainerControlBlock *ccb, time_t when, PendingSignal *sig) {
    static const char fname[] = "logccbevent";
    if (!ccb) return -1;
    // Types outside START through SIGCLEAN are refused; the check relies on those constants being
    // contiguous.
    if (type < EVENT_LOG_CONTAINER_START || type > EVENT_LOG_CONTAINER_SIGCLEAN) {
        zor_syslog(LOG_DEBUG, "%s: unknown container log event %d, ignore it", fname, type);
        return -1;
    }
    // With no store directory, events are not kept at all.
    if (!containerStore.dir) return 0;
    EventRecord ev{};
    ev.type = type;
    // Every event is written with record version 2.
    ev.version = 2;
    ev.time = when;
    if (!fillEvent(ev, type, ccb, sig)) return -1;
    if (!containerStore.eventFile &&
        createEventFile(containerStore.eventPath, &containerStore.eventFile, nullptr) != 0) {
        // errno is saved before logging can change it; writeFailureCause turns it into the exit
        // cause.
        const int err = errno;
        zor_syslog(LOG_ERR, "%s: failed to open container event file %s (%m)", fname,
                   containerStore.eventPath);
        fatal(writeFailureCause(err));
    }
    // Each record is synced to disk only when the daemon enables fsync.
    if (writeEventRecord(containerStore.eventFile, &ev, zkd && zkd->enableFsync) != 0) {
        const int err = errno;
        zor_syslog(LOG_ERR, "%s: failed to write container event (type %d id %s) to %s", fname,
                   type, ccb->id, containerStore.eventPath);
        fatal(writeFailureCause(err));
    }
    return 0;
}

// Whether the event file has passed its bound: a long run's churn would
// otherwise grow it until the hourly snapshot, or without end when snapshots
// are off.
bool eventFileTooLarge() {
    // A bound of 0 or less, no daemon settings or no path means the file is never too large.
    if (!zkd || zkd->containerEventMaxKb <= 0 || !containerStore.eventPath) return false;
    struct stat st;
    // An open file is measured by descriptor, otherwise by path; a failed stat counts as not too
    // large.
    const int rc = containerStore.eventFile ? fstat(containerStore.eventFile->fd, &st)
                                            : stat(containerStore.eventPath, &st);
    // e.g. containerEventMaxKb 512 allows 524288 bytes; one byte more calls for a snapshot.
    return rc == 0 && st.st_size > static_cast<off_t>(zkd->containerEventMaxKb) * 1024;
}

// Writes the status file when the interval has passed or the event file is too large.
void cm_snapshot() {
    if (!containerStore.dir || !zkd) return;
    const time_t now = zor_time();
    // The first call only starts the clock, so no snapshot is written then.
    if (containerTable.statusTime == 0) {
        containerTable.statusTime = now;
        return;
    }
    // e.g. interval 3600 and statusTime 1000: now 4601 is due and 4600 is not. A zero interval
    // stops time-based snapshots but not size-based ones.
    const bool due =
        zkd->snapshotInterval > 0 && now - containerTable.statusTime > zkd->snapshotInterval;
    if (!due && !eventFileTooLarge()) return;
    // A status file of the event file's own second would not read as later
    // than it: after a kill before its retirement the events would be
    // replayed over the snapshot that holds them. The snapshot waits.
    if (snapshotSharesSecond(containerStore)) return;
    timeStep("cm_snapshot()", writeContainerStatus);
}

// Rejects status records the daemon cannot rebuild; returns 0 when a record is usable.
int checkContainerRecord(const ContainerStatusRecord *r) {
    static const char fname[] = "checkContainerRecord";
    const char *id = r->id ? r->id : "";
    // NULL is not a valid saved state; only START through ZOMBIE are.
    if (r->state < CONTAINER_START || r->state > CONTAINER_ZOMBIE) {
        zor_syslog(LOG_ERR, "%s: unknown container state %d for container %s", fname, r->state, id);
        return -1;
    }
    // A substate must be 0 or carry the accept bit, and the accept bit is valid only with START.
    if (r->substate != 0 && !(r->substate & CCB_SUBSTATE_ACCEPT)) {
        zor_syslog(LOG_ERR, "%s: unknown container substate %d for container %s", fname,
                   r->substate, id);
        return -1;
    }
    if ((r->substate & CCB_SUBSTATE_ACCEPT) && r->state != CONTAINER_START) {
        zor_syslog(LOG_ERR,
                   "%s: inconsistent container state for container %s, container is in accept "
                   "sub state, but it is not in START state",
                   fname, id);
        return -1;
    }
    if (!r->host || !*r->host) {
        zor_syslog(LOG_ERR, "%s: container %s execution host is empty", fname, id);
        return -1;
    }
    if (!r->client || !*r->client) {
        zor_syslog(LOG_ERR, "%s: client of container %s is empty", fname, id);
        return -1;
    }
    return 0;
}

// Rebuilds one block from a status record, taking ownership of its strings, and files it in the
// table and the list for its state. Returns -1 for a bad or duplicate record; failing to allocate
// the block ends the daemon.
int recoverccb(ContainerStatusRecord *r) {
    static const char fname[] = "recoverccb";
    if (checkContainerRecord(r) != 0) return -1;
    if (!r->id || cm_findCCB(r->id)) {
        zor_syslog(LOG_WARNING, "%s: container %s already exists, ignore this container record",
                   fname, r->id ? r->id : "");
        return -1;
    }
    ContainerControlBlock *ccb = cm_allocCCB();
    if (!ccb) {
        zor_syslog(LOG_ERR, "%s: failed to create container control block for %s", fname, r->id);
        fatal(ZORKD_EXIT_NOMEM);
    }
    rxm_init_execinfo(&ccb->exec);
    // The spec is built first; if that fails, the block is freed before it takes any of the
    // record's strings.
    ccb->spec = specOf(r->command, r->execUser, r->execCwd, r->jobcontroller, r->controlWaitPeriod,
                       r->umask, r->numEnv, r->env);
    if (!ccb->spec) {
        zor_syslog(LOG_ERR, "%s: zor_create_containerSpec() failed", fname);
        cm_freeCCB(ccb);
        return -1;
    }
    ccb->id = takeStr(r->id);
    ccb->state = static_cast<unsigned>(r->state);
    ccb->substate = static_cast<unsigned>(r->substate);
    // Pending signals are requeued in saved order.
    for (int i = 0; i < r->numPendingSignals; i++) {
        const StatusPendingSignal &s = r->pendingSignals[i];
        addPendingSignal(&ccb->pendsig, s.sig, s.index, s.option);
    }
    // The saved flags are assigned after the requeue, so they are the flags the block keeps.
    ccb->pendsig.flag = static_cast<unsigned>(r->pendingFlags);
    ccb->name = takeStr(r->name);
    ccb->allocId = takeStr(r->allocId);
    ccb->client = takeStr(r->client);
    ccb->host = takeStr(r->host);
    ccb->startTime = r->startTime;
    ccb->endTime = r->endTime;
    ccb->exec.execUid = r->execUid;
    ccb->exec.execGid = r->execGid;
    // The execution user is a separate copy because the spec keeps its own.
    ccb->exec.execUser = ccb->spec->execUser ? strdup(ccb->spec->execUser) : nullptr;
    ccb->exec.execHome = takeStr(r->execHome);
    ccb->exec.execCwd = takeStr(r->execCwd);
    ccb->exec.rxmpid = r->rxmpid;
    ccb->exec.rxmpgid = r->rxmpgid;
    ccb->exec.pid = r->pid;
    ccb->exec.pgid = r->pgid;
    ccb->exec.exitStatus = r->exitStatus;
    ccb->exec.exitReason = r->exitReason;
    ccb->option = static_cast<unsigned>(r->options);
    // nextseq is not saved; it restarts at 1, so after recovery any report numbered 1 or higher is
    // accepted.
    ccb->nextseq = 1;
    if (addCCB2Tab(ccb) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to add container %s into container control block table",
                   fname, ccb->id);
        cm_freeCCB(ccb);
        return -1;
    }
    // Each block goes on one of three lists by its saved state; any state but FINISH and ZOMBIE
    // counts as active.
    listpush(ccb->state == CONTAINER_FINISH   ? containerTable.finishCCBs
             : ccb->state == CONTAINER_ZOMBIE ? containerTable.zombieCCBs
                                              : containerTable.activeCCBs,
             ccb);
    return 0;
}

// Applies one event from the event file to the table rebuilt from the status file, passing
// CCB_REPLAY to each FSM call; returns -1 for an event it cannot apply.
int cm_replayccbevents(EventRecord *ev) {
    static const char fname[] = "cm_replayccbevents";
    const time_t when = ev->time;
    switch (ev->type) {
        case EVENT_LOG_CONTAINER_START: {
            EventContainerStart &s = ev->start;
            // A start for an id already present means the status file holds it, so the event is
            // skipped.
            if (!s.id || cm_findCCB(s.id)) {
                zor_syslog(LOG_WARNING,
                           "%s: container %s already exists, ignore container start "
                           "event",
                           fname, s.id ? s.id : "");
                return -1;
            }
            ContainerControlBlock *ccb = cm_allocCCB();
            if (!ccb) {
                zor_syslog(LOG_ERR, "%s: failed to create container control block for container %s",
                           fname, s.id);
                fatal(ZORKD_EXIT_NOMEM);
            }
            rxm_init_execinfo(&ccb->exec);
            // The event's strings are taken into the block just as recoverccb takes a status
            // record's.
            ccb->spec = specOf(s.command, s.execUser, s.execCwd, s.jobcontroller,
                               s.controlWaitPeriod, s.umask, s.numEnv, s.env);
            if (!ccb->spec) {
                cm_freeCCB(ccb);
                return -1;
            }
            ccb->id = takeStr(s.id);
            ccb->name = takeStr(s.name);
            ccb->allocId = takeStr(s.allocId);
            ccb->client = takeStr(s.client);
            ccb->host = takeStr(s.host);
            ccb->option = static_cast<unsigned>(s.options);
            ccb->nextseq = 1;
            if (containerFSM(ccb, CCB_EV_START, when, nullptr, CCB_REPLAY) != 0) {
                cm_freeCCB(ccb);
                return -1;
            }
            // A replayed start sets the last assigned id, e.g. id "42" sets 42; an id whose atoi
            // value is not positive leaves it unchanged.
            const int n = atoi(ccb->id);
            if (n > 0) containerTable.lastContainerId = n;
            return 0;
        }
        case EVENT_LOG_CONTAINER_ACCEPT: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "accept");
            if (!ccb) return -1;
            // Only the rxm pid and pgid are saved for an accept; the rest of the reply is zero.
            zor_container_start_reply_t reply{};
            reply.rxmPid = ev->ids.first;
            reply.rxmPgid = ev->ids.second;
            return containerFSM(ccb, CCB_EV_ACCEPT, when, &reply, CCB_REPLAY);
        }
        case EVENT_LOG_CONTAINER_RUN: {
            ContainerControlBlock *ccb = lookup(ev->run.id, "run");
            if (!ccb) return -1;
            rxm_execinfo_t e;
            rxm_init_execinfo(&e);
            // The execution user comes from the spec, the run details from the event and the rxm
            // ids from the earlier accept; rxm_clear_execinfo releases e afterwards.
            e.execUser = ccb->spec && ccb->spec->execUser ? strdup(ccb->spec->execUser) : nullptr;
            e.execCwd = takeStr(ev->run.execCwd);
            e.execHome = takeStr(ev->run.execHome);
            e.execUid = ev->run.execUid;
            e.execGid = ev->run.execGid;
            e.pid = ev->run.pid;
            e.pgid = ev->run.pgid;
            e.rxmpid = ccb->exec.rxmpid;
            e.rxmpgid = ccb->exec.rxmpgid;
            const int rc = containerFSM(ccb, CCB_EV_RUN, when, &e, CCB_REPLAY);
            rxm_clear_execinfo(&e);
            return rc;
        }
        case EVENT_LOG_CONTAINER_FINISH: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "finish");
            if (!ccb) return -1;
            rxm_execinfo_t e;
            rxm_init_execinfo(&e);
            e.exitStatus = ev->ids.first;
            e.exitReason = ev->ids.second;
            return containerFSM(ccb, CCB_EV_FINISH, when, &e, CCB_REPLAY);
        }
        case EVENT_LOG_CONTAINER_SUSPEND: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "suspend");
            return ccb ? containerFSM(ccb, CCB_EV_SUSPEND, when, nullptr, CCB_REPLAY) : -1;
        }
        case EVENT_LOG_CONTAINER_CLEAN: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "clean");
            if (!ccb) return -1;
            // A clean refused by the FSM is still carried out for a zombie; any other refusal
            // fails the event.
            if (containerFSM(ccb, CCB_EV_CLEAN, when, nullptr, CCB_REPLAY) != 0 &&
                ccb->state != CONTAINER_ZOMBIE)
                return -1;
            if (ccb->state == CONTAINER_ZOMBIE) {
                zor_syslog(LOG_ERR,
                           "%s: unexpected event %d for container %s in %s state, but still do "
                           "clean event",
                           fname, CCB_EV_CLEAN, ccb->id, zor_containerstate_name(CONTAINER_ZOMBIE));
                // The zombie is unlinked from its list and the table by hand and marked NULL
                // before it is freed.
                listremove(containerTable.zombieCCBs, ccb);
                hashremove(containerTable.ccbTab, ccb->id);
                ccb->state = CONTAINER_NULL;
            }
            // After a successful clean the block is freed here.
            cm_freeCCB(ccb);
            return 0;
        }
        case EVENT_LOG_CONTAINER_ZOMBIE: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "zombie");
            if (!ccb) return -1;
            // The host-unavailable step runs first and its result is ignored; only the zombie
            // transition decides the return.
            containerFSM(ccb, CCB_EV_HOSTUNAVAIL, when, nullptr, CCB_REPLAY);
            return containerFSM(ccb, CCB_EV_ZOMBIE, when, nullptr, CCB_REPLAY);
        }
        case EVENT_LOG_CONTAINER_RESUME: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "resume");
            // A resume is replayed as a RUN event.
            return ccb ? containerFSM(ccb, CCB_EV_RUN, when, nullptr, CCB_REPLAY) : -1;
        }
        case EVENT_LOG_CONTAINER_SIGNAL: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "signal");
            if (!ccb) return -1;
            const int sig = zor_indextosig(ev->ids.first);
            zor_syslog(LOG_DEBUG, "%s: add pending signal %d to container %s", fname, sig, ccb->id);
            // Replayed signals are marked for resend, since whether the rxm received them is
            // unknown.
            if (!addPendingSignal(&ccb->pendsig, sig, ev->ids.first, ev->ids.second)) return -1;
            if (sig == SIGKILL) ccb->pendsig.flag |= PENDSIG_KILL;
            ccb->pendsig.flag |= PENDSIG_RESEND;
            return 0;
        }
        case EVENT_LOG_CONTAINER_SIGACK: {
            ContainerControlBlock *ccb = lookup(ev->ids.id, "signal acknowledge");
            if (!ccb) return -1;
            // Acknowledgements are matched by signal index, the only signal detail the event
            // records.
            PendingSignal *p = findPendingSignalBySig(&ccb->pendsig, ev->ids.first);
            if (!p) return -1;
            zor_syslog(LOG_DEBUG, "%s: remove pending signal %d from container %s", fname,
                       p->signal, ccb->id);
            if (p->signal == SIGKILL) ccb->pendsig.flag &= ~PENDSIG_KILL;
            removePendingSignal(&ccb->pendsig, p);
            // Signals still queued after the acknowledgement keep the resend flag.
            if (ccb->pendsig.list && ccb->pendsig.list->num > 0)
                ccb->pendsig.flag |= PENDSIG_RESEND;
            return 0;
        }
        default:
            zor_syslog(LOG_DEBUG, "%s: unrecognized container event %d", fname, ev->type);
            return -1;
    }
}

// Loads the status file, then replays the event file written after it; returns -1 when either step
// fails, yet replays the event file even after a status file error.
int cm_recover() {
    static const char fname[] = "cm_recover";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    if (!containerStore.dir) return 0;
    ContainerStatusRecord rec{};
    StatusReader reader{
        fname,
        "container",
        nullptr,
        "%s: container status file %s doesn't exist, replay event file",
        [](time_t created, const char *rest) {
            // The header's extra text is the last container id; an unreadable or negative one
            // keeps the current value.
            int id = 0;
            if (rest && sscanf(rest, "%d", &id) == 1 && id >= 0)
                containerTable.lastContainerId = id;
            // The status file's creation time becomes statusTime, which the event file's creation
            // time is compared against.
            containerTable.statusTime = created;
        },
        [&](lexer_t *lx) { return readContainerRecord(lx, &rec); },
        [&](lexer_t *) {
            // One record object serves every line: it is freed after each rebuild, by which time
            // takeStr has left it only what recoverccb did not take.
            const int rc = recoverccb(&rec);
            freeContainerRecord(&rec);
            return rc;
        },
        nullptr,
        true,
    };
    const int rc = readStatusFile(containerStore.statusPath, reader);
    // Frees whatever a last, unfinished record read still holds.
    freeContainerRecord(&rec);
    // A read failure with no status path set ends recovery before any replay.
    if (rc < 0 && !containerStore.statusPath) return -1;
    EventReplay replay{
        fname,
        "%s: container event file %s doesn't exist, no need to replay events",
        "%s: failed to open container event file %s",
        "%s: create time of container event file %s (%d) is earlier than create time of status "
        "file %s (%d), ignore event file and move it to history directory %s",
        "%s: create time of container event file %s (%d) is earlier than create time of status "
        "file %s (%d), ignore event file and remove it",
        cm_replayccbevents,
    };
    return replayEventFile(containerStore, &containerTable.statusTime, replay) < 0 || rc < 0 ? -1
                                                                                             : 0;
}

// After recovery, links each block to its host, client and allocation, and ends those that have
// lost them.
void cm_postrecover() {
    static const char fname[] = "cm_postrecover";
    if (!containerStore.dir || !containerTable.ccbTab) return;
    const time_t now = zor_time();
    std::vector<ContainerControlBlock *> all;
    hashwalk_t walk;
    hashwalkinit(containerTable.ccbTab, &walk);
    while (auto *ccb = static_cast<ContainerControlBlock *>(hashwalk(&walk))) all.push_back(ccb);
    hashwalkend(&walk);
    for (ContainerControlBlock *ccb : all) {
        if (ccb->state == CONTAINER_FINISH) {
            // A finished container past the clean period is cleaned and freed; e.g. with a period
            // of 3600 and endTime 1000 it is cleaned from now 4601.
            if (zkd && now - ccb->endTime > zkd->containerCleanPeriod &&
                containerFSM(ccb, CCB_EV_CLEAN, now, nullptr, 0) == 0)
                cm_freeCCB(ccb);
            continue;
        }
        HostRecord *host = hostOf(ccb);
        if (!host) {
            if (!vCluster)
                zor_syslog(LOG_INFO,
                           "%s: the execution host %s of activity <%s> has been removed from "
                           "TAV, mark the container as FINISH",
                           fname, text(ccb->host), ccb->id);
            // A container whose host is gone is finished as killed with reason
            // ZOR_EXIT_NOT_ZOR_HOST.
            rxm_execinfo_t e = killedExec();
            containerFSM(ccb, CCB_EV_FINISH, now, &e, 0);
            continue;
        }
        ccb->href = host;
        // The host's container list is created on first use.
        if (!host->containers) host->containers = initLink();
        addHostContainer(host, ccb);
        // A zombie stays as it is, but its host owes a synchronisation.
        if (ccb->state == CONTAINER_ZOMBIE) {
            host->flags |= HOST_FLAG_SYNC_OWED;
            continue;
        }
        if (ccb->state == CONTAINER_START && !(ccb->substate & CCB_SUBSTATE_ACCEPT)) {
            zor_syslog(LOG_INFO,
                       "%s: activity <%s> has been forwarded to execution host, but didn't receive "
                       "acknowledge, mark it as unknown until sychronized with execution host",
                       fname, ccb->id);
            // It may run all the same: it keeps its client and allocation, so
            // the client hears what the rxm's synchronisation finds and a free
            // of the allocation still reaches it.
            containerFSM(ccb, CCB_EV_HOSTUNAVAIL, now, nullptr, 0);
        } else if (host->state == HOST_UNAVAIL) {
            // Otherwise a container on a host already marked down follows it into the unavailable
            // state.
            containerFSM(ccb, CCB_EV_HOSTUNAVAIL, now, nullptr, 0);
        }
        int reason = 0;
        ClientControlBlock *client = nullptr;
        // A block without a client name keeps a null client reference and is not checked.
        if (ccb->client && *ccb->client) {
            client = cmHooks.clientbyname ? cmHooks.clientbyname(ccb->client) : nullptr;
            if (!client) {
                zor_syslog(LOG_INFO,
                           "%s: client %s of activity <%s> doesn't exist, terminate this container",
                           fname, ccb->client, ccb->id);
                reason = ZOR_EXIT_NO_CLIENT;
            }
            ccb->cref = client;
        }
        if (!reason && ccb->allocId && *ccb->allocId) {
            // With an empty client name, clientallocbyid is called with a null client.
            Allocation *a =
                cmHooks.clientallocbyid ? cmHooks.clientallocbyid(client, ccb->allocId) : nullptr;
            HostAcct *acct = a && cmHooks.allochacctbyhost
                                 ? cmHooks.allochacctbyhost(a, host->hostName)
                                 : nullptr;
            if (!a) {
                zor_syslog(LOG_INFO,
                           "%s: allocation %s of activity <%s> doesn't exist, terminate this "
                           "container",
                           fname, ccb->allocId, ccb->id);
                reason = ZOR_EXIT_NO_ALLOC;
            } else if (!acct) {
                zor_syslog(LOG_INFO,
                           "%s: execution host %s of activity <%s> doesn't belong to allocation "
                           "%s, terminate this container",
                           fname, host->hostName, ccb->id, ccb->allocId);
                reason = ZOR_EXIT_HOST_NOT_ALLOCATED;
            } else {
                ccb->aref = a;
                ccb->hacctRef = acct;
                cm_linkAcctContainer(ccb);
                ccb->cnsRef = cmHooks.getforestleaf ? cmHooks.getforestleaf(a->consumer) : nullptr;
            }
        }
        if (!reason) continue;
        // The exit reason is set only if no kill is already pending, so an earlier kill's reason
        // is kept.
        if (!(ccb->pendsig.flag & PENDSIG_KILL)) ccb->exec.exitReason = reason;
        // defer 1 only queues the kill and marks it for resend instead of sending it now.
        signalcontainer(ccb, SIGKILL, 0, 1);
    }
}
