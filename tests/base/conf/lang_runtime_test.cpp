// The language runtime: the string input, the matcher and its tokens, line directives, push-back
// bounds, error positions and reports, tracked allocations and the calendar-name validator.
#include "base/conf/lang_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class LangRuntime : public ::testing::Test {
  protected:
    void SetUp() override { start(""); }
    // Clears yybuff so no pointer into the destroyed input_ stays in the scanner.
    void TearDown() override { yybuff = nullptr; }
    // Starts a new scan of text.
    void start(const std::string &text) {
        // input_ owns the text, and yybuff points into it, so input_ must outlive the scan. The
        // push-back pointer returns to the start of yysbuf, and the line count restarts at 1.
        // yyprevious is set to '\n' so the scan starts as if a line had just ended.
        input_ = text;
        yybuff = input_.data();
        yysptr = yysbuf;
        yylineno = 1;
        yyprevious = '\n';
        yymorfg = 0;
    }
    std::vector<std::pair<int, std::string>> tokens(const std::string &text) {
        start(text);
        std::vector<std::pair<int, std::string>> out;
        while (int t = yyLangLex()) out.emplace_back(t, token);
        return out;
    }
    std::string input_;
};

TEST_F(LangRuntime, EndOfInputHookAlwaysEnds) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(1, yywrap());
    // yywrap always reports the end, so an empty text yields 0 at once.
    EXPECT_EQ(0, yyLexLook()) << "an empty text ends at once";
}

TEST_F(LangRuntime, StringInputReadsSignedBytes) {
    start("a\x80\xff");
    EXPECT_EQ('a', yyStrInput());
    EXPECT_EQ(-128, yyStrInput());
    // Bytes come back as signed char: 0x80 reads as -128, and 0xFF as -1, the same value as the
    // end.
    EXPECT_EQ(-1, yyStrInput()) << "0xFF reads as the end";
    start("");
    EXPECT_EQ(-1, yyStrInput());
    EXPECT_EQ(-1, yyStrInput());
    // At the end yyStrInput keeps returning -1 and never moves yybuff past the terminator.
    EXPECT_EQ(input_.data(), yybuff) << "the end does not advance";
}

TEST_F(LangRuntime, TokensOfTheLanguages) {
    using T = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ((T{{1, "2006"}, {'/', "/"}, {1, "13"}, {'/', "/"}, {1, "1"}}), tokens("2006/13/1"));
    // Week-day and month words match in any case. Months are consecutive codes, so DEC is
    // TOK_JANUARY + 11.
    EXPECT_EQ((T{{TOK_MONDAY, "Monday"},
                 {'-', "-"},
                 {TOK_SUNDAY, "sun"},
                 {',', ","},
                 {TOK_JANUARY + 11, "DEC"}}),
              tokens("Monday-sun ,DEC"));
    EXPECT_EQ((T{{TOK_NOT, "!"},
                 {TOK_LPAREN, "("},
                 {TOK_NAME, "cal_1"},
                 {'@', "@"},
                 {TOK_NAME, "user"},
                 {TOK_AND, "and"},
                 {TOK_FYEAR, "fyear"},
                 {TOK_RPAREN, ")"},
                 {'*', "*"},
                 {':', ":"}}),
              tokens("!(cal_1@user and fyear)*:"));
    // "12." splits into a number and a separate "." token. An unclosed quote becomes a lone '"'
    // token followed by the word.
    EXPECT_EQ((T{{TOK_OTHERNUM, "12.5"},
                 {TOK_NUMBER, "12"},
                 {TOK_OTHER, "."},
                 {TOK_STRING, "\"a b\""},
                 {TOK_OTHER, "\""},
                 {TOK_NAME, "open"}}),
              tokens("12.5 12. \"a b\" \"open"));
    EXPECT_EQ((T{{TOK_OTHER, "%"}, {TOK_NAME, "x"}}), tokens("%x"))
        << "a stray character is a token";
    EXPECT_EQ((T{{'[', "["},
                 {TOK_NUMBER, "1"},
                 {']', "]"},
                 {TOK_DURATION, "Duration"},
                 {TOK_HOURS, "hours"},
                 {TOK_MINUTES, "minute"}}),
              tokens("[1] Duration hours minute"));
}

TEST_F(LangRuntime, LineDirectivesSetLineAndSource) {
    auto t = tokens("a\n# 42 cal.txt\nb\n#x");
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ(TOK_NAME, t[1].first);
    EXPECT_EQ("b", t[1].second);
    EXPECT_STREQ("cal.txt", source);
    // Traced: the directive sets the line to 42, its own newline makes 43, and the newline after b
    // makes 44.
    EXPECT_EQ(44, yylineno) << "the directive's newline and b's";
    EXPECT_EQ(TOK_OTHER, t[2].first) << "# without a number is no directive";
    // The scanner allocates source, and the test frees it with free.
    free(source);
    source = nullptr;
}

TEST_F(LangRuntime, LongTokensAndPushBackStayInTheirBuffers) {
    std::string name(450, 'n');
    auto t = tokens(name);
    ASSERT_EQ(3u, t.size());
    // A 450-character name is cut into three tokens. The first is YYTEXT_SIZE - 1 long, and no
    // characters are lost overall.
    EXPECT_EQ(YYTEXT_SIZE - 1, static_cast<int>(t[0].second.size()));
    EXPECT_EQ(name.size(), t[0].second.size() + t[1].second.size() + t[2].second.size());
    start("");
    for (int i = 0; i < YYSBUF_SIZE + 10; i++) yyLexUnput('q');
    // Pushing back more than YYSBUF_SIZE characters stops at the buffer's end and does not write
    // past it.
    EXPECT_EQ(yysbuf + YYSBUF_SIZE, yysptr);
    EXPECT_EQ('q', yyLexInput());
    yysptr = yysbuf;
    // Resetting yysptr empties the push-back buffer, and the empty text then reads as 0.
    EXPECT_EQ(0, yyLexInput()) << "the end of the text reads as 0";
}

TEST_F(LangRuntime, ErrorPositions) {
    struct {
        const char *source;
        int line;
        const char *text;
        const char *rest;
        const char *position;
    } cases[] = {
        {"*./cal.txt*", 3, "abc", "defghijklmn", "file cal.txt,  line 3  near \"abcdefghijk\": "},
        {"\"\"", 3, "\nfoo", "", " line 2: "},
        {nullptr, 0, "", "", ""},
        {nullptr, 1, "abcdefghijklmnopqrstuvwxyz", "0123456789",
         " line 1  near \"abcdefghijklmnopqrst01234567\": "},
    };
    for (const auto &c : cases) {
        source = c.source ? strdup(c.source) : nullptr;
        yylineno = c.line;
        snprintf(yytext, sizeof yytext, "%s", c.text);
        input_ = c.rest;
        yybuff = input_.data();
        char buf[YYERRPOS_SIZE];
        // yyErrPosition returns the line it reported and writes the text into buf.
        EXPECT_EQ(c.line, yyErrPosition(buf));
        EXPECT_STREQ(c.position, buf) << c.text;
        free(source);
        source = nullptr;
    }
}

TEST_F(LangRuntime, ErrorReportsFreeTrackedBlocksAndReset) {
    ASSERT_NE(nullptr, yyTrackedAlloc(&calAllocHead, 32));
    // A zero-size request still returns a block.
    ASSERT_NE(nullptr, yyTrackedAlloc(&calAllocHead, 0));
    yylineno = 7;
    yyLexUnput('z');
    snprintf(yytext, sizeof yytext, "%s", "tok");
    calnerrs = 0;
    calerrno = 0;
    calReportError("syntax error");
    // calReportError increments calnerrs for the "[error N]" prefix, sets calerrno to 5, frees
    // every block on calAllocHead, and resets the line count and the push-back buffer.
    EXPECT_STREQ("[error 1]  line 7  near \"tok\":  syntax error", yyerr);
    EXPECT_EQ(5, calerrno);
    EXPECT_EQ(nullptr, calAllocHead);
    EXPECT_EQ(1, yylineno);
    EXPECT_EQ(yysbuf, yysptr);

    calerrno = 0;
    ASSERT_NE(nullptr, yyTrackedAlloc(&idxAllocHead, 8));
    idxnerrs = 4;
    idxReportError("yacc stack overflow");
    // idxReportError numbers from idxnerrs, so 4 gives "[error 5]". It leaves calerrno alone,
    // unlike timReportError.
    EXPECT_EQ(0, strncmp(yyerr, "[error 5]", 9));
    EXPECT_EQ(0, calerrno) << "the index-list report sets no code";
    timReportError("syntax error");
    EXPECT_EQ(5, calerrno);

    // A long message is cut to the buffer.
    std::string longMessage(2000, 'm');
    calReportError(longMessage.c_str());
    // A 2000-character message is cut to YYERR_SIZE - 1 characters.
    EXPECT_EQ(YYERR_SIZE - 1, static_cast<int>(strlen(yyerr)));
}

TEST_F(LangRuntime, TrackedAllocations) {
    yyAllocNode *head = nullptr;
    void *a = yyTrackedAlloc(&head, 16);
    void *b = yyTrackedAlloc(&head, 16);
    ASSERT_TRUE(a && b);
    // New blocks are pushed at the front of the list and come back zero-filled.
    EXPECT_EQ(b, head->block) << "newest first";
    EXPECT_EQ(0, static_cast<char *>(a)[15]);
    yyTrackedFree(&head, a);
    // yyTrackedFree releases the block but keeps its node with a null block pointer.
    EXPECT_EQ(nullptr, head->next->block) << "the entry stays, cleared";
    // yyTrackedForget drops the nodes without freeing their blocks, so b must be freed by hand.
    yyTrackedForget(&head);
    EXPECT_EQ(nullptr, head);
    free(b);  // forgotten blocks belong to the caller
    void *c = yyTrackedAlloc(&head, 4);
    ASSERT_NE(nullptr, c);
    yyTrackedFreeAll(&head);
    EXPECT_EQ(nullptr, head);
    // yyTrackedFreeAll accepts a null head pointer.
    yyTrackedFreeAll(nullptr);
}

TEST_F(LangRuntime, CalendarNameValidator) {
    struct {
        const char *name;
        int valid;
        const char *message;
    } cases[] = {
        {"holidays", 1, ""},
        {"holidays@alice", 1, ""},
        {"holidays@", 0, "User name is wrong: \"\""},
        {"holidays@12", 0, "User name is wrong: \"12\""},
        {"12days", 0, "Name cannot start with digits: \"12days\""},
        {"\"q\"", 0, "Name cannot be const string: \"\"q\"\""},
        {"Friday", 0, "Name cannot be name of week: \"Friday\""},
        {"march", 0, "Name cannot be name of month: \"march\""},
        {"quarter", 0, "Name cannot be reserved word: \"quarter\""},
        {"duration", 0, "Name cannot be reserved word: \"duration\""},
        {"(x", 0, "Name cannot be reserved word: \"(x\""},
        {"two words", 0, "Name is invalid: \"two words\""},
        {"%x", 0, "Name is invalid: \"%x\""},
        {"", 0, "Name is invalid: \"\""},
    };
    // calCheckName returns 1 or 0 and sets message even for a valid name, where it is empty. It
    // runs the scanner, which is why yylineno comes back as 1. Traced: "(x" is reported as a
    // reserved word because its first token is the parenthesis. Text that scans as more than one
    // token is invalid.
    for (const auto &c : cases) {
        char *message = nullptr;
        yylineno = 9;
        EXPECT_EQ(c.valid, calCheckName(c.name, &message)) << c.name;
        ASSERT_NE(nullptr, message);
        EXPECT_STREQ(c.message, message) << c.name;
        EXPECT_EQ(1, yylineno);
    }
    char *message = nullptr;
    std::string longName(3000, 'n');
    // A 3000-character name scans as several tokens and is refused. Its message is cut to
    // CAL_NAMEMSG_SIZE - 1 characters.
    EXPECT_EQ(0, calCheckName(longName.c_str(), &message)) << "read as several names";
    EXPECT_EQ(CAL_NAMEMSG_SIZE - 1, static_cast<int>(strlen(message)));
}

TEST_F(LangRuntime, KeywordTableEndsAtItsEndRow) {
    // calTableEnd walks the keyword table to its end row, whose text is "zzzz". More than 40 rows
    // come before it.
    const calKeyword *end = calTableEnd(calKeywords);
    EXPECT_STREQ("zzzz", end->text);
    EXPECT_GT(end - calKeywords, 40);
    char text[] = "MiXeD 1";
    // calLowerCase lowers letters in place, leaves other characters as they are, and returns the
    // length: 7 for "MiXeD 1".
    EXPECT_EQ(7, calLowerCase(text));
    EXPECT_STREQ("mixed 1", text);
}

}  // namespace
