// The look-ahead token of the hand-written parsers of the calendar, time-list and index-list
// languages, over the runtime's scanner. Internal to base/conf.
#pragma once

#include <climits>
#include <string>

#include "base/conf/lang_runtime.h"

namespace langparse {

// Thrown out of a parse to its driver, which reports it and ends the parse with 1. A null
// message is exhausted memory, which is not a syntax error.
struct ParseError {
    const char *message;
};

// Ends a failed parse of the calendar or the time lists: a syntax error through the language's
// report and error counter; exhausted memory frees the tracked blocks and sets calerrno 7.
// Returns the parser's failure result.
inline int failParse(const ParseError &e, void (*report)(const char *), int &errors,
                     yyAllocNode **head) {
    if (e.message) {
        report(e.message);
        errors++;
    } else {
        yyTrackedFreeAll(head);
        calerrno = 7;
    }
    return 1;
}

class Cursor {
  public:
    // Starts a parse of yybuff: nothing pushed back, line 1, the first token read.
    Cursor() {
        yysptr = yysbuf;
        yylineno = 1;
        yyprevious = '\n';
        yymorfg = 0;
        next();
    }
    int tok() const { return tok_; }
    const std::string &text() const { return text_; }
    bool atEnd() const { return tok_ <= 0; }
    void next() {
        if (pushedBack_) {
            pushedBack_ = false;
            tok_ = savedTok_;
            text_ = std::move(savedText_);
            return;
        }
        tok_ = yyLangLex();
        text_ = tok_ > 0 ? token : "";
    }
    // Makes (t, text) the look-ahead again, ahead of the current one; one deep.
    void unread(int t, std::string text) {
        savedTok_ = tok_;
        savedText_ = std::move(text_);
        pushedBack_ = true;
        tok_ = t;
        text_ = std::move(text);
    }
    bool accept(int t) {
        if (tok_ != t) return false;
        next();
        return true;
    }
    void expect(int t) {
        if (!accept(t)) fail();
    }
    [[noreturn]] static void fail() { throw ParseError{"syntax error"}; }
    // A NUMBER token's decimal value, 2147483647 when it does not fit.
    int number() {
        if (tok_ != TOK_NUMBER) fail();
        const int v = valueOf(text_);
        next();
        return v;
    }
    static int valueOf(const std::string &digits) {
        long long v = 0;
        for (char c : digits) {
            v = v * 10 + (c - '0');
            if (v >= INT_MAX) return INT_MAX;
        }
        return static_cast<int>(v);
    }
    // NAME ("@" NAME)... as "name@user...".
    std::string name() {
        if (tok_ != TOK_NAME) fail();
        std::string out = text_;
        next();
        while (accept('@')) {
            if (tok_ != TOK_NAME) fail();
            out += "@" + text_;
            next();
        }
        return out;
    }

  private:
    int tok_ = 0;
    std::string text_;
    bool pushedBack_ = false;
    int savedTok_ = 0;
    std::string savedText_;
};

// Counts nesting against the parsers' stack depth; too deep is "yacc stack overflow".
class Depth {
  public:
    Depth(int &depth, int limit, int weight = 1) : depth_(depth), weight_(weight) {
        depth_ += weight_;
        if (depth_ > limit) {
            depth_ -= weight_;
            throw ParseError{"yacc stack overflow"};
        }
    }
    ~Depth() { depth_ -= weight_; }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;

  private:
    int &depth_;
    int weight_;
};

}  // namespace langparse
