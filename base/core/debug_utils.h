// Small utilities of the base library: the texts of debug levels, timing levels and log-class
// masks, wildcard matching of host-like names, reading a word without echo, closing a stream
// with an error number, clearing the dynamic-debug environment and removing delimiters.
#pragma once

#include <cstdio>

// Each replaces *textOut (freeing the old text) by a new text; other values leave it alone.
// Debug levels 0 to 3: "LOG_DEBUG" to "LOG_DEBUG3".
void logLevelName_(int debugLevel, char **textOut);
// Timing levels 1 to 5: their decimal text.
void timingLevelText_(int level, char **textOut);
// A mask of 0 or more: the names of its classes, each followed by a blank.
void logClassText_(int mask, char **textOut);

// 1 when name matches pattern up to the pattern's end or its "[" ("*" matches the rest), name
// ending there or going on with "[" or "/".
int hostPatternMatch_(const char *pattern, const char *name);
// 1 when text matches pattern, "*" standing for any run of characters.
int wildcardMatch_(const char *pattern, const char *text);
// wildcardMatch_ of both cut before their first "["; 0 when either is null or becomes empty.
int wildcardMatchNoBrackets_(const char *pattern, const char *text);

// Reads one blank-delimited word from standard input with the terminal's echo off into
// buffer (at most size - 1 characters; a longer word is cut and its rest consumed); 0, or -1
// when the terminal settings cannot be read or set.
int readNoEcho_(char *buffer, int size);

// Closes *stream and nulls it; a null stream: qmerrno 100 and 0; a failed close: qmerrno 69.
int closeStream_(FILE **stream);
// Empties the DYN_DBG_ variables that are set; the result of the last one's setting.
int clearDynDebugEnv_();
// A new text of the characters of text that are not delimiters; null when none is left.
char *stripDelimiters_(const char *text, const char *delimiters);
