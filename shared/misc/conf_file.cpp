/*
 * Reads and writes line-based configuration files. Plain key=value files are loaded into a
 * confParam table, which is terminated by a null name and holds malloc'd values; environment
 * variables override what the file set. Sectioned files are read as "begin" lines, a header row of
 * key names, rows of values matched to those columns, and "end" lines. readLogicalLine does the
 * common work for the file readers: it joins escaped newlines, drops '#' comments, turns white
 * space into spaces and skips blank lines. Several readers return pointers into static buffers
 * that the next call overwrites. Callers must copy a result before reading again, as
 * readColumnValues does with strdup.
 */
#include "shared/misc/conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "shared/rt/runtime.h"
#include "shared/rt/zor_error.h"
#include "shared/misc/zor_log.h"

namespace {

// EOF is excluded, and the char is widened through unsigned char, so bytes above 0x7f never reach
// isspace as negative values.
bool isWhite(int c) {
    return c != EOF && isspace(static_cast<unsigned char>(c));
}

// Copies the next word of `*cursor` into `dst` (at most cap - 1 characters,
// cap 0 meaning no limit) and advances the cursor past the whole word.
char *scanWord(char **cursor, char *dst, size_t cap) {
    // A word longer than cap - 1 is cut short, but the cursor still moves past all of it. At the
    // end of the text the cursor is left at the terminator and null is returned.
    if (!cursor || !*cursor || !dst) return nullptr;
    char *p = *cursor;
    while (*p && isWhite(*p)) p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    size_t n = 0;
    for (; *p && !isWhite(*p); p++) {
        if (cap == 0 || n + 1 < cap) dst[n++] = *p;
    }
    dst[n] = '\0';
    *cursor = p;
    return dst;
}

// The cursor moves past leading white space even when no word follows.
bool nextWord(char **cursor, std::string &word) {
    if (!cursor || !*cursor) return false;
    char *p = *cursor;
    while (*p && isWhite(*p)) p++;
    char *start = p;
    while (*p && !isWhite(*p)) p++;
    *cursor = p;
    if (p == start) return false;
    word.assign(start, p);
    return true;
}

enum class LineResult { Line, End };

// Reads one logical line into `out`. `keepBackslash` selects the buffer
// reader's escapes: the backslash stays with the escaped character, and an
// escaped newline joins the lines with nothing between them.
LineResult readLogicalLine(FILE *fp, int *lineno, bool comments, bool keepBackslash,
                           std::string &out) {
    // The outer loop repeats until a line has text left after trimming, so blank lines and
    // comment-only lines are skipped. It returns End only when the input ends on an empty line.
    for (;;) {
        out.clear();
        int c = EOF;
        while ((c = getc(fp)) != EOF) {
            if (c == '\n') {
                if (lineno) ++*lineno;
                break;
            }
            // Comments and backslash escapes are both enabled by the same flag. A '#' ends the
            // logical line even inside quotes, which is why zor_writeconfkey refuses values
            // holding '#'.
            if (comments && c == '#') {
                while ((c = getc(fp)) != EOF && c != '\n') {
                }
                if (c == '\n' && lineno) ++*lineno;
                break;
            }
            if (comments && c == '\\') {
                int next = getc(fp);
                // A backslash right before end of file is dropped, and the line ends there.
                if (next == EOF) {
                    c = EOF;
                    break;
                }
                // For example, "a\" then a newline then "b" reads as "ab" when the backslash is
                // kept, and as "a b" otherwise.
                if (next == '\n') {
                    if (lineno) ++*lineno;
                    if (!keepBackslash) out += ' ';
                    continue;
                }
                if (keepBackslash) out += '\\';
                out += isWhite(next) ? ' ' : static_cast<char>(next);
                continue;
            }
            // Each white character becomes one space, not a run; only trailing spaces are trimmed,
            // so leading ones survive.
            out += isWhite(c) ? ' ' : static_cast<char>(c);
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty()) return LineResult::Line;
        if (c == EOF) return LineResult::End;
    }
}

// Copies `line` into the caller's growable buffer. Without a buffer its size
// counts as 0, as growConfBuf counts it.
char *storeInBuffer(const std::string &line, char **buf, int *size) {
    // Grows by 1024 bytes per step until the line and its terminator fit. For example, a 1500-byte
    // line in an empty buffer takes two steps, reaching 2048.
    while (!*buf || *size < 0 || static_cast<size_t>(*size) < line.size() + 1) {
        if (growConfBuf(buf, size, 1024) < 0) return nullptr;
    }
    memcpy(*buf, line.c_str(), line.size() + 1);
    return *buf;
}

std::string defaultPathIn(const char *dir) {
    char path[256];
    // A directory path long enough to overflow 256 bytes gives a truncated file name.
    snprintf(path, sizeof path, "%s/tav.conf", dir);
    return path;
}

bool existingFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void freeColumnValues(confKeyColumn *keys) {
    // The key table ends at the first entry with a null name.
    for (confKeyColumn *k = keys; k->name; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

// Keys are environment-variable names: letters, digits and underscores.
bool validKey(const char *key) {
    for (const char *p = key; *p; p++) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
    }
    // An empty key is refused.
    return *key != '\0';
}

// A value reads back as written inside double quotes: no quote, no '#', no control character.
bool validValue(const char *value) {
    for (const char *p = value; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        // Bytes from 0x80 up are accepted; only ASCII control characters, the quote and '#' are
        // refused.
        if (c == '"' || c == '#' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Best effort: makes a completed rename survive a crash.
void syncDirectoryOf(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // For example, "a/b.conf" gives "a", "/b.conf" gives "/", and "b.conf" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

// key and value must each hold at least strlen(line) + 1 bytes. No space is allowed before '=' or
// right after it. For example, FOO="a b" gives FOO and "a b"; FOO = x and FOO= x are syntax
// errors; FOO= gives an empty value. An unclosed quote takes the rest of the line. Anything but
// white space after the value is a syntax error.
int zor_parsekeyvalue(const char *line, char *key, char *value) {
    if (!line || !key || !value) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    const char *p = line;
    while (isWhite(*p)) p++;
    const char *keyStart = p;
    while (*p && !isWhite(*p) && *p != '=') p++;
    if (p == keyStart || *p != '=' || isWhite(p[1])) {
        zor_errno = ZORE_CONF_SYNTAX;
        return -1;
    }
    memcpy(key, keyStart, p - keyStart);
    key[p - keyStart] = '\0';
    p++;

    const char *valueStart;
    if (*p == '"') {
        valueStart = ++p;
        while (*p && *p != '"') p++;
        memcpy(value, valueStart, p - valueStart);
        value[p - valueStart] = '\0';
        if (*p == '"') p++;
    } else {
        valueStart = p;
        while (*p && !isWhite(*p)) p++;
        memcpy(value, valueStart, p - valueStart);
        value[p - valueStart] = '\0';
    }
    for (; *p; p++) {
        if (!isWhite(*p)) {
            zor_errno = ZORE_CONF_SYNTAX;
            return -1;
        }
    }
    return 0;
}

int zor_setconfvalue(confParam *table, const char *key, const char *value) {
    if (!table || !key) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // Every slot with the key's name is updated, an unknown key is ignored and still returns 0,
    // and a null value empties the slot.
    for (confParam *slot = table; slot->name; slot++) {
        if (strcmp(slot->name, key) != 0) continue;
        char *copy = nullptr;
        if (value && !(copy = strdup(value))) {
            zor_errno = ZORE_NO_MEM;
            return -1;
        }
        free(slot->value);
        slot->value = copy;
    }
    return 0;
}

int zor_confenv(confParam *table) {
    if (!table) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // Runs after the file is read, so an environment variable always overrides the file's value.
    for (confParam *slot = table; slot->name; slot++) {
        const char *env = getenv(slot->name);
        if (!env) continue;
        char *copy = strdup(env);
        if (!copy) {
            zor_errno = ZORE_NO_MEM;
            return -1;
        }
        free(slot->value);
        slot->value = copy;
    }
    return 0;
}

void zor_freeconf(confParam *table) {
    if (!table) return;
    for (confParam *slot = table; slot->name; slot++) {
        free(slot->value);
        slot->value = nullptr;
    }
}

char *zor_confpath() {
    // TAV_ENVDIR is tried before TAV_CONFDIR, and only a directory that already holds tav.conf is
    // taken. Otherwise "/etc/tav.conf" is returned whether it exists or not. The caller frees the
    // result.
    for (const char *var : {"TAV_ENVDIR", "TAV_CONFDIR"}) {
        const char *dir = getenv(var);
        if (!dir) continue;
        std::string path = defaultPathIn(dir);
        if (existingFile(path)) return strdup(path.c_str());
    }
    return strdup(defaultPathIn("/etc").c_str());
}

int zor_readconffile(const char *path, confParam *table) {
    if (!table) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // A null or unopenable path falls back to zor_confpath's file.
    FILE *fp = path ? fopen(path, "re") : nullptr;
    if (!fp) {
        char *fallback = zor_confpath();
        if (fallback) fp = fopen(fallback, "re");
        free(fallback);
    }
    if (!fp) {
        zor_errno = ZORE_SYSTEM;
        return -1;
    }

    int rc = 0;
    int lineno = 0;
    try {
        std::string line;
        std::vector<char> key, value;
        // The backslash is kept, so an escaped character reaches the value with its backslash.
        while (readLogicalLine(fp, &lineno, true, true, line) == LineResult::Line) {
            key.resize(line.size() + 1);
            value.resize(line.size() + 1);
            // Lines that do not parse are skipped silently, so one bad line does not stop the
            // file.
            if (zor_parsekeyvalue(line.c_str(), key.data(), value.data()) < 0) continue;
            if (zor_setconfvalue(table, key.data(), value.data()) < 0) {
                // Only a failed copy aborts the read, and it empties the whole table rather than
                // leaving a partial one.
                zor_freeconf(table);
                rc = -1;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        zor_errno = ZORE_NO_MEM;
        zor_freeconf(table);
        rc = -1;
    }
    fclose(fp);
    return rc;
}

int zor_readconf(const char *path, confParam *table) {
    if (!table) return 0;
    bool held = false;
    // The file is read only into a table with no values. Either way the environment is applied,
    // and the call returns 0.
    for (confParam *slot = table; slot->name; slot++) held = held || slot->value;
    if (held) {
        zor_errno = ZORE_BAD_ARG;
    } else {
        zor_readconffile(path, table);
    }
    zor_confenv(table);
    return 0;
}

// Rewrites the file through a temporary file and a rename. With count <= 0 or no values, every
// line for the key is deleted. Otherwise each such line is replaced by key="v1 v2 " (every value
// followed by one space), or that line is appended when the key is missing. The file must already
// exist. A line matches only when it starts exactly with the key and '='.
int zor_writeconfkey(const char *path, const char *key, int count, char **values) {
    if (!path || !key || !*key) return -1;
    // A key the reader would not read back whole (white space, '=', '#', a line end) would
    // plant other keys in the file.
    if (!validKey(key)) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // So would a value that ends the quoted text or the line; one holding '#' would read back
    // cut short, since the reader starts a comment there.
    for (int i = 0; values && i < count; i++) {
        if (values[i] && !validValue(values[i])) {
            zor_errno = ZORE_BAD_ARG;
            return -1;
        }
    }
    FILE *in = fopen(path, "re");
    if (!in) return -1;
    // The temporary file is a new one of our own beside the old: a name chosen in advance could
    // already be a link to another file, which would then be overwritten.
    std::string tmpPath = std::string(path) + ".tmp.XXXXXX";
    int fd = mkostemp(tmpPath.data(), O_CLOEXEC);
    // The rewritten file keeps the old one's permissions and, where we may give it, its owner.
    struct stat old;
    if (fd >= 0 && fstat(fileno(in), &old) == 0) {
        fchmod(fd, old.st_mode & 07777);
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may hand a file to another user; the file stays ours.
        }
    }
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) {
            close(fd);
            unlink(tmpPath.c_str());
        }
        fclose(in);
        return -1;
    }

    bool replace = count > 0 && values;
    std::string newLine;
    if (replace) {
        newLine = std::string(key) + "=\"";
        for (int i = 0; i < count; i++) {
            // A null value adds only its separating space.
            if (values[i]) newLine += values[i];
            newLine += ' ';
        }
        newLine += "\"\n";
    }

    size_t keyLen = strlen(key);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool matched = false;
    bool endsWithNewline = true;
    while ((n = getline(&line, &cap, in)) > 0) {
        const char *eq = static_cast<const char *>(memchr(line, '=', n));
        // Lines with leading white space or a space before '=' never match. Every matching line is
        // rewritten, so duplicates stay duplicated.
        if (eq && static_cast<size_t>(eq - line) == keyLen && memcmp(line, key, keyLen) == 0) {
            matched = true;
            if (replace) {
                fputs(newLine.c_str(), out);
                endsWithNewline = true;
            }
            continue;
        }
        fwrite(line, 1, n, out);
        endsWithNewline = line[n - 1] == '\n';
    }
    free(line);
    bool ok = !ferror(in);
    fclose(in);

    if (!matched && replace) {
        // A last line without its newline would otherwise swallow the new key.
        if (!endsWithNewline) fputc('\n', out);
        fputs(newLine.c_str(), out);
    }
    // A temporary file that was not written whole must never replace the old one.
    if (ferror(out) || fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        unlink(tmpPath.c_str());
        return -1;
    }
    // On failure the temporary file is removed, and the original stays untouched.
    int rc = zor_rename(tmpPath.c_str(), path);
    if (rc == 0) {
        syncDirectoryOf(path);
    } else {
        unlink(tmpPath.c_str());
    }
    return rc;
}

// Returns the first line that is neither blank nor a '#' comment, with leading white space skipped
// and its newline kept. The text lives in a static buffer.
char *nextConfLine(FILE *fp) {
    static char buf[8192];
    if (!fp) return nullptr;
    while (fgets(buf, sizeof buf, fp)) {
        char *p = buf;
        while (isWhite(*p)) p++;
        if (*p && *p != '#') return p;
    }
    return nullptr;
}

// Both getWord and getWordAlt keep one static buffer each, so a word from one survives a call of
// the other but not a second call of the same one. Words are cut to 4095 characters.
char *getWord(char **cursor) {
    static char buf[4096];
    return scanWord(cursor, buf, sizeof buf);
}

char *getWordAlt(char **cursor) {
    static char buf[4096];
    return scanWord(cursor, buf, sizeof buf);
}

// No length limit: buf must hold the longest word the text can contain.
char *getWordBuf(char **cursor, char *buf) {
    return scanWord(cursor, buf, 0);
}

// The returned line lives in a static string and is overwritten by the next call, from any caller.
char *readConfLine(FILE *fp, int *lineno, int comments) {
    static std::string line;
    if (!fp) return nullptr;
    try {
        if (readLogicalLine(fp, lineno, comments != 0, false, line) == LineResult::End) {
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
    return line.data();
}

char *readConfLineNC(FILE *fp, int comments) {
    // One counter is shared by every caller and every file.
    static int lineno = 0;
    return readConfLine(fp, &lineno, comments);
}

// The line is copied into the caller's buffer, which grows in 1024-byte steps, so the result
// survives later reads; it is returned in *buf.
char *readConfLineBuf(FILE *fp, int *lineno, int comments, char **buf, int *size) {
    if (!fp || !buf || !size) {
        zor_errno = ZORE_BAD_ARG;
        return nullptr;
    }
    try {
        std::string line;
        if (readLogicalLine(fp, lineno, comments != 0, true, line) == LineResult::End) {
            return nullptr;
        }
        return storeInBuffer(line, buf, size);
    } catch (const std::bad_alloc &) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
}

int growConfBuf(char **buf, int *size, int n) {
    if (!buf || !size) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    // A null buffer counts as size 0, whatever *size says.
    int oldSize = *buf ? *size : 0;
    // For example, a 1024-byte buffer with n = 1024 becomes 2048. A non-positive result is
    // refused, so n may shrink the buffer but never to 0.
    if (n > 0 && oldSize > INT_MAX - n) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    int newSize = oldSize + n;
    if (newSize <= 0) {
        zor_errno = ZORE_BAD_ARG;
        return -1;
    }
    char *grown = static_cast<char *>(realloc(*buf, newSize));
    if (!grown) {
        zor_errno = ZORE_NO_MEM;
        return -1;
    }
    *buf = grown;
    *size = newSize;
    return 0;
}

// Returns the rest of the first "begin" line (case ignored), for example " Host", pointing into
// readConfLine's static buffer.
char *nextBeginLine(FILE *fp, int *lineno) {
    char *line;
    std::string word;
    while ((line = readConfLine(fp, lineno, 1))) {
        char *cursor = line;
        if (nextWord(&cursor, word) && strcasecmp(word.c_str(), "begin") == 0) return cursor;
    }
    return nullptr;
}

// Any line starting with "end" returns 1, even when the section name is missing or different;
// those two cases are only logged.
int isSectionEnd(char *line, const char *filename, int *lineno, const char *section) {
    std::string word;
    char *cursor = line;
    if (!nextWord(&cursor, word) || strcasecmp(word.c_str(), "end") != 0) return 0;
    int at = lineno ? *lineno : 0;
    const char *file = filename ? filename : "";
    const char *sect = section ? section : "";
    if (!nextWord(&cursor, word)) {
        zor_syslog(LOG_ERR, "%s(%d): section %s ended without section name, ignored", file, at,
                   sect);
    } else if (!section || strcasecmp(word.c_str(), section) != 0) {
        zor_syslog(LOG_ERR, "%s(%d): section %s ended with wrong section name %s,ignored", file, at,
                   sect, word.c_str());
    }
    return 1;
}

// For example, keys HOST, TYPE and MODEL with the header "type host" set TYPE to column 0, HOST to
// 1 and MODEL to -1. That returns 1, or 0 when all is set. An unknown or repeated word returns 0.
int matchKeyColumns(confKeyColumn *keys, char *line, int all) {
    if (!keys) return 0;
    for (confKeyColumn *k = keys; k->name; k++) k->column = -1;
    std::string word;
    char *cursor = line;
    int position = 0;
    while (nextWord(&cursor, word)) {
        confKeyColumn *match = nullptr;
        for (confKeyColumn *k = keys; k->name; k++) {
            if (strcasecmp(k->name, word.c_str()) == 0) {
                match = k;
                break;
            }
        }
        if (!match || match->column != -1) return 0;
        match->column = position++;
    }
    if (all) {
        for (confKeyColumn *k = keys; k->name; k++) {
            if (k->column < 0) return 0;
        }
    }
    return 1;
}

// Needs the columns set by matchKeyColumns. Each value is copied to the key holding that column,
// and "-" becomes an empty string. More or fewer values than matched columns return -1 with every
// value freed.
int readColumnValues(confKeyColumn *keys, char *line) {
    if (!keys) return -1;
    freeColumnValues(keys);
    int present = 0;
    for (confKeyColumn *k = keys; k->name; k++) present += k->column >= 0;

    char *cursor = line;
    int n = 0;
    for (char *v; (v = getNextValue(&cursor)); n++) {
        confKeyColumn *target = nullptr;
        for (confKeyColumn *k = keys; k->name; k++) {
            if (k->column == n) {
                target = k;
                break;
            }
        }
        // An extra value with no column fails without setting zor_errno.
        if (!target || !(target->value = strdup(strcmp(v, "-") == 0 ? "" : v))) {
            if (target) zor_errno = ZORE_NO_MEM;
            freeColumnValues(keys);
            return -1;
        }
    }
    if (n != present) {
        freeColumnValues(keys);
        return -1;
    }
    return 0;
}

// A word not starting with open is returned as it is. Otherwise words are joined with single
// spaces up to the close character. For example, "(a b) c" and "( a b )" both give "a b". An
// unclosed group gives null, and the cursor ends at the end of the text. The result is in a static
// string.
char *getGroupedValue(char **cursor, char open, char close) {
    static std::string group;
    try {
        std::string word;
        if (!nextWord(cursor, word)) return nullptr;
        if (word[0] != open) {
            group = word;
            return group.data();
        }
        if (word.size() == 1) {
            if (!nextWord(cursor, word)) return nullptr;
        } else {
            word.erase(0, 1);
        }
        group = word;
        // The close character may sit in the first word itself, as in "(a)", which gives "a".
        if (size_t end = group.find(close); end != std::string::npos) {
            group.resize(end);
            return group.data();
        }
        while (nextWord(cursor, word)) {
            if (word.size() == 1 && word[0] == close) return group.data();
            group += ' ';
            if (size_t end = word.find(close); end != std::string::npos) {
                group.append(word, 0, end);
                return group.data();
            }
            group += word;
        }
        group.clear();
        return nullptr;
    } catch (const std::bad_alloc &) {
        zor_errno = ZORE_NO_MEM;
        return nullptr;
    }
}

char *getNextValue(char **cursor) {
    return getGroupedValue(cursor, '(', ')');
}

char *trimWhite(char *text) {
    if (!text) return nullptr;
    char *start = text;
    while (isWhite(*start)) start++;
    size_t len = strlen(start);
    while (len > 0 && isWhite(start[len - 1])) len--;
    // The text moves to the start of the caller's buffer, so the returned pointer is always the
    // one passed in.
    memmove(text, start, len);
    text[len] = '\0';
    return text;
}
