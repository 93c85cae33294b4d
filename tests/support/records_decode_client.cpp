/*
 * Runs one message through the client record coders, through readers that build a new record and
 * through readers that build an array, and counts how many accept it. Message::withBody decodes
 * the header over a fresh stream and only then hands the stream and header to a callback,
 * returning its result or, when the header fails, a value-initialised one. record, fresh and array
 * are built on it and release through xdr_freeRecord with a null header; fresh and array then free
 * the heap storage the reader returned.
 */
#include "tests/support/records_decode_client.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared/libxdr/zor_records_client.h"
#include "tests/support/xdr_support.h"

namespace {

class Message {
  public:
    Message(const uint8_t *data, size_t size) : bytes_(data, data + size) {}

    // Runs `read` over a fresh stream positioned after the header; null when
    // the header itself does not decode.
    template <class F>
    auto withBody(F read) -> decltype(read(nullptr, nullptr)) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes_.data()),
                      static_cast<u_int>(bytes_.size()), XDR_DECODE);
        zor_msghdr header{};
        auto result =
            xdr_header(&xdrs, &header) ? read(&xdrs, &header) : decltype(read(nullptr, nullptr)){};
        xdr_destroy(&xdrs);
        return result;
    }

    // An embedded record with an estimator (null for none).
    template <class T>
    int record(zor_coder_t<T> coder, int (*estimate)(const T *), const char *what) {
        T rec{};
        bool ok = withBody(
            [&](XDR *xdrs, zor_msghdr *header) -> bool { return coder(xdrs, &rec, header); });
        if (!ok) return 0;
        // A null estimator, as for the cluster name, skips the encoding check; fresh and array
        // make no such check.
        if (estimate) mustFitEstimate(&rec, coder, estimate(&rec), what);
        xdr_freeRecord(coder, &rec, nullptr);
        return 1;
    }

    // A reader that returns a new record.
    template <class T>
    int fresh(T *(*reader)(XDR *, zor_msghdr *), zor_coder_t<T> coder) {
        T *rec = withBody([&](XDR *xdrs, zor_msghdr *header) { return reader(xdrs, header); });
        if (!rec) return 0;
        xdr_freeRecord(coder, rec, nullptr);
        free(rec);
        return 1;
    }

    // A reader that returns a new array and its count.
    template <class T>
    int array(T *(*reader)(XDR *, int *, zor_msghdr *), zor_coder_t<T> coder) {
        // Starts at -1, so if the reader leaves it untouched the loop below frees no element.
        int count = -1;
        T *items =
            withBody([&](XDR *xdrs, zor_msghdr *header) { return reader(xdrs, &count, header); });
        if (!items) return 0;
        // Each element's members go through the free pass before the array itself is freed.
        for (int i = 0; i < count; i++) xdr_freeRecord(coder, &items[i], nullptr);
        free(items);
        return 1;
    }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

int decodeClientRecordMessage(const uint8_t *data, size_t size) {
    Message m(data, size);
    int n = 0;
    // The cast gives the null estimator a type, since a bare nullptr leaves T undeduced.
    n += m.record(xdr_zorname, static_cast<int (*)(const zorname_t *)>(nullptr), "cluster name");
    n += m.record(xdr_zor_registerreq, xdrlen_zor_registerreq, "registration request");
    n += m.record(xdr_zor_registerreply, xdrlen_zor_registerreply, "registration reply");
    n += m.record(xdr_zor_registerreply_ext, xdrlen_zor_registerreply_ext,
                  "extended registration reply");
    n += m.record(xdr_zor_allocation, xdrlen_zor_allocation, "allocation");
    n += m.record(xdr_zor_allocation_info_reply, xdrlen_zor_allocation_info_reply,
                  "allocation list");
    n += m.record(xdr_zor_reclaim_info_reply, xdrlen_zor_reclaim_info_reply, "reclaim list");
    n += m.record(xdr_zor_reclaim_ext_info_reply, xdrlen_zor_reclaim_ext_info_reply,
                  "extended reclaim list");
    n += m.record(xdr_zor_reallocreq, xdrlen_zor_reallocreq, "reallocation request");
    n += m.record(xdr_zor_releasereq, xdrlen_zor_releasereq, "release request");
    n += m.record(xdr_zor_hostinforeq, xdrlen_zor_hostinforeq, "host information request");
    n += m.record(xdr_zor_hostinfo_reply, xdrlen_zor_hostinfo_reply, "host information reply");
    n += m.record(xdr_zor_hostsummary, xdrlen_zor_hostsummary, "host summary");
    n += m.record(xdr_zor_masterlist, xdrlen_zor_masterlist, "master list");
    n += m.record(xdr_zor_hosttypes, xdrlen_zor_hosttypes, "host types");
    n += m.record(xdr_zor_controlhostreq, xdrlen_zor_controlhostreq, "host control");
    n += m.record(xdr_zor_setpassreq, xdrlen_zor_setpassreq, "execution password");
    n += m.record(xdr_zor_client_info_reply, xdrlen_zor_client_info_reply, "client list");
    n += m.fresh(xdr_zorname_a, xdr_zorname);
    n += m.fresh(xdr_new_reclaim, xdr_zor_reclaim);
    n += m.fresh(xdr_new_reclaim_ext, xdr_zor_reclaim_ext);
    n += m.array(xdr_clients_a, xdr_zor_clientstat);
    n += m.array(xdr_trees_a, xdr_zor_tree);
    // Eighteen records, three fresh readers and two array readers: the result is between 0 and 23.
    return n;
}
