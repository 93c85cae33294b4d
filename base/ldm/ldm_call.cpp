/*
 * Carries every ldm request. callLdm encodes the header and body into a send buffer and passes it
 * to the TCP path (callLdmTcp_) or the UDP path (callLdmUdp_, with callLdmServerHosts as a
 * fallback). It retries up to getRetryNum times, one second apart, then decodes the reply header
 * and body. Channels and peer addresses sit in the slot arrays ldmchans_ and sockIds_;
 * initLdmAddrs_ sets them up on the first call, and they are reused across calls. A WRONG_MASTER
 * reply makes either path store the new master in the MASTER and TCP slots. An optional deadline
 * from setLdmDeadline_ caps every connect, receive and retry pause.
 */
#include "base/ldm/ldm_call.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/ldm/ldm_log.h"
#include "base/ldm/master_list.h"
#include "base/names/hostcache.h"
#include "base/names/hostent_cache.h"
#include "base/net/channel.h"
#include "base/net/fixed_io.h"
#include "base/net/sockaddr.h"

// One channel per slot; -1 means closed, and the next send or connect opens a new one.
int ldmchans_[LDM_NCHANS] = {-1, -1, -1, -1};
// One peer address per slot, kept across calls; a closed channel reconnects to the same address.
struct sockaddr_storage sockIds_[LDM_NCHANS];
masterInfo masterInfo_;
// Set to 1 whenever a master address has been stored.
int masterknown_ = 0;
// Version field of the last reply header callLdm decoded, whether or not it reported success.
int qmt_ldm_version = -1;
// Seconds, like ldmRecvTimeout; initLdmAddrs_ replaces both from QMT_API_CONNTIMEOUT and
// QMT_API_RECVTIMEOUT.
int ldmConnTimeout = 5;
int ldmRecvTimeout = 20;
// Chosen by initLdmAddrs_; while it is -1, the TCP path and new UDP channels refuse to run.
int ldmAddrFamily = -1;
// Set during the TCP retry loop. A UDP call made meanwhile, such as the master lookup
// qm_getmastername makes from inside callLdmTcp_, makes one try only.
int ldmTcpBusy = 0;

namespace {

using namespace ldm_log;

// Monotonic milliseconds by which every wait ends; 0 when unbounded.
long long deadlineMs = 0;

// Monotonic time, so a change of the wall clock never moves a deadline.
long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A configured wait cut to what the deadline leaves (at least 1 ms).
int boundedWait(int configuredMs) {
    // Example: a 20 s receive wait with 3 s left gives 3000. Once the deadline has passed it gives
    // 1, so the wait ends at once and never turns into no limit.
    if (deadlineMs == 0) return configuredMs;
    const long long left = std::max(1LL, deadlineMs - monotonicMs());
    return static_cast<int>(std::min<long long>(configuredMs, left));
}

bool pastDeadline() {
    return deadlineMs != 0 && monotonicMs() >= deadlineMs;
}

// The pause between two tries, or false (QME_TIME_OUT) when the deadline
// leaves no room for another.
bool pauseBeforeRetry() {
    // More than one second must be left, because the pause itself takes one.
    if (deadlineMs != 0 && deadlineMs - monotonicMs() <= 1000) {
        qmerrno = QME_TIME_OUT;
        return false;
    }
    sleepMs_(1000);
    return true;
}

// True until initLdmAddrs_ succeeds; callLdm runs the set-up only while it holds.
bool firstCall = true;
// -1 until getRetryNum reads QMT_LDM_API_NTRIES; the answer is cached after that.
int retryNum = -1;
// Built from the master list by the first UDP call. ldmHostListOwned is true only when it was
// allocated; otherwise it points at the parameter's own text, which freeLdmHostList_ must not
// free.
char *ldmHostList = nullptr;
bool ldmHostListOwned = false;
// While set, a hostless UDP call probes the server hosts even when a MASTER channel is open.
int probeMode = 0;
// While set, qm_getmastername turns probe mode on around its lookup.
int masterProbe = 0;

// Frees on every exit of a call.
struct Buffers {
    // Freed on destruction, so every early return in callLdm leaves without a leak; tcpBody is the
    // reply body handed over by callLdmTcp_.
    char *send = nullptr;
    char *recv = nullptr;
    char *tcpBody = nullptr;
    ~Buffers() {
        free(send);
        free(recv);
        free(tcpBody);
    }
};

void closeSlot(int slot) {
    // The slot's address is left alone, so the next use reconnects to the same peer.
    if (ldmchans_[slot] >= 0) chanClose_(ldmchans_[slot]);
    ldmchans_[slot] = -1;
}

bool isAnyAddr(const sockaddr_storage *addr) {
    if (addr->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (addr->ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
    // Any other family also counts as unset, so a zeroed slot reads as a master still to be found.
    return true;
}

void setAnyAddr(sockaddr_storage *addr, int family) {
    *addr = sockaddr_storage{};
    addr->ss_family = static_cast<sa_family_t>(family);
}

void setLoopback(sockaddr_storage *addr, int family, uint16_t portNet) {
    *addr = sockaddr_storage{};
    // portNet is already in network order; any family other than AF_INET6 gets the IPv4 loopback.
    if (family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(addr);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        s6->sin6_port = portNet;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(addr);
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s4->sin_port = portNet;
    }
}

// Puts the address (port kept from the slot, or the given one in network order) into a slot.
void takeAddr(int slot, const sockaddr *addr, socklen_t len, int portNet) {
    // The old port is read before the slot is cleared and is put back when portNet is -1.
    int keep = sockaddr_getPort(&sockIds_[slot]);
    sockIds_[slot] = sockaddr_storage{};
    // At most sizeof(sockaddr_storage) bytes are copied, whatever len says.
    memcpy(&sockIds_[slot], addr, std::min<size_t>(len, sizeof(sockaddr_storage)));
    sockaddr_setPort(&sockIds_[slot], portNet >= 0 ? portNet : keep);
}

// The number after the first ':' of a host name, or -1.
int portOfName(const char *host) {
    // Only an all-digit suffix counts: "node1:7000" gives 7000, while "node1:x" and "node1" give
    // -1.
    const char *colon = strchr(host, ':');
    if (!colon || !isDigitStr_(colon + 1)) return -1;
    return atoi(colon + 1);
}

// Resolves a host name for a slot; with the virtual cluster on, only the part before ':'.
addrinfo *resolve(const char *host) {
    // Under a virtual cluster the ':' suffix is left out of the lookup; callLdmUdp_ reads it as a
    // port instead.
    if (virtualCluster || getenv("VIRTUAL_HOSTNAME")) {
        std::string name(host, strcspn(host, ":"));
        return ns_getAddrinfoByName_(name.c_str());
    }
    return ns_getAddrinfoByName_(host);
}

// Stores the master named by masterInfo_ in the MASTER and TCP slots; false when its name does
// not resolve. `changed` tells whether the address differs from the MASTER slot's.
bool learnMaster(bool *changed) {
    // The first address of the list is used. changed is worked out before takeAddr overwrites the
    // MASTER slot. MASTER keeps its UDP port, and TCP takes the port masterInfo_ names.
    addrinfo *list = resolve(masterInfo_.hostName);
    if (!list) return false;
    sockaddr_storage addr{};
    memcpy(&addr, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof addr));
    *changed = sockaddr_cmpAddr(&addr, &sockIds_[MASTER]) != 0;
    takeAddr(MASTER, list->ai_addr, list->ai_addrlen, -1);
    takeAddr(TCP, list->ai_addr, list->ai_addrlen, masterInfo_.port);
    freeDupAddrinfo(list);
    return true;
}

int newChan(int type) {
    // Only a datagram channel opened by root asks for a reserved port.
    return chanClientSocketExt_(ldmAddrFamily, type, 0,
                                type == SOCK_DGRAM && geteuid() == 0 ? CHAN_OPT_RESERVED_PORT : 0);
}

bool decodeReplyHeader(XDR *x, qmHeader *h) {
    if (!xdr_qmHeader(x, h)) {
        qmerrno = QME_XDR;
        return false;
    }
    return true;
}

// One request out and its reply in over a stream channel, within the receive time-out.
int exchange(int chan, char *requestBytes, int requestLength, qmHeader *replyHeader,
             chanBuf *reply) {
    // The single buffer is linked to itself both ways, forming a list of one.
    chanBuf request{};
    request.next = request.prev = &request;
    request.data = requestBytes;
    request.len = requestLength;
    return chanRpc_(chan, &request, reply, replyHeader, boundedWait(ldmRecvTimeout * 1000));
}

// Rest of the probe list after the first word is taken off; "" when nothing is left.
bool moreWords(const char *cursor) {
    // True while anything other than blanks, tabs and newlines is left; a null cursor means the
    // list is used up.
    return cursor && cursor[strspn(cursor, " \t\n")] != '\0';
}

}  // namespace

bool_t xdr_stringLenBody_(XDR *xdrs, stringLen *record, qmHeader *) {
    // Adapts xdr_stringLen to the body-writer signature; the header is ignored.
    return xdr_stringLen(xdrs, record);
}

void syncLdmParamPair_(int qmtKey, int tavKey) {
    // The argument order flips with tavEnabled; callers read the TAV key afterwards in both cases.
    if (tavEnabled)
        syncParamPair_(&genParams_[qmtKey], &genParams_[tavKey]);
    else
        syncParamPair_(&genParams_[tavKey], &genParams_[qmtKey]);
}

// ---- Set-up ----------------------------------------------------------------------------------

namespace {

// The ldm port for the protocol in host order, or -1 with qmerrno 26.
int ldmPort(const char *proto) {
    // Both pairs are synced before the TAV values are read.
    syncLdmParamPair_(QMT_LDM_PORT, TAV_LDM_PORT);
    syncLdmParamPair_(QMT_LDM_DEBUG, TAV_LDM_DEBUG);
    const char *port = genParams_[TAV_LDM_PORT].value;
    if (port) {
        // Only the low 16 bits count: 65536 becomes 0 and is refused, and 70000 becomes 4464.
        int p = static_cast<int>(strtol(port, nullptr, 10) & 0xffff);
        if (p == 0) {
            qmerrno = QME_LDM_NOT_REGISTERED;
            return -1;
        }
        return p;
    }
    // With ldm debugging configured and no port set, the fixed 36000 is used instead of the
    // services lookup.
    if (genParams_[TAV_LDM_DEBUG].value) return 36000;
    servent *s = getservbyname("ldm", proto);
    if (!s) {
        qmerrno = QME_LDM_NOT_REGISTERED;
        return -1;
    }
    // getservbyname gives the port in network order, hence ntohs.
    return ntohs(static_cast<uint16_t>(s->s_port));
}

int timeoutOf(int key, int fallback) {
    const char *v = genParams_[key].value;
    if (!v) return fallback;
    // A value below 1, including text that atoi reads as 0, falls back to the default.
    int n = atoi(v);
    return n < 1 ? fallback : n;
}

}  // namespace

int initLdmAddrs_() {
    syncLdmParamPair_(QMT_LDM_PORT, TAV_LDM_PORT);
    syncLdmParamPair_(QMT_LDM_DEBUG, TAV_LDM_DEBUG);
    // The environment is read only when no port is configured yet.
    if (!genParams_[TAV_LDM_PORT].value && initenv_(nullptr, nullptr) < 0) return -1;
    // The UDP service entry decides the slots' port; TCP asks getLdmTcpPort_ instead.
    int port = ldmPort("udp");
    if (port < 0) return -1;
    ldmAddrFamily = getLdmAddrFamily_();
    if (ldmAddrFamily < 0) return -1;
    // The TCP slot starts as the any-address, which callLdmTcp_ reads as a master still to be
    // found.
    setAnyAddr(&sockIds_[TCP], ldmAddrFamily);
    ldmchans_[TCP] = -1;
    // All three UDP slots start at the loopback on the ldm port, so LDM_LOCAL calls reach this
    // host's ldm.
    for (int slot : {PRIMARY, MASTER, UNBOUND}) {
        setLoopback(&sockIds_[slot], ldmAddrFamily, htons(static_cast<uint16_t>(port)));
        ldmchans_[slot] = -1;
    }
    // Cleared only after every step above has succeeded, so a failed set-up runs again on the next
    // call.
    firstCall = false;
    ldmConnTimeout = timeoutOf(QMT_API_CONNTIMEOUT, 5);
    ldmRecvTimeout = timeoutOf(QMT_API_RECVTIMEOUT, 20);
    return 0;
}

void setLdmDeadline_(int ms) {
    // 0 or a negative value removes the deadline.
    deadlineMs = ms > 0 ? monotonicMs() + ms : 0;
}

int getLdmTcpPort_() {
    return ldmPort("tcp");
}

int getLdmAddrFamily_() {
    // IPv4 counts as usable for any non-zero answer, IPv6 only for a positive one.
    bool v4 = ipv4Usable_() != 0;
    bool v6 = ipv6Usable_() > 0;
    if (v4 && v6) {
        syncLdmParamPair_(QMT_DUALSTACK_PREFER_IPV6, TAV_DUALSTACK_PREFER_IPV6);
        const char *prefer = genParams_[TAV_DUALSTACK_PREFER_IPV6].value;
        // When both are usable, IPv6 is chosen only if the preference reads y in any case.
        return prefer && strcasecmp(prefer, "y") == 0 ? AF_INET6 : AF_INET;
    }
    if (v4) return AF_INET;
    if (v6) return AF_INET6;
    return -1;
}

int getRetryNum() {
    if (retryNum >= 0) return retryNum;
    const char *v = genParams_[QMT_LDM_API_NTRIES].value;
    retryNum = 1;
    if (v) {
        // Accepts 1 to 65535 written in digits only. "0", "70000" or "3x" log the error and keep
        // 1.
        long n = isDigitStr_(v) && strlen(v) < 10 ? strtol(v, nullptr, 10) : -1;
        if (n > 0 && n < 65536)
            retryNum = static_cast<int>(n);
        else
            qm_log(LOG_ERR,
                   "%s: The value you set for QMT_LDM_API_NTRIES <%s> is not valid. Valid values "
                   "are between 1 and 65535. The default value of 1 is being applied instead",
                   "getRetryNum", v);
    }
    if (logclass & (LC_TRACE | LC_COMM)) qm_log(LOG_DEBUG, "QMT_LDM_API_NTRIES is %d", retryNum);
    return retryNum;
}

void closeLdmChan_(int slot) {
    // Slots outside the table are ignored.
    if (slot >= 0 && slot < LDM_NCHANS) closeSlot(slot);
}

void freeLdmHostList_() {
    if (ldmHostListOwned) free(ldmHostList);
    ldmHostList = nullptr;
    ldmHostListOwned = false;
}

void setMasterProbe_(int on) {
    masterProbe = on;
}
int getMasterProbe_() {
    return masterProbe;
}
void setLdmProbeMode_(int on) {
    probeMode = on;
}
int getLdmProbeMode_() {
    return probeMode;
}

int newLdmUdpChan_(const struct sockaddr_storage *peer) {
    if (ldmAddrFamily < 0) return -1;
    int chan = newChan(SOCK_DGRAM);
    if (chan < 0) return -1;
    // Without a peer the channel stays unconnected, so it can read replies from any server.
    if (peer && chanConnectExt_(chan, peer, 0, 0) < 0) {
        chanClose_(chan);
        return -1;
    }
    return chan;
}

int rcvLdmDgram_(int chan, char *buffer) {
    // Waits at most the receive time-out, cut to the deadline; buffer must hold LDM_DGRAM_MAX
    // bytes.
    return chanRcvDgramExt_(chan, buffer, LDM_DGRAM_MAX, nullptr,
                            boundedWait(ldmRecvTimeout * 1000));
}

void ldmReplyErrno_(int code) {
    static const struct {
        int code, err;
    } table[] = {
        {2, 4},    {3, 21},   {4, 10},   {5, 11},   {6, 3},    {7, 6},    {8, 4},
        {9, 14},   {10, 15},  {11, 16},  {12, 19},  {13, 17},  {14, 18},  {15, 56},
        {16, 57},  {17, 58},  {18, 59},  {21, 66},  {22, 64},  {24, 90},  {25, 89},
        {26, 101}, {28, 111}, {29, 118}, {30, 119}, {31, 120}, {32, 121}, {33, 25},
        {34, 80},  {35, 122}, {37, 123}, {38, 124}, {39, 125}, {40, 127}, {41, 128},
    };
    // Codes in the table map to their qmerrno; any other code becomes code + 10000, so 50 gives
    // 10050.
    for (const auto &row : table)
        if (row.code == code) {
            qmerrno = row.err;
            return;
        }
    qmerrno = code + 10000;
}

// ---- TCP -------------------------------------------------------------------------------------

int callLdmTcp_(char *requestBytes, char **replyBodyOut, int requestLength, qmHeader *replyHeader,
                int options) {
    static const char *fn = "callLdmTcp_";
    if (logclass & (LC_TRACE | LC_COMM))
        qm_log(LOG_DEBUG2, "%s: Entering...req_size=%d", fn, requestLength);
    *replyBodyOut = nullptr;
    // Set once the master has been looked up again; the loop therefore tries at most twice.
    bool retried = false;
    // An unset TCP address means no master is known yet. qm_getmastername fills the TCP slot
    // through getname_, and its failure ends the call.
    if (isAnyAddr(&sockIds_[TCP]) && !qm_getmastername()) return -1;
    for (;;) {
        if (ldmAddrFamily < 0) return -1;
        if (ldmchans_[TCP] < 0) {
            int chan = chanClientSocketExt_(sockIds_[TCP].ss_family, SOCK_STREAM, 0, 0);
            if (chan < 0) return -1;
            ldmchans_[TCP] = chan;
            // The channel sits in the slot before connecting, so closeSlot cleans it up on
            // failure.
            if (chanConnectExt_(chan, &sockIds_[TCP], boundedWait(ldmConnTimeout * 1000), 0) < 0) {
                int err = errno;
                if (logclass & (LC_TRACE | LC_COMM)) {
                    char text[256];
                    if (!sockaddr_ntop(&sockIds_[TCP], text, sizeof text, 1)) text[0] = '\0';
                    qm_log(LOG_DEBUG, "%s: failed in connecting to ldmChans_[TCP]=<%d> <%s>", fn,
                           chan, text);
                }
                // A refused connection flags masterLdmDown unless this host is a master candidate.
                // Refused and unreachable both get one fresh master lookup.
                if (err == ECONNREFUSED || err == ENETUNREACH) {
                    if (err == ECONNREFUSED) {
                        qmerrno = QME_LDM_DOWN;
                        if (!isLocalMasterCandidate_()) masterLdmDown = 1;
                    }
                    if (!retried) {
                        // Learn the master again once; its failure leaves this one's cause.
                        int savedErr = qmerrno, savedDown = masterLdmDown;
                        if (qm_getmastername()) {
                            retried = true;
                            // Closing the slot makes the next turn connect to the address getname_
                            // has just stored.
                            closeSlot(TCP);
                            continue;
                        }
                        qmerrno = savedErr;
                        masterLdmDown = savedDown;
                    }
                }
                // The address is cleared, so the next call starts with a master lookup.
                setAnyAddr(&sockIds_[TCP], sockIds_[TCP].ss_family);
                closeSlot(TCP);
                return -1;
            }
        }
        chanBuf reply{};
        if (exchange(ldmchans_[TCP], requestBytes, requestLength, replyHeader, &reply) < 0) {
            closeSlot(TCP);
            return -1;
        }
        *replyBodyOut = reply.data;
        int code = replyHeader->reqCode;
        // Reply code 8 is reported as an unknown master, and its body is dropped.
        if (code == 8) {
            qmerrno = QME_MASTER_UNKNOWN;
            free(*replyBodyOut);
            *replyBodyOut = nullptr;
            closeSlot(TCP);
            return -1;
        }
        if (code != LDME_WRONG_MASTER) {
            // LDM_KEEP_CONN leaves the stream open for the next request.
            if (!(options & LDM_KEEP_CONN)) closeSlot(TCP);
            return 0;
        }
        XDR x;
        // A reply without a body decodes from a zero-length stream, so xdr_masterInfo fails
        // instead of reading the request.
        xdrmem_create(&x, reply.data ? reply.data : requestBytes, reply.data ? reply.len : 0,
                      XDR_DECODE);
        bool decoded = xdr_masterInfo(&x, &masterInfo_, replyHeader);
        xdr_destroy(&x);
        free(*replyBodyOut);
        *replyBodyOut = nullptr;
        bool changed = false;
        bool resolved = decoded && learnMaster(&changed);
        // Example: a master that decodes but cannot be resolved gives QME_MASTER_UNKNOWN; one that
        // resolves to the same address gives QME_TIME_OUT.
        if (!resolved || !changed) {
            // The same master named again would only send us round in a circle.
            qmerrno = !decoded ? QME_XDR : !resolved ? QME_MASTER_UNKNOWN : QME_TIME_OUT;
            closeSlot(TCP);
            return -1;
        }
        masterknown_ = 1;
        closeSlot(TCP);
        closeSlot(MASTER);
        // A second redirection after a retry is reported as the ldm down instead of being followed
        // again.
        if (retried) {
            qmerrno = QME_LDM_DOWN;
            if (!isLocalMasterCandidate_()) masterLdmDown = 1;
            return -1;
        }
        // The next turn connects to the TCP address learnMaster has just stored.
        retried = true;
    }
}

// ---- UDP -------------------------------------------------------------------------------------

int callLdmUdp_(char *requestBytes, char *replyBuffer, int requestLength, qmHeader *requestHeader,
                const char *host, int options) {
    static const char *fn = "callLdmUdp_()";
    const int reqCode = requestHeader->reqCode;
    // timedOutOnce allows one more send on PRIMARY after a time-out. probing marks replies that
    // may come from several hosts. resent allows one reopened channel after QME_MSG_SYS.
    bool timedOutOnce = false, probing = false, resent = false;
    // The master the last WRONG_MASTER reply switched to; the same master named twice with the
    // channel open ends the chase.
    sockaddr_storage lastSwitched{};
    bool switched = false;

    const char *serverList = genParams_[QMT_SERVER_HOSTS].value;
    syncLdmParamPair_(QMT_MASTER_LIST, TAV_MASTER_LIST);
    const char *masterList = genParams_[TAV_MASTER_LIST].value;
    if (!ldmHostList && masterList && *masterList) {
        // The server list starts with the second master candidate and ends with the first.
        char *cursor = const_cast<char *>(masterList);
        char *first = nextWord_(&cursor);
        // Sized for the list, one extra blank and the terminator. If allocation fails, the list is
        // used as configured, in its own order and not owned.
        char *list = first ? static_cast<char *>(malloc(strlen(masterList) + 2)) : nullptr;
        if (list) {
            std::string firstWord = first;
            snprintf(list, strlen(masterList) + 2, "%s %s", cursor ? cursor : "",
                     firstWord.c_str());
            ldmHostList = list;
            ldmHostListOwned = true;
        } else {
            ldmHostList = const_cast<char *>(masterList);
        }
    }
    // QMT_SERVER_HOSTS takes precedence; the reordered master list is used only without it.
    if (!serverList) serverList = ldmHostList;

    int slot;
    // Probed from a copy, so nextWord_ can move through it without touching the parameter.
    std::string probeList = serverList ? serverList : "";
    char *probeCursor = probeList.data();

    // Sends to the remaining server hosts, 20 ms apart, until a reply is waiting.
    auto probeMore = [&] {
        // Each remaining host gets the request with LDM_NO_REPLY through a recursive call. The
        // loop stops when a reply is readable on UNBOUND, the list runs out, or only blanks
        // remain.
        for (;;) {
            timeval tv{0, 20000};
            if (ldmchans_[UNBOUND] >= 0 && rd_select_(chanSock_(ldmchans_[UNBOUND]), &tv) > 0)
                return;
            char *word = nextWord_(&probeCursor);
            if (!word) return;
            std::string next = word;
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG1, "%s: Multicasting, calling ldm on host <%s>, reqCode <%d>", fn,
                       next.c_str(), reqCode);
            // A call with a host and no LDM_HOST_PRIMARY sends on the UNBOUND channel, which is
            // where the replies are read.
            if (callLdmUdp_(requestBytes, replyBuffer, requestLength, requestHeader, next.c_str(),
                            LDM_NO_REPLY) < 0 &&
                (logclass & LC_COMM))
                qm_log(LOG_DEBUG, "%s: callLdmUdp_(%s) failed, %s", fn, next.c_str(), qm_errtext());
            if (!moreWords(probeCursor)) return;
        }
    };

    // Routes: a local call with no server list uses PRIMARY; a named host uses UNBOUND, or PRIMARY
    // with LDM_HOST_PRIMARY. Otherwise MASTER is used when its channel is open outside probe mode,
    // or when there is no server list. Anything else probes the servers.
    if ((options & LDM_LOCAL) && !serverList) {
        slot = PRIMARY;
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG1, "%s: Calling ldm using PRIMARY socket, reqCode <%d>", fn, reqCode);
        // Under a virtual host name, a port after ':' in host redirects the PRIMARY slot.
        if ((getenv("VIRTUAL_HOSTNAME") || virtualCluster) && host && portOfName(host) >= 0)
            sockaddr_setPort(&sockIds_[PRIMARY], htons(static_cast<uint16_t>(portOfName(host))));
    } else if (host) {
        addrinfo *list = resolve(host);
        if (!list) {
            qmerrno = QME_BAD_HOST;
            return -1;
        }
        sockaddr_storage addr{};
        memcpy(&addr, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof addr));
        if (options & LDM_HOST_PRIMARY) {
            slot = PRIMARY;
            if (logclass & LC_XDR)
                qm_log(LOG_DEBUG1,
                       " %s: Calling ldm on host <%s> using PRIMARY socket, reqCode <%d>", fn, host,
                       reqCode);
            // A different host closes the PRIMARY channel; its address is replaced below.
            if (sockaddr_cmpAddr(&addr, &sockIds_[PRIMARY]) != 0) closeSlot(PRIMARY);
        } else {
            slot = UNBOUND;
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG1,
                       "%s: Calling ldm on host <%s> using UNBOUND socket, reqCode <%d>", fn, host,
                       reqCode);
        }
        int port = portOfName(host);
        // Without a port in the name, the slot takes PRIMARY's port, the ldm port set-up stored.
        takeAddr(
            slot, list->ai_addr, list->ai_addrlen,
            port >= 0 ? htons(static_cast<uint16_t>(port)) : sockaddr_getPort(&sockIds_[PRIMARY]));
        freeDupAddrinfo(list);
    } else if ((ldmchans_[MASTER] >= 0 && !probeMode) || !serverList) {
        slot = MASTER;
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG1, "%s: Calling master ldm, reqCode <%d>", fn, reqCode);
    } else {
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG1, "%s: Multicasting, calling ldm on localhost, reqCode <%d>", fn,
                   reqCode);
        const char *me = qm_getmyhostname2();
        if (!me || !*me) return -1;
        std::string self = me;
        // The local host is asked first, then the remaining servers; every send goes out on
        // UNBOUND.
        if (callLdmUdp_(requestBytes, replyBuffer, requestLength, requestHeader, self.c_str(),
                        LDM_NO_REPLY) < 0)
            return -1;
        probing = true;
        probeMore();
        // Marked as timed out already, so a receive time-out here moves to PRIMARY with no extra
        // resend after that.
        timedOutOnce = true;
        slot = UNBOUND;
        // The send is skipped, because the probes have already sent.
        goto receive;
    }

send:
    if (ldmchans_[slot] < 0) {
        ldmchans_[slot] = newChan(SOCK_DGRAM);
        if (ldmchans_[slot] < 0) return -1;
        if (slot == MASTER && (logclass & (LC_TRACE | LC_COMM)))
            qm_log(LOG_DEBUG1, "%s: ldmchans_[MASTER] created", fn);
    }
    // A QME_MSG_SYS send error reopens the channel and sends once more.
    if (chanSendDgramExt_(ldmchans_[slot], requestBytes, requestLength, &sockIds_[slot]) < 0) {
        if (qmerrno == QME_MSG_SYS && !resent) {
            closeSlot(slot);
            resent = true;
            goto send;
        }
        return -1;
    }
    if (options & LDM_NO_REPLY) return 0;

receive:
    for (;;) {
        if (rcvLdmDgram_(ldmchans_[slot], replyBuffer) < 0) {
            // With a host named, any receive failure ends the call; only hostless calls fall back.
            if (qmerrno != QME_TIME_OUT || host) return -1;
            if (pastDeadline()) return -1;
            // Example: MASTER times out and the request goes to PRIMARY. PRIMARY times out and
            // gets one more send. A third time-out gives QME_LDM_DOWN.
            if (slot == MASTER || slot == UNBOUND) {
                slot = PRIMARY;
                goto send;
            }
            if (timedOutOnce) {
                qmerrno = QME_LDM_DOWN;
                return -1;
            }
            timedOutOnce = true;
            goto send;
        }
        XDR x;
        // Decoded in place from the reply buffer. The stream stays open, because a WRONG_MASTER
        // body follows the header.
        xdrmem_create(&x, replyBuffer, LDM_DGRAM_MAX, XDR_DECODE);
        qmHeader reply{};
        bool ok = decodeReplyHeader(&x, &reply);
        if (!ok) {
            xdr_destroy(&x);
            return -1;
        }
        // A reply to an earlier request is dropped. While probing, the remaining servers are sent
        // to before reading again.
        if (reply.seqNo != requestHeader->seqNo) {
            xdr_destroy(&x);
            if (probing) probeMore();
            continue;
        }
        int code = reply.reqCode;
        if (code == LDME_WRONG_MASTER) {
            bool decoded = xdr_masterInfo(&x, &masterInfo_, &reply);
            xdr_destroy(&x);
            if (!decoded) {
                qmerrno = QME_XDR;
                return -1;
            }
            addrinfo *list = resolve(masterInfo_.hostName);
            sockaddr_storage addr{};
            if (list) memcpy(&addr, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof addr));
            // Switches on the first redirection, to a different master, or when the MASTER channel
            // is closed. The same master named again with the channel open ends with QME_TIME_OUT.
            if (list && (!switched || sockaddr_cmpAddr(&addr, &lastSwitched) != 0 ||
                         ldmchans_[MASTER] < 0)) {
                lastSwitched = addr;
                switched = true;
                if (logclass & (LC_TRACE | LC_COMM))
                    qm_log(
                        LOG_DEBUG,
                        "%s: got reply LDME_WRONG_MASTER and tried to contact to new master <%s>",
                        fn, masterInfo_.hostName);
                takeAddr(MASTER, list->ai_addr, list->ai_addrlen, -1);
                takeAddr(TCP, list->ai_addr, list->ai_addrlen, masterInfo_.port);
                freeDupAddrinfo(list);
                // Both channels close, so the next send and the next TCP call reach the new
                // master.
                closeSlot(MASTER);
                closeSlot(TCP);
                slot = MASTER;
                goto send;
            }
            qmerrno = list ? QME_TIME_OUT : QME_MASTER_UNKNOWN;
            if (list) freeDupAddrinfo(list);
            return -1;
        }
        xdr_destroy(&x);
        // Codes 8 and 26 come back as an unknown master and a host not ready, which callLdm can
        // pass on to callLdmServerHosts.
        if (code == 8) {
            qmerrno = QME_MASTER_UNKNOWN;
            return -1;
        }
        if (code == 26) {
            qmerrno = QME_SLAVE_NOT_READY;
            return -1;
        }
        return 0;
    }
}

// Sends to each server host in turn on the shared UNBOUND channel and waits 20 ms after each send
// for a matching reply; replies to other sequence numbers are skipped. WRONG_MASTER ends the
// search, codes 8 and 26 move on to the next host, and any other matching reply returns 0 with the
// reply in replyBuffer.
int callLdmServerHosts(char *requestBytes, char *replyBuffer, int requestLength,
                       qmHeader *requestHeader, int) {
    static const char *fn = "callLdmServerHosts";
    if (logclass & (LC_TRACE | LC_COMM)) qm_log(LOG_DEBUG, "%s: Entering ...", fn);
    const char *servers = genParams_[QMT_SERVER_HOSTS].value;
    if (!servers) return -1;
    if (ldmchans_[UNBOUND] < 0) {
        // Opened unconnected, so replies from every server can be read on it.
        ldmchans_[UNBOUND] = newLdmUdpChan_(nullptr);
        if (ldmchans_[UNBOUND] < 0) return -1;
    }
    std::string list = servers;
    char *cursor = list.data();
    while (char *word = nextWord_(&cursor)) {
        std::string next = word;
        if (callLdmUdp_(requestBytes, replyBuffer, requestLength, requestHeader, next.c_str(),
                        LDM_NO_REPLY) < 0) {
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG, "%s: callLdmUdp_(%s) failed, %s", fn, next.c_str(), qm_errtext());
            continue;
        }
        for (;;) {
            timeval tv{0, 20000};
            int ready = rd_select_(chanSock_(ldmchans_[UNBOUND]), &tv);
            if (ready <= 0) {
                if (ready == 0 && (logclass & (LC_TRACE | LC_COMM)))
                    qm_log(LOG_DEBUG, "%s: timeout ...", fn);
                break;
            }
            if (rcvLdmDgram_(ldmchans_[UNBOUND], replyBuffer) < 0) return -1;
            XDR x;
            xdrmem_create(&x, replyBuffer, LDM_DGRAM_MAX, XDR_DECODE);
            qmHeader reply{};
            bool ok = decodeReplyHeader(&x, &reply);
            xdr_destroy(&x);
            if (!ok) return -1;
            if (reply.seqNo != requestHeader->seqNo) continue;
            if (reply.reqCode == LDME_WRONG_MASTER) {
                qmerrno = QME_MASTER_UNKNOWN;
                return -1;
            }
            if (reply.reqCode == 8 || reply.reqCode == 26) {
                qmerrno = reply.reqCode == 8 ? QME_MASTER_UNKNOWN : QME_SLAVE_NOT_READY;
                break;
            }
            return 0;
        }
    }
    if (logclass & (LC_TRACE | LC_COMM))
        qm_log(LOG_DEBUG,
               "%s: Communication with all servers defined in QMT_SERVER_HOSTS (%s) timed out", fn,
               servers);
    return -1;
}

int cmdCallLDM_(const char *host, char *requestBytes, int requestLength, char **replyBodyOut,
                qmHeader *replyHeader) {
    static const char *fn = "cmdCallLDM_";
    if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: Entering this routine ... host=<%s>", fn, host);
    *replyBodyOut = nullptr;
    // Cleared, so a caller can tell a refused connection (QME_LDM_DOWN) from failures that set
    // nothing.
    qmerrno = 0;
    int port = getLdmTcpPort_();
    if (port < 0) return -1;
    if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: ldm_port = %d", fn, port);
    addrinfo *list = ns_getAddrinfoByName_(host);
    if (!list) {
        qmerrno = QME_BAD_HOST;
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "cmdCallLDM: ns_getAddrinfoByName_(%s) failed:%m", host);
        return -1;
    }
    sockaddr_storage addr{};
    memcpy(&addr, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof addr));
    freeDupAddrinfo(list);
    sockaddr_setPort(&addr, htons(static_cast<uint16_t>(port)));
    if (logclass & LC_TRACE) {
        char text[256];
        qm_log(LOG_DEBUG1, "serv_connect: Server host address is <%s>, port number is <%d>",
               sockaddr_ntop(&addr, text, sizeof text, 0) ? text : "<unknown>", port);
    }
    int chan = chanClientSocketExt_(addr.ss_family, SOCK_STREAM, 0, 0);
    if (chan < 0) return -1;
    if (chanConnectExt_(chan, &addr, boundedWait(ldmConnTimeout * 1000), 0) < 0) {
        if (errno == ECONNREFUSED) qmerrno = QME_LDM_DOWN;
        chanClose_(chan);
        return -1;
    }
    chanBuf reply{};
    int rc = exchange(chan, requestBytes, requestLength, replyHeader, &reply);
    chanClose_(chan);
    if (rc < 0) return -1;
    *replyBodyOut = reply.data;
    return static_cast<int>(replyHeader->length);
}

// ---- One call --------------------------------------------------------------------------------

int ldm_call_detail::callLdm(int reqCode, const Body *request, const Body *reply, const char *host,
                             int options, qmHeader *replyHeaderOut) {
    static const char *fn = "callLdm_";
    Buffers buf;
    buf.send = static_cast<char *>(malloc(LDM_REQ_BUFSIZE));
    if (!buf.send) {
        qm_log(LOG_ERR, "%s: %s(%s) failed.", fn, "malloc", "sbuf");
        return -1;
    }
    buf.recv = static_cast<char *>(malloc(LDM_REPLY_BUFSIZE));
    if (!buf.recv) {
        qm_log(LOG_ERR, "%s: %s(%s) failed.", fn, "malloc", "rbuf");
        return -1;
    }
    // Cleared first, so the flag reflects this call alone.
    masterLdmDown = 0;
    if (firstCall && initLdmAddrs_() < 0) return -1;

    qmHeader reqHeader{};
    initQmHeader_(&reqHeader);
    reqHeader.reqCode = static_cast<int16_t>(reqCode);
    // Each request gets a new sequence number, which the UDP paths match against replies.
    reqHeader.seqNo = static_cast<uint16_t>(nextRequestSeq_());
    reqHeader.version = QM_HEADER_VERSION;
    XDR out;
    xdrmem_create(&out, buf.send, LDM_REQ_BUFSIZE, XDR_ENCODE);
    // Header and body are encoded together into the fixed send buffer; length is their encoded
    // size.
    bool encoded = qm_xdr_detail::encodeMsg(&out, request, &reqHeader, 0, nullptr);
    int length = static_cast<int>(xdr_getpos(&out));
    xdr_destroy(&out);
    if (!encoded) {
        qmerrno = QME_XDR;
        return -1;
    }

    qmHeader replyHeader{};
    XDR in;
    if (options & LDM_USE_TCP) {
        ldmTcpBusy = 1;
        int rc;
        for (int n = 1;; ++n) {
            rc = callLdmTcp_(buf.send, &buf.tcpBody, length, &replyHeader, options);
            // Example: with 3 tries configured, up to three TCP attempts one second apart, fewer
            // if the deadline leaves no room.
            if (rc == 0 || n >= getRetryNum()) break;
            if (logclass & (LC_TRACE | LC_COMM))
                qm_log(LOG_DEBUG, "QMT daemon (LDM) not responding ... still trying");
            if (!pauseBeforeRetry()) break;
        }
        ldmTcpBusy = 0;
        if (rc < 0) return -1;
        // Without a body, an empty stream still lets a reply with no reply writer pass; a reply
        // writer would then fail with QME_XDR.
        xdrmem_create(&in, buf.tcpBody ? buf.tcpBody : buf.recv,
                      buf.tcpBody ? replyHeader.length : 0, XDR_DECODE);
    } else {
        int rc;
        for (int n = 1;; ++n) {
            rc = callLdmUdp_(buf.send, buf.recv, length, &reqHeader, host, options);
            // A hostless request other than LDM_LOAD_REQ that fails with an unknown master or a
            // host not ready is tried over every QMT_SERVER_HOSTS entry.
            if (rc < 0 && genParams_[QMT_SERVER_HOSTS].value && reqCode != LDM_LOAD_REQ && !host &&
                (qmerrno == QME_MASTER_UNKNOWN || qmerrno == QME_SLAVE_NOT_READY))
                rc = callLdmServerHosts(buf.send, buf.recv, length, &reqHeader, options);
            // ldmTcpBusy marks a call made from inside the TCP path, which is not retried.
            if (rc == 0 || n >= getRetryNum() || ldmTcpBusy) break;
            if (logclass & (LC_TRACE | LC_COMM))
                qm_log(LOG_DEBUG, "QMT daemon (LDM) not responding ... still trying");
            if (!pauseBeforeRetry()) break;
        }
        if (rc < 0) return -1;
        if (options & LDM_NO_REPLY) return 0;
        xdrmem_create(&in, buf.recv, LDM_REPLY_BUFSIZE, XDR_DECODE);
        if (!decodeReplyHeader(&in, &replyHeader)) {
            xdr_destroy(&in);
            return -1;
        }
    }
    int code = replyHeader.reqCode;
    // Stored before the code check, so even a failing reply updates the version.
    qmt_ldm_version = replyHeader.version;
    // Only code 1 means success; any other code goes through ldmReplyErrno_.
    if (code != 1) {
        xdr_destroy(&in);
        ldmReplyErrno_(code);
        return -1;
    }
    // With no reply writer the body is ignored.
    bool ok = !reply || reply->run(&in, &replyHeader);
    xdr_destroy(&in);
    if (!ok) {
        qmerrno = QME_XDR;
        return -1;
    }
    if (replyHeaderOut) *replyHeaderOut = replyHeader;
    return 0;
}

// ---- Names of the cluster and the master -----------------------------------------------------

int getname_(int code, char *buffer, int size) {
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering this routine...", "getname_");
    if (initenv_(nullptr, nullptr) < 0) return -1;
    // Both questions go to the local ldm. The cluster name decodes straight into buffer, limited
    // by size.
    if (code == LDM_GET_CLUSNAME) {
        stringLen s{buffer, size};
        return callLdm_(LDM_GET_CLUSNAME, nullptr, nullptr, &s, xdr_stringLenBody_, nullptr,
                        LDM_LOCAL, nullptr);
    }
    // The master's details decode into masterInfo_. The MASTER and TCP slots then take its
    // address, and their channels close only when the address has changed.
    if (callLdm_(LDM_GET_MASTINFO, nullptr, nullptr, &masterInfo_, xdr_masterInfo, nullptr,
                 LDM_LOCAL, nullptr) < 0)
        return -1;
    bool changed = false;
    // The address is compared before the slots take it.
    if (!learnMaster(&changed)) return -1;
    if (changed) {
        closeSlot(MASTER);
        closeSlot(TCP);
    }
    masterknown_ = 1;
    // Copied with a terminator that stays within size.
    strncpyTerm_(buffer, masterInfo_.hostName, static_cast<size_t>(size));
    return 0;
}

char *qm_getclustername() {
    static char name[QM_NAMESIZE];
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering this routine...", "qm_getclustername");
    // Cached after the first success; a failure leaves the cache empty, so the next call asks
    // again.
    if (name[0] == '\0' && getname_(LDM_GET_CLUSNAME, name, sizeof name) < 0) {
        name[0] = '\0';
        return nullptr;
    }
    return name;
}

char *qm_getmastername() {
    static char name[QM_MAXHOSTNAME];
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Entering this routine...", "qm_getmastername");
    // Probe mode covers only this lookup, so its hostless UDP request probes the server hosts even
    // with a MASTER channel open.
    if (masterProbe) setLdmProbeMode_(1);
    // Asked on every call; the next call rewrites the static buffer returned here.
    int rc = getname_(LDM_GET_MASTINFO, name, sizeof name);
    if (masterProbe) setLdmProbeMode_(0);
    return rc < 0 ? nullptr : name;
}
