/*
 * A file-local flag gates the start-up and clears only once the channel table is made, so each
 * retry rereads the clock ticks.
 */
#include "base/net/startup.h"

#include "base/core/qm_error.h"
#include "base/core/signals.h"
#include "base/net/channel.h"

namespace {
bool startupPending = true;
}

int libStartup_() {
    if (!startupPending) return 0;
    clockticks = getClockTicks_();
    if (chanTableInit_() < 0) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    startupPending = false;
    return 0;
}
