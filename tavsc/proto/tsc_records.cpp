/*
 * Encodes, decodes and releases the protocol's records over XDR, and computes their encoded sizes.
 * Each coder runs in the mode set by xdrs->x_op. Every decoding coder zeroes its record first and
 * ends through done(), so a failed decode leaves nothing allocated. The shared helpers check each
 * array count against the bytes left before allocating, calloc arrays, and wrap pointer records in
 * codeOwned so an absent record goes out as an empty one. The xdrlen functions size absent parts
 * the same way. Header versions gate trailing fields only while decoding; encoders always write
 * the full form.
 */
#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_release.h"
#include "tavsc/proto/tsc_proto.h"

namespace {

// Fewest wire bytes of one element of each array, so that a count the stream
// cannot hold is refused before anything is allocated for it.
constexpr int kMinString = 4;
// One instance definition is 4 + 2 * 4 + 4 = 16 bytes: its section word, two strings and the
// spec's section word. This bounds numActivities.
constexpr int kMinInstanceDefSection = 4 + 2 * kMinString + 4;  // with its spec's section word
constexpr int kMinHostInfoSection = 4 + 2 * kMinString + 4;
// A tsc_service_instance_info element is 4 + 8 + 2 * 4 = 20 bytes: its section word, state and
// seqno, and two strings.
constexpr int kMinInstanceInfoSection = 4 + 8 + 2 * kMinString;
// The info2 form adds resourceGroup, giving 4 + 8 + 3 * 4 = 24.
constexpr int kMinInstanceInfo2Section = 4 + 8 + 3 * kMinString;
// A context is 2 * 4 + 7 * 4 + 4 = 40 bytes: two strings, seven ints and the allocReq section
// word. It has no leading section word of its own.
constexpr int kMinContextSection = 4 + 2 * kMinString + 7 * 4 + 4;
// 4 + 40 + 4 + 4 = 52 bytes is the floor for one tsc_service_info element.
constexpr int kMinServiceInfoSection = 4 + kMinContextSection + 4 + 4;
// The info2 floor adds two more words, giving 60.
constexpr int kMinServiceInfo2Section = 4 + kMinContextSection + 4 + 4 + 4 + 4;
// A control location carries no section or kind word, so two strings and flags make 12.
constexpr int kMinControlLocation = 3 * 4;

bool isDecode(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}
bool isFree(const XDR *xdrs) {
    return xdrs->x_op == XDR_FREE;
}

// Older senders leave out trailing parts; a missing header means ours.
int versionOf(const zor_msghdr *header) {
    // Every version gate below consults this value only while decoding; encoders always write the
    // newest layout.
    return header ? header->version : ZOR_PROTOCOL_VERSION;
}

// An array count: decoding refuses a negative count or one whose elements
// cannot fit in the bytes left, before anything is allocated; encoding
// refuses a negative count.
bool_t codeCount(XDR *xdrs, int *count, int minWire) {
    // The count word is coded first in every mode, so on decode *count already holds the received
    // value when it is checked.
    if (!zor_xdr_int(xdrs, count)) return FALSE;
    if (isDecode(xdrs)) return zor_xdr_countfits(xdrs, *count, minWire);
    // Encoding and any other mode check only the sign; minWire is not used.
    return *count >= 0;
}

// Decoding allocates a zero-filled array for a positive count (none for 0);
// encoding needs an array whenever the count is positive.
template <class E>
bool_t prepareArray(XDR *xdrs, E **array, int count) {
    if (isDecode(xdrs)) {
        *array = nullptr;
        // A count of 0 leaves *array null, so a zero-length array never needs freeing.
        if (count <= 0) return TRUE;
        *array = static_cast<E *>(calloc(static_cast<size_t>(count), sizeof(E)));
        // The zero fill matters: if decoding stops partway, the elements not yet reached hold null
        // members, so the record's clear can free the whole array.
        return *array != nullptr;
    }
    // Encoding refuses only a positive count with no array to read; count 0 with a null array is
    // accepted.
    return count == 0 || *array != nullptr;
}

// A counted array whose elements are coded by `element` (a callable taking
// the element's address). Not for the free pass: the release functions free.
template <class E, class F>
bool_t codeArray(XDR *xdrs, int *count, E **array, int minWire, F element) {
    // The array is built before any element is coded. A failure at element i therefore leaves
    // elements i onward zero-filled and *count at the received value, for the caller's clear to
    // release.
    if (!codeCount(xdrs, count, minWire) || !prepareArray(xdrs, array, *count)) return FALSE;
    for (int i = 0; i < *count; i++)
        if (!element(&(*array)[i])) return FALSE;
    return TRUE;
}

// A record reached through a pointer: decoding allocates it and stores it only
// when it decodes; encoding a null pointer sends the empty record; the free
// pass clears it through its coder and frees it.
template <class T, bool_t (*Coder)(XDR *, T *, zor_msghdr *)>
bool_t codeOwned(XDR *xdrs, T **pp, zor_msghdr *header) {
    switch (xdrs->x_op) {
        case XDR_FREE:
            // The coder runs in free mode first, so the record's members are released before the
            // record itself.
            if (*pp) {
                Coder(xdrs, *pp, header);
                free(*pp);
                *pp = nullptr;
            }
            return TRUE;
        case XDR_ENCODE: {
            if (*pp) return Coder(xdrs, *pp, header);
            // An absent record is encoded as a value-initialized T, so the receiver always finds a
            // full record in this slot.
            T empty{};
            return Coder(xdrs, &empty, header);
        }
        case XDR_DECODE: {
            *pp = nullptr;
            // The record is calloc'ed, so the coder starts from zeroed members.
            T *record = static_cast<T *>(calloc(1, sizeof(T)));
            if (!record) return FALSE;
            // A failing coder has already cleared what it decoded, so only the record itself is
            // left to free, and *pp stays null.
            if (!Coder(xdrs, record, header)) {
                free(record);
                return FALSE;
            }
            *pp = record;
            return TRUE;
        }
    }
    // Reached only for an x_op other than the three handled above.
    return FALSE;
}

// A container specification that is absent travels as the empty one.
zor_container_spec_t emptySpec() {
    zor_container_spec_t spec{};
    // Each resource limit's current and maximum values are set to -1 rather than left at 0.
    // specLen sizes an absent spec with this same value.
    for (auto &limit : spec.rlimits) limit.rlim_cur = limit.rlim_max = -1;
    return spec;
}

bool_t codeSpec(XDR *xdrs, zor_container_spec_t **pp, zor_msghdr *header) {
    // xdr_zor_container_spec takes a pointer to a pointer. A null spec being encoded is therefore
    // replaced by a local pointer to the empty spec, which leaves *pp null.
    if (xdrs->x_op == XDR_ENCODE && !*pp) {
        zor_container_spec_t spec = emptySpec();
        zor_container_spec_t *p = &spec;
        return xdr_zor_container_spec(xdrs, &p, header);
    }
    // Decoding and the free pass go straight through.
    return xdr_zor_container_spec(xdrs, pp, header);
}

// Adapts xdr_string2 to the one-argument element callable that codeArray expects.
bool_t codeStringElement(XDR *xdrs, char **text) {
    return xdr_string2(xdrs, text);
}

// The contents of records the release table has no "clear" for.
void clearInstanceDef(tsc_service_instance_def *def) {
    // Each clear frees the record's strings and then value-initializes it, so a repeated free pass
    // or a later decode into the same record finds null pointers.
    free(def->hostType);
    free(def->reserved);
    zor_free_containerSpec(def->containerSpec);
    *def = {};
}
void clearInstanceInfo(tsc_service_instance_info *info) {
    free(info->containerId);
    free(info->host);
    *info = {};
}
void clearInstanceInfo2(tsc_service_instance_info2 *info) {
    free(info->containerId);
    free(info->host);
    free(info->resourceGroup);
    *info = {};
}

// Common end of a coder: a failed decode leaves nothing allocated.
template <class T>
bool_t done(XDR *xdrs, bool ok, T *record, void (*clear)(T *)) {
    // An encoding failure leaves the caller's record untouched. Only a decode is rolled back,
    // because only decoding allocated that memory here.
    if (ok) return TRUE;
    if (isDecode(xdrs)) clear(record);
    return FALSE;
}

// Sizes an absent allocReq as the empty record that codeOwned would encode.
const zor_allocreq_t kEmptyAllocreq{};

int allocreqLen(const zor_allocreq_t *req) {
    return xdrlen_zor_allocreq(req ? req : &kEmptyAllocreq);
}

int specLen(const zor_container_spec_t *spec) {
    // This mirrors codeSpec: a null spec is sized as emptySpec(), not as zero bytes.
    if (spec) return xdrlen_zor_container_spec(spec);
    zor_container_spec_t empty = emptySpec();
    return xdrlen_zor_container_spec(&empty);
}

int stringsLen(const char *const *texts, int count) {
    // The result is one count word plus each string. A null array adds only the count word,
    // whatever count says.
    int len = XDRLEN_INT;
    if (texts)
        for (int i = 0; i < count; i++) len += xdrlen_string(texts[i]);
    return len;
}

}  // namespace

// ---------------------------------------------------------------------------
// Service definitions

bool_t xdr_tsc_service_instance_def(XDR *xdrs, tsc_service_instance_def *def, zor_msghdr *header) {
    // Every public coder rejects a null stream or record before it looks at x_op.
    if (!xdrs || !def) return FALSE;
    if (isFree(xdrs)) {
        clearInstanceDef(def);
        return TRUE;
    }
    // Decoding zeroes the record first, so done's clear frees only what this call allocated and
    // never stale pointers left by the caller.
    if (isDecode(xdrs)) *def = {};
    // Wire order is hostType, reserved, then the container spec inside a section. codeSpec lets an
    // absent spec go out as the empty one.
    bool ok = xdr_string2(xdrs, &def->hostType) && xdr_string2(xdrs, &def->reserved) &&
              xdr_zor_section(xdrs, &def->containerSpec, header, codeSpec);
    return done(xdrs, ok, def, clearInstanceDef);
}

int xdrlen_tsc_instance_def(const tsc_service_instance_def *def) {
    // A null record sizes to 0 here, although a null pointer is encoded as an empty record. For
    // that reason xdrlen_tsc_context passes an empty definition instead of null.
    if (!def) return 0;
    return xdrlen_string(def->hostType) + xdrlen_string(def->reserved) + XDRLEN_SECTION +
           specLen(def->containerSpec);
}

bool_t xdr_tsc_service_context(XDR *xdrs, tsc_service_context *ctx, zor_msghdr *header) {
    if (!xdrs || !ctx) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_context(ctx);
        return TRUE;
    }
    if (isDecode(xdrs)) *ctx = {};
    // Wire order is name, description, six ints, numActivities, the allocReq section, then one
    // section per activity. The count is read before the allocReq, but its array is allocated only
    // after the allocReq decodes.
    bool ok =
        xdr_string2(xdrs, &ctx->name) && xdr_string2(xdrs, &ctx->description) &&
        zor_xdr_int(xdrs, &ctx->priority) && zor_xdr_int(xdrs, &ctx->minInstances) &&
        zor_xdr_int(xdrs, &ctx->maxInstances) && zor_xdr_int(xdrs, &ctx->maxInstancesPerSlot) &&
        zor_xdr_int(xdrs, &ctx->maxInstancesPerHost) && zor_xdr_int(xdrs, &ctx->needCredential) &&
        codeCount(xdrs, &ctx->numActivities, kMinInstanceDefSection) &&
        xdr_zor_section(xdrs, &ctx->allocReq, header,
                        codeOwned<zor_allocreq_t, xdr_zor_allocreq>) &&
        prepareArray(xdrs, &ctx->activities, ctx->numActivities);
    // A failed activity stops the loop. codeOwned has already freed that slot's record, and the
    // earlier records stay attached for tsc_clear_context.
    for (int i = 0; ok && i < ctx->numActivities; i++)
        ok = xdr_zor_section(xdrs, &ctx->activities[i], header,
                             codeOwned<tsc_service_instance_def, xdr_tsc_service_instance_def>);
    return done(xdrs, ok, ctx, tsc_clear_context);
}

int xdrlen_tsc_context(const tsc_service_context *ctx) {
    if (!ctx) return 0;
    int len = xdrlen_string(ctx->name) + xdrlen_string(ctx->description) + 7 * XDRLEN_INT +
              XDRLEN_INT + XDRLEN_SECTION + allocreqLen(ctx->allocReq);
    // The loop runs on numActivities even when activities is null. Each entry is sized as an empty
    // definition, just as codeOwned encodes a null slot.
    for (int i = 0; i < ctx->numActivities; i++) {
        const tsc_service_instance_def *def = ctx->activities ? ctx->activities[i] : nullptr;
        tsc_service_instance_def empty{};
        len += XDRLEN_SECTION + xdrlen_tsc_instance_def(def ? def : &empty);
    }
    return len;
}

bool_t xdr_tsc_service_policy(XDR *xdrs, tsc_service_policy *policy, zor_msghdr *) {
    if (!xdrs || !policy) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_policy(policy);
        return TRUE;
    }
    if (isDecode(xdrs)) *policy = {};
    bool ok = zor_xdr_int(xdrs, &policy->startType) && zor_xdr_int(xdrs, &policy->maxRestarts) &&
              zor_xdr_int(xdrs, &policy->heartbeatInterval) &&
              zor_xdr_int(xdrs, &policy->maxMissedHeartbeats) &&
              zor_xdr_int(xdrs, &policy->hostFailoverInterval);
    // A failure here has allocated nothing, but done still resets the record on decode.
    if (!ok) return done(xdrs, ok, policy, tsc_clear_policy);
    // In memory the names hang from a holder; none (or no vector) sends 0.
    tsc_dependency_vector *vector = policy->dependencies ? policy->dependencies->vector : nullptr;
    // count and names are locals. On encode they copy the vector's values; on decode they receive
    // the wire values before any holder exists.
    int count = vector ? vector->count : 0;
    char **names = vector ? vector->names : nullptr;
    // Dependency names are bare strings, so the count is bounded at 4 bytes each.
    if (!codeCount(xdrs, &count, kMinString) || !prepareArray(xdrs, &names, count))
        return done(xdrs, false, policy, tsc_clear_policy);
    // A holder and a vector are made only for a positive count, so zero dependencies decode to a
    // null dependencies pointer.
    if (isDecode(xdrs) && count > 0) {
        policy->dependencies = static_cast<tsc_dependencies *>(calloc(1, sizeof(tsc_dependencies)));
        vector = static_cast<tsc_dependency_vector *>(calloc(1, sizeof(tsc_dependency_vector)));
        // names is not yet attached to the vector, so it is freed here directly. free on a null
        // vector does nothing.
        if (!policy->dependencies || !vector) {
            free(names);
            free(vector);
            return done(xdrs, false, policy, tsc_clear_policy);
        }
        policy->dependencies->vector = vector;
        vector->count = count;
        vector->names = names;
    }
    // On decode, names already hangs from the vector, so strings decoded before a failure can
    // still be reached when the record is cleared.
    for (int i = 0; ok && i < count; i++) ok = xdr_string2(xdrs, &names[i]);
    return done(xdrs, ok, policy, tsc_clear_policy);
}

int xdrlen_tsc_policy(const tsc_service_policy *policy) {
    if (!policy) return 0;
    const tsc_dependency_vector *vector =
        policy->dependencies ? policy->dependencies->vector : nullptr;
    // A missing holder or vector is sized as the single count word for 0, which is what the
    // encoder sends.
    return 5 * XDRLEN_INT + (vector ? stringsLen(vector->names, vector->count) : XDRLEN_INT);
}

// ---------------------------------------------------------------------------
// Allocations and instances

bool_t xdr_tsc_service_host_info(XDR *xdrs, tsc_service_host_info *host, zor_msghdr *) {
    if (!xdrs || !host) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_host_info(host);
        return TRUE;
    }
    if (isDecode(xdrs)) *host = {};
    bool ok = xdr_string2(xdrs, &host->hostName) && xdr_string2(xdrs, &host->hostType) &&
              zor_xdr_int(xdrs, &host->slots);
    return done(xdrs, ok, host, tsc_clear_host_info);
}

int xdrlen_tsc_host_info(const tsc_service_host_info *host) {
    if (!host) return 0;
    return xdrlen_string(host->hostName) + xdrlen_string(host->hostType) + XDRLEN_INT;
}

bool_t xdr_tsc_service_alloc_info(XDR *xdrs, tsc_service_alloc_info *info, zor_msghdr *header) {
    if (!xdrs || !info) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_alloc_info(info);
        return TRUE;
    }
    if (isDecode(xdrs)) *info = {};
    // hostV holds records by value, and each one is wrapped in its own section.
    auto host = [&](tsc_service_host_info *h) {
        return xdr_zor_section(xdrs, h, header, xdr_tsc_service_host_info);
    };
    bool ok = xdr_string2(xdrs, &info->allocId) &&
              codeArray(xdrs, &info->numHosts, &info->hostV, kMinHostInfoSection, host);
    // Senders of version 2 or less end after the hosts.
    if (ok && (!isDecode(xdrs) || versionOf(header) > 2)) {
        // Encoding always sends the blocked list. Decoding an old sender leaves numBlocked at 0
        // and bhostV null, from the zeroing above.
        auto text = [&](char **t) { return codeStringElement(xdrs, t); };
        ok = codeArray(xdrs, &info->numBlocked, &info->bhostV, kMinString, text);
    }
    return done(xdrs, ok, info, tsc_clear_alloc_info);
}

int xdrlen_tsc_alloc_info(const tsc_service_alloc_info *info) {
    if (!info) return 0;
    int len = xdrlen_string(info->allocId) + XDRLEN_INT;
    // Hosts are summed only when hostV is set, but the blocked list is always sized, because the
    // encoder always sends it.
    if (info->hostV)
        for (int i = 0; i < info->numHosts; i++)
            len += XDRLEN_SECTION + xdrlen_tsc_host_info(&info->hostV[i]);
    return len + stringsLen(info->bhostV, info->numBlocked);
}

bool_t xdr_tsc_service_instance_info(XDR *xdrs, tsc_service_instance_info *info, zor_msghdr *) {
    if (!xdrs || !info) return FALSE;
    if (isFree(xdrs)) {
        clearInstanceInfo(info);
        return TRUE;
    }
    if (isDecode(xdrs)) *info = {};
    bool ok = zor_xdr_int(xdrs, &info->state) && zor_xdr_int(xdrs, &info->seqno) &&
              xdr_string2(xdrs, &info->containerId) && xdr_string2(xdrs, &info->host);
    return done(xdrs, ok, info, clearInstanceInfo);
}

int xdrlen_tsc_instance_info(const tsc_service_instance_info *info) {
    if (!info) return 0;
    return 2 * XDRLEN_INT + xdrlen_string(info->containerId) + xdrlen_string(info->host);
}

bool_t xdr_tsc_service_instance_info2(XDR *xdrs, tsc_service_instance_info2 *info, zor_msghdr *) {
    if (!xdrs || !info) return FALSE;
    if (isFree(xdrs)) {
        clearInstanceInfo2(info);
        return TRUE;
    }
    if (isDecode(xdrs)) *info = {};
    bool ok = zor_xdr_int(xdrs, &info->state) && zor_xdr_int(xdrs, &info->seqno) &&
              xdr_string2(xdrs, &info->containerId) && xdr_string2(xdrs, &info->host) &&
              xdr_string2(xdrs, &info->resourceGroup);
    return done(xdrs, ok, info, clearInstanceInfo2);
}

int xdrlen_tsc_instance_info2(const tsc_service_instance_info2 *info) {
    if (!info) return 0;
    return 2 * XDRLEN_INT + xdrlen_string(info->containerId) + xdrlen_string(info->host) +
           xdrlen_string(info->resourceGroup);
}

// ---------------------------------------------------------------------------
// Query replies

bool_t xdr_tsc_service_info(XDR *xdrs, tsc_service_info *info, zor_msghdr *header) {
    if (!xdrs || !info) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_service_info(info);
        return TRUE;
    }
    if (isDecode(xdrs)) *info = {};
    // siinfo holds records by value, each in its own section.
    auto instance = [&](tsc_service_instance_info *si) {
        return xdr_zor_section(xdrs, si, header, xdr_tsc_service_instance_info);
    };
    bool ok =
        xdr_zor_section(xdrs, &info->context, header, xdr_tsc_service_context) &&
        zor_xdr_int(xdrs, &info->state) &&
        codeArray(xdrs, &info->numInstances, &info->siinfo, kMinInstanceInfoSection, instance);
    // Senders of version 1 or less end after the instances.
    if (ok && (!isDecode(xdrs) || versionOf(header) > 1))
        ok = xdr_zor_section(xdrs, &info->policy, header, xdr_tsc_service_policy) &&
             xdr_zor_section(xdrs, &info->allocInfo, header, xdr_tsc_service_alloc_info) &&
             xdr_string2(xdrs, &info->definitionXml);
    return done(xdrs, ok, info, tsc_clear_service_info);
}

int xdrlen_tsc_service_info(const tsc_service_info *info) {
    if (!info) return 0;
    // The two XDRLEN_INT words are the state and the instance count.
    int len = XDRLEN_SECTION + xdrlen_tsc_context(&info->context) + XDRLEN_INT + XDRLEN_INT;
    if (info->siinfo)
        for (int i = 0; i < info->numInstances; i++)
            len += XDRLEN_SECTION + xdrlen_tsc_instance_info(&info->siinfo[i]);
    // The trailing parts are always counted, because the encoder always sends them.
    return len + XDRLEN_SECTION + xdrlen_tsc_policy(&info->policy) + XDRLEN_SECTION +
           xdrlen_tsc_alloc_info(&info->allocInfo) + xdrlen_string(info->definitionXml);
}

bool_t xdr_tsc_service_info_reply(XDR *xdrs, tsc_service_info_reply *reply, zor_msghdr *header) {
    if (!xdrs || !reply) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_service_info_reply(reply);
        return TRUE;
    }
    if (isDecode(xdrs)) *reply = {};
    auto service = [&](tsc_service_info *s) {
        return xdr_zor_section(xdrs, s, header, xdr_tsc_service_info);
    };
    bool ok =
        codeArray(xdrs, &reply->numServices, &reply->services, kMinServiceInfoSection, service);
    return done(xdrs, ok, reply, tsc_clear_service_info_reply);
}

int xdrlen_tsc_service_info_reply(const tsc_service_info_reply *reply) {
    if (!reply) return 0;
    int len = XDRLEN_INT;
    // A null services array contributes only the count word.
    if (reply->services)
        for (int i = 0; i < reply->numServices; i++)
            len += XDRLEN_SECTION + xdrlen_tsc_service_info(&reply->services[i]);
    return len;
}

bool_t xdr_tsc_service_info2(XDR *xdrs, tsc_service_info2 *info, zor_msghdr *header) {
    if (!xdrs || !info) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_service_info2(info);
        return TRUE;
    }
    if (isDecode(xdrs)) *info = {};
    // Unlike tsc_service_info, this form holds instances as pointers. codeOwned allocates each one
    // on decode and sends an empty record for a null slot on encode.
    auto instance = [&](tsc_service_instance_info2 **si) {
        return xdr_zor_section(
            xdrs, si, header,
            codeOwned<tsc_service_instance_info2, xdr_tsc_service_instance_info2>);
    };
    // Each state count is a bare 4-byte int, hence minWire 4.
    auto count = [&](int *c) { return zor_xdr_int(xdrs, c); };
    // Wire order is context, policy, state, allocation info, definitionXml, instances, reserved,
    // then state counts. No part is gated by version. The first three records are pointers, and an
    // absent one travels as an empty record.
    bool ok = xdr_zor_section(xdrs, &info->context, header,
                              codeOwned<tsc_service_context, xdr_tsc_service_context>) &&
              xdr_zor_section(xdrs, &info->policy, header,
                              codeOwned<tsc_service_policy, xdr_tsc_service_policy>) &&
              zor_xdr_int(xdrs, &info->state) &&
              xdr_zor_section(xdrs, &info->allocInfo, header,
                              codeOwned<tsc_service_alloc_info, xdr_tsc_service_alloc_info>) &&
              xdr_string2(xdrs, &info->definitionXml) &&
              codeArray(xdrs, &info->numInstances, &info->instances, kMinInstanceInfo2Section,
                        instance) &&
              zor_xdr_int(xdrs, &info->reserved) &&
              codeArray(xdrs, &info->numStateCounts, &info->stateCounts, 4, count);
    return done(xdrs, ok, info, tsc_clear_service_info2);
}

int xdrlen_tsc_service_info2(const tsc_service_info2 *info) {
    if (!info) return 0;
    // Absent parts are sized as empty records, mirroring how codeOwned encodes a null pointer.
    tsc_service_context noContext{};
    tsc_service_policy noPolicy{};
    tsc_service_alloc_info noAlloc{};
    // The lone XDRLEN_INT after the policy is the state; the one after definitionXml is the
    // instance count.
    int len = XDRLEN_SECTION + xdrlen_tsc_context(info->context ? info->context : &noContext) +
              XDRLEN_SECTION + xdrlen_tsc_policy(info->policy ? info->policy : &noPolicy) +
              XDRLEN_INT + XDRLEN_SECTION +
              xdrlen_tsc_alloc_info(info->allocInfo ? info->allocInfo : &noAlloc) +
              xdrlen_string(info->definitionXml) + XDRLEN_INT;
    tsc_service_instance_info2 noInstance{};
    for (int i = 0; i < info->numInstances; i++) {
        const tsc_service_instance_info2 *si = info->instances ? info->instances[i] : nullptr;
        len += XDRLEN_SECTION + xdrlen_tsc_instance_info2(si ? si : &noInstance);
    }
    // Then come the reserved word, the state-count word and one word per count. For example, 3
    // counts add 4 + 4 + 12 = 20 bytes.
    return len + XDRLEN_INT + XDRLEN_INT + info->numStateCounts * XDRLEN_INT;
}

bool_t xdr_tsc_service_info2_reply(XDR *xdrs, tsc_service_info2_reply *reply, zor_msghdr *header) {
    if (!xdrs || !reply) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_service_info2_reply(reply);
        return TRUE;
    }
    if (isDecode(xdrs)) *reply = {};
    // Services are pointers here too, so codeOwned allocates each one on decode. The count is
    // bounded at 60 bytes per service.
    auto service = [&](tsc_service_info2 **s) {
        return xdr_zor_section(xdrs, s, header,
                               codeOwned<tsc_service_info2, xdr_tsc_service_info2>);
    };
    bool ok =
        codeArray(xdrs, &reply->numServices, &reply->services, kMinServiceInfo2Section, service);
    return done(xdrs, ok, reply, tsc_clear_service_info2_reply);
}

int xdrlen_tsc_service_info2_reply(const tsc_service_info2_reply *reply) {
    if (!reply) return 0;
    int len = XDRLEN_INT;
    tsc_service_info2 empty{};
    // Null services or null slots are sized as an empty tsc_service_info2.
    for (int i = 0; i < reply->numServices; i++) {
        const tsc_service_info2 *s = reply->services ? reply->services[i] : nullptr;
        len += XDRLEN_SECTION + xdrlen_tsc_service_info2(s ? s : &empty);
    }
    return len;
}

// ---------------------------------------------------------------------------
// Requests

bool_t xdr_tsc_string(XDR *xdrs, char **text, zor_msghdr *) {
    if (!xdrs || !text) return FALSE;
    // Codes a bare string, with no count word or section around it.
    return xdr_string2(xdrs, text);
}

int xdrlen_tsc_string_msg(const char *text) {
    // This is the only length here that includes ZOR_MSGHDR_SIZE. The other xdrlen functions add
    // no header size.
    return ZOR_MSGHDR_SIZE + xdrlen_string(text);
}

bool_t xdr_tsc_service_filter(XDR *xdrs, tsc_service_filter *filter, zor_msghdr *) {
    if (!xdrs || !filter) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_filter(filter);
        return TRUE;
    }
    if (isDecode(xdrs)) *filter = {};
    // Wire order is reserved, serviceName, seqno, stateMask, host, resourceGroup. seqno is a
    // string here but an int in the instance records.
    bool ok = zor_xdr_int(xdrs, &filter->reserved) && xdr_string2(xdrs, &filter->serviceName) &&
              xdr_string2(xdrs, &filter->seqno) && zor_xdr_int(xdrs, &filter->stateMask) &&
              xdr_string2(xdrs, &filter->host) && xdr_string2(xdrs, &filter->resourceGroup);
    return done(xdrs, ok, filter, tsc_clear_filter);
}

int xdrlen_tsc_filter(const tsc_service_filter *filter) {
    if (!filter) return 0;
    return 2 * XDRLEN_INT + xdrlen_string(filter->serviceName) + xdrlen_string(filter->seqno) +
           xdrlen_string(filter->host) + xdrlen_string(filter->resourceGroup);
}

// kind is a separate parameter because the record does not hold it. The caller sets it before
// encoding and reads it after decoding.
bool_t xdr_tsc_service_instance_location(XDR *xdrs, tsc_service_instance_location *loc, int *kind,
                                         zor_msghdr *header) {
    if (!xdrs || !loc) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_location(loc);
        return TRUE;
    }
    // The free pass clears by the record alone, so only the other modes need kind.
    if (!kind) return FALSE;
    if (isDecode(xdrs)) *loc = {};
    // The kind word is coded first and selects which fields follow.
    if (!zor_xdr_int(xdrs, kind)) return FALSE;
    bool ok;
    switch (*kind) {
        case TSC_LOC_HOST:
            ok = xdr_string2(xdrs, &loc->host) && zor_xdr_int(xdrs, &loc->flags);
            break;
        case TSC_LOC_HOST_SERVICE:
        case TSC_LOC_BLOCKED_HOST:
            ok = xdr_string2(xdrs, &loc->host) && xdr_string2(xdrs, &loc->service) &&
                 zor_xdr_int(xdrs, &loc->flags);
            break;
        case TSC_LOC_SERVICE:
            ok = xdr_string2(xdrs, &loc->service);
            break;
        case TSC_LOC_INSTANCE:
            ok = xdr_string2(xdrs, &loc->service) && xdr_string2(xdrs, &loc->seqno);
            // Senders of version 4 or less send no flags here.
            if (ok && (!isDecode(xdrs) || versionOf(header) > 4))
                ok = zor_xdr_int(xdrs, &loc->flags);
            break;
        default:
            ok = true;  // the handler answers an unknown kind
            break;
    }
    return done(xdrs, ok, loc, tsc_clear_location);
}

int xdrlen_tsc_location(const tsc_service_instance_location *loc, int kind,
                        const zor_msghdr *header) {
    // For TSC_LOC_INSTANCE the flags word is counted only when versionOf(header) is above 4, and a
    // null header counts as ZOR_PROTOCOL_VERSION.
    if (!loc) return 0;
    int len = XDRLEN_INT;
    switch (kind) {
        case TSC_LOC_HOST:
            return len + xdrlen_string(loc->host) + XDRLEN_INT;
        case TSC_LOC_HOST_SERVICE:
        case TSC_LOC_BLOCKED_HOST:
            return len + xdrlen_string(loc->host) + xdrlen_string(loc->service) + XDRLEN_INT;
        case TSC_LOC_SERVICE:
            return len + xdrlen_string(loc->service);
        case TSC_LOC_INSTANCE:
            return len + xdrlen_string(loc->service) + xdrlen_string(loc->seqno) +
                   (versionOf(header) > 4 ? XDRLEN_INT : 0);
        default:
            // An unknown kind sizes as just its kind word, matching the coder, which sends nothing
            // more.
            return len;
    }
}

namespace {

// One location of a control request, coded by the request's kind without a
// kind word: restart and kill name instances, migrate names hosts.
bool_t codeControlLocation(XDR *xdrs, tsc_service_instance_location *loc, int kind) {
    // Decoding zeroes the location, so the clear in done frees only fields this call set.
    if (isDecode(xdrs)) *loc = {};
    bool ok = true;
    switch (kind) {
        case TSC_ACTION_RESTART:
        case TSC_ACTION_KILL:
            ok = xdr_string2(xdrs, &loc->service) && xdr_string2(xdrs, &loc->seqno) &&
                 zor_xdr_int(xdrs, &loc->flags);
            break;
        case TSC_ACTION_MIGRATE:
            ok = xdr_string2(xdrs, &loc->host) && xdr_string2(xdrs, &loc->service) &&
                 zor_xdr_int(xdrs, &loc->flags);
            break;
        // Other kinds code nothing and succeed.
        default:
            break;
    }
    return done(xdrs, ok, loc, tsc_clear_location);
}

}  // namespace

int xdrlen_tsc_control_location(const tsc_service_instance_location *loc, int kind) {
    if (!loc) return 0;
    switch (kind) {
        case TSC_ACTION_RESTART:
        case TSC_ACTION_KILL:
            return xdrlen_string(loc->service) + xdrlen_string(loc->seqno) + XDRLEN_INT;
        case TSC_ACTION_MIGRATE:
            return xdrlen_string(loc->host) + xdrlen_string(loc->service) + XDRLEN_INT;
        default:
            // Kinds with no per-location fields size to 0, because codeControlLocation sends
            // nothing for them.
            return 0;
    }
}

bool_t xdr_tsc_service_instance_control_req(XDR *xdrs, tsc_service_instance_control_req *req,
                                            zor_msghdr *) {
    if (!xdrs || !req) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_control_req(req);
        return TRUE;
    }
    if (isDecode(xdrs)) *req = {};
    // Wire order is reserved, count, kind. The kind fixes the layout of every location that
    // follows.
    bool ok = zor_xdr_int(xdrs, &req->reserved) && zor_xdr_int(xdrs, &req->count) &&
              zor_xdr_int(xdrs, &req->kind);
    if (!ok) return done(xdrs, ok, req, tsc_clear_control_req);
    // A kind that sends nothing per location carries its count alone: nothing
    // bounds such a count by the bytes left, so no locations are made for it.
    if (req->kind < TSC_ACTION_RESTART || req->kind > TSC_ACTION_KILL)
        return done(xdrs, req->count >= 0, req, tsc_clear_control_req);
    // Each location needs at least 12 bytes, so count 100 needs 1200 bytes left before the pointer
    // array is allocated.
    ok = (isDecode(xdrs) ? zor_xdr_countfits(xdrs, req->count, kMinControlLocation)
                         : req->count >= 0) &&
         prepareArray(xdrs, &req->locations, req->count);
    for (int i = 0; ok && i < req->count; i++) {
        // locations is an array of pointers, with one calloc'ed record per slot.
        tsc_service_instance_location **slot = &req->locations[i];
        if (isDecode(xdrs)) {
            *slot = static_cast<tsc_service_instance_location *>(
                calloc(1, sizeof(tsc_service_instance_location)));
            // The record is stored in its slot before it is coded, so a failed coding leaves it
            // attached to req for tsc_clear_control_req. codeControlLocation has already cleared
            // its fields.
            ok = *slot && codeControlLocation(xdrs, *slot, req->kind);
        } else if (*slot) {
            ok = codeControlLocation(xdrs, *slot, req->kind);
        } else {
            // A null slot being encoded is sent as an empty location of the request's kind.
            tsc_service_instance_location empty{};
            ok = codeControlLocation(xdrs, &empty, req->kind);
        }
    }
    return done(xdrs, ok, req, tsc_clear_control_req);
}

int xdrlen_tsc_control_req(const tsc_service_instance_control_req *req) {
    if (!req) return 0;
    int len = 3 * XDRLEN_INT;
    // A kind outside the range sizes as the three header words only, matching the coder's early
    // return.
    if (req->kind < TSC_ACTION_RESTART || req->kind > TSC_ACTION_KILL) return len;
    tsc_service_instance_location empty{};
    for (int i = 0; i < req->count; i++) {
        const tsc_service_instance_location *loc = req->locations ? req->locations[i] : nullptr;
        // A null locations array or a null slot is sized as an empty location.
        len += xdrlen_tsc_control_location(loc ? loc : &empty, req->kind);
    }
    return len;
}

bool_t xdr_tsc_config_service_req(XDR *xdrs, tsc_config_service_req *req, zor_msghdr *) {
    if (!xdrs || !req) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_config_req(req);
        return TRUE;
    }
    if (isDecode(xdrs)) *req = {};
    auto text = [&](char **t) { return codeStringElement(xdrs, t); };
    // Wire order is serviceName, instances, then a counted list of seqno strings bounded at 4
    // bytes each.
    bool ok = xdr_string2(xdrs, &req->serviceName) && zor_xdr_int(xdrs, &req->instances) &&
              codeArray(xdrs, &req->numSeqnos, &req->seqnos, kMinString, text);
    return done(xdrs, ok, req, tsc_clear_config_req);
}

int xdrlen_tsc_config_req(const tsc_config_service_req *req) {
    if (!req) return 0;
    return xdrlen_string(req->serviceName) + XDRLEN_INT + stringsLen(req->seqnos, req->numSeqnos);
}

// ---------------------------------------------------------------------------
// Notifications

bool_t xdr_tsc_service_statechange(XDR *xdrs, tsc_service_statechange *chg, zor_msghdr *) {
    if (!xdrs || !chg) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_statechange(chg);
        return TRUE;
    }
    if (isDecode(xdrs)) *chg = {};
    // Wire order is serviceName, oldState, newState, allocId.
    bool ok = xdr_string2(xdrs, &chg->serviceName) && zor_xdr_int(xdrs, &chg->oldState) &&
              zor_xdr_int(xdrs, &chg->newState) && xdr_string2(xdrs, &chg->allocId);
    return done(xdrs, ok, chg, tsc_clear_statechange);
}

int xdrlen_tsc_statechange(const tsc_service_statechange *chg) {
    if (!chg) return 0;
    return xdrlen_string(chg->serviceName) + 2 * XDRLEN_INT + xdrlen_string(chg->allocId);
}

bool_t xdr_tsc_service_instance_statechange(XDR *xdrs, tsc_service_instance_statechange *chg,
                                            zor_msghdr *) {
    if (!xdrs || !chg) return FALSE;
    if (isFree(xdrs)) {
        tsc_clear_instance_statechange(chg);
        return TRUE;
    }
    if (isDecode(xdrs)) *chg = {};
    // seqno is an int here, unlike the filter's string seqno. Order is serviceName, seqno, host,
    // oldState, newState, containerId, errorText.
    bool ok = xdr_string2(xdrs, &chg->serviceName) && zor_xdr_int(xdrs, &chg->seqno) &&
              xdr_string2(xdrs, &chg->host) && zor_xdr_int(xdrs, &chg->oldState) &&
              zor_xdr_int(xdrs, &chg->newState) && xdr_string2(xdrs, &chg->containerId) &&
              xdr_string2(xdrs, &chg->errorText);
    return done(xdrs, ok, chg, tsc_clear_instance_statechange);
}

int xdrlen_tsc_instance_statechange(const tsc_service_instance_statechange *chg) {
    if (!chg) return 0;
    // The four strings and three ints are summed in a different order from the wire, which leaves
    // the total unchanged.
    return xdrlen_string(chg->serviceName) + xdrlen_string(chg->host) +
           xdrlen_string(chg->containerId) + xdrlen_string(chg->errorText) + 3 * XDRLEN_INT;
}
