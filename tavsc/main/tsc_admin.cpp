// Requests that change services: create, update, enable, disable, remove,
// freeze, unfreeze and resize; the security exchange by which a connection
// authenticates; the cluster-administrator check every changing request
// passes; which parameters of a running service may change; and the audit
// lines of the changing requests.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "tavsc/main/tsc_admin.h"
#include "tavsc/main/tsc_sdef.h"

namespace {

// Audit actions (indexes of the audit action texts).
enum { ACT_STARTED = 25, ACT_START_FAILED = 26, ACT_STOPPED = 27, ACT_STOP_FAILED = 28 };
enum { ACT_FREEZED = 47, ACT_FREEZE_FAILED = 48, ACT_UNFREEZED = 49, ACT_UNFREEZE_FAILED = 50 };

// Connections whose security exchange has completed, by socket number. A
// context counts for rights only from then on: a half-done exchange has no
// proven user.
hashtab_t *completedTab = nullptr;

// Both tables key a connection by its socket descriptor as decimal text, which always fits in 16
// bytes with the sign and the terminator. A descriptor reused by a later connection yields the
// same key, so entries left by an earlier connection can be found under it.
void chanKey(const channel_t *chan, char *key, size_t size) {
    snprintf(key, size, "%d", chan->fd);
}

// Returns whatever context is installed for the descriptor, whether or not its exchange has
// finished. Null when the security table was never made.
secCtx *contextOf(channel_t *chan) {
    if (sectab == nullptr) return nullptr;
    char key[16];
    chanKey(chan, key, sizeof key);
    return static_cast<secCtx *>(hashlookup(sectab, key));
}

// The stored value must be this very channel object, so a completion mark left by an earlier
// connection on the same descriptor does not count for a new one.
bool exchangeCompleted(channel_t *chan) {
    if (completedTab == nullptr) return false;
    char key[16];
    chanKey(chan, key, sizeof key);
    return hashlookup(completedTab, key) == chan;
}

// The table is made on first use with 101 buckets. If it cannot be made, the channel is simply
// never marked, and channelUser keeps returning null for it. Any entry already under the key is
// removed first, so the key is left holding this channel.
void markCompleted(channel_t *chan) {
    if (completedTab == nullptr) completedTab = hashmake(101);
    if (completedTab == nullptr) return;
    char key[16];
    chanKey(chan, key, sizeof key);
    hashremove(completedTab, key);
    hashinstall(completedTab, key, chan);
}

// The user of a completed exchange; null otherwise.
const char *channelUser(channel_t *chan) {
    // A user is reported only when a context exists and its exchange is marked complete. An empty
    // user name is treated like no user.
    secCtx *ctx = contextOf(chan);
    if (ctx == nullptr || !exchangeCompleted(chan)) return nullptr;
    char *user = nullptr;
    if (sec_ctx_getuser(ctx, &user) != SEC_OK || user == nullptr || *user == '\0') return nullptr;
    return user;
}

// Nothing is written when auditing is off. A channel without a proven user is logged as "-". rc 0
// selects okAction with an empty comment. Any other rc selects failAction, e.g. TSCE_NO_SERVICE
// gives a comment of "DETAIL: " followed by tsc_strerror's text for that code.
void audit(channel_t *chan, const char *service, int rc, int okAction, int failAction) {
    if (tsc == nullptr || !tsc->audit) return;
    const char *user = channelUser(chan);
    char comment[256] = "";
    if (rc != 0) snprintf(comment, sizeof comment, "DETAIL: %s", tsc_strerror(rc));
    audit_log_dump(AUDIT_TYPE_CONTROL, user ? user : "-", AUDIT_OBJ_SERVICE, service,
                   rc == 0 ? okAction : failAction, comment);
}

// Decodes the one-string body; logs and answers TSCE_XDR when it cannot.
bool decodeName(XDR *xdrs, channel_t *chan, zor_msghdr *header, const char *fname, char **name) {
    *name = nullptr;
    // *name is nulled first, so a Name holder frees nothing when decoding fails. On failure the
    // TSCE_XDR reply has already been sent, so callers only return 0.
    if (xdr_tsc_string(xdrs, name, header)) return true;
    zor_syslog(LOG_ERR, "%s: xdr_string2() failed", fname);
    tsc_replyStatus(chan, header, TSCE_XDR);
    return false;
}

// Only logs the miss. Each caller picks its own reply and audit for a null result.
tsc_service_t *findOrRefuse(const char *fname, const char *name) {
    tsc_service_t *s = findService(name);
    if (s == nullptr) zor_syslog(LOG_ERR, "%s: service <%s> does not exist", fname, name);
    return s;
}

// Owns a decoded string and frees it with free() when the holder leaves scope, which covers every
// early return of the handlers.
struct Name {
    char *text = nullptr;
    ~Name() { free(text); }
};

// When the path is missing, *err is set to 0 and the result is false. When stat fails for another
// reason, *err holds that errno. *err is left alone when the file exists, so callers must start it
// at 0.
bool fileExists(const std::string &path, int *err) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return true;
    *err = errno == ENOENT ? 0 : errno;
    return false;
}

// Writes the service's definition through "<path>.bak": 0, TSCE_PROFILE_WRITE
// when it cannot be written, TSCE_SYSTEM when it cannot be put in place.
int storeDefinition(tsc_service_t *service, int keepText, const char *fname) {
    // A -2 from saveServiceDefinition becomes TSCE_SYSTEM without a log line here. Any other
    // nonzero result is logged and becomes TSCE_PROFILE_WRITE.
    int rc = saveServiceDefinition(service, keepText);
    if (rc == 0) return 0;
    if (rc == -2) return TSCE_SYSTEM;
    zor_syslog(LOG_ERR, "%s: fail updating service<%s> definition file<%s>", fname,
               tsc_serviceName(service), service->path ? service->path : "");
    return TSCE_PROFILE_WRITE;
}

// Falls back to 1 when there is no definition or the value is not positive, so the divisions by it
// in ceilDiv and the % tests never see zero.
int perSlotOf(const tsc_service_t *s) {
    int p = s->definition ? s->definition->maxInstancesPerSlot : 1;
    return p > 0 ? p : 1;
}

// Rounds a non-negative a up to whole units of a positive b, e.g. ceilDiv(7, 3) = 9 / 3 = 3 and
// ceilDiv(0, 3) = 2 / 3 = 0.
long long ceilDiv(long long a, long long b) {
    return (a + b - 1) / b;
}

// Copies the allocation's hosts out in hash-walk order, which is the order chooseInstances visits
// them in. Empty when there is no allocation or host table.
std::vector<tsc_allocatedHost_t *> hostsOf(const tsc_allocation_t *alloc) {
    std::vector<tsc_allocatedHost_t *> hosts;
    if (alloc == nullptr || alloc->hosts == nullptr) return hosts;
    hashwalk_t walk;
    hashwalkinit(alloc->hosts, &walk);
    while (auto *h = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk))) hosts.push_back(h);
    hashwalkend(&walk);
    return hosts;
}

}  // namespace

// ---- Replies -----------------------------------------------------------------

int tsc_replyStatus(channel_t *chan, zor_msghdr *header, int status) {
    // The reply is a bare header. Its opcode is the request's plus one, and version and seqno are
    // copied so the client can match it to its request.
    zor_msghdr reply{};
    reply.version = header->version;
    reply.opcode = header->opcode + 1;
    reply.seqno = header->seqno;
    reply.status = status;
    return sendReplyHeader(chan, &reply);
}

// Copies the host's instance list in list order, so callers can loop over it freely.
std::vector<tsc_serviceInstance_t *> hostInstances(tsc_allocatedHost_t *host) {
    std::vector<tsc_serviceInstance_t *> out;
    link_t *cursor;
    initLinkWalk(host->instances, &cursor);
    while (auto *in = static_cast<tsc_serviceInstance_t *>(walkLink(&cursor))) out.push_back(in);
    return out;
}

// ---- Security ----------------------------------------------------------------

bool tsc_allowed(channel_t *chan, zor_msghdr *header, const char *fname, const char *refusal) {
    // refusal must hold exactly one %s, which receives the peer text. "%s: " is put in front for
    // fname. The reply carries isClusterAdmin's code, so on false the answer is already sent and
    // callers just return 0.
    int rc = isClusterAdmin(chan);
    if (rc == 0) return true;
    std::string fmt = std::string("%s: ") + refusal;
    zor_syslog(LOG_WARNING, fmt.c_str(), fname, chan->peerText);
    tsc_replyStatus(chan, header, rc);
    return false;
}

// No completed security exchange gives TSCE_NOT_AUTHENTICATED. A failed role lookup is treated
// like a missing role, giving TSCE_NOT_CLUSTER_ADMIN. 0 only when some role is the
// cluster-administrator type.
int isClusterAdmin(channel_t *chan) {
    static const char fname[] = "isClusterAdmin";
    const char *user = channelUser(chan);
    if (user == nullptr) return TSCE_NOT_AUTHENTICATED;
    zor_role_t *roles = nullptr;
    int n = zor_getroles4user(tsc ? tsc->zor : nullptr, user, &roles);
    if (n < 0) {
        zor_syslog(LOG_WARNING, "%s: failed to zor_getroles4user from zorkd", fname);
        return TSCE_NOT_CLUSTER_ADMIN;
    }
    int rc = TSCE_NOT_CLUSTER_ADMIN;
    for (int i = 0; i < n; i++)
        if (roles[i].type == ZOR_ROLE_CLUSTER_ADMIN) {
            rc = 0;
            break;
        }
    if (rc != 0) zor_syslog(LOG_DEBUG, "%s: no CLUSTER_ADMIN permission to use tavsc", fname);
    // Roles are freed only when the lookup returned some. A failure or an empty answer leaves
    // nothing to free.
    if (n > 0) zor_free_roles(&roles, n);
    return rc;
}

// Drops the completion mark before the context, so no path can find a completed mark without its
// context. It is used on a refused step, on an explicit release, and before a fresh exchange
// begins.
void releaseChannelSecurity(channel_t *chan) {
    char key[16];
    chanKey(chan, key, sizeof key);
    if (completedTab != nullptr) hashremove(completedTab, key);
    if (sectab == nullptr) return;
    auto *ctx = static_cast<secCtx *>(hashremove(sectab, key));
    if (ctx != nullptr) sec_ctx_freeserver(&ctx);
}

// Each request carries one token of the exchange. A descriptor without a context starts a new
// server context with accept; later tokens step the installed context. Reaching SEC_AUTH_COMPLETE
// marks the channel completed and known. The reply carries the output token as length-and-data,
// even when it is empty.
int do_securityContext(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    if (chan == nullptr) return 0;
    zor_lendata_t token{};
    if (!xdr_zor_lendata(xdrs, &token, header)) return tsc_replyStatus(chan, header, TSCE_XDR);
    // Without a security plug-in or context table the exchange cannot run. The decoded token is
    // freed before answering TSCE_NOT_IMPL.
    if (tsc == nullptr || tsc->secPlugin == nullptr || sectab == nullptr) {
        free(token.data);
        return tsc_replyStatus(chan, header, TSCE_NOT_IMPL);
    }
    char key[16];
    chanKey(chan, key, sizeof key);
    char *out = nullptr;
    int outLen = 0;
    int step;
    // ctx declared in this condition stays in scope in the else branch. There it is null and
    // receives the new context.
    if (secCtx *ctx = contextOf(chan)) {
        step = sec_ctx_serverstep(ctx, token.data, token.count, &out, &outLen);
        // A refused step forgets both the context and any mark, so the next token on this
        // connection starts over with accept.
        if (step == SEC_AUTH_REFUSED) releaseChannelSecurity(chan);
    } else {
        // A context left by an earlier connection on this descriptor is gone
        // with it; nothing of its exchange counts here.
        releaseChannelSecurity(chan);
        // If the context cannot be made, the answer is TSCE_NO_MEM for a memory failure and
        // TSCE_SECURITY_INIT for anything else.
        int st = sec_ctx_newserver_default(&ctx, nullptr);
        if (st != SEC_OK) {
            free(token.data);
            return tsc_replyStatus(chan, header,
                                   st == SEC_NO_MEMORY ? TSCE_NO_MEM : TSCE_SECURITY_INIT);
        }
        // A context refused on its first token is freed at once and never installed. Any other
        // outcome installs it under the descriptor key for the following steps.
        step = sec_ctx_serveraccept(ctx, token.data, token.count, &out, &outLen);
        if (step == SEC_AUTH_REFUSED)
            sec_ctx_freeserver(&ctx);
        else
            hashinstall(sectab, key, ctx);
    }
    if (step == SEC_AUTH_COMPLETE) {
        markCompleted(chan);
        _chanSetKnown_(chan);
    }
    // When the plug-in produced no output, a zero-length body is sent.
    zor_lendata_t answer{out ? outLen : 0, out};
    // The buffer is sized exactly for the header plus the encoded token. The length actually
    // written is then read back from the stream position.
    int size = ZOR_MSGHDR_SIZE + xdrlen_zor_lendata(&answer);
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    int rc;
    if (buf == nullptr) {
        rc = tsc_replyStatus(chan, header, TSCE_NO_MEM);
    } else {
        XDR rx;
        xdrmem_create(&rx, buf, static_cast<u_int>(size), XDR_ENCODE);
        zor_msghdr reply{};
        reply.opcode = TSC_SECURITY_CONTEXT_REPLY;
        reply.seqno = header->seqno;
        // Only opcode and seqno are set in this reply header. The status stays zero.
        bool ok = xdr_encodeMsg(&rx, &answer, &reply, xdr_zor_lendata);
        int len = static_cast<int>(xdr_getpos(&rx));
        xdr_destroy(&rx);
        if (ok) {
            // On success the buffer is handed to the channel's queue and is not freed here. It is
            // freed only when encoding fails.
            rc = _chanEnque_(chan, buf, len);
        } else {
            free(buf);
            rc = tsc_replyStatus(chan, header, TSCE_XDR);
        }
    }
    // The plug-in's output and the decoded token are released on every path that reaches here.
    if (out) sec_freebuffer(&out);
    free(token.data);
    return rc;
}

// The request body is not read. The context is dropped whatever state its exchange is in.
int do_releaseSecurityContext(XDR *, channel_t *chan, zor_msghdr *header) {
    if (chan == nullptr) return 0;
    if (tsc == nullptr || tsc->secPlugin == nullptr)
        return tsc_replyStatus(chan, header, TSCE_NOT_IMPL);
    releaseChannelSecurity(chan);
    return tsc_replyStatus(chan, header, TSCE_OK);
}

// ---- Enable, disable, remove, freeze, unfreeze --------------------------------

int do_enableService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    // This handler decodes the name before checking rights. The rights refusal is not audited;
    // every later outcome is.
    static const char fname[] = "do_enableService()";
    if (chan == nullptr) return 0;
    Name name;
    if (!decodeName(xdrs, chan, header, fname, &name.text)) return 0;
    if (!tsc_allowed(chan, header, fname, "client<%s> does not have right to enable service"))
        return 0;
    int rc = 0;
    tsc_service_t *s = findOrRefuse(fname, name.text);
    if (s == nullptr) {
        rc = TSCE_NO_SERVICE;
    } else if (s->state == SVC_DEALLOCATING) {
        zor_syslog(LOG_ERR, "%s: service <%s> has the state <%s>, cannot enable it", fname,
                   name.text, tsc_serviceStateName(static_cast<unsigned>(s->state)));
        rc = TSCE_DEALLOCATING;
    } else {
        serviceEnable(s);
    }
    audit(chan, name.text, rc, ACT_STARTED, ACT_START_FAILED);
    return tsc_replyStatus(chan, header, rc);
}

int do_disableService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_disableService()";
    if (chan == nullptr) return 0;
    Name name;
    if (!decodeName(xdrs, chan, header, fname, &name.text)) return 0;
    if (!tsc_allowed(chan, header, fname, "client<%s> does not have right to disable service"))
        return 0;
    int rc = 0;
    tsc_service_t *s = findOrRefuse(fname, name.text);
    if (s == nullptr) {
        rc = TSCE_NO_SERVICE;
    } else {
        // siList is a circular list with s->siList as its head, and each node is cast straight to
        // an instance. The flag is set on every instance of the service.
        serviceDisable(s);
        // Their containers' ends are now expected ones.
        for (list_ *p = s->siList->forw; p != s->siList; p = p->forw)
            reinterpret_cast<tsc_serviceInstance_t *>(p)->flags |= SI_STOPPED_BY_ADMIN;
    }
    audit(chan, name.text, rc, ACT_STOPPED, ACT_STOP_FAILED);
    return tsc_replyStatus(chan, header, rc);
}

// Unlike enable and disable, rights are checked before the name is decoded. There is no state
// check and no audit line here.
int do_removeService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_removeService()";
    if (chan == nullptr) return 0;
    if (!tsc_allowed(chan, header, fname, "client<%s> does not have right to remove service"))
        return 0;
    Name name;
    if (!decodeName(xdrs, chan, header, fname, &name.text)) return 0;
    tsc_service_t *s = findOrRefuse(fname, name.text);
    if (s == nullptr) return tsc_replyStatus(chan, header, TSCE_NO_SERVICE);
    removeService(s);
    return tsc_replyStatus(chan, header, TSCE_OK);
}

namespace {

// Freeze (freeze true) or unfreeze; a state that cannot be stored is undone.
int freezeRequest(XDR *xdrs, channel_t *chan, zor_msghdr *header, bool freeze) {
    // Both directions share this code. The refusal text names "enable" for both.
    const char *fname = freeze ? "do_freezeService()" : "do_unfreezeService()";
    if (chan == nullptr) return 0;
    Name name;
    if (!decodeName(xdrs, chan, header, fname, &name.text)) return 0;
    if (!tsc_allowed(chan, header, fname, "client<%s> does not have right to enable service"))
        return 0;
    // The result stays TSCE_NO_SERVICE when the name is unknown.
    int rc = TSCE_NO_SERVICE;
    if (tsc_service_t *s = findOrRefuse(fname, name.text)) {
        rc = freeze ? serviceFreeze(s) : serviceUnfreeze(s);
        // A negative result from the state change becomes the direction's own error. Other nonzero
        // results are passed on as they are.
        if (rc < 0) rc = freeze ? TSCE_FREEZE_STATE : TSCE_UNFREEZE_STATE;
        // When the new state cannot be stored, the opposite call puts the in-memory state back, so
        // memory and metadata stay in step. The answer is TSCE_STATUS_UPDATE.
        if (rc == 0 && updateMetadata(s) != 0) {
            if (freeze)
                serviceUnfreeze(s);
            else
                serviceFreeze(s);
            rc = TSCE_STATUS_UPDATE;
        }
    }
    if (freeze)
        audit(chan, name.text, rc, ACT_FREEZED, ACT_FREEZE_FAILED);
    else
        audit(chan, name.text, rc, ACT_UNFREEZED, ACT_UNFREEZE_FAILED);
    return tsc_replyStatus(chan, header, rc);
}

}  // namespace

int do_freezeService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    return freezeRequest(xdrs, chan, header, true);
}

int do_unfreezeService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    return freezeRequest(xdrs, chan, header, false);
}

// ---- Create and update -------------------------------------------------------

namespace {

// Parses a request's definition text; null with the answer in *err.
tsc_service_t *parseDefinition(const char *text, const char *fname, int *err) {
    // Uses loadServiceDefinition's own error when it gave one, and TSCE_BAD_DEFINITION otherwise.
    int perr = 0;
    tsc_service_t *s = loadServiceDefinition(text, 1, &perr);
    if (s == nullptr) {
        zor_syslog(LOG_ERR, "%s: loadServiceDefinition() failed", fname);
        *err = perr != 0 ? perr : TSCE_BAD_DEFINITION;
    }
    return s;
}

}  // namespace

int do_createService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_createService";
    if (chan == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (!tsc_allowed(chan, header, fname, "client<%s> does not have right to create service"))
        return 0;
    Name text;
    if (!decodeName(xdrs, chan, header, fname, &text.text)) return 0;
    int err = 0;
    tsc_service_t *s = parseDefinition(text.text, fname, &err);
    if (s == nullptr) return tsc_replyStatus(chan, header, err);
    const char *name = s->definition->name;
    // Names must be unique, so the parsed copy is freed and TSCE_SERVICE_EXISTS is answered.
    if (findService(name) != nullptr) {
        zor_syslog(LOG_ERR, "%s: service <name=%s> has already existed", fname, name);
        serviceFree(s);
        return tsc_replyStatus(chan, header, TSCE_SERVICE_EXISTS);
    }
    const std::string base = std::string(tsc->confDir) + "/services/" + name;
    std::string path = base + ".xml";
    int statErr = 0;
    // Picks the first free file name. If <name>.xml and <name>0.xml both exist, <name>1.xml is
    // used. The loop also stops on a stat error, which statErr then reports.
    for (int i = 0; fileExists(path, &statErr); i++) path = base + std::to_string(i) + ".xml";
    if (statErr != 0) {
        serviceFree(s);
        return tsc_replyStatus(chan, header, TSCE_PROFILE_WRITE);
    }
    // The parsed definition's path is replaced by the chosen file.
    free(s->path);
    s->path = strdup(path.c_str());
    // The text is kept (keepText 1). On failure the ".bak" file of the write is removed. The
    // service is added to the controller only after its file is written.
    if (s->path == nullptr || saveServiceDefinition(s, 1) != 0) {
        zor_syslog(LOG_ERR, "%s: fail creating service<name=%s> definition file<%s>", fname, name,
                   path.c_str());
        unlink((path + ".bak").c_str());
        serviceFree(s);
        return tsc_replyStatus(chan, header, TSCE_PROFILE_WRITE);
    }
    addService(s);
    return tsc_replyStatus(chan, header, TSCE_OK);
}

int do_updateService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_updateService";
    if (chan == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (!tsc_allowed(chan, header, fname, "client <%s> does not have right to update service"))
        return 0;
    Name text;
    if (!decodeName(xdrs, chan, header, fname, &text.text)) return 0;
    int err = 0;
    tsc_service_t *fresh = parseDefinition(text.text, fname, &err);
    if (fresh == nullptr) return tsc_replyStatus(chan, header, err);
    // Every refusal after parsing frees the parsed copy before answering.
    auto refuse = [&](int rc) {
        serviceFree(fresh);
        return tsc_replyStatus(chan, header, rc);
    };
    const char *name = fresh->definition->name;
    tsc_service_t *s = findOrRefuse(fname, name);
    if (s == nullptr) return refuse(TSCE_NO_SERVICE);
    if (s->adminFlags & SVC_REMOVING) {
        zor_syslog(LOG_ERR, "%s: service <%s> is being removed", fname, name);
        return refuse(TSCE_REMOVING);
    }
    // Only a service that is past SVC_DEFINED and has an allocation with an id must pass the
    // dynamic check. Other services take any new definition.
    bool running = s->state != SVC_DEFINED && s->allocation && s->allocation->id;
    if (running && checkDynamicReconfig(s, fresh) != 0) {
        zor_syslog(LOG_WARNING,
                   "%s: refuse to update service <%s> configuration, failed to check dynamic "
                   "reconfiguration condition",
                   fname, name);
        return refuse(TSCE_NOT_DYNAMIC);
    }
    // The new copy takes the running service's file name, so storeDefinition rewrites the existing
    // file. With no path there is nowhere to store it, and the answer is TSCE_PROFILE_WRITE.
    free(fresh->path);
    fresh->path = s->path ? strdup(s->path) : nullptr;
    if (fresh->path == nullptr) return refuse(TSCE_PROFILE_WRITE);
    // The file is written before anything in memory changes. A write failure therefore leaves the
    // running service exactly as it was.
    if (int rc = storeDefinition(fresh, 1, fname)) return refuse(rc);

    // The running service takes the new definition, policy and text and
    // keeps its file, state, instances and allocation.
    zor_free_allocreq(s->allocReqCopy);
    // The old allocation request is kept as allocReqCopy, and the previous copy is freed just
    // before. It is detached so that freeing the old definition does not free it.
    // adjustDynamicReconfig compares against it.
    s->allocReqCopy = s->definition->allocReq;
    s->definition->allocReq = nullptr;
    tsc_free_definition(s->definition);
    tsc_free_policy(s->policy);
    free(s->xmlText);
    s->definition = fresh->definition;
    s->policy = fresh->policy;
    s->xmlText = fresh->xmlText;
    // The moved pointers are nulled in the new copy, so serviceFree frees only its shell and not
    // what the running service now uses.
    fresh->definition = nullptr;
    fresh->policy = nullptr;
    fresh->xmlText = nullptr;
    serviceFree(fresh);
    if (tsc->credential) updatecred(s, tsc->credential);

    // A frozen service skips the adjustment. When adjusting fails, the service is only flagged
    // SVC_RECONFIG_PENDING. Metadata is updated either way, and the reply is still TSCE_OK.
    if (s->state != SVC_FROZEN && s->state != SVC_DEFINED && s->allocation && s->allocation->id) {
        if (adjustDynamicReconfig(s, s->allocReqCopy, 0) != 0) {
            zor_syslog(LOG_WARNING,
                       "%s: refuse to update service <%s> configuration, failed to adjust dynamic "
                       "reconfiguration parameters",
                       fname, tsc_serviceName(s));
            s->adminFlags |= SVC_RECONFIG_PENDING;
        }
        updateMetadata(s);
    }
    return tsc_replyStatus(chan, header, TSCE_OK);
}

// ---- Which parameters of a running service may change -------------------------

namespace {

const char *str(const char *s) {
    return s ? s : "";
}

// Two nulls are equal. A null and an empty text are not.
bool sameText(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

// Both the soft and hard value of each of the ZOR_NRLIMITS limits must match.
bool sameRlimits(const zor_container_spec_t *a, const zor_container_spec_t *b) {
    for (int i = 0; i < ZOR_NRLIMITS; i++)
        if (a->rlimits[i].rlim_cur != b->rlimits[i].rlim_cur ||
            a->rlimits[i].rlim_max != b->rlimits[i].rlim_max)
            return false;
    return true;
}

// A zeroed spec stands for an activity with none. Two missing specs compare equal; a missing spec
// against a present one compares against zeros.
const zor_container_spec_t kNoSpec{};

const zor_container_spec_t &specOf(const tsc_service_instance_def *def) {
    return def && def->containerSpec ? *def->containerSpec : kNoSpec;
}

// One activity against the new definition's first of the same host type.
bool sameActivity(const char *fname, const tsc_service_instance_def *o,
                  const tsc_service_instance_def *n) {
    // Commands, directories, controller, user, umask, limits and stop period must be identical.
    // The first difference is logged and ends the check.
    static const char as[] = "ActivitySpecification";
    const char *type = str(o->hostType);
    const zor_container_spec_t &a = specOf(o);
    const zor_container_spec_t &b = specOf(n);
    struct TextField {
        const char *label;
        const char *old, *now;
    } texts[] = {{"Command", a.command, b.command},
                 {"WorkingDirectory", a.execCwd, b.execCwd},
                 {"JobController", a.jobcontroller, b.jobcontroller},
                 {"ExecutionUser", a.execUser, b.execUser}};
    for (const TextField &f : texts)
        if (!sameText(f.old, f.now)) {
            zor_syslog(LOG_ERR, "%s: in %s %s, %s is conflicted, old value <%s>, new value <%s>",
                       fname, as, type, f.label, str(f.old), str(f.now));
            return false;
        }
    if (a.umask != b.umask) {
        zor_syslog(LOG_ERR, "%s: in %s %s, %s is conflicted, old value <%#o>, new value <%#o>",
                   fname, as, type, "Umask", a.umask, b.umask);
        return false;
    }
    if (!sameRlimits(&a, &b)) {
        zor_syslog(LOG_ERR, "%s: in %s %s, %s is conflicted", fname, as, type, "Rlimit");
        return false;
    }
    if (a.stopperiod != b.stopperiod) {
        zor_syslog(LOG_ERR, "%s: in %s %s, %s is conflicted, old value <%d>, new value <%d>", fname,
                   as, type, "ControlWaitPeriod", a.stopperiod, b.stopperiod);
        return false;
    }
    // The credential entry is the controller's own, not the definition's.
    auto envOf = [](const zor_container_spec_t &s) {
        std::vector<std::string> env;
        for (int i = 0; i < s.envCount && s.env; i++)
            if (s.env[i] &&
                strncmp(s.env[i], TSC_CREDENTIAL_ENV "=", sizeof(TSC_CREDENTIAL_ENV)) != 0)
                env.emplace_back(s.env[i]);
        return env;
    };
    std::vector<std::string> ea = envOf(a), eb = envOf(b);
    // The lists without the credential entry must be the same length, and then each old entry must
    // appear among the new ones. Their order does not matter.
    if (ea.size() != eb.size()) {
        zor_syslog(LOG_ERR,
                   "%s: in %s %s, the number of %s is conflicted, old value <%d>, new value <%d>",
                   fname, as, type, "EnvironmentVariable", static_cast<int>(ea.size()),
                   static_cast<int>(eb.size()));
        return false;
    }
    std::unordered_set<std::string> nb(eb.begin(), eb.end());
    for (const std::string &e : ea)
        if (!nb.count(e)) {
            zor_syslog(LOG_ERR, "%s: in %s %s, the %s %s is not found", fname, as, type,
                       "EnvironmentVariable", e.c_str());
            return false;
        }
    return true;
}

}  // namespace

// Returns 1 when either service or definition is missing, TSCE_NOT_DYNAMIC at the first
// conflicting parameter after logging it, and 0 when every checked parameter matches. A missing
// policy or allocation request is compared as a zeroed one.
int checkDynamicReconfig(tsc_service_t *running, tsc_service_t *fresh) {
    static const char fname[] = "checkDynamicReconfig";
    if (!running || !fresh || !running->definition || !fresh->definition) return 1;
    const tsc_service_context *o = running->definition;
    const tsc_service_context *n = fresh->definition;
    static const tsc_service_policy kNoPolicy{};
    const tsc_service_policy *op = running->policy ? running->policy : &kNoPolicy;
    const tsc_service_policy *np = fresh->policy ? fresh->policy : &kNoPolicy;
    const char *m1 = "%s: %s is conflicted, old value <%d>, new value <%d>";
    const char *m2 = "%s: %s is conflicted, old value <%s>, new value <%s>";
    const char *m3 = "%s: the number of %s is conflicted, old value <%d>, new value <%d>";
    auto ints = [&](const char *label, int a, int b) {
        if (a == b) return true;
        zor_syslog(LOG_ERR, m1, fname, label, a, b);
        return false;
    };
    auto texts = [&](const char *label, const char *a, const char *b) {
        if (sameText(a, b)) return true;
        zor_syslog(LOG_ERR, m2, fname, label, str(a), str(b));
        return false;
    };
    const zor_allocreq_t kNoReq{};
    const zor_allocreq_t *oq = o->allocReq ? o->allocReq : &kNoReq;
    const zor_allocreq_t *nq = n->allocReq ? n->allocReq : &kNoReq;
    if (!ints("MaxInstancesPerHost", o->maxInstancesPerHost, n->maxInstancesPerHost) ||
        !ints("MaxInstancesPerSlot", o->maxInstancesPerSlot, n->maxInstancesPerSlot) ||
        !texts("NeedCredential", o->needCredential ? "TRUE" : "FALSE",
               n->needCredential ? "TRUE" : "FALSE") ||
        !ints("Priority", o->priority, n->priority) ||
        !texts("ConsumerID", oq->consumer, nq->consumer) ||
        !texts("ResourceRequirement", oq->resreq, nq->resreq))
        return TSCE_NOT_DYNAMIC;
    if (o->numActivities != n->numActivities) {
        zor_syslog(LOG_ERR, m3, fname, "ActivityDescription", o->numActivities, n->numActivities);
        return TSCE_NOT_DYNAMIC;
    }
    // Each old activity is matched with the first new one of the same host type; two null types
    // match. Null old entries are skipped, but the activity counts must still match.
    for (int i = 0; i < o->numActivities; i++) {
        const tsc_service_instance_def *oa = o->activities ? o->activities[i] : nullptr;
        if (oa == nullptr) continue;
        const tsc_service_instance_def *na = nullptr;
        for (int j = 0; j < n->numActivities && !na; j++)
            if (n->activities && n->activities[j] &&
                sameText(n->activities[j]->hostType, oa->hostType))
                na = n->activities[j];
        if (na == nullptr) {
            zor_syslog(LOG_ERR, "%s: the %s with %s <%s> is not found", fname,
                       "ActivitySpecification", "Attribute", str(oa->hostType));
            return TSCE_NOT_DYNAMIC;
        }
        if (!sameActivity(fname, oa, na)) return TSCE_NOT_DYNAMIC;
    }
    if (!ints("MaxRestarts", op->maxRestarts, np->maxRestarts)) return TSCE_NOT_DYNAMIC;
    if (op->numExitValues != np->numExitValues) {
        zor_syslog(LOG_ERR, m3, fname, "ExitValue", op->numExitValues, np->numExitValues);
        return TSCE_NOT_DYNAMIC;
    }
    // The exit-value counts are equal, so each old value must appear among the new ones, in any
    // order.
    std::unordered_set<int> exits(np->exitValues, np->exitValues + np->numExitValues);
    for (int i = 0; i < op->numExitValues; i++)
        if (!exits.count(op->exitValues[i])) {
            zor_syslog(LOG_ERR, "%s: %s <%d> is not found", fname, "ExitValue", op->exitValues[i]);
            return TSCE_NOT_DYNAMIC;
        }
    if (!ints("HeartbeatInterval", op->heartbeatInterval, np->heartbeatInterval) ||
        !ints("MaxMissedHeartbeats", op->maxMissedHeartbeats, np->maxMissedHeartbeats) ||
        !ints("HostFailoverInterval", op->hostFailoverInterval, np->hostFailoverInterval))
        return TSCE_NOT_DYNAMIC;
    return 0;
}

// ---- Resizing ----------------------------------------------------------------

namespace {

// A candidate to stop: ended or starting, or preferred by the request.
bool candidate(const tsc_serviceInstance_t *in, const std::unordered_set<std::string> &preferred) {
    // Ended, failed and starting instances may always be stopped. Any other instance only when its
    // seqno, as decimal text, was named in the request.
    if (in->state == SI_FINISH || in->state == SI_ERROR || in->state == SI_START) return true;
    return preferred.count(std::to_string(in->seqno)) != 0;
}

// Marks which instances stop so that whole slots are freed: 0,
// TSC_CONFIG_TOO_FEW_TO_STOP when not enough instances can be chosen,
// TSC_CONFIG_NO_SLOT_FREED when no whole slot would be freed.
int chooseInstances(tsc_service_t *s, long long current, long long wanted,
                    const std::unordered_set<std::string> &preferred) {
    // slotsToFree is the drop in slots the new count needs. For a per-slot value of 2, going from
    // 6 instances to 3 gives ceilDiv(6,2) - ceilDiv(3,2) = 3 - 2 = 1.
    const int perSlot = perSlotOf(s);
    const long long excess = current - wanted;
    const long long slotsToFree = ceilDiv(current, perSlot) - ceilDiv(wanted, perSlot);
    std::vector<tsc_allocatedHost_t *> hosts = hostsOf(s->allocation);
    for (tsc_allocatedHost_t *h : hosts)
        for (tsc_serviceInstance_t *in : hostInstances(h)) in->stopMark = 0;
    long long remaining = excess, chosen = 0, freed = 0;
    std::vector<tsc_allocatedHost_t *> partly;
    for (tsc_allocatedHost_t *h : hosts) {
        if (remaining <= 0) break;
        std::vector<tsc_serviceInstance_t *> cands;
        std::vector<tsc_serviceInstance_t *> all = hostInstances(h);
        for (tsc_serviceInstance_t *in : all) {
            // A host gives no more candidates than are still needed, taken in list order.
            if (static_cast<long long>(cands.size()) >= remaining) break;
            if (candidate(in, preferred)) cands.push_back(in);
        }
        const long long count = static_cast<long long>(all.size());
        // k is the number of instances kept, rounded up to whole slots. It is never below the
        // count minus the candidates, so stop never exceeds cands.size(). With 2 per slot, 4
        // instances in 2 slots and 3 candidates: k = 2, 2 are stopped, and 1 slot is freed.
        long long k = ceilDiv(count - static_cast<long long>(cands.size()), perSlot) * perSlot;
        if (k < count) {
            freed += h->slots - k / perSlot;
            long long stop = count - k;
            for (long long i = 0; i < stop; i++) cands[cands.size() - 1 - i]->stopMark = 1;
            remaining -= stop;
            chosen += stop;
        } else if (count % perSlot != 0) {
            // Hosts that free nothing but hold a part-filled slot are kept for the second pass.
            partly.push_back(h);
        }
    }
    const long long firstFreed = freed;
    long long shortfall = excess - chosen;
    // A second pass takes a remainder smaller than one slot from a single host. It tries
    // part-filled hosts from the last one seen, or all hosts when there are none. This pass frees
    // no slot. In the example above, one more candidate on the same host is taken, reaching 3
    // chosen.
    if (shortfall > 0 && shortfall < perSlot && perSlot > 1) {
        std::vector<tsc_allocatedHost_t *> order(partly.rbegin(), partly.rend());
        if (order.empty()) order = hosts;
        for (tsc_allocatedHost_t *h : order) {
            std::vector<tsc_serviceInstance_t *> cands;
            for (tsc_serviceInstance_t *in : hostInstances(h)) {
                if (static_cast<long long>(cands.size()) >= shortfall) break;
                if (!in->stopMark && candidate(in, preferred)) cands.push_back(in);
            }
            if (static_cast<long long>(cands.size()) >= shortfall) {
                for (tsc_serviceInstance_t *in : cands) in->stopMark = 1;
                chosen += shortfall;
                break;
            }
        }
    }
    int rc = 0;
    // Too few stoppable instances is reported first. Otherwise every slot the new count drops must
    // have been freed by the first pass.
    if (chosen < excess)
        rc = TSC_CONFIG_TOO_FEW_TO_STOP;
    else if (firstFreed == 0 || slotsToFree == 0 || freed < slotsToFree)
        rc = TSC_CONFIG_NO_SLOT_FREED;
    // On any refusal all marks are cleared, so no instance is left chosen.
    if (rc != 0)
        for (tsc_allocatedHost_t *h : hosts)
            for (tsc_serviceInstance_t *in : hostInstances(h)) in->stopMark = 0;
    return rc;
}

}  // namespace

int do_configService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_configService";
    if (chan == nullptr) return 0;
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    if (!tsc_allowed(chan, header, fname,
                     "client<%s> does not have right to control service instance"))
        return 0;
    tsc_config_service_req req{};
    if (!xdr_tsc_config_service_req(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_tsc_config_service_req() failed", fname);
        return tsc_replyStatus(chan, header, TSCE_XDR);
    }
    auto answer = [&](int rc) {
        tsc_clear_config_req(&req);
        return tsc_replyStatus(chan, header, rc);
    };
    tsc_service_t *s = findOrRefuse(fname, str(req.serviceName));
    if (s == nullptr) return answer(TSCE_NO_SERVICE);
    // A negative count is refused. Growing, or keeping the same count, chooses nothing to stop.
    if (req.instances < 0) return answer(TSCE_BAD_ARG);
    const int perSlot = perSlotOf(s);
    const long long current = s->siList->num;
    const long long wanted = req.instances;
    if (current - wanted > 0) {
        std::unordered_set<std::string> preferred;
        // Null seqno texts are skipped. The set is compared with instance seqnos as decimal text.
        for (int i = 0; i < req.numSeqnos && req.seqnos; i++)
            if (req.seqnos[i]) preferred.insert(req.seqnos[i]);
        if (int rc = chooseInstances(s, current, wanted, preferred)) return answer(rc);
    }
    zor_allocreq_t *ar = s->definition->allocReq;
    if (ar != nullptr) {
        zor_allocreq_t old = *ar;
        if (s->allocation) old.max = s->allocation->slots;
        // The request's maximum becomes whole slots for the wanted count, e.g. 5 instances at 2
        // per slot gives 3. The old copy carries the allocation's current slots for the
        // adjustment.
        ar->max = static_cast<int>(ceilDiv(wanted, perSlot));
        s->definition->maxInstances = req.instances;
        if (s->allocation) adjustDynamicReconfig(s, &old, 1);
    } else {
        s->definition->maxInstances = req.instances;
    }
    stopContainerImmediately = 1;
    updateMaxInstances(s, req.instances);
    updateInstanceCounts(s, nullptr, -1);
    return answer(TSCE_OK);
}

int adjustServiceMaxByOne(tsc_service_t *service, tsc_serviceInstance_t *instance) {
    static const char fname[] = "adjustServiceMaxByOne";
    if (service == nullptr || service->definition == nullptr) return -1;
    tsc_service_context *def = service->definition;
    // The maximum cannot drop below one.
    if (def->maxInstances < 2) return TSCE_NOT_DYNAMIC;
    def->maxInstances--;
    // The definition is stored without its text (keepText 0). If that fails, the maximum is put
    // back and the error returned before anything is released.
    if (int rc = storeDefinition(service, 0, fname)) {
        def->maxInstances++;
        return rc;
    }
    const int perSlot = perSlotOf(service);
    tsc_allocation_t *alloc = service->allocation;
    char stored[1024] = "";
    tsc_allocatedHost_t *host =
        alloc && instance && instance->host
            ? findAllocatedHost(alloc->hosts, instance->host, stored, sizeof stored)
            : nullptr;
    bool freeSlot = false;
    if (host != nullptr) {
        int n = host->instances->num;
        // n is counted before the instance is released. With one per slot the host's slot always
        // goes. Otherwise it goes only when the instance is alone in the host's last slot. With 3
        // per slot, n = 4 and 2 slots gives 4/3+1 = 2 and 4%3 = 1, so it is freed. With n = 5 it
        // is not.
        freeSlot = perSlot < 2 || (host->slots == n / perSlot + 1 && n % perSlot == 1);
    }
    releaseInstance(instance, 1);
    // No slot is freed when the host could not be found.
    if (freeSlot) {
        // The allocation, request and host counts are lowered before asking for the release. A
        // failed release is only logged, and the function still returns 0.
        alloc->slots--;
        if (def->allocReq) def->allocReq->max--;
        host->slots--;
        zor_host_t entry{host->name, 1};
        zor_releasereq_t req{alloc->id, 1, &entry, 4, 0, nullptr};
        if (zor_releasereq(tsc->zor, &req) < 0)
            zor_syslog(LOG_ERR, "%s: cannot release host for allocation <%s>: %s", fname,
                       str(alloc->id), zor_strerror(zor_errno));
    }
    return 0;
}
