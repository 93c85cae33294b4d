/*
 * Prints a failed ZOR_ASSERT's file, line, function and condition to stderr, then aborts.
 */
#include "shared/rt/zor_assert.h"

#include <cstdio>
#include <cstdlib>

void zor_assert_fail(const char *condition, const char *file, int line, const char *function) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    fflush(stderr);
    abort();
}
