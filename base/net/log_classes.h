// The debug classes and extra levels the base networking code logs under (bits of logclass and
// levels of qm_log, as the base log writer defines them).
#pragma once

namespace qm_net_log {
inline constexpr int LC_TRACE = 0x4;
inline constexpr int LC_COMM = 0x8;
inline constexpr int LC_XDRVERSION = static_cast<int>(0x80000000u);
inline constexpr int LOG_DEBUG2 = 9;
}  // namespace qm_net_log
