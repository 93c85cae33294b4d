// The calls that change an ldm rather than ask it: restart or shut down the ldm of a host,
// remove a host from the cluster, lock and unlock a host, send debug settings, pass an integer
// or two strings to a host's ldm, hand a live-reconfiguration list to the master, and ask the
// local ldm whether the daemons may shut down by themselves. Most prove the caller's identity
// with an authentication block the external authenticator fills; the ldm judges it. Each returns
// 0, or -1 with qmerrno set.
#pragma once

#include "base/ldm/ldm_xdr.h"
#include "base/net/qm_xdr.h"

// Operations of qm_ldmcontrol.
enum {
    LDM_OP_RESTART = 1,
    LDM_OP_SHUTDOWN = 2,
    LDM_OP_REMOVE = 3,
    LDM_OP_CONTROL_5 = 5,
};
// A lock without a duration lasts 900 days.
inline constexpr long LDM_LOCK_FOREVER = 77760000;

int qm_ldmcontrol(const char *host, int operation);
int qm_removeHost_(const char *host);
int qm_ldmHostInt_(const char *host, int value);
int qm_ldmHostStrings_(const char *host, const char *text1, const char *text2);
int qm_lockHost_(long duration);
int qm_unlockHost_();
int qm_lockHostOf_(long duration, const char *host);
int qm_unlockHostOf_(const char *host);
int ldmLockReq_(int lockOn, long duration, const char *host);
// The four ints, the log-file name and the extra text of settings go to the host's ldm.
int qm_ldmdebug(const debugReq *settings, const char *host);
int qm_ldmLocalInt_(int value, int noReply);
// 1 when the local ldm lets the daemons shut down by themselves, 0 when not, -1 on failure.
int qm_ldmAutoShutdown_();
int qm_ldmLiveReconfig_(ldmParamList *list);

// Body writers of the authenticated requests 54, 55, 57 and 58: the block authenticated for
// the record's peer, then the request's own fields.
struct removeHostReq_ {
    const char *host;
};
struct hostIntReq_ {
    const char *peer;
    int value;
};
struct hostStringsReq_ {
    const char *peer;
    const char *text1;
    const char *text2;
};
struct liveReconfigReq_ {
    const char *peer;
    ldmParamList *list;
};
bool_t xdr_removeHostReq_(XDR *xdrs, removeHostReq_ *request, qmHeader *header);
bool_t xdr_hostIntReq_(XDR *xdrs, hostIntReq_ *request, qmHeader *header);
bool_t xdr_hostStringsReq_(XDR *xdrs, hostStringsReq_ *request, qmHeader *header);
bool_t xdr_liveReconfigReq_(XDR *xdrs, liveReconfigReq_ *request, qmHeader *header);
