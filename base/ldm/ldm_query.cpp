/*
 * Client queries to the ldm for clusters, hosts, load, placement, shared resources and
 * cluster-wide tables, each sending an XDR request through callLdm_ and turning the reply into
 * public structures. Results live in file-scope buffers that the next call of the same kind
 * releases, so a returned pointer stays valid only until then. Replies carry name tables plus bit
 * sets or 32-bit masks indexing them; bitsToNames_ and maskToNames_ turn these into arrays of
 * pointers into the tables. Host lists travel through Prefs; load and placement requests reserve
 * an empty first slot that loadinfo_ and placeReq_ fill with the requesting host only for the
 * duration of the call.
 */
#include "base/ldm/ldm_query.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/ldm/ldm_log.h"
#include "base/ldm/ldm_query_internal.h"
#include "base/names/hostcache.h"
#include "base/net/conn_table.h"
#include "base/net/sockaddr.h"

// Name lists and the cluster, host, flagged-item and placement arrays are allocated through this
// pointer, so replacing it changes how they are obtained.
void *(*ldmQueryCalloc_)(size_t count, size_t size) = calloc;

namespace {

using namespace ldm_log;

// Returned for type or model indexes out of range; a writable array because hostInfo holds plain
// char pointers.
char kUnknown[] = "unknown";
constexpr int kOfficialNameSize = 1025;

void trace(int level, const char *fn) {
    if (logclass & LC_TRACE) qm_log(level, "%s: Entering this routine...", fn);
}

// Owned name copies of a request's prefs, freed with the object.
struct Prefs {
    std::vector<char *> names;
    // Frees every copy, so the pointers data() hands to a request must not be used after the Prefs
    // is gone.
    ~Prefs() {
        for (char *n : names) free(n);
    }
    bool add(const char *name) {
        char *copy = putstr_(name);
        if (!copy) {
            qmerrno = QME_NO_MEM;
            return false;
        }
        names.push_back(copy);
        return true;
    }
    int count() const { return static_cast<int>(names.size()); }
    char **data() { return names.data(); }
};

// The official name of a host into buffer, or false.
bool officialName(const char *name, char *buffer) {
    return ns_getHostNameByName_(name, buffer, kOfficialNameSize) != nullptr;
}

// Adds the listed names: known cluster names unchanged, others by their official names.
// `badName` is the error of a name that does not resolve; *namedCluster tells whether one was a
// cluster.
bool addListed(Prefs *prefs, char **list, int listSize, int badName, bool *namedCluster) {
    for (int i = 0; i < listSize; ++i) {
        // A null entry stops with QME_BAD_ARGS; names already added stay in prefs and are freed
        // with it.
        if (!list[i]) {
            qmerrno = QME_BAD_ARGS;
            return false;
        }
        // A negative result means the cluster list could not be fetched; qmerrno is left as that
        // fetch set it.
        int known = qmClusterKnown_(list[i]);
        if (known < 0) return false;
        if (known > 0) {
            if (namedCluster) *namedCluster = true;
            if (!prefs->add(list[i])) return false;
            continue;
        }
        char official[kOfficialNameSize];
        // Host names are sent in their official form, cluster names exactly as given.
        if (!officialName(list[i], official)) {
            qmerrno = badName;
            return false;
        }
        if (!prefs->add(official)) return false;
    }
    return true;
}

bool ownHostName(std::string *out, const char *fromHost) {
    // An explicit fromHost wins; otherwise the local host's name, and false when that is
    // unavailable.
    if (fromHost) {
        *out = fromHost;
        return true;
    }
    const char *me = qm_getmyhostname2();
    if (!me) return false;
    *out = me;
    return true;
}

void fillDecision(decisionReq *req, int ofWhat, int options, int numHosts, const char *resReq,
                  Prefs *prefs) {
    req->ofWhat = ofWhat;
    req->options = options;
    // hostName is always a single space, and a null resReq becomes " ", truncated to the field's
    // size.
    strcpy(req->hostName, " ");
    req->numHosts = numHosts;
    strncpyTerm_(req->resReq, resReq ? resReq : " ", sizeof req->resReq);
    req->numPrefs = prefs->count();
    // The request borrows the Prefs' storage, so it may be sent only while prefs lives.
    req->prefs = prefs->data();
}

}  // namespace

// ---- Name lists ------------------------------------------------------------------------------

int bitsToNames_(int count, const int *words, char **names, char ***list) {
    // Nothing is written to *list in this case.
    if (count <= 0 || !words) return 0;
    int n = 0;
    // Bit i sits in word i/32 at position i%32: count 5 with words[0] = 0b10110 gives n = 3 and
    // the list {names[1], names[2], names[4]}.
    for (int i = 0; i < count; ++i) n += (words[i / 32] >> (i % 32)) & 1;
    if (n == 0) {
        *list = nullptr;
        return 0;
    }
    // The array holds pointers into names, not copies; the caller frees only the array.
    auto **out = static_cast<char **>(ldmQueryCalloc_(static_cast<size_t>(n), sizeof(char *)));
    if (!out) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    int k = 0;
    for (int i = 0; i < count; ++i)
        if ((words[i / 32] >> (i % 32)) & 1) out[k++] = names[i];
    *list = out;
    return n;
}

int maskToNames_(int mask, int count, char **names, char ***list) {
    // A single 32-bit word, so count is capped at 32: count 40 looks only at the first 32 names.
    return bitsToNames_(std::min(count, 32), &mask, names, list);
}

// ---- Known clusters --------------------------------------------------------------------------

namespace {
// Fetched once and reused for every lookup until freeInfoBufs_ clears it.
clusterList knownClusters{};
bool knownClustersRead = false;
}  // namespace

int qmClusterKnown_(const char *name) {
    if (!knownClustersRead) {
        knownClusters = clusterList{};
        // On failure knownClustersRead stays false, so the next lookup fetches again.
        if (callLdm_(LDM_GET_CLUSLIST, nullptr, nullptr, &knownClusters, xdr_clusterList, nullptr,
                     0, nullptr) < 0)
            return -1;
        knownClustersRead = true;
    }
    for (int i = 0; i < knownClusters.count; ++i)
        if (strcmp(knownClusters.names[i], name) == 0) return 1;
    return 0;
}

// ---- Cluster information ---------------------------------------------------------------------

namespace {

// The decoded reply stays held until the next qm_clusterinfo, because the converted array points
// into its tables.
clusterInfoReply clusterReply{};
qmHeader clusterReplyHeader{};
bool clusterReplyHeld = false;
clusterInfo *clusterArray = nullptr;
int clusterArrayCount = 0;

void releaseClusterLists(clusterInfo *c) {
    // The name arrays point into the reply's tables, so only the arrays are freed; admin names are
    // own copies and are freed one by one.
    free(c->resources);
    free(c->hostTypes);
    free(c->hostModels);
    for (int i = 0; c->admins && i < c->nAdmins; ++i) free(c->admins[i]);
    free(c->admins);
    free(c->adminIds);
    // Cleared so a second release of the same record frees nothing twice.
    c->resources = c->hostTypes = c->hostModels = c->admins = nullptr;
    c->adminIds = nullptr;
}

void releaseClusterArray() {
    for (int i = 0; i < clusterArrayCount; ++i) releaseClusterLists(&clusterArray[i]);
    free(clusterArray);
    clusterArray = nullptr;
    clusterArrayCount = 0;
}

bool copyAdmins_(clusterInfo *out, const shortCInfo &in) {
    // nAdmins is set before allocating so that, on a failure midway, releaseClusterLists still
    // walks the partly filled arrays, whose unset slots are null from calloc.
    out->nAdmins = in.nAdmins;
    if (in.nAdmins <= 0) return true;
    size_t n = static_cast<size_t>(in.nAdmins);
    out->adminIds = static_cast<int *>(ldmQueryCalloc_(n, sizeof(int)));
    out->admins = static_cast<char **>(ldmQueryCalloc_(n, sizeof(char *)));
    if (!out->adminIds || !out->admins) {
        qmerrno = QME_NO_MEM;
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        out->adminIds[i] = in.adminIds[i];
        out->admins[i] = putstr_(in.admins[i]);
        if (!out->admins[i]) {
            qmerrno = QME_NO_MEM;
            return false;
        }
    }
    return true;
}

// A name list from a record's bit set over a table, or from its 32-bit mask.
int namesOf(const qmBitSet &set, int mask, int count, char **table, char ***list) {
    // The bit set wins when present, limited to min(count, set.n) bits; otherwise the 32-bit mask
    // is used.
    if (set.n != 0 && set.words)
        return bitsToNames_(std::min(count, set.n), set.words, table, list);
    return maskToNames_(mask, count, table, list);
}

bool convertClusterInfo_() {
    releaseClusterArray();
    int n = clusterReply.numClusters;
    clusterArray = static_cast<clusterInfo *>(
        ldmQueryCalloc_(static_cast<size_t>(std::max(n, 1)), sizeof(clusterInfo)));
    if (!clusterArray) {
        qmerrno = QME_NO_MEM;
        return false;
    }
    // Set before the loop so a failure releases every entry converted so far.
    clusterArrayCount = n;
    clusterTables &t = clusterReply.tables;
    for (int i = 0; i < n; ++i) {
        const shortCInfo &in = clusterReply.clusters[i];
        clusterInfo &out = clusterArray[i];
        strncpyTerm_(out.clusterName, in.clusterName, sizeof out.clusterName);
        strncpyTerm_(out.masterName, in.masterName, sizeof out.masterName);
        strncpyTerm_(out.managerName, in.managerName, sizeof out.managerName);
        out.cInt1 = in.cInts[0];
        out.cInt2 = in.cInts[1];
        out.cInt3 = in.cInts[2];
        out.cInt4 = in.cInts[3];
        out.cInt11 = in.cInt11;
        strncpyTerm_(out.cText, in.cText, sizeof out.cText);
        strncpyTerm_(out.cName2, in.cName2, sizeof out.cName2);
        strncpyTerm_(out.cName3, in.cName3, sizeof out.cName3);
        bool ok = copyAdmins_(&out, in);
        // cInts[4], cInts[5] and cInts[6] are the fallback masks for resources, types and models;
        // the chain stops at the first negative count.
        ok = ok &&
             (out.nRes = namesOf(in.resSet, in.cInts[4], t.nRes, t.resNames, &out.resources)) >= 0;
        ok = ok && (out.nTypes = namesOf(in.typeSet, in.cInts[5], t.nTypes, t.hostTypes,
                                         &out.hostTypes)) >= 0;
        ok = ok && (out.nModels = namesOf(in.modelSet, in.cInts[6], t.nModels, t.hostModels,
                                          &out.hostModels)) >= 0;
        if (!ok) {
            // The whole array is dropped; the decoded reply itself stays held.
            releaseClusterArray();
            return false;
        }
    }
    return true;
}

}  // namespace

clusterInfo *qm_clusterinfo(const char *resReq, int *numClusters, char **clusterList, int listSize,
                            int options) {
    trace(LOG_DEBUG, "qm_clusterinfo");
    if (listSize != 0 && !clusterList) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    // Every listed name must be a known cluster; a null entry gives QME_BAD_CLUSTER, a failed list
    // fetch keeps its own qmerrno.
    for (int i = 0; i < listSize; ++i) {
        int known = clusterList[i] ? qmClusterKnown_(clusterList[i]) : 0;
        if (known <= 0) {
            if (known == 0) qmerrno = QME_BAD_CLUSTER;
            return nullptr;
        }
    }
    // The previous result is released only after the arguments pass, so a rejected call leaves the
    // last array usable.
    if (clusterReplyHeld) {
        releaseClusterArray();
        xdrFreeRecord_(xdr_clusterInfoReply, &clusterReply, &clusterReplyHeader);
        clusterReplyHeld = false;
    }
    auto *req = static_cast<clusterInfoReq *>(calloc(1, sizeof(clusterInfoReq)));
    if (!req) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    strncpyTerm_(req->resReq, resReq ? resReq : "", sizeof req->resReq);
    req->listSize = listSize;
    req->options = options;
    // The request borrows the caller's list and is freed right after the call.
    req->clusters = clusterList;
    clusterReply = clusterInfoReply{};
    int rc = callLdm_(LDM_GET_CLUSINFO, req, xdr_clusterInfoReq, &clusterReply,
                      xdr_clusterInfoReply, nullptr, LDM_USE_TCP, &clusterReplyHeader);
    free(req);
    if (rc < 0) return nullptr;
    clusterReplyHeld = true;
    // Reported before conversion and reset to 0 if conversion fails.
    if (numClusters) *numClusters = clusterReply.numClusters;
    if (!convertClusterInfo_()) {
        if (numClusters) *numClusters = 0;
        return nullptr;
    }
    return clusterArray;
}

// ---- Host information ------------------------------------------------------------------------

namespace {

// A reply with the public array made from it; the array's names point into the reply.
struct HostInfoResult {
    // Allocated on its own so a finished result can be moved into hostResult as a whole.
    hostInfoReply *reply = nullptr;
    qmHeader header{};
    hostInfo *array = nullptr;
    int count = 0;
};
// The result last returned by qm_gethostinfo.
HostInfoResult hostResult;

void releaseHostLists(hostInfo *hosts, int count) {
    // Only the two name arrays of each host are freed; their names belong to the reply.
    for (int i = 0; hosts && i < count; ++i) {
        free(hosts[i].resources);
        free(hosts[i].resources2);
    }
    free(hosts);
}

void releaseHostResult(HostInfoResult *r) {
    releaseHostLists(r->array, r->count);
    if (r->reply) {
        xdrFreeRecord_(xdr_hostInfoReply, r->reply, &r->header);
        free(r->reply);
    }
    *r = HostInfoResult{};
}

// A type or model index names an entry only below the reply's own count (and the table's
// capacity); any other reads as "unknown".
char *tableName(char **table, int count, int capacity, int index) {
    // For example index 3 with a count of 3 reads "unknown".
    if (index < 0 || index >= count || index >= capacity || !table[index]) return kUnknown;
    return table[index];
}

bool convertHostInfo_(const hostInfoReply &reply, hostInfo **out) {
    int n = reply.nHost;
    auto *hosts = static_cast<hostInfo *>(
        ldmQueryCalloc_(static_cast<size_t>(std::max(n, 1)), sizeof(hostInfo)));
    if (!hosts) {
        qmerrno = QME_NO_MEM;
        return false;
    }
    const clusterTables &t = reply.tables;
    for (int i = 0; i < n; ++i) {
        const shortHInfo &in = reply.hosts[i];
        hostInfo &h = hosts[i];
        strncpyTerm_(h.hostName, in.hostName, sizeof h.hostName);
        h.hostType =
            tableName(const_cast<char **>(t.hostTypes), t.nTypes, QM_MAXTYPES, in.hostType);
        h.hostModel =
            tableName(const_cast<char **>(t.hostModels), t.nModels, QM_MAXMODELS, in.hostModel);
        // Same bounds as tableName; an unknown model gets a factor of 1.0.
        bool knownModel =
            in.hostModel >= 0 && in.hostModel < t.nModels && in.hostModel < QM_MAXMODELS;
        h.cpuFactor = knownModel ? t.cpuFactor[in.hostModel] : 1.0f;
        h.maxCpus = in.maxCpus;
        h.maxMem = in.maxMem;
        h.maxSwap = in.maxSwap;
        h.maxTmp = in.maxTmp;
        h.nDisks = in.nDisks;
        // Limited to the reply's resource count and to 32 bits per set word: nRes 70 with nSets 2
        // gives 64 bits.
        int count = std::min(t.nRes, in.nSets * 32);
        bool ok;
        // Without set words only the 32-bit mask is used, and resources2 stays null with nRes2 0
        // from calloc.
        if (in.nSets != 0) {
            ok = (h.nRes = bitsToNames_(count, in.resBitSet, t.resNames, &h.resources)) >= 0 &&
                 (h.nRes2 = bitsToNames_(count, in.resBitSet2, t.resNames, &h.resources2)) >= 0;
        } else {
            ok = (h.nRes = maskToNames_(in.resBits, t.nRes, t.resNames, &h.resources)) >= 0;
        }
        if (!ok) {
            // Hosts after i are still zeroed, so freeing all n entries frees exactly what was
            // built.
            releaseHostLists(hosts, n);
            return false;
        }
        // hostText and loadThresholds point into the reply and stay valid only while it is held.
        h.hostText = const_cast<char *>(in.hostText);
        h.numIndx = reply.nIndex;
        h.loadThresholds = in.loadThresholds;
        // Bit 0x1 is tested first: flags 0x9 gives 1, flags 0x8 gives 2.
        h.isServer = (in.flags & 0x1) ? 1 : (in.flags & 0x8) ? 2 : 0;
        h.rexAllowed = (in.flags & 0x2) ? 0 : 1;
        h.attrF = in.attrF;
        h.attrG = in.attrG;
        h.attrA = in.attrA;
        h.attrB = in.attrB;
        // An empty family or a failed conversion leaves an empty address text.
        if (in.addr.ss_family == 0 || !sockaddr_ntop(&in.addr, h.addrText, sizeof h.addrText, 0))
            h.addrText[0] = '\0';
        h.attrC = in.attrC;
        h.attrD = in.attrD;
        h.attrE = in.attrE;
    }
    *out = hosts;
    return true;
}

}  // namespace

hostInfo *qm_gethostinfo(const char *resReq, int *numHosts, char **hostList, int listSize,
                         int options) {
    trace(LOG_DEBUG1, "qm_gethostinfo");
    // A length equal to QM_MAXRESREQ is rejected, leaving room for the terminator in the request.
    if (resReq && strlen(resReq) >= QM_MAXRESREQ) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    std::string me;
    if (!ownHostName(&me, nullptr)) return nullptr;
    Prefs prefs;
    // The local host is always the first pref; listed hosts follow it.
    if (!prefs.add(me.c_str())) return nullptr;
    int ofWhat = 0;
    if (listSize > 0) {
        if (!hostList) {
            qmerrno = QME_BAD_ARGS;
            return nullptr;
        }
        if (!addListed(&prefs, hostList, listSize, QME_BAD_HOST, nullptr)) return nullptr;
        ofWhat = 1;
    }
    auto *req = static_cast<decisionReq *>(calloc(1, sizeof(decisionReq)));
    HostInfoResult next;
    next.reply = static_cast<hostInfoReply *>(calloc(1, sizeof(hostInfoReply)));
    if (!req || !next.reply) {
        free(req);
        free(next.reply);
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The request asks for zero hosts and carries resReq, " " when null.
    fillDecision(req, ofWhat, options, 0, resReq, &prefs);
    int rc = callLdm_(LDM_GET_HOSTINFO, req, xdr_decisionReq, next.reply, xdr_hostInfoReply,
                      nullptr, LDM_USE_TCP, &next.header);
    free(req);
    if (rc < 0) {
        free(next.reply);
        return nullptr;
    }
    if (numHosts) *numHosts = next.reply->nHost;
    // The new result is built aside in next.
    if (!convertHostInfo_(*next.reply, &next.array)) {
        // The previous result stays the current one.
        releaseHostResult(&next);
        return nullptr;
    }
    next.count = next.reply->nHost;
    // The previous result is released only after the new one is complete, so a failed call leaves
    // the last array usable.
    releaseHostResult(&hostResult);
    hostResult = next;
    return hostResult.array;
}

namespace {
hostInfo *oneHost(const char *host) {
    std::string name;
    if (!ownHostName(&name, host)) return nullptr;
    // The writable buffer of name lives through the call that reads it.
    char *list[1] = {name.data()};
    // The returned array belongs to hostResult and is replaced by the next host query.
    return qm_gethostinfo("-", nullptr, list, 1, 0);
}
}  // namespace

char *qm_gethosttype(const char *host) {
    static char type[QM_NAMESIZE];
    hostInfo *h = oneHost(host);
    if (!h) return nullptr;
    // Copied into a static buffer so the value survives the next host query, though each call
    // overwrites it.
    strncpyTerm_(type, h->hostType, sizeof type);
    return type;
}

char *qm_hostModel_(const char *host) {
    static char model[QM_NAMESIZE];
    hostInfo *h = oneHost(host);
    if (!h) return nullptr;
    strncpyTerm_(model, h->hostModel, sizeof model);
    return model;
}

float *qm_hostFactor_(const char *host) {
    static float factor;
    hostInfo *h = oneHost(host);
    if (!h) return nullptr;
    factor = h->cpuFactor;
    return &factor;
}

namespace {
bool_t xdr_modelName(XDR *xdrs, char *name, qmHeader *) {
    // The name is sent as a string bounded by QM_NAMESIZE.
    stringLen s{name, QM_NAMESIZE};
    return xdr_stringLen(xdrs, &s);
}
}  // namespace

float *qm_modelFactor_(const char *model) {
    static float factor;
    // A null model gives the local host's factor.
    if (!model) return qm_hostFactor_(nullptr);
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    char name[QM_NAMESIZE];
    strncpyTerm_(name, model, sizeof name);
    // The reply is decoded straight into the static factor, overwritten by each call.
    if (callLdm_(LDM_GET_CPUF, name, xdr_modelName, &factor, xdr_floatWrap, nullptr, 0, nullptr) <
        0)
        return nullptr;
    return &factor;
}

// ---- Cluster-wide tables ---------------------------------------------------------------------

namespace {
qmInfo *infoResult = nullptr;
resItem **flaggedItems = nullptr;
}  // namespace

qmInfo *qm_info() {
    trace(LOG_DEBUG, "qm_info");
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    // Allocated once; every successful call returns this same pointer with new contents.
    if (!infoResult) infoResult = static_cast<qmInfo *>(calloc(1, sizeof(qmInfo)));
    if (!infoResult) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // Decoded aside: a failed call leaves the last answer whole for the
    // callers still holding it.
    auto *fresh = static_cast<qmInfo *>(calloc(1, sizeof(qmInfo)));
    if (!fresh) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    if (callLdm_(LDM_GET_INFO, nullptr, nullptr, fresh, xdr_qmInfo, nullptr, LDM_USE_TCP, nullptr) <
        0) {
        free(fresh->resTable);
        free(fresh);
        return nullptr;
    }
    // The old resource table is freed before the copy, so pointers into it from an earlier call
    // become invalid.
    free(infoResult->resTable);
    *infoResult = *fresh;
    free(fresh);
    return infoResult;
}

resItem **qm_resItemsFlagged_(qmInfo *info) {
    // A null info fetches the current tables first.
    if (!info && !(info = qm_info())) return nullptr;
    free(flaggedItems);
    flaggedItems = static_cast<resItem **>(
        ldmQueryCalloc_(static_cast<size_t>(std::max(info->nRes, 0)) + 1, sizeof(resItem *)));
    if (!flaggedItems) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    int k = 0;
    for (int i = 0; i < info->nRes; ++i)
        if ((info->resTable[i].flags & 0x6) == 0x6) flaggedItems[k++] = &info->resTable[i];
    return flaggedItems;
}

// ---- Shared resources ------------------------------------------------------------------------

namespace {
resourceInfoReply sharedReply{};
qmHeader sharedReplyHeader{};
char **sharedNames = nullptr;
char *sharedHost = nullptr;
}  // namespace

sharedResource *qm_sharedresourceinfo(char **resources, int *numResources, const char *hostName,
                                      int) {
    trace(LOG_DEBUG1, "qm_sharedresourceinfo");
    // The previous reply is freed at entry, even when the arguments are then rejected.
    if (sharedReply.numResources > 0 || sharedReply.resources)
        xdrFreeRecord_(xdr_resourceInfoReply, &sharedReply, &sharedReplyHeader);
    sharedReply = resourceInfoReply{};
    free(sharedNames);
    free(sharedHost);
    sharedNames = nullptr;
    sharedHost = nullptr;
    if (!numResources || *numResources < 0 || (!resources && *numResources > 0)) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    // Without a resource list a single entry pointing at everything is sent, with a count of 1.
    static char everything[] = "";
    int count = *numResources;
    if (resources) {
        sharedNames = static_cast<char **>(
            ldmQueryCalloc_(static_cast<size_t>(std::max(count, 1)), sizeof(char *)));
        if (!sharedNames) {
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
        for (int i = 0; i < count; ++i) {
            // Names of QM_NAMESIZE - 1 characters or more are rejected, and *numResources is set
            // to the index of the offending name.
            if (!resources[i] || strlen(resources[i]) >= QM_NAMESIZE - 1) {
                qmerrno = QME_BAD_RES_NAME;
                *numResources = i;
                return nullptr;
            }
            // The request borrows the caller's strings; only the pointer array is owned here.
            sharedNames[i] = resources[i];
        }
    } else {
        sharedNames = static_cast<char **>(ldmQueryCalloc_(1, sizeof(char *)));
        if (!sharedNames) {
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
        sharedNames[0] = everything;
        count = 1;
    }
    if (!hostName) {
        // A null hostName is sent as a single space; others in their official form.
        sharedHost = putstr_(" ");
    } else {
        char official[kOfficialNameSize];
        if (strlen(hostName) >= QM_MAXHOSTNAME || !officialName(hostName, official)) {
            qmerrno = QME_BAD_HOST;
            return nullptr;
        }
        sharedHost = putstr_(official);
    }
    if (!sharedHost) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    resourceInfoReq req{count, 0, sharedNames, sharedHost};
    if (callLdm_(LDM_GET_RESOUINFO, &req, xdr_resourceInfoReq, &sharedReply, xdr_resourceInfoReply,
                 nullptr, LDM_USE_TCP, &sharedReplyHeader) < 0)
        return nullptr;
    *numResources = sharedReply.numResources;
    // The resources point into sharedReply and stay valid until the next call.
    return sharedReply.resources;
}

// ---- Load ------------------------------------------------------------------------------------

namespace {
loadReply loadResult{};
qmHeader loadResultHeader{};
bool loadResultHeld = false;
char filterText[QM_MAXRESREQ];
}  // namespace

// The index names as one text, each followed by ':'; -1 with qmerrno 3 when it is empty or does
// not fit.
int joinIndexFilter_(char **names, char *buffer, int size) {
    std::string joined;
    // names ends at a null entry: {"r15s", "mem", null} joins to "r15s:mem:", which needs size of
    // at least 10.
    for (int i = 0; names[i]; ++i) {
        joined += names[i];
        joined += ':';
    }
    if (joined.empty() || joined.size() >= static_cast<size_t>(size)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    strcpy(buffer, joined.c_str());
    return 0;
}

hostLoad *qm_loadinfo(const char *resReq, int *numHosts, int options, const char *fromHost,
                      char **hostList, int listSize, char ***indexNames) {
    trace(LOG_DEBUG, "qm_loadinfo");
    if (!indexNames) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    int ofWhat = hostList && listSize ? 1 : 0;
    // A null numHosts asks for one host.
    int wanted = numHosts ? *numHosts : 1;
    int count = wanted;
    // Zero asks for all: the count becomes listSize, or 99999 without a list, and bit 1 of options
    // is cleared.
    if (count == 0) {
        count = hostList ? listSize : 99999;
        options &= ~1;
    }
    Prefs prefs;
    // The first entry becomes the requesting host in loadinfo_.
    if (!prefs.add("")) return nullptr;
    if (ofWhat) {
        bool namedCluster = false;
        if (!addListed(&prefs, hostList, listSize, QME_BAD_HOST, &namedCluster)) return nullptr;
        // With bit 1 set, asking for more hosts than listed fails when no cluster was named:
        // wanted 3 with two listed hosts gives QME_NO_HOSTS.
        if (wanted > listSize && (options & 1) && !namedCluster) {
            qmerrno = QME_NO_HOSTS;
            return nullptr;
        }
        if (namedCluster && wanted == 0) {
            count = 99999;
            options &= ~1;
        }
    }
    std::string requirement = resReq ? resReq : "";
    if (*indexNames && **indexNames) {
        if (joinIndexFilter_(*indexNames, filterText, sizeof filterText) < 0) return nullptr;
        if (!requirement.empty()) {
            // Requirement and filter together are limited: 480 characters plus a 30-character
            // filter is rejected.
            if (requirement.size() + strlen(filterText) > 501) {
                qmerrno = QME_BAD_ARGS;
                return nullptr;
            }
            requirement += " filter[" + std::string(filterText) + "]";
        } else {
            requirement = "filter[" + std::string(filterText) + "]";
        }
    }
    decisionReq req{};
    fillDecision(&req, ofWhat, options, count, nullptr, &prefs);
    if (logclass & LC_TRACE)
        qm_log(LOG_DEBUG, "%s: loadReq.ofWhat=%d loadReq.numHosts=%d loadReq..numPrefs=%d",
               "qm_loadinfo", req.ofWhat, req.numHosts, req.numPrefs);
    // Null is passed only when resReq was null and no filter was added; requirement outlives the
    // call that reads its text.
    return loadinfo_(requirement.empty() && !resReq ? nullptr : requirement.c_str(), &req, fromHost,
                     numHosts, indexNames);
}

hostLoad *loadinfo_(const char *resReq, decisionReq *req, const char *fromHost, int *numHosts,
                    char ***indexNames) {
    trace(LOG_DEBUG, "loadinfo_");
    // At least one host must be asked for.
    if (req->numHosts < 1) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    std::string from;
    if (!ownHostName(&from, fromHost)) return nullptr;
    char *first = putstr_(from.c_str());
    if (!first) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The caller's request gets back its own first entry (and list) afterwards.
    char **callerPrefs = req->prefs;
    const int callerNumPrefs = req->numPrefs;
    char *callerFirst = callerNumPrefs > 0 ? callerPrefs[0] : nullptr;
    char *oneEntry[1];
    // Without caller prefs a local one-entry array carries the requester.
    char **prefs = callerNumPrefs > 0 ? callerPrefs : oneEntry;
    if (req->numPrefs < 1) req->numPrefs = 1;
    prefs[0] = first;
    req->prefs = prefs;
    strncpyTerm_(req->resReq, resReq ? resReq : " ", QM_MAXRESREQ);
    int options = LDM_USE_TCP;
    bool probe = false;
    // A request for one listed host that is the requester itself goes over LDM_LOCAL, with probe
    // mode on while the master probe is set.
    if (req->ofWhat == 1 && req->numPrefs == 2 && req->numHosts == 1 &&
        ns_sameOfficialName_(req->prefs[0], req->prefs[1])) {
        options = LDM_LOCAL;
        if (getMasterProbe_()) {
            setLdmProbeMode_(1);
            probe = true;
        }
    }
    if (loadResultHeld) {
        xdrFreeRecord_(xdr_loadReply, &loadResult, &loadResultHeader);
        loadResultHeld = false;
    }
    loadResult = loadReply{};
    int rc = callLdm_(LDM_LOAD_REQ, req, xdr_decisionReq, &loadResult, xdr_loadReply, nullptr,
                      options, &loadResultHeader);
    // Probe mode is switched off right after the call, whatever its result.
    if (probe) setLdmProbeMode_(0);
    free(first);
    // The caller's request is restored before the result is checked, so it is intact after a
    // failure too.
    if (callerNumPrefs > 0) callerPrefs[0] = callerFirst;
    req->prefs = callerPrefs;
    req->numPrefs = callerNumPrefs;
    if (rc < 0) return nullptr;
    loadResultHeld = true;
    if (loadResult.flags & 1) sharedResConfigured_ = 1;
    if (numHosts) *numHosts = loadResult.nHosts;
    // indexNames and the returned matrix point into loadResult, valid until the next load query.
    if (indexNames) *indexNames = loadResult.indicies;
    return loadResult.loadMatrix;
}

hostLoad *qm_loadSimple_(const char *resReq, int *numHosts, int options, const char *fromHost) {
    char **none = nullptr;
    return qm_loadinfo(resReq, numHosts, options, fromHost, nullptr, 0, &none);
}

hostLoad *qm_loadOfHosts_(const char *resReq, int *numHosts, int options, const char *fromHost,
                          char **hostList, int listSize) {
    char **none = nullptr;
    return qm_loadinfo(resReq, numHosts, options, fromHost, hostList, listSize, &none);
}

// ---- Placement -------------------------------------------------------------------------------

namespace {
placeReply placeResult{};
char **placeNames = nullptr;
}  // namespace

void freePlaceReply_() {
    free(placeResult.entries);
    placeResult = placeReply{};
}

char **placeReq_(const char *resReq, decisionReq *req, const char *fromHost, int *count) {
    if (initenv_(nullptr, nullptr) < 0) return nullptr;
    if (req->numHosts < 1 || (resReq && strlen(resReq) >= QM_MAXRESREQ)) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    std::string from;
    if (!ownHostName(&from, fromHost)) return nullptr;
    char *first = putstr_(from.c_str());
    if (!first) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // Requires at least one pref; both callers add an empty first entry for this.
    char *callerFirst = req->prefs[0];
    req->prefs[0] = first;
    strncpyTerm_(req->resReq, resReq ? resReq : "", QM_MAXRESREQ);
    // The previous placement is freed before the call, so earlier name arrays point at freed
    // entries.
    freePlaceReply_();
    int rc = callLdm_(LDM_PLACEMENT, req, xdr_decisionReq, &placeResult, xdr_placeReply, nullptr,
                      LDM_USE_TCP, nullptr);
    free(first);
    req->prefs[0] = callerFirst;
    if (rc < 0) return nullptr;
    long total = 0;
    for (int i = 0; i < placeResult.numHosts; ++i)
        total += std::max(placeResult.entries[i].count, 0);
    free(placeNames);
    placeNames = static_cast<char **>(
        ldmQueryCalloc_(static_cast<size_t>(std::max(total, 1L)), sizeof(char *)));
    if (!placeNames) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    long k = 0;
    for (int i = 0; i < placeResult.numHosts; ++i)
        for (int j = 0; j < placeResult.entries[i].count; ++j)
            placeNames[k++] = placeResult.entries[i].hostName;
    if (count) *count = static_cast<int>(total);
    return placeNames;
}

char **qm_placeByReq_(const char *resReq, int *count, int options, const char *fromHost) {
    int wanted = count ? *count : 1;
    if (wanted == 0) {
        wanted = 99999;
        options &= ~1;
    }
    Prefs prefs;
    if (!prefs.add("")) return nullptr;
    // Hosts already connected follow the empty first entry.
    if (char **conn = getConnHostList_())
        for (int i = 0; conn[i]; ++i)
            if (!prefs.add(conn[i])) return nullptr;
    decisionReq req{};
    fillDecision(&req, 0, options, wanted, nullptr, &prefs);
    return placeReq_(resReq, &req, fromHost, count);
}

char **qm_placeAmongHosts_(const char *resReq, int *count, int options, const char *fromHost,
                           char **hostList, int listSize) {
    if (!hostList || listSize <= 0) {
        qmerrno = QME_BAD_ARGS;
        return nullptr;
    }
    int wanted = count ? *count : 1;
    // Zero asks for as many hosts as listed, with bit 1 of options cleared.
    if (wanted == 0) {
        wanted = listSize;
        options &= ~1;
    }
    Prefs prefs;
    if (!prefs.add("") || !addListed(&prefs, hostList, listSize, QME_BAD_ARGS, nullptr))
        return nullptr;
    decisionReq req{};
    fillDecision(&req, 1, options, wanted, nullptr, &prefs);
    return placeReq_(resReq, &req, fromHost, count);
}

// ---- Job transfer notice ---------------------------------------------------------------------

int qm_jobXferNotice_(const char *resReq, placeEntry *entries, int count) {
    if (count <= 0 || !entries) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // The caller's entries are rewritten in place; a name that does not resolve stops the loop
    // with earlier entries already rewritten.
    for (int i = 0; i < count; ++i) {
        char official[kOfficialNameSize];
        if (!officialName(entries[i].hostName, official)) return -1;
        strncpyTerm_(entries[i].hostName, official, sizeof entries[i].hostName);
        // Negative counts are sent as 0.
        if (entries[i].count < 0) entries[i].count = 0;
    }
    auto *x = static_cast<jobXfer *>(calloc(1, sizeof(jobXfer)));
    if (!x) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    x->numHosts = count;
    strncpyTerm_(x->resReq, resReq ? resReq : "", sizeof x->resReq);
    // The notice borrows the caller's array; only the notice itself is freed.
    x->entries = entries;
    int rc =
        callLdm_(LDM_JOB_XFER, x, xdr_jobXfer, nullptr, nullptr, nullptr, LDM_USE_TCP, nullptr);
    free(x);
    return rc;
}

// ---- Clean-up --------------------------------------------------------------------------------

void freeInfoBufs_() {
    // Only the host result and the known-cluster list are released; the other buffers are left as
    // they are.
    releaseHostResult(&hostResult);
    if (knownClustersRead) {
        // An empty header is passed to free the cluster list.
        qmHeader h{};
        xdrFreeRecord_(xdr_clusterList, &knownClusters, &h);
    }
    knownClusters = clusterList{};
    // The next cluster lookup fetches the list again.
    knownClustersRead = false;
}
