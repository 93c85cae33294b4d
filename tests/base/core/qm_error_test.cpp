/*
 * Tests the error-text and log-line layer. qm_errtext turns the globals qmerrno, errno and
 * masterLdmDown into a message, and qm_printerr writes that message to standard error.
 * expandErrFormat_ expands the first %M or %m of a format into a buffer. qm_logline and qm_logfile
 * write stamped lines and hold back repeats. The log fixture swaps in a fixed clock and forces UTC
 * so that stamps are exact. Repeat state is process-wide, so each fixture test first logs a line
 * of its own.
 */
#include "base/core/qm_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/core/clock.h"

namespace {

// Each case sets the three globals qm_errtext reads. Code 5 changes text with masterLdmDown, while
// 102 always gives the master text. Codes 7, 99 and 86 append the text of errno, code 23 ignores
// errno, and codes with no text fall back to "Error N".
TEST(QmErrtext, TextsByCode) {
    struct Case {
        int code;
        int err;
        int masterDown;
        std::string text;
    } cases[] = {
        {0, 0, 0, "Error 0"},
        {3, 0, 0, "Bad arguments"},
        {5, 0, 0, "LDM is down; try later"},
        {5, 0, 1, "Master LDM is down; try later"},
        {102, 0, 0, "Master LDM is down; try later"},
        {7, 0, 0, "A socket operation has failed: unknown system error 0"},
        {7, EPIPE, 0, "A socket operation has failed: Broken pipe"},
        {99, 99999, 0, "A registry system call failed: unknown system error 99999"},
        {86, ENOENT, 0, "A system call failed: No such file or directory"},
        {23, ENOENT, 0, "Memory allocation failed"},
        // Codes without a text of their own and codes outside the table.
        {65, 0, 0, "Error 65"},
        {107, 0, 0, "Error 107"},
        {112, 0, 0, "Error 112"},
        {130, 0, 0, "Error 130"},
        {-1, 0, 0, "Error -1"},
        // Texts long enough to be split over source lines.
        {108, 0, 0,
         "The network location cannot be reached. For information about network "
         "troubleshooting, see Windows Help"},
        {109, 0, 0,
         "Failed to get configuration information from hosts specified by the QMT_SERVER_HOSTS "
         "parameter in qmt.conf"},
        {114, 0, 0,
         "There is either a configuration error in tav.conf or some mandatory parameters are "
         "missing in tav.conf or in one or more environment variables."},
        {116, 0, 0,
         "Failed to get configuration information from hosts specified by the TAV_MASTER_LIST "
         "parameter in tav.conf"},
        {123, 0, 0,
         "Permission denied. This command must be issued from a master, master candidate or "
         "local host."},
        {124, 0, 0,
         "TAV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable host."},
        {129, 0, 0,
         "The host type can not be recognized. Please check QMT_WINDOWS_HOST_TYPES, and assure "
         "the host types defined by QMT_WINDOWS_HOST_TYPES also be defined in qmt.shared."},
    };
    for (const auto &c : cases) {
        qmerrno = c.code;
        masterLdmDown = c.masterDown;
        errno = c.err;
        EXPECT_EQ(c.text, qm_errtext()) << c.code;
    }
    // Reset so that later tests see code 5 as the plain LDM text.
    masterLdmDown = 0;
}

TEST(QmErrtext, EveryCodeHasAText) {
    // Runs three codes past each end of the table, from -3 up to qm_nerr+2, so the fallback must
    // cover negative and past-end codes with a non-empty text.
    for (int code = -3; code < qm_nerr + 3; code++) {
        qmerrno = code;
        errno = 0;
        const char *text = qm_errtext();
        ASSERT_NE(nullptr, text) << code;
        EXPECT_NE(0u, strlen(text)) << code;
    }
}

// With a name the line is "name: text\n"; with null it is the text alone.
TEST(QmPrinterr, WithAndWithoutPrefix) {
    qmerrno = 3;
    testing::internal::CaptureStderr();
    qm_printerr("qm_getmyhostname2");
    qm_printerr(nullptr);
    EXPECT_EQ("qm_getmyhostname2: Bad arguments\nBad arguments\n",
              testing::internal::GetCapturedStderr());
}

// Only the first %M or %m is expanded, and any later directive is left as written. %M takes
// qm_errtext(), %m takes the text of the err argument, and an unknown err gives "error N".
TEST(ExpandErrFormat, FirstDirectiveOnly) {
    struct Case {
        int qmerr;
        int err;
        const char *format;
        const char *expanded;
    } cases[] = {
        {3, EACCES, "a %M b %m", "a Bad arguments b %m"},
        {3, EACCES, "%m then %M", "%m then Bad arguments"},
        {3, EACCES, "a %m b %m", "a Permission denied b %m"},
        {3, ENOENT, "%k: %d", "No such file or directory: %d"},
        {3, EACCES, "%k %m", "%k Permission denied"},
        {3, 99999, "x %m", "x error 99999"},
        {7, 0, "%s: %M", "%s: A socket operation has failed: unknown system error 0"},
    };
    char buffer[QM_ERRFMT_SIZE];
    for (const auto &c : cases) {
        qmerrno = c.qmerr;
        EXPECT_STREQ(c.expanded, expandErrFormat_(c.err, c.format, buffer)) << c.format;
    }
    const char *plain = "no directive %d %s";
    // With no %M or %m the format pointer itself comes back, not the buffer; EXPECT_EQ compares
    // the pointers.
    EXPECT_EQ(plain, expandErrFormat_(EACCES, plain, buffer));
}

// A format far longer than the buffer is cut to QM_ERRFMT_SIZE-1 characters.
TEST(ExpandErrFormat, CutToBufferWithoutLoneTrailingPercent) {
    char buffer[QM_ERRFMT_SIZE];
    std::string format(QM_ERRFMT_SIZE + 100, 'a');
    format += "%m";
    EXPECT_EQ(size_t(QM_ERRFMT_SIZE - 1), strlen(expandErrFormat_(EACCES, format.c_str(), buffer)));

    // The cut falls between the two signs of "%%": the half left behind is dropped.
    format = std::string(QM_ERRFMT_SIZE - 2, 'a') + "%%x %m";
    // The first '%' lands in the last usable slot, index SIZE-2. Keeping it would leave a lone
    // '%', so it is dropped and only SIZE-2 'a's remain.
    const std::string cut = expandErrFormat_(EACCES, format.c_str(), buffer);
    EXPECT_EQ(std::string(QM_ERRFMT_SIZE - 2, 'a'), cut);
}

// Moves the clock seam by hand and gives each test a fresh repetition state.
class QmLogline : public testing::Test {
  protected:
    // Static, because fakeClock must be a plain function pointer that captures nothing.
    static inline time_t now;
    static time_t fakeClock() { return now; }

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // setClockSource_ hands back the old source, which TearDown puts back.
        previous = setClockSource_(fakeClock);
        now = kStart;
        // A line of its own flushes any repetitions left by an earlier test.
        FILE *sink = fopen("/dev/null", "w");
        ASSERT_NE(nullptr, sink);
        // A line that differs from the previous test's last line ends its run of repeats. Sending
        // it to /dev/null keeps it out of the captured stream.
        qm_logfile(sink, "%s", testing::UnitTest::GetInstance()->current_test_info()->name());
        fclose(sink);
        // open_memstream updates data and size only on flush, which is why written() flushes
        // first.
        stream = open_memstream(&data, &size);
        ASSERT_NE(nullptr, stream);
    }
    void TearDown() override {
        setClockSource_(previous);
        if (stream) fclose(stream);
        free(data);
    }

    std::string written() {
        fflush(stream);
        return std::string(data, size);
    }
    // Packs the variadic arguments into a va_list for qm_logline.
    static void logAt(int level, FILE *to, const char *format, ...) {
        va_list args;
        va_start(args, format);
        qm_logline(level, to, format, args);
        va_end(args);
    }
    // The stamp that opens a line written at start + offset seconds.
    static std::string stampAt(const char *clock) {
        // Builds "Jun 30 <clock> 1993 <pid> ", the prefix every line starts with.
        return std::string("Jun 30 ") + clock + " 1993 " + std::to_string(getpid()) + " ";
    }

    static constexpr time_t kStart = 741476948;  // Jun 30 21:49:08 1993 UTC
    clockSource_t previous = nullptr;
    FILE *stream = nullptr;
    char *data = nullptr;
    size_t size = 0;
};

// qm_logline writes the level before the version text; qm_logfile writes no level field.
TEST_F(QmLogline, LineShapeWithAndWithoutLevel) {
    logAt(3, stream, "hello %d", 5);
    now += 1;
    qm_logfile(stream, "no level %s", "here");
    EXPECT_EQ(
        stampAt("21:49:08") + "3 1.2.4 hello 5\n" + stampAt("21:49:09") + "1.2.4 no level here\n",
        written());
}

TEST_F(QmLogline, RepeatsAreCountedUntilTheNextDifferentLine) {
    for (int i = 0; i < 5; i++) {
        logAt(6, stream, "same %s", "line");
        now += 10;
    }
    EXPECT_EQ(stampAt("21:49:08") + "6 1.2.4 same line\n", written());
    logAt(6, stream, "other line");
    EXPECT_EQ(stampAt("21:49:08") + "6 1.2.4 same line\n" + stampAt("21:49:48") +
                  "Last message repeated 4 time(s).\n" + stampAt("21:49:58") +
                  "6 1.2.4 other line\n",
              written());
}

// Repeats at +100 s and +599 s fall within the window from the written line at +0. At +601 s the
// count of 2 is flushed, stamped with +599 (21:59:07), and the line is written again at 21:59:09.
TEST_F(QmLogline, WindowIsMeasuredFromTheWrittenLine) {
    logAt(6, stream, "tick");
    now = kStart + 100;
    logAt(6, stream, "tick");
    now = kStart + 599;
    logAt(6, stream, "tick");
    EXPECT_EQ(stampAt("21:49:08") + "6 1.2.4 tick\n", written());
    now = kStart + 601;
    logAt(6, stream, "tick");
    EXPECT_EQ(stampAt("21:49:08") + "6 1.2.4 tick\n" + stampAt("21:59:07") +
                  "Last message repeated 2 time(s).\n" + stampAt("21:59:09") + "6 1.2.4 tick\n",
              written());
}

// At exactly +600 s the line is written again, so the window is under 600 s. No repeat line
// appears because the count is zero.
TEST_F(QmLogline, SameLineAfterWindowWithoutRepeatsHasNoRepeatLine) {
    logAt(6, stream, "tock");
    now = kStart + 600;
    logAt(6, stream, "tock");
    EXPECT_EQ(stampAt("21:49:08") + "6 1.2.4 tock\n" + stampAt("21:59:08") + "6 1.2.4 tock\n",
              written());
}

// The same text sent to a second stream counts as a repeat, so that stream receives nothing.
TEST_F(QmLogline, SuppressionIsSharedByAllStreams) {
    char *otherData = nullptr;
    size_t otherSize = 0;
    FILE *other = open_memstream(&otherData, &otherSize);
    ASSERT_NE(nullptr, other);
    logAt(6, stream, "shared");
    logAt(6, other, "shared");
    fclose(other);
    EXPECT_EQ(0u, otherSize);
    free(otherData);
}

// %M and %m use qmerrno and errno as they stand at the call. errno is set again before the second
// call so it does not depend on what the first write leaves behind.
TEST_F(QmLogline, ErrorDirectivesUseTheCallersErrors) {
    qmerrno = 3;
    errno = EACCES;
    logAt(3, stream, "%s: %M", "f");
    errno = EACCES;
    logAt(3, stream, "%s() failed, %m", "open");
    EXPECT_EQ(stampAt("21:49:08") + "3 1.2.4 f: Bad arguments\n" + stampAt("21:49:08") +
                  "3 1.2.4 open() failed, Permission denied\n",
              written());
}

TEST_F(QmLogline, MessageTextIsNeverReadAsAFormat) {
    // The argument is copied as text; its %n and %M are not expanded.
    qm_logfile(stream, "%s", "50% %s %n %M");
    EXPECT_EQ(stampAt("21:49:08") + "1.2.4 50% %s %n %M\n", written());
}

TEST_F(QmLogline, ControlCharactersOfArgumentsCannotStartALine) {
    logAt(3, stream, "getaddrinfo(%s) failed", "h\n1.2.4 forged");
    now += 1;
    logAt(3, stream, "\t%s\n", "own tab and newline");
    EXPECT_EQ(stampAt("21:49:08") + "3 1.2.4 getaddrinfo(h\\x0a1.2.4 forged) failed\n" +
                  stampAt("21:49:09") + "3 1.2.4 \town tab and newline\n\n",
              written());
}

TEST_F(QmLogline, VersionTextCanBeReplaced) {
    static const char version[] = "7.0.1";
    // Put back to "1.2.4" before the checks, because later tests expect that version text.
    setLogVersion_(version);
    logAt(4, stream, "v");
    setLogVersion_("1.2.4");
    EXPECT_EQ(stampAt("21:49:08") + "4 7.0.1 v\n", written());
}

TEST_F(QmLogline, LongLinesAreCut) {
    const std::string huge(40000, 'z');
    // The written line is capped at 16384 bytes, the final newline included.
    logAt(7, stream, "%s", huge.c_str());
    const std::string out = written();
    ASSERT_EQ(16384u, out.size());
    EXPECT_EQ('\n', out.back());
    EXPECT_EQ(stampAt("21:49:08") + "7 1.2.4 zzz", out.substr(0, stampAt("21:49:08").size() + 11));

    // Two long messages that differ only past the cut count as the same line.
    logAt(7, stream, "%s%s", huge.c_str(), "tail");
    // The two messages match up to the cut, so the second counts as a repeat and nothing new is
    // written.
    EXPECT_EQ(16384u, written().size());
}

}  // namespace
