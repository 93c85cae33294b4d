// Helpers shared by the configuration readers of this folder; not part of their interface.
#pragma once

#include <cstdio>
#include <functional>

inline constexpr int CONF_LOG_ERR = 3;
inline constexpr int CONF_LOG_WARNING = 4;
inline constexpr int CONF_LOG_INFO = 6;
inline constexpr int CONF_LOG_DEBUG = 7;
inline constexpr int CONF_LC_EXEC = 0x2;
inline constexpr int CONF_LC_TRACE = 0x4;

// The next non-blank logical line in configuration mode, the caller's counter advanced by
// every physical line read; null at the end of the file.
char *confNextLine_(FILE *fp, unsigned int *lineNum);

// Marks the process environment: the file just read needed a warning.
void confSetWarning_();

// The characters no type, model, resource or index name may hold.
extern const char confIllegalChars_[];

struct keyEntry;

// How a vertical section's first line turned out.
enum class SectionStart {
    Rows,        // the keyword line matched; rows follow
    Eof,         // the file ended (the premature-EOF message is written)
    Empty,       // the first line was the End line
    Horizontal,  // the first line holds "="; *firstLine is it
    BadKeys,     // the keyword line did not match
};

// Reads a vertical section's first line and matches it as its keyword line. eofFn and
// eofSection go into the premature-EOF message.
SectionStart startVertical_(FILE *fp, const char *fname, unsigned int *lineNum, keyEntry *keys,
                            int exact, const char *section, const char *eofFn,
                            const char *eofSection, char **firstLine);

// The rows of a vertical section up to its End line: each one that splits is handed to row
// (a false result stops the section there) and its values are freed afterwards; one that does
// not gives badRowFormat (fn, file, line). 1 at the End line, 0 at the end of the file (after
// the premature-EOF message with eofFn and eofSection), -1 when row stopped the section.
int readRows_(FILE *fp, const char *fname, unsigned int *lineNum, keyEntry *keys,
              const char *section, const char *fn, const char *badRowFormat, const char *eofFn,
              const char *eofSection, const std::function<bool()> &row);

// doSkipSection over the lines that nextLine gives; fn names the caller in the premature-EOF
// message.
void skipSectionFrom_(const std::function<char *()> &nextLine, unsigned int *lineNum,
                      const char *fname, const char *section, const char *fn);

// Each of the first 256 words of the first 4095 characters of TAV_PREDEFINED_RESOURCES.
void forEachPredefinedWord_(const std::function<void(const char *)> &visit);

// Logs and skips what the start of a vertical section refuses: the horizontal form (named
// horizontalName in its message) and a keyword line that does not match (badKeysFormat, with
// fn, file and line). True when its rows follow; false for those and for Eof and Empty, which
// the caller's own messages cover.
bool verticalRowsFollow_(SectionStart start, FILE *fp, const char *fname, unsigned int *lineNum,
                         const char *fn, const char *section, const char *horizontalName,
                         const char *badKeysFormat);

// The not-implemented message of a horizontal section in a reader that wants columns.
void logHorizontal_(const char *fn, const char *fname, unsigned int lineNum, const char *section);
