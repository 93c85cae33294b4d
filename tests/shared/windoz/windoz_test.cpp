// Time windows: validation of the texts and whether a window is open at a
// given local time (the clock seam stands still, the zone is fixed).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "shared/rt/clock.h"
#include "shared/windoz/windoz.h"
#include "tests/shared/log_capture.h"

namespace {

// A zone three hours east of UTC without summer time: a window evaluated in
// UTC instead of local time is off by three hours.
class WindozTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "XYZ-3", 1);
        // tzset makes mktime and the window checks read the new TZ.
        tzset();
    }
    void TearDown() override {
        // Lets the clock run again and puts the default zone back for later tests.
        zor_clock_release();
        unsetenv("TZ");
        tzset();
    }
    // Stands the clock at local weekday `day` (0 Sunday), hour and minute of
    // the week that begins on Sunday 4 January 2026.
    static void at(int day, int hour, int min) {
        struct tm t {};
        // Years count from 1900, so 126 is 2026. tm_mday 4 to 10 covers Sunday to Saturday of that
        // week.
        t.tm_year = 126;
        t.tm_mon = 0;
        t.tm_mday = 4 + day;
        t.tm_hour = hour;
        t.tm_min = min;
        // The zone has no summer time, so mktime must not shift the hour.
        t.tm_isdst = 0;
        const time_t when = mktime(&t);
        // mktime fills tm_wday, so this guards the date arithmetic.
        ASSERT_EQ(day, t.tm_wday);
        zor_clock_set(when);
    }
};

// Sunday is 0, the same numbering as tm_wday.
enum { SUN, MON, TUE, WED, THU, FRI, SAT };

struct OpenCase {
    const char *what;
    TimeWindow w;
    int day, hour, min;
    int open;
};

// A day of -1 means every day. Starts are open and ends are closed. When start and end are equal
// the window is always open. An end earlier than the start on the same day opens everything except
// the span from end to start.
TEST_F(WindozTest, OpenAtLocalTimes) {
    const TimeWindow monToWed = {MON, 8, 0, WED, 17, 0};
    const TimeWindow friToMon = {FRI, 0, 0, MON, 0, 0};
    const TimeWindow wedEvening = {WED, 17, 0, WED, 8, 0};
    const TimeWindow wedDay = {WED, 8, 0, WED, 17, 0};
    const TimeWindow wedNone = {WED, 9, 0, WED, 9, 0};
    const TimeWindow hour1030to1015 = {-1, 10, 30, -1, 10, 15};
    const TimeWindow nineToNine = {-1, 9, 0, -1, 9, 0};
    const TimeWindow night = {-1, 22, 0, -1, 6, 0};
    const TimeWindow quarter = {-1, 9, 15, -1, 9, 45};
    const TimeWindow noTimes = {-1, -1, -1, -1, -1, -1};
    const OpenCase cases[] = {
        {"weekly before start", monToWed, MON, 7, 59, 0},
        {"weekly at start", monToWed, MON, 8, 0, 1},
        {"weekly middle day", monToWed, TUE, 3, 0, 1},
        {"weekly last minute", monToWed, WED, 16, 59, 1},
        {"weekly at end", monToWed, WED, 17, 0, 0},
        {"weekly after end day", monToWed, THU, 12, 0, 0},
        {"weekly before start day", monToWed, SUN, 12, 0, 0},
        {"wrapping week: Saturday", friToMon, SAT, 12, 0, 1},
        {"wrapping week: Sunday night", friToMon, SUN, 23, 59, 1},
        {"wrapping week: Monday at end", friToMon, MON, 0, 0, 0},
        {"wrapping week: Wednesday", friToMon, WED, 12, 0, 0},
        {"same day, end before start: before the gap", wedEvening, WED, 7, 59, 1},
        {"same day, end before start: gap begins", wedEvening, WED, 8, 0, 0},
        {"same day, end before start: gap ends", wedEvening, WED, 16, 59, 0},
        {"same day, end before start: after the gap", wedEvening, WED, 17, 0, 1},
        {"same day, end before start: other day", wedEvening, THU, 12, 0, 1},
        {"same day span: inside", wedDay, WED, 8, 0, 1},
        {"same day span: at end", wedDay, WED, 17, 0, 0},
        {"same day span: other day", wedDay, THU, 10, 0, 0},
        {"same day, start equals end", wedNone, MON, 3, 0, 1},
        {"daily same hour wrapped: before gap", hour1030to1015, TUE, 10, 14, 1},
        {"daily same hour wrapped: gap begins", hour1030to1015, TUE, 10, 15, 0},
        {"daily same hour wrapped: gap ends", hour1030to1015, TUE, 10, 29, 0},
        {"daily same hour wrapped: after gap", hour1030to1015, TUE, 10, 30, 1},
        {"daily start equals end", nineToNine, FRI, 9, 0, 1},
        {"daily start equals end, other hour", nineToNine, FRI, 15, 0, 1},
        {"over midnight: start", night, MON, 22, 0, 1},
        {"over midnight: before midnight", night, MON, 23, 59, 1},
        {"over midnight: small hours", night, TUE, 3, 0, 1},
        {"over midnight: last minute", night, TUE, 5, 59, 1},
        {"over midnight: end", night, TUE, 6, 0, 0},
        {"over midnight: noon", night, TUE, 12, 0, 0},
        {"over midnight: just before", night, TUE, 21, 59, 0},
        {"within one hour: start", quarter, SAT, 9, 15, 1},
        {"within one hour: last minute", quarter, SAT, 9, 44, 1},
        {"within one hour: end", quarter, SAT, 9, 45, 0},
        {"within one hour: next hour", quarter, SAT, 10, 20, 0},
        {"no times: not on the ring", noTimes, SAT, 10, 20, 1},
    };
    for (const OpenCase &c : cases) {
        at(c.day, c.hour, c.min);
        EXPECT_EQ(c.open, inwindoz(&c.w)) << c.what;
    }
    // A missing window counts as open.
    EXPECT_EQ(1, inwindoz(nullptr));
}

// Copies each text to the heap so freewindozdef can free it; a null text stays null.
char *text(const char *s) {
    return s ? strdup(s) : nullptr;
}

TimeWindowDef *def(const char *fd, const char *fh, const char *fm, const char *td, const char *th,
                   const char *tm) {
    // calloc zeroes the whole definition before the six texts are set.
    auto *d = static_cast<TimeWindowDef *>(calloc(1, sizeof(TimeWindowDef)));
    *d = {text(fd), text(fh), text(fm), text(td), text(th), text(tm)};
    return d;
}

// Text that is not a number reads as 0. A day must lie within 0 to 6, an hour below 24 and a
// minute below 60. Days and times each have to be given on both sides or on neither.
TEST_F(WindozTest, DefinitionsAreValidatedAndBuilt) {
    zor_openlog_syslog("windoztest", "LOG_DEBUG");
    struct {
        const char *what;
        TimeWindowDef *d;
        const char *message;  // null when valid
        TimeWindow built;
    } cases[] = {
        {"weekly", def("1", "8", "00", "3", "17", "0"), nullptr, {1, 8, 0, 3, 17, 0}},
        {"daily", def(nullptr, "22", "0", nullptr, "6", "0"), nullptr, {-1, 22, 0, -1, 6, 0}},
        {"no times at all",
         def("2", nullptr, nullptr, "4", nullptr, nullptr),
         nullptr,
         {2, -1, -1, 4, -1, -1}},
        {"text that is no number", def("x", "8", "0", "1", "9", "0"), nullptr, {0, 8, 0, 1, 9, 0}},
        {"start day without end day",
         def("2", "8", "0", nullptr, "9", "0"),
         "windok(): invalid start/end day configuration.",
         {}},
        {"day 7",
         def("1", "8", "0", "7", "9", "0"),
         "windok(): invalid start/end day configuration.",
         {}},
        {"hour 24",
         def(nullptr, "24", "0", nullptr, "9", "0"),
         "windok(): invalid start/end time configuration.",
         {}},
        {"minute 60",
         def(nullptr, "8", "0", nullptr, "9", "60"),
         "windok(): invalid start/end time configuration.",
         {}},
        {"one time missing",
         def(nullptr, "8", "0", nullptr, nullptr, "0"),
         "windok(): invalid start/end time configuration.",
         {}},
        {"huge hour",
         def(nullptr, "99999999999999999999", "0", nullptr, "9", "0"),
         "windok(): invalid start/end time configuration.",
         {}},
    };
    for (auto &c : cases) {
        SyslogCapture log;
        TimeWindow *w = mkwindoz_(c.d);
        // On a refusal mkwindoz_ returns null and logs two lines: windok's reason and its own
        // failure.
        if (c.message) {
            EXPECT_EQ(nullptr, w) << c.what;
            EXPECT_EQ(-1, windok(c.d)) << c.what;
            EXPECT_TRUE(log.logged(c.message)) << c.what;
            EXPECT_TRUE(log.logged("mkwindoz_(): failed because of invalid window definition."));
        } else {
            ASSERT_NE(nullptr, w) << c.what;
            EXPECT_EQ(0, cmpwindoz(w, &c.built)) << c.what;
        }
        // The built window is released with free, and the definition with its texts through
        // freewindozdef.
        free(w);
        freewindozdef(c.d);
    }
    zor_closelog();
}

TEST_F(WindozTest, CompareCopyAndLog) {
    const TimeWindow a = {1, 8, 0, 3, 17, 0};
    TimeWindow b{};
    cpwindoz(&b, &a);
    EXPECT_EQ(0, cmpwindoz(&a, &a));
    EXPECT_EQ(0, cmpwindoz(&a, &b));
    // A null on either side compares as different, and so does a single differing field.
    EXPECT_EQ(1, cmpwindoz(&a, nullptr));
    EXPECT_EQ(1, cmpwindoz(nullptr, &a));
    b.toMin = 1;
    EXPECT_EQ(1, cmpwindoz(&a, &b));

    zor_openlog_syslog("windoztest", "LOG_DEBUG");
    SyslogCapture log;
    printwindoz("lend", &a);
    printwindoz("none", nullptr);
    zor_closelog();
    // A null window logs nothing, so only the "lend" line is captured.
    ASSERT_EQ(1u, log.texts().size());
    // Minutes are printed without padding: 0, not 00.
    EXPECT_NE(std::string::npos, log.texts()[0].find("printwindoz: lend: start 1 8:0 end 3 17:0"));
}

}  // namespace
