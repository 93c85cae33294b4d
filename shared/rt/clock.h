// The clock that time-based rules of the shared runtime read (repeat
// suppression, audit and log time stamps). Production reads the system
// clock; tests stand it still and move it instead of sleeping.
#pragma once

#include <ctime>

// Seconds since the epoch.
time_t zor_time();

// Stands the clock at `now` until it is moved again or released.
void zor_clock_set(time_t now);
// Moves a standing clock by `seconds` (a running clock first stands at the real time).
void zor_clock_advance(time_t seconds);
// Lets the clock run with the system clock again.
void zor_clock_release();
