// libFuzzer entry: arbitrary bytes as a ConsumerTrees.xml document for every
// reader of the file.
#include <cstddef>
#include <cstdint>

#include "tests/support/consumertrees_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    readConsumerTreesInput(data, size);
    return 0;
}
