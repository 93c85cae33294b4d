/*
 * Codes the protocol's records in each XDR mode, one function per type, using xdr_mem's in-place
 * paths on memory streams and standard XDR calls elsewhere. Before allocating, decoders check each
 * count or length against the bytes the stream still holds (qmXdrLeft_), and they release what
 * they allocated when a later step fails. Arrays of records frame each element with a length word
 * that counts itself, so a reader can skip trailing fields it does not know. Fields of later
 * protocol versions are coded only when header->version shows the peer has them.
 */
#include "base/net/qm_xdr.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/core/misc.h"
#include "base/net/xdr_mem.h"

namespace {

// The stream's mode, for short tests.
bool decoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}
bool encoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_ENCODE;
}

// Whether count elements of at least minSize bytes each can still be read.
bool countFits(const XDR *xdrs, int count, int minSize) {
    // The product is taken in 64 bits so it cannot wrap; 1000 strings of at least 4 bytes need
    // 4000 bytes left. Non-memory streams report UINT32_MAX, so there only a negative count fails.
    return count >= 0 &&
           static_cast<uint64_t>(count) * static_cast<uint64_t>(minSize) <= qmXdrLeft_(xdrs);
}

// A string in a caller's buffer of capacity bytes: encoding sends at most capacity characters
// (a fixed field must hold its NUL within its capacity), decoding empties the buffer and takes
// at most capacity - 1, so the terminator always fits. Free mode releases nothing.
bool_t bufferString(XDR *xdrs, char *buffer, int capacity, bool fixedField) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!buffer || capacity < 1) return FALSE;
    if (encoding(xdrs)) {
        // A fixed field with no NUL within its capacity is refused.
        if (fixedField && strnlen(buffer, capacity) >= static_cast<size_t>(capacity)) return FALSE;
        return xdr_string(xdrs, &buffer, static_cast<u_int>(capacity));
    }
    // Emptied first, so a length that xdr_string refuses leaves an empty string instead of old
    // text.
    buffer[0] = '\0';
    // Example: capacity 16 accepts at most 15 characters, leaving the last byte for the
    // terminator.
    return xdr_string(xdrs, &buffer, static_cast<u_int>(capacity - 1));
}

// An int field carried as the low 32 bits on the wire, sign-extended back.
bool_t int64AsInt(XDR *xdrs, int64_t *field) {
    // Only the low 32 bits travel: 0x100000005 goes as 5, and 0xFFFFFFFF decodes back as -1.
    int word = static_cast<int>(static_cast<uint32_t>(*field));
    if (!xdr_mem::codeInt(xdrs, &word)) return FALSE;
    if (decoding(xdrs)) *field = word;
    return TRUE;
}

void freeParamEntry(paramEntry *entry) {
    free(entry->name);
    free(entry->value);
    free(entry->extra);
    // The pointers are cleared, so releasing the same entry again frees nothing twice.
    entry->name = entry->value = entry->extra = nullptr;
}

// Releases the first n entries, the name and the array, leaving the list empty.
void releaseParamList(paramList *list, int n) {
    // entries may be null after a failed allocation, when only the name needs releasing.
    for (int i = 0; list->entries && i < n; ++i) freeParamEntry(&list->entries[i]);
    free(list->entries);
    free(list->name);
    *list = paramList{};
}

}  // namespace

namespace qm_xdr_detail {

// Encoding reserves the length word, runs the coder, then fills in the bytes used, the word
// included. Decoding checks that the announced length fits what is left, runs the coder, and skips
// whatever the coder did not consume: a length of 28 with a coder that reads 20 bytes after the
// word skips 4.
bool_t sizedElement(XDR *xdrs, const Body &body, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) return body.run(xdrs, header);
    // take hands back the 4 reserved bytes of an in-place stream, whose cursor is x_private, so
    // the word can be written after the body without seeking.
    if (char *at = xdr_mem::take(xdrs, 4)) {
        // In place: the length word is filled in or checked through the cursor.
        if (encoding(xdrs)) {
            if (!body.run(xdrs, header)) return FALSE;
            xdr_mem::putWord(at, static_cast<uint32_t>(static_cast<char *>(xdrs->x_private) - at));
            return TRUE;
        }
        int length = static_cast<int>(xdr_mem::getWord(at));
        // The word counts itself, so a length below 4 is corrupt, and the remaining length - 4
        // bytes must fit in what the stream holds.
        if (length < 4 || static_cast<u_int>(length - 4) > xdrs->x_handy) return FALSE;
        if (!body.run(xdrs, header)) return FALSE;
        auto used = static_cast<size_t>(static_cast<char *>(xdrs->x_private) - at);
        if (used > static_cast<size_t>(length)) return FALSE;
        return used == static_cast<size_t>(length) ||
               xdr_mem::take(xdrs, static_cast<u_int>(static_cast<size_t>(length) - used));
    }
    u_int start = xdr_getpos(xdrs);
    if (encoding(xdrs)) {
        if (!xdr_setpos(xdrs, start + 4) || !body.run(xdrs, header)) return FALSE;
        u_int end = xdr_getpos(xdrs);
        int length = static_cast<int>(end - start);  // the word counts itself
        return xdr_setpos(xdrs, start) && xdr_mem::codeInt(xdrs, &length) && xdr_setpos(xdrs, end);
    }
    int length;
    if (!xdr_mem::codeInt(xdrs, &length)) return FALSE;
    if (length < 4 || static_cast<u_int>(length - 4) > qmXdrLeft_(xdrs)) return FALSE;
    if (!body.run(xdrs, header)) return FALSE;
    // An element that ran past its own length is corrupt, not a newer writer's.
    if (xdr_getpos(xdrs) > start + static_cast<u_int>(length)) return FALSE;
    // Seeks past any trailing bytes a newer writer added that this coder did not read.
    return xdr_setpos(xdrs, start + static_cast<u_int>(length));
}

}  // namespace qm_xdr_detail

// ---- Strings ---------------------------------------------------------------------------------

bool_t xdr_stringArray(XDR *xdrs, char **array, int maxLen, int count) {
    constexpr int kMaxBuffer = 512;
    // Keeping maxLen below 512 leaves room for each decoded string and its NUL inside the stack
    // buffer.
    if (!array || maxLen < 0 || maxLen >= kMaxBuffer || count < 0) return FALSE;
    // Free mode releases exactly count strings and nulls them.
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; i < count; ++i) {
            free(array[i]);
            array[i] = nullptr;
        }
        return TRUE;
    }
    if (encoding(xdrs)) {
        for (int i = 0; i < count; ++i)
            if (!array[i] || !xdr_string(xdrs, &array[i], static_cast<u_int>(maxLen))) return FALSE;
        return TRUE;
    }
    // Each string costs at least its 4-byte length word.
    if (!countFits(xdrs, count, 4)) return FALSE;
    for (int i = 0; i < count; ++i) {
        char buffer[kMaxBuffer];
        char *p = buffer;
        array[i] = nullptr;
        // Each string is decoded into the stack buffer and then copied to its own allocation; on
        // failure the strings already copied are freed, so the array holds no allocations.
        if (!xdr_string(xdrs, &p, static_cast<u_int>(maxLen)) || !(array[i] = putstr_(buffer))) {
            for (int j = 0; j < i; ++j) {
                free(array[j]);
                array[j] = nullptr;
            }
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_stringLen(XDR *xdrs, stringLen *record) {
    if (!record) return FALSE;
    // The text is a caller's buffer of maxLen bytes, so free mode releases nothing.
    return bufferString(xdrs, record->text, record->maxLen, false);
}

bool_t xdr_var_string(XDR *xdrs, char **text) {
    if (!text) return FALSE;
    switch (xdrs->x_op) {
        case XDR_FREE:
            free(*text);
            *text = nullptr;
            return TRUE;
        case XDR_ENCODE:
            if (!*text) return FALSE;
            // The in-place path is tried first; xdr_string with no size limit covers other
            // streams.
            return xdr_mem::putString(xdrs, *text, strlen(*text)) ||
                   xdr_string(xdrs, text, UINT_MAX);
        case XDR_DECODE:
            break;
    }
    // A result of 0 or above means the in-place reader handled the string; below 0 falls back to
    // the standard path.
    if (int rc = xdr_mem::getString(xdrs, text, INT_MAX - 1); rc >= 0) return rc;
    u_int start = xdr_getpos(xdrs);
    u_int length;
    if (!xdr_u_int(xdrs, &length)) return FALSE;
    // The length is checked against INT_MAX - 1 and the bytes left before length + 1 bytes are
    // allocated for the text and its NUL.
    if (length > INT_MAX - 1 || length > qmXdrLeft_(xdrs)) return FALSE;
    char *p = static_cast<char *>(malloc(length + 1));
    if (!p) return FALSE;
    // Rewinds to the length word because xdr_string reads it again itself; *text is set only after
    // success.
    if (!xdr_setpos(xdrs, start) || !xdr_string(xdrs, &p, length)) {
        free(p);
        return FALSE;
    }
    *text = p;
    return TRUE;
}

bool_t xdr_optString(XDR *xdrs, char **text) {
    if (!text) return FALSE;
    // A null string is sent as the empty string, so the reader gets the same bytes as for "".
    if (encoding(xdrs) && !*text) {
        char empty[] = "";
        char *p = empty;
        return xdr_string(xdrs, &p, 0);
    }
    return xdr_var_string(xdrs, text);
}

bool_t xdr_longString(XDR *xdrs, longString *record, qmHeader *header) {
    if (!record) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!record->text || record->capacity < 1) return FALSE;
    extList list{};
    bool_t ok;
    // Text longer than LONG_STRING_SLOT_MAX goes as an empty slot plus a tagged copy in the
    // extension list that follows.
    if (encoding(xdrs) && strlen(record->text) > LONG_STRING_SLOT_MAX) {
        char empty[] = "";
        char *slot = empty;
        ok = xdr_string(xdrs, &slot, 0) && pushExtItem_(&list, EXT_TAG_LONG_STRING, record->text);
    } else {
        ok = bufferString(xdrs, record->text, record->capacity, false);
    }
    // Peers of version 16 and older know no extension list.
    if (!ok || (header && header->version <= 16)) {
        freeExtList_(&list);
        return ok;
    }
    // For newer peers a list is always coded, an empty one (count 0) when the text fitted the
    // slot.
    ok = xdr_extList(xdrs, &list);
    // Decoding takes only a first item tagged EXT_TAG_LONG_STRING, and fails when its text and NUL
    // would not fit the capacity.
    if (ok && decoding(xdrs) && list.count > 0 && list.items[0].tag == EXT_TAG_LONG_STRING) {
        if (strlen(list.items[0].text) < static_cast<size_t>(record->capacity))
            strcpy(record->text, list.items[0].text);
        else
            ok = FALSE;
    }
    freeExtList_(&list);
    return ok;
}

bool_t xdr_extList(XDR *xdrs, extList *list) {
    if (!list) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeExtList_(list);
        return TRUE;
    }
    // The count is coded through a local so decoding can bound it by EXT_LIST_MAX before anything
    // is stored.
    int count = list->count;
    if (!xdr_mem::codeInt(xdrs, &count)) return FALSE;
    if (count < 0 || count > EXT_LIST_MAX) return FALSE;
    if (encoding(xdrs)) {
        for (int i = 0; i < count; ++i)
            if (!xdr_mem::codeInt(xdrs, &list->items[i].tag) ||
                !xdr_var_string(xdrs, &list->items[i].text))
                return FALSE;
        return TRUE;
    }
    list->count = 0;
    // Each item needs at least a tag word and a string length word, 8 bytes.
    if (!countFits(xdrs, count, 8)) return FALSE;
    for (int i = 0; i < count; ++i) {
        extItem &item = list->items[i];
        item.text = nullptr;
        // count grows before each item is decoded, with its text already nulled, so freeExtList_
        // on failure releases exactly the items begun.
        list->count = i + 1;
        if (!xdr_mem::codeInt(xdrs, &item.tag) || !xdr_var_string(xdrs, &item.text)) {
            freeExtList_(list);
            return FALSE;
        }
    }
    return TRUE;
}

int pushExtItem_(extList *list, int tag, const char *text) {
    // 0 when the list is full or the copy cannot be allocated; the caller's text is copied, not
    // kept.
    if (!list || list->count < 0 || list->count >= EXT_LIST_MAX) return 0;
    char *copy = putstr_(text);
    if (!copy) return 0;
    list->items[list->count].tag = tag;
    list->items[list->count].text = copy;
    ++list->count;
    return 1;
}

void freeExtList_(extList *list) {
    if (!list) return;
    // The count is clamped to [0, EXT_LIST_MAX], so a corrupt count never indexes past items.
    int n = list->count < 0 ? 0 : list->count > EXT_LIST_MAX ? EXT_LIST_MAX : list->count;
    for (int i = 0; i < n; ++i) {
        free(list->items[i].text);
        list->items[i].text = nullptr;
    }
    list->count = 0;
}

int xdrStringSize_(const char *text) {
    if (!text) return 4;
    // A length word plus the text padded to 4 bytes: 5 characters give (5 + 7) & ~3 = 12, that is
    // 4 + 8; null costs 4, like "".
    return static_cast<int>((strlen(text) + 7) & ~size_t{3});
}

// ---- Small fields ----------------------------------------------------------------------------

bool_t xdr_longWrap(XDR *xdrs, long *value, qmHeader *) {
    // Adapts standard coders to the (stream, record, header) form; the header is unused.
    return xdr_long(xdrs, value);
}

bool_t xdr_floatWrap(XDR *xdrs, float *value, qmHeader *) {
    return xdr_float(xdrs, value);
}

bool_t xdr_fourWords(XDR *xdrs, uint32_t words[4]) {
    if (!words) return FALSE;
    for (int i = 0; i < 4; ++i)
        if (!xdr_u_int(xdrs, &words[i])) return FALSE;
    return TRUE;
}

namespace {
// A value kept in network order, as a counted opaque of its own size.
bool_t valueBytes(XDR *xdrs, void *value, u_int size) {
    if (!value) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;  // the value is not an allocation
    // Decoding zeroes the value first, so a shorter counted opaque leaves the remaining bytes
    // zero; a longer one is refused by the size limit.
    if (decoding(xdrs)) memset(value, 0, size);
    char *p = static_cast<char *>(value);
    u_int length = size;
    // The bytes go unchanged after a length word and are padded to 4, so a port costs 8 bytes on
    // the wire.
    return xdr_bytes(xdrs, &p, &length, size);
}
}  // namespace

bool_t xdr_portBytes(XDR *xdrs, uint16_t *port) {
    return valueBytes(xdrs, port, sizeof *port);
}

bool_t xdr_addrBytes(XDR *xdrs, uint32_t *addr) {
    return valueBytes(xdrs, addr, sizeof *addr);
}

bool_t xdr_shortBytes(XDR *xdrs, char **bytes, u_int *count) {
    if (!bytes || !count) return FALSE;
    // A null buffer is allowed only with a count of 0; when decoding into a null buffer, xdr_bytes
    // allocates it, up to SHORT_BYTES_MAX bytes.
    if (encoding(xdrs) && !*bytes && *count) return FALSE;
    return xdr_bytes(xdrs, bytes, count, SHORT_BYTES_MAX);
}

bool_t xdr_uint64Words(XDR *xdrs, uint64_t *value) {
    if (!xdrs || !value) return FALSE;
    u_int low = static_cast<u_int>(*value);
    u_int high = static_cast<u_int>(*value >> 32);
    // The low word goes first: 0x0000000100000002 is sent as 2, then 1.
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high)) return FALSE;
    if (decoding(xdrs)) *value = static_cast<uint64_t>(high) << 32 | low;
    return TRUE;
}

bool_t xdr_longClamped(XDR *xdrs, int64_t *value) {
    if (!value) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // The high word goes first, so values beyond 32 bits clamp instead of wrapping.
    int high = static_cast<int>(*value >> 32);
    int low = static_cast<int>(static_cast<uint32_t>(*value));
    if (!xdr_mem::codeInt(xdrs, &high) || !xdr_mem::codeInt(xdrs, &low)) return FALSE;
    if (!decoding(xdrs)) return TRUE;
    // Example: high 0 with low 0x80000000 is 2147483648 and becomes INT_MAX; high -1 with low 5
    // lies below INT_MIN and becomes INT_MIN; high -1 with low -3 gives -3.
    if (high > 0 || (high == 0 && low < 0))
        *value = INT_MAX;
    else if (high < -1 || (high == -1 && low >= 0))
        *value = INT_MIN;
    else
        *value = low;
    return TRUE;
}

bool_t xdr_countedBytes(XDR *xdrs, countedBytes *record) {
    if (!record) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(record->data);
        record->data = nullptr;
        return TRUE;
    }
    // The length goes as its own word ahead of xdr_bytes, which writes its count again, so a
    // nonzero length appears twice on the wire.
    int length = record->len;
    if (!xdr_mem::codeInt(xdrs, &length) || length < 0) return FALSE;
    if (encoding(xdrs)) {
        if (length == 0) return TRUE;
        if (!record->data) return FALSE;
        u_int n = static_cast<u_int>(length);
        return xdr_bytes(xdrs, &record->data, &n, n);
    }
    // The record is emptied first, so every failure below leaves it without data.
    record->data = nullptr;
    record->len = 0;
    if (length == 0) return TRUE;
    // Checked against the bytes left before calloc.
    if (static_cast<u_int>(length) > qmXdrLeft_(xdrs)) return FALSE;
    char *data = static_cast<char *>(calloc(static_cast<size_t>(length), 1));
    if (!data) return FALSE;
    u_int n = static_cast<u_int>(length);
    if (!xdr_bytes(xdrs, &data, &n, n)) {
        free(data);
        return FALSE;
    }
    record->data = data;
    record->len = length;
    return TRUE;
}

bool_t xdr_ktext(XDR *xdrs, ktext *record) {
    if (!record) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    int length = record->length;
    // data is a fixed array, so the length is bounded by KTEXT_MAX in both directions and free
    // mode has nothing to release.
    if (!xdr_mem::codeInt(xdrs, &length) || length < 0 || length > KTEXT_MAX) return FALSE;
    if (decoding(xdrs)) {
        record->length = length;
        record->mbz = 0;
    }
    if (length == 0) return TRUE;
    char *p = reinterpret_cast<char *>(record->data);
    u_int n = static_cast<u_int>(length);
    if (!xdr_bytes(xdrs, &p, &n, n)) {
        fprintf(stderr, "xdr_ktext: failed length %d\n", length);
        return FALSE;
    }
    return TRUE;
}

bool_t xdr_counterRecord(XDR *xdrs, counterRecord *r) {
    if (!r) return FALSE;
    int32_t *small[] = {&r->c4, &r->c5, &r->c6};
    // The wire order is c1, c2, c4, c3, c5, c6, then c7 to c11; c4 to c6 are 32-bit fields, and
    // the others travel as their low 32 bits. Both ends must keep this order.
    if (!int64AsInt(xdrs, &r->c1) || !int64AsInt(xdrs, &r->c2) ||
        !xdr_mem::codeInt(xdrs, small[0]) || !int64AsInt(xdrs, &r->c3) ||
        !xdr_mem::codeInt(xdrs, small[1]) || !xdr_mem::codeInt(xdrs, small[2]))
        return FALSE;
    for (int64_t *f : {&r->c7, &r->c8, &r->c9, &r->c10, &r->c11})
        if (!int64AsInt(xdrs, f)) return FALSE;
    return TRUE;
}

bool_t xdr_doubleRecord19(XDR *xdrs, double *values) {
    if (!values) return FALSE;
    // DOUBLE_RECORD_COUNT doubles of 8 bytes each.
    for (int i = 0; i < DOUBLE_RECORD_COUNT; ++i)
        if (!xdr_double(xdrs, &values[i])) return FALSE;
    return TRUE;
}

// ---- Authentication block --------------------------------------------------------------------

bool_t xdr_qmtAuth(XDR *xdrs, qmtAuth *auth, qmHeader *header) {
    if (!auth) return FALSE;
    // Decoding clears the name and the credential pointer first, so a failure never leaves a stale
    // pointer behind.
    if (decoding(xdrs)) {
        auth->userName[0] = '\0';
        auth->cred = nullptr;
    }
    // The user name is a fixed field, so encoding refuses a name without its NUL inside
    // QM_AUTH_NAME_SIZE.
    if (!xdr_mem::codeInt(xdrs, &auth->uid) || !xdr_mem::codeInt(xdrs, &auth->gid) ||
        !bufferString(xdrs, auth->userName, QM_AUTH_NAME_SIZE, true) ||
        !xdr_enum(xdrs, reinterpret_cast<enum_t *>(&auth->kind)))
        return FALSE;
    // Kinds 2 to 4 carry a counted credential; any other kind carries credLen alone, wrapped as a
    // sized element.
    if (auth->kind >= 2 && auth->kind <= 4) {
        if (!xdr_mem::codeInt(xdrs, &auth->credLen)) return FALSE;
        if (xdrs->x_op != XDR_FREE) {
            if (auth->credLen < 0) return FALSE;
            if (encoding(xdrs) && auth->credLen > 0 && !auth->cred) return FALSE;
        }
        if (decoding(xdrs)) {
            // The announced length is checked against the bytes left before credLen + 1 zeroed
            // bytes are allocated.
            if (static_cast<u_int>(auth->credLen) > qmXdrLeft_(xdrs)) return FALSE;
            // One byte more: the credential is kept NUL-terminated.
            auth->cred = static_cast<char *>(calloc(static_cast<size_t>(auth->credLen) + 1, 1));
            if (!auth->cred) return FALSE;
        }
        u_int n = static_cast<u_int>(auth->credLen);
        // In free mode xdr_bytes releases the credential.
        if (!xdr_bytes(xdrs, &auth->cred, &n, n)) {
            if (decoding(xdrs)) {
                free(auth->cred);
                auth->cred = nullptr;
            }
            return FALSE;
        }
    } else if (!xdr_sizedElement(xdrs, &auth->credLen, header, xdr_int)) {
        return FALSE;
    }
    if (encoding(xdrs)) {
        // Encoding always sends trailer 2; senders of version 5 or older wrote none, so decoding
        // then sets -1.
        auth->trailer = 2;
        return xdr_mem::codeInt(xdrs, &auth->trailer);
    }
    if (header && header->version <= 5) {
        if (decoding(xdrs)) auth->trailer = -1;
        return TRUE;
    }
    return xdr_mem::codeInt(xdrs, &auth->trailer);
}

int qmtAuthSize_(const qmtAuth *auth) {
    if (!auth) return 0;
    // The name's length rounded down to a multiple of 4, plus 44; kinds 2 to 4 add credLen rounded
    // down likewise, plus 4. A 5-character name of kind 1 gives 4 + 44 = 48.
    int size = static_cast<int>(strnlen(auth->userName, QM_AUTH_NAME_SIZE) & ~size_t{3}) + 44;
    if (auth->kind >= 2 && auth->kind <= 4) size += (auth->credLen & ~3) + 4;
    return size;
}

// ---- Debug request ---------------------------------------------------------------------------

bool_t xdr_debugReq(XDR *xdrs, debugReq *request, qmHeader *header) {
    // The decoded host name and extra text live here until the next decode.
    static char *hostBuffer = nullptr;
    // A decoded request owns neither buffer, so free mode releases nothing; hostBuffer is
    // allocated once and reused by every decode.
    static char *lastExtra = nullptr;
    if (!request) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (decoding(xdrs)) {
        request->logFileName[0] = '\0';
        if (!hostBuffer && !(hostBuffer = static_cast<char *>(calloc(DEBUG_HOST_SIZE, 1))))
            return FALSE;
        hostBuffer[0] = '\0';
        request->hostName = hostBuffer;
        // The previous decode's extra text is freed here, which ends that request's extraText.
        free(lastExtra);
        lastExtra = nullptr;
        request->extraText = nullptr;
    } else if (!request->hostName) {
        // Encoding needs a host name; the log file name is a fixed field and must hold its NUL.
        return FALSE;
    }
    if (!xdr_mem::codeInt(xdrs, &request->opCode) || !xdr_mem::codeInt(xdrs, &request->level) ||
        !xdr_mem::codeInt(xdrs, &request->logClass) || !xdr_mem::codeInt(xdrs, &request->options) ||
        !bufferString(xdrs, request->hostName, DEBUG_HOST_SIZE, false) ||
        !bufferString(xdrs, request->logFileName, DEBUG_LOGFILE_SIZE, true))
        return FALSE;
    // Senders before version 24 have no extra text; decoding then supplies an allocated empty
    // string, so extraText is set after every successful decode.
    if (header && header->version < 24) {
        if (decoding(xdrs)) {
            if (!(lastExtra = putstr_(""))) return FALSE;
            request->extraText = lastExtra;
        }
        return TRUE;
    }
    // Encoding a null extraText fails, since xdr_var_string refuses it.
    if (encoding(xdrs)) return xdr_var_string(xdrs, &request->extraText);
    if (!xdr_var_string(xdrs, &lastExtra)) return FALSE;
    request->extraText = lastExtra;
    return TRUE;
}

// ---- Process lists ---------------------------------------------------------------------------

bool_t xdr_pidInfo(XDR *xdrs, pidInfo *info) {
    if (!info) return FALSE;
    // Four ints, 16 bytes.
    return xdr_mem::codeInt(xdrs, &info->pid) && xdr_mem::codeInt(xdrs, &info->ppid) &&
           xdr_mem::codeInt(xdrs, &info->pgid) && xdr_mem::codeInt(xdrs, &info->sid);
}

namespace {
// One array of a process list: its count, then each element as a sized element. Decoding
// allocates the array zero-filled and releases it again when an element fails.
template <class T>
bool_t codeSizedArray(XDR *xdrs, int *count, T **array, qmHeader *header,
                      qmXdrPlainCoder_t<T> coder, int minElementSize) {
    if (!xdr_mem::codeInt(xdrs, count)) return FALSE;
    // Encoding refuses a negative count, or elements without an array.
    if (encoding(xdrs) && (*count < 0 || (*count > 0 && !*array))) return FALSE;
    if (decoding(xdrs)) {
        // minElementSize includes each element's length word, so a count the stream cannot hold
        // fails before calloc.
        if (!countFits(xdrs, *count, minElementSize)) {
            *count = 0;
            return FALSE;
        }
        if (*count > 0 && !(*array = static_cast<T *>(calloc(*count, sizeof(T))))) {
            *count = 0;
            return FALSE;
        }
    }
    for (int i = 0; i < *count; ++i) {
        if (!xdr_sizedElement(xdrs, &(*array)[i], header, coder)) {
            if (decoding(xdrs)) {
                // The elements own no allocations, so freeing the array releases everything
                // decoded.
                free(*array);
                *array = nullptr;
                *count = 0;
            }
            return FALSE;
        }
    }
    return TRUE;
}
}  // namespace

bool_t xdr_pidList(XDR *xdrs, pidList *list, qmHeader *header) {
    if (!list) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        free(list->pids);
        free(list->ints);
        list->pids = nullptr;
        list->ints = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) {
        list->pids = nullptr;
        list->ints = nullptr;
        // Cleared so that a failure in the fixed fields leaves no pointers to free.
        list->pidCount = list->intCount = 0;
    }
    for (int &field : list->fields)
        if (!xdr_mem::codeInt(xdrs, &field)) return FALSE;
    // A sized pidInfo is its length word plus four ints; a sized int is a length word plus the
    // int.
    constexpr int kSizedPidInfo = 4 + 16, kSizedInt = 4 + 4;
    return codeSizedArray(xdrs, &list->pidCount, &list->pids, header, xdr_pidInfo, kSizedPidInfo) &&
           codeSizedArray(xdrs, &list->intCount, &list->ints, header, xdr_int, kSizedInt);
}

bool_t xdr_pidListV(XDR *xdrs, pidList *list, qmHeader *header) {
    if (!xdr_pidList(xdrs, list, header)) return FALSE;
    // Senders of version 12 and older end without the trailer.
    if (header && header->version <= 12) return TRUE;
    return xdr_mem::codeInt(xdrs, &list->trailer);
}

int pidInfoSize_(const pidInfo *info) {
    return info ? 16 : 0;
}

int pidListSize_(const pidList *list) {
    if (!list) return 0;
    // Each pid costs pidInfoSize_(pids) + 4 and each int 8, on top of 28; with pids null only 4
    // per pid is counted. Example: 2 pids and 1 int give 28 + 40 + 8 = 76.
    return 28 + list->pidCount * (pidInfoSize_(list->pids) + 4) + list->intCount * 8;
}

// ---- Parameter lists -------------------------------------------------------------------------

bool_t xdr_param_entry(XDR *xdrs, paramEntry *entry) {
    if (!entry) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        freeParamEntry(entry);
        return TRUE;
    }
    if (encoding(xdrs))
        entry->flags = (entry->value ? PARAM_HAS_VALUE : 0) | (entry->extra ? PARAM_HAS_EXTRA : 0);
    else
        *entry = paramEntry{};
    return xdr_mem::codeInt(xdrs, &entry->flags) && xdr_var_string(xdrs, &entry->name) &&
           (!(entry->flags & PARAM_HAS_VALUE) || xdr_var_string(xdrs, &entry->value)) &&
           (!(entry->flags & PARAM_HAS_EXTRA) || xdr_var_string(xdrs, &entry->extra));
}

bool_t xdr_paramList(XDR *xdrs, paramList *list, qmHeader *header) {
    if (!list) return FALSE;
    if (xdrs->x_op == XDR_FREE) {
        releaseParamList(list, list->count);
        return TRUE;
    }
    // Taken before decoding resets the list, which would zero list->count.
    int count = list->count;
    if (decoding(xdrs)) *list = paramList{};
    if (!xdr_mem::codeInt(xdrs, &count)) return FALSE;
    if (encoding(xdrs)) {
        if (count < 0 || (count > 0 && !list->entries)) return FALSE;
    } else if (!countFits(xdrs, count, 4 + 12)) {
        return FALSE;
    }
    if (!xdr_var_string(xdrs, &list->name)) return FALSE;
    if (decoding(xdrs)) {
        list->count = count;
        if (count > 0 && !(list->entries = static_cast<paramEntry *>(
                               calloc(static_cast<size_t>(count), sizeof(paramEntry))))) {
            // On allocation failure only the decoded name is released, and the list is left empty.
            releaseParamList(list, 0);
            return FALSE;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!xdr_sizedElement(xdrs, &list->entries[i], header, xdr_param_entry)) {
            // Entries 0 to i are released, the partly decoded one included, whose unset strings
            // are still null from calloc.
            if (decoding(xdrs)) releaseParamList(list, i + 1);
            return FALSE;
        }
    }
    return TRUE;
}

int paramEntrySize_(const paramEntry *entry) {
    if (!entry) return 0;
    int size = 4;
    for (const char *text : {entry->name, entry->value, entry->extra})
        size += text ? 8 + static_cast<int>((strlen(text) + 1) & ~size_t{3}) : 8;
    return size;
}

int paramListSize_(const paramList *list) {
    if (!list) return 0;
    int size = 12;
    // The list costs 12, plus the name rounded the same way, plus each entry's size and 4.
    if (list->name) size += static_cast<int>((strlen(list->name) + 1) & ~size_t{3});
    for (int i = 0; list->entries && i < list->count; ++i)
        size += paramEntrySize_(&list->entries[i]) + 4;
    return size;
}
