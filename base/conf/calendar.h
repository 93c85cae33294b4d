// The calendar language: texts that select days (dates, days of the month, week days, weeks,
// months and quarters of calendar or fiscal years, other calendars by name) combined with and,
// or, ! and brackets; its parser builds an expression tree. The tree's evaluation into dates,
// the date arithmetic and the calendar records' upkeep follow below.
//
// and/or have equal precedence and group to the right: "a and b or c" is "a and (b or c)";
// "!" takes everything to its right up to the closing bracket or the end.
#pragma once

#include <ctime>

#include "base/conf/time_sets.h"

inline constexpr int CAL_NODATE = 2147483647;  // as is 0: no date
inline constexpr int CAL_OPEN = 2147483647;    // the end of an open range, the value "*"

// ---- The expression tree ---------------------------------------------------------------------
struct calNewRange {
    int start;
    int end;
    int step;
};

enum {
    CAL_EXPR_LEAF = 0,
    CAL_EXPR_NOT = 1,
    CAL_EXPR_AND = 2,
    CAL_EXPR_OR = 3,
    CAL_EXPR_MINUS = 4,
    CAL_EXPR_DATES = 5,
};

struct calLeaf;
struct calExpr {
    int kind;
    calExpr *left;   // the operand of NOT, the first of AND, OR and MINUS
    calExpr *right;  // the second operand
    calLeaf *leaf;   // kind 0
    timeSet *dates;  // kind 5
};

// Year items: 1 fiscal years in the range, 2 calendar years in the range, 3 every calendar
// year, 4 every fiscal year, 5 the dates from the range's start date to its end date.
struct calYearItem {
    int kind;
    calNewRange *range;
    calYearItem *next;
};

// Month items: 0 to 11 that month, 12 weeks, 13 months and 16 quarters of the year at the
// range's positions (all without a range), 14 the months 1 to 12 of the range, 15 every month.
struct calMonthItem {
    int kind;
    calNewRange *range;
    calMonthItem *next;
};

struct calRecord;

// Day items: 0 to 6 that week day (0 Sunday), 7 days of the month from start to end, 8 week
// days from start-1 to end-1, 9 and 10 every day, 11 the days of a referenced calendar. spec
// keeps the matching days at its positions (for 7 and 8 it is the range itself).
struct calDayItem {
    int kind;
    calRecord *record;  // kind 11, with a reference held
    char *name;         // kind 11
    calNewRange *spec;
    calDayItem *next;
};

struct calLeaf {
    calYearItem *years;
    calMonthItem *months;
    calDayItem *days;
};

// A named calendar as the embedding program keeps it.
struct calRecord {
    char *name;
    char *texts[2];
    int refCount;
    int status;    // -1 invalid, else 1 when today is selected and 0 when not
    int prevDate;  // the last selected date before today, 0 for none
    int nextDate;  // the first selected date after today, 0 for none
    calExpr *expr;
};

// How the parser finds the calendars a text names, and gives back their references.
struct calHook {
    calRecord *(*lookup)(const char *name);
    void (*release)(calRecord *record);
};
extern calHook *calLookupHook;  // null unless the embedding program sets it

extern int calmaxdepth;

// ---- Parsing ---------------------------------------------------------------------------------
inline constexpr int CAL_PARSE_BUILD = 2;

// Parses text for user; the tree (the caller's, freed with calFreeExpr), or null with the
// reason in yyerr and calerrno (1 year, 2 month, 3 day, 4 calendar, 5 syntax, 7 memory).
calExpr *calParseText(const char *text, const char *user);
// Parses yybuff: 0 when accepted, 1 on a syntax error. Only CAL_PARSE_BUILD stores a tree.
int calParse(calExpr **result, int mode);

calNewRange *calNewRange(int start, int end, int step);
calYearItem *calNewYearNode(int kind, struct calNewRange *range, calYearItem *next);
calMonthItem *calNewMonthNode(int kind, struct calNewRange *range, calMonthItem *next);
calDayItem *calNewDayNode(int kind, struct calNewRange *range, calDayItem *next);
calLeaf *calNewLeaf();

// A number-range list as the parser collects it.
struct calRangeChain {
    int start;
    int end;
    calRangeChain *next;
};
void calFreeChain(calRangeChain *chain);
// One item per range ({start, end, 1}: days of kind 7, months of kind 14, years of kind 2), in
// reverse order; the chain is freed.
calDayItem *calDayRanges(calRangeChain *chain);
calMonthItem *calMonthRanges(calRangeChain *chain);
calYearItem *calYearRanges(calRangeChain *chain);

void calFreeExpr(calExpr *expr);
void calFreeLeaf(calLeaf *leaf);

// ---- Dates -----------------------------------------------------------------------------------
// A date is year*10000 + month*100 + day, the month from 0 (January) to 11, the day from 1.
extern const char *const monthNames[12];
extern const char *const weekDayNames[7];
inline constexpr int FY_MONTH = 7;  // fiscal year Y runs from 1 August of Y-1 to 31 July of Y

int calDate(int year, int month, int day);
int calHourMinute(int hour, int minute);
int calDateOf(time_t t);  // local dates and times
int calToday();
int calHourMinuteOf(time_t t);
int calAddDays(int date, int n);
int calDayOfYear(int day, int month, int year);
int calWeekDay(int day, int month, int year);  // 0 Sunday
const char *calDateText(int date);             // static, valid until the next call
int calMonthsIn(int first, int last);
int calWeeksIn(int first, int last);
timeSet *calAllDays(int first, int last);

// ---- Evaluation ------------------------------------------------------------------------------
struct calNewPeriod {
    int kind;
    int first;
    int last;
    calNewPeriod *next;
};

timeSet *calEvalExpr(int first, int last, const calExpr *expr);
timeSet *calEvalLeaf(int first, int last, const calLeaf *leaf);
calNewPeriod *calYearPeriods(int first, int last, const calYearItem *items);
calNewPeriod *calMonthSpecPeriods(const calNewPeriod *year, const calMonthItem *items);
calNewPeriod *calMonthPeriods(const calNewPeriod *period, int m1, int m2);
calNewPeriod *calNthMonthPeriod(const calNewPeriod *period, int i, int j);
calNewPeriod *calNthWeekPeriod(const calNewPeriod *period, int i, int j);
timeSet *calEvalDaySpec(int first, int last, const calDayItem *item);
// The dates of set at the spec's 1-based positions; set is left to the caller.
timeSet *calPickPositions(const struct calNewRange *spec, const timeSet *set);
void calRangeBounds(const struct calNewRange *spec, int *start, int *end, int *step, int n);
// Evaluates into a new array (null for none); the number of dates. calerrno 7 without memory.
int calEvalToArray(const calExpr *expr, int first, int last, int **array);

calRecord *calUpdateRecord(calRecord *record, int date);
void calNearestDates(const timeSet *set, int *previous, int *today, int *next);
calRecord *calHoldRecord(calRecord *record);
void calFreeRecord(calRecord *record);
