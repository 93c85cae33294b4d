// Containers: the control blocks, their ids and lists, the seven-state
// machine, the container housekeeping, the client requests and the link to
// each host's rxm.
#pragma once

#include <ctime>
#include <unordered_map>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_rxm.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "zorkd/frame/records.h"
#include "zorkd/store/events.h"
#include "zorkd/store/records.h"

// Container states.
enum {
    CONTAINER_NULL = 0,
    CONTAINER_START = 1,
    CONTAINER_RUN = 2,
    CONTAINER_SUSPEND = 3,
    CONTAINER_FINISH = 4,
    CONTAINER_UNKNOWN = 5,
    CONTAINER_ZOMBIE = 6,
    CONTAINER_NSTATES = 7,
};

// Events of the state machine.
enum {
    CCB_EV_START = 1,
    CCB_EV_RUN = 2,
    CCB_EV_FINISH = 3,
    CCB_EV_SUSPEND = 4,
    CCB_EV_CLEAN = 5,
    CCB_EV_ACCEPT = 6,
    CCB_EV_ZOMBIE = 7,
    CCB_EV_HOSTUNAVAIL = 100,
    CCB_EV_HOSTAVAIL = 101,
};

enum : unsigned { CCB_SUBSTATE_ACCEPT = 0x1 };
// containerFSM flags: a replay during recovery.
enum { CCB_REPLAY = 0x1 };
// pendsig.flag bits.
enum : unsigned { PENDSIG_RESEND = 0x1, PENDSIG_KILL = 0x2 };
// Start option: the rxm wants the stored password in its DES form.
constexpr unsigned ZOR_CONTAINER_OPT_DES_PASSWORD = 0x10000000;
// Exit status of a container the manager gives up on.
constexpr int CCB_KILLED_STATUS = 0xff00;

// One signal waiting for the rxm's acknowledgement.
struct PendingSignal {
    PendingSignal *forw;
    PendingSignal *back;
    int seqno;  // rxm sequence number of the last send; -1 unsent or to be resent
    int signal;
    int sigIndex;  // portable index
    int option;
};

struct ContainerPendSig {
    unsigned flag;
    list_ *list;  // "pending signal", made on first use
    int nsig;
};

// One container.
struct ContainerControlBlock {
    ContainerControlBlock *forw;
    ContainerControlBlock *back;
    short heap;
    char *id;
    unsigned prestate;
    unsigned presubstate;
    unsigned state;
    unsigned substate;
    ContainerPendSig pendsig;
    char *name;
    char *allocId;
    Allocation *aref;
    char *host;
    HostRecord *href;
    char *client;
    ClientControlBlock *cref;
    HostAcct *hacctRef;
    void *cnsRef;
    time_t startTime;
    time_t endTime;
    int nextseq;
    zor_container_spec_t *spec;
    rxm_execinfo_t exec;
    unsigned option;
};

// Calls of the container manager into the layers above it (clients,
// scheduler). zorkd/main fills them; an empty slot does nothing and finds
// nothing. `logccbevent` starts as the manager's own writer.
struct ContainerHooks {
    int (*notifyContainerStateChg)(ContainerControlBlock *ccb, int state);
    ClientControlBlock *(*clientbychan)(channel_t *chan);
    ClientControlBlock *(*clientbyname)(const char *name);
    Allocation *(*clientallocbyid)(ClientControlBlock *client, const char *allocId);
    HostAcct *(*allochacctbyhost)(Allocation *alloc, const char *host);
    char *(*consumerExecUser)(const char *consumer);  // a new copy or null
    char *(*pass_get)(const char *user);              // a new copy or null
    int (*pass_aes2des)(char *field);
    ConsumerNode *(*getforestleaf)(const char *path);
    // The consumer path a container list shows for a forest leaf, or null.
    const char *(*consumerPath)(void *leaf);
    int (*logccbevent)(int type, ContainerControlBlock *ccb, time_t when, PendingSignal *sig);
    // The user logged on through the channel, or null.
    const char *(*channelUser)(channel_t *chan);
};
extern ContainerHooks cmHooks;

// Everything the container manager holds, in one record: cm_fini releases
// the blocks and puts back a fresh one.
struct ContainerTable {
    // Container id to block, and the blocks by where they are in their life.
    hashtab_t *ccbTab = nullptr;
    list_ *activeCCBs = nullptr;
    list_ *finishCCBs = nullptr;
    list_ *zombieCCBs = nullptr;
    // Free blocks kept for reuse.
    list_ *ccbCache = nullptr;
    // The last id handed out.
    int lastContainerId = 0;
    // The creation time of the current status file (or event file), 0 before
    // the first check; tests set it.
    time_t statusTime = 0;
    // The containers started on each host account of an allocation.
    std::unordered_map<HostAcct *, std::vector<ContainerControlBlock *>> acctContainers;
};
extern ContainerTable containerTable;

int cm_init();
// Releases everything cm_init made (tests and the exit path).
void cm_fini();
ContainerControlBlock *cm_allocCCB();
void cm_freeCCB(ContainerControlBlock *ccb);
int addCCB2Tab(ContainerControlBlock *ccb);
ContainerControlBlock *cm_findCCB(const char *id);
char *newContainerId();
// Takes the request's allocation id, host, name, spec and options; error 2 or 15.
ContainerControlBlock *containerNew(zor_container_start_req_t *req, int *error);
// 0, or -1 when the event is refused; data: execution data (2, 3, 7) or the
// rxm's start reply (6).
int containerFSM(ContainerControlBlock *ccb, int event, time_t when, void *data, int flags);
// Enters the container among those of its allocation's host account (aref
// and hacctRef set), as a start does; recovery links containers this way.
void cm_linkAcctContainer(ContainerControlBlock *ccb);
void finishContainer(ContainerControlBlock *ccb, rxm_execinfo_t *exec, time_t when, int flags);
// Gives up on a container whose rxm cannot be reached: UNKNOWN (unless its
// host is already unavailable), then ZOMBIE with status 0xff00 and `reason`.
int killedWithoutRxm(ContainerControlBlock *ccb, int reason, time_t when);

PendingSignal *addPendingSignal(ContainerPendSig *ps, int signal, int sigIndex, int option);
PendingSignal *findPendingSignal(ContainerPendSig *ps, int seqno);
PendingSignal *findPendingSignalBySig(ContainerPendSig *ps, int sigIndex);
void removePendingSignal(ContainerPendSig *ps, PendingSignal *sig);
void freePendingSignals(ContainerPendSig *ps);

// Housekeeping: finish sweep, re-signalling and snapshot of containers.
void cm_housekeeping();
void cm_cleanFinished();
void resignal();
void dumpCCBs(int level);
// Clears the client reference of every container that points to the client.
void cm_clearClientRef(ClientControlBlock *client);
// Clears the consumer reference of every container that points to the forest record.
void cm_clearConsumerRef(ConsumerNode *leaf);
// Attaches the ZOMBIE containers that name the host to its new record and
// queues a kill for each through the host's rxm (sent by the resend pass).
void cm_relinkZombies(HostRecord *host);

// ---- Persistence (container status and event files) ----
int logccbevent(int type, ContainerControlBlock *ccb, time_t when, PendingSignal *sig);
// The status file, written every TAV_SNAPSHOT_INTERVAL or as soon as the
// event file passes TAV_CONTAINER_EVENT_MAXSIZE KB, which retires it.
void cm_snapshot();
int cm_recover();
void cm_postrecover();
int recoverccb(ContainerStatusRecord *rec);
int checkContainerRecord(const ContainerStatusRecord *rec);
int cm_replayccbevents(EventRecord *ev);

// ---- Requests and acknowledgements ----
void containerHandlers();
int zorstartcontainer(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsignalcontainer(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorcontainerinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int signalcontainer(ContainerControlBlock *ccb, int sig, int option, int defer);
// Fills a container list with the containers of one client (all for null).
int fillContainerInfoReply(zor_container_info_reply_t *reply, ClientControlBlock *client);
int cm_startContainerAck(int code, const char *rxmHost, const char *id,
                         zor_container_start_reply_t *reply);
int cm_signalContainerAck(int code, const char *rxmHost, int seqno, const char *id);
int cm_statusUpdate(HostRecord *host, int seqno, rxm_statusreq_t *upd);
int cm_syncack(int code, const char *rxmHost, rxm_syncreply_t *reply);
// Host events applied to each container of a host (count: its containers; when: the event
// time): its rxm became unusable, or usable again. 0, or -1 for a missing argument.
int cm_hostunavail(ContainerControlBlock *ccb, int count, time_t *when);
int cm_hostavail(ContainerControlBlock *ccb, int count, time_t *when);
void cm_killcontainerOnHAcct(HostAcct *acct);
void asyncsignalcontainer(void *id);

// ---- The rxm link ----
int rxm_init();
void rxm_fini();
void rxm_housekeeping();
int rxm_startcontainer(ContainerControlBlock *ccb);
int rxm_signalcontainer(ContainerControlBlock *ccb, PendingSignal *sig);
// Synchronises with the host's rxm: flags 0 a full synchronisation, 1 a poll; 0 or an error.
int rxm_sync(HostRecord *host, int flags);
// Forwards a debug request to the rxm of the host it names; no reply is expected.
int rxm_debug(zor_debugreq_t *req);
// Closes every rxm channel, inbound and outbound, of the host.
void rxm_closeHost(HostRecord *host);
void rxmHandlers();
// The rxm connections, probes included, the daemon holds at most at once: the
// open-file limit (TAV_MAX_CONN, or less when the system grants less) less a
// quarter and at least 64, left for files, clients and the ldm.
int rxmConnLimit();
// The rxm channels open now, inbound and outbound.
int rxmConnections();

// Kept for the client registration reply.
void cm_fillContainerInfo(zor_container_info_reply_t *reply, ClientControlBlock *client);
