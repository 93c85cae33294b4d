/*
 * Turns passwords into printable text and back, either with AES-128 in CBC mode or with DES, under
 * keys fixed in the code. initPasswordCipher sets useAes128, which passwordScramble and
 * passwordUnscramble follow. Both text forms encipher block by block, fill the last block with
 * 0x1C and write each cipher byte as two characters above a base character. Also offered: AES-CBC
 * with a random vector in front and block padding, base64 coding, random bytes from OpenSSL, and a
 * byte sum of the host name. useAes128 and nameSum are process-wide state.
 */
#include "base/auth/scramble.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/auth/aes.h"
#include "base/auth/des.h"
#include "base/core/qm_conf.h"
#include "base/names/hostcache.h"

namespace {

// Key and vector of the AES text form, and the default key of the DES text form.
constexpr uint8_t ablock[16] = {0x5b, 0xe0, 0x7a, 0x3f, 0xc1, 0x96, 0x4d, 0x28,
                                0xe7, 0xa0, 0xb5, 0x13, 0xc9, 0xf4, 0x6e, 0x8d};
constexpr uint8_t iv[16] = {0x3d, 0x9a, 0x61, 0xf0, 0x7e, 0x24, 0xc8, 0x5b,
                            0x0f, 0x6d, 0x1a, 0x93, 0xb4, 0x7e, 0x25, 0xc8};
constexpr uint8_t defaultDesKey[8] = {0x3f, 0x81, 0xd4, 0xe0, 0x9a, 0x6b, 0x27, 0xc5};

// Each nibble becomes its base plus 0 to 15, so each text form uses its own run of 16 consecutive
// characters.
constexpr char kAesBase = 0x31;
constexpr char kDesBase = 0x21;
// unscrambleBlocks cuts the text at the first filler byte; printable refuses every byte below
// 0x20, the filler included.
constexpr uint8_t kFiller = 0x1c;

int useAes128 = 0;
int nameSum = 0;

// Accepts only bytes 0x20 to 0x7f; an empty password passes.
bool printable(const char *password) {
    for (const char *p = password; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7f) return false;
    }
    return true;
}

// A cipher byte as two characters: low nibble, then high nibble, each above base.
void putNibbles(char *out, const uint8_t *bytes, int n, char base) {
    // A byte 0xA7 becomes base+7 followed by base+10.
    for (int i = 0; i < n; i++) {
        out[2 * i] = static_cast<char>(base + (bytes[i] & 15));
        out[2 * i + 1] = static_cast<char>(base + (bytes[i] >> 4));
    }
}

void getNibbles(uint8_t *bytes, const char *text, int n, char base) {
    for (int i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>((text[2 * i] - base) + 16 * (text[2 * i + 1] - base));
}

// Enciphers the password block by block (the last block filled with 0x1C) into its text form;
// cipherLen is the number of cipher bytes, a multiple of the block size.
template <class Encrypt>
char *scrambleBlocks(const char *password, int cipherLen, int block, char base, Encrypt encrypt) {
    // Two characters per cipher byte, plus the NUL.
    char *out = static_cast<char *>(malloc(2 * cipherLen + 1));
    if (!out) return nullptr;
    int len = static_cast<int>(strlen(password));
    for (int at = 0; at < cipherLen; at += block) {
        // Buffers are sized for the AES block; a DES block uses only their leading bytes.
        uint8_t plain[AES_BLOCK_BYTES];
        memset(plain, kFiller, sizeof plain);
        // Copies what is left of the password into this block; blocks past its end stay all
        // filler.
        if (at < len) memcpy(plain, password + at, std::min(block, len - at));
        uint8_t cipher[AES_BLOCK_BYTES];
        encrypt(plain, cipher);
        putNibbles(out + 2 * at, cipher, block, base);
    }
    out[2 * cipherLen] = '\0';
    return out;
}

// The reverse: the text's length is a positive multiple of 2 * block; the plain text ends at
// the first 0x1C byte.
template <class Decrypt>
char *unscrambleBlocks(const char *text, int block, char base, Decrypt decrypt) {
    int textLen = static_cast<int>(strlen(text));
    // A DES text of 32 characters holds 16 cipher bytes, which is two blocks. An empty text gives
    // null.
    if (textLen == 0 || textLen % (2 * block) != 0) return nullptr;
    int plainLen = textLen / 2;
    char *out = static_cast<char *>(malloc(plainLen + 1));
    if (!out) return nullptr;
    for (int at = 0; at < plainLen; at += block) {
        uint8_t cipher[AES_BLOCK_BYTES], plain[AES_BLOCK_BYTES];
        getNibbles(cipher, text + 2 * at, block, base);
        decrypt(cipher, plain);
        memcpy(out + at, plain, block);
    }
    out[plainLen] = '\0';
    // A plain text with no filler, such as a 16-character password under AES, keeps its full
    // length.
    if (char *cut = static_cast<char *>(memchr(out, kFiller, plainLen))) *cut = '\0';
    return out;
}

char *desScrambleWith(const uint8_t *key, const char *password) {
    if (!password) return nullptr;
    // Always adds at least one filler byte: 7 characters give 8 cipher bytes, and 8 characters
    // give 16, the second block being all filler.
    int cipherLen =
        static_cast<int>(strlen(password)) / DES_BLOCK_BYTES * DES_BLOCK_BYTES + DES_BLOCK_BYTES;
    // desBlock takes no key, so it works with the schedule set just before it: 1 here, 0 in
    // desUnscrambleWith.
    desKeySchedule(key, 1);
    return scrambleBlocks(password, cipherLen, DES_BLOCK_BYTES, kDesBase,
                          [](const uint8_t *in, uint8_t *out) { desBlock(in, out); });
}

char *desUnscrambleWith(const uint8_t *key, const char *text) {
    if (!text) return nullptr;
    desKeySchedule(key, 0);
    return unscrambleBlocks(text, DES_BLOCK_BYTES, kDesBase,
                            [](const uint8_t *in, uint8_t *out) { desBlock(in, out); });
}

// The DES key of one passwordScramble or passwordUnscramble call: the given key's first 8
// characters, NUL-padded, or the default key. The default itself never changes.
struct DesKey {
    uint8_t bytes[DES_BLOCK_BYTES];
    // A key shorter than 8 characters is padded with zeros: "ab" gives a, b, then six zero bytes.
    // Longer keys count only their first 8 characters.
    explicit DesKey(const char *key) {
        if (!key) {
            memcpy(bytes, defaultDesKey, sizeof bytes);
            return;
        }
        memset(bytes, 0, sizeof bytes);
        for (int i = 0; i < DES_BLOCK_BYTES && key[i]; i++) bytes[i] = static_cast<uint8_t>(key[i]);
    }
};

constexpr int8_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character; every other character counts as all bits set.
uint8_t sextet(char c) {
    int8_t v = base64Value(c);
    return v < 0 ? 0xff : static_cast<uint8_t>(v);
}

}  // namespace

// ---- Text forms -------------------------------------------------------------------------------

char *aesScramble(const char *password) {
    if (!password || !printable(password)) return nullptr;
    aesCipherCtx ctx;
    // A fresh context with the fixed key and vector on every call, so the same password always
    // gives the same text; CBC chains only the blocks of one call.
    if (aesCtxInit(&ctx, ablock, 128, AES_MODE_CBC, iv) != 0) return nullptr;
    int len = static_cast<int>(strlen(password));
    // Rounds up to whole blocks: 17 characters give 32 cipher bytes, and an empty password gives
    // an empty text.
    int cipherLen = (len + AES_BLOCK_BYTES - 1) / AES_BLOCK_BYTES * AES_BLOCK_BYTES;
    return scrambleBlocks(
        password, cipherLen, AES_BLOCK_BYTES, kAesBase,
        [&ctx](const uint8_t *in, uint8_t *out) { aesModeEncrypt(&ctx, in, out); });
}

char *aesUnscramble(const char *text) {
    if (!text) return nullptr;
    aesCipherCtx ctx;
    if (aesCtxInit(&ctx, ablock, 128, AES_MODE_CBC, iv) != 0) return nullptr;
    return unscrambleBlocks(
        text, AES_BLOCK_BYTES, kAesBase,
        [&ctx](const uint8_t *in, uint8_t *out) { aesModeDecrypt(&ctx, in, out); });
}

char *desScramble(const char *password) {
    if (!password || !printable(password)) return nullptr;
    return desScrambleWith(defaultDesKey, password);
}

char *desScrambleRaw(const char *password) {
    // Unlike desScramble, this does not check that the password is printable.
    return desScrambleWith(defaultDesKey, password);
}

char *desUnscramble(const char *text) {
    return desUnscrambleWith(defaultDesKey, text);
}

char *passwordScramble(const char *key, const char *password) {
    // Under AES the key argument is not used.
    if (useAes128) return aesScramble(password);
    if (!password || !printable(password)) return nullptr;
    return desScrambleWith(DesKey(key).bytes, password);
}

char *passwordUnscramble(const char *key, const char *text) {
    if (useAes128) return aesUnscramble(text);
    return desUnscrambleWith(DesKey(key).bytes, text);
}

// ---- Random-IV form ---------------------------------------------------------------------------

int aesCbcEncryptIv(const uint8_t *in, int len, uint8_t **out, int *outLen, const uint8_t *key) {
    if (!out || !outLen || len < 0 || (len > 0 && !in)) return -1;
    // Output is the random vector, the full blocks, then one padded block. Length 20 gives full 16
    // and rest 4, with a last block of 4 data bytes and twelve bytes of value 12, so size 48.
    // Length 32 adds a whole block of 16s, so size 64.
    int full = len / AES_BLOCK_BYTES * AES_BLOCK_BYTES;
    int size = AES_BLOCK_BYTES + full + AES_BLOCK_BYTES;
    auto *buf = static_cast<uint8_t *>(malloc(size));
    if (!buf) return -1;
    aesCipherCtx ctx;
    // The random vector is written into the first block of the output and also starts the chain,
    // so the decrypter reads it back from its input.
    if (randomBytes(buf, AES_BLOCK_BYTES) != AES_BLOCK_BYTES ||
        aesCtxInit(&ctx, key, 128, AES_MODE_CBC, buf) != 0) {
        free(buf);
        return -1;
    }
    uint8_t *dst = buf + AES_BLOCK_BYTES;
    for (int at = 0; at < full; at += AES_BLOCK_BYTES) aesModeEncrypt(&ctx, in + at, dst + at);
    int rest = len - full;
    uint8_t last[AES_BLOCK_BYTES];
    memset(last, AES_BLOCK_BYTES - rest, sizeof last);
    if (rest) memcpy(last, in + full, rest);
    aesModeEncrypt(&ctx, last, dst + full);
    *out = buf;
    *outLen = size;
    return 0;
}

int aesCbcDecryptIv(const uint8_t *in, int len, uint8_t **out, int *outLen, const uint8_t *key) {
    // Returns -2 for malformed input or padding and -1 for memory. A 16-byte input is just the
    // vector and gives an empty result.
    if (!in || !out || !outLen || len <= 0 || len % AES_BLOCK_BYTES != 0) return -2;
    int plainLen = len - AES_BLOCK_BYTES;
    auto *buf = static_cast<uint8_t *>(malloc(plainLen ? plainLen : 1));
    if (!buf) return -1;
    aesCipherCtx ctx;
    aesCtxInit(&ctx, key, 128, AES_MODE_CBC, in);
    for (int at = 0; at < plainLen; at += AES_BLOCK_BYTES)
        aesModeDecrypt(&ctx, in + AES_BLOCK_BYTES + at, buf + at);
    if (plainLen > 0) {
        // The last byte gives the padding length, which must be 1 to 16, and the bytes before it
        // must repeat that value: a block ending 03 03 03 loses 3 bytes.
        int pad = buf[plainLen - 1];
        bool bad = pad < 1 || pad > AES_BLOCK_BYTES;
        for (int i = 1; !bad && i < pad; i++) bad = buf[plainLen - 1 - i] != pad;
        if (bad) {
            free(buf);
            return -2;
        }
        plainLen -= pad;
    }
    *out = buf;
    *outLen = plainLen;
    return 0;
}

// Never the C library's generator: other code may seed and draw from it too.
int randomBytes(uint8_t *buf, int count) {
    // RAND_bytes returns 1 on success; a count of zero or less returns 0 without touching buf.
    if (count <= 0) return 0;
    return RAND_bytes(buf, count) == 1 ? count : -1;
}

// ---- Base64 -----------------------------------------------------------------------------------

void base64EncodeQuantum(const uint8_t *group, char *out, int n) {
    // n is 1 to 3 bytes; missing bytes count as zero and their characters become '='. The single
    // byte 0x4D encodes as "TQ==".
    uint8_t b0 = group[0], b1 = n > 1 ? group[1] : 0, b2 = n > 2 ? group[2] : 0;
    out[0] = kBase64Alphabet[b0 >> 2];
    out[1] = kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = n < 2 ? '=' : kBase64Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out[3] = n < 3 ? '=' : kBase64Alphabet[b2 & 63];
}

int base64Encode(char *out, const uint8_t *in, int len) {
    // out needs 4 characters per started group of 3 bytes, so 5 bytes take 8 characters; no NUL is
    // written.
    int written = 0;
    for (int at = 0; at < len; at += 3, written += 4)
        base64EncodeQuantum(in + at, out + written, std::min(3, len - at));
    return written;
}

int base64DecodeQuantum(const char *group, uint8_t *out) {
    uint8_t x1 = sextet(group[0]), x2 = sextet(group[1]), x3 = sextet(group[2]),
            x4 = sextet(group[3]);
    out[0] = static_cast<uint8_t>((x1 << 2) | (x2 >> 4));
    // Only the third and fourth characters are tested for '=', giving 1 or 2 bytes.
    if (group[2] == '=') return 1;
    out[1] = static_cast<uint8_t>((x2 << 4) | (x3 >> 2));
    if (group[3] == '=') return 2;
    out[2] = static_cast<uint8_t>((x3 << 6) | x4);
    return 3;
}

int base64Decode(uint8_t *out, const char *text, int len) {
    int written = 0;
    for (int at = 0; at < len; at += 4) {
        // A short trailing group is filled with '=': "TQ" decodes as "TQ==", to one byte. out
        // needs room for 3 bytes per group, and no NUL is written.
        char group[4] = {'=', '=', '=', '='};
        memcpy(group, text + at, std::min(4, len - at));
        written += base64DecodeQuantum(group, out + written);
    }
    return written;
}

// ---- Settings ---------------------------------------------------------------------------------

int initPasswordCipher(const char *confPath) {
    // The table ends at its null name; initenv_ fills in the values, which are freed below.
    confParam table[] = {{"QMT_ENABLE_TAV", nullptr},
                         {"QMT_EXEC_PASSWORD_CIPHER", nullptr},
                         {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
                         {nullptr, nullptr}};
    int rc = initenv_(table, confPath);
    if (rc == 0) {
        const char *enable = table[0].value;
        // With QMT_ENABLE_TAV equal to "y" in any case, the TAV_ setting decides, otherwise the
        // QMT_ one. Only "aes128" in any case turns AES on, and nothing here turns it back off.
        const char *cipher =
            enable && strcasecmp(enable, "y") == 0 ? table[2].value : table[1].value;
        if (cipher && strcasecmp(cipher, "aes128") == 0) useAes128 = 1;
    }
    // Values initenv_ did not fill are null, which free accepts.
    for (confParam *p = table; p->name; p++) free(p->value);
    // A positive result from initenv_ still returns 0, with the cipher choice skipped.
    return rc < 0 ? -1 : 0;
}

int passwordCipherIsAes() {
    return useAes128;
}

int hostNameSum() {
    // The sum is kept modulo 256: "ab" gives 97 + 98 = 195. A sum of 0 is not remembered and is
    // worked out again on the next call, and no host name gives 50 without storing it.
    if (nameSum) return nameSum;
    const char *name = qm_getmyhostname2();
    if (!name) return 50;
    unsigned sum = 0;
    for (const char *p = name; *p; p++) sum += static_cast<unsigned char>(*p);
    nameSum = static_cast<int>(sum & 0xff);
    return nameSum;
}
