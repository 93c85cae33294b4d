// The base library's small utilities: numbers in text, bounded string and memory helpers,
// environment setters, request sequence numbers, a few process queries, exit-status texts and
// allocator statistics. Static results are overwritten by the next call of their function.
#pragma once

#include <cstddef>

// ---- Numbers in text: the whole text must be consumed; null and "" are not numbers. ---------

// A decimal integer from -2147483646 to 2147483647 (leading white space allowed).
int isIntStr_(const char *text);
// Decimal digits only, fitting 64 signed bits.
int isLongLongStr_(const char *text);
// A finite number within the single-precision range.
int isFloatStr_(const char *text);
// Every character a digit ("" passes); text must not be null.
int isDigitStr_(const char *text);
// Digits with at most one "." ("" passes); text must not be null.
int isDecimalStr_(const char *text);
// The leading number of text; 0 for null, "", a range error or -9223372036854775807 and below.
long long strToLongLong_(const char *text);
// The value when it passes isIntStr_ and lower < value < upper, else INFINIT_INT.
int strToIntInRange_(const char *text, int upper, int lower);
// The value when it passes isFloatStr_ and lower < value < upper, else INFINIT_FLOAT.
float strToFloatInRange_(const char *text, float upper, float lower);
// "a-b" (at most 511 characters) into two 16-bit values; anything else leaves both alone.
void parseShortRange_(const char *text, short *first, short *second);
// The next token of a limit text ("10,20:30"), or null; static 512-byte buffer.
char *nextLimitToken_(char **cursor);
// The next "first,second" (or "/") pair of a limit text; absent values stay INFINIT_INT.
// 0, or -1 for a token that is not such a pair.
int parseLimitPair_(char **cursor, int *first, int *second);
// 0 for "NO" in any case, else 1.
int isNotNo_(const char *text);

inline constexpr int INFINIT_INT = 2147483647;
inline constexpr float INFINIT_FLOAT = 2147483648.0f;

// ---- Strings and memory --------------------------------------------------------------------

// A new copy (null copied as ""); null without memory.
char *putstr_(const char *text);
void *myrealloc(void *block, size_t size);
void *callocOrNull_(size_t count, size_t size);
// Appends text to the buffer of `size` bytes; 0 when it fitted whole, -1 when it was cut (the
// buffer then ends in a NUL), the text is null or the buffer holds no NUL within its size.
int strcatBounded_(char *buffer, int size, const char *text);
// At most size bytes, a NUL in the last one (size > 0).
char *strncpyTerm_(char *dest, const char *src, size_t size);
// 0 when src fits with its NUL; -1 for a null argument, size 0, or a source too long (the
// destination then emptied).
int strncpyChecked_(char *dest, const char *src, size_t size);
// 0 when the formatted text fits; -1 with the buffer emptied otherwise.
int snprintfChecked_(char *buffer, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the formatted text; -1 when it was cut (the cut text stays) or cannot be added.
int appendfChecked_(char *buffer, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The index of the first NUL within size bytes; -1 when none or text is null.
int boundedStrlen_(const char *text, int size);
void toLowerStr_(char *text);
// Writes the upper-cased source and its NUL into dest; the position of that NUL.
char *toUpperCopy_(const char *src, char *dest);
// 1 when one of the first count entries (up to a null entry) equals text.
int strInList_(const char *text, char **list, int count);
// The part of path before its last "/" or "\" in a static 4096-byte buffer; null when there
// is neither, the part is empty or does not fit.
char *dirName_(const char *path);

// ---- Environment and process ---------------------------------------------------------------

// Sets (replacing) name to value (null: ""); a null or empty name: 0.
int setEnvVar_(const char *name, const char *value);
// As root: LD_LIBRARY_PATH (-1 on failure), then LD_PRELOAD (-2), when set, become " ".
int removeLDenvVariables();
// QMT_INVOKE_CMD = the program's last path component; "-V" as first argument prints the
// version banner and ends the process with status 0.
void setInvokeCmd_(int argc, char **argv);
// "Exited with code 1", "Terminated by signal 9", ... in a static buffer.
const char *exitStatusText_(int status);
// Logs the allocator statistics and their change since the previous call at `level`.
void dumpmallinfo(int level, const char *tag);

// ---- Request sequence numbers ----------------------------------------------------------------

// 1 to 32759, each process starting in its own window of 20.
int nextRequestSeq_();
// Stores (counter << 16) | *word into *word, then advances its own counter like
// nextRequestSeq_'s, from 1.
void stampRequestSeq_(int *word);
