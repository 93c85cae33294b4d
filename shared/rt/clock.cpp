#include "shared/rt/clock.h"

#include <atomic>

#include "base/core/clock.h"

// The kernel runtime and the base library read one clock, so a test that
// stands it still stands both.
namespace {
std::atomic<time_t> standing{0};
time_t standingNow() {
    return standing.load(std::memory_order_relaxed);
}
}  // namespace

time_t zor_time() {
    return clockNow_();
}

void zor_clock_set(time_t now) {
    standing.store(now, std::memory_order_relaxed);
    setClockSource_(standingNow);
}

void zor_clock_advance(time_t seconds) {
    zor_clock_set(clockNow_() + seconds);
}

void zor_clock_release() {
    setClockSource_(nullptr);
}
