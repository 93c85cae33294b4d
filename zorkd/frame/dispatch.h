// The opcode dispatcher: a table from request opcode to the row that owns it.
// A row carries the opcode's handler together with its facts (refused on a
// plain channel while transport security is on, the handler's extra
// argument, a result that does not count); each layer that owns handlers
// files its rows at start-up. An opcode without a row closes the channel.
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

// What a row says of its opcode besides the handler.
enum zorRowFlag : unsigned {
    // Refused on a plain channel while transport security is on: requests
    // that only a TLS channel may make (the rxm's messages, keep-alives and
    // queries such as uname, the consumer tree and get-conf are served on
    // any channel).
    ZOR_ROW_REFUSED_ON_PLAIN = 0x1,
    // The handler's result never closes the channel.
    ZOR_ROW_RESULT_IGNORED = 0x2,
};

// One opcode's row: its handler in one of the three shapes, the extra
// argument of a handler that serves several opcodes, and its zorRowFlag bits.
struct zorDispatchRow {
    int opcode = -1;
    zorRequestHandler handler = nullptr;
    zorRequestHandlerArg handlerArg = nullptr;
    zorChannelHandler chanHandler = nullptr;
    int arg = 0;
    unsigned flags = 0;

    constexpr zorDispatchRow() = default;
    constexpr zorDispatchRow(int op, zorRequestHandler h, unsigned f = 0)
        : opcode(op), handler(h), flags(f) {}
    constexpr zorDispatchRow(int op, zorRequestHandlerArg h, int a, unsigned f = 0)
        : opcode(op), handlerArg(h), arg(a), flags(f) {}
    constexpr zorDispatchRow(int op, zorChannelHandler h, unsigned f = 0)
        : opcode(op), chanHandler(h), flags(f) {}
};

// Files a layer's rows: each row takes its opcode's slot whole. 0, or -1 when
// a row's opcode lies beyond the table (the other rows are filed).
int zorRegisterRows(const zorDispatchRow *rows, size_t count);
template <size_t N>
int zorRegisterRows(const zorDispatchRow (&rows)[N]) {
    return zorRegisterRows(rows, N);
}

// The row filed for `opcode`, or null.
const zorDispatchRow *zorRowOf(int opcode);

// Replaces the handler of a filed row and keeps its facts (tests put their
// own handler in a real row this way): 0, or -1 for an opcode without a row.
int zorSetHandler(int opcode, zorRequestHandler handler);
int zorSetHandler(int opcode, zorRequestHandlerArg handler);
int zorSetHandler(int opcode, zorChannelHandler handler);

// 1 when the opcode's row is refused on a plain channel while transport
// security is on.
int zorRefusedOnPlain(int opcode);

// Dispatches one decoded request: 0 handled, -1 close the channel.
int switch_(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// The frame's own requests.
int zorhalt(channel_t *chan);
int zorreboot(channel_t *chan);
int zorsetmasterlist(channel_t *chan, XDR *xdrs, zor_msghdr *header);
