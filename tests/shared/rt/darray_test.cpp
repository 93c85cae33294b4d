/*
 * Tests the darray dynamic array, whose element pointer points just past a four-int header. A new
 * array has capacity 10. Push and insert double the capacity when the array is full and write the
 * possibly moved block back through the holder's pointer, which is why they take the array's
 * address while remove and count take the array itself. Helpers read the header directly and copy
 * the live elements out for comparison.
 */
#include "shared/rt/darray.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// The four ints in front of the elements: capacity, count, size, reserved.
const int *header(const void *a) {
    // Element 0 follows the header directly, so stepping back four ints reaches the capacity, and
    // index 2 gives the element size.
    return static_cast<const int *>(a) - 4;
}

std::vector<int> elements(const int *a) {
    // Copies only darray_count elements, so spare capacity is never compared.
    return {a, a + darray_count(a)};
}

TEST(Darray, NewArrayHasRoomForTen) {
    auto *a = static_cast<double *>(darray_new(sizeof(double)));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(10, header(a)[0]);
    EXPECT_EQ(0, darray_count(a));
    EXPECT_EQ(static_cast<int>(sizeof(double)), header(a)[2]);
    EXPECT_EQ(0, darray_free(a));
    // Freeing a null array is accepted and returns 0.
    EXPECT_EQ(0, darray_free(nullptr));
}

TEST(Darray, CapacityDoublesWhenFullAndTheHolderFollowsTheBlock) {
    auto *a = static_cast<int *>(darray_new(sizeof(int)));
    // Each push returns the new count; ten pushes exactly fill the initial capacity.
    for (int i = 0; i < 10; i++) ASSERT_EQ(i + 1, darray_push(&a, &i));
    EXPECT_EQ(10, header(a)[0]);
    int eleven = 10;
    EXPECT_EQ(11, darray_push(&a, &eleven));  // the holder's pointer is updated
    // The eleventh push finds the array full and doubles the capacity from 10 to 20.
    EXPECT_EQ(20, header(a)[0]);
    for (int i = 11; i < 21; i++) darray_push(&a, &i);
    // The 21st element overflows 20, so the capacity doubles again to 40.
    EXPECT_EQ(40, header(a)[0]);
    std::vector<int> expected(21);
    for (int i = 0; i < 21; i++) expected[i] = i;
    EXPECT_EQ(expected, elements(a));
    darray_free(a);
}

TEST(Darray, GrowOfAnArrayWithRoomChangesNothing) {
    auto *a = static_cast<int *>(darray_new(sizeof(int)));
    int *before = a;
    // Grow returns 0 without moving the block when there is room.
    EXPECT_EQ(0, darray_grow(&a));
    EXPECT_EQ(before, a);
    EXPECT_EQ(10, header(a)[0]);
    darray_free(a);
}

TEST(Darray, InsertAndRemoveIndexes) {
    auto *a = static_cast<int *>(darray_new(sizeof(int)));
    struct Step {
        const char *what;
        int (*op)(int **, int *, int);
        int index;
        int value;
        int result;
        std::vector<int> after;
    };
    // Both operations are wrapped to one signature so the table can mix them; remove ignores the
    // value.
    auto insert = [](int **arr, int *value, int index) { return darray_insert(arr, value, index); };
    auto remove = [](int **arr, int *, int index) { return darray_remove(*arr, index); };
    // Insert accepts indexes 0 to count inclusive, and remove accepts 0 to count minus 1. An
    // out-of-range index gives -1 and leaves the array unchanged. Success returns the new count.
    const Step steps[] = {
        {"insert into empty at 0", insert, 0, 10, 1, {10}},
        {"insert at count appends", insert, 1, 30, 2, {10, 30}},
        {"insert in the middle", insert, 1, 20, 3, {10, 20, 30}},
        {"insert at the front", insert, 0, 40, 4, {40, 10, 20, 30}},
        {"insert past count", insert, 5, 40, -1, {40, 10, 20, 30}},
        {"insert below 0", insert, -1, 40, -1, {40, 10, 20, 30}},
        {"remove at count", remove, 4, 0, -1, {40, 10, 20, 30}},
        {"remove below 0", remove, -1, 0, -1, {40, 10, 20, 30}},
        {"remove the front", remove, 0, 0, 3, {10, 20, 30}},
        {"remove in the middle", remove, 1, 0, 2, {10, 30}},
        {"remove the last", remove, 1, 0, 1, {10}},
    };
    for (const Step &s : steps) {
        int value = s.value;
        EXPECT_EQ(s.result, s.op(&a, &value, s.index)) << s.what;
        EXPECT_EQ(s.after, elements(a)) << s.what;
    }
    EXPECT_EQ(10, header(a)[0]);  // removing never shrinks the block
    darray_free(a);
}

TEST(Darray, ArraysOfPointersStoreThePointerValues) {
    auto **a = static_cast<const char **>(darray_new(sizeof(char *)));
    const char *words[] = {"alpha", "beta", "gamma"};
    // Twelve pushes pass the capacity of 10, so the stored pointer values must survive the growth.
    for (int i = 0; i < 12; i++) ASSERT_EQ(i + 1, darray_pushptr(&a, words[i % 3]));
    ASSERT_EQ(13, darray_insertptr(&a, words[2], 0));
    EXPECT_EQ(words[2], a[0]);
    EXPECT_EQ(words[0], a[1]);
    EXPECT_EQ(words[2], a[12]);
    darray_free(a);
}

TEST(Darray, ElementsOfAnySizeAreCopiedWhole) {
    struct Record {
        char name[24];
        long id;
    };
    auto *a = static_cast<Record *>(darray_new(sizeof(Record)));
    for (long i = 0; i < 15; i++) {
        Record r{};
        snprintf(r.name, sizeof r.name, "record-%ld", i);
        r.id = i;
        // Each insert at the front returns i + 1. The eleventh insert grows the block, and the
        // final order is reversed.
        ASSERT_EQ(1, darray_insert(&a, &r, 0) - static_cast<int>(i));
    }
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(14 - i, a[i].id);
        EXPECT_EQ("record-" + std::to_string(14 - i), a[i].name);
    }
    darray_free(a);
}

TEST(Darray, AnElementOfTheArrayItselfCanBeInsertedAgain) {
    // The source lies inside the block that growth may move and that the
    // insertion shifts, so it must be read from where it ends up.
    struct Case {
        int filled;  // 10 makes the insertion grow the block
        int from;
        int index;
    } cases[] = {{10, 0, 10}, {10, 9, 0}, {10, 3, 2}, {5, 1, 0}, {5, 1, 3}, {5, 4, 5}};
    for (const Case &c : cases) {
        auto *a = static_cast<int *>(darray_new(sizeof(int)));
        for (int i = 0; i < c.filled; i++) darray_push(&a, &i);
        std::vector<int> expected = elements(a);
        expected.insert(expected.begin() + c.index, c.from);
        // The source points into the array itself, and in the cases that start with ten elements
        // it sits in a block that the insertion must grow and may move.
        EXPECT_EQ(c.filled + 1, darray_insert(&a, &a[c.from], c.index))
            << c.filled << " " << c.from << " " << c.index;
        EXPECT_EQ(expected, elements(a)) << c.filled << " " << c.from << " " << c.index;
        darray_free(a);
    }
}

TEST(Darray, NullArraysAreRefused) {
    int *a = nullptr;
    int x = 1;
    // With a null array, grow, push and remove all return -1, and count returns 0.
    EXPECT_EQ(-1, darray_grow(&a));
    EXPECT_EQ(-1, darray_push(&a, &x));
    EXPECT_EQ(-1, darray_remove(a, 0));
    EXPECT_EQ(0, darray_count(a));
}
}  // namespace
