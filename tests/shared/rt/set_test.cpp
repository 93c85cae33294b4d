/*
 * Tests the bitmap set: its default and requested sizes, addset growing the map on demand, inset,
 * enlarge, delset, dupset and freeset. Each set is held in a SetPtr, so freeset runs at scope end
 * even when an ASSERT returns early. The tests read the fields directly. words is the count of
 * 32-bit map words, bits is words × 32, and num is a running count of additions minus removals,
 * not of distinct members.
 */
#include "shared/rt/set.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
// Deleter that lets unique_ptr release a set through freeset.
struct SetFree {
    void operator()(set_t *s) const { freeset(s); }
};
using SetPtr = std::unique_ptr<set_t, SetFree>;

TEST(Set, NewSetSizes) {
    struct Case {
        int requested;
        int words;
    } cases[] = {{0, 8}, {1, 1}, {64, 64}};
    for (const Case &c : cases) {
        SetPtr s(newset(c.requested));
        EXPECT_EQ(c.words, s->words) << c.requested;
        EXPECT_EQ(c.words * 32, s->bits) << c.requested;
        EXPECT_EQ(0, s->num);
        for (int m = 0; m < s->bits; m++) ASSERT_EQ(0, inset(s.get(), m)) << m;
    }
}

// Eight words cover bits 0 to 255 (8 × 32 = 256), so member 255 still fits and the map pointer
// must not move. Members 31 and 32 sit on either side of the first word boundary.
TEST(Set, DefaultSetHoldsMembersUpTo255WithoutGrowing) {
    SetPtr s(newset(0));
    uint32_t *map = s->map;
    for (int m : {0, 31, 32, 255}) EXPECT_EQ(0, addset(s.get(), m));
    EXPECT_EQ(map, s->map);
    EXPECT_EQ(8, s->words);
    for (int m : {0, 31, 32, 255}) EXPECT_NE(0, inset(s.get(), m)) << m;
    for (int m : {1, 30, 33, 254}) EXPECT_EQ(0, inset(s.get(), m)) << m;
    EXPECT_EQ(4, s->num);
}

// Member 1000 lies in word 1000 / 32 = 31, so the map grows from 8 to 32 words and 1024 bits.
// Members 7 and 200 must survive the reallocation, and asking about 5000 must not grow the set.
TEST(Set, AddingBeyondTheMapGrowsItAndKeepsTheMembers) {
    SetPtr s(newset(0));
    addset(s.get(), 7);
    addset(s.get(), 200);
    EXPECT_EQ(0, addset(s.get(), 1000));
    EXPECT_EQ(32, s->words);
    EXPECT_EQ(1024, s->bits);
    for (int m : {7, 200, 1000}) EXPECT_NE(0, inset(s.get(), m)) << m;
    EXPECT_EQ(0, inset(s.get(), 999));
    EXPECT_EQ(0, inset(s.get(), 5000));  // beyond the map
    EXPECT_EQ(32, s->words);
}

// Growth is to the word holding the member. 100 / 32 = 3 already fits in 4 words, while 128 / 32 =
// 4 needs a fifth word, giving 160 bits.
TEST(Set, EnlargeOnlyEverGrows) {
    SetPtr s(newset(4));
    enlarge(s.get(), 100);  // word 3 is there already
    EXPECT_EQ(4, s->words);
    enlarge(s.get(), 128);
    EXPECT_EQ(5, s->words);
    EXPECT_EQ(160, s->bits);
}

// Adding 5 twice counts 2 although only one bit is set. Deleting 6, which was never added but lies
// inside the map, still takes the count down to 0.
TEST(Set, CountIsAdditionsMinusRemovals) {
    SetPtr s(newset(0));
    addset(s.get(), 5);
    addset(s.get(), 5);
    EXPECT_EQ(2, s->num);
    EXPECT_EQ(s.get(), delset(s.get(), 5));
    EXPECT_EQ(1, s->num);
    EXPECT_EQ(0, inset(s.get(), 5));
    delset(s.get(), 6);  // inside the map though not a member: still counted
    EXPECT_EQ(0, s->num);
}

TEST(Set, DeletingBeyondTheMapChangesNothing) {
    SetPtr s(newset(0));
    addset(s.get(), 3);
    // Members 256 and 100000 are past an 8-word map, so delset returns the set without growing it
    // or touching num.
    EXPECT_EQ(s.get(), delset(s.get(), 256));
    EXPECT_EQ(s.get(), delset(s.get(), 100000));
    EXPECT_EQ(8, s->words);
    EXPECT_EQ(1, s->num);
    EXPECT_NE(0, inset(s.get(), 3));
}

TEST(Set, NegativeMembersAreRefused) {
    // A negative member would index in front of the map.
    SetPtr s(newset(1));
    // Both refusals return -1 and leave num and word 0 unchanged. inset and delset of a negative
    // member do nothing.
    EXPECT_EQ(-1, addset(s.get(), -1));
    EXPECT_EQ(-1, addset(s.get(), -33));
    EXPECT_EQ(0, inset(s.get(), -1));
    delset(s.get(), -1);
    EXPECT_EQ(0, s->num);
    EXPECT_EQ(0u, s->map[0]);
}

// dupset must copy the map into new storage. After the copy, changes to either set do not show in
// the other.
TEST(Set, DuplicateIsIndependent) {
    SetPtr s(newset(0));
    addset(s.get(), 1);
    addset(s.get(), 300);
    SetPtr copy(dupset(s.get()));
    EXPECT_NE(s->map, copy->map);
    EXPECT_EQ(s->words, copy->words);
    EXPECT_EQ(s->bits, copy->bits);
    EXPECT_EQ(2, copy->num);
    addset(s.get(), 2);
    delset(copy.get(), 1);
    EXPECT_EQ(0, inset(copy.get(), 2));
    EXPECT_NE(0, inset(s.get(), 1));
    EXPECT_NE(0, inset(copy.get(), 300));
}

TEST(Set, FreeOfNullDoesNothing) {
    freeset(nullptr);
}
}  // namespace
