// The diagnostic dump of the controller state: every service with its
// instances and allocation, then the containers still to be terminated, at
// error level so that any log mask shows it. No request or timer reaches it;
// it is there for a debugger or a one-off build.
#include <syslog.h>

#include "shared/misc/zor_log.h"
#include "tavsc/engine/tsc_machine.h"

namespace {

// Turns null strings into "" so that no %s argument below is a null pointer.
const char *str(const char *s) {
    return s ? s : "";
}

// Logs the instance's state name, host, container address and unknownSince. unknownSince is
// truncated to int.
void dump_instance(const tsc_service_t *s, const tsc_serviceInstance_t *in) {
    static const char fname[] = "dump_instance";
    zor_syslog(LOG_ERR, "%s: begin to dump instance of service <%s>", fname, tsc_serviceName(s));
    zor_syslog(LOG_ERR,
               "%s: the info of instance are, state: <%s>; host: <%s>; container: <%p>; "
               "beginUnknownTime: <%d>",
               fname, tsc_instanceStateName(static_cast<unsigned>(in->state)), str(in->host),
               static_cast<void *>(in->container), static_cast<int>(in->unknownSince));
}

// A missing or empty host table ends the dump after one line. Otherwise every allocated host is
// logged in hash-walk order.
void dump_alloc(const tsc_service_t *s, const tsc_allocation_t *alloc) {
    static const char fname[] = "dump_alloc";
    zor_syslog(LOG_ERR, "%s: begin to dump tsc_allocation_t <%s> of service <%s>", fname,
               str(alloc->id), tsc_serviceName(s));
    if (alloc->hosts == nullptr || alloc->hosts->nentries == 0) {
        zor_syslog(LOG_ERR, "%s: the allocation <%s> do not have host", fname, str(alloc->id));
        return;
    }
    hashwalk_t walk;
    hashwalkinit(alloc->hosts, &walk);
    // The siDef field prints the host's activity index, and the flag field is given the constant
    // 0.
    while (auto *h = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk)))
        zor_syslog(LOG_ERR,
                   "%s: the info of host <%s> are, type: <%s>; slots: <%d>; flag: <%d>; siDef: "
                   "<%d>",
                   fname, str(h->name), str(h->hostType), h->slots, 0, h->activity);
    hashwalkend(&walk);
}

void dump_service(const tsc_service_t *s) {
    static const char fname[] = "dump_service";
    const char *name = tsc_serviceName(s);
    zor_syslog(LOG_ERR, "%s: the definition file name of service <%s> is <%s>", fname, name,
               str(s->path));
    zor_syslog(LOG_ERR, "%s: the state of service <%s> is <%s>", fname, name,
               tsc_serviceStateName(static_cast<unsigned>(s->state)));
    // The counts array is indexed by the instance state constants, in the fixed order of the
    // message.
    const int *c = s->counts;
    zor_syslog(LOG_ERR,
               "%s: the state count of instances of service <%s> are NULL: <%d>; START: <%d>; "
               "RUN: <%d>; SUSPEND: <%d>; FINISH: <%d>; UNKNOWN: <%d>; HANG: <%d>; ERROR: <%d>",
               fname, name, c[SI_NULL], c[SI_START], c[SI_RUN], c[SI_SUSPEND], c[SI_FINISH],
               c[SI_UNKNOWN], c[SI_HANG], c[SI_ERROR]);
    zor_syslog(LOG_ERR, "%s: begin to dump siList of service <%s>", fname, name);
    // siList is circular with its head as sentinel. Each element is cast straight to an instance,
    // so the list link must lead the instance record.
    for (list_ *p = s->siList->forw; p != s->siList; p = p->forw)
        dump_instance(s, reinterpret_cast<const tsc_serviceInstance_t *>(p));
    zor_syslog(LOG_ERR, "%s: the last terminate time of service <%s> is <%d>", fname, name,
               static_cast<int>(s->stateTime));
    // The allocation can be null, for example for a service that holds no slots.
    if (s->allocation) {
        zor_syslog(LOG_ERR, "%s: begin to dump alloc of service <%s>", fname, name);
        dump_alloc(s, s->allocation);
    } else {
        zor_syslog(LOG_ERR, "%s: service <%s> has no allocation", fname, name);
    }
}

void dump_container(const tsc_container_t *c) {
    static const char fname[] = "dump_container";
    zor_syslog(LOG_ERR, "%s: begin to dump container <%s>", fname, str(c->id));
    if (c->info)
        zor_syslog(LOG_ERR,
                   "%s: the info of container <%s> are state: <%d>; name: <%s>; host: <%s>; "
                   "allocID: <%s>",
                   fname, str(c->id), c->info->state, str(c->info->name), str(c->info->host),
                   str(c->info->allocId));
    else
        zor_syslog(LOG_ERR, "%s: the container <%s> do not have zor_container_t", fname,
                   str(c->id));
    zor_syslog(LOG_ERR, "%s: the address of instance container <%s> belongs to is <%p>", fname,
               str(c->id), static_cast<void *>(c->instance));
}

}  // namespace

// A null controller logs one line and returns. Otherwise every service is dumped first, then every
// container on the delete list.
void dump_tsc(const tsc_t *ctx) {
    static const char fname[] = "dump_tsc";
    if (ctx == nullptr) {
        zor_syslog(LOG_ERR, "%s: tsc is NULL", fname);
        return;
    }
    zor_syslog(LOG_ERR, "%s: begin to dump sbList of tsc", fname);
    for (list_ *p = ctx->sbList->forw; p != ctx->sbList; p = p->forw)
        dump_service(reinterpret_cast<const tsc_service_t *>(p));
    zor_syslog(LOG_ERR, "%s: begin to dump delcbList of tsc", fname);
    // These are the containers that containerToDelcb detached from their instances, still waiting
    // for a FINISH event.
    for (list_ *p = ctx->delcbList->forw; p != ctx->delcbList; p = p->forw)
        dump_container(reinterpret_cast<const tsc_container_t *>(p));
}
