// What the channel layer, its TLS transport and its authentication share
// inside the library. Not for the channels' owners.
#pragma once

#include "shared/channel/channel.h"

// One transport's steps inside the poll pass. Plain sockets and TLS each fill
// one table, so the pass asks the channel's table instead of testing the
// transport at every step.
struct chanTransportOps {
    // Sets up a descriptor just accepted on `listener` for `chan`: 0, or -1
    // with zor_errno set.
    int (*accepted)(channel_t *listener, channel_t *chan, int fd);
    // Poll events to ask for besides POLLIN and the send queue's POLLOUT; sets
    // *buffered when input already waits inside the transport.
    short (*events)(channel_t *chan, bool *buffered);
    void (*readable)(channel_t *chan);
    // Input waits inside the transport although the socket reported none.
    void (*buffered)(channel_t *chan);
    void (*writable)(channel_t *chan);
    // Blocking whole-buffer write: n, or -1.
    int (*writeAll)(channel_t *chan, const char *buf, int n);
    // Frees what the transport keeps on the channel.
    void (*release)(channel_t *chan);
};

extern const chanTransportOps chanPlainTransport;
extern const chanTransportOps chanTlsTransport;

// The module's copy of the owner's parameter block.
const zorChanParams *chanParams_();

// The write loop shared by the message and the authentication queues: from
// the oldest entry, at most the write batch limit + 1 messages; `wrap` runs
// message integrity first. 0, or -1 after a failed write.
int chanWriteQueue_(channel_t *chan, list_ *queue, bool wrap);

// A new receive entry with room for one header.
chanbuf_t *chanNewHeaderBuf_();

// Grows a receive entry whose header is in for the body the header announces:
// 0; -1 when the length is negative or above ZOR_CHAN_MAXBODY (nothing is
// allocated); -2 when memory runs out.
int chanGrowForBody_(chanbuf_t *entry, const zor_msghdr *header);

// Decodes the 28 header bytes at `data`: 1, or 0.
int chanDecodeHeader_(const char *data, zor_msghdr *header);

// Frees every entry of a queue, keeping the queue.
void chanEmptyQueue_(list_ *queue);
