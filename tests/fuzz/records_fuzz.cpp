// libFuzzer entry: arbitrary bytes as one message, fed to every record
// decoder of the kernel and controller protocols and of the rxm link.
#include <cstddef>
#include <cstdint>

#include "tests/support/records_decode.h"
#include "tests/support/records_decode_admin.h"
#include "tests/support/records_decode_client.h"
#include "tests/support/records_decode_rxm.h"
#include "tests/support/records_decode_tsc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decodeAllocRecordMessage(data, size);
    decodeClientRecordMessage(data, size);
    decodeAdminRecordMessage(data, size);
    decodeControllerRecordMessage(data, size);
    decodeRxmRecordMessage(data, size);
    return 0;
}
