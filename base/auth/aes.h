// The AES block cipher (128-, 192- and 256-bit keys) and a small block-mode context with
// ECB, CBC and OFB over one 16-byte block at a time.
#pragma once

#include <cstdint>

inline constexpr int AES_BLOCK_BYTES = 16;
// Round-key words of the largest schedule (256-bit keys, 14 rounds).
inline constexpr int AES_MAX_KEY_WORDS = 60;

enum aesMode { AES_MODE_ECB = 0, AES_MODE_CBC = 1, AES_MODE_OFB = 2 };

struct aesCipherCtx {
    uint32_t encKeys[AES_MAX_KEY_WORDS];
    uint32_t decKeys[AES_MAX_KEY_WORDS];  // of the equivalent inverse cipher
    int rounds;
    int mode;
    uint8_t chain[AES_BLOCK_BYTES];  // the initialisation vector, then the running value
};

// Fill the round keys of a 128-, 192- or 256-bit key; return the round count, 0 for other sizes.
int aesKeySetupEnc(uint32_t *roundKeys, const uint8_t *key, int keyBits);
int aesKeySetupDec(uint32_t *roundKeys, const uint8_t *key, int keyBits);
void aesEncryptBlock(const uint32_t *roundKeys, int rounds, const uint8_t *in, uint8_t *out);
void aesDecryptBlock(const uint32_t *roundKeys, int rounds, const uint8_t *in, uint8_t *out);

// Stores mode and vector, then the key: 0, or -1 for a key other than 128 bits.
int aesCtxInit(aesCipherCtx *ctx, const uint8_t *key, int keyBits, int mode, const uint8_t *iv);
int aesCtxSetKey(aesCipherCtx *ctx, const uint8_t *key, int keyBits);
void aesCtxEncrypt(const aesCipherCtx *ctx, const uint8_t *in, uint8_t *out);
void aesCtxDecrypt(const aesCipherCtx *ctx, const uint8_t *in, uint8_t *out);

// One block in the context's mode; in and out may be the same block. A mode other than ECB,
// CBC and OFB leaves out untouched.
void aesModeEncrypt(aesCipherCtx *ctx, const uint8_t *in, uint8_t *out);
void aesModeDecrypt(aesCipherCtx *ctx, const uint8_t *in, uint8_t *out);
