// libFuzzer entry: arbitrary bytes as ResourceGroups.xml.
#include <cstddef>
#include <cstdint>

#include "tests/support/resgroups_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    resgroupsFuzzOne(data, size);
    return 0;
}
