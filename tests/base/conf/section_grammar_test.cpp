// The section grammar over a fixture file: section starts and ends in any case, keyword lines,
// column values, horizontal sections, skipping, and the administrator list.
#include "base/conf/section_grammar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/conf_internal.h"
#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"

namespace {

// Opens the path for reading and closes the stream when the holder leaves scope. fp stays null
// when fopen fails, which each caller checks with ASSERT_TRUE.
struct File {
    explicit File(const std::string &path) : fp(fopen(path.c_str(), "r")) {}
    ~File() {
        if (fp) fclose(fp);
    }
    FILE *fp;
};

// nextBeginLine returns the text after the Begin keyword, which can start with one space (" X" in
// the warning test), so that space is dropped to leave the bare name. "<eof>" stands in for a null
// return, letting end of file be compared as a string.
std::string nextSection(FILE *fp, unsigned int *line) {
    char *rest = nextBeginLine(fp, line);
    return rest ? std::string(rest).substr(rest[0] == ' ' ? 1 : 0) : "<eof>";
}

// An end line matches its section name in any letter case without a warning. A bare End or a wrong
// name still ends the section, but logs and sets QMT_CONF_WARNING to "y". A word that merely
// starts with End is not an end line.
TEST(SectionGrammar, SectionsEndInAnyCaseAndWarnAboutNames) {
    // Cleared first so that a value left by an earlier test cannot satisfy the no-warning check
    // below.
    unsetenv("QMT_CONF_WARNING");
    File f(fixture("grammar.conf"));
    ASSERT_TRUE(f.fp);
    unsigned int line = 0;
    LogCapture log;
    EXPECT_EQ("Alpha", nextSection(f.fp, &line));
    // The counter grows with every line read, so after the first Begin it holds the fixture line
    // where Alpha starts.
    EXPECT_EQ(3u, line);
    std::string end = "end ALPHA";
    EXPECT_TRUE(checkSectionEnd(end.data(), "g", &line, "Alpha"));
    EXPECT_EQ(nullptr, getenv("QMT_CONF_WARNING")) << "a name in other letter case is no fault";

    EXPECT_EQ("Beta", nextSection(f.fp, &line));
    std::string bare = "End";
    EXPECT_TRUE(checkSectionEnd(bare.data(), "g", &line, "Beta"));
    ASSERT_NE(nullptr, getenv("QMT_CONF_WARNING"));
    EXPECT_STREQ("y", getenv("QMT_CONF_WARNING"));
    std::string wrong = "End Delta";
    // The section is still closed as Gamma, the name the caller expected, and the log says it
    // creates Gamma.
    EXPECT_TRUE(checkSectionEnd(wrong.data(), "g", &line, "Gamma"));
    std::string notEnd = "Ending Gamma";
    EXPECT_FALSE(checkSectionEnd(notEnd.data(), "g", &line, "Gamma"));
    EXPECT_TRUE(
        log.has("g(5): section Beta ended without section name. Section should end with "
                "'End Beta'. Missing section name ignored, creating Beta"));
    EXPECT_TRUE(
        log.has("g(5): section Gamma ended with wrong section name, Delta. Section should "
                "end with 'End Gamma'. Incorrect section name ignored, creating Gamma."));
    // Cleared again so later tests in this process start without the warning.
    unsetenv("QMT_CONF_WARNING");
}

// Comment lines are skipped silently, while the one stray non-comment line is logged once. The
// counter reaches 4 at the begin line. A second search at end of file returns null.
TEST(SectionGrammar, BeginSearchWithWarnings) {
    ScratchFile file("# comment\nstray words\n#also skipped quietly\nbegin X\n");
    File f(file.path);
    unsigned int line = 0;
    LogCapture log;
    char *rest = getBeginLineWarning(f.fp, &line, "w");
    ASSERT_NE(nullptr, rest);
    EXPECT_STREQ(" X", rest);
    EXPECT_EQ(4u, line);
    EXPECT_EQ(1, log.count("section begin expected, ignore line."));
    EXPECT_TRUE(
        log.has("getBeginLineWarning: line 2 at file w: section begin expected, ignore line."));
    EXPECT_EQ(nullptr, getBeginLineWarning(f.fp, &line, "w"));
}

// A keyEntry array ends at a null key, and -1 marks a position not yet matched. With exact set to
// 1, every key must appear once, in any order and letter case. With 0, a subset is accepted. A
// repeated or unknown word, or an empty line, fails in both modes.
TEST(SectionGrammar, KeywordLinesAndColumnValues) {
    keyEntry keys[] = {{"NAME", nullptr, -1},
                       {"VALUE", nullptr, -1},
                       {"NOTE", nullptr, -1},
                       {nullptr, nullptr, -1}};
    struct {
        const char *line;
        int exact;
        bool ok;
    } lines[] = {
        {"note name value", 1, true}, {"name VALUE", 0, true},  {"name value", 1, false},
        {"name name", 0, false},      {"name other", 0, false}, {"", 1, false},
    };
    for (const auto &c : lines) {
        std::string line = c.line;
        EXPECT_EQ(c.ok, matchKeyLine(keys, line.data(), c.exact)) << c.line;
    }
    std::string header = "name value note";
    ASSERT_TRUE(matchKeyLine(keys, header.data(), 1));
    // Matching records each key's column, and NOTE is the third header word, so its position is 2.
    EXPECT_EQ(2, keys[2].position);

    // Values are filled by column. Parentheses join words, with the inner run of spaces reduced to
    // one, and "-" gives an empty string.
    std::string row = "word (two  words) -";
    ASSERT_EQ(0, splitColumnValues(keys, row.data()));
    EXPECT_STREQ("word", keys[0].val);
    EXPECT_STREQ("two words", keys[1].val);
    EXPECT_STREQ("", keys[2].val);
    // Too many columns, too few columns, or an unclosed parenthesis each give -1 and leave every
    // val null, so no partial row survives.
    for (const char *bad : {"a b c d", "a b", "a (b c"}) {
        std::string line = bad;
        EXPECT_EQ(-1, splitColumnValues(keys, line.data())) << bad;
        for (keyEntry *k = keys; k->key; k++) EXPECT_EQ(nullptr, k->val) << bad;
    }
}

TEST(SectionGrammar, HorizontalSectionKeepsLaterValuesAndWarns) {
    File f(fixture("grammar.conf"));
    unsigned int line = 0;
    // Four section starts are read, so the stream sits inside the fourth section, Horiz.
    for (int i = 0; i < 4; i++) nextSection(f.fp, &line);
    keyEntry keys[] = {{"KEY1", nullptr, -1},
                       {"key2", nullptr, -1},
                       {"KEY3", nullptr, -1},
                       {"KEY4", nullptr, -1},
                       {nullptr, nullptr, -1}};
    char *first = confNextLine_(f.fp, &line);
    ASSERT_NE(nullptr, first);
    LogCapture log;
    // With exact set to 0, a repeated keyword keeps its later value. A keyword with no value, an
    // unknown keyword or a line without '=' is logged and skipped, and a key never given stays
    // null.
    EXPECT_EQ(0, readHvalues(keys, first, f.fp, "g", &line, 0, "Horiz"));
    EXPECT_STREQ("later", keys[0].val);
    EXPECT_STREQ("value two", keys[1].val);
    EXPECT_STREQ("in parens", keys[2].val);
    EXPECT_EQ(nullptr, keys[3].val);
    EXPECT_TRUE(log.has(
        "readHvalues: g(13): null value after keyword KEY4, section Horiz ignoring the line"));
    EXPECT_TRUE(
        log.has("readHvalues: g(14): bad keyword KEY5 in section Horiz, ignoring the line"));
    EXPECT_TRUE(log.has(
        "readHvalues: g(15): missing '=' after keyword NOEQUAL, section Horiz ignoring the line"));
    // The strings belong to the key array until this call releases them.
    freeKeyValues(keys);
    // Cleared in case the refused lines above set the warning.
    unsetenv("QMT_CONF_WARNING");
}

// In exact mode every key must appear. With only A given, the call fails, logs each missing key,
// and drops A's value as well.
TEST(SectionGrammar, ExactHorizontalSectionLosesEverythingForOneMissingKey) {
    ScratchFile file("Begin H\nA = 1\nEnd H\n");
    File f(file.path);
    unsigned int line = 0;
    nextSection(f.fp, &line);
    keyEntry keys[] = {
        {"A", nullptr, -1}, {"B", nullptr, -1}, {"C", nullptr, -1}, {nullptr, nullptr, -1}};
    char *first = confNextLine_(f.fp, &line);
    LogCapture log;
    EXPECT_EQ(-1, readHvalues(keys, first, f.fp, "h", &line, 1, "H"));
    EXPECT_EQ(nullptr, keys[0].val);
    EXPECT_TRUE(log.has(
        "readHvalues: h(3): required keyword B is missing in section H, ignoring the section"));
    EXPECT_TRUE(log.has(
        "readHvalues: h(3): required keyword C is missing in section H, ignoring the section"));
}

// A section the file ends inside gives up the values it had read, exact or
// not (the sanitizer's leak check holds them to it).
TEST(SectionGrammar, AHorizontalSectionCutByTheEndOfTheFileKeepsNothing) {
    // In both modes the file stops after A and B with no End line.
    for (int exact : {0, 1}) {
        ScratchFile file("Begin H\nA = 1\nB = 2\n");
        File f(file.path);
        unsigned int line = 0;
        nextSection(f.fp, &line);
        keyEntry keys[] = {{"A", nullptr, -1}, {"B", nullptr, -1}, {nullptr, nullptr, -1}};
        char *first = confNextLine_(f.fp, &line);
        EXPECT_EQ(-1, readHvalues(keys, first, f.fp, "h", &line, exact, "H")) << exact;
        // Each value already read is released and set to null, so nothing is left for the caller
        // to free.
        for (keyEntry *k = keys; k->key; k++) EXPECT_EQ(nullptr, k->val) << k->key;
    }
}

// doSkipSection reads up to the section's end, logging a wrong name, a missing name or an early
// end of file. Unlike checkSectionEnd, it leaves QMT_CONF_WARNING unset.
TEST(SectionGrammar, SkippingLogsNamesButSetsNoWarning) {
    unsetenv("QMT_CONF_WARNING");
    File f(fixture("grammar.conf"));
    unsigned int line = 0;
    for (int i = 0; i < 5; i++) nextSection(f.fp, &line);
    LogCapture log;
    doSkipSection(f.fp, &line, "g", "Skipped");
    EXPECT_EQ("SkipNoName", nextSection(f.fp, &line));
    doSkipSection(f.fp, &line, "g", "SkipNoName");
    EXPECT_EQ("Tail", nextSection(f.fp, &line));
    doSkipSection(f.fp, &line, "g", "Tail");
    EXPECT_EQ("<eof>", nextSection(f.fp, &line));
    EXPECT_TRUE(log.has("g(20): Section Skipped ended with wrong section name: Other, ignored"));
    EXPECT_TRUE(log.has("g(23): Section ended without section name, ignored"));
    EXPECT_TRUE(log.has("doSkipSection: g(25): Premature EOF in section Tail"));
    EXPECT_EQ(nullptr, getenv("QMT_CONF_WARNING"));
}

// putInLists returns 0 for every name, including the repeat, which is logged once and not stored.
// An unknown user is stored with -1 as both uid and gid, and root gets uid 0. Capacity starts at
// 0, so the list must grow to hold the four names.
TEST(SectionGrammar, AdministratorListRefusesRepeatsAndGrows) {
    adminList list{};
    int capacity = 0;
    LogCapture log;
    for (const char *name : {"root", "nosuchuser_zq", "root", "u3", "u4"})
        ASSERT_EQ(0, putInLists(name, &list, &capacity, "for QMT administrator"));
    ASSERT_EQ(4, list.nAdmins);
    EXPECT_GE(capacity, 4);
    EXPECT_STREQ("root", list.adminNames[0]);
    EXPECT_EQ(0, list.adminIds[0]);
    EXPECT_EQ(-1, list.adminIds[1]);
    EXPECT_EQ(-1, list.adminGIds[1]);
    EXPECT_EQ(1,
              log.count("putInLists: Duplicate user name <root> for QMT administrator; ignored"));
    freeAdminList(&list);
}

}  // namespace
