/*
 * Serves the dynamic debug request. zordebug checks the caller's access, decodes the request,
 * validates it with checkDebugReq and routes it by type. zorkd's own log is reopened by
 * switchZorkdDebug, an rxm request goes to the debugHooks.rxm_debug slot, and an ldm request goes
 * to ldm_debug, which sends through ldmDebugSend. Afterwards the decoded request is released by an
 * XDR_FREE pass and a status reply is queued. debugHooks is shared state filled by the layer
 * above; while its slots are null, every host counts as unknown.
 */
#include "zorkd/frame/debug.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ldm/ldm_admin.h"
#include "base/ldm/ldm_call.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/zkd.h"

DebugHooks debugHooks;

namespace {

// The settings travel to the host's ldm as the base library's debug request.
int sendToLdm(const LdmDebugSettings *settings, const char *host) {
    // The zeroed request leaves unset fields at 0; snprintf cuts the ident to the buffer and
    // always terminates it.
    debugReq req{};
    req.opCode = settings->operation;
    req.level = settings->value;
    req.logClass = settings->classMask;
    req.options = settings->off;
    snprintf(req.logFileName, sizeof req.logFileName, "%s", settings->ident);
    return qm_ldmdebug(&req, host);
}

}  // namespace

// Defaults to the real sender so that production code never needs to set it.
int (*ldmDebugSend)(const LdmDebugSettings *, const char *) = sendToLdm;

namespace {

// The values 0 to 5 are the wire request types; checkDebugReq uses DEBUG_LDM_OFF as the upper
// bound, so the order must stay.
enum { DEBUG_ZORKD_ON, DEBUG_ZORKD_OFF, DEBUG_RXM_ON, DEBUG_RXM_OFF, DEBUG_LDM_ON, DEBUG_LDM_OFF };
enum { LDM_OP_DEBUG = 5, LDM_OP_TIMING = 6 };
// ldm_debug checks the location plus ".ldm" plus the terminator against this size.
constexpr int kLocationMax = 4096;  // the ident buffer, terminator included

struct LdmClass {
    const char *name;
    int bit;
};
// Lookup returns the first exact match. Some names share a bit, such as LC_KXM and LC_MEMORY, so
// either one sets it. The top bit is stored through a cast because it does not fit a positive int.
constexpr LdmClass ldmClasses[] = {
    {"LC_SCHED", 0x1},         {"LC_EXEC", 0x2},
    {"LC_TRACE", 0x4},         {"LC_COMM", 0x8},
    {"LC_XDR", 0x10},          {"LC_CHKPNT", 0x20},
    {"LC_FILE", 0x80},         {"LC_AFS", 0x100},
    {"LC_AUTH", 0x200},        {"LC_HANG", 0x400},
    {"LC_MULTI", 0x800},       {"LC_SIGNAL", 0x1000},
    {"LC_DCE", 0x2000},        {"LC_KXM", 0x4000},
    {"LC_MEMORY", 0x4000},     {"LC_SYS", 0x8000},
    {"LC_JLIMIT", 0x10000},    {"LC_FAIR", 0x20000},
    {"LC_PREEMPT", 0x40000},   {"LC_PEND", 0x80000},
    {"LC_EEVENTD", 0x100000},  {"LC_LOADINDX", 0x200000},
    {"LC_RESOURCE", 0x200000}, {"LC_JGRP", 0x400000},
    {"LC_JARRAY", 0x800000},   {"LC_MPI", 0x1000000},
    {"LC_ELDM", 0x2000000},    {"LC_M_LOG", 0x4000000},
    {"LC_RESREQ", 0x4000000},  {"LC_PERFM", 0x8000000},
    {"LC_DLOG", 0x10000000},   {"LC_ADVRSV", 0x10000000},
    {"LC_HPC", 0x20000000},    {"LC_XDRVERSION", static_cast<int>(0x80000000u)},
};

// Splits on any whitespace run, so "LC_EXEC  LC_COMM" gives two words and no empty ones; null or
// blank text gives none.
std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string w;
    for (const char *p = text;; p++) {
        // The cast to unsigned char keeps isspace defined for bytes above 127.
        if (!*p || isspace(static_cast<unsigned char>(*p))) {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (!*p) break;
        } else {
            w += *p;
        }
    }
    return out;
}

// The match is linear and case-sensitive.
const LdmClass *ldmClass(const std::string &name) {
    for (const LdmClass &c : ldmClasses)
        if (name == c.name) return &c;
    return nullptr;
}

bool empty(const char *s) {
    return !s || !*s;
}

// Switches the effective user to root for its lifetime where it can.
struct AsRoot {
    // The current effective uid is captured before the constructor runs. When seteuid fails, saved
    // is set to 0 so that the destructor does not try to restore; a caller that is already root
    // changes nothing.
    uid_t saved = geteuid();
    AsRoot() {
        if (saved != 0 && seteuid(0) != 0) saved = 0;
    }
    ~AsRoot() {
        if (saved != 0 && seteuid(saved) != 0)
            zor_syslog(LOG_ERR, "%s: cannot restore the effective user (%m)", "ldm_debug()");
    }
    AsRoot(const AsRoot &) = delete;
    AsRoot &operator=(const AsRoot &) = delete;
};

// Without the rxm link no rxm can be reached: the host checks of the link,
// then "unavailable".
int rxmUnreachable(const zor_debugreq_t *req) {
    // A host missing from the table, or no hook at all, gives unknown host; any known state gives
    // unavailable.
    int state = debugHooks.hostState ? debugHooks.hostState(req->host) : -1;
    return state < 0 ? ZORE_UNKNOWN_HOST : ZORE_HOST_UNAVAIL;
}

}  // namespace

// Example: "LC_EXEC LC_COMM" gives 0x2 | 0x8 = 0xA.
int ldmLogClassMask(const char *text) {
    int mask = 0;
    for (const std::string &w : words(text))
        if (const LdmClass *c = ldmClass(w)) mask |= c->bit;
    return mask;
}

// Null or blank text has no words and so passes.
int checkLdmLogClass(const char *text) {
    for (const std::string &w : words(text))
        if (!ldmClass(w)) return -1;
    return 0;
}

// zorkd's own types need no host or levels. rxm and ldm requests need a host, a level of at most 1
// for rxm or 3 for ldm, a timing level from 0 to 5, and a class text accepted by the matching
// checker.
int checkDebugReq(const zor_debugreq_t *req) {
    if (!req || req->type < 0 || req->type > DEBUG_LDM_OFF) return -1;
    if (req->type == DEBUG_ZORKD_ON || req->type == DEBUG_ZORKD_OFF) return 0;
    bool rxm = req->type == DEBUG_RXM_ON || req->type == DEBUG_RXM_OFF;
    if (empty(req->host)) return -1;
    if (req->level < 0 || req->level > (rxm ? 1 : 3)) return -1;
    if (req->timingLevel < 0 || req->timingLevel > 5) return -1;
    if ((rxm ? zor_checklogclass(req->logClass) : checkLdmLogClass(req->logClass)) != 0) return -1;
    // Refusing a count without an array keeps the loop below from reading through null.
    if (req->count > 0 && !req->pairs) return -1;
    for (int i = 0; i < req->count; i++) {
        const zor_debugpair_t &p = req->pairs[i];
        // A pair with an empty kind or name is skipped, not refused; any other kind must be one of
        // the three, compared case-insensitively.
        if (empty(p.kind) || empty(p.name)) continue;
        if (strcasecmp(p.kind, "container") != 0 && strcasecmp(p.kind, "activity") != 0 &&
            strcasecmp(p.kind, "alloc") != 0)
            return -1;
    }
    return 0;
}

int switchZorkdDebug(const zor_debugreq_t *req) {
    static const char fname[] = "switchZorkdDebug()";
    // Switching off reopens the log with the daemon's configured directory, mask, class and timing
    // level.
    if (req->type == DEBUG_ZORKD_OFF) {
        zor_syslog(LOG_INFO, "%s:zorkd dynamic debug switch off", fname);
        zor_closelog();
        zor_openlog_daemon("zorkd", zkd->logDir, zkd->debug > 1, zkd->logMask);
        zor_setlogclass(zkd->logClass);
        zor_settiminglevel(zkd->timingLevel);
        return 0;
    }
    const char *level = req->level == 0 ? "LOG_DEBUG" : req->level == 1 ? "LOG_TRACE" : nullptr;
    // An unknown level returns before the log is closed, so the current log stays open.
    if (!level) return -1;
    std::string dir = zkd->logDir ? zkd->logDir : "";
    std::string name = "zorkd";
    // The cut is the last '/', or the last '\\' only when no '/' exists. "/tmp/dbg/run1" gives
    // directory "/tmp/dbg" and ident "run1.zorkd"; "run1" keeps the configured directory.
    if (!empty(req->logLocation)) {
        std::string loc = req->logLocation;
        size_t cut = loc.rfind('/');
        if (cut == std::string::npos) cut = loc.rfind('\\');
        if (cut == std::string::npos) {
            name = loc + ".zorkd";
        } else {
            dir = loc.substr(0, cut);
            name = loc.substr(cut + 1) + ".zorkd";
        }
    }
    zor_closelog();
    zor_openlog_daemon(name.c_str(), dir.empty() ? nullptr : dir.c_str(), zkd->debug > 1, level);
    zor_setlogclass(req->logClass);
    zor_settiminglevel(req->timingLevel);
    zor_syslog(LOG_INFO,
               "%s:zorkd dynamic debug switch on level <%s> class<%s> timinglevel <%d> location "
               "<%s> ident <%s>",
               fname, level, empty(req->logClass) ? "NUL" : req->logClass, req->timingLevel,
               dir.empty() ? "NUL" : dir.c_str(), name.c_str());
    // One filter is made per pair, including the empty pairs that checkDebugReq skipped.
    if (req->count > 0 && req->pairs) {
        std::vector<zor_logfilter_t> filters;
        for (int i = 0; i < req->count; i++)
            filters.push_back({req->pairs[i].kind, req->pairs[i].name});
        zor_setdebugfilter(static_cast<int>(filters.size()), filters.data());
    }
    return 0;
}

int ldm_debug(const zor_debugreq_t *req) {
    static const char fname[] = "ldm_debug()";
    // Root is held for the whole call and the old effective user is restored on every return path.
    AsRoot root;
    if (empty(req->host)) return ZORE_BAD_ARG;
    int state = debugHooks.hostState ? debugHooks.hostState(req->host) : -1;
    if (state < 0) return ZORE_UNKNOWN_HOST;
    if (state == ZOR_HOST_UNAVAIL) return ZORE_HOST_UNAVAIL;
    std::string ident = "ldm";
    if (!empty(req->logLocation)) {
        std::string loc = req->logLocation;
        // A location that ends in a separator has no name part and is refused as a file error.
        if (loc.back() == '/' || loc.back() == '\\') return ZORE_FILE_OP;
        // A location the ident buffer cannot hold whole is refused, never cut.
        if (loc.size() + strlen(".ldm") + 1 > kLocationMax) return ZORE_BAD_ARG;
        ident = loc + ".ldm";
    }
    // checkDebugReq lets only the two ldm types through here, so any other type means off.
    bool on = req->type == DEBUG_LDM_ON;
    if (on) {
        zor_syslog(LOG_INFO,
                   "%s:ldm dynamic debug switch on host <%s> class <%s> timinglevel <%d> ident "
                   "<%s>",
                   fname, req->host, empty(req->logClass) ? "NUL" : req->logClass, req->timingLevel,
                   ident.c_str());
    } else {
        zor_syslog(LOG_INFO, "%s:ldm dynamic debug switch off on host <%s>", fname, req->host);
    }
    // A fresh connection: the cached one may be to an ldm that has restarted.
    closeLdmChan_(TCP);
    LdmDebugSettings s{};
    s.operation = LDM_OP_DEBUG;
    // Switching off sends level 0, no classes and off set to 1.
    s.value = on ? req->level : 0;
    s.classMask = on ? ldmLogClassMask(req->logClass) : 0;
    s.off = on ? 0 : 1;
    s.ident = ident.c_str();
    // The lambda reads `s` on each call, so the second send carries the timing operation and
    // value.
    auto send = [&]() { return ldmDebugSend(&s, req->host); };
    if (send() < 0) return ZORE_LDM_FAILED;
    // The timing level is sent only when switching on with a nonzero level. If that second send
    // fails, the debug level is already applied.
    if (on && req->timingLevel != 0) {
        s.operation = LDM_OP_TIMING;
        s.value = req->timingLevel;
        if (send() < 0) return ZORE_LDM_FAILED;
    }
    return 0;
}

int zordebug(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zordebug()";
    zor_msghdr reply;
    zor_initheader(&reply);
    reply.opcode = ZOR_DEBUG_ACK;
    reply.seqno = header->seqno;
    // With no access hook every caller is allowed.
    int status = zorkdHooks.checkAccess ? zorkdHooks.checkAccess(chan, 1, nullptr) : 0;
    if (status) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to enable debug", fname,
                   chan->authUser ? chan->authUser : chan->peerText);
        reply.status = status;
        // A refused or undecodable request is still answered, with the status, so the client
        // learns why.
        return enqueueheader2(chan, &reply);
    }
    zor_debugreq_t *req = nullptr;
    if (!xdr_zor_debugreq(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: decode debugreq failed from %s", fname, chan->peerText);
        reply.status = ZORE_XDR;
        return enqueueheader2(chan, &reply);
    }
    if (checkDebugReq(req) != 0) {
        status = ZORE_BAD_ARG;
    } else {
        switch (req->type) {
            case DEBUG_RXM_ON:
            case DEBUG_RXM_OFF:
                status = debugHooks.rxm_debug ? debugHooks.rxm_debug(req) : rxmUnreachable(req);
                break;
            case DEBUG_LDM_ON:
            case DEBUG_LDM_OFF:
                status = ldm_debug(req);
                break;
            default:
                // An unknown level changes nothing and is refused as invalid.
                status = switchZorkdDebug(req) == 0 ? 0 : ZORE_BAD_ARG;
                break;
        }
    }
    // The free pass releases what the decode allocated; it runs whether or not the request was
    // valid.
    XDR freeing;
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    xdr_zor_debugreq(&freeing, &req, header);
    xdr_destroy(&freeing);
    reply.status = status;
    // The handler reports 0 after queuing, so the channel stays open whatever the status.
    enqueueheader2(chan, &reply);
    return 0;
}
