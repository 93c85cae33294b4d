// Requests that read services, and the subscription to notifications. None
// needs rights. Replies share the texts and lists of each service's
// definition and policy instead of copying them.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "tavsc/main/tsc_admin.h"

namespace {

// True only for a non-null, non-empty string, so an empty filter field means no filter.
bool isSet(const char *s) {
    return s != nullptr && *s != '\0';
}

// "host", or "host:index" when instances are numbered per host.
char *instanceHost(const tsc_serviceInstance_t *in) {
    // Returns a malloc'd copy that the release routines free. A null host is taken as "", and host
    // "h1" with indexPerHost 3 gives "h1:3" when enableIndexPerHost is set.
    const char *host = in->host ? in->host : "";
    if (!enableIndexPerHost) return strdup(host);
    std::string text = std::string(host) + ":" + std::to_string(in->indexPerHost);
    return strdup(text.c_str());
}

// Host entries point at the allocation's own names, while each blocked-host key is copied with
// strndup, at most 64 characters; releaseAllocInfo frees to match. A null allocation leaves info
// zeroed.
void fillAllocInfo4Service(const tsc_allocation_t *alloc, tsc_service_alloc_info *info) {
    *info = {};
    if (alloc == nullptr) return;
    info->allocId = alloc->id;
    if (alloc->hosts && alloc->hosts->nentries > 0) {
        info->hostV = static_cast<tsc_service_host_info *>(
            calloc(static_cast<size_t>(alloc->hosts->nentries), sizeof(tsc_service_host_info)));
        if (info->hostV == nullptr) tscexit(TSC_EXIT_FATAL);
        hashwalk_t walk;
        hashwalkinit(alloc->hosts, &walk);
        // The hash table's walk order, not any sort, sets the order of hostV.
        while (auto *h = static_cast<tsc_allocatedHost_t *>(hashwalk(&walk)))
            info->hostV[info->numHosts++] = {h->name, h->hostType, h->slots};
        hashwalkend(&walk);
    }
    if (alloc->blocked && alloc->blocked->nentries > 0) {
        info->bhostV = static_cast<char **>(
            calloc(static_cast<size_t>(alloc->blocked->nentries), sizeof(char *)));
        if (info->bhostV == nullptr) tscexit(TSC_EXIT_FATAL);
        hashwalk_t walk;
        hashwalkinit(alloc->blocked, &walk);
        char key[1024];
        while (hashwalkkey(&walk, key, sizeof key) != nullptr)
            info->bhostV[info->numBlocked++] = strndup(key, 64);
        hashwalkend(&walk);
    }
}

// What a fill allocated; the shared definition and policy are left alone.
void releaseAllocInfo(tsc_service_alloc_info *info) {
    // The host-name strings are not freed because they belong to the allocation.
    free(info->hostV);
    for (int i = 0; i < info->numBlocked; i++) free(info->bhostV[i]);
    free(info->bhostV);
    *info = {};
}

// The definition and policy are copied by value, so their pointers (names, activity lists) and the
// XML text are shared with the service. Only siinfo, the host strings and the allocation arrays
// belong to info.
void fillServiceInfo(tsc_service_t *s, tsc_service_info *info) {
    *info = {};
    info->context = *s->definition;
    if (s->policy) info->policy = *s->policy;
    info->state = s->state;
    fillAllocInfo4Service(s->allocation, &info->allocInfo);
    info->definitionXml = s->xmlText;
    int n = s->siList->num;
    if (n > 0) {
        info->siinfo = static_cast<tsc_service_instance_info *>(
            calloc(static_cast<size_t>(n), sizeof(tsc_service_instance_info)));
        if (info->siinfo == nullptr) tscexit(TSC_EXIT_FATAL);
    }
    // Walks from the list's back toward its front, so instances appear in reverse of forward list
    // order.
    for (list_ *p = s->siList->back; p != s->siList; p = p->back) {
        auto *in = reinterpret_cast<tsc_serviceInstance_t *>(p);
        tsc_service_instance_info &out = info->siinfo[info->numInstances++];
        out.state = in->state;
        out.seqno = in->seqno;
        out.containerId = in->container ? in->container->id : nullptr;
        out.host = instanceHost(in);
    }
}

void releaseServiceInfo(tsc_service_info *info) {
    for (int i = 0; i < info->numInstances; i++) free(info->siinfo[i].host);
    free(info->siinfo);
    releaseAllocInfo(&info->allocInfo);
}

// Every criterion that is set must hold. The host is compared with zor_samehost, the state through
// its bit in stateMask (state 2 tests value 4) and the resource group by exact text. A state
// outside 0 to 8 never matches a nonzero mask.
bool instanceSelected(const tsc_serviceInstance_t *in, const tsc_service_filter *f) {
    if (isSet(f->host) && !zor_samehost(f->host, in->host ? in->host : "")) return false;
    if (f->stateMask != 0 &&
        (in->state < 0 || in->state > 8 || (f->stateMask & (1 << in->state)) == 0))
        return false;
    if (isSet(f->resourceGroup) && (!in->rgroup || strcmp(f->resourceGroup, in->rgroup) != 0))
        return false;
    return true;
}

// Returns a heap result that releaseServiceInfo2 frees. Unlike fillServiceInfo, context and policy
// here point at the service's own structures.
tsc_service_info2 *fillServiceInfo2(tsc_service_t *s, const tsc_service_filter *f, int most) {
    auto *info = static_cast<tsc_service_info2 *>(calloc(1, sizeof(tsc_service_info2)));
    auto *alloc = static_cast<tsc_service_alloc_info *>(calloc(1, sizeof(tsc_service_alloc_info)));
    auto *counts = static_cast<int *>(calloc(TSC_NUM_INSTANCE_STATES, sizeof(int)));
    int n = s->siList->num;
    // At least one slot, so a service without instances still gets a non-null array.
    auto *list = static_cast<tsc_service_instance_info2 **>(
        calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(tsc_service_instance_info2 *)));
    if (!info || !alloc || !counts || !list) tscexit(TSC_EXIT_FATAL);
    info->context = s->definition;
    info->policy = s->policy;
    info->state = s->state;
    info->allocInfo = alloc;
    fillAllocInfo4Service(s->allocation, alloc);
    info->definitionXml = s->xmlText;
    info->instances = list;
    // With a seqno filter the other criteria are ignored, and only the instance whose number
    // prints as exactly that text is taken: "7" matches 7, but "07" matches nothing.
    const bool bySeqno = isSet(f->seqno);
    for (list_ *p = s->siList->back; p != s->siList; p = p->back) {
        auto *in = reinterpret_cast<tsc_serviceInstance_t *>(p);
        if (bySeqno) {
            if (std::to_string(in->seqno) != f->seqno) continue;
        } else if (!instanceSelected(in, f)) {
            continue;
        }
        auto *out = static_cast<tsc_service_instance_info2 *>(
            calloc(1, sizeof(tsc_service_instance_info2)));
        if (!out) tscexit(TSC_EXIT_FATAL);
        out->state = in->state;
        out->seqno = in->seqno;
        out->containerId = in->container ? in->container->id : nullptr;
        out->host = instanceHost(in);
        out->resourceGroup = in->rgroup;
        list[info->numInstances++] = out;
        // Stops at the single seqno match, or once `most` instances are taken when most is
        // positive; zero or a negative value means no cap.
        if (bySeqno || (most > 0 && info->numInstances >= most)) break;
    }
    info->numStateCounts = TSC_NUM_INSTANCE_STATES;
    // The counts cover every instance of the service, not only those the filter let through.
    memcpy(counts, s->counts, sizeof(int) * TSC_NUM_INSTANCE_STATES);
    info->stateCounts = counts;
    return info;
}

// A null info is ignored.
void releaseServiceInfo2(tsc_service_info2 *info) {
    if (info == nullptr) return;
    for (int i = 0; i < info->numInstances; i++) {
        free(info->instances[i]->host);
        free(info->instances[i]);
    }
    free(info->instances);
    releaseAllocInfo(info->allocInfo);
    free(info->allocInfo);
    free(info->stateCounts);
    free(info);
}

// While a reply is encoded, the controller's credential entry is left out of
// each environment list of the services it reports; every other entry stays.
class CredentialHiding {
  public:
    // For each activity, builds a list without the entries that start with the credential name
    // followed by '='. sizeof on the literal counts its terminating null, so the compared length
    // is the name plus the '='. Specs where nothing was dropped are left untouched.
    void hide(tsc_service_context *def) {
        for (int i = 0; def && def->activities && i < def->numActivities; i++) {
            zor_container_spec_t *spec =
                def->activities[i] ? def->activities[i]->containerSpec : nullptr;
            if (!spec || !spec->env) continue;
            std::vector<char *> kept;
            for (int j = 0; j < spec->envCount; j++)
                if (!spec->env[j] ||
                    strncmp(spec->env[j], TSC_CREDENTIAL_ENV "=", sizeof(TSC_CREDENTIAL_ENV)) != 0)
                    kept.push_back(spec->env[j]);
            if (static_cast<int>(kept.size()) == spec->envCount) continue;
            // The kept vector is moved into saved_ and keeps its buffer, so spec->env stays valid
            // even when saved_ reallocates and moves its elements.
            saved_.push_back({spec, spec->env, spec->envCount, std::move(kept)});
            Saved &s = saved_.back();
            spec->env = s.kept.data();
            spec->envCount = static_cast<int>(s.kept.size());
        }
    }
    // Puts back each original array and count. The hiding lasts until the object leaves scope, so
    // it must outlive the encoding in sendReply.
    ~CredentialHiding() {
        for (Saved &s : saved_) {
            s.spec->env = s.env;
            s.spec->envCount = s.count;
        }
    }

  private:
    struct Saved {
        zor_container_spec_t *spec;
        char **env;
        int count;
        std::vector<char *> kept;
    };
    std::vector<Saved> saved_;
};

// Encodes and queues one reply with a body; logs and drops it when it cannot.
template <class T>
void sendReply(channel_t *chan, zor_msghdr *request, int status, T *body, zor_coder_t<T> coder,
               int estimate, const char *fname, const char *replyName) {
    // The estimate covers the body and the header size is added. The reply opcode is the request
    // opcode plus one, and the reply carries the request's seqno back.
    int size = estimate + ZOR_MSGHDR_SIZE;
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) return;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    zor_msghdr reply{};
    reply.opcode = request->opcode + 1;
    reply.seqno = request->seqno;
    reply.status = status;
    bool ok = xdr_encodeMsg(&xdrs, body, &reply, coder);
    // What is queued is the encoded length, not the size of the buffer.
    int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed to encode %s", fname, replyName);
        free(buf);
        return;
    }
    // buf is not freed here once queued.
    _chanEnque_(chan, buf, len);
}

// Services in forward list order.
std::vector<tsc_service_t *> allServices() {
    std::vector<tsc_service_t *> out;
    for (list_ *p = tsc->sbList->forw; p != tsc->sbList; p = p->forw)
        out.push_back(reinterpret_cast<tsc_service_t *>(p));
    return out;
}

}  // namespace

int do_notification(XDR *, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_notification()";
    zor_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    // A null channel or a missing subscription table gets no reply at all.
    if (chan == nullptr || notifyChanTab == nullptr) return 0;
    char key[16];
    snprintf(key, sizeof key, "%d", chan->fd);
    int status = 0;
    // A channel subscribes only once. A repeat gets TSCE_ALREADY_SUBSCRIBED and leaves the table
    // unchanged.
    if (hashlookup(notifyChanTab, key) != nullptr) {
        zor_syslog(LOG_WARNING, "%s: channel<%s> has been subscribed already", fname, key);
        status = TSCE_ALREADY_SUBSCRIBED;
    } else {
        hashinstall(notifyChanTab, key, chan);
        // A subscriber stays, however long it waits for its next notice.
        _chanSetKnown_(chan);
    }
    return tsc_replyStatus(chan, header, status);
}

int do_queryService(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_queryService()";
    if (chan == nullptr) return 0;
    char *name = nullptr;
    int status = 0;
    std::vector<tsc_service_t *> chosen;
    // An empty or missing name asks for every service; an unknown name yields status
    // TSCE_NO_SERVICE.
    if (!xdr_tsc_string(xdrs, &name, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_string2() failed", fname);
        status = TSCE_XDR;
    } else if (isSet(name)) {
        if (tsc_service_t *s = findService(name))
            chosen.push_back(s);
        else {
            zor_syslog(LOG_ERR,
                       "%s: fillServiceInfoReply() failed, specified service <%s> does not exist",
                       fname, name);
            status = TSCE_NO_SERVICE;
        }
    } else {
        chosen = allServices();
    }
    free(name);
    // One info per chosen service. After a decode error or an unknown name, chosen is empty and
    // the reply carries zero services with the error status.
    std::vector<tsc_service_info> infos(chosen.size());
    CredentialHiding hiding;
    for (size_t i = 0; i < chosen.size(); i++) {
        fillServiceInfo(chosen[i], &infos[i]);
        // Hides in info's copy of the definition. That copy shares the activity specs, so the
        // service's own specs stay edited until hiding ends.
        hiding.hide(&infos[i].context);
    }
    tsc_service_info_reply reply{static_cast<int>(infos.size()), infos.data()};
    sendReply(chan, header, status, &reply, xdr_tsc_service_info_reply,
              xdrlen_tsc_service_info_reply(&reply), fname, "TSC_SERVICE_QUERY_REPLY");
    // Runs while hiding is still alive; hiding restores the specs afterwards, at scope exit.
    for (tsc_service_info &info : infos) releaseServiceInfo(&info);
    return 0;
}

int do_queryService2(XDR *xdrs, channel_t *chan, zor_msghdr *header) {
    static const char fname[] = "do_queryService2()";
    if (chan == nullptr) return 0;
    tsc_service_filter filter{};
    int most = 0;
    int status = 0;
    std::vector<tsc_service_t *> chosen;
    // The filter and the instance cap are decoded in that order; a failure in either leaves chosen
    // empty and the status TSCE_XDR.
    if (!xdr_tsc_service_filter(xdrs, &filter, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_tsc_service_filter() failed", fname);
        status = TSCE_XDR;
    } else if (!xdr_int(xdrs, &most)) {
        zor_syslog(LOG_ERR, "%s: xdr_int() failed", fname);
        status = TSCE_XDR;
    } else if (isSet(filter.serviceName)) {
        if (tsc_service_t *s = findService(filter.serviceName))
            chosen.push_back(s);
        else {
            zor_syslog(LOG_ERR,
                       "%s: fillServiceInfoReplyExt() failed, specified service <%s> does not "
                       "exist",
                       fname, filter.serviceName);
            status = TSCE_NO_SERVICE;
        }
    } else {
        chosen = allServices();
    }
    std::vector<tsc_service_info2 *> infos;
    CredentialHiding hiding;
    for (tsc_service_t *s : chosen) {
        infos.push_back(fillServiceInfo2(s, &filter, most));
        // Edits the service's definition directly, which is the same structure the info points to.
        hiding.hide(s->definition);
    }
    tsc_service_info2_reply reply{static_cast<int>(infos.size()), infos.data()};
    sendReply(chan, header, status, &reply, xdr_tsc_service_info2_reply,
              xdrlen_tsc_service_info2_reply(&reply), fname, "TSC_SERVICE_QUERY2_REPLY");
    for (tsc_service_info2 *info : infos) releaseServiceInfo2(info);
    // The decoded filter strings are released only after the reply is encoded, because
    // fillServiceInfo2 read them.
    tsc_clear_filter(&filter);
    return 0;
}
