// An assertion that stays in every build: the containers stop the process on
// a broken invariant or exhausted memory instead of handing back a half-built
// object, and that must hold in release builds too.
#pragma once

[[noreturn]] void zor_assert_fail(const char *condition, const char *file, int line,
                                  const char *function);

#define ZOR_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : zor_assert_fail(#condition, __FILE__, __LINE__, __func__))
