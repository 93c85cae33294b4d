/*
 * Checks the byte search that skips trail bytes of two-byte characters, the Shift-JIS lead and
 * trail byte classes, the formatted time texts, a static formatting result and two in-place text
 * rewrites. mbschr, mbsrchr and isMultiByteChar depend on the process-wide multi-byte switch, so
 * each search test sets the mode it needs and the fixture returns it to 0 afterwards. The time
 * tests pin TZ to UTC first, so the expected texts do not depend on the host's zone.
 */
#include "base/core/mbstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The multi-byte mode is a process-wide switch: each test sets what it needs and puts it back.
class MbSearch : public testing::Test {
  protected:
    // Runs after every MbSearch test, even one that stopped at a failed expectation, so a test
    // that ends in mode 1 cannot change the results of later tests.
    void TearDown() override { setMultiByteMode_(0); }
};

// The text's bytes are a, lead, backslash, b, backslash, c, with the terminating NUL at offset 6.
// In mode 1 the backslash at offset 2 is a trail byte and is passed over, so both searches land on
// offset 4. In mode 0 the first search stops at offset 2.
TEST_F(MbSearch, TrailBytesAreNeverMatchedInMultiByteMode) {
    // 0x95 0x5C is one two-byte character whose second byte is a backslash.
    const char text[] = "a\x95\\b\\c";
    // One search setting with the offsets expected from mbschr and mbsrchr. The offsets are
    // counted from the start of text.
    struct Case {
        int mode;
        int c;
        int first;  // -1: null
        // Same convention as first: -1 means the search returns null.
        int last;
    } cases[] = {
        {1, '\\', 4, 4},  {0, '\\', 2, 4},
        {1, 'b', 3, 3},   {1, '\x95', 1, 1},  // the lead byte itself is still compared
        {1, 'x', -1, -1}, {1, 0, 6, -1},  // NUL: the end for the first search, null for the last
        {0, 0, 6, -1},
    };
    // The mode is set again for every row because it is global and the rows mix both values.
    for (const auto &c : cases) {
        setMultiByteMode_(c.mode);
        const char *first = mbschr(text, c.c);
        const char *last = mbsrchr(text, c.c);
        // A null result is mapped to -1 so it can be compared with the table's offsets. The mode
        // and the byte are printed with any failure.
        EXPECT_EQ(c.first, first ? first - text : -1) << c.mode << " " << c.c;
        EXPECT_EQ(c.last, last ? last - text : -1) << c.mode << " " << c.c;
    }
    setMultiByteMode_(1);
    // The only backslash here follows a lead byte, so in mode 1 the reverse search finds nothing.
    EXPECT_EQ(nullptr, mbsrchr("\x95\\x", '\\'));
    // A null text gives null from both searches instead of being walked.
    EXPECT_EQ(nullptr, mbschr(static_cast<const char *>(nullptr), 'a'));
    EXPECT_EQ(nullptr, mbsrchr(static_cast<const char *>(nullptr), 'a'));
}

TEST_F(MbSearch, LeadByteWithoutTrailIsAnOrdinaryByte) {
    setMultiByteMode_(1);
    // The lead byte is the last byte before the NUL, so it has no trail to pair with.
    char atEnd[] = "ab\x95";
    EXPECT_EQ(atEnd + 2, mbschr(atEnd, '\x95'));
    // With a NUL after it, the lead byte does not start a two-byte character even in mode 1.
    EXPECT_EQ(0, isMultiByteChar(atEnd + 2));
    EXPECT_EQ(atEnd + 3, mbschr(atEnd, 0));  // the walk never steps past the NUL
    // 0x20 is no trail byte, so the blank after the lead byte is found.
    EXPECT_STREQ(" x", mbschr("\x95 x", ' '));
    // A lead byte followed by a trail byte counts as one character only while the switch is on.
    // The same bytes give 0 once mode 0 is set on the next lines.
    EXPECT_EQ(1, isMultiByteChar("\x95\x5c"));
    setMultiByteMode_(0);
    EXPECT_EQ(0, isMultiByteChar("\x95\x5c"));
}

// Each row gives a byte with the lead and trail verdicts expected for it. The rows sit on both
// sides of each range edge, so moving any edge by one makes a row fail.
TEST(Sjis, ByteRangeBounds) {
    struct Case {
        unsigned char byte;
        int lead, trail;
    } cases[] = {
        {0x3F, 0, 0}, {0x40, 0, 1}, {0x7E, 0, 1}, {0x7F, 0, 0}, {0x80, 0, 1},
        {0x81, 1, 1}, {0x9F, 1, 1}, {0xA0, 0, 1}, {0xDF, 0, 1}, {0xE0, 1, 1},
        {0xF5, 1, 1}, {0xF6, 0, 1}, {0xFC, 0, 1}, {0xFD, 0, 0}, {0x00, 0, 0},
    };
    for (const auto &c : cases) {
        // The byte is printed as an int so a failing row shows a number instead of a raw
        // character.
        EXPECT_EQ(c.lead, isSjisLead_(c.byte)) << int(c.byte);
        EXPECT_EQ(c.trail, isSjisTrail_(c.byte)) << int(c.byte);
    }
}

class I18nCTime : public testing::Test {
  protected:
    void SetUp() override {
        // The third argument 1 overwrites any TZ the runner already has. tzset then makes the C
        // library read the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Forms 1 to 6 select the layouts in the table. Form 0 and the out-of-range form 7 both give the
// full text ending in a newline. The February date shows the day padded with a blank in form 2 but
// with a zero in form 5.
TEST_F(I18nCTime, Forms) {
    const time_t june = 741476948;  // Wed Jun 30 21:49:08 1993
    const time_t feb = 1706933106;  // Sat Feb  3 04:05:06 2024
    struct Case {
        time_t when;
        int form;
        const char *text;
    } cases[] = {
        {june, 1, "Wed Jun 30 21:49:08 1993"},
        {june, 2, "Jun 30 21:49:08 1993"},
        {june, 3, "Wed Jun 30 21:49:08"},
        {june, 4, "Jun 30 21:49"},
        {june, 5, "06/30/1993"},
        {june, 6, "21:49:08"},
        {june, 0, "Wed Jun 30 21:49:08 1993\n"},
        {june, 7, "Wed Jun 30 21:49:08 1993\n"},
        {feb, 2, "Feb  3 04:05:06 2024"},
        {feb, 5, "02/03/2024"},
        {feb, 6, "04:05:06"},
    };
    // Every case passes 0 as the first argument and compares the returned text, which is printed
    // with the form number on failure.
    for (const auto &c : cases) EXPECT_STREQ(c.text, i18nCTime_(0, c.form, &c.when)) << c.form;
}

// After initCTFormats_, the entries in i18nCTFormatStr line up with the texts that forms 0 to 6
// printed in the previous test.
TEST(I18nFormats, CopiedInOrder) {
    initCTFormats_();
    const char *expected[] = {"%Ec\n",       "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T",
                              "%b %d %H:%M", "%m/%d/%Y",       "%H:%M:%S"};
    // The expected array holds seven texts, so the loop reads past it if I18N_CT_FORMATS exceeds
    // seven.
    for (int i = 0; i < I18N_CT_FORMATS; i++) EXPECT_STREQ(expected[i], i18nCTFormatStr[i]);
}

// A 5000-character argument makes the result far longer than it may be. It comes back cut to 1023
// characters and still ends in a NUL.
TEST(FormatStatic, LongTextIsCut) {
    const std::string huge(5000, 'q');
    const char *text = formatStatic_("%s-%d", huge.c_str(), 7);
    EXPECT_EQ(1023u, strlen(text));
    // A short result after the long one comes back whole.
    EXPECT_STREQ("x=7", formatStatic_("x=%d", 7));
}

// Each backslash-u with four hex digits, in either case, becomes UTF-8: one byte up to 0x7F, two
// bytes up to 0x7FF, three up to 0xFFFF. For example, 0x20AC becomes E2 82 AC. A non-hex digit or
// too few digits leaves the escape as it is. In the double case, the first escape has no digits
// and stays, while the second one converts.
TEST(UnicodeEscapes, ToUtf8InPlace) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"\\u0041", "A"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\u00E9", "\xC3\xA9"},
        {"\\u07ff", "\xDF\xBF"},
        {"\\u0800", "\xE0\xA0\x80"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\uffff", "\xEF\xBF\xBF"},
        {"\\u12g4", "\\u12g4"},
        {"\\u12", "\\u12"},
        {"\\u\\u0041", "\\uA"},
        {"x\\u0041y\\u20acz",
         "xAy\xE2\x82\xAC"
         "z"},
        {"plain \\n text", "plain \\n text"},
    };
    for (const auto &c : cases) {
        // The text is copied into a writable string because the conversion shrinks it in place.
        std::string text = c.in;
        unicodeEscapesToUtf8_(text.data());
        EXPECT_STREQ(c.out, text.c_str()) << c.in;
    }
    // U+0000 takes two bytes so that it never ends the text.
    char nul[] = "a\\u0000b";
    // The escape becomes the two bytes C0 80 instead of a NUL. memcmp covers the four output bytes
    // and the terminator.
    unicodeEscapesToUtf8_(nul);
    EXPECT_EQ(0, memcmp("a\xC0\x80"
                        "b",
                        nul, 5));
    // A null text is accepted and does nothing.
    unicodeEscapesToUtf8_(nullptr);
}

// When conversion is on, a backslash-x followed by three octal digits becomes the one byte they
// make. For example, 351 gives 3*64+5*8+1 = 233 (0xE9), 377 gives 255 and 200 gives 128. A digit 8
// or 9, only two digits, or a bare backslash-x leaves the text as it is.
TEST(Convert8BitArgs, OnlyWhenAskedAndOnlyOctalBytesFrom128) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"\\x351", "\xE9"},
        {"\\x391", "\\x391"},
        {"\\x318", "\\x318"},
        {"\\x181", "\\x181"},
        {"a\\x377b\\x200",
         "a\xFF"
         "b\x80"},
        {"\\x35", "\\x35"},
        {"\\x\\x351", "\\x\xE9"},
        {"none", "none"},
    };
    // The argument texts are rebuilt for each of the four environment states because the
    // conversion rewrites them in place.
    for (const char *on : std::vector<const char *>{"y", "Y", "n", nullptr}) {
        if (on)
            setenv("QMT_CONVERT_8BIT_INPUT", on, 1);
        else
            unsetenv("QMT_CONVERT_8BIT_INPUT");
        // Only a value starting with y or Y turns conversion on. The value n and an unset variable
        // both leave the arguments untouched.
        const bool converts = on && (on[0] == 'y' || on[0] == 'Y');
        std::vector<std::string> args;
        for (const auto &c : cases) args.push_back(c.in);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The count excludes the trailing null, as main's argc does, while the vector keeps the
        // null sentinel.
        convert8BitArgs_(static_cast<int>(args.size()), argv.data());
        for (size_t i = 0; i < args.size(); i++)
            EXPECT_STREQ(converts ? cases[i].out : cases[i].in, argv[i]) << cases[i].in;
    }
    // Removes the variable so later tests see no conversion setting.
    unsetenv("QMT_CONVERT_8BIT_INPUT");
}

}  // namespace
