#include "base/auth/des.h"

#include <openssl/des.h>

#include <cstring>

namespace {
DES_key_schedule schedule;
int encrypting = 1;
}  // namespace

// Single DES lives only in the deprecated part of libcrypto's interface; the EVP form would
// need the legacy provider to be configured.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void desKeySchedule(const uint8_t *key, int direction) {
    DES_cblock block;
    memcpy(block, key, DES_BLOCK_BYTES);
    DES_set_key_unchecked(&block, &schedule);
    encrypting = direction;
}

void desBlock(const uint8_t *in, uint8_t *out) {
    DES_cblock input, output;
    memcpy(input, in, DES_BLOCK_BYTES);
    DES_ecb_encrypt(&input, &output, &schedule, encrypting ? DES_ENCRYPT : DES_DECRYPT);
    memcpy(out, output, DES_BLOCK_BYTES);
}

#pragma GCC diagnostic pop
