// The runtime shared by the calendar, time-list and index-list languages: the string input,
// a table-driven lexical matcher with push-back, the scanner that turns its rules into the
// languages' tokens, per-language lists of tracked allocations, the error reports into yyerr,
// the calendar-name validator and line directives; and yywrap, the end-of-input hook that the
// resource-requirement scanner also calls.
//
// All state here is process-wide: one parse at a time per process, on one thread.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr int YYTEXT_SIZE = 200;
inline constexpr int YYSBUF_SIZE = 200;
inline constexpr int YYERR_SIZE = 512;
inline constexpr int YYERRPOS_SIZE = 216;      // the position text of an error
inline constexpr int CAL_NAMEMSG_SIZE = 1024;  // the validator's message

// ---- Input and scanner state -----------------------------------------------------------------
extern char *yybuff;  // the text being scanned; the string input advances it
extern char yytext[YYTEXT_SIZE];
extern int yyleng;
extern int yylineno;
extern char yysbuf[YYSBUF_SIZE];  // pushed-back characters
extern char *yysptr;              // next free byte of yysbuf
extern int yytchar;
extern int yyprevious;
extern int yymorfg;
extern FILE *yyin;
extern FILE *yyout;   // unmatched characters are echoed here (standard output when null)
extern char *source;  // source name set by a line directive, or null
extern char *token;   // text of the current token
extern char yyerr[YYERR_SIZE];

// ---- Matcher tables --------------------------------------------------------------------------
struct yysvf {
    int offset;    // into yycrank: 0 without transitions, negative: by character, then class
    int fallback;  // state tried when no transition fits; 0 for none
    const int
        *rules;  // rules ending here, 0-terminated (a negative one ends a leading part); or null
};
struct yywork {
    unsigned char verify;   // the state the pair belongs to
    unsigned char advance;  // the next state
};
extern const yysvf *const yysvec;  // indexed by state; state 0 is none
extern const yywork *const yycrank;
extern const int yytop;                     // last pair in use
extern const unsigned char *const yymatch;  // 257 entries: the class of each character
inline constexpr int YY_NRULES = 17;
extern const char yyextra[YY_NRULES + 1];  // non-zero for a rule with trailing context
extern const int yybgin;

// ---- Tokens of the scanner -------------------------------------------------------------------
enum {
    TOK_NUMBER = 1,
    TOK_OTHERNUM = 2,
    TOK_STRING = 3,
    TOK_MONDAY = 4,  // to TOK_SATURDAY = 9
    TOK_SUNDAY = 10,
    TOK_JANUARY = 11,  // to December = 22
    TOK_YEAR = 23,
    TOK_FYEAR = 24,
    TOK_WEEK = 25,
    TOK_MONTH = 26,
    TOK_QUARTER = 27,
    TOK_DAY = 28,
    TOK_OR = 29,
    TOK_AND = 30,
    TOK_NOT = 33,
    TOK_HOURS = 35,     // the time list's duration counts hours
    TOK_MINUTES = 36,   // ... or minutes
    TOK_DURATION = 37,  // the duration of a time list, the number after an index list
    TOK_NAME = 38,
    TOK_DATERANGE = 39,
    TOK_LPAREN = 40,
    TOK_RPAREN = 41,
    TOK_OTHER = 256,  // a character that no language uses
};

// A keyword row of 44 bytes; a table ends with the row whose text is "zzzz".
struct calKeyword {
    char text[40];
    int tok;
};
extern const calKeyword calKeywords[];

// ---- Calls -----------------------------------------------------------------------------------
// Ends the current input: 1 when no further buffer is stacked (always, as nothing stacks one).
int yywrap();
// The next byte of yybuff as a signed value, advancing; -1 at its NUL.
int yyStrInput();
// The rule that matched the longest text from the input, its text in yytext; 0 at the end.
int yyLexLook();
// 1 when number is in the 0-terminated list.
int yyLexBack(const int *list, int number);
int yyLexInput();
int yyLexUnput(int c);
void yyLexOutput(int c);
// Takes "# line name" from yytext into yylineno and source; returns 1.
int yyLineDirective();
// The languages' next token (0 at the end of input), its text in token.
int yyLangLex();
int calLowerCase(char *text);
const calKeyword *calTableEnd(const calKeyword *first);

// Tracked allocations of one language.
struct yyAllocNode {
    void *block;
    yyAllocNode *next;
};
extern yyAllocNode *calAllocHead;
extern yyAllocNode *timAllocHead;
extern yyAllocNode *idxAllocHead;
void *yyTrackedAlloc(yyAllocNode **head, size_t size);
void yyTrackedFree(yyAllocNode **head, void *block);
void yyTrackedForget(yyAllocNode **head);
void yyTrackedFreeAll(yyAllocNode **head);

// Error counters and the code of the languages' parsers.
extern int calnerrs;
extern int timnerrs;
extern int idxnerrs;
extern int calerrno;

// Writes the position of the current error into buffer (YYERRPOS_SIZE bytes); yylineno.
int yyErrPosition(char *buffer);
void calReportError(const char *message);
void timReportError(const char *message);
void idxReportError(const char *message);
// 1 for a valid calendar name ("name" or "name@user"), else 0; *message gets the reason.
int calCheckName(const char *text, char **message);
