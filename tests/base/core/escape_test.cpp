/*
 * Tests two escapers that copy text into a caller's buffer. Each control character except tab is
 * written as a four-character \xNN escape, while bytes of multi-byte characters pass through. When
 * the buffer is too small the text is cut, but never inside an escape. The log variant also keeps
 * one closing newline as a real newline.
 */
#include "base/core/escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(EscapeControls, ControlCharactersBecomeEscapesWithinTheBuffer) {
    struct Case {
        std::string text;
        size_t size;
        std::string expected;
    } cases[] = {
        {"plain text", 64, "plain text"},
        {"line\nforged", 64, "line\\x0aforged"},
        {"\r\x01\x1b[1m\x1f\x7f", 64, "\\x0d\\x01\\x1b[1m\\x1f\\x7f"},
        {"tab\tstays", 64, "tab\tstays"},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"},  // multi-byte characters are not controls
        {"abc\ndef", 8, "abc\\x0a"},         // exactly fills the buffer
        {"abc\ndef", 7, "abc"},              // an escape is never cut
        {"abcdef", 4, "abc"},
        {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The buffer is filled with '#' so unwritten bytes show up, and the output is compared up
        // to its NUL, so it must always be terminated.
        std::string out(c.size, '#');
        // A size of 8 fits "abc", the four-character escape and the NUL. A size of 7 cannot fit
        // the escape, so it is dropped entirely.
        EXPECT_EQ(out.data(), escapeControls_(c.text.c_str(), out.data(), c.size));
        EXPECT_EQ(c.expected, std::string(out.c_str()));
    }
    char out[4] = "###";
    // Null text gives an empty string, and a size of 0 still returns the buffer pointer.
    EXPECT_STREQ("", escapeControls_(nullptr, out, sizeof out));
    EXPECT_EQ(out, escapeControls_("x", out, 0));
    EXPECT_EQ('\0', out[0]);
}

TEST(EscapeControls, LogMessageKeepsItsClosingNewline) {
    struct Case {
        const char *text;
        size_t size;
        std::string expected;
    } cases[] = {
        {"No enough memory.\n", 64, "No enough memory.\n"},
        {"a\nb\n", 64, "a\\x0ab\n"},
        {"a\n\n", 64, "a\\x0a\n"},
        {"\n", 2, "\n"},
        {"abcdef\n", 5, "abc\n"},  // cut, and still closed
        {"a\nb", 64, "a\\x0ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string out(c.size, '#');
        escapeLogMessage_(c.text, out.data(), c.size);
        EXPECT_EQ(c.expected, std::string(out.c_str()));
    }
}
