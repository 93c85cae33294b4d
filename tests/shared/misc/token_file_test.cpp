/*
 * Tests the token file lexer: records of double-quoted tokens are written with lexer_putstr, read
 * a record at a time with lexer_getline and split into tokens with lexer_getstr. Inside a token a
 * quote is doubled and a newline follows a backslash, so one record can span several physical
 * lines. lexer_getline joins those lines, and lx->line counts every newline. Outcomes are read
 * from zor_errno: 34 at the end of the file, 33 when a record holds no further token, 31 when a
 * system call fails, and 1 for a null argument. Each test works on a file named status in a fresh
 * temporary directory.
 */
#include "shared/misc/token_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "shared/rt/zor_error.h"

namespace {

class TokenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // TMPDIR is used only when it is set and non-empty.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tokenfile.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
        // pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        dir = buf.data();
        path = dir + "/status";
    }
    void TearDown() override {
        // The file is removed first because rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    void writeFile(const std::string &content) { std::ofstream(path, std::ios::binary) << content; }
    std::string readFile() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every record line of the file, read with the given buffer size.
    std::vector<std::string> lines(int bufsize = 0) {
        std::vector<std::string> out;
        lexer_t *lx = lexer_open(path.c_str(), "r", bufsize);
        if (!lx) {
            ADD_FAILURE() << "open failed";
            return out;
        }
        while (char *line = lexer_getline(lx)) out.push_back(line);
        EXPECT_EQ(34, zor_errno);
        EXPECT_EQ(0, lexer_close(lx));
        return out;
    }
    // Writes each record as its tokens followed by a newline.
    void writeRecords(const std::vector<std::vector<const char *>> &records) {
        // lexer_putstr writes only tokens, each as a space and a quoted string, so the newline
        // that ends each record is written straight to the stream.
        lexer_t *lx = lexer_open(path.c_str(), "w", 0);
        ASSERT_NE(nullptr, lx);
        for (const auto &rec : records) {
            for (const char *t : rec) ASSERT_EQ(0, lexer_putstr(lx, t));
            fputs("\n", lx->file);
        }
        ASSERT_EQ(0, lexer_close(lx));
    }
    // Decodes every token of a record line.
    static std::vector<std::string> tokens(char *line) {
        std::vector<std::string> out;
        std::vector<char> buf(strlen(line) + 1);
        char *cursor = line;
        while (char *t = lexer_getstr(&cursor, buf.data())) {
            out.push_back(t);
            free(t);
        }
        EXPECT_EQ(33, zor_errno);
        return out;
    }

    std::string dir;
    std::string path;
};

TEST_F(TokenFileTest, TokensAreQuotedDoubledAndContinued) {
    // A null token is written like an empty one. Worked example: a"b becomes "a""b", a newline
    // becomes a backslash followed by the newline, and both empty tokens become "".
    writeRecords({{"a\"b", "a\nb", "", nullptr}});
    EXPECT_EQ(" \"a\"\"b\" \"a\\\nb\" \"\" \"\"\n", readFile());

    lexer_t *lx = lexer_open(path.c_str(), "r", 0);
    ASSERT_NE(nullptr, lx);
    char *line = lexer_getline(lx);
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ(" \"a\"\"b\" \"a\\\nb\" \"\" \"\"", line) << "one record over two lines";
    EXPECT_EQ(2, lx->line);
    EXPECT_EQ((std::vector<std::string>{"a\"b", "a\nb", "", ""}), tokens(line));
    EXPECT_EQ(nullptr, lexer_getline(lx));
    EXPECT_EQ(34, zor_errno);
    // zor_strerror gives each code its text; 34 reads as the end of a status or event file.
    EXPECT_STREQ("The end of zor status or event file", zor_strerror(zor_errno));
    EXPECT_EQ(0, lexer_close(lx));
}

TEST_F(TokenFileTest, AnyTextReadsBackAsWritten) {
    // Longer than the default 1024-byte line buffer, with a quote and a newline inside.
    std::string longText(5000, 'x');
    longText[1000] = '"';
    longText[3000] = '\n';
    const std::vector<const char *> texts = {
        "\"",
        "\"\"",
        "\"quoted\"",
        "\\",
        "ends with backslash\\",
        "a\\\nb",
        "\\\\\n\\",
        "\n",
        "\n\n",
        "trailing newline\n",
        "#not a header",
        "\xff",
        "\xff\n\xff",
        "\x01\t\r",
        " leading and trailing ",
        "a \"b\" c",
        longText.c_str(),
    };
    // Each text as a record of its own, then all of them in one record.
    std::vector<std::vector<const char *>> records;
    for (const char *t : texts) records.push_back({t});
    // A final record holding every text checks that tokens decode correctly one after another.
    records.push_back(texts);
    writeRecords(records);

    // Buffer sizes 1 and 7 force refills in the middle of tokens, quote pairs and
    // backslash-newline pairs; 0 is the default size.
    for (int bufsize : {0, 1, 7}) {
        lexer_t *lx = lexer_open(path.c_str(), "r", bufsize);
        ASSERT_NE(nullptr, lx);
        for (const char *t : texts) {
            char *line = lexer_getline(lx);
            ASSERT_NE(nullptr, line) << "bufsize " << bufsize;
            EXPECT_EQ(std::vector<std::string>{t}, tokens(line)) << "bufsize " << bufsize;
        }
        char *line = lexer_getline(lx);
        ASSERT_NE(nullptr, line);
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), tokens(line));
        EXPECT_EQ(nullptr, lexer_getline(lx));
        EXPECT_EQ(34, zor_errno);
        EXPECT_EQ(0, lexer_close(lx));
    }
}

// An unescaped newline ends a record, and a backslash before a newline continues it. A line whose
// first character is '#' ends at its newline even after a backslash. Empty input gives no records,
// and a final line without a newline still counts as one.
TEST_F(TokenFileTest, RecordLines) {
    struct Case {
        const char *content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"last without newline", {"last without newline"}},
        {"a\\\nb\nc\n", {"a\\\nb", "c"}},
        {"#HEADER 3\\\nnext\n", {"#HEADER 3\\", "next"}},
        {"x #y\\\nz\n", {"x #y\\\nz"}},  // only a first '#' makes a header
        {"\\\n\\\n", {"\\\n\\\n"}},
        {"a\\", {"a\\"}},
    };
    for (const auto &c : cases) {
        writeFile(c.content);
        // Each content is read with three tiny buffer sizes, so continuations are checked across
        // refills.
        for (int bufsize : {0, 1, 2}) EXPECT_EQ(c.lines, lines(bufsize)) << c.content;
    }

    // Byte 255 is data, and lines longer than the line buffer grow it.
    std::string big(3000, 'y');
    // Bytes 0xFF must come back as data rather than end the input, and the 3000-byte line must
    // grow the 1024-byte line buffer.
    std::string content = std::string("\xff\xff") + "\n" + big + "\n";
    writeFile(content);
    EXPECT_EQ((std::vector<std::string>{"\xff\xff", big}), lines());
}

TEST_F(TokenFileTest, GetlineCountsNewlinesAndClearsTheErrorNumber) {
    writeFile("one\ntwo\\\nthree\n");
    lexer_t *lx = lexer_open(path.c_str(), "r", 0);
    ASSERT_NE(nullptr, lx);
    // A fresh reader has version 2, a 32768-byte read buffer and a 1024-byte line buffer.
    EXPECT_EQ(2, lx->version);
    EXPECT_EQ(32768, lx->bufsize);
    EXPECT_EQ(1024, lx->linesize);
    // A successful read resets zor_errno to 0, so the stale 77 must be gone afterwards.
    zor_errno = 77;
    ASSERT_NE(nullptr, lexer_getline(lx));
    EXPECT_EQ(0, zor_errno);
    EXPECT_EQ(1, lx->line);
    ASSERT_NE(nullptr, lexer_getline(lx));
    // "two\\\nthree" is one record spanning two lines, so the count jumps from 1 to 3.
    EXPECT_EQ(3, lx->line);
    EXPECT_EQ(nullptr, lexer_getline(lx));
    EXPECT_EQ(0, lexer_close(lx));

    EXPECT_EQ(nullptr, lexer_getline(nullptr));
    EXPECT_EQ(1, zor_errno);
}

TEST_F(TokenFileTest, ScanAndGetstr) {
    char out[64];
    const char *line = "  12 \"ab\"\"c\" 7";
    // lexer_scanstr skips to the first quote, here past "12", and returns the offset just after
    // the closing quote. The quote opens at 5 and closes at 11, giving 12.
    EXPECT_EQ(12, lexer_scanstr(line, out)) << "counts up to the closing quote";
    EXPECT_STREQ("ab\"c", out);
    // It returns -1 when there is no opening quote, when there is no closing quote, or when the
    // text ends in a doubled quote, which is a quote inside the token rather than a close.
    EXPECT_EQ(-1, lexer_scanstr("no quote", out));
    EXPECT_EQ(-1, lexer_scanstr(" \"open", out));
    EXPECT_EQ(-1, lexer_scanstr(" \"ends in a doubled quote\"\"", out));
    EXPECT_EQ(3, lexer_scanstr(" \"\"", out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(5, lexer_scanstr(" \"\\x\"", out)) << "a backslash not before a newline is itself";
    EXPECT_STREQ("\\x", out);

    struct Case {
        const char *text;
    } bad[] = {{"no quote at all"}, {" \"opening only"}, {""}};
    // On each failure lexer_getstr returns null with 33 and leaves the cursor where it was.
    for (const auto &c : bad) {
        std::string copy = c.text;
        char *cursor = copy.data();
        zor_errno = 0;
        EXPECT_EQ(nullptr, lexer_getstr(&cursor, out)) << c.text;
        EXPECT_EQ(33, zor_errno);
        EXPECT_EQ(copy.data(), cursor) << "the cursor stays";
    }

    std::string rec = " \"first\" 42 \"second\"";
    char *cursor = rec.data();
    // A match returns a heap copy and moves the cursor just past the closing quote. The caller can
    // then parse unquoted fields between tokens, such as 42.
    char *first = lexer_getstr(&cursor, out);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("first", first);
    EXPECT_STREQ(" 42 \"second\"", cursor);
    EXPECT_EQ(42, strtol(cursor, &cursor, 10));
    char *second = lexer_getstr(&cursor, out);
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("second", second);
    EXPECT_STREQ("", cursor);
    free(first);
    free(second);
}

TEST_F(TokenFileTest, OpenAllocCloseAndTheirFailures) {
    struct Case {
        const char *path;
        const char *mode;
        int err;
    } cases[] = {
        {nullptr, "r", 1},
        {"x", nullptr, 1},
        {"/nonexistent-dir/status", "r", 31},
        {"/nonexistent-dir/status", "w", 31},
    };
    // A null path or mode gives 1; a path whose directory does not exist gives 31 in either mode.
    for (const auto &c : cases) {
        zor_errno = 0;
        EXPECT_EQ(nullptr, lexer_open(c.path, c.mode, 0));
        EXPECT_EQ(c.err, zor_errno);
    }
    EXPECT_EQ(-1, lexer_close(nullptr));
    EXPECT_EQ(1, zor_errno);

    // A negative size falls back to the 32768 default. lexer_alloc opens no stream, and
    // lexer_release accepts null.
    lexer_t *lx = lexer_alloc("name", -3);
    ASSERT_NE(nullptr, lx);
    EXPECT_STREQ("name", lx->name);
    EXPECT_EQ(nullptr, lx->file);
    EXPECT_EQ(32768, lx->bufsize);
    EXPECT_EQ(2, lx->version);
    lexer_release(lx);
    lexer_release(nullptr);

    // A positive size is kept as given, and fd is the descriptor of the opened stream.
    lx = lexer_open(path.c_str(), "w", 100);
    ASSERT_NE(nullptr, lx);
    EXPECT_EQ(100, lx->bufsize);
    EXPECT_EQ(fileno(lx->file), lx->fd);
    EXPECT_EQ(path, lx->name);
    EXPECT_EQ(0, lexer_close(lx));
}

TEST_F(TokenFileTest, WriteAndCloseFailuresAreReported) {
    writeFile("x\n");
    lexer_t *reader = lexer_open(path.c_str(), "r", 0);
    ASSERT_NE(nullptr, reader);
    zor_errno = 0;
    // Writing through a read-only stream fails with 31; a null handle fails with 1.
    EXPECT_EQ(-1, lexer_putstr(reader, "text")) << "the stream is not open for writing";
    EXPECT_EQ(31, zor_errno);
    EXPECT_EQ(0, lexer_close(reader));
    EXPECT_EQ(-1, lexer_putstr(nullptr, "text"));
    EXPECT_EQ(1, zor_errno);

    // The buffered token only fails when the close flushes it; the handle is
    // kept, and closing it again must not touch the stream a second time.
    lexer_t *lx = lexer_open("/dev/full", "w", 0);
    ASSERT_NE(nullptr, lx);
    EXPECT_EQ(0, lexer_putstr(lx, "lost"));
    EXPECT_EQ(-1, lexer_close(lx));
    EXPECT_EQ(31, zor_errno);
    // After the failed close the handle's file is null, which is why the second close returns 0.
    EXPECT_EQ(nullptr, lx->file);
    EXPECT_EQ(0, lexer_close(lx));
}

TEST_F(TokenFileTest, ReadErrorIsNotTheEndOfTheFile) {
    // A directory opens for reading but every read of it fails.
    lexer_t *lx = lexer_open(dir.c_str(), "r", 0);
    ASSERT_NE(nullptr, lx);
    EXPECT_EQ(nullptr, lexer_getline(lx));
    // A failed read reports 31 rather than the 34 of the end of the file.
    EXPECT_EQ(31, zor_errno);
    EXPECT_EQ(0, lexer_close(lx));
}

TEST_F(TokenFileTest, PutstrGrowsTheLineBufferForLongTokens) {
    lexer_t *lx = lexer_open(path.c_str(), "w", 0);
    ASSERT_NE(nullptr, lx);
    std::string quotes(2000, '"');
    ASSERT_EQ(0, lexer_putstr(lx, quotes.c_str()));
    // 2000 quotes double to 4000, and a leading space plus two enclosing quotes make 4003 bytes.
    // The line buffer, starting at 1024, must have grown to at least 4004.
    EXPECT_GE(lx->linesize, 2 * 2000 + 4);
    ASSERT_EQ(0, lexer_close(lx));
    EXPECT_EQ(" \"" + std::string(4000, '"') + "\"", readFile());
}

}  // namespace
