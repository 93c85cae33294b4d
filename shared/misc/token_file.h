// Lexical layer of the kernel daemon's status and event files: records read
// line by line through the handle's own buffer, and string tokens written in
// a quoted form that carries any text (quotes doubled, newlines escaped by a
// backslash so that the record continues on the next line).
// Failures are reported through zor_errno.
#pragma once

#include <cstdio>

struct lexer_t {
    const char *name;  // the caller's path text, for messages
    FILE *file;        // writers write through it
    int fd;            // readers read through it
    int version;       // record-format version: 2, until a header line says otherwise
    char *buf;         // read buffer
    int bufsize;
    int len;        // bytes in buf
    int pos;        // next unread byte in buf
    int line;       // newlines read so far
    char *linebuf;  // current record line; also builds tokens for writing
    int linesize;
};

lexer_t *lexer_open(const char *path, const char *mode, int bufsize);
lexer_t *lexer_alloc(const char *path, int bufsize);
int lexer_close(lexer_t *lx);
void lexer_release(lexer_t *lx);

// The next record line without its final newline, valid until the next call;
// null with zor_errno 34 at the end of the file.
char *lexer_getline(lexer_t *lx);
int lexer_putstr(lexer_t *lx, const char *text);
// Decodes the first token of `text` into `out` (at least as long as `text`);
// the characters consumed up to and including the closing quote, or -1.
int lexer_scanstr(const char *text, char *out);
// Decodes the token at *cursor into `buf`, moves the cursor past it and
// returns a new copy; null with zor_errno 33 when no complete token follows.
char *lexer_getstr(char **cursor, char *buf);
