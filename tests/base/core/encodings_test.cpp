/*
 * Tests Base64 encoding and decoding, an int-word bitset that grows on demand, the process-wide
 * unified unit and the conversions between size units. Output buffers are allocated at exactly the
 * size under test, so a one-byte overrun is caught by AddressSanitizer rather than passing
 * silently. The unified unit can be taken only once per process, so each of its cases runs in a
 * forked child that reports the first failing step as its exit code.
 */
#include "base/core/encodings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/core/qm_error.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Heap buffers of exactly the size asked for, so that ASan sees a byte written past them.
std::unique_ptr<char[]> exactChars(size_t n) {
    return std::make_unique<char[]>(n);
}

TEST(Base64, EncodesKnownTextsIntoExactlySizedBuffers) {
    struct Case {
        std::string in;
        const char *text;
    } cases[] = {
        {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
        {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto &c : cases) {
        const size_t textLen = strlen(c.text);
        // Each group wants six bytes from its position: room for the text, its NUL and one more.
        const int need = static_cast<int>(c.in.empty() ? 1 : textLen + 2);
        auto out = exactChars(static_cast<size_t>(need));
        Bytes in = bytesOf(c.in);
        EXPECT_EQ(static_cast<int>(textLen) + 1,
                  base64Encode_(in.data(), static_cast<int>(in.size()), out.get(), need))
            << c.text;
        EXPECT_STREQ(c.text, out.get());
        if (need > 1) {
            EXPECT_EQ(-1,
                      base64Encode_(in.data(), static_cast<int>(in.size()), out.get(), need - 1))
                << c.text;
        }
    }
    char one[1];
    EXPECT_EQ(-1, base64Encode_(nullptr, 0, one, 0));
}

TEST(Base64, RoundTripsEveryLengthUpToFifty) {
    for (size_t len = 0; len <= 50; len++) {
        Bytes in(len);
        for (size_t i = 0; i < len; i++) in[i] = static_cast<unsigned char>(i * 37 + len);
        // The text buffer is whole groups times 4, plus 2: 4 input bytes need 2 groups, so 8 + 2 =
        // 10.
        const int textSize = static_cast<int>((len + 2) / 3 * 4 + 2);
        auto text = exactChars(static_cast<size_t>(textSize));
        ASSERT_GT(base64Encode_(in.data(), static_cast<int>(len), text.get(), textSize), 0) << len;
        // A null output with size 0 only counts the bytes the text decodes to.
        EXPECT_EQ(static_cast<int>(len), base64Decode_(text.get(), nullptr, 0)) << len;
        // An open last group needs one byte beyond its last whole byte.
        const size_t outSize = len + (len % 3 ? 1 : 0);
        // For example, length 4 has an open group and needs 5 bytes, length 3 needs exactly 3, and
        // length 0 still allocates one byte so the pointer is not null.
        auto out = std::make_unique<unsigned char[]>(outSize ? outSize : 1);
        ASSERT_EQ(static_cast<int>(len),
                  base64Decode_(text.get(), out.get(), static_cast<int>(outSize)))
            << len << " " << text.get();
        EXPECT_EQ(in, Bytes(out.get(), out.get() + len)) << len;
        if (len) {
            EXPECT_EQ(-1, base64Decode_(text.get(), out.get(), static_cast<int>(outSize) - 1));
        }
    }
}

TEST(Base64, DecodingRules) {
    struct Case {
        const char *text;
        int result;
        std::string bytes;
    } cases[] = {
        {"YWJj", 3, "abc"}, {" Y Q = = ", 1, "a"}, {"YQ\n=\t=", 1, "a"}, {"YWI=", 2, "ab"},
        {"YQ=", -1, ""},    {"YQ", -1, ""},        {"Y===", -1, ""},     {"====", -1, ""},
        {"YQ==x", -1, ""},  {"YQ==YQ==", -1, ""},  {"YR==", -1, ""},  // leftover bits not zero
        {"YW*j", -1, ""},   {"", 0, ""},           {"  ", 0, ""},
    };
    for (const auto &c : cases) {
        unsigned char out[16] = {};
        EXPECT_EQ(c.result, base64Decode_(c.text, out, sizeof out)) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(out), c.result)) << c.text;
        }
    }
    // Counting only does not look at leftover bits.
    EXPECT_EQ(1, base64Decode_("YR==", nullptr, 0));
    // Null text gives -1 even when only counting.
    EXPECT_EQ(-1, base64Decode_(nullptr, nullptr, 0));
}

TEST(Bitset, SetTestClearAndGrowth) {
    qmBitset *set = bitsetNew_(0);
    ASSERT_NE(nullptr, set);
    // count is in 32-bit words: a request of 0 gives 64 words, and 33 bits give 2.
    EXPECT_EQ(64, set->count);
    bitsetFree_(set);

    set = bitsetNew_(33);
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(2, set->count);
    EXPECT_EQ(0, bitsetSet_(set, 0));
    EXPECT_EQ(0, bitsetSet_(set, 33));
    EXPECT_NE(0, bitsetTest_(set, 33));
    EXPECT_EQ(0, bitsetTest_(set, 32));
    EXPECT_EQ(0, bitsetTest_(set, -1));
    EXPECT_EQ(0, bitsetTest_(set, 5000));
    // Bit 33 is bit 1 of word 1 (33 = 32 + 1), so the word holds 2. Tests of -1 and 5000, outside
    // the set, return 0 without growing it.
    EXPECT_EQ(1u << 1, set->words[1]);

    EXPECT_EQ(0, bitsetSet_(set, 100));  // beyond: grows to 100 / 32 + 1 + 2 words
    // The growth also zeroes the new words, which is why word 5 reads 0. A negative bit or a null
    // set makes bitsetSet_ return -1.
    EXPECT_EQ(6, set->count);
    EXPECT_NE(0, bitsetTest_(set, 100));
    EXPECT_NE(0, bitsetTest_(set, 33));
    EXPECT_EQ(0u, set->words[5]);
    EXPECT_EQ(-1, bitsetSet_(set, -3));
    EXPECT_EQ(-1, bitsetSet_(nullptr, 3));

    bitsetClear_(set, 33);
    // Clearing a bit beyond the set does nothing.
    bitsetClear_(set, 9999);
    EXPECT_EQ(0, bitsetTest_(set, 33));
    bitsetClearAll_(set);
    for (int bit : {0, 100}) EXPECT_EQ(0, bitsetTest_(set, bit));
    bitsetFree_(set);
}

// The unit is taken once per process: each sequence runs in its own child, which exits with
// the number of the first step that failed.
TEST(UnifiedUnit, TakenOnceAndRefusedTexts) {
    struct Case {
        const char *first;
        int result, unit;
    } cases[] = {
        {"G", 0, 3},     {"gb", 0, 3},   {"Zb", 0, 7}, {"k", 0, 1},   {"", 0, 0},
        {nullptr, 0, 0}, {"KBB", -1, 0}, {"X", -1, 0}, {"1K", -1, 0}, {"B", -1, 0},
    };
    for (const auto &c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            qmerrno = 0;
            // In a fresh child the unit is still -1, because the parent never sets it.
            if (unifiedUnit != -1) _exit(1);
            if (setUnifiedUnit_(c.first) != c.result) _exit(2);
            if (unifiedUnit != c.unit) _exit(3);
            if (qmerrno != (c.result ? QME_BAD_ENV : 0)) _exit(4);
            // A second call succeeds but keeps the first unit, which is what "taken once" means
            // here.
            if (setUnifiedUnit_("T") != 0 || unifiedUnit != c.unit) _exit(5);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << c.first;
        EXPECT_EQ(0, WEXITSTATUS(status)) << (c.first ? c.first : "null");
    }
}

TEST(UnitConversions, StepsRoundingAndLimits) {
    EXPECT_EQ(1, scaleDownSteps_(1000, 1));  // rounded: (1000 + 512) / 1024
    EXPECT_EQ(0, scaleDownSteps_(511, 1));
    EXPECT_EQ(1, scaleDownSteps_(1048575, 2));            // 1024 after one step, then 1
    EXPECT_EQ(1024, scaleDownSteps_(1048576 + 1023, 1));  // above 0xFFFFF: truncated
    // A negative value or a negative step count comes back unchanged, while nine steps shrink 600
    // to 0.
    EXPECT_EQ(-5, scaleDownSteps_(-5, 3));
    EXPECT_EQ(5000, scaleDownSteps_(5000, -1));
    EXPECT_EQ(0, scaleDownSteps_(600, 9));

    // Each step up multiplies by 1024: 2 in unit 2 is 2048 in unit 1, the reverse divides, and
    // equal units or a value of 0 stay as given.
    EXPECT_EQ(2048u, convUnitValue_(2, 2, 1));
    EXPECT_EQ(2u, convUnitValue_(2048, 1, 2));
    EXPECT_EQ(7u, convUnitValue_(7, 3, 3));
    EXPECT_EQ(0u, convUnitValue_(0, 1, 3));
    EXPECT_EQ(9223372036854775807ULL, convUnitValue_(1ULL << 54, 1, 0));  // wraps to 0
    // A product past 64 bits is as good as unlimited, never a wrapped remainder.
    EXPECT_EQ(9223372036854775807ULL, convUnitValue_((1ULL << 60) + 1, 1, 0));
    // 2^53 times 1024 is exactly 2^63, which still fits, so it is returned as it is.
    EXPECT_EQ(1ULL << 63, convUnitValue_(1ULL << 53, 1, 0));

    // The float version takes the source unit first: 2.0 from unit 1 to unit 2 is 2048, 512 is
    // half of 1024, and a negative value gives 0.
    EXPECT_FLOAT_EQ(2048.0f, convUnitFloat_(2, 1, 2.0f));
    EXPECT_FLOAT_EQ(0.5f, convUnitFloat_(1, 2, 512.0f));
    EXPECT_FLOAT_EQ(0.0f, convUnitFloat_(1, 2, -512.0f));

    const unsigned long long inf = 1ULL << 40;
    // A value equal to the unlimited argument stays unlimited. Unit 2 multiplies by 2^20, and 3 in
    // unit 7 would need more than 64 bits, so it comes back as the given unlimited value.
    EXPECT_EQ(0u, convUnifiedUnit2Bytes(0, 3, inf));
    EXPECT_EQ(inf, convUnifiedUnit2Bytes(inf, 3, inf));
    EXPECT_EQ(5u, convUnifiedUnit2Bytes(5, 0, inf));
    EXPECT_EQ(5u << 20, convUnifiedUnit2Bytes(5, 2, inf));
    EXPECT_EQ(inf, convUnifiedUnit2Bytes(1, 4, inf));
    EXPECT_EQ(ULLONG_MAX, convUnifiedUnit2Bytes(3, 7, ULLONG_MAX));

    int value = 0, unit = 0;
    EXPECT_EQ(0, reduceUnitValue_(3000000, 1, &value, &unit));
    EXPECT_EQ(3, value);  // 3000000 -> 2929 -> 3 (rounded)
    EXPECT_EQ(3, unit);
    // Reduction stops at unit 7 even when the value is still large.
    reduceUnitValue_(INT_MAX, 5, &value, &unit);
    EXPECT_EQ(7, unit);  // never beyond Z
    // 1024 itself is not reduced, whereas the float case goes 2097152 to 2048 to 2.0 in unit 2.
    reduceUnitValue_(1024, 0, &value, &unit);
    EXPECT_EQ(1024, value);
    EXPECT_EQ(0, unit);
    float fvalue = 0;
    reduceUnitFloat_(2048.0f * 1024.0f, 0, &fvalue, &unit);
    EXPECT_FLOAT_EQ(2.0f, fvalue);
    EXPECT_EQ(2, unit);
}

}  // namespace
