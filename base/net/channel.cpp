/*
 * Keeps a process-wide table of channels, each a socket with a kind and a state and, once
 * buffered, circular send and receive queues of chanBuf linked around a sentinel. The creating
 * calls each take a slot through chanSlotAlloc_ and register the socket with the epoll set when
 * epoll is on, and chanClose_ undoes all of it. Buffered channels carry header-framed messages
 * step by step: chanSelect_, chanPoll2_ or chanEPoll_ wait on the whole table, doread and dowrite
 * advance the first buffer of each queue and set ready flags, callers take whole messages with
 * chanDequeueBuf_ and queue output with chanEnqueue_. chanTableInit_ must run before any channel
 * is made, and the poll arrays and ready list are static storage reused by every wait.
 */
#include "base/net/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/fixed_io.h"
#include "base/net/log_classes.h"
#include "base/net/qm_header.h"
#include "base/net/sock_create.h"
#include "base/net/sockaddr.h"

// Channel-level error code, kept apart from qmerrno. The close, open and queue calls set it.
int cherrno = 0;
// Array of tableSize entries. A slot is in use while its sock is not -1, and only slots below
// chanIndex are ever in use.
chanEntry *chanTable = nullptr;
// One past the highest slot handed out since chanTableInit_. Closing never lowers it, and every
// table-wide loop stops here.
int chanIndex = 0;
// Nonzero sends chanPoll2_ on to chanEPoll_ and makes the epoll_* calls act; zero turns those
// calls into no-ops.
int useEPoll = 0;

namespace {

using qm_net_log::LC_COMM;
using qm_net_log::LC_TRACE;
using qm_net_log::LOG_DEBUG2;
constexpr int LC_XDR = 0x10;
constexpr int LC_PERFM = 0x8000000;
constexpr int LOG_DEBUG1 = 8;
constexpr int LOG_DEBUG3 = 10;

// Number of slots allocated in chanTable, set by chanTableInit_ and chanTableGrow_.
int tableSize = 0;
// Descriptor numbers of relocated accepted sockets, -1 for none.
std::vector<int> relocations;
// The poll arrays, allocated at the first poll and reused.
std::vector<pollfd> pollFds;
// For each pollFds entry, either the channel number or ~i for caller descriptor i (caller entry 0
// gives -1, entry 2 gives -3), so the sign tells the two apart.
std::vector<int> pollMap;
// Channels that the last wait listed as ready. Callers read it through readyList, so each wait
// overwrites it.
std::vector<int> pollReadyList;
// The epoll set (-1 while none) and its events array.
int epollFd = -1;
// Receives one wait's events, sized for every slot plus the caller's descriptors.
std::vector<epoll_event> epollEvents;

bool inTable(int chan) {
    // Only the range is checked, not whether the slot is in use.
    return chanTable && chan >= 0 && chan < tableSize;
}

// The open-file limit as the table's size: 256 when unknown, at most CHAN_MAX_SLOTS.
int wantedTableSize() {
    long limit = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when the limit is indeterminate, and that becomes 256.
    if (limit < 0) limit = 256;
    return static_cast<int>(std::min<long>(limit, CHAN_MAX_SLOTS));
}

void resetSlot(chanEntry *e) {
    *e = chanEntry{};
    e->sock = -1;
    e->state = CH_FREE;
}

void freeQueue(chanBuf *&head) {
    // head is the sentinel. Every buffer linked after it is unlinked and freed with its data,
    // whatever its stashed flag, and then the sentinel is freed. The null left behind makes
    // buffered() false.
    if (!head) return;
    while (head->next != head) {
        chanBuf *b = head->next;
        bufUnlink_(b);
        free(b->data);
        free(b);
    }
    free(head);
    head = nullptr;
}

bool makeQueues(chanEntry *e) {
    // Only a missing queue is created, so calling again after a partial failure retries just the
    // missing one.
    if (!e->sendQueue) e->sendQueue = chanBufNew_();
    if (!e->recvQueue) e->recvQueue = chanBufNew_();
    return e->sendQueue && e->recvQueue;
}

bool buffered(const chanEntry *e) {
    // Only a channel with both queues is stepped through doread and dowrite in the waits; any
    // other gets bare ready flags.
    return e->sendQueue && e->recvQueue;
}

bool queueHasData(const chanBuf *head) {
    // A sentinel linked to itself is an empty queue.
    return head && head->next != head;
}

// "a.b.c.d:port" of an IPv4 peer, as the channel log lines show it.
const char *ipv4PeerText(const sockaddr_in *addr) {
    // Static text, overwritten by the next call. A null address gives "".
    static char text[32];
    char dotted[INET_ADDRSTRLEN] = "";
    if (!addr) return "";
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    snprintf(text, sizeof text, "%s:%d", dotted, ntohs(addr->sin_port));
    return text;
}

// A peer of either family with its port, or an empty text.
const char *peerText(const sockaddr_storage *addr, const char *unknown = "") {
    // One static buffer serves every call, so a caller that shows two peers in one message must
    // copy the first out before asking for the second.
    static char text[INET6_ADDRSTRLEN + 16];
    if (!addr || !sockaddr_ntop(addr, text, sizeof text, 1) || !text[0]) return unknown;
    return text;
}

socklen_t addrLen(const sockaddr_storage *addr) {
    // Any family other than IPv6 gets the IPv4 length.
    return addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A new channel around a socket in state; the socket is closed when no slot is free.
int wrapSocket(int sock, int kind, int state) {
    // The socket is closed here when no slot is free, so the caller never has to close it.
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        close(sock);
        qmerrno = QME_NO_CHAN;
        return -1;
    }
    chanTable[chan].sock = sock;
    chanTable[chan].kind = kind;
    chanTable[chan].state = state;
    return chan;
}

// A connected, buffered, non-blocking channel around an accepted socket.
int wrapAccepted(int sock) {
    // The socket is made non-blocking before a slot is taken. When the queues cannot be made,
    // chanClose_ closes the socket and frees whichever queue exists.
    if (io_nonblock_(sock) < 0) {
        close(sock);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    const int chan = wrapSocket(sock, CHAN_KIND_STREAM, CH_CONN);
    if (chan < 0) return -1;
    if (!makeQueues(&chanTable[chan])) {
        chanClose_(chan);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    epoll_add_(sock, chan, EPOLLIN);
    return chan;
}

// The whole-second alarm of a stream connect: 0 is no limit, anything below a second waits one.
int connectSeconds(int timeoutMs) {
    // The division rounds up: 1500 ms gives 2 seconds and 1 ms gives 1.
    if (timeoutMs == 0) return 0;
    return std::max(1, (timeoutMs + 999) / 1000);
}

}  // namespace

// ---- The table ---------------------------------------------------------------------------------

int chanTableInit_() {
    // A second call does nothing. Every slot is reset because calloc leaves sock at 0, which slot
    // allocation would take for an open descriptor.
    if (chanTable) return 0;
    const int size = wantedTableSize();
    chanTable = static_cast<chanEntry *>(calloc(size, sizeof(chanEntry)));
    if (!chanTable) return -1;
    for (int i = 0; i < size; i++) resetSlot(&chanTable[i]);
    // One relocation entry per slot. relocate uses an entry's index to choose the target
    // descriptor.
    relocations.assign(size, -1);
    tableSize = size;
    chanIndex = 0;
    return 0;
}

// Grows only when the open-file limit has been raised since the table was made. Entries keep their
// places, new ones are reset, and chanIndex stays as it was. A table pointer handed out earlier by
// chanPoll2_ or chanEPoll_ may not survive the realloc.
int chanTableGrow_() {
    const int size = wantedTableSize();
    if (!chanTable || size <= tableSize) return 0;
    auto *grown = static_cast<chanEntry *>(realloc(chanTable, size * sizeof(chanEntry)));
    if (!grown) return -1;
    chanTable = grown;
    for (int i = tableSize; i < size; i++) resetSlot(&chanTable[i]);
    relocations.resize(size, -1);
    tableSize = size;
    return 0;
}

void chanTableFree_() {
    // Every channel with a socket is closed first, which also takes it out of the epoll set. The
    // epoll set itself is left to closeEPoll_.
    if (!chanTable) return;
    for (int i = 0; i < chanIndex; i++)
        if (chanTable[i].sock >= 0) chanClose_(i);
    free(chanTable);
    chanTable = nullptr;
    tableSize = 0;
    chanIndex = 0;
    // Swapping with an empty vector releases the storage, which clear() would keep.
    std::vector<int>().swap(relocations);
    std::vector<pollfd>().swap(pollFds);
    std::vector<int>().swap(pollMap);
    std::vector<int>().swap(pollReadyList);
}

int chanTableSize_() {
    return tableSize;
}

int chanSlotAlloc_() {
    // The first slot below chanIndex without a socket is reused; otherwise the slot at chanIndex
    // is taken and chanIndex raised. With chanIndex 3 and slot 1 closed, 1 is returned and
    // chanIndex stays 3. The slot comes back reset with sock -1, so a caller that fails before
    // storing its socket leaves the slot free without closing it.
    if (!chanTable) return -1;
    int chan = 0;
    while (chan < chanIndex && chanTable[chan].sock != -1) chan++;
    // Reached only when every slot below tableSize is in use.
    if (chan == tableSize) return -1;
    if (chan == chanIndex) chanIndex++;
    resetSlot(&chanTable[chan]);
    return chan;
}

int chanSock_(int chan) {
    // A free slot within range gives -1 without setting qmerrno.
    if (!inTable(chan)) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    return chanTable[chan].sock;
}

int chanClose_(int chan) {
    // The order matters. The relocation record is cleared so relocate can reuse its index, the
    // descriptor leaves the epoll set before it is closed, and the queues are freed before
    // resetSlot drops their pointers.
    if (!inTable(chan)) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    chanEntry *e = &chanTable[chan];
    // A free slot fails with CHANE_FREE, so descriptor -1 is never closed.
    if (e->sock < 0) {
        cherrno = CHANE_FREE;
        return -1;
    }
    std::replace(relocations.begin(), relocations.end(), e->sock, -1);
    epoll_del(e->sock, chan, 0);
    close(e->sock);
    freeQueue(e->sendQueue);
    freeQueue(e->recvQueue);
    resetSlot(e);
    return 0;
}

void chanCloseAll_() {
    // Suspended channels are closed too; only CH_FREE slots are skipped.
    for (int i = 0; chanTable && i < chanIndex; i++)
        if (chanTable[i].state != CH_FREE) chanClose_(i);
}

int chanCloseAllBut_(int keep) {
    for (int i = 0; chanTable && i < chanIndex; i++)
        if (i != keep && chanTable[i].state != CH_FREE) chanClose_(i);
    // The value returned is chanIndex, which closing does not lower, not the number of channels
    // closed or left open.
    return chanIndex;
}

void chanSuspend_(int chan) {
    // A suspended channel leaves every wait and the epoll set until chanResume_. A second suspend
    // returns early, so savedState is never overwritten with CH_INACTIVE.
    if (!inTable(chan) || chanTable[chan].state == CH_INACTIVE) return;
    chanTable[chan].savedState = chanTable[chan].state;
    chanTable[chan].state = CH_INACTIVE;
    epoll_del(chanTable[chan].sock, chan, 0);
}

void chanResume_(int chan) {
    // The channel is registered for input only, whatever it waited for before; output interest
    // comes back with the next chanEnqueue_.
    if (!inTable(chan) || chanTable[chan].state != CH_INACTIVE) return;
    chanTable[chan].state = chanTable[chan].savedState;
    epoll_add_(chanTable[chan].sock, chan, EPOLLIN);
}

int chanSetMode_(int chan, int mode) {
    // Non-blocking mode also gives the channel its queues, so from then on the waits step it
    // through doread and dowrite. Going back to blocking keeps any queues it has.
    if (!inTable(chan) || chanTable[chan].sock < 0 || chanTable[chan].state == CH_FREE) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    chanEntry *e = &chanTable[chan];
    if (mode != CHAN_MODE_NONBLOCK) {
        if (io_block_(e->sock) < 0) {
            qmerrno = QME_SOCK_SYS;
            return -1;
        }
        return 0;
    }
    if (io_nonblock_(e->sock) < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    if (!makeQueues(e)) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    return 0;
}

// ---- Creating channels
// ---------------------------------------------------------------------------

namespace {

// A bound listening socket into its slot: listen when a backlog is given (-3 on failure).
int finishListener(int chan, int sock, int type, int backlog) {
    // A backlog of 0 or less skips listen, as datagram sockets need. When listen fails, the socket
    // is closed and the slot, whose sock is still -1, stays free.
    if (backlog > 0 && listen(sock, backlog) < 0) {
        close(sock);
        qmerrno = QME_SOCK_SYS;
        return -3;
    }
    chanTable[chan].sock = sock;
    chanTable[chan].kind = type == SOCK_DGRAM ? CHAN_KIND_DGRAM : CHAN_KIND_LISTEN;
    chanTable[chan].state = CH_WAIT;
    epoll_add_(sock, chan, EPOLLIN);
    return chan;
}

}  // namespace

// The slot is taken before the socket exists, and a failure after that leaves the slot free
// because its sock is still -1. port is in host order. The result is the channel, -1 (no slot or
// socket), -2 (bind failed) or -3 (listen failed).
int chanServSocket_(int type, uint16_t port, int backlog, int options) {
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        qmerrno = QME_NO_CHAN;
        return -1;
    }
    int sock = Socket_(AF_INET, type, 0);
    if (sock < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    if (options & CHAN_OPT_REUSEADDR) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
        close(sock);
        qmerrno = QME_SOCK_SYS;
        return -2;
    }
    return finishListener(chan, sock, type, backlog);
}

// The passive any address comes from getaddrinfo, IPv6 when ipv6Enabled_ says so, with the port
// given as a decimal service. The results are tried in order until one both opens and binds, and
// that one's family is kept.
int chanServSocketExt_(int type, uint16_t port, int backlog, int options) {
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        qmerrno = QME_NO_CHAN;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = ipv6Enabled_() ? AF_INET6 : AF_INET;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE;
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(nullptr, service, &hints, &list);
    if (rc != 0) {
        qm_log(LOG_ERR, "%s: %s() failed, %s.", "chanServSocketExt_", "getaddrinfo",
               gai_strerror(rc));
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    int sock = -1, family = AF_INET;
    for (addrinfo *ai = list; ai && sock < 0; ai = ai->ai_next) {
        sock = Socket_(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) continue;
        if (options & CHAN_OPT_REUSEADDR) {
            int on = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
            close(sock);
            sock = -1;
            continue;
        }
        family = ai->ai_family;
    }
    freeaddrinfo(list);
    if (sock < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    const int made = finishListener(chan, sock, type, backlog);
    // Bit 0 of addrFlags marks a datagram listener bound to an IPv6 address.
    if (made >= 0 && type == SOCK_DGRAM && family == AF_INET6) chanTable[chan].addrFlags |= 1;
    return made;
}

namespace {

// The any address of the family with a port (host order).
sockaddr_storage anyAddress(int family, uint16_t port) {
    sockaddr_storage ss{};
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&ss);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(port);
    }
    return ss;
}

// A client channel with the reserved-port search; counter is the calling form's own.
int clientSocket(int family, int type, int protocol, int options, int *counter) {
    // With the reserved-port option, which is dropped when nonPrivilegedPorts says so, the search
    // walks *counter down from 1023 to 512 and wraps back to 1023, so each calling form carries on
    // where its last search stopped. Up to 512 ports are tried while they are in use or
    // unavailable. Without the option the port is 0, and an EADDRINUSE gets a single retry on a
    // port built from the process id and the time, raised by 1024 when it is below 1024.
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        qmerrno = QME_NO_CHAN;
        return -1;
    }
    if (nonPrivilegedPorts()) options &= ~CHAN_OPT_RESERVED_PORT;
    int sock = socket(family, type, protocol);
    if (sock < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    sock = dupAbove2_(sock);
    if (sock < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    chanTable[chan].sock = sock;
    chanTable[chan].kind = type == SOCK_STREAM ? CHAN_KIND_STREAM : CHAN_KIND_DGRAM;
    chanTable[chan].state = CH_DISC;
    const bool reserved = options & CHAN_OPT_RESERVED_PORT;
    // A counter of 0 (never used) or below 512 starts again at 1023.
    if (reserved && (*counter == 0 || *counter < 512)) *counter = 1023;
    bool bound = false;
    bool retried = false;
    for (int tries = 0; tries < 512 && !bound; tries++) {
        uint16_t port = 0;
        if (reserved) {
            // Example: a counter at 512 hands out 512 and drops to 511, so the next pass restarts
            // at 1023.
            if (*counter < 512) *counter = 1023;
            port = static_cast<uint16_t>((*counter)--);
        }
        sockaddr_storage any = anyAddress(family, port);
        if (bind(sock, reinterpret_cast<sockaddr *>(&any), addrLen(&any)) == 0) {
            bound = true;
            break;
        }
        // Ports that are taken or unavailable are skipped; any other error ends the search.
        if (reserved && (errno == EADDRINUSE || errno == EADDRNOTAVAIL)) continue;
        if (!reserved && errno == EADDRINUSE && !retried) {
            retried = true;
            int alt = static_cast<uint16_t>(getpid() | time(nullptr));
            if (alt < 1024) alt += 1024;
            any = anyAddress(family, static_cast<uint16_t>(alt));
            if (bind(sock, reinterpret_cast<sockaddr *>(&any), addrLen(&any)) == 0) bound = true;
        }
        // Reached after any failure that was not skipped above, and after the single non-reserved
        // retry, so only the reserved search ever loops.
        break;
    }
    // chanClose_ closes the socket and frees the slot.
    if (!bound) {
        chanClose_(chan);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    // Close-on-exec keeps the socket out of programs started with exec.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    epoll_add_(sock, chan, EPOLLIN);
    return chan;
}

// Each calling form has its own counter, so IPv4 and extended searches do not advance each other.
int ipv4ClientCounter = 0;
int extClientCounter = 0;

}  // namespace

int chanClientSocket_(int family, int type, int options) {
    // Only AF_INET is accepted, and the protocol passed on is always 0.
    if (family != AF_INET) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    return clientSocket(AF_INET, type, 0, options, &ipv4ClientCounter);
}

int chanClientSocketExt_(int family, int type, int protocol, int options) {
    if (family != AF_INET && family != AF_INET6) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    return clientSocket(family, type, protocol, options, &extClientCounter);
}

namespace {

// Moves an accepted socket to the first free number above it (socket + 32 + i for the first
// unused list entry i whose number is not open), recorded in the relocation list; the socket
// is kept where it is when the move fails.
int relocate(int sock) {
    // Example: with sock 5 and no entry in use, the target is 37 when 37 is not open; otherwise
    // entry 1 tries 38, and so on. The entry is recorded before dup2 and cleared again if dup2
    // fails. On success the old number is closed and the new one returned.
    for (size_t i = 0; i < relocations.size(); i++) {
        if (relocations[i] != -1) continue;
        const int target = sock + 32 + static_cast<int>(i);
        if (fcntl(target, F_GETFD) != -1) continue;
        relocations[i] = target;
        if (dup2(sock, target) < 0) {
            relocations[i] = -1;
            return sock;
        }
        close(sock);
        return target;
    }
    return sock;
}

// An accept on a listening channel; the peer's address goes to addr, room bytes at most (16 for
// the IPv4 forms' callers).
int acceptChannel(int chan, sockaddr_storage *addr, size_t room, bool moveUp) {
    // Only listening channels accept. The peer address is copied up to room bytes, so an IPv4
    // caller gets the first 16 bytes even of an IPv6 peer. Every failure after accept closes the
    // new socket.
    if (!inTable(chan) || chanTable[chan].kind != CHAN_KIND_LISTEN) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int sock = accept(chanTable[chan].sock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (sock < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    // len may be smaller than room, and only what accept filled in is copied.
    if (addr) memcpy(addr, &peer, std::min<size_t>(room, len));
    return wrapAccepted(moveUp ? relocate(sock) : sock);
}

}  // namespace

int chanAccept_(int chan, struct sockaddr_in *addr) {
    return acceptChannel(chan, reinterpret_cast<sockaddr_storage *>(addr), sizeof *addr, false);
}

int chanAcceptExt_(int chan, struct sockaddr_storage *addr) {
    return acceptChannel(chan, addr, sizeof *addr, false);
}

int chanAcceptRelocate_(int chan, struct sockaddr_in *addr) {
    return acceptChannel(chan, reinterpret_cast<sockaddr_storage *>(addr), sizeof *addr, true);
}

int chanAcceptRelocateExt_(int chan, struct sockaddr_storage *addr) {
    return acceptChannel(chan, addr, sizeof *addr, true);
}

int chanNewFromFd_(int fd, int options) {
    // The descriptor is not closed when it cannot be made non-blocking or no slot is free, but
    // chanClose_ closes it when the queues cannot be made. With CHAN_OPT_NO_QUEUES the channel
    // stays unbuffered, and the table-wide waits pass it over.
    if ((options & CHAN_OPT_NONBLOCK) && io_nonblock_(fd) < 0) {
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        qmerrno = QME_NO_CHAN;
        return -1;
    }
    chanEntry *e = &chanTable[chan];
    e->sock = fd;
    e->kind = CHAN_KIND_STREAM;
    e->state = CH_CONN;
    if (!(options & CHAN_OPT_NO_QUEUES) && !makeQueues(e)) {
        chanClose_(chan);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    epoll_add_(fd, chan, EPOLLIN);
    return chan;
}

namespace {

int openStream(const char *fn, const sockaddr_storage *peer, int options) {
    // The creation options are set around CreateSock_ and restored right after, so they apply to
    // this socket only. The connect is non-blocking. Immediate success gives CH_CONN with queues.
    // EINPROGRESS leaves CH_CONN_WAIT registered for output, and a wait that sees the socket
    // writable finishes it through connectFinished.
    int old = setCreateSockOpt_(CREATE_SOCK_CHANNEL |
                                (options & CHAN_OPT_RESERVED_PORT ? CREATE_SOCK_RESERVED : 0));
    int sock = CreateSock_(peer->ss_family, SOCK_STREAM);
    setCreateSockOpt_(old);
    // A failed socket creation returns -1 without setting cherrno here.
    if (sock < 0) return -1;
    const int chan = chanSlotAlloc_();
    if (chan < 0) {
        close(sock);
        cherrno = CHANE_NOSLOT;
        return -1;
    }
    chanEntry *e = &chanTable[chan];
    e->sock = sock;
    e->kind = CHAN_KIND_STREAM;
    if (io_nonblock_(sock) < 0) {
        chanClose_(chan);
        qmerrno = QME_SOCK_SYS;
        return -1;
    }
    const int cc = connect(sock, reinterpret_cast<const sockaddr *>(peer), addrLen(peer));
    if (cc == 0) {
        e->state = CH_CONN;
        if (!makeQueues(e)) {
            chanClose_(chan);
            qmerrno = QME_NO_MEM;
            return -1;
        }
        epoll_add_(sock, chan, EPOLLIN);
        return chan;
    }
    if (errno == EINPROGRESS) {
        e->state = CH_CONN_WAIT;
        epoll_add_(sock, chan, EPOLLOUT);
        return chan;
    }
    const int err = errno;
    qm_log(LOG_ERR, "%s: connect() failed, cc=%d, errno=%d", fn, cc, err);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
        char localText[INET6_ADDRSTRLEN + 16];
        // Both messages go through peerText's single static buffer, so the local address is copied
        // out before the peer's text overwrites it.
        snprintf(localText, sizeof localText, "%s", peerText(&local, "<unknown>"));
        qm_log(LOG_ERR, "%s: connect() failed, laddr=%s, addr=%s", fn, localText,
               peerText(peer, "<unknown>"));
    }
    chanClose_(chan);
    cherrno = CHANE_CONNFAIL;
    return -1;
}

}  // namespace

int chanOpen(uint32_t addr, uint16_t port, int options) {
    // addr and port are stored as given, with no byte-order conversion, so both must already be in
    // network order.
    sockaddr_storage peer{};
    auto *in4 = reinterpret_cast<sockaddr_in *>(&peer);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = addr;
    in4->sin_port = port;
    return openStream("chanOpen", &peer, options);
}

int chanOpenExt_(const struct sockaddr_storage *addr, uint16_t port, int options) {
    if (!addr) {
        cherrno = CHANE_NOADDR;
        return -1;
    }
    // The caller's address is copied, so setting the port leaves the caller's address unchanged.
    sockaddr_storage peer = *addr;
    sockaddr_setPort(&peer, port);
    return openStream("chanOpenExt_", &peer, options);
}

// ---- Talking on channels
// --------------------------------------------------------------------------

namespace {

int connectChannel(const char *fn, int chan, const sockaddr_storage *peer, int timeoutMs) {
    // Only a CH_DISC channel, as clientSocket leaves it, can connect. After a datagram connect,
    // sends use send and receives use recv.
    if (!inTable(chan) || chanTable[chan].state != CH_DISC || !peer) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM)) {
        const char *text = peer->ss_family == AF_INET
                               ? ipv4PeerText(reinterpret_cast<const sockaddr_in *>(peer))
                               : peerText(peer);
        qm_log(LOG_DEBUG2, "%s: Connecting chan=%d to peer %s timeout %d", fn, chan, text,
               timeoutMs);
    }
    chanEntry *e = &chanTable[chan];
    const auto *sa = reinterpret_cast<const sockaddr *>(peer);
    if (e->kind == CHAN_KIND_DGRAM) {
        if (connect(e->sock, sa, addrLen(peer)) < 0) {
            qmerrno = QME_CONNECT_SYS;
            return -1;
        }
    } else {
        // A negative time-out is refused rather than taken for a connect that never happens.
        if (timeoutMs < 0) {
            qmerrno = QME_BAD_ARGS;
            return -1;
        }
        // Stream connects wait in whole seconds, and a timed-out errno becomes QME_TIME_OUT.
        if (connectTimeout_(e->sock, sa, addrLen(peer), connectSeconds(timeoutMs)) < 0) {
            qmerrno = errno == ETIMEDOUT ? QME_TIME_OUT : QME_CONNECT_SYS;
            return -1;
        }
    }
    e->state = CH_CONN;
    return 0;
}

int sendDgram(const char *fn, int chan, const char *data, int len, const sockaddr_storage *peer,
              const char *peerShown) {
    // A connected channel, or a call without a peer, uses send; otherwise the datagram goes out
    // with sendto. peerShown appears only in the trace message.
    if (!inTable(chan) || chanTable[chan].kind != CHAN_KIND_DGRAM) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        qm_log(LOG_DEBUG3, "%s: Sending message size=%d peer=%s chan=%d", fn, len, peerShown, chan);
    const chanEntry *e = &chanTable[chan];
    ssize_t n = e->state == CH_CONN || !peer
                    ? send(e->sock, data, len, 0)
                    : sendto(e->sock, data, len, 0, reinterpret_cast<const sockaddr *>(peer),
                             addrLen(peer));
    if (n < 0) {
        qmerrno = QME_MSG_SYS;
        return -1;
    }
    return static_cast<int>(n);
}

// With a non-negative time-out the socket is first waited on for at most that many milliseconds; a
// negative one leaves the waiting to the receive call itself.
int rcvDgram(const char *fn, const char *fromText, int chan, char *buffer, int size,
             sockaddr_storage *peer, socklen_t peerRoom, int timeoutMs, bool ipv4Form) {
    if (!inTable(chan) || chanTable[chan].kind != CHAN_KIND_DGRAM) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        qm_log(LOG_DEBUG2, "%s: Receive on chan %d timeout=%d", fn, chan, timeoutMs);
    const chanEntry *e = &chanTable[chan];
    if (timeoutMs >= 0 && waitReadableMs_(e->sock, timeoutMs) < 0) return -1;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = e->state == CH_CONN
                    ? recv(e->sock, buffer, size, 0)
                    : recvfrom(e->sock, buffer, size, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) {
        // A refused connection on a connected datagram channel is reported as QME_LDM_DOWN, and
        // every other failure as QME_MSG_SYS.
        qmerrno = e->state == CH_CONN && errno == ECONNREFUSED ? QME_LDM_DOWN : QME_MSG_SYS;
        return -1;
    }
    // The sender is copied only for an unconnected channel, and at most peerRoom bytes of it,
    // which is sizeof(sockaddr_in) for the IPv4 form.
    if (peer && e->state != CH_CONN) memcpy(peer, &from, std::min<socklen_t>(len, peerRoom));
    // fromText is a format with one %s for the sender. It is logged only for receives without a
    // time-out.
    if (timeoutMs < 0 && (logclass & (LC_COMM | LC_XDR)) && e->state != CH_CONN)
        qm_log(LOG_DEBUG, fromText,
               ipv4Form ? ipv4PeerText(reinterpret_cast<sockaddr_in *>(&from))
                        : peerText(&from, "<unknown>"));
    return static_cast<int>(n);
}

}  // namespace

int chanConnect_(int chan, const struct sockaddr_in *peer, int timeoutMs) {
    // The IPv4 address is widened into a zeroed sockaddr_storage so connectChannel can read the
    // family and length from it.
    sockaddr_storage ss{};
    if (peer) memcpy(&ss, peer, sizeof *peer);
    return connectChannel("chanConnect_", chan, peer ? &ss : nullptr, timeoutMs);
}

int chanConnectExt_(int chan, const struct sockaddr_storage *peer, int timeoutMs, int) {
    // The last argument is not used.
    return connectChannel("chanConnectExt_", chan, peer, timeoutMs);
}

int chanSendDgram_(int chan, const char *data, int len, const struct sockaddr_in *peer) {
    sockaddr_storage ss{};
    if (peer) memcpy(&ss, peer, sizeof *peer);
    // A null peer makes ipv4PeerText give "" and makes sendDgram use send.
    return sendDgram("chanSendDgram_", chan, data, len, peer ? &ss : nullptr, ipv4PeerText(peer));
}

int chanSendDgramExt_(int chan, const char *data, int len, const struct sockaddr_storage *peer) {
    return sendDgram("chanSendDgramExt_", chan, data, len, peer, peerText(peer));
}

int chanRcvDgram_(int chan, char *buffer, int size, struct sockaddr_in *peer, int timeoutMs) {
    return rcvDgram("chanRcvDgram_", "chanRcvDgram_: datagram is from <%s>", chan, buffer, size,
                    reinterpret_cast<sockaddr_storage *>(peer), sizeof(sockaddr_in), timeoutMs,
                    true);
}

int chanRcvDgramExt_(int chan, char *buffer, int size, struct sockaddr_storage *peer,
                     int timeoutMs) {
    return rcvDgram("chanRcvDgramExt_", "chanRcvDgramExt_: datagram comes from <%s>", chan, buffer,
                    size, peer, sizeof(sockaddr_storage), timeoutMs, false);
}

int chanRead_(int chan, char *buffer, int len) {
    // Reads straight from the socket with b_read_fix, bypassing any receive queue; the slot is not
    // checked for a socket.
    if (!inTable(chan)) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    return b_read_fix(chanTable[chan].sock, buffer, len);
}

int chanWrite_(int chan, const char *buffer, int len) {
    if (!inTable(chan)) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    return b_write_fix(chanTable[chan].sock, buffer, len);
}

int chanReadNonBlock_(int chan, char *buffer, int len, int timeoutSec) {
    if (!inTable(chan)) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    // The socket stays non-blocking afterwards. The time-out arrives in seconds and is passed on
    // in milliseconds.
    if (io_nonblock_(chanTable[chan].sock) < 0) {
        qmerrno = QME_FILE_SYS;
        qm_log(LOG_ERR, "%s: %s() failed, %m.", "chanReadNonBlock_", "io_nonblock_");
        return -1;
    }
    return nbReadFixTimeout_(chanTable[chan].sock, buffer, len, timeoutSec * 1000);
}

namespace {

// The channel of a queue call, or -1 with cherrno.
chanEntry *queueChannel(int chan) {
    // Only buffered, connected channels qualify: one still connecting or without queues is refused
    // with CHANE_NOTCONN.
    if (!inTable(chan)) {
        cherrno = CHANE_BADCHAN;
        return nullptr;
    }
    chanEntry *e = &chanTable[chan];
    if (e->sock < 0 || e->state == CH_CONN_WAIT || !buffered(e)) {
        cherrno = CHANE_NOTCONN;
        return nullptr;
    }
    return e;
}

}  // namespace

// The buffer is appended at the tail and belongs to the queue from then on; dowrite, chanFlush_ or
// chanClose_ frees it. Output interest is added so epoll reports the socket when it can be
// written.
int chanEnqueue_(int chan, chanBuf *buf) {
    chanEntry *e = queueChannel(chan);
    if (!e || !buf) return -1;
    bufInsertBefore_(buf, e->sendQueue);
    epoll_mod(e->sock, chan, EPOLLIN | EPOLLOUT);
    return 0;
}

// When output is already queued, the new bytes are appended to the last queued buffer and buf is
// freed, so several messages leave in one buffer: a last buffer of 100 bytes and a buf of 20
// become one buffer of 120. An empty queue takes buf as it is through chanEnqueue_. Output
// interest was set when the queue got its first buffer, so it is not touched here.
int chanEnqueueMerge_(int chan, chanBuf *buf) {
    chanEntry *e = queueChannel(chan);
    if (!e || !buf) return -1;
    if (!queueHasData(e->sendQueue)) return chanEnqueue_(chan, buf);
    chanBuf *last = e->sendQueue->prev;
    auto *merged = static_cast<char *>(realloc(last->data, last->len + buf->len));
    // A realloc to zero bytes may return null, and that case is not treated as a failure.
    if (!merged && last->len + buf->len > 0) {
        cherrno = CHANE_MERGE;
        return -1;
    }
    last->data = merged;
    if (buf->len > 0) memcpy(last->data + last->len, buf->data, buf->len);
    last->len += buf->len;
    chanBufFree_(buf);
    return 0;
}

int chanDequeueBuf_(int chan, chanBuf **buf) {
    // The first receive buffer is taken whether or not doread has filled it, so callers take it
    // after a wait has flagged the channel readable. It holds the header bytes followed by the
    // body and becomes the caller's to free; the next read step makes a new receive buffer.
    chanEntry *e = queueChannel(chan);
    if (!e) return -1;
    if (!queueHasData(e->recvQueue)) {
        cherrno = CHANE_NOBUF;
        return -1;
    }
    chanBuf *first = e->recvQueue->next;
    bufUnlink_(first);
    *buf = first;
    return 0;
}

int chanFlush_(int chan) {
    // Writes every queued buffer from its pos with full blocking writes. A short write stops the
    // flush with that buffer still queued. Epoll interest is left as it was.
    chanEntry *e = queueChannel(chan);
    if (!e) return -1;
    while (queueHasData(e->sendQueue)) {
        chanBuf *b = e->sendQueue->next;
        const int left = b->len - b->pos;
        if (left > 0 && b_write_fix(e->sock, b->data + b->pos, left) != left) return -1;
        bufUnlink_(b);
        chanBufFree_(b);
    }
    return 0;
}

int chanRpc_(int chan, chanBuf *request, chanBuf *reply, qmHeader *replyHeader, int timeoutMs) {
    static const char *fn = "chanRpc_()";
    // A blocking request and reply that bypass the queues. The request's data goes first, and a
    // second buffer linked after it is sent as its length in four big-endian bytes followed by its
    // bytes. The reply header is read and decoded through XDR, a body over CHAN_MAX_BODY is
    // refused, and the body is read into newly allocated reply->data, which the caller frees; a
    // zero-length body leaves it null.
    const bool talk = logclass & (LC_COMM | LC_PERFM);
    if (logclass & LC_COMM) qm_log(LOG_DEBUG1, "%s: Entering ... chfd=%d", fn, chan);
    if (!inTable(chan) || chanTable[chan].sock < 0) {
        qmerrno = QME_BAD_CHAN;
        return -1;
    }
    if (request) {
        if (talk) qm_log(LOG_DEBUG, "%s: sending %d bytes", fn, request->len);
        if (chanWrite_(chan, request->data, request->len) != request->len) return -1;
        chanBuf *extra = request->next;
        if (extra && extra != request) {
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG1, "%s: sending %d extra bytes", fn, extra->len);
            const uint32_t word = htonl(static_cast<uint32_t>(extra->len));
            if (chanWrite_(chan, reinterpret_cast<const char *>(&word), 4) != 4) return -1;
            if (chanWrite_(chan, extra->data, extra->len) != extra->len) return -1;
        }
    }
    if (!reply) return 0;
    if (talk) qm_log(LOG_DEBUG, "%s: waiting for reply timeout=%d ms", fn, timeoutMs);
    if (waitReadableMs_(chanTable[chan].sock, timeoutMs) < 0) return -1;
    if (talk) qm_log(LOG_DEBUG2, "%s: reading reply header", fn);
    char headerBuf[QM_HEADER_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, headerBuf, sizeof headerBuf, XDR_DECODE);
    // readDecodeHdr_ reads the header bytes from the socket with b_read_fix.
    const int rc = readDecodeHdr_(chanTable[chan].sock, headerBuf, b_read_fix, &xdrs, replyHeader);
    xdr_destroy(&xdrs);
    if (rc < 0) return -1;
    const uint32_t length = replyHeader->length;
    // Replies over 1 MiB are logged with their size before the cap is checked.
    if (length > 1048576 && talk) qm_log(LOG_DEBUG, "%s: reading reply size=%u", fn, length);
    if (length > CHAN_MAX_BODY) {
        qmerrno = QME_PROTOCOL;
        return -1;
    }
    reply->len = static_cast<int>(length);
    reply->data = nullptr;
    if (length > 0) {
        reply->data = static_cast<char *>(malloc(length));
        if (!reply->data) {
            qmerrno = QME_NO_MEM;
            return -1;
        }
        const int got = chanRead_(chan, reply->data, reply->len);
        if (got != reply->len) {
            free(reply->data);
            reply->data = nullptr;
            if (talk) qm_log(LOG_DEBUG, "%s: read only %d bytes", fn, got);
            qmerrno = QME_MSG_SYS;
            return -1;
        }
    }
    if (talk) qm_log(LOG_DEBUG, "%s: Leaving...repy_size=%d", fn, reply->len);
    return 0;
}

// ---- Buffers
// ---------------------------------------------------------------------------------------

chanBuf *chanBufNew_() {
    // A zeroed buffer linked to itself, usable both as a queue's sentinel and as a lone buffer
    // ready for bufInsertBefore_.
    auto *b = static_cast<chanBuf *>(calloc(1, sizeof(chanBuf)));
    if (!b) return nullptr;
    b->next = b->prev = b;
    return b;
}

// The data is zero-filled, and len stays 0 for the caller to set. A size of 0 or less gives a
// buffer without data.
int chanBufAlloc_(chanBuf **buf, int size) {
    chanBuf *b = chanBufNew_();
    if (!b) return -1;
    if (size > 0) {
        b->data = static_cast<char *>(calloc(1, size));
        if (!b->data) {
            free(b);
            return -1;
        }
    }
    *buf = b;
    return 0;
}

void chanBufFree_(chanBuf *buf) {
    // A stashed buffer is left alone until chanBufRelease_ frees it. Nothing is unlinked here, so
    // the buffer must already be off any queue.
    if (!buf || buf->stashed) return;
    free(buf->data);
    free(buf);
}

void chanBufRelease_(chanBuf *buf) {
    if (!buf) return;
    buf->stashed = 0;
    chanBufFree_(buf);
}

void bufUnlink_(chanBuf *buf) {
    // The buffer ends up linked to itself, so unlinking it twice does no harm.
    buf->prev->next = buf->next;
    buf->next->prev = buf->prev;
    buf->next = buf->prev = buf;
}

void bufInsertBefore_(chanBuf *buf, chanBuf *position) {
    // Inserting before a queue's sentinel appends at the tail.
    buf->next = position;
    buf->prev = position->prev;
    position->prev->next = buf;
    position->prev = buf;
}

// ---- Buffered reading and writing
// ------------------------------------------------------------------

namespace {

// One read step on a buffered channel; sets ready bit 0 when a whole message is in, or 8 with
// ioError.
void doread(chanEntry *e) {
    // Each call does at most one read into the first receive buffer. A new buffer first gets room
    // for one header. Once the header is complete it is decoded and the buffer grows to header
    // plus body, so a header announcing 100 bytes makes len the header size plus 100. The message
    // is complete when pos reaches len, and the header bytes stay ahead of the body.
    if (!queueHasData(e->recvQueue)) {
        chanBuf *b = chanBufNew_();
        if (!b) {
            e->ready = CHAN_READY_EXCEPT;
            e->ioError = CHAN_IOERR_NOMEM;
            return;
        }
        bufInsertBefore_(b, e->recvQueue);
    }
    chanBuf *b = e->recvQueue->next;
    const int headerSize = qmHeaderSize_();
    if (!b->data) {
        b->data = static_cast<char *>(malloc(headerSize));
        if (!b->data) {
            e->ready = CHAN_READY_EXCEPT;
            e->ioError = CHAN_IOERR_NOMEM;
            return;
        }
        b->len = headerSize;
        b->pos = 0;
    }
    // A complete message still waiting to be dequeued is only flagged again. Nothing more is read
    // until chanDequeueBuf_ takes it, so messages come out one at a time.
    if (b->pos == b->len) {
        e->ready |= CHAN_READY_READ;
        return;
    }
    errno = 0;
    const ssize_t n = read(e->sock, b->data + b->pos, b->len - b->pos);
    // An end of file reported together with EINTR is logged and counts as no progress.
    if (n == 0 && errno == EINTR) {
        qm_log(LOG_ERR,
               "doread: Hmm... looks like read(2) has returned EOF when interrupted by a signal, "
               "please report");
        return;
    }
    if (n <= 0) {
        // End of file, or any error other than EAGAIN or EINTR, marks the channel failed.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        e->ready = CHAN_READY_EXCEPT;
        e->ioError = CHAN_IOERR_READ;
        return;
    }
    b->pos += static_cast<int>(n);
    // The len test makes the decode happen once: after growth len no longer equals the header
    // size, and with a zero-length body later calls stop at the pos == len return above.
    if (b->len == headerSize && b->pos == headerSize) {
        qmHeader header{};
        XDR xdrs;
        xdrmem_create(&xdrs, b->data, headerSize, XDR_DECODE);
        const bool ok = xdr_qmHeader(&xdrs, &header);
        xdr_destroy(&xdrs);
        // A body above the cap is refused before anything is allocated for it.
        if (!ok || header.length > CHAN_MAX_BODY) {
            e->ready = CHAN_READY_EXCEPT;
            e->ioError = CHAN_IOERR_HEADER;
            return;
        }
        if (header.length > 0) {
            auto *grown = static_cast<char *>(realloc(b->data, headerSize + header.length));
            if (!grown) {
                e->ready = CHAN_READY_EXCEPT;
                e->ioError = CHAN_IOERR_NOMEM;
                return;
            }
            b->data = grown;
            b->len = headerSize + static_cast<int>(header.length);
        }
    }
    if (b->pos == b->len) e->ready |= CHAN_READY_READ;
}

// One write step of the first send buffer.
void dowrite(chanEntry *e) {
    // One write of what is left of the first buffer. A partial write moves pos on, and a finished
    // buffer is unlinked and freed. EAGAIN and EINTR leave everything for the next step.
    if (!queueHasData(e->sendQueue)) return;
    chanBuf *b = e->sendQueue->next;
    const ssize_t n = write(e->sock, b->data + b->pos, b->len - b->pos);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            e->ready = CHAN_READY_EXCEPT;
            e->ioError = CHAN_IOERR_WRITE;
        }
        return;
    }
    b->pos += static_cast<int>(n);
    if (b->pos >= b->len) {
        bufUnlink_(b);
        chanBufFree_(b);
    }
}

bool connectFinished(chanEntry *e) {
    // Called when a connecting channel turns writable: it becomes connected and gets its queues,
    // which makes it buffered.
    e->state = CH_CONN;
    return makeQueues(e);
}

void setBit(uint8_t *bits, int chan) {
    // Example: channel 10 sets bit 2 of byte 1. Null arrays are skipped.
    if (bits) bits[chan / 8] |= static_cast<uint8_t>(1u << (chan % 8));
}

// Whether a channel takes part in a table-wide wait.
bool waits(const chanEntry *e) {
    // Datagram channels wait only as unconnected servers (CH_WAIT). Stream channels wait when
    // buffered, connecting or listening, so an unbuffered connected stream is left to its owner.
    if (e->state == CH_INACTIVE || e->sock < 0) return false;
    if (e->kind == CHAN_KIND_DGRAM) return e->state == CH_WAIT;
    return buffered(e) || e->state == CH_CONN_WAIT || e->kind == CHAN_KIND_LISTEN;
}

}  // namespace

int chanSelect_(fd_set *readSet, fd_set *writeSet, fd_set *exceptSet, uint8_t *chanReadBits,
                uint8_t *chanWriteBits, uint8_t *chanExceptBits, struct timeval *timeout) {
    // The caller's read set brings the caller's own descriptors and is extended with the
    // channels'; the write and exception sets are cleared first. After select, channel events
    // become bits in the three arrays and the channels' descriptors are removed from the sets,
    // which then show only the caller's. The count drops for each buffered channel whose read step
    // finished nothing, so 0 can come back after activity.
    static const char *fn = "chanSelect_";
    FD_ZERO(writeSet);
    FD_ZERO(exceptSet);
    int maxFd = -1;
    // The highest caller descriptor sets where select's range starts, so the caller's own
    // descriptors are covered.
    for (int fd = 0; fd < FD_SETSIZE; fd++)
        if (FD_ISSET(fd, readSet)) maxFd = fd;
    std::vector<int> considered;
    for (int i = 0; chanTable && i < chanIndex; i++) {
        chanEntry *e = &chanTable[i];
        if (e->state == CH_INACTIVE || e->sock < 0) continue;
        if (e->state == CH_FREE) {
            qm_log(LOG_ERR, "%s: channel %d has socket %d but in %s state!", fn, i, e->sock,
                   "CH_FREE");
            continue;
        }
        // A socket at or above FD_SETSIZE cannot go into an fd_set and is passed over.
        if (!waits(e) || e->sock >= FD_SETSIZE) continue;
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG3, "chanSelect_: Considering channel %d handle %d state %d type %d", i,
                   e->sock, e->state, e->kind);
        considered.push_back(i);
        maxFd = std::max(maxFd, e->sock);
        if (e->state == CH_CONN_WAIT) {
            FD_SET(e->sock, writeSet);
            continue;
        }
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG3, "chanSelect_: Adding channel %d handle %d ", i, e->sock);
        FD_SET(e->sock, readSet);
        if (e->kind != CHAN_KIND_DGRAM) FD_SET(e->sock, exceptSet);
        if (queueHasData(e->sendQueue)) FD_SET(e->sock, writeSet);
    }
    int count = select(maxFd + 1, readSet, writeSet, exceptSet, timeout);
    // The bit arrays are cleared only after this point, so they mean something only when the
    // return is positive.
    if (count <= 0) return count;
    // One bit per slot below chanIndex, so 10 slots take 2 bytes.
    const size_t bytes = (static_cast<size_t>(chanIndex) + 7) / 8;
    for (uint8_t *bits : {chanReadBits, chanWriteBits, chanExceptBits})
        if (bits) memset(bits, 0, bytes);
    for (int i : considered) {
        chanEntry *e = &chanTable[i];
        const bool readable = FD_ISSET(e->sock, readSet), writable = FD_ISSET(e->sock, writeSet);
        if (FD_ISSET(e->sock, exceptSet)) setBit(chanExceptBits, i);
        if (e->state == CH_CONN_WAIT) {
            if (writable) {
                // Writability ends a connect: the channel becomes connected and buffered and is
                // reported writable.
                connectFinished(e);
                setBit(chanWriteBits, i);
            }
        } else if (!buffered(e)) {
            if (readable) setBit(chanReadBits, i);
            if (writable) setBit(chanWriteBits, i);
        } else {
            if (readable) {
                e->ready = 0;
                // When the read step neither completes a message nor fails, the readiness went
                // into a partial read and is taken off the count.
                doread(e);
                if (e->ready & CHAN_READY_EXCEPT)
                    setBit(chanExceptBits, i);
                else if (e->ready & CHAN_READY_READ)
                    setBit(chanReadBits, i);
                else
                    count--;
            }
            if (writable && queueHasData(e->sendQueue)) {
                e->ready = 0;
                dowrite(e);
                if (e->ready & CHAN_READY_EXCEPT) setBit(chanExceptBits, i);
            }
            // A buffered channel is always reported writable, since its output goes through the
            // queue.
            setBit(chanWriteBits, i);
        }
        FD_CLR(e->sock, readSet);
        FD_CLR(e->sock, writeSet);
        FD_CLR(e->sock, exceptSet);
    }
    return count;
}

namespace {

// The events of one channel after a poll or epoll wait: its ready flags, a buffered step, and
// its place on the ready list; a channel whose read step completes nothing is not counted.
void channelEvents(const char *fn, int chan, int z, short revents, int *count, int *listed) {
    // z appears only in the trace message. Each channel goes on the ready list at most once per
    // call, and count drops when a buffered read step finishes nothing.
    chanEntry *e = &chanTable[chan];
    if (logclass & LC_COMM)
        qm_log(LOG_DEBUG, "%s: max %d nready %d chan %d z %d revents %d", fn, tableSize, *count,
               chan, z, revents);
    // A hang-up with data still to read is read first; the read step then meets the end.
    if (revents & POLLHUP && !(revents & POLLIN)) {
        e->ready = CHAN_READY_EXCEPT;
        e->ioError = CHAN_IOERR_READ;
        pollReadyList[(*listed)++] = chan;
        return;
    }
    // Unbuffered channels only get flags, and only input puts them on the ready list.
    if (!buffered(e) && e->state != CH_CONN_WAIT) {
        if (revents & POLLIN) {
            e->ready |= CHAN_READY_READ;
            pollReadyList[(*listed)++] = chan;
        }
        if (revents & POLLOUT) e->ready |= CHAN_READY_WRITE;
        return;
    }
    if (e->state == CH_CONN_WAIT) {
        // Output or an error ends the connect; the channel becomes buffered and epoll then watches
        // it for input and output.
        if (revents & (POLLOUT | POLLERR)) {
            connectFinished(e);
            epoll_mod(e->sock, chan, EPOLLIN | EPOLLOUT);
        }
    } else {
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            doread(e);
            if (e->ready & (CHAN_READY_READ | CHAN_READY_EXCEPT))
                pollReadyList[(*listed)++] = chan;
            else
                (*count)--;
        }
        if ((revents & POLLOUT) && queueHasData(e->sendQueue)) {
            dowrite(e);
            // Once the queue is empty, output interest is dropped so epoll stops reporting a
            // socket that can always be written.
            if (!queueHasData(e->sendQueue)) epoll_mod(e->sock, chan, EPOLLIN);
        }
    }
    // A failed channel keeps CHAN_READY_EXCEPT alone; any other channel handled here is marked
    // writable, since its output goes through the queue.
    if (e->ready != CHAN_READY_EXCEPT) e->ready |= CHAN_READY_WRITE;
}

int timeoutMs(const timeval *timeout) {
    // A null time-out gives -1, an unlimited wait; {2, 500000} gives 2500 ms.
    return timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
}

}  // namespace

int chanPoll2_(struct pollfd *callerFds, int nCallerFds, chanEntry **table, int *nReady,
               int **readyList, struct timeval *timeout) {
    // The caller's entries come first in the poll array, then every waiting channel, and the ready
    // flags of every slot below chanIndex are cleared on each call. The out-parameters are set
    // before the wait, so a 0 or negative return still leaves a valid table and list with nReady
    // 0. The count returned includes the caller's descriptors.
    if (useEPoll) return chanEPoll_(callerFds, nCallerFds, table, nReady, readyList, timeout);
    // Sized for every slot plus every caller entry, so all channels below chanIndex and all caller
    // entries fit.
    if (pollFds.size() != static_cast<size_t>(tableSize) + nCallerFds) {
        pollFds.resize(static_cast<size_t>(tableSize) + nCallerFds);
        pollMap.resize(pollFds.size());
    }
    if (pollReadyList.size() < static_cast<size_t>(tableSize)) pollReadyList.resize(tableSize);
    int n = 0;
    for (int i = 0; i < nCallerFds; i++) {
        // A caller entry with a negative descriptor is not polled, and its revents are left as
        // they were.
        if (callerFds[i].fd < 0) continue;
        pollFds[n] = {callerFds[i].fd, callerFds[i].events, 0};
        pollMap[n++] = ~i;
    }
    for (int i = 0; chanTable && i < chanIndex; i++) {
        chanEntry *e = &chanTable[i];
        e->ready = 0;
        if (!waits(e)) continue;
        short events = e->state == CH_CONN_WAIT ? POLLOUT : POLLIN;
        if (e->state != CH_CONN_WAIT && queueHasData(e->sendQueue)) events |= POLLOUT;
        pollFds[n] = {e->sock, events, 0};
        pollMap[n++] = i;
    }
    if (table) *table = chanTable;
    if (nReady) *nReady = 0;
    if (readyList) *readyList = pollReadyList.data();
    // With nothing to watch the call returns at once, without waiting out the time-out.
    if (n == 0) return 0;
    int count = poll(pollFds.data(), n, timeoutMs(timeout));
    if (count <= 0) return count;
    int listed = 0;
    for (int z = 0; z < n; z++) {
        const short revents = pollFds[z].revents;
        if (pollMap[z] < 0)
            callerFds[~pollMap[z]].revents = revents;
        else if (revents)
            channelEvents("chanPoll2_()", pollMap[z], z, revents, &count, &listed);
    }
    if (nReady) *nReady = listed;
    return count;
}

int chanEPoll_(struct pollfd *callerFds, int nCallerFds, chanEntry **table, int *nReady,
               int **readyList, struct timeval *timeout) {
    static const char *fn = "chanEPoll_";
    // The caller's descriptors join the epoll set, tagged ~i, for this wait only and are removed
    // afterwards; one that fires gets POLLIN as its revents. Without an epoll set the call fails
    // with -1. Events for slots closed since they were registered are skipped.
    if (epollFd < 0) return -1;
    if (pollReadyList.size() < static_cast<size_t>(tableSize)) pollReadyList.resize(tableSize);
    if (epollEvents.size() < static_cast<size_t>(tableSize) + nCallerFds)
        epollEvents.resize(static_cast<size_t>(tableSize) + nCallerFds);
    for (int i = 0; i < nCallerFds; i++) {
        // revents is cleared first, so an entry that does not fire reads 0.
        callerFds[i].revents = 0;
        if (callerFds[i].fd >= 0 && epoll_add_(callerFds[i].fd, ~i, EPOLLIN) < 0)
            qm_log(LOG_ERR, "%s: %s() failed.", fn, "epoll_add_");
    }
    for (int i = 0; chanTable && i < chanIndex; i++) chanTable[i].ready = 0;
    if (table) *table = chanTable;
    if (nReady) *nReady = 0;
    if (readyList) *readyList = pollReadyList.data();
    int count = epoll_wait(epollFd, epollEvents.data(), static_cast<int>(epollEvents.size()),
                           timeoutMs(timeout));
    // An interrupted wait is expected and not logged. A negative count skips the event loop.
    if (count < 0 && errno != EINTR) qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "epoll_wait");
    int listed = 0;
    for (int z = 0; z < count; z++) {
        const int id = epollEvents[z].data.fd;
        const short revents = static_cast<short>(epollEvents[z].events);
        if (id < 0)
            callerFds[~id].revents = POLLIN;
        else if (inTable(id) && chanTable[id].sock >= 0)
            channelEvents(fn, id, z, revents, &count, &listed);
    }
    for (int i = 0; i < nCallerFds; i++) {
        if (callerFds[i].fd >= 0 && epoll_del(callerFds[i].fd, ~i, 0) < 0)
            qm_log(LOG_ERR, "%s: %s() failed.", fn, "epoll_del");
    }
    if (nReady) *nReady = listed;
    return count;
}

int setUseEPoll(int on) {
    // Turning epoll off keeps the set open, and while it is off the epoll_* calls do nothing.
    useEPoll = on ? 1 : 0;
    if (useEPoll && epollFd < 0) {
        // The size is only a hint, but it must be positive, hence at least 1.
        epollFd = epoll_create(std::max(1, tableSize));
        if (epollFd < 0) {
            qm_log(LOG_ERR, "%s: %s() failed, %m.", "setUseEPoll", "epoll_create");
            useEPoll = 0;
            return -1;
        }
        // Channels made before the switch are registered now, as creation would have.
        for (int i = 0; chanTable && i < chanIndex; i++) {
            const chanEntry *e = &chanTable[i];
            if (e->sock < 0 || e->state == CH_INACTIVE) continue;
            // A connecting channel waits for output and any other for input; queued output is
            // registered again by the next chanEnqueue_.
            epoll_add_(e->sock, i, e->state == CH_CONN_WAIT ? EPOLLOUT : EPOLLIN);
        }
    }
    return 0;
}

namespace {

int epollCtl(const char *fn, int op, int fd, int chan, int events) {
    // The event data carries the channel number, or ~i for a caller descriptor, never the
    // descriptor itself. A modify of a descriptor not yet in the set is retried as an add, so
    // callers need not know whether it was registered.
    if (!useEPoll || epollFd < 0 || fd < 0) return 0;
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(events);
    ev.data.fd = chan;
    if (epoll_ctl(epollFd, op, fd, &ev) < 0) {
        if (op == EPOLL_CTL_MOD && errno == ENOENT)
            return epollCtl(fn, EPOLL_CTL_ADD, fd, chan, events);
        qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "epoll_ctl");
        return -1;
    }
    return 0;
}

}  // namespace

int epoll_add_(int fd, int chan, int events) {
    return epollCtl("epoll_add_", EPOLL_CTL_ADD, fd, chan, events);
}

// Registered with no events, the descriptor still reports errors and hang-ups, which epoll always
// includes.
int epoll_add(int fd, int chan) {
    return epollCtl("epoll_add", EPOLL_CTL_ADD, fd, chan, 0);
}

// For a delete the events argument makes no difference.
int epoll_del(int fd, int chan, int events) {
    return epollCtl("epoll_del", EPOLL_CTL_DEL, fd, chan, events);
}

int epoll_mod(int fd, int chan, int events) {
    return epollCtl("epoll_mod", EPOLL_CTL_MOD, fd, chan, events);
}

void closeEPoll_() {
    // Epoll mode is switched off too, so later epoll_* calls do nothing and chanPoll2_ goes back
    // to poll.
    if (epollFd >= 0) close(epollFd);
    epollFd = -1;
    useEPoll = 0;
}

int chanPollWait_(struct pollfd *callerFds, int nCallerFds, chanEntry **table,
                  struct timeval *timeout) {
    // The ready count and list are dropped; only the event count comes back.
    int nReady = 0;
    int *list = nullptr;
    return chanPoll2_(callerFds, nCallerFds, table, &nReady, &list, timeout);
}
