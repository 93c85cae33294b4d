// Plan switches by time window through the clock seam: the first open
// window's plan is applied once, values of a closed window stay while only a
// windowless plan is open, and lending limits follow the borrower's plan.
#include "zorkd/sched/plans.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/zorkd/sched/pass_fixture.h"

namespace {

// Monday 7 December 2026, hh:mm UTC.
time_t at(int hour, int minute) {
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 7;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

class PlanTest : public PassFixture {
  protected:
    // A plan record of `share` Shares, daily from..to, or windowless (from < 0).
    static weight *plan(ConsumerNode *n, int share, int fromHour = -1, int toHour = -1) {
        weight *p = weightnew();
        p->shareBasket.share = share;
        p->shareBasket.shareLimit = INT_MAX;
        if (fromHour >= 0) {
            p->when = static_cast<TimeWindow *>(calloc(1, sizeof(TimeWindow)));
            *p->when = TimeWindow{-1, fromHour, 0, -1, toHour, 0};
        }
        if (!n->policies) n->policies = initLink();
        enqueueLink(n->policies, p);
        return p;
    }
    static int share(ConsumerNode *n) { return W(n)->shareBasket.share; }
};

TEST_F(PlanTest, DayAndNightPlansSwitchAtFive) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a", 0);
    plan(a, 3, 8, 17);
    plan(a, 7, 17, 8);
    bind();
    zor_clock_set(at(16, 59));
    pass();
    EXPECT_EQ(share(a), 3);
    zor_clock_set(at(17, 0));
    pass();
    EXPECT_EQ(share(a), 7);
    zor_clock_set(at(7, 59));
    pass();
    EXPECT_EQ(share(a), 7);
    zor_clock_set(at(8, 0));
    pass();
    EXPECT_EQ(share(a), 3);
}

TEST_F(PlanTest, LocalTimeDecides) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a", 0);
    plan(a, 3, 8, 17);
    plan(a, 7, 17, 8);
    bind();
    // 11:30 UTC is 17:00 in Kolkata.
    EXPECT_EXIT(
        {
            setenv("TZ", "Asia/Kolkata", 1);
            tzset();
            zor_clock_set(at(11, 29));
            finishPass(scheduleAllPreference());
            const int before = share(a);
            zor_clock_set(at(11, 30));
            finishPass(scheduleAllPreference());
            _exit(before == 3 && share(a) == 7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlanTest, ClosedWindowValuesStayUnderAWindowlessPlan) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a", 0);
    ConsumerNode *b = node(t->root, "b", 0);
    plan(a, 5, 8, 17);
    plan(a, 1);
    plan(b, 4);
    bind();
    zor_clock_set(at(6, 0));
    pass();
    EXPECT_EQ(share(a), 1);
    EXPECT_EQ(share(b), 4);
    zor_clock_set(at(12, 0));
    pass();
    EXPECT_EQ(share(a), 5);
    zor_clock_set(at(18, 0));
    pass();
    EXPECT_EQ(share(a), 5);
    W(b)->shareBasket.share = 9;  // a windowless plan is applied once only
    pass();
    EXPECT_EQ(share(b), 9);
}

TEST_F(PlanTest, AlwaysOpenWindowIsAppliedToANodeWithoutLiveWindow) {
    ConsumerTree *t = tree("T", 10);
    ConsumerNode *a = node(t->root, "a", 0);
    weight *p = plan(a, 6);
    p->when =
        static_cast<TimeWindow *>(calloc(1, sizeof(TimeWindow)));  // Sunday 00:00 to Sunday 00:00
    bind();
    zor_clock_set(at(12, 0));
    pass();
    EXPECT_EQ(share(a), 6);
    p->shareBasket.share = 2;  // a plan change clears the live windows
    free(W(a)->when);
    W(a)->when = nullptr;
    pass();
    EXPECT_EQ(share(a), 2);
}

// A lender L with a windowless plan lending 7 to borrower B, whose day plan
// borrows from L and whose night plan does not.
class LendTest : public PlanTest {
  protected:
    ConsumerTree *t = nullptr;
    ConsumerNode *lender = nullptr, *borrower = nullptr;
    weight *day = nullptr;
    void make(bool nightPlan) {
        t = tree("T", 10);
        lender = node(t->root, "L");
        borrower = node(t->root, "B");
        bind();
        weight *lp = plan(lender, 1);
        addLending(lp, borrower, 7);
        addLending(lp, nullptr, 9);  // a borrower the forest dropped
        addLending(W(lender), borrower, 0);
        day = plan(borrower, 1, 8, 17);
        enqueueLink(day->borrowFrom, lender);
        enqueueLink(W(borrower)->borrowFrom, lender);
        if (nightPlan) plan(borrower, 1, 17, 8);
    }
    static void addLending(weight *w, ConsumerNode *to, int lend) {
        auto *rec = static_cast<basket *>(calloc(1, sizeof(basket)));
        rec->name = strdup(to ? to->path : "/T/gone");
        rec->node = to;
        rec->lend = lend;
        enqueueLink(w->lendTo, rec);
        hashinstall(w->lentTab, rec->name, rec);
    }
    int lend() {
        return static_cast<basket *>(hashlookup(W(lender)->lentTab, borrower->path))->lend;
    }
};

TEST_F(LendTest, LimitFollowsTheBorrowersPlan) {
    make(true);
    zor_clock_set(at(12, 0));
    pass();
    EXPECT_EQ(lend(), 7);
    zor_clock_set(at(18, 0));  // only the borrower switches
    pass();
    EXPECT_EQ(lend(), 0);
    zor_clock_set(at(9, 0));
    pass();
    EXPECT_EQ(lend(), 7);
}

TEST_F(LendTest, BorrowerWithEveryWindowClosedGetsNothing) {
    make(false);
    zor_clock_set(at(18, 0));
    pass();
    EXPECT_EQ(lend(), 0);
    EXPECT_EQ(getBorrowTW(borrower), nullptr);
}

}  // namespace
