/*
 * Turns debug levels, timing levels and log-class masks into heap texts, each replacing the
 * caller's text only after its copy exists. Host-pattern and "*" wildcard matching share one
 * iterative matcher. Also reads a word from the terminal with echo off, closes a stream and
 * records the error, empties the dynamic-debug variables and strips delimiter characters from a
 * copy of a text.
 */
#include "base/core/debug_utils.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/misc.h"
#include "base/core/qm_error.h"

namespace {

// The stack buffer in which logClassText_ builds the whole class text.
constexpr int kClassTextSize = 1024;

struct ClassName {
    int bit;
    const char *name;
};

// In the order the text lists them; some classes share a bit and both names then appear.
constexpr ClassName kClasses[] = {
    {0x1, "LC_SCHED"},        {0x2, "LC_EXEC"},          {0x4, "LC_TRACE"},
    {0x8, "LC_COMM"},         {0x10, "LC_XDR"},          {0x20, "LC_CHKPNT"},
    {0x80, "LC_FILE"},        {0x100, "LC_AFS"},         {0x200, "LC_AUTH"},
    {0x400, "LC_HANG"},       {0x800, "LC_MULTI"},       {0x1000, "LC_SIGNAL"},
    {0x2000, "LC_DCE"},       {0x4000, "LC_KXM"},        {0x8000, "LC_SYS"},
    {0x10000, "LC_JLIMIT"},   {0x20000, "LC_FAIR"},      {0x40000, "LC_PREEMPT"},
    {0x80000, "LC_PEND"},     {0x100000, "LC_EEVENTD"},  {0x200000, "LC_LOADINDX"},
    {0x4000000, "LC_M_LOG"},  {0x8000000, "LC_PERFM"},   {0x1000000, "LC_MPI"},
    {0x400000, "LC_JGRP"},    {0x10000000, "LC_DLOG"},   {0x20000000, "LC_HPC"},
    {0x800000, "LC_JARRAY"},  {0x10000000, "LC_ADVRSV"}, {0x4000, "LC_MEMORY"},
    {0x4000000, "LC_RESREQ"},
};

// The variables clearDynDebugEnv_ empties when they are set.
constexpr const char *kDynDebugVars[] = {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY",
                                         "DYN_DBG_LOGLEVEL", "DYN_DBG_LOGDIR",
                                         "DYN_DBG_LOGFILENAME"};

// The old text is freed only after strdup succeeds, so on failure *textOut keeps its old text.
void replaceText(char **textOut, const char *text) {
    if (!textOut) return;
    char *copy = strdup(text);
    if (!copy) return;
    free(*textOut);
    *textOut = copy;
}

// Iterative, so a pattern of many stars cannot take exponential time.
bool matchStar(const char *p, const char *t) {
    const char *starP = nullptr;
    const char *starT = nullptr;
    while (*t) {
        if (*p == '*') {
            starP = p++;
            starT = t;
        } else if (*p == *t) {
            p++;
            t++;
        } else if (starP) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (*p == '*') p++;
    return *p == '\0';
}

}  // namespace

void logLevelName_(int debugLevel, char **textOut) {
    static const char *const kNames[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3"};
    if (debugLevel >= 0 && debugLevel <= 3) replaceText(textOut, kNames[debugLevel]);
}

void timingLevelText_(int level, char **textOut) {
    if (level < 1 || level > 5) return;
    // Levels 1 to 5 are one digit, so a two-character buffer holds the text.
    char text[2] = {static_cast<char>('0' + level), '\0'};
    replaceText(textOut, text);
}

void logClassText_(int mask, char **textOut) {
    // A zero mask still replaces the text with an empty one; each set class adds its name and a
    // blank.
    if (mask < 0) return;
    char text[kClassTextSize];
    text[0] = '\0';
    for (const ClassName &c : kClasses) {
        if (mask & c.bit) {
            strcatBounded_(text, sizeof text, c.name);
            strcatBounded_(text, sizeof text, " ");
        }
    }
    replaceText(textOut, text);
}

int hostPatternMatch_(const char *pattern, const char *name) {
    if (!pattern || !name) return 0;
    // Compares until the pattern ends or reaches "["; "*" accepts whatever follows. Example:
    // "node1[2]" matches "node1/x" because the name continues with "/".
    for (; *pattern && *pattern != '['; pattern++, name++) {
        if (*pattern == '*') return 1;
        if (!*name || *name == '[' || *pattern != *name) return 0;
    }
    return *name == '\0' || *name == '[' || *name == '/';
}

int wildcardMatch_(const char *pattern, const char *text) {
    if (!pattern || !text) return 0;
    return matchStar(pattern, text);
}

int wildcardMatchNoBrackets_(const char *pattern, const char *text) {
    if (!pattern || !text) return 0;
    // Both are cut at their first "[" before matching.
    std::string p(pattern, strcspn(pattern, "["));
    std::string t(text, strcspn(text, "["));
    if (p.empty() || t.empty()) return 0;
    return matchStar(p.c_str(), t.c_str());
}

int readNoEcho_(char *buffer, int size) {
    // Turns off echo and the echoed newline, skips leading whitespace, and stops the word at
    // whitespace or EOF; characters past size - 1 are read but dropped. The saved settings are
    // restored after the read, and a failed restore gives -1.
    struct termios saved {};
    if (tcgetattr(STDIN_FILENO, &saved) < 0) return -1;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) < 0) return -1;
    int c;
    while ((c = getchar()) != EOF && isspace(c)) {
    }
    int n = 0;
    for (; c != EOF && !isspace(c); c = getchar()) {
        if (buffer && n + 1 < size) buffer[n++] = static_cast<char>(c);
    }
    if (buffer && size > 0) buffer[n] = '\0';
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved) < 0 ? -1 : 0;
}

// The stream pointer is nulled even when fclose fails.
int closeStream_(FILE **stream) {
    if (!stream || !*stream) {
        qmerrno = QME_NULL_FILE;
        return 0;
    }
    int rc = fclose(*stream);
    *stream = nullptr;
    if (rc != 0) qmerrno = QME_FILE_SYS;
    return rc;
}

int clearDynDebugEnv_() {
    int rc = 0;
    for (const char *name : kDynDebugVars) {
        // Only the last variable's setting is the result.
        rc = getenv(name) ? setEnvVar_(name, "") : 0;
    }
    return rc;
}

// A null delimiter set keeps every character; the result comes from strdup and the caller frees
// it.
char *stripDelimiters_(const char *text, const char *delimiters) {
    if (!text) return nullptr;
    std::string kept;
    for (const char *p = text; *p; p++)
        if (!delimiters || !strchr(delimiters, *p)) kept += *p;
    if (kept.empty()) return nullptr;
    return strdup(kept.c_str());
}
