/*
 * Gives the time through a swappable function: setClockSource_ returns the old one, and null
 * restores time().
 */
#include "base/clock.h"

namespace {
time_t systemClock() {
    return time(nullptr);
}

clockSource_t currentSource = systemClock;
}  // namespace

time_t clockNow_() {
    return currentSource();
}

clockSource_t setClockSource_(clockSource_t source) {
    clockSource_t previous = currentSource;
    currentSource = source ? source : systemClock;
    return previous;
}
