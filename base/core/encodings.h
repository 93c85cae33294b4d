// The base library's bit set, its base64 and its conversions between storage units (powers
// of 1024). This base64 is the base library's own; the password code has another.
#pragma once

// Bit n lies in word n / 32 at position n % 32, least significant bit first.
struct qmBitset {
    unsigned int *words;
    int count;
};

// A cleared set of (bits + 31) / 32 words, 2048 bits for 0 or less; null (qmerrno 23) without
// memory.
qmBitset *bitsetNew_(int bits);
void bitsetFree_(qmBitset *set);
// Nonzero when the bit is set; 0 when clear, negative or beyond the words.
int bitsetTest_(const qmBitset *set, int bit);
// Sets the bit, growing the set when it lies beyond; -1 for a null set or a negative bit, or
// with qmerrno 23 when growing fails.
int bitsetSet_(qmBitset *set, int bit);
void bitsetClear_(qmBitset *set, int bit);
void bitsetClearAll_(qmBitset *set);

// The text of count bytes and its NUL into out (size bytes); the bytes written, NUL included,
// or -1 when out is too small (each group of four wants six bytes left from its position).
int base64Encode_(const unsigned char *bytes, int count, char *out, int size);
// The bytes of text into out (size bytes), or only counted when out is null; white space is
// skipped. The byte count, or -1 for a malformed text or one that does not fit.
int base64Decode_(const char *text, unsigned char *out, int size);

// Units: 0 none, 1 K, 2 M, 3 G, 4 T, 5 P, 6 E, 7 Z.
extern int unifiedUnit;  // -1 until set
// Takes the unit for limits once ("G", "gb", ...); "" or null: none. Other texts set none and
// give -1 with qmerrno 25. Later calls: 0, nothing changed.
int setUnifiedUnit_(const char *text);
// value times 1024 per step; infinity once the product reaches it.
unsigned long long convUnifiedUnit2Bytes(unsigned long long value, int steps,
                                         unsigned long long infinity);
// The step-down (/ 1024, rounded up to the nearest from 512 for values up to 0xFFFFF) applied
// up to steps times.
long long scaleDownSteps_(long long value, int steps);
unsigned long long convUnitValue_(unsigned long long value, int from, int to);
float convUnitFloat_(int from, int to, float value);
// Steps value down while it exceeds 1024 and the unit stays at most 7; 0.
int reduceUnitValue_(int value, int unit, int *valueOut, int *unitOut);
int reduceUnitFloat_(float value, int unit, float *valueOut, int *unitOut);
