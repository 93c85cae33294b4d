// Preloaded into a daemon under test: rename(2) onto a path that ends with
// the text of ZOR_FAIL_RENAME_TO fails with ENOSPC, as a full disk would make
// a configuration writer fail. Every other rename goes through.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int rename(const char *from, const char *to) {
    using Fn = int (*)(const char *, const char *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    const char *suffix = getenv("ZOR_FAIL_RENAME_TO");
    if (suffix && *suffix && to) {
        const size_t n = strlen(to), m = strlen(suffix);
        if (n >= m && strcmp(to + n - m, suffix) == 0) {
            errno = ENOSPC;
            return -1;
        }
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(from, to);
}
