// Bit sets of non-negative integers that grow on demand. Member m is bit
// (m mod 32) of word m / 32. Not locked.
#pragma once

#include <cstdint>

struct set_t {
    int words;  // number of 32-bit words in the map
    int bits;   // capacity in members: 32 per word
    uint32_t *map;
    int num;  // additions minus removals (a member added twice counts twice)
};

// A new set with a zeroed map of `words` words (8 when 0 is given); stops the
// process when memory runs out.
set_t *newset(int words);
// Grows the map as needed and sets member `m`; 0, or -1 for a negative member.
int addset(set_t *s, int m);
// Makes sure that word m / 32 exists, copying the old words into a larger map.
void enlarge(set_t *s, int m);
// Clears member `m` when its word lies inside the map; returns `s`.
set_t *delset(set_t *s, int m);
// Nonzero when `m` is a member; 0 when it is not or lies beyond the map.
int inset(const set_t *s, int m);
// A copy with its own map; stops the process when memory runs out.
set_t *dupset(const set_t *s);
void freeset(set_t *s);
