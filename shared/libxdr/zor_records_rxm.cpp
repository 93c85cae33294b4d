/*
 * Provides the XDR coders and size estimators for the records exchanged with the rxm side:
 * execution info, container status requests and replies, the startup request, container info, the
 * sync info and its reply, and a host status request, plus init, clear and copy helpers. One coder
 * per record encodes, decodes or frees according to the stream's operation. Sync info nests
 * sectioned container info records, which in turn nest sectioned execution info. The clear helpers
 * free through the coders via xdr_freeRecord, so each record has a single release path.
 */
#include "shared/libxdr/zor_records_rxm.h"

#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_release.h"
#include "shared/rt/zor_error.h"

namespace {

// Smallest encodings, for refusing counts that cannot fit before allocating.
constexpr int kMinString = 4;
// Follows the encode order of xdr_container_execInfo, with each field at its smallest encoding.
constexpr int kMinExecInfo = 8 * 4 + 3 * kMinString + 4 + ZOR_RUSAGE_VALUES * 8 + 4 + 7 * 4;
// Smallest encoding of one sectioned container info record, used at the sync info decode to refuse
// counts that cannot fit before calloc.
constexpr int kMinContainerInfoSection =
    4 + kMinString + 4 + 2 * kMinString + 8 + kMinString + 4 + 4 + 4 + kMinExecInfo + 4;

// Starts a decode from an empty record; after a failed decode releases what
// was filled, so the caller never frees a half-built record.
template <class T>
struct Decoding {
    XDR *xdrs;
    T *record;
    zor_msghdr *header;
    zor_coder_t<T> coder;
    Decoding(XDR *x, T *r, zor_msghdr *h, zor_coder_t<T> c)
        : xdrs(x), record(r), header(h), coder(c) {
        // Zeroing first leaves every pointer null, so a release after a failure frees only what
        // the decode filled.
        if (xdrs->x_op == XDR_DECODE) *record = T{};
    }
    bool_t result(bool ok) {
        // A failed decode reruns the same coder through xdr_freeRecord, so the caller gets an
        // emptied record and must not free it again.
        if (!ok && xdrs->x_op == XDR_DECODE) xdr_freeRecord(coder, record, header);
        return ok ? TRUE : FALSE;
    }
};

// Gives zor_xdr_int the coder signature with a header, so xdr_zor_section can wrap the single
// config word of the sync info.
bool_t xdr_config_word(XDR *xdrs, int *value, zor_msghdr *) {
    return zor_xdr_int(xdrs, value);
}

// An array of strings after its count.
bool codeIds(XDR *xdrs, int *count, char ***ids) {
    // The free path releases each string and then the array, and resets count, so freeing twice
    // does nothing.
    if (xdrs->x_op == XDR_FREE) {
        if (*ids)
            for (int i = 0; i < *count; i++) free((*ids)[i]);
        free(*ids);
        *ids = nullptr;
        *count = 0;
        return true;
    }
    if (!zor_xdr_int(xdrs, count) || *count < 0) return false;
    if (xdrs->x_op == XDR_DECODE) {
        // Each string takes at least 4 bytes; with 1000 ids and fewer than 4000 bytes left, the
        // count is refused before calloc.
        if (!zor_xdr_countfits(xdrs, *count, kMinString)) return false;
        *ids = *count ? static_cast<char **>(calloc(static_cast<size_t>(*count), sizeof(char *)))
                      : nullptr;
        if (*count && !*ids) return false;
    }
    // On encode, a nonzero count with no array fails instead of dereferencing null.
    if (*count && !*ids) return false;
    for (int i = 0; i < *count; i++)
        if (!xdr_string2(xdrs, &(*ids)[i])) return false;
    return true;
}

// The 64 stored password bytes after their length (64 or 0).
bool codePasswd(XDR *xdrs, int *len, char **passwd) {
    if (xdrs->x_op == XDR_FREE) {
        free(*passwd);
        *passwd = nullptr;
        *len = 0;
        return true;
    }
    // Only 0 or RXM_PASSWD_LEN is accepted; any other length fails the whole record.
    if (!zor_xdr_int(xdrs, len) || (*len != 0 && *len != RXM_PASSWD_LEN)) return false;
    // A length of 0 means no bytes follow; on decode passwd stays null from the Decoding reset.
    if (*len == 0) return true;
    if (xdrs->x_op == XDR_DECODE) {
        // Refuses a length longer than the unread bytes before allocating.
        if (static_cast<unsigned>(*len) > zor_xdr_remaining(xdrs)) return false;
        *passwd = static_cast<char *>(malloc(RXM_PASSWD_LEN));
    }
    // The buffer holds exactly RXM_PASSWD_LEN bytes and gets no added terminator.
    return *passwd && xdr_opaque(xdrs, *passwd, RXM_PASSWD_LEN);
}

}  // namespace

bool_t xdr_container_execInfo(XDR *xdrs, rxm_execinfo_t *e, zor_msghdr *header) {
    if (!xdrs || !e) return FALSE;
    Decoding<rxm_execinfo_t> d(xdrs, e, header, xdr_container_execInfo);
    // Eight words, three strings, then rusage and cusage, each wrapped in its own section.
    return d.result(zor_xdr_int(xdrs, &e->execUid) && zor_xdr_int(xdrs, &e->execGid) &&
                    zor_xdr_int(xdrs, &e->rxmpid) && zor_xdr_int(xdrs, &e->rxmpgid) &&
                    zor_xdr_int(xdrs, &e->pid) && zor_xdr_int(xdrs, &e->pgid) &&
                    zor_xdr_int(xdrs, &e->exitStatus) && zor_xdr_int(xdrs, &e->exitReason) &&
                    xdr_string2(xdrs, &e->execUser) && xdr_string2(xdrs, &e->execHome) &&
                    xdr_string2(xdrs, &e->execCwd) &&
                    xdr_zor_section(xdrs, &e->rusage, header, xdr_zor_rusage) &&
                    xdr_zor_section(xdrs, &e->cusage, header, xdr_zor_container_rusage));
}

int xdrlen_container_execInfo(const rxm_execinfo_t *e) {
    if (!e) return 0;
    // The rusage values are a fixed count of 8-byte values, so only the strings and cusage vary
    // with content.
    return 8 * XDRLEN_INT + xdrlen_string(e->execUser) + xdrlen_string(e->execHome) +
           xdrlen_string(e->execCwd) + XDRLEN_SECTION + ZOR_RUSAGE_VALUES * XDRLEN_INT64 +
           XDRLEN_SECTION + xdrlen_zor_container_rusage(&e->cusage);
}

bool_t xdr_container_status_req(XDR *xdrs, rxm_statusreq_t *r, zor_msghdr *header) {
    if (!xdrs || !r) return FALSE;
    Decoding<rxm_statusreq_t> d(xdrs, r, header, xdr_container_status_req);
    return d.result(xdr_string2(xdrs, &r->rxmHost) && xdr_string2(xdrs, &r->containerId) &&
                    zor_xdr_int(xdrs, &r->state) &&
                    xdr_zor_section(xdrs, &r->exec, header, xdr_container_execInfo));
}

int xdrlen_container_status_req(const rxm_statusreq_t *r) {
    if (!r) return 0;
    return xdrlen_string(r->rxmHost) + xdrlen_string(r->containerId) + XDRLEN_INT + XDRLEN_SECTION +
           xdrlen_container_execInfo(&r->exec);
}

bool_t xdr_container_status_reply(XDR *xdrs, rxm_statusreply_t *r, zor_msghdr *) {
    if (!xdrs || !r) return FALSE;
    // With one field there is nothing to roll back, so no Decoding wrapper is used; the reset just
    // starts containerId at null.
    if (xdrs->x_op == XDR_DECODE) *r = {};
    return xdr_string2(xdrs, &r->containerId);
}

int xdrlen_container_status_reply(const rxm_statusreply_t *r) {
    return r ? xdrlen_string(r->containerId) : 0;
}

bool_t xdr_rxmstartup_req(XDR *xdrs, rxm_startup_req_t *r, zor_msghdr *) {
    if (!xdrs || !r) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *r = {};
    return xdr_string2(xdrs, &r->rxmHost);
}

int xdrlen_rxmstartup_req(const rxm_startup_req_t *r) {
    return r ? xdrlen_string(r->rxmHost) : 0;
}

bool_t xdr_container_info(XDR *xdrs, rxm_containerinfo_t *c, zor_msghdr *header) {
    if (!xdrs || !c) return FALSE;
    Decoding<rxm_containerinfo_t> d(xdrs, c, header, xdr_container_info);
    return d.result(xdr_string2(xdrs, &c->id) && zor_xdr_int(xdrs, &c->state) &&
                    xdr_string2(xdrs, &c->name) && xdr_string2(xdrs, &c->allocId) &&
                    xdr_zor_uint64(xdrs, &c->startTime) && xdr_string2(xdrs, &c->host) &&
                    codePasswd(xdrs, &c->passwdLen, &c->passwd) &&
                    xdr_zor_section(xdrs, &c->spec, header, xdr_zor_container_spec) &&
                    xdr_zor_section(xdrs, &c->exec, header, xdr_container_execInfo) &&
                    zor_xdr_int(xdrs, &c->nextseq));
}

int xdrlen_container_info(const rxm_containerinfo_t *c) {
    if (!c) return 0;
    // Password bytes are counted only when a buffer is present, matching a sender that codes
    // length 0 for none.
    return xdrlen_string(c->id) + XDRLEN_INT + xdrlen_string(c->name) + xdrlen_string(c->allocId) +
           XDRLEN_INT64 + xdrlen_string(c->host) + XDRLEN_INT + (c->passwd ? RXM_PASSWD_LEN : 0) +
           XDRLEN_SECTION + xdrlen_zor_container_spec(c->spec) + XDRLEN_SECTION +
           xdrlen_container_execInfo(&c->exec) + XDRLEN_INT;
}

bool_t xdr_rxm_sync_info(XDR *xdrs, rxm_syncinfo_t *s, zor_msghdr *header) {
    if (!xdrs || !s) return FALSE;
    Decoding<rxm_syncinfo_t> d(xdrs, s, header, xdr_rxm_sync_info);
    // Freeing goes through rxm_clear_syncinfo, which releases every container and the array; the
    // config word owns no memory.
    if (xdrs->x_op == XDR_FREE) {
        rxm_clear_syncinfo(s);
        return TRUE;
    }
    // A negative count fails before any allocation.
    if (!zor_xdr_int(xdrs, &s->flags) || !zor_xdr_int(xdrs, &s->count) || s->count < 0)
        return d.result(false);
    if (xdrs->x_op == XDR_DECODE && s->count > 0) {
        // Refuses a count whose smallest encoding exceeds the remaining bytes.
        if (!zor_xdr_countfits(xdrs, s->count, kMinContainerInfoSection)) return d.result(false);
        s->containers = static_cast<rxm_containerinfo_t *>(
            calloc(static_cast<size_t>(s->count), sizeof(rxm_containerinfo_t)));
        if (!s->containers) return d.result(false);
    }
    // On encode, a positive count with a null array fails instead of reading through null.
    if (s->count > 0 && !s->containers) return d.result(false);
    for (int i = 0; i < s->count; i++)
        if (!xdr_zor_section(xdrs, &s->containers[i], header, xdr_container_info))
            return d.result(false);
    // The config word comes last, in its own section.
    return d.result(xdr_zor_section(xdrs, &s->config, header, xdr_config_word));
}

int xdrlen_rxm_sync_info(const rxm_syncinfo_t *s) {
    if (!s) return 0;
    // Flags, count, and the sectioned config word; a null container array is treated as empty
    // below.
    int len = 2 * XDRLEN_INT + XDRLEN_SECTION + XDRLEN_INT;
    for (int i = 0; s->containers && i < s->count; i++)
        len += XDRLEN_SECTION + xdrlen_container_info(&s->containers[i]);
    return len;
}

bool_t xdr_rxm_sync_reply(XDR *xdrs, rxm_syncreply_t *r, zor_msghdr *header) {
    if (!xdrs || !r) return FALSE;
    Decoding<rxm_syncreply_t> d(xdrs, r, header, xdr_rxm_sync_reply);
    return d.result(codeIds(xdrs, &r->count, &r->ids));
}

int xdrlen_rxm_sync_reply(const rxm_syncreply_t *r) {
    if (!r) return 0;
    int len = XDRLEN_INT;
    // Each id costs its encoded string length; a null array adds nothing past the count word.
    for (int i = 0; r->ids && i < r->count; i++) len += xdrlen_string(r->ids[i]);
    return len;
}

bool_t xdr_host_scgv_status_req_t(XDR *xdrs, host_scgv_status_req_t *r, zor_msghdr *) {
    if (!xdrs || !r) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *r = {};
    // If the code word fails after the host was decoded, the host string is freed by hand, since
    // this coder has no Decoding wrapper.
    if (xdr_string2(xdrs, &r->host) && zor_xdr_int(xdrs, &r->code)) return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        free(r->host);
        r->host = nullptr;
    }
    return FALSE;
}

int xdrlen_host_scgv_status_req_t(const host_scgv_status_req_t *r) {
    return r ? xdrlen_string(r->host) + XDRLEN_INT : 0;
}

void rxm_init_execinfo(rxm_execinfo_t *e) {
    if (!e) return;
    *e = {};
    // The three ids and all rusage values start at -1 rather than 0.
    e->execUid = e->pid = e->pgid = -1;
    for (double &v : e->rusage.values) v = -1.0;
    zor_init_container_rusage(&e->cusage);
}

void rxm_clear_execinfo(rxm_execinfo_t *e) {
    if (e) xdr_freeRecord(xdr_container_execInfo, e, nullptr);
}

int rxm_copy_execinfo(rxm_execinfo_t *target, const rxm_execinfo_t *source) {
    if (!target || !source) return -1;
    rxm_clear_execinfo(target);
    // Saves the just-cleared usage so the struct copy below does not leave target holding source's
    // cusage; zor_copy_container_rusage fills it instead.
    zor_container_rusage_t keep = target->cusage;
    *target = *source;
    // The strings are nulled before duplicating, so a failed copy clears only target's own strings
    // and never source's.
    target->execUser = target->execHome = target->execCwd = nullptr;
    target->cusage = keep;
    auto dup = [](const char *s, char **out) {
        // A null source string stays null and is not a failure.
        if (!s) return true;
        *out = strdup(s);
        return *out != nullptr;
    };
    if (!dup(source->execUser, &target->execUser) || !dup(source->execHome, &target->execHome) ||
        !dup(source->execCwd, &target->execCwd) ||
        zor_copy_container_rusage(&target->cusage, &source->cusage) != 0) {
        // On any failed copy target is emptied, zor_errno is set to ZORE_NO_MEM, and -1 is
        // returned; success returns 0.
        rxm_clear_execinfo(target);
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    return 0;
}

void rxm_clear_statusreq(rxm_statusreq_t *r) {
    if (r) xdr_freeRecord(xdr_container_status_req, r, nullptr);
}

void rxm_clear_statusreply(rxm_statusreply_t *r) {
    if (!r) return;
    free(r->containerId);
    r->containerId = nullptr;
}

void rxm_clear_syncinfo(rxm_syncinfo_t *s) {
    if (!s) return;
    // Each container is released through its coder before the array is freed, and count drops to 0
    // so the record is empty.
    for (int i = 0; s->containers && i < s->count; i++)
        xdr_freeRecord(xdr_container_info, &s->containers[i], nullptr);
    free(s->containers);
    s->containers = nullptr;
    s->count = 0;
}

void rxm_clear_syncreply(rxm_syncreply_t *r) {
    if (r) xdr_freeRecord(xdr_rxm_sync_reply, r, nullptr);
}
