// Time sets and their operations, the time-list and index-list languages and the clock texts.
#include "base/conf/time_sets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/lang_runtime.h"

namespace {

// Builds a chain from the values in the order given: it walks them backwards and puts each new
// node in front, so the first value ends up at the head; an empty list gives nullptr.
timeSet *setOf(std::initializer_list<int64_t> values) {
    timeSet *s = nullptr;
    for (auto it = std::rbegin(values); it != std::rend(values); ++it) {
        timeSet *n = timSetNode(*it);
        n->next = s;
        s = n;
    }
    return s;
}

// Reads the chain in link order, then hands the whole chain to timSetRelease, so each call
// consumes its argument; a null chain yields an empty vector.
std::vector<int64_t> drain(timeSet *s) {
    std::vector<int64_t> out;
    for (timeSet *p = s; p; p = p->next) out.push_back(p->value);
    timSetRelease(s);
    return out;
}

using V = std::vector<int64_t>;

TEST(TimeSets, Operations) {
    // Merge keeps duplicates, so the 3 from each side both appear, while an intersection with an
    // empty set is empty.
    EXPECT_EQ((V{1, 3, 3, 4}), drain(timSetMerge(setOf({1, 3}), setOf({3, 4}))));
    EXPECT_EQ((V{3, 5}), drain(timSetIntersect(setOf({1, 3, 5}), setOf({3, 5, 7}))));
    EXPECT_EQ((V{}), drain(timSetIntersect(setOf({1, 2}), nullptr)));
    EXPECT_EQ((V{1, 5}), drain(timSetSubtract(setOf({1, 3, 5}), setOf({3}))));
    EXPECT_EQ((V{2, 3}), drain(timSetSubtract(setOf({2, 2, 3}), setOf({1, 2, 4}))))
        << "one node of b removes one equal node of a";
    EXPECT_EQ((V{}), drain(timSetSubtract(nullptr, setOf({1}))));
    EXPECT_EQ((V{1, 2}), drain(timSetSubtract(setOf({1, 2}), nullptr)));
    // Clip keeps values inside the inclusive bounds 3 to 5. Reversed bounds (5, 3) or a range that
    // falls between the values (7 to 9 against 1 and 10) leaves nothing.
    EXPECT_EQ((V{3, 4, 5}), drain(timSetClip(3, 5, setOf({1, 3, 4, 5, 6}))));
    EXPECT_EQ((V{}), drain(timSetClip(5, 3, setOf({4}))));
    EXPECT_EQ((V{}), drain(timSetClip(7, 9, setOf({1, 10}))));

    timeSet *s = nullptr;
    for (int v : {5, 1, 3, 3, 9}) s = timSetAdd(v, s);
    EXPECT_EQ(4, timSetCount(s));
    EXPECT_EQ(1, timSetHas(9, s));
    EXPECT_EQ(0, timSetHas(4, s));
    // Positions count from 1, so position 2 of 1, 3, 5, 9 is 3. Position 0 and position 5, past
    // the four nodes, both give 0.
    EXPECT_EQ(3, timSetNth(2, s));
    EXPECT_EQ(0, timSetNth(0, s));
    EXPECT_EQ(0, timSetNth(5, s));
    timeSet *copy = timSetFromChain(s);
    EXPECT_EQ(1, timSetEqual(s, copy));
    // The result is assigned back because removing 1 removes the head node. The copy still holds 1
    // afterwards, so it shares no nodes with s.
    s = timSetRemove(1, s);
    EXPECT_EQ(0, timSetEqual(s, copy));
    EXPECT_EQ((V{3, 5, 9}), drain(s));
    EXPECT_EQ((V{1, 3, 5, 9}), drain(copy));

    // Released nodes are reused before new ones.
    timeSet *n = timSetNode(1);
    timSetRelease(n);
    EXPECT_EQ(n, timSetNode(2));
    timSetRelease(n);
    // n has been released again first, so it sits in the pool when the pool is freed.
    timFreeSetPool();

    // A head holds one chain. Popping an empty head gives nullptr, and each pop takes the first
    // node and leaves the rest on the head.
    timeSet **head = timHeadNew();
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(nullptr, timHeadPop(head));
    timHeadSet(head, setOf({7, 8}));
    timeSet *first = timHeadPop(head);
    EXPECT_EQ(7, first->value);
    // The popped node still links to 8, which the head keeps; cutting the link stops the release
    // from taking 8 as well.
    first->next = nullptr;
    timSetRelease(first);
    EXPECT_EQ((V{8}), drain(timHeadPopUnchecked(head)));
    timHeadFree(head);
    EXPECT_EQ(nullptr, timHeadNone());
}

// The arrays carry their length in front: a[0] is the count and the values follow. For example,
// {2, 0, 30} becomes {0, 30}, and null becomes empty.
std::vector<int> arrayOf(const int *a) {
    return a ? std::vector<int>(a + 1, a + 1 + a[0]) : std::vector<int>{};
}

// Gives 0 to n-1, the expected list for a '*' in hours (24) or minutes (60).
std::vector<int> iota(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; i++) v[i] = i;
    return v;
}

TEST(TimeLists, FrontEnd) {
    using I = std::vector<int>;
    // rc is 0 on success and -1 on failure, and a failed parse leaves every output null or zero.
    // Hours come back sorted and merged: "8-10,6" gives 6, 8, 9, 10, and "1,*" is the same as "*".
    // 24 and 60 are the largest hour and minute accepted. Duration is kept in minutes, so "2
    // hours" is 120, while a bare "7" or "7 minutes" is 7, and 1 is the default. A reversed range
    // such as 5-3 yields no hours but still succeeds.
    struct {
        const char *text;
        int rc;
        const char *name;
        I hours, minutes;
        int duration;
    } cases[] = {
        {"8-10,6:0,30", 0, nullptr, {6, 8, 9, 10}, {0, 30}, 1},
        {"shift@alice:*:*", 0, "shift@alice", iota(24), iota(60), 1},
        {"24:60 duration 2 hours", 0, nullptr, {24}, {60}, 120},
        {"1,*:5 duration 7 minutes", 0, nullptr, iota(24), {5}, 7},
        {"1:5 duration 7", 0, nullptr, {1}, {5}, 7},
        {"5-3:1", 0, nullptr, {}, {1}, 1},
        {"25:0", -1, nullptr, {}, {}, 0},
        {"1:61", -1, nullptr, {}, {}, 0},
        {"1:0 duration 99999999999 hours", -1, nullptr, {}, {}, 0},
        {"1:", -1, nullptr, {}, {}, 0},
        {"name:1", -1, nullptr, {}, {}, 0},
        {"1:2 3", -1, nullptr, {}, {}, 0},
    };
    for (const auto &c : cases) {
        char *name = nullptr;
        int *hours = nullptr, *minutes = nullptr, duration = 0;
        // Name, hours and minutes come back in heap memory that the caller frees, which the loop
        // does for every case.
        EXPECT_EQ(c.rc, timListParse(c.text, &name, &hours, &minutes, &duration)) << c.text;
        EXPECT_STREQ(c.name, name) << c.text;
        EXPECT_EQ(c.hours, arrayOf(hours)) << c.text;
        EXPECT_EQ(c.minutes, arrayOf(minutes)) << c.text;
        EXPECT_EQ(c.duration, duration) << c.text;
        free(name);
        free(hours);
        free(minutes);
    }
    // These checks see the state left by the last case, "1:2 3", whose trailing text fails the
    // parse.
    EXPECT_EQ(5, calerrno) << "a syntax error is a calendar error";
    EXPECT_NE(nullptr, strstr(yyerr, "syntax error"));
    // Null output pointers are accepted, so the text can be checked without taking any results.
    EXPECT_EQ(0, timListParse("1:2", nullptr, nullptr, nullptr, nullptr));

    // More than 200 values keep the first 200.
    timeList *list = nullptr;
    // timParse reads from yybuff, which must point at modifiable text. "0-150" fills slots 0 to
    // 150, so 1000 lands in slot 151, and slot 199 holds 1000 + 48 = 1048, the last one kept.
    std::string text = "0-150,1000-1100:0";
    yybuff = text.data();
    ASSERT_EQ(0, timParse(&list));
    EXPECT_EQ(TIM_MAXVALUES, list->hours.count);
    EXPECT_EQ(1000, list->hours.values[151]);
    EXPECT_EQ(1048, list->hours.values[199]);
    timFreeList(list);
}

TEST(IndexLists, Parse) {
    // An open start means 1 and an open end means 2147483647, and a number too large for int is
    // clamped to 2147483647. The duration lands in number, which stays -1 when none is given. A
    // start of 0, a reversed range or a step of 0 is a boundary error; unclosed brackets or
    // trailing text are syntax errors. Both return 1 and yield no ranges.
    struct {
        const char *text;
        int rc;
        std::vector<std::vector<int>> ranges;  // start, end, step
        int number;
        const char *error;
    } cases[] = {
        {"[-5]", 0, {{1, 5, 1}}, -1, nullptr},
        {"[7-]", 0, {{7, 2147483647, 1}}, -1, nullptr},
        {"[1,3-9:2, 4] duration 6", 0, {{1, 1, 1}, {3, 9, 2}, {4, 4, 1}}, 6, nullptr},
        {"[99999999999]", 0, {{2147483647, 2147483647, 1}}, -1, nullptr},
        {"[0-10]", 1, {}, -1, "boundary error"},
        {"[5-3]", 1, {}, -1, "boundary error"},
        {"[1-3:0]", 1, {}, -1, "boundary error"},
        {"[1,2", 1, {}, -1, "syntax error"},
        {"[1] 2", 1, {}, -1, "syntax error"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        yybuff = text.data();
        idxRange *chain = nullptr;
        int number = -1;
        EXPECT_EQ(c.rc, idxParse(&chain, &number)) << c.text;
        std::vector<std::vector<int>> got;
        // The ranges come back as a chain of heap nodes owned by the caller, so each one is freed
        // here.
        while (chain) {
            got.push_back({chain->start, chain->end, chain->step});
            idxRange *next = chain->next;
            free(chain);
            chain = next;
        }
        EXPECT_EQ(c.ranges, got) << c.text;
        EXPECT_EQ(c.number, number) << c.text;
        if (c.error) {
            EXPECT_NE(nullptr, strstr(yyerr, c.error)) << c.text << ": " << yyerr;
            // idxerrno is 1 after a boundary error and 0 after a syntax error.
            EXPECT_EQ(std::string(c.error) == "boundary error" ? 1 : 0, idxerrno) << c.text;
        }
        EXPECT_EQ(nullptr, idxAllocHead) << "nothing stays tracked";
    }
    // This clears the pointer to the loop's freed text so no later parse reads it.
    yybuff = nullptr;
}

TEST(ClockTexts, DayHourMinute) {
    struct {
        const char *text;
        int rc, minutes, hours, day;
    } cases[] = {
        {"0:23:59", 0, 59, 23, 7}, {"3:08:30", 0, 30, 8, 3}, {"12:15", 0, 15, 12, 0},
        {"7", 0, 0, 7, 0},         {"8:00:00", -1, 0, 0, 0}, {"24", -1, 0, 0, 0},
        {"1:60", -1, 0, 0, 0},     {"x:1", -1, 0, 0, 0},     {"", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        int minutes = -1, hours = -1, day = -1;
        EXPECT_EQ(c.rc, parseDayClock_(text.data(), &minutes, &hours, &day)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.minutes, minutes) << c.text;
            EXPECT_EQ(c.hours, hours) << c.text;
            EXPECT_EQ(c.day, day) << c.text;
        }
    }
    std::string text = "2:13:45";
    double hours = 0;
    int day = 0;
    EXPECT_EQ(0, clockToHours_(text.data(), &hours, &day));
    // 13 hours and 45 minutes become 13 + 45 / 60 = 13.75. In the float version below, "6:30"
    // gives 6.5.
    EXPECT_DOUBLE_EQ(13.75, hours);
    EXPECT_EQ(2, day);
    text = "6:30";
    float f = 0;
    EXPECT_EQ(0, clockToHoursF_(text.data(), &f, &day));
    EXPECT_FLOAT_EQ(6.5f, f);
}

}  // namespace
