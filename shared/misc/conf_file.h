// tav.conf reader and writer, and the configuration-text toolkit of the
// shared runtime: logical lines, word scanners, grouped values, sections.
#pragma once

#include <cstdio>

#include "shared/misc/conf_param.h"

// Reads the KEY=VALUE lines of `path` (null: the default tav.conf) into
// `table`, then lets environment variables of the same names override them.
// Always returns 0; zor_errno tells what went wrong: 1 (a slot already held a
// value, the file was not read), 31 (no file could be opened), 41 (a line was
// skipped), 2 (memory ran out, the values were released).
int zor_readconf(const char *path, confParam *table);
// The file part of zor_readconf; 0, or -1 (no file or no memory).
int zor_readconffile(const char *path, confParam *table);
// Splits one line into `key` and `value` (each at least as long as the
// line); 0, or -1 with zor_errno 41 (bad syntax) or 1 (a null argument).
int zor_parsekeyvalue(const char *line, char *key, char *value);
// Every slot named `key` takes a copy of `value` (null clears it); 0, or -1
// with zor_errno 2 or 1.
int zor_setconfvalue(confParam *table, const char *key, const char *value);
// Every slot whose name is set in the environment takes its value, even an
// empty one; 0, or -1 with zor_errno 2 (1 for a null table).
int zor_confenv(confParam *table);
void zor_freeconf(confParam *table);
// A new copy (free()) of the default path of tav.conf.
char *zor_confpath();
// Rewrites the lines of `key` in `path` with the quoted `values` (count <= 0
// or no values removes them) through a new temporary file beside it and a
// rename; the rename's result, or -1 (the file is then untouched). The key must
// be letters, digits and underscores, and no value may hold a double quote, a
// '#' or a control character (zor_errno 1).
int zor_writeconfkey(const char *path, const char *key, int count, char **values);

// Next physical line (at most 8191 characters, newline kept) that is neither
// blank nor a comment; points at its first non-blank character. Static
// buffer; null at the end of the file.
char *nextConfLine(FILE *fp);

// Word scanners: skip white space, copy the next run of non-white characters
// and advance the cursor past it; null when only white space is left.
char *getWord(char **cursor);                // static buffer of 4096 bytes
char *getWordAlt(char **cursor);             // a second static buffer of 4096 bytes
char *getWordBuf(char **cursor, char *buf);  // the caller's buffer

// Logical lines: comments dropped (when `comments`), backslash escapes and
// continuations, white space made blanks, trailing blanks removed, empty
// lines skipped. Null at the end of the file.
char *readConfLine(FILE *fp, int *lineno, int comments);  // static buffer
char *readConfLineNC(FILE *fp, int comments);
// The same into the caller's buffer, grown 1024 bytes at a time; null at the
// end of the file or with zor_errno 1 (null file or buffer) or 2 (memory).
char *readConfLineBuf(FILE *fp, int *lineno, int comments, char **buf, int *size);
// Enlarges `*buf` by `n` bytes; 0, or -1 with zor_errno 1 or 2.
int growConfBuf(char **buf, int *size, int n);

// Reads logical lines until one whose first word is "begin" (any case) and
// returns the rest of that line; null at the end of the file.
char *nextBeginLine(FILE *fp, int *lineno);
// 1 when the first word of `line` is "end" (any case), logging a missing or
// wrong section name; else 0.
int isSectionEnd(char *line, const char *filename, int *lineno, const char *section);

// One key of a column section.
struct confKeyColumn {
    const char *name;
    char *value;  // owned, or null
    int column;   // position in the header line, -1 when absent
};
// The header line of a column section; 1 when it is valid, else 0.
int matchKeyColumns(confKeyColumn *keys, char *line, int all);
// A value line of a column section; 0, or -1 (every value freed again).
int readColumnValues(confKeyColumn *keys, char *line);

// The next word, or the group between `open` and `close` when the word
// begins with `open`. Scanner-owned buffer; null when nothing is left or a
// group does not end.
char *getGroupedValue(char **cursor, char open, char close);
char *getNextValue(char **cursor);  // groups in parentheses

// Removes leading and trailing white space in place; returns `text`.
char *trimWhite(char *text);
