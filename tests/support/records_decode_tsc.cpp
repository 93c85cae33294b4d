/*
 * Decodes one raw controller message with each of seventeen coders and counts those that accept
 * it. A Message holds one copy of the bytes, and every coder decodes that copy from its first
 * byte. Each decode reads the header and then the body against it. An accepted record is checked
 * by mustFitEstimate to re-encode within its estimate and is freed with no header. The location
 * coder takes an extra kind argument, so KindedLocation and its two functions wrap it into the
 * same three-argument shape as the others.
 */
#include "tests/support/records_decode_tsc.h"

#include <vector>

#include "tavsc/proto/tsc_proto.h"
#include "tests/support/xdr_support.h"

namespace {

// A location with its kind, so that the location coder has the common shape.
struct KindedLocation {
    int kind;
    tsc_service_instance_location loc;
};

// Adapts the four-argument location coder to the common shape by passing the wrapper's kind by
// address, between the location and the header.
bool_t xdr_kinded_location(XDR *xdrs, KindedLocation *k, zor_msghdr *header) {
    return xdr_tsc_service_instance_location(xdrs, &k->loc, &k->kind, header);
}

// Hence the null header here rather than the decoded one, so the estimate covers what the
// re-encode actually writes.
int xdrlen_kinded_location(const KindedLocation *k) {
    // The encoder writes the newest shape whatever the decoded header said.
    return xdrlen_tsc_location(&k->loc, k->kind, nullptr);
}

class Message {
  public:
    Message(const uint8_t *data, size_t size) : bytes_(data, data + size) {}

    template <class T>
    int record(zor_coder_t<T> coder, int (*estimate)(const T *), const char *what) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes_.data()),
                      static_cast<u_int>(bytes_.size()), XDR_DECODE);
        zor_msghdr header{};
        T rec{};
        bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, &rec, &header);
        xdr_destroy(&xdrs);
        if (!ok) return 0;
        mustFitEstimate(&rec, coder, estimate(&rec), what);
        // The free pass gets a null header here, while the rxm path passes the decoded one.
        xdr_freeRecord(coder, &rec, nullptr);
        return 1;
    }

  private:
    // One buffer shared by all coders of a message; each record() call starts a new stream at its
    // first byte.
    std::vector<uint8_t> bytes_;
};

}  // namespace

int decodeControllerRecordMessage(const uint8_t *data, size_t size) {
    Message m(data, size);
    int n = 0;
    n += m.record(xdr_tsc_service_context, xdrlen_tsc_context, "service context");
    n += m.record(xdr_tsc_service_instance_def, xdrlen_tsc_instance_def, "activity");
    n += m.record(xdr_tsc_service_policy, xdrlen_tsc_policy, "policy");
    n += m.record(xdr_tsc_service_host_info, xdrlen_tsc_host_info, "host info");
    n += m.record(xdr_tsc_service_alloc_info, xdrlen_tsc_alloc_info, "allocation info");
    n += m.record(xdr_tsc_service_instance_info, xdrlen_tsc_instance_info, "instance info");
    n += m.record(xdr_tsc_service_info, xdrlen_tsc_service_info, "service info");
    n += m.record(xdr_tsc_service_info_reply, xdrlen_tsc_service_info_reply, "query reply");
    n += m.record(xdr_tsc_service_instance_info2, xdrlen_tsc_instance_info2, "instance info2");
    n += m.record(xdr_tsc_service_info2, xdrlen_tsc_service_info2, "service info2");
    n += m.record(xdr_tsc_service_info2_reply, xdrlen_tsc_service_info2_reply, "query2 reply");
    n += m.record(xdr_tsc_service_filter, xdrlen_tsc_filter, "filter");
    // Goes through the wrapper so that the kind travels with the location through decode, estimate
    // and free.
    n += m.record(xdr_kinded_location, xdrlen_kinded_location, "location");
    n += m.record(xdr_tsc_service_instance_control_req, xdrlen_tsc_control_req, "control request");
    n += m.record(xdr_tsc_config_service_req, xdrlen_tsc_config_req, "config request");
    n += m.record(xdr_tsc_service_statechange, xdrlen_tsc_statechange, "state change");
    n += m.record(xdr_tsc_service_instance_statechange, xdrlen_tsc_instance_statechange,
                  "instance state change");
    return n;
}
