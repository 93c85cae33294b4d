/*
 * Breaks configuration and command text into words, bracketed or quoted values and logical lines.
 * Each word scanner copies into its own static array, while value lists, groups, long delimited
 * tokens and the line readers use file-scope GrowBuf heap buffers, so a result stays valid only
 * until the next call that uses the same storage. All line readers run readLogical over a byte
 * source: getc on a stream, a text cursor, or the process-wide descriptor buffer. Failures are
 * reported through qmerrno, which the value-list scanners, nextGroup_ and the line readers clear
 * on entry.
 */
#include "base/core/scanners.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/core/mbstring.h"
#include "base/core/qm_error.h"

namespace {

// After the first allocation, each GrowBuf enlargement adds whole multiples of this many bytes.
constexpr size_t kGrowStep = 512;
constexpr size_t kGroupStart = 512;
// First size of the unbounded delimited-token buffer, equal to SCAN_LIST_WORD_SIZE of the bounded
// scanner.
constexpr size_t kDelimDynStart = 4608;
constexpr size_t kFdBufSize = 32768;

// The cast keeps bytes above 127 from reaching isspace as negative values, which the C library
// does not define.
bool isBlank(int c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A heap buffer that grows in steps of 512 bytes and keeps its text NUL-terminated. Results
// handed out point into it, valid until the owner's next call.
class GrowBuf {
  public:
    ~GrowBuf() { release(); }

    // Empties the text, first making room for at least `size` bytes; false without memory.
    bool reset(size_t size) {
        // Capacity only grows; a smaller size keeps the present allocation.
        if (size > cap_ && !reserve(size)) return false;
        len_ = 0;
        data_[0] = '\0';
        return true;
    }
    // Drops the buffer and takes a fresh one of `size` bytes, so a caller that kept the
    // previous result cannot see it change under it.
    bool renew(size_t size) {
        release();
        return reset(size);
    }
    bool push(char c) {
        // Two bytes are needed: one for the character and one for the NUL after it.
        if (len_ + 2 > cap_ && !reserve(len_ + 2)) return false;
        data_[len_++] = c;
        data_[len_] = '\0';
        return true;
    }
    bool append(const char *text, size_t n) {
        if (len_ + n + 1 > cap_ && !reserve(len_ + n + 1)) return false;
        memcpy(data_ + len_, text, n);
        len_ += n;
        data_[len_] = '\0';
        return true;
    }
    // Only shortens; an n at or past the length leaves the text as it is.
    void cut(size_t n) {
        if (n < len_) {
            len_ = n;
            data_[len_] = '\0';
        }
    }
    void release() {
        free(data_);
        data_ = nullptr;
        cap_ = len_ = 0;
    }
    char *data() { return data_; }
    size_t size() const { return len_; }

  private:
    // The first allocation is exactly need; later ones add 512-byte steps to the current capacity,
    // e.g. capacity 4352 needing 4353 becomes 4864. If realloc fails, the old text and capacity
    // are kept.
    bool reserve(size_t need) {
        size_t cap = cap_ ? cap_ : need;
        while (cap < need) cap += kGrowStep;
        char *p = static_cast<char *>(realloc(data_, cap));
        if (!p) return false;
        data_ = p;
        cap_ = cap;
        return true;
    }
    char *data_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// Shared by the three value-list scanners and nextGroup_, so a call to any of them overwrites the
// previous result of the others.
GrowBuf groupBuf;     // value lists and groups
GrowBuf squeezeBuf;   // squeezeBracketBlanks_
GrowBuf delimDynBuf;  // nextDelimTokenDyn_
GrowBuf fileLine;     // readLine_, readLineCore_
GrowBuf fileRawLine;  // the raw twin of fileLine
GrowBuf strLine;      // readStrLine_
GrowBuf fdLine;       // readFdLine_

// Skips blanks, then copies characters until stop(c) or the end into buffer (size bytes); the
// cursor is left on the first character not copied.
template <class Stop>
char *scanWord(char **cursor, char *buffer, size_t size, Stop stop) {
    // The cursor moves past the skipped blanks even when no word follows, so a null at the end
    // leaves it on the NUL. A word cut at size - 1 leaves its rest for the next call.
    if (!cursor || !*cursor || !buffer || size == 0) return nullptr;
    char *p = *cursor;
    while (isBlank(*p)) p++;
    size_t n = 0;
    while (*p && !stop(*p) && n + 1 < size) buffer[n++] = *p++;
    buffer[n] = '\0';
    *cursor = p;
    return n ? buffer : nullptr;
}

// Brackets toggle a flag rather than nest, so the first ']' ends bracket mode: '[a [b] c]' yields
// '[a[b]' and stops at the blank before 'c'. Example: '[a, b] x' yields '[a,b]' with the cursor on
// ' x'.
char *scanBracketWord(char **cursor, char *buffer, size_t size) {
    if (!cursor || !*cursor || !buffer || size == 0) return nullptr;
    char *p = *cursor;
    while (isBlank(*p)) p++;
    size_t n = 0;
    bool inBracket = false;
    while (*p && n + 1 < size) {
        if (isBlank(*p)) {
            if (!inBracket) break;
            p++;
            continue;
        }
        if (*p == '[') inBracket = true;
        if (*p == ']') inBracket = false;
        buffer[n++] = *p++;
    }
    buffer[n] = '\0';
    *cursor = p;
    return n ? buffer : nullptr;
}

// Serves both token scanners: with dyn the token grows in the heap buffer without limit, otherwise
// it stops at size - 1 characters of fixed and the rest stays at the cursor. A null delimiter set
// means the token runs to the end of the text.
char *scanDelimited(char **cursor, const char *delimiters, GrowBuf *dyn, char *fixed, size_t size) {
    if (!cursor || !*cursor) return nullptr;
    const char *delims = delimiters ? delimiters : "";
    char *p = *cursor;
    while (*p && strchr(delims, *p)) p++;
    size_t n = 0;
    // dyn is emptied before scanning, so the previous token is gone even when this call finds
    // none.
    if (dyn && !dyn->reset(kDelimDynStart)) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    while (*p && !strchr(delims, *p)) {
        if (dyn) {
            if (!dyn->push(*p)) {
                qmerrno = QME_NO_MEM;
                *cursor = p;
                return nullptr;
            }
        } else {
            if (n + 1 >= size) break;
            fixed[n] = *p;
        }
        n++;
        p++;
    }
    *cursor = p;
    if (!n) return nullptr;
    if (dyn) return dyn->data();
    fixed[n] = '\0';
    return fixed;
}

bool isCloseAlone(const char *word, char close) {
    return word[0] == close && word[1] == '\0';
}

// Where a group ends, as each value-list flavour finds it; null while it is still open.
enum class GroupEnd { Open, Closed, Bad };

// The plain rule: the first close in the first word, the last close after each later word;
// it must end its word.
GroupEnd plainClose(GrowBuf &group, bool first, char close) {
    // For a later word the search runs over the whole joined text from its end. A close followed
    // by anything but a blank or the end, as in '(a)b', is a syntax error; otherwise the close and
    // everything after it are cut away.
    char *text = group.data();
    char *c = first ? mbschr(text, close) : mbsrchr(text, close);
    if (!c) return GroupEnd::Open;
    if (c[1] != '\0' && !isBlank(c[1])) return GroupEnd::Bad;
    group.cut(static_cast<size_t>(c - text));
    return GroupEnd::Closed;
}

// The nested rule: scanned from the start, a close at depth 0 ends the group.
GroupEnd nestedClose(GrowBuf &group, char open, char close) {
    // The whole group is rescanned after each appended word. A byte isMultiByteChar accepts is
    // skipped together with the byte after it, so that second byte is never taken for open or
    // close. Example: 'a(b)c)' reaches depth 1 at '(', drops back to 0 at the first ')', and the
    // second ')' ends the group as 'a(b)c'; text after that close is dropped without error.
    int depth = 0;
    char *text = group.data();
    for (char *p = text; *p; p++) {
        if (isMultiByteChar(p)) {
            p++;
            continue;
        }
        if (*p == close) {
            if (depth == 0) {
                group.cut(static_cast<size_t>(p - text));
                return GroupEnd::Closed;
            }
            depth--;
        } else if (*p == open) {
            depth++;
        }
    }
    return GroupEnd::Open;
}

enum class ListKind { Plain, Nested, Raw };

// A first word not starting with open is returned as it is, from nextWord_'s buffer. Otherwise
// open is stripped, or skipped when it stands alone, and words are added until a close is found.
// Plain example: '(a b c) x' builds 'a', then 'a b', then 'a b c)', where the last close ends the
// group as 'a b c' with the cursor on ' x'.
char *scanValueList(char **cursor, char open, char close, ListKind kind) {
    qmerrno = QME_NO_ERR;
    char *w = nextWord_(cursor);
    if (!w) return nullptr;
    if (w[0] != open) return w;
    if (isCloseAlone(w, open)) {
        w = nextWord_(cursor);
        if (!w) {
            qmerrno = QME_CONF_SYNTAX;
            return nullptr;
        }
    } else {
        w++;
    }
    size_t len = strlen(w);
    // Room for at least 512 bytes, or twice the first word's length when that is larger.
    if (!groupBuf.reset(len * 2 > kGroupStart ? len * 2 : kGroupStart) ||
        !groupBuf.append(w, len)) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    auto check = [&](bool first) {
        switch (kind) {
            case ListKind::Nested:
                return nestedClose(groupBuf, open, close);
            case ListKind::Raw: {
                char *text = groupBuf.data();
                char *c = first ? mbschr(text, close) : mbsrchr(text, close);
                if (!c) return GroupEnd::Open;
                groupBuf.cut(static_cast<size_t>(c - text));
                return GroupEnd::Closed;
            }
            default:
                return plainClose(groupBuf, first, close);
        }
    };
    for (bool first = true;; first = false) {
        switch (check(first)) {
            case GroupEnd::Closed:
                return groupBuf.data();
            case GroupEnd::Bad:
                qmerrno = QME_CONF_SYNTAX;
                return nullptr;
            case GroupEnd::Open:
                break;
        }
        // Raw takes each piece with its leading blanks and appends it without a separator; the
        // other kinds join pieces with one blank.
        char *piece = kind == ListKind::Raw ? nextWordKeepBlanks_(cursor) : nextWord_(cursor);
        // The text ended before any close, which is a syntax error.
        if (!piece) {
            qmerrno = QME_CONF_SYNTAX;
            return nullptr;
        }
        const char *bare = piece;
        while (isBlank(*bare)) bare++;
        // A close standing alone as its own word ends the group and is not added to it.
        if (isCloseAlone(bare, close)) return groupBuf.data();
        bool ok = kind == ListKind::Raw || groupBuf.push(' ');
        if (!ok || !groupBuf.append(piece, strlen(piece))) {
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
    }
}

// ---- Line reading ------------------------------------------------------------------------------

struct FdBuffer {
    // fill counts the valid bytes from the last read, and pos is the next one to hand out; pos >=
    // fill means a read is due.
    unsigned char data[kFdBufSize];
    size_t fill = 0;
    size_t pos = 0;
};
FdBuffer fdBuffer;

// One logical line from next() (a byte, or -1 at the end) into line (and raw, when given).
template <class Next>
char *readLogical(Next next, int *count, int confMode, GrowBuf &line, GrowBuf *raw) {
    qmerrno = QME_NO_ERR;
    if (!line.renew(SCAN_LINE_START_SIZE) || (raw && !raw->renew(SCAN_LINE_START_SIZE))) {
        line.release();
        if (raw) raw->release();
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    bool atNewline = false;
    bool inQuotes = false;
    bool full = false;
    auto countLine = [&] {
        if (count) ++*count;
    };
    // Stores a character, blanks as spaces; false once the buffer cannot grow.
    auto store = [&](int c) {
        char kept = isBlank(c) ? ' ' : static_cast<char>(c);
        if (!line.push(kept) || (raw && !raw->push(static_cast<char>(c)))) full = true;
        return !full;
    };
    auto keepRaw = [&](int c) {
        if (raw && !raw->push(static_cast<char>(c))) full = true;
    };
    for (;;) {
        int c = next();
        if (c < 0) break;
        if (c == '\n') {
            countLine();
            atNewline = true;
            break;
        }
        // In confMode, a quote read as the character after a backslash is consumed below and does
        // not toggle quoting.
        if (c == '"') inQuotes = !inQuotes;
        if (confMode && c == '#' && !inQuotes) {
            // The comment runs to the end of its physical line, which ends the logical one.
            keepRaw(c);
            while ((c = next()) >= 0 && c != '\n') keepRaw(c);
            if (c == '\n') {
                countLine();
                atNewline = true;
            }
            break;
        }
        // A backslash at the very end of input is dropped. Before a newline it joins the next
        // physical line with one space; before another blank it makes one space; before anything
        // else both characters are kept.
        if (confMode && c == '\\') {
            int after = next();
            if (after < 0) break;
            if (after == '\n') {
                countLine();
                keepRaw('\\');
                if (!line.push(' ') || (raw && !raw->push('\n'))) full = true;
            } else if (isBlank(after)) {
                keepRaw('\\');
                if (!line.push(' ') || (raw && !raw->push(static_cast<char>(after)))) full = true;
            } else if (store(c)) {
                store(after);
            }
        } else {
            store(c);
        }
        if (full) {
            qmerrno = QME_NO_MEM;
            break;
        }
    }
    // Trailing spaces are cut, but the first character always stays, so a line of blanks comes
    // back as a single ' '.
    size_t n = line.size();
    char *text = line.data();
    while (n > 1 && text[n - 1] == ' ') n--;
    line.cut(n);
    // At the end of input without a newline, null comes back only when nothing was stored, e.g.
    // input ending in a bare comment such as '#x'.
    if (atNewline || full) return text;
    bool holdsWord = false;
    for (size_t i = 0; i < n; i++) holdsWord |= text[i] != ' ';
    return holdsWord || n == 1 ? text : nullptr;
}

// Only ' ' counts as empty here, since the readers have already turned all blanks into spaces.
bool holdsNonSpace(const char *line) {
    for (; *line; line++)
        if (*line != ' ') return true;
    return false;
}

template <class Reader>
char *nonBlank(Reader read) {
    for (;;) {
        char *line = read();
        if (!line || holdsNonSpace(line)) return line;
    }
}

}  // namespace

// The array is static, so the word is overwritten by the next call, including the calls
// scanValueList makes.
char *nextWord_(char **cursor) {
    static char buffer[SCAN_WORD_SIZE];
    return scanWord(cursor, buffer, sizeof buffer, isBlank);
}

char *nextWordBuf_(char **cursor, char *buffer, int size) {
    if (size <= 0) return nullptr;
    return scanWord(cursor, buffer, static_cast<size_t>(size), isBlank);
}

char *nextListWord_(char **cursor) {
    static char buffer[SCAN_LIST_WORD_SIZE];
    return scanWord(cursor, buffer, sizeof buffer,
                    [](char c) { return isBlank(c) || c == ',' || c == '[' || c == ']'; });
}

char *nextBracketWord_(char **cursor) {
    static char buffer[SCAN_WORD_SIZE];
    return scanBracketWord(cursor, buffer, sizeof buffer);
}

char *nextBracketWordBuf_(char **cursor, char *buffer, int size) {
    if (size <= 0) return nullptr;
    return scanBracketWord(cursor, buffer, static_cast<size_t>(size));
}

// Example: '  ab cd' yields '  ab' with the cursor on ' cd'. When only blanks run to the end, the
// result is null and the cursor is left on the NUL.
char *nextWordKeepBlanks_(char **cursor) {
    static char buffer[SCAN_WORD_SIZE];
    if (!cursor || !*cursor) return nullptr;
    char *p = *cursor;
    size_t n = 0;
    while (isBlank(*p) && n + 1 < sizeof buffer) buffer[n++] = *p++;
    size_t blanks = n;
    while (*p && !isBlank(*p) && n + 1 < sizeof buffer) buffer[n++] = *p++;
    buffer[n] = '\0';
    if (n == blanks && !*p) {
        *cursor = p;
        return nullptr;
    }
    *cursor = p;
    return n ? buffer : nullptr;
}

char *nextDelimToken_(char **cursor, const char *delimiters) {
    static char buffer[SCAN_LIST_WORD_SIZE];
    return scanDelimited(cursor, delimiters, nullptr, buffer, sizeof buffer);
}

char *nextDelimTokenDyn_(char **cursor, const char *delimiters) {
    return scanDelimited(cursor, delimiters, &delimDynBuf, nullptr, 0);
}

char *nextValueList_(char **cursor, char open, char close) {
    return scanValueList(cursor, open, close, ListKind::Plain);
}

char *nextNestedList_(char **cursor, char open, char close) {
    return scanValueList(cursor, open, close, ListKind::Nested);
}

char *nextValueListRaw_(char **cursor, char open, char close) {
    return scanValueList(cursor, open, close, ListKind::Raw);
}

// A group runs from open to the first close after it, with no nesting, and loses every blank: '[a,
// b] x' gives 'a,b' with the cursor on ' x'. A word not starting with open is copied whole, with
// no length limit, and is marked by qmerrno QME_HOST_EXITING rather than treated as an error.
char *nextGroup_(char **cursor, char open, char close) {
    qmerrno = QME_NO_ERR;
    if (!cursor || !*cursor) return nullptr;
    char *p = *cursor;
    while (isBlank(*p)) p++;
    if (!*p) return nullptr;
    if (!groupBuf.reset(kGroupStart)) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    if (*p == open) {
        char *end = strchr(p + 1, close);
        if (!end) {
            qmerrno = QME_CONF_SYNTAX;
            return nullptr;
        }
        for (char *q = p + 1; q < end; q++) {
            if (!isBlank(*q) && !groupBuf.push(*q)) {
                qmerrno = QME_NO_MEM;
                return nullptr;
            }
        }
        *cursor = end + 1;
        return groupBuf.data();
    }
    char *start = p;
    while (*p && !isBlank(*p)) p++;
    if (!groupBuf.append(start, static_cast<size_t>(p - start))) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    *cursor = p;
    qmerrno = QME_HOST_EXITING;  // no group: a plain word
    return groupBuf.data();
}

// Only ' ' is skipped here, not other blanks. An unquoted token stops at a space or at any quote
// character, which is left at the cursor. A null or empty set turns quoting off.
char *nextQuotedToken_(char **cursor, const char *quoteSet) {
    static char buffer[SCAN_QUOTED_SIZE];
    if (!cursor || !*cursor) return nullptr;
    const char *quotes = quoteSet ? quoteSet : "";
    char *p = *cursor;
    while (*p == ' ') p++;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *start;
    char *end;
    char *after;
    if (strchr(quotes, *p)) {
        start = p + 1;
        // The closing character is the first quote character, in the set's order, found in
        // the rest of the text.
        end = nullptr;
        // Set order wins over position: for a set listing the double quote before the apostrophe,
        // text opened by an apostrophe such as 'ab'c" yields ab'c.
        for (const char *q = quotes; *q && !end; q++) end = strchr(start, *q);
        // An empty quoted token (end == start) and an unclosed one both leave the cursor unmoved.
        if (!end || end == start) {
            qmerrno = QME_HOST_EXITING;
            return nullptr;
        }
        after = end + 1;
    } else {
        start = p;
        end = p;
        while (*end && *end != ' ' && !strchr(quotes, *end)) end++;
        after = end;
    }
    size_t n = static_cast<size_t>(end - start);
    if (n >= sizeof buffer) {
        // Cut at the buffer; a quoted token is still consumed whole.
        n = sizeof buffer - 1;
        if (after == end) after = start + n;
    }
    memcpy(buffer, start, n);
    buffer[n] = '\0';
    *cursor = after;
    if (n == 0) return nullptr;
    // A quoted token made only of spaces is consumed but rejected.
    if (!holdsNonSpace(buffer)) {
        qmerrno = QME_HOST_EXITING;
        return nullptr;
    }
    return buffer;
}

// The field opens at the first double quote anywhere in text. Example: for x "a""b" y, the field
// opens at index 2 and closes at index 7, out gets a"b, and 8 is returned. Without a closing
// quote, out still holds the characters copied, NUL-terminated, and -1 is returned.
int parseQuotedField_(const char *text, char *out) {
    if (!text || !out) return -1;
    const char *p = strchr(text, '"');
    if (!p) return -1;
    p++;
    char *o = out;
    for (; *p; p++) {
        if (*p == '"') {
            if (p[1] == '"') {
                *o++ = '"';
                p++;
                continue;
            }
            *o = '\0';
            return static_cast<int>(p - text) + 1;
        }
        *o++ = *p;
    }
    *o = '\0';
    return -1;
}

// Every double quote is doubled, so parseQuotedField_ reads the field back as the same text; a
// null text is written as an empty field.
int writeQuotedField_(FILE *stream, const char *text) {
    if (!stream) return -1;
    if (fputs(" \"", stream) == EOF) return -1;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '"' && putc('"', stream) == EOF) return -1;
        if (putc(*p, stream) == EOF) return -1;
    }
    return putc('"', stream) == EOF ? -1 : 0;
}

// Only ' ' is removed, not other blanks, and brackets do not nest: the first ']' ends bracket
// mode.
char *squeezeBracketBlanks_(const char *text) {
    if (!text) return nullptr;
    if (!strchr(text, '[')) return strdup(text);
    if (!squeezeBuf.reset(strlen(text) + 1)) return nullptr;
    bool inBracket = false;
    for (const char *p = text; *p; p++) {
        if (*p == '[') inBracket = true;
        if (*p == ']') inBracket = false;
        if (inBracket && *p == ' ') continue;
        squeezeBuf.push(*p);  // cannot fail: sized for the whole text
    }
    return squeezeBuf.data();
}

// A NUL c is never found, because the loop stops before the set's terminator.
int charInSet_(char c, const char *set) {
    if (!set) return 0;
    for (; *set; set++)
        if (*set == c) return 1;
    return 0;
}

int anyCharIn_(const char *chars, const char *text) {
    if (!chars || !text) return 0;
    for (; *chars; chars++)
        if (mbschr(text, static_cast<unsigned char>(*chars))) return 1;
    return 0;
}

// Compacts in place: later characters move up over each removed newline.
void removeNewlines_(char *text) {
    if (!text) return;
    char *out = text;
    for (char *p = text; *p; p++)
        if (*p != '\n') *out++ = *p;
    *out = '\0';
}

// At the NUL the cursor is not advanced, so later calls keep returning -1.
int nextChar_(char **cursor) {
    if (!cursor || !*cursor || !**cursor) return -1;
    return static_cast<unsigned char>(*(*cursor)++);
}

// Reads the descriptor directly, bypassing the stream's own stdio buffer.
int readFdChar_(FILE *file) {
    if (!file) return -1;
    FdBuffer &b = fdBuffer;
    if (b.pos >= b.fill) {
        ssize_t n;
        // A read interrupted by a signal is retried rather than taken as the end of input.
        do {
            n = read(fileno(file), b.data, sizeof b.data);
        } while (n < 0 && errno == EINTR);
        b.pos = 0;
        // On end or error the buffer is marked empty, so the next call tries read again.
        b.fill = n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0) return -1;
    }
    return b.data[b.pos++];
}

// The raw copy is kept only when both wantRaw and rawOut are given; *rawOut is null whenever the
// line is null.
char *readLineCore_(FILE *file, int *count, int confMode, char **rawOut, int wantRaw) {
    qmerrno = QME_NO_ERR;
    if (!file) return nullptr;
    GrowBuf *raw = wantRaw && rawOut ? &fileRawLine : nullptr;
    char *line = readLogical([file] { return getc(file); }, count, confMode, fileLine, raw);
    if (raw) *rawOut = line ? raw->data() : nullptr;
    return line;
}

char *readLine_(FILE *file, int *count, int confMode) {
    return readLineCore_(file, count, confMode, nullptr, 0);
}

char *readStrLine_(char **cursor, int *count, int confMode) {
    qmerrno = QME_NO_ERR;
    if (!cursor || !*cursor) return nullptr;
    return readLogical([cursor] { return nextChar_(cursor); }, count, confMode, strLine, nullptr);
}

char *readFdLine_(FILE *file, int *count, int confMode) {
    qmerrno = QME_NO_ERR;
    if (!file) return nullptr;
    return readLogical([file] { return readFdChar_(file); }, count, confMode, fdLine, nullptr);
}

char *readNonBlankLine_(FILE *file, int *count, int confMode) {
    return nonBlank([&] { return readLine_(file, count, confMode); });
}

char *readNonBlankStrLine_(char **cursor, int *count, int confMode) {
    return nonBlank([&] { return readStrLine_(cursor, count, confMode); });
}

// The line count is kept in a local variable and discarded.
char *readNonBlankLineNoCount_(FILE *file, int confMode) {
    int count = 0;
    return readNonBlankLine_(file, &count, confMode);
}

// After this call, every line and group pointer handed out earlier is invalid; the buffers are
// allocated again on their next use. The static word arrays are not affected.
void freeScanBuffers_() {
    groupBuf.release();
    squeezeBuf.release();
    delimDynBuf.release();
    fileLine.release();
    fileRawLine.release();
    strLine.release();
    fdLine.release();
}
