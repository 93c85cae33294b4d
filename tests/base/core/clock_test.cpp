/*
 * Checks the clock seam: once a source function is installed, clockNow_ returns its value.
 * setClockSource_ returns the source it replaces, and passing null puts the system time back,
 * checked against time() within five seconds.
 */
#include "base/core/clock.h"

#include <gtest/gtest.h>

namespace {

time_t fixedClock() {
    return 12345;
}

TEST(ClockSeam, InstalledSourceAnswersUntilTheSystemClockIsPutBack) {
    const clockSource_t original = setClockSource_(fixedClock);
    EXPECT_EQ(12345, clockNow_());
    EXPECT_EQ(fixedClock, setClockSource_(nullptr));
    const time_t before = time(nullptr);
    const time_t now = clockNow_();
    EXPECT_LE(before, now);
    EXPECT_GE(before + 5, now);
    setClockSource_(original);
}

}  // namespace
