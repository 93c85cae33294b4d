/*
 * Feeds one fuzzer input to one of many configuration and text parsers and checks promises the
 * parsers make about their own output. parseFuzzInput uses the first byte to pick a parser and
 * passes the rest on as text. Parsers that read from files go through one process-wide scratch
 * directory, where each write replaces a fixed file name. Every checker either returns a count of
 * what was accepted or calls broken, which prints the input and aborts so the fuzzer records it.
 * Several checkers run the same text through two readers or buffer sizes and require the results
 * to agree.
 */
#include "tests/support/parsers_fuzz_input.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/cluster_conf.h"
#include "base/conf/cond_conf.h"
#include "base/conf/calendar.h"
#include "base/conf/lang_runtime.h"
#include "base/conf/shared_conf.h"
#include "base/conf/task_list.h"
#include "base/names/hostcache.h"
#include "base/names/hosts_file.h"
#include "base/core/encodings.h"
#include "base/core/mbstring.h"
#include "base/core/options.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/scanners.h"
#include "base/core/secopts.h"
#include "base/net/addr_range.h"
#include "base/net/sockaddr.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/token_file.h"
#include "shared/rt/zor_error.h"

namespace {

// A parser broke one of its own promises: stop with the input that did it.
[[noreturn]] void broken(const char *what, const std::string &input) {
    // The input is printed as a C string, so the output stops at its first NUL byte.
    fprintf(stderr, "parsers_fuzz_input: %s: \"%s\"\n", what, input.c_str());
    abort();
}

// The process's directory for the files the readers take by path.
class Scratch {
  public:
    // The directory is made under TMPDIR when that is set and non-empty, otherwise under /tmp.
    // mkdtemp replaces the X's in place, which is why the pattern goes through a writable buffer.
    Scratch() {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/parsersfuzz.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) broken("no scratch directory", pattern);
        dir_ = buf.data();
    }
    ~Scratch() {
        // Only the file names listed in kFiles are removed before the directory. Any other file
        // left there would make rmdir fail.
        for (const char *name : kFiles) unlink(path(name).c_str());
        rmdir(dir_.c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    const char *dir() const { return dir_.c_str(); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    // The file `name` with exactly `content`; its path.
    std::string write(const char *name, const std::string &content) const {
        std::string p = path(name);
        // The "e" mode flag opens the file close-on-exec. A failed open, a short write or a failed
        // close each abort through broken.
        FILE *f = fopen(p.c_str(), "we");
        if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() || fclose(f) != 0)
            broken("cannot write the scratch file", p);
        return p;
    }

  private:
    static constexpr const char *kFiles[] = {"input",   "hosts", "lines",    "base.conf",
                                             "section", "tasks", "tasks.out"};
    std::string dir_;
};

// Created on first use and removed at process exit, so every parser in the process shares one
// directory.
const Scratch &scratch() {
    static const Scratch s;
    return s;
}

// The lines of text, each cut at its first NUL as a C string would be.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        // Splits at each newline, so "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""} and "" gives
        // {""}. The result therefore always has at least one line.
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        // Building the line from c_str keeps only the part before any NUL.
        lines.emplace_back(line.c_str());
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// ---- Token files -----------------------------------------------------------------------------

int parseTokenFile(const std::string &text) {
    // Reads the same file with the default buffer and with a 3-byte buffer. The line texts and the
    // token count from both reads must match.
    std::string path = scratch().write("input", text);
    std::vector<std::string> firstLines;
    int tokens = 0;
    // The default buffer and one that makes nearly every byte a refill must read the same.
    for (int bufsize : {0, 3}) {
        lexer_t *lx = lexer_open(path.c_str(), "r", bufsize);
        if (!lx) broken("the token file does not open", text);
        std::vector<std::string> lines;
        int count = 0;
        while (char *line = lexer_getline(lx)) {
            lines.emplace_back(line);
            size_t len = strlen(line);
            std::vector<char> buf(len + 1);
            char *cursor = line;
            while (char *token = lexer_getstr(&cursor, buf.data())) {
                // Each token must leave the cursor within its line's text and terminator.
                if (cursor > line + len) broken("a token ran past its line", text);
                free(token);
                count++;
            }
        }
        // After the last line the reader must have set zor_errno to 34, or the input is reported.
        if (zor_errno != 34) broken("the token file did not end at its end", text);
        lexer_close(lx);
        if (bufsize == 0) {
            firstLines = lines;
            tokens = count;
        } else if (lines != firstLines || count != tokens) {
            broken("the read buffer's size changed the records", text);
        }
    }
    return tokens;
}

// ---- tav.conf and the configuration-text toolkit ---------------------------------------------

// Every word scanner over one line; the scanners must agree on the number of words.
void scanWords(const char *line) {
    // Each scanner works on a fresh copy of the line, since the scanners write into the text they
    // walk. getWord, getWordAlt and getWordBuf must count the same number of words.
    const size_t len = strlen(line);
    std::string copy(line);
    int counts[3] = {};
    char *cursor = copy.data();
    while (getWord(&cursor)) counts[0]++;
    copy = line;
    cursor = copy.data();
    while (getWordAlt(&cursor)) counts[1]++;
    copy = line;
    cursor = copy.data();
    std::vector<char> buf(len + 1);
    while (getWordBuf(&cursor, buf.data())) counts[2]++;
    if (counts[0] != counts[1] || counts[0] != counts[2])
        broken("the word scanners disagree", line);

    copy = line;
    cursor = copy.data();
    // The value and grouped-value scanners and trimWhite are only run over the line, with no check
    // on their results.
    while (getNextValue(&cursor)) {
    }
    copy = line;
    cursor = copy.data();
    while (getGroupedValue(&cursor, '[', ']')) {
    }
    copy = line;
    trimWhite(copy.data());

    std::vector<char> key(len + 1), value(len + 1);
    // A key that parses successfully must not keep an '=' in it.
    if (zor_parsekeyvalue(line, key.data(), value.data()) == 0 && strchr(key.data(), '='))
        broken("a key holds its '='", line);
}

int parseConfFile(const std::string &text) {
    std::string path = scratch().write("input", text);
    // A key named twice fills both slots.
    confParam table[] = {{"TAV_SERVERDIR", nullptr},
                         {"TAV_LOGDIR", nullptr},
                         {"TAV_LOG_MASK", nullptr},
                         {"TAV_SERVERDIR", nullptr},
                         {nullptr, nullptr}};
    zor_readconf(path.c_str(), table);
    int keys = 0;
    for (confParam *slot = table; slot->name; slot++) keys += slot->value != nullptr;
    zor_freeconf(table);

    FILE *fp = fopen(path.c_str(), "re");
    if (!fp) broken("the configuration file does not open", text);
    // Every line reader is run twice, first with comments set to 1 and then with 0.
    for (int comments : {1, 0}) {
        rewind(fp);
        int lineno = 0;
        while (char *line = readConfLine(fp, &lineno, comments)) scanWords(line);

        rewind(fp);
        char *buf = nullptr;
        int size = 0;
        while (readConfLineBuf(fp, &lineno, comments, &buf, &size)) {
            // The reused buffer must always be larger than the line it holds, leaving room for the
            // terminator.
            if (static_cast<size_t>(size) <= strlen(buf)) broken("a line outgrew its buffer", text);
        }
        free(buf);
    }

    rewind(fp);
    while (nextConfLine(fp)) {
    }

    rewind(fp);
    int lineno = 0;
    while (nextBeginLine(fp, &lineno)) {
    }

    // The first logical line as a column header, the others as its values.
    rewind(fp);
    // The first logical line is matched against the four column names twice on a copy, once with 1
    // and then with 0. Only when the second match returns nonzero are the following lines read as
    // values, and the values freed afterwards.
    confKeyColumn columns[] = {{"HOST_NAME", nullptr, -1},
                               {"MODEL", nullptr, -1},
                               {"TYPE", nullptr, -1},
                               {"RESOURCES", nullptr, -1},
                               {nullptr, nullptr, -1}};
    char *header = readConfLine(fp, &lineno, 1);
    if (header) {
        std::string first(header);
        matchKeyColumns(columns, first.data(), 1);
        if (matchKeyColumns(columns, first.data(), 0)) {
            while (char *line = readConfLine(fp, &lineno, 1)) {
                isSectionEnd(line, "fuzz", &lineno, "Host");
                readColumnValues(columns, line);
            }
            for (confKeyColumn *k = columns; k->name; k++) free(k->value);
        }
    }
    fclose(fp);
    return keys;
}

// ---- Host-name ranges and the cluster hosts file ---------------------------------------------

void quietLog(int, const char *) {}

// Traces on, so the messages are formatted too.
const nsLogSink kSink{quietLog, NS_LC_TRACE | NS_LC_COMM};

// An expression may stand for more names than could ever be walked (h[1-999999999999]); its
// callers bound the walk, and so does this one.
constexpr int kNamesPerWord = 64;
// At most this many names and addresses are kept for the hosts-file lookups, however many words
// the text holds.
constexpr size_t kLookups = 8;

int parseHostsFile(const std::string &text) {
    int accepted = 0;
    std::vector<std::string> names;
    std::vector<sockaddr_storage> addrs;
    // IPv6 parsing is on for the whole check and is turned off again before returning.
    setIPv6Support_(1);
    for (const std::string &line : linesOf(text)) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        // Range checks run on the whole line and on each word split from it; their results are not
        // used.
        chkRangeField_(kSink, buf.data());
        std::vector<char *> words;
        splitHostsLine_(buf.data(), words);
        for (char *word : words) chkRangeField_(kSink, word);
        for (size_t i = 0; i < words.size(); i++) {
            const char *word = words[i];
            sockaddr_storage addr{};
            // Only a line's first word is tried as an address for the reverse lookups.
            if (i == 0 && sockaddr_pton(&addr, word) == 0 && addrs.size() < kLookups)
                addrs.push_back(addr);

            const int range = checkRangeSyntax_(kSink, word);
            int n = 0;
            // Every name expanded from a word that passes the range syntax check must lie in that
            // word's range. The callback returns false at the 64th name, which ends the walk
            // early.
            forEachRangeName_(kSink, word, [&](const char *name) {
                if (range && hostNameInRange_(kSink, name, word) != 1)
                    broken("an expanded name is outside its range", word);
                if (names.size() < kLookups) names.emplace_back(name);
                return ++n < kNamesPerWord;
            });
            // Names are counted toward the result only for words that passed the range check.
            if (range) accepted += n;

            // Any text may come back as the previous name: here the next word.
            if (i + 1 < words.size()) {
                // The next word, truncated to NS_RANGE_BUFSIZE, is given as the previous name so
                // that arbitrary text reaches nextAlphaNumericRange_.
                char previous[NS_RANGE_BUFSIZE];
                snprintf(previous, sizeof previous, "%s", words[i + 1]);
                nextAlphaNumericRange_(kSink, previous, word);
                hostNameInRange_(kSink, words[i + 1], word);
            }
        }
    }

    scratch().write("hosts", text);
    for (const std::string &name : names) {
        // Every entry returned for a collected name must carry both an address and a canonical
        // name, and each one adds to the count.
        addrinfo *list = hostsFileByName_(kSink, scratch().dir(), name.c_str());
        for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
            if (!ai->ai_addr || !ai->ai_canonname) broken("a hosts-file entry is incomplete", name);
            accepted++;
        }
        freeDupAddrinfo(list);
    }
    for (const sockaddr_storage &addr : addrs) {
        // Each address is looked up again with a 4-byte name buffer. A name returned with either
        // size must be non-empty and shorter than the buffer.
        for (int size : {static_cast<int>(NS_NAME_BUFSIZE), 4}) {
            char host[NS_NAME_BUFSIZE];
            if (hostsFileBySockaddr_(kSink, scratch().dir(), &addr, host, size) == 0) {
                if (!host[0] || strlen(host) >= static_cast<size_t>(size))
                    broken("a hosts-file name does not fit", text);
                accepted++;
            }
        }
    }
    setIPv6Support_(0);
    return accepted;
}

// ---- Security option strings -----------------------------------------------------------------

int parseSecOptions(const std::string &text) {
    int accepted = 0;
    for (const std::string &line : linesOf(text)) {
        const char *option = line.c_str();
        // A line that getOptionValue_ accepts with SSLMeta and no key adds one to the count; the
        // call without meta is only run.
        if (getOptionValue_(option, &SSLMeta, nullptr, nullptr, 0) == 0) accepted++;
        getOptionValue_(option, nullptr, nullptr, nullptr, 0);
        for (const char *const *key = SSLMeta.keys; *key; key++) {
            // Every SSLMeta key is tried with buffers of 1, 8 and 1024 bytes, both with and
            // without the meta table.
            for (int size : {1, 8, 1024}) {
                for (const optionMeta *meta :
                     {&SSLMeta, static_cast<const optionMeta *>(nullptr)}) {
                    // Not terminated beforehand: an accepted value must be.
                    std::vector<char> value(static_cast<size_t>(size), 'x');
                    if (getOptionValue_(option, meta, *key, value.data(), size) == 0 &&
                        !memchr(value.data(), '\0', value.size()))
                        broken("an option value is not terminated", line);
                }
            }
        }
        for (const char *name : {"hostA", "h1", ""}) {
            serverAuthSpec spec;
            // The spec is filled with 'x' first, so a value without a terminator is detected by
            // the memchr.
            memset(&spec, 'x', sizeof spec);
            if (parseServerAuth_(option, name, &spec) == 0) {
                if (!memchr(spec.value, '\0', sizeof spec.value))
                    broken("a SERVER_AUTH value is not terminated", line);
                accepted++;
            }
            parseServerAuth_(option, name, nullptr);
        }
        parseServerAuth_(option, nullptr, nullptr);
    }
    return accepted;
}

// ---- Socket-address texts and preferred networks ---------------------------------------------

int parseSockaddr(const std::string &text) {
    int accepted = 0;
    for (const std::string &line : linesOf(text)) {
        const char *t = line.c_str();
        // Each line is parsed with IPv6 both off and on. A parsed address must print with
        // sockaddr_ntop, parse again and compare equal to the original.
        for (int v6 : {0, 1}) {
            setIPv6Support_(v6);
            sockaddr_storage addr{};
            if (sockaddr_pton(&addr, t) != 0) continue;
            accepted++;
            char back[INET6_ADDRSTRLEN + 8];
            sockaddr_storage again{};
            if (!sockaddr_ntop(&addr, back, sizeof back, 1) || sockaddr_pton(&again, back) != 0 ||
                sockaddr_cmpAddr(&addr, &again) != 0)
                broken("an address does not survive its own text", line);
            // With a port, into room that may not hold it.
            sockaddr_setPort(&addr, htons(65535));
            // With port 65535 set, the text is written into 72, 16 and 8 bytes of room in turn.
            // Whatever the writer reports success on must fit its room.
            for (int size : {INET6_ADDRSTRLEN + 8, 16, 8}) {
                char withPort[INET6_ADDRSTRLEN + 8];
                if (sockaddr_ntop(&addr, withPort, size, 1) &&
                    strlen(withPort) >= static_cast<size_t>(size))
                    broken("an address text overran its room", line);
            }
        }
        setIPv6Support_(0);

        ipMaskList *list = nullptr;
        // Any line, even an empty one, must give a mask list. Every entry must be IPv4 with at
        // most 32 mask bits.
        if (parseIPMaskList_(t, &list) != 0 || !list) broken("a mask list was refused", line);
        for (int i = 0; i < list->count; i++) {
            if (list->entries[i].bits > 32 || list->entries[i].subnet.sin_family != AF_INET)
                broken("a mask entry is out of range", line);
        }
        // Text that checkIPMaskText_ accepts must give at least one entry, and the number of
        // entries adds to the count.
        if (checkIPMaskText_(t) == 0 && list->count == 0)
            broken("a checked mask text gave no entries", line);
        accepted += list->count;

        // Ordering by the text and by its parsed list must agree.
        in_addr a[3];
        // The same three addresses are ordered once from the text and once from its parsed list.
        // Both orderings must return the same result and put the same address first.
        inet_pton(AF_INET, "10.1.2.3", &a[0]);
        inet_pton(AF_INET, "192.168.7.9", &a[1]);
        inet_pton(AF_INET, "172.16.0.1", &a[2]);
        char *byText[] = {reinterpret_cast<char *>(&a[0]), reinterpret_cast<char *>(&a[1]),
                          reinterpret_cast<char *>(&a[2]), nullptr};
        char *byList[] = {byText[0], byText[1], byText[2], nullptr};
        char name[] = "h";
        hostent heText{name, nullptr, AF_INET, 4, byText};
        hostent heList{name, nullptr, AF_INET, 4, byList};
        if (orderHostentByIPMaskText_(&heText, t) != orderHostentByIPMask_(&heList, list) ||
            byText[0] != byList[0])
            broken("ordering by the text and by its list differ", line);
        freeIPMaskList_(list);
    }
    return accepted;
}

// ---- Multi-byte helpers ----------------------------------------------------------------------

// Sets QMT_CONVERT_8BIT_INPUT for its lifetime, then restores what was there.
class ConvertSwitch {
  public:
    // The earlier value, or the fact that there was none, is kept so the destructor can restore
    // it.
    ConvertSwitch() {
        const char *old = getenv(kName);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(kName, "y", 1);
    }
    ~ConvertSwitch() {
        if (had_)
            setenv(kName, old_.c_str(), 1);
        else
            unsetenv(kName);
    }

  private:
    static constexpr const char *kName = "QMT_CONVERT_8BIT_INPUT";
    bool had_ = false;
    std::string old_;
};

int parseMbString(const std::string &text) {
    int accepted = 0;
    std::vector<std::string> lines = linesOf(text);
    for (const std::string &line : lines) {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        // Rewriting escapes must never make a line longer. Each line the rewrite changes adds one
        // to the count.
        unicodeEscapesToUtf8_(buf.data());
        if (strlen(buf.data()) > line.size()) broken("an escape rewrite grew the text", line);
        accepted += line != buf.data();

        setMultiByteMode_(1);
        const char *end = line.c_str() + line.size();
        // Each character, including 0x81 and the terminator 0, is searched from both ends in
        // multi-byte mode. The first hit may be at most the terminator and the last must lie
        // before it. A nonzero character found from the front must also be found from the back.
        for (int c : {int{'\\'}, int{'/'}, int{'x'}, 0x81, 0}) {
            const char *first = mbschr(line.c_str(), c);
            const char *last = mbsrchr(line.c_str(), c);
            if ((first && first > end) || (last && last >= end) || (first && c && !last))
                broken("a multi-byte search left its text", line);
        }
        setMultiByteMode_(0);
    }

    std::vector<std::vector<char>> args;
    for (const std::string &line : lines) {
        args.emplace_back(line.begin(), line.end());
        args.back().push_back('\0');
    }
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    {
        // The 8-bit conversion runs over all lines at once with QMT_CONVERT_8BIT_INPUT set to "y",
        // and the previous value is restored at the closing brace.
        ConvertSwitch on;
        convert8BitArgs_(static_cast<int>(lines.size()), argv.data());
    }
    for (size_t i = 0; i < lines.size(); i++) {
        // The conversion must not lengthen any argument. Each changed argument adds one to the
        // count.
        if (strlen(argv[i]) > lines[i].size()) broken("an 8-bit rewrite grew the text", lines[i]);
        accepted += lines[i] != argv[i];
    }
    return accepted;
}

// ---- Base scanners and line readers ----------------------------------------------------------

// Runs scan over a copy of line until it gives nothing; every result must fit limit (0: no
// limit) and every call must move on, so a line of n characters gives at most n results.
template <class Scan>
int drainScanner(const char *what, const std::string &line, size_t limit, Scan scan) {
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    char *cursor = copy.data();
    int results = 0;
    // Each result must be shorter than limit and leave the cursor inside the copy. There can be at
    // most n + 1 results, so a 2-character line allows 3 and a fourth call would report a loop.
    while (char *word = scan(&cursor)) {
        if (limit && strlen(word) >= limit) broken(what, line);
        if (cursor < copy.data() || cursor > copy.data() + line.size()) broken(what, line);
        if (++results > static_cast<int>(line.size()) + 1) broken(what, line);
    }
    return results;
}

void scanBaseWords(const std::string &line) {
    drainScanner("nextWord_ overran", line, SCAN_WORD_SIZE, nextWord_);
    drainScanner("nextListWord_ overran", line, SCAN_LIST_WORD_SIZE, nextListWord_);
    drainScanner("nextBracketWord_ overran", line, SCAN_WORD_SIZE, nextBracketWord_);
    drainScanner("nextWordKeepBlanks_ overran", line, SCAN_WORD_SIZE, nextWordKeepBlanks_);
    drainScanner("nextDelimToken_ overran", line, SCAN_LIST_WORD_SIZE,
                 [](char **c) { return nextDelimToken_(c, ",: "); });
    drainScanner("nextDelimTokenDyn_ overran", line, 0,
                 [](char **c) { return nextDelimTokenDyn_(c, ",:"); });
    drainScanner("nextQuotedToken_ overran", line, SCAN_QUOTED_SIZE,
                 [](char **c) { return nextQuotedToken_(c, "\"'"); });
    // The fixed-buffer scanners get 5 bytes, so each word they return must be at most 4
    // characters.
    char small[5];
    drainScanner("nextWordBuf_ overran", line, sizeof small,
                 [&](char **c) { return nextWordBuf_(c, small, sizeof small); });
    drainScanner("nextBracketWordBuf_ overran", line, sizeof small,
                 [&](char **c) { return nextBracketWordBuf_(c, small, sizeof small); });
    // The list and group scanners are run once for each delimiter pair: parentheses, double quotes
    // and brackets.
    for (const char *pair : {"()", "\"\"", "[]"}) {
        drainScanner("nextValueList_ looped", line, 0,
                     [&](char **c) { return nextValueList_(c, pair[0], pair[1]); });
        drainScanner("nextNestedList_ looped", line, 0,
                     [&](char **c) { return nextNestedList_(c, pair[0], pair[1]); });
        drainScanner("nextValueListRaw_ looped", line, 0,
                     [&](char **c) { return nextValueListRaw_(c, pair[0], pair[1]); });
        drainScanner("nextGroup_ looped", line, 0,
                     [&](char **c) { return nextGroup_(c, pair[0], pair[1]); });
    }
    std::vector<char> field(line.size() + 1);
    // The quoted-field parser may not report using more characters than the line holds. A squeezed
    // copy may not be longer than the line.
    int used = parseQuotedField_(line.c_str(), field.data());
    if (used > static_cast<int>(line.size())) broken("a quoted field ran past its text", line);
    char *squeezed = squeezeBracketBlanks_(line.c_str());
    if (!squeezed || strlen(squeezed) > strlen(line.c_str())) broken("a squeeze grew", line);
    // The squeezed text is freed only when the line has no '['.
    if (!strchr(line.c_str(), '[')) free(squeezed);
}

// base64 of the line both ways: what the encoder writes, the decoder gives back.
void base64Line(const std::string &line) {
    std::vector<unsigned char> out(line.size() + 1);
    // A decode with no buffer, which only counts, must give the same length as a real decode
    // whenever the real decode succeeds.
    int counted = base64Decode_(line.c_str(), nullptr, 0);
    int decoded = base64Decode_(line.c_str(), out.data(), static_cast<int>(out.size()));
    if (decoded >= 0 && counted != decoded) broken("base64 counted and decoded apart", line);

    // Room for the encoding is 4 characters per 3 bytes, rounded up, plus 2. For example, a 5-byte
    // line gets 8 + 2 = 10. Decoding that encoding must give back exactly the line's bytes.
    const int textSize = static_cast<int>((line.size() + 2) / 3 * 4 + 2);
    std::vector<char> text(static_cast<size_t>(textSize));
    const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
    if (base64Encode_(bytes, static_cast<int>(line.size()), text.data(), textSize) < 0)
        broken("base64 refused its own room", line);
    std::vector<unsigned char> back(line.size() + 1);
    if (base64Decode_(text.data(), back.data(), static_cast<int>(back.size())) !=
            static_cast<int>(line.size()) ||
        memcmp(back.data(), line.data(), line.size()) != 0)
        broken("base64 did not survive its round trip", line);
}

int parseBaseScanners(const std::string &text) {
    std::string path = scratch().write("lines", text);
    int lines = 0;
    // Every reader runs twice, first with confMode set to 1 and then with 0. The line counter may
    // never exceed the number of bytes in the text copy.
    for (int confMode : {1, 0}) {
        std::string copy = text.c_str();  // the text reader stops at a NUL
        char *cursor = copy.data();
        int count = 0;
        std::vector<std::string> fromText;
        while (char *line = readStrLine_(&cursor, &count, confMode)) fromText.emplace_back(line);
        if (count > static_cast<int>(copy.size())) broken("more newlines than bytes", text);

        // The stream and descriptor readers read past a NUL, the text reader stops there: all
        // three must agree on texts without one.
        FILE *fp = fopen(path.c_str(), "re");
        if (!fp) broken("the scanner file does not open", text);
        int fdCount = 0;
        std::vector<std::string> fromFd;
        while (char *line = readFdLine_(fp, &fdCount, confMode)) fromFd.emplace_back(line);
        rewind(fp);
        int fileCount = 0;
        std::vector<std::string> fromFile;
        char *raw = nullptr;
        // Every line the core reader returns must come with its raw text.
        while (char *line = readLineCore_(fp, &fileCount, confMode, &raw, 1)) {
            if (!raw) broken("a line without its raw text", text);
            fromFile.emplace_back(line);
        }
        fclose(fp);
        // The descriptor and stream readers must give the same lines and counts. The text reader
        // must also match them, but only when the input has no NUL.
        if (fromFd != fromFile || fdCount != fileCount)
            broken("the descriptor and stream readers differ", text);
        if (text.find('\0') == std::string::npos && (fromText != fromFile || count != fileCount))
            broken("the text and stream readers differ", text);

        for (const std::string &line : fromText) {
            // No line returned by the text reader that is longer than one character may end in a
            // space.
            if (!line.empty() && line.size() > 1 && line.back() == ' ')
                broken("a trailing space was kept", line);
            if (confMode) scanBaseWords(line);
        }
        lines += static_cast<int>(fromText.size());
    }
    // The base64 check runs on every line, whatever the mode. freeScanBuffers_ releases scanner
    // state once every reader has finished.
    for (const std::string &line : linesOf(text)) base64Line(line);
    freeScanBuffers_();
    return lines;
}

// ---- Option strings over command lines -------------------------------------------------------

// The first line is an option string for both parsers; every other line is a command line.
int parseBaseOptions(const std::string &text) {
    std::vector<std::string> lines = linesOf(text);
    // The front line always exists, since linesOf never returns an empty list.
    const std::string spec = lines.front();
    int options = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string line = lines[i];
        char prog[] = "prog";
        char **argv = splitCommandLine_(prog, line.data());
        if (!argv) broken("no argument vector", lines[i]);
        int argc = 0;
        while (argv[argc]) argc++;
        // Bounds the calls on each option string at the line's length plus its argument count plus
        // 2, so the bound grows with the input.
        const int maxCalls = static_cast<int>(lines[i].size()) + argc + 2;

        for (const char *optstring : {spec.c_str(), "hV2Cd:p:m:", "hV2C:d:p:"}) {
            // optind and opterr are reset before each option string, and error output is turned
            // off while the parser runs.
            linux_optind = 1;
            linux_opterr = 0;
            int calls = 0;
            int opt;
            // The short-option parser may never move its index past argc. Each option other than
            // '?' adds one to the count.
            while ((opt = linux_getopt(argc, argv, optstring)) != -1) {
                if (linux_optind > argc) broken("linux_getopt passed the arguments", lines[i]);
                if (++calls > maxCalls) broken("linux_getopt does not end", lines[i]);
                options += opt != '?';
            }
        }
        linux_opterr = 1;

        for (const char *longSpec : {spec.c_str(), "version|v|debug:|d:|h|"}) {
            optind = 1;
            int calls = 0;
            char err[64];
            // The long-option parser may never move past argc or return a name of 16 or more
            // characters. A returned ":" ends that option string.
            while (const char *name = getoptLong_(argc, argv, longSpec, err, sizeof err)) {
                if (optind > argc) broken("getoptLong_ passed the arguments", lines[i]);
                if (strlen(name) >= 16) broken("an option name outgrew its buffer", lines[i]);
                if (!strcmp(name, ":")) break;
                if (++calls > maxCalls) broken("getoptLong_ does not end", lines[i]);
                options++;
            }
        }
        optind = 1;
        free(argv);

        char **tokens = nullptr;
        int count = 0;
        if (parseString2Tokens(lines[i].c_str(), 1, &tokens, &count) > 0) {
            // Frees count + 1 tokens, indices 0 through count.
            for (int t = 0; t <= count; t++) free(tokens[t]);
            free(tokens);
        }
        int len = 0;
        // The token the parser picks must lie inside the line's C-string text.
        const char *tok = getCmdToken_(lines[i].c_str(), &len);
        if (tok < lines[i].c_str() || tok + len > lines[i].c_str() + strlen(lines[i].c_str()))
            broken("a command token outside its text", lines[i]);
        std::vector<char> dest(lines[i].size() + spec.size() + 1);
        // The token is replaced first with room for the whole result and then with 3 bytes. A
        // result reported as successful must fit the room it was given.
        for (int size : {static_cast<int>(dest.size()), 3}) {
            if (replaceCmdToken_(lines[i].c_str(), spec.c_str(), dest.data(), size) == 0 &&
                strlen(dest.data()) >= static_cast<size_t>(size))
                broken("a replaced command outgrew its room", lines[i]);
        }
    }
    return options;
}

// ---- Base configuration lines ------------------------------------------------------------------

// Each line alone, then the whole text as a configuration file. A parsed key is one word without
// "=", the value fits its buffer, and the file reader stores exactly the keys the lines name.
int parseBaseConf(const std::string &text) {
    // Keeps at most 16 parsed keys for the file read, however many lines there are.
    constexpr size_t kMaxSlots = 16;
    std::vector<std::string> keys;
    for (const std::string &line : linesOf(text)) {
        char *key = nullptr, *value = nullptr;
        qmerrno = 0;
        // A rejected line may fail only with QME_CONF_SYNTAX or QME_BAD_ENV. An accepted one must
        // have a non-empty key with no '=' or space and a value under 4096 characters.
        if (parseConfLine_(line.c_str(), &key, &value) < 0) {
            if (qmerrno != QME_CONF_SYNTAX && qmerrno != QME_BAD_ENV)
                broken("a bad line with an unexpected error", line);
            continue;
        }
        if (!*key || strchr(key, '=') || strchr(key, ' ') || strlen(value) >= 4096)
            broken("a malformed key or value", line);
        if (keys.size() < kMaxSlots) keys.emplace_back(key);
    }

    std::string path = scratch().write("base.conf", text);
    std::vector<confParam> table;
    // The slots point into keys, which is not modified afterwards, so the names stay valid through
    // the read.
    for (const std::string &k : keys) table.push_back({k.c_str(), nullptr});
    table.push_back({nullptr, nullptr});
    confParam app[] = {{"APP_KEY", nullptr}, {nullptr, nullptr}};
    const int rc = readConfFile_(table.data(), app, path.c_str(), "SKIP_");
    // Unless memory ran out, a failed read must name the line it failed on in errLineNum_.
    if (rc < 0 && errLineNum_ <= 0 && qmerrno != QME_NO_MEM)
        broken("a failed read without its line", text);
    int stored = 0;
    // The result counts the slots the file read filled, and each filled value is freed.
    for (confParam &slot : table) {
        if (!slot.name) break;
        stored += slot.value != nullptr;
        free(slot.value);
    }
    free(app[0].value);
    return stored;
}

// ---- Section files, conditional configuration, task files, calendar names ------------------

int parseSectionFiles(const std::string &text) {
    std::string path = scratch().write("section", text);
    // A static flag, so the resolver timeout of 50 is set on the first call only and stays for the
    // rest of the process.
    static bool quick = false;
    if (!quick) {
        // Host names of the cluster files are resolved; a fuzzed name must not wait long.
        ns_setResolverTimeout_(50);
        quick = true;
    }
    sharedConf *shared = qm_readshared(path.c_str());
    if (!shared) broken("the shared file was not read", text);
    qmInfo *info = shared->info;
    // The shared file must always give a table. Its counts must stay within QM_MAXRES, QM_MAXTYPES
    // and QM_MAXMODELS - 2, and each resource name must be terminated within QM_NAMESIZE.
    if (info->nRes > QM_MAXRES || info->nTypes > QM_MAXTYPES || info->nModels > QM_MAXMODELS - 2)
        broken("a shared table passed its bound", text);
    for (int i = 0; i < info->nRes; i++)
        if (strnlen(info->resTable[i].name, QM_NAMESIZE) >= QM_NAMESIZE)
            broken("a resource name overran", text);
    // Adds the type, model, class and resource counts, less QM_NUM_BUILTIN_RES + 3.
    int accepted =
        info->nTypes + info->nModels + shared->numCls + info->nRes - (QM_NUM_BUILTIN_RES + 3);
    // The same file is then read as a cluster file. Every host name must be terminated, every host
    // must keep as many thresholds as there are indices, and every shared instance must name at
    // least one host.
    if (clusterConf *cluster = qm_readcluster_(path.c_str(), info, 0)) {
        accepted += cluster->numHosts + cluster->numShareRes + cluster->clinfo->nAdmins;
        for (int i = 0; i < cluster->numHosts; i++) {
            if (strnlen(cluster->hosts[i].hostName, QM_MAXHOSTNAME) >= QM_MAXHOSTNAME)
                broken("a host name overran", text);
            if (cluster->hosts[i].numIndx != info->numIndx) broken("a host lost thresholds", text);
        }
        for (int i = 0; i < cluster->numShareRes; i++)
            for (int j = 0; j < cluster->shareRes[i].nInstances; j++)
                if (cluster->shareRes[i].instances[j].nHosts < 1)
                    broken("an instance without hosts", text);
    }
    return accepted;
}

int parseCondConf(const std::string &text) {
    std::string path = scratch().write("input", text);
    // physical is the number of newlines plus one, so "a\nb\n" gives 3. Neither the number of
    // lines read nor the line counter may go past it.
    const size_t physical = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    int accepted = 0;
    for (int mode : {0, 1}) {
        condConf *conf = qm_getconf(path.c_str());
        // A file that cannot be read on the first pass returns 0. After any successful read, a
        // later read of the same file must also succeed.
        if (!conf) return 0;
        // Raw lines with every condition false, logical lines with every one true.
        for (int i = 0; i < conf->numConds; i++) conf->values[i] = mode;
        unsigned int line = 0;
        size_t lines = 0;
        while (nextCondLine(conf->file, &line, mode)) {
            if (++lines > physical || line > physical)
                broken("more lines than the file holds", text);
        }
        accepted += static_cast<int>(lines);
        freeConfResult(conf);
    }
    condConf *conf = qm_getconf(path.c_str());
    if (!conf) broken("a second read of the same file failed", text);
    unsigned int line = 0;
    // Every section begun with nextBeginLine_conf is skipped with doSkipSection_conf.
    while (nextBeginLine_conf(conf->file, &line))
        doSkipSection_conf(conf->file, &line, "fuzz", "section");
    freeConfResult(conf);
    return accepted;
}

int parseTaskFile(const std::string &text) {
    std::string path = scratch().write("tasks", text);
    hTab tables[4];
    for (hTab &t : tables) h_initTab(&t, 0);
    int accepted = 0;
    // On a successful read the four table counts are added up and written to a second file.
    // Reading that file back into only the last two tables must give as many entries in the first
    // of them as the original third table held.
    if (readTaskFile(path.c_str(), &tables[0], &tables[1], &tables[2], &tables[3], 1) == 0) {
        for (hTab &t : tables) accepted += t.count;
        std::string out = scratch().path("tasks.out");
        if (writeTaskFile(out.c_str(), &tables[0], &tables[1], &tables[2], &tables[3]) != 0)
            broken("the task tables could not be written", text);
        hTab again[2];
        for (hTab &t : again) h_initTab(&t, 0);
        if (readTaskFile(out.c_str(), nullptr, nullptr, &again[0], &again[1], 0) == 0 &&
            again[0].count != tables[2].count)
            broken("the local tasks did not survive the writer", text);
        for (hTab &t : again) h_freeTab_(&t, nullptr);
    }
    for (hTab &t : tables) h_freeTab_(&t, nullptr);
    return accepted;
}

int parseCalNames(const std::string &text) {
    int accepted = 0;
    for (const std::string &line : linesOf(text)) {
        char *message = nullptr;
        // Whatever calCheckName returns adds to the count. It must always set a message shorter
        // than CAL_NAMEMSG_SIZE.
        accepted += calCheckName(line.c_str(), &message);
        if (!message || strlen(message) >= CAL_NAMEMSG_SIZE)
            broken("a validator message overran", line);

        std::string copy = line;
        // The language scanner reads from yybuff. Each token must fit YYTEXT_SIZE, and a line of n
        // characters may give at most n + 1 tokens.
        yybuff = copy.data();
        yysptr = yysbuf;
        int tokens = 0;
        while (yyLangLex() > 0) {
            if (yyleng >= YYTEXT_SIZE || strlen(token) >= static_cast<size_t>(YYTEXT_SIZE))
                broken("a token overran", line);
            if (++tokens > static_cast<int>(line.size()) + 1)
                broken("the scanner does not end", line);
        }
        char position[YYERRPOS_SIZE];
        yyErrPosition(position);
        calReportError("syntax error");
        if (strlen(yyerr) >= static_cast<size_t>(YYERR_SIZE)) broken("an error text overran", line);
        // Clears yybuff and frees source so the next line starts with a fresh scanner state.
        yybuff = nullptr;
        free(source);
        source = nullptr;
    }
    return accepted;
}

int parseCalendars(const std::string &text) {
    int accepted = 0;
    // Each expression that parses is evaluated over the window from calDate(2006, 0, 1) to
    // calDate(2006, 11, 31). Every date must lie inside that window and the dates must never
    // decrease.
    const int first = calDate(2006, 0, 1), last = calDate(2006, 11, 31);
    for (const std::string &line : linesOf(text)) {
        calExpr *tree = calParseText(line.c_str(), "fuzz");
        if (!tree) continue;
        accepted++;
        int *dates = nullptr;
        const int n = calEvalToArray(tree, first, last, &dates);
        for (int i = 0; i < n; i++) {
            if (dates[i] < first || dates[i] > last) broken("a date outside the window", line);
            if (i > 0 && dates[i] < dates[i - 1]) broken("dates out of order", line);
        }
        free(dates);
        calFreeExpr(tree);
    }
    // The time-set pool is freed once, after every line has been evaluated.
    timFreeSetPool();
    return accepted;
}

int parseTimeLists(const std::string &text) {
    int accepted = 0;
    for (const std::string &line : linesOf(text)) {
        char *name = nullptr;
        int *hours = nullptr, *minutes = nullptr, duration = 0;
        if (timListParse(line.c_str(), &name, &hours, &minutes, &duration) != 0) continue;
        accepted++;
        for (const int *list : {hours, minutes}) {
            // Element 0 of each list holds its count, at most TIM_MAXVALUES, and entries 1 through
            // count must never decrease.
            if (list[0] < 0 || list[0] > TIM_MAXVALUES) broken("a time list overran", line);
            for (int i = 2; i <= list[0]; i++)
                if (list[i] < list[i - 1]) broken("a time list out of order", line);
        }
        // In a non-empty hour list the first hour must be at least 0 and the last at most 24. The
        // duration may not be negative.
        if (hours[0] > 0 && (hours[1] < 0 || hours[hours[0]] > 24))
            broken("an hour out of range", line);
        if (duration < 0) broken("a negative duration", line);
        free(name);
        free(hours);
        free(minutes);
    }
    return accepted;
}

int parseIndexLists(const std::string &text) {
    int accepted = 0;
    for (std::string line : linesOf(text)) {
        // The index parser reads from yybuff, here set to the line's own copy, and yybuff is
        // cleared afterwards.
        yybuff = line.data();
        idxRange *chain = nullptr;
        int number = 0;
        if (idxParse(&chain, &number) == 0) accepted++;
        while (chain) {
            // Every node must have start of at least 1, an end no lower than its start and a step
            // of at least 1. Each node is freed once it has been checked.
            if (chain->start < 1 || chain->end < chain->start || chain->step < 1)
                broken("an index range out of bounds", line);
            idxRange *next = chain->next;
            free(chain);
            chain = next;
        }
        yybuff = nullptr;
    }
    return accepted;
}

// The first line is a pattern list, validated and matched against every other line. A dotted
// address must match "*" and itself as a pattern; a null list matches everything. Counts the
// addresses the list matches.
int parseAddrRanges(const std::string &text) {
    std::vector<std::string> lines = linesOf(text);
    if (lines.empty()) return 0;
    const std::string &list = lines[0];
    validateAddrRange(list.c_str());
    int accepted = 0;
    // The IPv6 expansion of the pattern list must stay under 2048 characters.
    std::string expanded = expandIPv6Text_(list.c_str());
    if (expanded.size() >= 2048) broken("an expansion overran", list);
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &addr = lines[i];
        accepted += addrInRangeList_(list.c_str(), addr.c_str());
        if (!addrInRangeList_(nullptr, addr.c_str()))
            broken("a null list refused an address", addr);
        in_addr v4;
        if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
            if (!addrInRangeList_("*", addr.c_str())) broken("* refused an address", addr);
            if (!addrInRangeList_(addr.c_str(), addr.c_str()))
                broken("an address refused itself", addr);
        }
    }
    return accepted;
}

}  // namespace

ParsedInput parseFuzzInput(const uint8_t *data, size_t size) {
    if (!data || size == 0) return {-1, 0};
    // A digit byte below '0' + kParserCount selects that parser directly; any other byte selects
    // its value modulo kParserCount. For example, "2abc" runs parser 2 on "abc" when kParserCount
    // is above 2.
    const int parser =
        data[0] >= '0' && data[0] < '0' + kParserCount ? data[0] - '0' : data[0] % kParserCount;
    // The text keeps every byte after the first, NULs included, and each parser decides how to
    // handle them.
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (parser) {
        case kParseTokenFile:
            return {parser, parseTokenFile(text)};
        case kParseConfFile:
            return {parser, parseConfFile(text)};
        case kParseHostsFile:
            return {parser, parseHostsFile(text)};
        case kParseSecOptions:
            return {parser, parseSecOptions(text)};
        case kParseSockaddr:
            return {parser, parseSockaddr(text)};
        case kParseMbString:
            return {parser, parseMbString(text)};
        case kParseBaseScanners:
            return {parser, parseBaseScanners(text)};
        case kParseBaseOptions:
            return {parser, parseBaseOptions(text)};
        case kParseBaseConf:
            return {parser, parseBaseConf(text)};
        case kParseSectionFiles:
            return {parser, parseSectionFiles(text)};
        case kParseCondConf:
            return {parser, parseCondConf(text)};
        case kParseTaskFile:
            return {parser, parseTaskFile(text)};
        case kParseCalNames:
            return {parser, parseCalNames(text)};
        case kParseCalendar:
            return {parser, parseCalendars(text)};
        case kParseTimeList:
            return {parser, parseTimeLists(text)};
        case kParseIndexList:
            return {parser, parseIndexLists(text)};
        // Any other parser number, which can only be the last one, is handled by the address-range
        // check.
        default:
            return {parser, parseAddrRanges(text)};
    }
}
