// The DES block cipher with one process-wide key schedule, as the DES text form of passwords
// uses it. The block function comes from libcrypto's DES calls, which need no provider.
#pragma once

#include <cstdint>

inline constexpr int DES_BLOCK_BYTES = 8;

// Loads the schedule of an 8-byte key (parity bits ignored); direction 1 encrypts, 0 decrypts.
void desKeySchedule(const uint8_t *key, int direction);

// One block through the loaded schedule; in and out may be the same buffer.
void desBlock(const uint8_t *in, uint8_t *out);
