// The host table, loaded from the ldm at start and refreshed from it.
#pragma once

#include <sys/socket.h>

#include <ctime>
#include <utility>
#include <vector>

#include "base/ldm/ldm_records.h"
#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"
#include "zorkd/frame/records.h"

struct ContainerControlBlock;
struct sharedResource;

// The host information as the ldm reports it; the record keeps its own copy.
using HostInfo = hostInfo;

// Host states.
enum { HOST_OK = 0, HOST_UNAVAIL = 1, HOST_CLOSED = 2, HOST_REMOVED = 3 };
// Host status bits.
enum : unsigned {
    HOST_STAT_LDM_UNAVAIL = 0x1,
    HOST_STAT_RXM_UNAVAIL = 0x2,
    HOST_STAT_RXM_HANG = 0x4,
    HOST_STAT_BUSY = 0x100,
    HOST_STAT_CLOSED_ADMIN = 0x200,
    HOST_STAT_CLOSED_RECLAIM_ADMIN = 0x800,
    HOST_STAT_CLOSED_RECLAIM_SCAV = 0x1000,
    HOST_STAT_AUTH_FAILED = 0x8000,
};
// Bits of the first status word of a load record.
enum : unsigned { LOAD_LDM_UNAVAIL = 0x10000, LOAD_BUSY = 0x80000, LOAD_RXM_HANG = 0x1000000 };
// Record flags: state not logged yet, rxm synchronisation owed, slot formulas
// of its groups to be evaluated again.
enum : unsigned { HOST_FLAG_UNLOGGED = 0x1, HOST_FLAG_SYNC_OWED = 0x2, HOST_FLAG_SLOTS_EXPR = 0x4 };

// One server host of the cluster, owned by the host table.
struct HostRecord {
    HostRecord *forw;
    HostRecord *back;
    char *hostName;  // the key in hcb
    sockaddr_storage addr;
    int state;        // 0 OK, 1 UNAVAIL, 2 CLOSED, 3 REMOVED
    unsigned status;  // host status bits
    hostLoad *load;   // absent while the host is removed
    HostInfo *info;
    SlotBlock slots;
    link_t *hostAccts;  // its HostAcct in the resource groups
    unsigned flags;
    link_t *containers;
    time_t rxmPollTime;
    char *message;
    int localScavenging;
    int priority;
    int scavengingCode;
};

// One shared resource: which instance value covers each host.
struct SharedRes {
    char *name;
    int valueType;     // 1 numeric
    hashtab_t *hosts;  // host name to the instance's value text
    unsigned flags;    // 0x1: an instance covers several hosts
};

// One host's "tlu" value of the last load reply.
struct HostTlu {
    char *hostName;
    float tlu;
};

// The master candidates of TAV_MASTER_LIST that name known hosts.
struct MasterList {
    char *masterName;
    int nHosts;
    char **hosts;
};

struct HostTypeList {
    int nTypes;
    char **types;
};

// Everything the host table holds, in one record: freeHostTable releases what
// it points to and puts back a fresh one.
struct HostTable {
    // Host name to HostRecord.
    hashtab_t *hcb = nullptr;
    // Every host record, newest first; null until the table is loaded.
    list_ *hostList = nullptr;
    // Where the container manager's resend pass resumes in hostList.
    HostRecord *curindex = nullptr;
    // Hosts the running refresh found gone; empty outside a refresh.
    hashtab_t *zombieHosts = nullptr;
    // The refresh's working table of freshly reported hosts.
    hashtab_t *newHostTab = nullptr;
    // Hosts that carry an administrator close, a message or a priority.
    hashtab_t *hctrlTab = nullptr;
    // Hosts by state (OK, UNAVAIL, CLOSED, REMOVED) and by tenth of CPU utilisation.
    int statusSummary[4] = {};
    int utSummary[10] = {};
    MasterList masterList = {};
    HostTypeList hostTypes = {};
    // Load index names in the order of the load vectors.
    char **res_list = nullptr;
    int nres_list = 0;
    // Position of the load index "scode" when above 10, else 0.
    int scavengingCodeIndex = 0;
    // The "tlu" value of every host of the last load reply (nHosts of them),
    // the position of "tlu" among the load indices, and when the first load
    // and the last update came.
    int tluindex = -1;
    HostTlu *hosttlu = nullptr;
    int nHosts = 0;
    time_t tlureceivetimeinit = 0;
    time_t tlureceivetimeupdate = 0;
    // The cluster information of the last ldm query, or null before the first.
    qmInfo *qmtinfo = nullptr;
    SharedRes *sharedres_list = nullptr;
    int nsharedres_list = 0;
    // Set to refresh at the next main-loop turn; set when snapshots are owed.
    int forceHostRefresh = 0;
    int hostSnapshotPending = 0;
    // When the last host snapshot was taken (0: not yet; the first pass sets it).
    time_t lastSnapshot = 0;
    // When the next refresh is due (0: not scheduled yet), and whether the
    // ldm's silence was already logged at warning level.
    time_t nextRefresh = 0;
    bool ldmSilent = false;
    // The rxm probes in flight (host and socket), and where pollrxm's walk
    // over hcb resumes.
    std::vector<std::pair<HostRecord *, int>> probes;
    hashwalk_t walk = {};
    bool walking = false;
};
extern HostTable hostTable;
// The host's "tlu" value of the last load reply and when that reply came
// (the last update, or the first load before any update): 1, or 0 when the
// last reply had no record of the host.
int hostReportedTlu(const char *host, float *value, time_t *received);

// The ldm queries the host table makes, as one replaceable set (the tests put
// a scripted cluster here). A query returns null or -1 on failure and leaves
// its text to errtext. Results stay valid until the next query of the same kind.
struct HostLdmCalls {
    char *(*getmastername)();
    char *(*getclustername)();
    clusterInfo *(*clusterinfo)(const char *resReq, int *numClusters, char **clusters, int listSize,
                                int options);
    hostInfo *(*gethostinfo)(const char *resReq, int *numHosts, char **hosts, int listSize,
                             int options);
    // names receives the load index names, null-terminated.
    hostLoad *(*loadinfo)(const char *resReq, int *numHosts, int options, const char *fromHost,
                          char **hosts, int listSize, char ***names);
    qmInfo *(*info)();
    sharedResource *(*sharedresourceinfo)(char **resources, int *numResources, const char *host,
                                          int options);
    const char *(*errtext)();
    // The pause between two tries of a start-up query.
    void (*pause)(int milliseconds);
    // Bounds every ldm wait from now on to `milliseconds` in all; 0 lifts it.
    void (*deadline)(int milliseconds);
};
extern HostLdmCalls hostLdm;
// The longest wait for a batch of rxm probes to settle (milliseconds).
extern int rxmProbeWaitMs;

// Loads the host table from the ldm at start; 0 or -1.
int qmtinit();
// Main-loop step: refreshes the host table every TAV_RESOURCE_UPDATE_INTERVAL.
int updHostControlBlock();
// Merges a fresh host set (records not in hcb, keyed by name) into hcb:
// kept hosts are updated, gone ones move to zombieHosts, new ones join hcb.
int tmerge(hashtab_t *table, hashtab_t *fresh);
// Releases the whole table and its companions (tests and exit).
void freeHostTable();
// Strips and frees the hosts of the table (gone from the cluster).
void manageZombie(hashtab_t *zombies);

HostRecord *findHostByName(const char *name);
HostRecord *findHostInTable(const char *name, hashtab_t *table);
// A record from one ldm host record, installed in hcb and at the front of hostList.
HostRecord *addhost(const hostInfo *info);
// Frees the name, the two queues, the message and the record (not load or info).
void freehost(HostRecord *host);
int addHostContainer(HostRecord *host, ContainerControlBlock *ccb);
int removeHostContainer(HostRecord *host, ContainerControlBlock *ccb);
void forEachHostContainer(HostRecord *host, int (*fn)(ContainerControlBlock *, int, void *),
                          void *arg);

// Deep copies of the ldm's records and their release; the load copy has
// numIndx values (missing ones 0).
HostInfo *copyHostInfo(const hostInfo *info);
void freeHostInfo(HostInfo *info);
hostLoad *copyHostLoad(const hostLoad *load, int numIndx);
void freeHostLoad(hostLoad *load);

// Starts a non-blocking connection to the host's rxm; with null, settles the
// batch: bit 0x2 follows whether each connection got through.
int tryRxm(HostRecord *host);
// Waits until every connection of the batch has settled, at most ms.
void tryRxmWait(int ms);
// Housekeeping: synchronises with the hosts' rxm daemons, a few at a time.
void pollrxm();
void hcb_housekeeping();

void populateHostTypes(const hostInfo *infos, int n);
int getMasterHostList();
void updInfoSummary(HostRecord *host);
void resetInfoSummary();
void updUtSummary(HostRecord *host);
// Reads host slot counts from a file of "name count" lines; 0 or -1.
int hostinit(const char *path);

// Host status: the state rule, the status from a load report, one bit, the
// reactions to a change and the scavenging code pushed by the rxm.
void updHostState(HostRecord *host);
void updateZORHostLDMStatus(HostRecord *host);
int setHostStatus(HostRecord *host, unsigned bit, int clear);
void createHostEvent(HostRecord *host, int state0, unsigned status0);
int updatehostscvg(HostRecord *host, int code);
