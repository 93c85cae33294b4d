// Password scramblers: the three stored forms of a password and the base64 codec they use.
// - AES text form: AES-128-CBC under a fixed key and vector, each cipher byte as two characters
//   from "1" (0x31) to 0x40, low nibble first; the last block filled with 0x1C.
// - DES text form: DES-ECB under the default DES key, each byte as two characters from "!" to
//   "0"; always at least one 0x1C filler byte.
// - Random-IV form: AES-128-CBC under a caller's key with a fresh random vector in front and
//   PKCS#7 padding (the caller writes it in base64).
// Every text or buffer returned is new and freed by the caller with free().
#pragma once

#include <cstdint>

char *aesScramble(const char *password);
char *aesUnscramble(const char *text);
char *desScramble(const char *password);
char *desScrambleRaw(const char *password);
char *desUnscramble(const char *text);

// With key given, its first 8 characters (NUL-padded) are the DES key of this call only.
// The cipher is AES when initPasswordCipher chose it, else DES.
char *passwordScramble(const char *key, const char *password);
char *passwordUnscramble(const char *key, const char *text);

// 0 with *out (vector and cipher text) and *outLen; -1 when memory or random bytes run out.
int aesCbcEncryptIv(const uint8_t *in, int len, uint8_t **out, int *outLen, const uint8_t *key);
// 0 with *out and *outLen (the plain bytes); -2 when len is not a positive multiple of 16 or
// the padding is bad (a corrupt input or a wrong key); -1 when memory runs out.
int aesCbcDecryptIv(const uint8_t *in, int len, uint8_t **out, int *outLen, const uint8_t *key);

// Fills count bytes from the cryptographic random source: count, or -1 when it fails.
int randomBytes(uint8_t *buf, int count);

// Writes 4 characters per 3 bytes, "=" filling the last group, and no terminator; returns the
// number of characters.
int base64Encode(char *out, const uint8_t *in, int len);
void base64EncodeQuantum(const uint8_t *group, char *out, int n);
// Decodes len characters by groups of 4 (a short last group counts as filled with "="); out
// must hold 3 bytes per started group. Never fails: the caller checks what comes out.
int base64Decode(uint8_t *out, const char *text, int len);
int base64DecodeQuantum(const char *group, uint8_t *out);

// Chooses the cipher of passwordScramble from TAV_EXEC_PASSWORD_CIPHER (QMT_ENABLE_TAV "y") or
// QMT_EXEC_PASSWORD_CIPHER: "aes128" chooses AES. 0, or -1 when the parameters cannot be read.
int initPasswordCipher(const char *confPath);
int passwordCipherIsAes();

// Low 8 bits of the sum of the local host name's bytes, kept once known; 50 without a name.
int hostNameSum();
