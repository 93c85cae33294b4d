// Names by which the protocol's numbers are printed (resource limits, container
// and host states, host status bits, start-failure reasons), two small
// host-name helpers, and the portable signal numbering with which container
// signals travel between hosts of different platforms.
#pragma once

// "ZOR_RLIMIT_CPU" .. "ZOR_RLIMIT_AS" for 0..7, else "unknown limit".
const char *zor_rlimit_name(int index);
// Index 0..7 of a limit name (exact comparison), -1 for null or any other text.
int zor_rlimit_byname(const char *name);

// "NULL" .. "ZOMBIE" for 0..6, else "unknown state".
const char *zor_containerstate_name(int state);
// "OK", "UNAVAIL", "CLOSED", "REMOVED" for 0..3, else "UNKNOWN".
const char *zor_hoststate_name(int state);
// Texts of the set status bits joined by "; " in table order, "None" when no
// known bit is set. The result lives in a static buffer the next call reuses.
const char *zor_hoststatus_str(unsigned int mask);
// Text of a start-failure or end reason 0..21, else "UNKNOWN REASON".
const char *zor_startfailure_name(int reason);

// 1 when both names are non-empty and agree without regard to case over the
// shorter length, each ending there or continuing with '.'; else 0.
int zor_samehost(const char *a, const char *b);
// The port after the first ':' of `address` (`defaultPort` without one): mode 0
// gives it, mode 1 gives it plus 3, any other mode -1.
int zor_addrport(const char *address, int mode, int defaultPort);

// OS signal number -> portable index, and back.
int zor_sigtoindex(int sig);
int zor_indextosig(int index);
// OS signal number of a decimal text or of a full ("SIGTERM") or short
// ("TERM") name, case-sensitive; -1 for null, empty or anything else.
int zor_signal_byname(const char *text);
// Full name of a portable index ("" for 0), "UNKNOWN" outside 0..32.
const char *zor_signal_name(int index);
