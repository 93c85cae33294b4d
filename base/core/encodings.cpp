/*
 * Provides growable bitsets of 32-bit words, base64 encoding and decoding into caller buffers, and
 * conversion of sizes between units that are powers of 1024. setUnifiedUnit_ fixes unifiedUnit
 * once per process: 0 for none, or the unit letter's place in "KMGTPEZ" plus 1 (K 1 through Z 7).
 * Divisions round to the nearest value up to kRoundLimit and truncate above it. Multiplications
 * that would overflow give the infinity value instead.
 */
#include "base/core/encodings.h"

#include <syslog.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/core/qm_error.h"
#include "base/core/qm_log.h"

namespace {

constexpr int LC_TRACE = 0x4;  // the log class of call traces
// Used when bitsetNew_ gets no positive count: 64 words.
constexpr int kDefaultBits = 2048;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr unsigned long long kUnitStep = 1024;
constexpr long long kRoundLimit = 0xFFFFF;
constexpr unsigned long long kValueInfinity = 9223372036854775807ULL;

// Rounds up to whole words, computed in long long so bits near INT_MAX cannot overflow. Example:
// 33 bits need 2 words.
int wordsFor(int bits) {
    return static_cast<int>((static_cast<long long>(bits) + 31) / 32);
}

// One division by 1024, rounded to the nearest for small values.
long long stepDown(long long value) {
    return value <= kRoundLimit ? (value + 512) / 1024 : value / 1024;
}

// A zero char is refused because strchr would find the alphabet's terminator.
int alphabetIndex(char c) {
    const char *p = c ? strchr(kAlphabet, c) : nullptr;
    return p ? static_cast<int>(p - kAlphabet) : -1;
}

bool isWhite(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int unifiedUnit = -1;

// Both allocations must succeed; otherwise both are freed and qmerrno is set.
qmBitset *bitsetNew_(int bits) {
    if (bits <= 0) bits = kDefaultBits;
    auto *set = static_cast<qmBitset *>(malloc(sizeof(qmBitset)));
    int count = wordsFor(bits);
    auto *words = static_cast<unsigned int *>(calloc(static_cast<size_t>(count), sizeof(unsigned)));
    if (!set || !words) {
        free(set);
        free(words);
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    set->words = words;
    set->count = count;
    return set;
}

void bitsetFree_(qmBitset *set) {
    if (!set) return;
    free(set->words);
    free(set);
}

// Bits beyond the allocated words read as 0.
int bitsetTest_(const qmBitset *set, int bit) {
    if (!set || bit < 0 || bit / 32 >= set->count) return 0;
    return (set->words[bit / 32] & (1U << (bit % 32))) != 0;
}

// Grows to the words needed plus 2 spare and zeroes the new ones. Example: setting bit 2100 in 64
// words gives (2100 + 31) / 32 + 2 = 68 words.
int bitsetSet_(qmBitset *set, int bit) {
    if (!set || bit < 0) return -1;
    if (bit / 32 >= set->count) {
        const long long want = (static_cast<long long>(bit) + 31) / 32 + 2;
        auto *words = static_cast<unsigned int *>(
            realloc(set->words, static_cast<size_t>(want) * sizeof(unsigned)));
        if (!words) {
            qmerrno = QME_NO_MEM;
            return -1;
        }
        memset(words + set->count, 0, static_cast<size_t>(want - set->count) * sizeof(unsigned));
        set->words = words;
        set->count = static_cast<int>(want);
    }
    set->words[bit / 32] |= 1U << (bit % 32);
    return 0;
}

void bitsetClear_(qmBitset *set, int bit) {
    if (!set || bit < 0 || bit / 32 >= set->count) return;
    set->words[bit / 32] &= ~(1U << (bit % 32));
}

void bitsetClearAll_(qmBitset *set) {
    if (set && set->words)
        memset(set->words, 0, static_cast<size_t>(set->count) * sizeof(unsigned));
}

// Each group of up to 3 bytes becomes 4 characters, padded with "=", and 6 free places are
// required before each group. The result counts the terminator: 4 bytes give 8 characters and 9;
// no bytes give 1.
int base64Encode_(const unsigned char *bytes, int count, char *out, int size) {
    if (!out || size < 1 || count < 0 || (count > 0 && !bytes)) return -1;
    int pos = 0;
    for (int i = 0; i < count; i += 3) {
        if (size - pos < 6) return -1;
        const int left = count - i;
        const unsigned b0 = bytes[i];
        const unsigned b1 = left > 1 ? bytes[i + 1] : 0;
        const unsigned b2 = left > 2 ? bytes[i + 2] : 0;
        out[pos++] = kAlphabet[b0 >> 2];
        out[pos++] = kAlphabet[((b0 & 0x3) << 4) | (b1 >> 4)];
        out[pos++] = left > 1 ? kAlphabet[((b1 & 0xf) << 2) | (b2 >> 6)] : kPad;
        out[pos++] = left > 2 ? kAlphabet[b2 & 0x3f] : kPad;
    }
    out[pos++] = '\0';
    return pos;
}

// Whitespace is skipped and "=" ends the data; with a null out only the byte count is computed.
// Four characters give 3 bytes, and three characters plus "=" give 2.
int base64Decode_(const char *text, unsigned char *out, int size) {
    if (!text) return -1;
    int state = 0;  // characters of the current group seen
    int pos = 0;
    const char *p = text;
    for (; *p; p++) {
        if (isWhite(*p)) continue;
        if (*p == kPad) break;
        const int v = alphabetIndex(*p);
        if (v < 0) return -1;
        const unsigned bits = static_cast<unsigned>(v);
        // A partly filled byte is kept one position ahead, so an open group needs its room.
        switch (state) {
            case 0:
                if (out) {
                    if (pos >= size) return -1;
                    out[pos] = static_cast<unsigned char>(bits << 2);
                }
                break;
            case 1:
                if (out) {
                    if (pos + 1 >= size) return -1;
                    out[pos] |= static_cast<unsigned char>(bits >> 4);
                    out[pos + 1] = static_cast<unsigned char>((bits & 0x0f) << 4);
                }
                pos++;
                break;
            case 2:
                if (out) {
                    if (pos + 1 >= size) return -1;
                    out[pos] |= static_cast<unsigned char>(bits >> 2);
                    out[pos + 1] = static_cast<unsigned char>((bits & 0x03) << 6);
                }
                pos++;
                break;
            default:
                if (out) {
                    if (pos >= size) return -1;
                    out[pos] |= static_cast<unsigned char>(bits);
                }
                pos++;
                break;
        }
        state = (state + 1) % 4;
    }
    // Without padding the text must end on a whole group.
    if (!*p) return state == 0 ? pos : -1;

    // Fill characters: after two characters of a group two of them, after three one.
    if (state < 2) return -1;
    p++;
    if (state == 2) {
        while (isWhite(*p)) p++;
        if (*p != kPad) return -1;
        p++;
    }
    while (isWhite(*p)) p++;
    if (*p) return -1;
    // The bits left over in the last partial byte must be zero.
    if (out && out[pos] != 0) return -1;
    return pos;
}

// Only the first call decides; later calls return 0 and change nothing. One unit letter in either
// case, optionally followed by "B" or "b": "mb" gives 2 and "G" gives 3. A null or empty text
// gives 0, a bad one 0 with qmerrno set and -1.
int setUnifiedUnit_(const char *text) {
    if (unifiedUnit != -1) return 0;
    if (!text || !*text) {
        unifiedUnit = 0;
        return 0;
    }
    static const char kUnits[] = "KMGTPEZ";
    const char *unit = strchr(kUnits, toupper(static_cast<unsigned char>(text[0])));
    const bool suffixOk = text[1] == '\0' || ((text[1] == 'B' || text[1] == 'b') && !text[2]);
    if (!text[0] || !unit || !suffixOk) {
        qmerrno = QME_BAD_ENV;
        unifiedUnit = 0;
        return -1;
    }
    unifiedUnit = static_cast<int>(unit - kUnits) + 1;
    return 0;
}

// Multiplies by 1024 once per step; 0, the infinity value itself and steps of 0 or -1 come back
// unchanged. Example: 5 with 2 steps is 5242880.
unsigned long long convUnifiedUnit2Bytes(unsigned long long value, int steps,
                                         unsigned long long infinity) {
    if (value == 0) return 0;
    if (value == infinity || steps == -1 || steps == 0) return value;
    for (int i = 0; i < steps; i++) {
        // A product that would not fit 64 bits is past any infinity as well.
        if (value > ULLONG_MAX / kUnitStep || value * kUnitStep >= infinity) {
            if (logclass & LC_TRACE)
                qm_log(LOG_DEBUG, "%s: actual value becomes too big, INFINITY will be used instead",
                       "convUnifiedUnit2Bytes");
            return infinity;
        }
        value *= kUnitStep;
    }
    return value;
}

// Divides once per step with stepDown, stopping once the value reaches 0; non-positive values come
// back unchanged.
long long scaleDownSteps_(long long value, int steps) {
    if (value <= 0 || steps == -1 || steps == 0) return value;
    for (int i = 0; i < steps && value != 0; i++) value = stepDown(value);
    return value;
}

// Toward a larger unit it divides, rounding small values: 1536 from unit 1 to 2 gives 2. Toward a
// smaller unit it multiplies, giving kValueInfinity on overflow.
unsigned long long convUnitValue_(unsigned long long value, int from, int to) {
    if (value == 0 || from == to) return value;
    if (to > from) {
        for (int i = 0; i < to - from && value != 0; i++) {
            value = value <= static_cast<unsigned long long>(kRoundLimit) ? (value + 512) / 1024
                                                                          : value / 1024;
        }
        return value;
    }
    for (int i = 0; i < from - to; i++) {
        // A product past 64 bits would come back as garbage: it is as good as unlimited.
        if (value > ULLONG_MAX / kUnitStep) return kValueInfinity;
        value *= kUnitStep;
        if (value == 0) return kValueInfinity;
    }
    return value;
}

// The float form of convUnitValue_: no rounding, and a result of 0 or less becomes 0 when
// dividing.
float convUnitFloat_(int from, int to, float value) {
    if (value == 0 || from == to) return value;
    if (to < from) {
        for (int i = 0; i < from - to; i++) value *= 1024.0f;
        return value;
    }
    for (int i = 0; i < to - from; i++) value /= 1024.0f;
    return value <= 0 ? 0 : value;
}

// Divides while the value is above 1024 and the unit before the step is at most 6, so the unit
// ends at most 7. Example: 3000000 at unit 1 gives 2929 at 2, then 3 at 3. The result is always 0.
int reduceUnitValue_(int value, int unit, int *valueOut, int *unitOut) {
    int steps = 0;
    while (value > 1024 && unit + steps <= 6) {
        value = static_cast<int>(stepDown(value));
        steps++;
    }
    if (valueOut) *valueOut = value;
    if (unitOut) *unitOut = unit + steps;
    return 0;
}

// The float form of reduceUnitValue_: plain division without rounding.
int reduceUnitFloat_(float value, int unit, float *valueOut, int *unitOut) {
    int steps = 0;
    while (value > 1024 && unit + steps <= 6) {
        value /= 1024.0f;
        steps++;
    }
    if (valueOut) *valueOut = value;
    if (unitOut) *unitOut = unit + steps;
    return 0;
}
