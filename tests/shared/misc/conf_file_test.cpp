/*
 * Tests the configuration layer: parsing KEY=value lines, filling a null-terminated confParam
 * table from a file and the environment, finding the default tav.conf, rewriting one key through a
 * temporary file, two logical-line readers, word and grouped-value scanners, column-headed
 * sections, single-key lookup, and a host lookup that takes its directory from tav.conf.
 * ConfFileTest clears zor_errno and unsets TAV_ENVDIR and TAV_CONFDIR, so results depend only on
 * the scratch directory. Tests that need a file size limit or once-per-process state run in a
 * child through runInChild. Assertions on zor_errno tell skipped lines, missing files and bad
 * arguments apart by the codes the library sets.
 */
#include "shared/misc/conf_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/names/hostcache.h"
#include "shared/misc/zor_confvalue.h"
#include "shared/rt/zor_error.h"
#include "shared/misc/zor_hostaddr.h"
#include "tests/shared/log_capture.h"
#include "tests/support/subprocess.h"

namespace {

// The names in a directory, sorted: a rewrite leaves no temporary file behind.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Sorting makes the comparison independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

// Values of a table by slot, null shown as "<null>".
std::vector<std::string> valuesOf(const confParam *table) {
    std::vector<std::string> out;
    // Walks until the first slot with a null name, which is the table's terminator.
    for (; table->name; table++) out.push_back(table->value ? table->value : "<null>");
    return out;
}

class ConfFileTest : public ::testing::Test {
  protected:
    // Cleared before each test, because many assertions expect zor_errno to stay zero or to hold
    // exactly one code.
    void SetUp() override { zor_errno = 0; }

    ScratchDir dir;
    // No configuration directory of the environment leaks into a test.
    EnvGuard envdir{"TAV_ENVDIR", nullptr};
    // Each guard puts back the unset state on exit; tests that need a directory set a guard of
    // their own.
    EnvGuard confdir{"TAV_CONFDIR", nullptr};
};

bool systemConfExists() {
    struct stat st;
    // Tests that expect no file anywhere skip when this default exists, because the fallback would
    // find it.
    return stat("/etc/tav.conf", &st) == 0;
}

}  // namespace

TEST(ParseKeyValue, SplitsOrRefusesLines) {
    struct Case {
        const char *line;
        int rc;
        const char *key;
        const char *value;
        int err;
    };
    // Quotes around a value are stripped, and an unclosed quote takes the rest of the line. A
    // blank beside '=', an unquoted blank in the value, text after a closing quote, an empty key
    // or a missing '=' each give -1 with zor_errno 41.
    const Case cases[] = {
        {"KEY=value", 0, "KEY", "value", 0},
        {"  KEY=\"a b\"  ", 0, "KEY", "a b", 0},
        {"KEY=", 0, "KEY", "", 0},
        {"KEY=\"a b", 0, "KEY", "a b", 0},  // an open quote runs to the end
        {"KEY=\"\"", 0, "KEY", "", 0},
        {"KEY = v", -1, nullptr, nullptr, 41},
        {"KEY =v", -1, nullptr, nullptr, 41},
        {"KEY= v", -1, nullptr, nullptr, 41},
        {"KEY=a b", -1, nullptr, nullptr, 41},
        {"KEY=\"a\"b", -1, nullptr, nullptr, 41},
        {"=v", -1, nullptr, nullptr, 41},
        {"KEY", -1, nullptr, nullptr, 41},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        zor_errno = 0;
        // Sized to the whole line plus its terminator, the most either part can receive.
        std::vector<char> key(strlen(c.line) + 1), value(strlen(c.line) + 1);
        EXPECT_EQ(c.rc, zor_parsekeyvalue(c.line, key.data(), value.data()));
        EXPECT_EQ(c.err, zor_errno);
        if (c.rc == 0) {
            EXPECT_STREQ(c.key, key.data());
            EXPECT_STREQ(c.value, value.data());
        }
    }
    char key[8], value[8];
    zor_errno = 0;
    // A null line fails with a different code from a malformed one.
    EXPECT_EQ(-1, zor_parsekeyvalue(nullptr, key, value));
    EXPECT_EQ(1, zor_errno);
}

TEST_F(ConfFileTest, ReadsTheFileLineRules) {
    std::string path = dir.write("tav.conf",
                                 "# a comment line\n"
                                 "PLAIN=value\n"
                                 "QUOTED=\"a b\"\n"
                                 "EMPTY=\n"
                                 "COMMENTED=v   # trailing comment\n"
                                 "SPACED = x\n"
                                 "TWOWORDS=a b\n"
                                 "HASHQ=\"a#b\"\n"
                                 "CONT=one\\\n"
                                 "two\n"
                                 "ESC=a\\#b\n"
                                 "DUP=first\n"
                                 "DUP=second\n"
                                 "plain=lower\n"
                                 "\tINDENTED=yes\n");
    // PLAIN appears twice to show that every slot with that name is filled; MISSING stays null.
    confParam table[] = {{"PLAIN", nullptr},     {"QUOTED", nullptr},   {"EMPTY", nullptr},
                         {"COMMENTED", nullptr}, {"SPACED", nullptr},   {"TWOWORDS", nullptr},
                         {"HASHQ", nullptr},     {"CONT", nullptr},     {"ESC", nullptr},
                         {"DUP", nullptr},       {"INDENTED", nullptr}, {"PLAIN", nullptr},
                         {"MISSING", nullptr},   {nullptr, nullptr}};
    EXPECT_EQ(0, zor_readconf(path.c_str(), table));
    EXPECT_EQ(41, zor_errno);  // the two malformed lines were skipped
    // COMMENTED loses its trailing comment, and SPACED and TWOWORDS are malformed and stay null.
    // HASHQ keeps only "a", since the hash ends the line even inside quotes and the open quote
    // then runs to the end. CONT joins without a blank and ESC keeps its backslash, as the
    // buffered reader does below. DUP takes the last line, lowercase plain is a different key, and
    // the leading tab is dropped.
    std::vector<std::string> expect = {"value",  "a b",   "",       "v",   "<null>", "<null>", "a",
                                       "onetwo", "a\\#b", "second", "yes", "value",  "<null>"};
    EXPECT_EQ(expect, valuesOf(table));
    // zor_freeconf releases the values and resets each slot to null.
    zor_freeconf(table);
    EXPECT_EQ(nullptr, table[0].value);
}

TEST_F(ConfFileTest, EnvironmentWinsEvenWhenEmpty) {
    std::string path = dir.write("tav.conf", "DUP=first\nDUP=second\nOTHER=file\n");
    // A variable set to an empty string still overrides both file lines, and ONLY_ENV is filled
    // although no file line names it.
    EnvGuard dup("DUP", "");
    EnvGuard only("ONLY_ENV", "env");
    confParam table[] = {
        {"DUP", nullptr}, {"OTHER", nullptr}, {"ONLY_ENV", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, zor_readconf(path.c_str(), table));
    EXPECT_EQ(0, zor_errno);
    EXPECT_EQ((std::vector<std::string>{"", "file", "env"}), valuesOf(table));
    zor_freeconf(table);
}

TEST_F(ConfFileTest, TableAlreadyHoldingAValueIsNotRead) {
    std::string path = dir.write("tav.conf", "A=file\nB=file\n");
    EnvGuard b("B", "env");
    // A already holds a value and keeps it, B still takes the environment, and zor_errno reports 1
    // although the call returns 0.
    confParam table[] = {{"A", strdup("held")}, {"B", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, zor_readconf(path.c_str(), table));
    EXPECT_EQ(1, zor_errno);
    EXPECT_EQ((std::vector<std::string>{"held", "env"}), valuesOf(table));
    zor_freeconf(table);
}

TEST_F(ConfFileTest, MissingFileFallsBackToTheDefaultPath) {
    // The named file is missing, so readconf falls back to the default path, which TAV_ENVDIR
    // points at the scratch directory.
    dir.write("tav.conf", "A=default\n");
    EnvGuard env("TAV_ENVDIR", dir.path().c_str());
    confParam table[] = {{"A", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, zor_readconf(dir.file("absent.conf").c_str(), table));
    EXPECT_EQ(0, zor_errno);
    EXPECT_EQ((std::vector<std::string>{"default"}), valuesOf(table));
    zor_freeconf(table);
}

TEST_F(ConfFileTest, NoFileAnywhereLeavesSystemErrorAndAppliesTheEnvironment) {
    if (systemConfExists()) GTEST_SKIP() << "/etc/tav.conf exists on this machine";
    EnvGuard a("A", "env");
    // With no file found the call still returns 0, sets zor_errno to 31 and applies the
    // environment; a null path and a null table also give 0.
    confParam table[] = {{"A", nullptr}, {"B", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, zor_readconf(dir.file("absent.conf").c_str(), table));
    EXPECT_EQ(31, zor_errno);
    EXPECT_EQ((std::vector<std::string>{"env", "<null>"}), valuesOf(table));
    zor_freeconf(table);
    EXPECT_EQ(0, zor_readconf(nullptr, nullptr));
}

TEST_F(ConfFileTest, DefaultPathPrefersEnvdirThenConfdirThenEtc) {
    ScratchDir other;
    // zor_confpath returns an allocated string; it is copied and freed here.
    auto path = [] {
        char *p = zor_confpath();
        std::string s = p;
        free(p);
        return s;
    };
    // A directory variable counts only when its directory holds tav.conf; otherwise the result is
    // /etc/tav.conf.
    EXPECT_EQ("/etc/tav.conf", path());
    EnvGuard envdir("TAV_ENVDIR", dir.path().c_str());
    EnvGuard confdir("TAV_CONFDIR", other.path().c_str());
    EXPECT_EQ("/etc/tav.conf", path());  // neither directory holds the file yet
    other.write("tav.conf", "");
    EXPECT_EQ(other.file("tav.conf"), path());
    dir.write("tav.conf", "");
    // Once both directories hold the file, TAV_ENVDIR wins over TAV_CONFDIR.
    EXPECT_EQ(dir.file("tav.conf"), path());
}

TEST_F(ConfFileTest, SetValueReachesEverySlotOfTheKey) {
    confParam table[] = {{"A", nullptr}, {"B", nullptr}, {"A", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(0, zor_setconfvalue(table, "A", "x"));
    // An unknown key is not an error and changes nothing.
    EXPECT_EQ(0, zor_setconfvalue(table, "UNKNOWN", "y"));
    EXPECT_EQ((std::vector<std::string>{"x", "<null>", "x"}), valuesOf(table));
    // A null value clears every slot of the key.
    EXPECT_EQ(0, zor_setconfvalue(table, "A", nullptr));
    EXPECT_EQ((std::vector<std::string>{"<null>", "<null>", "<null>"}), valuesOf(table));
    EXPECT_EQ(-1, zor_setconfvalue(nullptr, "A", "x"));
    EXPECT_EQ(1, zor_errno);
}

TEST_F(ConfFileTest, WriteKeyAppendsReplacesAndRemoves) {
    // The values must be non-const char pointers, hence the writable arrays.
    char a[] = "a", b[] = "b";
    char *values[] = {a, b};
    struct Case {
        const char *name;
        const char *before;
        int count;
        const char *after;
    };
    // The values are written into one quoted string, each followed by a blank, so {"a","b"}
    // becomes KEY="a b ". Every line of the key is replaced where it stands, a count of 0 removes
    // them, and "KEY =x" and "KEYS=y" do not count as the key.
    const Case cases[] = {
        {"appends when absent", "X=1\nY=2\n", 2, "X=1\nY=2\nKEY=\"a b \"\n"},
        {"appends on a line of its own", "X=1", 2, "X=1\nKEY=\"a b \"\n"},
        {"replaces every line of the key", "KEY=old\nX=1\nKEY=older\n", 2,
         "KEY=\"a b \"\nX=1\nKEY=\"a b \"\n"},
        {"removes with no values", "KEY=old\nX=1\nKEY=\"q\"\n", 0, "X=1\n"},
        {"a blank before '=' is not the key", "KEY =x\nKEYS=y\n", 2,
         "KEY =x\nKEYS=y\nKEY=\"a b \"\n"},
        {"nothing to remove", "X=1\n", 0, "X=1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("tav.conf", c.before);
        EXPECT_EQ(0, zor_writeconfkey(path.c_str(), "KEY", c.count, values));
        EXPECT_EQ(c.after, readFile(path));
        // Only tav.conf remains after each rewrite, so no temporary file is left.
        EXPECT_EQ(std::vector<std::string>{"tav.conf"}, filesIn(dir.path()));
    }
}

TEST_F(ConfFileTest, WrittenKeyReadsBack) {
    char a[] = "host1", b[] = "host2";
    char *values[] = {a, b};
    std::string path = dir.write("tav.conf", "TAV_MASTER_LIST=old\n");
    ASSERT_EQ(0, zor_writeconfkey(path.c_str(), "TAV_MASTER_LIST", 2, values));
    confParam table[] = {{"TAV_MASTER_LIST", nullptr}, {nullptr, nullptr}};
    zor_readconf(path.c_str(), table);
    EXPECT_EQ(0, zor_errno);
    // The blank after each value is inside the quotes, so it survives the read.
    EXPECT_EQ((std::vector<std::string>{"host1 host2 "}), valuesOf(table));
    zor_freeconf(table);
}

TEST_F(ConfFileTest, WriteKeyRefusesBadArgumentsAndMissingFiles) {
    char a[] = "a";
    char *values[] = {a};
    std::string path = dir.write("tav.conf", "X=1\n");
    EXPECT_EQ(-1, zor_writeconfkey(nullptr, "KEY", 1, values));
    EXPECT_EQ(-1, zor_writeconfkey(path.c_str(), nullptr, 1, values));
    EXPECT_EQ(-1, zor_writeconfkey(path.c_str(), "", 1, values));
    // A missing target is refused, and no temporary file is left beside it.
    EXPECT_EQ(-1, zor_writeconfkey(dir.file("absent").c_str(), "KEY", 1, values));
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.tmp")));
    EXPECT_EQ("X=1\n", readFile(path));
}

// A temporary file that could not be written whole must not replace the old one.
TEST_F(ConfFileTest, WriteKeyKeepsTheOldFileWhenTheCopyFails) {
    // About 4 KB, well over the 1024-byte limit the child sets, so copying into the temporary file
    // fails partway.
    std::string original = "X=" + std::string(4000, 'x') + "\nKEY=old\n";
    std::string path = dir.write("tav.conf", original);
    int rc = runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        char a[] = "new";
        char *values[] = {a};
        return zor_writeconfkey(path.c_str(), "KEY", 1, values) == -1 ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(original, readFile(path));
    EXPECT_EQ(std::vector<std::string>{"tav.conf"}, filesIn(dir.path()));
}

TEST_F(ConfFileTest, WriteKeyRefusesWhatWouldNotReadBackAsWritten) {
    std::string original = "KEY=old\n";
    std::string path = dir.write("tav.conf", original);
    char good[] = "host1";
    struct Case {
        // Each case puts a line break, quote, carriage return, tab or hash in a value, or a blank,
        // hash, backslash, '=' or line break in the key; any of these would read back differently,
        // so each is refused with zor_errno 1 and the file left unchanged.
        const char *key, *value;
    } cases[] = {
        {"KEY", "a\nTAV_SEC_PLUGIN=evil"},
        {"KEY", "a\" TAV_X=\"y"},
        {"KEY", "a\rb"},
        {"KEY", "a\tb"},
        {"KEY", "host1#cut"},  // the reader would start a comment there
        {"KEY\nTAV_SEC_PLUGIN", good},
        {"KEY=\"x\"\nTAV_X", good},
        {"MY KEY", good},
        {"#KEY", good},
        {"KEY\\", good},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.value);
        // The bad value comes first and a good one second; the good one does not let the call
        // through.
        char *values[] = {const_cast<char *>(c.value), good};
        zor_errno = 0;
        EXPECT_EQ(-1, zor_writeconfkey(path.c_str(), c.key, 2, values));
        EXPECT_EQ(1, zor_errno);
        EXPECT_EQ(original, readFile(path));
    }
}

TEST_F(ConfFileTest, WriteKeyNeverWritesThroughAPlantedTemporaryName) {
    std::string path = dir.write("tav.conf", "KEY=old\n");
    std::string victim = dir.write("victim", "keep\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    // A hard link at the name a fixed temporary file would have.
    ASSERT_EQ(0, link(victim.c_str(), (path + ".tmp").c_str()));
    char a[] = "new";
    char *values[] = {a};
    // The write succeeds without touching the linked name: the victim keeps its content and mode,
    // and tav.conf.tmp is still there as the planted link.
    ASSERT_EQ(0, zor_writeconfkey(path.c_str(), "KEY", 1, values));
    EXPECT_EQ("KEY=\"new \"\n", readFile(path));
    EXPECT_EQ("keep\n", readFile(victim));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"tav.conf", "tav.conf.tmp", "victim"}),
              filesIn(dir.path()));
}

TEST_F(ConfFileTest, WriteKeyKeepsTheFilePermissionsAndOwner) {
    std::string path = dir.write("tav.conf", "KEY=old\n");
    // The mode, and when running as root another uid and gid, are set beforehand; the rewrite must
    // carry them over to the replacement file.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), 4321, 4322));
    }
    char a[] = "new";
    char *values[] = {a};
    ASSERT_EQ(0, zor_writeconfkey(path.c_str(), "KEY", 1, values));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_EQ(4322u, st.st_gid);
    }
}

namespace {

std::vector<std::string> logicalLines(const std::string &path, bool buffered, int comments,
                                      int *lineno) {
    std::vector<std::string> out;
    FILE *fp = fopen(path.c_str(), "r");
    char *buf = nullptr;
    int size = 0;
    while (char *line = buffered ? readConfLineBuf(fp, lineno, comments, &buf, &size)
                                 : readConfLine(fp, lineno, comments)) {
        out.push_back(line);
    }
    free(buf);
    fclose(fp);
    return out;
}

}  // namespace

TEST_F(ConfFileTest, LogicalLinesOfBothReaders) {
    struct Case {
        const char *name;
        const char *text;
        int comments;
        std::vector<std::string> lines;     // readConfLine
        std::vector<std::string> buffered;  // readConfLineBuf
        int physical;
    };
    // readConfLine joins a continuation with a blank and drops the backslash before '#', while
    // readConfLineBuf joins with no blank and keeps that backslash. Only newline-terminated lines
    // are counted, so "a\ntail" counts 1 and "abc\\" counts 0.
    const Case cases[] = {
        {"one character", "x\n", 1, {"x"}, {"x"}, 1},
        {"blank and comment lines skipped", "  \n# only a comment\n\t\nz\n", 1, {"z"}, {"z"}, 4},
        {"continuation", "a\\\nb\n", 1, {"a b"}, {"ab"}, 2},
        {"escaped hash", "a\\#b # c\n", 1, {"a#b"}, {"a\\#b"}, 1},
        {"white space made blanks", "a\tb  \n", 1, {"a b"}, {"a b"}, 1},
        {"comment ends the line", "a # b\nc\n", 1, {"a", "c"}, {"a", "c"}, 2},
        {"backslash at the end of the file", "abc\\", 1, {"abc"}, {"abc"}, 0},
        {"last line without newline", "a\ntail", 1, {"a", "tail"}, {"a", "tail"}, 1},
        {"comments off", "a # b\\\n", 0, {"a # b\\"}, {"a # b\\"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("lines", c.text);
        int lineno = 0;
        EXPECT_EQ(c.lines, logicalLines(path, false, c.comments, &lineno));
        EXPECT_EQ(c.physical, lineno);
        lineno = 0;
        EXPECT_EQ(c.buffered, logicalLines(path, true, c.comments, &lineno));
        EXPECT_EQ(c.physical, lineno);
    }
    zor_errno = 0;
    char *buf = nullptr;
    int size = 0;
    // A null file gives null with zor_errno 1.
    EXPECT_EQ(nullptr, readConfLineBuf(nullptr, nullptr, 1, &buf, &size));
    EXPECT_EQ(1, zor_errno);
}

// The caller's buffer is what it holds, not what its size says: a size left
// over from a freed buffer must not be written through a null pointer, and a
// size that cannot grow further is refused rather than wrapped.
TEST_F(ConfFileTest, LineBufferSizeIsNeverTrustedBeyondTheBuffer) {
    std::string path = dir.write("lines", "KEY=value\n");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, fp);
    char *buf = nullptr;
    // The stale size is ignored because buf is null; the reader allocates a fresh buffer and sets
    // size to its 1024 bytes.
    int size = 4096;  // stale: the buffer it described is gone
    int lineno = 0;
    EXPECT_STREQ("KEY=value", readConfLineBuf(fp, &lineno, 1, &buf, &size));
    EXPECT_EQ(1024, size);
    fclose(fp);

    zor_errno = 0;
    // A size this close to INT_MAX cannot grow: the call fails with zor_errno 2 and leaves both
    // the size and the buffer as they were.
    int huge = INT_MAX - 10;
    EXPECT_EQ(-1, growConfBuf(&buf, &huge, 1024));
    EXPECT_EQ(2, zor_errno);
    EXPECT_EQ(INT_MAX - 10, huge);
    // The buffer survives the failed growth, so the caller still has to free it.
    EXPECT_NE(nullptr, buf);
    free(buf);
}

TEST_F(ConfFileTest, NextConfLineSkipsBlankAndCommentLines) {
    std::string path = dir.write("f", "\n   # note\n  first line\n\t\nsecond\n");
    FILE *fp = fopen(path.c_str(), "r");
    // Leading blanks are removed but the newline is kept; blank and comment lines are skipped.
    EXPECT_STREQ("first line\n", nextConfLine(fp));
    EXPECT_STREQ("second\n", nextConfLine(fp));
    EXPECT_EQ(nullptr, nextConfLine(fp));
    fclose(fp);
}

TEST(ConfWords, WordScannersAdvanceTheCursor) {
    char text[] = "  one\ttwo  ";
    // Each scanner returns the next blank-separated word and moves the cursor past it; getWordAlt
    // returns null once only blanks remain.
    char *cursor = text;
    EXPECT_STREQ("one", getWord(&cursor));
    char buf[16];
    EXPECT_STREQ("two", getWordBuf(&cursor, buf));
    EXPECT_EQ(nullptr, getWordAlt(&cursor));
}

TEST(ConfWords, GroupedValues) {
    struct Case {
        const char *text;
        std::vector<std::string> values;  // successive results until null
    };
    // Parentheses make one value with its outer blanks trimmed, text stuck right after ')' is
    // dropped, and "()" gives an empty string. An unclosed parenthesis or a run of blanks gives no
    // values at all.
    const Case cases[] = {
        {"( a b ) c", {"a b", "c"}},
        {"(a)", {"a"}},
        {"(a b)c d", {"a b", "d"}},
        {"plain (x y) ()", {"plain", "x y", ""}},
        {"(a b", {}},
        {"   ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // getNextValue writes into its input, so each case works on a writable copy.
        std::string copy = c.text;
        char *cursor = copy.data();
        std::vector<std::string> got;
        while (char *v = getNextValue(&cursor)) got.push_back(v);
        EXPECT_EQ(c.values, got);
    }
}

TEST(ConfWords, TrimWhite) {
    char text[] = " \t a b \n";
    // Leading and trailing blanks, tabs and newline are removed; an all-blank string gives an
    // empty one.
    EXPECT_STREQ("a b", trimWhite(text));
    char blank[] = "   ";
    EXPECT_STREQ("", trimWhite(blank));
}

TEST(ConfSections, ColumnHeaderAndValues) {
    confKeyColumn keys[] = {
        {"NAME", nullptr, 0}, {"VALUE", nullptr, 0}, {"EXTRA", nullptr, 0}, {nullptr, nullptr, 0}};
    char header[] = "name Value";
    // Column names match regardless of case, and a key with no column gets -1. With 1 as the last
    // argument the call returns 0 because EXTRA is absent. A duplicate name or an unknown column
    // also gives 0.
    ASSERT_EQ(1, matchKeyColumns(keys, header, 0));
    EXPECT_EQ(0, keys[0].column);
    EXPECT_EQ(1, keys[1].column);
    EXPECT_EQ(-1, keys[2].column);
    char again[] = "VALUE NAME";
    EXPECT_EQ(0, matchKeyColumns(keys, again, 1));  // EXTRA is missing
    char twice[] = "NAME name";
    EXPECT_EQ(0, matchKeyColumns(keys, twice, 0));
    char unknown[] = "NAME OTHER";
    EXPECT_EQ(0, matchKeyColumns(keys, unknown, 0));

    // Matched again because the failed calls above may have changed the columns.
    ASSERT_EQ(1, matchKeyColumns(keys, header, 0));
    char row[] = "host1 (x y)";
    // Parentheses group a value, "-" gives an empty string, and a key with no column stays null.
    // Too many or too few values return -1 and reset the values to null.
    ASSERT_EQ(0, readColumnValues(keys, row));
    EXPECT_STREQ("host1", keys[0].value);
    EXPECT_STREQ("x y", keys[1].value);
    EXPECT_EQ(nullptr, keys[2].value);
    char dash[] = "- z";
    ASSERT_EQ(0, readColumnValues(keys, dash));
    EXPECT_STREQ("", keys[0].value);
    EXPECT_STREQ("z", keys[1].value);
    char tooMany[] = "a b c";
    EXPECT_EQ(-1, readColumnValues(keys, tooMany));
    EXPECT_EQ(nullptr, keys[0].value);
    char tooFew[] = "a";
    EXPECT_EQ(-1, readColumnValues(keys, tooFew));
    EXPECT_EQ(nullptr, keys[0].value);
}

TEST_F(ConfFileTest, SectionBeginAndEnd) {
    std::string path = dir.write("sections", "x y\n# c\nBegin Host\nEND\n");
    FILE *fp = fopen(path.c_str(), "r");
    int lineno = 0;
    // Skips lines until one starts with Begin, regardless of case, and returns the rest of that
    // line; lineno stops at 3, the Begin line.
    char *rest = nextBeginLine(fp, &lineno);
    ASSERT_NE(nullptr, rest);
    EXPECT_STREQ("Host", trimWhite(rest));
    EXPECT_EQ(3, lineno);
    EXPECT_EQ(nullptr, nextBeginLine(fp, &lineno));
    fclose(fp);

    SyslogCapture capture;
    // Built before the log is opened, so the warnings below are captured.
    zor_openlog_syslog("conftest", "LOG_DEBUG");
    lineno = 7;
    char endHost[] = "End host", endOnly[] = "end", endOther[] = "END Other", begin[] = "x end";
    // Any End line closes the section; a missing or different section name only adds a warning
    // carrying the file name and line number.
    EXPECT_EQ(1, isSectionEnd(endHost, "f.conf", &lineno, "Host"));
    EXPECT_EQ(1, isSectionEnd(endOnly, "f.conf", &lineno, "Host"));
    EXPECT_EQ(1, isSectionEnd(endOther, "f.conf", &lineno, "Host"));
    EXPECT_EQ(0, isSectionEnd(begin, "f.conf", &lineno, "Host"));
    zor_closelog();
    EXPECT_EQ((std::vector<std::string>{
                  "f.conf(7): section Host ended without section name, ignored",
                  "f.conf(7): section Host ended with wrong section name Other,ignored"}),
              capture.texts());
}

TEST_F(ConfFileTest, SingleKeyLookup) {
    // The "BAD = line" entry is malformed and the lookup skips it.
    dir.write("tav.conf", "TAV_LIBDIR=/opt/lib\nBAD = line\nEMPTY=\n");
    EnvGuard env("TAV_ENVDIR", dir.path().c_str());
    // Preset so that the assertion below shows a successful lookup leaves zor_errno untouched.
    zor_errno = 7;
    char *value = zor_getconfvalue("TAV_LIBDIR", nullptr);
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("/opt/lib", value);
    EXPECT_EQ(7, zor_errno);  // a skipped line is no failure of the lookup
    free(value);

    value = zor_getconfvalue("EMPTY", dir.file("tav.conf").c_str());
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("", value);
    free(value);

    // An absent key gives null with zor_errno 48, while the environment supplies it once the
    // variable is set.
    EXPECT_EQ(nullptr, zor_getconfvalue("TAV_OTHER", nullptr));
    EXPECT_EQ(48, zor_errno);
    {
        EnvGuard other("TAV_OTHER", "from env");
        value = zor_getconfvalue("TAV_OTHER", nullptr);
        ASSERT_NE(nullptr, value);
        EXPECT_STREQ("from env", value);
        free(value);
    }
    // A null key is refused with zor_errno 1.
    EXPECT_EQ(nullptr, zor_getconfvalue(nullptr, nullptr));
    EXPECT_EQ(1, zor_errno);
}

TEST_F(ConfFileTest, SingleKeyLookupWithoutAFile) {
    if (systemConfExists()) GTEST_SKIP() << "/etc/tav.conf exists on this machine";
    // With no file anywhere the lookup fails with zor_errno 31.
    EXPECT_EQ(nullptr, zor_getconfvalue("TAV_LIBDIR", dir.file("absent").c_str()));
    EXPECT_EQ(31, zor_errno);
}

// The client-library host lookup takes its hosts directory from TAV_CONFDIR of
// tav.conf on its first call only; being once per process, it runs in a child.
TEST_F(ConfFileTest, HostLookupTakesTheHostsDirectoryFromTavConf) {
    ScratchDir hosts, later;
    hosts.write("hosts", "10.11.12.13 zorlookuphost\n");
    later.write("hosts", "10.11.12.14 zorlaterhost\n");
    dir.write("tav.conf", "TAV_CONFDIR=" + hosts.path() + "\n");
    int rc = runInChild([&] {
        // The first lookup reads tav.conf from here, and its TAV_CONFDIR line points at the hosts
        // directory.
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
        struct addrinfo *list = zor_gethostaddrinfo("zorlookuphost");
        if (!list) return 1;
        char text[64] = "";
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(list->ai_addr);
        bool ok = list->ai_family == AF_INET &&
                  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) &&
                  strcmp(text, "10.11.12.13") == 0;
        // The list is released with freeDupAddrinfoMT, the same call the later lookup uses.
        freeDupAddrinfoMT(list);
        if (!ok) return 2;
        // A changed file is not read again in the same process.
        dir.write("tav.conf", "TAV_CONFDIR=" + later.path() + "\n");
        list = zor_gethostaddrinfo("zorlaterhost");
        if (list) freeDupAddrinfoMT(list);
        // Success means the later host was not found, because the hosts directory stays as first
        // read.
        return list ? 3 : 0;
    });
    EXPECT_EQ(0, rc);
}
