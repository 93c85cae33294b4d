/*
 * Reads the cluster hosts file, where a name word may be a range such as node[1-3,a], and asks the
 * system resolver through a forked child that only reports whether a lookup succeeds within a time
 * limit. The range helpers check a word's syntax, test whether a name falls inside it and step
 * through its names one by one; the two readers use them to match names and to pick a line's
 * canonical name. Resolver calls go through one process-wide table that tests may replace and that
 * the child inherits at fork. The child is started on the first timed request and kept for later
 * ones. Any stale answer, broken pipe or time-out kills and reaps it, so the next request forks a
 * new one.
 */
#include "base/names/hosts_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/names/hostcache.h"
#include "base/net/sockaddr.h"

// Messages longer than the 1024-byte buffer are cut short. Nothing happens without a sink
// function, and a message that formats to empty text is dropped.
void nsLogSink::log(int level, const char *format, ...) const {
    if (!func) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (text[0]) func(level, text);
}

// ---------------------------------------------------------------------------------------------
// The system resolver seam.

namespace {

// Thin wrappers give the table plain function pointers with the signatures it declares.
int systemGetnameinfo(const struct sockaddr *addr, socklen_t len, char *host, socklen_t hostLen,
                      char *serv, socklen_t servLen, int flags) {
    return ::getnameinfo(addr, len, host, hostLen, serv, servLen, flags);
}

int systemGethostname(char *name, size_t len) {
    return ::gethostname(name, len);
}

const hostResolverCalls kSystemCalls = {getaddrinfoExt_, freeAddrinfo_, systemGetnameinfo,
                                        systemGethostname};

// Shared by the whole process without a lock. The forked child keeps the copy that existed when it
// was forked.
hostResolverCalls currentCalls = kSystemCalls;

}  // namespace

// Each call first resets the whole table, so an earlier replacement never survives. A null field
// keeps the system's function, letting a test replace a single call, and null calls restores
// everything.
void setHostResolverCalls_(const hostResolverCalls *calls) {
    currentCalls = kSystemCalls;
    if (!calls) return;
    if (calls->getaddrinfoFn) currentCalls.getaddrinfoFn = calls->getaddrinfoFn;
    if (calls->freeaddrinfoFn) currentCalls.freeaddrinfoFn = calls->freeaddrinfoFn;
    if (calls->getnameinfoFn) currentCalls.getnameinfoFn = calls->getnameinfoFn;
    if (calls->gethostnameFn) currentCalls.gethostnameFn = calls->gethostnameFn;
}

const hostResolverCalls &hostResolverCalls_() {
    return currentCalls;
}

// ---------------------------------------------------------------------------------------------
// Lines.

bool hostsFilePath_(const char *dir, char *path) {
    // Fails on an empty directory and on any result that would not fit whole. For example,
    // "/etc/conf" gives "/etc/conf/hosts".
    if (!dir || !dir[0] || !path) return false;
    // A path cut short would name some other file.
    int n = snprintf(path, NS_PATH_BUFSIZE, "%s/%s", dir, "hosts");
    return n > 0 && n < NS_PATH_BUFSIZE;
}

// Reads one line into the reused buffer line_, so the pointer it returns holds only until the next
// call. An over-long line is still consumed up to its newline, so its tail never comes back as a
// line of its own. number_ counts skipped lines too, which keeps logged numbers equal to file line
// numbers.
char *nsHostsLines::next() {
    for (;;) {
        size_t n = 0;
        bool tooLong = false;
        int c;
        while ((c = getc(file_)) != EOF && c != '\n') {
            if (n + 1 < sizeof line_) {
                line_[n++] = static_cast<char>(c);
            } else {
                tooLong = true;
            }
        }
        // Null only at end of file with nothing read; a last line without a newline is still
        // returned.
        if (c == EOF && n == 0) return nullptr;
        line_[n] = '\0';
        number_++;
        if (!tooLong) return line_;
        sink_.log(LOG_ERR, "%s: line %d of %s is longer than %d characters; skipped", fn_, number_,
                  path_, NS_RANGE_BUFSIZE - 1);
    }
}

// Cuts the line in place at its first '#', so the words point into the caller's buffer. Word 0 is
// the address and the rest are names.
void splitHostsLine_(char *line, std::vector<char *> &words) {
    words.clear();
    line[strcspn(line, "#\n")] = '\0';
    char *save = nullptr;
    for (char *w = strtok_r(line, " \t", &save); w; w = strtok_r(nullptr, " \t", &save))
        words.push_back(w);
}

// ---------------------------------------------------------------------------------------------
// Range expressions.

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Values are kept as numbers; a letter is its character code, told apart by its kind so that
// index 97 never meets the letter a.
struct rangeValue {
    long long value;
    bool letter;
};

// Ceiling for parsed values: index + 1 and the counts summed in forEachRangeName_ stay far below
// the long long limit.
constexpr long long kValueCap = 1000000000000000000LL;

// Reads the decimal number at p (saturating), advancing p past its digits.
long long readNumber(const char *&p) {
    // The test v > (cap - d) / 10 is true exactly when v * 10 + d would pass the cap, so a
    // 25-digit index reads as the cap instead of overflowing.
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        int d = *p++ - '0';
        v = v > (kValueCap - d) / 10 ? kValueCap : v * 10 + d;
    }
    return v;
}

// The index a name carries after the prefix: the number there, or its one character.
rangeValue readIndex(const char *p) {
    // A letter index is only the first character after the prefix; a digit index takes every digit
    // that follows.
    if (isdigit(static_cast<unsigned char>(*p))) return {readNumber(p), false};
    return {static_cast<unsigned char>(*p), true};
}

// Walks the values of a checked expression from its '[' on, calling fn(value, isHighEnd) until
// fn returns true; returns whether it did.
template <typename Fn>
bool walkRangeValues(const char *open, Fn fn) {
    // highNext marks the value after a '-' as the top of a range whose low end was the value
    // before it. For "[1-3,7]" fn sees (1, low), (3, high), (7, low). Brackets, commas and blanks
    // are only separators.
    bool highNext = false;
    for (const char *p = open; *p;) {
        char c = *p;
        if (c == '[' || c == ']' || c == ',' || isBlank(c)) {
            p++;
            continue;
        }
        if (c == '-') {
            highNext = true;
            p++;
            continue;
        }
        rangeValue v;
        if (isdigit(static_cast<unsigned char>(c))) {
            v = {readNumber(p), false};
        } else {
            v = {static_cast<unsigned char>(c), true};
            p++;
        }
        bool high = highNext;
        highNext = false;
        if (fn(v, high)) return true;
    }
    return false;
}

// prefix (len bytes) followed by the value into buffer; false when it does not fit.
bool writeRangeName(char *buffer, const char *prefix, int len, const rangeValue &v) {
    // Builds the name in a local buffer first, so buffer, which may hold the current name, stays
    // unchanged when the result is too long. Prefix "node" with 7 gives "node7", and with letter b
    // gives "nodeb".
    char name[NS_RANGE_BUFSIZE];
    int n = v.letter
                ? snprintf(name, sizeof name, "%.*s%c", len, prefix, static_cast<char>(v.value))
                : snprintf(name, sizeof name, "%.*s%lld", len, prefix, v.value);
    if (n < 0 || n >= NS_RANGE_BUFSIZE) return false;
    memcpy(buffer, name, static_cast<size_t>(n) + 1);
    return true;
}

}  // namespace

// Classifies one end of a range after trimming blanks. It returns 0 for all digits, 1 for a single
// letter, and -1 otherwise, with the reason logged only while tracing. For example "12" gives 0,
// "a" gives 1, and "ab", "1a", "1 2" and an empty field each give -1.
int chkRangeField_(const nsLogSink &sink, const char *value) {
    static const char *fn = "chkRangeField";
    if (!value) value = "";
    while (isBlank(*value)) value++;
    size_t len = strlen(value);
    while (len > 0 && isBlank(value[len - 1])) len--;
    if (len == 0) {
        if (sink.trace()) sink.log(LOG_ERR, "%s: range min/max Field cannot be NULL", fn);
        return -1;
    }
    // Positions past the trimmed length read as 0, so the scans stop at the trimmed end without
    // running into the trailing blanks.
    auto at = [&](size_t i) { return i < len ? static_cast<unsigned char>(value[i]) : 0; };
    int shown = static_cast<int>(len);
    auto illegal = [&] {
        if (sink.trace())
            sink.log(LOG_ERR,
                     "%s: %.*s contains illegal range specification, no white spaces between "
                     "values is allowed",
                     fn, shown, value);
        return -1;
    };
    if (isdigit(at(0))) {
        size_t i = 0;
        while (isdigit(at(i))) i++;
        if (i == len) return 0;
        if (!isalpha(at(i))) return illegal();
        if (sink.trace())
            sink.log(LOG_ERR, "%s: %.*s Cannot mix digital and alphabetical indices", fn, shown,
                     value);
        return -1;
    }
    if (!isalpha(at(0))) return illegal();
    if (len == 1) return 1;
    if (!isalpha(at(1))) return illegal();
    if (sink.trace()) sink.log(LOG_ERR, "%s: Alphabetical field can only be one letter", fn);
    return -1;
}

// Returns 1 only for a word that has a name before its '[', ends in ']' apart from trailing
// blanks, and holds fields that are each a value or a two-ended range, all of one kind.
// "node[1-3,5]" and "node[a-c]" give 1, while "node[1,a]", "[1]" and a word without '[' give 0. It
// works on a copy because strtok_r writes into its text.
int checkRangeSyntax_(const nsLogSink &sink, const char *word) {
    static const char *fn = "checkRangeSyntax";
    if (!word || !word[0]) return 0;
    char *copy = strdup(word);
    if (!copy) {
        sink.log(LOG_ERR, "%s: %s() failed", fn, "strdup");
        return 0;
    }
    int result = 0;
    char *p = copy;
    while (isBlank(*p)) p++;
    char *open = strchr(p, '[');
    char *close = strchr(p, ']');
    size_t len = strlen(p);
    while (len > 0 && isBlank(p[len - 1])) len--;

    if (!open) {
        if (sink.trace())
            sink.log(LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", fn, word);
    } else if (open == p) {
        if (sink.trace()) sink.log(LOG_ERR, "%s: %s does not contain a name", fn, word);
    } else if ((close && close < open) || p[len - 1] != ']') {
        if (sink.trace()) sink.log(LOG_ERR, "%s: [] do not match in %s", fn, word);
    } else {
        // Drops the closing bracket so the last field is checked without it; "3]" would otherwise
        // be illegal.
        p[len - 1] = '\0';
        bool numbers = false, letters = false, bad = false;
        auto check = [&](const char *value) {
            int kind = chkRangeField_(sink, value);
            if (kind < 0) {
                bad = true;
                return;
            }
            (kind == 0 ? numbers : letters) = true;
        };
        char *fieldSave = nullptr;
        for (char *field = strtok_r(open + 1, ",", &fieldSave); field && !bad;
             field = strtok_r(nullptr, ",", &fieldSave)) {
            if (!strchr(field, '-')) {
                check(field);
                continue;
            }
            // Empty pieces vanish, so 1--3 is the range 1 to 3 while 1-2-3 has three ends.
            char *ends[2] = {};
            int count = 0;
            char *endSave = nullptr;
            for (char *v = strtok_r(field, "-", &endSave); v;
                 v = strtok_r(nullptr, "-", &endSave)) {
                // Only the first two pieces are kept, and count records how many there were.
                // "1-2-3" counts 3 and "-3" counts 1, so both are rejected.
                if (count < 2) ends[count] = v;
                count++;
            }
            if (count != 2) {
                bad = true;
                break;
            }
            check(ends[0]);
            if (!bad) check(ends[1]);
        }
        // Each field may be valid on its own, as in "node[1,a]", yet one kind must hold across the
        // whole expression.
        if (!bad && numbers && letters) {
            if (sink.trace())
                sink.log(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fn, word);
            bad = true;
        }
        result = bad ? 0 : 1;
    }
    free(copy);
    return result;
}

// Steps through a range word's names: an empty buffer yields the first name, and a buffer holding
// a name yields the next one. Tracing "n[1-3,7]": "" gives n1, n1 gives n2 through the range, n3
// reaches the range top and then takes 7, and n7 gives null. A word that fails the syntax check
// counts as one name, copied on the first call and null after. buffer must hold NS_RANGE_BUFSIZE
// bytes.
char *nextAlphaNumericRange_(const nsLogSink &sink, char *buffer, const char *word) {
    if (!buffer || !word || !word[0]) return nullptr;
    if (!checkRangeSyntax_(sink, word)) {
        if (buffer[0]) return nullptr;
        snprintf(buffer, NS_RANGE_BUFSIZE, "%s", word);
        return buffer;
    }
    const char *open = strchr(word, '[');
    int prefixLen = static_cast<int>(open - word);

    // A buffer whose text does not begin with the word's prefix, or has nothing after it, ends the
    // walk.
    bool first = buffer[0] == '\0';
    rangeValue index{0, false};
    if (!first) {
        if (strncmp(buffer, word, static_cast<size_t>(prefixLen)) != 0 ||
            strlen(buffer) <= static_cast<size_t>(prefixLen))
            return nullptr;
        index = readIndex(buffer + prefixLen);
    }

    bool takeNext = false;
    rangeValue low{0, false};
    char *result = nullptr;
    walkRangeValues(open, [&](const rangeValue &v, bool high) {
        bool sameKind = v.letter == index.letter;
        if (!high) {
            if (first || takeNext) {
                if (writeRangeName(buffer, word, prefixLen, v)) result = buffer;
                return true;
            }
            // The current name equals this single value, so whatever value comes next in the
            // expression is the successor.
            if (sameKind && index.value == v.value) takeNext = true;
            low = v;
            return false;
        }
        // The successor lies inside this range, so index + 1 is written. The cap test keeps index
        // + 1 from overflowing.
        if (sameKind && index.value < kValueCap && low.value <= index.value + 1 &&
            index.value + 1 <= v.value) {
            if (writeRangeName(buffer, word, prefixLen, {index.value + 1, index.letter}))
                result = buffer;
            return true;
        }
        // The current name is this range's top, so the next value in the expression follows it.
        if (sameKind && index.value == v.value) takeNext = true;
        return false;
    });
    return result;
}

// Returns 1 when the name is the word's prefix followed by an index of the same kind that equals a
// single value or lies within a range. "node12" is in "node[10-15]" and "nodeb" is in "node[a-c]".
// A word without a valid range never matches here; the callers compare plain names separately.
int hostNameInRange_(const nsLogSink &sink, const char *name, const char *word) {
    if (!name || !name[0] || !word || !word[0]) return 0;
    if (!checkRangeSyntax_(sink, word)) return 0;
    while (isBlank(*name)) name++;
    const char *open = strchr(word, '[');
    size_t prefixLen = static_cast<size_t>(open - word);
    if (strncmp(name, word, prefixLen) != 0 || strlen(name) <= prefixLen) return 0;
    rangeValue index = readIndex(name + prefixLen);

    rangeValue low{0, false};
    return walkRangeValues(open,
                           [&](const rangeValue &v, bool high) {
                               if (v.letter != index.letter) return false;
                               if (!high) {
                                   low = v;
                                   return index.value == v.value;
                               }
                               return low.value <= index.value && index.value <= v.value;
                           })
               ? 1
               : 0;
}

// limit counts the names the expression can yield: 1 per single value, plus high minus low per
// range top, since the low end was already counted. "n[1-3,7]" gives 1 + 2 + 1 = 4, and a word
// without a valid range gives 1. The sum saturates at LLONG_MAX. fn returning false stops the walk
// early.
void forEachRangeName_(const nsLogSink &sink, const char *word,
                       const std::function<bool(const char *)> &fn) {
    if (!word || !word[0]) return;
    long long limit = 1;
    if (checkRangeSyntax_(sink, word)) {
        limit = 0;
        rangeValue low{0, false};
        walkRangeValues(strchr(word, '['), [&](const rangeValue &v, bool high) {
            long long more = high ? (v.value > low.value ? v.value - low.value : 0) : 1;
            limit = limit > LLONG_MAX - more ? LLONG_MAX : limit + more;
            if (!high) low = v;
            return false;
        });
    }
    char buffer[NS_RANGE_BUFSIZE] = "";
    for (long long n = 0; n < limit && nextAlphaNumericRange_(sink, buffer, word); n++)
        if (!fn(buffer)) return;
}

// ---------------------------------------------------------------------------------------------
// Readers.

namespace {

struct fileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// "re" opens the file read-only and close-on-exec. path receives the built name even when the open
// fails, and the failure is logged only while tracing.
FILE *openHostsFile(const nsLogSink &sink, const char *fn, const char *hostsDir, char *path) {
    if (!hostsFilePath_(hostsDir, path)) {
        if (sink.trace()) sink.log(LOG_DEBUG, "%s: failed to open %s/hosts", fn, hostsDir);
        return nullptr;
    }
    FILE *f = fopen(path, "re");
    if (!f && sink.trace()) sink.log(LOG_DEBUG, "%s: failed to open %s", fn, path);
    return f;
}

const char *addrText(const struct sockaddr_storage *addr, char *buf, int size,
                     const char *unknown) {
    const char *t = addr ? sockaddr_ntop(addr, buf, size, 1) : nullptr;
    return t ? t : unknown;
}

}  // namespace

// Scans the whole file and returns, in file order, one element for each line where some name word
// equals the name or is a range containing it. Each element owns a calloc'd addrinfo, a calloc'd
// socket address and a strdup'd canonical name; the failure paths free them with freeDupAddrinfo.
// Lines with a bad address or a failed allocation are skipped and the scan goes on. Empty input or
// no match gives null.
struct addrinfo *hostsFileByName_(const nsLogSink &sink, const char *hostsDir, const char *name) {
    static const char *fn = "getAiFromQMTHostFileByName";
    if (sink.trace()) sink.log(LOG_DEBUG, "%s: entering... for <%s>", fn, name ? name : "NULL");
    if (!name || !name[0] || !hostsDir || !hostsDir[0]) return nullptr;
    char path[NS_PATH_BUFSIZE];
    FILE *f = openHostsFile(sink, fn, hostsDir, path);
    if (!f) return nullptr;

    addrinfo *head = nullptr, **tail = &head;
    nsHostsLines lines(sink, fn, path, f);
    std::vector<char *> words;
    while (char *line = lines.next()) {
        splitHostsLine_(line, words);
        // A usable line needs an address and at least one name.
        if (words.size() < 2) continue;
        bool match = false;
        for (size_t i = 1; i < words.size() && !match; i++)
            match = isSameHostName(words[i], name) || hostNameInRange_(sink, name, words[i]);
        if (!match) continue;

        auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
        auto *ss = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
        if (!ai || !ss) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "calloc", strerror(errno));
            free(ai);
            free(ss);
            continue;
        }
        if (sockaddr_pton(ss, words[0]) != 0) {
            if (sink.trace())
                sink.log(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fn, words[0]);
            free(ai);
            free(ss);
            continue;
        }
        ai->ai_family = ss->ss_family;
        ai->ai_addrlen = static_cast<socklen_t>(sockaddr_len(ss));
        ai->ai_addr = reinterpret_cast<sockaddr *>(ss);
        char canonical[NS_RANGE_BUFSIZE] = "";
        if (!nextAlphaNumericRange_(sink, canonical, words[1])) {
            sink.log(LOG_ERR, "%s: nextAlphaNumericRange() failed", fn);
            freeDupAddrinfo(ai);
            continue;
        }
        ai->ai_canonname = strdup(canonical);
        if (!ai->ai_canonname) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "strdup", strerror(errno));
            freeDupAddrinfo(ai);
            continue;
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    fclose(f);

    // The line that names the host first is the host's own: its element leads.
    for (addrinfo **link = &head; *link; link = &(*link)->ai_next) {
        if (!isSameHostName((*link)->ai_canonname, name)) continue;
        addrinfo *found = *link;
        *link = found->ai_next;
        found->ai_next = head;
        head = found;
        break;
    }
    return head;
}

// Copies into buffer, cut to size, the canonical name of the first line whose address
// sockaddr_cmpAddrMapped finds equal to addr, and returns 0. It returns -1 for bad arguments, an
// unreadable file or no matching line.
int hostsFileBySockaddr_(const nsLogSink &sink, const char *hostsDir,
                         const struct sockaddr_storage *addr, char *buffer, int size) {
    static const char *fn = "getNiFromQMTHostFileBySockaddr";
    if (sink.trace()) {
        char text[64];
        sink.log(LOG_DEBUG, "%s: entering... for <%s>", fn,
                 addrText(addr, text, sizeof text, "unknown"));
    }
    if (!addr || (addr->ss_family != AF_INET && addr->ss_family != AF_INET6) || !buffer ||
        size <= 0 || !hostsDir || !hostsDir[0])
        return -1;
    char path[NS_PATH_BUFSIZE];
    FILE *f = openHostsFile(sink, fn, hostsDir, path);
    if (!f) return -1;

    int result = -1;
    nsHostsLines lines(sink, fn, path, f);
    std::vector<char *> words;
    char *line;
    while (result != 0 && (line = lines.next())) {
        splitHostsLine_(line, words);
        if (words.empty()) continue;
        sockaddr_storage lineAddr{};
        if (sockaddr_pton(&lineAddr, words[0]) != 0) {
            sink.log(LOG_INFO, "%s: sockaddr_pton() failed", fn);
            continue;
        }
        if (sockaddr_cmpAddrMapped(&lineAddr, addr) != 0) continue;
        // A matching address with no name is logged and skipped, and the scan looks on for another
        // line.
        if (words.size() < 2) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "strtok", strerror(errno));
            continue;
        }
        char name[NS_RANGE_BUFSIZE] = "";
        if (!nextAlphaNumericRange_(sink, name, words[1])) {
            sink.log(LOG_ERR, "%s: nextAlphaNumericRange() failed", fn);
            continue;
        }
        snprintf(buffer, static_cast<size_t>(size), "%s", name);
        result = 0;
    }
    fclose(f);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The forked resolver.

namespace {

// Reads exactly len bytes: interrupted calls are repeated, end of file is ECONNRESET, and a
// trickle that needs more than the allowed number of calls fails.
ssize_t readFix(int fd, void *buf, size_t len) {
    // Reads of 3072001 bytes or more may take 300000 calls, smaller ones 3000. An EINTR also uses
    // up a call, because continue still runs calls++. Reaching the limit returns -1 without
    // setting errno.
    long maxCalls = len >= 3072001 ? 300000 : 3000;
    size_t done = 0;
    for (long calls = 0; done < len; calls++) {
        if (calls >= maxCalls) return -1;
        ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

// Writes exactly len bytes. SIGPIPE is held back meanwhile: a child that died must make the
// write fail with EPIPE, not end the process that asked.
ssize_t writeFix(int fd, const void *buf, size_t len) {
    // The SIGPIPE state is noted before writing. If one was already pending it is left for the
    // caller, and only one raised by this write is taken out after an EPIPE.
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t result = static_cast<ssize_t>(len);
    size_t done = 0;
    for (long calls = 0; done < len; calls++) {
        if (calls >= 3000) {
            result = -1;
            break;
        }
        ssize_t n = write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (result < 0 && errno == EPIPE && !alreadyPending) {
        int saved = errno;
        timespec zero{};
        // A zero wait consumes the pending SIGPIPE without blocking, so restoring the mask cannot
        // deliver it. errno is saved around it because sigtimedwait sets its own errno when
        // nothing is pending.
        sigtimedwait(&pipeSet, nullptr, &zero);
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return result;
}

// 1 when fd is readable (or closed) within ms milliseconds (negative: no limit), 0 on time-out,
// -1 on failure. A signal does not cut the wait short.
int waitReadable(int fd, int ms) {
    using clock = std::chrono::steady_clock;
    // A negative ms polls with -1, meaning no limit, and 0 polls once without waiting. A positive
    // limit is recomputed after each EINTR, so 500 ms interrupted at 300 ms waits only 200 more.
    auto deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int left = ms;
        if (ms > 0) {
            auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Both sides reject requests of 1024 bytes or more, so a request plus its terminating zero always
// fits the child's buffer.
constexpr int kRequestSize = 1024;

// Collects a signalled child so that it leaves no zombie behind. One that is still there after
// a short grace (it may ignore SIGTERM, or hang where the signal cannot reach it) is killed.
void reapChild(pid_t pid) {
    // Polls about once per millisecond for roughly 200 tries. It then sends SIGKILL and waits
    // without a limit; ECHILD returns at once.
    constexpr int kGraceMs = 200;
    for (int waited = 0;; waited++) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;  // already collected, or not ours to collect
        }
        if (waited >= kGraceMs) break;
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Leaves pid_ alone; stopChild signals and reaps that process.
void nsForkedResolver::closePipes() {
    if (reqFd_ >= 0) close(reqFd_);
    if (ansFd_ >= 0) close(ansFd_);
    reqFd_ = ansFd_ = -1;
    running_ = false;
}

void nsForkedResolver::stopChild() {
    // Signal before closing: a child that saw its pipe close first would end on its own.
    if (pid_ > 0) kill(pid_, SIGTERM);
    // Once the pipes close, running_ is false and pid_ is -1, so the next resolveHostByDNS forks a
    // new child.
    closePipes();
    if (pid_ > 0) reapChild(pid_);
    pid_ = -1;
}

// The child's loop never returns. A request is a 4-byte network-order length followed by "NAME"
// plus a host or "ADDR" plus an address text. The answer is one byte, '1' when the lookup
// succeeded and '0' when it failed; the lookup result itself is discarded. A failed read,
// including end of file after the parent closes its end, or a failed write ends the child through
// _exit, so no inherited exit handlers or stdio buffers run. Signal numbers that sigaction refuses
// are skipped silently.
void nsForkedResolver::serve(const nsLogSink &sink, int reqFd, int ansFd) {
    static const char *fn = "resolveHostByDNS";
    // The daemon's handlers must not run here, and a signal the asking thread blocks must still
    // end the child.
    for (int sig = 1; sig <= 64; sig++) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, sig);
        sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const hostResolverCalls &calls = hostResolverCalls_();
    auto quit = [&] {
        close(reqFd);
        close(ansFd);
        _exit(255);
    };
    for (;;) {
        uint32_t wireLen = 0;
        ssize_t cc = readFix(reqFd, &wireLen, sizeof wireLen);
        uint32_t len = ntohl(wireLen);
        // Zeroed for every request, so the received text, shorter than the buffer, always ends in
        // a zero byte.
        char request[kRequestSize] = {};
        if (cc == static_cast<ssize_t>(sizeof wireLen)) {
            if (len >= kRequestSize) {
                cc = -1;
                errno = EMSGSIZE;
            } else {
                cc = readFix(reqFd, request, len);
                if (cc != static_cast<ssize_t>(len)) cc = -1;
            }
        } else {
            cc = -1;
        }
        if (cc < 0) {
            sink.log(LOG_ERR, "%s: my_b_read_fix failed, cc=%d: %s", fn, static_cast<int>(cc),
                     strerror(errno));
            quit();
        }
        if (sink.trace()) sink.log(LOG_DEBUG, "%s: got host <%s>", fn, request);

        char answer = '1';
        // Skips the four-character kind tag; any request without NAME is treated as an address.
        const char *text = request + 4;
        if (strstr(request, "NAME")) {
            addrinfo *res = nullptr;
            if (calls.getaddrinfoFn(text, -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &res) != 0) {
                sink.log(LOG_ERR, "%s: getaddrinfo(%s) failed", fn, text);
                answer = '0';
            } else {
                calls.freeaddrinfoFn(res);
            }
        } else {
            sockaddr_storage addr{};
            sockaddr_pton(&addr, text);
            int addrLen = sockaddr_len(&addr);
            char host[NS_NAME_BUFSIZE];
            // A length of 0 or less from sockaddr_len falls back to the whole storage size.
            if (calls.getnameinfoFn(reinterpret_cast<sockaddr *>(&addr),
                                    static_cast<socklen_t>(addrLen > 0 ? addrLen : sizeof addr),
                                    host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
                sink.log(LOG_ERR, "%s: getnameinfo() failed for %s", fn, text);
                answer = '0';
            }
        }
        cc = writeFix(ansFd, &answer, 1);
        if (cc != 1) {
            sink.log(LOG_ERR, "%s: my_b_write_fix <%s> failed, cc=%d: %s", fn, request,
                     static_cast<int>(cc), strerror(errno));
            quit();
        }
    }
}

// Asks the child whether the name (kind 1) or the address (any other kind) resolves within limit
// milliseconds, where a negative limit means none. It returns NS_RESOLVE_OK, NS_RESOLVE_FAILED
// when the lookup failed in time, NS_RESOLVE_TIMEOUT, or NS_RESOLVE_BROKEN for null text, an
// over-long request or a pipe, fork or I/O failure. Time-outs and I/O failures kill the child, so
// a hung lookup never delays the next request.
int nsForkedResolver::resolveHostByDNS(const nsLogSink &sink, const char *text, int kind,
                                       int limit) {
    static const char *fn = "resolveHostByDNS";
    if (sink.trace()) sink.log(LOG_DEBUG, "%s: Entering ...", fn);
    if (!text) return NS_RESOLVE_BROKEN;

    // A request that does not fit the child's buffer goes straight to the resolver.
    char request[kRequestSize];
    int len = snprintf(request, sizeof request, "%s%s", kind == 1 ? "NAME" : "ADDR", text);
    if (len < 0 || len >= kRequestSize) return NS_RESOLVE_BROKEN;

    if (running_) {
        // Anything readable now is a stale answer or a dead child: start afresh.
        int r = waitReadable(ansFd_, 0);
        if (r > 0) {
            sink.log(LOG_ERR, "%s: got exception", "my_rd_select_");
            stopChild();
        } else if (r < 0) {
            if (sink.trace())
                sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "my_rd_select_", strerror(errno));
            stopChild();
        }
    }

    if (!running_) {
        int in[2], out[2];
        // in carries requests to the child and out carries answers back. Both are close-on-exec,
        // so a later exec in this process does not pass them on.
        if (pipe2(in, O_CLOEXEC) < 0) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "pipe(in)", strerror(errno));
            return NS_RESOLVE_BROKEN;
        }
        if (pipe2(out, O_CLOEXEC) < 0) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "pipe(out)", strerror(errno));
            close(in[0]);
            close(in[1]);
            return NS_RESOLVE_BROKEN;
        }
        pid_t pid = fork();
        if (pid < 0) {
            sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "fork", strerror(errno));
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            return NS_RESOLVE_BROKEN;
        }
        if (pid == 0) {
            close(in[1]);
            close(out[0]);
            serve(sink, in[0], out[1]);
        }
        // The parent closes the child's ends, so the child's exit shows up as end of file on
        // ansFd_ and as EPIPE on writes to reqFd_.
        close(in[0]);
        close(out[1]);
        reqFd_ = in[1];
        ansFd_ = out[0];
        running_ = true;
        pid_ = pid;
        sink.log(LOG_INFO, "%s: new name resolution server <%d> created", fn,
                 static_cast<int>(pid));
    }

    // Network byte order, matching the ntohl in serve.
    uint32_t wireLen = htonl(static_cast<uint32_t>(len));
    ssize_t cc = writeFix(reqFd_, &wireLen, sizeof wireLen);
    if (cc == static_cast<ssize_t>(sizeof wireLen))
        cc = writeFix(reqFd_, request, static_cast<size_t>(len));
    if (cc < 0) {
        sink.log(LOG_ERR, "%s: my_b_write_fix <%s> failed, cc=%d: %s", fn, request,
                 static_cast<int>(cc), strerror(errno));
        stopChild();
        return NS_RESOLVE_BROKEN;
    }
    if (sink.trace()) sink.log(LOG_DEBUG, "%s: my_b_write_fix <%s> ok", fn, request);

    int r = waitReadable(ansFd_, limit);
    if (r == 0) {
        sink.log(LOG_ERR, "%s: failed to resolve host <%s>: communication  timeout", fn, text);
        stopChild();
        return NS_RESOLVE_TIMEOUT;
    }
    if (r < 0) {
        sink.log(LOG_ERR, "%s: %s() failed, %s", fn, "rd_select", strerror(errno));
        stopChild();
        return NS_RESOLVE_BROKEN;
    }
    char answer = 0;
    cc = readFix(ansFd_, &answer, 1);
    if (cc != 1) {
        sink.log(LOG_ERR, "%s: my_b_read_fix failed, cc=%d: %s", fn, static_cast<int>(cc),
                 strerror(errno));
        stopChild();
        return NS_RESOLVE_BROKEN;
    }
    // The lookup finished in time but failed. The child is healthy and is kept for the next
    // request.
    if (answer == '0') {
        if (sink.trace()) sink.log(LOG_INFO, "%s: host <%s> resolution failed, in time", fn, text);
        return NS_RESOLVE_FAILED;
    }
    if (sink.trace()) sink.log(LOG_DEBUG, "%s: host <%s> successfully resolved in time", fn, text);
    return NS_RESOLVE_OK;
}

// A negative timeout stops any child and goes straight to the table's lookup. Otherwise the name
// is first tried in the child: a failure or time-out returns EAI_NONAME without a real lookup,
// while success or a broken exchange runs the table's getaddrinfo in this process, which this code
// does not time-limit. A null host skips the trial.
int nsForkedResolver::getaddrinfo(const nsLogSink &sink, const char *host, int port, int flags,
                                  int family, int sockType, struct addrinfo **result) {
    if (sink.trace())
        sink.log(LOG_DEBUG, "%s: Entering ... for %s", "nb_my_getaddrinfo_()",
                 host ? host : "NULL");
    if (host) {
        if (timeout < 0) {
            // The limit was lifted: the child has no more work. Its pipes go with it.
            if (pid_ > 0) stopChild();
        } else {
            int r = resolveHostByDNS(sink, host, 1, timeout);
            if (r == NS_RESOLVE_FAILED || r == NS_RESOLVE_TIMEOUT) return EAI_NONAME;
        }
    }
    return hostResolverCalls_().getaddrinfoFn(host, port, flags, family, sockType, result);
}

// The address is sent to the child as text; 46 bytes is the longest IPv6 text plus its terminating
// zero. The outcomes match getaddrinfo: EAI_NONAME on a failed or timed-out trial, otherwise the
// table's getnameinfo.
int nsForkedResolver::getnameinfo(const nsLogSink &sink, const struct sockaddr_storage *addr,
                                  socklen_t len, char *host, socklen_t hostLen, char *serv,
                                  socklen_t servLen, int flags) {
    char text[46];
    const char *t = addr ? sockaddr_ntop(addr, text, sizeof text, 0) : nullptr;
    if (sink.trace())
        sink.log(LOG_DEBUG, "%s: Entering ... for %s", "nb_getnameinfo()", t ? t : "<unknown>");
    if (timeout < 0) {
        if (pid_ > 0) stopChild();
    } else {
        int r = resolveHostByDNS(sink, t, 0, timeout);
        if (r == NS_RESOLVE_FAILED || r == NS_RESOLVE_TIMEOUT) return EAI_NONAME;
    }
    return hostResolverCalls_().getnameinfoFn(reinterpret_cast<const sockaddr *>(addr), len, host,
                                              hostLen, serv, servLen, flags);
}
