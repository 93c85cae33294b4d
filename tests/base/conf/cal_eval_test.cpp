// Calendar evaluation: the date arithmetic against the C library, the dates that expressions
// select within a window, and the upkeep of calendar records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/conf/calendar.h"
#include "base/conf/lang_runtime.h"
#include "base/core/clock.h"

namespace {

// Evaluates calendar expressions and date helpers under UTC, resetting the shared clock, lookup
// hook and set pool after each test.
class CalendarEval : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // With TZ set to UTC, calDateOf's view of a time matches gmtime and timegm below.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        setClockSource_(nullptr);
        calLookupHook = nullptr;
        // Returns the time sets the evaluations allocated, so tests do not see each other's.
        timFreeSetPool();
    }
    // The dates text selects from first to last.
    static std::vector<int> eval(const char *text, int first, int last) {
        // A parse failure is reported with yyerr. The dates array is allocated by the evaluator
        // and freed here along with the tree.
        calExpr *tree = calParseText(text, "alice");
        EXPECT_NE(nullptr, tree) << text << ": " << yyerr;
        int *dates = nullptr;
        const int n = calEvalToArray(tree, first, last, &dates);
        std::vector<int> out(dates, dates + n);
        free(dates);
        calFreeExpr(tree);
        return out;
    }
};

// Every day from 1970 to 2100 against gmtime and timegm: the packed date of a time, the week
// day, the day of the year, one day on and one day back.
TEST_F(CalendarEval, DateArithmeticAgreesWithTheCLibrary) {
    int previous = 0;
    int days = 0;
    // Starts at the epoch and steps one UTC day at a time, stopping once the year passes 2100.
    for (time_t t = 0;; t += 86400) {
        struct tm tm {};
        gmtime_r(&t, &tm);
        if (tm.tm_year + 1900 > 2100) break;
        const int year = tm.tm_year + 1900;
        // Months are 0-based. The packed date decodes as date/100%100 for the month and date%100
        // for the day, as the timegm check below relies on.
        const int date = calDate(year, tm.tm_mon, tm.tm_mday);
        // Thirteen hours into the day is still the same UTC date.
        ASSERT_EQ(date, calDateOf(t + 3600 * 13));
        ASSERT_EQ(tm.tm_wday, calWeekDay(tm.tm_mday, tm.tm_mon, year)) << date;
        ASSERT_EQ(tm.tm_yday + 1, calDayOfYear(tm.tm_mday, tm.tm_mon, year)) << date;
        if (previous) {
            ASSERT_EQ(date, calAddDays(previous, 1)) << previous;
            ASSERT_EQ(previous, calAddDays(date, -1)) << date;
        }
        struct tm back {};
        back.tm_year = year - 1900;
        back.tm_mon = date / 100 % 100;
        back.tm_mday = date % 100;
        ASSERT_EQ(t, timegm(&back));
        previous = date;
        days++;
    }
    // 131 years of 365 days plus 32 leap days (1972 to 2096; 2100 is not leap) gives 47847.
    EXPECT_EQ(47847, days);
    // Long steps agree with single ones.
    EXPECT_EQ(calDate(2100, 11, 31), calAddDays(calDate(1970, 0, 1), days - 1));
    EXPECT_EQ(calDate(1970, 0, 1), calAddDays(calDate(2100, 11, 31), -(days - 1)));
}

TEST_F(CalendarEval, DatesAndTheirTexts) {
    // Week days count from Sunday as 0, and 1 January 2000 was a Saturday, so 6.
    EXPECT_EQ(6, calWeekDay(1, 0, 2000));
    EXPECT_EQ(5, calWeekDay(1, 0, 2010));
    struct {
        int date, n, expected;
    } adds[] = {
        {calDate(2000, 1, 28), 1, calDate(2000, 1, 29)},
        {calDate(1900, 1, 28), 1, calDate(1900, 2, 1)},
        {calDate(2001, 0, 1), -1, calDate(2000, 11, 31)},
        {calDate(1700, 1, 28), 1, calDate(1700, 1, 29)},  // every fourth year up to 1752
        {calDate(2006, 5, 15), 0, calDate(2006, 5, 15)},
        {calDate(1905, 1, 29), 1, calDate(1905, 2, 1)},  // a date list's 29 February of 1905
        {calDate(1905, 1, 29), -1, calDate(1905, 1, 28)},
    };
    // 1900 is not leap, so 28 February steps to 1 March, while 1700 counts as leap. A 29 February
    // in 1905 steps forward to 1 March and back to 28 February.
    for (const auto &a : adds) EXPECT_EQ(a.expected, calAddDays(a.date, a.n)) << a.date << a.n;

    EXPECT_STREQ("Sat Jan  1 2000", calDateText(calDate(2000, 0, 1)));
    EXPECT_STREQ("Mon Jul 31 2006", calDateText(calDate(2006, 6, 31)));
    // Both 0 and CAL_NODATE print as a dash in a blank field of the usual width.
    EXPECT_STREQ("    -          ", calDateText(0));
    EXPECT_STREQ("    -          ", calDateText(CAL_NODATE));
    EXPECT_EQ(1230, calHourMinute(12, 30));
    // Seconds are dropped, so 12:30:59 gives 1230.
    EXPECT_EQ(1230, calHourMinuteOf(12 * 3600 + 30 * 60 + 59));

    EXPECT_EQ(1, calMonthsIn(calDate(2006, 1, 1), calDate(2006, 1, 28)));
    // Months touched are counted: December 2005, twelve in 2006 and January 2007 make 14.
    EXPECT_EQ(14, calMonthsIn(calDate(2005, 11, 31), calDate(2007, 0, 1)));
    // A start after the end gives 0 weeks.
    EXPECT_EQ(0, calWeeksIn(calDate(2006, 0, 2), calDate(2006, 0, 1)));
    // 2006-01-01 is a Sunday: one week to Saturday, two from Sunday on.
    EXPECT_EQ(1, calWeeksIn(calDate(2006, 0, 1), calDate(2006, 0, 7)));
    EXPECT_EQ(2, calWeeksIn(calDate(2006, 0, 1), calDate(2006, 0, 8)));
    EXPECT_EQ(2, calWeeksIn(calDate(2006, 0, 4), calDate(2006, 0, 9)));  // Wed to Mon
    // Weeks run Sunday to Saturday. 2006 begins and ends on a Sunday, giving 52 full weeks plus 31
    // December, which is 53.
    EXPECT_EQ(53, calWeeksIn(calDate(2006, 0, 1), calDate(2006, 11, 31)));
    // 27 and 28 February and 1 and 2 March make 4 days. A reversed range gives no set.
    timeSet *all = calAllDays(calDate(2006, 1, 27), calDate(2006, 2, 2));
    EXPECT_EQ(4, timSetCount(all));
    timSetRelease(all);
    EXPECT_EQ(nullptr, calAllDays(calDate(2006, 1, 2), calDate(2006, 1, 1)));
}

TEST_F(CalendarEval, RangeBounds) {
    struct {
        struct calNewRange spec;
        bool none;
        int n, start, end, step;
    } cases[] = {
        {{-1, -1, 1}, false, 5, 5, 5, 1},
        {{2, 9, 2}, false, 5, 2, 5, 2},
        {{-3, CAL_OPEN, 1}, false, 10, 8, 10, 1},
        {{0, 0, 0}, true, 7, 7, 0, 1},
    };
    for (const auto &c : cases) {
        int start, end, step;
        // The spec reads as start, end, step. For n=5, -1 gives 5. An end of 9 is clipped to 5.
        // For n=10, -3 gives 8 and CAL_OPEN gives 10. No spec gives start n, end 0, step 1.
        calRangeBounds(c.none ? nullptr : &c.spec, &start, &end, &step, c.n);
        EXPECT_EQ(c.start, start);
        EXPECT_EQ(c.end, end);
        EXPECT_EQ(c.step, step);
    }
}

int d(int y, int m, int day) {
    return calDate(y, m, day);
}

TEST_F(CalendarEval, SelectedDates) {
    using D = std::vector<int>;
    const int jan1 = d(2006, 0, 1), dec31 = d(2006, 11, 31);
    struct {
        const char *text;
        int first, last;
        D dates;
    } cases[] = {
        // 2006-01-01 is a Sunday.
        {"mon", jan1, d(2006, 0, 14), {d(2006, 0, 2), d(2006, 0, 9)}},
        {"!mon",
         jan1,
         d(2006, 0, 7),
         {jan1, d(2006, 0, 3), d(2006, 0, 4), d(2006, 0, 5), d(2006, 0, 6), d(2006, 0, 7)}},
        {"mon or mon", jan1, d(2006, 0, 7), {d(2006, 0, 2), d(2006, 0, 2)}},
        {"mon-wed and !tue", jan1, d(2006, 0, 7), {d(2006, 0, 2), d(2006, 0, 4)}},
        {"30-", d(2006, 0, 29), d(2006, 1, 2), {d(2006, 0, 30), d(2006, 0, 31)}},
        {"2006:*:fri(-1)",
         jan1,
         d(2006, 3, 30),
         {d(2006, 0, 27), d(2006, 1, 24), d(2006, 2, 31), d(2006, 3, 28)}},
        {"2006:feb:day(1,*,10)", jan1, dec31, {d(2006, 1, 1), d(2006, 1, 11), d(2006, 1, 21)}},
        {"2006:quarter(2):day(1), day(-1)", jan1, dec31, {d(2006, 3, 1), d(2006, 5, 30)}},
        {"2006:quarter(1,2,1):day(-1)", jan1, dec31, {d(2006, 2, 31), d(2006, 5, 30)}},
        {"2006:quarter:day(1)", jan1, dec31, {jan1, d(2006, 3, 1), d(2006, 6, 1), d(2006, 9, 1)}},
        {"2006:week(2):mon, sat", jan1, dec31, {d(2006, 0, 9), d(2006, 0, 14)}},
        {"2006:month(-1):day(1)", jan1, dec31, {d(2006, 11, 1)}},
        {"2006:2-3,11:1", jan1, dec31, {d(2006, 10, 1), d(2006, 1, 1), d(2006, 2, 1)}},
        {"fyear(2006):*:day(1)", d(2005, 0, 1), dec31, {}},  // filled in below
        {"fyear(2006):month(1):day(1)", d(2005, 0, 1), dec31, {d(2005, 7, 1)}},
        {"2005-2007:jan:day(1)", d(2006, 0, 1), d(2007, 11, 31), {jan1, d(2007, 0, 1)}},
        {"year(2005,*,2):jan:day(1)",
         d(2005, 0, 1),
         d(2008, 11, 31),
         {d(2005, 0, 1), d(2007, 0, 1)}},
        {"daterange(2006/2/10, 2006/3/5):day(1), day(-1)",
         jan1,
         dec31,
         {d(2006, 1, 10), d(2006, 2, 5)}},
        {"daterange(2006/2/10):month(2):day(1)", jan1, dec31, {d(2006, 2, 1)}},
        {"(2006/1/5, 2006/3/1, 2007/1/1)", jan1, dec31, {d(2006, 0, 5), d(2006, 2, 1)}},
        {"day(1,5,0)", jan1, dec31, {}},
        {"day(*,1,-1)", jan1, d(2006, 0, 3), {jan1, d(2006, 0, 2), d(2006, 0, 3)}},
    };
    // Expected dates are sorted before comparing, so results come back ascending. "mon or mon"
    // keeps both copies. Date lists use 1-based months. A step of 0 selects nothing, while a step
    // of -1 still walks every day.
    for (const auto &c : cases) {
        if (std::string(c.text) == "fyear(2006):*:day(1)") {
            // With the fiscal year starting in August, fiscal 2006 is August 2005 to July 2006.
            D months;
            for (int m = 7; m <= 11; m++) months.push_back(d(2005, m, 1));
            for (int m = 0; m <= 6; m++) months.push_back(d(2006, m, 1));
            // Built in order and compared unsorted, so the twelve months must come back in date
            // order.
            EXPECT_EQ(months, eval(c.text, c.first, c.last));
            continue;
        }
        D got = eval(c.text, c.first, c.last);
        D want = c.dates;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got) << c.text;
    }
}

// Named calendars the lookup hook serves; one of them names itself.
calRecord records[2];
// Serves the two named calendars; any other name gets null.
calRecord *lookupRecord(const char *name) {
    if (strcmp(name, "paydays") == 0) return &records[0];
    if (strcmp(name, "loop") == 0) return &records[1];
    return nullptr;
}
calHook recordHook{lookupRecord, nullptr};

// Noon on Monday 15 May 2006, so calToday is 15 May.
time_t fixedNow() {
    struct tm tm {};
    tm.tm_year = 2006 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 15;  // Monday 15 May 2006
    tm.tm_hour = 12;
    return timegm(&tm);
}

TEST_F(CalendarEval, RecordsAndReferences) {
    setClockSource_(fixedNow);
    calLookupHook = &recordHook;
    records[0] = calRecord{};
    records[0].expr = calParseText("15", nullptr);
    ASSERT_NE(nullptr, records[0].expr);
    records[1] = calRecord{};
    // Today itself is neither previous nor next: the 15th selects 15 April before and 15 June
    // after.
    EXPECT_EQ(&records[0], calUpdateRecord(&records[0], calToday()));
    EXPECT_EQ(1, records[0].status);
    EXPECT_EQ(d(2006, 3, 15), records[0].prevDate);
    EXPECT_EQ(d(2006, 5, 15), records[0].nextDate);

    // The days of a referenced calendar, and positions among them.
    EXPECT_EQ((std::vector<int>{d(2006, 1, 15), d(2006, 2, 15), d(2006, 3, 15)}),
              eval("paydays and !mon", d(2006, 1, 1), d(2006, 4, 31)));
    EXPECT_EQ((std::vector<int>{d(2006, 4, 15)}),
              eval("paydays(-1)", d(2006, 1, 1), d(2006, 4, 31)));

    // A calendar that names itself ends instead of recursing for ever.
    records[1].expr = calParseText("loop or mon", nullptr);
    ASSERT_NE(nullptr, records[1].expr);
    // "loop" refers to itself; the evaluation ends and still yields the window's Monday, 15 May.
    std::vector<int> mondays = eval("loop", d(2006, 4, 14), d(2006, 4, 20));
    ASSERT_FALSE(mondays.empty());
    EXPECT_EQ(d(2006, 4, 15), mondays.front());

    // An invalid record keeps its dates and is not handed out.
    calRecord invalid{};
    invalid.status = -1;
    invalid.prevDate = 11;
    invalid.nextDate = 22;
    // A status of -1 leaves the stored dates untouched.
    calUpdateRecord(&invalid, calToday());
    EXPECT_EQ(11, invalid.prevDate);
    EXPECT_EQ(22, invalid.nextDate);
    EXPECT_EQ(nullptr, calHoldRecord(&invalid));
    EXPECT_EQ(nullptr, calHoldRecord(nullptr));

    // Nothing selected before or after today.
    int previous, today, next;
    // A set holding only today leaves previous at 0 and next at CAL_NODATE.
    timeSet *set = timSetNode(d(2006, 4, 15));
    calNearestDates(set, &previous, &today, &next);
    EXPECT_EQ(0, previous);
    EXPECT_EQ(d(2006, 4, 15), today);
    EXPECT_EQ(CAL_NODATE, next);
    timSetRelease(set);

    calFreeExpr(records[1].expr);
    calFreeExpr(records[0].expr);
    auto *owned = static_cast<calRecord *>(calloc(1, sizeof(calRecord)));
    owned->name = strdup("x");
    owned->expr = calParseText("mon", nullptr);
    // The record, its strdup'd name and its parsed expression are released together, and a null
    // record is accepted.
    calFreeRecord(owned);
    calFreeRecord(nullptr);
}

TEST_F(CalendarEval, NoDatesLeaveNoArray) {
    calExpr *tree = calParseText("(2006/1/1)", nullptr);
    // dates is preset to a non-null value, so the test sees the evaluator store nullptr when
    // nothing is selected.
    int *dates = reinterpret_cast<int *>(&tree);
    // The only listed date, 1 January 2006, lies before the 2007 window.
    EXPECT_EQ(0, calEvalToArray(tree, d(2007, 0, 1), d(2007, 11, 31), &dates));
    EXPECT_EQ(nullptr, dates);
    calFreeExpr(tree);
}

}  // namespace
