// The container manager's face to clients (start, signal and list
// containers) and the place where the rxm's answers become state changes.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/rxm_link.h"
#include "zorkd/hosts/hosttable.h"

// The daemon's container states are the ones on the wire.
static_assert(int{CONTAINER_NULL} == ZOR_CONTAINER_NULL &&
              int{CONTAINER_START} == ZOR_CONTAINER_START &&
              int{CONTAINER_RUN} == ZOR_CONTAINER_RUN &&
              int{CONTAINER_SUSPEND} == ZOR_CONTAINER_SUSPEND &&
              int{CONTAINER_FINISH} == ZOR_CONTAINER_FINISH &&
              int{CONTAINER_UNKNOWN} == ZOR_CONTAINER_UNKNOWN &&
              int{CONTAINER_ZOMBIE} == ZOR_CONTAINER_ZOMBIE);

namespace {

// Queues a client reply: the request's opcode plus one, sequence number 0,
// the error in the status word; 0 or -1.
template <class T>
int reply(channel_t *chan, int opcode, int error, T *record,
          bool_t (*coder)(XDR *, T *, zor_msghdr *)) {
    // queueMessage's own result is folded to 0 on success and -1 on any other value, so callers
    // test only for nonzero; the sequence number sent is always 0.
    return queueMessage(chan, opcode, 0, error, record, coder) == 0 ? 0 : -1;
}

// With no checkAccess hook set, every caller gets 0; callers in this file ask only for type 1 and
// take a zero result as administrator rights.
int checkAccessOf(channel_t *chan, int type) {
    return zorkdHooks.checkAccess ? zorkdHooks.checkAccess(chan, type, nullptr) : 0;
}

// Only the three listed host type strings count as Windows; a host without info or type is treated
// as UNIX, which decides how settleExecUser compares the execution user.
bool isWindows(HostRecord *host) {
    const char *t = host && host->info ? host->info->hostType : nullptr;
    return t && (!strcmp(t, "NTX86") || !strcmp(t, "NTX64") || !strcmp(t, "NTIA64"));
}

// An unknown host name is ignored silently; the flag on a known host asks for a full
// synchronisation with that rxm, used when an rxm answers about a container the daemon does not
// hold.
void setSyncOwed(const char *rxmHost) {
    if (HostRecord *host = findHostByName(rxmHost)) host->flags |= HOST_FLAG_SYNC_OWED;
}

// Maps an rxm error code onto the exit reason recorded for a failed start; e.g. ZORE_FORK becomes
// ZOR_EXIT_FORK, and any code not listed becomes ZOR_EXIT_UNKNOWN.
int startReplyReason(int code) {
    switch (code) {
        case ZORE_OK:
            return ZOR_EXIT_NONE;
        case ZORE_NO_MEM:
            return ZOR_EXIT_RXM_NO_MEM;
        case ZORE_RXM_UNREACHABLE:
            return ZOR_EXIT_RXM_UNREACHABLE;
        case ZORE_FORK:
            return ZOR_EXIT_FORK;
        case ZORE_CONTAINER_ID_IN_USE:
            return ZOR_EXIT_RXM_NOT_SYNCED;
        case ZORE_RXM_START_FAILED:
            return ZOR_EXIT_RXM_START_FAILED;
        default:
            return ZOR_EXIT_UNKNOWN;
    }
}

// Passes no flags to containerFSM, unlike replay, which passes CCB_REPLAY; a refused transition is
// only logged, so callers carry on either way.
void fsmOrLog(const char *fname, ContainerControlBlock *ccb, int event, time_t when, void *data) {
    if (containerFSM(ccb, event, when, data, 0) != 0)
        zor_syslog(LOG_ERR, "%s: containerFSM() failed for container %s", fname, ccb->id);
}

// Used when the rxm has no such container: the block is finished at the current time with exit
// status 0 and an unknown reason.
void finishUnknownToRxm(const char *fname, ContainerControlBlock *ccb) {
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.exitStatus = 0;
    e.exitReason = ZOR_EXIT_UNKNOWN;
    fsmOrLog(fname, ccb, CCB_EV_FINISH, zor_time(), &e);
}

// Only the summary line is gated by the container log class; the environment and limit lines below
// are written at debug level regardless. Every spec field falls back to empty or 0 when there is
// no spec.
void dumpStartReq(const char *fname, const zor_container_start_req_t *r) {
    const zor_container_spec_t *s = r->spec;
    if (zorlogclass & ZOR_LC_CONTAINER)
        zor_syslog(LOG_DEBUG,
                   "%s: allocId <%s>, host <%s>, name <%s>, option <%x>, command <%s>, "
                   "jobcontroller <%s>, stopperiod <%d>, execUser <%s>, umask <%x>, execCwd <%s>",
                   fname, r->allocId, r->host, r->name, r->option, s ? s->command : "",
                   s ? s->jobcontroller : "", s ? s->stopperiod : 0, s ? s->execUser : "",
                   s ? s->umask : 0, s ? s->execCwd : "");
    // Without a spec there is no environment or limits to print.
    if (!s) return;
    // The service credential would give anyone who reads the log the Admin logon.
    for (int i = 0; s->env && i < s->envCount; i++)
        zor_syslog(LOG_DEBUG, "%s: %s", fname,
                   isServiceCredentialEntry(s->env[i]) ? "SYN_HBLJGIX_OOYAXCRWRP=<hidden>"
                                                       : s->env[i]);
    // Prints all ZOR_NRLIMITS limits in hexadecimal, reading that many entries of rlimits.
    for (int i = 0; i < ZOR_NRLIMITS; i++)
        zor_syslog(LOG_DEBUG, "%s: %s rlim_cur <%llx> rlim_max <%llx>", fname, zor_rlimit_name(i),
                   s->rlimits[i].rlim_cur, s->rlimits[i].rlim_max);
}

}  // namespace

// The objects a start request resolves to, filled by validateStartReq and copied into the new
// block by zorstartcontainer; alloc and acct stay null when the request names no allocation.
struct StartContext {
    ClientControlBlock *client;
    Allocation *alloc;
    HostRecord *host;
    HostAcct *acct;
};

// Checks in a fixed order and returns the first error number found, 0 when all pass; out may be
// partly filled on failure.
int validateStartReq(channel_t *chan, zor_container_start_req_t *req, StartContext *out) {
    static const char fname[] = "validateStartReq";
    // An empty command string is refused the same as an absent one, before anything is looked up.
    if (!req->spec || !req->spec->command || !*req->spec->command) return ZORE_BAD_ARG;
    zor_syslog(LOG_DEBUG, "%s: container start request for host %s", fname, req->host);
    // Unset hooks read as a failed lookup, so without the client hook every start is refused as
    // unregistered.
    out->client = cmHooks.clientbychan ? cmHooks.clientbychan(chan) : nullptr;
    if (!out->client) return ZORE_UNREGISTERED_CLIENT;
    // An allocation is optional: with an empty or null id the container starts outside any
    // allocation and its host is not checked against one.
    if (req->allocId && *req->allocId) {
        out->alloc =
            cmHooks.clientallocbyid ? cmHooks.clientallocbyid(out->client, req->allocId) : nullptr;
        if (!out->alloc) return ZORE_NO_ALLOC;
        out->acct =
            cmHooks.allochacctbyhost ? cmHooks.allochacctbyhost(out->alloc, req->host) : nullptr;
        if (!out->acct) return ZORE_NOT_IN_ALLOC;
    }
    // The host is checked even when the allocation covers it; an unavailable or closed host
    // refuses the start.
    out->host = findHostByName(req->host);
    if (!out->host) return ZORE_UNKNOWN_HOST;
    if (out->host->state == HOST_UNAVAIL) return ZORE_HOST_UNAVAIL;
    if (out->host->state == HOST_CLOSED) return ZORE_HOST_CLOSED;
    return 0;
}

// The execution user under a security plug-in; 0 or an error number.
static int settleExecUser(channel_t *chan, zor_container_start_req_t *req, StartContext *ctx) {
    // The log tag uses the request handler's name so these messages read as part of it.
    static const char fname[] = "zorstartcontainer";
    // Without a security plug-in the execution user is left as the client sent it.
    if (!zkd || !zkd->secPlugin) return 0;
    zor_container_spec_t *spec = req->spec;
    // A caller failing the access check, or one that gave no user, gets the consumer's execution
    // user instead; the old string is freed first, and the new one may be null when there is no
    // allocation, consumer or hook.
    if (checkAccessOf(chan, 1) != 0 || !spec->execUser || !*spec->execUser) {
        char *user = ctx->alloc && ctx->alloc->consumer && cmHooks.consumerExecUser
                         ? cmHooks.consumerExecUser(ctx->alloc->consumer)
                         : nullptr;
        free(spec->execUser);
        spec->execUser = user;
    }
    // Outside simplified mode an execution user is mandatory; a null or empty one after
    // substitution refuses the start.
    if (!zkd->simplifiedWem) {
        if (!spec->execUser || !*spec->execUser) {
            zor_syslog(LOG_ERR, "%s: Consumer has no execution user defined, no permission to run",
                       fname);
            return ZORE_NO_EXEC_USER;
        }
        return 0;
    }
    // In simplified mode every container runs as the cluster administrator account; a given user
    // may only restate that account.
    bool win = isWindows(ctx->host);
    zor_syslog(LOG_DEBUG, "%s: The host (%s) is %s machine.", fname, req->host,
               win ? "Windows" : "UNIX");
    const char *admin = zkd->clusterAdminAccount ? zkd->clusterAdminAccount : "";
    if (spec->execUser && *spec->execUser) {
        const char *given = spec->execUser;
        bool same;
        // On Windows the part before the last backslash is ignored and case does not matter, so
        // "DOM\Admin" matches an account "admin"; on UNIX the whole name must match exactly.
        if (win) {
            const char *bs = strrchr(given, '\\');
            same = strcasecmp(bs ? bs + 1 : given, admin) == 0;
        } else {
            same = strcmp(given, admin) == 0;
        }
        if (!same) {
            zor_syslog(LOG_WARNING,
                       "%s: The execution user %s of the activity request must be the cluster "
                       "administrator OS account %s.",
                       fname, given, admin);
            return ZORE_EXEC_USER_SIMPLIFIED;
        }
    }
    // e.g. with account "admin" a Windows host gets "Local System or admin" and a UNIX host
    // "admin"; a heap copy is stored because the spec frees its execUser.
    std::string user = win ? std::string("Local System or ") + admin : std::string(admin);
    char *copy = strdup(user.c_str());
    if (!copy) return ZORE_NO_MEM;
    free(spec->execUser);
    spec->execUser = copy;
    zor_syslog(LOG_DEBUG, "%s: execUser is %s", fname, copy);
    return 0;
}

// A null block or id sends an empty container id, which is what every refused start receives.
int startReply(channel_t *chan, int error, ContainerControlBlock *ccb) {
    static const char fname[] = "startReply";
    zor_container_start_reply_t r{};
    r.containerId = ccb && ccb->id ? ccb->id : const_cast<char *>("");
    auto *p = &r;
    if (reply(chan, ZOR_START_CONTAINER_ACK, error, &p, xdr_zor_container_start_reply) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to encode container start reply for %s", fname,
                   chan->peerText);
        return -1;
    }
    return 0;
}

// Decodes, validates, settles the user, builds and links the block, asks the rxm to start it, then
// moves the FSM to START; each step runs only if all before it succeeded, and the single reply
// carries the first error. Only a decode failure returns -1, and then no reply is sent.
int zorstartcontainer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorstartcontainer";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    zor_container_start_req_t *req = nullptr;
    if (!xdr_zor_container_start_req(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_mem_container_start_req() failed", fname);
        return -1;
    }
    // Logged before validation so refused requests can be traced too.
    dumpStartReq(fname, req);
    StartContext ctx{};
    ContainerControlBlock *ccb = nullptr;
    int error = validateStartReq(chan, req, &ctx);
    if (error) {
        zor_syslog(LOG_DEBUG, "%s: container start request from %s will be rejected (%s)", fname,
                   chan->peerText, zor_strerror(error));
    } else {
        error = settleExecUser(chan, req, &ctx);
    }
    if (!error) {
        // containerNew builds the block from the request and sets error itself when it returns
        // null.
        ccb = containerNew(req, &error);
        if (!ccb)
            zor_syslog(LOG_ERR, "%s: failed to create container control block for %s", fname,
                       chan->peerText);
    }
    // A block exists here only if every step so far succeeded; cnsRef is looked up only when the
    // allocation has a consumer and the hook is set.
    if (ccb) {
        ccb->cref = ctx.client;
        ccb->client = strdup(ctx.client->name ? ctx.client->name : "");
        ccb->href = ctx.host;
        ccb->aref = ctx.alloc;
        ccb->hacctRef = ctx.acct;
        if (ctx.alloc && ctx.alloc->consumer && cmHooks.getforestleaf)
            ccb->cnsRef = cmHooks.getforestleaf(ctx.alloc->consumer);
        // A failed copy of the client name fails the whole start.
        if (!ccb->client) error = 2;
    }
    // The rxm is asked before the FSM records the start, so a failed request leaves only the
    // unlisted block to release.
    if (ccb && !error && (error = rxm_startcontainer(ccb)) != 0)
        zor_syslog(LOG_ERR, "%s: failed to contact rxm %s to start container %s (%s)", fname,
                   ccb->host, ccb->id, zor_strerror(error));
    // A refused START transition also discards the block, even though the rxm has already been
    // asked.
    if (ccb && !error && containerFSM(ccb, CCB_EV_START, zor_time(), nullptr, 0) != 0) error = 2;
    if (error && ccb) {
        // Never in the table: the block goes back as it came.
        ccb->href = nullptr;
        cm_freeCCB(ccb);
        ccb = nullptr;
    }
    // The request is released before replying; the reply needs only the block's id.
    zor_free_container_start_req(req);
    return startReply(chan, error, ccb);
}

// A null id is sent as empty and logged as "null".
int signalReply(channel_t *chan, int error, const char *id) {
    static const char fname[] = "signalReply";
    zor_container_signal_reply_t r{const_cast<char *>(id ? id : "")};
    auto *p = &r;
    if (reply(chan, ZOR_SIGNAL_CONTAINER_ACK, error, &p, xdr_zor_container_signal_reply) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to encode container %s signal reply for %s", fname,
                   id ? id : "null", chan->peerText);
        return -1;
    }
    return 0;
}

// Queues a signal for a container and sends it to the rxm when it can; returns 0 when the signal
// is queued, deferred or taken as delivered, else an error number. A nonzero defer queues it for
// the resend pass instead of sending now.
int signalcontainer(ContainerControlBlock *ccb, int sig, int option, int defer) {
    static const char fname[] = "signalcontainer";
    if (!ccb) return ZORE_BAD_ARG;
    zor_syslog(LOG_DEBUG, "%s: container %s signal %d option %d", fname, ccb->id, sig, option);
    // Finished and zombie containers take no signals.
    if (ccb->state == CONTAINER_FINISH || ccb->state == CONTAINER_ZOMBIE)
        return ZORE_CONTAINER_FINISHED;
    // A new signal is refused while another is queued, except SIGKILL; once a kill is queued
    // nothing more is accepted, not even another kill.
    bool pending = ccb->pendsig.list && ccb->pendsig.list->num > 0;
    if ((ccb->pendsig.flag & PENDSIG_KILL) || (pending && sig != SIGKILL))
        return ZORE_CONTAINER_SIGNALLING;
    time_t now = zor_time();
    // With no host record, SIGKILL ends the container locally with ZOR_EXIT_KILLED and any other
    // signal is refused.
    if (!ccb->href) {
        // Its host left the cluster: nothing can be sent.
        if (sig != SIGKILL) return ZORE_UNKNOWN_HOST;
        killedWithoutRxm(ccb, ZOR_EXIT_KILLED, now);
        return 0;
    }
    // The signal is queued and logged before any send, so a restart replays it even if the send
    // never happens.
    PendingSignal *ps = addPendingSignal(&ccb->pendsig, sig, zor_sigtoindex(sig), option);
    if (!ps) return ZORE_NO_MEM;
    if (cmHooks.logccbevent) cmHooks.logccbevent(EVENT_LOG_CONTAINER_SIGNAL, ccb, now, ps);
    if (sig == SIGKILL) ccb->pendsig.flag |= PENDSIG_KILL;
    // A resend is already owed, so this signal waits for that pass instead of going ahead of the
    // ones queued earlier.
    if (ccb->pendsig.flag & PENDSIG_RESEND) return 0;
    // A host being removed will not answer, so the container is ended locally.
    if (ccb->href->state == HOST_REMOVED) {
        killedWithoutRxm(ccb, ZOR_EXIT_KILLED, now);
        return 0;
    }
    if (defer) {
        ccb->pendsig.flag |= PENDSIG_RESEND;
        return 0;
    }
    // On success the signal stays queued until cm_signalContainerAck removes it.
    int rc = rxm_signalcontainer(ccb, ps);
    if (rc == 0) {
        zor_syslog(LOG_DEBUG, "%s: deliver signal %d seqno %d to container %s", fname, sig,
                   ps->seqno, ccb->id);
        return 0;
    }
    // Any send failure keeps the signal queued for the resend pass and still returns 0; only an
    // unreachable rxm together with SIGKILL ends the container at once.
    ccb->pendsig.flag |= PENDSIG_RESEND;
    if (rc == ZORE_RXM_UNREACHABLE && sig == SIGKILL) killedWithoutRxm(ccb, ZOR_EXIT_KILLED, now);
    return 0;
}

// Decodes a signal request, checks that the caller may signal the container, converts the wire
// signal index and hands it to signalcontainer; one reply goes back whatever the outcome, and -1
// is returned only when decoding fails, with no reply.
int zorsignalcontainer(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsignalcontainer";
    zor_container_signal_req_t *req = nullptr;
    if (!xdr_zor_container_signal_req(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_mem_container_signal_req() failed", fname);
        return -1;
    }
    if (zorlogclass & ZOR_LC_CONTAINER)
        zor_tracelog(ZOR_DBGKIND_CONTAINER, req->containerId,
                     "%s: receive signal request container %s signal %s option %d", fname,
                     req->containerId, zor_signal_name(req->signal), req->option);
    int error = 0;
    ContainerControlBlock *ccb = cm_findCCB(req->containerId);
    ClientControlBlock *client = nullptr;
    // An administrator may signal any container; anyone else must be the registered client that
    // owns the block.
    bool admin = checkAccessOf(chan, 1) == 0;
    if (!ccb) {
        zor_syslog(LOG_DEBUG, "%s: container %s doesn't exist in ZOR", fname, req->containerId);
        error = 6;
    } else if (!admin) {
        client = cmHooks.clientbychan ? cmHooks.clientbychan(chan) : nullptr;
        if (!client) {
            zor_syslog(LOG_DEBUG, "%s: client has not been registered", fname);
            error = 19;
        } else if (ccb->cref != client) {
            zor_syslog(LOG_DEBUG, "%s: container %s doesn't belong to client <%s>", fname,
                       req->containerId, client->name);
            error = 44;
        }
    }
    if (!error) {
        // A zero result is reported as unsupported and a negative one as bad; only a positive
        // signal reaches signalcontainer, with defer 0 so it is sent at once.
        int sig = zor_indextosig(req->signal);
        const char *who = client && client->name ? client->name : "<admin>";
        if (sig == 0) {
            zor_syslog(LOG_DEBUG, "%s: signal %d for container %s from client %s is not supported",
                       fname, req->signal, req->containerId, who);
            error = 5;
        } else if (sig < 0) {
            zor_syslog(LOG_DEBUG, "%s: refused bad signal %d for container %s from client %s",
                       fname, req->signal, req->containerId, who);
            error = 1;
        } else {
            error = signalcontainer(ccb, sig, req->option, 0);
        }
    }
    // The reply echoes the requested id even when no such container exists.
    int rc = signalReply(chan, error, req->containerId);
    zor_free_container_signal_req(req);
    return rc;
}

namespace {

// The user a container runs for: its allocation's client's, else its own client's.
const char *containerUser(const ContainerControlBlock *c) {
    // The allocation's client's user takes precedence; the result is null when neither is known,
    // and such a container never matches a user filter.
    if (c->aref && c->aref->client && c->aref->client->user) return c->aref->client->user;
    return c->cref ? c->cref->user : nullptr;
}

// Counts environment entries that a listing shows, skipping the service credential; e.g. five
// entries of which one is the credential give 4, and a null spec or env gives 0.
size_t shownEnvCount(const zor_container_spec_t *spec) {
    size_t n = 0;
    for (int i = 0; spec && spec->env && i < spec->envCount; i++)
        if (!isServiceCredentialEntry(spec->env[i])) n++;
    return n;
}

// Fills the list with the containers of `client` (all for null) whose user is
// `user` (any for null). Each entry gets its own shallow copy of the spec with
// the service credential left out of the environment; entries, specs and
// environment arrays share the one block in `out->containers`, so a single
// free() releases the list, while the texts stay the blocks'.
int fillContainerList(zor_container_info_reply_t *out, ClientControlBlock *client,
                      const char *user) {
    // The log tag is the public wrapper's name.
    static const char fname[] = "fillContainerInfoReply";
    // *out is cleared first, so an empty table or no match returns 0 with a null array and count
    // 0.
    if (!out) return -1;
    *out = {};
    if (!containerTable.ccbTab || containerTable.ccbTab->nentries == 0) return 0;
    // The client and user filters combine: when both are given, both must match.
    auto wanted = [&](const ContainerControlBlock *c) {
        if (client && c->cref != client) return false;
        if (!user) return true;
        const char *owner = containerUser(c);
        return owner && strcmp(owner, user) == 0;
    };
    // The first walk sizes the block: one entry and one spec per match, plus one pointer per shown
    // environment entry.
    size_t count = 0;
    size_t envSlots = 0;
    hashwalk_t w;
    hashwalkinit(containerTable.ccbTab, &w);
    while (auto *c = static_cast<ContainerControlBlock *>(hashwalk(&w))) {
        if (!wanted(c)) continue;
        count++;
        envSlots += shownEnvCount(c->spec);
    }
    hashwalkend(&w);
    if (count == 0) return 0;
    // The assertions ensure that the specs placed after the entries, and the pointers after the
    // specs, are aligned inside the single calloc block.
    static_assert(alignof(zor_container_spec_t) <= alignof(zor_container_t));
    static_assert(alignof(char *) <= alignof(zor_container_spec_t));
    // e.g. 2 matches with 3 and 1 shown variables need 2 entries, 2 specs and 4 char* slots.
    size_t bytes =
        count * (sizeof(zor_container_t) + sizeof(zor_container_spec_t)) + envSlots * sizeof(char *);
    void *block = calloc(1, bytes);
    if (!block) {
        zor_syslog(LOG_ERR, "%s: calloc() failed (%m)", fname);
        return -1;
    }
    // Layout: count entries, then count specs, then the pointer slots, each region starting where
    // the previous one ends.
    out->containers = static_cast<zor_container_t *>(block);
    auto *specs = reinterpret_cast<zor_container_spec_t *>(out->containers + count);
    auto *envs = reinterpret_cast<char **>(specs + count);
    hashwalkinit(containerTable.ccbTab, &w);
    while (auto *c = static_cast<ContainerControlBlock *>(hashwalk(&w))) {
        // The count check keeps the second walk from writing past the entries sized by the first
        // if more blocks match now.
        if (!wanted(c) || static_cast<size_t>(out->count) == count) continue;
        zor_container_t &e = out->containers[out->count];
        zor_container_spec_t *spec = nullptr;
        if (c->spec) {
            spec = &specs[out->count];
            *spec = *c->spec;
            spec->env = nullptr;
            spec->envCount = 0;
            // envs advances by exactly the counted number, so each entry's environment occupies
            // its own run of slots.
            if (size_t n = shownEnvCount(c->spec); n > 0) {
                spec->env = envs;
                for (int i = 0; c->spec->env && i < c->spec->envCount; i++)
                    if (!isServiceCredentialEntry(c->spec->env[i]))
                        spec->env[spec->envCount++] = c->spec->env[i];
                envs += n;
            }
        }
        // count is bumped only here because the spec above was indexed by the old value.
        out->count++;
        e.id = c->id;
        e.state = static_cast<int>(c->state);
        e.name = c->name;
        e.allocId = c->allocId;
        // The consumer path is borrowed; const is cast away for the wire structure.
        e.consumer = c->cnsRef && cmHooks.consumerPath
                         ? const_cast<char *>(cmHooks.consumerPath(c->cnsRef))
                         : nullptr;
        e.startTime = static_cast<uint64_t>(c->startTime);
        e.endTime = static_cast<uint64_t>(c->endTime);
        // The host record's name is preferred over the name stored in the block.
        e.host = c->href ? c->href->hostName : c->host;
        e.spec = spec;
        e.execUid = c->exec.execUid;
        e.execGid = c->exec.execGid;
        e.execHome = c->exec.execHome;
        e.rxmPid = c->exec.rxmpid;
        e.rxmPgid = c->exec.rxmpgid;
        e.pid = c->exec.pid;
        e.pgid = c->exec.pgid;
        e.exitStatus = c->exec.exitStatus;
        e.exitReason = c->exec.exitReason;
        e.usage = c->exec.cusage;
        e.rusage = c->exec.rusage;
        e.client = c->client;
    }
    hashwalkend(&w);
    return 0;
}

}  // namespace

// Lists containers of every user, filtered only by client when one is given.
int fillContainerInfoReply(zor_container_info_reply_t *out, ClientControlBlock *client) {
    return fillContainerList(out, client, nullptr);
}

// A failure leaves an empty list, so callers need no error path.
void cm_fillContainerInfo(zor_container_info_reply_t *out, ClientControlBlock *client) {
    if (fillContainerInfoReply(out, client) != 0) *out = {};
}

// Replies with the container list; the request has no body, so neither the stream nor the header
// is read.
int zorcontainerinfo(channel_t *chan, XDR *, zor_msghdr *) {
    static const char fname[] = "zorcontainerinfo";
    zor_syslog(LOG_DEBUG, "%s: entering...", fname);
    zor_container_info_reply_t list{};
    int error = 0;
    // Under a security plug-in the list needs a logged-on caller, and anyone
    // but a cluster administrator sees only the containers of its own user.
    const char *user = nullptr;
    // An empty plug-in name counts as no plug-in here, while settleExecUser only tests for null.
    if (zkd && zkd->secPlugin && *zkd->secPlugin) {
        user = cmHooks.channelUser ? cmHooks.channelUser(chan) : nullptr;
        if (!user) {
            zor_syslog(LOG_DEBUG, "%s: caller is not logged on", fname);
            error = 45;
        } else if (checkAccessOf(chan, 1) == 0) {
            user = nullptr;
        }
    }
    // A refused caller receives the error with an empty list.
    if (!error && fillContainerList(&list, nullptr, user) != 0) {
        zor_syslog(LOG_ERR, "%s: fillContainerInfoReply() failed", fname);
        error = 2;
    }
    // The list is encoded before it is freed; its entries point into the blocks and into the one
    // allocation.
    int rc = reply(chan, ZOR_CONTAINER_INFO_ACK, error, &list, xdr_zor_container_info_reply);
    // The entries borrow the blocks' texts.
    free(list.containers);
    if (rc != 0) zor_syslog(LOG_ERR, "%s: failed to encode container information reply", fname);
    return rc;
}

// ---- Answers of the rxm ----

int cm_startContainerAck(int code, const char *rxmHost, const char *id,
                         zor_container_start_reply_t *r) {
    // Handles the rxm's answer to a start: success moves the FSM to ACCEPT with the rxm's reply,
    // and a failure ends a container still in START. Returns -1 only for a null id or an unknown
    // container.
    static const char fname[] = "cm_startContainerAck";
    if (!id) return -1;
    ContainerControlBlock *ccb = cm_findCCB(id);
    if (!ccb) {
        zor_syslog(LOG_INFO,
                   "%s: container %s doesn't exist in ZOR, ignore container start reply from %s",
                   fname, id, rxmHost ? rxmHost : "");
        // An answer about a container the daemon does not hold means the two sides disagree, so
        // that rxm's host owes a synchronisation.
        setSyncOwed(rxmHost);
        return -1;
    }
    time_t now = zor_time();
    if (code == 0) {
        // Without a reply record the FSM gets a zero-filled one.
        zor_container_start_reply_t none{};
        fsmOrLog(fname, ccb, CCB_EV_ACCEPT, now, r ? r : &none);
        return 0;
    }
    zor_syslog(LOG_DEBUG, "%s: container %s start reply %d", fname, id, code);
    // Only a container still in START can fail its start; otherwise the failure answer is ignored.
    if (ccb->state != CONTAINER_START) {
        // A start lost while its container was UNKNOWN would leave it waiting in
        // START once the host returns: only a full synchronisation settles it.
        if (ccb->state == CONTAINER_UNKNOWN && ccb->prestate == CONTAINER_START && ccb->href)
            ccb->href->flags |= HOST_FLAG_SYNC_OWED;
        return 0;
    }
    // An unreachable rxm ends the container locally with that reason instead of finishing it
    // through the FSM with an exit status.
    if (code == ZORE_RXM_UNREACHABLE) {
        killedWithoutRxm(ccb, ZOR_EXIT_RXM_UNREACHABLE, now);
        return 0;
    }
    // e.g. ZORE_FORK finishes the container with exit status CCB_KILLED_STATUS and reason
    // ZOR_EXIT_FORK.
    rxm_execinfo_t e;
    rxm_init_execinfo(&e);
    e.exitStatus = CCB_KILLED_STATUS;
    e.exitReason = startReplyReason(code);
    // An id already in use on the rxm also marks the host for synchronisation, since the two sides
    // disagree about which ids are taken.
    if (code == ZORE_CONTAINER_ID_IN_USE && ccb->href) ccb->href->flags |= HOST_FLAG_SYNC_OWED;
    fsmOrLog(fname, ccb, CCB_EV_FINISH, now, &e);
    return 0;
}

// Handles the rxm's answer to a signal, matched to the queued signal by sequence number; returns
// -1 only for a null id, or for an unknown container with an answer other than the three codes
// below.
int cm_signalContainerAck(int code, const char *rxmHost, int seqno, const char *id) {
    static const char fname[] = "cm_signalContainerAck";
    if (!id) return -1;
    ContainerControlBlock *ccb = cm_findCCB(id);
    if (!ccb) {
        zor_syslog(LOG_DEBUG, "%s: container %s doesn't exist in ZOR", fname, id);
        // These answers about a container that is already gone need no synchronisation; any other
        // answer does.
        if (code == ZORE_NO_ACTIVITY || code == ZORE_CONTAINER_FINISHED ||
            code == ZORE_RXM_UNREACHABLE)
            return 0;
        setSyncOwed(rxmHost);
        return -1;
    }
    PendingSignal *ps = findPendingSignal(&ccb->pendsig, seqno);
    // The rxm has no such activity, so the container is finished with an unknown reason whether or
    // not the signal is found.
    if (code == ZORE_NO_ACTIVITY) {
        finishUnknownToRxm(fname, ccb);
    } else if (code == 0 || code == ZORE_CONTAINER_FINISHED) {
        if (ps) {
            zor_syslog(LOG_DEBUG, "%s: signal %d sent to container %s successfully", fname,
                       ps->signal, id);
            if (ps->signal == SIGKILL) ccb->pendsig.flag &= ~PENDSIG_KILL;
            if (cmHooks.logccbevent)
                cmHooks.logccbevent(EVENT_LOG_CONTAINER_SIGACK, ccb, zor_time(), ps);
            removePendingSignal(&ccb->pendsig, ps);
        }
    } else if (ps) {
        zor_syslog(LOG_DEBUG, "%s: failed to deliver signal %d to container %s, retry later", fname,
                   ps->signal, id);
        ccb->pendsig.flag |= PENDSIG_RESEND;
        ps->seqno = -1;
    }
    return 0;
}

// Applies an rxm status report: checks that the block exists, that the report comes from its host
// and that it is not older than the last one applied, then drives the FSM. The error number tells
// the caller why a report was ignored.
int cm_statusUpdate(HostRecord *host, int seqno, rxm_statusreq_t *upd) {
    static const char fname[] = "cm_statusUpdate";
    if (!host || !upd) return ZORE_BAD_ARG;
    const char *id = upd->containerId;
    const char *stateText = zor_containerstate_name(upd->state);
    ContainerControlBlock *ccb = cm_findCCB(id);
    if (!ccb) {
        zor_syslog(LOG_INFO,
                   "%s: container %s doesn't exist in ZOR, ignore container status update from %s",
                   fname, id, host->hostName);
        return ZORE_NO_ACTIVITY;
    }
    if (!zor_samehost(ccb->host, host->hostName)) {
        zor_syslog(LOG_INFO,
                   "%s: container %s status update %s comes from unexpected host %s, ignore it",
                   fname, id, stateText, host->hostName);
        return ZORE_NOT_EXEC_HOST;
    }
    // Sequence numbers wrap from 9999999 back to 1, so a lower number is old only when it lies
    // within 4999999 below nextseq; e.g. nextseq 20 and seqno 15 is discarded, while nextseq
    // 5000100 and seqno 3 is accepted.
    if (seqno < ccb->nextseq && ccb->nextseq - seqno <= 4999999) {
        zor_syslog(LOG_DEBUG,
                   "%s: obsolete status update %s of container %s discarded, nextseq %d seqno %d",
                   fname, stateText, id, ccb->nextseq, seqno);
        return ZORE_OBSOLETE_UPDATE;
    }
    // e.g. seqno 9999999 makes nextseq 1.
    ccb->nextseq = seqno + 1 > 9999999 ? 1 : seqno + 1;
    int event;
    // Only RUN, SUSPEND and FINISH reports are accepted; nextseq has already advanced for any
    // other.
    switch (upd->state) {
        case CONTAINER_RUN:
            event = CCB_EV_RUN;
            break;
        case CONTAINER_SUSPEND:
            event = CCB_EV_SUSPEND;
            break;
        case CONTAINER_FINISH:
            event = CCB_EV_FINISH;
            break;
        default:
            zor_syslog(LOG_INFO, "%s: unexpected status update %s of container %s from rxm %s",
                       fname, stateText, id, host->hostName);
            return ZORE_UNEXPECTED_UPDATE;
    }
    // Usage is copied before the FSM runs, even when the FSM then refuses the event.
    zor_copy_container_rusage(&ccb->exec.cusage, &upd->exec.cusage);
    time_t now = zor_time();
    // A report from a host marked unavailable is applied by making the container available first
    // and unavailable again afterwards, so the block ends in the host's state; a container in
    // UNKNOWN is first made available in the same way.
    bool hostDown = host->state == HOST_UNAVAIL;
    if (hostDown || ccb->state == CONTAINER_UNKNOWN)
        containerFSM(ccb, CCB_EV_HOSTAVAIL, now, nullptr, 0);
    fsmOrLog(fname, ccb, event, now, &upd->exec);
    if (hostDown) containerFSM(ccb, CCB_EV_HOSTUNAVAIL, now, nullptr, 0);
    return 0;
}

// The reply lists container ids; each one found on the replying host is finished as unknown to the
// rxm. The code argument is not used.
int cm_syncack(int, const char *rxmHost, rxm_syncreply_t *r) {
    static const char fname[] = "cm_syncack";
    if (!r) return -1;
    for (int i = 0; r->ids && i < r->count; i++) {
        ContainerControlBlock *ccb = cm_findCCB(r->ids[i]);
        // Only the replying host's containers are its to disown.
        if (!ccb || !zor_samehost(ccb->host, rxmHost)) {
            zor_syslog(LOG_DEBUG, "%s: container %s doesn't exist in ZOR", fname, r->ids[i]);
            continue;
        }
        // An UNKNOWN container is first made available so the finish applies from its earlier
        // state.
        if (ccb->state == CONTAINER_UNKNOWN)
            containerFSM(ccb, CCB_EV_HOSTAVAIL, zor_time(), nullptr, 0);
        finishUnknownToRxm(fname, ccb);
    }
    return 0;
}

// The integer argument is not used; the event goes straight to the FSM at the given time. Returns
// -1 only for null arguments.
int cm_hostunavail(ContainerControlBlock *ccb, int, time_t *when) {
    if (!ccb || !when) return -1;
    containerFSM(ccb, CCB_EV_HOSTUNAVAIL, *when, nullptr, 0);
    return 0;
}

// Mirror of cm_hostunavail for a host that becomes available.
int cm_hostavail(ContainerControlBlock *ccb, int, time_t *when) {
    if (!ccb || !when) return -1;
    containerFSM(ccb, CCB_EV_HOSTAVAIL, *when, nullptr, 0);
    return 0;
}

// Registers this file's three client requests with the ZOR_ROW_REFUSED_ON_PLAIN flag, then the rxm
// handlers.
void containerHandlers() {
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_START_CONTAINER, zorstartcontainer, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_SIGNAL_CONTAINER, zorsignalcontainer, ZOR_ROW_REFUSED_ON_PLAIN},
        {ZOR_CONTAINER_INFO, zorcontainerinfo, ZOR_ROW_REFUSED_ON_PLAIN},
    };
    // The row array is static so the registered table outlives this call.
    zorRegisterRows(kRows);
    rxmHandlers();
}
