/*
 * Encodes, decodes and releases the records the library exchanges with the ldm, each coder
 * choosing its path from x_op. Decoding first checks the bytes still unread against a minimum size
 * per element (countFits over qmXdrLeft_), then allocates zero-filled arrays, so a partly decoded
 * record can always be released. On failure a coder either releases its own allocations or leaves
 * them to the enclosing reply's release, which runs the same coder in free mode. Fields added in
 * later protocol versions are read only when header->version passes a threshold; otherwise
 * decoding fills defaults. Nested records travel through xdr_sizedElement, and host decoding sets
 * the shared flag sharedResConfigured_.
 */
#include "base/ldm/ldm_xdr.h"

#include <cstdlib>
#include <cstring>

#include "base/auth/identity.h"
#include "base/net/sockaddr.h"

namespace {

bool decoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}

// Whether count elements of at least minSize bytes each can still be read.
bool countFits(const XDR *xdrs, int count, uint64_t minSize) {
    // The product is done in 64 bits so a huge count cannot wrap. For example, 1000 elements of at
    // least 12 bytes need 12000 unread bytes. A negative count is refused too, which keeps later
    // calloc sizes sane.
    return count >= 0 && static_cast<uint64_t>(count) * minSize <= qmXdrLeft_(xdrs);
}

// A text in a fixed field of capacity bytes, its NUL included: decoding empties the field first
// and takes at most capacity - 1 characters; a text that fills the field is refused both ways.
bool_t fixedString(XDR *xdrs, char *field, int capacity) {
    // The field is fixed storage inside the record, so free mode has nothing to release.
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // When encoding, no NUL within capacity bytes means the text fills the field. A 40-character
    // name in a 40-byte field would be sent, yet the receiver could not store it, so it is refused
    // here.
    if (!decoding(xdrs) && strnlen(field, capacity) >= static_cast<size_t>(capacity)) return FALSE;
    // Clearing first means a failed decode leaves an empty field instead of the previous text.
    if (decoding(xdrs)) field[0] = '\0';
    // With a non-null pointer, xdr_string writes into the given buffer rather than allocating. The
    // limit of capacity - 1 keeps room for the NUL.
    return xdr_string(xdrs, &field, static_cast<u_int>(capacity - 1));
}

// A zero-filled array of count elements for decoding; null for 0 elements.
template <class T>
bool allocArray(T **array, int count) {
    *array = nullptr;
    // Zero elements give null without calling calloc. The callers' checks of the form "count > 0
    // && !array" depend on this pairing.
    if (count == 0) return true;
    *array = static_cast<T *>(calloc(static_cast<size_t>(count), sizeof(T)));
    return *array != nullptr;
}

// count strings of any length, the array allocated when decoding; free mode releases both.
bool_t varStrings(XDR *xdrs, char ***array, int count) {
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; *array && i < count; ++i) free((*array)[i]);
        free(*array);
        *array = nullptr;
        return TRUE;
    }
    // Each string needs at least its 4-byte length word. The calloc leaves every pointer null, so
    // xdr_var_string allocates each string afresh.
    if (decoding(xdrs) && (!countFits(xdrs, count, 4) || !allocArray(array, count))) return FALSE;
    for (int i = 0; i < count; ++i) {
        if (!xdr_var_string(xdrs, &(*array)[i])) {
            // Only strings 0..i-1 and the array are freed here. The null left behind makes a later
            // free-mode call on the same record do nothing.
            if (decoding(xdrs)) {
                for (int j = 0; j < i; ++j) free((*array)[j]);
                free(*array);
                *array = nullptr;
            }
            return FALSE;
        }
    }
    return TRUE;
}

// count strings of at most maxLen characters, as varStrings.
bool_t boundedStrings(XDR *xdrs, char ***array, int maxLen, int count) {
    if (xdrs->x_op == XDR_FREE) {
        // xdr_stringArray in free mode releases each string, then the array itself goes.
        if (*array) xdr_stringArray(xdrs, *array, maxLen, count);
        free(*array);
        *array = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) {
        if (!countFits(xdrs, count, 4) || !allocArray(array, count)) return FALSE;
        // A zero count leaves the array null from allocArray, so the element coder is skipped.
        if (count > 0 && !xdr_stringArray(xdrs, *array, maxLen, count)) {
            free(*array);
            *array = nullptr;
            return FALSE;
        }
        return TRUE;
    }
    // Encoding sends nothing for zero strings and refuses a null array with a positive count.
    return count == 0 || (*array && xdr_stringArray(xdrs, *array, maxLen, count));
}

// A count word bounded by fixed capacity (and by the bytes left at minSize bytes each).
bool_t boundedCount(XDR *xdrs, int *count, int capacity, uint64_t minSize) {
    // The word is stored in *count before the checks, so a refused value such as 200 against
    // QM_MAXTYPES (128) stays in the record. The caller stops before any fixed-array slot is
    // written.
    if (!xdr_int(xdrs, count)) return FALSE;
    return *count >= 0 && *count <= capacity &&
           (!decoding(xdrs) || countFits(xdrs, *count, minSize));
}

bool_t placeEntryCoder(XDR *xdrs, placeEntry *entry, qmHeader *) {
    // Wire order: host name (64-byte field), then the per-host count.
    return fixedString(xdrs, entry->hostName, QM_MAXHOSTNAME) && xdr_int(xdrs, &entry->count);
}

// numHosts sized place entries; a sized entry takes at least its length, name and count words.
bool_t placeEntries(XDR *xdrs, placeEntry **entries, int numHosts, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        free(*entries);
        *entries = nullptr;
        return TRUE;
    }
    if (decoding(xdrs) && (!countFits(xdrs, numHosts, 12) || !allocArray(entries, numHosts)))
        return FALSE;
    // When encoding, a positive count with no array is refused rather than dereferenced.
    if (numHosts > 0 && !*entries) return FALSE;
    for (int i = 0; i < numHosts; ++i) {
        // Each entry is length-prefixed by xdr_sizedElement, which is handed the header, and
        // placeEntryCoder fills the inside.
        if (!xdr_sizedElement(xdrs, &(*entries)[i], header, placeEntryCoder)) {
            if (decoding(xdrs)) {
                free(*entries);
                *entries = nullptr;
            }
            return FALSE;
        }
    }
    return TRUE;
}

// No allocation: the caller supplies room for count floats.
bool_t floats(XDR *xdrs, float *values, int count) {
    for (int i = 0; i < count; ++i)
        if (!xdr_float(xdrs, &values[i])) return FALSE;
    return TRUE;
}

// nIndex arrives through xdr_sizedElement's extra argument, so every host record uses the reply's
// index count.
bool_t hostLoadCoder(XDR *xdrs, hostLoad *load, qmHeader *, int *nIndex) {
    if (!fixedString(xdrs, load->hostName, QM_MAXHOSTNAME)) return FALSE;
    int nStatus = loadStatusWords(*nIndex);
    if (decoding(xdrs)) {
        // Status words and load values together need 4 bytes each.
        if (!countFits(xdrs, nStatus + *nIndex, 4)) return FALSE;
        load->status = static_cast<int *>(calloc(static_cast<size_t>(nStatus), sizeof(int)));
        // The extra slot gives calloc a non-zero size even when nIndex is 0.
        load->li = static_cast<float *>(calloc(static_cast<size_t>(*nIndex) + 1, sizeof(float)));
        if (!load->status || !load->li) return FALSE;  // the caller's release takes both
    }
    // When encoding, a record without status words, or without values while indices exist, is
    // refused.
    if (!load->status || (*nIndex > 0 && !load->li)) return FALSE;
    for (int i = 0; i < nStatus; ++i)
        if (!xdr_int(xdrs, &load->status[i])) return FALSE;
    return floats(xdrs, load->li, *nIndex);
}

// Frees nIndex index names and the status and load arrays of nHosts host records. The pointers are
// nulled, so a second call frees nothing, though the counts stay as they were.
void releaseLoadReply(loadReply *reply) {
    if (reply->indicies)
        for (int i = 0; i < reply->nIndex; ++i) free(reply->indicies[i]);
    free(reply->indicies);
    for (int i = 0; reply->loadMatrix && i < reply->nHosts; ++i) {
        free(reply->loadMatrix[i].status);
        free(reply->loadMatrix[i].li);
    }
    free(reply->loadMatrix);
    reply->indicies = nullptr;
    reply->loadMatrix = nullptr;
}

// The header is unused, which is why release paths may pass null.
bool_t instanceCoder(XDR *xdrs, resourceInstance *inst, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        free(inst->value);
        inst->value = nullptr;
        return boundedStrings(xdrs, &inst->hostNames, QM_MAXHOSTNAME, inst->nHosts);
    }
    // Wire order: value text of any length, host count, then that many host names bounded by
    // QM_MAXHOSTNAME.
    return xdr_var_string(xdrs, &inst->value) && xdr_int(xdrs, &inst->nHosts) &&
           boundedStrings(xdrs, &inst->hostNames, QM_MAXHOSTNAME, inst->nHosts);
}

bool_t sharedResourceCoder(XDR *xdrs, sharedResource *res, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        // Each instance releases its own value and names before the instance array and the
        // resource name go.
        for (int i = 0; res->instances && i < res->nInstances; ++i)
            instanceCoder(xdrs, &res->instances[i], header);
        free(res->instances);
        free(res->resourceName);
        res->instances = nullptr;
        res->resourceName = nullptr;
        return TRUE;
    }
    if (!xdr_var_string(xdrs, &res->resourceName) || !xdr_int(xdrs, &res->nInstances)) return FALSE;
    // A sized instance takes at least its length, value and count words.
    if (decoding(xdrs) &&
        (!countFits(xdrs, res->nInstances, 12) || !allocArray(&res->instances, res->nInstances)))
        return FALSE;
    // When encoding, a positive count with a null array is refused.
    if (res->nInstances > 0 && !res->instances) return FALSE;
    // A decoding failure returns without freeing. xdr_resourceInfoReply's release later frees this
    // partial resource, which works because calloc left the unused slots null.
    for (int i = 0; i < res->nInstances; ++i)
        if (!xdr_sizedElement(xdrs, &res->instances[i], header, instanceCoder)) return FALSE;
    return TRUE;
}

}  // namespace

bool_t xdr_masterInfo(XDR *xdrs, masterInfo *record, qmHeader *) {
    // Wire order: host name, then the address and port in their byte forms.
    return fixedString(xdrs, record->hostName, QM_MAXHOSTNAME) &&
           xdr_addrBytes(xdrs, &record->addr) && xdr_portBytes(xdrs, &record->port);
}

bool_t xdr_decisionReq(XDR *xdrs, decisionReq *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE)
        return boundedStrings(xdrs, &record->prefs, QM_MAXHOSTNAME, record->numPrefs);
    // prefs starts null on decode, so boundedStrings allocates a fresh array. Its own failure path
    // frees only what it made.
    if (decoding(xdrs)) record->prefs = nullptr;
    // Wire order: ofWhat, options, hostName (bounded by QM_NAMESIZE), numHosts, resReq, numPrefs,
    // then the preference host names.
    return xdr_int(xdrs, &record->ofWhat) && xdr_int(xdrs, &record->options) &&
           fixedString(xdrs, record->hostName, QM_NAMESIZE) && xdr_int(xdrs, &record->numHosts) &&
           fixedString(xdrs, record->resReq, QM_MAXRESREQ) && xdr_int(xdrs, &record->numPrefs) &&
           boundedStrings(xdrs, &record->prefs, QM_MAXHOSTNAME, record->numPrefs);
}

bool_t xdr_placeReply(XDR *xdrs, placeReply *record, qmHeader *header) {
    // Free mode only frees the entry array; entries hold no pointers.
    if (xdrs->x_op == XDR_FREE)
        return placeEntries(xdrs, &record->entries, record->numHosts, header);
    if (decoding(xdrs)) record->entries = nullptr;
    // The count comes first and sizes the entry array read next.
    return xdr_int(xdrs, &record->numHosts) &&
           placeEntries(xdrs, &record->entries, record->numHosts, header);
}

bool_t xdr_jobXfer(XDR *xdrs, jobXfer *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE)
        return placeEntries(xdrs, &record->entries, record->numHosts, header);
    if (decoding(xdrs)) record->entries = nullptr;
    // Unlike the place reply, the resource requirement sits between the count and the entries.
    return xdr_int(xdrs, &record->numHosts) && fixedString(xdrs, record->resReq, QM_MAXRESREQ) &&
           placeEntries(xdrs, &record->entries, record->numHosts, header);
}

bool_t xdr_loadReply(XDR *xdrs, loadReply *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        releaseLoadReply(record);
        return TRUE;
    }
    if (decoding(xdrs)) {
        record->indicies = nullptr;
        record->loadMatrix = nullptr;
    }
    // Locals carry the record's counts when encoding. When decoding they keep a hostile count out
    // of the record until the byte checks pass.
    int nHosts = record->nHosts, nIndex = record->nIndex;
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndex) || nHosts < 0 || nIndex < 0)
        return FALSE;
    if (decoding(xdrs)) {
        // Each host record takes its length word, a name word, its status words and loads.
        uint64_t perHost = 8 + 4 * (static_cast<uint64_t>(loadStatusWords(nIndex)) + nIndex);
        // The two checks are separate: the index names and the host records are each measured
        // against everything still unread, not against their sum.
        if (!countFits(xdrs, nIndex, 4) || !countFits(xdrs, nHosts, perHost)) return FALSE;
        record->nHosts = nHosts;
        record->nIndex = nIndex;
        // nIndex + 1 zeroed slots keep the name list null-terminated after the last decoded name.
        record->indicies =
            static_cast<char **>(calloc(static_cast<size_t>(nIndex) + 1, sizeof(char *)));
        // The counts were already stored, so releaseLoadReply loops safely over whatever of the
        // two arrays exists.
        if (!record->indicies || !allocArray(&record->loadMatrix, nHosts)) {
            releaseLoadReply(record);
            return FALSE;
        }
    }
    // Index names, each bounded by QM_NAMESIZE, precede the host records.
    bool_t ok = nIndex == 0 || xdr_stringArray(xdrs, record->indicies, QM_NAMESIZE, nIndex);
    for (int i = 0; ok && i < nHosts; ++i)
        ok = xdr_sizedElement(xdrs, &record->loadMatrix[i], header, hostLoadCoder, &nIndex);
    // Replies from peers too old to send these words decode with both sets of flags at 0.
    if (decoding(xdrs)) {
        record->flags = 0;
        record->flags2 = 0;
    }
    // Version 5 and later add flags; version 13 and later add the unsigned flags2.
    if (ok && header->version > 4) ok = xdr_int(xdrs, &record->flags);
    if (ok && header->version > 12) ok = xdr_u_int(xdrs, &record->flags2);
    // Host records that failed part way already own status and load arrays; the release frees
    // them, since nHosts matches the allocated matrix.
    if (!ok && decoding(xdrs)) releaseLoadReply(record);
    return ok;
}

bool_t xdr_resItem(XDR *xdrs, resItem *record, qmHeader *) {
    // Wire order: name (40-byte field), description (256-byte field), value type, order type,
    // flags, interval.
    return fixedString(xdrs, record->name, QM_NAMESIZE) &&
           fixedString(xdrs, record->des, QM_DESCSIZE) && xdr_int(xdrs, &record->valueType) &&
           xdr_int(xdrs, &record->orderType) && xdr_int(xdrs, &record->flags) &&
           xdr_int(xdrs, &record->interval);
}

bool_t xdr_qmInfo(XDR *xdrs, qmInfo *record, qmHeader *header) {
    // Only resTable is allocated; the type, model and per-model tables are fixed arrays inside the
    // record.
    if (xdrs->x_op == XDR_FREE) {
        free(record->resTable);
        record->resTable = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) record->resTable = nullptr;
    // A sized resource takes at least its length, two text and four int words.
    if (!boundedCount(xdrs, &record->nRes, INT32_MAX, 28)) return FALSE;
    if (decoding(xdrs) && !allocArray(&record->resTable, record->nRes)) return FALSE;
    // When encoding, rows without a table are refused.
    if (record->nRes > 0 && !record->resTable) return FALSE;
    bool_t ok = TRUE;
    for (int i = 0; ok && i < record->nRes; ++i)
        ok = xdr_sizedElement(xdrs, &record->resTable[i], header, xdr_resItem);
    // The caps 128 and 1026 are the sizes of the fixed name arrays, so no decode writes past them.
    ok = ok && boundedCount(xdrs, &record->nTypes, QM_MAXTYPES, 4);
    for (int i = 0; ok && i < record->nTypes; ++i)
        ok = fixedString(xdrs, record->hostTypes[i], QM_NAMESIZE);
    ok = ok && boundedCount(xdrs, &record->nModels, QM_MAXMODELS, 4);
    for (int i = 0; ok && i < record->nModels; ++i)
        ok = fixedString(xdrs, record->hostModels[i], QM_NAMESIZE);
    // numUsrIndx travels before numIndx, then one CPU factor per model.
    ok = ok && xdr_int(xdrs, &record->numUsrIndx) && xdr_int(xdrs, &record->numIndx) &&
         floats(xdrs, record->cpuFactor, record->nModels);
    // Version 8 and later add per-model architectures (128-byte fields) and reference counts.
    // Older replies decode with empty architectures and a count of 1 for each model.
    if (ok && header->version > 7) {
        for (int i = 0; ok && i < record->nModels; ++i)
            ok = fixedString(xdrs, record->hostArchs[i], QM_ARCHSIZE);
        for (int i = 0; ok && i < record->nModels; ++i) ok = xdr_int(xdrs, &record->modelRefs[i]);
    } else if (ok && decoding(xdrs)) {
        for (int i = 0; i < record->nModels; ++i) {
            record->hostArchs[i][0] = '\0';
            record->modelRefs[i] = 1;
        }
    }
    // Only resTable needs freeing; the counts stay as decoded.
    if (!ok && decoding(xdrs)) {
        free(record->resTable);
        record->resTable = nullptr;
    }
    return ok;
}

bool_t xdr_clusterList(XDR *xdrs, clusterList *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE)
        return boundedStrings(xdrs, &record->names, QM_NAMESIZE, record->count);
    if (decoding(xdrs)) record->names = nullptr;
    // Names are bounded by QM_NAMESIZE. A negative count is refused on decode by countFits.
    return xdr_int(xdrs, &record->count) &&
           boundedStrings(xdrs, &record->names, QM_NAMESIZE, record->count);
}

// Nothing is allocated, so free mode does nothing. On decode from version 8 and below, the name
// looked up from uid overwrites the text that arrived, and a failed lookup fails the whole record.
bool_t xdr_ldmLock(XDR *xdrs, ldmLock *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    // Wire order: lockOn, duration as a long, uid, user name.
    if (!xdr_int(xdrs, &record->lockOn) || !xdr_long(xdrs, &record->duration) ||
        !xdr_int(xdrs, &record->uid) || !fixedString(xdrs, record->userName, QM_NAMESIZE))
        return FALSE;
    // Peers of version 8 and below leave the name to the receiver.
    if (decoding(xdrs) && header->version <= 8)
        return callGetQMTUserByUid_(static_cast<uid_t>(record->uid), record->userName,
                                    QM_NAMESIZE) == 0;
    return TRUE;
}

bool_t xdr_qmtConfFile(XDR *xdrs, qmtConfFile *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        free(record->text);
        record->text = nullptr;
        return varStrings(xdrs, &record->extras, record->count);
    }
    if (decoding(xdrs)) {
        record->text = nullptr;
        record->extras = nullptr;
    }
    // The configuration name goes in a QM_MAXCONFNAME field, followed by the length word.
    if (!fixedString(xdrs, record->confName, QM_MAXCONFNAME) || !xdr_int(xdrs, &record->length))
        return FALSE;
    // The text travels only when length is positive, so a zero length decodes with text null.
    if (record->length > 0 && !xdr_var_string(xdrs, &record->text)) return FALSE;
    // Version 17 and below end here. On decode, count -1 marks a record that carries no extra
    // list.
    if (header->version <= 17) {
        if (decoding(xdrs)) record->count = -1;
        return TRUE;
    }
    // A record read from an old peer has no list: it goes out as an empty one.
    int count = record->count < 0 ? 0 : record->count;
    // The count word is encoded as 0 for a record holding -1.
    if (!xdr_int(xdrs, &count)) return FALSE;
    if (decoding(xdrs)) record->count = count;
    // On failure varStrings already freed its own list; the text is freed here and count reset to
    // 0 so a later release finds nothing.
    if (varStrings(xdrs, &record->extras, count)) return TRUE;
    if (decoding(xdrs)) {
        free(record->text);
        record->text = nullptr;
        record->count = 0;
    }
    return FALSE;
}

bool_t xdr_ldmParamList(XDR *xdrs, ldmParamList *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) return varStrings(xdrs, &record->params, record->count);
    if (decoding(xdrs)) record->params = nullptr;
    // Wire order: count, flags, then the parameter texts; a negative count fails on decode in
    // countFits.
    return xdr_int(xdrs, &record->count) && xdr_int(xdrs, &record->flags) &&
           varStrings(xdrs, &record->params, record->count);
}

bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoReq *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        free(record->hostName);
        record->hostName = nullptr;
        return varStrings(xdrs, &record->resourceNames, record->numResources);
    }
    if (decoding(xdrs)) {
        record->resourceNames = nullptr;
        record->hostName = nullptr;
    }
    // Wire order: count, options, resource names, then the host name.
    if (!xdr_int(xdrs, &record->numResources) || !xdr_int(xdrs, &record->options) ||
        !varStrings(xdrs, &record->resourceNames, record->numResources))
        return FALSE;
    if (xdr_var_string(xdrs, &record->hostName)) return TRUE;
    // varStrings frees only on its own failure. When the host name fails after the names decoded,
    // a local free-mode XDR releases them.
    if (decoding(xdrs)) {
        XDR freer{};
        freer.x_op = XDR_FREE;
        varStrings(&freer, &record->resourceNames, record->numResources);
    }
    return FALSE;
}

namespace {
void releaseResourceReply(resourceInfoReply *reply) {
    // A local XDR in free mode drives the coders' release paths. A null header is fine because
    // those paths never read it.
    XDR freer{};
    freer.x_op = XDR_FREE;
    for (int i = 0; reply->resources && i < reply->numResources; ++i)
        sharedResourceCoder(&freer, &reply->resources[i], nullptr);
    free(reply->resources);
    reply->resources = nullptr;
}
}  // namespace

bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        releaseResourceReply(record);
        return TRUE;
    }
    if (decoding(xdrs)) record->resources = nullptr;
    // The count is followed by replyInt, then the resource records.
    if (!xdr_int(xdrs, &record->numResources) || !xdr_int(xdrs, &record->replyInt)) return FALSE;
    // A sized resource takes at least its length, name and count words.
    if (decoding(xdrs) && (!countFits(xdrs, record->numResources, 12) ||
                           !allocArray(&record->resources, record->numResources)))
        return FALSE;
    if (record->numResources > 0 && !record->resources) return FALSE;
    for (int i = 0; i < record->numResources; ++i) {
        if (!xdr_sizedElement(xdrs, &record->resources[i], header, sharedResourceCoder)) {
            // The whole reply goes, including the resource that failed part way. Its unfilled
            // slots are null from calloc.
            if (decoding(xdrs)) releaseResourceReply(record);
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Host information ------------------------------------------------------------------------

int sharedResConfigured_ = 0;

namespace {

// count owned names of at most 40 characters in a fixed array of capacity pointers.
bool_t tableNames(XDR *xdrs, char **names, int count, int capacity) {
    // The count is checked against the fixed array in every mode, so even a free never walks past
    // it.
    if (count < 0 || count > capacity) return FALSE;
    if (xdrs->x_op == XDR_FREE) return xdr_stringArray(xdrs, names, QM_NAMESIZE, count);
    // A zero count skips xdr_stringArray, leaving the slots untouched.
    return count == 0 || xdr_stringArray(xdrs, names, QM_NAMESIZE, count);
}

void releaseTables(clusterTables *t) {
    XDR freer{};
    freer.x_op = XDR_FREE;
    // boundedStrings in free mode nulls resNames, so repeating the release does nothing.
    boundedStrings(&freer, &t->resNames, QM_NAMESIZE, t->nRes);
    // The range guards keep the free inside the fixed arrays whatever value the counts hold.
    if (t->nTypes >= 0 && t->nTypes <= QM_MAXTYPES)
        tableNames(&freer, t->hostTypes, t->nTypes, QM_MAXTYPES);
    if (t->nModels >= 0 && t->nModels <= QM_MAXMODELS)
        tableNames(&freer, t->hostModels, t->nModels, QM_MAXMODELS);
    // Zeroing the counts makes a second release free no name twice.
    t->nTypes = t->nModels = 0;
}

bool_t intWords(XDR *xdrs, int *words, int count) {
    // A null array with a positive count is refused before any write.
    if (count > 0 && !words) return FALSE;
    for (int i = 0; i < count; ++i)
        if (!xdr_int(xdrs, &words[i])) return FALSE;
    return TRUE;
}

// Nulled pointers let a repeated release, or one after a partial decode, run without freeing
// twice.
void releaseHost(shortHInfo *host) {
    free(host->loadThresholds);
    free(host->resBitSet);
    free(host->resBitSet2);
    host->loadThresholds = nullptr;
    host->resBitSet = host->resBitSet2 = nullptr;
}

void releaseHostReply(hostInfoReply *reply) {
    for (int i = 0; reply->hosts && i < reply->nHost; ++i) releaseHost(&reply->hosts[i]);
    free(reply->hosts);
    reply->hosts = nullptr;
    releaseTables(&reply->tables);
}

// The host's own fields of the reply, in wire order, for hosts [0, nHost).
bool_t hostTails(XDR *xdrs, hostInfoReply *reply, int version) {
    shortHInfo *hosts = reply->hosts;
    int n = reply->nHost;
    if (decoding(xdrs)) {
        // Defaults for older peers: attrA 2, attrB 1 and a zeroed address, which stands for
        // unknown.
        for (int i = 0; i < n; ++i) {
            hosts[i].attrA = 2;
            hosts[i].attrB = 1;
            hosts[i].addr = sockaddr_storage{};
        }
    }
    // Version 7 and later send maxMem as a full int, replacing the 16-bit value unpacked from
    // sizeWord.
    if (version > 6)
        for (int i = 0; i < n; ++i)
            if (!xdr_int(xdrs, &hosts[i].maxMem)) return FALSE;
    // Version 14 and later send the second bit set, nSets words per host, with nSets as the host
    // record decoded it.
    if (version > 13)
        for (int i = 0; i < n; ++i)
            if (!intWords(xdrs, hosts[i].resBitSet2, hosts[i].nSets)) return FALSE;
    if (version > 14)
        for (int i = 0; i < n; ++i)
            if (!xdr_int(xdrs, &hosts[i].attrA) || !xdr_int(xdrs, &hosts[i].attrB)) return FALSE;
    // Version 16 and later send the address as text in a QM_ADDRTEXT field. An address with family
    // 0 goes as empty text.
    if (version > 15) {
        for (int i = 0; i < n; ++i) {
            char text[QM_ADDRTEXT] = "";
            if (!decoding(xdrs) && hosts[i].addr.ss_family != 0 &&
                !sockaddr_ntop(&hosts[i].addr, text, sizeof text, 0))
                return FALSE;
            if (!fixedString(xdrs, text, QM_ADDRTEXT)) return FALSE;
            // The empty text is how an unknown address travels.
            if (decoding(xdrs) && text[0] && sockaddr_pton(&hosts[i].addr, text) != 0) return FALSE;
        }
    }
    // attrD defaults to attrB after attrB may have been decoded above, so the steps' order
    // matters. Version 18 and later send attrC, attrD and attrE explicitly.
    for (int i = 0; i < n; ++i) {
        if (decoding(xdrs)) {
            hosts[i].attrC = -1;
            hosts[i].attrD = hosts[i].attrB;
            hosts[i].attrE = -1;
        }
        if (version > 17 && (!xdr_int(xdrs, &hosts[i].attrC) || !xdr_int(xdrs, &hosts[i].attrD) ||
                             !xdr_int(xdrs, &hosts[i].attrE)))
            return FALSE;
    }
    return TRUE;
}

}  // namespace

bool_t xdr_clusterTables(XDR *xdrs, clusterTables *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        releaseTables(record);
        return TRUE;
    }
    // Starting from null and zero counts lets a failed decode release only what this call made.
    if (decoding(xdrs)) {
        record->resNames = nullptr;
        record->nTypes = record->nModels = 0;
    }
    int nRes = record->nRes, nTypes = record->nTypes, nModels = record->nModels;
    if (!xdr_int(xdrs, &nRes) || !xdr_int(xdrs, &nTypes) || !xdr_int(xdrs, &nModels)) return FALSE;
    // Ranges are checked before anything touches the fixed type and model arrays.
    if (nTypes < 0 || nTypes > QM_MAXTYPES || nModels < 0 || nModels > QM_MAXMODELS) return FALSE;
    // At most 128 + 1026 names of 4 bytes each, so the sum cannot overflow.
    if (decoding(xdrs) && !countFits(xdrs, nTypes + nModels, 4)) return FALSE;
    // nRes is stored before its names so a later release uses the same count.
    record->nRes = nRes;
    if (!boundedStrings(xdrs, &record->resNames, QM_NAMESIZE, nRes)) return FALSE;
    bool_t ok = tableNames(xdrs, record->hostTypes, nTypes, QM_MAXTYPES);
    // Each count is stored only after its names succeed, so releaseTables walks only filled slots.
    if (ok) record->nTypes = nTypes;
    ok = ok && tableNames(xdrs, record->hostModels, nModels, QM_MAXMODELS);
    if (ok) record->nModels = nModels;
    ok = ok && floats(xdrs, record->cpuFactor, nModels);
    if (!ok && decoding(xdrs)) releaseTables(record);
    return ok;
}

// dims supplies the reply's index count and resource count, which size the thresholds and the bit
// sets.
bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *record, qmHeader *header, shortHInfoDims *dims) {
    if (xdrs->x_op == XDR_FREE) {
        releaseHost(record);
        return TRUE;
    }
    int version = header->version;
    int nIndex = dims->nIndex;
    if (!fixedString(xdrs, record->hostName, QM_MAXHOSTNAME)) return FALSE;
    u_int typeWord = 0, sizeWord = 0;
    if (!decoding(xdrs)) {
        // Encoding packs type and model into one word, with the high bit marking a host text. For
        // example, type 5, model 3 and a text give 0x80050003. Out-of-range values are replaced by
        // the version's maximum.
        int type = record->hostType, model = record->hostModel;
        int maxType = shortHInfoMaxType(version), maxModel = shortHInfoMaxModel(version);
        if (type < 0 || type > maxType) type = maxType;
        if (model < 0 || model > maxModel) model = maxModel;
        bool text = strcmp(record->hostText, "-") != 0 && record->hostText[0];
        typeWord =
            (text ? 0x80000000u : 0) | (static_cast<u_int>(type) << 16) | static_cast<u_int>(model);
        // maxMem sits in the high 16 bits and maxCpus in the low 16. For example, 4096 and 8 give
        // 0x10000008.
        sizeWord = (static_cast<u_int>(record->maxMem) << 16) |
                   (static_cast<u_int>(record->maxCpus) & 0xffffu);
    }
    if (!xdr_u_int(xdrs, &typeWord) || !xdr_u_int(xdrs, &sizeWord) ||
        !xdr_int(xdrs, &record->resBits))
        return FALSE;
    if (decoding(xdrs)) {
        // The 0x7fff mask drops the text flag from the type.
        record->hostType = static_cast<int>((typeWord >> 16) & 0x7fffu);
        record->hostModel = static_cast<int>(typeWord & 0xffffu);
        record->maxMem = static_cast<int>(sizeWord >> 16);
        record->maxCpus = static_cast<int>(sizeWord & 0xffffu);
        // "-" is the decoded host text unless the flag bit says one follows.
        strcpy(record->hostText, "-");
        record->loadThresholds = nullptr;
        record->resBitSet = record->resBitSet2 = nullptr;
    }
    if ((typeWord & 0x80000000u) && !fixedString(xdrs, record->hostText, QM_MAXHOSTTEXT))
        return FALSE;
    // The word count from hostSetWords sizes both bit sets, and boundedCount below holds nSets to
    // it.
    int words = hostSetWords(nIndex, dims->nRes);
    if (decoding(xdrs)) {
        if (!countFits(xdrs, nIndex, 4)) return FALSE;
        // The extra slot gives calloc a non-zero size when nIndex is 0.
        record->loadThresholds =
            static_cast<float *>(calloc(static_cast<size_t>(nIndex) + 1, sizeof(float)));
        record->resBitSet = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
        record->resBitSet2 = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
        // nSets and attrG start at 0 so hosts from version 3 and below decode with no bit set.
        record->nSets = 0;
        record->attrG = 0;
        // The caller's release takes what was allocated.
        if (!record->loadThresholds || !record->resBitSet || !record->resBitSet2) return FALSE;
    }
    if ((nIndex > 0 && !record->loadThresholds) || !floats(xdrs, record->loadThresholds, nIndex))
        return FALSE;
    // Wire order: flags, attrF, nDisks, maxSwap, maxTmp.
    if (!xdr_int(xdrs, &record->flags) || !xdr_int(xdrs, &record->attrF) ||
        !xdr_int(xdrs, &record->nDisks) || !xdr_int(xdrs, &record->maxSwap) ||
        !xdr_int(xdrs, &record->maxTmp))
        return FALSE;
    // Any decoded host with flag bit 0x4 sets the library-wide flag; nothing in this file clears
    // it.
    if (decoding(xdrs) && (record->flags & 0x4)) sharedResConfigured_ = 1;
    if (version <= 3) return TRUE;
    // Both bit sets are filled into room of `words` words.
    if (!boundedCount(xdrs, &record->nSets, words, 4) ||
        (record->nSets > 0 && !record->resBitSet) ||
        !intWords(xdrs, record->resBitSet, record->nSets) || !xdr_int(xdrs, &record->attrG))
        return FALSE;
    // Version 24 and later also send the second bit set here with nSets words.
    return version <= 23 || record->nSets == 0 ||
           (record->resBitSet2 && intWords(xdrs, record->resBitSet2, record->nSets));
}

bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        releaseHostReply(record);
        return TRUE;
    }
    if (decoding(xdrs)) {
        record->hosts = nullptr;
        record->tables.resNames = nullptr;
        record->tables.nTypes = record->tables.nModels = 0;
    }
    int nHost = record->nHost, nIndex = record->nIndex;
    if (!xdr_int(xdrs, &nHost) || !xdr_int(xdrs, &nIndex) || nHost < 0 || nIndex < 0) return FALSE;
    // The tables come before the hosts because the host records need their resource count (dims)
    // to size the bit sets.
    if (!xdr_clusterTables(xdrs, &record->tables, header)) return FALSE;
    shortHInfoDims dims{nIndex, record->tables.nRes};
    if (decoding(xdrs)) {
        // A sized host takes at least its length, name, three words, thresholds and five ints.
        if (!countFits(xdrs, nHost, 40 + 4 * static_cast<uint64_t>(nIndex)) ||
            !allocArray(&record->hosts, nHost)) {
            releaseTables(&record->tables);
            return FALSE;
        }
        // The counts are stored only once the array exists, so releaseHostReply loops over real
        // slots.
        record->nHost = nHost;
        record->nIndex = nIndex;
    }
    bool_t ok = nHost == 0 || record->hosts;
    for (int i = 0; ok && i < nHost; ++i)
        ok = xdr_sizedElement(xdrs, &record->hosts[i], header, xdr_shortHInfo, &dims);
    // The trailing per-host fields follow every host record.
    ok = ok && hostTails(xdrs, record, header->version);
    if (!ok && decoding(xdrs)) releaseHostReply(record);
    return ok;
}

// ---- Cluster information ---------------------------------------------------------------------

bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE)
        return boundedStrings(xdrs, &record->clusters, QM_NAMESIZE, record->listSize);
    if (decoding(xdrs)) record->clusters = nullptr;
    // Wire order: resource requirement, list size, options, then the cluster names.
    return fixedString(xdrs, record->resReq, QM_MAXRESREQ) && xdr_int(xdrs, &record->listSize) &&
           xdr_int(xdrs, &record->options) &&
           boundedStrings(xdrs, &record->clusters, QM_NAMESIZE, record->listSize);
}

bool_t xdr_qmBitSet(XDR *xdrs, qmBitSet *set) {
    if (xdrs->x_op == XDR_FREE) {
        free(set->words);
        set->words = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) set->words = nullptr;
    // n counts bits; bitSetWords(n) gives the words sent, each needing 4 bytes.
    if (!xdr_int(xdrs, &set->n) || set->n < 0) return FALSE;
    int count = bitSetWords(set->n);
    if (decoding(xdrs) && (!countFits(xdrs, count, 4) || !allocArray(&set->words, count)))
        return FALSE;
    if (intWords(xdrs, set->words, count)) return TRUE;
    if (decoding(xdrs)) {
        free(set->words);
        set->words = nullptr;
    }
    return FALSE;
}

namespace {

void releaseCluster(shortCInfo *c) {
    XDR freer{};
    freer.x_op = XDR_FREE;
    // varStrings in free mode tolerates a null admins array.
    varStrings(&freer, &c->admins, c->nAdmins);
    free(c->adminIds);
    c->adminIds = nullptr;
    xdr_qmBitSet(&freer, &c->resSet);
    xdr_qmBitSet(&freer, &c->typeSet);
    xdr_qmBitSet(&freer, &c->modelSet);
}

bool_t admins(XDR *xdrs, shortCInfo *c) {
    if (!xdr_int(xdrs, &c->nAdmins)) return FALSE;
    // Two parallel arrays of nAdmins are allocated, names and ids. Each administrator travels as
    // its name and then its id.
    if (decoding(xdrs)) {
        // Each administrator takes at least a name word and an id word.
        if (!countFits(xdrs, c->nAdmins, 8) || !allocArray(&c->admins, c->nAdmins) ||
            !allocArray(&c->adminIds, c->nAdmins))
            return FALSE;
    } else if (c->nAdmins < 0 || (c->nAdmins > 0 && (!c->admins || !c->adminIds))) {
        return FALSE;
    }
    // A decode failure here leaves both arrays to releaseCluster.
    for (int i = 0; i < c->nAdmins; ++i)
        if (!xdr_var_string(xdrs, &c->admins[i]) || !xdr_int(xdrs, &c->adminIds[i])) return FALSE;
    return TRUE;
}

void releaseClusterReply(clusterInfoReply *reply) {
    for (int i = 0; reply->clusters && i < reply->numClusters; ++i)
        releaseCluster(&reply->clusters[i]);
    free(reply->clusters);
    reply->clusters = nullptr;
    releaseTables(&reply->tables);
}

}  // namespace

bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        releaseCluster(record);
        return TRUE;
    }
    int version = header->version;
    if (decoding(xdrs)) {
        // Older peers leave the later fields at their defaults: none, empty, 0.
        *record = shortCInfo{};
    }
    if (!fixedString(xdrs, record->clusterName, QM_NAMESIZE) ||
        !fixedString(xdrs, record->masterName, QM_MAXHOSTNAME) ||
        !fixedString(xdrs, record->managerName, QM_NAMESIZE) ||
        !intWords(xdrs, record->cInts, QM_CLUSTER_INTS))
        return FALSE;
    // Later fields; what a failure leaves allocated is the caller's to release.
    if (version > 2 && !admins(xdrs, record)) return FALSE;
    // Version 4 and later add the resource set, 6 adds cInt11, 8 the type and model sets, 9 the
    // text and 11 the two extra names.
    if (version > 3 && !xdr_qmBitSet(xdrs, &record->resSet)) return FALSE;
    if (version > 5 && !xdr_int(xdrs, &record->cInt11)) return FALSE;
    if (version > 7 &&
        (!xdr_qmBitSet(xdrs, &record->typeSet) || !xdr_qmBitSet(xdrs, &record->modelSet)))
        return FALSE;
    if (version > 8 && !fixedString(xdrs, record->cText, QM_CTEXTSIZE)) return FALSE;
    return version <= 10 || (fixedString(xdrs, record->cName2, QM_NAMESIZE) &&
                             fixedString(xdrs, record->cName3, QM_NAMESIZE));
}

bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        releaseClusterReply(record);
        return TRUE;
    }
    if (decoding(xdrs)) {
        record->clusters = nullptr;
        record->tables.resNames = nullptr;
        record->tables.nTypes = record->tables.nModels = 0;
    }
    int n = record->numClusters;
    // Here the tables travel as a sized element, unlike the host reply, where they are inline.
    if (!xdr_int(xdrs, &n) || n < 0 ||
        !xdr_sizedElement(xdrs, &record->tables, header, xdr_clusterTables))
        return FALSE;
    if (decoding(xdrs)) {
        // A sized cluster takes at least its length, three name words and ten ints.
        if (!countFits(xdrs, n, 4 * (1 + 3 + QM_CLUSTER_INTS)) ||
            !allocArray(&record->clusters, n)) {
            releaseTables(&record->tables);
            return FALSE;
        }
        // The count is stored once the array exists, so releaseClusterReply loops only over
        // allocated records.
        record->numClusters = n;
    }
    bool_t ok = n == 0 || record->clusters;
    for (int i = 0; ok && i < n; ++i)
        ok = xdr_sizedElement(xdrs, &record->clusters[i], header, xdr_shortCInfo);
    // Releases the clusters decoded so far, the partial one and the tables.
    if (!ok && decoding(xdrs)) releaseClusterReply(record);
    return ok;
}

// ---- Lists without a sender in this library ---------------------------------------------------

bool_t xdr_strList_(XDR *xdrs, strList_ *list, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) return varStrings(xdrs, &list->strs, list->count);
    if (decoding(xdrs)) list->strs = nullptr;
    // On decode, a negative count is refused by countFits inside varStrings.
    return xdr_int(xdrs, &list->count) && varStrings(xdrs, &list->strs, list->count);
}

// Computes a byte size: 8, plus for each string 8 and (length + 1) rounded down to a multiple of
// 4, or just 8 for a null string. For example, "abc" and a null string give 8 + (8 + 4) + 8 = 28.
int strListSize_(const strList_ *list) {
    int size = 8;
    for (int i = 0; i < list->count; ++i)
        size += list->strs[i] ? 8 + static_cast<int>((strlen(list->strs[i]) + 1) / 4 * 4) : 8;
    return size;
}

namespace {
void releasePairs(strPairList_ *list) {
    for (int i = 0; list->pairs && i < list->count; ++i) {
        free(list->pairs[i].name);
        free(list->pairs[i].value);
    }
    free(list->pairs);
    list->pairs = nullptr;
}
}  // namespace

bool_t xdr_strPairList_(XDR *xdrs, strPairList_ *list, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        releasePairs(list);
        return TRUE;
    }
    if (decoding(xdrs)) list->pairs = nullptr;
    if (!xdr_int(xdrs, &list->count) || list->count < 0) return FALSE;
    // Each pair needs at least its two length words, hence 8 bytes.
    if (decoding(xdrs) &&
        (!countFits(xdrs, list->count, 8) || !allocArray(&list->pairs, list->count)))
        return FALSE;
    if (list->count > 0 && !list->pairs) return FALSE;
    for (int i = 0; i < list->count; ++i) {
        if (!xdr_var_string(xdrs, &list->pairs[i].name) ||
            !xdr_var_string(xdrs, &list->pairs[i].value)) {
            // Pairs decoded so far, and any half-decoded name, are freed with the array.
            if (decoding(xdrs)) releasePairs(list);
            return FALSE;
        }
    }
    return TRUE;
}

bool_t xdr_namedPairList_(XDR *xdrs, namedPairList_ *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        free(record->name);
        record->name = nullptr;
        return xdr_strPairList_(xdrs, &record->list, header);
    }
    if (decoding(xdrs)) record->name = nullptr;
    // The name comes before the pair list.
    if (!xdr_var_string(xdrs, &record->name)) return FALSE;
    if (xdr_strPairList_(xdrs, &record->list, header)) return TRUE;
    // The pair list frees its own allocations on failure; only the name is left to free here.
    if (decoding(xdrs)) {
        free(record->name);
        record->name = nullptr;
    }
    return FALSE;
}
