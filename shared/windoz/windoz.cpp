#include "shared/windoz/windoz.h"

#include <climits>
#include <cstdlib>
#include <ctime>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/list.h"
#include "shared/rt/zor_assert.h"

namespace {

// The decimal value of a window text: -1 when absent, 0 when not a number.
// Out-of-range values are clamped so that validation refuses them.
int windozValue(const char *text) {
    if (!text) return -1;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool inRange(int v, int low, int high) {
    return v >= low && v <= high;
}

// An entry of a ring: the list links first, then the value it stands for.
struct RingEntry {
    list_ *forw;
    list_ *back;
    int value;
};

// The days (0 to 6) and hours (0 to 23) rings, walked in increasing order and
// on from the last entry to the first. Built once, kept for the process.
struct Rings {
    list_ *days;
    list_ *hours;
};

list_ *makeRing(const char *name, int count) {
    list_ *ring = listmake(name);
    for (int v = 0; v < count; v++) {
        auto *e = static_cast<RingEntry *>(calloc(1, sizeof(RingEntry)));
        ZOR_ASSERT(e != nullptr);
        e->value = v;
        listpush(ring, e);
    }
    return ring;
}

const Rings &rings() {
    static const Rings r = {makeRing("days", 7), makeRing("hours", 24)};
    return r;
}

RingEntry *following(const list_ *ring, const RingEntry *e) {
    list_ *next = e->forw;
    if (next == ring) next = ring->forw;  // past the last entry back to the first
    return reinterpret_cast<RingEntry *>(next);
}

// One walk from the ring's first entry locates the entries of the three
// values; an entry not found stays null.
struct Located {
    RingEntry *from = nullptr;
    RingEntry *to = nullptr;
    RingEntry *now = nullptr;
};

Located locate(const list_ *ring, int from, int to, int now) {
    Located l;
    for (list_ *p = ring->forw; p != ring; p = p->forw) {
        auto *e = reinterpret_cast<RingEntry *>(p);
        if (e->value == from) l.from = e;
        if (e->value == to) l.to = e;
        if (e->value == now) l.now = e;
        if (l.from && l.to && l.now) break;
    }
    return l;
}

// Walking forward from the entry after the start, whether the current entry
// comes before the end entry.
bool nowBeforeEnd(const list_ *ring, const Located &l) {
    const RingEntry *e = following(ring, l.from);
    for (int steps = 0; steps <= ring->num; steps++, e = following(ring, e)) {
        if (e == l.now) return true;
        if (e == l.to) return false;
    }
    return false;
}

// Hour-and-minute comparison: a before b.
bool before(int ah, int am, int bh, int bm) {
    return ah < bh || (ah == bh && am < bm);
}

int weekly(const TimeWindow *w, int day, int hour, int min) {
    const list_ *ring = rings().days;
    Located l = locate(ring, w->fromDay, w->toDay, day);
    if (!l.from || !l.to || !l.now) return 1;
    const bool afterStart = !before(hour, min, w->fromHour, w->fromMin);
    const bool beforeEnd = before(hour, min, w->toHour, w->toMin);
    if (w->fromDay == w->toDay) {
        if (before(w->fromHour, w->fromMin, w->toHour, w->toMin))
            return day == w->fromDay && afterStart && beforeEnd;
        if (w->fromHour == w->toHour && w->fromMin == w->toMin) return 1;
        // Closed only on that day, from the end time up to the start time.
        return !(day == w->fromDay && !beforeEnd && !afterStart);
    }
    if (day == w->fromDay) return afterStart;
    if (day == w->toDay) return beforeEnd;
    return nowBeforeEnd(ring, l);
}

int daily(const TimeWindow *w, int hour, int min) {
    const list_ *ring = rings().hours;
    Located l = locate(ring, w->fromHour, w->toHour, hour);
    if (!l.from || !l.to || !l.now) return 1;
    if (w->fromHour == w->toHour) {
        if (w->fromMin < w->toMin)
            return hour == w->fromHour && min >= w->fromMin && min < w->toMin;
        if (w->fromMin == w->toMin) return 1;
        return !(hour == w->fromHour && min >= w->toMin && min < w->fromMin);
    }
    if (hour == w->fromHour) return min >= w->fromMin;
    if (hour == w->toHour) return min < w->toMin;
    return nowBeforeEnd(ring, l);
}

}  // namespace

int windok(const TimeWindowDef *def) {
    if (!def) return -1;
    const int fromDay = windozValue(def->fromDay);
    const int toDay = windozValue(def->toDay);
    if (!((inRange(fromDay, 0, 6) && inRange(toDay, 0, 6)) || (fromDay == -1 && toDay == -1))) {
        zor_syslog(LOG_DEBUG, "windok(): invalid start/end day configuration.");
        return -1;
    }
    const int fromHour = windozValue(def->fromHour);
    const int fromMin = windozValue(def->fromMin);
    const int toHour = windozValue(def->toHour);
    const int toMin = windozValue(def->toMin);
    const bool noTimes = fromHour == -1 && fromMin == -1 && toHour == -1 && toMin == -1;
    if (!noTimes && !(inRange(fromHour, 0, 23) && inRange(fromMin, 0, 59) &&
                      inRange(toHour, 0, 23) && inRange(toMin, 0, 59))) {
        zor_syslog(LOG_DEBUG, "windok(): invalid start/end time configuration.");
        return -1;
    }
    return 0;
}

TimeWindow *mkwindoz_(const TimeWindowDef *def) {
    if (windok(def) < 0) {
        zor_syslog(LOG_DEBUG, "mkwindoz_(): failed because of invalid window definition.");
        return nullptr;
    }
    auto *w = static_cast<TimeWindow *>(malloc(sizeof(TimeWindow)));
    ZOR_ASSERT(w != nullptr);
    w->fromDay = windozValue(def->fromDay);
    w->fromHour = windozValue(def->fromHour);
    w->fromMin = windozValue(def->fromMin);
    w->toDay = windozValue(def->toDay);
    w->toHour = windozValue(def->toHour);
    w->toMin = windozValue(def->toMin);
    return w;
}

int inwindoz(const TimeWindow *w) {
    if (!w) return 1;
    const time_t now = zor_time();
    struct tm local {};
    if (!localtime_r(&now, &local)) return 1;
    if (w->fromDay == -1) return daily(w, local.tm_hour, local.tm_min);
    return weekly(w, local.tm_wday, local.tm_hour, local.tm_min);
}

int cmpwindoz(const TimeWindow *a, const TimeWindow *b) {
    if (!a || !b) return 1;
    return !(a->fromDay == b->fromDay && a->fromHour == b->fromHour && a->fromMin == b->fromMin &&
             a->toDay == b->toDay && a->toHour == b->toHour && a->toMin == b->toMin);
}

void cpwindoz(TimeWindow *dst, const TimeWindow *src) {
    if (dst && src) *dst = *src;
}

void printwindoz(const char *label, const TimeWindow *w) {
    if (!w) return;
    zor_syslog(LOG_DEBUG, "printwindoz: %s: start %d %d:%d end %d %d:%d", label ? label : "",
               w->fromDay, w->fromHour, w->fromMin, w->toDay, w->toHour, w->toMin);
}

void freewindozdef(TimeWindowDef *def) {
    if (!def) return;
    free(def->fromDay);
    free(def->fromHour);
    free(def->fromMin);
    free(def->toDay);
    free(def->toHour);
    free(def->toMin);
    free(def);
}
