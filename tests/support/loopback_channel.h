// A connected server-side channel of the channel layer over loopback, for
// tests that run request handlers in-process.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "tests/support/channel_support.h"

// A connected server-side channel of the channel layer and its client socket.
// Each one starts the layer over unless `fresh` is false.
struct LoopbackChannel {
    channel_t *chan = nullptr;
    int client = -1;

    explicit LoopbackChannel(int transport = CHAN_TRANSPORT_PLAIN, bool fresh = true) {
        zorChanParams params{};
        if (fresh) _chanInit_(&params);
        int listener = _chanServSocket_(0, 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_storage addr = loopback(boundPort(listener));
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)), 0);
        for (int pass = 0; pass < 100 && !chan; pass++) {
            list_ *active = nullptr;
            _chanPoll_(nullptr, 0, &active, 100);
            for (auto *c = reinterpret_cast<channel_t *>(active->forw);
                 c != reinterpret_cast<channel_t *>(active) && !chan; c = c->forw)
                if (c->fd == listener && c->event == CHAN_EV_READY) chan = _chanAccept_(c);
        }
        EXPECT_NE(chan, nullptr);
        // Only the dispatcher's check reads it; nothing is sent over TLS here.
        if (chan) chan->transport = transport;
    }
    ~LoopbackChannel() { close(client); }
    LoopbackChannel(const LoopbackChannel &) = delete;
    LoopbackChannel &operator=(const LoopbackChannel &) = delete;

    // Headers of the queued messages, oldest first.
    std::vector<zor_msghdr> queued() {
        std::vector<zor_msghdr> out;
        for (auto *e = reinterpret_cast<chanbuf_t *>(chan->send->back);
             e != reinterpret_cast<chanbuf_t *>(chan->send); e = e->back)
            out.push_back(decodeHeader(e->data));
        return out;
    }
    // The queued messages whole, oldest first.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto *e = reinterpret_cast<chanbuf_t *>(chan->send->back);
             e != reinterpret_cast<chanbuf_t *>(chan->send); e = e->back)
            out.emplace_back(e->data, static_cast<size_t>(e->len));
        return out;
    }
};
