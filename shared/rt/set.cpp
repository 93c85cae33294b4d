/*
 * Stores members as bits of a calloc'd word array that addset widens through enlarge and that
 * delset and inset touch only within its bounds, so a member past the map simply reads as absent.
 * The bits field follows the word count through capacityOf.
 */
#include "shared/rt/set.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/rt/zor_assert.h"

namespace {
constexpr int kBitsPerWord = 32;
constexpr int kDefaultWords = 8;

int wordOf(int m) {
    return m / kBitsPerWord;
}
uint32_t maskOf(int m) {
    return uint32_t{1} << (m % kBitsPerWord);
}

// 32 members per word, held at INT_MAX for the largest maps.
int capacityOf(int words) {
    long long bits = static_cast<long long>(words) * kBitsPerWord;
    // Example: 8 words give 256; 70,000,000 words would give 2,240,000,000, which is held at
    // INT_MAX.
    return bits > INT_MAX ? INT_MAX : static_cast<int>(bits);
}
}  // namespace

set_t *newset(int words) {
    ZOR_ASSERT(words >= 0);
    if (words == 0) words = kDefaultWords;
    auto *s = static_cast<set_t *>(calloc(1, sizeof(set_t)));
    ZOR_ASSERT(s != nullptr);
    s->map = static_cast<uint32_t *>(calloc(words, sizeof(uint32_t)));
    ZOR_ASSERT(s->map != nullptr);
    s->words = words;
    s->bits = capacityOf(words);
    return s;
}

void enlarge(set_t *s, int m) {
    if (m < 0) return;
    // Grows to exactly the needed word, not by a factor: m = 300 is word 9, so the map becomes 10
    // words, with the added words zeroed by calloc.
    int needed = wordOf(m) + 1;
    if (needed <= s->words) return;
    auto *map = static_cast<uint32_t *>(calloc(needed, sizeof(uint32_t)));
    ZOR_ASSERT(map != nullptr);
    memcpy(map, s->map, s->words * sizeof(uint32_t));
    free(s->map);
    s->map = map;
    s->words = needed;
    s->bits = capacityOf(needed);
}

int addset(set_t *s, int m) {
    ZOR_ASSERT(s != nullptr);
    if (m < 0) return -1;  // would index in front of the map
    enlarge(s, m);
    s->map[wordOf(m)] |= maskOf(m);
    s->num++;
    return 0;
}

set_t *delset(set_t *s, int m) {
    if (m >= 0 && wordOf(m) < s->words) {
        s->map[wordOf(m)] &= ~maskOf(m);
        // num drops whether or not the bit was set, matching the header's count of additions minus
        // removals.
        s->num--;
    }
    return s;
}

int inset(const set_t *s, int m) {
    if (m < 0 || wordOf(m) >= s->words) return 0;
    return (s->map[wordOf(m)] & maskOf(m)) != 0;
}

set_t *dupset(const set_t *s) {
    ZOR_ASSERT(s != nullptr);
    auto *copy = static_cast<set_t *>(calloc(1, sizeof(set_t)));
    ZOR_ASSERT(copy != nullptr);
    copy->map = static_cast<uint32_t *>(calloc(s->words, sizeof(uint32_t)));
    ZOR_ASSERT(copy->map != nullptr);
    memcpy(copy->map, s->map, s->words * sizeof(uint32_t));
    copy->words = s->words;
    copy->bits = s->bits;
    copy->num = s->num;
    return copy;
}

void freeset(set_t *s) {
    if (!s) return;
    free(s->map);
    free(s);
}
