/*
 * Tests the audit log writer: audit_init chooses and, if needed, creates a directory, and
 * audit_log_dump appends one timestamped line per event to a file in it, named from audit_init's
 * first argument plus ".log", or tav.audit.log when that argument is null. Each fixture test pins
 * the clock to kT0 and TZ to UTC so that lines match kStamp0. It routes the daemon log into a
 * SyslogCapture so that error reports can be compared exactly, and it ends with a failing
 * audit_init. The tests cover field layout, escaping of control characters, refusal of foreign or
 * linked files, owner-only mode, directory setup, and flush failures under a file size limit in a
 * child process.
 */
#include "shared/misc/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"
#include "tests/support/subprocess.h"

using ::testing::ElementsAre;

namespace {

// Fixed clock for every fixture test; kStamp0 is the text the tests expect audit lines to carry
// for it under TZ=UTC, with the milliseconds at zero.
constexpr time_t kT0 = 1700000000;
const std::string kStamp0 = "2023-11-14 22:13:20.000 UTC";

// Keeps only the permission bits, or returns 0 when stat fails, so a missing file never matches an
// expected mode.
mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AuditTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // tzset re-reads TZ, which the tz member already set to UTC, because members are
        // constructed before SetUp runs.
        tzset();
        zor_clock_set(kT0);
        zor_openlog_syslog("audittest", "LOG_DEBUG");
    }
    void TearDown() override {
        zor_closelog();
        zor_clock_release();
        // A null directory makes setup fail, which turns auditing off, as
        // FailedSetUpTurnsTheAuditLogOff shows; no later test can then receive lines in this
        // test's file.
        audit_init("off", nullptr, 0);
    }

    // Declared before capture: TZ is set first, and the syslog hook exists before SetUp opens the
    // daemon log and is still installed when TearDown closes it.
    EnvGuard tz{"TZ", "UTC"};
    ScratchDir dir;
    SyslogCapture capture;
};

}  // namespace

TEST_F(AuditTest, LinesCarrySevenFields) {
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string path = dir.file("tav.audit.log");
    // Each line holds the stamp, type, user, object kind, object name, an action word chosen by
    // the number, and the free text. A null user or name becomes "-", and null or empty text
    // leaves a trailing blank. For example, 29 renders "activated" and 31 renders "closed and
    // reclaimed".
    audit_log_dump(AUDIT_TYPE_CONFIG, "admin", AUDIT_OBJ_HOST, "host1", 29, "by request");
    audit_log_dump(AUDIT_TYPE_CONTROL, nullptr, AUDIT_OBJ_CONSUMER, nullptr, 31, nullptr);
    // AUDIT_TYPE_CONTROL2 is written as CONTROL, just like AUDIT_TYPE_CONTROL.
    audit_log_dump(AUDIT_TYPE_CONTROL2, "u", AUDIT_OBJ_ROLE, "r", 50, "");
    audit_log_dump(AUDIT_TYPE_SECURITY, "u", AUDIT_OBJ_SERVICE, "s", 12, "two words");
    EXPECT_EQ(kStamp0 + " CONFIG admin HOST host1 activated by request\n" + kStamp0 +
                  " CONTROL - CONSUMER - closed and reclaimed \n" + kStamp0 +
                  " CONTROL u ROLE r un-freeze_failed \n" + kStamp0 +
                  " SECURITY u SERVICE s un-assigned two words\n",
              readFile(path));
    // Successful writes send nothing to the daemon log.
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(AuditTest, ControlCharactersOfFieldsCannotStartALine) {
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string forged = "mallory\n" + kStamp0 + " CONFIG admin HOST h1 deleted";
    // The newline, carriage return and escape characters inside fields come out as \xNN escapes,
    // so the embedded stamp stays on the same line and cannot pass for an entry of its own; the
    // tab is kept as is.
    audit_log_dump(AUDIT_TYPE_SECURITY, forged.c_str(), AUDIT_OBJ_USER, "bob\r", 16, "a\tb\x1b[2J");
    EXPECT_EQ(kStamp0 + " SECURITY mallory\\x0a" + kStamp0 +
                  " CONFIG admin HOST h1 deleted USER bob\\x0d logon_fail a\tb\\x1b[2J\n",
              readFile(dir.file("tav.audit.log")));
}

TEST_F(AuditTest, AuditFileOfAnotherUserIsRefused) {
    // Only root can hand a file to another uid.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string path = dir.write("tav.audit.log", "");
    // The file now belongs to another uid and is world-writable; the writer must refuse it,
    // leaving its content empty and its mode at 0666.
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    audit_log_dump(AUDIT_TYPE_CONFIG, "u", AUDIT_OBJ_HOST, "h", 0, nullptr);
    EXPECT_EQ("", readFile(path));
    EXPECT_EQ(0666u, modeOf(path));
    // A refusal produces two reports: first the chmod error from CreatesecureFile, then the open
    // error from audit_log_dump.
    EXPECT_EQ((std::vector<std::string>{"CreatesecureFile:chmod error, " + path,
                                        "audit_log_dump: open file " + path + " error"}),
              capture.texts());
}

TEST_F(AuditTest, FileIsOwnerOnlyFromTheFirstLine) {
    ASSERT_EQ(0, audit_init("tavservice.audit", dir.path().c_str(), 1));
    std::string path = dir.file("tavservice.audit.log");
    // With the umask at 0 nothing is masked off, so the 0600 seen afterwards is the mode the
    // writer requests itself.
    mode_t old = umask(0);
    audit_log_dump(AUDIT_TYPE_CONTROL, "u", AUDIT_OBJ_SERVICE, "svc", 25, nullptr);
    umask(old);
    EXPECT_EQ(0600u, modeOf(path));

    // After the mode is loosened between writes, the next write sets it back to 0600 and still
    // appends, so the file has two lines.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    audit_log_dump(AUDIT_TYPE_CONTROL, "u", AUDIT_OBJ_SERVICE, "svc", 27, nullptr);
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(2u, readLines(path).size());
}

TEST_F(AuditTest, LinkedAuditFileIsNeverWritten) {
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string path = dir.file("tav.audit.log");
    std::string target = dir.write("target", "keep\n");
    // The audit file name is a symlink; its target must stay unchanged, and the same two reports
    // appear as for a file owned by another user.
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    audit_log_dump(AUDIT_TYPE_CONFIG, "u", AUDIT_OBJ_HOST, "h", 0, nullptr);
    EXPECT_EQ("keep\n", readFile(target));
    EXPECT_EQ((std::vector<std::string>{"CreatesecureFile:chmod error, " + path,
                                        "audit_log_dump: open file " + path + " error"}),
              capture.texts());
}

TEST_F(AuditTest, SetUpCreatesTheDirectoryOrFails) {
    std::string made = dir.file("audits");
    // The expected 0744 is what remains of the mode the writer requests once umask 022 clears the
    // group and other write bits.
    mode_t old = umask(022);
    ASSERT_EQ(0, audit_init(nullptr, made.c_str(), 0));
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(made.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0744u, st.st_mode & 07777);

    std::string missingParent = dir.file("no/such/dir");
    // This path's parent is a regular file, so the failure is reported at stat rather than at
    // directory creation.
    std::string underAFile = dir.write("plain", "") + "/sub";
    EXPECT_EQ(-1, audit_init(nullptr, missingParent.c_str(), 0));
    EXPECT_EQ(-1, audit_init(nullptr, underAFile.c_str(), 0));
    // An empty directory string fails with the same fallback message as a null one.
    EXPECT_EQ(-1, audit_init(nullptr, "", 0));
    zor_clock_advance(600);  // past the daemon log's repeat suppression
    EXPECT_EQ(-1, audit_init(nullptr, nullptr, 0));
    EXPECT_THAT(capture.texts(),
                ElementsAre("audit_init: create directory " + missingParent + " fail",
                            "audit_init: stat directory " + underAFile + " fail",
                            "audit_init: An audit log directory has not been specified or is "
                            "invalid. Logging to the default directory $TAV_CONFDIR\\audits "
                            "instead ",
                            "audit_init: An audit log directory has not been specified or is "
                            "invalid. Logging to the default directory $TAV_CONFDIR\\audits "
                            "instead "));
}

TEST_F(AuditTest, FailedSetUpTurnsTheAuditLogOff) {
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string path = dir.file("tav.audit.log");
    audit_log_dump(AUDIT_TYPE_CONFIG, "u", AUDIT_OBJ_HOST, "h", 17, nullptr);
    // A failed init after a successful one turns auditing off, so the dump that follows writes
    // nothing and the file keeps only its first line.
    EXPECT_EQ(-1, audit_init(nullptr, nullptr, 0));
    audit_log_dump(AUDIT_TYPE_CONFIG, "u", AUDIT_OBJ_HOST, "h", 21, nullptr);
    EXPECT_EQ(1u, readLines(path).size());
}

TEST_F(AuditTest, FlushFailuresAreReportedOncePerRun) {
    ASSERT_EQ(0, audit_init(nullptr, dir.path().c_str(), 0));
    std::string path = dir.file("tav.audit.log");
    audit_log_dump(AUDIT_TYPE_CONFIG, "u", AUDIT_OBJ_HOST, "h", 0, nullptr);
    // The lambda's return value becomes rc; each distinct nonzero code marks the step that failed.
    // The size limit and signal setting stay in the child.
    int rc = runInChild([&] {
        // With SIGXFSZ ignored, a write past the size limit fails with "File too large" instead of
        // ending the process.
        signal(SIGXFSZ, SIG_IGN);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return 10;
        auto limitTo = [](rlim_t size) {
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = size;
            return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        };
        rlim_t unlimited = RLIM_INFINITY;
        // Limiting the file to its current size makes every further append fail at flush.
        if (!limitTo(st.st_size)) return 11;
        // Three failing dumps produce a single report: a repeated failure is reported only once
        // until a write succeeds.
        for (int i = 0; i < 3; i++) audit_log_dump(AUDIT_TYPE_CONFIG, "u", 0, "h", 1, nullptr);
        if (capture.texts().size() != 1) return 1;
        // The successful write made with the limit lifted re-arms the report, so the next failure
        // under the restored limit is reported again.
        if (!limitTo(unlimited)) return 12;
        audit_log_dump(AUDIT_TYPE_CONFIG, "u", 0, "h", 2, nullptr);
        if (!limitTo(st.st_size)) return 13;
        zor_clock_advance(600);  // past the daemon log's repeat suppression
        audit_log_dump(AUDIT_TYPE_CONFIG, "u", 0, "h", 3, nullptr);
        std::string message = "audit_log_dump: flush file " + path + " error, File too large";
        std::vector<std::string> expect = {message, message};
        return capture.texts() == expect ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
    std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(2u, lines.size());
    // The first line comes from the parent's dump. The second comes from the child's one
    // successful write, with number 2 rendered as "closed" and object kind 0 as HOST; the failed
    // dumps left nothing.
    EXPECT_EQ(kStamp0 + " CONFIG u HOST h closed ", lines[1]);  // the line of the good run
}

TEST(CreatesecureFile, MissingFileGivesNullQuietly) {
    // Built before the log is opened, so that the open call is captured too; a missing file gives
    // null without a daemon log message.
    SyslogCapture capture;
    zor_openlog_syslog("audittest", "LOG_DEBUG");
    ScratchDir dir;
    EXPECT_EQ(nullptr, CreatesecureFile(dir.file("absent").c_str(), 0));
    zor_closelog();
    EXPECT_TRUE(capture.texts().empty());
}
