// Feeds one raw message (header and body) to every decoder of the rxm link's
// records. Shared by the fuzz target and the rxm record tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns how many decoders accepted the body. Each accepted record must
// encode again within its size estimate (the call aborts when one does not,
// so a fuzzer reports it) and is then released.
int decodeRxmRecordMessage(const uint8_t *data, size_t size);
