/*
 * Compiles resource-requirement texts into postfix term lists and evaluates them per host against
 * process-wide symbol tables. linxinit fills the tables from the cluster information and the host
 * table and advances symGen. Each compiled operand caches how it resolves, stamped with that
 * generation, and refreshTerm re-resolves it after a rebuild. compileResReq has the scanner split
 * the text into select, order and rusage section strings, compiles the first two with the
 * shunting-yard compileExpr and the third with makeRusageQ, then trial-evaluates on one host.
 * evalQ runs the terms on a value stack, and hostMatchesSelect, exprValue and sortHostsByOrder
 * turn its results into integers or an ordering.
 */
#include "zorkd/hosts/resreq.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/conf/lang_runtime.h"
#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"

namespace {

// Written to *value on every evaluation error. It is INT_MIN as a double, the same number
// hostMatchesSelect returns after an error.
constexpr double ERROR_VALUE = -2147483648.0;

// One operator: its token, its binding strength (higher binds tighter) and its code. A code is its
// row index plus one, which precOf and the compiler's ops[top - 1] lookups rely on.
struct OpRow {
    const char *text;
    int prec;
    int code;
};
// Parentheses are not operators; an open one ranks below every row.
constexpr OpRow ops[] = {
    {"||", 0, 1}, {"&&", 1, 2}, {"==", 3, 3}, {"!=", 3, 4}, {"<", 4, 5},
    {">", 4, 6},  {"<=", 4, 7}, {">=", 4, 8}, {"+", 5, 9},  {"-", 5, 10},
    {"*", 6, 11}, {"/", 6, 12}, {"!", 7, 13}, {"^", 8, 14},
};
// The only unary operator. evalQ handles it before the two-operand check and flips the top of the
// stack in place.
constexpr int OP_NOT = 13;
// Precedence of an open parenthesis on the compiler's stack. It lies below every row, so no
// incoming operator pops past it.
constexpr int PREC_PAREN = -1;

// A token longer than two characters can never be an operator, so it skips the table walk. For
// example "<=" finds code 7, and "and" gives null.
const OpRow *findOp(const std::string &t) {
    if (t.size() > 2) return nullptr;
    for (const OpRow &r : ops)
        if (t == r.text) return &r;
    return nullptr;
}
// Only codes 1..14 are valid here. Code 0 (an open parenthesis) must not reach this, which is why
// compileExpr tests top before calling.
int precOf(int code) {
    return ops[code - 1].prec;
}

// ---- Symbol tables -------------------------------------------------------------------------

std::string nameKey(const std::string &s) {
    // Stops at the first dot and lower-cases the rest. "HostA.example" and "hosta" share the key
    // "hosta", so they land in one bucket for zor_samehost checks.
    std::string k;
    for (char c : s) {
        if (c == '.') break;
        k += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return k;
}

// Attribute names are interned: a term resolves its name to ids once per
// rebuild, and a host answers by id.
struct HostSymbols {
    std::string name;
    std::string type;
    struct Attr {
        double value;
        int position;  // in the order the attributes were set
    };
    // Attribute id to value and first-set position. Setting an attribute again updates the value
    // but keeps the position.
    std::unordered_map<int, Attr> attrs;
    // Ids in the order they were first set; pindex prints the attributes in this order.
    std::vector<int> order;

    // An exact id match wins. Otherwise, among the alternative ids (names zor_samehost treats as
    // the same host), the one set earliest on this host answers: with alternatives at positions 4
    // and 1, the one at 1 is used. Returns null when none is set.
    const double *find(const ResReqTerm &t) const {
        if (t.attrId >= 0)
            if (auto it = attrs.find(t.attrId); it != attrs.end()) return &it->second.value;
        const Attr *best = nullptr;
        for (int id : t.attrAlternatives)
            if (auto it = attrs.find(id); it != attrs.end())
                if (!best || it->second.position < best->position) best = &it->second;
        return best ? &best->value : nullptr;
    }
};

// The tables linxinit rebuilds: host types, resource flags, load-index positions, per-host symbols
// under three lookups, and the interned attribute names. The three host maps hold raw pointers
// into hosts, so they must be dropped together with it.
struct Symbols {
    std::unordered_set<std::string> hostTypes;
    std::unordered_map<std::string, int> resources;  // name to flag word
    std::unordered_map<std::string, int> loadIndices;
    // Owns every HostSymbols; the three maps below point into these objects.
    std::vector<std::unique_ptr<HostSymbols>> hosts;  // host table walk order
    std::unordered_map<std::string, HostSymbols *> hostsByName;
    // Name key to every host sharing it, used when the exact name misses.
    std::unordered_map<std::string, std::vector<HostSymbols *>> hostsByKey;
    // Keyed by the address of the record seen at build time. findHost also compares names, so a
    // record at a reused address with another name falls back to the name lookup.
    std::unordered_map<const HostRecord *, HostSymbols *> hostsByRecord;
    // Name to interned id. An id is the name's index in attrNames.
    std::unordered_map<std::string, int> attrIds;
    std::vector<std::string> attrNames;
    // Name key to every interned id whose name has that key; refreshTerm draws alternatives from
    // here.
    std::unordered_map<std::string, std::vector<int>> attrIdsByKey;

    // Tries the exact name first. After that only hosts in the same key bucket are tried with
    // zor_samehost, so a short name matches a qualified one without walking every host.
    HostSymbols *findHost(const std::string &name, const std::string &key) const {
        auto it = hostsByName.find(name);
        if (it != hostsByName.end()) return it->second;
        auto k = hostsByKey.find(key);
        if (k == hostsByKey.end()) return nullptr;
        for (HostSymbols *h : k->second)
            if (zor_samehost(h->name.c_str(), name.c_str())) return h;
        return nullptr;
    }
    // The symbols of a host record, by the record when it is the one the
    // tables were built from, else by its name.
    const HostSymbols *findHost(const HostRecord *host) const {
        if (!host || !host->hostName) return nullptr;
        auto it = hostsByRecord.find(host);
        if (it != hostsByRecord.end() && it->second->name == host->hostName) return it->second;
        return findHost(host->hostName, nameKey(host->hostName));
    }
    // Interns n on first sight: its id is the next index into attrNames, and the id joins its
    // key's bucket. A host that sets one attribute twice keeps the first position and the latest
    // value.
    void setAttr(HostSymbols &h, const std::string &n, double v) {
        auto [id, fresh] = attrIds.try_emplace(n, static_cast<int>(attrNames.size()));
        if (fresh) {
            attrNames.push_back(n);
            attrIdsByKey[nameKey(n)].push_back(id->second);
        }
        auto [a, added] = h.attrs.try_emplace(id->second, HostSymbols::Attr{v, 0});
        a->second.value = v;
        if (added) {
            a->second.position = static_cast<int>(h.order.size());
            h.order.push_back(id->second);
        }
    }
    // Assigning a fresh object drops every table at once, including the owned HostSymbols.
    void clear() { *this = Symbols(); }
};

Symbols sym;
// Starts at 1, so a term whose gen is still 0 is always refreshed on its first evaluation.
unsigned symGen = 1;  // advanced at every rebuild and release

// ---- Section texts and the scanner ---------------------------------------------------------

std::string sections[3];
// The section the scanner appends to: 0 select, 1 order, 2 rusage. A keyword switches it.
int currentSection = 0;
// Set when any section keyword appears; compileSelect refuses such text.
bool keywordSeen = false;
// The text resreqScan reads. scanSections sets it before each scan.
const char *scanInput = "";

// Characters that may continue an unquoted word after its first letter. '@' keeps "freeslot@group"
// as one token.
bool isWordChar(unsigned char c) {
    return isalnum(c) || c == '_' || c == '@';
}
// Inside quotes '.' and '-' are allowed too, so a quoted name like 'a-b.c' stays one token.
bool isQuotedChar(unsigned char c) {
    return isalnum(c) || c == '_' || c == '.' || c == '@' || c == '-';
}

// The longest operator at p, 0 when there is none.
size_t operatorAt(const char *p) {
    // Two-character operators are tried first, so "<=" is not split into "<" and "=". The single
    // "=" is also a token, which rusage items use.
    static const char *const two[] = {"||", "&&", "==", "!=", "<=", ">="};
    for (const char *t : two)
        if (p[0] == t[0] && p[1] == t[1]) return 2;
    // The *p test keeps the terminating NUL, which strchr would find, from counting as an
    // operator.
    return strchr("^<>+-*/!()=", *p) && *p ? 1 : 0;
}

// One entry of the host's load vector; 0 where the host has none.
double loadEntry(const HostRecord *host, int index) {
    // Gives 0 for any missing piece or for an index outside this host's own numIndx, so callers
    // never read past the load vector.
    if (!host || !host->load || !host->load->li || !host->info) return 0;
    if (index < 0 || index >= host->info->numIndx) return 0;
    return host->load->li[index];
}

// NaN maps to INT_MIN, like the error value. Values at or past the int bounds clamp; the rest
// truncate toward zero, so 3.9 gives 3 and -3.9 gives -3.
int saturate(double v) {
    if (std::isnan(v)) return INT_MIN;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// *used is 0 when strtod reads nothing, which is how callers tell a non-number. For example
// "12abc" gives 12 with used 2.
double readNumber(const char *text, size_t *used) {
    char *end = nullptr;
    double v = strtod(text, &end);
    *used = static_cast<size_t>(end - text);
    return v;
}

// Re-resolves an operand only when the tables changed since its last resolution. It caches the
// load index, host-type flag, numeric value, name key, exact attribute id and same-host
// alternatives that evalsym then reads.
void refreshTerm(ResReqTerm &t) {
    if (t.gen == symGen) return;
    t.gen = symGen;
    auto li = sym.loadIndices.find(t.text);
    t.loadIndex = li == sym.loadIndices.end() ? -1 : li->second;
    t.isHostType = sym.hostTypes.count(t.text) != 0;
    size_t used = 0;
    double v = readNumber(t.text.c_str(), &used);
    t.number = used ? v : 0;
    t.nameKey = nameKey(t.text);
    auto id = sym.attrIds.find(t.text);
    t.attrId = id == sym.attrIds.end() ? -1 : id->second;
    t.attrAlternatives.clear();
    // Alternatives are the other interned names in the same key bucket that zor_samehost accepts
    // as the text. The exact id is left out because find tries it first.
    if (auto k = sym.attrIdsByKey.find(t.nameKey); k != sym.attrIdsByKey.end())
        for (int other : k->second)
            if (other != t.attrId &&
                zor_samehost(sym.attrNames[static_cast<size_t>(other)].c_str(), t.text.c_str()))
                t.attrAlternatives.push_back(other);
}

// Matches "freeslot" alone or "freeslot@<group>", but not words such as "freeslots".
bool isFreeslot(const std::string &s) {
    return s.compare(0, 8, "freeslot") == 0 && (s.size() == 8 || s[8] == '@');
}

// A host with nonzero status gives 0. Plain "freeslot" sums numFree over all of the host's
// accounts. "freeslot@g" returns numFree of the account in group g, or 0 when the host has none
// there; c_str() + 9 skips "freeslot@".
double freeslotValue(const ResReqTerm &t, HostRecord *h) {
    if (h->status) return 0;
    HostGroup *group = t.text.size() > 8 ? findHostGroup(t.text.c_str() + 9) : nullptr;
    if (t.text.size() > 8 && !group) return 0;  // the group is gone since compiling
    double sum = 0;
    link_t *cursor = nullptr;
    initLinkWalk(h->hostAccts, &cursor);
    while (auto *a = static_cast<HostAcct *>(walkLink(&cursor))) {
        if (t.text.size() == 8)
            sum += a->slots.numFree;
        else if (a->group == group)
            return a->slots.numFree;
    }
    return sum;
}

// Consults only shared resources with valueType 1, the low flag bit clear and a host table. The
// host is tried as an exact key first, then by walking the keys with zor_samehost. The first
// resource that matches gives the value text.
const char *sharedValue(const std::string &name, const char *host) {
    for (int i = 0; i < hostTable.nsharedres_list; i++) {
        const SharedRes &r = hostTable.sharedres_list[i];
        if (!r.name || name != r.name || r.valueType != 1 || (r.flags & 1) || !r.hosts) continue;
        if (auto *v = static_cast<const char *>(hashlookup(r.hosts, host))) return v;
        hashwalk_t w;
        char key[QM_MAXHOSTNAME * 4];
        hashwalkinit(r.hosts, &w);
        const char *found = nullptr;
        while (auto *v = static_cast<const char *>(hashwalkkey(&w, key, sizeof key)))
            if (zor_samehost(key, host)) {
                found = v;
                break;
            }
        hashwalkend(&w);
        if (found) return found;
    }
    return nullptr;
}

// Lookup order: load index, the host's attributes, host type (1 when it is this host's type),
// freeslot, a shared resource value, and last the text as a number. A bare host name is an
// attribute with value 1 on that host only, so it gives 1 there and 0 elsewhere; "16" falls
// through to 16.
double evalsym(ResReqTerm &t, HostRecord *host, const HostSymbols *hs) {
    if (t.loadIndex >= 0) return loadEntry(host, t.loadIndex);
    if (hs) {
        if (const double *v = hs->find(t)) return *v;
        if (t.isHostType) return t.text == hs->type ? 1 : 0;
        if (isFreeslot(t.text) && host) return freeslotValue(t, host);
    }
    if (host && host->hostName)
        if (const char *v = sharedValue(t.text, host->hostName)) return atof(v);
    return t.number;
}

// A number, host name or type has flags -1, which has every bit set, so it is ruled out before bit
// 2 is tested.
bool isDynamicTerm(const ResReqTerm &t) {
    return t.code == 0 && t.flags != -1 && (t.flags & 2);
}

}  // namespace

// ---- Symbol tables -------------------------------------------------------------------------

// The operator table is a constant; there is nothing left to fill or to fail.
void opsinit() {}

// Advancing symGen makes every compiled term re-resolve on its next evaluation, so none keeps
// using ids from the released tables.
void freereswrk() {
    sym.clear();
    symGen++;
}

// Starts from empty tables. Bad counts or a missing resource table take the same catch path as an
// allocation failure, so every failure ends with empty tables and -1.
int linxinit(qmInfo *info, hashtab_t *hosts) {
    freereswrk();
    try {
        if (!info || info->nTypes < 0 || info->nTypes > QM_MAXTYPES || info->nRes < 0 ||
            info->nRes > QM_MAXRES || (info->nRes > 0 && !info->resTable))
            throw std::bad_alloc();
        // Names are read up to QM_NAMESIZE characters, so a name that fills its whole field
        // without a terminating NUL is still bounded.
        for (int i = 0; i < info->nTypes; i++)
            sym.hostTypes.emplace(info->hostTypes[i], strnlen(info->hostTypes[i], QM_NAMESIZE));
        // These names never enter the resource table; a text naming one is an operand only if
        // another table knows it.
        static const char *const skipped[] = {"type", "model", "status", "hname", "agent_control"};
        for (int i = 0; i < info->nRes; i++) {
            std::string name(info->resTable[i].name, strnlen(info->resTable[i].name, QM_NAMESIZE));
            if (std::none_of(std::begin(skipped), std::end(skipped),
                             [&](const char *s) { return name == s; }))
                sym.resources.insert_or_assign(name, info->resTable[i].flags);
        }
        // The three count names are always resources with flags 0: they are operands but not
        // dynamic, and every host gets them as attributes below.
        for (const char *n : {"nprocs", "ncores", "nthreads"}) sym.resources.insert_or_assign(n, 0);

        // The widest load vector any host reports. With no hosts, info->numIndx is used.
        int numIndx = -1;
        hashwalk_t w;
        hashwalkinit(hosts, &w);
        while (auto *h = static_cast<HostRecord *>(hosts ? hashwalk(&w) : nullptr)) {
            const hostInfo *hi = h->info;
            // A host without info or a name fails the whole build. The walk is ended first because
            // the throw leaves the loop.
            if (!hi || !h->hostName) {
                hashwalkend(&w);
                throw std::bad_alloc();
            }
            numIndx = std::max(numIndx, hi->numIndx);
            auto s = std::make_unique<HostSymbols>();
            s->name = h->hostName;
            s->type = hi->hostType ? hi->hostType : "";
            // Each host's fixed attributes: its own name with value 1, plus its static hardware
            // figures.
            const std::pair<const char *, double> fixed[] = {
                {h->hostName, 1},        {"cpuf", hi->cpuFactor}, {"maxmem", hi->maxMem},
                {"maxswp", hi->maxSwap}, {"maxtmp", hi->maxTmp},  {"ndisks", hi->nDisks},
                {"ncpus", hi->maxCpus},  {"nprocs", hi->attrC},   {"ncores", hi->attrD},
                {"nthreads", hi->attrE}};
            for (auto &[n, v] : fixed) sym.setAttr(*s, n, v);
            // Every resource the host lists is an attribute with value 1.
            for (int r = 0; r < hi->nRes && hi->resources; r++)
                if (hi->resources[r]) sym.setAttr(*s, hi->resources[r], 1);
            sym.hostsByRecord.emplace(h, s.get());
            sym.hostsByName.emplace(s->name, s.get());
            sym.hostsByKey[nameKey(s->name)].push_back(s.get());
            sym.hosts.push_back(std::move(s));
        }
        if (hosts) hashwalkend(&w);
        if (numIndx < 0) numIndx = info->numIndx;
        // Load indices are the leading entries of the resource table, capped by both counts. For
        // example numIndx 11 with nRes 40 gives positions 0..10.
        for (int i = 0; i < std::min(numIndx, info->nRes); i++)
            sym.loadIndices.emplace(
                std::string(info->resTable[i].name, strnlen(info->resTable[i].name, QM_NAMESIZE)),
                i);
    } catch (const std::bad_alloc &) {
        freereswrk();
        return -1;
    }
    return 0;
}

int resreqinit(qmInfo *info, hashtab_t *hosts) {
    opsinit();
    return linxinit(info, hosts);
}

// ---- Scanner -------------------------------------------------------------------------------

int resreqScan() {
    const auto *p = reinterpret_cast<const unsigned char *>(scanInput);
    // Appends to the current section and refuses when the result would exceed RESREQ_SECTION_MAX.
    // Numbers, operators and other single characters are padded with blanks so compileExpr can
    // split on blanks; words and quoted names are not padded.
    auto append = [](const char *text, size_t n, bool blanks) {
        std::string &s = sections[currentSection];
        if (s.size() + n + (blanks ? 2 : 0) > RESREQ_SECTION_MAX) return false;
        if (blanks) s += ' ';
        s.append(text, n);
        if (blanks) s += ' ';
        return true;
    };
    while (*p) {
        const char *c = reinterpret_cast<const char *>(p);
        size_t n;
        bool ok = true;
        // Blanks only separate tokens and are never copied.
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            p++;
            continue;
        } else if (isalpha(*p)) {
            for (n = 1; isWordChar(p[n]); n++) {
            }
            std::string_view word(c, n);
            // A keyword switches the section. For example "select(ncpus>2) order r1m" puts the
            // tokens (, ncpus, >, 2 and ) in section 0 and r1m in section 1.
            if (word == "select" || word == "order" || word == "rusage") {
                currentSection = word[0] == 's' ? 0 : word[0] == 'o' ? 1 : 2;
                keywordSeen = true;
            } else {
                ok = append(c, n, false);
            }
        } else if (*p == '\'' && isalnum(p[1])) {
            for (n = 2; isQuotedChar(p[n]); n++) {
            }
            if (p[n] == '\'') {
                ok = append(c + 1, n - 1, false);
                n++;
            } else {
                n = 1;  // no closing quote: the quote stands alone
                ok = append(c, 1, true);
            }
        } else if (isdigit(*p) || (*p == '.' && isdigit(p[1]))) {
            for (n = 0; isdigit(p[n]); n++) {
            }
            if (p[n] == '.')
                for (n++; isdigit(p[n]); n++) {
                }
            ok = append(c, n, true);
        } else if ((n = operatorAt(c)) > 0) {
            ok = append(c, n, true);
        } else {
            // Any other character becomes its own padded token, left for the compiler to judge.
            n = 1;
            ok = append(c, 1, true);
        }
        if (!ok) return -1;
        p += n;
    }
    yywrap();
    return 0;
}

// ---- Compiler ------------------------------------------------------------------------------

namespace {

// Classifies a token and sets its flags. A load index gets 2 (dynamic), a host name or type -1, a
// resource its flag word, freeslot 2, and a number -1 with its value. The order matters: a name
// that is both a load index and a resource gets the load-index flags. "freeslot@g" counts only
// when group g exists at compile time.
bool isoperand(ResReqTerm &t) {
    if (sym.loadIndices.count(t.text)) {
        t.flags = 2;
        return true;
    }
    if (sym.findHost(t.text, nameKey(t.text)) || sym.hostTypes.count(t.text)) {
        t.flags = -1;
        return true;
    }
    if (auto r = sym.resources.find(t.text); r != sym.resources.end()) {
        t.flags = r->second;
        return true;
    }
    if (t.text == "freeslot" ||
        (t.text.compare(0, 9, "freeslot@") == 0 && findHostGroup(t.text.c_str() + 9))) {
        t.flags = 2;
        return true;
    }
    size_t used = 0;
    double v = readNumber(t.text.c_str(), &used);
    if (!used) return false;
    t.value = v;
    t.flags = -1;
    return true;
}

}  // namespace

// Shunting-yard over blank-separated tokens. Operands go straight to the output. An operator first
// pops every stacked operator of equal or higher precedence, so equal ranks group left to right,
// and ")" pops back to its "(". "( a + b * c )" yields a b c * +, and "( a - b - c )" yields a b -
// c -.
ResReqQ *compileExpr(const char *text) {
    auto out = std::make_unique<ResReqQ>();
    std::vector<int> stack;  // operator codes; 0 for "("
    const char *p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') p++;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
        ResReqTerm t;
        t.text.assign(start, static_cast<size_t>(p - start));
        if (t.text == "(") {
            stack.push_back(0);
        } else if (t.text == ")") {
            while (!stack.empty()) {
                int top = stack.back();
                stack.pop_back();
                if (top == 0) break;
                ResReqTerm o;
                // Popped operators take their text from the table so that presreq can print them.
                o.text = ops[top - 1].text;
                o.code = top;
                out->terms.push_back(std::move(o));
            }
        } else if (const OpRow *op = findOp(t.text)) {
            t.code = op->code;
            for (;;) {
                // An operator must sit inside parentheses. With no "(" beneath it the stack
                // empties here, and the expression is refused.
                if (stack.empty()) return nullptr;
                int top = stack.back();
                int prec = top ? precOf(top) : PREC_PAREN;
                if (prec < op->prec) break;
                stack.pop_back();
                ResReqTerm o;
                o.text = ops[top - 1].text;
                o.code = top;
                out->terms.push_back(std::move(o));
            }
            stack.push_back(op->code);
        } else {
            if (!isoperand(t)) return nullptr;
            out->terms.push_back(std::move(t));
        }
    }
    // A "(" left open refuses the expression.
    if (!stack.empty()) return nullptr;
    return out.release();
}

// ---- Evaluation ----------------------------------------------------------------------------

int evalQ(ResReqQ *expr, HostRecord *host, double *value) {
    // An absent or empty expression counts as true, giving 1.
    if (!expr || expr->terms.empty()) {
        *value = 1;
        return 0;
    }
    // The stack is static and shared by every call, so evalQ must not be entered again while it
    // runs.
    static std::vector<double> stack;
    stack.clear();
    const HostSymbols *hs = nullptr;
    bool hsFound = false;
    auto fail = [&] {
        *value = ERROR_VALUE;
        return -1;
    };
    for (ResReqTerm &t : expr->terms) {
        if (t.code == 0) {
            refreshTerm(t);
            // The host's symbols are looked up once per call, and only when some operand is not a
            // load index, so an expression of load indices alone never searches the tables.
            if (!hsFound && t.loadIndex < 0) {
                hs = sym.findHost(host);
                hsFound = true;
            }
            t.value = evalsym(t, host, hs);
            stack.push_back(t.value);
            continue;
        }
        if (t.code == OP_NOT) {
            if (stack.empty()) return fail();
            // "!" maps 0 to 1 and any other value to 0.
            stack.back() = stack.back() == 0 ? 1 : 0;
            continue;
        }
        // A binary operator takes y from the top and x beneath it, and the result replaces x. For
        // "8 2 /", x is 8 and y is 2, giving 4.
        if (stack.size() < 2) return fail();
        double y = stack.back();
        stack.pop_back();
        double x = stack.back();
        double r = 0;
        switch (t.code) {
            case 1:
                r = (x != 0 || y != 0) ? 1 : 0;
                break;
            case 2:
                r = (x != 0 && y != 0) ? 1 : 0;
                break;
            case 3:
                r = x == y;
                break;
            case 4:
                r = x != y;
                break;
            case 5:
                r = x < y;
                break;
            case 6:
                r = x > y;
                break;
            case 7:
                r = x <= y;
                break;
            case 8:
                r = x >= y;
                break;
            case 9:
                r = x + y;
                break;
            case 10:
                r = x - y;
                break;
            case 11:
                r = x * y;
                break;
            case 12:
                // Division by zero is an error, not an infinity.
                if (y == 0) return fail();
                r = x / y;
                break;
            default:
                // Only code 14 ("^") reaches this: 2 3 ^ gives 8.
                r = pow(x, y);
                break;
        }
        stack.back() = r;
    }
    // Exactly one value must remain; "1 2" with no operator is refused.
    if (stack.size() != 1) return fail();
    *value = stack.back();
    return 0;
}

int hostMatchesSelect(ResReq *req, HostRecord *host) {
    if (!req || !req->select || req->select->terms.empty()) return 1;
    double v;
    if (evalQ(req->select, host, &v) < 0) return INT_MIN;
    // A select yielding 2.7 returns 2, and one yielding 0.5 returns 0.
    return saturate(v);
}

int exprValue(ResReqQ *expr, HostRecord *host) {
    if (!expr || !host || expr->terms.empty()) return -1;
    double v;
    // For example 7.9 gives 7, and -0.5 gives -1.
    if (evalQ(expr, host, &v) < 0 || std::isnan(v) || v < 0 || v >= 2147483648.0) return -1;
    return static_cast<int>(v);
}

void sortHostsByOrder(ResReq *req, HostRecord **hosts, int n) {
    if (!req || !req->order || !hosts || n < 2) return;
    struct Key {
        bool valid;
        double v;
        HostRecord *host;
    };
    std::vector<Key> keys(static_cast<size_t>(n));
    // Each host is evaluated once into a key before sorting, so the comparator never evaluates and
    // stays consistent.
    for (int i = 0; i < n; i++) {
        double v;
        bool ok = evalQ(req->order, hosts[i], &v) == 0 && !std::isnan(v);
        keys[static_cast<size_t>(i)] = {ok, ok ? v : 0, hosts[i]};
    }
    // Invalid keys sort before valid ones, and valid ones ascend: values 3, error and 1 end up as
    // error, 1, 3. std::sort is not stable, so hosts with equal keys may swap.
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        if (a.valid != b.valid) return !a.valid;
        return a.v < b.v;
    });
    for (int i = 0; i < n; i++) hosts[i] = keys[static_cast<size_t>(i)].host;
}

int isDynamicResReq(ResReq *req) {
    if (!req || !req->select) return 0;
    // Operators have a nonzero code and are never dynamic; an operand is dynamic when its flags
    // from isoperand carry bit 2.
    for (const ResReqTerm &t : req->select->terms)
        if (isDynamicTerm(t)) return 1;
    return 0;
}

int hostLoadIndex(HostRecord *host, const char *name) {
    if (!name) return 0;
    // The name must match a load-index name exactly.
    auto it = sym.loadIndices.find(name);
    if (it == sym.loadIndices.end()) return 0;
    double v = loadEntry(host, it->second);
    return std::isnan(v) ? 0 : saturate(v);
}

// ---- Rusage --------------------------------------------------------------------------------

namespace {

// Case is ignored here, while evalsym's shared-value lookup compares names exactly.
bool isSharedName(const std::string &name) {
    for (int i = 0; i < hostTable.nsharedres_list; i++)
        if (hostTable.sharedres_list[i].name &&
            strcasecmp(hostTable.sharedres_list[i].name, name.c_str()) == 0)
            return true;
    return false;
}

// The next blank-separated word at *p, or false at the end.
bool nextWord(const char *&p, std::string &word) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (!*p) return false;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    word.assign(start, static_cast<size_t>(p - start));
    return true;
}

}  // namespace

// Accepts "name = count" items separated by ":" tokens, optionally opened by "(" and closed at
// ")". For example "( lic = 2 : disk = 10 )" gives two items. Any other layout refuses the whole
// list.
RusageQ *makeRusageQ(const char *text) {
    static const char fname[] = "makeRusageQ()";
    if (!text) return nullptr;
    zor_syslog(LOG_DEBUG, "%s: parsing expression %s.", fname, text);
    auto list = std::make_unique<RusageQ>();
    const char *p = text;
    std::string name, op, value;
    for (bool first = true;; first = false) {
        if (!first) {
            std::string sep;
            if (!nextWord(p, sep) || sep == ")") break;
            if (sep != ":") return nullptr;
        }
        if (!nextWord(p, name)) return nullptr;
        if (name == "(" && !nextWord(p, name)) return nullptr;
        if (!nextWord(p, op) || !nextWord(p, value)) return nullptr;
        zor_syslog(LOG_DEBUG, "%s: get name %s, operand %s, value %s from the expression.", fname,
                   name.c_str(), op.c_str(), value.c_str());
        zor_syslog(LOG_DEBUG, "%s: the left string is %s.", fname, p);
        if (op != "=") return nullptr;
        // Only digits are allowed, and leading zeros are stripped: "007" is 7, while "000" is
        // refused.
        if (value.find_first_not_of("0123456789") != std::string::npos) return nullptr;
        const char *v = value.c_str() + strspn(value.c_str(), "0");
        if (!*v) {
            zor_syslog(LOG_DEBUG,
                       "%s: specified value %s in expression %s is not a positive integer", fname,
                       value.c_str(), text);
            return nullptr;
        }
        // A count beyond int would wrap; refused.
        if (strlen(v) > 10 || strtoll(v, nullptr, 10) > INT_MAX) return nullptr;
        // A load-index name is accepted only when zkd exists and its rusageDynamicMetrics is set;
        // otherwise the name must be a shared resource.
        bool dynamic = zkd && zkd->rusageDynamicMetrics && sym.loadIndices.count(name);
        if (!isSharedName(name) && !dynamic) {
            zor_syslog(LOG_DEBUG, "%s: specified name %s is not in the sharedres_list", fname,
                       name.c_str());
            return nullptr;
        }
        // A name repeated, ignoring case, refuses the whole list.
        for (const RusageItem &it : list->items)
            if (strcasecmp(it.name.c_str(), name.c_str()) == 0) return nullptr;
        list->items.push_back({name, static_cast<int>(strtol(v, nullptr, 10))});
    }
    if (list->items.empty()) return nullptr;
    return list.release();
}

// ---- Whole requirements --------------------------------------------------------------------

namespace {

// Scans text into the section texts, select current; -1 when a section overflows.
int scanSections(const char *text, bool all) {
    // Only a whole requirement clears the order and rusage texts; compileSelect clears select
    // alone.
    if (all)
        for (std::string &s : sections) s.clear();
    else
        sections[0].clear();
    currentSection = 0;
    keywordSeen = false;
    scanInput = text;
    return resreqScan();
}

// Frees the rusage list before the rest, because freeResReq leaves it. Every early return in
// compileResReq thus frees the partial requirement.
struct ReqDeleter {
    void operator()(ResReq *r) const {
        if (!r) return;
        freeRusageQ(r->rusage);
        freeResReq(&r);
    }
};

// The first record the host-table walk yields, used only as a sample host for trial evaluation.
HostRecord *firstHost() {
    if (!hostTable.hcb) return nullptr;
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    auto *h = static_cast<HostRecord *>(hashwalk(&w));
    hashwalkend(&w);
    return h;
}

}  // namespace

ResReq *compileResReq(const char *text) {
    if (!text) text = "";
    if (scanSections(text, true) < 0) return nullptr;
    std::unique_ptr<ResReq, ReqDeleter> req(new ResReq{nullptr, nullptr, nullptr});
    // Select and order compile only when present. A present section that compiles to nothing fails
    // the whole requirement.
    for (int s = 0; s < 2; s++) {
        if (sections[s].empty()) continue;
        ResReqQ *q = compileExpr(sections[s].c_str());
        (s == 0 ? req->select : req->order) = q;
        if (!q || q->terms.empty()) return nullptr;
    }
    if (!sections[2].empty() && !(req->rusage = makeRusageQ(sections[2].c_str()))) return nullptr;
    HostRecord *host = firstHost();
    // Without a host there is nothing to trial-evaluate on, so no requirement compiles.
    if (!host) return nullptr;
    double v;
    // Trial-evaluates on the sample host so that errors such as a stack imbalance surface at
    // compile time. Absent parts evaluate to 1.
    if (evalQ(req->select, host, &v) < 0 || evalQ(req->order, host, &v) < 0) return nullptr;
    if (zkd && zkd->debug > 0) presreq(req.get());
    return req.release();
}

ResReqQ *compileSelect(const char *text) {
    if (!text || !*text) return nullptr;
    // Text holding any section keyword is refused, so only a bare expression passes. The order and
    // rusage texts from an earlier scan are left as they were.
    if (scanSections(text, false) < 0 || keywordSeen || sections[0].empty()) return nullptr;
    std::unique_ptr<ResReqQ> q(compileExpr(sections[0].c_str()));
    if (!q || q->terms.empty()) return nullptr;
    return q.release();
}

void freeResReqQ(ResReqQ *expr) {
    delete expr;
}

void freeRusageQ(RusageQ *list) {
    delete list;
}

// The rusage list is not freed here; releaseResReq and ReqDeleter free it first.
void freeResReq(ResReq **req) {
    if (!req || !*req) return;
    freeResReqQ((*req)->select);
    freeResReqQ((*req)->order);
    delete *req;
    *req = nullptr;
}

// ---- Debug ---------------------------------------------------------------------------------

void presreq(ResReq *req) {
    if (!req) return;
    // Each term goes out as its own syslog line after a "postfix" header line.
    for (ResReqQ *q : {req->select, req->order}) {
        if (!q) continue;
        zor_syslog(LOG_DEBUG, "%s: postfix: ", "presreq");
        for (const ResReqTerm &t : q->terms) zor_syslog(LOG_DEBUG, " %s ", t.text.c_str());
    }
}

void pindex(HostRecord *host) {
    static const char fname[] = "pindex";
    if (!host || !host->hostName) return;
    double l[11];
    // The first eleven load entries are printed under fixed labels; missing entries print as 0.
    for (int i = 0; i < 11; i++) l[i] = loadEntry(host, i);
    zor_syslog(LOG_DEBUG,
               "%s: OK host %s r15s %4.2f r1m %4.2f r15m %4.2f ut %4.2f pg %4.2f io %4.2f ls "
               "%4.2f it %4.2f tmp %4.2f swp %4.2f mem %4.2f",
               fname, host->hostName, l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9],
               l[10]);
    const HostSymbols *hs = sym.findHost(host);
    if (!hs) return;
    std::string line;
    // Each name and value pair is cut to 512 bytes by snprintf.
    char pair[512];
    // Attributes appear in the order they were first set on this host.
    for (int id : hs->order) {
        snprintf(pair, sizeof pair, "%s %4.2f ", sym.attrNames[static_cast<size_t>(id)].c_str(),
                 hs->attrs.at(id).value);
        line += pair;
    }
    zor_syslog(LOG_DEBUG, "%s: %s", fname, line.c_str());
}

void releaseResReq(ResReq *req) {
    if (!req) return;
    freeRusageQ(req->rusage);
    // Cleared before freeResReq so the list is released only once.
    req->rusage = nullptr;
    freeResReq(&req);
}

// *name points into the requirement and stays valid until the requirement is released.
int rusageItem(const ResReq *req, int i, const char **name, int *amount) {
    if (!req || !req->rusage || i < 0 || static_cast<size_t>(i) >= req->rusage->items.size())
        return 0;
    *name = req->rusage->items[static_cast<size_t>(i)].name.c_str();
    *amount = req->rusage->items[static_cast<size_t>(i)].count;
    return 1;
}
