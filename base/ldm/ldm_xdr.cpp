#include "base/ldm/ldm_xdr.h"

#include <cstdlib>
#include <cstring>

#include "base/auth/identity.h"

namespace {

bool decoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_DECODE;
}

// Whether count elements of at least minSize bytes each can still be read.
bool countFits(const XDR *xdrs, int count, uint64_t minSize) {
    return count >= 0 && static_cast<uint64_t>(count) * minSize <= qmXdrLeft_(xdrs);
}

// A text in a fixed field of capacity bytes, its NUL included: decoding empties the field first
// and takes at most capacity - 1 characters; a text that fills the field is refused both ways.
bool_t fixedString(XDR *xdrs, char *field, int capacity) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    if (!decoding(xdrs) && strnlen(field, capacity) >= static_cast<size_t>(capacity)) return FALSE;
    if (decoding(xdrs)) field[0] = '\0';
    return xdr_string(xdrs, &field, static_cast<u_int>(capacity - 1));
}

// A zero-filled array of count elements for decoding; null for 0 elements.
template <class T>
bool allocArray(T **array, int count) {
    *array = nullptr;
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
    if (decoding(xdrs) && (!countFits(xdrs, count, 4) || !allocArray(array, count))) return FALSE;
    for (int i = 0; i < count; ++i) {
        if (!xdr_var_string(xdrs, &(*array)[i])) {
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
        if (*array) xdr_stringArray(xdrs, *array, maxLen, count);
        free(*array);
        *array = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) {
        if (!countFits(xdrs, count, 4) || !allocArray(array, count)) return FALSE;
        if (count > 0 && !xdr_stringArray(xdrs, *array, maxLen, count)) {
            free(*array);
            *array = nullptr;
            return FALSE;
        }
        return TRUE;
    }
    return count == 0 || (*array && xdr_stringArray(xdrs, *array, maxLen, count));
}

// A count word bounded by fixed capacity (and by the bytes left at minSize bytes each).
bool_t boundedCount(XDR *xdrs, int *count, int capacity, uint64_t minSize) {
    if (!xdr_int(xdrs, count)) return FALSE;
    return *count >= 0 && *count <= capacity &&
           (!decoding(xdrs) || countFits(xdrs, *count, minSize));
}

bool_t placeEntryCoder(XDR *xdrs, placeEntry *entry, qmHeader *) {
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
    if (numHosts > 0 && !*entries) return FALSE;
    for (int i = 0; i < numHosts; ++i) {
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

bool_t floats(XDR *xdrs, float *values, int count) {
    for (int i = 0; i < count; ++i)
        if (!xdr_float(xdrs, &values[i])) return FALSE;
    return TRUE;
}

bool_t hostLoadCoder(XDR *xdrs, hostLoad *load, qmHeader *, int *nIndex) {
    if (!fixedString(xdrs, load->hostName, QM_MAXHOSTNAME)) return FALSE;
    int nStatus = loadStatusWords(*nIndex);
    if (decoding(xdrs)) {
        if (!countFits(xdrs, nStatus + *nIndex, 4)) return FALSE;
        load->status = static_cast<int *>(calloc(static_cast<size_t>(nStatus), sizeof(int)));
        load->li = static_cast<float *>(calloc(static_cast<size_t>(*nIndex) + 1, sizeof(float)));
        if (!load->status || !load->li) return FALSE;  // the caller's release takes both
    }
    if (!load->status || (*nIndex > 0 && !load->li)) return FALSE;
    for (int i = 0; i < nStatus; ++i)
        if (!xdr_int(xdrs, &load->status[i])) return FALSE;
    return floats(xdrs, load->li, *nIndex);
}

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

bool_t instanceCoder(XDR *xdrs, resourceInstance *inst, qmHeader *) {
    if (xdrs->x_op == XDR_FREE) {
        free(inst->value);
        inst->value = nullptr;
        return boundedStrings(xdrs, &inst->hostNames, QM_MAXHOSTNAME, inst->nHosts);
    }
    return xdr_var_string(xdrs, &inst->value) && xdr_int(xdrs, &inst->nHosts) &&
           boundedStrings(xdrs, &inst->hostNames, QM_MAXHOSTNAME, inst->nHosts);
}

bool_t sharedResourceCoder(XDR *xdrs, sharedResource *res, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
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
    if (res->nInstances > 0 && !res->instances) return FALSE;
    for (int i = 0; i < res->nInstances; ++i)
        if (!xdr_sizedElement(xdrs, &res->instances[i], header, instanceCoder)) return FALSE;
    return TRUE;
}

}  // namespace

bool_t xdr_masterInfo(XDR *xdrs, masterInfo *record, qmHeader *) {
    return fixedString(xdrs, record->hostName, QM_MAXHOSTNAME) &&
           xdr_addrBytes(xdrs, &record->addr) && xdr_portBytes(xdrs, &record->port);
}

bool_t xdr_decisionReq(XDR *xdrs, decisionReq *record, qmHeader *) {
    if (xdrs->x_op == XDR_FREE)
        return boundedStrings(xdrs, &record->prefs, QM_MAXHOSTNAME, record->numPrefs);
    if (decoding(xdrs)) record->prefs = nullptr;
    return xdr_int(xdrs, &record->ofWhat) && xdr_int(xdrs, &record->options) &&
           fixedString(xdrs, record->hostName, QM_NAMESIZE) && xdr_int(xdrs, &record->numHosts) &&
           fixedString(xdrs, record->resReq, QM_MAXRESREQ) && xdr_int(xdrs, &record->numPrefs) &&
           boundedStrings(xdrs, &record->prefs, QM_MAXHOSTNAME, record->numPrefs);
}

bool_t xdr_placeReply(XDR *xdrs, placeReply *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE)
        return placeEntries(xdrs, &record->entries, record->numHosts, header);
    if (decoding(xdrs)) record->entries = nullptr;
    return xdr_int(xdrs, &record->numHosts) &&
           placeEntries(xdrs, &record->entries, record->numHosts, header);
}

bool_t xdr_jobXfer(XDR *xdrs, jobXfer *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE)
        return placeEntries(xdrs, &record->entries, record->numHosts, header);
    if (decoding(xdrs)) record->entries = nullptr;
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
    int nHosts = record->nHosts, nIndex = record->nIndex;
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndex) || nHosts < 0 || nIndex < 0)
        return FALSE;
    if (decoding(xdrs)) {
        // Each host record takes its length word, a name word, its status words and loads.
        uint64_t perHost = 8 + 4 * (static_cast<uint64_t>(loadStatusWords(nIndex)) + nIndex);
        if (!countFits(xdrs, nIndex, 4) || !countFits(xdrs, nHosts, perHost)) return FALSE;
        record->nHosts = nHosts;
        record->nIndex = nIndex;
        record->indicies =
            static_cast<char **>(calloc(static_cast<size_t>(nIndex) + 1, sizeof(char *)));
        if (!record->indicies || !allocArray(&record->loadMatrix, nHosts)) {
            releaseLoadReply(record);
            return FALSE;
        }
    }
    bool_t ok = xdr_stringArray(xdrs, record->indicies, QM_NAMESIZE, nIndex);
    for (int i = 0; ok && i < nHosts; ++i)
        ok = xdr_sizedElement(xdrs, &record->loadMatrix[i], header, hostLoadCoder, &nIndex);
    if (decoding(xdrs)) {
        record->flags = 0;
        record->flags2 = 0;
    }
    if (ok && header->version > 4) ok = xdr_int(xdrs, &record->flags);
    if (ok && header->version > 12) ok = xdr_u_int(xdrs, &record->flags2);
    if (!ok && decoding(xdrs)) releaseLoadReply(record);
    return ok;
}

bool_t xdr_resItem(XDR *xdrs, resItem *record, qmHeader *) {
    return fixedString(xdrs, record->name, QM_NAMESIZE) &&
           fixedString(xdrs, record->des, QM_DESCSIZE) && xdr_int(xdrs, &record->valueType) &&
           xdr_int(xdrs, &record->orderType) && xdr_int(xdrs, &record->flags) &&
           xdr_int(xdrs, &record->interval);
}

bool_t xdr_qmInfo(XDR *xdrs, qmInfo *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) {
        free(record->resTable);
        record->resTable = nullptr;
        return TRUE;
    }
    if (decoding(xdrs)) record->resTable = nullptr;
    // A sized resource takes at least its length, two text and four int words.
    if (!boundedCount(xdrs, &record->nRes, INT32_MAX, 28)) return FALSE;
    if (decoding(xdrs) && !allocArray(&record->resTable, record->nRes)) return FALSE;
    if (record->nRes > 0 && !record->resTable) return FALSE;
    bool_t ok = TRUE;
    for (int i = 0; ok && i < record->nRes; ++i)
        ok = xdr_sizedElement(xdrs, &record->resTable[i], header, xdr_resItem);
    ok = ok && boundedCount(xdrs, &record->nTypes, QM_MAXTYPES, 4);
    for (int i = 0; ok && i < record->nTypes; ++i)
        ok = fixedString(xdrs, record->hostTypes[i], QM_NAMESIZE);
    ok = ok && boundedCount(xdrs, &record->nModels, QM_MAXMODELS, 4);
    for (int i = 0; ok && i < record->nModels; ++i)
        ok = fixedString(xdrs, record->hostModels[i], QM_NAMESIZE);
    ok = ok && xdr_int(xdrs, &record->numUsrIndx) && xdr_int(xdrs, &record->numIndx) &&
         floats(xdrs, record->cpuFactor, record->nModels);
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
    return xdr_int(xdrs, &record->count) &&
           boundedStrings(xdrs, &record->names, QM_NAMESIZE, record->count);
}

bool_t xdr_ldmLock(XDR *xdrs, ldmLock *record, qmHeader *header) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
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
    if (!fixedString(xdrs, record->confName, QM_MAXCONFNAME) || !xdr_int(xdrs, &record->length))
        return FALSE;
    if (record->length > 0 && !xdr_var_string(xdrs, &record->text)) return FALSE;
    if (header->version <= 17) {
        if (decoding(xdrs)) record->count = -1;
        return TRUE;
    }
    // A record read from an old peer has no list: it goes out as an empty one.
    int count = record->count < 0 ? 0 : record->count;
    if (!xdr_int(xdrs, &count)) return FALSE;
    if (decoding(xdrs)) record->count = count;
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
    if (!xdr_int(xdrs, &record->numResources) || !xdr_int(xdrs, &record->options) ||
        !varStrings(xdrs, &record->resourceNames, record->numResources))
        return FALSE;
    if (xdr_var_string(xdrs, &record->hostName)) return TRUE;
    if (decoding(xdrs)) {
        XDR freer{};
        freer.x_op = XDR_FREE;
        varStrings(&freer, &record->resourceNames, record->numResources);
    }
    return FALSE;
}

namespace {
void releaseResourceReply(resourceInfoReply *reply) {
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
    if (!xdr_int(xdrs, &record->numResources) || !xdr_int(xdrs, &record->replyInt)) return FALSE;
    // A sized resource takes at least its length, name and count words.
    if (decoding(xdrs) && (!countFits(xdrs, record->numResources, 12) ||
                           !allocArray(&record->resources, record->numResources)))
        return FALSE;
    if (record->numResources > 0 && !record->resources) return FALSE;
    for (int i = 0; i < record->numResources; ++i) {
        if (!xdr_sizedElement(xdrs, &record->resources[i], header, sharedResourceCoder)) {
            if (decoding(xdrs)) releaseResourceReply(record);
            return FALSE;
        }
    }
    return TRUE;
}
