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

// Requests that only a TLS channel may make while transport security is on.
// Everything else (the rxm's messages, keep-alives, queries such as 0, 2 and
// 192) is served on any channel.
constexpr int kRefusedOnPlain[] = {
    4,  6,  8,   10,  12,  14,  16,  18,  22,  24,  35,  37,  39,  41,  43,  45,  47,  49,  53,
    55, 57, 59,  61,  63,  69,  71,  72,  74,  76,  78,  80,  82,  84,  86,  88,  90,  92,  94,
    96, 98, 100, 102, 104, 108, 127, 129, 130, 132, 134, 136, 138, 140, 142, 144, 146, 148, 170,
};

struct Row {
    int opcode;
    int arg;             // the extra argument of handlers that serve several opcodes
    bool resultIgnored;  // the handler's result never closes the channel
};

// Every opcode that has an owner, with its facts. The owners' handlers:
// 0 zoruname, 2 zorgettree, 4/129 zorregister, 6 zorunregister, 8 zorallocreq,
// 10 zorallocfree, 12 zorclientinfo, 14 zorstartcontainer, 15 zorstartcontainerack,
// 16 zorsignalcontainer, 17 zorsignalcontainerack, 18 zorcontainerinfo,
// 20 zorcontainerstatupd, 22 zorhalt, 24 zorreboot, 28 zorrxmstartup, 34 zorsyncack,
// 35 zorhostinfo, 37 zormasterlist, 39 zorhosttype, 41 zorhostsummary, 43 zorctrlhost,
// 45 zorreallocreq, 47 zorreleasereq, 49 zorlocate, 53/150 zoraddconsumer,
// 55 zordelconsumer, 57/152 zorsetconsumer, 59 zorwhitelist, 61 zorverifyresreq,
// 63 zorverifyconsumerpath, 65 zorclientremove, 67 zorgetconsumertree, 71 zorsetpass,
// 72 getconsumerhosts, 74 gethostgroupinfo, 76 zoruseradd, 78 zorusermodify,
// 80 zoruserdel, 82 zoruserlist, 84 zorgetroles4user, 86 zorgetusers4role,
// 88/90 zoradddelroleuser, 92 zorlogon, 94 zorlogoff, 96 zordebug, 98 zorsetmasterlist,
// 100 zorgetconsumeralloc, 102 zorgetpolicytw, 104 zorsetresplan, 106 keep-alive,
// 108 zorrefreshcredential, 111 zorgetresplan, 113 zorgetalloc, 115 zorgetstat,
// 117 zoraddhostgroup, 119 zorsethostgroup, 121 zordelhostgroup,
// 123 zorgetavailresourcesforconsumer, 125 zorsetpolicyparams, 127 zoractivatehost,
// 130 zorgetpermissions, 132 zorcheckrbacpermission, 134/136 zormodifyrbacrole,
// 138 zordelrbacrole, 140/142 zorgetrbacroles, 144 zorgetusers4rbacrole,
// 146 zorassignusers2rbacrole, 148 zorunassignusers4rbacrole, 170 zorhostscvgup,
// 192 zorgetconf, 211 zorsetmetadata, 213 zorgetmetadata.
constexpr Row kRows[] = {
    {0, 0, false},   {2, 0, false},   {4, 4, false},     {6, 0, false},   {8, 0, false},
    {10, 0, false},  {12, 0, false},  {14, 0, false},    {15, 0, false},  {16, 0, false},
    {17, 0, false},  {18, 0, false},  {20, 0, false},    {22, 0, false},  {24, 0, false},
    {28, 0, false},  {34, 0, false},  {35, 0, false},    {37, 0, false},  {39, 0, false},
    {41, 0, false},  {43, 0, false},  {45, 0, false},    {47, 0, false},  {49, 0, false},
    {53, 0, false},  {55, 0, false},  {57, 0, false},    {59, 0, false},  {61, 0, false},
    {63, 0, false},  {65, 0, false},  {67, 0, false},    {71, 0, true},   {72, 0, false},
    {74, 0, false},  {76, 0, false},  {78, 0, false},    {80, 0, false},  {82, 0, false},
    {84, 0, false},  {86, 0, false},  {88, 88, false},   {90, 90, false}, {92, 0, false},
    {94, 0, false},  {96, 0, false},  {98, 0, false},    {100, 0, false}, {102, 0, false},
    {104, 0, false}, {106, 0, false}, {108, 0, false},   {111, 0, false}, {113, 0, false},
    {115, 0, false}, {117, 0, false}, {119, 0, false},   {121, 0, false}, {123, 0, false},
    {125, 0, false}, {127, 0, false}, {129, 129, false}, {130, 0, false}, {132, 0, false},
    {134, 1, false}, {136, 0, false}, {138, 0, false},   {140, 0, false}, {142, 1, false},
    {144, 0, false}, {146, 0, false}, {148, 0, false},   {150, 0, false}, {152, 0, false},
    {170, 0, false}, {192, 0, false}, {211, 0, false},   {213, 0, false},
};

struct Slot {
    bool owned = false;  // the opcode has a row
    bool refusedOnPlain = false;
    bool resultIgnored = false;
    int arg = 0;
    zorRequestHandler handler = nullptr;
    zorRequestHandlerArg handlerArg = nullptr;
    zorChannelHandler chanHandler = nullptr;

    bool filled() const { return handler || handlerArg || chanHandler; }
    int call(channel_t *chan, XDR *xdrs, zor_msghdr *header) const {
        if (handler) return handler(chan, xdrs, header);
        if (handlerArg) return handlerArg(chan, xdrs, header, arg);
        return chanHandler(chan);
    }
};

// The keep-alive is answered by the intake itself.
int keepAlive(channel_t *chan) {
    return chanEnqueHeader(chan, ZOR_CLIENT_SYNC_ACK, 0) < 0 ? -1 : 0;
}

std::array<Slot, ZOR_MAX_OPCODE + 1> buildTable() {
    std::array<Slot, ZOR_MAX_OPCODE + 1> t{};
    for (const Row &r : kRows) {
        Slot &s = t[static_cast<size_t>(r.opcode)];
        s.owned = true;
        s.arg = r.arg;
        s.resultIgnored = r.resultIgnored;
    }
    for (int op : kRefusedOnPlain) t[static_cast<size_t>(op)].refusedOnPlain = true;
    t[ZOR_HALT].chanHandler = zorhalt;
    t[ZOR_REBOOT].chanHandler = zorreboot;
    t[ZOR_SET_MASTER_LIST].handler = zorsetmasterlist;
    t[ZOR_CLIENT_SYNC].chanHandler = keepAlive;
    t[ZOR_GET_CONF].handler = zorgetconf;
    t[ZOR_UNAME].handler = zoruname;
    t[ZOR_MEM_STATUS].handler = zorgetstat;
    t[ZOR_DEBUG].handler = zordebug;
    return t;
}

std::array<Slot, ZOR_MAX_OPCODE + 1> &table() {
    static std::array<Slot, ZOR_MAX_OPCODE + 1> t = buildTable();
    return t;
}

Slot *ownedSlot(int opcode) {
    if (opcode < 0 || opcode > ZOR_MAX_OPCODE) return nullptr;
    Slot &s = table()[static_cast<size_t>(opcode)];
    return s.owned ? &s : nullptr;
}

template <class H>
int setSlot(int opcode, H Slot::*member, H handler) {
    Slot *s = ownedSlot(opcode);
    if (!s) return -1;
    s->handler = nullptr;
    s->handlerArg = nullptr;
    s->chanHandler = nullptr;
    s->*member = handler;
    return 0;
}

}  // namespace

int zorSetHandler(int opcode, zorRequestHandler handler) {
    return setSlot(opcode, &Slot::handler, handler);
}
int zorSetHandler(int opcode, zorRequestHandlerArg handler) {
    return setSlot(opcode, &Slot::handlerArg, handler);
}
int zorSetHandler(int opcode, zorChannelHandler handler) {
    return setSlot(opcode, &Slot::chanHandler, handler);
}

int zorRefusedOnPlain(int opcode) {
    Slot *s = ownedSlot(opcode);
    return s && s->refusedOnPlain;
}

int switch_(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    int opcode = header->opcode;
    // Only a keep-alive leaves nothing behind for the next distribution pass.
    if (opcode != ZOR_CLIENT_SYNC) stateTouched();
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
    Slot *s = ownedSlot(opcode);
    if (!s || !s->filled()) {
        zor_syslog(LOG_ERR, "%s: unrecognized/unsupported opcode %d", "switch_()", opcode);
        return -1;
    }
    const int rc = s->call(chan, xdrs, header);
    if (zorkdHooks.requestTaken) zorkdHooks.requestTaken(opcode);
    if (rc != 0 && !s->resultIgnored) return -1;
    if (perf) perfOpEnd(opcode);
    return 0;
}
