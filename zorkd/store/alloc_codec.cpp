/*
 * Writes and reads the text layouts of allocation and consumer record fields. Each writer builds
 * its field through a Lines helper that tracks the length of the current line, so that with wrap
 * set a newline goes in before an entry whose estimated width would pass kLineLimit. Readers split
 * a field into words with recordWords and parse numbers with recordInt, which rejects partial or
 * out-of-range words. The entry readers take a word index and report failure, or how many words
 * they used. The directory helpers decide which status file names stand for trees.
 */
#include "zorkd/store/alloc_codec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kLineLimit = 500;
constexpr size_t kNameLimit = 64;

// Text with the length of its current line; a newline restarts the count.
struct Lines {
    std::string &text;
    size_t start = 0;
    // The constructor clears the output, so each encoder starts from an empty field whose first
    // line is measured from the beginning of the text.
    explicit Lines(std::string &out) : text(out) { text.clear(); }
    size_t line() const { return text.size() - start; }
    void newline() {
        text += '\n';
        start = text.size();
    }
};

void appendHostEntry(std::string &out, const HostEntryText &e) {
    out += std::to_string(e.numFree) + " " + std::to_string(e.numRecalled) + " " +
           std::to_string(e.numTransfer) + " " + e.host + " " + e.group + " " + e.path + " ";
}

// The blank is static, so the returned reference stays valid after the call.
const std::string &orBlank(const std::string &s) {
    static const std::string blank = " ";
    return s.empty() ? blank : s;
}

// The strict comparison means a string that is only the tail does not match.
bool endsWith(const std::string &s, std::string_view tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void encodeHostListText(const std::vector<HostEntryText> &hosts,
                        const std::vector<HostCountersText> &counters, bool wrap,
                        std::string &hostText, std::string &counterText) {
    Lines h(hostText), c(counterText);
    // Stops at the shorter of the two lists, so extra entries in either list are not written.
    for (size_t i = 0; i < hosts.size() && i < counters.size(); i++) {
        // Both texts break at the same entry, so entry i sits on the same line in each. The larger
        // estimate decides: 355 covers the counts, host and group, and 50 covers a counter entry.
        // Example: a host line of 100 characters and a 60-character path give 515, which is past
        // 500, so both texts wrap.
        const size_t need = std::max(h.line() + hosts[i].path.size() + 355, c.line() + 50);
        if (wrap && need > kLineLimit) {
            h.newline();
            c.newline();
        }
        appendHostEntry(h.text, hosts[i]);
        const HostCountersText &k = counters[i];
        // The leading 4 is the number of values that follow; readHostCounters requires at least
        // four and uses it to skip the entry.
        c.text += "4 " + std::to_string(k.numAffinity) + " " +
                  std::to_string(k.numRecalledAffinity) + " " + std::to_string(k.euse) + " " +
                  std::to_string(static_cast<unsigned>(k.flags)) + " ";
    }
}

void encodeReclaimText(const std::vector<ReclaimGroupText> &groups, bool wrap, std::string &out) {
    Lines o(out);
    for (const ReclaimGroupText &g : groups) {
        o.text += std::to_string(g.hosts.size()) + " ";
        for (const HostEntryText &e : g.hosts) {
            if (wrap && o.line() + e.path.size() + 355 > kLineLimit) o.newline();
            appendHostEntry(o.text, e);
        }
        o.text += std::to_string(g.candidates.size()) + " ";
        for (const std::string &name : g.candidates) {
            if (wrap && o.line() + 65 > kLineLimit) o.newline();
            // strnlen caps the name at 64 characters and also stops at an embedded NUL.
            o.text += name.substr(0, std::min(kNameLimit, strnlen(name.c_str(), kNameLimit))) + " ";
        }
    }
}

void encodeSubDemandText(const std::vector<SubDemandText> &subs, bool wrap, std::string &out) {
    Lines o(out);
    // An empty list leaves the field empty, since Lines has already cleared it, and writes no
    // newline.
    if (subs.empty()) return;
    size_t estimate = 0;
    // One estimate, the longest groups text plus 23, is used for the wrap test of every entry.
    for (const SubDemandText &s : subs) estimate = std::max(estimate, s.groups.size() + 23);
    o.newline();
    o.text += std::to_string(subs.size()) + " ";
    for (const SubDemandText &s : subs) {
        if (wrap && o.line() + estimate > kLineLimit) o.newline();
        // orBlank keeps each '#'-separated token non-empty; readSubDemandText turns a lone blank
        // back into an empty string.
        o.text += std::to_string(s.num) + "#" + std::to_string(s.use) + "#" + orBlank(s.groups) +
                  "#" + orBlank(s.resreq) + "# ";
    }
}

std::vector<std::string> recordWords(const char *text) {
    std::vector<std::string> out;
    if (!text) return out;
    const char *p = text;
    while (*p) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        const char *b = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        if (p > b) out.emplace_back(b, static_cast<size_t>(p - b));
    }
    return out;
}

bool recordInt(const std::string &w, int *out) {
    if (w.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(w.c_str(), &end, 10);
    // A non-empty *end rejects trailing characters such as "12x", errno catches strtol overflow,
    // and the range test covers a long that is wider than int.
    if (*end || errno || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool readHostEntry(const std::vector<std::string> &w, size_t at, HostEntryText *out) {
    if (at + 6 > w.size() || !recordInt(w[at], &out->numFree) ||
        !recordInt(w[at + 1], &out->numRecalled) || !recordInt(w[at + 2], &out->numTransfer))
        return false;
    out->host = w[at + 3];
    out->group = w[at + 4];
    out->path = w[at + 5];
    return true;
}

size_t readHostCounters(const std::vector<std::string> &w, size_t at, HostCountersText *out) {
    int n = 0;
    // The counter n must be at least 4 and must fit in the words that remain. Words past the four
    // values are skipped by the return value: "6 1 0 2 0 x y" returns 7.
    if (at + 5 > w.size() || !recordInt(w[at], &n) || n < 4 ||
        static_cast<size_t>(n) > w.size() - at - 1 || !recordInt(w[at + 1], &out->numAffinity) ||
        !recordInt(w[at + 2], &out->numRecalledAffinity) || !recordInt(w[at + 3], &out->euse) ||
        !recordInt(w[at + 4], &out->flags))
        return 0;
    return 1 + static_cast<size_t>(n);
}

bool readConsumerAcct(const std::string &word, ConsumerAcctText *out) {
    // Four '*'-terminated numbers in this order; whatever follows the fourth '*' is the path,
    // which must not be empty.
    int *v[4] = {&out->own, &out->share, &out->borrow, &out->recalled};
    size_t at = 0;
    for (int *x : v) {
        const size_t star = word.find('*', at);
        if (star == std::string::npos || !recordInt(word.substr(at, star - at), x)) return false;
        at = star + 1;
    }
    if (at >= word.size()) return false;
    out->path = word.substr(at);
    return true;
}

bool readLendRecord(const std::string &word, LendText *out) {
    const size_t s1 = word.find('*');
    const size_t s2 = s1 == std::string::npos ? s1 : word.find('*', s1 + 1);
    // The second '*' is searched for only when the first exists, and the borrower after it must
    // not be empty.
    if (s2 == std::string::npos || s2 + 1 >= word.size() || !recordInt(word.substr(0, s1), &out->lent) ||
        !recordInt(word.substr(s1 + 1, s2 - s1 - 1), &out->reserve))
        return false;
    out->borrower = word.substr(s2 + 1);
    return true;
}

std::vector<SubDemandText> readSubDemandText(const char *text) {
    std::vector<SubDemandText> out;
    if (!text || !*text) return out;
    std::string s(text);
    size_t at = s.find_first_not_of(" \t\n");
    if (at == std::string::npos) return out;
    const size_t end = s.find_first_of(" \t\n", at);
    int count = 0;
    if (!recordInt(s.substr(at, end - at), &count) || count <= 0) return out;
    // Tokens begin right after the count, so the blank before each entry becomes part of its num
    // token; atoi skips that leading whitespace.
    at = end == std::string::npos ? s.size() : end;
    auto token = [&](std::string *t) {
        const size_t hash = s.find('#', at);
        if (hash == std::string::npos) return false;
        *t = s.substr(at, hash - at);
        at = hash + 1;
        return true;
    };
    for (int i = 0; i < count; i++) {
        std::string num, use, groups, resreq;
        // On a damaged entry, the entries parsed so far are returned.
        if (!token(&num) || !token(&use) || !token(&groups) || !token(&resreq)) return out;
        if (groups == " ") groups.clear();
        if (resreq == " ") resreq.clear();
        // atoi is used here instead of recordInt, so a non-numeric num or use becomes 0 and does
        // not stop the read.
        out.push_back({atoi(num.c_str()), atoi(use.c_str()), groups, resreq});
    }
    return out;
}

std::string treeOfConsumerPath(const std::string &path, bool *inside) {
    // The search starts after the leading character. "/a/b" gives "a" with inside true, while "/a"
    // and "/a/" give "a" with inside false.
    const size_t slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
    *inside = slash != std::string::npos && slash + 1 < path.size();
    return path.size() > 1
               ? path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)
               : std::string();
}

std::vector<std::string> consumerStatusNames(std::vector<std::string> names) {
    static const std::string_view oldSuffix = ".status.old";
    // The loop walks a copy because names grows inside it.
    for (const std::string &name : std::vector<std::string>(names)) {
        if (endsWith(name, oldSuffix)) {
            // Dropping the last four characters (".old") leaves "<tree>.status".
            const std::string current = name.substr(0, name.size() - 4);
            if (std::find(names.begin(), names.end(), current) == names.end())
                names.push_back(current);
        }
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) {
                                   // Any name that contains these markers is removed, including
                                   // the .old copies that were just examined.
                                   return n.find(".status.old") != std::string::npos ||
                                          n.find(".status.bad.") != std::string::npos;
                               }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

bool consumerTreeOfFile(const std::string &name, std::string *tree) {
    static const std::string_view suffix = ".status";
    // Because endsWith needs a name longer than ".status", the tree name returned is never empty.
    if (name.size() <= 6 || !endsWith(name, suffix)) return false;
    *tree = name.substr(0, name.size() - suffix.size());
    return true;
}
