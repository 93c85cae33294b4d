// libFuzzer entry: arbitrary bytes as one kernel message, fed to every
// record decoder of the kernel protocol.
#include <cstddef>
#include <cstdint>

#include "tests/support/records_decode.h"
#include "tests/support/records_decode_admin.h"
#include "tests/support/records_decode_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decodeAllocRecordMessage(data, size);
    decodeClientRecordMessage(data, size);
    decodeAdminRecordMessage(data, size);
    return 0;
}
