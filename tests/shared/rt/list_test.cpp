/*
 * Checks the intrusive circular doubly linked list in shared/rt/list.h. The list_ header is its
 * own sentinel, with forw, back, a count in num and a copied name, and each element begins with
 * forw and back links so it can be cast to list_. The ids helper reads the ring in both directions
 * to catch half-updated links. Tests cover insertion at either end or before an element, FIFO
 * draining, removal, sorted insertion, release on free, and assertions on null or corrupt input.
 */
#include "shared/rt/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {
// forw and back come first and in this order so that an Item can be read through list_ pointers;
// id is only for the tests.
struct Item {
    Item *forw;
    Item *back;
    int id;
};

// Element ids from the front, checked against the back links as well, so a
// half-updated ring shows up.
std::vector<int> ids(list_ *h) {
    std::vector<int> forward;
    for (list_ *p = h->forw; p != h; p = p->forw)
        forward.push_back(reinterpret_cast<Item *>(p)->id);
    std::vector<int> backward;
    for (list_ *p = h->back; p != h; p = p->back)
        backward.insert(backward.begin(), reinterpret_cast<Item *>(p)->id);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(static_cast<int>(forward.size()), h->num);
    return forward;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h = listmake("test list");
        for (int i = 0; i < 5; i++) items[i].id = i;
    }
    // Elements are unlinked first because listfree with no function frees its elements, and these
    // Items belong to the fixture.
    void TearDown() override {
        while (listpop(h)) {
        }
        listfree(h, nullptr);
    }
    list_ *h = nullptr;
    Item items[5] = {};
};

// The name is copied, so changing the caller's buffer later leaves the list's name intact. An
// empty list's links point back to its own header.
TEST_F(ListTest, NewListIsAnEmptyRingWithItsOwnNameCopy) {
    char name[] = "scratch";
    list_ *l = listmake(name);
    name[0] = 'X';
    EXPECT_STREQ("scratch", l->name);
    EXPECT_EQ(l, l->forw);
    EXPECT_EQ(l, l->back);
    EXPECT_EQ(0, l->num);
    listfree(l, nullptr);
}

TEST_F(ListTest, TakingFromAnEmptyListGivesNullAndLeavesItIntact) {
    EXPECT_EQ(nullptr, listpop(h));
    EXPECT_EQ(nullptr, listdeque(h));
    EXPECT_EQ(nullptr, listremove(h, &items[0]));
    EXPECT_EQ(h, h->forw);
    EXPECT_EQ(h, h->back);
    EXPECT_EQ(0, h->num);
}

// listinsert places the new element before the given one and returns the new count. Passing the
// header appends at the back: [0], [0,1], then [0,2,1], then [3,0,2,1].
TEST_F(ListTest, InsertPutsBeforeTheGivenElementAndReturnsTheCount) {
    EXPECT_EQ(1, listinsert(h, h, &items[0]));  // before the header: at the back
    EXPECT_EQ(2, listinsert(h, h, &items[1]));
    EXPECT_EQ(3, listinsert(h, &items[1], &items[2]));
    EXPECT_EQ(4, listinsert(h, &items[0], &items[3]));
    EXPECT_EQ((std::vector<int>{3, 0, 2, 1}), ids(h));
}

TEST_F(ListTest, PushAndPrependPlaceAtBothEnds) {
    EXPECT_EQ(0, listpush(h, &items[0]));
    EXPECT_EQ(0, listprepend(h, &items[1]));
    EXPECT_EQ(0, listpush(h, &items[2]));
    EXPECT_EQ((std::vector<int>{1, 0, 2}), ids(h));
}

// Prepend followed by pop, and push followed by deque, both give FIFO, so pop takes from the back
// and deque from the front.
TEST_F(ListTest, QueuesFilledAtOneEndAndDrainedAtTheOtherAreFirstInFirstOut) {
    struct Way {
        const char *name;
        int (*put)(list_ *, void *);
        void *(*take)(list_ *);
    };
    const Way ways[] = {{"prepend/pop", listprepend, listpop}, {"push/deque", listpush, listdeque}};
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        for (int i = 0; i < 3; i++) way.put(h, &items[i]);
        for (int i = 0; i < 3; i++) EXPECT_EQ(&items[i], way.take(h));
        EXPECT_EQ(nullptr, way.take(h));
        EXPECT_EQ(0, h->num);
    }
}

TEST_F(ListTest, RemoveUnlinksFromAnyPosition) {
    for (int i = 0; i < 5; i++) listpush(h, &items[i]);
    EXPECT_EQ(&items[2], listremove(h, &items[2]));
    EXPECT_EQ(&items[0], listremove(h, &items[0]));
    EXPECT_EQ(&items[4], listremove(h, &items[4]));
    EXPECT_EQ((std::vector<int>{1, 3}), ids(h));
}

// listremove leaves the removed element's forw pointing at its old successor, so the loop carries
// on through all four.
TEST_F(ListTest, RemovedElementStillLeadsToItsOldSuccessor) {
    // Callers that remove while they walk step on from the removed element.
    for (int i = 0; i < 4; i++) listpush(h, &items[i]);
    std::vector<int> seen;
    for (Item *p = reinterpret_cast<Item *>(h->forw); p != reinterpret_cast<Item *>(h);
         p = p->forw) {
        seen.push_back(p->id);
        if (p->id % 2 == 0) listremove(h, p);
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen);
    EXPECT_EQ((std::vector<int>{1, 3}), ids(h));
}

int compareIds(const void *a, const void *b, void *) {
    return static_cast<const Item *>(a)->id - static_cast<const Item *>(b)->id;
}

TEST_F(ListTest, InsertSortedGoesAfterTheLastElementNotBelowIt) {
    // Scanned from the back, an element goes right after the first element it
    // does not exceed, so ascending comparison keeps the list descending.
    struct Case {
        std::vector<int> inserted;
        std::vector<int> expected;
    } cases[] = {
        {{2}, {2}},       {{1, 3}, {3, 1}}, {{3, 1, 2}, {3, 2, 1}}, {{1, 2, 3}, {3, 2, 1}},
        {{2, 2}, {2, 2}},
    };
    for (const Case &c : cases) {
        list_ *l = listmake("sorted");
        std::vector<Item> pool(c.inserted.size());
        for (size_t i = 0; i < c.inserted.size(); i++) {
            pool[i].id = c.inserted[i];
            EXPECT_EQ(0, listinsertsorted(l, &pool[i], nullptr, compareIds));
        }
        EXPECT_EQ(c.expected, ids(l));
        while (listpop(l)) {
        }
        listfree(l, nullptr);
    }
    // A null list gives -1 instead of an assertion.
    EXPECT_EQ(-1, listinsertsorted(nullptr, &items[0], nullptr, compareIds));
}

// The second 7 does not exceed the first, so it goes after it, and deque from the front gives the
// first arrival first.
TEST_F(ListTest, InsertSortedKeepsEqualElementsInArrivalOrder) {
    items[0].id = 7;
    items[1].id = 7;
    listinsertsorted(h, &items[0], nullptr, compareIds);
    listinsertsorted(h, &items[1], nullptr, compareIds);
    EXPECT_EQ(&items[0], listdeque(h));
    EXPECT_EQ(&items[1], listdeque(h));
}

std::vector<int> released;
// The release function gets only the element, so the record is kept in a global.
void recordRelease(void *p) {
    released.push_back(static_cast<Item *>(p)->id);
}

// Elements are handed out from the back, giving 2, 1, 0. A null list calls nothing, so the count
// stays at 3.
TEST(ListFree, HandsEveryElementFromTheBackToTheReleaseFunction) {
    list_ *l = listmake("free");
    Item items[3] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 1}, {nullptr, nullptr, 2}};
    for (Item &item : items) listpush(l, &item);
    released.clear();
    listfree(l, recordRelease);
    EXPECT_EQ((std::vector<int>{2, 1, 0}), released);
    listfree(nullptr, recordRelease);
    EXPECT_EQ(3u, released.size());
}

TEST(ListFree, WithoutAFunctionFreesTheElements) {
    list_ *l = listmake("owned");
    // calloc'd elements can be released by listfree's default free.
    for (int i = 0; i < 3; i++) listpush(l, calloc(1, sizeof(Item)));
    listfree(l, nullptr);  // the leak checker reports anything left
}

TEST(ListDeathTest, NullArgumentsToInsertionsStopTheProcess) {
    list_ *l = listmake("death");
    Item item{};
    EXPECT_DEATH(listpush(nullptr, &item), "h != nullptr");
    EXPECT_DEATH(listprepend(l, nullptr), "elem != nullptr");
    EXPECT_DEATH(listinsert(l, l, nullptr), "newElem != nullptr");
    listfree(l, nullptr);
}

// An empty count with a back link off the header trips the h->back == h assertion; the link is
// restored so listfree can run.
TEST(ListDeathTest, DequeueFromACorruptEmptyListStopsTheProcess) {
    list_ *l = listmake("corrupt");
    Item item{};
    l->back = reinterpret_cast<list_ *>(&item);
    EXPECT_DEATH(listdeque(l), "h->back == h");
    l->back = l;
    listfree(l, nullptr);
}
}  // namespace
