/*
 * A table-driven scanner in the style of lex, plus the shared runtime of the calendar, time-list
 * and index-list parsers. The state, pair and class tables are built at compile time from the rule
 * list. yyLexLook reads characters from yybuff (pushed-back ones first), follows the tables as far
 * as they go and backs off to the longest text that ends a rule. yyLangLex turns those rule
 * numbers into tokens, dropping blanks, newlines and line directives and matching names against
 * the keyword table. The rest keeps per-language lists of tracked allocations, formats error
 * positions into yyerr and checks single names.
 */
#include "base/conf/lang_runtime.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// The text being scanned; yyStrInput advances it, and a null pointer or its NUL ends the input.
char *yybuff = nullptr;
// The current match, NUL-terminated; yyLexLook keeps one byte free for the terminator.
char yytext[YYTEXT_SIZE];
int yyleng = 0;
int yylineno = 1;
// Pushed-back characters, read again last-in first-out before yybuff; yysptr marks the top.
char yysbuf[YYSBUF_SIZE];
char *yysptr = yysbuf;
int yytchar = 0;
// The last character of the previous match; '\n' selects the line-start state, where a line
// directive may begin.
int yyprevious = '\n';
// When set, the next match is appended after the current yytext instead of replacing it.
int yymorfg = 0;
FILE *yyin = nullptr;
FILE *yyout = nullptr;
// The file name from the last line directive, owned here and shown in error positions.
char *source = nullptr;
// The text of the last token yyLangLex returned.
char *token = yytext;
char yyerr[YYERR_SIZE];

// Per-language lists of tracked allocations, freed all at once when an error of that language is
// reported.
yyAllocNode *calAllocHead = nullptr;
yyAllocNode *timAllocHead = nullptr;
yyAllocNode *idxAllocHead = nullptr;
// Per-language error counts; reportError numbers a message as the count plus one.
int calnerrs = 0;
int timnerrs = 0;
int idxnerrs = 0;
// Set to 5 by a calendar or time-list error report, and to 7 by failParse for exhausted memory.
int calerrno = 0;

// ---- The lexical rules and their tables ------------------------------------------------------
//
// Rules: 1 blanks, 2 newline, 3 [0-9]+, 4 [0-9]+.[0-9]+, 5 "..." on one line,
// 6 [A-Za-z_][A-Za-z0-9_]*, 7 to 15 the characters , : - / * @ ! ( ), and 16 a line directive
// "# number name" at the start of a line, followed by a newline that is not part of it, and
// 17 any other single character, so that nothing is echoed and a stray character reaches the
// parsers as a token they refuse.
// Characters fall into classes: digits '0', letters and '_' 'a', blanks ' ', and every other
// byte but NUL and newline the class 1; a transition is looked up by the character, then by its
// class. Each class is named by one of its own members, so the two lookups never disagree.

namespace {

// The class byte of every byte that is not a digit, letter, '_', blank, NUL or newline.
constexpr int kOtherClass = 1;

// States are numbered from 1 because 0 means no state. S_START_NL sits one above S_START since the
// line-start state is yybgin + 1, and it falls back to S_START for everything but '#'.
enum : int {
    S_START = 1,
    S_START_NL,
    S_BLANKS,
    S_NL,
    S_NUM,
    S_NAME,
    S_QUOTE1,
    S_QUOTE,
    S_QEND,
    S_DOT,
    S_FRAC,
    S_COMMA,  // to S_RPAREN: one state per single-character rule
    S_COLON,
    S_MINUS,
    S_SLASH,
    S_STAR,
    S_AT,
    S_BANG,
    S_LPAREN,
    S_RPAREN,
    S_HASH1,
    S_HASH,
    S_HLINE,
    S_HBLANK,
    S_HNAME,
    S_HEND,
    S_OTHER,
    kStates = S_OTHER,
};

// One transition: from state, on c (a character or a class byte), to next.
struct Trans {
    int state;
    int c;
    int next;
};

// S_QUOTE1 and S_HASH1 have no pairs of their own. Their state entries fall back to S_QUOTE and
// S_HASH and end rule 17, so a lone '"' or '#' is a single-character token. A quoted string may
// hold any byte but newline and NUL.
constexpr Trans kTrans[] = {
    {S_START, ' ', S_BLANKS},
    {S_START, '\n', S_NL},
    {S_START, '0', S_NUM},
    {S_START, 'a', S_NAME},
    {S_START, '"', S_QUOTE1},
    {S_START, ',', S_COMMA},
    {S_START, ':', S_COLON},
    {S_START, '-', S_MINUS},
    {S_START, '/', S_SLASH},
    {S_START, '*', S_STAR},
    {S_START, '@', S_AT},
    {S_START, '!', S_BANG},
    {S_START, '(', S_LPAREN},
    {S_START, ')', S_RPAREN},
    {S_START, kOtherClass, S_OTHER},
    {S_START_NL, '#', S_HASH1},
    {S_BLANKS, ' ', S_BLANKS},
    {S_NUM, '0', S_NUM},
    {S_NUM, '.', S_DOT},
    {S_NAME, 'a', S_NAME},
    {S_NAME, '0', S_NAME},
    {S_QUOTE, '"', S_QEND},
    {S_QUOTE, kOtherClass, S_QUOTE},
    {S_QUOTE, 'a', S_QUOTE},
    {S_QUOTE, '0', S_QUOTE},
    {S_QUOTE, ' ', S_QUOTE},
    {S_DOT, '0', S_FRAC},
    {S_FRAC, '0', S_FRAC},
    {S_HASH, ' ', S_HASH},
    {S_HASH, '0', S_HLINE},
    {S_HLINE, '0', S_HLINE},
    {S_HLINE, ' ', S_HBLANK},
    {S_HBLANK, ' ', S_HBLANK},
    {S_HBLANK, kOtherClass, S_HNAME},
    {S_HBLANK, 'a', S_HNAME},
    {S_HBLANK, '0', S_HNAME},
    {S_HNAME, kOtherClass, S_HNAME},
    {S_HNAME, 'a', S_HNAME},
    {S_HNAME, '0', S_HNAME},
    {S_HNAME, ' ', S_HNAME},
    {S_HNAME, '\n', S_HEND},
};

// Room for the packed pairs; the static_assert below stops the build when the packing needs more.
constexpr int kCrankSize = 600;

// crank is the pair table, offset each state's negated base (0 for a state without pairs), and top
// the highest slot used.
struct Tables {
    yywork crank[kCrankSize];
    int offset[kStates + 1];
    int top;
};

// Packs every state's transitions into one pair table, each state at the first base where its
// pairs land on free slots.
constexpr Tables build() {
    Tables t{};
    for (int s = 1; s <= kStates; s++) {
        bool any = false;
        for (const Trans &tr : kTrans) any = any || tr.state == s;
        if (!any) continue;
        // Bases are tried from 1 upward. S_START takes base 1 and S_START_NL's '#' lands on free
        // slot 36. S_BLANKS's ' ' then fails at bases 1 to 4, because slots 33 to 36 hold
        // S_START's ' ', '!' and '"' and S_START_NL's '#', so it takes base 5.
        int base = 1;
        for (;; base++) {
            bool fits = true;
            for (const Trans &tr : kTrans)
                if (tr.state == s && t.crank[base + tr.c].verify != 0) fits = false;
            if (fits) break;
        }
        for (const Trans &tr : kTrans) {
            if (tr.state != s) continue;
            t.crank[base + tr.c] = {static_cast<unsigned char>(s),
                                    static_cast<unsigned char>(tr.next)};
            if (base + tr.c > t.top) t.top = base + tr.c;
        }
        // The base is stored negated, which nextState reads as "also look up the character's
        // class".
        t.offset[s] = -base;
    }
    return t;
}

constexpr Tables kTables = build();
static_assert(kTables.top < kCrankSize);

// NUL and newline are classes of their own, index 256 maps to 0, and a tab counts as a blank.
constexpr unsigned char classOf(int c) {
    if (c == 0 || c == '\n' || c == 256) return static_cast<unsigned char>(c == '\n' ? '\n' : 0);
    if (c >= '0' && c <= '9') return '0';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return 'a';
    if (c == ' ' || c == '\t') return ' ';
    return kOtherClass;
}

struct MatchTable {
    unsigned char v[257];
};
constexpr MatchTable buildMatch() {
    MatchTable m{};
    for (int c = 0; c < 257; c++) m.v[c] = classOf(c);
    return m;
}
constexpr MatchTable kMatch = buildMatch();

// Each state's rule list: the rule it ends, then 0. The -16 in rHLead marks the end of the leading
// part of rule 16, so the newline after a directive can be given back.
constexpr int rBlanks[] = {1, 0}, rNl[] = {2, 0}, rNum[] = {3, 0}, rFrac[] = {4, 0},
              rQuote[] = {5, 0}, rName[] = {6, 0}, rComma[] = {7, 0}, rColon[] = {8, 0},
              rMinus[] = {9, 0}, rSlash[] = {10, 0}, rStar[] = {11, 0}, rAt[] = {12, 0},
              rBang[] = {13, 0}, rLparen[] = {14, 0}, rRparen[] = {15, 0}, rHLead[] = {-16, 0},
              rHEnd[] = {16, 0}, rOther[] = {17, 0};

// Indexed by state: its offset, fallback state and rule list; a state with offset 0 has no pairs
// of its own and only follows its fallback.
constexpr yysvf kStatesTable[kStates + 1] = {
    {0, 0, nullptr},
    {kTables.offset[S_START], 0, nullptr},
    {kTables.offset[S_START_NL], S_START, nullptr},
    {kTables.offset[S_BLANKS], 0, rBlanks},
    {kTables.offset[S_NL], 0, rNl},
    {kTables.offset[S_NUM], 0, rNum},
    {kTables.offset[S_NAME], 0, rName},
    {0, S_QUOTE, rOther},
    {kTables.offset[S_QUOTE], 0, nullptr},
    {kTables.offset[S_QEND], 0, rQuote},
    {kTables.offset[S_DOT], 0, nullptr},
    {kTables.offset[S_FRAC], 0, rFrac},
    {0, 0, rComma},
    {0, 0, rColon},
    {0, 0, rMinus},
    {0, 0, rSlash},
    {0, 0, rStar},
    {0, 0, rAt},
    {0, 0, rBang},
    {0, 0, rLparen},
    {0, 0, rRparen},
    {0, S_HASH, rOther},
    {kTables.offset[S_HASH], 0, nullptr},
    {kTables.offset[S_HLINE], 0, nullptr},
    {kTables.offset[S_HBLANK], 0, nullptr},
    {kTables.offset[S_HNAME], 0, rHLead},
    {kTables.offset[S_HEND], 0, rHEnd},
    {0, 0, rOther},
};

// yylstate[i] is the state reached after i + 1 characters of the current attempt.
int yylstate[YYTEXT_SIZE];  // states reached, one per character of the text
// The rules after the matched one in its state's list.
const int *yyfnd = nullptr;

// The pair of state s for the table position base + c, or 0.
int pairAt(int s, int base, int c) {
    // Gives 0 when the slot is outside the table and -1 when it belongs to another state. Every
    // pair sits at base plus a key of at least 1, so NUL, which also stands for end of input,
    // never reaches a pair of its own state.
    const int at = base + c;
    if (c < 0 || at < 0 || at > kTables.top) return 0;
    return kTables.crank[at].verify == s ? kTables.crank[at].advance : -1;
}

// The next state of s on c through its offsets and its fall-back chain; 0 when none fits.
int nextState(int s, int c) {
    // The character is tried first, then its class (for a negative offset), then the same on each
    // fallback state; the depth bound stops a fallback cycle. For S_QUOTE1 on 'x', S_QUOTE1 has no
    // pairs, so S_QUOTE is tried: 'x' itself has no pair there, but its class 'a' leads back to
    // S_QUOTE.
    for (int depth = 0; s != 0 && depth <= kStates; depth++, s = kStatesTable[s].fallback) {
        const int offset = kStatesTable[s].offset;
        if (offset == 0) continue;
        const int base = offset < 0 ? -offset : offset;
        int next = pairAt(s, base, c);
        if (next <= 0 && offset < 0 && c >= 0) next = pairAt(s, base, kMatch.v[c & 0xff]);
        if (next > 0) return next;
    }
    return 0;
}

// Whether s or a state on its fallback chain has pairs. yyLexLook stops before reading another
// character when none has, so a ',' match consumes no look-ahead.
bool hasTransitions(int s) {
    for (int depth = 0; s != 0 && depth <= kStates; depth++, s = kStatesTable[s].fallback)
        if (kStatesTable[s].offset != 0) return true;
    return false;
}

// Reads one character for the matcher: a pushed-back one first.
int readChar() {
    // End of input comes back as 0. A newline raises yylineno when read, and yyLexUnput lowers it
    // when the newline is given back.
    int c = yysptr > yysbuf ? static_cast<unsigned char>(*--yysptr) : yyStrInput();
    if (c == '\n') yylineno++;
    return c < 0 ? 0 : c;
}

// A bounded formatted append, as every message of this runtime must fit its buffer.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text past 511 characters of one call is cut off.
void appendf(std::string &out, const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    out += buf;
}

// size must be at least 1; text of size or more characters is cut to size - 1, e.g. "abcdef" into
// 4 bytes gives "abc".
void copyBounded(char *dest, size_t size, const std::string &text) {
    const size_t n = text.size() < size ? text.size() : size - 1;
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// The number shown is errors + 1 and the counter is not changed here. The push-back buffer and
// line count are reset, and every block tracked for the language is freed.
void reportError(int errors, yyAllocNode **head, const char *message) {
    char position[YYERRPOS_SIZE];
    yyErrPosition(position);
    snprintf(yyerr, sizeof yyerr, "[error %d] %s %s", errors + 1, position, message ? message : "");
    yysptr = yysbuf;
    yylineno = 1;
    yyTrackedFreeAll(head);
}

// The input-buffer stack; nothing pushes onto it, so its top stays this frame.
struct yyInputFrame {
    char *buffer;
    int unused;
    yyInputFrame *previous;
};
// The only frame; its null previous makes yywrap report the end of input.
yyInputFrame baseFrame{};
yyInputFrame *inputTop = &baseFrame;

}  // namespace

const yysvf *const yysvec = kStatesTable;
const yywork *const yycrank = kTables.crank;
const int yytop = kTables.top;
const unsigned char *const yymatch = kMatch.v;
// Only rule 16 has trailing context.
const char yyextra[YY_NRULES + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
// The start state; yyLexLook uses yybgin + 1 at the start of a line.
const int yybgin = S_START;

// Returns 1 at the end of all input; otherwise it drops the finished frame and returns 0 so
// scanning goes on.
int yywrap() {
    if (!inputTop->previous) return 1;
    yyInputFrame *done = inputTop;
    inputTop = done->previous;
    free(done->buffer);
    free(done);
    return 0;
}

int yyStrInput() {
    // Each byte comes back as a signed char; -1 marks the end.
    if (!yybuff || *yybuff == '\0') return -1;
    return static_cast<signed char>(*yybuff++);
}

// Returns the rule of the longest text that ends a rule, or 0 at end of input. For "12.x", '1' and
// '2' reach S_NUM, '.' reaches S_DOT, and 'x' has no transition and is given back. S_DOT ends no
// rule, so '.' is given back too and "12" is returned as rule 3.
int yyLexLook() {
    for (;;) {
        char *text = yytext;
        if (yymorfg) {
            yymorfg = 0;
            text = yytext + yyleng;
        }
        int state = yyprevious == '\n' ? yybgin + 1 : yybgin;
        int depth = 0;  // states on yylstate
        char *last = text;
        bool first = true;
        // Advance as far as the tables allow, leaving room for the terminating NUL.
        while (last < yytext + YYTEXT_SIZE - 1 && depth < YYTEXT_SIZE) {
            // After the first character, a state with nowhere to go ends the scan without reading
            // a look-ahead.
            if (!first && !hasTransitions(state)) break;
            first = false;
            const int c = readChar();
            yytchar = c;
            *last++ = static_cast<char>(c);
            const int next = nextState(state, c);
            // A character with no transition is given back, so the next match reads it first.
            if (next == 0) {
                yyLexUnput(c);
                last--;
                break;
            }
            yylstate[depth++] = next;
            state = next;
        }
        // Back off from the longest text to the last state that ends a rule.
        while (depth > 0) {
            const int s = yylstate[--depth];
            *last = '\0';
            const int *rules = kStatesTable[s].rules;
            if (rules && rules[0] > 0) {
                const int rule = rules[0];
                // For rule 16, states are dropped from the end until one whose list holds -16.
                // This gives back the newline after a line directive, so the newline is scanned as
                // rule 2 and the next line starts in S_START_NL.
                if (rule <= YY_NRULES && yyextra[rule]) {
                    // Trailing context: give back characters to the end of the leading part.
                    while (depth > 0 && !yyLexBack(kStatesTable[yylstate[depth]].rules, -rule)) {
                        yyLexUnput(*--last);
                        depth--;
                    }
                    *last = '\0';
                }
                // The last matched character decides the next start state.
                yyprevious = static_cast<unsigned char>(last > yytext ? last[-1] : 0);
                yyleng = static_cast<int>(last - yytext);
                yyfnd = rules + 1;
                return rule;
            }
            yyLexUnput(*--last);
        }
        *last = '\0';
        // Nothing was read but the end of input: the push-back buffer is cleared and 0 is
        // returned.
        if (yytext[0] == '\0') {
            yysptr = yysbuf;
            return 0;
        }
        // No rule matched: echo one character and start again.
        const int c = readChar();
        yytext[0] = static_cast<char>(c);
        yytext[1] = '\0';
        yyprevious = c;
        if (c > 0) yyLexOutput(c);
        yyleng = 0;
    }
}

// Returns 1 when number is in the 0-terminated list.
int yyLexBack(const int *list, int number) {
    if (!list) return 0;
    for (; *list; list++)
        if (*list == number) return 1;
    return 0;
}

int yyLexInput() {
    const int c = yysptr > yysbuf ? static_cast<unsigned char>(*--yysptr) : yyStrInput();
    yytchar = c;
    if (c == '\n') yylineno++;
    return c < 0 ? 0 : c;
}

int yyLexUnput(int c) {
    yytchar = c;
    // Lowering the count keeps yylineno equal to the newlines actually consumed.
    if (c == '\n') yylineno--;
    // A full push-back buffer drops the character rather than write past its end.
    if (yysptr < yysbuf + YYSBUF_SIZE) *yysptr++ = static_cast<char>(c);
    return static_cast<unsigned char>(c);
}

void yyLexOutput(int c) {
    putc(c, yyout ? yyout : stdout);
}

int yyLineDirective() {
    free(source);
    // yylineno takes the directive's number. The newline that follows is scanned next as rule 2
    // and raises it, so after "# 10 f" the next line counts as 11.
    source = static_cast<char *>(calloc(yyleng > 0 ? yyleng : 1, 1));
    if (!source) return 1;
    int line = 0;
    if (sscanf(yytext, "# %d %s", &line, source) >= 1) yylineno = line;
    return 1;
}

// Full and short names give the same token, and "may" has no short form. "zzzz" ends the table for
// calTableEnd, and the search stops before reaching it.
const calKeyword calKeywords[] = {
    {"monday", TOK_MONDAY},
    {"tuesday", TOK_MONDAY + 1},
    {"wednesday", TOK_MONDAY + 2},
    {"thursday", TOK_MONDAY + 3},
    {"friday", TOK_MONDAY + 4},
    {"saturday", TOK_MONDAY + 5},
    {"sunday", TOK_SUNDAY},
    {"mon", TOK_MONDAY},
    {"tue", TOK_MONDAY + 1},
    {"wed", TOK_MONDAY + 2},
    {"thu", TOK_MONDAY + 3},
    {"fri", TOK_MONDAY + 4},
    {"sat", TOK_MONDAY + 5},
    {"sun", TOK_SUNDAY},
    {"january", TOK_JANUARY},
    {"february", TOK_JANUARY + 1},
    {"march", TOK_JANUARY + 2},
    {"april", TOK_JANUARY + 3},
    {"may", TOK_JANUARY + 4},
    {"june", TOK_JANUARY + 5},
    {"july", TOK_JANUARY + 6},
    {"august", TOK_JANUARY + 7},
    {"september", TOK_JANUARY + 8},
    {"october", TOK_JANUARY + 9},
    {"november", TOK_JANUARY + 10},
    {"december", TOK_JANUARY + 11},
    {"jan", TOK_JANUARY},
    {"feb", TOK_JANUARY + 1},
    {"mar", TOK_JANUARY + 2},
    {"apr", TOK_JANUARY + 3},
    {"jun", TOK_JANUARY + 5},
    {"jul", TOK_JANUARY + 6},
    {"aug", TOK_JANUARY + 7},
    {"sep", TOK_JANUARY + 8},
    {"oct", TOK_JANUARY + 9},
    {"nov", TOK_JANUARY + 10},
    {"dec", TOK_JANUARY + 11},
    {"year", TOK_YEAR},
    {"fyear", TOK_FYEAR},
    {"week", TOK_WEEK},
    {"month", TOK_MONTH},
    {"quarter", TOK_QUARTER},
    {"day", TOK_DAY},
    {"or", TOK_OR},
    {"and", TOK_AND},
    {"daterange", TOK_DATERANGE},
    {"hour", TOK_HOURS},
    {"hours", TOK_HOURS},
    {"minute", TOK_MINUTES},
    {"minutes", TOK_MINUTES},
    {"duration", TOK_DURATION},
    {"zzzz", 0},
};
static_assert(sizeof(calKeyword) == 44);

// Lowers ASCII letters only and returns the length.
int calLowerCase(char *text) {
    int n = 0;
    for (; text[n]; n++)
        if (text[n] >= 'A' && text[n] <= 'Z') text[n] = static_cast<char>(text[n] - 'A' + 'a');
    return n;
}

const calKeyword *calTableEnd(const calKeyword *first) {
    while (strcmp(first->text, "zzzz") != 0) first++;
    return first;
}

int yyLangLex() {
    // The tokens for rules 7 to 15, in rule order.
    static const int kSingle[] = {',', ':', '-', '/', '*', '@', TOK_NOT, TOK_LPAREN, TOK_RPAREN};
    for (;;) {
        const int rule = yyLexLook();
        token = yytext;
        switch (rule) {
            case 0:
                // At end of input, yywrap decides between returning 0 and scanning on.
                return yywrap() ? 0 : yyLangLex();
            case 1:
            case 2:
                continue;
            case 3:
                return TOK_NUMBER;
            case 4:
                return TOK_OTHERNUM;
            case 5:
                return TOK_STRING;
            case 6: {
                char lower[YYTEXT_SIZE];
                // Names are matched without regard to case: a lowered copy is compared with each
                // keyword. No match gives TOK_NAME, with token still the original text.
                copyBounded(lower, sizeof lower, yytext);
                calLowerCase(lower);
                const calKeyword *end = calTableEnd(calKeywords);
                for (const calKeyword *k = calKeywords; k != end; k++)
                    if (strcmp(k->text, lower) == 0) return k->tok;
                return TOK_NAME;
            }
            case 16:
                yyLineDirective();
                continue;
            case 17:
                // The index lists' brackets are tokens of their own.
                return yytext[0] == '[' || yytext[0] == ']' ? static_cast<int>(yytext[0])
                                                            : static_cast<int>(TOK_OTHER);
            default:
                if (rule >= 7 && rule <= 15) return kSingle[rule - 7];
                continue;
        }
    }
}

void *yyTrackedAlloc(yyAllocNode **head, size_t size) {
    // A zeroed block of at least 1 byte, recorded at the front of the list; when either allocation
    // fails nothing is kept and null is returned.
    void *block = calloc(1, size ? size : 1);
    auto *node = block ? static_cast<yyAllocNode *>(malloc(sizeof(yyAllocNode))) : nullptr;
    if (!node) {
        free(block);
        return nullptr;
    }
    node->block = block;
    node->next = *head;
    *head = node;
    return block;
}

void yyTrackedFree(yyAllocNode **head, void *block) {
    // The node stays in the list with a null block, so a later yyTrackedFreeAll does not free the
    // block again; a block not in the list is still freed.
    for (yyAllocNode *n = head ? *head : nullptr; n; n = n->next) {
        if (n->block == block) {
            n->block = nullptr;
            break;
        }
    }
    free(block);
}

// Drops the list but leaves every block allocated, for whoever holds them.
void yyTrackedForget(yyAllocNode **head) {
    if (!head) return;
    while (yyAllocNode *n = *head) {
        *head = n->next;
        free(n);
    }
}

// Frees every block and node and leaves *head null.
void yyTrackedFreeAll(yyAllocNode **head) {
    if (!head) return;
    while (yyAllocNode *n = *head) {
        *head = n->next;
        free(n->block);
        free(n);
    }
}

int yyErrPosition(char *buffer) {
    std::string out;
    // A source starting with '*' loses its first and last characters, then a leading "./" is
    // removed, so "*./cal*" shows as "cal".
    if (source && *source && strcmp(source, "\"\"") != 0) {
        std::string name = source;
        if (name[0] == '*') name = name.substr(1, name.size() >= 2 ? name.size() - 2 : 0);
        if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
        appendf(out, "file %.*s", static_cast<int>(name.size()), name.c_str());
    }
    if (yylineno > 0) {
        if (!out.empty()) out += ", ";
        // When the current text is the newline itself, or empty, readChar has already counted that
        // newline, so one is taken off.
        const int line = yylineno - ((yytext[0] == '\n' || yytext[0] == '\0') ? 1 : 0);
        appendf(out, " line %d", line);
    }
    if (yytext[0]) {
        int n = 0;
        while (n < 20 && yytext[n] && yytext[n] != '\n') n++;
        if (n > 0) {
            if (!out.empty()) out += " ";
            appendf(out, " near \"%.*s%.8s\"", n, yytext, yybuff ? yybuff : "");
        }
    }
    if (!out.empty()) out += ": ";
    copyBounded(buffer, YYERRPOS_SIZE, out);
    return yylineno;
}

void calReportError(const char *message) {
    reportError(calnerrs, &calAllocHead, message);
    // Calendar and time-list errors set calerrno to 5; index-list errors leave it as it was.
    calerrno = 5;
}

void timReportError(const char *message) {
    reportError(timnerrs, &timAllocHead, message);
    calerrno = 5;
}

void idxReportError(const char *message) {
    reportError(idxnerrs, &idxAllocHead, message);
}

// Checks that text is one name, optionally followed by '@' and a user name. Returns 1 when it is
// and 0 otherwise, with *message pointing at a static buffer that is empty for a valid name and
// overwritten by the next call.
int calCheckName(const char *text, char **message) {
    static char msg[CAL_NAMEMSG_SIZE];
    msg[0] = '\0';
    std::string copy = text ? text : "";
    // The scanner reads a local copy, so yybuff is reset to null before returning.
    yybuff = copy.data();
    const char *format = nullptr;
    std::string about = copy;
    const int first = yyLangLex();
    // The first token decides: digits, a quoted string, a weekday, a month or a reserved word each
    // get their own message, so "3abc" is refused as starting with digits.
    if (first == TOK_NUMBER || first == TOK_OTHERNUM) {
        format = "Name cannot start with digits: \"%s\"";
    } else if (first == TOK_STRING) {
        format = "Name cannot be const string: \"%s\"";
    } else if (first >= TOK_MONDAY && first <= TOK_SUNDAY) {
        format = "Name cannot be name of week: \"%s\"";
    } else if (first >= TOK_JANUARY && first <= TOK_JANUARY + 11) {
        format = "Name cannot be name of month: \"%s\"";
    } else if ((first >= TOK_YEAR && first <= 37) ||
               (first >= TOK_DATERANGE && first <= TOK_RPAREN)) {
        format = "Name cannot be reserved word: \"%s\"";
    } else if (first != TOK_NAME) {
        format = "Name is invalid: \"%s\"";
    } else {
        // After a name, "job@alice" is accepted, "job@" reports an empty user name, and any other
        // token left over makes the whole name invalid.
        int next = yyLangLex();
        if (next == '@') {
            next = yyLangLex();
            if (next != TOK_NAME) {
                format = "User name is wrong: \"%s\"";
                about = next > 0 ? token : "";
            } else {
                next = yyLangLex();
            }
        }
        if (!format && next > 0) format = "Name is invalid: \"%s\"";
    }
    if (format) snprintf(msg, sizeof msg, format, about.c_str());
    if (message) *message = msg;
    // Scanner state is reset so the next scan starts fresh at the start of a line.
    yysptr = yysbuf;
    yylineno = 1;
    yyprevious = '\n';
    yybuff = nullptr;
    return format ? 0 : 1;
}
