#include "base/core/clock.h"

#include <atomic>

namespace {
time_t systemClock() {
    return time(nullptr);
}

// Atomic so that threads of the locked host-name cache may read it while a test moves it.
std::atomic<clockSource_t> currentSource{systemClock};
}  // namespace

time_t clockNow_() {
    return currentSource.load(std::memory_order_relaxed)();
}

clockSource_t setClockSource_(clockSource_t source) {
    return currentSource.exchange(source ? source : systemClock, std::memory_order_relaxed);
}
