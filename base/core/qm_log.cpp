#include "base/core/qm_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/core/qm_error.h"

int logclass = 0;

// Until the base log files and classes are configured, messages go to
// standard error as stamped lines.
void qm_log(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    qm_logline(level, stderr, format, args);
    va_end(args);
}
