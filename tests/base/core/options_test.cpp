/*
 * Checks linux_getopt, which keeps its own option variables and mirrors them into the system's
 * optind, optarg and optopt. It also checks getoptLong_ with its bar-separated option names, the
 * quote-aware splitter parseString2Tokens and its trace output, the first-command-word helpers and
 * splitCommandLine_. The parsers keep their position in global variables between calls, so each
 * case resets the index to 1 before parsing. Standard error is captured to compare the exact
 * messages.
 */
#include "base/core/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/qm_log.h"

namespace {

// The tracing test sets this bit in logclass and relies on it turning on parseString2Tokens's
// trace lines.
constexpr int LC_TRACE = 0x4;

using Strings = std::vector<std::string>;

// An argument vector that owns its texts.
class Argv {
  public:
    // The texts are copied first and the pointers taken afterwards. The pointers stay valid
    // because store_ is never resized after construction.
    explicit Argv(const Strings &args) : store_(args) {
        for (std::string &s : store_) ptrs_.push_back(s.data());
        // A null sentinel ends the vector, as in main's argv, and argc() leaves it out.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store_.size()); }
    char **argv() { return ptrs_.data(); }

  private:
    Strings store_;
    std::vector<char *> ptrs_;
};

// One step of a parse: the result, its argument (null: none expected), and the message that
// step writes to standard error ("" none).
struct Step {
    int result;
    const char *arg;
    const char *message;
};

// Each case gives an option string, an argument vector, the expected result of every call and the
// final index. With "-Cx", C takes no argument, so x is parsed as an option and reported as
// illegal. An attached argument ("-d/etc/x") and a separate one ("-C file") are both taken. "--"
// and "--long" end the options and are consumed, while "-" and a plain word end them in place. A
// colon is never a valid option, even when the string contains one.
TEST(LinuxGetopt, DaemonOptionStrings) {
    struct Case {
        const char *optstring;
        Strings args;
        std::vector<Step> steps;
        int finalIndex;
    } cases[] = {
        {"hV2Cd:p:m:",
         {"zorkd", "-2", "-d", "/conf", "-Cx"},
         {{'2', nullptr, ""},
          {'d', "/conf", ""},
          {'C', nullptr, ""},
          {'?', nullptr, "zorkd: illegal option -- x\n"},
          {-1, nullptr, ""}},
         5},
        {"hV2C:d:p:",
         {"/usr/sbin/tavsc", "-d/etc/x", "-C", "file", "rest"},
         {{'d', "/etc/x", ""}, {'C', "file", ""}, {-1, nullptr, ""}},
         4},
        {"hV2C:d:p:",
         {"tavsc", "-V", "-d"},
         {{'V', nullptr, ""},
          {'?', nullptr, "tavsc: option requires an argument -- d\n"},
          {-1, nullptr, ""}},
         3},
        {"hV2Cd:p:m:", {"zorkd", "-h", "--", "-2"}, {{'h', nullptr, ""}, {-1, nullptr, ""}}, 3},
        {"hV2Cd:p:m:", {"zorkd", "--long", "-2"}, {{-1, nullptr, ""}}, 2},
        {"hV2Cd:p:m:", {"zorkd", "-2", "-", "-h"}, {{'2', nullptr, ""}, {-1, nullptr, ""}}, 2},
        {"hV2Cd:p:m:", {"zorkd", "word", "-h"}, {{-1, nullptr, ""}}, 1},
        // A "-" inside an argument ends the options too; the next vector starts afresh.
        {"hV2Cd:p:m:", {"zorkd", "-2-h"}, {{'2', nullptr, ""}, {-1, nullptr, ""}}, 1},
        {"hV2Cd:p:m:",
         {"zorkd", "-h2p", "9"},
         {{'h', nullptr, ""}, {'2', nullptr, ""}, {'p', "9", ""}, {-1, nullptr, ""}},
         3},
        {"a:", {"p", "-:"}, {{'?', nullptr, "p: illegal option -- :\n"}, {-1, nullptr, ""}}, 2},
        {"hV2Cd:p:m:", {"zorkd"}, {{-1, nullptr, ""}}, 1},
    };
    for (const auto &c : cases) {
        Argv av(c.args);
        // Both globals are reset for each case, and opterr is 1 so error messages reach standard
        // error.
        linux_optind = 1;
        linux_opterr = 1;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            // Standard error is captured around each single call so every step's message is
            // compared on its own.
            testing::internal::CaptureStderr();
            int got = linux_getopt(av.argc(), av.argv(), c.optstring);
            EXPECT_EQ(s.message, testing::internal::GetCapturedStderr())
                << c.args.back() << " " << i;
            EXPECT_EQ(s.result, got) << c.args.back() << " step " << i;
            if (s.arg) {
                EXPECT_STREQ(s.arg, linux_optarg) << c.args.back() << " step " << i;
            }
            // After an option without an argument, optarg must be null, not left over from the
            // previous step.
            if (got != -1 && got != '?' && !s.arg) {
                EXPECT_EQ(nullptr, linux_optarg);
            }
            // The system's option variables follow.
            EXPECT_EQ(linux_optind, optind);
            EXPECT_EQ(linux_optarg, optarg);
            EXPECT_EQ(linux_optopt, optopt);
        }
        // The final index shows how many arguments the options consumed.
        EXPECT_EQ(c.finalIndex, linux_optind) << c.args.back();
    }
}

TEST(LinuxGetopt, QuietWhenErrorsAreOff) {
    Argv av({"zorkd", "-x"});
    linux_optind = 1;
    // With opterr 0, '?' is still returned and linux_optopt holds the offending character, but
    // nothing is printed.
    linux_opterr = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ('?', linux_getopt(av.argc(), av.argv(), "h"));
    EXPECT_EQ('x', linux_optopt);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // opterr is global, so it is put back to 1 for later tests.
    linux_opterr = 1;
}

// Names in the spec are separated by bars, and a name followed by a colon takes an argument. A
// name may be several characters long and must match the whole argument after its dash. The result
// is the matched name, ":" for any error, or null at the end of the options. "-hx" is reported as
// an argument given to h, while "-dx" is d with argument x. With spec h|x the error comes with no
// message. A null spec ends the options at once.
TEST(GetoptLong, NamesArgumentsAndMessages) {
    struct Case {
        const char *spec;
        Strings args;
        const char *result;  // null: end of options
        const char *arg;
        const char *message;
        int index;
    } cases[] = {
        {"h|d:", {"cmd", "-d", "x"}, "d", "x", "", 3},
        {"h|d:", {"cmd", "-dx"}, "d", "x", "", 2},
        {"h|d:", {"cmd", "-hx"}, ":", nullptr, "cmd: option cannot have an argument -- h\n", 1},
        {"h|d:", {"cmd", "-q"}, ":", nullptr, "cmd: illegal option -- q\n", 1},
        {"h|d:", {"cmd", "-d"}, ":", nullptr, "cmd: option requires an argument -- d\n", 1},
        {"h|d:", {"cmd", "--", "-h"}, nullptr, nullptr, "", 2},
        {"h|d:", {"cmd", "arg"}, nullptr, nullptr, "", 1},
        {"h|d:", {"cmd"}, nullptr, nullptr, "", 1},
        {"version|v|", {"cmd", "-version"}, "version", nullptr, "", 2},
        {"version|v|", {"cmd", "-v"}, "v", nullptr, "", 2},
        {"h|x", {"cmd", "-q"}, ":", nullptr, "", 1},
        {"h|d:", {"cmd", "-"}, ":", nullptr, "cmd: illegal option -- -\n", 1},
        {nullptr, {"cmd", "-h"}, nullptr, nullptr, "", 1},
        // Names longer than the 15 characters the result keeps are cut.
        {"abcdefghijklmnopq|", {"cmd", "-abcdefghijklmnopq"}, "abcdefghijklmno", nullptr, "", 2},
        {"abcdefghijklmnopq:", {"cmd", "-abcdefghijklmnopqZ"}, "abcdefghijklmno", "Z", "", 2},
    };
    for (const auto &c : cases) {
        Argv av(c.args);
        // getoptLong_ works on the system's optind and optarg, so both are reset for each case.
        optind = 1;
        optarg = nullptr;
        // The buffer starts empty, so a "" row proves no message was written.
        char err[128] = "";
        const char *got = getoptLong_(av.argc(), av.argv(), c.spec, err, sizeof err);
        const std::string where = c.args.back();
        EXPECT_STREQ(c.result, got) << where;
        EXPECT_STREQ(c.arg, optarg) << where;
        EXPECT_STREQ(c.message, err) << where;
        EXPECT_EQ(c.index, optind) << where;
    }
}

TEST(GetoptLong, MessagesGoToStandardErrorOrAreCutToTheBuffer) {
    Argv av({"/bin/cmd", "-unknownoption"});
    optind = 1;
    testing::internal::CaptureStderr();
    // With no buffer, the message goes to standard error and names argv[0] by its base name only.
    EXPECT_STREQ(":", getoptLong_(av.argc(), av.argv(), "h|", nullptr, 0));
    EXPECT_EQ("cmd: illegal option -- unknownoption\n", testing::internal::GetCapturedStderr());
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_STREQ(":", getoptLong_(av.argc(), av.argv(), "h|", small, sizeof small));
    // With an 8-byte buffer, the message is cut to 7 characters and terminated.
    EXPECT_STREQ("cmd: il", small);
}

// Single quotes group words, and a quote starts a new token even inside a word ("x'y z'" gives x
// and "y z"). A tab between words stays inside the token, while text of only blanks and tabs has
// no tokens. No tokens or an unmatched quote returns -2 and leaves the vector null. The extra
// count adds null slots after the tokens.
TEST(ParseString2Tokens, TokensQuotesAndFailures) {
    struct Case {
        const char *text;
        int extra;
        int result;
        Strings tokens;
    } cases[] = {
        {"a 'b c' d", 0, 3, {"a", "b c", "d"}},
        {"  one\ttwo  ", 2, 1, {"one\ttwo"}},
        {"x'y z'", 0, 2, {"x", "y z"}},
        {"''", 0, 1, {""}},
        {" \t ", 0, -2, {}},
        {"", 0, -2, {}},
        {"a 'b", 0, -2, {}},
    };
    for (const auto &c : cases) {
        char **tokens = nullptr;
        // The count starts at -7 so the check proves it was written.
        int count = -7;
        EXPECT_EQ(c.result, parseString2Tokens(c.text, c.extra, &tokens, &count)) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(nullptr, tokens) << c.text;
            continue;
        }
        EXPECT_EQ(c.result, count);
        Strings got(tokens, tokens + count);
        EXPECT_EQ(c.tokens, got) << c.text;
        for (int i = 0; i < count + c.extra; i++) free(tokens[i]);  // extra slots are null
        free(tokens);
    }
    char **tokens;
    int count;
    // A null text or a null vector pointer returns -1.
    EXPECT_EQ(-1, parseString2Tokens(nullptr, 0, &tokens, &count));
    EXPECT_EQ(-1, parseString2Tokens("a", 0, nullptr, &count));
}

TEST(ParseString2Tokens, TracesWhenTheClassIsOn) {
    char **tokens = nullptr;
    int count = 0;
    // The class bit and the log opening make parseString2Tokens write its trace lines, which the
    // captured standard error then holds.
    logclass = LC_TRACE;
    qm_logopen("options_test", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-2, parseString2Tokens("a 'b", 0, &tokens, &count));
    const std::string log = testing::internal::GetCapturedStderr();
    // logclass is reset before the checks so a failure cannot leave tracing on for later tests.
    logclass = 0;
    EXPECT_NE(std::string::npos, log.find("parseString2Tokens: Entering...")) << log;
    EXPECT_NE(std::string::npos, log.find("parseString2Tokens: string=a 'b extra=0")) << log;
    EXPECT_NE(std::string::npos, log.find("parseString2Tokens: Unmatched '")) << log;
}

// getCmdToken_ points into the command at its first word and gives its length. Leading blanks are
// passed over, and the word ends at a blank, ';' or '|'. A double-quoted word is returned without
// its quotes. replaceCmdToken_ writes the command with that word replaced, keeping the text around
// it. "xyzw d" fits exactly in 7 bytes, while "xyzwv d" needs 8 and fails with -1. An empty
// command yields an empty word, so the replacement becomes the whole result.
TEST(CommandTokens, FirstTokenAndItsReplacement) {
    struct Case {
        const char *command;
        const char *token;
        const char *replacement;
        int size;
        const char *result;  // null: does not fit
    } cases[] = {
        {"  ls -l > out", "ls", "/bin/ls -a", 64, "  /bin/ls -l > out"},
        {"a;b", "a", "x", 64, "x;b"},
        {"\"my prog\" arg", "my prog", "p", 64, "\"p\" arg"},
        {"'open arg", "open arg", "'x y' z", 64, "'x y"},
        {"cmd|grep", "cmd", "c2", 64, "c2|grep"},
        {"abc d", "abc", "xyzw", 7, "xyzw d"},
        {"abc d", "abc", "xyzwv", 7, nullptr},
        {"", "", "new", 8, "new"},
    };
    for (const auto &c : cases) {
        int len = -1;
        const char *tok = getCmdToken_(c.command, &len);
        EXPECT_EQ(c.token, std::string(tok, static_cast<size_t>(len))) << c.command;
        // The destination is filled with '#' so a result written without a terminator would show.
        std::vector<char> dest(static_cast<size_t>(c.size), '#');
        int rc = replaceCmdToken_(c.command, c.replacement, dest.data(), c.size);
        if (c.result) {
            EXPECT_EQ(0, rc) << c.command;
            EXPECT_STREQ(c.result, dest.data()) << c.command;
        } else {
            EXPECT_EQ(-1, rc) << c.command;
        }
    }
}

// The returned vector ends in a null and starts with argv0 when one is given. Inside single quotes
// a backslash stays literal. Elsewhere a backslash escapes the next character, and a trailing one
// is dropped. Quoted and unquoted parts that touch form one word, and an empty pair of quotes
// gives an empty word. An unclosed quote runs to the end of the line. Twenty-one words check that
// the vector grows.
TEST(SplitCommandLine, QuotesBackslashesAndGrowth) {
    struct Case {
        const char *argv0;
        std::string line;
        Strings words;
    } cases[] = {
        {nullptr, "a \"b c\" 'd\\e' f\\ g", {"a", "b c", "d\\e", "f g"}},
        {"prog", "  x\t\ty  ", {"prog", "x", "y"}},
        {"prog", "", {"prog"}},
        {nullptr, "'it\"s' \"a'b\" \"q\\\"q\" end\\", {"it\"s", "a'b", "q\"q", "end"}},
        {nullptr, "a\"b c\"d \"\"", {"ab cd", ""}},
        {nullptr, "\"unclosed word", {"unclosed word"}},
        {nullptr,
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
         {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
          "12", "13", "14", "15", "16", "17", "18", "19", "20", "21"}},
    };
    for (auto &c : cases) {
        std::string line = c.line;
        // argv0 is copied into a writable buffer for the call.
        char argv0[16] = "";
        if (c.argv0) strcpy(argv0, c.argv0);
        char **vec = splitCommandLine_(c.argv0 ? argv0 : nullptr, line.data());
        ASSERT_NE(nullptr, vec) << c.line;
        Strings got;
        for (char **w = vec; *w; w++) got.emplace_back(*w);
        EXPECT_EQ(c.words, got) << c.line;
        // Only the vector itself is freed here, not each word.
        free(vec);
    }
}

}  // namespace
