/*
 * Parses argument vectors and command texts. linux_getopt keeps its place inside a cluster of
 * single letters in a static pointer between calls, and mirrors its own state into the system's
 * getopt globals before every return. getoptLong_ works on the system's optind and optarg directly
 * and matches whole names from a "|"/":" spec. The remaining functions cut command text into
 * tokens in three ways: owned token copies, a pointer and length into the text, and an argument
 * vector rewritten in place over the caller's line.
 */
#include "base/core/options.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/mbstring.h"
#include "base/core/qm_log.h"

int linux_optind = 1;
int linux_opterr = 1;
int linux_optopt = 0;
char *linux_optarg = nullptr;

namespace {

constexpr int LC_TRACE = 0x4;  // the log class of call traces
// Sizes both static name buffers of getoptLong_, so a returned name keeps at most 15 characters.
constexpr int kOptNameSize = 16;
// spec names end at the first ':' or '|', so no returned name can contain ':'.
const char kOptError[] = ":";

// The last path component of argv[0], used in messages; "" when argv or argv[0] is null.
const char *programName(char *const argv[]) {
    if (!argv || !argv[0]) return "";
    const char *slash = mbsrchr(argv[0], '/');
    return slash ? slash + 1 : argv[0];
}

// Copies the state into optind, opterr, optopt and optarg and passes result through, so every exit
// of linux_getopt is one return expression.
int syncGetopt(int result) {
    optind = linux_optind;
    opterr = linux_opterr;
    optopt = linux_optopt;
    optarg = linux_optarg;
    return result;
}

void optionMessage(char *errBuf, int errSize, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// With a buffer of positive size the message is cut to fit. With no buffer it goes to standard
// error. A buffer with size 0 or less drops it.
void optionMessage(char *errBuf, int errSize, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (errBuf && errSize > 0)
        vsnprintf(errBuf, static_cast<size_t>(errSize), format, args);
    else if (!errBuf)
        vfprintf(stderr, format, args);
    va_end(args);
}

// Copies at most kOptNameSize - 1 characters of name into buffer.
const char *keepName(char *buffer, const char *name, size_t length) {
    if (length >= kOptNameSize) length = kOptNameSize - 1;
    memcpy(buffer, name, length);
    buffer[length] = '\0';
    return buffer;
}

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

int linux_getopt(int argc, char *const argv[], const char *optstring) {
    static const char *place = "";
    // place is "" only between arguments, so a new argument is examined only then.
    if (!*place) {
        const char *arg =
            linux_optind >= 0 && linux_optind < argc && argv ? argv[linux_optind] : nullptr;
        // A missing argument or a word without '-' ends the options and leaves linux_optind on
        // that word.
        if (!arg || arg[0] != '-') {
            place = "";
            return syncGetopt(-1);
        }
        // Any word that begins "--" ends the options and is skipped, "--foo" as well as "--".
        if (arg[1] == '-') {
            linux_optind++;
            place = "";
            return syncGetopt(-1);
        }
        // A lone "-" is examined as the option character "-".
        place = arg[1] ? arg + 1 : arg;
    }
    // Read through unsigned char, so bytes above 127 become positive option codes.
    linux_optopt = static_cast<unsigned char>(*place++);
    // An argument used up leaves no pointer into the caller's vector behind: the next vector
    // may live elsewhere.
    const bool usedUp = !*place;
    if (usedUp) place = "";
    const char *spec = optstring ? optstring : "";
    // ':' only marks arguments in optstring, so it is never accepted as an option.
    const char *found = linux_optopt == ':' ? nullptr : mbschr(spec, linux_optopt);
    if (!found) {
        // '-' that optstring does not list ends the options. This covers a lone "-" and a "-"
        // inside a cluster such as "-a-", and linux_optind stays on that word.
        if (linux_optopt == '-') {
            // The options are over: the scan forgets its place, as at every other end.
            place = "";
            return syncGetopt(-1);
        }
        // An unknown letter moves to the next word only when its cluster is used up. For "-xq"
        // with x unknown, the next call reads q.
        if (usedUp) linux_optind++;
        if (linux_opterr)
            fprintf(stderr, "%s: illegal option -- %c\n", programName(argv), linux_optopt);
        return syncGetopt('?');
    }
    // An argument is the rest of the cluster ("-ofile") when any is left. Otherwise it is the
    // whole next word ("-o file"), and both words are consumed.
    if (found[1] == ':') {
        if (!usedUp) {
            linux_optarg = const_cast<char *>(place);
        } else if (++linux_optind >= argc) {
            place = "";
            if (linux_opterr)
                fprintf(stderr, "%s: option requires an argument -- %c\n", programName(argv),
                        linux_optopt);
            return syncGetopt('?');
        } else {
            linux_optarg = argv[linux_optind];
        }
        place = "";
        linux_optind++;
    } else {
        linux_optarg = nullptr;
        if (usedUp) linux_optind++;
    }
    return syncGetopt(linux_optopt);
}

const char *getoptLong_(int argc, char **argv, const char *spec, char *errBuf, int errSize) {
    static char exactName[kOptNameSize];
    static char prefixName[kOptNameSize];
    // At the end of the options optind is left unchanged.
    if (!argv || optind < 0 || optind >= argc || !argv[optind] || argv[optind][0] != '-')
        return nullptr;
    const char *arg = argv[optind];
    if (arg[1] == '-') {
        optind++;
        return nullptr;
    }
    // A lone "-" is matched as the name "-".
    const char *text = arg[1] ? arg + 1 : arg;
    if (!spec) return nullptr;
    // Cleared first, so a matched option without an argument leaves optarg null.
    optarg = nullptr;
    const size_t textLen = strlen(text);
    for (const char *name = spec; *name;) {
        const char *end = strpbrk(name, "|:");
        // A last name with no "|" or ":" after it is an error, and optind is left unchanged.
        if (!end) return kOptError;
        const size_t len = static_cast<size_t>(end - name);
        const bool takesArg = *end == ':';
        if (len == textLen && strncmp(text, name, len) == 0) {
            if (takesArg) {
                if (optind + 1 >= argc) {
                    optionMessage(errBuf, errSize, "%s: option requires an argument -- %s\n",
                                  programName(argv), text);
                    return kOptError;
                }
                optarg = argv[optind + 1];
                optind += 2;
            } else {
                optind++;
            }
            return keepName(exactName, name, len);
        }
        // A name that begins the text takes the rest as an attached argument. With "d:", "-dfoo"
        // gives "d" with optarg "foo". The first such name decides: with "h|help|", "-help" fails
        // on "h" before "help" is tried.
        if (len < textLen && strncmp(text, name, len) == 0) {
            if (!takesArg) {
                optionMessage(errBuf, errSize, "%s: option cannot have an argument -- %s\n",
                              programName(argv), keepName(prefixName, name, len));
                return kOptError;
            }
            optarg = const_cast<char *>(text + len);
            optind++;
            return keepName(prefixName, name, len);
        }
        name = end + 1;
    }
    // No name matched; optind still points at the word.
    optionMessage(errBuf, errSize, "%s: illegal option -- %s\n", programName(argv), text);
    return kOptError;
}

int parseString2Tokens(const char *text, int extra, char ***tokensOut, int *countOut) {
    static const char fname[] = "parseString2Tokens";
    if (!text || !tokensOut || !countOut) return -1;
    if (logclass & LC_TRACE) {
        qm_log(LOG_DEBUG, "%s: Entering...", fname);
        qm_log(LOG_DEBUG, "%s: string=%s extra=%d", fname, text, extra);
    }
    std::vector<char *> tokens;
    // Frees the copies made so far. The vector's own storage is released when the function
    // returns.
    auto fail = [&tokens] {
        for (char *t : tokens) free(t);
        return -2;
    };
    const char *p = text;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p))) p++;
        if (!*p) break;
        const char *start;
        size_t len;
        // A quoted token runs to the next quote and may be empty (''). An unquoted token ends only
        // at a space or a quote, so "ab'cd'" gives "ab" and "cd".
        if (*p == '\'') {
            start = p + 1;
            const char *close = strchr(start, '\'');
            if (!close) {
                if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Unmatched '", fname);
                return fail();
            }
            len = static_cast<size_t>(close - start);
            p = close + 1;
        } else {
            start = p;
            len = strcspn(p, " '");
            p += len;
        }
        char *copy = strndup(start, len);
        if (!copy) return fail();
        tokens.push_back(copy);
    }
    if (tokens.empty()) return -2;
    // calloc leaves the extra slots null. "ls 'a b'" with extra 2 gives 4 slots: "ls", "a b",
    // null, null, and returns 2.
    const size_t slots = tokens.size() + static_cast<size_t>(extra > 0 ? extra : 0);
    auto **array = static_cast<char **>(calloc(slots, sizeof(char *)));
    if (!array) return fail();
    memcpy(array, tokens.data(), tokens.size() * sizeof(char *));
    *tokensOut = array;
    *countOut = static_cast<int>(tokens.size());
    return *countOut;
}

const char *getCmdToken_(const char *text, int *lengthOut) {
    if (!text) {
        if (lengthOut) *lengthOut = 0;
        return nullptr;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    const char *start = p;
    const char *end;
    // A quoted token starts after its quote and runs to the matching quote, or to the end of the
    // text when there is none. The returned pointer points into text and is not terminated.
    if (*p == '\'' || *p == '"') {
        start = p + 1;
        end = mbschr(start, *p);
        if (!end) end = start + strlen(start);
    } else {
        // An unquoted token stops at the first blank, newline or shell separator.
        end = p + strcspn(p, "; &><|\t\n");
    }
    if (lengthOut) *lengthOut = static_cast<int>(end - start);
    return start;
}

int replaceCmdToken_(const char *command, const char *newText, char *dest, int size) {
    if (!command || !newText || !dest || size <= 0) return -1;
    int oldLen, newLen;
    const char *oldTok = getCmdToken_(command, &oldLen);
    const char *newTok = getCmdToken_(newText, &newLen);
    // total leaves out the NUL, hence the >= test. dest is untouched when the result does not fit.
    const size_t total =
        strlen(command) + static_cast<size_t>(newLen) - static_cast<size_t>(oldLen);
    if (total >= static_cast<size_t>(size)) return -1;
    // oldTok lies after any opening quote, and the tail starts at any closing quote, so the old
    // quotes stay around the new token. "'a b' x" with newText "c" gives "'c' x": the head "'"
    // plus "c" plus the tail "' x", 5 characters.
    const size_t head = static_cast<size_t>(oldTok - command);
    memcpy(dest, command, head);
    memcpy(dest + head, newTok, static_cast<size_t>(newLen));
    strcpy(dest + head + static_cast<size_t>(newLen), oldTok + oldLen);
    return 0;
}

char **splitCommandLine_(char *argv0, char *line) {
    size_t cap = 10;
    size_t n = 0;
    auto **vec = static_cast<char **>(malloc(cap * sizeof(char *)));
    if (!vec) return nullptr;
    // Keeps n + 1 < cap after every add by doubling from 10, so the closing null always has a
    // slot.
    auto add = [&](char *word) {
        if (n + 1 >= cap) {  // always room for the closing null
            auto **grown = static_cast<char **>(realloc(vec, cap * 2 * sizeof(char *)));
            if (!grown) return false;
            vec = grown;
            cap *= 2;
        }
        vec[n++] = word;
        return true;
    };
    if (argv0 && !add(argv0)) {
        free(vec);
        return nullptr;
    }
    char *r = line;
    while (r && isSpaceOrTab(*r)) r++;
    while (r && *r) {
        char *start = r;
        char *w = r;  // words shrink as quotes and backslashes go, so w never passes r
        char quote = 0;
        while (*r) {
            const char c = *r;
            // Inside single quotes every character is literal. Inside double quotes a backslash
            // takes the next character as it is.
            if (quote) {
                if (c == quote) {
                    quote = 0;
                    r++;
                } else if (c == '\\' && quote == '"') {
                    r++;
                    if (*r) *w++ = *r++;
                } else {
                    *w++ = *r++;
                }
                continue;
            }
            if (isSpaceOrTab(c)) break;
            if (c == '"' || c == '\'') {
                quote = c;
                r++;
            } else if (c == '\\') {
                r++;
                if (*r) *w++ = *r++;
            } else {
                *w++ = *r++;
            }
        }
        // r steps past the separator before the NUL is written, because w may sit on that
        // separator. `a"b c"d e` becomes the words `ab cd` and `e`.
        if (*r) r++;
        *w = '\0';
        // On failure the vector is freed, but line keeps the words already rewritten.
        if (!add(start)) {
            free(vec);
            return nullptr;
        }
        while (isSpaceOrTab(*r)) r++;
    }
    vec[n] = nullptr;
    return vec;
}
