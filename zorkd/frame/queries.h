// Replies of the informational queries that are built whole in one buffer.
#pragma once

#include "shared/channel/channel.h"

// `buffer` holds the body from byte 28 on; writes the header (opcode, body
// length = total - 28, sequence number 0) into its first 28 bytes and sends
// it: written at once with TAV_DUP_SELF (a forked replier), else queued, the
// channel then owning the buffer. 0, or -1 (logged; a queued buffer that
// failed is freed here).
int encodeAndSend(channel_t *chan, int opcode, char *buffer, int total);

// The daemon's identity (request 0): cluster name, master host name, the
// version float 1.2 and the level 4.
int zoruname(channel_t *chan, XDR *xdrs, zor_msghdr *header);
