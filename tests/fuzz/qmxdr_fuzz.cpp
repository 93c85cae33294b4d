// libFuzzer entry: arbitrary bytes to the base header and common ldm record decoders, the first
// byte choosing which one takes the rest.
#include <cstddef>
#include <cstdint>

#include "tests/support/qmxdr_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bool accepted;
    decodeQmXdrInput(data, size, &accepted);
    return 0;
}
