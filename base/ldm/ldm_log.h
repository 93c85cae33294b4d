// Debug classes and extra levels the ldm client logs under.
#pragma once

#include "base/net/log_classes.h"

namespace ldm_log {
using qm_net_log::LC_COMM;
using qm_net_log::LC_TRACE;
using qm_net_log::LOG_DEBUG2;
inline constexpr int LC_XDR = 0x10;
inline constexpr int LOG_DEBUG1 = 8;
}  // namespace ldm_log
