/*
 * Decodes one raw rxm message with each of eight record coders in turn and counts those that
 * accept it. tryRecord reads the header first, then the body against that decoded header. An
 * accepted record is checked by mustFitEstimate to re-encode within its estimate, then released
 * with the same header.
 */
#include "tests/support/records_decode_rxm.h"

#include <vector>

#include "shared/libxdr/zor_records_rxm.h"
#include "tests/support/xdr_support.h"

namespace {

template <class T>
int tryRecord(const uint8_t *data, size_t size, zor_coder_t<T> coder, int (*estimate)(const T *),
              const char *what) {
    // xdrmem_create takes a non-const buffer, so the caller's const bytes are copied, and each
    // coder gets a fresh copy of its own.
    std::vector<uint8_t> copy(data, data + size);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    zor_msghdr header{};
    T record{};
    bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, &record, &header);
    xdr_destroy(&xdrs);
    // Rejected input counts as 0 and skips the re-encode check and the free.
    if (!ok) return 0;
    mustFitEstimate(&record, coder, estimate(&record), what);
    xdr_freeRecord(coder, &record, &header);
    return 1;
}

}  // namespace

int decodeRxmRecordMessage(const uint8_t *data, size_t size) {
    int n = 0;
    // Every decoder reads the same bytes from the start. The sum is between 0 and 8, and more than
    // one coder may accept the same message.
    n += tryRecord(data, size, xdr_container_execInfo, xdrlen_container_execInfo, "execinfo");
    n += tryRecord(data, size, xdr_container_status_req, xdrlen_container_status_req, "status");
    n += tryRecord(data, size, xdr_container_status_reply, xdrlen_container_status_reply,
                   "status reply");
    n += tryRecord(data, size, xdr_rxmstartup_req, xdrlen_rxmstartup_req, "startup");
    n += tryRecord(data, size, xdr_container_info, xdrlen_container_info, "container info");
    n += tryRecord(data, size, xdr_rxm_sync_info, xdrlen_rxm_sync_info, "sync info");
    n += tryRecord(data, size, xdr_rxm_sync_reply, xdrlen_rxm_sync_reply, "sync reply");
    n += tryRecord(data, size, xdr_host_scgv_status_req_t, xdrlen_host_scgv_status_req_t,
                   "scavenging");
    return n;
}
