/*
 * Checks and converts numeric text, parses limit specifications of the form "first,second"
 * separated by ':' or '=', and offers bounded copies and appends that report truncation with -1.
 * Smaller helpers wrap allocation, the environment and paths, describe wait statuses, log heap
 * figures and hand out request sequence numbers. nextLimitToken_, dirName_ and exitStatusText_
 * return static buffers that the next call overwrites, and parseLimitPair_ edits the token
 * nextLimitToken_ returned.
 */
#include "base/core/misc.h"

#include <malloc.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/mbstring.h"
#include "base/core/qm_log.h"

namespace {

constexpr double kFloatLimit = 3.4028234663852886e38;
constexpr int kLimitTokenSize = 512;
constexpr int kDirNameSize = 4096;
constexpr int kSeqLast = 32759;
constexpr int kSeqWindow = 20;
constexpr int kSeqWindows = 1638;  // 32760 / 20

// Counts through 1..32759 and wraps back to 1, so a sequence number is never 0.
int advanceSeq(short &counter) {
    if (++counter > kSeqLast) counter = 1;
    return counter;
}

}  // namespace

int isIntStr_(const char *text) {
    if (!text || !*text) return 0;
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end || errno == ERANGE) return 0;
    // strtoll accepts leading blanks and a sign; the accepted range starts at -2147483646, so
    // "-2147483647" is refused.
    return v >= -2147483646LL && v <= 2147483647LL;
}

int isLongLongStr_(const char *text) {
    // Digits only, so a sign or a blank makes it false; an all-digit text too large for long long
    // fails on ERANGE.
    if (!text || !*text || !isDigitStr_(text)) return 0;
    errno = 0;
    strtoll(text, nullptr, 10);
    return errno != ERANGE;
}

int isFloatStr_(const char *text) {
    if (!text || !*text) return 0;
    char *end;
    double v = strtod(text, &end);
    if (end == text || *end || !std::isfinite(v)) return 0;
    // The lower bound is exclusive, the upper inclusive.
    return v > -kFloatLimit && v <= kFloatLimit;
}

int isDigitStr_(const char *text) {
    for (; *text; text++)
        if (!isdigit(static_cast<unsigned char>(*text))) return 0;
    return 1;
}

int isDecimalStr_(const char *text) {
    int dots = 0;
    for (; *text; text++) {
        // The first dot is allowed; a second one reaches isdigit and fails. An empty text counts
        // as decimal.
        if (*text == '.' && ++dots == 1) continue;
        if (!isdigit(static_cast<unsigned char>(*text))) return 0;
    }
    return 1;
}

long long strToLongLong_(const char *text) {
    if (!text || !*text) return 0;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    // Trailing text is ignored ("12ab" gives 12); overflow and the two lowest values give 0, the
    // same as "0".
    if (errno == ERANGE || v <= -9223372036854775807LL) return 0;
    return v;
}

int strToIntInRange_(const char *text, int upper, int lower) {
    if (!isIntStr_(text)) return INFINIT_INT;
    int v = atoi(text);
    // Both bounds are exclusive and passed upper first: ("5", 10, 0) gives 5, while ("10", 10, 0)
    // gives INFINIT_INT.
    return v > lower && v < upper ? v : INFINIT_INT;
}

float strToFloatInRange_(const char *text, float upper, float lower) {
    if (!isFloatStr_(text)) return INFINIT_FLOAT;
    float v = static_cast<float>(strtod(text, nullptr));
    return v > lower && v < upper ? v : INFINIT_FLOAT;
}

void parseShortRange_(const char *text, short *first, short *second) {
    if (!text || !first || !second) return;
    char copy[512];
    size_t len = strlen(text);
    // Texts of 512 bytes or more, like any other failure, leave both outputs untouched.
    if (len >= sizeof copy) return;
    memcpy(copy, text, len + 1);
    // The first dash splits the text, so a leading minus empties the first half and "-5-10" is
    // refused.
    char *dash = strchr(copy, '-');
    if (!dash) return;
    *dash = '\0';
    if (!isIntStr_(copy) || !isIntStr_(dash + 1)) return;
    *first = static_cast<short>(atoi(copy));
    *second = static_cast<short>(atoi(dash + 1));
}

char *nextLimitToken_(char **cursor) {
    static char token[kLimitTokenSize];
    if (!cursor || !*cursor) return nullptr;
    char *p = *cursor;
    while (*p == ':' || *p == '=' || isspace(static_cast<unsigned char>(*p))) p++;
    size_t n = strcspn(p, ":=");
    if (n >= sizeof token) n = sizeof token - 1;  // the rest stays at the cursor
    memcpy(token, p, n);
    token[n] = '\0';
    *cursor = p + n;
    // An empty token, the end of the text included, gives null with the cursor left at that point.
    return n ? token : nullptr;
}

int parseLimitPair_(char **cursor, int *first, int *second) {
    if (first) *first = INFINIT_INT;
    if (second) *second = INFINIT_INT;
    char *token = nextLimitToken_(cursor);
    // Running out of tokens is no error: 0, with both outputs INFINIT_INT.
    if (!token) return 0;
    // Either half may be missing: "10" and "10/" set only first, ",20" only second, while ","
    // alone or a non-integer half gives -1.
    char *sep = strpbrk(token, ",/");
    const char *before = token;
    const char *after = nullptr;
    if (sep) {
        after = sep[1] ? sep + 1 : nullptr;
        before = sep == token ? nullptr : token;
        *sep = '\0';
    }
    if (!before && !after) return -1;
    if ((before && !isIntStr_(before)) || (after && !isIntStr_(after))) return -1;
    if (before && first) *first = atoi(before);
    if (after && second) *second = atoi(after);
    return 0;
}

int isNotNo_(const char *text) {
    return text && strcasecmp(text, "NO") == 0 ? 0 : 1;
}

char *putstr_(const char *text) {
    return strdup(text ? text : "");
}

void *myrealloc(void *block, size_t size) {
    return block ? realloc(block, size) : malloc(size);
}

void *callocOrNull_(size_t count, size_t size) {
    return count ? calloc(count, size) : nullptr;
}

int strcatBounded_(char *buffer, int size, const char *text) {
    if (!text || !buffer) return -1;
    int len = boundedStrlen_(buffer, size);
    if (len < 0) return -1;
    size_t room = static_cast<size_t>(size - len - 1);
    size_t n = strlen(text);
    // Whatever fits is still appended: size 8 holding "abc", plus "defgh", gives "abcdefg" and -1.
    if (n <= room) {
        memcpy(buffer + len, text, n + 1);
        return 0;
    }
    memcpy(buffer + len, text, room);
    buffer[size - 1] = '\0';
    return -1;
}

char *strncpyTerm_(char *dest, const char *src, size_t size) {
    if (size == 0) return dest;
    strncpy(dest, src, size);
    dest[size - 1] = '\0';
    return dest;
}

int strncpyChecked_(char *dest, const char *src, size_t size) {
    if (!dest || !src || size == 0) return -1;
    size_t n = strlen(src);
    // All or nothing: a source that does not fit leaves dest empty.
    if (n >= size) {
        dest[0] = '\0';
        return -1;
    }
    memcpy(dest, src, n + 1);
    return 0;
}

int snprintfChecked_(char *buffer, int size, const char *format, ...) {
    if (!buffer || size < 1) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    // A cut result is discarded, leaving an empty buffer.
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int appendfChecked_(char *buffer, int size, const char *format, ...) {
    if (!buffer) return -1;
    int len = boundedStrlen_(buffer, size);
    // A buffer already full or unterminated is refused untouched; a cut append, unlike in
    // snprintfChecked_, keeps its partial text.
    if (len < 0 || len >= size - 1) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer + len, static_cast<size_t>(size - len), format, args);
    va_end(args);
    return n < 0 || n >= size - len ? -1 : 0;
}

int boundedStrlen_(const char *text, int size) {
    if (!text || size <= 0) return -1;
    const void *nul = memchr(text, '\0', static_cast<size_t>(size));
    return nul ? static_cast<int>(static_cast<const char *>(nul) - text) : -1;
}

void toLowerStr_(char *text) {
    if (!text) return;
    for (; *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

char *toUpperCopy_(const char *src, char *dest) {
    for (; *src; src++, dest++)
        *dest = static_cast<char>(toupper(static_cast<unsigned char>(*src)));
    *dest = '\0';
    // Returns the end of the copy, its NUL, not the start of dest.
    return dest;
}

int strInList_(const char *text, char **list, int count) {
    if (!text || !list) return 0;
    for (int i = 0; i < count && list[i]; i++)
        if (strcmp(list[i], text) == 0) return 1;
    return 0;
}

char *dirName_(const char *path) {
    static char dir[kDirNameSize];
    if (!path) return nullptr;
    // mbsrchr keeps a backslash that is the trail byte of a Shift-JIS character from counting as a
    // separator.
    const char *slash = mbsrchr(path, '/');
    const char *back = mbsrchr(path, '\\');
    const char *last = slash > back ? slash : back;
    // No separator, or only a leading one ("/etc"), gives null; "a/b/c" gives "a/b".
    if (!last || last == path) return nullptr;
    size_t n = static_cast<size_t>(last - path);
    if (n >= sizeof dir) return nullptr;
    memcpy(dir, path, n);
    dir[n] = '\0';
    return dir;
}

int setEnvVar_(const char *name, const char *value) {
    if (!name || !*name) return 0;
    return setenv(name, value ? value : "", 1);
}

int removeLDenvVariables() {
    // Acts only for an effective root user; the variables are set to a blank rather than removed,
    // and -1 or -2 tells which setting failed.
    if (geteuid() != 0) return 0;
    if (getenv("LD_LIBRARY_PATH") && setenv("LD_LIBRARY_PATH", " ", 1) != 0) return -1;
    if (getenv("LD_PRELOAD") && setenv("LD_PRELOAD", " ", 1) != 0) return -2;
    return 0;
}

void setInvokeCmd_(int argc, char **argv) {
    if (argc < 1 || !argv || !argv[0]) return;
    const char *slash = mbsrchr(argv[0], '/');
    setenv("QMT_INVOKE_CMD", slash ? slash + 1 : argv[0], 1);
    // With "-V" as the first argument, prints a version line and exits with 0.
    if (argc > 1 && argv[1] && strcmp(argv[1], "-V") == 0) {
        fprintf(stderr, "qmbase base runtime library 1.0, built %s, for Linux\n", __DATE__);
        exit(0);
    }
}

const char *exitStatusText_(int status) {
    static char text[128];
    const int low = status & 0xff;
    const int high = (status >> 8) & 0xff;
    // The cases are tried in order, so "Core dump" comes only when both bytes are nonzero and the
    // low byte is not 0x7f; 0x0100 reads "Exited with code 1", and 9 reads "Terminated by signal
    // 9".
    if (low == 0)
        snprintf(text, sizeof text, "Exited with code %d", high);
    else if (high == 0)
        snprintf(text, sizeof text, "Terminated by signal %d", status & 0x7f);
    else if (low == 0x7f)
        snprintf(text, sizeof text, "Stopped by signal %d", high);
    else if (status & 0x80)
        snprintf(text, sizeof text, "Core dump");
    else
        snprintf(text, sizeof text, "Invalid status %d", status);
    return text;
}

void dumpmallinfo(int level, const char *tag) {
    static long long lastArena, lastInUse, lastFree;
    struct mallinfo2 mi = mallinfo2();
    const long long arena = static_cast<long long>(mi.arena);
    const long long inUse = static_cast<long long>(mi.uordblks);
    const long long freeBytes = static_cast<long long>(mi.fordblks);
    // The changes are measured against the previous call, so the first call's changes equal its
    // totals; every figure is cast to int.
    qm_log(level,
           "%s %s: sbrk_total %d sbrk_malloc %d sbrk_free %d sbrk_unuse_chunks %d sbrk_release %d "
           "sbrk_change_total %d sbrk_change_malloc %d sbrk_change_free %d mmap_chunks %d "
           "mmap_total %d",
           "dumpmallinfo", tag ? tag : "_self_", static_cast<int>(arena), static_cast<int>(inUse),
           static_cast<int>(freeBytes), static_cast<int>(mi.ordblks), static_cast<int>(mi.keepcost),
           static_cast<int>(arena - lastArena), static_cast<int>(inUse - lastInUse),
           static_cast<int>(freeBytes - lastFree), static_cast<int>(mi.hblks),
           static_cast<int>(mi.hblkhd));
    lastArena = arena;
    lastInUse = inUse;
    lastFree = freeBytes;
}

int nextRequestSeq_() {
    static short counter = 0;
    // Seeded once from the process ID in steps of 20: pid 5000 gives 86 * 20 = 1720, and a first
    // number of 1721.
    if (counter == 0) counter = static_cast<short>((getpid() % kSeqWindows) * kSeqWindow);
    return advanceSeq(counter);
}

void stampRequestSeq_(int *word) {
    static short counter = 1;
    if (!word) return;
    *word = static_cast<int>(static_cast<unsigned>(counter) << 16 | static_cast<unsigned>(*word));
    advanceSeq(counter);
}
