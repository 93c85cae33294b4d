// The ldm call layer: every request the base library sends to a load-information daemon goes
// through callLdm_, which frames it behind the base header, picks the transport and the target
// (the local ldm, the master, a named host, or a probe of the server hosts), sends, waits,
// retries, follows wrong-master replies, maps a failure reply code to qmerrno and decodes the
// reply body. Single-threaded and blocking; its state lives in process globals between calls.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "base/ldm/ldm_xdr.h"
#include "base/net/qm_header.h"

// Options of callLdm_.
enum {
    LDM_NO_REPLY = 1,      // UDP only: return once the datagram is sent
    LDM_LOCAL = 2,         // the local ldm over PRIMARY, unless server hosts are configured
    LDM_USE_TCP = 4,       // the master over TCP
    LDM_KEEP_CONN = 8,     // keep the TCP channel after the reply
    LDM_HOST_PRIMARY = 16  // with a host name: over PRIMARY instead of UNBOUND
};

// Channel slots.
enum ldmChannelIndex { PRIMARY = 0, MASTER = 1, UNBOUND = 2, TCP = 3 };
inline constexpr int LDM_NCHANS = 4;
// Reply code of a wrong-master reply.
inline constexpr int LDME_WRONG_MASTER = 2;

inline constexpr int LDM_REQ_BUFSIZE = 131072;
inline constexpr int LDM_REPLY_BUFSIZE = 262144;
inline constexpr int LDM_DGRAM_MAX = 8192;

extern int ldmchans_[LDM_NCHANS];
extern struct sockaddr_storage sockIds_[LDM_NCHANS];
extern masterInfo masterInfo_;
extern int masterknown_;
extern int qmt_ldm_version;
extern int ldmConnTimeout;
extern int ldmRecvTimeout;
extern int ldmAddrFamily;
extern int ldmTcpBusy;

// Bounds every wait of the calls made from now on (receives, connects, the
// pauses between retries, nested calls) to end within `ms` milliseconds; a
// call still waiting then fails with QME_TIME_OUT. 0 lifts the bound. For a
// caller that must not stall, such as a daemon's main loop.
void setLdmDeadline_(int ms);

// Brings a QMT key and its TAV twin into step: the TAV value wins while TAV is on.
void syncLdmParamPair_(int qmtKey, int tavKey);

// xdr_stringLen as a body coder.
bool_t xdr_stringLenBody_(XDR *xdrs, stringLen *record, qmHeader *header);

namespace ldm_call_detail {
using qm_xdr_detail::Body;
int callLdm(int reqCode, const Body *request, const Body *reply, const char *host, int options,
            qmHeader *replyHeaderOut);
template <class T>
Body body(T *record, qmXdrCoder_t<T> coder) {
    return qm_xdr_detail::body<T>(record, coder);
}
}  // namespace ldm_call_detail

// Sends request reqCode with the request record (null: no body) and decodes an OK reply into
// reply (null: not decoded). 0 on an OK reply, -1 with qmerrno set otherwise; with LDM_NO_REPLY
// over UDP, 0 once sent. replyHeaderOut, when given, receives the reply header.
template <class Req, class Rep>
int callLdm_(int reqCode, Req *request, qmXdrCoder_t<Req> xdrRequest, Rep *reply,
             qmXdrCoder_t<Rep> xdrReply, const char *host, int options, qmHeader *replyHeaderOut) {
    auto req = ldm_call_detail::body<Req>(request, xdrRequest);
    auto rep = ldm_call_detail::body<Rep>(reply, xdrReply);
    return ldm_call_detail::callLdm(reqCode, request && xdrRequest ? &req : nullptr,
                                    reply && xdrReply ? &rep : nullptr, host, options,
                                    replyHeaderOut);
}
template <class Rep>
int callLdm_(int reqCode, std::nullptr_t, std::nullptr_t, Rep *reply, qmXdrCoder_t<Rep> xdrReply,
             const char *host, int options, qmHeader *replyHeaderOut) {
    auto rep = ldm_call_detail::body<Rep>(reply, xdrReply);
    return ldm_call_detail::callLdm(reqCode, nullptr, reply && xdrReply ? &rep : nullptr, host,
                                    options, replyHeaderOut);
}
template <class Req>
int callLdm_(int reqCode, Req *request, qmXdrCoder_t<Req> xdrRequest, std::nullptr_t,
             std::nullptr_t, const char *host, int options, qmHeader *replyHeaderOut) {
    auto req = ldm_call_detail::body<Req>(request, xdrRequest);
    return ldm_call_detail::callLdm(reqCode, request && xdrRequest ? &req : nullptr, nullptr, host,
                                    options, replyHeaderOut);
}
inline int callLdm_(int reqCode, std::nullptr_t, std::nullptr_t, std::nullptr_t, std::nullptr_t,
                    const char *host, int options, qmHeader *replyHeaderOut) {
    return ldm_call_detail::callLdm(reqCode, nullptr, nullptr, host, options, replyHeaderOut);
}
// callLdm_ with LDM_USE_TCP added.
template <class Req, class Rep>
int callLdmViaTcp_(int reqCode, Req *request, qmXdrCoder_t<Req> xdrRequest, Rep *reply,
                   qmXdrCoder_t<Rep> xdrReply, const char *host, int options,
                   qmHeader *replyHeaderOut) {
    return callLdm_(reqCode, request, xdrRequest, reply, xdrReply, host, options | LDM_USE_TCP,
                    replyHeaderOut);
}

// One TCP exchange with the master; the reply body (owned by the caller) in *replyBodyOut.
int callLdmTcp_(char *requestBytes, char **replyBodyOut, int requestLength, qmHeader *replyHeader,
                int options);
// One UDP exchange; on 0 without LDM_NO_REPLY the reply datagram lies in replyBuffer.
int callLdmUdp_(char *requestBytes, char *replyBuffer, int requestLength, qmHeader *requestHeader,
                const char *host, int options);
// Tries each host of QMT_SERVER_HOSTS.
int callLdmServerHosts(char *requestBytes, char *replyBuffer, int requestLength,
                       qmHeader *requestHeader, int options);
// One TCP exchange with the ldm of a named host over a fresh connection; the body length, or -1.
int cmdCallLDM_(const char *host, char *requestBytes, int requestLength, char **replyBodyOut,
                qmHeader *replyHeader);

// Closes the channel of a slot when it is open, so the next request makes a new one.
void closeLdmChan_(int slot);

int getRetryNum();
int getLdmAddrFamily_();
void freeLdmHostList_();
void setMasterProbe_(int on);
int getMasterProbe_();
void setLdmProbeMode_(int on);
int getLdmProbeMode_();

int initLdmAddrs_();
int getLdmTcpPort_();
int newLdmUdpChan_(const struct sockaddr_storage *peer);
int rcvLdmDgram_(int chan, char *buffer);
void ldmReplyErrno_(int code);

// The cluster name (kept once fetched) and the master's name (asked every call), in static
// buffers; null with qmerrno set.
char *qm_getclustername();
char *qm_getmastername();
int getname_(int code, char *buffer, int size);
