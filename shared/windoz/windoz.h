// Recurring time windows in local time. A window with both days -1 is a
// daily window (a span of hours and minutes every day); any other is a
// weekly window from a weekday and time to a weekday and time. Weekday 0 is
// Sunday. A window whose end lies before its start wraps: over midnight for
// a daily window, over the end of the week for a weekly one.
#pragma once

struct TimeWindow {
    int fromDay;  // 0 to 6, or -1 with toDay -1: every day
    int fromHour;
    int fromMin;
    int toDay;
    int toHour;
    int toMin;
};

// The six values as texts, any of them absent (null); each text is the
// record's own (malloc) copy.
struct TimeWindowDef {
    char *fromDay;
    char *fromHour;
    char *fromMin;
    char *toDay;
    char *toHour;
    char *toMin;
};

// 0 when the definition is valid, -1 (logged at debug level) when not.
int windok(const TimeWindowDef *def);
// A new window (free()) from a valid definition; null when windok refuses it.
// Absent days give -1; a text that is not a number gives 0.
TimeWindow *mkwindoz_(const TimeWindowDef *def);
// 1 when the window is open now (local time, through the clock seam), else 0;
// a null window is always open.
int inwindoz(const TimeWindow *w);
// 0 when both windows are present and equal, else 1.
int cmpwindoz(const TimeWindow *a, const TimeWindow *b);
void cpwindoz(TimeWindow *dst, const TimeWindow *src);
// Logs the window at debug level; nothing for a null window.
void printwindoz(const char *label, const TimeWindow *w);
// Frees the six texts and the record; null does nothing.
void freewindozdef(TimeWindowDef *def);
