// Preloaded into a daemon under test: write(2) to a file whose path ends with
// the text of ZOR_FAIL_WRITE_TO fails with ENOSPC (so does fflush(3) of a
// stream on it, whose buffered write the C library makes without write(2)),
// and fsync(2) of a file whose path ends with ZOR_FAIL_FSYNC_TO fails with
// EIO, as a full or failing disk would. Every other call goes through.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool pathEndsWith(int fd, const char *variable) {
    const char *suffix = getenv(variable);
    if (!suffix || !*suffix) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    ssize_t n = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (n <= 0) return false;
    path[n] = '\0';
    const size_t m = strlen(suffix);
    return static_cast<size_t>(n) >= m && strcmp(path + n - m, suffix) == 0;
}

template <class Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    using Fn = ssize_t (*)(int, const void *, size_t);
    static Fn real = next<Fn>("write");
    if (pathEndsWith(fd, "ZOR_FAIL_WRITE_TO")) {
        errno = ENOSPC;
        return -1;
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buf, count);
}

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = next<Fn>("fsync");
    if (pathEndsWith(fd, "ZOR_FAIL_FSYNC_TO")) {
        errno = EIO;
        return -1;
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

extern "C" int fflush(FILE *stream) {
    using Fn = int (*)(FILE *);
    static Fn real = next<Fn>("fflush");
    if (stream && pathEndsWith(fileno(stream), "ZOR_FAIL_WRITE_TO")) {
        errno = ENOSPC;
        return EOF;
    }
    if (!real) {
        errno = ENOSYS;
        return EOF;
    }
    return real(stream);
}
