/*
 * Encodes, decodes and frees the wire records for resource allocation, container control and
 * state-change events over an XDR stream, with one xdr_* coder per record driven by the stream's
 * operation, and xdrlen_* functions that add up a record's encoded byte count. A decode first
 * zeroes the record. A coder that fails mid-decode runs the free pass over it through failed(), so
 * the caller gets back a record holding no allocation. Arrays go through codeArray, which checks a
 * decoded count against the bytes left, using the kMin* sizes, before allocating. Records held by
 * pointer go through codePointerRecord. Arrays of 1 KiB or more are staged in a per-thread
 * ArrayScratch stack, whose depth counter needs scratches to end in reverse order of creation.
 */
#include "shared/libxdr/zor_records_alloc.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "shared/rt/zor_error.h"

namespace {

// Smallest encodings of the elements of each array, section word included.
// Decoders refuse counts whose elements cannot fit in the bytes left, before
// allocating for them.
constexpr int kMinString = 4;
constexpr int kMinAttributeSection = 4 + kMinString + 4 + 4;  // name, tag, value
constexpr int kMinHostSection = 4 + kMinString + 4;
constexpr int kMinHostattrSection = 4 + 4;
constexpr int kMinSubDemandSection = 4 + 4 + kMinString + kMinString + 4;
constexpr int kMinRlimitSection = 4 + 16;
constexpr int kMinProcSection = 4 + 16;
constexpr int kMinExtraSection = 4 + 4;
constexpr int kMinSpec = 4 * kMinString + 4 * 4;  // strings, three ints, rlimit count
// Five ints and the two array counts of a container usage; kMinRusage below is ZOR_RUSAGE_VALUES
// doubles of 8 bytes each.
constexpr int kMinUsage = 7 * 4;
constexpr int kMinRusage = ZOR_RUSAGE_VALUES * 8;
// One term per field of xdr_zor_container in coding order, after the leading section word: seven
// strings, the state int, the two 64-bit times, the spec behind its section word, then the
// remaining eight ints (8, 16, 8), then usage and rusage each behind a section word.
constexpr int kMinContainerSection =
    4 + 7 * kMinString + 4 + 16 + (4 + kMinSpec) + 8 + 16 + 8 + (4 + kMinUsage) + (4 + kMinRusage);

bool isDecoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}
bool isFreeing(const XDR *xdrs) {
    return xdrs->x_op == XDR_FREE;
}

// Senders older than a field's version do not code it; a missing header means ours.
int versionOf(const zor_msghdr *header) {
    return header ? header->version : ZOR_PROTOCOL_VERSION;
}

// Runs `fields` over a free-mode stream: releases what a decode put in `record`.
template <class T, class Fields>
void releaseFields(T *record, Fields fields) {
    XDR freeing;
    // A stream with no buffer is enough here, since a free-mode pass reads and writes no bytes.
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    fields(&freeing, record);
    xdr_destroy(&freeing);
}

// Common end of an embedded record's coder that failed: a decode releases what
// it had filled, so the record holds no allocation and its counts are 0.
template <class T>
bool_t failed(XDR *xdrs, T *record, zor_msghdr *header, zor_coder_t<T> coder) {
    // In encode or free mode nothing is released here; only a failed decode gets its partial
    // members freed.
    if (isDecoding(xdrs)) xdr_freeRecord(coder, record, header);
    return FALSE;
}

// Codes a pointer record with `fields`, which codes its members in all three
// operations. Decoding builds the record with `create` and stores it through
// `pp` only on success; the free pass frees it and nulls the pointer.
template <class T, class Fields>
bool_t codePointerRecord(XDR *xdrs, T **pp, Fields fields, T *(*create)()) {
    if (!xdrs || !pp) return FALSE;
    switch (xdrs->x_op) {
        case XDR_FREE:
            // Freeing a null pointer succeeds and the pointer is nulled after freeing, so a second
            // free pass over the same slot does nothing.
            if (*pp) {
                fields(xdrs, *pp);
                free(*pp);
                *pp = nullptr;
            }
            return TRUE;
        case XDR_ENCODE:
            // Encoding a null *pp fails.
            return *pp && fields(xdrs, *pp);
        case XDR_DECODE: {
            T *record = create();
            if (!record) return FALSE;
            // On a failed decode the fields are run in free mode over the half-filled record
            // before its block goes, and *pp is left untouched, so the caller's pointer never
            // receives a partial record.
            if (!fields(xdrs, record)) {
                releaseFields(record, fields);
                free(record);
                return FALSE;
            }
            *pp = record;
            return TRUE;
        }
    }
    return FALSE;
}

template <class T>
T *createZeroed() {
    // calloc zeroes every member, so string pointers start null and counts start at 0 before any
    // field is decoded.
    return static_cast<T *>(calloc(1, sizeof(T)));
}

// An array count: decoding refuses a negative count or one whose elements
// cannot fit in what is left of the stream; encoding refuses a negative count.
bool_t codeCount(XDR *xdrs, int *count, int minElementSize) {
    if (!zor_xdr_int(xdrs, count)) return FALSE;
    if (isDecoding(xdrs)) return zor_xdr_countfits(xdrs, *count, minElementSize);
    // In encode mode the count word goes out before this check, so a negative count fails after
    // its word is written.
    return *count >= 0;
}

// A zero-filled array of `count` elements for decoding; none for a count of 0.
template <class E>
bool allocArray(E **array, int count) {
    *array = nullptr;
    // Zero elements leave the array null, and the element loop in codeArray then runs no times.
    if (count <= 0) return true;
    *array = static_cast<E *>(calloc(static_cast<size_t>(count), sizeof(E)));
    return *array != nullptr;
}

// Large arrays and the allocator. A block of 1 KiB or more taken or given back
// while thousands of small blocks (a record's strings) wait in the allocator's
// per-size lists makes it merge them all, and the next record's strings are
// then carved out of the merged space at several times the cost. So a large
// array is decoded into a per-thread scratch and allocated at its exact size
// once its elements are read, and the release frees it before its elements.
// Neither changes what the record holds or how it is freed.
constexpr size_t kLargeArrayBytes = 1024;

template <class E>
bool isLargeArray(int count) {
    // Example: with 8-byte elements a count of 128 makes 1024 bytes and is large, while 127 makes
    // 1016 bytes and takes the ordinary calloc path; a count of 0 or less is never large.
    return count > 0 && static_cast<size_t>(count) * sizeof(E) >= kLargeArrayBytes;
}

// A per-thread buffer for the elements of one large array, zero-filled;
// nested large arrays each get their own. elements() is null when no buffer
// could be had.
template <class E>
class ArrayScratch {
  public:
    // The pool is a stack indexed by depth(): a scratch reuses the buffer at the current depth,
    // adds one only when it goes deeper than ever before on this thread, and claims it by raising
    // depth.
    explicit ArrayScratch(int count) : count_(count) {
        auto &pool = buffers();
        size_t bytes = static_cast<size_t>(count) * sizeof(E);
        try {
            if (depth() == pool.size()) pool.emplace_back();
            // Rounded up to whole max_align_t units so the elements are aligned; with 16-byte
            // units, 1000 bytes become 63 units, or 1008 bytes.
            pool[depth()].resize((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
        } catch (const std::bad_alloc &) {
            // On bad_alloc depth is unchanged and buffer_ stays null, so elements() reports no
            // buffer and the destructor does nothing.
            return;
        }
        buffer_ = &pool[depth()++];
        elements_ = reinterpret_cast<E *>(buffer_->data());
        // Only the first `bytes` are zeroed; a reused buffer may still hold bytes of an earlier,
        // longer array past them.
        memset(static_cast<void *>(elements_), 0, bytes);
    }
    ~ArrayScratch() {
        if (!buffer_) return;
        // Gives the level back. This works only if each scratch ends before any scratch created
        // earlier on the same thread, which the local scratches in this file do by scope.
        --depth();
        // Kept for the next record, unless one rare huge record made it so.
        if (buffer_->capacity() * sizeof(std::max_align_t) > kKeptBytes) {
            buffer_->clear();
            buffer_->shrink_to_fit();
        }
    }
    ArrayScratch(const ArrayScratch &) = delete;
    ArrayScratch &operator=(const ArrayScratch &) = delete;

    E *elements() { return elements_; }
    // The elements moved to a new block of their exact size; false (nothing
    // moved) when it cannot be had.
    bool moveTo(E **array) {
        // After the copy the scratch still holds the same bytes, but the destructor only returns
        // the buffer and never frees elements, so the new block is their only owner.
        size_t bytes = static_cast<size_t>(count_) * sizeof(E);
        *array = static_cast<E *>(malloc(bytes));
        if (!*array) return false;
        memcpy(static_cast<void *>(*array), elements_, bytes);
        return true;
    }
    // Takes the elements of `*array` and frees it; the caller releases them here.
    void takeFrom(E **array) {
        // The elements are copied out first and the large block is freed right away, so it goes
        // back to the allocator before any of its elements' own blocks do.
        memcpy(static_cast<void *>(elements_), *array, static_cast<size_t>(count_) * sizeof(E));
        free(*array);
        *array = nullptr;
    }

  private:
    static constexpr size_t kKeptBytes = 1 << 20;
    using Buffer = std::vector<std::max_align_t>;
    static std::deque<Buffer> &buffers() {
        thread_local std::deque<Buffer> pool;  // a deque keeps outer buffers in place
        return pool;
    }
    static size_t &depth() {
        // Number of scratches live on this thread, which is also the index of the buffer the next
        // one takes.
        thread_local size_t d = 0;
        return d;
    }
    Buffer *buffer_ = nullptr;
    E *elements_ = nullptr;
    int count_;
};

// An int count followed by that many elements, each coded by `element`. The
// free pass releases every element and the array and zeroes the count; it
// copes with an array a failed decode left half-filled or unallocated.
template <class E, class Element>
bool_t codeArray(XDR *xdrs, int *count, E **array, int minElementSize, Element element) {
    if (isFreeing(xdrs)) {
        // When the elements can be staged, takeFrom nulls *array, so the plain loop below is
        // skipped. Without a scratch, the elements are freed from the array itself and the array
        // after them.
        if (*array && isLargeArray<E>(*count)) {
            ArrayScratch<E> scratch(*count);
            if (scratch.elements()) {
                scratch.takeFrom(array);
                for (int i = 0; i < *count; i++) element(xdrs, &scratch.elements()[i]);
            }
        }
        if (*array) {
            for (int i = 0; i < *count; i++) element(xdrs, &(*array)[i]);
            free(*array);
        }
        *array = nullptr;
        *count = 0;
        return TRUE;
    }
    if (!codeCount(xdrs, count, minElementSize)) return FALSE;
    if (isDecoding(xdrs) && isLargeArray<E>(*count)) {
        *array = nullptr;
        ArrayScratch<E> scratch(*count);
        if (!scratch.elements()) return FALSE;
        int i = 0;
        while (i < *count && element(xdrs, &scratch.elements()[i])) i++;
        // A moveTo failure also falls through: every element decoded, but they now sit only in the
        // scratch.
        if (i == *count && scratch.moveTo(array)) return TRUE;
        // Released here, since the array was never made; a failed element
        // released its own, and those not reached are still zero.
        releaseFields(scratch.elements(), [&](XDR *freeing, E *elements) {
            for (int j = 0; j < *count; j++) element(freeing, &elements[j]);
            return TRUE;
        });
        *count = 0;
        return FALSE;
    }
    if (isDecoding(xdrs) && !allocArray(array, *count)) return FALSE;
    // Encoding a positive count with no array fails; a decode reaching here has an array whenever
    // the count is positive.
    if (*count > 0 && !*array) return FALSE;
    for (int i = 0; i < *count; i++)
        if (!element(xdrs, &(*array)[i])) return FALSE;
    return TRUE;
}

// One process entry of a container's usage: four ints.
bool_t xdr_container_proc(XDR *xdrs, zor_container_proc_t *proc, zor_msghdr *) {
    // A fixed array of four ints, so there is nothing to allocate or free.
    for (int &v : proc->values)
        if (!zor_xdr_int(xdrs, &v)) return FALSE;
    return TRUE;
}

bool_t xdr_int_element(XDR *xdrs, int *value, zor_msghdr *) {
    return zor_xdr_int(xdrs, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed values, attributes, hosts

bool_t xdr_zor_value(XDR *xdrs, zor_value_t *value) {
    if (!xdrs || !value) return FALSE;
    if (isFreeing(xdrs)) {
        // Only a string value owns memory; every other type has nothing to release.
        if (value->type == ZOR_VALUE_STRING) xdr_string2(xdrs, &value->value.str);
        return TRUE;
    }
    // Zeroed before the type is read, so a failed read or an unknown type leaves no stale string
    // pointer for the free pass.
    if (isDecoding(xdrs)) *value = {};
    if (!zor_xdr_int(xdrs, &value->type)) return FALSE;
    auto &v = value->value;
    switch (value->type) {
        case ZOR_VALUE_CHAR:
            return xdr_char(xdrs, &v.c);
        case ZOR_VALUE_UCHAR:
            return xdr_u_char(xdrs, &v.uc);
        case ZOR_VALUE_SHORT:
            return xdr_short(xdrs, &v.s);
        case ZOR_VALUE_USHORT:
            return xdr_u_short(xdrs, &v.us);
        case ZOR_VALUE_INT:
            return zor_xdr_int(xdrs, &v.i);
        case ZOR_VALUE_UINT:
            return zor_xdr_u_int(xdrs, &v.ui);
        case ZOR_VALUE_LONGLONG:
            return xdr_zor_longlong(xdrs, &v.ll);
        case ZOR_VALUE_ULONGLONG:
            return xdr_zor_int64(xdrs, reinterpret_cast<int64_t *>(&v.ull));
        case ZOR_VALUE_FLOAT:
            return xdr_float(xdrs, &v.f);
        case ZOR_VALUE_DOUBLE:
            return zor_xdr_double(xdrs, &v.d);
        case ZOR_VALUE_BOOL:
            return xdr_bool(xdrs, &v.b);
        case ZOR_VALUE_INT64:
            return xdr_zor_uint64(xdrs, &v.u64);
        case ZOR_VALUE_STRING:
            return xdr_string2(xdrs, &v.str);
        default:
            // An unknown type fails the record.
            return FALSE;
    }
}

int xdrlen_zor_value(const zor_value_t *value) {
    if (!value) return 0;
    // Each case counts the type word and the value: 8 for the first group, 12 for the second, and
    // xdrlen_string plus 4 for a string; an unknown type counts its type word alone.
    switch (value->type) {
        case ZOR_VALUE_CHAR:
        case ZOR_VALUE_UCHAR:
        case ZOR_VALUE_SHORT:
        case ZOR_VALUE_USHORT:
        case ZOR_VALUE_INT:
        case ZOR_VALUE_UINT:
        case ZOR_VALUE_BOOL:
            return 8;
        case ZOR_VALUE_LONGLONG:
        case ZOR_VALUE_ULONGLONG:
        case ZOR_VALUE_FLOAT:
        case ZOR_VALUE_DOUBLE:
        case ZOR_VALUE_INT64:
            return 12;
        case ZOR_VALUE_STRING:
            return xdrlen_string(value->value.str) + 4;
        default:
            return 4;
    }
}

bool_t xdr_zor_attribute(XDR *xdrs, zor_attribute_t *attr, zor_msghdr *header) {
    if (!xdrs || !attr) return FALSE;
    if (isDecoding(xdrs)) *attr = {};
    // A failure after the name was decoded releases the name through failed(); in encode mode the
    // failure just returns FALSE.
    if (xdr_string2(xdrs, &attr->name) && xdr_zor_value(xdrs, &attr->value)) return TRUE;
    return failed(xdrs, attr, header, xdr_zor_attribute);
}

int xdrlen_zor_attribute(const zor_attribute_t *attr) {
    if (!attr) return 0;
    return xdrlen_string(attr->name) + xdrlen_zor_value(&attr->value);
}

bool_t xdr_zor_host(XDR *xdrs, zor_host_t *host, zor_msghdr *header) {
    if (!xdrs || !host) return FALSE;
    if (isDecoding(xdrs)) *host = {};
    if (xdr_string2(xdrs, &host->host) && zor_xdr_int(xdrs, &host->slots)) return TRUE;
    return failed(xdrs, host, header, xdr_zor_host);
}

int xdrlen_zor_host(const zor_host_t *host) {
    if (!host) return 0;
    return xdrlen_string(host->host) + XDRLEN_INT;
}

bool_t xdr_zor_hostattr(XDR *xdrs, zor_hostattr_t *attrs, zor_msghdr *header) {
    if (!xdrs || !attrs) return FALSE;
    if (isDecoding(xdrs)) *attrs = {};
    // Each attribute sits behind a section word, which kMinAttributeSection counts.
    auto attribute = [header](XDR *x, zor_attribute_t *a) {
        return xdr_zor_section(x, a, header, xdr_zor_attribute);
    };
    // In free mode codeArray always returns TRUE, so failed() is reached only by a failed decode
    // or encode.
    if (codeArray(xdrs, &attrs->count, &attrs->attributes, kMinAttributeSection, attribute))
        return TRUE;
    return failed(xdrs, attrs, header, xdr_zor_hostattr);
}

int xdrlen_zor_hostattr(const zor_hostattr_t *attrs) {
    if (!attrs) return 0;
    int len = XDRLEN_INT;
    // Attributes count only when the array exists, each with its section word; an empty list is
    // the count word alone.
    if (attrs->attributes)
        for (int i = 0; i < attrs->count; i++)
            len += xdrlen_zor_attribute(&attrs->attributes[i]) + XDRLEN_SECTION;
    return len;
}

// ---------------------------------------------------------------------------
// Allocation requests and replies

bool_t xdr_zor_alloc_sub_demand(XDR *xdrs, zor_alloc_sub_demand_t **sub, zor_msghdr *) {
    // The sub-demand array holds pointers, and on decode codePointerRecord builds each record
    // separately.
    auto fields = [](XDR *x, zor_alloc_sub_demand_t *s) -> bool_t {
        return zor_xdr_int(x, &s->slots) && xdr_string2(x, &s->resreq) &&
               xdr_string2(x, &s->filter) && zor_xdr_int(x, &s->use);
    };
    return codePointerRecord(xdrs, sub, fields, createZeroed<zor_alloc_sub_demand_t>);
}

int xdrlen_zor_alloc_sub_demand(const zor_alloc_sub_demand_t *sub) {
    if (!sub) return 0;
    return xdrlen_string(sub->resreq) + xdrlen_string(sub->filter) + 2 * XDRLEN_INT;
}

bool_t xdr_zor_allocreq(XDR *xdrs, zor_allocreq_t *req, zor_msghdr *header) {
    if (!xdrs || !req) return FALSE;
    if (isDecoding(xdrs)) *req = {};
    bool ok = xdr_string2(xdrs, &req->name) && xdr_string2(xdrs, &req->consumer) &&
              xdr_string2(xdrs, &req->resourceGroup) && xdr_string2(xdrs, &req->resreq) &&
              zor_xdr_int(xdrs, &req->min) && zor_xdr_int(xdrs, &req->max) &&
              zor_xdr_int(xdrs, &req->flags) && zor_xdr_int(xdrs, &req->multiple);
    // The count and the sub-demand array are coded only when the flags just coded carry
    // ZOR_SUBDEMAND_FLAG; otherwise a decoded count stays 0 from the zeroing above.
    if (ok && (req->flags & ZOR_SUBDEMAND_FLAG)) {
        auto subDemand = [header](XDR *x, zor_alloc_sub_demand_t **sub) {
            return xdr_zor_section(x, sub, header, xdr_zor_alloc_sub_demand);
        };
        ok = codeArray(xdrs, &req->count, &req->subDemands, kMinSubDemandSection, subDemand);
    }
    if (isFreeing(xdrs)) {
        // The flags are cleared only after the array pass above, which needed the flag to reach
        // and free the sub-demands; clearing it first would leave them allocated.
        req->min = req->max = req->flags = req->multiple = 0;
        return TRUE;
    }
    if (ok) return TRUE;
    return failed(xdrs, req, header, xdr_zor_allocreq);
}

int xdrlen_zor_allocreq(const zor_allocreq_t *req) {
    if (!req) return 0;
    int len = xdrlen_string(req->name) + xdrlen_string(req->consumer) +
              xdrlen_string(req->resourceGroup) + xdrlen_string(req->resreq) + 5 * XDRLEN_INT;
    // Sub-demands count only with the flag set and the array present, each with its section word.
    if ((req->flags & ZOR_SUBDEMAND_FLAG) && req->subDemands)
        for (int i = 0; i < req->count; i++)
            len += xdrlen_zor_alloc_sub_demand(req->subDemands[i]) + XDRLEN_SECTION;
    return len;
}

namespace {

// Each host followed directly by its own attribute list, `count` of each.
bool_t codeHostsInPlace(XDR *xdrs, zor_host_t *hosts, zor_hostattr_t *hostattrs, int count,
                        zor_msghdr *header) {
    // The two arrays interleave on the wire, host i and then attribute list i, in every mode.
    for (int i = 0; i < count; i++)
        if (!xdr_zor_section(xdrs, &hosts[i], header, xdr_zor_host) ||
            !xdr_zor_section(xdrs, &hostattrs[i], header, xdr_zor_hostattr))
            return FALSE;
    return TRUE;
}

// The free pass over the hosts; large arrays are freed before their elements
// (see ArrayScratch).
void freeAllocreplyHosts(XDR *freeing, zor_allocreply_t *reply, zor_msghdr *header) {
    int count = reply->count;
    // Both arrays are staged only when both exist; takeFrom nulls each one, so the loops below
    // find nothing and the free calls get null.
    if (reply->hosts && reply->hostattrs && isLargeArray<zor_host_t>(count)) {
        ArrayScratch<zor_host_t> hosts(count);
        ArrayScratch<zor_hostattr_t> hostattrs(count);
        // Both scratches are needed; if either is missing, the plain loops below free the elements
        // and then the arrays.
        if (hosts.elements() && hostattrs.elements()) {
            hosts.takeFrom(&reply->hosts);
            hostattrs.takeFrom(&reply->hostattrs);
            codeHostsInPlace(freeing, hosts.elements(), hostattrs.elements(), count, header);
        }
    }
    // If only one of the two arrays exists, its elements are still freed here.
    if (reply->hosts)
        for (int i = 0; i < count; i++) xdr_zor_host(freeing, &reply->hosts[i], header);
    if (reply->hostattrs)
        for (int i = 0; i < count; i++) xdr_zor_hostattr(freeing, &reply->hostattrs[i], header);
    free(reply->hosts);
    free(reply->hostattrs);
    reply->hosts = nullptr;
    reply->hostattrs = nullptr;
    // The count was read before anything was freed and is cleared last, so every loop above used
    // the original count.
    reply->count = 0;
}

// Decodes `reply->count` hosts and their attributes into arrays of their own.
bool_t decodeAllocreplyHosts(XDR *xdrs, zor_allocreply_t *reply, zor_msghdr *header) {
    int count = reply->count;
    // The threshold is judged by zor_host_t for both arrays, so both go through the same path.
    if (!isLargeArray<zor_host_t>(count)) {
        // If the attribute array cannot be had, the host array stays allocated with zeroed
        // elements, and failed() in xdr_allocreply frees it.
        if (!allocArray(&reply->hosts, count) || !allocArray(&reply->hostattrs, count))
            return FALSE;
        return codeHostsInPlace(xdrs, reply->hosts, reply->hostattrs, count, header);
    }
    ArrayScratch<zor_host_t> hosts(count);
    ArrayScratch<zor_hostattr_t> hostattrs(count);
    if (!hosts.elements() || !hostattrs.elements()) return FALSE;
    if (codeHostsInPlace(xdrs, hosts.elements(), hostattrs.elements(), count, header)) {
        // If the attribute array cannot be moved, moveTo has already left reply->hostattrs null.
        // The host copy is dropped here, and the decoded elements remain only in the two
        // scratches.
        if (hosts.moveTo(&reply->hosts) && hostattrs.moveTo(&reply->hostattrs)) return TRUE;
        free(reply->hosts);
        reply->hosts = nullptr;
    }
    // Released here, since the arrays were never made; a failed element
    // released its own, and those not reached are still zero.
    releaseFields(hosts.elements(), [&](XDR *freeing, zor_host_t *elements) {
        return codeHostsInPlace(freeing, elements, hostattrs.elements(), count, header);
    });
    // With the count at 0 and both arrays null, the caller's failed() finds no hosts to free.
    reply->count = 0;
    return FALSE;
}

}  // namespace

bool_t xdr_allocreply(XDR *xdrs, zor_allocreply_t *reply, zor_msghdr *header) {
    if (!xdrs || !reply) return FALSE;
    if (isFreeing(xdrs)) {
        // Free mode releases fields in their wire order; no count is read, and freeAllocreplyHosts
        // uses the record's own count.
        xdr_string2(xdrs, &reply->allocId);
        xdr_string2(xdrs, &reply->consumer);
        freeAllocreplyHosts(xdrs, reply, header);
        xdr_string2(xdrs, &reply->client);
        return TRUE;
    }
    if (isDecoding(xdrs)) *reply = {};
    // One count covers both arrays, so each host costs at least a host section plus an attribute
    // section.
    if (!xdr_string2(xdrs, &reply->allocId) || !xdr_string2(xdrs, &reply->consumer) ||
        !codeCount(xdrs, &reply->count, kMinHostSection + kMinHostattrSection))
        return failed(xdrs, reply, header, xdr_allocreply);
    if (isDecoding(xdrs)) {
        if (!decodeAllocreplyHosts(xdrs, reply, header))
            return failed(xdrs, reply, header, xdr_allocreply);
    } else if (reply->count > 0 && (!reply->hosts || !reply->hostattrs)) {
        // Encoding a positive count needs both arrays; this returns without failed() since an
        // encode allocated nothing.
        return FALSE;
    } else if (!codeHostsInPlace(xdrs, reply->hosts, reply->hostattrs, reply->count, header)) {
        return failed(xdrs, reply, header, xdr_allocreply);
    }
    if (!xdr_string2(xdrs, &reply->client)) return failed(xdrs, reply, header, xdr_allocreply);
    return TRUE;
}

zor_allocreply_t *xdr_new_allocreply(XDR *xdrs, zor_msghdr *header) {
    auto *reply = createZeroed<zor_allocreply_t>();
    if (!reply) return nullptr;
    // When decoding, a failed coder has already released the fields through failed(), so only the
    // shell is left to free here.
    if (!xdr_allocreply(xdrs, reply, header)) {
        free(reply);
        return nullptr;
    }
    return reply;
}

int xdrlen_allocreply(const zor_allocreply_t *reply) {
    if (!reply) return 0;
    int len = xdrlen_string(reply->allocId) + xdrlen_string(reply->consumer) +
              xdrlen_string(reply->client) + XDRLEN_INT;
    for (int i = 0; i < reply->count; i++) {
        if (reply->hosts) len += xdrlen_zor_host(&reply->hosts[i]);
        if (reply->hostattrs) len += xdrlen_zor_hostattr(&reply->hostattrs[i]);
        // Each host adds its two section words even when one of the arrays is missing.
        len += 2 * XDRLEN_SECTION;
    }
    return len;
}

// ---------------------------------------------------------------------------
// Container specifications and usage

bool_t xdr_zor_rlimit(XDR *xdrs, zor_rlimit_t *limit, zor_msghdr *) {
    if (!xdrs || !limit) return FALSE;
    // A limit owns no memory, so the free pass does nothing.
    if (isFreeing(xdrs)) return TRUE;
    return xdr_zor_longlong(xdrs, &limit->rlim_cur) && xdr_zor_longlong(xdrs, &limit->rlim_max);
}

int xdrlen_zor_rlimit(const zor_rlimit_t *limit) {
    return limit ? 2 * XDRLEN_INT64 : 0;
}

zor_container_spec_t *zor_create_containerSpec() {
    auto *spec = createZeroed<zor_container_spec_t>();
    if (!spec) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    // Every limit starts at -1, so limits a sender leaves out keep -1 after decoding.
    for (auto &limit : spec->rlimits) limit.rlim_cur = limit.rlim_max = -1;
    return spec;
}

bool_t xdr_zor_container_spec(XDR *xdrs, zor_container_spec_t **spec, zor_msghdr *header) {
    auto fields = [header](XDR *x, zor_container_spec_t *s) -> bool_t {
        // Environment entries are bare strings with no section word, which is why kMinString is
        // their least size.
        auto envEntry = [](XDR *xe, char **e) { return xdr_string2(xe, e); };
        if (!xdr_string2(x, &s->command) || !xdr_string2(x, &s->jobcontroller) ||
            !zor_xdr_int(x, &s->stopperiod) || !xdr_string2(x, &s->execUser) ||
            !zor_xdr_int(x, &s->umask) || !xdr_string2(x, &s->execCwd) ||
            !codeArray(x, &s->envCount, &s->env, kMinString, envEntry))
            return FALSE;
        // The limits own no memory, so the free pass ends after the environment.
        if (isFreeing(x)) return TRUE;
        // Encoding sends ZOR_NRLIMITS, the initial value; decoding overwrites it with the sender's
        // count.
        int limits = ZOR_NRLIMITS;
        if (!zor_xdr_int(x, &limits)) return FALSE;
        // The record holds exactly eight limits; a longer run cannot be stored.
        if (isDecoding(x) &&
            (limits > ZOR_NRLIMITS || !zor_xdr_countfits(x, limits, kMinRlimitSection)))
            return FALSE;
        // Example: a decoded count of 3 fills rlimits[0..2] and leaves the rest at -1 from
        // zor_create_containerSpec.
        for (int i = 0; i < limits; i++)
            if (!xdr_zor_section(x, &s->rlimits[i], header, xdr_zor_rlimit)) return FALSE;
        return TRUE;
    };
    // zor_create_containerSpec is the builder here, so the -1 limit defaults are in place before
    // the fields decode.
    return codePointerRecord(xdrs, spec, fields, zor_create_containerSpec);
}

int xdrlen_zor_container_spec(const zor_container_spec_t *spec) {
    if (!spec) return 0;
    int len = xdrlen_string(spec->command) + xdrlen_string(spec->jobcontroller) +
              xdrlen_string(spec->execUser) + xdrlen_string(spec->execCwd) + 3 * XDRLEN_INT;
    if (spec->env)
        for (int i = 0; i < spec->envCount; i++) len += xdrlen_string(spec->env[i]);
    // All ZOR_NRLIMITS limits count, since encoding sends that many; xdrlen_zor_rlimit gives the
    // same size for any entry, so entry 0 stands for all.
    len += XDRLEN_INT + ZOR_NRLIMITS * (xdrlen_zor_rlimit(&spec->rlimits[0]) + XDRLEN_SECTION);
    return len;
}

bool_t xdr_zor_rusage(XDR *xdrs, zor_rusage_t *usage, zor_msghdr *) {
    if (!xdrs || !usage) return FALSE;
    if (isFreeing(xdrs)) return TRUE;
    // ZOR_RUSAGE_VALUES doubles, fixed in the record, so nothing is allocated or freed.
    for (double &v : usage->values)
        if (!zor_xdr_double(xdrs, &v)) return FALSE;
    return TRUE;
}

bool_t xdr_zor_container_rusage(XDR *xdrs, zor_container_rusage_t *usage, zor_msghdr *header) {
    if (!xdrs || !usage) return FALSE;
    // Zeroed so both arrays start null and their counts 0 before the free pass might see them.
    if (isDecoding(xdrs)) *usage = {};
    auto proc = [header](XDR *x, zor_container_proc_t *p) {
        return xdr_zor_section(x, p, header, xdr_container_proc);
    };
    auto extra = [header](XDR *x, int *v) {
        return xdr_zor_section(x, v, header, xdr_int_element);
    };
    if (zor_xdr_int(xdrs, &usage->id1) && zor_xdr_int(xdrs, &usage->id2) &&
        zor_xdr_int(xdrs, &usage->id3) && zor_xdr_int(xdrs, &usage->id4) &&
        zor_xdr_int(xdrs, &usage->tail) &&
        codeArray(xdrs, &usage->procCount, &usage->procs, kMinProcSection, proc) &&
        codeArray(xdrs, &usage->extraCount, &usage->extra, kMinExtraSection, extra))
        return TRUE;
    return failed(xdrs, usage, header, xdr_zor_container_rusage);
}

int xdrlen_zor_container_rusage(const zor_container_rusage_t *usage) {
    if (!usage) return 0;
    // 28 is the five ints and the two counts; 20 and 8 equal kMinProcSection and kMinExtraSection,
    // one section word plus the element's own bytes each.
    return 28 + 20 * usage->procCount + 8 * usage->extraCount;
}

// ---------------------------------------------------------------------------
// Start and signal requests and replies

bool_t xdr_zor_container_start_req(XDR *xdrs, zor_container_start_req_t **req, zor_msghdr *header) {
    auto fields = [header](XDR *x, zor_container_start_req_t *r) -> bool_t {
        // The spec is a nested pointer record that xdr_zor_container_spec creates on decode and
        // frees on the free pass.
        if (!xdr_string2(x, &r->allocId) || !xdr_string2(x, &r->host) ||
            !xdr_string2(x, &r->name) ||
            !xdr_zor_section(x, &r->spec, header, xdr_zor_container_spec) ||
            !zor_xdr_int(x, &r->option) || !xdr_string2(x, &r->containerId))
            return FALSE;
        if (isFreeing(x)) {
            // The strings and spec were released above; the password is a plain malloc block, and
            // priority owns nothing.
            free(r->passwd);
            r->passwd = nullptr;
            r->passwdLen = 0;
            return TRUE;
        }
        // A negative length is refused in both encode and decode, after its word is coded.
        if (!zor_xdr_int(x, &r->passwdLen) || r->passwdLen < 0) return FALSE;
        if (isDecoding(x) && r->passwdLen > 0) {
            // The length is checked against the bytes left before the block is allocated, so an
            // oversized length fails without allocating.
            if (static_cast<unsigned>(r->passwdLen) > zor_xdr_remaining(x)) return FALSE;
            r->passwd = static_cast<char *>(malloc(static_cast<size_t>(r->passwdLen)));
            if (!r->passwd) return FALSE;
        }
        // The password is an opaque without a length word of its own.
        if (r->passwdLen > 0 &&
            (!r->passwd || !xdr_opaque(x, r->passwd, static_cast<u_int>(r->passwdLen))))
            return FALSE;
        // priority is coded only from version 5 on; from an older sender it stays 0 from
        // createZeroed.
        if (versionOf(header) >= 5 && !zor_xdr_int(x, &r->priority)) return FALSE;
        return TRUE;
    };
    return codePointerRecord(xdrs, req, fields, createZeroed<zor_container_start_req_t>);
}

int xdrlen_zor_container_start_req(const zor_container_start_req_t *req) {
    // The password term rounds up to a multiple of 4: passwdLen 5 counts 8, 8 counts 8, and 0
    // counts 0.
    if (!req) return 0;
    // The container id by the string rule and the password padded to a word:
    // both may take more room than their bare lengths.
    return xdrlen_string(req->allocId) + xdrlen_string(req->host) + xdrlen_string(req->name) +
           xdrlen_zor_container_spec(req->spec) + xdrlen_string(req->containerId) +
           ((req->passwdLen + 3) & ~3) + 24;
}

bool_t xdr_zor_container_signal_req(XDR *xdrs, zor_container_signal_req_t **req, zor_msghdr *) {
    auto fields = [](XDR *x, zor_container_signal_req_t *r) -> bool_t {
        // A fixed-shape record: the id string and two ints, with nothing allocated beyond the
        // string.
        return xdr_string2(x, &r->containerId) && zor_xdr_int(x, &r->signal) &&
               zor_xdr_int(x, &r->option);
    };
    return codePointerRecord(xdrs, req, fields, createZeroed<zor_container_signal_req_t>);
}

int xdrlen_zor_container_signal_req(const zor_container_signal_req_t *req) {
    return req ? xdrlen_string(req->containerId) + 2 * XDRLEN_INT : 0;
}

bool_t xdr_zor_container_start_reply(XDR *xdrs, zor_container_start_reply_t **reply, zor_msghdr *) {
    auto fields = [](XDR *x, zor_container_start_reply_t *r) -> bool_t {
        // Only containerId owns memory; the three ints are copied in place.
        return xdr_string2(x, &r->containerId) && zor_xdr_int(x, &r->rxmPid) &&
               zor_xdr_int(x, &r->rxmPgid) && zor_xdr_int(x, &r->other);
    };
    return codePointerRecord(xdrs, reply, fields, createZeroed<zor_container_start_reply_t>);
}

int xdrlen_zor_container_start_reply(const zor_container_start_reply_t *reply) {
    return reply ? xdrlen_string(reply->containerId) + 3 * XDRLEN_INT : 0;
}

bool_t xdr_zor_container_signal_reply(XDR *xdrs, zor_container_signal_reply_t **reply,
                                      zor_msghdr *) {
    auto fields = [](XDR *x, zor_container_signal_reply_t *r) -> bool_t {
        return xdr_string2(x, &r->containerId);
    };
    return codePointerRecord(xdrs, reply, fields, createZeroed<zor_container_signal_reply_t>);
}

int xdrlen_zor_container_signal_reply(const zor_container_signal_reply_t *reply) {
    return reply ? xdrlen_string(reply->containerId) : 0;
}

// ---------------------------------------------------------------------------
// Container records and lists

bool_t xdr_zor_container(XDR *xdrs, zor_container_t *c, zor_msghdr *header) {
    if (!xdrs || !c) return FALSE;
    // Zeroed so the spec pointer, the usage arrays and every string start null for the free pass
    // after a failure.
    if (isDecoding(xdrs)) *c = {};
    // Coding order is the wire order; spec, usage and rusage each sit behind a section word.
    if (xdr_string2(xdrs, &c->id) && zor_xdr_int(xdrs, &c->state) && xdr_string2(xdrs, &c->name) &&
        xdr_string2(xdrs, &c->allocId) && xdr_string2(xdrs, &c->consumer) &&
        xdr_zor_uint64(xdrs, &c->startTime) && xdr_zor_uint64(xdrs, &c->endTime) &&
        xdr_string2(xdrs, &c->host) &&
        xdr_zor_section(xdrs, &c->spec, header, xdr_zor_container_spec) &&
        zor_xdr_int(xdrs, &c->execUid) && zor_xdr_int(xdrs, &c->execGid) &&
        xdr_string2(xdrs, &c->execHome) && zor_xdr_int(xdrs, &c->rxmPid) &&
        zor_xdr_int(xdrs, &c->rxmPgid) && zor_xdr_int(xdrs, &c->pid) &&
        zor_xdr_int(xdrs, &c->pgid) && zor_xdr_int(xdrs, &c->exitStatus) &&
        zor_xdr_int(xdrs, &c->exitReason) &&
        xdr_zor_section(xdrs, &c->usage, header, xdr_zor_container_rusage) &&
        xdr_zor_section(xdrs, &c->rusage, header, xdr_zor_rusage) && xdr_string2(xdrs, &c->client))
        return TRUE;
    return failed(xdrs, c, header, xdr_zor_container);
}

int xdrlen_zor_container(const zor_container_t *c) {
    if (!c) return 0;
    return xdrlen_string(c->id) + xdrlen_string(c->name) + xdrlen_string(c->allocId) +
           xdrlen_string(c->consumer) + xdrlen_string(c->host) + xdrlen_string(c->execHome) +
           xdrlen_string(c->client) + xdrlen_zor_container_spec(c->spec) +
           xdrlen_zor_container_rusage(&c->usage) + 216;
}

bool_t xdr_zor_container_info_reply(XDR *xdrs, zor_container_info_reply_t *list,
                                    zor_msghdr *header) {
    if (!xdrs || !list) return FALSE;
    if (isDecoding(xdrs)) *list = {};
    auto container = [header](XDR *x, zor_container_t *c) {
        return xdr_zor_section(x, c, header, xdr_zor_container);
    };
    // Each container needs at least kMinContainerSection bytes, so a count larger than the rest of
    // the stream can hold fails before any allocation.
    if (codeArray(xdrs, &list->count, &list->containers, kMinContainerSection, container))
        return TRUE;
    return failed(xdrs, list, header, xdr_zor_container_info_reply);
}

int xdrlen_zor_container_info_reply(const zor_container_info_reply_t *list) {
    if (!list) return 0;
    int len = XDRLEN_INT;
    if (list->containers)
        for (int i = 0; i < list->count; i++)
            len += xdrlen_zor_container(&list->containers[i]) + XDRLEN_SECTION;
    return len;
}

// ---------------------------------------------------------------------------
// State-change events

bool_t xdr_containerstatechg(XDR *xdrs, zor_containerstatechg_t *chg, zor_msghdr *header) {
    if (!xdrs || !chg) return FALSE;
    if (isDecoding(xdrs)) *chg = {};
    if (xdr_string2(xdrs, &chg->containerId) && zor_xdr_int(xdrs, &chg->state) &&
        xdr_string2(xdrs, &chg->allocId) && xdr_string2(xdrs, &chg->client) &&
        zor_xdr_int(xdrs, &chg->exitStatus) && zor_xdr_int(xdrs, &chg->exitReason))
        return TRUE;
    // As in the other embedded coders, a decode that fails frees the strings it had filled.
    return failed(xdrs, chg, header, xdr_containerstatechg);
}

zor_containerstatechg_t *xdr_new_containerstatechg(XDR *xdrs, zor_msghdr *header) {
    // When decoding, a failed coder has already freed the fields, so only the zeroed shell is
    // freed here.
    auto *chg = createZeroed<zor_containerstatechg_t>();
    if (!chg) return nullptr;
    if (!xdr_containerstatechg(xdrs, chg, header)) {
        free(chg);
        return nullptr;
    }
    return chg;
}

int xdrlen_containerstatechg(const zor_containerstatechg_t *chg) {
    if (!chg) return 0;
    // The three ints are state, exitStatus and exitReason.
    return xdrlen_string(chg->containerId) + xdrlen_string(chg->allocId) +
           xdrlen_string(chg->client) + 3 * XDRLEN_INT;
}

bool_t xdr_hoststatechange(XDR *xdrs, zor_hoststatechange_t *chg, zor_msghdr *header) {
    if (!xdrs || !chg) return FALSE;
    if (isDecoding(xdrs)) *chg = {};
    if (xdr_string2(xdrs, &chg->host) && zor_xdr_int(xdrs, &chg->state) &&
        xdr_string2(xdrs, &chg->allocId) && xdr_string2(xdrs, &chg->client) &&
        xdr_string2(xdrs, &chg->consumer) && zor_xdr_int(xdrs, &chg->slots))
        return TRUE;
    return failed(xdrs, chg, header, xdr_hoststatechange);
}

zor_hoststatechange_t *xdr_new_hoststatechange(XDR *xdrs, zor_msghdr *header) {
    // Same pattern as xdr_new_containerstatechg: a zeroed shell, decoded in place, and freed alone
    // on failure.
    auto *chg = createZeroed<zor_hoststatechange_t>();
    if (!chg) return nullptr;
    if (!xdr_hoststatechange(xdrs, chg, header)) {
        free(chg);
        return nullptr;
    }
    return chg;
}

int xdrlen_hoststatechange(const zor_hoststatechange_t *chg) {
    if (!chg) return 0;
    // The two ints are state and slots.
    return xdrlen_string(chg->host) + xdrlen_string(chg->allocId) + xdrlen_string(chg->client) +
           xdrlen_string(chg->consumer) + 2 * XDRLEN_INT;
}
