/*
 * Covers number-text checks and bounded conversions, the limit-pair tokenizer with its static
 * token, bounded copy and append helpers, small string and list helpers, environment setters,
 * exit-status texts and the per-process request sequence. Tests that spoil process state (loader
 * variables, the sequence counter) fork a child and read its verdict back through the exit code or
 * a pipe. The version banner is run through EXPECT_EXIT because it ends the process.
 */
#include "base/core/misc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The rows pin the exact accepted edges of each check. The int check takes leading blanks and a
// plus sign, but not trailing text or blanks. The long check accepts only the three rows marked 1.
// The float check accepts up to the float range, 3.4e38 in size, and rejects nan and inf.
TEST(NumberChecks, IntegerLongAndFloatTexts) {
    struct Case {
        const char *text;
        int isInt, isLong, isFloat;
    } cases[] = {
        {"2147483647", 1, 1, 1},
        {"-2147483646", 1, 0, 1},
        {"  42", 1, 0, 1},
        {"+7", 1, 0, 1},
        {"2147483648", 0, 1, 1},
        {"-2147483647", 0, 0, 1},
        {"12abc", 0, 0, 0},
        {"12 ", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {"9223372036854775807", 0, 1, 1},
        {"9223372036854775808", 0, 0, 1},
        {"1e38", 0, 0, 1},
        {"-3.4e38", 0, 0, 1},
        {"1e39", 0, 0, 0},
        {"nan", 0, 0, 0},
        {"inf", 0, 0, 0},
        {"0.5", 0, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.isInt, isIntStr_(c.text)) << c.text;
        EXPECT_EQ(c.isLong, isLongLongStr_(c.text)) << c.text;
        EXPECT_EQ(c.isFloat, isFloatStr_(c.text)) << c.text;
    }
    // Null texts are rejected instead of read.
    EXPECT_EQ(0, isIntStr_(nullptr));
    EXPECT_EQ(0, isFloatStr_(nullptr));
    // An empty text counts as all digits. The decimal check allows at most one point.
    EXPECT_EQ(1, isDigitStr_(""));
    EXPECT_EQ(0, isDigitStr_("1.0"));
    EXPECT_EQ(1, isDecimalStr_("1.0"));
    EXPECT_EQ(0, isDecimalStr_("1.0.0"));
}

// A value is accepted only strictly between lower and upper: "5" with upper 5 and "0" with lower 0
// both give INFINIT_INT, while "4" and "-3" pass. Non-numeric and null texts give the same
// sentinel.
TEST(NumberChecks, ConversionsAndTheirSentinels) {
    struct Case {
        const char *text;
        int upper, lower, result;
    } ints[] = {
        {"5", 5, 0, INFINIT_INT}, {"4", 5, 0, 4},    {"0", 5, 0, INFINIT_INT},
        {"x", 5, 0, INFINIT_INT}, {"-3", 0, -5, -3}, {nullptr, 5, 0, INFINIT_INT},
    };
    for (const auto &c : ints)
        EXPECT_EQ(c.result, strToIntInRange_(c.text, c.upper, c.lower)) << (c.text ? c.text : "");
    // The float conversion uses the same strict bounds: 3 with upper 3 gives INFINIT_FLOAT, as
    // does nan.
    EXPECT_FLOAT_EQ(2.5f, strToFloatInRange_("2.5", 3.0f, 2.0f));
    EXPECT_EQ(INFINIT_FLOAT, strToFloatInRange_("3", 3.0f, 2.0f));
    EXPECT_EQ(INFINIT_FLOAT, strToFloatInRange_("nan", 3.0f, 2.0f));
    // Leading digits are converted and the rest is ignored. The two texts at the range's edges and
    // a null text all give 0.
    EXPECT_EQ(123, strToLongLong_("123xyz"));
    EXPECT_EQ(0, strToLongLong_("-9223372036854775807"));
    EXPECT_EQ(0, strToLongLong_("99999999999999999999"));
    EXPECT_EQ(0, strToLongLong_(nullptr));

    // Both outputs are written only for digits, a dash and digits. For every other text they are
    // left as they were, which is why they are reset to 1 and 2 before each bad text.
    short a = 1, b = 2;
    parseShortRange_("10-20", &a, &b);
    EXPECT_EQ(10, a);
    EXPECT_EQ(20, b);
    for (const char *bad : {"10", "-5-3", "a-2", "3-"}) {
        a = 1, b = 2;
        parseShortRange_(bad, &a, &b);
        EXPECT_EQ(1, a) << bad;
        EXPECT_EQ(2, b) << bad;
    }
    // A 600-digit text is also refused and leaves the outputs alone.
    parseShortRange_(std::string(600, '1').c_str(), &a, &b);
    EXPECT_EQ(1, a);
    // Only the word no, in any case, gives 0. NONE and null give 1.
    EXPECT_EQ(0, isNotNo_("nO"));
    EXPECT_EQ(1, isNotNo_("NONE"));
    EXPECT_EQ(1, isNotNo_(nullptr));
}

// Each row gives a text, the expected return value, both numbers and the text left at the cursor.
// A comma or slash separates the pair, and a missing side stays INFINIT_INT. A leading = or blank
// and colon is passed over, and ":7" is left after "=5,6". A non-numeric side or a lone separator
// returns -1. An empty text returns 0.
TEST(LimitPairs, PairsSeparatorsAndTheCursor) {
    struct Case {
        const char *text;
        int result, first, second;
        const char *rest;
    } cases[] = {
        {"10,20", 0, 10, 20, ""},
        {"10", 0, 10, INFINIT_INT, ""},
        {"/20", 0, INFINIT_INT, 20, ""},
        {"10/", 0, 10, INFINIT_INT, ""},
        {"=5,6:7", 0, 5, 6, ":7"},
        {" :8", 0, 8, INFINIT_INT, ""},
        {",", -1, INFINIT_INT, INFINIT_INT, ""},
        {"x,1", -1, INFINIT_INT, INFINIT_INT, ""},
        {"", 0, INFINIT_INT, INFINIT_INT, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *cursor = text.data();
        // The outputs start at 0, so INFINIT_INT in a row proves the parser wrote them.
        int first = 0, second = 0;
        EXPECT_EQ(c.result, parseLimitPair_(&cursor, &first, &second)) << c.text;
        EXPECT_EQ(c.first, first) << c.text;
        EXPECT_EQ(c.second, second) << c.text;
        EXPECT_STREQ(c.rest, cursor) << c.text;
    }
    // A token longer than the static buffer is cut there; its rest stays at the cursor.
    std::string longText(700, '1');
    char *cursor = longText.data();
    char *token = nextLimitToken_(&cursor);
    // 511 characters go into the token and the remaining 189 stay at the cursor: 511 + 189 = 700.
    EXPECT_EQ(511u, strlen(token));
    EXPECT_EQ(189u, strlen(cursor));
}

// "abcde" plus "fghi" needs 9 characters and the NUL, which fits in 10. With "fghij", as much as
// fits is appended and -1 is returned. A null source, or a buffer with no NUL within its size,
// also gives -1.
TEST(BoundedStrings, CopiesAndAppendsNeverPassTheirSize) {
    char buf[10] = "abcde";
    EXPECT_EQ(0, strcatBounded_(buf, sizeof buf, "fghi"));
    EXPECT_STREQ("abcdefghi", buf);
    strcpy(buf, "abcde");
    EXPECT_EQ(-1, strcatBounded_(buf, sizeof buf, "fghij"));
    EXPECT_STREQ("abcdefghi", buf);
    EXPECT_EQ(-1, strcatBounded_(buf, sizeof buf, nullptr));
    memset(buf, 'x', sizeof buf);  // no NUL within the size
    EXPECT_EQ(-1, strcatBounded_(buf, sizeof buf, ""));

    char small[4];
    // At most size-1 bytes are copied, the result is always terminated, and the destination is
    // returned.
    EXPECT_STREQ("abc", strncpyTerm_(small, "abcdef", sizeof small));
    EXPECT_EQ(0, strncpyChecked_(small, "abc", sizeof small));
    // "abcd" needs 5 bytes in a size of 4, so the call fails and leaves the destination empty. A
    // size of 0 also fails.
    EXPECT_EQ(-1, strncpyChecked_(small, "abcd", sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, strncpyChecked_(small, "a", 0));
    // The checked snprintf fails the same way: 1234 needs 5 bytes, and the destination is emptied.
    EXPECT_EQ(0, snprintfChecked_(small, sizeof small, "%d", 123));
    EXPECT_EQ(-1, snprintfChecked_(small, sizeof small, "%d", 1234));
    EXPECT_STREQ("", small);
    strcpy(small, "a");
    // "a" plus "b" fits. Adding "cd" would need 5 bytes, so -1 is returned with the text cut to
    // "abc". Once the buffer is full, any further append fails.
    EXPECT_EQ(0, appendfChecked_(small, sizeof small, "%s", "b"));
    EXPECT_EQ(-1, appendfChecked_(small, sizeof small, "%s", "cd"));
    EXPECT_STREQ("abc", small);
    EXPECT_EQ(-1, appendfChecked_(small, sizeof small, "%s", "x"));

    // The length is returned only when a NUL lies within the first max bytes. "abc" with 3 has its
    // NUL at index 3, so the result is -1.
    EXPECT_EQ(3, boundedStrlen_("abc", 4));
    EXPECT_EQ(-1, boundedStrlen_("abc", 3));
    EXPECT_EQ(-1, boundedStrlen_(nullptr, 3));
}

TEST(StringHelpers, CopiesCasesListsAndDirectories) {
    // A null source gives a newly allocated empty string, which the caller frees.
    char *copy = putstr_(nullptr);
    EXPECT_STREQ("", copy);
    free(copy);
    char text[] = "MiXeD";
    toLowerStr_(text);
    EXPECT_STREQ("mixed", text);
    char upper[8];
    // The returned pointer is the written NUL, three bytes past the start for "abc".
    EXPECT_EQ(upper + 3, toUpperCopy_("abc", upper));
    EXPECT_STREQ("ABC", upper);
    char a[] = "a", b[] = "b";
    char *list[] = {a, nullptr, b};
    // The search stops at the first null entry, so "b" after it is never seen. A count of 0
    // searches nothing.
    EXPECT_EQ(1, strInList_("a", list, 3));
    EXPECT_EQ(0, strInList_("b", list, 3));  // the null entry ends the list
    EXPECT_EQ(0, strInList_("a", list, 0));
    // A zero count gives null instead of an allocation.
    EXPECT_EQ(nullptr, callocOrNull_(0, 4));

    // The path is cut at its last slash or backslash. A name with no separator, or whose only
    // separator is the first character, gives null. A trailing slash leaves the name before it.
    struct Case {
        const char *path;
        const char *dir;
    } dirs[] = {
        {"/usr/lib/x", "/usr/lib"}, {"a\\b/c\\d", "a\\b/c"}, {"name", nullptr},
        {"/top", nullptr},          {"dir/", "dir"},
    };
    for (const auto &c : dirs) EXPECT_STREQ(c.dir, dirName_(c.path)) << c.path;
    // A path of 5002 characters gives null.
    EXPECT_EQ(nullptr, dirName_((std::string(5000, 'd') + "/f").c_str()));
}

TEST(Environment, SetterAndInvokeCommand) {
    // An empty name returns 0. A null value sets the variable to the empty text.
    EXPECT_EQ(0, setEnvVar_("", "x"));
    EXPECT_EQ(0, setEnvVar_("MISC_TEST_VAR", nullptr));
    EXPECT_STREQ("", getenv("MISC_TEST_VAR"));
    EXPECT_EQ(0, setEnvVar_("MISC_TEST_VAR", "v"));
    EXPECT_STREQ("v", getenv("MISC_TEST_VAR"));
    unsetenv("MISC_TEST_VAR");

    char prog[] = "/opt/bin/tavsc";
    char *argv[] = {prog, nullptr};
    // Only the base name of argv[0] is stored in QMT_INVOKE_CMD.
    setInvokeCmd_(1, argv);
    EXPECT_STREQ("tavsc", getenv("QMT_INVOKE_CMD"));
}

// Loader variables are blanked for the super-user only; run in a child, whose environment
// the test may spoil.
TEST(Environment, LoaderVariablesBlankedForRootOnly) {
    // The child changes its own environment, and exit codes 1 to 3 show which check failed there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", "/tmp/x", 1);
        setenv("LD_PRELOAD", "/tmp/y.so", 1);
        if (removeLDenvVariables() != 0) _exit(1);
        const bool root = geteuid() == 0;
        // For the super-user each variable is set to a single blank. For anyone else, its value is
        // kept.
        if (strcmp(getenv("LD_LIBRARY_PATH"), root ? " " : "/tmp/x") != 0) _exit(2);
        if (strcmp(getenv("LD_PRELOAD"), root ? " " : "/tmp/y.so") != 0) _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Environment, VersionBannerEndsTheProcess) {
    char prog[] = "zorkd";
    char flag[] = "-V";
    char *argv[] = {prog, flag, nullptr};
    // A -V argument prints a banner containing qmbase and exits with 0. The death test runs the
    // call in a child of its own.
    EXPECT_EXIT(setInvokeCmd_(2, argv), testing::ExitedWithCode(0), "qmbase");
}

// The status words follow the wait() layout. For example, 0x0100 has a low byte of 0 and a high
// byte of 1, giving exit code 1. A low byte of 0x7f means stopped, with the signal in the high
// byte (0x13 = 19). The last row's low and high bytes fit no such form.
TEST(ExitStatus, TextsByStatusWord) {
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {0x0100, "Exited with code 1"},
        {0x0009, "Terminated by signal 9"},
        {0x137f, "Stopped by signal 19"},
        {0x0000, "Exited with code 0"},
        {0x0189, "Core dump"},
        {0x0105, "Invalid status 261"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.text, exitStatusText_(c.status)) << c.status;
}

// The sequence counter lives for the process, so each run starts in a fresh child.
TEST(RequestSequence, StartsInTheProcessWindowAndWraps) {
    // The child sends its five results back over the pipe as raw ints.
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first value is start+1, where start = (pid % 1638) * 20. For example, pid 5000 gives
        // 86 * 20 = 1720, so the first value is 1721.
        int first = nextRequestSeq_();
        int second = nextRequestSeq_();
        int last = second;
        while (last != 32759) last = nextRequestSeq_();
        int wrapped = nextRequestSeq_();
        int stamp = 0x1234;
        // The low 16 bits of the stamped word are kept. The upper 16 bits take 1, and 2 on the
        // next stamp.
        stampRequestSeq_(&stamp);
        int stamp2 = 0;
        stampRequestSeq_(&stamp2);
        int out[] = {first, second, wrapped, stamp, stamp2};
        _exit(write(pipefd[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    // The parent closes its write end so the pipe can only be written by the child.
    close(pipefd[1]);
    int out[5] = {};
    ASSERT_EQ(static_cast<ssize_t>(sizeof out), read(pipefd[0], out, sizeof out));
    close(pipefd[0]);
    int status;
    waitpid(pid, &status, 0);
    // The parent knows the child's pid from fork, so it can compute the same start window.
    const int start = (pid % 1638) * 20;
    EXPECT_EQ(start + 1, out[0]);
    EXPECT_EQ(start + 2, out[1]);
    EXPECT_EQ(1, out[2]);
    EXPECT_EQ((1 << 16) | 0x1234, out[3]);
    EXPECT_EQ(2 << 16, out[4]);
}

}  // namespace
