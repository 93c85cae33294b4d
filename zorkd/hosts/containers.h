// Containers: records, the state machine, and the link to each host's rxm.
#pragma once

#include "shared/libxdr/zor_records_alloc.h"
#include "zorkd/frame/records.h"

#include <ctime>

// Container states.
enum {
    CONTAINER_NULL = 0,
    CONTAINER_START = 1,
    CONTAINER_RUN = 2,
    CONTAINER_SUSPEND = 3,
    CONTAINER_FINISH = 4,
    CONTAINER_UNKNOWN = 5,
    CONTAINER_ZOMBIE = 6,
};

struct ContainerPendSig {
    unsigned flag;
    list_ *list;
    int nsig;
};

// What the container runs as and how it ended.
struct ContainerExec {
    int execUid;
    int execGid;
    char *execUser;
    char *execHome;
    char *execCwd;
    int rxmpid;
    int rxmpgid;
    int pid;
    int pgid;
    int exitStatus;
    int exitReason;
};

// One container; the fields the other layers read so far.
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
    ContainerExec exec;
};

int cm_init();
// Housekeeping: finish sweep, re-signalling and snapshot of containers.
void cm_housekeeping();
int rxm_init();
void rxm_housekeeping();
// Clears the client reference of every container that points to the client.
void cm_clearClientRef(ClientControlBlock *client);
// Clears the consumer reference of every container that points to the forest record.
void cm_clearConsumerRef(ConsumerNode *leaf);
// Fills a container list with the containers of one client (all for null).
void cm_fillContainerInfo(zor_container_info_reply_t *reply, ClientControlBlock *client);
// Recovery of the host and container files, in the store's recovery order.
int hcb_recover();
int cm_recover();
void cm_postrecover();
// Attaches the ZOMBIE containers that name the host to its new record.
void cm_relinkZombies(HostRecord *host);
// Host events applied to each container of a host (count: its containers; when: the event
// time): its rxm became unusable, or usable again. 0, or -1 for a missing argument.
int cm_hostunavail(ContainerControlBlock *ccb, int count, time_t *when);
int cm_hostavail(ContainerControlBlock *ccb, int count, time_t *when);
// Synchronises with the host's rxm: flags 0 a full synchronisation, 1 a poll; 0 or an error.
int rxm_sync(HostRecord *host, int flags);
// Closes every rxm channel, inbound and outbound, of the host.
void rxm_closeHost(HostRecord *host);
