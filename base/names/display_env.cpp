/*
 * Rewrites a DISPLAY entry whose host is empty, unix or localhost so that it names this host, as
 * qm_getmyhostname2 gives it. Any other entry, or one that would not fit, comes back unchanged; a
 * rewritten one lives in a static buffer that the next call reuses.
 */
#include "base/names/display_env.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/names/hostcache.h"

namespace {
constexpr size_t kDisplayEntrySize = 96;
constexpr char kPrefix[] = "DISPLAY=";
}  // namespace

const char *fixDisplayEnv_(const char *entry) {
    static char fixed[kDisplayEntrySize];
    if (!entry || strncmp(entry, kPrefix, sizeof kPrefix - 1) != 0) return entry;
    const char *value = entry + sizeof kPrefix - 1;
    const char *rest = nullptr;
    // With the empty name, "DISPLAY=:0.0" matches and rest points at ":0.0", giving
    // "DISPLAY=<host>:0.0".
    for (const char *local : {"", "unix", "localhost"}) {
        const size_t n = strlen(local);
        if (strncmp(value, local, n) == 0 && value[n] == ':') rest = value + n;
    }
    if (!rest) return entry;
    const char *host = qm_getmyhostname2();
    if (!host) return entry;
    // A cut host name would point the display elsewhere: keep the entry as it is.
    int n = snprintf(fixed, sizeof fixed, "%s=%s%s", "DISPLAY", host, rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fixed) return entry;
    return fixed;
}
