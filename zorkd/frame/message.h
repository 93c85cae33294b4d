// The one encoder of every reply and notice the daemon sends: the header and
// a body coded by its coder, in a buffer the coder itself sizes, so no sender
// guesses a length. A message is coded in a scratch buffer and copied out at
// its exact size; one too large for the scratch is first counted by its coder
// on a stream that only counts, then coded once into a buffer of that size.
#pragma once

#include <cstdlib>
#include <utility>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/rt/zor_error.h"

// An encoded message, header included, in a malloc'd buffer owned until it
// is queued; an empty one carries why it could not be had.
class EncodedMsg {
  public:
    EncodedMsg(char *buf, int len) : buf_(buf), len_(len) {}
    static EncodedMsg failed(int error) {
        EncodedMsg m(nullptr, 0);
        m.error_ = error;
        return m;
    }
    ~EncodedMsg() { free(buf_); }
    EncodedMsg(EncodedMsg &&o) noexcept
        : buf_(std::exchange(o.buf_, nullptr)), len_(o.len_), error_(o.error_) {}
    EncodedMsg &operator=(EncodedMsg &&) = delete;
    EncodedMsg(const EncodedMsg &) = delete;
    EncodedMsg &operator=(const EncodedMsg &) = delete;

    bool ok() const { return buf_ != nullptr; }
    // ZORE_NO_MEM when no buffer could be had, ZORE_XDR when the body does
    // not encode; 0 for a message.
    int error() const { return error_; }
    const char *data() const { return buf_; }
    int size() const { return len_; }
    // Hands the buffer over (to the channel's send queue).
    char *release() { return std::exchange(buf_, nullptr); }

  private:
    char *buf_;
    int len_;
    int error_ = 0;
};

namespace zor_msg_detail {
EncodedMsg encode(zor_msghdr *header, void *body, zor_xdr_detail::Thunk thunk, const void *coder);
}

// The header (its version and body length set as xdr_encodeMsg sets them)
// and the body coded by `coder`.
template <class T>
EncodedMsg encodeMessage(zor_msghdr *header, T *body, zor_coder_t<T> coder) {
    return zor_msg_detail::encode(header, body, zor_xdr_detail::call<T>,
                                  reinterpret_cast<const void *>(coder));
}
// A header-only message with the header exactly as given; the daemon ends
// (gcalloc) when not even that can be had.
EncodedMsg encodeHeader(const zor_msghdr *header);

// A body of raw bytes, sent as they are: no length word, no padding.
struct RawBytes {
    const char *data;
    u_int len;
};
bool_t codeRawBytes(XDR *xdrs, RawBytes *body, zor_msghdr *header);

// Queues the message on the channel, taking its buffer; 0, or -1 when it
// could not be queued (the buffer is freed).
int enqueueMsg(channel_t *chan, EncodedMsg msg);
