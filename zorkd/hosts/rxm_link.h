// The rxm link's nodes (one per channel to or from an rxm) and the requests
// awaiting their replies.
#pragma once

#include <cstdlib>
#include <ctime>
#include <utility>

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/message.h"
#include "zorkd/hosts/containers.h"

constexpr int RXM_MAX_SEQNO = 10000000;

// Queues a message (header with `seqno` and `status`, body coded by `coder`)
// on the channel; 0, ZORE_NO_MEM without memory or queue, ZORE_XDR when it does
// not encode.
template <class T>
int queueMessage(channel_t *chan, int opcode, int seqno, int status, T *record,
                 bool_t (*coder)(XDR *, T *, zor_msghdr *)) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.seqno = seqno;
    h.status = status;
    EncodedMsg msg = encodeMessage(&h, record, coder);
    if (!msg.ok()) return msg.error();
    return enqueueMsg(chan, std::move(msg)) < 0 ? ZORE_NO_MEM : 0;
}

struct RxmRequest {
    RxmRequest *forw;
    RxmRequest *back;
    short heap;
    int seqno;
    int opcode;
    time_t sendTime;
    void *context;  // the container id (14, 16) or the sync flags word (33)
    void (*release)(void *);
};

enum : unsigned { RXMNODE_OUTBOUND = 0x1 };

struct RxmNode {
    RxmNode *forw;
    RxmNode *back;
    short heap;
    unsigned flags;
    channel_t *chan;
    char *host;
    int seq;  // last sequence number given out
    list_ *reqList;
    hashtab_t *reqTab;
    time_t lastMsg;
    time_t lastSyncAck;
};

RxmNode *allocRxmNode();
void freeRxmNode(RxmNode *node);
RxmRequest *allocRxmRequest(RxmNode *node);
void releaseRxmRequest(RxmRequest *req);
int connectToRxm(HostRecord *host, RxmNode **out);
RxmNode *connectFromRxm(channel_t *chan, zor_msghdr *header, const char *rxmHost);
void rxmconnect(channel_t *chan, int ok);
int rxmdown(channel_t *chan);
RxmNode *findRxmNodeByHost(const char *host);
RxmNode *findRxmNodeByChan(const channel_t *chan);
int countRxmRequests(list_ *reqList, int opcode);
int validateRxmAck(channel_t *chan, int seqno, int opcode, RxmNode **node, RxmRequest **req);
int fillRxmSyncInfo(HostRecord *host, rxm_syncinfo_t *info);

int zorstartcontainerack(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsignalcontainerack(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorcontainerstatupd(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorrxmstartup(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorsyncack(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorhostscvgup(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Stores a scavenging code pushed by the host's rxm: 0 or -1.
int updatehostscvg(HostRecord *host, int code);
