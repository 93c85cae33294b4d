#include "shared/channel/channel.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <vector>

#include "base/net/sockaddr.h"
#include "shared/channel/channel_auth.h"
#include "shared/channel/channel_internal.h"
#include "shared/channel/channel_tls.h"
#include "shared/rt/zor_assert.h"
#include "shared/misc/zor_log.h"

int ChanMaxConn = 15360;

namespace {

// Accepted connections live at descriptor numbers from here up, leaving the
// low numbers to the program's own files.
constexpr int kLowestChannelFd = 12;
constexpr int kListenBacklog = 1024;

// A plain connection reads up to this much at once, so that a small message
// costs one read; what comes beyond the message being read waits on the
// channel for the next.
constexpr int kReadAhead = 16 * 1024;

// What the layer keeps on a channel beside the record its owner sees.
struct ChannelRecord {
    channel_t chan;
    long long queued;  // bytes of the send and chunk queues not yet written
    // Input read ahead and not yet taken into a message: `ahead` holds
    // `aheadLen` bytes, of which `aheadPos` are taken. While the read that
    // filled it runs, it lies in the module's read buffer (`aheadLent`).
    char *ahead;
    int aheadLen;
    int aheadPos;
    bool aheadLent;
    bool flushPending;  // on the module's list of channels to flush
    bool writeFailed;   // a flush broke it; the next pass reports it
    // The epoll set watches the descriptor for `interest` (`watched`), or
    // refuses to (`unwatchable`: a regular file, always ready). `slot` is the
    // channel's slot in the pass numbered `slotPass`.
    bool watched;
    bool unwatchable;
    uint32_t interest;
    int slot;
    unsigned slotPass;
    size_t member;  // its place in the module's `members`; kNoMember off the active list
    bool known;      // the owner knows the peer, or opened the channel itself
    bool spoke;      // the owner took a complete message from it
    unsigned serial;  // which accept made it, for the connect time-out's queue
    // The partial message being watched for the read time-out: its entry and
    // offset when it last grew, and when that was.
    const chanbuf_t *stallEntry;
    int stallOffset;
    struct timeval stallSince;
};
constexpr size_t kNoMember = SIZE_MAX;
static_assert(std::is_standard_layout_v<ChannelRecord> && offsetof(ChannelRecord, chan) == 0);

// A receive entry: the owner sees the chanbuf_t, the layer also knows how much
// of `len` is allocated yet.
struct RecvEntry {
    chanbuf_t buf;
    int cap;
};
static_assert(std::is_standard_layout_v<RecvEntry> && offsetof(RecvEntry, buf) == 0);

RecvEntry *recvOf(chanbuf_t *e) {
    return reinterpret_cast<RecvEntry *>(e);
}
const RecvEntry *recvOf(const chanbuf_t *e) {
    return reinterpret_cast<const RecvEntry *>(e);
}

ChannelRecord *recordOf(channel_t *chan) {
    return reinterpret_cast<ChannelRecord *>(chan);
}

int aheadBytes(const channel_t *chan) {
    const auto *rec = reinterpret_cast<const ChannelRecord *>(chan);
    return rec->aheadLen - rec->aheadPos;
}

uint32_t epollEvents(short events) {
    return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u) |
           ((events & POLLRDHUP) ? EPOLLRDHUP : 0u);
}

short pollEvents(uint32_t events) {
    auto bit = [events](uint32_t e, short p) { return (events & e) ? p : short{0}; };
    return static_cast<short>(bit(EPOLLIN, POLLIN) | bit(EPOLLOUT, POLLOUT) |
                              bit(EPOLLRDHUP, POLLRDHUP) | bit(EPOLLERR, POLLERR) |
                              bit(EPOLLHUP, POLLHUP));
}

// The limits' settings outlive a new _chanInit_.
long long bodyBudget = ZOR_CHAN_BODYBUDGET;
long long replyBudget = ZOR_CHAN_REPLYBUDGET;
int handshakeMs = ZOR_CHAN_HANDSHAKE_MS;
int connectIdleMs = 0;  // off
int readStallMs = 0;    // off
std::atomic<int> writeTimeoutMs{ZOR_CHAN_WRITE_MS};

struct PollSlot {
    channel_t *chan;
    bool buffered;  // input waits inside the transport or read ahead
    bool failed;    // a flush broke it
    short revents;
};

// Records are made on first use and never freed (a new _chanInit_ starts
// over), so the table costs nothing for descriptors that are never used, even
// when the open-files limit is in the millions. A pass reads the state of
// every channel of the active list and handles only the busy ones and those
// the epoll set reports.
struct ChannelModule {
    zorChanParams params{};
    list_ *inactive = nullptr;
    list_ *active = nullptr;
    int tableSize = 0;
    int created = 0;
    std::vector<pollfd> socks;
    std::vector<PollSlot> slots;
    long long bodyHeld = 0;  // see chanBodyBytes_
    // Unwritten replies of every channel as of the last pass, and from how
    // many bytes a channel stops being read while they are over the budget.
    long long repliesHeld = 0;
    long long holdFrom = LLONG_MAX;
    // Accepted channels in the order of their accepts, until the connect
    // time-out looks at them.
    struct Silent {
        channel_t *chan;
        unsigned serial;
        struct timeval deadline;
    };
    std::deque<Silent> silent;
    unsigned serials = 0;
    std::vector<char> readBuf = std::vector<char>(kReadAhead);
    std::vector<channel_t *> toFlush;  // channels that queued replies since the last flush
    std::vector<channel_t *> flushing;
    // The channels' descriptors wait in an epoll set, so that a pass costs
    // the kernel what is ready rather than every connection; a pass waits on
    // the set itself, or polls it with the owner's descriptors when it is
    // given some. A set made before a fork belongs to the parent too: a child
    // makes its own (`epollPid`).
    int epollFd = -1;
    pid_t epollPid = 0;
    std::vector<epoll_event> ready = std::vector<epoll_event>(64);
    unsigned passNo = 0;
    // The active list's channels in the order they joined it (the list holds
    // the newest first), each marked quiet when nothing waits on it but its
    // peer's next input (see isQuiet): a pass then leaves it to the epoll
    // set, and only looks whether its owner closed it. Anything done to it
    // outside the pass marks it busy again (chanMarkBusy_). Channels that
    // leave the list leave a hole (null), closed up once holes are half.
    struct Member {
        channel_t *chan;
        bool quiet;
    };
    std::vector<Member> members;
    size_t holes = 0;
    std::vector<channel_t *> busy;  // this pass's channels that are not quiet, in list order
};

// Never destroyed, so that what it holds stays reachable at exit.
ChannelModule *mod = nullptr;

void systemClock(struct timeval *now) {
    gettimeofday(now, nullptr);
}
chanClock_t clockSource = systemClock;

long systemOpenMax() {
    return sysconf(_SC_OPEN_MAX);
}
chanOpenMax_t openMaxSource = systemOpenMax;

template <class T>
T *firstOf(list_ *l) {
    return l->num > 0 ? reinterpret_cast<T *>(l->forw) : nullptr;
}
template <class T>
T *lastOf(list_ *l) {
    return l->num > 0 ? reinterpret_cast<T *>(l->back) : nullptr;
}

bool ownEpollSet() {
    return mod && mod->epollFd >= 0 && mod->epollPid == getpid();
}

// This process's epoll set: false when none can be made.
bool readyEpollSet(list_ *active) {
    if (ownEpollSet()) return true;
    if (mod->epollFd >= 0) close(mod->epollFd);  // the parent's, inherited
    mod->epollFd = epoll_create1(EPOLL_CLOEXEC);
    mod->epollPid = getpid();
    for (auto *chan = firstOf<channel_t>(active); chan && chan != reinterpret_cast<void *>(active);
         chan = chan->forw) {
        reinterpret_cast<ChannelRecord *>(chan)->watched = false;
        chanMarkBusy_(chan);
    }
    return mod->epollFd >= 0;
}

// Has the epoll set watch the channel for `events`. Returns what the pass
// reports without waiting, as poll would: a descriptor epoll refuses (a
// regular file) is always ready, one it cannot watch at all is invalid.
short watch(channel_t *chan, short events) {
    auto *rec = reinterpret_cast<ChannelRecord *>(chan);
    uint32_t want = epollEvents(events);
    if (rec->unwatchable) return static_cast<short>(events & (POLLIN | POLLOUT));
    if (rec->watched && rec->interest == want) return 0;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = chan;
    int rc = epoll_ctl(mod->epollFd, rec->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, chan->fd, &ev);
    if (rc < 0 && errno == EEXIST) rc = epoll_ctl(mod->epollFd, EPOLL_CTL_MOD, chan->fd, &ev);
    if (rc < 0 && errno == EPERM) {
        rec->unwatchable = true;
        return static_cast<short>(events & (POLLIN | POLLOUT));
    }
    rec->watched = rc == 0;
    rec->interest = want;
    return rc == 0 ? 0 : POLLNVAL;
}

// Before the descriptor closes: another process that shares it would keep it
// in the set.
void unwatch(channel_t *chan) {
    auto *rec = reinterpret_cast<ChannelRecord *>(chan);
    if (rec->watched && ownEpollSet() && chan->fd >= 0)
        epoll_ctl(mod->epollFd, EPOLL_CTL_DEL, chan->fd, nullptr);
    rec->watched = false;
    rec->unwatchable = false;
}

// The channel joins the front of the active list, busy.
void joinActive(channel_t *chan) {
    recordOf(chan)->member = mod->members.size();
    mod->members.push_back({chan, false});
    listprepend(mod->active, chan);
}

void setQuiet(channel_t *chan, bool quiet) {
    size_t m = recordOf(chan)->member;
    if (mod && m != kNoMember) mod->members[m].quiet = quiet;
}

bool isQuietMember(const channel_t *chan) {
    size_t m = reinterpret_cast<const ChannelRecord *>(chan)->member;
    return m != kNoMember && mod->members[m].quiet;
}

// Drops the holes of channels that left the active list.
void closeUpMembers() {
    size_t to = 0;
    for (const auto &m : mod->members) {
        if (!m.chan) continue;
        recordOf(m.chan)->member = to;
        mod->members[to++] = m;
    }
    mod->members.resize(to);
    mod->holes = 0;
}

const chanTransportOps &transportOf(const channel_t *chan) {
    return chan->transport == CHAN_TRANSPORT_SSL ? chanTlsTransport : chanPlainTransport;
}

bool authenticating(const channel_t *chan) {
    return chan->state == CHAN_AUTH_CLIENT || chan->state == CHAN_AUTH_SERVER;
}

channel_t *makeRecord() {
    auto *rec = static_cast<ChannelRecord *>(calloc(1, sizeof(ChannelRecord)));
    ZOR_ASSERT(rec != nullptr);
    rec->member = kNoMember;
    channel_t *chan = &rec->chan;
    chan->fd = -1;
    chan->send = listmake("send");
    chan->recv = listmake("recv");
    chan->chunk = listmake("chunk");
    chan->authRecv = listmake("auth_recv");
    chan->authSend = listmake("auth_send");
    chan->callbacks[0] = {1, channelcallback, nullptr};
    chan->callbacks[1] = {2, channelcallback, nullptr};
    chan->callbacks[2] = {0, nullptr, nullptr};
    return chan;
}

void destroyRecord(void *elem) {
    auto *chan = static_cast<channel_t *>(elem);
    if (chan->state != CHAN_DORMANT || chan->fd >= 0) _chanFree_(chan);
    listfree(chan->send, nullptr);
    listfree(chan->recv, nullptr);
    listfree(chan->chunk, nullptr);
    listfree(chan->authRecv, nullptr);
    listfree(chan->authSend, nullptr);
    free(chan);
}

// A record off the free list, or a new one while the table has room.
channel_t *takeRecord() {
    if (auto *chan = static_cast<channel_t *>(listpop(mod->inactive))) return chan;
    if (mod->created >= mod->tableSize) return nullptr;
    mod->created++;
    return makeRecord();
}

void returnRecord(channel_t *chan) {
    recordOf(chan)->member = kNoMember;
    memset(&chan->peer, 0, sizeof chan->peer);
    chan->peerText[0] = '\0';
    listpush(mod->inactive, chan);
}

void freePlugin(zorChanPlugin &p) {
    free(p.path);
    free(p.name);
    free(p.ownPrincipal);
    free(p.peerPrincipal);
    free(p.conf);
    p = zorChanPlugin{};
}

char *dupOrNull(const char *s) {
    if (!s) return nullptr;
    char *copy = strdup(s);
    ZOR_ASSERT(copy != nullptr);
    return copy;
}

void teardown() {
    listfree(mod->active, destroyRecord);
    listfree(mod->inactive, destroyRecord);
    for (zorChanPlugin &p : mod->params.plugins) freePlugin(p);
    if (mod->epollFd >= 0) close(mod->epollFd);
    delete mod;
    mod = nullptr;
}

// Writes on a socket without raising SIGPIPE when the peer has gone; other
// descriptors get a plain write.
ssize_t sockWritev(int fd, iovec *iov, int n) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = writev(fd, iov, n);
    return w;
}

void setKeepAlive(channel_t *chan, const char *fname) {
    if (!mod->params.keepAlive) return;
    int one = 1;
    if (setsockopt(chan->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0)
        zor_syslog(LOG_DEBUG, "%s: failed setsockopt(SO_KEEPALIVE) %m", fname);
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Waits until `fd` is writable; a negative timeout waits for ever. Signals do
// not cut the wait short. 1 writable, 0 timed out, -1 poll failed.
int waitWritable(int fd, int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    int left = timeoutMs;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, left);
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
        if (timeoutMs >= 0) {
            long long rest = timeoutMs - elapsedMs(start);
            if (rest <= 0) return 0;
            left = static_cast<int>(rest);
        }
    }
}

// The connect's outcome once the socket became writable: 0, or -1 logged.
int connectOutcome(int fd, const char *fname) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        zor_syslog(LOG_DEBUG, "%s:getsockopt failed(%m)", fname);
        return -1;
    }
    if (err != 0) {
        zor_syslog(LOG_DEBUG, "%s:connect failed, getsockopt SO_ERROR=%d", fname, err);
        errno = err;
        return -1;
    }
    return 0;
}

// An asynchronous open that has not yet reported to its callback.
bool connectPending(const channel_t *chan) {
    return chan->state == CHAN_CONNECTING || chan->state == CHAN_AUTH_CLIENT;
}

bool deadlinePassed(const channel_t *chan, const struct timeval &now) {
    const struct timeval &d = chan->deadline;
    return now.tv_sec > d.tv_sec || (now.tv_sec == d.tv_sec && now.tv_usec > d.tv_usec);
}

chanbuf_t *recvEntry(channel_t *chan) {
    return firstOf<chanbuf_t>(chan->recv);
}

bool entryComplete(const chanbuf_t *e) {
    return e && e->offset == e->len;
}

// A complete message was reported and waits to be taken: the channel does
// not read until the owner has taken it, so that a peer that sends ahead is
// not mistaken for one that closed. A refused channel keeps reading, and its
// next input breaks it.
bool messageWaiting(channel_t *chan) {
    return chan->connected && !(chan->flags & (CHAN_FLAG_AUTHREFUSED | CHAN_FLAG_INTEGRITY)) &&
           entryComplete(recvEntry(chan));
}

// Bytes allocated for the body of an entry still being read.
long long bodyHeld(const chanbuf_t *e) {
    if (!e || e->offset >= e->len) return 0;
    int cap = recvOf(e)->cap;
    return cap > ZOR_MSGHDR_SIZE ? cap - ZOR_MSGHDR_SIZE : 0;
}

// What an entry's allocation grows to at its next step: double its body.
int nextCap(const chanbuf_t *e) {
    long long body = bodyHeld(e);
    return static_cast<int>(std::min<long long>(e->len, ZOR_MSGHDR_SIZE + 2 * body));
}

// The budget lets a body holding `held` bytes grow by `growth`: it fits, or no
// other body holds memory, so that a lone message completes whatever its size.
bool budgetAllows(long long held, long long growth) {
    if (!mod) return true;
    return mod->bodyHeld - held <= 0 || mod->bodyHeld + growth <= bodyBudget;
}

// The entry has filled what is allocated, and the budget has no room for its
// next step. Steps double, so the largest bodies are the first to wait.
bool waitsForMemory(const chanbuf_t *e) {
    if (!e || e->offset >= e->len || e->offset < recvOf(e)->cap) return false;
    return !budgetAllows(bodyHeld(e), nextCap(e) - recvOf(e)->cap);
}

// Back-pressure: the channel's requests are not read while its unwritten
// replies are over their bound, or over their share when all channels' are
// over the budget, or while its body waits for memory.
bool inputHeldBack(channel_t *chan) {
    if (!chan->connected) return false;
    long long queued = chanQueuedBytes_(chan);
    long long bound = recordOf(chan)->known ? kChanSendQueueBound : kChanUnknownSendBound;
    return queued > bound || (mod->repliesHeld > replyBudget && queued >= mod->holdFrom) ||
           waitsForMemory(recvEntry(chan));
}

// A fresh connection: nothing known of its peer yet.
void startRecord(channel_t *chan, bool known) {
    ChannelRecord *rec = recordOf(chan);
    rec->known = known;
    rec->spoke = false;
    rec->serial = ++mod->serials;
    rec->stallEntry = nullptr;
    rec->stallOffset = 0;
    rec->stallSince = {0, 0};
}

long long msBetween(const struct timeval &from, const struct timeval &to) {
    return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_usec - from.tv_usec) / 1000;
}

// The read time-out's look at a channel of the pass: true when its partial
// message has not grown for the time-out. `now` is read when first needed.
bool stalled(channel_t *chan, struct timeval &now, bool &haveNow) {
    ChannelRecord *rec = recordOf(chan);
    const chanbuf_t *e = recvEntry(chan);
    if (!e || e->offset == 0 || entryComplete(e)) e = firstOf<chanbuf_t>(chan->authRecv);
    // A message the pass holds back waits on us, not on its peer.
    bool partial = e && e->offset > 0 && e->offset < e->len && !inputHeldBack(chan);
    if (!partial) {
        rec->stallEntry = nullptr;
        return false;
    }
    if (!haveNow) {
        clockSource(&now);
        haveNow = true;
    }
    if (e != rec->stallEntry || e->offset != rec->stallOffset) {
        rec->stallEntry = e;
        rec->stallOffset = e->offset;
        rec->stallSince = now;
        return false;
    }
    return msBetween(rec->stallSince, now) > readStallMs;
}

// An accepted channel whose TLS handshake or server-side authentication has
// not finished: it holds a descriptor for a peer that has proved nothing.
bool handshakePending(const channel_t *chan) {
    return chan->connected &&
           (chan->state == CHAN_AUTH_SERVER ||
            (chan->transport == CHAN_TRANSPORT_SSL && (chan->sslFlags & CHAN_SSL_ACCEPTING)));
}

// An open channel with nothing queued, read ahead, pending or to report,
// watched for input alone: a pass would do no more for it than reset its
// event and let epoll report its input, so the pass skips it until it is
// reported or touched (chanMarkBusy_).
bool isQuiet(channel_t *chan) {
    const ChannelRecord *rec = recordOf(chan);
    if (chan->state != CHAN_OPEN || chan->event != CHAN_EV_NONE || rec->writeFailed ||
        rec->unwatchable || !rec->watched || rec->interest != EPOLLIN || rec->queued != 0 ||
        aheadBytes(chan) > 0 || chan->sslFlags != 0)
        return false;
    if (chan->send->num > 0 || chan->chunk->num > 0 || chan->recv->num > 0 ||
        chan->authRecv->num > 0 || chan->authSend->num > 0)
        return false;
    bool buffered = false;
    return transportOf(chan).events(chan, &buffered) == 0 && !buffered;
}

// A server-side channel whose peer has not authenticated and never will:
// refused, or running unauthenticated because the peer skipped the exchange
// (unless its port takes such peers as ordinary clients).
bool unprovenPeer(const channel_t *chan) {
    return (chan->flags & CHAN_FLAG_AUTHSERVER) &&
           ((chan->flags & CHAN_FLAG_AUTHREFUSED) ||
            ((chan->flags & CHAN_FLAG_UNAUTH) && !(chan->flags & CHAN_FLAG_AUTHOPEN)));
}

void dropRecv(channel_t *chan) {
    auto *e = static_cast<chanbuf_t *>(listpop(chan->recv));
    _chanFreeBuf_(e);
}

void dropAhead(channel_t *chan) {
    ChannelRecord *rec = recordOf(chan);
    if (!rec->aheadLent) free(rec->ahead);
    rec->ahead = nullptr;
    rec->aheadLen = 0;
    rec->aheadPos = 0;
    rec->aheadLent = false;
}

// Input read ahead is memory a peer makes the daemon hold, like a body: a
// channel reads ahead only while the body budget has room for it, and never
// while it authenticates, where each token is read on its own.
bool mayReadAhead(const channel_t *chan) {
    return chan->state == CHAN_OPEN && mod->bodyHeld + kReadAhead <= bodyBudget;
}

// The next input of a plain connection, at most `room` bytes into `dst`:
// first what was read ahead, else from the socket, reading ahead when the
// room is small. Results as read(2)'s; 0 for no room, as an empty read.
ssize_t readInput(channel_t *chan, char *dst, int room) {
    if (room <= 0) return 0;
    ChannelRecord *rec = recordOf(chan);
    if (int left = aheadBytes(chan); left > 0) {
        int n = std::min(left, room);
        memcpy(dst, rec->ahead + rec->aheadPos, static_cast<size_t>(n));
        rec->aheadPos += n;
        mod->bodyHeld -= n;
        if (rec->aheadPos == rec->aheadLen) dropAhead(chan);
        return n;
    }
    if (room >= kReadAhead || !mayReadAhead(chan))
        return read(chan->fd, dst, static_cast<size_t>(room));
    char *buf = mod->readBuf.data();
    ssize_t n = read(chan->fd, buf, static_cast<size_t>(kReadAhead));
    if (n <= 0) return n;
    int got = static_cast<int>(n);
    int taken = std::min(got, room);
    memcpy(dst, buf, static_cast<size_t>(taken));
    if (got > taken) {
        rec->ahead = buf;
        rec->aheadLen = got;
        rec->aheadPos = taken;
        rec->aheadLent = true;
        mod->bodyHeld += got - taken;
    }
    return taken;
}

// After a read: input left in the module's read buffer moves to the channel,
// since the next channel's read reuses the buffer.
void keepAhead(channel_t *chan) {
    ChannelRecord *rec = recordOf(chan);
    if (!rec->aheadLent) return;
    int left = aheadBytes(chan);
    if (chan->event == CHAN_EV_ERROR || chan->state == CHAN_DORMANT) {
        mod->bodyHeld -= left;
        dropAhead(chan);
        return;
    }
    auto *copy = static_cast<char *>(malloc(static_cast<size_t>(left)));
    if (!copy) {
        zor_syslog(LOG_ERR, "%s: out of memory", "_doread_()");
        mod->bodyHeld -= left;
        dropAhead(chan);
        chan->event = CHAN_EV_ERROR;
        return;
    }
    memcpy(copy, rec->ahead + rec->aheadPos, static_cast<size_t>(left));
    rec->ahead = copy;
    rec->aheadLen = left;
    rec->aheadPos = 0;
    rec->aheadLent = false;
}

// One read into the receive entry: bytes read, or 0 when nothing came in
// (the event is set when the channel broke). A body that waits for memory is
// not read.
ssize_t readSome(channel_t *chan, chanbuf_t *e) {
    int room = 0;
    if (!entryComplete(e)) {
        room = chanRecvRoom_(e);
        if (room < 0) {
            zor_syslog(LOG_ERR, "%s: out of memory", "_doread_()");
            chan->event = CHAN_EV_ERROR;
            return 0;
        }
        if (room == 0) return 0;
    }
    ssize_t n = readInput(chan, e->data + e->offset, room);
    if (n > 0) {
        e->offset += static_cast<int>(n);
        return n;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) chan->event = CHAN_EV_ERROR;
    return 0;
}

// The header of the receive entry is in. 1 when the body (if any) is to be
// read into the grown entry, 0 when the message was a control message that is
// now handled, -1 when the channel is broken or released.
int onHeader(channel_t *chan, chanbuf_t *e) {
    static const char fname[] = "_doread_()";
    zor_msghdr hdr;
    if (!chanDecodeHeader_(e->data, &hdr)) {
        zor_syslog(LOG_ERR, "%s: failed decode header from %s %m", fname, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    // Tokens are small anywhere; a peer that has proved nothing gets no more.
    int limit =
        hdr.opcode == CHAN_OP_AUTHTOKEN || unprovenPeer(chan) ? kChanPreAuthMax : ZOR_CHAN_MAXBODY;
    if (hdr.length < 0 || hdr.length > limit) {
        zor_syslog(LOG_ERR,
                   "%s: invalid message length %d received socket %d from %s, abort connection",
                   fname, hdr.length, chan->fd, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    switch (hdr.opcode) {
        case CHAN_OP_AUTHTOKEN:
            // Read the token to its end, but answer that nobody authenticates here.
            if (chanGrowForBody_(e, &hdr, kChanPreAuthMax) != 0) {
                zor_syslog(LOG_ERR, "%s: out of memory", fname);
                chan->state = CHAN_DORMANT;
                return -1;
            }
            zor_syslog(LOG_ERR,
                       "%s: authentication request from %s was declined, since authentication "
                       "is not configured.",
                       fname, chan->peerText);
            _chanauthErrorReply_(chan, CHAN_OP_AUTHDECLINED);
            return 1;
        case CHAN_OP_AUTHDECLINED:
            zor_syslog(LOG_ERR,
                       "%s: Operations were declined by %s, since authenticaiton is required.",
                       fname, chan->peerText);
            chan->flags |= CHAN_FLAG_AUTHREFUSED;
            chan->event = CHAN_EV_ERROR;
            return 0;
        case CHAN_OP_PRINCIPAL:
            zor_syslog(LOG_ERR, "%s: principal %s, is inconsistent with remote node %s", fname,
                       chan->callbacks[0].arg ? static_cast<char *>(chan->callbacks[0].arg) : "",
                       chan->peerText);
            chan->flags |= CHAN_FLAG_AUTHREFUSED;
            if (chan->flags & CHAN_FLAG_AUTHCLIENT) chan->event = CHAN_EV_ERROR;
            return 0;
        case CHAN_OP_WRAPPED:
            // Without a security context nothing can check it: it is an
            // invalid opcode like any other.
            if (!chan->authCtx) break;
            if (chanGrowForBody_(e, &hdr) != 0) {
                zor_syslog(LOG_ERR, "%s: out of memory", fname);
                chan->state = CHAN_DORMANT;
                return -1;
            }
            return 1;
        case CHAN_OP_INTEGRITY:
            zor_syslog(LOG_ERR, "%s: connection of %s closed due to message-integrity failure.",
                       fname, chan->peerText);
            chan->flags |= CHAN_FLAG_INTEGRITY;
            if (chan->flags & CHAN_FLAG_AUTHCLIENT) chan->event = CHAN_EV_ERROR;
            return 0;
        default:
            break;
    }
    if (hdr.opcode == CHAN_OP_WRAPPED ||
        (mod->params.validator && mod->params.validator(&hdr) == 0)) {
        zor_syslog(LOG_ERR,
                   "%s: invalid %d operation code received socket %d from %s, abort connection",
                   fname, hdr.opcode, chan->fd, chan->peerText);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    if (chanGrowForBody_(e, &hdr) != 0) {
        zor_syslog(LOG_ERR, "%s: out of memory", fname);
        chan->event = CHAN_EV_ERROR;
        return -1;
    }
    return 1;
}

// A whole message is in: report it, unless the channel refuses its input or
// message integrity throws it away.
void onComplete(channel_t *chan) {
    if (chan->flags & CHAN_FLAG_AUTHREFUSED) return;
    if (chan->authCtx && !(chan->flags & CHAN_FLAG_INTEGRITY)) {
        if (dataUnwrap(chan) < 0) {
            dropRecv(chan);
            return;
        }
    } else if (chan->flags & CHAN_FLAG_INTEGRITY) {
        dropRecv(chan);
        return;
    }
    chan->event = CHAN_EV_READY;
}

// The socket of a connecting channel became writable.
void finishConnect(channel_t *chan) {
    if (connectOutcome(chan->fd, "_chanPoll_()") < 0) {
        _chanConnectDone_(chan, 0);
        return;
    }
    if (chan->flags & CHAN_FLAG_AUTHCLIENT) {
        chan->state = CHAN_AUTH_CLIENT;
        doClientAuthentication(chan);
    } else {
        _chanConnectDone_(chan, 1);
    }
    if (chan->state != CHAN_DORMANT) _dowrite_(chan);
}

// Plain sockets: reads and writes go straight to the descriptor; an
// authenticating channel runs its token step after each read.
int plainAccepted(channel_t *, channel_t *, int) {
    return 0;
}

short plainEvents(channel_t *chan, bool *buffered) {
    if (aheadBytes(chan) > 0) *buffered = true;
    return chan->authSend->num > 0 ? POLLOUT : 0;
}

void plainReadable(channel_t *chan) {
    _doread_(chan);
    if (chan->state == CHAN_AUTH_CLIENT) {
        doClientAuthentication(chan);
    } else if (chan->state == CHAN_AUTH_SERVER) {
        doServerAuthentication(chan);
    }
}

void plainBuffered(channel_t *chan) {
    _doread_(chan);
}

void plainWritable(channel_t *chan) {
    _dowrite_(chan);
}

// The whole-buffer write blocks; the channel then goes back to the poll loop,
// whose reads and writes must never wait on a peer.
int plainWriteAll(channel_t *chan, const char *buf, int n) {
    int rc = _chanWriteAll_(chan->fd, buf, n);
    int saved = errno;
    _chanNonBlock_(chan->fd);
    errno = saved;
    return rc;
}

void plainRelease(channel_t *) {}

// Adds `ms` milliseconds to a time of day.
struct timeval addMs(struct timeval t, int ms) {
    long usec = t.tv_usec + static_cast<long>(ms % 1000) * 1000;
    t.tv_sec += ms / 1000 + usec / 1000000;
    t.tv_usec = usec % 1000000;
    return t;
}

channel_t *openChannel(struct sockaddr_storage *address, int timeoutMs, bool async,
                       chanConnectCb callback, const char *fname) {
    if (!mod || !address) {
        errno = EINVAL;
        return nullptr;
    }
    channel_t *chan = takeRecord();
    if (!chan) {
        zor_syslog(LOG_ERR, "%s: maxsock %d reached, refusing open socket", fname, mod->tableSize);
        errno = ENFILE;
        return nullptr;
    }
    int fd = _chanClientSocket_(address->ss_family, 0);
    if (fd < 0) {
        zor_syslog(LOG_ERR, "%s: failed to create client socket, %m", fname);
        returnRecord(chan);
        return nullptr;
    }
    char text[64];
    _chanPeerText_(address, text);
    int rc = async ? _chanConnectAsync_(fd, address) : _chanConnect_(fd, address, timeoutMs);
    if (rc < 0) {
        zor_syslog(LOG_DEBUG, "%s: failed to connect to peer %s %m", fname, text);
        int saved = errno;
        close(fd);
        returnRecord(chan);
        errno = saved;
        return nullptr;
    }
    chan->fd = fd;
    chan->connected = 1;
    chan->transport = CHAN_TRANSPORT_PLAIN;
    if (async) {
        chan->state = CHAN_CONNECTING;
        chan->connectCb = callback;
        chan->deadline = {0, 0};
        if (timeoutMs > 0) {
            struct timeval now;
            clockSource(&now);
            chan->deadline = addMs(now, timeoutMs);
        }
    } else {
        chan->state = CHAN_OPEN;
        _chanNonBlock_(fd);
    }
    memset(&chan->peer, 0, sizeof chan->peer);
    int len = sockaddr_len(address);
    if (len > 0) memcpy(&chan->peer, address, static_cast<size_t>(len));
    memcpy(chan->peerText, text, sizeof chan->peerText);
    setKeepAlive(chan, fname);
    startRecord(chan, true);
    joinActive(chan);
    return chan;
}

}  // namespace

const chanTransportOps chanPlainTransport = {
    plainAccepted, plainEvents,   plainReadable, plainBuffered,
    plainWritable, plainWriteAll, plainRelease,
};

const zorChanParams *chanParams_() {
    return mod ? &mod->params : nullptr;
}

chanbuf_t *chanNewHeaderBuf_() {
    auto *r = static_cast<RecvEntry *>(calloc(1, sizeof(RecvEntry)));
    ZOR_ASSERT(r != nullptr);
    chanbuf_t *e = &r->buf;
    e->data = static_cast<char *>(calloc(1, ZOR_MSGHDR_SIZE));
    ZOR_ASSERT(e->data != nullptr);
    e->len = ZOR_MSGHDR_SIZE;
    r->cap = ZOR_MSGHDR_SIZE;
    return e;
}

int chanGrowForBody_(chanbuf_t *entry, const zor_msghdr *header, int limit) {
    if (header->length < 0 || header->length > limit) return -1;
    if (header->length == 0) return 0;
    int first = std::min(header->length, kChanBodyStep);
    auto *data =
        static_cast<char *>(realloc(entry->data, static_cast<size_t>(ZOR_MSGHDR_SIZE + first)));
    if (!data) return -2;
    entry->data = data;
    entry->len = ZOR_MSGHDR_SIZE + header->length;
    recvOf(entry)->cap = ZOR_MSGHDR_SIZE + first;
    if (mod) mod->bodyHeld += first;
    return 0;
}

int chanRecvRoom_(chanbuf_t *entry) {
    RecvEntry *r = recvOf(entry);
    if (entry->offset >= entry->len) return 0;
    if (entry->offset < r->cap) return r->cap - entry->offset;
    int next = nextCap(entry);
    if (!budgetAllows(bodyHeld(entry), next - r->cap)) return 0;
    auto *data = static_cast<char *>(realloc(entry->data, static_cast<size_t>(next)));
    if (!data) return -1;
    entry->data = data;
    if (mod) mod->bodyHeld += next - r->cap;
    r->cap = next;
    return r->cap - entry->offset;
}

void chanMarkBusy_(channel_t *chan) {
    if (chan) setQuiet(chan, false);
}

long long chanQueuedBytes_(const channel_t *chan) {
    return reinterpret_cast<const ChannelRecord *>(chan)->queued;
}

void chanQueuedAdd_(channel_t *chan, long long delta) {
    chanMarkBusy_(chan);
    reinterpret_cast<ChannelRecord *>(chan)->queued += delta;
}

long long chanBodyBytes_() {
    return mod ? mod->bodyHeld : 0;
}

int chanWriteTimeoutMs_() {
    return writeTimeoutMs.load(std::memory_order_relaxed);
}

int chanDecodeHeader_(const char *data, zor_msghdr *header) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(data), ZOR_MSGHDR_SIZE, XDR_DECODE);
    int ok = xdr_header(&xdrs, header);
    xdr_destroy(&xdrs);
    return ok;
}

void chanEmptyQueue_(list_ *queue) {
    while (auto *e = static_cast<chanbuf_t *>(listpop(queue))) _chanFreeBuf_(e);
}

// Sends the queue's messages oldest first, as many as are ready in one
// system call: a turn that answers a client and sends it notices costs one
// write and one wake-up of the peer, not one per message. At most the
// batch limit + 1 messages leave per call.
int chanWriteQueue_(channel_t *chan, list_ *queue, bool wrap) {
    // Only the replies of the send queue count towards its bound.
    long long counted = queue == chan->send ? 1 : 0;
    const int limit = mod->params.writeBatchLimit + 1;
    constexpr int kGather = 64;
    int written = 0;
    while (written < limit && queue->num > 0) {
        chanbuf_t *batch[kGather];
        iovec iov[kGather];
        int n = 0;
        size_t total = 0;
        chanbuf_t *e = lastOf<chanbuf_t>(queue);
        while (e && n < kGather && written + n < limit) {
            chanbuf_t *next = e->back == reinterpret_cast<chanbuf_t *>(queue) ? nullptr : e->back;
            int before = e->len;
            bool wrapping = wrap && chan->authCtx &&
                            !(chan->flags & (CHAN_FLAG_AUTHREFUSED | CHAN_FLAG_INTEGRITY));
            if (wrapping && dataWrap(chan, e) < 0) {
                chanQueuedAdd_(chan, -counted * (e->len - e->offset));
                listremove(queue, e);
                _chanFreeBuf_(e);
                written++;
            } else {
                chanQueuedAdd_(chan, counted * (e->len - before));
                batch[n] = e;
                iov[n].iov_base = e->data + e->offset;
                iov[n].iov_len = static_cast<size_t>(e->len - e->offset);
                total += iov[n].iov_len;
                n++;
            }
            e = next;
        }
        if (n == 0) continue;
        ssize_t w = total == 0 ? 0 : sockWritev(chan->fd, iov, n);
        if (w < 0) {
            if (errno != EAGAIN && errno != EINTR) chan->event = CHAN_EV_ERROR;
            return -1;
        }
        chanQueuedAdd_(chan, -counted * w);
        size_t left = static_cast<size_t>(w);
        for (int i = 0; i < n; i++) {
            chanbuf_t *b = batch[i];
            const size_t rest = static_cast<size_t>(b->len - b->offset);
            if (left < rest) {
                // The socket is full: the rest waits for it to drain.
                b->offset += static_cast<int>(left);
                return 0;
            }
            left -= rest;
            listremove(queue, b);
            _chanFreeBuf_(b);
            written++;
        }
    }
    return 0;
}

chanClock_t _chanSetClock_(chanClock_t source) {
    chanClock_t old = clockSource;
    clockSource = source ? source : systemClock;
    return old;
}

long long _chanSetBodyBudget_(long long bytes) {
    long long old = bodyBudget;
    bodyBudget = bytes > 0 ? bytes : ZOR_CHAN_BODYBUDGET;
    return old;
}

long long _chanSetReplyBudget_(long long bytes) {
    long long old = replyBudget;
    replyBudget = bytes > 0 ? bytes : ZOR_CHAN_REPLYBUDGET;
    return old;
}

int _chanSetConnectTimeout_(int ms) {
    int old = connectIdleMs;
    connectIdleMs = ms > 0 ? ms : 0;
    return old;
}

int _chanSetReadTimeout_(int ms) {
    int old = readStallMs;
    readStallMs = ms > 0 ? ms : 0;
    return old;
}

int _chanSetHandshakeTimeout_(int ms) {
    int old = handshakeMs;
    handshakeMs = ms > 0 ? ms : ZOR_CHAN_HANDSHAKE_MS;
    return old;
}

int _chanSetWriteTimeout_(int ms) {
    return writeTimeoutMs.exchange(ms > 0 ? ms : ZOR_CHAN_WRITE_MS);
}

chanOpenMax_t _chanSetOpenMax_(chanOpenMax_t source) {
    chanOpenMax_t old = openMaxSource;
    openMaxSource = source ? source : systemOpenMax;
    return old;
}

int _chanInit_(zorChanParams *params) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (mod) teardown();
    mod = new ChannelModule;
    if (params) mod->params = *params;
    mod->inactive = listmake("inactive");
    mod->active = listmake("active");
    // Made now, while the low descriptor numbers are free, so that it does
    // not take one meant for a connection.
    readyEpollSet(mod->active);
    long openMax = openMaxSource();
    mod->tableSize = openMax < 0 || openMax > INT_MAX ? INT_MAX : static_cast<int>(openMax);
    mod->params.tableSize = mod->tableSize;
    if (params) params->tableSize = mod->tableSize;

    int count = mod->params.pluginCount;
    if (count < 0) count = 0;
    if (count > ZOR_CHAN_MAXPLUGINS) count = ZOR_CHAN_MAXPLUGINS;
    for (zorChanPlugin &p : mod->params.plugins) p = zorChanPlugin{};
    for (int i = 0; i < count; i++) {
        const zorChanPlugin &given = params->plugins[i];
        zorChanPlugin &p = mod->params.plugins[i];
        p.kind = given.kind;
        p.path = dupOrNull(given.path);
        p.ownPrincipal = dupOrNull(given.ownPrincipal);
        p.peerPrincipal = dupOrNull(given.peerPrincipal);
        p.conf = dupOrNull(given.conf);
        int rc = p.kind == 1
                     ? _AuthServerInit_(p.path, p.conf, &p.name, p.ownPrincipal, p.peerPrincipal)
                     : _AuthClientInit_(p.path, p.conf, &p.name, p.ownPrincipal, p.peerPrincipal);
        if (rc < 0) return rc;
        if (p.kind != 1) params->plugins[i].name = p.name;
    }
    return 0;
}

int _chanListen_(int lowPort, int highPort, channel_t **chanOut) {
    if (!mod) {
        errno = EINVAL;
        return -1;
    }
    if (highPort == 0) highPort = lowPort;
    addrinfo hints{};
    hints.ai_family = ipv6Usable_() == 1 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int result = -1;
    int fd = -1;
    for (int port = lowPort; port <= highPort && fd < 0; port++) {
        char service[16];
        snprintf(service, sizeof service, "%d", port);
        addrinfo *list = nullptr;
        if (getaddrinfo(nullptr, service, &hints, &list) != 0) continue;
        for (addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            int s = socket(ai->ai_family, SOCK_STREAM, 0);
            if (s < 0) {
                result = -1;
                continue;
            }
            int one = 1;
            const zorChanParams &p = mod->params;
            if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
                (p.sndBufSize > 0 &&
                 setsockopt(s, SOL_SOCKET, SO_SNDBUF, &p.sndBufSize, sizeof p.sndBufSize) < 0) ||
                (p.rcvBufSize > 0 &&
                 setsockopt(s, SOL_SOCKET, SO_RCVBUF, &p.rcvBufSize, sizeof p.rcvBufSize) < 0)) {
                close(s);
                result = -2;
                continue;
            }
            if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
                int saved = errno;
                close(s);
                errno = saved;
                result = -1;
                continue;
            }
            fd = s;
        }
        freeaddrinfo(list);
    }
    if (fd < 0) return result;
    if (listen(fd, kListenBacklog) < 0) {
        close(fd);
        return -3;
    }
    channel_t *chan = takeRecord();
    if (!chan) {
        zor_syslog(LOG_ERR, "%s: maxsock %d reached, refusing listening socket", "_chanListen_()",
                   mod->tableSize);
        close(fd);
        errno = ENFILE;
        return -1;
    }
    // A connection that is reset between the poll and the accept must not
    // leave the loop blocked in accept.
    _chanNonBlock_(fd);
    chan->fd = fd;
    chan->state = CHAN_OPEN;
    chan->connected = 0;
    joinActive(chan);
    if (chanOut) *chanOut = chan;
    return fd;
}

int _chanServSocket_(int lowPort, int highPort) {
    return _chanListen_(lowPort, highPort, nullptr);
}

int _chanServSocketAuth_(int lowPort, int highPort) {
    channel_t *chan = nullptr;
    int fd = _chanListen_(lowPort, highPort, &chan);
    if (fd >= 0) chan->flags |= CHAN_FLAG_AUTHSERVER;
    return fd;
}

int _chanServSocketAuthOpen_(int lowPort, int highPort) {
    channel_t *chan = nullptr;
    int fd = _chanListen_(lowPort, highPort, &chan);
    if (fd >= 0) chan->flags |= CHAN_FLAG_AUTHSERVER | CHAN_FLAG_AUTHOPEN;
    return fd;
}

int _chanHighFd_(int fd) {
    long limit = mod ? mod->tableSize : openMaxSource();
    int high = fd;
    if (fd < kLowestChannelFd) {
        // The lowest free number from 12 up, found and taken in one step.
        high = fcntl(fd, F_DUPFD, kLowestChannelFd);
        close(fd);
        if (high < 0) {
            errno = ENFILE;
            return -1;
        }
    }
    if (high >= limit) {
        close(high);
        errno = ENFILE;
        return -1;
    }
    return high;
}

channel_t *_chanAccept_(channel_t *listener) {
    static const char fname[] = "_chanAccept_()";
    if (!mod || !listener) {
        errno = EINVAL;
        return nullptr;
    }
    channel_t *chan = takeRecord();
    if (!chan) {
        int s = accept(listener->fd, nullptr, nullptr);
        if (s >= 0) close(s);
        errno = ENFILE;
        return nullptr;
    }
    socklen_t len = sizeof chan->peer;
    int s = accept(listener->fd, reinterpret_cast<sockaddr *>(&chan->peer), &len);
    if (s < 0) {
        int saved = errno;
        returnRecord(chan);
        errno = saved;
        return nullptr;
    }
    int fd = _chanHighFd_(s);
    if (fd < 0) {
        returnRecord(chan);
        errno = ENFILE;
        return nullptr;
    }
    // Non-blocking before any transport step, so that a silent peer cannot
    // stall the loop inside a handshake.
    _chanNonBlock_(fd);
    _chanPeerText_(&chan->peer, chan->peerText);
    chan->fd = fd;
    if (mod->params.keepAlive) {
        setKeepAlive(chan, fname);
        if (mod->params.debug) zor_syslog(LOG_INFO, "%s: ctrl accepted %s", fname, chan->peerText);
    }
    chan->transport = listener->transport;
    if (transportOf(chan).accepted(listener, chan, fd) < 0) {
        close(fd);
        chan->fd = -1;
        chan->transport = CHAN_TRANSPORT_PLAIN;
        chan->sslFlags = 0;
        returnRecord(chan);
        return nullptr;
    }
    chan->state = CHAN_OPEN;
    chan->connected = 1;
    if (listener->flags & CHAN_FLAG_AUTHSERVER) {
        chan->flags |= CHAN_FLAG_AUTHSERVER | (listener->flags & CHAN_FLAG_AUTHOPEN);
        chan->authStep = 0;
        chan->state = CHAN_AUTH_SERVER;
    }
    startRecord(chan, false);
    if (handshakePending(chan) || connectIdleMs > 0) {
        struct timeval now;
        clockSource(&now);
        if (handshakePending(chan)) chan->deadline = addMs(now, handshakeMs);
        if (connectIdleMs > 0)
            mod->silent.push_back({chan, recordOf(chan)->serial, addMs(now, connectIdleMs)});
    }
    joinActive(chan);
    return chan;
}

int _chanAcceptAgain_(channel_t *) {
    return 0;
}

int _chanClientSocket_(int family, int port) {
    if (family != AF_INET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        close(fd);
        return -2;
    }
    struct sockaddr_storage any;
    memset(&any, 0, sizeof any);
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&any);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), len) < 0) {
        zor_syslog(LOG_ERR, "%s: bind: %m", "_chanClientSocket_()");
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int _chanConnect_(int fd, struct sockaddr_storage *address, int timeoutMs) {
    static const char fname[] = "_chanConnect_()";
    int alen = address ? sockaddr_len(address) : -1;
    if (alen <= 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const auto *sa = reinterpret_cast<const sockaddr *>(address);
    if (timeoutMs == 0) {
        if (connect(fd, sa, static_cast<socklen_t>(alen)) == 0) return fd;
        // An interrupted blocking connect goes on in the background: wait for it.
        if (errno == EINTR && waitWritable(fd, -1) > 0 && connectOutcome(fd, fname) == 0) return fd;
        zor_syslog(LOG_DEBUG, "%s: connect failed(%m), socket=%d timeout_ms=%d", fname, fd,
                   timeoutMs);
        return -1;
    }
    if (_chanNonBlock_(fd) < 0) return -1;
    if (connect(fd, sa, static_cast<socklen_t>(alen)) == 0) {
        _chanBlock_(fd);
        return fd;
    }
    if (errno != EINPROGRESS) {
        zor_syslog(LOG_DEBUG, "%s: connect failed(%m), socket=%d timeout_ms=%d", fname, fd,
                   timeoutMs);
        return -1;
    }
    int rc = waitWritable(fd, timeoutMs);
    if (rc == 0) {
        zor_syslog(LOG_DEBUG, "%s: connect timeout, socket=%d timeout_ms=%d", fname, fd, timeoutMs);
        errno = ETIMEDOUT;
        return -1;
    }
    if (rc < 0) {
        zor_syslog(LOG_DEBUG, "%s: poll failed(%m), socket=%d timeout_ms=%d", fname, fd, timeoutMs);
        return -1;
    }
    if (connectOutcome(fd, fname) < 0) return -1;
    _chanBlock_(fd);
    return fd;
}

int _chanConnectAsync_(int fd, struct sockaddr_storage *address) {
    int alen = address ? sockaddr_len(address) : -1;
    if (alen <= 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (_chanNonBlock_(fd) < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(address), static_cast<socklen_t>(alen)) ==
            0 ||
        errno == EINPROGRESS)
        return fd;
    zor_syslog(LOG_DEBUG, "%s: connect failed(%m), socket=%d", "_chanConnectAsync_()", fd);
    return -1;
}

channel_t *_chanOpen_(struct sockaddr_storage *address, int timeoutMs) {
    return openChannel(address, timeoutMs, false, nullptr, "_chanOpen_()");
}

channel_t *_chanOpenAsync_(struct sockaddr_storage *address, int timeoutMs,
                           chanConnectCb callback) {
    return openChannel(address, timeoutMs, true, callback, "_chanOpenAsync_()");
}

void _chanConnectDone_(channel_t *chan, int ok) {
    chanMarkBusy_(chan);
    chan->state = CHAN_OPEN;
    if (chan->connectCb) chan->connectCb(chan, ok);
    if (!ok) chan->state = CHAN_DORMANT;
}

int _chanGetAddrInfo_(const char *host, int port, int flags, int family, int sockType,
                      struct addrinfo **result, const char *ipMask, int orderFlags) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = sockType;
    char service[16];
    const char *svc = nullptr;
    if (port >= 0) {
        snprintf(service, sizeof service, "%d", port);
        svc = service;
    }
    return getaddrinfoByIPMask_(host, svc, &hints, result, ipMask, orderFlags);
}

namespace {

const char kPollName[] = "_chanPoll_()";

// What one pass of _chanPoll_ finds and carries from gathering through
// waiting to serving.
struct PollPass {
    PollPass(struct pollfd *ownFds, int ownCount, unsigned pass)
        : fds(ownFds), nfds(ownCount), passNo(pass) {}

    struct pollfd *fds;  // the owner's descriptors
    int nfds;
    unsigned passNo;
    int channels = 0;  // open channels of the active list
    int buffered = 0;  // channels to serve without waiting
    int deadlines = 0;  // channels whose connect or handshake has a deadline
    const channel_t *firstHandshakeEnd = nullptr;
    // Idle and stalled peers found now are reported at the end of the pass,
    // after the owner's events of the channels are set.
    std::vector<channel_t *> expired;
    struct timeval idleNow = {0, 0};
    bool haveIdleNow = false;
    long long idleWaitMs = -1;  // until the next of these time-outs, -1 none
    int ready = 0;  // what the wait reported, as poll would count it
    int waitErrno = 0;

    void noteWait(long long ms) {
        ms = std::max(ms, 0LL) + 1;
        if (idleWaitMs < 0 || ms < idleWaitMs) idleWaitMs = ms;
    }
};

// Closed channels are released, and the busy ones gathered in list order;
// the quiet ones cost the pass no more than this look at their state. What
// bodies being received hold now decides which of them may grow (quiet ones
// hold none).
void gatherBusy(PollPass &p) {
    std::vector<channel_t *> &busy = mod->busy;
    busy.clear();
    mod->bodyHeld = 0;
    long long repliesHeld = 0;
    long long holding = 0;  // channels with unwritten replies
    for (size_t i = mod->members.size(); i-- > 0;) {
        auto &m = mod->members[i];
        channel_t *chan = m.chan;
        if (!chan) continue;
        if (chan->state == CHAN_DORMANT) {
            listremove(mod->active, chan);
            _chanFree_(chan);
            returnRecord(chan);
            m.chan = nullptr;
            mod->holes++;
            continue;
        }
        p.channels++;
        if (m.quiet) continue;
        busy.push_back(chan);
        if (chan->connected) {
            mod->bodyHeld += bodyHeld(recvEntry(chan)) +
                             bodyHeld(firstOf<chanbuf_t>(chan->authRecv)) + aheadBytes(chan);
            // Quiet channels hold no replies.
            long long queued = chanQueuedBytes_(chan);
            repliesHeld += queued;
            if (queued > 0) holding++;
        }
    }
    if (mod->holes > mod->members.size() / 2) closeUpMembers();
    mod->repliesHeld = repliesHeld;
    // Over the budget, a channel above an even share of it waits: the ones
    // holding the most, while a client whose replies are read goes on.
    mod->holdFrom = std::max(1LL, replyBudget / std::max(1LL, holding));
}

// Peers that stayed silent after connecting, and messages that made no
// progress, are marked to expire; the wait ends by the next such time-out.
void gatherExpired(PollPass &p) {
    if (connectIdleMs > 0 && !mod->silent.empty()) {
        clockSource(&p.idleNow);
        p.haveIdleNow = true;
        while (!mod->silent.empty()) {
            const ChannelModule::Silent &s = mod->silent.front();
            const ChannelRecord *rec = recordOf(s.chan);
            bool same = rec->serial == s.serial && s.chan->state != CHAN_DORMANT;
            bool waiting = same && !rec->spoke && !rec->known;
            bool passed = p.idleNow.tv_sec > s.deadline.tv_sec ||
                          (p.idleNow.tv_sec == s.deadline.tv_sec &&
                           p.idleNow.tv_usec > s.deadline.tv_usec);
            if (waiting && !passed) {
                p.noteWait(msBetween(p.idleNow, s.deadline));
                break;
            }
            if (waiting) {
                zor_syslog(LOG_WARNING,
                           "%s: %s sent no complete message within %d ms, abort connection",
                           kPollName, s.chan->peerText, connectIdleMs);
                p.expired.push_back(s.chan);
            }
            mod->silent.pop_front();
        }
    } else if (connectIdleMs <= 0) {
        mod->silent.clear();
    }
    if (readStallMs <= 0) return;
    for (channel_t *chan : mod->busy) {
        if (!chan->connected || chan->state == CHAN_DORMANT ||
            std::find(p.expired.begin(), p.expired.end(), chan) != p.expired.end())
            continue;
        if (stalled(chan, p.idleNow, p.haveIdleNow)) {
            zor_syslog(LOG_WARNING,
                       "%s: message from %s made no progress for %d ms, abort connection",
                       kPollName, chan->peerText, readStallMs);
            p.expired.push_back(chan);
        } else if (recordOf(chan)->stallEntry) {
            p.noteWait(readStallMs - msBetween(recordOf(chan)->stallSince, p.idleNow));
        }
    }
}

// Each busy channel gets its slot of the pass and what it is watched for.
void gatherSlots(PollPass &p) {
    std::vector<PollSlot> &slots = mod->slots;
    for (channel_t *chan : mod->busy) {
        chan->event = CHAN_EV_NONE;
        pollfd pf{chan->fd, POLLIN, 0};
        bool inTransport = false;
        if (chan->send->num > 0 && !authenticating(chan) && !(chan->flags & CHAN_FLAG_HOLDSEND))
            pf.events |= POLLOUT;
        if ((connectPending(chan) || handshakePending(chan)) && chan->deadline.tv_sec != 0)
            p.deadlines++;
        if (handshakePending(chan) && chan->deadline.tv_sec != 0 &&
            (!p.firstHandshakeEnd || deadlinePassed(chan, p.firstHandshakeEnd->deadline)))
            p.firstHandshakeEnd = chan;
        if (chan->send->num == 0 && chan->chunk->num == 0)
            reinterpret_cast<ChannelRecord *>(chan)->queued = 0;
        if (chan->state == CHAN_CONNECTING) {
            pf.events = POLLOUT;
        } else {
            pf.events |= transportOf(chan).events(chan, &inTransport);
        }
        if (messageWaiting(chan)) {
            pf.events &= ~POLLIN;
            inTransport = false;
        } else if (inputHeldBack(chan)) {
            // A TLS write that waits for readability still needs its input.
            if (!(chan->sslFlags & CHAN_SSL_WRITEREAD)) pf.events &= ~POLLIN;
            // A body that waits for memory is given up when its peer stops
            // sending: the memory it holds then frees the others.
            if (waitsForMemory(recvEntry(chan))) pf.events |= POLLRDHUP;
            inTransport = false;
        }
        ChannelRecord *rec = recordOf(chan);
        bool failed = rec->writeFailed;
        short always = watch(chan, pf.events);
        if (inTransport || failed || always) p.buffered++;
        rec->slot = static_cast<int>(slots.size());
        rec->slotPass = p.passNo;
        slots.push_back({chan, inTransport && !failed, failed, always});
    }
}

// The channels the pass handled that are left with nothing to do are
// skipped from the next pass on.
void settleSlots() {
    for (const PollSlot &slot : mod->slots) setQuiet(slot.chan, isQuiet(slot.chan));
}

// Marks the channels of the first `n` events the set reported; returns how
// many channels have events.
int takeReady(const PollPass &p, int n) {
    std::vector<PollSlot> &slots = mod->slots;
    int withEvents = 0;
    size_t handled = slots.size();
    for (int k = 0; k < n; k++) {
        auto *rec = static_cast<ChannelRecord *>(mod->ready[static_cast<size_t>(k)].data.ptr);
        if (rec->slotPass != p.passNo) {
            // A quiet channel the pass skipped: what it would have set up
            // for it is what the channel holds already.
            if (!isQuietMember(&rec->chan)) continue;
            setQuiet(&rec->chan, false);
            rec->slot = static_cast<int>(slots.size());
            rec->slotPass = p.passNo;
            slots.push_back({&rec->chan, false, false, 0});
        }
        short &re = slots[static_cast<size_t>(rec->slot)].revents;
        if (!re) withEvents++;
        re |= pollEvents(mod->ready[static_cast<size_t>(k)].events);
    }
    // Channels are served in the order of the active list.
    if (slots.size() > handled) {
        std::sort(slots.begin(), slots.end(), [](const PollSlot &x, const PollSlot &y) {
            return recordOf(x.chan)->member > recordOf(y.chan)->member;
        });
        for (size_t i = 0; i < slots.size(); i++)
            recordOf(slots[i].chan)->slot = static_cast<int>(i);
    }
    return withEvents;
}

// Waits for the owner's descriptors and the channels, no longer than
// `timeoutMs` nor past the next time-out of the pass, and not at all when a
// channel is to be served already; sets `p.ready` and `p.waitErrno`.
void waitPass(PollPass &p, int timeoutMs) {
    if (mod->params.debug)
        zor_syslog(LOG_INFO, "%s: N %d sockets ready to poll()", kPollName, p.nfds + p.channels);
    if (p.idleWaitMs >= 0 && p.buffered == 0) {
        p.idleWaitMs = std::min(p.idleWaitMs, static_cast<long long>(INT_MAX));
        if (timeoutMs < 0 || p.idleWaitMs < timeoutMs) timeoutMs = static_cast<int>(p.idleWaitMs);
    }
    // A handshake's end comes in time even to an owner that waits for ever.
    if (p.firstHandshakeEnd && p.buffered == 0) {
        struct timeval now;
        clockSource(&now);
        long long left = (p.firstHandshakeEnd->deadline.tv_sec - now.tv_sec) * 1000LL +
                         (p.firstHandshakeEnd->deadline.tv_usec - now.tv_usec) / 1000 + 1;
        left = std::clamp(left, 0LL, static_cast<long long>(INT_MAX));
        if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
    }
    // Room for every channel, so that one call reports all that are ready: a
    // level-triggered set reports them again at each call.
    if (mod->ready.size() <= static_cast<size_t>(p.channels))
        mod->ready.resize(static_cast<size_t>(p.channels) + 1);
    const int maxEvents = static_cast<int>(mod->ready.size());
    std::vector<pollfd> &socks = mod->socks;
    const int wait = p.buffered > 0 ? 0 : timeoutMs;
    int cc;
    if (p.nfds == 0) {
        // Nothing of the owner's to watch: the pass waits on the set itself,
        // one call, and a channel's input wakes it without passing through a
        // poll of the set.
        cc = epoll_wait(mod->epollFd, mod->ready.data(), maxEvents, wait);
        p.waitErrno = errno;
        if (cc > 0) cc = takeReady(p, cc);
    } else {
        cc = poll(socks.data(), socks.size(), wait);
        p.waitErrno = errno;
        if (cc > 0) {
            // As poll would count them: the owner's ready descriptors and the
            // channels with events.
            cc = 0;
            for (int i = 0; i < p.nfds; i++) {
                p.fds[i].revents = socks[static_cast<size_t>(i)].revents;
                if (p.fds[i].revents) cc++;
            }
            if (socks[static_cast<size_t>(p.nfds)].revents)
                cc += takeReady(p, epoll_wait(mod->epollFd, mod->ready.data(), maxEvents, 0));
        } else {
            for (int i = 0; i < p.nfds; i++)
                p.fds[i].revents = socks[static_cast<size_t>(i)].revents;
        }
    }
    p.ready = cc;
}

// Serves each channel of the pass by what it is ready for, in list order,
// and ends the connects and handshakes whose deadline has passed.
void servePass() {
    std::vector<PollSlot> &slots = mod->slots;
    struct timeval now = {0, 0};
    bool haveNow = false;
    for (size_t i = 0; i < slots.size(); i++) {
        channel_t *chan = slots[i].chan;
        short re = slots[i].revents;
        // Closed by a connect callback earlier in this pass.
        if (chan->state == CHAN_DORMANT) continue;
        const chanTransportOps &ops = transportOf(chan);
        if (slots[i].failed || (re & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP))) {
            chan->event = CHAN_EV_ERROR;
        } else if (re & POLLIN) {
            if (!chan->connected) {
                chan->event = CHAN_EV_READY;
            } else {
                ops.readable(chan);
            }
        } else if (slots[i].buffered) {
            ops.buffered(chan);
        } else if (re & POLLOUT) {
            if (chan->state == CHAN_CONNECTING) {
                finishConnect(chan);
            } else {
                ops.writable(chan);
            }
        }
        // The deadline of an asynchronous open covers its authentication too, so a peer
        // that accepts and then stays silent (or trickles) cannot hold the connect for ever.
        // An accepted channel's handshake has one for the same reason.
        bool connecting = connectPending(chan);
        if ((connecting || handshakePending(chan)) && chan->deadline.tv_sec != 0) {
            if (!haveNow) {
                clockSource(&now);
                haveNow = true;
            }
            if (deadlinePassed(chan, now) && connecting) {
                if (chan->state == CHAN_AUTH_CLIENT) chan->flags |= CHAN_FLAG_AUTHREFUSED;
                _chanConnectDone_(chan, 0);
            } else if (deadlinePassed(chan, now) && chan->event != CHAN_EV_ERROR) {
                zor_syslog(LOG_ERR,
                           "%s: handshake of %s not finished within %d ms, abort connection",
                           kPollName, chan->peerText, handshakeMs);
                chan->event = CHAN_EV_ERROR;
            }
        }
    }
}

// The peers found idle or stalled: broken, for the owner to close.
int reportExpired(const PollPass &p) {
    for (channel_t *chan : p.expired) {
        chan->event = CHAN_EV_ERROR;
        setQuiet(chan, false);
    }
    return static_cast<int>(p.expired.size());
}

}  // namespace

// One pass: gather what to watch, wait, serve what is ready.
int _chanPoll_(struct pollfd *fds, int nfds, list_ **active, int timeoutMs) {
    if (!mod) {
        errno = EINVAL;
        return -1;
    }
    if (nfds < 0 || !fds) nfds = 0;
    std::vector<pollfd> &socks = mod->socks;
    socks.clear();
    mod->slots.clear();
    for (int i = 0; i < nfds; i++) socks.push_back({fds[i].fd, fds[i].events, 0});
    if (!readyEpollSet(mod->active)) return -1;
    if (nfds > 0) socks.push_back({mod->epollFd, POLLIN, 0});
    PollPass p(fds, nfds, ++mod->passNo);
    list_ *act = mod->active;

    gatherBusy(p);
    gatherExpired(p);
    gatherSlots(p);
    waitPass(p, timeoutMs);
    if (active) *active = act;

    if (p.ready <= 0 && p.buffered == 0 && p.deadlines == 0 && p.expired.empty()) {
        settleSlots();
        if (mod->params.debug) zor_syslog(LOG_INFO, "%s: poll() cc %d", kPollName, p.ready);
        errno = p.waitErrno;
        return p.ready;
    }
    servePass();
    settleSlots();
    int broken = reportExpired(p);
    if (p.ready < 0) {
        if (p.buffered + broken > 0) return p.buffered + broken;
        errno = p.waitErrno;
        return -1;
    }
    return p.buffered + p.ready + broken;
}

namespace {

int readMessage(channel_t *chan) {
    chanbuf_t *e = recvEntry(chan);
    if (!e) {
        e = chanNewHeaderBuf_();
        listprepend(chan->recv, e);
    }
    // A complete entry still here is read past with an empty read, which
    // breaks the channel: only refused channels get here.
    if (entryComplete(e)) chan->event = CHAN_EV_READY;
    bool wasHeader = e->len == ZOR_MSGHDR_SIZE && e->offset < ZOR_MSGHDR_SIZE;
    if (readSome(chan, e) == 0) return 0;
    if (wasHeader && e->offset == ZOR_MSGHDR_SIZE) {
        int rc = onHeader(chan, e);
        if (rc <= 0) return rc;
        // The body often came with the header: take it in the same pass.
        if (e->offset < e->len && readSome(chan, e) == 0) return 0;
    }
    if (entryComplete(e)) onComplete(chan);
    return 0;
}

// The channel's replies may be written outside the pass: it is open, and no
// TLS step waits on the socket.
bool flushable(channel_t *chan) {
    constexpr int kTlsStep =
        CHAN_SSL_ACCEPTING | CHAN_SSL_HSWRITE | CHAN_SSL_READWRITE | CHAN_SSL_WRITEREAD;
    return chan->connected && chan->state == CHAN_OPEN && chan->fd >= 0 && chan->send->num > 0 &&
           !recordOf(chan)->writeFailed && !(chan->flags & CHAN_FLAG_HOLDSEND) &&
           (chan->transport != CHAN_TRANSPORT_SSL || !(chan->sslFlags & kTlsStep));
}

}  // namespace

int _doread_(channel_t *chan) {
    chanMarkBusy_(chan);
    if (authenticating(chan)) {
        ReadToken(chan);
        return 0;
    }
    int rc = readMessage(chan);
    keepAhead(chan);
    return rc;
}

int _chanReadNext_(channel_t *chan) {
    if (!mod || !chan || chan->state != CHAN_OPEN || !chan->connected) return 0;
    if (messageWaiting(chan)) return 1;
    if (chan->event == CHAN_EV_ERROR || inputHeldBack(chan)) return 0;
    bool buffered = false;
    transportOf(chan).events(chan, &buffered);
    if (!buffered && aheadBytes(chan) <= 0) return 0;
    chan->event = CHAN_EV_NONE;
    transportOf(chan).buffered(chan);
    if (chan->event == CHAN_EV_ERROR) return -1;
    return messageWaiting(chan) ? 1 : 0;
}

int _chanFlush_() {
    if (!mod) {
        errno = EINVAL;
        return -1;
    }
    mod->flushing.swap(mod->toFlush);
    for (channel_t *chan : mod->flushing) {
        recordOf(chan)->flushPending = false;
        if (!flushable(chan)) continue;
        // The owner has seen this pass's event; a broken write is reported
        // by the next pass.
        int event = chan->event;
        chan->event = CHAN_EV_NONE;
        transportOf(chan).writable(chan);
        if (chan->event == CHAN_EV_ERROR) {
            recordOf(chan)->writeFailed = true;
        } else {
            chan->event = event;
        }
    }
    mod->flushing.clear();
    return 0;
}

int _dowrite_(channel_t *chan) {
    chanMarkBusy_(chan);
    if (chan->flags & CHAN_FLAG_HOLDSEND) return 0;
    if (chan->authSend->num > 0) {
        _doauthwrite_(chan);
        return 0;
    }
    return chanWriteQueue_(chan, chan->send, true);
}

int _chanEnque_(channel_t *chan, char *data, int len) {
    if (!chan) return -1;
    chanMarkBusy_(chan);
    auto *e = static_cast<chanbuf_t *>(calloc(1, sizeof(chanbuf_t)));
    ZOR_ASSERT(e != nullptr);
    e->data = data;
    e->len = len;
    bool held = chan->flags & CHAN_FLAG_CHUNK;
    listprepend(held ? chan->chunk : chan->send, e);
    chanQueuedAdd_(chan, len);
    ChannelRecord *rec = recordOf(chan);
    if (!held && mod && !rec->flushPending) {
        rec->flushPending = true;
        mod->toFlush.push_back(chan);
    }
    return 0;
}

int chanEnqueHeader(channel_t *chan, int opcode, int status) {
    if (!chan) return -1;
    auto *buf = static_cast<char *>(calloc(1, ZOR_MSGHDR_SIZE));
    ZOR_ASSERT(buf != nullptr);
    zor_msghdr hdr;
    zor_initheader(&hdr);
    hdr.opcode = opcode;
    hdr.status = status;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    if (!xdr_header(&xdrs, &hdr)) {
        xdr_destroy(&xdrs);
        free(buf);
        return -1;
    }
    int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return _chanEnque_(chan, buf, len);
}

int chanPeek_(channel_t *chan, chanbuf_t **entry) {
    chanbuf_t *e = chan ? recvEntry(chan) : nullptr;
    if (!entryComplete(e)) return -1;
    if (entry) *entry = e;
    return 0;
}

chanbuf_t *chanDequeue_(channel_t *chan) {
    chanMarkBusy_(chan);
    chanbuf_t *e = chan ? recvEntry(chan) : nullptr;
    if (!entryComplete(e)) return nullptr;
    listremove(chan->recv, e);
    recordOf(chan)->spoke = true;
    return e;
}

void _chanSetKnown_(channel_t *chan) {
    if (!chan) return;
    chanMarkBusy_(chan);
    recordOf(chan)->known = true;
}

void _chanFreeBuf_(chanbuf_t *entry) {
    if (!entry) return;
    free(entry->data);
    free(entry);
}

int _chanChunkReply_(channel_t *chan, int opcode) {
    if (!chan) return -1;
    chanMarkBusy_(chan);
    long long sum = 0;
    for (chanbuf_t *e = lastOf<chanbuf_t>(chan->chunk);
         e && e != reinterpret_cast<void *>(chan->chunk); e = e->back)
        sum += e->len;
    if (sum > INT_MAX - ZOR_MSGHDR_SIZE) return -1;
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(ZOR_MSGHDR_SIZE + sum)));
    if (!buf) return -1;
    zor_msghdr hdr;
    zor_initheader(&hdr);
    hdr.opcode = opcode;
    hdr.length = static_cast<int>(sum);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, ZOR_MSGHDR_SIZE, XDR_ENCODE);
    int ok = xdr_header(&xdrs, &hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        return -1;
    }
    char *at = buf + ZOR_MSGHDR_SIZE;
    chanQueuedAdd_(chan, -sum);
    while (auto *e = static_cast<chanbuf_t *>(listpop(chan->chunk))) {
        memcpy(at, e->data, static_cast<size_t>(e->len));
        at += e->len;
        _chanFreeBuf_(e);
    }
    chan->flags &= ~CHAN_FLAG_CHUNK;
    return _chanEnque_(chan, buf, static_cast<int>(ZOR_MSGHDR_SIZE + sum));
}

int _chanTransport_(channel_t *chan) {
    return chan ? chan->transport : -1;
}

int _chanNoDelay_(channel_t *chan) {
    return chan ? _sockNoDelay_(chan->fd) : -1;
}

int _sockNoDelay_(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        zor_syslog(LOG_ERR, "setsockopt(TCP_NODELAY): %m");
        return -1;
    }
    return 0;
}

void _chanFree_(channel_t *chan) {
    chanMarkBusy_(chan);
    memset(&chan->peer, 0, sizeof chan->peer);
    chan->peerText[0] = '\0';
    chanEmptyQueue_(chan->send);
    reinterpret_cast<ChannelRecord *>(chan)->queued = 0;
    dropAhead(chan);
    recordOf(chan)->writeFailed = false;
    chanEmptyQueue_(chan->recv);
    chanEmptyQueue_(chan->chunk);
    chanEmptyQueue_(chan->authRecv);
    chanEmptyQueue_(chan->authSend);
    if (chan->flags & (CHAN_FLAG_AUTHCLIENT | CHAN_FLAG_AUTHSERVER)) chanAuthRelease_(chan);
    chan->event = CHAN_EV_NONE;
    chan->state = CHAN_DORMANT;
    transportOf(chan).release(chan);
    chan->transport = CHAN_TRANSPORT_PLAIN;
    chan->sslFlags = 0;
    free(chan->tsParams);
    chan->tsParams = nullptr;
    unwatch(chan);
    if (chan->fd >= 0) close(chan->fd);
    chan->fd = -1;
    chan->flags = 0;
    chan->connected = 0;
    chan->authStep = 0;
    chan->deadline = {0, 0};
    chan->connectCb = nullptr;
}

int _chanReadAll_(int fd, char *buf, int n) {
    errno = 0;
    if (n < 0 || (!buf && n > 0)) {
        errno = EINVAL;
        return -1;
    }
    int maxCalls = n > 3072000 ? 300000 : 3000;
    int got = 0;
    for (int calls = 0; got < n; calls++) {
        if (calls >= maxCalls) return -1;
        ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
        if (r > 0) {
            got += static_cast<int>(r);
        } else if (r == 0) {
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return n;
}

namespace {

// One write that never blocks: a socket is sent to without waiting, any other
// descriptor gets, once it polls writable, no more than a pipe takes at once.
ssize_t writeNoWait(int fd, const char *buf, size_t n) {
    ssize_t w = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0 || errno != ENOTSOCK) return w;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(fd, buf, std::min<size_t>(n, PIPE_BUF));
}

// Writes all n bytes, waiting for writability between writes, and fails with
// ETIMEDOUT when the blocking-write time-out passes first: a peer that stops
// reading cannot hold the caller for ever.
int writeAll(int fd, const char *buf, int n) {
    if (n < 0 || (!buf && n > 0)) {
        errno = EINVAL;
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    int timeoutMs = chanWriteTimeoutMs_();
    int done = 0;
    for (int calls = 0; done < n;) {
        if (calls >= 3000) return -1;
        ssize_t w = writeNoWait(fd, buf + done, static_cast<size_t>(n - done));
        if (w >= 0) {
            done += static_cast<int>(w);
            calls++;
        } else if (errno == EINTR) {
            calls++;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        } else {
            long long left = timeoutMs - elapsedMs(start);
            int rc = left > 0 ? waitWritable(fd, static_cast<int>(left)) : 0;
            if (rc == 0) errno = ETIMEDOUT;
            if (rc <= 0) return -1;
        }
    }
    return n;
}

}  // namespace

int _chanWriteAll_(int fd, const char *buf, int n) {
    if (_chanBlock_(fd) < 0) return -1;
    return writeAll(fd, buf, n);
}

int _chanWriteAllNB_(int fd, const char *buf, int n) {
    return writeAll(fd, buf, n);
}

int _chanWrite_(channel_t *chan, const char *buf, int n) {
    if (!chan) return -1;
    chanMarkBusy_(chan);
    return transportOf(chan).writeAll(chan, buf, n);
}

int _chanWaitRead_(int fd, int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    int left = timeoutMs;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, left);
        if (rc >= 0) return rc;
        if (errno != EINTR) return -1;
        if (timeoutMs >= 0) {
            long long rest = timeoutMs - elapsedMs(start);
            if (rest <= 0) return -1;
            left = static_cast<int>(rest);
        }
    }
}

int _chanNonBlock_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int _chanBlock_(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

char *_chanPeerText_(const struct sockaddr_storage *address, char *buf) {
    if (!buf) return nullptr;
    char text[INET6_ADDRSTRLEN + 8];
    const char *host = "<unknown>";
    int port = 0;
    if (address && sockaddr_ntop(address, text, sizeof text, 0)) {
        host = text;
        port = ntohs(static_cast<uint16_t>(sockaddr_getPort(address)));
    }
    snprintf(buf, 64, "%d@%s", port, host);
    return buf;
}
