// libFuzzer entry: arbitrary text to the resource-requirement compilers, each
// accepted text evaluated on every host of a small cluster and sorted.
#include <cstddef>
#include <cstdint>

#include "tests/support/resreq_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    resreqFuzzOne(data, size);
    return 0;
}
