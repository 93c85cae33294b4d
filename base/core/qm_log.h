// The base library's log writer: one message at a syslog level, with "%M"
// and "%m" expanded as expandErrFormat_ does.
#pragma once

// Mask of the enabled debug classes; callers test a bit before writing a debug line.
extern int logclass;

void qm_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
