/*
 * Maps each request opcode to a dispatch row held in a fixed array indexed by opcode. The array is
 * built on first use from the frame's own rows. Other layers overwrite slots through
 * zorRegisterRows or swap a handler through zorSetHandler. switch_ checks transport security,
 * looks up the row, calls its handler and decides from the flags whether a failure closes the
 * channel. A slot counts as filed only when its stored opcode equals its index, since empty rows
 * keep -1.
 */
#include "zorkd/frame/dispatch.h"

#include <array>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/debug.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/queries.h"
#include "zorkd/frame/records.h"
#include "zorkd/frame/zkd.h"

namespace {

// The keep-alive is answered by the intake itself.
int keepAlive(channel_t *chan) {
    // A failed enqueue returns -1, which switch_ treats as closing the channel.
    return chanEnqueHeader(chan, ZOR_CLIENT_SYNC_ACK, 0) < 0 ? -1 : 0;
}

// The frame's own rows.
constexpr zorDispatchRow kFrameRows[] = {
    {ZOR_UNAME, zoruname},
    {ZOR_HALT, zorhalt, ZOR_ROW_REFUSED_ON_PLAIN},
    {ZOR_REBOOT, zorreboot, ZOR_ROW_REFUSED_ON_PLAIN},
    {ZOR_DEBUG, zordebug, ZOR_ROW_REFUSED_ON_PLAIN},
    {ZOR_SET_MASTER_LIST, zorsetmasterlist, ZOR_ROW_REFUSED_ON_PLAIN},
    {ZOR_CLIENT_SYNC, keepAlive},
    {ZOR_MEM_STATUS, zorgetstat},
    {ZOR_GET_CONF, zorgetconf},
};

using Table = std::array<zorDispatchRow, ZOR_MAX_OPCODE + 1>;

Table buildTable() {
    Table t{};
    // Each row lands at the index equal to its opcode; other slots stay default with opcode -1.
    for (const zorDispatchRow &r : kFrameRows) t[static_cast<size_t>(r.opcode)] = r;
    return t;
}

Table &table() {
    // The function-local static is built on the first call from any entry point, so registration
    // and lookup always see the same table.
    static Table t = buildTable();
    return t;
}

zorDispatchRow *filedRow(int opcode) {
    if (opcode < 0 || opcode > ZOR_MAX_OPCODE) return nullptr;
    zorDispatchRow &r = table()[static_cast<size_t>(opcode)];
    // Example: an empty slot 7 holds opcode -1, which differs from 7, so null is returned.
    return r.opcode == opcode ? &r : nullptr;
}

bool hasHandler(const zorDispatchRow &r) {
    // A filed row may lack a handler, and switch_ treats such a row as unsupported.
    return r.handler || r.handlerArg || r.chanHandler;
}

int call(const zorDispatchRow &r, channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    // The handler shapes are tried in a fixed order, so only one of them may be set; setHandler
    // keeps it that way.
    if (r.handler) return r.handler(chan, xdrs, header);
    if (r.handlerArg) return r.handlerArg(chan, xdrs, header, r.arg);
    return r.chanHandler(chan);
}

template <class H>
int setHandler(int opcode, H zorDispatchRow::*member, H handler) {
    zorDispatchRow *r = filedRow(opcode);
    if (!r) return -1;
    r->handler = nullptr;
    r->handlerArg = nullptr;
    r->chanHandler = nullptr;
    r->*member = handler;
    return 0;
}

}  // namespace

int zorRegisterRows(const zorDispatchRow *rows, size_t count) {
    int rc = 0;
    for (size_t i = 0; i < count; i++) {
        const int op = rows[i].opcode;
        if (op < 0 || op > ZOR_MAX_OPCODE) {
            rc = -1;
            continue;
        }
        // A later row for the same opcode replaces the earlier one whole, flags included.
        table()[static_cast<size_t>(op)] = rows[i];
    }
    return rc;
}

const zorDispatchRow *zorRowOf(int opcode) {
    return filedRow(opcode);
}

int zorSetHandler(int opcode, zorRequestHandler handler) {
    return setHandler(opcode, &zorDispatchRow::handler, handler);
}
int zorSetHandler(int opcode, zorRequestHandlerArg handler) {
    return setHandler(opcode, &zorDispatchRow::handlerArg, handler);
}
int zorSetHandler(int opcode, zorChannelHandler handler) {
    return setHandler(opcode, &zorDispatchRow::chanHandler, handler);
}

int zorRefusedOnPlain(int opcode) {
    const zorDispatchRow *r = filedRow(opcode);
    return r && (r->flags & ZOR_ROW_REFUSED_ON_PLAIN);
}

int switch_(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    int opcode = header->opcode;
    // Only a keep-alive leaves nothing behind for the next distribution pass.
    if (opcode != ZOR_CLIENT_SYNC) stateTouched();
    // A refusal is answered with a general ack and ZORE_SSL_ONLY, and the channel stays open.
    if (zkd->transportSecurity && _chanTransport_(chan) != CHAN_TRANSPORT_SSL &&
        zorRefusedOnPlain(opcode)) {
        zor_msghdr reply;
        zor_initheader(&reply);
        reply.opcode = ZOR_GENERAL_ACK;
        reply.seqno = header->seqno;
        reply.status = ZORE_SSL_ONLY;
        if (enqueueheader2(chan, &reply) < 0) {
            zor_syslog(LOG_ERR, "%s: enqueueheader failed...", "switch_()");
            return -1;
        }
        return 0;
    }
    bool perf = zkd->perfLogInterval > 0;
    if (perf) perfOpBegin(opcode);
    const zorDispatchRow *row = filedRow(opcode);
    if (!row || !hasHandler(*row)) {
        zor_syslog(LOG_ERR, "%s: unrecognized/unsupported opcode %d", "switch_()", opcode);
        return -1;
    }
    // requestTaken is told of every called handler, whatever its result.
    const int rc = call(*row, chan, xdrs, header);
    if (zorkdHooks.requestTaken) zorkdHooks.requestTaken(opcode);
    // A nonzero result closes the channel unless the row is flagged to ignore it.
    if (rc != 0 && !(row->flags & ZOR_ROW_RESULT_IGNORED)) return -1;
    if (perf) perfOpEnd(opcode);
    return 0;
}
