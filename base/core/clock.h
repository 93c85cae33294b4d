// Where the base library reads the time of day in seconds. Everything timed in seconds
// (repeat suppression, cache lifetimes) asks clockNow_(), so a test can install its own source
// and move time without sleeping.
#pragma once

#include <ctime>

using clockSource_t = time_t (*)();

// The current time in seconds from the installed source.
time_t clockNow_();

// Installs source (null puts back the system clock); returns the source it replaces.
clockSource_t setClockSource_(clockSource_t source);
