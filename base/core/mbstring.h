// National-language helpers of the base library: character searches that step over two-byte
// Shift-JIS characters, the time texts of log lines, and converters of escaped input.
#pragma once

#include <ctime>

// Shift-JIS byte ranges, bounds inclusive: lead bytes, then trail bytes.
inline constexpr unsigned char SJIS1_S1 = 0x81;
inline constexpr unsigned char SJIS1_E1 = 0x9F;
inline constexpr unsigned char SJIS1_S2 = 0xE0;
inline constexpr unsigned char SJIS1_E2 = 0xF5;
inline constexpr unsigned char SJIS2_S1 = 0x40;
inline constexpr unsigned char SJIS2_E1 = 0x7E;
inline constexpr unsigned char SJIS2_S2 = 0x80;
inline constexpr unsigned char SJIS2_E2 = 0xFC;

int isSjisLead_(unsigned char byte);
int isSjisTrail_(unsigned char byte);

// 1 when the multi-byte mode is on and a two-byte character starts at pos.
int isMultiByteChar(const char *pos);

// Turns the multi-byte mode on (non-zero) or off; off at start.
void setMultiByteMode_(int mode);

// First occurrence of c in text, never matching the second byte of a two-byte character;
// c == 0 finds the terminating NUL. Null when absent or for a null text.
const char *mbschr(const char *text, int c);
char *mbschr(char *text, int c);

// Last occurrence of c in text, on the same terms; null when absent, for c == 0 or a null text.
const char *mbsrchr(const char *text, int c);
char *mbsrchr(char *text, int c);

// Time formats, and the copy of them initCTFormats_ makes.
inline constexpr int I18N_CT_FORMATS = 7;
extern const char *const i18n_ct_format[I18N_CT_FORMATS];
extern const char *i18nCTFormatStr[I18N_CT_FORMATS];
void initCTFormats_();

extern int I18nInitFlag;
int i18nInit_();
int i18nStubZero_();

// Local time of *when as text in a static buffer the next call overwrites. form 1: the
// system's 24-character form; 2: without the weekday (the log stamp); 3: weekday to clock
// time; 4: month, day, hours and minutes; 5: mm/dd/yyyy; 6: hh:mm:ss; any other: the
// 24-character form with its newline. The catalogue handle is not used.
const char *i18nCTime_(int catalog, int form, const time_t *when);

// Formats into a static 1024-byte buffer (cut to fit) that the next call overwrites.
const char *formatStatic_(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Rewrites every \uXXXX escape of text, in place, as UTF-8 (U+0000 as 0xC0 0x80).
void unicodeEscapesToUtf8_(char *text);

// When QMT_CONVERT_8BIT_INPUT is "y" or "Y", rewrites every \x2oo and \x3oo (octal digits)
// escape of each argument, in place, as that byte.
void convert8BitArgs_(int argc, char **argv);
