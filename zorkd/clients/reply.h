// Replies of the client manager's request handlers, and the key under which
// a channel's records are filed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shared/channel/channel.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/message.h"

// The decimal socket number of a channel: its key in clientTable.ctab and socketContexts.
struct SockKey {
    char text[16];
    explicit SockKey(const channel_t *chan) { snprintf(text, sizeof text, "%d", chan->fd); }
};

// Queues the one reply of a request, answering the request's sequence number.
// Each call returns what the handler returns: 0, or -1 when the reply could
// not be queued (the channel is then closed).
class Replier {
  public:
    Replier(channel_t *chan, const zor_msghdr *request, int opcode, const char *fname)
        : chan_(chan), seqno_(request ? request->seqno : 0), opcode_(opcode), fname_(fname) {}

    // A header-only reply.
    int status(int status) const {
        zor_msghdr h = header(status);
        if (enqueueheader2(chan_, &h) < 0) {
            zor_syslog(LOG_ERR, "%s: enqueueheader2() failed...", fname_);
            return -1;
        }
        return 0;
    }

    // A reply with a body coded by `coder` (frame/message.h sizes it); error
    // 2 when no buffer can be had, 3 when the body does not encode (logged
    // with `encodeFailure` when given, a format taking the handler's name).
    template <class T>
    int body(T *record, bool_t (*coder)(XDR *, T *, zor_msghdr *), bool noDelay = false,
             const char *encodeFailure = nullptr) const {
        zor_msghdr h = header(0);
        return send(encodeMessage(&h, record, coder), noDelay, encodeFailure);
    }

    // Queues an encoded message, or answers with the status of its failure.
    int send(EncodedMsg msg, bool noDelay = false, const char *encodeFailure = nullptr) const {
        if (!msg.ok()) {
            if (msg.error() == ZORE_XDR && encodeFailure)
                zor_syslog(LOG_ERR, encodeFailure, fname_);
            return status(msg.error());
        }
        if (noDelay) _chanNoDelay_(chan_);
        if (enqueueMsg(chan_, std::move(msg)) < 0) {
            zor_syslog(LOG_ERR, "%s: _chanEnque_() failed...", fname_);
            return -1;
        }
        return 0;
    }

    zor_msghdr header(int status) const {
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = opcode_;
        h.seqno = seqno_;
        h.status = status;
        return h;
    }

  private:
    channel_t *chan_;
    int seqno_;
    int opcode_;
    const char *fname_;
};

// A request body decoded by its coder at the head of a handler; what the
// decoder allocated is released by the coder's free pass when the handler
// returns. A body that does not decode leaves nothing allocated (ok() false).
template <class T>
class DecodedRequest {
  public:
    using Coder = bool_t (*)(XDR *, T *, zor_msghdr *);
    DecodedRequest(XDR *xdrs, Coder coder, zor_msghdr *header)
        : coder_(coder), header_(header), ok_(coder(xdrs, &rec_, header)) {}
    ~DecodedRequest() {
        if (!ok_) return;
        XDR freeing;
        xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
        coder_(&freeing, &rec_, header_);
    }
    DecodedRequest(const DecodedRequest &) = delete;
    DecodedRequest &operator=(const DecodedRequest &) = delete;

    bool ok() const { return ok_; }
    T &operator*() { return rec_; }
    T *operator->() { return &rec_; }

  private:
    T rec_{};
    Coder coder_;
    zor_msghdr *header_;
    bool ok_;
};
