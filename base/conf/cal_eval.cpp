// Date arithmetic of the calendar language, the evaluation of its trees into sets of dates,
// and the upkeep of calendar records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/conf/calendar.h"
#include "base/conf/lang_runtime.h"
#include "base/core/clock.h"

const char *const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const weekDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

// Rows are common and leap years; columns are months 0..11, matching the 0-based month in packed
// dates.
constexpr int kMonthDays[2][13] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
};

// The last year whose dates pack into an int below the no-date value.
constexpr int kMaxYear = (CAL_NODATE - 1 - 1131) / 10000 - 1;

// A calendar that names itself, directly or through others, ends here.
constexpr int kMaxReferenceDepth = 32;
// Nesting depth of calendar references now being evaluated, raised and lowered around each kind-11
// day item.
int referenceDepth = 0;

// Dates pack as year*10000 + month*100 + day with a 0-based month: 20240129 is 29 Feb 2024.
int yearOf(int date) {
    return date / 10000;
}
int monthOf(int date) {
    return date / 100 % 100;
}
int dayOf(int date) {
    return date % 100;
}

bool isLeap(int year) {
    // Julian rule up to 1752, Gregorian after it: 1700 counts as leap, 1800 does not, 2000 does.
    if (year > 1752) return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return year % 4 == 0;
}

int monthLength(int year, int month) {
    if (month < 0 || month > 11) return 0;
    return kMonthDays[isLeap(year) ? 1 : 0][month];
}

// Leap years from year 1 to year n.
int64_t leapsUpTo(int64_t n) {
    if (n < 1753) return n / 4;
    // After 1752 the century years from 1800 on are taken out and the 400-year ones from 2000 on
    // put back: n=1800 gives 450-1+0 = 449.
    return n / 4 - (n / 100 - 17) + (n / 400 - 4);
}

// Days from a fixed origin; consecutive for valid dates.
int64_t dayNumber(int date) {
    const int y = yearOf(date);
    // 1 Jan of year 1 is day 1, since calDayOfYear counts from 1.
    return 365 * static_cast<int64_t>(y - 1) + leapsUpTo(y - 1) +
           calDayOfYear(dayOf(date), monthOf(date), y);
}

int fromDayNumber(int64_t n) {
    // n/366+1 never passes the true year because no year has more than 366 days, so the loop only
    // has to step forward.
    int y = static_cast<int>(n / 366) + 1;
    while (dayNumber(calDate(y + 1, 0, 1)) <= n) y++;
    int64_t rest = n - dayNumber(calDate(y, 0, 1));
    int m = 0;
    while (m < 11 && rest >= monthLength(y, m)) rest -= monthLength(y, m++);
    return calDate(y, m, static_cast<int>(rest) + 1);
}

bool isValid(int date) {
    const int y = yearOf(date), d = dayOf(date);
    // A month outside 0..11 has length 0, so such a date is never valid.
    return y >= 1 && y <= kMaxYear && d >= 1 && d <= monthLength(y, monthOf(date));
}

int nextDay(int date) {
    const int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    if (d + 1 <= monthLength(y, m)) return calDate(y, m, d + 1);
    return m >= 11 ? calDate(y + 1, 0, 1) : calDate(y, m + 1, 1);
}

int previousDay(int date) {
    const int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    // The day is at least 2, so date-1 stays in the same month.
    if (d >= 2) return date - 1;
    if (m == 0) return calDate(y - 1, 11, 31);
    return calDate(y, m - 1, monthLength(y, m - 1));
}

int weekDayOf(int date) {
    return calWeekDay(dayOf(date), monthOf(date), yearOf(date));
}

int lastDayOfMonth(int year, int month) {
    return calDate(year, month, monthLength(year, month));
}

// An ascending list built by appending.
class SetBuilder {
  public:
    // Releases anything added but never taken, including what is left after a failure.
    ~SetBuilder() { timSetRelease(head_); }
    void add(int64_t value) {
        // After one failed allocation further values are dropped, and take returns null rather
        // than a partial list.
        if (failed_) return;
        timeSet *n = timSetNode(value);
        if (!n) {
            failed_ = true;
            return;
        }
        *tail_ = n;
        // tail_ always points at the last next pointer, so each append is constant time.
        tail_ = &n->next;
    }
    timeSet *take() {
        timeSet *out = failed_ ? nullptr : head_;
        // On failure the partial list is released here, leaving the builder empty and reusable.
        if (failed_) timSetRelease(head_);
        head_ = nullptr;
        tail_ = &head_;
        return out;
    }

  private:
    timeSet *head_ = nullptr;
    timeSet **tail_ = &head_;
    bool failed_ = false;
};

// The dates from first to last that keep(date, week day) selects.
timeSet *datesWhere(int first, int last, const std::function<bool(int, int)> &keep) {
    SetBuilder out;
    // A first date past its month's end (a date list's 29 February of 1905) starts the next day.
    while (first <= last && !isValid(first)) {
        // A year outside 1..kMaxYear yields null instead of stepping on without end.
        if (yearOf(first) < 1 || yearOf(first) > kMaxYear) return nullptr;
        first = nextDay(first);
    }
    if (last < first) return nullptr;
    // The week day is computed once and then advanced mod 7 together with the date.
    int wd = weekDayOf(first);
    // Days past kMaxYear end the walk even when last lies further on.
    for (int d = first; d <= last && yearOf(d) <= kMaxYear; d = nextDay(d), wd = (wd + 1) % 7)
        if (keep(d, wd)) out.add(d);
    return out.take();
}

// Calls visit for each position of the walk of spec against n. Positions outside 1..n select
// nothing anywhere, so the walk skips them instead of stepping through them; a zero step
// selects nothing rather than never ending.
void walkPositions(const struct calNewRange *spec, int n, const std::function<void(int)> &visit) {
    int start, end, step;
    calRangeBounds(spec, &start, &end, &step, n);
    if (step == 0) return;
    int64_t pos = start;
    if (step > 0) {
        // Jumps to the first step-aligned position ≥ 1: start -5, step 3 adds (6+2)/3*3 = 6,
        // giving 1.
        if (pos < 1) pos += (1 - pos + step - 1) / step * step;
        for (; pos <= end && pos <= n; pos += step) visit(static_cast<int>(pos));
    } else {
        // The step is widened before negating, so a most-negative int does not overflow.
        const int64_t down = -static_cast<int64_t>(step);
        // Drops to the first aligned position ≤ n: n 10, start 15, step -4 subtracts (5+3)/4*4 =
        // 8, giving 7.
        if (pos > n) pos -= (pos - n + down - 1) / down * down;
        for (; pos >= end && pos >= 1; pos -= down) visit(static_cast<int>(pos));
    }
}

// All positions 1..n when there is no spec.
void walkOrAll(const struct calNewRange *spec, int n, const std::function<void(int)> &visit) {
    if (spec) {
        walkPositions(spec, n, visit);
        return;
    }
    for (int i = 1; i <= n; i++) visit(i);
}

calNewPeriod *prependPeriod(calNewPeriod *list, int kind, int first, int last) {
    auto *p = static_cast<calNewPeriod *>(malloc(sizeof(calNewPeriod)));
    // When allocation fails the list comes back unchanged and the period is dropped.
    if (!p) return list;
    *p = {kind, first, last, list};
    return p;
}

// more's nodes go in front of list; the returned head is more's first node.
calNewPeriod *appendPeriods(calNewPeriod *list, calNewPeriod *more) {
    if (!more) return list;
    calNewPeriod *tail = more;
    while (tail->next) tail = tail->next;
    tail->next = list;
    return more;
}

void freePeriods(calNewPeriod *p) {
    while (p) {
        calNewPeriod *next = p->next;
        free(p);
        p = next;
    }
}

// Calendar year y, or the fiscal year ending in y.
calNewPeriod *yearPeriod(calNewPeriod *list, int kind, int y, bool fiscal) {
    if (y < 1 || y > kMaxYear) return list;
    // FY_MONTH 0 makes the fiscal year the calendar year.
    if (!fiscal || FY_MONTH == 0)
        return prependPeriod(list, kind, calDate(y, 0, 1), calDate(y, 11, 31));
    // With FY_MONTH 3 and y 2024 the period is 1 Apr 2023 to 31 Mar 2024.
    return prependPeriod(list, kind, calDate(y - 1, FY_MONTH, 1),
                         previousDay(calDate(y, FY_MONTH, 1)));
}

// The month that lies i-1 months after the first month of date, as (year, month).
void monthAfter(int date, int i, int *year, int *month) {
    // i counts from 1, so i=1 is date's own month; December 2023 with i=2 gives January 2024.
    const int64_t index = static_cast<int64_t>(yearOf(date)) * 12 + monthOf(date) + i - 1;
    *year = static_cast<int>(index / 12);
    *month = static_cast<int>(index % 12);
}

}  // namespace

// ---- Dates -----------------------------------------------------------------------------------

int calDate(int year, int month, int day) {
    // The month must already be 0-based: calDate(2024, 0, 1) is 20240001.
    return year * 10000 + month * 100 + day;
}

int calHourMinute(int hour, int minute) {
    return hour * 100 + minute;
}

int calDateOf(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm_mon is already 0-based, as packed dates need.
    return calDate(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday);
}

int calToday() {
    return calDateOf(clockNow_());
}

int calHourMinuteOf(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return calHourMinute(tm.tm_hour, tm.tm_min);
}

int calAddDays(int date, int n) {
    // A date past its month's end (29 February of a common year) steps one day at a time
    // until it is a real one; then the distance is covered at once.
    while (n != 0 && !isValid(date)) {
        // Out-of-range years return the date as it was.
        if (yearOf(date) < 1 || yearOf(date) > kMaxYear) return date;
        date = n > 0 ? nextDay(date) : previousDay(date);
        // Each single step counts toward the distance.
        n += n > 0 ? -1 : 1;
    }
    if (n == 0) return date;
    const int64_t target = dayNumber(date) + n;
    // A target outside the representable days returns the date unchanged.
    if (target < 1 || target > dayNumber(calDate(kMaxYear, 11, 31))) return date;
    return fromDayNumber(target);
}

int calDayOfYear(int day, int month, int year) {
    int c = day;
    // The sum stops at 12 months however large month is.
    for (int m = 0; m < month && m < 12; m++) c += monthLength(year, m);
    return c;
}

int calWeekDay(int day, int month, int year) {
    const int c = calDayOfYear(day, month, year);
    const int64_t d = year - 1;
    // 0 is Sunday, as in weekDayNames: 1 Jan 2024 gives e = 502+1 and r = (1 + 738760 + 503 - 371)
    // % 7 = 1, a Monday.
    int64_t e = d > 1700 ? d / 4 - d / 100 + 17 : d / 4;
    if (d > 1600) e += (year - 1601) / 400;
    const int64_t r = (c + static_cast<int64_t>(year) * 365 + e - 371) % 7;
    // The C++ remainder can be negative, so it is folded into 0..6.
    return static_cast<int>(r < 0 ? r + 7 : r);
}

const char *calDateText(int date) {
    // The static buffer is rewritten by every call, so the text must be used or copied before the
    // next one.
    static char text[64];
    // Zero, the no-date value, negative dates and bad months all print the same blank placeholder.
    if (date == 0 || date == CAL_NODATE || monthOf(date) > 11 || date < 0) {
        snprintf(text, sizeof text, "%s", "    -          ");
        return text;
    }
    snprintf(text, sizeof text, "%s %s %2d %d", weekDayNames[weekDayOf(date)],
             monthNames[monthOf(date)], dayOf(date), yearOf(date));
    return text;
}

int calMonthsIn(int first, int last) {
    // Both end months count: January to March of one year gives 3.
    return (yearOf(last) - yearOf(first)) * 12 + monthOf(last) - monthOf(first) + 1;
}

int calWeeksIn(int first, int last) {
    if (last < first) return 0;
    const int64_t steps = (dayNumber(last) - dayNumber(first)) / 7 + 1;
    // Counts Sunday-started weeks touched: Saturday to the Sunday 8 days later gives 8/7+1 = 2,
    // plus 1 because Sunday precedes Saturday, so 3.
    return static_cast<int>(steps) + (weekDayOf(last) < weekDayOf(first) ? 1 : 0);
}

timeSet *calAllDays(int first, int last) {
    return datesWhere(first, last, [](int, int) { return true; });
}

// ---- Evaluation ------------------------------------------------------------------------------

void calRangeBounds(const struct calNewRange *spec, int *start, int *end, int *step, int n) {
    // Without a spec, start n and end 0 with step 1 make walkPositions visit nothing.
    if (!spec) {
        *start = n;
        *end = 0;
        *step = 1;
        return;
    }
    *start = spec->start < 0 ? n + spec->start + 1 : spec->start;
    *end = spec->end < 0 ? n + spec->end + 1 : spec->end;
    // Only end is clipped to n; walkPositions deals with a start outside 1..n.
    if (*end > n) *end = n;
    *step = spec->step;
}

timeSet *calPickPositions(const struct calNewRange *spec, const timeSet *set) {
    std::vector<int64_t> all;
    // Positions are 1-based indexes in the set's own order.
    for (const timeSet *p = set; p; p = p->next) all.push_back(p->value);
    std::vector<int64_t> picked;
    walkPositions(spec, static_cast<int>(all.size()),
                  [&](int pos) { picked.push_back(all[static_cast<size_t>(pos) - 1]); });
    // Sorting and removing duplicates keeps the result ascending even after a descending walk.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    SetBuilder out;
    for (int64_t v : picked) out.add(v);
    return out.take();
}

calNewPeriod *calYearPeriods(int first, int last, const calYearItem *items) {
    calNewPeriod *periods = nullptr;
    for (const calYearItem *item = items; item; item = item->next) {
        switch (item->kind) {
            case 5: {
                if (!item->range) break;
                // Kind 5 is an explicit date range; only its end is clipped to last.
                const int end = std::min(item->range->end, last);
                if (item->range->start <= end)
                    periods = prependPeriod(periods, 5, item->range->start, end);
                break;
            }
            case 3:
            case 4:
                // Kinds 3 and 4 take every year from first's up to one past last's, kind 4 as
                // fiscal years.
                for (int y = yearOf(first); y <= yearOf(last) + 1; y++)
                    periods = yearPeriod(periods, item->kind, y, item->kind == 4);
                break;
            case 1:
            case 2:
                if (!item->range) break;
                // Kinds 1 and 2 pick year numbers as positions in 1..yearOf(last)+1, kind 1 as
                // fiscal years.
                walkPositions(item->range, yearOf(last) + 1, [&](int y) {
                    periods = yearPeriod(periods, item->kind, y, item->kind == 1);
                });
                break;
            default:
                break;
        }
    }
    return periods;
}

calNewPeriod *calMonthPeriods(const calNewPeriod *period, int m1, int m2) {
    calNewPeriod *out = nullptr;
    const int months = calMonthsIn(period->first, period->last);
    for (int i = 1; i <= months; i++) {
        int y, m;
        monthAfter(period->first, i, &y, &m);
        // Only months in m1..m2 within representable years become periods.
        if (m >= m1 && m <= m2 && y >= 1 && y <= kMaxYear)
            out = prependPeriod(out, 0, calDate(y, m, 1), lastDayOfMonth(y, m));
    }
    return out;
}

calNewPeriod *calNthMonthPeriod(const calNewPeriod *period, int i, int j) {
    const int months = calMonthsIn(period->first, period->last);
    if (i < 1 || i > months) return nullptr;
    // An end beyond the period's months is clipped to its last month.
    j = std::min(j, months);
    if (j < i) return nullptr;
    int y1, m1, y2, m2;
    monthAfter(period->first, i, &y1, &m1);
    monthAfter(period->first, j, &y2, &m2);
    if (y1 < 1 || y2 > kMaxYear) return nullptr;
    return prependPeriod(nullptr, 0, calDate(y1, m1, 1), lastDayOfMonth(y2, m2));
}

calNewPeriod *calNthWeekPeriod(const calNewPeriod *period, int i, int j) {
    if (j < i || !isValid(period->first)) return nullptr;
    // sunday is the day number of the Sunday starting first's week, so week 1 can begin before the
    // period: a period starting Wednesday opens week 1 three days earlier.
    const int64_t sunday = dayNumber(period->first) - weekDayOf(period->first);
    const int64_t from = sunday + 7 * static_cast<int64_t>(i - 1);
    const int64_t to = sunday + 7 * static_cast<int64_t>(j) - 1;
    if (from < 1 || to > dayNumber(calDate(kMaxYear, 11, 31))) return nullptr;
    return prependPeriod(nullptr, 0, fromDayNumber(from), fromDayNumber(to));
}

calNewPeriod *calMonthSpecPeriods(const calNewPeriod *year, const calMonthItem *items) {
    calNewPeriod *out = nullptr;
    // A kind-5 range has as many months as it spans; every other period is taken as 12.
    const int count = year->kind == 5 ? calMonthsIn(year->first, year->last) : 12;
    for (const calMonthItem *item = items; item; item = item->next) {
        const int kind = item->kind;
        // Kinds 0..11 name a single month.
        if (kind >= 0 && kind <= 11) {
            out = appendPeriods(out, calMonthPeriods(year, kind, kind));
        } else if (kind == 14) {
            if (item->range)
                walkPositions(item->range, 12, [&](int b) {
                    out = appendPeriods(out, calMonthPeriods(year, b - 1, b - 1));
                });
        } else if (kind == 15) {
            out = appendPeriods(out, calMonthPeriods(year, 0, 11));
        } else if (kind == 13) {
            // Kind 13 picks the b-th month of the period, and every month without a range.
            walkOrAll(item->range, count,
                      [&](int b) { out = appendPeriods(out, calNthMonthPeriod(year, b, b)); });
        } else if (kind == 12) {
            // Kind 12 picks the c-th week, out of 53 for non-range periods.
            const int weeks = year->kind == 5 ? calWeeksIn(year->first, year->last) : 53;
            walkOrAll(item->range, weeks,
                      [&](int c) { out = appendPeriods(out, calNthWeekPeriod(year, c, c)); });
        } else if (kind == 16 && item->range) {
            int start, end, step;
            calRangeBounds(item->range, &start, &end, &step, count);
            walkPositions(item->range, count, [&](int b) {
                // Each picked quarter b spans step quarters: step 1 with b 2 gives months 4..6,
                // step 2 with b 1 gives months 1..6.
                const int64_t i = 3 * static_cast<int64_t>(b) - 2;
                const int64_t j = 3 * (static_cast<int64_t>(b) + step) - 3;
                if (j >= i && i <= count)
                    out = appendPeriods(
                        out, calNthMonthPeriod(year, static_cast<int>(i),
                                               static_cast<int>(std::min<int64_t>(j, count))));
            });
        } else if (kind == 16) {
            // Without a range, kind 16 yields each consecutive quarter.
            for (int i = 1; i <= count; i += 3)
                out = appendPeriods(out, calNthMonthPeriod(year, i, i + 2));
        }
    }
    return out;
}

timeSet *calEvalDaySpec(int first, int last, const calDayItem *item) {
    if (!item) return nullptr;
    const int kind = item->kind;
    const struct calNewRange *spec = item->spec;
    timeSet *dates = nullptr;
    if (kind >= 0 && kind <= 6) {
        // Kinds 0..6 are a single week day, 0 being Sunday.
        dates = datesWhere(first, last, [kind](int, int wd) { return wd == kind; });
    } else if (kind == 7) {
        if (!spec) return nullptr;
        return datesWhere(first, last, [spec](int d, int) {
            // Kind 7 uses its spec as day-of-month bounds, not positions, and returns without
            // position picking.
            return dayOf(d) >= spec->start && dayOf(d) <= spec->end;
        });
    } else if (kind == 8) {
        if (!spec) return nullptr;
        return datesWhere(first, last, [spec](int, int wd) {
            // Kind 8 takes its week days 1-based, so 1 is Sunday.
            return wd >= spec->start - 1 && wd <= spec->end - 1;
        });
    } else if (kind == 9 || kind == 10) {
        dates = calAllDays(first, last);
        // Kind 9 goes on to position picking, while kind 10 keeps every day.
        if (kind == 10) return dates;
    } else if (kind == 11) {
        // Kind 11 evaluates another calendar; past the depth limit it yields null, which ends
        // circular references.
        if (!item->record || referenceDepth >= kMaxReferenceDepth) return nullptr;
        referenceDepth++;
        dates = calEvalExpr(first, last, item->record->expr);
        referenceDepth--;
    } else {
        return nullptr;
    }
    if (!spec) return dates;
    // The spec picks among the dates found, as positions: -1 gives the last one, such as a month's
    // last Monday.
    timeSet *picked = calPickPositions(spec, dates);
    timSetRelease(dates);
    return picked;
}

timeSet *calEvalLeaf(int first, int last, const calLeaf *leaf) {
    if (!leaf) return nullptr;
    // Without years, the whole window is one calendar-year period.
    calNewPeriod *years = leaf->years ? calYearPeriods(first, last, leaf->years)
                                      : prependPeriod(nullptr, 3, first, last);
    timeSet *result = nullptr;
    for (const calNewPeriod *p = years; p; p = p->next) {
        if (leaf->months) {
            calNewPeriod *months = calMonthSpecPeriods(p, leaf->months);
            timeSet *inYear = nullptr;
            for (const calNewPeriod *m = months; m; m = m->next)
                for (const calDayItem *d = leaf->days; d; d = d->next)
                    inYear = timSetMerge(inYear, calEvalDaySpec(m->first, m->last, d));
            freePeriods(months);
            // Clipping to the year is needed because week periods can start or end outside it.
            result = timSetMerge(result, timSetClip(p->first, p->last, inYear));
        } else {
            for (const calDayItem *d = leaf->days; d; d = d->next)
                result = timSetMerge(result, calEvalDaySpec(p->first, p->last, d));
        }
    }
    freePeriods(years);
    return result;
}

timeSet *calEvalExpr(int first, int last, const calExpr *expr) {
    if (!expr) return nullptr;
    switch (expr->kind) {
        case CAL_EXPR_DATES:
            // Date lists are clipped to the window like every other result.
            return timSetClip(first, last, timSetFromChain(expr->dates));
        case CAL_EXPR_LEAF:
            return timSetClip(first, last, calEvalLeaf(first, last, expr->leaf));
        case CAL_EXPR_NOT:
            // NOT is the complement within first..last.
            return timSetSubtract(calAllDays(first, last), calEvalExpr(first, last, expr->left));
        case CAL_EXPR_AND:
            return timSetIntersect(calEvalExpr(first, last, expr->left),
                                   calEvalExpr(first, last, expr->right));
        case CAL_EXPR_OR:
            return timSetMerge(calEvalExpr(first, last, expr->left),
                               calEvalExpr(first, last, expr->right));
        case CAL_EXPR_MINUS:
            return timSetSubtract(calEvalExpr(first, last, expr->left),
                                  calEvalExpr(first, last, expr->right));
        default:
            return nullptr;
    }
}

int calEvalToArray(const calExpr *expr, int first, int last, int **array) {
    timeSet *dates = calEvalExpr(first, last, expr);
    const int n = timSetCount(dates);
    *array = nullptr;
    // An empty result leaves the array null and returns 0.
    if (n == 0) return 0;
    int *out = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n)));
    if (!out) {
        // calerrno 7 marks an allocation failure; the count returned is still 0.
        calerrno = 7;
        timSetRelease(dates);
        return 0;
    }
    int i = 0;
    for (const timeSet *p = dates; p; p = p->next) out[i++] = static_cast<int>(p->value);
    timSetRelease(dates);
    *array = out;
    return n;
}

// ---- Records ---------------------------------------------------------------------------------

void calNearestDates(const timeSet *set, int *previous, int *today, int *next) {
    // The set must be ascending: previous keeps the last date before today.
    const int now = calToday();
    *previous = 0;
    *today = 0;
    *next = CAL_NODATE;
    for (; set; set = set->next) {
        const int d = static_cast<int>(set->value);
        if (d == now) {
            *today = d;
        } else if (d < now) {
            *previous = d;
        } else {
            *next = d;
            // Stops at the first date after today, so next is the nearest one.
            break;
        }
    }
}

calRecord *calUpdateRecord(calRecord *record, int date) {
    // A record with status -1 is returned untouched.
    if (!record || record->status == -1) return record;
    const int y = yearOf(date);
    // The window runs from 1 Jan of the year before date's year to 31 Dec two years after it.
    timeSet *dates = calEvalExpr(calDate(y - 1, 0, 1), calDate(y + 2, 11, 31), record->expr);
    int previous, today, next;
    calNearestDates(dates, &previous, &today, &next);
    timSetRelease(dates);
    record->prevDate = previous;
    // With no later date nextDate is stored as 0, not the no-date value.
    record->nextDate = next == CAL_NODATE ? 0 : next;
    record->status = today ? 1 : 0;
    return record;
}

calRecord *calHoldRecord(calRecord *record) {
    // Records with status -1 are refused and get no reference.
    if (!record || record->status == -1) return nullptr;
    record->refCount++;
    return record;
}

void calFreeRecord(calRecord *record) {
    if (!record) return;
    free(record->name);
    free(record->texts[0]);
    free(record->texts[1]);
    calFreeExpr(record->expr);
    free(record);
}

void calFreeLeaf(calLeaf *leaf) {
    if (!leaf) return;
    for (calYearItem *y = leaf->years; y;) {
        calYearItem *next = y->next;
        free(y->range);
        free(y);
        y = next;
    }
    for (calMonthItem *m = leaf->months; m;) {
        calMonthItem *next = m->next;
        free(m->range);
        free(m);
        m = next;
    }
    for (calDayItem *d = leaf->days; d;) {
        calDayItem *next = d->next;
        free(d->name);
        free(d->spec);
        free(d);
        d = next;
    }
    free(leaf);
}

void calFreeExpr(calExpr *expr) {
    if (!expr) return;
    switch (expr->kind) {
        case CAL_EXPR_DATES:
            timSetRelease(expr->dates);
            break;
        case CAL_EXPR_LEAF:
            if (expr->leaf)
                for (calDayItem *d = expr->leaf->days; d; d = d->next) {
                    // Referenced calendars are handed back through the hook, and the pointer
                    // cleared, before the leaf is freed.
                    if (d->kind == 11 && d->record && calLookupHook && calLookupHook->release)
                        calLookupHook->release(d->record);
                    d->record = nullptr;
                }
            calFreeLeaf(expr->leaf);
            break;
        default:
            // NOT, AND, OR and MINUS free both children; a missing child is null and ends at once.
            calFreeExpr(expr->left);
            calFreeExpr(expr->right);
            break;
    }
    free(expr);
}
