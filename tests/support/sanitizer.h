// ZOR_ASAN is defined when the build runs under AddressSanitizer. gcc says so
// with __SANITIZE_ADDRESS__, clang only through __has_feature; a test that
// asks only the first silently skips its check under clang.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_ASAN 1
#endif
#endif
