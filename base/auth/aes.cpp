/*
 * Implements AES directly. The S-box and its inverse are computed at compile time from field
 * arithmetic. The key schedule expands 128-, 192- or 256-bit keys into round-key words, and each
 * block runs the round steps over a 16-byte state stored column by column. The decryption schedule
 * is the encryption schedule with its inner round keys passed through the inverse column mix, so
 * aesDecryptBlock can keep the same step order as encryption. The context holds both schedules
 * plus a chain block that CBC and OFB update on every call, so the blocks of one stream must be
 * passed in order.
 */
#include "base/auth/aes.h"

#include <cstring>

namespace {

// Multiplies by 2 in GF(2^8): shift left, and reduce when the top bit falls out. For example 0x80
// shifts to 0x100, truncates to 0x00, and the xor makes it 0x1b.
constexpr uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Rotates a byte left by n bits; the callers here use n from 1 to 4.
constexpr uint8_t rotl8(uint8_t a, int n) {
    return static_cast<uint8_t>((a << n) | (a >> (8 - n)));
}

// Shift-and-add multiplication in GF(2^8): each set bit of b xors in the matching doubling of a,
// and the loop ends once b has no bits left. For example 0x57 * 0x13 = 0x57 ^ 0xae ^ 0x07 = 0xfe.
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1) p ^= a;
    return p;
}

// The S-box and its inverse, indexed by byte value. inverse[forward[a]] == a holds for every a
// because makeTables fills both in one pass.
struct SubstitutionTables {
    uint8_t forward[256];
    uint8_t inverse[256];
};

// The S-box from its definition: the multiplicative inverse in GF(2^8), then the affine map.
constexpr SubstitutionTables makeTables() {
    SubstitutionTables t{};
    // power[i] is 3^i and logarithm maps it back. Only 255 entries are filled because 3^255 is 1
    // again. logarithm[0] stays 0 and is never read for a = 0.
    uint8_t power[256] = {}, logarithm[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; i++) {  // 3 generates the multiplicative group
        power[i] = x;
        logarithm[x] = static_cast<uint8_t>(i);
        // Multiplying by 3 is x ^ 2x, so x runs 1, 3, 5, 15, 17, and so on.
        x = static_cast<uint8_t>(x ^ xtime(x));
    }
    for (int a = 0; a < 256; a++) {
        // The inverse of a is 3^(255 - log a). For a = 1, log is 0, so power[255 % 255] = power[0]
        // = 1. Zero has no inverse and maps to 0.
        uint8_t inv = a ? power[(255 - logarithm[a]) % 255] : 0;
        // The affine map: the inverse xored with its rotations by 1 to 4 bits and 0x63. For a = 0
        // this leaves 0x63, the first entry the static_assert checks.
        uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^
                                         rotl8(inv, 4) ^ 0x63);
        t.forward[a] = s;
        t.inverse[s] = static_cast<uint8_t>(a);
    }
    return t;
}

// Computed once by the compiler. The static_assert pins two known entries, so a wrong derivation
// fails the build rather than the cipher.
constexpr SubstitutionTables kTables = makeTables();
static_assert(kTables.forward[0x00] == 0x63 && kTables.forward[0x53] == 0xed);

// S-box on each byte of a word, top byte first; in this file it is used only by the key schedule.
uint32_t subWord(uint32_t w) {
    return (uint32_t{kTables.forward[w >> 24]} << 24) |
           (uint32_t{kTables.forward[(w >> 16) & 0xff]} << 16) |
           (uint32_t{kTables.forward[(w >> 8) & 0xff]} << 8) | kTables.forward[w & 0xff];
}

// Byte j of a big-endian word, with j = 0 the top byte. For example byteOf(0x01020304, 2) is 0x03.
uint8_t byteOf(uint32_t w, int j) {
    return static_cast<uint8_t>(w >> (24 - 8 * j));
}

// Mixes one column of four bytes with the given matrix row (a circulant).
void mixColumn(uint8_t *col, const uint8_t m[4]) {
    // The column is copied first because every output byte reads all four input bytes.
    uint8_t a[4];
    memcpy(a, col, 4);
    // Row r uses m rotated right by r. For kMix, row 0 multiplies by 2,3,1,1 and row 1 by 1,2,3,1.
    for (int r = 0; r < 4; r++)
        col[r] = gmul(a[0], m[(4 - r) % 4]) ^ gmul(a[1], m[(5 - r) % 4]) ^
                 gmul(a[2], m[(6 - r) % 4]) ^ gmul(a[3], m[(7 - r) % 4]);
}

constexpr uint8_t kMix[4] = {2, 3, 1, 1};
// kInvMix is the inverse of kMix, so mixing a column with one and then the other gives the column
// back.
constexpr uint8_t kInvMix[4] = {14, 11, 13, 9};

// State byte 4c+j is column c, row j, so column c takes the bytes of word w[c] from the top down.
void addRoundKey(uint8_t *state, const uint32_t *w) {
    for (int c = 0; c < 4; c++)
        for (int j = 0; j < 4; j++) state[4 * c + j] ^= byteOf(w[c], j);
}

void subBytes(uint8_t *state, const uint8_t *box) {
    for (int i = 0; i < 16; i++) state[i] = box[state[i]];
}

// Row r moves r columns left to encrypt, right to decrypt.
void shiftRows(uint8_t *state, bool inverse) {
    // The rows are built in a copy because a rotation in place would overwrite bytes it still has
    // to read. Encrypting, row 1 of column 0 takes its byte from column 1.
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
            t[4 * c + r] = state[4 * from + r];
        }
    memcpy(state, t, 16);
}

void mixColumns(uint8_t *state, const uint8_t m[4]) {
    for (int c = 0; c < 4; c++) mixColumn(state + 4 * c, m);
}

}  // namespace

// w must have room for 4*(rounds+1) words: 44, 52 or 60 for 128-, 192- or 256-bit keys (nk 4, 6 or
// 8; rounds 10, 12 or 14).
int aesKeySetupEnc(uint32_t *w, const uint8_t *key, int keyBits) {
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
    int nk = keyBits / 32, rounds = nk + 6, words = 4 * (rounds + 1);
    for (int i = 0; i < nk; i++)
        w[i] = (uint32_t{key[4 * i]} << 24) | (uint32_t{key[4 * i + 1]} << 16) |
               (uint32_t{key[4 * i + 2]} << 8) | key[4 * i + 3];
    uint8_t rcon = 1;
    for (int i = nk; i < words; i++) {
        uint32_t temp = w[i - 1];
        // At every nk-th word: rotate left one byte, substitute, and add the round constant. The
        // constant doubles each time: 1, 2, 4, ..., 0x80, then 0x1b, then 0x36.
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    return rounds;
}

// The first round key (words 0-3) and the last (from word 4*rounds) stay as they are. Every key in
// between goes through the inverse column mix, so aesDecryptBlock can mix before adding the key.
// For a refused size, rounds is 0 and the loop does nothing.
int aesKeySetupDec(uint32_t *w, const uint8_t *key, int keyBits) {
    int rounds = aesKeySetupEnc(w, key, keyBits);
    for (int i = 4; i < 4 * rounds; i++) {
        uint8_t col[4] = {byteOf(w[i], 0), byteOf(w[i], 1), byteOf(w[i], 2), byteOf(w[i], 3)};
        mixColumn(col, kInvMix);
        w[i] =
            (uint32_t{col[0]} << 24) | (uint32_t{col[1]} << 16) | (uint32_t{col[2]} << 8) | col[3];
    }
    return rounds;
}

void aesEncryptBlock(const uint32_t *w, int rounds, const uint8_t *in, uint8_t *out) {
    uint8_t state[16];
    memcpy(state, in, 16);
    addRoundKey(state, w);
    for (int round = 1; round <= rounds; round++) {
        subBytes(state, kTables.forward);
        shiftRows(state, false);
        // The last round has no column mix.
        if (round < rounds) mixColumns(state, kMix);
        addRoundKey(state, w + 4 * round);
    }
    memcpy(out, state, 16);
}

// The equivalent inverse cipher: its schedule already carries the inverse column mixing.
void aesDecryptBlock(const uint32_t *dw, int rounds, const uint8_t *in, uint8_t *out) {
    uint8_t state[16];
    memcpy(state, in, 16);
    // Decryption starts from the last round key and walks back to words 0-3.
    addRoundKey(state, dw + 4 * rounds);
    for (int round = rounds - 1; round >= 0; round--) {
        subBytes(state, kTables.inverse);
        shiftRows(state, true);
        if (round > 0) mixColumns(state, kInvMix);
        addRoundKey(state, dw + 4 * round);
    }
    memcpy(out, state, 16);
}

int aesCtxInit(aesCipherCtx *ctx, const uint8_t *key, int keyBits, int mode, const uint8_t *iv) {
    ctx->mode = mode;
    // The vector is stored before the key is checked, so chain is set even when aesCtxSetKey
    // refuses the key.
    memcpy(ctx->chain, iv, AES_BLOCK_BYTES);
    return aesCtxSetKey(ctx, key, keyBits);
}

// Every caller passes 128; other sizes are refused rather than run with a half-made schedule.
int aesCtxSetKey(aesCipherCtx *ctx, const uint8_t *key, int keyBits) {
    if (keyBits != 128) return -1;
    ctx->rounds = aesKeySetupEnc(ctx->encKeys, key, keyBits);
    aesKeySetupDec(ctx->decKeys, key, keyBits);
    return 0;
}

void aesCtxEncrypt(const aesCipherCtx *ctx, const uint8_t *in, uint8_t *out) {
    aesEncryptBlock(ctx->encKeys, ctx->rounds, in, out);
}

void aesCtxDecrypt(const aesCipherCtx *ctx, const uint8_t *in, uint8_t *out) {
    aesDecryptBlock(ctx->decKeys, ctx->rounds, in, out);
}

void aesModeEncrypt(aesCipherCtx *ctx, const uint8_t *in, uint8_t *out) {
    uint8_t block[AES_BLOCK_BYTES];
    switch (ctx->mode) {
        case AES_MODE_ECB:
            aesCtxEncrypt(ctx, in, out);
            return;
        case AES_MODE_CBC:
            // CBC: the plaintext is xored with the previous ciphertext (the IV for the first
            // block). The result is encrypted into chain, so the next block chains off it, and
            // then copied to out.
            for (int i = 0; i < AES_BLOCK_BYTES; i++) block[i] = in[i] ^ ctx->chain[i];
            aesCtxEncrypt(ctx, block, ctx->chain);
            memcpy(out, ctx->chain, AES_BLOCK_BYTES);
            return;
        case AES_MODE_OFB:
            // OFB: chain is encrypted in place into the next keystream block, independent of the
            // data. Decrypting is therefore the same call.
            aesCtxEncrypt(ctx, ctx->chain, ctx->chain);
            for (int i = 0; i < AES_BLOCK_BYTES; i++) out[i] = in[i] ^ ctx->chain[i];
            return;
        default:
            return;
    }
}

void aesModeDecrypt(aesCipherCtx *ctx, const uint8_t *in, uint8_t *out) {
    uint8_t saved[AES_BLOCK_BYTES];
    switch (ctx->mode) {
        case AES_MODE_ECB:
            aesCtxDecrypt(ctx, in, out);
            return;
        case AES_MODE_CBC:
            // in is saved first because in and out may be one buffer, and the ciphertext must
            // become the next chain value after out has been written.
            memcpy(saved, in, AES_BLOCK_BYTES);
            aesCtxDecrypt(ctx, saved, out);
            for (int i = 0; i < AES_BLOCK_BYTES; i++) out[i] ^= ctx->chain[i];
            memcpy(ctx->chain, saved, AES_BLOCK_BYTES);
            return;
        case AES_MODE_OFB:
            aesModeEncrypt(ctx, in, out);
            return;
        default:
            return;
    }
}
