// Replies of the informational queries that are built whole in one buffer,
// and the forked writers of the large text dumps.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "shared/channel/channel.h"
#include "zorkd/frame/message.h"

// Sends an encoded reply (frame/message.h): written whole by a forked reply
// writer, else queued. 0, or -1 (logged by the daemon).
int sendReply(channel_t *chan, EncodedMsg msg);

// With TAV_DUP_SELF a text dump is written by a forked copy of the daemon so
// that the daemon does not wait for a slow reader. It forks only when the
// child can own the socket's output alone: a plain channel (a TLS state
// cannot be shared), no reply waiting in its queue or held for a chunk, no
// other writer on it. While the child writes, the channel queues but writes
// nothing; the child closes every other descriptor, writes with a deadline
// without changing the descriptor's mode and ends with _exit, 0 or 1.
// Result: > 0 in the daemon (a child writes), 0 to reply here (in the
// daemon, or in the child), < 0 a failed fork (logged).
pid_t forkForReply(channel_t *chan);
// Builds a text with `build` and sends it with its NUL as `opcode`, in a
// forked writer when forkForReply forks: 0, or -1 (`failText`, a format with
// the function's and the peer's names, is logged by the daemon).
int replyWithText(channel_t *chan, int opcode, const std::function<std::string()> &build,
                  const char *fname, const char *failText);
// The loop's reaper's part: 1 when `pid` was a reply writer (its status is
// kept for releaseReplyWriters), else 0.
int replyWriterExited(pid_t pid, int status);
// Main loop: the channels of ended writers write again; a writer that failed
// has its channel closed.
void releaseReplyWriters();

// The daemon's identity (request 0): cluster name, master host name, the
// version float 1.2 and the level 4.
int zoruname(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// The memory status text (request 115).
int zorgetstat(channel_t *chan, XDR *xdrs, zor_msghdr *header);
