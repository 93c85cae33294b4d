// The block ciphers, their modes and the password text forms, checked against known answers
// and against the openssl command-line tool run on the same bytes.
#include "base/auth/scramble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/auth/aes.h"
#include "base/auth/des.h"
#include "tests/support/subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the text two hex digits at a time and stops when fewer than two remain, so an odd trailing
// digit is skipped ("abc" gives {0xab}); std::stoi throws if a pair is not hex.
Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two lowercase digits per byte, the same case as the expected strings in the tests; two
// holds both digits plus the terminator snprintf writes.
std::string toHex(const Bytes &bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Copies the characters as bytes with no terminator, so the size is the string's length.
Bytes bytesOf(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Runs "openssl enc <args>" over input and returns what it writes; fails the test when the
// tool fails.
Bytes opensslEnc(const std::string &args, const Bytes &input) {
    // mkdtemp rewrites the XXXXXX in place, which is why dir is a writable array.
    char dir[] = "/tmp/scrambleXXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    // The temporary stream is flushed and closed at the end of this statement, before the tool
    // opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(input.data()),
               static_cast<std::streamsize>(input.size()));
    // Standard error is discarded, so the exit status is the only sign that the tool failed.
    std::string cmd = "openssl enc " + args + " -in " + in + " -out " + out + " 2>/dev/null";
    // Any nonzero status fails the check, whether the tool reported an error or the shell could
    // not run it.
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; the whole
    // output file is read as bytes, and it is empty if the tool wrote nothing.
    Bytes result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Cleanup still runs after a failed EXPECT_EQ, because EXPECT does not leave the function.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    return result;
}

// The text form of cipher bytes: low nibble, then high nibble, each added to base.
std::string nibbleText(const Bytes &cipher, char base) {
    // Each byte becomes two characters, so the text is twice as long as the cipher; e.g. byte 0x5a
    // with base 0x31 gives 0x31+10 ';' then 0x31+5 '6'.
    std::string out;
    for (uint8_t b : cipher) {
        out += static_cast<char>(base + (b & 15));
        out += static_cast<char>(base + (b >> 4));
    }
    return out;
}

// The password filled up with 0x1C to `size` bytes.
Bytes filled(const std::string &password, size_t size) {
    // resize pads with 0x1C up to size, and cuts the password if it is longer; "abc" with size 8
    // becomes "abc" followed by five 0x1C bytes.
    Bytes b = bytesOf(password);
    b.resize(size, 0x1c);
    return b;
}

// Hex strings passed to the tool as -K, -iv and the DES key; the text-form tests pass only if the
// scramblers use these same bytes.
const char kFormKey[] = "5be07a3fc1964d28e7a0b513c9f46e8d";
const char kFormIv[] = "3d9a61f07e24c85b0f6d1a93b47e25c8";
const char kDesKey[] = "3f81d4e09a6b27c5";

// Single DES is triple DES with one key three times; that cipher needs no legacy provider.
std::string desEdeArgs(const std::string &key, const char *dir) {
    // The key is repeated to make a 24-byte triple key with three equal parts, so the
    // encrypt-decrypt-encrypt steps reduce to one DES encryption; -nopad because callers always
    // pass whole 8-byte blocks.
    return std::string("-des-ede3 -nopad ") + dir + " -K " + key + key + key;
}

// Takes ownership of a malloc'd result and frees it; null becomes "<null>" so a refusal can be
// compared like any other string.
std::string freeText(char *text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

// ---- Block ciphers --------------------------------------------------------------------------

TEST(AesBlock, KnownAnswersOfEachKeySize) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    // The key size in bits comes from the hex length: 32 digits are 16 bytes, which is 128 bits.
    for (const Case &c : cases) {
        Bytes key = fromHex(c.key), plain = fromHex(c.plain);
        int bits = static_cast<int>(key.size() * 8);
        uint32_t enc[AES_MAX_KEY_WORDS], dec[AES_MAX_KEY_WORDS];
        int rounds = aesKeySetupEnc(enc, key.data(), bits);
        // The round count is bits/32+6: 128 gives 10, 192 gives 12, 256 gives 14.
        EXPECT_EQ(rounds, bits / 32 + 6);
        // The decrypt schedule must report the same round count, because both directions are then
        // run with rounds.
        EXPECT_EQ(aesKeySetupDec(dec, key.data(), bits), rounds);
        Bytes out(16), back(16);
        aesEncryptBlock(enc, rounds, plain.data(), out.data());
        EXPECT_EQ(toHex(out), c.cipher) << c.key;
        aesDecryptBlock(dec, rounds, out.data(), back.data());
        EXPECT_EQ(back, plain) << c.key;
    }
    // A 64-bit key is not an AES size, and key setup reports 0 rounds for it.
    uint32_t rk[AES_MAX_KEY_WORDS];
    uint8_t key[32] = {};
    EXPECT_EQ(aesKeySetupEnc(rk, key, 64), 0);
}

TEST(AesBlock, ContextTakesOnly128BitKeys) {
    aesCipherCtx ctx;
    uint8_t key[32] = {}, iv[16] = {};
    // Initialisation returns 0 on success and sets the 10-round schedule of a 128-bit key.
    EXPECT_EQ(aesCtxInit(&ctx, key, 128, AES_MODE_CBC, iv), 0);
    EXPECT_EQ(ctx.rounds, 10);
    // Setting a key on the context gives -1 for 192, 256 and 64 bits alike, even though the block
    // functions accept 192 and 256.
    EXPECT_EQ(aesCtxSetKey(&ctx, key, 192), -1);
    EXPECT_EQ(aesCtxSetKey(&ctx, key, 256), -1);
    EXPECT_EQ(aesCtxSetKey(&ctx, key, 64), -1);
}

// Four blocks through each mode, one block at a time, compared with the tool and decrypted
// back; the last block is enciphered in place.
TEST(AesModes, MatchTheToolAndInvert) {
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const std::string iv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    Bytes plain(64);
    // i*37+11 taken modulo 256 fills four 16-byte blocks with varied bytes, so each mode's
    // chaining affects every block.
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 37 + 11);
    struct Case {
        int mode;
        const char *name;
    } cases[] = {{AES_MODE_ECB, "ecb"}, {AES_MODE_CBC, "cbc"}, {AES_MODE_OFB, "ofb"}};
    for (const Case &c : cases) {
        // -nopad fits because 64 is a whole number of blocks; ECB is given no -iv since it uses
        // none.
        std::string args = std::string("-aes-128-") + c.name + " -nopad -e -K " + key;
        if (c.mode != AES_MODE_ECB) args += " -iv " + iv;
        Bytes expected = opensslEnc(args, plain);

        aesCipherCtx ctx;
        // The fromHex temporaries live until the end of the full expression, so their data()
        // pointers stay valid during the call.
        ASSERT_EQ(aesCtxInit(&ctx, fromHex(key).data(), 128, c.mode, fromHex(iv).data()), 0);
        Bytes cipher = plain;
        for (size_t at = 0; at < cipher.size(); at += 16)
            aesModeEncrypt(&ctx, cipher.data() + at, cipher.data() + at);
        EXPECT_EQ(toHex(cipher), toHex(expected)) << c.name;

        // The context is initialised again so decryption starts from the original IV, not from
        // whatever state encryption left behind.
        ASSERT_EQ(aesCtxInit(&ctx, fromHex(key).data(), 128, c.mode, fromHex(iv).data()), 0);
        Bytes back(cipher.size());
        for (size_t at = 0; at < cipher.size(); at += 16)
            aesModeDecrypt(&ctx, cipher.data() + at, back.data() + at);
        EXPECT_EQ(back, plain) << c.name;
    }
}

TEST(AesModes, UnknownModeLeavesTheOutputAlone) {
    aesCipherCtx ctx;
    uint8_t key[16] = {}, iv[16] = {};
    // Initialisation accepts mode 7 and returns 0, even though 7 is none of the three modes tested
    // above.
    ASSERT_EQ(aesCtxInit(&ctx, key, 128, 7, iv), 0);
    uint8_t in[16] = {1, 2, 3}, out[16];
    // 0xaa in every byte makes any write to out visible in the check below.
    memset(out, 0xaa, sizeof out);
    aesModeEncrypt(&ctx, in, out);
    aesModeDecrypt(&ctx, in, out);
    for (uint8_t b : out) EXPECT_EQ(b, 0xaa);
}

TEST(DesBlock, KnownAnswerAndTheTool) {
    uint8_t block[8];
    // desBlock takes no key, so the schedule set here (1 for encryption, 0 for decryption) governs
    // every following desBlock call until it is set again.
    desKeySchedule(fromHex("133457799bbcdff1").data(), 1);
    memcpy(block, fromHex("0123456789abcdef").data(), 8);
    // Enciphers in place; the next schedule then turns the same buffer back into the plain block.
    desBlock(block, block);
    EXPECT_EQ(toHex(Bytes(block, block + 8)), "85e813540f0ab405");
    desKeySchedule(fromHex("133457799bbcdff1").data(), 0);
    desBlock(block, block);
    EXPECT_EQ(toHex(Bytes(block, block + 8)), "0123456789abcdef");

    // 32 bytes are four 8-byte blocks, so -nopad applies; each block is enciphered on its own,
    // with no chaining.
    Bytes plain = bytesOf("three blocks of plain text..!!!!");
    Bytes expected = opensslEnc(desEdeArgs(kDesKey, "-e"), plain);
    desKeySchedule(fromHex(kDesKey).data(), 1);
    Bytes cipher(plain.size());
    for (size_t at = 0; at < plain.size(); at += 8) desBlock(plain.data() + at, cipher.data() + at);
    EXPECT_EQ(toHex(cipher), toHex(expected));
}

// ---- Text forms -----------------------------------------------------------------------------

TEST(TextForms, AesFormMatchesTheTool) {
    // The lengths 0, 1, 15, 16, 17 and 41 sit on both sides of the 16-byte block edge; the last
    // one ends in 0x7f.
    const std::string passwords[] = {"",
                                     "a",
                                     "fifteen chars..",
                                     "sixteen chars..!",
                                     "seventeen chars..",
                                     std::string(40, '~') + "\x7f"};
    for (const std::string &password : passwords) {
        // Rounds up to whole blocks: 0 gives 0, 16 gives 1, 17 gives 2; a 16-byte password gets no
        // filler at all.
        size_t blocks = (password.size() + 15) / 16;
        std::string expected;
        // Nothing is run for the empty password, and the expected text stays empty.
        if (blocks)
            expected = nibbleText(
                opensslEnc(std::string("-aes-128-cbc -nopad -e -K ") + kFormKey + " -iv " + kFormIv,
                           filled(password, blocks * 16)),
                0x31);
        char *text = aesScramble(password.c_str());
        ASSERT_NE(text, nullptr) << password;
        // Each 16-byte block becomes 32 characters.
        EXPECT_EQ(strlen(text), 32 * blocks) << password;
        EXPECT_EQ(text, expected) << password;
        // The empty text is refused like any text whose length is not a multiple of 32.
        EXPECT_EQ(freeText(aesUnscramble(text)), password.empty() ? "<null>" : password);
        free(text);
    }
}

TEST(TextForms, DesFormMatchesTheTool) {
    for (std::string password : {"", "seven..", "eight...", "nine.....", "a longer password!"}) {
        // Rounds up past the length: 0 and 7 give 8, 8 and 9 give 16, 18 gives 24, so the filler
        // is between 1 and 8 bytes.
        size_t size = password.size() / 8 * 8 + 8;  // always at least one filler byte
        std::string expected =
            nibbleText(opensslEnc(desEdeArgs(kDesKey, "-e"), filled(password, size)), 0x21);
        char *text = desScramble(password.c_str());
        ASSERT_NE(text, nullptr) << password;
        // Each filled byte becomes two characters.
        EXPECT_EQ(strlen(text), 2 * size) << password;
        EXPECT_EQ(text, expected) << password;
        EXPECT_EQ(freeText(desUnscramble(text)), password);
        free(text);
    }
}

// In the cases below, the scramblers refuse a control character, a byte of 0x80 or more and, for
// AES, a null pointer; the unscramblers refuse an empty text and a text whose length does not make
// whole blocks (31 for AES, 24 for DES at 16 characters per block).
TEST(TextForms, RefusedInputs) {
    struct Case {
        const char *what;
        char *(*call)(const char *);
        const char *input;
    } cases[] = {
        {"aes tab", aesScramble, "pass\tword"},
        {"aes 0xE9", aesScramble, "caf\xe9"},
        {"aes null", aesScramble, nullptr},
        {"des newline", desScramble, "pass\nword"},
        {"des 0x80", desScramble, "\x80"},
        {"aes text of 31", aesUnscramble, "1111111111111111111111111111111"},
        {"aes empty text", aesUnscramble, ""},
        {"des text of 24", desUnscramble, "!!!!!!!!!!!!!!!!!!!!!!!!"},
        {"des empty text", desUnscramble, ""},
    };
    // Nothing is freed in this loop, because every case must return null.
    for (const Case &c : cases) EXPECT_EQ(c.call(c.input), nullptr) << c.what;
    // The raw DES scrambler takes any byte.
    char *raw = desScrambleRaw("tab\there");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(freeText(desUnscramble(raw)), "tab\there");
    free(raw);
}

// Foreign characters of the right length decode to whatever bytes they make, cut at 0x1C.
TEST(TextForms, ForeignCharactersStillDecodeSafely) {
    // 16 characters are one DES block, so at most 8 bytes can come back.
    EXPECT_LE(freeText(desUnscramble(std::string(16, 'z').c_str())).size(), 8u);
    // 64 characters are two AES blocks, so at most 32 bytes can come back.
    EXPECT_LE(freeText(aesUnscramble(std::string(64, '\xff').c_str())).size(), 32u);
}

// A key given to passwordScramble serves that call only: the default DES key stays.
TEST(TextForms, PasswordScrambleKeyIsLocalToTheCall) {
    char *before = desScramble("secret");
    char *keyed = passwordScramble("mykey", "secret");
    char *after = desScramble("secret");
    ASSERT_TRUE(before && keyed && after);
    EXPECT_STRNE(keyed, before);
    // Scrambling with the default key after the keyed call gives the same text as before it, so
    // the key argument changed no shared key.
    EXPECT_STREQ(after, before);
    EXPECT_EQ(freeText(passwordUnscramble("mykey", keyed)), "secret");
    // A null key unscrambles with the default DES key.
    EXPECT_EQ(freeText(passwordUnscramble(nullptr, before)), "secret");
    // Only the first 8 characters of a key count; a short key is NUL-padded.
    Bytes padded = bytesOf("mykey");
    // "mykey" is padded with NUL bytes to 8; its hex form is then tripled by desEdeArgs.
    padded.resize(8, 0);
    std::string expected =
        nibbleText(opensslEnc(desEdeArgs(toHex(padded), "-e"), filled("secret", 8)), 0x21);
    EXPECT_EQ(keyed, expected);
    // Both keys share their first 8 characters, so both give the same text.
    EXPECT_EQ(freeText(passwordScramble("12345678", "x")),
              freeText(passwordScramble("12345678tail", "x")));
    free(before);
    free(keyed);
    free(after);
}

// ---- Random-IV form -------------------------------------------------------------------------

const uint8_t kUserKey[16] = {0xe4, 0xc1, 0x9b, 0x07, 0xd2, 0xf8, 0x5a, 0x36,
                              0x91, 0x4e, 0x0b, 0xc7, 0xa5, 0x3d, 0x8f, 0x21};

// The callee allocates out, which is released here with free; the returned bytes are the 16-byte
// vector followed by the cipher blocks.
Bytes encryptIv(const Bytes &plain) {
    uint8_t *out = nullptr;
    int outLen = 0;
    EXPECT_EQ(
        aesCbcEncryptIv(plain.data(), static_cast<int>(plain.size()), &out, &outLen, kUserKey), 0);
    Bytes b(out, out + outLen);
    free(out);
    return b;
}

TEST(RandomIvForm, ToolDecryptsItAndVectorsDiffer) {
    // 31 bytes are padded to 32, so the sealed form is 16+32 = 48 bytes.
    Bytes plain = bytesOf("a password of 31 characters...!");
    Bytes first = encryptIv(plain), second = encryptIv(plain);
    ASSERT_EQ(first.size(), 16u + 32u);
    // Two calls on the same password draw different 16-byte vectors.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
    for (const Bytes &sealed : {first, second}) {
        // Without -nopad, the tool checks and strips the padding itself; it is given the first 16
        // bytes as IV and the rest as input.
        std::string args = "-aes-128-cbc -d -K " + toHex(Bytes(kUserKey, kUserKey + 16)) + " -iv " +
                           toHex(Bytes(sealed.begin(), sealed.begin() + 16));
        EXPECT_EQ(opensslEnc(args, Bytes(sealed.begin() + 16, sealed.end())), plain);
    }
}

// A sealed buffer whose last plain block is `last`, enciphered without any padding rule.
Bytes sealedWithLastBlock(const Bytes &last) {
    // The vector is 9, 8, 7 followed by zeros; only the key has to match the decryptor.
    uint8_t iv[16] = {9, 8, 7};
    aesCipherCtx ctx;
    aesCtxInit(&ctx, kUserKey, 128, AES_MODE_CBC, iv);
    Bytes out(iv, iv + 16);
    out.resize(32);
    // Exactly one block is enciphered and no padding is added, so the last byte of last is the pad
    // count the decryptor will check.
    aesModeEncrypt(&ctx, last.data(), out.data() + 16);
    return out;
}

TEST(RandomIvForm, DecryptRefusals) {
    // In mixed, bytes 12 to 15 are 4, 3, 4, 4, so the count of 4 disagrees with byte 13; good ends
    // in two 2s, leaving 14 plain bytes.
    Bytes pad17(16, 17), pad0(16, 0), mixed(16, 4);
    mixed[13] = 3;
    Bytes good(16, 'x');
    good[15] = 2;
    good[14] = 2;
    struct Case {
        const char *what;
        Bytes input;
        int rc;
        int plainLen;
    } cases[] = {
        {"last plain byte 0", sealedWithLastBlock(pad0), -2, 0},
        {"last plain byte 17", sealedWithLastBlock(pad17), -2, 0},
        {"pad bytes that disagree", sealedWithLastBlock(mixed), -2, 0},
        {"two bytes of padding", sealedWithLastBlock(good), 0, 14},
        {"empty", Bytes(), -2, 0},
        {"15 bytes", Bytes(15, 1), -2, 0},
        {"17 bytes", Bytes(17, 1), -2, 0},
        {"the vector alone", Bytes(16, 1), 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t *out = nullptr;
        // Starting at -1 shows whether a successful call really wrote the length.
        int outLen = -1;
        int rc = aesCbcDecryptIv(c.input.data(), static_cast<int>(c.input.size()), &out, &outLen,
                                 kUserKey);
        EXPECT_EQ(rc, c.rc) << c.what;
        // Output is freed only on success, because refusals are not expected to allocate.
        if (rc == 0) {
            EXPECT_EQ(outLen, c.plainLen) << c.what;
            free(out);
        }
    }
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(PasswordBase64, KnownVectors) {
    struct Case {
        const char *plain, *text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\xfd", "//79"}};
    for (const Case &c : cases) {
        Bytes plain = bytesOf(c.plain);
        // The buffer gives 4 characters per whole group plus 4 for a partial group; n is how many
        // characters were written.
        std::string text(plain.size() / 3 * 4 + 4, '\0');
        int n = base64Encode(text.data(), plain.data(), static_cast<int>(plain.size()));
        EXPECT_EQ(text.substr(0, n), c.text);
        // The decode buffer gives 3 bytes per group plus 3 spare; m is how many bytes were
        // produced.
        Bytes back(strlen(c.text) / 4 * 3 + 3);
        int m = base64Decode(back.data(), c.text, static_cast<int>(strlen(c.text)));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), plain) << c.text;
    }
}

// A short last group decodes as if "=" followed; the input is read only up to its length and
// the output only up to 3 bytes per started group, whatever the characters.
TEST(PasswordBase64, ShortAndForeignInputStaysInBounds) {
    // Per group, 4 characters give 3 bytes, 3 give 2, and even 1 gives 1: "Zm9vY" gives 3+1 = 4,
    // and 7 foreign characters give 3+2 = 5.
    struct Case {
        std::string text;
        std::string plain;  // empty when only the count matters
        int count;
    } cases[] = {
        {"Zm9vYg", "foob", 4}, {"Zm9vY", "", 4},         {"Z", "", 1},
        {"Zm9", "fo", 2},      {"\x80\xff{~ !*", "", 5}, {"====", "", 1},
    };
    for (const Case &c : cases) {
        int len = static_cast<int>(c.text.size());
        // Exactly len characters with no terminator, so any read past the end lands outside this
        // allocation.
        std::unique_ptr<char[]> text(new char[len]);  // no terminator to lean on
        memcpy(text.get(), c.text.data(), len);
        // Exactly 3 bytes per started group of 4, e.g. 7 characters give 6 bytes.
        std::unique_ptr<uint8_t[]> out(new uint8_t[(len + 3) / 4 * 3]);
        int n = base64Decode(out.get(), text.get(), len);
        EXPECT_EQ(n, c.count) << c.text;
        if (!c.plain.empty()) {
            EXPECT_EQ(std::string(out.get(), out.get() + n), c.plain);
        }
    }
}

// ---- Round trips ----------------------------------------------------------------------------

// Random passwords of every length from 0 to 64 survive each form (the AES text form of the
// empty password is the empty text, which is not unscrambled); the random-IV form goes through
// base64 as the user database stores it.
TEST(RoundTrip, RandomPasswordsOfLength0To64) {
    // A fixed seed makes every run draw the same passwords.
    std::mt19937 rng(20261212);
    // Printable characters cover 0x20 to 0x7f; binary bytes cover 1 to 255, so they never contain
    // 0.
    std::uniform_int_distribution<int> printableChar(0x20, 0x7f), anyByte(1, 255);
    for (int len = 0; len <= 64; len++) {
        std::string printable, binary;
        for (int i = 0; i < len; i++) {
            char c = static_cast<char>(printableChar(rng));
            printable += c == 0x1c ? 'x' : c;
            binary += static_cast<char>(anyByte(rng));
        }
        // The empty password is skipped here, since its AES text is empty and an empty text is
        // refused.
        if (len > 0) {
            std::string aes = freeText(aesScramble(printable.c_str()));
            EXPECT_EQ(freeText(aesUnscramble(aes.c_str())), printable) << len;
        }
        char *des = desScramble(printable.c_str());
        EXPECT_EQ(freeText(desUnscramble(des)), printable) << len;
        free(des);

        Bytes sealed = encryptIv(bytesOf(binary));
        // Padding always adds at least one byte: length 0 seals to 16+16, length 16 to 16+32.
        EXPECT_EQ(sealed.size(), 16u + 16u * (len / 16 + 1)) << len;
        // Base64 needs 4 characters per started 3 bytes, so encoding must fill text exactly.
        std::string text((sealed.size() + 2) / 3 * 4, '\0');
        ASSERT_EQ(base64Encode(text.data(), sealed.data(), static_cast<int>(sealed.size())),
                  static_cast<int>(text.size()));
        // An encoded text always has a multiple of 4 characters, so this is enough room for the
        // decoded bytes.
        Bytes decoded(text.size() / 4 * 3);
        int n = base64Decode(decoded.data(), text.data(), static_cast<int>(text.size()));
        ASSERT_EQ(n, static_cast<int>(sealed.size()));
        uint8_t *plain = nullptr;
        int plainLen = 0;
        ASSERT_EQ(aesCbcDecryptIv(decoded.data(), n, &plain, &plainLen, kUserKey), 0) << len;
        EXPECT_EQ(std::string(plain, plain + plainLen), binary) << len;
        free(plain);
    }
}

// ---- Settings -------------------------------------------------------------------------------

// Each case runs in its own process: the cipher choice is once per process. The configuration
// files are there for a reader that needs them; the values come from the environment.
TEST(CipherChoice, FollowsTheParameters) {
    struct Case {
        const char *enableTav, *qmtCipher, *tavCipher;
        int aes;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0},  {nullptr, "aes128", nullptr, 1},
        {"n", "AES128", "des", 1},       {"Y", "aes128", "des", 0},
        {"y", nullptr, "Aes128", 1},     {"yes", "des", "aes128", 0},
        {nullptr, "aes256", nullptr, 0},
    };
    char dir[] = "/tmp/cipherXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string qmt = std::string(dir) + "/qmt.conf", tav = std::string(dir) + "/tav.conf";
    // The files point the configuration and server directories at the scratch directory.
    std::ofstream(qmt) << "QMT_CONFDIR=" << dir << "\nQMT_SERVERDIR=" << dir << "\n";
    std::ofstream(tav) << "TAV_CONFDIR=" << dir << "\nTAV_SERVERDIR=" << dir << "\n";
    for (const Case &c : cases) {
        // The return value is the child's result; each failing step returns its own code, from 10
        // to 15, which EXPECT_EQ then shows.
        int rc = runInChild([&] {
            setenv("QMT_ENVDIR", dir, 1);
            setenv("TAV_ENVDIR", dir, 1);
            const char *names[] = {"QMT_ENABLE_TAV", "QMT_EXEC_PASSWORD_CIPHER",
                                   "TAV_EXEC_PASSWORD_CIPHER"};
            const char *values[] = {c.enableTav, c.qmtCipher, c.tavCipher};
            for (int i = 0; i < 3; i++) {
                if (values[i])
                    setenv(names[i], values[i], 1);
                else
                    unsetenv(names[i]);
            }
            // Before initialisation, the choice reads as not AES.
            if (passwordCipherIsAes() != 0) return 10;
            if (initPasswordCipher(dir) != 0) return 11;
            // In these cases "Y" and "y" let TAV_EXEC_PASSWORD_CIPHER decide, while unset, "n" and
            // "yes" leave it to QMT_EXEC_PASSWORD_CIPHER; "aes128" is matched in any case, and
            // "aes256" or no value gives DES.
            if (passwordCipherIsAes() != c.aes) return 12;
            // The chosen cipher serves passwordScramble; the DES key matters only to DES.
            std::string scrambled = freeText(passwordScramble(nullptr, "pw"));
            std::string direct = freeText(c.aes ? aesScramble("pw") : desScramble("pw"));
            if (scrambled != direct) return 13;
            // Under AES, a key argument leaves the text the same as aesScramble's.
            if (c.aes && freeText(passwordScramble("key", "pw")) != direct) return 14;
            return freeText(passwordUnscramble(nullptr, scrambled.c_str())) == "pw" ? 0 : 15;
        });
        EXPECT_EQ(rc, 0) << (c.enableTav ? c.enableTav : "-") << " "
                         << (c.qmtCipher ? c.qmtCipher : "-") << " "
                         << (c.tavCipher ? c.tavCipher : "-");
    }
    unlink(qmt.c_str());
    unlink(tav.c_str());
    rmdir(dir);
}

// The sum is kept once known, except a sum of 0, which is computed again.
TEST(HostNameSum, KeptOnceKnownUnlessZero) {
    int rc = runInChild([] {
        // The two 0x80 bytes sum to 256, so the low 8 bits are 0 and nothing is kept.
        setenv("VIRTUAL_HOSTNAME", "\x80\x80", 1);  // sums to 256: low 8 bits 0
        if (hostNameSum() != 0) return 1;
        setenv("VIRTUAL_HOSTNAME", "AB", 1);
        // 0x41+0x42 = 0x83 is nonzero, so this sum is kept from now on.
        if (hostNameSum() != 0x41 + 0x42) return 2;
        setenv("VIRTUAL_HOSTNAME", "Z", 1);
        // Changing the name to "Z" does not change the kept sum.
        return hostNameSum() == 0x41 + 0x42 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
