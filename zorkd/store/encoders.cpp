/*
 * Builds the list texts that a status record carries in one field: host names from a hash table,
 * accounting records from a circular list, and lending baskets from a link queue. Each encoder
 * owns a static string, and encodeInto clears it through a Wrapped writer, runs the encoder's body
 * and returns its c_str. The returned text therefore stays valid only until the next call of the
 * same encoder. Wrapped remembers where the current line began, so breakIf can put a newline
 * before an entry when wrapping is on.
 */
#include "zorkd/store/encoders.h"

#include <cstring>
#include <new>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"

namespace {

// The consumer and lend encoders add the current line length, the entry's name length and a fixed
// allowance (45 or 22) and break when the sum passes this limit: a line of 450 with a 10-character
// path gives 450+10+45=505, so a newline goes first.
constexpr size_t kLineLimit = 500;
constexpr size_t kNameLimit = 64;  // characters of a host name that are kept

// Text with the length of its current line, which a newline restarts.
class Wrapped {
  public:
    // Clearing here makes each reused static buffer start empty, which matches lineStart_ starting
    // at 0.
    explicit Wrapped(std::string &buf) : buf_(buf) { buf_.clear(); }
    // Starts a new line before the next entry when `needed` says so.
    void breakIf(bool wrap, bool needed) {
        if (wrap && needed) {
            buf_ += '\n';
            lineStart_ = buf_.size();
        }
    }
    // Only newlines added by breakIf move lineStart_, so this is the length since the last such
    // break.
    size_t line() const { return buf_.size() - lineStart_; }
    Wrapped &operator<<(const std::string &s) {
        buf_ += s;
        return *this;
    }

  private:
    std::string &buf_;
    size_t lineStart_ = 0;
};

// Runs an encoder; null after logging when memory runs out.
template <class F>
const char *encodeInto(std::string &buf, const char *fname, const char *what, F &&body) {
    try {
        Wrapped text(buf);
        body(text);
        return buf.c_str();
    } catch (const std::bad_alloc &) {
        zor_syslog(LOG_ERR, "%s: no memory for encoding %s", fname, what);
        return nullptr;
    }
}

std::string counters(std::initializer_list<int> values, const char *path) {
    std::string s;
    for (int v : values) s += std::to_string(v) + "*";
    return s + (path ? path : "") + " ";
}

}  // namespace

const char *encodeBlocklistHosts_(hashtab_t *blocked, int wrap) {
    static std::string buf;
    return encodeInto(buf, "encodeBlocklistHosts_", "host list during allocation snapshot",
                      [&](Wrapped &text) {
                          if (!blocked) return;
                          hashwalk_t walk;
                          hashwalkinit(blocked, &walk);
                          char key[4096];
                          // Values may be null: the end is the walk leaving the key untouched.
                          for (;;) {
                              // The key is reset before each call so that an untouched key can be
                              // told apart from an entry whose value is null.
                              key[0] = '\0';
                              if (!hashwalkkey(&walk, key, sizeof key) && !key[0]) break;
                              // 435 leaves room for a kept name of at most 64 characters and its
                              // blank within 500 (435+64+1).
                              text.breakIf(wrap, text.line() > 435);
                              // Names longer than kNameLimit are cut to 64 characters.
                              text << std::string(key, strnlen(key, kNameLimit)) << " ";
                          }
                          hashwalkend(&walk);
                      });
}

const char *encodeConsumerList(list_ *acctRecs, int wrap) {
    static std::string buf;
    return encodeInto(
        buf, "encodeConsumerList", "consumer list during allocation snapshot", [&](Wrapped &text) {
            if (!acctRecs) return;
            // The list is circular with the head as its sentinel, and each link is taken as an
            // AcctRec, so only AcctRec entries whose link comes first may be on it.
            for (list_ *p = acctRecs->forw; p != acctRecs; p = p->forw) {
                const auto *r = reinterpret_cast<const AcctRec *>(p);
                const char *path = r->node ? r->node->path : nullptr;
                size_t pathLen = path ? strlen(path) : 0;
                text.breakIf(wrap, text.line() + pathLen + 45 > kLineLimit);
                text << counters({r->ownuse, r->shareuse, r->borrowuse, r->recalled}, path);
            }
        });
}

const char *encodeLendBaskets(link_t *lendTo, int wrap) {
    static std::string buf;
    return encodeInto(buf, "encodeLendBaskets", "lend basket during consumer snapshot",
                      [&](Wrapped &text) {
                          if (!lendTo) return;
                          link_t *cursor;
                          initLinkWalk(lendTo, &cursor);
                          while (auto *b = static_cast<basket *>(walkLink(&cursor))) {
                              // Baskets with nothing lent add no entry and no line break.
                              if (b->lent <= 0) continue;
                              size_t nameLen = b->name ? strlen(b->name) : 0;
                              text.breakIf(wrap, text.line() + nameLen + 22 > kLineLimit);
                              text << counters({b->lent, b->reserve}, b->name);
                          }
                      });
}
