// Replies of the client manager's request handlers, and the key under which
// a channel's records are filed.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "shared/channel/channel.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/intake.h"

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

    // A reply with a body coded by `coder` into a buffer of `size` bytes
    // (header included); error 2 when the buffer cannot be had, 3 when the
    // body does not encode (logged with `encodeFailure` when given, a format
    // taking the handler's name).
    template <class T>
    int body(T *record, bool_t (*coder)(XDR *, T *, zor_msghdr *), int size, bool noDelay = false,
             const char *encodeFailure = nullptr) const {
        auto *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
        if (!buf) return status(ZORE_NO_MEM);
        XDR xdrs;
        xdrmem_create(&xdrs, buf, static_cast<unsigned>(size), XDR_ENCODE);
        zor_msghdr h = header(0);
        bool ok = xdr_encodeMsg(&xdrs, record, &h, coder);
        int len = static_cast<int>(xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        if (!ok) {
            free(buf);
            if (encodeFailure) zor_syslog(LOG_ERR, encodeFailure, fname_);
            return status(ZORE_XDR);
        }
        return queue(buf, len, noDelay);
    }

    // Queues an encoded message (header included), taking the buffer.
    int queue(char *buf, int len, bool noDelay = false) const {
        if (noDelay) _chanNoDelay_(chan_);
        if (_chanEnque_(chan_, buf, len) < 0) {
            free(buf);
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
