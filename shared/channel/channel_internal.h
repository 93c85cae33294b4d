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
    // *buffered when input already waits inside the transport or was read
    // ahead.
    short (*events)(channel_t *chan, bool *buffered);
    void (*readable)(channel_t *chan);
    // Input waits inside the transport, or was read ahead, although the
    // socket reported none.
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

// Until a channel has authenticated, a message or token above this closes it
// at its header. Tokens of the security plug-ins run to a few KiB; this leaves
// room for any of them with the 64-byte name field, and keeps what a peer that
// has proved nothing can make the daemon allocate small.
constexpr int kChanPreAuthMax = 64 * 1024;

// A receive entry's body is allocated in steps as its bytes arrive, the first
// this size (a small message whole), each later one doubling what is held, so
// a body that is announced but not sent holds no memory.
constexpr int kChanBodyStep = 64 * 1024;
static_assert(kChanPreAuthMax <= kChanBodyStep, "a message before authentication is one step");

// While a channel holds more unwritten replies than this, its requests are not
// read: a peer that sends and never reads cannot make the daemon queue without
// end. The largest replies (every host or every container of a large cluster)
// run to a few MiB; this leaves room for several of them in flight.
constexpr long long kChanSendQueueBound = 32LL * 1024 * 1024;
// The same bound for a peer the owner does not know yet: a few replies.
constexpr long long kChanUnknownSendBound = 64 * 1024;

// A new receive entry with room for one header.
chanbuf_t *chanNewHeaderBuf_();

// Readies a receive entry whose header is in for the body the header
// announces, allocating its first step: 0; -1 when the length is negative or
// above `limit` (nothing is allocated); -2 when memory runs out.
int chanGrowForBody_(chanbuf_t *entry, const zor_msghdr *header, int limit = ZOR_CHAN_MAXBODY);

// Bytes of a receive entry that may be read now, growing its body by a step
// when what is allocated is full: > 0; 0 when the entry is complete or the
// body budget has no room for the next step (the poll pass then stops reading
// the channel until memory is freed); -1 when memory runs out.
int chanRecvRoom_(chanbuf_t *entry);

// Something outside the poll pass touched the channel (queued, took, wrote,
// read, closed): the next pass looks at it again instead of leaving it to the
// epoll set. Every entry point that changes a channel calls it.
void chanMarkBusy_(channel_t *chan);

// Bytes of not yet written replies (send and chunk queues) of a channel, and
// the change of that count when entries are queued, written or dropped.
long long chanQueuedBytes_(const channel_t *chan);
void chanQueuedAdd_(channel_t *chan, long long delta);

// Bytes allocated for bodies still being received, summed over every channel
// as of the last pass and what this pass has grown since.
long long chanBodyBytes_();

// The deadline of every blocking write, in milliseconds.
int chanWriteTimeoutMs_();

// Decodes the 28 header bytes at `data`: 1, or 0.
int chanDecodeHeader_(const char *data, zor_msghdr *header);

// Frees every entry of a queue, keeping the queue.
void chanEmptyQueue_(list_ *queue);
