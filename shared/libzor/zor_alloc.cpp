// Allocation, container and host calls of the kernel client library.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"

namespace {

constexpr int kCore = 0;
constexpr int kNoAnswer = 25;

// Period a job controller gets to stop a container when none was given.
constexpr int kDefaultStopPeriod = 120;

// Each kind names the opcode sent and the reply opcode that callzorkd waits for. containerCall
// reads only these two fields, while zor_request takes the whole kind.
constexpr ZorRequestKind kAllocReq{ZOR_ALLOC_REQ, ZOR_ALLOC_REQ_ACK, kCore};
constexpr ZorRequestKind kRealloc{ZOR_REALLOC_REQ, ZOR_REALLOC_REQ_REPLY, kNoAnswer};
constexpr ZorRequestKind kRelease{ZOR_RELEASE_REQ, ZOR_RELEASE_REQ_REPLY, kNoAnswer};
constexpr ZorRequestKind kAllocFree{ZOR_ALLOC_FREE, ZOR_ALLOC_FREE_ACK, kNoAnswer};
constexpr ZorRequestKind kStart{ZOR_START_CONTAINER, ZOR_START_CONTAINER_ACK, kCore};
constexpr ZorRequestKind kSignal{ZOR_SIGNAL_CONTAINER, ZOR_SIGNAL_CONTAINER_ACK, kCore};
constexpr ZorRequestKind kWhitelist{ZOR_WHITELIST, ZOR_WHITELIST_ACK, kNoAnswer};
constexpr ZorRequestKind kContainerInfo{ZOR_CONTAINER_INFO, ZOR_CONTAINER_INFO_ACK, kCore};
constexpr ZorRequestKind kControlHost{ZOR_CTRL_HOST, ZOR_CTRL_HOST_ACK, kCore};
constexpr ZorRequestKind kLocate{ZOR_CLIENT_LOCATE, ZOR_CLIENT_LOCATE_REPLY, kCore};
constexpr ZorRequestKind kHostInfo{ZOR_HOST_INFO, ZOR_HOST_INFO_REPLY, kCore};
constexpr ZorRequestKind kHostSummary{ZOR_HOST_SUMMARY, ZOR_HOST_SUMMARY_REPLY, kCore};
constexpr ZorRequestKind kMasterList{ZOR_MASTER_LIST, ZOR_MASTER_LIST_REPLY, kCore};
constexpr ZorRequestKind kHostTypes{ZOR_HOST_TYPES, ZOR_HOST_TYPES_REPLY, kCore};
constexpr ZorRequestKind kConsumerTree{ZOR_GET_CONSUMER_TREE, ZOR_GET_CONSUMER_TREE_REPLY,
                                       kNoAnswer};
constexpr ZorRequestKind kClientRemove{ZOR_CLIENT_REMOVE, ZOR_CLIENT_REMOVE_ACK, kCore};
constexpr ZorRequestKind kVerifyPath{ZOR_VERIFY_CONSUMER_PATH, ZOR_VERIFY_CONSUMER_PATH_ACK, kCore};
constexpr ZorRequestKind kVerifyResreq{ZOR_VERIFY_RESREQ, ZOR_VERIFY_RESREQ_ACK, kCore};

// Sets zor_errno and returns -1, so every check can end with return fail(code).
int fail(int code) {
    zor_errno = code;
    return -1;
}

// Binds a record to its typed coder as a ZorCoderFn. Only the pointer is captured, so the record
// has to stay alive for as long as the function is used.
template <class T>
ZorCoderFn with(zor_coder_t<T> coder, T *record) {
    return [coder, record](XDR *x, zor_msghdr *h) { return coder(x, record, h); };
}

// Codes a, then b when b is given. A null string behind either pointer encodes as empty, which is
// how a missing group reaches the kernel in zor_verifyconsumerpath.
ZorCoderFn texts(char **a, char **b = nullptr) {
    return [a, b](XDR *x, zor_msghdr *) { return xdr_string2(x, a) && (!b || xdr_string2(x, b)); };
}

// With sub-demands, max becomes the sum of their slots; a smaller max is a
// bad range (39). 0, or -1.
int applySubDemands(int flags, int count, zor_alloc_sub_demand_t **subs, int *max) {
    // Without the sub-demand flag the request passes untouched, whatever its count.
    if (!(flags & ZOR_SUBDEMAND_FLAG)) return 0;
    // A negative count, or a positive one with no array, is a bad argument (1), and so is any null
    // entry in the loop below.
    if (count < 0 || (count > 0 && !subs)) return fail(1);
    long sum = 0;
    for (int i = 0; i < count; i++) {
        if (!subs[i]) return fail(1);
        sum += subs[i]->slots;
    }
    // Example: slots 2 and 3 give a sum of 5, so max 10 becomes 5 and max 4 fails with 39.
    if (*max < sum) return fail(39);
    *max = static_cast<int>(sum);
    return 0;
}

// The request with its host entries merged by name without regard to case.
struct MergedRelease {
    // Zero-initialised, so the merged count starts at 0 and sub-demands stay empty unless the flag
    // copies them.
    zor_releasereq_t req{};
    explicit MergedRelease(const zor_releasereq_t &from) {
        req.allocId = from.allocId;
        req.flags = from.flags;
        if (from.flags & ZOR_SUBDEMAND_FLAG) {
            req.subCount = from.subCount;
            req.subDemands = from.subDemands;
        }
        // Sized for the input count, the most entries a merge can keep. The names are borrowed
        // pointers from the input, not copies.
        if (from.count > 0 && from.hosts)
            req.hosts = static_cast<zor_host_t *>(
                calloc(static_cast<size_t>(from.count), sizeof(zor_host_t)));
        // A failed calloc leaves hosts null and skips the loop; zor_releasereq detects that and
        // reports 2.
        for (int i = 0; req.hosts && i < from.count; i++) {
            const zor_host_t &h = from.hosts[i];
            int k = 0;
            // Linear search by name. A null name matches nothing, so each null-named entry keeps a
            // slot of its own.
            while (k < req.count &&
                   !(h.host && req.hosts[k].host && strcasecmp(h.host, req.hosts[k].host) == 0))
                k++;
            // Example: a(2), A(3), b(1) merge into a(5), b(1) with count 2, and the first spelling
            // of a name is the one sent.
            if (k == req.count) req.hosts[req.count++] = {h.host, 0};
            req.hosts[k].slots += h.slots;
        }
    }
    // Frees only the array, because the names and sub-demands still belong to the caller's
    // request.
    ~MergedRelease() { free(req.hosts); }
    // A copy would free the same array twice.
    MergedRelease(const MergedRelease &) = delete;
    MergedRelease &operator=(const MergedRelease &) = delete;
};

// Sends a container request, or queues it in the calling thread's open chunk
// (then -1 with 118). The reply body, decoded by `decode`, is left to it.
template <class T>
int containerCall(zorConn *conn, const ZorRequestKind &kind, zor_coder_t<T *> coder, T *req,
                  int size, void (*callback)(zor_chunkitem *), const ZorCoderFn &decode) {
    // The coder takes T**, so the address of the parameter req is what gets bound, and it lives
    // for the whole call.
    int len = 0;
    char *msg = zor_encoderequest(kind.opcode, size, with(coder, &req), &len);
    if (!msg) return -1;
    // Inside a chunk nothing is sent now. The message goes to the chunk with its callback, and -1
    // with 118 tells the caller it was queued, not that it failed.
    if (zor_inchunk(conn)) {
        if (zor_chunkadd(conn, msg, len, callback, 118, kind.opcode, kind.reply) < 0) return -1;
        return fail(118);
    }
    zor_msghdr reply;
    char *body = nullptr;
    // n is the reply body length, 0 when the reply has no body.
    int n = callzorkd(conn, msg, len, &reply, &body, kind.reply);
    free(msg);
    if (n < 0) return -1;
    // A non-zero status in the expected reply is the kernel's error and becomes zor_errno; the
    // body is not decoded.
    if (reply.status != 0) {
        free(body);
        return fail(reply.status);
    }
    XDR xdrs;
    xdrmem_create(&xdrs, body, static_cast<u_int>(n), XDR_DECODE);
    // decode reads exactly n bytes and must allocate whatever it keeps, since body is freed right
    // after.
    bool ok = decode(&xdrs, &reply);
    xdr_destroy(&xdrs);
    free(body);
    // Any decode failure is reported as 3.
    if (!ok) return fail(3);
    zor_errno = ZORE_OK;
    return 0;
}

// The reply record is allocated by its decoder. The id is moved out and nulled before the record
// is freed, so it survives for the caller.
bool_t decodeStartReply(XDR *xdrs, zor_msghdr *h, char **containerId) {
    zor_container_start_reply_t *reply = nullptr;
    if (!xdr_zor_container_start_reply(xdrs, &reply, h)) return FALSE;
    *containerId = reply->containerId;
    reply->containerId = nullptr;
    zor_free_container_start_reply(reply);
    // A reply that decoded but carries no id counts as a failure.
    return *containerId != nullptr;
}

// Any limit with rlim_cur below -1 is refused; -1 and above pass.
bool limitsOk(const zor_container_spec_t *spec) {
    for (const zor_rlimit_t &l : spec->rlimits)
        if (l.rlim_cur < -1) return false;
    return true;
}

}  // namespace

// qsort comparator for arrays whose elements start with a char *. Shorter ids sort first and equal
// lengths compare bytewise, so "9" precedes "10" and a null id equals "".
int zor_cmpcontainerid(const void *a, const void *b) {
    const char *x = *static_cast<char *const *>(a);
    const char *y = *static_cast<char *const *>(b);
    size_t lx = x ? strlen(x) : 0;
    size_t ly = y ? strlen(y) : 0;
    if (lx != ly) return lx < ly ? -1 : 1;
    return lx ? memcmp(x, y, lx) : 0;
}

int zor_allocreq(zorConn *conn, zor_allocreq_t *req, char **allocId) {
    // consumer is required; name may be missing.
    if (!conn || !req || !allocId || !req->consumer) return fail(1);
    // A missing name becomes an allocated empty string stored in the caller's request; failure to
    // allocate is 2.
    if (!req->name && !(req->name = strdup(""))) return fail(2);
    // May lower req->max to the sum of sub-demand slots before the size is estimated.
    if (applySubDemands(req->flags, req->count, req->subDemands, &req->max) < 0) return -1;
    zor_allocreply_t reply{};
    if (zor_request(conn, kAllocReq, xdrlen_zor_allocreq(req), with(xdr_zor_allocreq, req),
                    with(xdr_allocreply, &reply)) < 0)
        return -1;
    *allocId = reply.allocId;
    reply.allocId = nullptr;
    zor_msghdr header;
    xdr_freeRecord(xdr_allocreply, &reply, zor_initheader(&header));
    return 0;
}

int zor_reallocreq(zorConn *conn, zor_reallocreq_t *req) {
    if (!conn || !req) return fail(1);
    // An allocation id is required; its absence is 23, not a bad argument.
    if (!req->allocId) return fail(23);
    if (applySubDemands(req->flags, req->count, req->subDemands, &req->max) < 0) return -1;
    return zor_request(conn, kRealloc, xdrlen_zor_reallocreq(req), with(xdr_zor_reallocreq, req));
}

int zor_releasereq(zorConn *conn, zor_releasereq_t *req) {
    if (!conn || !req) return fail(1);
    if (!req->allocId) return fail(23);
    // The caller's request is left as given, and only the merged copy is sent.
    MergedRelease merged(*req);
    // Hosts were given but the merged array could not be allocated.
    if (req->count > 0 && req->hosts && !merged.req.hosts) return fail(2);
    return zor_request(conn, kRelease, xdrlen_zor_releasereq(&merged.req),
                       with(xdr_zor_releasereq, &merged.req));
}

int zor_allocfree(zorConn *conn, char **allocId) {
    if (!conn || !allocId || !*allocId) return fail(1);
    // Only the id string travels, so its size is the whole request size.
    return zor_request(conn, kAllocFree, xdrlen_string(*allocId), texts(allocId));
}

int zor_startcontainer(zorConn *conn, zor_container_start_req_t *req, char **containerId) {
    // The command must be non-empty, and no resource limit may be below -1.
    if (!conn || !req || !containerId || !req->allocId || !req->host || !req->spec ||
        !req->spec->command || !*req->spec->command || !limitsOk(req->spec))
        return fail(1);
    zor_container_spec_t *spec = req->spec;
    // A job controller, or option bit 1, needs a stop period. A value of 0 or less becomes 120 and
    // is written into the caller's spec.
    if (((spec->jobcontroller && *spec->jobcontroller) || (req->option & 1)) &&
        spec->stopperiod < 1)
        spec->stopperiod = kDefaultStopPeriod;
    // The fields the kernel fills travel empty.
    zor_container_start_req_t copy{req->allocId, req->host, req->name, spec, req->option,
                                   nullptr,      0,         nullptr,   0};
    char *id = nullptr;
    int rc = containerCall(conn, kStart, xdr_zor_container_start_req, &copy,
                           xdrlen_zor_container_start_req(&copy), zor_startcontainer_callback,
                           [&](XDR *x, zor_msghdr *h) { return decodeStartReply(x, h, &id); });
    // Set only on a direct success. A chunked call returns -1 with 118, and the id arrives later
    // through zor_startcontainer_callback.
    if (rc == 0) *containerId = id;
    return rc;
}

// Decodes a chunked start reply into the item's result: the id on success, ZORE_XDR otherwise. A
// fresh header is used because only the body is at hand here.
void zor_startcontainer_callback(zor_chunkitem *item) {
    XDR xdrs;
    xdrmem_create(&xdrs, item->replyBody, static_cast<u_int>(item->replyLength), XDR_DECODE);
    zor_msghdr header;
    zor_initheader(&header);
    char *id = nullptr;
    if (decodeStartReply(&xdrs, &header, &id))
        item->result->containerId = id;
    else
        item->result->status = ZORE_XDR;
    xdr_destroy(&xdrs);
}

int zor_signalcontainer(zorConn *conn, zor_container_signal_req_t *req) {
    if (!conn || !req || !req->containerId) return fail(1);
    // The signal is sent as zor_sigtoindex's index rather than the caller's value.
    zor_container_signal_req_t copy{req->containerId, zor_sigtoindex(req->signal), req->option};
    return containerCall(conn, kSignal, xdr_zor_container_signal_req, &copy,
                         xdrlen_zor_container_signal_req(&copy), nullptr,
                         [](XDR *x, zor_msghdr *h) {
                             // The reply is decoded only to prove it well formed, then freed.
                             zor_container_signal_reply_t *reply = nullptr;
                             if (!xdr_zor_container_signal_reply(x, &reply, h)) return FALSE;
                             zor_free_container_signal_reply(reply);
                             return TRUE;
                         });
}

int zor_whitelist(zorConn *conn, const char *allocId, char **hosts) {
    if (!conn || !allocId || !hosts) return fail(1);
    char *id = const_cast<char *>(allocId);
    // hosts must end with a null entry, and count is found by walking to it.
    zor_userlist_t list{0, hosts};
    while (hosts[list.count]) list.count++;
    // The id string and the list are estimated separately and sent in that order.
    return zor_request(conn, kWhitelist, xdrlen_string(id) + xdrlen_zor_userlist_t(&list),
                       [&](XDR *x, zor_msghdr *h) {
                           return xdr_string2(x, &id) && xdr_zor_userlist_t(x, &list, h);
                       });
}

int zor_containerinfo(zorConn *conn, zor_container_info_reply_t *list) {
    if (!conn || !list) return fail(1);
    zor_container_info_reply_t got{};
    // The request has no body. The reply is decoded into a local, so a failure leaves *list
    // untouched.
    if (zor_request(conn, kContainerInfo, 0, nullptr, with(xdr_zor_container_info_reply, &got)) < 0)
        return -1;
    // The id is the record's first field, so the id order applies to records.
    if (got.count > 1)
        qsort(got.containers, static_cast<size_t>(got.count), sizeof(zor_container_t),
              zor_cmpcontainerid);
    *list = got;
    return 0;
}

int zor_controlhost(zorConn *conn, zor_controlhostreq_t *req) {
    if (!conn || !req || !req->host) return fail(1);
    return zor_request(conn, kControlHost, xdrlen_zor_controlhostreq(req),
                       with(xdr_zor_controlhostreq, req));
}

int zor_locate(zorConn *conn, const char *name, zor_clientinfo_t **clients) {
    // Cleared first so a failed call leaves null; a null name is sent as an empty string.
    if (!conn || !clients) return fail(1);
    *clients = nullptr;
    char *n = const_cast<char *>(name);
    zor_client_info_reply_t list{};
    if (zor_request(conn, kLocate, xdrlen_string(n), texts(&n),
                    with(xdr_zor_client_info_reply, &list)) < 0)
        return -1;
    *clients = list.clients;
    // Returns the number of clients, and the caller receives the decoded array.
    return list.count;
}

int zor_gethostinfo(zorConn *conn, zor_hostinforeq_t *req, zor_hostinfo_t **hosts,
                    char ***attrNames) {
    if (!conn || !req || !hosts || !attrNames) return fail(1);
    zor_hostinfo_reply_t reply{};
    if (zor_request(conn, kHostInfo, xdrlen_zor_hostinforeq(req), with(xdr_zor_hostinforeq, req),
                    with(xdr_zor_hostinfo_reply, &reply)) < 0)
        return -1;
    *hosts = reply.hosts;
    *attrNames = reply.attrNames;
    // Returns the host count; the hosts and attribute names pass to the caller.
    return reply.hostCount;
}

int zor_hostsummary(zorConn *conn, zor_hostsummary_t *summary) {
    if (!conn || !summary) return fail(1);
    // The request has no body, and the reply is decoded straight into the caller's record.
    return zor_request(conn, kHostSummary, 0, nullptr, with(xdr_zor_hostsummary, summary));
}

int zor_masterlist(zorConn *conn, zor_masterlist_t *list) {
    if (!conn || !list) return fail(1);
    return zor_request(conn, kMasterList, 0, nullptr, with(xdr_zor_masterlist, list));
}

int zor_hosttype(zorConn *conn, zor_hosttypes_t *types) {
    if (!conn || !types) return fail(1);
    return zor_request(conn, kHostTypes, 0, nullptr, with(xdr_zor_hosttypes, types));
}

int zor_getconsumertree(zorConn *conn, int *which, char **reply) {
    if (!conn || !which || !reply) return fail(1);
    *reply = nullptr;
    return zor_request(conn, kConsumerTree, xdrlen_zor_consumertreereq(which),
                       with(xdr_zor_consumertreereq, which), with(xdr_zor_csmtree_reply, reply));
}

int zor_clientremove(zorConn *conn, const char *name) {
    if (!conn || !name) return fail(1);
    char *n = const_cast<char *>(name);
    return zor_request(conn, kClientRemove, xdrlen_string(n), texts(&n));
}

int zor_verifyconsumerpath(zorConn *conn, const char *path, const char *group) {
    if (!conn || !path) return fail(1);
    char *p = const_cast<char *>(path);
    char *g = const_cast<char *>(group);
    // group may be null and then goes out as an empty string.
    return zor_request(conn, kVerifyPath, xdrlen_string(p) + xdrlen_string(g), texts(&p, &g));
}

int zor_verifyresreq(zorConn *conn, const char *resreq) {
    if (!conn || !resreq) return fail(1);
    char *r = const_cast<char *>(resreq);
    return zor_request(conn, kVerifyResreq, xdrlen_string(r), texts(&r));
}
