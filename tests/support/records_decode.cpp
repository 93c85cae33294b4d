/*
 * Runs one message through every allocation and container record coder in turn, each over a fresh
 * stream of the same bytes, and counts how many accept it. Body keeps a copy of the bytes and the
 * header decoded last; the try helpers decode, hand the record to mustFitEstimate with its xdrlen
 * estimate, then release it with xdr_freeRecord and that same header. Three shapes are covered: a
 * record held in a local, a record reached through a pointer the coder fills, and a reader
 * returning a new heap record, whose struct is freed after its members.
 */
#include "tests/support/records_decode.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared/libxdr/zor_records_alloc.h"
#include "tests/support/xdr_support.h"

namespace {

class Body {
  public:
    Body(const uint8_t *data, size_t size) : bytes_(data, data + size) {}

    // Decodes the body with a fresh stream; true when the coder accepts it.
    template <class T>
    bool decode(zor_coder_t<T> coder, T *record) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes_.data()),
                      static_cast<u_int>(bytes_.size()), XDR_DECODE);
        // Each call restarts at byte 0 and decodes the header first; && skips the body coder when
        // the header fails, and header_ is overwritten so the free that follows sees this
        // message's header.
        bool ok = xdr_header(&xdrs, &header_) && coder(&xdrs, record, &header_);
        xdr_destroy(&xdrs);
        return ok;
    }

    // Decodes the body with a reader that returns a new record or null.
    template <class T>
    T *decodeNew(T *(*reader)(XDR *, zor_msghdr *)) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes_.data()),
                      static_cast<u_int>(bytes_.size()), XDR_DECODE);
        // Null when the header does not decode, so the reader never runs on a stream left
        // mid-header.
        T *record = xdr_header(&xdrs, &header_) ? reader(&xdrs, &header_) : nullptr;
        xdr_destroy(&xdrs);
        return record;
    }

    zor_msghdr *header() { return &header_; }

  private:
    std::vector<uint8_t> bytes_;
    // Shared by every decode of this message and zeroed until the first one.
    zor_msghdr header_{};
};

// An embedded record: decode, check the estimate, free.
template <class T>
int tryEmbedded(Body &body, zor_coder_t<T> coder, int (*estimate)(const T *), const char *what) {
    T record{};
    if (!body.decode(coder, &record)) return 0;
    mustFitEstimate(&record, coder, estimate(&record), what);
    xdr_freeRecord(coder, &record, body.header());
    return 1;
}

// A pointer record: the same through the address of a pointer.
template <class T>
int tryPointer(Body &body, zor_coder_t<T *> coder, int (*estimate)(const T *), const char *what) {
    // The pointer starts null and the coder sets it through its address; the estimate takes the
    // pointee while the free pass takes the address.
    T *record = nullptr;
    if (!body.decode(coder, &record)) return 0;
    mustFitEstimate(&record, coder, estimate(record), what);
    xdr_freeRecord(coder, &record, body.header());
    return 1;
}

// A reader that builds a new record: decode, check, free the record too.
template <class T>
int tryNew(Body &body, T *(*reader)(XDR *, zor_msghdr *), zor_coder_t<T> coder,
           int (*estimate)(const T *), const char *what) {
    T *record = body.decodeNew(reader);
    if (!record) return 0;
    mustFitEstimate(record, coder, estimate(record), what);
    xdr_freeRecord(coder, record, body.header());
    // The free pass releases the members; free then releases the struct the reader allocated.
    free(record);
    return 1;
}

}  // namespace

// Thirteen tries, six embedded, four pointer and three new, so the result runs from 0 to 13; each
// uses a fresh stream, so their order does not change what decodes.
int decodeAllocRecordMessage(const uint8_t *data, size_t size) {
    Body body(data, size);
    int accepted = 0;
    accepted += tryEmbedded(body, xdr_zor_allocreq, xdrlen_zor_allocreq, "allocreq");
    accepted += tryEmbedded(body, xdr_allocreply, xdrlen_allocreply, "allocreply");
    accepted += tryEmbedded(body, xdr_zor_hostattr, xdrlen_zor_hostattr, "hostattr");
    accepted += tryEmbedded(body, xdr_zor_container_info_reply, xdrlen_zor_container_info_reply,
                            "container list");
    accepted += tryEmbedded(body, xdr_containerstatechg, xdrlen_containerstatechg, "statechg");
    accepted += tryEmbedded(body, xdr_hoststatechange, xdrlen_hoststatechange, "hoststatechange");
    accepted += tryPointer(body, xdr_zor_container_start_req, xdrlen_zor_container_start_req,
                           "start request");
    accepted += tryPointer(body, xdr_zor_container_signal_req, xdrlen_zor_container_signal_req,
                           "signal request");
    accepted += tryPointer(body, xdr_zor_container_start_reply, xdrlen_zor_container_start_reply,
                           "start reply");
    accepted += tryPointer(body, xdr_zor_container_signal_reply, xdrlen_zor_container_signal_reply,
                           "signal reply");
    accepted +=
        tryNew(body, xdr_new_allocreply, xdr_allocreply, xdrlen_allocreply, "new allocreply");
    accepted += tryNew(body, xdr_new_containerstatechg, xdr_containerstatechg,
                       xdrlen_containerstatechg, "new statechg");
    accepted += tryNew(body, xdr_new_hoststatechange, xdr_hoststatechange, xdrlen_hoststatechange,
                       "new hoststatechange");
    return accepted;
}
