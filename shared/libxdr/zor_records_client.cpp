/*
 * Codes the kernel's client-facing records (cluster name, registration, allocations, reclaims,
 * host information, execution passwords, clients and consumer trees) in the stream's encode,
 * decode and free passes, and estimates their encoded size. Most public coders hand a private body
 * to codeEmbedded, which zeroes the record before a decode and releases a partial one on failure;
 * pointer records go through codePointer instead. Arrays follow one sequence: codeCount checks the
 * count against the bytes left, prepareArray allocates on decode, eachElement codes the elements,
 * and releaseArray frees the array on the free pass, after which the count is set to 0. Many
 * nested records travel inside sections coded by xdr_zor_section.
 */
#include "shared/libxdr/zor_records_client.h"

#include <cstdlib>
#include <cstring>

#include "shared/rt/zor_assert.h"

namespace {

// Fewest wire bytes of one element of each array, so that a count the stream
// cannot hold is refused before anything is allocated for it.
constexpr int kMinString = 4;
// A host coded inline is a string (at least its length word) and an int slot count, so at least 4
// + 4 bytes.
constexpr int kMinHostInline = 8;     // name, slots
constexpr int kMinHostSection = 12;   // section word, name, slots
// One index of an allocation carries a host section (12) and an attribute-list section, whose
// section word and count make 8, so each count unit claims 20 bytes.
constexpr int kMinHostPair = 12 + 8;  // host section and attribute-list section
constexpr int kMinAllocreq = 32;      // four strings, four ints
// Section word 4, three strings 12, the request's section word and request 4 + 32, host count 4,
// blocked count 4: 60 bytes in all.
constexpr int kMinAllocation = 4 + 12 + (4 + kMinAllocreq) + 4 + 4;  // in its section
constexpr int kMinSubDemand = 16;                                    // two ints, two strings
constexpr int kMinReclaimEntry = 16;                                 // two strings, flags, count
// An extended entry adds the candidate count word.
constexpr int kMinReclaimExtEntry = kMinReclaimEntry + 4;
constexpr int kMinValue = 8;        // tag and the smallest value
constexpr int kMinHostinfo = 12;    // section word, name, state
constexpr int kMinNamedCount = 8;   // name, count
constexpr int kMinClientinfo = 16;  // section word, three strings
constexpr int kMinClientstat = 28;
constexpr int kMinTree = 16;
constexpr int kMinTreenode = 16;

bool isDecode(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}
bool isFree(const XDR *xdrs) {
    return xdrs->x_op == XDR_FREE;
}

// The signature of a record body, as codeEmbedded, codePointer and decodeNew take it.
template <class T>
using Body = bool_t (*)(XDR *, T *, zor_msghdr *);

// Codes an array count. Decoding refuses a negative count and one whose
// elements cannot fit in what is left; encoding refuses a negative count.
// The free pass leaves the count to the caller.
bool_t codeCount(XDR *xdrs, int *count, int minWire) {
    // The free pass reads nothing, so the count already in the record drives the steps that
    // follow.
    if (isFree(xdrs)) return TRUE;
    if (!zor_xdr_int(xdrs, count)) return FALSE;
    // With kMinString, a count of 1000 strings claims at least 4000 bytes; fewer left means the
    // count is refused before any allocation.
    return zor_xdr_countfits(xdrs, *count, minWire);
}

// Decoding allocates count + spare zero-filled elements (nothing for none);
// encoding needs an array whenever the count is positive.
template <class T>
bool_t prepareArray(XDR *xdrs, T **array, int count, int spare = 0) {
    // The array pointer is reset first, so a failed decode never leaves a stale pointer behind;
    // calloc's zeros let a later free pass see null strings and pointers.
    if (isDecode(xdrs)) {
        *array = nullptr;
        // Summed in size_t so that count plus spare cannot overflow an int; codeCount has already
        // refused a negative count.
        size_t n = static_cast<size_t>(count) + static_cast<size_t>(spare);
        // An empty array decodes as null, which eachElement and the free pass accept for a count
        // of 0.
        if (n == 0) return TRUE;
        *array = static_cast<T *>(calloc(n, sizeof(T)));
        return *array != nullptr;
    }
    // Encoding a positive count with no array fails before any element is written.
    if (xdrs->x_op == XDR_ENCODE) return count == 0 || *array != nullptr;
    return TRUE;
}

// Codes the elements in order; the first failure ends it. The free pass visits
// every element there is and never fails.
template <class T, class F>
bool_t eachElement(XDR *xdrs, T *array, int count, F code) {
    // A null array is fine only for a count of 0 or less, or on the free pass, which then has
    // nothing to visit.
    if (!array) return count <= 0 || isFree(xdrs);
    for (int i = 0; i < count; i++)
        if (!code(&array[i]) && !isFree(xdrs)) return FALSE;
    return TRUE;
}

template <class T>
void releaseArray(XDR *xdrs, T **array) {
    // Acts only on the free pass, so callers can call it unconditionally after coding; the
    // elements' contents were released by eachElement before this.
    if (!isFree(xdrs)) return;
    free(*array);
    *array = nullptr;
}

bool_t codeStrings(XDR *xdrs, char **strings, int count) {
    return eachElement(xdrs, strings, count, [xdrs](char **s) { return xdr_string2(xdrs, s); });
}

// An int count followed by that many strings.
bool_t codeStringArray(XDR *xdrs, int *count, char ***strings) {
    // The order is count, array, then strings; a failure at any step stops the rest.
    if (!codeCount(xdrs, count, kMinString) || !prepareArray(xdrs, strings, *count) ||
        !codeStrings(xdrs, *strings, *count))
        return FALSE;
    // After the free pass the array is null and the count 0, so a second free pass does nothing.
    releaseArray(xdrs, strings);
    if (isFree(xdrs)) *count = 0;
    return TRUE;
}

template <class F>
void withFreeStream(F run) {
    // A memory stream with no buffer in free mode, for releasing what a failed decode filled when
    // no free stream is at hand.
    XDR freeing;
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    run(&freeing);
    xdr_destroy(&freeing);
}

// An embedded record: decoding starts from zeros, and a decode that fails
// releases what it had filled before it returns 0.
template <class T>
bool_t codeEmbedded(XDR *xdrs, T *record, zor_msghdr *header, Body<T> body) {
    // A null stream or record fails before anything is touched.
    if (!xdrs || !record) return FALSE;
    // Zeroing first means the body's free pass meets only pointers the decode itself filled.
    if (isDecode(xdrs)) memset(record, 0, sizeof *record);
    if (body(xdrs, record, header)) return TRUE;
    // Only a failed decode is released here; a failed encode leaves the record as it was.
    if (isDecode(xdrs)) xdr_freeRecord(body, record, header);
    return FALSE;
}

// A pointer record: decoding allocates it and stores it only on success; the
// free pass frees it and clears the pointer.
template <class T>
bool_t codePointer(XDR *xdrs, T **record, zor_msghdr *header, Body<T> body) {
    if (!xdrs || !record) return FALSE;
    switch (xdrs->x_op) {
        case XDR_FREE:
            // A null pointer is nothing to free and still succeeds.
            if (*record) {
                body(xdrs, *record, header);
                free(*record);
                *record = nullptr;
            }
            return TRUE;
        case XDR_ENCODE:
            // Encoding a null pointer fails.
            return *record && body(xdrs, *record, header);
        case XDR_DECODE: {
            // The record is decoded into a fresh shell so that *record stays untouched on failure;
            // codeEmbedded releases the contents, and the shell is freed here.
            T *fresh = static_cast<T *>(calloc(1, sizeof(T)));
            if (!fresh) return FALSE;
            if (!codeEmbedded(xdrs, fresh, header, body)) {
                free(fresh);
                return FALSE;
            }
            *record = fresh;
            return TRUE;
        }
    }
    // An operation other than the three fails.
    return FALSE;
}

template <class T>
T *decodeNew(XDR *xdrs, zor_msghdr *header, Body<T> body) {
    // Only a decode stream gives a record; codePointer leaves the pointer null on failure, so null
    // is returned then.
    if (!xdrs || !isDecode(xdrs)) return nullptr;
    T *record = nullptr;
    codePointer(xdrs, &record, header, body);
    return record;
}

// ---- cluster name, registration ----

bool_t zornameBody(XDR *xdrs, zorname_t *name, zor_msghdr *header) {
    // Coding needs the header for its version; the free pass can run without one.
    if (!header && !isFree(xdrs)) return FALSE;
    if (!xdr_string2(xdrs, &name->cluster) || !xdr_string2(xdrs, &name->master) ||
        !xdr_float(xdrs, &name->version))
        return FALSE;
    // Older daemons send no level.
    if (isFree(xdrs) || header->version < 4) return TRUE;
    return xdr_u_short(xdrs, &name->level);
}

bool_t registerreqBody(XDR *xdrs, zor_registerreq_t *req, zor_msghdr *) {
    // The free pass clears callbacks, which is not on the wire, and flags before the strings are
    // freed.
    if (isFree(xdrs)) {
        req->callbacks = nullptr;
        req->flags = 0;
    }
    return xdr_string2(xdrs, &req->name) && xdr_string2(xdrs, &req->description) &&
           zor_xdr_int(xdrs, &req->flags) && zor_xdr_int(xdrs, &req->timeout);
}

// ---- allocations ----

// The allocation's request travels in a section and is allocated by the decoder.
bool_t codeAllocationRequest(XDR *xdrs, zor_allocreq_t **request, zor_msghdr *header) {
    // The request is a pointer: decoding allocates it and the free pass frees it, separately from
    // the allocation that holds it.
    switch (xdrs->x_op) {
        case XDR_FREE:
            if (*request) {
                // The request's own strings and sub-demands are released by its coder in free mode
                // before its shell is freed.
                xdr_zor_allocreq(xdrs, *request, header);
                free(*request);
                *request = nullptr;
            }
            return TRUE;
        case XDR_ENCODE:
            return *request && xdr_zor_section(xdrs, *request, header, xdr_zor_allocreq);
        case XDR_DECODE:
            *request = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
            return *request && xdr_zor_section(xdrs, *request, header, xdr_zor_allocreq);
    }
    return FALSE;
}

bool_t allocationBody(XDR *xdrs, zor_allocation_t *a, zor_msghdr *header) {
    if (!xdr_string2(xdrs, &a->allocId) || !xdr_string2(xdrs, &a->client) ||
        !xdr_string2(xdrs, &a->user) || !codeAllocationRequest(xdrs, &a->request, header))
        return FALSE;

    // Hosts and attribute lists share one count, so both arrays are sized alike; each index claims
    // 20 bytes.
    if (!codeCount(xdrs, &a->count, kMinHostPair) || !prepareArray(xdrs, &a->host, a->count) ||
        !prepareArray(xdrs, &a->hostattr, a->count))
        return FALSE;
    // All hosts first, then all attribute lists: two runs, not interleaved.
    if (!eachElement(
            xdrs, a->host, a->count,
            [&](zor_host_t *h) { return xdr_zor_section(xdrs, h, header, xdr_zor_host); }) ||
        !eachElement(xdrs, a->hostattr, a->count, [&](zor_hostattr_t *h) {
            return xdr_zor_section(xdrs, h, header, xdr_zor_hostattr);
        }))
        return FALSE;
    releaseArray(xdrs, &a->host);
    releaseArray(xdrs, &a->hostattr);
    if (isFree(xdrs)) a->count = 0;

    // The blocked strings come last, after both host runs.
    return codeStringArray(xdrs, &a->blockedCount, &a->blocked);
}

bool_t allocationInfoReplyBody(XDR *xdrs, zor_allocation_info_reply_t *list, zor_msghdr *header) {
    // Each allocation travels in its own section; each claims at least 60 bytes.
    if (!codeCount(xdrs, &list->count, kMinAllocation) ||
        !prepareArray(xdrs, &list->allocations, list->count) ||
        !eachElement(xdrs, list->allocations, list->count, [&](zor_allocation_t *a) {
            return xdr_zor_section(xdrs, a, header, xdr_zor_allocation);
        }))
        return FALSE;
    releaseArray(xdrs, &list->allocations);
    if (isFree(xdrs)) list->count = 0;
    return TRUE;
}

// ---- reclaims ----

// Fields both entry forms share: allocId, consumer, flags, then the hosts inline.
template <class E>
bool_t reclaimEntryHead(XDR *xdrs, E *e, zor_msghdr *header) {
    // Hosts here are inline, without sections, so each claims only 8 bytes.
    if (!xdr_string2(xdrs, &e->allocId) || !xdr_string2(xdrs, &e->consumer) ||
        !zor_xdr_int(xdrs, &e->flags) || !codeCount(xdrs, &e->count, kMinHostInline) ||
        !prepareArray(xdrs, &e->hosts, e->count) ||
        !eachElement(xdrs, e->hosts, e->count,
                     [&](zor_host_t *h) { return xdr_zor_host(xdrs, h, header); }))
        return FALSE;
    releaseArray(xdrs, &e->hosts);
    if (isFree(xdrs)) e->count = 0;
    return TRUE;
}

bool_t reclaimEntryBody(XDR *xdrs, zor_reclaim_entry_t *e, zor_msghdr *header) {
    return reclaimEntryHead(xdrs, e, header);
}

bool_t reclaimExtEntryBody(XDR *xdrs, zor_reclaim_ext_entry_t *e, zor_msghdr *header) {
    // The extended entry is the plain one followed by a count and candidate strings.
    return reclaimEntryHead(xdrs, e, header) &&
           codeStringArray(xdrs, &e->candidateCount, &e->candidates);
}

bool_t codeReclaimEntry(XDR *xdrs, zor_reclaim_entry_t *e, zor_msghdr *header) {
    return codeEmbedded(xdrs, e, header, reclaimEntryBody);
}

// Extended entries are pointers: the entries array holds one pointer per entry, and codePointer
// allocates and frees each one.
bool_t codeReclaimExtEntry(XDR *xdrs, zor_reclaim_ext_entry_t **e, zor_msghdr *header) {
    return codePointer(xdrs, e, header, reclaimExtEntryBody);
}

template <class R, class E>
bool_t reclaimEventBody(XDR *xdrs, R *r, zor_msghdr *header, int minEntry,
                        bool_t (*codeEntry)(XDR *, E *, zor_msghdr *)) {
    // Entries come first, then the client and timeout of the whole event.
    if (!codeCount(xdrs, &r->count, minEntry) || !prepareArray(xdrs, &r->entries, r->count) ||
        !eachElement(xdrs, r->entries, r->count, [&](E *e) { return codeEntry(xdrs, e, header); }))
        return FALSE;
    releaseArray(xdrs, &r->entries);
    if (isFree(xdrs)) r->count = 0;
    return xdr_string2(xdrs, &r->client) && zor_xdr_int(xdrs, &r->timeout);
}

bool_t reclaimBody(XDR *xdrs, zor_reclaim_t *r, zor_msghdr *header) {
    return reclaimEventBody(xdrs, r, header, kMinReclaimEntry, codeReclaimEntry);
}

bool_t reclaimExtBody(XDR *xdrs, zor_reclaim_ext_t *r, zor_msghdr *header) {
    return reclaimEventBody(xdrs, r, header, kMinReclaimExtEntry, codeReclaimExtEntry);
}

// Each entry is followed by its own timeout.
template <class L, class E>
bool_t reclaimListBody(XDR *xdrs, L *list, zor_msghdr *header, int minEntry,
                       bool_t (*codeEntry)(XDR *, E *, zor_msghdr *)) {
    // Each entry is paired with a timeout int, so a plain entry claims 16 + 4 = 20 bytes and an
    // extended one 24.
    if (!codeCount(xdrs, &list->count, minEntry + 4) ||
        !prepareArray(xdrs, &list->entries, list->count) ||
        !prepareArray(xdrs, &list->timeouts, list->count))
        return FALSE;
    // The free pass walks every entry without a stream check, then frees both arrays and zeroes
    // the count.
    if (isFree(xdrs)) {
        if (list->entries)
            for (int i = 0; i < list->count; i++) codeEntry(xdrs, &list->entries[i], header);
        releaseArray(xdrs, &list->entries);
        releaseArray(xdrs, &list->timeouts);
        list->count = 0;
        return TRUE;
    }
    // On the wire each entry is immediately followed by its timeout, not as two runs.
    for (int i = 0; i < list->count; i++)
        if (!codeEntry(xdrs, &list->entries[i], header) || !zor_xdr_int(xdrs, &list->timeouts[i]))
            return FALSE;
    return TRUE;
}

bool_t reclaimInfoReplyBody(XDR *xdrs, zor_reclaim_info_reply_t *list, zor_msghdr *header) {
    return reclaimListBody(xdrs, list, header, kMinReclaimEntry, codeReclaimEntry);
}

bool_t reclaimExtInfoReplyBody(XDR *xdrs, zor_reclaim_ext_info_reply_t *list, zor_msghdr *header) {
    return reclaimListBody(xdrs, list, header, kMinReclaimExtEntry, codeReclaimExtEntry);
}

// ---- registration reply ----

template <bool Extended>
bool_t registerreplyBody(XDR *xdrs, zor_registerreply_t *r, zor_msghdr *header) {
    // The free pass releases each part with its own coder directly, without xdr_zor_section, and
    // frees only the reclaim list the variant carries.
    if (isFree(xdrs)) {
        xdr_zor_registerreq(xdrs, &r->client, header);
        xdr_zor_allocation_info_reply(xdrs, &r->allocations, header);
        xdr_zor_container_info_reply(xdrs, &r->containers, header);
        if (Extended)
            xdr_zor_reclaim_ext_info_reply(xdrs, &r->reclaimsExt, header);
        else
            xdr_zor_reclaim_info_reply(xdrs, &r->reclaims, header);
        return TRUE;
    }
    // The parts go in this order, each in its own section: registration, allocations, containers,
    // then one reclaim list.
    if (!xdr_zor_section(xdrs, &r->client, header, xdr_zor_registerreq) ||
        !xdr_zor_section(xdrs, &r->allocations, header, xdr_zor_allocation_info_reply) ||
        !xdr_zor_section(xdrs, &r->containers, header, xdr_zor_container_info_reply))
        return FALSE;
    // The template argument chooses which reclaim list travels; the two estimators below match
    // this with four section words.
    if (Extended)
        return xdr_zor_section(xdrs, &r->reclaimsExt, header, xdr_zor_reclaim_ext_info_reply);
    return xdr_zor_section(xdrs, &r->reclaims, header, xdr_zor_reclaim_info_reply);
}

// ---- reallocation and release ----

bool_t codeSubDemands(XDR *xdrs, int *count, zor_alloc_sub_demand_t ***subs, zor_msghdr *header) {
    // Each sub-demand directly, without a section.
    if (!codeCount(xdrs, count, kMinSubDemand) || !prepareArray(xdrs, subs, *count) ||
        !eachElement(xdrs, *subs, *count, [&](zor_alloc_sub_demand_t **s) {
            return xdr_zor_alloc_sub_demand(xdrs, s, header);
        }))
        return FALSE;
    releaseArray(xdrs, subs);
    if (isFree(xdrs)) *count = 0;
    return TRUE;
}

bool_t reallocreqBody(XDR *xdrs, zor_reallocreq_t *req, zor_msghdr *header) {
    if (!xdr_string2(xdrs, &req->allocId) || !zor_xdr_int(xdrs, &req->min) ||
        !zor_xdr_int(xdrs, &req->max) || !zor_xdr_int(xdrs, &req->flags))
        return FALSE;
    // Sub-demands travel only when the flags have bit 8 set: flags 9 sends them, flags 1 does not.
    if (!(req->flags & ZOR_SUBDEMAND_FLAG)) return TRUE;
    return codeSubDemands(xdrs, &req->count, &req->subDemands, header);
}

bool_t releasereqBody(XDR *xdrs, zor_releasereq_t *req, zor_msghdr *header) {
    // Unlike the reallocation request, the host count comes before the flags; hosts are in
    // sections, so each claims at least 12 bytes.
    if (!xdr_string2(xdrs, &req->allocId) || !codeCount(xdrs, &req->count, kMinHostSection) ||
        !zor_xdr_int(xdrs, &req->flags) || !prepareArray(xdrs, &req->hosts, req->count) ||
        !eachElement(xdrs, req->hosts, req->count,
                     [&](zor_host_t *h) { return xdr_zor_section(xdrs, h, header, xdr_zor_host); }))
        return FALSE;
    releaseArray(xdrs, &req->hosts);
    if (isFree(xdrs)) req->count = 0;
    if (!(req->flags & ZOR_SUBDEMAND_FLAG)) return TRUE;
    // The sub-demand count is subCount, not the host count.
    return codeSubDemands(xdrs, &req->subCount, &req->subDemands, header);
}

// ---- host information ----

bool_t hostinforeqBody(XDR *xdrs, zor_hostinforeq_t *req, zor_msghdr *) {
    // The free pass stops at the first null name, because the decoded array has one spare null
    // slot after its entries.
    if (!xdr_string2(xdrs, &req->resreq)) return FALSE;
    if (isFree(xdrs)) {
        // The decoded array ends with a null entry.
        for (int i = 0; req->names && i < req->count && req->names[i]; i++)
            xdr_string2(xdrs, &req->names[i]);
        releaseArray(xdrs, &req->names);
        req->count = 0;
        return TRUE;
    }
    // The spare slot from prepareArray stays null and ends the names.
    return codeCount(xdrs, &req->count, kMinString) &&
           prepareArray(xdrs, &req->names, req->count, 1) &&
           codeStrings(xdrs, req->names, req->count);
}

// One host of the reply; the reply, passed along by its section, says how
// many values each host carries.
bool_t hostinfoBody(XDR *xdrs, zor_hostinfo_t *e, zor_hostinfo_reply_t *reply) {
    // A host has no count of its own; the reply's attrCount says how many values follow.
    int n = reply->attrCount;
    if (!xdr_string2(xdrs, &e->host) || !zor_xdr_int(xdrs, &e->state)) return FALSE;
    // Only decoding checks that n values fit; encoding trusts the reply's count.
    if (isDecode(xdrs) && !zor_xdr_countfits(xdrs, n, kMinValue)) return FALSE;
    if (!prepareArray(xdrs, &e->values, n) ||
        !eachElement(xdrs, e->values, n, [xdrs](zor_value_t *v) { return xdr_zor_value(xdrs, v); }))
        return FALSE;
    releaseArray(xdrs, &e->values);
    return TRUE;
}

// Like codeEmbedded but with the reply as an extra argument, which xdr_freeRecord's body form
// cannot carry.
bool_t codeHostinfo(XDR *xdrs, zor_hostinfo_t *e, zor_msghdr *, zor_hostinfo_reply_t *reply) {
    if (!e || !reply) return FALSE;
    if (isDecode(xdrs)) memset(e, 0, sizeof *e);
    if (hostinfoBody(xdrs, e, reply)) return TRUE;
    // A failed decode is released by running the same body through a separate free stream.
    if (isDecode(xdrs)) withFreeStream([&](XDR *freeing) { hostinfoBody(freeing, e, reply); });
    return FALSE;
}

bool_t hostinfoReplyBody(XDR *xdrs, zor_hostinfo_reply_t *reply, zor_msghdr *header) {
    // Both arrays get one entry more than their count: the names end with a null.
    if (!codeCount(xdrs, &reply->attrCount, kMinString) ||
        !prepareArray(xdrs, &reply->attrNames, reply->attrCount, 1) ||
        !codeStrings(xdrs, reply->attrNames, reply->attrCount))
        return FALSE;
    // On the free pass the names are freed here, but attrCount is zeroed only at the end, because
    // each host still needs it to release its values.
    releaseArray(xdrs, &reply->attrNames);
    if (!codeCount(xdrs, &reply->hostCount, kMinHostinfo) ||
        !prepareArray(xdrs, &reply->hosts, reply->hostCount, 1) ||
        !eachElement(xdrs, reply->hosts, reply->hostCount, [&](zor_hostinfo_t *e) {
            // The reply itself rides along with each section so that codeHostinfo sees attrCount,
            // which must therefore be decoded before the hosts.
            return xdr_zor_section(xdrs, e, header, codeHostinfo, reply);
        }))
        return FALSE;
    releaseArray(xdrs, &reply->hosts);
    if (isFree(xdrs)) reply->attrCount = reply->hostCount = 0;
    return TRUE;
}

// A count, then name and count pairs.
bool_t codeNamedCounts(XDR *xdrs, int *count, char ***names, int **values) {
    // Names and values share one count; each pair claims 8 bytes.
    if (!codeCount(xdrs, count, kMinNamedCount) || !prepareArray(xdrs, names, *count) ||
        !prepareArray(xdrs, values, *count))
        return FALSE;
    if (isFree(xdrs)) {
        // Only the names hold memory inside; the values are plain ints freed with their array.
        codeStrings(xdrs, *names, *count);
        releaseArray(xdrs, names);
        releaseArray(xdrs, values);
        *count = 0;
        return TRUE;
    }
    // Each name is immediately followed by its count, pair by pair.
    for (int i = 0; i < *count; i++)
        if (!xdr_string2(xdrs, &(*names)[i]) || !zor_xdr_int(xdrs, &(*values)[i])) return FALSE;
    return TRUE;
}

bool_t hostsummaryBody(XDR *xdrs, zor_hostsummary_t *s, zor_msghdr *) {
    // The free pass also clears total, which holds no memory.
    if (isFree(xdrs)) s->total = 0;
    return zor_xdr_int(xdrs, &s->total) &&
           codeNamedCounts(xdrs, &s->stateCount, &s->stateNames, &s->stateHosts) &&
           codeNamedCounts(xdrs, &s->utCount, &s->utNames, &s->utHosts);
}

bool_t masterlistBody(XDR *xdrs, zor_masterlist_t *m, zor_msghdr *) {
    // The master name comes first, then the candidate count and names.
    return xdr_string2(xdrs, &m->master) && codeStringArray(xdrs, &m->count, &m->candidates);
}

bool_t hosttypesBody(XDR *xdrs, zor_hosttypes_t *t, zor_msghdr *) {
    return codeStringArray(xdrs, &t->count, &t->types);
}

bool_t controlhostreqBody(XDR *xdrs, zor_controlhostreq_t *req, zor_msghdr *) {
    return xdr_string2(xdrs, &req->host) && zor_xdr_int(xdrs, &req->op) &&
           xdr_string2(xdrs, &req->message);
}

// ---- execution password ----

bool_t setpassreqBody(XDR *xdrs, zor_setpassreq_t *req, zor_msghdr *) {
    // The user and length are coded before the bytes on every pass.
    if (!xdr_string2(xdrs, &req->user) || !zor_xdr_int(xdrs, &req->length)) return FALSE;
    switch (xdrs->x_op) {
        case XDR_FREE:
            // The free pass frees the password whatever the length says.
            free(req->password);
            req->password = nullptr;
            req->length = 0;
            return TRUE;
        case XDR_ENCODE:
            // Encoding refuses a negative length, or a positive one with no bytes.
            if (req->length < 0 || (req->length > 0 && !req->password)) return FALSE;
            break;
        case XDR_DECODE:
            // Decoding refuses a length of 0 or less, and one longer than the bytes left: a length
            // of 10 with 8 bytes left fails before allocation.
            if (req->length <= 0 || static_cast<u_int>(req->length) > zor_xdr_remaining(xdrs))
                return FALSE;
            // One byte more than the length, zero-filled, so the password ends with a NUL.
            req->password = static_cast<char *>(calloc(static_cast<size_t>(req->length) + 1, 1));
            if (!req->password) return FALSE;
            break;
    }
    // The bytes follow without a length word of their own.
    return xdr_opaque(xdrs, req->password, static_cast<u_int>(req->length));
}

// ---- clients ----

bool_t clientinfoBody(XDR *xdrs, zor_clientinfo_t *c, zor_msghdr *) {
    return xdr_string2(xdrs, &c->name) && xdr_string2(xdrs, &c->peer) &&
           xdr_string2(xdrs, &c->description);
}

// Adapts the header-less clientinfo coder to the body form that xdr_zor_section takes.
bool_t clientinfoInSection(XDR *xdrs, zor_clientinfo_t *c, zor_msghdr *) {
    return xdr_zor_clientinfo(xdrs, c);
}

bool_t clientInfoReplyBody(XDR *xdrs, zor_client_info_reply_t *list, zor_msghdr *header) {
    // Each client travels in a section; each claims at least 16 bytes.
    if (!codeCount(xdrs, &list->count, kMinClientinfo) ||
        !prepareArray(xdrs, &list->clients, list->count) ||
        !eachElement(xdrs, list->clients, list->count, [&](zor_clientinfo_t *c) {
            return xdr_zor_section(xdrs, c, header, clientinfoInSection);
        }))
        return FALSE;
    releaseArray(xdrs, &list->clients);
    if (isFree(xdrs)) list->count = 0;
    return TRUE;
}

bool_t clientstatBody(XDR *xdrs, zor_clientstat_t *c, zor_msghdr *) {
    return xdr_string2(xdrs, &c->name) && xdr_string2(xdrs, &c->description) &&
           zor_xdr_int(xdrs, &c->channel) && zor_xdr_int(xdrs, &c->state) &&
           zor_xdr_int(xdrs, &c->flags) && xdr_string2(xdrs, &c->user) &&
           zor_xdr_int(xdrs, &c->timeout);
}

// ---- consumer trees ----

bool_t treestatBody(XDR *xdrs, zor_treestat_t *s) {
    // The fields are coded in this fixed order: two doubles among nine ints.
    return zor_xdr_int(xdrs, &s->i1) && zor_xdr_double(xdrs, &s->d1) && zor_xdr_int(xdrs, &s->i2) &&
           zor_xdr_int(xdrs, &s->i3) && zor_xdr_int(xdrs, &s->i4) && zor_xdr_double(xdrs, &s->d2) &&
           zor_xdr_int(xdrs, &s->i5) && zor_xdr_int(xdrs, &s->i6) && zor_xdr_int(xdrs, &s->i7) &&
           zor_xdr_int(xdrs, &s->i8) && zor_xdr_int(xdrs, &s->i9);
}

bool_t treenodeBody(XDR *xdrs, zor_treenode_t *n, zor_msghdr *) {
    if (!xdr_string2(xdrs, &n->name) || !xdr_string2(xdrs, &n->text)) return FALSE;
    // The free pass frees the optional statistics; strings are already released above.
    if (isFree(xdrs)) {
        free(n->stats);
        n->stats = nullptr;
        return TRUE;
    }
    // A flag word says whether statistics follow: encoding sends whether stats is set, and
    // decoding allocates stats only when it reads true.
    bool_t present = n->stats != nullptr;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (present) {
        if (isDecode(xdrs)) {
            n->stats = static_cast<zor_treestat_t *>(calloc(1, sizeof(zor_treestat_t)));
            if (!n->stats) return FALSE;
        }
        if (!treestatBody(xdrs, n->stats)) return FALSE;
    }
    // The value comes after the optional statistics.
    return zor_xdr_int(xdrs, &n->value);
}

bool_t codeTreenode(XDR *xdrs, zor_treenode_t *n, zor_msghdr *header) {
    // Nodes are coded as embedded records, so a node that fails to decode releases what it filled.
    return codeEmbedded(xdrs, n, header, treenodeBody);
}

bool_t treeBody(XDR *xdrs, zor_tree_t *t, zor_msghdr *header) {
    // Name, text and value, then the node count and nodes; each node claims at least 16 bytes.
    if (!xdr_string2(xdrs, &t->name) || !xdr_string2(xdrs, &t->text) ||
        !zor_xdr_int(xdrs, &t->value) || !codeCount(xdrs, &t->nodeCount, kMinTreenode) ||
        !prepareArray(xdrs, &t->nodes, t->nodeCount) ||
        !eachElement(xdrs, t->nodes, t->nodeCount,
                     [&](zor_treenode_t *n) { return codeTreenode(xdrs, n, header); }))
        return FALSE;
    releaseArray(xdrs, &t->nodes);
    if (isFree(xdrs)) t->nodeCount = 0;
    return TRUE;
}

// ---- estimates ----

template <class E>
int reclaimEntryHeadLen(const E *e) {
    // 8: the flags and the host count.
    int len = xdrlen_string(e->allocId) + xdrlen_string(e->consumer) + 8;
    // Hosts are inline here, with no section word.
    for (int i = 0; e->hosts && i < e->count; i++) len += xdrlen_zor_host(&e->hosts[i]);
    return len;
}

int stringsLen(char *const *strings, int count) {
    int len = 0;
    // A null array adds nothing, whatever the count.
    for (int i = 0; strings && i < count; i++) len += xdrlen_string(strings[i]);
    return len;
}

int subDemandsLen(zor_alloc_sub_demand_t *const *subs, int count) {
    int len = 0;
    for (int i = 0; subs && i < count; i++) len += xdrlen_zor_alloc_sub_demand(subs[i]);
    return len;
}

}  // namespace

// ---- coders ----

bool_t xdr_zorname(XDR *xdrs, zorname_t *name, zor_msghdr *header) {
    return codeEmbedded(xdrs, name, header, zornameBody);
}

zorname_t *xdr_zorname_a(XDR *xdrs, zor_msghdr *header) {
    if (!xdrs || !isDecode(xdrs)) return nullptr;
    // On allocation failure the assertion stops the program rather than returning null.
    auto *name = static_cast<zorname_t *>(calloc(1, sizeof(zorname_t)));
    ZOR_ASSERT(name != nullptr);
    // A failed decode has released the name's contents, so only the shell is freed here.
    if (!xdr_zorname(xdrs, name, header)) {
        free(name);
        return nullptr;
    }
    return name;
}

bool_t xdr_zor_registerreq(XDR *xdrs, zor_registerreq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, registerreqBody);
}

bool_t xdr_zor_allocation(XDR *xdrs, zor_allocation_t *alloc, zor_msghdr *header) {
    return codeEmbedded(xdrs, alloc, header, allocationBody);
}

bool_t xdr_zor_allocation_info_reply(XDR *xdrs, zor_allocation_info_reply_t *list,
                                     zor_msghdr *header) {
    return codeEmbedded(xdrs, list, header, allocationInfoReplyBody);
}

bool_t xdr_zor_reclaim(XDR *xdrs, zor_reclaim_t *reclaim, zor_msghdr *header) {
    return codeEmbedded(xdrs, reclaim, header, reclaimBody);
}

bool_t xdr_zor_reclaim_ext(XDR *xdrs, zor_reclaim_ext_t *reclaim, zor_msghdr *header) {
    return codeEmbedded(xdrs, reclaim, header, reclaimExtBody);
}

zor_reclaim_t *xdr_new_reclaim(XDR *xdrs, zor_msghdr *header) {
    return decodeNew(xdrs, header, reclaimBody);
}

zor_reclaim_ext_t *xdr_new_reclaim_ext(XDR *xdrs, zor_msghdr *header) {
    return decodeNew(xdrs, header, reclaimExtBody);
}

bool_t xdr_zor_reclaim_info_reply(XDR *xdrs, zor_reclaim_info_reply_t *list, zor_msghdr *header) {
    return codeEmbedded(xdrs, list, header, reclaimInfoReplyBody);
}

bool_t xdr_zor_reclaim_ext_info_reply(XDR *xdrs, zor_reclaim_ext_info_reply_t *list,
                                      zor_msghdr *header) {
    return codeEmbedded(xdrs, list, header, reclaimExtInfoReplyBody);
}

bool_t xdr_zor_registerreply(XDR *xdrs, zor_registerreply_t *reply, zor_msghdr *header) {
    return codeEmbedded(xdrs, reply, header, registerreplyBody<false>);
}

bool_t xdr_zor_registerreply_ext(XDR *xdrs, zor_registerreply_t *reply, zor_msghdr *header) {
    return codeEmbedded(xdrs, reply, header, registerreplyBody<true>);
}

bool_t xdr_zor_reallocreq(XDR *xdrs, zor_reallocreq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, reallocreqBody);
}

bool_t xdr_zor_releasereq(XDR *xdrs, zor_releasereq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, releasereqBody);
}

bool_t xdr_zor_hostinforeq(XDR *xdrs, zor_hostinforeq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, hostinforeqBody);
}

bool_t xdr_zor_hostinfo_reply(XDR *xdrs, zor_hostinfo_reply_t *reply, zor_msghdr *header) {
    return codeEmbedded(xdrs, reply, header, hostinfoReplyBody);
}

bool_t xdr_zor_hostsummary(XDR *xdrs, zor_hostsummary_t *summary, zor_msghdr *header) {
    return codeEmbedded(xdrs, summary, header, hostsummaryBody);
}

bool_t xdr_zor_masterlist(XDR *xdrs, zor_masterlist_t *list, zor_msghdr *header) {
    return codeEmbedded(xdrs, list, header, masterlistBody);
}

bool_t xdr_zor_hosttypes(XDR *xdrs, zor_hosttypes_t *types, zor_msghdr *header) {
    return codeEmbedded(xdrs, types, header, hosttypesBody);
}

bool_t xdr_zor_controlhostreq(XDR *xdrs, zor_controlhostreq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, controlhostreqBody);
}

bool_t xdr_zor_setpassreq(XDR *xdrs, zor_setpassreq_t *req, zor_msghdr *header) {
    return codeEmbedded(xdrs, req, header, setpassreqBody);
}

bool_t xdr_zor_clientinfo(XDR *xdrs, zor_clientinfo_t *info) {
    return codeEmbedded(xdrs, info, nullptr, clientinfoBody);
}

bool_t xdr_zor_client_info_reply(XDR *xdrs, zor_client_info_reply_t *list, zor_msghdr *header) {
    // The free pass needs no header; coding does.
    if (!header && xdrs && !isFree(xdrs)) return FALSE;
    return codeEmbedded(xdrs, list, header, clientInfoReplyBody);
}

bool_t xdr_zor_clientstat(XDR *xdrs, zor_clientstat_t *stat, zor_msghdr *header) {
    return codeEmbedded(xdrs, stat, header, clientstatBody);
}

bool_t xdr_zor_tree(XDR *xdrs, zor_tree_t *tree, zor_msghdr *header) {
    return codeEmbedded(xdrs, tree, header, treeBody);
}

// The count is -1 after any failure; a null result with a count of 0 means an empty list.
zor_clientstat_t *xdr_clients_a(XDR *xdrs, int *count, zor_msghdr *header) {
    if (!count) return nullptr;
    *count = -1;
    int n = 0;
    // Only decoding is allowed; each client claims at least 28 bytes.
    if (!xdrs || !isDecode(xdrs) || !zor_xdr_int(xdrs, &n) ||
        !zor_xdr_countfits(xdrs, n, kMinClientstat))
        return nullptr;
    if (n == 0) {
        *count = 0;
        return nullptr;
    }
    // On allocation failure the assertion stops the program.
    auto *clients = static_cast<zor_clientstat_t *>(calloc(n, sizeof(zor_clientstat_t)));
    ZOR_ASSERT(clients != nullptr);
    for (int i = 0; i < n; i++) {
        if (!xdr_zor_clientstat(xdrs, &clients[i], header)) {
            // Clients decoded before the failing one are freed here; the failing one released
            // itself through codeEmbedded.
            for (int j = 0; j < i; j++) xdr_freeRecord(xdr_zor_clientstat, &clients[j], header);
            free(clients);
            return nullptr;
        }
    }
    *count = n;
    return clients;
}

zor_tree_t *xdr_trees_a(XDR *xdrs, int *count, zor_msghdr *header) {
    if (!count) return nullptr;
    *count = -1;
    int n = 0;
    if (!xdrs || !isDecode(xdrs) || !zor_xdr_int(xdrs, &n) || !zor_xdr_countfits(xdrs, n, kMinTree))
        return nullptr;
    // An empty reply still yields one (empty) tree.
    auto *trees = static_cast<zor_tree_t *>(calloc(n > 0 ? n : 1, sizeof(zor_tree_t)));
    if (!trees) return nullptr;
    for (int i = 0; i < n; i++) {
        if (!xdr_zor_tree(xdrs, &trees[i], header)) {
            // Trees decoded before the failing one are released here; the failing tree released
            // itself.
            for (int j = 0; j < i; j++) xdr_freeRecord(xdr_zor_tree, &trees[j], header);
            free(trees);
            return nullptr;
        }
    }
    *count = n;
    return trees;
}

// ---- estimators ----

int xdrlen_zor_registerreq(const zor_registerreq_t *req) {
    if (!req) return 0;
    // 8: the flags and the timeout.
    return xdrlen_string(req->name) + xdrlen_string(req->description) + 8;
}

int xdrlen_zor_allocation(const zor_allocation_t *a) {
    if (!a) return 0;
    // 12: the request's section word, the host count and the blocked count.
    int len = xdrlen_string(a->allocId) + xdrlen_string(a->client) + xdrlen_string(a->user) +
              xdrlen_zor_allocreq(a->request) + 12;
    for (int i = 0; a->host && a->hostattr && i < a->count; i++)
        len += xdrlen_zor_host(&a->host[i]) + xdrlen_zor_hostattr(&a->hostattr[i]) + 8;
    return len + stringsLen(a->blocked, a->blockedCount);
}

int xdrlen_zor_allocation_info_reply(const zor_allocation_info_reply_t *list) {
    if (!list) return 0;
    int len = 4;
    for (int i = 0; list->allocations && i < list->count; i++)
        len += xdrlen_zor_allocation(&list->allocations[i]) + 4;
    return len;
}

int xdrlen_zor_reclaim_entry(const zor_reclaim_entry_t *entry) {
    if (!entry) return 0;
    return reclaimEntryHeadLen(entry);
}

int xdrlen_zor_reclaim_ext_entry(const zor_reclaim_ext_entry_t *entry) {
    if (!entry) return 0;
    // 4: the candidate count.
    return reclaimEntryHeadLen(entry) + 4 + stringsLen(entry->candidates, entry->candidateCount);
}

int xdrlen_zor_reclaim_info_reply(const zor_reclaim_info_reply_t *list) {
    if (!list) return 0;
    int len = 4;
    for (int i = 0; list->entries && i < list->count; i++)
        len += xdrlen_zor_reclaim_entry(&list->entries[i]) + 4;
    return len;
}

int xdrlen_zor_reclaim_ext_info_reply(const zor_reclaim_ext_info_reply_t *list) {
    if (!list) return 0;
    int len = 4;
    for (int i = 0; list->entries && i < list->count; i++)
        len += xdrlen_zor_reclaim_ext_entry(list->entries[i]) + 4;
    return len;
}

int xdrlen_zor_registerreply(const zor_registerreply_t *reply) {
    if (!reply) return 0;
    return xdrlen_zor_registerreq(&reply->client) +
           xdrlen_zor_allocation_info_reply(&reply->allocations) +
           xdrlen_zor_container_info_reply(&reply->containers) +
           xdrlen_zor_reclaim_info_reply(&reply->reclaims) + 4 * XDRLEN_SECTION;
}

int xdrlen_zor_registerreply_ext(const zor_registerreply_t *reply) {
    if (!reply) return 0;
    return xdrlen_zor_registerreq(&reply->client) +
           xdrlen_zor_allocation_info_reply(&reply->allocations) +
           xdrlen_zor_container_info_reply(&reply->containers) +
           xdrlen_zor_reclaim_ext_info_reply(&reply->reclaimsExt) + 4 * XDRLEN_SECTION;
}

int xdrlen_zor_reallocreq(const zor_reallocreq_t *req) {
    if (!req) return 0;
    // 12: min, max and flags.
    int len = xdrlen_string(req->allocId) + 12;
    // 4: the sub-demand count, coded only with the flag.
    if (req->flags & ZOR_SUBDEMAND_FLAG) len += 4 + subDemandsLen(req->subDemands, req->count);
    return len;
}

int xdrlen_zor_releasereq(const zor_releasereq_t *req) {
    if (!req) return 0;
    // 12: host count and flags, plus the sub-demand count when the flag is set; without it the
    // bound is 4 bytes high.
    int len = xdrlen_string(req->allocId) + 12;
    // 4: the section word of each host.
    for (int i = 0; req->hosts && i < req->count; i++) len += xdrlen_zor_host(&req->hosts[i]) + 4;
    if (req->flags & ZOR_SUBDEMAND_FLAG) len += subDemandsLen(req->subDemands, req->subCount);
    return len;
}

int xdrlen_zor_hostinforeq(const zor_hostinforeq_t *req) {
    if (!req) return 0;
    // 4: the name count.
    return xdrlen_string(req->resreq) + 4 + stringsLen(req->names, req->count);
}

int xdrlen_zor_hostinfo_reply(const zor_hostinfo_reply_t *reply) {
    if (!reply) return 0;
    // 8: the attribute count and the host count.
    int len = 8 + stringsLen(reply->attrNames, reply->attrCount);
    for (int i = 0; reply->hosts && i < reply->hostCount; i++) {
        const zor_hostinfo_t &h = reply->hosts[i];
        // 8: the section word and the state.
        len += xdrlen_string(h.host) + 8;
        for (int v = 0; h.values && v < reply->attrCount; v++)
            len += xdrlen_zor_value(&h.values[v]);
    }
    return len;
}

int xdrlen_zor_hostsummary(const zor_hostsummary_t *s) {
    if (!s) return 0;
    // 12: the total and the two pair counts; each name's int adds 4 below.
    int len = 12 + stringsLen(s->stateNames, s->stateCount) + stringsLen(s->utNames, s->utCount);
    if (s->stateCount > 0) len += 4 * s->stateCount;
    if (s->utCount > 0) len += 4 * s->utCount;
    return len;
}

int xdrlen_zor_masterlist(const zor_masterlist_t *list) {
    if (!list) return 0;
    return xdrlen_string(list->master) + 4 + stringsLen(list->candidates, list->count);
}

int xdrlen_zor_hosttypes(const zor_hosttypes_t *types) {
    if (!types) return 0;
    return 4 + stringsLen(types->types, types->count);
}

int xdrlen_zor_controlhostreq(const zor_controlhostreq_t *req) {
    if (!req) return 0;
    // 4: the op.
    return xdrlen_string(req->host) + xdrlen_string(req->message) + 4;
}

int xdrlen_zor_setpassreq(const zor_setpassreq_t *req) {
    if (!req) return 0;
    // The password bytes are padded to a multiple of 4 on the wire.
    int bytes = req->length > 0 ? (req->length + 3) & ~3 : 0;
    // 4: the length word; a length of 5 adds 8 padded bytes.
    return xdrlen_string(req->user) + 4 + bytes;
}

int xdrlen_zor_clientinfo(const zor_clientinfo_t *info) {
    if (!info) return 0;
    return xdrlen_string(info->name) + xdrlen_string(info->peer) + xdrlen_string(info->description);
}

int xdrlen_zor_client_info_reply(const zor_client_info_reply_t *list) {
    if (!list) return 0;
    int len = 4;
    for (int i = 0; list->clients && i < list->count; i++)
        len += xdrlen_zor_clientinfo(&list->clients[i]) + 4;
    return len;
}
