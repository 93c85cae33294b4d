/*
 * Builds the ldm's administrative requests and sends them through callLdm_. Authenticated requests
 * either send an AuthBlock as the whole body (qm_ldmcontrol) or write one first through the
 * xdr_*Req_ body writers, which only encode. Each block is filled for the peer the request goes
 * to, and its credential is freed when the block leaves scope, after callLdm_ has encoded it.
 * Requests for the master look its name up first and keep a copy, because qm_getmastername returns
 * a static buffer that later lookups rewrite.
 */
#include "base/ldm/ldm_admin.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/auth/identity.h"
#include "base/auth/yauth.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/master_list.h"
#include "base/names/hostcache.h"
#include "base/names/hostent_cache.h"

namespace {

// An authentication block filled for one peer; its credential bytes are freed with it.
struct AuthBlock {
    // Value-initialised, so cred is null unless getAuth sets it and the destructor's free is
    // harmless.
    qmtAuth auth{};
    // Both environments are set on every construction, ahead of getAuth.
    explicit AuthBlock(const char *peer) {
        setYauthClientEnv_("user");
        setYauthServerEnv_("ldm");
        // Whatever it answers, the block goes out as filled and the ldm judges it.
        getAuth(&auth, peer);
    }
    // Frees only cred; the block owns nothing else.
    ~AuthBlock() { free(auth.cred); }
    AuthBlock(const AuthBlock &) = delete;
    AuthBlock &operator=(const AuthBlock &) = delete;
};

// Writes the block for the peer; the request's fields follow.
bool_t authFor(XDR *xdrs, const char *peer, qmHeader *header) {
    // The block lives only for this call, so the credential is freed right after it is encoded.
    AuthBlock block(peer);
    return xdr_qmtAuth(xdrs, &block.auth, header);
}

bool_t varText(XDR *xdrs, const char *text) {
    // The cast only meets xdr_var_string's signature; these writers are used for encoding alone.
    char *p = const_cast<char *>(text);
    return xdr_var_string(xdrs, &p);
}

bool encoding(const XDR *xdrs) {
    return xdrs->x_op == XDR_ENCODE;
}

}  // namespace

bool_t xdr_removeHostReq_(XDR *xdrs, removeHostReq_ *request, qmHeader *header) {
    // Decoding is refused. The block is authenticated for the master, where the request goes, not
    // for the host being removed.
    if (!encoding(xdrs)) return FALSE;
    const char *master = qm_getmastername();
    return master && authFor(xdrs, master, header) && varText(xdrs, request->host);
}

bool_t xdr_hostIntReq_(XDR *xdrs, hostIntReq_ *request, qmHeader *header) {
    return encoding(xdrs) && authFor(xdrs, request->peer, header) && xdr_int(xdrs, &request->value);
}

bool_t xdr_hostStringsReq_(XDR *xdrs, hostStringsReq_ *request, qmHeader *header) {
    return encoding(xdrs) && authFor(xdrs, request->peer, header) &&
           varText(xdrs, request->text1) && varText(xdrs, request->text2);
}

bool_t xdr_liveReconfigReq_(XDR *xdrs, liveReconfigReq_ *request, qmHeader *header) {
    return encoding(xdrs) && authFor(xdrs, request->peer, header) &&
           xdr_ldmParamList(xdrs, request->list, header);
}

// LDM_OP_REMOVE goes through qm_removeHost_ and on to the master; an operation not listed sets
// QME_BAD_OPCODE.
int qm_ldmcontrol(const char *host, int operation) {
    int code;
    switch (operation) {
        case LDM_OP_RESTART:
            code = LDM_REBOOT;
            break;
        case LDM_OP_SHUTDOWN:
            code = LDM_SHUTDOWN;
            break;
        case LDM_OP_REMOVE:
            return qm_removeHost_(host);
        case LDM_OP_CONTROL_5:
            code = LDM_CONTROL_5;
            break;
        default:
            qmerrno = QME_BAD_OPCODE;
            return -1;
    }
    // The block is the whole request body (xdr_qmtAuth), filled for the target host, and it lives
    // until callLdm_ has encoded it.
    AuthBlock block(host);
    // A new channel for this request.
    closeLdmChan_(UNBOUND);
    qmHeader reply{};
    // The reply header is not examined; callLdm_ has already turned any code other than success
    // into -1.
    return callLdm_(code, &block.auth, xdr_qmtAuth, nullptr, nullptr, host, 0, &reply) < 0 ? -1 : 0;
}

int qm_removeHost_(const char *host) {
    if (!host) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    // The master list is loaded before masterListIndex_ is asked whether host is a candidate.
    initMasterList_();
    // A master candidate cannot be removed.
    if (masterListIndex_(host) >= 0) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    const char *master = qm_getmastername();
    if (!master) return -1;
    // Copied because qm_getmastername's static buffer can be rewritten by lookups during the call.
    std::string masterName = master;
    std::string copy = host;
    removeHostReq_ request{copy.c_str()};
    return callLdm_(LDM_REMOVE_HOST, &request, xdr_removeHostReq_, nullptr, nullptr,
                    masterName.c_str(), 0, nullptr) < 0
               ? -1
               : 0;
}

int qm_ldmHostInt_(const char *host, int value) {
    closeLdmChan_(UNBOUND);
    hostIntReq_ request{host, value};
    return callLdm_(LDM_HOST_INT, &request, xdr_hostIntReq_, nullptr, nullptr, host, 0, nullptr) < 0
               ? -1
               : 0;
}

int qm_ldmHostStrings_(const char *host, const char *text1, const char *text2) {
    if (!text1 || !text2) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    closeLdmChan_(UNBOUND);
    hostStringsReq_ request{host, text1, text2};
    return callLdm_(LDM_HOST_STRINGS, &request, xdr_hostStringsReq_, nullptr, nullptr, host, 0,
                    nullptr) < 0
               ? -1
               : 0;
}

int ldmLockReq_(int lockOn, long duration, const char *host) {
    // The environment comes first, because the user-name lookup and host name depend on it.
    if (initenv_(nullptr, nullptr) < 0) return -1;
    ldmLock lock{};
    lock.lockOn = lockOn;
    lock.uid = static_cast<int>(getuid());
    if (callGetQMTUser_(lock.userName, QM_NAMESIZE) < 0) return -1;
    // A duration of 0 or less means no end. Unlock requests pass 0, so they carry the same value.
    lock.duration = duration > 0 ? duration : LDM_LOCK_FOREVER;
    std::string target;
    // A null host sends the request to this host's own ldm.
    if (host) {
        target = host;
    } else {
        const char *me = qm_getmyhostname2();
        if (!me) return -1;
        target = me;
    }
    return callLdm_(LDM_LOCK_UNLOCK, &lock, xdr_ldmLock, nullptr, nullptr, target.c_str(), 0,
                    nullptr) < 0
               ? -1
               : 0;
}

int qm_lockHost_(long duration) {
    return ldmLockReq_(1, duration, nullptr);
}
int qm_unlockHost_() {
    return ldmLockReq_(0, 0, nullptr);
}
int qm_lockHostOf_(long duration, const char *host) {
    return ldmLockReq_(1, duration, host);
}
int qm_unlockHostOf_(const char *host) {
    return ldmLockReq_(0, 0, host);
}

int qm_ldmdebug(const debugReq *settings, const char *host) {
    // The settings are copied into a zeroed heap record rather than sent as given. hostName always
    // goes out as a single blank from a stack buffer, and a missing extraText becomes the empty
    // text.
    if (!settings || !host) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    auto *req = static_cast<debugReq *>(calloc(1, sizeof(debugReq)));
    if (!req) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    // The name must end inside its field: a longer one is refused, never read past the field.
    if (strnlen(settings->logFileName, DEBUG_LOGFILE_SIZE) >= DEBUG_LOGFILE_SIZE) {
        free(req);
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    req->opCode = settings->opCode;
    req->level = settings->level;
    req->logClass = settings->logClass;
    req->options = settings->options;
    // The whole field is copied; the check above ensures a terminator lies inside it.
    memcpy(req->logFileName, settings->logFileName, sizeof req->logFileName);
    char hostName[DEBUG_HOST_SIZE] = " ";
    static char empty[] = "";
    req->hostName = hostName;
    req->extraText = settings->extraText ? settings->extraText : empty;
    int rc = callLdm_(LDM_DEBUGREQ, req, xdr_debugReq, nullptr, nullptr, host, 0, nullptr);
    free(req);
    return rc < 0 ? -1 : 0;
}

int qm_ldmLocalInt_(int value, int noReply) {
    // LDM_LOCAL is added under a virtual host name or cluster, before the environment is read.
    int options = noReply ? LDM_NO_REPLY : 0;
    if (getenv("VIRTUAL_HOSTNAME") || virtualCluster) options |= LDM_LOCAL;
    if (initenv_(nullptr, nullptr) < 0) return -1;
    const char *simplified = genParams_[TAV_SIMPLIFIED_WEM].value;
    // Callers other than root are refused unless ldm debugging is configured or TAV_SIMPLIFIED_WEM
    // is y in any case.
    if (!genParams_[TAV_LDM_DEBUG].value && getuid() != 0 &&
        !(simplified && strcasecmp(simplified, "y") == 0)) {
        qmerrno = QME_LDM_DENIED;
        return -1;
    }
    const char *me = qm_getmyhostname2();
    if (!me) return -1;
    std::string self = me;
    // The lambda adapts xdr_int to the three-argument body-writer form; the unary + makes it a
    // plain function pointer.
    return callLdm_(
               LDM_LOCAL_INT, &value, +[](XDR *x, int *v, qmHeader *) { return xdr_int(x, v); },
               nullptr, nullptr, self.c_str(), options, nullptr) < 0
               ? -1
               : 0;
}

int qm_ldmAutoShutdown_() {
    // Returns 0 without asking when auto shutdown is not enabled (y in any case) or this host's
    // name is unknown.
    if (initenv_(nullptr, nullptr) < 0) return -1;
    const char *on = genParams_[TAV_ENABLE_AUTO_DAEMON_SHUTDOWN].value;
    if (!on || strcasecmp(on, "y") != 0) return 0;
    const char *me = qm_getmyhostname2();
    if (!me) return 0;
    std::string self = me;
    if (callLdm_(LDM_AUTO_SHUTDOWN, nullptr, nullptr, nullptr, nullptr, self.c_str(), LDM_LOCAL,
                 nullptr) < 0)
        return qmerrno == QME_NOT_CONSUMABLE ? 1 : 0;
    return 0;
}

int qm_ldmLiveReconfig_(ldmParamList *list) {
    // count and flags must be positive and every params entry non-null. The request and its block
    // both go to the master.
    if (!list) return -1;
    bool ok = list->count > 0 && list->params && list->flags > 0;
    for (int i = 0; ok && i < list->count; ++i) ok = list->params[i] != nullptr;
    if (!ok) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    const char *master = qm_getmastername();
    if (!master) return -1;
    std::string masterName = master;
    liveReconfigReq_ request{masterName.c_str(), list};
    return callLdm_(LDM_LIVE_RECONFIG, &request, xdr_liveReconfigReq_, nullptr, nullptr,
                    masterName.c_str(), 0, nullptr) < 0
               ? -1
               : 0;
}
