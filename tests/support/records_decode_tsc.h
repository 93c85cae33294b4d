// Feeds one raw message (header and body) to every decoder of the controller
// protocol. Shared by the fuzz target and the record tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns how many decoders accepted the body. Each accepted record must
// encode again into a buffer of its own estimate (the call aborts when one
// does not, so a fuzzer reports it); every accepted record is then released
// by its coder's free pass.
int decodeControllerRecordMessage(const uint8_t *data, size_t size);
