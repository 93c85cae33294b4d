// Command-line and command-text parsers of the base library: the single-letter option parser
// both programs use, the long-name option parser, token lists, the first token of a command
// and the splitting of a command line into an argument vector.
#pragma once

// ---- Single-letter options -------------------------------------------------------------------
// State of linux_getopt; before every return it is copied into the system's optind, opterr,
// optopt and optarg. To parse another vector, set linux_optind back to 1 after the previous
// one was scanned to its end.
extern int linux_optind;  // index of the next argument, 1 at start
extern int linux_opterr;  // nonzero: write error messages to standard error
extern int linux_optopt;  // the option character last examined
extern char *linux_optarg;

// The next option character of argv ("x:" in optstring: x takes an argument), '?' for an
// unknown option or a missing argument, -1 when the options are over ("--" is skipped, a lone
// "-" or a word without "-" is not).
int linux_getopt(int argc, char *const argv[], const char *optstring);

// ---- Long names --------------------------------------------------------------------------------
// Over the system's optind and optarg. spec lists names, each ended by "|" (no argument) or ":"
// (takes one), as "h|V|d:"; a name must come before every shorter name that begins it. The
// next option's name (a static buffer of 16 bytes, longer names cut), ":" for an error, or null
// at the end of the options. Messages go into errBuf (errSize bytes, cut to fit) when it is
// given, else to standard error.
const char *getoptLong_(int argc, char **argv, const char *spec, char *errBuf, int errSize);

// ---- Command texts -----------------------------------------------------------------------------

// The blank-separated tokens of text ('...' holds blanks) as owned copies in a new array with
// `extra` free slots after them; the count, -1 for a null argument, -2 for no token, an
// unclosed quote or no memory (nothing then left allocated).
int parseString2Tokens(const char *text, int extra, char ***tokensOut, int *countOut);

// The first token of a command text (quoted tokens without their quotes) and its length.
const char *getCmdToken_(const char *text, int *lengthOut);
// command with its first token replaced by the first token of newText, into dest (size bytes);
// -1 when it would not fit.
int replaceCmdToken_(const char *command, const char *newText, char *dest, int size);

// A new null-terminated vector (the caller frees it): argv0 when given, then the words of
// line, which is rewritten in place (quotes removed, backslashes undone) and holds the words.
// Null without memory.
char **splitCommandLine_(char *argv0, char *line);
