// libFuzzer entry: arbitrary bytes as one kernel message, fed to every
// decoder of the allocation and container records.
#include <cstddef>
#include <cstdint>

#include "tests/support/records_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decodeAllocRecordMessage(data, size);
    return 0;
}
