// A channel the benchmarks can queue messages on without a real peer reading
// them: it stands in for a client's connection so that notices are built and
// queued as in the daemon, and the benchmark drops them after each pass.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shared/channel/channel.h"

// A server-side channel of the channel layer, connected over loopback to a
// peer socket that is never read; null when the connection cannot be made.
inline channel_t *sinkChannel() {
    zorChanParams params{};
    _chanInit_(&params);
    const int listener = _chanServSocket_(0, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static int peer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return nullptr;
    for (int pass = 0; pass < 100; pass++) {
        list_ *active = nullptr;
        _chanPoll_(nullptr, 0, &active, 100);
        for (auto *c = reinterpret_cast<channel_t *>(active->forw);
             c != reinterpret_cast<channel_t *>(active); c = c->forw)
            if (c->fd == listener && c->event == CHAN_EV_READY) return _chanAccept_(c);
    }
    return nullptr;
}
