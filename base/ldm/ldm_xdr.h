// The bodies of the requests and replies the base library exchanges with the ldm, and their
// coders. Each coder runs in the stream's mode (encode, decode allocating what it reads, free),
// takes the peer's header as third argument so that fields of later versions are read only from
// peers that send them, and returns 1 or 0. Decoders refuse negative counts, counts the bytes
// left cannot hold and counts beyond a fixed table before they allocate or fill anything; a
// failed decode releases what it allocated.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/ldm/ldm_records.h"
#include "base/net/qm_xdr.h"

// Request codes.
enum {
    LDM_PLACEMENT = 1,
    LDM_LOAD_REQ = 2,
    LDM_JOB_XFER = 3,
    LDM_GET_CLUSNAME = 4,
    LDM_GET_MASTINFO = 5,
    LDM_GET_HOSTINFO = 6,
    LDM_GET_CPUF = 7,
    LDM_GET_INFO = 8,
    LDM_GET_CLUSINFO = 9,
    LDM_STRING_REQ = 11,
    LDM_GET_CLUSLIST = 12,
    LDM_DEBUGREQ = 13,
    LDM_GET_RESOUINFO = 14,
    LDM_GET_CONF = 19,
    LDM_AUTO_SHUTDOWN = 33,
    LDM_REBOOT = 50,
    LDM_LOCK_UNLOCK = 51,
    LDM_LOCAL_INT = 52,
    LDM_SHUTDOWN = 53,
    LDM_REMOVE_HOST = 54,
    LDM_HOST_INT = 55,
    LDM_CONTROL_5 = 56,
    LDM_HOST_STRINGS = 57,
    LDM_LIVE_RECONFIG = 58,
};

inline constexpr int QM_MAXRESREQ = 512;    // resource requirement, NUL included
inline constexpr int QM_MAXCONFNAME = 256;  // configuration-file name, NUL included

// Reply to 5 and body of a wrong-master reply.
struct masterInfo {
    char hostName[QM_MAXHOSTNAME];
    uint32_t addr;  // IPv4, network order
    uint16_t port;  // TCP port, network order
};
bool_t xdr_masterInfo(XDR *xdrs, masterInfo *record, qmHeader *header);

// Requests 1, 2 and 6.
struct decisionReq {
    int ofWhat;  // 0 hosts chosen by the requirement, 1 only the hosts in prefs
    int options;
    char hostName[QM_NAMESIZE];
    int numHosts;
    char resReq[QM_MAXRESREQ];
    int numPrefs;
    char **prefs;  // numPrefs names, owned after decoding
};
bool_t xdr_decisionReq(XDR *xdrs, decisionReq *record, qmHeader *header);

struct placeEntry {
    char hostName[QM_MAXHOSTNAME];
    int count;
};
// Reply to 1.
struct placeReply {
    int numHosts;
    placeEntry *entries;  // owned after decoding
};
bool_t xdr_placeReply(XDR *xdrs, placeReply *record, qmHeader *header);
// Request 3.
struct jobXfer {
    int numHosts;
    char resReq[QM_MAXRESREQ];
    placeEntry *entries;  // owned after decoding
};
bool_t xdr_jobXfer(XDR *xdrs, jobXfer *record, qmHeader *header);

// Reply to 2.
struct loadReply {
    int nHosts;
    int nIndex;
    char **indicies;       // nIndex names and a null, owned after decoding
    hostLoad *loadMatrix;  // nHosts records, each owning its status and load vectors
    int flags;             // bit 0: the cluster has shared resources
    unsigned int flags2;
};
// Status words of a host-load record.
inline int loadStatusWords(int nIndex) {
    return nIndex / 32 + 2;
}
bool_t xdr_loadReply(XDR *xdrs, loadReply *record, qmHeader *header);

// Reply to 8; the resource table is owned after decoding.
bool_t xdr_resItem(XDR *xdrs, resItem *record, qmHeader *header);
bool_t xdr_qmInfo(XDR *xdrs, qmInfo *record, qmHeader *header);

// Reply to 12.
struct clusterList {
    int count;
    char **names;  // owned after decoding
};
bool_t xdr_clusterList(XDR *xdrs, clusterList *record, qmHeader *header);

// Request 51; userName is derived from uid when the peer is of version 8 or below.
struct ldmLock {
    int uid;
    int lockOn;
    long duration;
    char userName[QM_NAMESIZE];
};
bool_t xdr_ldmLock(XDR *xdrs, ldmLock *record, qmHeader *header);

// Request and reply of 19.
struct qmtConfFile {
    char confName[QM_MAXCONFNAME];
    int length;
    char *text;     // null when length is 0; owned after decoding
    int count;      // -1 from peers of version 17 and below
    char **extras;  // owned after decoding
};
bool_t xdr_qmtConfFile(XDR *xdrs, qmtConfFile *record, qmHeader *header);

// Request 58.
struct ldmParamList {
    int count;
    int flags;
    char **params;  // owned after decoding
};
bool_t xdr_ldmParamList(XDR *xdrs, ldmParamList *record, qmHeader *header);

// Request 14.
struct resourceInfoReq {
    int numResources;
    int options;
    char **resourceNames;  // owned after decoding
    char *hostName;        // " " for all hosts; owned after decoding
};
bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoReq *record, qmHeader *header);

// Reply to 14.
struct resourceInstance {
    char *value;
    int nHosts;
    char **hostNames;
};
struct sharedResource {
    char *resourceName;
    int nInstances;
    resourceInstance *instances;
};
struct resourceInfoReply {
    int numResources;
    int replyInt;
    sharedResource *resources;  // owned after decoding, with everything below
};
bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *record, qmHeader *header);

// The cluster's tables as a host-information or cluster reply carries them.
struct clusterTables {
    int nRes;
    int nTypes;
    int nModels;
    char **resNames;                 // nRes names, owned after decoding
    char *hostTypes[QM_MAXTYPES];    // owned after decoding
    char *hostModels[QM_MAXMODELS];  // owned after decoding
    float cpuFactor[QM_MAXMODELS];
};
bool_t xdr_clusterTables(XDR *xdrs, clusterTables *record, qmHeader *header);

inline constexpr int QM_MAXHOSTTEXT = 512;  // host text, NUL included
inline constexpr int QM_ADDRTEXT = 46;      // address text, NUL included
// Sent in place of a type index out of range.
inline int shortHInfoMaxType(int version) {
    return version < 6 ? 25 : QM_MAXTYPES;
}
// Sent in place of a negative model index, and the cut for one above.
inline int shortHInfoMaxModel(int version) {
    return version <= 5 ? 30 : version <= 17 ? QM_MAXTYPES : QM_MAXMODELS;
}
// Words a reader keeps for each of a host's two bit sets.
inline int hostSetWords(int nIndex, int nRes) {
    return nIndex / 32 + nRes / 32 + 2;
}

// One host of a host-information reply. The reply's own fields (full maxMem, second bit set,
// attrA to attrE, address) are coded by the reply.
struct shortHInfo {
    char hostName[QM_MAXHOSTNAME];
    int hostType;   // index into the reply's host types
    int hostModel;  // index into the reply's host models
    int maxMem;
    int maxCpus;
    int resBits;
    char hostText[QM_MAXHOSTTEXT];  // "-" when the host has none
    float *loadThresholds;          // nIndex values, owned after decoding
    int flags;
    int attrF;
    int nDisks;
    int maxSwap;
    int maxTmp;
    int nSets;
    int *resBitSet;  // nSets words, owned after decoding
    int attrG;
    int *resBitSet2;  // nSets words, owned after decoding
    int attrA;
    int attrB;
    sockaddr_storage addr;  // family 0 when unknown
    int attrC;              // processors
    int attrD;              // cores
    int attrE;              // threads
};
// Reading it needs the reply's nIndex and nRes for the load thresholds and the bit sets.
struct shortHInfoDims {
    int nIndex;
    int nRes;
};
bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *record, qmHeader *header, shortHInfoDims *dims);

// Reply to 6.
struct hostInfoReply {
    int nHost;
    int nIndex;
    clusterTables tables;
    shortHInfo *hosts;  // nHost records, owned after decoding
};
bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *record, qmHeader *header);

// Set by a host-information reader that meets a host whose flags carry bit 2: the cluster has
// shared resources configured.
extern int sharedResConfigured_;

// Request 9.
struct clusterInfoReq {
    char resReq[QM_MAXRESREQ];
    int listSize;
    int options;
    char **clusters;  // listSize names, owned after decoding
};
bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *record, qmHeader *header);

// A bit set: n entries in n / 32 + 1 words.
struct qmBitSet {
    int n;
    int *words;  // owned after decoding
};
inline int bitSetWords(int n) {
    return n / 32 + 1;
}
bool_t xdr_qmBitSet(XDR *xdrs, qmBitSet *set);

inline constexpr int QM_CLUSTER_INTS = 10;
inline constexpr int QM_CTEXTSIZE = 512;  // NUL included
// One cluster of a cluster-information reply.
struct shortCInfo {
    char clusterName[QM_NAMESIZE];
    char masterName[QM_MAXHOSTNAME];
    char managerName[QM_NAMESIZE];
    int cInts[QM_CLUSTER_INTS];  // cInt1 to cInt10; cInt5 to cInt7 are resource, type, model masks
    int nAdmins;
    char **admins;  // owned after decoding
    int *adminIds;  // owned after decoding
    qmBitSet resSet;
    int cInt11;
    qmBitSet typeSet;
    qmBitSet modelSet;
    char cText[QM_CTEXTSIZE];
    char cName2[QM_NAMESIZE];
    char cName3[QM_NAMESIZE];
};
bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *record, qmHeader *header);

// Reply to 9.
struct clusterInfoReply {
    int numClusters;
    clusterTables tables;
    shortCInfo *clusters;  // owned after decoding
};
bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *record, qmHeader *header);

// ---- Lists without a sender in this library ---------------------------------------------------

struct strList_ {
    int count;
    char **strs;  // owned after decoding
};
bool_t xdr_strList_(XDR *xdrs, strList_ *list, qmHeader *header);
// A size estimate at least as large as the encoding.
int strListSize_(const strList_ *list);

struct strPair_ {
    char *name;
    char *value;
};
struct strPairList_ {
    int count;
    strPair_ *pairs;  // owned after decoding
};
bool_t xdr_strPairList_(XDR *xdrs, strPairList_ *list, qmHeader *header);

struct namedPairList_ {
    char *name;  // owned after decoding
    strPairList_ list;
};
bool_t xdr_namedPairList_(XDR *xdrs, namedPairList_ *record, qmHeader *header);
