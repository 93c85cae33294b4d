// Request intake: the listening sockets, the channels the poll reports, the
// decoding of each message's header, chunks worked off in slices, and the
// closing of channels with their socket-down callbacks.
#pragma once

#include "shared/channel/channel.h"
#include "shared/rt/hash.h"

// The client manager's per-socket security contexts (keyed by the socket
// number in decimal); a closing socket's entries are dropped here.
struct SocketContexts {
    hashtab_t *stab = nullptr;
    hashtab_t *rfstab = nullptr;
};
extern SocketContexts socketContexts;

// The channel layer and the listeners; 0 or -1.
int nioinit();
// Takes every channel of the poll's active list that has something for us.
void donio(list_ *ready);
// 0, or -1 to have the channel closed.
int processRequest(channel_t *chan);
// 0 chunk done, 1 inner requests left for a later turn, -1 failure.
int processChunk(channel_t *chan, chanbuf_t *msg);
void closeChannel(channel_t *chan);
// 1 while some channel is in the middle of a chunk: the loop then polls
// without waiting and takes the active channels even when the poll reports
// none, so the chunk goes on in the next turn.
int intakeBusy();
// Registers (or with a null callback removes) the callback run once when
// the socket's channel is closed; 0, or -1 for a negative socket.
int atsockdown(int sock, void (*callback)(channel_t *));
// Queues a header-only message; 0 or -1.
int enqueueheader2(channel_t *chan, zor_msghdr *header);
// The channel layer's opcode check: the kernel accepts 0 to 214.
int zorOpcodeValid(zor_msghdr *header);
