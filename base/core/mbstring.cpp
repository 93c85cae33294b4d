/*
 * Scans text a character at a time, stepping over two-byte Shift-JIS characters only while the
 * multi-byte mode is on, and formats local times and printf texts into static buffers that each
 * call overwrites. isMultiByteChar reads the mode that setMultiByteMode_ sets, and nextChar uses
 * it to drive both searches. The escape converters rewrite their argument in place and rely on
 * every escape shrinking.
 */
#include "base/core/mbstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Zero until setMultiByteMode_ changes it, so by default every byte counts as one character.
int multiByteMode = 0;

// Shared by all forms of i18nCTime_; forms 2 and 4 return a pointer four bytes into it.
char timeText[64];
char staticText[1024];

// Steps past the trail byte when a two-byte character starts at p.
const char *nextChar(const char *p) {
    // A NUL is never skipped, because isMultiByteChar needs a nonzero trail byte.
    return p + (isMultiByteChar(p) ? 2 : 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// Rewrites \x escapes of one argument; the result is never longer, so it is done in place.
void convert8BitArg(char *arg) {
    if (!strstr(arg, "\\x")) return;
    char *out = arg;
    const char *in = arg;
    while (*in) {
        // Three octal digits after "\x", the first of them 2 or 3, give one byte: "\x241" is 2*64
        // + 4*8 + 1 = 161. Any other "\x" is copied unchanged.
        if (in[0] == '\\' && in[1] == 'x' && (in[2] == '2' || in[2] == '3') &&
            isOctalDigit(in[3]) && isOctalDigit(in[4])) {
            *out++ = static_cast<char>((in[2] - '0') * 64 + (in[3] - '0') * 8 + (in[4] - '0'));
            in += 5;
        } else if (in[0] == '\\' && in[1] == 'x') {
            *out++ = *in++;
            *out++ = *in++;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}
}  // namespace

int isSjisLead_(unsigned char byte) {
    return (byte >= SJIS1_S1 && byte <= SJIS1_E1) || (byte >= SJIS1_S2 && byte <= SJIS1_E2);
}

int isSjisTrail_(unsigned char byte) {
    return (byte >= SJIS2_S1 && byte <= SJIS2_E1) || (byte >= SJIS2_S2 && byte <= SJIS2_E2);
}

int isMultiByteChar(const char *pos) {
    if (!multiByteMode || !pos) return 0;
    // A lead byte before the NUL is an ordinary byte: NUL is no trail byte.
    return isSjisLead_(static_cast<unsigned char>(pos[0])) &&
           isSjisTrail_(static_cast<unsigned char>(pos[1]));
}

void setMultiByteMode_(int mode) {
    multiByteMode = mode;
}

const char *mbschr(const char *text, int c) {
    if (!text) return nullptr;
    const char wanted = static_cast<char>(c);
    const char *p = text;
    for (; *p; p = nextChar(p)) {
        if (*p == wanted) return p;
    }
    // The loop stops on the NUL, so p points at the terminator when c is 0.
    return wanted == '\0' ? p : nullptr;
}

char *mbschr(char *text, int c) {
    return const_cast<char *>(mbschr(static_cast<const char *>(text), c));
}

const char *mbsrchr(const char *text, int c) {
    if (!text) return nullptr;
    const char wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (const char *p = text; *p; p = nextChar(p)) {
        if (*p == wanted) last = p;
    }
    return last;
}

char *mbsrchr(char *text, int c) {
    return const_cast<char *>(mbsrchr(static_cast<const char *>(text), c));
}

const char *const i18n_ct_format[I18N_CT_FORMATS] = {
    "%Ec\n", "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T", "%b %d %H:%M", "%m/%d/%Y", "%H:%M:%S",
};
const char *i18nCTFormatStr[I18N_CT_FORMATS];

void initCTFormats_() {
    // Copies the pointers only; the entries stay null until this runs.
    for (int i = 0; i < I18N_CT_FORMATS; i++) i18nCTFormatStr[i] = i18n_ct_format[i];
}

int I18nInitFlag = 0;

int i18nInit_() {
    I18nInitFlag = 1;
    return 0;
}

int i18nStubZero_() {
    return 0;
}

const char *i18nCTime_(int /*catalog*/, int form, const time_t *when) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (!when || !localtime_r(when, &tm)) {
        timeText[0] = '\0';
        return timeText;
    }
    switch (form) {
        case 5:
            snprintf(timeText, sizeof timeText, "%.2d/%.2d/%.4d", tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year + 1900);
            return timeText;
        case 6:
            snprintf(timeText, sizeof timeText, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            return timeText;
        default:
            break;
    }
    // The system's form, e.g. "Wed Jun 30 21:49:08 1993\n".
    int len = snprintf(timeText, sizeof timeText, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                       days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, tm.tm_year + 1900);
    // Keeps len within what the buffer holds, so len - 1 below indexes its last byte.
    if (len < 0 || len >= static_cast<int>(sizeof timeText)) len = strlen(timeText);
    // The fixed cuts rely on three-letter names and a three-wide day: for "Wed Jun 30 21:49:08
    // 1993\n", byte 19 ends "Wed Jun 30 21:49:08", and byte 16 with offset 4 leaves "Jun 30
    // 21:49".
    switch (form) {
        case 1:
            timeText[len - 1] = '\0';
            return timeText;
        case 2:
            timeText[len - 1] = '\0';
            return timeText + 4;
        case 3:
            timeText[19] = '\0';
            return timeText;
        case 4:
            timeText[16] = '\0';
            return timeText + 4;
        default:
            return timeText;
    }
}

const char *formatStatic_(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Longer results are cut to 1023 bytes without notice.
    vsnprintf(staticText, sizeof staticText, format, args);
    va_end(args);
    return staticText;
}

void unicodeEscapesToUtf8_(char *text) {
    if (!text || !strstr(text, "\\u")) return;
    // Every escape is six bytes and becomes at most three, so the rewrite never overtakes
    // the reading position and needs no working copy.
    char *out = text;
    const char *in = text;
    while (*in) {
        if (in[0] == '\\' && in[1] == 'u') {
            int d[4];
            bool escape = true;
            // The test stops at the first non-hex byte, so an escape cut short by the NUL is never
            // read past it.
            for (int i = 0; i < 4 && escape; i++) escape = (d[i] = hexValue(in[2 + i])) >= 0;
            if (!escape) {
                *out++ = *in++;
                *out++ = *in++;
                continue;
            }
            const unsigned code = (d[0] << 12) | (d[1] << 8) | (d[2] << 4) | d[3];
            if (code >= 1 && code <= 0x7F) {
                *out++ = static_cast<char>(code);
            } else if (code <= 0x7FF) {
                *out++ = static_cast<char>(0xC0 | (code >> 6));
                *out++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                *out++ = static_cast<char>(0xE0 | (code >> 12));
                *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (code & 0x3F));
            }
            in += 6;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void convert8BitArgs_(int argc, char **argv) {
    const char *on = getenv("QMT_CONVERT_8BIT_INPUT");
    // Only the exact texts "y" and "Y" turn the conversion on.
    if (!on || (strcmp(on, "y") != 0 && strcmp(on, "Y") != 0) || !argv) return;
    // Stops at argc or at the first null entry, whichever comes first.
    for (int i = 0; i < argc && argv[i]; i++) convert8BitArg(argv[i]);
}
