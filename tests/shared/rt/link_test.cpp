/*
 * Checks the singly linked queue in shared/rt/link.h. Its head keeps the cell count in num, the
 * first cell in next and the tail cell in ptr, while data cells carry the caller's pointer in ptr.
 * The contents helper re-checks count and tail after each change. Further tests cover
 * pointer-identity removal, walks that survive removal, sorted insertion, null queues, recycling
 * of cells through a pool with and without locking across threads, and the assertion on a corrupt
 * tail.
 */
#include "shared/rt/link.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shared/rt/runtime.h"
#include "tests/support/subprocess.h"

namespace {
// Data pointers in queue order, checked against the head's count and tail.
std::vector<void *> contents(link_t *q) {
    // The walk runs from the head's next until null, remembering the last cell so it can be
    // compared with the tail the head records.
    std::vector<void *> out;
    link_t *last = nullptr;
    for (link_t *cell = q->next; cell; cell = cell->next) {
        out.push_back(cell->ptr);
        last = cell;
    }
    EXPECT_EQ(static_cast<int>(out.size()), q->num);
    EXPECT_EQ(last, q->ptr) << "the head's tail is not the last cell";
    return out;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override { q = initLink(); }
    void TearDown() override { freeLink(q); }
    link_t *q = nullptr;
    int d[6] = {};
};

TEST_F(LinkTest, NewQueueIsEmpty) {
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, q->num);
    EXPECT_EQ(nullptr, q->next);
    EXPECT_EQ(nullptr, q->ptr);
    EXPECT_EQ(nullptr, peekLink(q));
    EXPECT_EQ(nullptr, popLink(q));
    EXPECT_EQ(nullptr, popLinkTail(q));
}

// Pushes go to the front; on an empty queue the first push also becomes the tail, so the enqueue
// that follows appends after it. The final order is d2, d0, d1, d3.
TEST_F(LinkTest, PushOnAnEmptyQueueMakesFirstAndTailThenEnqueueAppends) {
    ASSERT_EQ(0, pushLink_(q, &d[0]));
    EXPECT_EQ(q->next, q->ptr);
    ASSERT_EQ(0, enqueueLink(q, &d[1]));
    ASSERT_EQ(0, pushLink(q, &d[2]));
    ASSERT_EQ(0, enqueueLink(q, &d[3]));
    EXPECT_EQ((std::vector<void *>{&d[2], &d[0], &d[1], &d[3]}), contents(q));
    EXPECT_EQ(&d[2], peekLink(q));
}

// Draining must also clear the tail, otherwise the next enqueue would link onto a cell already
// given back.
TEST_F(LinkTest, EnqueuedDataPopsFirstInFirstOut) {
    for (int &x : d) enqueueLink(q, &x);
    for (int &x : d) EXPECT_EQ(&x, popLink(q));
    EXPECT_EQ(nullptr, popLink(q));
    EXPECT_EQ(nullptr, q->ptr);
    ASSERT_EQ(0, enqueueLink(q, &d[0]));  // an emptied queue takes new cells properly
    EXPECT_EQ((std::vector<void *>{&d[0]}), contents(q));
}

TEST_F(LinkTest, PopTailOfOneCellLeavesNoTail) {
    enqueueLink(q, &d[0]);
    EXPECT_EQ(&d[0], popLinkTail(q));
    EXPECT_EQ(nullptr, q->next);
    EXPECT_EQ(nullptr, q->ptr);
    EXPECT_EQ(0, q->num);
}

// Popping the tail has to find its predecessor and make it the new tail, which the later enqueue
// relies on to append in the right place.
TEST_F(LinkTest, PopTailMakesThePreviousCellTheTail) {
    for (int i = 0; i < 3; i++) enqueueLink(q, &d[i]);
    EXPECT_EQ(&d[2], popLinkTail(q));
    EXPECT_EQ((std::vector<void *>{&d[0], &d[1]}), contents(q));
    enqueueLink(q, &d[3]);
    EXPECT_EQ((std::vector<void *>{&d[0], &d[1], &d[3]}), contents(q));
}

// removeLink and findLink match by address, not by the pointed-to value, so lookalike misses even
// though it holds the same int as d[1]. Removal returns the data and keeps the tail right whether
// the cell was last, first or the only one.
TEST_F(LinkTest, RemoveFindsByPointerAndKeepsTheTailRight) {
    for (int i = 0; i < 4; i++) enqueueLink(q, &d[i]);
    int lookalike = d[1];
    EXPECT_EQ(nullptr, removeLink(q, &lookalike));
    EXPECT_EQ(nullptr, findLink(q, &lookalike));
    EXPECT_EQ(&d[1], findLink(q, &d[1]));

    EXPECT_EQ(&d[3], removeLink(q, &d[3]));  // the tail
    EXPECT_EQ((std::vector<void *>{&d[0], &d[1], &d[2]}), contents(q));
    EXPECT_EQ(&d[0], removeLink(q, &d[0]));  // the first
    EXPECT_EQ(&d[1], removeLink(q, &d[1]));
    EXPECT_EQ(&d[2], removeLink(q, &d[2]));  // the only one
    EXPECT_EQ((std::vector<void *>{}), contents(q));
    EXPECT_EQ(nullptr, removeLink(q, &d[2]));
    EXPECT_EQ(0, enqueueLink(q, &d[4]));
    EXPECT_EQ((std::vector<void *>{&d[4]}), contents(q));
}

// Only the first cell holding the pointer is unlinked; later repeats stay in place.
TEST_F(LinkTest, RemoveTakesOnlyTheFirstCellOfARepeatedPointer) {
    enqueueLink(q, &d[0]);
    enqueueLink(q, &d[1]);
    enqueueLink(q, &d[0]);
    EXPECT_EQ(&d[0], removeLink(q, &d[0]));
    EXPECT_EQ((std::vector<void *>{&d[1], &d[0]}), contents(q));
}

// The cursor can step on after the data it just returned has been removed, so all four items are
// seen while d1 and d3 disappear.
TEST_F(LinkTest, WalkHandsOutQueueOrderAndSurvivesRemovingWhatItReturned) {
    for (int i = 0; i < 4; i++) enqueueLink(q, &d[i]);
    link_t *cursor;
    initLinkWalk(q, &cursor);
    std::vector<void *> seen;
    while (void *data = walkLink(&cursor)) {
        seen.push_back(data);
        if (data == &d[1] || data == &d[3]) removeLink(q, data);
    }
    EXPECT_EQ((std::vector<void *>{&d[0], &d[1], &d[2], &d[3]}), seen);
    EXPECT_EQ(nullptr, walkLink(&cursor));
    EXPECT_EQ((std::vector<void *>{&d[0], &d[2]}), contents(q));
}

// Subtraction is fine for these small ints and gives the sign the sorted insert needs.
int compareInts(const void *a, const void *b, void *) {
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

// Each value goes in front of the first cell not below it, so the queue ends ascending: 1, 3, 5
// (second), 5 (first), 9.
TEST(LinkSorted, InsertsBeforeTheFirstCellNotBelowIt) {
    int values[] = {5, 1, 9, 5, 3};
    link_t *q = initLink();
    for (int &v : values) ASSERT_EQ(0, insertLinkSorted(q, &v, nullptr, compareInts));
    // The second 5 goes in front of the first.
    EXPECT_EQ((std::vector<void *>{&values[1], &values[4], &values[3], &values[0], &values[2]}),
              contents(q));
    freeLink(q);
}

// On a null queue the int calls return -1 and the pointer calls return null. The cursor is preset
// to a non-null pointer so that its reset to null by initLinkWalk is visible.
TEST(LinkNull, CallsOnANullQueueFailQuietly) {
    int x = 0;
    EXPECT_EQ(-1, pushLink_(nullptr, &x));
    EXPECT_EQ(-1, pushLink(nullptr, &x));
    EXPECT_EQ(-1, enqueueLink(nullptr, &x));
    EXPECT_EQ(-1, insertLinkSorted(nullptr, &x, nullptr, compareInts));
    EXPECT_EQ(nullptr, popLink(nullptr));
    EXPECT_EQ(nullptr, popLinkTail(nullptr));
    EXPECT_EQ(nullptr, peekLink(nullptr));
    EXPECT_EQ(nullptr, removeLink(nullptr, &x));
    EXPECT_EQ(nullptr, findLink(nullptr, &x));
    freeLink(nullptr);
    link_t *cursor = reinterpret_cast<link_t *>(&x);
    initLinkWalk(nullptr, &cursor);
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ(nullptr, walkLink(&cursor));
}

TEST(LinkPool, ReturnedRecordsAreHandedOutAgain) {
    // Cells are recycled through the pool rather than the allocator, whose
    // freed blocks would not come back at once (the sanitizer quarantines them).
    link_t *q = initLink();
    freeLink(q);
    link_t *again = initLink();
    // The head just given back is the next one handed out.
    EXPECT_EQ(q, again);
    freeLink(again);
}

// 5000 cells go in and all come back in FIFO order.
TEST(LinkPool, QueuesLongerThanOneRefillKeepEveryCell) {
    link_t *q = initLink();
    std::vector<int> data(5000);
    for (int &x : data) ASSERT_EQ(0, enqueueLink(q, &x));
    EXPECT_EQ(5000, q->num);
    for (int &x : data) ASSERT_EQ(&x, popLink(q));
    freeLink(q);
}

// Each thread works on its own queue, so any cell handed to two threads at once would show up as a
// wrong pointer or count in one of them. Odd rounds push, so they pop in reverse. Failures are
// counted per thread to avoid a shared counter.
TEST(LinkPool, ThreadsTakingAndReturningCellsAtOnceDoNotShareACell) {
    ASSERT_EQ(1, threadSafeLibrary);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    constexpr int kCells = 300;  // several threads refill the pool while others return
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            std::vector<int> data(kCells);
            for (int round = 0; round < kRounds; round++) {
                link_t *q = initLink();
                if (!q) {
                    failures[t]++;
                    return;
                }
                for (int &x : data) {
                    if ((round % 2 ? pushLink(q, &x) : enqueueLink(q, &x)) != 0) failures[t]++;
                }
                if (q->num != kCells) failures[t]++;
                for (int i = 0; i < kCells; i++) {
                    int expected = round % 2 ? kCells - 1 - i : i;
                    if (popLink(q) != &data[expected]) failures[t]++;
                }
                if (q->next || q->ptr || q->num) failures[t]++;
                freeLink(q);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
}

TEST(LinkPool, WorksWithoutLockingWhenTheSwitchIsOff) {
    // Clearing the global switch runs in a child process so the rest of the tests keep locking;
    // each nonzero return names the check that failed.
    EXPECT_EQ(0, runInChild([] {
                  threadSafeLibrary = 0;
                  int d[3] = {};
                  link_t *q = initLink();
                  if (!q) return 1;
                  for (int &x : d) enqueueLink(q, &x);
                  if (popLink(q) != &d[0] || popLinkTail(q) != &d[2] || q->num != 1) return 2;
                  freeLink(q);
                  return 0;
              }));
}

TEST(LinkDeathTest, EnqueueOnAQueueWhoseTailHasASuccessorStopsTheProcess) {
    // The threadsafe style re-runs the test binary for the death check, which is advised once
    // threads have run in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int d[2] = {};
    link_t *q = initLink();
    enqueueLink(q, &d[0]);
    enqueueLink(q, &d[1]);
    q->ptr = q->next;  // tail pointing at the first of two cells
    EXPECT_DEATH(enqueueLink(q, &d[0]), "tail->next == nullptr");
    // The real tail is put back so freeLink sees a consistent queue.
    q->ptr = q->next->next;
    freeLink(q);
}
}  // namespace
