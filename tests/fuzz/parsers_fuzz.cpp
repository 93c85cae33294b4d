// libFuzzer entry: arbitrary bytes to the file and text parsers, the first
// byte choosing which one takes the rest.
#include <cstddef>
#include <cstdint>

#include "tests/support/parsers_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parseFuzzInput(data, size);
    return 0;
}
