// Feeds one raw message (header and body) to every decoder of the allocation
// and container records. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns how many decoders accepted the body. Each accepted record must
// encode again into a buffer sized by its own estimate; the call aborts when
// one does not, so a fuzzer reports it.
int decodeAllocRecordMessage(const uint8_t *data, size_t size);
