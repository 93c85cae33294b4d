// The rxm link's nodes (one per channel to or from an rxm) and the requests
// awaiting their replies.
#pragma once

#include <cstdlib>
#include <ctime>

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "shared/rt/zor_error.h"
#include "zorkd/hosts/containers.h"

constexpr int RXM_MAX_SEQNO = 10000000;

// Queues a message (header with `seqno` and `status`, body coded by `coder` into
// `size` bytes) on the channel; 0, 2 without memory or queue, 3 when it does not encode.
template <class T>
int queueMessage(channel_t *chan, int opcode, int seqno, int status, T *record,
                 bool_t (*coder)(XDR *, T *, zor_msghdr *), int size) {
    auto *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size + ZOR_MSGHDR_SIZE)));
    if (!buf) return ZORE_NO_MEM;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<unsigned>(size + ZOR_MSGHDR_SIZE), XDR_ENCODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.seqno = seqno;
    h.status = status;
    bool ok = xdr_encodeMsg(&xdrs, record, &h, coder);
    int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return ZORE_XDR;
    }
    if (_chanEnque_(chan, buf, len) < 0) {
        free(buf);
        return ZORE_NO_MEM;
    }
    return 0;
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
