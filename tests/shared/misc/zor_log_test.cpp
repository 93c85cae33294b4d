/*
 * Tests the zor logging layer: level and class names, the file, standard-error and system-log
 * destinations, repeat counting, escaping of argument text, fallback when a log file is a link or
 * unusable, error-text substitution, object trace filters, allocation wrappers and host-name
 * lookup. Each LogTest case pins the clock to kT0 in SetUp and moves it only with
 * zor_clock_advance, so every expected timestamp is exact. TearDown closes the log and releases
 * the clock. Environment guards force TZ to UTC and point TMPDIR at a scratch directory, and
 * SyslogCapture records what reaches the system log. File lines are compared after withoutIds
 * drops the pid:tid pair.
 */
#include "shared/misc/zor_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/subprocess.h"

// The failing-allocation cases ask for impossible sizes; the allocator must
// answer null instead of stopping the test.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

using ::testing::ElementsAre;

namespace {

constexpr time_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
const std::string kStamp0 = "2023-11-14 22:13:20.000 UTC";

std::string hostName() {
    char host[1025];
    loghostname(host, sizeof host);
    return host;
}

// A log line without its process and thread ids: "<time> <LEVEL> <text>".
std::string withoutIds(const std::string &line) {
    // Matches the bracketed pid:tid pair together with its blanks on both sides, and the
    // replacement puts back a single blank, so "T INFO [12:34] x" becomes "T INFO x".
    static const std::regex ids(" \\[[0-9]+:[0-9]+\\] ");
    return std::regex_replace(line, ids, " ");
}

// Applies withoutIds to every line of the file, keeping the order, so whole files can be compared
// with ElementsAre.
std::vector<std::string> linesWithoutIds(const std::string &path) {
    std::vector<std::string> out;
    for (const std::string &l : readLines(path)) out.push_back(withoutIds(l));
    return out;
}

class LogTest : public ::testing::Test {
  protected:
    // The fixture's members, including the TZ guard, are built before SetUp runs, so tzset here
    // already sees TZ=UTC and stamps print as UTC.
    void SetUp() override {
        tzset();
        zor_clock_set(kT0);
    }
    // Closing first ensures no destination, filter or repeat count carries over into the next
    // test.
    void TearDown() override {
        zor_closelog();
        zor_clock_release();
    }

    // For example, directory "d" and the default name give "d/ztest.log.<host>", the file the
    // logger is expected to create.
    std::string logPath(const std::string &directory, const std::string &name = "ztest") {
        return directory + "/" + name + ".log." + hostName();
    }

    EnvGuard tz{"TZ", "UTC"};
    EnvGuard envdir{"TAV_ENVDIR", nullptr};
    EnvGuard confdir{"TAV_CONFDIR", nullptr};
    ScratchDir dir;
    ScratchDir tmp;
    // Members are built in declaration order, so tmp already exists when TMPDIR is pointed at it.
    EnvGuard tmpdir{"TMPDIR", tmp.path().c_str()};
    // Records every system-log message with its priority and text, plus the ident and the number
    // of closes, for the checks below.
    SyslogCapture capture;
};

}  // namespace

TEST(LogNames, LevelsClassesAndTiming) {
    const char *names[] = {"LOG_EMERG",  "LOG_ALERT", "LOG_CRIT",  "LOG_ERR",  "LOG_WARNING",
                           "LOG_NOTICE", "LOG_INFO",  "LOG_DEBUG", "LOG_TRACE"};
    // The names array is in level order, so each index must equal the number that zor_loglevel
    // returns for that name.
    for (int level = 0; level <= 8; level++) EXPECT_EQ(level, zor_loglevel(names[level]));
    // A null name gives the default level LOG_WARNING rather than an error.
    EXPECT_EQ(LOG_WARNING, zor_loglevel(nullptr));
    // Matching is exact and case-sensitive: both a lowercase name and a name with a suffix give
    // -1.
    EXPECT_EQ(-1, zor_loglevel("log_info"));
    EXPECT_EQ(-1, zor_loglevel("LOG_DEBUG1"));

    // Blanks and tabs both separate words, and the unknown word is skipped. The resulting mask is
    // also stored in zorlogclass.
    EXPECT_EQ(0x880, zor_setlogclass("LC_ALLOC NOT_A_CLASS\tLC_EVENT"));
    EXPECT_EQ(0x880, zorlogclass);
    // Each call replaces the mask rather than adding to it, so the bits from the previous call are
    // gone.
    EXPECT_EQ(0x100, zor_setlogclass("LC_CONTAINER LC_ACTIVITY"));
    // The sixteen names together set all sixteen low bits.
    EXPECT_EQ(0xffff, zor_setlogclass("LC_TRACE LC_COMM LC_AUTH LC_MEM LC_SYS LC_PERF LC_RSRC "
                                      "LC_ALLOC LC_CONTAINER LC_RXM LC_CLIENT LC_EVENT LC_QUERY "
                                      "LC_RECOVER LC_CONF LC_CIPHER"));
    EXPECT_EQ(0, zor_setlogclass(nullptr));
    // Checking accepts repeated blanks but rejects the whole string, with -1, if any word is
    // unknown, including a lowercase one.
    EXPECT_EQ(0, zor_checklogclass("LC_ALLOC  LC_EVENT"));
    EXPECT_EQ(-1, zor_checklogclass("LC_ALLOC lc_event"));

    // A negative timing level is stored as 0. A positive one is kept and becomes visible in
    // zortiminglevel.
    EXPECT_EQ(0, zor_settiminglevel(-3));
    EXPECT_EQ(2, zor_settiminglevel(2));
    EXPECT_EQ(2, zortiminglevel);
}

// Messages at the threshold or more severe are written; LOG_DEBUG is less severe than LOG_INFO and
// is dropped.
TEST_F(LogTest, FileLinesFollowTheThreshold) {
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_INFO");
    zor_syslog(LOG_DEBUG, "hidden");
    zor_syslog(LOG_INFO, "shown %d", 5);
    zor_syslog(LOG_EMERG, "%s", "worst");
    std::vector<std::string> lines = readLines(logPath(dir.path()));
    ASSERT_EQ(2u, lines.size());
    // The ids are checked once on the raw first line, which must begin with the stamp, the level
    // and the current pid, before later checks strip them.
    std::string ids = " [" + std::to_string(getpid()) + ":";
    EXPECT_EQ(0u, lines[0].find(kStamp0 + " INFO" + ids)) << lines[0];
    EXPECT_THAT(linesWithoutIds(logPath(dir.path())),
                ElementsAre(kStamp0 + " INFO shown 5", kStamp0 + " EMERG worst"));
    // A file destination sends nothing to the system log.
    EXPECT_TRUE(capture.sent().empty());
}

// At kT0 "same" is written. The copies at kT0+10 and kT0+20 are counted, not written. When "other"
// arrives at kT0+30, the count of 2 is written first, stamped with the last repeat at kT0+20. The
// notice line carries no level word.
TEST_F(LogTest, RepeatsAreCountedAndReportedBeforeTheNextLine) {
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_DEBUG");
    for (int i = 0; i < 3; i++) {
        zor_syslog(LOG_INFO, "same");
        zor_clock_advance(10);
    }
    zor_syslog(LOG_WARNING, "other");
    EXPECT_THAT(linesWithoutIds(logPath(dir.path())),
                ElementsAre(kStamp0 + " INFO same",
                            "2023-11-14 22:13:40.000 UTC Last message repeated 2 time(s).",
                            "2023-11-14 22:13:50.000 UTC WARN other"));
}

// The window runs from the last sighting, not from the first written copy. The copy at +600 is a
// full 600 s after the first, so it is written again. The copies at +1100, +1600, +2100 and +2600
// are each 500 s after the one before, so all four are counted. The notice is stamped +2600 and
// "next" is stamped +2601.
TEST_F(LogTest, RepeatWindowIsSixHundredSecondsFromTheLastSighting) {
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_DEBUG");
    zor_syslog(LOG_INFO, "after a pause");
    zor_clock_advance(600);
    zor_syslog(LOG_INFO, "after a pause");
    for (int i = 0; i < 4; i++) {
        zor_clock_advance(500);
        zor_syslog(LOG_INFO, "after a pause");
    }
    zor_clock_advance(1);
    zor_syslog(LOG_INFO, "next");
    EXPECT_THAT(linesWithoutIds(logPath(dir.path())),
                ElementsAre(kStamp0 + " INFO after a pause",
                            "2023-11-14 22:23:20.000 UTC INFO after a pause",
                            "2023-11-14 22:56:40.000 UTC Last message repeated 4 time(s).",
                            "2023-11-14 22:56:41.000 UTC INFO next"));
}

// Removing the file between messages makes the next message create it again, so only "second"
// survives. The new file's mode is 0644 whatever the umask was at open time. When running as root,
// the new file takes the owner and group of tav.conf in TAV_ENVDIR.
TEST_F(LogTest, DeletedLogFileIsRecreatedWithModeAndOwnerOfTavConf) {
    std::string conf = dir.write("tav.conf", "");
    bool root = geteuid() == 0;
    if (root) {
        // Only root can hand the file to another owner, so the ownership half of the test runs
        // only then.
        ASSERT_EQ(0, chown(conf.c_str(), 4321, 4322));
    }
    EnvGuard env("TAV_ENVDIR", dir.path().c_str());
    umask(077);  // the mode must not depend on the creator's mask
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_INFO");
    umask(022);
    std::string path = logPath(dir.path());
    zor_syslog(LOG_INFO, "first");
    // The file is removed while the log is open, so the next write has to create it again.
    ASSERT_EQ(0, unlink(path.c_str()));
    zor_syslog(LOG_INFO, "second");
    EXPECT_THAT(linesWithoutIds(path), ElementsAre(kStamp0 + " INFO second"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_EQ(4322u, st.st_gid);
    }
}

// A kept-open file takes every message without being opened again, so a
// file removed meanwhile is not recreated.
TEST_F(LogTest, KeptOpenFileIsWrittenWithoutReopening) {
    // Kept open, the descriptor still points at the unlinked file, so "second" goes there. No new
    // file appears in either directory and nothing reaches the system log.
    zor_openlog("ztest", dir.path().c_str(), LOGSTREAM_FILE | LOGSTREAM_KEEPOPEN, "LOG_INFO");
    std::string path = logPath(dir.path());
    zor_syslog(LOG_INFO, "first");
    EXPECT_THAT(linesWithoutIds(path), ElementsAre(kStamp0 + " INFO first"));
    ASSERT_EQ(0, unlink(path.c_str()));
    zor_syslog(LOG_INFO, "second");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(logPath(tmp.path())));
    EXPECT_TRUE(capture.sent().empty());
}

TEST_F(LogTest, LinkedLogFilesAreRefused) {
    struct Case {
        const char *name;
        // Creates, at path, a link of the given kind that points at target.
        void (*plant)(const std::string &path, const std::string &target);
    };
    const Case cases[] = {
        {"symbolic link",
         [](const std::string &path, const std::string &target) {
             ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
         }},
        {"hard link",
         [](const std::string &path, const std::string &target) {
             ASSERT_EQ(0, link(target.c_str(), path.c_str()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh directories for each case keep one case's planted link or temporary file from
        // affecting the next.
        ScratchDir logs, temps;
        EnvGuard t("TMPDIR", temps.path().c_str());
        std::string target = logs.write("target", "keep\n");
        c.plant(logPath(logs.path()), target);
        zor_openlog_daemon("ztest", logs.path().c_str(), 0, "LOG_INFO");
        zor_syslog(LOG_INFO, "to the temporary directory");
        zor_closelog();
        // The target's content is unchanged, which shows the logger did not write through either
        // kind of link. The message lands in TMPDIR's file instead.
        EXPECT_EQ("keep\n", readFile(target));
        EXPECT_THAT(linesWithoutIds(logPath(temps.path())),
                    ElementsAre(kStamp0 + " INFO to the temporary directory"));
    }
}

// With no log directory, a file already present in TMPDIR is used only if it belongs to the owner
// of tav.conf or to root. A file of any other owner is left empty, and the message goes to the
// system log instead.
TEST_F(LogTest, TemporaryDirectoryFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    std::string conf = dir.write("tav.conf", "");
    ASSERT_EQ(0, chown(conf.c_str(), 4321, 4321));
    EnvGuard env("TAV_ENVDIR", dir.path().c_str());
    struct Case {
        uid_t owner;
        bool used;
    } cases[] = {{65534, false}, {4321, true}, {0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.owner);
        ScratchDir temps;
        EnvGuard t("TMPDIR", temps.path().c_str());
        std::string planted = logPath(temps.path());
        // Plants an empty, world-writable file at the name the logger would use in TMPDIR.
        ASSERT_EQ(0, close(open(planted.c_str(), O_CREAT | O_WRONLY, 0666)));
        ASSERT_EQ(0, chmod(planted.c_str(), 0666));
        ASSERT_EQ(0, chown(planted.c_str(), c.owner, c.owner));
        // Cleared for each case, so the system-log check sees only this case's message.
        capture.clear();
        // No log directory: the temporary directory's file is the only one.
        zor_openlog_daemon("ztest", dir.file("absent").c_str(), 0, "LOG_INFO");
        zor_syslog(LOG_INFO, "a secret");
        zor_closelog();
        if (c.used) {
            EXPECT_THAT(linesWithoutIds(planted), ElementsAre(kStamp0 + " INFO a secret"));
            EXPECT_TRUE(capture.texts().empty());
        } else {
            EXPECT_EQ("", readFile(planted));
            EXPECT_THAT(capture.texts(), ElementsAre("a secret"));
        }
    }
}

// Control bytes inside arguments are written as a backslash, x and two hex digits. The forged
// newline therefore stays inside its line instead of starting a fake entry. The format string's
// own tab and closing newline are kept, and that newline leaves an empty line at the end.
TEST_F(LogTest, ControlCharactersOfArgumentsCannotStartALine) {
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_INFO");
    std::string forged = "x\n" + kStamp0 + " ERROR forged";
    zor_syslog(LOG_INFO, "client <%s> refused", forged.c_str());
    // CR, ESC and DEL become \x0d, \x1b and \x7f, while the printable "[2J" after ESC is kept.
    zor_syslog(LOG_INFO, "plug-in %s", "a\rb\x1b[2J\x7f");
    errno = ENOENT;
    // With 31 the text gets " due to system error, " followed by the message for errno. The
    // newline inside the argument is still escaped.
    zor_syslog_errno(LOG_ERR, 31, "user <%s>", "u\n");
    // The program's own tabs and a closing newline stay as they are.
    zor_syslog(LOG_WARNING, "\t%s: own text\n", "f");
    EXPECT_THAT(
        linesWithoutIds(logPath(dir.path())),
        ElementsAre(kStamp0 + " INFO client <x\\x0a" + kStamp0 + " ERROR forged> refused",
                    kStamp0 + " INFO plug-in a\\x0db\\x1b[2J\\x7f",
                    kStamp0 + " ERROR user <u\\x0a> due to system error, No such file or directory",
                    kStamp0 + " WARN \tf: own text", ""));
}

// Both candidate files are unusable: the log directory's is a symlink and TMPDIR's is a FIFO. So
// messages go to the system log under the program's ident. After the symlink is removed, "two"
// still goes there and no file is created, so the fallback holds for as long as the log stays
// open.
TEST_F(LogTest, NoUsableFileFallsBackToTheSystemLogForGood) {
    std::string target = dir.write("target", "");
    ASSERT_EQ(0, symlink(target.c_str(), logPath(dir.path()).c_str()));
    ASSERT_EQ(0, mkfifo(logPath(tmp.path()).c_str(), 0600));  // not a regular file
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_INFO");
    zor_syslog(LOG_INFO, "one");
    ASSERT_EQ(0, unlink(logPath(dir.path()).c_str()));
    zor_syslog(LOG_INFO, "two");
    EXPECT_EQ("", readFile(target));
    EXPECT_FALSE(std::filesystem::exists(logPath(dir.path())));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), capture.texts());
    EXPECT_EQ("ztest", capture.ident());
}

// LOG_TRACE reaches the system log as LOG_DEBUG, and %% becomes a single %. The duplicate is only
// counted, so three messages are sent, not four.
TEST_F(LogTest, SystemLogGetsPlainTextsAtSystemLevels) {
    zor_openlog_syslog("zsys", "LOG_TRACE");
    zor_syslog(LOG_TRACE, "trace %s", "detail");
    zor_syslog(LOG_ERR, "100%% sure");
    zor_syslog(LOG_ERR, "100%% sure");  // counted, never reported to the system log
    zor_clock_advance(1);
    zor_syslog(LOG_NOTICE, "after");
    std::vector<SentSyslog> sent = capture.sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(LOG_DEBUG, sent[0].priority);
    EXPECT_EQ("trace detail", sent[0].text);
    EXPECT_EQ(LOG_ERR, sent[1].priority);
    EXPECT_EQ("100% sure", sent[1].text);
    EXPECT_EQ(LOG_NOTICE, sent[2].priority);
    EXPECT_EQ("after", sent[2].text);
    EXPECT_EQ("zsys", capture.ident());
    zor_closelog();
    // Closing the log closes the system log exactly once.
    EXPECT_EQ(1, capture.closes());
    // Once the log is closed, even LOG_EMERG messages are dropped.
    zor_syslog(LOG_EMERG, "log closed");
    EXPECT_EQ(3u, capture.sent().size());
}

// An unknown mask name falls back to LOG_WARNING, so NOTICE is dropped. An LOG_ERR notice about
// the bad mask is sent before anything else.
TEST_F(LogTest, IncorrectMaskFallsBackToWarningAndSaysSo) {
    zor_openlog_syslog("zsys", "LOG_BOGUS");
    zor_syslog(LOG_NOTICE, "below");
    zor_syslog(LOG_WARNING, "at");
    std::vector<SentSyslog> sent = capture.sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(LOG_ERR, sent[0].priority);
    EXPECT_EQ("zor_openlog: Incorrect TAV_LOG_MASK=LOG_BOGUS defined, use default LOG_WARNING",
              sent[0].text);
    EXPECT_EQ("at", sent[1].text);
}

// %M is replaced with the text for zor_errno and %m with the text for errno, and both can appear
// in one format. %%M stays literal, and an errno with no message prints as "error N".
TEST_F(LogTest, ErrorTextsInFormats) {
    zor_openlog_syslog("zsys", "LOG_DEBUG");
    struct Case {
        const char *fmt;
        int kernelError;
        int systemError;
        const char *text;
    };
    const Case cases[] = {
        {"read: %M", 41, 0, "read: Bad syntax in tav.conf"},
        {"open: %m", 0, ENOENT, "open: No such file or directory"},
        {"%M / %m", 41, EACCES, "Bad syntax in tav.conf / Permission denied"},
        {"%%M stays", 41, 0, "%M stays"},
        {"odd: %m", 0, 99999, "odd: error 99999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        capture.clear();
        zor_errno = c.kernelError;
        errno = c.systemError;
        zor_syslog(LOG_INFO, c.fmt);
        EXPECT_EQ(c.systemError, errno);  // logging keeps the caller's error number
        zor_clock_advance(1);
        EXPECT_EQ((std::vector<std::string>{c.text}), capture.texts());
    }
    capture.clear();
    errno = EACCES;
    // With 31 the errno text follows "due to system error"; with 41 the zor error text follows a
    // comma.
    zor_syslog_errno(LOG_ERR, 31, "%s: open %s", "f", "x");
    zor_syslog_errno(LOG_ERR, 41, "%s: read", "f");
    EXPECT_EQ((std::vector<std::string>{"f: open x due to system error, Permission denied",
                                        "f: read, Bad syntax in tav.conf"}),
              capture.texts());
}

// Before any filter is set, trace messages are dropped. With the filter {container, c1}, container
// messages for c1 and for "all" pass, while c2, a null object, other kinds and out-of-range kinds
// are dropped. The entry with no kind name lets none of these through. zor_objlog at LOG_INFO with
// ZOR_DBGKIND_NONE passes regardless. A new filter list replaces the old one, and a zero count or
// a null list gives -1.
TEST_F(LogTest, ObjectFiltersSelectTraceMessages) {
    zor_openlog_syslog("zsys", "LOG_TRACE");
    zor_tracelog(ZOR_DBGKIND_CONTAINER, "c1", "before any filter");
    char container[] = "container", c1[] = "c1", alloc[] = "alloc", all[] = "all";
    zor_logfilter_t one[] = {{container, c1}, {nullptr, c1}};
    ASSERT_EQ(0, zor_setdebugfilter(2, one));
    zor_tracelog(ZOR_DBGKIND_CONTAINER, "c1", "container %s", "c1");
    zor_tracelog(ZOR_DBGKIND_CONTAINER, "c2", "container c2");
    zor_tracelog(ZOR_DBGKIND_CONTAINER, "all", "every container");
    zor_tracelog(ZOR_DBGKIND_CONTAINER, nullptr, "no object");
    zor_tracelog(ZOR_DBGKIND_ALLOC, "c1", "alloc c1");
    zor_tracelog(6, "c1", "kind 6");
    zor_tracelog(-1, "c1", "kind -1");
    zor_objlog(LOG_INFO, ZOR_DBGKIND_NONE, nullptr, "kind 0");
    zor_logfilter_t everyAlloc[] = {{alloc, all}};
    ASSERT_EQ(0, zor_setdebugfilter(1, everyAlloc));
    zor_tracelog(ZOR_DBGKIND_ALLOC, "a7", "alloc a7");
    EXPECT_EQ(-1, zor_setdebugfilter(0, everyAlloc));
    EXPECT_EQ(-1, zor_setdebugfilter(1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"container c1", "every container", "kind 0", "alloc a7"}),
              capture.texts());

    // Filters go with the log; and below LOG_TRACE no trace line is written.
    zor_closelog();
    // After a close and reopen below LOG_TRACE, a matching filter still lets no trace line
    // through.
    zor_openlog_syslog("zsys", "LOG_DEBUG");
    ASSERT_EQ(0, zor_setdebugfilter(1, one));
    capture.clear();
    zor_tracelog(ZOR_DBGKIND_CONTAINER, "c1", "filtered by level");
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(LogTest, StandardErrorDestination) {
    std::string out = dir.file("stderr");
    // Runs in a child process, so redirecting descriptor 2 cannot disturb the test process's own
    // standard error.
    int rc = runInChild([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) return 1;
        // A third argument of 1 sends lines to standard error and creates no log file, and a null
        // mask means the default LOG_WARNING threshold.
        zor_openlog_daemon("zfg", dir.path().c_str(), 1, nullptr);
        zor_syslog(LOG_WARNING, "to stderr");
        zor_syslog(LOG_WARNING, "to stderr");
        zor_syslog(LOG_ERR, "next");
        zor_syslog(LOG_NOTICE, "below the default threshold");
        zor_closelog();
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_THAT(linesWithoutIds(out), ElementsAre(kStamp0 + " WARN to stderr",
                                                  kStamp0 + " Last message repeated 1 time(s).",
                                                  kStamp0 + " ERROR next"));
    EXPECT_FALSE(std::filesystem::exists(logPath(dir.path(), "zfg")));
}

// Each wrapper returns null for a negative size or count and logs "<tag>:<call>() failed for ..."
// at a level that passes the LOG_ERR threshold. A successful allocation logs nothing.
TEST_F(LogTest, FailedAllocationsAreLogged) {
    zor_openlog_syslog("zsys", "LOG_ERR");
    EXPECT_EQ(nullptr, zor_malloc(-100, "f"));
    EXPECT_EQ(nullptr, zor_calloc(-1, 8, "g"));
    EXPECT_EQ(nullptr, zor_realloc(nullptr, -2, "h"));
    void *p = zor_malloc(100, "f");
    EXPECT_NE(nullptr, p);
    free(p);
    EXPECT_EQ((std::vector<std::string>{"f:malloc() failed for size -100",
                                        "g:calloc() failed for count -1 size 8",
                                        "h:realloc() failed for size -2"}),
              capture.texts());
}

// Four threads write 200 messages each, giving 800 lines. Every line must match the whole pattern,
// which shows that no two writes interleaved. Every text is distinct, so no message is counted as
// a repeat.
TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    zor_openlog_daemon("ztest", dir.path().c_str(), 0, "LOG_INFO");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) zor_syslog(LOG_INFO, "thread %d message %d", t, i);
        });
    }
    for (auto &th : threads) th.join();
    std::vector<std::string> lines = linesWithoutIds(logPath(dir.path()));
    ASSERT_EQ(800u, lines.size());
    std::regex whole(kStamp0 + " INFO thread [0-3] message [0-9]+");
    for (const std::string &l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(LogTest, DirectoriesAndOwner) {
    auto tmpdirOf = [](const char *path) {
        // zor_tmpdir returns an allocation that the caller must free.
        char *p = zor_tmpdir(path);
        std::string s = p;
        free(p);
        return s;
    };
    // An existing directory comes back unchanged, and an absent one gives TMPDIR.
    EXPECT_EQ(dir.path(), tmpdirOf(dir.path().c_str()));
    EXPECT_EQ(tmp.path(), tmpdirOf(dir.file("absent").c_str()));
    {
        EnvGuard none("TMPDIR", dir.file("absent").c_str());
        // When TMPDIR also names an absent directory, the answer is "/tmp".
        EXPECT_EQ("/tmp", tmpdirOf(nullptr));
    }
    uid_t uid;
    gid_t gid;
    EnvGuard env("TAV_CONFDIR", dir.path().c_str());
    // Without tav.conf in TAV_CONFDIR the call gives -1. Once the file exists, it gives 0 and the
    // file's owner, here the test's own user.
    EXPECT_EQ(-1, confowner(&uid, &gid));
    dir.write("tav.conf", "");
    ASSERT_EQ(0, confowner(&uid, &gid));
    EXPECT_EQ(geteuid(), uid);
}

// The host name is computed once per process, so each case runs in a freshly
// started copy of this test program.
TEST(LogHostNameDeathTest, VirtualClusterNameIsUsedUnchanged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With vCluster set, vHostname is returned unchanged, without lowercasing. Clearing it
    // afterwards does not change the answer. A 4-byte buffer receives the first three characters
    // and still gets 0. Exit codes 1 to 3 tell which check failed.
    EXPECT_EXIT(
        {
            vCluster = 1;
            char name[] = "VNode:6881";
            vHostname = name;
            char buf[64];
            int rc = 0;
            if (loghostname(buf, sizeof buf) != 0 || strcmp(buf, "VNode:6881") != 0) rc = 1;
            vHostname = nullptr;  // the first answer is kept for the life of the process
            if (loghostname(buf, sizeof buf) != 0 || strcmp(buf, "VNode:6881") != 0) rc = 2;
            char small[4];
            if (loghostname(small, sizeof small) != 0 || strcmp(small, "VNo") != 0) rc = 3;
            exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}

// The resolved system name must be non-empty and contain no uppercase letters.
TEST(LogHostNameDeathTest, SystemNameIsResolvedAndLowerCased) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char buf[1025];
            int rc = loghostname(buf, sizeof buf) != 0 || !buf[0] ? 1 : 0;
            for (char *p = buf; *p; p++) {
                // The cast keeps bytes above 127 from reaching isupper as negative values, which
                // the C library does not accept.
                if (isupper(static_cast<unsigned char>(*p))) rc = 2;
            }
            exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}
