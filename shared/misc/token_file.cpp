/*
 * Reads records from a text file and writes quoted string tokens to it through a lexer_t handle.
 * nextByte reads the raw descriptor into the handle's own buffer, bypassing the stream's
 * buffering. lexer_getline gathers those bytes into linebuf up to an unescaped newline, and
 * lexer_scanstr or lexer_getstr decode tokens out of that line. lexer_putstr encodes into the same
 * linebuf and sends the result through the stdio stream, so writing overwrites the line last
 * returned. A handle from lexer_alloc has no stream and fd -1.
 */
#include "shared/misc/token_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "shared/rt/zor_error.h"

namespace {

constexpr int kErrBadArgs = 1;
constexpr int kErrNoMem = 2;
constexpr int kErrSystem = 31;
constexpr int kErrBadFormat = 33;
constexpr int kErrEndOfFile = 34;

constexpr int kDefaultBufSize = 32768;
constexpr int kLineStep = 1024;

constexpr int kEndOfData = -1;
constexpr int kReadFailed = -2;

// Builds an unopened handle. calloc zeroes len and pos, so the first nextByte reads. name keeps
// the caller's pointer uncopied. A bufsize of zero or less gives 32768 bytes, and if either
// allocation fails the other is freed through lexer_release.
lexer_t *makeHandle(const char *path, int bufsize) {
    auto *lx = static_cast<lexer_t *>(calloc(1, sizeof(lexer_t)));
    if (!lx) return nullptr;
    lx->name = path;
    lx->fd = -1;
    lx->version = 2;
    lx->bufsize = bufsize > 0 ? bufsize : kDefaultBufSize;
    lx->buf = static_cast<char *>(malloc(static_cast<size_t>(lx->bufsize)));
    lx->linesize = kLineStep;
    lx->linebuf = static_cast<char *>(malloc(static_cast<size_t>(lx->linesize)));
    if (!lx->buf || !lx->linebuf) {
        lexer_release(lx);
        return nullptr;
    }
    return lx;
}

// The next byte of the file as 0..255; every value is data, so the end is
// told apart by kEndOfData and a failing read by kReadFailed.
int nextByte(lexer_t *lx) {
    // An exhausted buffer is refilled by one read, retried while a signal interrupts it; len and
    // pos change only after a successful read.
    if (lx->pos >= lx->len) {
        ssize_t n;
        do {
            n = read(lx->fd, lx->buf, static_cast<size_t>(lx->bufsize));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return kEndOfData;
        if (n < 0) return kReadFailed;
        lx->len = static_cast<int>(n);
        lx->pos = 0;
    }
    return static_cast<unsigned char>(lx->buf[lx->pos++]);
}

// Grows linebuf to exactly `needed` bytes and never shrinks it; a null linebuf is allocated, and
// sizes above INT_MAX are refused because linesize is an int.
bool ensureLineSize(lexer_t *lx, size_t needed) {
    if (lx->linebuf && needed <= static_cast<size_t>(lx->linesize)) return true;
    if (needed > static_cast<size_t>(INT_MAX)) return false;
    auto *grown = static_cast<char *>(realloc(lx->linebuf, needed));
    if (!grown) return false;
    lx->linebuf = grown;
    lx->linesize = static_cast<int>(needed);
    return true;
}

}  // namespace

lexer_t *lexer_open(const char *path, const char *mode, int bufsize) {
    if (!path || !mode) {
        zor_errno = kErrBadArgs;
        return nullptr;
    }
    FILE *file = fopen(path, mode);
    if (!file) {
        zor_errno = kErrSystem;
        return nullptr;
    }
    lexer_t *lx = makeHandle(path, bufsize);
    if (!lx) {
        fclose(file);
        zor_errno = kErrNoMem;
        return nullptr;
    }
    lx->file = file;
    lx->fd = fileno(file);
    return lx;
}

lexer_t *lexer_alloc(const char *path, int bufsize) {
    lexer_t *lx = makeHandle(path, bufsize);
    if (!lx) zor_errno = kErrNoMem;
    return lx;
}

int lexer_close(lexer_t *lx) {
    if (!lx) {
        zor_errno = kErrBadArgs;
        return -1;
    }
    if (lx->file) {
        FILE *file = lx->file;
        // The stream is gone even when fclose fails; forgetting it keeps a
        // second close of the kept handle from closing it twice.
        lx->file = nullptr;
        lx->fd = -1;
        if (fclose(file) != 0) {
            zor_errno = kErrSystem;
            return -1;
        }
    }
    lexer_release(lx);
    return 0;
}

void lexer_release(lexer_t *lx) {
    if (!lx) return;
    free(lx->buf);
    free(lx->linebuf);
    free(lx);
}

char *lexer_getline(lexer_t *lx) {
    if (!lx) {
        zor_errno = kErrBadArgs;
        return nullptr;
    }
    // Cleared first, so after a returned line zor_errno reads ZORE_OK.
    zor_errno = ZORE_OK;
    if (!lx->linebuf && !ensureLineSize(lx, kLineStep)) {
        zor_errno = kErrNoMem;
        return nullptr;
    }

    int stored = 0;
    bool comment = false;
    int c = nextByte(lx);
    if (c == '#') comment = true;
    for (; c >= 0; c = nextByte(lx)) {
        // In a continued record the newline falls through and is stored after its backslash, so
        // lexer_scanstr later turns that pair back into a newline; line counts those newlines too.
        if (c == '\n') {
            lx->line++;
            // A backslash before the newline continues the record; header
            // lines never continue.
            if (comment || stored == 0 || lx->linebuf[stored - 1] != '\\') {
                lx->linebuf[stored] = '\0';
                return lx->linebuf;
            }
        }
        // Keep one byte spare for the terminator.
        if (stored + 1 >= lx->linesize &&
            !ensureLineSize(lx, static_cast<size_t>(lx->linesize) + kLineStep)) {
            zor_errno = kErrNoMem;
            return nullptr;
        }
        lx->linebuf[stored++] = static_cast<char>(c);
    }
    // A failing read is not the end of the file: the records after it are lost.
    if (c == kReadFailed) {
        zor_errno = kErrSystem;
        return nullptr;
    }
    // A last record with no final newline is still returned; only an empty remainder gives
    // kErrEndOfFile.
    if (stored == 0) {
        zor_errno = kErrEndOfFile;
        return nullptr;
    }
    lx->linebuf[stored] = '\0';
    return lx->linebuf;
}

int lexer_putstr(lexer_t *lx, const char *text) {
    if (!lx) {
        zor_errno = kErrBadArgs;
        return -1;
    }
    if (!text) text = "";
    size_t len = strlen(text);
    // Space, two quotes, the terminator, and every byte at worst doubled.
    if (len > (static_cast<size_t>(INT_MAX) - 4) / 2 || !ensureLineSize(lx, 2 * len + 4)) {
        zor_errno = kErrNoMem;
        return -1;
    }
    char *out = lx->linebuf;
    *out++ = ' ';
    *out++ = '"';
    // Each quote is doubled and each newline gets a backslash before it, and nothing follows the
    // closing quote: a"b is written as space, "a""b".
    for (const char *p = text; *p; ++p) {
        if (*p == '"')
            *out++ = '"';
        else if (*p == '\n')
            *out++ = '\\';
        *out++ = *p;
    }
    *out++ = '"';
    *out = '\0';
    if (!lx->file || fputs(lx->linebuf, lx->file) == EOF) {
        zor_errno = kErrSystem;
        return -1;
    }
    return 0;
}

// Skips to the first quote and undoes lexer_putstr's encoding; a backslash not before a newline is
// copied as is. For space, "a""b", space, x, out becomes a"b and 7 is returned, the closing
// quote's index plus one. An unclosed token gives -1 with out partly written.
int lexer_scanstr(const char *text, char *out) {
    if (!text || !out) return -1;
    const char *p = strchr(text, '"');
    if (!p) return -1;
    ++p;
    for (;;) {
        char c = *p;
        if (c == '\0') return -1;
        if (c == '"') {
            if (p[1] != '"') {
                *out = '\0';
                return static_cast<int>(p - text + 1);
            }
            *out++ = '"';
            p += 2;
        } else if (c == '\\' && p[1] == '\n') {
            *out++ = '\n';
            p += 2;
        } else {
            *out++ = c;
            ++p;
        }
    }
}

char *lexer_getstr(char **cursor, char *buf) {
    if (!cursor || !buf) {
        zor_errno = kErrBadArgs;
        return nullptr;
    }
    int used = lexer_scanstr(*cursor, buf);
    if (used < 0) {
        zor_errno = kErrBadFormat;
        return nullptr;
    }
    // The copy frees buf for the next token; the cursor moves only once the copy exists, so a
    // failure leaves it on the token.
    char *copy = strdup(buf);
    if (!copy) {
        zor_errno = kErrNoMem;
        return nullptr;
    }
    *cursor += used;
    return copy;
}
