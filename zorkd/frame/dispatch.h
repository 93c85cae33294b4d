// The opcode dispatcher: a table from request opcode to the handler that owns
// it, with the facts that go with the opcode (refused on a plain channel
// while transport security is on, the handler's extra argument, a result
// that does not count). The layers that own handlers fill their slots at
// start-up; an opcode whose slot is empty closes the channel.
#pragma once

#include "shared/channel/channel.h"

// A request handler decodes the body, checks the caller's rights, does the
// work, queues its reply and returns 0; nonzero has the channel closed.
typedef int (*zorRequestHandler)(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Handlers that serve several opcodes take the table's extra argument.
typedef int (*zorRequestHandlerArg)(channel_t *chan, XDR *xdrs, zor_msghdr *header, int arg);
// Handlers that need only the channel.
typedef int (*zorChannelHandler)(channel_t *chan);

enum { ZOR_MAX_OPCODE = 213 };  // the highest opcode with a handler

// Fill the slot of `opcode`: 0, or -1 for an opcode the table has no row for.
int zorSetHandler(int opcode, zorRequestHandler handler);
int zorSetHandler(int opcode, zorRequestHandlerArg handler);
int zorSetHandler(int opcode, zorChannelHandler handler);

// 1 when the opcode is refused on a plain channel while transport security is on.
int zorRefusedOnPlain(int opcode);

// Dispatches one decoded request: 0 handled, -1 close the channel.
int switch_(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// The frame's own requests.
int zorhalt(channel_t *chan);
int zorreboot(channel_t *chan);
int zorsetmasterlist(channel_t *chan, XDR *xdrs, zor_msghdr *header);
