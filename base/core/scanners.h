// The lexical layer of every text the base library reads: word scanners over a text cursor,
// scanners of bracketed, quoted and delimited values, and readers of the next logical line of a
// file or of a text in memory, with the configuration rules for comments, quotes and
// continuation lines.
//
// A cursor points into a NUL-terminated text; a scanner advances it past what it consumed. A
// blank is any character isspace() accepts. Results live in storage of the scanner, valid
// until its next call; a word longer than its scanner's buffer is cut there, its rest left at
// the cursor.
#pragma once

#include <cstdio>

// Buffer sizes of the word scanners, terminating NUL included.
inline constexpr int SCAN_WORD_SIZE = 4096;        // nextWord_, nextBracketWord_, ...KeepBlanks_
inline constexpr int SCAN_LIST_WORD_SIZE = 4608;   // nextListWord_, nextDelimToken_
inline constexpr int SCAN_QUOTED_SIZE = 2048;      // nextQuotedToken_
inline constexpr int SCAN_LINE_START_SIZE = 4352;  // first size of a line reader's buffer

// ---- Word scanners: the word, or null when no character was copied. --------------------------

// Blanks skipped, then characters up to the next blank or the end.
char *nextWord_(char **cursor);
// As nextWord_, into buffer (at most size - 1 characters); null for a null buffer or size 0.
char *nextWordBuf_(char **cursor, char *buffer, int size);
// Blanks skipped, then characters up to a blank, ",", "[" or "]"; the cursor stops on it.
char *nextListWord_(char **cursor);
// Blanks skipped, then characters up to a blank outside brackets; between "[" and "]" blanks
// are dropped (the brackets are kept).
char *nextBracketWord_(char **cursor);
char *nextBracketWordBuf_(char **cursor, char *buffer, int size);
// The blanks before the word, then the word; null when no word follows the blanks.
char *nextWordKeepBlanks_(char **cursor);
// Delimiters skipped, then characters up to a delimiter or the end; the cursor stops on it.
char *nextDelimToken_(char **cursor, const char *delimiters);
// As nextDelimToken_ without a length limit; out of memory: qmerrno 23, null.
char *nextDelimTokenDyn_(char **cursor, const char *delimiters);

// ---- Value scanners ----------------------------------------------------------------------------

// A plain word, or a group between open and close with its words joined by single blanks.
// qmerrno 0 with null: the text is used up; 68: an unclosed group or text after the close.
char *nextValueList_(char **cursor, char open, char close);
// As nextValueList_, nested open and close characters counted.
char *nextNestedList_(char **cursor, char open, char close);
// As nextValueList_, keeping the text's own blanks inside the group.
char *nextValueListRaw_(char **cursor, char open, char close);
// A group with every blank removed (qmerrno 0), or a plain word (qmerrno 126); an unclosed
// group: qmerrno 68, null.
char *nextGroup_(char **cursor, char open, char close);
// A token, possibly enclosed in one of the quote characters; an unclosed or empty quoted token
// or one of spaces only: qmerrno 126, null.
char *nextQuotedToken_(char **cursor, const char *quoteSet);

// Copies the first double-quoted field of text into out (which must hold strlen(text) + 1
// bytes), doubled quotes undone; the count of characters of text up to and including the
// closing quote, or -1 when there is no complete field.
int parseQuotedField_(const char *text, char *out);
// Writes a blank and text as such a field; 0, or -1 when a write fails.
int writeQuotedField_(FILE *stream, const char *text);
// Text without the spaces between "[" and "]": a heap copy the caller frees when text holds no
// "[", else the scanner's buffer. Null for null.
char *squeezeBracketBlanks_(const char *text);
int charInSet_(char c, const char *set);
int anyCharIn_(const char *chars, const char *text);
void removeNewlines_(char *text);

// ---- Line readers ------------------------------------------------------------------------------
// The next logical line in the reader's buffer, or null at the end of the input (qmerrno 0) or
// without memory (qmerrno 23; a line whose buffer cannot grow comes back as far as it got).
// *count grows by one for every newline consumed. confMode: "#" outside double quotes starts a
// comment, a backslash before a newline joins the next line. Blanks become spaces, trailing
// spaces are cut (never the first character).

char *readLine_(FILE *file, int *count, int confMode);
// readLine_ that can also hand back the characters as read (*rawOut, when wantRaw).
char *readLineCore_(FILE *file, int *count, int confMode, char **rawOut, int wantRaw);
char *readStrLine_(char **cursor, int *count, int confMode);
// Reads the stream's descriptor through readFdChar_.
char *readFdLine_(FILE *file, int *count, int confMode);
// The next line holding a character other than a space.
char *readNonBlankLine_(FILE *file, int *count, int confMode);
char *readNonBlankStrLine_(char **cursor, int *count, int confMode);
char *readNonBlankLineNoCount_(FILE *file, int confMode);

// The next byte of the text (0 to 255), or -1 at its NUL.
int nextChar_(char **cursor);
// The next byte of the stream's descriptor through one process-wide 32768-byte buffer, meant
// for one file read to its end at a time; -1 (buffer emptied) at the end or on a read error.
int readFdChar_(FILE *file);

// Frees the heap buffers of the scanners and line readers.
void freeScanBuffers_();
