// The calendar language's parser: recursive descent over the runtime's scanner, every tree
// record a tracked block of the calendar until the parse is accepted.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/conf/calendar.h"
#include "base/conf/lang_cursor.h"
#include "base/conf/lang_runtime.h"

// When this is null, or has no lookup function, reference() finds no record, so a building parse
// that names a calendar reports it as invalid.
calHook *calLookupHook = nullptr;
// The nesting limit that the Depth guard in expression() is given on each call.
int calmaxdepth = 300;

namespace {

using langparse::Cursor;
using langparse::Depth;
using langparse::ParseError;

// Set only while calParseText runs; reference() uses it to try "name@user" before "name@SYS".
const char *userName = nullptr;

// A validation failure: the message goes to yyerr and the parse goes on.
void invalid(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Later failures overwrite yyerr, so the last message wins. Nothing is thrown, so the tree is
// still built; calParseText then drops it because calerrno is non-zero.
void invalid(int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(yyerr, sizeof yyerr, format, args);
    va_end(args);
    calerrno = code;
}

template <class T>
T *tracked() {
    // Every block goes on calAllocHead: calParse forgets the list when the parse is accepted, and
    // failParse gets it to free when the parse fails.
    return static_cast<T *>(yyTrackedAlloc(&calAllocHead, sizeof(T)));
}

// Exhausted memory ends the parse without a syntax error.
template <class T>
T *must(T *block) {
    if (!block) throw ParseError{nullptr};
    return block;
}

bool isWeekDay(int t) {
    return t >= TOK_MONDAY && t <= TOK_SUNDAY;
}
int weekDayOf(int t) {
    // With the week-day tokens running Monday to Sunday, Monday gives 1, Saturday 6 and Sunday 0,
    // matching the header's numbering with 0 for Sunday.
    return t == TOK_SUNDAY ? 0 : t - TOK_MONDAY + 1;
}
bool isMonth(int t) {
    // The twelve month tokens are taken as consecutive from January, so token minus TOK_JANUARY
    // gives the 0-based month.
    return t >= TOK_JANUARY && t <= TOK_JANUARY + 11;
}

// Holds the token cursor, the nesting depth, and the time sets and held calendar records taken so
// far. Tracked tree blocks are not listed here; calParse's tracked-list calls handle them.
class Parser {
  public:
    // Only a building parse looks up named calendars and takes references on them.
    Parser(int mode) : building_(mode == CAL_PARSE_BUILD) {}

    // Date sets and calendar references taken so far, given back when the parse fails.
    void releasePending() {
        for (timeSet *s : sets_) timSetRelease(s);
        if (calLookupHook && calLookupHook->release)
            for (calRecord *r : held_) calLookupHook->release(r);
        sets_.clear();
        held_.clear();
    }
    // Used once the tree is accepted: the sets and references now belong to the tree, so the lists
    // are only cleared.
    void keepPending() {
        sets_.clear();
        held_.clear();
    }

    // NOT wraps a whole recursive expression. For and/or, the left side is one primary and the
    // right side is a recursive expression, so a chain nests to the right.
    calExpr *expression() {
        // Each call counts one level, so brackets, "!" and every and/or step all add to the depth.
        Depth d(depth_, calmaxdepth, 2);
        if (c_.accept(TOK_NOT)) return node(CAL_EXPR_NOT, expression(), nullptr);
        calExpr *left = primary();
        if (c_.tok() == TOK_AND || c_.tok() == TOK_OR) {
            const int kind = c_.tok() == TOK_AND ? CAL_EXPR_AND : CAL_EXPR_OR;
            c_.next();
            return node(kind, left, expression());
        }
        return left;
    }

    void end() {
        if (!c_.atEnd()) Cursor::fail();
    }

  private:
    calExpr *node(int kind, calExpr *left, calExpr *right) {
        calExpr *e = must(tracked<calExpr>());
        e->kind = kind;
        e->left = left;
        e->right = right;
        return e;
    }

    // After "(", one number of lookahead decides between a list of dates and a bracketed
    // sub-expression; the number's text is kept so that it can be pushed back.
    calExpr *primary() {
        if (c_.accept(TOK_LPAREN)) {
            // A bracket holds a list of dates when a number is followed by "/".
            if (c_.tok() == TOK_NUMBER) {
                std::string year = c_.text();
                c_.next();
                if (c_.tok() == '/') {
                    calExpr *e = node(CAL_EXPR_DATES, nullptr, nullptr);
                    // An index is kept instead of a pointer because push_back can move the
                    // vector's storage. Storing the set in sets_ means a failure releases it.
                    const size_t slot = sets_.size();
                    sets_.push_back(nullptr);
                    // The year was already read, so the first date continues from its "/".
                    int date = dateAfterYear(Cursor::valueOf(year));
                    for (;;) {
                        // A date that failed its checks comes back as 0 and is left out; its
                        // message is already in yyerr.
                        if (date) sets_[slot] = must(timSetAdd(date, sets_[slot]));
                        if (!c_.accept(',')) break;
                        date = this->date();
                    }
                    e->dates = sets_[slot];
                    c_.expect(TOK_RPAREN);
                    return e;
                }
                // Pushed back so that expression() reads the number again as the start of a term.
                c_.unread(TOK_NUMBER, year);
            }
            calExpr *e = expression();
            c_.expect(TOK_RPAREN);
            return e;
        }
        calExpr *e = node(CAL_EXPR_LEAF, nullptr, nullptr);
        e->leaf = term();
        return e;
    }

    // ---- Terms: days, years:days or years:months:days ----

    // What a term's first or middle part holds while its role is still open: "*" or a list of
    // number ranges.
    struct Open {
        bool star = false;
        calRangeChain *ranges = nullptr;
        // Lets the caller know that the comma was already used as the separator before a following
        // year item.
        bool commaTaken = false;  // a "," after the ranges that no number followed
    };

    bool startsOpen() const { return c_.tok() == '*' || c_.tok() == TOK_NUMBER; }

    // Reads "*" alone, or a comma list of "n", "n-m" or "n-" (end CAL_OPEN). It stops at a comma
    // that is not followed by a number, as in "2020,year(...)".
    Open open() {
        Open o;
        if (c_.accept('*')) {
            o.star = true;
            return o;
        }
        calRangeChain **tail = &o.ranges;
        do {
            // On the first pass o.ranges is still null, so at least one number is read.
            if (o.ranges && c_.tok() != TOK_NUMBER) {
                o.commaTaken = true;
                break;
            }
            calRangeChain *r = must(tracked<calRangeChain>());
            r->start = r->end = c_.number();
            if (c_.accept('-')) r->end = c_.tok() == TOK_NUMBER ? c_.number() : CAL_OPEN;
            // An open end is CAL_OPEN, the largest int, so "n-" never trips this check.
            if (r->end < r->start) invalid(5, " range error <%d-%d>", r->start, r->end);
            *tail = r;
            tail = &r->next;
        } while (c_.accept(','));
        return o;
    }

    // The role of the first part depends on what follows it. "1-5" is days 1 to 5, "2020:mar:1" is
    // years, months and days, and "*,year" makes the star a year item.
    calLeaf *term() {
        calLeaf *leaf = must(calNewLeaf());
        const int t = c_.tok();
        if (t == TOK_YEAR || t == TOK_FYEAR || t == TOK_DATERANGE) {
            leaf->years = years(Open{});
        } else if (startsOpen()) {
            Open o = open();
            // A trailing comma that was consumed, a ":", or "*" followed by "," all mean the part
            // is a year list.
            const bool isYears = o.commaTaken || c_.tok() == ':' || (o.star && c_.tok() == ',');
            if (!isYears) {
                leaf->days = openDays(o);
                return leaf;
            }
            leaf->years = years(o);
        } else {
            leaf->days = days();
            return leaf;
        }
        c_.expect(':');
        const int m = c_.tok();
        if (isMonth(m) || m == TOK_WEEK || m == TOK_MONTH || m == TOK_QUARTER) {
            leaf->months = months(Open{});
        } else if (startsOpen()) {
            Open o = open();
            // The middle part cannot end in a dangling comma: the years list is the only place
            // where numbers and keywords mix.
            if (o.commaTaken) Cursor::fail();
            if (c_.tok() != ':') {
                leaf->days = openDays(o);
                return leaf;
            }
            leaf->months = months(o);
        } else {
            leaf->days = days();
            return leaf;
        }
        c_.expect(':');
        // A third part, after a second ":", is always days.
        leaf->days = days();
        return leaf;
    }

    // ---- Years ----

    calYearItem *years(Open first) {
        calYearItem *items = nullptr;
        calYearItem **tail = &items;
        // yearRanges can return several items, so the tail pointer walks to the end of whatever is
        // appended.
        auto append = [&tail](calYearItem *list) {
            *tail = list;
            while (*tail) tail = &(*tail)->next;
        };
        bool more = true;
        if (first.star || first.ranges) {
            append(first.star ? must(calNewYearNode(3, nullptr, nullptr))
                              : yearRanges(first.ranges));
            // If open() already consumed the comma, the loop goes on without reading another one.
            more = first.commaTaken || c_.accept(',');
        }
        while (more) {
            if (c_.accept(TOK_DATERANGE)) {  // a date range ends the list
                append(dateRange());
                break;
            }
            if (c_.accept('*')) {
                append(must(calNewYearNode(3, nullptr, nullptr)));
            } else if (c_.tok() == TOK_NUMBER) {
                Open o = open();
                append(yearRanges(o.ranges));
                // The comma was consumed inside open(), so the accept(',') below is skipped and
                // the list goes on.
                if (o.commaTaken) continue;
            } else if (c_.accept(TOK_YEAR)) {
                append(yearSpec());
            } else if (c_.accept(TOK_FYEAR)) {
                calYearItem *y = yearSpec();
                // yearSpec gives kind 3 (every year) or 2 (a range), and these become the fiscal
                // kinds 4 and 1.
                y->kind = y->kind == 3 ? 4 : 1;
                append(y);
            } else {
                Cursor::fail();
            }
            more = c_.accept(',');
        }
        return items;
    }

    // Years below 1900 are reported but still built, so the parse goes on and calParseText drops
    // the result through calerrno.
    calYearItem *yearRanges(calRangeChain *ranges) {
        for (calRangeChain *r = ranges; r; r = r->next)
            if (r->start < 1900 || r->end < 1900)
                invalid(1, "Invalid Year spec %d-%d \n", r->start, r->end);
        return must(calYearRanges(ranges));
    }

    // "(*)" means every year, and "(n)" or "(a,b,c)" becomes a range whose ends are checked
    // against 1900. Because the current token is "(", spec never returns null here.
    calYearItem *yearSpec() {
        if (c_.tok() == TOK_LPAREN) {
            bool star = false;
            struct calNewRange *r = spec(&star);
            if (star) return must(calNewYearNode(3, nullptr, nullptr));
            if (r->start <= 1899) invalid(1, "Invalid Year spec %d ", r->start);
            if (r->end <= 1899) invalid(1, "Invalid Year spec %d ", r->end);
            return must(calNewYearNode(2, r, nullptr));
        }
        return must(calNewYearNode(3, nullptr, nullptr));
    }

    // "(date)" runs up to an open end (CAL_OPEN), and "(date,date)" is closed. A date that fails
    // its checks arrives here as 0.
    calYearItem *dateRange() {
        c_.expect(TOK_LPAREN);
        const int from = date();
        const int to = c_.accept(',') ? date() : CAL_OPEN;
        c_.expect(TOK_RPAREN);
        return must(calNewYearNode(5, must(calNewRange(from, to, 1)), nullptr));
    }

    // year "/" month "/" day; 0 for a date that fails its checks.
    int date() { return dateAfterYear(c_.number()); }
    // The day is checked only against 1 to 31, not against the month's length. A two-digit year
    // gets 1900 added: 95/3/1 becomes 1995.
    int dateAfterYear(int year) {
        c_.expect('/');
        const int month = c_.number();
        c_.expect('/');
        const int day = c_.number();
        if (year <= 99) year += 1900;
        if (day < 1 || day > 31) {
            invalid(3, " day error <%d>", day);
            return 0;
        }
        if (month < 1 || month > 12) {
            invalid(2, " month error <%d>", month);
            return 0;
        }
        // The packed value must fit an int below the no-date value.
        if (year > (CAL_NODATE - 1 - 1131) / 10000) {
            invalid(1, "Invalid Year spec %d ", year);
            return 0;
        }
        // calDate takes the month from 0, so the 1-based month from the text is lowered by one.
        return calDate(year, month - 1, day);
    }

    // ---- Months ----

    calMonthItem *months(Open first) {
        // "*" in the month position becomes kind 15, every month.
        if (first.star) return must(calNewMonthNode(15, nullptr, nullptr));
        if (first.ranges) {
            for (calRangeChain *r = first.ranges; r; r = r->next) {
                // An open "n-" skips the end checks, because its end is CAL_OPEN.
                const bool open = r->end == CAL_OPEN && r->start != CAL_OPEN;
                if (r->start < 1 || r->start > 12 || (!open && (r->end > 12 || r->end < r->start)))
                    rangeError(2, " month error", r);
            }
            return must(calMonthRanges(first.ranges));
        }
        const int sort = c_.tok();
        if (sort == TOK_WEEK || sort == TOK_MONTH || sort == TOK_QUARTER) {
            const int kind = sort == TOK_WEEK ? 12 : sort == TOK_MONTH ? 13 : 16;
            calMonthItem *items = nullptr, **tail = &items;
            // Each item repeats the keyword, as in "week(1),week(3)"; on the first pass expect()
            // consumes the keyword that was already seen.
            do {
                c_.expect(sort);
                *tail = must(calNewMonthNode(kind, spec(nullptr), nullptr));
                tail = &(*tail)->next;
            } while (c_.accept(','));
            return items;
        }
        calMonthItem *items = nullptr, **tail = &items;
        do {
            if (!isMonth(c_.tok())) Cursor::fail();
            const int m = c_.tok() - TOK_JANUARY;
            c_.next();
            calMonthItem *item;
            if (c_.accept('-')) {
                // "mar-" with no end month runs to December (11).
                int to = 11;
                if (isMonth(c_.tok())) {
                    to = c_.tok() - TOK_JANUARY;
                    c_.next();
                    // The message shows the 0-based month numbers.
                    if (to < m) invalid(2, " month error <%d-%d>", m, to);
                }
                // Ranges are kept 1-based: "mar-may" gives m=2 and to=4, so kind 14 with range 3
                // to 5.
                item = must(calNewMonthNode(14, must(calNewRange(m + 1, to + 1, 1)), nullptr));
            } else {
                // A single month takes its 0-based number as the kind, plus a one-month range.
                item = must(calNewMonthNode(m, must(calNewRange(m + 1, m + 1, 1)), nullptr));
            }
            *tail = item;
            tail = &item->next;
        } while (c_.accept(','));
        return items;
    }

    // Shows "<n>" when the range is a single value and "<n-m>" otherwise.
    static void rangeError(int code, const char *what, const calRangeChain *r) {
        if (r->start == r->end)
            invalid(code, "%s <%d>", what, r->start);
        else
            invalid(code, "%s <%d-%d>", what, r->start, r->end);
    }

    // ---- Days ----

    calDayItem *openDays(const Open &o) {
        // "*" in the day position becomes kind 10, every day.
        if (o.star) return must(calNewDayNode(10, nullptr, nullptr));
        for (calRangeChain *r = o.ranges; r; r = r->next) {
            const bool open = r->end == CAL_OPEN && r->start != CAL_OPEN;
            if (r->start < 1 || r->start > 31 || (!open && (r->end > 31 || r->end < r->start)))
                rangeError(3, " day error", r);
        }
        return must(calDayRanges(o.ranges));
    }

    // The first token fixes the list's sort: numbers, week days, or else "day" and calendar names.
    // Mixing week days with the others fails.
    calDayItem *days() {
        if (startsOpen()) {
            Open o = open();
            if (o.commaTaken) Cursor::fail();
            return openDays(o);
        }
        calDayItem *items = nullptr, **tail = &items;
        const bool weekDays = isWeekDay(c_.tok());
        do {
            calDayItem *item;
            if (weekDays) {
                if (!isWeekDay(c_.tok())) Cursor::fail();
                const int w = weekDayOf(c_.tok());
                c_.next();
                if (c_.accept('-')) {
                    // "mon-" with no end day runs to Saturday (6).
                    int to = 6;
                    if (isWeekDay(c_.tok())) {
                        to = weekDayOf(c_.tok());
                        c_.next();
                        if (to < w) invalid(3, " week day error <%d-%d>", w, to);
                    }
                    // Stored one higher: "mon-fri" gives w=1 and to=5, so the range is 2 to 6,
                    // which the header reads back as start-1 to end-1.
                    item = must(calNewDayNode(8, must(calNewRange(w + 1, to + 1, 1)), nullptr));
                } else {
                    item = must(calNewDayNode(w, spec(nullptr), nullptr));
                }
            } else if (c_.accept(TOK_DAY)) {
                item = must(calNewDayNode(9, spec(nullptr), nullptr));
            } else {
                // Any other token is read as the name of another calendar.
                const std::string name = c_.name();
                item = must(calNewDayNode(11, spec(nullptr), nullptr));
                reference(item, name);
            }
            *tail = item;
            tail = &item->next;
        } while (c_.accept(','));
        return items;
    }

    void reference(calDayItem *item, const std::string &name) {
        // The name is stored before the building check, so a parse that does not build keeps it
        // too.
        item->name = must(static_cast<char *>(yyTrackedAlloc(&calAllocHead, name.size() + 2)));
        memcpy(item->name, name.c_str(), name.size());
        if (!building_) return;
        calRecord *record = nullptr;
        // The lookup tries the plain name first, then "name@user" when a user is set, then
        // "name@SYS".
        if (calLookupHook && calLookupHook->lookup) {
            record = calLookupHook->lookup(name.c_str());
            if (!record && userName)
                record = calLookupHook->lookup((name + "@" + userName).c_str());
            if (!record) record = calLookupHook->lookup((name + "@SYS").c_str());
            if (!record) invalid(4, " calendar invalid/non-exist <%s>", name.c_str());
        }
        // A record whose status is -1 is refused. A held record is listed in held_ so that a
        // failed parse gives the reference back.
        if (record && record->status != -1) {
            item->record = calHoldRecord(record);
            held_.push_back(record);
        } else {
            invalid(4, "calendar invalid/non-exist <%s>", name.c_str());
        }
    }

    // An optional position spec: "(" value ")" or "(" value "," value "," value ")", a value
    // being "*", a number or "-" number. With star set, "(*)" sets it and gives null.
    struct calNewRange *spec(bool *star) {
        // No bracket means no positions, and the caller stores a null spec.
        if (!c_.accept(TOK_LPAREN)) return nullptr;
        const bool starFirst = c_.tok() == '*';
        const int first = value();
        if (c_.accept(TOK_RPAREN)) {
            // Only callers that pass star get null for "(*)"; others get the range {CAL_OPEN,
            // CAL_OPEN, 1}.
            if (star && starFirst) {
                *star = true;
                return nullptr;
            }
            return must(calNewRange(first, first, 1));
        }
        c_.expect(',');
        const int end = value();
        c_.expect(',');
        const int step = value();
        c_.expect(TOK_RPAREN);
        return must(calNewRange(first, end, step));
    }

    // "*" reads as CAL_OPEN and "-3" as -3, so a position can count from the end.
    int value() {
        if (c_.accept('*')) return CAL_OPEN;
        if (c_.accept('-')) return -c_.number();
        return c_.number();
    }

    Cursor c_;
    bool building_;
    int depth_ = 0;
    std::vector<timeSet *> sets_;
    std::vector<calRecord *> held_;
};

}  // namespace

// calnerrs is reset for this parse. When the parse is accepted, the tracked blocks are forgotten
// before the pending lists are cleared, so neither the tree nor its sets are freed. A parse that
// does not build frees its checked tree at once.
int calParse(calExpr **result, int mode) {
    calnerrs = 0;
    Parser p(mode);
    try {
        calExpr *tree = p.expression();
        p.end();
        yyTrackedForget(&calAllocHead);
        p.keepPending();
        if (mode == CAL_PARSE_BUILD && result)
            *result = tree;
        else
            calFreeExpr(tree);
        return 0;
    } catch (const ParseError &e) {
        // Sets and references go back first; failParse then frees the tracked blocks.
        p.releasePending();
        return langparse::failParse(e, calReportError, calnerrs, &calAllocHead);
    }
}

calExpr *calParseText(const char *text, const char *user) {
    // The scanner runs over a private copy, so yybuff points into memory that is valid only during
    // this call. A null text parses as an empty string.
    std::string copy = text ? text : "";
    yybuff = copy.data();
    yylineno = 1;
    calerrno = 0;
    userName = user;
    calExpr *tree = nullptr;
    const int failed = calParse(&tree, CAL_PARSE_BUILD);
    yybuff = nullptr;
    userName = nullptr;
    // A syntax that parsed but failed a validation check still fails here, because invalid() set
    // calerrno.
    if (failed || calerrno != 0) {
        calFreeExpr(tree);
        return nullptr;
    }
    return tree;
}

// ---- Tree builders ---------------------------------------------------------------------------

struct calNewRange *calNewRange(int start, int end, int step) {
    // On failure it returns null with calerrno set to 7; the parser's must() turns that into a
    // memory ParseError.
    auto *r = tracked<struct calNewRange>();
    if (!r) {
        calerrno = 7;
        return nullptr;
    }
    *r = {start, end, step};
    return r;
}

namespace {
// Day items keep the range in spec, and year and month items keep it in range.
template <class T>
T *newItem(int kind, struct calNewRange *range, T *next) {
    T *item = tracked<T>();
    if (!item) {
        calerrno = 7;
        return nullptr;
    }
    item->kind = kind;
    item->next = next;
    if constexpr (std::is_same_v<T, calDayItem>)
        item->spec = range;
    else
        item->range = range;
    return item;
}

// One item per range of the chain, each put in front of the others; the chain is freed.
template <class T>
T *rangeItems(calRangeChain *chain, int kind) {
    T *items = nullptr;
    bool ok = true;
    for (calRangeChain *r = chain; r && ok; r = r->next) {
        struct calNewRange *range = calNewRange(r->start, r->end, 1);
        T *item = range ? newItem<T>(kind, range, items) : nullptr;
        if (item) items = item;
        ok = item != nullptr;
    }
    // The chain is freed whether or not every item was built.
    calFreeChain(chain);
    return ok ? items : nullptr;
}
}  // namespace

calYearItem *calNewYearNode(int kind, struct calNewRange *range, calYearItem *next) {
    return newItem<calYearItem>(kind, range, next);
}

calMonthItem *calNewMonthNode(int kind, struct calNewRange *range, calMonthItem *next) {
    return newItem<calMonthItem>(kind, range, next);
}

calDayItem *calNewDayNode(int kind, struct calNewRange *range, calDayItem *next) {
    return newItem<calDayItem>(kind, range, next);
}

// A null result sets calerrno to 7, like the other builders.
calLeaf *calNewLeaf() {
    calLeaf *leaf = tracked<calLeaf>();
    if (!leaf) calerrno = 7;
    return leaf;
}

// Each link is taken off calAllocHead as it is freed, so the tracked list never points at a freed
// link.
void calFreeChain(calRangeChain *chain) {
    while (chain) {
        calRangeChain *next = chain->next;
        yyTrackedFree(&calAllocHead, chain);
        chain = next;
    }
}

calDayItem *calDayRanges(calRangeChain *chain) {
    return rangeItems<calDayItem>(chain, 7);
}

calMonthItem *calMonthRanges(calRangeChain *chain) {
    return rangeItems<calMonthItem>(chain, 14);
}

calYearItem *calYearRanges(calRangeChain *chain) {
    return rangeItems<calYearItem>(chain, 2);
}
