/*
 * Exercises the text scanners declared in scanners.h: word and token scanners that advance a
 * char** cursor through a mutable copy of the text, group and value-list scanners that also report
 * through qmerrno, the quoted-field writer and parser, small set helpers, and line readers over a
 * string, a FILE stream and a character source. Table-driven tests run each case through a shared
 * loop. allWords and runLineCases call a scanner until it returns null and compare everything it
 * gave. Line readers are fed from a string or from a temporary file built by TempFile.
 */
#include "base/core/scanners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/qm_error.h"

namespace {

using Scanner = std::function<char *(char **)>;

// Every word a scanner gives for text, then where it left the cursor.
std::vector<std::string> allWords(const Scanner &scan, const std::string &text,
                                  std::string *rest = nullptr) {
    // The scanners write into the text they walk, so each run gets its own copy and the caller's
    // string is left as given.
    std::string copy = text;
    char *cursor = copy.data();
    std::vector<std::string> words;
    while (char *w = scan(&cursor)) {
        words.emplace_back(w);
        // Caps the loop at 101 words, so a scanner that never reaches null ends in a mismatch
        // instead of hanging the test.
        if (words.size() > 100) break;
    }
    // rest receives what was left unread after the final null, which the cases compare to show
    // where each scanner stops.
    if (rest) *rest = cursor;
    return words;
}

using Words = std::vector<std::string>;

TEST(WordScanners, SplitTextsAsTheirRulesSay) {
    // Holds three characters and the terminator, so "abcdef" comes back as "abc" and then "def".
    char small[4];
    struct Case {
        const char *name;
        Scanner scan;
        const char *text;
        Words words;
        // Text expected at the cursor once the scanner returns null; the list cases show the list
        // scanner stopping before ',' and '[' without consuming them.
        const char *rest;
    } cases[] = {
        {"word", nextWord_, "  alpha  beta", {"alpha", "beta"}, ""},
        {"word", nextWord_, " \t\n ", {}, ""},
        {"word", nextWord_, "", {}, ""},
        {"word buf",
         [&](char **c) { return nextWordBuf_(c, small, sizeof small); },
         "abcdef gh",
         {"abc", "def", "gh"},
         ""},
        {"list", nextListWord_, "hostA,hostB", {"hostA"}, ",hostB"},
        {"list", nextListWord_, " a b[c]", {"a", "b"}, "[c]"},
        {"bracket", nextBracketWord_, " h[1 - 3]x  y ", {"h[1-3]x", "y"}, ""},
        {"bracket", nextBracketWord_, "a[ b c", {"a[bc"}, ""},
        {"keep blanks", nextWordKeepBlanks_, "  a b  ", {"  a", " b"}, ""},
        {"delim",
         [](char **c) { return nextDelimToken_(c, ":,"); },
         "::a,b::c:",
         {"a", "b", "c"},
         ""},
        {"delim dyn",
         [](char **c) { return nextDelimTokenDyn_(c, ":"); },
         "a b:c",
         {"a b", "c"},
         ""},
        {"quoted",
         [](char **c) { return nextQuotedToken_(c, "\"'"); },
         "  one \"two words\" 'x'y",
         {"one", "two words", "x", "y"},
         ""},
    };
    // The bracket cases expect blanks inside brackets to be dropped, even when the bracket is
    // never closed ("a[ b c" gives "a[bc"). Keep-blanks returns each word with the blanks before
    // it. Runs of delimiters are skipped whole. The dynamic delimiter scanner keeps blanks that
    // are not in its set. A quote groups words, and a quoted word ends at its closing quote even
    // with no blank after it.
    for (const auto &c : cases) {
        std::string rest;
        EXPECT_EQ(c.words, allWords(c.scan, c.text, &rest)) << c.name << ": " << c.text;
        EXPECT_EQ(c.rest, rest) << c.name << ": " << c.text;
    }
}

TEST(WordScanners, NullsAndEmptyBuffersGiveNothing) {
    char buf[8];
    char *none = nullptr;
    std::string text = "word";
    char *cursor = text.data();
    // Each call with a null cursor, a null text, a null buffer or a zero-size buffer returns null.
    EXPECT_EQ(nullptr, nextWord_(nullptr));
    EXPECT_EQ(nullptr, nextWord_(&none));
    EXPECT_EQ(nullptr, nextWordBuf_(&cursor, nullptr, 8));
    EXPECT_EQ(nullptr, nextWordBuf_(&cursor, buf, 0));
    EXPECT_EQ(nullptr, nextBracketWordBuf_(&cursor, buf, 0));
    EXPECT_EQ(nullptr, nextQuotedToken_(nullptr, "\""));
    EXPECT_EQ(nullptr, nextDelimToken_(&none, ","));
    // None of those calls moved the cursor over "word", so a refused call consumes nothing.
    EXPECT_EQ(cursor, text.data());
}

// A word longer than a fixed buffer is cut at the buffer, never written past it, and its rest
// stays at the cursor for the next call.
TEST(WordScanners, LongWordsAreCutAtTheirBuffer) {
    struct Case {
        const char *name;
        Scanner scan;
        size_t size;
    } cases[] = {
        {"word", nextWord_, SCAN_WORD_SIZE},
        {"list", nextListWord_, SCAN_LIST_WORD_SIZE},
        {"bracket", nextBracketWord_, SCAN_WORD_SIZE},
        {"keep blanks", nextWordKeepBlanks_, SCAN_WORD_SIZE},
        {"delim", [](char **c) { return nextDelimToken_(c, " "); }, SCAN_LIST_WORD_SIZE},
        {"quoted", [](char **c) { return nextQuotedToken_(c, "\""); }, SCAN_QUOTED_SIZE},
    };
    for (const auto &c : cases) {
        // The word is size+10 long: the first call returns size-1 characters, filling the buffer
        // with its terminator, the second returns the remaining 11, and the third returns "z",
        // three words in all.
        const std::string word(c.size + 10, 'w');
        Words words = allWords(c.scan, word + " z");
        ASSERT_EQ(3u, words.size()) << c.name;
        EXPECT_EQ(c.size - 1, words[0].size()) << c.name;
        // The 11 leftover characters show the scanner resumed exactly where the cut happened,
        // losing nothing.
        EXPECT_EQ(std::string(11, 'w'), words[1]) << c.name;
    }
    // The growing scanner takes it whole.
    const std::string word(3 * SCAN_LIST_WORD_SIZE, 'w');
    // A word three times the list size comes back whole, where the fixed list-size scanners would
    // cut it.
    EXPECT_EQ(Words{word}, allWords([](char **c) { return nextDelimTokenDyn_(c, " "); }, word));
}

TEST(ValueScanners, GroupsAndTheirErrors) {
    using ListFn = char *(*)(char **, char, char);
    struct Case {
        const char *name;
        ListFn scan;
        char open, close;
        const char *text;
        const char *result;  // null: fails
        int err;
        const char *rest;
    } cases[] = {
        {"plain", nextValueList_, '"', '"', "\"a   b\" c", "a b", 0, " c"},
        {"plain", nextValueList_, '"', '"', "\"ab\"c", nullptr, QME_CONF_SYNTAX, ""},
        {"plain", nextValueList_, '"', '"', "\"a b", nullptr, QME_CONF_SYNTAX, ""},
        {"plain", nextValueList_, '"', '"', "x \"", "x", 0, " \""},
        {"plain", nextValueList_, '"', '"', " \"", nullptr, QME_CONF_SYNTAX, ""},
        {"plain", nextValueList_, '(', ')', "( a b ) c", "a b", 0, " c"},
        {"plain", nextValueList_, '(', ')', "(a b)x", nullptr, QME_CONF_SYNTAX, ""},
        {"plain", nextValueList_, '(', ')', "(ab) z", "ab", 0, " z"},
        {"plain", nextValueList_, '(', ')', "   ", nullptr, 0, ""},
        {"plain", nextValueList_, '(', ')', "word (x)", "word", 0, " (x)"},
        {"nested", nextNestedList_, '(', ')', "(a (b c) d) e", "a (b c) d", 0, " e"},
        {"nested", nextNestedList_, '(', ')', "(a)junk e", "a", 0, " e"},
        {"nested", nextNestedList_, '(', ')', "(a (b c) d", nullptr, QME_CONF_SYNTAX, ""},
        {"nested", nextNestedList_, '(', ')', "(a (b) )", "a (b)", 0, ""},
        {"raw", nextValueListRaw_, '(', ')', "(a   b  c) d", "a   b  c", 0, " d"},
        {"raw", nextValueListRaw_, '(', ')', "( a  b ) d", "a  b", 0, " d"},
        {"raw", nextValueListRaw_, '(', ')', "(a)x d", "a", 0, " d"},
        {"raw", nextValueListRaw_, '(', ')', "(a  b", nullptr, QME_CONF_SYNTAX, ""},
        {"group", nextGroup_, '(', ')', " ( a  b ) c", "ab", 0, " c"},
        {"group", nextGroup_, '(', ')', "word (a)", "word", QME_HOST_EXITING, " (a)"},
        {"group", nextGroup_, '(', ')', "(a b", nullptr, QME_CONF_SYNTAX, "(a b"},
        {"group", nextGroup_, '(', ')', "  ", nullptr, 0, "  "},
    };
    // Plain lists squeeze blank runs inside the delimiters to single spaces. Raw lists keep inner
    // blanks but trim the ends. Nested lists match inner pairs. nextGroup_ removes every blank.
    // Text that does not start with the opening character comes back as one plain word. A closed
    // group followed directly by other text fails for plain lists, while nested and raw lists drop
    // that text up to the next blank.
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        // Presetting -1 means each expected code, 0 included, shows the scanner set qmerrno itself
        // on that path.
        qmerrno = -1;
        char *got = c.scan(&cursor, c.open, c.close);
        std::string where = std::string(c.name) + ": " + c.text;
        if (c.result) {
            ASSERT_NE(nullptr, got) << where;
            EXPECT_STREQ(c.result, got) << where;
            EXPECT_EQ(c.rest, std::string(cursor)) << where;
        } else {
            EXPECT_EQ(nullptr, got) << where;
        }
        // Blank-only input gives null with code 0, marking end of input rather than an error,
        // while nextGroup_ on a plain word still returns it but sets QME_HOST_EXITING.
        EXPECT_EQ(c.err, qmerrno) << where;
    }
}

TEST(ValueScanners, QuotedTokensFailOnEmptyOrUnclosedQuotes) {
    struct Case {
        const char *text;
        const char *quotes;
        const char *result;
        int err;
    } cases[] = {
        {"\"\" x", "\"", nullptr, QME_HOST_EXITING},
        {"\"abc", "\"", nullptr, QME_HOST_EXITING},
        {"\"   \"", "\"", nullptr, QME_HOST_EXITING},
        // The closing character is the first of the set found, in the set's order.
        {"'ab\" c'", "\"'", "ab", 0},
        {"   ", "\"", nullptr, 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        // Empty, unclosed and blank-only quoted text fail with QME_HOST_EXITING, while text of
        // only blanks returns null and leaves 0.
        qmerrno = 0;
        char *got = nextQuotedToken_(&cursor, c.quotes);
        EXPECT_STREQ(c.result, got) << c.text;
        EXPECT_EQ(c.err, qmerrno) << c.text;
    }
}

TEST(QuotedFields, ParseUndoesWhatWriteDoes) {
    // Each text is written as a quoted field and parsed back; the texts cover empty text, embedded
    // quotes, a field of only quotes and separator characters.
    for (const char *text : {"plain", "", "say \"hi\"", "\"\"\"", "a,b c"}) {
        char *buf = nullptr;
        size_t size = 0;
        // open_memstream collects the output in a heap buffer whose contents and size, which
        // excludes the terminator, are final after fclose.
        FILE *mem = open_memstream(&buf, &size);
        ASSERT_EQ(0, writeQuotedField_(mem, text));
        fclose(mem);
        // The writer puts a blank before the field, and the parser returns the count of characters
        // it consumed, here all that was written.
        ASSERT_EQ(' ', buf[0]);
        std::string out(size + 1, '\0');
        EXPECT_EQ(static_cast<int>(size), parseQuotedField_(buf, out.data())) << text;
        EXPECT_STREQ(text, out.c_str());
        free(buf);
    }
    char out[16];
    // Text with no quote, or with an opening quote that is never closed, gives -1.
    EXPECT_EQ(-1, parseQuotedField_("no quote", out));
    EXPECT_EQ(-1, parseQuotedField_("x \"open", out));
    // Worked example: 7 counts "k", the blank, the opening quote, "v", the doubled quote and the
    // closing quote, so parsing stops just after the closing quote and leaves " rest"; the doubled
    // quote decodes to one.
    EXPECT_EQ(7, parseQuotedField_("k \"v\"\"\" rest", out));
    EXPECT_STREQ("v\"", out);
}

TEST(TextHelpers, SqueezeSetsAndNewlines) {
    char *copy = squeezeBracketBlanks_("a b");
    EXPECT_STREQ("a b", copy);
    free(copy);  // without "[" the result is the caller's
    // Blanks inside brackets are removed, including around '-', while blanks outside brackets
    // stay.
    EXPECT_STREQ("h[1-3] x[a]", squeezeBracketBlanks_("h[1 - 3] x[ a ]"));
    EXPECT_EQ(nullptr, squeezeBracketBlanks_(nullptr));
    // Both set helpers return 1 or 0 rather than a position.
    EXPECT_EQ(1, charInSet_(',', "a,b"));
    EXPECT_EQ(0, charInSet_('x', "a,b"));
    EXPECT_EQ(1, anyCharIn_("xy,", "a,b"));
    EXPECT_EQ(0, anyCharIn_("xyz", "a,b"));
    char text[] = "a\nb\n\nc";
    // Newlines are removed in place, with the remaining characters shifted left.
    removeNewlines_(text);
    EXPECT_STREQ("abc", text);
}

// ---- Line readers ------------------------------------------------------------------------------

struct LineCase {
    const char *name;
    std::string input;
    // Nonzero turns on cutting at an unquoted '#' and backslash handling; with 0, both characters
    // stay as read.
    int confMode;
    Words lines;  // until null
    // Every newline read counts, including ones joined by a continuation, so "a \\\nb\nc\n" counts
    // 3 for two lines.
    int count;    // newlines counted
};

// In the continuation case, "a \\\nb" becomes "a  b": the backslash-newline turns into one space
// next to the blank already there. Tabs and carriage returns become spaces. Trailing blanks are
// cut unless the line is only blanks, which keeps one space. A backslash before a blank is
// dropped, one before another character is kept, and one at the end of input is dropped.
const LineCase kLineCases[] = {
    {"plain", "a\nb\n", 0, {"a", "b"}, 2},
    {"comment cuts", "KEY = v # note\nnext\n", 1, {"KEY = v", "next"}, 2},
    {"comment in quotes", "K=\"a # b\" # c\n", 1, {"K=\"a # b\""}, 1},
    {"comment only", "# all\nx", 1, {"", "x"}, 1},
    {"no conf: # kept", "a # b\n", 0, {"a # b"}, 1},
    {"continuation", "a \\\nb\nc\n", 1, {"a  b", "c"}, 3},
    {"continuation joins", "a\\\nb\n", 1, {"a b"}, 2},
    {"backslash blank", "a\\ b\n", 1, {"a b"}, 1},
    {"backslash other", "a\\b\n", 1, {"a\\b"}, 1},
    {"backslash at end", "a\\", 1, {"a"}, 0},
    {"backslash no conf", "a\\\nb\n", 0, {"a\\", "b"}, 2},
    {"blanks become spaces", "a\tb\rc\n", 0, {"a b c"}, 1},
    {"trailing cut", "ab   \t\n", 0, {"ab"}, 1},
    {"blank line", "   \n\nx\n", 0, {" ", "", "x"}, 3},
    {"last line no newline", "a\nz  ", 0, {"a", "z"}, 1},
    {"last one character", "a\n ", 0, {"a", " "}, 1},
    {"last line empty", "a\n", 0, {"a"}, 1},
    {"byte 0xFF",
     "a\xff"
     "b\n",
     1,
     {"a\xff"
      "b"},
     1},
    {"empty input", "", 1, {}, 0},
};

using LineReader = std::function<char *(int *count, int confMode)>;

// Runs every case through one reader; open() prepares its input and returns it.
void runLineCases(const std::function<LineReader(const std::string &)> &open) {
    for (const auto &c : kLineCases) {
        LineReader read = open(c.input);
        int count = 0;
        Words got;
        // Each reader is called until it returns null, at most 21 lines, with one count shared
        // across the whole case.
        while (char *line = read(&count, c.confMode)) {
            got.emplace_back(line);
            if (got.size() > 20) break;
        }
        EXPECT_EQ(c.lines, got) << c.name;
        EXPECT_EQ(c.count, count) << c.name;
        // Reading each case to its end is expected to leave qmerrno at 0.
        EXPECT_EQ(0, qmerrno) << c.name;
    }
}

// A stream over input from a temporary file.
class TempFile {
  public:
    // Writes the input to an anonymous temporary file and rewinds it so reads start at its first
    // byte; the destructor closes it.
    explicit TempFile(const std::string &input) {
        fp_ = tmpfile();
        fwrite(input.data(), 1, input.size(), fp_);
        rewind(fp_);
    }
    ~TempFile() { fclose(fp_); }
    FILE *get() const { return fp_; }

  private:
    FILE *fp_;
};

TEST(LineReaders, StringFileAndDescriptorReadersAgree) {
    std::string text;
    char *cursor;
    // Each open replaces the text and resets the cursor that the returned reader captures by
    // reference, so a reader is good only until the next case opens.
    runLineCases([&](const std::string &input) -> LineReader {
        text = input;
        cursor = text.data();
        return [&](int *count, int mode) { return readStrLine_(&cursor, count, mode); };
    });
    std::unique_ptr<TempFile> file;
    runLineCases([&](const std::string &input) -> LineReader {
        // Replacing the unique_ptr closes the previous case's file before the new reader is used.
        file = std::make_unique<TempFile>(input);
        return [&](int *count, int mode) { return readLine_(file->get(), count, mode); };
    });
    runLineCases([&](const std::string &input) -> LineReader {
        file = std::make_unique<TempFile>(input);
        // readFdLine_ gets the same FILE pointer and must give the same lines and counts as the
        // other two readers.
        return [&](int *count, int mode) { return readFdLine_(file->get(), count, mode); };
    });
}

TEST(LineReaders, RawLineKeepsTheCharactersAsRead) {
    TempFile f("a\tb \\\nc # x\n");
    int count = 0;
    char *raw = nullptr;
    // The returned line is processed as in the line cases, while raw holds the characters as read:
    // the tab, the backslash-newline and the comment are kept and the final newline is dropped.
    EXPECT_STREQ("a b  c", readLineCore_(f.get(), &count, 1, &raw, 1));
    EXPECT_STREQ("a\tb \\\nc # x", raw);
    EXPECT_EQ(2, count);
    // At end of input, raw is set to null as well.
    EXPECT_EQ(nullptr, readLineCore_(f.get(), &count, 1, &raw, 1));
    EXPECT_EQ(nullptr, raw);
}

TEST(LineReaders, NonBlankReadersSkipBlankLines) {
    // The lines are empty, blanks, a comment, "x", a blank and a tab, then "y" continued onto an
    // empty line. Only "x" and "y" are returned, and the count of 7 includes every newline
    // skipped.
    const std::string input = "\n   \n# c\nx\n \t\ny \\\n\n";
    std::string text = input;
    char *cursor = text.data();
    int count = 0;
    Words got;
    while (char *line = readNonBlankStrLine_(&cursor, &count, 1)) got.emplace_back(line);
    EXPECT_EQ((Words{"x", "y"}), got);
    EXPECT_EQ(7, count);

    TempFile f(input);
    got.clear();
    while (char *line = readNonBlankLineNoCount_(f.get(), 1)) got.emplace_back(line);
    EXPECT_EQ((Words{"x", "y"}), got);
}

TEST(LineReaders, LongLinesGrowAndFreeingTheBuffersIsSafe) {
    // A line well past the starting size forces the line buffer to grow.
    const std::string big(3 * SCAN_LINE_START_SIZE + 7, 'x');
    std::string text = big + "\n" + big;
    char *cursor = text.data();
    int count = 0;
    EXPECT_EQ(big, readStrLine_(&cursor, &count, 1));
    EXPECT_EQ(big, readStrLine_(&cursor, &count, 1));
    EXPECT_EQ(nullptr, readStrLine_(&cursor, &count, 1));
    // Freeing twice in a row is allowed, and the next read allocates again and returns the full
    // line.
    freeScanBuffers_();
    freeScanBuffers_();
    cursor = text.data();
    EXPECT_EQ(big, readStrLine_(&cursor, &count, 1));
}

TEST(LineReaders, CharacterSources) {
    std::string text = "a\xff";
    char *cursor = text.data();
    EXPECT_EQ('a', nextChar_(&cursor));
    // The byte comes back as 255 rather than a negative value, so -1 means only end of text, and
    // later calls keep returning -1.
    EXPECT_EQ(0xff, nextChar_(&cursor));
    EXPECT_EQ(-1, nextChar_(&cursor));
    EXPECT_EQ(-1, nextChar_(&cursor));

    // More than one refill of the shared buffer, read to its end.
    std::string input(40000, 'q');
    // The single 'r' far into the input checks that characters keep their order, not just their
    // count.
    input[32768] = 'r';
    TempFile f(input);
    size_t n = 0;
    int c;
    while ((c = readFdChar_(f.get())) >= 0) {
        if (n == 32768) {
            EXPECT_EQ('r', c);
        }
        n++;
    }
    EXPECT_EQ(input.size(), n);
    // After end of input, another call still gives -1.
    EXPECT_EQ(-1, readFdChar_(f.get()));
}

}  // namespace
