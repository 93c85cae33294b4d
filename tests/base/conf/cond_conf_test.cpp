// The conditional configuration reader: the tree of branches chosen by condition values, macros,
// unbalanced directives, and lines raw or in configuration mode.
#include "base/conf/cond_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"

namespace {

void set(condConf *c, const char *name, int value) {
    // Sets every condition whose name matches. An unregistered name changes nothing.
    for (int i = 0; i < c->numConds; i++)
        if (std::string(c->names[i]) == name) c->values[i] = value;
}

std::vector<std::string> lines(condConf *c, int mode,
                               std::vector<unsigned int> *numbers = nullptr) {
    std::vector<std::string> out;
    unsigned int n = 0;
    // Drains nextCondLine until it returns null, copying each line at once. n reports the line
    // number of each returned line.
    while (char *line = nextCondLine(c->file, &n, mode)) {
        out.emplace_back(line);
        if (numbers) numbers->push_back(n);
    }
    return out;
}

// Each case rereads cond.conf and sets only the listed conditions. It then compares the lines
// between the fixed first two and last two. With A and B both set, only then-A appears, so the
// first true branch wins. C and D together add C-and-D before C-only.
TEST(CondConf, BranchesFollowTheConditionValues) {
    struct {
        std::vector<std::pair<const char *, int>> values;
        std::vector<std::string> selected;
    } cases[] = {
        {{}, {"else-both"}},
        {{{"A", 1}, {"B", 1}}, {"then-A"}},
        {{{"B", 1}}, {"then-B"}},
        {{{"C", 1}}, {"else-both", "C-only"}},
        {{{"C", 1}, {"D", 1}}, {"else-both", "C-and-D", "C-only"}},
        {{{"D", 1}}, {"else-both"}},
    };
    for (const auto &c : cases) {
        condConf *conf = qm_getconf(fixture("cond.conf").c_str());
        ASSERT_NE(nullptr, conf);
        // Macros name their condition: M stands for A, and N for M, so A is registered.
        std::vector<std::string> names(conf->names, conf->names + conf->numConds);
        // Only A, B, C and D are registered, in this order. The macros M and N resolve to A and
        // add no names.
        EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "D"}), names);
        for (const auto &[name, value] : c.values) set(conf, name, value);
        std::vector<std::string> got = lines(conf, 1);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ("Begin Section", got[0]);
        EXPECT_EQ("plain continued", got[1]);
        // The expected text keeps a backslash that is not at the end of a line.
        EXPECT_EQ("trailing \\x", got[got.size() - 2]) << "a backslash and its blank are dropped";
        EXPECT_EQ("End Section", got.back());
        EXPECT_EQ(c.selected, std::vector<std::string>(got.begin() + 2, got.end() - 2))
            << c.selected.front();
        freeConfResult(conf);
    }
}

TEST(CondConf, RawModeKeepsCommentsAndCountsLines) {
    condConf *conf = qm_getconf(fixture("cond.conf").c_str());
    ASSERT_NE(nullptr, conf);
    std::vector<unsigned int> numbers;
    // Mode 0 is raw. Comments stay on their lines, and numbers records each line's position in the
    // file.
    std::vector<std::string> got = lines(conf, 0, &numbers);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ("Begin Section # comment", got[0]);
    EXPECT_EQ(3u, numbers[0]);
    EXPECT_EQ("# only a comment", got[3]);
    EXPECT_EQ("else-both", got[4]);
    EXPECT_EQ(13u, numbers[4]);
    EXPECT_EQ("# if not-a-directive", got[5]) << "a lone # before if is text";
    freeConfResult(conf);
}

TEST(CondConf, SectionsInAConditionalFile) {
    ScratchFile file("stray words\n#if X\nBegin S\nA\n#endif\nEnd S\nBegin T\n");
    condConf *conf = qm_getconf(file.path.c_str());
    ASSERT_NE(nullptr, conf);
    // X is the file's only condition, so values[0] turns the #if branch on.
    conf->values[0] = 1;
    unsigned int n = 0;
    LogCapture log;
    // "stray words" is skipped with a log message. The rest of the Begin line after the keyword, "
    // S", is returned.
    char *rest = nextBeginLine_conf(conf->file, &n);
    ASSERT_NE(nullptr, rest);
    EXPECT_STREQ(" S", rest);
    doSkipSection_conf(conf->file, &n, "f", "S");
    ASSERT_NE(nullptr, nextBeginLine_conf(conf->file, &n));
    doSkipSection_conf(conf->file, &n, "f", "T");
    EXPECT_TRUE(log.has("Line 1 file " + file.path +
                        " <stray words> is incorrect, expect 'Begin' keyword, ignored."));
    EXPECT_TRUE(log.has("doSkipSection_conf: f(7): Premature EOF in section T"));
    freeConfResult(conf);
}

TEST(CondConf, FaultsEndTheReadWithNull) {
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"a\n#endif\n", "(2): If-less endif."},
        {"#else\n", "(1): If-less else."},
        {"#elif B\n", "(1): If-less elif."},
        {"#if A\n#if B\n#endif\n", "(3): Missing endif."},
        {"#if\n#endif\n", "(1): Condition name expected after #if.."},
        {"#if A\n#elif\n#endif\n", "(2): Condition name expected after #elif.."},
        {"#define\n", "(1): Both macro and condition name expected after #define."},
        {"#define M # no condition\n",
         "(1): Both macro and condition name expected after #define."},
        {"#if A\n#else\nx\n#else\ny\n#endif\n", "(4): else after else."},
        {"#if A\n#else\n#elif B\n#endif\n", "(3): elif after else."},
    };
    for (const auto &c : cases) {
        ScratchFile file(c.text);
        LogCapture log;
        EXPECT_EQ(nullptr, qm_getconf(file.path.c_str())) << c.text;
        // Errors inside the text log "(line): message" after the path but leave qmerrno at 0. Only
        // a null path sets QME_NO_FILE.
        EXPECT_EQ(0, qmerrno) << c.text;
        EXPECT_TRUE(log.has(file.path + c.message)) << c.text << log.text();
    }
    LogCapture log;
    EXPECT_EQ(nullptr, qm_getconf(nullptr));
    EXPECT_EQ(QME_NO_FILE, qmerrno);
    EXPECT_EQ(nullptr, qm_getconf("/nonexistent/cond.conf"));
    EXPECT_TRUE(log.has("qm_getconf: Can't open configuration file </nonexistent/cond.conf>."));
}

TEST(CondConf, EndInsideAContinuedLineEndsTheReading) {
    ScratchFile file("first\nsecond \\");
    condConf *conf = qm_getconf(file.path.c_str());
    ASSERT_NE(nullptr, conf);
    // A file ending inside a continued line drops that line, so only "first" is read.
    EXPECT_EQ((std::vector<std::string>{"first"}), lines(conf, 1));
    // A condition name that was never registered reads as false.
    EXPECT_FALSE(conditionValue(conf, "unknown"));
    freeConfResult(conf);
}

}  // namespace
