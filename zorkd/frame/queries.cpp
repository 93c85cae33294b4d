/*
 * Sends the replies of informational queries, either queued on the channel in the daemon or
 * written directly by a forked reply writer. forkForReply forks only under set conditions, records
 * the child in `writers` and holds the channel's sending. The loop's reaper reports exits through
 * replyWriterExited, and releaseReplyWriters then lifts the hold or closes the channel of a failed
 * writer. replyWithText ties these together: fork, build, encode, send, and in the child `_exit`.
 * The `replyWriter` flag tells the two processes apart.
 */
#include "zorkd/frame/queries.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"

namespace {

// Set only in the child after fork. It makes sendReply write directly and stops logging and the
// daemon's own handling.
bool replyWriter = false;  // this process is a forked reply writer

// The writers still running; the loop's reaper marks the ones that ended.
struct WriterSlot {
    // Written last in forkForReply, so a slot counts as in use only once its other fields are set.
    pid_t pid;  // 0: free
    // Set by replyWriterExited and cleared by releaseReplyWriters.
    int ended;
    int status;
    channel_t *chan;
    // Kept to check later that the channel still holds the same connection.
    int fd;
};
// At most 64 writers at once; when every slot is taken, the daemon replies itself.
std::array<WriterSlot, 64> writers{};

// Writes all of `buf` without touching the descriptor's mode, which the
// daemon shares: a peer that takes nothing for the write time-out has gone.
int writeWhole(int fd, const char *buf, size_t n) {
    using clock = std::chrono::steady_clock;
    // Reset after every successful send, so the time-out measures a stall, not the whole write.
    auto progress = clock::now();
    size_t done = 0;
    while (done < n) {
        // Per-call flags leave the shared descriptor's mode untouched. MSG_NOSIGNAL turns a closed
        // peer into an error instead of SIGPIPE.
        ssize_t w = send(fd, buf + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            progress = clock::now();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte send falls through to the stall check and the wait.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - progress).count();
        if (idle >= ZOR_CHAN_WRITE_MS) return -1;
        pollfd p{fd, POLLOUT, 0};
        // Waits no longer than the remaining stall budget; whatever the result, the loop tries
        // send again.
        poll(&p, 1, static_cast<int>(ZOR_CHAN_WRITE_MS - idle));
    }
    return 0;
}

void closeOtherDescriptors(int keep) {
    // Keeps descriptors 0 to 2 and `keep`: with keep 7 it closes 3 to 6 and then 8 upward. When
    // keep is 3, only the second range applies.
    if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

}  // namespace

int sendReply(channel_t *chan, EncodedMsg msg) {
    static const char fname[] = "encodeAndSend";
    if (!msg.ok()) {
        if (!replyWriter) zor_syslog(LOG_ERR, "%s: failed to encode kernel header", fname);
        return -1;
    }
    // In the writer, `msg` is written whole, never queued.
    if (replyWriter) return writeWhole(chan->fd, msg.data(), static_cast<size_t>(msg.size()));
    if (enqueueMsg(chan, std::move(msg)) == 0) return 0;
    zor_syslog(LOG_ERR, "%s: failed to enqueue/write data to %s %m", fname, chan->peerText);
    return -1;
}

pid_t forkForReply(channel_t *chan) {
    if (!zkd->dupSelf || replyWriter) return 0;
    if (_chanTransport_(chan) != CHAN_TRANSPORT_PLAIN) return 0;
    // A queued reply, a chunk in progress or an existing hold would mix with the child's output,
    // so the daemon replies itself.
    if (chan->send->num > 0 || chan->chunk->num > 0 ||
        (chan->flags & (CHAN_FLAG_CHUNK | CHAN_FLAG_HOLDSEND)))
        return 0;
    WriterSlot *slot = nullptr;
    for (WriterSlot &w : writers)
        if (w.pid == 0) {
            slot = &w;
            break;
        }
    if (!slot) return 0;  // too many writers at once: the daemon replies
    // The loop reaps the writer, never before it is in the table.
    pid_t pid = fork();
    if (pid == 0) {
        replyWriter = true;
        closeOtherDescriptors(chan->fd);
        return 0;
    }
    if (pid > 0) {
        slot->chan = chan;
        slot->fd = chan->fd;
        slot->ended = 0;
        slot->status = 0;
        slot->pid = pid;
        // Holds the channel's output until releaseReplyWriters, and makes later forks on this
        // channel refuse.
        chan->flags |= CHAN_FLAG_HOLDSEND;
    } else {
        zor_syslog(LOG_ERR, "%s: fork() failed (%m)", "forkForReply");
    }
    return pid;
}

int replyWithText(channel_t *chan, int opcode, const std::function<std::string()> &build,
                  const char *fname, const char *failText) {
    pid_t pid = forkForReply(chan);
    // The daemon's part ends here; the child or the daemon itself continues with 0.
    if (pid > 0) return 0;
    if (pid < 0) return -1;
    std::string text = build();
    // The header plus the text plus its NUL: 100 characters need ZOR_MSGHDR_SIZE + 101 bytes. A
    // larger reply is not sent and counts as a failure.
    size_t total = ZOR_MSGHDR_SIZE + text.size() + 1;
    int rc = -1;
    if (total <= static_cast<size_t>(ZOR_CHAN_MAXBODY)) {
        zor_msghdr header;
        zor_initheader(&header);
        header.opcode = opcode;
        // The text goes as it is, with its terminator, not as an XDR string.
        RawBytes body{text.c_str(), static_cast<u_int>(text.size() + 1)};
        EncodedMsg msg = encodeMessage(&header, &body, codeRawBytes);
        if (msg.ok()) rc = sendReply(chan, std::move(msg));
    }
    // The writer touches no lock, log or plug-in of the daemon.
    if (replyWriter) _exit(rc == 0 ? 0 : 1);
    if (rc != 0) zor_syslog(LOG_ERR, failText, fname, chan->peerText);
    return rc;
}

int replyWriterExited(pid_t pid, int status) {
    for (WriterSlot &w : writers)
        if (w.pid == pid && !w.ended) {
            // An exit code is kept as it is; a killing signal gives 128 + signal, so SIGKILL gives
            // 137.
            w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            w.ended = 1;
            return 1;
        }
    return 0;
}

void releaseReplyWriters() {
    for (WriterSlot &w : writers) {
        if (w.pid == 0 || !w.ended) continue;
        channel_t *chan = w.chan;
        // The channel may have closed meanwhile and its record gone to
        // another connection, which must not be touched.
        if (chan->fd == w.fd && chan->state != CHAN_DORMANT && (chan->flags & CHAN_FLAG_HOLDSEND)) {
            chan->flags &= ~CHAN_FLAG_HOLDSEND;
            if (w.status != 0) {
                zor_syslog(LOG_ERR, "%s: reply writer %d to %s failed", "releaseReplyWriters",
                           static_cast<int>(w.pid), chan->peerText);
                closeChannel(chan);
            }
        }
        // The slot is freed in every case, matched or not.
        w.ended = 0;
        w.pid = 0;
    }
}

int zorgetstat(channel_t *chan, XDR *, zor_msghdr *) {
    // The text is built inside `build`, so with a fork the child builds it.
    return replyWithText(
        chan, ZOR_MEM_STATUS_REPLY, [] { return std::string(memProfileText()); }, "zorgetstat",
        "%s: failed to send data to %s");
}

// Always queued from the daemon, never forked. Only an XDR failure is logged; other encoding
// failures return -1 silently.
int zoruname(channel_t *chan, XDR *, zor_msghdr *) {
    static const char fname[] = "zoruname";
    zorname_t name{};
    name.cluster = zkd->clusterName;
    name.master = zkd->masterName;
    name.version = 1.2f;
    name.level = 4;
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = ZOR_UNAME_REPLY;
    EncodedMsg msg = encodeMessage(&header, &name, xdr_zorname);
    if (msg.error() == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: failed in xdr to %s", fname, chan->peerText);
    if (!msg.ok()) return -1;
    if (enqueueMsg(chan, std::move(msg)) != 0) {
        zor_syslog(LOG_ERR, "%s: failed in enqueue data to %s", fname, chan->peerText);
        return -1;
    }
    return 0;
}
